// CTAP2 rules of the authenticator, driven straight through the key's CTAP entry.
// (libfido2 checks the same commands end to end in Libfido2Test.)
#include <gtest/gtest.h>

#include "TestKey.h"
#include "core/Crypto.h"

namespace simkey {
namespace {

// Requests go to the key as a command byte followed by CBOR, and the first byte of each reply is
// the status. Platform plays the host: it agrees on a shared secret, uses it to encrypt PIN data
// and decrypt tokens, and then signs later commands with those tokens. The fixture pairs one key
// with one Platform, which refers to that key and has to be rebuilt whenever the key is replaced.
// Touches and finger results are queued before the command that will use them.
const Bytes kZeroIv(16, 0);

// The platform side of PIN/UV auth protocol one.
class Platform {
public:
    explicit Platform(SimKey& key) : key_(key) {}

    // Takes the key's public point from entry 1 of the reply and combines it with a fresh host key
    // pair. The secret and the host's public point change together, so coseKey() must be sent with
    // data encrypted under the same agreement.
    bool agree() {
        Bytes r = key_.ctap(*fromHex("06A201010202"));
        auto d = cborDecode(r.data() + 1, r.size() - 1);
        if (r[0] != 0 || !d.value) return false;
        const CborValue* k = d.value->find(1);
        auto mine = crypto::EcKey::generate();
        auto z = mine->agree(k->find(-2)->asBytes(), k->find(-3)->asBytes());
        if (!z) return false;
        // The 32-byte hash serves both as the AES-256 key and as the HMAC key.
        shared_ = crypto::sha256(*z);
        x_ = mine->publicX();
        y_ = mine->publicY();
        return true;
    }

    CborValue coseKey() const {
        CborValue k = CborValue::map();
        k.set(1, CborValue::integer(2));
        k.set(3, CborValue::integer(-25));
        k.set(-1, CborValue::integer(1));
        k.set(-2, CborValue::bytes(x_));
        k.set(-3, CborValue::bytes(y_));
        return k;
    }

    // Half of the SHA-256 digest, 16 bytes, is sent. That is exactly one AES block, so no padding
    // is needed.
    Bytes pinHashEnc(const std::string& pin) const {
        Bytes h = crypto::sha256(Bytes(pin.begin(), pin.end()));
        h.resize(16);
        return *crypto::aes256CbcEncrypt(shared_, kZeroIv, h);
    }

    // The key is the shared secret when a PIN is being set, and a decrypted token when a command
    // is being authorised.
    Bytes auth(const Bytes& key, const Bytes& message) const {
        Bytes mac = crypto::hmacSha256(key, message);
        mac.resize(16);
        return mac;
    }

    // Takes the block already padded, so tests can send lengths and contents that the string form
    // would not produce. The MAC is computed over the ciphertext, not over the PIN.
    uint8_t setPin(const Bytes& paddedPin) {
        agree();
        Bytes enc = *crypto::aes256CbcEncrypt(shared_, kZeroIv, paddedPin);
        CborValue p = CborValue::map();
        p.set(1, CborValue::uint(1));
        p.set(2, CborValue::uint(3));
        p.set(3, coseKey());
        p.set(4, CborValue::bytes(auth(shared_, enc)));
        p.set(5, CborValue::bytes(enc));
        return call(0x06, p)[0];
    }
    uint8_t setPin(const std::string& pin) {
        Bytes padded(pin.begin(), pin.end());
        // "1234" becomes 4 bytes followed by 60 zeros. The zeros mark where the PIN ends.
        padded.resize(64, 0);
        return setPin(padded);
    }

    // getPinToken (legacy) when permissions is 0, else the permissions form.
    uint8_t token(const std::string& pin, uint8_t permissions, Bytes& token) {
        agree();
        CborValue p = CborValue::map();
        p.set(1, CborValue::uint(1));
        // Subcommand 9 carries permissions and 5 is the legacy form, which also leaves out entry
        // 9.
        p.set(2, CborValue::uint(permissions ? 9 : 5));
        p.set(3, coseKey());
        p.set(6, CborValue::bytes(pinHashEnc(pin)));
        if (permissions) p.set(9, CborValue::uint(permissions));
        return finishToken(call(0x06, p), token);
    }

    // Sends no PIN, so the outcome rests on the finger events queued beforehand.
    uint8_t uvToken(uint8_t permissions, Bytes& token) {
        agree();
        CborValue p = CborValue::map();
        p.set(1, CborValue::uint(1));
        p.set(2, CborValue::uint(6));
        p.set(3, coseKey());
        p.set(9, CborValue::uint(permissions));
        return finishToken(call(0x06, p), token);
    }

    Bytes call(uint8_t command, const CborValue& params) {
        Bytes req{command};
        append(req, cborEncode(params));
        return key_.ctap(req);
    }

    // credentialManagement getCredsMetadata with the given command code.
    uint8_t metadata(uint8_t command, const Bytes& token) {
        CborValue p = CborValue::map();
        p.set(1, CborValue::uint(1));
        p.set(3, CborValue::uint(1));
        // getCredsMetadata has no parameters, so the subcommand byte alone is signed.
        p.set(4, CborValue::bytes(auth(token, {0x01})));
        return call(command, p)[0];
    }

private:
    // On an error status the caller's token is left untouched. The token is decrypted with the
    // current secret, so no new agreement may come between the request and this step.
    uint8_t finishToken(const Bytes& r, Bytes& token) {
        if (r[0] != 0) return r[0];
        auto d = cborDecode(r.data() + 1, r.size() - 1);
        token = *crypto::aes256CbcDecrypt(shared_, kZeroIv, d.value->find(2)->asBytes());
        return 0;
    }

    SimKey& key_;
    Bytes shared_, x_, y_;
};

class AuthenticatorTest : public ::testing::Test {
protected:
    void SetUp() override { init(test::testConfig()); }
    void init(const DeviceConfig& c) {
        cfg = c;
        key = test::makeKey(cfg);
        // The old Platform still refers to the key just destroyed, so it is replaced before
        // anything can use it.
        host = std::make_unique<Platform>(*key);
    }
    std::string infoHex() { return toHex(key->ctap({0x04})); }

    DeviceConfig cfg;
    std::unique_ptr<SimKey> key;
    std::unique_ptr<Platform> host;
};

TEST_F(AuthenticatorTest, KeyAgreementHasTheFixedLayoutHostsRead) {
    Bytes r = key->ctap(*fromHex("06A201010202"));
    // The size adds up as 1 status byte, 13 header bytes, 32 for x, 3 header bytes and 32 for y,
    // which makes 81. So x starts at 14, its end and the second header are at 46, and y starts at
    // 49.
    ASSERT_EQ(r.size(), 81u);
    EXPECT_EQ(toHex(Bytes(r.begin(), r.begin() + 14)), "00A101A501020338182001215820");
    EXPECT_EQ(toHex(Bytes(r.begin() + 46, r.begin() + 49)), "225820");
}

TEST_F(AuthenticatorTest, GetInfoPatternsFollowTheState) {
    std::string hex = infoHex();
    EXPECT_NE(hex.find("684649444F5F325F31"), std::string::npos);            // "FIDO_2_1"
    EXPECT_NE(hex.find("68616C776179735576F4"), std::string::npos);          // alwaysUv false
    EXPECT_NE(hex.find("69636C69656E7450696EF4"), std::string::npos);        // clientPin false
    EXPECT_NE(hex.find("0350" + toHex(cfg.aaguid)), std::string::npos);      // first 03 50 is the AAGUID
    // Hosts may search for the first 0350, so nothing earlier in the reply may contain that
    // pattern.
    EXPECT_EQ(hex.find("0350"), hex.find("0350" + toHex(cfg.aaguid)));
    ASSERT_EQ(key->ctap(*fromHex("0DA10102"))[0], 0x00);                   // toggleAlwaysUv, no PIN yet
    EXPECT_NE(infoHex().find("68616C776179735576F5"), std::string::npos);
    ASSERT_EQ(host->setPin("1234"), 0x00);
    EXPECT_NE(infoHex().find("69636C69656E7450696EF5"), std::string::npos);
    key->setFido21(false);
    EXPECT_EQ(infoHex().find("684649444F5F325F31"), std::string::npos);
    EXPECT_EQ(key->ctap(*fromHex("0AA10101")), Bytes{0x01});              // 2.1 command codes are gone
    // The map is followed by a stray 00 byte and is refused as malformed. The same request without
    // it, on the next line, gets as far as the subcommand and is refused there.
    EXPECT_EQ(key->ctap(*fromHex("06A20101020700")).at(0), 0x12);
    EXPECT_EQ(key->ctap(*fromHex("06A201010207")), Bytes{0x3E});
}

TEST_F(AuthenticatorTest, PinPolicy) {
    EXPECT_EQ(host->setPin("123"), 0x37);  // shorter than the minimum
    Bytes full(64, '7');
    EXPECT_EQ(host->setPin(full), 0x37);   // no room for the terminating zero
    Bytes shortBlock(32, 0);
    shortBlock[0] = '1';
    host->agree();
    // 32 bytes is a whole number of AES blocks and encrypts normally, so it is the length itself
    // that is refused.
    EXPECT_EQ(host->setPin(shortBlock), 0x02);  // newPinEnc must be 64 bytes
    EXPECT_EQ(host->setPin("\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"), 0x00);  // four code points, eight bytes
}

TEST_F(AuthenticatorTest, WrongPinAuthIsRefused) {
    host->agree();
    Bytes enc(64, 0);
    CborValue p = CborValue::map();
    p.set(1, CborValue::uint(1));
    p.set(2, CborValue::uint(3));
    p.set(3, host->coseKey());
    // The ciphertext has the right length, so the zero MAC is what fails.
    p.set(4, CborValue::bytes(Bytes(16, 0)));
    p.set(5, CborValue::bytes(enc));
    EXPECT_EQ(host->call(0x06, p), Bytes{0x33});
}

TEST_F(AuthenticatorTest, RetriesRunOutToABlockedPin) {
    ASSERT_EQ(host->setPin("1234"), 0x00);
    Bytes token;
    uint32_t tries = cfg.maxPinRetries;
    // With 8 retries, attempts 3 and 6 would give 0x34, attempt 8 would give 0x32, and the others
    // 0x31. The last attempt is tested first because it could also be a multiple of three.
    for (uint32_t i = 1; i <= tries; ++i) {
        uint8_t st = host->token("9999", 0, token);
        if (i == tries)
            EXPECT_EQ(st, 0x32) << i;
        else if (i % 3 == 0)
            EXPECT_EQ(st, 0x34) << i;
        else
            EXPECT_EQ(st, 0x31) << i;
        // Three wrong PINs in a row block further attempts until power is cycled. The cycle lifts
        // that block but does not restore the retry count.
        if (i % 3 == 0) key->powerCycle();
    }
    // Even the right PIN is refused once the retries are used up, and the retry query then reports
    // zero.
    EXPECT_EQ(host->token("1234", 0, token), 0x32);
    EXPECT_EQ(toHex(key->ctap(*fromHex("06A201010201"))), "00A10300");
}

TEST_F(AuthenticatorTest, TokenPermissionsDecideWhatATokenOpens) {
    ASSERT_EQ(host->setPin("1234"), 0x00);
    Bytes legacy, cm, be;
    ASSERT_EQ(host->token("1234", 0, legacy), 0x00);
    EXPECT_EQ(legacy.size(), 32u);
    // A getPinToken token opens the preview command, not the standard one.
    EXPECT_EQ(host->metadata(0x41, legacy), 0x00);
    EXPECT_EQ(host->metadata(0x0A, legacy), 0x33);
    ASSERT_EQ(host->token("1234", 0x04, cm), 0x00);
    EXPECT_EQ(host->metadata(0x0A, cm), 0x00);
    ASSERT_EQ(host->token("1234", 0x08, be), 0x00);
    EXPECT_EQ(host->metadata(0x0A, be), 0x33);
    EXPECT_EQ(host->metadata(0x0A, Bytes(32, 0x5A)), 0x33);  // a token the key never gave
    // Without a pinUvAuthParam the key asks for one.
    EXPECT_EQ(key->ctap(*fromHex("0AA10101")), Bytes{0x36});
    // Permissions that need an RP id, and ones the key does not have.
    Bytes t;
    // token() sends no RP id, so a permission that needs one is refused for the missing parameter.
    EXPECT_EQ(host->token("1234", 0x01, t), 0x14);
    EXPECT_EQ(host->token("1234", 0x10, t), 0x40);
}

TEST_F(AuthenticatorTest, FingerprintTokenAndUvRetries) {
    ASSERT_EQ(host->setPin("1234"), 0x00);
    Bytes token;
    EXPECT_EQ(host->uvToken(0x08, token), 0x30);  // no finger enrolled yet
    // Enrol with the preview command and a getPinToken token, as the host does.
    ASSERT_EQ(host->token("1234", 0, token), 0x00);
    // One match is queued for each sample, since every capture command below needs its own.
    for (uint32_t i = 0; i < cfg.enrollSamples; ++i) key->presence().post(UserEvent::FingerMatch);
    Bytes sub = *fromHex("A10319" "4E20");
    // The MAC covers modality 1, subcommand 1 and then the parameter map. The same map bytes go
    // into the request, so what is signed is what is sent.
    Bytes m{0x01, 0x01};
    append(m, sub);
    Bytes req = *fromHex("40A5010102010" "3");
    append(req, sub);
    // Adds entry 4 with value 1 and opens entry 5. The 0x50 announces a 16-byte string, which is
    // the MAC appended next.
    append(req, *fromHex("040105" "50"));
    append(req, host->auth(token, m));
    Bytes r = key->ctap(req);
    ASSERT_EQ(r[0], 0x00);
    // The reply reads as the host's fixed map: A3 04 42 T1 T2 05 s 06 r.
    EXPECT_EQ(toHex(r), "00A3044200010500060" + std::to_string(cfg.enrollSamples - 1));
    for (uint32_t i = 1; i < cfg.enrollSamples; ++i) {
        // Later samples name the template by the id 0001 that the first reply gave.
        Bytes next = *fromHex("A20142000103194E20");
        Bytes mm{0x01, 0x02};
        append(mm, next);
        Bytes q = *fromHex("40A501010202" "03");
        append(q, next);
        append(q, *fromHex("04010550"));
        append(q, host->auth(token, mm));
        r = key->ctap(q);
        ASSERT_EQ(r[0], 0x00);
        // With 5 samples the loop would see 3, 2, 1 and finally 0 remaining.
        EXPECT_EQ(r.back(), uint8_t(cfg.enrollSamples - 1 - i));
    }
    // The earlier matches went to enrolment, so verification needs one of its own.
    key->presence().post(UserEvent::FingerMatch);
    ASSERT_EQ(host->uvToken(0x08, token), 0x00);
    // The UV token opens bio enrolment: enumerate.
    CborValue p = CborValue::map();
    p.set(1, CborValue::uint(1));
    p.set(2, CborValue::uint(4));
    p.set(4, CborValue::uint(1));
    p.set(5, CborValue::bytes(host->auth(token, {0x01, 0x04})));
    EXPECT_EQ(host->call(0x09, p).at(0), 0x00);
    // The successful verification just before leaves the full count, so exactly maxUvRetries
    // mismatches are needed. Only the last one reports the block.
    for (uint32_t i = 1; i <= cfg.maxUvRetries; ++i) {
        key->presence().post(UserEvent::FingerMismatch);
        EXPECT_EQ(host->uvToken(0x08, token), i == cfg.maxUvRetries ? 0x3C : 0x3F) << i;
    }
    EXPECT_EQ(toHex(key->ctap(*fromHex("06A201010207"))), "00A10500");
}

TEST_F(AuthenticatorTest, ResetNeedsTheWindowAndATouch) {
    DeviceConfig c = test::testConfig();
    c.userActionTimeoutMs = 50;
    init(c);
    // The first reset uses up this refusal. The second finds no event waiting and runs into the 50
    // ms timeout.
    key->presence().post(UserEvent::Deny);
    EXPECT_EQ(key->ctap({0x07}), Bytes{0x27});
    EXPECT_EQ(key->ctap({0x07}), Bytes{0x2F});  // nobody touches
    // With a zero window the reset is refused as too late, without waiting for a touch.
    c.resetWindowMs = 0;
    init(c);
    EXPECT_EQ(key->ctap({0x07}), Bytes{0x30});
}

TEST_F(AuthenticatorTest, ExcludedCredentialAndUnsupportedAlgorithm) {
    auto make = [&](int64_t alg, const Bytes* exclude) {
        CborValue p = CborValue::map();
        p.set(1, CborValue::bytes(Bytes(32, 1)));
        CborValue rp = CborValue::map();
        rp.set("id", CborValue::text("example.org"));
        p.set(2, rp);
        CborValue user = CborValue::map();
        user.set("id", CborValue::bytes({1}));
        p.set(3, user);
        CborValue param = CborValue::map();
        param.set("alg", CborValue::integer(alg));
        param.set("type", CborValue::text("public-key"));
        p.set(4, CborValue::array({param}));
        if (exclude) {
            CborValue d = CborValue::map();
            d.set("id", CborValue::bytes(*exclude));
            d.set("type", CborValue::text("public-key"));
            p.set(5, CborValue::array({d}));
        }
        key->presence().post(UserEvent::Touch);
        return host->call(0x01, p);
    };
    EXPECT_EQ(make(-257, nullptr), Bytes{0x26});
    // The request refused for its algorithm may leave its touch in the queue, so the queue is
    // emptied before the next one is posted.
    key->presence().clear();
    Bytes r = make(-7, nullptr);
    ASSERT_EQ(r[0], 0x00);
    auto d = cborDecode(r.data() + 1, r.size() - 1);
    const Bytes& authData = d.value->find(2)->asBytes();
    // The RP id hash (32), flags (1), counter (4) and AAGUID (16) take up 53 bytes. The two-byte
    // id length follows, and the id itself starts at 55.
    uint16_t idLen = readU16(authData.data() + 53);
    Bytes credId(authData.begin() + 55, authData.begin() + 55 + idLen);
    EXPECT_EQ(make(-7, &credId), Bytes{0x19});
}

TEST_F(AuthenticatorTest, StateSurvivesASaveAndLoad) {
    ASSERT_EQ(host->setPin("1234"), 0x00);
    test::TempDir dir;
    std::string path = dir.path() + "/state";
    ASSERT_TRUE(saveStateFile(path, key->stateSnapshot()));
    auto loaded = loadStateFile(path);
    ASSERT_TRUE(loaded);
    key = std::make_unique<SimKey>(cfg, loaded);
    // The new Platform has no secret in common with the old one, so the PIN check below depends on
    // the loaded state alone.
    host = std::make_unique<Platform>(*key);
    Bytes token;
    EXPECT_EQ(host->token("1234", 0, token), 0x00);
    // A wrong PIN must still fail, which shows that the PIN itself was restored and not just the
    // fact that one is set.
    EXPECT_EQ(host->token("4321", 0, token), 0x31);
}

}  // namespace
}  // namespace simkey
