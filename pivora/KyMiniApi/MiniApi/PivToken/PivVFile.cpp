// Classification of the minidriver's files, the access check, certificate
// objects (70 cert, 71 00, FE 00) and the root-certificate file spread over
// up to five vendor objects.
#include "PivVFile.h"

#include <string.h>
#include <strings.h>

#include <algorithm>

#include <vector>

#include "KyCommon.h"
#include "KyLog.h"
#include "MiniResult.h"
#include "PivTables.h"
#include "PivTlv.h"

namespace ViZevuDorera {

namespace {

// An emptied root file is still a well-formed element: tag 82, length 1, one zero byte. ReadRoots
// returns that one byte for it and keeps KY_ERR_FILE_NOT_FOUND for a first object that reads as
// length 0.
const uint8_t kEmptyRoots[] = {0x82, 0x01, 0x00};
const uint32_t kRootsTag = 0x82;

bool Empty(const char* s)
{
    return !s || !*s;
}

bool Same(const char* a, const char* b)
{
    // Neither pointer is checked, so callers rule out null with Empty first.
    return strcasecmp(a, b) == 0;
}

struct FixedFile {
    bool root;  // else in "mscp"
    const char* name;
    PivFileClass cls;
};

const FixedFile kFixedFiles[] = {
    {true, "cardid", PIV_FILE_CARDID},     {true, "cardcf", PIV_FILE_CARDCF},
    {true, "cardapps", PIV_FILE_CARDAPPS}, {false, "cmapfile", PIV_FILE_CMAPFILE},
    {false, "msroots", PIV_FILE_MSROOTS},
};

// Permission bits: 1 everyone, 2 user PIN verified, 4 management key.
struct AccessRule {
    uint32_t condition;
    uint8_t read, write;
};

// For example condition 2 gives read 0 and write 6: nobody may read, and either the PIN or the
// management key allows writing. A condition without a row, such as 4, is refused for both
// operations.
const AccessRule kFileRules[] = {
    {1, 7, 6}, {2, 0, 6}, {3, 7, 4}, {5, 6, 6}, {6, 4, 4}, {0x80000007u, 7, 7}, {0x80000008u, 2, 2},
};

const AccessRule kDirectoryRules[] = {{1, 6, 6}, {2, 4, 4}};

const AccessRule* FindRule(const AccessRule* rules, size_t n, uint32_t condition)
{
    for (size_t i = 0; i < n; ++i)
        if (rules[i].condition == condition) return &rules[i];
    return nullptr;
}

}  // namespace

PivFileClass CPivVFile::ClassifyFile(const char* directory, const char* name)
{
    if (Empty(name)) return PIV_FILE_REFUSED;
    bool root = Empty(directory);
    bool mscp = !root && Same(directory, "mscp");
    // A fixed name counts only in its own place: "cardid" inside "mscp" or "cmapfile" in the root
    // falls through and ends as a list file.
    for (const FixedFile& f : kFixedFiles)
        if ((f.root ? root : mscp) && Same(name, f.name)) return f.cls;
    // The length test makes "kxc00" a certificate file and leaves "kxc001" a list file. The last
    // two characters are not looked at.
    if (mscp && strlen(name) == 5 && (strncasecmp(name, "kxc", 3) == 0 || strncasecmp(name, "ksc", 3) == 0))
        return PIV_FILE_CNT_CERT;
    return PIV_FILE_LISTED;
}

uint32_t CPivVFile::CertObjectOfKey(uint8_t keyRef)
{
    const PivKeySlot* slot = PivFindKeySlot(keyRef);
    return slot ? slot->certObject : 0;
}

uint32_t CPivVFile::VendorObjectOfKey(uint8_t keyRef, uint32_t kind, const KeyInfo* info)
{
    // Key reference 0 of kind 3 is answered from info alone, before the slot table is asked;
    // without info or with the flag clear the answer is 0.
    if (kind == 3 && keyRef == 0) return info && (info->flags & KEYINFO_CERT_OBJECT) ? info->p11Object : 0;
    const PivKeySlot* slot = PivFindKeySlot(keyRef);
    if (!slot) return 0;
    switch (kind) {
    case 4: return slot->vendorObjects[0];
    case 5: return slot->vendorObjects[1];
    case 3: return slot->vendorObjects[2];
    default: return 0;
    }
}

bool CPivVFile::IsCertObject(uint32_t objectId)
{
    for (unsigned i = 0; i < PIV_KEY_SLOT_COUNT; ++i)
        if (PivKeySlots()[i].certObject == objectId) return true;
    return false;
}

KyResult CPivVFile::CheckAccess(uint32_t condition, PivAccessOp op, bool directoryMode)
{
    const AccessRule* rule = directoryMode
        ? FindRule(kDirectoryRules, sizeof kDirectoryRules / sizeof *kDirectoryRules, condition)
        : FindRule(kFileRules, sizeof kFileRules / sizeof *kFileRules, condition);
    // No matching rule means no bits, which skips every test below and ends in refusal.
    uint8_t bits = rule ? (op == PivAccessOp::Read ? rule->read : rule->write) : 0;
    // Open to everyone: the card is not asked at all.
    if (bits & 1) return KY_OK;
    bool verified = false;
    // With bits 6 the PIN is asked first and the management key only when the PIN is not verified.
    // A failed status query ends the check with its own error, even if the other credential could
    // have granted access.
    if (bits & 2) {
        KyResult r = piv::GetPinStatus(*this, PIV_REF_PIN, &verified);
        if (r != KY_OK) return KY_FAIL(r);
        if (verified) return KY_OK;
    }
    if (bits & 4) {
        KyResult r = piv::GetPinStatus(*this, PIV_REF_MANAGEMENT_KEY, &verified);
        if (r != KY_OK) return KY_FAIL(r);
        if (verified) return KY_OK;
    }
    return KY_ERR_SECURITY_STATUS;
}

KyResult CPivVFile::ReadCertObject(uint32_t objectId, uint8_t* out, uint32_t* length)
{
    if (!length) return KY_ERR_PARAM;
    std::vector<uint8_t> content(PIV_CERT_OBJECT_MAX);
    uint32_t len = uint32_t(content.size());
    // An id outside the slot table takes the same way as an object the card does not have, so both
    // give length 0 and KY_OK without the card being asked for a foreign object.
    KyResult r = IsCertObject(objectId) ? piv::GetData(*this, objectId, content.data(), &len) : KY_ERR_FILE_NOT_FOUND;
    if (r == KY_ERR_FILE_NOT_FOUND) {
        *length = 0;
        return KY_OK;
    }
    if (r != KY_OK) return KY_FAIL(r);
    PivTlv cert, compression;
    // The order of the tests matters: the second read starts right behind the certificate and uses
    // fields that only a successful first read has filled. The 71 element must begin with 0, the
    // value WriteCertObject stores; what follows it is not examined.
    if (PivTlvRead(content.data(), len, &cert) != KY_OK || cert.tag != 0x70 || cert.length == 0 ||
        PivTlvRead(cert.value + cert.length, len - cert.size, &compression) != KY_OK || compression.tag != 0x71 ||
        compression.length == 0 || compression.value[0] != 0)
        return KY_FAIL(KY_ERR_BAD_DATA);
    // The certificate still points into content, so it has to be copied out before the buffer
    // goes.
    return KyCopyBytesOut(cert.value, cert.length, out, length);
}

KyResult CPivVFile::WriteCertObject(const uint8_t* cert, uint32_t length, uint32_t objectId)
{
    KY_LOG(KY_LOG_FAILED, "+++u4CertId:%08X", objectId);
    if (!IsCertObject(objectId)) {
        KY_LOG(KY_LOG_REFUSAL, "invalid certid: %08X", objectId);
        return KY_ERR_INVALID_ARG;
    }
    KyWipedBytes content;
    PivTlvPutTag(content, 0x70);
    PivTlvPutLength(content, length);
    // The 5 stands for the trailer added below. With a 4-byte header and a 1000-byte certificate,
    // 1009 bytes are held against the limit, before anything is copied from cert.
    if (!cert || content.size() + length + 5 > PIV_CERT_OBJECT_MAX) {
        KY_LOG(KY_LOG_REFUSAL, "invalid u4CertLen: %08X", length);
        return KY_ERR_INVALID_ARG;
    }
    content.insert(content.end(), cert, cert + length);
    const uint8_t trailer[] = {0x71, 0x01, 0x00, 0xFE, 0x00};
    content.insert(content.end(), trailer, trailer + sizeof trailer);
    return piv::PutData(*this, objectId, content.data(), uint32_t(content.size()));
}

KyResult CPivVFile::DeleteCertObject(uint32_t objectId)
{
    // Unlike in ReadCertObject, an unknown id is an error here.
    if (!IsCertObject(objectId)) return KY_ERR_FILE_NOT_FOUND;
    return piv::PutData(*this, objectId, nullptr, 0);
}

KyResult CPivVFile::ReadRoots(uint8_t* out, uint32_t* length)
{
    if (!length) return KY_ERR_PARAM;
    std::vector<uint8_t> piece(PIV_ROOTS_PIECE);
    uint32_t got = uint32_t(piece.size());
    KyResult r = piv::GetData(*this, PIV_ROOTS_FIRST_OBJECT, piece.data(), &got);
    if (r != KY_OK) return KY_FAIL(r);
    if (got == 0) return KY_ERR_FILE_NOT_FOUND;
    uint32_t tag = 0, total = 0, header = 0;
    // Only the header is parsed, since the value may run on into the next objects. total is the
    // length of the whole file and header the bytes to skip in the first piece.
    if (PivTlvReadHeader(piece.data(), got, &tag, &total, &header) != KY_OK || tag != kRootsTag)
        return KY_FAIL(KY_ERR_BAD_DATA);
    // The first object's header already tells the size, so asking for it costs one read.
    if (!out) {
        *length = total;
        return KY_OK;
    }
    if (*length < total) {
        *length = total;
        return KY_ERR_MORE_DATA;
    }
    uint32_t done = 0;
    const uint8_t* data = piece.data() + header;
    got -= header;
    for (uint32_t object = 0;; ++object) {
        // done never exceeds total, so the subtraction cannot wrap, and out holds at least total
        // bytes. Testing before the copy keeps an overlong piece from being written past the
        // file's end.
        if (got > total - done) return KY_FAIL(KY_ERR_BAD_DATA);
        memcpy(out + done, data, got);
        done += got;
        if (done == total) break;
        // Object indexes run from 0 to 4; a file still incomplete after the fifth is bad data.
        if (object + 1 >= PIV_ROOTS_MAX_OBJECTS) return KY_FAIL(KY_ERR_BAD_DATA);
        got = uint32_t(piece.size());
        r = piv::GetData(*this, PIV_ROOTS_FIRST_OBJECT + object + 1, piece.data(), &got);
        if (r != KY_OK) return KY_FAIL(r);
        data = piece.data();
    }
    *length = total;
    return KY_OK;
}

KyResult CPivVFile::WriteRoots(uint32_t objectId, uint32_t maxObjects, const uint8_t* data, uint32_t length)
{
    // Later objects keep their old content. That does no harm to reading, because ReadRoots stops
    // at the length given in the first object.
    if (!data || length == 0) return piv::PutData(*this, objectId, kEmptyRoots, sizeof kEmptyRoots);
    KyWipedBytes first;
    PivTlvPutTag(first, kRootsTag);
    PivTlvPutLength(first, length);
    // The limit equals five full pieces, 5 * 4096 = 20480, and the header counts towards it.
    if (first.size() + length > PIV_ROOTS_MAX_TOTAL) return KY_FAIL(KY_ERR_NO_KEY_SLOT);
    // Only the first piece shares its room with the header. A 5000-byte file with a 4-byte header
    // puts 4092 bytes here and the other 908 in the next object.
    uint32_t take = std::min<uint32_t>(length, PIV_ROOTS_PIECE - uint32_t(first.size()));
    first.insert(first.end(), data, data + take);
    KyResult r = piv::PutData(*this, objectId, first.data(), uint32_t(first.size()));
    if (r != KY_OK) return KY_FAIL(r);
    uint32_t done = take;
    for (uint32_t object = 1; done < length && object < maxObjects; ++object) {
        take = std::min<uint32_t>(length - done, PIV_ROOTS_PIECE);
        r = piv::PutData(*this, objectId + object, data + done, take);
        if (r != KY_OK) {
            // The first object already announces the full length, so it is reset to the empty
            // file; otherwise a later read could join new pieces with old ones. The caller gets
            // the error of the failed piece, not the result of this reset.
            piv::PutData(*this, objectId, kEmptyRoots, sizeof kEmptyRoots);
            return KY_FAIL(r);
        }
        done += take;
    }
    return KY_OK;
}

}  // namespace ViZevuDorera
