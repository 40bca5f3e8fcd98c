// The OTP account, code and store operations of every device manager against
// the simulated key, through the library's exports: the vendor HID interface,
// the FIDO HID interface, the key's own smart-card reader and an external
// reader. Codes are checked against HOTP/TOTP computed here with OpenSSL.
#include <winscard.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SimkeyFixture.h"
#include "fidolane_abi.h"
#include "support/DeviceWays.h"

namespace {

using Bytes = std::vector<uint8_t>;

using keytest::kWays;
using keytest::WayCase;

// A small store, so that the capacity test fills it quickly; full of long
// names it still lists in two chunks.
constexpr int kCapacity = 8;
// Twice the number a fresh key must report: as the tries left and as the limit, since no test
// proves a wrong password before asking.
constexpr int kMaxPasswordTries = 10;  // as the key is configured
// A refusal by the key reaches the caller as this code with the ISO 7816 status word ORed in, so
// kSw | 0x6A83 expects the key's own 6A83. Errors the library finds itself, such as
// KY_FIDO_ERR_PARAM, are compared without it.
constexpr uint32_t kSw = KY_FIDO_ERR_SW;

// RFC 4226 Appendix D and RFC 6238 Appendix B secrets.
const char kRfcSecretBase32[] = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // "12345678901234567890"
// The same 20 bytes as kRfcSecret in hex, for KyOTPAddAccountExt with its hex argument at 1. Codes
// from either spelling can therefore be checked against one raw secret.
const char kRfcSecretHex[] = "3132333435363738393031323334353637383930";
const std::string kRfcSecret = "12345678901234567890";
const std::string kRfcSecret256 = "12345678901234567890123456789012";
// Base32 of the 32 bytes in kRfcSecret256: 256 bits take 52 characters of 5 bits, and the string
// carries no '=' padding.
const char kRfcSecret256Base32[] = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA";

// ---- the independent code computation

std::string OracleCode(const std::string& secret, bool sha256, uint64_t counter, int digits)
{
    uint8_t msg[8];
    // HOTP hashes the counter as eight bytes, most significant first, so the lowest byte goes to
    // msg[7]. Counter 1 becomes seven zero bytes and then 01.
    for (int i = 0; i < 8; ++i) msg[7 - i] = uint8_t(counter >> (8 * i));
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(sha256 ? EVP_sha256() : EVP_sha1(), secret.data(), int(secret.size()), msg, sizeof msg, mac, &len);
    // The low four bits of the last MAC byte choose where the code is read. Using len - 1 serves
    // both hashes: byte 19 for SHA-1, byte 31 for SHA-256. The largest offset is 15, so the four
    // bytes read end at 18 and stay inside even the shorter MAC.
    const int off = mac[len - 1] & 0x0F;
    // The top bit is masked off, which leaves a 31-bit value that is never negative.
    const unsigned long long bin =
        (unsigned long long)(mac[off] & 0x7F) << 24 | mac[off + 1] << 16 | mac[off + 2] << 8 | mac[off + 3];
    // Ten digits are allowed, and 10^10 does not fit in 32 bits, so the modulus is a long long.
    unsigned long long mod = 1;
    for (int i = 0; i < digits; ++i) mod *= 10;
    char text[24];
    // The width pads with zeros on the left. A remainder of 7081804 with 8 digits must read
    // "07081804", because the codes are compared as text.
    snprintf(text, sizeof text, "%0*llu", digits, bin % mod);
    return text;
}

// Seconds since the Unix epoch on the host's clock. The expected TOTP counters start from this
// value, so they hold only if the library's call runs in the same code step; WithinOneStep sees to
// that.
uint64_t Now()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}

// The time a list asks its codes for: near the end of a 30-second step, the next step.
uint64_t ListTime(uint64_t t) { return t % 30 >= 25 ? t + 6 : t; }
// The time a code request asks for: the list time, then the next period when 5 s or less remain.
uint64_t CodeTime(uint64_t t, uint32_t period)
{
    // The list rule comes first and always uses 30 seconds, whatever the period. With period 60, t
    // = 55 becomes 61 and stays there, counter 1. With period 45, t = 41 passes the list rule, has
    // 4 seconds left and becomes 86, also counter 1. For period 30 the second rule never applies,
    // since at least 6 seconds remain after the first.
    t = ListTime(t);
    if (period - uint32_t(t) % period <= 5) t += period;
    return t;
}
// The time is cut to 32 bits before the division, so 61 with period 30 gives counter 2.
uint64_t Counter(uint64_t t, uint32_t period) { return uint32_t(t) / period; }

// Runs call until the host clock stays within one code step across it; the
// counter of that step, or false after three tries.
bool WithinOneStep(const std::function<uint64_t(uint64_t)>& counterAt, const std::function<void()>& call,
                   uint64_t* counter)
{
    // The call may run up to three times, so it must be repeatable. Listing and TOTP requests are;
    // an HOTP request would move the account's counter on each run.
    for (int i = 0; i < 3; ++i) {
        const uint64_t before = counterAt(Now());
        call();
        // The counters are compared, not the seconds, so a slow call is fine as long as the
        // expected code is the same. With ListTime and period 30, a call begun at 54 (counter 1)
        // and finished at 55 (moved to 61, counter 2) is repeated.
        if (counterAt(Now()) == before) {
            *counter = before;
            return true;
        }
    }
    return false;
}

// The oracle itself against the published vectors.
TEST(OtpOracle, MatchesRfcVectors)
{
    // The expected codes for counters 0 to 4, in order; the index is the counter.
    const char* hotp[] = {"755224", "287082", "359152", "969429", "338314"};
    for (uint64_t c = 0; c < 5; ++c) EXPECT_EQ(OracleCode(kRfcSecret, false, c, 6), hotp[c]) << c;
    // 59 / 30 is counter 1, the same as the second HOTP vector. Eight digits of one value end in
    // its six-digit code: 94287082 ends in 287082.
    EXPECT_EQ(OracleCode(kRfcSecret, false, 59 / 30, 8), "94287082");
    EXPECT_EQ(OracleCode(kRfcSecret256, true, 59 / 30, 8), "46119246");
    // This vector has a leading zero, so it also covers the padding in OracleCode.
    EXPECT_EQ(OracleCode(kRfcSecret, false, 1111111109 / 30, 8), "07081804");
    EXPECT_EQ(OracleCode(kRfcSecret256, true, 1234567890 / 30, 8), "91819424");
}

// ---- the fixture

// pcscd powers an idle card down, and on the external reader the field is the
// key's power: the OTP unlock would end in the middle of a test. A connection
// held by the test keeps the card powered.
class CardHold {
public:
    // Opens the context first because the connection needs it, and stops at the first failure.
    // Whatever was opened by then is released by the destructor. The share mode is shared, so that
    // the library can connect to the same card meanwhile.
    bool Hold(const std::string& reader)
    {
        DWORD protocol = 0;
        return SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_) == SCARD_S_SUCCESS &&
               SCardConnect(ctx_, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_,
                            &protocol) == SCARD_S_SUCCESS;
    }
    ~CardHold()
    {
        // The handles start at 0, so only what was obtained is given back, the card before its
        // context. SCARD_LEAVE_CARD ends the connection without resetting the card.
        if (card_) SCardDisconnect(card_, SCARD_LEAVE_CARD);
        if (ctx_) SCardReleaseContext(ctx_);
    }

private:
    SCARDCONTEXT ctx_ = 0;
    SCARDHANDLE card_ = 0;
};

// The arguments of KyOTPAddAccount apart from handle and secret, so that Add, the code requests
// and the expected values all draw on one description. A null issuer means an account without one,
// which the list shows as an empty string.
struct Account {
    const char* name;
    const char* issuer;
    int type;  // 1 TOTP, 0 HOTP
    // 1 for SHA-1, 2 for SHA-256; other values are refused before anything is sent.
    int alg;
    int period;
    int digits;
    int touch;
};

// Gives each test its own configuration file, simulated key and library handle, so stored
// accounts, passwords and forced faults do not carry over. The parameter picks the device manager;
// kind() lets a test vary its expectations where the managers differ.
class OtpManagerTest : public ::testing::TestWithParam<WayCase> {
protected:
    void SetUp() override
    {
        // The file must be complete before the key starts, because the key is given its path in
        // the options.
        ASSERT_TRUE(WriteConfig());
        std::string error;
        kytest::SimkeyOptions options;
        options.configPath = configPath_;
        key_ = kytest::SimkeyFixture::start(options, &error);
        ASSERT_TRUE(key_) << error;
        hold_ = std::make_unique<CardHold>();
        if (kind() != KY_DEVKIND_READER) {
            ASSERT_TRUE(hold_->Hold(key_->nfcReader()));
        }
        KyFidoInit(keytest::AcceptAll, keytest::AcceptAllCards);
        Connect();
        // The connection itself sends commands. Clearing the log here lets a test count from its
        // own first call, which the exact counts of CountSent rely on.
        ASSERT_EQ(key_->control("log-clear"), "OK");
    }
    void TearDown() override
    {
        // The handle is closed while the key still runs, then the held card is released, then the
        // key stops, and its configuration file goes last. This also runs when SetUp stopped half
        // way, hence the checks for a null handle and an empty path.
        if (h_) KyFidoDisconnect(h_);
        hold_.reset();
        key_.reset();
        if (!configPath_.empty()) unlink(configPath_.c_str());
    }

    // The build's device configuration with a small store.
    bool WriteConfig()
    {
        std::ifstream in(OTP_MANAGER_DEVICE_CONF);
        std::ostringstream text;
        std::string line;
        while (std::getline(in, line))
            text << (line.rfind("capacity =", 0) == 0 ? "capacity = " + std::to_string(kCapacity) : line) << "\n";
        const char* tmp = getenv("TMPDIR");
        std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/otp-manager-XXXXXX";
        std::vector<char> name(path.begin(), path.end());
        // mkstemp replaces the XXXXXX in place, so it gets a writable, zero-terminated copy of the
        // path.
        name.push_back('\0');
        const int fd = mkstemp(name.data());
        if (fd < 0) return false;
        // Stored as soon as the file exists, so that TearDown removes it even when the write below
        // fails.
        configPath_ = name.data();
        const std::string out = text.str();
        const bool ok = write(fd, out.data(), out.size()) == ssize_t(out.size());
        close(fd);
        // Finding the new capacity in the text proves that the source configuration was read and
        // had a capacity line to replace. Without this check a missing file or a renamed setting
        // would only show up later as failures of the capacity tests.
        return ok && out.find("capacity = " + std::to_string(kCapacity)) != std::string::npos;
    }

    void Connect() { ASSERT_NO_FATAL_FAILURE(keytest::ConnectThrough(*key_, GetParam().way, &h_)); }

    // The commands that reached the key since the last log-clear, in hex:
    // APDUs and HID frames. The readers' own one-byte frames (vpcd-*: power,
    // reset, the ATR that pcscd asks for on its own every presence poll) are
    // pcscd's, not the library's, and arrive at any time.
    std::vector<std::string> Sent()
    {
        // Reads the whole log each time and consumes nothing, so repeated calls see the same
        // commands plus any new ones. Only lines with direction ">" are kept, which leaves out the
        // key's answers.
        std::istringstream lines(key_->control("log"));
        std::vector<std::string> out;
        std::string line;
        std::getline(lines, line);  // "OK n"
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string seq, channel, dir, hex;
            if (words >> seq >> channel >> dir >> hex && dir == ">" && channel.rfind("vpcd-", 0) != 0)
                out.push_back(hex);
        }
        return out;
    }
    // Counts commands that begin with the given hex, in upper case as the log has it. The count
    // covers everything since the last log-clear, not since the last CountSent. A longer prefix
    // narrows the match: "80C50502" names the command, "80C5050200" also requires an extended
    // length.
    int CountSent(const std::string& prefix)
    {
        int n = 0;
        for (const std::string& c : Sent()) n += c.rfind(prefix, 0) == 0;
        return n;
    }

    uint32_t Add(const Account& a, const char* secret)
    {
        return KyOTPAddAccount(h_, a.name, a.issuer, secret, a.type, a.alg, a.period, a.digits, a.touch);
    }
    uint32_t List(BlkEnumAccInfoTag* list, int* count)
    {
        // The structure is cleared so that entries of an earlier list cannot pass for results of
        // this one.
        memset(list, 0, sizeof *list);
        return KyOTPReadAccount(h_, list, count);
    }
    // The code buffers start as "-", so that a failure that writes nothing shows.
    uint32_t TotpOf(const char* name, const char* issuer, int period, std::string* code)
    {
        char buf[32] = "-";
        const uint32_t r = KyOTPRefreshToken(h_, name, issuer, period, buf);
        *code = buf;
        return r;
    }
    uint32_t HotpOf(const char* name, const char* issuer, std::string* code)
    {
        char buf[32] = "-";
        // Each successful call uses up one counter value in the key, so a test that asks again
        // must expect the next code.
        const uint32_t r = KyOTPRefreshHOTPToken(h_, name, issuer, buf);
        *code = buf;
        return r;
    }

    // Sets the OTP password and unlocks the applet for this handle; false
    // (with the test skipped) when the library does not offer it yet.
    bool SetAndVerifyPassword(const std::string& password)
    {
        const auto* p = reinterpret_cast<const uint8_t*>(password.data());
        const uint32_t r = KyOTPSetPin(h_, p, uint32_t(password.size()));
        EXPECT_EQ(r, 0u);
        // The proof goes through the same handle as the setting, because the session it opens
        // belongs to that handle and the later calls use it.
        EXPECT_EQ(KyOTPVerifyPin(h_, p, uint32_t(password.size())), 0u);
        return r == 0;
    }

    KyDevKind kind() const { return GetParam().kind; }

    std::string configPath_;
    std::unique_ptr<kytest::SimkeyFixture> key_;
    std::unique_ptr<CardHold> hold_;
    // Null until a connection succeeds, which TearDown uses to tell whether there is anything to
    // disconnect.
    void* h_ = nullptr;
};

// The three accounts differ where the list and code paths differ: a plain TOTP account, an HOTP
// account without an issuer, and a TOTP account with SHA-256, 60 seconds, 8 digits and touch. The
// last is stored with the 32-byte secret.
const Account kTotp{"alice@example.com", "Example", 1, 1, 30, 6, 0};
const Account kHotp{"counter", nullptr, 0, 1, 30, 6, 0};
const Account kTouchTotp{"guarded", "Bank", 1, 2, 60, 8, 1};

TEST_P(OtpManagerTest, PasswordStateWithoutPassword)
{
    // 0xEE is none of the expected values, so a field the library leaves unwritten fails the test,
    // including those expected to be 0.
    uint8_t alg = 0xEE, remaining = 0xEE, length = 0xEE, maxTries = 0xEE;
    ASSERT_EQ(KyOTPGetPinInfo(h_, &alg, &remaining, &length, &maxTries), 0u);
    EXPECT_EQ(alg, 0);
    EXPECT_EQ(remaining, kMaxPasswordTries);
    EXPECT_EQ(length, 0) << "no OTP password";
    EXPECT_EQ(maxTries, kMaxPasswordTries);
    EXPECT_EQ(CountSent("80C505040400000000"), 1);
}

// 6D00 to the password-state query: the external reader's manager selects
// and asks again (a bounded number of times; each refused selection is sent
// once more), the key's own reader is reselected by its transport, the HID
// interfaces give the status word.
TEST_P(OtpManagerTest, PasswordStateQueryAnsweredNotSelected)
{
    const std::string query = "80C505040400000000";
    struct Case {
        int forced;      // commands answered 6D00, selections included
        uint32_t result;
        int queries;     // -1: left to the transport
    };
    // Worked through for the external reader: with 4 refusals the first attempt uses three and the
    // second selection the fourth; its repeat and the query then succeed, which makes 2 queries.
    // With 18, six attempts of three commands are all refused, so the call gives up after 6
    // queries and returns the status word.
    const std::vector<Case> cases = [this]() -> std::vector<Case> {
        // Selection, its repeat, query: three commands an attempt.
        if (kind() == KY_DEVKIND_READER) return {{4, 0, 2}, {18, kSw | 0x6D00, 6}};
        // Both refusals are absorbed below the manager and the call succeeds. How many queries
        // that takes is not checked, hence -1.
        if (kind() == KY_DEVKIND_KEY_CCID) return {{2, 0, -1}};
        // One refused query is final here: nothing is repeated and the caller gets 6D00.
        return {{1, kSw | 0x6D00, 1}};
    }();
    for (const Case& c : cases) {
        // The log is cleared for each case, since the query counts are per case and CountSent
        // would otherwise add them up.
        ASSERT_EQ(key_->control("log-clear"), "OK");
        ASSERT_EQ(key_->control("force-sw 6D00 " + std::to_string(c.forced)), "OK");
        uint8_t alg = 0xEE, remaining = 0xEE, length = 0xEE, maxTries = 0xEE;
        EXPECT_EQ(KyOTPGetPinInfo(h_, &alg, &remaining, &length, &maxTries), c.result) << c.forced;
        if (c.queries >= 0) {
            EXPECT_EQ(CountSent(query), c.queries) << c.forced;
        }
        EXPECT_EQ(maxTries, c.result == 0 ? kMaxPasswordTries : 0xEE) << "written only on success";
        // Drops any refusals not yet used, so that they cannot fall on the next case.
        ASSERT_EQ(key_->control("clear-faults"), "OK");
    }
}

TEST_P(OtpManagerTest, EmptyStoreListsNothingAndReportsCapacity)
{
    BlkEnumAccInfoTag list;
    memset(&list, 0, sizeof list);
    // Calls the export directly because List would clear the structure first and wipe out this
    // marker. The marker shows that an empty store leaves m_nCount alone while count and m_nMax
    // are written.
    list.m_nCount = -7;
    int count = 99;
    ASSERT_EQ(KyOTPReadAccount(h_, &list, &count), 0u);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(list.m_nCount, -7) << "an empty store leaves the caller's count";
    EXPECT_EQ(list.m_nMax, kCapacity);

    uint32_t capacity = 0, info = 0xEEEE;
    ASSERT_EQ(KyFidoGetTOTPInfo(h_, &capacity, &info), 0u);
    EXPECT_EQ(capacity, uint32_t(kCapacity));
    EXPECT_EQ(info, 0u) << "accounts stored";
}

TEST_P(OtpManagerTest, PlainAddListAndDelete)
{
    ASSERT_EQ(Add(kTotp, kRfcSecretBase32), 0u);
    ASSERT_EQ(Add(kHotp, kRfcSecretBase32), 0u);
    ASSERT_EQ(Add(kTouchTotp, kRfcSecret256Base32), 0u);
    // The arguments after the secret are hex 1, type 2, algorithm 2, period 45, 8 digits, no
    // touch. The odd period and the unusual type make a misplaced field visible in the list.
    EXPECT_EQ(KyOTPAddAccountExt(h_, "hex", "Lab", kRfcSecretHex, 1, 2, 2, 45, 8, 0), 0u);
    EXPECT_EQ(CountSent("80C50509"), 0) << "no session without a password";
    EXPECT_EQ(CountSent("80C50100"), 4) << "each plain write fetches the device key";

    BlkEnumAccInfoTag list;
    int count = 0;
    uint64_t counter = 0;
    // The step is 30 seconds because the only code checked below belongs to kTotp.
    ASSERT_TRUE(WithinOneStep([](uint64_t t) { return Counter(ListTime(t), 30); },
                              [&] { ASSERT_EQ(List(&list, &count), 0u); }, &counter));
    ASSERT_EQ(count, 4);
    EXPECT_EQ(list.m_nCount, 4);
    EXPECT_EQ(list.m_nMax, kCapacity);
    const BlkAccInfoTag* e = list.m_accounts;
    // Entries come back in the order they were added, so the index identifies the account.
    EXPECT_STREQ(e[0].m_szName, kTotp.name);
    EXPECT_STREQ(e[0].m_szIssuer, kTotp.issuer);
    EXPECT_EQ(e[0].m_nType, 1);
    EXPECT_EQ(e[0].m_nAlgorithm, 1);
    EXPECT_EQ(e[0].m_nStep, 30);
    EXPECT_EQ(e[0].m_nDigits, 6);
    EXPECT_EQ(e[0].m_nNeedTouch, 0);
    EXPECT_EQ(e[0].m_szOtp, OracleCode(kRfcSecret, false, counter, 6));

    EXPECT_STREQ(e[1].m_szName, kHotp.name);
    EXPECT_STREQ(e[1].m_szIssuer, "");
    EXPECT_EQ(e[1].m_nType, 0);
    EXPECT_STREQ(e[1].m_szOtp, "") << "an HOTP entry carries no code";

    EXPECT_STREQ(e[2].m_szName, kTouchTotp.name);
    EXPECT_EQ(e[2].m_nAlgorithm, 2);
    EXPECT_EQ(e[2].m_nStep, 60);
    EXPECT_EQ(e[2].m_nDigits, 8);
    EXPECT_EQ(e[2].m_nNeedTouch, 1);
    EXPECT_STREQ(e[2].m_szOtp, "") << "a touch account carries no code";

    // Read at the right place after two records without a code.
    EXPECT_STREQ(e[3].m_szName, "hex");
    EXPECT_EQ(e[3].m_nType, 0) << "type 2 stores HOTP";
    EXPECT_EQ(e[3].m_nAlgorithm, 2);
    EXPECT_EQ(e[3].m_nStep, 45);

    ASSERT_EQ(KyOTPDeleteAccount(h_, kHotp.name, nullptr), 0u);
    EXPECT_EQ(KyOTPDeleteAccount(h_, kHotp.name, nullptr), kSw | 0x6A83) << "already gone";
    EXPECT_EQ(KyOTPDeleteAccount(h_, kTotp.name, "Other"), kSw | 0x6A83) << "the issuer is part of the account";
    ASSERT_EQ(List(&list, &count), 0u);
    ASSERT_EQ(count, 3);
    // The deleted second entry leaves no gap: the later ones move up and keep their order.
    EXPECT_STREQ(list.m_accounts[0].m_szName, kTotp.name);
    EXPECT_STREQ(list.m_accounts[1].m_szName, kTouchTotp.name);
    EXPECT_STREQ(list.m_accounts[2].m_szName, "hex");
}

// Eight records of 143 bytes do not fit the key's first chunk: the list
// continues with the same time bytes, in this manager's length form.
TEST_P(OtpManagerTest, LongListContinues)
{
    const std::string issuer(64, 'i');
    std::vector<std::string> names;
    for (int i = 0; i < kCapacity; ++i) {
        // Each name has 64 characters, the longest allowed, and differs from the others in its
        // first digit. The eight records come to 8 * 143 = 1144 bytes.
        names.push_back(std::to_string(i) + std::string(63, 'n'));
        ASSERT_EQ(KyOTPAddAccount(h_, names.back().c_str(), issuer.c_str(), kRfcSecretBase32, 1, 1, 30, 6, 0), 0u);
    }
    ASSERT_EQ(key_->control("log-clear"), "OK");
    BlkEnumAccInfoTag list;
    int count = 0;
    uint64_t counter = 0;
    ASSERT_TRUE(WithinOneStep([](uint64_t t) { return Counter(ListTime(t), 30); },
                              [&] { ASSERT_EQ(List(&list, &count), 0u); }, &counter));
    ASSERT_EQ(count, kCapacity);
    for (int i = 0; i < kCapacity; ++i) {
        EXPECT_EQ(list.m_accounts[i].m_szName, names[i]);
        EXPECT_EQ(list.m_accounts[i].m_szIssuer, issuer);
        EXPECT_EQ(list.m_accounts[i].m_szOtp, OracleCode(kRfcSecret, false, counter, 6)) << i;
    }
    // One-byte Lc for Calculate all on FIDO HID only; extended elsewhere.
    const bool shortFirst = kind() == KY_DEVKIND_FIDO_HID;
    // WithinOneStep may have listed more than once. Overwriting keeps the last command of each
    // kind, so that both come from the last run and their time bytes can be compared.
    std::string calculateAll, continuation;
    for (const std::string& c : Sent()) {
        if (c.rfind("80C50500", 0) == 0) calculateAll = c;
        if (c.rfind("80C50501", 0) == 0) continuation = c;
    }
    ASSERT_FALSE(continuation.empty()) << key_->control("log");
    // The nine data bytes are 03 and eight time bytes. With the one-byte length 09, the fixed part
    // is 6 bytes or 12 hex digits; with the extended length 000009 it is 8 bytes or 16 digits. The
    // time bytes start right after it.
    EXPECT_EQ(calculateAll.substr(0, shortFirst ? 12 : 16), shortFirst ? "80C505000903" : "80C5050000000903");
    // The continuation carries the extended length 000008 on FIDO HID too, and only the time
    // bytes, which therefore start at hex digit 14.
    EXPECT_EQ(continuation.substr(0, 14), "80C50501000008");
    EXPECT_EQ(continuation.substr(14, 16), calculateAll.substr(shortFirst ? 12 : 16, 16)) << "the same time bytes";
}

TEST_P(OtpManagerTest, TotpCodesFollowRfc6238AtTheHostTime)
{
    struct Case {
        Account account;
        const char* secret;
        const std::string* raw;
    };
    const Case cases[] = {
        {{"sha1-6", nullptr, 1, 1, 30, 6, 0}, kRfcSecretBase32, &kRfcSecret},
        {{"sha256-8", "Example", 1, 2, 60, 8, 0}, kRfcSecret256Base32, &kRfcSecret256},
        {{"sha1-8-45", "Odd", 1, 1, 45, 8, 0}, kRfcSecretBase32, &kRfcSecret},
    };
    // All accounts are stored before the first code is asked for, so each request has to pick its
    // account out of several.
    for (const Case& c : cases) ASSERT_EQ(Add(c.account, c.secret), 0u) << c.account.name;
    for (const Case& c : cases) {
        const Account& a = c.account;
        std::string code;
        uint64_t counter = 0;
        // The counter uses the account's own period, in the check and in the division. With 45
        // seconds the steps do not line up with the 30-second rule inside CodeTime, so both rules
        // come into play.
        ASSERT_TRUE(WithinOneStep([&](uint64_t t) { return Counter(CodeTime(t, a.period), a.period); },
                                  [&] { ASSERT_EQ(TotpOf(a.name, a.issuer, a.period, &code), 0u); }, &counter));
        EXPECT_EQ(code, OracleCode(*c.raw, a.alg == 2, counter, a.digits)) << a.name;
    }
    std::string code;
    EXPECT_EQ(TotpOf("missing", nullptr, 30, &code), kSw | 0x6A83);
    EXPECT_EQ(code, "-") << "nothing written on failure";
}

TEST_P(OtpManagerTest, HotpCodesFollowRfc4226Counters)
{
    ASSERT_EQ(Add(kHotp, kRfcSecretBase32), 0u);
    ASSERT_EQ(KyOTPAddAccountExt(h_, "hex-hotp", "Lab", kRfcSecretHex, 1, 0, 1, 30, 6, 0), 0u);
    // Codes for counters 0 to 3, one per request. No clock guard is needed, because time plays no
    // part in HOTP, and a repeated call would skip a code.
    const char* expected[] = {"755224", "287082", "359152", "969429"};
    for (const char* e : expected) {
        std::string code;
        ASSERT_EQ(HotpOf(kHotp.name, kHotp.issuer, &code), 0u);
        EXPECT_EQ(code, e);
    }
    std::string code;
    // Four codes were already taken from the other account; this one still starts at counter 0.
    ASSERT_EQ(HotpOf("hex-hotp", "Lab", &code), 0u);
    EXPECT_EQ(code, "755224") << "each account counts on its own";
}

TEST_P(OtpManagerTest, TouchAccountCodeWaitsForTheTouch)
{
    // Without this the simulated key could answer the touch request by itself and the wait would
    // not be seen.
    ASSERT_EQ(key_->control("autotouch off"), "OK");
    ASSERT_EQ(Add(kTouchTotp, kRfcSecret256Base32), 0u);
    const Account& a = kTouchTotp;
    auto counterAt = [&](uint64_t t) { return Counter(CodeTime(t, a.period), a.period); };
    for (int attempt = 0; attempt < 3; ++attempt) {
        const uint64_t before = counterAt(Now());
        std::string code;
        // The request blocks until the touch, so it runs on a second thread while this one watches
        // the key and gives the touch. code is declared before pending: on an early return the
        // future is destroyed first and waits for the thread, which still writes to code.
        auto pending = std::async(std::launch::async, [&] { return TotpOf(a.name, a.issuer, a.period, &code); });
        bool waiting = false;
        // Polls every 50 ms, up to 400 times, so about 20 seconds at most.
        for (int i = 0; i < 400 && !waiting; ++i) {
            // A command waiting for the person holds the key.
            waiting = key_->control("status").find("busy=1") != std::string::npos;
            if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Taken once the key is waiting, when the library has already chosen the time it sent. If
        // it equals the counter from before the call, that counter is the one in the command; the
        // time spent waiting for the touch does not matter.
        const uint64_t asked = counterAt(Now());
        EXPECT_TRUE(waiting) << "the key waits for a touch";
        EXPECT_NE(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
        ASSERT_EQ(key_->control("touch"), "OK");
        // Joins the thread, which makes code readable here.
        ASSERT_EQ(pending.get(), 0u);
        if (asked != before) continue;  // the clock crossed a step while the command went out
        EXPECT_EQ(code, OracleCode(kRfcSecret256, true, before, a.digits));
        return;
    }
    FAIL() << "the host clock never stayed within one step";
}

TEST_P(OtpManagerTest, ResetEmptiesTheStore)
{
    ASSERT_EQ(Add(kTotp, kRfcSecretBase32), 0u);
    ASSERT_EQ(Add(kHotp, kRfcSecretBase32), 0u);
    ASSERT_EQ(KyOTPReset(h_), 0u);
    BlkEnumAccInfoTag list;
    // Starts at a non-zero value so that the 0 below must have been written by the call.
    int count = 5;
    ASSERT_EQ(List(&list, &count), 0u);
    EXPECT_EQ(count, 0);
    uint32_t capacity = 0, info = 0xEEEE;
    ASSERT_EQ(KyFidoGetTOTPInfo(h_, &capacity, &info), 0u);
    EXPECT_EQ(info, 0u);
}

TEST_P(OtpManagerTest, StoreHoldsItsCapacity)
{
    for (int i = 0; i < kCapacity; ++i) {
        const std::string name = "account-" + std::to_string(i);
        ASSERT_EQ(KyOTPAddAccount(h_, name.c_str(), nullptr, kRfcSecretBase32, 1, 1, 30, 6, 0), 0u) << i;
    }
    // The key refuses the ninth account with 6A84, the status for not enough memory. The counts
    // below show that the eight stored ones are still there.
    EXPECT_EQ(KyOTPAddAccount(h_, "one-too-many", nullptr, kRfcSecretBase32, 1, 1, 30, 6, 0), kSw | 0x6A84);
    uint32_t capacity = 0, info = 0;
    ASSERT_EQ(KyFidoGetTOTPInfo(h_, &capacity, &info), 0u);
    EXPECT_EQ(capacity, uint32_t(kCapacity));
    EXPECT_EQ(info, uint32_t(kCapacity));
    BlkEnumAccInfoTag list;
    int count = 0;
    ASSERT_EQ(List(&list, &count), 0u);
    EXPECT_EQ(count, kCapacity);
}

TEST_P(OtpManagerTest, BadInputIsRefusedWithNothingSent)
{
    const std::string long65(65, 'n');
    const std::string long64(64, 'n');
    // 104 characters of 5 bits are 520 bits, which is 65 bytes, one more than the longest secret.
    // The 130 hex digits below decode to the same length.
    const std::string secret65(104, 'A');  // Base32 of 65 bytes
    const std::string hex65(130, 'a');
    struct Case {
        const char* what;
        const char* name;
        const char* issuer;
        const char* secret;
        // hex tells how secret is spelled. Rows with 0 go through both add exports, rows with 1
        // only through the extended one, since the other takes Base32 alone.
        int hex, type, alg, period, digits, touch;
    };
    const Case cases[] = {
        {"65-character name", long65.c_str(), nullptr, kRfcSecretBase32, 0, 1, 1, 30, 6, 0},
        {"65-character issuer", "n", long65.c_str(), kRfcSecretBase32, 0, 1, 1, 30, 6, 0},
        {"NULL name", nullptr, nullptr, kRfcSecretBase32, 0, 1, 1, 30, 6, 0},
        {"empty name", "", nullptr, kRfcSecretBase32, 0, 1, 1, 30, 6, 0},
        {"TOTP period 0", "n", nullptr, kRfcSecretBase32, 0, 1, 1, 0, 6, 0},
        {"period above 65535", "n", nullptr, kRfcSecretBase32, 0, 1, 1, 65536, 6, 0},
        {"negative period", "n", nullptr, kRfcSecretBase32, 0, 0, 1, -30, 6, 0},
        {"digits 3", "n", nullptr, kRfcSecretBase32, 0, 1, 1, 30, 3, 0},
        {"digits 11", "n", nullptr, kRfcSecretBase32, 0, 1, 1, 30, 11, 0},
        {"alg 0", "n", nullptr, kRfcSecretBase32, 0, 1, 0, 30, 6, 0},
        {"alg 3", "n", nullptr, kRfcSecretBase32, 0, 1, 3, 30, 6, 0},
        {"touch 2", "n", nullptr, kRfcSecretBase32, 0, 1, 1, 30, 6, 2},
        {"NULL secret", "n", nullptr, nullptr, 0, 1, 1, 30, 6, 0},
        {"bad Base32", "n", nullptr, "GEZDGNBV1!", 0, 1, 1, 30, 6, 0},
        {"Base32 of 65 bytes", "n", nullptr, secret65.c_str(), 0, 1, 1, 30, 6, 0},
        {"empty Base32", "n", nullptr, "", 0, 1, 1, 30, 6, 0},
        {"bad hex", "n", nullptr, "31323G", 1, 1, 1, 30, 6, 0},
        {"odd hex of one digit", "n", nullptr, "3", 1, 1, 1, 30, 6, 0},
        {"odd hex of seven digits", "n", nullptr, "3132333", 1, 1, 1, 30, 6, 0},
        {"hex of 65 bytes", "n", nullptr, hex65.c_str(), 1, 1, 1, 30, 6, 0},
        {"hex with alg 3", "n", nullptr, kRfcSecretHex, 1, 1, 3, 30, 6, 0},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so that a command in the log can be blamed on the row named in
        // the message.
        ASSERT_EQ(key_->control("log-clear"), "OK");
        uint32_t r = KyOTPAddAccountExt(h_, c.name, c.issuer, c.secret, c.hex, c.type, c.alg, c.period, c.digits,
                                        c.touch);
        EXPECT_EQ(r, KY_FIDO_ERR_PARAM) << c.what << " (hex add)";
        if (!c.hex) {
            r = KyOTPAddAccount(h_, c.name, c.issuer, c.secret, c.type, c.alg, c.period, c.digits, c.touch);
            EXPECT_EQ(r, KY_FIDO_ERR_PARAM) << c.what;
        }
        const std::vector<std::string> sent = Sent();
        std::string seen;
        for (const std::string& command : sent) seen += " " + command;
        EXPECT_TRUE(sent.empty()) << c.what << ", sent:" << seen;
    }

    // The codes, the delete and the list refuse what cannot be a reference.
    ASSERT_EQ(key_->control("log-clear"), "OK");
    // None of the refused code requests may touch this buffer; it is compared once after all of
    // them.
    char code[32] = "x";
    EXPECT_EQ(KyOTPRefreshToken(h_, "n", nullptr, 0, code), KY_FIDO_ERR_PARAM) << "period 0";
    EXPECT_EQ(KyOTPRefreshToken(h_, nullptr, nullptr, 30, code), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(KyOTPRefreshToken(h_, long65.c_str(), nullptr, 30, code), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(KyOTPRefreshToken(h_, "n", nullptr, 30, nullptr), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(KyOTPRefreshHOTPToken(h_, "n", long65.c_str(), code), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(KyOTPDeleteAccount(h_, nullptr, nullptr), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(KyOTPDeleteAccount(h_, long65.c_str(), nullptr), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(KyOTPReadAccount(h_, nullptr, nullptr), KY_FIDO_ERR_PARAM);
    uint8_t b = 0;
    EXPECT_EQ(KyOTPGetPinInfo(h_, &b, &b, nullptr, &b), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(KyFidoGetTOTPInfo(h_, nullptr, nullptr), KY_FIDO_ERR_PARAM);
    // The external reader's manager rejects the operation itself, so the null pointer does not
    // change its answer.
    EXPECT_EQ(KyOTPCheckExpire(h_, nullptr), kind() == KY_DEVKIND_READER ? KY_FIDO_ERR_NOT_SUPPORTED
                                                                         : KY_FIDO_ERR_PARAM);
    EXPECT_STREQ(code, "x");
    EXPECT_TRUE(Sent().empty());

    // The limits themselves are accepted.
    ASSERT_EQ(KyOTPAddAccount(h_, long64.c_str(), long64.c_str(), kRfcSecretBase32, 1, 1, 65535, 10, 1), 0u);
    // The other end of the ranges: 4 digits, and period 0, which is refused for TOTP above but
    // accepted for HOTP. The hex "313233" is the text "123", the secret given to the oracle below.
    ASSERT_EQ(KyOTPAddAccountExt(h_, "hex", nullptr, "313233", 1, 0, 1, 0, 4, 0), 0u);
    std::string hotp;
    ASSERT_EQ(HotpOf("hex", nullptr, &hotp), 0u);
    EXPECT_EQ(hotp, OracleCode("123", false, 0, 4));
    BlkEnumAccInfoTag list;
    int count = 0;
    ASSERT_EQ(List(&list, &count), 0u);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(list.m_accounts[0].m_szName, long64);
    EXPECT_EQ(list.m_accounts[0].m_szIssuer, long64);
    EXPECT_EQ(list.m_accounts[0].m_nStep, 65535);
    EXPECT_EQ(list.m_accounts[0].m_nDigits, 10);
}

TEST_P(OtpManagerTest, ExpirySetting)
{
    // -1 is not a state the test expects, so it shows whether the call wrote anything. On the
    // external reader it must stay, and no command may go out.
    int state = -1;
    if (kind() == KY_DEVKIND_READER) {
        EXPECT_EQ(KyOTPCheckExpire(h_, &state), KY_FIDO_ERR_NOT_SUPPORTED);
        EXPECT_EQ(state, -1);
        EXPECT_TRUE(Sent().empty());
        return;
    }
    ASSERT_EQ(KyOTPCheckExpire(h_, &state), 0u);
    EXPECT_EQ(state, 1) << "the key locks its OTP applet again after a while";
    EXPECT_EQ(CountSent("80C502090100"), 1);
}

// ---- with an OTP password: the session form

TEST_P(OtpManagerTest, SessionFormWithPassword)
{
    const std::string password = "otp-secret";
    ASSERT_TRUE(SetAndVerifyPassword(password));
    uint8_t alg = 0, remaining = 0, length = 0, maxTries = 0;
    ASSERT_EQ(KyOTPGetPinInfo(h_, &alg, &remaining, &length, &maxTries), 0u);
    EXPECT_EQ(alg, 7);
    // The key reports the password's length in bytes, here 10, where 0 meant that none is set.
    EXPECT_EQ(length, password.size());
    EXPECT_EQ(maxTries, kMaxPasswordTries);

    // Cleared after the password proof, so its key exchange is not counted. From here to the
    // reset, a further "80C50509" would mean that the session had been opened again.
    ASSERT_EQ(key_->control("log-clear"), "OK");
    ASSERT_EQ(Add(kTotp, kRfcSecretBase32), 0u);
    ASSERT_EQ(Add(kHotp, kRfcSecretBase32), 0u);
    EXPECT_EQ(CountSent("80C50100"), 0) << "no plain write with a password";
    // The fifth byte, 00, introduces the extended length, one command for each of the two adds.
    EXPECT_EQ(CountSent("80C5050200"), 2) << "sealed adds carry the extended Lc";

    BlkEnumAccInfoTag list;
    int count = 0;
    uint64_t counter = 0;
    ASSERT_TRUE(WithinOneStep([](uint64_t t) { return Counter(ListTime(t), 30); },
                              [&] { ASSERT_EQ(List(&list, &count), 0u); }, &counter));
    ASSERT_EQ(count, 2);
    EXPECT_EQ(list.m_nMax, kCapacity);
    EXPECT_STREQ(list.m_accounts[0].m_szName, kTotp.name);
    EXPECT_EQ(list.m_accounts[0].m_szOtp, OracleCode(kRfcSecret, false, counter, 6));
    EXPECT_STREQ(list.m_accounts[1].m_szName, kHotp.name);

    std::string code;
    ASSERT_TRUE(WithinOneStep([](uint64_t t) { return Counter(CodeTime(t, 30), 30); },
                              [&] { ASSERT_EQ(TotpOf(kTotp.name, kTotp.issuer, 30, &code), 0u); }, &counter));
    EXPECT_EQ(code, OracleCode(kRfcSecret, false, counter, 6));
    // The list above did not use up a counter value, so the first request still gives the code for
    // counter 0.
    ASSERT_EQ(HotpOf(kHotp.name, nullptr, &code), 0u);
    EXPECT_EQ(code, "755224");

    ASSERT_EQ(KyOTPDeleteAccount(h_, kHotp.name, nullptr), 0u);
    ASSERT_EQ(List(&list, &count), 0u);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(CountSent("80C50509"), 0) << "the session of the password proof is kept";

    // The reset removes accounts and password, and ends the session.
    ASSERT_EQ(KyOTPReset(h_), 0u);
    ASSERT_EQ(KyOTPGetPinInfo(h_, &alg, &remaining, &length, &maxTries), 0u);
    EXPECT_EQ(length, 0);
    // With the password gone the list works again without a proof.
    ASSERT_EQ(List(&list, &count), 0u);
    EXPECT_EQ(count, 0);
}

TEST_P(OtpManagerTest, UnlockExpiresOnTheKeysClock)
{
    ASSERT_TRUE(SetAndVerifyPassword("otp-secret"));
    ASSERT_EQ(Add(kTotp, kRfcSecretBase32), 0u);
    std::string code;
    ASSERT_EQ(TotpOf(kTotp.name, kTotp.issuer, 30, &code), 0u);

    // The key locks again 300 s after the unlock (its configured time).
    ASSERT_EQ(key_->control("otp-clock +200"), "OK offset=200");
    ASSERT_EQ(TotpOf(kTotp.name, kTotp.issuer, 30, &code), 0u) << "still within the unlock";
    ASSERT_EQ(key_->control("otp-clock +101"), "OK offset=301");
    BlkEnumAccInfoTag list;
    int count = 0;
    // 6982 is the status for an unmet security condition. Listing, codes, adding and deleting are
    // each tried, as all four must be locked.
    EXPECT_EQ(List(&list, &count), kSw | 0x6982);
    EXPECT_EQ(TotpOf(kTotp.name, kTotp.issuer, 30, &code), kSw | 0x6982);
    EXPECT_EQ(Add(kHotp, kRfcSecretBase32), kSw | 0x6982);
    EXPECT_EQ(KyOTPDeleteAccount(h_, kTotp.name, kTotp.issuer), kSw | 0x6982);

    ASSERT_EQ(KyOTPVerifyPin(h_, reinterpret_cast<const uint8_t*>("otp-secret"), 10), 0u);
    EXPECT_EQ(List(&list, &count), 0u) << "a new proof unlocks again";
    // Still one account: the lock removed nothing, and the refused add and delete changed nothing.
    EXPECT_EQ(count, 1);
}

// Runs each test above once for every entry of kWays, named by WayName.
INSTANTIATE_TEST_SUITE_P(Managers, OtpManagerTest, ::testing::ValuesIn(kWays), keytest::WayName);

// ---- a reset card loses its session (smart-card interfaces)

using OtpCardResetTest = OtpManagerTest;

TEST_P(OtpCardResetTest, CardResetDropsTheSession)
{
    const std::string password = "otp-secret";
    ASSERT_TRUE(SetAndVerifyPassword(password));
    // The session is used for an add and a list before the reset, so it is known to work, and the
    // account is there to be found again afterwards.
    ASSERT_EQ(Add(kTotp, kRfcSecretBase32), 0u);
    BlkEnumAccInfoTag list;
    int count = 0;
    ASSERT_EQ(List(&list, &count), 0u);

    // The reset has to hit the reader that the handle is connected through: the key's own for
    // KEY_CCID, otherwise the external one.
    ASSERT_TRUE(key_->resetCard(kind() == KY_DEVKIND_KEY_CCID ? key_->keyReader() : key_->nfcReader()));
    // Cleared after the reset, so that the exchange counted below is the one the list itself
    // starts.
    ASSERT_EQ(key_->control("log-clear"), "OK");
    // The host opens a new session after a reset; the reset card has forgotten
    // the password, so the list asks for it again.
    const uint32_t r = List(&list, &count);
    EXPECT_EQ(r, kSw | 0x6982) << std::hex << r;
    EXPECT_EQ(CountSent("80C50509"), 1) << "a fresh key exchange";

    ASSERT_EQ(KyOTPVerifyPin(h_, reinterpret_cast<const uint8_t*>(password.data()), uint32_t(password.size())), 0u);
    ASSERT_EQ(List(&list, &count), 0u);
    // The reset ended the unlock but left the stored account and the password in place.
    EXPECT_EQ(count, 1);
}

// The alias has its own suite name, so the instantiation for all ways does not include this test.
// The indexes depend on the order of kWays: entries 2 and 3 must be the two smart-card ways, as
// the test resets a reader.
INSTANTIATE_TEST_SUITE_P(SmartCard, OtpCardResetTest, ::testing::Values(kWays[2], kWays[3]), keytest::WayName);

}  // namespace
