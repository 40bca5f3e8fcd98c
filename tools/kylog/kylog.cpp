// kylog: drains the shared-memory log ring and prints each record as a line.
//
//   kylog [--follow] [--prefix PREFIX] [--help]
//
// --prefix reads the ring of another object prefix (see KY_OBJECT_PREFIX).
// The ring has one read index shared by every reader: a record one reader
// takes is gone for the others, which --help says.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "KyCommon.h"
#include "Log/CKyShmLogger.h"

namespace {

// Set by the signal handler and polled by the loop in main. The handler does nothing else, since
// printing or closing the ring is not allowed in a signal handler.
std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

// Prints one record as one line, with its time in UTC.
void PrintRecord(const KyLogRecord& rec)
{
    // FILETIME to Unix time.
    uint64_t ft = rec.time;
    // FILETIME counts 100 ns steps from 1601; this is the number of steps up to 1970. A time of
    // kEpochDiff + 15000000 gives secs 1 and ms 500, printed as 1970-01-01 00:00:01.500.
    const uint64_t kEpochDiff = 116444736000000000ull;
    // Earlier times, zero included, show as 1970: the unsigned subtraction would otherwise wrap to
    // a huge value.
    time_t secs = ft > kEpochDiff ? static_cast<time_t>((ft - kEpochDiff) / 10000000ull) : 0;
    unsigned ms = ft > kEpochDiff ? static_cast<unsigned>(((ft - kEpochDiff) / 10000ull) % 1000) : 0;
    struct tm tmv;
    gmtime_r(&secs, &tmv);
    char when[32];
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tmv);
    // Each buffer is one byte larger than the precision used to fill it, which leaves room for the
    // terminator. The precision also stops the read at that many bytes if a field has no
    // terminator.
    char source[129], message[4105], exe[33];
    snprintf(source, sizeof source, "%.128s", rec.sourceFile);
    snprintf(message, sizeof message, "%.4104s", rec.message);
    snprintf(exe, sizeof exe, "%.32s", rec.exeName);
    printf("%s.%03u %s[%u:%u] L%d %s:%d %s\n", when, ms, exe, rec.processId, rec.threadId,
           rec.level, source, rec.line, message);
}

const char kUsage[] = "usage: kylog [--follow] [--prefix PREFIX] [--help]\n";

const char kHelp[] =
    "Prints the records of the shared-memory log ring, oldest first, and takes them out of it.\n"
    "\n"
    "  -f, --follow       keep waiting for new records until interrupted\n"
    "      --prefix P     read the ring of object prefix P instead of this user's\n"
    "                     (the prefix a process gets from KY_OBJECT_PREFIX)\n"
    "  -h, --help         show this text\n"
    "\n"
    "The ring has a single read index that every reader shares: each record goes to\n"
    "exactly one reader. A second kylog, or any other reader of the same ring, takes\n"
    "records this one then never sees. Run one reader per ring; a program whose log\n"
    "must reach one reader whole runs with its own KY_OBJECT_PREFIX.\n";

// For a bad command line: the text goes to stderr and the status is 2, whereas Help writes to
// stdout and returns 0.
int Usage()
{
    fputs(kUsage, stderr);
    return 2;
}

int Help()
{
    fputs(kUsage, stdout);
    fputs(kHelp, stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    bool follow = false;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            return Help();
        } else if (!strcmp(argv[i], "--follow") || !strcmp(argv[i], "-f")) {
            follow = true;
        } else if (!strcmp(argv[i], "--prefix") && i + 1 < argc) {
            // Must happen before the ring is opened, and replaces an inherited value. A "--prefix"
            // with nothing after it falls through to Usage.
            setenv("KY_OBJECT_PREFIX", argv[++i], 1);
        } else {
            return Usage();
        }
    }
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    // Line buffering even into a pipe or file, so a follower sees each record as it is printed. It
    // has to be set before the first output to stdout.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    CKyShmLogger ring;
    KyResult r = ring.Open(true);
    if (r != KY_OK) {
        fprintf(stderr, "kylog: cannot open the log ring (%08X)\n", r);
        return 1;
    }
    // Static, because the message alone can take 4104 bytes of stack.
    static KyLogRecord record;
    while (!g_stop.load()) {
        // After a record the loop reads again without sleeping, so a backlog drains at full speed.
        // Only when Read yields nothing does the program end or, with --follow, wait. A signal is
        // noticed between records, and Close still runs.
        if (ring.Read(&record)) {
            PrintRecord(record);
            continue;
        }
        if (!follow) break;
        KyOsSleep(50);
    }
    ring.Close();
    return 0;
}
