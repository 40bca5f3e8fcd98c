// Secret-key ciphers and MACs done in software: the cipher families the
// block engine runs, the engine's steps, the cipher bridges to the common
// library and the secret-key values that key generation draws.
#pragma once
#include <stdint.h>

#include <vector>

#include "P11Mech.h"

namespace ViZevuDorera {
namespace p11 {

// Vendor mechanisms of the two vendor cipher families.
constexpr CK_MECHANISM_TYPE kCkmVendor16KeyGen = 0x80000000;
constexpr CK_MECHANISM_TYPE kCkmVendor16Ecb = 0x80000001;
constexpr CK_MECHANISM_TYPE kCkmVendor16Cbc = 0x80000002;
constexpr CK_MECHANISM_TYPE kCkmVendor16CbcPad = 0x80000003;
constexpr CK_MECHANISM_TYPE kCkmVendor16CbcAlt = 0x8FFFFFFF;
constexpr CK_MECHANISM_TYPE kCkmVendor32KeyGen = 0x80000010;
constexpr CK_MECHANISM_TYPE kCkmVendor32Ecb = 0x80000011;
constexpr CK_MECHANISM_TYPE kCkmVendor32Cbc = 0x80000012;
constexpr CK_MECHANISM_TYPE kCkmVendor32CbcPad = 0x80000013;

// Cipher codes of PKLib_Encrypt and PKLib_Decrypt.
constexpr uint32_t kCipherDes = 16;
constexpr uint32_t kCipherVendor16 = 17;
constexpr uint32_t kCipherVendor32 = 18;
constexpr uint32_t kCipherAes = 19;
constexpr uint32_t kModeEcb = 0;
constexpr uint32_t kModeCbc = 2;
constexpr size_t kMaxCipherIv = 64;

// One cipher family: five operations, in this order.
struct CipherFamily {
    uint32_t (*mode)(CK_MECHANISM_TYPE mechanism, bool* padded);  // kModeEcb or kModeCbc
    CK_RV (*keyBytes)(const Template& key, KyWipedBytes& bytes);
    CK_RV (*keyCheck)(CK_MECHANISM_TYPE mechanism, const Template& key, size_t paramLen);
    uint32_t (*blockSize)();
    CK_RV (*cipher)(bool decrypt, uint32_t keyLen, uint32_t mode, const uint8_t* key, const uint8_t* iv,
                    const uint8_t* in, uint32_t len, uint32_t* outLen, uint8_t* out);
};

// The family of a cipher mechanism, or null.
const CipherFamily* algGetCipherFamily(CK_MECHANISM_TYPE mechanism);

// The symmetric table's init word: the IV length of the mechanism.
CK_RV cipherCheckParams(MechArgs& args);

// The block engine's steps over the operation context (pending bytes and IV).
CK_RV blockEncrypt(MechArgs& args);
CK_RV blockEncryptUpdate(MechArgs& args);
CK_RV blockEncryptFinal(MechArgs& args);
CK_RV blockDecrypt(MechArgs& args);
CK_RV blockDecryptUpdate(MechArgs& args);
CK_RV blockDecryptFinal(MechArgs& args);

// The common library's ciphers by family code (16 DES, 19 AES; 17 and 18 find
// no algorithm) and key length; mode kModeCbc uses iv, any other ECB.
CK_RV PKLib_Encrypt(uint32_t len, uint32_t code, uint32_t keyLen, uint32_t mode, const uint8_t* key,
                    const uint8_t* iv, const uint8_t* in, uint32_t* outLen, uint8_t* out);
CK_RV PKLib_Decrypt(uint32_t len, uint32_t code, uint32_t keyLen, uint32_t mode, const uint8_t* key,
                    const uint8_t* iv, const uint8_t* in, uint32_t* outLen, uint8_t* out);

// The SSL 3.0 MAC's parameter and key check, at sign or verify initialisation.
CK_RV sslMacCheckParams(const CK_MECHANISM& mechanism, const Template& key);

// Secret-key values: random bytes from the token stored as CKA_VALUE of tmpl.
CK_RV desKeyGen(IMiniToken* token, CK_MECHANISM_TYPE mechanism, Template& tmpl);
CK_RV genericSecretKeyGen(IMiniToken* token, Template& tmpl);
CK_RV aesKeyGen(IMiniToken* token, Template& tmpl);
CK_RV randomKey16Gen(IMiniToken* token, Template& tmpl);
CK_RV randomKey32Gen(IMiniToken* token, Template& tmpl);

// Equal bytes, compared in constant time.
bool SameBytes(const uint8_t* a, const uint8_t* b, size_t len);

}  // namespace p11
}  // namespace ViZevuDorera
