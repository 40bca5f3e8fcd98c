// Typed reads of one field of a state-file map: false when the field is
// missing, of another type or out of range, so a damaged file loads nothing.
#pragma once

#include <string>

#include "Bytes.h"
#include "Cbor.h"

namespace simkey {

inline bool getBytes(const CborValue& m, const char* key, Bytes& out) {
    const CborValue* v = m.find(std::string(key));
    if (!v || !v->isBytes()) return false;
    out = v->asBytes();
    return true;
}

inline bool getText(const CborValue& m, const char* key, std::string& out) {
    const CborValue* v = m.find(std::string(key));
    if (!v || !v->isText()) return false;
    out = v->asText();
    return true;
}

template <typename T>
bool getUint(const CborValue& m, const char* key, T& out) {
    const CborValue* v = m.find(std::string(key));
    if (!v || !v->isUnsigned() || v->raw() > uint64_t(T(~T(0)))) return false;
    out = T(v->raw());
    return true;
}

inline bool getBool(const CborValue& m, const char* key, bool& out) {
    const CborValue* v = m.find(std::string(key));
    if (!v || !v->isBool()) return false;
    out = v->asBool();
    return true;
}

}  // namespace simkey
