// mdhost's card commands: properties, files and PIN login.
#include <stdio.h>
#include <string.h>

#include <iostream>

#include "MdCommands.h"

namespace mdhost {

namespace {

using namespace kymd;
using mdtest::DWORD;  // not pcsc-lite's
using mdtest::MdHost;
using mdtest::PIN_ID;

enum class Shape { Dword, Bytes, Text, WideList, PinInfo, KeySizes, FreeSpace, Caps };

// One property query and how to show it. The flags go to the card unchanged and their meaning
// depends on the property: a PIN role, a key spec or an algorithm class. The shape must match the
// layout the property returns, since Print decodes the bytes by it alone.
struct PropertyRow {
    LPCWSTR name;
    const char* label;
    DWORD flags;
    Shape shape;
};

// Printed in this order. A property that depends on its flags has one row for each value asked
// about, so CP_CARD_PIN_INFO appears once for each of three roles.
const PropertyRow kProperties[] = {
    {CP_CARD_GUID, "Card Identifier", 0, Shape::Bytes},
    {CP_CARD_SERIAL_NO, "Card Serial Number", 0, Shape::Text},
    {CP_CARD_READ_ONLY, "Read Only Mode", 0, Shape::Dword},
    {CP_CARD_CACHE_MODE, "Cache Mode", 0, Shape::Dword},
    {CP_SUPPORTS_WIN_X509_ENROLLMENT, "Supports Windows x.509 Enrollment", 0, Shape::Dword},
    {CP_CARD_CAPABILITIES, "Capabilities", 0, Shape::Caps},
    {CP_CARD_FREE_SPACE, "Free Space", 0, Shape::FreeSpace},
    {CP_CARD_LIST_PINS, "PIN List", 0, Shape::Dword},
    {CP_CARD_AUTHENTICATED_STATE, "Authenticated State", 0, Shape::Dword},
    {CP_CARD_PIN_INFO, "PIN Information (role 1)", ROLE_USER, Shape::PinInfo},
    {CP_CARD_PIN_INFO, "PIN Information (role 2)", ROLE_ADMIN, Shape::PinInfo},
    {CP_CARD_PIN_INFO, "PIN Information (role 3)", ROLE_PUK, Shape::PinInfo},
    {CP_CARD_KEYSIZES, "Key Sizes (AT_KEYEXCHANGE)", AT_KEYEXCHANGE, Shape::KeySizes},
    {CP_CARD_KEYSIZES, "Key Sizes (AT_ECDSA_P256)", AT_ECDSA_P256, Shape::KeySizes},
    {CP_CARD_KEYSIZES, "Key Sizes (AT_ECDSA_P384)", AT_ECDSA_P384, Shape::KeySizes},
    {CP_CARD_KEYSIZES, "Key Sizes (AT_ECDSA_P521)", AT_ECDSA_P521, Shape::KeySizes},
    {CP_KEY_IMPORT_SUPPORT, "Key Import Support", 0, Shape::Dword},
    {CP_ENUM_ALGORITHMS, "Algorithms", CARD_CIPHER_OPERATION, Shape::WideList},
    {CP_PADDING_SCHEMES, "Padding Schemes (AT_SIGNATURE)", AT_SIGNATURE, Shape::Dword},
    {CP_CHAINING_MODES, "Chaining Modes", 0, Shape::WideList},
};

// Copies the front of the answer into a fixed structure; memcpy avoids any alignment demand on the
// byte buffer. An answer shorter than T is refused and *out stays as it was, while extra bytes are
// ignored: for a DWORD, 3 bytes fail and 8 bytes give the first 4.
template <typename T>
bool As(const std::vector<uint8_t>& b, T* out)
{
    if (b.size() < sizeof(T)) return false;
    memcpy(out, b.data(), sizeof(T));
    return true;
}

void Print(const PropertyRow& row, const std::vector<uint8_t>& b)
{
    printf("%s: ", row.label);
    DWORD d = 0;
    PIN_INFO pin;
    CARD_KEY_SIZES ks;
    CARD_FREE_SPACE_INFO fs;
    CARD_CAPABILITIES caps;
    switch (row.shape) {
    case Shape::Dword:
        if (As(b, &d)) printf("0x%08X\n", d);
        break;
    case Shape::Bytes: printf("%s\n", Hex(b.data(), b.size()).c_str()); break;
    // The text may come without a terminating zero, so strnlen bounds it by the buffer and the
    // precision stops printf there.
    case Shape::Text: printf("%.*s\n", int(strnlen(reinterpret_cast<const char*>(b.data()), b.size())),
                             reinterpret_cast<const char*>(b.data())); break;
    case Shape::WideList: {
        std::string all;
        // The separator goes in front of each name but the first, so two names A and B print as
        // "A, B". The byte count printed after them is that of the raw answer, not of the joined
        // text.
        for (const std::string& n : mdtest::MultiStringNames(b.data(), b.size(), true)) all += (all.empty() ? "" : ", ") + n;
        printf("%s (%zu bytes)\n", all.c_str(), b.size());
        break;
    }
    case Shape::PinInfo:
        if (As(b, &pin))
            printf("type %u, purpose %u, change 0x%02X, unblock 0x%02X, cache policy %u\n", pin.PinType,
                   pin.PinPurpose, pin.dwChangePermission, pin.dwUnblockPermission,
                   pin.PinCachePolicy.PinCachePolicyType);
        break;
    case Shape::KeySizes:
        if (As(b, &ks))
            printf("minimum %u, default %u, maximum %u, step %u\n", ks.dwMinimumBitlen, ks.dwDefaultBitlen,
                   ks.dwMaximumBitlen, ks.dwIncrementalBitlen);
        break;
    case Shape::FreeSpace:
        if (As(b, &fs))
            printf("%u bytes, %u of %u containers free\n", fs.dwBytesAvailable, fs.dwKeyContainersAvailable,
                   fs.dwMaxKeyContainers);
        break;
    case Shape::Caps:
        if (As(b, &caps)) printf("certificate compression %d, key generation %d\n", caps.fCertificateCompression, caps.fKeyGen);
        break;
    }
}

// A failed property does not stop the listing: its result code is printed in place of the value
// and the loop goes on.
int Properties(MdHost& host, const std::vector<std::string>&)
{
    int rc = 0;
    for (const PropertyRow& row : kProperties) {
        std::vector<uint8_t> b;
        const DWORD r = host.GetProperty(row.name, &b, row.flags);
        if (r == 0) Print(row, b);
        else printf("%s: %s\n", row.label, mdtest::CodeText(r).c_str());
        // These two codes mean that the card lacks the property or does not take the flags, such
        // as a role it does not have. They are shown but leave the exit code at 0; any other
        // failure makes it 1.
        if (r != 0 && r != scard::E_UNSUPPORTED_FEATURE && r != scard::E_INVALID_PARAMETER) rc = 1;
    }
    return rc;
}

// A null pointer stands for the root, which is what a missing argument, an empty one and "/" all
// give. Otherwise the result points into args and is valid only as long as that vector is
// unchanged.
const char* Dir(const std::vector<std::string>& args, size_t i)
{
    return args.size() > i && args[i] != "/" && !args[i].empty() ? args[i].c_str() : nullptr;
}

int List(MdHost& host, const std::vector<std::string>& args)
{
    std::vector<std::string> names;
    if (Report("CardEnumFiles", host.EnumFiles(Dir(args, 0), &names))) return 1;
    for (const std::string& n : names) printf("%s\n", n.c_str());
    return 0;
}

int Read(MdHost& host, const std::vector<std::string>& args)
{
    if (args.empty()) return Report("read", scard::E_INVALID_PARAMETER);
    // The file is the last argument, so a single argument is a file in the root and must not be
    // taken for a directory. With two, the first is the directory.
    const char* dir = args.size() > 1 ? Dir(args, 0) : nullptr;
    const std::string& file = args.back();
    std::vector<uint8_t> data;
    if (Report("CardReadFile", host.ReadFile(dir, file.c_str(), &data))) return 1;
    printf("%s\n", Hex(data.data(), data.size()).c_str());
    return 0;
}

// The PIN (or PUK) comes from standard input, one line, never from the command line.
int Login(MdHost& host, const std::vector<std::string>& args)
{
    // Base 0 lets the role be given in decimal or, with 0x, in hex: "3" and "0x3" are the same
    // role. With no argument the user role is meant.
    const PIN_ID role = args.empty() ? ROLE_USER : PIN_ID(strtoul(args[0].c_str(), nullptr, 0));
    std::string pin;
    std::getline(std::cin, pin);
    // getline removes only the line feed, so input with CRLF line ends would otherwise send a
    // carriage return as part of the PIN.
    if (!pin.empty() && pin.back() == '\r') pin.pop_back();
    std::vector<uint8_t> secret(pin.begin(), pin.end());
    std::fill(pin.begin(), pin.end(), '\0');
    DWORD attempts = 0;
    const DWORD r = host.AuthenticateEx(role, secret, &attempts);
    // Cleared before the result is looked at, so the failure return below is covered too. The
    // string it was copied from was cleared before the call.
    std::fill(secret.begin(), secret.end(), 0);
    if (r != 0) {
        fprintf(stderr, "CardAuthenticateEx: %s, attempts remaining 0x%08X\n", mdtest::CodeText(r).c_str(), attempts);
        return 1;
    }
    DWORD state = 0;
    // Read back from the card after the login, so what is printed is the card's own view of who is
    // logged in, not an echo of the role asked for.
    if (Report("Authenticated State", host.GetDword(CP_CARD_AUTHENTICATED_STATE, &state))) return 1;
    printf("Authenticated State: 0x%02X\n", state);
    return 0;
}

// Constructing these objects is what adds the commands to the table; no other code here refers to
// them. The true in each row asks for a live card context, which all four handlers use without
// checking.
MdCommandRegistrar props({"props", "", "show the card's properties", true, Properties});
MdCommandRegistrar ls({"ls", "[DIR]", "list the files of the root or a directory", true, List});
MdCommandRegistrar read({"read", "[DIR] FILE", "show a file in hex", true, Read});
MdCommandRegistrar login({"login", "[ROLE]", "log a role in with the PIN on standard input", true, Login});

}  // namespace

}  // namespace mdhost
