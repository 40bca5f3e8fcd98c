// The RSA and EC handlers and their token bridge against a token whose keys
// live in OpenSSL: what reaches the card for each mechanism, the size and
// padding rules, OAEP and PSS both ways checked by OpenSSL, ECDSA up to
// P-521, the digest bridges, and key-pair generation's templates.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <string.h>

#include <string>
#include <vector>

#include "KyCommon.h"
#include "KyEcc.h"
#include "MiniResult.h"
#include "P11PkLib.h"
#include "PkFakeToken.h"

using namespace ViZevuDorera;
using namespace ViZevuDorera::p11;
using namespace pivtest;

namespace {

using Bytes = std::vector<uint8_t>;

// Container numbers on the fake token. They go to Key(), Id() and CntReadPubKey() alike, so a key
// object, its object id and OpenSSL's copy of the key must be built from the same number.
constexpr uint8_t kRsa = 0, kP256 = 1, kP521 = 2;
// The curve identifiers are complete DER object identifiers, tag and length included, because that
// is the form CKA_EC_PARAMS carries for a named curve.
const Bytes kP256Oid = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const Bytes kP521Oid = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
// Given to a P-256 container key in place of its own curve, to show that ECDSA signing goes by the
// object's CKA_EC_PARAMS and refuses this one.
const Bytes kSm2Oid = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};

// Makes repeatable test data. The step of 7 is odd, so the pattern runs through 256 different
// bytes before it repeats, and shifted or truncated data shows up in a comparison. Fill(3, 3)
// gives 3, 10, 17; sums past 255 wrap, and a count of 0 gives an empty vector.
Bytes Fill(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
    return b;
}

// Reads two digits at a time, so "a999" gives A9 99. A lone last digit would be dropped, and a
// pair that does not start with a hex digit makes std::stoul throw, which fails the test.
Bytes FromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// OpenSSL's digest serves as the independent answer to what the handlers hash. The result is sized
// from the digest itself, so it also serves MD5 and SHA-512 without a fixed buffer.
Bytes Sha(const EVP_MD* md, const Bytes& data)
{
    Bytes out(EVP_MD_get_size(md));
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    return out;
}

// Calls the handlers directly, without the session layer above them. A test builds a key object,
// wraps it in a Step that looks like an operation under way, runs an entry of a function table,
// and then checks three things: the return code, what the token recorded in calls, and whether
// OpenSSL accepts the result.
class PkHandlers : public ::testing::Test {
protected:
    // The token and its keys are made once for the suite, after the common library is initialised,
    // and are shared by its tests. Whatever a test changes on the token therefore outlives it
    // unless SetUp puts it back.
    static void SetUpTestSuite()
    {
        KyCommonInit();
        token_ = new PkFakeToken;
    }
    // Undoes the set-up in reverse order, so the token is gone before the common library is shut
    // down.
    static void TearDownTestSuite()
    {
        delete token_;
        token_ = nullptr;
        KyCommonFinal();
    }
    // Clears the traces an earlier test may have left on the shared token: expectations such as
    // calls.size() == 1 count from here. The session starts logged in and read-write, which
    // private-key operations and key generation need; tests of the refusals lower the state
    // themselves.
    void SetUp() override
    {
        token_->calls.clear();
        token_->refuseP521 = false;
        slot_.token = token_;
        session_.state = CKS_RW_USER_FUNCTIONS;
    }
    // The suite owns the token and later tests still use it, so the slot lets go of it before the
    // slot is destroyed.
    void TearDown() override { slot_.token = nullptr; }

    // The key object of a container key as the store reads it.
    Template KeyObject(uint8_t index, CK_OBJECT_CLASS cls, bool onToken = true, const Bytes* ecParams = nullptr)
    {
        // Builds the template in memory instead of reading it through the store. With onToken
        // false the same key material poses as a session object, and ecParams lets a test claim a
        // curve the key is not on; it has no effect on an RSA key.
        Template t;
        attrTemplateAdd(t, UlongAttribute(CKA_CLASS, cls));
        attrTemplateAdd(t, BoolAttribute(CKA_TOKEN, onToken));
        KyKeyBlob blob;
        // The key type comes from the blob the token returns, not from the index. Tests that
        // expect calls to be empty, or to hold a single entry, rely on this read not being
        // recorded there.
        token_->CntReadPubKey(index, 1, &blob);
        if (blob.keyType == KY_KEYTYPE_RSA) {
            attrTemplateAdd(t, UlongAttribute(CKA_KEY_TYPE, CKK_RSA));
            pkRsaPublicAttributes(&blob, t);
        } else {
            attrTemplateAdd(t, UlongAttribute(CKA_KEY_TYPE, CKK_EC));
            // An override wins; otherwise the index picks the curve, and an EC key that is not
            // kP256 counts as P-521. A further curve on the token would need its own branch here.
            const Bytes& oid = ecParams ? *ecParams : index == kP256 ? kP256Oid : kP521Oid;
            attrTemplateAdd(t, AttrNode(CKA_EC_PARAMS, oid.data(), oid.size()));
        }
        return t;
    }

    // One step of an operation under way with the given key and mechanism.
    struct Step {
        // Owns everything that args points into: context, mechanism, key, parameter and output.
        // Those pointers are set once, so a Step must stay at its address and must not be copied
        // or moved.
        OpContext ctx;
        CK_MECHANISM mech{};
        P11Object key;
        Bytes param, out;
        CK_ULONG outLen = 0;
        MechArgs args;
    };
    // Prepares a step as if initialisation had already succeeded: the context is marked active and
    // holds mechanism, parameter and key, but m_pfnMechInit is not called. Tests about
    // initialisation call it themselves with the same args. The operation defaults to signing, so
    // other uses must name theirs.
    std::unique_ptr<Step> Begin(CK_MECHANISM_TYPE mech, Template key, uint32_t keyId, const void* param = nullptr,
                                size_t paramLen = 0, uint32_t operation = CKF_SIGN)
    {
        // Made on the heap so that the addresses put into args below stay good when the pointer is
        // returned to the test.
        auto s = std::make_unique<Step>();
        s->key.tmpl = std::move(key);
        // Copies the bytes of the parameter struct, not what pointers inside it refer to. An OAEP
        // label therefore still lies in the test's own buffer after this.
        if (param) s->param.assign(static_cast<const uint8_t*>(param), static_cast<const uint8_t*>(param) + paramLen);
        s->ctx.mechanism = mech;
        s->ctx.param.assign(s->param.begin(), s->param.end());
        s->ctx.key = keyId;
        s->ctx.active = true;
        s->mech.mechanism = mech;
        // No parameter is passed as a null pointer with length 0, the way a PKCS#11 caller does
        // it, rather than as a pointer to an empty buffer.
        s->mech.pParameter = s->param.empty() ? nullptr : s->param.data();
        s->mech.ulParameterLen = s->param.size();
        s->args.slot = &slot_;
        s->args.session = &session_;
        s->args.ctx = &s->ctx;
        s->args.mechanism = &s->mech;
        s->args.keyHandle = keyId;
        s->args.key = &s->key;
        s->args.operation = operation;
        return s;
    }
    // Runs one handler with fresh input and output, so the same Step can be used for several calls
    // in a row. A query passes a null output pointer, which in PKCS#11 asks for the size; outRoom
    // below the result's size provokes CKR_BUFFER_TOO_SMALL. In both cases the length reported is
    // left in outLen for the test to read.
    static CK_RV Run(MechFn fn, Step& s, const Bytes& in, size_t outRoom = 1024, bool query = false)
    {
        s.args.in = in.empty() ? nullptr : in.data();
        s.args.inLen = in.size();
        s.out.assign(outRoom, 0);
        s.outLen = outRoom;
        s.args.out = query ? nullptr : s.out.data();
        s.args.outLen = &s.outLen;
        CK_RV rv = fn(s.args);
        // Trimmed to the bytes produced, so tests can compare out directly. After a failure or a
        // size query it keeps its full zeroed size and only outLen is meaningful.
        if (rv == CKR_OK && !query) s.out.resize(s.outLen);
        return rv;
    }
    // Verification takes the signature through its own pair of fields and writes no output, so out
    // and outLen are left alone.
    static CK_RV Verify(MechFn fn, Step& s, const Bytes& data, const Bytes& sig)
    {
        s.args.in = data.empty() ? nullptr : data.data();
        s.args.inLen = data.size();
        s.args.signature = sig.data();
        s.args.signatureLen = sig.size();
        return fn(s.args);
    }
    // Counts recorded calls by name, so a test can show that an operation was refused, or a size
    // answered, without the card's key being used.
    size_t CardCalls(const std::string& op) const
    {
        size_t n = 0;
        for (const PkKeyCall& c : token_->calls) n += c.op == op;
        return n;
    }

    // OpenSSL's view of a key.
    static Bytes RawPublic(uint8_t index, const Bytes& sig)
    {
        // Applies the public key to a signature without removing padding, so the result is the
        // full block the card signed, its leading zero byte included. For the 2048-bit key that is
        // 256 bytes; the 512-byte buffer leaves room and is then cut to the length OpenSSL
        // reports.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(token_->Key(index), nullptr);
        Bytes out(512);
        size_t len = out.size();
        EXPECT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
        EXPECT_EQ(EVP_PKEY_verify_recover(ctx, out.data(), &len, sig.data(), sig.size()), 1);
        EVP_PKEY_CTX_free(ctx);
        out.resize(len);
        return out;
    }
    // Makes ciphertext for the decryption tests with OpenSSL alone, so a mistake shared by the
    // handlers' own padding and unpadding cannot hide. The 256-byte output fits the 2048-bit RSA
    // key; with RSA_NO_PADDING the message must itself be 256 bytes and below the modulus.
    static Bytes Encrypt(int padding, const EVP_MD* oaepMd, const Bytes& msg)
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(token_->Key(kRsa), nullptr);
        EVP_PKEY_encrypt_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
        // The same digest is set for the label hash and for the mask, matching the parameter
        // structs in the tests, which name one hash in both fields. Null leaves OpenSSL's settings
        // alone, as the other paddings need.
        if (oaepMd) {
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx, oaepMd);
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, oaepMd);
        }
        Bytes out(256);
        size_t len = out.size();
        EXPECT_EQ(EVP_PKEY_encrypt(ctx, out.data(), &len, msg.data(), msg.size()), 1);
        EVP_PKEY_CTX_free(ctx);
        return out;
    }

    // One variable for this fixture and for KeyPairs, which derives from it. GoogleTest runs one
    // suite after the other, and each makes and deletes its own token here, so the two do not
    // overlap.
    static inline PkFakeToken* token_ = nullptr;
    // Unlike the token, slot and session belong to the fixture object and are new for each test.
    SlotRecord slot_;
    Session session_;
    // In an object id 4 marks the public and 5 the private key. The second number is the key spec,
    // the same place the key-pair tests fill with kAtKeyExchange or kAtSignature, and the third is
    // the container.
    const uint32_t rsaPriv_ = PkFakeToken::Id(5, 1, kRsa), rsaPub_ = PkFakeToken::Id(4, 1, kRsa);
};

// The handlers are called through their tables rather than by name, so a wrong entry in a table
// fails the tests too.
const keyAlgFuncPtr& Rsa() { return RsaKeyAlgTable(); }
const keyAlgFuncPtr& Ecc() { return EccKeyAlgTable(); }

TEST_F(PkHandlers, DigestBridgesGiveTheFipsAnswersAndRefuseMd2)
{
    // The expected values are the published digests of the three-byte message "abc".
    struct Row {
        CK_MECHANISM_TYPE mech;
        const char* abc;
    } rows[] = {
        {CKM_MD5, "900150983cd24fb0d6963f7d28e17f72"},
        {CKM_SHA_1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {CKM_SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {CKM_SHA384, "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {CKM_SHA512, "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
                     "454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const Row& row : rows) {
        KyHashCtx* ctx = nullptr;
        ASSERT_EQ(PKLib_HashInit(row.mech, &ctx), CKR_OK);
        // The message goes in as "a", nothing, "bc". This checks that state carries over between
        // updates and that a null pointer with length 0 is accepted and leaves the digest
        // unchanged.
        EXPECT_EQ(PKLib_HashUpdate(1, reinterpret_cast<const uint8_t*>("a"), ctx), CKR_OK);
        EXPECT_EQ(PKLib_HashUpdate(0, nullptr, ctx), CKR_OK);
        EXPECT_EQ(PKLib_HashUpdate(2, reinterpret_cast<const uint8_t*>("bc"), ctx), CKR_OK);
        const Bytes want = FromHex(row.abc);
        // 64 bytes hold the longest digest here, SHA-512.
        uint8_t out[64];
        // One byte too little, for MD5 15 instead of 16. The refusal must put the full size into
        // len and must leave the context unfinished, because the next call finishes the same
        // context and has to give the right digest.
        uint32_t len = uint32_t(want.size()) - 1;
        EXPECT_EQ(PKLib_HashFinal(&len, ctx, out), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, want.size());
        ASSERT_EQ(PKLib_HashFinal(&len, ctx, out), CKR_OK);
        EXPECT_EQ(Bytes(out, out + len), want) << std::hex << row.mech;
        KyHashFree(ctx);
    }
    // Starts at 1 so that the 0 expected after the refusal proves the output was written, not
    // merely left as it was.
    uint32_t id = 1;
    EXPECT_EQ(PKLib_GetHashAlg(CKM_MD2, &id), CKR_MECHANISM_INVALID);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(PKLib_GetHashAlg(kMechNoHash, &id), CKR_OK);
    EXPECT_EQ(id, KY_HASH_NONE);
}

TEST_F(PkHandlers, RsaInitChecksParameterSizesOfTheHeaderAndTheKeyType)
{
    // The row lengths below depend on these layouts: five 8-byte fields make 40 for OAEP and three
    // make 24 for PSS. With 4-byte fields the same structs would be 20 and 12 bytes, and those
    // lengths are among the refused rows.
    EXPECT_EQ(sizeof(CK_RSA_PKCS_OAEP_PARAMS), 40u);
    EXPECT_EQ(sizeof(CK_RSA_PKCS_PSS_PARAMS), 24u);
    struct Row {
        CK_MECHANISM_TYPE mech;
        size_t paramLen;
        CK_RV rv;
    } rows[] = {
        {CKM_RSA_PKCS_OAEP, 40, CKR_OK},           {CKM_RSA_PKCS_OAEP, 20, CKR_MECHANISM_PARAM_INVALID},
        {CKM_RSA_PKCS_OAEP, 0, CKR_MECHANISM_PARAM_INVALID},
        {CKM_SHA256_RSA_PKCS_PSS, 24, CKR_OK},     {CKM_SHA256_RSA_PKCS_PSS, 12, CKR_MECHANISM_PARAM_INVALID},
        {CKM_RSA_PKCS_PSS, 24, CKR_OK},            {CKM_RSA_PKCS, 0, CKR_OK},
        {CKM_RSA_PKCS, 8, CKR_MECHANISM_PARAM_INVALID}, {CKM_SHA1_RSA_PKCS, 0, CKR_OK},
    };
    for (const Row& row : rows) {
        // The parameter is all zeros, naming no real hash, and rows of the right length still
        // pass. Initialisation is thus held to the length here, not to the contents.
        const Bytes param(row.paramLen, 0);
        auto s = Begin(row.mech, KeyObject(kRsa, CKO_PRIVATE_KEY), rsaPriv_, row.paramLen ? param.data() : nullptr,
                       row.paramLen);
        EXPECT_EQ(Rsa().m_pfnMechInit(s->args), row.rv) << std::hex << row.mech << " " << row.paramLen;
    }
    // The mechanism is valid and needs no parameter, so the refusal can only come from the key
    // being an EC key.
    auto ec = Begin(CKM_RSA_PKCS, KeyObject(kP256, CKO_PRIVATE_KEY), PkFakeToken::Id(5, 2, kP256));
    EXPECT_EQ(Rsa().m_pfnMechInit(ec->args), CKR_KEY_TYPE_INCONSISTENT);
    // Here mechanism and key fit, but the operation is digesting, which the RSA handlers do not
    // do.
    auto digest = Begin(CKM_RSA_PKCS, KeyObject(kRsa, CKO_PRIVATE_KEY), rsaPriv_, nullptr, 0, CKF_DIGEST);
    EXPECT_EQ(Rsa().m_pfnMechInit(digest->args), CKR_GENERAL_ERROR);
}

TEST_F(PkHandlers, Pkcs1SigningTakes245BytesOn2048AndTheCardGetsTheBlock)
{
    // PKCS #1 padding costs at least 11 bytes: 00 01, eight FF and 00. A 256-byte modulus leaves
    // 256 - 11 = 245 for the data, so 245 is the last length that fits and 246 the first that does
    // not.
    struct Row {
        size_t len;
        CK_RV rv;
    } rows[] = {{245, CKR_OK}, {246, CKR_DATA_LEN_RANGE}, {1, CKR_OK}};
    for (const Row& row : rows) {
        // Cleared for each row, since the checks below look at calls[0] and expect a single entry.
        token_->calls.clear();
        auto s = Begin(CKM_RSA_PKCS, KeyObject(kRsa, CKO_PRIVATE_KEY), rsaPriv_);
        const Bytes data = Fill(row.len, 3);
        ASSERT_EQ(Run(Rsa().m_pfnMechSign, *s, data), row.rv) << row.len;
        if (row.rv != CKR_OK) {
            // Data that is too long must be turned away before the card is asked.
            EXPECT_EQ(CardCalls("CntRsaSign"), 0u);
            continue;
        }
        ASSERT_EQ(s->out.size(), 256u);
        ASSERT_EQ(token_->calls.size(), 1u);
        // Flag 1 with no hash id tells the card to pad the data as it stands. The hash-and-sign
        // mechanisms send flag 0 and their hash, and PSS sends flag 2.
        EXPECT_EQ(token_->calls[0].flags, 1u);
        EXPECT_EQ(token_->calls[0].hashId, KY_HASH_NONE);
        // OpenSSL's public operation gives 00 01 FF.. 00 data.
        const Bytes block = RawPublic(kRsa, s->out);
        ASSERT_EQ(block.size(), 256u);
        EXPECT_EQ(block[0], 0);
        EXPECT_EQ(block[1], 1);
        // The zero separator sits directly before the data. For 245 bytes it is at index 10, after
        // 00 01 and eight FF at 2 to 9, with the data from 11 to 255. For one byte it is at 254.
        EXPECT_EQ(block[255 - row.len], 0);
        EXPECT_EQ(Bytes(block.end() - row.len, block.end()), data);
        // Verification uses the public key object and its own id. The one Step serves three calls,
        // because this mechanism keeps no hash state between them.
        auto v = Begin(CKM_RSA_PKCS, KeyObject(kRsa, CKO_PUBLIC_KEY), rsaPub_, nullptr, 0, CKF_VERIFY);
        EXPECT_EQ(Verify(Rsa().m_pfnMechVerify, *v, data, s->out), CKR_OK);
        Bytes wrong = data;
        wrong[0] ^= 1;
        EXPECT_EQ(Verify(Rsa().m_pfnMechVerify, *v, wrong, s->out), CKR_SIGNATURE_INVALID);
        // A signature one byte short is a length error, told apart from a full-length signature
        // that does not match.
        EXPECT_EQ(Verify(Rsa().m_pfnMechVerify, *v, data, Bytes(s->out.begin(), s->out.end() - 1)),
                  CKR_SIGNATURE_LEN_RANGE);
    }
}

TEST_F(PkHandlers, SizesAreAskedBeforeTheCardAndShortBuffersKeepTheLength)
{
    auto s = Begin(CKM_SHA256_RSA_PKCS, KeyObject(kRsa, CKO_PRIVATE_KEY), rsaPriv_);
    const Bytes data = Fill(100, 1);
    EXPECT_EQ(Run(Rsa().m_pfnMechSignUpdate, *s, data), CKR_OK);
    // The size query and the short buffer come between the update and the real final call. Neither
    // may finish or reset the running hash; if one did, the signature below would not match the
    // 100 bytes fed.
    EXPECT_EQ(Run(Rsa().m_pfnMechSignFinal, *s, {}, 0, true), CKR_OK);
    EXPECT_EQ(s->outLen, 256u);
    EXPECT_EQ(Run(Rsa().m_pfnMechSignFinal, *s, {}, 255), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(s->outLen, 256u);
    EXPECT_EQ(CardCalls("CntRsaSign"), 0u);
    ASSERT_EQ(Run(Rsa().m_pfnMechSignFinal, *s, {}), CKR_OK);
    // The token got SHA-256 of everything fed, to wrap in its DigestInfo.
    ASSERT_EQ(token_->calls.size(), 1u);
    EXPECT_EQ(token_->calls[0].flags, 0u);
    EXPECT_EQ(token_->calls[0].hashId, KY_HASH_SHA256);
    EXPECT_EQ(token_->calls[0].data, Sha(EVP_sha256(), data));
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // OpenSSL checks the complete signature, including the DigestInfo around the hash, so a wrong
    // algorithm identifier inside it would fail here even though the hash matched.
    EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, token_->Key(kRsa));
    EXPECT_EQ(EVP_DigestVerify(md, s->out.data(), s->out.size(), data.data(), data.size()), 1);
    EVP_MD_CTX_free(md);

    auto dec = Begin(CKM_RSA_PKCS, KeyObject(kRsa, CKO_PRIVATE_KEY), rsaPriv_, nullptr, 0, CKF_DECRYPT);
    token_->calls.clear();
    // The answer is the modulus size, 256, not the 100 bytes inside. The true length is known only
    // after the key has been used, and a query must not use it.
    EXPECT_EQ(Run(Rsa().m_pfnMechDec, *dec, Encrypt(RSA_PKCS1_PADDING, nullptr, data), 0, true), CKR_OK);
    EXPECT_EQ(dec->outLen, 256u);
    EXPECT_EQ(CardCalls("CntRsaDec"), 0u);
}

// Each hash-and-sign mechanism hashes with its own digest, one-shot and
// over updates, and the card is told which one it wraps.
TEST_F(PkHandlers, EachHashAndSignMechanismUsesItsOwnDigest)
{
    // md is OpenSSL's digest for the comparison and hashId the value the card should be told. Both
    // are named per row, so a mix-up between two hashes cannot cancel itself out.
    struct Row {
        CK_MECHANISM_TYPE mech;
        const EVP_MD* md;
        uint32_t hashId;
    } rows[] = {
        {CKM_MD5_RSA_PKCS, EVP_md5(), KY_HASH_MD5},          {CKM_SHA1_RSA_PKCS, EVP_sha1(), KY_HASH_SHA1},
        {CKM_SHA256_RSA_PKCS, EVP_sha256(), KY_HASH_SHA256}, {CKM_SHA384_RSA_PKCS, EVP_sha384(), KY_HASH_SHA384},
        {CKM_SHA512_RSA_PKCS, EVP_sha512(), KY_HASH_SHA512},
    };
    const Bytes data = Fill(150, 6);
    for (const Row& row : rows) {
        // The same 150 bytes go in at once, then as 40 and 110. Both ways must send the card the
        // same single digest.
        for (const bool parts : {false, true}) {
            token_->calls.clear();
            auto s = Begin(row.mech, KeyObject(kRsa, CKO_PRIVATE_KEY), rsaPriv_);
            if (parts) {
                ASSERT_EQ(Run(Rsa().m_pfnMechSignUpdate, *s, Bytes(data.begin(), data.begin() + 40)), CKR_OK);
                ASSERT_EQ(Run(Rsa().m_pfnMechSignUpdate, *s, Bytes(data.begin() + 40, data.end())), CKR_OK);
                ASSERT_EQ(Run(Rsa().m_pfnMechSignFinal, *s, {}), CKR_OK) << std::hex << row.mech;
            } else {
                ASSERT_EQ(Run(Rsa().m_pfnMechSign, *s, data), CKR_OK) << std::hex << row.mech;
            }
            ASSERT_EQ(token_->calls.size(), 1u);
            EXPECT_EQ(token_->calls[0].flags, 0u);
            EXPECT_EQ(token_->calls[0].hashId, row.hashId) << std::hex << row.mech;
            EXPECT_EQ(token_->calls[0].data, Sha(row.md, data)) << std::hex << row.mech;
            EVP_MD_CTX* md = EVP_MD_CTX_new();
            EVP_DigestVerifyInit(md, nullptr, row.md, nullptr, token_->Key(kRsa));
            EXPECT_EQ(EVP_DigestVerify(md, s->out.data(), s->out.size(), data.data(), data.size()), 1);
            EVP_MD_CTX_free(md);
            // A signature made over updates is also verified in one call, so both paths must agree
            // on what was hashed.
            auto v = Begin(row.mech, KeyObject(kRsa, CKO_PUBLIC_KEY), rsaPub_, nullptr, 0, CKF_VERIFY);
            EXPECT_EQ(Verify(Rsa().m_pfnMechVerify, *v, data, s->out), CKR_OK) << std::hex << row.mech;
        }
    }
}

TEST_F(PkHandlers, RawBlocksAreSignedAndDecryptedWhole)
{
    // Raw RSA works on a number below the modulus. A 2048-bit modulus has its top bit set, so its
    // first byte is at least 0x80, and a block starting with 00 is below it whatever follows.
    Bytes block = Fill(256, 9);
    block[0] = 0x00;  // below the modulus
    auto s = Begin(CKM_RSA_X_509, KeyObject(kRsa, CKO_PRIVATE_KEY), rsaPriv_);
    ASSERT_EQ(Run(Rsa().m_pfnMechSign, *s, block), CKR_OK);
    EXPECT_EQ(token_->calls.back().data, block);
    EXPECT_EQ(RawPublic(kRsa, s->out), block);
    // One byte more than the modulus is refused; this mechanism does not cut or hash its input.
    EXPECT_EQ(Run(Rsa().m_pfnMechSign, *s, Fill(257, 1)), CKR_DATA_LEN_RANGE);

    const Bytes cipher = Encrypt(RSA_NO_PADDING, nullptr, block);
    auto d = Begin(CKM_RSA_X_509, KeyObject(kRsa, CKO_PRIVATE_KEY), rsaPriv_, nullptr, 0, CKF_DECRYPT);
    ASSERT_EQ(Run(Rsa().m_pfnMechDec, *d, cipher), CKR_OK);
    EXPECT_EQ(d->out, block);
    // A ciphertext must be exactly as long as the modulus; 255 bytes give the encrypted-data
    // length error, not the one used for signing input.
    EXPECT_EQ(Run(Rsa().m_pfnMechDec, *d, Bytes(cipher.begin(), cipher.end() - 1)), CKR_ENCRYPTED_DATA_LEN_RANGE);
}

TEST_F(PkHandlers, PssTakesTheParameterSaltAndVerifiesInBothDirections)
{
    // Salts equal to the hash length and a salt of 0 are both tried, so the length must come from
    // the parameter and not from the hash. The last row is the plain mechanism, where the hash too
    // is named only in the parameter.
    struct Row {
        CK_MECHANISM_TYPE mech;
        CK_MECHANISM_TYPE hash;
        const EVP_MD* md;
        CK_ULONG salt;
        uint32_t hashId;
    } rows[] = {
        {CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, EVP_sha256(), 32, KY_HASH_SHA256},
        {CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, EVP_sha256(), 0, KY_HASH_SHA256},
        {CKM_SHA1_RSA_PKCS_PSS, CKM_SHA_1, EVP_sha1(), 20, KY_HASH_SHA1},
        {CKM_SHA512_RSA_PKCS_PSS, CKM_SHA512, EVP_sha512(), 64, KY_HASH_SHA512},
        {CKM_RSA_PKCS_PSS, CKM_SHA384, EVP_sha384(), 48, KY_HASH_SHA384},
    };
    const Bytes data = Fill(300, 5);
    for (const Row& row : rows) {
        token_->calls.clear();
        // The mask field names SHA-256 in each row. OpenSSL is given no mask digest below and then
        // uses the signature's own, so the SHA-1, SHA-384 and SHA-512 rows pass only when the mask
        // is made with the row's hash.
        CK_RSA_PKCS_PSS_PARAMS params{row.hash, CKG_MGF1_SHA256, row.salt};
        auto s = Begin(row.mech, KeyObject(kRsa, CKO_PRIVATE_KEY), rsaPriv_, &params, sizeof params);
        const Bytes digest = Sha(row.md, data);
        // CKM_RSA_PKCS_PSS takes a digest made by the caller, while the others take the message
        // and hash it. The card must receive the same digest either way.
        const Bytes input = row.mech == CKM_RSA_PKCS_PSS ? digest : data;
        ASSERT_EQ(Run(Rsa().m_pfnMechSign, *s, input), CKR_OK) << std::hex << row.mech;
        ASSERT_EQ(token_->calls.size(), 1u);
        EXPECT_EQ(token_->calls[0].flags, 2u);
        EXPECT_EQ(token_->calls[0].saltLen, row.salt);
        EXPECT_EQ(token_->calls[0].hashId, row.hashId);
        EXPECT_EQ(token_->calls[0].data, digest);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(token_->Key(kRsa), nullptr);
        EVP_PKEY_verify_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_signature_md(ctx, row.md);
        // An exact salt length is set, so OpenSSL rejects a signature whose salt differs from the
        // parameter instead of working the length out itself.
        EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, int(row.salt));
        EXPECT_EQ(EVP_PKEY_verify(ctx, s->out.data(), s->out.size(), digest.data(), digest.size()), 1);
        EVP_PKEY_CTX_free(ctx);

        auto v = Begin(row.mech, KeyObject(kRsa, CKO_PUBLIC_KEY), rsaPub_, &params, sizeof params, CKF_VERIFY);
        EXPECT_EQ(Verify(Rsa().m_pfnMechVerify, *v, input, s->out), CKR_OK);
        // The second verification gets a Step of its own, so it starts without hash state left by
        // the first.
        auto w = Begin(row.mech, KeyObject(kRsa, CKO_PUBLIC_KEY), rsaPub_, &params, sizeof params, CKF_VERIFY);
        Bytes tampered = s->out;
        // The change is far behind the first bytes, so the number stays in range for the key and
        // the expected result is a mismatch, not a length error.
        tampered[100] ^= 0x40;
        EXPECT_EQ(Verify(Rsa().m_pfnMechVerify, *w, input, tampered), CKR_SIGNATURE_INVALID);
    }
}

TEST_F(PkHandlers, PssBlocksRefuseAWrongTrailerAsMalformedAndAWrongSaltAsAMismatch)
{
    const Bytes digest = Sha(EVP_sha256(), Fill(10, 1));
    uint8_t sig[256];
    uint32_t sigLen = sizeof sig;
    // The block to check comes from a real PSS signature: the token signs directly with a 32-byte
    // salt, and the public operation gives back the encoded block.
    ASSERT_EQ(token_->CntRsaSign(kRsa, 1, 2, 32, KY_HASH_SHA256, digest.data(), uint32_t(digest.size()), sig, &sigLen),
              KY_OK);
    Bytes em = RawPublic(kRsa, Bytes(sig, sig + sigLen));
    ASSERT_EQ(em.size(), 256u);
    // The genuine block has to pass first, otherwise the refusals below would prove nothing.
    EXPECT_EQ(PssVerifyBlock(256, em.data(), digest.data(), 32, KY_HASH_SHA256, 32), CKR_OK);
    // With a salt of 20 expected instead of 32, the separator is not where the check looks for it.
    // That counts as a signature that does not match.
    EXPECT_EQ(PssVerifyBlock(256, em.data(), digest.data(), 32, KY_HASH_SHA256, 20), KY_ERR_AUTH_FAILED);
    // A 20-byte digest cannot be SHA-256, so this is an error in the input itself and gets the
    // other code.
    EXPECT_EQ(PssVerifyBlock(256, em.data(), digest.data(), 20, KY_HASH_SHA256, 32), kRvMalformed);
    Bytes other = digest;
    other[0] ^= 1;
    EXPECT_EQ(PssVerifyBlock(256, em.data(), other.data(), 32, KY_HASH_SHA256, 32), KY_ERR_AUTH_FAILED);
    // A PSS block ends in the byte BC. The change is made last because it spoils em for further
    // checks.
    em[255] = 0xBD;
    EXPECT_EQ(PssVerifyBlock(256, em.data(), digest.data(), 32, KY_HASH_SHA256, 32), kRvMalformed);
}

TEST_F(PkHandlers, DecryptionUndoesOpensslPaddingIncludingAnEmptyOaepMessage)
{
    // Both structs describe OAEP with an empty label, given as a null pointer and length 0.
    CK_RSA_PKCS_OAEP_PARAMS sha1{CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
    CK_RSA_PKCS_OAEP_PARAMS sha256{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
    // 245 is the most PKCS #1 padding can hold in 256 bytes. For OAEP the limit is the modulus
    // less two hashes and two bytes, so SHA-1 gives 256 - 40 - 2 = 214, the length used in its
    // row.
    struct Row {
        CK_MECHANISM_TYPE mech;
        const CK_RSA_PKCS_OAEP_PARAMS* params;
        int padding;
        const EVP_MD* md;
        size_t len;
    } rows[] = {
        {CKM_RSA_PKCS, nullptr, RSA_PKCS1_PADDING, nullptr, 245},
        {CKM_RSA_PKCS, nullptr, RSA_PKCS1_PADDING, nullptr, 16},
        {CKM_RSA_PKCS_OAEP, &sha1, RSA_PKCS1_OAEP_PADDING, EVP_sha1(), 214},
        {CKM_RSA_PKCS_OAEP, &sha256, RSA_PKCS1_OAEP_PADDING, EVP_sha256(), 32},
        {CKM_RSA_PKCS_OAEP, &sha256, RSA_PKCS1_OAEP_PADDING, EVP_sha256(), 0},
    };
    for (const Row& row : rows) {
        const Bytes msg = Fill(row.len, 0x31);
        const Bytes cipher = Encrypt(row.padding, row.md, msg);
        auto d = Begin(row.mech, KeyObject(kRsa, CKO_PRIVATE_KEY), rsaPriv_, row.params,
                       row.params ? sizeof *row.params : 0, CKF_DECRYPT);
        ASSERT_EQ(Run(Rsa().m_pfnMechDec, *d, cipher), CKR_OK) << std::hex << row.mech << " " << std::dec << row.len;
        EXPECT_EQ(d->out, msg);
        // An empty message has no shorter buffer, and row.len - 1 would wrap to the largest
        // size_t.
        if (row.len > 0) {
            // Now the plaintext is known, so the length reported is the message's own and not the
            // modulus size that a query gives.
            EXPECT_EQ(Run(Rsa().m_pfnMechDec, *d, cipher, row.len - 1), CKR_BUFFER_TOO_SMALL);
            EXPECT_EQ(d->outLen, row.len);
        }
    }
}

TEST_F(PkHandlers, AnOaepLabelIsTakenAtInitialisation)
{
    std::string label = "the label";
    // The struct holds only the address of the label, which is what makes the moment of copying
    // matter.
    CK_RSA_PKCS_OAEP_PARAMS params{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, label.data(), label.size()};
    const Bytes msg = Fill(20, 0x61);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(token_->Key(kRsa), nullptr);
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
    // OpenSSL takes ownership of the label and frees it with the context, so it gets its own copy
    // from OpenSSL's allocator rather than the string's memory.
    EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, OPENSSL_memdup(label.data(), label.size()), int(label.size()));
    Bytes cipher(256);
    size_t len = cipher.size();
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, cipher.data(), &len, msg.data(), msg.size()), 1);
    EVP_PKEY_CTX_free(ctx);

    // The Step copies the struct but still points at the string's buffer. That buffer is
    // overwritten in place with nine x's before decryption, so a handler that read the label again
    // at that point would use the wrong one and fail.
    auto d = Begin(CKM_RSA_PKCS_OAEP, KeyObject(kRsa, CKO_PRIVATE_KEY), rsaPriv_, &params, sizeof params, CKF_DECRYPT);
    // The context is set inactive, as it is before an operation starts, for the call to
    // initialisation, and active again for the step that follows.
    d->ctx.active = false;
    ASSERT_EQ(Rsa().m_pfnMechInit(d->args), CKR_OK);
    d->ctx.active = true;
    // The caller's label buffer is gone by the step.
    label.assign(label.size(), 'x');
    ASSERT_EQ(Run(Rsa().m_pfnMechDec, *d, cipher), CKR_OK);
    EXPECT_EQ(d->out, msg);
}

TEST_F(PkHandlers, Sm2CiphersReachOnlyTheRsaBridgeAndFail)
{
    // Built by hand because KeyObject knows only RSA and EC keys. The id still names the P-256
    // container.
    Template sm2;
    attrTemplateAdd(sm2, UlongAttribute(CKA_CLASS, CKO_PUBLIC_KEY));
    attrTemplateAdd(sm2, UlongAttribute(CKA_KEY_TYPE, kCkkSm2));
    attrTemplateAdd(sm2, BoolAttribute(CKA_TOKEN, true));
    const uint32_t pub = PkFakeToken::Id(4, 2, kP256);
    auto e = Begin(0x10001, sm2, pub, nullptr, 0, CKF_ENCRYPT);
    EXPECT_EQ(Ecc().m_pfnMechInit(e->args), CKR_OK);
    // Initialisation accepts this key type, so the failure appears only when data is encrypted.
    EXPECT_EQ(Run(Ecc().m_pfnMechEnc, *e, Fill(16, 1)), CKR_KEY_HANDLE_INVALID);
    // The update form holds its first data and drops a failing encryption.
    EXPECT_EQ(Run(Ecc().m_pfnMechEncUpdate, *e, Fill(100, 1)), CKR_OK);
    EXPECT_EQ(e->outLen, 0u);
    // The mark is set by hand since the handler is called without the layer above it. This second
    // update then answers CKR_OK with no output, and the held data is gone afterwards.
    e->ctx.multiPart = true;
    EXPECT_EQ(Run(Ecc().m_pfnMechEncUpdate, *e, Fill(100, 1)), CKR_OK);
    EXPECT_EQ(e->outLen, 0u);
    EXPECT_TRUE(e->ctx.pending.empty());
    auto rsa = Begin(0x10001, KeyObject(kRsa, CKO_PUBLIC_KEY), rsaPub_, nullptr, 0, CKF_ENCRYPT);
    EXPECT_EQ(Ecc().m_pfnMechInit(rsa->args), CKR_KEY_TYPE_INCONSISTENT);
    // A single byte of parameter is enough to be refused, because this mechanism takes none.
    auto withParam = Begin(0x10001, sm2, pub, "x", 1, CKF_ENCRYPT);
    EXPECT_EQ(Ecc().m_pfnMechInit(withParam->args), CKR_MECHANISM_PARAM_INVALID);
}

TEST_F(PkHandlers, EncryptionPadsSoOpensslDecrypts)
{
    CK_RSA_PKCS_OAEP_PARAMS sha256{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
    // The limits on a 256-byte modulus are 256 - 11 = 245 for PKCS #1 and 256 - 2 * 32 - 2 = 190
    // for OAEP with SHA-256. Each is tried at the limit and one byte beyond, and OAEP also with an
    // empty message.
    struct Row {
        CK_MECHANISM_TYPE mech;
        size_t len;
        CK_RV rv;
    } rows[] = {{CKM_RSA_PKCS, 245, CKR_OK},      {CKM_RSA_PKCS, 246, CKR_DATA_LEN_RANGE},
                {CKM_RSA_PKCS_OAEP, 190, CKR_OK}, {CKM_RSA_PKCS_OAEP, 0, CKR_OK},
                {CKM_RSA_PKCS_OAEP, 191, CKR_DATA_LEN_RANGE}};
    for (const Row& row : rows) {
        const bool oaep = row.mech == CKM_RSA_PKCS_OAEP;
        auto e = Begin(row.mech, KeyObject(kRsa, CKO_PUBLIC_KEY), rsaPub_, oaep ? &sha256 : nullptr,
                       oaep ? sizeof sha256 : 0, CKF_ENCRYPT);
        const Bytes msg = Fill(row.len, 0x44);
        ASSERT_EQ(Run(Rsa().m_pfnMechEnc, *e, msg), row.rv) << row.len;
        // A refused row has no ciphertext to decrypt.
        if (row.rv != CKR_OK) continue;
        ASSERT_EQ(e->out.size(), 256u);
        // Padding is random, so the ciphertext cannot be compared with a fixed value. Decrypting
        // it with OpenSSL and comparing the message is the test instead.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(token_->Key(kRsa), nullptr);
        EVP_PKEY_decrypt_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING);
        if (oaep) {
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
        }
        Bytes plain(256);
        size_t len = plain.size();
        EXPECT_EQ(EVP_PKEY_decrypt(ctx, plain.data(), &len, e->out.data(), e->out.size()), 1);
        EVP_PKEY_CTX_free(ctx);
        plain.resize(len);
        EXPECT_EQ(plain, msg);
    }
}

// A type-2 block: 00 02, at least eight non-zero padding bytes, 00, and a
// message of at least one byte.
TEST_F(PkHandlers, BlockTypeTwoNeedsEightPaddingBytesASeparatorAndAMessage)
{
    const Bytes pad7(7, 0x5A), pad8(8, 0x5A);
    // Joins head, padding and tail into one block, so a case shows directly which part is wrong.
    auto block = [](Bytes head, const Bytes& pad, Bytes tail) {
        head.insert(head.end(), pad.begin(), pad.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // at and len are the message's offset and length inside the block; the function reports a
    // position and copies nothing. They matter only for the cases that succeed.
    struct Case {
        const char* what;
        Bytes block;
        CK_RV rv;
        uint32_t at, len;
    };
    // In the first case 00 02 takes two bytes, the padding eight and the separator one, so the
    // message starts at 11 and has 2 bytes. An extra padding byte moves it to 12. With seven
    // padding bytes the separator comes one place too early, and a separator at the very end
    // leaves no message, which is refused too.
    const Case cases[] = {
        {"eight padding bytes", block({0x00, 0x02}, pad8, {0x00, 0x41, 0x42}), CKR_OK, 11, 2},
        {"nine padding bytes, one-byte message", block({0x00, 0x02, 0x33}, pad8, {0x00, 0x41}), CKR_OK, 12, 1},
        {"no padding", {0x00, 0x02, 0x00, 0x41, 0x42}, CKR_ENCRYPTED_DATA_INVALID, 0, 0},
        {"seven padding bytes", block({0x00, 0x02}, pad7, {0x00, 0x41, 0x42}), CKR_ENCRYPTED_DATA_INVALID, 0, 0},
        {"separator last", block({0x00, 0x02}, pad8, {0x00}), CKR_ENCRYPTED_DATA_INVALID, 0, 0},
        {"no separator", block({0x00, 0x02}, pad8, {0x11, 0x22}), CKR_ENCRYPTED_DATA_INVALID, 0, 0},
        {"type one", block({0x00, 0x01}, Bytes(8, 0xFF), {0x00, 0x33}), CKR_ENCRYPTED_DATA_INVALID, 0, 0},
        {"first byte not zero", block({0x01, 0x02}, pad8, {0x00, 0x33}), CKR_ENCRYPTED_DATA_INVALID, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t at = 0, len = 0;
        ASSERT_EQ(Pkcs1Type2Unpad(c.block.data(), uint32_t(c.block.size()), &at, &len), c.rv);
        if (c.rv != CKR_OK) continue;
        EXPECT_EQ(at, c.at);
        EXPECT_EQ(len, c.len);
    }
}

// A session private key has no card to sign with: RSA and ECDSA give one
// answer, to a size query as to a signature, and nothing reaches the card.
TEST_F(PkHandlers, SessionPrivateKeysOfEveryTypeAnswerAlike)
{
    struct Case {
        const char* name;
        CK_MECHANISM_TYPE mech;
        bool rsa;
    };
    for (const Case& c : {Case{"RSA", CKM_RSA_PKCS, true}, Case{"ECDSA", CKM_ECDSA, false}}) {
        for (bool sizeQuery : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (sizeQuery ? " size query" : " signature"));
            // The last KeyObject argument makes this a session key, and the handle passed along is
            // not one of the token's ids.
            auto s = Begin(c.mech, KeyObject(c.rsa ? kRsa : kP256, CKO_PRIVATE_KEY, false), 0x80000001);
            const MechFn sign = c.rsa ? Rsa().m_pfnMechSign : Ecc().m_pfnMechSign;
            // 20 and 32 bytes are lengths the two mechanisms accept, so the refusal cannot be
            // about the data.
            EXPECT_EQ(Run(sign, *s, Fill(c.rsa ? 20 : 32, 1), sizeQuery ? 0 : 1024, sizeQuery), CKR_FUNCTION_NOT_SUPPORTED);
        }
    }
    EXPECT_TRUE(token_->calls.empty());
}

TEST_F(PkHandlers, SessionKeysMd2AndLoggedOutSessionsDoNotReachTheCard)
{
    auto session = Begin(CKM_RSA_PKCS, KeyObject(kRsa, CKO_PRIVATE_KEY, false), 0x80000001);
    EXPECT_EQ(Run(Rsa().m_pfnMechSign, *session, Fill(20, 1)), CKR_FUNCTION_NOT_SUPPORTED);
    auto md2 = Begin(CKM_MD2_RSA_PKCS, KeyObject(kRsa, CKO_PRIVATE_KEY), rsaPriv_);
    EXPECT_EQ(Run(Rsa().m_pfnMechSign, *md2, Fill(20, 1)), CKR_MECHANISM_INVALID);
    // Affects the Steps made before as well as after this, since their args point at the one
    // session.
    session_.state = CKS_RW_PUBLIC_SESSION;
    auto loggedOut = Begin(CKM_RSA_PKCS, KeyObject(kRsa, CKO_PRIVATE_KEY), rsaPriv_);
    EXPECT_EQ(Run(Rsa().m_pfnMechSign, *loggedOut, Fill(20, 1)), CKR_USER_NOT_LOGGED_IN);
    auto ecdsa = Begin(CKM_ECDSA, KeyObject(kP256, CKO_PRIVATE_KEY), PkFakeToken::Id(5, 2, kP256));
    EXPECT_EQ(Run(Ecc().m_pfnMechSign, *ecdsa, Fill(32, 1)), CKR_USER_NOT_LOGGED_IN);
    EXPECT_TRUE(token_->calls.empty());
    // One-shot mechanisms take no update.
    auto raw = Begin(CKM_RSA_PKCS, KeyObject(kRsa, CKO_PRIVATE_KEY), rsaPriv_);
    EXPECT_EQ(Run(Rsa().m_pfnMechSignUpdate, *raw, Fill(20, 1)), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(Run(Ecc().m_pfnMechSignUpdate, *ecdsa, Fill(20, 1)), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(PkHandlers, VerifyRecoverGivesTheSignedData)
{
    const Bytes data = Fill(40, 2);
    auto s = Begin(CKM_RSA_PKCS, KeyObject(kRsa, CKO_PRIVATE_KEY), rsaPriv_);
    ASSERT_EQ(Run(Rsa().m_pfnMechSign, *s, data), CKR_OK);
    auto r = Begin(CKM_RSA_PKCS, KeyObject(kRsa, CKO_PUBLIC_KEY), rsaPub_, nullptr, 0, CKF_VERIFY_RECOVER);
    // The signature is the input here and the data comes out, with the padding checked and removed
    // on the way.
    ASSERT_EQ(Run(Rsa().m_pfnMechVerifyRecover, *r, s->out), CKR_OK);
    EXPECT_EQ(r->out, data);
    Bytes bad = s->out;
    // Changing the signature scrambles the whole recovered block, so its padding no longer parses.
    // There is no expected data to compare with, so the padding is what exposes the change.
    bad[7] ^= 1;
    EXPECT_EQ(Run(Rsa().m_pfnMechVerifyRecover, *r, bad), CKR_SIGNATURE_INVALID);
}

// The handlers give a signature as r and s side by side at equal length, while OpenSSL verifies
// the DER form. Each half becomes a number, so leading zeros kept for the fixed width are dropped;
// a 132-byte P-521 signature splits into two of 66.
Bytes DerSignature(const Bytes& rs)
{
    const size_t c = rs.size() / 2;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // The signature object takes ownership of both numbers, so freeing it below frees them too.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), int(c), nullptr), BN_bin2bn(rs.data() + c, int(c), nullptr));
    unsigned char* der = nullptr;
    // With a null pointer passed in, OpenSSL allocates the buffer itself, hence the OPENSSL_free
    // after the copy.
    const int len = i2d_ECDSA_SIG(sig, &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

TEST_F(PkHandlers, EcdsaSignsUpToP521AndVerifies)
{
    // A signature is twice the curve's size in whole bytes: 2 * 32 = 64 for P-256, and 521 bits
    // need 66 bytes, so 2 * 66 = 132. The P-521 rows sign inputs shorter than the curve, which
    // must not shorten the signature.
    struct Row {
        uint8_t index;
        CK_MECHANISM_TYPE mech;
        size_t inLen;
        size_t sigLen;
    } rows[] = {{kP256, CKM_ECDSA, 32, 64}, {kP521, CKM_ECDSA, 64, 132}, {kP256, CKM_ECDSA_SHA1, 500, 64},
                {kP521, CKM_ECDSA, 20, 132}};
    for (const Row& row : rows) {
        const uint32_t priv = PkFakeToken::Id(5, 2, row.index), pub = PkFakeToken::Id(4, 2, row.index);
        auto s = Begin(row.mech, KeyObject(row.index, CKO_PRIVATE_KEY), priv);
        const Bytes data = Fill(row.inLen, 0x17);
        EXPECT_EQ(Run(Ecc().m_pfnMechSign, *s, data, 0, true), CKR_OK);
        EXPECT_EQ(s->outLen, row.sigLen);
        EXPECT_EQ(Run(Ecc().m_pfnMechSign, *s, data, row.sigLen - 1), CKR_BUFFER_TOO_SMALL);
        ASSERT_EQ(Run(Ecc().m_pfnMechSign, *s, data), CKR_OK);
        ASSERT_EQ(s->out.size(), row.sigLen);
        // Plain ECDSA signs its input as a finished digest, whereas the SHA-1 form hashes the 500
        // bytes first. OpenSSL is given the digest in both cases.
        const Bytes digest = row.mech == CKM_ECDSA ? data : Sha(EVP_sha1(), data);
        const Bytes der = DerSignature(s->out);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(token_->Key(row.index), nullptr);
        EVP_PKEY_verify_init(ctx);
        EXPECT_EQ(EVP_PKEY_verify(ctx, der.data(), der.size(), digest.data(), digest.size()), 1);
        EVP_PKEY_CTX_free(ctx);
        auto v = Begin(row.mech, KeyObject(row.index, CKO_PUBLIC_KEY), pub, nullptr, 0, CKF_VERIFY);
        EXPECT_EQ(Verify(Ecc().m_pfnMechVerify, *v, data, s->out), CKR_OK);
        Bytes bad = s->out;
        // Byte 5 lies in r, and the length is unchanged, so the result must be a mismatch.
        bad[5] ^= 1;
        auto w = Begin(row.mech, KeyObject(row.index, CKO_PUBLIC_KEY), pub, nullptr, 0, CKF_VERIFY);
        EXPECT_EQ(Verify(Ecc().m_pfnMechVerify, *w, data, bad), CKR_SIGNATURE_INVALID);
        auto x = Begin(row.mech, KeyObject(row.index, CKO_PUBLIC_KEY), pub, nullptr, 0, CKF_VERIFY);
        EXPECT_EQ(Verify(Ecc().m_pfnMechVerify, *x, data, Bytes(s->out.begin(), s->out.end() - 1)),
                  CKR_SIGNATURE_LEN_RANGE);
    }
    // The limit is 64 bytes even on P-521, whose numbers are 66 bytes long; 65 is refused.
    auto tooLong = Begin(CKM_ECDSA, KeyObject(kP521, CKO_PRIVATE_KEY), PkFakeToken::Id(5, 2, kP521));
    EXPECT_EQ(Run(Ecc().m_pfnMechSign, *tooLong, Fill(65, 1)), CKR_DATA_LEN_RANGE);
    auto sm2 = Begin(CKM_ECDSA, KeyObject(kP256, CKO_PRIVATE_KEY, true, &kSm2Oid), PkFakeToken::Id(5, 2, kP256));
    EXPECT_EQ(Run(Ecc().m_pfnMechSign, *sm2, Fill(32, 1)), CKR_GENERAL_ERROR);
}

TEST_F(PkHandlers, EcdsaSha1OverUpdatesSignsTheDigestOfAllParts)
{
    const uint32_t priv = PkFakeToken::Id(5, 2, kP256);
    auto s = Begin(CKM_ECDSA_SHA1, KeyObject(kP256, CKO_PRIVATE_KEY), priv);
    const Bytes a = Fill(70, 1), b = Fill(33, 2);
    ASSERT_EQ(Run(Ecc().m_pfnMechSignUpdate, *s, a), CKR_OK);
    ASSERT_EQ(Run(Ecc().m_pfnMechSignUpdate, *s, b), CKR_OK);
    ASSERT_EQ(Run(Ecc().m_pfnMechSignFinal, *s, {}), CKR_OK);
    Bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    // The card must get one SHA-1 digest of the 103 bytes, 70 and 33 joined, not a digest per
    // part.
    EXPECT_EQ(token_->calls.back().data, Sha(EVP_sha1(), all));
}

// ---- Key pairs ----

class Attrs {
public:
    // Collects attributes for a template by chained calls. Taking the address of the argument is
    // fine because Add copies the bytes before it returns.
    Attrs& Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG v) { return Add(type, &v, sizeof v); }
    Attrs& Bool(CK_ATTRIBUTE_TYPE type, bool v)
    {
        // A PKCS#11 boolean is one byte, so the value is converted first and its length given as
        // 1.
        const CK_BBOOL b = v;
        return Add(type, &b, 1);
    }
    Attrs& Text(CK_ATTRIBUTE_TYPE type, const std::string& s) { return Add(type, s.data(), s.size()); }
    // Keeps the order of the calls and does not merge repeated types, so a template reaches the
    // code under test as it was written.
    Attrs& Add(CK_ATTRIBUTE_TYPE type, const void* p, size_t n)
    {
        values_.emplace_back(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
        types_.push_back(type);
        return *this;
    }
    // The array is rebuilt on each call to include what was added since. It points into values_,
    // so it is good only while this object lives and is not changed.
    CK_ATTRIBUTE* Get()
    {
        array_.clear();
        for (size_t i = 0; i < types_.size(); ++i)
            array_.push_back({types_[i], values_[i].data(), CK_ULONG(values_[i].size())});
        return array_.data();
    }
    CK_ULONG Count() const { return CK_ULONG(types_.size()); }

private:
    // Two lists in step with each other: entry i of types_ belongs to entry i of values_.
    std::vector<CK_ATTRIBUTE_TYPE> types_;
    std::vector<Bytes> values_;
    std::vector<CK_ATTRIBUTE> array_;
};

// The public exponent 65537 as a big-endian number, the form CKA_PUBLIC_EXPONENT takes.
const uint8_t kF4[] = {0x01, 0x00, 0x01};

// Runs key generation as a whole and then reads back what was written to the token: the returned
// handles, the stored attribute objects and the container names.
class KeyPairs : public PkHandlers {
protected:
    CK_RV Generate(CK_MECHANISM_TYPE mech, Attrs& pub, Attrs& priv, CK_OBJECT_HANDLE* hPub, CK_OBJECT_HANDLE* hPriv)
    {
        CK_MECHANISM m{mech, nullptr, 0};
        return mechGenerateKeyPair(pub.Get(), pub.Count(), priv.Get(), priv.Count(), session_, slot_, &m, hPub, hPriv);
    }
    // Parses the stored object for a handle. at() throws when nothing is stored under it, so a
    // handle without an object fails the test at once.
    Template Stored(CK_OBJECT_HANDLE id)
    {
        Template t;
        const Bytes& blob = token_->objects.at(uint32_t(id));
        EXPECT_EQ(objParseBlob(blob.data(), blob.size(), t), CKR_OK);
        return t;
    }
    // A missing attribute comes back as EE EE, so it is not mistaken for one that is present but
    // empty.
    static Bytes Value(const Template& t, CK_ATTRIBUTE_TYPE type)
    {
        const AttrNode* node = nullptr;
        return attrTemplateFind(t, type, &node) ? Bytes(node->value.begin(), node->value.end()) : Bytes{0xEE, 0xEE};
    }
    // Objects and containers stay on the shared token after a test, so they are cleared as well.
    // Otherwise names and ids left by an earlier pair could change the outcome.
    void SetUp() override
    {
        PkHandlers::SetUp();
        token_->objects.clear();
        token_->containers.clear();
    }
};

// Both encrypt bits absent count as false; one given alone picks the half
// and the other half follows it; two given apart are refused.
TEST_F(KeyPairs, TheEncryptBitsChooseTheKeySpecAndALeftOutOneFollowsTheOther)
{
    struct Row {
        int pubEncrypt, privDecrypt;  // -1 absent
        CK_RV rv;
        uint32_t spec;
    } rows[] = {{-1, -1, CKR_OK, kAtSignature},
                {1, 1, CKR_OK, kAtKeyExchange},
                {0, 0, CKR_OK, kAtSignature},
                {1, -1, CKR_OK, kAtKeyExchange},
                {-1, 1, CKR_OK, kAtKeyExchange},
                {0, -1, CKR_OK, kAtSignature},
                {1, 0, CKR_TEMPLATE_INCONSISTENT, 0},
                {0, 1, CKR_TEMPLATE_INCONSISTENT, 0}};
    int n = 0;
    for (const Row& row : rows) {
        token_->calls.clear();
        Attrs pub, priv;
        // A new label per row gives each pair its own container, which is then found by that label
        // to work out the expected handles.
        const std::string label = "pair-" + std::to_string(n++);
        pub.Ulong(CKA_MODULUS_BITS, 2048).Add(CKA_PUBLIC_EXPONENT, kF4, 3).Bool(CKA_VERIFY, true).Text(CKA_LABEL, label);
        priv.Bool(CKA_SIGN, true).Text(CKA_LABEL, label);
        // With -1 the attribute is left out of the template altogether, which is not the same as
        // giving it as false.
        if (row.pubEncrypt >= 0) pub.Bool(CKA_ENCRYPT, row.pubEncrypt == 1);
        if (row.privDecrypt >= 0) priv.Bool(CKA_DECRYPT, row.privDecrypt == 1);
        // Starting from 7 shows that a refusal sets both handles to 0 rather than leaving them as
        // they were.
        CK_OBJECT_HANDLE hPub = 7, hPriv = 7;
        ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, pub, priv, &hPub, &hPriv), row.rv) << n;
        if (row.rv != CKR_OK) {
            EXPECT_EQ(hPub, 0u);
            EXPECT_EQ(hPriv, 0u);
            EXPECT_EQ(CardCalls("CntGenKeyPair"), 0u);
            continue;
        }
        ASSERT_EQ(CardCalls("CntGenKeyPair"), 1u);
        EXPECT_EQ(token_->calls[0].spec, row.spec);
        // The key size is in the upper 16 bits and the key type in the lower ones.
        EXPECT_EQ(token_->calls[0].algSpec, 2048u << 16 | KY_KEYTYPE_RSA);
        const uint8_t index = token_->containers.at(label);
        EXPECT_EQ(hPub, PkFakeToken::Id(4, row.spec, index));
        EXPECT_EQ(hPriv, PkFakeToken::Id(5, row.spec, index));
        // The private key's file carries the modulus the handlers size with, and no private parts.
        const Template priv2 = Stored(hPriv);
        EXPECT_EQ(Value(priv2, CKA_MODULUS).size(), 256u);
        EXPECT_FALSE(attrTemplateFind(priv2, CKA_PRIVATE_EXPONENT));
        EXPECT_TRUE(IsAttributeTrue(priv2, CKA_SENSITIVE));
        EXPECT_TRUE(IsAttributeTrue(Stored(hPub), CKA_TOKEN));
        // The stored bits follow the chosen spec even where the template left one out: when only
        // encryption was asked for on the public key, the private key is still stored as able to
        // decrypt.
        const bool exchange = row.spec == kAtKeyExchange;
        EXPECT_EQ(IsAttributeTrue(Stored(hPub), CKA_ENCRYPT), exchange);
        EXPECT_EQ(IsAttributeTrue(priv2, CKA_DECRYPT), exchange);
    }
}

// Container keys without attribute files (made by another front end, or
// left so by a write that ended early), read through the store: an RSA
// public key wraps whatever its half, a private key unwraps as it decrypts
// (the exchange half's), an EC key does neither; and each answers the
// common key attributes it has no stored value for.
TEST_F(KeyPairs, ContainerKeysWithoutAttributeFilesWrapAsTheirHalfAllows)
{
    Attrs pub, priv;
    // No encrypt or decrypt bit is given, so this pair becomes a signature key and supplies the
    // RSA signature half the rows below need.
    pub.Ulong(CKA_MODULUS_BITS, 2048).Add(CKA_PUBLIC_EXPONENT, kF4, 3).Text(CKA_LABEL, "signing");
    priv.Bool(CKA_SIGN, true).Text(CKA_LABEL, "signing");
    CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, pub, priv, &hPub, &hPriv), CKR_OK);
    // Removes the attribute files but leaves the containers, so the attributes read next have to
    // be worked out from the keys themselves.
    token_->objects.clear();
    const uint8_t signing = token_->containers.at("signing");
    const struct {
        const char* name;
        uint32_t id;
        CK_ATTRIBUTE_TYPE usage;
        bool expected;
    } rows[] = {
        {"RSA exchange public key", PkFakeToken::Id(4, kAtKeyExchange, kRsa), CKA_WRAP, true},
        {"RSA exchange private key", PkFakeToken::Id(5, kAtKeyExchange, kRsa), CKA_UNWRAP, true},
        {"RSA signature public key", PkFakeToken::Id(4, kAtSignature, signing), CKA_WRAP, true},
        {"RSA signature public key's encryption", PkFakeToken::Id(4, kAtSignature, signing), CKA_ENCRYPT, false},
        {"RSA signature private key", PkFakeToken::Id(5, kAtSignature, signing), CKA_UNWRAP, false},
        {"RSA signature private key's decryption", PkFakeToken::Id(5, kAtSignature, signing), CKA_DECRYPT, false},
        {"EC public key", PkFakeToken::Id(4, kAtSignature, 1), CKA_WRAP, false},
        {"EC private key", PkFakeToken::Id(5, kAtSignature, 1), CKA_UNWRAP, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ObjectRef ref;
        ASSERT_EQ(objGetObject_InGlobalLock(row.id, slot_, ref), CKR_OK);
        const AttrNode* node = nullptr;
        // The attribute must be present before its value is compared, so a false has to be stated
        // and not merely be missing.
        ASSERT_TRUE(attrTemplateFind(ref.object->tmpl, row.usage, &node));
        EXPECT_EQ(node->value, Bytes{CK_BBOOL(row.expected)});
        for (CK_ATTRIBUTE_TYPE common : {CKA_START_DATE, CKA_END_DATE, CKA_DERIVE, CKA_LOCAL, CKA_KEY_GEN_MECHANISM,
                                         CKA_MODIFIABLE, CKA_SUBJECT})
            EXPECT_TRUE(attrTemplateFind(ref.object->tmpl, common)) << std::hex << common;
    }
}

TEST_F(KeyPairs, LabelAndIdAreSharedOrMadeUp)
{
    Attrs pub, priv;
    // Asks for a session key on purpose, to show that the stored pair is marked as a token object
    // all the same.
    pub.Ulong(CKA_MODULUS_BITS, 2048).Add(CKA_PUBLIC_EXPONENT, kF4, 3).Bool(CKA_TOKEN, false);
    priv.Bool(CKA_SIGN, true);
    CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, pub, priv, &hPub, &hPriv), CKR_OK);
    const Template a = Stored(hPub), b = Stored(hPriv);
    EXPECT_TRUE(IsAttributeTrue(a, CKA_TOKEN)) << "a key pair exists only on the token";
    // Neither template names a label, so one of 36 bytes is made up, and both halves must get the
    // same one so that applications can match them. The id is handled alike.
    EXPECT_EQ(Value(a, CKA_LABEL).size(), 36u);
    EXPECT_EQ(Value(a, CKA_LABEL), Value(b, CKA_LABEL));
    EXPECT_EQ(Value(a, CKA_ID), Bytes{0x01});
    EXPECT_EQ(Value(b, CKA_ID), Bytes{0x01});

    // Here the id stands only in the public template and the label only in the private one. Each
    // must reach the other half, and the label also names the container.
    Attrs pub2, priv2;
    const uint8_t id[] = {0xAB, 0xCD};
    pub2.Ulong(CKA_MODULUS_BITS, 2048).Add(CKA_PUBLIC_EXPONENT, kF4, 3).Add(CKA_ID, id, sizeof id);
    priv2.Text(CKA_LABEL, "only-private");
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, pub2, priv2, &hPub, &hPriv), CKR_OK);
    EXPECT_EQ(Value(Stored(hPub), CKA_LABEL), Value(Stored(hPriv), CKA_LABEL));
    EXPECT_EQ(Value(Stored(hPriv), CKA_ID), Bytes(id, id + 2));
    EXPECT_EQ(token_->containers.count("only-private"), 1u);
}

TEST_F(KeyPairs, EcPairsTakeTheCurveOfThePublicTemplate)
{
    Attrs pub, priv;
    pub.Add(CKA_EC_PARAMS, kP521Oid.data(), kP521Oid.size()).Text(CKA_LABEL, "ec");
    priv.Text(CKA_LABEL, "ec").Bool(CKA_SIGN, true);
    CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
    ASSERT_EQ(Generate(CKM_EC_KEY_PAIR_GEN, pub, priv, &hPub, &hPriv), CKR_OK);
    // As with RSA, the size is in the upper 16 bits, here 521, but the lower bits name the curve
    // instead of the key type.
    EXPECT_EQ(token_->calls.back().algSpec, 521u << 16 | KY_CURVE_P521);
    EXPECT_EQ(Value(Stored(hPriv), CKA_EC_PARAMS), kP521Oid);
    // The point is 04 followed by two 66-byte coordinates, 133 bytes in all. It is stored inside a
    // DER octet string, whose header takes 3 bytes because a length above 127 needs the long form.
    EXPECT_EQ(Value(Stored(hPub), CKA_EC_POINT).size(), 3u + 133u);

    // A card that refuses the curve leaves neither objects nor an empty container.
    token_->refuseP521 = true;
    // Emptied so that an object found afterwards can only come from the refused attempt. hPub
    // still holds the first pair's handle, so the 0 expected below must have been written by the
    // failing call.
    token_->objects.clear();
    Attrs pub2, priv2;
    pub2.Add(CKA_EC_PARAMS, kP521Oid.data(), kP521Oid.size()).Text(CKA_LABEL, "refused");
    priv2.Text(CKA_LABEL, "refused");
    EXPECT_NE(Generate(CKM_EC_KEY_PAIR_GEN, pub2, priv2, &hPub, &hPriv), CKR_OK);
    EXPECT_EQ(hPub, 0u);
    EXPECT_TRUE(token_->objects.empty());
    EXPECT_EQ(token_->containers.count("refused"), 0u);
}

TEST_F(KeyPairs, TemplatesAndSessionsAreCheckedBeforeTheCard)
{
    // Each row departs from a valid request in one respect: the mechanism, the public key type,
    // the private class or the session state. Even a logged-in user is refused in a read-only
    // session.
    struct Row {
        CK_MECHANISM_TYPE mech;
        CK_ULONG pubType;  // ~0: absent
        CK_ULONG privClass;
        CK_STATE state;
        CK_RV rv;
    } rows[] = {
        {0x10009, ~CK_ULONG(0), CKO_PRIVATE_KEY, CKS_RW_USER_FUNCTIONS, CKR_MECHANISM_INVALID},
        {CKM_RSA_PKCS_KEY_PAIR_GEN, CKK_EC, CKO_PRIVATE_KEY, CKS_RW_USER_FUNCTIONS, CKR_TEMPLATE_INCONSISTENT},
        {CKM_RSA_PKCS_KEY_PAIR_GEN, CKK_RSA, CKO_PUBLIC_KEY, CKS_RW_USER_FUNCTIONS, CKR_TEMPLATE_INCONSISTENT},
        {CKM_RSA_PKCS_KEY_PAIR_GEN, CKK_RSA, CKO_PRIVATE_KEY, CKS_RO_USER_FUNCTIONS, CKR_USER_NOT_LOGGED_IN},
        {CKM_RSA_PKCS_KEY_PAIR_GEN, CKK_RSA, CKO_PRIVATE_KEY, CKS_RW_PUBLIC_SESSION, CKR_USER_NOT_LOGGED_IN},
    };
    for (const Row& row : rows) {
        // Cleared for each row, so the empty list at the end shows that this very request was
        // refused before the card was used.
        token_->calls.clear();
        session_.state = row.state;
        Attrs pub, priv;
        pub.Ulong(CKA_MODULUS_BITS, 2048).Add(CKA_PUBLIC_EXPONENT, kF4, 3);
        if (row.pubType != ~CK_ULONG(0)) pub.Ulong(CKA_KEY_TYPE, row.pubType);
        priv.Ulong(CKA_CLASS, row.privClass);
        CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
        EXPECT_EQ(Generate(row.mech, pub, priv, &hPub, &hPriv), row.rv) << std::hex << row.mech;
        EXPECT_TRUE(token_->calls.empty());
    }
}

}  // namespace
