// The minidriver's containers and key operations, driven as Windows drives
// them, against the simulated key's PIV card and file-system card on a
// private pcscd. OpenSSL checks every signature, decryption and agreement;
// pkcs11-tool and OpenSC's PIV driver see what the minidriver made.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "MdFixture.h"
#include "MdHost.h"
#include "KyCommon.h"
#include "Log/CKyShmLogger.h"
#include "Log/KyLogRecord.h"
#include "MdKeyPeer.h"
#include "SimkeyFixture.h"

namespace {

using namespace kymd;
using mdpeer::Bytes;
using mdpeer::Pkey;
using mdtest::MdHost;
using kymd::DWORD;
using kymd::BYTE;
using kymd::PBYTE;
using kymd::ULONG;
using kymd::WORD;

// Outcome of one shell command: its exit code and what it printed. The -1 it starts with stays if
// the command could not be started, so a test that expects 0 fails in that case too.
struct ToolRun {
    int status = -1;
    std::string out;
};

// Runs cmd through the shell and waits for it to end. In a pipeline such as "echo PIN | mdhost
// sign ..." the status is that of the last program, so callers check mdhost and not echo. The
// error stream of that last program lands in out as well, which is why the assertions print out
// when a status is wrong.
ToolRun Shell(const std::string& cmd)
{
    ToolRun r;
    if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[4096];
        // The pipe is read to its end before pclose: a child with more output than the pipe holds
        // would otherwise block, or die on a closed pipe, and its status would say nothing about
        // the tool.
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        int status = pclose(p);
        // The wait status packs the exit code, so it is unpacked here. An end by signal has no
        // exit code and becomes -1, which no caller can mistake for success.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return r;
}

// "LD_PRELOAD=... " for a host program in a sanitizer build, else nothing.
std::string HostPrefix()
{
    // An unset and an empty variable both mean a plain build. The returned text ends in a space
    // and starts with env, so callers put it straight in front of the program's path. Leak
    // detection is turned off for the host program because leaks found at its exit would change
    // the exit status that the tests check.
    const char* preload = getenv("PIVORA_PEER_PRELOAD");
    if (!preload || !*preload) return "";
    return std::string("env LD_PRELOAD=") + preload + " ASAN_OPTIONS=detect_leaks=0 ";
}

// Reads a whole file without newline translation. A file that does not exist gives empty bytes and
// no error, so callers check the producing tool's status or compare with content that is not
// empty.
Bytes ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary and closes at the end of the statement, so the data is on disk before
// the next Shell call starts a program that reads it. An existing file is replaced.
void WriteAll(const std::string& path, const Bytes& data)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// The characters alone, without a terminating null: PINs and messages are passed with an explicit
// length.
Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// A certificate for the card's key, issued by a throw-away authority.
Bytes CertificateFor(EVP_PKEY* subject, const char* cn)
{
    // The issuer has a key of its own because the card's private key is out of reach here: subject
    // needs just its public half, and the signature below is made with ca. The authority's key is
    // dropped on return, which is enough since the tests compare the certificate's bytes and do
    // not check its chain.
    Pkey ca = mdpeer::NewEcKey("prime256v1");
    X509* x = X509_new();
    // The field counts from zero, so 2 stands for an X.509 version 3 certificate.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 0x35);
    // Valid from now for 86400 seconds, one day.
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_subject_name(x, name);
    X509_NAME* issuer = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("MD test CA"), -1,
                               -1, 0);
    X509_set_issuer_name(x, issuer);
    X509_set_pubkey(x, subject);
    // The signature covers all the fields set above, so it has to come after them. Setting the
    // names copied them and setting the public key left subject with the caller, so only the local
    // objects are freed below.
    X509_sign(x, ca.get(), EVP_sha256());
    // With a null pointer i2d_X509 allocates the output itself, and it is released with
    // OPENSSL_free after the copy. A failed encoding gives a length of zero or less and so an
    // empty result.
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    X509_NAME_free(name);
    X509_NAME_free(issuer);
    X509_free(x);
    return out;
}

// Two upper-case digits per byte, without separators: 0x5B gives "5B". LogShows brings the log
// text into this same form before it searches.
std::string ToHex(const Bytes& b)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Log text written since the last call, from the process's log ring.
class LogRing {
public:
    // The common library is started before the reader opens the ring. A constructor cannot stop a
    // test with ASSERT, so the result is kept and the test asks open() first.
    LogRing()
    {
        KyCommonInit();
        open_ = reader_.Open(true) == 0;
    }
    // The reverse of the constructor: the reader is closed while the common library is still up.
    ~LogRing()
    {
        reader_.Close();
        KyCommonFinal();
    }
    bool open() const { return open_; }
    // Reads until the ring has no more records, so a second call returns just what was logged in
    // between. Tests call it once at the start and throw the text away, then again after the
    // secret operations. The record buffer is static and shared by all LogRing objects, so two
    // threads must not drain at the same time.
    std::string Drain()
    {
        std::string all;
        static KyLogRecord rec;
        while (reader_.Read(&rec)) all += std::string(rec.message) + "\n";
        return all;
    }

private:
    CKyShmLogger reader_;
    bool open_ = false;
};

// Whether any of the secrets shows in the log text, as hex in any spacing or as text.
bool LogShows(const std::string& text, const std::vector<Bytes>& secrets)
{
    // Everything but letters and digits is dropped and the rest made upper case, so "5b 0c",
    // "5B-0C" and "5B0C" all become "5B0C". Newlines go too, so a dump that is split over two log
    // records is still found.
    std::string squashed;
    for (char c : text)
        if (isalnum(static_cast<unsigned char>(c))) squashed += char(toupper(static_cast<unsigned char>(c)));
    for (const Bytes& secret : secrets) {
        // Twelve hex digits are the first six bytes, so a dump that was cut short still counts as
        // a leak. A shorter secret is searched with all its digits: the PIN "1234" as "31323334".
        // An empty secret would match any text, so callers must not pass one.
        if (squashed.find(ToHex(secret).substr(0, 12)) != std::string::npos) return true;
        // The plain text search needs at least six bytes, since a shorter string could turn up in
        // a log by chance. A PIN below that length is looked for in hex alone.
        if (secret.size() >= 6 && text.find(std::string(secret.begin(), secret.end())) != std::string::npos) return true;
    }
    return false;
}

// Fixture of all the tests here. Each test runs once per token of the list at the end of the file,
// and Fs() and Piv() tell it which card it has. The inherited host_ is the context with the card;
// tests that need a second context make their own MdHost.
class MdKeysTest : public mdtest::MdTokenTest {
protected:
    void SetUp() override
    {
        // A fatal failure inside the base SetUp returns from that function alone, so it has to be
        // asked for here. Without the check Open() would run on a fixture that is half set up.
        mdtest::MdTokenTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Open());
        dir_ = key().dir() + "/" + (Fs() ? "fs" : "piv") + "-";
    }

    bool Fs() const { return !Piv(); }
    // The right user PIN for the card under test: a constant for the file-system card, the
    // configured one for the PIV card.
    std::string Pin() const { return Fs() ? mdtest::kFsUserPin : Conf("piv.pin"); }

    // Presents the user PIN to the given context. The ASSERT ends this helper and not the calling
    // test, so after a failed login the test goes on with the failure recorded.
    void Login(MdHost& host)
    {
        DWORD left = 0;
        ASSERT_EQ(host.AuthenticateEx(ROLE_USER, Text(Pin()), &left), 0u);
    }

    // Returns the raw code, so the same helper serves for creation that must work and for
    // refusals. Generation passes no blob; import needs one. For elliptic keys the key spec
    // already fixes the curve, so bits may be 0: AT_ECDSA_P256 with 0 works and with 384 is
    // refused.
    DWORD Create(BYTE index, DWORD flags, DWORD keySpec, DWORD bits, PBYTE blob = nullptr, PIN_ID pin = ROLE_USER)
    {
        return host_.Call(&CARD_DATA::pfnCardCreateContainerEx, index, flags, keySpec, bits, blob, pin);
    }

    // The container's key of this token key spec as an OpenSSL key, and its blob.
    Pkey ContainerKey(BYTE index, bool exchange, Bytes* blobOut = nullptr)
    {
        // Zeroed so that the two blob pointers are null unless the call fills them; the code below
        // uses null to mean "no such key". The version has to be set by the caller, as a wrong one
        // is refused with ERROR_REVISION_MISMATCH.
        CONTAINER_INFO info{};
        info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
        DWORD r = host_.Call(&CARD_DATA::pfnCardGetContainerInfo, index, DWORD(0), &info);
        EXPECT_EQ(r, 0u) << mdtest::CodeText(r);
        PBYTE blob = exchange ? info.pbKeyExPublicKey : info.pbSigPublicKey;
        DWORD len = exchange ? info.cbKeyExPublicKey : info.cbSigPublicKey;
        // A container without the wanted key, or a failed call, ends in a null key, so callers
        // assert on the result before they use it or the blob.
        Pkey key = blob ? mdpeer::PublicBlobToKey(blob, len) : nullptr;
        if (blob && blobOut) blobOut->assign(blob, blob + len);
        // Both blobs were allocated through the host's allocator and belong to the caller,
        // including the one that was not asked for. They are freed after the copy to blobOut; a
        // missed one would show in MdHost::Outstanding().
        if (info.pbSigPublicKey) host_.Free(info.pbSigPublicKey);
        if (info.pbKeyExPublicKey) host_.Free(info.pbKeyExPublicKey);
        return key;
    }

    // Fills a CARD_SIGNING_INFO, calls the module and hands back its code with the signature as
    // the module ordered it: RSA signatures need Reversed() before OpenSSL takes them, ECDSA ones
    // do not. On failure sig is empty.
    DWORD Sign(MdHost& host, BYTE index, DWORD keySpec, ALG_ID alg, DWORD flags, const Bytes& data, void* padding,
               DWORD paddingType, Bytes* sig)
    {
        // The structure takes a pointer to writable data, so the module gets a copy and the
        // caller's bytes stay as they are.
        Bytes copy(data);
        CARD_SIGNING_INFO info{};
        // Version 2 is needed for the padding fields: the same padding information under version 1
        // is refused with ERROR_REVISION_MISMATCH.
        info.dwVersion = 2;
        info.bContainerIndex = index;
        info.dwKeySpec = keySpec;
        // The flag follows from the pointer, so the two cannot disagree: with padding information
        // the hash is named in it, without it aiHashAlg decides.
        info.dwSigningFlags = flags | (padding ? CARD_PADDING_INFO_PRESENT : 0);
        info.aiHashAlg = alg;
        info.pbData = copy.data();
        info.cbData = DWORD(copy.size());
        info.pPaddingInfo = padding;
        info.dwPaddingType = paddingType;
        DWORD r = host.Call(&CARD_DATA::pfnCardSignData, &info);
        if (sig) sig->clear();
        // The signature buffer belongs to the caller and is freed after the copy, whether or not
        // the caller wanted the bytes.
        if (info.pbSignedData) {
            if (sig) sig->assign(info.pbSignedData, info.pbSignedData + info.cbSignedData);
            host.Free(info.pbSignedData);
        } else if (sig && r == 0) {
            sig->resize(info.cbSignedData);  // size only: the length
        }
        return r;
    }

    DWORD Sign(BYTE index, DWORD keySpec, ALG_ID alg, DWORD flags, const Bytes& data, void* padding,
               DWORD paddingType, Bytes* sig)
    {
        return Sign(host_, index, keySpec, alg, flags, data, padding, paddingType, sig);
    }

    // Marks a container in "mscp/cmapfile" as the provider does after a new key.
    void MapContainer(BYTE index, const char* guid, WORD sigBits, WORD exBits)
    {
        // The whole map is read, one record replaced and the whole written back, so the other
        // containers' records survive. The user must be logged in for the write.
        Bytes map;
        ASSERT_EQ(host_.ReadFile("mscp", "cmapfile", &map), 0u);
        // The map grows just as far as the record needs: index 1 takes two records. The added
        // bytes are zero, so skipped containers in between carry no valid flag.
        if (map.size() < (index + 1u) * sizeof(CONTAINER_MAP_RECORD)) map.resize((index + 1u) * sizeof(CONTAINER_MAP_RECORD));
        CONTAINER_MAP_RECORD rec{};
        // The ASCII text is widened character by character. The record was zeroed, which also
        // supplies the terminator, so the text must be shorter than wszGuid.
        for (size_t i = 0; guid[i]; ++i) rec.wszGuid[i] = char16_t(guid[i]);
        rec.bFlags = CONTAINER_MAP_VALID_CONTAINER;
        // A size of 0 says that the container has no key of that kind: container 0 is mapped with
        // 0 and 2048, container 1 with 256 and 0.
        rec.wSigKeySizeBits = sigBits;
        rec.wKeyExchangeKeySizeBits = exBits;
        memcpy(map.data() + index * sizeof rec, &rec, sizeof rec);
        ASSERT_EQ(host_.WriteFile("mscp", "cmapfile", map), 0u);
    }

    // A path prefix and not a directory: it ends in "/fs-" or "/piv-", so "kx.pem" becomes
    // "fs-kx.pem". The names made for the two cards stay apart even in one directory.
    std::string dir_;
};

// PIN login, generation of an RSA exchange key and a P-256 signature key,
// the container map and the certificate file written as the provider writes
// them, then signatures, decryption and other front ends.
TEST_P(MdKeysTest, EnrolmentRoadAndTheKeysItMakes)
{
    // Opened before the login, so that the PIN's way through the module is part of the log text
    // searched further down.
    LogRing ring;
    ASSERT_TRUE(ring.open());
    ring.Drain();
    Login(host_);
    // A card that never had the cache file reads as none.
    Bytes cardcfBefore;
    const DWORD cf = host_.ReadFile(nullptr, "cardcf", &cardcfBefore);
    ASSERT_TRUE(cf == 0 || cf == scard::E_FILE_NOT_FOUND) << mdtest::CodeText(cf);
    if (cf != 0) {  // the provider starts the cache file of a card without one
        char cardcf[] = "cardcf";
        // The provider's steps are create first, then write. The six zero bytes written next are
        // the baseline that the freshness check after the certificate compares with.
        ASSERT_EQ(host_.Call(&CARD_DATA::pfnCardCreateFile, static_cast<LPSTR>(nullptr), cardcf, DWORD(6),
                             CARD_FILE_ACCESS_CONDITION(EveryoneReadUserWriteAc)),
                  0u);
        cardcfBefore.assign(6, 0);
        ASSERT_EQ(host_.WriteFile(nullptr, "cardcf", cardcfBefore), 0u);
    }
    // One RSA and one elliptic key, in different containers and of different kinds, so the calls
    // below also show that the exchange and signature sides are not mixed up.
    ASSERT_EQ(Create(0, CARD_CREATE_CONTAINER_KEY_GEN, AT_KEYEXCHANGE, 2048), 0u);
    ASSERT_EQ(Create(1, CARD_CREATE_CONTAINER_KEY_GEN, AT_ECDSA_P256, 0), 0u);
    MapContainer(0, "5b0c35c1-7d2a-4e7e-9c1a-0000000000a0", 0, 2048);
    MapContainer(1, "5b0c35c1-7d2a-4e7e-9c1a-0000000000a1", 256, 0);

    Bytes rsaBlob, ecBlob;
    Pkey rsa = ContainerKey(0, true, &rsaBlob);
    Pkey ec = ContainerKey(1, false, &ecBlob);
    // The blobs are indexed and the keys dereferenced from here on, so a missing key has to stop
    // the test.
    ASSERT_TRUE(rsa && ec);
    EXPECT_EQ(EVP_PKEY_get_bits(rsa.get()), 2048);
    EXPECT_EQ(rsaBlob[0], PUBLICKEYBLOB);
    EXPECT_EQ(mdpeer::RsaBlobExponent(rsaBlob.data()), 65537u);
    // P-256 of size 0: the ECDSA magic "ECS1" and 32-byte coordinates.
    const Bytes ecHead = {0x45, 0x43, 0x53, 0x31, 32, 0, 0, 0};
    EXPECT_EQ(Bytes(ecBlob.begin(), ecBlob.begin() + 8), ecHead);
    EXPECT_EQ(EVP_PKEY_get_bits(ec.get()), 256);

    // The certificate carries the public key read back from container 0, so the front ends that
    // look at the card later find a certificate that fits its private key.
    const Bytes cert = CertificateFor(rsa.get(), "minidriver kxc00");
    // The provider creates the certificate file, then writes it.
    char mscp[] = "mscp", kxc00[] = "kxc00";
    const DWORD created = host_.Call(&CARD_DATA::pfnCardCreateFile, mscp, kxc00, DWORD(cert.size()),
                                     CARD_FILE_ACCESS_CONDITION(EveryoneReadUserWriteAc));
    // A card that already holds the file may answer that it exists. Both answers are fine, because
    // the write that follows replaces the content and is compared byte for byte.
    ASSERT_TRUE(created == 0 || created == ERROR_FILE_EXISTS) << mdtest::CodeText(created);
    ASSERT_EQ(host_.WriteFile("mscp", "kxc00", cert), 0u);
    Bytes back, map, cardcfAfter;
    ASSERT_EQ(host_.ReadFile("mscp", "kxc00", &back), 0u);
    EXPECT_EQ(back, cert);
    ASSERT_EQ(host_.ReadFile("mscp", "cmapfile", &map), 0u);
    ASSERT_GE(map.size(), 2 * sizeof(CONTAINER_MAP_RECORD));
    // Copied out because the map is a plain byte vector. The size is checked after the certificate
    // was written, so it also shows that this write left the container's record intact.
    CONTAINER_MAP_RECORD rec0;
    memcpy(&rec0, map.data(), sizeof rec0);
    EXPECT_TRUE(rec0.bFlags & CONTAINER_MAP_VALID_CONTAINER);
    EXPECT_EQ(rec0.wKeyExchangeKeySizeBits, 2048);
    ASSERT_EQ(host_.ReadFile(nullptr, "cardcf", &cardcfAfter), 0u);
    // Other processes judge by this file whether their cached copies are stale, so new keys and a
    // new certificate must leave it different from the baseline.
    EXPECT_NE(cardcfAfter, cardcfBefore) << "the cache freshness did not move";

    // RSA signatures: by CALG id, and by PKCS#1 and PSS padding information.
    const Bytes msg = Text("a message the card signs");
    // One way to ask for an RSA signature. A row names its hash either by alg with padding 0, or
    // by hashName with a padding type. A null md marks the row where the module is told no hash at
    // all and signs the block it is given.
    struct SignCase {
        const char* what;
        ALG_ID alg;
        const char16_t* hashName;
        DWORD padding;
        kymd::ULONG salt;
        const EVP_MD* md;
    };
    const SignCase cases[] = {
        {"CALG_SHA_256", CALG_SHA_256, nullptr, 0, 0, EVP_sha256()},
        {"CALG_SHA1", CALG_SHA1, nullptr, 0, 0, EVP_sha1()},
        {"CALG_SHA_512", CALG_SHA_512, nullptr, 0, 0, EVP_sha512()},
        {"PKCS1 SHA384", 0, u"SHA384", CARD_PADDING_PKCS1, 0, EVP_sha384()},
        {"PKCS1 without a hash name", 0, nullptr, CARD_PADDING_PKCS1, 0, nullptr},
        {"PSS SHA256 salt 32", 0, u"SHA256", CARD_PADDING_PSS, 32, EVP_sha256()},
        {"PSS SHA512 salt 20", 0, u"SHA512", CARD_PADDING_PSS, 20, EVP_sha512()},
    };
    for (const SignCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The row without a hash still needs something to sign, and the prefix added for it
        // belongs to SHA-256, so its digest is made with that hash.
        const EVP_MD* md = c.md ? c.md : EVP_sha256();
        Bytes digest = mdpeer::Digest(md, msg), input = digest;
        if (!c.md) {  // the caller brings the DigestInfo itself
            const Bytes prefix = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
            // The 19 bytes of prefix and the 32 of digest give a block of 51 bytes, which the card
            // side has to pad and sign unchanged.
            input = prefix;
            input.insert(input.end(), digest.begin(), digest.end());
        }
        // Both structures live until the end of the loop body, past the Sign call that reads them
        // through a pointer. Only the one that fits the row's padding type is passed; the CALG
        // rows pass null.
        BCRYPT_PKCS1_PADDING_INFO pkcs1{c.hashName};
        BCRYPT_PSS_PADDING_INFO pss{c.hashName, c.salt};
        void* info = c.padding == CARD_PADDING_PKCS1 ? static_cast<void*>(&pkcs1)
                     : c.padding == CARD_PADDING_PSS ? static_cast<void*>(&pss)
                                                     : nullptr;
        Bytes sig;
        ASSERT_EQ(Sign(0, AT_KEYEXCHANGE, c.alg, 0, input, info, c.padding, &sig), 0u);
        // An RSA signature is as long as the modulus: 2048 bits are 256 bytes.
        ASSERT_EQ(sig.size(), 256u);
        Bytes be = mdpeer::Reversed(sig);  // Windows order back to the standard one
        // The salt length is handed to the check, so a PSS signature with another salt fails. For
        // the row without a hash the verifier gets a null digest type and the whole 51-byte block,
        // the same thing that was signed.
        if (c.padding == CARD_PADDING_PSS)
            EXPECT_TRUE(mdpeer::VerifyRsaPss(rsa.get(), md, int(c.salt), digest, be));
        else
            EXPECT_TRUE(mdpeer::VerifyRsaPkcs1(rsa.get(), c.md, c.md ? digest : input, be));
    }
    // Size only: the length, nothing allocated.
    Bytes size;
    const size_t before = MdHost::Outstanding();
    // The call takes the same arguments as a real signature. Sign turns the reported length into
    // the size of its output, so the 256 below is the module's answer and not a signature.
    ASSERT_EQ(Sign(0, AT_KEYEXCHANGE, CALG_SHA_256, CARD_BUFFER_SIZE_ONLY, mdpeer::Digest(EVP_sha256(), msg), nullptr,
                   0, &size),
              0u);
    EXPECT_EQ(size.size(), 256u);
    EXPECT_EQ(MdHost::Outstanding(), before);

    // ECDSA: r || s as the card gives it.
    const Bytes digest = mdpeer::Digest(EVP_sha256(), msg);
    Bytes rs;
    ASSERT_EQ(Sign(1, AT_ECDSA_P256, 0, 0, digest, nullptr, 0, &rs), 0u);
    // Two numbers of 32 bytes, one after the other. OpenSSL wants them as a DER sequence, hence
    // RsToDer, and the bytes are not reversed as they are for RSA.
    ASSERT_EQ(rs.size(), 64u);
    EXPECT_TRUE(mdpeer::VerifyEcdsa(ec.get(), digest, mdpeer::RsToDer(rs)));

    // Decryption of what openssl pkeyutl encrypted, unpadded by the provider.
    std::ofstream(dir_ + "kx.pem") << mdpeer::PublicPem(rsa.get());
    const Bytes secret = Text("a session key of 24 bytes");
    WriteAll(dir_ + "plain", secret);
    // Without further options pkeyutl pads as PKCS#1 v1.5, which is the padding that the
    // decryption below names.
    ToolRun enc = Shell("openssl pkeyutl -encrypt -pubin -inkey " + dir_ + "kx.pem -in " + dir_ + "plain -out " + dir_ +
                        "ct");
    ASSERT_EQ(enc.status, 0) << enc.out;
    // OpenSSL writes the block with the highest byte first, and the module takes it the other way
    // round, as it returns RSA signatures.
    Bytes data = mdpeer::Reversed(ReadAll(dir_ + "ct"));
    CARD_RSA_DECRYPT_INFO dec{};
    dec.dwVersion = CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO;
    dec.bContainerIndex = 0;
    dec.dwKeySpec = AT_KEYEXCHANGE;
    dec.pbData = data.data();
    dec.cbData = DWORD(data.size());
    dec.dwPaddingType = CARD_PADDING_PKCS1;
    ASSERT_EQ(host_.Call(&CARD_DATA::pfnCardRSADecrypt, &dec), 0u);
    // The decryption works in place: data now starts with the plaintext and cbData is its length,
    // down from the size of the block. The plaintext comes in normal order, so it is compared
    // without reversing.
    EXPECT_EQ(Bytes(data.begin(), data.begin() + dec.cbData), secret);
    // The same block unpadded as OAEP fails at the provider: the raw block
    // (padding and secret) does not stay in the caller's buffer.
    Bytes raw = mdpeer::Reversed(ReadAll(dir_ + "ct"));
    BCRYPT_OAEP_PADDING_INFO oaep{u"SHA256", nullptr, 0};
    // dec has been used, so its cbData is the plaintext's length and its pbData the old buffer.
    // Both must be set anew in a copy; otherwise the call would fail on its length and say nothing
    // about the padding.
    CARD_RSA_DECRYPT_INFO refused = dec;
    refused.pbData = raw.data();
    refused.cbData = DWORD(raw.size());
    refused.dwPaddingType = CARD_PADDING_OAEP;
    refused.pPaddingInfo = &oaep;
    EXPECT_NE(host_.Call(&CARD_DATA::pfnCardRSADecrypt, &refused), 0u);
    EXPECT_EQ(raw, Bytes(raw.size(), 0)) << "the raw decrypted block stayed with the caller";
    // The card refuses the decryption itself: whatever the token left in the
    // caller's buffer does not stay there either.
    Bytes refusedByCard = mdpeer::Reversed(ReadAll(dir_ + "ct"));
    CARD_RSA_DECRYPT_INFO cardRefuses = dec;
    cardRefuses.pbData = refusedByCard.data();
    cardRefuses.cbData = DWORD(refusedByCard.size());
    // The simulated card is told to answer with an error, so this failure comes from the card and
    // not from the removal of the padding as in the case before.
    key_->control("force-sw 6A80 1");
    EXPECT_NE(host_.Call(&CARD_DATA::pfnCardRSADecrypt, &cardRefuses), 0u);
    // The fault is lifted at once, since the command-line tools below talk to the same simulated
    // card.
    key_->control("clear-faults");
    EXPECT_EQ(refusedByCard, Bytes(refusedByCard.size(), 0)) << "the buffer stayed as the failed token left it";
    const std::string logged = ring.Drain();
    // Without this the search for secrets would also succeed on an empty log. The name of the
    // decrypt call proves that the ring covers the operations in question.
    ASSERT_NE(logged.find("CardRSADecrypt"), std::string::npos) << "the ring shows nothing";
    EXPECT_FALSE(LogShows(logged, {secret, Text(Pin())})) << "decrypted data or the PIN in the log ring";

    // pkcs11-tool through libpivora's PKCS#11 provider sees the key and the certificate.
    const std::string module = MdHost::DefaultLibrary();
    // The tool runs as a process of its own, so it sees what is on the card and not the state of
    // this test's context.
    ToolRun slots = Shell(HostPrefix() + "pkcs11-tool --module " + module + " -L");
    ASSERT_EQ(slots.status, 0) << slots.out;
    // The file-system card's slot shows its serial; the PIV card's is the other one.
    std::string slotIndex;
    {
        // Cuts the listing into one block per slot. A line that starts with "Slot " opens a block
        // and the following lines join it; lines before the first slot are dropped.
        std::vector<std::string> blocks;
        std::istringstream lines(slots.out);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("Slot ", 0) == 0) blocks.emplace_back();
            if (!blocks.empty()) blocks.back() += line + "\n";
        }
        // A block is taken when "shows the serial" equals "we want the file-system card". With
        // Fs() true that is the first block with the serial, with Fs() false the first without it.
        // The result is the position in the listing, as --slot-index expects, and not the number
        // printed in the line.
        for (size_t i = 0; i < blocks.size() && slotIndex.empty(); ++i)
            if ((blocks[i].find(Conf("xtoken.serial").substr(Conf("xtoken.serial").size() - 16)) !=
                 std::string::npos) == Fs())  // the token shows the serial's last 16 characters
                slotIndex = std::to_string(i);
    }
    ASSERT_FALSE(slotIndex.empty()) << slots.out;
    // Private keys are listed after a login, so the PIN goes along. The common name checked below
    // was given to CertificateFor, so it identifies this very certificate.
    ToolRun objects = Shell(HostPrefix() + "pkcs11-tool --module " + module + " --slot-index " + slotIndex +
                            " --login --pin " + Pin() + " -O");
    ASSERT_EQ(objects.status, 0) << objects.out;
    EXPECT_NE(objects.out.find("Private Key Object"), std::string::npos) << objects.out;
    EXPECT_NE(objects.out.find("Certificate Object"), std::string::npos) << objects.out;
    EXPECT_NE(objects.out.find("minidriver kxc00"), std::string::npos) << objects.out;

    // The rest needs a PIV card; the file-system card is done here and passes.
    if (Fs()) return;
    // OpenSC's own PIV driver reads the certificate written as "kxc00", byte for byte.
    std::ofstream(dir_ + "opensc.conf")
        << "app default {\n  card_drivers = PIV-II;\n  framework pkcs15 { use_file_caching = no; }\n}\n";
    // The configuration made above limits OpenSC to its PIV driver and turns its file cache off,
    // so the certificate comes from the card and not from an earlier run. The assignment goes in
    // front of the command and holds for it alone.
    const std::string env = "OPENSC_CONF=" + dir_ + "opensc.conf ";
    ToolRun listing = Shell(env + "pkcs15-tool -r '" + key_->keyReader() + "' -D");
    ASSERT_EQ(listing.status, 0) << listing.out;
    std::vector<std::string> ids;
    {
        std::istringstream lines(listing.out);
        std::string line;
        // The dump lists other objects with IDs too. An ID counts only once a certificate heading
        // was seen, and taking it clears the flag, so each heading yields at most one ID.
        bool inCert = false;
        while (std::getline(lines, line)) {
            if (line.find("X.509 Certificate") != std::string::npos) inCert = true;
            const size_t at = line.find_first_not_of(" \t");
            if (inCert && at != std::string::npos && line.compare(at, 2, "ID") == 0 && line.find(':') != std::string::npos) {
                // The value after the first colon without its leading blanks: "ID : 01" gives
                // "01".
                std::string id = line.substr(line.find(':') + 1);
                id.erase(0, id.find_first_not_of(" \t"));
                ids.push_back(id);
                inCert = false;
            }
        }
    }
    bool found = false;
    for (const std::string& id : ids) {
        // The tool writes PEM, so openssl turns it into DER for a comparison by bytes. The two are
        // joined by &&, so status 0 means that both worked and the DER file is of this round and
        // not left from the ID before.
        ToolRun read = Shell(env + "pkcs15-tool -r '" + key_->keyReader() + "' --read-certificate " + id +
                             " -o " + dir_ + "opensc.pem && openssl x509 -in " + dir_ + "opensc.pem -outform DER -out " +
                             dir_ + "opensc.der");
        if (read.status == 0 && ReadAll(dir_ + "opensc.der") == cert) found = true;
    }
    EXPECT_TRUE(found) << listing.out;
}


// Agreement parameters: one NCryptBuffer per entry.
struct KdfParams {
    KdfParams(std::u16string h, Bytes pre, Bytes app, Bytes key)
        : hash(std::move(h)), prepend(std::move(pre)), append(std::move(app)), hmacKey(std::move(key))
    {
    }
    // The object owns these values, while bufs and desc hold pointers into them. The list is
    // therefore good as long as the object lives and none of the fields is changed.
    std::u16string hash;
    Bytes prepend, append, hmacKey;
    std::vector<NCryptBuffer> bufs;
    NCryptBufferDesc desc{};
    // Empty fields are left out of the list instead of being sent with length zero; that is how a
    // test asks for the default hash. The hash name's size counts bytes with the terminator:
    // u"SHA256" gives (6 + 1) * 2 = 14. The list is rebuilt on each call, so one object can be
    // used again.
    NCryptBufferDesc* Build()
    {
        bufs.clear();
        if (!hash.empty())
            bufs.push_back({ULONG((hash.size() + 1) * 2), KDF_HASH_ALGORITHM, const_cast<char16_t*>(hash.c_str())});
        if (!prepend.empty()) bufs.push_back({ULONG(prepend.size()), KDF_SECRET_PREPEND, prepend.data()});
        if (!append.empty()) bufs.push_back({ULONG(append.size()), KDF_SECRET_APPEND, append.data()});
        if (!hmacKey.empty()) bufs.push_back({ULONG(hmacKey.size()), KDF_HMAC_KEY, hmacKey.data()});
        // Set after the last push_back, because a growing vector moves its elements and would
        // leave this pointer behind.
        desc = {0, ULONG(bufs.size()), bufs.data()};
        return &desc;
    }
};

// Asks the context for a key derived from one of its agreements. A null p sends no parameter list.
// A size-only call returns no buffer, so out then has the reported length and its bytes mean
// nothing; on failure it is empty.
DWORD Derive(MdHost& host, BYTE index, const char16_t* kdf, DWORD flags, KdfParams* p, Bytes* out)
{
    CARD_DERIVE_KEY d{};
    d.dwVersion = CARD_DERIVE_KEY_VERSION;
    d.dwFlags = flags;
    d.pwszKDF = kdf;
    d.bSecretAgreementIndex = index;
    d.pParameterList = p ? p->Build() : nullptr;
    DWORD r = host.Call(&CARD_DATA::pfnCardDeriveKey, &d);
    out->clear();
    if (d.pbDerivedKey) {
        out->assign(d.pbDerivedKey, d.pbDerivedKey + d.cbDerivedKey);
        // The derived key is the caller's to free, through the host's allocator.
        host.Free(d.pbDerivedKey);
    } else if (r == 0) {
        out->resize(d.cbDerivedKey);
    }
    return r;
}

// Hands the peer's public key to the module and returns the number of the new agreement, which
// Derive and the destroy call take. The number is copied on failure as well, so callers must look
// at the code first. The blob comes by value because the structure wants a writable pointer.
DWORD Agree(MdHost& host, BYTE container, Bytes peerBlob, BYTE* index, DWORD version = 2)
{
    CARD_DH_AGREEMENT_INFO a{};
    a.dwVersion = version;
    a.bContainerIndex = container;
    // Despite its name this field carries the length of the blob; the key itself is behind
    // pbPublicKey.
    a.dwPublicKey = DWORD(peerBlob.size());
    a.pbPublicKey = peerBlob.data();
    DWORD r = host.Call(&CARD_DATA::pfnCardConstructDHAgreement, &a);
    *index = a.bSecretAgreementIndex;
    return r;
}

// ECDH with an OpenSSL peer, then "HASH" and "HMAC" equal OpenSSL's digest
// and HMAC over the same secret; 16 agreements and no more.
TEST_P(MdKeysTest, AgreementsAndDerivedKeysMatchOpenSsl)
{
    LogRing ring;
    ASSERT_TRUE(ring.open());
    ring.Drain();
    Login(host_);
    ASSERT_EQ(Create(2, CARD_CREATE_CONTAINER_KEY_GEN, AT_ECDHE_P256, 0), 0u);
    Bytes blob;
    // An ECDHE key is the container's exchange key, so it is looked for on that side. Its blob is
    // kept to be compared with the one that the property call returns.
    Pkey card = ContainerKey(2, true, &blob);
    ASSERT_TRUE(card);
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 4), (Bytes{0x45, 0x43, 0x4B, 0x31}));  // "ECK1"
    // The container's properties: its index as its ECDH key, the user role, its keys.
    struct PropCase {
        const char16_t* name;
        Bytes expected;
    };
    // The index is a single byte, while the role is a 32-bit value in little-endian order, so
    // ROLE_USER reads as 1, 0, 0, 0. The buffer has room for 16 bytes and is cut to the reported
    // length, so a wrong length fails the comparison too.
    for (const PropCase& p : {PropCase{u"Associated ECDH Key", {2}}, PropCase{u"PIN Identifier", {1, 0, 0, 0}}}) {
        Bytes out(16);
        DWORD got = 0;
        ASSERT_EQ(host_.Call(&CARD_DATA::pfnCardGetContainerProperty, BYTE(2), p.name, out.data(), DWORD(out.size()),
                             &got, DWORD(0)),
                  0u);
        out.resize(got);
        EXPECT_EQ(out, p.expected);
    }
    // The same data as pfnCardGetContainerInfo by another road; here the version is left 0 and the
    // call must still work. The blobs it returns are allocated for the caller in the same way and
    // are freed below.
    CONTAINER_INFO ci{};
    DWORD ciLen = 0;
    ASSERT_EQ(host_.Call(&CARD_DATA::pfnCardGetContainerProperty, BYTE(2), u"Container Info",
                         reinterpret_cast<PBYTE>(&ci), DWORD(sizeof ci), &ciLen, DWORD(0)),
              0u);
    EXPECT_EQ(ciLen, sizeof ci);
    ASSERT_NE(ci.pbKeyExPublicKey, nullptr);
    EXPECT_EQ(Bytes(ci.pbKeyExPublicKey, ci.pbKeyExPublicKey + ci.cbKeyExPublicKey), blob);
    host_.Free(ci.pbKeyExPublicKey);
    if (ci.pbSigPublicKey) host_.Free(ci.pbSigPublicKey);
    // Writing the container's own index as its ECDH key is accepted; the one-byte write to the PIN
    // identifier is refused.
    BYTE two = 2;
    EXPECT_EQ(host_.Call(&CARD_DATA::pfnCardSetContainerProperty, BYTE(2), u"Associated ECDH Key", &two, DWORD(1),
                         DWORD(0)),
              0u);
    EXPECT_EQ(host_.Call(&CARD_DATA::pfnCardSetContainerProperty, BYTE(2), u"PIN Identifier", &two, DWORD(1),
                         DWORD(0)),
              scard::E_INVALID_PARAMETER);

    Pkey peer = mdpeer::NewEcKey("prime256v1");
    // The peer's magic is the ECDH one for P-256, to match the exchange key in container 2.
    const Bytes peerBlob = mdpeer::EccPublicBlob(peer.get(), BCRYPT_ECDH_PUBLIC_P256_MAGIC);
    BYTE index = 0;
    ASSERT_EQ(Agree(host_, 2, peerBlob, &index), 0u);
    // An agreement's number is 0xF0 with the slot in the low four bits, so the first one in a
    // fresh context is slot 0.
    EXPECT_EQ(index, 0xF0);
    // OpenSSL gets the secret from the peer's private and the card's public key, the card from the
    // opposite halves. The card's result cannot be read directly, so the derived keys are compared
    // instead.
    const Bytes z = mdpeer::Ecdh(peer.get(), card.get());
    ASSERT_EQ(z.size(), 32u);

    const Bytes pre = Text("prepended"), app = Text("appended"), hkey = Text("an HMAC key");
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& b : parts) all.insert(all.end(), b.begin(), b.end());
        return all;
    };
    // One derivation with the key that OpenSSL gets for it. withKey says whether the list carries
    // an HMAC key; the row keyed by the secret has none and sets a flag instead.
    struct DeriveCase {
        const char* what;
        const char16_t* kdf;
        DWORD flags;
        std::u16string hash;
        bool withKey;
        Bytes expected;
    };
    // In all four rows the secret stands between the prepended and the appended bytes. The row
    // with an empty hash sends no hash entry and so must come out as SHA-1. In the last row the
    // secret is both the HMAC key and a part of the message.
    const DeriveCase cases[] = {
        {"HASH SHA256", u"HASH", 0, u"SHA256", false, mdpeer::Digest(EVP_sha256(), cat({pre, z, app}))},
        {"HASH default SHA1", u"HASH", 0, u"", false, mdpeer::Digest(EVP_sha1(), cat({pre, z, app}))},
        {"HMAC SHA384 with a key", u"HMAC", 0, u"SHA384", true, mdpeer::Hmac(EVP_sha384(), hkey, cat({pre, z, app}))},
        {"HMAC SHA512 keyed by the secret", u"HMAC", KDF_USE_SECRET_AS_HMAC_KEY_FLAG, u"SHA512", false,
         mdpeer::Hmac(EVP_sha512(), z, cat({pre, z, app}))},
    };
    for (const DeriveCase& c : cases) {
        SCOPED_TRACE(c.what);
        KdfParams p(c.hash, pre, app, c.withKey ? hkey : Bytes());
        Bytes out;
        ASSERT_EQ(Derive(host_, index, c.kdf, c.flags, &p, &out), 0u);
        EXPECT_EQ(out, c.expected);
    }
    std::vector<Bytes> secrets = {z, Text(Pin())};
    // A derived key in the log would be as bad as the secret itself, so all expected results join
    // the search. The log text covers the time since the login.
    for (const DeriveCase& c : cases) secrets.push_back(c.expected);
    const std::string logged = ring.Drain();
    ASSERT_NE(logged.find("CardDeriveKey"), std::string::npos) << "the ring shows nothing";
    EXPECT_FALSE(LogShows(logged, secrets)) << "the secret, a derived key or the PIN in the log ring";
    KdfParams sizeOnly(u"SHA384", {}, {}, {});
    Bytes len;
    ASSERT_EQ(Derive(host_, index, u"HASH", CARD_BUFFER_SIZE_ONLY, &sizeOnly, &len), 0u);
    // SHA-384 gives 48 bytes, reported without deriving anything into a buffer.
    EXPECT_EQ(len.size(), 48u);

    // Sixteen agreements per context, the seventeenth refused.
    for (int i = 1; i < 16; ++i) {
        BYTE next = 0;
        ASSERT_EQ(Agree(host_, 2, peerBlob, &next), 0u);
        EXPECT_EQ(next, BYTE(0xF0 | i));
    }
    BYTE extra = 0;
    // The full table is reported by its own code, so a caller can tell it from bad input.
    EXPECT_EQ(Agree(host_, 2, peerBlob, &extra), scard::E_WRITE_TOO_MANY);
    EXPECT_EQ(host_.Call(&CARD_DATA::pfnCardDestroyDHAgreement, BYTE(0xF3), DWORD(0)), 0u);
    // Slot 3 is already free, so its number no longer counts. The next call fails for another
    // reason: 0x04 lacks the 0xF0 that marks an agreement.
    EXPECT_EQ(host_.Call(&CARD_DATA::pfnCardDestroyDHAgreement, BYTE(0xF3), DWORD(0)), scard::E_INVALID_PARAMETER);
    EXPECT_EQ(host_.Call(&CARD_DATA::pfnCardDestroyDHAgreement, BYTE(0x04), DWORD(0)), scard::E_INVALID_PARAMETER);
    ASSERT_EQ(Agree(host_, 2, peerBlob, &extra), 0u);
    // Slot 3 is the only free one at this point, so the new agreement has to land there.
    EXPECT_EQ(extra, 0xF3) << "the freed slot is taken again";

    // Logged out, the secret is not handed out.
    ASSERT_EQ(host_.Call(&CARD_DATA::pfnCardDeauthenticateEx, PIN_SET(CreatePinSet(ROLE_USER)), DWORD(0)), 0u);
    Bytes none;
    EXPECT_EQ(Derive(host_, index, u"HASH", 0, nullptr, &none), scard::W_SECURITY_VIOLATION);
    EXPECT_EQ(host_.Call(&CARD_DATA::pfnCardDestroyDHAgreement, index, DWORD(0)), scard::W_SECURITY_VIOLATION);
    // Refused or not, the destroyed secret is gone from the context's record
    // (16 slots of 140 bytes after its first four fields) and its slot is free.
    const uint8_t* record = static_cast<const uint8_t*>(host_.Data().pvVendorSpecific);
    ASSERT_NE(record, nullptr);
    // The fields in front take 4 + 4 + 8 + 8 + 8 = 32 bytes. index is 0xF0, so its slot is number
    // 0 and begins at offset 32; slot 3 would begin at 32 + 3 * 140 = 452. These numbers mirror
    // the module's private record and must change together with it.
    const uint8_t* slot = record + 4 + 4 + 8 + 8 + 8 + 140 * (index & 0x0F);
    EXPECT_EQ(Bytes(slot, slot + 140), Bytes(140, 0)) << "the agreed secret stayed in memory";
    // The other fifteen agreements were not destroyed, so the new one can only succeed if the
    // refused destroy call really gave its slot back.
    Login(host_);
    ASSERT_EQ(Agree(host_, 2, peerBlob, &extra), 0u);
    EXPECT_EQ(extra, index) << "the destroyed agreement's slot is free";
}

// Keys made by OpenSSL, imported as a PRIVATEKEYBLOB and as an ECC private
// blob, sign what OpenSSL verifies; the public blob carries the real exponent.
TEST_P(MdKeysTest, ImportedKeysSignWhatOpenSslVerifies)
{
    Login(host_);
    Pkey rsa = mdpeer::NewRsaKey(2048);
    Bytes blob = mdpeer::RsaPrivateBlob(rsa.get(), CALG_RSA_SIGN);
    // A header that disagrees with the size is refused before anything is read.
    EXPECT_EQ(Create(3, CARD_CREATE_CONTAINER_KEY_IMPORT, AT_SIGNATURE, 1024, blob.data()), scard::E_INVALID_PARAMETER);
    Bytes bad = blob;
    // The blob starts with a header of eight bytes, so offset 8 is the first byte of the magic.
    // One flipped bit is enough, and the copy leaves the good blob for the import below.
    bad[8] ^= 1;  // the magic
    EXPECT_EQ(Create(3, CARD_CREATE_CONTAINER_KEY_IMPORT, AT_SIGNATURE, 2048, bad.data()), scard::E_INVALID_PARAMETER);
    ASSERT_EQ(Create(3, CARD_CREATE_CONTAINER_KEY_IMPORT, AT_SIGNATURE, 2048, blob.data()), 0u);
    Pkey back = ContainerKey(3, false);
    ASSERT_TRUE(back);
    // The comparison covers the public parts: modulus and exponent read back from the container
    // must be those of the key that was imported.
    EXPECT_EQ(EVP_PKEY_eq(back.get(), rsa.get()), 1);
    const Bytes digest = mdpeer::Digest(EVP_sha256(), Text("imported"));
    Bytes sig;
    ASSERT_EQ(Sign(3, AT_SIGNATURE, CALG_SHA_256, 0, digest, nullptr, 0, &sig), 0u);
    EXPECT_TRUE(mdpeer::VerifyRsaPkcs1(rsa.get(), EVP_sha256(), digest, mdpeer::Reversed(sig)));

    Pkey ec = mdpeer::NewEcKey("secp384r1");
    Bytes ecBlob = mdpeer::EccPrivateBlob(ec.get(), 0x34534345);  // "ECS4"
    // Key bytes and lengths are those of the good blob, so the refusal can only come from the
    // magic.
    Bytes wrongMagic = mdpeer::EccPrivateBlob(ec.get(), 0x32534345);  // a P-256 magic
    EXPECT_EQ(Create(5, CARD_CREATE_CONTAINER_KEY_IMPORT, AT_ECDSA_P384, 384, wrongMagic.data()),
              scard::E_INVALID_PARAMETER);
    ASSERT_EQ(Create(5, CARD_CREATE_CONTAINER_KEY_IMPORT, AT_ECDSA_P384, 384, ecBlob.data()), 0u);
    const Bytes d384 = mdpeer::Digest(EVP_sha384(), Text("imported"));
    Bytes rs;
    ASSERT_EQ(Sign(5, AT_ECDSA_P384, 0, 0, d384, nullptr, 0, &rs), 0u);
    // Twice 48 bytes, the size of a P-384 number.
    ASSERT_EQ(rs.size(), 96u);
    EXPECT_TRUE(mdpeer::VerifyEcdsa(ec.get(), d384, mdpeer::RsToDer(rs)));

    if (!Fs()) return;  // the PIV card keeps no exponent of its own
    // An exponent other than 65537 shows whether the public blob reports the key's real one or a
    // fixed value.
    Pkey e3 = mdpeer::NewRsaKey(1024, 3);
    Bytes e3Blob = mdpeer::RsaPrivateBlob(e3.get(), CALG_RSA_KEYX);
    ASSERT_EQ(Create(4, CARD_CREATE_CONTAINER_KEY_IMPORT, AT_KEYEXCHANGE, 1024, e3Blob.data()), 0u);
    Bytes pub;
    Pkey e3back = ContainerKey(4, true, &pub);
    ASSERT_FALSE(pub.empty());
    EXPECT_EQ(mdpeer::RsaBlobExponent(pub.data()), 3u);
    EXPECT_EQ(EVP_PKEY_eq(e3back.get(), e3.get()), 1);
}


// Two digits make one byte and a single digit left at the end is dropped: "0f1" gives one byte,
// 0x0F. Text that is not hex makes std::stoul throw, which fails the test.
Bytes FromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Appends v as four bytes, lowest first, whatever the byte order of the machine: 6 becomes 06 00
// 00 00. The request builders put their headers together from these.
void PutLe(Bytes* b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b->push_back(uint8_t(v >> (8 * i)));
}

// The transport key as the derivation lays it out, from the configured name
// and text: D1 = SHA-256(name), D2 = SHA-256(text); a 96-byte block holding
// D1[0..15], D2[8..21], D1[0..15], D2[8..31] and zeros; HMAC-SHA-256 keyed
// with the name.
Bytes SharedKey(const std::map<std::string, std::string>& conf, Bytes name)
{
    // An empty name selects the configured default. A missing setting makes at() throw, so a wrong
    // configuration cannot pass as a key made from empty text.
    const std::string text = conf.at("minidriver.shared_key_fixed_text");
    if (name.empty()) name = FromHex(conf.at("minidriver.shared_key_default_name"));
    const Bytes d1 = mdpeer::Digest(EVP_sha256(), name), d2 = mdpeer::Digest(EVP_sha256(), Text(text));
    // The pieces follow each other without gaps: 16 bytes at 0, 14 at 16, 16 at 30 and 24 at 46.
    // They end at 70, and the 26 bytes after that keep their zeros.
    Bytes block(96, 0);
    std::copy(d1.begin(), d1.begin() + 16, block.begin());
    std::copy(d2.begin() + 8, d2.begin() + 22, block.begin() + 16);
    std::copy(d1.begin(), d1.begin() + 16, block.begin() + 30);
    std::copy(d2.begin() + 8, d2.end(), block.begin() + 46);
    return mdpeer::Hmac(EVP_sha256(), name, block);
}

// AES-256 in CBC mode with OpenSSL's default padding. The lengths are not checked here, so the key
// must have 32 bytes and the IV 16.
Bytes AesCbc(const Bytes& key, const Bytes& iv, const Bytes& plain)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The padding adds between 1 and 16 bytes, so one more block is always enough. A 20-byte
    // request becomes 32 bytes, and a full 16-byte block also becomes 32. The vector is cut to the
    // true length at the end.
    Bytes out(plain.size() + 16);
    int len = 0, tail = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), int(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(len + tail));
    return out;
}

// Four 32-bit fields and then the PIN, so a four-digit PIN makes 20 bytes. The length field is a
// parameter of its own so that a test can state a length that the PIN does not have.
Bytes AuthenticateRequest(const std::string& pin, uint32_t pinLenField)
{
    Bytes r;
    for (uint32_t v : {CARD_AUTHENTICATE_VERSION, 0u, ROLE_USER, pinLenField}) PutLe(&r, v);
    r.insert(r.end(), pin.begin(), pin.end());
    return r;
}

// Seven 32-bit fields, 28 bytes, then the data of the authenticating role and of the target role.
// The receiver splits the two by the lengths in the header: with two PINs of six digits the
// request has 40 bytes.
Bytes ChangeRequest(PIN_ID auth, const std::string& authData, PIN_ID target, const std::string& targetData)
{
    Bytes r;
    for (uint32_t v : {CARD_AUTHENTICATE_VERSION, 0u, auth, uint32_t(authData.size()), target,
                       uint32_t(targetData.size()), 0u})
        PutLe(&r, v);
    r.insert(r.end(), authData.begin(), authData.end());
    r.insert(r.end(), targetData.begin(), targetData.end());
    return r;
}

// The encrypting side of a key injection: a context and one of its key handles. It neither owns
// nor destroys them, so both have to outlive it, and the handle must come from that same context.
class MdInjection {
public:
    MdInjection(MdHost& host, CARD_KEY_HANDLE h) : host_(host), h_(h) {}
    DWORD Encrypt(const char16_t* fn, const Bytes& req, Bytes* out, DWORD flags = 1)
    {
        Bytes copy(req);
        CARD_ENCRYPTED_DATA* enc = nullptr;
        DWORD count = 0;
        DWORD r = host_.Call(&CARD_DATA::pfnMDEncryptData, h_, fn, copy.data(), DWORD(copy.size()), flags, &enc, &count);
        out->clear();
        // The data is freed before the structure that points to it. A refused request leaves enc
        // null and out empty.
        if (enc) {
            out->assign(enc->pbEncryptedData, enc->pbEncryptedData + enc->cbEncryptedData);
            host_.Free(enc->pbEncryptedData);
            host_.Free(enc);
        }
        return r;
    }

private:
    MdHost& host_;
    CARD_KEY_HANDLE h_;
};

// The receiving side: gives one encrypted piece to the context that has the card. With room 0 the
// module gets a null buffer, for requests that have no response.
DWORD Process(MdHost& host, CARD_KEY_HANDLE h, const char16_t* fn, Bytes enc, Bytes* resp, DWORD room = 64)
{
    CARD_ENCRYPTED_DATA data{enc.data(), DWORD(enc.size())};
    Bytes out(room);
    DWORD len = 0;
    DWORD r = host.Call(&CARD_DATA::pfnCardProcessEncryptedData, h, fn, &data, DWORD(1), room ? out.data() : nullptr,
                        room, &len, DWORD(0));
    // The reported length may exceed the buffer when it was too small, so the smaller of the two
    // is used; otherwise resize would add bytes that the module did not write.
    out.resize(std::min<size_t>(len, out.size()));
    if (resp) *resp = out;
    return r;
}

// Two contexts that pass the same name get the same transport key, though each gets a handle of
// its own. An empty name goes as a null pointer with length 0.
DWORD SharedHandle(MdHost& host, Bytes name, CARD_KEY_HANDLE* h)
{
    return host.Call(&CARD_DATA::pfnCardGetSharedKeyHandle, name.empty() ? nullptr : name.data(), DWORD(name.size()),
                     static_cast<kymd::PBYTE*>(nullptr), static_cast<kymd::PDWORD>(nullptr), h);
}

// Sets the IV and then the mode, and stops at the first refusal so that its code reaches the
// caller. Both sides of an exchange need the same two values.
DWORD SetCbc(MdHost& host, CARD_KEY_HANDLE h, Bytes iv)
{
    DWORD r = host.Call(&CARD_DATA::pfnCardSetKeyProperty, h, u"IV", iv.data(), DWORD(iv.size()), DWORD(0));
    if (r != 0) return r;
    std::u16string mode = u"ChainingModeCBC";
    return host.Call(&CARD_DATA::pfnCardSetKeyProperty, h, u"ChainingMode",
                     reinterpret_cast<PBYTE>(&mode[0]), DWORD((mode.size() + 1) * 2), DWORD(0));
}

// A context without a card and one with it share a transport key; requests
// encrypted on the one are carried out on the other: PIN login, PIN change
// and a key pair imported into a container that then signs.
TEST_P(MdKeysTest, KeyInjectionBetweenNoCardAndCardContexts)
{
    LogRing ring;
    ASSERT_TRUE(ring.open());
    ring.Drain();
    // A second context that is told to work without a card. It can encrypt requests but not carry
    // them out; host_ is the one with the card.
    MdHost nc;
    std::string error;
    ASSERT_TRUE(nc.Load(&error)) << error;
    nc.Fill();
    ASSERT_EQ(nc.Acquire(CARD_SECURE_KEY_INJECTION_NO_CARD_MODE), 0u);
    const Bytes name = Text("key injection partner");
    const Bytes iv = FromHex("000102030405060708090a0b0c0d0e0f");
    CARD_KEY_HANDLE hNc = 0, hCard = 0, hOther = 0;
    ASSERT_EQ(SharedHandle(nc, name, &hNc), 0u);
    ASSERT_EQ(SharedHandle(host_, name, &hCard), 0u);
    // The same no-card context with another name, for a request that is well formed but encrypted
    // under the wrong key.
    ASSERT_EQ(SharedHandle(nc, Text("someone else"), &hOther), 0u);
    // A handle is valid in the context that gave it, so hNc and hOther go to nc and hCard to
    // host_.
    for (CARD_KEY_HANDLE h : {hNc, hOther}) ASSERT_EQ(SetCbc(nc, h, iv), 0u);
    ASSERT_EQ(SetCbc(host_, hCard, iv), 0u);
    DWORD block = 0, blockLen = 0;
    ASSERT_EQ(host_.Call(&CARD_DATA::pfnCardGetKeyProperty, hCard, u"BlockLength", reinterpret_cast<PBYTE>(&block),
                         DWORD(4), &blockLen, DWORD(0)),
              0u);
    EXPECT_EQ(block, 16u);
    EXPECT_EQ(blockLen, 4u);

    const std::string pin = Pin(), newPin = "246810";
    MdInjection inject(nc, hNc), stranger(nc, hOther);
    // The no-card side encrypts as the derivation and AES-256-CBC say.
    Bytes enc;
    const Bytes auth = AuthenticateRequest(pin, uint32_t(pin.size()));
    ASSERT_EQ(inject.Encrypt(u"Authenticate", auth, &enc), 0u);
    const Bytes transport = SharedKey(mdtest::MdSuite::Conf(), name);
    // Equal bytes prove key derivation, mode, IV and padding at once, without trusting the
    // module's own decryption.
    EXPECT_EQ(enc, AesCbc(transport, iv, auth));
    Bytes resp;
    // This test has not logged in before, so the authenticated state read below can only come from
    // the encrypted request.
    ASSERT_EQ(Process(host_, hCard, u"Authenticate", enc, &resp), 0u);
    ASSERT_EQ(resp.size(), 12u);
    EXPECT_EQ(Bytes(resp.begin(), resp.begin() + 8), (Bytes{7, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_GT(resp[8], 0);
    DWORD state = 0;
    ASSERT_EQ(host_.GetDword(CP_CARD_AUTHENTICATED_STATE, &state), 0u);
    EXPECT_EQ(state & CreatePinSet(ROLE_USER), CreatePinSet(ROLE_USER));

    // Under another transport key the request does not reach the card.
    ASSERT_EQ(stranger.Encrypt(u"Authenticate", auth, &enc), 0u);
    // Decryption with the wrong key gives garbage that may fail at the padding or later, so no
    // particular code is expected.
    EXPECT_NE(Process(host_, hCard, u"Authenticate", enc, &resp), 0u);
    // An inner length beyond the plaintext is refused.
    EXPECT_EQ(Process(host_, hCard, u"Authenticate", AesCbc(transport, iv, AuthenticateRequest(pin, 1000)), &resp),
              scard::E_INVALID_PARAMETER);

    // The user PIN changed and changed back.
    ASSERT_EQ(inject.Encrypt(u"Change Authenticator", ChangeRequest(ROLE_USER, pin, ROLE_USER, newPin), &enc), 0u);
    ASSERT_EQ(Process(host_, hCard, u"Change Authenticator", enc, &resp), 0u);
    EXPECT_EQ(resp.size(), 8u);
    // A plain login with the new PIN shows that the card really changed it. The second exchange
    // then puts the old PIN back, which the rest of this test and the tests after it rely on.
    ASSERT_EQ(host_.AuthenticateEx(ROLE_USER, Text(newPin)), 0u);
    ASSERT_EQ(inject.Encrypt(u"Change Authenticator", ChangeRequest(ROLE_USER, newPin, ROLE_USER, pin), &enc), 0u);
    ASSERT_EQ(Process(host_, hCard, u"Change Authenticator", enc, &resp), 0u);
    ASSERT_EQ(host_.AuthenticateEx(ROLE_USER, Text(pin)), 0u);
    // Admin to PUK and user to admin are no unblock.
    for (auto pair : {std::make_pair(ROLE_ADMIN, ROLE_PUK), std::make_pair(ROLE_USER, ROLE_ADMIN)}) {
        // The no-card side accepts both pairs and encrypts them; it is the card side that judges
        // which role may change which.
        ASSERT_EQ(inject.Encrypt(u"Change Authenticator", ChangeRequest(pair.first, "x", pair.second, "y"), &enc), 0u);
        EXPECT_EQ(Process(host_, hCard, u"Change Authenticator", enc, &resp), scard::E_INVALID_PARAMETER);
    }

    // A key pair into container 6; the container map names it; it signs.
    Pkey ec = mdpeer::NewEcKey("prime256v1");
    const Bytes keyBlob = mdpeer::EccPrivateBlob(ec.get(), 0x32534345);  // "ECS2"
    Bytes req;
    // The request is six 32-bit fields, 24 bytes, followed by the key blob. The index 6 written as
    // a 32-bit value fills its own byte and three zero bytes behind it.
    PutLe(&req, CARD_AUTHENTICATE_VERSION);
    PutLe(&req, 6);  // bContainerIndex in the first byte
    for (uint32_t v : {ROLE_USER, AT_ECDSA_P256, 256u, uint32_t(keyBlob.size())}) PutLe(&req, v);
    req.insert(req.end(), keyBlob.begin(), keyBlob.end());
    ASSERT_EQ(inject.Encrypt(u"Import Key Pair", req, &enc), 0u);
    // An import has no response, so no buffer is offered and the length must come back as zero.
    ASSERT_EQ(Process(host_, hCard, u"Import Key Pair", enc, &resp, 0), 0u);
    EXPECT_TRUE(resp.empty());
    Bytes map;
    ASSERT_EQ(host_.ReadFile("mscp", "cmapfile", &map), 0u);
    // Container 6 is the seventh record. The test has not written the map itself, so a valid
    // record with a name and 256 signature bits must come from the import.
    ASSERT_GE(map.size(), 7 * sizeof(CONTAINER_MAP_RECORD));
    CONTAINER_MAP_RECORD rec;
    memcpy(&rec, map.data() + 6 * sizeof rec, sizeof rec);
    EXPECT_TRUE(rec.bFlags & CONTAINER_MAP_VALID_CONTAINER);
    EXPECT_NE(rec.wszGuid[0], 0);
    EXPECT_EQ(rec.wSigKeySizeBits, 256);
    const Bytes digest = mdpeer::Digest(EVP_sha256(), Text("injected key"));
    Bytes rs;
    // The import was allowed to the user role, and the login by encrypted request and the later
    // plain ones still hold, so the new key can sign at once.
    ASSERT_EQ(Sign(6, AT_ECDSA_P256, 0, 0, digest, nullptr, 0, &rs), 0u);
    EXPECT_TRUE(mdpeer::VerifyEcdsa(ec.get(), digest, mdpeer::RsToDer(rs)));

    for (CARD_KEY_HANDLE h : {hNc, hOther}) EXPECT_EQ(nc.Call(&CARD_DATA::pfnCardDestroyKey, h), 0u);
    EXPECT_EQ(host_.Call(&CARD_DATA::pfnCardDestroyKey, hCard), 0u);
    // A destroyed handle must not be accepted a second time.
    EXPECT_EQ(host_.Call(&CARD_DATA::pfnCardDestroyKey, hCard), scard::E_INVALID_HANDLE);
    EXPECT_EQ(nc.Delete(), 0u);

    // Nothing secret in the log ring: PINs, the transport key, the key pair.
    const std::string text = ring.Drain();
    ASSERT_NE(text.find("CardProcessEncryptedData"), std::string::npos) << "the ring shows nothing";
    // The private number is the last part of the blob, 32 bytes for P-256. It is searched by
    // itself because a search for the whole blob would look at its header only.
    const Bytes d(keyBlob.end() - 32, keyBlob.end());
    EXPECT_FALSE(LogShows(text, {Text(pin), Text(newPin), transport, d, auth}))
        << "a PIN, the transport key or the imported key in the log ring";
}


// Three 32-bit fields and keyLen filler bytes. The stated length is separate from the real one, so
// a blob can claim 32 bytes and carry 16.
Bytes KeyDataBlob(uint32_t magic, uint32_t version, uint32_t lenField, size_t keyLen)
{
    Bytes b;
    for (uint32_t v : {magic, version, lenField}) PutLe(&b, v);
    b.resize(b.size() + keyLen, 0x5A);
    return b;
}

// Refused input, each with its code, before anything reaches the card:
// nothing is left allocated and the card's cache file and map stay as they were.
TEST_P(MdKeysTest, RefusedInputChangesNothing)
{
    Login(host_);
    // The state before the refusals. The codes are not checked, since what counts is that the same
    // reads at the end give the same bytes.
    Bytes cardcf, map;
    host_.ReadFile(nullptr, "cardcf", &cardcf);
    host_.ReadFile("mscp", "cmapfile", &map);
    MdHost nc;
    std::string error;
    ASSERT_TRUE(nc.Load(&error)) << error;
    nc.Fill();
    ASSERT_EQ(nc.Acquire(CARD_SECURE_KEY_INJECTION_NO_CARD_MODE), 0u);
    CARD_KEY_HANDLE hCard = 0, hNc = 0;
    // Both contexts use the same name, so a refusal on either side cannot be blamed on different
    // transport keys. hNc also takes the first of the no-card context's key slots, which the count
    // at the end includes.
    ASSERT_EQ(SharedHandle(host_, Text("refusals"), &hCard), 0u);
    ASSERT_EQ(SharedHandle(nc, Text("refusals"), &hNc), 0u);

    const Bytes digest = mdpeer::Digest(EVP_sha256(), Text("refused"));
    // Calls the module directly because the Sign helper fixes the version. It does not free a
    // signature: a refused call must not return one, and the allocation count would show it.
    auto sign = [&](DWORD version, DWORD keySpec, ALG_ID alg, DWORD flags, void* padding, DWORD type) {
        Bytes copy(digest);
        CARD_SIGNING_INFO info{};
        info.dwVersion = version;
        info.bContainerIndex = 0;
        info.dwKeySpec = keySpec;
        info.dwSigningFlags = flags | (padding ? CARD_PADDING_INFO_PRESENT : 0);
        info.aiHashAlg = alg;
        info.pbData = copy.data();
        info.cbData = DWORD(copy.size());
        info.pPaddingInfo = padding;
        info.dwPaddingType = type;
        return host_.Call(&CARD_DATA::pfnCardSignData, &info);
    };
    auto decrypt = [&](DWORD version, DWORD keySpec) {
        Bytes data(256, 1);
        CARD_RSA_DECRYPT_INFO info{version, 0, keySpec, data.data(), DWORD(data.size()), nullptr, CARD_PADDING_PKCS1};
        return host_.Call(&CARD_DATA::pfnCardRSADecrypt, &info);
    };
    // This test makes no agreement, so 0xF0 and 0xF7 are both well-formed numbers of slots that
    // are not in use.
    auto derive = [&](DWORD version, BYTE index, const char16_t* kdf, DWORD flags) {
        CARD_DERIVE_KEY d{};
        d.dwVersion = version;
        d.dwFlags = flags;
        d.pwszKDF = kdf;
        d.bSecretAgreementIndex = index;
        return host_.Call(&CARD_DATA::pfnCardDeriveKey, &d);
    };
    auto info = [&](DWORD version, DWORD flags) {
        CONTAINER_INFO ci{};
        ci.dwVersion = version;
        return host_.Call(&CARD_DATA::pfnCardGetContainerInfo, BYTE(0), flags, &ci);
    };
    // A key that was accepted is destroyed at once, so a wrong success would fail its own row and
    // not upset the count of slots later.
    auto importNc = [&](const char16_t* alg, Bytes blob) {
        CARD_KEY_HANDLE h = 0;
        DWORD r = nc.Call(&CARD_DATA::pfnMDImportSessionKey, u"KeyDataBlob", alg, &h, blob.data(), DWORD(blob.size()));
        if (r == 0) nc.Call(&CARD_DATA::pfnCardDestroyKey, h);
        return r;
    };
    // The padding type travels in the flags. The wrapped key is mere filler, which is enough
    // because the cases are refused before it is decrypted.
    auto importCard = [&](MdHost& host, DWORD flags) {
        Bytes wrapped(256, 7);
        CARD_KEY_HANDLE h = 0;
        return host.Call(&CARD_DATA::pfnCardImportSessionKey, BYTE(0), static_cast<kymd::LPVOID>(nullptr),
                         u"KeyDataBlob", u"AES", &h, wrapped.data(), DWORD(wrapped.size()), flags);
    };
    auto encrypt = [&](const char16_t* fn, Bytes req, DWORD flags) {
        CARD_ENCRYPTED_DATA* enc = nullptr;
        DWORD count = 0;
        DWORD r = nc.Call(&CARD_DATA::pfnMDEncryptData, hNc, fn, req.data(), DWORD(req.size()), flags, &enc, &count);
        if (enc) {
            nc.Free(enc->pbEncryptedData);
            nc.Free(enc);
        }
        return r;
    };
    // The variable has four bytes while cbData is what the caller claims, so a buffer that is too
    // short can be tested without one.
    auto keyProp = [&](CARD_KEY_HANDLE h, const char16_t* name, DWORD cbData, DWORD* len) {
        DWORD value = 0;
        return host_.Call(&CARD_DATA::pfnCardGetKeyProperty, h, name, reinterpret_cast<PBYTE>(&value), cbData, len,
                          DWORD(0));
    };
    // Eight bytes of header and two P-256 numbers of 32 give 72. The content is no real key; the
    // rows are refused for their version, flags or length. A length of 8 leaves the header alone.
    Bytes peer(72, 4);
    auto agree = [&](DWORD version, DWORD flags, DWORD len) {
        CARD_DH_AGREEMENT_INFO a{};
        a.dwVersion = version;
        a.dwFlags = flags;
        a.dwPublicKey = len;
        a.pbPublicKey = peer.data();
        return host_.Call(&CARD_DATA::pfnCardConstructDHAgreement, &a);
    };
    Bytes iv69(69, 1);
    BCRYPT_PKCS1_PADDING_INFO md5{u"MD5"};
    DWORD len = 0;
    const Bytes auth20 = AuthenticateRequest("1234", 4);
    // A call and the code it must return. It is stored as a function and not run while the table
    // is built, so that the loop can count allocations around it.
    struct Refusal {
        const char* what;
        std::function<DWORD()> call;
        DWORD expected;
    };
    // The codes fall into groups: a structure version that does not fit gives
    // ERROR_REVISION_MISMATCH, a known but unsupported choice such as RSA 3072 gives
    // E_UNSUPPORTED_FEATURE, and malformed input gives E_INVALID_PARAMETER. Windows callers react
    // to the code, so the exact one is checked.
    const Refusal cases[] = {
        {"RSA 3072", [&] { return Create(9, CARD_CREATE_CONTAINER_KEY_GEN, AT_KEYEXCHANGE, 3072); },
         scard::E_UNSUPPORTED_FEATURE},
        {"PinId 2", [&] { return Create(9, CARD_CREATE_CONTAINER_KEY_GEN, AT_ECDSA_P256, 0, nullptr, 2); },
         scard::E_INVALID_PARAMETER},
        {"key spec 0", [&] { return Create(9, CARD_CREATE_CONTAINER_KEY_GEN, 0, 2048); }, scard::E_INVALID_PARAMETER},
        {"key spec 9", [&] { return Create(9, CARD_CREATE_CONTAINER_KEY_GEN, 9, 2048); }, scard::E_INVALID_PARAMETER},
        {"P-256 of 384 bits", [&] { return Create(9, CARD_CREATE_CONTAINER_KEY_GEN, AT_ECDSA_P256, 384); },
         scard::E_UNSUPPORTED_FEATURE},
        {"import without a blob", [&] { return Create(9, CARD_CREATE_CONTAINER_KEY_IMPORT, AT_ECDSA_P256, 0); },
         scard::E_INVALID_PARAMETER},
        {"create flags 3", [&] { return Create(9, 3, AT_ECDSA_P256, 0); }, scard::E_INVALID_PARAMETER},
        {"hash name MD5", [&] { return sign(2, AT_KEYEXCHANGE, 0, 0, &md5, CARD_PADDING_PKCS1); },
         scard::E_UNSUPPORTED_FEATURE},
        {"CALG_MD2", [&] { return sign(2, AT_KEYEXCHANGE, CALG_MD2, 0, nullptr, 0); }, scard::E_UNSUPPORTED_FEATURE},
        {"CALG_MD5", [&] { return sign(2, AT_KEYEXCHANGE, 0x8003, 0, nullptr, 0); }, scard::E_UNSUPPORTED_FEATURE},
        {"not a hash id", [&] { return sign(2, AT_KEYEXCHANGE, CALG_RSA_SIGN, 0, nullptr, 0); },
         scard::E_UNSUPPORTED_FEATURE},
        {"unknown signing flag", [&] { return sign(2, AT_KEYEXCHANGE, CALG_SHA_256, 0x4, nullptr, 0); },
         scard::E_INVALID_PARAMETER},
        {"signing key spec 9", [&] { return sign(2, 9, CALG_SHA_256, 0, nullptr, 0); }, scard::E_INVALID_PARAMETER},
        {"signing version 3", [&] { return sign(3, AT_KEYEXCHANGE, CALG_SHA_256, 0, nullptr, 0); },
         ERROR_REVISION_MISMATCH},
        {"padding in version 1", [&] { return sign(1, AT_KEYEXCHANGE, 0, 0, &md5, CARD_PADDING_PKCS1); },
         ERROR_REVISION_MISMATCH},
        {"decrypt with key spec 2", [&] { return decrypt(2, AT_SIGNATURE); }, scard::E_INVALID_PARAMETER},
        {"decrypt version 1 on version 7", [&] { return decrypt(1, AT_KEYEXCHANGE); }, ERROR_REVISION_MISMATCH},
        {"decrypt version 3", [&] { return decrypt(3, AT_KEYEXCHANGE); }, ERROR_REVISION_MISMATCH},
        {"container info version 2", [&] { return info(2, 0); }, ERROR_REVISION_MISMATCH},
        {"container info flags", [&] { return info(1, 1); }, scard::E_INVALID_PARAMETER},
        {"agreement version 1", [&] { return agree(1, 0, 72); }, ERROR_REVISION_MISMATCH},
        {"agreement flags", [&] { return agree(2, 1, 72); }, scard::E_INVALID_PARAMETER},
        {"agreement header only", [&] { return agree(2, 0, 8); }, scard::E_INVALID_PARAMETER},
        {"derive without the F nibble", [&] { return derive(1, 0x00, u"HASH", 0); }, scard::E_INVALID_PARAMETER},
        {"derive from a slot not in use", [&] { return derive(1, 0xF7, u"HASH", 0); }, scard::E_INVALID_PARAMETER},
        {"derive version 2", [&] { return derive(2, 0xF0, u"HASH", 0); }, ERROR_REVISION_MISMATCH},
        {"derive flags", [&] { return derive(1, 0xF0, u"HASH", 0x2); }, scard::E_INVALID_PARAMETER},
        {"destroy agreement flags", [&] { return host_.Call(&CARD_DATA::pfnCardDestroyDHAgreement, BYTE(0xF0), DWORD(1)); },
         scard::E_INVALID_PARAMETER},
        {"handle 0x534B0020", [&] { return host_.Call(&CARD_DATA::pfnCardDestroyKey, CARD_KEY_HANDLE(0x534B0020)); },
         scard::E_INVALID_HANDLE},
        {"handle of a free slot", [&] { return keyProp(0x534B001F, u"BlockLength", 4, &len); }, scard::E_INVALID_HANDLE},
        {"BlockLength into 2 bytes", [&] { return keyProp(hCard, u"BlockLength", 2, &len); },
         scard::E_INSUFFICIENT_BUFFER},
        {"unknown key property", [&] { return keyProp(hCard, u"KeyLength", 4, &len); }, scard::E_INVALID_PARAMETER},
        {"IV of 69 bytes",
         [&] { return host_.Call(&CARD_DATA::pfnCardSetKeyProperty, hCard, u"IV", iv69.data(), DWORD(69), DWORD(0)); },
         scard::E_INVALID_PARAMETER},
        {"key-data blob on the card side", [&] {
             // The blob is well formed, a 16-byte AES key, so the refusal is due to the context:
             // raw session keys are taken without a card only.
             Bytes blob = KeyDataBlob(BCRYPT_KEY_DATA_BLOB_MAGIC, 1, 16, 16);
             CARD_KEY_HANDLE h = 0;
             return host_.Call(&CARD_DATA::pfnMDImportSessionKey, u"KeyDataBlob", u"AES", &h, blob.data(),
                               DWORD(blob.size()));
         },
         scard::E_INVALID_PARAMETER},
        {"AES key of 20 bytes", [&] { return importNc(u"AES", KeyDataBlob(BCRYPT_KEY_DATA_BLOB_MAGIC, 1, 20, 20)); },
         scard::E_INVALID_PARAMETER},
        {"key-data magic", [&] { return importNc(u"AES", KeyDataBlob(0x4D42444C, 1, 16, 16)); },
         scard::E_INVALID_PARAMETER},
        {"key-data version", [&] { return importNc(u"AES", KeyDataBlob(BCRYPT_KEY_DATA_BLOB_MAGIC, 2, 16, 16)); },
         scard::E_INVALID_PARAMETER},
        {"key-data length", [&] { return importNc(u"AES", KeyDataBlob(BCRYPT_KEY_DATA_BLOB_MAGIC, 1, 32, 16)); },
         scard::E_INVALID_PARAMETER},
        {"3DES key of 16 bytes", [&] { return importNc(u"3DES", KeyDataBlob(BCRYPT_KEY_DATA_BLOB_MAGIC, 1, 16, 16)); },
         scard::E_INVALID_PARAMETER},
        {"OAEP", [&] { return importCard(host_, CARD_PADDING_OAEP); }, scard::E_UNSUPPORTED_FEATURE},
        {"unknown padding", [&] { return importCard(host_, CARD_PADDING_PSS); }, scard::E_INVALID_PARAMETER},
        {"card import without a card", [&] { return importCard(nc, CARD_PADDING_PKCS1); }, scard::E_INVALID_PARAMETER},
        {"request shorter than its header", [&] { return encrypt(u"Authenticate", Bytes(10, 0), 1); },
         scard::E_INVALID_PARAMETER},
        {"request lengths disagree", [&] { return encrypt(u"Authenticate", AuthenticateRequest("1234", 5), 1); },
         scard::E_INVALID_PARAMETER},
        {"unknown secure function", [&] { return encrypt(u"Unblock", auth20, 1); }, scard::E_INVALID_PARAMETER},
        {"encrypt flags 2", [&] { return encrypt(u"Authenticate", auth20, 2); }, scard::E_INVALID_PARAMETER},
        {"process without a card", [&] {
             // Handle and length are valid, 32 bytes being two AES blocks, so what is missing is
             // the card.
             Bytes e(32, 1);
             CARD_ENCRYPTED_DATA d{e.data(), 32};
             DWORD out = 0;
             return nc.Call(&CARD_DATA::pfnCardProcessEncryptedData, hNc, u"Authenticate", &d, DWORD(1),
                            static_cast<PBYTE>(nullptr), DWORD(0), &out, DWORD(0));
         },
         scard::E_INVALID_PARAMETER},
        {"two encrypted pieces", [&] {
             // The pieces are cut at a block boundary and both are readable. The count of 2 is the
             // reason for the refusal.
             Bytes e(32, 1);
             CARD_ENCRYPTED_DATA d[2] = {{e.data(), 16}, {e.data() + 16, 16}};
             DWORD out = 0;
             return host_.Call(&CARD_DATA::pfnCardProcessEncryptedData, hCard, u"Authenticate", d, DWORD(2),
                               static_cast<PBYTE>(nullptr), DWORD(0), &out, DWORD(0));
         },
         scard::E_INVALID_PARAMETER},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each row, so a leak is reported under the row that caused it.
        const size_t before = MdHost::Outstanding();
        const DWORD r = c.call();
        EXPECT_EQ(r, c.expected) << mdtest::CodeText(r);
        EXPECT_EQ(MdHost::Outstanding(), before) << "left allocated";
    }
    // Three rows share len. The row with the short buffer sets it to the size needed, and the row
    // with the unknown property, which runs after it, must leave it alone.
    EXPECT_EQ(len, 4u) << "the size a short BlockLength buffer needs";

    // A 20-byte Authenticate request padded to AES blocks is 32 bytes.
    CARD_ENCRYPTED_DATA* enc = nullptr;
    DWORD count = 0;
    // The same bytes that were refused with an unknown function and with flags 2 are accepted
    // here, so those refusals came from the changed argument and not from the request.
    Bytes req = auth20;
    ASSERT_EQ(nc.Call(&CARD_DATA::pfnMDEncryptData, hNc, u"Authenticate", req.data(), DWORD(req.size()), DWORD(1), &enc,
                      &count),
              0u);
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(enc->cbEncryptedData, 32u);
    nc.Free(enc->pbEncryptedData);
    nc.Free(enc);
    // The algorithms' key sizes, without the card.
    CARD_KEY_SIZES sizes{};
    DWORD got = 0;
    ASSERT_EQ(nc.Call(&CARD_DATA::pfnCardGetAlgorithmProperty, u"AES", u"Key Sizes", reinterpret_cast<PBYTE>(&sizes),
                      DWORD(sizeof sizes), &got, DWORD(0)),
              0u);
    EXPECT_EQ(got, sizeof sizes);
    // From 128 to 256 in steps of 64 gives the three AES sizes 128, 192 and 256.
    EXPECT_EQ(sizes.dwMinimumBitlen, 128u);
    EXPECT_EQ(sizes.dwDefaultBitlen, 128u);
    EXPECT_EQ(sizes.dwMaximumBitlen, 256u);
    EXPECT_EQ(sizes.dwIncrementalBitlen, 64u);
    // Thirty-two keys per context, the thirty-third refused.
    std::vector<CARD_KEY_HANDLE> handles;
    // Starts at 1 because hNc still holds a slot: 31 new keys and that one make 32.
    for (int i = 1; i < 32; ++i) {
        CARD_KEY_HANDLE h = 0;
        ASSERT_EQ(SharedHandle(nc, Text("many"), &h), 0u);
        handles.push_back(h);
    }
    CARD_KEY_HANDLE extra = 0;
    EXPECT_EQ(SharedHandle(nc, Text("many"), &extra), scard::E_WRITE_TOO_MANY);
    // The low byte of a handle is its slot counted from 0, so the last of 32 slots ends in 0x1F.
    // The table above used the same numbers: 0x534B0020 lies just past the end and 0x534B001F was
    // a free slot of host_.
    EXPECT_EQ(handles.back(), CARD_KEY_HANDLE(0x534B001F));
    // The keys are still open here, and the context must close without an error all the same.
    EXPECT_EQ(nc.Delete(), 0u);

    Bytes cardcfAfter, mapAfter;
    host_.ReadFile(nullptr, "cardcf", &cardcfAfter);
    host_.ReadFile("mscp", "cmapfile", &mapAfter);
    // Equal bytes in both files mean that none of the refused calls left a trace which other
    // processes would take for a change of the card.
    EXPECT_EQ(mapAfter, map);
    EXPECT_EQ(cardcfAfter, cardcf);

    // An empty container deletes as success; its properties need a key.
    EXPECT_EQ(host_.Call(&CARD_DATA::pfnCardDeleteContainer, BYTE(21), DWORD(0)), 0u);
    DWORD role = 0, roleLen = 0;
    // The deletion before succeeded although nothing was there, but a property has nothing to
    // report without a key, so this has a code of its own.
    EXPECT_EQ(host_.Call(&CARD_DATA::pfnCardGetContainerProperty, BYTE(21), u"PIN Identifier",
                         reinterpret_cast<PBYTE>(&role), DWORD(4), &roleLen, DWORD(0)),
              scard::E_NO_KEY_CONTAINER);
    EXPECT_EQ(host_.Call(&CARD_DATA::pfnCardDestroyKey, hCard), 0u);
}


// mdhost generates keys, prints them as PEM, signs and decrypts; the openssl
// command line checks each result.
TEST_P(MdKeysTest, MdhostResultsCheckWithTheOpensslCommandLine)
{
    ASSERT_EQ(host_.Delete(), 0u);  // mdhost takes the card in its own process
    // The reader's name is quoted for the shell, as such names contain blanks.
    const std::string mdhost = HostPrefix() + MDHOST_BIN + std::string(" --reader '") + Reader() + "' ";
    // The PIN reaches mdhost on its standard input. Generating, signing and decrypting need it;
    // the public key is read without it below.
    const std::string pin = "echo " + Pin() + " | ";
    WriteAll(dir_ + "doc", Text("a file signed through mdhost"));
    // Container, key spec and size as text, since they go into command lines. Spec 3 is a P-256
    // signature key, whose size may be 0, and spec 1 an RSA exchange key.
    struct KeyCase {
        const char* index;
        const char* spec;
        const char* bits;
    };
    for (const KeyCase& k : {KeyCase{"7", "3", "0"}, KeyCase{"8", "1", "1024"}}) {
        SCOPED_TRACE(k.spec);
        ToolRun gen = Shell(pin + mdhost + "genkey " + k.index + " " + k.spec + " " + k.bits);
        ASSERT_EQ(gen.status, 0) << gen.out;
        const std::string pub = dir_ + "mdhost" + k.index + ".pem", sig = dir_ + "doc" + k.index + ".sig";
        ToolRun pem = Shell(mdhost + "pubkey " + k.index + " > " + pub);
        ASSERT_EQ(pem.status, 0) << pem.out;
        ToolRun sign = Shell(pin + mdhost + "sign " + k.index + " " + k.spec + " " + dir_ + "doc " + sig);
        ASSERT_EQ(sign.status, 0) << sign.out;
        // openssl takes an elliptic signature in DER and an RSA signature with the highest byte
        // first, so mdhost has to write its files in that form and not as the card module returns
        // them.
        ToolRun verify = Shell("openssl dgst -sha256 -verify " + pub + " -signature " + sig + " " + dir_ + "doc");
        EXPECT_EQ(verify.status, 0) << verify.out;
        EXPECT_NE(verify.out.find("Verified OK"), std::string::npos) << verify.out;
    }
    // The key in container 8 is an exchange key and so can decrypt too. With PKCS#1 padding a
    // 1024-bit key takes at most 128 - 11 = 117 bytes, and the 28 bytes of the document fit.
    ToolRun enc = Shell("openssl pkeyutl -encrypt -pubin -inkey " + dir_ + "mdhost8.pem -in " + dir_ + "doc -out " +
                        dir_ + "doc.ct");
    ASSERT_EQ(enc.status, 0) << enc.out;
    ToolRun dec = Shell(pin + mdhost + "decrypt 8 " + dir_ + "doc.ct " + dir_ + "doc.back");
    ASSERT_EQ(dec.status, 0) << dec.out;
    // If mdhost wrote no file, the first read would be empty and differ from the document.
    EXPECT_EQ(ReadAll(dir_ + "doc.back"), ReadAll(dir_ + "doc"));
}

// Runs the tests above for both tokens and names each run after its token. The tests share the
// cards' containers by number, so a new test should take an index that the others do not use.
INSTANTIATE_TEST_SUITE_P(Tokens, MdKeysTest, mdtest::kBothTokens, mdtest::TokenName);

}  // namespace
