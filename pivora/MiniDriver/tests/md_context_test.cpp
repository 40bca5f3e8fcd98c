// The minidriver's context through the host harness, on both of the simulated
// key's cards: CardAcquireContext's checks and table, no-card mode, a card
// handle replaced by the host, and CardDeleteContext.
#include <string.h>

#include "MdFixture.h"

// Inside mdtest, whose DWORD and friends are the interface's, not pcsc-lite's.
namespace mdtest {
namespace {

using namespace kymd;

// The class adds nothing to MdTokenTest; it gives these cases a suite of their own, which the
// instantiation at the end runs once for each simulated card.
class MdContextTest : public MdTokenTest {};

// One CardAcquireContext case: how the host's table is spoilt, and the answer.
struct AcquireCase {
    const char* what;
    DWORD version;
    DWORD flags;
    // A plain function pointer, so a row's lambda can't capture anything. It runs after Connect
    // has prepared a good table and just before the acquire, so what it changes is what
    // CardAcquireContext sees.
    void (*spoil)(CARD_DATA& d);
    DWORD expected;
    DWORD versionAfter;  // checked on success
};

// For rows where the version or the flags alone decide the answer. With it the loop can call spoil
// without testing for null.
void Keep(CARD_DATA&) {}

// A failing row departs from a good call in one respect, so its error code can be pinned on that
// one check. The flag 1 row with version 6 fails while the last row passes flag 1 with version 7,
// so there the version makes the difference. In failing rows versionAfter is 0 and is not read.
const AcquireCase kAcquireCases[] = {
    {"version 7", 7, 0, Keep, 0, 7},
    {"version 8 is lowered to 7", 8, 0, Keep, 0, 7},
    {"version 6", 6, 0, Keep, 0, 6},
    {"version 5", 5, 0, Keep, 0, 5},
    {"version 4", 4, 0, Keep, 0, 4},
    {"version 3", 3, 0, Keep, ERROR_REVISION_MISMATCH, 0},
    {"no-card flag with version 6", 6, 1, Keep, scard::E_INVALID_PARAMETER, 0},
    {"flags 2 with version 7", 7, 2, Keep, scard::E_INVALID_PARAMETER, 0},
    {"ATR starting with 00", 7, 0, [](CARD_DATA& d) { d.pbAtr[0] = 0x00; }, scard::E_UNKNOWN_CARD, 0},
    {"ATR starting with FF", 7, 0, [](CARD_DATA& d) { d.pbAtr[0] = 0xFF; }, scard::E_UNKNOWN_CARD, 0},
    {"cbAtr 2", 7, 0, [](CARD_DATA& d) { d.cbAtr = 2; }, scard::E_INVALID_PARAMETER, 0},
    {"cbAtr 34", 7, 0, [](CARD_DATA& d) { d.cbAtr = 34; }, scard::E_INVALID_PARAMETER, 0},
    {"no ATR", 7, 0, [](CARD_DATA& d) { d.pbAtr = nullptr; }, scard::E_INVALID_PARAMETER, 0},
    {"no card name", 7, 0, [](CARD_DATA& d) { d.pwszCardName = nullptr; }, scard::E_INVALID_PARAMETER, 0},
    {"no card handle", 7, 0, [](CARD_DATA& d) { d.hScard = 0; }, scard::E_INVALID_HANDLE, 0},
    {"no PC/SC context", 7, 0, [](CARD_DATA& d) { d.hSCardCtx = 0; }, scard::E_INVALID_HANDLE, 0},
    {"no allocator", 7, 0, [](CARD_DATA& d) { d.pfnCspAlloc = nullptr; }, scard::E_INVALID_PARAMETER, 0},
    {"no reallocator", 7, 0, [](CARD_DATA& d) { d.pfnCspReAlloc = nullptr; }, scard::E_INVALID_PARAMETER, 0},
    {"no free", 7, 0, [](CARD_DATA& d) { d.pfnCspFree = nullptr; }, scard::E_INVALID_PARAMETER, 0},
    {"no-card mode skips the card checks", 7, 1,
     [](CARD_DATA& d) {
         // The rows above refuse a null ATR, a missing card name and zero handles when the flags
         // are 0. Here they are all missing together and flag 1 must still let the acquire
         // through, so a check moved ahead of the flag test would show up here.
         d.pbAtr = nullptr;
         d.cbAtr = 0;
         d.hScard = 0;
         d.hSCardCtx = 0;
         d.pwszCardName = nullptr;
     },
     0, 7},
};

// Each row connects afresh with its own version, spoils the table, acquires and compares the code.
// It then checks what happened to the vendor pointer, which is set on success and left alone on
// failure, and that no allocation stays behind in either case.
TEST_P(MdContextTest, AcquireContextAnswersEachCaseAsTheTableSays)
{
    for (const AcquireCase& c : kAcquireCases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Connect(c.version));
        // A copy, because two rows overwrite pbAtr[0] and should change only this row's bytes. It
        // is declared inside the loop body so that it outlives the acquire and the delete, which
        // both run while the table points at it.
        std::vector<uint8_t> atr = host().Atr();
        host().Data().pbAtr = atr.data();
        c.spoil(host().Data());
        // A marker that is compared but never dereferenced. Being neither null nor a real record,
        // it tells "left alone" apart from "cleared", which a null start value could not do.
        void* const untouched = reinterpret_cast<void*>(0x5A5A);
        host().Data().pvVendorSpecific = untouched;
        const DWORD r = host().Acquire(c.flags);
        EXPECT_EQ(CodeText(r), CodeText(c.expected));
        if (r == 0) {
            EXPECT_EQ(host().Data().dwVersion, c.versionAfter);
            // Two checks are needed: the marker must be gone, and what replaced it must be a
            // record and not null.
            EXPECT_NE(host().Data().pvVendorSpecific, untouched);
            EXPECT_NE(host().Data().pvVendorSpecific, nullptr);
            EXPECT_EQ(host().Delete(), 0u);
            EXPECT_EQ(host().Data().pvVendorSpecific, nullptr);
        } else {
            EXPECT_EQ(host().Data().pvVendorSpecific, untouched) << "a failed acquire leaves the vendor pointer";
            // The marker is no record, so it is taken out before anything later can treat the
            // table as holding a context.
            host().Data().pvVendorSpecific = nullptr;
        }
        // Counted after both branches: on success the delete must have freed the record, and on
        // failure the acquire must have freed whatever it had taken.
        EXPECT_EQ(MdHost::Outstanding(), 0u);
    }
}

// The entries of each version, as CARD_DATA orders them.
struct EntryField {
    const char* name;
    // The byte offset in CARD_DATA. The entries have different function pointer types, and an
    // offset lets one loop handle them all through Field.
    size_t offset;
    DWORD version;     // the first version that has it
    bool hostOwned;    // the host's own callback
    bool unused;       // always null
};

// The name shown in a failure and the offset come from the same token, so a row can't report one
// field while testing another.
#define ENTRY(field, version, host, unused) {#field, offsetof(CARD_DATA, field), version, host, unused}
// For a host of version 6, the rows marked 4, 5 and 6 must be filled, those marked 7 must keep
// their old value, and pfnCspGetDHAgreement must keep it too although it belongs to version 5,
// because it is the host's. A wrong version in a row makes the test expect a write where there is
// none, or the other way round.
const EntryField kEntries[] = {
    ENTRY(pfnCardDeleteContext, 4, false, false),
    ENTRY(pfnCardQueryCapabilities, 4, false, false),
    ENTRY(pfnCardDeleteContainer, 4, false, false),
    ENTRY(pfnCardCreateContainer, 4, false, false),
    ENTRY(pfnCardGetContainerInfo, 4, false, false),
    ENTRY(pfnCardAuthenticatePin, 4, false, false),
    ENTRY(pfnCardGetChallenge, 4, false, false),
    ENTRY(pfnCardAuthenticateChallenge, 4, false, false),
    ENTRY(pfnCardUnblockPin, 4, false, false),
    ENTRY(pfnCardChangeAuthenticator, 4, false, false),
    ENTRY(pfnCardDeauthenticate, 4, false, false),
    ENTRY(pfnCardCreateDirectory, 4, false, false),
    ENTRY(pfnCardDeleteDirectory, 4, false, false),
    ENTRY(pvUnused3, 4, false, true),
    ENTRY(pvUnused4, 4, false, true),
    ENTRY(pfnCardCreateFile, 4, false, false),
    ENTRY(pfnCardReadFile, 4, false, false),
    ENTRY(pfnCardWriteFile, 4, false, false),
    ENTRY(pfnCardDeleteFile, 4, false, false),
    ENTRY(pfnCardEnumFiles, 4, false, false),
    ENTRY(pfnCardGetFileInfo, 4, false, false),
    ENTRY(pfnCardQueryFreeSpace, 4, false, false),
    ENTRY(pfnCardQueryKeySizes, 4, false, false),
    ENTRY(pfnCardSignData, 4, false, false),
    ENTRY(pfnCardRSADecrypt, 4, false, false),
    ENTRY(pfnCardConstructDHAgreement, 4, false, false),
    ENTRY(pfnCardDeriveKey, 5, false, false),
    ENTRY(pfnCardDestroyDHAgreement, 5, false, false),
    ENTRY(pfnCspGetDHAgreement, 5, true, false),
    ENTRY(pfnCardGetChallengeEx, 6, false, false),
    ENTRY(pfnCardAuthenticateEx, 6, false, false),
    ENTRY(pfnCardChangeAuthenticatorEx, 6, false, false),
    ENTRY(pfnCardDeauthenticateEx, 6, false, false),
    ENTRY(pfnCardGetContainerProperty, 6, false, false),
    ENTRY(pfnCardSetContainerProperty, 6, false, false),
    ENTRY(pfnCardGetProperty, 6, false, false),
    ENTRY(pfnCardSetProperty, 6, false, false),
    ENTRY(pfnCspUnpadData, 7, true, false),
    ENTRY(pfnMDImportSessionKey, 7, false, false),
    ENTRY(pfnMDEncryptData, 7, false, false),
    ENTRY(pfnCardImportSessionKey, 7, false, false),
    ENTRY(pfnCardGetSharedKeyHandle, 7, false, false),
    ENTRY(pfnCardGetAlgorithmProperty, 7, false, false),
    ENTRY(pfnCardGetKeyProperty, 7, false, false),
    ENTRY(pfnCardSetKeyProperty, 7, false, false),
    ENTRY(pfnCardDestroyKey, 7, false, false),
    ENTRY(pfnCardProcessEncryptedData, 7, false, false),
    ENTRY(pfnCardCreateContainerEx, 7, false, false),
};
#undef ENTRY

// Returns a reference, so the same helper plants the marker and reads the result. The cast to
// uint8_t* makes the offset count bytes. It relies on a function pointer having the size and
// representation of a void*, as POSIX platforms have.
void*& Field(CARD_DATA& d, const EntryField& e)
{
    return *reinterpret_cast<void**>(reinterpret_cast<uint8_t*>(&d) + e.offset);
}

// Every entry is marked before the acquire, and the marks that survive show what the library did
// not write. Entries past the version and the host's own callbacks must still be marked, the
// unused ones must be null, and the rest must hold something else.
TEST_P(MdContextTest, EachVersionGetsItsEntriesAndNothingPastIt)
{
    // Only compared, never called. It is not null, so an entry set to null can be told from one
    // that was not touched.
    void* const mark = reinterpret_cast<void*>(0xA5A5A5A5);
    for (DWORD version = 4; version <= 8; ++version) {
        SCOPED_TRACE("version " + std::to_string(version));
        ASSERT_TRUE(Connect(version));
        CARD_DATA& d = host().Data();
        for (const EntryField& e : kEntries) Field(d, e) = mark;
        // Past its version a host's table may end: those fields must stay as they were.
        ASSERT_EQ(host().Acquire(), 0u);
        // Read after the acquire, which may lower it: a host that asks with 8 gets 7, and the
        // entries are judged by that 7.
        const DWORD got = d.dwVersion;
        for (const EntryField& e : kEntries) {
            SCOPED_TRACE(e.name);
            void* value = Field(d, e);
            // This test comes first because a host-owned entry must stay marked whatever the
            // version. At version 4, pfnCspGetDHAgreement is spared on both grounds; at version 5
            // only hostOwned spares it.
            if (e.version > got || e.hostOwned) {
                EXPECT_EQ(value, mark) << "written past the version or over the host's own entry";
            } else if (e.unused) {
                // The field held the marker before, so null here means that the library wrote it.
                EXPECT_EQ(value, nullptr);
            } else {
                // Every entry of the version is the library's own function.
                EXPECT_NE(value, mark) << "not filled";
                EXPECT_NE(value, nullptr) << "filled with nothing";
            }
        }
        // The surviving markers are not valid functions, so they are cleared before the table is
        // used again. pfnCardDeleteContext was filled by the acquire and is not affected.
        for (const EntryField& e : kEntries)
            if (Field(d, e) == mark) Field(d, e) = nullptr;
        EXPECT_EQ(host().Delete(), 0u);
    }
}

TEST_P(MdContextTest, AFailedAllocationOfTheRecordIsNotEnoughMemory)
{
    ASSERT_TRUE(Connect());
    MdHost::FailAllocations(1);
    EXPECT_EQ(host().Acquire(), ERROR_NOT_ENOUGH_MEMORY);
    // The failed acquire must not leave a half-built record in the table.
    EXPECT_EQ(host().Data().pvVendorSpecific, nullptr);
}

TEST_P(MdContextTest, DeleteContextOfNothingAndOfNullIsHarmless)
{
    ASSERT_TRUE(Open());
    // Copied out of the table so that the test can call the entry directly, with a null table and
    // again once the context is gone, without the harness in between.
    auto del = host().Data().pfnCardDeleteContext;
    ASSERT_NE(del, nullptr);
    EXPECT_EQ(del(nullptr), scard::E_INVALID_PARAMETER);
    EXPECT_EQ(host().Delete(), 0u);
    // A table without a record: nothing to free.
    EXPECT_EQ(del(&host().Data()), 0u);
}

// The PIN list is read before and after the host swaps its card handle, and must be the same. The
// key size query then goes through a different entry, to show that the context as a whole works
// over the new handle and not just the property call.
TEST_P(MdContextTest, AReplacedCardHandleGetsAFreshTokenOverTheNewHandle)
{
    ASSERT_TRUE(Open());
    DWORD pins = 0;
    ASSERT_EQ(host().GetDword(CP_CARD_LIST_PINS, &pins), 0u);
    std::string error;
    ASSERT_TRUE(host().ReplaceCardHandle(&error)) << error;
    DWORD again = 0;
    EXPECT_EQ(host().GetDword(CP_CARD_LIST_PINS, &again), 0u);
    EXPECT_EQ(again, pins);
    CARD_KEY_SIZES sizes = {};
    sizes.dwVersion = 1;
    EXPECT_EQ(host().Call(&CARD_DATA::pfnCardQueryKeySizes, DWORD(AT_KEYEXCHANGE), DWORD(0), &sizes), 0u);
    EXPECT_EQ(sizes.dwMinimumBitlen, 1024u);
}

// The test has two halves. After a reset the context may fail, but only with the reset code, and a
// new one must read the same serial number. After a removal, calls must fail without a crash, and
// the card is put back at the end.
TEST_P(MdContextTest, ACardResetOrRemovedByAnotherClientIsReportedAndSurvived)
{
    ASSERT_TRUE(Open());
    std::vector<uint8_t> serial;
    ASSERT_EQ(host().GetProperty(CP_CARD_SERIAL_NO, &serial), 0u);

    // Another client resets the card: the host reconnects as Windows does and
    // the context goes on with the card's state read afresh.
    ASSERT_TRUE(key().resetCard(Reader()));
    // pcsc-lite tells the host at its next transaction at the latest; the
    // host reconnects and starts a new context, which reads the card afresh.
    std::vector<uint8_t> out;
    DWORD r = host().GetProperty(CP_CARD_SERIAL_NO, &out);
    // The reset may show up in the first call or may already have been dealt with by the time of a
    // second, so one failure is retried before it counts.
    if (r != 0) r = host().GetProperty(CP_CARD_SERIAL_NO, &out);
    if (r != 0) {
        EXPECT_EQ(CodeText(r), CodeText(DWORD(SCARD_W_RESET_CARD)));
        ASSERT_EQ(host().Reconnect(), SCARD_S_SUCCESS);
    }
    // The context is deleted and acquired again on both paths, so the serial number below comes
    // from a new record even when no call failed.
    EXPECT_EQ(host().Delete(), 0u);
    ASSERT_EQ(host().Acquire(), 0u);
    EXPECT_EQ(host().GetProperty(CP_CARD_SERIAL_NO, &out), 0u);
    EXPECT_EQ(out, serial);

    // The card leaves: calls fail, none crashes, nothing is left allocated.
    ASSERT_EQ(key().control("remove").substr(0, 2), "OK");
    ASSERT_TRUE(key().waitForCard(Reader(), false));
    // Only failure is demanded, not a particular code.
    EXPECT_NE(host().GetProperty(CP_CARD_SERIAL_NO, &out), 0u);
    DWORD pins = 0;
    EXPECT_NE(host().GetDword(CP_CARD_AUTHENTICATED_STATE, &pins), 0u);
    // The card goes back in and is waited for, so that the test ends with the reader in the state
    // it started in.
    ASSERT_EQ(key().control("insert").substr(0, 2), "OK");
    ASSERT_TRUE(key().waitForCard(Reader(), true));
}

// The table is good except for the two zeroed handles, which an acquire with flags 0 refuses with
// E_INVALID_HANDLE. In this mode the acquire passes, constant answers still work, and requests
// that depend on the card give E_UNSUPPORTED_FEATURE.
TEST_P(MdContextTest, NoCardModeAnswersOnlyWhatNeedsNoCard)
{
    ASSERT_TRUE(Connect());
    CARD_DATA& d = host().Data();
    d.hScard = 0;
    d.hSCardCtx = 0;
    ASSERT_EQ(host().Acquire(CARD_SECURE_KEY_INJECTION_NO_CARD_MODE), 0u);

    // Constants need no token.
    CARD_CAPABILITIES caps = {1, 0, 0};
    EXPECT_EQ(host().Call(&CARD_DATA::pfnCardQueryCapabilities, &caps), 0u);
    DWORD value = 0;
    EXPECT_EQ(host().GetDword(CP_KEY_IMPORT_SUPPORT, &value), 0u);
    EXPECT_EQ(value, 0x0Fu);

    // Everything that asks the card is refused, never run on a null token.
    const LPCWSTR needCard[] = {CP_CARD_GUID, CP_CARD_LIST_PINS, CP_CARD_FREE_SPACE, CP_CARD_AUTHENTICATED_STATE,
                                CP_CARD_SERIAL_NO};
    for (LPCWSTR name : needCard) {
        std::vector<uint8_t> out;
        EXPECT_EQ(CodeText(host().GetProperty(name, &out)), CodeText(scard::E_UNSUPPORTED_FEATURE));
    }
    std::vector<uint8_t> out;
    // These two properties take an argument in the flags, a role here and a key type below, so
    // they are asked apart from the loop, which passes none.
    EXPECT_EQ(CodeText(host().GetProperty(CP_CARD_PIN_INFO, &out, ROLE_USER)),
              CodeText(scard::E_UNSUPPORTED_FEATURE));
    EXPECT_EQ(CodeText(host().GetProperty(CP_CARD_KEYSIZES, &out, AT_SIGNATURE)),
              CodeText(scard::E_UNSUPPORTED_FEATURE));
    CARD_KEY_SIZES sizes = {1, 0, 0, 0, 0};
    EXPECT_EQ(CodeText(host().Call(&CARD_DATA::pfnCardQueryKeySizes, DWORD(AT_SIGNATURE), DWORD(0), &sizes)),
              CodeText(scard::E_UNSUPPORTED_FEATURE));
    // Setting is refused like reading. The four bytes are the DWORD value 2 in little-endian
    // order.
    EXPECT_EQ(CodeText(host().SetProperty(CP_CARD_CACHE_MODE, {2, 0, 0, 0})),
              CodeText(scard::E_UNSUPPORTED_FEATURE));
}

// Runs each TEST_P above once for each value in kBothTokens; TokenName makes the suffix that tells
// the runs apart in the output.
INSTANTIATE_TEST_SUITE_P(Tokens, MdContextTest, kBothTokens, TokenName);

}  // namespace
}  // namespace mdtest
