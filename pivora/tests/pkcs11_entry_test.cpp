// The entry points on a session, as an application meets them: which
// refusal comes first when several apply (the call's own arguments, the
// initialisation test, the session, the checks that need the session), and
// the lines each call writes to the log, in their order.
#include <gtest/gtest.h>

#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "LogLines.h"
#include "P11Fixture.h"

using namespace pivtest;

namespace {

constexpr CK_SESSION_HANDLE kUnknown = 0x00010077;  // a free index on a valid slot

// Holds the arguments for the calls as members, so the lambdas in the case tables can refer to
// them and the pointers inside the mechanisms and templates stay valid for the whole test.
class P11Entry : public P11Test {
protected:
    // The card is added after the base set-up, and C_Initialize is left to the tests, since both
    // first need calls on a library that hasn't been initialised.
    void SetUp() override
    {
        P11Test::SetUp();
        AddCard("Key 00 00");
    }

    // One call, run before C_Initialize (on kUnknown), then on kUnknown and
    // on an open read/write public session.
    struct Case {
        const char* what;
        // Receives the handle to use. The rows for hSession 0 ignore it and pass 0, so their last
        // two columns describe the same call and have the same code.
        std::function<CK_RV(CK_SESSION_HANDLE)> call;
        CK_RV before;
        CK_RV unknown;
        CK_RV open;
    };

    // A mechanism that the library knows but that can't wrap, unwrap or derive here. It gets past
    // the check for unlisted mechanisms, so the refusal that comes after that check can be seen.
    CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
    CK_MECHANISM aesGen = {CKM_AES_KEY_GEN, nullptr, 0};
    CK_MECHANISM ecdh = {CKM_ECDH1_DERIVE, nullptr, 0};
    CK_MECHANISM rsaPair = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    // Expected to give CKR_MECHANISM_INVALID wherever the mechanism check is reached.
    CK_MECHANISM unlisted = {CKM_IDEA_ECB, nullptr, 0};
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE tmpl[1] = {{CKA_CLASS, &cls, sizeof cls}};
    // Claims 4 bytes for a CK_ULONG attribute, which is too short where CK_ULONG has 8. The
    // pointer itself is good, so the length is the only thing wrong.
    CK_ATTRIBUTE shortClass[1] = {{CKA_CLASS, &cls, 4}};
    // Serves as PIN, data, signature and output buffer. Its 40 bytes also cover the PIN length of
    // 33 that some rows pass, so a call that read the whole PIN would stay inside the array.
    CK_BYTE b[40] = {};
    // Passed as an in and out length, so a call may change it. No expected code in the table
    // depends on the value left behind.
    CK_ULONG n = 8;
    CK_OBJECT_HANDLE k = 0, k2 = 0;
    CK_SESSION_INFO info = {};
};

// A refusal that applies before the session is looked up wins over a handle
// that names no session; one checked with the session held comes after it.
TEST_F(P11Entry, RefusalsComeInEachEntryPointsOrder)
{
    // Short names that keep the table readable. kBad is for bad arguments, kMech for a refused
    // mechanism, and the others name the thing that was missing or not found.
    constexpr CK_RV kNotInit = CKR_CRYPTOKI_NOT_INITIALIZED, kBad = CKR_ARGUMENTS_BAD,
                    kNoSession = CKR_SESSION_HANDLE_INVALID, kNoObject = CKR_OBJECT_HANDLE_INVALID,
                    kMech = CKR_MECHANISM_INVALID;
    // The same code in all columns means the check comes before the initialisation test. kNotInit
    // followed by two equal codes puts it after that test but before the session lookup. kNotInit,
    // kNoSession and then another code puts it after the lookup. C_DestroyObject shows two of
    // these: object 0 gives kNoObject in all three states, while object 0x77 gives three different
    // codes.
    const Case cases[] = {
        {"FindObjectsInit hSession 0", [&](CK_SESSION_HANDLE) { return C_FindObjectsInit(0, tmpl, 1); }, kBad, kBad,
         kBad},
        {"FindObjectsInit no template", [&](CK_SESSION_HANDLE h) { return C_FindObjectsInit(h, nullptr, 1); }, kNotInit,
         kBad, kBad},
        {"FindObjectsInit short CK_ULONG",
         [&](CK_SESSION_HANDLE h) { return C_FindObjectsInit(h, shortClass, 1); }, kNotInit,
         CKR_ATTRIBUTE_VALUE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID},
        {"FindObjects no count", [&](CK_SESSION_HANDLE h) { return C_FindObjects(h, &k, 1, nullptr); }, kBad, kBad,
         kBad},
        {"FindObjects idle", [&](CK_SESSION_HANDLE h) { return C_FindObjects(h, &k, 1, &n); }, kNotInit, kNoSession,
         CKR_OPERATION_NOT_INITIALIZED},
        {"FindObjectsFinal hSession 0", [&](CK_SESSION_HANDLE) { return C_FindObjectsFinal(0); }, kBad, kBad, kBad},
        {"FindObjectsFinal idle", [&](CK_SESSION_HANDLE h) { return C_FindObjectsFinal(h); }, kNotInit, kNoSession,
         CKR_OPERATION_NOT_INITIALIZED},
        {"CreateObject hSession 0", [&](CK_SESSION_HANDLE) { return C_CreateObject(0, tmpl, 1, &k); }, kNotInit, kBad,
         kBad},
        {"CreateObject no handle out", [&](CK_SESSION_HANDLE h) { return C_CreateObject(h, tmpl, 1, nullptr); },
         kNotInit, kBad, kBad},
        {"CopyObject hObject 0", [&](CK_SESSION_HANDLE h) { return C_CopyObject(h, 0, tmpl, 1, &k); }, kNotInit,
         kNoObject, kNoObject},
        {"CopyObject no template", [&](CK_SESSION_HANDLE h) { return C_CopyObject(h, 0, nullptr, 1, &k); }, kNotInit,
         kBad, kBad},
        {"CopyObject", [&](CK_SESSION_HANDLE h) { return C_CopyObject(h, 0x77, tmpl, 1, &k); }, kNotInit, kNoSession,
         kNoObject},
        {"DestroyObject hSession 0", [&](CK_SESSION_HANDLE) { return C_DestroyObject(0, 0x77); }, kBad, kBad, kBad},
        {"DestroyObject hObject 0", [&](CK_SESSION_HANDLE h) { return C_DestroyObject(h, 0); }, kNoObject, kNoObject,
         kNoObject},
        {"DestroyObject", [&](CK_SESSION_HANDLE h) { return C_DestroyObject(h, 0x77); }, kNotInit, kNoSession,
         kNoObject},
        {"GetObjectSize no size", [&](CK_SESSION_HANDLE h) { return C_GetObjectSize(h, 0, nullptr); }, kBad, kBad,
         kBad},
        {"GetObjectSize hObject 0", [&](CK_SESSION_HANDLE h) { return C_GetObjectSize(h, 0, &n); }, kNoObject,
         kNoObject, kNoObject},
        {"GetObjectSize", [&](CK_SESSION_HANDLE h) { return C_GetObjectSize(h, 0x77, &n); }, kNotInit, kNoSession,
         kNoObject},
        {"GetAttributeValue hObject 0", [&](CK_SESSION_HANDLE h) { return C_GetAttributeValue(h, 0, tmpl, 1); },
         kNotInit, kNoObject, kNoObject},
        {"GetAttributeValue empty", [&](CK_SESSION_HANDLE h) { return C_GetAttributeValue(h, 0, tmpl, 0); }, kNotInit,
         kBad, kBad},
        {"GetAttributeValue", [&](CK_SESSION_HANDLE h) { return C_GetAttributeValue(h, 0x77, tmpl, 1); }, kNotInit,
         kNoSession, kNoObject},
        {"SetAttributeValue hObject 0", [&](CK_SESSION_HANDLE h) { return C_SetAttributeValue(h, 0, tmpl, 1); },
         kNotInit, kNoObject, kNoObject},
        {"SetAttributeValue", [&](CK_SESSION_HANDLE h) { return C_SetAttributeValue(h, 0x77, tmpl, 1); }, kNotInit,
         kNoSession, kNoObject},
        {"Login user type", [&](CK_SESSION_HANDLE h) { return C_Login(h, 7, b, 6); }, kNotInit,
         CKR_USER_TYPE_INVALID, CKR_USER_TYPE_INVALID},
        {"Login PIN of 33", [&](CK_SESSION_HANDLE h) { return C_Login(h, CKU_USER, b, 33); }, kNotInit,
         CKR_PIN_INCORRECT, CKR_PIN_INCORRECT},
        {"Login no PIN", [&](CK_SESSION_HANDLE h) { return C_Login(h, CKU_USER, nullptr, 6); }, kNotInit, kBad, kBad},
        {"Login context without operation", [&](CK_SESSION_HANDLE h) { return C_Login(h, CKU_CONTEXT_SPECIFIC, b, 6); },
         kNotInit, kNoSession, CKR_USER_TYPE_INVALID},
        {"Logout public", [&](CK_SESSION_HANDLE h) { return C_Logout(h); }, kNotInit, kNoSession,
         CKR_USER_NOT_LOGGED_IN},
        {"InitPIN empty", [&](CK_SESSION_HANDLE h) { return C_InitPIN(h, b, 0); }, kBad, kBad, kBad},
        {"InitPIN public", [&](CK_SESSION_HANDLE h) { return C_InitPIN(h, b, 6); }, kNotInit, kNoSession,
         CKR_USER_NOT_LOGGED_IN},
        {"SetPIN no old PIN", [&](CK_SESSION_HANDLE h) { return C_SetPIN(h, nullptr, 6, b, 6); }, kNotInit,
         kNoSession, kBad},
        {"SetPIN new PIN of 33", [&](CK_SESSION_HANDLE h) { return C_SetPIN(h, b, 6, b, 33); }, kNotInit, kNoSession,
         CKR_PIN_LEN_RANGE},
        {"GenerateKey no mechanism", [&](CK_SESSION_HANDLE h) { return C_GenerateKey(h, nullptr, tmpl, 1, &k); },
         kNotInit, kBad, kBad},
        {"GenerateKey hSession 0", [&](CK_SESSION_HANDLE) { return C_GenerateKey(0, &aesGen, tmpl, 1, &k); }, kNotInit,
         kNoSession, kNoSession},
        {"GenerateKey unlisted", [&](CK_SESSION_HANDLE h) { return C_GenerateKey(h, &unlisted, tmpl, 1, &k); },
         kNotInit, kNoSession, kMech},
        {"WrapKey no mechanism", [&](CK_SESSION_HANDLE h) { return C_WrapKey(h, nullptr, 5, 6, b, &n); }, kMech, kMech,
         kMech},
        {"WrapKey no length", [&](CK_SESSION_HANDLE h) { return C_WrapKey(h, &unlisted, 5, 6, b, nullptr); }, kBad,
         kBad, kBad},
        {"WrapKey unlisted", [&](CK_SESSION_HANDLE h) { return C_WrapKey(h, &unlisted, 5, 6, b, &n); }, kNotInit,
         kNoSession, kMech},
        {"UnwrapKey no mechanism",
         [&](CK_SESSION_HANDLE h) { return C_UnwrapKey(h, nullptr, 5, b, 8, tmpl, 1, &k); }, kMech, kMech, kMech},
        {"UnwrapKey unlisted, no key out",
         [&](CK_SESSION_HANDLE h) { return C_UnwrapKey(h, &unlisted, 5, b, 8, tmpl, 1, nullptr); }, kNotInit,
         kNoSession, kMech},
        {"UnwrapKey no key out", [&](CK_SESSION_HANDLE h) { return C_UnwrapKey(h, &sha, 5, b, 8, tmpl, 1, nullptr); },
         kNotInit, kNoSession, kBad},
        {"DeriveKey no mechanism", [&](CK_SESSION_HANDLE h) { return C_DeriveKey(h, nullptr, 5, tmpl, 1, &k); },
         kNotInit, kNoSession, kMech},
        {"DeriveKey unlisted, no key out",
         [&](CK_SESSION_HANDLE h) { return C_DeriveKey(h, &unlisted, 5, tmpl, 1, nullptr); }, kNotInit, kNoSession,
         kMech},
        {"DeriveKey no key out", [&](CK_SESSION_HANDLE h) { return C_DeriveKey(h, &ecdh, 5, tmpl, 1, nullptr); },
         kNotInit, kNoSession, kBad},
        {"GenerateKeyPair no handles",
         [&](CK_SESSION_HANDLE h) { return C_GenerateKeyPair(h, &rsaPair, tmpl, 1, tmpl, 1, nullptr, &k2); }, kNotInit,
         kBad, kBad},
        {"GenerateKeyPair unlisted",
         [&](CK_SESSION_HANDLE h) { return C_GenerateKeyPair(h, &unlisted, tmpl, 1, tmpl, 1, &k, &k2); }, kNotInit,
         kNoSession, kMech},
        {"GenerateRandom hSession 0", [&](CK_SESSION_HANDLE) { return C_GenerateRandom(0, nullptr, 8); }, kNoSession,
         kNoSession, kNoSession},
        {"GenerateRandom no buffer", [&](CK_SESSION_HANDLE h) { return C_GenerateRandom(h, nullptr, 8); }, kBad, kBad,
         kBad},
        {"GenerateRandom nothing", [&](CK_SESSION_HANDLE h) { return C_GenerateRandom(h, b, 0); }, kNotInit,
         kNoSession, CKR_OK},
        {"GetSessionInfo no info", [&](CK_SESSION_HANDLE h) { return C_GetSessionInfo(h, nullptr); }, kNotInit, kBad,
         kBad},
        {"GetSessionInfo", [&](CK_SESSION_HANDLE h) { return C_GetSessionInfo(h, &info); }, kNotInit, kNoSession,
         CKR_OK},
        {"DigestKey hKey 0", [&](CK_SESSION_HANDLE h) { return C_DigestKey(h, 0); }, CKR_KEY_HANDLE_INVALID,
         CKR_KEY_HANDLE_INVALID, CKR_KEY_HANDLE_INVALID},
        // The digests take the global mutex alone: the session is looked up
        // under it, before the mechanism.
        {"DigestInit unlisted", [&](CK_SESSION_HANDLE h) { return C_DigestInit(h, &unlisted); }, kNotInit, kNoSession,
         kMech},
        {"SignInit unlisted", [&](CK_SESSION_HANDLE h) { return C_SignInit(h, &unlisted, 5); }, kNotInit, kNoSession,
         kMech},
        {"DigestUpdate idle", [&](CK_SESSION_HANDLE h) { return C_DigestUpdate(h, b, 3); }, kNotInit, kNoSession,
         CKR_OPERATION_NOT_INITIALIZED},
        {"Verify idle", [&](CK_SESSION_HANDLE h) { return C_Verify(h, b, 3, b, 3); }, kNotInit, kNoSession,
         CKR_OPERATION_NOT_INITIALIZED},
    };
    // This loop has to finish before C_Initialize, as the first column describes the library
    // without it. The handle can't matter to a call that stops at the initialisation test.
    for (const Case& c : cases) EXPECT_EQ(c.call(kUnknown), c.before) << c.what << " before C_Initialize";
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    // All rows share this one session, so no row may log in or leave an operation running: the
    // idle rows and the CKR_USER_NOT_LOGGED_IN rows depend on that. The two rows that succeed,
    // C_GenerateRandom for 0 bytes and C_GetSessionInfo, start nothing.
    const CK_SESSION_HANDLE h = Open(1);
    for (const Case& c : cases) {
        // The unknown handle is tried first, now with the library initialised, so the refusal can
        // only come from an argument check or from the lookup.
        EXPECT_EQ(c.call(kUnknown), c.unknown) << c.what << " on a handle of no session";
        EXPECT_EQ(c.call(h), c.open) << c.what << " on an open session";
    }
}

// Builds the line the log writes for one scalar argument, with at least eight upper-case hex
// digits: hObject with 0x77 becomes "...........hObject: 0x00000077".
std::string Arg(const char* name, unsigned long value)
{
    char line[96];
    snprintf(line, sizeof line, "...........%s: 0x%08lX", name, value);
    return line;
}

// Builds the closing line of a call, which carries its return code. For CKR_ARGUMENTS_BAD, whose
// value is 7, it ends in "(err=0x00000007)". The cast makes the CK_RV fit the %08X format.
std::string End(const char* name, CK_RV rv)
{
    char line[96];
    snprintf(line, sizeof line, "------%s : end (err=0x%08X)", name, unsigned(rv));
    return line;
}

// The log lines of refused calls: the start line with the scalar arguments
// in one record, then the mechanism and each refusal, and the end line, in
// this order and at their levels.
TEST_F(P11Entry, RefusedCallsLogTheirArgumentsRefusalsAndEnd)
{
    // These are compared character by character with the log, so the spelling here has to stay the
    // same as in the messages the library writes.
    const std::string notInit = "Error: Library not initilized", noSession = "Error: Session handle invalid";
    // One call with the complete list of lines it must log. A line too many, one missing or two in
    // the wrong order fails the comparison.
    struct LogCase {
        const char* what;
        std::function<CK_RV()> call;
        std::vector<std::string> lines;  // the first is the start line
        size_t startRecord;              // the start line and the arguments
    };
    // 0x250 is the value of CKM_SHA256, the mechanism in sha.
    const std::string shaLine = "...........mechanism: 0x00000250";
    LogLines log;
    // Runs each call, breaks its log records into lines and compares lines, levels and the size of
    // the first record. It is a lambda so that the same checks serve the calls before and after
    // C_Initialize.
    const auto check = [&](const std::vector<LogCase>& cases) {
        for (const LogCase& c : cases) {
            SCOPED_TRACE(c.what);
            // Throws away what was logged before, by the previous case or by C_Initialize, so that
            // got holds the lines of this call alone.
            log.Drain();
            // The return value isn't needed, because the expected end line contains the code.
            c.call();
            std::vector<std::string> got;
            std::vector<size_t> records;  // lines per record
            for (const LogLine& record : log.Drain()) {
                records.push_back(0);
                // Walks through the lines of one record. The count goes up each time a further
                // line follows, and the last line leaves by the break before it is counted. A
                // record of three lines thus counts 2 in the loop and 1 after it.
                for (size_t at = 0;; ++records.back()) {
                    const size_t end = record.message.find('\n', at);
                    // For the last line end is npos, and substr then takes everything up to the
                    // end of the message.
                    const std::string line = record.message.substr(at, end - at);
                    got.push_back(line);
                    // rfind with position 0 can match only at the start of the line, so it works
                    // as a prefix test.
                    const bool error = line.rfind("Error: ", 0) == 0 || line.rfind("------", 0) == 0;
                    // The refusals and the end line of a refused call are logged at level 3. The
                    // start line, the arguments and the mechanism are logged at level 1.
                    EXPECT_EQ(record.level, error ? 3 : 1) << line;
                    if (end == std::string::npos) break;
                    at = end + 1;
                }
                // Counts the last line, which the loop left uncounted.
                ++records.back();
            }
            EXPECT_EQ(got, c.lines);
            // records[0] must not be read if the call logged nothing. The ASSERT leaves only the
            // lambda, so the remaining cases of this batch are skipped and the test itself goes
            // on.
            ASSERT_FALSE(records.empty());
            // The start line and the scalar arguments share one record. For C_Login these are
            // three lines: the start, hSession and userType. The mechanism line isn't counted, as
            // it comes in a record of its own: C_SignInit has 3 here and logs the mechanism after
            // that.
            EXPECT_EQ(records[0], c.startRecord);
        }
    };
    // These calls run before C_Initialize and stop at the initialisation test, yet their arguments
    // are already in the log. C_Login is given a PIN, but neither the PIN nor its length is among
    // the expected lines, so logging either would fail the test.
    check({
        {"Login", [&] { return C_Login(kUnknown, CKU_USER, b, 6); },
         {"++++++C_Login : start(hard)", Arg("hSession", kUnknown), Arg("userType", CKU_USER), notInit,
          End("C_Login", CKR_CRYPTOKI_NOT_INITIALIZED)},
         3},
        {"DestroyObject", [&] { return C_DestroyObject(kUnknown, 0x77); },
         {"++++++C_DestroyObject : start(hard)", Arg("hSession", kUnknown), Arg("hObject", 0x77), notInit,
          End("C_DestroyObject", CKR_CRYPTOKI_NOT_INITIALIZED)},
         3},
        {"Verify", [&] { return C_Verify(kUnknown, b, 3, b, 4); },
         {"++++++C_Verify : start(hard)", Arg("hSession", kUnknown), Arg("data len", 3), Arg("signature len", 4),
          notInit, End("C_Verify", CKR_CRYPTOKI_NOT_INITIALIZED)},
         4},
        {"SignInit", [&] { return C_SignInit(kUnknown, &sha, 5); },
         {"++++++C_SignInit : start(hard)", Arg("hSession", kUnknown), Arg("hKey", 5), shaLine, notInit,
          End("C_SignInit", CKR_CRYPTOKI_NOT_INITIALIZED)},
         3},
    });
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    // With the library initialised, the same unknown handle is now refused by the session lookup.
    // Some calls add lines of their own after it: C_SetPIN one, C_GetSessionInfo a repeat of the
    // message and then its own. C_GenerateKeyPair is different, as its null mechanism is refused
    // before the lookup and no mechanism line appears.
    check({
        {"SetPIN", [&] { return C_SetPIN(kUnknown, b, 6, b, 6); },
         {"++++++C_SetPIN : start(hard)", Arg("hSession", kUnknown), noSession, "Error: Sesssion error",
          End("C_SetPIN", CKR_SESSION_HANDLE_INVALID)},
         2},
        {"GetSessionInfo", [&] { return C_GetSessionInfo(kUnknown, &info); },
         {"++++++C_GetSessionInfo : start(hard)", Arg("hSession", kUnknown), noSession, noSession,
          "Error: Get session info error", End("C_GetSessionInfo", CKR_SESSION_HANDLE_INVALID)},
         2},
        {"FindObjects", [&] { return C_FindObjects(kUnknown, &k, 1, &n); },
         {"++++++C_FindObjects : start(hard)", Arg("hSession", kUnknown), noSession,
          End("C_FindObjects", CKR_SESSION_HANDLE_INVALID)},
         2},
        {"GenerateRandom", [&] { return C_GenerateRandom(kUnknown, b, 8); },
         {"++++++C_GenerateRandom : start(hard)", Arg("hSession", kUnknown), noSession,
          End("C_GenerateRandom", CKR_SESSION_HANDLE_INVALID)},
         2},
        {"DigestUpdate", [&] { return C_DigestUpdate(kUnknown, b, 3); },
         {"++++++C_DigestUpdate : start(hard)", Arg("hSession", kUnknown), Arg("part len", 3), noSession,
          End("C_DigestUpdate", CKR_SESSION_HANDLE_INVALID)},
         3},
        {"WrapKey", [&] { return C_WrapKey(kUnknown, &sha, 5, 6, b, &n); },
         {"++++++C_WrapKey : start(hard)", Arg("hSession", kUnknown), Arg("hWrappingKey", 5), Arg("hKey", 6),
          shaLine, noSession, End("C_WrapKey", CKR_SESSION_HANDLE_INVALID)},
         4},
        {"UnwrapKey", [&] { return C_UnwrapKey(kUnknown, &sha, 5, b, 8, nullptr, 0, &k); },
         {"++++++C_UnwrapKey : start(hard)", Arg("hSession", kUnknown), Arg("hUnwrappingKey", 5),
          Arg("ulWrappedKeyLen", 8), shaLine, noSession, End("C_UnwrapKey", CKR_SESSION_HANDLE_INVALID)},
         4},
        {"DeriveKey", [&] { return C_DeriveKey(kUnknown, &sha, 5, nullptr, 0, &k); },
         {"++++++C_DeriveKey : start(hard)", Arg("hSession", kUnknown), Arg("hBaseKey", 5), shaLine, noSession,
          End("C_DeriveKey", CKR_SESSION_HANDLE_INVALID)},
         3},
        {"GenerateKeyPair", [&] { return C_GenerateKeyPair(kUnknown, nullptr, tmpl, 1, tmpl, 1, &k, &k2); },
         {"++++++C_GenerateKeyPair : start(hard)", Arg("hSession", kUnknown), "Error: Argument error",
          End("C_GenerateKeyPair", CKR_ARGUMENTS_BAD)},
         2},
    });
}

}  // namespace
