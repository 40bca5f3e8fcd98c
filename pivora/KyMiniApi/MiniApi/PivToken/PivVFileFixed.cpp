// The minidriver's file operations: the fixed files kept in data objects
// ("cardid" in the CHUID, "cardcf" and "cardapps" wrapped in tag 81,
// "msroots"), refusal of the container map, and list files for the rest.
// Runs with the token lock held.
#include <string.h>

#include <vector>

#include "KyCommon.h"
#include "KyLog.h"
#include "MiniResult.h"
#include "PivVFile.h"

namespace ViZevuDorera {

namespace {

const uint32_t kGuidLen = 16;

// The fixed files that live in one tag-81 object.
struct WrappedFile {
    PivFileClass cls;
    uint32_t object;
    uint32_t newSize;  // the one size besides 0 a new file may have
};

const WrappedFile kWrappedFiles[] = {
    {PIV_FILE_CARDCF, 0x5FFF03, 6},
    {PIV_FILE_CARDAPPS, 0x5FFF02, 8},
};

// Null means the class has no tag-81 object. Where the other classes have been sorted out before,
// callers take null to mean "msroots"; elsewhere they refuse it.
const WrappedFile* FindWrapped(PivFileClass cls)
{
    for (const WrappedFile& f : kWrappedFiles)
        if (f.cls == cls) return &f;
    return nullptr;
}

// Certificate names go to the list-file functions together with the ordinary list files, so the
// operations below deal only with fixed files after this test.
bool IsListFile(PivFileClass cls)
{
    return cls == PIV_FILE_CNT_CERT || cls == PIV_FILE_LISTED;
}

}  // namespace

KyResult CPivVFile::VFCreateFile(const char* directory, const char* name, uint32_t size, uint32_t accessCondition)
{
    PivFileClass cls = ClassifyFile(directory, name);
    if (IsListFile(cls)) return ListFileCreate(directory, name, size, accessCondition);
    if (cls == PIV_FILE_REFUSED || cls == PIV_FILE_CMAPFILE) return KY_ERR_PARAM;
    if (cls == PIV_FILE_CARDID)  // kept in the CHUID: nothing to create
        return accessCondition == 3 && (size == 0 || size == kGuidLen) ? KY_OK : KY_ERR_INVALID_ARG;
    const WrappedFile* wrapped = FindWrapped(cls);
    // "cardcf" may be created with 0 or 6 bytes and "cardapps" with 0 or 8; for "msroots" this
    // test sets no size. Each of them must ask for condition 1, the one VFGetFileInfo reports.
    if (accessCondition != 1 || (wrapped && size != 0 && size != wrapped->newSize)) return KY_ERR_INVALID_ARG;
    uint32_t object = wrapped ? wrapped->object : PIV_ROOTS_FIRST_OBJECT;
    bool present = false;
    KyResult r = piv::IsObjectInfoZero(*this, object, &present);
    if (r != KY_OK && r != KY_ERR_FILE_NOT_FOUND) return KY_FAIL(r);  // an unknown object is no present one
    if (present) return KY_ERR_ALREADY_EXISTS;
    // A new file starts as zeros of the requested size. For "msroots" with size 0, WriteRoots
    // stores its one-byte empty element instead, so the file then reads as one byte.
    std::vector<uint8_t> zeros(size);
    if (wrapped) return piv::PutWrappedObject(*this, object, zeros.data(), size);
    return WriteRoots(object, 1, zeros.data(), size);
}

KyResult CPivVFile::VFDeleteFile(const char* directory, const char* name)
{
    PivFileClass cls = ClassifyFile(directory, name);
    if (IsListFile(cls)) return ListFileDelete(directory, name);
    if (cls == PIV_FILE_REFUSED || cls == PIV_FILE_CMAPFILE) return KY_ERR_PARAM;
    // Reported as done while the CHUID stays as it is; the GUID cannot be removed through this
    // call.
    if (cls == PIV_FILE_CARDID) return KY_OK;
    const WrappedFile* wrapped = FindWrapped(cls);
    // For "msroots" only the first object is cleared. That is enough to make the file unreadable,
    // because ReadRoots starts from the header there; the later objects keep their content.
    return piv::PutData(*this, wrapped ? wrapped->object : PIV_ROOTS_FIRST_OBJECT, nullptr, 0);
}

KyResult CPivVFile::VFReadFile(const char* directory, const char* name, uint8_t* data, uint32_t* length)
{
    if (!length) return KY_ERR_PARAM;
    PivFileClass cls = ClassifyFile(directory, name);
    if (IsListFile(cls)) return ListFileRead(directory, name, data, length);
    if (cls == PIV_FILE_CARDID) return piv::ReadCardGuid(*this, data, length);
    if (cls == PIV_FILE_MSROOTS) return ReadRoots(data, length);
    const WrappedFile* wrapped = FindWrapped(cls);
    // Reached by an empty name and by "cmapfile", neither of which is readable here.
    if (!wrapped) return KY_ERR_PARAM;
    return piv::GetWrappedObject(*this, wrapped->object, data, length);
}

KyResult CPivVFile::VFWriteFile(const char* directory, const char* name, const uint8_t* data, uint32_t length)
{
    PivFileClass cls = ClassifyFile(directory, name);
    if (IsListFile(cls)) return ListFileWrite(directory, name, data, length);
    if (cls == PIV_FILE_CARDID) {
        if (!data || length == 0 || length > kGuidLen) return KY_ERR_PARAM;
        // A shorter value is filled up with zeros: 4 bytes of data are written as those 4 followed
        // by 12 zeros, so the card gets 16 bytes each time.
        uint8_t guid[kGuidLen] = {};
        memcpy(guid, data, length);
        return piv::WriteCardGuid(*this, guid, kGuidLen);
    }
    if (cls == PIV_FILE_MSROOTS) {
        // Writing under condition 1 needs the user PIN or the management key verified. Checking
        // before WriteRoots refuses the call before any object has been changed.
        KyResult r = CheckAccess(1, PivAccessOp::Write, false);
        if (r != KY_OK) return r;
        return WriteRoots(PIV_ROOTS_FIRST_OBJECT, PIV_ROOTS_MAX_OBJECTS, data, length);
    }
    const WrappedFile* wrapped = FindWrapped(cls);
    // Null data is accepted only together with length 0.
    if (!wrapped || (!data && length)) return KY_ERR_PARAM;
    return piv::PutWrappedObject(*this, wrapped->object, data, length);
}

KyResult CPivVFile::VFGetFileInfo(const char* directory, const char* name, uint32_t* size, uint32_t* accessCondition)
{
    if (!size || !accessCondition) return KY_ERR_PARAM;
    PivFileClass cls = ClassifyFile(directory, name);
    if (IsListFile(cls)) return ListFileInfo(directory, name, size, accessCondition);
    // Answered from constants, without asking the card whether a CHUID exists.
    if (cls == PIV_FILE_CARDID) {
        *size = kGuidLen;
        *accessCondition = 3;
        return KY_OK;
    }
    uint32_t len = 0;
    KyResult r;
    if (cls == PIV_FILE_MSROOTS) {
        // A null buffer asks for the size only, which reads the first object and not the whole
        // file.
        r = ReadRoots(nullptr, &len);
    } else {
        const WrappedFile* wrapped = FindWrapped(cls);
        if (!wrapped) return KY_ERR_PARAM;
        // The object is read in full just to learn its length, so the buffer has room for the
        // largest object; the content is dropped.
        std::vector<uint8_t> content(PIV_CERT_OBJECT_MAX);
        len = uint32_t(content.size());
        r = piv::GetWrappedObject(*this, wrapped->object, content.data(), &len);
    }
    // The outputs are set only after a successful read, so on failure the caller's values stay
    // untouched.
    if (r != KY_OK) return r;
    *size = len;
    *accessCondition = 1;
    return KY_OK;
}

KyResult CPivVFile::VFEnumFiles(const char* directory, char* names, uint32_t* length)
{
    if (!length) return KY_ERR_PARAM;
    std::vector<std::string> listed;
    KyResult r = ListFileNames(directory, &listed);
    if (r != KY_OK) return r;
    std::vector<std::string> all;
    // Fixed files are added for the root only; another directory shows just what ListFileNames
    // returns.
    if (!directory || !*directory) {
        all.push_back("cardid");
        for (const char* fixed : {"cardcf", "cardapps"}) {
            uint32_t size = 0, access = 0;
            // "cardcf" and "cardapps" appear only when they can be read. Any failure leaves the
            // name out and does not fail the listing, whereas "cardid" is named without a check.
            if (VFGetFileInfo(nullptr, fixed, &size, &access) == KY_OK) all.push_back(fixed);
        }
    }
    all.insert(all.end(), listed.begin(), listed.end());
    // Without this exit an empty listing would come out as a single NUL with length 1.
    if (all.empty()) {
        *length = 0;
        return KY_OK;
    }
    std::string joined;
    // Each name gets its own NUL and the list one more at the end: "cardid" and "cardcf" alone
    // take 7 + 7 + 1 = 15 bytes.
    for (const std::string& n : all) joined.append(n).push_back('\0');
    joined.push_back('\0');
    return KyCopyBytesOut(joined.data(), uint32_t(joined.size()), names, length);
}

}  // namespace ViZevuDorera
