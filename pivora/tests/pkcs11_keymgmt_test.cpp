// Secret keys through the entry points on the frame's test token: key
// generation and its refusals, ciphers and HMACs through the operation frame
// against OpenSSL, wrapping and unwrapping through the session's cipher
// context, and the refusals of derivation that come before the card.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "Log/CKyShmLogger.h"
#include "Log/KyLogRecord.h"
#include "P11Fixture.h"
#include "P11Objects.h"

using namespace ViZevuDorera::p11;
using namespace pivtest;

namespace {

using Bytes = std::vector<uint8_t>;

// Exercises secret keys through the C_ entry points and compares the results with OpenSSL or with
// the test token's known random bytes. Attrs builds the templates; the fixture opens one logged-in
// session, and its helpers create keys, read attributes and run ciphers there. Since the tests
// work in that one session, an operation left running would block the next, so operations are
// finished or refused at their start. The last tests also read the log ring and search it for
// bytes that must or must not appear.
class Attrs {
public:
    Attrs& Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG v) { return Add(type, &v, sizeof v); }
    Attrs& Bool(CK_ATTRIBUTE_TYPE type, bool v)
    {
        const CK_BBOOL b = v;
        return Add(type, &b, 1);
    }
    Attrs& Add(CK_ATTRIBUTE_TYPE type, const Bytes& v) { return Add(type, v.data(), v.size()); }
    Attrs& Add(CK_ATTRIBUTE_TYPE type, const void* p, size_t n)
    {
        // The bytes are copied, so a caller's local variable may go out of scope. Types and values
        // are kept in step by index, and adding a type twice keeps both entries.
        values_.emplace_back(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
        types_.push_back(type);
        return *this;
    }
    CK_ATTRIBUTE* data()
    {
        // Rebuilt on each call, because the entries point into values_ and a copied Attrs would
        // otherwise carry pointers into the original. The result holds until the next Add or data
        // call.
        array_.clear();
        for (size_t i = 0; i < types_.size(); ++i) array_.push_back({types_[i], values_[i].data(), values_[i].size()});
        // An empty template is passed as a null pointer with count 0.
        return array_.empty() ? nullptr : array_.data();
    }
    CK_ULONG size() const { return types_.size(); }

private:
    std::vector<CK_ATTRIBUTE_TYPE> types_;
    std::vector<Bytes> values_;
    std::vector<CK_ATTRIBUTE> array_;
};

Bytes Hex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// What the test token gives for random bytes.
Bytes TokenRandom(size_t n)
{
    Bytes b(n);
    // Byte 0 is A5, byte 1 is A4, byte 2 is A7: a known pattern, so the value of a generated key
    // can be predicted.
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(0xA5 ^ i);
    return b;
}

// The independent reference. OpenSSL's block padding is on by default, so the output matches the
// CBC_PAD mechanisms; for plain CBC the caller has to cut off the last block.
Bytes OpenSslCbc(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in, bool decrypt)
{
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    EVP_CipherInit_ex(c, cipher, nullptr, key.data(), iv.data(), decrypt ? 0 : 1);
    EVP_CipherUpdate(c, out.data(), &n, in.data(), int(in.size()));
    EVP_CipherFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(size_t(n + m));
    return out;
}

// A 0 leaves the attribute out. CKK_RSA is itself 0, so a template with that type has to add it by
// hand.
Attrs SecretTemplate(CK_ULONG keyType, CK_ULONG valueLen = 0)
{
    Attrs a;
    a.Ulong(CKA_CLASS, CKO_SECRET_KEY).Bool(CKA_TOKEN, false);
    if (keyType) a.Ulong(CKA_KEY_TYPE, keyType);
    if (valueLen) a.Ulong(CKA_VALUE_LEN, valueLen);
    return a;
}

// One card, one read/write session and a user login, set up in that order. The login is needed
// because key generation is refused in a public session.
class P11KeyMgmt : public P11Test {
protected:
    void SetUp() override
    {
        P11Test::SetUp();
        AddCard("Key 00 00");
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        h_ = Open(1);
        ASSERT_EQ(Login(h_, CKU_USER, "123456"), CKR_OK);
    }
    CK_RV Generate(CK_MECHANISM_TYPE type, Attrs a, CK_OBJECT_HANDLE* key = nullptr, Bytes param = {})
    {
        CK_MECHANISM m = {type, param.empty() ? nullptr : param.data(), param.size()};
        CK_OBJECT_HANDLE h = 0;
        CK_RV rv = C_GenerateKey(h_, &m, a.data(), a.size(), &h);
        // The handle is passed on even when the call failed. It starts at 0, so a refusal that
        // returns 0 here has left no handle behind.
        if (key) *key = h;
        return rv;
    }
    CK_OBJECT_HANDLE Create(Attrs a)
    {
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(C_CreateObject(h_, a.data(), a.size(), &h), CKR_OK);
        return h;
    }
    CK_OBJECT_HANDLE SecretKey(CK_ULONG keyType, const Bytes& value, bool extractable = true)
    {
        Attrs a = SecretTemplate(keyType);
        // Not sensitive, so that Get can read the value back; extractable by default, so that the
        // key can be wrapped.
        a.Add(CKA_VALUE, value).Bool(CKA_EXTRACTABLE, extractable).Bool(CKA_SENSITIVE, false);
        return Create(a);
    }
    Bytes Get(CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE a = {type, nullptr, 0};
        // The first call has no buffer and asks for the length only; the second fetches the bytes.
        // A value that may not be read fails here and comes back as the single byte EE.
        if (C_GetAttributeValue(h_, key, &a, 1) != CKR_OK) return {0xEE};
        Bytes v(a.ulValueLen);
        a.pValue = v.data();
        EXPECT_EQ(C_GetAttributeValue(h_, key, &a, 1), CKR_OK);
        return v;
    }
    // Runs one whole operation. Without cuts it is a single C_Encrypt or C_Decrypt; with cuts it
    // is an update for each piece and then the final call. Both ways end the operation, so the
    // session is free afterwards.
    Bytes Cipher(bool decrypt, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, Bytes iv, const Bytes& in,
                 const std::vector<size_t>& cuts)
    {
        CK_MECHANISM m = {type, iv.empty() ? nullptr : iv.data(), iv.size()};
        EXPECT_EQ((decrypt ? C_DecryptInit : C_EncryptInit)(h_, &m, key), CKR_OK);
        // 32 spare bytes leave room for a block of padding.
        Bytes out(in.size() + 32);
        CK_ULONG len = out.size();
        if (cuts.empty()) {
            EXPECT_EQ((decrypt ? C_Decrypt : C_Encrypt)(h_, const_cast<uint8_t*>(in.data()), in.size(), out.data(), &len),
                      CKR_OK);
            out.resize(len);
            return out;
        }
        size_t at = 0, written = 0;
        std::vector<size_t> all = cuts;
        // The full size serves as a last piece, and the minimum below trims it to what is left.
        // Decrypting 1008 bytes with cuts 1 and 999 gives pieces of 1, 999 and 8.
        all.push_back(in.size());  // whatever the cuts leave
        for (size_t cut : all) {
            // Stops when the cuts already cover the input, so no empty update is sent.
            if (at == in.size()) break;
            // The length goes in as the room left and comes back as the bytes written, so it has
            // to be set again before each call.
            len = out.size() - written;
            const size_t n = std::min(cut, in.size() - at);
            EXPECT_EQ((decrypt ? C_DecryptUpdate : C_EncryptUpdate)(h_, const_cast<uint8_t*>(in.data()) + at, n,
                                                                   out.data() + written, &len),
                      CKR_OK);
            at += n;
            written += len;
        }
        len = out.size() - written;
        // The final call gives what the updates held back: the padded last block when encrypting,
        // the rest of the plaintext when decrypting with padding.
        EXPECT_EQ((decrypt ? C_DecryptFinal : C_EncryptFinal)(h_, out.data() + written, &len), CKR_OK);
        out.resize(written + len);
        return out;
    }

    CK_SESSION_HANDLE h_ = 0;
};

TEST_F(P11KeyMgmt, SecretKeysAreGeneratedFromTheTokensRandomBytes)
{
    CK_VERSION version = {3, 1};
    // The mechanism parameter is the raw two-byte version structure.
    const Bytes versionBytes(reinterpret_cast<uint8_t*>(&version), reinterpret_cast<uint8_t*>(&version) + 2);
    // keyType and length are what the finished key must show. Most templates name no key type, so
    // the mechanism has to supply it, and DES, DES2, DES3 and the vendor types also get their
    // length from it.
    struct Case {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
        Attrs tmpl;
        Bytes param;
        CK_ULONG keyType;
        size_t length;
    } cases[] = {
        {"aes 32", CKM_AES_KEY_GEN, SecretTemplate(0, 32), {}, CKK_AES, 32},
        {"aes 16", CKM_AES_KEY_GEN, SecretTemplate(CKK_AES, 16), {}, CKK_AES, 16},
        {"des", CKM_DES_KEY_GEN, SecretTemplate(0), {}, CKK_DES, 8},
        {"des2", CKM_DES2_KEY_GEN, SecretTemplate(0), {}, CKK_DES2, 16},
        {"des3", CKM_DES3_KEY_GEN, SecretTemplate(CKK_DES3), {}, CKK_DES3, 24},
        {"generic 40", CKM_GENERIC_SECRET_KEY_GEN, SecretTemplate(0, 40), {}, CKK_GENERIC_SECRET, 40},
        {"generic 256", CKM_GENERIC_SECRET_KEY_GEN, SecretTemplate(0, 256), {}, CKK_GENERIC_SECRET, 256},
        {"vendor 16", 0x80000000, SecretTemplate(0), {}, 0x80000001, 16},
        {"vendor 32", 0x80000010, SecretTemplate(0), {}, 0x80000002, 32},
        {"ssl3 pre-master", CKM_SSL3_PRE_MASTER_KEY_GEN, SecretTemplate(0), versionBytes, CKK_GENERIC_SECRET, 48},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the value comparison at the end of the loop could not read the key.
        c.tmpl.Bool(CKA_SENSITIVE, false);
        CK_OBJECT_HANDLE key = 0;
        ASSERT_EQ(Generate(c.mechanism, c.tmpl, &key, c.param), CKR_OK);
        CK_ULONG type = 0;
        Bytes t = Get(key, CKA_KEY_TYPE);
        memcpy(&type, t.data(), sizeof type);
        EXPECT_EQ(type, c.keyType);
        EXPECT_EQ(Get(key, CKA_LOCAL), Bytes{1});
        Bytes expected = TokenRandom(c.length);  // DES keys keep the bytes as drawn: no parity
        if (c.mechanism == CKM_SSL3_PRE_MASTER_KEY_GEN) {
            // The version takes the place of the first two bytes. The other 46 stay where they
            // were in the pattern, so byte 2 is still A7.
            expected[0] = 3;
            expected[1] = 1;
            // The attribute comes back as the raw bytes of a CK_ULONG, so the expected number is
            // compared in that form.
            const CK_ULONG len48 = 48;
            EXPECT_EQ(Get(key, CKA_VALUE_LEN), Bytes(reinterpret_cast<const uint8_t*>(&len48),
                                                     reinterpret_cast<const uint8_t*>(&len48) + sizeof len48));
        }
        EXPECT_EQ(Get(key, CKA_VALUE), expected);
    }
}

TEST_F(P11KeyMgmt, GenerationRefusalsLeaveNoKey)
{
    // The refusals fall into three groups: templates that contradict the mechanism, lengths that
    // are missing or out of range (257 is one more than the largest generic secret made above),
    // and mechanisms that do not generate or are not listed.
    struct Case {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
        Attrs tmpl;
        Bytes param;
        CK_RV rv;
    } cases[] = {
        // The attribute rules refuse an AES length other than 16, 24 or 32 before a value is drawn.
        {"aes value len 20", CKM_AES_KEY_GEN, SecretTemplate(0, 20), {}, CKR_TEMPLATE_INCONSISTENT},
        {"aes without value len", CKM_AES_KEY_GEN, SecretTemplate(0), {}, CKR_TEMPLATE_INCOMPLETE},
        {"des3 with an aes type", CKM_DES3_KEY_GEN, SecretTemplate(CKK_AES), {}, CKR_TEMPLATE_INCONSISTENT},
        {"aes with the rsa type (0)", CKM_AES_KEY_GEN,
         [] { Attrs a = SecretTemplate(0, 16); a.Ulong(CKA_KEY_TYPE, CKK_RSA); return a; }(), {},
         CKR_TEMPLATE_INCONSISTENT},
        {"generic without value len", CKM_GENERIC_SECRET_KEY_GEN, SecretTemplate(0), {}, CKR_TEMPLATE_INCOMPLETE},
        {"generic 257", CKM_GENERIC_SECRET_KEY_GEN, SecretTemplate(0, 257), {}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"public key class", CKM_AES_KEY_GEN,
         [] { Attrs a; a.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_VALUE_LEN, 16); return a; }(), {},
         CKR_TEMPLATE_INCONSISTENT},
        {"pre-master with 1 byte", CKM_SSL3_PRE_MASTER_KEY_GEN, SecretTemplate(0), Bytes{3}, CKR_MECHANISM_PARAM_INVALID},
        {"pre-master without version", CKM_SSL3_PRE_MASTER_KEY_GEN, SecretTemplate(0), {}, CKR_MECHANISM_PARAM_INVALID},
        {"not a generation mechanism", CKM_AES_CBC, SecretTemplate(0, 16), {}, CKR_MECHANISM_INVALID},
        {"unlisted", CKM_IDEA_KEY_GEN, SecretTemplate(0, 16), {}, CKR_MECHANISM_INVALID},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A value that cannot come from the call, so the zero below must have been handed back by
        // Generate.
        CK_OBJECT_HANDLE key = 0x1234;
        EXPECT_EQ(Generate(c.mechanism, c.tmpl, &key, c.param), c.rv);
        EXPECT_EQ(key, 0u);
    }
    // A failed random draw stores nothing on the token either.
    Script().random = 0xE0600001;
    Attrs onToken = SecretTemplate(0, 16);
    // The template now holds CKA_TOKEN twice, first false and then true. The later entry counts,
    // as the test of the stored token key shows.
    onToken.Bool(CKA_TOKEN, true);
    EXPECT_NE(Generate(CKM_AES_KEY_GEN, onToken), CKR_OK);
    // The token's object list is checked as well as the return code, since a failed draw must not
    // leave a stored object without a value.
    EXPECT_TRUE(Script().objects.empty());
    // The scripted error stays set until it is cleared, and would otherwise hide the code that the
    // next refusal is about.
    Script().random = 0;
    // A private key needs a user session.
    ASSERT_EQ(C_Logout(h_), CKR_OK);
    // The session stays open after the logout and is a public one now, so the same template that
    // worked for the user is refused.
    EXPECT_EQ(Generate(CKM_AES_KEY_GEN, SecretTemplate(0, 16)), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(P11KeyMgmt, TokenSecretKeyIsStoredOnTheToken)
{
    Attrs a = SecretTemplate(0, 24);
    a.Bool(CKA_TOKEN, true);
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(Generate(CKM_AES_KEY_GEN, a, &key), CKR_OK);
    // Handles of session objects carry this bit; a clear bit marks an object that lives on the
    // token.
    EXPECT_EQ(key & kSessionObjectBit, 0u);
    EXPECT_EQ(Script().objects.size(), 1u);
    // Read back from the token for an operation.
    const Bytes iv(16, 9), plain(32, 0x61);
    // 32 bytes of plaintext become 48 here, as OpenSSL adds a padding block. In CBC the first 32
    // do not depend on it, so they can be compared alone.
    Bytes expected = OpenSslCbc(EVP_aes_192_cbc(), TokenRandom(24), iv, plain, false);
    expected.resize(plain.size());  // CKM_AES_CBC adds no padding block
    EXPECT_EQ(Cipher(false, CKM_AES_CBC, key, iv, plain, {}), expected);
}

TEST_F(P11KeyMgmt, CiphersThroughTheFrameMatchOpenSslInOneCallAndInParts)
{
    // 32 bytes choose AES-256, and the 24 bytes below are the three DES keys; the OpenSSL ciphers
    // used for comparison have to fit these sizes.
    const Bytes aesKey = Hex("603e01f07fb708a8cd9928c3910cfcdb4f14896a908d0f7920f142acd9071d5f");
    const Bytes desKey = Hex("0123456789abcdef23456789abcdef01456789abcdef0123");
    const CK_OBJECT_HANDLE aes = SecretKey(CKK_AES, aesKey), des3 = SecretKey(CKK_DES3, desKey);
    const Bytes aesIv = Hex("000102030405060708090a0b0c0d0e0f"), desIv = Hex("1234567890abcdef");
    Bytes plain(1000);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 31 + 7);
    // The empty entry means one call. The others cut on block borders, inside blocks and one byte
    // from either end, so the frame has to carry partial blocks from one update to the next.
    const std::vector<std::vector<size_t>> splits = {{}, {1000}, {1, 999}, {16, 16, 968}, {7, 100, 3, 890}, {999, 1}};
    const Bytes aesExpected = OpenSslCbc(EVP_aes_256_cbc(), aesKey, aesIv, plain, false);
    const Bytes desExpected = OpenSslCbc(EVP_des_ede3_cbc(), desKey, desIv, plain, false);
    for (const auto& cuts : splits) {
        SCOPED_TRACE(cuts.size());
        EXPECT_EQ(Cipher(false, CKM_AES_CBC_PAD, aes, aesIv, plain, cuts), aesExpected);
        // Both ciphers pad the 1000 bytes to 1008, so on decryption the cuts leave 8 bytes over,
        // which Cipher sends as a last piece.
        EXPECT_EQ(Cipher(true, CKM_AES_CBC_PAD, aes, aesIv, aesExpected, cuts), plain);
        EXPECT_EQ(Cipher(false, CKM_DES3_CBC_PAD, des3, desIv, plain, cuts), desExpected);
        EXPECT_EQ(Cipher(true, CKM_DES3_CBC_PAD, des3, desIv, desExpected, cuts), plain);
    }
    // A key that may not encrypt, and a size query that keeps the operation.
    Attrs noEncrypt = SecretTemplate(CKK_AES);
    noEncrypt.Add(CKA_VALUE, aesKey).Bool(CKA_ENCRYPT, false);
    CK_MECHANISM m = {CKM_AES_ECB, nullptr, 0};
    // The key's own CKA_ENCRYPT decides, before any data is seen. The refused start leaves no
    // operation running.
    EXPECT_EQ(C_EncryptInit(h_, &m, Create(noEncrypt)), CKR_KEY_FUNCTION_NOT_PERMITTED);
    // The buffer holds 16 bytes but the stated length is 8; AES needs an IV of its full block.
    CK_MECHANISM cbc = {CKM_AES_CBC, const_cast<uint8_t*>(aesIv.data()), 8};
    EXPECT_EQ(C_EncryptInit(h_, &cbc, aes), CKR_MECHANISM_PARAM_INVALID);
}

// Empty data: one block of padding with CBC_PAD, refused without padding.
TEST_F(P11KeyMgmt, EmptyDataEncryptsToOneBlockOfPaddingOnlyWithPadding)
{
    const Bytes aesKey = Hex("603e01f07fb708a8cd9928c3910cfcdb4f14896a908d0f7920f142acd9071d5f");
    const Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");
    const CK_OBJECT_HANDLE aes = SecretKey(CKK_AES, aesKey);
    CK_MECHANISM pad = {CKM_AES_CBC_PAD, const_cast<uint8_t*>(iv.data()), iv.size()};
    ASSERT_EQ(C_EncryptInit(h_, &pad, aes), CKR_OK);
    Bytes out(32);
    CK_ULONG len = out.size();
    // A null data pointer is accepted together with length 0, so an empty message can be
    // encrypted.
    ASSERT_EQ(C_Encrypt(h_, nullptr, 0, out.data(), &len), CKR_OK);
    out.resize(len);
    EXPECT_EQ(out, OpenSslCbc(EVP_aes_256_cbc(), aesKey, iv, {}, false));
    EXPECT_EQ(out.size(), 16u);

    CK_MECHANISM plain = {CKM_AES_CBC, const_cast<uint8_t*>(iv.data()), iv.size()};
    ASSERT_EQ(C_EncryptInit(h_, &plain, aes), CKR_OK);
    len = out.size();
    // The start succeeds, as the mechanism is in order. It is the empty data that is refused,
    // because without padding there is no block to produce.
    EXPECT_EQ(C_Encrypt(h_, nullptr, 0, out.data(), &len), CKR_ARGUMENTS_BAD);
}

TEST_F(P11KeyMgmt, HmacThroughTheFrame)
{
    const Bytes jefe = {'J', 'e', 'f', 'e'};
    const std::string data = "what do ya want for nothing?";
    const Bytes mac = Hex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    const CK_OBJECT_HANDLE key = SecretKey(CKK_GENERIC_SECRET, jefe);
    CK_MECHANISM m = {CKM_SHA_1_HMAC, nullptr, 0};
    auto p = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(data.data()));
    Bytes out(20);
    CK_ULONG len = out.size();
    ASSERT_EQ(C_SignInit(h_, &m, key), CKR_OK);
    ASSERT_EQ(C_Sign(h_, p, data.size(), out.data(), &len), CKR_OK);
    EXPECT_EQ(out, mac);
    ASSERT_EQ(C_SignInit(h_, &m, key), CKR_OK);
    // The same message in pieces of 10 bytes and the rest must give the same MAC as the single
    // call.
    ASSERT_EQ(C_SignUpdate(h_, p, 10), CKR_OK);
    ASSERT_EQ(C_SignUpdate(h_, p + 10, data.size() - 10), CKR_OK);
    len = out.size();
    ASSERT_EQ(C_SignFinal(h_, out.data(), &len), CKR_OK);
    EXPECT_EQ(out, mac);
    ASSERT_EQ(C_VerifyInit(h_, &m, key), CKR_OK);
    EXPECT_EQ(C_Verify(h_, p, data.size(), const_cast<uint8_t*>(mac.data()), mac.size()), CKR_OK);
    Bytes wrong = mac;
    wrong[5] ^= 1;
    // The first verification ended its operation, so the changed MAC needs a new start.
    ASSERT_EQ(C_VerifyInit(h_, &m, key), CKR_OK);
    EXPECT_EQ(C_Verify(h_, p, data.size(), wrong.data(), wrong.size()), CKR_SIGNATURE_INVALID);
    CK_MECHANISM sha256 = {CKM_SHA256_HMAC, nullptr, 0};
    // HMAC is offered with SHA-1 here; the SHA-256 form is refused when signing starts, even with
    // a usable key.
    EXPECT_EQ(C_SignInit(h_, &sha256, key), CKR_MECHANISM_INVALID);
}

TEST_F(P11KeyMgmt, SecretKeyWrapsAndUnwrapsThroughTheSessionsCipherContext)
{
    const Bytes kek = Hex("000102030405060708090a0b0c0d0e0f"), iv(16, 0x3c);
    const Bytes value = Hex("8899aabbccddeeff00112233445566770123456789abcdef0011223344556677");
    const CK_OBJECT_HANDLE wrapping = SecretKey(CKK_AES, kek), target = SecretKey(CKK_AES, value);
    CK_MECHANISM m = {CKM_AES_CBC_PAD, const_cast<uint8_t*>(iv.data()), iv.size()};
    CK_ULONG len = 0;
    // A null output buffer asks for the size only. The value has 32 bytes and padding adds a full
    // block of 16, hence 48.
    ASSERT_EQ(C_WrapKey(h_, &m, wrapping, target, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 48u);
    // One byte short, at 47. The refused call writes the size it needs into len, and the resize
    // below relies on that.
    Bytes wrapped(len - 1);
    len = wrapped.size();
    EXPECT_EQ(C_WrapKey(h_, &m, wrapping, target, wrapped.data(), &len), CKR_BUFFER_TOO_SMALL);
    wrapped.resize(len);
    ASSERT_EQ(C_WrapKey(h_, &m, wrapping, target, wrapped.data(), &len), CKR_OK);
    EXPECT_EQ(wrapped, OpenSslCbc(EVP_aes_128_cbc(), kek, iv, value, false));
    // The session's cipher context is idle again.
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    // This start would be refused with CKR_OPERATION_ACTIVE if wrapping had left the context in
    // use. The one-shot C_Encrypt below ends the operation again, so the unwrapping can follow.
    ASSERT_EQ(C_EncryptInit(h_, &ecb, wrapping), CKR_OK);
    Bytes block(16), out(16);
    CK_ULONG outLen = out.size();
    ASSERT_EQ(C_Encrypt(h_, block.data(), block.size(), out.data(), &outLen), CKR_OK);

    // Unwrapped without CKA_SENSITIVE: readable; with it: kept sensitive.
    Attrs plainKey = SecretTemplate(CKK_AES, 32);
    CK_OBJECT_HANDLE back = 0;
    ASSERT_EQ(C_UnwrapKey(h_, &m, wrapping, wrapped.data(), wrapped.size(), plainKey.data(), plainKey.size(), &back),
              CKR_OK);
    EXPECT_EQ(Get(back, CKA_VALUE), value);
    EXPECT_EQ(Get(back, CKA_SENSITIVE), Bytes{0});
    // An unwrapped key was not made on this token, so CKA_LOCAL is 0, unlike a generated key's 1.
    EXPECT_EQ(Get(back, CKA_LOCAL), Bytes{0});
    Attrs sensitive = SecretTemplate(CKK_AES, 32);
    // What the template asks for is kept: the same wrapped bytes give a readable key above and a
    // withheld one here.
    sensitive.Bool(CKA_SENSITIVE, true).Bool(CKA_EXTRACTABLE, false);
    ASSERT_EQ(C_UnwrapKey(h_, &m, wrapping, wrapped.data(), wrapped.size(), sensitive.data(), sensitive.size(), &back),
              CKR_OK);
    EXPECT_EQ(Get(back, CKA_SENSITIVE), Bytes{1});
    EXPECT_EQ(Get(back, CKA_EXTRACTABLE), Bytes{0});
    EXPECT_EQ(Get(back, CKA_VALUE), Bytes{0xEE});  // withheld
    // A generic secret takes the whole plaintext.
    Attrs generic = SecretTemplate(CKK_GENERIC_SECRET);
    ASSERT_EQ(C_UnwrapKey(h_, &m, wrapping, wrapped.data(), wrapped.size(), generic.data(), generic.size(), &back),
              CKR_OK);
    EXPECT_EQ(Get(back, CKA_VALUE), value);
}

TEST_F(P11KeyMgmt, WrapAndUnwrapRefusals)
{
    const Bytes kek(16, 0x21), iv(16, 0), value(16, 0x5a);
    const CK_OBJECT_HANDLE wrapping = SecretKey(CKK_AES, kek), target = SecretKey(CKK_AES, value);
    // The same value as the target, but not extractable, so the refusal to wrap it can come from
    // that attribute alone.
    const CK_OBJECT_HANDLE locked = SecretKey(CKK_AES, value, false);
    CK_MECHANISM pad = {CKM_AES_CBC_PAD, const_cast<uint8_t*>(iv.data()), iv.size()};
    CK_MECHANISM oaep = {CKM_RSA_PKCS_OAEP, nullptr, 0};
    CK_ULONG len = 64;
    Bytes out(64);
    EXPECT_EQ(C_WrapKey(h_, &pad, wrapping, locked, out.data(), &len), CKR_KEY_NOT_WRAPPABLE);
    // An RSA mechanism with an AES wrapping key is reported as a key that cannot be wrapped,
    // although the target is the one that wraps without trouble further down.
    EXPECT_EQ(C_WrapKey(h_, &oaep, wrapping, target, out.data(), &len), CKR_KEY_NOT_WRAPPABLE);
    EXPECT_EQ(C_WrapKey(h_, &pad, 0, target, out.data(), &len), CKR_WRAPPING_KEY_HANDLE_INVALID);
    EXPECT_EQ(C_WrapKey(h_, &pad, wrapping, 0, out.data(), &len), CKR_KEY_HANDLE_INVALID);
    // Handles that name no object: each key's own code.
    const CK_OBJECT_HANDLE nothing = 0x80000077;
    EXPECT_EQ(C_WrapKey(h_, &pad, nothing, target, out.data(), &len), CKR_WRAPPING_KEY_HANDLE_INVALID);
    EXPECT_EQ(C_WrapKey(h_, &pad, wrapping, nothing, out.data(), &len), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(C_WrapKey(h_, nullptr, wrapping, target, out.data(), &len), CKR_MECHANISM_INVALID);
    EXPECT_EQ(C_WrapKey(h_, &pad, wrapping, target, out.data(), nullptr), CKR_ARGUMENTS_BAD);
    Attrs noWrap = SecretTemplate(CKK_AES);
    noWrap.Add(CKA_VALUE, kek).Bool(CKA_WRAP, false);
    // This wrapping key has the right type and value; CKA_WRAP alone forbids its use.
    EXPECT_EQ(C_WrapKey(h_, &pad, Create(noWrap), target, out.data(), &len), CKR_KEY_FUNCTION_NOT_PERMITTED);

    // Wrapping while an encryption runs in the session: refused, the encryption goes on.
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    ASSERT_EQ(C_EncryptInit(h_, &ecb, wrapping), CKR_OK);
    Bytes part(16, 1);
    CK_ULONG partLen = out.size();
    // A whole block, so that nothing is left over and the ECB encryption can finish without
    // padding after the refused wrap.
    ASSERT_EQ(C_EncryptUpdate(h_, part.data(), part.size(), out.data(), &partLen), CKR_OK);
    // len is both input and output, and earlier calls may have changed it, so it is set to the
    // buffer's size again before each wrap that should get past that check.
    len = out.size();
    EXPECT_EQ(C_WrapKey(h_, &pad, wrapping, target, out.data(), &len), CKR_OPERATION_ACTIVE);
    partLen = out.size();
    EXPECT_EQ(C_EncryptFinal(h_, out.data(), &partLen), CKR_OK);

    len = out.size();
    ASSERT_EQ(C_WrapKey(h_, &pad, wrapping, target, out.data(), &len), CKR_OK);
    // The 16-byte value and its padding block make 32 bytes. The unwrap refusals below start from
    // this valid wrapping.
    const Bytes wrapped(out.begin(), out.begin() + len);
    CK_OBJECT_HANDLE key = 0;
    Attrs empty;
    EXPECT_EQ(C_UnwrapKey(h_, &pad, wrapping, const_cast<uint8_t*>(wrapped.data()), wrapped.size(), nullptr, 0, &key),
              CKR_TEMPLATE_INCOMPLETE);
    Attrs noType;
    noType.Ulong(CKA_CLASS, CKO_SECRET_KEY);
    EXPECT_EQ(C_UnwrapKey(h_, &pad, wrapping, const_cast<uint8_t*>(wrapped.data()), wrapped.size(), noType.data(),
                          noType.size(), &key),
              CKR_TEMPLATE_INCOMPLETE);
    Attrs aes = SecretTemplate(CKK_AES, 16);
    // Unwrapping tells the two bad handles apart: 0 gets the wrapping-key code, and a handle that
    // names nothing gets the unwrapping-key code just below.
    EXPECT_EQ(C_UnwrapKey(h_, &pad, 0, const_cast<uint8_t*>(wrapped.data()), wrapped.size(), aes.data(), aes.size(),
                          &key),
              CKR_WRAPPING_KEY_HANDLE_INVALID);
    EXPECT_EQ(C_UnwrapKey(h_, &pad, nothing, const_cast<uint8_t*>(wrapped.data()), wrapped.size(), aes.data(),
                          aes.size(), &key),
              CKR_UNWRAPPING_KEY_HANDLE_INVALID);
    Attrs privateKey;
    privateKey.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Bool(CKA_TOKEN, false);
    // An RSA mechanism with an AES unwrapping key: for unwrapping this is a key type error, where
    // C_WrapKey above reported the target key instead.
    CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(C_UnwrapKey(h_, &rsa, wrapping, const_cast<uint8_t*>(wrapped.data()), wrapped.size(), privateKey.data(),
                          privateKey.size(), &key),
              CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT);
    // A plaintext that is not a key for the template, and a corrupted wrapping.
    Attrs des3 = SecretTemplate(CKK_DES3);
    // Decryption succeeds here and gives 16 bytes, but a DES3 key needs 24, so it is the plaintext
    // that is refused.
    EXPECT_EQ(C_UnwrapKey(h_, &pad, wrapping, const_cast<uint8_t*>(wrapped.data()), wrapped.size(), des3.data(),
                          des3.size(), &key),
              CKR_WRAPPED_KEY_INVALID);
    Bytes broken = wrapped;
    // One changed bit in the last cipher block scrambles the whole block on decryption, and that
    // block holds the padding.
    broken.back() ^= 0x40;
    EXPECT_EQ(C_UnwrapKey(h_, &pad, wrapping, broken.data(), broken.size(), aes.data(), aes.size(), &key),
              CKR_WRAPPED_KEY_INVALID);
    // 31 bytes are not whole AES blocks. That has its own code, apart from the one for a wrapping
    // of valid length that does not decrypt to a key.
    Bytes cut(wrapped.begin(), wrapped.end() - 1);
    EXPECT_EQ(C_UnwrapKey(h_, &pad, wrapping, cut.data(), cut.size(), aes.data(), aes.size(), &key),
              CKR_WRAPPED_KEY_LEN_RANGE)
        << "not a multiple of the block";
    // The handle was 0 before the first unwrap, so none of the refusals wrote one.
    EXPECT_EQ(key, 0u);
}

TEST_F(P11KeyMgmt, RsaPrivateKeyWrapsAsTheFixedDerLayout)
{
    const Bytes kek(16, 0x77), iv(16, 0x01);
    const CK_OBJECT_HANDLE wrapping = SecretKey(CKK_AES, kek);
    Attrs rsa;
    // The components of a toy key, complete because wrapping needs each of them. The modulus is
    // stored as the single byte c1 and is wrapped as 0201c1, with no zero byte put in front.
    rsa.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, false)
        .Bool(CKA_EXTRACTABLE, true).Bool(CKA_SENSITIVE, false)
        .Add(CKA_MODULUS, Hex("c1")).Add(CKA_PUBLIC_EXPONENT, Hex("010001")).Add(CKA_PRIVATE_EXPONENT, Hex("55"))
        .Add(CKA_PRIME_1, Hex("0b")).Add(CKA_PRIME_2, Hex("0d")).Add(CKA_EXPONENT_1, Hex("07"))
        .Add(CKA_EXPONENT_2, Hex("05")).Add(CKA_COEFFICIENT, Hex("03"));
    const CK_OBJECT_HANDLE key = Create(rsa);
    CK_MECHANISM pad = {CKM_AES_CBC_PAD, const_cast<uint8_t*>(iv.data()), iv.size()};
    Bytes wrapped(128);
    CK_ULONG len = wrapped.size();
    ASSERT_EQ(C_WrapKey(h_, &pad, wrapping, key, wrapped.data(), &len), CKR_OK);
    // The encoding has 2 + 53 = 55 bytes, so the padded result is 64 long. It is decrypted with
    // OpenSSL below to compare the layout itself.
    wrapped.resize(len);
    // Integers as stored, the trailing NULL inside the outer SEQUENCE.
    EXPECT_EQ(OpenSslCbc(EVP_aes_128_cbc(), kek, iv, wrapped, true),
              Hex("3035020100300d06092a864886f70d0101010500041f301d0201000201c10203010001020155"
                  "02010b02010d0201070201050201030500"));
    CK_MECHANISM cbc = {CKM_AES_CBC, const_cast<uint8_t*>(iv.data()), iv.size()};
    len = 128;
    // CKM_AES_CBC adds no padding, and the 55-byte encoding does not fill whole blocks of 16.
    EXPECT_EQ(C_WrapKey(h_, &cbc, wrapping, key, wrapped.data(), &len), CKR_KEY_NOT_WRAPPABLE);
    // Unwrapped as a private key: the components come back.
    Attrs back;
    // No key type is given; for a private key the template is complete without it, unlike the
    // secret key template without a type, which is refused as incomplete.
    back.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Bool(CKA_TOKEN, false);
    CK_OBJECT_HANDLE restored = 0;
    ASSERT_EQ(C_UnwrapKey(h_, &pad, wrapping, wrapped.data(), wrapped.size(), back.data(), back.size(), &restored),
              CKR_OK);
    EXPECT_EQ(Get(restored, CKA_MODULUS), Hex("c1"));
    EXPECT_EQ(Get(restored, CKA_PRIVATE_EXPONENT), Hex("55"));
}

TEST_F(P11KeyMgmt, DerivationRefusalsBeforeTheCard)
{
    const Bytes p256Params = Hex("06082a8648ce3d030107");
    Bytes point(65, 0x11);
    point[0] = 0x04;
    Attrs ec;
    ec.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_EC).Bool(CKA_TOKEN, false).Bool(CKA_DERIVE, true)
        .Add(CKA_EC_PARAMS, p256Params);
    // The attribute holds the point as an OCTET STRING, 0x41 being its 65 bytes, while the
    // mechanism parameter below passes the point raw.
    Bytes ecPoint = {0x04, 0x41};
    ecPoint.insert(ecPoint.end(), point.begin(), point.end());
    ec.Add(CKA_EC_POINT, ecPoint);
    Attrs rsa;
    rsa.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, false).Bool(CKA_DERIVE, true)
        .Add(CKA_MODULUS, Bytes(128, 0xC5)).Add(CKA_PUBLIC_EXPONENT, Hex("010001"));
    // The same curve and point as the first key but without CKA_DERIVE, so the refusal can come
    // from that alone.
    Attrs ecNoDerive;
    ecNoDerive.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_EC).Bool(CKA_TOKEN, false)
        .Add(CKA_EC_PARAMS, p256Params).Add(CKA_EC_POINT, ecPoint);
    const CK_OBJECT_HANDLE ecKey = Create(ec), rsaKey = Create(rsa), plainEc = Create(ecNoDerive);
    auto params = [&](CK_ULONG kdf) {
        // The structure points at the local point buffer, which has to outlive the table. There is
        // no shared data, in the SHA-1 rows either.
        CK_ECDH1_DERIVE_PARAMS p = {kdf, 0, nullptr, point.size(), point.data()};
        return p;
    };
    Attrs secret = SecretTemplate(CKK_GENERIC_SECRET);
    struct Case {
        const char* name;
        CK_OBJECT_HANDLE base;
        CK_MECHANISM_TYPE mechanism;
        CK_ECDH1_DERIVE_PARAMS p;
        // The length the mechanism states for its parameter. The row with 20 passes a full
        // structure but states less than its size.
        size_t paramLen;
        // The SHA-1 row shows what a request in good order meets: its KDF is accepted, and it
        // fails because the base key is a session object and not on the card. KDF 5 ends in the
        // same code by its number alone.
        CK_RV rv;
    } cases[] = {
        {"rsa base key", rsaKey, CKM_ECDH1_DERIVE, params(CKD_NULL), sizeof(CK_ECDH1_DERIVE_PARAMS),
         CKR_KEY_TYPE_INCONSISTENT},
        {"kdf 5", ecKey, CKM_ECDH1_DERIVE, params(5), sizeof(CK_ECDH1_DERIVE_PARAMS), CKR_FUNCTION_NOT_SUPPORTED},
        {"no CKA_DERIVE", plainEc, CKM_ECDH1_DERIVE, params(CKD_NULL), sizeof(CK_ECDH1_DERIVE_PARAMS),
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"short parameter", ecKey, CKM_ECDH1_DERIVE, params(CKD_NULL), 20, CKR_MECHANISM_PARAM_INVALID},
        {"ssl3 derivation", ecKey, CKM_SSL3_MASTER_KEY_DERIVE, params(CKD_NULL), sizeof(CK_ECDH1_DERIVE_PARAMS),
         CKR_MECHANISM_PARAM_INVALID},
        {"unlisted", ecKey, CKM_ECDH1_COFACTOR_DERIVE, params(CKD_NULL), sizeof(CK_ECDH1_DERIVE_PARAMS),
         CKR_MECHANISM_INVALID},
        {"session key, not on the card", ecKey, CKM_ECDH1_DERIVE, params(CKD_SHA1_KDF),
         sizeof(CK_ECDH1_DERIVE_PARAMS), CKR_FUNCTION_NOT_SUPPORTED},
        {"no such base key", 0x80000077, CKM_ECDH1_DERIVE, params(CKD_NULL), sizeof(CK_ECDH1_DERIVE_PARAMS),
         CKR_KEY_HANDLE_INVALID},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        CK_MECHANISM m = {c.mechanism, &c.p, c.paramLen};
        CK_OBJECT_HANDLE key = 0x99;
        EXPECT_EQ(C_DeriveKey(h_, &m, c.base, secret.data(), secret.size(), &key), c.rv);
        // An unlisted mechanism is refused before the handle is touched, so 0x99 stays. The other
        // refusals come later and set it to 0.
        EXPECT_EQ(key, c.rv == CKR_MECHANISM_INVALID ? 0x99u : 0u);
    }
}

// Lengths a caller states beyond what the mechanism takes are refused
// before anything reads the bytes they claim, the log included: an ECDH
// public point, an IV, a digest's parameter, each a short buffer with a
// stated length of 0xFFFFFFFF. The ring shows none of their bytes; the
// sanitizer build sees any read past them.
TEST_F(P11KeyMgmt, LyingLengthsAreRefusedBeforeAnythingReadsThem)
{
    CKyShmLogger reader;
    ASSERT_EQ(reader.Open(true), 0u);
    auto ringHex = [&reader] {  // upper-case letters and digits only: hex in any spacing
        std::string squashed;
        static KyLogRecord rec;
        // Reads until the ring has nothing new, so each call returns the text logged since the
        // call before it.
        while (reader.Read(&rec))
            for (const char* c = rec.message; *c; ++c)
                if (isalnum(static_cast<unsigned char>(*c))) squashed += char(toupper(static_cast<unsigned char>(*c)));
        return squashed;
    };
    const CK_OBJECT_HANDLE aes = SecretKey(CKK_AES, Bytes(16, 0x11));
    const Bytes point = Hex("04C1C2C3C4C5C6C7C8C9");
    const Bytes iv = Hex("A1A2A3A4A5A6A7A8A9AAABACADAEAFB0");
    const Bytes digestParam = Hex("D1D2D3D4D5D6D7D8");
    // The buffers behind this length have 8 to 16 bytes, so using the stated length would read far
    // past their ends.
    const CK_ULONG kLie = 0xFFFFFFFF;
    // Here the false length sits inside the structure, while the mechanism states the structure's
    // true size; the OAEP label is built the same way. For the IV and the digest parameter the
    // mechanism's own length is false.
    CK_ECDH1_DERIVE_PARAMS ecdh = {CKD_NULL, 0, nullptr, kLie, const_cast<uint8_t*>(point.data())};
    Attrs secret = SecretTemplate(CKK_GENERIC_SECRET);
    const Bytes label = Hex("E1E2E3E4E5E6E7E8");
    CK_RSA_PKCS_OAEP_PARAMS oaep = {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, const_cast<uint8_t*>(label.data()),
                                    kLie};
    Attrs rsaPublic;
    rsaPublic.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, false)
        .Bool(CKA_ENCRYPT, true).Add(CKA_MODULUS, Bytes(128, 0xC5)).Add(CKA_PUBLIC_EXPONENT, Hex("010001"));
    const CK_OBJECT_HANDLE rsa = Create(rsaPublic);
    const struct {
        const char* name;
        // A reference to one of the buffers above, kept so that the log can be searched for
        // exactly the bytes whose length was misstated.
        const Bytes& claimed;
        std::function<CK_RV()> call;
    } cases[] = {
        {"ECDH public point", point,
         [&] {
             CK_MECHANISM m = {CKM_ECDH1_DERIVE, &ecdh, sizeof ecdh};
             CK_OBJECT_HANDLE key = 0;
             // The base key is an AES key, which cannot derive by ECDH. The expected code is still
             // the parameter's, so the length is judged before the key type.
             return C_DeriveKey(h_, &m, aes, secret.data(), secret.size(), &key);
         }},
        {"AES-CBC IV", iv,
         [&] {
             CK_MECHANISM m = {CKM_AES_CBC, const_cast<uint8_t*>(iv.data()), kLie};
             return C_EncryptInit(h_, &m, aes);
         }},
        {"digest parameter", digestParam,
         [&] {
             CK_MECHANISM m = {CKM_SHA256, const_cast<uint8_t*>(digestParam.data()), kLie};
             return C_DigestInit(h_, &m);
         }},
        {"OAEP label", label,
         [&] {
             CK_MECHANISM m = {CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep};
             return C_EncryptInit(h_, &m, rsa);
         }},
    };
    // Throws away what creating the keys has logged, so the first case sees its own lines only.
    ringHex();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), CKR_MECHANISM_PARAM_INVALID);
        std::string claimed;
        // Two upper-case digits per byte, the high half first, which is the form that ringHex
        // leaves behind.
        for (uint8_t b : c.claimed) claimed += "0123456789ABCDEF"[b >> 4], claimed += "0123456789ABCDEF"[b & 15];
        const std::string text = ringHex();
        // Without proof that the call was logged, not finding the bytes would prove nothing.
        // "START" is the start line's word after the change to upper case.
        EXPECT_NE(text.find("START"), std::string::npos) << "the ring shows the call";
        EXPECT_EQ(text.find(claimed), std::string::npos) << "the claimed bytes were read into the log";
    }
    reader.Close();
}

// Every CBC mechanism takes the IV of its block, and only that.
TEST_F(P11KeyMgmt, EachCbcMechanismTakesItsIv)
{
    const struct {
        CK_MECHANISM_TYPE mechanism;
        CK_ULONG keyType;
        size_t keyLen, ivLen;
    } rows[] = {
        {CKM_DES3_CBC, CKK_DES3, 24, 8},          {CKM_DES3_CBC_PAD, CKK_DES3, 24, 8},
        {CKM_AES_CBC, CKK_AES, 16, 16},           {CKM_AES_CBC_PAD, CKK_AES, 16, 16},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mechanism);
        const CK_OBJECT_HANDLE key = SecretKey(r.keyType, Bytes(r.keyLen, 0x3C));
        // One buffer serves both attempts: stated at its full size it is one byte too long (17 for
        // AES, 9 for DES3), stated as ivLen it fits.
        Bytes iv(r.ivLen + 1, 0x5A);
        CK_MECHANISM longer = {r.mechanism, iv.data(), iv.size()};
        EXPECT_EQ(C_EncryptInit(h_, &longer, key), CKR_MECHANISM_PARAM_INVALID);
        CK_MECHANISM m = {r.mechanism, iv.data(), r.ivLen};
        ASSERT_EQ(C_EncryptInit(h_, &m, key), CKR_OK);
        // 16 bytes are whole blocks for both DES3 and AES, so the mechanisms without padding
        // accept them too.
        Bytes data(16, 0x77), out(64);
        CK_ULONG outLen = out.size();
        // The one-shot call also ends the operation; otherwise the next row could not start one.
        EXPECT_EQ(C_Encrypt(h_, data.data(), data.size(), out.data(), &outLen), CKR_OK);
    }
}

// The ECDH parameter is a structure of pointers: the log ring shows the
// public point it names, never the addresses it holds.
TEST_F(P11KeyMgmt, TheEcdhParameterIsLoggedAsItsPointNotItsAddresses)
{
    CKyShmLogger reader;
    ASSERT_EQ(reader.Open(true), 0u);
    auto drain = [&reader] {
        std::string all;
        static KyLogRecord rec;
        while (reader.Read(&rec)) all += std::string(rec.message) + "\n";
        std::string squashed;  // upper case, no separators: hex in any spacing
        for (char c : all)
            if (isalnum(static_cast<unsigned char>(c))) squashed += char(toupper(static_cast<unsigned char>(c)));
        return squashed;
    };
    drain();
    Bytes point(65);
    // Rising values make the point easy to tell from anything else in the ring. Byte 0 is then
    // replaced by the uncompressed mark.
    for (size_t i = 0; i < point.size(); ++i) point[i] = uint8_t(0x30 + i);
    point[0] = 0x04;
    Bytes shared = Hex("5a5a5a5a5a5a5a5a");
    // Both lengths are true here, so the parameter is in order and its point can be logged.
    CK_ECDH1_DERIVE_PARAMS p = {CKD_NULL, shared.size(), shared.data(), point.size(), point.data()};
    CK_MECHANISM m = {CKM_ECDH1_DERIVE, &p, sizeof p};
    Attrs secret = SecretTemplate(CKK_GENERIC_SECRET);
    CK_OBJECT_HANDLE key = 0;
    // The base key does not exist, so the derivation has to fail; what counts is the text that the
    // attempt leaves in the log.
    EXPECT_NE(C_DeriveKey(h_, &m, 0x80000077, secret.data(), secret.size(), &key), CKR_OK);
    const std::string text = drain();
    reader.Close();
    auto hex = [](const uint8_t* b, size_t n) {
        static const char kDigits[] = "0123456789ABCDEF";
        std::string s;
        for (size_t i = 0; i < n; ++i) {
            s += kDigits[b[i] >> 4];
            s += kDigits[b[i] & 15];
        }
        return s;
    };
    // The underscore of C_DeriveKey is dropped with the other separators, hence the spelling.
    ASSERT_NE(text.find("CDERIVEKEY"), std::string::npos) << "the ring shows the call";
    EXPECT_NE(text.find(hex(point.data(), point.size())), std::string::npos) << "the public point is shown";
    for (const void* address : {static_cast<const void*>(point.data()), static_cast<const void*>(shared.data())}) {
        const uintptr_t value = reinterpret_cast<uintptr_t>(address);
        // The address is searched for as its bytes lie in memory, which is how a plain dump of the
        // structure would show it.
        EXPECT_EQ(text.find(hex(reinterpret_cast<const uint8_t*>(&value), sizeof value)), std::string::npos)
            << "an address in the log";
    }
}

// Key values pass through generation, wrapping, unwrapping, ciphers and
// HMACs; the log ring shows the calls and none of the values.
TEST_F(P11KeyMgmt, NoKeyValueReachesTheLogRing)
{
    CKyShmLogger reader;
    ASSERT_EQ(reader.Open(true), 0u);
    auto drain = [&reader] {
        std::string all;
        static KyLogRecord rec;
        while (reader.Read(&rec)) all += std::string(rec.message) + "\n";
        // The text is kept as logged, because the name of a call is looked up in it first; the
        // form for the hex search is made afterwards.
        return all;
    };
    drain();
    const Bytes kek = Hex("0f1e2d3c4b5a69788796a5b4c3d2e1f0"), iv(16, 0x11);
    const Bytes hmacKey = Hex("c0ffee00112233445566778899aabbccddeeff01");
    const CK_OBJECT_HANDLE wrapping = SecretKey(CKK_AES, kek), mac = SecretKey(CKK_GENERIC_SECRET, hmacKey);
    CK_OBJECT_HANDLE generated = 0;
    // The generated key is the token's known pattern, so its value can be searched for without
    // ever reading it through a call that might log it.
    ASSERT_EQ(Generate(CKM_AES_KEY_GEN, SecretTemplate(0, 32), &generated), CKR_OK);
    CK_MECHANISM pad = {CKM_AES_CBC_PAD, const_cast<uint8_t*>(iv.data()), iv.size()};
    Bytes wrapped(64);
    CK_ULONG len = wrapped.size();
    ASSERT_EQ(C_WrapKey(h_, &pad, wrapping, generated, wrapped.data(), &len), CKR_OK);
    wrapped.resize(len);
    // Unwrapping brings back the generated key's value under a second handle, so one search
    // pattern covers both keys.
    Attrs back = SecretTemplate(CKK_AES, 32);
    CK_OBJECT_HANDLE unwrapped = 0;
    ASSERT_EQ(C_UnwrapKey(h_, &pad, wrapping, wrapped.data(), wrapped.size(), back.data(), back.size(), &unwrapped),
              CKR_OK);
    const Bytes plain(48, 0x42);
    // Two cuts send pieces of 16, 7 and 25 bytes, so the update and final calls are logged as
    // well. The output is not needed.
    Cipher(false, CKM_AES_CBC_PAD, unwrapped, iv, plain, {16, 7});
    CK_MECHANISM hmac = {CKM_SHA_1_HMAC, nullptr, 0};
    ASSERT_EQ(C_SignInit(h_, &hmac, mac), CKR_OK);
    Bytes out(20);
    len = out.size();
    ASSERT_EQ(C_Sign(h_, const_cast<uint8_t*>(plain.data()), plain.size(), out.data(), &len), CKR_OK);
    const std::string text = drain();
    reader.Close();
    // Shows that the ring did record these calls, since an empty log would pass the search below.
    ASSERT_NE(text.find("C_UnwrapKey"), std::string::npos) << "the ring shows no key-management call";
    std::string squashed;  // upper case, no separators: hex in any spacing
    for (char c : text)
        if (isalnum(static_cast<unsigned char>(c))) squashed += char(toupper(static_cast<unsigned char>(c)));
    auto hex = [](const Bytes& b) {
        static const char kDigits[] = "0123456789ABCDEF";
        std::string s;
        for (uint8_t v : b) {
            s += kDigits[v >> 4];
            s += kDigits[v & 15];
        }
        return s;
    };
    for (const Bytes& secret : {kek, hmacKey, TokenRandom(32)}) {
        SCOPED_TRACE(hex(secret));
        // 16 digits are the first 8 bytes of the value, so a dump that is cut short after them is
        // found too.
        EXPECT_EQ(squashed.find(hex(secret).substr(0, 16)), std::string::npos);
    }
}

}  // namespace
