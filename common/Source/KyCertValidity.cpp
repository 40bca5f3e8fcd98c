// Validity times as local-time digits, and the serial number's bytes.
#include "KyCert.h"
#include "KyBer.h"
#include "KyCommon.h"
#include "KyDerBuild.h"
#include "KyDerTlv.h"
#include "KyTime.h"

#include <stdio.h>
#include <string.h>

namespace {

bool AllDigits(const uint8_t* p, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

// Callers check the digits first. Four digits give at most 9999, which fits the 16-bit result.
uint16_t Number(const uint8_t* p, int digits)
{
    uint16_t v = 0;
    for (int i = 0; i < digits; ++i) v = uint16_t(v * 10 + (p[i] - '0'));
    return v;
}

// UTCTime (YYMMDDhhmm[ss]Z) or GeneralizedTime (YYYYMMDDhhmmssZ) to a KyTime in UTC.
KyResult ReadTime(const KyBerNode* node, KyTime& t)
{
    const uint8_t* p = node->value;
    uint32_t n = node->length;
    // The length is tested before p[n - 1] is read. Requiring digits up to the final Z also
    // refuses fractional seconds and +hhmm offsets.
    if (node->constructed || !p || n == 0 || p[n - 1] != 'Z' || !AllDigits(p, n - 1)) return KYR_BAD_DATA;
    memset(&t, 0, sizeof t);
    if (node->tag == 0x17 && (n == 11 || n == 13)) {
        uint16_t yy = Number(p, 2);
        // Two-digit years pivot at 50: 49 becomes 2049 and 50 becomes 1950.
        t.year = uint16_t(yy < 50 ? 2000 + yy : 1900 + yy);
        p += 2;
    } else if (node->tag == 0x18 && n == 15) {
        t.year = Number(p, 4);
        p += 4;
    } else {
        return KYR_BAD_DATA;
    }
    // With the year skipped, both forms continue as MMDDhhmm, so the same offsets serve each of
    // them.
    t.month = Number(p, 2);
    t.day = Number(p + 2, 2);
    t.hour = Number(p + 4, 2);
    t.minute = Number(p + 6, 2);
    // The 11-character form has its Z at this offset, so the seconds are set to 0 instead of being
    // read.
    t.second = (node->tag == 0x17 && n == 11) ? 0 : Number(p + 8, 2);
    return KY_OK;
}

// The remainders cap each field at its printed width, so the text is exactly 14 digits and fits
// the 15 bytes with its NUL.
void TimeText(const KyTime& utc, char (&text)[15])
{
    KyTime local = utc;
    // When the conversion fails the UTC digits are given unchanged.
    if (KyTimeToLocal(&local) != KY_OK) local = utc;
    snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02u", local.year % 10000u, local.month % 100u,
             local.day % 100u, local.hour % 100u, local.minute % 100u, local.second % 100u);
}

} // namespace

KyResult KyCertGetValidityText(const uint8_t* validityDer, uint32_t len, char* notBefore,
                               uint32_t* notBeforeLen, char* notAfter, uint32_t* notAfterLen)
{
    if (!validityDer || len == 0) return KYR_BAD_PARAM;
    KyBerNodePtr tree;
    KyResult r = KyDerDecodeTree(validityDer, len, tree);
    if (r != KY_OK) return r;
    const KyBerNode* times[2] = {KyBerChildAt(tree.get(), 0), KyBerChildAt(tree.get(), 1)};
    // The SEQUENCE must hold exactly two times; a third child is refused.
    if (tree->tag != 0x30 || !times[0] || !times[1] || times[1]->next) return KYR_BAD_DATA;
    char* outs[2] = {notBefore, notAfter};
    uint32_t* lens[2] = {notBeforeLen, notAfterLen};
    KyResult result = KY_OK;
    for (int i = 0; i < 2; ++i) {
        // A null length pointer means the caller does not want that time, which is then not parsed
        // either.
        if (!lens[i]) continue;
        KyTime t;
        r = ReadTime(times[i], t);
        if (r != KY_OK) return r;
        char text[15];
        TimeText(t, text);
        r = KyCopyStringOut(text, 14, outs[i], lens[i]);
        // A failed copy does not end the loop, so the other time is still delivered. The last copy
        // failure is returned, whereas a malformed time returns at once.
        if (r != KY_OK) result = r;
    }
    return result;
}

KyResult KyCertGetSerial(const uint8_t* integerDer, uint32_t len, uint8_t* out, uint32_t* outLen)
{
    if (!integerDer || len == 0 || !outLen) return KYR_BAD_PARAM;
    uint32_t tag = 0, valueLen = 0, headerLen = 0;
    KyResult r = KyDerReadTlv(integerDer, len, &tag, &valueLen, &headerLen);
    if (r != KY_OK) return r;
    // The INTEGER must fill the input exactly, with no trailing bytes. The value is given as
    // encoded, sign byte included: 02 02 00 80 yields 00 80.
    if (tag != 0x02 || valueLen == 0 || headerLen + valueLen != len) return KYR_BAD_DATA;
    return KyCopyBytesOut(integerDer + headerLen, valueLen, out, outLen);
}
