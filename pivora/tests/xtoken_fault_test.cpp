// The file-system token's fault paths on an in-process card: the simulated
// key's file-system applet runs in this process behind the test's own secure
// channel (SmCard, OpenSSL only), on the scripted PC/SC backend. The token
// runs unchanged over it; a test answers one plain command in the card's
// place (a refusal, a short or long reply, a lost session) and checks that
// the token reports it and leaves nothing half-made, as a fresh token that
// reads everything from the card sees it.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CustImpCommon.h"
#include "Device_win32.h"
#include "FakePcsc.h"
#include "KyCommon.h"
#include "KyHash.h"
#include "MiniResult.h"
#include "SmCard.h"
#include "TestFiles.h"
#include "XToken/XToken.h"
#include "XToken/XTokenObj.h"
#include "XTokenConfig.h"
#include "apdu/ApduRouter.h"
#include "applets/FsApplet.h"

using namespace ViZevuDorera;
using pivtest::Bytes;

namespace {

const char kReader[] = "File-System Card 00 00";
const uint8_t kSoPin[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
const uint8_t kUserPin[] = {'1', '2', '3', '4', '5', '6'};

Bytes Field(const uint8_t* p, size_t n) { return Bytes(p, p + n); }

// simkey's applet behind the test's secure channel. The applet takes the
// commands that belong in secure messaging plain: SmCard has opened them.
class InProcessFsCard {
public:
    InProcessFsCard()
        : sm_(Field(ActiveXTokenConfig().smOpenField, 5), Field(ActiveXTokenConfig().smDerivField, 5))
    {
        const XTokenConfig& x = ActiveXTokenConfig();
        simkey::FsConfig cfg;
        cfg.deviceAuthKey = Field(x.deviceAuthKey, 32);
        cfg.appRecordHead = Field(x.appRecordHead, 16);
        cfg.exchangeField = Field(x.smOpenField, 5);
        cfg.derivationField = Field(x.smDerivField, 5);
        cfg.smRequired = false;
        applet_ = std::make_unique<simkey::FsApplet>(cfg, state_, [] {});
        router_ = std::make_unique<simkey::ApduRouter>(std::vector<simkey::Applet*>{applet_.get()}, applet_.get(),
                                                       false);
        sm_.inner = [this](const Bytes& apdu) {
            plain.push_back(apdu);
            if (fault)
                if (std::optional<Bytes> forced = fault(apdu)) return *forced;
            return router_->transmit(apdu);
        };
    }
    Bytes operator()(const Bytes& cmd) { return sm_(cmd); }
    // The card's own answer, for a fault that changes it.
    Bytes Answer(const Bytes& apdu) { return router_->transmit(apdu); }
    void DropSession() { sm_.Forget(); }

    // Asked of every plain command; an answer given replaces the card's.
    std::function<std::optional<Bytes>(const Bytes& apdu)> fault;
    std::vector<Bytes> plain;

private:
    simkey::FsState state_;
    std::unique_ptr<simkey::FsApplet> applet_;
    std::unique_ptr<simkey::ApduRouter> router_;
    pivtest::SmCard sm_;
};

bool Contains(const Bytes& apdu, const std::string& text)
{
    return std::search(apdu.begin(), apdu.end(), text.begin(), text.end()) != apdu.end();
}

// The first plain command with this instruction (and text in its body, when
// given) gets sw instead of the card's answer; later ones reach the card.
std::function<std::optional<Bytes>(const Bytes&)> FailOnce(uint8_t ins, uint16_t sw, std::string text = "")
{
    auto done = std::make_shared<bool>(false);
    return [=](const Bytes& apdu) -> std::optional<Bytes> {
        if (*done || apdu.size() < 2 || apdu[1] != ins || (!text.empty() && !Contains(apdu, text)))
            return std::nullopt;
        *done = true;
        return Bytes{uint8_t(sw >> 8), uint8_t(sw)};
    };
}

class XTokenFaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A shared block and file cache of this test's own, under the
        // process's prefix, whose clean-up at exit takes their folders too.
        char prefix[48];
        snprintf(prefix, sizeof prefix, "kyt-%d-fault%d-", int(getpid()), ++round_);
        setenv("KY_OBJECT_PREFIX", prefix, 1);
        KyCommonInit();
        SetCustConfigPathForTest((pivtest::BuildBinDir() + "/pivora.cfg").c_str());
        pcsc_.AddReader(kReader, Bytes{0x3B, 0x02, 0x14, 0x50});
        pcsc_.Card(kReader).handler = [this](const Bytes& c) { return card_(c); };
        token_ = Connect();
        ASSERT_NE(token_, nullptr);
        ASSERT_EQ(token_->FormatDev("faults", kSoPin, sizeof kSoPin, kUserPin, sizeof kUserPin), 0u);
        ASSERT_EQ(token_->AuthPin(KY_PIN_ID_USER, kUserPin, sizeof kUserPin), 0u);
    }
    void TearDown() override
    {
        for (CxToken* t : tokens_) t->Release();
        for (CDevice_win32* d : devices_) d->Release();
        SetCustConfigPathForTest(nullptr);
        KyCommonFinal();
    }

    // A token on its own device; fresh=true gives it a new shared block, so
    // it reads the container map and files from the card.
    CxToken* Connect(bool fresh = false)
    {
        if (fresh) {
            char prefix[48];
            snprintf(prefix, sizeof prefix, "kyt-%d-fault%d-fresh-", int(getpid()), ++round_);
            setenv("KY_OBJECT_PREFIX", prefix, 1);
        }
        auto* device = new CDevice_win32;
        device->AddRef();
        devices_.push_back(device);
        SCARDCONTEXT ctx = 0;
        pcsc_.EstablishContext(&ctx);
        ReaderInfo info{};
        KyStrCopy(info.name, sizeof info.name, kReader);
        if (device->Connect(ctx, &info) != KY_OK) return nullptr;
        auto* t = new CxToken;
        t->AddRef();
        tokens_.push_back(t);
        return t->Connect(device, nullptr) == KY_OK ? t : nullptr;
    }

    std::vector<uint8_t> List(CxToken* t)
    {
        uint8_t list[32];
        uint32_t len = sizeof list;
        EXPECT_EQ(t->CntList(list, &len), 0u);
        return std::vector<uint8_t>(list, list + len);
    }

    static int round_;
    pivtest::FakePcsc pcsc_;
    InProcessFsCard card_;
    CxToken* token_ = nullptr;
    std::vector<CxToken*> tokens_;
    std::vector<CDevice_win32*> devices_;
};

int XTokenFaultTest::round_ = 0;

// One refused command part-way through a container change: the card's
// status comes back and neither this token nor a fresh one sees a change,
// but for a whole container's deletion, which removes the keys before the
// map record: refused there, the record stays without keys (nothing lists
// keys the card no longer holds, and no key stays that no record names).
TEST_F(XTokenFaultTest, RefusalPartWayLeavesTheContainersAsTheyWere)
{
    uint8_t kept = 0;
    ASSERT_EQ(token_->CntCreate("kept", &kept, 0), 0u);
    KyKeyBlob pub{};
    ASSERT_EQ(token_->CntGenKeyPair(kept, XKEYSPEC_SIGNATURE, 0x01000103, &pub), 0u);
    struct Case {
        const char* name;
        uint8_t ins;
        uint16_t sw;
        const char* text;  // in the failing command's body
        std::function<KyResult()> op;
        uint32_t keysLeft;  // the kept container's signature-key flags afterwards
    } cases[] = {
        {"create: the container on the card", 0x40, 0x6A84, "",
         [&] { uint8_t i = 0; return token_->CntCreate("second", &i, 0); }, 3},
        {"create: writing the map", 0x3A, 0x6581, "cmapfile",
         [&] { uint8_t i = 0; return token_->CntCreate("third", &i, 0); }, 3},
        {"delete: writing the map", 0x3A, 0x6581, "cmapfile",
         [&] { return token_->CntDelete(kept, XCNT_DEL_ALL); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        card_.fault = FailOnce(c.ins, c.sw, c.text);
        EXPECT_EQ(c.op(), KY_ERR_CARD_SW | c.sw);
        card_.fault = nullptr;
        EXPECT_EQ(List(token_), std::vector<uint8_t>{kept});
        CxToken* fresh = Connect(true);
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(List(fresh), std::vector<uint8_t>{kept});
        BlkCntInfoTag info{};
        ASSERT_EQ(fresh->CntGetInfo(kept, &info), 0u);
        EXPECT_STREQ(info.m_szName, "kept");
        EXPECT_EQ(info.m_sigKey.m_u4Flags, c.keysLeft);
    }
}

// A certificate whose content the card refuses leaves no certificate behind:
// neither this token nor a fresh one reports one.
TEST_F(XTokenFaultTest, RefusedCertificateWriteLeavesNoCertificate)
{
    uint8_t index = 0;
    ASSERT_EQ(token_->CntCreate("cert", &index, 0), 0u);
    KyKeyBlob pub{};
    ASSERT_EQ(token_->CntGenKeyPair(index, XKEYSPEC_EXCHANGE, 0x01000103, &pub), 0u);
    Bytes cert(300, 0x5C);
    card_.fault = FailOnce(0x3A, 0x6581, "kxc");
    EXPECT_EQ(token_->CntWriteCert(index, XKEYSPEC_EXCHANGE, cert.data(), uint32_t(cert.size())),
              KY_ERR_CARD_SW | 0x6581);
    card_.fault = nullptr;
    for (CxToken* t : {token_, Connect(true)}) {
        ASSERT_NE(t, nullptr);
        BlkCntInfoTag info{};
        ASSERT_EQ(t->CntGetInfo(index, &info), 0u);
        EXPECT_EQ(info.m_exKey.m_u4Flags & 4, 0u) << "a certificate of " << info.m_exKey.m_u4CertLen << " bytes";
    }
    // The next write succeeds and is read back whole.
    ASSERT_EQ(token_->CntWriteCert(index, XKEYSPEC_EXCHANGE, cert.data(), uint32_t(cert.size())), 0u);
    Bytes back(400);
    uint32_t len = uint32_t(back.size());
    ASSERT_EQ(Connect(true)->CntReadCert(index, XKEYSPEC_EXCHANGE, back.data(), &len), 0u);
    back.resize(len);
    EXPECT_EQ(back, cert);
}

// Replies of the wrong length are refused with KY_ERR_BAD_DATA and nothing
// of them reaches the caller.
TEST_F(XTokenFaultTest, RepliesOfTheWrongLengthAreRefused)
{
    uint8_t index = 0;
    ASSERT_EQ(token_->CntCreate("lengths", &index, 0), 0u);
    KyKeyBlob pub{};
    ASSERT_EQ(token_->CntGenKeyPair(index, XKEYSPEC_SIGNATURE, 0x04000001, &pub), 0u);  // RSA-1024
    // The card's answer with one byte dropped or added before the status.
    auto reshaped = [this](uint8_t ins, int change) {
        return [this, ins, change](const Bytes& apdu) -> std::optional<Bytes> {
            if (apdu.size() < 2 || apdu[1] != ins) return std::nullopt;
            Bytes answer = card_.Answer(apdu);
            if (answer.size() < 3) return answer;
            if (change < 0) answer.erase(answer.end() - 3);
            else answer.insert(answer.end() - 2, 0x00);
            return answer;
        };
    };
    const Bytes digest(32, 0xA5);
    Bytes sig(128, 0xEE);
    const Bytes untouched = sig;
    uint32_t len = uint32_t(sig.size());
    card_.fault = reshaped(0x58, -1);
    EXPECT_EQ(token_->CntRsaSign(index, XKEYSPEC_SIGNATURE, 0, 0, KY_HASH_SHA256, digest.data(), 32, sig.data(), &len),
              KY_ERR_BAD_DATA);
    card_.fault = reshaped(0x58, +1);
    len = uint32_t(sig.size());
    EXPECT_EQ(token_->CntRsaSign(index, XKEYSPEC_SIGNATURE, 0, 0, KY_HASH_SHA256, digest.data(), 32, sig.data(), &len),
              KY_ERR_BAD_DATA);
    EXPECT_EQ(sig, untouched);
    card_.fault = reshaped(0x4A, -1);
    BlkCntInfoTag info{};
    EXPECT_EQ(token_->CntGetInfo(index, &info), KY_ERR_BAD_DATA);
    card_.fault = nullptr;
    len = uint32_t(sig.size());
    EXPECT_EQ(token_->CntRsaSign(index, XKEYSPEC_SIGNATURE, 0, 0, KY_HASH_SHA256, digest.data(), 32, sig.data(), &len),
              0u);
}

// The card forgets the secure-messaging session in the middle of a series of
// wrapped commands: the token makes a new one once and the operation goes on.
TEST_F(XTokenFaultTest, LostSessionIsMadeAgainOnce)
{
    uint8_t index = 0;
    ASSERT_EQ(token_->CntCreate("session", &index, 0), 0u);
    card_.DropSession();
    KyKeyBlob pub{};
    EXPECT_EQ(token_->CntGenKeyPair(index, XKEYSPEC_SIGNATURE, 0x01000103, &pub), 0u);
    const Bytes digest(32, 0x3C);
    Bytes sig(64);
    uint32_t len = uint32_t(sig.size());
    card_.DropSession();
    EXPECT_EQ(token_->CntEccSign(index, XKEYSPEC_SIGNATURE, digest.data(), 32, sig.data(), &len), 0u);
    EXPECT_EQ(len, 64u);
}

// Device information refused part-way (the card's own record read, then a PIN
// state refused): the caller's record stays exactly as it was.
TEST_F(XTokenFaultTest, DeviceInformationRefusedPartWayLeavesTheRecord)
{
    struct Case {
        const char* name;
        uint8_t ins;
    } cases[] = {{"the card's information", 0x04}, {"the user PIN's state", 0x14}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlkPivDevInfoTag info;
        memset(&info, 0xA5, sizeof info);
        info.m_u4Version = 0;
        BlkPivDevInfoTag before = info;
        card_.fault = FailOnce(c.ins, 0x6581);
        EXPECT_EQ(token_->GetDevInfo(&info), KY_ERR_CARD_SW | 0x6581);
        card_.fault = nullptr;
        EXPECT_EQ(memcmp(&info, &before, sizeof info), 0);
    }
    BlkPivDevInfoTag info{};
    ASSERT_EQ(token_->GetDevInfo(&info), 0u);
    EXPECT_NE(info.m_u4Flags & 0x8u, 0u) << "user PIN initialised";
}

// The card's own refusals pass through unchanged: a file or directory that
// exists is 6A92, a directory that holds a file 6A8E; the card keeps both,
// as a fresh token reads them.
TEST_F(XTokenFaultTest, ExistingFilesAndNonEmptyDirectoriesAreRefusedByTheCard)
{
    const uint8_t data[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(token_->MDCreateDirectory("notes", 1), 0u);
    ASSERT_EQ(token_->MDCreateFile("notes", "a1", sizeof data, 1), 0u);
    ASSERT_EQ(token_->MDWriteFile("notes", "a1", data, sizeof data), 0u);
    EXPECT_EQ(token_->MDCreateFile("notes", "a1", 40, 1), KY_ERR_CARD_SW | 0x6A92);
    EXPECT_EQ(token_->MDCreateDirectory("notes", 1), KY_ERR_CARD_SW | 0x6A92);
    EXPECT_EQ(token_->MDDeleteDirectory("notes"), KY_ERR_CARD_SW | 0x6A8E);
    for (CxToken* t : {token_, Connect(true)}) {
        ASSERT_NE(t, nullptr);
        char names[64] = {};
        uint32_t len = sizeof names;
        ASSERT_EQ(t->MDEnumFiles("notes", names, &len), 0u);
        EXPECT_EQ(std::string(names, len), std::string("a1\0\0", 4));
        uint8_t back[16];
        uint32_t backLen = sizeof back;
        ASSERT_EQ(t->MDReadFile("notes", "a1", back, &backLen), 0u);
        EXPECT_EQ(Bytes(back, back + backLen), Bytes(data, data + sizeof data));
    }
    ASSERT_EQ(token_->MDDeleteFile("notes", "a1"), 0u);
    EXPECT_EQ(token_->MDDeleteDirectory("notes"), 0u);
}

}  // namespace
