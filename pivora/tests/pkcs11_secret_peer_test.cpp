// pkcs11-tool (OpenSC) with libpivora.so, unchanged, as its module against
// the simulated key's PIV card, checked by the openssl command line: secret
// keys generated on the token, encrypted and decrypted with AES and triple
// DES against `openssl enc`, HMAC against `openssl dgst`, an AES key wrapped
// and unwrapped, and ECDH with a key on the card against `openssl pkeyutl`.
#include "P11PeerFixture.h"

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <fstream>
#include <iterator>

namespace {

using namespace pivtest;
using Bytes = std::vector<uint8_t>;

// A file that cannot be opened reads as an empty vector, not as an error. Two missing files would
// therefore compare equal, so the tests check the exit status of the tool that writes a file, and
// often the size too.
Bytes ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes two lowercase digits per byte, high nibble first and without separators, the form that
// `openssl enc -K` and `-macopt hexkey:` take. The byte 0x1f becomes "1f", and a 32-byte key
// becomes 64 digits.
std::string Hex(const Bytes& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// 32 hex digits make 16 bytes, one AES block. The module and openssl get the same text, since CBC
// outputs can only be compared when key and IV are the same on both sides.
constexpr const char* kIv16 = "000102030405060708090a0b0c0d0e0f";

// Each test gets a temporary directory for the files that pkcs11-tool and openssl exchange, and a
// list of the secret key ids to delete afterwards. The two programs share nothing else, so key
// values reach openssl as hex on its command line.
class Pkcs11SecretPeers : public Pkcs11PivPeers {
protected:
    static void SetUpTestSuite()
    {
        // The base class goes first because key_ and pin_, used below, come from it.
        Pkcs11PivPeers::SetUpTestSuite();
        // Without a simulated key there is no configuration to read and no card to prepare.
        if (!key_) return;
        const auto conf = ReadKeyConf(key_->keyConfigPath());
        // The helper program is given the management key from the key's own configuration and the
        // user PIN. It must exit with 0 before any test runs.
        const ToolRun made =
            RunTool(std::string(PIVORA_CARD_APPS_PEER) + " " + conf.at("secrets.piv_management_key") + " " + pin_);
        ASSERT_EQ(made.status, 0) << made.out;
    }
    void SetUp() override
    {
        Pkcs11PivPeers::SetUp();
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char dir[] = "/tmp/pkcs11-secret-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a tool opens it. The text is 81 bytes, one more than five AES blocks,
        // so the padding mechanisms really have to pad: CBC output is 96 bytes.
        std::ofstream(Path("plain.bin"), std::ios::binary) << "Secret keys on the simulated key, "
                                                              "encrypted by the module and checked by openssl.";
    }
    // The card holds four private secret keys: each test removes its own.
    void TearDown() override
    {
        // The result is not checked, because an id may be listed although its key was never made.
        // Only secret keys are deleted here; other object types need their own removal.
        for (const std::string& id : keys_) Logged("--delete-object --type secrkey --id " + id);
        RunTool("rm -rf " + dir_);
    }
    // The keys' values are read back for openssl: they are made extractable
    // (an unextractable key, or one made public and hidden, gives none).
    void Keygen(const std::string& type, const std::string& id, const std::string& flags = "")
    {
        // The id is recorded before the key exists, so that TearDown also tries to remove it when
        // the command reports a failure.
        keys_.push_back(id);
        // Adds the option only when the caller has not given it, so it appears once: "
        // --usage-wrap" gets it appended, " --extractable" stays as it is.
        const std::string extractable = flags.find("--extractable") == std::string::npos ? " --extractable" : "";
        Ok(Logged("--keygen --key-type " + type + " --label key-" + id + " --id " + id + flags + extractable),
           "keygen " + id);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // Each call is a separate pkcs11-tool command with its own login, so only objects on the token
    // and files in dir_ carry over to the next one. The result is returned unchecked, which lets a
    // test expect a refusal.
    ToolRun Logged(const std::string& args) { return RunTool(Tool("--login --pin " + pin_ + " " + args)); }
    // A failed ASSERT returns from this helper only. The test is marked as failed, but the calling
    // function goes on with its next line.
    void Ok(const ToolRun& r, const std::string& what) { ASSERT_EQ(r.status, 0) << what << "\n" << r.out; }
    void Openssl(const std::string& args)
    {
        const ToolRun r = RunTool("openssl " + args);
        ASSERT_EQ(r.status, 0) << args << "\n" << r.out;
    }
    // A secret key's value as the module gives it out.
    Bytes ReadSecret(const std::string& id)
    {
        // Every read overwrites the same value.bin, so callers keep the returned bytes and not the
        // file.
        const ToolRun r = Logged("--read-object --type secrkey --id " + id + " --output-file " + Path("value.bin"));
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
        EXPECT_EQ(r.status, 0) << r.out;
        return ReadAll(Path("value.bin"));
    }
    // pkcs11-tool encrypts and decrypts; openssl enc does the same with the key's value.
    void CipherRoundTrip(const std::string& id, const std::string& mechanism, const std::string& opensslCipher,
                         const std::string& iv)
    {
        const std::string key = Hex(ReadSecret(id));
        // Stops here when the key could not be read, since openssl would have no key to work with.
        ASSERT_FALSE(key.empty());
        Ok(Logged("--encrypt -m " + mechanism + " --iv " + iv + " --id " + id + " --input-file " + Path("plain.bin") +
                  " --output-file " + Path("p11.enc")),
           "encrypt");
        Openssl("enc -" + opensslCipher + " -K " + key + " -iv " + iv + " -in " + Path("plain.bin") + " -out " +
                Path("ossl.enc"));
        // With the same key, IV and padding CBC is deterministic, so the files must match byte for
        // byte.
        EXPECT_EQ(ReadAll(Path("p11.enc")), ReadAll(Path("ossl.enc")));
        Ok(Logged("--decrypt -m " + mechanism + " --iv " + iv + " --id " + id + " --input-file " + Path("ossl.enc") +
                  " --output-file " + Path("p11.dec")),
           "decrypt");
        EXPECT_EQ(ReadAll(Path("p11.dec")), ReadAll(Path("plain.bin")));
    }

    std::string dir_;
    std::vector<std::string> keys_;
};

TEST_F(Pkcs11SecretPeers, GeneratedAesKeyEncryptsLikeOpensslEnc)
{
    // The number after the colon is the length in bytes: 32 bytes is AES-256, which is why openssl
    // is asked for aes-256-cbc below.
    Keygen("AES:32", "a1", " --usage-decrypt");
    EXPECT_EQ(ReadSecret("a1").size(), 32u);
    CipherRoundTrip("a1", "AES-CBC-PAD", "aes-256-cbc", kIv16);
}

// pkcs11-tool encrypts with AES only and passes an IV to AES only: the triple
// DES key wraps in ECB.
TEST_F(Pkcs11SecretPeers, GeneratedTripleDesKeyWrapsLikeOpensslEnc)
{
    Keygen("DES3:24", "a2", " --usage-wrap");
    Keygen("AES:16", "a3", " --extractable");
    // Both values are read out first: the wrapping key for openssl's -K and the target as
    // openssl's input.
    const Bytes des3 = ReadSecret("a2"), target = ReadSecret("a3");
    ASSERT_EQ(des3.size(), 24u);
    ASSERT_EQ(target.size(), 16u);
    Ok(Logged("--wrap -m DES3-ECB --id a2 --application-id a3 --output-file " + Path("wrapped.bin")), "wrap");
    // The raw key bytes become openssl's plaintext, the same bytes the module wraps inside the
    // token.
    std::ofstream(Path("target.bin"), std::ios::binary).write(reinterpret_cast<const char*>(target.data()),
                                                              std::streamsize(target.size()));
    // In openssl, -des-ede3 without a mode is ECB, so no IV is given. The 16-byte target fills two
    // 8-byte blocks exactly; without -nopad openssl would add a third block and write 24 bytes.
    Openssl("enc -des-ede3 -nopad -K " + Hex(des3) + " -in " + Path("target.bin") + " -out " + Path("ossl.wrapped"));
    EXPECT_EQ(ReadAll(Path("wrapped.bin")), ReadAll(Path("ossl.wrapped")));
    EXPECT_EQ(ReadAll(Path("wrapped.bin")).size(), 16u);
}

TEST_F(Pkcs11SecretPeers, HmacWithAGenericSecretMatchesOpensslDgst)
{
    Keygen("GENERIC:32", "b1");
    const std::string key = Hex(ReadSecret("b1"));
    // 64 digits are the 32 bytes asked for. The check also stops the test when the key could not
    // be read.
    ASSERT_EQ(key.size(), 64u);
    Ok(Logged("--sign -m SHA-1-HMAC --id b1 --input-file " + Path("plain.bin") + " --output-file " + Path("mac.bin")),
       "sign");
    // -binary makes openssl write the 20 raw bytes of the SHA-1 MAC, as pkcs11-tool does, and not
    // a line of hex text.
    const ToolRun dgst = RunTool("openssl dgst -sha1 -mac HMAC -macopt hexkey:" + key + " -binary -out " +
                                 Path("ossl.mac") + " " + Path("plain.bin"));
    ASSERT_EQ(dgst.status, 0) << dgst.out;
    EXPECT_EQ(ReadAll(Path("mac.bin")), ReadAll(Path("ossl.mac")));
    EXPECT_EQ(ReadAll(Path("mac.bin")).size(), 20u);
}

TEST_F(Pkcs11SecretPeers, AesKeyIsWrappedAndUnwrapped)
{
    Keygen("AES:16", "c1", " --usage-wrap");
    Keygen("AES:32", "c2", " --extractable");
    // c3 is created by the unwrap below and not by Keygen, so it is listed by hand for TearDown.
    keys_.push_back("c3");
    const Bytes kek = ReadSecret("c1"), target = ReadSecret("c2");
    ASSERT_EQ(target.size(), 32u);
    Ok(Logged("--wrap -m AES-CBC-PAD --iv " + std::string(kIv16) + " --id c1 --application-id c2 --output-file " +
              Path("wrapped.bin")),
       "wrap");
    std::ofstream(Path("target.bin"), std::ios::binary).write(reinterpret_cast<const char*>(target.data()),
                                                              std::streamsize(target.size()));
    // The wrapping key has 16 bytes, hence aes-128-cbc. openssl pads by default, which matches
    // AES-CBC-PAD: the 32-byte target grows by a full block of padding to 48 bytes.
    Openssl("enc -aes-128-cbc -K " + Hex(kek) + " -iv " + kIv16 + " -in " + Path("target.bin") + " -out " +
            Path("ossl.wrapped"));
    EXPECT_EQ(ReadAll(Path("wrapped.bin")), ReadAll(Path("ossl.wrapped")));
    // The new key is made extractable so that ReadSecret can fetch its value for the comparison
    // with the original.
    Ok(Logged("--unwrap -m AES-CBC-PAD --iv " + std::string(kIv16) + " --id c1 --input-file " + Path("wrapped.bin") +
              " --key-type AES:32 --application-id c3 --application-label unwrapped-peer --extractable"),
       "unwrap");
    EXPECT_EQ(ReadSecret("c3"), target);
}

TEST_F(Pkcs11SecretPeers, EcdhWithTheCardsKeyEqualsOpensslDerive)
{
    // The shared secret is the x coordinate of the derived point, as long as the curve's field: 32
    // bytes for P-256 and 48 for P-384.
    const struct {
        const char* curve;
        const char* id;
        size_t secret;
    } curves[] = {{"P-256", "d1", 32}, {"P-384", "d2", 48}};
    for (const auto& c : curves) {
        SCOPED_TRACE(c.curve);
        const std::string curve = c.curve;
        // The card's key pair is made by openssl and imported, because openssl needs the private
        // half to derive the expected secret itself.
        Openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + curve + " -out " + Path("card.pem"));
        Openssl("pkey -in " + Path("card.pem") + " -outform DER -out " + Path("card-key.der"));
        Openssl("pkey -in " + Path("card.pem") + " -pubout -outform DER -out " + Path("card-pub.der"));
        Openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + curve + " -out " + Path("peer.pem"));
        Openssl("pkey -in " + Path("peer.pem") + " -pubout -outform DER -out " + Path("peer-pub.der"));
        Openssl("pkey -in " + Path("peer.pem") + " -pubout -out " + Path("peer-pub.pem"));
        Openssl("pkeyutl -derive -inkey " + Path("card.pem") + " -peerkey " + Path("peer-pub.pem") + " -out " +
                Path("ossl.secret"));
        // Decryption puts the key in the container's exchange slot, the one ECDH uses.
        const std::string common = std::string(" --label ecdh-") + c.id + " --id " + c.id + " --usage-derive --usage-decrypt";
        Ok(Logged("--write-object " + Path("card-key.der") + " --type privkey" + common), "write private key");
        Ok(Logged("--write-object " + Path("card-pub.der") + " --type pubkey" + common), "write public key");
        // The same peer key goes in twice, with and without --derive-pass-der, and both runs must
        // give openssl's secret.
        for (const char* form : {"", " --derive-pass-der"}) {
            SCOPED_TRACE(form);
            Ok(Logged(std::string("--derive -m ECDH1-DERIVE --id ") + c.id + form + " --input-file " +
                      Path("peer-pub.der") + " --output-file " + Path("p11.secret")),
               "derive");
            EXPECT_EQ(ReadAll(Path("p11.secret")), ReadAll(Path("ossl.secret")));
            EXPECT_EQ(ReadAll(Path("p11.secret")).size(), c.secret);
        }
        // A peer point of the other curve is refused before the card.
        const std::string other = curve == "P-256" ? "P-384" : "P-256";
        Openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + other + " -out " + Path("other.pem"));
        Openssl("pkey -in " + Path("other.pem") + " -pubout -outform DER -out " + Path("other.der"));
        const ToolRun wrong = Logged(std::string("--derive -m ECDH1-DERIVE --id ") + c.id + " --input-file " +
                                     Path("other.der") + " --output-file " + Path("p11.other"));
        EXPECT_NE(wrong.status, 0) << wrong.out;
        // The status alone could come from some other failure, so the error name in the tool's
        // output is checked as well.
        EXPECT_NE(wrong.out.find("CKR_MECHANISM_PARAM_INVALID"), std::string::npos) << wrong.out;
    }
}

Bytes FromHex(const std::string& hex)
{
    Bytes out;
    // Testing i + 1 keeps both digits of a pair in range and copes with an empty string; an odd
    // last digit is ignored. "3008" gives the bytes 0x30 and 0x08.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The SHA-1 derivation needs a host that asks for it: this process loads the
// module itself. Fixed card and peer keys give a fixed Z (openssl pkeyutl
// -derive) and fixed derived bytes.
TEST_F(Pkcs11SecretPeers, Sha1KdfDerivationOnTheCardGivesTheFixedBytes)
{
    // The constants depend on each other. A change of the card key or the peer point needs a new
    // z, and a new z needs a new kdf16.
    const Bytes cardKey = FromHex(
        "307702010104207b167406aad98ff9fb815b8fb383df203746fdef401a4a1d65928c567ca9ca30a00a06082a8648ce3d030107a1440342"
        "00049733fbbe64746aa0d521883f32d273f63838d58b3fce3bdc7b2036281ecd741a78a2697246ab23a3cfb8eb2c2e8c6a3a12934b3d6e"
        "dda21bffe386bcfe766ac7");
    const Bytes peerPoint = FromHex(
        "04360d5f980a1a5c11d1245ff4fb78361b1ef6692d29382e42f81434525a09afac068105134d0c1c1cec1b512db757162840b4d378829c"
        "11b65ac45631559a657f");
    const Bytes z = FromHex("3008c6af45a13a33cf684d556ecf75ba4a1e0e4830689b51f35cccc9805a862d");
    // The last 16 bytes of SHA-1("shared info" | Z).
    const Bytes kdf16 = FromHex("0713b00f274bdf7f1d33fd7bb899f1ba");
    std::ofstream(Path("card-key.der"), std::ios::binary)
        .write(reinterpret_cast<const char*>(cardKey.data()), std::streamsize(cardKey.size()));
    Ok(Logged("--write-object " + Path("card-key.der") + " --type privkey --label kdf-card --id d3 --usage-derive "
              "--usage-decrypt"),
       "write private key");

    // RTLD_NOW makes an unresolved symbol fail here and not in a later call. RTLD_LOCAL keeps the
    // module's symbols out of the lookup of libraries loaded afterwards.
    void* module = dlopen(Module().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    ASSERT_NE(getList, nullptr);
    CK_FUNCTION_LIST_PTR f = nullptr;
    ASSERT_EQ(getList(&f), CKR_OK);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slot = 0;
    // On entry count is the room in the slot array and on return the number of slots. With room
    // for one, a second slot with a token would make the call fail.
    CK_ULONG count = 1;
    ASSERT_EQ(f->C_GetSlotList(CK_TRUE, &slot, &count), CKR_OK);
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    ASSERT_EQ(f->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin_.data())), pin_.size()),
              CKR_OK);
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    // pkcs11-tool reads --id as hex, so "d3" above is this single byte.
    CK_BYTE id = 0xd3;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &privateKey, sizeof privateKey}, {CKA_ID, &id, 1}};
    CK_OBJECT_HANDLE base = 0;
    ASSERT_EQ(f->C_FindObjectsInit(h, search, 2), CKR_OK);
    ASSERT_EQ(f->C_FindObjects(h, &base, 1, &count), CKR_OK);
    ASSERT_EQ(f->C_FindObjectsFinal(h), CKR_OK);
    // A search without a match also returns CKR_OK, so only the count shows that the key was
    // found.
    ASSERT_EQ(count, 1u);

    const std::string shared = "shared info";
    // A valueLen of 0 means that CKA_VALUE_LEN is left out of the template. With CKD_NULL the
    // derived key is then Z itself; with the SHA-1 derivation 16 bytes are asked for.
    struct Case {
        CK_ULONG kdf;
        CK_ULONG valueLen;
        Bytes expected;
    } cases[] = {{CKD_NULL, 0, z}, {CKD_SHA1_KDF, 16, kdf16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kdf);
        // CKD_NULL takes no shared data, so its pointer is null and its length 0.
        CK_ECDH1_DERIVE_PARAMS params = {c.kdf, c.kdf == CKD_NULL ? 0 : shared.size(),
                                         c.kdf == CKD_NULL ? nullptr : reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(shared.data())),
                                         peerPoint.size(), const_cast<CK_BYTE_PTR>(peerPoint.data())};
        CK_MECHANISM m = {CKM_ECDH1_DERIVE, &params, sizeof params};
        CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
        CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
        // A session object: it goes away with the session and leaves nothing on the card to
        // delete.
        CK_BBOOL no = CK_FALSE;
        CK_ULONG valueLen = c.valueLen;
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &secret, sizeof secret},
                               {CKA_KEY_TYPE, &generic, sizeof generic},
                               {CKA_TOKEN, &no, 1},
                               {CKA_VALUE_LEN, &valueLen, sizeof valueLen}};
        CK_OBJECT_HANDLE derived = 0;
        ASSERT_EQ(f->C_DeriveKey(h, &m, base, tmpl, c.valueLen ? 4 : 3, &derived), CKR_OK);
        // The buffer is larger than either expected value. The call sets ulValueLen to the real
        // length, and the resize below trims to it, so a value of the wrong length fails the
        // comparison too.
        Bytes value(64);
        CK_ATTRIBUTE get = {CKA_VALUE, value.data(), value.size()};
        ASSERT_EQ(f->C_GetAttributeValue(h, derived, &get, 1), CKR_OK);
        value.resize(get.ulValueLen);
        EXPECT_EQ(value, c.expected);
    }
    f->C_Logout(h);
    f->C_CloseSession(h);
    f->C_Finalize(nullptr);
    dlclose(module);
    // The key is a private key, which TearDown does not look for, so it is removed here, after
    // this process has let go of the module.
    Logged("--delete-object --type privkey --id d3");
}

}  // namespace
