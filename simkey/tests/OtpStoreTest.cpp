// The OTP account store: plain writes, limits, the chunked list, the
// keyboard seed and settings, and what survives in the state file.
#include <gtest/gtest.h>

#include "OtpTestHost.h"
#include "TestKey.h"

namespace simkey::test {
namespace {

const Bytes kSecret = textBytes("12345678901234567890");
// The IV for the record bodies built by hand here. Seed writes use sixteen zero bytes instead, and
// a record encrypted under those is refused.
const Bytes kRecordIv = *fromHex("5B07E2C94A1D68F3B02E7C914D6A83F1");

class OtpStoreTest : public ::testing::Test {
protected:
    OtpReply listAll() {
        Bytes data{0x03};
        append(data, OtpTestHost::timeBytes(59));
        return host.vendorExtended(0x05, 0x00, data);
    }
    // Asks for the next chunk. The data is the time alone, without the leading 0x03 of listAll(),
    // since the key remembers where the list stopped.
    OtpReply continuation() { return host.vendorExtended(0x05, 0x01, OtpTestHost::timeBytes(59)); }
    OtpReply accountInfo() { return host.vendor(0x05, 0x03, {0x00}); }

    std::unique_ptr<SimKey> key = makeKey();
    OtpTestHost host{*key};
};

TEST_F(OtpStoreTest, AddReplaceDeleteAndTheAccountInfo) {
    EXPECT_EQ(listAll().sw, 0x6A83) << "empty store";
    OtpReply info = accountInfo();
    ASSERT_EQ(info.sw, 0x9000);
    // Two numbers of two bytes each, high byte first: accounts stored, then capacity.
    EXPECT_EQ(toHex(info.data), "0000" + toHex(Bytes{0x00, uint8_t(key->config().otpCapacity)}));

    // A period of 300 is 0x012C and so needs both period bytes.
    ASSERT_EQ(host.writeRecordPlain({1, 0xC1, 300, 6, 0, "Issuer", "alice", kSecret}).sw, 0x9000);
    ASSERT_EQ(host.writeRecordPlain({0, 0xC2, 0, 8, 1, "", "bob", kSecret}).sw, 0x9000);
    // The same issuer and name replace the account.
    ASSERT_EQ(host.writeRecordPlain({1, 0xC2, 60, 8, 0, "Issuer", "alice", textBytes("other")}).sw, 0x9000);
    // This is a copy that does not follow later writes, so it is taken again after the delete. The
    // replaced account keeps its place at index 0.
    auto s = key->stateSnapshot().otp;
    ASSERT_EQ(s.accounts.size(), 2u);
    EXPECT_EQ(s.accounts[0].period, 60);
    EXPECT_TRUE(s.accounts[0].sha256);
    EXPECT_EQ(s.accounts[0].secret, textBytes("other"));
    EXPECT_FALSE(s.accounts[1].totp);
    EXPECT_TRUE(s.accounts[1].touch);
    EXPECT_EQ(accountInfo().data.at(1), 2) << "accounts stored";

    // Delete: the record without a secret.
    EXPECT_EQ(host.writeRecordPlain({0, 0, 0, 0, 0, "", "alice", {}}).sw, 0x6A83) << "issuer differs";
    // An empty secret turns the write into a delete. Only issuer and name matter then: the
    // algorithm 0 given here would be refused in a record that carries a secret.
    EXPECT_EQ(host.writeRecordPlain({0, 0, 0, 0, 0, "Issuer", "alice", {}}).sw, 0x9000);
    s = key->stateSnapshot().otp;
    ASSERT_EQ(s.accounts.size(), 1u);
    EXPECT_EQ(s.accounts[0].name, "bob");
}

TEST_F(OtpStoreTest, RecordsOutsideTheLimitsAreRefused) {
    // Each case below changes one field of this valid record, so a refusal can be put down to that
    // field.
    const OtpRecordSpec good{1, 0xC1, 30, 6, 0, "iss", "name", kSecret};
    struct Case {
        const char* what;
        OtpRecordSpec r;
    };
    std::vector<Case> cases;
    auto with = [&](const char* what, auto change) {
        OtpRecordSpec r = good;
        change(r);
        cases.push_back({what, r});
    };
    with("digits 3", [](OtpRecordSpec& r) { r.digits = 3; });
    with("digits 11", [](OtpRecordSpec& r) { r.digits = 11; });
    with("algorithm 0", [](OtpRecordSpec& r) { r.alg = 0; });
    with("algorithm C3", [](OtpRecordSpec& r) { r.alg = 0xC3; });
    with("touch 2", [](OtpRecordSpec& r) { r.touch = 2; });
    with("type 2", [](OtpRecordSpec& r) { r.type = 2; });
    with("TOTP period 0", [](OtpRecordSpec& r) { r.period = 0; });
    with("empty name", [](OtpRecordSpec& r) { r.name = ""; });
    with("name of 65", [](OtpRecordSpec& r) { r.name = std::string(65, 'n'); });
    with("issuer of 65", [](OtpRecordSpec& r) { r.issuer = std::string(65, 'i'); });
    // One byte over the limit, like the name and issuer cases; 64 bytes of each are accepted
    // below.
    with("secret of 65", [](OtpRecordSpec& r) { r.secret = Bytes(65, 0x11); });
    for (const auto& c : cases) EXPECT_EQ(host.writeRecordPlain(c.r).sw, 0x6A80) << c.what;
    EXPECT_TRUE(key->stateSnapshot().otp.accounts.empty());

    // The longest fields are accepted (a 201-byte record in the extended form).
    OtpRecordSpec longest{1, 0xC1, 30, 10, 0, std::string(64, 'i'), std::string(64, 'n'), Bytes(64, 0x22)};
    EXPECT_EQ(host.writeRecordPlain(longest).sw, 0x9000);

    // A record whose lengths run past its end.
    Bytes cut = encodeOtpRecord(good);
    // The secret's length byte still says 20 while only 19 bytes follow. The body goes out under
    // the right IV, so the refusal comes from the lengths.
    cut.pop_back();
    EXPECT_EQ(host.vendor(0x05, 0x02, host.plainBody(cut, kRecordIv)).sw, 0x6A80);
    // Encrypted with another IV the padding does not come out.
    Bytes wrongIv = host.plainBody(encodeOtpRecord(good), Bytes(16, 0));
    // Only a refusal is required, not a particular status.
    EXPECT_NE(host.vendor(0x05, 0x02, wrongIv).sw, 0x9000);
    // 70 lies between 64 and 80, the nearest multiples of the 16-byte block.
    EXPECT_EQ(host.vendor(0x05, 0x02, Bytes(70, 0)).sw, 0x6988) << "not a whole number of blocks";
}

TEST_F(OtpStoreTest, CapacityIsTheConfiguredLimit) {
    DeviceConfig cfg = testConfig();
    cfg.otpCapacity = 3;
    auto small = makeKey(cfg);
    OtpTestHost h(*small);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(h.writeRecordPlain({1, 0xC1, 30, 6, 0, "", "n" + std::to_string(i), kSecret}).sw, 0x9000);
    // A full store refuses a new name with 0x6A84, while a write to a stored name needs no further
    // place.
    EXPECT_EQ(h.writeRecordPlain({1, 0xC1, 30, 6, 0, "", "n3", kSecret}).sw, 0x6A84);
    EXPECT_EQ(h.writeRecordPlain({1, 0xC1, 30, 6, 0, "", "n1", kSecret}).sw, 0x9000) << "a replacement fits";
    // Deleting n0 frees one place, which n3 takes in the next write; the count ends at 3 of 3.
    EXPECT_EQ(h.writeRecordPlain({0, 0, 0, 0, 0, "", "n0", {}}).sw, 0x9000);
    EXPECT_EQ(h.writeRecordPlain({1, 0xC1, 30, 6, 0, "", "n3", kSecret}).sw, 0x9000);
    OtpReply info = h.vendor(0x05, 0x03, {0x00});
    EXPECT_EQ(toHex(info.data), "00030003");
}

TEST_F(OtpStoreTest, LongListsComeInChunksThatStartAtRecords) {
    const size_t count = key->config().otpCapacity;
    Bytes expected;
    for (size_t i = 0; i < count; ++i) {
        // Long issuers make the list too big for one reply. The first record takes 6 + 1 + 60 + 1
        // + 9 = 77 bytes in the list.
        OtpRecordSpec r{0, 0xC1, 0, 6, 0, std::string(60, 'a' + char(i % 26)), "account-" + std::to_string(i), kSecret};
        ASSERT_EQ(host.writeRecordPlain(r).sw, 0x9000);
        // Without its secret the encoded record still ends in a length byte of 0, which is taken
        // off below to match the list form.
        r.secret.clear();
        Bytes rec = encodeOtpRecord(r);
        rec.pop_back();  // HOTP records in the list end after the name
        append(expected, rec);
    }
    Bytes list;
    OtpReply r = listAll();
    int chunks = 0;
    for (;;) {
        ASSERT_EQ(r.sw, 0x9000);
        ASSERT_FALSE(r.data.empty());
        ++chunks;
        // The top bit of a chunk's first byte says that more follows. That byte is also the type
        // of a record, 0 or 1, so the bit is free; it must be cleared before the chunks are
        // joined, turning 0x80 back into 0x00.
        const bool more = (r.data[0] & 0x80) != 0;
        r.data[0] &= 0x7F;
        append(list, r.data);
        if (!more) break;
        r = continuation();
    }
    EXPECT_GT(chunks, 1);
    // Equality also proves that each chunk starts at a record: otherwise clearing the bit would
    // leave a flag inside some other field.
    EXPECT_EQ(toHex(list), toHex(expected));
    EXPECT_EQ(continuation().sw, 0x6985) << "nothing left";
}

TEST_F(OtpStoreTest, DevicePublicKeyIsStableAndSurvivesTheStateFile) {
    OtpReply pub = host.vendor(0x01, 0x00, {});
    ASSERT_EQ(pub.sw, 0x9000);
    ASSERT_EQ(pub.data.size(), 64u);
    EXPECT_EQ(host.vendor(0x01, 0x00, {}).data, pub.data);
    ASSERT_EQ(host.writeRecordPlain({0, 0xC1, 0, 6, 0, "", "h", kSecret}).sw, 0x9000);
    // Uses up count 0, so that the saved state holds a counter other than its starting value. The
    // body is subcommand 0x02, a zero time, an empty issuer and the name "h".
    host.vendor(0x05, 0x00, {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 'h'});

    TempDir dir;
    const std::string path = dir.path() + "/state";
    ASSERT_TRUE(saveStateFile(path, key->stateSnapshot()));
    auto loaded = loadStateFile(path);
    ASSERT_TRUE(loaded.has_value());
    // A second key built from the loaded state alone; the public key and the next code must both
    // match the first key.
    auto restored = std::make_unique<SimKey>(testConfig(), *loaded);
    OtpTestHost h2(*restored);
    EXPECT_EQ(h2.vendor(0x01, 0x00, {}).data, pub.data);
    ASSERT_EQ(loaded->otp.accounts.size(), 1u);
    EXPECT_EQ(loaded->otp.accounts[0].counter, 1u);
    OtpReply next = h2.vendor(0x05, 0x00, {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 'h'});
    EXPECT_EQ(std::string(next.data.begin() + 1, next.data.end()), "287082") << "RFC 4226 count 1";
}

TEST_F(OtpStoreTest, StateWithoutOtpEntryReadsAsFactoryAndBadEntriesFail) {
    CborValue full = stateToCbor(key->stateSnapshot());
    CborValue without = CborValue::map();
    // Copies every entry except "otp", which gives a state that lacks only this one.
    for (const auto& [k, v] : full.entries())
        if (!(k.isText() && k.asText() == "otp")) without.set(k, v);
    auto s = stateFromCbor(without);
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->otp.accounts.empty());
    EXPECT_FALSE(s->otp.passwordSet);
    CborValue broken = without;
    // An entry of the wrong type fails the whole load; it is not replaced by factory values as an
    // absent one is.
    broken.set("otp", CborValue::uint(5));
    EXPECT_FALSE(stateFromCbor(broken).has_value());
}

TEST_F(OtpStoreTest, SeedWriteInBothFormsAndTheKeyboardSettings) {
    // Flags 0x05, length 20, then the seed. The same payload is sent again below in the sealed
    // form.
    Bytes payload{0x05, 20};
    append(payload, kSecret);
    OtpReply plain = host.vendor(0x00, 0x00, host.plainBody(payload, Bytes(16, 0)));
    ASSERT_EQ(plain.sw, 0x9000);
    auto s = key->stateSnapshot().otp;
    EXPECT_EQ(s.seed, kSecret);
    EXPECT_EQ(s.seedFlags, 0x05);
    // The delete: flags 0 and length 0.
    ASSERT_EQ(host.vendor(0x00, 0x00, host.plainBody({0x00, 0x00}, Bytes(16, 0))).sw, 0x9000);
    EXPECT_TRUE(key->stateSnapshot().otp.seed.empty());
    // Length byte that does not match, seed over 64 bytes.
    EXPECT_EQ(host.vendor(0x00, 0x00, host.plainBody({0x00, 0x05, 1}, Bytes(16, 0))).sw, 0x6A80);
    // Here the length byte matches the 65 bytes that follow, so it is the limit that refuses it.
    Bytes tooLong{0x00, 65};
    tooLong.insert(tooLong.end(), 65, 0x33);
    EXPECT_EQ(host.vendor(0x00, 0x00, host.plainBody(tooLong, Bytes(16, 0))).sw, 0x6A80);

    // With a password, the session form and the unlock.
    host.handshake();
    ASSERT_EQ(host.setPassword("pw").sw, 0x9000);
    ASSERT_EQ(host.vendor(0x00, 0x00, host.sealSingle(payload)).sw, 0x9000);
    EXPECT_EQ(key->stateSnapshot().otp.seed, kSecret);
    ASSERT_EQ(host.vendor(0x05, 0x06, {0x00}).sw, 0x9000);
    // Properly sealed under a live session, yet refused because the store was locked just before;
    // even deleting the seed needs the unlock.
    EXPECT_EQ(host.vendor(0x00, 0x00, host.sealSingle({0x00, 0x00})).sw, 0x6982);

    // The member pointer lets one loop compare each setting with its own field of the state.
    struct Setting {
        uint8_t p2;
        uint8_t value;
        uint8_t OtpState::*field;
    };
    const Setting settings[] = {{0x01, 0x05, &OtpState::interfacesOff},
                                {0x02, 0x01, &OtpState::autoEnterOff},
                                {0x04, 0x7E, &OtpState::keyboardItem04},
                                {0x06, 0x01, &OtpState::numericKeypad}};
    for (const auto& st : settings) {
        // These writes go out as a plain byte and succeed although a password is set and the store
        // is locked.
        EXPECT_EQ(host.vendor(0x02, st.p2, {st.value}).sw, 0x9000);
        EXPECT_EQ(key->stateSnapshot().otp.*st.field, st.value) << int(st.p2);
        EXPECT_EQ(host.vendor(0x02, st.p2, {1, 2}).sw, 0x6700);
    }
}

TEST_F(OtpStoreTest, GetChallengeGivesTheAskedNumberOfFreshBytes) {
    // The last byte is the number of bytes wanted: 0x20 asks for 32.
    OtpReply a = host.send({0x00, 0x84, 0x00, 0x00, 0x20});
    OtpReply b = host.send({0x00, 0x84, 0x00, 0x00, 0x20});
    ASSERT_EQ(a.sw, 0x9000);
    ASSERT_EQ(a.data.size(), 32u);
    EXPECT_NE(a.data, b.data);
    // A length byte of 00 stands for 256, as in any short command.
    EXPECT_EQ(host.send({0x00, 0x84, 0x00, 0x00, 0x00}).data.size(), 256u);
    // The header alone names no length and is refused.
    EXPECT_EQ(host.send({0x00, 0x84, 0x00, 0x00}).sw, 0x6700);
    EXPECT_EQ(host.send({0x00, 0x84, 0x01, 0x00, 0x10}).sw, 0x6A86);
}

}  // namespace
}  // namespace simkey::test
