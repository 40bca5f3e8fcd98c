// libpivora.so, unchanged, loaded by this process against the simulated key's
// PIV card and its file-system card: what a standard PKCS#11 caller meets on
// both. Key pairs generated twice under one label, secret keys that must stay
// hidden on every path that makes or changes one, in-place ciphers, destroyed
// key pairs seen by the next process, lengths beyond 32 bits, an over-long SO
// PIN, the result codes of bad ciphertexts, the bit size of RSA public keys,
// and writes that keep what OpenSC wrote on the PIV card in between.
#include "NotCertificates.h"
#include "P11PeerFixture.h"
#include "P11Provider.h"

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <sys/mman.h>
#include <winscard.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

namespace {

using namespace pivtest;
using Bytes = std::vector<uint8_t>;

CK_OBJECT_CLASS kSecretClass = CKO_SECRET_KEY, kPublicClass = CKO_PUBLIC_KEY, kPrivateClass = CKO_PRIVATE_KEY;
CK_KEY_TYPE kAes = CKK_AES, kGeneric = CKK_GENERIC_SECRET, kRsaType = CKK_RSA;
// DER of the OID of P-256.
CK_BYTE kP256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

Bytes FromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

bool Contains(const Bytes& hay, const Bytes& needle)
{
    return !needle.empty() && std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// A certificate for a P-256 public point (CKA_EC_POINT: 04 41 04 X Y), signed
// by a key of its own; its DER and its subject's DER.
bool CertificateFor(const Bytes& ecPoint, Bytes* der, Bytes* subject)
{
    if (ecPoint.size() != 67) return false;
    const Bytes spki = [&] {
        Bytes b = FromHex("3059301306072a8648ce3d020106082a8648ce3d030107034200");
        b.insert(b.end(), ecPoint.begin() + 2, ecPoint.end());
        return b;
    }();
    const unsigned char* p = spki.data();
    EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, long(spki.size()));
    EVP_PKEY* signer = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool ok = pub && signer && cert;
    if (ok) {
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kept"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, pub);
        ok = X509_sign(cert, signer, EVP_sha256()) > 0;
    }
    if (ok) {
        unsigned char* out = nullptr;
        const int n = i2d_X509(cert, &out);
        der->assign(out, out + n);
        OPENSSL_free(out);
        out = nullptr;
        const int m = i2d_X509_NAME(X509_get_subject_name(cert), &out);
        subject->assign(out, out + m);
        OPENSSL_free(out);
    }
    X509_free(cert);
    EVP_PKEY_free(signer);
    EVP_PKEY_free(pub);
    return ok;
}

// A key pair generated on the card; 0 handles when refused.
struct Pair {
    CK_RV rv = CKR_GENERAL_ERROR;
    CK_OBJECT_HANDLE pub = 0, priv = 0;
};

Pair GenerateEc(Provider& m, CK_SESSION_HANDLE h, const std::string& label, CK_BYTE id, bool exchange)
{
    std::vector<CK_ATTRIBUTE> pub = {{CKA_EC_PARAMS, kP256, sizeof kP256}, Bool(CKA_TOKEN, true),
                                     Bool(CKA_ENCRYPT, exchange), Bool(CKA_VERIFY, !exchange),
                                     Text(CKA_LABEL, label)};
    std::vector<CK_ATTRIBUTE> priv = {Bool(CKA_TOKEN, true), Bool(CKA_DECRYPT, exchange), Bool(CKA_DERIVE, exchange),
                                      Bool(CKA_SIGN, !exchange), Text(CKA_LABEL, label)};
    pub.push_back({CKA_ID, &id, 1});
    priv.push_back({CKA_ID, &id, 1});
    CK_MECHANISM mech = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    Pair p;
    p.rv = m.f->C_GenerateKeyPair(h, &mech, pub.data(), pub.size(), priv.data(), priv.size(), &p.pub, &p.priv);
    return p;
}

Pair GenerateRsa(Provider& m, CK_SESSION_HANDLE h, const std::string& label, bool exchange)
{
    CK_ULONG bits = 2048;
    CK_BYTE e[] = {1, 0, 1};
    std::vector<CK_ATTRIBUTE> pub = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e, sizeof e},
                                     Bool(CKA_TOKEN, true), Bool(CKA_ENCRYPT, exchange), Text(CKA_LABEL, label)};
    std::vector<CK_ATTRIBUTE> priv = {Bool(CKA_TOKEN, true), Bool(CKA_DECRYPT, exchange), Bool(CKA_SIGN, true),
                                      Text(CKA_LABEL, label)};
    CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    Pair p;
    p.rv = m.f->C_GenerateKeyPair(h, &mech, pub.data(), pub.size(), priv.data(), priv.size(), &p.pub, &p.priv);
    return p;
}

class CallsPeers : public Pkcs11Peers {
protected:
    void SetUp() override
    {
        Pkcs11Peers::SetUp();
        if (HasFatalFailure()) return;
        m_ = std::make_unique<Provider>(Serial());
        ASSERT_TRUE(m_->found);
        h_ = m_->Open();
        ASSERT_EQ(m_->Login(h_, Pin()), CKR_OK);
    }
    void TearDown() override
    {
        for (const std::string& label : labels_) m_->DestroyLabelled(h_, label);
        m_.reset();
    }
    // The module finalised and initialised again: everything read afresh.
    void Reopen()
    {
        m_.reset();
        m_ = std::make_unique<Provider>(Serial());
        h_ = m_->Open();
        ASSERT_EQ(m_->Login(h_, Pin()), CKR_OK);
    }
    // A label of this test on this card, removed when the test ends.
    std::string Label(const std::string& what)
    {
        labels_.push_back(what + (Piv() ? "-piv" : "-fs"));
        return labels_.back();
    }
    // Every value a caller without the PIN can read, and how many secret
    // keys under the label it finds.
    std::vector<Bytes> PublicValues(const std::string& label, size_t* labelled)
    {
        EXPECT_EQ(m_->f->C_Logout(h_), CKR_OK);
        std::vector<Bytes> values;
        *labelled = m_->Find(h_, {{CKA_CLASS, &kSecretClass, sizeof kSecretClass}, Text(CKA_LABEL, label)}).size();
        for (CK_OBJECT_HANDLE o : m_->Find(h_, {})) {
            CK_RV rv = CKR_OK;
            Bytes v = m_->Attr(h_, o, CKA_VALUE, &rv);
            values.push_back(rv == CKR_OK ? v : Bytes{0});
        }
        EXPECT_EQ(m_->Login(h_, Pin()), CKR_OK);
        return values;
    }
    // The PIV card's public PKCS#11 data objects as a PC/SC client reads them
    // without the PIN: the public data objects and the public secret keys.
    std::vector<Bytes> PivPublicObjects()
    {
        std::vector<Bytes> gets;
        for (uint8_t tag = 0x40; tag <= 0x4B; ++tag)
            gets.push_back({0x00, 0xCB, 0x3F, 0xFF, 0x05, 0x5C, 0x03, 0x5F, 0xFF, tag, 0x00});
        return Raw(gets);
    }
    // APDUs to the PIV applet over PC/SC, outside every middleware; each
    // answer whole (61xx followed) with its status word.
    std::vector<Bytes> Raw(const std::vector<Bytes>& apdus)
    {
        std::vector<Bytes> answers;
        SCARDCONTEXT ctx = 0;
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
        if (SCardConnect(ctx, key_->keyReader().c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) !=
            SCARD_S_SUCCESS) {
            ADD_FAILURE() << "no connection to " << key_->keyReader();
            SCardReleaseContext(ctx);
            return answers;
        }
        auto send = [&](const Bytes& apdu) {
            Bytes reply(4096);
            DWORD len = DWORD(reply.size());
            if (SCardTransmit(card, SCARD_PCI_T1, apdu.data(), DWORD(apdu.size()), nullptr, reply.data(), &len) !=
                SCARD_S_SUCCESS)
                len = 0;
            reply.resize(len);
            return reply;
        };
        send(FromHex("00A404000BA00000030800001000010000"));
        for (const Bytes& apdu : apdus) {
            Bytes reply = send(apdu);
            Bytes all;
            while (reply.size() >= 2 && reply[reply.size() - 2] == 0x61) {
                all.insert(all.end(), reply.begin(), reply.end() - 2);
                reply = send({0x00, 0xC0, 0x00, 0x00, reply.back()});
            }
            all.insert(all.end(), reply.begin(), reply.end());
            answers.push_back(all);
        }
        SCardDisconnect(card, SCARD_LEAVE_CARD);
        SCardReleaseContext(ctx);
        return answers;
    }

    std::unique_ptr<Provider> m_;
    CK_SESSION_HANDLE h_ = 0;
    std::vector<std::string> labels_;
};

// ---- Key pairs ----

// A second generation under a label never replaces the key already in that
// half of the container; the empty half can still be filled.
TEST_P(CallsPeers, ASecondKeyPairUnderOneLabelNeverReplacesTheFirst)
{
    const std::string label = Label("twice");
    const Pair first = GenerateEc(*m_, h_, label, 0x71, false);
    ASSERT_EQ(first.rv, CKR_OK);
    const Bytes point = m_->Attr(h_, first.pub, CKA_EC_POINT);
    ASSERT_EQ(point.size(), 67u);
    // A PIV container is one key slot: its other half has no room of its own.
    const struct {
        const char* name;
        bool exchange;
        CK_RV rv;
    } cases[] = {
        {"the half that holds a key", false, CKR_TEMPLATE_INCONSISTENT},
        {"the empty half", true, Piv() ? CKR_TEMPLATE_INCONSISTENT : CKR_OK},
        {"the other half again", true, CKR_TEMPLATE_INCONSISTENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Pair again = GenerateEc(*m_, h_, label, 0x71, c.exchange);
        EXPECT_EQ(again.rv, c.rv);
        // Read afresh from the card, the first key is as it was, and signs.
        Reopen();
        Provider& fresh = *m_;
        const CK_SESSION_HANDLE h = h_;
        CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
        const auto pubs = fresh.Find(h, {Text(CKA_LABEL, label), {CKA_CLASS, &pubClass, sizeof pubClass},
                                         Bool(CKA_ENCRYPT, false)});
        ASSERT_EQ(pubs.size(), 1u);
        EXPECT_EQ(fresh.Attr(h, pubs[0], CKA_EC_POINT), point);
        const auto privs = fresh.Find(h, {Text(CKA_LABEL, label), {CKA_CLASS, &kPrivateClass, sizeof kPrivateClass},
                                          Bool(CKA_SIGN, true)});
        ASSERT_EQ(privs.size(), 1u);
        CK_MECHANISM ecdsa = {CKM_ECDSA, nullptr, 0};
        Bytes digest(32, 0x5A), sig(64);
        CK_ULONG sigLen = sig.size();
        ASSERT_EQ(fresh.f->C_SignInit(h, &ecdsa, privs[0]), CKR_OK);
        ASSERT_EQ(fresh.f->C_Sign(h, digest.data(), digest.size(), sig.data(), &sigLen), CKR_OK);
        ASSERT_EQ(fresh.f->C_VerifyInit(h, &ecdsa, pubs[0]), CKR_OK);
        EXPECT_EQ(fresh.f->C_Verify(h, digest.data(), digest.size(), sig.data(), sigLen), CKR_OK);
    }
}

// A generated key's usage attributes are what its template asked, read
// afresh from the card, in every key place; a usage the card cannot give
// the key is refused at generation with nothing made.
TEST_P(CallsPeers, GeneratedKeysKeepTheUsageAskedOrAreRefused)
{
    struct Row {
        const char* name;
        bool rsa, sign, decrypt, derive;
        CK_RV rv;
    } rows[] = {
        {"RSA for derivation", true, true, false, true, CKR_TEMPLATE_INCONSISTENT},
        {"RSA signing and decrypting", true, true, true, false, CKR_OK},
        {"RSA decrypting only", true, false, true, false, CKR_OK},
        {"EC signing and deriving", false, true, false, true, CKR_OK},
        {"EC deriving only", false, false, false, true, CKR_OK},
        {"EC signing and deriving again", false, true, false, true, CKR_OK},
        {"EC signing and deriving a third time", false, true, false, true, CKR_OK},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string label = Label("usage-" + std::to_string(++n));
        CK_ULONG bits = 2048;
        CK_BYTE e[] = {1, 0, 1};
        std::vector<CK_ATTRIBUTE> pub = {Bool(CKA_TOKEN, true), Bool(CKA_ENCRYPT, row.decrypt),
                                         Bool(CKA_VERIFY, row.sign), Text(CKA_LABEL, label)};
        if (row.rsa) {
            pub.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
            pub.push_back({CKA_PUBLIC_EXPONENT, e, sizeof e});
        } else {
            pub.push_back({CKA_EC_PARAMS, kP256, sizeof kP256});
        }
        std::vector<CK_ATTRIBUTE> priv = {Bool(CKA_TOKEN, true), Bool(CKA_SIGN, row.sign),
                                          Bool(CKA_DECRYPT, row.decrypt), Bool(CKA_DERIVE, row.derive),
                                          Text(CKA_LABEL, label)};
        CK_MECHANISM mech = {row.rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
        EXPECT_EQ(m_->f->C_GenerateKeyPair(h_, &mech, pub.data(), pub.size(), priv.data(), priv.size(), &hPub, &hPriv),
                  row.rv);
        Reopen();
        const auto privs = m_->Find(h_, {Text(CKA_LABEL, label), {CKA_CLASS, &kPrivateClass, sizeof kPrivateClass}});
        if (row.rv != CKR_OK) {
            EXPECT_EQ(m_->Find(h_, {Text(CKA_LABEL, label)}).size(), 0u) << "nothing made";
            continue;
        }
        ASSERT_EQ(privs.size(), 1u);
        const struct {
            CK_ATTRIBUTE_TYPE type;
            bool asked;
        } usage[] = {{CKA_SIGN, row.sign}, {CKA_DECRYPT, row.decrypt}, {CKA_DERIVE, row.derive}};
        for (const auto& u : usage)
            EXPECT_EQ(m_->Attr(h_, privs[0], u.type), Bytes{CK_BYTE(u.asked)}) << std::hex << u.type;
    }
}

// Containers with nothing in them (what a generation ended between making
// its container and its key leaves; here made by public keys refused for
// want of their private key) until the card takes no more: the next
// generations still find room, each giving such a container back.
TEST_P(CallsPeers, ContainersLeftEmptyDoNotFillTheCard)
{
    const Pair first = GenerateEc(*m_, h_, Label("before-empties"), 0x75, true);
    ASSERT_EQ(first.rv, CKR_OK);
    Bytes point = m_->Attr(h_, first.pub, CKA_EC_POINT);  // a public key under other labels
    ASSERT_EQ(point.size(), 67u);
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE ec = CKK_EC;
    size_t empties = 0;
    CK_RV rv = CKR_FUNCTION_REJECTED;
    for (int i = 0; i < 40 && rv == CKR_FUNCTION_REJECTED; ++i) {
        const std::string label = Label("empty-" + std::to_string(i));
        std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &pubClass, sizeof pubClass}, {CKA_KEY_TYPE, &ec, sizeof ec},
                                       {CKA_EC_PARAMS, kP256, sizeof kP256}, {CKA_EC_POINT, point.data(), point.size()},
                                       Bool(CKA_TOKEN, true), Text(CKA_LABEL, label)};
        CK_OBJECT_HANDLE o = 0;
        rv = m_->f->C_CreateObject(h_, t.data(), t.size(), &o);
        empties += rv == CKR_FUNCTION_REJECTED ? 1 : 0;
    }
    EXPECT_NE(rv, CKR_FUNCTION_REJECTED) << "the card's containers used up";
    EXPECT_GE(empties, 2u);
    Reopen();
    for (int i = 0; i < 2; ++i) {
        const Pair p = GenerateEc(*m_, h_, Label("after-empties-" + std::to_string(i)), CK_BYTE(0x76 + i), true);
        EXPECT_EQ(p.rv, CKR_OK) << i;
    }
}

// ---- Secret keys that must stay hidden ----

enum class Path { Create, Generate, Unwrap, Derive, Copy, Set };

const char* PathName(Path p)
{
    static const char* names[] = {"create", "generate", "unwrap", "derive", "copy", "set"};
    return names[int(p)];
}

// A sensitive or unextractable secret key is a private object on every path:
// asked to be public it is refused, and without CKA_PRIVATE it is private.
// Read back without the PIN nothing shows it, and no public object on the
// card holds its bytes.
TEST_P(CallsPeers, HiddenSecretKeysArePrivateOnEveryPath)
{
    const std::string label = Label("hidden");
    // The derivation's base: a key of the card that agrees keys.
    const Pair base = GenerateEc(*m_, h_, Label("hidden-base"), 0x72, true);
    ASSERT_EQ(base.rv, CKR_OK);
    const Bytes peerPoint = FromHex(
        "04360d5f980a1a5c11d1245ff4fb78361b1ef6692d29382e42f81434525a09afac068105134d0c1c1cec1b512db757162840b4d378829c"
        "11b65ac45631559a657f");
    // The unwrapping key, a session key of this process.
    Bytes kek(16, 0x4B);
    std::vector<CK_ATTRIBUTE> kekTmpl = {{CKA_CLASS, &kSecretClass, sizeof kSecretClass},
                                         {CKA_KEY_TYPE, &kAes, sizeof kAes},
                                         {CKA_VALUE, kek.data(), kek.size()},
                                         Bool(CKA_PRIVATE, false),  // outlives the logouts below
                                         Bool(CKA_UNWRAP, true),
                                         Bool(CKA_ENCRYPT, true)};
    CK_OBJECT_HANDLE kekHandle = 0;
    ASSERT_EQ(m_->f->C_CreateObject(h_, kekTmpl.data(), kekTmpl.size(), &kekHandle), CKR_OK);

    const CK_ATTRIBUTE_TYPE hiding[] = {CKA_SENSITIVE, CKA_EXTRACTABLE};
    enum class Privacy { True, False, Absent };
    const Path paths[] = {Path::Create, Path::Generate, Path::Unwrap, Path::Derive, Path::Copy, Path::Set};
    uint8_t fill = 0x10;
    for (Path path : paths)
        for (CK_ATTRIBUTE_TYPE hide : hiding)
            for (Privacy privacy : {Privacy::True, Privacy::False, Privacy::Absent}) {
                SCOPED_TRACE(std::string(PathName(path)) + (hide == CKA_SENSITIVE ? " sensitive" : " unextractable") +
                             (privacy == Privacy::True ? " private" : privacy == Privacy::False ? " public" : " (no CKA_PRIVATE)"));
                const Bytes value(16, ++fill);
                // What the application asks of the key.
                std::vector<CK_ATTRIBUTE> asked;
                asked.push_back(hide == CKA_SENSITIVE ? Bool(CKA_SENSITIVE, true) : Bool(CKA_EXTRACTABLE, false));
                if (privacy != Privacy::Absent) asked.push_back(Bool(CKA_PRIVATE, privacy == Privacy::True));
                std::vector<CK_ATTRIBUTE> tmpl = {Bool(CKA_TOKEN, true), Text(CKA_LABEL, label)};
                CK_ULONG len16 = 16, len32 = 32;
                CK_OBJECT_HANDLE key = 0;
                CK_RV rv = CKR_GENERAL_ERROR;
                switch (path) {
                case Path::Create:
                    tmpl.insert(tmpl.end(), asked.begin(), asked.end());
                    tmpl.push_back({CKA_CLASS, &kSecretClass, sizeof kSecretClass});
                    tmpl.push_back({CKA_KEY_TYPE, &kAes, sizeof kAes});
                    tmpl.push_back({CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()});
                    rv = m_->f->C_CreateObject(h_, tmpl.data(), tmpl.size(), &key);
                    break;
                case Path::Generate: {
                    tmpl.insert(tmpl.end(), asked.begin(), asked.end());
                    tmpl.push_back({CKA_VALUE_LEN, &len16, sizeof len16});
                    CK_MECHANISM gen = {CKM_AES_KEY_GEN, nullptr, 0};
                    rv = m_->f->C_GenerateKey(h_, &gen, tmpl.data(), tmpl.size(), &key);
                    break;
                }
                case Path::Unwrap: {
                    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
                    Bytes wrapped(16);
                    CK_ULONG wrappedLen = wrapped.size();
                    ASSERT_EQ(m_->f->C_EncryptInit(h_, &ecb, kekHandle), CKR_OK);
                    ASSERT_EQ(m_->f->C_Encrypt(h_, const_cast<uint8_t*>(value.data()), value.size(), wrapped.data(),
                                               &wrappedLen),
                              CKR_OK);
                    tmpl.insert(tmpl.end(), asked.begin(), asked.end());
                    tmpl.push_back({CKA_CLASS, &kSecretClass, sizeof kSecretClass});
                    tmpl.push_back({CKA_KEY_TYPE, &kAes, sizeof kAes});
                    tmpl.push_back({CKA_VALUE_LEN, &len16, sizeof len16});
                    rv = m_->f->C_UnwrapKey(h_, &ecb, kekHandle, wrapped.data(), wrappedLen, tmpl.data(), tmpl.size(),
                                            &key);
                    break;
                }
                case Path::Derive: {
                    CK_ECDH1_DERIVE_PARAMS params = {CKD_NULL, 0, nullptr, peerPoint.size(),
                                                     const_cast<CK_BYTE_PTR>(peerPoint.data())};
                    CK_MECHANISM ecdh = {CKM_ECDH1_DERIVE, &params, sizeof params};
                    tmpl.insert(tmpl.end(), asked.begin(), asked.end());
                    tmpl.push_back({CKA_CLASS, &kSecretClass, sizeof kSecretClass});
                    tmpl.push_back({CKA_KEY_TYPE, &kGeneric, sizeof kGeneric});
                    tmpl.push_back({CKA_VALUE_LEN, &len32, sizeof len32});
                    rv = m_->f->C_DeriveKey(h_, &ecdh, base.priv, tmpl.data(), tmpl.size(), &key);
                    break;
                }
                case Path::Copy: {
                    // A readable public session key copied onto the card: a copy
                    // without CKA_PRIVATE becomes private as it becomes hidden.
                    std::vector<CK_ATTRIBUTE> source = {{CKA_CLASS, &kSecretClass, sizeof kSecretClass},
                                                        {CKA_KEY_TYPE, &kAes, sizeof kAes},
                                                        {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()},
                                                        Bool(CKA_PRIVATE, false)};
                    CK_OBJECT_HANDLE src = 0;
                    ASSERT_EQ(m_->f->C_CreateObject(h_, source.data(), source.size(), &src), CKR_OK);
                    tmpl.insert(tmpl.end(), asked.begin(), asked.end());
                    rv = m_->f->C_CopyObject(h_, src, tmpl.data(), tmpl.size(), &key);
                    m_->f->C_DestroyObject(h_, src);
                    break;
                }
                case Path::Set: {
                    // A readable key on the card, then made hidden.
                    std::vector<CK_ATTRIBUTE> made = tmpl;
                    if (privacy != Privacy::Absent) made.push_back(Bool(CKA_PRIVATE, privacy == Privacy::True));
                    made.push_back({CKA_CLASS, &kSecretClass, sizeof kSecretClass});
                    made.push_back({CKA_KEY_TYPE, &kAes, sizeof kAes});
                    made.push_back({CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()});
                    ASSERT_EQ(m_->f->C_CreateObject(h_, made.data(), made.size(), &key), CKR_OK);
                    rv = m_->f->C_SetAttributeValue(h_, key, asked.data(), 1);
                    break;
                }
                }
                if (privacy == Privacy::False) {
                    EXPECT_EQ(rv, CKR_TEMPLATE_INCONSISTENT);
                    if (path == Path::Set) {  // the key stays as it was: readable
                        CK_RV read = CKR_GENERAL_ERROR;
                        EXPECT_EQ(m_->Attr(h_, key, CKA_VALUE, &read), value);
                        EXPECT_EQ(read, CKR_OK);
                    }
                } else {
                    ASSERT_EQ(rv, CKR_OK);
                    EXPECT_EQ(m_->Attr(h_, key, CKA_PRIVATE), Bytes{1});
                    CK_RV read = CKR_OK;
                    m_->Attr(h_, key, CKA_VALUE, &read);
                    EXPECT_EQ(read, CKR_ATTRIBUTE_SENSITIVE);
                }
                // Without the PIN no object holds the key's bytes, and no secret key
                // shows but the readable one a refused change left as it was.
                const bool leftReadable = path == Path::Set && privacy == Privacy::False;
                size_t labelled = 0;
                const std::vector<Bytes> values = PublicValues(label, &labelled);
                EXPECT_EQ(labelled, leftReadable ? 1u : 0u);
                if (!leftReadable) {
                    for (const Bytes& v : values) EXPECT_FALSE(Contains(v, value));
                    if (Piv()) {
                        for (const Bytes& object : PivPublicObjects()) EXPECT_FALSE(Contains(object, value));
                    }
                }
                m_->DestroyLabelled(h_, label);
            }
    // A caller without the PIN finds none of them.
    EXPECT_EQ(m_->f->C_Logout(h_), CKR_OK);
    EXPECT_TRUE(m_->Find(h_, {{CKA_CLASS, &kSecretClass, sizeof kSecretClass}, Bool(CKA_TOKEN, true)}).empty());
    EXPECT_EQ(m_->Login(h_, Pin()), CKR_OK);
}

// ---- In-place ciphers ----

// Output equal to the input gives what separate buffers give, for every
// block mode and padding, over updates that split blocks.
TEST_P(CallsPeers, InPlaceCiphersGiveWhatSeparateBuffersGive)
{
    const Bytes aes(16, 0x3C), des3(24, 0x5D), des(8, 0x6E);
    CK_KEY_TYPE des3Type = CKK_DES3, desType = CKK_DES;
    auto makeKey = [&](CK_KEY_TYPE* type, const Bytes& value) {
        std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &kSecretClass, sizeof kSecretClass},
                                       {CKA_KEY_TYPE, type, sizeof *type},
                                       {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()}};
        CK_OBJECT_HANDLE k = 0;
        EXPECT_EQ(m_->f->C_CreateObject(h_, t.data(), t.size(), &k), CKR_OK);
        return k;
    };
    const CK_OBJECT_HANDLE aesKey = makeKey(&kAes, aes), des3Key = makeKey(&des3Type, des3),
                           desKey = makeKey(&desType, des);
    Bytes iv16(16, 0x01), iv8(8, 0x02);
    const struct {
        const char* name;
        CK_MECHANISM_TYPE mech;
        CK_OBJECT_HANDLE key;
        Bytes* iv;
        size_t block;
        bool padded;
    } mechs[] = {
        {"AES-ECB", CKM_AES_ECB, aesKey, nullptr, 16, false},
        {"AES-CBC", CKM_AES_CBC, aesKey, &iv16, 16, false},
        {"AES-CBC-PAD", CKM_AES_CBC_PAD, aesKey, &iv16, 16, true},
        {"DES3-ECB", CKM_DES3_ECB, des3Key, nullptr, 8, false},
        {"DES3-CBC", CKM_DES3_CBC, des3Key, &iv8, 8, false},
        {"DES3-CBC-PAD", CKM_DES3_CBC_PAD, des3Key, &iv8, 8, true},
        {"DES-ECB", CKM_DES_ECB, desKey, nullptr, 8, false},
        {"DES-CBC", CKM_DES_CBC, desKey, &iv8, 8, false},
        {"DES-CBC-PAD", CKM_DES_CBC_PAD, desKey, &iv8, 8, true},
    };
    const std::vector<size_t> splits[] = {{5, 17, 26}, {1, 15, 16, 1, 15}, {3, 3, 3, 3, 36}, {31, 1, 16}, {48}};
    for (const auto& mc : mechs)
        for (const auto& split : splits) {
            SCOPED_TRACE(std::string(mc.name) + " in parts of " + std::to_string(split[0]) + "...");
            CK_MECHANISM mech = {mc.mech, mc.iv ? mc.iv->data() : nullptr, mc.iv ? mc.iv->size() : 0};
            Bytes plain;
            for (size_t i = 0; i < 48; ++i) plain.push_back(uint8_t(i * 7 + 1));
            // Runs the parts with separate buffers or in place; the parts' outputs joined.
            auto run = [&](bool decrypt, const Bytes& input, bool inPlace, std::vector<size_t> parts) {
                auto init = decrypt ? m_->f->C_DecryptInit : m_->f->C_EncryptInit;
                auto update = decrypt ? m_->f->C_DecryptUpdate : m_->f->C_EncryptUpdate;
                auto final = decrypt ? m_->f->C_DecryptFinal : m_->f->C_EncryptFinal;
                EXPECT_EQ(init(h_, &mech, mc.key), CKR_OK);
                Bytes out;
                size_t at = 0;
                if (decrypt) parts.back() += input.size() - 48;  // the padding block
                for (size_t n : parts) {
                    Bytes buf(input.begin() + long(at), input.begin() + long(at + n));
                    buf.resize(n + 2 * mc.block);
                    Bytes separate(buf.size());
                    CK_ULONG outLen = buf.size();
                    EXPECT_EQ(update(h_, buf.data(), n, inPlace ? buf.data() : separate.data(), &outLen), CKR_OK);
                    const Bytes& got = inPlace ? buf : separate;
                    out.insert(out.end(), got.begin(), got.begin() + long(outLen));
                    at += n;
                }
                Bytes last(2 * mc.block);
                CK_ULONG lastLen = last.size();
                EXPECT_EQ(final(h_, last.data(), &lastLen), CKR_OK);
                out.insert(out.end(), last.begin(), last.begin() + long(lastLen));
                return out;
            };
            const Bytes cipher = run(false, plain, false, split);
            EXPECT_EQ(cipher.size(), mc.padded ? 48u + mc.block : 48u);
            EXPECT_EQ(run(false, plain, true, split), cipher);
            EXPECT_EQ(run(true, cipher, false, split), plain);
            EXPECT_EQ(run(true, cipher, true, split), plain);
        }
}

// ---- Destroyed key pairs ----

// A destroyed key is absent from every later listing, in this process and
// the next; its container goes with its last key or certificate, so the label
// names a new, empty container afterwards. A certificate left alone stays.
TEST_P(CallsPeers, DestroyedKeyPairsAreGoneForTheNextProcess)
{
    const struct {
        const char* name;
        bool privateFirst;
        bool withCertificate;
        bool nextProcessBetween;  // the second key is destroyed after a reload
    } cases[] = {
        {"private key first", true, false, false},
        {"public key first", false, false, false},
        {"keys of a certificate", true, true, false},
        {"private key, then the public key after a reload", true, false, true},
        {"public key, then the private key after a reload", false, false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string label = Label("gone-" + std::to_string(++n));
        const Pair pair = GenerateEc(*m_, h_, label, 0x73, false);
        ASSERT_EQ(pair.rv, CKR_OK);
        const Bytes point = m_->Attr(h_, pair.pub, CKA_EC_POINT);
        CK_OBJECT_HANDLE cert = 0;
        Bytes der, subject;
        if (c.withCertificate) {
            ASSERT_TRUE(CertificateFor(point, &der, &subject));
            CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
            CK_CERTIFICATE_TYPE x509 = CKC_X_509;
            CK_BYTE id = 0x73;
            std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &certClass, sizeof certClass},
                                           {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                           {CKA_VALUE, der.data(), der.size()},
                                           {CKA_SUBJECT, subject.data(), subject.size()},
                                           {CKA_ID, &id, 1},
                                           Bool(CKA_TOKEN, true),
                                           Text(CKA_LABEL, label)};
            ASSERT_EQ(m_->f->C_CreateObject(h_, t.data(), t.size(), &cert), CKR_OK);
        }
        EXPECT_EQ(m_->f->C_DestroyObject(h_, c.privateFirst ? pair.priv : pair.pub), CKR_OK);
        CK_OBJECT_HANDLE second = c.privateFirst ? pair.pub : pair.priv;
        if (c.nextProcessBetween) {
            // The next process lists the key left, and only that one.
            const ToolRun listed = RunTool(Tool("--login --pin " + Pin() + " -O"));
            ASSERT_EQ(listed.status, 0) << listed.out;
            const size_t at = listed.out.find("label:      " + label + "\n");
            ASSERT_NE(at, std::string::npos) << listed.out;
            EXPECT_EQ(listed.out.find("label:      " + label + "\n", at + 1), std::string::npos) << listed.out;
            const size_t object = listed.out.rfind(" Object;", at);
            ASSERT_NE(object, std::string::npos) << listed.out;
            EXPECT_EQ(listed.out.compare(listed.out.rfind('\n', object) + 1, 7, c.privateFirst ? "Public " : "Private"),
                      0)
                << listed.out;
            Reopen();
            CK_OBJECT_CLASS cls = c.privateFirst ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY;
            const auto left = m_->Find(h_, {Text(CKA_LABEL, label), {CKA_CLASS, &cls, sizeof cls}});
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(m_->Find(h_, {Text(CKA_LABEL, label)}).size(), 1u);
            second = left[0];
        }
        EXPECT_EQ(m_->f->C_DestroyObject(h_, second), CKR_OK);
        const size_t left = c.withCertificate ? 1 : 0;
        EXPECT_EQ(m_->Find(h_, {Text(CKA_LABEL, label)}).size(), left);
        // By the next process, and read afresh from the card (the other
        // process's logout ends this one's login too).
        const ToolRun listed = RunTool(Tool("--login --pin " + Pin() + " -O"));
        ASSERT_EQ(listed.status, 0) << listed.out;
        size_t seen = 0;
        for (size_t at = listed.out.find("label:      " + label + "\n"); at != std::string::npos;
             at = listed.out.find("label:      " + label + "\n", at + 1))
            ++seen;
        EXPECT_EQ(seen, left) << listed.out;
        Reopen();
        const auto found = m_->Find(h_, {Text(CKA_LABEL, label)});
        ASSERT_EQ(found.size(), left);
        for (CK_OBJECT_HANDLE o : m_->Find(h_, {})) EXPECT_NE(m_->Attr(h_, o, CKA_EC_POINT), point);
        if (c.withCertificate) {
            EXPECT_EQ(m_->Attr(h_, found[0], CKA_VALUE), der);
            EXPECT_EQ(m_->f->C_DestroyObject(h_, found[0]), CKR_OK);
            EXPECT_TRUE(m_->Find(h_, {Text(CKA_LABEL, label)}).empty());
        }
        // The label makes a new container: its halves are free again.
        const Pair sign = GenerateEc(*m_, h_, label, 0x73, false);
        EXPECT_EQ(sign.rv, CKR_OK);
        EXPECT_NE(m_->Attr(h_, sign.pub, CKA_EC_POINT), point);
        m_->DestroyLabelled(h_, label);
    }
}

// ---- Lengths beyond 32 bits ----

// A message of 4 GiB and 16 bytes is refused, never signed as its first 16
// bytes; the sparse mapping is never read.
TEST_P(CallsPeers, LengthsBeyondThirtyTwoBitsAreRefused)
{
    const size_t huge = (size_t(1) << 32) + 16;
    void* map = mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    CK_BYTE_PTR data = static_cast<CK_BYTE_PTR>(map);
    const Pair ec = GenerateEc(*m_, h_, Label("long-ec"), 0x74, false);
    ASSERT_EQ(ec.rv, CKR_OK);
    const Pair rsa = GenerateRsa(*m_, h_, Label("long-rsa"), false);
    ASSERT_EQ(rsa.rv, CKR_OK);
    Bytes hmacKey(20, 0x0B);
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &kSecretClass, sizeof kSecretClass},
                                   {CKA_KEY_TYPE, &kGeneric, sizeof kGeneric},
                                   {CKA_VALUE, hmacKey.data(), hmacKey.size()}};
    CK_OBJECT_HANDLE hmac = 0;
    ASSERT_EQ(m_->f->C_CreateObject(h_, t.data(), t.size(), &hmac), CKR_OK);
    const struct {
        const char* name;
        CK_MECHANISM_TYPE mech;
        CK_OBJECT_HANDLE key;
        bool update;
        bool verify;
    } cases[] = {
        {"ECDSA-SHA1 sign", CKM_ECDSA_SHA1, ec.priv, false, false},
        {"ECDSA-SHA1 sign update", CKM_ECDSA_SHA1, ec.priv, true, false},
        {"ECDSA-SHA1 verify", CKM_ECDSA_SHA1, ec.pub, false, true},
        {"SHA256-RSA-PKCS sign", CKM_SHA256_RSA_PKCS, rsa.priv, false, false},
        {"SHA1-RSA-PKCS sign update", CKM_SHA1_RSA_PKCS, rsa.priv, true, false},
        {"SHA256-RSA-PKCS verify update", CKM_SHA256_RSA_PKCS, rsa.pub, true, true},
        {"SHA-1-HMAC sign", CKM_SHA_1_HMAC, hmac, false, false},
        {"SHA-1-HMAC sign update", CKM_SHA_1_HMAC, hmac, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CK_MECHANISM mech = {c.mech, nullptr, 0};
        Bytes sig(512);
        CK_ULONG sigLen = sig.size();
        CK_RV rv;
        if (c.verify) {
            ASSERT_EQ(m_->f->C_VerifyInit(h_, &mech, c.key), CKR_OK);
            rv = c.update ? m_->f->C_VerifyUpdate(h_, data, huge) : m_->f->C_Verify(h_, data, huge, sig.data(), 64);
        } else {
            ASSERT_EQ(m_->f->C_SignInit(h_, &mech, c.key), CKR_OK);
            rv = c.update ? m_->f->C_SignUpdate(h_, data, huge) : m_->f->C_Sign(h_, data, huge, sig.data(), &sigLen);
        }
        EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);
        // Whatever the refusal left, the next operation starts afresh.
        if (c.verify) m_->f->C_VerifyFinal(h_, sig.data(), 64);
        else m_->f->C_SignFinal(h_, sig.data(), &sigLen);
    }
    munmap(map, huge);
}

// ---- An over-long SO PIN ----

// An SO PIN the token's record cannot hold whole is refused before anything
// reaches the card: the token keeps its label, its user PIN and its objects.
TEST_P(CallsPeers, AnSoPinLongerThanTheTokenTakesIsRefusedWithTheCardUnchanged)
{
    const std::string label = Label("kept");
    const Pair kept = GenerateEc(*m_, h_, label, 0x75, false);
    ASSERT_EQ(kept.rv, CKR_OK);
    CK_TOKEN_INFO before;
    ASSERT_EQ(m_->f->C_GetTokenInfo(m_->slot, &before), CKR_OK);
    m_.reset();  // C_InitToken needs a slot without sessions
    const std::string cases[] = {std::string(33, 'z'), std::string(64, 'z'), std::string(66, 'a')};
    for (const std::string& so : cases) {
        SCOPED_TRACE(so.size());
        Provider m(Serial());
        CK_UTF8CHAR newLabel[32];
        memset(newLabel, ' ', sizeof newLabel);
        memcpy(newLabel, "Overwritten", 11);
        EXPECT_EQ(m.f->C_InitToken(m.slot, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(so.data())),
                                   so.size(), newLabel),
                  CKR_PIN_LEN_RANGE);
    }
    m_ = std::make_unique<Provider>(Serial());
    CK_TOKEN_INFO after;
    ASSERT_EQ(m_->f->C_GetTokenInfo(m_->slot, &after), CKR_OK);
    EXPECT_EQ(Bytes(after.label, after.label + 32), Bytes(before.label, before.label + 32));
    EXPECT_EQ(after.flags & CKF_USER_PIN_INITIALIZED, before.flags & CKF_USER_PIN_INITIALIZED);
    h_ = m_->Open();
    ASSERT_EQ(m_->Login(h_, Pin()), CKR_OK);
    EXPECT_EQ(m_->Find(h_, {Text(CKA_LABEL, label)}).size(), 2u);
}

// ---- Codes of bad ciphertexts ----

// Every bad block of a decryption gives CKR_ENCRYPTED_DATA_INVALID, a wrong
// length CKR_ENCRYPTED_DATA_LEN_RANGE; a session RSA key, whose private half
// the card does not hold, cannot decrypt.
TEST_P(CallsPeers, BadCiphertextsGiveTheStandardCodes)
{
    const Pair rsa = GenerateRsa(*m_, h_, Label("codes-rsa"), true);
    ASSERT_EQ(rsa.rv, CKR_OK);
    const Bytes modulus = m_->Attr(h_, rsa.pub, CKA_MODULUS);
    ASSERT_EQ(modulus.size(), 256u);
    // Raw RSA of chosen blocks with the public key: each decodes to a bad block.
    auto raw = [&](Bytes block) {
        CK_MECHANISM x509 = {CKM_RSA_X_509, nullptr, 0};
        Bytes out(256);
        CK_ULONG outLen = out.size();
        EXPECT_EQ(m_->f->C_EncryptInit(h_, &x509, rsa.pub), CKR_OK);
        EXPECT_EQ(m_->f->C_Encrypt(h_, block.data(), block.size(), out.data(), &outLen), CKR_OK);
        return out;
    };
    Bytes typeOne(256, 0xFF);
    typeOne[0] = 0x00;
    typeOne[1] = 0x01;
    typeOne[200] = 0x00;
    Bytes noSeparator(256, 0x11);
    noSeparator[0] = 0x00;
    noSeparator[1] = 0x02;
    Bytes good(256, 0x22);
    good[0] = 0x00;
    good[1] = 0x02;
    good[240] = 0x00;
    Bytes aboveModulus(256, 0xFF);
    Bytes equalModulus = modulus;
    CK_RSA_PKCS_OAEP_PARAMS oaep = {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
    const struct {
        const char* name;
        CK_MECHANISM_TYPE mech;
        Bytes cipher;
        CK_RV rv;
    } cases[] = {
        {"block type 1", CKM_RSA_PKCS, raw(typeOne), CKR_ENCRYPTED_DATA_INVALID},
        {"no separator", CKM_RSA_PKCS, raw(noSeparator), CKR_ENCRYPTED_DATA_INVALID},
        {"all FF", CKM_RSA_PKCS, aboveModulus, CKR_ENCRYPTED_DATA_INVALID},
        {"the modulus", CKM_RSA_PKCS, equalModulus, CKR_ENCRYPTED_DATA_INVALID},
        {"one byte short", CKM_RSA_PKCS, Bytes(255, 0x01), CKR_ENCRYPTED_DATA_LEN_RANGE},
        {"OAEP of a block type 2", CKM_RSA_PKCS_OAEP, raw(good), CKR_ENCRYPTED_DATA_INVALID},
        {"OAEP all FF", CKM_RSA_PKCS_OAEP, aboveModulus, CKR_ENCRYPTED_DATA_INVALID},
        {"block type 2", CKM_RSA_PKCS, raw(good), CKR_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CK_MECHANISM mech = {c.mech, c.mech == CKM_RSA_PKCS_OAEP ? &oaep : nullptr,
                             c.mech == CKM_RSA_PKCS_OAEP ? sizeof oaep : 0};
        ASSERT_EQ(m_->f->C_DecryptInit(h_, &mech, rsa.priv), CKR_OK);
        Bytes plain(256), cipher = c.cipher;
        CK_ULONG plainLen = plain.size();
        EXPECT_EQ(m_->f->C_Decrypt(h_, cipher.data(), cipher.size(), plain.data(), &plainLen), c.rv);
        if (c.rv == CKR_OK) {
            EXPECT_EQ(Bytes(plain.begin(), plain.begin() + long(plainLen)), Bytes(15, 0x22));
        }
    }

    // A session RSA private key, whole: the card does not hold it, so it decrypts nothing.
    EVP_PKEY* pkey = EVP_RSA_gen(1024);
    ASSERT_NE(pkey, nullptr);
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,        OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
                           OSSL_PKEY_PARAM_RSA_FACTOR1,  OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                       CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
    std::vector<Bytes> parts;
    for (const char* name : names) {
        BIGNUM* bn = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, name, &bn), 1) << name;
        Bytes v(size_t(BN_num_bytes(bn)));
        BN_bn2bin(bn, v.data());
        BN_clear_free(bn);
        parts.push_back(v);
    }
    EVP_PKEY_free(pkey);
    std::vector<CK_ATTRIBUTE> session = {{CKA_CLASS, &kPrivateClass, sizeof kPrivateClass},
                                         {CKA_KEY_TYPE, &kRsaType, sizeof kRsaType},
                                         Bool(CKA_DECRYPT, true)};
    for (size_t i = 0; i < parts.size(); ++i) session.push_back({types[i], parts[i].data(), parts[i].size()});
    CK_OBJECT_HANDLE sessionKey = 0;
    ASSERT_EQ(m_->f->C_CreateObject(h_, session.data(), session.size(), &sessionKey), CKR_OK);
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(m_->f->C_DecryptInit(h_, &pkcs, sessionKey), CKR_OK);
    Bytes sessionCipher(128, 0x01), sessionPlain(128);
    CK_ULONG sessionLen = sessionPlain.size();
    EXPECT_EQ(m_->f->C_Decrypt(h_, sessionCipher.data(), sessionCipher.size(), sessionPlain.data(), &sessionLen),
              CKR_FUNCTION_NOT_SUPPORTED);

    // Symmetric: a bad padding block, and ciphertext that ends inside a block.
    Bytes aes(16, 0x61), iv(16, 0);
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &kSecretClass, sizeof kSecretClass},
                                   {CKA_KEY_TYPE, &kAes, sizeof kAes},
                                   {CKA_VALUE, aes.data(), aes.size()}};
    CK_OBJECT_HANDLE aesKey = 0;
    ASSERT_EQ(m_->f->C_CreateObject(h_, t.data(), t.size(), &aesKey), CKR_OK);
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0}, cbc = {CKM_AES_CBC, iv.data(), iv.size()},
                 cbcPad = {CKM_AES_CBC_PAD, iv.data(), iv.size()};
    Bytes badPad(16, 0x11), cipher(16);
    CK_ULONG len = cipher.size();
    ASSERT_EQ(m_->f->C_EncryptInit(h_, &ecb, aesKey), CKR_OK);
    ASSERT_EQ(m_->f->C_Encrypt(h_, badPad.data(), badPad.size(), cipher.data(), &len), CKR_OK);
    Bytes out(64);
    len = out.size();
    ASSERT_EQ(m_->f->C_DecryptInit(h_, &cbcPad, aesKey), CKR_OK);
    EXPECT_EQ(m_->f->C_Decrypt(h_, cipher.data(), cipher.size(), out.data(), &len), CKR_ENCRYPTED_DATA_INVALID);
    ASSERT_EQ(m_->f->C_DecryptInit(h_, &cbcPad, aesKey), CKR_OK);
    len = out.size();
    EXPECT_EQ(m_->f->C_DecryptUpdate(h_, cipher.data(), cipher.size(), out.data(), &len), CKR_OK);
    len = out.size();
    EXPECT_EQ(m_->f->C_DecryptFinal(h_, out.data(), &len), CKR_ENCRYPTED_DATA_INVALID);
    ASSERT_EQ(m_->f->C_DecryptInit(h_, &cbc, aesKey), CKR_OK);
    Bytes twenty(20, 0x33);
    len = out.size();
    EXPECT_EQ(m_->f->C_DecryptUpdate(h_, twenty.data(), twenty.size(), out.data(), &len), CKR_OK);
    EXPECT_EQ(len, 16u);
    len = out.size();
    EXPECT_EQ(m_->f->C_DecryptFinal(h_, out.data(), &len), CKR_ENCRYPTED_DATA_LEN_RANGE);
}

// ---- The bit size of RSA public keys ----

// Every RSA public key answers CKA_MODULUS_BITS from its modulus: one
// generated here, ones created from their parts, and the generated one as
// pkcs11-tool lists it.
TEST_P(CallsPeers, EveryRsaPublicKeyHasItsModulusBits)
{
    const std::string label = Label("bits");
    const Pair rsa = GenerateRsa(*m_, h_, label, false);
    ASSERT_EQ(rsa.rv, CKR_OK);
    Bytes modulus = m_->Attr(h_, rsa.pub, CKA_MODULUS);
    ASSERT_EQ(modulus.size(), 256u);
    const Bytes e = {1, 0, 1};
    // A modulus of 127 bytes whose top byte is 0x7F has 1015 bits.
    Bytes odd(127, 0xA5);
    odd[0] = 0x7F;
    const std::string other = Label("bits-made");
    const struct {
        const char* name;
        const Bytes* modulus;
        CK_ULONG bits;
    } made[] = {{"2048 bits", &modulus, 2048}, {"1015 bits", &odd, 1015}};
    std::vector<std::pair<CK_OBJECT_HANDLE, CK_ULONG>> keys = {{rsa.pub, 2048}};
    for (const auto& c : made) {
        SCOPED_TRACE(c.name);
        std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &kPublicClass, sizeof kPublicClass},
                                       {CKA_KEY_TYPE, &kRsaType, sizeof kRsaType},
                                       {CKA_MODULUS, const_cast<uint8_t*>(c.modulus->data()), c.modulus->size()},
                                       {CKA_PUBLIC_EXPONENT, const_cast<uint8_t*>(e.data()), e.size()},
                                       Text(CKA_LABEL, other)};
        CK_OBJECT_HANDLE k = 0;
        ASSERT_EQ(m_->f->C_CreateObject(h_, t.data(), t.size(), &k), CKR_OK);
        keys.push_back({k, c.bits});
    }
    for (const auto& k : keys) {
        CK_ULONG bits = 0;
        CK_ATTRIBUTE a = {CKA_MODULUS_BITS, &bits, sizeof bits};
        EXPECT_EQ(m_->f->C_GetAttributeValue(h_, k.first, &a, 1), CKR_OK);
        EXPECT_EQ(bits, k.second);
    }
    const ToolRun listed = RunTool(Tool("--login --pin " + Pin() + " -O --type pubkey"));
    ASSERT_EQ(listed.status, 0) << listed.out;
    EXPECT_NE(listed.out.find("Public Key Object; RSA 2048 bits"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("RSA 0 bits"), std::string::npos) << listed.out;
}

INSTANTIATE_TEST_SUITE_P(Cards, CallsPeers, ::testing::Values(Card::Piv, Card::FileSystem), CardName);

// ---- Another middleware writing the card ----

std::string SlotHex(uint8_t slot)
{
    char text[3];
    snprintf(text, sizeof text, "%02X", slot);
    return text;
}

// OpenSC's tools write the PIV card between two calls of this process, whose
// module keeps its cache warm and sees no change counter move: a read may be
// stale, but pivora's next write is built on what the card holds then.
class OtherMiddlewarePeers : public CallsPeers {
protected:
    static void SetUpTestSuite() { Start(false); }
    void SetUp() override
    {
        CallsPeers::SetUp();
        if (HasFatalFailure()) return;
        dir_ = key_->dir();
        // OpenSC reads the card each time: no file cache of its own in between.
        WriteFile(dir_ + "/opensc.conf",
                  "app default {\n  card_drivers = PIV-II;\n  framework pkcs15 { use_file_caching = no; }\n}\n");
        const auto conf = ReadKeyConf(key_->keyConfigPath());
        const std::string mk = conf.at("secrets.piv_management_key");
        std::string colons;
        for (size_t i = 0; i + 1 < mk.size(); i += 2) colons += (colons.empty() ? "" : ":") + mk.substr(i, 2);
        WriteFile(dir_ + "/admin.key", colons + "\n");
    }
    std::string OpenSc(const std::string& command) const
    {
        return "OPENSC_CONF='" + dir_ + "/opensc.conf' " + command;
    }
    // piv-tool with the management key. In this OpenSC its exit status is not
    // its result (the bytes it wrote, or a failed read-back of a key it made):
    // the card is read afterwards instead.
    ToolRun PivTool(const std::string& args) const
    {
        return RunTool(OpenSc("PIV_EXT_AUTH_KEY='" + dir_ + "/admin.key' piv-tool -r '" + key_->keyReader() +
                              "' -A M:9B:03 " + args));
    }
    // A self-signed certificate made by openssl, in PEM for piv-tool; its DER.
    Bytes OpenSslCertificate(const std::string& name)
    {
        const std::string base = dir_ + "/" + name;
        const ToolRun made = RunTool("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                                     base + ".key -subj /CN=" + name + " -days 2 -out " + base +
                                     ".pem && openssl x509 -in " + base + ".pem -outform DER -out " + base + ".der");
        EXPECT_EQ(made.status, 0) << made.out;
        const std::string der = ReadFile(base + ".der");
        return Bytes(der.begin(), der.end());
    }
    // The certificate of a key slot as OpenSC's own PKCS#11 module reads it on
    // the key's reader (its ids 01-04 are 9A, 9C, 9D, 9E); empty when it finds none.
    Bytes OpenScCertificate(uint8_t slot)
    {
        const char* id = slot == 0x9A ? "01" : slot == 0x9C ? "02" : slot == 0x9D ? "03" : "04";
        const std::string out = dir_ + "/read-" + id + ".der";
        remove(out.c_str());
        const ToolRun read = RunTool(OpenSc(HostPrefix() + "pkcs11-tool --module " + kOpenScModule +
                                            " --slot-description '" + key_->keyReader() + "' -r --type cert --id " + id +
                                            " -o " + out));
        if (read.status != 0) return {};
        const std::string der = ReadFile(out);
        return Bytes(der.begin(), der.end());
    }

    // The key metadata of a slot (with its public key) and 9000, or the
    // card's refusal (6A82: no key there).
    Bytes Metadata(uint8_t slot)
    {
        const std::vector<Bytes> a = Raw({{0x00, 0xF7, 0x00, slot, 0x00}});
        return a.empty() ? Bytes{} : a[0];
    }
    static bool Ok(const Bytes& answer)
    {
        return answer.size() >= 2 && answer[answer.size() - 2] == 0x90 && answer.back() == 0x00;
    }
    // The stored container map's records (5FFF04: 53 { 81 records }).
    std::vector<Bytes> StoredMap()
    {
        const std::vector<Bytes> a = Raw({{0x00, 0xCB, 0x3F, 0xFF, 0x05, 0x5C, 0x03, 0x5F, 0xFF, 0x04, 0x00}});
        std::vector<Bytes> records;
        if (a.empty() || !Ok(a[0])) {
            ADD_FAILURE() << "no container map on the card";
            return records;
        }
        Bytes v(a[0].begin(), a[0].end() - 2);
        auto skipHeader = [](const Bytes& b, size_t at, uint8_t tag, size_t* len) -> size_t {
            if (at + 2 > b.size() || b[at] != tag) return 0;
            size_t n = b[at + 1], head = 2;
            if (n == 0x81) n = b[at + 2], head = 3;
            else if (n == 0x82) n = size_t(b[at + 2]) << 8 | b[at + 3], head = 4;
            *len = n;
            return at + head;
        };
        size_t len = 0;
        size_t at = skipHeader(v, 0, 0x53, &len);
        at = at ? skipHeader(v, at, 0x81, &len) : 0;
        EXPECT_NE(at, 0u) << "the map's wrapping";
        if (!at || at + len > v.size()) return records;
        for (size_t i = 0; i + kRecord <= len; i += kRecord)
            records.emplace_back(v.begin() + long(at + i), v.begin() + long(at + i + kRecord));
        return records;
    }
    // What the stored map says against the card: each key it records sits in
    // its slot on the card with the algorithm recorded, each certificate it
    // records is there, and no slot belongs to two containers.
    std::string MapAgainstCard()
    {
        std::string faults;
        std::map<uint8_t, int> owners;
        for (const Bytes& r : StoredMap()) {
            if (!(r[kFlags] & 0x01)) continue;  // not a valid container
            for (size_t key : {kSigKey, kExKey}) {
                const uint8_t ref = r[key], alg = r[key + 1], flags = r[key + 2];
                if (!(flags & 0x03)) continue;  // no key in this half
                ++owners[ref];
                const Bytes meta = Metadata(ref);
                if (!Ok(meta) || meta.size() < 5 || meta[0] != 0x01 || meta[2] != alg) {
                    faults += "slot " + std::to_string(ref) + " holds no key of algorithm " + std::to_string(alg) + "; ";
                    continue;
                }
                if (flags & 0x04) {
                    const uint32_t object = uint32_t(r[key + 4]) | uint32_t(r[key + 5]) << 8 | uint32_t(r[key + 6]) << 16;
                    const Bytes get = {0x00, 0xCB, 0x3F, 0xFF, 0x05, 0x5C, 0x03, uint8_t(object >> 16),
                                       uint8_t(object >> 8), uint8_t(object), 0x00};
                    const std::vector<Bytes> cert = Raw({get});
                    if (cert.empty() || !Ok(cert[0]) || cert[0].size() < 16)
                        faults += "no certificate in object " + std::to_string(object) + "; ";
                }
            }
        }
        if (owners.empty()) faults += "no key in the map; ";
        for (const auto& [ref, n] : owners)
            if (n > 1) faults += "slot " + std::to_string(ref) + " in " + std::to_string(n) + " containers; ";
        return faults;
    }
    // The PIN again where another program's command ended this login.
    void LoggedIn()
    {
        const CK_RV rv = m_->Login(h_, Pin());
        ASSERT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << std::hex << rv;
    }
    // The main key slot whose key has this EC point, or 0.
    uint8_t SlotOfPoint(const Bytes& ecPoint)
    {
        for (uint8_t slot : kMainSlots) {
            const Bytes meta = Metadata(slot);
            if (Ok(meta) && ecPoint.size() == 67 &&
                std::search(meta.begin(), meta.end(), ecPoint.begin() + 3, ecPoint.end()) != meta.end())
                return slot;
        }
        return 0;
    }
    // Every certificate this module lists, read: the cache is warm.
    size_t ReadEveryCertificate()
    {
        CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
        size_t n = 0;
        for (CK_OBJECT_HANDLE o : m_->Find(h_, {{CKA_CLASS, &certClass, sizeof certClass}}))
            n += m_->Attr(h_, o, CKA_VALUE).empty() ? 0 : 1;
        return n;
    }
    // A certificate of this module for a key pair, under the pair's label.
    void WriteCertificate(const Pair& pair, const std::string& label, CK_BYTE id, Bytes* der)
    {
        ASSERT_EQ(CreateCertificate(pair, label, id, der), CKR_OK);
    }
    // A new certificate for the pair made and created; the create's answer.
    CK_RV CreateCertificate(const Pair& pair, const std::string& label, CK_BYTE id, Bytes* der)
    {
        Bytes subject;
        if (!CertificateFor(m_->Attr(h_, pair.pub, CKA_EC_POINT), der, &subject)) return CKR_GENERAL_ERROR;
        CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE x509 = CKC_X_509;
        std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &certClass, sizeof certClass},
                                       {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                       {CKA_VALUE, der->data(), der->size()},
                                       {CKA_SUBJECT, subject.data(), subject.size()},
                                       {CKA_ID, &id, 1},
                                       Bool(CKA_TOKEN, true),
                                       Text(CKA_LABEL, label)};
        CK_OBJECT_HANDLE cert = 0;
        return m_->f->C_CreateObject(h_, t.data(), t.size(), &cert);
    }

    static constexpr const char* kOpenScModule = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
    static constexpr uint8_t kMainSlots[] = {0x9A, 0x9C, 0x9D, 0x9E};
    // The stored record: name (80 bytes), flags, reserved, two sizes, key
    // reference, reserved, then the signature and exchange key descriptors
    // (reference, algorithm, flags, reserved, certificate object, object).
    static constexpr size_t kRecord = 112, kFlags = 80, kSigKey = 88, kExKey = 100;
    std::string dir_;
};

// OpenSC replaces the certificate of a key this module made and writes one
// into a slot it has no key in; this module's next certificate and key pair
// leave both on the card, and its stored map still matches the card.
TEST_P(OtherMiddlewarePeers, AWriteKeepsTheCertificatesOpenScWrote)
{
    const std::string mine = Label("coherent-mine");
    const Pair pair = GenerateEc(*m_, h_, mine, 0x61, false);
    ASSERT_EQ(pair.rv, CKR_OK);
    Bytes myCert;
    WriteCertificate(pair, mine, 0x61, &myCert);
    if (HasFatalFailure()) return;
    const uint8_t mySlot = SlotOfPoint(m_->Attr(h_, pair.pub, CKA_EC_POINT));
    ASSERT_NE(mySlot, 0) << "the key pair in a main slot";
    uint8_t emptySlot = 0;
    for (uint8_t slot : kMainSlots)
        if (!emptySlot && !Ok(Metadata(slot))) emptySlot = slot;
    ASSERT_NE(emptySlot, 0);
    EXPECT_GE(ReadEveryCertificate(), 1u);

    const Bytes replaced = OpenSslCertificate("opensc-replaced"), other = OpenSslCertificate("opensc-other");
    PivTool("-C " + SlotHex(mySlot) + " -i " + dir_ + "/opensc-replaced.pem");
    PivTool("-C " + SlotHex(emptySlot) + " -i " + dir_ + "/opensc-other.pem");
    ASSERT_EQ(OpenScCertificate(mySlot), replaced) << "OpenSC wrote it";
    ASSERT_EQ(OpenScCertificate(emptySlot), other);

    LoggedIn();
    // This module's certificate handle, taken before OpenSC's write, given a new label.
    {
        CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
        const auto certs = m_->Find(h_, {{CKA_CLASS, &certClass, sizeof certClass}, Text(CKA_LABEL, mine)});
        ASSERT_EQ(certs.size(), 1u);
        const std::string relabelled = mine + "-renamed";
        CK_ATTRIBUTE label = Text(CKA_LABEL, relabelled);
        EXPECT_EQ(m_->f->C_SetAttributeValue(h_, certs[0], &label, 1), CKR_OK);
    }
    EXPECT_EQ(OpenScCertificate(mySlot), replaced) << "a new label writes no old certificate back";
    const std::string next = Label("coherent-next");
    const Pair second = GenerateEc(*m_, h_, next, 0x62, false);
    ASSERT_EQ(second.rv, CKR_OK);
    Bytes nextCert;
    WriteCertificate(second, next, 0x62, &nextCert);
    if (HasFatalFailure()) return;
    const uint8_t nextSlot = SlotOfPoint(m_->Attr(h_, second.pub, CKA_EC_POINT));

    EXPECT_EQ(OpenScCertificate(mySlot), replaced) << "OpenSC's certificate stays";
    EXPECT_EQ(OpenScCertificate(emptySlot), other) << "OpenSC's certificate stays";
    EXPECT_NE(nextSlot, mySlot);
    EXPECT_NE(nextSlot, emptySlot);
    if (nextSlot) {
        EXPECT_EQ(OpenScCertificate(nextSlot), nextCert);
    }
    EXPECT_EQ(MapAgainstCard(), "");
    // Read afresh by this module, the card's certificates.
    Reopen();
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    std::vector<Bytes> values;
    for (CK_OBJECT_HANDLE o : m_->Find(h_, {{CKA_CLASS, &certClass, sizeof certClass}}))
        values.push_back(m_->Attr(h_, o, CKA_VALUE));
    EXPECT_NE(std::find(values.begin(), values.end(), replaced), values.end());
    EXPECT_NE(std::find(values.begin(), values.end(), nextCert), values.end());
}

// OpenSC generates keys into every main slot this module's warm map calls
// empty; this module's next key pair goes elsewhere, every OpenSC key stays
// as it was, and the map written with it records OpenSC's keys, not hides them.
TEST_P(OtherMiddlewarePeers, AKeyPairNeverReplacesAKeyOpenScGenerated)
{
    const Pair first = GenerateEc(*m_, h_, Label("coherent-first"), 0x63, false);
    ASSERT_EQ(first.rv, CKR_OK);
    const uint8_t firstSlot = SlotOfPoint(m_->Attr(h_, first.pub, CKA_EC_POINT));
    ASSERT_NE(firstSlot, 0);
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
    EXPECT_GE(m_->Find(h_, {{CKA_CLASS, &pubClass, sizeof pubClass}}).size(), 1u);

    std::map<uint8_t, Bytes> openSc;
    for (uint8_t slot : kMainSlots) {
        if (Ok(Metadata(slot))) continue;
        PivTool("-G " + SlotHex(slot) + ":11");  // makes the key; reading it back fails in this OpenSC
        openSc[slot] = Metadata(slot);
        ASSERT_TRUE(Ok(openSc[slot])) << "OpenSC generated in " << SlotHex(slot);
    }
    ASSERT_EQ(openSc.size(), 3u);

    LoggedIn();
    const Pair second = GenerateEc(*m_, h_, Label("coherent-second"), 0x64, false);
    ASSERT_EQ(second.rv, CKR_OK);
    for (const auto& [slot, meta] : openSc) EXPECT_EQ(Metadata(slot), meta) << "OpenSC's key in " << SlotHex(slot);
    EXPECT_EQ(SlotOfPoint(m_->Attr(h_, second.pub, CKA_EC_POINT)), 0) << "not in a main slot";
    EXPECT_EQ(MapAgainstCard(), "");
    // A map write that chooses no slot: the first key pair destroyed.
    EXPECT_EQ(m_->f->C_DestroyObject(h_, first.priv), CKR_OK);
    EXPECT_EQ(m_->f->C_DestroyObject(h_, first.pub), CKR_OK);
    for (const auto& [slot, meta] : openSc) EXPECT_EQ(Metadata(slot), meta) << "OpenSC's key in " << SlotHex(slot);
    EXPECT_EQ(MapAgainstCard(), "");
    // Read afresh, this module lists OpenSC's keys beside its own two.
    Reopen();
    size_t found = 0;
    for (CK_OBJECT_HANDLE o : m_->Find(h_, {{CKA_CLASS, &pubClass, sizeof pubClass}})) {
        const Bytes point = m_->Attr(h_, o, CKA_EC_POINT);
        for (const auto& [slot, meta] : openSc)
            if (point.size() == 67 && std::search(meta.begin(), meta.end(), point.begin() + 3, point.end()) != meta.end())
                ++found;
    }
    EXPECT_EQ(found, openSc.size());
}

// Each on a card of its own, fresh from the factory.
class CertificateKeepPeers : public OtherMiddlewarePeers {};
class OpenScSlotPeers : public OtherMiddlewarePeers {};

// A certificate created for a key that has one is refused and the card
// keeps the first, as OpenSC reads it; destroyed first, it is replaced.
TEST_P(CertificateKeepPeers, ACertificateCreateNeverReplacesTheKeysCertificate)
{
    const std::string label = Label("one-certificate");
    const Pair pair = GenerateEc(*m_, h_, label, 0x65, false);
    ASSERT_EQ(pair.rv, CKR_OK);
    const uint8_t slot = SlotOfPoint(m_->Attr(h_, pair.pub, CKA_EC_POINT));
    ASSERT_NE(slot, 0);
    Bytes first, second, third;
    ASSERT_EQ(CreateCertificate(pair, label, 0x65, &first), CKR_OK);
    EXPECT_EQ(CreateCertificate(pair, label, 0x65, &second), CKR_TEMPLATE_INCONSISTENT);
    ASSERT_NE(first, second);
    EXPECT_EQ(OpenScCertificate(slot), first) << "the first certificate stays on the card";
    LoggedIn();
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    auto mine = [&] { return m_->Find(h_, {{CKA_CLASS, &certClass, sizeof certClass}, Text(CKA_LABEL, label)}); };
    ASSERT_EQ(mine().size(), 1u);
    EXPECT_EQ(m_->Attr(h_, mine()[0], CKA_VALUE), first);
    ASSERT_EQ(m_->f->C_DestroyObject(h_, mine()[0]), CKR_OK);
    ASSERT_EQ(CreateCertificate(pair, label, 0x65, &third), CKR_OK);
    EXPECT_EQ(OpenScCertificate(slot), third);
    EXPECT_EQ(MapAgainstCard(), "");
}

// A certificate create whose CKA_VALUE is no certificate (the bytes the app
// interface's import refuses) is refused with CKR_ATTRIBUTE_VALUE_INVALID
// before the card is asked, for a key without a certificate and for one
// with: the card's certificate objects and stored map are as they were.
TEST_P(CertificateKeepPeers, ValuesThatAreNoCertificateAreRefusedWithTheCardUnchanged)
{
    const std::string bare = Label("no-certificate-yet"), held = Label("certificate-held");
    const Pair bareKey = GenerateEc(*m_, h_, bare, 0x68, false);
    const Pair heldKey = GenerateEc(*m_, h_, held, 0x69, false);
    ASSERT_EQ(bareKey.rv, CKR_OK);
    ASSERT_EQ(heldKey.rv, CKR_OK);
    Bytes heldCert;
    WriteCertificate(heldKey, held, 0x69, &heldCert);
    if (HasFatalFailure()) return;
    Bytes cert, subject;
    ASSERT_TRUE(CertificateFor(m_->Attr(h_, bareKey.pub, CKA_EC_POINT), &cert, &subject));
    auto card = [&] {
        std::vector<Bytes> objects;
        for (uint8_t low : {0x05, 0x0A, 0x0B, 0x01})
            objects.push_back(Raw({{0x00, 0xCB, 0x3F, 0xFF, 0x05, 0x5C, 0x03, 0x5F, 0xC1, low, 0x00}}).at(0));
        for (const Bytes& record : StoredMap()) objects.push_back(record);
        return objects;
    };
    const std::vector<Bytes> before = card();
    auto create = [&](const std::string& label, CK_BYTE id, const Bytes& value) {
        CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE x509 = CKC_X_509;
        std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &certClass, sizeof certClass},
                                       {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                       {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()},
                                       {CKA_SUBJECT, subject.data(), subject.size()},
                                       {CKA_ID, &id, 1},
                                       Bool(CKA_TOKEN, true),
                                       Text(CKA_LABEL, label)};
        CK_OBJECT_HANDLE object = 0;
        return m_->f->C_CreateObject(h_, t.data(), t.size(), &object);
    };
    for (const NotCertificate& bad : NotCertificates(cert)) {
        SCOPED_TRACE(bad.name);
        EXPECT_EQ(create(bare, 0x68, bad.bytes), CKR_ATTRIBUTE_VALUE_INVALID);
        EXPECT_EQ(create(held, 0x69, bad.bytes), CKR_ATTRIBUTE_VALUE_INVALID);
    }
    EXPECT_EQ(card(), before);
    const uint8_t slot = SlotOfPoint(m_->Attr(h_, bareKey.pub, CKA_EC_POINT));
    ASSERT_NE(slot, 0);
    EXPECT_EQ(OpenScCertificate(slot), Bytes{}) << "no certificate for the bare key";
    ASSERT_EQ(create(bare, 0x68, cert), CKR_OK) << "the certificate itself goes in";
    EXPECT_EQ(OpenScCertificate(slot), cert);
}

// A certificate write that ended between making the certificate's
// attribute object and filling it (a killed C_CreateObject) leaves that
// object empty: read afresh, the certificate is listed as the key's
// certificate under its label, and nothing as a data object.
TEST_P(CertificateKeepPeers, AnEmptyAttributeObjectLeftByAKilledWriteListsTheCertificate)
{
    const std::string label = Label("emptied-attributes");
    const Pair pair = GenerateEc(*m_, h_, label, 0x67, false);
    ASSERT_EQ(pair.rv, CKR_OK);
    Bytes cert;
    WriteCertificate(pair, label, 0x67, &cert);
    if (HasFatalFailure()) return;
    const uint8_t slot = SlotOfPoint(m_->Attr(h_, pair.pub, CKA_EC_POINT));
    // The certificate's attribute object of each main slot.
    const std::map<uint8_t, std::string> attributeObject = {{0x9A, "28"}, {0x9C, "29"}, {0x9D, "2A"}, {0x9E, "2B"}};
    ASSERT_EQ(attributeObject.count(slot), 1u) << "the key in a main slot";
    const std::string tag = attributeObject.at(slot);
    PivTool("-s 00:DB:3F:FF:09:5C:03:5F:FF:" + tag + ":53:02:81:00");
    const uint8_t low = uint8_t(std::stoul(tag, nullptr, 16));
    const Bytes get = {0x00, 0xCB, 0x3F, 0xFF, 0x05, 0x5C, 0x03, 0x5F, 0xFF, low, 0x00};
    ASSERT_EQ(Raw({get}), (std::vector<Bytes>{{0x53, 0x02, 0x81, 0x00, 0x90, 0x00}})) << "the object emptied";

    Reopen();
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE, dataClass = CKO_DATA;
    const auto certs = m_->Find(h_, {{CKA_CLASS, &certClass, sizeof certClass}, Text(CKA_LABEL, label)});
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(m_->Attr(h_, certs[0], CKA_VALUE), cert);
    EXPECT_EQ(m_->Find(h_, {{CKA_CLASS, &dataClass, sizeof dataClass}}).size(), 0u);
    size_t holding = 0;
    for (CK_OBJECT_HANDLE o : m_->Find(h_, {})) holding += m_->Attr(h_, o, CKA_VALUE) == cert ? 1 : 0;
    EXPECT_EQ(holding, 1u) << "listed once, as the certificate";
}

// Keys in retired slots that no container names, as a generation ended
// before its map write leaves them: the next generations list them beside
// their own keys, every one of the 24 slots takes a key, and a listed
// left-over key is destroyed and its slot used again.
class LeftKeyPeers : public OtherMiddlewarePeers {};

TEST_P(LeftKeyPeers, KeysNoContainerNamesAreListedAndTheirSlotsUsedAgain)
{
    const uint8_t left[] = {0x82, 0x83};
    for (uint8_t slot : left) {
        PivTool("-s 00:47:00:" + SlotHex(slot) + ":05:AC:03:80:01:11");  // GENERATE, P-256
        ASSERT_TRUE(Ok(Metadata(slot))) << "a key left in " << SlotHex(slot);
    }
    LoggedIn();
    size_t made = 0;
    CK_RV last = CKR_OK;
    for (int i = 0; i < 24 && last == CKR_OK; ++i) {
        const Pair p = GenerateEc(*m_, h_, Label("fill-" + std::to_string(i)), CK_BYTE(0xA0 + i), true);
        last = p.rv;
        made += p.rv == CKR_OK ? 1 : 0;
    }
    EXPECT_EQ(made, 22u) << "every slot but the two left keys'";
    EXPECT_NE(last, CKR_OK);

    Reopen();
    CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY, pubClass = CKO_PUBLIC_KEY;
    EXPECT_EQ(m_->Find(h_, {{CKA_CLASS, &privClass, sizeof privClass}}).size(), 24u);
    CK_OBJECT_HANDLE leftPub = 0;
    for (CK_OBJECT_HANDLE o : m_->Find(h_, {{CKA_CLASS, &pubClass, sizeof pubClass}})) {
        const Bytes point = m_->Attr(h_, o, CKA_EC_POINT), meta = Metadata(0x82);
        if (point.size() == 67 && std::search(meta.begin(), meta.end(), point.begin() + 3, point.end()) != meta.end())
            leftPub = o;
    }
    ASSERT_NE(leftPub, 0u) << "the key left in 82 is listed";
    const Bytes id = m_->Attr(h_, leftPub, CKA_ID);
    CK_ATTRIBUTE byId = {CKA_ID, const_cast<uint8_t*>(id.data()), id.size()};
    const auto leftPriv = m_->Find(h_, {{CKA_CLASS, &privClass, sizeof privClass}, byId});
    ASSERT_EQ(leftPriv.size(), 1u);
    EXPECT_EQ(m_->f->C_DestroyObject(h_, leftPriv[0]), CKR_OK);
    EXPECT_EQ(m_->f->C_DestroyObject(h_, leftPub), CKR_OK);
    const Pair again = GenerateEc(*m_, h_, Label("fill-again"), 0xC0, true);
    EXPECT_EQ(again.rv, CKR_OK) << "the freed slot takes a key";
    EXPECT_EQ(MapAgainstCard(), "");
}

// OpenSC's certificates in all four main slots, none with a key: this
// module's key pairs of both halves go elsewhere, and their certificates
// leave OpenSC's as they were.
TEST_P(OpenScSlotPeers, OpenScCertificatesInEmptySlotsKeepTheirSlots)
{
    std::map<uint8_t, Bytes> openSc;
    for (uint8_t slot : kMainSlots) {
        ASSERT_FALSE(Ok(Metadata(slot))) << SlotHex(slot) << " is empty on a fresh card";
        const std::string name = "opensc-" + SlotHex(slot);
        openSc[slot] = OpenSslCertificate(name);
        PivTool("-C " + SlotHex(slot) + " -i " + dir_ + "/" + name + ".pem");
        ASSERT_EQ(OpenScCertificate(slot), openSc[slot]) << "OpenSC wrote " << SlotHex(slot);
    }
    LoggedIn();
    CK_BYTE id = 0x66;
    for (bool exchange : {false, true}) {
        SCOPED_TRACE(exchange ? "exchange half" : "signature half");
        const std::string label = Label(exchange ? "beside-opensc-x" : "beside-opensc-s");
        const Pair pair = GenerateEc(*m_, h_, label, id, exchange);
        ASSERT_EQ(pair.rv, CKR_OK);
        EXPECT_EQ(SlotOfPoint(m_->Attr(h_, pair.pub, CKA_EC_POINT)), 0) << "not in a slot holding a certificate";
        Bytes cert;
        WriteCertificate(pair, label, id++, &cert);
        if (HasFatalFailure()) return;
        CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
        const auto found = m_->Find(h_, {{CKA_CLASS, &certClass, sizeof certClass}, Text(CKA_LABEL, label)});
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(m_->Attr(h_, found[0], CKA_VALUE), cert);
    }
    for (const auto& [slot, cert] : openSc) EXPECT_EQ(OpenScCertificate(slot), cert) << "OpenSC's in " << SlotHex(slot);
    EXPECT_EQ(MapAgainstCard(), "");
}

INSTANTIATE_TEST_SUITE_P(Piv, OtherMiddlewarePeers, ::testing::Values(Card::Piv), CardName);
INSTANTIATE_TEST_SUITE_P(Piv, CertificateKeepPeers, ::testing::Values(Card::Piv), CardName);
INSTANTIATE_TEST_SUITE_P(Piv, OpenScSlotPeers, ::testing::Values(Card::Piv), CardName);
INSTANTIATE_TEST_SUITE_P(Piv, LeftKeyPeers, ::testing::Values(Card::Piv), CardName);

}  // namespace
