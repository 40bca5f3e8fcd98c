/*
 * Builds, compares, encodes and decodes CBOR values. The encoder walks a value recursively and
 * sorts each map by its encoded keys, so entry order in memory does not affect the output. The
 * decoder walks the input with one shared position, stops at the first error and hands it to
 * cborDecode. Key comparison, both in set() and in the decoder, rests on the encoder, so a change
 * to the encoding also changes which keys count as equal.
 */
#include "Cbor.h"

#include <algorithm>
#include <set>

namespace simkey {

// A negative number is kept as n of -1-n, the way CBOR writes it: -7 is stored as 6. Computing -1
// - v rather than -v keeps INT64_MIN from overflowing.
CborValue CborValue::integer(int64_t v) {
    CborValue c;
    if (v >= 0) {
        c.type_ = Type::Unsigned;
        c.uint_ = uint64_t(v);
    } else {
        c.type_ = Type::Negative;
        c.uint_ = uint64_t(-1 - v);
    }
    return c;
}

CborValue CborValue::uint(uint64_t v) {
    CborValue c;
    c.type_ = Type::Unsigned;
    c.uint_ = v;
    return c;
}

CborValue CborValue::bytes(Bytes b) {
    CborValue c;
    c.type_ = Type::Bytes;
    c.bytes_ = std::move(b);
    return c;
}

CborValue CborValue::text(std::string s) {
    CborValue c;
    c.type_ = Type::Text;
    c.text_ = std::move(s);
    return c;
}

CborValue CborValue::array(std::vector<CborValue> items) {
    CborValue c;
    c.type_ = Type::Array;
    c.items_ = std::move(items);
    return c;
}

CborValue CborValue::map(std::vector<Entry> entries) {
    CborValue c;
    c.type_ = Type::Map;
    c.entries_ = std::move(entries);
    return c;
}

CborValue CborValue::boolean(bool b) {
    CborValue c;
    c.type_ = Type::Bool;
    c.bool_ = b;
    return c;
}

CborValue CborValue::undefined() {
    CborValue c;
    c.type_ = Type::Undefined;
    return c;
}

// Both limits are INT64_MAX because a stored n of INT64_MAX stands for INT64_MIN, the lowest value
// that fits. Larger magnitudes give nullopt, as do the other types.
std::optional<int64_t> CborValue::asInt() const {
    if (type_ == Type::Unsigned && uint_ <= uint64_t(INT64_MAX)) return int64_t(uint_);
    if (type_ == Type::Negative && uint_ <= uint64_t(INT64_MAX)) return -1 - int64_t(uint_);
    return std::nullopt;
}

// Keys that are not integers, or do not fit int64_t, are passed over. The pointer leads into
// entries_, so adding an entry with set() can invalidate it.
const CborValue* CborValue::find(int64_t key) const {
    if (type_ != Type::Map) return nullptr;
    for (const auto& e : entries_) {
        auto k = e.first.asInt();
        if (k && *k == key) return &e.second;
    }
    return nullptr;
}

const CborValue* CborValue::find(const std::string& key) const {
    if (type_ != Type::Map) return nullptr;
    for (const auto& e : entries_)
        if (e.first.isText() && e.first.asText() == key) return &e.second;
    return nullptr;
}

namespace {
// Keys are the same when the encoder writes them the same; only arrays and
// maps need encoding for that, the other types compare as they stand.
bool sameKey(const CborValue& a, const CborValue& b) {
    if (a.type() != b.type()) return false;
    if (!a.isArray() && !a.isMap()) return a == b;
    return cborEncode(a) == cborEncode(b);
}
}  // namespace

// A replaced entry keeps its place in the list. type_ is not touched, so this is for values that
// already are maps: the encoder looks at entries_ for no other type.
CborValue& CborValue::set(CborValue key, CborValue value) {
    for (auto& e : entries_) {
        if (sameKey(e.first, key)) {
            e.second = std::move(value);
            return *this;
        }
    }
    entries_.emplace_back(std::move(key), std::move(value));
    return *this;
}

CborValue& CborValue::push(CborValue item) {
    items_.push_back(std::move(item));
    return *this;
}

// Every member is compared, including those the type does not use, which the factories leave at
// their defaults. Entry order counts here, which is why sameKey encodes arrays and maps instead.
bool CborValue::operator==(const CborValue& o) const {
    return type_ == o.type_ && uint_ == o.uint_ && bool_ == o.bool_ && bytes_ == o.bytes_ &&
           text_ == o.text_ && items_ == o.items_ && entries_ == o.entries_;
}

// ---- encoding ----

namespace {

// Writes the major type in the top three bits and the argument in the fewest bytes that hold it.
// For major 0 and 500 that is 19 01 F4: 25 in the low bits announces two bytes.
void encodeHead(Bytes& out, uint8_t major, uint64_t arg) {
    uint8_t m = uint8_t(major << 5);
    if (arg < 24) {
        out.push_back(uint8_t(m | arg));
    } else if (arg <= 0xFF) {
        out.push_back(m | 24);
        out.push_back(uint8_t(arg));
    } else if (arg <= 0xFFFF) {
        out.push_back(m | 25);
        appendU16(out, uint16_t(arg));
    } else if (arg <= 0xFFFFFFFFull) {
        out.push_back(m | 26);
        appendU32(out, uint32_t(arg));
    } else {
        out.push_back(m | 27);
        appendU32(out, uint32_t(arg >> 32));
        appendU32(out, uint32_t(arg));
    }
}

void encodeInto(Bytes& out, const CborValue& v);

// CTAP2 canonical order: shorter encoded keys first, then bytewise.
bool canonicalLess(const Bytes& a, const Bytes& b) {
    // Length decides before content: -1 (20) sorts ahead of 100 (18 64), although 18 is the
    // smaller first byte.
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

void encodeInto(Bytes& out, const CborValue& v) {
    using T = CborValue::Type;
    switch (v.type()) {
    case T::Unsigned: encodeHead(out, 0, v.raw()); break;
    case T::Negative: encodeHead(out, 1, v.raw()); break;
    case T::Bytes:
        encodeHead(out, 2, v.asBytes().size());
        append(out, v.asBytes());
        break;
    case T::Text:
        encodeHead(out, 3, v.asText().size());
        out.insert(out.end(), v.asText().begin(), v.asText().end());
        break;
    case T::Array:
        encodeHead(out, 4, v.items().size());
        for (const auto& item : v.items()) encodeInto(out, item);
        break;
    case T::Map: {
        // Keys must be encoded before the order can be known, so both halves are built first and
        // written after sorting. Nested maps get sorted by the same path through cborEncode.
        std::vector<std::pair<Bytes, Bytes>> encoded;
        for (const auto& e : v.entries()) encoded.emplace_back(cborEncode(e.first), cborEncode(e.second));
        std::sort(encoded.begin(), encoded.end(),
                  [](const auto& a, const auto& b) { return canonicalLess(a.first, b.first); });
        encodeHead(out, 5, encoded.size());
        for (const auto& e : encoded) {
            append(out, e.first);
            append(out, e.second);
        }
        break;
    }
    case T::Bool: out.push_back(v.asBool() ? 0xF5 : 0xF4); break;
    case T::Null: out.push_back(0xF6); break;
    case T::Undefined: out.push_back(0xF7); break;
    }
}

// ---- decoding ----

class Decoder {
public:
    Decoder(const uint8_t* p, size_t n, int maxDepth) : p_(p), n_(n), maxDepth_(maxDepth) {}

    // Decodes one item at pos_ and leaves pos_ after it; arrays and maps call it again for their
    // content. On nullopt the reason is in error_.
    std::optional<CborValue> item(int depth) {
        // The outermost item has depth 0, so a maxDepth of 16 admits 17 levels. The limit bounds
        // the recursion that nested input can cause.
        if (depth > maxDepth_) return fail(CborError::TooDeep);
        if (pos_ >= n_) return fail(CborError::Truncated);
        uint8_t ib = p_[pos_++];
        uint8_t major = ib >> 5, info = ib & 0x1F;
        if (major == 7) return simple(info);
        uint64_t arg = 0;
        if (!argument(info, arg)) return std::nullopt;
        switch (major) {
        case 0: return CborValue::uint(arg);
        case 1: return negative(arg);
        case 2: {
            // The length comes from the input and can be any 64-bit number, so it is checked
            // before a pointer or size is formed from it.
            if (!need(arg)) return std::nullopt;
            Bytes b(p_ + pos_, p_ + pos_ + arg);
            pos_ += arg;
            return CborValue::bytes(std::move(b));
        }
        case 3: {
            if (!need(arg)) return std::nullopt;
            std::string s(reinterpret_cast<const char*>(p_ + pos_), size_t(arg));
            pos_ += arg;
            return CborValue::text(std::move(s));
        }
        case 4: {
            // Every item takes at least one byte: a count above what is left is truncated.
            if (arg > n_ - pos_) return fail(CborError::Truncated);
            std::vector<CborValue> items;
            for (uint64_t i = 0; i < arg; ++i) {
                auto v = item(depth + 1);
                if (!v) return std::nullopt;
                items.push_back(std::move(*v));
            }
            return CborValue::array(std::move(items));
        }
        case 5: {
            // An entry takes at least two bytes, so 5 remaining bytes can hold no more than 2
            // entries. Halving the rest avoids the overflow that doubling arg could bring.
            if (arg > (n_ - pos_) / 2) return fail(CborError::Truncated);
            std::vector<CborValue::Entry> entries;
            // Keys are compared as the encoder writes them, so two maps that
            // differ only in entry order are the same key.
            std::set<Bytes> seenKeys;
            for (uint64_t i = 0; i < arg; ++i) {
                auto k = item(depth + 1);
                if (!k) return std::nullopt;
                auto v = item(depth + 1);
                if (!v) return std::nullopt;
                // Re-encoding also levels out longer number forms: 05 and 18 05 are the same key.
                // The test follows the value, so a broken value is reported ahead of a duplicate
                // key.
                if (!seenKeys.insert(cborEncode(*k)).second) return fail(CborError::DuplicateKey);
                entries.emplace_back(std::move(*k), std::move(*v));
            }
            return CborValue::map(std::move(entries));
        }
        default:  // tags
            return fail(CborError::Unsupported);
        }
    }

    size_t pos() const { return pos_; }
    CborError error() const { return error_; }

private:
    std::optional<CborValue> fail(CborError e) {
        // Keeps the first error, the one closest to the cause.
        if (error_ == CborError::None) error_ = e;
        return std::nullopt;
    }
    bool need(uint64_t count) {
        // pos_ never passes n_, so the subtraction cannot wrap; adding count to pos_ could.
        if (count > n_ - pos_) {
            fail(CborError::Truncated);
            return false;
        }
        return true;
    }
    bool argument(uint8_t info, uint64_t& arg) {
        if (info < 24) {
            arg = info;
            return true;
        }
        if (info > 27) {  // reserved values and indefinite lengths
            fail(info == 31 ? CborError::Unsupported : CborError::Malformed);
            return false;
        }
        // Values 24 to 27 give widths of 1, 2, 4 and 8 bytes. The bytes are big-endian, so 19 01
        // F4 yields 500. Arguments longer than needed are accepted.
        size_t width = size_t(1) << (info - 24);
        if (!need(width)) return false;
        arg = 0;
        for (size_t i = 0; i < width; ++i) arg = arg << 8 | p_[pos_++];
        return true;
    }
    std::optional<CborValue> negative(uint64_t arg) {
        // Beyond this limit -1 - arg would fall below INT64_MIN, which integer() cannot take.
        if (arg > uint64_t(INT64_MAX)) return fail(CborError::Unsupported);
        return CborValue::integer(-1 - int64_t(arg));
    }
    std::optional<CborValue> simple(uint8_t info) {
        switch (info) {
        case 20: return CborValue::boolean(false);
        case 21: return CborValue::boolean(true);
        case 22: return CborValue::null();
        case 23: return CborValue::undefined();
        case 24:
            if (!need(1)) return std::nullopt;
            ++pos_;
            return fail(CborError::Unsupported);
        // A 31 here is the break code, which has no place without indefinite lengths; the rest,
        // floats among them, is well-known CBOR that is not modelled.
        default: return fail(info == 31 ? CborError::Malformed : CborError::Unsupported);
        }
    }

    // Borrowed from the caller and not copied, so the buffer must live as long as the decoder;
    // decoded values own their bytes.
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
    int maxDepth_;
    CborError error_ = CborError::None;
};

}  // namespace

Bytes cborEncode(const CborValue& v) {
    Bytes out;
    encodeInto(out, v);
    return out;
}

CborDecodeResult cborDecode(const uint8_t* data, size_t len, bool allowTrailing, int maxDepth) {
    CborDecodeResult r;
    Decoder d(data, len, maxDepth);
    r.value = d.item(0);
    // Set on failure as well, where it tells how far reading got.
    r.consumed = d.pos();
    if (!r.value) {
        r.error = d.error() == CborError::None ? CborError::Malformed : d.error();
        return r;
    }
    if (!allowTrailing && r.consumed != len) {
        // The item itself was sound, but it is dropped so that a result with an error never
        // carries a value.
        r.value.reset();
        r.error = CborError::TrailingBytes;
    }
    return r;
}

}  // namespace simkey
