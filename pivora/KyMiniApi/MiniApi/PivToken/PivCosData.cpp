// PIV operations on the application and its data objects: selection, device
// information, reset, random numbers, GET and PUT DATA with their wrapped
// and GUID forms, object information, the vendor information and default
// credentials, and the raw exchange.
#include <stdio.h>
#include <string.h>

#include "KyCommon.h"
#include "KyLasting.h"
#include "KyLog.h"
#include "MiniResult.h"
#include "PivApdu.h"
#include "PivTables.h"
#include "PivTlv.h"

namespace ViZevuDorera {
namespace piv {

namespace {

// Lasts until the library's unload: a host may still log in from its exit handlers.
const KyWipedBytes& PivAid()
{
    // Built on the first call, which C++ makes safe between threads, so no other file's static
    // initialisation can use it too early.
    static KyLasting<const KyWipedBytes> aid(
        KyWipedBytes{0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00});
    return aid.get();
}
const uint32_t kRandomPiece = 128;
const uint32_t kCardGuidObject = 0x5FC102;
const uint32_t kGuidLen = 16;

// Device information record offsets (big-endian numbers).
const uint32_t kInfoMinLen = 40, kInfoVersion = 3, kInfoCode = 5, kInfoTotal = 15, kInfoFree = 19,
               kInfoSerialLen = 23, kInfoSerial = 24, kInfoSerialMax = 16;

// The first byte is the highest: 01 02 gives 0x0102. n must be 4 or less, since a fifth byte would
// push the first one out of v.
uint32_t BigEndian(const uint8_t* p, uint32_t n)
{
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

PivCommand WithLe(PivCommand c)
{
    c.le = true;
    return c;
}

// A vendor command: a PIV applet of another make may refuse it as unknown,
// which is its own answer; the answer is taken up to room bytes.
PivCommand Vendor(PivCommand c, uint32_t room)
{
    c.ownAnswer = true;
    c.answerRoom = room;
    return c;
}

const uint32_t kVendorInfoRoom = 4096;
const uint32_t kDefaultsRoom = 6144;  // both replies the default credentials are read from

// The object's single TLV, as the card answers GET DATA.
KyResult ReadObject(CPivCos& cos, uint32_t tag, KyWipedBytes* answer, PivTlv* object)
{
    // On success the object's value points into answer's buffer, so the caller has to keep answer
    // alive and unchanged while it uses the object.
    if (tag == 0) return KY_ERR_PARAM;
    KyWipedBytes data;
    PivTlvPutObjectTag(data, tag);
    KyResult r = PivExchange(cos, WithLe(PivCmd(0xCB, 0x3F, 0xFF, data)), answer);
    if (r != KY_OK) return r;
    PivTlv tlv;
    // The one TLV must fill the whole answer: bytes left over after it are refused just like a
    // broken header, and the caller's object stays unwritten.
    if (PivTlvRead(answer->data(), uint32_t(answer->size()), &tlv) != KY_OK || tlv.size != answer->size())
        return KY_FAIL(KY_ERR_BAD_DATA);
    *object = tlv;
    return KY_OK;
}

// The 16-byte GUID (tag 34) inside the card's CHUID value.
KyResult FindGuid(const PivTlv& object, PivTlv* guid)
{
    // A missing GUID and one of another length end alike as bad data, so callers may count on 16
    // bytes at guid->value.
    if (PivTlvFind(object.value, object.length, 0x34, guid) != KY_OK || guid->length != kGuidLen)
        return KY_FAIL(KY_ERR_BAD_DATA);
    return KY_OK;
}

}  // namespace

KyResult Select(CPivCos& cos)
{
    return PivExchange(cos, PivCmd(0xA4, 0x04, 0x00, PivAid()), nullptr);
}

KyResult GetDeviceInfo(CPivCos& cos, PivDeviceInfo* info)
{
    if (!info) return KY_ERR_PARAM;
    KyWipedBytes a;
    KyResult r = PivExchange(cos, PivCmd(0x5C, 0x00, 0x00), &a);
    if (r != KY_OK) return r;
    // The serial starts at 24 and takes at most 16 bytes, and 24 + 16 = 40: with both checks
    // passed, every read below stays inside the answer. The size is tested first because the
    // length byte at 23 exists only in a long enough answer.
    if (a.size() < kInfoMinLen || a[kInfoSerialLen] > kInfoSerialMax) return KY_FAIL(KY_ERR_BAD_DATA);
    // Zeroed so that the serial ends in a NUL: at most 16 of its 17 bytes are copied in. Working
    // on a local copy also leaves the caller's info untouched on failure.
    PivDeviceInfo parsed{};
    parsed.version = uint16_t(BigEndian(&a[kInfoVersion], 2));
    // Four bytes print as exactly 8 digits, leading zeros kept, which with the NUL fill the 9
    // bytes of deviceCode.
    snprintf(parsed.deviceCode, sizeof parsed.deviceCode, "%08X", BigEndian(&a[kInfoCode], 4));
    parsed.totalMemory = BigEndian(&a[kInfoTotal], 4);
    parsed.freeMemory = BigEndian(&a[kInfoFree], 4);
    memcpy(parsed.serial, &a[kInfoSerial], a[kInfoSerialLen]);
    *info = parsed;
    return KY_OK;
}

KyResult ResetApplication(CPivCos& cos)
{
    return PivExchange(cos, PivCmd(0xFB, 0x00, 0x00), nullptr);
}

KyResult GetRandom(CPivCos& cos, uint8_t* out, uint32_t n)
{
    if (!out || n == 0) return KY_ERR_PARAM;
    // Fetched in pieces: n = 300 takes three commands, of 128, 128 and 44 bytes. If a later piece
    // fails, out already holds the earlier ones, so its contents count only on KY_OK.
    for (uint32_t done = 0; done < n;) {
        uint32_t count = n - done < kRandomPiece ? n - done : kRandomPiece;
        // The wanted count travels as two bytes, high byte first: 128 is 00 80.
        KyWipedBytes data{uint8_t(count >> 8), uint8_t(count)}, answer;
        KyResult r = PivExchange(cos, PivCmd(0xE8, 0x00, 0x00, data), &answer);
        if (r != KY_OK) return r;
        // A short piece is an error, not a reason to ask again; bytes beyond count are ignored.
        if (answer.size() < count) return KY_FAIL(KY_ERR_BAD_DATA);
        memcpy(out + done, answer.data(), count);
        done += count;
    }
    return KY_OK;
}

KyResult GetVendorFlag(CPivCos& cos, bool* flag)
{
    if (!flag) return KY_ERR_PARAM;
    KyWipedBytes answer;
    KyResult r = PivExchange(cos, PivCmd(0xEE, 0x02, 0x00), &answer);
    if (r != KY_OK) return r;
    // Anything but a single byte is refused; of that byte, any value other than 0 sets the flag.
    if (answer.size() != 1) return KY_FAIL(KY_ERR_BAD_DATA);
    *flag = answer[0] != 0;
    return KY_OK;
}

KyResult GetData(CPivCos& cos, uint32_t tag, uint8_t* out, uint32_t* outLen)
{
    if (!outLen) return KY_ERR_PARAM;
    KyWipedBytes answer;
    PivTlv object;
    KyResult r = ReadObject(cos, tag, &answer, &object);
    if (r != KY_OK) return r;
    return PivCopyOut(object.value, object.length, out, outLen);
}

KyResult PutData(CPivCos& cos, uint32_t tag, const uint8_t* value, uint32_t len)
{
    // A null value is accepted with len 0 and writes an empty value. The limit is on the value
    // alone, before its headers are added.
    if (tag == 0 || (!value && len) || len > PIV_OBJECT_MAX_LEN) return KY_ERR_PARAM;
    KyWipedBytes data;
    // These two tags are themselves the outer TLV of the data. Other objects are named in a 5C tag
    // list followed by the value under 53: for 5FC102, 5C 03 5F C1 02 53, then length and value.
    if (tag == 0x7E || tag == 0x7F61) {
        PivTlvPut(data, tag, value, len);
    } else {
        PivTlvPutObjectTag(data, tag);
        PivTlvPut(data, 0x53, value, len);
    }
    // Only the tag and size are logged, never the value.
    KY_LOG(KY_LOG_TRACE, "PutData tag %06X, %u bytes", tag, unsigned(data.size()));
    return PivExchange(cos, PivCmd(0xDB, 0x3F, 0xFF, data), nullptr);
}

KyResult GetWrappedObject(CPivCos& cos, uint32_t tag, uint8_t* out, uint32_t* outLen)
{
    if (!outLen) return KY_ERR_PARAM;
    KyWipedBytes answer;
    PivTlv object, inner;
    KyResult r = ReadObject(cos, tag, &answer, &object);
    if (r != KY_OK) return r;
    r = PivTlvFind(object.value, object.length, 0x81, &inner);
    // The object was read but holds no 81 entry: callers see this as a missing file, while a
    // malformed value stays an error of its own.
    if (r == KY_ERR_NOT_FOUND) return KY_ERR_FILE_NOT_FOUND;
    if (r != KY_OK) return KY_FAIL(r);
    return PivCopyOut(inner.value, inner.length, out, outLen);
}

KyResult PutWrappedObject(CPivCos& cos, uint32_t tag, const uint8_t* value, uint32_t len)
{
    if (!value && len) return KY_ERR_PARAM;
    KyWipedBytes wrapped;
    PivTlvPut(wrapped, 0x81, value, len);
    // The 81 header counts towards PutData's limit: with 4 bytes of header, the longest value that
    // fits in 6144 is 6140.
    return PutData(cos, tag, wrapped.data(), uint32_t(wrapped.size()));
}

KyResult GetObjectInfo(CPivCos& cos, uint32_t tag, uint8_t n, uint8_t* out, uint32_t* outLen)
{
    if (!outLen) return KY_ERR_PARAM;
    if (tag == 0 || tag > 0xFFFFFF) return KY_ERR_INVALID_ARG;
    KyWipedBytes data, answer;
    PivTlvPutObjectTag(data, tag);
    PivTlvPut(data, 0x1D, &n, 1);
    KyResult r = PivExchange(cos, PivCmd(0xE9, 0x00, 0x00, data), &answer);
    if (r != KY_OK) return r;
    // n = 0 stands for 256, as a length byte of 0 does in a short APDU. Fewer bytes than asked for
    // are accepted.
    if (answer.size() > (n ? n : 256u)) return KY_FAIL(KY_ERR_BAD_DATA);
    return PivCopyOut(answer.data(), uint32_t(answer.size()), out, outLen);
}

KyResult IsObjectInfoZero(CPivCos& cos, uint32_t tag, bool* zero)
{
    if (!zero) return KY_ERR_PARAM;
    uint8_t info[1];
    uint32_t len = sizeof info;
    // One byte is asked for, so info has room for the longest answer GetObjectInfo lets through.
    // An empty answer gives false, not true.
    KyResult r = GetObjectInfo(cos, tag, 1, info, &len);
    if (r != KY_OK) return r;
    *zero = len >= 1 && info[0] == 0;
    return KY_OK;
}

KyResult ReadCardGuid(CPivCos& cos, uint8_t* out, uint32_t* outLen)
{
    if (!outLen) return KY_ERR_PARAM;
    // A size query is answered without the card, so it succeeds even where the card has no GUID.
    if (!out) {
        *outLen = kGuidLen;
        return KY_OK;
    }
    KyWipedBytes answer;
    PivTlv object, guid;
    KyResult r = ReadObject(cos, kCardGuidObject, &answer, &object);
    if (r == KY_OK) r = FindGuid(object, &guid);
    if (r != KY_OK) return r;
    return PivCopyOut(guid.value, guid.length, out, outLen);
}

KyResult WriteCardGuid(CPivCos& cos, const uint8_t* guid, uint32_t len)
{
    if (!guid || len != kGuidLen) return KY_ERR_PARAM;
    KyWipedBytes answer;
    PivTlv object, old;
    KyResult r = ReadObject(cos, kCardGuidObject, &answer, &object);
    if (r == KY_OK) r = FindGuid(object, &old);
    if (r != KY_OK) return r;
    // The whole object is copied and only its 16 GUID bytes are replaced, so the other entries go
    // back as they were read.
    KyWipedBytes value(object.value, object.value + object.length);
    // Both pointers lead into answer, so their difference is the GUID's offset in the copy too:
    // with 27 bytes of entries before 34 10, it is 29.
    memcpy(value.data() + (old.value - object.value), guid, kGuidLen);
    return PutData(cos, kCardGuidObject, value.data(), uint32_t(value.size()));
}

KyResult GetVendorInfo(CPivCos& cos, KyWipedBytes* answer)
{
    if (!answer) return KY_ERR_PARAM;
    const KyWipedBytes ask = {0xBB, 0x00};
    PivCommand cmd = PivCmd(0x33, 0x00, 0x00, ask);
    cmd.cla = 0x80;
    return PivTransmit(cos, Vendor(cmd, kVendorInfoRoom), answer);
}

KyResult GetDefaultCredentials(CPivCos& cos, KyWipedBytes* answer)
{
    if (!answer) return KY_ERR_PARAM;
    const KyWipedBytes ask = {0x00};
    PivCommand cmd = Vendor(PivCmd(0xCB, 0xA6, 0xD3, ask), kDefaultsRoom);
    // The reply holds the PIN, PUK and management key, so the transport must treat it as secret as
    // well.
    cmd.sensitive = true;
    return PivTransmit(cos, cmd, answer);
}

KyResult GetDeviceInfoRecord(CPivCos& cos, KyWipedBytes* record)
{
    if (!record) return KY_ERR_PARAM;
    // The command GetDeviceInfo sends, but with no check of length or layout here: the caller must
    // test the size before using any offset.
    return PivExchange(cos, Vendor(PivCmd(0x5C, 0x00, 0x00), kDefaultsRoom), record);
}

KyResult TransmitRaw(CPivCos& cos, const uint8_t* apdu, uint32_t len, uint8_t* out, uint32_t* outLen)
{
    // Four bytes are the shortest APDU header, and the INS byte is read again below.
    if (!apdu || len < 4 || !outLen) return KY_ERR_PARAM;
    IDevice* device = cos.GetDevice();
    if (!device) return KY_FAIL(KY_ERR_NO_DEVICE);
    // A reference of its own keeps the device alive through the exchange, even if cos lets go of
    // it meanwhile.
    device->AddRef();
    KyRef<IDevice> hold(device);
    KyResult r = device->SendApdu(nullptr, apdu, len, out, outLen);
    // Noted whatever the result, so that a raw command that may change the card also makes cached
    // answers old.
    cos.NoteCommand(apdu, len, r);
    // Any SELECT counts, even a failed one or one naming the PIV applet: the selection is then no
    // longer taken as known.
    if (apdu[1] == 0xA4) cos.ForgetPivSelected();
    return r;
}

}  // namespace piv
}  // namespace ViZevuDorera
