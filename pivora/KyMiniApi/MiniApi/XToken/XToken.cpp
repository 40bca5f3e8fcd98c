// CxToken: the object, its connection, properties and device information.
#include "XToken.h"

namespace ViZevuDorera {

CxToken::CxToken() = default;

CxToken::~CxToken()
{
    Disconnect();
}

CTokenBase* CxToken::Create()
{
    return new CxToken();
}

KyResult CxToken::Connect(IDevice*, PFN_MINI_EVENT_CALLBACK)
{
    return NotSupported("Connect");
}

KyResult CxToken::SetProperty(uint32_t, const void*, uint32_t, uint32_t)
{
    return NotSupported("SetProperty");
}

KyResult CxToken::Disconnect()
{
    return NotSupported("Disconnect");
}

KyResult CxToken::GetProperty(uint32_t, void*, uint32_t*, uint32_t)
{
    return NotSupported("GetProperty");
}

KyResult CxToken::GetDevInfo(BlkPivDevInfoTag*)
{
    return NotSupported("GetDevInfo");
}

KyResult CxToken::FormatDev(const char*, const uint8_t*, uint32_t, const uint8_t*, uint32_t)
{
    return NotSupported("FormatDev");
}

KyResult CxToken::Personalize(const uint8_t*, uint32_t)
{
    return NotSupported("Personalize");
}

KyResult CxToken::AuthPin(uint32_t, const uint8_t*, uint32_t)
{
    return NotSupported("AuthPin");
}

KyResult CxToken::AuthResponse(uint32_t, const uint8_t*, uint32_t)
{
    return NotSupported("AuthResponse");
}

KyResult CxToken::ChangePin(uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint32_t, uint8_t)
{
    return NotSupported("ChangePin");
}

KyResult CxToken::UnblockPin(uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint32_t)
{
    return NotSupported("UnblockPin");
}

KyResult CxToken::ChangePinResponse(uint32_t, const uint8_t*, uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t)
{
    return NotSupported("ChangePinResponse");
}

KyResult CxToken::DeAuth(uint32_t)
{
    return NotSupported("DeAuth");
}

KyResult CxToken::GetAuthState(uint32_t*)
{
    return NotSupported("GetAuthState");
}

KyResult CxToken::GetPinInfo(uint32_t, BlkPinInfoTag*, bool)
{
    return NotSupported("GetPinInfo");
}

KyResult CxToken::MDCreateDirectory(const char*, uint32_t)
{
    return NotSupported("MDCreateDirectory");
}

KyResult CxToken::MDDeleteDirectory(const char*)
{
    return NotSupported("MDDeleteDirectory");
}

KyResult CxToken::MDCreateFile(const char*, const char*, uint32_t, uint32_t)
{
    return NotSupported("MDCreateFile");
}

KyResult CxToken::MDDeleteFile(const char*, const char*)
{
    return NotSupported("MDDeleteFile");
}

KyResult CxToken::MDReadFile(const char*, const char*, uint8_t*, uint32_t*)
{
    return NotSupported("MDReadFile");
}

KyResult CxToken::MDWriteFile(const char*, const char*, const uint8_t*, uint32_t)
{
    return NotSupported("MDWriteFile");
}

KyResult CxToken::MDGetFileInfo(const char*, const char*, uint32_t*, uint32_t*)
{
    return NotSupported("MDGetFileInfo");
}

KyResult CxToken::MDEnumFiles(const char*, char*, uint32_t*)
{
    return NotSupported("MDEnumFiles");
}

KyResult CxToken::UpdateCardcf(bool, bool, bool)
{
    return NotSupported("UpdateCardcf");
}

}  // namespace ViZevuDorera
