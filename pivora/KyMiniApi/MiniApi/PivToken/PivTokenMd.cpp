// CPivToken: the minidriver's files and the containers of the container map.
#include "PivToken.h"

#include "MiniResult.h"

namespace ViZevuDorera {

KyResult CPivToken::MDCreateDirectory(const char*, uint32_t) { return NotSupported("MDCreateDirectory"); }
KyResult CPivToken::MDDeleteDirectory(const char*) { return NotSupported("MDDeleteDirectory"); }
KyResult CPivToken::MDCreateFile(const char*, const char*, uint32_t, uint32_t) { return NotSupported("MDCreateFile"); }
KyResult CPivToken::MDDeleteFile(const char*, const char*) { return NotSupported("MDDeleteFile"); }
KyResult CPivToken::MDReadFile(const char*, const char*, uint8_t*, uint32_t*) { return NotSupported("MDReadFile"); }
KyResult CPivToken::MDWriteFile(const char*, const char*, const uint8_t*, uint32_t) { return NotSupported("MDWriteFile"); }
KyResult CPivToken::MDGetFileInfo(const char*, const char*, uint32_t*, uint32_t*) { return NotSupported("MDGetFileInfo"); }
KyResult CPivToken::MDEnumFiles(const char*, char*, uint32_t*) { return NotSupported("MDEnumFiles"); }
KyResult CPivToken::UpdateCardcf(bool, bool, bool) { return NotSupported("UpdateCardcf"); }
KyResult CPivToken::CntList(uint8_t*, uint32_t*) { return NotSupported("CntList"); }
KyResult CPivToken::GetCntInfoBySlot(uint8_t, BlkCntCertInfoTag*) { return NotSupported("GetCntInfoBySlot"); }
KyResult CPivToken::CntFind(const char*, bool*, uint8_t*) { return NotSupported("CntFind"); }
KyResult CPivToken::CntCreate(const char*, uint8_t*, uint8_t) { return NotSupported("CntCreate"); }
KyResult CPivToken::CntGetInfo(uint8_t, BlkCntInfoTag*) { return NotSupported("CntGetInfo"); }
KyResult CPivToken::CntGetInfoExt(uint8_t, BlkCntCertInfoTag*) { return NotSupported("CntGetInfoExt"); }
KyResult CPivToken::MDCntCheckKey(uint8_t, uint32_t) { return NotSupported("MDCntCheckKey"); }
KyResult CPivToken::CntDelete(uint8_t, uint32_t) { return NotSupported("CntDelete"); }
KyResult CPivToken::CntDeleteExt(uint8_t, uint32_t) { return NotSupported("CntDeleteExt"); }
KyResult CPivToken::MDCntDeleteKeyPair(uint8_t) { return NotSupported("MDCntDeleteKeyPair"); }

}  // namespace ViZevuDorera
