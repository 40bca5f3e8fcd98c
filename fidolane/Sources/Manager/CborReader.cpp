/*
 * Walks CBOR with one cursor, p_, that moves towards end_. Head decodes an item's first byte and
 * argument; the typed readers and SkipAt build on it and check lengths and counts against the
 * bytes left. Strings come back as pointers into the caller's buffer, so they last only as long as
 * that buffer. A typed read that fails may already have moved the cursor, which is why FindKey
 * tries each key on a copy.
 */
#include "CborReader.h"

#include <string.h>

namespace {

// Deeper nesting than any reply of a key holds is refused, not followed.
constexpr int kMaxDepth = 8;

} // namespace

bool CborReader::Head(CborMajor* major, uint64_t* arg)
{
    if (p_ >= end_) return false;
    // Reading through a local pointer leaves p_ in place when the head is cut off or refused.
    const uint8_t* p = p_;
    uint8_t info = *p & 0x1F;
    *major = static_cast<CborMajor>(*p >> 5);
    ++p;
    if (info < 24) {
        *arg = info;
    } else if (info <= 27) {
        // Info 24 to 27 means 1, 2, 4 or 8 argument bytes, high byte first: in 19 01 2C the info
        // is 25, n is 2 and the argument becomes 300.
        uint32_t n = 1u << (info - 24);
        if (static_cast<uint64_t>(end_ - p) < n) return false;
        *arg = 0;
        for (uint32_t i = 0; i < n; ++i) *arg = (*arg << 8) | *p++;
    } else {
        return false;
    }
    p_ = p;
    return true;
}

bool CborReader::SkipAt(int depth)
{
    CborMajor major;
    uint64_t arg;
    // The outermost item is depth 0, so items at depth 8 are still read and depth 9 fails. This
    // bounds the recursion whatever the reply holds.
    if (depth > kMaxDepth || !Head(&major, &arg)) return false;
    switch (major) {
    case CborMajor::Uint:
    case CborMajor::Negative:
    // Head has already consumed everything these items have, including the bits of a float.
    case CborMajor::Simple: return true;
    case CborMajor::Bytes:
    case CborMajor::Text:
        if (arg > static_cast<uint64_t>(end_ - p_)) return false;
        p_ += arg;
        return true;
    case CborMajor::Array:
    case CborMajor::Map: {
        // Each item takes at least one byte: a count beyond the rest is false.
        uint64_t items = major == CborMajor::Map ? arg * 2 : arg;
        // For a huge count arg * 2 may wrap, but this check refuses such a count before items is
        // used.
        if (arg > static_cast<uint64_t>(end_ - p_)) return false;
        for (uint64_t i = 0; i < items; ++i)
            if (!SkipAt(depth + 1)) return false;
        return true;
    }
    case CborMajor::Tag: return SkipAt(depth + 1);
    }
    return false;
}

bool CborReader::Skip() { return SkipAt(0); }

bool CborReader::Uint(uint64_t* value)
{
    CborMajor major;
    return Head(&major, value) && major == CborMajor::Uint;
}

bool CborReader::Int(int64_t* value)
{
    CborMajor major;
    uint64_t arg;
    // With the argument limited to INT64_MAX both signs fit, since -1 - INT64_MAX is INT64_MIN.
    // The byte 26 has argument 6 and reads as -7.
    if (!Head(&major, &arg) || arg > INT64_MAX) return false;
    if (major == CborMajor::Uint) {
        *value = static_cast<int64_t>(arg);
        return true;
    }
    if (major == CborMajor::Negative) {
        *value = -1 - static_cast<int64_t>(arg);
        return true;
    }
    return false;
}

bool CborReader::StringOf(bool bytes, bool text, const uint8_t** data, uint32_t* len)
{
    CborMajor major;
    uint64_t arg;
    if (!Head(&major, &arg) || arg > static_cast<uint64_t>(end_ - p_)) return false;
    if (!(bytes && major == CborMajor::Bytes) && !(text && major == CborMajor::Text)) return false;
    *data = p_;
    *len = static_cast<uint32_t>(arg);
    p_ += arg;
    return true;
}

bool CborReader::Bytes(const uint8_t** data, uint32_t* len) { return StringOf(true, false, data, len); }
bool CborReader::Text(const uint8_t** data, uint32_t* len) { return StringOf(false, true, data, len); }
bool CborReader::String(const uint8_t** data, uint32_t* len) { return StringOf(true, true, data, len); }

bool CborReader::Map(uint32_t* entries)
{
    CborMajor major;
    uint64_t arg;
    if (!Head(&major, &arg) || major != CborMajor::Map || arg > static_cast<uint64_t>(end_ - p_)) return false;
    *entries = static_cast<uint32_t>(arg);
    return true;
}

bool CborReader::Array(uint32_t* items)
{
    CborMajor major;
    uint64_t arg;
    if (!Head(&major, &arg) || major != CborMajor::Array || arg > static_cast<uint64_t>(end_ - p_)) return false;
    *items = static_cast<uint32_t>(arg);
    return true;
}

bool CborReader::Bool(bool* value)
{
    // The byte is looked at before it is consumed, so a failed Bool leaves the position unchanged.
    if (p_ >= end_ || (*p_ != kCborTrue && *p_ != kCborFalse)) return false;
    *value = *p_++ == kCborTrue;
    return true;
}

bool CborReader::FindKey(uint32_t entries, int64_t key)
{
    for (uint32_t i = 0; i < entries; ++i) {
        // A key of another type just fails on the copy and counts as no match. In A2 01 05 02 09,
        // looking for 2 skips 01 and 05, then matches 02 and leaves the cursor on 09.
        CborReader at = *this;
        int64_t k;
        if (at.Int(&k) && k == key) {
            *this = at;
            return true;
        }
        // One Skip passes the key, the other its whole value, however nested. After a failed
        // search the cursor has moved on, so a caller with several keys to find needs a fresh copy
        // for each.
        if (!Skip() || !Skip()) return false;
    }
    return false;
}

bool CborReader::FindKey(uint32_t entries, const char* key)
{
    const uint32_t n = static_cast<uint32_t>(strlen(key));
    for (uint32_t i = 0; i < entries; ++i) {
        CborReader at = *this;
        const uint8_t* text;
        uint32_t len;
        // Comparing lengths first keeps a key that merely begins with the wanted text from
        // matching.
        if (at.Text(&text, &len) && len == n && memcmp(text, key, n) == 0) {
            *this = at;
            return true;
        }
        if (!Skip() || !Skip()) return false;
    }
    return false;
}
