// The secret-key handlers called through their family tables: published
// known answers for DES, triple DES and AES (FIPS 81, SP 800-67, SP 800-38A),
// one-shot against multi-part over a table of split points, PKCS#7 padding
// and its refusals, RFC 2202 HMACs, SSL 3.0 MACs against OpenSSL's digests,
// and the parameter, key and length refusals of each family.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <string.h>

#include <string>
#include <vector>

#include "P11Cipher.h"

using namespace ViZevuDorera::p11;

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits at a time, so "4e6f" gives 0x4e, 0x6f. An odd last digit is dropped, and a
// string with no digits gives an empty vector, which Op then passes on as a mechanism without a
// parameter.
Bytes Hex(const std::string& hex)
{
    Bytes out;
    // The bound is i + 1 < size and not i < size - 1, because size is unsigned and the subtraction
    // would wrap round for an empty string.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Builds the smallest template the handlers are tested with: class, key type and value. A null
// value leaves CKA_VALUE out altogether, which is a different case from a value of the wrong
// length, and cls lets a test present a key of the wrong class.
Template SecretKey(CK_ULONG keyType, const Bytes* value, CK_ULONG cls = CKO_SECRET_KEY)
{
    Template t;
    attrTemplateAdd(t, UlongAttribute(CKA_CLASS, cls));
    attrTemplateAdd(t, UlongAttribute(CKA_KEY_TYPE, keyType));
    if (value) attrTemplateAdd(t, objNewAttribute(CKA_VALUE, value->data(), value->size()));
    return t;
}

// One operation on a family table, with the context the frame would keep.
class Op {
public:
    // mech_ holds a pointer into param_, so param_ must not change after construction, and a copy
    // of an Op would still point at the bytes of the first one. The table is kept by reference and
    // must outlive the Op.
    Op(const keyAlgFuncPtr& table, CK_MECHANISM_TYPE m, Template key, const Bytes& param = {})
        : table_(table), param_(param)
    {
        key_.tmpl = std::move(key);
        // An empty parameter goes in as a null pointer with length 0, as an application passes a
        // mechanism that has none.
        mech_ = {m, param_.empty() ? nullptr : param_.data(), param_.size()};
    }
    // Calls the family's init handler and, if it accepts, records the operation in ctx_ for the
    // steps that follow. After a refusal the handler's code is returned and none of the three
    // fields below is set here.
    CK_RV Init()
    {
        MechArgs a = Args();
        // On a fresh Op the handler runs before ctx_ carries the mechanism or the parameter, so it
        // has to judge both from the mechanism in its arguments.
        CK_RV rv = table_.m_pfnMechInit(a);
        if (rv != CKR_OK) return rv;
        ctx_.mechanism = mech_.mechanism;
        ctx_.param.assign(param_.begin(), param_.end());
        ctx_.active = true;
        return CKR_OK;
    }
    // A step with an output of room bytes (-1: as much as the input plus two blocks).
    CK_RV Step(MechFn fn, const Bytes& in, Bytes& out, long room = -1)
    {
        // By default the buffer is 64 bytes longer than the input. That leaves room for a padding
        // block, for bytes held back by an earlier update and for a 20-byte MAC even when the
        // input is empty. A room of 0 or more sets the exact size, for the short-buffer tests.
        out.assign(room < 0 ? in.size() + 64 : size_t(room), 0);
        CK_ULONG len = out.size();
        MechArgs a = Args();
        // Empty input is passed as null with length 0. The final steps are called in this way, and
        // so is a one-shot call on no data.
        a.in = in.empty() ? nullptr : in.data();
        a.inLen = in.size();
        a.out = out.data();
        a.outLen = &len;
        CK_RV rv = fn(a);
        // On success out shrinks to the length the handler reported. On a refusal it is emptied,
        // so a comparison after a failed step can't match bytes that were left in the buffer.
        out.resize(rv == CKR_OK ? len : 0);
        // The length is kept for refusals too: after CKR_BUFFER_TOO_SMALL it holds the size the
        // handler asked for, which out no longer shows.
        lastLen_ = len;
        return rv;
    }
    // Asks for the output size by giving the handler a length to fill but no output buffer. The
    // same ctx_ goes in, so a query that changed the operation would show in the steps after it.
    CK_RV SizeQuery(MechFn fn, const Bytes& in, CK_ULONG* len)
    {
        MechArgs a = Args();
        a.in = in.empty() ? nullptr : in.data();
        a.inLen = in.size();
        a.outLen = len;
        return fn(a);
    }
    // Gives the data and the signature to a one-shot verify handler. The signature's own length is
    // passed, so tests can offer one that is a byte short or long.
    CK_RV Verify(MechFn fn, const Bytes& in, const Bytes& sig)
    {
        MechArgs a = Args();
        a.in = in.empty() ? nullptr : in.data();
        a.inLen = in.size();
        a.signature = sig.data();
        a.signatureLen = sig.size();
        return fn(a);
    }
    CK_ULONG lastLen() const { return lastLen_; }
    // Lets a test look at the state between steps, such as the bytes in pending that wait for a
    // full block.
    OpContext& ctx() { return ctx_; }

private:
    // Each call gets a fresh argument block that points at the same context, mechanism and key.
    // What one step leaves for the next therefore lives in ctx_, and the inputs and outputs of an
    // earlier call never carry over.
    MechArgs Args()
    {
        MechArgs a;
        a.ctx = &ctx_;
        a.mechanism = &mech_;
        a.key = &key_;
        return a;
    }
    const keyAlgFuncPtr& table_;
    Bytes param_;
    CK_MECHANISM mech_{};
    P11Object key_;
    OpContext ctx_;
    CK_ULONG lastLen_ = 0;
};

const keyAlgFuncPtr& Sym() { return SymmetricKeyAlgTable(); }

// Encrypts or decrypts in one call.
Bytes OneShot(CK_MECHANISM_TYPE m, const Template& key, const Bytes& iv, const Bytes& in, bool decrypt,
              CK_RV expect = CKR_OK)
{
    // A new Op for each call keeps results independent of earlier operations. The checks are
    // EXPECT and not ASSERT because a gtest ASSERT can't be used in a function that returns a
    // value. If the step is refused as expected, the result is an empty vector.
    Op op(Sym(), m, key, iv);
    EXPECT_EQ(op.Init(), CKR_OK);
    Bytes out;
    EXPECT_EQ(op.Step(decrypt ? Sym().m_pfnMechDec : Sym().m_pfnMechEnc, in, out), expect);
    return out;
}

// Encrypts or decrypts in parts cut at the given lengths, then the final step.
Bytes MultiPart(CK_MECHANISM_TYPE m, const Template& key, const Bytes& iv, const Bytes& in, bool decrypt,
                const std::vector<size_t>& cuts)
{
    // Joins the output of all steps into one result. Callers compare only the total, so it doesn't
    // matter here which step releases which bytes.
    Op op(Sym(), m, key, iv);
    EXPECT_EQ(op.Init(), CKR_OK);
    Bytes all, out;
    size_t at = 0;
    for (size_t cut : cuts) {
        // A cut past the end is shortened to what is left, so one split table serves inputs of any
        // length. With 8 bytes and the cuts 7 and 9 the parts are 7 and 1 bytes; with the cuts 8,
        // 8, 8 they are 8, 0 and 0, which also tries updates with no data.
        const Bytes part(in.begin() + at, in.begin() + std::min(in.size(), at + cut));
        at += part.size();
        EXPECT_EQ(op.Step(decrypt ? Sym().m_pfnMechDecUpdate : Sym().m_pfnMechEncUpdate, part, out), CKR_OK);
        all.insert(all.end(), out.begin(), out.end());
    }
    const Bytes rest(in.begin() + at, in.end());
    // Skipped when the cuts have used up the input. With no input and no cuts there is no update
    // at all, and the final step comes straight after init.
    if (!rest.empty()) {
        EXPECT_EQ(op.Step(decrypt ? Sym().m_pfnMechDecUpdate : Sym().m_pfnMechEncUpdate, rest, out), CKR_OK);
        all.insert(all.end(), out.begin(), out.end());
    }
    // The final step may still give output, such as the padding block in encryption or the
    // held-back last block in decryption, so its bytes are appended as well.
    EXPECT_EQ(op.Step(decrypt ? Sym().m_pfnMechDecFinal : Sym().m_pfnMechEncFinal, {}, out), CKR_OK);
    all.insert(all.end(), out.begin(), out.end());
    return all;
}

// OpenSSL's answer, the independent reference where no published vector exists.
Bytes OpenSsl(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in, bool pad)
{
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // The extra 32 bytes cover the padding block, which adds at most 16 bytes for the ciphers used
    // here.
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    EVP_EncryptInit_ex(c, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data());
    // EVP pads by default, so the setting has to follow the init call that chooses the cipher.
    // With padding off the input must be a whole number of blocks.
    EVP_CIPHER_CTX_set_padding(c, pad);
    EVP_EncryptUpdate(c, out.data(), &n, in.data(), int(in.size()));
    // The final call writes behind the n bytes of the update, and its own count m is added to n
    // for the total length.
    EVP_EncryptFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(size_t(n + m));
    return out;
}

// ---- Known answers ----

struct Kat {
    // The text shown by SCOPED_TRACE, which tells the rows apart when a comparison in the loop
    // fails.
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    CK_ULONG keyType;
    // Key, IV, plaintext and ciphertext are hex strings that the test decodes with Hex().
    const char* key;
    const char* iv;
    const char* plain;
    const char* cipher;
};

// Every row runs in both directions, in one call and in parts. The mechanisms here don't pad, so a
// new row needs plaintext and ciphertext of the same length, a multiple of 8 bytes for DES and of
// 16 for AES.
const Kat kKats[] = {
    // FIPS 81, appendix B (ECB) and C (CBC).
    {"des ecb", CKM_DES_ECB, CKK_DES, "0123456789abcdef", "", "4e6f772069732074", "3fa40e8a984d4815"},
    {"des cbc", CKM_DES_CBC, CKK_DES, "0123456789abcdef", "1234567890abcdef",
     "4e6f77206973207468652074696d6520666f7220616c6c20", "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
    // SP 800-67, the three-key example.
    {"3des three keys", CKM_DES3_ECB, CKK_DES3, "0123456789abcdef23456789abcdef01456789abcdef0123", "",
     "54686520717566636b2062726f776e20666f78206a756d70", "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
    // SP 800-38A F.1.1, F.1.3, F.2.1, F.2.5.
    {"aes-128 ecb", CKM_AES_ECB, CKK_AES, "2b7e151628aed2a6abf7158809cf4f3c", "",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"},
    {"aes-192 ecb", CKM_AES_ECB, CKK_AES, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "",
     "6bc1bee22e409f96e93d7e117393172a", "bd334f1d6e45f25ff712a214571fa5cc"},
    {"aes-128 cbc", CKM_AES_CBC, CKK_AES, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"aes-256 cbc", CKM_AES_CBC, CKK_AES, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

// Each vector gives the same answer however the input is cut, which holds only if partial blocks
// and the CBC chaining value survive from one update to the next.
TEST(P11Cipher, PublishedVectorsEncryptAndDecryptInOneCallAndInParts)
{
    // The cuts fall before, on and after block boundaries. For 64 bytes of AES, 15, 1 and 17 end
    // at offsets 15, 16 and 33 and leave 31 bytes for the last update. For 32 bytes, 3 and 30 give
    // parts of 3 and 29.
    const std::vector<std::vector<size_t>> splits = {{}, {1}, {7, 9}, {8, 8, 8}, {15, 1, 17}, {3, 30}};
    for (const Kat& k : kKats) {
        SCOPED_TRACE(k.name);
        const Bytes key = Hex(k.key), iv = Hex(k.iv), plain = Hex(k.plain), cipher = Hex(k.cipher);
        const Template t = SecretKey(k.keyType, &key);
        EXPECT_EQ(OneShot(k.mechanism, t, iv, plain, false), cipher);
        EXPECT_EQ(OneShot(k.mechanism, t, iv, cipher, true), plain);
        for (const auto& cuts : splits) {
            EXPECT_EQ(MultiPart(k.mechanism, t, iv, plain, false, cuts), cipher);
            EXPECT_EQ(MultiPart(k.mechanism, t, iv, cipher, true, cuts), plain);
        }
    }
}

// Checks the two-key form in two ways: ECB against OpenSSL's two-key cipher, and CBC against a
// three-key run whose third key repeats the first.
TEST(P11Cipher, DoubleLengthTripleDesKeyRunsAsK1K2K1)
{
    const Bytes k2 = Hex("0123456789abcdef23456789abcdef01");
    // These are the 16 bytes of k2 followed by its first 8 bytes again, so K3 equals K1.
    const Bytes k3 = Hex("0123456789abcdef23456789abcdef010123456789abcdef");
    const Bytes iv = Hex("1234567890abcdef");
    const Bytes plain = Hex("4e6f77206973207468652074696d6520666f7220616c6c20");
    EXPECT_EQ(OneShot(CKM_DES3_ECB, SecretKey(CKK_DES2, &k2), {}, plain, false),
              OpenSsl(EVP_des_ede_ecb(), k2, {}, plain, false));
    // The mechanism is the same on both sides and only the key type differs. CKK_DES2 is what
    // allows a 16-byte value: the same length under CKK_DES3 is refused in the key checks further
    // down.
    EXPECT_EQ(OneShot(CKM_DES3_CBC, SecretKey(CKK_DES2, &k2), iv, plain, false),
              OneShot(CKM_DES3_CBC, SecretKey(CKK_DES3, &k3), iv, plain, false));
}

// The reference ciphertext comes from OpenSSL for each length, then both directions are compared
// with it. In parts, AES runs both ways and triple DES is decrypted.
TEST(P11Cipher, PaddedCbcMatchesOpenSslOverLengthsAndSplits)
{
    const Bytes key = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");
    const Bytes desKey = Hex("0123456789abcdef23456789abcdef01456789abcdef0123"), desIv = Hex("1234567890abcdef");
    const std::vector<std::vector<size_t>> splits = {{}, {1}, {16}, {15, 2}, {16, 16}, {5, 11, 16, 1}};
    // The lengths sit on and around the 16-byte block: nothing, one byte, one short of a block, a
    // full block, one over, two blocks, and 45 bytes, which leave 3 bytes of padding.
    for (size_t len : {0u, 1u, 15u, 16u, 17u, 32u, 45u}) {
        SCOPED_TRACE(len);
        Bytes plain(len);
        // The factor 7 is odd, so no value repeats within 256 bytes and a lost, doubled or swapped
        // byte changes the result. Values wrap at 256: i = 44 gives 309, stored as 53.
        for (size_t i = 0; i < len; ++i) plain[i] = uint8_t(i * 7 + 1);
        const Bytes aes = OpenSsl(EVP_aes_256_cbc(), key, iv, plain, true);
        const Bytes des = OpenSsl(EVP_des_ede3_cbc(), desKey, desIv, plain, true);
        // Padding is added even when the data fits exactly: 15 bytes give 16, but 16 bytes give
        // 32. This checks the reference before anything is compared with it.
        EXPECT_EQ(aes.size(), 16 * (len / 16 + 1));
        EXPECT_EQ(OneShot(CKM_AES_CBC_PAD, SecretKey(CKK_AES, &key), iv, plain, false), aes);
        EXPECT_EQ(OneShot(CKM_AES_CBC_PAD, SecretKey(CKK_AES, &key), iv, aes, true), plain);
        EXPECT_EQ(OneShot(CKM_DES3_CBC_PAD, SecretKey(CKK_DES3, &desKey), desIv, plain, false), des);
        for (const auto& cuts : splits) {
            EXPECT_EQ(MultiPart(CKM_AES_CBC_PAD, SecretKey(CKK_AES, &key), iv, plain, false, cuts), aes);
            // When the ciphertext is a single block, the cut of 16 delivers all of it in one
            // update. The block may be the last, so its padding can be removed only in the final
            // step.
            EXPECT_EQ(MultiPart(CKM_AES_CBC_PAD, SecretKey(CKK_AES, &key), iv, aes, true, cuts), plain);
            EXPECT_EQ(MultiPart(CKM_DES3_CBC_PAD, SecretKey(CKK_DES3, &desKey), desIv, des, true, cuts), plain);
        }
    }
}

// No data still makes a block, because the decrypting side has to find at least one padding byte.
TEST(P11Cipher, EmptyPaddedEncryptionIsOneBlockOfPadding)
{
    const Bytes key(16, 0x42), iv(16, 0);
    const Bytes out = OneShot(CKM_AES_CBC_PAD, SecretKey(CKK_AES, &key), iv, {}, false);
    ASSERT_EQ(out.size(), 16u);
    // The IV is zero, so the CBC step leaves the block as it was and plain ECB decryption shows
    // the padding itself: sixteen bytes of 0x10.
    EXPECT_EQ(OneShot(CKM_AES_ECB, SecretKey(CKK_AES, &key), {}, out, true), Bytes(16, 0x10));
}

// Padding is accepted if its last byte is from 1 to 16 and that many bytes at the end all have
// that value. A refusal in one call must leave no output, and in parts it can appear only at the
// final step.
TEST(P11Cipher, BadPaddingIsRefusedWhole)
{
    const Bytes key(16, 0x42), iv(16, 0);
    const Template t = SecretKey(CKK_AES, &key);
    // lastBlock is the plaintext the decryption will meet, and rv is expected from both the
    // one-shot call and the final step. 0x11 asks for 17 bytes of a 16-byte block, 0 asks for
    // none, and the mixed row ends in 4 while byte 12 holds 5. A block of sixteen 0x10 is valid
    // and stands for empty data.
    struct Case {
        const char* name;
        Bytes lastBlock;
        CK_RV rv;
    } cases[] = {
        {"last byte 0x11", Bytes(16, 0x11), CKR_ENCRYPTED_DATA_INVALID},
        {"last byte 0", Bytes(16, 0x00), CKR_ENCRYPTED_DATA_INVALID},
        {"pad bytes differ", [] { Bytes b(16, 0x04); b[12] = 0x05; return b; }(), CKR_ENCRYPTED_DATA_INVALID},
        {"four bytes of 4", [] { Bytes b(16, 0x41); for (int i = 12; i < 16; ++i) b[i] = 4; return b; }(), CKR_OK},
        {"whole block of 16", Bytes(16, 0x10), CKR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // CBC with a zero IV over one block is ECB, so ECB encryption makes the ciphertext.
        const Bytes cipher = OneShot(CKM_AES_ECB, t, {}, c.lastBlock, false);
        // Only the return code is checked here, inside OneShot.
        OneShot(CKM_AES_CBC_PAD, t, iv, cipher, true, c.rv);
        Op parts(Sym(), CKM_AES_CBC_PAD, t, iv);
        ASSERT_EQ(parts.Init(), CKR_OK);
        Bytes out;
        // The update succeeds even for bad padding: it can't know whether more ciphertext follows,
        // so it neither judges nor releases the block.
        ASSERT_EQ(parts.Step(Sym().m_pfnMechDecUpdate, cipher, out), CKR_OK);
        EXPECT_TRUE(out.empty());  // the last block is held back
        EXPECT_EQ(parts.Step(Sym().m_pfnMechDecFinal, {}, out), c.rv);
    }
}

// One operation goes through queries and short buffers and is then still used for real work, so
// neither may end it or take in any input.
TEST(P11Cipher, OutputSizesAreAnsweredBeforeAnythingIsWritten)
{
    const Bytes key(16, 0x42), iv(16, 1);
    const Template t = SecretKey(CKK_AES, &key);
    Op op(Sym(), CKM_AES_CBC_PAD, t, iv);
    ASSERT_EQ(op.Init(), CKR_OK);
    CK_ULONG len = 0;
    EXPECT_EQ(op.SizeQuery(Sym().m_pfnMechEnc, Bytes(20), &len), CKR_OK);
    // 20 bytes plus 12 of padding make two blocks.
    EXPECT_EQ(len, 32u);
    Bytes out;
    // One byte less than needed is refused, and the needed size comes back with the refusal.
    EXPECT_EQ(op.Step(Sym().m_pfnMechEnc, Bytes(20), out, 31), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(op.lastLen(), 32u);
    // Updates: the size query holds nothing back, a short buffer neither.
    EXPECT_EQ(op.SizeQuery(Sym().m_pfnMechEncUpdate, Bytes(20), &len), CKR_OK);
    // An update reports only the whole blocks it can release now: 16 of the 20 bytes, with 4 to be
    // kept.
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(op.Step(Sym().m_pfnMechEncUpdate, Bytes(20), out, 15), CKR_BUFFER_TOO_SMALL);
    // Nothing of the refused input was kept, so the caller can repeat the call with the same 20
    // bytes. Had 4 bytes stayed in pending, the retry would encrypt them twice.
    EXPECT_TRUE(op.ctx().pending.empty());
    EXPECT_EQ(op.Step(Sym().m_pfnMechEncUpdate, Bytes(20), out, 16), CKR_OK);
    EXPECT_EQ(op.ctx().pending.size(), 4u);
    EXPECT_EQ(op.SizeQuery(Sym().m_pfnMechEncFinal, {}, &len), CKR_OK);
    // The 4 held bytes and 12 bytes of padding fill the last block.
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(op.Step(Sym().m_pfnMechEncFinal, {}, out, 15), CKR_BUFFER_TOO_SMALL);
}

// A wrong length has its own code for each direction: CKR_DATA_LEN_RANGE when encrypting,
// CKR_ENCRYPTED_DATA_LEN_RANGE when decrypting. In parts the total is known only at the end, so
// the final step gives the refusal.
TEST(P11Cipher, LengthsThatDoNotFitTheBlockAreRefused)
{
    const Bytes key(16, 0x42), iv(16, 0), desKey(8, 0x13), desIv(8, 0);
    struct Case {
        const char* name;
        CK_MECHANISM_TYPE m;
        CK_ULONG type;
        Bytes key, iv;
        bool decrypt;
        size_t len;
        CK_RV rv;
    } cases[] = {
        {"aes ecb 15", CKM_AES_ECB, CKK_AES, key, {}, false, 15, CKR_DATA_LEN_RANGE},
        {"aes cbc 17", CKM_AES_CBC, CKK_AES, key, iv, false, 17, CKR_DATA_LEN_RANGE},
        {"des cbc 9", CKM_DES_CBC, CKK_DES, desKey, desIv, false, 9, CKR_DATA_LEN_RANGE},
        {"aes cbc decrypt 17", CKM_AES_CBC, CKK_AES, key, iv, true, 17, CKR_ENCRYPTED_DATA_LEN_RANGE},
        {"aes cbc pad decrypt 31", CKM_AES_CBC_PAD, CKK_AES, key, iv, true, 31, CKR_ENCRYPTED_DATA_LEN_RANGE},
        {"des ecb decrypt 7", CKM_DES_ECB, CKK_DES, desKey, {}, true, 7, CKR_ENCRYPTED_DATA_LEN_RANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The content of the data plays no part, as the length alone decides these rows.
        OneShot(c.m, SecretKey(c.type, &c.key), c.iv, Bytes(c.len, 1), c.decrypt, c.rv);
    }
    // Parts that leave a partial block at the end of an unpadded operation.
    Op op(Sym(), CKM_AES_CBC, SecretKey(CKK_AES, &key), iv);
    ASSERT_EQ(op.Init(), CKR_OK);
    Bytes out;
    // 20 bytes are accepted for now: 16 come out and 4 wait for more. With no padding to fill the
    // block, the final step has to refuse them.
    ASSERT_EQ(op.Step(Sym().m_pfnMechEncUpdate, Bytes(20, 1), out), CKR_OK);
    EXPECT_EQ(out.size(), 16u);
    EXPECT_EQ(op.Step(Sym().m_pfnMechEncFinal, {}, out), CKR_DATA_LEN_RANGE);
    // Ciphertext that ends inside a block is of the wrong length.
    Op dec(Sym(), CKM_AES_CBC, SecretKey(CKK_AES, &key), iv);
    ASSERT_EQ(dec.Init(), CKR_OK);
    ASSERT_EQ(dec.Step(Sym().m_pfnMechDecUpdate, Bytes(20, 1), out), CKR_OK);
    // Without padding there is no need to hold back a complete block, so the first 16 bytes are
    // released at once.
    EXPECT_EQ(out.size(), 16u);
    EXPECT_EQ(dec.Step(Sym().m_pfnMechDecFinal, {}, out), CKR_ENCRYPTED_DATA_LEN_RANGE);
}

// The cipher family checks the parameter at init but the key only at the first step, so an
// unusable key passes Init(). The HMAC and SSL 3.0 families below refuse it at init.
TEST(P11Cipher, ParametersKeysAndKeyTypesAreCheckedAgainstTheMechanism)
{
    const Bytes aes(16, 1), aes20(20, 1), des(8, 2), des3(24, 3), des16(16, 4), v16(16, 5), v32(32, 6);
    struct Case {
        const char* name;
        CK_MECHANISM_TYPE m;
        Template key;
        Bytes iv;
        // init is the code expected from Init(). step counts only when init is CKR_OK; in the
        // other rows it is a filler that is never compared.
        CK_RV init, step;
    } cases[] = {
        {"aes cbc iv 8", CKM_AES_CBC, SecretKey(CKK_AES, &aes), Bytes(8), CKR_MECHANISM_PARAM_INVALID, CKR_OK},
        {"aes ecb with iv", CKM_AES_ECB, SecretKey(CKK_AES, &aes), Bytes(16), CKR_MECHANISM_PARAM_INVALID, CKR_OK},
        {"des cbc iv 16", CKM_DES_CBC, SecretKey(CKK_DES, &des), Bytes(16), CKR_MECHANISM_PARAM_INVALID, CKR_OK},
        {"aes with a des key", CKM_AES_ECB, SecretKey(CKK_DES, &des), {}, CKR_OK, CKR_KEY_TYPE_INCONSISTENT},
        {"des3 with an aes key", CKM_DES3_ECB, SecretKey(CKK_AES, &aes), {}, CKR_OK, CKR_KEY_TYPE_INCONSISTENT},
        {"des with a des3 key", CKM_DES_ECB, SecretKey(CKK_DES3, &des3), {}, CKR_OK, CKR_KEY_TYPE_INCONSISTENT},
        {"aes 20-byte value", CKM_AES_ECB, SecretKey(CKK_AES, &aes20), {}, CKR_OK, CKR_FUNCTION_FAILED},
        {"aes without value", CKM_AES_ECB, SecretKey(CKK_AES, nullptr), {}, CKR_OK, CKR_FUNCTION_FAILED},
        {"des3 16-byte value", CKM_DES3_ECB, SecretKey(CKK_DES3, &des16), {}, CKR_OK, CKR_FUNCTION_FAILED},
        {"no key type", CKM_AES_ECB, [&] { Template t; attrTemplateAdd(t, objNewAttribute(CKA_VALUE, aes.data(), 16)); return t; }(),
         {}, CKR_OK, CKR_KEY_TYPE_INCONSISTENT},
        // The vendor ciphers have no algorithm behind them; their CBC forms
        // take no IV at init and need one afterwards.
        {"vendor 16 ecb", kCkmVendor16Ecb, SecretKey(kCkkVendor16, &v16), {}, CKR_OK, CKR_ARGUMENTS_BAD},
        {"vendor 32 ecb", kCkmVendor32Ecb, SecretKey(kCkkVendor32, &v32), {}, CKR_OK, CKR_ARGUMENTS_BAD},
        {"vendor 16 cbc iv", kCkmVendor16Cbc, SecretKey(kCkkVendor16, &v16), Bytes(16), CKR_MECHANISM_PARAM_INVALID, CKR_OK},
        {"vendor 32 cbc", kCkmVendor32Cbc, SecretKey(kCkkVendor32, &v32), {}, CKR_OK, CKR_MECHANISM_PARAM_INVALID},
        {"vendor 16 with aes key", kCkmVendor16Ecb, SecretKey(CKK_AES, &aes), {}, CKR_OK, CKR_KEY_TYPE_INCONSISTENT},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Op op(Sym(), c.m, c.key, c.iv);
        ASSERT_EQ(op.Init(), c.init);
        if (c.init != CKR_OK) continue;
        Bytes out;
        // The handler may return a code of the library underneath and not a CKR value, so the raw
        // result must only differ from CKR_OK.
        EXPECT_NE(op.Step(Sym().m_pfnMechEnc, Bytes(16, 1), out), CKR_OK);
        // The step is run again on the same Op, and its code is put through mapErrorToCkr before
        // the comparison. The first refusal must therefore leave the operation in a state that
        // gives the same answer.
        EXPECT_EQ(mapErrorToCkr(uint32_t(op.Step(Sym().m_pfnMechEnc, Bytes(16, 1), out))), c.step);
    }
}

// Calls the layer below the handlers directly: AES with a 16-byte key gives the published answer,
// while the vendor codes, an unlisted code and a key length of 20 are refused.
TEST(P11Cipher, CommonLibraryCipherCodesFollowTheKeyLength)
{
    const Bytes key = Hex("2b7e151628aed2a6abf7158809cf4f3c"), in = Hex("6bc1bee22e409f96e93d7e117393172a");
    Bytes out(16);
    uint32_t n = 16;
    ASSERT_EQ(PKLib_Encrypt(16, kCipherAes, 16, kModeEcb, key.data(), nullptr, in.data(), &n, out.data()), CKR_OK);
    EXPECT_EQ(out, Hex("3ad77bb40d7a3660a89ecaf32466ef97"));
    for (uint32_t code : {kCipherVendor16, kCipherVendor32, 20u}) {
        // n is passed by pointer and may be changed by a call, so it is set back to the size of
        // out before the next one.
        n = 16;
        EXPECT_NE(PKLib_Encrypt(16, code, 16, kModeEcb, key.data(), nullptr, in.data(), &n, out.data()), CKR_OK);
        // The key also serves as the IV: CBC needs one, and its value is irrelevant because the
        // call must fail on the cipher code.
        EXPECT_NE(PKLib_Decrypt(16, code, 16, kModeCbc, key.data(), key.data(), in.data(), &n, out.data()), CKR_OK);
    }
    n = 16;
    // The key buffer still has 16 bytes, so the length of 20 has to be refused before any key byte
    // is read.
    EXPECT_NE(PKLib_Encrypt(16, kCipherAes, 20, kModeEcb, key.data(), nullptr, in.data(), &n, out.data()), CKR_OK);
}

// ---- HMAC ----

const keyAlgFuncPtr& Hmac() { return HmacKeyAlgTable(); }

// Each vector is signed in one call and in parts, then verified as it stands, with one bit changed
// and with one byte missing. The 80-byte keys are longer than the 64-byte hash block, so HMAC
// hashes them first.
TEST(P11Hmac, Rfc2202VectorsSignAndVerifyInOneCallAndInParts)
{
    struct Case {
        CK_MECHANISM_TYPE m;
        Bytes key, data;
        const char* mac;
    } cases[] = {
        {CKM_MD5_HMAC, Bytes(16, 0x0b), Text("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
        {CKM_MD5_HMAC, Text("Jefe"), Text("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
        {CKM_MD5_HMAC, Bytes(16, 0xaa), Bytes(50, 0xdd), "56be34521d144c88dbb8c733f0e8b3f6"},
        {CKM_MD5_HMAC, Bytes(80, 0xaa), Text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {CKM_SHA_1_HMAC, Bytes(20, 0x0b), Text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {CKM_SHA_1_HMAC, Text("Jefe"), Text("what do ya want for nothing?"),
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {CKM_SHA_1_HMAC, Bytes(20, 0xaa), Bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {CKM_SHA_1_HMAC, Bytes(80, 0xaa), Text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.mac);
        const Template key = SecretKey(CKK_GENERIC_SECRET, &c.key);
        const Bytes mac = Hex(c.mac);
        Op one(Hmac(), c.m, key);
        ASSERT_EQ(one.Init(), CKR_OK);
        CK_ULONG len = 0;
        // The size query comes before the signature on the same Op and must leave the operation
        // ready to sign. The answer is 16 bytes for MD5 and 20 for SHA-1.
        EXPECT_EQ(one.SizeQuery(Hmac().m_pfnMechSign, c.data, &len), CKR_OK);
        EXPECT_EQ(len, mac.size());
        Bytes out;
        EXPECT_EQ(one.Step(Hmac().m_pfnMechSign, c.data, out), CKR_OK);
        EXPECT_EQ(out, mac);

        Op parts(Hmac(), c.m, key);
        ASSERT_EQ(parts.Init(), CKR_OK);
        // Parts of 7 never line up with the 64-byte hash block. The 8 bytes of "Hi There" go in as
        // 7 and 1.
        for (size_t at = 0; at < c.data.size(); at += 7) {
            const Bytes part(c.data.begin() + at, c.data.begin() + std::min(c.data.size(), at + 7));
            ASSERT_EQ(parts.Step(Hmac().m_pfnMechSignUpdate, part, out), CKR_OK);
        }
        EXPECT_EQ(parts.Step(Hmac().m_pfnMechSignFinal, {}, out), CKR_OK);
        EXPECT_EQ(out, mac);

        Op verify(Hmac(), c.m, key);
        ASSERT_EQ(verify.Init(), CKR_OK);
        EXPECT_EQ(verify.Verify(Hmac().m_pfnMechVerify, c.data, mac), CKR_OK);
        Bytes wrong = mac;
        // The lowest bit of the last byte is changed, so a comparison that stopped early would
        // miss it.
        wrong.back() ^= 1;
        Op bad(Hmac(), c.m, key);
        ASSERT_EQ(bad.Init(), CKR_OK);
        EXPECT_EQ(bad.Verify(Hmac().m_pfnMechVerify, c.data, wrong), CKR_SIGNATURE_INVALID);
        Op shortMac(Hmac(), c.m, key);
        ASSERT_EQ(shortMac.Init(), CKR_OK);
        // A MAC that is one byte short is refused for its length, with a different code from a MAC
        // of the right length and wrong content.
        EXPECT_EQ(shortMac.Verify(Hmac().m_pfnMechVerify, c.data, Bytes(mac.begin(), mac.end() - 1)),
                  CKR_SIGNATURE_LEN_RANGE);
    }
}

// Each row has one thing wrong, and in this family init itself refuses it, so no step is run. A
// missing value gives CKR_KEY_SIZE_RANGE, where the ciphers accept it at init and fail at the
// step.
TEST(P11Hmac, OnlyMd5AndSha1HmacsWithAGenericSecretStart)
{
    const Bytes value(20, 1);
    struct Case {
        const char* name;
        CK_MECHANISM_TYPE m;
        Template key;
        Bytes param;
        CK_RV rv;
    } cases[] = {
        {"sha256", CKM_SHA256_HMAC, SecretKey(CKK_GENERIC_SECRET, &value), {}, CKR_MECHANISM_INVALID},
        {"sha1 general", CKM_SHA_1_HMAC_GENERAL, SecretKey(CKK_GENERIC_SECRET, &value), {}, CKR_MECHANISM_INVALID},
        {"md5 general", CKM_MD5_HMAC_GENERAL, SecretKey(CKK_GENERIC_SECRET, &value), {}, CKR_MECHANISM_INVALID},
        {"sha512", CKM_SHA512_HMAC, SecretKey(CKK_GENERIC_SECRET, &value), {}, CKR_MECHANISM_INVALID},
        {"md2", CKM_MD2_HMAC, SecretKey(CKK_GENERIC_SECRET, &value), {}, CKR_MECHANISM_INVALID},
        {"parameter", CKM_SHA_1_HMAC, SecretKey(CKK_GENERIC_SECRET, &value), Bytes(8), CKR_MECHANISM_PARAM_INVALID},
        {"aes key", CKM_SHA_1_HMAC, SecretKey(CKK_AES, &value), {}, CKR_KEY_TYPE_INCONSISTENT},
        {"no value", CKM_MD5_HMAC, SecretKey(CKK_GENERIC_SECRET, nullptr), {}, CKR_KEY_SIZE_RANGE},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Op op(Hmac(), c.m, c.key, c.param);
        EXPECT_EQ(op.Init(), c.rv);
    }
}

// ---- SSL 3.0 MACs ----

const keyAlgFuncPtr& Ssl3() { return Ssl3MacKeyAlgTable(); }

// Hashes the parts in order as one message, so the caller can write a concatenation as a list.
Bytes Digest(const EVP_MD* md, const std::vector<Bytes>& parts)
{
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, md, nullptr);
    for (const Bytes& p : parts) EVP_DigestUpdate(c, p.data(), p.size());
    Bytes out(EVP_MD_size(md));
    EVP_DigestFinal_ex(c, out.data(), nullptr);
    EVP_MD_CTX_free(c);
    return out;
}

// Packs the MAC length as the mechanism parameter: a CK_ULONG in the machine's own byte order,
// copied with memcpy since the vector holds plain bytes.
Bytes MacParam(CK_ULONG len)
{
    Bytes p(sizeof len);
    memcpy(p.data(), &len, sizeof len);
    return p;
}

// The expected value is built from plain digests: the inner hash covers secret, 0x36 padding and
// data, and the outer one covers secret, 0x5c padding and the inner hash. No HMAC function is
// involved, because SSL 3.0 appends its padding to the secret instead of combining them by XOR.
TEST(P11Ssl3Mac, MacsEqualTheConstructionOverOpenSslDigests)
{
    const Bytes secret = Hex("00112233445566778899aabbccddeeff0123456789abcdef0011223344556677");
    const Bytes data = Text("seventeen and then some more bytes of record data");
    struct Case {
        CK_MECHANISM_TYPE m;
        const EVP_MD* md;
        // The padding is 48 bytes for MD5 and 40 for SHA-1.
        size_t pad;
        CK_ULONG len;
    } cases[] = {{CKM_SSL3_MD5_MAC, EVP_md5(), 48, 16}, {CKM_SSL3_MD5_MAC, EVP_md5(), 48, 4},
                 {CKM_SSL3_SHA1_MAC, EVP_sha1(), 40, 20}, {CKM_SSL3_SHA1_MAC, EVP_sha1(), 40, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        const Bytes inner = Digest(c.md, {secret, Bytes(c.pad, 0x36), data});
        Bytes expected = Digest(c.md, {secret, Bytes(c.pad, 0x5c), inner});
        // Only the outer hash is cut, to its first len bytes; the inner one goes in whole. For
        // SHA-1 with a length of 10, the first 10 of 20 bytes remain.
        expected.resize(c.len);
        const Template key = SecretKey(CKK_GENERIC_SECRET, &secret);
        Op one(Ssl3(), c.m, key, MacParam(c.len));
        ASSERT_EQ(one.Init(), CKR_OK);
        Bytes out;
        EXPECT_EQ(one.Step(Ssl3().m_pfnMechSign, data, out), CKR_OK);
        EXPECT_EQ(out, expected);
        Op parts(Ssl3(), c.m, key, MacParam(c.len));
        ASSERT_EQ(parts.Init(), CKR_OK);
        // The 49 bytes of data go in as 13, 13, 13 and 10.
        for (size_t at = 0; at < data.size(); at += 13)
            ASSERT_EQ(parts.Step(Ssl3().m_pfnMechSignUpdate,
                                 Bytes(data.begin() + at, data.begin() + std::min(data.size(), at + 13)), out),
                      CKR_OK);
        EXPECT_EQ(parts.Step(Ssl3().m_pfnMechSignFinal, {}, out), CKR_OK);
        EXPECT_EQ(out, expected);
        Op verify(Ssl3(), c.m, key, MacParam(c.len));
        ASSERT_EQ(verify.Init(), CKR_OK);
        EXPECT_EQ(verify.Verify(Ssl3().m_pfnMechVerify, data, expected), CKR_OK);
        Bytes wrong = expected;
        // The first byte is changed because it is part of the MAC at every length, even at 4.
        wrong[0] ^= 0x80;
        Op bad(Ssl3(), c.m, key, MacParam(c.len));
        ASSERT_EQ(bad.Init(), CKR_OK);
        EXPECT_EQ(bad.Verify(Ssl3().m_pfnMechVerify, data, wrong), CKR_SIGNATURE_INVALID);
        Op longer(Ssl3(), c.m, key, MacParam(c.len));
        ASSERT_EQ(longer.Init(), CKR_OK);
        Bytes extra = expected;
        extra.push_back(0);
        // The length named in the parameter is the one that counts: with a MAC length of 4, a
        // 5-byte signature is refused although the digest itself has 16 bytes.
        EXPECT_EQ(longer.Verify(Ssl3().m_pfnMechVerify, data, extra), CKR_SIGNATURE_LEN_RANGE);
    }
}

// The rows sit just outside the accepted lengths: 3 is too short, 17 too long for MD5 and 21 for
// SHA-1. The last row is accepted, which shows that the same key with a good parameter starts. The
// class is checked along with the key type, and both give the same code.
TEST(P11Ssl3Mac, ParameterAndKeyAreCheckedAtInit)
{
    const Bytes secret(48, 7);
    struct Case {
        const char* name;
        CK_MECHANISM_TYPE m;
        Template key;
        Bytes param;
        CK_RV rv;
    } cases[] = {
        {"sha1 length 21", CKM_SSL3_SHA1_MAC, SecretKey(CKK_GENERIC_SECRET, &secret), MacParam(21),
         CKR_MECHANISM_PARAM_INVALID},
        {"md5 length 17", CKM_SSL3_MD5_MAC, SecretKey(CKK_GENERIC_SECRET, &secret), MacParam(17),
         CKR_MECHANISM_PARAM_INVALID},
        {"length 3", CKM_SSL3_MD5_MAC, SecretKey(CKK_GENERIC_SECRET, &secret), MacParam(3), CKR_MECHANISM_PARAM_INVALID},
        {"4-byte parameter", CKM_SSL3_MD5_MAC, SecretKey(CKK_GENERIC_SECRET, &secret), Bytes(4, 8),
         CKR_MECHANISM_PARAM_INVALID},
        {"no parameter", CKM_SSL3_SHA1_MAC, SecretKey(CKK_GENERIC_SECRET, &secret), {}, CKR_MECHANISM_PARAM_INVALID},
        {"aes key", CKM_SSL3_SHA1_MAC, SecretKey(CKK_AES, &secret), MacParam(20), CKR_KEY_TYPE_INCONSISTENT},
        {"public key class", CKM_SSL3_SHA1_MAC, SecretKey(CKK_GENERIC_SECRET, &secret, CKO_PUBLIC_KEY), MacParam(20),
         CKR_KEY_TYPE_INCONSISTENT},
        {"no value", CKM_SSL3_SHA1_MAC, SecretKey(CKK_GENERIC_SECRET, nullptr), MacParam(20), CKR_KEY_SIZE_RANGE},
        {"sha1 length 20", CKM_SSL3_SHA1_MAC, SecretKey(CKK_GENERIC_SECRET, &secret), MacParam(20), CKR_OK},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Op op(Ssl3(), c.m, c.key, c.param);
        EXPECT_EQ(op.Init(), c.rv);
    }
}

}  // namespace
