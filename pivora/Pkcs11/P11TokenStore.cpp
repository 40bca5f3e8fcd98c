// The token object store: data objects and secret keys as free object files
// holding their attribute data; certificates, public keys and private keys in
// the token's key containers, with an attribute file beside them for what a
// container cannot hold. A container object without an attribute file is
// still an object: its attributes are built from the container.
#include <string.h>

#include <algorithm>

#include "KyCert.h"
#include "MiniResult.h"

#include "P11Objects.h"

namespace ViZevuDorera {
namespace p11 {

namespace {

constexpr uint8_t kPublicData = 1, kPrivateData = 2, kCertificate = 3, kPublicKey = 4, kPrivateKey = 5,
                  kPublicSecret = 6, kPrivateSecret = 7;
constexpr uint32_t kMaxCertificate = 8192;

CK_RV Fail(CK_RV rv)
{
    if (rv != CKR_OK) KyLog(kLogError, __FILE__, __LINE__, "u4Result = %08X", unsigned(rv));
    return rv;
}

// Creates the object's file and writes its attribute data; a failed write
// deletes the new object again.
CK_RV WriteNewObject(IMiniToken* token, uint32_t id, const Blob& blob)
{
    CK_RV rv = token->Pkcs11WriteObject(id, blob.data(), uint32_t(blob.size()));
    if (rv != CKR_OK) token->Pkcs11DeleteObject(id);
    return rv;
}

CK_RV ReadStored(IMiniToken* token, uint32_t id, Blob& blob);

// Stored attribute data without a class (a create cut between making the
// object and filling it leaves it empty). Data that does not parse is
// reported by its reader.
bool LacksClass(const Blob& stored)
{
    Template tmpl;
    return objParseBlob(stored.data(), stored.size(), tmpl) == CKR_OK && !attrTemplateFind(tmpl, CKA_CLASS);
}

// A free object of this type left by such a create (none: 0). Every create
// holds the token for its whole write, so one found is never in the making.
uint32_t CutFreeObject(IMiniToken* token, uint8_t type)
{
    uint32_t ids[256];
    uint32_t n = 256;
    if (token->Pkcs11ListNonCntObject(true, ids, &n) != CKR_OK) return 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t index = 0, idType = 0;
        uint32_t spec = 0;
        bool container = false;
        if (token->Pkcs11ParseObjectId(ids[i], &index, &spec, &idType, &container) != KY_OK || container ||
            idType != type)
            continue;
        Blob stored;
        if (ReadStored(token, ids[i], stored) == CKR_OK && LacksClass(stored)) return ids[i];
    }
    return 0;
}

// The place of a cut create of the same type is taken before a new one.
CK_RV CreateFreeObject(IMiniToken* token, uint8_t type, const Blob& blob, uint32_t* id)
{
    *id = CutFreeObject(token, type);
    if (*id) return token->Pkcs11WriteObject(*id, blob.data(), uint32_t(blob.size()));
    CK_RV rv = token->Pkcs11CreateObject(type, uint32_t(blob.size()), id);
    if (rv != CKR_OK) return rv;
    return WriteNewObject(token, *id, blob);
}

CK_RV CreateContainerObject(IMiniToken* token, uint8_t index, uint32_t spec, uint8_t type, Template tmpl,
                            uint32_t* id)
{
    blobFilterAttributes(type, tmpl);
    Blob filtered;
    CK_RV rv = objSerializeTemplate(tmpl, filtered);
    if (rv != CKR_OK) return rv;
    rv = token->Pkcs11CreateObject(index, spec, type, uint32_t(filtered.size()), id);
    if (rv != CKR_OK) return rv;
    return WriteNewObject(token, *id, filtered);
}

// A create never destroys another object: a key's certificate goes only
// where the key has none; the old one is destroyed first to replace it.
CK_RV RefuseSecondCertificate(IMiniToken* token, uint8_t index, uint32_t spec)
{
    BlkCntInfoTag info{};
    CK_RV rv = token->CntGetInfo(index, &info);
    if (rv != CKR_OK) return rv;
    const BlkCntKeyInfoTag& half = (spec & kAtKeyExchange) ? info.m_exKey : info.m_sigKey;
    if (half.m_u4Flags & 4) return Refuse("the key already has a certificate", CKR_TEMPLATE_INCONSISTENT);
    return CKR_OK;
}

CK_RV CreateInContainer(CK_ULONG cls, const Template& tmpl, bool priv, IMiniToken* token, uint32_t* id)
{
    if ((cls == CKO_PRIVATE_KEY) != priv) return Refuse("privacy does not fit the class", CKR_ARGUMENTS_BAD);
    // Only a certificate is stored as one, checked before the card is asked.
    const AttrNode* value = nullptr;
    if (cls == CKO_CERTIFICATE &&
        (!attrTemplateFind(tmpl, CKA_VALUE, &value) || value->value.size() > UINT32_MAX ||
         KyCertCheck(value->value.data(), uint32_t(value->value.size())) != KY_OK))
        return Refuse("CKA_VALUE is no X.509 certificate", CKR_ATTRIBUTE_VALUE_INVALID);
    uint8_t index = 0;
    uint32_t spec = 0;
    CK_RV rv = pkContainerForObject(cls, tmpl, token, &index, &spec);
    if (rv != CKR_OK) return rv;
    if (cls == CKO_CERTIFICATE) {
        rv = RefuseSecondCertificate(token, index, spec);
        if (rv != CKR_OK) return rv;
        rv = token->CntWriteCert(index, spec, value->value.data(), uint32_t(value->value.size()));
        if (rv != CKR_OK) return rv;
        return CreateContainerObject(token, index, spec, kCertificate, tmpl, id);
    }
    if (cls == CKO_PUBLIC_KEY) {
        bool keyPresent = false, objectPresent = false;
        rv = token->Pkcs11CheckCntObject(index, spec, kPublicKey, &keyPresent, &objectPresent);
        if (rv != CKR_OK || !keyPresent) return Refuse("no key of that spec in the container", CKR_FUNCTION_REJECTED);
        return CreateContainerObject(token, index, spec, kPublicKey, tmpl, id);
    }
    KyKeyBlob key;
    rv = pkPrivateKeyBlobFromAttrs(tmpl, &key);
    if (rv == CKR_OK) rv = token->CntImportKeyPair(index, spec, &key, 0);
    memset(&key, 0, sizeof key);
    if (rv != CKR_OK) return rv;
    return CreateContainerObject(token, index, spec, kPrivateKey, tmpl, id);
}

// The parse touches no card: an id it refuses names no object of the token
// (whatever code the token gives for it).
CK_RV ParseId(IMiniToken* token, uint32_t id, uint8_t* index, uint32_t* spec, uint8_t* type, bool* container)
{
    return token->Pkcs11ParseObjectId(id, index, spec, type, container) == KY_OK ? CKR_OK : KY_ERR_NOT_FOUND;
}

// What a container's key can do by default: the usage attributes of a key
// without attribute data (one the desktop program made or imported). The
// tokens decrypt and derive with the exchange half only. Both halves sign,
// but on a PIV card such a key of the exchange half says it signs only from
// the authentication, signature or card-authentication slot. A key with
// attribute data answers them as stored: its making refused what the card
// could not do (pkGenKeyPairParams).
struct KeyUsage {
    bool sign = false, decrypt = false, derive = false;
};

KeyUsage ContainerKeyUsage(IMiniToken* token, uint32_t spec, const BlkCntInfoTag& info, bool rsa)
{
    KeyUsage usage;
    const bool exchange = (spec & kAtKeyExchange) != 0;
    const uint8_t ref = exchange ? info.m_exKey.m_u1KeyId : info.m_sigKey.m_u1KeyId;
    const bool signingSlot = ref == 0x9A || ref == 0x9C || ref == 0x9E;
    usage.sign = !exchange || token->GetTokenType() != KY_TOKEN_TYPE_PIV || signingSlot;
    usage.decrypt = exchange;
    usage.derive = exchange && !rsa;
    return usage;
}

// The attributes of a container key without an attribute file.
CK_RV KeyDefaults(uint8_t type, const KeyUsage& usage, const KyKeyBlob& key, const char* name, Template& tmpl)
{
    uint8_t id[20];
    CK_RV rv = pkPublicKeyId(&key, id);
    if (rv != CKR_OK) return rv;
    const bool rsa = key.keyType == KY_KEYTYPE_RSA;
    // An EC key derives; only an RSA key encrypts, decrypts, wraps and unwraps.
    // Every RSA public key wraps (in software); a private key unwraps as it decrypts.
    const bool encrypt = usage.decrypt && rsa, sign = usage.sign;
    const bool pub = type == kPublicKey;
    attrTemplateAdd(tmpl, UlongAttribute(CKA_CLASS, pub ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY));
    attrTemplateAdd(tmpl, UlongAttribute(CKA_KEY_TYPE, rsa ? CKK_RSA : CKK_EC));
    attrTemplateAdd(tmpl, BoolAttribute(CKA_TOKEN, true));
    attrTemplateAdd(tmpl, BoolAttribute(CKA_PRIVATE, !pub));
    if (pub) {
        attrTemplateAdd(tmpl, BoolAttribute(CKA_VERIFY, sign));
    } else {
        attrTemplateAdd(tmpl, BoolAttribute(CKA_DECRYPT, encrypt));
        attrTemplateAdd(tmpl, BoolAttribute(CKA_SIGN, sign));
    }
    attrTemplateAdd(tmpl, AttrNode(CKA_ID, id, sizeof id));
    attrTemplateAdd(tmpl, AttrNode(CKA_LABEL, name, strlen(name)));
    if (rsa) pkRsaPublicAttributes(&key, tmpl);
    if (pub) {
        attrTemplateAdd(tmpl, BoolAttribute(CKA_ENCRYPT, encrypt));
        attrTemplateAdd(tmpl, BoolAttribute(CKA_WRAP, rsa));
    } else {
        attrTemplateAdd(tmpl, BoolAttribute(CKA_SENSITIVE, true));
        attrTemplateAdd(tmpl, BoolAttribute(CKA_UNWRAP, encrypt));
        attrTemplateAdd(tmpl, BoolAttribute(CKA_DERIVE, usage.derive));
        // The rest of its class's attributes read as nothing known
        // (attrAnswerClassAttributes): its history is not known here.
    }
    if (!rsa) {
        size_t len = 0;
        const uint8_t* params = pkEcParamsOfCurve(key.keyType, &len);
        if (!params) return CKR_KEY_INDIGESTIBLE;
        attrTemplateAdd(tmpl, AttrNode(CKA_EC_PARAMS, params, len));
        if (pub) {
            rv = pkEcPublicAttributes(&key, tmpl);
            if (rv != CKR_OK) return rv;
        }
    }
    if (!pub) attrTemplateAdd(tmpl, BoolAttribute(CKA_ALWAYS_AUTHENTICATE, true));
    return CKR_OK;
}

CK_RV CertificateDefaults(const Blob& cert, const char* name, Template& tmpl)
{
    KyCertInfo info{};
    CK_RV rv = KyCertParse(cert.data(), uint32_t(cert.size()), nullptr, 0, &info);
    if (rv != CKR_OK) return rv;
    uint8_t id[20];
    rv = pkPublicKeyId(&info.publicKey, id);
    if (rv != CKR_OK) return rv;
    attrTemplateAdd(tmpl, UlongAttribute(CKA_CLASS, CKO_CERTIFICATE));
    attrTemplateAdd(tmpl, UlongAttribute(CKA_CERTIFICATE_TYPE, CKC_X_509));
    attrTemplateAdd(tmpl, BoolAttribute(CKA_TOKEN, true));
    attrTemplateAdd(tmpl, BoolAttribute(CKA_PRIVATE, false));
    attrTemplateAdd(tmpl, AttrNode(CKA_ID, id, sizeof id));
    attrTemplateAdd(tmpl, AttrNode(CKA_LABEL, name, strlen(name)));
    attrTemplateAdd(tmpl, AttrNode(CKA_SERIAL_NUMBER, info.serial, info.serialLen));
    attrTemplateAdd(tmpl, AttrNode(CKA_SUBJECT, info.subject, info.subjectLen));
    attrTemplateAdd(tmpl, AttrNode(CKA_ISSUER, info.issuer, info.issuerLen));
    attrTemplateAdd(tmpl, AttrNode(CKA_VALUE, cert.data(), cert.size()));
    return CKR_OK;
}

CK_RV ReadStored(IMiniToken* token, uint32_t id, Blob& blob)
{
    uint32_t len = 0;
    CK_RV rv = token->Pkcs11ReadObject(id, nullptr, &len);
    if (rv != CKR_OK) return rv;
    blob.assign(len, 0);
    rv = token->Pkcs11ReadObject(id, blob.data(), &len);
    if (rv != CKR_OK) return rv;
    blob.resize(std::min<size_t>(len, blob.size()));
    return CKR_OK;
}

// A private key without attribute data answers with the CKA_ID and
// CKA_LABEL of its public key's stored attributes (a generation cut between
// writing the two): a key's halves carry one CKA_ID and one label.
void TakePublicIdentity(IMiniToken* token, uint8_t index, uint32_t spec, Template& tmpl)
{
    bool keyPresent = false, filePresent = false;
    if (token->Pkcs11CheckCntObject(index, spec, kPublicKey, &keyPresent, &filePresent) != CKR_OK || !filePresent)
        return;
    uint32_t ids[256];
    uint32_t n = 256;
    if (token->Pkcs11ListCntObject(false, ids, &n) != CKR_OK) return;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t idIndex = 0, idType = 0;
        uint32_t idSpec = 0;
        bool container = false;
        if (token->Pkcs11ParseObjectId(ids[i], &idIndex, &idSpec, &idType, &container) != KY_OK || !container ||
            idIndex != index || idSpec != spec || idType != kPublicKey)
            continue;
        Blob stored;
        Template pub;
        const AttrNode* id = nullptr;
        const AttrNode* label = nullptr;
        if (ReadStored(token, ids[i], stored) != CKR_OK || objParseBlob(stored.data(), stored.size(), pub) != CKR_OK ||
            !attrTemplateFind(pub, CKA_ID, &id) || !attrTemplateFind(pub, CKA_LABEL, &label))
            return;
        attrTemplateAdd(tmpl, *id);
        attrTemplateAdd(tmpl, *label);
        return;
    }
}

CK_RV ReadContainerObject(IMiniToken* token, uint32_t id, uint8_t index, uint32_t spec, uint8_t type, Blob& blob)
{
    bool keyPresent = false, filePresent = false;
    CK_RV rv = token->Pkcs11CheckCntObject(index, spec, type, &keyPresent, &filePresent);
    if (rv != CKR_OK) return rv;
    BlkCntInfoTag info{};
    rv = token->CntGetInfo(index, &info);
    if (rv != CKR_OK) return rv;
    info.m_szName[sizeof info.m_szName - 1] = 0;
    Template tmpl;
    if (filePresent) {
        Blob stored;
        rv = ReadStored(token, id, stored);
        if (rv == CKR_OK) rv = objParseBlob(stored.data(), stored.size(), tmpl);
        if (rv != CKR_OK) return rv;
        // A write ended between making the attribute object and filling it
        // leaves it empty: the object is built from the container.
        if (!attrTemplateFind(tmpl, CKA_CLASS)) {
            filePresent = false;
            tmpl.nodes.clear();
        }
    }
    if (type == kCertificate) {
        Blob cert(kMaxCertificate);
        uint32_t len = kMaxCertificate;
        rv = token->CntReadCert(index, spec, cert.data(), &len);
        if (rv != CKR_OK) return rv;
        cert.resize(len);
        if (filePresent) attrTemplateAdd(tmpl, AttrNode(CKA_VALUE, cert.data(), cert.size()));
        else rv = CertificateDefaults(cert, info.m_szName, tmpl);
    } else if (type == kPublicKey || type == kPrivateKey) {
        const BlkCntKeyInfoTag& half = (spec & kAtKeyExchange) ? info.m_exKey : info.m_sigKey;
        const KeyUsage usage = ContainerKeyUsage(token, spec, info, half.m_u4KeyType == KY_KEYTYPE_RSA);
        if (filePresent && type == kPrivateKey) return objSerializeTemplate(tmpl, blob);
        KyKeyBlob key;
        memset(&key, 0, sizeof key);
        rv = token->CntReadPubKey(index, spec, &key);
        if (rv != CKR_OK) return rv;
        if (!filePresent) {
            rv = KeyDefaults(type, usage, key, info.m_szName, tmpl);
        } else {
            blobFilterAttributes(kPublicKey, tmpl);
            if (key.keyType == KY_KEYTYPE_RSA) pkRsaPublicAttributes(&key, tmpl);
            else rv = pkEcPublicAttributes(&key, tmpl);
        }
        if (type == kPublicKey && key.keyType == KY_KEYTYPE_RSA) pkRsaModulusBits(tmpl);
    }
    if (rv != CKR_OK) return rv;
    if (!filePresent && type == kPrivateKey) TakePublicIdentity(token, index, spec, tmpl);
    return objSerializeTemplate(tmpl, blob);
}

// A private key without attribute data is described from its container's
// public key: before that key goes, the private key gets its attribute data,
// so that it stays listed as it was and can be destroyed.
CK_RV KeepPrivateKeyDescribed(IMiniToken* token, uint8_t index, uint32_t spec)
{
    bool keyPresent = false, filePresent = false;
    CK_RV rv = token->Pkcs11CheckCntObject(index, spec, kPrivateKey, &keyPresent, &filePresent);
    if (rv != CKR_OK || !keyPresent) return rv;
    const uint32_t id = uint32_t(kPrivateKey) << 24 | spec << 8 | index;  // the tokens' container object id
    Blob stored;
    Template kept;
    if (filePresent && ReadStored(token, id, stored) == CKR_OK &&
        objParseBlob(stored.data(), stored.size(), kept) == CKR_OK && attrTemplateFind(kept, CKA_CLASS))
        return CKR_OK;
    Blob blob;
    rv = ReadContainerObject(token, id, index, spec, kPrivateKey, blob);
    if (rv != CKR_OK) return rv;
    return PKLib_UpdateObject(id, blob, token);
}

}  // namespace

CK_RV PKLib_CreateObject(const CreateRequest& request, IMiniToken* token, uint32_t* objectId)
{
    KyLog(kLogTrace, __FILE__, __LINE__, "PKLib_CreateObject start");
    if (!token) return Fail(CKR_ARGUMENTS_BAD);
    Template tmpl;
    CK_RV rv = objParseBlob(request.blob, request.length, tmpl);
    if (rv != CKR_OK) return Fail(rv);
    const bool priv = blobIsPrivate(request.blob, request.length);
    const Blob blob(request.blob, request.blob + request.length);
    switch (request.cls) {
    case CKO_DATA:
        rv = CreateFreeObject(token, priv ? kPrivateData : kPublicData, blob, objectId);
        break;
    case CKO_SECRET_KEY:
        rv = CreateFreeObject(token, priv ? kPrivateSecret : kPublicSecret, blob, objectId);
        break;
    case CKO_CERTIFICATE:
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
        rv = CreateInContainer(request.cls, tmpl, priv, token, objectId);
        break;
    default:
        rv = CKR_ARGUMENTS_BAD;
    }
    KyLog(kLogTrace, __FILE__, __LINE__, "PKLib_CreateObject end");
    return Fail(rv);
}

CK_RV PKLib_ListObject(CK_ULONG cls, IMiniToken* token, uint32_t* ids, uint32_t* count, bool includePrivate)
{
    if (!token || !count) return Fail(CKR_ARGUMENTS_BAD);
    const bool containers = cls == kAllClasses || cls == CKO_CERTIFICATE || cls == CKO_PUBLIC_KEY ||
                            cls == CKO_PRIVATE_KEY;
    const bool freeObjects = !(cls == CKO_CERTIFICATE || cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY);
    uint32_t cnt[256], other[256];
    uint32_t nCnt = 0, nFree = 0;
    if (containers) {
        nCnt = 256;
        CK_RV rv = token->Pkcs11ListCntObject(includePrivate, cnt, &nCnt);
        if (rv != CKR_OK) return Fail(rv);
    }
    if (freeObjects) {
        nFree = 256;
        CK_RV rv = token->Pkcs11ListNonCntObject(includePrivate, other, &nFree);
        if (rv != CKR_OK) return Fail(rv);
    }
    const uint32_t total = nCnt + nFree;
    if (!ids) {
        *count = total;
        return CKR_OK;
    }
    if (*count < total) {
        *count = total;
        return CKR_BUFFER_TOO_SMALL;
    }
    memcpy(ids, cnt, nCnt * sizeof(uint32_t));
    memcpy(ids + nCnt, other, nFree * sizeof(uint32_t));
    *count = total;
    return CKR_OK;
}

CK_RV PKLib_ReadObject(Blob& blob, IMiniToken* token, uint32_t objectId)
{
    if (!token) return Fail(CKR_ARGUMENTS_BAD);
    uint8_t index = 0, type = 0;
    uint32_t spec = 0;
    bool container = false;
    CK_RV rv = ParseId(token, objectId, &index, &spec, &type, &container);
    if (rv != CKR_OK) return Fail(rv);
    if (container) return Fail(ReadContainerObject(token, objectId, index, spec, type, blob));
    rv = ReadStored(token, objectId, blob);
    if (rv == CKR_OK && LacksClass(blob)) return Refuse("a create cut short: no object yet", KY_ERR_NOT_FOUND);
    return Fail(rv);
}

CK_RV PKLib_UpdateObject(uint32_t objectId, const Blob& blob, IMiniToken* token)
{
    if (!token) return Fail(CKR_ARGUMENTS_BAD);
    uint8_t index = 0, type = 0;
    uint32_t spec = 0;
    bool container = false;
    CK_RV rv = ParseId(token, objectId, &index, &spec, &type, &container);
    if (rv != CKR_OK) return Fail(rv);
    if (!container) return Fail(token->Pkcs11WriteObject(objectId, blob.data(), uint32_t(blob.size())));
    if (type != kCertificate && type != kPublicKey && type != kPrivateKey) return Fail(CKR_ARGUMENTS_BAD);
    Template tmpl;
    rv = objParseBlob(blob.data(), blob.size(), tmpl);
    if (rv != CKR_OK) return Fail(rv);
    blobFilterAttributes(type, tmpl);
    Blob filtered;
    rv = objSerializeTemplate(tmpl, filtered);
    if (rv != CKR_OK) return Fail(rv);
    bool keyPresent = false, filePresent = false;
    rv = token->Pkcs11CheckCntObject(index, spec, type, &keyPresent, &filePresent);
    if (rv != CKR_OK) return Fail(rv);
    // A container object listed from the container alone gets its attribute file now.
    if (!filePresent) {
        uint32_t id = 0;
        rv = token->Pkcs11CreateObject(index, spec, type, uint32_t(filtered.size()), &id);
        if (rv != CKR_OK) return Fail(rv);
    }
    return Fail(token->Pkcs11WriteObject(objectId, filtered.data(), uint32_t(filtered.size())));
}

CK_RV PKLib_DeleteObject(uint32_t objectId, IMiniToken* token)
{
    if (!token) return Fail(CKR_ARGUMENTS_BAD);
    uint8_t index = 0, type = 0;
    uint32_t spec = 0;
    bool container = false;
    CK_RV rv = ParseId(token, objectId, &index, &spec, &type, &container);
    if (rv != CKR_OK) return Fail(rv);
    if (!container) return Fail(token->Pkcs11DeleteObject(objectId));
    uint32_t flag = 0;
    if (type == kCertificate) flag = spec | 0x100;
    else if (type == kPublicKey) flag = spec | 0x1200;
    else if (type == kPrivateKey) flag = spec | 0x2200;
    else return Fail(CKR_ARGUMENTS_BAD);
    if (type == kPublicKey) {
        rv = KeepPrivateKeyDescribed(token, index, spec);
        if (rv != CKR_OK) return Fail(rv);
    }
    rv = token->CntDelete(index, flag);
    if (rv != CKR_OK) return Fail(rv);
    BlkCntInfoTag info{};
    if (token->CntGetInfo(index, &info) != 0) return CKR_OK;
    // A container goes with its last key or certificate: one still holding a
    // certificate keeps it.
    if (!(info.m_sigKey.m_u4Flags & 7) && !(info.m_exKey.m_u4Flags & 7)) token->CntDelete(index, 0x303);
    return CKR_OK;
}

}  // namespace p11
}  // namespace ViZevuDorera
