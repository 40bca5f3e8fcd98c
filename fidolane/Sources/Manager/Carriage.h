// How one manager reaches the key: a CTAP2 command in a CTAPHID CBOR frame
// (FIDO HID), inside the vendor tunnel 80 C5 03 00 (vendor HID and the key's
// own card interface) or in the NFC binding 80 10 00 00 (external reader); a
// vendor APDU as it is, or in the CTAPHID vendor frame C1.
#pragma once
#include <stdint.h>

#include <vector>

#include "CborReader.h"
#include "Driver/ISODriver.h"
#include "KyLog.h"

// Logs a failing step where it happened ("u4Result = %08X") and gives its code back.
inline uint32_t LogFailure(uint32_t err, const char* file, int32_t line)
{
    KyLog(KY_LOG_FAILED, file, line, "u4Result = %08X", err);
    return err;
}
#define FAIL_RESULT(err) LogFailure((err), __FILE__, __LINE__)

enum class CarriageKind : uint8_t { CtapHid, VendorTunnel, NfcBinding };

constexpr uint32_t kReplyCapacity = 2048;

// One reply area, cleared before each exchange so that bytes beyond the
// received length read as zero.
class Reply {
public:
    explicit Reply(uint32_t capacity = kReplyCapacity) : bytes_(capacity, 0) {}
    ~Reply();
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    uint8_t* Data() { return bytes_.data(); }
    const uint8_t* Data() const { return bytes_.data(); }
    uint32_t Capacity() const { return static_cast<uint32_t>(bytes_.size()); }
    uint32_t Length() const { return length_; }
    void SetLength(uint32_t n) { length_ = n; }
    // Byte i of the reply, 0 beyond its end.
    uint8_t At(uint32_t i) const { return i < length_ ? bytes_[i] : 0; }
    void Clear();

private:
    std::vector<uint8_t> bytes_;
    uint32_t length_ = 0;
};

class Carriage {
public:
    Carriage(ISODriver* driver, void* hDev, CarriageKind kind) : driver_(driver), hDev_(hDev), kind_(kind) {}

    CarriageKind Kind() const { return kind_; }
    DeviceRecord* Record() const { return static_cast<DeviceRecord*>(hDev_); }
    ISODriver* Driver() const { return driver_; }

    // One CTAP2 command C (command byte and CBOR). extendedLength: the APDU's
    // extended form (00 and a two-byte length): the NFC binding's getInfo on a
    // card that is not T=0, the tunnel's fingerprint requests.
    uint32_t Ctap(const uint8_t* c, uint32_t len, Reply* reply, uint32_t flags = 0, bool extendedLength = false) const;
    uint32_t Ctap(const std::vector<uint8_t>& c, Reply* reply, uint32_t flags = 0) const
    {
        return Ctap(c.data(), static_cast<uint32_t>(c.size()), reply, flags);
    }
    // One vendor APDU.
    uint32_t Vendor(const uint8_t* apdu, uint32_t len, Reply* reply, uint32_t flags = 0) const;
    uint32_t Vendor(const std::vector<uint8_t>& apdu, Reply* reply, uint32_t flags = 0) const
    {
        return Vendor(apdu.data(), static_cast<uint32_t>(apdu.size()), reply, flags);
    }
    // A request exactly as given.
    uint32_t Raw(const uint8_t* request, uint32_t len, Reply* reply, uint32_t flags = 0) const;

    // Where a CTAP reply's status byte and CBOR lie.
    uint32_t StatusAt() const { return kind_ == CarriageKind::CtapHid ? 3 : 0; }
    uint32_t CborAt() const { return StatusAt() + 1; }
    uint8_t Status(const Reply& r) const { return r.At(StatusAt()); }
    // Where a vendor reply's data begin.
    uint32_t VendorDataAt() const { return kind_ == CarriageKind::CtapHid ? 3 : 0; }
    // The status word at the end of a reply: 0 for 90 00, else KY_FIDO_ERR_SW | SW.
    static uint32_t SwResult(const Reply& r);
    // A CTAP reply that came back whole: a CBOR frame on HID, else status word 90 00.
    uint32_t CtapFrameResult(const Reply& r) const;
    // The CBOR of a CTAP reply: after the status byte, within the frame's
    // length on HID and before the status word on a card.
    CborReader Body(const Reply& r) const;

private:
    ISODriver* driver_;
    void* hDev_;
    CarriageKind kind_;
};

// The SELECT commands of the two applets of a card: 0 or the failure. With
// retry, a refused selection is sent once more after 50 ms.
uint32_t SelectFidoApplet(const Carriage& carriage, bool retry = true);
uint32_t SelectOtpApplet(const Carriage& carriage, bool retry = true);
