// The cipher dispatch: one table of ids, one schedule record per call (on
// the stack, wiped afterwards), and the ECB and CBC loops over the block cores.
#include "KySymm.h"

#include <stdlib.h>
#include <string.h>

#include "KyCommon.h"
#include "tinycrypto/Aes.h"
#include "tinycrypto/Des.h"
#include "tinycrypto/Rc2.h"
#include "tinycrypto/Rc4.h"
#include "tinycrypto/Sm4.h"

namespace {

// Reserved and SizesOnly have no cipher behind them. Both answer KySymmGetInfo and the size query,
// but a real run ends in KYR_ALG_UNAVAILABLE for Reserved and in KYR_BAD_PARAM for SizesOnly.
enum class Cipher { Des, Des3TwoKey, Des3ThreeKey, Aes, Sm4, Rc4, Rc2, Reserved, SizesOnly };

struct SymmRow {
    uint32_t id;
    Cipher cipher;
    // In bytes. The value 1 for Rc4 and SizesOnly lets any length pass the multiple-of-block check
    // in RunCipher.
    uint32_t blockSize;
    // In bytes. The entry points take no key length, so the caller's key buffer must hold at least
    // this many.
    uint32_t keyLen;
};

// Ids are matched as whole values, not as flags: two ids or'ed together find no row.
const SymmRow kSymmRows[] = {
    {KY_SYMM_DES, Cipher::Des, 8, 8},
    {KY_SYMM_3DES_2KEY, Cipher::Des3TwoKey, 8, 16},
    {KY_SYMM_3DES_3KEY, Cipher::Des3ThreeKey, 8, 24},
    {KY_SYMM_AES128, Cipher::Aes, 16, 16},
    {KY_SYMM_AES192, Cipher::Aes, 16, 24},
    {KY_SYMM_AES256, Cipher::Aes, 16, 32},
    {KY_SYMM_RESERVED_256, Cipher::Reserved, 16, 16},
    {KY_SYMM_RESERVED_512, Cipher::Reserved, 16, 16},
    {KY_SYMM_SM4, Cipher::Sm4, 16, 16},
    {KY_SYMM_RC4, Cipher::Rc4, 1, 16},
    {KY_SYMM_SIZES_ONLY, Cipher::SizesOnly, 1, 5},
    {KY_SYMM_RC2_128, Cipher::Rc2, 8, 16},
    {KY_SYMM_RC2_64, Cipher::Rc2, 8, 8},
    {KY_SYMM_RC2_40, Cipher::Rc2, 8, 5},
};

// Must be at least the largest blockSize in kSymmRows, because the chaining buffers on the stack
// have this size and are filled by blockSize.
constexpr uint32_t kMaxBlock = 16;

const SymmRow* FindRow(uint32_t id) {
    for (const SymmRow& row : kSymmRows) {
        if (row.id == id) return &row;
    }
    return nullptr;
}

// One signature for all cores, so the ECB and CBC loops need not know the cipher. The schedule
// pointer is the address of the union in BlockCipher, which is also the address of whichever
// member was keyed.
typedef void (*BlockFn)(const void* schedule, const uint8_t* in, uint8_t* out);

// One direction of one block cipher, keyed.
struct BlockCipher {
    union {
        tiny::DesKey des;
        tiny::Des3Key des3;
        tiny::AesKey aes;
        tiny::Sm4Key sm4;
        tiny::Rc2Key rc2;
    } k;
    // Has to agree with the member of k that was keyed, since the wrapper casts the schedule to
    // that type unchecked. SetupBlockCipher sets both together.
    BlockFn crypt;
    uint32_t blockSize;
};

// DES, triple DES and SM4 need one wrapper each: the direction is already fixed in the schedule by
// the decrypt flag given to their SetKey call. AES and RC2 have a separate core for each
// direction.
void DesBlock(const void* s, const uint8_t* in, uint8_t* out) {
    tiny::DesCryptBlock((const tiny::DesKey*)s, in, out);
}
void Des3Block(const void* s, const uint8_t* in, uint8_t* out) {
    tiny::Des3CryptBlock((const tiny::Des3Key*)s, in, out);
}
void AesEncBlock(const void* s, const uint8_t* in, uint8_t* out) {
    tiny::AesEncryptBlock((const tiny::AesKey*)s, in, out);
}
void AesDecBlock(const void* s, const uint8_t* in, uint8_t* out) {
    tiny::AesDecryptBlock((const tiny::AesKey*)s, in, out);
}
void Sm4Block(const void* s, const uint8_t* in, uint8_t* out) {
    tiny::Sm4CryptBlock((const tiny::Sm4Key*)s, in, out);
}
void Rc2EncBlock(const void* s, const uint8_t* in, uint8_t* out) {
    tiny::Rc2EncryptBlock((const tiny::Rc2Key*)s, in, out);
}
void Rc2DecBlock(const void* s, const uint8_t* in, uint8_t* out) {
    tiny::Rc2DecryptBlock((const tiny::Rc2Key*)s, in, out);
}

// False for the ids without a block core (RC4, reserved, sizes only).
bool SetupBlockCipher(const SymmRow* row, const uint8_t* key, bool decrypt, BlockCipher* bc) {
    bc->blockSize = row->blockSize;
    switch (row->cipher) {
    case Cipher::Des:
        tiny::DesSetKey(&bc->k.des, key, decrypt);
        bc->crypt = DesBlock;
        return true;
    case Cipher::Des3TwoKey:
        // The two-key form passes bytes 0-7 again as the third key, so only 16 key bytes are read.
        tiny::Des3SetKey(&bc->k.des3, key, key + 8, key, decrypt);
        bc->crypt = Des3Block;
        return true;
    case Cipher::Des3ThreeKey:
        tiny::Des3SetKey(&bc->k.des3, key, key + 8, key + 16, decrypt);
        bc->crypt = Des3Block;
        return true;
    case Cipher::Aes:
        // For AES the direction decides both the schedule and the core; the two must be switched
        // together.
        if (decrypt) {
            tiny::AesSetDecryptKey(&bc->k.aes, key, row->keyLen);
            bc->crypt = AesDecBlock;
        } else {
            tiny::AesSetEncryptKey(&bc->k.aes, key, row->keyLen);
            bc->crypt = AesEncBlock;
        }
        return true;
    case Cipher::Sm4:
        tiny::Sm4SetKey(&bc->k.sm4, key, decrypt);
        bc->crypt = Sm4Block;
        return true;
    case Cipher::Rc2:
        // The last argument is the key length in bits: 40, 64 or 128 for keys of 5, 8 or 16 bytes.
        // The schedule serves both directions, so only the core depends on decrypt.
        tiny::Rc2SetKey(&bc->k.rc2, key, row->keyLen, 8 * row->keyLen);
        bc->crypt = decrypt ? Rc2DecBlock : Rc2EncBlock;
        return true;
    case Cipher::Rc4:
    case Cipher::Reserved:
    case Cipher::SizesOnly:
        break;
    }
    return false;
}

void XorBlock(uint8_t* dst, const uint8_t* a, const uint8_t* b, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) dst[i] = (uint8_t)(a[i] ^ b[i]);
}

// len must be a multiple of the block size, otherwise the last pass would run past both buffers.
// RunCipher checks this before any of the loops start.
void EcbRun(const BlockCipher& bc, const uint8_t* in, uint32_t len, uint8_t* out) {
    for (uint32_t i = 0; i < len; i += bc.blockSize) bc.crypt(&bc.k, in + i, out + i);
}

// Works in place: each output block is written after its input block is read.
void CbcEncryptRun(const BlockCipher& bc, const uint8_t* iv, const uint8_t* in, uint32_t len,
                   uint8_t* out) {
    const uint32_t b = bc.blockSize;
    uint8_t chain[kMaxBlock];
    memcpy(chain, iv, b);
    for (uint32_t i = 0; i < len; i += b) {
        // The plaintext is mixed into chain, not into the input buffer, so the caller's data stays
        // intact when out is a separate buffer.
        XorBlock(chain, chain, in + i, b);
        bc.crypt(&bc.k, chain, out + i);
        memcpy(chain, out + i, b);
    }
}

void CbcDecryptRun(const BlockCipher& bc, const uint8_t* iv, const uint8_t* in, uint32_t len,
                   uint8_t* out) {
    const uint32_t b = bc.blockSize;
    uint8_t chain[kMaxBlock], saved[kMaxBlock], plain[kMaxBlock];
    memcpy(chain, iv, b);
    for (uint32_t i = 0; i < len; i += b) {
        // The ciphertext block is kept aside because, with in equal to out, the XOR below
        // overwrites it, and it is still needed to chain the next block.
        memcpy(saved, in + i, b);
        bc.crypt(&bc.k, saved, plain);
        XorBlock(out + i, plain, chain, b);
        memcpy(chain, saved, b);
    }
    // Only plain is wiped: chain and saved hold nothing but the iv or ciphertext.
    KySecureZero(plain, sizeof(plain));
}

enum class Mode { Ecb, Cbc };

struct CipherCall {
    Mode mode;
    bool decrypt;
    uint32_t id;
    const uint8_t* key;
    // Null for ECB. Under CBC null selects the zero iv, and it is the only value RC4 accepts
    // there.
    const uint8_t* iv;
    const uint8_t* in;
    uint32_t len;
    uint8_t* out;
    // On entry the capacity of out, on success the bytes written, and after a size query or a
    // short buffer the bytes needed.
    uint32_t* outLen;
};

// The decrypt flag is not consulted, since RC4 XORs the same keystream in both directions. The
// state is rebuilt on each call, so a message split over two calls would restart the keystream and
// not match a single run.
KyResult RunRc4(const CipherCall& c, const SymmRow* row) {
    if (c.mode == Mode::Cbc && c.iv) return KYR_SYMM_RC4_IV;
    tiny::Rc4State state;
    tiny::Rc4SetKey(&state, c.key, row->keyLen);
    // memmove allows in and out to overlap; the cipher then runs in place on out.
    memmove(c.out, c.in, c.len);
    tiny::Rc4Crypt(&state, c.out, c.len);
    KySecureZero(&state, sizeof(state));
    return KY_OK;
}

KyResult RunBlockCipher(const CipherCall& c, const SymmRow* row) {
    BlockCipher bc;
    // Of the rows sent here by RunCipher, only SizesOnly has no core and fails.
    if (!SetupBlockCipher(row, c.key, c.decrypt, &bc)) {
        KY_LOG_RESULT(KYR_BAD_PARAM);
        return KYR_BAD_PARAM;
    }
    static const uint8_t kZeroIv[kMaxBlock] = {0};
    const uint8_t* iv = c.iv ? c.iv : kZeroIv;
    if (c.mode == Mode::Ecb) {
        EcbRun(bc, c.in, c.len, c.out);
    } else if (c.decrypt) {
        CbcDecryptRun(bc, iv, c.in, c.len, c.out);
    } else {
        CbcEncryptRun(bc, iv, c.in, c.len, c.out);
    }
    KySecureZero(&bc, sizeof(bc));
    return KY_OK;
}

// The common path of the four cipher entry points.
KyResult RunCipher(const CipherCall& c) {
    // The order of the checks is visible to callers: a size query still needs a key, input and a
    // valid length, and it succeeds even for a Reserved id because the cipher is looked at last.
    const SymmRow* row = FindRow(c.id);
    if (!row) return KYR_BAD_PARAM;
    if (!c.key || !c.in || !c.outLen || c.len == 0) return KYR_BAD_PARAM;
    // For example, 20 bytes under AES leave 20 % 16 = 4 and are refused, while RC4 with block size
    // 1 takes them.
    if (c.len % row->blockSize) return KYR_DATA_TOO_LONG;
    if (!c.out) {
        *c.outLen = c.len;
        return KY_OK;
    }
    if (*c.outLen < c.len) {
        *c.outLen = c.len;
        return KYR_BUFFER_TOO_SMALL;
    }
    KyResult r;
    if (row->cipher == Cipher::Reserved) {
        r = KYR_ALG_UNAVAILABLE;
    } else if (row->cipher == Cipher::Rc4) {
        r = RunRc4(c, row);
    } else {
        r = RunBlockCipher(c, row);
    }
    // When the cipher itself fails, *outLen keeps the caller's value.
    if (r == KY_OK) *c.outLen = c.len;
    return r;
}

}  // namespace

// Either output pointer may be null. An unknown id sets the sizes to 0 as well as returning an
// error.
KyResult KySymmGetInfo(uint32_t symmAlgId, uint32_t* blockSize, uint32_t* keyLen) {
    const SymmRow* row = FindRow(symmAlgId);
    if (blockSize) *blockSize = row ? row->blockSize : 0;
    if (keyLen) *keyLen = row ? row->keyLen : 0;
    return row ? KY_OK : KYR_BAD_PARAM;
}

KyResult KySymmEncrypt(uint32_t symmAlgId, const uint8_t* key, const uint8_t* in, uint32_t len,
                       uint8_t* out, uint32_t* outLen) {
    return RunCipher({Mode::Ecb, false, symmAlgId, key, nullptr, in, len, out, outLen});
}

KyResult KySymmDecrypt(uint32_t symmAlgId, const uint8_t* key, const uint8_t* in, uint32_t len,
                       uint8_t* out, uint32_t* outLen) {
    return RunCipher({Mode::Ecb, true, symmAlgId, key, nullptr, in, len, out, outLen});
}

KyResult KySymmEncryptIv(uint32_t symmAlgId, const uint8_t* key, const uint8_t* iv, const uint8_t* in,
                         uint32_t len, uint8_t* out, uint32_t* outLen) {
    return RunCipher({Mode::Cbc, false, symmAlgId, key, iv, in, len, out, outLen});
}

KyResult KySymmDecryptIv(uint32_t symmAlgId, const uint8_t* key, const uint8_t* iv, const uint8_t* in,
                         uint32_t len, uint8_t* out, uint32_t* outLen) {
    return RunCipher({Mode::Cbc, true, symmAlgId, key, iv, in, len, out, outLen});
}

KyResult KyCalcMac(uint32_t symmAlgId, const uint8_t* key, const uint8_t* iv, const uint8_t* data,
                   uint32_t len, uint8_t* out, uint32_t* outLen) {
    const SymmRow* row = FindRow(symmAlgId);
    if (!row) return KYR_BAD_PARAM;
    if (!key || !iv || !data || !out || !outLen || len == 0) return KYR_BAD_PARAM;
    if (*outLen < 4) {
        *outLen = 4;
        return KYR_BUFFER_TOO_SMALL;
    }
    // Triple DES chains the leading blocks under single DES with K1.
    const bool tripleDes = row->cipher == Cipher::Des3TwoKey || row->cipher == Cipher::Des3ThreeKey;
    // Single DES reads just the first 8 key bytes, so the same key pointer supplies K1.
    const uint32_t chainId = tripleDes ? KY_SYMM_DES : symmAlgId;
    const uint32_t b = row->blockSize;
    // Length of the tail. With 8-byte blocks, 20 bytes give r = 4 and 16 leading bytes to chain;
    // 16 bytes give r = 0, so the final block is all padding; 5 bytes skip the chaining and start
    // from the iv.
    const uint32_t r = len % b;
    uint8_t chain[kMaxBlock];
    memcpy(chain, iv, b);
    if (len - r) {
        uint8_t* work = (uint8_t*)malloc((size_t)len + 16);
        if (!work) {
            KY_LOG_RESULT(KYR_NO_MEMORY);
            return KYR_NO_MEMORY;
        }
        uint32_t workLen = len + 16;
        const KyResult cr = KySymmEncryptIv(chainId, key, iv, data, len - r, work, &workLen);
        // Only the last ciphertext block carries on. For 20 bytes of DES data that is work[8] to
        // work[15].
        if (cr == KY_OK) memcpy(chain, work + (len - r) - b, b);
        KySecureZero(work, len + 16);
        free(work);
        if (cr != KY_OK) {
            KY_LOG_RESULT(cr);
            return cr;
        }
    }
    // ISO/IEC 9797-1 padding method 2 on the last (partial or empty) block.
    XorBlock(chain, chain, data + (len - r), r);
    // The zero bytes of the padding need no step, as XOR with zero leaves chain as it is. With r =
    // 4, bytes 0-3 take data, byte 4 takes 0x80 and bytes 5-7 stay.
    chain[r] ^= 0x80;
    uint8_t mac[kMaxBlock];
    uint32_t macLen = b;
    // chain already holds the previous block XORed with the last one, so one ECB block completes
    // the CBC step. It uses symmAlgId, not chainId, which brings in the full triple-DES key.
    const KyResult er = KySymmEncrypt(symmAlgId, key, chain, b, mac, &macLen);
    KySecureZero(chain, sizeof(chain));
    if (er != KY_OK) {
        KY_LOG_RESULT(er);
        return er;
    }
    memcpy(out, mac, 4);
    *outLen = 4;
    return KY_OK;
}
