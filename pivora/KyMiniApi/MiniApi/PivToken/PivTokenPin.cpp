// CPivToken: user PIN, PUK and card-management key, format and personalisation.
#include "PivToken.h"

#include "MiniResult.h"

namespace ViZevuDorera {

KyResult CPivToken::FormatDev(const char*, const uint8_t*, uint32_t, const uint8_t*, uint32_t) { return NotSupported("FormatDev"); }
KyResult CPivToken::Personalize(const uint8_t*, uint32_t) { return NotSupported("Personalize"); }
KyResult CPivToken::AuthPin(uint32_t, const uint8_t*, uint32_t) { return NotSupported("AuthPin"); }
KyResult CPivToken::AuthResponse(uint32_t, const uint8_t*, uint32_t) { return NotSupported("AuthResponse"); }
KyResult CPivToken::ChangePin(uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint32_t, uint8_t) { return NotSupported("ChangePin"); }
KyResult CPivToken::UnblockPin(uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint32_t) { return NotSupported("UnblockPin"); }
KyResult CPivToken::ChangePinResponse(uint32_t, const uint8_t*, uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t) { return NotSupported("ChangePinResponse"); }
KyResult CPivToken::DeAuth(uint32_t) { return NotSupported("DeAuth"); }
KyResult CPivToken::GetAuthState(uint32_t*) { return NotSupported("GetAuthState"); }
KyResult CPivToken::GetPinInfo(uint32_t, BlkPinInfoTag*, bool) { return NotSupported("GetPinInfo"); }
KyResult CPivToken::GetDefaultPin(uint32_t, uint32_t*, uint8_t*) { return NotSupported("GetDefaultPin"); }
KyResult CPivToken::InitCardFiles(const uint8_t*, uint32_t, const uint8_t*, uint32_t) { return NotSupported("InitCardFiles"); }
bool CPivToken::PinRef(uint32_t, uint8_t*) { return false; }
bool CPivToken::PinLenAllowed(uint32_t, uint32_t) const { return false; }
bool CPivToken::MgmtKeyLenAllowed(uint8_t, uint32_t) { return false; }
bool CPivToken::CheckNewPinLen(uint32_t, uint32_t) const { return false; }
KyResult CPivToken::MgmtResponse(uint8_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) { return NotSupported("MgmtResponse"); }
KyResult CPivToken::AuthPin_InLock(uint32_t, uint8_t, const uint8_t*, uint32_t) { return NotSupported("AuthPin"); }
KyResult CPivToken::ChangeMgmtKey_InLock(const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint8_t) { return NotSupported("ChangePin"); }
KyResult CPivToken::FillPinInfoFromConfig(uint32_t, BlkPinInfoTag*) { return NotSupported("GetPinInfo"); }
void CPivToken::RefreshDefaultPin() {}
void CPivToken::ClearSessionData() {}

}  // namespace ViZevuDorera
