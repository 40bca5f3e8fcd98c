// Version-7 secure functions: the no-card side encrypts a request under a
// session key (MDEncryptData); the card side decrypts it, in software or on
// the card, and carries it out (Authenticate, Change Authenticator, Import
// Key Pair). Requests carry PINs and private keys: every copy is wiped.
#include <string.h>

#include <vector>

#include "KyCommon.h"
#include "KySymm.h"
#include "MdKeyOps.h"
#include "MiniResult.h"

namespace kymd::pivora {

namespace {

// None stands for a null or unknown name; both request paths refuse it before they read the
// request.
enum class Function { None, Authenticate, ChangeAuthenticator, ImportKeyPair };

// Most bytes sent to the card in one decryption step; see the loop in Decrypt.
const uint32_t kCardChunk = 2048;
const uint32_t kCmapRecord = sizeof(CONTAINER_MAP_RECORD);

// The names must match exactly, including case and spaces. A null name ends as None because
// MDWideEquals is false for null.
Function FunctionOf(LPCWSTR name)
{
    if (MDWideEquals(name, u"Authenticate")) return Function::Authenticate;
    if (MDWideEquals(name, u"Change Authenticator")) return Function::ChangeAuthenticator;
    if (MDWideEquals(name, u"Import Key Pair")) return Function::ImportKeyPair;
    return Function::None;
}

// Copies the bytes out because a request buffer need not be aligned for a 32-bit read. The caller
// must have checked that offset + 4 lies inside the buffer.
uint32_t Le32At(const uint8_t* p, uint32_t offset)
{
    uint32_t v;
    memcpy(&v, p + offset, 4);
    return v;
}

// The length a request of this function must have, from its own length
// fields; 0 when the fixed part does not fit in len or the sum overflows.
uint64_t RequestLength(Function f, const uint8_t* req, uint64_t len)
{
    // Each case checks that the fixed part fits before it reads a length field from it.
    switch (f) {
    case Function::Authenticate:
        if (len < sizeof(CARD_AUTHENTICATE)) return 0;
        // Widened to 64 bits before the addition, so a cbPinData of 0xFFFFFFFF gives a huge length
        // that fails the callers' compare instead of wrapping to a small one.
        return sizeof(CARD_AUTHENTICATE) + uint64_t(Le32At(req, offsetof(CARD_AUTHENTICATE, cbPinData)));
    case Function::ChangeAuthenticator:
        if (len < sizeof(CARD_CHANGE_AUTHENTICATOR)) return 0;
        // Two variable parts follow this header, the authenticating PIN and the target data. The
        // first operand is already 64-bit, so the whole sum is.
        return sizeof(CARD_CHANGE_AUTHENTICATOR) +
               uint64_t(Le32At(req, offsetof(CARD_CHANGE_AUTHENTICATOR, cbAuthenticatingPinData))) +
               Le32At(req, offsetof(CARD_CHANGE_AUTHENTICATOR, cbTargetData));
    case Function::ImportKeyPair:
        if (len < sizeof(CARD_IMPORT_KEYPAIR)) return 0;
        return sizeof(CARD_IMPORT_KEYPAIR) + uint64_t(Le32At(req, offsetof(CARD_IMPORT_KEYPAIR, cbInput)));
    default: return 0;
    }
}

// Holds a decrypted request and wipes it in the destructor, so every return in
// ProcessEncryptedData clears the PINs or private key. The vector must not be resized while in
// use: a reallocation would leave an unwiped copy behind.
struct WorkBuffer {
    std::vector<uint8_t> bytes;
    explicit WorkBuffer(size_t n) : bytes(n) {}
    ~WorkBuffer() { KySecureZero(bytes.data(), uint32_t(bytes.size())); }
};

// Checks the request, copies it into a buffer from the caller's allocator, pads it if asked and
// encrypts it there. On success the caller owns two blocks, the CARD_ENCRYPTED_DATA and the bytes
// it points to; on failure neither output is written.
uint32_t EncryptData(CARD_DATA* pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszSecureFunction, PBYTE pbInput,
                     DWORD cbInput, DWORD dwFlags, CARD_ENCRYPTED_DATA** ppEncryptedData, PDWORD pcEncryptedData)
{
    MDVenderSpec* spec = MDRecord(pCardData);
    if (!spec || !hKey || !pbInput || !ppEncryptedData || !pcEncryptedData || dwFlags > 1 || !spec->bServerMode)
        return scard::E_INVALID_PARAMETER;
    KyLogW(KY_LOG_TRACE, __FILE__, __LINE__, u"hKey: 0x%08X, pwszSecureFunction: %ls, dwFlags: 0x%08X, cbInput: 0x%08X",
           unsigned(hKey), pwszSecureFunction ? pwszSecureFunction : u"", unsigned(dwFlags), unsigned(cbInput));
    MDSessionKeySlot* slot = MDSlotOfHandle(spec, hKey);
    // The cipher runs here on slot->key, which FillSlot fills only for software slots. A key kept
    // on the card has just a card handle.
    if (!slot || !slot->u4Software) return scard::E_INVALID_HANDLE;
    const Function f = FunctionOf(pwszSecureFunction);
    // The request must be exactly as long as its own fields say. An Authenticate request with a
    // 6-byte PIN has to be sizeof(CARD_AUTHENTICATE) + 6 bytes; one byte more is refused.
    if (f == Function::None || RequestLength(f, pbInput, cbInput) != cbInput) return scard::E_INVALID_PARAMETER;
    uint32_t blockLen = 0, keyLen = 0;
    uint32_t r = KySymmGetInfo(slot->u4AlgId, &blockLen, &keyLen);
    if (r != 0) return r;
    // PKCS#5 padding adds between 1 and blockLen bytes, a full block when the input already ends
    // on a boundary: with 16-byte blocks, 32 bytes become 48.
    const uint32_t room = cbInput + blockLen;
    PBYTE out = static_cast<PBYTE>(pCardData->pfnCspAlloc(room));
    if (!out) return scard::E_NO_MEMORY;
    uint32_t len = cbInput;
    // Without flag 1 nothing is added, so the caller's length reaches the cipher as it is.
    // ProcessEncryptedData accepts both forms.
    if (dwFlags == 1) r = KyPadData(pbInput, cbInput, KY_PAD_PKCS5, blockLen, out, &len);
    else memcpy(out, pbInput, cbInput);
    uint32_t outLen = room;
    // Encrypts in place, so the ciphertext replaces the only plaintext copy made here. The slot's
    // IV is used only when the chaining mode was set to CBC.
    if (r == 0)
        r = slot->u4Cbc ? KySymmEncryptIv(slot->u4AlgId, slot->key, slot->iv, out, len, out, &outLen)
                           : KySymmEncrypt(slot->u4AlgId, slot->key, out, len, out, &outLen);
    CARD_ENCRYPTED_DATA* result = nullptr;
    // Allocated last, so a failed encryption leaves only out to release.
    if (r == 0) {
        result = static_cast<CARD_ENCRYPTED_DATA*>(pCardData->pfnCspAlloc(sizeof(CARD_ENCRYPTED_DATA)));
        if (!result) r = scard::E_NO_MEMORY;
    }
    // out may still hold the request in clear, so the whole allocation is wiped before it goes
    // back to the caller's allocator. result needs no release: r is nonzero only if it was never
    // allocated.
    if (r != 0) {
        KySecureZero(out, room);
        pCardData->pfnCspFree(out);
        return r;
    }
    // From here both blocks belong to the caller, who frees each of them.
    result->pbEncryptedData = out;
    result->cbEncryptedData = len;
    *ppEncryptedData = result;
    *pcEncryptedData = 1;
    return 0;
}

// Decrypts the request into work (its length in *len), in software or on the card.
uint32_t Decrypt(IMiniToken* token, const MDSessionKeySlot& slot, const CARD_ENCRYPTED_DATA& in, uint8_t* work,
                 uint32_t* len)
{
    const uint32_t total = in.cbEncryptedData;
    // A software key decrypts in one call. A card key instead needs the sequence of init, updates
    // and final.
    if (slot.u4Software) {
        uint32_t outLen = total;
        uint32_t r = slot.u4Cbc ? KySymmDecryptIv(slot.u4AlgId, slot.key, slot.iv, in.pbEncryptedData, total, work,
                                                     &outLen)
                                   : KySymmDecrypt(slot.u4AlgId, slot.key, in.pbEncryptedData, total, work, &outLen);
        *len = outLen;
        return r;
    }
    // The mode and IV are sent with every operation, so a change made by CardSetKeyProperty takes
    // effect at the next request without importing the key again.
    uint32_t r = token->SKeyDecInit(slot.u8CardKey, slot.u4AlgId, slot.u4Cbc ? 1 : 0, slot.iv, slot.u4IvLen);
    if (r != 0) return r;
    uint32_t done = 0;
    // The compare is > and not >=, so SKeyDecFinal always gets the last 1 to 2048 bytes and never
    // an empty piece. 5000 bytes go as 2048, 2048 and a final 904; 4096 go as 2048 and a final
    // 2048. This relies on total not being 0, which ProcessEncryptedData checks.
    while (total - done > kCardChunk) {
        r = token->SKeyDecUpdate(slot.u8CardKey, in.pbEncryptedData + done, kCardChunk, work + done);
        if (r != 0) {
            token->SKeyDecFinal(slot.u8CardKey, nullptr, 0, nullptr);  // ends the card's operation
            return r;
        }
        done += kCardChunk;
    }
    r = token->SKeyDecFinal(slot.u8CardKey, in.pbEncryptedData + done, total - done, work + done);
    *len = total;
    return r;
}

// Only the low 16 bits are compared, so it works whatever upper half the code carries.
// KY_SW_WRONG_PIN is the exact value for no tries left; a wrong PIN with tries remaining does not
// match.
bool AttemptsGone(uint32_t r)
{
    return (r & 0xFFFF) == KY_SW_WRONG_PIN || (r & 0xFFFF) == 0x6983;
}

// The tries left after a verification or change: the PIN's maximum on
// success, 0 when it blocked; false with *r for any other failure.
bool AttemptsAfter(IMiniToken* token, uint32_t tokenPinId, uint32_t* r, DWORD* attempts)
{
    // A success code does not carry the try count, so it is read from the PIN's info. If that
    // query fails, its error replaces *r and the caller reports the failure.
    if (*r == 0) {
        BlkPinInfoTag info = {};
        uint32_t q = token->GetPinInfo(tokenPinId, &info, true);
        *attempts = info.m_u4MaxRetry;
        KySecureZero(&info, sizeof info);  // it may carry a default PIN
        if (q != 0) *r = q;
        return q == 0;
    }
    // *r keeps its error here while the function returns true: the caller writes a response with 0
    // attempts and still returns the failure.
    if (AttemptsGone(*r)) {
        *attempts = 0;
        return true;
    }
    return false;
}

// Verifies the PIN that follows the fixed part. A response is written on success and when the PIN
// is blocked; any other failure, a wrong PIN with tries left included, returns with the output
// untouched.
uint32_t Authenticate(IMiniToken* token, const uint8_t* req, uint32_t len, PBYTE pbOutput, PDWORD pdwOutputLen)
{
    CARD_AUTHENTICATE a;
    memcpy(&a, req, sizeof a);
    // The subtraction cannot wrap, since ProcessEncryptedData has already checked that len covers
    // the fixed part.
    if (a.cbPinData > len - sizeof a) return scard::E_INVALID_PARAMETER;
    // The request names a role and the token uses its own PIN numbers; 0 means the role has no PIN
    // there.
    const uint32_t pinId = MDRoleToTokenPinId(a.PinId);
    if (!pinId) return scard::E_INVALID_PARAMETER;
    uint32_t r = token->AuthPin(pinId, req + sizeof a, a.cbPinData);
    DWORD attempts = 0;
    if (!AttemptsAfter(token, pinId, &r, &attempts)) return r;
    const CARD_AUTHENTICATE_RESPONSE resp = {CARD_AUTHENTICATE_VERSION, 0, attempts};
    if (pbOutput) memcpy(pbOutput, &resp, sizeof resp);
    *pdwOutputLen = sizeof resp;
    return r;
}

// Handles two operations, told apart by the PIN ids: equal ids change a PIN with its old value,
// different ids let one PIN unblock another. The request is laid out as fixed part, authenticating
// PIN, target data.
uint32_t ChangeAuthenticator(IMiniToken* token, const uint8_t* req, uint32_t len, PBYTE pbOutput,
                             PDWORD pdwOutputLen)
{
    CARD_CHANGE_AUTHENTICATOR c;
    memcpy(&c, req, sizeof c);
    // Summed in 64 bits, so two large lengths cannot wrap to a small total and push target beyond
    // the request.
    if (uint64_t(c.cbAuthenticatingPinData) + c.cbTargetData > len - sizeof c) return scard::E_INVALID_PARAMETER;
    const uint8_t* auth = req + sizeof c;
    const uint8_t* target = auth + c.cbAuthenticatingPinData;
    const uint32_t authId = MDRoleToTokenPinId(c.dwAuthenticatingPinId);
    const uint32_t targetId = MDRoleToTokenPinId(c.dwTargetPinId);
    uint32_t r;
    if (c.dwAuthenticatingPinId == c.dwTargetPinId) {
        if (!authId) return scard::E_INVALID_PARAMETER;
        r = token->ChangePin(authId, auth, c.cbAuthenticatingPinData, target, c.cbTargetData, c.cRetryCount, 0xFF);
    } else {
        // An unblock is accepted only for token PIN 4 or 8 acting on token PIN 2. This also
        // refuses a role that maps to 0, on either side.
        if ((authId != 4 && authId != 8) || targetId != 2) return scard::E_INVALID_PARAMETER;
        r = token->UnblockPin(authId, auth, c.cbAuthenticatingPinData, target, c.cbTargetData, c.cRetryCount);
    }
    DWORD attempts = 0;
    // The attempts reported are those of the authenticating PIN, in the unblock case too.
    if (!AttemptsAfter(token, authId, &r, &attempts)) return r;
    const CARD_CHANGE_AUTHENTICATOR_RESPONSE resp = {CARD_AUTHENTICATE_VERSION, attempts};
    if (pbOutput) memcpy(pbOutput, &resp, sizeof resp);
    *pdwOutputLen = sizeof resp;
    return r;
}

// Marks the container in the map (a fresh name when it has none) with the
// new key's size; the map grows to hold the index.
uint32_t MarkContainer(CARD_DATA* pCardData, PBYTE* map, DWORD* mapLen, BYTE index, DWORD keySpec, DWORD bits)
{
    // Records are addressed by index, so the map must reach to the end of this one: index 3 needs
    // 4 records.
    const DWORD needed = (DWORD(index) + 1) * kCmapRecord;
    if (*mapLen < needed) {
        // The first allocation covers a map that is still null. On failure *map and *mapLen stay
        // as they were, and ImportKeyPair still frees the old block.
        PBYTE grown = static_cast<PBYTE>(*map ? pCardData->pfnCspReAlloc(*map, needed) : pCardData->pfnCspAlloc(needed));
        if (!grown) return KY_ERR_NO_MEMORY;
        // Zeroed records have no valid flag, so any gap between the old end and this index reads
        // as unused containers.
        memset(grown + *mapLen, 0, needed - *mapLen);
        *map = grown;
        *mapLen = needed;
    }
    CONTAINER_MAP_RECORD rec;
    memcpy(&rec, *map + index * kCmapRecord, sizeof rec);
    // A container already in use keeps its name and its other key size; only an unused one gets a
    // new GUID.
    if (!(rec.bFlags & CONTAINER_MAP_VALID_CONTAINER)) {
        char guid[40] = {};
        KyCreateGuidString(guid, sizeof guid);
        memset(rec.wszGuid, 0, sizeof rec.wszGuid);
        // Widens the ASCII GUID one character at a time. The array was zeroed before and the loop
        // stops at MAX_CONTAINER_NAME_LEN, so the name stays terminated.
        for (size_t i = 0; guid[i] && i < MAX_CONTAINER_NAME_LEN; ++i) rec.wszGuid[i] = char16_t(guid[i]);
        rec.bFlags |= CONTAINER_MAP_VALID_CONTAINER;
    }
    // A container can hold one signature and one exchange key, each with its own size field.
    // AT_SIGNATURE to AT_ECDSA_P521 is a contiguous range (2 to 5); everything else counts as key
    // exchange.
    if (keySpec >= AT_SIGNATURE && keySpec <= AT_ECDSA_P521) rec.wSigKeySizeBits = WORD(bits);
    else rec.wKeyExchangeKeySizeBits = WORD(bits);
    memcpy(*map + index * kCmapRecord, &rec, sizeof rec);
    return 0;
}

// Reads the container map, marks the container in memory, creates the key on the card and only
// then writes the map back. A failed key import therefore leaves the stored map unchanged.
uint32_t ImportKeyPair(CARD_DATA* pCardData, IMiniToken* token, const uint8_t* req, uint32_t len)
{
    CARD_IMPORT_KEYPAIR k;
    memcpy(&k, req, sizeof k);
    if (k.cbInput > len - sizeof k) return scard::E_INVALID_PARAMETER;
    // MDKeySpecToAlgSpec takes the key spec by pointer, so it gets a copy; the calls below use the
    // request's own dwKeySpec.
    DWORD keySpec = k.dwKeySpec;
    uint32_t algSpec = 0;
    uint32_t r = MDKeySpecToAlgSpec(k.dwKeySize, &keySpec, &algSpec);
    if (r != 0) return r;
    // The blob must hold every number its header promises.
    if (k.cbInput < MDPrivateBlobSize(k.dwKeySpec, algSpec)) return scard::E_INVALID_PARAMETER;
    // Checked before anything on the card is touched, because the map can be neither read nor
    // stored without these callbacks.
    if (!pCardData->pfnCardReadFile || !pCardData->pfnCardWriteFile) return scard::E_UNSUPPORTED_FEATURE;
    // Writable arrays, since the callbacks take non-const strings.
    char dir[] = "mscp", file[] = "cmapfile";
    PBYTE map = nullptr;
    DWORD mapLen = 0;
    r = pCardData->pfnCardReadFile(pCardData, dir, file, 0, &map, &mapLen);
    if (r != 0) return r;
    // The upper half of algSpec is the key size in bits: 0x08000001 gives 0x0800, or 2048.
    r = MarkContainer(pCardData, &map, &mapLen, k.bContainerIndex, k.dwKeySpec, algSpec >> 16);
    if (r == 0)
        r = CardCreateContainerEx(pCardData, k.bContainerIndex, CARD_CREATE_CONTAINER_KEY_IMPORT, k.dwKeySpec,
                                  k.dwKeySize, const_cast<PBYTE>(req + sizeof k), k.PinId);
    if (r == 0) r = pCardData->pfnCardWriteFile(pCardData, dir, file, 0, map, mapLen);
    // Comes last, so cardcf is updated only after both the key and the map are in place.
    if (r == 0) r = token->UpdateCardcf(false, true, true);
    // Reached by every path after a successful read, so the map is freed whether or not the import
    // worked.
    if (map) pCardData->pfnCspFree(map);
    return r;
}

// Settles all arguments and output sizes first, then decrypts, removes padding, checks the inner
// lengths and carries out the request. Only a context without bServerMode gets that far.
uint32_t ProcessEncryptedData(CARD_DATA* pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszSecureFunction,
                              CARD_ENCRYPTED_DATA* pEncryptedData, DWORD cEncryptedData, PBYTE pbOutput,
                              DWORD cbOutput, PDWORD pdwOutputLen, DWORD dwFlags)
{
    MDVenderSpec* spec = MDRecord(pCardData);
    if (!spec || !hKey || !pEncryptedData || cEncryptedData != 1 || !pEncryptedData->pbEncryptedData ||
        !pEncryptedData->cbEncryptedData || !pdwOutputLen)
        return scard::E_INVALID_PARAMETER;
    KyLogW(KY_LOG_TRACE, __FILE__, __LINE__,
           u"hKey: 0x%08X, pwszSecureFunction: %ls, cEncryptedData: 0x%08X, dwFlags: 0x%08X", unsigned(hKey),
           pwszSecureFunction ? pwszSecureFunction : u"", unsigned(cEncryptedData), unsigned(dwFlags));
    MDSessionKeySlot* slot = MDSlotOfHandle(spec, hKey);
    if (!slot) return scard::E_INVALID_HANDLE;
    // Requests are carried out only where the card is.
    if (spec->bServerMode) return scard::E_INVALID_PARAMETER;
    const Function f = FunctionOf(pwszSecureFunction);
    if (f == Function::None) return scard::E_INVALID_PARAMETER;
    const DWORD respSize = f == Function::Authenticate          ? sizeof(CARD_AUTHENTICATE_RESPONSE)
                           : f == Function::ChangeAuthenticator ? sizeof(CARD_CHANGE_AUTHENTICATOR_RESPONSE)
                                                                : 0;
    // Answers a size query before decryption, so asking for the size never spends a PIN try.
    // Import Key Pair has no response; its respSize of 0 skips both size checks.
    if (respSize && !pbOutput) {
        *pdwOutputLen = respSize;
        return 0;
    }
    if (pbOutput && cbOutput < respSize) {
        *pdwOutputLen = respSize;
        return scard::E_INSUFFICIENT_BUFFER;
    }
    IMiniToken* token = nullptr;
    uint32_t r = MDNeedToken(pCardData, &token);
    if (r != 0) return r;
    WorkBuffer work(pEncryptedData->cbEncryptedData);
    uint32_t len = 0;
    if ((r = Decrypt(token, *slot, *pEncryptedData, work.bytes.data(), &len)) != 0) return r;
    KY_LOG(KY_LOG_TRACE, "Before padRemove u4TotalLen: 0x%08X", unsigned(len));
    uint32_t blockLen = 0, keyLen = 0;
    if (KySymmGetInfo(slot->u4AlgId, &blockLen, &keyLen) == 0) {
        uint32_t unpadded = len;
        // A failed unpad is not an error, because padding is optional in MDEncryptData. The
        // plaintext then keeps its full length.
        if (KyUnpadData(work.bytes.data(), len, KY_PAD_PKCS5, blockLen, work.bytes.data(), &unpadded) == 0)
            len = unpadded;
    }
    KY_LOG(KY_LOG_TRACE, "After  padRemove u4TotalLen: 0x%08X", unsigned(len));
    const uint8_t* req = work.bytes.data();
    // Every inner length is bounded by the plaintext the request came in.
    const uint64_t reqLen = RequestLength(f, req, len);
    // Extra bytes after the request are accepted here, unlike on the encrypting side. This check
    // is what lets the handlers subtract the size of their fixed part from len.
    if (reqLen == 0 || reqLen > len) return scard::E_INVALID_PARAMETER;
    switch (f) {
    case Function::Authenticate: return Authenticate(token, req, len, pbOutput, pdwOutputLen);
    case Function::ChangeAuthenticator: return ChangeAuthenticator(token, req, len, pbOutput, pdwOutputLen);
    default:
        *pdwOutputLen = 0;
        return ImportKeyPair(pCardData, token, req, len);
    }
}

}  // namespace

// Needs a context with bServerMode set and a handle from CardGetSharedKeyHandle or
// MDImportSessionKey on that same context. The ciphertext can be processed only by a side holding
// the same key, IV and chaining mode.
DWORD MDEncryptData(CARD_DATA* pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszSecureFunction, PBYTE pbInput,
                    DWORD cbInput, DWORD dwFlags, CARD_ENCRYPTED_DATA** ppEncryptedData, PDWORD pcEncryptedData)
{
    return MDCall("MDEncryptData", [&]() -> uint32_t {
        return EncryptData(pCardData, hKey, pwszSecureFunction, pbInput, cbInput, dwFlags, ppEncryptedData,
                           pcEncryptedData);
    });
}

// The counterpart of MDEncryptData on the card side. cEncryptedData must be 1, which is the count
// MDEncryptData returns.
DWORD CardProcessEncryptedData(CARD_DATA* pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszSecureFunction,
                               CARD_ENCRYPTED_DATA* pEncryptedData, DWORD cEncryptedData, PBYTE pbOutput,
                               DWORD cbOutput, PDWORD pdwOutputLen, DWORD dwFlags)
{
    return MDCall("CardProcessEncryptedData", [&]() -> uint32_t {
        return ProcessEncryptedData(pCardData, hKey, pwszSecureFunction, pEncryptedData, cEncryptedData, pbOutput,
                                    cbOutput, pdwOutputLen, dwFlags);
    });
}

}  // namespace kymd::pivora
