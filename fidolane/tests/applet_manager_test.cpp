// The PIV and OpenPGP applets through the exports, on every device manager,
// against the simulated key: their reset, and the key's per-interface
// switches. What the key holds afterwards is checked by a second client
// straight over PC/SC, and what went over the wire in the key's own log.
#include <gtest/gtest.h>
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SimkeyFixture.h"
#include "fidolane_abi.h"
#include "support/DeviceWays.h"

namespace {

using Bytes = std::vector<uint8_t>;

using keytest::kWays;
using keytest::Way;
using keytest::WayCase;

bool HasSwitches(Way way) { return way == Way::KeyCcid || way == Way::NfcReader; }

Bytes Hex(const std::string& text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

uint16_t SwOf(const Bytes& r) { return r.size() < 2 ? 0 : uint16_t(r[r.size() - 2] << 8 | r.back()); }

constexpr uint32_t Refused(uint16_t sw) { return KY_FIDO_ERR_SW | sw; }

const char kSelectPiv[] = "00A404000BA000000308000010000100";
const char kSelectPgp[] = "00A4040006D27600012401";
const char kPivPin[] = "0020008008313233343536FFFF";  // 123456, the factory PIN
const char kPivWrongPin[] = "0020008008393939393939FFFF";
const char kPivWrongPuk[] = "0020008108393939393939FFFF";
const char kPivPinStatus[] = "0020008000";
const char kPgpPw1Wrong[] = "0020008106393939393939";
const char kPgpPw1Status[] = "0020008100";
const char kPgpPw3[] = "00200083083132333435363738";  // 12345678, the factory admin password
const char kReadSwitches[] = "8033FB010100";

// A second client of the key's own reader, as another program would be.
class CardPeer {
public:
    explicit CardPeer(const std::string& reader)
    {
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_) != SCARD_S_SUCCESS) return;
        DWORD protocol = 0;
        if (SCardConnect(ctx_, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_,
                         &protocol) != SCARD_S_SUCCESS)
            return;
        pci_ = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
        ok_ = true;
    }
    ~CardPeer()
    {
        if (ok_) SCardDisconnect(card_, SCARD_LEAVE_CARD);
        if (ctx_) SCardReleaseContext(ctx_);
    }
    bool ok() const { return ok_; }

    Bytes Send(const std::string& apduHex)
    {
        Bytes apdu = Hex(apduHex);
        Bytes reply(4096);
        DWORD n = DWORD(reply.size());
        if (!ok_ || SCardTransmit(card_, pci_, apdu.data(), DWORD(apdu.size()), nullptr, reply.data(), &n) !=
                        SCARD_S_SUCCESS)
            return {};
        reply.resize(n);
        return reply;
    }
    uint16_t Sw(const std::string& apduHex) { return SwOf(Send(apduHex)); }

private:
    SCARDCONTEXT ctx_ = 0;
    SCARDHANDLE card_ = 0;
    const SCARD_IO_REQUEST* pci_ = nullptr;
    bool ok_ = false;
};

// The key's own file with one secret replaced, for a key made differently
// from what the host expects.
std::string KeyConfigWith(const std::string& folder, const std::string& name, const std::string& value)
{
    std::ifstream in(KYTEST_BUILD_KEY_CONF);
    std::stringstream text;
    text << in.rdbuf();
    std::string out, line;
    while (std::getline(text, line)) {
        if (line.rfind(name + " =", 0) == 0) line = name + " = " + value;
        out += line + "\n";
    }
    const std::string path = folder + "/simkey.conf";
    std::ofstream(path) << out;
    return path;
}

class AppletManagerTest : public ::testing::TestWithParam<WayCase> {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/applet-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        folder_ = tmpl;
        KyFidoInit(keytest::AcceptAll, keytest::AcceptAllCards);
    }
    void TearDown() override
    {
        Stop();
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    void Start(const kytest::SimkeyOptions& options = {})
    {
        std::string error;
        key_ = kytest::SimkeyFixture::start(options, &error);
        ASSERT_TRUE(key_) << error;
        ASSERT_NO_FATAL_FAILURE(keytest::ConnectThrough(*key_, GetParam().way, &h_));
    }
    void Stop()
    {
        if (h_) KyFidoDisconnect(h_);
        h_ = nullptr;
        key_.reset();
    }

    // The APDUs that went into the key on this interface since the last clear.
    std::vector<std::string> CommandsSent()
    {
        std::istringstream lines(key_->control("log"));
        std::vector<std::string> out;
        std::string line;
        std::getline(lines, line);  // OK <count>
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string seq, channel, dir, hex;
            words >> seq >> channel >> dir >> hex;
            if (channel == GetParam().channel && dir == ">") out.push_back(hex);
        }
        return out;
    }

    // Uses up every PIV PIN and PUK try, as a user who forgot both would.
    void BlockPivPinAndPuk(CardPeer& peer)
    {
        ASSERT_EQ(peer.Sw(kSelectPiv), 0x9000);
        while (peer.Sw(kPivWrongPin) != 0x6983) ASSERT_LT(++guard_, 20);
        while (peer.Sw(kPivWrongPuk) != 0x6983) ASSERT_LT(++guard_, 40);
    }

    void ExpectPivFactoryState(CardPeer& peer)
    {
        ASSERT_EQ(peer.Sw(kSelectPiv), 0x9000);
        EXPECT_EQ(peer.Sw(kPivPinStatus), 0x63C3) << "every PIN try back";
        EXPECT_EQ(peer.Sw(kPivPin), 0x9000);
        EXPECT_EQ(peer.Send("00CB3FFF055C035FFF00"), Hex("5307810554" "6F6B656E9000"));
        EXPECT_EQ(peer.Send("00CB3FFF055C035FFF02"), Hex("530A81086D73637000000000" "9000"));
        Bytes keyHistory = peer.Send("00CB3FFF055C035FFF04");
        ASSERT_EQ(keyHistory.size(), 2u + 114u + 2u);
        EXPECT_EQ(Bytes(keyHistory.begin(), keyHistory.begin() + 4), Hex("53728170"));
        EXPECT_EQ(SwOf(peer.Send("00CB3FFF055C035FFF01")), 0x6A82) << "5F FF 01 is not written";
    }

    void SetPgpPw1Tried(CardPeer& peer)
    {
        ASSERT_EQ(peer.Sw(kSelectPgp), 0x9000);
        ASSERT_EQ(peer.Sw(kPgpPw1Wrong), 0x6982);
        ASSERT_EQ(peer.Sw(kPgpPw1Status), 0x63C2);
    }

    void ExpectPgpFactoryState(CardPeer& peer)
    {
        ASSERT_EQ(peer.Sw(kSelectPgp), 0x9000);
        EXPECT_EQ(peer.Sw(kPgpPw1Status), 0x63C3);
        EXPECT_EQ(peer.Sw(kPgpPw3), 0x9000);
    }

    uint32_t Read(uint8_t* piv, uint8_t* pgp) { return KyGetAppletState(h_, piv, pgp); }

    std::string folder_;
    std::unique_ptr<kytest::SimkeyFixture> key_;
    void* h_ = nullptr;
    int guard_ = 0;
};

// The interfaces on which the key's applet switches can be read and set.
class AppletSwitchTest : public AppletManagerTest {};

TEST_P(AppletManagerTest, ResetWithPinAndPukBlockedRestoresBothApplets)
{
    Start();
    {
        CardPeer peer(key_->keyReader());
        ASSERT_TRUE(peer.ok());
        BlockPivPinAndPuk(peer);
        SetPgpPw1Tried(peer);
    }
    key_->control("log-clear");
    ASSERT_EQ(KyFidoResetPivPGP(h_), 0u);

    std::vector<std::string> sent = CommandsSent();
    const std::string open = "EEEEEEEE084B59434F53080201";
    const std::string close = "EEEEEEEE074B59434F530800";
    ASSERT_GE(sent.size(), 20u);
    EXPECT_EQ(sent.front(), open);
    EXPECT_EQ(sent.back(), close) << "CLOSE is the last exchange";
    // The PIV part: no VERIFY when the management key is the factory one.
    auto piv = std::find(sent.begin() + 1, sent.end(), open);
    ASSERT_NE(piv, sent.end());
    const std::vector<std::string> pivHead = {open, std::string(kSelectPiv) + "00", "0087039B047C028100"};
    EXPECT_TRUE(std::equal(pivHead.begin(), pivHead.end(), piv));
    EXPECT_EQ(std::count_if(piv, sent.end(), [](const std::string& c) { return c.rfind("00200080", 0) == 0; }), 0);
    EXPECT_EQ(std::count_if(piv, sent.end(), [](const std::string& c) { return c.rfind("00DB3FFF", 0) == 0; }), 9);
    EXPECT_EQ(*(sent.end() - 2), "00EE000000");
    auto history = std::find_if(piv, sent.end(), [](const std::string& c) { return c.rfind("00DB3FFF795C035FFF04", 0) == 0; });
    ASSERT_NE(history, sent.end());
    EXPECT_EQ(history->size(), 2u * 126u);

    CardPeer peer(key_->keyReader());
    ExpectPivFactoryState(peer);
    ExpectPgpFactoryState(peer);
}

// With the factory management key the reset needs no blocking: PIN and PUK
// that can still be tried are reset too.
TEST_P(AppletManagerTest, ResetWithPinStillTriableNeedsNoBlocking)
{
    Start();
    {
        CardPeer peer(key_->keyReader());
        ASSERT_EQ(peer.Sw(kSelectPiv), 0x9000);
        ASSERT_EQ(peer.Sw(kPivWrongPin), 0x63C2);
        SetPgpPw1Tried(peer);
    }
    key_->control("log-clear");
    EXPECT_EQ(KyFidoResetPivPGP(h_), 0u);
    std::vector<std::string> sent = CommandsSent();
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const std::string& c) { return c.rfind("00200080", 0) == 0; }), 0)
        << "no PIN blocking on the normal path";
    EXPECT_EQ(sent.back(), "EEEEEEEE074B59434F530800");

    CardPeer peer(key_->keyReader());
    ExpectPivFactoryState(peer);
    ExpectPgpFactoryState(peer);
}

// A key whose management key is not the factory one turns the first answer
// down: the reset blocks PIN and PUK and resets the applet. This key's own
// factory key differs too, so the second answer is refused and reported.
TEST_P(AppletManagerTest, RefusedManagementKeyFallsBackToBlockingPinAndPuk)
{
    kytest::SimkeyOptions options;
    options.keyConfigPath = KeyConfigWith(folder_, "piv_management_key", "0102030405060708090A0B0C0D0E0F101112131415161718");
    Start(options);
    {
        CardPeer peer(key_->keyReader());
        ASSERT_EQ(peer.Sw(kSelectPiv), 0x9000);
        ASSERT_EQ(peer.Sw(kPivWrongPin), 0x63C2);
    }
    key_->control("log-clear");
    EXPECT_EQ(KyFidoResetPivPGP(h_), Refused(0x6982));

    std::vector<std::string> sent = CommandsSent();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), std::string(kPivWrongPin).substr(0, 10) + "FFFFFFFFFFFFFFFF"), 2)
        << "two tries were left";
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "00FB000000"), 1);
    EXPECT_EQ(sent.back(), "EEEEEEEE074B59434F530800");

    CardPeer peer(key_->keyReader());
    ASSERT_EQ(peer.Sw(kSelectPiv), 0x9000);
    EXPECT_EQ(peer.Sw(kPivPinStatus), 0x63C3) << "the applet was reset";
    EXPECT_EQ(SwOf(peer.Send("00CB3FFF055C035FFF00")), 0x6A82) << "no object written without the key";
}

// A refused first step ends that applet's reset; the other still runs, and
// the refusal is the result.
TEST_P(AppletManagerTest, RefusedOpenIsReported)
{
    Start();
    {
        CardPeer peer(key_->keyReader());
        BlockPivPinAndPuk(peer);
        SetPgpPw1Tried(peer);
    }
    key_->control("log-clear");
    ASSERT_EQ(key_->control("force-sw 6A82 1"), "OK");
    EXPECT_EQ(KyFidoResetPivPGP(h_), Refused(0x6A82));
    std::vector<std::string> sent = CommandsSent();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[1], "EEEEEEEE074B59434F530800") << "OPEN refused: CLOSE at once";

    CardPeer peer(key_->keyReader());
    ExpectPivFactoryState(peer);
    ASSERT_EQ(peer.Sw(kSelectPgp), 0x9000);
    EXPECT_EQ(peer.Sw(kPgpPw1Status), 0x63C2) << "OpenPGP applet untouched";
}

TEST_P(AppletManagerTest, SwitchesReadWriteAndReadBack)
{
    Start();
    uint8_t piv = 0xEE, pgp = 0xEE;
    if (!HasSwitches(GetParam().way)) {
        EXPECT_EQ(Read(&piv, &pgp), KY_FIDO_ERR_NOT_SUPPORTED);
        EXPECT_EQ(KySetAppletState(h_, 3, 1), KY_FIDO_ERR_NOT_SUPPORTED);
        CardPeer peer(key_->keyReader());
        EXPECT_EQ(peer.Send(kReadSwitches), Hex("009000")) << "nothing written";
        return;
    }
    ASSERT_EQ(Read(&piv, &pgp), 0u);
    EXPECT_EQ(piv, 0);
    EXPECT_EQ(pgp, 0);
    const struct {
        uint8_t piv, pgp, s;
    } cases[] = {{3, 1, 0x23}, {0, 2, 0x10}, {1, 2, 0x12}, {2, 3, 0x31}, {0xFF, 0xFC, 0x22}, {0, 0, 0x00}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.piv) + "/" + std::to_string(c.pgp));
        ASSERT_EQ(KySetAppletState(h_, c.piv, c.pgp), 0u);
        {
            CardPeer peer(key_->keyReader());
            EXPECT_EQ(peer.Send(kReadSwitches), Bytes({c.s, 0x90, 0x00}));
        }
        ASSERT_EQ(Read(&piv, &pgp), 0u);
        EXPECT_EQ(piv, c.piv & 3);
        EXPECT_EQ(pgp, c.pgp & 3);
    }
}

TEST_P(AppletSwitchTest, SwitchesSurviveARestartOfTheKey)
{
    kytest::SimkeyOptions options;
    options.statePath = folder_ + "/key.state";
    Start(options);
    ASSERT_EQ(KySetAppletState(h_, 2, 1), 0u);
    Stop();

    Start(options);
    uint8_t piv = 0, pgp = 0;
    ASSERT_EQ(Read(&piv, &pgp), 0u);
    EXPECT_EQ(piv, 2);
    EXPECT_EQ(pgp, 1);
    CardPeer peer(key_->keyReader());
    EXPECT_EQ(peer.Sw(kSelectPiv), 0x6A82) << "PIV is off on USB";
}

// The key was made with another switch key: it turns the host's proof down.
TEST_P(AppletSwitchTest, ProofWithAnotherSwitchKeyIsRefused)
{
    kytest::SimkeyOptions options;
    options.keyConfigPath = KeyConfigWith(folder_, "applet_switch_key", "00112233445566778899AABBCCDDEEFF0011223344556677");
    Start(options);
    EXPECT_EQ(KySetAppletState(h_, 3, 3), Refused(0x6982));
    uint8_t piv = 0xEE, pgp = 0xEE;
    ASSERT_EQ(Read(&piv, &pgp), 0u);
    EXPECT_EQ(piv, 0);
    EXPECT_EQ(pgp, 0);
}

// A refused switch command is reported. The forced answers cover the
// selection of the vendor applet that comes first (retried on a reader).
TEST_P(AppletSwitchTest, RefusedSwitchCommandIsReported)
{
    Start();
    const std::string count = GetParam().way == Way::NfcReader ? "3" : "2";
    ASSERT_EQ(key_->control("force-sw 6A82 " + count), "OK");
    uint8_t piv = 0xEE, pgp = 0xEE;
    EXPECT_EQ(Read(&piv, &pgp), Refused(0x6A82));
    ASSERT_EQ(key_->control("force-sw 6982 " + count), "OK");
    EXPECT_EQ(KySetAppletState(h_, 3, 3), Refused(0x6982));
    ASSERT_EQ(Read(&piv, &pgp), 0u);
    EXPECT_EQ(piv, 0);
    EXPECT_EQ(pgp, 0);
}

TEST_P(AppletManagerTest, ProbeTellsWhetherSwitchesCanBeSet)
{
    Start();
    uint8_t flag = 0xEE;
    key_->control("log-clear");
    ASSERT_EQ(KyEnableAppletSet(h_, &flag), 0u);
    const bool asks = GetParam().way != Way::FidoHid;
    EXPECT_EQ(flag, asks ? 1 : 0);
    std::vector<std::string> sent = CommandsSent();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "8033000002BB00"), asks ? 1 : 0);

    // A key that refuses the query (and whatever the driver retries) cannot
    // have its switches set.
    ASSERT_EQ(key_->control("force-sw 6A82 20"), "OK");
    flag = 0xEE;
    ASSERT_EQ(KyEnableAppletSet(h_, &flag), 0u);
    EXPECT_EQ(flag, 0);
    key_->control("clear-faults");
}

INSTANTIATE_TEST_SUITE_P(EveryManager, AppletManagerTest, ::testing::ValuesIn(kWays), keytest::WayName);
INSTANTIATE_TEST_SUITE_P(CardInterfaces, AppletSwitchTest, ::testing::Values(kWays[2], kWays[3]), keytest::WayName);

} // namespace
