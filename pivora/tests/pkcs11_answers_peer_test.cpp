// libpivora.so, unchanged, loaded by this process and by pkcs11-tool against
// the simulated key's PIV card and its file-system card: what a standard
// caller reads and is answered on both. Every key of every kind answers each
// attribute of its class; a usage left out of one half of a generated pair
// follows the other half; a PIN of a length the token never takes is refused
// before anything reaches the card; a PIV applet that cannot be selected is a
// device error.
#include "P11PeerFixture.h"
#include "P11Provider.h"
#include "WireLog.h"

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>

namespace {

using namespace pivtest;
using Bytes = std::vector<uint8_t>;

CK_OBJECT_CLASS kPublicClass = CKO_PUBLIC_KEY, kPrivateClass = CKO_PRIVATE_KEY, kSecretClass = CKO_SECRET_KEY;
CK_KEY_TYPE kRsa = CKK_RSA, kEc = CKK_EC, kAes = CKK_AES;
CK_BYTE kP256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

CK_ATTRIBUTE Data(CK_ATTRIBUTE_TYPE type, const Bytes& value)
{
    return {type, const_cast<uint8_t*>(value.data()), value.size()};
}

// PKCS#11 v2.20's attributes of each class: the storage object's, the key's,
// then the class's and its key type's own (array attributes aside).
const CK_ATTRIBUTE_TYPE kEveryKey[] = {CKA_CLASS,      CKA_TOKEN,    CKA_PRIVATE, CKA_MODIFIABLE,
                                       CKA_LABEL,      CKA_KEY_TYPE, CKA_ID,      CKA_START_DATE,
                                       CKA_END_DATE,   CKA_DERIVE,   CKA_LOCAL,   CKA_KEY_GEN_MECHANISM};
const std::map<CK_OBJECT_CLASS, std::vector<CK_ATTRIBUTE_TYPE>> kOfClass = {
    {CKO_PUBLIC_KEY, {CKA_SUBJECT, CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP, CKA_TRUSTED}},
    {CKO_PRIVATE_KEY,
     {CKA_SUBJECT, CKA_SENSITIVE, CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_UNWRAP, CKA_EXTRACTABLE,
      CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_WRAP_WITH_TRUSTED, CKA_ALWAYS_AUTHENTICATE}},
    {CKO_SECRET_KEY,
     {CKA_SENSITIVE, CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY, CKA_WRAP, CKA_UNWRAP, CKA_EXTRACTABLE,
      CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_WRAP_WITH_TRUSTED, CKA_TRUSTED, CKA_VALUE}},
};
// By class and key type; the private values of a sensitive key answer
// CKR_ATTRIBUTE_SENSITIVE, which the caller takes as an answer.
const std::map<std::pair<CK_OBJECT_CLASS, CK_KEY_TYPE>, std::vector<CK_ATTRIBUTE_TYPE>> kOfKeyType = {
    {{CKO_PUBLIC_KEY, CKK_RSA}, {CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT}},
    {{CKO_PUBLIC_KEY, CKK_EC}, {CKA_EC_PARAMS, CKA_EC_POINT}},
    {{CKO_PRIVATE_KEY, CKK_RSA},
     {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
      CKA_EXPONENT_2, CKA_COEFFICIENT}},
    {{CKO_PRIVATE_KEY, CKK_EC}, {CKA_EC_PARAMS, CKA_VALUE}},
    {{CKO_SECRET_KEY, CKK_AES}, {CKA_VALUE_LEN}},
};

// The values a private or secret key may keep to itself.
const std::set<CK_ATTRIBUTE_TYPE> kPrivateValues = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,    CKA_PRIME_2,
                                                    CKA_EXPONENT_1,       CKA_EXPONENT_2, CKA_COEFFICIENT,
                                                    CKA_VALUE};

Bytes BigNumber(const EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
    Bytes out(size_t(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

class AnswersPeers : public Pkcs11Peers {
protected:
    void SetUp() override
    {
        Pkcs11Peers::SetUp();
        if (HasFatalFailure()) return;
        m_ = std::make_unique<Provider>(Serial());
        ASSERT_NE(m_->slot, 0u);
        h_ = m_->Open();
        ASSERT_EQ(m_->Login(h_, Pin()), CKR_OK);
    }
    void TearDown() override
    {
        if (m_ && m_->f) {
            m_->f->C_CloseAllSessions(m_->slot);
            h_ = m_->Open();
            m_->Login(h_, Pin());
            for (const std::string& label : labels_)
                for (CK_OBJECT_HANDLE o : m_->Find(h_, {Text(CKA_LABEL, label)})) m_->f->C_DestroyObject(h_, o);
        }
        m_.reset();
    }
    // A label of this test on this card, its objects destroyed when the test ends.
    std::string Label(const std::string& what)
    {
        labels_.push_back(what + (Piv() ? "-piv" : "-fs"));
        return labels_.back();
    }
    CK_RV GenerateRsa(const std::vector<CK_ATTRIBUTE>& pubExtra, const std::vector<CK_ATTRIBUTE>& privExtra,
                      const std::string& label, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv)
    {
        static CK_ULONG bits = 2048;
        static CK_BYTE e[] = {1, 0, 1};
        std::vector<CK_ATTRIBUTE> pt = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e, sizeof e},
                                        Bool(CKA_TOKEN, true), Text(CKA_LABEL, label)};
        std::vector<CK_ATTRIBUTE> vt = {Bool(CKA_TOKEN, true), Bool(CKA_SIGN, true), Text(CKA_LABEL, label)};
        pt.insert(pt.end(), pubExtra.begin(), pubExtra.end());
        vt.insert(vt.end(), privExtra.begin(), privExtra.end());
        CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        return m_->f->C_GenerateKeyPair(h_, &mech, pt.data(), pt.size(), vt.data(), vt.size(), pub, priv);
    }
    // No command reached the card since the log was cleared.
    void ExpectNothingSent(const std::string& what)
    {
        for (const std::string& apdu : TakeSentApdus(*key_)) ADD_FAILURE() << what << " sent " << apdu;
    }

    std::unique_ptr<Provider> m_;
    CK_SESSION_HANDLE h_ = 0;
    std::vector<std::string> labels_;
};

// ---- Attributes ----

// Keys of every kind on the card: generated pairs (RSA for decryption, EC
// for signing), imported RSA and EC pairs, a secret key and, on the PIV card,
// a key pair made through the app interface (no attribute data). Read afresh
// by a new process, each answers every attribute of its class, and
// pkcs11-tool's listing of them warns of nothing.
TEST_P(AnswersPeers, EveryKeyAnswersEveryAttributeOfItsClass)
{
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(GenerateRsa({Bool(CKA_ENCRYPT, true)}, {Bool(CKA_DECRYPT, true)}, Label("attr-rsa"), &pub, &priv),
              CKR_OK);
    {
        const std::string label = Label("attr-ec");
        std::vector<CK_ATTRIBUTE> pt = {{CKA_EC_PARAMS, kP256, sizeof kP256}, Bool(CKA_TOKEN, true),
                                        Bool(CKA_VERIFY, true), Text(CKA_LABEL, label)};
        std::vector<CK_ATTRIBUTE> vt = {Bool(CKA_TOKEN, true), Bool(CKA_SIGN, true), Text(CKA_LABEL, label)};
        CK_MECHANISM mech = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        ASSERT_EQ(m_->f->C_GenerateKeyPair(h_, &mech, pt.data(), pt.size(), vt.data(), vt.size(), &pub, &priv),
                  CKR_OK);
    }
    {
        const std::string label = Label("attr-rsa-in");
        EVP_PKEY* k = EVP_RSA_gen(2048);
        ASSERT_NE(k, nullptr);
        const char* names[] = {OSSL_PKEY_PARAM_RSA_N,        OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
                               OSSL_PKEY_PARAM_RSA_FACTOR1,  OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                               OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
        const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS,  CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                           CKA_PRIME_2,  CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
        std::vector<Bytes> parts;
        for (const char* name : names) parts.push_back(BigNumber(k, name));
        EVP_PKEY_free(k);
        std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &kPrivateClass, sizeof kPrivateClass},
                                       {CKA_KEY_TYPE, &kRsa, sizeof kRsa}, Bool(CKA_TOKEN, true),
                                       Bool(CKA_PRIVATE, true), Bool(CKA_SIGN, true), Text(CKA_LABEL, label)};
        for (size_t i = 0; i < parts.size(); ++i) t.push_back(Data(types[i], parts[i]));
        ASSERT_EQ(m_->f->C_CreateObject(h_, t.data(), t.size(), &priv), CKR_OK);
        std::vector<CK_ATTRIBUTE> p = {{CKA_CLASS, &kPublicClass, sizeof kPublicClass},
                                       {CKA_KEY_TYPE, &kRsa, sizeof kRsa}, Bool(CKA_TOKEN, true),
                                       Data(CKA_MODULUS, parts[0]), Data(CKA_PUBLIC_EXPONENT, parts[1]),
                                       Text(CKA_LABEL, label)};
        ASSERT_EQ(m_->f->C_CreateObject(h_, p.data(), p.size(), &pub), CKR_OK);
    }
    {
        const std::string label = Label("attr-ec-in");
        EVP_PKEY* k = EVP_EC_gen("P-256");
        ASSERT_NE(k, nullptr);
        const Bytes d = BigNumber(k, OSSL_PKEY_PARAM_PRIV_KEY);
        Bytes point(65);
        size_t len = 0;
        ASSERT_EQ(EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len), 1);
        EVP_PKEY_free(k);
        Bytes ecPoint = {0x04, 0x41};
        ecPoint.insert(ecPoint.end(), point.begin(), point.begin() + len);
        std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &kPrivateClass, sizeof kPrivateClass},
                                       {CKA_KEY_TYPE, &kEc, sizeof kEc}, Bool(CKA_TOKEN, true),
                                       Bool(CKA_PRIVATE, true), Bool(CKA_SIGN, true),
                                       {CKA_EC_PARAMS, kP256, sizeof kP256}, Data(CKA_VALUE, d),
                                       Text(CKA_LABEL, label)};
        ASSERT_EQ(m_->f->C_CreateObject(h_, t.data(), t.size(), &priv), CKR_OK);
        std::vector<CK_ATTRIBUTE> p = {{CKA_CLASS, &kPublicClass, sizeof kPublicClass},
                                       {CKA_KEY_TYPE, &kEc, sizeof kEc}, Bool(CKA_TOKEN, true),
                                       {CKA_EC_PARAMS, kP256, sizeof kP256}, Data(CKA_EC_POINT, ecPoint),
                                       Text(CKA_LABEL, label)};
        ASSERT_EQ(m_->f->C_CreateObject(h_, p.data(), p.size(), &pub), CKR_OK);
    }
    {
        const Bytes value(16, 0x3C);
        const std::string label = Label("attr-aes");
        std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &kSecretClass, sizeof kSecretClass},
                                       {CKA_KEY_TYPE, &kAes, sizeof kAes}, Bool(CKA_TOKEN, true),
                                       Bool(CKA_PRIVATE, true), Data(CKA_VALUE, value), Text(CKA_LABEL, label)};
        CK_OBJECT_HANDLE secret = 0;
        ASSERT_EQ(m_->f->C_CreateObject(h_, t.data(), t.size(), &secret), CKR_OK);
    }
    if (Piv()) {
        const auto conf = ReadKeyConf(key_->keyConfigPath());
        const ToolRun made = RunTool(std::string(PIVORA_SLOT_KEY_PEER) + " " + conf.at("secrets.piv_management_key") +
                                     " " + Pin() + " 9D");
        ASSERT_EQ(made.status, 0) << made.out;
        labels_.push_back(made.out.substr(0, made.out.find('\n')));
    }

    // The module finalised and initialised again reads everything afresh.
    m_.reset();
    m_ = std::make_unique<Provider>(Serial());
    h_ = m_->Open();
    ASSERT_EQ(m_->Login(h_, Pin()), CKR_OK);
    size_t keys = 0;
    for (CK_OBJECT_HANDLE o : m_->Find(h_, {})) {
        const CK_OBJECT_CLASS cls = m_->Ulong(h_, o, CKA_CLASS);
        if (!kOfClass.count(cls)) continue;
        const Bytes made = m_->Attr(h_, o, CKA_LABEL);
        if (std::find(labels_.begin(), labels_.end(), std::string(made.begin(), made.end())) == labels_.end())
            continue;  // a key the card held before
        ++keys;
        const CK_KEY_TYPE type = m_->Ulong(h_, o, CKA_KEY_TYPE);
        std::vector<CK_ATTRIBUTE_TYPE> all(std::begin(kEveryKey), std::end(kEveryKey));
        all.insert(all.end(), kOfClass.at(cls).begin(), kOfClass.at(cls).end());
        if (kOfKeyType.count({cls, type})) all.insert(all.end(), kOfKeyType.at({cls, type}).begin(),
                                                       kOfKeyType.at({cls, type}).end());
        const Bytes label = m_->Attr(h_, o, CKA_LABEL);
        for (CK_ATTRIBUTE_TYPE a : all) {
            CK_ATTRIBUTE q = {a, nullptr, 0};
            const CK_RV rv = m_->f->C_GetAttributeValue(h_, o, &q, 1);
            // Only a private value may be withheld as sensitive.
            const bool privateValue = cls != CKO_PUBLIC_KEY && kPrivateValues.count(a);
            EXPECT_TRUE(rv == CKR_OK || (privateValue && rv == CKR_ATTRIBUTE_SENSITIVE))
                << std::string(label.begin(), label.end()) << " class " << cls << std::hex << ": attribute 0x" << a
                << " answers 0x" << rv;
        }
    }
    EXPECT_EQ(keys, Piv() ? 11u : 9u) << "every key made is listed, once";

    const ToolRun listed = RunTool(Tool("--login --pin " + Pin() + " -O"));
    ASSERT_EQ(listed.status, 0) << listed.out;
    std::string lower = listed.out;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    EXPECT_EQ(lower.find("warning"), std::string::npos) << listed.out;
}

// ---- Usage at generation ----

// An RSA pair whose template gives the encryption usage for one half only:
// the other half follows it (the token's own choice for that key), and the
// key does what its attributes say. Usages the halves give differently are
// refused as before.
TEST_P(AnswersPeers, AUsageLeftOutOfOneHalfFollowsTheOther)
{
    enum Given { Absent, False, True };
    const struct {
        const char* name;
        Given encrypt, decrypt;
        CK_RV rv;
        bool exchange;
    } rows[] = {
        {"decrypting private key, public usage left out", Absent, True, CKR_OK, true},
        {"encrypting public key, private usage left out", True, Absent, CKR_OK, true},
        {"both left out", Absent, Absent, CKR_OK, false},
        {"both given alike", True, True, CKR_OK, true},
        {"both given apart", True, False, CKR_TEMPLATE_INCONSISTENT, false},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<CK_ATTRIBUTE> pubExtra, privExtra;
        if (row.encrypt != Absent) pubExtra.push_back(Bool(CKA_ENCRYPT, row.encrypt == True));
        if (row.decrypt != Absent) privExtra.push_back(Bool(CKA_DECRYPT, row.decrypt == True));
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        const std::string label = Label("usage-" + std::to_string(++n));
        ASSERT_EQ(GenerateRsa(pubExtra, privExtra, label, &pub, &priv), row.rv);
        if (row.rv != CKR_OK) {
            EXPECT_TRUE(m_->Find(h_, {Text(CKA_LABEL, label)}).empty()) << "nothing made";
            continue;
        }
        EXPECT_EQ(m_->Attr(h_, pub, CKA_ENCRYPT), Bytes{CK_BBOOL(row.exchange)});
        EXPECT_EQ(m_->Attr(h_, priv, CKA_DECRYPT), Bytes{CK_BBOOL(row.exchange)});
        if (!row.exchange) continue;
        CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
        const Bytes plain = {'l', 'e', 'f', 't', ' ', 'o', 'u', 't'};
        Bytes cipher(256), back(256);
        CK_ULONG cipherLen = cipher.size(), backLen = back.size();
        ASSERT_EQ(m_->f->C_EncryptInit(h_, &mech, pub), CKR_OK);
        ASSERT_EQ(m_->f->C_Encrypt(h_, const_cast<uint8_t*>(plain.data()), plain.size(), cipher.data(), &cipherLen),
                  CKR_OK);
        ASSERT_EQ(m_->f->C_DecryptInit(h_, &mech, priv), CKR_OK);
        ASSERT_EQ(m_->f->C_Decrypt(h_, cipher.data(), cipherLen, back.data(), &backLen), CKR_OK);
        back.resize(backLen);
        EXPECT_EQ(back, plain);
    }
}

// ---- PIN lengths ----

// PINs of every length outside the range the token reports: C_Login answers
// one code for all of them and C_SetPIN a length code, with nothing sent to
// the card and no try spent.
TEST_P(AnswersPeers, PinsOfLengthsTheTokenNeverTakesNeverReachTheCard)
{
    CK_TOKEN_INFO info;
    ASSERT_EQ(m_->f->C_GetTokenInfo(m_->slot, &info), CKR_OK);
    ASSERT_GT(info.ulMinPinLen, 1u);
    ASSERT_LT(info.ulMaxPinLen, 32u);
    std::vector<size_t> lengths;
    for (size_t len : {size_t(0), size_t(1), info.ulMinPinLen - 1, info.ulMaxPinLen + 1, size_t(15), size_t(32),
                       size_t(33), size_t(64)})
        if (len < info.ulMinPinLen || len > info.ulMaxPinLen) lengths.push_back(len);
    ASSERT_EQ(m_->f->C_Logout(h_), CKR_OK);
    key_->control("log-clear");
    for (size_t len : lengths) {
        SCOPED_TRACE("login PIN of " + std::to_string(len));
        const std::string pin(len, '7');
        EXPECT_EQ(m_->Login(h_, pin), CKR_PIN_INCORRECT);
        ExpectNothingSent("C_Login");
    }
    ASSERT_EQ(m_->Login(h_, Pin()), CKR_OK);
    key_->control("log-clear");
    const std::string old = Pin();
    for (size_t len : lengths) {
        SCOPED_TRACE("new PIN of " + std::to_string(len));
        const std::string pin(len, '7');
        EXPECT_EQ(m_->f->C_SetPIN(h_, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(old.data())), old.size(),
                                  reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size()),
                  CKR_PIN_LEN_RANGE);
        ExpectNothingSent("C_SetPIN");
    }
    ASSERT_EQ(m_->f->C_GetTokenInfo(m_->slot, &info), CKR_OK);
    EXPECT_EQ(info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED), 0u)
        << "no try was spent";
}

INSTANTIATE_TEST_SUITE_P(Cards, AnswersPeers, ::testing::Values(Card::Piv, Card::FileSystem), CardName);

// ---- The PIV applet's SELECT ----

// The SELECT that puts the PIV applet in front of the PIN, refused by the
// card: a device error, whatever the refusal, never a PIN or argument code;
// the next login goes through with no try spent.
TEST_F(Pkcs11CardPeers, APivAppletThatCannotBeSelectedIsADeviceError)
{
    Provider m(serial_);
    ASSERT_NE(m.slot, 0u);
    const CK_SESSION_HANDLE h = m.Open();
    for (const char* sw : {"6A82", "6A86"}) {
        SCOPED_TRACE(sw);
        key_->control("log-clear");
        key_->control(std::string("force-sw ") + sw + " 1");
        EXPECT_EQ(m.Login(h, pin_), CKR_DEVICE_ERROR);
        key_->control("clear-faults");
        const std::vector<std::string> sent = TakeSentApdus(*key_);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.front().substr(0, 8), "00A40400") << "the refused command is the SELECT";
        for (const std::string& apdu : sent) EXPECT_NE(apdu.substr(2, 2), "20") << "no PIN sent: " << apdu;
        ASSERT_EQ(m.Login(h, pin_), CKR_OK);
        ASSERT_EQ(m.f->C_Logout(h), CKR_OK);
    }
    CK_TOKEN_INFO info;
    ASSERT_EQ(m.f->C_GetTokenInfo(m.slot, &info), CKR_OK);
    EXPECT_EQ(info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY), 0u) << "no try was spent";
}

}  // namespace
