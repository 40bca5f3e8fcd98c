// Key pairs generated on the card: C_GenerateKeyPair, the checks of its two
// templates, the container both keys name, and the two token objects (an
// attribute file for each key beside the container's key).
#include <string.h>

#include <string>

#include "KyCommon.h"
#include "KyEcc.h"
#include "MiniResult.h"
#include "P11PkLib.h"

using namespace ViZevuDorera;
using namespace ViZevuDorera::p11;

namespace ViZevuDorera {
namespace p11 {

namespace {

// These two codes mark which half of the pair an object is. StoreKeyObject passes them both to the
// attribute filter and to the token when it creates the object.
constexpr uint8_t kPublicKeyObject = 4;
constexpr uint8_t kPrivateKeyObject = 5;
constexpr CK_MECHANISM_TYPE kSm2KeyPairGen = 0x10009;
constexpr uint32_t kDeleteContainer = 0x303;

// Tells an absent attribute from one whose value is zero, which UlongFromArray reports alike. Both
// CKO_DATA and CKK_RSA are 0, so the checks below need the difference. The type alone decides: an
// entry with a null pValue counts as given.
bool ValueGiven(const CK_ATTRIBUTE* array, CK_ULONG count, CK_ATTRIBUTE_TYPE type)
{
    for (CK_ULONG i = 0; i < count; ++i)
        if (array[i].type == type) return true;
    return false;
}

// Null when the attribute is absent. The pointer refers to storage inside tmpl, so copy the value
// before changing that template.
const KyWipedBytes* ValueOf(const Template& tmpl, CK_ATTRIBUTE_TYPE type)
{
    const AttrNode* node = nullptr;
    return attrTemplateFind(tmpl, type, &node) ? &node->value : nullptr;
}

// Absent and empty come out equal, so pkGenKeyPairParams can compare two optional attributes with
// one test.
KyWipedBytes ValueOrEmpty(const Template& tmpl, CK_ATTRIBUTE_TYPE type)
{
    const KyWipedBytes* value = ValueOf(tmpl, type);
    return value ? *value : KyWipedBytes();
}

// A CK_ULONG attribute of an application's array; 0 when absent.
CK_RV UlongFromArray(const CK_ATTRIBUTE* array, CK_ULONG count, CK_ATTRIBUTE_TYPE type, CK_ULONG* value)
{
    *value = 0;
    // The first entry of the type decides; later duplicates are not looked at.
    for (CK_ULONG i = 0; i < count; ++i) {
        if (array[i].type != type) continue;
        // The length must match the platform's CK_ULONG exactly, 4 bytes on Windows and 8 on
        // 64-bit Linux. The memcpy below spares the application's buffer any alignment demand.
        if (!array[i].pValue || array[i].ulValueLen != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
        memcpy(value, array[i].pValue, sizeof(CK_ULONG));
        return CKR_OK;
    }
    return CKR_OK;
}

// The mechanism sets the key type. The templates can agree with it or stay silent, but they cannot
// choose another. *keyType is written on success only.
CK_RV innerGetPubKeyTypeFromTmpl(const CK_ATTRIBUTE* pub, CK_ULONG pubCount, const CK_ATTRIBUTE* priv,
                                 CK_ULONG privCount, CK_MECHANISM_TYPE mech, CK_ULONG* keyType)
{
    CK_ULONG pubClass = 0, privClass = 0, pubType = 0, privType = 0;
    CK_RV rv = UlongFromArray(pub, pubCount, CKA_CLASS, &pubClass);
    if (rv == CKR_OK) rv = UlongFromArray(priv, privCount, CKA_CLASS, &privClass);
    if (rv == CKR_OK) rv = UlongFromArray(pub, pubCount, CKA_KEY_TYPE, &pubType);
    if (rv == CKR_OK) rv = UlongFromArray(priv, privCount, CKA_KEY_TYPE, &privType);
    if (rv != CKR_OK) return rv;
    // A CKA_CLASS of 0 is CKO_DATA: present or not, it must name the key's own class.
    const bool pubClassGiven = ValueGiven(pub, pubCount, CKA_CLASS);
    const bool privClassGiven = ValueGiven(priv, privCount, CKA_CLASS);
    if ((pubClassGiven && pubClass != CKO_PUBLIC_KEY) || (privClassGiven && privClass != CKO_PRIVATE_KEY))
        return CKR_TEMPLATE_INCONSISTENT;
    // Catches two different non-zero types. A given RSA type is 0 and passes here: with CKK_EC in
    // the public template, CKK_RSA in the private one and the EC mechanism, it is the comparison
    // with made below that refuses the call.
    if (privType != 0 && pubType != 0 && privType != pubType) return CKR_TEMPLATE_INCONSISTENT;
    CK_ULONG made = 0;
    if (mech == CKM_RSA_PKCS_KEY_PAIR_GEN)
        made = CKK_RSA;
    else if (mech == CKM_EC_KEY_PAIR_GEN)
        made = CKK_EC;
    else
        return CKR_MECHANISM_INVALID;
    // CKK_RSA is 0: a key type the templates give must be the mechanism's.
    if ((ValueGiven(pub, pubCount, CKA_KEY_TYPE) && pubType != made) ||
        (ValueGiven(priv, privCount, CKA_KEY_TYPE) && privType != made))
        return CKR_TEMPLATE_INCONSISTENT;
    *keyType = made;
    return CKR_OK;
}

// With replace false, a value already in the template stands, whether the caller or
// objBuildTemplate put it there. With replace true the given value is set regardless.
void attrSetBoolDefault(Template& tmpl, CK_ATTRIBUTE_TYPE type, bool value, bool replace)
{
    if (!replace && attrTemplateFind(tmpl, type)) return;
    attrTemplateAdd(tmpl, BoolAttribute(type, value));
}

// A usage the caller gives one half only: the other half takes what the
// token gives a key of the half that usage picks (an exchange key encrypts
// and decrypts, a signature key does neither), in place of its class default.
// Both given and apart is refused by pkGenKeyPairParams.
void FollowGivenUsage(const CK_ATTRIBUTE* pubArray, CK_ULONG pubCount, const CK_ATTRIBUTE* privArray,
                      CK_ULONG privCount, Template& pub, Template& priv)
{
    // The caller's arrays are asked, not the built templates, because a built template may already
    // hold a class default that looks like a caller's choice.
    const bool encrypt = ValueGiven(pubArray, pubCount, CKA_ENCRYPT);
    const bool decrypt = ValueGiven(privArray, privCount, CKA_DECRYPT);
    // Example: the public template gives CKA_ENCRYPT true and the private one says nothing of
    // CKA_DECRYPT. The private key then gets CKA_DECRYPT true, and pkGenKeyPairParams picks the
    // exchange half. When neither is given, both class defaults stay.
    if (encrypt && !decrypt) attrSetBoolDefault(priv, CKA_DECRYPT, IsAttributeTrue(pub, CKA_ENCRYPT), true);
    if (decrypt && !encrypt) attrSetBoolDefault(pub, CKA_ENCRYPT, IsAttributeTrue(priv, CKA_DECRYPT), true);
}

// Present means present with a value.
bool HasValue(const Template& tmpl, CK_ATTRIBUTE_TYPE type)
{
    const KyWipedBytes* value = ValueOf(tmpl, type);
    return value && !value->empty();
}

// Gives both halves one value: the public template's if it has one, else the private one's, else
// fresh. An empty value counts as missing. Two values already present are left alone even when
// they differ, and pkGenKeyPairParams refuses that pair later.
void ShareValue(Template& pub, Template& priv, CK_ATTRIBUTE_TYPE type, const KyWipedBytes& fresh)
{
    const bool inPub = HasValue(pub, type), inPriv = HasValue(priv, type);
    if (inPub && inPriv) return;
    // A copy, not a reference, since the next two lines write to the templates the value came
    // from.
    const KyWipedBytes value = inPub ? *ValueOf(pub, type) : inPriv ? *ValueOf(priv, type) : fresh;
    attrTemplateAdd(pub, AttrNode(type, value.data(), value.size()));
    attrTemplateAdd(priv, AttrNode(type, value.data(), value.size()));
}

std::string LabelText(const Template& tmpl)
{
    const KyWipedBytes* label = ValueOf(tmpl, CKA_LABEL);
    return label ? std::string(label->begin(), label->end()) : std::string();
}

}  // namespace

// Must run before the templates are serialized. pkGenKeyPairParams demands equal labels and ids,
// and pkFindOrCreateContainer uses the label as the container's name, so a pair without a label
// gets a fresh GUID for its name.
void SetLabelAndIdForCsp(Template& pub, Template& priv)
{
    char guid[37] = {};
    KyCreateGuidString(guid, sizeof guid);
    // The GUID text is 36 characters; the 37th byte is the terminator and stays out of the label.
    ShareValue(pub, priv, CKA_LABEL, KyWipedBytes(guid, guid + 36));
    ShareValue(pub, priv, CKA_ID, KyWipedBytes{0x01});
}

// Turns the two templates into what the card's generation call takes: the size in bits, the half
// of the container and the curve code. The outputs are complete only when the result is CKR_OK.
CK_RV pkGenKeyPairParams(CK_ULONG keyType, const Template& pub, const Template& priv, uint32_t* size,
                         uint32_t* keySpec, uint32_t* curve)
{
    if (ValueOrEmpty(pub, CKA_LABEL) != ValueOrEmpty(priv, CKA_LABEL) ||
        ValueOrEmpty(pub, CKA_ID) != ValueOrEmpty(priv, CKA_ID))
        return CKR_TEMPLATE_INCONSISTENT;
    if (keyType == CKK_RSA) {
        const AttrNode* bits = nullptr;
        CK_ULONG value = 0;
        // A missing, unreadable or zero modulus size is reported alike, as an incomplete template.
        if (!attrTemplateFind(pub, CKA_MODULUS_BITS, &bits) || !ReadUlong(*bits, &value) || value == 0)
            return CKR_TEMPLATE_INCOMPLETE;
        *size = uint32_t(value);
        *curve = KY_KEYTYPE_RSA;
    } else if (keyType == CKK_EC) {
        const KyWipedBytes* params = ValueOf(pub, CKA_EC_PARAMS);
        if (!params || params->empty()) return CKR_TEMPLATE_INCOMPLETE;
        uint32_t coordLen = 0;
        if (pkCurveFromEcParams(params->data(), params->size(), curve, &coordLen) != CKR_OK) return CKR_ARGUMENTS_BAD;
        *size = KyEccGetCurveBits(*curve);
    } else {
        return CKR_ARGUMENTS_BAD;
    }
    const KyWipedBytes* encrypt = ValueOf(pub, CKA_ENCRYPT);
    const KyWipedBytes* decrypt = ValueOf(priv, CKA_DECRYPT);
    // Both usages must be present with a value, because together they choose the container half.
    // FollowGivenUsage and the class defaults are there to fill them in beforehand.
    if (!encrypt || !decrypt || encrypt->empty() || decrypt->empty()) return CKR_TEMPLATE_INCOMPLETE;
    const bool enc = IsAttributeTrue(pub, CKA_ENCRYPT), dec = IsAttributeTrue(priv, CKA_DECRYPT);
    // The pair lies in one half of the container, so one key cannot have the exchange usage while
    // its partner lacks it.
    if (enc != dec) return CKR_TEMPLATE_INCONSISTENT;
    // A key's usage attributes are kept as asked: what the card cannot do
    // with the key is refused here, never stored and then denied.
    const bool derive = IsAttributeTrue(priv, CKA_DERIVE);
    // For an EC key, CKA_DERIVE alone is enough to choose the exchange half: encrypt and decrypt
    // false with derive true still gives kAtKeyExchange.
    if (derive && keyType == CKK_RSA) return Refuse("an RSA key does not derive", CKR_TEMPLATE_INCONSISTENT);
    // The token decrypts and derives with the exchange half only; both halves sign.
    *keySpec = enc || derive ? kAtKeyExchange : kAtSignature;
    return CKR_OK;
}

namespace {

// A container with no key and no certificate is what a generation ended
// between making its container and its key leaves: nothing lists it. A
// generation runs whole under the token lock, so no other generation is
// between those steps; the first such container is given back before a new
// one is made, so the card's containers are not used up by such ends.
void FreeAbandonedContainer(IMiniToken* token)
{
    uint8_t list[32];
    // Goes in as the room in list and comes back as the count; the loop checks both limits, so a
    // larger count cannot run past the array.
    uint32_t n = sizeof list;
    // Freeing is a best effort: a failure here is not reported, and the generation goes on to
    // create its container.
    if (token->CntList(list, &n) != 0) return;
    for (uint32_t i = 0; i < n && i < sizeof list; ++i) {
        BlkCntInfoTag info{};
        // A container whose state cannot be read is skipped, since nothing shows that it is empty.
        if (token->CntGetInfo(list[i], &info) != 0) continue;
        // Any of the three low flag bits in either half keeps the container. This is wider than
        // the mask of 3 with which GenerateKeyPair looks for a key.
        if ((info.m_sigKey.m_u4Flags & 7) || (info.m_exKey.m_u4Flags & 7)) continue;
        KyLog(kLogTrace, __FILE__, __LINE__, "container %u holds nothing: given back", unsigned(list[i]));
        token->CntDelete(list[i], kDeleteContainer);
        return;
    }
}

}  // namespace

// Finds the container named by the private key's label or makes it. *created tells GenerateKeyPair
// whether the container is its own to delete on failure, and whether the halves must be checked
// for existing keys.
CK_RV pkFindOrCreateContainer(const Template& priv, IMiniToken* token, uint8_t* index, bool* created)
{
    *created = false;
    if (!HasValue(priv, CKA_LABEL)) return CKR_DATA_INVALID;
    const std::string name = LabelText(priv);
    // Refused before the card is asked, so a label that is too long changes nothing there.
    if (name.size() > kMaxContainerName) return KY_ERR_BUFFER_TOO_SMALL;
    bool found = false;
    CK_RV rv = token->CntFind(name.c_str(), &found, index);
    if (rv != CKR_OK) return rv;
    // Reuse lets two pairs with one label share a container, for example a signature pair first
    // and an exchange pair later. Whether the wanted half is free is checked by GenerateKeyPair.
    if (found) return CKR_OK;
    // Comes after the search, so an empty container that already bears this name is reused and not
    // deleted.
    FreeAbandonedContainer(token);
    rv = token->CntCreate(name.c_str(), index, 0);
    if (rv == CKR_OK) *created = true;
    return rv;
}

namespace {

// One key's token object: the filtered template and the generated key's
// public values, written as the object's attribute file.
CK_RV StoreKeyObject(IMiniToken* token, uint8_t index, uint32_t spec, uint8_t type, Template tmpl,
                     const KyKeyBlob& key, uint32_t* id)
{
    // tmpl is passed by value, so the filtering and the public values added below stay out of the
    // caller's template. The public values go into the private key's object too.
    blobFilterAttributes(type, tmpl);
    if (key.keyType == KY_KEYTYPE_RSA) {
        pkRsaPublicAttributes(&key, tmpl);
    } else {
        CK_RV rv = pkEcPublicAttributes(&key, tmpl);
        if (rv != CKR_OK) return rv;
    }
    Blob blob;
    CK_RV rv = objSerializeTemplate(tmpl, blob);
    if (rv != CKR_OK) return rv;
    // The object is created at the blob's exact size and then filled. If the write fails, the
    // object is deleted and *id set to 0, so the caller does not go on with an object lacking its
    // attributes.
    rv = token->Pkcs11CreateObject(index, spec, type, uint32_t(blob.size()), id);
    if (rv != CKR_OK) return rv;
    rv = token->Pkcs11WriteObject(*id, blob.data(), uint32_t(blob.size()));
    if (rv != CKR_OK) {
        token->Pkcs11DeleteObject(*id);
        *id = 0;
    }
    return rv;
}

CK_RV GenerateKeyPair(const CreateRequest& privReq, uint32_t* pubId, IMiniToken* token, uint32_t kind,
                      const CreateRequest& pubReq, uint32_t* privId)
{
    // All bits set stands for an unknown kind, as 0 is already CKK_RSA.
    const CK_ULONG keyType = kind == kKindRsa ? CKK_RSA : kind == kKindEc ? CKK_EC : ~CK_ULONG(0);
    if (keyType == ~CK_ULONG(0)) return CKR_ARGUMENTS_BAD;
    Template pub, priv;
    // Parsing and parameter checks come before the first token call, so a bad template leaves the
    // card unchanged.
    CK_RV rv = objParseBlob(pubReq.blob, pubReq.length, pub);
    if (rv == CKR_OK) rv = objParseBlob(privReq.blob, privReq.length, priv);
    if (rv != CKR_OK) return rv;
    uint32_t size = 0, spec = 0, curve = 0;
    rv = pkGenKeyPairParams(keyType, pub, priv, &size, &spec, &curve);
    if (rv != CKR_OK) return rv;
    // The private key's record takes the curve of the public template.
    if (keyType == CKK_EC) {
        // The private template must already have the attribute, but its value does not matter, as
        // the public one is put in its place.
        if (!attrTemplateFind(priv, CKA_EC_PARAMS)) return CKR_DATA_INVALID;
        // The dereference relies on pkGenKeyPairParams having refused an EC public template
        // without this attribute.
        const KyWipedBytes& params = *ValueOf(pub, CKA_EC_PARAMS);
        attrTemplateAdd(priv, AttrNode(CKA_EC_PARAMS, params.data(), params.size()));
    }
    uint8_t index = 0;
    bool created = false;
    rv = pkFindOrCreateContainer(priv, token, &index, &created);
    if (rv != CKR_OK) return rv;
    // A generation fills an empty half of a container; it never replaces a key.
    if (!created) {
        // A container that was already there may hold keys, so its state is read before anything
        // is generated.
        BlkCntInfoTag info{};
        rv = token->CntGetInfo(index, &info);
        if (rv != CKR_OK) return rv;
        const BlkCntKeyInfoTag& half = spec == kAtKeyExchange ? info.m_exKey : info.m_sigKey;
        const BlkCntKeyInfoTag& other = spec == kAtKeyExchange ? info.m_sigKey : info.m_exKey;
        // A container bound to one key reference (a PIV slot) puts every key
        // there: its other half's key would be the one replaced.
        const bool sameSlot = info.m_u1KeyId != 0 && (other.m_u4Flags & 3) && other.m_u1KeyId == info.m_u1KeyId;
        // Example for sameSlot: the container and its signature key both have m_u1KeyId 5. An
        // exchange pair finds its own half empty, yet its key would land on reference 5 and
        // overwrite the signature key, so it is refused.
        if ((half.m_u4Flags & 3) || sameSlot)
            return Refuse("the container already holds the key this one would replace", CKR_TEMPLATE_INCONSISTENT);
    }
    KyKeyBlob key;
    memset(&key, 0, sizeof key);
    // The size sits in the upper 16 bits and the curve code in the lower ones. For RSA with 2048
    // bits the upper part is 0x08000000.
    rv = token->CntGenKeyPair(index, spec, size << 16 | curve, &key);
    if (rv != CKR_OK) {
        // A refused generation leaves no empty container behind.
        if (created) token->CntDelete(index, kDeleteContainer);
        return rv;
    }
    rv = StoreKeyObject(token, index, spec, kPublicKeyObject, pub, key, pubId);
    if (rv != CKR_OK) return rv;
    rv = StoreKeyObject(token, index, spec, kPrivateKeyObject, priv, key, privId);
    // Without the private object the public one is taken back too, so the application does not see
    // half a pair. Its id becomes 0, which tells mechGenerateKeyPair there is nothing left to
    // delete.
    if (rv != CKR_OK) {
        token->Pkcs11DeleteObject(*pubId);
        *pubId = 0;
    }
    return rv;
}

}  // namespace

// The argument order is crossed: private request with the public id first, public request with the
// private id last. Both requests have the same type, as do both ids, so a swap would compile
// without complaint.
CK_RV PKLib_GenerateKeyPair(const CreateRequest& privTemplate, uint32_t* pubId, IMiniToken* token, uint32_t kind,
                            const CreateRequest& pubTemplate, uint32_t* privId)
{
    KyLog(kLogTrace, __FILE__, __LINE__, "++++++%s : start(hard)", __func__);
    *pubId = *privId = 0;
    const CK_RV rv = token ? GenerateKeyPair(privTemplate, pubId, token, kind, pubTemplate, privId) : CKR_ARGUMENTS_BAD;
    if (rv == CKR_OK)
        KyLog(kLogTrace, __FILE__, __LINE__, "------%s : end (OK)", __func__);
    else
        KyLog(kLogError, __FILE__, __LINE__, "------%s : end (err=0x%08X)", __func__, unsigned(rv));
    return rv;
}

// Builds both templates, settles the attributes the two keys share, and passes them on serialized.
// Each step reads what the earlier ones wrote: forced values and defaults, then usages, then label
// and id, then the blobs. Template errors are therefore reported ahead of a missing login.
CK_RV mechGenerateKeyPair(const CK_ATTRIBUTE* pubTemplate, CK_ULONG pubCount, const CK_ATTRIBUTE* privTemplate,
                          CK_ULONG privCount, Session& session, SlotRecord& slot, const CK_MECHANISM* mechanism,
                          CK_OBJECT_HANDLE* phPublicKey, CK_OBJECT_HANDLE* phPrivateKey)
{
    *phPublicKey = *phPrivateKey = 0;
    CK_ULONG keyType = 0;
    CK_RV rv = innerGetPubKeyTypeFromTmpl(pubTemplate, pubCount, privTemplate, privCount, mechanism->mechanism,
                                          &keyType);
    if (rv != CKR_OK) {
        KyLog(kLogTrace, __FILE__, __LINE__, "innerGetPubKeyTypeFromTmpl");
        return rv;
    }
    std::unique_ptr<P11Object> pub, priv;
    rv = objBuildTemplate(pubTemplate, pubCount, opkind::kGenerate, CKO_PUBLIC_KEY, keyType, pub);
    if (rv != CKR_OK) {
        KyLog(kLogTrace, __FILE__, __LINE__, "PUB");
        return rv;
    }
    // CKA_LOCAL and CKA_TOKEN are forced whatever the caller asked, since the pair is made on the
    // card and stored there. The three below merely fill gaps.
    attrSetBoolDefault(pub->tmpl, CKA_LOCAL, true, true);
    attrSetBoolDefault(pub->tmpl, CKA_TOKEN, true, true);
    attrSetBoolDefault(pub->tmpl, CKA_SENSITIVE, true, false);
    attrSetBoolDefault(pub->tmpl, CKA_EXTRACTABLE, false, false);
    attrSetBoolDefault(pub->tmpl, CKA_WRAP, false, false);
    rv = objBuildTemplate(privTemplate, privCount, opkind::kGenerate, CKO_PRIVATE_KEY, keyType, priv);
    if (rv != CKR_OK) {
        KyLog(kLogTrace, __FILE__, __LINE__, "PRI");
        return rv;
    }
    attrSetBoolDefault(priv->tmpl, CKA_LOCAL, true, true);
    attrSetBoolDefault(priv->tmpl, CKA_TOKEN, true, true);
    attrSetBoolDefault(priv->tmpl, CKA_PRIVATE, true, true);
    // Sensitive and not extractable are forced as well: a caller that asks for an extractable
    // private key gets one that is not, without an error.
    attrSetBoolDefault(priv->tmpl, CKA_SENSITIVE, true, true);
    attrSetBoolDefault(priv->tmpl, CKA_EXTRACTABLE, false, true);
    attrSetBoolDefault(priv->tmpl, CKA_UNWRAP, false, false);
    // Needs both templates built, because it reads the usage from one and overwrites the class
    // default in the other.
    FollowGivenUsage(pubTemplate, pubCount, privTemplate, privCount, pub->tmpl, priv->tmpl);
    for (Template* made : {&pub->tmpl, &priv->tmpl})
        attrTemplateAdd(*made, UlongAttribute(CKA_KEY_GEN_MECHANISM, mechanism->mechanism));
    SetLabelAndIdForCsp(pub->tmpl, priv->tmpl);
    // Demands a read-write user session; a read-only session is refused even after login.
    if (session.state != CKS_RW_USER_FUNCTIONS) return Refuse("user not logged in", CKR_USER_NOT_LOGGED_IN);
    Blob pubBlob, privBlob;
    rv = objSerializeTemplate(pub->tmpl, pubBlob);
    if (rv == CKR_OK) rv = objSerializeTemplate(priv->tmpl, privBlob);
    if (rv != CKR_OK) return rv;
    // The requests point into pubBlob and privBlob without owning the bytes, so both blobs must
    // stay alive and unchanged until the call below returns.
    const CreateRequest pubReq{CKO_PUBLIC_KEY, pubBlob.data(), uint32_t(pubBlob.size())};
    const CreateRequest privReq{CKO_PRIVATE_KEY, privBlob.data(), uint32_t(privBlob.size())};
    // These token object ids become the application's handles. Those were zeroed at the start and
    // are set on success, so a failed call leaves both at 0.
    uint32_t pubId = 0, privId = 0;
    rv = PKLib_GenerateKeyPair(privReq, &pubId, slot.token, keyType == CKK_RSA ? kKindRsa : kKindEc, pubReq,
                               &privId);
    if (rv != CKR_OK) {
        // An id is non-zero here only if the inner call did not clear it after removing the object
        // itself.
        if (pubId) PKLib_DeleteObject(pubId, slot.token);
        if (privId) PKLib_DeleteObject(privId, slot.token);
        return rv;
    }
    *phPublicKey = pubId;
    *phPrivateKey = privId;
    return CKR_OK;
}

}  // namespace p11
}  // namespace ViZevuDorera

extern "C" CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                   CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                                   CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    return P11Call("C_GenerateKeyPair", {{"hSession", hSession}}, [&]() -> CK_RV {
        if (!IsInitialised()) return NotInitialised();
        // Checked ahead of the logging below, which reads through the mechanism and template
        // pointers.
        if (!pMechanism || !phPublicKey || !phPrivateKey || !pPublicKeyTemplate || !pPrivateKeyTemplate ||
            ulPublicKeyAttributeCount == 0 || ulPrivateKeyAttributeCount == 0)
            return Refuse("Argument error", CKR_ARGUMENTS_BAD);
        KyLog(kLogTrace, __FILE__, __LINE__, "...........mechanism: 0x%08X", unsigned(pMechanism->mechanism));
        logTemplate(pPublicKeyTemplate, ulPublicKeyAttributeCount, __FILE__, __LINE__);
        logTemplate(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, __FILE__, __LINE__);
        return InSession(hSession, [&](SlotRecord& slot, Session& session) -> CK_RV {
            // This asks whether the mechanism is supported in general; innerGetPubKeyTypeFromTmpl
            // then narrows it to the RSA and EC pair generators.
            CK_RV rv = mechCheckSupported(pMechanism->mechanism);
            if (rv != CKR_OK) return rv;
            rv = mechGenerateKeyPair(pPublicKeyTemplate, ulPublicKeyAttributeCount, pPrivateKeyTemplate,
                                     ulPrivateKeyAttributeCount, session, slot, pMechanism, phPublicKey,
                                     phPrivateKey);
            if (rv != CKR_OK) return rv;
            LogArg("hPublicKey", *phPublicKey);
            LogArg("hPrivateKey", *phPrivateKey);
            return CKR_OK;
        });
    });
}
