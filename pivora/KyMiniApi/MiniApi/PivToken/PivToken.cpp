// CPivToken: the object, its connection, properties and device information,
// and the container map cache in the shared block.
#include "PivToken.h"

#include "MiniResult.h"

namespace ViZevuDorera {

CPivToken::CPivToken() = default;
CPivToken::~CPivToken() = default;
CTokenBase* CPivToken::Create() { return nullptr; }
KyResult CPivToken::Connect(IDevice*, PFN_MINI_EVENT_CALLBACK) { return NotSupported("Connect"); }
KyResult CPivToken::Disconnect() { return KY_OK; }
KyResult CPivToken::OnDataChange(uint32_t) { return KY_OK; }
KyResult CPivToken::SetProperty(uint32_t, const void*, uint32_t, uint32_t) { return NotSupported("SetProperty"); }
KyResult CPivToken::GetProperty(uint32_t, void*, uint32_t*, uint32_t) { return NotSupported("GetProperty"); }
KyResult CPivToken::GetDevInfo(BlkPivDevInfoTag*) { return NotSupported("GetDevInfo"); }
KyResult CPivToken::ReadContainerCert(uint8_t, uint32_t, bool, uint8_t*, uint32_t*) { return NotSupported("ReadContainerCert"); }
KyResult CPivToken::WriteContainerCert(uint8_t, uint32_t, bool, const uint8_t*, uint32_t) { return NotSupported("WriteContainerCert"); }
KyResult CPivToken::FindCntByKeyRef(uint8_t, ContainerRecord*, uint8_t*) { return NotSupported("FindCntByKeyRef"); }
KyResult CPivToken::GetCntRecord(uint8_t, ContainerRecord*) { return NotSupported("GetCntRecord"); }
KyResult CPivToken::CopyCntMap(uint32_t*, ContainerRecord*) { return NotSupported("CopyCntMap"); }
KyResult CPivToken::WriteCntMap(uint32_t, const ContainerRecord*) { return NotSupported("WriteCntMap"); }
KyResult CPivToken::SetCntRecord(uint8_t, const ContainerRecord*) { return NotSupported("SetCntRecord"); }
KyResult CPivToken::SetCntKeyInfo(uint8_t, const KeyInfo*, const KeyInfo*) { return NotSupported("SetCntKeyInfo"); }
void CPivToken::EnsureDefaultCnt() {}
void CPivToken::ClearCntMap() {}
bool CPivToken::GetFreePivKeyId(uint32_t, uint8_t*, uint8_t, const ContainerRecord*, uint32_t) { return false; }
bool CPivToken::KeyToPivAlg(uint32_t, uint32_t, uint8_t*) { return false; }
void CPivToken::PubKeyRecordToBlob(KyKeyBlob*, const uint8_t*) {}
KyResult CPivToken::DeleteKeyObject(uint8_t, const KeyInfo*) { return NotSupported("DeleteKeyObject"); }
KyResult CPivToken::IsCardInitialized(bool*) { return NotSupported("IsCardInitialized"); }
KyResult CPivToken::LoadCntMap_InLock() { return NotSupported("LoadCntMap"); }
KyResult CPivToken::StoreCntMap_InLock() { return NotSupported("StoreCntMap"); }
void CPivToken::LoadConfirmLibrary() {}
KyResult CPivToken::DevInfoFlags_InLock(BlkPivDevInfoTag*) { return NotSupported("GetDevInfo"); }

}  // namespace ViZevuDorera
