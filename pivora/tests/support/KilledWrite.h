// Writes killed between two of their card commands, on any card of the
// simulated key, and what a fresh process then finds.
//
// A write runs through libpivora.so in a child process. simkey holds the
// write's command number n (0 first) unrun and unanswered (`hold CHANNEL n`,
// `held`, `release` on its control socket), the test kills the child there
// with SIGKILL, then lets the card go: the card has run exactly the first n
// commands, with no timing involved. Every step runs in a process of its own
// that loads the module afresh, as another application would; the test
// process itself never loads it.
//
//   KillTarget card{key, "key-ccid", serial, pin};
//   const size_t steps = CommandsOf(card, setUp, write);   // the write run whole
//   for (size_t n = 0; n < steps; ++n) {
//       InProcess(card, setUp);
//       ASSERT_TRUE(KillAtCommand(card, n, write));
//       InProcess(card, [](ModuleSession& m) { ExpectListingHolds(m); ExpectDestroyEverything(m); });
//   }
//
// Nothing here knows the card kind: the channel (as simkey's wire log names
// the card's interface), the token's serial and the user PIN say which card.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <dlfcn.h>
#include <poll.h>
#include <p11-kit/pkcs11.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "P11PeerFixture.h"
#include "SimkeyFixture.h"

namespace pivtest {

struct KillTarget {
    kytest::SimkeyFixture* key = nullptr;
    std::string channel;  // "key-ccid" (the PIV card), "fs-card"
    std::string serial;   // the token's serial number as C_GetTokenInfo shows it
    std::string pin;      // the user PIN
};

// The module in this process: loaded, one read-write session on the target's
// token, the user logged in.
class ModuleSession {
public:
    explicit ModuleSession(const KillTarget& card)
    {
        lib_ = dlopen(PeerKey::Module().c_str(), RTLD_NOW | RTLD_LOCAL);
        auto getList = lib_ ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib_, "C_GetFunctionList")) : nullptr;
        if (!getList || getList(&f_) != CKR_OK || f_->C_Initialize(nullptr) != CKR_OK) {
            f_ = nullptr;
            return;
        }
        CK_SLOT_ID slots[16];
        CK_ULONG n = 16;
        if (f_->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK) n = 0;
        for (CK_ULONG i = 0; i < n && !h_; ++i) {
            CK_TOKEN_INFO info;
            if (f_->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
            std::string shown(reinterpret_cast<char*>(info.serialNumber), sizeof info.serialNumber);
            shown.erase(shown.find_last_not_of(' ') + 1);
            if (shown != card.serial) continue;
            if (f_->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h_) != CKR_OK)
                h_ = 0;
        }
        std::string pin = card.pin;
        loggedIn_ = h_ && f_->C_Login(h_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()) == CKR_OK;
    }
    // The host ends without C_Finalize: _exit follows in every process here.
    bool Ready() const { return f_ && h_ && loggedIn_; }
    CK_FUNCTION_LIST_PTR operator->() const { return f_; }
    CK_SESSION_HANDLE Session() const { return h_; }

    // Every object the token lists.
    std::vector<CK_OBJECT_HANDLE> All(CK_RV* rv = nullptr) const { return Find(nullptr, 0, rv); }
    std::vector<CK_OBJECT_HANDLE> Find(CK_ATTRIBUTE* search, CK_ULONG count, CK_RV* result = nullptr) const
    {
        std::vector<CK_OBJECT_HANDLE> out;
        CK_RV rv = f_->C_FindObjectsInit(h_, search, count);
        CK_OBJECT_HANDLE got[32];
        CK_ULONG n = 0;
        while (rv == CKR_OK && (rv = f_->C_FindObjects(h_, got, 32, &n)) == CKR_OK && n) out.insert(out.end(), got, got + n);
        f_->C_FindObjectsFinal(h_);
        if (result) *result = rv;
        return out;
    }
    // One object of a class and label; 0 when there is not exactly one.
    CK_OBJECT_HANDLE ByLabel(CK_OBJECT_CLASS cls, const std::string& label) const
    {
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
        const std::vector<CK_OBJECT_HANDLE> found = Find(search, 2);
        return found.size() == 1 ? found[0] : 0;
    }
    // An attribute's value; rv says whether it was answered.
    std::string Attr(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, CK_RV* rv = nullptr) const
    {
        std::vector<unsigned char> value(8192);
        CK_ATTRIBUTE a = {type, value.data(), value.size()};
        const CK_RV got = f_->C_GetAttributeValue(h_, o, &a, 1);
        if (rv) *rv = got;
        return got == CKR_OK ? std::string(value.begin(), value.begin() + long(a.ulValueLen)) : std::string();
    }
    CK_ULONG Ulong(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, CK_RV* rv = nullptr) const
    {
        CK_ULONG v = ~CK_ULONG(0);
        CK_ATTRIBUTE a = {type, &v, sizeof v};
        const CK_RV got = f_->C_GetAttributeValue(h_, o, &a, 1);
        if (rv) *rv = got;
        return v;
    }

private:
    void* lib_ = nullptr;
    CK_FUNCTION_LIST_PTR f_ = nullptr;
    CK_SESSION_HANDLE h_ = 0;
    bool loggedIn_ = false;
};

// A write under test: what it needs is read first (its commands are not
// counted), then the returned call is the write whose commands are cut.
using Write = std::function<std::function<CK_RV()>(ModuleSession&)>;
using Steps = std::function<void(ModuleSession&)>;

// A P-256 key pair on the token under one label and CKA_ID, as pkcs11-tool
// --keypairgen makes it.
inline CK_RV GenerateEcPair(const ModuleSession& m, const std::string& label, const std::string& id)
{
    static const CK_BYTE kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_BBOOL yes = CK_TRUE;
    std::string l = label, i = id;
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1},          {CKA_VERIFY, &yes, 1},
                          {CKA_EC_PARAMS, const_cast<CK_BYTE*>(kP256), sizeof kP256},
                          {CKA_LABEL, &l[0], l.size()},  {CKA_ID, &i[0], i.size()}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1},         {CKA_PRIVATE, &yes, 1},     {CKA_SENSITIVE, &yes, 1},
                           {CKA_SIGN, &yes, 1},          {CKA_LABEL, &l[0], l.size()}, {CKA_ID, &i[0], i.size()}};
    CK_MECHANISM mech = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
    return m->C_GenerateKeyPair(m.Session(), &mech, pub, 5, priv, 6, &hPub, &hPriv);
}

inline CK_RV CreateData(const ModuleSession& m, const std::string& label, const std::string& value)
{
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    std::string l = label, v = value, app = "killed-write";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1},       {CKA_PRIVATE, &no, 1},
                        {CKA_LABEL, &l[0], l.size()},  {CKA_APPLICATION, &app[0], app.size()},
                        {CKA_VALUE, &v[0], v.size()}};
    CK_OBJECT_HANDLE o = 0;
    return m->C_CreateObject(m.Session(), t, 6, &o);
}

// A certificate (DER) for a key pair, as a CA would issue it.
inline CK_RV CreateCertificate(const ModuleSession& m, const std::string& label, const std::string& id,
                               const std::string& der, const std::string& subject)
{
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    std::string l = label, i = id, d = der, s = subject;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},         {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &yes, 1},                  {CKA_PRIVATE, &no, 1},
                        {CKA_LABEL, &l[0], l.size()},          {CKA_ID, &i[0], i.size()},
                        {CKA_SUBJECT, &s[0], s.size()},        {CKA_VALUE, &d[0], d.size()}};
    CK_OBJECT_HANDLE o = 0;
    return m->C_CreateObject(m.Session(), t, 8, &o);
}

// Runs steps in a fresh process with the module; their failures fail the test here.
inline void InProcess(const KillTarget& card, const Steps& steps)
{
    CallsInChild([&] {
        ModuleSession m(card);
        if (!m.Ready()) ADD_FAILURE() << "the module did not open a logged-in session on " << card.serial;
        else steps(m);
    });
}

namespace killed {

// The commands the card received on a channel since the log was cleared.
inline size_t CommandsSinceClear(const KillTarget& card)
{
    std::istringstream lines(card.key->control("log"));
    std::string line;
    size_t n = 0;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string seq, channel, dir, hex;
        if (f >> seq >> channel >> dir >> hex && channel == card.channel && dir == ">" && hex.size() > 2) ++n;
    }
    return n;
}

// A child that prepares the write, says 'r', waits for 'g', makes the write
// and says 'd' (or 'x' with the write failing). *child: its pid; *to, *from:
// the parent's ends of the pipes.
inline bool StartWriter(const KillTarget& card, const Write& makeWrite, pid_t* child, int* to, int* from)
{
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return false;
    fflush(stdout);
    fflush(stderr);
    *child = fork();
    if (*child == 0) {
        close(down[1]);
        close(up[0]);
        ModuleSession m(card);
        char c = 'x';
        std::function<CK_RV()> call;
        if (m.Ready()) call = makeWrite(m);
        if (call) c = 'r';
        if (write(up[1], &c, 1) != 1 || c != 'r' || read(down[0], &c, 1) != 1) _exit(2);
        const CK_RV rv = call();
        if (rv != CKR_OK) fprintf(stderr, "the write answered 0x%lx\n", static_cast<unsigned long>(rv));
        c = rv == CKR_OK ? 'd' : 'x';
        if (write(up[1], &c, 1) != 1) _exit(2);
        _exit(0);
    }
    close(down[0]);
    close(up[1]);
    *to = down[1];
    *from = up[0];
    char c = 0;
    return read(*from, &c, 1) == 1 && c == 'r';
}

inline void EndWriter(pid_t child, int to, int from, bool kill)
{
    if (kill) ::kill(child, SIGKILL);
    close(to);
    close(from);
    waitpid(child, nullptr, 0);
}

}  // namespace killed

// The number of card commands the write sends when nothing stops it (after
// setUp in a process of its own); 0 when it fails.
inline size_t CommandsOf(const KillTarget& card, const Steps& setUp, const Write& write)
{
    InProcess(card, setUp);
    pid_t child = -1;
    int to = -1, from = -1;
    if (!killed::StartWriter(card, write, &child, &to, &from)) {
        killed::EndWriter(child, to, from, true);
        return 0;
    }
    card.key->control("log-clear");
    char c = 'g';
    const bool done = ::write(to, &c, 1) == 1 && read(from, &c, 1) == 1 && c == 'd';
    killed::EndWriter(child, to, from, false);
    return done ? killed::CommandsSinceClear(card) : 0;
}

// Runs the write in a child that is killed with the card holding the write's
// command n: the card has run commands 0..n-1. False when the write ended
// before sending command n.
inline bool KillAtCommand(const KillTarget& card, size_t n, const Write& write)
{
    pid_t child = -1;
    int to = -1, from = -1;
    if (!killed::StartWriter(card, write, &child, &to, &from)) {
        killed::EndWriter(child, to, from, true);
        ADD_FAILURE() << "the write could not be prepared";
        return false;
    }
    EXPECT_EQ(card.key->control("hold " + card.channel + " " + std::to_string(n)), "OK");
    char c = 'g';
    EXPECT_EQ(::write(to, &c, 1), 1);
    // Until the card holds the command, or the child says the write ended.
    bool held = false, ended = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!held && !ended && std::chrono::steady_clock::now() < until) {
        held = card.key->control("held 250") == "OK";
        pollfd p{from, POLLIN, 0};
        ended = !held && poll(&p, 1, 0) > 0;
    }
    killed::EndWriter(child, to, from, true);
    EXPECT_EQ(card.key->control("release"), "OK");
    return held;
}

// What a fresh process must find, whatever write was killed: every listed
// object answers CKA_CLASS and CKA_LABEL; a private key and a public key that
// share a CKA_ID or a label share both (a key's halves carry one CKA_ID and
// one label); no two private keys share a CKA_ID.
inline void ExpectListingHolds(const ModuleSession& m)
{
    CK_RV rv = CKR_OK;
    const std::vector<CK_OBJECT_HANDLE> all = m.All(&rv);
    ASSERT_EQ(rv, CKR_OK) << "the listing failed";
    std::vector<std::pair<std::string, std::string>> privates, publics;  // CKA_ID, label
    for (CK_OBJECT_HANDLE o : all) {
        CK_RV classRv = CKR_OK, labelRv = CKR_OK, idRv = CKR_OK;
        const CK_ULONG cls = m.Ulong(o, CKA_CLASS, &classRv);
        const std::string label = m.Attr(o, CKA_LABEL, &labelRv);
        EXPECT_EQ(classRv, CKR_OK) << "listed object " << o << " has no CKA_CLASS";
        EXPECT_EQ(labelRv, CKR_OK) << "listed object " << o << " has no CKA_LABEL";
        if (cls != CKO_PRIVATE_KEY && cls != CKO_PUBLIC_KEY) continue;
        const std::string id = m.Attr(o, CKA_ID, &idRv);
        EXPECT_EQ(idRv, CKR_OK) << "key " << o << " has no CKA_ID";
        (cls == CKO_PRIVATE_KEY ? privates : publics).emplace_back(id, label);
    }
    std::set<std::string> privateIds;
    for (const auto& [id, label] : privates) {
        EXPECT_TRUE(privateIds.insert(id).second) << "two private keys under the CKA_ID of '" << label << "'";
        for (const auto& pub : publics) {
            if (pub.first != id && pub.second != label) continue;
            EXPECT_TRUE(pub.first == id && pub.second == label) << "private key '" << label << "' and public key '"
                                                                << pub.second << "' share only one of CKA_ID and label";
        }
    }
}

// Each listed object by its class, label and CKA_ID, for comparing listings.
inline std::multiset<std::string> Listing(const ModuleSession& m)
{
    std::multiset<std::string> out;
    for (CK_OBJECT_HANDLE o : m.All())
        out.insert(std::to_string(m.Ulong(o, CKA_CLASS)) + "/" + m.Attr(o, CKA_LABEL) + "/" + m.Attr(o, CKA_ID));
    return out;
}

// Destroys everything listed: each call answers a standard code (a key's
// other half may go with it), and then nothing is listed.
inline void ExpectDestroyEverything(const ModuleSession& m)
{
    for (CK_OBJECT_HANDLE o : m.All()) {
        const CK_RV rv = m->C_DestroyObject(m.Session(), o);
        EXPECT_TRUE(rv == CKR_OK || rv == CKR_OBJECT_HANDLE_INVALID)
            << "destroying listed object " << o << " answered 0x" << std::hex << rv;
    }
    EXPECT_EQ(m.All().size(), 0u) << "objects are still listed after destroying everything listed";
}

// Generates key pairs until the card is full; their number.
inline size_t FillWithKeys(const ModuleSession& m, size_t most)
{
    size_t made = 0;
    CK_RV rv = CKR_OK;
    while (made < most + 1 && (rv = GenerateEcPair(m, "fill " + std::to_string(made), std::string(1, char(0x40 + made)))) == CKR_OK)
        ++made;
    EXPECT_LT(rv, CKR_VENDOR_DEFINED) << "a full card answered 0x" << std::hex << rv;
    return made;
}

// A certificate for the P-256 public key of an EC_POINT (DER OCTET STRING),
// issued by a throwaway key; its subject (DER) in *subject.
inline std::string CertificateFor(const std::string& ecPoint, const std::string& name, std::string* subject)
{
    static const unsigned char kSpkiHead[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D,
                                              0x02, 0x01, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01,
                                              0x07, 0x03, 0x42, 0x00};
    if (ecPoint.size() != 67) return "";
    const std::string spki = std::string(reinterpret_cast<const char*>(kSpkiHead), sizeof kSpkiHead) + ecPoint.substr(2);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(spki.data());
    EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, long(spki.size()));
    EVP_PKEY* issuer = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    std::string der;
    if (pub && issuer && cert) {
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
        X509_NAME* n = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
        X509_set_issuer_name(cert, n);
        X509_set_pubkey(cert, pub);
        unsigned char* out = nullptr;
        int len = 0;
        if (X509_sign(cert, issuer, EVP_sha256()) > 0 && (len = i2d_X509(cert, &out)) > 0)
            der.assign(reinterpret_cast<char*>(out), size_t(len));
        OPENSSL_free(out);
        out = nullptr;
        if ((len = i2d_X509_NAME(n, &out)) > 0) subject->assign(reinterpret_cast<char*>(out), size_t(len));
        OPENSSL_free(out);
    }
    X509_free(cert);
    EVP_PKEY_free(issuer);
    EVP_PKEY_free(pub);
    return der;
}

// One key on the card before each write, kept through it.
inline void KeptKey(ModuleSession& m)
{
    ASSERT_EQ(GenerateEcPair(m, "kept", "\x01"), CKR_OK);
}

// The key a destroy or a certificate write names, beside the kept one.
inline void KeptAndNamedKeys(ModuleSession& m)
{
    KeptKey(m);
    ASSERT_EQ(GenerateEcPair(m, "named", "\x02"), CKR_OK);
}

// The write of a certificate for the key labelled "named", beside it.
inline std::function<CK_RV()> CertificateOfNamedKey(ModuleSession& m)
{
    const CK_OBJECT_HANDLE pub = m.ByLabel(CKO_PUBLIC_KEY, "named");
    auto subject = std::make_shared<std::string>();
    const std::string cert = pub ? CertificateFor(m.Attr(pub, CKA_EC_POINT), "named", subject.get()) : "";
    if (cert.empty()) return std::function<CK_RV()>();
    return std::function<CK_RV()>([&m, cert, subject] { return CreateCertificate(m, "named", "\x02", cert, *subject); });
}

// A row of a killed-write table: what the card holds first, and the write.
struct KilledWriteCase {
    const char* name;
    Steps setUp;
    Write write;
};

inline void PrintTo(const KilledWriteCase& c, std::ostream* os)
{
    *os << c.name;
}

}  // namespace pivtest
