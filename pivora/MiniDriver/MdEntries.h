// The minidriver's inside: every CARD_DATA entry point, the context record
// that CardAcquireContext hangs on the table, and the helpers the entry points
// share (token of a context, error map, copy-out, key-spec table, roles).
//
// The code lives in namespace kymd::pivora, so DWORD and the other interface
// names are the 32-bit ones of kyplat_minidriver.h, never pcsc-lite's.
//
// The table (MDFillEntries) takes each entry point's address, so an entry
// whose definition is missing from the build (or defined with other types,
// which makes it an overload) is a link error of the library, never a null
// entry. Define an entry in this namespace with exactly the declared signature.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "KyCommon.h"
#include "KyGuard.h"
#include "MiniApi_i.h"
#include "MiniResult.h"
#include "kyplat_minidriver.h"

// The one export.
extern "C" PIVORA_API kymd::DWORD CardAcquireContext(kymd::CARD_DATA* pCardData, kymd::DWORD dwFlags);

namespace kymd::pivora {

using ViZevuDorera::IMiniToken;

#define MD_ENTRY __attribute__((visibility("hidden")))

// ---- context, properties, key sizes -------------------------------------
MD_ENTRY DWORD CardDeleteContext(CARD_DATA* pCardData);
MD_ENTRY DWORD CardQueryCapabilities(CARD_DATA* pCardData, CARD_CAPABILITIES* pCardCapabilities);
MD_ENTRY DWORD CardQueryKeySizes(CARD_DATA* pCardData, DWORD dwKeySpec, DWORD dwFlags, CARD_KEY_SIZES* pKeySizes);
MD_ENTRY DWORD CardGetProperty(CARD_DATA* pCardData, LPCWSTR wszProperty, PBYTE pbData, DWORD cbData,
                               PDWORD pdwDataLen, DWORD dwFlags);
MD_ENTRY DWORD CardSetProperty(CARD_DATA* pCardData, LPCWSTR wszProperty, PBYTE pbData, DWORD cbDataLen,
                               DWORD dwFlags);

// ---- PIN and challenge authentication ------------------------------------
MD_ENTRY DWORD CardAuthenticatePin(CARD_DATA* pCardData, LPWSTR pwszUserId, PBYTE pbPin, DWORD cbPin,
                                   PDWORD pcAttemptsRemaining);
MD_ENTRY DWORD CardGetChallenge(CARD_DATA* pCardData, PBYTE* ppbChallengeData, PDWORD pcbChallengeData);
MD_ENTRY DWORD CardGetChallengeEx(CARD_DATA* pCardData, PIN_ID PinId, PBYTE* ppbChallengeData,
                                  PDWORD pcbChallengeData, DWORD dwFlags);
MD_ENTRY DWORD CardAuthenticateChallenge(CARD_DATA* pCardData, PBYTE pbResponseData, DWORD cbResponseData,
                                         PDWORD pcAttemptsRemaining);
MD_ENTRY DWORD CardAuthenticateEx(CARD_DATA* pCardData, PIN_ID PinId, DWORD dwFlags, PBYTE pbPinData,
                                  DWORD cbPinData, PBYTE* ppbSessionPin, PDWORD pcbSessionPin,
                                  PDWORD pcAttemptsRemaining);
MD_ENTRY DWORD CardDeauthenticate(CARD_DATA* pCardData, LPWSTR pwszUserId, DWORD dwFlags);
MD_ENTRY DWORD CardDeauthenticateEx(CARD_DATA* pCardData, PIN_SET PinId, DWORD dwFlags);
MD_ENTRY DWORD CardUnblockPin(CARD_DATA* pCardData, LPWSTR pwszUserId, PBYTE pbAuthenticationData,
                              DWORD cbAuthenticationData, PBYTE pbNewPinData, DWORD cbNewPinData,
                              DWORD cRetryCount, DWORD dwFlags);
MD_ENTRY DWORD CardChangeAuthenticator(CARD_DATA* pCardData, LPWSTR pwszUserId, PBYTE pbCurrentAuthenticator,
                                       DWORD cbCurrentAuthenticator, PBYTE pbNewAuthenticator,
                                       DWORD cbNewAuthenticator, DWORD cRetryCount, DWORD dwFlags,
                                       PDWORD pcAttemptsRemaining);
MD_ENTRY DWORD CardChangeAuthenticatorEx(CARD_DATA* pCardData, DWORD dwFlags, PIN_ID dwAuthenticatingPinId,
                                         PBYTE pbAuthenticatingPinData, DWORD cbAuthenticatingPinData,
                                         PIN_ID dwTargetPinId, PBYTE pbTargetData, DWORD cbTargetData,
                                         DWORD cRetryCount, PDWORD pcAttemptsRemaining);

// ---- card file system -----------------------------------------------------
MD_ENTRY DWORD CardCreateDirectory(CARD_DATA* pCardData, LPSTR pszDirectoryName,
                                   CARD_DIRECTORY_ACCESS_CONDITION AccessCondition);
MD_ENTRY DWORD CardDeleteDirectory(CARD_DATA* pCardData, LPSTR pszDirectoryName);
MD_ENTRY DWORD CardCreateFile(CARD_DATA* pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                              DWORD cbInitialCreationSize, CARD_FILE_ACCESS_CONDITION AccessCondition);
MD_ENTRY DWORD CardReadFile(CARD_DATA* pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD dwFlags,
                            PBYTE* ppbData, PDWORD pcbData);
MD_ENTRY DWORD CardWriteFile(CARD_DATA* pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD dwFlags,
                             PBYTE pbData, DWORD cbData);
MD_ENTRY DWORD CardDeleteFile(CARD_DATA* pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD dwFlags);
MD_ENTRY DWORD CardEnumFiles(CARD_DATA* pCardData, LPSTR pszDirectoryName, LPSTR* pmszFileNames,
                             PDWORD pdwcbFileName, DWORD dwFlags);
MD_ENTRY DWORD CardGetFileInfo(CARD_DATA* pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                               CARD_FILE_INFO* pCardFileInfo);
MD_ENTRY DWORD CardQueryFreeSpace(CARD_DATA* pCardData, DWORD dwFlags, CARD_FREE_SPACE_INFO* pCardFreeSpaceInfo);

// ---- containers and key operations ----------------------------------------
MD_ENTRY DWORD CardCreateContainer(CARD_DATA* pCardData, BYTE bContainerIndex, DWORD dwFlags, DWORD dwKeySpec,
                                   DWORD dwKeySize, PBYTE pbKeyData);
MD_ENTRY DWORD CardCreateContainerEx(CARD_DATA* pCardData, BYTE bContainerIndex, DWORD dwFlags, DWORD dwKeySpec,
                                     DWORD dwKeySize, PBYTE pbKeyData, PIN_ID PinId);
MD_ENTRY DWORD CardDeleteContainer(CARD_DATA* pCardData, BYTE bContainerIndex, DWORD dwReserved);
MD_ENTRY DWORD CardGetContainerInfo(CARD_DATA* pCardData, BYTE bContainerIndex, DWORD dwFlags,
                                    CONTAINER_INFO* pContainerInfo);
MD_ENTRY DWORD CardGetContainerProperty(CARD_DATA* pCardData, BYTE bContainerIndex, LPCWSTR wszProperty,
                                        PBYTE pbData, DWORD cbData, PDWORD pdwDataLen, DWORD dwFlags);
MD_ENTRY DWORD CardSetContainerProperty(CARD_DATA* pCardData, BYTE bContainerIndex, LPCWSTR wszProperty,
                                        PBYTE pbData, DWORD cbDataLen, DWORD dwFlags);
MD_ENTRY DWORD CardRSADecrypt(CARD_DATA* pCardData, CARD_RSA_DECRYPT_INFO* pInfo);
MD_ENTRY DWORD CardSignData(CARD_DATA* pCardData, CARD_SIGNING_INFO* pInfo);
MD_ENTRY DWORD CardConstructDHAgreement(CARD_DATA* pCardData, CARD_DH_AGREEMENT_INFO* pAgreementInfo);
MD_ENTRY DWORD CardDestroyDHAgreement(CARD_DATA* pCardData, BYTE bSecretAgreementIndex, DWORD dwFlags);
MD_ENTRY DWORD CardDeriveKey(CARD_DATA* pCardData, CARD_DERIVE_KEY* pAgreementInfo);

// ---- version 7 key injection ----------------------------------------------
MD_ENTRY DWORD CardGetSharedKeyHandle(CARD_DATA* pCardData, PBYTE pbInput, DWORD cbInput, PBYTE* ppbOutput,
                                      PDWORD pcbOutput, CARD_KEY_HANDLE* phKey);
MD_ENTRY DWORD MDImportSessionKey(CARD_DATA* pCardData, LPCWSTR pwszBlobType, LPCWSTR pwszAlgId,
                                  CARD_KEY_HANDLE* phKey, PBYTE pbInput, DWORD cbInput);
MD_ENTRY DWORD CardImportSessionKey(CARD_DATA* pCardData, BYTE bContainerIndex, LPVOID pPaddingInfo,
                                    LPCWSTR pwszBlobType, LPCWSTR pwszAlgId, CARD_KEY_HANDLE* phKey, PBYTE pbInput,
                                    DWORD cbInput, DWORD dwFlags);
MD_ENTRY DWORD MDEncryptData(CARD_DATA* pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszSecureFunction,
                             PBYTE pbInput, DWORD cbInput, DWORD dwFlags, CARD_ENCRYPTED_DATA** ppEncryptedData,
                             PDWORD pcEncryptedData);
MD_ENTRY DWORD CardProcessEncryptedData(CARD_DATA* pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszSecureFunction,
                                        CARD_ENCRYPTED_DATA* pEncryptedData, DWORD cEncryptedData,
                                        PBYTE pbOutput, DWORD cbOutput, PDWORD pdwOutputLen, DWORD dwFlags);
MD_ENTRY DWORD CardDestroyKey(CARD_DATA* pCardData, CARD_KEY_HANDLE hKey);
MD_ENTRY DWORD CardGetAlgorithmProperty(CARD_DATA* pCardData, LPCWSTR pwszAlgId, LPCWSTR pwszProperty,
                                        PBYTE pbData, DWORD cbData, PDWORD pdwDataLen, DWORD dwFlags);
MD_ENTRY DWORD CardGetKeyProperty(CARD_DATA* pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszProperty, PBYTE pbData,
                                  DWORD cbData, PDWORD pdwDataLen, DWORD dwFlags);
MD_ENTRY DWORD CardSetKeyProperty(CARD_DATA* pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszProperty,
                                  PBYTE pbInput, DWORD cbInput, DWORD dwFlags);

#undef MD_ENTRY

// Fills the card-module entries of the table for pCardData->dwVersion (4 to
// 7); the host's own entries and the fields of later versions stay as they are.
void MDFillEntries(CARD_DATA* pCardData);

// ---- the context record ---------------------------------------------------
// One ECDH secret agreement (0xF0 | slot is its index).
struct MDAgreementSlot {
    uint32_t u4InUse;
    uint32_t u4SecretLen;
    uint8_t secret[132];
};
static_assert(sizeof(MDAgreementSlot) == 140, "agreement slot layout");

// One session key (handle CARD_KEY_HANDLE_BASE | slot).
struct MDSessionKeySlot {
    uint32_t u4InUse;
    uint32_t u4Software;     // 1 the key is here, 0 on the card
    uint32_t u4AlgId;        // KySymmAlgId
    uint32_t u4Reserved;
    uint64_t u8CardKey;      // the card's session-key handle
    uint32_t u4KeyLen;
    uint8_t key[32];
    uint32_t u4Cbc;          // 1 CBC, 0 ECB
    uint32_t u4IvLen;
    uint8_t iv[68];
};
static_assert(sizeof(MDSessionKeySlot) == 136 && offsetof(MDSessionKeySlot, u8CardKey) == 16 &&
                  offsetof(MDSessionKeySlot, key) == 28 && offsetof(MDSessionKeySlot, u4Cbc) == 60 &&
                  offsetof(MDSessionKeySlot, iv) == 68,
              "session-key slot layout");

constexpr size_t kMdAgreementSlots = 16;
constexpr size_t kMdSessionKeySlots = 32;

// What CARD_DATA.pvVendorSpecific points to: allocated with pfnCspAlloc,
// zero-filled, freed with pfnCspFree at CardDeleteContext.
struct MDVenderSpec {
    uint32_t bServerMode;        // 1: acquired without a card
    SCARDCONTEXT hSCardCtx;      // of the card the token wraps
    SCARDHANDLE hScard;
    IMiniToken* token;           // one reference held; null until needed
    MDAgreementSlot agreements[kMdAgreementSlots];
    MDSessionKeySlot sessionKeys[kMdSessionKeySlots];
};

// The record of a context, or null when pCardData or its record is null.
inline MDVenderSpec* MDRecord(CARD_DATA* pCardData)
{
    return pCardData ? static_cast<MDVenderSpec*>(pCardData->pvVendorSpecific) : nullptr;
}

// ---- shared functions -----------------------------------------------------
// The token for the given card; kept in the record while the context and
// handle stay the same. *token is null in no-card mode. Middleware codes.
KyResult MDGetMiniDevice(MDVenderSpec* record, SCARDHANDLE hScard, SCARDCONTEXT hSCardCtx, IMiniToken** token);
// Releases the record's token and forgets its card. Always 0.
KyResult MDReleaseMiniDevice(MDVenderSpec* record);
// The token of the context's current card for an entry point that needs the
// card: SCARD_E_INVALID_PARAMETER without a record, SCARD_E_UNSUPPORTED_FEATURE
// in no-card mode, else MDGetMiniDevice's result. *token is not null on 0.
KyResult MDNeedToken(CARD_DATA* pCardData, IMiniToken** token);

// Middleware result → Windows code (codes that are already Windows codes pass).
DWORD MDMapResult(uint32_t code);

// Copies value (size bytes) out: null pdwDataLen is SCARD_E_INVALID_PARAMETER;
// a buffer below size gives ERROR_INSUFFICIENT_BUFFER with *pdwDataLen = size.
DWORD MDCopyOut(DWORD cbData, PBYTE pbData, DWORD size, PDWORD pdwDataLen, const void* value);

// Key specs.
struct MDKeySpecRow {
    DWORD dwKeySpec;
    uint32_t u4TokenKeySpec;   // 1 exchange, 2 signature
    uint32_t u4KeyType;        // KyKeyType: 1 RSA, 259/260/261 P-256/384/521
    ULONG blobMagic;           // BCRYPT ECC public-blob magic (curves)
    uint32_t u4Bits;           // curve size (curves)
};
// The row of a key spec 1 to 8, or null.
const MDKeySpecRow* MDKeySpecRowOf(DWORD dwKeySpec);
// The row whose token key spec and key type match, or null.
const MDKeySpecRow* MDKeySpecRowOfKey(uint32_t u4TokenKeySpec, uint32_t u4KeyType);
DWORD MDKeySpecToAlgSpec(DWORD bits, DWORD* pdwKeySpec, uint32_t* pu4AlgSpec);
DWORD MDKeySpecToTokenKeySpec(DWORD dwKeySpec, uint32_t* pu4TokenKeySpec, uint32_t* pu4KeyType);
// ALG_ID or hash name → KyHashAlgId; false when refused.
bool MDCalgToHashAlgId(ALG_ID alg, uint32_t* pu4HashAlgId);
bool MDHashNameToHashAlgId(LPCWSTR name, uint32_t* pu4HashAlgId);
// The key sizes of a key spec as the token reports them.
DWORD GetKeySizes(DWORD dwKeySpec, IMiniToken* token, CARD_KEY_SIZES* sizes);

// Roles.
uint32_t MDRoleToTokenPinId(PIN_ID role);
inline PIN_SET MDAuthStateToPinSet(uint32_t authState) { return authState & 0x0E; }

// Wide text helpers (the interface's names compare exactly).
bool MDWideEquals(LPCWSTR a, LPCWSTR b);
// UTF-16 → UTF-8 for logging and for comparing names; null gives "(null)".
std::string MDWideToUtf8(LPCWSTR text);

// ---- the guard every entry point runs in ----------------------------------
// Logs entry and result, maps the result through MDMapResult and turns an
// escaping exception into a code.
DWORD MDLeave(const char* name, uint32_t result);

template <typename Body>
DWORD MDCall(const char* name, Body&& body) noexcept
{
    const uint32_t r = KyGuardWith<uint32_t>({KY_ERR_NO_MEMORY, KY_ERR_EXCEPTION}, [&]() -> uint32_t {
        KY_LOG(KY_LOG_TRACE, "MD %s enter", name);
        return body();
    });
    return MDLeave(name, r);
}

// A failure logged where it happens: "u4Result = %08X" with the line.
#define MD_FAIL(r) (KyLog(KY_LOG_FAILED, __FILE__, __LINE__, "u4Result = %08X", (unsigned)(r)), (r))

}  // namespace kymd::pivora
