// ContentInfo of CMS/PKCS#7: data octets and password-encrypted contents.
#include "KyP7.h"
#include "KyBer.h"
#include "KyCommon.h"
#include "KyOid.h"
#include "KyP12.h"
#include "KyP5.h"
#include "KySymm.h"

#include <openssl/crypto.h>
#include <string.h>

#include <vector>

namespace {

// Reads parsed ContentInfo trees and returns their content in a newly allocated buffer. For
// encrypted content, the outer structure and both content types are checked first. The algorithm
// node then goes to KyP7DecryptContent, which takes the ciphertext from that node's next sibling.
// Key derivation, decryption with unpadding and the copy out run there in sequence under one
// result code, so a failure skips the later steps but still reaches the wiping of key and
// plaintext.
const char kOidPkcs7Prefix[] = "1.2.840.113549.1.7.";
#define KY_PBE_KEY_MAX 256u

// ContentInfo ::= SEQUENCE { contentType OID, [0] EXPLICIT content }
bool Shape(const KyBerNode* ci, const KyBerNode** oid, const KyBerNode** content)
{
    *oid = KyBerChildAt(ci, 0);
    const KyBerNode* wrapper = KyBerChildAt(ci, 1);
    if (!ci || ci->tag != 0x30 || !*oid || (*oid)->tag != 0x06 || !wrapper || wrapper->tag != 0xA0)
        return false;
    *content = wrapper->child;
    // An empty [0] wrapper has no child and is refused, so after true the callers may dereference
    // both oid and content.
    return *content != nullptr;
}

KyResult Derive(const KyBerNode* algorithm, const char* password, uint32_t& symm, uint32_t& mode,
                uint8_t* key, uint32_t& keyLen, uint8_t* iv, uint32_t& ivLen)
{
    keyLen = ivLen = KY_PBE_KEY_MAX;
    KyResult r = KyP12PbeDeriveKey(algorithm, password, &symm, &mode, key, &keyLen, iv, &ivLen);
    // A PKCS#12 identifier over the iteration limit is no PBES2 one either:
    // keep its refusal.
    if (r == KY_OK || r == KYR_DATA_TOO_LONG) return r;
    // The lengths go in as buffer capacity and come back as actual sizes. The failed first attempt
    // may have changed them, so they are set again.
    keyLen = ivLen = KY_PBE_KEY_MAX;
    r = KyPbes2DeriveKey(algorithm, password, &symm, &mode, key, &keyLen, iv, &ivLen);
    // KYR_BUFFER_TOO_SMALL tells a caller to retry with the size needed, but these buffers are
    // internal and no caller could act on it.
    if (r == KYR_BUFFER_TOO_SMALL) r = KYR_PK_FAILED;
    return r;
}

KyResult Decrypt(uint32_t symm, uint32_t mode, const uint8_t* key, const uint8_t* iv, uint32_t ivLen,
                 const KyBerNode* content, std::vector<uint8_t>& plain)
{
    uint32_t block = 0;
    KyResult r = KySymmGetInfo(symm, &block, nullptr);
    if (r != KY_OK) return r;
    // CBC needs an IV of one block; a shorter one would be read past.
    if (mode == 1 && ivLen != block) return KYR_BAD_DATA;
    // Sized for the whole ciphertext, because the padding is still present after decryption. n
    // goes in as this capacity and comes back as the number of bytes written.
    plain.resize(content->length);
    uint32_t n = content->length;
    r = mode == 1 ? KySymmDecryptIv(symm, key, iv, content->value, content->length, plain.data(), &n)
                  : KySymmDecrypt(symm, key, content->value, content->length, plain.data(), &n);
    if (r == KYR_DATA_TOO_LONG) r = KYR_BAD_DATA;  // not a whole number of blocks
    if (r != KY_OK) return r;
    uint32_t unpadded = n;
    // Unpads in place. With 16-byte blocks, 32 decrypted bytes ending in 05 05 05 05 05 leave
    // unpadded at 27.
    r = KyUnpadData(plain.data(), n, KY_PAD_PKCS5, block, plain.data(), &unpadded);
    // The arguments are fixed here, so KYR_BAD_PARAM can only come from a decrypted length that
    // does not suit the block size: the data is at fault, not the caller.
    if (r != KY_OK) return r == KYR_BAD_PARAM ? KYR_BAD_DATA : r;
    // Shrinking the vector leaves the old bytes in its storage, where the caller's final wipe of
    // plain.size() bytes would miss them.
    KySecureZero(plain.data() + unpadded, n - unpadded);
    plain.resize(unpadded);
    return KY_OK;
}

} // namespace

KyResult KyP7ContentType(const KyBerNode* oid, uint32_t* type)
{
    if (!oid || !type) return KYR_BAD_PARAM;
    char text[KY_OID_TEXT_MAX + 1];
    KyResult r = KyDerDecodeOidNode(oid, text, sizeof text);
    if (r != KY_OK) return r;
    size_t prefix = sizeof kOidPkcs7Prefix - 1;
    // Exactly one character may follow the prefix. 1.2.840.113549.1.7.6 gives type 6, while an
    // identifier ending in 7.16 is one character too long.
    if (strncmp(text, kOidPkcs7Prefix, prefix) != 0 || strlen(text) != prefix + 1) return KYR_BAD_DATA;
    char n = text[prefix];
    if (n < '1' || n > '6') return KYR_BAD_DATA;
    *type = uint32_t(n - '0');
    return KY_OK;
}

KyResult KyP7GetData(const KyBerNode* contentInfo, uint8_t** buf, uint32_t* len)
{
    if (!contentInfo || !buf || !len) return KYR_BAD_PARAM;
    const KyBerNode *oid = nullptr, *content = nullptr;
    if (!Shape(contentInfo, &oid, &content) || content->tag != 0x04) return KYR_BAD_PARAM;
    uint32_t type = 0;
    if (KyP7ContentType(oid, &type) != KY_OK || type != KY_P7_DATA) return KYR_BAD_DATA;
    KyResult r = KyBufAlloc(buf, content->value, content->length);
    if (r == KY_OK) *len = content->length;
    return r;
}

KyResult KyP7DecryptContent(const KyBerNode* algorithm, const char* password, uint8_t** buf, uint32_t* len)
{
    if (!algorithm || !buf || !len) return KYR_BAD_PARAM;
    uint8_t key[KY_PBE_KEY_MAX], iv[KY_PBE_KEY_MAX];
    uint32_t symm = 0, mode = 0, keyLen = 0, ivLen = 0;
    KyResult r = Derive(algorithm, password, symm, mode, key, keyLen, iv, ivLen);
    const KyBerNode* content = algorithm->next;
    if (r == KY_OK && mode != 0 && mode != 1) r = KYR_ALG_UNAVAILABLE;
    // 0x80 is the implicitly tagged [0] form, 0x04 a plain OCTET STRING. PKCS#5 padding adds at
    // least one byte, so a valid ciphertext is never empty.
    if (r == KY_OK && (!content || (content->tag != 0x80 && content->tag != 0x04) || content->length == 0))
        r = KYR_BAD_DATA;
    std::vector<uint8_t> plain;
    if (r == KY_OK) r = Decrypt(symm, mode, key, iv, ivLen, content, plain);
    if (r == KY_OK) r = KyBufAlloc(buf, plain.data(), uint32_t(plain.size()));
    if (r == KY_OK) *len = uint32_t(plain.size());
    KySecureZero(key, sizeof key);
    KySecureZero(plain.data(), uint32_t(plain.size()));
    return r;
}

KyResult KyP7DecryptEncryptedData(const KyBerNode* contentInfo, const char* password, uint8_t** buf,
                                  uint32_t* len)
{
    if (!contentInfo || !buf || !len) return KYR_BAD_PARAM;
    // EncryptedData ::= SEQUENCE { version, EncryptedContentInfo }
    // EncryptedContentInfo ::= SEQUENCE { contentType, contentEncryptionAlgorithm, [0] encryptedContent }
    const KyBerNode *oid = nullptr, *encrypted = nullptr;
    if (!Shape(contentInfo, &oid, &encrypted)) return KYR_BAD_PARAM;
    uint32_t type = 0;
    if (KyP7ContentType(oid, &type) != KY_OK || type != KY_P7_ENCRYPTED_DATA) return KYR_BAD_PARAM;
    const KyBerNode* version = KyBerChildAt(encrypted, 0);
    const KyBerNode* info = KyBerChildAt(encrypted, 1);
    if (encrypted->tag != 0x30 || !version || version->tag != 0x02 || !info || info->tag != 0x30)
        return KYR_BAD_PARAM;
    const KyBerNode* innerType = KyBerChildAt(info, 0);
    const KyBerNode* algorithm = KyBerChildAt(info, 1);
    if (!innerType || !algorithm || algorithm->tag != 0x30) return KYR_BAD_PARAM;
    // Only plain data may be inside; another content type is reported as bad data, whereas a
    // malformed structure above is KYR_BAD_PARAM.
    if (KyP7ContentType(innerType, &type) != KY_OK || type != KY_P7_DATA) return KYR_BAD_DATA;
    return KyP7DecryptContent(algorithm, password, buf, len);
}
