// The handlers of secret-key ciphers: the four cipher families (DES and
// triple DES, AES, the two vendor ciphers), the symmetric table the dispatch
// calls, and the cipher bridges to the common library. The block engine that
// runs a family over an operation is P11BlockEngine.cpp.
#include <openssl/crypto.h>

#include "KyLasting.h"
#include "KySymm.h"
#include "P11Cipher.h"

namespace ViZevuDorera {
namespace p11 {

namespace {

// Describes each secret-key cipher as a CipherFamily: how to read the mode, fetch and check the
// key, size a block and run the cipher. algGetCipherFamily picks the family for a mechanism, and
// the table hands the block engine's functions to the dispatch. A family's cipher function adds
// its code and calls PKLib_Encrypt or PKLib_Decrypt; both end in Bridge, which turns code and key
// length into the common library's algorithm. The families keep no state between calls. LogCode,
// used by the checks, logs a number and passes the result through.
CK_RV LogCode(int code, CK_RV rv)
{
    KyLog(kLogError, __FILE__, __LINE__, "Error: %d", code);
    return rv;
}

bool KeyType(const Template& key, CK_ULONG* type)
{
    const AttrNode* node = nullptr;
    return attrTemplateFind(key, CKA_KEY_TYPE, &node) && ReadUlong(*node, type);
}

// The key's CKA_VALUE; absent reads as empty.
const KyWipedBytes& KeyValue(const Template& key)
{
    // A shared empty value lets the function return a reference in both cases. The reference
    // points into the template when the attribute exists, so it must not outlive the template.
    static KyLasting<const KyWipedBytes> kEmpty;  // a host may call in from its exit handlers
    const AttrNode* node = nullptr;
    return attrTemplateFind(key, CKA_VALUE, &node) ? node->value : kEmpty.get();
}

CK_RV CheckParam(bool ecb, size_t paramLen, size_t ivLen)
{
    // ECB must come without a parameter, and the chained modes need an IV of exactly one block.
    return paramLen == (ecb ? 0 : ivLen) ? CKR_OK : LogCode(30, CKR_MECHANISM_PARAM_INVALID);
}

// ---- DES and triple DES ----

bool IsDesMechanism(CK_MECHANISM_TYPE m)
{
    return m == CKM_DES_ECB || m == CKM_DES_CBC || m == CKM_DES_CBC_PAD;
}

// Padding is reported apart from the mode: CBC and padded CBC both run as kModeCbc, and anything
// that is not ECB counts as CBC.
uint32_t DesMode(CK_MECHANISM_TYPE m, bool* padded)
{
    *padded = m == CKM_DES_CBC_PAD || m == CKM_DES3_CBC_PAD;
    return m == CKM_DES_ECB || m == CKM_DES3_ECB ? kModeEcb : kModeCbc;
}

// Fetches the key in the form the cipher call takes. The key type decides how many bytes are used;
// a longer value is cut to that length and a shorter one is refused.
CK_RV DesKeyBytes(const Template& key, KyWipedBytes& bytes)
{
    CK_ULONG type = 0;
    KeyType(key, &type);
    const KyWipedBytes& value = KeyValue(key);
    const size_t need = type == CKK_DES2 ? 16 : type == CKK_DES3 ? 24 : 8;
    if (value.size() < need) return LogCode(31, CKR_FUNCTION_FAILED);
    bytes.assign(value.begin(), value.begin() + need);
    // The 16 bytes grow to 24 by repeating the first 8 as the third key. SymmAlgId maps 24 bytes
    // to KY_SYMM_3DES_3KEY, and with K1 = K3 the result is that of two-key triple DES.
    if (type == CKK_DES2) bytes.insert(bytes.end(), value.begin(), value.begin() + 8);  // K1 K2 K1
    return CKR_OK;
}

CK_RV DesKeyCheck(CK_MECHANISM_TYPE m, const Template& key, size_t paramLen)
{
    CK_ULONG type = 0;
    if (!KeyType(key, &type)) return LogCode(32, CKR_KEY_TYPE_INCONSISTENT);
    const bool des = IsDesMechanism(m);
    // Single DES accepts only CKK_DES; the triple DES mechanisms accept a two-key or a three-key
    // object.
    if (des ? type != CKK_DES : type != CKK_DES3 && type != CKK_DES2) return LogCode(33, CKR_KEY_TYPE_INCONSISTENT);
    CK_RV rv = CheckParam(m == CKM_DES_ECB || m == CKM_DES3_ECB, paramLen, 8);
    if (rv != CKR_OK) return rv;
    const size_t want = type == CKK_DES2 ? 16 : type == CKK_DES3 ? 24 : 8;
    // Stricter than DesKeyBytes, which also takes a longer value: here the size must match the
    // type exactly.
    return KeyValue(key).size() == want ? CKR_OK : LogCode(34, CKR_FUNCTION_FAILED);
}

uint32_t Block8() { return 8; }
uint32_t Block16() { return 16; }

// Single and triple DES share one code. The key length alone tells them apart later, in SymmAlgId.
CK_RV DesCipher(bool decrypt, uint32_t keyLen, uint32_t mode, const uint8_t* key, const uint8_t* iv,
                const uint8_t* in, uint32_t len, uint32_t* outLen, uint8_t* out)
{
    return (decrypt ? PKLib_Decrypt : PKLib_Encrypt)(len, kCipherDes, keyLen, mode, key, iv, in, outLen, out);
}

// ---- AES ----

uint32_t AesMode(CK_MECHANISM_TYPE m, bool* padded)
{
    *padded = m == CKM_AES_CBC_PAD;
    return m == CKM_AES_ECB ? kModeEcb : kModeCbc;
}

bool AesLength(size_t n) { return n == 16 || n == 24 || n == 32; }

// Checks type and length itself rather than relying on an earlier AesKeyCheck, and then copies the
// whole value, since the length alone selects the AES variant.
CK_RV AesKeyBytes(const Template& key, KyWipedBytes& bytes)
{
    CK_ULONG type = 0;
    const KyWipedBytes& value = KeyValue(key);
    if (!KeyType(key, &type) || type != CKK_AES || !AesLength(value.size())) return LogCode(35, CKR_FUNCTION_FAILED);
    bytes = value;
    return CKR_OK;
}

CK_RV AesKeyCheck(CK_MECHANISM_TYPE m, const Template& key, size_t paramLen)
{
    CK_ULONG type = 0;
    if (!KeyType(key, &type) || type != CKK_AES) return LogCode(36, CKR_KEY_TYPE_INCONSISTENT);
    // The IV is 16 bytes for all key lengths, because the AES block does not grow with the key.
    CK_RV rv = CheckParam(m == CKM_AES_ECB, paramLen, 16);
    if (rv != CKR_OK) return rv;
    return AesLength(KeyValue(key).size()) ? CKR_OK : LogCode(37, CKR_FUNCTION_FAILED);
}

CK_RV AesCipher(bool decrypt, uint32_t keyLen, uint32_t mode, const uint8_t* key, const uint8_t* iv,
                const uint8_t* in, uint32_t len, uint32_t* outLen, uint8_t* out)
{
    return (decrypt ? PKLib_Decrypt : PKLib_Encrypt)(len, kCipherAes, keyLen, mode, key, iv, in, outLen, out);
}

// ---- The two vendor ciphers: no algorithm behind codes 17 and 18 ----

bool IsVendor16(CK_MECHANISM_TYPE m)
{
    return m == kCkmVendor16Ecb || m == kCkmVendor16Cbc || m == kCkmVendor16CbcPad || m == kCkmVendor16CbcAlt;
}

uint32_t VendorMode(CK_MECHANISM_TYPE m, bool* padded)
{
    *padded = m == kCkmVendor16CbcPad || m == kCkmVendor32CbcPad;
    return m == kCkmVendor16Ecb || m == kCkmVendor32Ecb ? kModeEcb : kModeCbc;
}

// The key type, not the mechanism, sets the length: 16 or 32 bytes, taken from the front of the
// value. Another type is refused.
CK_RV VendorKeyBytes(const Template& key, KyWipedBytes& bytes)
{
    CK_ULONG type = 0;
    KeyType(key, &type);
    const KyWipedBytes& value = KeyValue(key);
    size_t need = 0;
    if (type == kCkkVendor16) need = 16;
    else if (type == kCkkVendor32) need = 32;
    else return Refuse("1", CKR_KEY_TYPE_INCONSISTENT);
    if (value.size() < need) return LogCode(38, CKR_KEY_SIZE_RANGE);
    bytes.assign(value.begin(), value.begin() + need);
    return CKR_OK;
}

CK_RV VendorKeyCheck(CK_MECHANISM_TYPE m, const Template& key, size_t paramLen)
{
    CK_ULONG type = 0;
    KeyType(key, &type);
    // One mechanism, kCkmVendor16CbcAlt, is exempt from the match between mechanism and key type;
    // the rest need the type of their own family.
    if (m != kCkmVendor16CbcAlt && type != (IsVendor16(m) ? kCkkVendor16 : kCkkVendor32))
        return LogCode(39, CKR_KEY_TYPE_INCONSISTENT);
    CK_RV rv = CheckParam(m == kCkmVendor16Ecb || m == kCkmVendor32Ecb, paramLen, 16);
    if (rv != CKR_OK) return rv;
    const size_t n = KeyValue(key).size();
    // Both lengths pass whatever the type is. The length that belongs to the type is applied by
    // VendorKeyBytes.
    return n == 16 || n == 32 ? CKR_OK : LogCode(40, CKR_FUNCTION_FAILED);
}

CK_RV Vendor16Cipher(bool decrypt, uint32_t keyLen, uint32_t mode, const uint8_t* key, const uint8_t* iv,
                     const uint8_t* in, uint32_t len, uint32_t* outLen, uint8_t* out)
{
    return (decrypt ? PKLib_Decrypt : PKLib_Encrypt)(len, kCipherVendor16, keyLen, mode, key, iv, in, outLen, out);
}

CK_RV Vendor32Cipher(bool decrypt, uint32_t keyLen, uint32_t mode, const uint8_t* key, const uint8_t* iv,
                     const uint8_t* in, uint32_t len, uint32_t* outLen, uint8_t* out)
{
    return (decrypt ? PKLib_Decrypt : PKLib_Encrypt)(len, kCipherVendor32, keyLen, mode, key, iv, in, outLen, out);
}

// The entries must keep the order of CipherFamily: mode, key bytes, key check, block size, cipher.
// The two vendor families differ in the cipher function alone.
const CipherFamily kDesFamily = {DesMode, DesKeyBytes, DesKeyCheck, Block8, DesCipher};
const CipherFamily kAesFamily = {AesMode, AesKeyBytes, AesKeyCheck, Block16, AesCipher};
const CipherFamily kVendor16Family = {VendorMode, VendorKeyBytes, VendorKeyCheck, Block16, Vendor16Cipher};
const CipherFamily kVendor32Family = {VendorMode, VendorKeyBytes, VendorKeyCheck, Block16, Vendor32Cipher};

// The common library's algorithm of a family code and key length; 0 for none.
uint32_t SymmAlgId(uint32_t code, uint32_t keyLen)
{
    // An 8-byte key means single DES, 16 two-key and 24 three-key triple DES. Other lengths give
    // 0.
    if (code == kCipherDes) return keyLen == 8 ? KY_SYMM_DES : keyLen == 16 ? KY_SYMM_3DES_2KEY
                                 : keyLen == 24 ? KY_SYMM_3DES_3KEY : 0;
    if (code == kCipherAes) return keyLen == 16 ? KY_SYMM_AES128 : keyLen == 24 ? KY_SYMM_AES192
                                 : keyLen == 32 ? KY_SYMM_AES256 : 0;
    // The vendor codes end here, so their cipher calls reach the common library with algorithm 0.
    return 0;
}

// The single way from this file into the common library. An algorithm of 0 is not stopped here; it
// is passed on, and the library's result is logged and returned unchanged as a CK_RV.
CK_RV Bridge(const char* name, bool decrypt, uint32_t len, uint32_t code, uint32_t keyLen, uint32_t mode,
             const uint8_t* key, const uint8_t* iv, const uint8_t* in, uint32_t* outLen, uint8_t* out)
{
    KyLog(kLogTrace, __FILE__, __LINE__, "++++++%s : start(hard)", name);
    const uint32_t id = SymmAlgId(code, keyLen);
    KyResult r;
    // The IV is used for CBC only. Any other mode takes the calls without one, so iv is ignored
    // there.
    if (mode == kModeCbc)
        r = (decrypt ? KySymmDecryptIv : KySymmEncryptIv)(id, key, iv, in, len, out, outLen);
    else
        r = (decrypt ? KySymmDecrypt : KySymmEncrypt)(id, key, in, len, out, outLen);
    if (r == KY_OK)
        KyLog(kLogTrace, __FILE__, __LINE__, "------%s : end (OK)", name);
    else
        KyLog(kLogError, __FILE__, __LINE__, "------%s : end (err=0x%08X)", name, unsigned(r));
    return r;
}

}  // namespace

// Returns a pointer to a constant that lives as long as the program, so the caller must not free
// it. Null means that the mechanism is not one of these block ciphers.
const CipherFamily* algGetCipherFamily(CK_MECHANISM_TYPE m)
{
    switch (m) {
    case CKM_DES_ECB: case CKM_DES_CBC: case CKM_DES_CBC_PAD:
    case CKM_DES3_ECB: case CKM_DES3_CBC: case CKM_DES3_CBC_PAD:
        return &kDesFamily;
    case CKM_AES_ECB: case CKM_AES_CBC: case CKM_AES_CBC_PAD:
        return &kAesFamily;
    case kCkmVendor16Ecb: case kCkmVendor16Cbc: case kCkmVendor16CbcPad: case kCkmVendor16CbcAlt:
        return &kVendor16Family;
    case kCkmVendor32Ecb: case kCkmVendor32Cbc: case kCkmVendor32CbcPad:
        return &kVendor32Family;
    default:
        return nullptr;
    }
}

// Looks at the parameter's length only. The key is left to the check function of the cipher
// family.
CK_RV cipherCheckParams(MechArgs& args)
{
    if (!args.mechanism) return CKR_MECHANISM_INVALID;
    size_t want = 0;
    switch (args.mechanism->mechanism) {
    case CKM_DES_CBC: case CKM_DES_CBC_PAD: case CKM_DES3_CBC: case CKM_DES3_CBC_PAD:
        want = 8;
        break;
    case CKM_AES_CBC: case CKM_AES_CBC_PAD:
        want = 16;
        break;
    default:
        break;
    }
    // A null pointer counts as length 0 whatever length comes with it, so DES and AES in CBC mode
    // are refused without an IV.
    const size_t given = args.mechanism->pParameter ? args.mechanism->ulParameterLen : 0;
    return given == want ? CKR_OK : LogCode(29, CKR_MECHANISM_PARAM_INVALID);
}

CK_RV PKLib_Encrypt(uint32_t len, uint32_t code, uint32_t keyLen, uint32_t mode, const uint8_t* key,
                    const uint8_t* iv, const uint8_t* in, uint32_t* outLen, uint8_t* out)
{
    // __func__ puts the name of this entry point into the log lines, although the work is done in
    // Bridge.
    return Bridge(__func__, false, len, code, keyLen, mode, key, iv, in, outLen, out);
}

CK_RV PKLib_Decrypt(uint32_t len, uint32_t code, uint32_t keyLen, uint32_t mode, const uint8_t* key,
                    const uint8_t* iv, const uint8_t* in, uint32_t* outLen, uint8_t* out)
{
    return Bridge(__func__, true, len, code, keyLen, mode, key, iv, in, outLen, out);
}

bool SameBytes(const uint8_t* a, const uint8_t* b, size_t len)
{
    // CRYPTO_memcmp takes the same time wherever the first difference lies, unlike memcmp, so a
    // wrong MAC does not show how many of its bytes were right. Both buffers must hold len bytes.
    return CRYPTO_memcmp(a, b, len) == 0;
}

// Built once on first use and then shared. Only encryption and decryption have handlers; the
// signing and verification entries stay empty from t{}.
const keyAlgFuncPtr& SymmetricKeyAlgTable()
{
    static const keyAlgFuncPtr table = [] {
        keyAlgFuncPtr t{};
        t.mask = 0x0F;
        t.m_pfnMechInit = cipherCheckParams;
        t.m_pfnMechEnc = blockEncrypt;
        t.m_pfnMechEncUpdate = blockEncryptUpdate;
        t.m_pfnMechEncFinal = blockEncryptFinal;
        t.m_pfnMechDec = blockDecrypt;
        t.m_pfnMechDecUpdate = blockDecryptUpdate;
        t.m_pfnMechDecFinal = blockDecryptFinal;
        return t;
    }();
    return table;
}

}  // namespace p11
}  // namespace ViZevuDorera
