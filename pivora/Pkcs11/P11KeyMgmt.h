// Key management: the DER form of a wrapped RSA private key, key material
// out of and into templates, and the card's ECDH.
#pragma once
#include <stdint.h>

#include <vector>

#include "P11Objects.h"

namespace ViZevuDorera {
namespace p11 {

using Der = KyWipedBytes;

// ---- DER elements (lengths in the short form or 0x81 to 0x83) ----
// Total length of a TLV with this content length; 0 when too long.
size_t asn1HeaderLength(size_t contentLen);
CK_RV asn1EncodeInteger(const uint8_t* content, size_t len, Der& out);
CK_RV asn1EncodeOctetString(const uint8_t* content, size_t len, Der& out);
CK_RV asn1EncodeSequence(const uint8_t* content, size_t len, Der& out);

// One TLV of the expected tag at the start of bytes; tlvLen is the whole
// element, content points into bytes.
struct Asn1Item {
    size_t tlvLen = 0;
    size_t contentLen = 0;
    const uint8_t* content = nullptr;
};
CK_RV asn1ReadInteger(const uint8_t* bytes, size_t avail, Asn1Item& item);
CK_RV asn1ReadOctetString(const uint8_t* bytes, size_t avail, Asn1Item& item);
CK_RV asn1ReadSequence(const uint8_t* bytes, size_t avail, Asn1Item& item);

// PrivateKeyInfo: version, rsaEncryption, the key octets and a trailing NULL.
CK_RV asn1EncodePrivateKeyInfo(const uint8_t* rsaKey, size_t len, Der& out);
CK_RV asn1DecodePrivateKeyInfo(const uint8_t* bytes, size_t len, Asn1Item& algorithm, Asn1Item& privateKey);

// The eight RSA components, in the order of the wrapped form.
extern const CK_ATTRIBUTE_TYPE kRsaComponents[8];
CK_RV asn1EncodeKey(const AttrNode* const components[8], Der& out);
CK_RV asn1DecodeRsaPrivateKey(const uint8_t* bytes, size_t len, std::vector<AttrNode>& components);

CK_RV objRsaPrivateKeyToDer(const Template& tmpl, Der& out);
CK_RV objRsaPrivateKeyFromDer(const uint8_t* bytes, size_t len, Template& tmpl);

// The bytes that wrapping encrypts.
CK_RV attrGetWrapValue(const Template& tmpl, Der& out);
// The new key's material from unwrapped or derived bytes.
CK_RV attrKeyFromUnwrap(const uint8_t* bytes, size_t len, CK_ULONG keyType, Template& tmpl, CK_ULONG cls,
                        bool fromEnd);

// ECDH of a card private key (a token object id) with the peer's point X|Y;
// *secretLen is the room in out, then the secret's length.
CK_RV PKLib_PriKeyEcdhDerive(uint32_t* secretLen, IMiniToken* token, uint32_t keyId, const uint8_t* peer,
                             uint32_t peerLen, uint8_t* out);

// The secret the SHA-1 key derivation makes: SHA-1(shared data | Z).
CK_RV ecdhSha1Kdf(const uint8_t* shared, size_t sharedLen, const uint8_t* z, size_t zLen, uint8_t out[20]);

// The peer's point as the token takes it (X|Y) from 04|X|Y or its DER
// OCTET STRING, for a curve of coordLen bytes.
CK_RV ecdhPeerPoint(const uint8_t* data, size_t len, size_t coordLen, std::vector<uint8_t>& xy);

}  // namespace p11
}  // namespace ViZevuDorera
