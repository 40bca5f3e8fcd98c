// The one reader of the CBOR that keys send back: definite-length items,
// read within the reply's bounds, with a depth limit on what is skipped. Every
// reply parser of the managers reads through it.
#pragma once
#include <stdint.h>

enum class CborMajor : uint8_t { Uint = 0, Negative = 1, Bytes = 2, Text = 3, Array = 4, Map = 5, Tag = 6, Simple = 7 };

constexpr uint8_t kCborFalse = 0xF4;
constexpr uint8_t kCborTrue = 0xF5;

class CborReader {
public:
    CborReader(const uint8_t* data, const uint8_t* end) : p_(data), end_(end) {}
    CborReader(const uint8_t* data, uint32_t len) : p_(data), end_(data + len) {}

    const uint8_t* Position() const { return p_; }
    bool AtEnd() const { return p_ >= end_; }

    // The next item's head: its major type and argument (a length, a count
    // or a value). Strings are not stepped over. False for an indefinite
    // length or a head cut off by the end.
    bool Head(CborMajor* major, uint64_t* arg);
    // Steps over the next item and everything inside it.
    bool Skip();

    // The next item as a given type; false (position unspecified) otherwise.
    bool Uint(uint64_t* value);
    bool Int(int64_t* value);  // an unsigned or a negative integer
    bool Bytes(const uint8_t** data, uint32_t* len);
    bool Text(const uint8_t** data, uint32_t* len);
    bool String(const uint8_t** data, uint32_t* len);  // a byte or a text string
    bool Map(uint32_t* entries);
    bool Array(uint32_t* items);
    bool Bool(bool* value);

    // In a map whose header has just been read: moves to the value of the
    // entry with this integer (or text) key; false when no entry has it.
    bool FindKey(uint32_t entries, int64_t key);
    bool FindKey(uint32_t entries, const char* key);

private:
    bool SkipAt(int depth);
    bool StringOf(bool bytes, bool text, const uint8_t** data, uint32_t* len);

    const uint8_t* p_;
    const uint8_t* end_;
};
