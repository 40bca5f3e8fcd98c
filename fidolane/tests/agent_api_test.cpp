// The library shell: handle table, dispatch, connect and disconnect, and the
// export rules that check or convert arguments before a manager sees them.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "AgentApi.h"
#include "KyResult.h"
#include "Manager/DevManagerBase.h"
#include "support/HidTestKey.h"

namespace {

// A manager that records what reached it.
struct Calls {
    int seedWrites = 0;
    Bytes seed;
    // A marker that no test passes as flags, so a recorded 0 proves that the slot was really
    // called with 0. settingFlags starts the same way.
    uint32_t seedFlags = 0xEEEE;
    int settings = 0;
    uint32_t settingFlags = 0xEEEE;
    int disconnects = 0;
    int verifies = 0;
    int destroyed = 0;
};

class RecordingManager : public DevManagerBase {
public:
    explicit RecordingManager(Calls* calls) : DevManagerBase(nullptr, KY_DEVKIND_KEY_CCID), calls_(calls) {}
    // The count lets a test see when the handle table deletes a manager. It writes through calls_,
    // so the Calls record has to live longer than the manager.
    ~RecordingManager() override { ++calls_->destroyed; }
    uint32_t FidoGetDevInfo(void*, BlkDevInfoTag*) override { return KY_FIDO_ERR_NOT_SUPPORTED; }
    uint32_t Disconnect(void*) override
    {
        ++calls_->disconnects;
        return 0;
    }
    uint32_t FidoFlashSeed(void*, const uint8_t* seed, uint32_t len, uint32_t flags) override
    {
        ++calls_->seedWrites;
        calls_->seed.assign(seed, seed + len);
        calls_->seedFlags = flags;
        // An arbitrary value that is neither success nor one of the library's codes in these
        // tests. Seeing it at an export shows that the manager was reached and that its result
        // came back unchanged.
        return 0x4242;
    }
    uint32_t FidoSetting(void*, uint32_t flags) override
    {
        ++calls_->settings;
        calls_->settingFlags = flags;
        return 0;
    }
    uint32_t FidoVerifyPin(void*, const uint8_t*, uint32_t, uint8_t*, uint32_t*) override
    {
        ++calls_->verifies;
        return 0;
    }

private:
    Calls* calls_;
};

// Handles that are not device records: the table only compares them.
class ShellTest : public ::testing::Test {
protected:
    void* Attach(Calls* calls)
    {
        // Each handle is the address of its own heap byte, so no two live handles are equal. The
        // byte stays in handles_ until the fixture is destroyed, which also keeps a closed
        // handle's address from being used again within the test.
        handles_.push_back(std::make_unique<char>());
        void* h = handles_.back().get();
        // The table takes ownership of the manager, even when it refuses it, so nothing here
        // deletes it.
        EXPECT_EQ(AgentAttach(h, new RecordingManager(calls)), 0u);
        attached_.push_back(h);
        return h;
    }
    void TearDown() override
    {
        // The handle table outlives a single test, so an entry left behind would take room from
        // the tests that fill it. TearDown runs before the fixture's members are destroyed, so the
        // manager destructors still find their Calls.
        for (void* h : attached_) AgentDisconnect(h);
    }
    // Outlives the managers, which the table deletes at TearDown.
    Calls& NewCalls()
    {
        // Held by pointer because managers keep the address: growing the vector moves the pointers
        // but not the records.
        calls_.push_back(std::make_unique<Calls>());
        return *calls_.back();
    }
    std::vector<std::unique_ptr<Calls>> calls_;
    std::vector<std::unique_ptr<char>> handles_;
    std::vector<void*> attached_;
};

TEST_F(ShellTest, DispatchTakesTheHandlesManagerAndRefusesOthers)
{
    Calls& calls = NewCalls();
    void* h = Attach(&calls);
    int kind = 0;
    EXPECT_EQ(KyFidoGetDevType(h, &kind), 0u);
    EXPECT_EQ(kind, KY_DEVKIND_KEY_CCID);
    // The address of a local is a non-null handle that was never attached, which tests the lookup
    // itself and not just a null check.
    char other = 0;
    EXPECT_EQ(KyFidoGetDevType(&other, &kind), KY_FIDO_ERR_HANDLE);
    EXPECT_EQ(KyFidoGetDevType(nullptr, &kind), KY_FIDO_ERR_HANDLE);
    EXPECT_EQ(KyFidoReset(nullptr), KY_FIDO_ERR_HANDLE);
    // Handle and output pointer are both bad here and the handle error wins, so for this export
    // the lookup comes first. The next line has a good handle and gets the parameter error.
    EXPECT_EQ(KyFidoGetDevInfo(&other, nullptr), KY_FIDO_ERR_HANDLE);
    EXPECT_EQ(KyFidoGetDevType(h, nullptr), KY_FIDO_ERR_PARAM);
    // Operations the manager does not offer answer "not supported".
    EXPECT_EQ(KyFidoSetUv(h), KY_FIDO_ERR_NOT_SUPPORTED);
    BlkDevInfoTag info{};
    EXPECT_EQ(KyFidoGetDevInfo(h, &info), KY_FIDO_ERR_NOT_SUPPORTED);
    EXPECT_EQ(KyFidoCheckState(), 0u);
}

TEST_F(ShellTest, ArgumentChecksThatComeBeforeTheLookup)
{
    Calls& calls = NewCalls();
    void* h = Attach(&calls);
    char unknown = 0;
    uint8_t token[32];
    uint32_t tokenLen = sizeof token;
    // The reverse order of the dispatch test: a null PIN with a length of 4 is refused as a
    // parameter error even though the handle is unknown too. The same call with a good handle
    // gives the same code, and the verify count shows that the manager saw neither.
    EXPECT_EQ(KyFidoVerifyPin(&unknown, nullptr, 4, token, &tokenLen), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(KyFidoVerifyPin(h, nullptr, 4, token, &tokenLen), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(calls.verifies, 0);
    EXPECT_EQ(KyFidoFpRename(&unknown, 1, nullptr, token, 0), KY_FIDO_ERR_PARAM);
    const uint8_t pin[] = {'1', '2', '3', '4'};
    EXPECT_EQ(KyFidoVerifyPin(h, pin, 4, token, &tokenLen), 0u);
    EXPECT_EQ(calls.verifies, 1);
    uint32_t state = 9;
    // This export treats a null handle as a bad parameter, and only a non-null unknown one as a
    // bad handle.
    EXPECT_EQ(KyFidoCheckStateH(nullptr, &state), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(KyFidoCheckStateH(&unknown, &state), KY_FIDO_ERR_HANDLE);
}

// A manager whose slots fail the way allocation or a library below can.
class ThrowingManager : public RecordingManager {
public:
    using RecordingManager::RecordingManager;
    // The three slots cover the three kinds of throw: an allocation failure, another standard
    // exception, and a value that is no exception class at all. The first has its own result code,
    // the other two share KYR_EXCEPTION.
    uint32_t FidoReset(void*) override { throw std::bad_alloc(); }
    uint32_t FidoResetPivPGP(void*) override { throw std::runtime_error("escaped"); }
    uint32_t FidoSetUv(void*) override { throw 7; }
};

TEST_F(ShellTest, EscapingExceptionsBecomeResultCodes)
{
    Calls& calls = NewCalls();
    // Attached by hand because Attach creates only a plain RecordingManager. Adding the handle to
    // attached_ afterwards is what gets it closed in TearDown.
    handles_.push_back(std::make_unique<char>());
    void* h = handles_.back().get();
    ASSERT_EQ(AgentAttach(h, new ThrowingManager(&calls)), 0u);
    attached_.push_back(h);
    EXPECT_EQ(KyFidoReset(h), KYR_NO_MEMORY);
    EXPECT_EQ(KyFidoResetPivPGP(h), KYR_EXCEPTION);
    EXPECT_EQ(KyFidoSetUv(h), KYR_EXCEPTION);
    // The handle stays usable after a slot failed.
    EXPECT_EQ(KyFidoSetting(h, 1, 1, 1), 0u);
}

// The shell's own exports (settings, seeds, device type) call the manager too.
class ShellSlotsThrow : public RecordingManager {
public:
    using RecordingManager::RecordingManager;
    // Seed writes in Base32 and hex and the seed deletion all end in this one slot, so the test
    // expects the same out-of-memory code from each of those exports.
    uint32_t FidoFlashSeed(void*, const uint8_t*, uint32_t, uint32_t) override { throw std::bad_alloc(); }
    uint32_t FidoSetting(void*, uint32_t) override { throw std::runtime_error("escaped"); }
    KyDevKind FidoGetDevType() override { throw 7; }
};

TEST_F(ShellTest, EscapingExceptionsLeaveNoShellExport)
{
    Calls& calls = NewCalls();
    handles_.push_back(std::make_unique<char>());
    void* h = handles_.back().get();
    ASSERT_EQ(AgentAttach(h, new ShellSlotsThrow(&calls)), 0u);
    attached_.push_back(h);
    int kind = -1;
    // The type slot returns a kind and not a result code, so a throw is the one way it can fail,
    // and the export has to turn that into a code itself.
    EXPECT_EQ(KyFidoGetDevType(h, &kind), KYR_EXCEPTION);
    EXPECT_EQ(KyFidoSetting(h, 1, 0, 1), KYR_EXCEPTION);
    // The seed texts have to decode correctly. A malformed one would be refused before the
    // throwing slot is reached, and the test would no longer cover the exception path.
    EXPECT_EQ(KyFidoFlashSeed(h, "MZXW6YTBOI", 10, 0), KYR_NO_MEMORY);
    EXPECT_EQ(KyFidoFlashSeedExt(h, "0aFf", 4, 1, 0), KYR_NO_MEMORY);
    EXPECT_EQ(KyFidoFlashSeedExt(h, "MZXW6YTBOI", 10, 0, 0), KYR_NO_MEMORY);
    EXPECT_EQ(KyFidoDelSeed(h), KYR_NO_MEMORY);
    // The handle is still in the table and closes normally.
    uint8_t pin[4] = {'1', '2', '3', '4'};
    EXPECT_EQ(KyFidoVerifyPin(h, pin, 4, nullptr, nullptr), 0u);
    EXPECT_EQ(calls.verifies, 1);
}

TEST_F(ShellTest, AFullTableRefusesAndFreesTheManager)
{
    Calls& calls = NewCalls();
    // All these managers share one Calls, so its destroyed count covers the whole table and must
    // stay 0 until an entry is closed.
    for (int i = 0; i < kHandleTableSize; ++i) Attach(&calls);
    EXPECT_EQ(calls.destroyed, 0);
    Calls& extra = NewCalls();
    handles_.push_back(std::make_unique<char>());
    EXPECT_EQ(AgentAttach(handles_.back().get(), new RecordingManager(&extra)), kErrHandleTableFull);
    EXPECT_EQ(extra.destroyed, 1) << "the manager the table could not take is freed";
    EXPECT_EQ(KyFidoReset(handles_.back().get()), KY_FIDO_ERR_HANDLE);
    // A freed entry takes the next one.
    ASSERT_EQ(KyFidoDisconnect(attached_.back()), 0u);
    // Already closed above, so it is taken off the list that TearDown closes.
    attached_.pop_back();
    EXPECT_EQ(calls.destroyed, 1);
    Attach(&extra);
    // Still 1 from the refused manager: the one just attached to the freed entry shares the record
    // and is alive.
    EXPECT_EQ(extra.destroyed, 1);
}

// A manager that counts the slots whose stated lengths the exports bound.
class CountingManager : public RecordingManager {
public:
    // The counter belongs to the test body, which has returned by the time TearDown deletes the
    // manager. That is fine as long as the destructor does not touch reached_.
    CountingManager(Calls* calls, int* reached) : RecordingManager(calls), reached_(reached) {}
    uint32_t FidoSetUvState(void*, const uint8_t*, uint32_t) override { return Reach(); }
    uint32_t FidoSetMixMinPinLen(void*, int, const uint8_t*, uint32_t) override { return Reach(); }
    uint32_t FidoSetMinPinLen(void*, int, const uint8_t*, uint32_t) override { return Reach(); }
    uint32_t FidoFpRename(void*, uint8_t, const char*, const uint8_t*, uint32_t) override { return Reach(); }
    uint32_t FidoFpEnum(void*, BlkFpEnumInfoTag*, const uint8_t*, uint32_t) override { return Reach(); }
    uint32_t FidoFpEnroll(void*, uint8_t, const char*, const uint8_t*, uint32_t) override { return Reach(); }
    uint32_t FidoFpDelete(void*, uint8_t, const uint8_t*, uint32_t) override { return Reach(); }
    uint32_t OTPSetFpVerifyState(void*, const uint8_t*, uint32_t, int) override { return Reach(); }
    uint32_t OTPChangePin(void*, const uint8_t*, uint32_t, const uint8_t*, uint32_t) override { return Reach(); }
    uint32_t OTPVerifyPin(void*, const uint8_t*, uint32_t) override { return Reach(); }
    uint32_t OTPDeletePin(void*, const uint8_t*, uint32_t) override { return Reach(); }
    uint32_t OTPSetFpAuthState(void*, uint8_t, const uint8_t*, uint32_t) override { return Reach(); }

private:
    uint32_t Reach()
    {
        // All bounded slots count in one place, so the test can tell "stopped at the export" from
        // "reached the manager" without knowing which slot a case uses.
        ++*reached_;
        return 0x4242;
    }
    int* reached_;
};

TEST_F(ShellTest, StatedLengthsOverTheirLimitStopAtTheExport)
{
    // Tokens are at most 32 bytes; an OTP password at most 188.
    static const uint8_t data[200] = {};
    // The buffer behind d has 200 bytes, more than the largest limit plus one (189), so the calls
    // at and just over a limit state lengths that really exist.
    const uint8_t* d = data;
    struct Case {
        const char* what;
        uint32_t limit;
        // A plain function pointer: the lambdas below capture nothing, so the handle, data and
        // length have to come in as parameters.
        uint32_t (*call)(void* h, const uint8_t* d, uint32_t len);
    } cases[] = {
        {"KyFidoSetUvState", 32, [](void* h, const uint8_t* d, uint32_t n) { return KyFidoSetUvState(h, d, n); }},
        {"FidoSetMixMinPinLen", 32,
         [](void* h, const uint8_t* d, uint32_t n) { return FidoSetMixMinPinLen(h, 6, d, n); }},
        {"FidoSetMinPinLen", 32,
         [](void* h, const uint8_t* d, uint32_t n) { return FidoSetMinPinLen(h, 6, d, n); }},
        {"KyFidoFpRename", 32, [](void* h, const uint8_t* d, uint32_t n) { return KyFidoFpRename(h, 1, "a", d, n); }},
        {"KyFidoFpEnum", 32,
         [](void* h, const uint8_t* d, uint32_t n) {
             BlkFpEnumInfoTag list;
             return KyFidoFpEnum(h, &list, d, n);
         }},
        {"KyFidoFpEnroll", 32, [](void* h, const uint8_t* d, uint32_t n) { return KyFidoFpEnroll(h, 0, "a", d, n); }},
        {"KyFidoFpDelete", 32, [](void* h, const uint8_t* d, uint32_t n) { return KyFidoFpDelete(h, 1, d, n); }},
        {"KyOTPSetFpVerifyState", 32,
         [](void* h, const uint8_t* d, uint32_t n) { return KyOTPSetFpVerifyState(h, d, n, 1); }},
        {"KyOTPChangePin (old)", 188,
         [](void* h, const uint8_t* d, uint32_t n) { return KyOTPChangePin(h, d, n, d, 4); }},
        {"KyOTPVerifyPin", 188, [](void* h, const uint8_t* d, uint32_t n) { return KyOTPVerifyPin(h, d, n); }},
        {"KyOTPDeletePin", 188, [](void* h, const uint8_t* d, uint32_t n) { return KyOTPDeletePin(h, d, n); }},
        {"KyOTPSetFpAuthState", 188,
         [](void* h, const uint8_t* d, uint32_t n) { return KyOTPSetFpAuthState(h, 1, d, n); }},
    };
    Calls& calls = NewCalls();
    int reached = 0;
    handles_.push_back(std::make_unique<char>());
    void* h = handles_.back().get();
    ASSERT_EQ(AgentAttach(h, new CountingManager(&calls, &reached)), 0u);
    attached_.push_back(h);
    for (const Case& c : cases) {
        reached = 0;
        // One over the limit catches a comparison that is off by one. The largest 32-bit value
        // catches a check whose arithmetic wraps around.
        EXPECT_EQ(c.call(h, d, c.limit + 1), KY_FIDO_ERR_PARAM) << c.what;
        EXPECT_EQ(c.call(h, d, 0xFFFFFFFFu), KY_FIDO_ERR_PARAM) << c.what;
        EXPECT_EQ(reached, 0) << c.what << ": nothing reaches the manager";
        // The limit itself is allowed, and the manager's own value has to come back, so a refusal
        // for some other reason does not count as a pass.
        EXPECT_EQ(c.call(h, d, c.limit), 0x4242u) << c.what;
        EXPECT_EQ(reached, 1) << c.what;
    }
}

TEST_F(ShellTest, HexSeedIsReadNoFurtherThanItsStatedLength)
{
    // Digits with no NUL after them: the read must stop at textLen.
    const char digits[] = {'0', 'a', 'F', 'f'};
    // A heap block of exactly four bytes, so a memory checker can report a read of even one byte
    // past the digits.
    std::unique_ptr<char[]> text(new char[sizeof digits]);
    memcpy(text.get(), digits, sizeof digits);
    Calls& calls = NewCalls();
    void* h = Attach(&calls);
    EXPECT_EQ(KyFidoFlashSeedExt(h, text.get(), 4, 1, 6), 0x4242u);
    EXPECT_EQ(calls.seed, (Bytes{0x0A, 0xFF}));
    // Half the length on the same text: only "0a" may be read, giving one byte and not two.
    EXPECT_EQ(KyFidoFlashSeedExt(h, text.get(), 2, 1, 6), 0x4242u);
    EXPECT_EQ(calls.seed, (Bytes{0x0A}));
}

TEST_F(ShellTest, DisconnectTwiceAnswersZeroThenOne)
{
    Calls& calls = NewCalls();
    void* h = Attach(&calls);
    // The test closes the handle itself, so TearDown must not try again.
    attached_.clear();
    EXPECT_EQ(KyFidoDisconnect(h), 0u);
    EXPECT_EQ(calls.disconnects, 1);
    EXPECT_EQ(KyFidoDisconnect(h), KY_FIDO_ERR_HANDLE);
    // Unchanged, because the first call removed the entry before the second looked it up; the
    // manager is told of a disconnect once.
    EXPECT_EQ(calls.disconnects, 1);
    EXPECT_EQ(KyFidoReset(h), KY_FIDO_ERR_HANDLE);
}

TEST_F(ShellTest, InterfaceFlagsTable)
{
    Calls& calls = NewCalls();
    void* h = Attach(&calls);
    struct Case {
        int fido, otp, ccid;
        // An argument of 0 sets its bit, and any other value, negative ones included, leaves it
        // clear: fido is 1, otp is 2, ccid is 4. So 1, 0, 5 gives 2, and three zeros give 1 + 2 +
        // 4 = 7.
        uint32_t flags;
    } cases[] = {{0, 0, 0, 7}, {1, 1, -1, 0}, {1, 0, 5, 2}, {0, 1, 1, 1}, {1, 1, 0, 4}};
    for (const Case& c : cases) {
        EXPECT_EQ(KyFidoSetting(h, c.fido, c.otp, c.ccid), 0u);
        EXPECT_EQ(calls.settingFlags, c.flags) << c.fido << c.otp << c.ccid;
    }
    EXPECT_EQ(KyFidoSetting(nullptr, 0, 0, 0), KY_FIDO_ERR_HANDLE);
}

// 104 Base32 characters with one "=" make 64 bytes; without it 65.
std::string Base32Of64Bytes() { return std::string(102, 'A') + "Q="; }

TEST_F(ShellTest, Base32SeedWritesTable)
{
    struct Case {
        const char* what;
        std::string text;
        int textLenDelta;  // textLen = text size + delta
        uint32_t result;
        // Bytes follow from 5 bits a character, rounded down: 104 characters give 65, 10 give 6,
        // and 7 give 4. Nine characters are refused because the ninth brings only 5 bits, too few
        // for another byte. Refused cases expect 0 bytes.
        size_t bytes;
    } cases[] = {
        {"64 bytes", Base32Of64Bytes(), 0, 0x4242, 64},
        {"65 bytes", std::string(104, 'A'), 0, KY_FIDO_ERR_PARAM, 0},
        {"rfc vector", "MZXW6YTBOI======", 0, 0x4242, 6},
        {"lower case", "mzxw6ytboi", 0, 0x4242, 6},
        {"stops at a bad character", "MZXW6YTB0I", 0, KY_FIDO_ERR_PARAM, 0},
        {"dangling character", "MZXW6YTBO", 0, KY_FIDO_ERR_PARAM, 0},
        {"empty", "", 0, KY_FIDO_ERR_PARAM, 0},
        {"length runs past the text", "MZXW6YTB", 4, KY_FIDO_ERR_PARAM, 0},
        {"length shorter than the text", "MZXW6YTBOI", -3, 0x4242, 4},  // MZXW6YT: 4 bytes
    };
    for (const Case& c : cases) {
        // A fresh record for each case makes seedWrites a count for that case alone. The handles
        // stay attached until TearDown, though: nine cases with two handles each and one more at
        // the end use 19 table entries, so added cases have to fit in kHandleTableSize.
        Calls& calls = NewCalls();
        void* h = Attach(&calls);
        // Added as signed numbers so that a negative delta works: 10 - 3 states 7.
        uint32_t textLen = static_cast<uint32_t>(static_cast<int>(c.text.size()) + c.textLenDelta);
        EXPECT_EQ(KyFidoFlashSeed(h, c.text.c_str(), textLen, 0x0106), c.result) << c.what;
        // A refused text must not reach the manager at all, so a bad seed cannot replace or clear
        // the stored one.
        EXPECT_EQ(calls.seedWrites, c.result == 0x4242 ? 1 : 0) << c.what;
        EXPECT_EQ(calls.seed.size(), c.bytes) << c.what;
        if (c.result == 0x4242) {
            EXPECT_EQ(calls.seedFlags, 0x0106u) << c.what;
        }
        // The Ext form with bHex 0 is the same write.
        Calls& ext = NewCalls();
        void* h2 = Attach(&ext);
        EXPECT_EQ(KyFidoFlashSeedExt(h2, c.text.c_str(), textLen, 0, 8), c.result) << c.what;
        EXPECT_EQ(ext.seed, calls.seed) << c.what;
    }
    Calls& calls = NewCalls();
    void* h = Attach(&calls);
    // The table compares only sizes; this known vector checks the decoded bytes themselves.
    EXPECT_EQ(KyFidoFlashSeed(h, "MZXW6YTBOI======", 16, 0), 0x4242u);
    EXPECT_EQ(calls.seed, (Bytes{'f', 'o', 'o', 'b', 'a', 'r'}));
    EXPECT_EQ(KyFidoFlashSeed(h, nullptr, 4, 0), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(KyFidoFlashSeed(nullptr, "MZXW6YTB", 8, 0), KY_FIDO_ERR_HANDLE);
}

TEST_F(ShellTest, Base32SeedIsReadNoFurtherThanTheLongestSeed)
{
    // The text ends where an unreadable page begins, with no NUL after it:
    // a read past the longest seed's text faults.
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // Two pages in one mapping, so the page that is made unreadable is sure to follow directly
    // after the text's page.
    void* area = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    char* guard = static_cast<char*>(area) + page;
    ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
    const std::string longest = Base32Of64Bytes();
    // Places the last character on the last readable byte.
    char* text = guard - longest.size();
    memcpy(text, longest.data(), longest.size());
    Calls& calls = NewCalls();
    void* h = Attach(&calls);
    EXPECT_EQ(KyFidoFlashSeed(h, text, uint32_t(longest.size()), 0), 0x4242u);
    EXPECT_EQ(calls.seed.size(), 64u);
    // The text holds 104 characters, so 105 is the first length that is too long. The others check
    // that a large stated length is refused too and does not lead a read into the guard page.
    for (uint32_t textLen : {105u, 4096u, 0xFFFFFFFFu}) {
        EXPECT_EQ(KyFidoFlashSeed(h, text, textLen, 0), KY_FIDO_ERR_PARAM) << textLen;
        EXPECT_EQ(KyFidoFlashSeedExt(h, text, textLen, 0, 0), KY_FIDO_ERR_PARAM) << textLen;
    }
    // 105 characters: refused for their length, not read to the end.
    EXPECT_EQ(KyFidoFlashSeed(h, text - 1, 105, 0), KY_FIDO_ERR_PARAM);
    // Only the first call, with the exact length, wrote a seed.
    EXPECT_EQ(calls.seedWrites, 1);
    munmap(area, 2 * page);
}

TEST_F(ShellTest, HexSeedWritesTable)
{
    struct Case {
        const char* what;
        std::string text;
        uint32_t result;
        Bytes bytes;
    } cases[] = {
        {"64 bytes", std::string(128, 'a'), 0x4242, Bytes(64, 0xAA)},
        {"65 bytes", std::string(130, '0'), KY_FIDO_ERR_PARAM, {}},
        {"odd digit count", std::string(129, '1'), KY_FIDO_ERR_PARAM, {}},
        {"bad digit", "00112g", KY_FIDO_ERR_PARAM, {}},
        {"mixed case", "0aFf", 0x4242, {0x0A, 0xFF}},
        {"empty", "", KY_FIDO_ERR_PARAM, {}},
    };
    for (const Case& c : cases) {
        Calls& calls = NewCalls();
        void* h = Attach(&calls);
        // The stated length of 999 is far longer than any of the texts, so here the terminating
        // NUL ends the read and the hex form accepts that. The Base32 form refuses a length that
        // runs past its text.
        EXPECT_EQ(KyFidoFlashSeedExt(h, c.text.c_str(), 999, 1, 6), c.result) << c.what;
        // Refused cases expect the record's seed to be still empty.
        EXPECT_EQ(calls.seed, c.bytes) << c.what;
        EXPECT_EQ(calls.seedWrites, c.result == 0x4242 ? 1 : 0) << c.what;
    }
}

TEST_F(ShellTest, DeleteSeedWritesAnEmptySeed)
{
    Calls& calls = NewCalls();
    // Filled beforehand so that an empty seed afterwards proves a write with length 0, not just an
    // untouched record.
    calls.seed = {1, 2, 3};
    void* h = Attach(&calls);
    EXPECT_EQ(KyFidoDelSeed(h), 0x4242u);
    EXPECT_EQ(calls.seedWrites, 1);
    EXPECT_TRUE(calls.seed.empty());
    EXPECT_EQ(calls.seedFlags, 0u);
}

TEST(ShellFilters, EnumerationNeedsBothFilters)
{
    char names[64];
    uint32_t len = sizeof names;
    // Setting null filters succeeds; the error appears only at the enumeration. The filters stay
    // set between calls, so each of these tests sets its own first, and the second call here shows
    // that one filter alone is not enough.
    EXPECT_EQ(KyFidoInit(nullptr, nullptr), 0u);
    EXPECT_EQ(KyFidoEnumDev(names, &len), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(KyFidoInit([](uint32_t) -> uint32_t { return 0; }, nullptr), 0u);
    EXPECT_EQ(KyFidoEnumDev(names, &len), KY_FIDO_ERR_PARAM);
}

// No HID interface passes the filter and no pcscd answers: the list is one
// zero byte, and nothing waits for a second HID scan.
TEST(ShellFilters, NoDeviceListsOneZeroByte)
{
    // Both variables are set so that the result does not depend on the machine: no simulated bus
    // is named, and the smart card client is pointed at a socket that does not exist.
    unsetenv("KY_SIMKEY_SOCKET");
    setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/ky-test/pcscd.comm", 1);
    // The first filter returns 1 and so turns down each HID interface; the second would accept any
    // card.
    EXPECT_EQ(KyFidoInit([](uint32_t) -> uint32_t { return 1; }, [](const uint8_t*, uint32_t) -> uint32_t { return 0; }),
              0u);
    char names[16];
    // The fill shows how far the call writes: the first byte becomes 0 and the second has to
    // remain x.
    memset(names, 'x', sizeof names);
    uint32_t len = sizeof names;
    ASSERT_EQ(KyFidoEnumDev(names, &len), 0u);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(names[0], '\0');
    EXPECT_EQ(names[1], 'x');
    // Even the empty list needs one byte, so a capacity of 0 is too small. len stays 0 here and
    // does not report the size needed.
    len = 0;
    EXPECT_EQ(KyFidoEnumDev(names, &len), KY_FIDO_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 0u);
    // len is still 0 from above, so a null buffer is reported as a bad parameter before its size
    // is looked at.
    EXPECT_EQ(KyFidoEnumDev(nullptr, &len), KY_FIDO_ERR_PARAM);
}

// ---- Connect against a fake key on the simulated HID socket ----

class ShellConnectTest : public FakeKeyTest {};

TEST_F(ShellConnectTest, KindFollowsTheNameAndReaderModeForcesKind4)
{
    void* fido = nullptr;
    void* vendor = nullptr;
    ASSERT_EQ(KyFidoConnect(FidoPath().c_str(), &fido), 0u);
    // Mode 0 of the extended connect is expected to pick the manager from the name, just as the
    // plain connect does.
    ASSERT_EQ(KyFidoConnectExt(VendorPath().c_str(), &vendor, 0), 0u);
    int kind = 0;
    EXPECT_EQ(KyFidoGetDevType(fido, &kind), 0u);
    EXPECT_EQ(kind, KY_DEVKIND_FIDO_HID);
    EXPECT_EQ(KyFidoGetDevType(vendor, &kind), 0u);
    EXPECT_EQ(kind, KY_DEVKIND_VENDOR_HID);
    // Starts at a value other than the expected 0, so the check below proves that the call wrote
    // it. state does the same with 9 and an expected 1.
    uint8_t flag = 7;
    EXPECT_EQ(KyEnableAppletSet(fido, &flag), 0u);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(KyGetAppletState(fido, &flag, &flag), KY_FIDO_ERR_NOT_SUPPORTED);
    uint32_t state = 9;
    EXPECT_EQ(KyFidoCheckStateH(fido, &state), 0u);
    EXPECT_EQ(state, 1u);
    EXPECT_EQ(KyFidoDisconnect(fido), 0u);
    EXPECT_EQ(KyFidoDisconnect(vendor), 0u);
    // The handle's entry is gone after the disconnect, so this is a handle error and not a state
    // of 0.
    EXPECT_EQ(KyFidoCheckStateH(fido, &state), KY_FIDO_ERR_HANDLE);
    // Reader mode opens any name through PC/SC: a HID path is no reader there
    // (and here no pcscd answers at all).
    setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/ky-test/pcscd.comm", 1);
    void* reader = nullptr;
    // The code is the smart card service's own, which shows that the mode sent a HID path to PC/SC
    // instead of the HID manager, and that the connect passes such codes on unchanged.
    EXPECT_EQ(KyFidoConnectExt(FidoPath().c_str(), &reader, static_cast<int>(KY_CONNECT_MODE_READER)), 0x8010001Du)
        << "SCARD_E_NO_SERVICE";
    EXPECT_EQ(reader, nullptr);
    EXPECT_EQ(KyFidoConnect(nullptr, &reader), KY_FIDO_ERR_PARAM);
    EXPECT_EQ(KyFidoConnect(FidoPath().c_str(), nullptr), KY_FIDO_ERR_PARAM);
}

TEST_F(ShellConnectTest, ThirtyThirdDeviceIsRefusedWithoutTouchingIt)
{
    std::vector<void*> handles;
    for (int i = 0; i < kHandleTableSize; ++i) {
        void* h = nullptr;
        // The same path is opened each time: an entry belongs to a connection and not to a device,
        // so one fake key is enough to fill the table.
        ASSERT_EQ(KyFidoConnect(VendorPath().c_str(), &h), 0u) << i;
        handles.push_back(h);
    }
    // Forgets the traffic of the successful connects, so any feature write found below could only
    // come from the refused one.
    server_.ClearRecords();
    void* extra = nullptr;
    EXPECT_EQ(KyFidoConnect(VendorPath().c_str(), &extra), kErrHandleTableFull);
    EXPECT_EQ(extra, nullptr);
    // Shows that the table is checked for room before the device is spoken to; a check made only
    // at the attach would leave writes here.
    EXPECT_TRUE(server_.FeatureWrites().empty()) << "the 33rd device was not probed";
    EXPECT_EQ(KyFidoDisconnect(handles.back()), 0u);
    handles.pop_back();
    ASSERT_EQ(KyFidoConnect(VendorPath().c_str(), &extra), 0u) << "a freed entry is used again";
    handles.push_back(extra);
    // Closes every connection, the reused entry included, so the table is empty again for the
    // tests that follow.
    for (void* h : handles) EXPECT_EQ(KyFidoDisconnect(h), 0u);
}

TEST_F(ShellConnectTest, DeviceThatCannotBeOpenedPassesTheErrorThrough)
{
    void* h = nullptr;
    // A well-formed path for a device that cannot be opened, so the failure comes from the
    // platform layer and not from parsing the name. Its code must arrive unchanged, and the handle
    // must stay null.
    std::string path = kyplat::HidMakePath(kTestVid, kTestPid, 1, "simkey&9");
    EXPECT_EQ(KyFidoConnect(path.c_str(), &h), kyplat::kHidErrFileNotFound);
    EXPECT_EQ(h, nullptr);
}

} // namespace
