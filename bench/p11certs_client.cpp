// The client of p11certs_bench: loads a PKCS#11 module, then in steps that
// the benchmark paces over stdin/stdout (so it can read the card's wire log
// between them):
//   init      C_Initialize, the first slot with a token, C_OpenSession
//   find      find every certificate, read CKA_VALUE, CKA_ID and CKA_LABEL
//   find      the same again in this process
//   final     C_CloseSession, C_Finalize
// After each step it prints "<step> <microseconds> <certificates>" and waits
// for a line. Usage: p11certs_client MODULE
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdio.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

CK_FUNCTION_LIST_PTR p11 = nullptr;

int Fail(const char* call, CK_RV rv)
{
    fprintf(stderr, "%s: 0x%08lX\n", call, static_cast<unsigned long>(rv));
    return 1;
}

// Every certificate with its value, id and label; -1 on a failed call.
long FindAndRead(CK_SESSION_HANDLE session)
{
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE query[] = {{CKA_CLASS, &cls, sizeof cls}};
    if (p11->C_FindObjectsInit(session, query, 1) != CKR_OK) return -1;
    std::vector<CK_OBJECT_HANDLE> found;
    CK_OBJECT_HANDLE page[8];
    CK_ULONG n = 0;
    do {
        if (p11->C_FindObjects(session, page, 8, &n) != CKR_OK) return -1;
        found.insert(found.end(), page, page + n);
    } while (n > 0);
    if (p11->C_FindObjectsFinal(session) != CKR_OK) return -1;
    for (CK_OBJECT_HANDLE object : found) {
        CK_ATTRIBUTE attrs[] = {{CKA_VALUE, nullptr, 0}, {CKA_ID, nullptr, 0}, {CKA_LABEL, nullptr, 0}};
        if (p11->C_GetAttributeValue(session, object, attrs, 3) != CKR_OK) return -1;
        std::vector<std::vector<unsigned char>> values;
        for (CK_ATTRIBUTE& a : attrs) {
            values.emplace_back(a.ulValueLen);
            a.pValue = values.back().data();
        }
        if (p11->C_GetAttributeValue(session, object, attrs, 3) != CKR_OK) return -1;
        if (attrs[0].ulValueLen == 0) return -1;
    }
    return long(found.size());
}

// Prints the step's time and waits for the benchmark's go-ahead.
bool Step(const char* name, std::chrono::steady_clock::time_point start, long count)
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    printf("%s %lld %ld\n", name, static_cast<long long>(us.count()), count);
    fflush(stdout);
    char line[16];
    return fgets(line, sizeof line, stdin) != nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) return Fail(dlerror(), 0);
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    if (!getList || getList(&p11) != CKR_OK) return Fail("C_GetFunctionList", 0);

    auto start = std::chrono::steady_clock::now();
    CK_RV rv = p11->C_Initialize(nullptr);
    if (rv != CKR_OK) return Fail("C_Initialize", rv);
    CK_SLOT_ID slots[32];
    CK_ULONG count = 32;
    rv = p11->C_GetSlotList(CK_TRUE, slots, &count);
    if (rv != CKR_OK || count == 0) return Fail("C_GetSlotList", rv);
    CK_SESSION_HANDLE session = 0;
    rv = p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) return Fail("C_OpenSession", rv);
    if (!Step("init", start, 0)) return 1;

    for (int pass = 0; pass < 2; ++pass) {
        start = std::chrono::steady_clock::now();
        const long certs = FindAndRead(session);
        if (certs < 0) return Fail("find and read", 0);
        if (!Step("find", start, certs)) return 1;
    }

    start = std::chrono::steady_clock::now();
    p11->C_CloseSession(session);
    rv = p11->C_Finalize(nullptr);
    if (rv != CKR_OK) return Fail("C_Finalize", rv);
    Step("final", start, 0);
    return 0;
}
