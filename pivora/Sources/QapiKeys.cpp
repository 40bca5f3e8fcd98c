// The app interface's key exports: a PKCS#12 file or a DER key with its
// certificate into a PIV slot, a key made on the card with a self-signed
// certificate or a PKCS#10 request, and a slot's public key or certificate
// as Base64. Every key lives in a new container named by a fresh GUID and
// bound to the slot, as the exchange key. Inputs are checked and decoded
// before the card is touched, so a refused file or key leaves no container;
// key material and file data are wiped on every path.
#include <string.h>

#include <vector>

#include "ExportGuard.h"
#include "KyBase64.h"
#include "KyBer.h"
#include "KyCert.h"
#include "KyCommon.h"
#include "KyDerKeyInfo.h"
#include "KyDerName.h"
#include "KyEcc.h"
#include "KyFile.h"
#include "KyHash.h"
#include "KyLog.h"
#include "KyP10.h"
#include "KyP12.h"
#include "KyRsa.h"
#include "KyString.h"
#include "MiniApi_i.h"
#include "MiniResult.h"
#include "MiniUtil.h"
#include "QapiKeyDer.h"
#include "QapiToken.h"

using namespace ViZevuDorera;

namespace {

const uint32_t kTextMax = 4095;        // Base64 characters of a text result (the caller has 4096 bytes)
const uint32_t kDerRoom = 4096;        // certificates, requests and key infos built here
const uint32_t kPfxCertRoom = 10240;   // the certificate of a PKCS#12 file
const uint32_t kKeyDerMax = 4096;
const uint32_t kNameRoom = 256;
const uint32_t kSignatureRoom = 1024;
const uint32_t kSessionHexLen = 32;    // hexadecimal session data of Q_AuthFingerprint
const int kPinPolicyEachUse = 3;       // the key needs a fresh verification before each use
const int kNoPolicy = -1;

// Q_PivGenerateKey numbers the token's algorithm values from 1.
const int kAlgP521 = 7;  // no PIV algorithm: refused before a container is made

bool AlgSpecOf(int algType, uint32_t* algSpec)
{
    size_t count = 0;
    const uint32_t* specs = CMiniUtil::AlgSpecs(&count);
    if (algType < 1 || size_t(algType) > count) return false;
    *algSpec = specs[algType - 1];
    return true;
}

bool HasCurrentToken()
{
    KyRef<IMiniToken> token(QapiTakeToken());
    return token.get() != nullptr;
}

bool PoliciesGiven(int nBioPolicy, int nPinPolicy)
{
    return nBioPolicy != kNoPolicy && nPinPolicy != kNoPolicy;
}

// A key blob wiped when it goes.
struct WipedKey {
    KyKeyBlob blob{};
    ~WipedKey() { KySecureZero(&blob, sizeof blob); }
};

// File data wiped and freed when it goes.
struct FileData {
    uint8_t* data = nullptr;
    uint32_t len = 0;
    ~FileData()
    {
        if (data) KySecureZero(data, len);
        KyBufFree(&data);
    }
};

KyResult CreateSlotContainer(IMiniToken* token, uint8_t slot, uint8_t* index)
{
    char name[40];
    KyCreateGuidString(name, sizeof name);
    if (!name[0]) return KY_FAIL(KY_ERR_NO_MEMORY);
    KyResult r = token->CntCreate(name, index, slot);
    return r == KY_OK ? KY_OK : KY_FAIL(r);
}

KyResult ImportSlotKey(IMiniToken* token, uint8_t index, const KyKeyBlob& key, uint8_t slot, int nBioPolicy,
                       int nPinPolicy)
{
    KyResult r = PoliciesGiven(nBioPolicy, nPinPolicy)
                     ? token->CntImportKeyPairExt(index, KY_KEYSPEC_EXCHANGE, &key, uint32_t(nBioPolicy),
                                                  uint32_t(nPinPolicy), slot)
                     : token->CntImportKeyPair(index, KY_KEYSPEC_EXCHANGE, &key, slot);
    return r == KY_OK ? KY_OK : KY_FAIL(r);
}

// data as Base64 text into out, without a NUL; at most kTextMax characters.
KyResult PutText(const uint8_t* data, uint32_t len, char* out)
{
    if (len == 0) return KY_OK;
    if ((uint64_t(len) + 2) / 3 * 4 > kTextMax) return KY_FAIL(KY_ERR_BUFFER_TOO_SMALL);
    char text[kTextMax + 1];
    uint32_t n = KyBase64Encode(data, len, text, sizeof text);
    if (n == 0) return KY_FAIL(KY_ERR_BAD_DATA);
    memcpy(out, text, n);
    return KY_OK;
}

bool IsHexText(const char* text, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// A pin for a key that needs a verification before each use: the user PIN
// (fewer than 32 characters) or the fingerprint session data as exactly 32
// hexadecimal digits.
bool PinAccepted(const char* pin)
{
    if (!pin) return false;
    size_t len = strlen(pin);
    return len < kSessionHexLen || (len == kSessionHexLen && IsHexText(pin, len));
}

// The verification right before the key is used, when its policy asks one.
KyResult UnlockForUse(IMiniToken* token, int nPinPolicy, const char* pin)
{
    if (nPinPolicy != kPinPolicyEachUse) return KY_OK;
    size_t len = strlen(pin);
    KyResult r;
    if (len < kSessionHexLen) {
        r = token->AuthPin(KY_PIN_ID_USER, reinterpret_cast<const uint8_t*>(pin), uint32_t(len));
    } else {
        uint8_t data[kSessionHexLen / 2];
        uint32_t n = KyHexToBinRaw(pin, data);
        r = token->AuthSessionData(1, data, n);
        KySecureZero(data, sizeof data);
    }
    return r == KY_OK ? KY_OK : KY_FAIL(r);
}

// A signature by the container's exchange key over data: RSA PKCS#1 v1.5
// or ECDSA, both with SHA-256. digestGiven: data is the SHA-256 digest
// (the token pads an RSA digest itself); else the whole to-be-signed data.
KyResult SignWithKey(IMiniToken* token, uint8_t index, const KyKeyBlob& pub, const uint8_t* data, uint32_t len,
                     bool digestGiven, uint8_t* sig, uint32_t* sigLen)
{
    KyResult r;
    if (pub.keyType == KY_KEYTYPE_RSA) {
        if (digestGiven) {
            r = token->CntRsaSign(index, KY_KEYSPEC_EXCHANGE, 0, 0, KY_HASH_SHA256, data, len, sig, sigLen);
        } else {
            uint8_t block[512], digest[64];
            r = KyRsaEncodeSignData(pub.keyLen, KY_HASH_SHA256, data, len, block, digest);
            if (r == KY_OK) {
                KyLogHex(KY_LOG_TRACE, __FILE__, __LINE__, block, pub.keyLen);
                r = token->CntRsaSign(index, KY_KEYSPEC_EXCHANGE, 1, 0, KY_HASH_SHA256, block, pub.keyLen, sig,
                                      sigLen);
            }
        }
    } else {
        uint8_t digest[KY_ECC_MAX_COORD] = {};
        uint32_t digestLen = 32;
        if (digestGiven) {
            memcpy(digest, data, 32);
            r = KY_OK;
        } else {
            r = KyEccHashForSign(pub.keyType, KY_HASH_SHA256, pub.u.ecc.X, pub.u.ecc.Y, data, len, digest);
            digestLen = pub.keyLen;
        }
        if (r == KY_OK) r = token->CntEccSign(index, KY_KEYSPEC_EXCHANGE, digest, digestLen, sig, sigLen);
    }
    return r == KY_OK ? KY_OK : KY_FAIL(r);
}

// type 2: a self-signed certificate of the new key, stored with it.
KyResult MakeSelfSigned(IMiniToken* token, uint8_t index, const KyKeyBlob& pub, const char* subject,
                        const char* endDate, int nPinPolicy, const char* pin)
{
    uint8_t name[kNameRoom];
    uint32_t nameLen = sizeof name;
    KyResult r = KyCertNameFromText(subject, name, &nameLen);
    if (r != KY_OK) return KY_FAIL(r);
    KY_LOG(KY_LOG_FAILED, "pszEndData=%s", endDate ? endDate : "");
    std::vector<uint8_t> tbs(kDerRoom);
    uint32_t tbsLen = kDerRoom;
    r = KyCertGenTbs(&pub, name, nameLen, KY_CERT_KU_BOTH, endDate, tbs.data(), &tbsLen);
    if (r != KY_OK) return KY_FAIL(r);
    KyLogHex(KY_LOG_FAILED, __FILE__, __LINE__, tbs.data(), tbsLen);
    if ((r = UnlockForUse(token, nPinPolicy, pin)) != KY_OK) return r;
    uint8_t sig[kSignatureRoom];
    uint32_t sigLen = sizeof sig;
    if ((r = SignWithKey(token, index, pub, tbs.data(), tbsLen, false, sig, &sigLen)) != KY_OK) return r;
    std::vector<uint8_t> cert(kDerRoom);
    uint32_t certLen = kDerRoom;
    r = KyCertGenSelfSigned(&pub, name, nameLen, KY_CERT_KU_BOTH, endDate, sig, sigLen, cert.data(), &certLen);
    if (r != KY_OK) return KY_FAIL(r);
    r = token->CntWriteCert(index, KY_KEYSPEC_EXCHANGE, cert.data(), certLen);
    return r == KY_OK ? KY_OK : KY_FAIL(r);
}

// type 3: a PKCS#10 request signed by the new key, as Base64 into out.
KyResult MakeRequest(IMiniToken* token, uint8_t index, const KyKeyBlob& pub, const char* subject, int nPinPolicy,
                     const char* pin, char* out)
{
    std::vector<uint8_t> info(kDerRoom);
    uint32_t infoLen = kDerRoom;
    KyResult r = KyP10GenRequestInfo(&pub, nullptr, subject, info.data(), &infoLen);
    if (r != KY_OK) return KY_FAIL(r);
    uint8_t digest[32];
    if (KyHash(KY_HASH_SHA256, info.data(), infoLen, digest) != sizeof digest) return KY_FAIL(KY_ERR_BAD_DATA);
    if ((r = UnlockForUse(token, nPinPolicy, pin)) != KY_OK) return r;
    uint8_t sig[kSignatureRoom];
    uint32_t sigLen = sizeof sig;
    if ((r = SignWithKey(token, index, pub, digest, sizeof digest, true, sig, &sigLen)) != KY_OK) return r;
    KY_LOG(KY_LOG_TRACE, "Sign data finished");
    std::vector<uint8_t> request(kDerRoom);
    uint32_t requestLen = kDerRoom;
    r = KyP10GenRequest(info.data(), infoLen, sig, KY_HASH_SHA256, request.data(), &requestLen);
    if (r != KY_OK) return KY_FAIL(r);
    KY_LOG(KY_LOG_TRACE, "KyP10GenRequest finished");
    return PutText(request.data(), requestLen, out);
}

KyResult ReadPublicKeyText(IMiniToken* token, uint8_t slot, char* out)
{
    uint8_t index = 0;
    KyResult r = token->GetCntIndexBySlot(slot, &index);
    if (r != KY_OK) return KY_FAIL(r);
    KyKeyBlob pub{};
    if ((r = token->CntReadPubKey(index, KY_KEYSPEC_EXCHANGE, &pub)) != KY_OK) return KY_FAIL(r);
    KyBerNode* node = nullptr;
    if ((r = KyDerBuildPublicKeyInfo(&pub, &node)) != KY_OK) return KY_FAIL(r);
    std::vector<uint8_t> der(kDerRoom);
    uint32_t derLen = kDerRoom;
    r = KyBerEncode(node, der.data(), &derLen);
    KyBerDeleteTree(node);
    if (r != KY_OK) return KY_FAIL(r);
    return PutText(der.data(), derLen, out);
}

KyResult ReadCertificateText(IMiniToken* token, uint8_t slot, char* out)
{
    std::vector<uint8_t> room(sizeof(BlkCntCertInfoTag));
    BlkCntCertInfoTag* info = reinterpret_cast<BlkCntCertInfoTag*>(room.data());
    KyResult r = token->CntGetInfoExt(slot, info);
    if (r != KY_OK) return KY_FAIL(r);
    uint32_t len = info->m_u4CertLen;
    if (len > sizeof info->m_u1Cert) return KY_FAIL(KY_ERR_BAD_DATA);
    return PutText(info->m_u1Cert, len, out);
}

}  // namespace

extern "C" PIVORA_API uint32_t Q_PivImportPfx(uint8_t u1Slot, const char* pfxPath, const char* password,
                                              int nBioPolicy, int nPinPolicy)
{
    return ExportCall("Q_PivImportPfx", [&]() -> KyResult {
        if (!HasCurrentToken() || !pfxPath) return KY_FAIL(KY_ERR_PARAM);
        FileData file;
        KyResult r = KyFileReadAll(pfxPath, &file.data, &file.len);
        if (r != KY_OK) return KY_FAIL(r);
        if (file.len == 0) return KY_FAIL(KY_ERR_BAD_DATA);
        WipedKey key;
        std::vector<uint8_t> cert(kPfxCertRoom);
        uint32_t certLen = kPfxCertRoom;
        r = KyP12Import(file.data, file.len, password, &key.blob, cert.data(), &certLen);
        if (r == KY_OK && certLen && KyCertCheck(cert.data(), certLen) != KY_OK) r = KY_ERR_BAD_DATA;
        if (r != KY_OK) return KY_FAIL(r);
        return QapiSelectedCall([&](IMiniToken* token) -> KyResult {
            uint8_t index = 0;
            KyResult s = CreateSlotContainer(token, u1Slot, &index);
            if (s == KY_OK) s = ImportSlotKey(token, index, key.blob, u1Slot, nBioPolicy, nPinPolicy);
            if (s == KY_OK) s = token->CntWriteCert(index, KY_KEYSPEC_EXCHANGE, cert.data(), certLen);
            return s == KY_OK ? KY_OK : KY_FAIL(s);
        });
    });
}

extern "C" PIVORA_API uint32_t Q_PivImportOtherCert(uint8_t u1Slot, const uint8_t* cert, uint32_t certLen,
                                                    const uint8_t* key, uint32_t keyLen, int nBioPolicy,
                                                    int nPinPolicy)
{
    return ExportCall("Q_PivImportOtherCert", [&]() -> KyResult {
        if (!HasCurrentToken()) return KY_FAIL(KY_ERR_PARAM);
        KY_LOG(KY_LOG_FAILED, "Q_PivImportOtherCert enter");
        const bool keyGiven = key && keyLen > 0;
        const bool certGiven = cert && certLen > 0;
        if (keyGiven && keyLen > kKeyDerMax) return KY_FAIL(KY_ERR_PARAM);
        // Only a certificate is stored as one: other bytes never reach the card.
        KyResult r = certGiven && KyCertCheck(cert, certLen) != KY_OK ? KY_FAIL(KY_ERR_BAD_DATA) : KY_OK;
        WipedKey blob;
        if (r == KY_OK && keyGiven) r = QapiDecodeKeyDer(key, keyLen, &blob.blob);  // never logged
        if (r == KY_OK) {
            r = QapiSelectedCall([&](IMiniToken* token) -> KyResult {
                uint8_t index = 0;
                KyResult s = CreateSlotContainer(token, u1Slot, &index);
                if (s == KY_OK && keyGiven) s = ImportSlotKey(token, index, blob.blob, u1Slot, nBioPolicy, nPinPolicy);
                if (s == KY_OK && certGiven) {
                    KyLogHexValue(KY_LOG_FAILED, __FILE__, __LINE__, cert, certLen);
                    s = token->CntWriteCert(index, KY_KEYSPEC_EXCHANGE, cert, certLen);
                }
                return s == KY_OK ? KY_OK : KY_FAIL(s);
            });
        }
        KY_LOG(KY_LOG_FAILED, "Q_PivImportOtherCert leave, u4Result = %08X", unsigned(r));
        return r;
    });
}

extern "C" PIVORA_API uint32_t Q_PivGenerateKey(uint8_t u1Slot, int type, int algType, const char* subject,
                                                const char* endDate, char* out, int nBioPolicy, int nPinPolicy,
                                                const char* pin)
{
    return ExportCall("Q_PivGenerateKey", [&]() -> KyResult {
        uint32_t algSpec = 0;
        if (!HasCurrentToken() || type < 1 || type > 3 || !AlgSpecOf(algType, &algSpec)) return KY_FAIL(KY_ERR_PARAM);
        if (algType == kAlgP521) return KY_FAIL(KY_ERR_INVALID_ARG);
        if (type != 1 && !subject) return KY_FAIL(KY_ERR_PARAM);
        if (type == 3 && !out) return KY_FAIL(KY_ERR_PARAM);
        if (type != 1 && nPinPolicy == kPinPolicyEachUse && !PinAccepted(pin)) return KY_FAIL(KY_ERR_PARAM);
        return QapiSelectedCall([&](IMiniToken* token) -> KyResult {
            uint8_t index = 0;
            KyResult r = CreateSlotContainer(token, u1Slot, &index);
            if (r != KY_OK) return r;
            WipedKey pub;
            r = PoliciesGiven(nBioPolicy, nPinPolicy)
                    ? token->CntGenKeyPairExt(index, KY_KEYSPEC_EXCHANGE, algSpec, uint32_t(nBioPolicy),
                                              uint32_t(nPinPolicy), &pub.blob)
                    : token->CntGenKeyPair(index, KY_KEYSPEC_EXCHANGE, algSpec, &pub.blob);
            if (r != KY_OK) return KY_FAIL(r);
            if (type == 1) return KY_OK;
            if (type == 2) return MakeSelfSigned(token, index, pub.blob, subject, endDate, nPinPolicy, pin);
            return MakeRequest(token, index, pub.blob, subject, nPinPolicy, pin, out);
        });
    });
}

extern "C" PIVORA_API uint32_t Q_PivReadCert(uint8_t u1Slot, int type, char* out)
{
    return ExportCall("Q_PivReadCert", [&]() -> KyResult {
        if ((type != 1 && type != 2) || !out) return KY_FAIL(KY_ERR_PARAM);
        return QapiSelectedCall([&](IMiniToken* token) -> KyResult {
            return type == 1 ? ReadPublicKeyText(token, u1Slot, out) : ReadCertificateText(token, u1Slot, out);
        });
    });
}
