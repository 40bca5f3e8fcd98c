// A process that uses the common library's named objects the way a library
// does, for the lifetime tests: it starts the library (which opens the log
// ring and its mutexes), logs, and opens a mutex, an event and a section that
// it never closes (named "user-mutex" and so on, followed by the optional
// second argument). Then it ends as told:
//   exit   returns from main (a normal exit), 0 when its log line got into the ring
//   crash  takes the log ring's mutex and its own mutex, then is killed holding them
//   hold   writes "ready" to its output, waits for the end of its input, then exits
//   kept   also opens the kept section "user-kept", counts its first byte up
//          and exits normally with 10 + the count it found
//   login  counts itself into the logins of the section "user-logins", as a
//          library does with its logins on a card, writes "ready", and at the
//          end of its input counts itself out and writes "kept" when another
//          process still holds a login, "ended" when it held the last one
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "KyCommon.h"
#include "Log/KyLogRecord.h"

// Everything is left open on purpose: no leak report under the sanitizers.
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() { return 1; }

namespace {

void WaitForTheEndOfInput()
{
    char c;
    while (read(0, &c, 1) > 0) {
    }
}

// Adds step to the count of logins in the section; the count after it.
int CountLogins(KyShareMem* section, int step)
{
    uint8_t* area = nullptr;
    if (KyShareMemGetAddress(section, &area) != KY_OK || KyShareMemLock(section) != KY_OK) return -1;
    area[0] = uint8_t(area[0] + step);
    const int count = area[0];
    KyShareMemUnlock(section);
    return count;
}

int LogInAndOut(const char* name)
{
    KyShareMem* logins = nullptr;
    if (KyShareMemOpen(name, 64, &logins) != KY_OK || CountLogins(logins, 1) < 1) return 8;
    if (write(1, "ready\n", 6) != 6) return 7;
    WaitForTheEndOfInput();
    const int left = CountLogins(logins, -1);
    if (left < 0) return 8;
    const char* said = left > 0 ? "kept\n" : "ended\n";
    return write(1, said, strlen(said)) == ssize_t(strlen(said)) ? 0 : 7;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) return 2;
    bool crash = strcmp(argv[1], "crash") == 0;
    bool hold = strcmp(argv[1], "hold") == 0;
    bool kept = strcmp(argv[1], "kept") == 0;
    bool login = strcmp(argv[1], "login") == 0;
    if (!crash && !hold && !kept && !login && strcmp(argv[1], "exit") != 0) return 2;
    const std::string tag = argc == 3 ? argv[2] : "";
    if (KyCommonInit() != KY_OK) return 3;
    if (!KyLog(KY_LOG_TRACE, __FILE__, __LINE__, "object user: %s", argv[1])) return 4;
    KyHandle mutex = nullptr, event = nullptr;
    KyShareMem* section = nullptr;
    int created = 0;
    if (KyMutexCreateEx(0, ("user-mutex" + tag).c_str(), nullptr, &mutex) != KY_OK) return 5;
    if (KyEventCreate(0, ("user-event" + tag).c_str(), &created, &event) != KY_OK) return 5;
    if (KyShareMemOpen(("user-section" + tag).c_str(), 64, &section) != KY_OK) return 5;
    if (kept) {
        KyShareMem* keptSection = nullptr;
        uint8_t* area = nullptr;
        if (KyShareMemOpenKept(("user-kept" + tag).c_str(), 64, &keptSection) != KY_OK) return 8;
        if (KyShareMemGetAddress(keptSection, &area) != KY_OK) return 8;
        const int found = area[0]++;
        if (found > 100) return 9;
        return 10 + found;
    }
    if (login) return LogInAndOut(("user-logins" + tag).c_str());
    if (hold) {
        if (write(1, "ready\n", 6) != 6) return 7;
        WaitForTheEndOfInput();
    }
    if (crash) {
        KyHandle ringMutex = nullptr;
        if (KyMutexCreateEx(0, KY_LOG_RING_MUTEX, nullptr, &ringMutex) != KY_OK) return 6;
        KyMutexWait(ringMutex, KY_WAIT_INFINITE);
        KyMutexWait(mutex, KY_WAIT_INFINITE);
        raise(SIGKILL);
    }
    return 0;  // nothing closed, the library not stopped
}
