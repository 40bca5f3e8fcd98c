// A small CBOR model for CTAP2: the types CTAP uses, definite lengths only,
// and the CTAP2 canonical map order when encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Bytes.h"

namespace simkey {

class CborValue {
public:
    enum class Type { Unsigned, Negative, Bytes, Text, Array, Map, Bool, Null, Undefined };
    using Entry = std::pair<CborValue, CborValue>;

    CborValue() : type_(Type::Null) {}
    static CborValue integer(int64_t v);
    static CborValue uint(uint64_t v);
    static CborValue bytes(Bytes b);
    static CborValue text(std::string s);
    static CborValue array(std::vector<CborValue> items = {});
    static CborValue map(std::vector<Entry> entries = {});
    static CborValue boolean(bool b);
    static CborValue null() { return CborValue(); }
    static CborValue undefined();

    Type type() const { return type_; }
    bool isInteger() const { return type_ == Type::Unsigned || type_ == Type::Negative; }
    bool isUnsigned() const { return type_ == Type::Unsigned; }
    bool isBytes() const { return type_ == Type::Bytes; }
    bool isText() const { return type_ == Type::Text; }
    bool isArray() const { return type_ == Type::Array; }
    bool isMap() const { return type_ == Type::Map; }
    bool isBool() const { return type_ == Type::Bool; }

    // For Unsigned the raw value; for Negative the encoded argument n of -1-n.
    uint64_t raw() const { return uint_; }
    // Integer value when it fits int64_t.
    std::optional<int64_t> asInt() const;
    const Bytes& asBytes() const { return bytes_; }
    const std::string& asText() const { return text_; }
    bool asBool() const { return bool_; }
    const std::vector<CborValue>& items() const { return items_; }
    const std::vector<Entry>& entries() const { return entries_; }

    // Map lookups; nullptr when absent or not a map.
    const CborValue* find(int64_t key) const;
    const CborValue* find(const std::string& key) const;

    // Builders (maps keep insertion order; the encoder sorts). set() replaces
    // the entry whose key has the same canonical encoding.
    CborValue& set(CborValue key, CborValue value);
    CborValue& set(int64_t key, CborValue value) { return set(integer(key), std::move(value)); }
    CborValue& set(const char* key, CborValue value) { return set(text(key), std::move(value)); }
    CborValue& push(CborValue item);

    bool operator==(const CborValue& o) const;
    bool operator!=(const CborValue& o) const { return !(*this == o); }

private:
    Type type_;
    uint64_t uint_ = 0;
    bool bool_ = false;
    Bytes bytes_;
    std::string text_;
    std::vector<CborValue> items_;
    std::vector<Entry> entries_;
};

Bytes cborEncode(const CborValue& v);

enum class CborError { None, Malformed, Truncated, Unsupported, TooDeep, DuplicateKey, TrailingBytes };

struct CborDecodeResult {
    std::optional<CborValue> value;
    CborError error = CborError::None;
    size_t consumed = 0;
};

// Decodes exactly one item. With allowTrailing false, bytes after it are an error.
CborDecodeResult cborDecode(const uint8_t* data, size_t len, bool allowTrailing = false,
                            int maxDepth = 16);
inline CborDecodeResult cborDecode(const Bytes& b, bool allowTrailing = false) {
    return cborDecode(b.data(), b.size(), allowTrailing);
}

}  // namespace simkey
