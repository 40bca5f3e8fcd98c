// The Windows smart-card minidriver interface (versions 4 to 7) as the Linux
// build of pivora and its host harness see it: the CARD_DATA table the host
// fills and the library completes, the records the entry points exchange,
// the property and algorithm names, and the result codes.
//
// Everything lives in namespace kymd. A DWORD here is uint32_t and wide text
// is char16_t (UTF-16), whatever pcsc-lite calls a DWORD (64-bit there). The
// card context and card handle stay pcsc-lite's SCARDCONTEXT and SCARDHANDLE,
// so a handle is never cut to 32 bits. pcsc-lite defines its SCARD_E_* and
// SCARD_W_* codes as macros, with other values for a few of them (its
// SCARD_E_UNSUPPORTED_FEATURE is 0x8010001F), so the Windows codes are spelt
// kymd::scard::E_* and kymd::scard::W_* here. Records use the natural layout of
// this platform (pointers 8 bytes); the files the card keeps (cardcf,
// cmapfile) and the request blobs of version 7 have fixed layouts.
#pragma once
#include <PCSC/pcsclite.h>
#include <stddef.h>
#include <stdint.h>

namespace kymd {

// ---- basic types ----------------------------------------------------------
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using ULONG = uint32_t;
using BOOL = int32_t;
using ALG_ID = uint32_t;
using PBYTE = BYTE*;
using PDWORD = DWORD*;
using PVOID = void*;
using LPVOID = void*;
using WCHAR = char16_t;
using LPWSTR = char16_t*;
using LPCWSTR = const char16_t*;
using LPSTR = char*;
using LPCSTR = const char*;
using SIZE_T = size_t;
using HWND = void*;               // a window handle: pointer-sized

using PIN_ID = DWORD;             // a role
using PIN_SET = DWORD;            // bit (1 << role) per role
using SECRET_TYPE = DWORD;
using SECRET_PURPOSE = DWORD;
using PIN_CACHE_POLICY_TYPE = DWORD;
using CARD_FILE_ACCESS_CONDITION = DWORD;
using CARD_DIRECTORY_ACCESS_CONDITION = DWORD;
using CARD_KEY_HANDLE = uintptr_t;

// BOOL is a 32-bit integer, so these constants fill a 4-byte field or property buffer, where a C++
// bool would normally write one byte.
constexpr BOOL kTrue = 1;
constexpr BOOL kFalse = 0;

// ---- result codes ---------------------------------------------------------
namespace scard {
// Success is zero and the codes below have the top bit set. DWORD is unsigned, so test for failure
// with != S_SUCCESS; a test for a negative value would not fire.
constexpr DWORD S_SUCCESS = 0x00000000u;
constexpr DWORD E_INVALID_HANDLE = 0x80100003u;
constexpr DWORD E_INVALID_PARAMETER = 0x80100004u;
constexpr DWORD E_NO_MEMORY = 0x80100006u;
constexpr DWORD E_INSUFFICIENT_BUFFER = 0x80100008u;
constexpr DWORD E_UNKNOWN_CARD = 0x8010000Du;
constexpr DWORD E_INVALID_VALUE = 0x80100011u;
constexpr DWORD E_UNSUPPORTED_FEATURE = 0x80100022u;
constexpr DWORD E_DIR_NOT_FOUND = 0x80100023u;
constexpr DWORD E_FILE_NOT_FOUND = 0x80100024u;
constexpr DWORD E_WRITE_TOO_MANY = 0x80100028u;
constexpr DWORD E_COMM_DATA_LOST = 0x8010002Fu;
constexpr DWORD E_NO_KEY_CONTAINER = 0x80100030u;
constexpr DWORD W_UNSUPPORTED_CARD = 0x80100065u;
constexpr DWORD W_SECURITY_VIOLATION = 0x8010006Au;
// CHV is the card holder's verification value, the PIN. Wrong and blocked are separate codes so
// that a host can tell when another try is possible and when the PIN must be unblocked first.
constexpr DWORD W_WRONG_CHV = 0x8010006Bu;
constexpr DWORD W_CHV_BLOCKED = 0x8010006Cu;
}  // namespace scard

// Plain Windows error numbers the interface uses.
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8u;
// These small numbers share the DWORD return value with the kymd::scard codes. They can't collide,
// because the failure codes there all start at 0x80100003 or above.
constexpr DWORD ERROR_FILE_EXISTS = 80u;
// Not the same number as scard::E_INSUFFICIENT_BUFFER (0x80100008). A caller that compares with
// one of them misses the other.
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122u;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145u;
constexpr DWORD ERROR_DLL_INIT_FAILED = 1114u;
constexpr DWORD ERROR_REVISION_MISMATCH = 1306u;

// ---- versions and flags ---------------------------------------------------
constexpr DWORD CARD_DATA_VERSION_FOUR = 4;
constexpr DWORD CARD_DATA_VERSION_FIVE = 5;
constexpr DWORD CARD_DATA_VERSION_SIX = 6;
constexpr DWORD CARD_DATA_VERSION_SEVEN = 7;
// An alias for version 7. Raising it alone changes nothing in the table: a further version would
// also need its entries at the end of CARD_DATA and new numbers in the offset checks at the
// bottom.
constexpr DWORD CARD_DATA_CURRENT_VERSION = CARD_DATA_VERSION_SEVEN;

constexpr DWORD CARD_SECURE_KEY_INJECTION_NO_CARD_MODE = 0x1;  // CardAcquireContext dwFlags

// Each record type counts its versions by itself, so these numbers don't follow the version of the
// table.
constexpr DWORD CARD_CAPABILITIES_CURRENT_VERSION = 1;
constexpr DWORD CARD_KEY_SIZES_CURRENT_VERSION = 1;
constexpr DWORD CARD_FILE_INFO_CURRENT_VERSION = 1;
constexpr DWORD CARD_FREE_SPACE_INFO_CURRENT_VERSION = 1;
constexpr DWORD CONTAINER_INFO_CURRENT_VERSION = 1;
constexpr DWORD PIN_INFO_CURRENT_VERSION = 6;
// PIN_INFO contains a PIN_CACHE_POLICY with its own dwVersion, so filling a PIN_INFO means setting
// two version fields.
constexpr DWORD PIN_CACHE_POLICY_CURRENT_VERSION = 6;
constexpr DWORD CARD_SIGNING_INFO_CURRENT_VERSION = 2;
constexpr DWORD CARD_RSA_KEY_DECRYPT_INFO_VERSION_ONE = 1;
// Version 2 is the one in which pPaddingInfo and dwPaddingType of CARD_RSA_DECRYPT_INFO have a
// meaning.
constexpr DWORD CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO = 2;
constexpr DWORD CARD_DH_AGREEMENT_INFO_VERSION = 2;
constexpr DWORD CARD_DERIVE_KEY_VERSION = 1;
constexpr DWORD CARD_AUTHENTICATE_VERSION = 7;          // also the version-7 responses
constexpr DWORD CARD_KEY_DATA_BLOB_VERSION = 1;

// Roles and PIN sets.
constexpr PIN_ID ROLE_EVERYONE = 0;
// Roles are numbers and PIN sets are bit masks, but both are plain DWORDs, so the compiler won't
// catch a mix-up. ROLE_ADMIN (2) passed as a PIN_SET would name the user, whose bit is 1 << 1 = 2.
constexpr PIN_ID ROLE_USER = 1;
constexpr PIN_ID ROLE_ADMIN = 2;
constexpr PIN_ID ROLE_PUK = 3;
// Roles run from 0 to 7, which matches the eight bits of PIN_SET_ALL_ROLES.
constexpr PIN_ID MAX_PINS = 8;
constexpr PIN_SET PIN_SET_NONE = 0x00;
constexpr PIN_SET PIN_SET_ALL_ROLES = 0xFF;
// Turns a role into its bit: ROLE_PUK (3) gives 0x08. Sets are joined with |, so user and admin
// together are 0x02 | 0x04 = 0x06. The role must be below 32, or the shift is undefined.
constexpr PIN_SET CreatePinSet(PIN_ID role) { return PIN_SET(1u) << role; }

// SECRET_TYPE
constexpr SECRET_TYPE AlphaNumericPinType = 0;
constexpr SECRET_TYPE ExternalPinType = 1;
constexpr SECRET_TYPE ChallengeResponsePinType = 2;
constexpr SECRET_TYPE EmptyPinType = 3;
// SECRET_PURPOSE
constexpr SECRET_PURPOSE DigitalSignaturePin = 0;
// Type, purpose and cache policy are all DWORD aliases with overlapping numbers.
// AuthenticationPin, ExternalPinType and PinCacheTimed are all 1, so a value in the wrong field
// compiles without complaint.
constexpr SECRET_PURPOSE AuthenticationPin = 1;
constexpr SECRET_PURPOSE EncryptionPin = 2;
constexpr SECRET_PURPOSE NonRepudiationPin = 3;
constexpr SECRET_PURPOSE AdministratorPin = 4;
constexpr SECRET_PURPOSE PrimaryCardPin = 5;
constexpr SECRET_PURPOSE UnblockOnlyPin = 6;
// PIN_CACHE_POLICY_TYPE
constexpr PIN_CACHE_POLICY_TYPE PinCacheNormal = 0;
// The policy that gives dwPinCachePolicyInfo a meaning: the time, in seconds, for which the PIN
// may be cached.
constexpr PIN_CACHE_POLICY_TYPE PinCacheTimed = 1;
constexpr PIN_CACHE_POLICY_TYPE PinCacheNone = 2;
constexpr PIN_CACHE_POLICY_TYPE PinCacheAlwaysPrompt = 3;

// CARD_FILE_ACCESS_CONDITION (0 to 6)
constexpr CARD_FILE_ACCESS_CONDITION InvalidAc = 0;
// Zero is the invalid condition, so a record that was merely cleared doesn't appear to grant
// access to anyone.
constexpr CARD_FILE_ACCESS_CONDITION EveryoneReadUserWriteAc = 1;
constexpr CARD_FILE_ACCESS_CONDITION UserWriteExecuteAc = 2;
constexpr CARD_FILE_ACCESS_CONDITION EveryoneReadAdminWriteAc = 3;
constexpr CARD_FILE_ACCESS_CONDITION UnknownAc = 4;
constexpr CARD_FILE_ACCESS_CONDITION UserReadWriteAc = 5;
constexpr CARD_FILE_ACCESS_CONDITION AdminReadWriteAc = 6;
// CARD_DIRECTORY_ACCESS_CONDITION (0 to 2)
constexpr CARD_DIRECTORY_ACCESS_CONDITION InvalidDirAc = 0;
// Numbered apart from the file conditions: 2 means admin create and delete for a directory, but
// user write and execute for a file.
constexpr CARD_DIRECTORY_ACCESS_CONDITION UserCreateDeleteDirAc = 1;
constexpr CARD_DIRECTORY_ACCESS_CONDITION AdminCreateDeleteDirAc = 2;

// Key specs (dwKeySpec).
constexpr DWORD AT_KEYEXCHANGE = 1;
// The first two are the classic CryptoAPI slots, used for RSA keys. Code that switches on the key
// spec must treat them apart from the curve-specific values that follow.
constexpr DWORD AT_SIGNATURE = 2;
constexpr DWORD AT_ECDSA_P256 = 3;
constexpr DWORD AT_ECDSA_P384 = 4;
constexpr DWORD AT_ECDSA_P521 = 5;
// The ECDHE values follow the ECDSA ones in the same curve order, so each is the ECDSA value plus
// 3: P-256 is 3 and 6, P-521 is 5 and 8.
constexpr DWORD AT_ECDHE_P256 = 6;
constexpr DWORD AT_ECDHE_P384 = 7;
constexpr DWORD AT_ECDHE_P521 = 8;

// Algorithm identifiers.
constexpr ALG_ID CALG_MD2 = 0x8001;
constexpr ALG_ID CALG_SHA1 = 0x8004;
// The TLS handshake hash, MD5 followed by SHA-1: 16 + 20 = 36 bytes. It has no digest OID, so
// PKCS#1 signing pads it without a DigestInfo.
constexpr ALG_ID CALG_SSL3_SHAMD5 = 0x8008;
constexpr ALG_ID CALG_SHA_256 = 0x800C;
constexpr ALG_ID CALG_SHA_384 = 0x800D;
constexpr ALG_ID CALG_SHA_512 = 0x800E;
// An ALG_ID is a class, a type and a number joined together. Signature class 0x2000 with RSA type
// 0x0400 gives 0x2400; key exchange class 0xA000 with the same type gives 0xA400.
constexpr ALG_ID CALG_RSA_SIGN = 0x2400;
constexpr ALG_ID CALG_RSA_KEYX = 0xA400;

// Property values.
constexpr DWORD CP_CACHE_MODE_GLOBAL_CACHE = 1;
constexpr DWORD CP_CACHE_MODE_SESSION_ONLY = 2;
constexpr DWORD CP_CACHE_MODE_NO_CACHE = 3;
constexpr DWORD CARD_PIN_STRENGTH_PLAINTEXT = 0x1;
// The PIN strength values are bits, so a PIN that may be presented either way reports 0x1 | 0x2 =
// 0x3.
constexpr DWORD CARD_PIN_STRENGTH_SESSION_PIN = 0x2;
constexpr DWORD CARD_KEY_IMPORT_PLAIN_TEXT = 0x1;
// These are bits of a mask too: plain text and RSA together are reported as 0x3.
constexpr DWORD CARD_KEY_IMPORT_RSA_KEYEST = 0x2;
constexpr DWORD CARD_KEY_IMPORT_ECC_KEYEST = 0x4;
constexpr DWORD CARD_KEY_IMPORT_SHARED_SYMMETRIC = 0x8;
constexpr DWORD CARD_CIPHER_OPERATION = 0x1;   // "Algorithms" dwFlags
constexpr DWORD CARD_ASYMMETRIC_OPERATION = 0x2;

// Padding (dwPaddingType, "Padding Schemes", CardImportSessionKey dwFlags).
constexpr DWORD CARD_PADDING_NONE = 0x1;
// Each scheme is one bit, so a list of schemes fits one DWORD: PKCS1 with PSS is 0x6. "None" is 1
// and not 0, so a cleared dwPaddingType names no scheme at all.
constexpr DWORD CARD_PADDING_PKCS1 = 0x2;
constexpr DWORD CARD_PADDING_PSS = 0x4;
constexpr DWORD CARD_PADDING_OAEP = 0x8;

// Authentication flags.
constexpr DWORD CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE = 0x1;
constexpr DWORD CARD_AUTHENTICATE_PIN_PIN = 0x2;
constexpr DWORD CARD_PIN_SILENT_CONTEXT = 0x00000040;
constexpr DWORD CARD_AUTHENTICATE_GENERATE_SESSION_PIN = 0x10000000;
// Shares its value with CARD_BUFFER_SIZE_ONLY below. A flag has a meaning only together with the
// entry point it is passed to, so the groups must not be mixed.
constexpr DWORD CARD_AUTHENTICATE_SESSION_PIN = 0x20000000;
// The same numbers as the two authentication kinds above, but for the dwFlags of the unblock and
// change calls.
constexpr DWORD PIN_CHANGE_FLAG_UNBLOCK = 0x1;
constexpr DWORD PIN_CHANGE_FLAG_CHANGEPIN = 0x2;

// Container, signing and derivation flags.
constexpr DWORD CARD_CREATE_CONTAINER_KEY_GEN = 0x1;
constexpr DWORD CARD_CREATE_CONTAINER_KEY_IMPORT = 0x2;
// Asks for PKCS#1 padding with the bare hash, leaving out the OID that normally names the hash
// algorithm.
constexpr DWORD CRYPT_NOHASHOID = 0x00000001;
constexpr DWORD CRYPT_TYPE2_FORMAT = 0x00000002;
// Asks for the length of the signature only, so that the caller can learn the size without a
// signature being made.
constexpr DWORD CARD_BUFFER_SIZE_ONLY = 0x20000000;
// Says that pPaddingInfo and dwPaddingType of CARD_SIGNING_INFO describe the padding. Without it
// these two must not be relied on.
constexpr DWORD CARD_PADDING_INFO_PRESENT = 0x40000000;
// Makes the agreed secret itself the HMAC key, in place of a key passed in a KDF_HMAC_KEY buffer.
constexpr DWORD KDF_USE_SECRET_AS_HMAC_KEY_FLAG = 0x1;
constexpr DWORD CARD_RETURN_KEY_HANDLE = 0x01000000;
// A mask and not a single flag. For an index byte of 0x35 it selects 0x30 and leaves 0x05 in the
// low nibble.
constexpr DWORD CARD_SECRET_AGREEMENT_SLOTS_FLAG = 0xF0;   // high nibble of bSecretAgreementIndex

// Container-map record flags.
constexpr BYTE CONTAINER_MAP_VALID_CONTAINER = 0x1;
// Goes together with the valid bit: the default container has 0x3 in bFlags. Test the bits one by
// one and don't compare the whole byte.
constexpr BYTE CONTAINER_MAP_DEFAULT_CONTAINER = 0x2;

// Key-derivation parameter buffer types (NCryptBuffer.BufferType).
constexpr ULONG KDF_HASH_ALGORITHM = 0;
constexpr ULONG KDF_SECRET_PREPEND = 1;
// Prepend and append place their bytes before and after the agreed secret in the hash input, so
// swapping the two yields a different key.
constexpr ULONG KDF_SECRET_APPEND = 2;
constexpr ULONG KDF_HMAC_KEY = 3;

// Blob constants.
constexpr BYTE PUBLICKEYBLOB = 0x06;
constexpr BYTE PRIVATEKEYBLOB = 0x07;
constexpr BYTE CUR_BLOB_VERSION = 0x02;
// The magic numbers spell their text when stored little-endian: 0x31415352 is written as 52 53 41
// 31, "RSA1". RSA1 marks a public blob and RSA2 a private one.
constexpr DWORD RSA1_MAGIC = 0x31415352;   // "RSA1"
constexpr DWORD RSA2_MAGIC = 0x32415352;   // "RSA2"
// The last character gives the curve (1, 3 or 5) and the third the use: S for ECDSA, K for ECDH.
// The same point therefore needs a different header for each use, 0x31534345 or 0x314B4345 on
// P-256.
constexpr ULONG BCRYPT_ECDSA_PUBLIC_P256_MAGIC = 0x31534345;  // "ECS1"
constexpr ULONG BCRYPT_ECDSA_PUBLIC_P384_MAGIC = 0x33534345;  // "ECS3"
constexpr ULONG BCRYPT_ECDSA_PUBLIC_P521_MAGIC = 0x35534345;  // "ECS5"
constexpr ULONG BCRYPT_ECDH_PUBLIC_P256_MAGIC = 0x314B4345;   // "ECK1"
constexpr ULONG BCRYPT_ECDH_PUBLIC_P384_MAGIC = 0x334B4345;   // "ECK3"
constexpr ULONG BCRYPT_ECDH_PUBLIC_P521_MAGIC = 0x354B4345;   // "ECK5"
constexpr ULONG BCRYPT_KEY_DATA_BLOB_MAGIC = 0x4D42444B;      // "KDBM"

// Session-key handles of version 7.
constexpr CARD_KEY_HANDLE CARD_KEY_HANDLE_BASE = 0x534B0000u;

// ---- names ----------------------------------------------------------------
// Card properties (CardGetProperty / CardSetProperty).
constexpr LPCWSTR CP_CARD_FREE_SPACE = u"Free Space";
// Compare these names by content, since equal literals in two modules may have different
// addresses. On Linux wchar_t is 4 bytes wide, so wcscmp and its relatives can't be used on this
// 2-byte text.
constexpr LPCWSTR CP_CARD_CAPABILITIES = u"Capabilities";
constexpr LPCWSTR CP_CARD_KEYSIZES = u"Key Sizes";
constexpr LPCWSTR CP_CARD_READ_ONLY = u"Read Only Mode";
constexpr LPCWSTR CP_CARD_CACHE_MODE = u"Cache Mode";
constexpr LPCWSTR CP_SUPPORTS_WIN_X509_ENROLLMENT = u"Supports Windows x.509 Enrollment";
// The 16-byte card identifier, the same value that the cardid file holds.
constexpr LPCWSTR CP_CARD_GUID = u"Card Identifier";
constexpr LPCWSTR CP_CARD_SERIAL_NO = u"Card Serial Number";
constexpr LPCWSTR CP_CARD_PIN_INFO = u"PIN Information";
// The value is a PIN_SET with one bit per role present on the card, and not a list of role
// numbers.
constexpr LPCWSTR CP_CARD_LIST_PINS = u"PIN List";
// Also a PIN_SET: 0x02 means that the user is authenticated, 0x06 the user and the admin.
constexpr LPCWSTR CP_CARD_AUTHENTICATED_STATE = u"Authenticated State";
constexpr LPCWSTR CP_CARD_PIN_STRENGTH_VERIFY = u"PIN Strength Verify";
constexpr LPCWSTR CP_CARD_PIN_STRENGTH_CHANGE = u"PIN Strength Change";
constexpr LPCWSTR CP_CARD_PIN_STRENGTH_UNBLOCK = u"PIN Strength Unblock";
// The value is an HWND, so its buffer is pointer-sized on this platform, 8 bytes, and not a DWORD.
constexpr LPCWSTR CP_PARENT_WINDOW = u"Parent Window";
constexpr LPCWSTR CP_PIN_CONTEXT_STRING = u"PIN Context String";
constexpr LPCWSTR CP_KEY_IMPORT_SUPPORT = u"Key Import Support";
constexpr LPCWSTR CP_ENUM_ALGORITHMS = u"Algorithms";
constexpr LPCWSTR CP_PADDING_SCHEMES = u"Padding Schemes";
// Plural and with a space. The session-key property below is spelt "ChainingMode", so neither name
// matches the other.
constexpr LPCWSTR CP_CHAINING_MODES = u"Chaining Modes";
// Container properties.
constexpr LPCWSTR CCP_CONTAINER_INFO = u"Container Info";
constexpr LPCWSTR CCP_PIN_IDENTIFIER = u"PIN Identifier";
// The text says ECDH where the constant says ECDHE; the text is what the two sides have to agree
// on.
constexpr LPCWSTR CCP_ASSOC_ECDHE_KEY = u"Associated ECDH Key";
// Session-key properties.
constexpr LPCWSTR CKP_CHAINING_MODE = u"ChainingMode";
constexpr LPCWSTR CKP_INITIALIZATION_VECTOR = u"IV";
constexpr LPCWSTR CKP_BLOCK_LENGTH = u"BlockLength";
// Algorithm names, chaining mode, key-data blob type, derivation functions.
constexpr LPCWSTR BCRYPT_3DES_112_ALGORITHM = u"3DES_112";
constexpr LPCWSTR BCRYPT_3DES_ALGORITHM = u"3DES";
constexpr LPCWSTR BCRYPT_AES_ALGORITHM = u"AES";
constexpr LPCWSTR BCRYPT_SHA1_ALGORITHM = u"SHA1";
// Padding descriptions and key derivation name a hash by such a string, while aiHashAlg uses a
// number. SHA-256 is u"SHA256" in the one and 0x800C in the other.
constexpr LPCWSTR BCRYPT_SHA256_ALGORITHM = u"SHA256";
constexpr LPCWSTR BCRYPT_SHA384_ALGORITHM = u"SHA384";
constexpr LPCWSTR BCRYPT_SHA512_ALGORITHM = u"SHA512";
constexpr LPCWSTR BCRYPT_CHAIN_MODE_CBC = u"ChainingModeCBC";
constexpr LPCWSTR BCRYPT_KEY_DATA_BLOB = u"KeyDataBlob";
constexpr LPCWSTR BCRYPT_KDF_HASH = u"HASH";
constexpr LPCWSTR BCRYPT_KDF_HMAC = u"HMAC";
// Secure functions of version 7.
constexpr LPCWSTR SECURE_FUNCTION_AUTHENTICATE = u"Authenticate";
// Each secure function has its own packed request further down: CARD_AUTHENTICATE,
// CARD_CHANGE_AUTHENTICATOR and CARD_IMPORT_KEYPAIR.
constexpr LPCWSTR SECURE_FUNCTION_CHANGE_AUTHENTICATOR = u"Change Authenticator";
constexpr LPCWSTR SECURE_FUNCTION_IMPORT_KEYPAIR = u"Import Key Pair";
// Fixed card files.
constexpr LPCSTR szCARD_IDENTIFIER_FILE = "cardid";
constexpr LPCSTR szCACHE_FILE = "cardcf";
constexpr LPCSTR szCARD_APPS = "cardapps";
// A directory and not a file. The container map is addressed by two separate arguments,
// pszDirectoryName "mscp" and pszFileName "cmapfile", and not by one joined path.
constexpr LPCSTR szBASE_CSP_DIR = "mscp";
constexpr LPCSTR szCONTAINER_MAP_FILE = "cmapfile";
constexpr LPCSTR szROOT_STORE_FILE = "msroots";

// ---- records --------------------------------------------------------------
struct CARD_CAPABILITIES {
    DWORD dwVersion;
    BOOL fCertificateCompression;
    BOOL fKeyGen;
};

// Lengths are in bits, and the sizes offered run from the minimum to the maximum in steps of the
// increment. A minimum of 1024, a maximum of 2048 and a step of 512 mean 1024, 1536 and 2048.
struct CARD_KEY_SIZES {
    DWORD dwVersion;
    DWORD dwMinimumBitlen;
    DWORD dwDefaultBitlen;
    DWORD dwMaximumBitlen;
    DWORD dwIncrementalBitlen;
};

struct CARD_FILE_INFO {
    DWORD dwVersion;
    // Size in bytes.
    DWORD cbFileSize;
    CARD_FILE_ACCESS_CONDITION AccessCondition;
};

struct CARD_FREE_SPACE_INFO {
    DWORD dwVersion;
    DWORD dwBytesAvailable;
    DWORD dwKeyContainersAvailable;
    DWORD dwMaxKeyContainers;
};

// Public keys are allocated with pfnCspAlloc and belong to the caller.
struct CONTAINER_INFO {
    // Describes up to two public keys of one container, each as a length and a pointer. The card
    // module allocates both buffers, so the caller has two to free with pfnCspFree.
    DWORD dwVersion;
    DWORD dwReserved;
    DWORD cbSigPublicKey;
    PBYTE pbSigPublicKey;
    DWORD cbKeyExPublicKey;
    PBYTE pbKeyExPublicKey;
};

struct PIN_CACHE_POLICY {
    DWORD dwVersion;
    PIN_CACHE_POLICY_TYPE PinCachePolicyType;
    // Used with PinCacheTimed, where it holds seconds.
    DWORD dwPinCachePolicyInfo;
};

// Describes one PIN. The cache policy is embedded and not pointed to, so the whole record is one
// flat block of 36 bytes that can be copied as it is.
struct PIN_INFO {
    DWORD dwVersion;
    SECRET_TYPE PinType;
    SECRET_PURPOSE PinPurpose;
    PIN_SET dwChangePermission;
    // Bits and not a role number: a PIN that the admin or the PUK may unblock has 0x04 | 0x08 =
    // 0x0C here.
    PIN_SET dwUnblockPermission;
    PIN_CACHE_POLICY PinCachePolicy;
    DWORD dwFlags;
};

struct CARD_SIGNING_INFO {
    DWORD dwVersion;
    BYTE bContainerIndex;
    // The one-byte container index before this field is followed by three bytes of padding, which
    // puts the key spec at offset 8.
    DWORD dwKeySpec;
    DWORD dwSigningFlags;
    // Names the hash by its ALG_ID when the padding isn't described through pPaddingInfo.
    ALG_ID aiHashAlg;
    PBYTE pbData;
    DWORD cbData;
    PBYTE pbSignedData;          // allocated by the card with pfnCspAlloc
    DWORD cbSignedData;
    LPVOID pPaddingInfo;         // BCRYPT_*_PADDING_INFO by dwPaddingType
    // Read this before pPaddingInfo: it decides which structure the untyped pointer refers to,
    // PKCS1, PSS or OAEP. The wrong cast would read fields that aren't there.
    DWORD dwPaddingType;
};

struct CARD_RSA_DECRYPT_INFO {
    DWORD dwVersion;
    BYTE bContainerIndex;
    DWORD dwKeySpec;
    PBYTE pbData;                // decrypted in place
    DWORD cbData;
    // Only to be read when dwVersion is CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO; a version 1 caller
    // need not have set this field or the next one.
    LPVOID pPaddingInfo;         // version 2
    DWORD dwPaddingType;         // version 2
};

struct CARD_DH_AGREEMENT_INFO {
    DWORD dwVersion;
    BYTE bContainerIndex;
    DWORD dwFlags;
    // The length in bytes of pbPublicKey, although its name lacks the cb prefix that the other
    // lengths carry.
    DWORD dwPublicKey;
    PBYTE pbPublicKey;           // a BCRYPT ECC public blob
    PBYTE pbReserved;
    DWORD cbReserved;
    // Names the agreed secret kept by the card module. The caller passes it to CardDeriveKey in
    // CARD_DERIVE_KEY and finally to CardDestroyDHAgreement.
    BYTE bSecretAgreementIndex;  // out
};

struct CARD_DERIVE_KEY {
    DWORD dwVersion;
    DWORD dwFlags;
    LPCWSTR pwszKDF;
    // The index that CARD_DH_AGREEMENT_INFO returned, so a key agreement has to come first.
    BYTE bSecretAgreementIndex;
    PVOID pParameterList;        // NCryptBufferDesc*
    PBYTE pbDerivedKey;          // allocated by the card with pfnCspAlloc
    DWORD cbDerivedKey;
    LPWSTR pwszAlgId;
    DWORD dwKeyLen;
    // Receives a key handle when CARD_RETURN_KEY_HANDLE is set, in which case the key isn't
    // returned as bytes in pbDerivedKey.
    CARD_KEY_HANDLE hKey;
};

// CardDeriveKey parameters.
struct NCryptBuffer {
    ULONG cbBuffer;
    // One of the KDF_ buffer types above, which decides how the bytes at pvBuffer enter the
    // derivation.
    ULONG BufferType;
    PVOID pvBuffer;
};
struct NCryptBufferDesc {
    ULONG ulVersion;
    // Number of entries in the array at pBuffers, not a size in bytes.
    ULONG cBuffers;
    NCryptBuffer* pBuffers;
};

// Padding descriptions (pPaddingInfo).
struct BCRYPT_PKCS1_PADDING_INFO {
    // Null here means that the padding is made without a hash OID.
    LPCWSTR pszAlgId;
};
struct BCRYPT_PSS_PADDING_INFO {
    LPCWSTR pszAlgId;
    // Salt length in bytes; the salt itself isn't supplied by the caller.
    ULONG cbSalt;
};
struct BCRYPT_OAEP_PADDING_INFO {
    LPCWSTR pszAlgId;
    BYTE* pbLabel;
    ULONG cbLabel;
};

// Version 7: the secure-function output of MDEncryptData.
struct CARD_ENCRYPTED_DATA {
    // One piece of encrypted data. MDEncryptData returns an array of these with its count in
    // *pcEncryptedData, and CardProcessEncryptedData takes such an array with its count in
    // cEncryptedData.
    PBYTE pbEncryptedData;
    DWORD cbEncryptedData;
};

// ---- fixed layouts: key blobs, card files, version-7 requests -------------
#pragma pack(push, 1)
// CryptoAPI key blobs: PUBLICKEYSTRUC (BLOBHEADER), then RSAPUBKEY, then the
// little-endian numbers.
struct BLOBHEADER {
    // PUBLICKEYBLOB or PRIVATEKEYBLOB. It has to agree with the magic in the RSAPUBKEY that
    // follows: RSA1 for a public key, RSA2 for a private one.
    BYTE bType;
    BYTE bVersion;
    WORD reserved;
    ALG_ID aiKeyAlg;
};
using PUBLICKEYSTRUC = BLOBHEADER;
struct RSAPUBKEY {
    DWORD magic;
    // In bits, while the modulus after the header takes bitlen / 8 bytes. A 2048-bit public blob
    // is 8 + 12 + 256 = 276 bytes long.
    DWORD bitlen;
    DWORD pubexp;
};
// BCRYPT ECC key blob header: X, Y (and for a private blob d) follow, each cbKey bytes.
struct BCRYPT_ECCKEY_BLOB {
    ULONG dwMagic;
    // Bytes per coordinate, 32 for P-256, so a public blob is 8 + 2 * 32 = 72 bytes. For P-521 it
    // is 66, which gives 140. The coordinates are big-endian, unlike the numbers in the RSA blobs.
    ULONG cbKey;
};
// BCRYPT key-data blob header: the key of cbKeyData bytes follows.
struct BCRYPT_KEY_DATA_BLOB_HEADER {
    ULONG dwMagic;
    ULONG dwVersion;
    // For a 32-byte AES key the whole blob is 12 + 32 = 44 bytes. Check this length against the
    // input size before reading the key.
    ULONG cbKeyData;
};

// "cardcf": the freshness counters Windows keeps its file cache by.
struct CARD_CACHE_FILE_FORMAT {
    // The file is an exact image of this record, 1 + 1 + 2 + 2 = 6 bytes, so a field added here
    // would change the card's stored format.
    BYTE bVersion;
    BYTE bPinsFreshness;
    WORD wContainersFreshness;
    WORD wFilesFreshness;
};

// "mscp/cmapfile": one record per container index.
constexpr size_t MAX_CONTAINER_NAME_LEN = 39;
// The record's position in the file is the container index: container 3 starts at byte 3 * 86 =
// 258. Removing a record from the middle would renumber those behind it.
struct CONTAINER_MAP_RECORD {
    // Room for 39 characters and the terminating zero, 40 * 2 = 80 bytes.
    WCHAR wszGuid[MAX_CONTAINER_NAME_LEN + 1];
    // CONTAINER_MAP_ bits; a record without the valid bit is an empty slot that still takes its 86
    // bytes.
    BYTE bFlags;
    BYTE bReserved;
    // Key sizes in bits, one for each kind of key the container can hold; zero means that there is
    // no key of that kind.
    WORD wSigKeySizeBits;
    WORD wKeyExchangeKeySizeBits;
};

// Secure-function requests (the data bytes follow each header) and responses.
struct CARD_AUTHENTICATE {
    DWORD dwVersion;
    DWORD dwFlags;
    PIN_ID PinId;
    // Number of PIN bytes after this 16-byte header: a request with a 6-byte PIN is 22 bytes long.
    DWORD cbPinData;
};
// Two pieces of data follow this header, so a complete request takes 28 + cbAuthenticatingPinData
// + cbTargetData bytes. With 8 bytes each that is 44.
struct CARD_CHANGE_AUTHENTICATOR {
    DWORD dwVersion;
    DWORD dwFlags;
    PIN_ID dwAuthenticatingPinId;
    DWORD cbAuthenticatingPinData;
    PIN_ID dwTargetPinId;
    DWORD cbTargetData;
    DWORD cRetryCount;
};
struct CARD_IMPORT_KEYPAIR {
    DWORD dwVersion;
    BYTE bContainerIndex;
    // Fills the gap after the one-byte index explicitly. Packing removes the compiler's padding,
    // so without these bytes PinId would move from offset 8 to 5.
    BYTE bReserved[3];
    PIN_ID PinId;
    DWORD dwKeySpec;
    DWORD dwKeySize;
    DWORD cbInput;
};
struct CARD_AUTHENTICATE_RESPONSE {
    DWORD dwVersion;
    // Its presence puts the attempt count at offset 8, while the change response below has it at
    // offset 4. The two responses can't be read through one common type.
    DWORD cbSessionPin;
    DWORD cAttemptsRemaining;
};
struct CARD_CHANGE_AUTHENTICATOR_RESPONSE {
    DWORD dwVersion;
    DWORD cAttemptsRemaining;
};
#pragma pack(pop)

// ---- the function table ---------------------------------------------------
struct CARD_DATA;

// Provided by the host (the crypto provider).
using PFN_CSP_ALLOC = LPVOID (*)(SIZE_T Size);
using PFN_CSP_REALLOC = LPVOID (*)(LPVOID Address, SIZE_T Size);
using PFN_CSP_FREE = void (*)(LPVOID Address);
using PFN_CSP_CACHE_ADD_FILE = DWORD (*)(PVOID pvCacheContext, LPWSTR wszTag, DWORD dwFlags, PBYTE pbData,
                                         DWORD cbData);
using PFN_CSP_CACHE_LOOKUP_FILE = DWORD (*)(PVOID pvCacheContext, LPWSTR wszTag, DWORD dwFlags, PBYTE* ppbData,
                                            PDWORD pcbData);
using PFN_CSP_CACHE_DELETE_FILE = DWORD (*)(PVOID pvCacheContext, LPWSTR wszTag, DWORD dwFlags);
using PFN_CSP_PAD_DATA = DWORD (*)(CARD_SIGNING_INFO* pSigningInfo, DWORD cbMaxWidth, DWORD* pcbPaddedBuffer,
                                   PBYTE* ppbPaddedBuffer);
using PFN_CSP_GET_DH_AGREEMENT = DWORD (*)(CARD_DATA* pCardData, PVOID hSecretAgreement,
                                           BYTE* pbSecretAgreementIndex, DWORD dwFlags);
// Removes the padding of a decrypted block; *ppbUnpaddedData comes from pfnCspAlloc.
using PFN_CSP_UNPAD_DATA = DWORD (*)(CARD_RSA_DECRYPT_INFO* pRSADecryptInfo, DWORD cbUnpaddedData,
                                     DWORD* pcbUnpaddedData, PBYTE* ppbUnpaddedData);

// Provided by the card module. Version 4.
using PFN_CARD_ACQUIRE_CONTEXT = DWORD (*)(CARD_DATA* pCardData, DWORD dwFlags);
using PFN_CARD_DELETE_CONTEXT = DWORD (*)(CARD_DATA* pCardData);
using PFN_CARD_QUERY_CAPABILITIES = DWORD (*)(CARD_DATA* pCardData, CARD_CAPABILITIES* pCardCapabilities);
using PFN_CARD_DELETE_CONTAINER = DWORD (*)(CARD_DATA* pCardData, BYTE bContainerIndex, DWORD dwReserved);
using PFN_CARD_CREATE_CONTAINER = DWORD (*)(CARD_DATA* pCardData, BYTE bContainerIndex, DWORD dwFlags,
                                            DWORD dwKeySpec, DWORD dwKeySize, PBYTE pbKeyData);
using PFN_CARD_GET_CONTAINER_INFO = DWORD (*)(CARD_DATA* pCardData, BYTE bContainerIndex, DWORD dwFlags,
                                              CONTAINER_INFO* pContainerInfo);
using PFN_CARD_AUTHENTICATE_PIN = DWORD (*)(CARD_DATA* pCardData, LPWSTR pwszUserId, PBYTE pbPin, DWORD cbPin,
                                            PDWORD pcAttemptsRemaining);
using PFN_CARD_GET_CHALLENGE = DWORD (*)(CARD_DATA* pCardData, PBYTE* ppbChallengeData,
                                         PDWORD pcbChallengeData);
using PFN_CARD_AUTHENTICATE_CHALLENGE = DWORD (*)(CARD_DATA* pCardData, PBYTE pbResponseData,
                                                  DWORD cbResponseData, PDWORD pcAttemptsRemaining);
using PFN_CARD_UNBLOCK_PIN = DWORD (*)(CARD_DATA* pCardData, LPWSTR pwszUserId, PBYTE pbAuthenticationData,
                                       DWORD cbAuthenticationData, PBYTE pbNewPinData, DWORD cbNewPinData,
                                       DWORD cRetryCount, DWORD dwFlags);
using PFN_CARD_CHANGE_AUTHENTICATOR = DWORD (*)(CARD_DATA* pCardData, LPWSTR pwszUserId,
                                                PBYTE pbCurrentAuthenticator, DWORD cbCurrentAuthenticator,
                                                PBYTE pbNewAuthenticator, DWORD cbNewAuthenticator,
                                                DWORD cRetryCount, DWORD dwFlags, PDWORD pcAttemptsRemaining);
using PFN_CARD_DEAUTHENTICATE = DWORD (*)(CARD_DATA* pCardData, LPWSTR pwszUserId, DWORD dwFlags);
using PFN_CARD_CREATE_DIRECTORY = DWORD (*)(CARD_DATA* pCardData, LPSTR pszDirectoryName,
                                            CARD_DIRECTORY_ACCESS_CONDITION AccessCondition);
using PFN_CARD_DELETE_DIRECTORY = DWORD (*)(CARD_DATA* pCardData, LPSTR pszDirectoryName);
using PFN_CARD_CREATE_FILE = DWORD (*)(CARD_DATA* pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                                       DWORD cbInitialCreationSize, CARD_FILE_ACCESS_CONDITION AccessCondition);
using PFN_CARD_READ_FILE = DWORD (*)(CARD_DATA* pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                                     DWORD dwFlags, PBYTE* ppbData, PDWORD pcbData);
using PFN_CARD_WRITE_FILE = DWORD (*)(CARD_DATA* pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                                      DWORD dwFlags, PBYTE pbData, DWORD cbData);
using PFN_CARD_DELETE_FILE = DWORD (*)(CARD_DATA* pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                                       DWORD dwFlags);
using PFN_CARD_ENUM_FILES = DWORD (*)(CARD_DATA* pCardData, LPSTR pszDirectoryName, LPSTR* pmszFileNames,
                                      PDWORD pdwcbFileName, DWORD dwFlags);
using PFN_CARD_GET_FILE_INFO = DWORD (*)(CARD_DATA* pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                                         CARD_FILE_INFO* pCardFileInfo);
using PFN_CARD_QUERY_FREE_SPACE = DWORD (*)(CARD_DATA* pCardData, DWORD dwFlags,
                                            CARD_FREE_SPACE_INFO* pCardFreeSpaceInfo);
using PFN_CARD_QUERY_KEY_SIZES = DWORD (*)(CARD_DATA* pCardData, DWORD dwKeySpec, DWORD dwFlags,
                                           CARD_KEY_SIZES* pKeySizes);
using PFN_CARD_SIGN_DATA = DWORD (*)(CARD_DATA* pCardData, CARD_SIGNING_INFO* pInfo);
using PFN_CARD_RSA_DECRYPT = DWORD (*)(CARD_DATA* pCardData, CARD_RSA_DECRYPT_INFO* pInfo);
using PFN_CARD_CONSTRUCT_DH_AGREEMENT = DWORD (*)(CARD_DATA* pCardData, CARD_DH_AGREEMENT_INFO* pAgreementInfo);
// Version 5.
using PFN_CARD_DERIVE_KEY = DWORD (*)(CARD_DATA* pCardData, CARD_DERIVE_KEY* pAgreementInfo);
using PFN_CARD_DESTROY_DH_AGREEMENT = DWORD (*)(CARD_DATA* pCardData, BYTE bSecretAgreementIndex,
                                                DWORD dwFlags);
// Version 6.
using PFN_CARD_GET_CHALLENGE_EX = DWORD (*)(CARD_DATA* pCardData, PIN_ID PinId, PBYTE* ppbChallengeData,
                                            PDWORD pcbChallengeData, DWORD dwFlags);
using PFN_CARD_AUTHENTICATE_EX = DWORD (*)(CARD_DATA* pCardData, PIN_ID PinId, DWORD dwFlags, PBYTE pbPinData,
                                           DWORD cbPinData, PBYTE* ppbSessionPin, PDWORD pcbSessionPin,
                                           PDWORD pcAttemptsRemaining);
using PFN_CARD_CHANGE_AUTHENTICATOR_EX = DWORD (*)(CARD_DATA* pCardData, DWORD dwFlags,
                                                   PIN_ID dwAuthenticatingPinId, PBYTE pbAuthenticatingPinData,
                                                   DWORD cbAuthenticatingPinData, PIN_ID dwTargetPinId,
                                                   PBYTE pbTargetData, DWORD cbTargetData, DWORD cRetryCount,
                                                   PDWORD pcAttemptsRemaining);
using PFN_CARD_DEAUTHENTICATE_EX = DWORD (*)(CARD_DATA* pCardData, PIN_SET PinId, DWORD dwFlags);
using PFN_CARD_GET_CONTAINER_PROPERTY = DWORD (*)(CARD_DATA* pCardData, BYTE bContainerIndex,
                                                  LPCWSTR wszProperty, PBYTE pbData, DWORD cbData,
                                                  PDWORD pdwDataLen, DWORD dwFlags);
using PFN_CARD_SET_CONTAINER_PROPERTY = DWORD (*)(CARD_DATA* pCardData, BYTE bContainerIndex,
                                                  LPCWSTR wszProperty, PBYTE pbData, DWORD cbDataLen,
                                                  DWORD dwFlags);
using PFN_CARD_GET_PROPERTY = DWORD (*)(CARD_DATA* pCardData, LPCWSTR wszProperty, PBYTE pbData, DWORD cbData,
                                        PDWORD pdwDataLen, DWORD dwFlags);
using PFN_CARD_SET_PROPERTY = DWORD (*)(CARD_DATA* pCardData, LPCWSTR wszProperty, PBYTE pbData,
                                        DWORD cbDataLen, DWORD dwFlags);
// Version 7.
using PFN_MD_IMPORT_SESSION_KEY = DWORD (*)(CARD_DATA* pCardData, LPCWSTR pwszBlobType, LPCWSTR pwszAlgId,
                                            CARD_KEY_HANDLE* phKey, PBYTE pbInput, DWORD cbInput);
using PFN_MD_ENCRYPT_DATA = DWORD (*)(CARD_DATA* pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszSecureFunction,
                                      PBYTE pbInput, DWORD cbInput, DWORD dwFlags,
                                      CARD_ENCRYPTED_DATA** ppEncryptedData, PDWORD pcEncryptedData);
using PFN_CARD_IMPORT_SESSION_KEY = DWORD (*)(CARD_DATA* pCardData, BYTE bContainerIndex, LPVOID pPaddingInfo,
                                              LPCWSTR pwszBlobType, LPCWSTR pwszAlgId, CARD_KEY_HANDLE* phKey,
                                              PBYTE pbInput, DWORD cbInput, DWORD dwFlags);
using PFN_CARD_GET_SHARED_KEY_HANDLE = DWORD (*)(CARD_DATA* pCardData, PBYTE pbInput, DWORD cbInput,
                                                 PBYTE* ppbOutput, PDWORD pcbOutput, CARD_KEY_HANDLE* phKey);
using PFN_CARD_GET_ALGORITHM_PROPERTY = DWORD (*)(CARD_DATA* pCardData, LPCWSTR pwszAlgId,
                                                  LPCWSTR pwszProperty, PBYTE pbData, DWORD cbData,
                                                  PDWORD pdwDataLen, DWORD dwFlags);
using PFN_CARD_GET_KEY_PROPERTY = DWORD (*)(CARD_DATA* pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszProperty,
                                            PBYTE pbData, DWORD cbData, PDWORD pdwDataLen, DWORD dwFlags);
using PFN_CARD_SET_KEY_PROPERTY = DWORD (*)(CARD_DATA* pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszProperty,
                                            PBYTE pbInput, DWORD cbInput, DWORD dwFlags);
using PFN_CARD_DESTROY_KEY = DWORD (*)(CARD_DATA* pCardData, CARD_KEY_HANDLE hKey);
using PFN_CARD_PROCESS_ENCRYPTED_DATA = DWORD (*)(CARD_DATA* pCardData, CARD_KEY_HANDLE hKey,
                                                  LPCWSTR pwszSecureFunction, CARD_ENCRYPTED_DATA* pEncryptedData,
                                                  DWORD cEncryptedData, PBYTE pbOutput, DWORD cbOutput,
                                                  PDWORD pdwOutputLen, DWORD dwFlags);
using PFN_CARD_CREATE_CONTAINER_EX = DWORD (*)(CARD_DATA* pCardData, BYTE bContainerIndex, DWORD dwFlags,
                                               DWORD dwKeySpec, DWORD dwKeySize, PBYTE pbKeyData, PIN_ID PinId);

// The table. The host fills the version, card, allocator, cache, padding and
// handle fields; CardAcquireContext fills the card-module entries for the
// version and the vendor pointer.
struct CARD_DATA {
    // Tells the card module which groups of entries exist for this host. CardAcquireContext has a
    // function type above but no slot in the table, so the host has to find it by name before the
    // other entries can be called.
    DWORD dwVersion;
    PBYTE pbAtr;
    DWORD cbAtr;
    LPWSTR pwszCardName;
    // Buffers that cross the interface come from this allocator and go back through pfnCspFree.
    // Mixing in malloc or delete on one side would hand memory to the wrong heap.
    PFN_CSP_ALLOC pfnCspAlloc;
    PFN_CSP_REALLOC pfnCspReAlloc;
    PFN_CSP_FREE pfnCspFree;
    PFN_CSP_CACHE_ADD_FILE pfnCspCacheAddFile;
    PFN_CSP_CACHE_LOOKUP_FILE pfnCspCacheLookupFile;
    PFN_CSP_CACHE_DELETE_FILE pfnCspCacheDeleteFile;
    // Passed unchanged as the first argument of the three cache functions above.
    PVOID pvCacheContext;
    PFN_CSP_PAD_DATA pfnCspPadData;
    SCARDCONTEXT hSCardCtx;
    // pcsc-lite's own handle types are used, so this field and the one before it each take a full
    // pointer-sized slot, which the offset checks below rely on.
    SCARDHANDLE hScard;
    // Belongs to the card module, which keeps its per-context state here between
    // CardAcquireContext and CardDeleteContext. The host passes it along without looking inside.
    PVOID pvVendorSpecific;
    // Version 4.
    PFN_CARD_DELETE_CONTEXT pfnCardDeleteContext;
    PFN_CARD_QUERY_CAPABILITIES pfnCardQueryCapabilities;
    PFN_CARD_DELETE_CONTAINER pfnCardDeleteContainer;
    PFN_CARD_CREATE_CONTAINER pfnCardCreateContainer;
    PFN_CARD_GET_CONTAINER_INFO pfnCardGetContainerInfo;
    PFN_CARD_AUTHENTICATE_PIN pfnCardAuthenticatePin;
    PFN_CARD_GET_CHALLENGE pfnCardGetChallenge;
    PFN_CARD_AUTHENTICATE_CHALLENGE pfnCardAuthenticateChallenge;
    PFN_CARD_UNBLOCK_PIN pfnCardUnblockPin;
    PFN_CARD_CHANGE_AUTHENTICATOR pfnCardChangeAuthenticator;
    PFN_CARD_DEAUTHENTICATE pfnCardDeauthenticate;
    PFN_CARD_CREATE_DIRECTORY pfnCardCreateDirectory;
    PFN_CARD_DELETE_DIRECTORY pfnCardDeleteDirectory;
    // The two unused slots hold their places: without them pfnCardCreateFile and the entries after
    // it would move, and the count of 26 checked below would no longer fit.
    LPVOID pvUnused3;
    LPVOID pvUnused4;
    PFN_CARD_CREATE_FILE pfnCardCreateFile;
    PFN_CARD_READ_FILE pfnCardReadFile;
    PFN_CARD_WRITE_FILE pfnCardWriteFile;
    PFN_CARD_DELETE_FILE pfnCardDeleteFile;
    PFN_CARD_ENUM_FILES pfnCardEnumFiles;
    PFN_CARD_GET_FILE_INFO pfnCardGetFileInfo;
    PFN_CARD_QUERY_FREE_SPACE pfnCardQueryFreeSpace;
    PFN_CARD_QUERY_KEY_SIZES pfnCardQueryKeySizes;
    PFN_CARD_SIGN_DATA pfnCardSignData;
    PFN_CARD_RSA_DECRYPT pfnCardRSADecrypt;
    PFN_CARD_CONSTRUCT_DH_AGREEMENT pfnCardConstructDHAgreement;
    // Version 5.
    PFN_CARD_DERIVE_KEY pfnCardDeriveKey;
    PFN_CARD_DESTROY_DH_AGREEMENT pfnCardDestroyDHAgreement;
    // Provided by the host although it stands among the card module's entries. It counts as one of
    // the three slots of version 5.
    PFN_CSP_GET_DH_AGREEMENT pfnCspGetDHAgreement;
    // Version 6.
    PFN_CARD_GET_CHALLENGE_EX pfnCardGetChallengeEx;
    // The version 6 forms take a PIN_ID where the version 4 ones take a user name string, and this
    // one can also return a session PIN.
    PFN_CARD_AUTHENTICATE_EX pfnCardAuthenticateEx;
    PFN_CARD_CHANGE_AUTHENTICATOR_EX pfnCardChangeAuthenticatorEx;
    // Its parameter is called PinId but is a PIN_SET: to deauthenticate the user pass 0x02, the
    // bit, and not ROLE_USER, which is 1 and stands for ROLE_EVERYONE.
    PFN_CARD_DEAUTHENTICATE_EX pfnCardDeauthenticateEx;
    PFN_CARD_GET_CONTAINER_PROPERTY pfnCardGetContainerProperty;
    PFN_CARD_SET_CONTAINER_PROPERTY pfnCardSetContainerProperty;
    PFN_CARD_GET_PROPERTY pfnCardGetProperty;
    PFN_CARD_SET_PROPERTY pfnCardSetProperty;
    // Version 7.
    PFN_CSP_UNPAD_DATA pfnCspUnpadData;
    // pfnCspUnpadData, which opens the version 7 group, is the host's; from here to the end the
    // entries are the card module's.
    PFN_MD_IMPORT_SESSION_KEY pfnMDImportSessionKey;
    PFN_MD_ENCRYPT_DATA pfnMDEncryptData;
    PFN_CARD_IMPORT_SESSION_KEY pfnCardImportSessionKey;
    PFN_CARD_GET_SHARED_KEY_HANDLE pfnCardGetSharedKeyHandle;
    PFN_CARD_GET_ALGORITHM_PROPERTY pfnCardGetAlgorithmProperty;
    PFN_CARD_GET_KEY_PROPERTY pfnCardGetKeyProperty;
    PFN_CARD_SET_KEY_PROPERTY pfnCardSetKeyProperty;
    // Takes back the handles that the session-key entries above give out through phKey.
    PFN_CARD_DESTROY_KEY pfnCardDestroyKey;
    PFN_CARD_PROCESS_ENCRYPTED_DATA pfnCardProcessEncryptedData;
    // CardCreateContainer with one more argument, the PIN that is to protect the new container.
    PFN_CARD_CREATE_CONTAINER_EX pfnCardCreateContainerEx;
};

// ---- layout checks --------------------------------------------------------
// The natural layout of this platform: DWORDs 4 bytes, pointers and handles
// pointer-sized, each field at its own alignment.
constexpr size_t kPtr = sizeof(void*);
// Rounds n up to the next multiple of a by integer division: 12 with 8 gives 19 / 8 * 8 = 16, and
// 16 stays 16. The alignment must not be zero.
constexpr size_t kAlignUp(size_t n, size_t a) { return (n + a - 1) / a * a; }

static_assert(sizeof(DWORD) == 4 && sizeof(BOOL) == 4 && sizeof(WCHAR) == 2, "interface widths");
static_assert(sizeof(CARD_KEY_HANDLE) == kPtr && sizeof(HWND) == kPtr, "handles are pointer-sized");
// The build stops here if pcsc-lite's handles have another width, since the slot counts for
// CARD_DATA below would then be wrong.
static_assert(sizeof(SCARDCONTEXT) == kPtr && sizeof(SCARDHANDLE) == kPtr, "PC/SC handles are pointer-sized");
static_assert(sizeof(CARD_CAPABILITIES) == 12, "CARD_CAPABILITIES layout");
static_assert(sizeof(CARD_KEY_SIZES) == 20, "CARD_KEY_SIZES layout");
static_assert(sizeof(CARD_FILE_INFO) == 12, "CARD_FILE_INFO layout");
static_assert(sizeof(CARD_FREE_SPACE_INFO) == 16, "CARD_FREE_SPACE_INFO layout");
static_assert(sizeof(PIN_CACHE_POLICY) == 12, "PIN_CACHE_POLICY layout");
// Five DWORDs, the 12-byte cache policy and the flags: 20 + 12 + 4 = 36.
static_assert(sizeof(PIN_INFO) == 36, "PIN_INFO layout");
static_assert(offsetof(PIN_INFO, PinCachePolicy) == 20 && offsetof(PIN_INFO, dwFlags) == 32, "PIN_INFO layout");
// With 8-byte pointers the first length ends at 12, so its pointer goes to 16. The second length
// ends at 28, its pointer goes to 32, and the record is 40 bytes long.
static_assert(offsetof(CONTAINER_INFO, pbSigPublicKey) == kAlignUp(12, kPtr) &&
                  offsetof(CONTAINER_INFO, pbKeyExPublicKey) == kAlignUp(kAlignUp(12, kPtr) + kPtr + 4, kPtr) &&
                  sizeof(CONTAINER_INFO) == offsetof(CONTAINER_INFO, pbKeyExPublicKey) + kPtr,
              "CONTAINER_INFO layout");
// With 8-byte pointers pbData lies at 24 and pPaddingInfo at 56. The padding type ends at 68,
// which rounds up to a size of 72.
static_assert(offsetof(CARD_SIGNING_INFO, dwKeySpec) == 8 && offsetof(CARD_SIGNING_INFO, aiHashAlg) == 16 &&
                  offsetof(CARD_SIGNING_INFO, pbData) == kAlignUp(20, kPtr) &&
                  sizeof(CARD_SIGNING_INFO) ==
                      kAlignUp(offsetof(CARD_SIGNING_INFO, pPaddingInfo) + kPtr + 4, kPtr),
              "CARD_SIGNING_INFO layout");
// With 8-byte pointers pbData lies at 16 and pPaddingInfo at 32. The padding type ends at 44 and
// the size is 48.
static_assert(offsetof(CARD_RSA_DECRYPT_INFO, dwKeySpec) == 8 &&
                  offsetof(CARD_RSA_DECRYPT_INFO, pbData) == kAlignUp(12, kPtr) &&
                  sizeof(CARD_RSA_DECRYPT_INFO) ==
                      kAlignUp(offsetof(CARD_RSA_DECRYPT_INFO, pPaddingInfo) + kPtr + 4, kPtr),
              "CARD_RSA_DECRYPT_INFO layout");
// The 5 is the 4 bytes of cbReserved and the one-byte index after it: 32 + 5 = 37, rounded up to
// 40 with 8-byte pointers.
static_assert(offsetof(CARD_DH_AGREEMENT_INFO, dwPublicKey) == 12 &&
                  offsetof(CARD_DH_AGREEMENT_INFO, pbPublicKey) == kAlignUp(16, kPtr) &&
                  offsetof(CARD_DH_AGREEMENT_INFO, bSecretAgreementIndex) ==
                      offsetof(CARD_DH_AGREEMENT_INFO, cbReserved) + 4 &&
                  sizeof(CARD_DH_AGREEMENT_INFO) ==
                      kAlignUp(offsetof(CARD_DH_AGREEMENT_INFO, cbReserved) + 5, kPtr),
              "CARD_DH_AGREEMENT_INFO layout");
// The handle comes after a DWORD and needs pointer alignment: dwKeyLen ends at 60, so hKey lies at
// 64 and the record is 72 bytes long.
static_assert(offsetof(CARD_DERIVE_KEY, pwszKDF) == kAlignUp(8, kPtr) &&
                  offsetof(CARD_DERIVE_KEY, hKey) == kAlignUp(offsetof(CARD_DERIVE_KEY, dwKeyLen) + 4, kPtr) &&
                  sizeof(CARD_DERIVE_KEY) == offsetof(CARD_DERIVE_KEY, hKey) + kPtr,
              "CARD_DERIVE_KEY layout");
static_assert(sizeof(NCryptBuffer) == kAlignUp(8, kPtr) + kPtr && sizeof(NCryptBufferDesc) == kAlignUp(8, kPtr) + kPtr,
              "NCryptBuffer layout");
// The PSS and OAEP records end in a 4-byte length that is padded to a full pointer, hence 16 and
// 24 bytes on a 64-bit build.
static_assert(sizeof(BCRYPT_PKCS1_PADDING_INFO) == kPtr && sizeof(BCRYPT_PSS_PADDING_INFO) == 2 * kPtr &&
                  sizeof(BCRYPT_OAEP_PADDING_INFO) == 3 * kPtr,
              "padding information layout");
static_assert(sizeof(CARD_ENCRYPTED_DATA) == 2 * kPtr, "CARD_ENCRYPTED_DATA layout");
static_assert(sizeof(BLOBHEADER) == 8 && sizeof(RSAPUBKEY) == 12, "CryptoAPI blob layout");
static_assert(sizeof(BCRYPT_ECCKEY_BLOB) == 8 && sizeof(BCRYPT_KEY_DATA_BLOB_HEADER) == 12, "BCRYPT blob layout");
static_assert(sizeof(CARD_CACHE_FILE_FORMAT) == 6, "cardcf layout");
// 80 bytes of name, two single bytes and two WORDs: 80 + 2 + 4 = 86. The packing leaves no tail
// padding, so records can be read one after another.
static_assert(sizeof(CONTAINER_MAP_RECORD) == 86 && offsetof(CONTAINER_MAP_RECORD, bFlags) == 80 &&
                  offsetof(CONTAINER_MAP_RECORD, wSigKeySizeBits) == 82 &&
                  offsetof(CONTAINER_MAP_RECORD, wKeyExchangeKeySizeBits) == 84,
              "cmapfile record layout");
// 4 * 4 = 16 and 7 * 4 = 28 bytes; the import request is 4 + 1 + 3 + 4 * 4 = 24.
static_assert(sizeof(CARD_AUTHENTICATE) == 16 && sizeof(CARD_CHANGE_AUTHENTICATOR) == 28 &&
                  sizeof(CARD_IMPORT_KEYPAIR) == 24 && offsetof(CARD_IMPORT_KEYPAIR, PinId) == 8,
              "secure-function request layout");
static_assert(sizeof(CARD_AUTHENTICATE_RESPONSE) == 12 && sizeof(CARD_CHANGE_AUTHENTICATOR_RESPONSE) == 8,
              "secure-function response layout");
// The table: 15 leading fields (three DWORD-sized ones padded), then one
// pointer per entry: 26 in version 4, 3 more in 5, 8 in 6, 11 in 7.
static_assert(offsetof(CARD_DATA, pbAtr) == kPtr && offsetof(CARD_DATA, pwszCardName) == 3 * kPtr &&
                  offsetof(CARD_DATA, hSCardCtx) == 12 * kPtr && offsetof(CARD_DATA, pvVendorSpecific) == 14 * kPtr,
              "CARD_DATA layout");
// With 8-byte pointers the groups start at 120, 328, 352 and 416, and the table ends at 504. An
// entry added to or dropped from a group fails here, but two entries swapped within a group would
// pass unnoticed.
static_assert(offsetof(CARD_DATA, pfnCardDeleteContext) == 15 * kPtr &&
                  offsetof(CARD_DATA, pfnCardDeriveKey) == (15 + 26) * kPtr &&
                  offsetof(CARD_DATA, pfnCardGetChallengeEx) == (15 + 29) * kPtr &&
                  offsetof(CARD_DATA, pfnCspUnpadData) == (15 + 37) * kPtr &&
                  sizeof(CARD_DATA) == (15 + 48) * kPtr,
              "CARD_DATA layout");

}  // namespace kymd
