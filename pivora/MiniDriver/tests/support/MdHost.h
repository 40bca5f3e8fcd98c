// A small host that drives libpivora.so's minidriver as the Windows smart-card
// stack does: it loads the library by file name, finds CardAcquireContext,
// connects to a reader through PC/SC, fills CARD_DATA (version, ATR, card
// name, context and handle, allocator and unpadding callbacks) and calls only
// through the table the library returns, each call inside one PC/SC
// transaction.
//
//   mdtest::MdHost host;
//   ASSERT_TRUE(host.Load(&error)) << error;            // build/bin/libpivora.so
//   ASSERT_TRUE(host.Connect(key->keyReader(), &error)) << error;
//   ASSERT_EQ(host.Acquire(), 0u);                      // version 7, flags 0
//   std::vector<uint8_t> id;
//   EXPECT_EQ(host.GetProperty(kymd::CP_CARD_GUID, &id), 0u);
//   PBYTE data = nullptr; DWORD len = 0;
//   host.Call(&kymd::CARD_DATA::pfnCardReadFile, nullptr, (LPSTR)"cardcf", 0u, &data, &len);
//   host.Free(data);                                    // what the module handed out
//   EXPECT_EQ(host.Delete(), 0u);
//   EXPECT_EQ(mdtest::MdHost::Outstanding(), 0u);       // nothing left allocated
//
// The allocator callbacks count every block. A free of a block they did not
// hand out, or a second free of one, is not passed to free(): it is counted
// as a fault (Faults(), FaultText()). FailAllocations(n) makes the next n
// allocations answer null.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "kyplat_minidriver.h"

namespace mdtest {

// The interface's 32-bit names, in front of pcsc-lite's of the same spelling.
using kymd::BOOL;
using kymd::BYTE;
using kymd::CARD_DATA;
using kymd::DWORD;
using kymd::LPCWSTR;
using kymd::LPSTR;
using kymd::LPVOID;
using kymd::PBYTE;
using kymd::PDWORD;
using kymd::PIN_ID;
using kymd::ULONG;
using kymd::WORD;

class MdHost {
public:
    // What Call answers when the table has no such entry.
    static constexpr DWORD kNoEntry = 0xFFFFFFFFu;

    MdHost();
    ~MdHost();  // deletes a live context, disconnects, unloads
    MdHost(const MdHost&) = delete;
    MdHost& operator=(const MdHost&) = delete;

    // build/bin/libpivora.so: $KY_TEST_BUILD_DIR/bin, else the path given.
    static std::string DefaultLibrary();
    bool Load(std::string* error, const std::string& library = DefaultLibrary());

    // Connects to the reader (shared, T=0 or T=1) and reads the ATR from SCardStatus.
    bool Connect(const std::string& reader, std::string* error);
    // A second connection to the same reader that replaces the table's card
    // handle (as Windows does when it reconnects); the old handle stays open.
    bool ReplaceCardHandle(std::string* error);
    // SCardReconnect of the table's handle, as Windows does after a reset
    // (SCARD_W_RESET_CARD); the PC/SC status.
    long Reconnect();
    SCARDCONTEXT Context() const { return context_; }
    SCARDHANDLE Card() const { return card_; }
    const std::vector<uint8_t>& Atr() const { return atr_; }

    // Fills the host's part of the table: version, ATR, card name, PC/SC
    // context and handle (when connected), allocator and unpadding callbacks.
    // The card-module entries are cleared. Tests may change Data() afterwards.
    void Fill(DWORD version = kymd::CARD_DATA_CURRENT_VERSION);
    CARD_DATA& Data() { return data_; }

    // CardAcquireContext on the table (Fill first if the table is empty).
    DWORD Acquire(DWORD flags = 0);
    // CardDeleteContext through the table; 0 when no context is live.
    DWORD Delete();
    bool Live() const { return data_.pvVendorSpecific != nullptr; }

    // One entry point through the table, inside a PC/SC transaction when connected.
    template <typename Pfn, typename... Args>
    DWORD Call(Pfn CARD_DATA::*entry, Args... args)
    {
        Pfn fn = data_.*entry;
        if (!fn) return kNoEntry;
        Transaction t(*this);
        if (t.result != 0) return t.result;
        return fn(&data_, args...);
    }

    // One APDU straight to the table's card, past the module (for a test to
    // put the card into a state); the reply with its status word.
    long TransmitRaw(const std::vector<uint8_t>& apdu, std::vector<uint8_t>* reply);

    // Properties: the answer in *out (cbData bytes of room, 4096 unless given).
    DWORD GetProperty(kymd::LPCWSTR name, std::vector<uint8_t>* out, DWORD flags = 0, DWORD cbData = 4096);
    DWORD GetDword(kymd::LPCWSTR name, DWORD* value, DWORD flags = 0);
    DWORD SetProperty(kymd::LPCWSTR name, const std::vector<uint8_t>& data, DWORD flags = 0);
    // Files: dir null or "" is the root; the module's buffer is copied and freed.
    DWORD ReadFile(const char* dir, const char* name, std::vector<uint8_t>* out);
    DWORD WriteFile(const char* dir, const char* name, const std::vector<uint8_t>& data);
    DWORD EnumFiles(const char* dir, std::vector<std::string>* names);
    // PIN login of a role (1 user, 3 PUK; 2 takes the 8-byte challenge answer).
    DWORD AuthenticateEx(kymd::PIN_ID role, const std::vector<uint8_t>& secret, DWORD* attempts = nullptr);

    // Frees a block the module handed out, through the counting free.
    void Free(void* block);

    // Allocation accounting of the process (every host shares it).
    static size_t Outstanding();
    static size_t Faults();
    static std::string FaultText();
    static void ResetAccounting();
    static void FailAllocations(int count);

private:
    struct Transaction {
        explicit Transaction(MdHost& host);
        ~Transaction();
        SCARDHANDLE card = 0;
        DWORD result = 0;
    };

    void Disconnect();

    void* module_ = nullptr;
    kymd::PFN_CARD_ACQUIRE_CONTEXT acquire_ = nullptr;
    std::string reader_;
    SCARDCONTEXT context_ = 0;
    SCARDHANDLE card_ = 0;
    std::vector<SCARDHANDLE> oldCards_;
    std::vector<uint8_t> atr_;
    std::u16string cardName_;
    CARD_DATA data_{};
    bool filled_ = false;
};

// Formats the file-system card in reader (security-officer PIN and user PIN
// as given) through the library's own token manager, leaving the card
// personalised as Windows expects to find it. False with a reason.
bool FormatFileSystemCard(const std::string& reader, const std::string& soPin, const std::string& userPin,
                          std::string* error, const std::string& library = MdHost::DefaultLibrary());

// Personalises the PIV card in reader with its factory management key
// (cardcf, cardapps and the container map come to exist).
bool PersonalisePivCard(const std::string& reader, std::string* error,
                        const std::string& library = MdHost::DefaultLibrary());

// The text of a result code for failure messages ("0x8010006B").
std::string CodeText(DWORD code);
// UTF-16 multi-string → its names (the final empty name ends the list).
std::vector<std::string> MultiStringNames(const uint8_t* data, size_t len, bool wide);

}  // namespace mdtest
