// The minidriver host: loading, PC/SC connection, the callbacks the host
// lends the module (counting allocator, OpenSSL unpadding) and the calls.
#define OPENSSL_SUPPRESS_DEPRECATED  // the RSA padding checks have no EVP form
#include "MdHost.h"

#include <PCSC/winscard.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace mdtest {

namespace {

using namespace kymd;

// ---- the counting allocator -------------------------------------------------
struct Accounting {
    std::mutex mutex;
    // Maps each block to the size asked for, so a zero-byte request is listed as 0 although one
    // byte was allocated.
    std::map<void*, size_t> live;
    size_t faults = 0;
    std::string faultText;
    // How many coming allocations to refuse; HostAlloc and HostReAlloc both count it down.
    int failNext = 0;
};

Accounting& Books()
{
    static Accounting* books = new Accounting;  // outlives every static host
    return *books;
}

// The caller must already hold the mutex. Texts are appended, so several faults in one test can
// all be read afterwards.
void Fault(Accounting& b, const char* what, void* p)
{
    char text[96];
    snprintf(text, sizeof text, "%s %p; ", what, p);
    ++b.faults;
    b.faultText += text;
}

LPVOID HostAlloc(SIZE_T size)
{
    Accounting& b = Books();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (b.failNext > 0) {
        --b.failNext;
        return nullptr;
    }
    // Asking for at least one byte gives a zero-size request a real address, so null means failure
    // and nothing else.
    void* p = malloc(size ? size : 1);
    if (p) b.live[p] = size;
    return p;
}

void HostFree(LPVOID p)
{
    if (!p) return;
    Accounting& b = Books();
    std::lock_guard<std::mutex> lock(b.mutex);
    auto it = b.live.find(p);
    // An unknown address is recorded but never passed to free, so a double free becomes a test
    // failure instead of heap corruption.
    if (it == b.live.end()) {
        Fault(b, "free of a block not handed out (or freed twice):", p);
        return;
    }
    // Both steps stay under the lock: once freed, the address may be handed out again, and its new
    // entry must not be the one erased.
    b.live.erase(it);
    free(p);
}

LPVOID HostReAlloc(LPVOID p, SIZE_T size)
{
    // This must come before the lock, because HostAlloc takes the same non-recursive mutex.
    if (!p) return HostAlloc(size);
    Accounting& b = Books();
    std::lock_guard<std::mutex> lock(b.mutex);
    auto it = b.live.find(p);
    if (it == b.live.end()) {
        Fault(b, "realloc of a block not handed out:", p);
        return nullptr;
    }
    // A refused resize leaves the old block valid and listed, as a real failure does.
    if (b.failNext > 0) {
        --b.failNext;
        return nullptr;
    }
    void* q = realloc(p, size ? size : 1);
    if (!q) return nullptr;  // the old block stays valid and counted
    // Erase before inserting: realloc may return the same address, and the other order would then
    // drop the block from the books.
    b.live.erase(it);
    b.live[q] = size;
    return q;
}

// ---- unpadding, as the provider does it with OpenSSL -------------------------
const EVP_MD* DigestOf(LPCWSTR name)
{
    struct Row {
        LPCWSTR name;
        const EVP_MD* (*md)();
    };
    static const Row kRows[] = {{BCRYPT_SHA1_ALGORITHM, EVP_sha1},
                                {BCRYPT_SHA256_ALGORITHM, EVP_sha256},
                                {BCRYPT_SHA384_ALGORITHM, EVP_sha384},
                                {BCRYPT_SHA512_ALGORITHM, EVP_sha512}};
    if (!name) return EVP_sha1();
    // Names are compared by content, since the module's strings have addresses of their own.
    for (const Row& row : kRows)
        if (std::u16string(row.name) == std::u16string(name)) return row.md();
    return nullptr;
}

// The decrypted block arrives in the card interface's little-endian order.
DWORD HostUnpad(CARD_RSA_DECRYPT_INFO* info, DWORD cbUnpaddedData, DWORD* pcbUnpaddedData, PBYTE* ppbUnpaddedData)
{
    if (!info || !info->pbData || !pcbUnpaddedData || !ppbUnpaddedData || info->cbData == 0)
        return scard::E_INVALID_PARAMETER;
    std::vector<uint8_t> block(info->pbData, info->pbData + info->cbData);
    // OpenSSL expects the most significant byte first: a PKCS#1 block that starts 00 02 arrives
    // here ending in 02 00.
    std::reverse(block.begin(), block.end());
    std::vector<uint8_t> out(block.size());
    int len = -1;
    const int num = int(block.size());
    switch (info->dwPaddingType) {
    case CARD_PADDING_NONE:
        out = block;
        len = num;
        break;
    case CARD_PADDING_PKCS1:
        // num is passed as output capacity, input length and modulus size, because the block is
        // taken to be as long as the modulus.
        len = RSA_padding_check_PKCS1_type_2(out.data(), num, block.data(), num, num);
        break;
    case CARD_PADDING_OAEP: {
        auto* oaep = static_cast<BCRYPT_OAEP_PADDING_INFO*>(info->pPaddingInfo);
        const EVP_MD* md = DigestOf(oaep ? oaep->pszAlgId : nullptr);
        if (!md) return scard::E_INVALID_PARAMETER;
        // One digest serves both the label hash and MGF1. Without padding info that is SHA-1 with
        // an empty label.
        len = RSA_padding_check_PKCS1_OAEP_mgf1(out.data(), num, block.data(), num, num,
                                                oaep ? oaep->pbLabel : nullptr, oaep ? int(oaep->cbLabel) : 0, md,
                                                md);
        break;
    }
    default:
        return scard::E_INVALID_PARAMETER;
    }
    // Only a negative length is a padding error; 0 is a valid empty message and still gets a block
    // of its own.
    if (len < 0) return scard::E_INVALID_VALUE;
    // Checked before allocating, so a refusal leaves nothing to free. A 256-byte block with no
    // padding and a limit of 245 ends here.
    if (DWORD(len) > cbUnpaddedData) return scard::E_INSUFFICIENT_BUFFER;
    auto* p = static_cast<PBYTE>(HostAlloc(size_t(len)));
    if (!p) return scard::E_NO_MEMORY;
    memcpy(p, out.data(), size_t(len));
    *ppbUnpaddedData = p;
    *pcbUnpaddedData = DWORD(len);
    return 0;
}

}  // namespace

// ---- the host -----------------------------------------------------------------
MdHost::MdHost() : cardName_(u"pivora simulated card") {}

// The order matters: deleting the context needs both the card handle and the module's code, so the
// handles go next and the library last.
MdHost::~MdHost()
{
    Delete();
    Disconnect();
    if (module_) dlclose(module_);
}

// The environment variable wins over the built-in folder, and the current folder is the last
// resort: /b gives /b/bin/libpivora.so.
std::string MdHost::DefaultLibrary()
{
    const char* build = getenv("KY_TEST_BUILD_DIR");
#ifdef MDHOST_BUILD_DIR
    if (!build) build = MDHOST_BUILD_DIR;
#endif
    return std::string(build ? build : ".") + "/bin/libpivora.so";
}

bool MdHost::Load(std::string* error, const std::string& library)
{
    // RTLD_NOW makes unresolved functions fail here rather than in the middle of a later call, and
    // RTLD_LOCAL keeps the module's symbols from resolving those of libraries loaded later.
    module_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module_) {
        if (error) *error = std::string("dlopen: ") + dlerror();
        return false;
    }
    acquire_ = reinterpret_cast<PFN_CARD_ACQUIRE_CONTEXT>(dlsym(module_, "CardAcquireContext"));
    if (!acquire_) {
        if (error) *error = "no CardAcquireContext in " + library;
        return false;
    }
    return true;
}

// After a failure the handles obtained so far stay in the members, where Disconnect releases them.
// The table does not see the new values until Fill runs.
bool MdHost::Connect(const std::string& reader, std::string* error)
{
    reader_ = reader;
    LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_);
    if (rv != SCARD_S_SUCCESS) {
        if (error) *error = "SCardEstablishContext: " + CodeText(DWORD(rv));
        return false;
    }
    ::DWORD protocol = 0;
    rv = SCardConnect(context_, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_,
                      &protocol);
    if (rv != SCARD_S_SUCCESS) {
        if (error) *error = "SCardConnect " + reader + ": " + CodeText(DWORD(rv));
        return false;
    }
    char name[256];
    ::DWORD nameLen = sizeof name, state = 0, atrLen = MAX_ATR_SIZE;
    uint8_t atr[MAX_ATR_SIZE];
    rv = SCardStatus(card_, name, &nameLen, &state, &protocol, atr, &atrLen);
    if (rv != SCARD_S_SUCCESS) {
        if (error) *error = "SCardStatus: " + CodeText(DWORD(rv));
        return false;
    }
    atr_.assign(atr, atr + atrLen);
    return true;
}

bool MdHost::ReplaceCardHandle(std::string* error)
{
    SCARDHANDLE fresh = 0;
    ::DWORD protocol = 0;
    LONG rv = SCardConnect(context_, reader_.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                           &fresh, &protocol);
    if (rv != SCARD_S_SUCCESS) {
        if (error) *error = "SCardConnect: " + CodeText(DWORD(rv));
        return false;
    }
    // The old handle stays open until Disconnect, so its value remains valid while the table
    // already carries the new one.
    oldCards_.push_back(card_);
    card_ = fresh;
    data_.hScard = fresh;
    return true;
}

// Works on the handle in the table, so Fill must have run. The card is left as it is, not reset.
long MdHost::Reconnect()
{
    ::DWORD protocol = 0;
    return SCardReconnect(data_.hScard, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD,
                          &protocol);
}

long MdHost::TransmitRaw(const std::vector<uint8_t>& apdu, std::vector<uint8_t>* reply)
{
    // The transaction lasts until the return, keeping other programs from the card between the
    // status query and the transmission.
    Transaction t(*this);
    if (t.result != 0) return long(t.result);
    ::DWORD state = 0, protocol = 0, nameLen = 0, atrLen = 0;
    // Only the active protocol is wanted, so name and ATR are null; the request header below has
    // to match that protocol.
    LONG rv = SCardStatus(data_.hScard, nullptr, &nameLen, &state, &protocol, nullptr, &atrLen);
    if (rv != SCARD_S_SUCCESS) return rv;
    const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    // Room for 4096 bytes, cut afterwards to what arrived, or to nothing on failure. The earlier
    // returns leave reply untouched.
    reply->assign(4096, 0);
    ::DWORD len = ::DWORD(reply->size());
    rv = SCardTransmit(data_.hScard, pci, apdu.data(), ::DWORD(apdu.size()), nullptr, reply->data(), &len);
    reply->resize(rv == SCARD_S_SUCCESS ? len : 0);
    return rv;
}

// Handles are closed before the context they belong to. Clearing them lets the destructor run this
// again after an explicit call without effect.
void MdHost::Disconnect()
{
    for (SCARDHANDLE old : oldCards_) SCardDisconnect(old, SCARD_LEAVE_CARD);
    oldCards_.clear();
    if (card_) SCardDisconnect(card_, SCARD_LEAVE_CARD);
    card_ = 0;
    if (context_) SCardReleaseContext(context_);
    context_ = 0;
}

// Not for a live context: the table is cleared, pvVendorSpecific with it, and Delete would then
// find nothing to delete.
void MdHost::Fill(DWORD version)
{
    data_ = CARD_DATA{};
    data_.dwVersion = version;
    // The table borrows the storage of atr_ and cardName_, so this must be filled again after
    // Connect changes the ATR.
    data_.pbAtr = atr_.empty() ? nullptr : atr_.data();
    data_.cbAtr = DWORD(atr_.size());
    data_.pwszCardName = cardName_.data();
    data_.pfnCspAlloc = HostAlloc;
    data_.pfnCspReAlloc = HostReAlloc;
    data_.pfnCspFree = HostFree;
    data_.hSCardCtx = context_;
    data_.hScard = card_;
    // A table of version 6 or lower leaves this callback null.
    if (version >= CARD_DATA_VERSION_SEVEN) data_.pfnCspUnpadData = HostUnpad;
    filled_ = true;
}

DWORD MdHost::Acquire(DWORD flags)
{
    if (!acquire_) return kNoEntry;
    if (!filled_) Fill();
    // With no card there is nothing to lock, so the module is called without a transaction.
    if (flags == CARD_SECURE_KEY_INJECTION_NO_CARD_MODE || !data_.hScard) return acquire_(&data_, flags);
    Transaction t(*this);
    if (t.result != 0) return t.result;
    return acquire_(&data_, flags);
}

// pvVendorSpecific marks a live context. Without it the result is 0, which lets the destructor
// call this after an explicit deletion; a failed call that cleared it is not repeated.
DWORD MdHost::Delete()
{
    if (!data_.pvVendorSpecific || !data_.pfnCardDeleteContext) return 0;
    const DWORD r = Call(&CARD_DATA::pfnCardDeleteContext);
    // A context outlives its card: without a transaction it is deleted all the same.
    if (data_.pvVendorSpecific && r != 0) return data_.pfnCardDeleteContext(&data_);
    return r;
}

MdHost::Transaction::Transaction(MdHost& host) : card(host.data_.hScard)
{
    if (!card) return;
    LONG rv = SCardBeginTransaction(card);
    if (rv != SCARD_S_SUCCESS) {
        result = DWORD(rv);
        // Clearing the handle keeps the destructor from ending a transaction that never began;
        // callers look at result.
        card = 0;
    }
}

MdHost::Transaction::~Transaction()
{
    if (card) SCardEndTransaction(card, SCARD_LEAVE_CARD);
}

DWORD MdHost::GetProperty(LPCWSTR name, std::vector<uint8_t>* out, DWORD flags, DWORD cbData)
{
    // The buffer has at least one byte, so the module gets a real pointer even when told that
    // cbData is 0.
    std::vector<uint8_t> buf(cbData ? cbData : 1);
    DWORD len = 0;
    DWORD r = Call(&CARD_DATA::pfnCardGetProperty, name, buf.data(), cbData, &len, flags);
    if (out) {
        out->clear();
        // The reported length is capped at the buffer, so a module that reports more than fits
        // cannot cause a read past its end.
        if (r == 0) out->assign(buf.begin(), buf.begin() + std::min<size_t>(len, buf.size()));
    }
    return r;
}

// value changes only when exactly four bytes come back. A result of 0 alone does not prove it was
// set, so callers should preset it.
DWORD MdHost::GetDword(LPCWSTR name, DWORD* value, DWORD flags)
{
    std::vector<uint8_t> out;
    DWORD r = GetProperty(name, &out, flags, sizeof(DWORD));
    if (r == 0 && out.size() == sizeof(DWORD) && value) memcpy(value, out.data(), sizeof(DWORD));
    return r;
}

DWORD MdHost::SetProperty(LPCWSTR name, const std::vector<uint8_t>& data, DWORD flags)
{
    // The module gets a copy through its non-const pointer, so the caller's data cannot change.
    // Empty data is passed as null with length 0.
    std::vector<uint8_t> copy(data);
    return Call(&CARD_DATA::pfnCardSetProperty, name, copy.empty() ? nullptr : copy.data(), DWORD(copy.size()),
                flags);
}

DWORD MdHost::ReadFile(const char* dir, const char* name, std::vector<uint8_t>* out)
{
    PBYTE data = nullptr;
    DWORD len = 0;
    DWORD r = Call(&CARD_DATA::pfnCardReadFile, const_cast<LPSTR>(dir), const_cast<LPSTR>(name), DWORD(0), &data,
                   &len);
    if (out) out->clear();
    if (r == 0 && out && data) out->assign(data, data + len);
    // Reached after failures too: a null pointer is ignored, and a block left behind by a failed
    // call is released.
    Free(data);
    return r;
}

DWORD MdHost::WriteFile(const char* dir, const char* name, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> copy(data);
    return Call(&CARD_DATA::pfnCardWriteFile, const_cast<LPSTR>(dir), const_cast<LPSTR>(name), DWORD(0),
                copy.empty() ? nullptr : copy.data(), DWORD(copy.size()));
}

DWORD MdHost::EnumFiles(const char* dir, std::vector<std::string>* names)
{
    LPSTR list = nullptr;
    DWORD len = 0;
    DWORD r = Call(&CARD_DATA::pfnCardEnumFiles, const_cast<LPSTR>(dir), &list, &len, DWORD(0));
    if (names) names->clear();
    // The names are copied out before the module's list is freed below.
    if (r == 0 && names && list) *names = MultiStringNames(reinterpret_cast<uint8_t*>(list), len, false);
    Free(list);
    return r;
}

DWORD MdHost::AuthenticateEx(PIN_ID role, const std::vector<uint8_t>& secret, DWORD* attempts)
{
    std::vector<uint8_t> copy(secret);
    DWORD left = 0;
    DWORD r = Call(&CARD_DATA::pfnCardAuthenticateEx, role, DWORD(0), copy.empty() ? nullptr : copy.data(),
                   DWORD(copy.size()), static_cast<PBYTE*>(nullptr), static_cast<PDWORD>(nullptr), &left);
    // Wipes this function's copy of the secret; the caller's own remains.
    std::fill(copy.begin(), copy.end(), 0);
    // Written after failures as well, when the count matters most; it stays 0 if the module
    // reported none.
    if (attempts) *attempts = left;
    return r;
}

// Goes through the counting allocator, so freeing a foreign block is recorded as a fault.
void MdHost::Free(void* block) { HostFree(block); }

size_t MdHost::Outstanding()
{
    std::lock_guard<std::mutex> lock(Books().mutex);
    return Books().live.size();
}

size_t MdHost::Faults()
{
    std::lock_guard<std::mutex> lock(Books().mutex);
    return Books().faults;
}

std::string MdHost::FaultText()
{
    std::lock_guard<std::mutex> lock(Books().mutex);
    return Books().faultText;
}

// The live blocks are kept, so a leak from an earlier test still counts in Outstanding and can
// still be freed properly.
void MdHost::ResetAccounting()
{
    std::lock_guard<std::mutex> lock(Books().mutex);
    Books().faults = 0;
    Books().faultText.clear();
    Books().failNext = 0;
}

// Sets the count rather than adding to it: 1 refuses just the next request, and 0 ends the
// refusals.
void MdHost::FailAllocations(int count)
{
    std::lock_guard<std::mutex> lock(Books().mutex);
    Books().failNext = count;
}

std::string CodeText(DWORD code)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08X", code);
    return text;
}

// Splits a list of NUL-terminated names: "a\0bc\0\0" gives "a" and "bc".
std::vector<std::string> MultiStringNames(const uint8_t* data, size_t len, bool wide)
{
    std::vector<std::string> names;
    std::string current;
    const size_t step = wide ? 2 : 1;
    // Stops when less than a whole character remains, so an odd last byte of a wide list is
    // ignored.
    for (size_t i = 0; i + step <= len; i += step) {
        const unsigned c = wide ? unsigned(data[i] | (data[i + 1] << 8)) : data[i];
        if (c == 0) {
            // A terminator with no name before it ends the list, and bytes after it are not read.
            if (current.empty()) break;
            names.push_back(current);
            current.clear();
        } else {
            // Characters outside ASCII become '?', one for each unit.
            current += char(c < 0x80 ? c : '?');
        }
    }
    // Keeps a last name that len cut off before its terminator.
    if (!current.empty()) names.push_back(current);
    return names;
}

}  // namespace mdtest
