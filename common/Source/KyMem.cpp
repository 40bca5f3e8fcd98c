// Bounded memory helpers, buffer hand-out with the size-query rule, GUID text.
#include "KyCommon.h"
#include "KyRefusal.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

KyResult KyMemCpy(void* dest, uint32_t destLen, const void* src, uint32_t count)
{
    if (count == 0) return KY_OK;
    if (!dest) {
        KY_LOG_REFUSED("NULL == pvDest");
        return KYR_BAD_PARAM;
    }
    if (!src) {
        memset(dest, 0, destLen);
        KY_LOG_REFUSED("NULL == pvSrc");
        return KYR_BAD_DATA;
    }
    if (destLen < count) {
        memset(dest, 0, destLen);
        KY_LOG_REFUSED("cchDest < cchCount");
        return KYR_DATA_TOO_LONG;
    }
    memmove(dest, src, count);
    return KY_OK;
}

int KySafeMemCpy(void* dest, uint32_t destLen, const void* src, uint32_t count)
{
    return KyMemCpy(dest, destLen, src, count) == KY_OK ? 1 : 0;
}

int KyMemMove(void* dest, uint32_t destLen, const void* src, uint32_t count)
{
    if (count == 0) return 1;
    if (!dest || !src || destLen < count) {
        KY_LOG_REFUSED("NULL == pvDest || NULL == pvSrc || cchDest < cchCount");
        return 0;
    }
    memmove(dest, src, count);
    return 1;
}

KyResult KyMemSet(void* buf, int value, uint32_t len)
{
    if (buf && len) memset(buf, value, len);
    return KY_OK;
}

KyResult KySecureZero(void* buf, uint32_t len)
{
    if (!buf || !len) return KY_OK;
    // memset at its full speed (a device's 6 KiB receive buffer is wiped at
    // every exchange); the empty asm that may read the buffer keeps the
    // stores from being dropped as dead, and the volatile read checks them.
    volatile const uint8_t* first = static_cast<volatile const uint8_t*>(buf);
    do {
        memset(buf, 0, len);
        __asm__ __volatile__("" : : "r"(buf) : "memory");
    } while (*first != 0);
    return KY_OK;
}

void KyReverseBytes(uint8_t* buf, uint32_t len)
{
    if (!buf || len < 2) return;
    for (uint32_t i = 0, j = len - 1; i < j; ++i, --j) {
        uint8_t t = buf[i];
        buf[i] = buf[j];
        buf[j] = t;
    }
}

void KyReverseCopy(const uint8_t* src, uint8_t* dst, uint32_t len)
{
    if (!src || !dst || !len) return;
    for (uint32_t i = 0; i < len; ++i) dst[i] = src[len - 1 - i];
}

void KyXorBuffer(const uint8_t* src, uint8_t* dst, uint32_t len)
{
    if (!src || !dst) return;
    for (uint32_t i = 0; i < len; ++i) dst[i] ^= src[i];
}

KyResult KyBufAlloc(uint8_t** buf, const void* src, uint32_t len)
{
    if (!buf) return KYR_BAD_PARAM;
    // calloc(0) may answer NULL; a zero-length buffer still gets a valid pointer.
    uint8_t* p = static_cast<uint8_t*>(calloc(len ? len : 1, 1));
    if (!p) return KYR_NO_MEMORY;
    if (src && len) memcpy(p, src, len);
    *buf = p;
    return KY_OK;
}

void KyBufFree(uint8_t** buf)
{
    if (!buf) return;
    free(*buf);
    *buf = nullptr;
}

namespace {

// The size-query rule: NULL length pointer, NULL buffer (size asked), short buffer.
// `needed` is in the caller's units (bytes or elements), `copyBytes` in bytes.
KyResult CopyOut(const void* src, uint64_t needed, uint64_t copyBytes, void* out,
                 uint32_t* outLen, bool addNul)
{
    if (!outLen) return KYR_BAD_PARAM;
    if (needed > 0xFFFFFFFFu) return KYR_DATA_TOO_LONG;
    if (!src && copyBytes) return KYR_BAD_DATA;
    if (!out) {
        *outLen = static_cast<uint32_t>(needed);
        return KY_OK;
    }
    if (*outLen < needed) {
        *outLen = static_cast<uint32_t>(needed);
        return KYR_BUFFER_TOO_SMALL;
    }
    if (copyBytes) memmove(out, src, copyBytes);
    if (addNul) static_cast<char*>(out)[copyBytes] = '\0';
    *outLen = static_cast<uint32_t>(needed);
    return KY_OK;
}

} // namespace

KyResult KyCopyStringOut(const char* src, uint32_t n, char* out, uint32_t* outLen)
{
    return CopyOut(src, uint64_t(n) + 1, n, out, outLen, true);
}

KyResult KyCopyBytesOut(const void* src, uint32_t n, void* out, uint32_t* outLen)
{
    return CopyOut(src, n, n, out, outLen, false);
}

KyResult KyCopyArrayOut(const void* src, uint32_t count, void* out, uint32_t* outCount,
                        uint32_t elemSize)
{
    if (elemSize == 0) return KYR_BAD_PARAM;
    return CopyOut(src, count, uint64_t(count) * elemSize, out, outCount, false);
}

void KyCreateGuidString(char* out, uint32_t size)
{
    if (!out) return;
    memset(out, 0, size);
    if (size < 37) return;
    // A random (version 4, RFC 4122 variant) GUID, as the system's UUID service makes.
    uint8_t g[16];
    if (RAND_bytes(g, sizeof g) != 1) return;
    g[6] = static_cast<uint8_t>((g[6] & 0x0F) | 0x40);
    g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80);
    snprintf(out, 37,
             "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
             g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12],
             g[13], g[14], g[15]);
    OPENSSL_cleanse(g, sizeof g);
}
