/*
 * Grows a byte buffer by allocating a new block of the exact size for each append, and offers
 * search, big-endian patching, status-word decoding and block padding. The other append functions
 * and the copy go through ByteBufferAppend, so it alone allocates and sets the failed flag. That
 * flag outlasts later successful appends, so a caller can build a whole command and test it once
 * at the end.
 */
#include "ByteBuffer.h"

#include <stdlib.h>
#include <string.h>

#include "fidolane_abi.h"

ByteBuffer* ByteBufferAppend(ByteBuffer* buffer, const uint8_t* src, uint32_t n)
{
    if (!buffer) return buffer;
    if (n == 0) return buffer;
    // Compared by subtraction because buffer->length + n could wrap and give a block too small for
    // the copies.
    if (!src || n > UINT32_MAX - buffer->length) {
        buffer->failed = true;
        return buffer;
    }
    uint32_t newLength = buffer->length + n;
    auto* block = static_cast<uint8_t*>(malloc(newLength));
    if (!block) {
        buffer->failed = true;
        return buffer;
    }
    if (buffer->data) memcpy(block, buffer->data, buffer->length);
    memcpy(block + buffer->length, src, n);
    // Freed only after src has been copied, so src may point into this same buffer.
    free(buffer->data);
    buffer->data = block;
    buffer->length = newLength;
    return buffer;
}

ByteBuffer* ByteBufferAppendByte(ByteBuffer* buffer, uint8_t b)
{
    return ByteBufferAppend(buffer, &b, 1);
}

ByteBuffer* ByteBufferAppendBuffer(ByteBuffer* buffer, const ByteBuffer* other)
{
    if (!other) return buffer;
    // ByteBufferFreeData drops the block but leaves length as it was, so a null block has to count
    // as zero bytes.
    return ByteBufferAppend(buffer, other->data, other->data ? other->length : 0);
}

ByteBuffer* ByteBufferCopy(const ByteBuffer* src, ByteBuffer* dst)
{
    // Copying a buffer onto itself must stop here, since the clear below would destroy the source.
    if (!src || !dst || src == dst) return dst;
    ByteBufferClear(dst);
    return ByteBufferAppendBuffer(dst, src);
}

void ByteBufferPutU16(ByteBuffer* buffer, uint32_t offset, uint16_t v)
{
    // A length below 2 is ruled out first, as length - 2 would wrap to a huge limit.
    if (!buffer || !buffer->data || buffer->length < 2 || offset > buffer->length - 2) return;
    buffer->data[offset] = static_cast<uint8_t>(v >> 8);
    buffer->data[offset + 1] = static_cast<uint8_t>(v & 0xFF);
}

const uint8_t* ByteBufferFind(const ByteBuffer* buffer, const uint8_t* pattern, uint32_t patLen,
                              uint32_t* offset)
{
    if (!buffer || !pattern) return nullptr;
    if (patLen > buffer->length) return nullptr;
    if (patLen == 0) {
        if (offset) *offset = 0;
        return buffer->data;
    }
    for (uint32_t i = 0; i + patLen <= buffer->length; ++i) {
        if (memcmp(buffer->data + i, pattern, patLen) == 0) {
            if (offset) *offset = i;
            return buffer->data + i;
        }
    }
    return nullptr;
}

void ByteBufferFreeData(ByteBuffer* buffer)
{
    if (!buffer) return;
    free(buffer->data);
    buffer->data = nullptr;
}

void ByteBufferClear(ByteBuffer* buffer)
{
    if (!buffer) return;
    ByteBufferFreeData(buffer);
    buffer->length = 0;
    buffer->failed = false;
}

uint32_t SwToResult(const uint8_t* reply, uint32_t len)
{
    if (!reply || len < 2) return KY_FIDO_ERR_RESPONSE;
    // A reply ending in 69 82 gives KY_FIDO_ERR_SW | 0x6982.
    uint32_t sw = (uint32_t(reply[len - 2]) << 8) | reply[len - 1];
    return sw == 0x9000 ? KY_FIDO_OK : (KY_FIDO_ERR_SW | sw);
}

void PadTo16(uint16_t* length, uint8_t* data)
{
    if (!length || !data) return;
    // n runs from 1 to 16: a length of 20 gets 12 bytes of value 12, and a length of 32 gets a
    // full block of 16.
    uint8_t n = static_cast<uint8_t>(16 - (*length % 16));
    memset(data + *length, n, n);
    *length = static_cast<uint16_t>(*length + n);
}
