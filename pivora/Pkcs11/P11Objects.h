// The provider's objects: attribute templates and their class rules, the
// stored attribute form of a token object, session and token objects, finds,
// and the token object store behind them.
//
// CK_ULONG attributes are held in memory as the applications pass them
// (sizeof(CK_ULONG) bytes, at most 0xFFFFFFFF); the stored form keeps them as
// four bytes little-endian. Functions named *_InGlobalLock run with the global
// mutex held (and, from the object entry points, the token lock).
#pragma once

#include <memory>
#include <vector>

#include "KyKeyBlob.h"
#include "KyWipedBytes.h"
#include "P11Frame.h"

namespace ViZevuDorera {
namespace p11 {

// The operation an attribute is checked for; one bit each.
namespace opkind {
constexpr uint32_t kCopy = 1;
constexpr uint32_t kCreate = 2;
constexpr uint32_t kGenerate = 4;
constexpr uint32_t kGenerateToo = 16;  // accepted wherever generate is
constexpr uint32_t kSet = 8;
constexpr uint32_t kUnwrap = 32;       // unwrap or derive
}  // namespace opkind

// Vendor key types and attributes of the SM2 keys and the two vendor secret keys.
constexpr CK_ULONG kCkkSm2 = 0x10001;
constexpr CK_ULONG kCkkVendor16 = 0x80000001;
constexpr CK_ULONG kCkkVendor32 = 0x80000002;
constexpr CK_ATTRIBUTE_TYPE kCkaSm2Any = 0x10001;
constexpr CK_ATTRIBUTE_TYPE kCkaSm2X = 0x10002;
constexpr CK_ATTRIBUTE_TYPE kCkaSm2Y = 0x10003;
constexpr CK_ATTRIBUTE_TYPE kCkaSm2D = 0x10004;
constexpr CK_ATTRIBUTE_TYPE kCkaSm2Bits = 0x10005;
constexpr CK_ATTRIBUTE_TYPE kCkaQuietAbsent = 0xCE534352;  // absent reads as length 0

struct AttrNode {
    CK_ATTRIBUTE_TYPE type = 0;
    KyWipedBytes value;  // key material passes through here

    AttrNode() = default;
    AttrNode(CK_ATTRIBUTE_TYPE t, const void* data, size_t len);
    AttrNode(const AttrNode&) = default;
    AttrNode(AttrNode&&) = default;
    AttrNode& operator=(const AttrNode&) = default;
    AttrNode& operator=(AttrNode&&) = default;
};

// At most one node per type; a node of a type already present replaces it.
struct Template {
    std::vector<AttrNode> nodes;
};

struct P11Object {
    Template tmpl;
};

// ---- Template operations ----
bool attrIsKnownType(CK_ATTRIBUTE_TYPE type);
bool attrIsUlongType(CK_ATTRIBUTE_TYPE type);
AttrNode objNewAttribute(CK_ATTRIBUTE_TYPE type, const void* value, size_t len);
AttrNode BoolAttribute(CK_ATTRIBUTE_TYPE type, bool value);
AttrNode UlongAttribute(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
void objStripLeadingZeros(AttrNode& node);
bool ReadUlong(const AttrNode& node, CK_ULONG* value);

CK_RV attrTemplateAdd(Template& tmpl, AttrNode node);
CK_RV attrTemplateFromArray(const CK_ATTRIBUTE* array, CK_ULONG count, Template& tmpl);
bool attrTemplateFind(const Template& tmpl, CK_ATTRIBUTE_TYPE type, const AttrNode** node = nullptr);
bool attrTemplateMatch(const Template* tmpl, const CK_ATTRIBUTE* search, CK_ULONG count);
void attrTemplateMerge(Template& target, Template&& source);
void attrTemplateDropEqual(const Template& reference, Template& tmpl);
void attrTemplateRemove(Template& tmpl, CK_ATTRIBUTE_TYPE type);
bool attrTemplateGetClass(const Template& tmpl, CK_ULONG* cls, CK_ULONG* subtype);
CK_RV attrGetClassFromArray(const CK_ATTRIBUTE* array, CK_ULONG count, CK_ULONG* cls, CK_ULONG* subtype);
bool attrGetFindClass(const CK_ATTRIBUTE* array, CK_ULONG count, CK_ULONG* cls, CK_ULONG* subtype);
CK_RV attrSetClassDefaults(CK_ULONG subtype, Template& tmpl, CK_ULONG cls, uint32_t kind);
// Every attribute of a key's class that its template lacks, as nothing known.
void attrAnswerClassAttributes(Template& tmpl);
CK_RV attrCheckAttribute(CK_ULONG cls, CK_ULONG subtype, AttrNode& node, Template& tmpl, uint32_t kind);
CK_RV attrTemplateCheck(CK_ULONG cls, Template& tmpl, CK_ULONG subtype, uint32_t kind);
CK_RV attrCheckRequired(CK_ULONG subtype, uint32_t kind, const Template& tmpl, CK_ULONG cls);
bool attrIsReadable(const P11Object& object, CK_ATTRIBUTE_TYPE type);
bool attrValueHidden(const Template& tmpl);
// CKR_TEMPLATE_INCONSISTENT for a private key, or a secret key whose value is
// hidden, that is not CKA_PRIVATE.
CK_RV attrCheckPrivacy(const Template& tmpl);

bool IsAttributeTrue(const Template& tmpl, CK_ATTRIBUTE_TYPE type);
bool objIsToken(const P11Object& object);
bool objIsPrivate(const P11Object& object);

// ---- The stored form (AttributeBlob) ----
using Blob = KyWipedBytes;
CK_RV objSerializeTemplate(const Template& tmpl, Blob& blob);
CK_RV objParseBlob(const uint8_t* blob, size_t len, Template& tmpl);
// CKA_EC_POINT of an elliptic-curve key: DER OCTET STRING of 04 || X || Y.
CK_RV objEncodeEcPoint(uint8_t* out, const KyKeyBlob* key, uint32_t* len);

// Logs an application's array; key material is never written.
void logTemplate(const CK_ATTRIBUTE* array, CK_ULONG count, const char* file, int line);
void logMechanism(const CK_MECHANISM* m);

// ---- Objects ----
constexpr CK_OBJECT_HANDLE kSessionObjectBit = 0x80000000u;

// An object named by a handle: a session object in place, or a token object
// read afresh (owned here, freed with the reference).
struct ObjectRef {
    P11Object* object = nullptr;
    std::unique_ptr<P11Object> copy;
    Session* owner = nullptr;  // the session that holds a session object
    uint32_t id = 0;           // session-object id or token object id
    bool token = false;
};

CK_RV objGetObject_InGlobalLock(CK_OBJECT_HANDLE handle, SlotRecord& slot, ObjectRef& ref);
// The same for a handle a call takes as a key: one that names no object gives
// the call's own code for a bad key handle (noKey) rather than an object's.
CK_RV objGetKey_InGlobalLock(CK_OBJECT_HANDLE handle, SlotRecord& slot, ObjectRef& ref, CK_RV noKey);
bool sessIsUserState(const Session& session);
CK_RV objBuildTemplate(const CK_ATTRIBUTE* array, CK_ULONG count, uint32_t kind, CK_ULONG cls, CK_ULONG subtype,
                       std::unique_ptr<P11Object>& object);
CK_RV objCreateObject_InGlobalLock(std::unique_ptr<P11Object> object, CK_OBJECT_HANDLE* handle, SlotRecord& slot,
                             Session& session);
void sessDestroyPrivateObjects_InGlobalLock(SlotRecord& slot);
CK_RV objFindInit_InGlobalLock(SlotRecord& slot, Session& session, const CK_ATTRIBUTE* search, CK_ULONG count);

// ---- Token object store ----
constexpr CK_ULONG kAllClasses = ~CK_ULONG(0);
constexpr uint32_t kAtKeyExchange = 1;
constexpr uint32_t kAtSignature = 2;
constexpr size_t kMaxContainerName = 39;

struct CreateRequest {
    CK_ULONG cls = 0;
    const uint8_t* blob = nullptr;
    uint32_t length = 0;
};

CK_RV PKLib_CreateObject(const CreateRequest& request, IMiniToken* token, uint32_t* objectId);
CK_RV PKLib_ListObject(CK_ULONG cls, IMiniToken* token, uint32_t* ids, uint32_t* count, bool includePrivate);
CK_RV PKLib_ReadObject(Blob& blob, IMiniToken* token, uint32_t objectId);
CK_RV PKLib_UpdateObject(uint32_t objectId, const Blob& blob, IMiniToken* token);
CK_RV PKLib_DeleteObject(uint32_t objectId, IMiniToken* token);

// Container mapping and blob helpers of the store.
CK_RV pkPublicKeyFromObject(CK_ULONG cls, const Template& tmpl, KyKeyBlob* key);
CK_RV pkKeySpecForObject(CK_ULONG cls, const Template& tmpl, uint32_t* keySpec);
CK_RV pkContainerForObject(CK_ULONG cls, const Template& tmpl, IMiniToken* token, uint8_t* index,
                           uint32_t* keySpec);
CK_RV pkPrivateKeyBlobFromAttrs(const Template& tmpl, KyKeyBlob* key);
CK_RV pkPublicKeyId(const KyKeyBlob* key, uint8_t id[20]);
CK_RV pkCurveFromEcParams(const uint8_t* der, size_t len, uint32_t* curve, uint32_t* coordLen);
const uint8_t* pkEcParamsOfCurve(uint32_t keyType, size_t* len);
void pkRsaPublicAttributes(const KyKeyBlob* key, Template& tmpl);
// CKA_MODULUS_BITS of an RSA public key, from its CKA_MODULUS.
void pkRsaModulusBits(Template& tmpl);
CK_RV pkEcPublicAttributes(const KyKeyBlob* key, Template& tmpl);

CK_RV blobGetAttribute(const uint8_t* blob, size_t len, CK_ATTRIBUTE_TYPE type, uint8_t* value, uint32_t* valueLen);
CK_RV blobAppendAttributes(const CK_ATTRIBUTE* array, CK_ULONG count, uint8_t* out, uint32_t* outLen);
CK_RV blobSetEcParams(Blob& blob, size_t capacity, const uint8_t* params, uint32_t len);
void blobFilterAttributes(uint8_t objectType, Template& tmpl);
bool blobIsPrivate(const uint8_t* blob, size_t len);

}  // namespace p11
}  // namespace ViZevuDorera
