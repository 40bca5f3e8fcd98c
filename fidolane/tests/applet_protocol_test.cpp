// The applet reset and switch commands byte for byte, against a key played
// by a script: framing per manager, the blocking loops, where each failure
// ends, and the cryptography checked against OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Driver/DeviceConfig.h"
#include "Manager/Applets.h"
#include "Manager/ManagerProfile.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits per byte, so "9000" gives 90 00. A lone last digit is dropped, and text that
// does not start with a hex digit makes stoul throw. Writing the bound as i + 1 < size keeps empty
// text from underflowing.
Bytes Hex(const std::string& text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

bool StartsWith(const Bytes& b, const std::string& hexPrefix)
{
    // The size test comes first, so the comparison cannot run past the end of a reply shorter than
    // the prefix.
    Bytes p = Hex(hexPrefix);
    return b.size() >= p.size() && std::equal(p.begin(), p.end(), b.begin());
}

// ECB or CBC without padding, by OpenSSL.
Bytes Encrypt(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& data, const Bytes& iv = {})
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The spare 32 bytes leave room for a whole extra block, more than the unpadded output needs.
    Bytes out(data.size() + 32);
    int n = 0, tail = 0;
    // With padding off, the data must be a whole number of blocks, or the final call fails. An
    // empty iv is passed as null, which suits ECB. The key length is not checked here, so the
    // caller must pass the 24 bytes these ciphers read.
    bool ok = EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data()) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), int(data.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, out.data() + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok);
    // A failure returns no bytes, so a comparison with a real command fails too instead of
    // matching leftover buffer content.
    out.resize(ok ? size_t(n + tail) : 0);
    return out;
}

constexpr uint32_t kTransportError = 0x80100016;  // as a PC/SC failure would come back

// A key played by a function over the APDU; a reply of nullopt is a
// transport failure. On the FIDO HID kind the frames are unwrapped and wrapped.
class ScriptedDriver : public ISODriver {
public:
    // Must be set before the first Transmit, since calling an empty std::function throws. Reset
    // sets it to the scripted key, while the switch tests put in their own lambda.
    std::function<std::optional<Bytes>(const Bytes&)> key;
    std::vector<Bytes> requests;  // as sent, frames included
    std::vector<Bytes> apdus;     // the APDUs inside
    bool framed = false;

    uint32_t EnumDev(KyHidFilterProc, KyAtrFilterProc, char*, uint32_t*) override { return 0; }
    uint32_t CheckState(DeviceRecord*, uint32_t*) override { return 0; }
    uint32_t Connect(const char*, DeviceRecord**, KyDevKind) override { return 0; }
    uint32_t Disconnect(DeviceRecord*) override { return 0; }
    uint32_t Transmit(DeviceRecord*, const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp, uint32_t* respLen,
                      uint32_t) override
    {
        // The command is recorded before the key is asked, so steps that fail or are refused still
        // count and still show up as the last exchange.
        requests.emplace_back(cmd, cmd + cmdLen);
        // Drops the three header bytes, C1 and a two-byte length, so that scripts and Count see
        // the same APDU on every kind of device.
        Bytes apdu = framed ? Bytes(cmd + 3, cmd + cmdLen) : requests.back();
        apdus.push_back(apdu);
        std::optional<Bytes> reply = key(apdu);
        if (!reply) return kTransportError;
        // The reply gets the same header, high length byte first: 90 00 goes back as C1 00 02 90
        // 00.
        if (framed) *reply = Cat({{0xC1, uint8_t(reply->size() >> 8), uint8_t(reply->size())}, *reply});
        // respLen carries the buffer's capacity in and the reply's size out. A reply that does not
        // fit is reported and nothing is copied.
        if (reply->size() > *respLen) return KY_FIDO_ERR_BUFFER_TOO_SMALL;
        memcpy(resp, reply->data(), reply->size());
        *respLen = static_cast<uint32_t>(reply->size());
        return 0;
    }
    uint32_t Control(DeviceRecord*, uint8_t, const uint8_t*, uint32_t) override { return 0; }
    uint32_t GetInfo(DeviceRecord*, uint8_t, void*, uint32_t*) override { return 0; }
    uint32_t Lock(DeviceRecord*) override { return 0; }
    uint32_t Unlock(DeviceRecord*) override { return 0; }
    uint32_t GetProtocol(DeviceRecord*) override { return 2; }

    size_t Count(const std::string& prefix) const
    {
        return size_t(std::count_if(apdus.begin(), apdus.end(), [&](const Bytes& a) { return StartsWith(a, prefix); }));
    }
};

const Bytes kOk = {0x90, 0x00};
const std::string kClose = "EEEEEEEE074B59434F530800";
const std::string kPivVerifyPin = "0020008008";
const std::string kPivVerifyPuk = "0020008108";
const std::string kPgpVerifyPw3 = "0020008310";
// The length byte 0C is 12: the four bytes 7C 0A 82 08 and then the eight bytes of the encrypted
// challenge. The prefix stops before those eight because they differ with each challenge.
const std::string kAuthAnswer = "0087039B0C7C0A8208";

// A key that accepts every step of a reset; the challenges it hands out count up.
struct ResetKey {
    // What every VERIFY gets, for the PIV PIN, the PUK and the OpenPGP password alike. 6983 says
    // blocked, so by default a blocking loop ends after one try.
    uint16_t verifySw = 0x6983;
    // Gives eight bytes of 01, then eight of 02, and so on, so an answer computed from the wrong
    // challenge shows. It runs on across several resets in one test.
    uint8_t next = 1;
    std::vector<Bytes> challenges;
    // Asked before the default script, with three outcomes: nullopt leaves the command to the
    // default, an empty reply stands for a transport failure, and other bytes are the reply
    // itself.
    std::function<std::optional<Bytes>(const Bytes&)> override;

    std::optional<Bytes> operator()(const Bytes& apdu)
    {
        if (override) {
            if (auto r = override(apdu)) return r->empty() ? std::nullopt : r;
        }
        // The request for a challenge. Each one handed out is kept, so a test can work out the
        // expected answer. A challenge served by the override is not recorded here.
        if (StartsWith(apdu, "0087039B047C028100")) {
            Bytes ch(8, next++);
            challenges.push_back(ch);
            return Cat({Hex("7C0A8108"), ch, kOk});
        }
        if (StartsWith(apdu, "0020")) return Bytes{uint8_t(verifySw >> 8), uint8_t(verifySw)};
        return kOk;
    }
};

class AppletProtocolTest : public ::testing::Test {
protected:
    uint32_t Reset(KyDevKind kind = KY_DEVKIND_KEY_CCID)
    {
        // The driver's framing has to agree with the carriage for this kind, or it would cut three
        // bytes off a bare APDU.
        driver_.framed = kind == KY_DEVKIND_FIDO_HID;
        // By reference, because std::function would otherwise copy the key, and the tests would
        // then read challenges from an object that never handed any out.
        driver_.key = std::ref(key_);
        return ResetApplets(CarriageFor(kind));
    }
    // A step that fails at the transport: the override answers an empty reply.
    void FailAt(const std::string& prefix)
    {
        key_.override = [prefix](const Bytes& apdu) -> std::optional<Bytes> {
            if (StartsWith(apdu, prefix)) return Bytes{};
            return std::nullopt;
        };
    }
    // Replaces the current override, so one step is scripted at a time. The match is by prefix and
    // lasts until the override is changed, so a repeated step is refused again.
    void RefuseAt(const std::string& prefix, uint16_t sw)
    {
        key_.override = [prefix, sw](const Bytes& apdu) -> std::optional<Bytes> {
            if (StartsWith(apdu, prefix)) return Bytes{uint8_t(sw >> 8), uint8_t(sw)};
            return std::nullopt;
        };
    }

    const Bytes& MgmtKey() const { return ActiveDeviceConfig().pivManagementKey; }

    ScriptedDriver driver_;
    ResetKey key_;
    // Stays null: the scripted driver ignores the record in every call.
    DeviceRecord* record_ = nullptr;

    // The carriage the manager of this kind hands the applet operations.
    Carriage CarriageFor(KyDevKind kind) { return Carriage(&driver_, record_, ManagerProfileOf(kind).carriage); }
};

TEST_F(AppletProtocolTest, ManagementKeySettingDefaultsToTheFactoryKey)
{
    FidolaneDeviceConfig cfg;
    EXPECT_EQ(cfg.pivManagementKey, Hex("A73C5E91D248B60F6AC1E357298D14BF93E62A7C5D38F2C4"));
    std::string error;
    ASSERT_TRUE(ParseDeviceConfig("[secrets]\npiv_management_key = 0102030405060708090A0B0C0D0E0F101112131415161718\n",
                                  &cfg, &error))
        << error;
    EXPECT_EQ(cfg.pivManagementKey[0], 0x01);
    // Two bytes where 24 are needed.
    EXPECT_FALSE(ParseDeviceConfig("[secrets]\napplet_switch_key = 0011\n", &cfg, &error)) << "AES-192 needs 24 bytes";
    // Fifteen bytes, one short of the 16 that the unlock command carries after its length byte 10.
    EXPECT_FALSE(ParseDeviceConfig("[secrets]\napplet_switch_unlock = 00112233445566778899AABBCCDDEE\n", &cfg, &error));
}

// The whole sequence of a key that takes the factory management key, with
// the answers checked against OpenSSL's 3DES.
TEST_F(AppletProtocolTest, ResetSendsTheFixedSequence)
{
    // The key blocks at the first VERIFY, so the OpenPGP part comes to exactly six commands and
    // fixed positions can be checked below.
    ASSERT_EQ(Reset(), 0u);
    const auto& a = driver_.apdus;
    const std::string open = "EEEEEEEE084B59434F53080201";
    const std::vector<std::string> pgp = {open, "00A4040006D27600012401", kPgpVerifyPw3, "00E60000", "00440000", kClose};
    ASSERT_GE(a.size(), pgp.size());
    for (size_t i = 0; i < pgp.size(); ++i) EXPECT_TRUE(StartsWith(a[i], pgp[i])) << i;
    // The wrong password is 16 bytes of FF, matching the length byte 10.
    EXPECT_EQ(a[2], Cat({Hex(kPgpVerifyPw3), Bytes(16, 0xFF)}));

    ASSERT_EQ(key_.challenges.size(), 2u);
    const Bytes zeroIv(8, 0);
    // A challenge is a single 8-byte block, and for one block CBC with a zero IV gives the same
    // result as ECB.
    const Bytes r1 = Encrypt(EVP_des_ede3_cbc(), MgmtKey(), key_.challenges[0], zeroIv);
    const Bytes r2 = Encrypt(EVP_des_ede3_cbc(), MgmtKey(), key_.challenges[1], zeroIv);
    const std::vector<Bytes> piv = {
        Hex(open), Hex("00A404000BA00000030800001000010000"), Hex("0087039B047C028100"),
        Cat({Hex(kAuthAnswer), r1}), Hex("00FB000000"), Hex("0087039B047C028100"), Cat({Hex("00EF019B08"), r2}),
        Hex("00DB3FFF0E5C035FFF005307810554" "6F6B656E"), Hex("00DB3FFF0F5C035FFF0353088106000000000000"),
    };
    // The PIV part starts at index 6, with an OPEN of its own after the OpenPGP part's CLOSE.
    const size_t at = pgp.size();
    ASSERT_GE(a.size(), at + piv.size());
    for (size_t i = 0; i < piv.size(); ++i) EXPECT_EQ(a[at + i], piv[i]) << i;
    const std::vector<std::string> objects = {"5FFF00", "5FFF03", "5FFF04", "5FFF05", "5FFF06",
                                              "5FFF07", "5FFF08", "5FFF09", "5FFF02"};
    // Whole command lengths, header included. The first is 5 header bytes, 5 for the tag list 5C
    // 03 5F FF 00 and 9 of object data, which makes 19. Note that 5FFF02 is written last, out of
    // numeric order.
    const size_t lengths[] = {19, 20, 126, 15, 12, 12, 12, 12, 22};
    for (size_t i = 0; i < objects.size(); ++i) {
        // The first object write is the eighth PIV command, hence offset 7. The two writes already
        // compared in full are covered again here.
        const Bytes& put = a[at + 7 + i];
        EXPECT_TRUE(StartsWith(put, "00DB3FFF")) << i;
        // Bytes 7 to 9 hold the object's tag, behind the four header bytes, the length byte and 5C
        // 03.
        EXPECT_EQ(Bytes(put.begin() + 7, put.begin() + 10), Hex(objects[i])) << i;
        EXPECT_EQ(put.size(), lengths[i]) << objects[i];
        EXPECT_EQ(size_t(put[4]), put.size() - 5) << objects[i];
    }
    EXPECT_EQ(a[at + 16], Hex("00EE000000"));
    EXPECT_EQ(a[at + 17], Hex(kClose));
    // Six OpenPGP commands and 18 PIV ones, so 24 in all and nothing after CLOSE.
    EXPECT_EQ(a.size(), at + 18);
    EXPECT_EQ(driver_.Count(kPivVerifyPin), 0u) << "no VERIFY when the key takes the factory key";
}

TEST_F(AppletProtocolTest, FidoHidCarriesEveryApduInTheVendorFrame)
{
    ASSERT_EQ(Reset(KY_DEVKIND_FIDO_HID), 0u);
    for (size_t i = 0; i < driver_.requests.size(); ++i) {
        const Bytes& f = driver_.requests[i];
        ASSERT_GE(f.size(), 3u);
        EXPECT_EQ(f[0], 0xC1);
        EXPECT_EQ(size_t(f[1] << 8 | f[2]), f.size() - 3) << i;
    }
    // The frame length 7E is 126: the five header bytes and 79, or 121, bytes of data.
    auto history = std::find_if(driver_.requests.begin(), driver_.requests.end(),
                                [](const Bytes& f) { return StartsWith(f, "C1007E00DB3FFF795C035FFF04"); });
    ASSERT_NE(history, driver_.requests.end());
    EXPECT_EQ(history->size(), 3u + 126u);
    // The challenge is read behind the frame header.
    const Bytes r1 = Encrypt(EVP_des_ede3_cbc(), MgmtKey(), key_.challenges.at(0), Bytes(8, 0));
    EXPECT_EQ(driver_.Count(kAuthAnswer), 1u);
    // The frame length 11 is 17: five header bytes and the twelve of the answer.
    auto answer = std::find_if(driver_.requests.begin(), driver_.requests.end(),
                               [](const Bytes& f) { return StartsWith(f, "C100110087039B0C"); });
    ASSERT_NE(answer, driver_.requests.end());
    EXPECT_EQ(Bytes(answer->end() - 8, answer->end()), r1);
}

// A refused answer: PIN and PUK are blocked (the PIN loop stops at 63C0 or
// 6983), RESET, and the factory key is proven anew.
TEST_F(AppletProtocolTest, RefusedAnswerFallsBackOnce)
{
    int answers = 0;
    int pinTries = 0;
    key_.override = [&](const Bytes& apdu) -> std::optional<Bytes> {
        // The counter moves on answers alone, because && stops at the prefix test. The first
        // answer is refused, and the second falls through to the default script and is accepted.
        if (StartsWith(apdu, kAuthAnswer) && answers++ == 0) return Hex("6982");
        // The PIN gets 63C1, 63C1 and then 63C0, so its loop ends at the third try without ever
        // seeing 6983.
        if (StartsWith(apdu, kPivVerifyPin)) return ++pinTries < 3 ? Hex("63C1") : Hex("63C0");
        return std::nullopt;
    };
    ASSERT_EQ(Reset(), 0u);
    EXPECT_EQ(answers, 2);
    EXPECT_EQ(driver_.Count(kPivVerifyPin), 3u);
    EXPECT_EQ(driver_.Count(kPivVerifyPuk), 1u) << "6983 at once";
    // One RESET follows the blocking, and the other is the regular one after the accepted answer.
    EXPECT_EQ(driver_.Count("00FB000000"), 2u);
    EXPECT_EQ(driver_.apdus.back(), Hex(kClose));
}

TEST_F(AppletProtocolTest, RefusedAnswerTwiceIsTheResult)
{
    RefuseAt(kAuthAnswer, 0x6982);
    EXPECT_EQ(Reset(), KY_FIDO_ERR_SW | 0x6982);
    // The fallback is not repeated: the second refusal ends the PIV part.
    EXPECT_EQ(driver_.Count(kAuthAnswer), 2u);
    EXPECT_EQ(driver_.Count("00FB000000"), 1u) << "the RESET of the fallback only";
    EXPECT_EQ(driver_.apdus.back(), Hex(kClose));
}

TEST_F(AppletProtocolTest, BlockingLoopsGiveUpAfterTwentyTries)
{
    key_.verifySw = 0x63C1;  // a key that never says blocked
    // The refused answer is what leads into the PIN and PUK loops. Without it the PIV part sends
    // no VERIFY at all.
    RefuseAt(kAuthAnswer, 0x6982);
    Reset();
    // Each loop has its own limit of twenty, so one that runs out takes nothing from the next.
    EXPECT_EQ(driver_.Count(kPgpVerifyPw3), 20u);
    EXPECT_EQ(driver_.Count(kPivVerifyPin), 20u);
    EXPECT_EQ(driver_.Count(kPivVerifyPuk), 20u);

    // 63C0 ends the PIV loops but not the OpenPGP one, which waits for 6983.
    driver_.apdus.clear();
    key_.verifySw = 0x63C0;
    Reset();
    EXPECT_EQ(driver_.Count(kPgpVerifyPw3), 20u);
    EXPECT_EQ(driver_.Count(kPivVerifyPin), 1u);
    EXPECT_EQ(driver_.Count(kPivVerifyPuk), 1u);
}

// Where a step fails, the reset ends with that failure and CLOSE still goes out last.
TEST_F(AppletProtocolTest, FailuresEndTheResetWithCloseLast)
{
    // The answer appears here with a transport failure only, because refusing it starts the
    // fallback instead. The last case lies in the OpenPGP part, where the PIV steps all succeed
    // and the earlier failure must still be the result. sw is unused when transport is set.
    const struct {
        const char* step;
        bool transport;
        uint16_t sw;
        uint32_t result;
    } cases[] = {
        {"00A404000BA000000308", false, 0x6A82, KY_FIDO_ERR_SW | 0x6A82},
        {"00A404000BA000000308", true, 0, kTransportError},
        {"0087039B047C028100", false, 0x6A80, KY_FIDO_ERR_SW | 0x6A80},
        {kAuthAnswer.c_str(), true, 0, kTransportError},
        {"00FB000000", false, 0x6985, KY_FIDO_ERR_SW | 0x6985},
        {"00EF019B", false, 0x6982, KY_FIDO_ERR_SW | 0x6982},
        {"00DB3FFF795C035FFF04", false, 0x6A84, KY_FIDO_ERR_SW | 0x6A84},
        {"00DB3FFF795C035FFF04", true, 0, kTransportError},
        {"00EE000000", false, 0x6982, KY_FIDO_ERR_SW | 0x6982},
        {"00E60000", false, 0x6985, KY_FIDO_ERR_SW | 0x6985},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.step) + (c.transport ? " transport" : " refused"));
        // Cleared for each case, so the last command and the VERIFY count belong to this run.
        driver_.apdus.clear();
        if (c.transport)
            FailAt(c.step);
        else
            RefuseAt(c.step, c.sw);
        EXPECT_EQ(Reset(), c.result);
        EXPECT_EQ(driver_.apdus.back(), Hex(kClose));
        EXPECT_EQ(driver_.Count(kPivVerifyPin), 0u) << "no fallback but for a refused answer";
    }
}

TEST_F(AppletProtocolTest, MalformedChallengeIsABadReply)
{
    key_.override = [](const Bytes& apdu) -> std::optional<Bytes> {
        // The status is 9000, but the inner tag is 82, the response, where a challenge has 81. The
        // reset has to look at the tag and not just at the length.
        if (StartsWith(apdu, "0087039B047C028100")) return Hex("7C0A82080102030405060708" "9000");
        return std::nullopt;
    };
    EXPECT_EQ(Reset(), KY_FIDO_ERR_RESPONSE);
    EXPECT_EQ(driver_.Count(kAuthAnswer), 0u);
}

// The switch write: unlock, then E1 = AES-192(K, N) and
// E2 = AES-192-CBC(K, IV = N, S || N[0..14]), recomputed here by OpenSSL.
TEST_F(AppletProtocolTest, SwitchWriteProvesTheRequest)
{
    const Bytes nonce = Hex("000102030405060708090A0B0C0D0E0F");
    driver_.key = [&](const Bytes& apdu) -> std::optional<Bytes> {
        // Only the unlock returns the nonce. Other commands, such as a selection sent first, get a
        // bare 9000.
        if (StartsWith(apdu, "8033FFFF10")) return Cat({nonce, kOk});
        return kOk;
    };
    const Bytes& key = ActiveDeviceConfig().appletSwitchKey;
    // S mixes the two values bit by bit: PGP bit 0 goes to bit 0, PIV bit 0 to bit 1, PGP bit 1 to
    // bit 4 and PIV bit 1 to bit 5. So PIV 3 with PGP 1 gives 02 + 20 + 01 = 23 in hex. Higher
    // input bits are dropped: FE and FD count as 2 and 1, giving 21.
    const struct {
        uint8_t piv, pgp, s;
    } cases[] = {{3, 1, 0x23}, {0, 2, 0x10}, {1, 0, 0x02}, {0xFE, 0xFD, 0x21}};
    for (KyDevKind kind : {KY_DEVKIND_KEY_CCID, KY_DEVKIND_READER}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(int(c.s));
            driver_.apdus.clear();
            ASSERT_EQ(WriteAppletSwitches(CarriageFor(kind), kind, c.piv, c.pgp), 0u);
            // Taken from the end, so the check does not depend on how many commands come before
            // the unlock.
            const Bytes& unlock = driver_.apdus.at(driver_.apdus.size() - 2);
            EXPECT_EQ(unlock, Cat({Hex("8033FFFF10"), ActiveDeviceConfig().appletSwitchUnlock}));
            const Bytes& write = driver_.apdus.back();
            const Bytes e1 = Encrypt(EVP_aes_192_ecb(), key, nonce);
            // S and the first 15 nonce bytes fill one 16-byte block. With the 16 bytes of e1 that
            // makes the 32 announced by the length byte 20.
            const Bytes e2 = Encrypt(EVP_aes_192_cbc(), key, Cat({{c.s}, Bytes(nonce.begin(), nonce.end() - 1)}), nonce);
            EXPECT_EQ(write, Cat({Hex("8033FB0020"), e1, e2}));
        }
    }
}

TEST_F(AppletProtocolTest, SwitchReadAndProbe)
{
    Bytes answer = Hex("229000");
    // Captured by reference, so assigning to answer changes what the key says from then on, to
    // every command alike.
    driver_.key = [&](const Bytes&) -> std::optional<Bytes> { return answer; };
    uint8_t piv = 0xEE, pgp = 0xEE;
    ASSERT_EQ(ReadAppletSwitches(CarriageFor(KY_DEVKIND_KEY_CCID), KY_DEVKIND_KEY_CCID, &piv, &pgp), 0u);
    // 22 in hex has bits 1 and 5 set, which are the two PIV bits, so PIV reads 3 and PGP 0.
    EXPECT_EQ(piv, 3);
    EXPECT_EQ(pgp, 0);
    // Success without a data byte: there is no switch value to read, so it is a bad reply rather
    // than zeros.
    answer = Hex("9000");
    EXPECT_EQ(ReadAppletSwitches(CarriageFor(KY_DEVKIND_READER), KY_DEVKIND_READER, &piv, &pgp), KY_FIDO_ERR_RESPONSE);
    EXPECT_EQ(ReadAppletSwitches(CarriageFor(KY_DEVKIND_READER), KY_DEVKIND_READER, nullptr, &pgp), KY_FIDO_ERR_PARAM);

    driver_.apdus.clear();
    EXPECT_EQ(ReadAppletSwitches(CarriageFor(KY_DEVKIND_VENDOR_HID), KY_DEVKIND_VENDOR_HID, &piv, &pgp),
              KY_FIDO_ERR_NOT_SUPPORTED);
    EXPECT_EQ(WriteAppletSwitches(CarriageFor(KY_DEVKIND_VENDOR_HID), KY_DEVKIND_VENDOR_HID, 1, 1),
              KY_FIDO_ERR_NOT_SUPPORTED);
    // An unsupported kind is turned down before anything goes to the key.
    EXPECT_TRUE(driver_.apdus.empty());

    // Probe: bytes 15 and 16 of a reply of 25 bytes or more, status word included.
    const Bytes head = Hex("BB17" "00000000" "050403" "920AFA2E05A8");
    const struct {
        Bytes reply;
        uint8_t flag;
    } probes[] = {
        {Cat({head, Hex("0204"), Bytes(6, 0), kOk}), 1},  // 25 bytes
        {Cat({head, Hex("0204"), Bytes(5, 0), kOk}), 0},  // 24 bytes
        {Cat({head, Hex("0205"), Bytes(6, 0), kOk}), 0},
        {Cat({head, Hex("0204"), Bytes(6, 0), Hex("6D00")}), 0},
    };
    for (const auto& p : probes) {
        answer = p.reply;
        // Neither 0 nor 1, so a probe that leaves the flag unwritten is noticed.
        uint8_t flag = 0xEE;
        // The call succeeds even when the key answers 6D00: a refusal means the switches cannot be
        // set and shows in the flag, not in the result.
        EXPECT_EQ(ProbeAppletSwitches(CarriageFor(KY_DEVKIND_VENDOR_HID), KY_DEVKIND_VENDOR_HID, &flag), 0u);
        EXPECT_EQ(flag, p.flag) << p.reply.size();
    }
    driver_.apdus.clear();
    uint8_t flag = 0xEE;
    // On FIDO HID the probe also succeeds with flag 0, but without asking the key.
    EXPECT_EQ(ProbeAppletSwitches(CarriageFor(KY_DEVKIND_FIDO_HID), KY_DEVKIND_FIDO_HID, &flag), 0u);
    EXPECT_EQ(flag, 0);
    EXPECT_TRUE(driver_.apdus.empty());
}

} // namespace
