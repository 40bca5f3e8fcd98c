// The PIV token object against the simulated key's PIV applet over a private
// pcscd: connection, the shared block between two processes, the container
// map cache, properties, container certificates and logout refusals. The
// wire log shows what went to the card.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CustImpCommon.h"
#include "Driver.h"
#include "KyCommon.h"
#include "KySymm.h"
#include "MiniResult.h"
#include "PivToken/PivCntRules.h"
#include "PivToken/PivToken.h"
#include "SimkeyFixture.h"
#include "TestFiles.h"
#include "WireLog.h"
#include "ReaderDevice.h"
#include "FramedCalls.h"
#include "LockDepthDevice.h"
#include "LogLines.h"
#include "OtherProgram.h"

using namespace ViZevuDorera;

namespace {

std::vector<uint32_t> g_events;

uint32_t OnEvent(IMiniToken* token, uint32_t event)
{
    g_events.push_back(event);
    token->Release();
    return 0;
}

std::vector<uint8_t> Bin(const std::string& hex)
{
    std::vector<uint8_t> out(hex.size() / 2);
    uint32_t len = uint32_t(out.size());
    EXPECT_EQ(KyHexToBin(hex.c_str(), uint32_t(hex.size()), out.data(), &len), 0u);
    out.resize(len);
    return out;
}

// The device of the simulated key's reader with a reference, or null.
// A device that answers one command itself (a refusal with sw, or with sw
// 9000 the reply given) and passes the rest on.
class RefusingDevice : public IDevice {
public:
    RefusingDevice(IDevice* inner, std::vector<uint8_t> refused, uint16_t sw, std::vector<uint8_t> reply = {})
        : inner_(inner), refused_(std::move(refused)), sw_(sw), reply_(std::move(reply))
    {
        inner_->AddRef();
    }
    ~RefusingDevice() override { inner_->Release(); }
    bool armed = true;  // false: every command reaches the card
    // Whole commands answered in the card's place (data, then the status word).
    std::map<std::vector<uint8_t>, std::vector<uint8_t>> answers;
    KyResult Connect(SCARDCONTEXT c, const ReaderInfo* i) override { return inner_->Connect(c, i); }
    KyResult Attach(SCARDCONTEXT c, SCARDHANDLE h) override { return inner_->Attach(c, h); }
    const char* GetName() override { return inner_->GetName(); }
    const ReaderInfo* GetReaderInfo() override { return inner_->GetReaderInfo(); }
    SCARDHANDLE GetCardHandle() override { return inner_->GetCardHandle(); }
    SCARDCONTEXT GetContext() override { return inner_->GetContext(); }
    KyResult Lock(uint32_t t, bool* l) override { return inner_->Lock(t, l); }
    KyResult Unlock(bool* l) override { return inner_->Unlock(l); }
    uint32_t ResetCount() override { return inner_->ResetCount(); }
    uint32_t TransactionCount() override { return inner_->TransactionCount(); }
    KyResult CardEventCount(uint32_t* n) override { return inner_->CardEventCount(n); }
    KyResult SendApdu(SmContext* ctx, const uint8_t* apdu, uint32_t len, uint8_t* out, uint32_t* outLen) override
    {
        seen.emplace_back(apdu, apdu + len);
        auto answer = answers.find(seen.back());
        if (answer != answers.end()) {
            const std::vector<uint8_t>& a = answer->second;  // data and status word
            const uint16_t sw = uint16_t(a[a.size() - 2] << 8 | a.back());
            if (sw != 0x9000) {
                *outLen = 0;
                return KY_ERR_CARD_SW | sw;
            }
            return Reply(a.data(), uint32_t(a.size() - 2), out, outLen);
        }
        if (armed && len == refused_.size() && memcmp(apdu, refused_.data(), len) == 0) {
            if (sw_ != 0x9000) {
                *outLen = 0;
                return KY_ERR_CARD_SW | sw_;
            }
            return Reply(reply_.data(), uint32_t(reply_.size()), out, outLen);
        }
        return inner_->SendApdu(ctx, apdu, len, out, outLen);
    }
    // Every command given to this device, answered here or by the card.
    std::vector<std::vector<uint8_t>> seen;
    KyResult ReadCache(const uint8_t id[16], uint32_t f, const char* n, uint8_t* d, uint32_t* l) override
    {
        return inner_->ReadCache(id, f, n, d, l);
    }
    KyResult WriteCache(const uint8_t id[16], uint32_t f, const char* n, const uint8_t* d, uint32_t l) override
    {
        return inner_->WriteCache(id, f, n, d, l);
    }

private:
    // A reply beyond the caller's room is refused as the device layer does.
    static KyResult Reply(const uint8_t* data, uint32_t len, uint8_t* out, uint32_t* outLen)
    {
        if (len > *outLen) {
            *outLen = len;
            return KY_ERR_BUFFER_TOO_SMALL;
        }
        if (len) memcpy(out, data, len);
        *outLen = len;
        return KY_OK;
    }

    IDevice* inner_;
    std::vector<uint8_t> refused_;
    uint16_t sw_;
    std::vector<uint8_t> reply_;
};

ContainerRecord NamedRecord(const char* name, uint8_t keyRef)
{
    ContainerRecord r{};
    for (size_t i = 0; name[i] && i < 39; ++i) r.name[i] = char16_t(name[i]);
    r.flags = CONTAINER_VALID;
    r.keyRef = keyRef;
    return r;
}

std::u16string NameOf(const ContainerRecord& r)
{
    return std::u16string(r.name);
}

class PivTokenSimkeyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        kytest::SimkeyOptions options;
        options.nfcCard = false;  // one PIV token: the key on its own reader only
        options.hid = false;
        key_ = kytest::SimkeyFixture::start(options, &error);
        ASSERT_TRUE(key_) << error;
        KyCommonInit();
        SetCustConfigPathForTest((pivtest::BuildBinDir() + "/pivora.cfg").c_str());
        conf_ = pivtest::ReadKeyConf(key_->configPath());
        for (const auto& kv : pivtest::ReadKeyConf(key_->keyConfigPath())) conf_.insert(kv);
        ASSERT_EQ(pivtest::OpenDriverForAtr(conf_["reader.key_atr"], &driver_), 0u);
        device_ = pivtest::TakeReaderDevice(driver_, key_->keyReader());
        ASSERT_NE(device_, nullptr);
        soKey_ = Bin(conf_["secrets.piv_management_key"]);
        g_events.clear();
    }
    void TearDown() override
    {
        for (CPivToken* t : tokens_) t->Release();
        tokens_.clear();
        if (device_) device_->Release();
        DriverClose(&driver_);
        KyCommonFinal();
        key_.reset();
    }
    CPivToken* Connected(IDevice* device = nullptr)
    {
        CPivToken* t = new CPivToken;
        t->AddRef();
        tokens_.push_back(t);
        EXPECT_EQ(t->Connect(device ? device : device_, OnEvent), 0u);
        return t;
    }
    std::vector<std::string> Sent() { return pivtest::TakeSentApdus(*key_); }
    static bool Contains(const std::vector<std::string>& sent, const std::string& part)
    {
        for (const std::string& s : sent)
            if (s.find(part) != std::string::npos) return true;
        return false;
    }
    // Reports the token's own change counters through its callback.
    std::vector<uint32_t> Events(CPivToken* t)
    {
        g_events.clear();
        EXPECT_EQ(t->DetectDataChange(), 0u);
        return g_events;
    }

    std::unique_ptr<kytest::SimkeyFixture> key_;
    std::map<std::string, std::string> conf_;
    DriverContext* driver_ = nullptr;
    IDevice* device_ = nullptr;
    std::vector<uint8_t> soKey_;
    std::vector<CPivToken*> tokens_;  // one reference each
};

TEST_F(PivTokenSimkeyTest, SecondConnectIsRefusedAndTheFirstStays)
{
    CPivToken* t = Connected();
    EXPECT_EQ(t->GetTokenType(), 2u);
    EXPECT_FALSE(t->IsSupportSKey());
    BlkPivDevInfoTag before{};
    EXPECT_EQ(t->GetDevInfo(&before), 0u);
    EXPECT_EQ(t->Connect(device_, OnEvent), KY_ERR_ALREADY_EXISTS);
    BlkPivDevInfoTag info{};
    EXPECT_EQ(t->GetDevInfo(&info), 0u);
    EXPECT_STREQ(info.m_szSerial, conf_["piv.serial"].c_str());
}

// Another process connecting within the access window reuses the block and
// finds the map of the first without reading the stored map again.
TEST_F(PivTokenSimkeyTest, SecondProcessReusesTheBlockAndItsMap)
{
    CPivToken* t = Connected();
    ASSERT_EQ(t->AuthPin(KY_PIN_ID_ADMIN, soKey_.data(), uint32_t(soKey_.size())), 0u);
    ContainerRecord record = NamedRecord("made-by-parent", 0);
    ASSERT_EQ(t->WriteCntMap(1, &record), 0u);
    Sent();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 10;
        DriverContext* driver = nullptr;
        if (pivtest::OpenDriverForAtr(conf_["reader.key_atr"], &driver) == 0) {
            code = 11;
            if (IDevice* device = pivtest::TakeReaderDevice(driver, key_->keyReader())) {
                CPivToken* child = new CPivToken;
                child->AddRef();
                ContainerRecord found{};
                code = child->Connect(device, nullptr) != 0 ? 12
                       : child->GetCntRecord(0, &found) != 0 ? 13
                       : NameOf(found) != u"made-by-parent" ? 14
                                                             : 0;
                child->Release();
                device->Release();
            }
            DriverClose(&driver);
        }
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<std::string> sent = Sent();
    EXPECT_TRUE(Contains(sent, "00A40400")) << "the child selected the application";
    EXPECT_FALSE(Contains(sent, "5C035FFF04")) << "the map came from the shared block";
}

TEST_F(PivTokenSimkeyTest, ContainerMapCache)
{
    CPivToken* t = Connected();
    ContainerRecord out{};
    EXPECT_EQ(t->GetCntRecord(24, &out), KY_ERR_INVALID_ARG);
    EXPECT_EQ(t->GetCntRecord(0, &out), KY_ERR_NO_CONTAINER) << "a fresh card has no containers";
    ASSERT_EQ(t->AuthPin(KY_PIN_ID_ADMIN, soKey_.data(), uint32_t(soKey_.size())), 0u);
    ContainerRecord records[3] = {NamedRecord("a", 0), NamedRecord("b", 0), NamedRecord("c", 0x9A)};
    ASSERT_EQ(t->WriteCntMap(3, records), 0u);
    ContainerRecord map[24];
    uint32_t count = 24;
    ASSERT_EQ(t->CopyCntMap(&count, map), 0u);
    EXPECT_EQ(count, 3u);
    uint8_t index = 0;
    ASSERT_EQ(t->FindCntByKeyRef(0x9A, &out, &index), 0u);
    EXPECT_EQ(index, 2u);
    // Deleting the last named record when the other two are unnamed leaves one.
    ContainerRecord empty{};
    ASSERT_EQ(t->SetCntRecord(0, &empty), 0u);
    ASSERT_EQ(t->SetCntRecord(1, &empty), 0u);
    ASSERT_EQ(t->SetCntRecord(2, &empty), 0u);
    count = 24;
    ASSERT_EQ(t->CopyCntMap(&count, map), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(t->SetCntRecord(24, &records[0]), KY_ERR_CARD_FULL);
    EXPECT_EQ(t->WriteCntMap(25, records), KY_ERR_CARD_FULL);
    // The stored map as the card holds it: one 112-byte record.
    EXPECT_TRUE(Contains(Sent(), "5C035FFF04")) << "the map went to 5FFF04";
    // A default is set on the first valid record when none has one.
    ContainerRecord twoValid[2] = {NamedRecord("x", 0), NamedRecord("y", 0)};
    ASSERT_EQ(t->WriteCntMap(2, twoValid), 0u);
    t->EnsureDefaultCnt();
    ASSERT_EQ(t->GetCntRecord(0, &out), 0u);
    EXPECT_EQ(out.flags & CONTAINER_DEFAULT, CONTAINER_DEFAULT);
    ASSERT_EQ(t->GetCntRecord(1, &out), 0u);
    EXPECT_EQ(out.flags & CONTAINER_DEFAULT, 0u);
}

TEST_F(PivTokenSimkeyTest, FreeKeyReferences)
{
    CPivToken t;
    struct Case {
        uint32_t keySpec;
        uint8_t expected;
    };
    // An empty map: exchange keys start at 9A, signature keys at 9C.
    for (const Case& c : {Case{1, 0x9A}, Case{2, 0x9C}, Case{3, 0x9D}}) {
        uint8_t ref = 0;
        EXPECT_TRUE(t.GetFreePivKeyId(c.keySpec, &ref, 0, nullptr, 0));
        EXPECT_EQ(ref, c.expected) << c.keySpec;
    }
    ContainerRecord map[2] = {NamedRecord("a", 0), NamedRecord("b", 0)};
    map[0].exKeySize = 2048;
    map[0].exKey.keyRef = 0x9A;
    // A minidriver key carries no size: its key bits alone mark 9C as used.
    map[1].sigKey.keyRef = 0x9C;
    map[1].sigKey.flags = KEYINFO_PRIVATE_KEY | KEYINFO_PUBLIC_KEY;
    uint8_t ref = 0;
    EXPECT_TRUE(t.GetFreePivKeyId(1, &ref, 1, map, 2));
    EXPECT_EQ(ref, 0x9E);
    EXPECT_TRUE(t.GetFreePivKeyId(2, &ref, 1, map, 2));
    EXPECT_EQ(ref, 0x9D);
    map[1].keyRef = 0x85;
    EXPECT_TRUE(t.GetFreePivKeyId(2, &ref, 1, map, 2));
    EXPECT_EQ(ref, 0x85) << "the container's own key reference";

    uint8_t alg = 0;
    EXPECT_TRUE(CPivToken::KeyToPivAlg(1, 3072, &alg));
    EXPECT_EQ(alg, 0x05);
    EXPECT_TRUE(CPivToken::KeyToPivAlg(260, 384, &alg));
    EXPECT_EQ(alg, 0x14);
    EXPECT_FALSE(CPivToken::KeyToPivAlg(261, 521, &alg));
    EXPECT_FALSE(CPivToken::KeyToPivAlg(1, 1536, &alg));
}

// Key sizes {default, minimum, maximum} in bits by key type: RSA 1024 to
// 2048, P-256 and P-384 at their size, P-521 not on a PIV card.
TEST_F(PivTokenSimkeyTest, KeySizesOfEachKeyType)
{
    CPivToken* t = Connected();
    const struct {
        uint32_t keyType;
        KyResult result;
        std::vector<uint32_t> sizes;
    } cases[] = {
        {1, KY_OK, {2048, 1024, 2048}},     {259, KY_OK, {256, 256, 256}},   {260, KY_OK, {384, 384, 384}},
        {261, KY_ERR_NOT_SUPPORTED, {}},    {2, KY_ERR_INVALID_ARG, {}},     {257, KY_ERR_INVALID_ARG, {}},
        {275, KY_ERR_INVALID_ARG, {}},      {0, KY_ERR_INVALID_ARG, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyType);
        uint32_t sizes[3] = {7, 7, 7};
        uint32_t len = sizeof sizes;
        ASSERT_EQ(t->GetProperty(KY_GETPROP_KEY_SIZES, sizes, &len, c.keyType), c.result);
        if (c.result == KY_OK) {
            EXPECT_EQ(len, 12u);
            EXPECT_EQ(std::vector<uint32_t>(sizes, sizes + 3), c.sizes);
        }
    }
}

TEST_F(PivTokenSimkeyTest, PropertyRefusals)
{
    CPivToken* t = Connected();
    EXPECT_EQ(t->SetProperty(KY_SETPROP_LABEL, "abc", 2, 0), KY_ERR_PARAM);
    EXPECT_EQ(t->SetProperty(2, "abc", 3, 0), KY_ERR_INVALID_ARG);
    EXPECT_EQ(t->SetProperty(KY_SETPROP_SELECT_APP, nullptr, 0, 1), KY_ERR_INVALID_ARG);
    uint32_t sizes[3] = {};
    uint32_t len = 4;
    EXPECT_EQ(t->GetProperty(KY_GETPROP_KEY_SIZES, sizes, &len, 1), KY_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 12u);
    len = sizeof sizes;
    ASSERT_EQ(t->GetProperty(KY_GETPROP_KEY_SIZES, sizes, &len, 1), 0u);
    EXPECT_EQ(sizes[0], 2048u);
    EXPECT_EQ(sizes[1], 1024u);
    EXPECT_EQ(t->GetProperty(KY_GETPROP_KEY_SIZES, sizes, &len, 261), KY_ERR_NOT_SUPPORTED);
    EXPECT_EQ(t->GetProperty(KY_GETPROP_KEY_SIZES, sizes, &len, 2), KY_ERR_INVALID_ARG);
    uint8_t random[200];
    len = sizeof random;
    EXPECT_EQ(t->GetProperty(KY_GETPROP_RANDOM, random, &len, 0), 0u);
    uint8_t challenge[16];
    len = sizeof challenge;
    ASSERT_EQ(t->GetProperty(KY_GETPROP_CHALLENGE, challenge, &len, 0), 0u);
    EXPECT_EQ(len, 8u) << "a 3DES witness";
    Sent();
    ASSERT_EQ(t->AuthPin(KY_PIN_ID_ADMIN, soKey_.data(), uint32_t(soKey_.size())), 0u);
    ASSERT_EQ(t->SetProperty(KY_SETPROP_LABEL, "Desk key", 8, 0), 0u);
    EXPECT_TRUE(Contains(Sent(), "5C035FFF00")) << "the label object";
    EXPECT_EQ(Events(t), std::vector<uint32_t>{KY_EVENT_LABEL});
    BlkPivDevInfoTag info{};
    ASSERT_EQ(t->GetDevInfo(&info), 0u);
    EXPECT_STREQ(info.m_szLabel, "Desk key");
}

// Device information refused at each of its card steps (the device record,
// the label, the user PIN's metadata): the caller's record stays as it was.
TEST_F(PivTokenSimkeyTest, DeviceInformationRefusedPartWayLeavesTheRecord)
{
    const std::vector<std::vector<uint8_t>> refused = {
        {0x00, 0x5C, 0x00, 0x00, 0x00},
        {0x00, 0xCB, 0x3F, 0xFF, 0x05, 0x5C, 0x03, 0x5F, 0xFF, 0x00, 0x00},
        {0x00, 0xF7, 0x00, 0x80, 0x00},
    };
    for (const std::vector<uint8_t>& apdu : refused) {
        SCOPED_TRACE(::testing::PrintToString(apdu));
        auto* refusing = new RefusingDevice(device_, apdu, 0x6581);
        refusing->AddRef();
        KyRef<IDevice> hold(refusing);
        refusing->armed = false;  // the connection reads the device record too
        CPivToken* t = Connected(refusing);
        refusing->armed = true;
        BlkPivDevInfoTag info;
        memset(&info, 0xA5, sizeof info);
        info.m_u4Version = 0;
        const BlkPivDevInfoTag before = info;
        EXPECT_EQ(t->GetDevInfo(&info), KY_ERR_CARD_SW | 0x6581);
        EXPECT_EQ(memcmp(&info, &before, sizeof info), 0);
    }
}

// The management key's challenge and response is one authentication: a
// refused witness is a failed authentication, as a refused response is.
TEST_F(PivTokenSimkeyTest, RefusedWitnessOfTheManagementKeyIsAFailedAuthentication)
{
    const std::vector<uint8_t> witness = {0x00, 0x87, 0x03, 0x9B, 0x04, 0x7C, 0x02, 0x81, 0x00};
    auto* refusing = new RefusingDevice(device_, witness, 0x6982);
    refusing->AddRef();
    KyRef<IDevice> hold(refusing);
    CPivToken* t = Connected(refusing);
    EXPECT_EQ(t->AuthPin(KY_PIN_ID_ADMIN, soKey_.data(), uint32_t(soKey_.size())), KY_ERR_AUTH_FAILED);
    const std::vector<uint8_t> newKey(24, 0x42);
    EXPECT_EQ(t->ChangePin(KY_PIN_ID_ADMIN, soKey_.data(), uint32_t(soKey_.size()), newKey.data(), 24, 0, 0xFF),
              KY_ERR_AUTH_FAILED);
    uint32_t state = 0;
    ASSERT_EQ(t->GetAuthState(&state), 0u);
    EXPECT_EQ(state, 1u) << "nothing authenticated";
    // The challenge asked for by a caller that answers it itself is an ordinary command.
    uint8_t challenge[16];
    uint32_t len = sizeof challenge;
    EXPECT_EQ(t->GetProperty(KY_GETPROP_CHALLENGE, challenge, &len, 0), KY_ERR_SECURITY_STATUS);
    refusing->armed = false;
    EXPECT_EQ(t->AuthPin(KY_PIN_ID_ADMIN, soKey_.data(), uint32_t(soKey_.size())), 0u);
}

// The vendor replies as the middleware's description gives them, written
// here by hand (not by the simulated key, which reads that description too),
// answered in the card's place and read by the token's parsers.
TEST_F(PivTokenSimkeyTest, VendorRepliesWrittenFromTheirDescriptionAreReadAsDescribed)
{
    auto bytes = [](std::string hex) {
        hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
        return Bin(hex);
    };
    auto* answering = new RefusingDevice(device_, {}, 0x9000);
    answering->AddRef();
    KyRef<IDevice> hold(answering);
    CPivToken* t = Connected(answering);
    ASSERT_NE(t, nullptr);
    auto pinInfo = [&](uint32_t pinId, BlkPinInfoTag* info) { return t->GetPinInfo(pinId, info, true); };
    struct Row {
        const char* what;
        std::string command;            // the whole APDU
        std::string reply;              // data and status word
        std::function<void()> check;    // reads the reply through the token
    };
    const Row rows[] = {
        // Metadata: tag 05 one byte (01 = still the default), tag 06 two bytes
        // (tries left, then the maximum); the management key has no tries.
        {"user PIN metadata", "00F7008000", "05 01 01 06 02 02 05 9000", [&] {
             BlkPinInfoTag info{};
             ASSERT_EQ(pinInfo(KY_PIN_ID_USER, &info), 0u);
             EXPECT_EQ(info.m_u1IsDefault, 1u);
             EXPECT_EQ(uint32_t(info.m_u4Remaining), 2u);
             EXPECT_EQ(uint32_t(info.m_u4MaxRetry), 5u);
         }},
        {"PUK metadata, blocked", "00F7008100", "06 02 00 03 05 01 00 9000", [&] {
             BlkPinInfoTag info{};
             ASSERT_EQ(pinInfo(KY_PIN_ID_PUK, &info), 0u);
             EXPECT_EQ(info.m_u1IsDefault, 0u);
             EXPECT_EQ(uint32_t(info.m_u4Remaining), 0u);
             EXPECT_EQ(uint32_t(info.m_u4MaxRetry), 3u);
         }},
        {"management-key metadata", "00F7009B00", "01 01 03 02 02 00 00 05 01 01 9000", [&] {
             BlkPinInfoTag info{};
             ASSERT_EQ(pinInfo(KY_PIN_ID_ADMIN, &info), 0u);
             EXPECT_EQ(info.m_u1IsDefault, 1u);
             EXPECT_EQ(uint32_t(info.m_u4Remaining), 0xFFFFFFFFu);
             EXPECT_EQ(uint32_t(info.m_u4MaxRetry), 0xFFFFFFFFu);
         }},
        // Object information: the offsets of the objects of a range that exist.
        {"public data objects 5FFF40 to 5FFF47", "00E90000 08 5C035FFF40 1D0108", "00 03 07 9000", [&] {
             uint32_t ids[16];
             uint32_t n = 16;
             ASSERT_EQ(t->Pkcs11ListNonCntObject(false, ids, &n), 0u);
             ASSERT_EQ(n, 4u);
             EXPECT_EQ(ids[0], 0x015FFF40u);
             EXPECT_EQ(ids[1], 0x015FFF43u);
             EXPECT_EQ(ids[2], 0x015FFF47u);
             EXPECT_EQ(ids[3], 0x065FFF4Au) << "the secret-key range's reply";
         }},
        {"public secret keys 5FFF48 to 5FFF4B", "00E90000 08 5C035FFF48 1D0104", "02 9000", [] {}},
        // Vendor information: reply bytes 9 to 24.
        {"vendor information", "80330000 02 BB00",
         "A0A1A2A3A4A5A6A7A8 000102030405060708090A0B0C0D0E0F B0B1 9000", [&] {
             BlkPivDevInfoTag info{};
             ASSERT_EQ(t->GetDevInfo(&info), 0u);
             EXPECT_EQ(std::vector<uint8_t>(info.m_u1VendorInfo, info.m_u1VendorInfo + 16),
                       bytes("000102030405060708090A0B0C0D0E0F"));
         }},
        // Biometric state: the third byte of the state reply, once the
        // reference status says there is a reference.
        {"biometric reference", "0020009600", "01 9000", [] {}},
        {"biometric state", "80F7009600", "07 08 01 9000", [&] {
             int state = -9;
             ASSERT_EQ(t->GetBiomericsAuthState(&state), 0u);
             EXPECT_EQ(state, 1);
         }},
    };
    for (const Row& row : rows) answering->answers[bytes(row.command)] = bytes(row.reply);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.check();
    }
    // A state reply whose third byte is 0, and a card without a reference.
    answering->answers[bytes("80F7009600")] = bytes("01 01 00 9000");
    int state = -9;
    ASSERT_EQ(t->GetBiomericsAuthState(&state), 0u);
    EXPECT_EQ(state, 0);
    answering->answers[bytes("0020009600")] = bytes("00 9000");
    ASSERT_EQ(t->GetBiomericsAuthState(&state), 0u);
    EXPECT_EQ(state, 2);
    // Vendor information shorter than 25 bytes is left out, not read past.
    answering->answers[bytes("80330000 02 BB00")] = bytes("A0A1A2A3A4A5A6A7A8 000102030405060708090A0B0C0D0E 9000");
    BlkPivDevInfoTag info{};
    ASSERT_EQ(t->GetDevInfo(&info), 0u);
    EXPECT_EQ(std::vector<uint8_t>(info.m_u1VendorInfo, info.m_u1VendorInfo + 16), std::vector<uint8_t>(16, 0));
    // Tries of three bytes are no tries.
    answering->answers[bytes("00F7008000")] = bytes("05 01 00 06 03 03 03 00 9000");
    BlkPinInfoTag pin{};
    EXPECT_EQ(pinInfo(KY_PIN_ID_USER, &pin), KY_ERR_BAD_DATA);
}

TEST_F(PivTokenSimkeyTest, LogoutStopsAtTheRefusedPuk)
{
    KyRef<IDevice> refusing(new RefusingDevice(device_, {0x00, 0x20, 0xFF, 0x81}, 0x6982));
    refusing->AddRef();
    CPivToken* t = Connected(refusing.get());
    ASSERT_EQ(t->AuthPin(KY_PIN_ID_ADMIN, soKey_.data(), uint32_t(soKey_.size())), 0u);
    std::vector<uint8_t> pin(conf_["piv.pin"].begin(), conf_["piv.pin"].end());
    ASSERT_EQ(t->AuthPin(KY_PIN_ID_USER, pin.data(), uint32_t(pin.size())), 0u);
    Events(t);
    Sent();
    EXPECT_EQ(t->DeAuth(2 | 8 | 4), KY_ERR_SECURITY_STATUS);
    EXPECT_EQ(Sent(), std::vector<std::string>{"0020FF80"}) << "the refused PUK logout ends it";
    EXPECT_EQ(Events(t), std::vector<uint32_t>{KY_EVENT_LOGOUT});
    uint32_t state = 0;
    ASSERT_EQ(t->GetAuthState(&state), 0u);
    EXPECT_EQ(state, 1u | 4u) << "user PIN out, management key still in";
}

TEST_F(PivTokenSimkeyTest, ContainerCertificates)
{
    CPivToken* t = Connected();
    ASSERT_EQ(t->AuthPin(KY_PIN_ID_ADMIN, soKey_.data(), uint32_t(soKey_.size())), 0u);
    std::vector<uint8_t> pin(conf_["piv.pin"].begin(), conf_["piv.pin"].end());
    ASSERT_EQ(t->AuthPin(KY_PIN_ID_USER, pin.data(), uint32_t(pin.size())), 0u);
    ContainerRecord record = NamedRecord("keyed", 0x9A);
    record.exKey.keyRef = 0x9A;
    record.exKey.alg = 0x07;
    record.exKey.flags = KEYINFO_PRIVATE_KEY | KEYINFO_PUBLIC_KEY;
    ASSERT_EQ(t->WriteCntMap(1, &record), 0u);
    uint8_t buf[8192];
    uint32_t len = sizeof buf;
    EXPECT_EQ(t->ReadContainerCert(0, 1, true, buf, &len), KY_ERR_FILE_NOT_FOUND) << "a key without certificate";
    EXPECT_EQ(t->ReadContainerCert(0, 3, true, buf, &len), KY_ERR_INVALID_ARG);
    len = sizeof buf;
    EXPECT_EQ(t->ReadContainerCert(0, 2, true, buf, &len), KY_ERR_NO_CONTAINER) << "strict: no key, no certificate";
    Events(t);

    // Too large for the certificate object: the record stays as it was.
    std::vector<uint8_t> huge(6200, 0x30);
    EXPECT_NE(t->WriteContainerCert(0, 1, true, huge.data(), uint32_t(huge.size())), 0u);
    ContainerRecord out{};
    ASSERT_EQ(t->GetCntRecord(0, &out), 0u);
    EXPECT_EQ(out.exKey.flags & KEYINFO_CERT_OBJECT, 0u) << "no certificate object named after a failed write";

    std::vector<uint8_t> cert(300);
    for (size_t i = 0; i < cert.size(); ++i) cert[i] = uint8_t(i * 7);
    ASSERT_EQ(t->WriteContainerCert(0, 1, true, cert.data(), uint32_t(cert.size())), 0u);
    EXPECT_EQ(Events(t), std::vector<uint32_t>{KY_EVENT_OBJECTS});
    ASSERT_EQ(t->GetCntRecord(0, &out), 0u);
    EXPECT_EQ(uint32_t(out.exKey.certObject), 0x5FC105u) << "the certificate object of 9A";
    EXPECT_EQ(out.exKey.flags & KEYINFO_CERT_OBJECT, KEYINFO_CERT_OBJECT);

    // A new token starts with an empty file cache: its first read goes to the
    // card and is kept, the second is answered from the cache.
    CPivToken* other = Connected();
    Sent();
    for (int i = 0; i < 2; ++i) {
        len = sizeof buf;
        ASSERT_EQ(other->ReadContainerCert(0, 1, true, buf, &len), 0u);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + len), cert);
        EXPECT_EQ(Contains(Sent(), "5C035FC105"), i == 0) << "read " << i;
    }

    // The signature key has no key: a non-strict write is the plain file.
    CPivVFile files;
    files.SetDevice(device_);
    files.VFDeleteFile("mscp", "ksc00");  // the machine's smart-card cache outlives the key
    ASSERT_EQ(files.VFCreateFile("mscp", "ksc00", 10, 1), 0u);
    files.SetDevice(nullptr);
    Events(t);
    ASSERT_EQ(t->WriteContainerCert(0, 2, false, cert.data(), 10), 0u);
    EXPECT_TRUE(Events(t).empty()) << "a plain file raises no event";
    len = sizeof buf;
    ASSERT_EQ(t->ReadContainerCert(0, 2, false, buf, &len), 0u);
    EXPECT_EQ(len, 10u);
}

}  // namespace

namespace {

const std::vector<uint8_t> kVendorInfoApdu = {0x80, 0x33, 0x00, 0x00, 0x02, 0xBB, 0x00};

// Vendor information comes only from a reply long enough to hold it; a
// short or refused reply leaves it zero and the device information stands.
TEST_F(PivTokenSimkeyTest, VendorInformationNeedsAFullReply)
{
    struct Case {
        uint16_t sw;
        std::vector<uint8_t> reply;
        bool copied;
    };
    std::vector<uint8_t> full(25);
    for (size_t i = 0; i < full.size(); ++i) full[i] = uint8_t(0xA0 + i);
    // The reply is taken up to 4096 bytes: a longer one is no reply.
    std::vector<uint8_t> overlong(full);
    overlong.resize(4097, 0x5A);
    const Case cases[] = {{0x9000, full, true},
                          {0x9000, std::vector<uint8_t>(full.begin(), full.begin() + 24), false},
                          {0x6D00, {}, false},
                          {0x9000, overlong, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.size());
        KyRef<IDevice> device(new RefusingDevice(device_, kVendorInfoApdu, c.sw, c.reply));
        device->AddRef();
        CPivToken* t = Connected(device.get());
        BlkPivDevInfoTag info;
        memset(&info, 0xEE, sizeof info);
        info.m_u4Version = 0;
        ASSERT_EQ(t->GetDevInfo(&info), 0u);
        std::vector<uint8_t> vendor(info.m_u1VendorInfo, info.m_u1VendorInfo + 16);
        EXPECT_EQ(vendor, c.copied ? std::vector<uint8_t>(full.begin() + 9, full.end()) : std::vector<uint8_t>(16, 0));
        EXPECT_STREQ(info.m_szSerial, conf_["piv.serial"].c_str());
    }
}

// A refusal of a vendor command (one a PIV applet of another make may not
// know), of a logout or of a command of the fingerprint reference is the
// card's own answer: the command goes once, no SELECT follows it, and the
// operation answers what the card said.
TEST_F(PivTokenSimkeyTest, RefusedVendorCommandsAndLogoutsGoOnce)
{
    const std::string aes256 = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
    const std::vector<uint8_t> newKey = Bin(aes256);
    const std::vector<uint8_t> session = Bin("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
    const char kStart[] = "00200096020100";
    struct Case {
        const char* what;
        std::string refused;
        uint16_t sw;
        std::vector<std::pair<std::string, std::string>> answers;  // command, reply and status word
        KyResult expected;
        std::function<KyResult(CPivToken*)> run;
    };
    const Case cases[] = {
        {"vendor information", "8033000002BB00", 0x6D00, {}, KY_OK,
         [](CPivToken* t) {
             BlkPivDevInfoTag info{};
             return t->GetDevInfo(&info);
         }},
        {"user PIN logout", "0020FF80", 0x6A86, {}, KY_ERR_INVALID_ARG, [](CPivToken* t) { return t->DeAuth(2); }},
        {"management-key logout", "00EE0000", 0x6D00, {}, KY_ERR_CARD_SW | 0x6D00,
         [](CPivToken* t) { return t->DeAuth(4); }},
        {"management key under another algorithm, unknown", "00FFFFFF230C9B20" + aes256, 0x6D00, {},
         KY_ERR_CARD_SW | 0x6D00,
         [&](CPivToken* t) {
             return t->ChangePin(KY_PIN_ID_ADMIN, soKey_.data(), uint32_t(soKey_.size()), newKey.data(),
                                 uint32_t(newKey.size()), 0, 0x0C);
         }},
        {"management key under another algorithm, refused", "00FFFFFF230C9B20" + aes256, 0x6982, {},
         KY_ERR_SECURITY_STATUS,
         [&](CPivToken* t) {
             return t->ChangePin(KY_PIN_ID_ADMIN, soKey_.data(), uint32_t(soKey_.size()), newKey.data(),
                                 uint32_t(newKey.size()), 0, 0x0C);
         }},
        {"biometric reference status", "0020009600", 0x6A86, {}, KY_OK,
         [](CPivToken* t) {
             int state = -9;
             KyResult r = t->GetBiomericsAuthState(&state);
             EXPECT_EQ(state, -1) << "no known state";
             return r;
         }},
        {"biometric state", "80F7009600", 0x6D00, {{"0020009600", "019000"}}, KY_ERR_CARD_SW | 0x6D00,
         [](CPivToken* t) {
             int state = -9;
             return t->GetBiomericsAuthState(&state);
         }},
        {"fingerprint verification", kStart, 0x6A86, {}, KY_ERR_CARD_SW | 0x6A86,
         [](CPivToken* t) { return t->AuthFingerprint(nullptr, nullptr); }},
        {"fingerprint poll", "8011000000", 0x6D00, {{kStart, "9100"}}, KY_ERR_CARD_SW | 0x6D00,
         [](CPivToken* t) { return t->AuthFingerprint(nullptr, nullptr); }},
        {"fingerprint cancel", "8057050000", 0x6D00, {{kStart, "9100"}}, KY_ERR_CANCELLED,
         [](CPivToken* t) {
             t->CancelAuthFingerprint();
             return t->AuthFingerprint(nullptr, nullptr);
         }},
        {"session data", "00200096120410A0A1A2A3A4A5A6A7A8A9AAABACADAEAF", 0x6A86, {}, KY_ERR_CARD_SW | 0x6A86,
         [&](CPivToken* t) { return t->AuthSessionData(0, session.data(), uint32_t(session.size())); }},
        {"biometric state with the PIN", "002000960B03090131323334FFFFFFFF", 0x6A86, {}, KY_ERR_CARD_SW | 0x6A86,
         [](CPivToken* t) { return t->SetBiomericsAuthState(1, "1234"); }},
        {"the card's default credentials", "00CBA6D30100", 0x6D00, {}, KY_OK,
         [](CPivToken* t) {
             uint8_t out[64];
             uint32_t len = sizeof out;
             return t->GetDefaultPin(KY_PIN_ID_USER, &len, out);
         }},
        {"device information for the defaults", "005C000000", 0x6D00, {{"00CBA6D30100", "6A82"}},
         KY_ERR_CARD_SW | 0x6D00,
         [](CPivToken* t) {
             uint8_t out[64];
             uint32_t len = sizeof out;
             return t->GetDefaultPin(KY_PIN_ID_USER, &len, out);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> refused = Bin(c.refused);
        auto* device = new RefusingDevice(device_, refused, c.sw);
        KyRef<IDevice> hold(device);
        device->AddRef();
        device->armed = false;
        CPivToken* t = Connected(device);
        device->armed = true;
        for (const auto& a : c.answers) device->answers[Bin(a.first)] = Bin(a.second);
        device->seen.clear();
        EXPECT_EQ(c.run(t), c.expected);
        const auto& seen = device->seen;
        const auto at = std::find(seen.begin(), seen.end(), refused);
        ASSERT_NE(at, seen.end()) << "the command was sent";
        for (auto next = at + 1; next != seen.end(); ++next) {
            EXPECT_NE(*next, refused) << "sent once";
            EXPECT_FALSE(next->size() > 4 && (*next)[1] == 0xA4) << "no SELECT after the refusal";
        }
    }
}

// The card's default credentials are read from a reply of up to 6144 bytes;
// a longer one is no reply, and the device information decides.
TEST_F(PivTokenSimkeyTest, TheCardsDefaultCredentialsComeFromAReplyOfUpTo6144Bytes)
{
    std::vector<uint8_t> reply(9, 0x00);  // the device-information header
    // User PIN 246813, PUK 97531864, a management key of 7s.
    const std::vector<uint8_t> elements = Bin("0106323436383133" "02083937353331383634" "0318" + std::string(48, '7'));
    reply.insert(reply.end(), elements.begin(), elements.end());
    for (size_t size : {size_t(6144), size_t(6145)}) {
        SCOPED_TRACE(size);
        reply.resize(size, 0x00);
        auto* device = new RefusingDevice(device_, Bin("00CBA6D30100"), 0x9000, reply);
        KyRef<IDevice> hold(device);
        device->AddRef();
        device->armed = false;
        CPivToken* t = Connected(device);
        device->armed = true;
        device->seen.clear();
        uint8_t out[64];
        uint32_t len = sizeof out;
        ASSERT_EQ(t->GetDefaultPin(KY_PIN_ID_USER, &len, out), 0u);
        const bool cards = std::string(reinterpret_cast<char*>(out), len) == "246813";
        EXPECT_EQ(cards, size == 6144) << std::string(reinterpret_cast<char*>(out), len);
        const bool askedDevice = std::find(device->seen.begin(), device->seen.end(), Bin("005C000000")) !=
                                 device->seen.end();
        EXPECT_EQ(askedDevice, size != 6144);
    }
}

// Management keys of another length than their algorithm's never reach the
// card, whichever operation carries them.
TEST_F(PivTokenSimkeyTest, ManagementKeyLengthsAreChecked)
{
    CPivToken* t = Connected();
    std::vector<uint8_t> key16(16, 0x11), key24(24, 0x22), response(8, 0x33);
    const uint8_t newPin[] = {'1', '2', '3', '4', '5', '6'};
    Sent();
    EXPECT_EQ(t->UnblockPin(KY_PIN_ID_ADMIN, key16.data(), 16, newPin, 6, 0), KY_ERR_PIN_LEN);
    EXPECT_EQ(t->ChangePinResponse(KY_PIN_ID_ADMIN, response.data(), 8, KY_PIN_ID_ADMIN, key16.data(), 16, 0),
              KY_ERR_PIN_LEN);
    EXPECT_EQ(t->ChangePin(KY_PIN_ID_ADMIN, key24.data(), 24, key16.data(), 16, 0, 0xFF), KY_ERR_PIN_LEN);
    EXPECT_EQ(t->ChangePin(KY_PIN_ID_ADMIN, key24.data(), 24, key24.data(), 24, 0, 0x0C), KY_ERR_PIN_LEN)
        << "an AES-256 key has 32 bytes";
    EXPECT_EQ(t->FormatDev(nullptr, key16.data(), 16, nullptr, 0), KY_ERR_INVALID_ARG);
    EXPECT_TRUE(Sent().empty());
    // The other refusals of the same operations.
    EXPECT_EQ(t->UnblockPin(KY_PIN_ID_USER, key24.data(), 24, newPin, 6, 0), KY_ERR_INVALID_ARG);
    EXPECT_EQ(t->ChangePin(KY_PIN_ID_USER, newPin, 6, newPin, 6, 3, 0), KY_ERR_INVALID_ARG);
    EXPECT_EQ(t->ChangePinResponse(KY_PIN_ID_USER, response.data(), 8, KY_PIN_ID_ADMIN, key24.data(), 24, 0),
              KY_ERR_INVALID_ARG);
    EXPECT_EQ(t->AuthResponse(KY_PIN_ID_USER, response.data(), 8), KY_ERR_INVALID_ARG);
    BlkPinInfoTag pinInfo;
    EXPECT_EQ(t->GetPinInfo(1, &pinInfo, true), KY_ERR_INVALID_ARG);
    EXPECT_TRUE(Sent().empty());
    // The response path with the card's own challenge.
    uint8_t challenge[16];
    uint32_t len = sizeof challenge;
    ASSERT_EQ(t->GetProperty(KY_GETPROP_CHALLENGE, challenge, &len, 0), 0u);
    uint8_t answer[16];
    uint32_t answerLen = sizeof answer;
    ASSERT_EQ(KySymmEncrypt(KY_SYMM_3DES_3KEY, soKey_.data(), challenge, len, answer, &answerLen), 0u);
    EXPECT_EQ(t->AuthResponse(KY_PIN_ID_ADMIN, answer, answerLen), 0u);
    uint32_t state = 0;
    ASSERT_EQ(t->GetAuthState(&state), 0u);
    EXPECT_EQ(state, 1u | 4u);
}

// The frame of the token's operations: how deep each holds the card's lock,
// in how many transactions, and the enter and leave lines it writes (text
// and level), nested operations included.
TEST_F(PivTokenSimkeyTest, OperationsHoldTheLockAndLogTheirFrameAsPinned)
{
    pivtest::LogLines log;
    KyRef<pivtest::LockDepthDevice> counted(new pivtest::LockDepthDevice(device_));
    counted->AddRef();
    CPivToken* t = Connected(counted.get());
    ASSERT_EQ(t->AuthPin(KY_PIN_ID_ADMIN, soKey_.data(), uint32_t(soKey_.size())), 0u);
    std::vector<uint8_t> pin(conf_["piv.pin"].begin(), conf_["piv.pin"].end());
    ASSERT_EQ(t->AuthPin(KY_PIN_ID_USER, pin.data(), uint32_t(pin.size())), 0u);
    ContainerRecord record = NamedRecord("framed", 0x9A);
    record.exKey.keyRef = 0x9A;
    record.exKey.alg = 0x07;
    record.exKey.flags = KEYINFO_PRIVATE_KEY | KEYINFO_PUBLIC_KEY;
    ASSERT_EQ(t->WriteCntMap(1, &record), 0u);
    std::vector<uint8_t> cert(300);
    for (size_t i = 0; i < cert.size(); ++i) cert[i] = uint8_t(i * 5);
    uint8_t buf[8192];
    uint32_t len = 0;
    const pivtest::FrameText frame("ViZevuDorera::CPivToken::");
    auto enter = [&](const char* name) { return frame.Enter(name); };
    auto leave = [&](const char* name, KyResult r = KY_OK) { return frame.Leave(name, r); };
    const std::vector<pivtest::FramedCall> cases = {
        {"certificate import", [&] { return t->CntWriteCert(0, 1, cert.data(), uint32_t(cert.size())); }, 0, 1, 1,
         {enter("CntWriteCert"), enter("UpdateCardcf"), leave("UpdateCardcf"), leave("CntWriteCert")}},
        {"container certificate write", [&] { return t->WriteContainerCert(0, 1, true, cert.data(), 300); }, 0, 1, 1,
         {enter("UpdateCardcf"), leave("UpdateCardcf")}},
        {"certificate read", [&] { len = sizeof buf; return t->CntReadCert(0, 1, buf, &len); }, 0, 1, 1,
         {enter("CntReadCert"), leave("CntReadCert")}},
        {"container information", [&] { BlkCntInfoTag i{}; return t->CntGetInfo(0, &i); }, 0, 1, 1,
         {enter("CntGetInfo"), leave("CntGetInfo")}},
        {"container by name", [&] { bool f = false; uint8_t i = 0; return t->CntFind("framed", &f, &i); }, 0, 1, 1,
         {enter("CntFind"), leave("CntFind")}},
        {"map record read", [&] { ContainerRecord r{}; return t->GetCntRecord(0, &r); }, 0, 1, 1, {}},
        {"map record write", [&] { return t->SetCntRecord(0, &record); }, 0, 1, 1, {}},
        {"file the card lacks", [&] { len = sizeof buf; return t->MDReadFile(nullptr, "cardcf", buf, &len); },
         KY_ERR_FILE_NOT_FOUND, 1, 1, {enter("MDReadFile"), leave("MDReadFile", KY_ERR_FILE_NOT_FOUND)}},
        {"random", [&] { len = 8; return t->GetProperty(KY_GETPROP_RANDOM, buf, &len, 0); }, 0, 1, 1,
         {enter("GetProperty"), leave("GetProperty")}},
        {"PIN information", [&] { BlkPinInfoTag i{}; return t->GetPinInfo(KY_PIN_ID_USER, &i, false); }, 0, 1, 1,
         {enter("GetPinInfo"), leave("GetPinInfo")}},
        {"object list", [&] { uint32_t ids[16], n = 16; return t->Pkcs11ListCntObject(true, ids, &n); }, 0, 1, 1,
         {enter("Pkcs11ListCntObject"), enter("CntList"), leave("CntList"), enter("CntGetInfo"), leave("CntGetInfo"),
          leave("Pkcs11ListCntObject")}},
        {"certificate delete", [&] { return t->CntDelete(0, 1 | CNT_DEL_CERT); }, 0, 1, 1,
         {enter("CntDelete"), enter("GetAuthState"), leave("GetAuthState"), leave("CntDelete")}},
        {"PIN change refused by its length", [&] { return t->ChangePin(KY_PIN_ID_USER, pin.data(), 2, pin.data(), 2, 0, 0); },
         KY_ERR_PIN_LEN, 0, 0, {enter("ChangePin"), leave("ChangePin", KY_ERR_PIN_LEN)}},
        {"refused before the card", [&] { BlkCntInfoTag i{}; return t->CntGetInfo(PIV_CNT_MAX, &i); },
         KY_ERR_NO_CONTAINER, 0, 0, {enter("CntGetInfo"), leave("CntGetInfo", KY_ERR_NO_CONTAINER)}},
        {"second connect", [&] { return t->Connect(counted.get(), OnEvent); }, KY_ERR_ALREADY_EXISTS, 1, 1,
         {enter("Connect"), leave("Connect", KY_ERR_ALREADY_EXISTS)}},
    };
    pivtest::CheckFramedCalls(log, *counted.get(), cases);
    // A connect of a new token: its own frame, the card held once.
    CPivToken* fresh = new CPivToken;
    fresh->AddRef();
    tokens_.push_back(fresh);
    const pivtest::FramedCall connect = {"connect", [&] { return fresh->Connect(counted.get(), OnEvent); }, 0, 1, 1,
                                          {enter("Connect"), leave("Connect")}};
    pivtest::CheckFramedCalls(log, *counted.get(), {connect});
}

}  // namespace

namespace {

// A command that carries a secret (a PIN, the PUK, a key or the answer that
// proves the management key), by its header.
bool CarriesSecret(const std::vector<uint8_t>& apdu)
{
    if (apdu.size() < 5) return false;
    const uint8_t ins = apdu[1], p1 = apdu[2], p2 = apdu[3];
    switch (ins) {
    case 0x20: return apdu[4] != 0;  // VERIFY with a value
    case 0x24:                       // CHANGE REFERENCE DATA
    case 0x2C:                       // RESET RETRY COUNTER
    case 0xEB:                       // unblock with the management key
    case 0xEF:                       // management key in one step
        return true;
    case 0x87: return p2 == 0x9B;    // the management key's challenge and answer
    case 0xFF: return p1 == 0xFF;    // a new management key
    case 0xFE: return p1 != 0x00;    // key import
    default: return false;
    }
}

bool IsPivSelect(const std::string& frame)
{
    return frame.compare(0, 8, "00A40400") == 0 && frame.find("A000000308") != std::string::npos;
}

}  // namespace

// Another program leaves another applet selected (OpenPGP's, or one the card
// does not have, whose SELECT the card refuses): each operation that sends a
// secret selects the PIV applet before it in its own transaction and
// succeeds; so does a signature (the PIN verified just before), whose command
// the OpenPGP applet refuses first.
TEST_F(PivTokenSimkeyTest, SecretsGoOnlyToThePivAppletAfterAnotherProgram)
{
    CPivToken* t = Connected();
    const std::string pinText = conf_["piv.pin"], pukText = conf_["piv.puk"];
    const std::vector<uint8_t> pin(pinText.begin(), pinText.end()), puk(pukText.begin(), pukText.end());
    const std::vector<uint8_t> other = {'2', '4', '6', '8', '1', '3'};
    ASSERT_EQ(t->AuthPin(KY_PIN_ID_ADMIN, soKey_.data(), uint32_t(soKey_.size())), 0u);
    ASSERT_EQ(t->AuthPin(KY_PIN_ID_USER, pin.data(), uint32_t(pin.size())), 0u);
    uint8_t signer = 0, imported = 0;
    ASSERT_EQ(t->CntCreate("signer", &signer, 0), 0u);
    KyKeyBlob pub{};
    ASSERT_EQ(t->CntGenKeyPair(signer, 1, 0x01000103, &pub), 0u);
    ASSERT_EQ(t->CntCreate("imported", &imported, 0), 0u);
    KyKeyBlob key{};
    key.keyType = 259;
    ASSERT_EQ(KyGenKeyPair(&key), 0u);

    struct Op {
        const char* name;
        bool secret;  // sends one
        std::function<KyResult()> run;
    };
    const Op ops[] = {
        {"verify", true, [&] { return t->AuthPin(KY_PIN_ID_USER, pin.data(), uint32_t(pin.size())); }},
        {"signature", false,
         [&] {
             uint8_t digest[32] = {1, 2, 3}, sig[80];
             uint32_t len = sizeof sig;
             return t->CntEccSign(signer, 1, digest, sizeof digest, sig, &len);
         }},
        {"change reference data", true,
         [&] {
             KyResult r = t->ChangePin(KY_PIN_ID_USER, pin.data(), uint32_t(pin.size()), other.data(),
                                       uint32_t(other.size()), 0, 0);
             if (r != KY_OK) return r;
             return t->ChangePin(KY_PIN_ID_USER, other.data(), uint32_t(other.size()), pin.data(),
                                 uint32_t(pin.size()), 0, 0);
         }},
        {"reset retry counter", true,
         [&] { return t->UnblockPin(KY_PIN_ID_PUK, puk.data(), uint32_t(puk.size()), pin.data(), uint32_t(pin.size()), 0); }},
        {"management key", true, [&] { return t->AuthPin(KY_PIN_ID_ADMIN, soKey_.data(), uint32_t(soKey_.size())); }},
        {"key import", true, [&] { return t->CntImportKeyPair(imported, 1, &key, 0x82); }},
    };
    const struct {
        const char* name;
        const char* apdu;
        const char* aid;
    } others[] = {{"OpenPGP", "00:A4:04:00:06:D2:76:00:01:24:01", "D27600012401"},
                  {"unknown", "00:A4:04:00:07:A0:00:00:09:99:99:01", "A0000009999901"}};
    for (const auto& o : others) {
        for (const Op& op : ops) {
            SCOPED_TRACE(std::string(o.name) + " selected, then " + op.name);
            Sent();
            const pivtest::ToolRun run = pivtest::OtherProgramSends(key_->keyReader(), o.apdu);
            ASSERT_EQ(run.status, 0) << run.out;
            EXPECT_EQ(op.run(), 0u);
            const std::vector<std::string> sent = Sent();
            size_t at = 0;
            while (at < sent.size() && sent[at].find(o.aid) == std::string::npos) ++at;
            ASSERT_LT(at, sent.size()) << "the other program's SELECT is in the log";
            bool pivSelected = false, secretSent = false;
            for (size_t i = at + 1; i < sent.size(); ++i) {
                if (IsPivSelect(sent[i])) pivSelected = true;
                if (!CarriesSecret(Bin(sent[i]))) continue;
                secretSent = true;
                EXPECT_TRUE(pivSelected) << "a secret before the PIV applet's SELECT: " << sent[i];
            }
            EXPECT_EQ(secretSent, op.secret);
            // A command without a secret goes as it is, and once more after a
            // SELECT when another applet refused it.
            EXPECT_EQ(pivSelected, op.secret || std::string(o.name) == "OpenPGP");
        }
    }
}

