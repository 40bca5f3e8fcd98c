/*
 * Builds device lists and carries commands to keys and card readers over two channels, one for HID
 * and one for smart cards. Connect picks the channel by the requested kind; after that the
 * record's devClass picks it. Transmit holds the record's mutex for the whole exchange, so
 * exchanges on one device take turns, while Control stays outside that lock so that a cancel can
 * reach a running exchange. A record belongs to the caller from a successful Connect until
 * Disconnect.
 */
#include "Driver.h"

#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "DevicePath.h"
#include "ExchangeLog.h"
#include "KyCommon.h"
#include "kyplat_hid.h"
#include "kyplat_pcsc.h"

namespace {

constexpr uint32_t kNotEnoughMemory = 8;
constexpr uint32_t kHidRescanDelayMs = 500;
constexpr int kMaxReselectRounds = 5;
constexpr uint32_t kReselectDelayMs = 200;
constexpr uint32_t kMaxAtr = 64;
const uint8_t kSelectOtpApplet[] = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xF0, 0x00, 0x00, 0x01, 0x4F, 0x74, 0x70, 0x01};

using NameList = std::vector<std::string>;

// Bytes a list takes as handed out: each name and its zero, one more zero.
uint32_t ListBytes(const NameList& names)
{
    // The final zero is counted from the start, so an empty list takes 1 byte and one name of 20
    // characters takes 22.
    uint32_t total = 1;
    for (const std::string& n : names) total += static_cast<uint32_t>(n.size()) + 1;
    return total;
}

// Adds a name when the work area still has room for it and the final zero.
void AddName(NameList* names, const std::string& name)
{
    // ListBytes already counts the final zero, so a list of exactly kDeviceListArea bytes still
    // fits. A shorter name after one left out may still go in.
    if (ListBytes(*names) + name.size() + 1 > kDeviceListArea) {
        KY_LOG(KY_LOG_FAILED, "device list full, %s left out", name.c_str());
        return;
    }
    names->push_back(name);
}

// Writes nothing when the buffer is too small and leaves *len as it was. An empty list is written
// as a single zero byte with *len 1.
uint32_t CopyList(const NameList& names, char* out, uint32_t* len)
{
    uint32_t total = ListBytes(names);
    if (*len < total) return KY_FIDO_ERR_BUFFER_TOO_SMALL;
    char* p = out;
    for (const std::string& n : names) {
        memcpy(p, n.c_str(), n.size() + 1);
        p += n.size() + 1;
    }
    *p = '\0';
    *len = total;
    return 0;
}

uint32_t ListHidDevices(KyHidFilterProc filter, NameList* names)
{
    std::vector<kyplat::HidDeviceInfo> devices;
    uint32_t err = kyplat::HidEnumerate(&devices);
    if (err) return err;
    for (const kyplat::HidDeviceInfo& d : devices) {
        std::string path = d.path;
        size_t brace = path.find('}');
        // The path is cut after the first closing brace, and this shortened form is what gets
        // parsed and listed.
        if (brace != std::string::npos) path.erase(brace + 1);
        if (path.size() >= kDeviceNameSize) continue;
        uint16_t vendorId = 0, productId = 0;
        uint32_t interface = 1;
        ParseDevicePath(path.c_str(), &vendorId, &productId, &interface);
        // The filter gets both ids in one number, vendor 0x1234 and product 0x5678 as 0x12345678,
        // and keeps the device by returning 0.
        if (filter && filter(uint32_t(vendorId) << 16 | productId) != 0) continue;
        AddName(names, path);
    }
    return 0;
}

// The reader is kept when its card's ATR can be read and the filter takes it.
bool KeepReader(SCARDCONTEXT context, const char* reader, KyAtrFilterProc filter)
{
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    // Shared mode lets other programs stay connected to the card. With no card in the reader the
    // connect fails, and the reader is not listed.
    LONG rc = SCardConnect(context, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                           &protocol);
    if (rc != SCARD_S_SUCCESS) return false;
    uint8_t atr[kMaxAtr];
    uint32_t atrLen = sizeof atr;
    bool keep = kyplat::PcscGetAtr(card, atr, &atrLen) == SCARD_S_SUCCESS && (!filter || filter(atr, atrLen) == 0);
    // Leaves the card as it is, without a reset, so that a program sharing it keeps its state.
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    return keep;
}

uint32_t ListReaders(KyAtrFilterProc filter, NameList* names)
{
    SCARDCONTEXT context = 0;
    LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    if (rc != SCARD_S_SUCCESS) return static_cast<uint32_t>(rc);
    DWORD size = 0;
    rc = SCardListReaders(context, nullptr, nullptr, &size);
    // The shortest useful reply is 3 bytes: a one-character name, its zero and the final zero. The
    // two extra zero bytes guarantee that the walk below meets an empty name and stops.
    std::vector<char> readers(size + 2, '\0');
    if (rc == SCARD_S_SUCCESS && size > 2) rc = SCardListReaders(context, nullptr, readers.data(), &size);
    if (rc == SCARD_S_SUCCESS && size > 2) {
        readers.resize(size + 2, '\0');
        for (const char* r = readers.data(); *r; r += strlen(r) + 1) {
            if (strlen(r) < kDeviceNameSize && KeepReader(context, r, filter)) AddName(names, r);
        }
    }
    SCardReleaseContext(context);
    return 0;
}

bool EndsWithSw(const uint8_t* resp, uint32_t len, uint8_t sw1, uint8_t sw2)
{
    return resp && len >= 2 && resp[len - 2] == sw1 && resp[len - 1] == sw2;
}

bool AsksForReselect(const uint8_t* resp, uint32_t len)
{
    return EndsWithSw(resp, len, 0x6D, 0x00) || EndsWithSw(resp, len, 0x6A, 0x86);
}

} // namespace

uint32_t EnumHidDevices(KyHidFilterProc filter, char* out, uint32_t* len)
{
    if (!out || !len) return KY_FIDO_ERR_PARAM;
    NameList names;
    uint32_t err = ListHidDevices(filter, &names);
    return err ? err : CopyList(names, out, len);
}

// Unlike EnumHidDevices, an empty result sets *len to 0 and leaves out untouched, instead of
// writing the single zero byte.
uint32_t EnumReaders(KyAtrFilterProc filter, char* out, uint32_t* len)
{
    if (!out || !len) return KY_FIDO_ERR_PARAM;
    NameList names;
    uint32_t err = ListReaders(filter, &names);
    if (err) return err;
    if (names.empty()) {
        *len = 0;
        return 0;
    }
    return CopyList(names, out, len);
}

Driver::Driver() : hid_(new (std::nothrow) HidChannel), ccid_(new (std::nothrow) CcidChannel) {}

Driver::~Driver()
{
    delete hid_;
    delete ccid_;
}

// Both filters are required here. HID names come first, then readers. Each half is limited to
// kDeviceListArea and the two share one final zero, so the whole needs at most 8320 + 8320 - 1 =
// 16639 bytes.
uint32_t Driver::EnumDev(KyHidFilterProc hid, KyAtrFilterProc atr, char* out, uint32_t* len)
{
    if (!out || !len || !hid || !atr) return KY_FIDO_ERR_PARAM;
    NameList hidNames, readerNames;
    uint32_t err = ListHidDevices(hid, &hidNames);
    if (err) {
        KY_LOG_RESULT(err);
        return err;
    }
    ListReaders(atr, &readerNames);  // no readers is not a failure
    if (hidNames.empty() && !readerNames.empty()) {
        // A key that was just plugged in shows its reader before its HID interfaces.
        KyOsSleep(kHidRescanDelayMs);
        hidNames.clear();
        err = ListHidDevices(hid, &hidNames);
        if (err) {
            KY_LOG_RESULT(err);
            return err;
        }
    }
    NameList all = hidNames;
    all.insert(all.end(), readerNames.begin(), readerNames.end());
    return CopyList(all, out, len);
}

IChannel* Driver::ChannelOf(const DeviceRecord* record)
{
    return (record->devClass & kDevClassCardBit) ? static_cast<IChannel*>(ccid_) : static_cast<IChannel*>(hid_);
}

uint32_t Driver::CheckState(DeviceRecord* record, uint32_t* state)
{
    if (!record || !state) return KY_FIDO_ERR_PARAM;
    return ChannelOf(record)->GetAttrib(record, state);
}

uint32_t Driver::Connect(const char* name, DeviceRecord** out, KyDevKind kind)
{
    if (!name || !out || strnlen(name, kDeviceNameSize) >= kDeviceNameSize) return KY_FIDO_ERR_PARAM;
    IChannel* channel = (kind == KY_DEVKIND_VENDOR_HID || kind == KY_DEVKIND_FIDO_HID) ? static_cast<IChannel*>(hid_)
                        : (kind == KY_DEVKIND_KEY_CCID || kind == KY_DEVKIND_READER) ? static_cast<IChannel*>(ccid_)
                                                                                     : nullptr;
    if (!channel) return KY_FIDO_ERR_PARAM;
    auto* record = new (std::nothrow) DeviceRecord;
    if (!record) return kNotEnoughMemory;
    // Named after the device, so every process that opens it takes turns;
    // an unnamed mutex still keeps this process's threads apart.
    if (KyMutexCreate(name, &record->mutex) != KY_OK) KyMutexCreate(nullptr, &record->mutex);
    // The channel's Connect may already talk to the device, as HidChannel does with its probe, so
    // it has to take its turn like an exchange.
    Lock(record);
    uint32_t err = channel->Connect(name, record, kind);
    Unlock(record);
    if (err) {
        KY_LOG_RESULT(err);
        // The failed record may have no class yet, so the channel chosen by kind is called
        // directly instead of through ChannelOf. *out is not touched on failure.
        channel->Disconnect(record);
        if (record->mutex) KyHandleClose(record->mutex);
        delete record;
        return err;
    }
    *out = record;
    return 0;
}

uint32_t Driver::Disconnect(DeviceRecord* record)
{
    if (!record) return KY_FIDO_ERR_PARAM;
    // The channel lets go of the device while the record is still whole. No lock is taken, so the
    // caller must make sure that no exchange is running.
    ChannelOf(record)->Disconnect(record);
    if (record->mutex) KyHandleClose(record->mutex);
    delete record;
    return 0;
}

uint32_t Driver::Transmit(DeviceRecord* record, const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp,
                          uint32_t* respLen, uint32_t flags)
{
    if (!record || !respLen) return KY_FIDO_ERR_PARAM;
    Lock(record);
    uint32_t err = 0;
    if (record->devClass & (kDevClassHidBit | kDevClassReaderBit)) {
        IChannel* channel = ChannelOf(record);
        LOG_EXCHANGE(KY_LOG_TRACE, cmd, cmdLen, flags, ExchangePart::Command);
        err = channel->Transmit(record, cmd, cmdLen, resp, respLen, flags);
        if (err)
            KY_LOG_RESULT(err);
        else
            LOG_EXCHANGE(KY_LOG_TRACE, resp, *respLen, flags, ExchangePart::Reply);
    } else {
        err = TransmitKeyCcid(record, cmd, cmdLen, resp, respLen, flags);
    }
    Unlock(record);
    return err;
}

// The key's own smart-card interface: another program may have selected
// another applet between two exchanges, which the key answers with 6D00 or
// 6A86; the OTP applet is selected again and the command resent.
uint32_t Driver::TransmitKeyCcid(DeviceRecord* record, const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp,
                                 uint32_t* respLen, uint32_t flags)
{
    // Transmit replaces *respLen with the reply's length, so the room is kept here and put back
    // before each resend; otherwise a 2-byte 6D 00 would leave only 2 bytes for the next reply.
    uint32_t capacity = *respLen;
    LOG_EXCHANGE(KY_LOG_FAILED, cmd, cmdLen, flags, ExchangePart::Command);
    uint32_t err = ccid_->Transmit(record, cmd, cmdLen, resp, respLen, flags);
    LOG_EXCHANGE(KY_LOG_FAILED, resp, *respLen, flags, ExchangePart::Reply);
    if (err && EndsWithSw(resp, *respLen, 0x90, 0x00)) err = 0;
    if (err) {
        KY_LOG_RESULT(err);
        return err;
    }
    // At most 5 rounds, so the command goes out up to 6 times. If the key still answers 6D 00 or
    // 6A 86 after that, the reply is handed over with result 0 and the caller has to read the
    // status word.
    for (int round = 0; round < kMaxReselectRounds && AsksForReselect(resp, *respLen); ++round) {
        KyOsSleep(kReselectDelayMs);
        KY_LOG(KY_LOG_FAILED, "Response return 6D00, select OTP and retry...");
        uint8_t selectReply[32];
        uint32_t selectLen = sizeof selectReply;
        // The select's own result is not looked at; the reply to the resent command decides
        // whether another round follows.
        ccid_->Transmit(record, kSelectOtpApplet, sizeof kSelectOtpApplet, selectReply, &selectLen, 0);
        *respLen = capacity;
        err = ccid_->Transmit(record, cmd, cmdLen, resp, respLen, flags);
        LOG_EXCHANGE(KY_LOG_FAILED, resp, *respLen, flags, ExchangePart::Reply);
        if (err && EndsWithSw(resp, *respLen, 0x90, 0x00)) err = 0;
        if (err) {
            KY_LOG_RESULT(err);
            return err;
        }
    }
    return err;
}

// Takes no lock: Transmit holds it until the exchange ends, so waiting here would delay the cancel
// until there was nothing left to cancel. Other requests return 0 before the record is checked.
uint32_t Driver::Control(DeviceRecord* record, uint8_t what, const uint8_t* data, uint32_t len)
{
    if (what != kControlCancel) return 0;
    if (!record) return KY_FIDO_ERR_PARAM;
    return ChannelOf(record)->SetFpCancleData(record, data, len);
}

// The identity items describe the connection asked about, so that two keys
// open at once never report each other's name, ids or CTAP version.
uint32_t Driver::GetInfo(DeviceRecord* record, uint8_t item, void* out, uint32_t* len)
{
    if (!out || !len) return KY_FIDO_ERR_PARAM;
    auto* bytes = static_cast<uint8_t*>(out);
    switch (item) {
    case kInfoChannelStatus:
        if (!record) return KY_FIDO_ERR_PARAM;
        return ChannelOf(record)->GetChannelStatus(record, bytes, len);
    case kInfoFidoType:
        if (!record) return KY_FIDO_ERR_PARAM;
        *bytes = static_cast<uint8_t>(record->fidoType & 0xFF);
        *len = 1;
        return 0;
    case kInfoDeviceName: {
        if (!record) return KY_FIDO_ERR_PARAM;
        uint32_t n = static_cast<uint32_t>(strnlen(record->name, sizeof record->name - 1));
        memcpy(bytes, record->name, n);
        *len = n;
        return 0;
    }
    case kInfoVidPid: {
        if (!record) return KY_FIDO_ERR_PARAM;
        // Copied in the machine's byte order: vendor 0x1234 and product 0x5678 give 78 56 34 12 on
        // a little-endian machine.
        const uint32_t vidPid = uint32_t(record->vendorId) << 16 | record->productId;
        memcpy(bytes, &vidPid, sizeof vidPid);
        *len = sizeof vidPid;
        return 0;
    }
    case kInfoCardReset:
        if (!record) return KY_FIDO_ERR_PARAM;
        *bytes = record->cardReset;
        // Reading clears the mark, so one reset is reported once.
        record->cardReset = 0;
        *len = 1;
        return 0;
    default:
        return 0;
    }
}

uint32_t Driver::Lock(DeviceRecord* record)
{
    if (!record || !record->mutex) return KYR_BAD_PARAM;
    return KyMutexWait(record->mutex, KY_WAIT_INFINITE);
}

uint32_t Driver::Unlock(DeviceRecord* record)
{
    if (!record || !record->mutex) return KYR_BAD_PARAM;
    return KyMutexRelease(record->mutex);
}

uint32_t Driver::GetProtocol(DeviceRecord* record) { return record ? record->protocol : 0; }
