// CPivToken: who holds a login on the card. The card's verification state is
// one for every program on it, so a logout of this token ends the card's
// login only when no other token (of this or another process) still holds
// it; the holders are counted in the shared block, each by process id,
// process start time and token id, and a holder whose process is gone no
// longer counts. All of it runs under the token lock.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "PivToken.h"

namespace ViZevuDorera {

namespace {

// The start time of a process (field 22 of /proc/<pid>/stat, in clock ticks
// since boot), or 0 when it cannot be read.
uint64_t ProcessStart(uint32_t pid)
{
    char path[48];
    snprintf(path, sizeof path, "/proc/%u/stat", pid);
    FILE* f = fopen(path, "re");
    if (!f) return 0;
    char line[1024];
    const bool read = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!read) return 0;
    // The command name (field 2) may hold blanks and parentheses: count
    // from its closing parenthesis, after which field 3 begins.
    const char* p = strrchr(line, ')');
    if (!p) return 0;
    unsigned long long start = 0;
    int field = 2;
    for (++p; *p && field < 22; ++p)
        if (*p == ' ') ++field;
    if (field != 22 || sscanf(p, "%llu", &start) != 1) return 0;
    return start;
}

uint64_t OwnStart()
{
    static const uint64_t start = ProcessStart(uint32_t(getpid()));
    return start;
}

bool HolderAlive(const PivLoginHolder& h)
{
    if (kill(pid_t(h.processId), 0) != 0 && errno != EPERM) return false;
    const uint64_t start = ProcessStart(h.processId);
    return !start || !h.started || start == h.started;  // a reused id starts later
}

}  // namespace

PivLoginHolder* CPivToken::LoginHolders_InLock()
{
    return SharedBlock() ? PivShm()->logins : nullptr;
}

bool CPivToken::IsOwnHolder(const PivLoginHolder& h)
{
    return h.processId == uint32_t(getpid()) && h.tokenId == GetObjectId();
}

// The entries of processes that are gone are cleared; a holder with no login
// left is cleared.
void CPivToken::SweepLogins_InLock()
{
    PivLoginHolder* holders = LoginHolders_InLock();
    if (!holders) return;
    for (uint32_t i = 0; i < PIV_LOGIN_HOLDERS; ++i) {
        PivLoginHolder& h = holders[i];
        if (!h.processId) continue;
        if (h.pins && (h.processId == uint32_t(getpid()) || HolderAlive(h))) continue;
        memset(&h, 0, sizeof h);
    }
}

void CPivToken::NoteLogin_InLock(uint32_t pins)
{
    PivLoginHolder* holders = LoginHolders_InLock();
    if (!holders || !pins) return;
    SweepLogins_InLock();
    PivLoginHolder* free = nullptr;
    for (uint32_t i = 0; i < PIV_LOGIN_HOLDERS; ++i) {
        if (IsOwnHolder(holders[i])) {
            holders[i].pins |= pins;
            return;
        }
        if (!free && !holders[i].processId) free = &holders[i];
    }
    if (!free) {
        KY_LOG(KY_LOG_FAILED, "no room to count this login: a logout ends it on the card");
        return;
    }
    free->processId = uint32_t(getpid());
    free->tokenId = GetObjectId();
    free->started = OwnStart();
    free->pins = pins;
}

uint32_t CPivToken::LoginsElsewhere_InLock(uint32_t pins)
{
    PivLoginHolder* holders = LoginHolders_InLock();
    if (!holders) return 0;
    SweepLogins_InLock();
    uint32_t held = 0;
    for (uint32_t i = 0; i < PIV_LOGIN_HOLDERS; ++i)
        if (holders[i].processId && !IsOwnHolder(holders[i])) held |= holders[i].pins;
    return held & pins;
}

void CPivToken::DropLogin_InLock(uint32_t pins)
{
    PivLoginHolder* holders = LoginHolders_InLock();
    if (!holders) return;
    for (uint32_t i = 0; i < PIV_LOGIN_HOLDERS; ++i) {
        if (!IsOwnHolder(holders[i])) continue;
        holders[i].pins &= ~pins;
        if (!holders[i].pins) memset(&holders[i], 0, sizeof holders[i]);
    }
}

}  // namespace ViZevuDorera
