// The file-system applet's command layer against the simulated key's
// file-system card over a private pcscd, with secure messaging: the command
// set, sessions lost and renegotiated, whole-file reads in pieces, one
// session shared by two processes, and the card's keys checked with OpenSSL.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Driver.h"
#include "KyCommon.h"
#include "KyEcc.h"
#include "KyHash.h"
#include "KyRsa.h"
#include "KySymm.h"
#include "MiniResult.h"
#include "SimkeyFixture.h"
#include "TestFiles.h"
#include "XToken/XTokenCos.h"
#include "XTokenConfig.h"
#include "WireLog.h"

using namespace ViZevuDorera;
using Bytes = std::vector<uint8_t>;

namespace {

// Neither PIN array has a terminating zero, so calls pass sizeof as the length: 8 bytes for the SO
// PIN, 6 for the user PIN.
const uint8_t kSoPin[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
const uint8_t kUserPin[] = {'1', '2', '3', '4', '5', '6'};

// The device of the file-system card's reader, through a driver that accepts its ATR.
KyResult OpenCard(const std::string& atr, const std::string& reader, DriverContext** driver, IDevice** device)
{
    // On success the caller gets an open driver and one device reference to release. If a later
    // step fails the driver stays open in *driver, and closing it is still the caller's task.
    KyResult r = pivtest::OpenDriverForAtr(atr, driver);
    if (r != KY_OK) return r;
    IDevice* removed[32];
    IDevice* inserted[32];
    uint32_t nr = 0, ni = 0;
    r = DriverDetectChange(*driver, removed, &nr, inserted, &ni);
    if (r != KY_OK) return r;
    // Devices reported as removed come with references too, which are given back here because
    // nothing uses them.
    for (uint32_t i = 0; i < nr; ++i) removed[i]->Release();
    *device = nullptr;
    // The first inserted device with the wanted name keeps its reference for the caller. The
    // others are released, including a second one of the same name, since *device is no longer
    // null by then.
    for (uint32_t i = 0; i < ni; ++i) {
        if (!*device && reader == inserted[i]->GetName())
            *device = inserted[i];
        else
            inserted[i]->Release();
    }
    // A driver that opens but shows no reader of that name gives KY_ERR_NO_DEVICE rather than a
    // null device with KY_OK.
    return *device ? KY_OK : KY_ERR_NO_DEVICE;
}

// An OpenSSL public key of a blob.
EVP_PKEY* PublicKey(const KyKeyBlob& key)
{
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM *n = nullptr, *e = nullptr;
    // The parameter builder stores pointers, not copies, until OSSL_PARAM_BLD_to_param runs. The
    // point buffer is therefore declared outside the branch, and n and e are freed after the
    // parameters are built.
    Bytes point;
    const char* type = "RSA";
    if (key.keyType == KY_KEYTYPE_RSA) {
        n = BN_bin2bn(key.u.rsa.n, int(key.keyLen), nullptr);
        e = BN_bin2bn(key.u.rsa.e, int(key.u.rsa.exponentLen), nullptr);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    } else {
        type = "EC";
        // For elliptic keys keyType is the curve itself. Whatever is neither RSA, P-256 nor P-384
        // is treated as P-521, whose coordinates take 66 bytes.
        const char* group = key.keyType == KY_CURVE_P256 ? "P-256" : key.keyType == KY_CURVE_P384 ? "P-384" : "P-521";
        // The uncompressed point form is 04, X, Y: 65 bytes for P-256, 97 for P-384 and 133 for
        // P-521.
        point.push_back(0x04);
        point.insert(point.end(), key.u.ecc.X, key.u.ecc.X + key.keyLen);
        point.insert(point.end(), key.u.ecc.Y, key.u.ecc.Y + key.keyLen);
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* pkey = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1)
        pkey = nullptr;
    // Both outcomes pass through this cleanup. For an elliptic key n and e are still null, which
    // BN_free accepts. The key returned belongs to the caller, and null means OpenSSL refused the
    // values.
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return pkey;
}

// A signature (PKCS#1 v1.5 block or DER ECDSA) over a digest, checked by OpenSSL.
bool VerifyDigest(EVP_PKEY* key, const EVP_MD* md, const Bytes& digest, const Bytes& sig)
{
    // The input is already hashed, so the plain verify call is used instead of the digest-verify
    // one, which would hash it a second time. Once a step fails, ok stays false and the remaining
    // steps are skipped.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = EVP_PKEY_verify_init(ctx) == 1;
    // Padding is an RSA setting and an EC context would reject it. Naming the digest afterwards
    // makes the RSA check expect that hash's identifier inside the PKCS#1 block.
    if (ok && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
    ok = ok && EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 &&
         EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// The card returns r and s as two fixed-length big-endian halves of n bytes, while OpenSSL
// verifies a DER sequence of two integers. For P-256, n is 32 and rs holds 64 bytes.
Bytes DerEcdsa(const uint8_t* rs, uint32_t n)
{
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both numbers, so freeing the signature frees them as well
    // and they must not be freed here.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs, int(n), nullptr), BN_bin2bn(rs + n, int(n), nullptr));
    unsigned char* der = nullptr;
    // With der null on entry, OpenSSL allocates the output, hence OPENSSL_free below. A failed
    // encoding gives an empty vector, which then does not verify.
    int len = i2d_ECDSA_SIG(sig, &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

// One-shot hash whose output is sized by the digest: 32 bytes for SHA-256, 48 for SHA-384, 64 for
// SHA-512.
Bytes Digest(const EVP_MD* md, const std::string& text)
{
    Bytes out(EVP_MD_get_size(md));
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &len, md, nullptr);
    return out;
}

// A blob holding an OpenSSL key pair, for import.
KyKeyBlob BlobOf(EVP_PKEY* pkey)
{
    KyKeyBlob key{};
    // Writes one number of the key into a fixed-width field, padded with zeros on the left. The
    // exponent 65537 in four bytes becomes 00 01 00 01. Some of these numbers are private, so the
    // temporary is wiped when freed.
    auto put = [&](const char* name, uint8_t* out, int len) {
        BIGNUM* bn = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, name, &bn), 1) << name;
        BN_bn2binpad(bn, out, len);
        BN_clear_free(bn);
    };
    if (EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA) {
        // For RSA this size is the modulus length in bytes. A 2048-bit key gives 256, so the
        // primes, the CRT exponents and the coefficient take 128 bytes each.
        const int n = EVP_PKEY_get_size(pkey);
        key.keyType = KY_KEYTYPE_RSA;
        key.keyLen = uint32_t(n);
        key.u.rsa.exponentLen = 4;
        put(OSSL_PKEY_PARAM_RSA_N, key.u.rsa.n, n);
        put(OSSL_PKEY_PARAM_RSA_E, key.u.rsa.e, 4);
        put(OSSL_PKEY_PARAM_RSA_D, key.u.rsa.d, n);
        put(OSSL_PKEY_PARAM_RSA_FACTOR1, key.u.rsa.p, n / 2);
        put(OSSL_PKEY_PARAM_RSA_FACTOR2, key.u.rsa.q, n / 2);
        put(OSSL_PKEY_PARAM_RSA_EXPONENT1, key.u.rsa.dp, n / 2);
        put(OSSL_PKEY_PARAM_RSA_EXPONENT2, key.u.rsa.dq, n / 2);
        put(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, key.u.rsa.qinv, n / 2);
        return key;
    }
    // A key that is not RSA is taken to be P-521: 521 bits round up to 66 bytes per coordinate and
    // for the private scalar.
    key.keyType = KY_CURVE_P521;
    key.keyLen = 66;
    Bytes point(1 + 2 * 66);
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &len);
    // 133 bytes proves the point is in uncompressed form; a compressed one would be 67. X then
    // starts at byte 1, after the 04 prefix, and Y at byte 67.
    EXPECT_EQ(len, point.size());
    memcpy(key.u.ecc.X, point.data() + 1, 66);
    memcpy(key.u.ecc.Y, point.data() + 67, 66);
    put(OSSL_PKEY_PARAM_PRIV_KEY, key.u.ecc.d, 66);
    return key;
}

// The command layer returns an unmapped card status as KY_ERR_CARD_SW with the status word in the
// low 16 bits. This gives back that word, or 0 for success and for errors of another kind.
uint16_t XStatusOf(KyResult r)
{
    return (r & 0xFFFF0000u) == KY_ERR_CARD_SW ? uint16_t(r) : 0;
}

// Each test starts its own simulated key and gets a newly created application with known PINs, an
// open handle to it and an empty command log. Tests therefore cannot inherit files, containers or
// logins from one another.
class XCosSimkeyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        kytest::SimkeyOptions options;
        options.nfcCard = false;  // one PIV token: the key on its own reader only
        options.hid = false;
        options.fsCard = true;
        key_ = kytest::SimkeyFixture::start(options, &error);
        ASSERT_TRUE(key_) << error;
        KyCommonInit();
        conf_ = pivtest::ReadKeyConf(key_->configPath());
        // insert does not overwrite, so where both configurations hold the same name the value
        // read first, from configPath, stays.
        for (const auto& kv : pivtest::ReadKeyConf(key_->keyConfigPath())) conf_.insert(kv);
        // The session block lives in a shared anonymous mapping so that a forked child works on
        // the same memory. As an ordinary member it would be copied at fork, and a renegotiation
        // in one process would stay unknown to the other.
        sm_ = static_cast<SmContext*>(
            mmap(nullptr, sizeof(SmContext), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(sm_, MAP_FAILED);
        memset(sm_, 0, sizeof *sm_);
        IDevice* device = nullptr;
        ASSERT_EQ(OpenCard(conf_["reader.fs_atr"], key_->fsReader(), &driver_, &device), 0u);
        cos_.SetDevice(device);
        // OpenCard's reference is dropped as soon as cos_ has the device. From here cos_ alone
        // keeps it alive, until TearDown sets the device to null.
        device->Release();
        cos_.SetSmContext(sm_);
        ASSERT_EQ(xcos::SelectApplet(cos_), 0u);
        XCosInfo info;
        // Besides filling the record, this call stores the card's command size limit in
        // cos_.maxApduData, which decides how whole files are split later.
        ASSERT_EQ(xcos::GetInfo(cos_, &info), 0u);
        // Deleting first gives a clean start whatever the token already held; when there is no
        // application the card's 6A88 counts as success.
        ASSERT_EQ(xcos::DeleteApplication(cos_), 0u);
        ASSERT_EQ(xcos::CreateApplication(cos_, kSoPin, sizeof kSoPin, kUserPin, sizeof kUserPin), 0u);
        ASSERT_EQ(xcos::OpenApplication(cos_, &app_), 0u);
        // Drops the commands of the setup, so that a test's counts begin with its own. The secure
        // session negotiated during setup is not touched and stays in use.
        key_->control("log-clear");
    }
    void TearDown() override
    {
        // The device is detached before its driver is closed, and the session block is unmapped
        // after cos_ has stopped using it. The checks matter because TearDown also runs when SetUp
        // stopped early, with driver_ or sm_ still unset.
        cos_.SetDevice(nullptr);
        if (driver_) DriverClose(&driver_);
        KyCommonFinal();
        if (sm_ && sm_ != MAP_FAILED) munmap(sm_, sizeof *sm_);
        key_.reset();
    }
    // Command APDUs the card received since the last clear.
    std::vector<std::string> Sent() { return pivtest::TakeSentApdus(*key_); }
    // Counts commands by their leading hex digits, so the head must be upper case like the log. A
    // head of eight digits fixes class, instruction, P1 and P2; a shorter one leaves the rest
    // open.
    static int Count(const std::vector<std::string>& apdus, const std::string& head)
    {
        int n = 0;
        for (const std::string& a : apdus) n += a.compare(0, head.size(), head) == 0;
        return n;
    }
    void LoginUser() { ASSERT_EQ(xcos::VerifyPin(cos_, app_, XCOS_PIN_USER, kUserPin, sizeof kUserPin), 0u); }

    std::unique_ptr<kytest::SimkeyFixture> key_;
    std::map<std::string, std::string> conf_;
    DriverContext* driver_ = nullptr;
    // Shared with child processes; its established flag tells whether a session is currently
    // agreed.
    SmContext* sm_ = nullptr;
    CxTokenCos cos_;
    // The handle given by OpenApplication, which PIN, file and container calls take to name the
    // application.
    uint16_t app_ = 0;
};

TEST_F(XCosSimkeyTest, InformationAndDeviceAuthentication)
{
    XCosInfo info;
    ASSERT_EQ(xcos::GetInfo(cos_, &info), 0u);
    // The length is given explicitly, so the comparison does not depend on a terminator after the
    // 32 characters.
    EXPECT_EQ(std::string(info.serial, 32), conf_["xtoken.serial"]);
    EXPECT_EQ(cos_.maxApduData, uint32_t(std::stoul(conf_["xtoken.max_apdu_data"])));
    EXPECT_EQ(xcos::DeviceAuth(cos_, ActiveXTokenConfig().deviceAuthKey), 0u);
    uint8_t wrong[32] = {};
    EXPECT_NE(xcos::DeviceAuth(cos_, wrong), 0u);
    // GET INFO's 288 bytes come as 256 and a rest fetched with GET RESPONSE.
    std::vector<std::string> sent = Sent();
    // The six commands are GET INFO and its GET RESPONSE for the remaining 288 - 256 = 32 bytes
    // (hex 20), then a challenge and an answer for each of the two authentications. The failed
    // attempt also asks for a new challenge instead of using the old one again.
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[0], "8004000000");
    EXPECT_EQ(sent[1], "00C0000020");
    EXPECT_EQ(sent[2], "80500000000020");
    EXPECT_EQ(sent[3].substr(0, 14), "80100003000020");
    // Four header bytes, three bytes of extended length and a 32-byte cryptogram make 39 bytes, or
    // 78 hex digits.
    EXPECT_EQ(sent[3].size(), 2u * (7 + 32));
    EXPECT_EQ(sent[4], "80500000000020");
}

TEST_F(XCosSimkeyTest, CommandSetInsideAndOutsideTheChannel)
{
    XCosPinState state{};
    ASSERT_EQ(xcos::GetPinState(cos_, app_, XCOS_PIN_USER, &state), 0u);
    // A new application reports ten tries of ten and a PIN that is still to be changed. The flag
    // goes away with the ChangePin further down.
    EXPECT_EQ(state.retryLimit, 10);
    EXPECT_EQ(state.triesLeft, 10);
    EXPECT_TRUE(state.toBeChanged);
    const uint8_t wrong[] = {'0', '0', '0', '0', '0', '0'};  // and later the new PIN
    // The low digit of 63C9 is the number of tries left: one failure takes it from 10 to 9. The
    // correct PIN follows at once.
    EXPECT_EQ(xcos::VerifyPin(cos_, app_, XCOS_PIN_USER, wrong, sizeof wrong), KY_ERR_CARD_SW | 0x63C9);
    LoginUser();
    // Both flags start opposite to the expected answer, so a call that wrote neither of them would
    // fail the test.
    bool so = true, user = false;
    ASSERT_EQ(xcos::GetLoginState(cos_, app_, &so, &user), 0u);
    EXPECT_FALSE(so);
    EXPECT_TRUE(user);
    // The user PIN authorises its own replacement here. From this point the bytes named wrong are
    // the valid user PIN, which is why the later logins pass them.
    ASSERT_EQ(xcos::ChangePin(cos_, app_, XCOS_PIN_USER, kUserPin, sizeof kUserPin, XCOS_PIN_USER, wrong,
                              sizeof wrong, 0), 0u);
    ASSERT_EQ(xcos::GetPinState(cos_, app_, XCOS_PIN_USER, &state), 0u);
    EXPECT_FALSE(state.toBeChanged);
    EXPECT_EQ(xcos::VerifyPin(cos_, app_, XCOS_PIN_USER, wrong, sizeof wrong), 0u);
    ASSERT_EQ(xcos::Logout(cos_, app_, XCOS_PIN_USER), 0u);
    ASSERT_EQ(xcos::GetLoginState(cos_, app_, &so, &user), 0u);
    EXPECT_FALSE(user);

    // Files and directories; those of access condition 1 take the user's writes.
    ASSERT_EQ(xcos::VerifyPin(cos_, app_, XCOS_PIN_USER, wrong, sizeof wrong), 0u);
    ASSERT_EQ(xcos::CreateDirectory(cos_, app_, "mscp", 1), 0u);
    ASSERT_EQ(xcos::CreateFile(cos_, app_, "mscp", "cmapfile", 86, 1), 0u);
    ASSERT_EQ(xcos::CreateFile(cos_, app_, nullptr, "cardapps", 8, 1), 0u);
    const uint8_t apps[] = {'m', 's', 'c', 'p', 0, 0, 0, 0};
    ASSERT_EQ(xcos::WriteFile(cos_, app_, nullptr, "cardapps", apps, sizeof apps), 0u);
    uint8_t back[8] = {};
    ASSERT_EQ(xcos::ReadCardApps(cos_, app_, back), 0u);
    EXPECT_EQ(Bytes(back, back + 8), Bytes(apps, apps + 8));
    uint32_t size = 0, ac = 0;
    ASSERT_EQ(xcos::GetFileInfo(cos_, app_, "mscp", "cmapfile", &size, &ac), 0u);
    EXPECT_EQ(size, 86u);
    EXPECT_EQ(ac, 1u);
    EXPECT_EQ(xcos::GetFileInfo(cos_, app_, "mscp", "none", &size, &ac), KY_ERR_FILE_NOT_FOUND);
    char names[64];
    uint32_t len = sizeof names;
    ASSERT_EQ(xcos::EnumFiles(cos_, app_, "mscp", names, &len), 0u);
    // The list is each name with a zero after it and one more zero at the end: 8 + 1 + 1 = 10
    // bytes. The length is passed because the string contains zeros.
    EXPECT_EQ(std::string(names, len), std::string("cmapfile\0\0", 10));
    len = sizeof names;
    ASSERT_EQ(xcos::EnumFiles(cos_, app_, nullptr, names, &len), 0u);
    // The root listing leaves out mscp and what lies below it, although both exist at this moment.
    // len is input and output, so it is set back to the buffer size before each call.
    EXPECT_EQ(std::string(names, len), std::string("cardapps\0\0", 10));
    len = sizeof names;
    EXPECT_EQ(xcos::EnumFiles(cos_, app_, "pkcs11", names, &len), KY_ERR_DIR_NOT_FOUND);
    ASSERT_EQ(xcos::DeleteFile(cos_, app_, "mscp", "cmapfile"), 0u);
    ASSERT_EQ(xcos::DeleteDirectory(cos_, app_, "mscp"), 0u);

    // Containers.
    uint16_t cnt = 0, again = 0;
    // Without the create flag a missing container is an error, 6A91. With it the same call makes
    // the container and returns its handle.
    EXPECT_EQ(XStatusOf(xcos::OpenContainerByIndex(cos_, app_, 4, false, &cnt)), 0x6A91);
    ASSERT_EQ(xcos::OpenContainerByIndex(cos_, app_, 4, true, &cnt), 0u);
    // Index 4 and the name Container04 mean the same container, so opening it by name must give
    // the same handle.
    ASSERT_EQ(xcos::OpenContainer(cos_, app_, "Container04", &again), 0u);
    EXPECT_EQ(again, cnt);
    XCosContainerInfo info{};
    ASSERT_EQ(xcos::GetContainerInfoByIndex(cos_, app_, 4, &info), 0u);
    EXPECT_EQ(info.signKey, 0);
    ASSERT_EQ(xcos::DeleteContainer(cos_, app_, "Container04"), 0u);

    // The commands that belong in the channel went wrapped, the others plain.
    const std::vector<std::string> sent = Sent();
    // A wrapped command appears in the log as an 80310100 envelope, so its own header would show
    // only if it had been sent plain. The listed instructions cover PIN state, both PIN changes,
    // PIN verification and the challenge. DeviceAuth, which asks for its challenge in the open, is
    // not called here.
    for (const std::string& apdu : sent) {
        for (const char* wrappedOnly : {"8014", "8016", "8018", "801A", "8050"})
            EXPECT_NE(apdu.substr(0, 4), wrappedOnly) << apdu << " went plain";
    }
    // Lower bounds are enough: they show that the log really holds both wrapped commands and plain
    // creation commands, so the loop above did not pass on an empty list.
    EXPECT_GT(Count(sent, "80310100"), 10);
    EXPECT_GT(Count(sent, "8030"), 0);
}

TEST_F(XCosSimkeyTest, LostSessionsAreRenegotiated)
{
    LoginUser();
    EXPECT_EQ(Count(Sent(), "80310000"), 0) << "the session made when the application was created holds";
    XCosPinState state{};

    // The card forgot the session: one 6FD8, one renegotiation, then the answer.
    key_->control("fs-drop-session");
    ASSERT_EQ(xcos::GetPinState(cos_, app_, XCOS_PIN_USER, &state), 0u);
    // Losing the session does not log the user out; the card keeps the two apart. The reset below
    // ends both.
    EXPECT_TRUE(state.verified);
    std::vector<std::string> sent = Sent();
    // In order: the wrapped command that is refused, the negotiation 80310000, and the same
    // command wrapped again with the new keys.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].substr(0, 8), "80310100");
    EXPECT_EQ(sent[1].substr(0, 8), "80310000");
    EXPECT_EQ(sent[2].substr(0, 8), "80310100");

    // A reset between wrapped commands ends logins and the session alike.
    ASSERT_TRUE(key_->resetCard(key_->fsReader()));
    // The reset also loses the applet selection, so it must be selected again before any command
    // of the applet.
    ASSERT_EQ(xcos::SelectApplet(cos_), 0u);
    ASSERT_EQ(xcos::GetPinState(cos_, app_, XCOS_PIN_USER, &state), 0u);
    EXPECT_FALSE(state.verified);
    EXPECT_EQ(Count(Sent(), "80310000"), 1);

    // Two 6FD8 answers in a row: the second is the result, and the next command starts afresh.
    key_->control("force-sw 6FD8 2");
    // The first forced status answers the wrapped command, the second the negotiation that follows
    // it. The layer stops there instead of looping, which is why just two commands are logged.
    EXPECT_EQ(xcos::GetPinState(cos_, app_, XCOS_PIN_USER, &state), KY_ERR_CARD_SW | 0x6FD8);
    // A failed negotiation must leave the block marked as having no session, or the next command
    // would go out under dead keys.
    EXPECT_EQ(sm_->established, 0);
    sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].substr(0, 8), "80310100");
    EXPECT_EQ(sent[1].substr(0, 8), "80310000");
    ASSERT_EQ(xcos::GetPinState(cos_, app_, XCOS_PIN_USER, &state), 0u);
}

TEST_F(XCosSimkeyTest, WholeFilesMoveInPieces)
{
    ASSERT_EQ(xcos::CreateFile(cos_, app_, nullptr, "big", 16, 7), 0u);
    // Takes the creation command out of the log before the write is counted.
    Sent();
    Bytes data(3000);
    // The pattern repeats after 256 bytes, so a piece stored at a wrong offset shows up unless it
    // is off by a multiple of 256.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
    ASSERT_EQ(xcos::WriteFile(cos_, app_, nullptr, "big", data.data(), uint32_t(data.size())), 0u);
    std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), 3u) << "pieces of maxApduData less the path and 8";
    // P1 is 01 while more pieces follow and 00 on the last. The write goes past the 16 bytes the
    // file was created with, and the size query at the end reports 3000.
    EXPECT_EQ(sent[0].substr(0, 8), "803A0100");
    EXPECT_EQ(sent[2].substr(0, 8), "803A0000");

    Bytes back(3000);
    uint32_t len = uint32_t(back.size());
    ASSERT_EQ(xcos::ReadFile(cos_, app_, nullptr, "big", back.data(), &len), 0u);
    EXPECT_EQ(len, 3000u);
    EXPECT_EQ(back, data);
    const uint32_t piece = cos_.maxApduData;
    sent = Sent();
    // Reading moves maxApduData bytes per reply, so the count is 3000 divided by that, rounded up.
    ASSERT_EQ(sent.size(), (3000 + piece - 1) / piece);
    // The second piece starts where the first ended.
    char offset[9];
    // The offset field starts at digit 18: 8 digits of header, 6 of extended length and 4 of
    // application handle come before it.
    snprintf(offset, sizeof offset, "%04X", piece);
    EXPECT_EQ(sent[1].substr(18, 4), offset);

    // A buffer that ends inside the second piece: the length so far plus that piece.
    len = piece + 10;
    EXPECT_EQ(xcos::ReadFile(cos_, app_, nullptr, "big", back.data(), &len), KY_ERR_MORE_DATA);
    EXPECT_EQ(len, 2 * piece);
    len = 0;
    // A null buffer asks just for the size, which is returned in len.
    ASSERT_EQ(xcos::ReadFile(cos_, app_, nullptr, "big", nullptr, &len), 0u);
    EXPECT_EQ(len, 3000u);
}

TEST_F(XCosSimkeyTest, TwoProcessesShareOneSessionAndEitherRenegotiates)
{
    LoginUser();
    Sent();
    const std::string atr = conf_["reader.fs_atr"], reader = key_->fsReader();
    // Another process: its own PC/SC context and device, the same session block.
    auto otherProcess = [&]() -> int {
        // The child opens its own driver rather than using the inherited one, because a PC/SC
        // context belongs to the process that made it. Its cos object is new as well; what the two
        // share is sm_ and the handle app_.
        pid_t pid = fork();
        if (pid == 0) {
            DriverContext* driver = nullptr;
            IDevice* device = nullptr;
            // Exit code 1 means the reader was not found and 2 that the query failed or the user
            // was not logged in. The parent returns -1 for a child that did not exit normally.
            int code = 1;
            if (OpenCard(atr, reader, &driver, &device) == KY_OK) {
                CxTokenCos cos;
                cos.SetDevice(device);
                device->Release();
                cos.SetSmContext(sm_);
                XCosPinState state{};
                code = xcos::GetPinState(cos, app_, XCOS_PIN_USER, &state) == KY_OK && state.verified ? 0 : 2;
                cos.SetDevice(nullptr);
                DriverClose(&driver);
            }
            // _exit skips destructors and exit handlers, so the child cannot shut down the fixture
            // or the test run it inherited from its parent.
            _exit(code);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    ASSERT_EQ(otherProcess(), 0);
    EXPECT_EQ(Count(Sent(), "80310000"), 0) << "the other process used the session as it was";

    // The other process renegotiates; this one goes on with the new keys.
    key_->control("fs-drop-session");
    ASSERT_EQ(otherProcess(), 0);
    // The log is kept on the card's side, so it shows the child's commands too; this one
    // negotiation is the child's.
    EXPECT_EQ(Count(Sent(), "80310000"), 1);
    XCosPinState state{};
    // The parent reads the new keys from the shared block. With a private copy it would be refused
    // once and negotiate again.
    ASSERT_EQ(xcos::GetPinState(cos_, app_, XCOS_PIN_USER, &state), 0u);
    EXPECT_EQ(Count(Sent(), "80310000"), 0);
}

// Adds a logged-in user and container 0 to the basic fixture, and helpers that let OpenSSL judge
// the card's signatures.
class XCosSimkeyKeysTest : public XCosSimkeyTest {
protected:
    void SetUp() override
    {
        XCosSimkeyTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so the failure has
        // to be checked before going on.
        if (HasFatalFailure()) return;
        LoginUser();
        ASSERT_EQ(xcos::OpenContainerByIndex(cos_, app_, 0, true, &cnt_), 0u);
    }
    // An RSA signature of the card over SHA-256 of text, checked by OpenSSL.
    void RsaSignAndVerify(const KyKeyBlob& pub, uint32_t spec)
    {
        // The digest for the check comes from OpenSSL, while the signed block is built by
        // KyRsaEncodeSignData from the same 18 characters. An error in either hash would therefore
        // show as a bad signature.
        const Bytes digest = Digest(EVP_sha256(), "signed by the card");
        Bytes block(pub.keyLen), sig(pub.keyLen);
        uint8_t hash[32];
        ASSERT_EQ(KyRsaEncodeSignData(pub.keyLen, KY_HASH_SHA256, reinterpret_cast<const uint8_t*>("signed by the card"),
                                      18, block.data(), hash), 0u);
        ASSERT_EQ(xcos::RsaSign(cos_, app_, cnt_, spec, block.data(), pub.keyLen, sig.data()), 0u);
        EVP_PKEY* key = PublicKey(pub);
        ASSERT_NE(key, nullptr);
        EXPECT_TRUE(VerifyDigest(key, EVP_sha256(), digest, sig)) << pub.keyLen * 8;
        EVP_PKEY_free(key);
    }
    void EccSignAndVerify(const KyKeyBlob& pub, uint32_t spec)
    {
        // The hash follows the curve: SHA-256 for 32-byte coordinates, SHA-384 for 48 and SHA-512
        // for 66. spec picks the container's key, 1 for exchange and 2 for signature.
        const EVP_MD* md = pub.keyLen == 32 ? EVP_sha256() : pub.keyLen == 48 ? EVP_sha384() : EVP_sha512();
        const Bytes digest = Digest(md, "signed by the card");
        Bytes rs(2 * pub.keyLen);
        ASSERT_EQ(xcos::EccSign(cos_, app_, cnt_, spec, pub.keyLen, digest.data(), uint32_t(digest.size()), rs.data()),
                  0u);
        EVP_PKEY* key = PublicKey(pub);
        ASSERT_NE(key, nullptr);
        EXPECT_TRUE(VerifyDigest(key, md, digest, DerEcdsa(rs.data(), pub.keyLen))) << pub.keyLen;
        EVP_PKEY_free(key);
    }
    uint16_t cnt_ = 0;
};

TEST_F(XCosSimkeyKeysTest, GeneratedKeysSignForOpenSsl)
{
    for (uint32_t bits : {1024u, 2048u, 3072u, 4096u}) {
        KyKeyBlob pub, read;
        // Each round puts a new pair in the same signature slot, so the read-back must return the
        // new modulus, not that of the size before.
        ASSERT_EQ(xcos::GenerateKeyPair(cos_, app_, cnt_, 2, KY_KEYTYPE_RSA, bits, &pub), 0u) << bits;
        ASSERT_EQ(xcos::ReadPublicKey(cos_, app_, cnt_, 2, &read), 0u) << bits;
        EXPECT_EQ(Bytes(read.u.rsa.n, read.u.rsa.n + read.keyLen), Bytes(pub.u.rsa.n, pub.u.rsa.n + pub.keyLen));
        RsaSignAndVerify(pub, 2);
    }
    const struct {
        uint32_t type, bits;
    } curves[] = {{KY_CURVE_P256, 256}, {KY_CURVE_P384, 384}, {KY_CURVE_P521, 521}};
    for (const auto& c : curves) {
        KyKeyBlob pub, read;
        ASSERT_EQ(xcos::GenerateKeyPair(cos_, app_, cnt_, 1, c.type, c.bits, &pub), 0u) << c.bits;
        ASSERT_EQ(xcos::ReadPublicKey(cos_, app_, cnt_, 1, &read), 0u) << c.bits;
        EXPECT_EQ(read.keyType, c.type);
        EXPECT_EQ(Bytes(read.u.ecc.X, read.u.ecc.X + read.keyLen), Bytes(pub.u.ecc.X, pub.u.ecc.X + pub.keyLen));
        EccSignAndVerify(pub, 1);
    }
    XCosContainerInfo info{};
    ASSERT_EQ(xcos::GetContainerInfoByIndex(cos_, app_, 0, &info), 0u);
    // After the loops both slots hold a complete pair, so the two low bits are set in each.
    // Deleting the private half of the exchange key must then clear bit 0.
    EXPECT_EQ(info.signKey & 3, 3);
    EXPECT_EQ(info.exchangeKey & 3, 3);
    ASSERT_EQ(xcos::DeleteKey(cos_, app_, cnt_, 1, false, true), 0u);
    ASSERT_EQ(xcos::GetContainerInfoByIndex(cos_, app_, 0, &info), 0u);
    EXPECT_EQ(info.exchangeKey & 1, 0);
}

TEST_F(XCosSimkeyKeysTest, EcdhAgreesWithOpenSsl)
{
    for (const auto& c : {std::make_pair(KY_CURVE_P256, "P-256"), std::make_pair(KY_CURVE_P521, "P-521")}) {
        KyKeyBlob pub;
        ASSERT_EQ(xcos::GenerateKeyPair(cos_, app_, cnt_, 1, c.first, c.first == KY_CURVE_P256 ? 256 : 521, &pub), 0u);
        EVP_PKEY* peer = EVP_EC_gen(c.second);
        // The card takes the peer's point without its leading 04 byte: 64 bytes for P-256 and 132
        // for P-521, starting at point.data() + 1.
        Bytes point(1 + 2 * pub.keyLen);
        size_t len = 0;
        EVP_PKEY_get_octet_string_param(peer, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &len);
        ASSERT_EQ(len, point.size());
        uint8_t secret[66];
        uint32_t secretLen = sizeof secret;
        ASSERT_EQ(xcos::Ecdh(cos_, app_, cnt_, point.data() + 1, 2 * pub.keyLen, secret, &secretLen), 0u);
        ASSERT_EQ(secretLen, pub.keyLen);
        EVP_PKEY* cardKey = PublicKey(pub);
        // The roles are swapped for the comparison: OpenSSL combines the peer's private key with
        // the card's public one. Both sides must reach the same X coordinate, 32 or 66 bytes long.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(peer, nullptr);
        Bytes expected(pub.keyLen);
        size_t expectedLen = expected.size();
        ASSERT_EQ(EVP_PKEY_derive_init(ctx), 1);
        ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx, cardKey), 1);
        ASSERT_EQ(EVP_PKEY_derive(ctx, expected.data(), &expectedLen), 1);
        EXPECT_EQ(Bytes(secret, secret + secretLen), expected) << c.second;
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(cardKey);
        EVP_PKEY_free(peer);
    }
}

TEST_F(XCosSimkeyKeysTest, ImportedOpenSslKeysSign)
{
    for (unsigned bits : {2048u, 4096u}) {
        EVP_PKEY* pkey = EVP_RSA_gen(bits);
        KyKeyBlob key = BlobOf(pkey);
        ASSERT_EQ(xcos::ImportKeyPair(cos_, &key, app_, cnt_, 2), 0u) << bits;
        KyKeyBlob pub;
        ASSERT_EQ(xcos::ReadPublicKey(cos_, app_, cnt_, 2, &pub), 0u);
        EXPECT_EQ(Bytes(pub.u.rsa.n, pub.u.rsa.n + pub.keyLen), Bytes(key.u.rsa.n, key.u.rsa.n + key.keyLen));
        // The check uses the modulus from OpenSSL's own key, so a signature that verifies proves
        // the private half arrived intact, not just the public one.
        RsaSignAndVerify(key, 2);
        // The blob holds the private key in clear, so it is wiped before the next round.
        KySecureZero(&key, sizeof key);
        EVP_PKEY_free(pkey);
    }
    EVP_PKEY* pkey = EVP_EC_gen("P-521");
    KyKeyBlob key = BlobOf(pkey);
    ASSERT_EQ(xcos::ImportKeyPair(cos_, &key, app_, cnt_, 1), 0u);
    EccSignAndVerify(key, 1);
    EVP_PKEY_free(pkey);
}

TEST_F(XCosSimkeyKeysTest, SessionKeyDecryptsAsOpenSslEncDoes)
{
    // An AES-128 key under the card's temporary RSA key, as the minidriver imports it.
    KyKeyBlob temp;
    ASSERT_EQ(xcos::GenerateTempKeyPair(cos_, 2048, &temp), 0u);
    const std::string keyHex = "00112233445566778899AABBCCDDEEFF", ivHex = "0F0E0D0C0B0A09080706050403020100";
    // The wrapped form is as long as the RSA modulus, 2048 / 8 = 256 bytes, however short the AES
    // key is.
    Bytes aes(16), wrapped(256);
    uint32_t n = 16;
    ASSERT_EQ(KyHexToBin(keyHex.c_str(), 32, aes.data(), &n), 0u);
    EVP_PKEY* tempKey = PublicKey(temp);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(tempKey, nullptr);
    size_t wrappedLen = wrapped.size();
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, wrapped.data(), &wrappedLen, aes.data(), aes.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(tempKey);
    uint64_t handle = 0;
    ASSERT_EQ(xcos::ImportSessionKey2(cos_, app_, KY_SYMM_AES128, wrapped.data(), uint32_t(wrappedLen), &handle), 0u);
    // The upper half of the handle is the application and then the container. A key imported under
    // the temporary RSA key belongs to no container and has FFFF there.
    EXPECT_EQ(handle >> 32, (uint64_t(app_) << 16) | 0xFFFF);

    // 48 bytes of ciphertext, decrypted by the card in CBC mode and by openssl enc -d.
    pivtest::TempDir dir;
    const std::string cipherPath = dir.path() + "/cipher", plainPath = dir.path() + "/plain";
    Bytes cipher(48);
    // The ciphertext is an arbitrary pattern, so what it decrypts to has no valid padding. That is
    // why openssl is called with -nopad; the test needs just equal output from both sides.
    for (size_t i = 0; i < cipher.size(); ++i) cipher[i] = uint8_t(i * 13 + 1);
    pivtest::WriteFile(cipherPath, std::string(cipher.begin(), cipher.end()));
    const std::string cmd = "openssl enc -d -aes-128-cbc -nopad -K " + keyHex + " -iv " + ivHex + " -in " +
                            cipherPath + " -out " + plainPath;
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    const std::string expected = pivtest::ReadFile(plainPath);
    Bytes iv(16);
    n = 16;
    ASSERT_EQ(KyHexToBin(ivHex.c_str(), 32, iv.data(), &n), 0u);
    ASSERT_EQ(xcos::SessionDecryptInit(cos_, handle, KY_SYMM_AES128, 1, iv.data(), 16), 0u);
    Bytes plain(48);
    // Splitting the data 32 + 16 checks that the card carries the CBC chain from one call to the
    // next.
    ASSERT_EQ(xcos::SessionDecryptUpdate(cos_, handle, cipher.data(), 32, plain.data()), 0u);
    ASSERT_EQ(xcos::SessionDecryptFinal(cos_, handle, cipher.data() + 32, 16, plain.data() + 32), 0u);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), expected);
    ASSERT_EQ(xcos::DestroySessionKey(cos_, handle), 0u);
    // A destroyed key's handle must be refused even with otherwise valid arguments.
    EXPECT_NE(xcos::SessionDecryptInit(cos_, handle, KY_SYMM_AES128, 1, iv.data(), 16), 0u);

    // The same key under the container's exchange key, used in ECB mode.
    KyKeyBlob exchange;
    ASSERT_EQ(xcos::GenerateKeyPair(cos_, app_, cnt_, 1, KY_KEYTYPE_RSA, 2048, &exchange), 0u);
    EVP_PKEY* exchangeKey = PublicKey(exchange);
    ctx = EVP_PKEY_CTX_new(exchangeKey, nullptr);
    // The length was overwritten by the first encryption and is set back to the full buffer before
    // the second.
    wrappedLen = wrapped.size();
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, wrapped.data(), &wrappedLen, aes.data(), aes.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(exchangeKey);
    ASSERT_EQ(xcos::ImportSessionKey(cos_, app_, cnt_, 1, KY_SYMM_AES128, wrapped.data(), uint32_t(wrappedLen), &handle),
              0u);
    // This time the container's own handle stands where FFFF was.
    EXPECT_EQ(handle >> 32, (uint64_t(app_) << 16) | cnt_);
    const std::string ecb = "openssl enc -d -aes-128-ecb -nopad -K " + keyHex + " -in " + cipherPath + " -out " + plainPath;
    ASSERT_EQ(system(ecb.c_str()), 0) << ecb;
    const std::string expectedEcb = pivtest::ReadFile(plainPath);
    // ECB takes no IV, so null and length 0 are passed, and the final call alone processes all 48
    // bytes.
    ASSERT_EQ(xcos::SessionDecryptInit(cos_, handle, KY_SYMM_AES128, 0, nullptr, 0), 0u);
    ASSERT_EQ(xcos::SessionDecryptFinal(cos_, handle, cipher.data(), 48, plain.data()), 0u);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), expectedEcb);
    ASSERT_EQ(xcos::DestroySessionKey(cos_, handle), 0u);
}

}  // namespace
