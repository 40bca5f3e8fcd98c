// The argument serializer of the service channel and the two service commands.
#pragma once
#include <stdint.h>
#include "KyResult.h"

// A stream of elements: a tag byte, a BER length and the content. Value
// elements carry a flag byte as tag (below), the input length, the output
// length and the input data.
#define KY_SER_TAG_NAME      0x02u
#define KY_SER_FLAG_IN       0x80u  // the element carries an input part
#define KY_SER_FLAG_OUT      0x40u  // the element has an output part
#define KY_SER_FLAG_POINTER  0x20u  // a pointer argument with a non-NULL pointer
#define KY_SER_FLAG_NULL_PTR 0x30u  // a pointer argument whose pointer is NULL
#define KY_SER_FLAG_IN_LEN   0x08u  // the input length is present
#define KY_SER_FLAG_OUT_LEN  0x04u  // the output length is present
#define KY_SER_GUARD_WORD    0x0DF0ADBAu

class ISerializer {
public:
    virtual ~ISerializer() = default;
    // Names the stream; false for an empty name.
    virtual bool SetName(const char* name) = 0;
    // Fields "direction,type[,in[,out]]" separated by ";": direction in, out or
    // inout; type v (a value), p (a buffer) or pz (a string). Each field takes
    // a pointer: to the value for v, to the pointer variable for p and pz.
    virtual bool Pack(const char* format, ...) = 0;
    // out NULL asks the length; false when there is no stream or *len is short.
    virtual bool GetBuffer(void* out, uint32_t* len) = 0;
    virtual bool SetBuffer(const void* data, uint32_t len) = 0;
    virtual bool GetName(const char** name) = 0;
    // Takes count elements in order. Each element takes two arguments: the
    // address of the caller's variable (void*) and its size in bytes
    // (size_t, as sizeof gives it). A value is copied into the variable only when it fits; a
    // pointer element stores a pointer there (size at least sizeof(void*)).
    virtual bool Unpack(uint32_t count, ...) = 0;
    // Frees every buffer Unpack handed out; overrun: a guard word was
    // overwritten; changed: an input-only buffer was modified.
    virtual bool FreeValues(bool* overrun, bool* changed) = 0;
    // Data length of a buffer handed out by Unpack (0 for anything else).
    virtual uint32_t GetValueLength(const void* value) = 0;
};

// NULL when out of memory.
ISerializer* KySerializerCreate();

#define KY_SERVICE_CMD_CREATE_SECTION  1u
#define KY_SERVICE_CMD_RELEASE_SECTION 2u

// Asks the service to create a global section; serviceHandle receives its handle.
KyResult KyServiceCreateSection(const char* serviceChannel, uint32_t totalSize, const char* name,
                                uint64_t* serviceHandle);
// Asks the service to release a section it made.
KyResult KyServiceReleaseSection(const char* serviceChannel, uint64_t serviceHandle);
