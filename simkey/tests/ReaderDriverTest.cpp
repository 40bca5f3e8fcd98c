// The tests' pcscd reader driver (simkey/ifd) against Debian's vpcd: a PC/SC
// client sees the same readers, slots, ATRs, protocols, answers, resets and
// removals from both. Each side runs on its own fixture, one after the other.
#include <gtest/gtest.h>
#include <reader.h>
#include <winscard.h>

#include <sstream>
#include <string>
#include <vector>

#include "SimkeyFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// SELECT by name: Lc 09 covers the nine AID bytes and no Le byte follows, so the command is 14
// bytes long.
const Bytes kSelectPiv = {0x00, 0xA4, 0x04, 0x00, 0x09, 0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00};

std::string toHex(const uint8_t* b, size_t n) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += {d[b[i] >> 4], d[b[i] & 15]};
    return s;
}

// Bare uppercase hex without prefix or padding: success prints as 0, a removed card as 80100069.
// The test searches for these exact texts, so the format must stay.
std::string rvText(LONG rv) {
    std::ostringstream o;
    o << std::hex << std::uppercase << static_cast<unsigned long>(rv);
    return o.str();
}

// What a client sees of one connection: the answer to a PIV selection, the
// status, a reset by another handle, the attributes a host asks for.
void describeConnection(SCARDCONTEXT ctx, const std::string& reader, SCARDHANDLE card, DWORD protocol,
                        std::ostream& out) {
    // Room for the longest short-APDU answer, 256 data bytes and two status bytes.
    uint8_t reply[300];
    DWORD len = sizeof reply;
    // The protocol header has to match the protocol the connection was made with; anything but T=0
    // is sent as T=1.
    const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    LONG rv = SCardTransmit(card, pci, kSelectPiv.data(), DWORD(kSelectPiv.size()), nullptr, reply, &len);
    out << " select=" << rvText(rv) << ":" << (rv == SCARD_S_SUCCESS ? toHex(reply, len) : "");
    char name[256];
    DWORD nameLen = sizeof name, state = 0, active = 0;
    uint8_t atr[MAX_ATR_SIZE];
    DWORD atrLen = sizeof atr;
    rv = SCardStatus(card, name, &nameLen, &state, &active, atr, &atrLen);
    out << " status=" << rvText(rv) << ":" << std::string(name) << ":" << active << ":" << toHex(atr, atrLen);
    uint8_t attrib[MAX_BUFFER_SIZE];
    // len is the capacity going in and the length coming out, so it is set back before each call;
    // a short answer would otherwise shrink the room for the next one.
    len = sizeof attrib;
    out << " atrAttrib=" << rvText(SCardGetAttrib(card, SCARD_ATTR_ATR_STRING, attrib, &len));
    len = sizeof attrib;
    rv = SCardGetAttrib(card, 0x0303, attrib, &len);  // the driver's own ATR tag
    out << " ifdAtr=" << rvText(rv) << ":" << (rv == SCARD_S_SUCCESS ? toHex(attrib, len) : "");
    len = sizeof reply;
    out << " control="
        << rvText(SCardControl(card, SCARD_CTL_CODE(3400), nullptr, 0, reply, sizeof reply, &len));
    // Another client resets the card: this handle learns of it, then goes on.
    SCARDHANDLE other = 0;
    DWORD otherProtocol = 0;
    rv = SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &other,
                      &otherProtocol);
    // rv keeps the connect's code if that failed and takes the disconnect's otherwise, so one
    // field shows whichever step went wrong.
    if (rv == SCARD_S_SUCCESS) rv = SCardDisconnect(other, SCARD_RESET_CARD);
    out << " otherReset=" << rvText(rv);
    len = sizeof reply;
    // The test expects 80100068 here, so the reply itself is not recorded. SCardReconnect then
    // acknowledges the reset and makes the handle usable again.
    out << " afterReset=" << rvText(SCardTransmit(card, pci, kSelectPiv.data(), DWORD(kSelectPiv.size()), nullptr,
                                                  reply, &len));
    out << " reconnect=" << rvText(SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                                  SCARD_UNPOWER_CARD, &active));
    len = sizeof reply;
    rv = SCardTransmit(card, pci, kSelectPiv.data(), DWORD(kSelectPiv.size()), nullptr, reply, &len);
    // The last two bytes are the status word; the full answer to this command is already recorded
    // under select=.
    out << " again=" << rvText(rv) << ":" << (rv == SCARD_S_SUCCESS ? toHex(reply + len - 2, 2) : "");
}

// Every reader pcscd lists, in its order, and what a client sees of each.
std::string describeReaders() {
    // Builds one line per reader, which the test splits again with getline. A reader that refuses
    // the connection still gets its line, ending after the connect field.
    std::ostringstream out;
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return "no context";
    char names[4096];
    DWORD namesLen = sizeof names;
    // A failed listing sets namesLen to 0, which stops the loop before it looks at the unfilled
    // buffer.
    if (SCardListReaders(ctx, nullptr, names, &namesLen) != SCARD_S_SUCCESS) namesLen = 0;
    // The list is a multi-string: each name ends in a null and an empty name ends the list. With
    // names "A" and "B" r moves 2 bytes twice and then finds the closing null.
    for (const char* r = names; namesLen && *r; r += std::string(r).size() + 1) {
        const std::string reader = r;
        SCARD_READERSTATE state{};
        state.szReader = r;
        // UNAWARE makes the call report the current state at once instead of waiting for a change.
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        SCardGetStatusChange(ctx, 0, &state, 1);
        out << reader << ": present=" << bool(state.dwEventState & SCARD_STATE_PRESENT)
            << " atr=" << toHex(state.rgbAtr, state.cbAtr);
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        // T=0 alone is tried first and its result recorded. The handle is given back before the
        // second connect, which offers both protocols.
        LONG rv = SCardConnect(ctx, r, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, &card, &protocol);
        if (rv == SCARD_S_SUCCESS) SCardDisconnect(card, SCARD_LEAVE_CARD);
        out << " t0=" << rvText(rv);
        rv = SCardConnect(ctx, r, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
        out << " connect=" << rvText(rv) << ":" << protocol;
        if (rv == SCARD_S_SUCCESS) {
            describeConnection(ctx, reader, card, protocol, out);
            SCardDisconnect(card, SCARD_LEAVE_CARD);
        }
        out << "\n";
    }
    SCardReleaseContext(ctx);
    return out.str();
}

// The key leaves and comes back: a connected handle learns of the removal,
// pcscd reports both as events, and the card answers afresh.
std::string describeRemoval(kytest::SimkeyFixture& env) {
    // The order matters: the handle is opened before the removal so that the transmit can show the
    // loss, and the card must be back before the last connect.
    std::ostringstream out;
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return "no context";
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    out << "connect=" << rvText(SCardConnect(ctx, env.keyReader().c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1,
                                             &card, &protocol));
    // Chained << operands are evaluated left to right since C++17, so the remove command goes out
    // before the wait begins.
    out << " remove=" << env.control("remove") << " gone=" << env.waitForCard(env.keyReader(), false);
    uint8_t reply[300];
    DWORD len = sizeof reply;
    out << " transmit=" << rvText(SCardTransmit(card, SCARD_PCI_T1, kSelectPiv.data(), DWORD(kSelectPiv.size()),
                                                nullptr, reply, &len));
    // The dead handle is still released, because the connects below reuse the variable.
    out << " disconnect=" << rvText(SCardDisconnect(card, SCARD_LEAVE_CARD));
    // No fixed code is expected from the empty reader; it has to be the same through both drivers.
    out << " empty=" << rvText(SCardConnect(ctx, env.keyReader().c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1,
                                            &card, &protocol));
    out << " insert=" << env.control("insert") << " back=" << env.waitForCard(env.keyReader(), true);
    // A new SCardConnect, not SCardReconnect as the label may suggest: the old handle was released
    // above.
    LONG rv = SCardConnect(ctx, env.keyReader().c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol);
    out << " reconnect=" << rvText(rv);
    if (rv == SCARD_S_SUCCESS) {
        len = sizeof reply;
        rv = SCardTransmit(card, SCARD_PCI_T1, kSelectPiv.data(), DWORD(kSelectPiv.size()), nullptr, reply, &len);
        out << " select=" << rvText(rv) << ":" << (rv == SCARD_S_SUCCESS ? toHex(reply + len - 2, 2) : "");
        SCardDisconnect(card, SCARD_LEAVE_CARD);
    }
    SCardReleaseContext(ctx);
    return out.str();
}

// The two transcripts of one side, compared as whole strings, so a single differing code or byte
// fails the test.
struct Seen {
    std::string readers;
    std::string removal;
};

Seen seenThrough(bool vpcd) {
    kytest::SimkeyOptions options;
    options.fsCard = true;
    options.vpcdReaders = vpcd;
    std::string error;
    auto env = kytest::SimkeyFixture::start(options, &error);
    if (!env) {
        // ASSERT macros need a void function, so the failure is recorded here and two empty
        // transcripts are returned.
        ADD_FAILURE() << (vpcd ? "vpcd" : "simkey's driver") << ": " << error;
        return {};
    }
    // The readers are described first, while the key has not yet been taken out.
    Seen seen{describeReaders(), ""};
    seen.removal = describeRemoval(*env);
    return seen;
}

TEST(ReaderDriver, ClientsSeeWhatVpcdShows) {
    const Seen vpcd = seenThrough(true);
    const Seen own = seenThrough(false);
    // Equality would also hold if both sides went wrong in the same way, so the checks further
    // down pin expected values as well.
    EXPECT_EQ(own.readers, vpcd.readers);
    EXPECT_EQ(own.removal, vpcd.removal);
    // Both sides saw the three readers' cards (the key, the key at the
    // external reader, the file-system card), each reader's second slot
    // empty, and the key leave and come back.
    std::istringstream lines(own.readers);
    std::string line;
    int present = 0, empty = 0;
    while (std::getline(lines, line)) {
        // The reader name is printed right before the colon, so this matches names ending in 00
        // 00; every other line counts as an empty slot.
        const bool firstSlot = line.find(" 00 00: ") != std::string::npos;
        EXPECT_NE(line.find(firstSlot ? "present=1" : "present=0"), std::string::npos) << line;
        (firstSlot ? present : empty)++;
        if (firstSlot) {
            EXPECT_NE(line.find(" connect=0:"), std::string::npos) << line;
            EXPECT_NE(line.find(" select=0:"), std::string::npos) << line;
            EXPECT_NE(line.find("afterReset=80100068"), std::string::npos) << line;   // SCARD_W_RESET_CARD
        }
    }
    EXPECT_EQ(present, 3);
    EXPECT_EQ(empty, 3);
    // The searched texts span neighbouring fields, so labels and their order in describeRemoval
    // must match them.
    EXPECT_NE(own.removal.find("gone=1 transmit=80100069"), std::string::npos) << own.removal;  // removed
    EXPECT_NE(own.removal.find("back=1 reconnect=0 select=0:9000"), std::string::npos) << own.removal;
}

}  // namespace
