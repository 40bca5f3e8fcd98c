// X.509 parsing: every field pointer must lie inside the input, the validity
// and serial readers must accept what the parser hands out, and a signature
// check with the certificate's own key (self-signed seeds) must not fault.
#include <string.h>

#include "FuzzCheck.h"
#include "FuzzInit.h"
#include "KyCert.h"

namespace {

void CheckInside(const uint8_t* der, size_t size, const uint8_t* p, uint32_t len)
{
    if (!p) return;
    KY_FUZZ_CHECK(p >= der && p <= der + size && len <= size_t(der + size - p));
}

void ReadFields(const KyCertInfo& info)
{
    char notBefore[32], notAfter[32];
    uint32_t beforeLen = sizeof notBefore, afterLen = sizeof notAfter;
    KyCertGetValidityText(info.validity, info.validityLen, notBefore, &beforeLen, notAfter, &afterLen);
    uint8_t serial[512];
    uint32_t serialLen = sizeof serial;
    KyCertGetSerial(info.serial, info.serialLen, serial, &serialLen);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KyCertInfo info;
    memset(&info, 0, sizeof info);
    info.depth = 2;
    if (KyCertParse(data, uint32_t(size), nullptr, 0, &info) != KY_OK) return 0;
    CheckInside(data, size, info.issuer, info.issuerLen);
    CheckInside(data, size, info.subject, info.subjectLen);
    CheckInside(data, size, info.serial, info.serialLen);
    CheckInside(data, size, info.validity, info.validityLen);
    CheckInside(data, size, info.extensions, info.extensionsLen);
    KY_FUZZ_CHECK(info.signatureLen <= sizeof info.signature);
    ReadFields(info);

    KyKeyBlob own = info.publicKey;
    KyCertInfo again;
    memset(&again, 0, sizeof again);
    again.depth = 2;
    KyCertParse(data, uint32_t(size), &own, uint32_t(size & 1), &again);
    return 0;
}
