// The operation frame on the frame's test token: the mechanism table and its
// information, the argument and state rules of the operation entry points,
// when an operation ends, the C_SignInit retries, private keys and logins,
// published digest vectors one-shot and in parts, and C_DigestKey.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "LogLines.h"
#include "P11Fixture.h"
#include "P11Objects.h"

using namespace ViZevuDorera::p11;
using namespace pivtest;

namespace {

using Bytes = std::vector<uint8_t>;
// PKCS #11 requires the serial flag on every session that is opened; the second flag makes the
// session read/write.
constexpr CK_FLAGS kRW = CKF_SERIAL_SESSION | CKF_RW_SESSION;

// Reads two digits per byte, so "0608" gives the bytes 6 and 8 and an empty string gives no bytes.
// An odd digit at the end is dropped, and std::stoul throws when a pair does not start with a
// hexadecimal digit.
Bytes Hex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Copies the characters without a terminating zero, so "abc" is three bytes, as the published
// vectors need.
Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// One stored attribute record: type, length (both four bytes little-endian), value.
Bytes Record(uint32_t type, const Bytes& value)
{
    // For example, CKA_TOKEN (type 1) with the one-byte value 1 becomes 01 00 00 00, 01 00 00 00,
    // 01: nine bytes in all.
    const uint32_t n = uint32_t(value.size());
    Bytes r = {uint8_t(type), uint8_t(type >> 8), uint8_t(type >> 16), uint8_t(type >> 24),
               uint8_t(n),    uint8_t(n >> 8),    uint8_t(n >> 16),    uint8_t(n >> 24)};
    r.insert(r.end(), value.begin(), value.end());
    return r;
}

// Stored numbers take four bytes, little-endian, whatever the size of CK_ULONG on the platform:
// CKK_EC, which is 3, becomes 03 00 00 00. Copying a CK_ULONG directly would give eight bytes on
// 64-bit Linux.
Bytes Ulong4(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// Every EC token key below gets these parameters, so the three differ only in class and permitted
// use.
const Bytes kP256Params = Hex("06082a8648ce3d030107");

// A token key of the test token (its store keeps any attribute blob).
Bytes TokenEcKey(CK_OBJECT_CLASS cls, bool usage)
{
    // The usage flag turns on only the operation that fits the class: a private key gets CKA_SIGN,
    // a public key CKA_VERIFY, and with usage false both are 0. The blob has neither a private
    // value nor a public point, so these keys serve the checks at initialisation and the state
    // rules, not real signatures.
    Bytes blob;
    for (const Bytes& r : {Record(CKA_CLASS, Ulong4(uint32_t(cls))), Record(CKA_KEY_TYPE, Ulong4(CKK_EC)),
                           Record(CKA_TOKEN, {1}), Record(CKA_PRIVATE, {uint8_t(cls == CKO_PRIVATE_KEY)}),
                           Record(CKA_SIGN, {uint8_t(usage && cls == CKO_PRIVATE_KEY)}),
                           Record(CKA_VERIFY, {uint8_t(usage && cls == CKO_PUBLIC_KEY)}),
                           Record(CKA_EC_PARAMS, kP256Params)})
        blob.insert(blob.end(), r.begin(), r.end());
    return blob;
}

// SetUp stores the keys under these handles, and the tests pass them straight to the entry points
// without searching for the objects first.
constexpr CK_OBJECT_HANDLE kPrivKey = 0x075FFF41;
// The same private key with CKA_SIGN false, for the refusal by permission.
constexpr CK_OBJECT_HANDLE kPrivKeyNoSign = 0x075FFF42;
constexpr CK_OBJECT_HANDLE kPubKey = 0x075FFF43;

// Gives each test an initialised library with one card and three EC token keys. The helpers make
// session objects and start operations; each test opens its own sessions, and logs in only where
// it needs a private key.
class P11Ops : public P11Test {
protected:
    // The card and its objects are in place before C_Initialize, so the library finds them from
    // its first look at the token.
    void SetUp() override
    {
        P11Test::SetUp();
        AddCard("Key 00 00");
        {
            // The inner block releases the script's lock before C_Initialize is called; the
            // library does not run while the test holds it.
            std::lock_guard<std::mutex> hold(Script().lock);
            Script().objects[kPrivKey] = TokenEcKey(CKO_PRIVATE_KEY, true);
            Script().objects[kPrivKeyNoSign] = TokenEcKey(CKO_PRIVATE_KEY, false);
            Script().objects[kPubKey] = TokenEcKey(CKO_PUBLIC_KEY, true);
        }
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a
        // library that did not start.
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    }
    // Makes a session object that is not private, so it needs no login and no place on the token.
    // The decrypt argument becomes CKA_DECRYPT, which lets a test ask for a key that must be
    // refused. If creation fails, the failure is recorded and the handle returned is normally
    // still 0, which is no valid handle.
    CK_OBJECT_HANDLE SecretKey(CK_SESSION_HANDLE h, CK_KEY_TYPE type, const Bytes& value, bool decrypt = true)
    {
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_BBOOL no = CK_FALSE, dec = decrypt ? CK_TRUE : CK_FALSE;
        CK_ATTRIBUTE a[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &no, 1},
                            {CKA_PRIVATE, &no, 1},
                            {CKA_DECRYPT, &dec, 1},
                            {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()}};
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(C_CreateObject(h, a, 6, &handle), CKR_OK);
        return handle;
    }
    // The modulus is 128 equal bytes, which is 1024 bits in size but no real key; callers need
    // only an object of RSA type. The exponent 01 00 01 is 65537, most significant byte first.
    CK_OBJECT_HANDLE RsaPublicKey(CK_SESSION_HANDLE h)
    {
        CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
        CK_KEY_TYPE type = CKK_RSA;
        CK_BBOOL no = CK_FALSE;
        Bytes modulus(128, 0xC5), exponent = {1, 0, 1};
        CK_ATTRIBUTE a[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &no, 1},
                            {CKA_MODULUS, modulus.data(), modulus.size()},
                            {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()}};
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(C_CreateObject(h, a, 5, &handle), CKR_OK);
        return handle;
    }
    static CK_RV DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_TYPE type)
    {
        CK_MECHANISM m = {type, nullptr, 0};
        return C_DigestInit(h, &m);
    }
    // The parameter is taken by value because the mechanism structure wants a writable pointer. An
    // empty one is sent as a null pointer with length 0, which means no parameter.
    static CK_RV SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, Bytes param = {})
    {
        CK_MECHANISM m = {type, param.empty() ? nullptr : param.data(), param.size()};
        return C_SignInit(h, &m, key);
    }
    // One complete digest: start, then the one-shot call. The 64 bytes hold the longest digest
    // used here, SHA-512, and the result is cut to the length reported, so comparing it checks the
    // length too. The one-shot call ends the operation, so the session can be used again at once.
    static Bytes Digest(CK_SESSION_HANDLE h, CK_MECHANISM_TYPE type, Bytes data)
    {
        EXPECT_EQ(DigestInit(h, type), CKR_OK);
        Bytes out(64);
        CK_ULONG n = out.size();
        EXPECT_EQ(C_Digest(h, data.data(), data.size(), out.data(), &n), CKR_OK);
        out.resize(n);
        return out;
    }
};

// ---- The mechanism table ----

TEST_F(P11Ops, MechanismListHasSeventyInTheTablesOrder)
{
    // A null list asks only for the number of entries.
    CK_ULONG count = 0;
    ASSERT_EQ(C_GetMechanismList(1, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 70u);
    std::vector<CK_MECHANISM_TYPE> list(70);
    // One entry too few: the call refuses and sets the count to the 70 it needs, so a caller can
    // allocate and try again.
    count = 69;
    EXPECT_EQ(C_GetMechanismList(1, list.data(), &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 70u);
    count = 70;
    ASSERT_EQ(C_GetMechanismList(1, list.data(), &count), CKR_OK);
    // The set drops duplicates, so a size of 70 proves that no mechanism is listed twice.
    EXPECT_EQ(std::set<CK_MECHANISM_TYPE>(list.begin(), list.end()).size(), 70u);
    // First, a few in the middle and last, as the table gives them.
    EXPECT_EQ(list[0], CKM_RSA_PKCS_KEY_PAIR_GEN);
    EXPECT_EQ(list[6], CKM_RSA_PKCS);
    EXPECT_EQ(list[29], 0x80000000u);
    EXPECT_EQ(list[37], CKM_SHA_1);
    EXPECT_EQ(list[61], 0x10005u);
    EXPECT_EQ(list[66], CKM_EC_KEY_PAIR_GEN);
    EXPECT_EQ(list[69], CKM_ECDSA_SHA1);
    // Every listed mechanism has its information.
    for (CK_MECHANISM_TYPE type : list) {
        // Zeroed for each mechanism, so flags from the one before cannot satisfy the check below.
        CK_MECHANISM_INFO info{};
        EXPECT_EQ(C_GetMechanismInfo(1, type, &info), CKR_OK) << std::hex << type;
        EXPECT_TRUE(info.flags & CKF_HW) << std::hex << type;
    }

    // Without a count there is nowhere to report the size, even when a list is given.
    EXPECT_EQ(C_GetMechanismList(1, list.data(), nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_GetMechanismList(9, nullptr, &count), CKR_SLOT_ID_INVALID);
}

TEST_F(P11Ops, MechanismInformationRows)
{
    // The flags are sums of the CKF_ bits. 0x60301 is hardware (1), encrypt (0x100), decrypt
    // (0x200), wrap (0x20000) and unwrap (0x40000); 0x2801 is hardware, sign (0x800) and verify
    // (0x2000); 0x401 is hardware and digest. A key range of 0 to 0 goes with mechanisms for which
    // no size is given.
    const struct {
        CK_MECHANISM_TYPE type;
        CK_ULONG min, max;
        CK_FLAGS flags;
    } rows[] = {
        {CKM_AES_CBC, 0, 0, 0x60301},
        {CKM_EC_KEY_PAIR_GEN, 256, 521, 0x10001},
        {CKM_RSA_PKCS, 1024, 4096, 0x67B01},
        {CKM_RSA_PKCS_OAEP, 1024, 4096, 0x60301},
        {CKM_SHA256_RSA_PKCS_PSS, 1024, 4096, 0x2801},
        {CKM_GENERIC_SECRET_KEY_GEN, 0, 256, 0x8001},
        {CKM_SHA256, 0, 0, 0x401},
        {CKM_MD2, 0, 0, 0x401},
        {CKM_SHA512_HMAC_GENERAL, 0, 0, 0x2801},
        {CKM_SSL3_MASTER_KEY_DERIVE, 48, 48, 0x80001},
        {CKM_SSL3_SHA1_MAC, 384, 384, 0x2801},
        {0x80000011, 32, 32, 0x60301},
        {0x8FFFFFFF, 16, 16, 0x60301},
        {0x10004, 256, 256, 0x2801},
        {0x10009, 0, 0, 0x10001},
        {CKM_ECDSA, 256, 521, 0x2801},
    };
    for (const auto& row : rows) {
        CK_MECHANISM_INFO info{};
        // Asserted, because after a failed call the fields below would only be the zeros set
        // above.
        ASSERT_EQ(C_GetMechanismInfo(1, row.type, &info), CKR_OK) << std::hex << row.type;
        EXPECT_EQ(info.ulMinKeySize, row.min) << std::hex << row.type;
        EXPECT_EQ(info.ulMaxKeySize, row.max) << std::hex << row.type;
        EXPECT_EQ(info.flags, row.flags) << std::hex << row.type;
    }
    CK_MECHANISM_INFO info{};
    EXPECT_EQ(C_GetMechanismInfo(1, CKM_IDEA_ECB, &info), CKR_MECHANISM_INVALID);
    EXPECT_EQ(C_GetMechanismInfo(1, 0x142 /* CDMF CBC: the symmetric family's, not listed */, &info),
              CKR_MECHANISM_INVALID);
    EXPECT_EQ(C_GetMechanismInfo(1, CKM_AES_CBC, nullptr), CKR_ARGUMENTS_BAD);
    // Finalised by hand to show that the same request, valid a moment ago, is now refused because
    // the library is not running.
    C_Finalize(nullptr);
    EXPECT_EQ(C_GetMechanismInfo(1, CKM_AES_CBC, &info), CKR_CRYPTOKI_NOT_INITIALIZED);
    CK_ULONG count = 0;
    EXPECT_EQ(C_GetMechanismList(1, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// ---- Arguments, in the order each entry point checks them ----

TEST_F(P11Ops, ArgumentsAreRefusedBeforeTheSession)
{
    const CK_SESSION_HANDLE h = Open(1, kRW);
    CK_MECHANISM m = {CKM_SHA256, nullptr, 0};
    // One small buffer stands in for data, signature and output alike; in these cases only the
    // pointers and lengths are judged.
    CK_BYTE b[8] = {};
    CK_ULONG n = sizeof b;
    // The order of the table matters: no initialisation in it succeeds, so the idle cases further
    // down really meet a session without an operation. Entry points differ in what they report:
    // C_EncryptInit has a separate error for session, mechanism and key, while C_DecryptInit
    // answers CKR_ARGUMENTS_BAD for all three. An empty part is accepted by C_SignUpdate even with
    // nothing under way, but refused by C_VerifyUpdate.
    const struct {
        const char* what;
        std::function<CK_RV()> call;
        CK_RV expected;
    } cases[] = {
        {"EncryptInit hSession 0", [&] { return C_EncryptInit(0, &m, 5); }, CKR_SESSION_HANDLE_INVALID},
        {"EncryptInit no mechanism", [&] { return C_EncryptInit(h, nullptr, 5); }, CKR_MECHANISM_INVALID},
        {"EncryptInit hKey 0", [&] { return C_EncryptInit(h, &m, 0); }, CKR_KEY_HANDLE_INVALID},
        {"Encrypt no data", [&] { return C_Encrypt(h, nullptr, 1, b, &n); }, CKR_ARGUMENTS_BAD},
        {"Encrypt length 0", [&] { return C_Encrypt(h, b, 0, b, &n); }, CKR_ARGUMENTS_BAD},
        {"EncryptUpdate no length", [&] { return C_EncryptUpdate(h, b, 1, b, nullptr); }, CKR_ARGUMENTS_BAD},
        {"EncryptFinal no length", [&] { return C_EncryptFinal(h, b, nullptr); }, CKR_ARGUMENTS_BAD},
        {"DecryptInit no mechanism", [&] { return C_DecryptInit(h, nullptr, 5); }, CKR_ARGUMENTS_BAD},
        {"DecryptInit hSession 0", [&] { return C_DecryptInit(0, &m, 5); }, CKR_ARGUMENTS_BAD},
        {"DecryptInit hKey 0", [&] { return C_DecryptInit(h, &m, 0); }, CKR_ARGUMENTS_BAD},
        {"Decrypt hSession 0", [&] { return C_Decrypt(0, b, 1, b, &n); }, CKR_ARGUMENTS_BAD},
        {"DecryptUpdate length 0", [&] { return C_DecryptUpdate(h, b, 0, b, &n); }, CKR_ARGUMENTS_BAD},
        {"DecryptFinal no length", [&] { return C_DecryptFinal(h, b, nullptr); }, CKR_ARGUMENTS_BAD},
        {"SignInit no mechanism", [&] { return C_SignInit(h, nullptr, 5); }, CKR_MECHANISM_INVALID},
        {"SignInit hKey 0", [&] { return C_SignInit(h, &m, 0); }, CKR_KEY_HANDLE_INVALID},
        {"Sign no length", [&] { return C_Sign(h, b, 1, b, nullptr); }, CKR_ARGUMENTS_BAD},
        {"SignUpdate no part", [&] { return C_SignUpdate(h, nullptr, 1); }, CKR_ARGUMENTS_BAD},
        {"SignUpdate empty part", [&] { return C_SignUpdate(h, b, 0); }, CKR_OK},
        {"SignFinal no length", [&] { return C_SignFinal(h, b, nullptr); }, CKR_ARGUMENTS_BAD},
        {"SignRecoverInit no mechanism", [&] { return C_SignRecoverInit(h, nullptr, 5); }, CKR_MECHANISM_INVALID},
        {"SignRecoverInit unlisted", [&] {
             // The answer is about the mechanism although no object was created under handle 5, so
             // the mechanism is judged before the key is missed.
             CK_MECHANISM idea = {CKM_IDEA_ECB, nullptr, 0};
             return C_SignRecoverInit(h, &idea, 5);
         }, CKR_MECHANISM_INVALID},
        {"SignRecover no data", [&] { return C_SignRecover(h, nullptr, 1, b, &n); }, CKR_ARGUMENTS_BAD},
        {"VerifyInit no mechanism", [&] { return C_VerifyInit(h, nullptr, 5); }, CKR_MECHANISM_INVALID},
        {"VerifyInit hKey 0", [&] { return C_VerifyInit(h, &m, 0); }, CKR_KEY_HANDLE_INVALID},
        {"Verify empty signature", [&] { return C_Verify(h, b, 1, b, 0); }, CKR_ARGUMENTS_BAD},
        {"VerifyUpdate empty part", [&] { return C_VerifyUpdate(h, b, 0); }, CKR_ARGUMENTS_BAD},
        {"VerifyFinal no signature", [&] { return C_VerifyFinal(h, nullptr, 4); }, CKR_ARGUMENTS_BAD},
        {"VerifyRecoverInit hKey 0", [&] { return C_VerifyRecoverInit(h, &m, 0); }, CKR_KEY_HANDLE_INVALID},
        {"VerifyRecover no length", [&] { return C_VerifyRecover(h, b, 1, b, nullptr); }, CKR_ARGUMENTS_BAD},
        {"DigestInit no mechanism", [&] { return C_DigestInit(h, nullptr); }, CKR_MECHANISM_INVALID},
        {"Digest no length", [&] { return C_Digest(h, b, 1, b, nullptr); }, CKR_ARGUMENTS_BAD},
        {"Digest data null with a length", [&] { return C_Digest(h, nullptr, 4, b, &n); }, CKR_ARGUMENTS_BAD},
        {"DigestUpdate no part", [&] { return C_DigestUpdate(h, nullptr, 3); }, CKR_ARGUMENTS_BAD},
        {"DigestKey hKey 0", [&] { return C_DigestKey(h, 0); }, CKR_KEY_HANDLE_INVALID},
        {"DigestFinal no length", [&] { return C_DigestFinal(h, b, nullptr); }, CKR_ARGUMENTS_BAD},
        // Past the arguments, nothing is under way.
        {"Encrypt idle", [&] { return C_Encrypt(h, b, 1, b, &n); }, CKR_OPERATION_NOT_INITIALIZED},
        {"EncryptFinal idle", [&] { return C_EncryptFinal(h, b, &n); }, CKR_OPERATION_NOT_INITIALIZED},
        {"Decrypt idle", [&] { return C_Decrypt(h, b, 1, b, &n); }, CKR_OPERATION_NOT_INITIALIZED},
        {"Sign idle", [&] { return C_Sign(h, b, 1, b, &n); }, CKR_OPERATION_NOT_INITIALIZED},
        {"SignFinal idle", [&] { return C_SignFinal(h, b, &n); }, CKR_OPERATION_NOT_INITIALIZED},
        {"SignRecover idle", [&] { return C_SignRecover(h, b, 1, b, &n); }, CKR_OPERATION_NOT_INITIALIZED},
        {"Verify idle", [&] { return C_Verify(h, b, 1, b, 1); }, CKR_OPERATION_NOT_INITIALIZED},
        {"VerifyFinal idle", [&] { return C_VerifyFinal(h, b, 1); }, CKR_OPERATION_NOT_INITIALIZED},
        {"VerifyRecover idle", [&] { return C_VerifyRecover(h, b, 1, b, &n); }, CKR_OPERATION_NOT_INITIALIZED},
        {"Digest idle", [&] { return C_Digest(h, b, 1, b, &n); }, CKR_OPERATION_NOT_INITIALIZED},
        {"DigestUpdate idle", [&] { return C_DigestUpdate(h, b, 1); }, CKR_OPERATION_NOT_INITIALIZED},
        {"DigestKey idle", [&] { return C_DigestKey(h, 5); }, CKR_OPERATION_NOT_INITIALIZED},
        {"DigestFinal idle", [&] { return C_DigestFinal(h, b, &n); }, CKR_OPERATION_NOT_INITIALIZED},
        {"Sign unknown session", [&] { return C_Sign(0x10077, b, 1, b, &n); }, CKR_SESSION_HANDLE_INVALID},
    };
    // The cases are lambdas that capture by reference, so each call runs here, in table order, and
    // all of them share the same n.
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;

    C_Finalize(nullptr);
    // The session handle went with the library, yet the answer is that the library is not
    // initialised: that check comes before the session is looked up.
    EXPECT_EQ(C_EncryptInit(h, &m, 5), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_Sign(h, b, 1, b, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_DigestInit(h, &m), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_DigestKey(h, 5), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// ---- Digests ----

TEST_F(P11Ops, PublishedDigestVectors)
{
    const CK_SESSION_HANDLE h = Open(1, kRW);
    // The empty message is one of the vectors: the one-shot call must accept length 0, while a
    // null pointer with a non-zero length is refused in the argument cases above.
    const struct {
        CK_MECHANISM_TYPE type;
        std::string message;
        std::string digest;
    } vectors[] = {
        // RFC 1321, A.5
        {CKM_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {CKM_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {CKM_MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        // FIPS 180 examples
        {CKM_SHA_1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {CKM_SHA_1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {CKM_SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {CKM_SHA384, "abc",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {CKM_SHA512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        // The SM3 standard's first example
        {0x10005, "abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(Digest(h, v.type, Text(v.message)), Hex(v.digest)) << std::hex << v.type << " " << v.message;
        // In parts of one byte each, then the final.
        ASSERT_EQ(DigestInit(h, v.type), CKR_OK);
        // For the empty message the loop does nothing, so the final follows the initialisation
        // directly and must give the digest of no data.
        for (uint8_t c : v.message) ASSERT_EQ(C_DigestUpdate(h, &c, 1), CKR_OK);
        Bytes out(64);
        CK_ULONG n = out.size();
        ASSERT_EQ(C_DigestFinal(h, out.data(), &n), CKR_OK);
        // Cutting to the reported length makes the comparison fail on a wrong length as well as on
        // wrong bytes.
        out.resize(n);
        EXPECT_EQ(out, Hex(v.digest)) << "in parts: " << std::hex << v.type << " " << v.message;
    }
}

// A part of a streamed digest costs the call's two records, its arguments
// in the start line's record: a 3 MB file fed in 64-byte parts writes no more.
TEST_F(P11Ops, EachDigestPartWritesItsArgumentsInTheStartRecord)
{
    const CK_SESSION_HANDLE h = Open(1, kRW);
    // Started before the log capture below, so the records of the initialisation stay out of the
    // count.
    ASSERT_EQ(DigestInit(h, CKM_SHA512), CKR_OK);
    const Bytes part(64, 0x5A);
    pivtest::LogLines log;
    ASSERT_EQ(C_DigestUpdate(h, const_cast<CK_BYTE*>(part.data()), part.size()), CKR_OK);
    std::vector<std::string> call;  // this call's records, whatever else the process logged
    // Keeps the records that name the call and also everything from P11Library.cpp, so an extra
    // record written there without the call's name would still raise the count above two.
    for (const pivtest::LogLine& r : log.Drain())
        if (r.message.find("C_DigestUpdate") != std::string::npos || r.file == "P11Library.cpp")
            call.push_back(r.message);
    char start[160];
    // The expected text is built with the real session handle, padded to eight hexadecimal digits.
    // The part length 0x40 is the 64 bytes of the part.
    snprintf(start, sizeof start,
             "++++++C_DigestUpdate : start(hard)\n...........hSession: 0x%08lX\n...........part len: 0x00000040",
             static_cast<unsigned long>(h));
    // Asserted before the records are indexed, since reading call[0] or call[1] of a shorter list
    // would be undefined.
    ASSERT_EQ(call.size(), 2u);
    EXPECT_EQ(call[0], start);
    EXPECT_EQ(call[1], "------C_DigestUpdate : end (OK)");
    Bytes out(64);
    CK_ULONG n = out.size();
    EXPECT_EQ(C_DigestFinal(h, out.data(), &n), CKR_OK);
}

TEST_F(P11Ops, MultiPartDigestOfALongMessageMatchesTheOneShot)
{
    const CK_SESSION_HANDLE h = Open(1, kRW);
    Bytes message(100000);
    // The pattern repeats only every 256 bytes, so a part that was dropped, repeated or taken from
    // a slightly wrong offset changes the digest.
    for (size_t i = 0; i < message.size(); ++i) message[i] = uint8_t(i * 7 + 3);
    const CK_MECHANISM_TYPE digests[] = {CKM_MD5, CKM_SHA_1, CKM_SHA256, CKM_SHA384, CKM_SHA512, 0x10005};
    for (CK_MECHANISM_TYPE type : digests) {
        const Bytes whole = Digest(h, type, message);
        ASSERT_EQ(DigestInit(h, type), CKR_OK);
        // The parts grow as 1, 4, 13, 40, 121 and so on, and so begin at offsets 0, 1, 5, 18, 58,
        // 179, which puts their borders at many places within a hash block. The step is added to
        // the offset before it grows. The eleventh part starts at 44281 and would be 88573 bytes
        // long; std::min cuts it to the 55719 that are left.
        for (size_t at = 0, step = 1; at < message.size(); at += step, step = step * 3 + 1)
            ASSERT_EQ(C_DigestUpdate(h, message.data() + at, std::min(step, message.size() - at)), CKR_OK);
        Bytes parts(64);
        CK_ULONG n = parts.size();
        ASSERT_EQ(C_DigestFinal(h, parts.data(), &n), CKR_OK);
        parts.resize(n);
        EXPECT_EQ(parts, whole) << std::hex << type;
    }
}

// A digest sends nothing to the card, so its calls open no card transaction
// (a round trip to the PC/SC service each); a call that reads the token still does.
TEST_F(P11Ops, DigestCallsOpenNoCardTransaction)
{
    const CK_SESSION_HANDLE h = Open(1, kRW);
    // Read after the session is open, so transactions needed for opening it are not counted
    // against the digests.
    const int before = pcsc_.transactions();
    Bytes abc = Text("abc");
    const Bytes expected = Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Digest(h, CKM_SHA256, abc), expected);
    ASSERT_EQ(DigestInit(h, CKM_SHA256), CKR_OK);
    // Iterates by reference because C_DigestUpdate takes a pointer to writable bytes; this is also
    // why abc is not const here.
    for (uint8_t& c : abc) ASSERT_EQ(C_DigestUpdate(h, &c, 1), CKR_OK);
    Bytes out(32);
    CK_ULONG n = out.size();
    ASSERT_EQ(C_DigestFinal(h, out.data(), &n), CKR_OK);
    EXPECT_EQ(out, expected);
    // The state rules still hold without the card: no operation, no step.
    EXPECT_EQ(C_DigestUpdate(h, abc.data(), 3), CKR_OPERATION_NOT_INITIALIZED);
    // Setting the low bits turns the handle into one that names no open session, and finding that
    // out must not touch the card either.
    EXPECT_EQ(C_DigestUpdate(h | 0x7F, abc.data(), 3), CKR_SESSION_HANDLE_INVALID);
    // Equality over the whole stretch covers the one-shot digest, the digest in parts and the two
    // refused calls together.
    EXPECT_EQ(pcsc_.transactions(), before);

    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof cls}};
    ASSERT_EQ(C_FindObjectsInit(h, find, 1), CKR_OK);
    // The counter has to move for a call that reads the token; otherwise the equality above could
    // hold just because nothing was being counted.
    EXPECT_GT(pcsc_.transactions(), before);
    EXPECT_EQ(C_FindObjectsFinal(h), CKR_OK);
}

TEST_F(P11Ops, DigestSizeQueriesAndStateRules)
{
    const CK_SESSION_HANDLE h = Open(1, kRW);
    const Bytes abc = Text("abc");
    const Bytes expected = Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Filled with a known byte, so a refused call that wrote into the buffer can be noticed.
    Bytes out(64, 0xEE);

    // A size query and a short buffer keep the operation; the full call ends it.
    ASSERT_EQ(DigestInit(h, CKM_SHA256), CKR_OK);
    // The second mechanism is a signature, not a digest, yet the answer is that an operation is
    // active: the state is checked before the mechanism. The digest already started goes on
    // undisturbed.
    EXPECT_EQ(DigestInit(h, CKM_SHA1_RSA_PKCS), CKR_OPERATION_ACTIVE);
    CK_ULONG n = 0;
    // Bytes(abc) is a temporary writable copy, needed because the interface takes a non-const
    // pointer; it lives until the call has returned. The null output makes this a size query.
    ASSERT_EQ(C_Digest(h, Bytes(abc).data(), 3, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 32u);
    // One byte less than the 32 of SHA-256, the closest length that must still be refused.
    n = 31;
    ASSERT_EQ(C_Digest(h, Bytes(abc).data(), 3, out.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 32u);
    // The first byte is still the filler, so nothing of the digest was written into the short
    // buffer.
    EXPECT_EQ(out[0], 0xEE);
    n = out.size();
    ASSERT_EQ(C_Digest(h, Bytes(abc).data(), 3, out.data(), &n), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), expected);
    EXPECT_EQ(C_Digest(h, Bytes(abc).data(), 3, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);

    // After an update the one-shot form is refused (0x90) and the operation
    // survives it; the final, with its own size query, completes.
    ASSERT_EQ(DigestInit(h, CKM_SHA256), CKR_OK);
    ASSERT_EQ(C_DigestUpdate(h, Bytes(abc).data(), 3), CKR_OK);
    // Large enough for the result, so the refusal below cannot be about the buffer.
    n = out.size();
    EXPECT_EQ(C_Digest(h, Bytes(abc).data(), 3, out.data(), &n), CKR_OPERATION_ACTIVE);
    n = 0;
    ASSERT_EQ(C_DigestFinal(h, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 32u);
    n = 1;
    // A short buffer leaves the final repeatable, just as it does for the one-shot call; only the
    // full call after it ends the operation.
    ASSERT_EQ(C_DigestFinal(h, out.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 32u);
    n = out.size();
    ASSERT_EQ(C_DigestFinal(h, out.data(), &n), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), expected);
    EXPECT_EQ(C_DigestFinal(h, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);

    // Listed without a digest family, unlisted, or not a digest at all.
    EXPECT_EQ(DigestInit(h, CKM_MD2), CKR_MECHANISM_INVALID);
    EXPECT_EQ(DigestInit(h, CKM_IDEA_ECB), CKR_MECHANISM_INVALID);
    EXPECT_EQ(DigestInit(h, CKM_SHA256_HMAC), CKR_MECHANISM_INVALID);
    // The token bridge's own digests (none, MD5 || SHA-1) are no digest mechanisms.
    EXPECT_EQ(DigestInit(h, 0x80000014), CKR_MECHANISM_INVALID);
    EXPECT_EQ(DigestInit(h, 0x80770001), CKR_MECHANISM_INVALID);
    // None of them left an operation behind.
    EXPECT_EQ(C_DigestUpdate(h, Bytes(abc).data(), 3), CKR_OPERATION_NOT_INITIALIZED);
    // A complete digest after all the refusals shows that the session is still usable.
    EXPECT_EQ(Digest(h, CKM_SHA256, abc), expected);

    // Digests of two sessions run apart.
    const CK_SESSION_HANDLE other = Open(1, kRW);
    // Both operations are open at once, and the MD5 is finished between the update and the final
    // of the SHA-256. If the sessions shared a context, at least one of the two results would be
    // wrong.
    ASSERT_EQ(DigestInit(h, CKM_SHA256), CKR_OK);
    ASSERT_EQ(DigestInit(other, CKM_MD5), CKR_OK);
    ASSERT_EQ(C_DigestUpdate(h, Bytes(abc).data(), 3), CKR_OK);
    n = out.size();
    ASSERT_EQ(C_Digest(other, Bytes(abc).data(), 3, out.data(), &n), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), Hex("900150983cd24fb0d6963f7d28e17f72"));
    n = out.size();
    ASSERT_EQ(C_DigestFinal(h, out.data(), &n), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), expected);
    // Closing a session with a digest under way frees it.
    ASSERT_EQ(DigestInit(other, CKM_SHA512), CKR_OK);
    EXPECT_EQ(C_CloseSession(other), CKR_OK);
}

TEST_F(P11Ops, DigestKeyFeedsASecretKeysValue)
{
    const CK_SESSION_HANDLE h = Open(1, kRW);
    // The key's value is the message itself, so the digest can be checked against a published
    // vector without the test ever reading the key back.
    const CK_OBJECT_HANDLE secret = SecretKey(h, CKK_GENERIC_SECRET, Text("abc"));
    // FIPS 180's "abc" again, with the message coming from the key.
    ASSERT_EQ(DigestInit(h, CKM_SHA256), CKR_OK);
    ASSERT_EQ(C_DigestKey(h, secret), CKR_OK);
    Bytes out(64);
    CK_ULONG n = out.size();
    ASSERT_EQ(C_DigestFinal(h, out.data(), &n), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n),
              Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));

    // Between data parts: SHA-1 of "ab" + "c" + "abc" + "dbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"
    const std::string rest = "dbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    // The key supplies the first 3 characters and the update the other 53; together they are the
    // 56-character message in the vectors above. This shows that key values and data parts feed
    // the same running hash.
    ASSERT_EQ(DigestInit(h, CKM_SHA_1), CKR_OK);
    ASSERT_EQ(C_DigestKey(h, secret), CKR_OK);
    ASSERT_EQ(C_DigestUpdate(h, Text(rest).data(), rest.size()), CKR_OK);
    n = out.size();
    ASSERT_EQ(C_DigestFinal(h, out.data(), &n), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), Hex("84983e441c3bd26ebaae4aa1f95129e5e54670f1"));

    // An RSA key is not digestible, and the refusal ends the digest.
    const CK_OBJECT_HANDLE rsa = RsaPublicKey(h);
    ASSERT_EQ(DigestInit(h, CKM_SHA256), CKR_OK);
    EXPECT_EQ(C_DigestKey(h, rsa), CKR_KEY_INDIGESTIBLE);
    EXPECT_EQ(C_DigestFinal(h, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
    // This can succeed only because the refusal ended the digest before it; an operation left open
    // would give CKR_OPERATION_ACTIVE.
    ASSERT_EQ(DigestInit(h, CKM_SHA256), CKR_OK);
    // The same refusal for a key stored on the token, where the RSA key was a session object.
    EXPECT_EQ(C_DigestKey(h, kPubKey), CKR_KEY_INDIGESTIBLE);
    ASSERT_EQ(DigestInit(h, CKM_SHA256), CKR_OK);
    // A handle that names nothing is a bad key handle for this call.
    EXPECT_EQ(C_DigestKey(h, 0x80000077), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(C_DigestFinal(h, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(P11Ops, AnOperationEndsEvenWhenTheSessionCannotBeLocked)
{
    const CK_SESSION_HANDLE h = Open(1, kRW);
    // A decryption is used because, unlike a digest, its steps need the token.
    const CK_OBJECT_HANDLE key = SecretKey(h, CKK_AES, Bytes(16, 0x11));
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    Bytes block(16, 0x22), out(32);
    CK_ULONG n = out.size();
    ASSERT_EQ(C_DecryptInit(h, &ecb, key), CKR_OK);
    // Succeeds, so the operation is truly under way before the lock is made to fail.
    ASSERT_EQ(C_DecryptUpdate(h, block.data(), 16, out.data(), &n), CKR_OK);
    // Another client holds the card: the token cannot be locked for the next
    // call that needs it. A digest sends nothing to the card and goes on.
    pcsc_.FailNextBegin(SCARD_E_SHARING_VIOLATION);
    // The digest opens no transaction and so does not use up the failure set above; that is still
    // waiting for the C_DecryptUpdate below. It also shows that a digest can run in a session
    // while a decryption is open.
    EXPECT_EQ(Digest(h, CKM_SHA256, Text("abc")),
              Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    n = out.size();
    // This call meets the failed lock. The exact error is left open; what counts is that the
    // operation is gone afterwards, so the caller has to start again.
    EXPECT_NE(C_DecryptUpdate(h, block.data(), 16, out.data(), &n), CKR_OK);
    n = out.size();
    EXPECT_EQ(C_DecryptFinal(h, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
    // An initialisation that cannot lock starts nothing.
    pcsc_.FailNextBegin(SCARD_E_SHARING_VIOLATION);
    EXPECT_NE(C_DecryptInit(h, &ecb, key), CKR_OK);
    n = out.size();
    EXPECT_EQ(C_DecryptFinal(h, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
    // The same mechanism and key now work, so the refusal before came from the lock and from
    // nothing left behind.
    EXPECT_EQ(C_DecryptInit(h, &ecb, key), CKR_OK);
}

// ---- Signature initialisation and state (ECDSA is initialised by the frame itself) ----

TEST_F(P11Ops, PrivateKeysServeOnlyALoggedInSession)
{
    const CK_SESSION_HANDLE h = Open(1, kRW);
    // The key permits signing and the mechanism is valid; only the login is missing.
    EXPECT_EQ(SignInit(h, CKM_ECDSA, kPrivKey), CKR_USER_NOT_LOGGED_IN);
    // Verification with the public key needs no login.
    CK_MECHANISM ecdsa = {CKM_ECDSA, nullptr, 0};
    ASSERT_EQ(C_VerifyInit(h, &ecdsa, kPubKey), CKR_OK);
    // A second C_VerifyInit is refused while the first is open.
    EXPECT_EQ(C_VerifyInit(h, &ecdsa, kPubKey), CKR_OPERATION_ACTIVE);
    // The verification context is the signature's: a C_Verify ends it whatever its result.
    CK_BYTE data[32] = {}, sig[64] = {};
    // An all-zero signature cannot verify. The test asks only for some failure, since the rule
    // here is that the operation ends.
    EXPECT_NE(C_Verify(h, data, sizeof data, sig, sizeof sig), CKR_OK);
    EXPECT_EQ(C_VerifyFinal(h, sig, sizeof sig), CKR_OPERATION_NOT_INITIALIZED);

    ASSERT_EQ(Login(h, CKU_USER, "123456"), CKR_OK);
    // The call refused above now succeeds with nothing changed but the login.
    EXPECT_EQ(SignInit(h, CKM_ECDSA, kPrivKey), CKR_OK);
    // A signature under way allows the context-specific login, not another one.
    EXPECT_EQ(Login(h, CKU_CONTEXT_SPECIFIC, "123456"), CKR_OK);
    // The session has a signature open, so it may not log out. The operation survives the refusal,
    // which the next steps depend on.
    EXPECT_EQ(C_Logout(h), CKR_FUNCTION_FAILED);
    // Logged out through another session meanwhile: the step is refused and the operation ends.
    const CK_SESSION_HANDLE other = Open(1, kRW);
    // This session has no operation of its own, so its logout succeeds although the first one is
    // still signing. The login belongs to the token and not to one session, so the first session
    // loses it too.
    ASSERT_EQ(C_Logout(other), CKR_OK);
    CK_ULONG n = sizeof sig;
    // The login is checked again at this step, not only at initialisation; a signature started
    // while logged in cannot be finished after a logout.
    EXPECT_EQ(C_Sign(h, data, sizeof data, sig, &n), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(C_SignFinal(h, sig, &n), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(P11Ops, SignatureInitialisationChecks)
{
    const CK_SESSION_HANDLE h = Open(1, kRW);
    ASSERT_EQ(Login(h, CKU_USER, "123456"), CKR_OK);
    const CK_OBJECT_HANDLE secret = SecretKey(h, CKK_GENERIC_SECRET, Text("abc"));
    // Most cases use the key that may sign, so that what is refused is the mechanism or its
    // parameter. The login above matters as well: without it the private keys would be refused for
    // that reason first.
    const struct {
        const char* what;
        CK_MECHANISM_TYPE mechanism;
        CK_OBJECT_HANDLE key;
        Bytes param;
        CK_RV expected;
    } cases[] = {
        {"no CKA_SIGN", CKM_ECDSA, kPrivKeyNoSign, {}, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"a public key cannot sign", CKM_ECDSA, kPubKey, {}, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"ECDSA takes no parameter", CKM_ECDSA, kPrivKey, {1, 2}, CKR_MECHANISM_PARAM_INVALID},
        {"SM2 signature refused at initialisation", 0x10004, kPrivKey, {}, CKR_MECHANISM_INVALID},
        {"a digest does not sign", CKM_SHA256, kPrivKey, {}, CKR_MECHANISM_INVALID},
        {"unlisted", CKM_IDEA_ECB, kPrivKey, {}, CKR_MECHANISM_INVALID},
        {"no such key", CKM_ECDSA, 0x80000055, {}, CKR_KEY_HANDLE_INVALID},
        {"ECDSA_SHA1 with a secret key", CKM_ECDSA_SHA1, secret, {}, CKR_KEY_TYPE_INCONSISTENT},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SignInit(h, c.mechanism, c.key, c.param), c.expected) << c.what;
        // A refused initialisation leaves nothing under way.
        CK_ULONG n = 0;
        // Checked in every round: an operation left open would also disturb the next case, whose
        // initialisation would meet an active operation instead of its own error.
        EXPECT_EQ(C_SignFinal(h, nullptr, &n), CKR_OPERATION_NOT_INITIALIZED) << c.what;
    }
    // Decryption with a key whose CKA_DECRYPT is false.
    const CK_OBJECT_HANDLE aes = SecretKey(h, CKK_AES, Bytes(16, 7), false);
    // Sixteen bytes is the IV length AES-CBC requires, so mechanism and parameter are in order and
    // only the key's permission is left to refuse.
    Bytes iv(16);
    CK_MECHANISM cbc = {CKM_AES_CBC, iv.data(), iv.size()};
    EXPECT_EQ(C_DecryptInit(h, &cbc, aes), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

TEST_F(P11Ops, SecondSignInitWaitsForTheFirstThenGivesUp)
{
    const CK_SESSION_HANDLE h = Open(1, kRW);
    ASSERT_EQ(Login(h, CKU_USER, "123456"), CKR_OK);
    ASSERT_EQ(SignInit(h, CKM_ECDSA, kPrivKey), CKR_OK);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SignInit(h, CKM_ECDSA, kPrivKey), CKR_OPERATION_ACTIVE);
    // Twenty retries 50 ms apart.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
    // Another session signs meanwhile without waiting.
    const CK_SESSION_HANDLE other = Open(1, kRW);
    // The first session's signature is still open here, so an active operation blocks only the
    // session it belongs to, even with the same key.
    EXPECT_EQ(SignInit(other, CKM_ECDSA, kPrivKey), CKR_OK);
}

TEST_F(P11Ops, UpdatesOfOneShotMechanismsAreNotSupportedAndEndTheOperation)
{
    const CK_SESSION_HANDLE h = Open(1, kRW);
    ASSERT_EQ(Login(h, CKU_USER, "123456"), CKR_OK);
    CK_BYTE part[20] = {};
    CK_ULONG n = 0;
    ASSERT_EQ(SignInit(h, CKM_ECDSA, kPrivKey), CKR_OK);
    // ECDSA takes its whole input in one call, so a part cannot be accepted. The refusal also ends
    // the signature, and the caller has to initialise again before using C_Sign.
    EXPECT_EQ(C_SignUpdate(h, part, sizeof part), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_SignFinal(h, nullptr, &n), CKR_OPERATION_NOT_INITIALIZED);
    // Ended, so a new initialisation does not wait.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(SignInit(h, CKM_ECDSA, kPrivKey), CKR_OK);
    // The limit is the full length of the retries, 20 times 50 ms; an initialisation that had met
    // an open operation would have needed about that long.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50 * 20));
    CK_MECHANISM ecdsa = {CKM_ECDSA, nullptr, 0};
    // The refused logout confirms that the second signature is under way, so the update after it
    // is judged by the mechanism and not by a missing operation.
    ASSERT_EQ(C_Logout(h), CKR_FUNCTION_FAILED);  // still signing
    EXPECT_EQ(C_SignUpdate(h, part, sizeof part), CKR_FUNCTION_NOT_SUPPORTED);
    // Signature and verification share one context, so this can succeed only because the refused
    // update ended the signature.
    ASSERT_EQ(C_VerifyInit(h, &ecdsa, kPubKey), CKR_OK);
    EXPECT_EQ(C_VerifyUpdate(h, part, sizeof part), CKR_FUNCTION_NOT_SUPPORTED);
    // The part serves as a signature of any content: with the operation already ended by the
    // update, the state is reported before the signature is looked at.
    EXPECT_EQ(C_VerifyFinal(h, part, sizeof part), CKR_OPERATION_NOT_INITIALIZED);
}

}  // namespace
