// Decoding the DER private keys of Q_PivImportOtherCert. Every form ends in
// the common library's one key decoder; this file only finds the key inside
// its wrapping and, for a PKCS#8 EC key whose inner ECPrivateKey leaves the
// curve to the AlgorithmIdentifier, puts the curve back where that decoder
// reads it.
#include "QapiKeyDer.h"

#include <string.h>

#include <vector>

#include "KyCommon.h"
#include "KyDerKey.h"
#include "KyDerTlv.h"
#include "KyWipedBytes.h"
#include "MiniResult.h"

namespace ViZevuDorera {

namespace {

const uint32_t kTagInteger = 0x02;
const uint32_t kTagOctetString = 0x04;
const uint32_t kTagOid = 0x06;
const uint32_t kTagSequence = 0x30;
const uint32_t kTagCurve = 0xA0;  // ECPrivateKey's [0] parameters

struct Tlv {
    uint32_t tag = 0;
    const uint8_t* value = nullptr;
    uint32_t valueLen = 0;
    uint32_t size = 0;  // header and value
};

bool ReadTlv(const uint8_t* p, uint32_t n, Tlv* out)
{
    uint32_t header = 0;
    if (n == 0 || KyDerReadTlv(p, n, &out->tag, &out->valueLen, &header) != KY_OK) return false;
    out->value = p + header;
    out->size = header + out->valueLen;
    return true;
}

void PutHeader(KyWipedBytes& out, uint8_t tag, uint32_t len)
{
    out.push_back(tag);
    if (len < 0x80) {
        out.push_back(uint8_t(len));
    } else if (len < 0x100) {
        out.push_back(0x81);
        out.push_back(uint8_t(len));
    } else {
        out.push_back(0x82);
        out.push_back(uint8_t(len >> 8));
        out.push_back(uint8_t(len));
    }
}

// An ECPrivateKey without [0]: the same key with the curve OID inserted
// after the private key.
KyResult DecodeEcWithCurve(const Tlv& seq, const Tlv& curveOid, KyKeyBlob* key)
{
    const uint8_t* p = seq.value;
    uint32_t n = seq.valueLen;
    Tlv version, priv;
    if (!ReadTlv(p, n, &version) || version.tag != kTagInteger) return KY_FAIL(KY_ERR_BAD_DATA);
    if (!ReadTlv(p + version.size, n - version.size, &priv) || priv.tag != kTagOctetString)
        return KY_FAIL(KY_ERR_BAD_DATA);
    const uint32_t head = version.size + priv.size;
    KyWipedBytes content(p, p + head);  // private key bytes
    PutHeader(content, kTagCurve, curveOid.size);
    content.insert(content.end(), curveOid.value - (curveOid.size - curveOid.valueLen),
                   curveOid.value + curveOid.valueLen);
    content.insert(content.end(), p + head, p + n);
    KyWipedBytes der;
    PutHeader(der, kTagSequence, uint32_t(content.size()));
    der.insert(der.end(), content.begin(), content.end());
    return KyDerDecodePrivateKey(der.data(), uint32_t(der.size()), key);
}

// The key inside a PKCS#8 PrivateKeyInfo, p at its AlgorithmIdentifier.
KyResult DecodePkcs8(const uint8_t* p, uint32_t n, KyKeyBlob* key)
{
    Tlv algId, octets;
    if (!ReadTlv(p, n, &algId) || algId.tag != kTagSequence) return KY_FAIL(KY_ERR_BAD_DATA);
    if (!ReadTlv(p + algId.size, n - algId.size, &octets) || octets.tag != kTagOctetString)
        return KY_FAIL(KY_ERR_BAD_DATA);
    Tlv inner, algorithm, curve;
    if (!ReadTlv(octets.value, octets.valueLen, &inner) || inner.tag != kTagSequence)
        return KY_FAIL(KY_ERR_BAD_DATA);
    // An EC key names its curve in the AlgorithmIdentifier's parameters.
    bool curveGiven = ReadTlv(algId.value, algId.valueLen, &algorithm) &&
                      ReadTlv(algId.value + algorithm.size, algId.valueLen - algorithm.size, &curve) &&
                      curve.tag == kTagOid;
    Tlv version, priv, next;
    const uint8_t* q = inner.value;
    uint32_t m = inner.valueLen;
    bool ecWithoutCurve = curveGiven && ReadTlv(q, m, &version) &&
                          ReadTlv(q + version.size, m - version.size, &priv) && priv.tag == kTagOctetString &&
                          (!ReadTlv(q + version.size + priv.size, m - version.size - priv.size, &next) ||
                           next.tag != kTagCurve);
    if (ecWithoutCurve) return DecodeEcWithCurve(inner, curve, key);
    return KyDerDecodePrivateKey(octets.value, inner.size, key);
}

bool RsaSizeAccepted(uint32_t modulusLen)
{
    return modulusLen == 128 || modulusLen == 256 || modulusLen == 384 || modulusLen == 512;
}

}  // namespace

KyResult QapiDecodeKeyDer(const uint8_t* der, uint32_t len, KyKeyBlob* key)
{
    if (!der || len == 0 || !key) return KY_FAIL(KY_ERR_PARAM);
    memset(key, 0, sizeof *key);
    Tlv outer, version, next;
    if (!ReadTlv(der, len, &outer) || outer.tag != kTagSequence || !ReadTlv(outer.value, outer.valueLen, &version) ||
        version.tag != kTagInteger ||
        !ReadTlv(outer.value + version.size, outer.valueLen - version.size, &next))
        return KY_FAIL(KY_ERR_BAD_DATA);
    KyResult r;
    if (next.tag == kTagInteger || next.tag == kTagOctetString)  // RSAPrivateKey or ECPrivateKey
        r = KyDerDecodePrivateKey(der, outer.size, key);
    else if (next.tag == kTagSequence)
        r = DecodePkcs8(outer.value + version.size, outer.valueLen - version.size, key);
    else
        r = KY_ERR_BAD_DATA;
    if (r == KY_OK && key->keyType == KY_KEYTYPE_RSA && !RsaSizeAccepted(key->keyLen)) r = KY_ERR_BAD_DATA;
    if (r != KY_OK) {
        KySecureZero(key, sizeof *key);
        return KY_FAIL(r);
    }
    return KY_OK;
}

}  // namespace ViZevuDorera
