// The PIV applet as a reset drives it: management-key authentication in the
// GENERAL AUTHENTICATE forms of SP 800-73-4 (3DES and AES), PIN and PUK
// retry counters, RESET with the management key or with both blocked, and
// the data objects.
#include <gtest/gtest.h>

#include "AppletTestHelpers.h"
#include "applets/BlockCipher.h"
#include "applets/PivApplet.h"

namespace simkey::test {
namespace {

const char kSelectPiv[] = "00A404000BA000000308000010000100" "00";
const char kBadPin[] = "0020008008FFFFFFFFFFFFFFFF";
const char kBadPuk[] = "0020008108FFFFFFFFFFFFFFFF";
const char kDefaultPin[] = "0020008008313233343536FFFF";
const char kChallengeRequest[] = "0087039B047C028100";

// A PIV applet alone, with its own state and the given management key.
struct LooseApplet {
    PivState state;
    PivApplet applet;
    LooseApplet(uint8_t alg, const Bytes& key) : applet(config(alg, key), state, {}) {}
    static PivConfig config(uint8_t alg, const Bytes& key) {
        PivConfig cfg;
        cfg.managementAlgorithm = alg;
        cfg.managementKey = key;
        return cfg;
    }
};

Bytes run(Applet& a, const std::string& apduHex) { return a.process(*parseApdu(hex(apduHex))); }
Bytes run(Applet& a, const Bytes& apdu) { return a.process(*parseApdu(apdu)); }

const EVP_CIPHER* hostEcb(uint8_t alg) {
    switch (alg) {
    case cipher::kTripleDes: return EVP_des_ede3_ecb();
    case cipher::kAes128: return EVP_aes_128_ecb();
    case cipher::kAes192: return EVP_aes_192_ecb();
    default: return EVP_aes_256_ecb();
    }
}

// GENERAL AUTHENTICATE for key 9B with a 7C template around inner.
Bytes generalAuthenticate(uint8_t alg, const Bytes& inner) {
    Bytes body{0x7C, uint8_t(inner.size())};
    append(body, inner);
    Bytes apdu{0x00, 0x87, alg, 0x9B, uint8_t(body.size())};
    append(apdu, body);
    return apdu;
}

// The challenge behind 7C L 81 L of a reply, or empty.
Bytes challengeOf(const Bytes& reply, size_t block) {
    Bytes d = dataOf(reply);
    if (d.size() != 4 + block || d[0] != 0x7C || d[1] != 2 + block || d[2] != 0x81 || d[3] != block) return {};
    return Bytes(d.begin() + 4, d.end());
}

struct KeyCase {
    uint8_t alg;
    const char* key;
};
const KeyCase kKeys[] = {
    {cipher::kTripleDes, "0102030405060708" "1112131415161718" "2122232425262728"},
    {cipher::kAes128, "000102030405060708090A0B0C0D0E0F"},
    {cipher::kAes192, "000102030405060708090A0B0C0D0E0F1011121314151617"},
    {cipher::kAes256, "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"},
};

TEST(PivManagementKey, ChallengeAndResponseForEachAlgorithm) {
    for (const KeyCase& k : kKeys) {
        SCOPED_TRACE(int(k.alg));
        const Bytes key = hex(k.key);
        const size_t block = cipher::blockSize(k.alg);
        LooseApplet loose(k.alg, key);
        PivApplet& piv = loose.applet;

        Bytes c = challengeOf(run(piv, generalAuthenticate(k.alg, {0x81, 0x00})), block);
        ASSERT_EQ(c.size(), block);
        Bytes r = hostCipher(hostEcb(k.alg), key, c, true);
        Bytes wrong = r;
        wrong[0] ^= 1;
        Bytes answer{0x82, uint8_t(block)};
        EXPECT_EQ(swOf(run(piv, generalAuthenticate(k.alg, cat({answer, wrong})))), 0x6982);
        // The refused answer used up the challenge: the right one no longer counts.
        EXPECT_EQ(swOf(run(piv, generalAuthenticate(k.alg, cat({answer, r})))), 0x6982);

        c = challengeOf(run(piv, generalAuthenticate(k.alg, {0x81, 0x00})), block);
        r = hostCipher(hostEcb(k.alg), key, c, true);
        EXPECT_EQ(swOf(run(piv, generalAuthenticate(k.alg, cat({answer, r})))), 0x9000);
        EXPECT_EQ(swOf(run(piv, "00DB3FFF095C035FC10253020102")), 0x9000);  // management rights
        EXPECT_EQ(swOf(run(piv, generalAuthenticate(k.alg, cat({answer, r})))), 0x6982);  // no replay
    }
}

TEST(PivManagementKey, MutualAuthenticationWithWitness) {
    for (const KeyCase& k : kKeys) {
        SCOPED_TRACE(int(k.alg));
        const Bytes key = hex(k.key);
        const uint8_t block = uint8_t(cipher::blockSize(k.alg));
        LooseApplet loose(k.alg, key);
        PivApplet& piv = loose.applet;

        Bytes reply = run(piv, generalAuthenticate(k.alg, {0x80, 0x00}));
        ASSERT_EQ(swOf(reply), 0x9000);
        Bytes d = dataOf(reply);
        ASSERT_EQ(d.size(), 4u + block);
        ASSERT_EQ(Bytes(d.begin(), d.begin() + 4), (Bytes{0x7C, uint8_t(2 + block), 0x80, block}));
        Bytes witness = hostCipher(hostEcb(k.alg), key, Bytes(d.begin() + 4, d.end()), false);
        Bytes hostChallenge(block);
        for (size_t i = 0; i < block; ++i) hostChallenge[i] = uint8_t(0xA0 + i);

        Bytes inner = cat({{0x80, block}, witness, {0x81, block}, hostChallenge});
        reply = run(piv, generalAuthenticate(k.alg, inner));
        ASSERT_EQ(swOf(reply), 0x9000);
        Bytes want = cat({{0x7C, uint8_t(2 + block), 0x82, block}, hostCipher(hostEcb(k.alg), key, hostChallenge, true)});
        EXPECT_EQ(dataOf(reply), want);
        EXPECT_EQ(swOf(run(piv, "00DB3FFF095C035FC10253020102")), 0x9000);

        // A wrong decrypted witness is refused and leaves no management rights.
        run(piv, generalAuthenticate(k.alg, {0x80, 0x00}));
        Bytes bad = cat({{0x80, block}, Bytes(block, 0), {0x81, block}, hostChallenge});
        EXPECT_EQ(swOf(run(piv, generalAuthenticate(k.alg, bad))), 0x6982);
        EXPECT_EQ(swOf(run(piv, "00DB3FFF095C035FC10253020102")), 0x6982);
    }
}

TEST(PivManagementKey, RefusesOtherKeysAlgorithmsAndBrokenTemplates) {
    LooseApplet loose(cipher::kAes128, hex(kKeys[1].key));
    PivApplet& piv = loose.applet;
    const struct {
        const char* apdu;
        uint16_t sw;
    } cases[] = {
        {"0087039B047C028100", 0x6A86},  // 3DES asked of an AES-128 key
        {"0087089A047C028100", 0x6A88},  // not the management key
        {"0087089B047D028100", 0x6A80},  // no 7C template
        {"0087089B067C0481008100", 0x6A80},  // a tag twice
        {"0087089B047C058100", 0x6A80},  // inner length past the end
        {"0087089B047C028200", 0x6982},  // an answer with nothing asked
        {"00DB3FFF095C035FC10253020102", 0x6982},  // PUT DATA needs the management key
    };
    for (const auto& c : cases) EXPECT_EQ(swOf(run(piv, c.apdu)), c.sw) << c.apdu;
    EXPECT_EQ(swOf(run(piv, "0087089B047C028100")), 0x9000);
    // Logging out with nothing authenticated is no error: a host logs out whatever is set.
    EXPECT_EQ(swOf(run(piv, "00EE000000")), 0x9000);
}

class PivCard : public ::testing::Test {
protected:
    void SetUp() override {
        cfg_ = testConfig();
        key_ = makeKey(cfg_);
        card_ = std::make_unique<Card>(*key_, Interface::KeyCcid);
        ASSERT_EQ(card_->sw(kSelectPiv), 0x9000);
    }

    // GENERAL AUTHENTICATE as the reset sends it, with the configured 3DES key.
    uint16_t authenticate(const Bytes& key) {
        Bytes c = challengeOf(card_->send(kChallengeRequest), 8);
        if (c.empty()) return 0;
        Bytes apdu = cat({hex("0087039B0C7C0A8208"), hostCipher(EVP_des_ede3_ecb(), key, c, true)});
        return card_->sw(apdu);
    }
    // VERIFY with eight FF bytes until 6983 or 63C0, as the reset blocks a PIN.
    std::vector<uint16_t> block(const char* verify) {
        std::vector<uint16_t> seen;
        for (int i = 0; i < 20; ++i) {
            seen.push_back(card_->sw(verify));
            if (seen.back() == 0x6983 || seen.back() == 0x63C0) break;
        }
        return seen;
    }

    DeviceConfig cfg_;
    std::unique_ptr<SimKey> key_;
    std::unique_ptr<Card> card_;
};

TEST_F(PivCard, SelectAnswersTheApplicationPropertyTemplate) {
    Bytes d = dataOf(card_->send(kSelectPiv));
    ASSERT_GE(d.size(), 2u);
    EXPECT_EQ(d[0], 0x61);
    EXPECT_EQ(size_t(d[1]), d.size() - 2);
    const Bytes pix = hex("4F0600001000010079074F05A000000308");
    EXPECT_EQ(Bytes(d.begin() + 2, d.begin() + 2 + long(pix.size())), pix);
}

TEST_F(PivCard, ConfiguredManagementKeyAuthenticates) {
    ASSERT_EQ(cfg_.pivManagementKey, hex("A73C5E91D248B60F6AC1E357298D14BF93E62A7C5D38F2C4"));
    Bytes other = cfg_.pivManagementKey;
    other[23] ^= 0x01;  // a 3DES parity bit: the same key
    EXPECT_EQ(authenticate(other), 0x9000);
    other[0] ^= 0x02;
    EXPECT_EQ(authenticate(other), 0x6982);
    EXPECT_EQ(authenticate(cfg_.pivManagementKey), 0x9000);
}

TEST_F(PivCard, PinAndPukCountDownToBlocked) {
    for (const char* verify : {kBadPin, kBadPuk}) {
        SCOPED_TRACE(verify);
        std::string status = std::string(verify).substr(0, 8);  // VERIFY without data
        EXPECT_EQ(card_->sw(status), 0x63C3);
        EXPECT_EQ(card_->sw(status + "05" + "3132333435"), 0x6A80);  // not 8 bytes: no try lost
        EXPECT_EQ(block(verify), (std::vector<uint16_t>{0x63C2, 0x63C1, 0x63C0}));
        EXPECT_EQ(card_->sw(verify), 0x6983);
        EXPECT_EQ(card_->sw(status), 0x6983);
    }
    EXPECT_EQ(card_->sw(kDefaultPin), 0x6983);  // blocked: even the right PIN fails
}

TEST_F(PivCard, RightPinRestoresItsTries) {
    EXPECT_EQ(card_->sw(kBadPin), 0x63C2);
    EXPECT_EQ(card_->sw(kDefaultPin), 0x9000);
    EXPECT_EQ(card_->sw("0020008000"), 0x9000);  // verified
    EXPECT_EQ(card_->sw("00200080"), 0x9000);
    EXPECT_EQ(card_->sw("0020FF80"), 0x9000);  // drop the verified state
    EXPECT_EQ(card_->sw("00200080"), 0x63C3);
}

TEST_F(PivCard, ResetWithTheManagementKeyAuthority) {
    EXPECT_EQ(card_->sw("00FB000000"), 0x6985);
    ASSERT_EQ(authenticate(cfg_.pivManagementKey), 0x9000);
    ASSERT_EQ(card_->sw(kBadPin), 0x63C2);
    EXPECT_EQ(card_->sw("00FB000000"), 0x9000);
    EXPECT_EQ(card_->sw("00200080"), 0x63C3) << "the PIN's tries are back";
    EXPECT_EQ(card_->sw("00FB000000"), 0x6985) << "the authority ends with the reset";
}

TEST_F(PivCard, ResetWithoutTheKeyOnlyWhenPinAndPukAreBothBlocked) {
    EXPECT_EQ(card_->sw("00FB000000"), 0x6985);
    block(kBadPin);
    EXPECT_EQ(card_->sw("00FB000000"), 0x6985);
    block(kBadPuk);
    EXPECT_EQ(card_->sw("00FB000000"), 0x9000);
    EXPECT_EQ(card_->sw("00200080"), 0x63C3);
    EXPECT_EQ(card_->sw("00200081"), 0x63C3);
    EXPECT_EQ(card_->sw(kDefaultPin), 0x9000);
    EXPECT_EQ(card_->sw("00FB000000"), 0x6985);  // and not again until both are blocked

    // Only the PUK blocked is not enough either.
    block(kBadPuk);
    EXPECT_EQ(card_->sw("00FB000000"), 0x6985);
}

TEST_F(PivCard, ResetClearsDataObjectsAndManagementRights) {
    ASSERT_EQ(authenticate(cfg_.pivManagementKey), 0x9000);
    ASSERT_EQ(card_->sw("00DB3FFF0E5C035FFF00530781055465737431"), 0x9000);
    Bytes got = card_->send("00CB3FFF055C035FFF0000");
    EXPECT_EQ(got, hex("53078105546573743190" "00"));
    block(kBadPin);
    block(kBadPuk);
    ASSERT_EQ(card_->sw("00FB000000"), 0x9000);
    EXPECT_EQ(card_->sw("00CB3FFF055C035FFF0000"), 0x6A82);
    EXPECT_EQ(card_->sw("00DB3FFF0E5C035FFF00530781055465737431"), 0x6982);
}

TEST_F(PivCard, DataObjectsInShortAndLongForms) {
    ASSERT_EQ(authenticate(cfg_.pivManagementKey), 0x9000);
    Bytes big(300, 0x5A);
    Bytes put = cat({hex("00DB3FFF000135" "5C035FC105" "5382012C"), big});  // extended Lc 0x013A
    ASSERT_EQ(card_->sw(put), 0x9000);
    Bytes reply = card_->send("00CB3FFF055C035FC10500");
    // 304 bytes of data: the first 256 now, the rest behind 61xx and GET RESPONSE.
    ASSERT_EQ(swOf(reply), 0x6130);
    Bytes all = dataOf(reply);
    reply = card_->send("00C0000030");
    ASSERT_EQ(swOf(reply), 0x9000);
    append(all, dataOf(reply));
    EXPECT_EQ(all, cat({hex("5382012C"), big}));

    const struct {
        const char* apdu;
        uint16_t sw;
    } cases[] = {
        {"00DB3FFF095C035FC10253030102", 0x6A80},  // 53 runs past the data
        {"00DB3FFF065C0053020102", 0x6A80},  // no object id
        {"00DB3F00095C035FC10253020102", 0x6A86},
        {"00CB3FFF055C035FC1FF00", 0x6A82},  // never written
        {"00CB3FFF03530100", 0x6A80},
    };
    for (const auto& c : cases) EXPECT_EQ(card_->sw(c.apdu), c.sw) << c.apdu;
    // The 6144 bytes a host may send fit; one more does not.
    Bytes largest = cat({hex("00DB3FFF001809" "5C035FC106" "53821800"), Bytes(6144, 0x33)});
    EXPECT_EQ(card_->sw(largest), 0x9000);
    Bytes reread;
    for (Bytes r = card_->send("00CB3FFF055C035FC10600");; r = card_->send("00C0000000")) {
        append(reread, dataOf(r));
        if ((swOf(r) >> 8) != 0x61) break;
    }
    EXPECT_EQ(reread, cat({hex("53821800"), Bytes(6144, 0x33)}));
    Bytes tooBig = cat({hex("00DB3FFF00180A" "5C035FC106" "53821801"), Bytes(6145, 0)});
    EXPECT_EQ(card_->sw(tooBig), 0x6A84);
}

// The nine objects the reset writes, as (object id, content behind 53).
const std::pair<const char*, const char*> kResetObjects[] = {
    {"5FFF00", "8105546F6B656E"},
    {"5FFF03", "8106000000000000"},
    {"5FFF04", nullptr},  // 81 70 and 112 zero bytes
    {"5FFF05", "820100"},
    {"5FFF06", ""},
    {"5FFF07", ""},
    {"5FFF08", ""},
    {"5FFF09", ""},
    {"5FFF02", "81086D73637000000000"},
};

Bytes resetObjectContent(const char* content) {
    if (content) return hex(content);
    return cat({hex("8170"), Bytes(112, 0)});
}

// The reset as the library sends it, with the key's answers collected.
struct ResetRun {
    uint16_t open = 0, select = 0, auth = 0, reset = 0, respond = 0, finish = 0, close = 0;
    std::vector<uint16_t> putData;
};

ResetRun runLibraryReset(Card& card, const Bytes& mgmtKey) {
    ResetRun r;
    r.open = card.sw("EEEEEEEE084B59434F53080201");
    r.select = card.sw(kSelectPiv);
    Bytes c = challengeOf(card.send(kChallengeRequest), 8);
    r.auth = card.sw(cat({hex("0087039B0C7C0A8208"), hostCipher(EVP_des_ede3_ecb(), mgmtKey, c, true)}));
    r.reset = card.sw("00FB000000");
    c = challengeOf(card.send(kChallengeRequest), 8);
    r.respond = card.sw(cat({hex("00EF019B08"), hostCipher(EVP_des_ede3_ecb(), mgmtKey, c, true)}));
    for (const auto& [id, content] : kResetObjects) {
        Bytes value = resetObjectContent(content);
        Bytes body = cat({hex("5C03"), hex(id), {0x53, uint8_t(value.size())}, value});
        r.putData.push_back(card.sw(cat({hex("00DB3FFF"), {uint8_t(body.size())}, body})));
    }
    r.finish = card.sw("00EE000000");
    r.close = card.sw("EEEEEEEE074B59434F530800");
    return r;
}

TEST_F(PivCard, LibraryResetWithPinAndPukBlockedFirst) {
    block(kBadPin);
    block(kBadPuk);
    ResetRun r = runLibraryReset(*card_, cfg_.pivManagementKey);
    EXPECT_EQ(r.open, 0x9000);
    EXPECT_EQ(r.select, 0x9000);
    EXPECT_EQ(r.auth, 0x9000);
    EXPECT_EQ(r.reset, 0x9000);
    EXPECT_EQ(r.respond, 0x9000);
    EXPECT_EQ(r.putData, std::vector<uint16_t>(9, 0x9000));
    EXPECT_EQ(r.finish, 0x9000);
    EXPECT_EQ(r.close, 0x9000);

    // The finishing command closed the management session.
    EXPECT_EQ(card_->sw("00DB3FFF095C035FC10253020102"), 0x6982);
    EXPECT_EQ(card_->send("00EE010000"), hex("009000"));

    EXPECT_EQ(card_->sw(kDefaultPin), 0x9000);
    for (const auto& [id, content] : kResetObjects) {
        Bytes value = resetObjectContent(content);
        Bytes reply = card_->send(cat({hex("00CB3FFF055C03"), hex(id), {0x00}}));
        if (value.empty())  // an empty value deletes
            EXPECT_EQ(swOf(reply), 0x6A82) << id;
        else
            EXPECT_EQ(dataOf(reply), cat({{0x53, uint8_t(value.size())}, value})) << id;
    }
    EXPECT_EQ(card_->sw("00CB3FFF055C035FFF0100"), 0x6A82);  // never written by the reset
}

TEST_F(PivCard, LibraryResetWithPinAndPukNotBlocked) {
    ASSERT_EQ(card_->sw(kBadPin), 0x63C2);
    ResetRun r = runLibraryReset(*card_, cfg_.pivManagementKey);
    EXPECT_EQ(r.auth, 0x9000);
    EXPECT_EQ(r.reset, 0x9000);  // the management key's authority is enough
    EXPECT_EQ(card_->sw("00200080"), 0x63C3);
    EXPECT_EQ(r.putData, std::vector<uint16_t>(9, 0x9000));
}

TEST_F(PivCard, LibraryResetWithAnotherManagementKeyIsRefusedAtReset) {
    Bytes other = cfg_.pivManagementKey;
    other[0] ^= 0x02;  // not the parity bit, which DES ignores
    ResetRun r = runLibraryReset(*card_, other);
    EXPECT_EQ(r.auth, 0x6982);
    EXPECT_EQ(r.reset, 0x6985);  // neither the key's authority nor PIN and PUK blocked
    EXPECT_EQ(card_->sw("00200080"), 0x63C3);
}

TEST_F(PivCard, CosFramesAreAcknowledgedWhateverIsSelected) {
    Card fresh(*key_, Interface::NfcReader);  // nothing selected there yet
    const struct {
        const char* apdu;
        uint16_t sw;
    } cases[] = {
        {"EEEEEEEE084B59434F53080201", 0x9000},
        {"EEEEEEEE074B59434F530800", 0x9000},
        {"EEEEEEEE084B59434F53080202", 0x6A80},
        {"EEEEEEEE00", 0x6A80},
        {"EE00EEEE074B59434F530800", 0x6D00},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fresh.sw(c.apdu), c.sw) << c.apdu;
        EXPECT_EQ(card_->sw(c.apdu), c.sw) << c.apdu;
    }
    EXPECT_EQ(fresh.sw("00200080"), 0x6D00);  // still nothing selected
    EXPECT_EQ(card_->sw("00200080"), 0x63C3);  // PIV still selected
}

}  // namespace
}  // namespace simkey::test
