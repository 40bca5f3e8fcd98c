/*
 * fidolane: the FIDO and OTP device library (libfidolane.so).
 *
 * The 66 exported C functions and the records they fill in caller memory.
 * Shared by the library, its fakes and the desktop program, which binds the
 * functions by name at run time. Every function returns a uint32_t result
 * code (KY_FIDO_*). Every buffer and record is owned by the caller.
 */
#ifndef FIDOLANE_ABI_H
#define FIDOLANE_ABI_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(FIDOLANE_BUILD)
/* Keeps these symbols exported even when the library is compiled with hidden visibility as its
   default. Code that includes the header without FIDOLANE_BUILD gets an empty macro, so the
   declarations stay plain. */
#define FIDOLANE_API __attribute__((visibility("default")))
#else
#define FIDOLANE_API
#endif

/* ---- Result codes ---- */
#define KY_FIDO_OK                      0x00000000u
#define KY_FIDO_ERR_HANDLE              0x00000001u /* handle not open */
#define KY_FIDO_ERR_NOT_SUPPORTED       0x00000002u /* not offered on this device kind */
#define KY_FIDO_ERR_BUFFER_TOO_SMALL    0x00001000u
#define KY_FIDO_ERR_PARAM               0x00001001u
#define KY_FIDO_ERR_TIMEOUT             0x00001010u
#define KY_FIDO_ERR_NOT_ALLOWED         0x00001011u
#define KY_FIDO_ERR_CANCELLED           0x00001012u
#define KY_FIDO_ERR_FP_FULL             0x00002001u
#define KY_FIDO_ERR_FP_VERIFY           0x00002002u
#define KY_FIDO_ERR_SET_PIN             0x00003001u
#define KY_FIDO_ERR_SET_COMPLEX_PIN     0x00003002u
#define KY_FIDO_ERR_PIN_INVALID         0x00003003u
#define KY_FIDO_ERR_PIN_BLOCKED         0x00003004u
#define KY_FIDO_ERR_PIN_POLICY          0x00003005u
#define KY_FIDO_ERR_RESPONSE            0x00008001u /* reply too short, too long or malformed */
/* The low 16 bits are zero, so OR-ing in a two-byte status word loses nothing: 0x6A82 gives
   0xE0616A82. Masking a result with 0xFFFF0000 recognises the family, and masking it with 0xFFFF
   gives the word back. */
#define KY_FIDO_ERR_SW                  0xE0610000u /* OR the card status word */
/* This value has the same upper half as KY_FIDO_ERR_SW (it equals that base OR 0x6FF8), so a test
   for the status-word family matches it too. Compare with this code first where cancellation needs
   its own handling. */
#define KY_FIDO_ERR_HID_CANCELLED       0xE0616FF8u
/* The upper half is 0x8061, not 0xE061, so a masked test for KY_FIDO_ERR_SW does not catch this
   one. */
#define KY_FIDO_ERR_HID_FRAME           0x80619FFBu
/* KyFidoInit: the device configuration file exists but does not parse; the
 * library works on with its built-in device values (the common library's
 * bad-data code). */
#define KY_FIDO_ERR_DEVICE_CONFIG       0xE0600003u

/* ---- Device kinds (KyFidoGetDevType) ---- */
typedef uint8_t KyDevKind;
/* The kinds run from 1 to 4 without a gap, and 0 is no kind. The fuzz seed writer relies on this:
   it loops over 1 to 4, indexes a name table by kind and stores kind - 1 in two bits, so
   renumbering breaks its seeds. */
#define KY_DEVKIND_VENDOR_HID 1u /* the key's vendor HID interface (feature reports) */
#define KY_DEVKIND_FIDO_HID   2u /* the key's FIDO HID interface (CTAPHID) */
#define KY_DEVKIND_KEY_CCID   3u /* the key's own smart-card interface */
#define KY_DEVKIND_READER     4u /* an external PC/SC reader (NFC) */

/* Mode of KyFidoConnectExt that opens any name as an external reader. */
#define KY_CONNECT_MODE_READER 0x80020002

/* ---- Device filters given to KyFidoInit; 0 accepts the device ---- */
typedef uint32_t (*KyHidFilterProc)(uint32_t vidPid); /* vendor id << 16 | product id */
/* An ATR is binary and may hold zero bytes, so its extent comes from atrLen and not from a
   terminator. */
typedef uint32_t (*KyAtrFilterProc)(const uint8_t* atr, uint32_t atrLen);

/* ---- Records (fixed layouts, little-endian host integers) ---- */
#pragma pack(push, 1)

typedef struct BlkFpEntryTag {
    /* The template's number is stored in the entry, so it need not equal the entry's position in
       m_entries. KyFidoFpDelete and KyFidoFpRename take an index of this same width. */
    uint8_t m_u1Index;   /* template index */
    /* 32 bytes of text plus the terminator make 33. The records fuzz harness requires a NUL within
       these 33 bytes for each entry counted in a parsed vendor list. */
    char m_szAlias[33];  /* NUL-terminated, at most 32 bytes of text */
} BlkFpEntryTag;

typedef struct BlkFpEnumInfoTag {
    /* A byte can state up to 255 while the array has 30 places, so code filling the record must
       hold the count to 30 before a reader loops by it. */
    uint8_t m_u1Count;   /* valid entries, at most 30 */
    BlkFpEntryTag m_entries[30];
} BlkFpEnumInfoTag;

typedef struct BlkDevInfoTag {
    /* One byte wide, whereas KyFidoGetDevType writes an int. Passing this field's address there
       would let the write run over the channel and vendor id bytes that follow. */
    uint8_t m_u1TokenType;       /* KyDevKind */
    /* The bits combine: 0x05 means FIDO and CCID without the OTP keyboard. Test single bits and do
       not compare the whole byte. */
    uint8_t m_u1SupportChannel;  /* bit 0 FIDO, bit 1 OTP keyboard, bit 2 CCID */
    /* Vendor and product id are separate here, but the HID filter gets them joined: vendor 0x1234
       and product 0x5678 arrive there as 0x12345678. */
    uint16_t m_u2Vid;
    uint16_t m_u2Pid;
    char m_szDevName[262];
    uint32_t m_u4DevNameLen;
    /* Take the extent from m_u4DevSnLen. A 32-byte serial fills the array, and a string function
       would read on into the length field right behind it. */
    char m_szDevSn[32];          /* not terminated when 32 bytes long */
    uint32_t m_u4DevSnLen;
    uint32_t m_u4CosVersion;     /* three bytes in the low 24 bits */
    uint32_t m_u4DevModel;
    uint8_t m_u1EnableFido;
    uint8_t m_u1EnableOTP;
    /* Nonzero does not mean enabled: 0x80 is switchable but off, 0x81 switchable and on, 0x01 on
       but not switchable. Test bit 0 for the state. */
    uint8_t m_u1EnableCCID;      /* bit 0 enabled; bit 7 switchable */
    uint8_t m_u1EnableFP;
    uint8_t m_u1Fido21;
    uint8_t m_u1FpEnrolled;
    uint8_t m_u1UseNumeric;
    uint8_t m_u1EnableNFC;
    uint8_t m_u1OtpFeature;
    /* Sixteen raw bytes, not text: they may contain zeros and have no terminator. */
    uint8_t m_u1Aaguid[16];
    uint8_t m_u1UserId[16];
    uint8_t m_u1AutoEnter;
    uint8_t m_u1HasConfig;
    uint8_t m_u1LongPress;
    /* Three cases matter: 0x00 when the option is absent, 0x80 when it is present but not
       required, 0x81 when it is present and required. */
    uint8_t m_u1ForceVerify;     /* bit 0 required; bit 7 option present */
    /* This byte and the next three line up in order and width with the four outputs of
       KyOTPGetPinInfo: algorithm, remaining tries, length and maximum tries. */
    uint8_t m_u1PinAlg;
    uint8_t m_u1PinRetry;
    uint8_t m_u1PinLen;
    uint8_t m_u1PinMaxRetry;
    /* The number in a reserved member's name is its offset in the record. These three bytes cover
       365 to 367 and keep m_u1PinFlag at 368. */
    uint8_t m_reserved365[3];
    uint8_t m_u1PinFlag;
    uint8_t m_u1Locked;
    /* 0x80 means the key reported the option as off, while 0x00 means it reported nothing, so a
       plain zero test mixes up neither with on but a nonzero test does. */
    uint8_t m_u1AlwaysUv;        /* bit 7 reported; bit 0 on */
    uint8_t m_reserved371;
    uint32_t m_u4MaxRetry;
    uint32_t m_u4LeftRetry;
    uint32_t m_u4FidoType;
    /* Holds offsets 384 to 387, so the fingerprint list starts at 388. */
    uint32_t m_reserved384;
    BlkFpEnumInfoTag m_fpList;
} BlkDevInfoTag;

#pragma pack(pop)

/* Natural alignment gives these their documented sizes; packing is not needed. */
typedef struct BlkAccInfoTag {
    /* The three texts take 65 + 65 + 18 = 148 bytes, a multiple of four, so the integers follow
       without padding and eight of them end the record at 180. Lengthening a text by one byte
       would move every integer by four. */
    char m_szName[65];
    char m_szIssuer[65];
    char m_szOtp[18];
    int32_t m_nType;       /* 1 TOTP, 0 HOTP */
    /* The codes start at 1, so a zeroed record names no algorithm, although its zero m_nType does
       read as HOTP. */
    int32_t m_nAlgorithm;  /* 1 SHA-1, 2 SHA-256 */
    int32_t m_nStep;
    int32_t m_nDigits;
    int32_t m_nNeedTouch;
    int32_t m_nNextFlag;
    int32_t m_nForbidden;
    int32_t m_nCountdown;
} BlkAccInfoTag;

typedef struct BlkEnumAccInfoTag {
    /* Signed, and not tied to the array by its type: check that it lies between 0 and 100 before
       using it as a loop bound. The whole record is 8 + 100 * 180 = 18008 bytes. */
    int32_t m_nCount;
    int32_t m_nMax;
    BlkAccInfoTag m_accounts[100];
} BlkEnumAccInfoTag;

/* A value may fill all 256 bytes, which leaves no room for a terminator. Read m_u4Len bytes, and
   copy them out with a NUL added before treating them as a string. */
typedef struct BlkDataTag {
    uint8_t m_u1Data[256];
    uint32_t m_u4Len;
} BlkDataTag;

typedef struct BlkCredentialTag {
    BlkDataTag m_rpId;
    BlkDataTag m_userId;
    BlkDataTag m_userIcon;
    BlkDataTag m_userName;
    BlkDataTag m_userDisplayName;
    /* The bytes and length kept here have the shape of the credId and credIdLen arguments of
       KyFidoRemoveCredential. */
    BlkDataTag m_credentialId;
} BlkCredentialTag;

/* 8 + 300 * 1560 makes 468008 bytes, close to half a megabyte, so allocate it on the heap rather
   than on a thread's stack. */
typedef struct BlkEnumCredentialsTag {
    uint32_t m_u4Existing;
    uint32_t m_u4Remaining;
    BlkCredentialTag m_credentials[300];
} BlkEnumCredentialsTag;

/* ---- Device and library ---- */
FIDOLANE_API uint32_t KyFidoInit(KyHidFilterProc hidFilter, KyAtrFilterProc atrFilter);
FIDOLANE_API uint32_t KyFidoEnumDev(char* names, uint32_t* len);
FIDOLANE_API uint32_t KyFidoConnect(const char* name, void** phDev);
/* The mode is an int, and KY_CONNECT_MODE_READER has its top bit set, so it arrives as
   -2147352574. Compare it as an unsigned value or with the macro itself, not with a test for a
   positive mode. */
FIDOLANE_API uint32_t KyFidoConnectExt(const char* name, void** phDev, int mode);
FIDOLANE_API uint32_t KyFidoDisconnect(void* hDev);
/* With neither a handle nor an output, this form can answer through its result code alone;
   KyFidoCheckStateH takes a handle and reports a separate state. */
FIDOLANE_API uint32_t KyFidoCheckState(void);
FIDOLANE_API uint32_t KyFidoCheckStateH(void* hDev, uint32_t* state);
FIDOLANE_API uint32_t KyFidoGetDevType(void* hDev, int* kind);
/* No record size is passed, so caller and library must agree on the 1409-byte layout beforehand. */
FIDOLANE_API uint32_t KyFidoGetDevInfo(void* hDev, BlkDevInfoTag* info);
FIDOLANE_API uint32_t KyFidoSetting(void* hDev, int fido, int otp, int ccid);
FIDOLANE_API uint32_t KyFidoConfig(void* hDev, int item, int autoEnter, int numeric);
FIDOLANE_API uint32_t KyFidoResetPivPGP(void* hDev);
FIDOLANE_API uint32_t KyGetAppletState(void* hDev, uint8_t* piv, uint8_t* pgp);
FIDOLANE_API uint32_t KySetAppletState(void* hDev, uint8_t piv, uint8_t pgp);
FIDOLANE_API uint32_t KyEnableAppletSet(void* hDev, uint8_t* flag);
FIDOLANE_API uint32_t KyQRDecode(const char* imagePath, char* result, uint32_t* len);

/* ---- FIDO PIN, reset and options ---- */
FIDOLANE_API uint32_t KyFidoReset(void* hDev);
FIDOLANE_API uint32_t KyFidoSetPin(void* hDev, const uint8_t* pin, uint32_t len);
FIDOLANE_API uint32_t KyFidoChangePin(void* hDev, const uint8_t* oldPin, uint32_t oldLen,
                                      const uint8_t* newPin, uint32_t newLen);
FIDOLANE_API uint32_t KyFidoVerifyPin(void* hDev, const uint8_t* pin, uint32_t len,
                                      uint8_t* token, uint32_t* tokenLen);
/* The spelling is part of the binary interface: the desktop program looks the function up by this
   exact name, so changing it here alone would make that lookup fail. */
FIDOLANE_API uint32_t KyFidoVefifyPinWithPermission(void* hDev, const uint8_t* pin, uint32_t len,
                                                    uint8_t* token, uint32_t* tokenLen);
FIDOLANE_API uint32_t KyFidoVerifyFpWithPermission(void* hDev, uint8_t* token, uint32_t* tokenLen);
FIDOLANE_API uint32_t KyFidoSetUv(void* hDev);
FIDOLANE_API uint32_t KyFidoSetUvState(void* hDev, const uint8_t* token, uint32_t tokenLen);
FIDOLANE_API uint32_t FidoSetMinPinLen(void* hDev, int len, const uint8_t* token, uint32_t tokenLen);
FIDOLANE_API uint32_t FidoSetMixMinPinLen(void* hDev, int len, const uint8_t* token, uint32_t tokenLen);
FIDOLANE_API uint32_t FidoGetMinPinLen(void* hDev, int* len);
FIDOLANE_API uint32_t FidoSetComplexPin(void* hDev, int enable);
FIDOLANE_API uint32_t FidoGetComplexPinStatus(void* hDev, uint8_t* status);
FIDOLANE_API uint32_t KyFidoEnumCredential(void* hDev, const uint8_t* pin, uint32_t len,
                                           BlkEnumCredentialsTag* list);
FIDOLANE_API uint32_t KyFidoRemoveCredential(void* hDev, const uint8_t* pin, uint32_t len,
                                             const uint8_t* credId, uint32_t credIdLen);

/* ---- Fingerprints ---- */
FIDOLANE_API uint32_t KyFidoFpEnroll(void* hDev, uint8_t index, const char* alias,
                                     const uint8_t* token, uint32_t tokenLen);
FIDOLANE_API uint32_t KyFidoFpGetEnrollState(void* hDev, uint8_t* state);
FIDOLANE_API uint32_t KyFidoFpVerify(void* hDev, uint8_t* out, uint32_t* outLen, uint32_t* extra);
FIDOLANE_API uint32_t KyFidoFpDelete(void* hDev, uint8_t index, const uint8_t* token, uint32_t tokenLen);
FIDOLANE_API uint32_t KyFidoFpRename(void* hDev, uint8_t index, const char* name,
                                     const uint8_t* token, uint32_t tokenLen);
FIDOLANE_API uint32_t KyFidoFpEnum(void* hDev, BlkFpEnumInfoTag* list, const uint8_t* token,
                                   uint32_t tokenLen);
FIDOLANE_API uint32_t KyFidoFpGetInfo(void* hDev, uint32_t* a, uint32_t* b, int* c);
FIDOLANE_API uint32_t KyFidoFpCancel(void* hDev, int mode);
FIDOLANE_API uint32_t KyFidoFpEnrollWithNoToken(void* hDev);

/* ---- HID-HOTP seed and keyboard settings ---- */
FIDOLANE_API uint32_t KyFidoGenSeed(void* hDev, char* seed, uint32_t* len, bool bHex);
/* textLen counts characters of text, not seed bytes: a 20-byte seed is 32 base32 characters. */
FIDOLANE_API uint32_t KyFidoFlashSeed(void* hDev, const char* base32, uint32_t textLen, uint32_t flags);
/* bHex tells how the text is to be read, which changes the length for the same seed: 20 bytes are
   40 hex characters but 32 in base32. */
FIDOLANE_API uint32_t KyFidoFlashSeedExt(void* hDev, const char* seed, uint32_t textLen, int bHex,
                                         uint32_t flags);
FIDOLANE_API uint32_t KyFidoDelSeed(void* hDev);
FIDOLANE_API uint32_t KyFidoEnableAutoEnter(void* hDev, int enable);
FIDOLANE_API uint32_t KyFidoSetNumeric(void* hDev, int enable);

/* ---- OTP accounts ---- */
FIDOLANE_API uint32_t KyOTPReadAccount(void* hDev, BlkEnumAccInfoTag* list, int* count);
FIDOLANE_API uint32_t KyOTPAddAccount(void* hDev, const char* name, const char* issuer,
                                      const char* base32Secret, int type, int alg, int period,
                                      int digits, int needTouch);
/* No lengths are passed, so name, issuer and secret must be NUL-terminated. */
FIDOLANE_API uint32_t KyOTPAddAccountExt(void* hDev, const char* name, const char* issuer,
                                         const char* secret, int bHex, int type, int alg,
                                         int period, int digits, int needTouch);
/* An account is addressed by its name and issuer together, not by its position in a list read
   earlier. */
FIDOLANE_API uint32_t KyOTPDeleteAccount(void* hDev, const char* name, const char* issuer);
/* The call has no argument for the room behind code, so the caller must provide enough. The
   account record gives a code 18 bytes in m_szOtp. */
FIDOLANE_API uint32_t KyOTPRefreshToken(void* hDev, const char* name, const char* issuer,
                                        int period, char* code);
/* There is no period here because HOTP codes advance by a counter and not by time. */
FIDOLANE_API uint32_t KyOTPRefreshHOTPToken(void* hDev, const char* name, const char* issuer,
                                            char* code);
FIDOLANE_API uint32_t KyOTPReset(void* hDev);
FIDOLANE_API uint32_t KyOTPSetFpVerifyState(void* hDev, const uint8_t* token, uint32_t tokenLen,
                                            int state);
FIDOLANE_API uint32_t KyOTPCheckExpire(void* hDev, int* state);
FIDOLANE_API uint32_t KyFidoGetTOTPInfo(void* hDev, uint32_t* a, uint32_t* b);

/* ---- OTP protection ----
 * A NULL or empty password (old or new) to KyOTPChangePin, KyOTPVerifyPin,
 * KyOTPDeletePin and KyOTPSetFpAuthState gives KY_FIDO_ERR_PARAM, with
 * nothing sent to the key. */
FIDOLANE_API uint32_t KyOTPSetPin(void* hDev, const uint8_t* pin, uint32_t len);
FIDOLANE_API uint32_t KyOTPChangePin(void* hDev, const uint8_t* oldPin, uint32_t oldLen,
                                     const uint8_t* newPin, uint32_t newLen);
FIDOLANE_API uint32_t KyOTPVerifyPin(void* hDev, const uint8_t* pin, uint32_t len);
FIDOLANE_API uint32_t KyOTPDeletePin(void* hDev, const uint8_t* pin, uint32_t len);
FIDOLANE_API uint32_t KyOTPLock(void* hDev);
FIDOLANE_API uint32_t KyOTPGetFpState(void* hDev, uint8_t* hasFp, uint32_t* maxRetry);
FIDOLANE_API uint32_t KyOTPGetFpAuthState(void* hDev, uint8_t* state);
FIDOLANE_API uint32_t KyOTPSetFpAuthState(void* hDev, uint8_t enable, const uint8_t* pin, uint32_t len);
FIDOLANE_API uint32_t KyOTPFpVerify(void* hDev);
FIDOLANE_API uint32_t KyOTPGetPinInfo(void* hDev, uint8_t* algId, uint8_t* remain, uint8_t* pinLen,
                                      uint8_t* maxRetry);

#ifdef __cplusplus
} /* extern "C" */

#include <cstddef>
/* Library and program are built separately and share these records as raw memory, so a changed
   layout must stop the build instead of shifting fields at run time. The checks stand after the
   extern "C" block because a C++ standard header should not be included inside one. */
static_assert(sizeof(BlkFpEntryTag) == 34, "BlkFpEntryTag layout");
static_assert(sizeof(BlkFpEnumInfoTag) == 1021, "BlkFpEnumInfoTag layout");
static_assert(offsetof(BlkFpEnumInfoTag, m_entries) == 1, "BlkFpEnumInfoTag layout");
static_assert(sizeof(BlkDevInfoTag) == 1409, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u1SupportChannel) == 1, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u2Vid) == 2, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u2Pid) == 4, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_szDevName) == 6, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u4DevNameLen) == 268, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_szDevSn) == 272, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u4DevSnLen) == 304, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u4CosVersion) == 308, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u4DevModel) == 312, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u1EnableFido) == 316, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u1EnableOTP) == 317, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u1EnableCCID) == 318, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u1EnableFP) == 319, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u1Fido21) == 320, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u1FpEnrolled) == 321, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u1UseNumeric) == 322, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u1EnableNFC) == 323, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u1OtpFeature) == 324, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u1Aaguid) == 325, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u1UserId) == 341, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u1AutoEnter) == 357, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u1HasConfig) == 358, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u1LongPress) == 359, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u1ForceVerify) == 360, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u1PinAlg) == 361, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u1PinRetry) == 362, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u1PinLen) == 363, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u1PinMaxRetry) == 364, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u1PinFlag) == 368, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u1Locked) == 369, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u1AlwaysUv) == 370, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u4MaxRetry) == 372, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u4LeftRetry) == 376, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_u4FidoType) == 380, "BlkDevInfoTag layout");
static_assert(offsetof(BlkDevInfoTag, m_fpList) == 388, "BlkDevInfoTag layout");
static_assert(sizeof(BlkAccInfoTag) == 180, "BlkAccInfoTag layout");
static_assert(offsetof(BlkAccInfoTag, m_szIssuer) == 65, "BlkAccInfoTag layout");
static_assert(offsetof(BlkAccInfoTag, m_szOtp) == 130, "BlkAccInfoTag layout");
static_assert(offsetof(BlkAccInfoTag, m_nType) == 148, "BlkAccInfoTag layout");
static_assert(offsetof(BlkAccInfoTag, m_nCountdown) == 176, "BlkAccInfoTag layout");
static_assert(sizeof(BlkEnumAccInfoTag) == 18008, "BlkEnumAccInfoTag layout");
static_assert(offsetof(BlkEnumAccInfoTag, m_accounts) == 8, "BlkEnumAccInfoTag layout");
static_assert(sizeof(BlkDataTag) == 260, "BlkDataTag layout");
static_assert(offsetof(BlkDataTag, m_u4Len) == 256, "BlkDataTag layout");
static_assert(sizeof(BlkCredentialTag) == 1560, "BlkCredentialTag layout");
static_assert(sizeof(BlkEnumCredentialsTag) == 468008, "BlkEnumCredentialsTag layout");
static_assert(offsetof(BlkEnumCredentialsTag, m_credentials) == 8, "BlkEnumCredentialsTag layout");
#else
/* The C branch checks four total sizes and no offsets, so two swapped fields of equal width would
   be noticed by the C++ checks alone. */
_Static_assert(sizeof(BlkFpEnumInfoTag) == 1021, "BlkFpEnumInfoTag layout");
_Static_assert(sizeof(BlkDevInfoTag) == 1409, "BlkDevInfoTag layout");
_Static_assert(sizeof(BlkEnumAccInfoTag) == 18008, "BlkEnumAccInfoTag layout");
_Static_assert(sizeof(BlkEnumCredentialsTag) == 468008, "BlkEnumCredentialsTag layout");
#endif

#endif /* FIDOLANE_ABI_H */
