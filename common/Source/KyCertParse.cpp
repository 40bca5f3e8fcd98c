// Certificate parsing. Field pointers are computed from the parsed tree, whose
// nodes keep the header widths they were read with, so offsets are exact.
#include "KyCert.h"
#include "KyBer.h"
#include "KyDerBuild.h"
#include "KyDerKeyInfo.h"
#include "KyDerSignature.h"
#include "KyLog.h"
#include "KyOid.h"

#include <string.h>

namespace {

// Where a node's TLV starts in the original bytes, walking from the root.
struct Located {
    // Null once the siblings run out, which is why callers test with Is before using a Located
    // further.
    const KyBerNode* node;
    const uint8_t* at;
};

uint32_t TlvSize(const KyBerNode* n) { return n->headerLen + n->length; }

// The first child's TLV begins right after the parent's header. The parent node must not be null;
// the child may be.
Located FirstChild(const Located& parent)
{
    return {parent.node->child, parent.at + parent.node->headerLen};
}

Located Next(const Located& l) { return {l.node->next, l.at + TlvSize(l.node)}; }

// Points into the caller's DER, header included, and copies nothing, so the DER buffer must
// outlive the KyCertInfo.
void Store(const Located& l, const uint8_t*& ptr, uint32_t& len)
{
    ptr = l.at;
    len = TlvSize(l.node);
}

bool Is(const Located& l, uint16_t tag) { return l.node && l.node->tag == tag; }

// tbsCertificate fields into info; cursor ends after subjectPublicKeyInfo.
KyResult WalkTbs(const Located& tbs, KyCertInfo& info, Located& cursor)
{
    Located c = FirstChild(tbs);
    // The [0] version element is optional; when present its first child must be an INTEGER, whose
    // value is not read.
    if (Is(c, 0xA0)) {
        if (!c.node->child || c.node->child->tag != 0x02) return KYR_BAD_DATA;
        c = Next(c);
    }
    if (!Is(c, 0x02)) return KYR_BAD_DATA;
    Store(c, info.serial, info.serialLen);
    c = Next(c);
    if (!Is(c, 0x30)) return KYR_BAD_DATA;  // signature AlgorithmIdentifier, not read
    c = Next(c);
    if (!Is(c, 0x30)) return KYR_BAD_DATA;
    Store(c, info.issuer, info.issuerLen);
    c = Next(c);
    if (!Is(c, 0x30)) return KYR_BAD_DATA;
    Store(c, info.validity, info.validityLen);
    c = Next(c);
    if (!Is(c, 0x30)) return KYR_BAD_DATA;
    Store(c, info.subject, info.subjectLen);
    c = Next(c);
    if (!Is(c, 0x30)) return KYR_BAD_DATA;
    KyResult r = KyDerParseCertKey(c.node, &info.publicKey);
    if (r != KY_OK) return r;
    // May hold a null node when nothing follows the key; KyCertParse tests for that with Is.
    cursor = Next(c);
    return KY_OK;
}

} // namespace

KyResult KyCertParse(const uint8_t* der, uint32_t len, const KyKeyBlob* issuerKey, uint32_t useZ,
                     KyCertInfo* info)
{
    if (!der || len == 0 || !info) return KYR_BAD_PARAM;
    KyBerNodePtr tree;
    KyResult r = KyDerDecodeTree(der, len, tree);
    if (r != KY_OK) return r;
    Located cert{tree.get(), der};
    Located tbs = FirstChild(cert);
    if (!Is(cert, 0x30) || !Is(tbs, 0x30)) return KYR_BAD_DATA;
    Located sigAlg = Next(tbs);
    if (!Is(sigAlg, 0x30)) return KYR_BAD_DATA;
    Located sigValue = Next(sigAlg);
    // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue }: nothing more.
    if (!sigValue.node || sigValue.node->next) return KYR_BAD_DATA;

    // Work goes into a copy, so a parse error leaves *info untouched. The copy also brings in the
    // caller's depth, which selects the fields filled below.
    KyCertInfo out = *info;
    uint32_t keyType = 0, hash = 0;
    r = KyDerParseAlgId(sigAlg.node, &keyType, &hash);
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return r;
    }
    // Here the algorithm alone does not settle the key type, so the issuer key's type decides how
    // the signature value is read.
    if (keyType == 0 || keyType == KY_OID_CLASS_EC)
        keyType = issuerKey ? issuerKey->keyType : KY_OID_CLASS_EC;
    uint8_t signature[sizeof out.signature];
    uint32_t sigLen = sizeof signature;
    r = KyDerReadSignatureValue(sigValue.node, keyType, signature, &sigLen);
    // The array here is fixed, so an oversized signature is a defect of the certificate and not of
    // a caller's buffer.
    if (r == KYR_BUFFER_TOO_SMALL) r = KYR_BAD_DATA;
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return r;
    }
    Located afterKey{};
    r = WalkTbs(tbs, out, afterKey);
    if (r != KY_OK) {
        KY_LOG_RESULT(r);
        return r;
    }
    // At depth 0 the extension fields keep the caller's values; from depth 1 on, a missing [3] is
    // reported as null and 0.
    if (out.depth >= 1) {
        out.extensions = nullptr;
        out.extensionsLen = 0;
        if (Is(afterKey, 0xA3)) Store(afterKey, out.extensions, out.extensionsLen);
    }
    if (out.depth >= 2) {
        out.signatureKeyType = keyType;
        out.signatureHashAlgId = hash;
        memcpy(out.signature, signature, sigLen);
        out.signatureLen = sigLen;
    }
    *info = out;
    // *info is already filled at this point, so a failed verification still leaves the parsed
    // fields with the caller.
    if (!issuerKey) return KY_OK;
    // The signature covers the whole tbsCertificate TLV, header included, taken from the original
    // bytes and not from a re-encoding.
    r = KyPubKeyVerifyData(issuerKey, useZ, hash, tbs.at, TlvSize(tbs.node), signature, sigLen);
    // A signature block whose padding does not open is a signature that does not verify.
    if (r == KYR_BAD_DATA) r = KYR_VERIFY_FAILED;
    if (r != KY_OK) KY_LOG_RESULT(r);
    return r;
}

// Checks structure only: with no issuer key the signature is read but not verified. The zeroed
// info matters because KyCertParse copies it and reads its depth, here 0.
KyResult KyCertCheck(const uint8_t* der, uint32_t len)
{
    KyCertInfo info;
    memset(&info, 0, sizeof info);
    return KyCertParse(der, len, nullptr, 0, &info);
}
