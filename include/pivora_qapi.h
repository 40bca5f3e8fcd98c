/*
 * pivora: the app interface of the smart-card middleware (libpivora.so).
 *
 * The 24 exported functions the desktop program binds by name at run time
 * (MiniAcquireContext and the 23 Q_ functions) and the four records they
 * fill in caller memory. Shared by the library, its fakes and the program's
 * middleware client. C++ only: several exports take references, which cross
 * the C interface as pointers.
 *
 * Every function returns a uint32_t result code (0 success, 0xE060xxxx
 * failures, 0xE0610000 | SW for a card status word). Every buffer and record
 * is owned by the caller. Lengths are uint32_t on every side.
 */
#ifndef PIVORA_QAPI_H
#define PIVORA_QAPI_H

#include <stddef.h>
#include <stdint.h>

#ifndef __cplusplus
#error "pivora_qapi.h is a C++ header"
#endif

#if defined(PIVORA_BUILD)
#define PIVORA_API __attribute__((visibility("default")))
#else
#define PIVORA_API
#endif

namespace ViZevuDorera {
class IMiniToken; /* a card; opaque to the program, reference counted */
class IMiniApi;   /* a token manager */
}  // namespace ViZevuDorera

/* The only interface version MiniAcquireContext and Q_MiniAcquireContext take. */
#define KY_MINIAPI_VERSION 0x01010001u

/* Device events handed to PFN_MINI_EVENT_CALLBACK. */
#define KY_DEVICE_ARRIVED      1u
#define KY_DEVICE_REMOVED      4u
#define KY_EVENT_PERSONALIZED  0x10u
#define KY_EVENT_LABEL         0x20u
#define KY_EVENT_OBJECTS       0x40u
#define KY_EVENT_PIN           0x80u
#define KY_EVENT_LOGOUT        0x100u

/* PIN identifiers. KY_PIN_ID_ADMIN values cross as hexadecimal text. */
#define KY_PIN_ID_USER  2
#define KY_PIN_ID_ADMIN 4
#define KY_PIN_ID_PUK   8

/* Through MiniAcquireContext the callee receives one reference on the token
 * and must release it. Through Q_MiniAcquireContext it receives none: the
 * token stays valid for the call, and Q_SetMiniToken keeps its own
 * reference on the current token. The result is ignored. */
typedef uint32_t (*PFN_MINI_EVENT_CALLBACK)(ViZevuDorera::IMiniToken* token, uint32_t event);

/* ---- Records (packed, little-endian; texts NUL-terminated, 8-bit) ---- */
#pragma pack(push, 1)

/* Filled by Q_CertParse. */
struct BlkEasyCertInfoTag {
    uint8_t m_u1Serial[32];      /* value bytes of the serial INTEGER */
    char m_szNotBefore[32];      /* local time, "YYYYMMDDhhmmss" */
    char m_szNotAfter[32];
    char m_szIssuer[256];        /* distinguished name as text */
    char m_szSubject[256];
};

/* Filled by Q_GetDevInfo; m_u4Version must be 0 on input. */
struct BlkPivDevInfoTag {
    uint32_t m_u4Version;
    uint32_t m_u4Flags;          /* PKCS#11 CK_TOKEN_INFO flag values */
    uint32_t m_u4TokenType;      /* 1 file-system token, 2 PIV token */
    uint16_t m_u2HwVersion;
    uint16_t m_u2FwVersion;
    char m_szDevCode[9];         /* 8 hexadecimal digits */
    char m_szSerial[33];
    char m_szLabel[65];
    char m_szManufacturer[129];
    char m_szModel[129];
    uint32_t m_u4TotalMemory;
    uint32_t m_u4FreeMemory;
    uint32_t m_u4MaxContainers;
    uint32_t m_u4FreeContainers;
    uint8_t m_u1VendorInfo[16];
    uint8_t m_u1Reserved[3];
};

/* Filled by Q_PivGetPinInfo. */
struct BlkPinInfoTag {
    uint8_t m_u1Reserved;
    uint8_t m_u1PinKind;         /* 1 PIN text (user PIN, PUK), 0 management key */
    uint32_t m_u4MaxLen;
    uint32_t m_u4MinLen;
    uint32_t m_u4MaxRetry;
    uint32_t m_u4Remaining;
    uint8_t m_u1IsDefault;       /* 1 while the value is the default one */
    uint8_t m_u1DefaultPin[64];
    uint32_t m_u4DefaultPinLen;
};

/* Filled by Q_CntGetInfoExt. */
struct BlkCntCertInfoTag {
    uint8_t m_u1KeyId;           /* PIV key reference of the slot */
    uint8_t m_u1Reserved1[3];
    uint32_t m_u4CertLen;        /* 0: no certificate */
    char m_szCntName[40];        /* container name (GUID text) */
    uint8_t m_u1Cert[4096];      /* DER */
    uint32_t m_u4KeyFlags;       /* bit 0: a key is present */
    uint32_t m_u4AlgId;          /* KyKeyType: 1 RSA, 259 P-256, 260 P-384 */
    uint32_t m_u4KeyLen;         /* bytes: RSA modulus, or curve coordinate */
    uint32_t m_u4CertLen2;       /* the certificate length again */
    uint8_t m_u1KeyId2;          /* the key reference again */
    uint8_t m_u1Reserved2[3];
};

#pragma pack(pop)

static_assert(sizeof(BlkEasyCertInfoTag) == 608, "BlkEasyCertInfoTag layout");
static_assert(offsetof(BlkEasyCertInfoTag, m_szNotBefore) == 32, "BlkEasyCertInfoTag layout");
static_assert(offsetof(BlkEasyCertInfoTag, m_szNotAfter) == 64, "BlkEasyCertInfoTag layout");
static_assert(offsetof(BlkEasyCertInfoTag, m_szIssuer) == 96, "BlkEasyCertInfoTag layout");
static_assert(offsetof(BlkEasyCertInfoTag, m_szSubject) == 352, "BlkEasyCertInfoTag layout");

static_assert(sizeof(BlkPivDevInfoTag) == 416, "BlkPivDevInfoTag layout");
static_assert(offsetof(BlkPivDevInfoTag, m_u4Flags) == 4, "BlkPivDevInfoTag layout");
static_assert(offsetof(BlkPivDevInfoTag, m_u4TokenType) == 8, "BlkPivDevInfoTag layout");
static_assert(offsetof(BlkPivDevInfoTag, m_u2HwVersion) == 12, "BlkPivDevInfoTag layout");
static_assert(offsetof(BlkPivDevInfoTag, m_u2FwVersion) == 14, "BlkPivDevInfoTag layout");
static_assert(offsetof(BlkPivDevInfoTag, m_szDevCode) == 16, "BlkPivDevInfoTag layout");
static_assert(offsetof(BlkPivDevInfoTag, m_szSerial) == 25, "BlkPivDevInfoTag layout");
static_assert(offsetof(BlkPivDevInfoTag, m_szLabel) == 58, "BlkPivDevInfoTag layout");
static_assert(offsetof(BlkPivDevInfoTag, m_szManufacturer) == 123, "BlkPivDevInfoTag layout");
static_assert(offsetof(BlkPivDevInfoTag, m_szModel) == 252, "BlkPivDevInfoTag layout");
static_assert(offsetof(BlkPivDevInfoTag, m_u4TotalMemory) == 381, "BlkPivDevInfoTag layout");
static_assert(offsetof(BlkPivDevInfoTag, m_u4FreeMemory) == 385, "BlkPivDevInfoTag layout");
static_assert(offsetof(BlkPivDevInfoTag, m_u4MaxContainers) == 389, "BlkPivDevInfoTag layout");
static_assert(offsetof(BlkPivDevInfoTag, m_u4FreeContainers) == 393, "BlkPivDevInfoTag layout");
static_assert(offsetof(BlkPivDevInfoTag, m_u1VendorInfo) == 397, "BlkPivDevInfoTag layout");
static_assert(offsetof(BlkPivDevInfoTag, m_u1Reserved) == 413, "BlkPivDevInfoTag layout");

static_assert(sizeof(BlkPinInfoTag) == 87, "BlkPinInfoTag layout");
static_assert(offsetof(BlkPinInfoTag, m_u1PinKind) == 1, "BlkPinInfoTag layout");
static_assert(offsetof(BlkPinInfoTag, m_u4MaxLen) == 2, "BlkPinInfoTag layout");
static_assert(offsetof(BlkPinInfoTag, m_u4MinLen) == 6, "BlkPinInfoTag layout");
static_assert(offsetof(BlkPinInfoTag, m_u4MaxRetry) == 10, "BlkPinInfoTag layout");
static_assert(offsetof(BlkPinInfoTag, m_u4Remaining) == 14, "BlkPinInfoTag layout");
static_assert(offsetof(BlkPinInfoTag, m_u1IsDefault) == 18, "BlkPinInfoTag layout");
static_assert(offsetof(BlkPinInfoTag, m_u1DefaultPin) == 19, "BlkPinInfoTag layout");
static_assert(offsetof(BlkPinInfoTag, m_u4DefaultPinLen) == 83, "BlkPinInfoTag layout");

static_assert(sizeof(BlkCntCertInfoTag) == 4164, "BlkCntCertInfoTag layout");
static_assert(offsetof(BlkCntCertInfoTag, m_u4CertLen) == 4, "BlkCntCertInfoTag layout");
static_assert(offsetof(BlkCntCertInfoTag, m_szCntName) == 8, "BlkCntCertInfoTag layout");
static_assert(offsetof(BlkCntCertInfoTag, m_u1Cert) == 48, "BlkCntCertInfoTag layout");
static_assert(offsetof(BlkCntCertInfoTag, m_u4KeyFlags) == 4144, "BlkCntCertInfoTag layout");
static_assert(offsetof(BlkCntCertInfoTag, m_u4AlgId) == 4148, "BlkCntCertInfoTag layout");
static_assert(offsetof(BlkCntCertInfoTag, m_u4KeyLen) == 4152, "BlkCntCertInfoTag layout");
static_assert(offsetof(BlkCntCertInfoTag, m_u4CertLen2) == 4156, "BlkCntCertInfoTag layout");
static_assert(offsetof(BlkCntCertInfoTag, m_u1KeyId2) == 4160, "BlkCntCertInfoTag layout");
static_assert(offsetof(BlkCntCertInfoTag, m_u1Reserved2) == 4161, "BlkCntCertInfoTag layout");

extern "C" {

/* ---- Token manager (the one entry into the token layer) ---- */
PIVORA_API uint32_t MiniAcquireContext(uint32_t version, bool devDetect,
                                       PFN_MINI_EVENT_CALLBACK pfnCallback,
                                       ViZevuDorera::IMiniApi** out);

/* ---- Device handling ---- */
PIVORA_API uint32_t Q_MiniAcquireContext(uint32_t version, bool devDetect,
                                         PFN_MINI_EVENT_CALLBACK pfnCallback);
PIVORA_API uint32_t Q_MiniDetectChange(void);
/* list has room for 32; the listed tokens carry no reference for the caller
 * (they live as long as the manager holds their card). */
PIVORA_API uint32_t Q_MiniListDevice(ViZevuDorera::IMiniToken** list, uint32_t& count);
/* Makes the token current (null clears it); returns 0. */
PIVORA_API uint32_t Q_SetMiniToken(ViZevuDorera::IMiniToken* token);
PIVORA_API uint32_t Q_CertParse(const uint8_t* cert, uint32_t certLen, BlkEasyCertInfoTag* out);
/* Keeps the user's certificate store in step with the card. */
PIVORA_API uint32_t Q_HandlePivDevChange(bool present);

/* ---- Information ---- */
PIVORA_API uint32_t Q_GetDevInfo(BlkPivDevInfoTag& info);
PIVORA_API uint32_t Q_CntGetInfoExt(uint8_t u1Slot, BlkCntCertInfoTag& info);
PIVORA_API uint32_t Q_PivGetPinInfo(int pinId, BlkPinInfoTag& info);
/* out (room for 129 bytes, never more written): for KY_PIN_ID_ADMIN upper-case
 * hexadecimal text and a NUL, else the bytes. */
PIVORA_API uint32_t Q_PivGetDefaultPin(int pinId, int* len, char* out);

/* ---- PINs (PIN and PUK values as their bytes; the management key as hex text) ---- */
PIVORA_API uint32_t Q_PivAuthPin(int pinId, const char* pin);
PIVORA_API uint32_t Q_PivChangePin(int pinId, const char* oldPin, const char* newPin,
                                   uint8_t u1AuthAlgId);
PIVORA_API uint32_t Q_PivUnblock(int pinId, const uint8_t* puk, uint32_t pukLen,
                                 const uint8_t* newPin, uint32_t newPinLen);
PIVORA_API uint32_t Q_FormatDev(void);

/* ---- Biometrics ---- */
PIVORA_API uint32_t Q_PivGetBiomericsAuthState(int* state);
PIVORA_API uint32_t Q_PivSetBiomericsAuthState(int state, const char* pin);
/* outHex: the session data as upper-case hexadecimal text and a NUL. */
PIVORA_API uint32_t Q_AuthFingerprint(char* outHex);
/* May be called on another thread while Q_AuthFingerprint runs. */
PIVORA_API uint32_t Q_CancelAuthFingerprint(void);

/* ---- Keys, certificates and requests ---- */
/* type 1 the key, 2 the certificate, 3 both. */
PIVORA_API uint32_t Q_DeletePivCert(uint8_t u1Slot, int type);
/* A policy of -1 means none is given. */
PIVORA_API uint32_t Q_PivImportPfx(uint8_t u1Slot, const char* pfxPath, const char* password,
                                   int nBioPolicy, int nPinPolicy);
PIVORA_API uint32_t Q_PivImportOtherCert(uint8_t u1Slot, const uint8_t* cert, uint32_t certLen,
                                         const uint8_t* key, uint32_t keyLen,
                                         int nBioPolicy, int nPinPolicy);
/* type 1 key only, 2 with a self-signed certificate, 3 with a PKCS#10 request
 * (Base64 into out, a zero-filled buffer of at least 4096 bytes: at most 4095
 * characters are written, without a NUL); algType 1-4 RSA-1024 to RSA-4096,
 * 5-6 P-256, P-384 (7, P-521, is refused). With nPinPolicy 3 the key is
 * unlocked before it signs by pin: the user PIN (fewer than 32 characters) or
 * the 32 hexadecimal digits of Q_AuthFingerprint's session data. */
PIVORA_API uint32_t Q_PivGenerateKey(uint8_t u1Slot, int type, int algType, const char* subject,
                                     const char* endDate, char* out, int nBioPolicy,
                                     int nPinPolicy, const char* pin);
/* type 1 the public key, 2 the certificate, as Base64 without a NUL into a
 * zero-filled buffer of at least 4096 bytes (at most 4095 characters written). */
PIVORA_API uint32_t Q_PivReadCert(uint8_t u1Slot, int type, char* out);

}  // extern "C"

#endif /* PIVORA_QAPI_H */
