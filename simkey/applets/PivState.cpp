/*
 * Converts the applet's state to one CBOR map and back, with the key slots and data objects as
 * arrays of small maps. Writer and reader must use the same field names, because the reader treats
 * each field as required. Reading is all or nothing: one missing or unsuitable field gives
 * nullopt, not a partly filled state.
 */
#include "PivState.h"

#include "../core/StateFields.h"

namespace simkey {

namespace {

CborValue slotToCbor(uint8_t ref, const PivKeySlot& k) {
    CborValue m = CborValue::map();
    m.set("ref", CborValue::uint(ref));
    m.set("alg", CborValue::uint(k.algorithm));
    m.set("pinPolicy", CborValue::uint(k.pinPolicy));
    m.set("bioPolicy", CborValue::uint(k.bioPolicy));
    m.set("origin", CborValue::uint(k.origin));
    m.set("key", CborValue::bytes(k.privateKey));
    return m;
}

}  // namespace

CborValue pivStateToCbor(const PivState& s) {
    CborValue m = CborValue::map();
    m.set("pinHash", CborValue::bytes(s.pinHash));
    m.set("pukHash", CborValue::bytes(s.pukHash));
    m.set("pinRemaining", CborValue::uint(s.pinRemaining));
    m.set("pukRemaining", CborValue::uint(s.pukRemaining));
    m.set("mgmAlg", CborValue::uint(s.managementAlgorithm));
    m.set("mgmKey", CborValue::bytes(s.managementKey));
    CborValue keys = CborValue::array();
    // Each slot carries its own reference, since the array does not keep the map's key.
    for (const auto& [ref, k] : s.keys) keys.push(slotToCbor(ref, k));
    m.set("keys", keys);
    CborValue objects = CborValue::array();
    for (const auto& [id, content] : s.objects) {
        CborValue o = CborValue::map();
        o.set("id", CborValue::bytes(id));
        o.set("value", CborValue::bytes(content));
        objects.push(o);
    }
    m.set("objects", objects);
    m.set("bioState", CborValue::uint(s.bioState));
    return m;
}

std::optional<PivState> pivStateFromCbor(const CborValue* v) {
    PivState s;
    // No entry is not an error: the defaults come back with initialised still false, unlike
    // nullopt, which reports a malformed entry.
    if (!v) return s;
    if (!v->isMap() || !getBytes(*v, "pinHash", s.pinHash) || !getBytes(*v, "pukHash", s.pukHash) ||
        !getUint(*v, "pinRemaining", s.pinRemaining) || !getUint(*v, "pukRemaining", s.pukRemaining) ||
        !getUint(*v, "mgmAlg", s.managementAlgorithm) || !getBytes(*v, "mgmKey", s.managementKey) ||
        !getUint(*v, "bioState", s.bioState))
        return std::nullopt;
    const CborValue* keys = v->find(std::string("keys"));
    const CborValue* objects = v->find(std::string("objects"));
    // Both arrays must be present, though either may be empty.
    if (!keys || !keys->isArray() || !objects || !objects->isArray()) return std::nullopt;
    for (const CborValue& k : keys->items()) {
        uint8_t ref = 0;
        PivKeySlot slot;
        if (!getUint(k, "ref", ref) || !getUint(k, "alg", slot.algorithm) ||
            !getUint(k, "pinPolicy", slot.pinPolicy) || !getUint(k, "bioPolicy", slot.bioPolicy) ||
            !getUint(k, "origin", slot.origin) || !getBytes(k, "key", slot.privateKey))
            return std::nullopt;
        // If a reference occurs twice, the later entry replaces the earlier one; object ids below
        // behave the same way.
        s.keys[ref] = std::move(slot);
    }
    for (const CborValue& o : objects->items()) {
        Bytes id, content;
        if (!getBytes(o, "id", id) || !getBytes(o, "value", content)) return std::nullopt;
        s.objects[id] = std::move(content);
    }
    // The flag is not written by pivStateToCbor; a complete read is what sets it.
    s.initialised = true;
    return s;
}

}  // namespace simkey
