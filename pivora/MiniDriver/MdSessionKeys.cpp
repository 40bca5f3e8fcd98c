// Version-7 session keys: the 32 slots of a context and their handles, the
// shared transport key, key-data blob imports on both sides, the card import
// of a key, and the key and algorithm properties.
#include <string.h>

#include "KyCommon.h"
#include "KyHash.h"
#include "KyHmac.h"
#include "KySymm.h"
#include "MdKeyOps.h"
#include "MdSharedKeyConfig.h"
#include "MiniResult.h"

namespace kymd::pivora {

// A handle is CARD_KEY_HANDLE_BASE with the slot index in its low 16 bits, so base + 5 names
// sessionKeys[5]. Null comes back for a foreign base, an index past the last slot or a slot not in
// use.
MDSessionKeySlot* MDSlotOfHandle(MDVenderSpec* record, CARD_KEY_HANDLE hKey)
{
    // The mask is built in the handle's own type, so all upper bits take part in the compare even
    // where the handle is wider than 32 bits.
    if (!record || (hKey & ~CARD_KEY_HANDLE(0xFFFF)) != CARD_KEY_HANDLE_BASE || (hKey & 0xFFFF) >= kMdSessionKeySlots)
        return nullptr;
    MDSessionKeySlot* slot = &record->sessionKeys[hKey & 0xFFFF];
    // Indexes are reused: once a key is destroyed its handle fails here, until a new key takes the
    // slot and gets the same handle.
    return slot->u4InUse ? slot : nullptr;
}

// Zeroing the slot also resets u4InUse, so this both wipes the key and frees the slot. It does not
// reach the card; a key kept there must be destroyed first, as DestroyKey does.
void MDClearKeySlot(MDSessionKeySlot* slot)
{
    KySecureZero(slot, sizeof *slot);
}

// Takes the first free slot and records the algorithm, which FillSlot then reads from it. The
// caller must fill the slot or clear it again, or it stays taken.
uint32_t MDAllocKeySlot(MDVenderSpec* spec, uint32_t algId, uint32_t* slot)
{
    MDSessionKeySlot* slots = spec->sessionKeys;
    for (uint32_t i = 0; i < kMdSessionKeySlots; ++i) {
        if (slots[i].u4InUse) continue;
        // Starts from zeros, so no chaining mode, IV or card handle of an earlier key carries
        // over.
        MDClearKeySlot(&slots[i]);
        slots[i].u4InUse = 1;
        slots[i].u4AlgId = algId;
        *slot = i;
        return 0;
    }
    return scard::E_WRITE_TOO_MANY;
}

// The transport key only obfuscates the requests on their way: the default
// name and the fixed text are settings of the build, so anyone with the build
// and the caller's name derives the same key.
void MDDeriveSharedKey(uint32_t length, const uint8_t* name, uint8_t* out, uint32_t nameLength)
{
    const ViZevuDorera::MdSharedKeyConfig& cfg = ViZevuDorera::ActiveMdSharedKeyConfig();
    // The length is clamped to 8 to 32, 32 being the size of the HMAC result. out must hold the
    // clamped length: a request for 4 bytes still writes 8.
    if (length < 8) length = 8;
    if (length > 32) length = 32;
    // A null name and an empty one both select the configured default.
    if (!name || nameLength == 0) {
        name = cfg.defaultName;
        nameLength = sizeof cfg.defaultName;
    }
    uint8_t d1[32], d2[32];
    KyHash(KY_HASH_SHA256, name, nameLength, d1);
    KyHash(KY_HASH_SHA256, reinterpret_cast<const uint8_t*>(cfg.fixedText), 22, d2);
    uint8_t block[96] = {};
    // The copies overlap on purpose of the layout, so their order is part of the derivation. The
    // block ends as 0-15 d1, 16-29 d2 from its byte 8, 30-45 d1 again, 46-69 d2 from its byte 8,
    // and zeros from 70 to 95. Both sides derive the key on their own, so any change here must be
    // made on both.
    memcpy(block, d1, 24);
    memcpy(block + 16, d2 + 8, 24);
    memcpy(block + 30, d1, 24);
    memcpy(block + 46, d2 + 8, 24);
    uint8_t mac[32] = {};
    uint32_t macLen = sizeof mac;
    // The name is used twice, as the HMAC key and, through d1, inside the message. All 96 bytes
    // are hashed, the zero tail included.
    KyHmac(KY_HASH_SHA256, name, nameLength, block, sizeof block, mac, &macLen);
    // Takes the leading bytes, so for one name a shorter key is a prefix of a longer one.
    memcpy(out, mac, length);
    KySecureZero(d1, sizeof d1);
    KySecureZero(d2, sizeof d2);
    KySecureZero(block, sizeof block);
    KySecureZero(mac, sizeof mac);
}

// Brings a key onto the card without sending it in clear: the card makes a temporary RSA pair, the
// key is encrypted under its public half, and the card imports the result and returns a handle.
uint32_t MDImportKeyToCard(IMiniToken* token, uint32_t algId, const uint8_t* key, uint32_t len, uint64_t* handle)
{
    const uint32_t kRsa2048 = 0x08000001;
    // The RSA block size in bytes: 2048 / 8 = 256.
    const uint32_t k = 256;
    KyKeyBlob pub;
    uint32_t r = token->GenTempKeyPair(kRsa2048, &pub);
    if (r != 0) return MD_FAIL(r);
    uint8_t block[k], wrapped[k];
    uint32_t blockLen = k, wrappedLen = k;
    // PKCS#1 type 2 padding fills the key up to a whole RSA block with random bytes. It takes at
    // least 11 bytes, so the short symmetric keys fit easily.
    r = KyPadData(key, len, KY_PAD_PKCS1_BT2, k, block, &blockLen);
    if (r == 0) r = KyPubKeyEncrypt(&pub, block, k, wrapped, &wrappedLen);
    if (r == 0) r = token->ImportSessionKey2(algId, wrapped, wrappedLen, handle);
    // block holds the key in clear and is wiped on success and failure alike; wrapped holds only
    // ciphertext.
    KySecureZero(block, sizeof block);
    if (r != 0) KY_LOG_RESULT(r);
    return r;
}

namespace {

const char16_t kKeyDataBlob[] = u"KeyDataBlob";
const uint32_t kKeyDataHeader = sizeof(BCRYPT_KEY_DATA_BLOB_HEADER);

// Must be asked before AlgOfKey, which treats every name other than the two 3DES ones as AES.
bool IsKnownAlg(LPCWSTR alg)
{
    return MDWideEquals(alg, u"3DES_112") || MDWideEquals(alg, u"3DES") || MDWideEquals(alg, u"AES");
}

// The algorithm and key length of a named algorithm and a key of keyLen bytes;
// false when they do not go together.
bool AlgOfKey(LPCWSTR alg, uint32_t keyLen, uint32_t* algId)
{
    // For AES the key length picks the variant. Any length other than 16 or 24 falls through to
    // AES-256, and the length check below then refuses it unless it is 32: a 20-byte AES key fails
    // there.
    if (MDWideEquals(alg, u"3DES_112")) *algId = KY_SYMM_3DES_2KEY;
    else if (MDWideEquals(alg, u"3DES")) *algId = KY_SYMM_3DES_3KEY;
    else if (keyLen == 16) *algId = KY_SYMM_AES128;
    else if (keyLen == 24) *algId = KY_SYMM_AES192;
    else *algId = KY_SYMM_AES256;
    uint32_t blockLen = 0, wanted = 0;
    return KySymmGetInfo(*algId, &blockLen, &wanted) == 0 && wanted == keyLen;
}

// A key-data blob: magic, version 1 and a key that fills the rest exactly.
bool KeyDataBlobOk(const uint8_t* blob, uint32_t len, uint32_t* keyLen)
{
    // The length is checked before the header is read; the header is then copied out, as the blob
    // need not be aligned.
    if (!blob || len < kKeyDataHeader) return false;
    BCRYPT_KEY_DATA_BLOB_HEADER h;
    memcpy(&h, blob, sizeof h);
    // The sum is 64-bit, so a huge cbKeyData cannot wrap and match. With the 12-byte header, a
    // 32-byte key needs a blob of exactly 44 bytes; trailing bytes are refused.
    if (h.dwMagic != BCRYPT_KEY_DATA_BLOB_MAGIC || h.dwVersion != CARD_KEY_DATA_BLOB_VERSION ||
        uint64_t(h.cbKeyData) + kKeyDataHeader != len)
        return false;
    *keyLen = h.cbKeyData;
    return true;
}

// Puts a key into a taken slot, on the card when the token keeps session keys.
uint32_t FillSlot(MDSessionKeySlot* slot, IMiniToken* token, const uint8_t* key, uint32_t keyLen)
{
    // The slot must already carry its algorithm, since the card import reads it. After a failure
    // the slot is partly filled, and the caller has to clear it.
    slot->u4KeyLen = keyLen;
    // With a null token the key always stays in software. When the card takes it, the slot keeps
    // only the card's handle and slot->key stays zero.
    if (token && token->IsSupportSKey()) {
        slot->u4Software = 0;
        return MDImportKeyToCard(token, slot->u4AlgId, key, keyLen, &slot->u8CardKey);
    }
    slot->u4Software = 1;
    // room bounds the copy to the size of the slot's key array.
    uint32_t room = sizeof slot->key;
    return KyCopyBytesOut(key, keyLen, slot->key, &room);
}

// Derives the transport key from the caller's name and puts it into a new slot. Each side calls
// this for itself, and the keys agree only if both pass the same input bytes.
uint32_t SharedKeyHandle(CARD_DATA* pCardData, PBYTE pbInput, DWORD cbInput, PBYTE* ppbOutput, PDWORD pcbOutput,
                         CARD_KEY_HANDLE* phKey)
{
    MDVenderSpec* spec = MDRecord(pCardData);
    if (!spec || !phKey) return scard::E_INVALID_PARAMETER;
    // No data comes back through these two outputs, so they are cleared at once and hold defined
    // values even when a later step fails.
    if (ppbOutput) *ppbOutput = nullptr;
    if (pcbOutput) *pcbOutput = 0;
    KY_LOG(KY_LOG_TRACE, "bServerMode: %u", unsigned(spec->bServerMode));
    IMiniToken* token = nullptr;
    // In server mode the token stays null, which makes FillSlot keep the key in software, the form
    // EncryptData requires.
    if (!spec->bServerMode) {
        uint32_t r = MDNeedToken(pCardData, &token);
        if (r != 0) return r;
    }
    uint32_t index = 0;
    uint32_t r = MDAllocKeySlot(spec, KY_SYMM_AES256, &index);
    if (r != 0) return r;
    MDSessionKeySlot* slot = &spec->sessionKeys[index];
    uint8_t key[32];
    // A null input is passed with length 0, whatever cbInput says, and so selects the default
    // name.
    MDDeriveSharedKey(sizeof key, pbInput, key, pbInput ? cbInput : 0);
    r = FillSlot(slot, token, key, sizeof key);
    KySecureZero(key, sizeof key);
    // Gives the slot back; otherwise each failed call would use one up until none is left.
    if (r != 0) {
        MDClearKeySlot(slot);
        return r;
    }
    *phKey = MDHandleOfSlot(index);
    KY_LOG(KY_LOG_TRACE, "*phKey: 0x%08X", unsigned(*phKey));
    return 0;
}

// Imports a plain key-data blob, in server mode only. The algorithm name and the key length must
// agree before a slot is taken, so a refused blob uses none.
uint32_t ImportSessionKeyNoCard(CARD_DATA* pCardData, LPCWSTR pwszBlobType, LPCWSTR pwszAlgId,
                                CARD_KEY_HANDLE* phKey, PBYTE pbInput, DWORD cbInput)
{
    MDVenderSpec* spec = MDRecord(pCardData);
    if (!spec || !MDWideEquals(pwszBlobType, kKeyDataBlob) || !phKey) return scard::E_INVALID_PARAMETER;
    // The blob type can be logged without a null test, as the compare above has refused null; the
    // algorithm name has not been checked yet.
    KyLogW(KY_LOG_TRACE, __FILE__, __LINE__, u"pwszBlobType: %ls, pwszAlgId: %ls", pwszBlobType,
           pwszAlgId ? pwszAlgId : u"");
    if (!spec->bServerMode || !IsKnownAlg(pwszAlgId)) return scard::E_INVALID_PARAMETER;
    uint32_t keyLen = 0, algId = 0;
    if (!KeyDataBlobOk(pbInput, cbInput, &keyLen)) return scard::E_INVALID_PARAMETER;
    KY_LOG(KY_LOG_TRACE, "pBlobHeader->cbKeyData: 0x%08X", unsigned(keyLen));
    if (!AlgOfKey(pwszAlgId, keyLen, &algId)) return scard::E_INVALID_PARAMETER;
    uint32_t index = 0;
    uint32_t r = MDAllocKeySlot(spec, algId, &index);
    if (r != 0) return r;
    MDSessionKeySlot* slot = &spec->sessionKeys[index];
    // The null token forces a software key, since this side works without a card.
    r = FillSlot(slot, nullptr, pbInput + kKeyDataHeader, keyLen);
    if (r != 0) {
        MDClearKeySlot(slot);
        return r;
    }
    *phKey = MDHandleOfSlot(index);
    KY_LOG(KY_LOG_TRACE, "*phKey: 0x%08X", unsigned(*phKey));
    return 0;
}

// Imports a key-data blob that arrives encrypted under a container's RSA key. The card decrypts
// it, then the same blob and algorithm checks as in the no-card import apply, and the key goes
// into a slot or on to the card.
uint32_t ImportSessionKeyCard(CARD_DATA* pCardData, BYTE bContainerIndex, LPCWSTR pwszBlobType, LPCWSTR pwszAlgId,
                              CARD_KEY_HANDLE* phKey, PBYTE pbInput, DWORD cbInput, DWORD dwFlags)
{
    MDVenderSpec* spec = MDRecord(pCardData);
    if (!spec || !MDWideEquals(pwszBlobType, kKeyDataBlob) || !phKey || !pbInput || !cbInput)
        return scard::E_INVALID_PARAMETER;
    KyLogW(KY_LOG_TRACE, __FILE__, __LINE__, u"bContainerIndex: 0x%02X, pwszBlobType: %ls, pwszAlgId: %ls, dwFlags: 0x%08X",
           unsigned(bContainerIndex), pwszBlobType, pwszAlgId ? pwszAlgId : u"", unsigned(dwFlags));
    if ((dwFlags != CARD_PADDING_NONE && dwFlags != CARD_PADDING_PKCS1 && dwFlags != CARD_PADDING_OAEP) ||
        spec->bServerMode || !IsKnownAlg(pwszAlgId))
        return scard::E_INVALID_PARAMETER;
    // OAEP is a valid flag, so it gets its own unsupported code and not the one for a bad
    // parameter.
    if (dwFlags == CARD_PADDING_OAEP) return scard::E_UNSUPPORTED_FEATURE;
    IMiniToken* token = nullptr;
    uint32_t r = MDNeedToken(pCardData, &token);
    if (r != 0) return r;
    // Room for the result of an RSA key of up to 4096 bits (4096 / 8 = 512).
    uint8_t work[512];
    uint32_t len = sizeof work;
    r = token->CntRsaDec(bContainerIndex, pbInput, cbInput, work, &len);
    // Unpadding works in place and shortens len to the blob. With CARD_PADDING_NONE the card's
    // output is checked as it came, and must be exactly a blob.
    if (r == 0 && dwFlags == CARD_PADDING_PKCS1) r = KyUnpadData(work, len, KY_PAD_PKCS1_BT2, len, work, &len);
    uint32_t keyLen = 0, algId = 0;
    // From the decryption on, errors are carried in r and not returned at once, so the wipe of
    // work at the end is always reached.
    if (r == 0 && !KeyDataBlobOk(work, len, &keyLen)) r = scard::E_INVALID_VALUE;
    if (r == 0 && !AlgOfKey(pwszAlgId, keyLen, &algId)) r = scard::E_INVALID_PARAMETER;
    uint32_t index = 0;
    // Taken only after all checks, so a bad blob never occupies a slot.
    if (r == 0) r = MDAllocKeySlot(spec, algId, &index);
    if (r == 0) {
        MDSessionKeySlot* slot = &spec->sessionKeys[index];
        r = FillSlot(slot, token, work + kKeyDataHeader, keyLen);
        if (r != 0) MDClearKeySlot(slot);
        else *phKey = MDHandleOfSlot(index);
    }
    KySecureZero(work, sizeof work);
    if (r == 0) KY_LOG(KY_LOG_TRACE, "*phKey: 0x%08X", unsigned(*phKey));
    return r;
}

// A software key needs only its slot wiped. A card key is destroyed on the card first, because the
// slot holds the only handle to it here.
uint32_t DestroyKey(CARD_DATA* pCardData, CARD_KEY_HANDLE hKey)
{
    KY_LOG(KY_LOG_TRACE, "hKey: 0x%08X", unsigned(hKey));
    MDVenderSpec* spec = MDRecord(pCardData);
    if (!spec || !hKey) return scard::E_INVALID_PARAMETER;
    MDSessionKeySlot* slot = MDSlotOfHandle(spec, hKey);
    if (!slot) return scard::E_INVALID_HANDLE;
    if (!slot->u4Software) {
        IMiniToken* token = nullptr;
        uint32_t r = MDNeedToken(pCardData, &token);
        if (r == 0) r = token->DestorySessionKey(slot->u8CardKey);
        // The slot is kept when the card call fails, so the handle stays valid and the call can be
        // repeated.
        if (r != 0) return r;
    }
    MDClearKeySlot(slot);
    return 0;
}

// Answers from fixed values, without a key or a card. A null pbData is refused here, so a caller
// learns the size by passing a short buffer.
uint32_t AlgorithmProperty(CARD_DATA* pCardData, LPCWSTR pwszAlgId, LPCWSTR pwszProperty, PBYTE pbData, DWORD cbData,
                           PDWORD pdwDataLen, DWORD dwFlags)
{
    if (!pCardData || !pbData || !cbData || !pdwDataLen || dwFlags != 0 || !MDWideEquals(pwszProperty, u"Key Sizes"))
        return scard::E_INVALID_PARAMETER;
    KyLogW(KY_LOG_TRACE, __FILE__, __LINE__, u"pwszAlgId: %ls", pwszAlgId ? pwszAlgId : u"");
    CARD_KEY_SIZES sizes = {CARD_KEY_SIZES_CURRENT_VERSION, 0, 0, 0, 0};
    // The fields are version, minimum, default, maximum and step, in bits. AES from 128 to 256 in
    // steps of 64 means 128, 192 and 256.
    if (MDWideEquals(pwszAlgId, u"3DES_112")) sizes = {1, 128, 128, 128, 1};
    else if (MDWideEquals(pwszAlgId, u"3DES")) sizes = {1, 168, 168, 168, 1};
    else if (MDWideEquals(pwszAlgId, u"AES")) sizes = {1, 128, 128, 256, 64};
    else return scard::E_INVALID_PARAMETER;
    return MDCopyOut(cbData, pbData, sizeof sizes, pdwDataLen, &sizes);
}

// Offers one property, the cipher's block length in bytes, as a DWORD; an AES key gives 16. The
// handle is checked before the property name, so a stale handle is reported first.
uint32_t GetKeyProperty(CARD_DATA* pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszProperty, PBYTE pbData, DWORD cbData,
                        PDWORD pdwDataLen, DWORD dwFlags)
{
    KY_LOG(KY_LOG_TRACE, "hKey: 0x%08X", unsigned(hKey));
    MDVenderSpec* spec = MDRecord(pCardData);
    if (!spec || !hKey || !pbData || !cbData || !pdwDataLen || dwFlags != 0) return scard::E_INVALID_PARAMETER;
    MDSessionKeySlot* slot = MDSlotOfHandle(spec, hKey);
    if (!slot) return scard::E_INVALID_HANDLE;
    if (!MDWideEquals(pwszProperty, u"BlockLength")) return scard::E_INVALID_PARAMETER;
    uint32_t blockLen = 0, keyLen = 0;
    uint32_t r = KySymmGetInfo(slot->u4AlgId, &blockLen, &keyLen);
    if (r != 0) return r;
    const DWORD value = blockLen;
    *pdwDataLen = sizeof value;
    // The size was stored just before, so a caller with a short buffer still learns how much it
    // needs.
    if (cbData < sizeof value) return scard::E_INSUFFICIENT_BUFFER;
    memcpy(pbData, &value, sizeof value);
    return 0;
}

// Changes only the slot, for card keys too: Decrypt passes the IV and mode to the card when an
// operation starts. Both last until the slot is cleared.
uint32_t SetKeyProperty(CARD_DATA* pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszProperty, PBYTE pbInput, DWORD cbInput,
                        DWORD dwFlags)
{
    KY_LOG(KY_LOG_TRACE, "hKey: 0x%08X, cbInput: 0x%08X, dwFlags: 0x%08X", unsigned(hKey), unsigned(cbInput),
           unsigned(dwFlags));
    MDVenderSpec* spec = MDRecord(pCardData);
    if (!spec || !hKey || !pbInput || !cbInput) return scard::E_INVALID_PARAMETER;
    MDSessionKeySlot* slot = MDSlotOfHandle(spec, hKey);
    if (!slot) return scard::E_INVALID_HANDLE;
    if (MDWideEquals(pwszProperty, u"IV")) {
        if (cbInput > sizeof slot->iv) return scard::E_INVALID_PARAMETER;
        // An IV shorter than the array is filled up with zeros, and no bytes of an earlier one
        // remain. u4IvLen keeps the caller's length for the card. Setting an IV does not switch to
        // CBC; that takes the ChainingMode property.
        memset(slot->iv, 0, sizeof slot->iv);
        memcpy(slot->iv, pbInput, cbInput);
        slot->u4IvLen = cbInput;
        return 0;
    }
    if (!MDWideEquals(pwszProperty, u"ChainingMode")) return scard::E_INVALID_PARAMETER;
    // The value is a wide name of cbInput bytes; only CBC changes anything.
    const char cbc[] = "ChainingModeCBC";
    const uint32_t chars = cbInput / 2;
    // The name has 15 characters, so fewer than 30 bytes cannot match.
    bool isCbc = chars >= sizeof cbc - 1;
    for (uint32_t i = 0; isCbc && i < sizeof cbc - 1; ++i) {
        char16_t c;
        // Copied out because pbInput is a byte pointer and need not be aligned for 16-bit reads.
        memcpy(&c, pbInput + 2 * i, 2);
        isCbc = c == char16_t(cbc[i]);
    }
    // The terminator is optional: 30 bytes match without one, 32 match if the 16th character is 0,
    // and a longer name that only starts like this does not. Bytes after the terminator are
    // ignored.
    if (isCbc && chars > sizeof cbc - 1) {
        char16_t c;
        memcpy(&c, pbInput + 2 * (sizeof cbc - 1), 2);
        isCbc = c == 0;
    }
    if (isCbc) slot->u4Cbc = 1;
    return 0;
}

}  // namespace

// Works in both modes: the key is kept in software with bServerMode set, and otherwise on the card
// when the token supports session keys. Release the handle with CardDestroyKey.
DWORD CardGetSharedKeyHandle(CARD_DATA* pCardData, PBYTE pbInput, DWORD cbInput, PBYTE* ppbOutput, PDWORD pcbOutput,
                             CARD_KEY_HANDLE* phKey)
{
    return MDCall("CardGetSharedKeyHandle", [&]() -> uint32_t {
        return SharedKeyHandle(pCardData, pbInput, cbInput, ppbOutput, pcbOutput, phKey);
    });
}

// For contexts with bServerMode set; CardImportSessionKey refuses those and serves the card side.
DWORD MDImportSessionKey(CARD_DATA* pCardData, LPCWSTR pwszBlobType, LPCWSTR pwszAlgId, CARD_KEY_HANDLE* phKey,
                         PBYTE pbInput, DWORD cbInput)
{
    return MDCall("MDImportSessionKey", [&]() -> uint32_t {
        return ImportSessionKeyNoCard(pCardData, pwszBlobType, pwszAlgId, phKey, pbInput, cbInput);
    });
}

// pPaddingInfo is not used: OAEP, the padding that would need its parameters, is refused, and
// PKCS#1 is chosen by dwFlags alone.
DWORD CardImportSessionKey(CARD_DATA* pCardData, BYTE bContainerIndex, LPVOID pPaddingInfo, LPCWSTR pwszBlobType,
                           LPCWSTR pwszAlgId, CARD_KEY_HANDLE* phKey, PBYTE pbInput, DWORD cbInput, DWORD dwFlags)
{
    (void)pPaddingInfo;
    return MDCall("CardImportSessionKey", [&]() -> uint32_t {
        return ImportSessionKeyCard(pCardData, bContainerIndex, pwszBlobType, pwszAlgId, phKey, pbInput, cbInput,
                                    dwFlags);
    });
}

// After success the handle must not be used again, since its slot can go to the next key.
DWORD CardDestroyKey(CARD_DATA* pCardData, CARD_KEY_HANDLE hKey)
{
    return MDCall("CardDestroyKey", [&]() -> uint32_t { return DestroyKey(pCardData, hKey); });
}

DWORD CardGetAlgorithmProperty(CARD_DATA* pCardData, LPCWSTR pwszAlgId, LPCWSTR pwszProperty, PBYTE pbData,
                               DWORD cbData, PDWORD pdwDataLen, DWORD dwFlags)
{
    return MDCall("CardGetAlgorithmProperty", [&]() -> uint32_t {
        return AlgorithmProperty(pCardData, pwszAlgId, pwszProperty, pbData, cbData, pdwDataLen, dwFlags);
    });
}

DWORD CardGetKeyProperty(CARD_DATA* pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszProperty, PBYTE pbData, DWORD cbData,
                         PDWORD pdwDataLen, DWORD dwFlags)
{
    return MDCall("CardGetKeyProperty", [&]() -> uint32_t {
        return GetKeyProperty(pCardData, hKey, pwszProperty, pbData, cbData, pdwDataLen, dwFlags);
    });
}

// Both sides must set the same IV and chaining mode on their own handle before a request is
// encrypted and processed, or the plaintext comes out wrong.
DWORD CardSetKeyProperty(CARD_DATA* pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszProperty, PBYTE pbInput,
                         DWORD cbInput, DWORD dwFlags)
{
    return MDCall("CardSetKeyProperty", [&]() -> uint32_t {
        return SetKeyProperty(pCardData, hKey, pwszProperty, pbInput, cbInput, dwFlags);
    });
}

}  // namespace kymd::pivora
