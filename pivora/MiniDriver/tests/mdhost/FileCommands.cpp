// mdhost's file commands beyond listing and reading: file information, free
// space, and the changes (write, rm, mkdir, rmdir), which log the user in
// first with the PIN read from standard input (one line, never an argument).
#include <stdio.h>
#include <string.h>

#include <iostream>

#include "MdCommands.h"

namespace mdhost {

namespace {

using namespace kymd;
using mdtest::DWORD;  // not pcsc-lite's
using mdtest::MdHost;

// fileArgs is how many arguments the command needs besides the directory; only when there are more
// is the first one a directory. With 1, "FILE" gives the root and "DIR FILE" gives DIR; write
// passes 2, for its file and hex. The root is a null pointer, and other results point into args.
const char* DirArg(const std::vector<std::string>& args, size_t fileArgs)
{
    if (args.size() <= fileArgs) return nullptr;
    const std::string& d = args[0];
    return d.empty() || d == "/" ? nullptr : d.c_str();
}

// The card entry points take LPSTR, so the const has to be cast away. A null pointer passes
// through unchanged and still means the root.
LPSTR Text(const char* s)
{
    return const_cast<LPSTR>(s);
}

// The user logged in with the PIN on standard input; 0 on success.
int UserLogin(MdHost& host)
{
    std::string pin;
    std::getline(std::cin, pin);
    // Input with CRLF line ends leaves a carriage return here, which would be sent as part of the
    // PIN.
    if (!pin.empty() && pin.back() == '\r') pin.pop_back();
    std::vector<uint8_t> secret(pin.begin(), pin.end());
    std::fill(pin.begin(), pin.end(), '\0');
    const DWORD r = host.AuthenticateEx(ROLE_USER, secret);
    // Cleared before reporting, so the bytes are overwritten whether the login succeeded or not.
    std::fill(secret.begin(), secret.end(), 0);
    return Report("CardAuthenticateEx", r);
}

// Appends to *out, so callers pass an empty vector. An odd number of digits is refused, and an
// empty string succeeds with no bytes. After a failure *out may already hold the pairs before the
// bad one, so it must not be used.
bool FromHex(const std::string& hex, std::vector<uint8_t>* out)
{
    if (hex.size() % 2) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = hex.substr(i, 2);
        const unsigned long v = strtoul(pair.c_str(), &end, 16);
        // strtoul stops at the first character that is not a hex digit: for "4G" end points at the
        // G and the text is refused.
        if (*end) return false;
        out->push_back(uint8_t(v));
    }
    return true;
}

int Info(MdHost& host, const std::vector<std::string>& args)
{
    if (args.empty()) return Report("info", scard::E_INVALID_PARAMETER);
    // The version is filled in before the call to tell the card module which layout the caller
    // expects; the other fields are its to fill.
    CARD_FILE_INFO info{CARD_FILE_INFO_CURRENT_VERSION, 0, 0};
    if (Report("CardGetFileInfo", host.Call(&CARD_DATA::pfnCardGetFileInfo, Text(DirArg(args, 1)),
                                            Text(args.back().c_str()), &info)))
        return 1;
    printf("size %u, access condition %u\n", info.cbFileSize, info.AccessCondition);
    return 0;
}

int Free(MdHost& host, const std::vector<std::string>&)
{
    CARD_FREE_SPACE_INFO space{CARD_FREE_SPACE_INFO_CURRENT_VERSION, 0, 0, 0};
    if (Report("CardQueryFreeSpace", host.Call(&CARD_DATA::pfnCardQueryFreeSpace, DWORD(0), &space))) return 1;
    printf("%u bytes, %u of %u containers free\n", space.dwBytesAvailable, space.dwKeyContainersAvailable,
           space.dwMaxKeyContainers);
    return 0;
}

// write [DIR] FILE HEX: the file is made (everyone reads, the user writes) when it is not there.
int Write(MdHost& host, const std::vector<std::string>& args)
{
    std::vector<uint8_t> data;
    // The arguments are checked before the login, so a mistyped hex string fails without reading
    // the PIN or touching the card.
    if (args.size() < 2 || !FromHex(args.back(), &data)) return Report("write", scard::E_INVALID_PARAMETER);
    const char* dir = DirArg(args, 2);
    // The last argument is the data and the one before it the file, with or without a directory:
    // in "DIR FILE 00FF" it is index 1, in "FILE 00FF" index 0.
    const std::string& file = args[args.size() - 2];
    if (UserLogin(host)) return 1;
    CARD_FILE_INFO info{CARD_FILE_INFO_CURRENT_VERSION, 0, 0};
    DWORD r = host.Call(&CARD_DATA::pfnCardGetFileInfo, Text(dir), Text(file.c_str()), &info);
    // An existing file leaves r at 0 and skips the creation. If it is not found, r becomes the
    // result of creating it; any other lookup error stays in r, and the check below then stops
    // before writing.
    if (r == scard::E_FILE_NOT_FOUND)
        r = host.Call(&CARD_DATA::pfnCardCreateFile, Text(dir), Text(file.c_str()), DWORD(0),
                      DWORD(EveryoneReadUserWriteAc));
    if (Report("CardCreateFile", r)) return 1;
    return Report("CardWriteFile", host.WriteFile(dir, file.c_str(), data));
}

int Remove(MdHost& host, const std::vector<std::string>& args)
{
    if (args.empty()) return Report("rm", scard::E_INVALID_PARAMETER);
    // The login stays ahead of the deletion, and a failed one ends the command with the file
    // untouched.
    if (UserLogin(host)) return 1;
    return Report("CardDeleteFile", host.Call(&CARD_DATA::pfnCardDeleteFile, Text(DirArg(args, 1)),
                                              Text(args.back().c_str()), DWORD(0)));
}

int MakeDir(MdHost& host, const std::vector<std::string>& args)
{
    // Exactly one argument, handed on as it is: unlike the file commands there is no root default,
    // since a directory to make or delete must be named.
    if (args.size() != 1) return Report("mkdir", scard::E_INVALID_PARAMETER);
    if (UserLogin(host)) return 1;
    return Report("CardCreateDirectory", host.Call(&CARD_DATA::pfnCardCreateDirectory, Text(args[0].c_str()),
                                                   DWORD(UserCreateDeleteDirAc)));
}

int RemoveDir(MdHost& host, const std::vector<std::string>& args)
{
    if (args.size() != 1) return Report("rmdir", scard::E_INVALID_PARAMETER);
    if (UserLogin(host)) return 1;
    return Report("CardDeleteDirectory", host.Call(&CARD_DATA::pfnCardDeleteDirectory, Text(args[0].c_str())));
}

// Only info and free run without reading standard input; the other four wait for a PIN line there,
// as their help texts say.
MdCommandRegistrar info({"info", "[DIR] FILE", "show a file's size and access condition", true, Info});
MdCommandRegistrar freeSpace({"free", "", "show the card's free space", true, Free});
MdCommandRegistrar write({"write", "[DIR] FILE HEX", "write a file (PIN on standard input)", true, Write});
MdCommandRegistrar rm({"rm", "[DIR] FILE", "delete a file (PIN on standard input)", true, Remove});
MdCommandRegistrar mkdir({"mkdir", "DIR", "make a directory (PIN on standard input)", true, MakeDir});
MdCommandRegistrar rmdir({"rmdir", "DIR", "delete a directory (PIN on standard input)", true, RemoveDir});

}  // namespace

}  // namespace mdhost
