// A growable byte buffer for building commands and holding replies, and the
// two small reply helpers (status word to result, block padding).
#pragma once
#include <stdint.h>

struct ByteBuffer {
    uint32_t length = 0;
    uint8_t* data = nullptr;
    // Set when an append could not get memory; the contents are then
    // incomplete. Cleared by ByteBufferClear.
    bool failed = false;
};

ByteBuffer* ByteBufferAppendByte(ByteBuffer* buffer, uint8_t b);
ByteBuffer* ByteBufferAppend(ByteBuffer* buffer, const uint8_t* src, uint32_t n);
ByteBuffer* ByteBufferAppendBuffer(ByteBuffer* buffer, const ByteBuffer* other);
// dst's previous block is released before it takes the copy.
ByteBuffer* ByteBufferCopy(const ByteBuffer* src, ByteBuffer* dst);
// Big-endian store at offset; nothing happens when it would not fit.
void ByteBufferPutU16(ByteBuffer* buffer, uint32_t offset, uint16_t v);
const uint8_t* ByteBufferFind(const ByteBuffer* buffer, const uint8_t* pattern, uint32_t patLen,
                              uint32_t* offset);
void ByteBufferFreeData(ByteBuffer* buffer);
void ByteBufferClear(ByteBuffer* buffer);

// 0 for status word 90 00 at the end of the reply, else KY_FIDO_ERR_SW | SW;
// a reply without a status word is a bad reply.
uint32_t SwToResult(const uint8_t* reply, uint32_t len);
// PKCS#7 padding to 16-byte blocks; the caller provides the room (up to 16 bytes).
void PadTo16(uint16_t* length, uint8_t* data);
