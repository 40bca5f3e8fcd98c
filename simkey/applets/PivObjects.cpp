// The data objects: GET DATA, PUT DATA and the vendor object information.
#include "PivApplet.h"
#include "PivStatus.h"
#include "Tlv.h"

namespace simkey {

using namespace pivsw;

namespace {

constexpr size_t kMaxObjectSize = 6144;  // what a host may send in one object
constexpr uint32_t kDiscovery = 0x7E;
constexpr uint32_t kBiometricTemplate = 0x7F61;
const Bytes kChuidId{0x5F, 0xC1, 0x02};

bool dataObjectAddress(const CommandApdu& cmd) { return cmd.p1 == 0x3F && cmd.p2 == 0xFF; }
bool validObjectId(const Bytes& id) { return !id.empty() && id.size() <= 3; }

// The vendor objects that hold private PKCS#11 objects: the private-key
// attributes of the 24 key slots (5FFF50-67), the private data objects
// (5FFF68-6F) and the private secret keys (5FFF70-73). Read with the PIN only.
bool privateObject(const Bytes& id) {
    if (id.size() != 3) return false;
    const uint32_t n = uint32_t(id[0]) << 16 | uint32_t(id[1]) << 8 | id[2];
    return n >= 0x5FFF50 && n <= 0x5FFF73;
}

// The two objects that travel as their own TLV instead of inside 53.
bool selfTagged(const Bytes& id) { return id == tagBytes(kDiscovery) || id == tagBytes(kBiometricTemplate); }

uint32_t number(const Bytes& id) {
    uint32_t n = 0;
    for (uint8_t b : id) n = n << 8 | b;
    return n;
}

Bytes idBytes(uint32_t n) { return Bytes{uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}; }

}  // namespace

size_t PivApplet::memoryUsed(const Bytes& except) const {
    size_t used = 0;
    for (const auto& [id, content] : state_.objects)
        if (id != except) used += content.size();
    return used;
}

// PUT DATA 3F FF: 5C object id and 53 content, or a 7E / 7F61 TLV of its own.
// An empty content deletes the object. Needs the management key or the PIN.
Bytes PivApplet::putData(const CommandApdu& cmd) {
    if (!dataObjectAddress(cmd)) return swOnly(sw::kIncorrectP1P2);
    if (!writeAllowed()) return swOnly(kSecurityNotSatisfied);
    auto tlvs = parseTlvs(cmd.data);
    if (!tlvs) return swOnly(kWrongData);
    Bytes id, content;
    if (tlvs->size() == 1 && selfTagged(tagBytes((*tlvs)[0].tag))) {
        id = tagBytes((*tlvs)[0].tag);
        content = std::move((*tlvs)[0].value);
    } else if (tlvs->size() == 2 && (*tlvs)[0].tag == 0x5C && (*tlvs)[1].tag == 0x53 &&
               validObjectId((*tlvs)[0].value)) {
        id = (*tlvs)[0].value;
        content = std::move((*tlvs)[1].value);
    } else {
        return swOnly(kWrongData);
    }
    if (content.empty()) {
        if (state_.objects.erase(id)) changed();
        return swOnly(sw::kOk);
    }
    if (content.size() > kMaxObjectSize || memoryUsed(id) + content.size() > cfg_.memory) return swOnly(kNoSpace);
    state_.objects[id] = std::move(content);
    changed();
    return swOnly(sw::kOk);
}

// GET DATA 3F FF: 5C object id; the content comes back in its 53 TLV (7E and
// 7F61 in their own). GET DATA A6 D3 is the vendor's default credentials.
Bytes PivApplet::getData(const CommandApdu& cmd) {
    if (cmd.p1 == 0xA6 && cmd.p2 == 0xD3) return defaultCredentials(cmd);
    if (!dataObjectAddress(cmd)) return swOnly(sw::kIncorrectP1P2);
    auto tlvs = parseTlvs(cmd.data);
    if (!tlvs || tlvs->size() != 1 || (*tlvs)[0].tag != 0x5C || !validObjectId((*tlvs)[0].value))
        return swOnly(kWrongData);
    const Bytes& id = (*tlvs)[0].value;
    if (privateObject(id) && !pinVerified_) return swOnly(kSecurityNotSatisfied);
    auto it = state_.objects.find(id);
    if (it == state_.objects.end()) return swOnly(sw::kFileNotFound);
    Bytes out;
    appendTlv(out, selfTagged(id) ? number(id) : 0x53, it->second);
    return withSw(out, sw::kOk);
}

// 00 E9 00 00 with 5C first object and 1D 01 n: the offsets (0 to n - 1) of
// the objects of that range that exist, n = 0 meaning 256.
Bytes PivApplet::objectInfo(const CommandApdu& cmd) {
    if (cmd.p1 != 0x00 || cmd.p2 != 0x00) return swOnly(sw::kIncorrectP1P2);
    auto tlvs = parseTlvs(cmd.data);
    bool repeated = false;
    const Bytes* first = tlvs ? findTlv(*tlvs, 0x5C, &repeated) : nullptr;
    const Bytes* count = tlvs ? findTlv(*tlvs, 0x1D, &repeated) : nullptr;
    if (!first || !count || repeated || tlvs->size() != 2 || !validObjectId(*first) || count->size() != 1)
        return swOnly(kWrongData);
    const uint32_t start = number(*first);
    const uint32_t n = (*count)[0] ? (*count)[0] : 256;
    Bytes out;
    for (uint32_t offset = 0; offset < n && start + offset <= 0xFFFFFF; ++offset) {
        Bytes id = idBytes(start + offset);
        id.erase(id.begin(), id.begin() + long(id.size() - first->size()));
        if (number(id) == start + offset && state_.objects.count(id)) out.push_back(uint8_t(offset));
    }
    return withSw(out, sw::kOk);
}

// A new card's CHUID (FASC-N, GUID, expiry, empty signature) and discovery
// object (the AID, PIN usage: the card's PIN).
void PivApplet::factoryObjects() {
    Bytes chuid;
    appendTlv(chuid, 0x30, Bytes{0xD4, 0xE7, 0x39, 0xDA, 0x73, 0x9C, 0xED, 0x39, 0xCE, 0x73, 0x9D, 0x83, 0x68,
                                 0x58, 0x21, 0x08, 0x42, 0x10, 0x84, 0x21, 0xC8, 0x42, 0x10, 0xC3, 0xEB});
    appendTlv(chuid, 0x34, cfg_.guid);
    appendTlv(chuid, 0x35, Bytes{'2', '0', '5', '0', '1', '2', '3', '1'});
    appendTlv(chuid, 0x3E, Bytes{});
    appendTlv(chuid, 0xFE, Bytes{});
    state_.objects[kChuidId] = chuid;

    Bytes discovery;
    appendTlv(discovery, 0x4F, aid());
    appendTlv(discovery, 0x5F2F, Bytes{0x40, 0x00});
    state_.objects[tagBytes(kDiscovery)] = discovery;
}

}  // namespace simkey
