// The file-system token against the simulated key's file-system card over a
// private pcscd: connection and the shared block (device authentication once
// per block, the default application), device information, format and
// personalisation, the PIN operations, and the container map's copy. The
// wire log shows what went to the card.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CustImpCommon.h"
#include "Driver.h"
#include "KyCommon.h"
#include "KyEcc.h"
#include "MiniFactory.h"
#include "MiniResult.h"
#include "SimkeyFixture.h"
#include "TestFiles.h"
#include "XToken/XToken.h"
#include "WireLog.h"
#include "ReaderDevice.h"

using namespace ViZevuDorera;
using Bytes = std::vector<uint8_t>;

namespace {

const Bytes kSoPin = {'1', '2', '3', '4', '5', '6', '7', '8'};
const Bytes kUserPin = {'1', '2', '3', '4', '5', '6', '7', '8'};

// PKCS#11 token flags as GetDevInfo reports them.
const uint32_t kRng = 0x1, kLoginRequired = 0x4, kUserPinInitialized = 0x8, kTokenInitialized = 0x400;
// Each flag is a separate bit, so tests can compare the whole word or mask out the one they are
// about.
const uint32_t kUserPinLocked = 0x40000, kUserPinToBeChanged = 0x80000, kSoPinToBeChanged = 0x800000;

// Filled by OnEvent for whichever token calls it, so a test clears it just before the step whose
// events it wants to see.
std::vector<uint32_t> g_events;

// Records the event and then releases the token, treating the pointer it receives as a reference
// of its own.
uint32_t OnEvent(IMiniToken* token, uint32_t event)
{
    g_events.push_back(event);
    token->Release();
    return 0;
}

Bytes Md5(const std::string& text)
{
    Bytes out(16);
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_md5(), nullptr);
    return out;
}

// The card's response to its challenge under a PIN: 3DES (ECB) with the first
// 24 bytes of SHA-256 of the PIN.
Bytes KeyResponse(const uint8_t key[24], const uint8_t challenge[8]);

Bytes PinResponse(const Bytes& pin, const uint8_t challenge[8])
{
    // Room for the whole SHA-256 digest, although the 3DES key uses only its first 24 bytes.
    uint8_t key[32];
    unsigned int keyLen = 0;
    EVP_Digest(pin.data(), pin.size(), key, &keyLen, EVP_sha256(), nullptr);
    return KeyResponse(key, challenge);
}

Bytes KeyResponse(const uint8_t key[24], const uint8_t challenge[8])
{
    Bytes out(16);
    int len = 0, fin = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key, nullptr);
    // With padding left on, the final call would add a second block and the response would be 16
    // bytes; the card expects 8.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &len, challenge, 8);
    EVP_EncryptFinal_ex(ctx, out.data() + len, &fin);
    EVP_CIPHER_CTX_free(ctx);
    // Cuts the buffer to what was really written: 8 bytes from the update and none from the final
    // call. Callers check or rely on that length.
    out.resize(size_t(len + fin));
    return out;
}

// Builds a map record from plain ASCII text by widening each character to UTF-16. The record
// starts zeroed and the loop stops one character short of the field, so even a name that is too
// long stays terminated.
XTokenCntRecord Record(const char* name, uint8_t flags = XTOKEN_CNT_IN_USE)
{
    XTokenCntRecord r{};
    for (size_t i = 0; name[i] && i < XTOKEN_CNT_NAME_CHARS - 1; ++i) r.name[i] = char16_t(name[i]);
    r.flags = flags;
    return r;
}

// The token with its map steps in reach of the test.
class MapToken : public CxToken {
public:
    KyResult SetRecord(uint8_t index, const XTokenCntRecord& record)
    {
        // Lock fills in the flag that Unlock needs later, so the two calls must share this
        // variable. If Lock fails, nothing is held and the method leaves at once.
        bool locked = false;
        KyResult r = Lock(&locked, 0xFFFFFFFF);
        if (r != KY_OK) return r;
        uint16_t app = 0;
        r = GetAppHandle_InLock(&app);
        // The record is written only when the application handle was obtained, but Unlock runs on
        // either outcome, so that a failure does not leave the token locked.
        if (r == KY_OK) r = SetCntRecord_InLock(app, index, record);
        Unlock(locked);
        return r;
    }
    uint32_t Count() const { return CntCount_InLock(); }
    // Runs f(app) under the token lock.
    template <class F>
    KyResult InLock(F f)
    {
        // The same sequence as in SetRecord, with the work passed in. The work runs with the lock
        // held and its result becomes the return value; if the handle cannot be had, it does not
        // run and that error is returned.
        bool locked = false;
        KyResult r = Lock(&locked, 0xFFFFFFFF);
        if (r != KY_OK) return r;
        uint16_t app = 0;
        r = GetAppHandle_InLock(&app);
        if (r == KY_OK) r = f(app);
        Unlock(locked);
        return r;
    }
    // A P-256 signature key generated on the card in container index.
    KyResult MakeKey(uint8_t index, uint16_t* cnt, KyKeyBlob* pub)
    {
        // Goes straight to the card's container and writes no map record, so the map does not know
        // of this key. The container handle comes back in cnt, and ReadPub needs it afterwards.
        return InLock([&](uint16_t app) {
            KyResult r = xcos::OpenContainerByIndex(cos, app, index, true, cnt);
            return r == KY_OK ? xcos::GenerateKeyPair(cos, app, *cnt, 2, KY_CURVE_P256, 256, pub) : r;
        });
    }
    KyResult ReadPub(uint8_t index, uint16_t cnt, KyKeyBlob* out)
    {
        // Asks through the cache layer, which turns to the card when it has no usable entry. The
        // tests tell the two apart by the wire log.
        return InLock([&](uint16_t app) { return cache.ReadPublicKey(2, out, app, cnt, index); });
    }
    KyResult PutCacheEntry(const char* name, const Bytes& data)
    {
        // Writes an entry past the checks of ReadPublicKey, so that a test can plant a malformed
        // one. The write reports only success or failure, which is turned into a result code here.
        return InLock([&](uint16_t) {
            return FileCache().Write(kXTokenPubKeyDir, name, data.data(), uint32_t(data.size())) ? KY_OK : KY_ERR_BAD_DATA;
        });
    }
    KyResult FixDefault()
    {
        // KY_OK means only that the lock and the application handle were obtained; what the fix
        // did has to be read from the map.
        return InLock([&](uint16_t app) {
            FixDefaultCnt_InLock(app);
            return KY_OK;
        });
    }
    // Forgets the block's copy of the map, as a fresh block has none.
    void ForgetMap()
    {
        // Only the in-memory copy is cleared, so no application handle is needed. ASSERT_EQ
        // returns from the function when it fails, which works only because this one returns void.
        bool locked = false;
        ASSERT_EQ(Lock(&locked, 0xFFFFFFFF), 0u);
        ClearCntMap_InLock();
        Unlock(locked);
    }
};

// Gives each test a simulated key, driver and reader device of its own, so no test sees the card
// state another one left. Tests get tokens through Connected or Formatted, and TearDown releases
// them.
class XTokenSimkeyTest : public ::testing::Test {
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
        SetCustConfigPathForTest((pivtest::BuildBinDir() + "/pivora.cfg").c_str());
        conf_ = pivtest::ReadKeyConf(key_->configPath());
        // insert keeps an entry that is already there, so where both files have a setting, the one
        // from the first file stays.
        for (const auto& kv : pivtest::ReadKeyConf(key_->keyConfigPath())) conf_.insert(kv);
        ASSERT_EQ(pivtest::OpenDriverForAtr(conf_["reader.fs_atr"], &driver_), 0u);
        device_ = pivtest::TakeReaderDevice(driver_, key_->fsReader());
        ASSERT_NE(device_, nullptr);
        // Throws away what the set-up sent, so the first log a test takes holds only its own
        // traffic.
        Sent();
    }
    void TearDown() override
    {
        // The order runs from user to provider: tokens use the device, the device belongs to the
        // driver, and the driver talks to the simulated key. Ending the key earlier would leave
        // the releases talking to a reader that is gone.
        for (CxToken* t : tokens_) t->Release();
        tokens_.clear();
        if (device_) device_->Release();
        DriverClose(&driver_);
        KyCommonFinal();
        key_.reset();
    }
    CxToken* Connected()
    {
        // Makes a MapToken although it is returned as a CxToken; the tests that reach for the map
        // steps cast it back with static_cast and depend on this type.
        CxToken* t = new MapToken;
        t->AddRef();
        // Kept in the list before connecting, so the reference is released in TearDown even when
        // the connect fails.
        tokens_.push_back(t);
        EXPECT_EQ(t->Connect(device_, OnEvent), 0u);
        return t;
    }
    // A connected token on a formatted card, the user not logged in.
    CxToken* Formatted()
    {
        CxToken* t = Connected();
        EXPECT_EQ(t->FormatDev(nullptr, kSoPin.data(), uint32_t(kSoPin.size()), kUserPin.data(),
                               uint32_t(kUserPin.size())), 0u);
        return t;
    }
    // Taking the log also empties it, so each call returns what was sent since the one before. A
    // call whose result is ignored marks the start of a measurement.
    std::vector<std::string> Sent() { return pivtest::TakeSentApdus(*key_); }
    static int Count(const std::vector<std::string>& apdus, const std::string& head)
    {
        int n = 0;
        // Commands are hex text, so a head of "8038" matches the class and instruction bytes, and
        // "801000" the first parameter as well. Only the start is compared, so the same digits
        // inside the data do not count.
        for (const std::string& a : apdus) n += a.compare(0, head.size(), head) == 0;
        return n;
    }
    static uint32_t Flags(CxToken* t)
    {
        // The structure must be zeroed first, because its version field is checked: a version of 1
        // is refused.
        BlkPivDevInfoTag info{};
        EXPECT_EQ(t->GetDevInfo(&info), 0u);
        return info.m_u4Flags;
    }
    Bytes ReadMd(CxToken* t, const char* dir, const char* name, KyResult expect = KY_OK)
    {
        Bytes out(4096);
        uint32_t len = uint32_t(out.size());
        EXPECT_EQ(t->MDReadFile(dir, name, out.data(), &len), expect) << name;
        // An expected failure gives an empty result, so the untouched buffer is not taken for file
        // contents.
        out.resize(expect == KY_OK ? len : 0);
        return out;
    }

    // Another program on the card: a command layer of its own, with none of
    // this system's counters, stamp or caches, in the default application.
    KyResult Outside(const std::function<KyResult(CxTokenCos&, uint16_t)>& work)
    {
        // Works over the fixture's device but opens the application itself, so what it writes
        // reaches the card without passing the token's block or caches.
        CxTokenCos raw;
        raw.SetDevice(device_);
        uint16_t app = 0;
        KyResult r = xcos::OpenApplication(raw, &app);
        if (r == KY_OK) r = work(raw, app);
        // Detaches the device before the local command layer goes away; the fixture still holds it
        // and the tokens go on using it.
        raw.SetDevice(nullptr);
        return r;
    }
    static KyResult ReadWhole(CxTokenCos& cos, uint16_t app, const char* dir, const char* name, Bytes* out)
    {
        // Room for far more than a full map, which is 32 records of 86 bytes, or 2752 bytes. The
        // length is passed in as the capacity and comes back as the size read.
        out->assign(8192, 0);
        uint32_t len = uint32_t(out->size());
        KyResult r = xcos::ReadFile(cos, app, dir, name, out->data(), &len);
        out->resize(r == KY_OK ? len : 0);
        return r;
    }
    static std::vector<std::u16string> Names(const Bytes& map)
    {
        std::vector<std::u16string> names;
        // Steps through whole records only, so a remainder shorter than one is left out. Each
        // record is copied out, because bytes in the middle of a vector need not be aligned for
        // the structure.
        for (size_t at = 0; at + sizeof(XTokenCntRecord) <= map.size(); at += sizeof(XTokenCntRecord)) {
            XTokenCntRecord r;
            memcpy(&r, map.data() + at, sizeof r);
            names.push_back(std::u16string(r.name, std::char_traits<char16_t>::length(r.name)));
        }
        return names;
    }
    // The counter is bytes 2 and 3, low byte first: 05 01 gives 0x0105, or 261. The caller must
    // have checked that the file is long enough.
    static uint16_t ContainersFreshness(const Bytes& cardcf) { return uint16_t(cardcf[2] | cardcf[3] << 8); }

    std::unique_ptr<kytest::SimkeyFixture> key_;
    std::map<std::string, std::string> conf_;
    DriverContext* driver_ = nullptr;
    IDevice* device_ = nullptr;
    std::vector<CxToken*> tokens_;  // one reference each
};

TEST_F(XTokenSimkeyTest, BlankCardConnectsWithoutTheInitialisedFlag)
{
    CxToken* t = Connected();
    EXPECT_EQ(t->GetTokenType(), 1u);
    EXPECT_TRUE(t->IsSupportSKey());
    BlkPivDevInfoTag info{};
    ASSERT_EQ(t->GetDevInfo(&info), 0u);
    // The value is 0x1 | 0x4 = 0x5. Formatting adds the PIN flags and the initialised flag, as the
    // format test shows.
    EXPECT_EQ(+info.m_u4Flags, kRng | kLoginRequired) << "no application: no PIN flags, not initialised";
    EXPECT_EQ(+info.m_u4TokenType, 1u);
    EXPECT_EQ(std::string(info.m_szSerial), conf_["xtoken.serial"]);
    EXPECT_EQ(+info.m_u4FreeContainers, 8u);
    info.m_u4Version = 1;
    EXPECT_EQ(t->GetDevInfo(&info), KY_ERR_INVALID_ARG);

    uint32_t state = 0;
    BlkPinInfoTag pinInfo{};
    // PIN state lives in the application, so on a card without one each of these calls reports a
    // missing file instead of a wrong PIN.
    EXPECT_EQ(t->AuthPin(KY_PIN_ID_USER, kUserPin.data(), uint32_t(kUserPin.size())), KY_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(t->ChangePin(KY_PIN_ID_USER, kUserPin.data(), 8, kUserPin.data(), 8, 3, 0), KY_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(t->GetAuthState(&state), KY_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(t->DeAuth(KY_PIN_ID_USER), KY_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(t->GetPinInfo(KY_PIN_ID_USER, &pinInfo, true), KY_ERR_FILE_NOT_FOUND);
    // Without the card the configured values still answer.
    ASSERT_EQ(t->GetPinInfo(KY_PIN_ID_ADMIN, &pinInfo, false), 0u);
    // The third argument was false, so kind, lengths and default PIN come from configuration and
    // are available before the card is formatted.
    EXPECT_EQ(+pinInfo.m_u1PinKind, 1);
    EXPECT_EQ(+pinInfo.m_u4MinLen, 6u);
    EXPECT_EQ(+pinInfo.m_u4MaxLen, 16u);
    EXPECT_EQ(Bytes(pinInfo.m_u1DefaultPin, pinInfo.m_u1DefaultPin + pinInfo.m_u4DefaultPinLen), kSoPin);
}

TEST_F(XTokenSimkeyTest, SecondConnectSendsNothing)
{
    CxToken* t = Connected();
    Sent();
    // The refusal has to come before any exchange with the card, and it must not tear down the
    // connection that already works.
    EXPECT_EQ(t->Connect(device_, OnEvent), KY_ERR_ALREADY_EXISTS);
    EXPECT_TRUE(Sent().empty());
    BlkPivDevInfoTag info{};
    EXPECT_EQ(t->GetDevInfo(&info), 0u) << "the first connection stays";
}

// Device authentication (80 10) runs when the block is made, not on each
// connect: not for a second token of this process, not for another process.
TEST_F(XTokenSimkeyTest, DeviceAuthenticationOncePerBlock)
{
    CxToken* first = Formatted();
    // This log covers both the connect and the format, so a count of 1 also shows that formatting
    // does not authenticate the host a second time.
    std::vector<std::string> sent = Sent();
    EXPECT_EQ(Count(sent, "801000"), 1) << "the first connect authenticates the host";
    CxToken* second = Connected();
    sent = Sent();
    EXPECT_EQ(Count(sent, "801000"), 0);
    EXPECT_EQ(Count(sent, "8026"), 0) << "the application handle came from the block";

    // A second process is needed to show that the block is shared between processes and is not
    // merely kept in this one's memory.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The exit code tells the parent which step failed: 10 the driver, 11 the reader device,
        // 12 the connect, 13 the authentication state. 0 means all of them worked.
        int code = 10;
        DriverContext* driver = nullptr;
        if (pivtest::OpenDriverForAtr(conf_["reader.fs_atr"], &driver) == 0) {
            code = 11;
            if (IDevice* device = pivtest::TakeReaderDevice(driver, key_->fsReader())) {
                CxToken* child = new CxToken;
                child->AddRef();
                uint32_t state = 1;
                code = child->Connect(device, nullptr) != 0 ? 12 : child->GetAuthState(&state) != 0 ? 13 : 0;
                child->Release();
                device->Release();
            }
            DriverClose(&driver);
        }
        // Leaves without running the fixture's destructors or the test framework's own ending,
        // which belong to the parent; running them here could stop the simulated key under it.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    sent = Sent();
    EXPECT_EQ(Count(sent, "801000"), 0) << "the other process found the block authenticated";
    // Without this, the count of 0 above would also hold for a child that never talked to the
    // card.
    EXPECT_GT(sent.size(), 0u) << "the child did reach the card";
    (void)first;
    (void)second;
}

TEST_F(XTokenSimkeyTest, FormatPersonaliseAndTheFlags)
{
    CxToken* t = Formatted();
    // A fresh application's PINs are still to be changed.
    EXPECT_EQ(Flags(t), kRng | kLoginRequired | kUserPinInitialized | kUserPinToBeChanged | kSoPinToBeChanged |
                            kTokenInitialized);
    EXPECT_EQ(ReadMd(t, nullptr, "cardid"), Md5(conf_["xtoken.serial"]));
    EXPECT_EQ(ReadMd(t, nullptr, "cardapps"), Bytes({'m', 's', 'c', 'p', 0, 0, 0, 0}));
    EXPECT_EQ(ReadMd(t, nullptr, "cardcf"), Bytes(6, 0));
    // A new map is not an empty file: it holds one zeroed record of 86 bytes, the same minimum
    // that deleting records stops at.
    EXPECT_EQ(ReadMd(t, "mscp", "cmapfile"), Bytes(86, 0));
    uint32_t size = 0, ac = 0;
    ASSERT_EQ(t->MDGetFileInfo(nullptr, "cardid", &size, &ac), 0u);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(ac, 3u);
    uint32_t state = 0xFF;
    ASSERT_EQ(t->GetAuthState(&state), 0u);
    EXPECT_EQ(state, 0u) << "formatting leaves nobody logged in";

    // Without the layout the card is no longer initialised; Personalize makes it again.
    ASSERT_EQ(t->AuthPin(KY_PIN_ID_ADMIN, kSoPin.data(), uint32_t(kSoPin.size())), 0u);
    ASSERT_EQ(t->MDDeleteFile(nullptr, "cardapps"), 0u);
    ASSERT_EQ(t->MDDeleteFile(nullptr, "cardid"), 0u);
    ASSERT_EQ(t->MDDeleteFile(nullptr, "cardcf"), 0u);
    // The map file goes before the directory that holds it.
    ASSERT_EQ(t->MDDeleteFile("mscp", "cmapfile"), 0u);
    ASSERT_EQ(t->MDDeleteDirectory("mscp"), 0u);
    ASSERT_EQ(t->MDDeleteDirectory("pkcs11"), 0u);
    EXPECT_EQ(Flags(t) & kTokenInitialized, 0u);
    // Only the layout is rebuilt here. The application and its PINs were not touched, which is why
    // the same SO PIN still works.
    ASSERT_EQ(t->Personalize(kSoPin.data(), uint32_t(kSoPin.size())), 0u);
    EXPECT_NE(Flags(t) & kTokenInitialized, 0u);
    EXPECT_EQ(ReadMd(t, nullptr, "cardid"), Md5(conf_["xtoken.serial"]));
}

// A layout that cannot be made (its files are there already) fails, and the
// security officer is logged out all the same.
TEST_F(XTokenSimkeyTest, FailingLayoutLogsTheSecurityOfficerOut)
{
    CxToken* t = Formatted();
    // The check asks only for a failure and not for a certain code, because the point is the
    // logout that follows.
    EXPECT_NE(t->Personalize(kSoPin.data(), uint32_t(kSoPin.size())), 0u);
    uint32_t state = 0xFF;
    ASSERT_EQ(t->GetAuthState(&state), 0u);
    EXPECT_EQ(state & KY_PIN_ID_ADMIN, 0u);
}

TEST_F(XTokenSimkeyTest, PinsRightWrongChangeAndUnblock)
{
    CxToken* t = Formatted();
    const Bytes wrong = {'0', '0', '0', '0', '0', '0'};
    const Bytes newPin = {'6', '5', '4', '3', '2', '1', '0'};
    // The last digit of the status word is the number of tries left: ten at the start, one wrong
    // PIN, so 0x63C9.
    EXPECT_EQ(t->AuthPin(KY_PIN_ID_USER, wrong.data(), uint32_t(wrong.size())), KY_ERR_CARD_SW | 0x63C9);
    BlkPinInfoTag info{};
    ASSERT_EQ(t->GetPinInfo(KY_PIN_ID_USER, &info, true), 0u);
    EXPECT_EQ(+info.m_u4MaxRetry, 10u);
    EXPECT_EQ(+info.m_u4Remaining, 9u);
    EXPECT_EQ(+info.m_u1IsDefault, 1);
    EXPECT_EQ(t->AuthPin(KY_PIN_ID_USER, kUserPin.data(), uint32_t(kUserPin.size())), 0u);
    uint32_t state = 0;
    ASSERT_EQ(t->GetAuthState(&state), 0u);
    EXPECT_EQ(state, uint32_t(KY_PIN_ID_USER));
    ASSERT_EQ(t->AuthPin(KY_PIN_ID_ADMIN, kSoPin.data(), uint32_t(kSoPin.size())), 0u);
    ASSERT_EQ(t->GetAuthState(&state), 0u);
    // User and security officer are separate bits, so the second login adds to the first instead
    // of replacing it.
    EXPECT_EQ(state, uint32_t(KY_PIN_ID_USER | KY_PIN_ID_ADMIN));
    ASSERT_EQ(t->DeAuth(KY_PIN_ID_USER | KY_PIN_ID_ADMIN), 0u);
    ASSERT_EQ(t->GetAuthState(&state), 0u);
    EXPECT_EQ(state, 0u);

    ASSERT_EQ(t->ChangePin(KY_PIN_ID_USER, kUserPin.data(), uint32_t(kUserPin.size()), newPin.data(),
                           uint32_t(newPin.size()), 5, 0), 0u);
    EXPECT_EQ(ReadMd(t, nullptr, "cardcf"), Bytes({0, 1, 0, 0, 0, 0})) << "pins freshness";
    // The change set a limit of 5, so the first wrong PIN after it leaves 4. The old PIN now
    // counts as wrong.
    EXPECT_EQ(t->AuthPin(KY_PIN_ID_USER, kUserPin.data(), uint32_t(kUserPin.size())), KY_ERR_CARD_SW | 0x63C4);
    EXPECT_EQ(t->AuthPin(KY_PIN_ID_USER, newPin.data(), uint32_t(newPin.size())), 0u);
    EXPECT_EQ(Flags(t) & kUserPinToBeChanged, 0u);

    // Lock the user PIN, then unblock it with the SO PIN.
    KyResult r = 0;
    // With a limit of 5 the tries left go 4, 3, 2, 1, 0, so five rounds are enough to lock the
    // PIN. The loop ends early once none are left.
    for (int i = 0; i < 5 && r != (KY_ERR_CARD_SW | 0x63C0); ++i)
        r = t->AuthPin(KY_PIN_ID_USER, wrong.data(), uint32_t(wrong.size()));
    EXPECT_EQ(r, KY_ERR_CARD_SW | 0x63C0);
    EXPECT_NE(Flags(t) & kUserPinLocked, 0u);
    // The id names who authorises the unblocking, not the PIN being unblocked, so the user's own
    // id is refused.
    EXPECT_EQ(t->UnblockPin(KY_PIN_ID_USER, kSoPin.data(), 8, kUserPin.data(), 8, 3), KY_ERR_INVALID_ARG);
    ASSERT_EQ(t->UnblockPin(KY_PIN_ID_ADMIN, kSoPin.data(), uint32_t(kSoPin.size()), kUserPin.data(),
                            uint32_t(kUserPin.size()), 3), 0u);
    EXPECT_EQ(t->AuthPin(KY_PIN_ID_USER, kUserPin.data(), uint32_t(kUserPin.size())), 0u);
    ASSERT_EQ(t->GetPinInfo(KY_PIN_ID_USER, &info, true), 0u);
    // The last argument of UnblockPin replaced the limit of 5 that the earlier change had set.
    EXPECT_EQ(+info.m_u4MaxRetry, 3u);
}

// Refusals the token makes itself: nothing reaches the card.
TEST_F(XTokenSimkeyTest, RefusalsSendNoApdu)
{
    CxToken* t = Formatted();
    // Drops the traffic of the format, so the final check sees only what the refused calls sent.
    Sent();
    const uint8_t resp[8] = {};
    const uint8_t key24[24] = {};
    struct Case {
        const char* what;
        // The lambdas capture nothing, so each converts to a plain function pointer and gets the
        // token and the PIN as arguments.
        KyResult (*call)(CxToken*, const Bytes&);
        KyResult expect;
    } cases[] = {
        {"retry 16", [](CxToken* x, const Bytes& p) { return x->ChangePin(KY_PIN_ID_USER, p.data(), 8, p.data(), 8, 16, 0); },
         KY_ERR_INVALID_ARG},
        {"new PIN of 5", [](CxToken* x, const Bytes& p) { return x->ChangePin(KY_PIN_ID_USER, p.data(), 8, p.data(), 5, 3, 0); },
         KY_ERR_PIN_LEN},
        {"new PIN of 17", [](CxToken* x, const Bytes& p) { return x->ChangePin(KY_PIN_ID_USER, p.data(), 8, p.data(), 17, 3, 0); },
         KY_ERR_PIN_LEN},
        {"PUK id", [](CxToken* x, const Bytes& p) { return x->AuthPin(KY_PIN_ID_PUK, p.data(), 8); }, KY_ERR_INVALID_ARG},
        {"empty PIN", [](CxToken* x, const Bytes& p) { return x->AuthPin(KY_PIN_ID_USER, p.data(), 0); }, KY_ERR_PIN_LEN},
        {"unblock retry 16",
         [](CxToken* x, const Bytes& p) { return x->UnblockPin(KY_PIN_ID_ADMIN, p.data(), 8, p.data(), 8, 16); },
         KY_ERR_INVALID_ARG},
        {"DeAuth 8", [](CxToken* x, const Bytes&) { return x->DeAuth(KY_PIN_ID_PUK); }, KY_ERR_INVALID_ARG},
        {"format with a 5-byte SO PIN",
         [](CxToken* x, const Bytes& p) { return x->FormatDev(nullptr, p.data(), 5, p.data(), 8); }, KY_ERR_INVALID_ARG},
        {"not supported", [](CxToken* x, const Bytes&) { return x->GetCntIndexBySlot(0, nullptr); }, KY_ERR_NOT_SUPPORTED},
    };
    // The PIN passed in has 8 bytes, so the case that claims 17 must be refused by its length
    // before the bytes are read.
    for (const Case& c : cases) EXPECT_EQ(c.call(t, kUserPin), c.expect) << c.what;
    // Each call breaks one rule: a retry count over 15, a response that is not 8 bytes, an
    // authorising id other than the security officer's, and a new SO key that is not 24 bytes.
    EXPECT_EQ(t->ChangePinResponse(KY_PIN_ID_ADMIN, resp, 8, KY_PIN_ID_USER, kUserPin.data(), 8, 16), KY_ERR_INVALID_ARG);
    EXPECT_EQ(t->ChangePinResponse(KY_PIN_ID_ADMIN, resp, 7, KY_PIN_ID_USER, kUserPin.data(), 8, 3), KY_ERR_INVALID_ARG);
    EXPECT_EQ(t->ChangePinResponse(KY_PIN_ID_USER, resp, 8, KY_PIN_ID_USER, kUserPin.data(), 8, 3), KY_ERR_INVALID_ARG);
    EXPECT_EQ(t->ChangePinResponse(KY_PIN_ID_ADMIN, resp, 8, KY_PIN_ID_ADMIN, key24, 23, 3), KY_ERR_INVALID_ARG);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(XTokenSimkeyTest, ChangePinResponseComputedWithOpenSsl)
{
    CxToken* t = Formatted();
    const Bytes newPin = {'1', '1', '2', '2', '3', '3', '4', '4'};
    uint8_t challenge[8];
    uint32_t len = sizeof challenge;
    // Each response answers one challenge, so the test fetches a new one before every response it
    // computes.
    ASSERT_EQ(t->GetProperty(KY_GETPROP_CHALLENGE, challenge, &len, 0), 0u);
    Bytes response = PinResponse(kSoPin, challenge);
    ASSERT_EQ(response.size(), 8u);
    ASSERT_EQ(t->ChangePinResponse(KY_PIN_ID_ADMIN, response.data(), 8, KY_PIN_ID_USER, newPin.data(),
                                   uint32_t(newPin.size()), 0), 0u);
    EXPECT_EQ(t->AuthPin(KY_PIN_ID_USER, newPin.data(), uint32_t(newPin.size())), 0u);
    // AuthResponse with a fresh challenge logs the SO in.
    len = sizeof challenge;
    // The random property serves as a challenge too: the card accepts the response to these 8
    // bytes just as well.
    ASSERT_EQ(t->GetProperty(KY_GETPROP_RANDOM, challenge, &len, 0), 0u);
    response = PinResponse(kSoPin, challenge);
    ASSERT_EQ(t->AuthResponse(KY_PIN_ID_ADMIN, response.data(), 8), 0u);
    uint32_t state = 0;
    ASSERT_EQ(t->GetAuthState(&state), 0u);
    EXPECT_EQ(state, uint32_t(KY_PIN_ID_USER | KY_PIN_ID_ADMIN));

    // A new 24-byte SO key: the card then answers to responses under it.
    uint8_t soKey[24];
    // Fills the key with 24 different bytes, A0 to B7, so the three DES keys inside it differ from
    // one another.
    for (int i = 0; i < 24; ++i) soKey[i] = uint8_t(0xA0 + i);
    len = sizeof challenge;
    ASSERT_EQ(t->GetProperty(KY_GETPROP_CHALLENGE, challenge, &len, 0), 0u);
    response = PinResponse(kSoPin, challenge);
    ASSERT_EQ(t->ChangePinResponse(KY_PIN_ID_ADMIN, response.data(), 8, KY_PIN_ID_ADMIN, soKey, 24, 0), 0u);
    // The security officer is still logged in from before. Logging out makes sure that the last
    // step depends on the new key alone.
    ASSERT_EQ(t->DeAuth(KY_PIN_ID_ADMIN), 0u);
    len = sizeof challenge;
    ASSERT_EQ(t->GetProperty(KY_GETPROP_CHALLENGE, challenge, &len, 0), 0u);
    // A key set directly is used as it is. The SHA-256 step in PinResponse applies only to PINs.
    response = KeyResponse(soKey, challenge);
    EXPECT_EQ(t->AuthResponse(KY_PIN_ID_ADMIN, response.data(), 8), 0u);
}

TEST_F(XTokenSimkeyTest, ContainerMapCopy)
{
    CxToken* t = Formatted();
    ASSERT_EQ(t->AuthPin(KY_PIN_ID_USER, kUserPin.data(), uint32_t(kUserPin.size())), 0u);
    // Not whole records, or more than 32: refused.
    Bytes bytes87(87, 0), records33(33 * 86, 0);
    // 87 bytes is one more than a record, and 33 records make 2838 bytes where 32 records, 2752
    // bytes, is the limit.
    EXPECT_EQ(t->MDWriteFile("mscp", "cmapfile", bytes87.data(), 87), KY_ERR_CARD_FULL);
    EXPECT_EQ(t->MDWriteFile("mscp", "cmapfile", records33.data(), uint32_t(records33.size())), KY_ERR_CARD_FULL);

    XTokenCntRecord two[2] = {Record("first", XTOKEN_CNT_IN_USE | XTOKEN_CNT_DEFAULT), Record("second")};
    // A value other than zero in the second record lets the byte checks below confirm the field's
    // offset and byte order.
    two[1].sigKeyBits = 2048;
    ASSERT_EQ(t->MDWriteFile("mscp", "cmapfile", reinterpret_cast<const uint8_t*>(two), sizeof two), 0u);
    Sent();
    Bytes map = ReadMd(t, "mscp", "cmapfile");
    ASSERT_EQ(map.size(), 2u * 86);
    EXPECT_EQ(memcmp(map.data(), two, sizeof two), 0);
    // Record 1: "second" in UTF-16LE, flags 01, reserved 00, 2048 = 00 08 little-endian.
    EXPECT_EQ(map[86], 's');
    EXPECT_EQ(map[87], 0);
    EXPECT_EQ(map[86 + 80], 0x01);
    EXPECT_EQ(map[86 + 82], 0x00);
    EXPECT_EQ(map[86 + 83], 0x08);
    std::vector<std::string> sent = Sent();
    EXPECT_EQ(Count(sent, "8038"), 0) << "cmapfile came from the copy";
    for (const std::string& s : sent) EXPECT_EQ(s.find("636D617066696C65"), std::string::npos) << s;
    // Without the copy the file is read once, then the copy answers again.
    static_cast<MapToken*>(t)->ForgetMap();
    // The first read after forgetting costs one file read on the card and fills the copy again, so
    // the next one costs none.
    EXPECT_EQ(ReadMd(t, "mscp", "cmapfile"), map);
    EXPECT_EQ(Count(Sent(), "8038"), 1);
    EXPECT_EQ(ReadMd(t, "mscp", "cmapfile"), map);
    EXPECT_EQ(Count(Sent(), "8038"), 0);

    // A short buffer gets the size (the common copy-out rule).
    uint8_t small[10];
    uint32_t len = sizeof small;
    EXPECT_EQ(t->MDReadFile("mscp", "cmapfile", small, &len), KY_ERR_BUFFER_TOO_SMALL);
    // Two records of 86 bytes. The caller can allocate this much and ask again.
    EXPECT_EQ(len, 172u);
}

// A second token reads the map from the block another token loaded, and the
// card file follows every change.
TEST_F(XTokenSimkeyTest, CopyIsSharedAndFollowsTheCard)
{
    CxToken* t = Formatted();
    ASSERT_EQ(t->AuthPin(KY_PIN_ID_USER, kUserPin.data(), uint32_t(kUserPin.size())), 0u);
    XTokenCntRecord three[3] = {Record("a"), Record("b"), Record("c")};
    ASSERT_EQ(t->MDWriteFile("mscp", "cmapfile", reinterpret_cast<const uint8_t*>(three), sizeof three), 0u);
    // This token has read nothing itself, so whatever it returns without a file read can only come
    // from the shared block.
    CxToken* other = Connected();
    Sent();
    EXPECT_EQ(ReadMd(other, "mscp", "cmapfile").size(), 3u * 86);
    EXPECT_EQ(Count(Sent(), "8038"), 0) << "the other token found the copy in the block";
}

// Deleting the last records shrinks the count (down to one); deleting
// beyond the count writes nothing; a full index is refused.
TEST_F(XTokenSimkeyTest, DeletingTheLastRecordsShrinksTheCount)
{
    MapToken* t = static_cast<MapToken*>(Formatted());
    ASSERT_EQ(t->AuthPin(KY_PIN_ID_USER, kUserPin.data(), uint32_t(kUserPin.size())), 0u);
    // Writing index 3 into a map of one empty record stretches it to four; records 1 and 2 in
    // between are empty but counted.
    ASSERT_EQ(t->SetRecord(3, Record("d")), 0u);
    EXPECT_EQ(t->Count(), 4u);
    ASSERT_EQ(t->SetRecord(1, Record("b")), 0u);
    EXPECT_EQ(t->Count(), 4u);
    // Indexes run from 0 to 31, so 32 is the first without a place.
    EXPECT_EQ(t->SetRecord(32, Record("x")), KY_ERR_CARD_FULL);
    // A zeroed record stands for a deletion. The count then drops past every empty record at the
    // end: 3 has just been cleared, 2 was never used, and 1 holds "b", so two remain.
    ASSERT_EQ(t->SetRecord(3, XTokenCntRecord{}), 0u);
    EXPECT_EQ(t->Count(), 2u) << "records 3 and 2 are empty: the map ends after b";
    EXPECT_EQ(ReadMd(t, "mscp", "cmapfile").size(), 2u * 86);
    Sent();
    ASSERT_EQ(t->SetRecord(9, XTokenCntRecord{}), 0u);
    EXPECT_EQ(t->Count(), 2u);
    EXPECT_TRUE(Sent().empty()) << "nothing to delete beyond the count";
    // Now record 0 is empty as well, but the count stops at one, so the file keeps the size of a
    // fresh map.
    ASSERT_EQ(t->SetRecord(1, XTokenCntRecord{}), 0u);
    EXPECT_EQ(t->Count(), 1u) << "the count stays at one";
    // The card's file holds what the copy says: a fresh token of another block reads it.
    Bytes map = ReadMd(t, "mscp", "cmapfile");
    EXPECT_EQ(map, Bytes(86, 0));
}

// The public key is cached after the first read; an entry of the wrong
// length is dropped and the key read from the card again.
TEST_F(XTokenSimkeyTest, PublicKeyCacheDropsAnEntryOfTheWrongLength)
{
    MapToken* t = static_cast<MapToken*>(Formatted());
    ASSERT_EQ(t->AuthPin(KY_PIN_ID_USER, kUserPin.data(), uint32_t(kUserPin.size())), 0u);
    uint16_t cnt = 0;
    KyKeyBlob made{}, read{};
    // The key is made on the card without going through the cache, so the first read below has to
    // fetch it.
    ASSERT_EQ(t->MakeKey(0, &cnt, &made), 0u);
    Sent();
    ASSERT_EQ(t->ReadPub(0, cnt, &read), 0u);
    EXPECT_EQ(Count(Sent(), "8088"), 1);
    ASSERT_EQ(t->ReadPub(0, cnt, &read), 0u);
    EXPECT_EQ(Count(Sent(), "8088"), 0) << "the second read came from the cache";
    EXPECT_EQ(read.keyType, made.keyType);
    // The length is that of one P-256 coordinate in bytes; X and Y are compared separately over
    // the same 32.
    EXPECT_EQ(read.keyLen, 32u);
    EXPECT_EQ(memcmp(read.u.ecc.X, made.u.ecc.X, 32), 0);
    EXPECT_EQ(memcmp(read.u.ecc.Y, made.u.ecc.Y, 32), 0);

    // P-256 with 32-byte coordinates takes 8 + 64 bytes; 8 + 63 is not a key.
    Bytes bad(71, 0xAB);
    bad[0] = 0x03, bad[1] = 0x01, bad[2] = 0, bad[3] = 0;  // KyKeyType 259
    // The header is that of a proper P-256 entry, coordinate length 32 included, so only the total
    // length, 71 instead of 72, shows that the entry is bad.
    bad[4] = 32, bad[5] = 0, bad[6] = 0, bad[7] = 0;
    // This replaces the good entry for container index 0, the one that the earlier reads were
    // answered from.
    ASSERT_EQ(t->PutCacheEntry("ksp00", bad), 0u);
    KyKeyBlob again{};
    ASSERT_EQ(t->ReadPub(0, cnt, &again), 0u);
    EXPECT_EQ(Count(Sent(), "8088"), 1) << "the bad entry was read again from the card";
    EXPECT_EQ(memcmp(again.u.ecc.X, made.u.ecc.X, 32), 0);
    ASSERT_EQ(t->ReadPub(0, cnt, &again), 0u);
    EXPECT_EQ(Count(Sent(), "8088"), 0) << "and cached again";
}

// Without a default container the first one in use becomes the default, on
// the card too; with one nothing changes.
TEST_F(XTokenSimkeyTest, DefaultContainerFix)
{
    MapToken* t = static_cast<MapToken*>(Formatted());
    ASSERT_EQ(t->AuthPin(KY_PIN_ID_USER, kUserPin.data(), uint32_t(kUserPin.size())), 0u);
    // The first record is left empty on purpose, so the fix has to pass over it and choose index
    // 1.
    XTokenCntRecord three[3] = {XTokenCntRecord{}, Record("a"), Record("b")};
    ASSERT_EQ(t->MDWriteFile("mscp", "cmapfile", reinterpret_cast<const uint8_t*>(three), sizeof three), 0u);
    ASSERT_EQ(t->FixDefault(), 0u);
    // Without the copy, the read below shows what was written to the card's file and not just the
    // state in memory.
    t->ForgetMap();
    Bytes map = ReadMd(t, "mscp", "cmapfile");
    ASSERT_EQ(map.size(), 3u * 86);
    EXPECT_EQ(map[80], 0x00);
    // The byte is the in-use flag 0x01 together with the default flag 0x02.
    EXPECT_EQ(map[86 + 80], 0x03) << "in use and default";
    EXPECT_EQ(map[2 * 86 + 80], 0x01);
    Sent();
    ASSERT_EQ(t->FixDefault(), 0u);
    EXPECT_TRUE(Sent().empty()) << "a default exists: nothing written";
}

// The factory makes a file-system token of the card by its ATR entry.
TEST_F(XTokenSimkeyTest, FactoryBuildsTheFileSystemToken)
{
    CMiniFactory factory;
    // This token is not in the fixture's list, so the test releases it itself at the end.
    IMiniToken* token = factory.CreateToken(device_, OnEvent);
    ASSERT_NE(token, nullptr);
    EXPECT_NE(dynamic_cast<CxToken*>(token), nullptr);
    EXPECT_EQ(token->GetTokenType(), 1u);
    token->Release();
}

// Public files may be cached and private ones may not. Certificate names under "mscp" need exactly
// two hex digits at the end, so "ksc0" and "kscxy" fail. A null directory and an empty one both
// mean the root, and a right name in another directory does not count.
TEST(XTokenCacheRules, WhichFilesAreCached)
{
    const struct {
        const char* dir;
        const char* name;
        bool cached;
    } cases[] = {
        {"mscp", "ksc00", true},      {"mscp", "kxc1f", true},     {"mscp", "ksc0", false},
        {"mscp", "kscxy", false},     {"mscp", "cmapfile", false}, {nullptr, "cardcf", true},
        {"", "cardcf", true},         {nullptr, "cardid", false},  {"pkcs11", "atdatf00", true},
        {"pkcs11", "atcrts01", true}, {"pkcs11", "atpukx02", true}, {"pkcs11", "atsekf00", true},
        {"pkcs11", "atdatt00", false}, {"pkcs11", "atprks00", false}, {"pkcs11", "atprkx03", false},
        {"pkcs11", "atsekt01", false}, {kXTokenPubKeyDir, "ksp00", true}, {"other", "ksc00", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CxTokenCache::IsCacheableFile(c.dir, c.name), c.cached) << (c.dir ? c.dir : "(root)") << "/" << c.name;
    EXPECT_EQ(Bytes(kXTokenPubKeyDir, kXTokenPubKeyDir + 6), Bytes({0x3C, 0xBB, 0xBA, 0xB4, 0xE6, 0x3E}));
}

// A public object file is read from the card once and then from the shared
// cache; a private one (access condition 8) is read from the card each time,
// which checks the PIN.
TEST_F(XTokenSimkeyTest, PrivateObjectFilesStayOutOfTheCache)
{
    CxToken* t = Formatted();
    ASSERT_EQ(t->AuthPin(KY_PIN_ID_USER, kUserPin.data(), uint32_t(kUserPin.size())), 0u);
    const Bytes blob = {1, 2, 3, 4, 5};
    for (const char* name : {"atdatf00", "atprks00", "atdatt00"}) {
        // The sixth character tells the kinds apart: "f" in atdatf00 gives condition 7, while "s"
        // in atprks00 and "t" in atdatt00 give 8, the one that needs the PIN.
        const uint32_t ac = name[5] == 'f' ? 7 : 8;
        ASSERT_EQ(t->MDCreateFile("pkcs11", name, uint32_t(blob.size()), ac), 0u) << name;
        ASSERT_EQ(t->MDWriteFile("pkcs11", name, blob.data(), uint32_t(blob.size())), 0u) << name;
        uint32_t size = 0, got = 0;
        ASSERT_EQ(t->MDGetFileInfo("pkcs11", name, &size, &got), 0u);
        // A condition of 7 is reported as 0x80000007 and one of 8 as 0x80000008, so callers must
        // mask the top bit before comparing.
        EXPECT_EQ(got, ac | 0x80000000u) << "7 and 8 carry bit 31";
    }
    Sent();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(ReadMd(t, "pkcs11", "atdatf00"), blob);
    EXPECT_EQ(Count(Sent(), "8038"), 0) << "written through the cache: never read from the card";
    for (int i = 0; i < 2; ++i) EXPECT_EQ(ReadMd(t, "pkcs11", "atdatt00"), blob);
    EXPECT_EQ(Count(Sent(), "8038"), 2) << "each read of a private data file goes to the card";
    for (int i = 0; i < 2; ++i) EXPECT_EQ(ReadMd(t, "pkcs11", "atprks00"), blob);
    EXPECT_EQ(Count(Sent(), "8038"), 1) << "a private key's attributes: once, then this process's copy";
    CxToken* other = Connected();
    Sent();
    EXPECT_EQ(ReadMd(other, "pkcs11", "atprks00"), blob);
    EXPECT_EQ(Count(Sent(), "8038"), 1) << "another token reads it from the card: nothing in the shared cache";
    // After the logout even the private key's attributes that this token kept must not be
    // returned; the read fails with the card's status. The public file stays readable.
    ASSERT_EQ(t->DeAuth(KY_PIN_ID_USER), 0u);
    ReadMd(t, "pkcs11", "atprks00", KY_ERR_CARD_SW | 0x6982);
    ReadMd(t, "pkcs11", "atdatt00", KY_ERR_CARD_SW | 0x6982);
    EXPECT_EQ(ReadMd(t, "pkcs11", "atdatf00"), blob);
}

// A label set in one token raises KY_EVENT_LABEL in another of the card.
TEST_F(XTokenSimkeyTest, LabelChangeIsSeenByAnotherToken)
{
    CxToken* t = Formatted();
    CxToken* other = Connected();
    const char label[] = "new label";
    // The label has 9 characters, so a length of 5 is refused instead of storing "new l".
    EXPECT_EQ(t->SetProperty(KY_SETPROP_LABEL, label, 5, 0), KY_ERR_PARAM) << "length must be the text's";
    g_events.clear();
    // The first check brings this token up to date with changes made so far. Its events are
    // cleared below, so the second check can report only the label.
    ASSERT_EQ(other->DetectDataChange(), 0u);
    ASSERT_EQ(t->SetProperty(KY_SETPROP_LABEL, label, uint32_t(strlen(label)), 0), 0u);
    g_events.clear();
    ASSERT_EQ(other->DetectDataChange(), 0u);
    EXPECT_EQ(g_events, std::vector<uint32_t>({KY_EVENT_LABEL}));
    BlkPivDevInfoTag info{};
    ASSERT_EQ(other->GetDevInfo(&info), 0u);
    EXPECT_STREQ(info.m_szLabel, label);
    uint32_t sizes[3] = {};
    uint32_t len = sizeof sizes;
    // The call fills an array and takes its size in bytes through len, which is set again before
    // the next call because the call may change it.
    ASSERT_EQ(t->GetProperty(KY_GETPROP_KEY_SIZES, sizes, &len, 261), 0u);
    EXPECT_EQ(sizes[0], 521u);
    len = sizeof sizes;
    ASSERT_EQ(t->GetProperty(KY_GETPROP_KEY_SIZES, sizes, &len, 1), 0u);
    EXPECT_EQ(sizes[2], 4096u);
    EXPECT_EQ(t->GetProperty(4, sizes, &len, 0), KY_ERR_INVALID_ARG);
}


// Another program (no counters of ours) adds a container record and moves
// cardcf's container counter between two operations of a token whose block
// holds the map and cardcf: the token's next write starts from what the card
// holds, so the other program's record and count stay.
TEST_F(XTokenSimkeyTest, AWriteStartsFromWhatTheCardHoldsNow)
{
    CxToken* t = Formatted();
    ASSERT_EQ(t->AuthPin(KY_PIN_ID_USER, kUserPin.data(), uint32_t(kUserPin.size())), 0u);
    uint8_t index = 0xFF;
    ASSERT_EQ(t->CntCreate("first", &index, 0), 0u);
    // These two reads make sure that the block holds both files before they are changed behind its
    // back; otherwise the next write would have nothing outdated to fall back on.
    ASSERT_EQ(ReadMd(t, "mscp", "cmapfile").size(), 86u);
    ASSERT_EQ(ReadMd(t, nullptr, "cardcf").size(), 6u);
    uint16_t outsideCount = 0;
    ASSERT_EQ(Outside([&](CxTokenCos& cos, uint16_t app) {
                  Bytes map, cf;
                  KyResult r = ReadWhole(cos, app, "mscp", "cmapfile", &map);
                  if (r == KY_OK) r = ReadWhole(cos, app, nullptr, "cardcf", &cf);
                  if (r != KY_OK || cf.size() != 6) return r ? r : KY_ERR_BAD_DATA;
                  const XTokenCntRecord added = Record("outside");
                  map.insert(map.end(), reinterpret_cast<const uint8_t*>(&added),
                             reinterpret_cast<const uint8_t*>(&added + 1));
                  // A jump of 5 cannot be mistaken for the token's own step of 1. If the token
                  // counted on from its old copy, the final value would miss this jump.
                  outsideCount = uint16_t(ContainersFreshness(cf) + 5);
                  cf[2] = uint8_t(outsideCount);
                  cf[3] = uint8_t(outsideCount >> 8);
                  r = xcos::WriteFile(cos, app, "mscp", "cmapfile", map.data(), uint32_t(map.size()));
                  return r ? r : xcos::WriteFile(cos, app, nullptr, "cardcf", cf.data(), uint32_t(cf.size()));
              }),
              KY_OK);

    // Record 0 is the token's own and record 1 the other program's. A token working from its old
    // copy would choose index 1 and overwrite that record.
    ASSERT_EQ(t->CntCreate("second", &index, 0), 0u);
    EXPECT_EQ(index, 2u) << "the first record free on the card";
    Bytes map, cf;
    // Reads past the token again, so the comparison is with the card's files themselves and not
    // with a cached copy.
    ASSERT_EQ(Outside([&](CxTokenCos& cos, uint16_t app) {
                  KyResult r = ReadWhole(cos, app, "mscp", "cmapfile", &map);
                  return r ? r : ReadWhole(cos, app, nullptr, "cardcf", &cf);
              }),
              KY_OK);
    EXPECT_EQ(Names(map), std::vector<std::u16string>({u"first", u"outside", u"second"}));
    ASSERT_EQ(cf.size(), 6u);
    // The sum is cast back to 16 bits, because the counter wraps from 65535 to 0.
    EXPECT_EQ(ContainersFreshness(cf), uint16_t(outsideCount + 1)) << "counted on from the card's value";
    EXPECT_EQ(ReadMd(t, "mscp", "cmapfile"), map) << "the block's copy is the card's";
}

// The block goes by the serial. A connect to a card with that serial whose
// contents differ from what the block's last connect saw (here the same card
// changed by another program, which a card with the serial and other
// contents looks like) answers nothing from the block's copy of the map or
// its cached files; and a token already connected drops what it kept too.
TEST_F(XTokenSimkeyTest, ADifferentCardWithTheSerialIsNotAnsweredFromTheBlock)
{
    CxToken* t = Formatted();
    ASSERT_EQ(t->AuthPin(KY_PIN_ID_USER, kUserPin.data(), uint32_t(kUserPin.size())), 0u);
    XTokenCntRecord two[2] = {Record("a", XTOKEN_CNT_IN_USE | XTOKEN_CNT_DEFAULT), Record("b")};
    ASSERT_EQ(t->MDWriteFile("mscp", "cmapfile", reinterpret_cast<const uint8_t*>(two), sizeof two), 0u);
    // Both certificates are 40 bytes long, so a changed size cannot give the exchange away and the
    // file needs no new allocation.
    const Bytes certA(40, 0xA1), certB(40, 0xB2);
    ASSERT_EQ(t->MDCreateFile("mscp", "ksc00", uint32_t(certA.size()), 1), 0u);
    ASSERT_EQ(t->MDWriteFile("mscp", "ksc00", certA.data(), uint32_t(certA.size())), 0u);
    CxToken* second = Connected();
    Sent();
    ASSERT_EQ(ReadMd(second, "mscp", "cmapfile").size(), sizeof two);
    ASSERT_EQ(ReadMd(second, "mscp", "ksc00"), certA);
    // Sets the baseline: with an unchanged card both files come from the block, so the different
    // answers further down are due to the other program's writes.
    ASSERT_EQ(Count(Sent(), "8038"), 0) << "an unchanged card is answered from the block";

    XTokenCntRecord three[3] = {Record("x", XTOKEN_CNT_IN_USE | XTOKEN_CNT_DEFAULT), Record("y"), Record("z")};
    const Bytes threeBytes(reinterpret_cast<const uint8_t*>(three), reinterpret_cast<const uint8_t*>(three + 3));
    // Only the map and the certificate file are written. The counters in cardcf stay as they were,
    // so they give no hint of the change.
    ASSERT_EQ(Outside([&](CxTokenCos& cos, uint16_t app) {
                  KyResult r =
                      xcos::WriteFile(cos, app, "mscp", "cmapfile", threeBytes.data(), uint32_t(threeBytes.size()));
                  return r ? r : xcos::WriteFile(cos, app, "mscp", "ksc00", certB.data(), uint32_t(certB.size()));
              }),
              KY_OK);
    CxToken* third = Connected();
    EXPECT_EQ(ReadMd(third, "mscp", "cmapfile"), threeBytes) << "the card's map";
    EXPECT_EQ(ReadMd(third, "mscp", "ksc00"), certB) << "the card's certificate file";
    // The first token is asked after the third has connected. It gets no new connect of its own,
    // yet its next call must already return the new certificate.
    EXPECT_EQ(ReadMd(t, "mscp", "ksc00"), certB) << "the first token at its next call";
}

}  // namespace
