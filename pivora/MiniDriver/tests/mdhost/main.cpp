// mdhost: drives libpivora.so's minidriver by hand through the host harness.
//
//   PCSCLITE_CSOCK_NAME=... mdhost [--reader NAME] [--library PATH] [--version N] COMMAND [ARGS]
//
// Without --reader the first reader holding a card is used.
#include <PCSC/winscard.h>
#include <stdio.h>
#include <string.h>

#include "MdCommands.h"

namespace mdhost {

// The list sits in a function-local static, so it is constructed on the first call, even when that
// call comes from a static initialiser that runs before main.
std::vector<MdCommand>& MdCommands()
{
    static std::vector<MdCommand> commands;
    return commands;
}

// Each byte gives two digits and b holds them plus the terminator, so 0A FF becomes "0AFF". A len
// of 0 gives an empty string.
std::string Hex(const uint8_t* data, size_t len)
{
    std::string out;
    char b[3];
    for (size_t i = 0; i < len; ++i) {
        snprintf(b, sizeof b, "%02X", data[i]);
        out += b;
    }
    return out;
}

// The return value doubles as an exit status and a condition: 0 in silence on success, 1 after
// printing the code.
int Report(const char* what, kymd::DWORD result)
{
    if (result == 0) return 0;
    fprintf(stderr, "%s: %s\n", what, mdtest::CodeText(result).c_str());
    return 1;
}

namespace {

// A failed context or listing gives an empty list, so callers cannot tell it from having no
// readers.
std::vector<std::string> Readers(bool withCardOnly)
{
    std::vector<std::string> out;
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return out;
    char buf[4096];
    ::DWORD len = sizeof buf;
    if (SCardListReaders(ctx, nullptr, buf, &len) == SCARD_S_SUCCESS) {
        // The buffer holds NUL-terminated names closed by an empty one. With "A\0B\0\0" p moves by
        // 2 to B, then by 2 onto the final NUL and stops.
        for (const char* p = buf; *p; p += strlen(p) + 1) {
            SCARD_READERSTATE state = {};
            state.szReader = p;
            // The unaware state with a timeout of 0 makes the query return the present state at
            // once instead of waiting for a change.
            state.dwCurrentState = SCARD_STATE_UNAWARE;
            const bool present = SCardGetStatusChange(ctx, 0, &state, 1) == SCARD_S_SUCCESS &&
                                 (state.dwEventState & SCARD_STATE_PRESENT);
            if (!withCardOnly || present) out.push_back(p);
        }
    }
    SCardReleaseContext(ctx);
    return out;
}

int ListReaders(mdtest::MdHost&, const std::vector<std::string>&)
{
    for (const std::string& r : Readers(false)) printf("%s\n", r.c_str());
    return 0;
}

// The false is needsCard: main runs this command without loading the module or connecting.
MdCommandRegistrar readers({"readers", "", "list the PC/SC readers", false, ListReaders});

void Usage()
{
    fprintf(stderr, "usage: mdhost [--reader NAME] [--library PATH] [--version N] COMMAND [ARGS]\ncommands:\n");
    for (const MdCommand& c : MdCommands()) fprintf(stderr, "  %-10s %-18s %s\n", c.name, c.args, c.help);
}

}  // namespace

}  // namespace mdhost

int main(int argc, char** argv)
{
    using namespace mdhost;
    std::string reader, library = mdtest::MdHost::DefaultLibrary();
    kymd::DWORD version = kymd::CARD_DATA_CURRENT_VERSION;
    int i = 1;
    // Options are taken in pairs, so "--reader X readers" moves i from 1 to 3. An option without a
    // value stays behind as the command name, matches nothing and ends in the usage text.
    for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (!strcmp(argv[i], "--reader")) reader = argv[i + 1];
        else if (!strcmp(argv[i], "--library")) library = argv[i + 1];
        else if (!strcmp(argv[i], "--version")) version = kymd::DWORD(strtoul(argv[i + 1], nullptr, 0));
        else break;
    }
    if (i >= argc) {
        Usage();
        return 2;
    }
    const std::string name = argv[i];
    const std::vector<std::string> args(argv + i + 1, argv + argc);
    for (const MdCommand& c : MdCommands()) {
        if (name != c.name) continue;
        mdtest::MdHost host;
        std::string error;
        if (!c.needsCard) return c.run(host, args);
        if (!host.Load(&error)) {
            fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        if (reader.empty()) {
            const std::vector<std::string> withCard = Readers(true);
            if (withCard.empty()) {
                fprintf(stderr, "no reader holds a card\n");
                return 1;
            }
            reader = withCard.front();
        }
        if (!host.Connect(reader, &error)) {
            fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        // Fill copies the handles and ATR that Connect obtained, so it must come between Connect
        // and Acquire.
        host.Fill(version);
        if (Report("CardAcquireContext", host.Acquire())) return 1;
        // The command's status is held back until the context is deleted; a failed deletion
        // replaces it with 1.
        const int rc = c.run(host, args);
        if (Report("CardDeleteContext", host.Delete())) return 1;
        // Counted after the deletion, so blocks the context released by then do not show.
        // Leftovers only warn and leave the exit status alone.
        if (mdtest::MdHost::Outstanding() != 0)
            fprintf(stderr, "warning: %zu blocks the module handed out are still allocated\n",
                    mdtest::MdHost::Outstanding());
        return rc;
    }
    Usage();
    return 2;
}
