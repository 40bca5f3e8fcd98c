// The PIV applet's asymmetric keys: GENERATE with the host's templates,
// import and delete, GENERAL AUTHENTICATE (raw RSA, ECDSA, ECDH) checked by
// OpenSSL against the public key the card returned, key metadata, PIN
// policies, and bad input that leaves the card as it was.
#include <openssl/rand.h>

#include "PivTestHelpers.h"

namespace simkey::test {
namespace {

struct Alg {
    uint8_t id;
    const char* curve;  // nullptr: RSA
    size_t size;        // modulus or coordinate bytes
};
const Alg kAlgs[] = {
    {0x06, nullptr, 128}, {0x07, nullptr, 256}, {0x05, nullptr, 384},
    {0x16, nullptr, 512}, {0x11, "P-256", 32},  {0x14, "P-384", 48},
};

// The host's templates: its two forms, with policies, and the minimal one.
Bytes hostTemplate(const Alg& a) {
    if (a.curve) return cat({hex("AC08" "8001"), {a.id}, hex("8100" "AA0102")});
    return cat({hex("AC0B" "8001"), {a.id}, hex("8103010001" "AA0102")});
}
Bytes policyTemplate(const Alg& a, uint8_t pin, uint8_t bio) {
    Bytes inner = cat({hex("8001"), {a.id}, a.curve ? hex("8100") : hex("8103010001"), {0xAA, 0x01, pin},
                       {0xB0, 0x01, bio}});
    return tlv(0xAC, inner);
}
Bytes minimalTemplate(uint8_t alg) { return tlv(0xAC, {0x80, 0x01, alg}); }

Bytes random(size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), int(n));
    return b;
}

class PivKeys : public PivFixture {
protected:
    // GENERATE on slot with a template; the 7F49 content, empty on failure.
    Bytes generate(uint8_t slot, const Bytes& tmpl, uint16_t* sw = nullptr) {
        uint16_t got = 0;
        Bytes reply = readAll(*card_, cat({{0x00, 0x47, 0x00, slot, uint8_t(tmpl.size())}, tmpl, {0x00}}), &got);
        if (sw) *sw = got;
        if (got != 0x9000) return {};
        EXPECT_EQ(reply.size() > 2 ? (reply[0] << 8 | reply[1]) : 0, 0x7F49);
        return findTag(reply, 0x7F49).value_or(Bytes{});
    }

    // GENERAL AUTHENTICATE on a key: 7C { 82 00, tag data }; the 82 answer.
    Bytes operate(uint8_t alg, uint8_t slot, uint8_t tag, const Bytes& data, uint16_t* sw = nullptr) {
        Bytes body = tlv(0x7C, cat({hex("8200"), tlv(tag, data)}));
        Bytes reply;
        uint16_t got = sendChained(*card_, {0x00, 0x87, alg, slot}, body, &reply);
        if (sw) *sw = got;
        if (got != 0x9000) return {};
        auto inner = findTag(reply, 0x7C);
        return inner ? findTag(*inner, 0x82).value_or(Bytes{}) : Bytes{};
    }

    // The card's private operation checked against its public key.
    void expectKeyWorks(const Alg& a, uint8_t slot, EVP_PKEY* pub) {
        if (!a.curve) {
            Bytes block = random(a.size);
            block[0] = 0x00;  // below the modulus
            Bytes out = operate(a.id, slot, 0x81, block);
            EXPECT_EQ(rsaPublicRaw(pub, out), block);
            return;
        }
        Bytes digest = random(a.size);
        Bytes der = operate(a.id, slot, 0x81, digest);
        ASSERT_FALSE(der.empty());
        EXPECT_EQ(der[0], 0x30);  // DER SEQUENCE
        EXPECT_TRUE(ecdsaVerify(pub, digest, der));

        EVP_PKEY* mine = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", a.curve);
        ASSERT_NE(mine, nullptr);
        Bytes secret = operate(a.id, slot, 0x85, encodedPoint(mine));
        EXPECT_EQ(secret.size(), a.size);
        EXPECT_EQ(secret, hostDerive(mine, pub));
        EVP_PKEY_free(mine);
    }
};

TEST_F(PivKeys, GenerateSignDecryptAndAgreeForEveryAlgorithm) {
    ASSERT_EQ(authenticate(), 0x9000);
    ASSERT_EQ(verifyPin(), 0x9000);
    for (const Alg& a : kAlgs) {
        SCOPED_TRACE(int(a.id));
        Bytes pubTemplate = generate(0x9A, hostTemplate(a));
        HostKey pub = hostPublicKey(pubTemplate, a.curve);
        ASSERT_TRUE(pub);
        if (a.curve) {
            EXPECT_EQ(findTag(pubTemplate, 0x86)->size(), 1 + 2 * a.size);
        } else {
            EXPECT_EQ(findTag(pubTemplate, 0x81)->size(), a.size);
            EXPECT_EQ(findTag(pubTemplate, 0x82), hex("010001"));
        }
        expectKeyWorks(a, 0x9A, pub.get());

        // Metadata: algorithm, policies (PIN 02 as the host set it), origin generated, the same key.
        Bytes meta = readAll(*card_, hex("00F7009A00"));
        EXPECT_EQ(findTag(meta, 0x01), Bytes{a.id});
        EXPECT_EQ(findTag(meta, 0x02), hex("0200"));
        EXPECT_EQ(findTag(meta, 0x03), hex("01"));
        EXPECT_EQ(findTag(meta, 0x04), pubTemplate);
    }
}

TEST_F(PivKeys, MinimalTemplateInEverySlot) {
    ASSERT_EQ(authenticate(), 0x9000);
    ASSERT_EQ(verifyPin(), 0x9000);
    std::vector<uint8_t> slots{0x9A, 0x9C, 0x9D, 0x9E};
    for (uint8_t r = 0x82; r <= 0x95; ++r) slots.push_back(r);
    for (uint8_t slot : slots) {
        SCOPED_TRACE(int(slot));
        HostKey pub = hostPublicKey(generate(slot, minimalTemplate(0x11)), "P-256");
        ASSERT_TRUE(pub);
        ASSERT_EQ(verifyPin(), 0x9000);  // 9C wants it before each use
        Bytes digest = random(32);
        EXPECT_TRUE(ecdsaVerify(pub.get(), digest, operate(0x11, slot, 0x81, digest)));
    }
    uint16_t sw = 0;
    generate(0x9B, minimalTemplate(0x11), &sw);
    EXPECT_EQ(sw, 0x6A88);
    generate(0x96, minimalTemplate(0x11), &sw);
    EXPECT_EQ(sw, 0x6A88);
}

// PIN policies: 1 never, 2 once per verification, 3 before each use; 0 is
// the slot's default (9C always, 9E never, others once).
TEST_F(PivKeys, PinPoliciesAreEnforced) {
    ASSERT_EQ(authenticate(), 0x9000);
    const Alg& p256 = kAlgs[4];
    const struct {
        uint8_t slot, policy;
        bool withoutPin, twiceAfterOne;
    } cases[] = {
        {0x9A, 1, true, true},  {0x9A, 2, false, true}, {0x9A, 3, false, false}, {0x9A, 0, false, true},
        {0x9C, 0, false, false}, {0x9E, 0, true, true},  {0x9D, 0, false, true},  {0x9C, 1, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.slot) + "/" + std::to_string(c.policy));
        ASSERT_EQ(card_->sw("0020FF80"), 0x9000);
        HostKey pub = hostPublicKey(generate(c.slot, policyTemplate(p256, c.policy, 0x01)), "P-256");
        ASSERT_TRUE(pub);
        EXPECT_EQ(findTag(dataOf(card_->send(cat({hex("00F700"), {c.slot}, {0x00}}))), 0x02),
                  (Bytes{c.policy, 0x01}));
        uint16_t sw = 0;
        const Bytes digest = random(32);
        operate(0x11, c.slot, 0x81, digest, &sw);
        EXPECT_EQ(sw, c.withoutPin ? 0x9000 : 0x6982);
        ASSERT_EQ(verifyPin(), 0x9000);
        EXPECT_TRUE(ecdsaVerify(pub.get(), digest, operate(0x11, c.slot, 0x81, digest)));
        operate(0x11, c.slot, 0x81, digest, &sw);
        EXPECT_EQ(sw, c.twiceAfterOne ? 0x9000 : 0x6982);
    }
}

// Import (FE alg slot, chained) of keys made by the host, then delete (FE 00 slot).
TEST_F(PivKeys, ImportAndDelete) {
    ASSERT_EQ(verifyPin(), 0x9000);  // a PIN login is enough to write keys
    for (const Alg& a : {kAlgs[1], kAlgs[3], kAlgs[4], kAlgs[5]}) {
        SCOPED_TRACE(int(a.id));
        EVP_PKEY* host = a.curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", a.curve)
                                 : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(a.size * 8));
        ASSERT_NE(host, nullptr);
        auto part = [&](const char* name, size_t width) {
            BIGNUM* bn = nullptr;
            EVP_PKEY_get_bn_param(host, name, &bn);
            Bytes out(width);
            BN_bn2binpad(bn, out.data(), int(width));
            BN_clear_free(bn);
            return out;
        };
        Bytes body;
        if (a.curve) {
            body = cat({tlv(0x06, part(OSSL_PKEY_PARAM_PRIV_KEY, a.size)), tlv(0x07, encodedPoint(host))});
        } else {
            const size_t h = a.size / 2;
            body = cat({tlv(0x01, part(OSSL_PKEY_PARAM_RSA_FACTOR1, h)), tlv(0x02, part(OSSL_PKEY_PARAM_RSA_FACTOR2, h)),
                        tlv(0x03, part(OSSL_PKEY_PARAM_RSA_EXPONENT1, h)),
                        tlv(0x04, part(OSSL_PKEY_PARAM_RSA_EXPONENT2, h)),
                        tlv(0x05, part(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h)),
                        tlv(0x07, part(OSSL_PKEY_PARAM_RSA_N, a.size))});
        }
        append(body, hex("AA0101B00100"));  // PIN never, so the key works below without one
        EXPECT_EQ(sendChained(*card_, {0x00, 0xFE, a.id, 0x9D}, body), 0x9000);

        Bytes meta = readAll(*card_, hex("00F7009D00"));
        EXPECT_EQ(findTag(meta, 0x01), Bytes{a.id});
        EXPECT_EQ(findTag(meta, 0x02), hex("0100"));
        EXPECT_EQ(findTag(meta, 0x03), hex("02"));  // imported
        ASSERT_EQ(card_->sw("0020FF80"), 0x9000);
        expectKeyWorks(a, 0x9D, host);

        // A modulus or point that does not belong to the key is refused, the key stays.
        Bytes broken = body;
        broken[broken.size() - 7] ^= 0x01;  // last byte of 07
        ASSERT_EQ(verifyPin(), 0x9000);
        EXPECT_EQ(sendChained(*card_, {0x00, 0xFE, a.id, 0x9D}, broken), 0x6A80);
        EXPECT_EQ(findTag(readAll(*card_, hex("00F7009D00")), 0x04), findTag(meta, 0x04));
        EVP_PKEY_free(host);
    }
    EXPECT_EQ(card_->sw("00FE009D"), 0x9000);
    EXPECT_EQ(card_->sw("00F7009D00"), 0x6A82);
    EXPECT_EQ(card_->sw("00FE009D"), 0x9000);  // deleting an empty slot changes nothing
}

// Refusals leave the card as it was: the key in 9A keeps working.
TEST_F(PivKeys, BadInputGivesStatusWordsAndChangesNothing) {
    ASSERT_EQ(authenticate(), 0x9000);
    Bytes pubTemplate = generate(0x9A, minimalTemplate(0x07));
    HostKey pub = hostPublicKey(pubTemplate, nullptr);
    ASSERT_TRUE(pub);
    ASSERT_EQ(verifyPin(), 0x9000);
    const Bytes block = cat({{0x00}, Bytes(255, 0x42)});
    const struct {
        Bytes header;
        Bytes data;
        uint16_t sw;
    } cases[] = {
        {hex("0047009A"), hex("AC03810100"), 0x6A80},             // template without 80
        {hex("0047009A"), hex("AC03800199"), 0x6A80},             // unknown algorithm
        {hex("0047009A"), hex("AC03800107" "00"), 0x6A80},        // not one template
        {hex("0047009A"), hex("AC0880010781030100 03"), 0x6A80},  // exponent 65539
        {hex("0047009A"), hex("AC06800107AA0109"), 0x6A80},       // PIN policy 9
        {hex("0047009A"), hex("AC0580010781"), 0x6A80},           // broken TLV
        {hex("0047019A"), minimalTemplate(0x07), 0x6A86},
        {hex("0047009B"), minimalTemplate(0x07), 0x6A88},
        {hex("0087119A"), tlv(0x7C, cat({hex("8200"), tlv(0x81, Bytes(32, 1))})), 0x6A86},  // not the key's algorithm
        {hex("0087079A"), tlv(0x7C, cat({hex("8200"), tlv(0x81, Bytes(255, 1))})), 0x6A80},  // not modulus-sized
        {hex("0087079A"), tlv(0x7C, tlv(0x81, block)), 0x6A80},                               // no 82
        {hex("0087079A"), tlv(0x7C, cat({hex("8200"), tlv(0x85, Bytes(65, 4))})), 0x6A80},   // ECDH on RSA
        {hex("0087079A"), tlv(0x7C, cat({hex("8200"), tlv(0x81, Bytes(256, 0xFF))})), 0x6A80},  // above the modulus
        {hex("0087079C"), tlv(0x7C, cat({hex("8200"), tlv(0x81, block)})), 0x6A88},  // empty slot
        {hex("00FE079A"), hex("0101FF"), 0x6A80},  // import with a part of the wrong size
        {hex("00FE999A"), hex("0601FF"), 0x6A86},  // import of an unknown algorithm
        {hex("00FE119A"), cat({hex("0120"), Bytes(32, 1)}), 0x6A80},  // RSA part for an EC key
        {hex("00FE009A"), hex("01"), 0x6A80},       // delete with data
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toHex(c.header) + " " + toHex(c.data));
        EXPECT_EQ(sendChained(*card_, c.header, c.data), c.sw);
    }
    // A chained import that breaks off leaves nothing behind.
    EXPECT_EQ(card_->sw(cat({hex("10FE119C10"), Bytes(16, 0x06)})), 0x9000);
    EXPECT_EQ(card_->sw("00200080"), 0x6883);
    EXPECT_EQ(card_->sw("00F7009C00"), 0x6A82);

    EXPECT_EQ(findTag(readAll(*card_, hex("00F7009A00")), 0x04), pubTemplate);
    expectKeyWorks(kAlgs[1], 0x9A, pub.get());
}

TEST_F(PivKeys, GenerateImportAndDeleteNeedTheManagementKeyOrThePin) {
    uint16_t sw = 0;
    generate(0x9A, minimalTemplate(0x11), &sw);
    EXPECT_EQ(sw, 0x6982);
    EXPECT_EQ(card_->sw("00FE009A"), 0x6982);
    EXPECT_EQ(sendChained(*card_, hex("00FE119A"), cat({hex("0620"), Bytes(32, 1)})), 0x6982);
    EXPECT_EQ(card_->sw("00F7009A00"), 0x6A82);
    ASSERT_EQ(authenticate(), 0x9000);
    generate(0x9A, minimalTemplate(0x11), &sw);
    EXPECT_EQ(sw, 0x9000);
}

// Keys, their policies and the PIN survive a power cycle through the state file.
TEST_F(PivKeys, KeysLiveInTheStateFile) {
    ASSERT_EQ(authenticate(), 0x9000);
    Bytes pubTemplate = generate(0x9E, policyTemplate(kAlgs[4], 1, 2));
    ASSERT_EQ(card_->sw("0024008010313233343536FFFF3938373635343332"), 0x9000);
    TempDir dir;
    const std::string path = dir.path() + "/state";
    ASSERT_TRUE(saveStateFile(path, key_->stateSnapshot()));
    auto loaded = loadStateFile(path);
    ASSERT_TRUE(loaded);
    auto again = std::make_unique<SimKey>(cfg_, *loaded);
    Card card(*again, Interface::KeyCcid);
    ASSERT_EQ(card.sw(kSelectPiv), 0x9000);
    Bytes meta = dataOf(card.send("00F7009E00"));
    EXPECT_EQ(findTag(meta, 0x02), hex("0102"));
    EXPECT_EQ(findTag(meta, 0x04), pubTemplate);
    EXPECT_EQ(card.sw("00200080083938373635343332"), 0x9000);
    HostKey pub = hostPublicKey(pubTemplate, "P-256");
    Bytes digest = random(32);
    Bytes body = tlv(0x7C, cat({hex("8200"), tlv(0x81, digest)}));
    Bytes reply = dataOf(card.send(cat({hex("0087119E"), {uint8_t(body.size())}, body, {0x00}})));
    auto inner = findTag(reply, 0x7C);
    ASSERT_TRUE(inner);
    EXPECT_TRUE(ecdsaVerify(pub.get(), digest, findTag(*inner, 0x82).value_or(Bytes{})));
}

// A state file written before the PIV applet was kept gives a factory applet;
// a damaged PIV entry refuses the file.
TEST_F(PivKeys, OlderStateFileLoadsTheFactoryApplet) {
    ASSERT_EQ(card_->sw("0024008010313233343536FFFF3938373635343332"), 0x9000);
    CborValue m = stateToCbor(key_->stateSnapshot());
    ASSERT_TRUE(m.find(std::string("piv")));
    CborValue older = CborValue::map();
    for (const auto& entry : m.entries())
        if (!(entry.first.isText() && entry.first.asText() == "piv")) older.set(entry.first, entry.second);
    auto state = stateFromCbor(older);
    ASSERT_TRUE(state);
    SimKey again(cfg_, *state);
    Card card(again, Interface::KeyCcid);
    ASSERT_EQ(card.sw(kSelectPiv), 0x9000);
    EXPECT_EQ(dataOf(card.send("00F7008000")), hex("0101FF 050101 06020303"));
    EXPECT_EQ(card.sw(kDefaultPin), 0x9000);
    EXPECT_EQ(swOf(card.send("00CB3FFF055C035FC10200")), 0x9000);  // the factory CHUID

    m.set("piv", CborValue::uint(1));
    EXPECT_FALSE(stateFromCbor(m));
}

}  // namespace
}  // namespace simkey::test
