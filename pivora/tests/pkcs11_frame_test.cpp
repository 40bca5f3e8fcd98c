// The PKCS#11 frame in the test process: initialisation and its arguments,
// the error map, the function list, the binding of devices to slots through
// the shared slot table, slot events, and the locks under concurrent calls.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "MiniResult.h"
#include "P11Fixture.h"
#include "P11SharedSlotTable.h"

using namespace ViZevuDorera;
using namespace ViZevuDorera::p11;
using namespace pivtest;

namespace {

// These callbacks report success and do nothing else; CreateMutexCb does not even fill in a
// handle. The start-up test only needs non-null pointers, and MutexCb serves as destroy, lock and
// unlock because all three share its signature.
CK_RV CreateMutexCb(void**) { return CKR_OK; }
CK_RV MutexCb(void*) { return CKR_OK; }

// The table entries as this process sees them (opened for the test's own look).
struct TableView {
    // A constructor cannot use the fatal ASSERT macros, so a failed open is recorded and the test
    // goes on. The null initialiser on shm is applied before this body runs, although the member
    // is declared last.
    TableView() { EXPECT_EQ(SharedSlotTableOpen(&shm), 0u); }
    ~TableView() { KyShareMemClose(shm); }
    // The index counts from zero while slot IDs count from one, so slot 2 is at(1).
    SharedSlotEntry* at(uint32_t i) { return SharedSlotAt(shm, i); }
    KyShareMem* shm = nullptr;
};

// ---- Initialisation ----

struct InitCase {
    const char* name;
    // Which of the four mutex callbacks are passed; a false one goes in as a null pointer.
    bool create, destroy, lock, unlock;
    CK_FLAGS flags;
    bool reserved;
    CK_RV expected;
};

// Each row is a full start and finish, so no row depends on the one before. The callbacks must
// come all together or not at all: two of four, or one of four even with CKF_OS_LOCKING_OK, is
// refused.
TEST_F(P11Test, InitializeArgumentsAreCheckedAsTheStandardAsks)
{
    const InitCase cases[] = {
        {"no callbacks", false, false, false, false, 0, false, CKR_OK},
        {"all four and OS locking", true, true, true, true, CKF_OS_LOCKING_OK, false, CKR_OK},
        {"create and destroy only", true, true, false, false, 0, false, CKR_ARGUMENTS_BAD},
        {"lock only", false, false, true, false, CKF_OS_LOCKING_OK, false, CKR_ARGUMENTS_BAD},
        {"reserved set", false, false, false, false, 0, true, CKR_ARGUMENTS_BAD},
        {"no OS threads", false, false, false, false, CKF_LIBRARY_CANT_CREATE_OS_THREADS, false, CKR_OK},
    };
    // Only its address is used, as a non-null value for pReserved.
    int marker = 0;
    for (const InitCase& c : cases) {
        CK_C_INITIALIZE_ARGS args{};
        args.CreateMutex = c.create ? CreateMutexCb : nullptr;
        args.DestroyMutex = c.destroy ? MutexCb : nullptr;
        args.LockMutex = c.lock ? MutexCb : nullptr;
        args.UnlockMutex = c.unlock ? MutexCb : nullptr;
        args.flags = c.flags;
        args.pReserved = c.reserved ? &marker : nullptr;
        // A non-fatal check lets C_Finalize below run even when this row fails, so a wrongly
        // accepted start is not carried into the next row.
        EXPECT_EQ(C_Initialize(&args), c.expected) << c.name;
        // A refused start leaves the library uninitialised; a good one is finalised once.
        EXPECT_EQ(C_Finalize(nullptr), c.expected == CKR_OK ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED) << c.name;
    }
}

// Neither a second start nor a refused finish may disturb the running library. C_GetInfo
// succeeding after both shows that the state survived, and the last two calls show that one
// C_Finalize ends it however many starts were tried.
TEST_F(P11Test, SecondInitializeAndReservedFinalizeLeaveTheLibraryInitialised)
{
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    int marker = 0;
    EXPECT_EQ(C_Finalize(&marker), CKR_ARGUMENTS_BAD);
    CK_INFO info;
    EXPECT_EQ(C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(P11Test, EveryEntryRefusesBeforeInitializeAndAfterFinalize)
{
    // Round 0 runs in a library that was not started by this test; round 1 repeats the same calls
    // after a complete start and finish, which catches state that C_Finalize leaves behind.
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
            ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
        }
        CK_INFO info;
        CK_ULONG count = 0;
        CK_SLOT_INFO slotInfo;
        CK_TOKEN_INFO tokenInfo;
        CK_SESSION_HANDLE h = 0;
        CK_SESSION_INFO sessionInfo;
        CK_SLOT_ID slot = 0;
        CK_BYTE buf[8];
        CK_UTF8CHAR pin[] = "123456";
        // A braced list is evaluated from left to right, so the calls run in the order written and
        // the index in a failure message gives the position: call 5 is C_OpenSession.
        const CK_RV results[] = {
            C_GetInfo(&info),
            C_GetSlotList(CK_TRUE, nullptr, &count),
            C_GetSlotInfo(1, &slotInfo),
            C_GetTokenInfo(1, &tokenInfo),
            C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr),
            C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h),
            C_CloseSession(0x10001),
            C_CloseAllSessions(1),
            C_GetSessionInfo(0x10001, &sessionInfo),
            C_Login(0x10001, CKU_USER, pin, 6),
            C_Logout(0x10001),
            C_InitToken(1, pin, 6, nullptr),
            C_InitPIN(0x10001, pin, 6),
            C_SetPIN(0x10001, pin, 6, pin, 6),
            C_GenerateRandom(0x10001, buf, sizeof buf),
            C_SeedRandom(0x10001, buf, sizeof buf),
        };
        for (size_t i = 0; i < sizeof results / sizeof results[0]; ++i)
            EXPECT_EQ(results[i], CKR_CRYPTOKI_NOT_INITIALIZED) << "call " << i << " round " << round;
        // Checks placed before the initialisation test still come first.
        EXPECT_EQ(C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
        // Handle 0 is refused as a handle, while 0x10001 in the list above got as far as the
        // initialisation test. The two answers together fix the order of the checks.
        EXPECT_EQ(C_SeedRandom(0, buf, sizeof buf), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(C_GenerateRandom(0, buf, sizeof buf), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(C_GetTokenInfo(1, nullptr), CKR_ARGUMENTS_BAD);
        // The array holds seven bytes with its terminator, so a claimed length of 33 has to be
        // refused before the PIN is read.
        EXPECT_EQ(C_InitPIN(0x10001, pin, 33), CKR_ARGUMENTS_BAD);
        // CKF_SERIAL_SESSION is absent here, which has its own error code. The next call includes
        // it but adds bit 8, which is neither CKF_RW_SESSION (2) nor CKF_SERIAL_SESSION (4), and
        // gets the general argument error.
        EXPECT_EQ(C_OpenSession(1, CKF_RW_SESSION, nullptr, nullptr, &h), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
        EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | 8, nullptr, nullptr, &h), CKR_ARGUMENTS_BAD);
        // Fixed answers, initialised or not.
        EXPECT_EQ(C_GetFunctionStatus(0x10001), CKR_FUNCTION_NOT_PARALLEL);
        EXPECT_EQ(C_CancelFunction(0x10001), CKR_FUNCTION_NOT_PARALLEL);
        EXPECT_EQ(C_GetOperationState(0x10001, nullptr, &count), CKR_FUNCTION_NOT_SUPPORTED);
        EXPECT_EQ(C_SetOperationState(0x10001, buf, 1, 0, 0), CKR_FUNCTION_NOT_SUPPORTED);
        EXPECT_EQ(C_SignEncryptUpdate(0x10001, buf, 1, buf, &count), CKR_FUNCTION_NOT_SUPPORTED);
    }
}

TEST_F(P11Test, AFailedStartLeavesNothingBehind)
{
    // A section of the table's name that is too small for 32 entries.
    KyShareMem* small = nullptr;
    // The section must exist before C_Initialize and stay open during it, so that the library
    // meets this 16-byte one instead of making its own. It is therefore closed only after the last
    // check.
    ASSERT_EQ(KyShareMemOpen("{B2F3B15C-BDFB-4c08-85A9-063A00610FA9}_53544444", 16, &small), 0u);
    EXPECT_EQ(C_Initialize(nullptr), CKR_FUNCTION_FAILED);
    CK_ULONG count = 0;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    // The global mutex must be gone as well: a refused start has to undo the steps it had already
    // completed, not just report the error.
    EXPECT_EQ(Lib().globalMutex, nullptr);
    KyShareMemClose(small);
}

// ---- Error map ----

TEST(P11ErrorMap, RowsOfTheTable)
{
    // For a retry counter the last digit decides: 63C0 has no tries left and means locked, 63C2
    // has two left and means a wrong PIN. PKCS#11 codes such as CKR_USER_TYPE_INVALID pass through
    // unchanged, while an unknown value such as 0x12345678 becomes CKR_FUNCTION_FAILED.
    const struct {
        uint32_t code;
        CK_RV rv;
    } rows[] = {
        {0xE0616A80, CKR_DEVICE_ERROR},   // a status word no row translates
        {0xE0616A82, CKR_DEVICE_ERROR},
        {0xE0616A88, CKR_DEVICE_ERROR},
        {0xE06163C0, CKR_PIN_LOCKED},     // a PIN's retry counter
        {0xE06163C2, CKR_PIN_INCORRECT},
        {0x6060ABCD, CKR_FUNCTION_FAILED},
        {0x60606001, CKR_FUNCTION_FAILED},
        {KY_ERR_NOT_FOUND, CKR_FUNCTION_FAILED},
        {KY_ERR_NO_MEMORY, CKR_HOST_MEMORY},
        {KY_ERR_CARD_FULL, CKR_HOST_MEMORY},
        {KY_ERR_BUFFER_TOO_SMALL, CKR_BUFFER_TOO_SMALL},
        {KY_ERR_AUTH_FAILED, CKR_PIN_INCORRECT},
        {KY_ERR_INVALID_ARG, CKR_ARGUMENTS_BAD},
        {0xE0600010, CKR_TOKEN_NOT_PRESENT},
        {KY_ERR_NOT_SUPPORTED, CKR_FUNCTION_NOT_SUPPORTED},
        {0xE0616982, CKR_USER_NOT_LOGGED_IN},
        {KY_ERR_NOT_INITIALIZED, CKR_CRYPTOKI_NOT_INITIALIZED},
        {0xE0603000, CKR_SLOT_ID_INVALID},
        {0xE0603001, CKR_DEVICE_ERROR},
        {KY_ERR_CANCELLED, CKR_CANCEL},
        {0xE060300E, CKR_SIGNATURE_INVALID},
        {KY_ERR_PIN_BLOCKED, CKR_PIN_LOCKED},
        {0xE0616983, CKR_PIN_LOCKED},
        {KY_ERR_NO_KEY_SLOT, CKR_DEVICE_MEMORY},
        {CKR_OK, CKR_OK},
        {CKR_USER_TYPE_INVALID, CKR_USER_TYPE_INVALID},
        {CKR_FUNCTION_REJECTED, CKR_FUNCTION_REJECTED},
        {0x80000000, 0x80000000},
        {0x12345678, CKR_FUNCTION_FAILED},   // foreign
        {0xFFFFFFFF, CKR_FUNCTION_FAILED},
    };
    for (const auto& row : rows) EXPECT_EQ(mapErrorToCkr(row.code), row.rv) << std::hex << row.code;
    // Every answer is one PKCS#11 defines: no vendor value, whatever the token says.
    for (uint32_t family : {0xE0600000u, 0xE0610000u, 0x60600000u, 0x80610000u})
        for (uint32_t low : {0x0001u, 0x6A88u, 0x6A93u, 0x9000u, 0xFFFFu})
            EXPECT_LT(mapErrorToCkr(family | low), 0x80000000u) << std::hex << (family | low);
}

// ---- Function list ----

TEST(P11FunctionList, VersionAndTheStandardOrderInTheBuiltLibrary)
{
    const std::string path = BuildBinDir() + "/libpivora.so";
    // The shared library is opened as an application would open it. RTLD_NOW makes an unresolved
    // symbol fail here and not at a later call, and RTLD_LOCAL keeps its C_ functions apart from
    // those this test process calls directly.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    ASSERT_NE(get, nullptr);
    EXPECT_EQ(get(nullptr), CKR_ARGUMENTS_BAD);
    CK_FUNCTION_LIST_PTR list = nullptr;
    ASSERT_EQ(get(&list), CKR_OK);
    EXPECT_EQ(list->version.major, 2);
    EXPECT_EQ(list->version.minor, 20);
    const char* names[] = {
        "C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList", "C_GetSlotList", "C_GetSlotInfo",
        "C_GetTokenInfo", "C_GetMechanismList", "C_GetMechanismInfo", "C_InitToken", "C_InitPIN", "C_SetPIN",
        "C_OpenSession", "C_CloseSession", "C_CloseAllSessions", "C_GetSessionInfo", "C_GetOperationState",
        "C_SetOperationState", "C_Login", "C_Logout", "C_CreateObject", "C_CopyObject", "C_DestroyObject",
        "C_GetObjectSize", "C_GetAttributeValue", "C_SetAttributeValue", "C_FindObjectsInit", "C_FindObjects",
        "C_FindObjectsFinal", "C_EncryptInit", "C_Encrypt", "C_EncryptUpdate", "C_EncryptFinal", "C_DecryptInit",
        "C_Decrypt", "C_DecryptUpdate", "C_DecryptFinal", "C_DigestInit", "C_Digest", "C_DigestUpdate",
        "C_DigestKey", "C_DigestFinal", "C_SignInit", "C_Sign", "C_SignUpdate", "C_SignFinal",
        "C_SignRecoverInit", "C_SignRecover", "C_VerifyInit", "C_Verify", "C_VerifyUpdate", "C_VerifyFinal",
        "C_VerifyRecoverInit", "C_VerifyRecover", "C_DigestEncryptUpdate", "C_DecryptDigestUpdate",
        "C_SignEncryptUpdate", "C_DecryptVerifyUpdate", "C_GenerateKey", "C_GenerateKeyPair", "C_WrapKey",
        "C_UnwrapKey", "C_DeriveKey", "C_SeedRandom", "C_GenerateRandom", "C_GetFunctionStatus",
        "C_CancelFunction", "C_WaitForSlotEvent",
    };
    // Ties the array to the bound of 68 used by the loop below; adding or dropping a name stops
    // the build.
    static_assert(sizeof names / sizeof names[0] == 68, "68 entry points");
    // The function pointers follow the version member in the structure, so starting at
    // C_Initialize lets them be read as one array without regard to padding. This relies on
    // function and object pointers having the same size, as dlsym does.
    void* const* entries = reinterpret_cast<void* const*>(&list->C_Initialize);
    // Each position must hold the address exported under that name. Two entries with the same
    // signature could be swapped without a compile error, and this is where it would show. Entry
    // 3, for example, must be the C_GetFunctionList just called.
    for (size_t i = 0; i < 68; ++i) EXPECT_EQ(entries[i], dlsym(lib, names[i])) << names[i];
    // The list lies inside the library, so nothing may read it after this.
    dlclose(lib);
}

// ---- Slots ----

TEST_F(P11Test, SlotListAndSlotInformation)
{
    AddCard("Key 00 00");
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_ULONG n = 0;
    // A null list asks for the count alone. Even with CK_FALSE the answer is 1, not 32: table
    // entries that no device has taken are not reported as slots.
    ASSERT_EQ(C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(Slots(), std::vector<CK_SLOT_ID>{1});
    EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    AddCard("Key 01 00");
    CK_SLOT_ID ids[2] = {};
    // The count is capacity on the way in and the number of slots on the way out. Claiming room
    // for one while two cards are present forces the error, and the count must still come back as
    // 2 so that a caller can retry.
    n = 1;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, ids, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 2u);

    CK_SLOT_INFO info;
    ASSERT_EQ(C_GetSlotInfo(1, &info), CKR_OK);
    EXPECT_EQ(info.flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    // The text fields are padded with spaces and have no terminator, hence the explicit length: 4
    // characters and 60 spaces fill 64 bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 64), "Slot" + std::string(60, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32), "Maker" + std::string(27, ' '));
    EXPECT_EQ(C_GetSlotInfo(5, &info), CKR_SLOT_ID_INVALID);  // never taken: no slot yet, as C_GetTokenInfo says
    // Valid IDs run from 1 to 32, so 0 and 33 are the nearest values outside on either side.
    EXPECT_EQ(C_GetSlotInfo(0, &info), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(C_GetSlotInfo(33, &info), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(C_GetSlotInfo(1, nullptr), CKR_ARGUMENTS_BAD);

    CK_INFO lib;
    ASSERT_EQ(C_GetInfo(&lib), CKR_OK);
    EXPECT_EQ(lib.cryptokiVersion.major, 2);
    EXPECT_EQ(lib.cryptokiVersion.minor, 20);
    EXPECT_EQ(lib.libraryVersion.major, 1);
    EXPECT_EQ(lib.libraryVersion.minor, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(lib.libraryDescription), 32), "Library" + std::string(25, ' '));
}

// Follows one table through each way of choosing an entry, in order of preference: the entry with
// the same name, then an unnamed entry, then a named entry with count 0, and at last refusal. Each
// stage builds on the table left by the one before, so the steps cannot be reordered.
TEST_F(P11Test, SlotChoiceFollowsTheSharedTable)
{
    AddCard("Key 00 00");
    AddCard("Key 01 00");
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(Slots(), (std::vector<CK_SLOT_ID>{1, 2}));
    TableView table;
    EXPECT_STREQ(table.at(0)->name, "Key 00 00");
    EXPECT_EQ(table.at(0)->refCount, 1u);
    EXPECT_STREQ(table.at(1)->name, "Key 01 00");

    // Same name: a card taken out and put back returns to its slot.
    pcsc_.RemoveCard("Key 00 00");
    EXPECT_EQ(Slots(), std::vector<CK_SLOT_ID>{2});
    EXPECT_EQ(table.at(0)->refCount, 0u);
    EXPECT_STREQ(table.at(0)->name, "Key 00 00");  // names are never erased
    AddCard("Key 02 00");  // empty name: the first entry never used
    // The new card gets slot 3 although slot 1 is unoccupied: entry 0 still bears a name, and
    // unnamed entries are used up first.
    EXPECT_EQ(Slots(), (std::vector<CK_SLOT_ID>{2, 3}));
    pcsc_.InsertCard("Key 00 00", kP11Atr);
    EXPECT_EQ(Slots(), (std::vector<CK_SLOT_ID>{1, 2, 3}));

    // Count 0: with every entry named, a new device takes the first entry no process holds.
    pcsc_.RemoveCard("Key 01 00");
    EXPECT_EQ(Slots(), (std::vector<CK_SLOT_ID>{1, 3}));
    {
        // The entries are written under the table's lock, as other processes may share it; the
        // inner braces release it before the next card is added.
        SharedSlotTableLock hold(table.shm);
        // Entries 0 to 2 already have names, so filling 3 to 31 leaves none unnamed. With a count
        // of 1 these look held by other processes, and only entry 1, whose card was removed, can
        // still be claimed.
        for (uint32_t i = 3; i < 32; ++i) {
            KyStrCopy(table.at(i)->name, 260, ("Elsewhere " + std::to_string(i)).c_str());
            table.at(i)->refCount = 1;
        }
    }
    AddCard("Key 03 00");
    EXPECT_EQ(Slots(), (std::vector<CK_SLOT_ID>{1, 2, 3}));
    // Reuse overwrites the old name, so "Key 01 00" has lost its claim to slot 2 from here on.
    EXPECT_STREQ(table.at(1)->name, "Key 03 00");

    // No entry left: the device is refused and never listed.
    AddCard("Key 04 00");
    EXPECT_EQ(Slots(), (std::vector<CK_SLOT_ID>{1, 2, 3}));
}

TEST_F(P11Test, ADuplicateArrivalIsRefusedAndItsReferenceReleased)
{
    AddCard("Key 00 00");
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(Slots(), std::vector<CK_SLOT_ID>{1});
    IMiniToken* bound = Lib().slots[0].token;
    ASSERT_NE(bound, nullptr);
    // The same token announced again: the event's reference is given back.
    bound->AddRef();
    // The current count is read by adding a reference and releasing it again. If the token had k
    // references, the AddRef for the event makes k+1, which is the value of before; once the
    // routine has given that one back, after must be k.
    const uint32_t before = bound->AddRef() - 1;
    bound->Release();
    EXPECT_EQ(DeviceEventRoutine(bound, KY_DEVICE_ARRIVED), KY_ERR_ALREADY_EXISTS);
    const uint32_t after = bound->AddRef() - 1;
    bound->Release();
    EXPECT_EQ(after, before - 1);
    EXPECT_EQ(DeviceEventRoutine(nullptr, KY_DEVICE_ARRIVED), KY_ERR_PARAM);
    // The refused arrival must not have taken a second slot or dropped the existing binding.
    EXPECT_EQ(Slots(), std::vector<CK_SLOT_ID>{1});
}

TEST_F(P11Test, SlotEventsAreReportedOnceEach)
{
    AddCard("Key 00 00");
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slot = 0;
    // A refused call must not use up the event: the arrival at start is still there for the next
    // call.
    EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);  // the arrival at start
    EXPECT_EQ(slot, 1u);
    EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    pcsc_.RemoveCard("Key 00 00");
    // Reset so that the 1 checked below can only come from this call and not from the earlier
    // arrival.
    slot = 0;
    ASSERT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 1u);
    CK_SLOT_INFO info;
    ASSERT_EQ(C_GetSlotInfo(1, &info), CKR_OK);
    // A slot that has been used stays valid after its card is gone: C_GetSlotInfo succeeds and
    // just the token flag is cleared, unlike an ID that was never taken.
    EXPECT_EQ(info.flags & CKF_TOKEN_PRESENT, 0u);
    EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
}

TEST_F(P11Test, TwoProcessesSeeOneSlotIdForOneReader)
{
    AddCard("Key 00 00");
    AddCard("Key 01 00");
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    // The fork comes before either process calls C_Initialize, so the child starts the library
    // itself and inherits no library state from a start made by this test.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The second process sees only the second reader.
        char go;
        // Waits until the parent has bound both readers and so fixed their entries. Without this
        // the child might come first and take slot 1 for the second reader.
        if (read(toChild[0], &go, 1) != 1) _exit(2);
        pcsc_.RemoveReader("Key 00 00");
        CK_SLOT_ID ids[32];
        CK_ULONG n = 32;
        CK_RV rv = C_Initialize(nullptr);
        if (rv == CKR_OK) rv = C_GetSlotList(CK_TRUE, ids, &n);
        // Zero is not a valid slot ID, so it can stand for any failure. The expected answer is 2:
        // numbering per process would give 1 to the child's only reader.
        const CK_SLOT_ID answer = rv == CKR_OK && n == 1 ? ids[0] : 0;
        if (write(fromChild[1], &answer, sizeof answer) != sizeof answer) _exit(3);
        C_Finalize(nullptr);
        // _exit skips the fixture's teardown and the test runner's exit work, which belong to the
        // parent. Status 2 means no start signal arrived, and 3 means the answer could not be
        // written.
        _exit(0);
    }
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(Slots(), (std::vector<CK_SLOT_ID>{1, 2}));
    ASSERT_EQ(write(toChild[1], "g", 1), 1);
    CK_SLOT_ID childSlot = 0;
    ASSERT_EQ(read(fromChild[0], &childSlot, sizeof childSlot), ssize_t(sizeof childSlot));
    int status = 0;
    // The child sends its answer before it calls C_Finalize, so the answer alone does not show
    // that its count is released. Waiting for its exit makes the check of refCount below reliable;
    // the 1 that remains is the parent's own.
    waitpid(child, &status, 0);
    EXPECT_EQ(childSlot, 2u);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    TableView table;
    EXPECT_EQ(table.at(1)->refCount, 1u);  // the child gave its count back at C_Finalize
}

TEST_F(P11Test, InitialiseFinaliseCyclesLeaveTheCountsAtZero)
{
    AddCard("Key 00 00");
    AddCard("Key 01 00");
    TableView table;  // keeps the section, and so its names, alive between the cycles
    // Several rounds make a leak add up: one count lost per cycle would end at 5. The slots must
    // also be the same each time, because the names outlive the cycles.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(Slots(), (std::vector<CK_SLOT_ID>{1, 2}));
        ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    }
    for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(table.at(i)->refCount, 0u) << i;
    EXPECT_STREQ(table.at(0)->name, "Key 00 00");
}

// ---- Locks ----

// Fails the run when a call has not returned in a minute (a deadlock, not a
// slow call: the whole test takes a few seconds).
void Watchdog(const char* what, std::future<void>& done)
{
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not return: deadlock";
        // Returning is no way out either: the destructor of a future from std::async blocks until
        // its thread ends, so the test would hang there.
        std::_Exit(1);  // the stuck threads cannot be joined
    }
}

// One thread blocks for events, two keep listing, and this thread removes and inserts the card. A
// blocked waiter must not hold a lock the listers need, and C_Finalize must be able to wake it.
TEST_F(P11Test, WaiterAndListersNeverDeadlockAndFinalizeReleasesTheWaiter)
{
    AddCard("Key 00 00");
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slot = 0;
    // Takes the arrival out of the way so that the waiter's counter starts from zero changes.
    ASSERT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);  // the arrival at start

    std::atomic<bool> stop{false};
    std::atomic<int> events{0};
    std::atomic<CK_RV> waiterEnd{CKR_OK};
    // std::launch::async forces a real thread. A deferred task would not run until asked for, and
    // Watchdog would take its status for a deadlock.
    auto waiter = std::async(std::launch::async, [&] {
        for (;;) {
            CK_SLOT_ID s = 0;
            CK_RV rv = C_WaitForSlotEvent(0, &s, nullptr);
            if (rv != CKR_OK) {
                waiterEnd = rv;
                return;
            }
            ++events;
        }
    });
    auto lister = [&] {
        while (!stop) {
            CK_SLOT_ID ids[32];
            CK_ULONG n = 32;
            CK_SLOT_INFO info;
            EXPECT_EQ(C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
            // This holds while the card is out too, since slot 1 has been used and stays valid.
            EXPECT_EQ(C_GetSlotInfo(1, &info), CKR_OK);
        }
    };
    auto l1 = std::async(std::launch::async, lister);
    auto l2 = std::async(std::launch::async, lister);
    for (int i = 0; i < 3; ++i) {
        // Each change waits for its event before the next is made, so a removal and an insertion
        // cannot merge into one report. Round i ends at 2i+2 events: in the last round, i = 2, the
        // removal brings the count to 5 and the insertion to 6.
        pcsc_.RemoveCard("Key 00 00");
        while (events.load() < 2 * i + 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pcsc_.InsertCard("Key 00 00", kP11Atr);
        while (events.load() < 2 * i + 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The listers loop until this is set, so it must come before the waits on them.
    stop = true;
    Watchdog("C_GetSlotList/C_GetSlotInfo", l1);
    Watchdog("C_GetSlotList/C_GetSlotInfo", l2);
    EXPECT_EQ(Slots(), std::vector<CK_SLOT_ID>{1});

    // Finalize while the waiter blocks: it returns, and the waiter leaves.
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    Watchdog("C_WaitForSlotEvent", waiter);
    // The value began as CKR_OK, so this code shows that the waiter left through a refused call.
    // It is read only after Watchdog has seen the thread finish.
    EXPECT_EQ(waiterEnd.load(), CKR_CRYPTOKI_NOT_INITIALIZED);
}

}  // namespace
