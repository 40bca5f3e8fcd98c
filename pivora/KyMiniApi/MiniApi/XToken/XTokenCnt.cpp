// CxToken: containers, keys, session keys and the PKCS#11 object files.
// Not offered yet: every operation answers KY_ERR_NOT_SUPPORTED.
#include "XToken.h"

namespace ViZevuDorera {

KyResult CxToken::CntList(uint8_t*, uint32_t*)
{
    return NotSupported("CntList");
}

KyResult CxToken::CntFind(const char*, bool*, uint8_t*)
{
    return NotSupported("CntFind");
}

KyResult CxToken::CntCreate(const char*, uint8_t*, uint8_t)
{
    return NotSupported("CntCreate");
}

KyResult CxToken::CntGetInfo(uint8_t, BlkCntInfoTag*)
{
    return NotSupported("CntGetInfo");
}

KyResult CxToken::MDCntCheckKey(uint8_t, uint32_t)
{
    return NotSupported("MDCntCheckKey");
}

KyResult CxToken::CntDelete(uint8_t, uint32_t)
{
    return NotSupported("CntDelete");
}

KyResult CxToken::MDCntDeleteKeyPair(uint8_t)
{
    return NotSupported("MDCntDeleteKeyPair");
}

KyResult CxToken::CntGenKeyPair(uint8_t, uint32_t, uint32_t, KyKeyBlob*)
{
    return NotSupported("CntGenKeyPair");
}

KyResult CxToken::CntGenKeyPairExt(uint8_t, uint32_t, uint32_t, uint32_t, uint32_t, KyKeyBlob*)
{
    return NotSupported("CntGenKeyPairExt");
}

KyResult CxToken::MDCntGenKeyPair(uint8_t, uint32_t, uint32_t, KyKeyBlob*)
{
    return NotSupported("MDCntGenKeyPair");
}

KyResult CxToken::GenTempKeyPair(uint32_t, KyKeyBlob*)
{
    return NotSupported("GenTempKeyPair");
}

KyResult CxToken::CntImportKeyPair(uint8_t, uint32_t, const KyKeyBlob*, uint8_t)
{
    return NotSupported("CntImportKeyPair");
}

KyResult CxToken::CntImportKeyPairExt(uint8_t, uint32_t, const KyKeyBlob*, uint32_t, uint32_t, uint8_t)
{
    return NotSupported("CntImportKeyPairExt");
}

KyResult CxToken::MDCntImportKeyPair(uint8_t, uint32_t, const KyKeyBlob*)
{
    return NotSupported("MDCntImportKeyPair");
}

KyResult CxToken::CntReadPubKey(uint8_t, uint32_t, KyKeyBlob*)
{
    return NotSupported("CntReadPubKey");
}

KyResult CxToken::CntReadPubKey(uint8_t, uint32_t*, KyKeyBlob*, KyKeyBlob*)
{
    return NotSupported("CntReadPubKey");
}

KyResult CxToken::CntReadCert(uint8_t, uint32_t, uint8_t*, uint32_t*)
{
    return NotSupported("CntReadCert");
}

KyResult CxToken::CntWriteCert(uint8_t, uint32_t, const uint8_t*, uint32_t)
{
    return NotSupported("CntWriteCert");
}

KyResult CxToken::CntRsaSign(uint8_t, uint32_t, uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*)
{
    return NotSupported("CntRsaSign");
}

KyResult CxToken::CntEccSign(uint8_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*)
{
    return NotSupported("CntEccSign");
}

KyResult CxToken::CntRsaDec(uint8_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*)
{
    return NotSupported("CntRsaDec");
}

KyResult CxToken::ECDH(uint8_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*)
{
    return NotSupported("ECDH");
}

KyResult CxToken::ImportSessionKey(uint8_t, uint32_t, uint32_t, const uint8_t*, uint32_t, uint64_t*)
{
    return NotSupported("ImportSessionKey");
}

KyResult CxToken::ImportSessionKey2(uint32_t, const uint8_t*, uint32_t, uint64_t*)
{
    return NotSupported("ImportSessionKey2");
}

KyResult CxToken::DestorySessionKey(uint64_t)
{
    return NotSupported("DestorySessionKey");
}

KyResult CxToken::SKeyDecInit(uint64_t, uint32_t, uint32_t, const uint8_t*, uint32_t)
{
    return NotSupported("SKeyDecInit");
}

KyResult CxToken::SKeyDecUpdate(uint64_t, const uint8_t*, uint32_t, uint8_t*)
{
    return NotSupported("SKeyDecUpdate");
}

KyResult CxToken::SKeyDecFinal(uint64_t, const uint8_t*, uint32_t, uint8_t*)
{
    return NotSupported("SKeyDecFinal");
}

KyResult CxToken::Pkcs11ListCntObject(bool, uint32_t*, uint32_t*)
{
    return NotSupported("Pkcs11ListCntObject");
}

KyResult CxToken::Pkcs11ListNonCntObject(bool, uint32_t*, uint32_t*)
{
    return NotSupported("Pkcs11ListNonCntObject");
}

KyResult CxToken::Pkcs11CheckCntObject(uint32_t, bool*, bool*)
{
    return NotSupported("Pkcs11CheckCntObject");
}

KyResult CxToken::Pkcs11CheckCntObject(uint8_t, uint32_t, uint8_t, bool*, bool*)
{
    return NotSupported("Pkcs11CheckCntObject");
}

KyResult CxToken::Pkcs11ReadObject(uint32_t, uint8_t*, uint32_t*)
{
    return NotSupported("Pkcs11ReadObject");
}

KyResult CxToken::Pkcs11WriteObject(uint32_t, const uint8_t*, uint32_t)
{
    return NotSupported("Pkcs11WriteObject");
}

KyResult CxToken::Pkcs11CreateObject(uint8_t, uint32_t, uint32_t*)
{
    return NotSupported("Pkcs11CreateObject");
}

KyResult CxToken::Pkcs11CreateObject(uint8_t, uint32_t, uint8_t, uint32_t, uint32_t*)
{
    return NotSupported("Pkcs11CreateObject");
}

KyResult CxToken::Pkcs11DeleteObject(uint32_t)
{
    return NotSupported("Pkcs11DeleteObject");
}

KyResult CxToken::Pkcs11ParseObjectId(uint32_t, uint8_t*, uint32_t*, uint8_t*, bool*)
{
    return NotSupported("Pkcs11ParseObjectId");
}
bool CxToken::ObjectFileName(uint8_t, uint8_t, uint32_t, char*)
{
    return false;
}

bool CxToken::ParseObjectFileName(const char*, uint32_t*)
{
    return false;
}

KyResult CxToken::CntDelete_InLock(uint16_t, uint8_t, uint32_t)
{
    return NotSupported("CntDelete");
}

KyResult CxToken::DeleteObjectFile_InLock(uint16_t, uint8_t, uint8_t, uint32_t)
{
    return NotSupported("DeleteObjectFile");
}

}  // namespace ViZevuDorera
