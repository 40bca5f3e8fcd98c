// The provider's bridge to the token for RSA and elliptic-curve keys: the
// private-key operations run on the card, the public-key ones in software
// with the public key the card gives out. Also the digest bridges the
// hash-and-sign mechanisms share, the RSA encodings (OAEP, PSS, block type 2)
// and key-pair generation.
#pragma once

#include "KyHash.h"
#include "KyKeyBlob.h"
#include "P11Mech.h"
#include "P11Objects.h"

namespace ViZevuDorera {
namespace p11 {

// A malformed OAEP or PSS block, or a key object of the wrong kind.
constexpr CK_RV kRvMalformed = 0xFFFFFFFF;

// Token signature flags (CntRsaSign).
constexpr uint32_t kRsaFlagBlock = 1;
constexpr uint32_t kRsaFlagPss = 2;

// ---- Digests ----
CK_RV PKLib_GetHashAlg(CK_MECHANISM_TYPE hashMech, uint32_t* id);
CK_RV PKLib_HashInit(CK_MECHANISM_TYPE hashMech, KyHashCtx** ctx);
CK_RV PKLib_HashUpdate(uint32_t len, const uint8_t* data, KyHashCtx* ctx);
CK_RV PKLib_HashFinal(uint32_t* len, KyHashCtx* ctx, uint8_t* out);
CK_RV PKLib_Mgf1(uint32_t outLen, const uint8_t* seed, uint32_t hashId, uint32_t seedLen, uint8_t* out);

// ---- RSA encodings ----
// EME-OAEP of msg into em (k bytes).
CK_RV OaepEncode(uint32_t k, const uint8_t* msg, uint32_t msgLen, const uint8_t* label, uint32_t labelLen,
                 uint32_t hashId, uint8_t* em);
// Decodes em (k bytes) into msg (room for k bytes).
CK_RV OaepDecode(uint32_t k, const uint8_t* em, const uint8_t* label, uint32_t labelLen, uint32_t hashId,
                 uint8_t* msg, uint32_t* msgLen);
// EMSA-PSS verification of the decoded block em (k bytes) against mHash.
CK_RV PssVerifyBlock(uint32_t k, const uint8_t* em, const uint8_t* mHash, uint32_t mHashLen, uint32_t hashId,
                     uint32_t saltLen);
// Removes block type 2 padding: 00 02 nonzero bytes 00 message.
CK_RV Pkcs1Type2Unpad(const uint8_t* block, uint32_t len, uint32_t* msgAt, uint32_t* msgLen);

// ---- Token bridge (key ids are token object ids) ----
CK_RV PKLib_PriKeyDec(uint32_t* outLen, IMiniToken* token, uint32_t keyId, uint8_t* out, const uint8_t* in,
                      uint32_t inLen);
CK_RV PKLib_RsaPriKeySign(uint32_t* sigLen, IMiniToken* token, CK_MECHANISM_TYPE hashMech, uint32_t keyId,
                          uint32_t flags, uint32_t saltLen, uint8_t* sig, const uint8_t* data, uint32_t len);
CK_RV PKLib_EccPriKeySign(uint32_t* sigLen, IMiniToken* token, uint32_t keyId, uint8_t* sig, const uint8_t* digest,
                          uint32_t digestLen);
CK_RV PKLib_ReadPubKey(KyKeyBlob* blob, IMiniToken* token, uint32_t keyId);
CK_RV PKLib_PubKeyEnc(uint32_t* outLen, IMiniToken* token, uint32_t keyId, uint8_t* out, const uint8_t* in,
                      uint32_t inLen);
CK_RV PKLib_PubKeyVerify(IMiniToken* token, const uint8_t* data, CK_MECHANISM_TYPE hashMech, uint32_t keyId,
                         uint32_t flags, uint32_t saltLen, const uint8_t* signature, uint32_t sigLen,
                         uint32_t dataLen);
// The check of PKLib_PubKeyVerify on a public key already read.
CK_RV PubKeyVerifyWith(const KyKeyBlob& key, const uint8_t* data, uint32_t dataLen, CK_MECHANISM_TYPE hashMech,
                       uint32_t flags, uint32_t saltLen, const uint8_t* signature, uint32_t sigLen);

// ---- Shared by the RSA and EC handlers ----
// The token object id of the step's key.
uint32_t PkKeyId(const MechArgs& args);
// The step's mechanism parameter (the caller's at init, the context's copy later).
const uint8_t* PkParam(const MechArgs& args, CK_ULONG* len);
// A private-key operation needs this process's own login on the session.
CK_RV PkCheckUserSession(const MechArgs& args);
// Copies a result out under the size rules: null asks, short gets the length.
CK_RV PkCopyOut(const uint8_t* data, CK_ULONG len, MechArgs& args);
// The size rule before a result of len bytes is made; true when the step ends here with *rv.
bool PkSizeAnswered(CK_ULONG len, MechArgs& args, CK_RV* rv);
// A signature that does not match or does not decode is CKR_SIGNATURE_INVALID to the application.
CK_RV PkVerifyResult(CK_RV rv);
// Starts the step's hash when it has none and feeds it the input.
CK_RV PkHashUpdate(MechArgs& args, CK_MECHANISM_TYPE hash);

// ---- Key pairs ----
constexpr uint32_t kKindRsa = 0;
constexpr uint32_t kKindEc = 3;

CK_RV pkGenKeyPairParams(CK_ULONG keyType, const Template& pub, const Template& priv, uint32_t* size,
                         uint32_t* keySpec, uint32_t* curve);
CK_RV pkFindOrCreateContainer(const Template& priv, IMiniToken* token, uint8_t* index, bool* created);
CK_RV PKLib_GenerateKeyPair(const CreateRequest& privTemplate, uint32_t* pubId, IMiniToken* token, uint32_t kind,
                            const CreateRequest& pubTemplate, uint32_t* privId);
void SetLabelAndIdForCsp(Template& pub, Template& priv);
CK_RV mechGenerateKeyPair(const CK_ATTRIBUTE* pubTemplate, CK_ULONG pubCount, const CK_ATTRIBUTE* privTemplate,
                          CK_ULONG privCount, Session& session, SlotRecord& slot, const CK_MECHANISM* mechanism,
                          CK_OBJECT_HANDLE* phPublicKey, CK_OBJECT_HANDLE* phPrivateKey);

}  // namespace p11
}  // namespace ViZevuDorera
