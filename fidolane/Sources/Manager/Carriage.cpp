/*
 * Wraps a command in the framing its carriage kind needs, sends it through the driver and locates
 * the parts of the answer. Ctap and Vendor build the frame and hand it to Raw, which clears the
 * reply and then sets its length. SwResult, CtapFrameResult and Body read that same reply
 * afterwards, so they mean something only once the exchange has returned 0. The applet selections
 * go straight to Raw, because their APDUs are sent unframed whatever the kind.
 */
#include "Carriage.h"

#include "Driver/ByteBuffer.h"
#include "KyCommon.h"
#include "KyLog.h"

namespace {

constexpr uint8_t kCtapHidCbor = 0x90;
constexpr uint8_t kCtapHidVendor = 0xC1;
constexpr uint32_t kShortLcMax = 255;

const uint8_t kSelectFido[] = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x06, 0x47, 0x2F, 0x00, 0x01};
const uint8_t kSelectOtp[] = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xF0, 0x00, 0x00, 0x01, 0x4F, 0x74, 0x70, 0x01};

// High byte first, as both the CTAPHID count and the extended Lc need it: 300 goes out as 01 2C.
void AppendU16(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

} // namespace

Reply::~Reply() { KySecureZero(bytes_.data(), Capacity()); }

void Reply::Clear()
{
    KySecureZero(bytes_.data(), Capacity());
    length_ = 0;
}

uint32_t Carriage::Raw(const uint8_t* request, uint32_t len, Reply* reply, uint32_t flags) const
{
    reply->Clear();
    // n goes in as the room available and comes back as the number of bytes received.
    uint32_t n = reply->Capacity();
    uint32_t err = driver_->Transmit(Record(), request, len, reply->Data(), &n, flags);
    if (err) {
        KY_LOG_RESULT(err);
        return err;
    }
    // The length is capped at the capacity because At and Body trust it as the bound for reading
    // bytes_.
    reply->SetLength(n <= reply->Capacity() ? n : reply->Capacity());
    return KY_FIDO_OK;
}

uint32_t Carriage::Ctap(const uint8_t* c, uint32_t len, Reply* reply, uint32_t flags, bool extendedLength) const
{
    std::vector<uint8_t> request;
    switch (kind_) {
    case CarriageKind::CtapHid:
        if (len > 0xFFFF) return KY_FIDO_ERR_PARAM;
        request.push_back(kCtapHidCbor);
        AppendU16(request, len);
        break;
    case CarriageKind::VendorTunnel:
    case CarriageKind::NfcBinding:
        // A one-byte command 04 becomes 80 C5 03 00 01 04 in the tunnel and 80 10 00 00 01 04 over
        // NFC; in extended form the length part is 00 00 01 instead of 01. On HID the same command
        // is 90 00 01 04.
        request = {0x80, static_cast<uint8_t>(kind_ == CarriageKind::NfcBinding ? 0x10 : 0xC5),
                   static_cast<uint8_t>(kind_ == CarriageKind::NfcBinding ? 0x00 : 0x03), 0x00};
        if (extendedLength) {
            request.push_back(0x00);
            AppendU16(request, len);
        } else {
            // One-byte Lc and no chaining: a longer command cannot be carried.
            if (len > kShortLcMax) return KY_FIDO_ERR_PARAM;
            request.push_back(static_cast<uint8_t>(len));
        }
        break;
    }
    request.insert(request.end(), c, c + len);
    uint32_t err = Raw(request.data(), static_cast<uint32_t>(request.size()), reply, flags);
    // The frame is wiped before err is returned, so a failed exchange leaves no copy of the
    // command either.
    KySecureZero(request.data(), static_cast<uint32_t>(request.size()));
    return err;
}

uint32_t Carriage::Vendor(const uint8_t* apdu, uint32_t len, Reply* reply, uint32_t flags) const
{
    if (kind_ != CarriageKind::CtapHid) return Raw(apdu, len, reply, flags);
    if (len > 0xFFFF) return KY_FIDO_ERR_PARAM;
    std::vector<uint8_t> frame{kCtapHidVendor};
    AppendU16(frame, len);
    frame.insert(frame.end(), apdu, apdu + len);
    uint32_t err = Raw(frame.data(), static_cast<uint32_t>(frame.size()), reply, flags);
    KySecureZero(frame.data(), static_cast<uint32_t>(frame.size()));
    return err;
}

uint32_t Carriage::SwResult(const Reply& r) { return SwToResult(r.Data(), r.Length()); }

uint32_t Carriage::CtapFrameResult(const Reply& r) const
{
    if (kind_ != CarriageKind::CtapHid) return SwResult(r);
    // Four bytes are the three of the frame header plus the CTAP status byte.
    if (r.Length() < 4 || r.At(0) != kCtapHidCbor) return KY_FIDO_ERR_RESPONSE;
    return KY_FIDO_OK;
}

CborReader Carriage::Body(const Reply& r) const
{
    uint32_t end = r.Length();
    if (kind_ == CarriageKind::CtapHid) {
        // The header's count decides where the CBOR ends, not the received length: with 90 00 05
        // the frame is 8 bytes, and HID padding after it is left out. A count beyond what arrived
        // changes nothing.
        const uint32_t frame = 3 + (uint32_t(r.At(1)) << 8 | r.At(2));
        if (frame < end) end = frame;
    } else {
        end = end >= 2 ? end - 2 : 0;
    }
    // Capping the start at the end gives an empty reader for a reply too short to hold CBOR,
    // instead of a range that runs backwards.
    const uint32_t at = CborAt() < end ? CborAt() : end;
    return CborReader(r.Data() + at, r.Data() + end);
}

namespace {

uint32_t Select(const Carriage& carriage, const uint8_t* apdu, uint32_t len, bool retry)
{
    Reply reply;
    uint32_t err = carriage.Raw(apdu, len, &reply);
    if (!err) err = Carriage::SwResult(reply);
    // Transport errors are retried as well as refused status words, and the second outcome
    // replaces the first.
    if (!err || !retry) return err;
    // A card left busy by another program may refuse once.
    KyOsSleep(50);
    err = carriage.Raw(apdu, len, &reply);
    if (!err) err = Carriage::SwResult(reply);
    return err;
}

} // namespace

uint32_t SelectFidoApplet(const Carriage& carriage, bool retry)
{
    return Select(carriage, kSelectFido, sizeof kSelectFido, retry);
}

uint32_t SelectOtpApplet(const Carriage& carriage, bool retry)
{
    return Select(carriage, kSelectOtp, sizeof kSelectOtp, retry);
}
