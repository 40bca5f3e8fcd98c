// File-system applet files and directories: creation, deletion, information,
// partial reads and writes, and whole-file reads and writes in pieces.
#include <string.h>

#include "KyCommon.h"
#include "MiniResult.h"
#include "XCosApdu.h"

namespace ViZevuDorera {
namespace xcos {

namespace {

// Creates, deletes, describes, reads and writes the applet's files and directories by path. The
// operations that take a directory and a name join them with XBuildPath; ReadBinary and
// UpdateBinary take a finished path. ReadFile asks for pieces until the card stops answering 6A9E,
// while the whole-file writes let WritePlan work out the largest piece and then send the data with
// SendUpdateBinary. Reads, writes and file information turn status 6A93 into
// KY_ERR_FILE_NOT_FOUND; creation and deletion do not single it out.
const uint32_t kEntryPathLen = 32;
const uint32_t kMaxOffset = 0xFFFFFF;  // P2 carries bits 16 to 23
const uint32_t kCardAppsLen = 8;

KyResult NotFoundOn6A93(KyResult r)
{
    if (XStatus(r) == 0x6A93) return KY_ERR_FILE_NOT_FOUND;
    return r == KY_OK ? r : KY_FAIL(r);
}

// 80 30: path in 32 zero-filled bytes, size, FFFFFFFF, access condition.
KyResult CreateEntry(CxTokenCos& cos, uint16_t app, const std::string& path, uint32_t size, uint32_t ac)
{
    // XBuildPath allows 255 characters, but the entry holds 32. A directory's closing slash
    // counts, so its name can have 31.
    if (path.size() > kEntryPathLen) return KY_ERR_INVALID_ARG;
    XCommand cmd = XCmd(0x30, uint8_t(app >> 8), uint8_t(app));
    PutBytes(cmd.body, path.data(), uint32_t(path.size()));
    // The body holds only the path at this point, so resizing pads exactly that field. It has to
    // happen before the numbers are added, which bring the body to 44 bytes.
    cmd.body.resize(kEntryPathLen, 0);
    PutBe32(cmd.body, size);
    PutBe32(cmd.body, 0xFFFFFFFF);
    PutBe32(cmd.body, ac);
    KyResult r = XTransmit(cos, cmd, nullptr);
    return r == KY_OK ? r : KY_FAIL(r);
}

KyResult DeleteEntry(CxTokenCos& cos, uint16_t app, const std::string& path)
{
    XCommand cmd = XCmd(0x32, uint8_t(app >> 8), uint8_t(app));
    PutBytes(cmd.body, path.data(), uint32_t(path.size()));
    KyResult r = XTransmit(cos, cmd, nullptr);
    return r == KY_OK ? r : KY_FAIL(r);
}

// READ BINARY; a length of 0 asks for as much as the card gives (whole-file
// reads only). The reply comes back with its status.
KyResult SendReadBinary(CxTokenCos& cos, uint16_t app, const std::string& path, uint32_t offset, uint32_t len,
                        XBytes* reply)
{
    if (offset > kMaxOffset) return KY_ERR_INVALID_ARG;
    // The offset is split between P2 and the body: 0x012345 goes as P2 01 and body bytes 23 45.
    XCommand cmd = XCmd(0x38, 0x00, uint8_t(offset >> 16));
    PutBe16(cmd.body, app);
    PutBe16(cmd.body, offset & 0xFFFF);
    PutBe16(cmd.body, len);
    PutBe16(cmd.body, uint32_t(path.size()));
    PutBytes(cmd.body, path.data(), uint32_t(path.size()));
    // The result is returned untranslated because ReadFile has to see 6A9E, which is not a failure
    // there.
    return XTransmit(cos, cmd, reply);
}

KyResult SendUpdateBinary(CxTokenCos& cos, uint16_t app, const std::string& path, uint32_t offset,
                          const uint8_t* data, uint32_t len, bool more)
{
    if (!data || !len || len > 0xFFFF || offset > kMaxOffset) return KY_ERR_INVALID_ARG;
    // P1 01 says that more pieces follow, 00 that this one ends the write. The body is eight bytes
    // of fixed fields plus the path and the data, and WritePlan counts on that eight.
    XCommand cmd = XCmd(0x3A, more ? 0x01 : 0x00, uint8_t(offset >> 16));
    PutBe16(cmd.body, app);
    PutBe16(cmd.body, offset & 0xFFFF);
    PutBe16(cmd.body, uint32_t(path.size()));
    PutBytes(cmd.body, path.data(), uint32_t(path.size()));
    PutBe16(cmd.body, len);
    PutBytes(cmd.body, data, len);
    return NotFoundOn6A93(XTransmit(cos, cmd, nullptr));
}

}  // namespace

KyResult CreateDirectory(CxTokenCos& cos, uint16_t app, const char* dir, uint32_t accessCondition)
{
    std::string path;
    KyResult r = XBuildPath(dir, nullptr, &path);
    // A directory is an entry whose path ends in a slash and whose size is 0. An empty or null dir
    // is refused by XBuildPath.
    return r == KY_OK ? CreateEntry(cos, app, path, 0, accessCondition) : r;
}

KyResult CreateFile(CxTokenCos& cos, uint16_t app, const char* dir, const char* name, uint32_t size,
                    uint32_t accessCondition)
{
    // An empty name with dir "D" would build "D/", the path of the directory itself.
    if (!name || !*name) return KY_ERR_INVALID_ARG;
    std::string path;
    KyResult r = XBuildPath(dir, name, &path);
    return r == KY_OK ? CreateEntry(cos, app, path, size, accessCondition) : r;
}

KyResult DeleteDirectory(CxTokenCos& cos, uint16_t app, const char* dir)
{
    std::string path;
    KyResult r = XBuildPath(dir, nullptr, &path);
    return r == KY_OK ? DeleteEntry(cos, app, path) : r;
}

KyResult DeleteFile(CxTokenCos& cos, uint16_t app, const char* dir, const char* name)
{
    // Without this check an empty name would send the deletion for the directory's own path.
    if (!name || !*name) return KY_ERR_INVALID_ARG;
    std::string path;
    KyResult r = XBuildPath(dir, name, &path);
    return r == KY_OK ? DeleteEntry(cos, app, path) : r;
}

KyResult GetFileInfo(CxTokenCos& cos, uint16_t app, const char* dir, const char* name, uint32_t* size,
                     uint32_t* accessCondition)
{
    if (!name || !*name) return KY_ERR_INVALID_ARG;
    std::string path;
    KyResult r = XBuildPath(dir, name, &path);
    if (r != KY_OK) return r;
    XCommand cmd = XCmd(0x36, uint8_t(app >> 8), uint8_t(app));
    PutBytes(cmd.body, path.data(), uint32_t(path.size()));
    XBytes reply;
    r = NotFoundOn6A93(XTransmit(cos, cmd, &reply));
    if (r != KY_OK) return r;
    // The access condition is bytes 8 to 11: a shorter reply cannot carry it.
    if (reply.size() < 12) {
        KY_LOG(KY_LOG_REFUSAL, "file information of %u bytes", unsigned(reply.size()));
        return KY_ERR_BAD_DATA;
    }
    // Either output may be null when the caller wants only the other; ReadFile asks for the size
    // alone in this way.
    if (size) *size = GetBe32(reply.data());
    if (accessCondition) *accessCondition = GetBe32(reply.data() + 8);
    return KY_OK;
}

KyResult ReadBinary(CxTokenCos& cos, uint16_t app, const char* path, uint32_t offset, uint32_t len, uint8_t* out,
                    uint32_t* outLen)
{
    // A length of 0 is refused because the card would take it as a request for as much as it can
    // give.
    if (!path || !*path || !out || !outLen || !len || len > 0xFFFF) return KY_ERR_INVALID_ARG;
    XBytes reply;
    KyResult r = NotFoundOn6A93(SendReadBinary(cos, app, path, offset, len, &reply));
    if (r != KY_OK) return r;
    return KyCopyBytesOut(reply.data(), uint32_t(reply.size()), out, outLen);
}

KyResult UpdateBinary(CxTokenCos& cos, uint16_t app, const char* path, uint32_t offset, const uint8_t* data,
                      uint32_t len, bool more)
{
    if (!path || !*path) return KY_ERR_INVALID_ARG;
    return SendUpdateBinary(cos, app, path, offset, data, len, more);
}

KyResult ReadFile(CxTokenCos& cos, uint16_t app, const char* dir, const char* name, uint8_t* data, uint32_t* len)
{
    if (!name || !*name || !len) return KY_ERR_INVALID_ARG;
    // With no buffer this is a size query: *len is only written, and no file data is read.
    if (!data) return GetFileInfo(cos, app, dir, name, len, nullptr);
    std::string path;
    KyResult r = XBuildPath(dir, name, &path);
    if (r != KY_OK) return r;
    // The caller's room is saved because *len is overwritten with the length read or needed.
    const uint32_t room = *len;
    uint32_t got = 0;
    for (;;) {
        XBytes piece;
        r = SendReadBinary(cos, app, path, got, 0, &piece);
        // 6A9E means that this piece is valid and more of the file remains, so the loop goes on
        // from the new offset.
        const bool more = XStatus(r) == 0x6A9E;
        if (r != KY_OK && !more) return NotFoundOn6A93(r);
        const uint32_t n = uint32_t(piece.size());
        // got never exceeds room, so the subtraction cannot wrap. With room for 1000, 800 read and
        // a piece of 300, *len becomes 1100; that counts only what has been read so far, and the
        // file may be longer.
        if (n > room - got) {
            *len = got + n;
            KY_LOG(KY_LOG_TRACE, "file %s: %u bytes do not fit %u", path.c_str(), got + n, room);
            return KY_ERR_MORE_DATA;
        }
        if (n) memcpy(data + got, piece.data(), n);
        got += n;
        if (!more) break;
        // A piece that moves nothing on would be asked for again and again.
        if (!n) return KY_FAIL(KY_ERR_BAD_DATA);
    }
    *len = got;
    return KY_OK;
}

namespace {

// The path of a whole-file write and the largest piece one command carries.
KyResult WritePlan(CxTokenCos& cos, const char* dir, const char* name, const uint8_t* data, uint32_t len,
                   std::string* path, uint32_t* piece)
{
    if (!name || !*name || !data || !len) return KY_ERR_INVALID_ARG;
    KyResult r = XBuildPath(dir, name, path);
    if (r != KY_OK) return r;
    uint32_t maxApdu = 0;
    r = XEnsureMaxApdu(cos, &maxApdu);
    if (r != KY_OK) return r;
    // Eight bytes are the fixed fields of SendUpdateBinary. With a limit of 1024 and the path
    // "D/f" the overhead is 11 and the piece 1013.
    const uint32_t overhead = uint32_t(path->size()) + 8;
    // Equality is refused as well: a piece of 0 would keep SendPiecesFrom looping without moving
    // on.
    if (maxApdu <= overhead) return KY_FAIL(KY_ERR_BAD_DATA);
    *piece = maxApdu - overhead;
    // The data length travels in two bytes, so a larger piece would be refused by
    // SendUpdateBinary.
    if (*piece > 0xFFFF) *piece = 0xFFFF;
    return KY_OK;
}

// The pieces from offset to the end; the last one ends the file.
KyResult SendPiecesFrom(CxTokenCos& cos, uint16_t app, const std::string& path, const uint8_t* data, uint32_t len,
                        uint32_t offset, uint32_t piece)
{
    // offset must be below len, or the unsigned difference wraps or the last piece is empty. For
    // 2500 bytes in pieces of 1013, two go out at 0 and 1013, and the last 474 bytes at 2026.
    while (len - offset > piece) {
        KyResult r = SendUpdateBinary(cos, app, path, offset, data + offset, piece, true);
        if (r != KY_OK) return r;
        offset += piece;
    }
    return SendUpdateBinary(cos, app, path, offset, data + offset, len - offset, false);
}

}  // namespace

KyResult WriteFile(CxTokenCos& cos, uint16_t app, const char* dir, const char* name, const uint8_t* data,
                   uint32_t len)
{
    std::string path;
    uint32_t piece = 0;
    KyResult r = WritePlan(cos, dir, name, data, len, &path, &piece);
    // The first error ends the write, and pieces already sent are not undone.
    return r == KY_OK ? SendPiecesFrom(cos, app, path, data, len, 0, piece) : r;
}

KyResult WriteFileHeadLast(CxTokenCos& cos, uint16_t app, const char* dir, const char* name, const uint8_t* data,
                           uint32_t len)
{
    std::string path;
    uint32_t piece = 0;
    KyResult r = WritePlan(cos, dir, name, data, len, &path, &piece);
    if (r != KY_OK) return r;
    // Data that fits one command needs no special order.
    if (len <= piece) return SendUpdateBinary(cos, app, path, 0, data, len, false);
    static const uint8_t kZeroHead[kXHeadLen] = {};
    // The old head is zeroed before anything else is written, so a write broken off part way
    // leaves a zero head in place of an old head in front of new data.
    r = SendUpdateBinary(cos, app, path, 0, kZeroHead, sizeof kZeroHead, true);
    // Everything after the first piece goes next, and its last command is the one that ends the
    // write.
    if (r == KY_OK) r = SendPiecesFrom(cos, app, path, data, len, piece, piece);
    // The real head goes in only after the rest has succeeded. It is flagged as having more to
    // follow, because it stops at the first piece and not at the end of the file.
    if (r == KY_OK) r = SendUpdateBinary(cos, app, path, 0, data, piece, true);
    return r;
}

KyResult ReadCardApps(CxTokenCos& cos, uint16_t app, uint8_t out[kCardAppsLen])
{
    if (!out) return KY_ERR_INVALID_ARG;
    uint32_t maxApdu = 0;
    KyResult r = XEnsureMaxApdu(cos, &maxApdu);
    if (r != KY_OK) return r;
    uint32_t piece = kCardAppsLen;
    // 16 is the eight fixed bytes plus the eight characters of "cardapps". A limit of 20 gives
    // pieces of 4 and so two reads; 16 or less falls back to single bytes.
    if (maxApdu < 16 + kCardAppsLen) piece = maxApdu > 16 ? maxApdu - 16 : 1;
    for (uint32_t got = 0; got < kCardAppsLen;) {
        uint32_t want = kCardAppsLen - got < piece ? kCardAppsLen - got : piece;
        uint32_t n = want;
        r = ReadBinary(cos, app, "cardapps", got, want, out + got, &n);
        if (r != KY_OK) return r;
        // A short read is an error and is not retried. On failure out may already hold the earlier
        // pieces.
        if (n != want) return KY_FAIL(KY_ERR_BAD_DATA);
        got += n;
    }
    return KY_OK;
}

}  // namespace xcos
}  // namespace ViZevuDorera
