/*
 * Asks a service over a shared-memory channel to create or release a section, and carries the
 * arguments and the reply as a stream of tagged, length-prefixed elements. A serializer builds
 * such a stream from a format string with Pack and hands it out with GetBuffer; another one takes
 * a received stream with SetBuffer and reads it in order with Unpack. Pointer values come out as
 * guarded heap blocks that the serializer owns until FreeValues or its destructor. Each service
 * call connects, sends a fixed head followed by the packed arguments, unpacks the reply in the
 * order the service wrote it, and disconnects.
 */
#include "ServiceCmd.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "KyCommon.h"
#include "KyCommunication.h"

namespace {

constexpr uint32_t kInitialRoom = 256;
// Room doubles up to and including 64 KiB and grows by half beyond it, so a large stream wastes
// less memory.
constexpr uint32_t kHalfGrowthAbove = 0x10000;
constexpr uint32_t kMaxBerLength = 0xFFFFFF;   // three length bytes
constexpr uint32_t kMaxStream = 0x7FFFFFFF;
constexpr uint32_t kGuardOverhead = 16;        // length, check flag, guard word, check word

// ---- BER lengths ----

uint32_t BerLengthSize(uint32_t n) { return n < 0x80 ? 1 : n < 0x100 ? 2 : n <= 0xFFFF ? 3 : 4; }

// Lengths below 0x80 take one byte; longer ones take a count byte and then the length, high byte
// first. 300 (0x12C) becomes 82 01 2C. n must not exceed kMaxBerLength, since at most three length
// bytes are written.
void PutBerLength(std::string& out, uint32_t n)
{
    if (n < 0x80) {
        out += char(n);
        return;
    }
    uint32_t bytes = BerLengthSize(n) - 1;
    out += char(0x80 | bytes);
    for (uint32_t i = bytes; i-- > 0;) out += char(n >> (8 * i));
}

// Reads a BER length at *pos within [0, end); false when it runs past end.
bool GetBerLength(const uint8_t* p, uint32_t end, uint32_t* pos, uint32_t* n)
{
    if (*pos >= end) return false;
    uint8_t first = p[(*pos)++];
    if (first < 0x80) {
        *n = first;
        return true;
    }
    uint32_t bytes = first & 0x7F;
    // Refuses 0x80, which gives no length bytes, and counts above three, which would exceed
    // kMaxBerLength. *pos is at most end here, so the subtraction cannot wrap.
    if (bytes < 1 || bytes > 3 || bytes > end - *pos) return false;
    *n = 0;
    for (uint32_t i = 0; i < bytes; ++i) *n = (*n << 8) | p[(*pos)++];
    return true;
}

// One element: tag and content bounds within a stream.
struct Element {
    uint8_t tag;
    uint32_t contentAt;
    uint32_t contentLen;
};

// Moves *pos past the whole element on success, so repeated calls walk the stream. An element with
// empty content is valid.
bool ReadElement(const uint8_t* p, uint32_t len, uint32_t* pos, Element* e)
{
    if (*pos >= len) return false;
    e->tag = p[(*pos)++];
    // Comparing with the bytes left, rather than adding contentLen to *pos, keeps a large length
    // from overflowing the sum.
    if (!GetBerLength(p, len, pos, &e->contentLen) || e->contentLen > len - *pos) return false;
    e->contentAt = *pos;
    *pos += e->contentLen;
    return true;
}

// ---- value elements ----

struct ValueParts {
    uint8_t flags;
    uint32_t inLen;
    uint32_t outLen;
    // Points into the stream itself, so it holds only while that memory is neither freed, moved
    // nor overwritten.
    const uint8_t* input;
};

// The content must add up exactly: lengths as the flags say, then the input.
bool ParseValue(const uint8_t* stream, const Element& e, ValueParts* v)
{
    const uint8_t* c = stream + e.contentAt;
    uint32_t pos = 0;
    v->flags = e.tag;
    v->inLen = v->outLen = 0;
    // The two low bits must be clear, and 0x10 may not be the only bit set of the null-pointer
    // mask.
    if ((v->flags & 0x03) || (v->flags & KY_SER_FLAG_NULL_PTR) == 0x10) return false;
    // The input length comes before the output length, the order in which PackField writes them.
    if ((v->flags & KY_SER_FLAG_IN_LEN) && !GetBerLength(c, e.contentLen, &pos, &v->inLen)) return false;
    if ((v->flags & KY_SER_FLAG_OUT_LEN) && !GetBerLength(c, e.contentLen, &pos, &v->outLen)) return false;
    uint32_t dataLen = (v->flags & KY_SER_FLAG_IN) ? v->inLen : 0;
    // With input length 4 and output length 8 the content is 04 08 and four data bytes: 6 - 2 = 4
    // matches. Missing or surplus bytes refuse the element.
    if (e.contentLen - pos != dataLen) return false;
    v->input = c + pos;
    return true;
}

// XORs the data as little-endian words; the last one to three bytes form one more word, first byte
// highest. For 01 02 03 04 05 06 that is 0x04030201 ^ 0x0506 = 0x04030707. The bytes are assembled
// one by one because the data need not be aligned.
uint32_t CheckWord(const uint8_t* data, uint32_t len)
{
    uint32_t check = 0;
    uint32_t words = len / 4;
    for (uint32_t i = 0; i < words; ++i) {
        const uint8_t* w = data + 4 * i;
        check ^= uint32_t(w[0]) | uint32_t(w[1]) << 8 | uint32_t(w[2]) << 16 | uint32_t(w[3]) << 24;
    }
    uint32_t tail = 0;
    for (uint32_t i = 4 * words; i < len; ++i) tail = (tail << 8) | data[i];
    return check ^ tail;
}

// ---- format fields ----

enum class Direction { In, Out, InOut };
enum class ArgType { Value, Buffer, String };

struct Field {
    Direction dir;
    ArgType type;
    // For "inout" with two numbers these are the input and the output size; otherwise the first
    // one serves for both.
    uint32_t numbers[2];
    uint32_t numberCount;
};

bool ParseNumber(const char* text, uint32_t* n)
{
    char* end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    // A number above kMaxBerLength could not be written as a BER length, so the format is refused
    // here.
    if (!*text || *end || v > kMaxBerLength || text[0] == '-') return false;
    *n = static_cast<uint32_t>(v);
    return true;
}

// Splits one field such as "inout,p,4,16" into direction, type and up to two sizes. The text must
// be writable, and the function's own cursor leaves the caller's split by semicolons undisturbed.
bool ParseField(char* text, Field* f)
{
    char* cursor = nullptr;
    const char* parts[5] = {};
    uint32_t n = 0;
    for (char* t = KyStrTok(text, ",", &cursor); t; t = KyStrTok(nullptr, ",", &cursor)) {
        if (n == 4) return false;  // more than four parts
        parts[n++] = t;
    }
    if (n < 2) return false;
    if (!strcmp(parts[0], "in")) f->dir = Direction::In;
    else if (!strcmp(parts[0], "out")) f->dir = Direction::Out;
    else if (!strcmp(parts[0], "inout")) f->dir = Direction::InOut;
    else return false;
    if (!strcmp(parts[1], "v")) f->type = ArgType::Value;
    else if (!strcmp(parts[1], "p")) f->type = ArgType::Buffer;
    else if (!strcmp(parts[1], "pz")) f->type = ArgType::String;
    else return false;
    f->numberCount = n - 2;
    for (uint32_t i = 0; i < f->numberCount; ++i) {
        if (!ParseNumber(parts[2 + i], &f->numbers[i])) return false;
    }
    // Strings are measured when packed and need no size; values and buffers must state one.
    return f->type == ArgType::String || f->numberCount >= 1;
}

class CSerializer : public ISerializer {
public:
    ~CSerializer() override
    {
        free(m_stream);
        for (uint8_t* block : m_values) free(block);
    }

    // Call it before the first Pack: the name goes into the stream only while the stream is empty.
    bool SetName(const char* name) override
    {
        if (!name || !*name) return false;
        try {
            m_name = name;
        } catch (const std::bad_alloc&) {
            return false;
        }
        m_hasName = true;
        return true;
    }

    // Takes one pointer per field, the address of the variable; for "p" and "pz" that is the
    // address of the pointer. Successive calls append to the same stream.
    bool Pack(const char* format, ...) override
    {
        if (!format) return false;
        // A stream loaded by SetBuffer is for reading, so packing starts a new one instead of
        // appending to it.
        if (m_loaded) ResetStream();
        uint32_t before = m_len;
        va_list args;
        va_start(args, format);
        bool ok = false;
        try {
            ok = PackFields(format, args);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        va_end(args);
        // Cuts off the fields already appended, so a failed call adds nothing. If the stream was
        // empty before, the next call writes the name again.
        if (!ok) m_len = before;
        return ok;
    }

    // Call with a null out to learn the size, then with a buffer. A buffer that is too small gets
    // nothing and the result is false, but *len still reports the size needed. An empty stream
    // also gives false.
    bool GetBuffer(void* out, uint32_t* len) override
    {
        if (!len || m_len == 0) return false;
        if (!out) {
            *len = m_len;
            return true;
        }
        bool fits = *len >= m_len;
        if (fits) memcpy(out, m_stream, m_len);
        *len = m_len;
        return fits;
    }

    bool SetBuffer(const void* data, uint32_t len) override
    {
        ResetStream();
        if (!data || len == 0) return false;
        const uint8_t* p = static_cast<const uint8_t*>(data);
        uint32_t start = 0;
        // Checks the whole stream before any of it is kept, so a cut-off element is found here and
        // not halfway through Unpack.
        if (!StreamAddsUp(p, len)) return false;
        Element first;
        uint32_t pos = 0;
        if (ReadElement(p, len, &pos, &first) && first.tag == KY_SER_TAG_NAME) {
            const char* text = reinterpret_cast<const char*>(p + first.contentAt);
            // The name is read as a C string below, so its content must end with a NUL.
            if (first.contentLen == 0 || text[first.contentLen - 1] != '\0') return false;
            if (!SetName(text)) return false;
            start = pos;
        }
        // The name element is left out of the stored stream, so the first Unpack meets the first
        // value.
        if (!Append(p + start, len - start)) return false;
        m_loaded = true;
        return true;
    }

    bool GetName(const char** name) override
    {
        if (!name || !m_hasName) return false;
        *name = m_name.c_str();
        return true;
    }

    // Expects count pairs of a void* and a size_t; a size passed as a plain int would misread the
    // argument list. Reading continues where the previous call stopped.
    bool Unpack(uint32_t count, ...) override
    {
        va_list args;
        va_start(args, count);
        bool ok = true;
        // Catching here lets va_end run and keeps the exception from leaving the interface.
        try {
            for (uint32_t i = 0; i < count && ok; ++i) {
                void* dest = va_arg(args, void*);
                size_t size = va_arg(args, size_t);
                ok = UnpackOne(dest, size);
            }
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        va_end(args);
        return ok;
    }

    // Frees the blocks handed out by Unpack, so pointers from it are invalid afterwards. The two
    // results cover all blocks together, and either argument may be null.
    bool FreeValues(bool* overrun, bool* changed) override
    {
        bool anyOverrun = false, anyChanged = false;
        for (uint8_t* block : m_values) {
            uint32_t len, checked, guard, check;
            memcpy(&len, block, 4);
            memcpy(&checked, block + 4, 4);
            // The trailing words follow the data directly: with len 5 the guard is at offset 13
            // and the check word at 17. Such offsets may be unaligned, hence memcpy.
            memcpy(&guard, block + 8 + len, 4);
            memcpy(&check, block + 12 + len, 4);
            if (guard != KY_SER_GUARD_WORD) anyOverrun = true;
            // Only blocks made from input-only pointers carry a check word; the others are meant
            // to be written to.
            if (checked == 1 && check != CheckWord(block + 8, len)) anyChanged = true;
            free(block);
        }
        m_values.clear();
        if (overrun) *overrun = anyOverrun;
        if (changed) *changed = anyChanged;
        return true;
    }

    // Finds the block by the exact pointer that Unpack returned. A pointer into the middle of a
    // block, or one already freed, gives 0, as does a block of length 0.
    uint32_t GetValueLength(const void* value) override
    {
        for (uint8_t* block : m_values) {
            if (block + 8 != value) continue;
            uint32_t len;
            memcpy(&len, block, 4);
            return len;
        }
        return 0;
    }

private:
    // Keeps the allocated room, the name and the values already handed out; only the stream
    // content and the read position go.
    void ResetStream()
    {
        m_len = 0;
        m_readPos = 0;
        m_loaded = false;
    }

    bool Reserve(uint32_t extra)
    {
        // Checked as a subtraction so that m_len + extra below cannot overflow.
        if (extra > kMaxStream - m_len) return false;
        uint32_t need = m_len + extra;
        if (need <= m_room) return true;
        // Counted in 64 bits, since a growth step may pass the 32-bit range before the cap
        // applies. With 256 bytes of room and 300 needed, the result is 512.
        uint64_t room = m_room ? m_room : kInitialRoom;
        while (room < need) room = room > kHalfGrowthAbove ? room + room / 2 : room * 2;
        if (room > kMaxStream) room = kMaxStream;
        // A failed realloc leaves the old block valid, so m_stream is replaced only after the null
        // test.
        auto* grown = static_cast<uint8_t*>(realloc(m_stream, room));
        if (!grown) return false;
        m_stream = grown;
        m_room = static_cast<uint32_t>(room);
        return true;
    }

    bool Append(const void* data, uint32_t len)
    {
        if (!Reserve(len)) return false;
        if (len) memcpy(m_stream + m_len, data, len);
        m_len += len;
        return true;
    }

    bool AppendElement(uint8_t tag, const std::string& content)
    {
        if (content.size() > kMaxBerLength) return false;
        std::string head(1, char(tag));
        PutBerLength(head, static_cast<uint32_t>(content.size()));
        return Append(head.data(), static_cast<uint32_t>(head.size())) &&
               Append(content.data(), static_cast<uint32_t>(content.size()));
    }

    static bool StreamAddsUp(const uint8_t* p, uint32_t len)
    {
        Element e;
        uint32_t pos = 0;
        while (pos < len) {
            if (!ReadElement(p, len, &pos, &e)) return false;
        }
        return true;
    }

    bool PackFields(const char* format, va_list args)
    {
        // Stored with its NUL, which SetBuffer requires of a name element.
        if (m_len == 0 && m_hasName && !AppendElement(KY_SER_TAG_NAME, std::string(m_name.c_str(), m_name.size() + 1)))
            return false;
        // The tokenizer needs writable text, so it works on a copy of the caller's format.
        std::string text = format;
        char* cursor = nullptr;
        for (char* t = KyStrTok(&text[0], ";", &cursor); t; t = KyStrTok(nullptr, ";", &cursor)) {
            Field f;
            if (!ParseField(t, &f)) return false;
            void* arg = va_arg(args, void*);
            if (!arg || !PackField(f, arg)) return false;
        }
        return true;
    }

    bool PackField(const Field& f, void* arg)
    {
        bool hasOut = f.dir != Direction::In;
        // Once a name is set, an output field carries its current content as well, so its variable
        // must be readable for the full length.
        bool hasIn = f.dir != Direction::Out || m_hasName;
        uint8_t dirFlags = (hasIn ? KY_SER_FLAG_IN : 0) | (hasOut ? KY_SER_FLAG_OUT : 0);
        const void* src = arg;
        if (f.type != ArgType::Value) {
            src = *static_cast<void**>(arg);
            // A null pointer travels as an empty element whose tag marks it, and UnpackPointer
            // turns it back into a null pointer.
            if (!src) return AppendElement(dirFlags | KY_SER_FLAG_NULL_PTR, std::string());
        }
        uint32_t inLen, outLen;
        if (f.type == ArgType::String) {
            // Counts the NUL, so the receiver gets a terminated string.
            inLen = outLen = static_cast<uint32_t>(strnlen(static_cast<const char*>(src), kMaxBerLength) + 1);
        } else {
            outLen = f.dir == Direction::InOut && f.numberCount == 2 ? f.numbers[1] : f.numbers[0];
            inLen = f.dir == Direction::Out ? outLen : f.numbers[0];
        }
        std::string content;
        uint8_t flags = dirFlags | (f.type != ArgType::Value ? KY_SER_FLAG_POINTER : 0);
        // For "in,v,4" the content is the length 04 and four data bytes; with the tag and the
        // content length 05 the element takes 7 bytes. The string "ab" gives content 03 61 62 00.
        if (hasIn) {
            flags |= KY_SER_FLAG_IN_LEN;
            PutBerLength(content, inLen);
        }
        if (hasOut) {
            flags |= KY_SER_FLAG_OUT_LEN;
            PutBerLength(content, outLen);
        }
        if (hasIn) content.append(static_cast<const char*>(src), inLen);
        return AppendElement(flags, content);
    }

    // A guarded block: length, check flag, data, guard word, check word.
    uint8_t* NewGuardedBuffer(uint32_t len, const uint8_t* input, uint32_t inLen, bool withCheck)
    {
        // Zero-filled, so an output buffer starts out clear and so does the part beyond a shorter
        // input. A length of 0 still gives a non-null pointer.
        auto* block = static_cast<uint8_t*>(calloc(1, size_t(len) + kGuardOverhead));
        if (!block) return nullptr;
        uint32_t checked = withCheck ? 1 : 0, guard = KY_SER_GUARD_WORD;
        memcpy(block, &len, 4);
        memcpy(block + 4, &checked, 4);
        if (inLen) memcpy(block + 8, input, inLen);
        memcpy(block + 8 + len, &guard, 4);
        if (withCheck) {
            uint32_t check = CheckWord(block + 8, len);
            memcpy(block + 12 + len, &check, 4);
        }
        // From here on the serializer owns the block; callers must not free the pointer they
        // receive.
        m_values.push_back(block);
        return block + 8;
    }

    bool UnpackPointer(const ValueParts& v, void* dest, size_t size)
    {
        // The destination is a pointer variable, not the buffer for the data.
        if (size < sizeof(void*)) return false;
        void* value = nullptr;
        if ((v.flags & KY_SER_FLAG_NULL_PTR) != KY_SER_FLAG_NULL_PTR) {
            // Input only gives a copy with a check word, output only an empty buffer of the output
            // length, and both a buffer of the output length that begins with the input.
            switch (v.flags & 0xE0) {
            case 0xA0: value = NewGuardedBuffer(v.inLen, v.input, v.inLen, true); break;
            case 0x60: value = NewGuardedBuffer(v.outLen, nullptr, 0, false); break;
            case 0xE0:
                // The block has room for outLen bytes, so a longer input would run over the guard
                // word.
                if (v.inLen > v.outLen) return false;
                value = NewGuardedBuffer(v.outLen, v.input, v.inLen, false);
                break;
            default: return false;
            }
            if (!value) return false;
        }
        memcpy(dest, &value, sizeof value);
        return true;
    }

    bool UnpackOne(void* dest, size_t size)
    {
        Element e;
        ValueParts v;
        if (!dest || !ReadElement(m_stream, m_len, &m_readPos, &e) || !ParseValue(m_stream, e, &v)) return false;
        if (v.flags & KY_SER_FLAG_NULL_PTR) return UnpackPointer(v, dest, size);
        if (!(v.flags & KY_SER_FLAG_IN)) return true;  // an output-only value copies nothing
        if (v.inLen > size) return false;              // never more than the variable holds
        // A value shorter than the variable fills just its first bytes, so callers set their
        // variables to zero beforehand.
        memcpy(dest, v.input, v.inLen);
        return true;
    }

    uint8_t* m_stream = nullptr;
    uint32_t m_len = 0;
    uint32_t m_room = 0;
    // Offset of the next element to unpack; m_len is the end.
    uint32_t m_readPos = 0;
    bool m_loaded = false;
    bool m_hasName = false;
    std::string m_name;
    std::vector<uint8_t*> m_values;
};

// ---- service commands ----

constexpr uint32_t kConnectTimeoutMs = 1000;
// Ten attempts make nine pauses, 4.5 seconds in addition to the connection attempts themselves.
constexpr uint32_t kConnectAttempts = 10;
constexpr uint32_t kRetryPauseMs = 500;

struct ServiceRequestHead {
    uint32_t processId;
    uint64_t threadId;
    uint32_t command;
} __attribute__((packed));
// Without packing, threadId would move from offset 4 to 8 and the head would grow to 24 bytes.
static_assert(sizeof(ServiceRequestHead) == 16, "service request head");

// attempts must be at least 1, since *channel is set by the connect call in the loop. The result
// of the last attempt is returned.
KyResult ConnectService(const char* serviceChannel, uint32_t attempts, KyShareMem** channel)
{
    KyCommConnection c;
    memset(&c, 0, sizeof c);
    c.kind = KY_COMM_KIND_SERVICE;
    c.dataSize = KY_COMM_SERVICE_DATA_SIZE;
    c.global = 1;
    if (!KyStrCopy(c.name, sizeof c.name, serviceChannel)) return KYR_BAD_PARAM;
    KyResult r = KY_OK;
    for (uint32_t attempt = 1; attempt <= attempts; ++attempt) {
        r = KyCommConnect(&c, kConnectTimeoutMs, channel);
        if (r == KY_OK) return r;
        KY_LOG(KY_LOG_FAILED, "KyCommConnect u4Result = %08X", r);
        if (attempt < attempts) KyOsSleep(kRetryPauseMs);
    }
    return r;
}

// Sends the command with its packed arguments and loads the reply stream into ser.
KyResult Exchange(KyShareMem* channel, uint32_t command, ISerializer* args, ISerializer* reply)
{
    uint32_t argsLen = 0;
    if (!args->GetBuffer(nullptr, &argsLen)) return KYR_BAD_DATA;
    std::vector<uint8_t> request(sizeof(ServiceRequestHead) + argsLen);
    ServiceRequestHead head{KyGetCurrentProcessId(), KyGetCurrentThreadId(), command};
    memcpy(request.data(), &head, sizeof head);
    if (!args->GetBuffer(request.data() + sizeof head, &argsLen)) return KYR_BAD_DATA;
    // Starts as zeros, so a reply that was not filled in reads as stream length 0, which SetBuffer
    // refuses.
    std::vector<uint8_t> response(KY_COMM_SERVICE_DATA_SIZE);
    KyResult r = KyCommCommit(channel, request.data(), static_cast<uint32_t>(request.size()),
                              response.data(), static_cast<uint32_t>(response.size()));
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return r;
    }
    uint32_t streamLen = 0;
    memcpy(&streamLen, response.data(), 4);
    // The reply is a four-byte length and then the stream, so the stream can take at most the
    // response size less four.
    if (streamLen > response.size() - 4) return KYR_BAD_DATA;
    return reply->SetBuffer(response.data() + 4, streamLen) ? KY_OK : KYR_BAD_DATA;
}

// Owns a serializer for one command.
struct SerializerHolder {
    ISerializer* s = KySerializerCreate();
    ~SerializerHolder() { delete s; }
};

KyResult CreateSectionOn(KyShareMem* channel, uint32_t totalSize, const char* name, uint64_t* serviceHandle)
{
    SerializerHolder args, reply;
    if (!args.s || !reply.s) return KYR_NO_MEMORY;
    // The service reads the arguments in this order: the size as a four-byte value, then the name
    // as a string.
    if (!args.s->Pack("in,v,4;in,pz", &totalSize, &name)) return KYR_BAD_DATA;
    KyResult r = Exchange(channel, KY_SERVICE_CMD_CREATE_SECTION, args.s, reply.s);
    if (r != KY_OK) return r;
    uint32_t pid = 0, command = 0, result = 0, hasHandle = 0;
    uint64_t handle = 0;
    // All five values must be present, even in a reply that reports an error; otherwise the result
    // is KYR_BAD_DATA.
    if (!reply.s->Unpack(5, &pid, sizeof pid, &command, sizeof command, &result, sizeof result, &hasHandle,
                          sizeof hasHandle, &handle, sizeof handle))
        return KYR_BAD_DATA;
    // If the reply names another command or carries an error, the caller's handle variable stays
    // as it was.
    if (command == KY_SERVICE_CMD_CREATE_SECTION && result == KY_OK) *serviceHandle = hasHandle ? handle : 0;
    return result;
}

KyResult ReleaseSectionOn(KyShareMem* channel, uint64_t serviceHandle)
{
    SerializerHolder args, reply;
    if (!args.s || !reply.s) return KYR_NO_MEMORY;
    if (!args.s->Pack("in,v,8", &serviceHandle)) return KYR_BAD_DATA;
    KyResult r = Exchange(channel, KY_SERVICE_CMD_RELEASE_SECTION, args.s, reply.s);
    if (r != KY_OK) return r;
    uint32_t pid = 0, command = 0, result = 0;
    if (!reply.s->Unpack(3, &pid, sizeof pid, &command, sizeof command, &result, sizeof result))
        return KYR_BAD_DATA;
    return result;
}

} // namespace

// Returns null when memory runs out; the caller owns the object and deletes it.
ISerializer* KySerializerCreate() { return new (std::nothrow) CSerializer(); }

KyResult KyServiceCreateSection(const char* serviceChannel, uint32_t totalSize, const char* name,
                                uint64_t* serviceHandle)
{
    if (!serviceChannel || !name || !serviceHandle) return KYR_BAD_PARAM;
    KyShareMem* channel = nullptr;
    KyResult r = ConnectService(serviceChannel, kConnectAttempts, &channel);
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return r;
    }
    // An exception must not pass the disconnect below, or the channel would stay open.
    try {
        r = CreateSectionOn(channel, totalSize, name, serviceHandle);
    } catch (const std::bad_alloc&) {
        r = KYR_NO_MEMORY;
    }
    KyCommDisconnect(channel);
    return r;
}

KyResult KyServiceReleaseSection(const char* serviceChannel, uint64_t serviceHandle)
{
    if (!serviceChannel) return KYR_BAD_PARAM;
    KyShareMem* channel = nullptr;
    // One attempt without pauses, so a release does not wait for a service that cannot be reached.
    KyResult r = ConnectService(serviceChannel, 1, &channel);
    if (r != KY_OK) return r;
    try {
        r = ReleaseSectionOn(channel, serviceHandle);
    } catch (const std::bad_alloc&) {
        r = KYR_NO_MEMORY;
    }
    KyCommDisconnect(channel);
    return r;
}
