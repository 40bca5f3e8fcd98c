// Card capabilities, key sizes and the card properties of CardGetProperty and
// CardSetProperty, one row per property name.
#include <string.h>

#include "CustImpCommon.h"
#include "MdEntries.h"

namespace kymd::pivora {

namespace {


// What a property handler answers with: the bytes to copy out.
struct Answer {
    // Room for the fixed-size answers. The static_assert in set turns a type that outgrows it into
    // a build error; a handler that writes the bytes directly has to mind the limit itself.
    uint8_t bytes[64] = {};
    DWORD size = 0;
    // Copies the raw bytes of the value. Given a character array, T is the array type, so sizeof
    // covers each NUL inside it, which the string lists below depend on.
    template <typename T>
    void set(const T& value)
    {
        static_assert(sizeof(T) <= sizeof(bytes), "property answer size");
        memcpy(bytes, &value, sizeof value);
        size = sizeof value;
    }
};

// One property request on its way from CardGetProperty to a handler. The pointers are borrowed for
// the length of the call, and pbData, pdwDataLen and pdwDataLen's target belong to the caller.
struct PropertyCall {
    CARD_DATA* pCardData;
    MDVenderSpec* record;
    IMiniToken* token;  // null in no-card mode
    DWORD dwFlags;
    PBYTE pbData;
    DWORD cbData;
    PDWORD pdwDataLen;
};

// Uses the token without a null test, so it may be called only from rows whose needsToken is true.
bool IsPiv(IMiniToken* token) { return token->GetTokenType() == KY_TOKEN_TYPE_PIV; }

uint32_t ReadCardId(PropertyCall& c)
{
    uint8_t id[1024] = {};
    uint32_t len = sizeof id;
    KyResult r = c.token->MDReadFile(nullptr, szCARD_IDENTIFIER_FILE, id, &len);
    if (r != 0) return MD_FAIL(r);
    // An unexpected length or a small caller buffer is logged but does not end the call. MDCopyOut
    // below gets the length actually read together with the caller's buffer size. The dump is held
    // to 64 bytes.
    if (len != 16 || c.cbData < 16) {
        KY_LOG(KY_LOG_FAILED, "cardid len is invalid: 0x%08x", len);
        KyLogHex(KY_LOG_FAILED, __FILE__, __LINE__, id, len < 64 ? len : 64);
    }
    return MDCopyOut(c.cbData, c.pbData, len, c.pdwDataLen, id);
}

// dwFlags carries the role. The answer is built from the one row that matches both token type and
// role; without a match the role is invalid, as ROLE_PUK is for KY_TOKEN_TYPE_XTOKEN.
uint32_t PinInfo(PropertyCall& c, Answer& a)
{
    struct Row {
        uint32_t tokenType;
        PIN_ID role;
        SECRET_TYPE type;
        SECRET_PURPOSE purpose;
        // Both masks hold one bit per role allowed to act: user 0x02, admin 0x04, PUK 0x08. The
        // PIV user's unblock value 0x0C is therefore admin or PUK, and 0x00 means no role can
        // unblock it.
        PIN_SET change;
        PIN_SET unblock;
    };
    static const Row kRows[] = {
        {KY_TOKEN_TYPE_PIV, ROLE_USER, AlphaNumericPinType, PrimaryCardPin, 0x02, 0x0C},
        {KY_TOKEN_TYPE_PIV, ROLE_ADMIN, ChallengeResponsePinType, AdministratorPin, 0x04, 0x00},
        {KY_TOKEN_TYPE_PIV, ROLE_PUK, AlphaNumericPinType, UnblockOnlyPin, 0x08, 0x00},
        {KY_TOKEN_TYPE_XTOKEN, ROLE_USER, AlphaNumericPinType, PrimaryCardPin, 0x02, 0x04},
        {KY_TOKEN_TYPE_XTOKEN, ROLE_ADMIN, ChallengeResponsePinType, UnblockOnlyPin, 0x04, 0x00},
    };
    const uint32_t tokenType = c.token->GetTokenType();
    for (const Row& row : kRows) {
        if (row.tokenType != tokenType || row.role != c.dwFlags) continue;
        PIN_INFO info = {};
        info.dwVersion = PIN_INFO_CURRENT_VERSION;
        info.PinType = row.type;
        // A PIV user who logs in by finger confirms outside the host's PIN dialog.
        if (tokenType == KY_TOKEN_TYPE_PIV && row.role == ROLE_USER && c.token->IsBiometricsEnabled())
            info.PinType = ExternalPinType;
        info.PinPurpose = row.purpose;
        info.dwChangePermission = row.change;
        info.dwUnblockPermission = row.unblock;
        info.PinCachePolicy.dwVersion = PIN_CACHE_POLICY_CURRENT_VERSION;
        info.PinCachePolicy.PinCachePolicyType = PinCacheNormal;
        info.PinCachePolicy.dwPinCachePolicyInfo = 0;
        info.dwFlags = 0;
        // The answer is copied by value before the release below, so nothing in it depends on the
        // token any more.
        a.set(info);
        // The next call starts with a fresh token.
        MDReleaseMiniDevice(c.record);
        // Cleared so that nothing later in this call can reach the token through the released
        // device.
        c.token = nullptr;
        return 0;
    }
    return MD_FAIL(scard::E_INVALID_PARAMETER);
}

uint32_t DevInfo(PropertyCall& c, BlkPivDevInfoTag* info)
{
    // Zeroed first, so a field the token does not fill in reads as 0 or as an empty string rather
    // than as stack contents.
    memset(info, 0, sizeof *info);
    KyResult r = c.token->GetDevInfo(info);
    return r != 0 ? MD_FAIL(r) : 0;
}

// Answers one property into a (or copies out itself and sets done).
using Handler = uint32_t (*)(PropertyCall& c, Answer& a, bool& done);

// A row states what CardGetProperty must check before it runs the handler, so handlers can rely on
// it: with needsToken set, the token is not null.
struct PropertyRow {
    LPCWSTR name;
    // When false, a non-zero dwFlags is refused before the token is even looked up.
    bool flagsAllowed;  // dwFlags carries a role, key spec or operation
    bool needsToken;
    Handler handler;
};

const PropertyRow kProperties[] = {
    {CP_CARD_GUID, false, true,
     [](PropertyCall& c, Answer&, bool& done) -> uint32_t {
         // The identifier is read into a 1024-byte buffer and may be longer than the 64 bytes of
         // Answer, so ReadCardId copies it out itself and the common copy must be skipped.
         done = true;
         return ReadCardId(c);
     }},
    {CP_CARD_READ_ONLY, false, false,
     [](PropertyCall&, Answer& a, bool&) -> uint32_t {
         a.set(DWORD(kFalse));
         return 0;
     }},
    {CP_CARD_CACHE_MODE, false, false,
     [](PropertyCall&, Answer& a, bool&) -> uint32_t {
         a.set(DWORD(CP_CACHE_MODE_SESSION_ONLY));
         return 0;
     }},
    {CP_SUPPORTS_WIN_X509_ENROLLMENT, false, false,
     [](PropertyCall&, Answer& a, bool&) -> uint32_t {
         a.set(DWORD(kTrue));
         return 0;
     }},
    {CP_CARD_PIN_INFO, true, true, [](PropertyCall& c, Answer& a, bool&) -> uint32_t { return PinInfo(c, a); }},
    {CP_CARD_LIST_PINS, false, true,
     [](PropertyCall& c, Answer& a, bool&) -> uint32_t {
         // One bit per role number: 0x07 is roles 0 to 2, and 0x0F adds role 3, the PUK, which
         // only the PIV token has in the PinInfo table.
         a.set(PIN_SET(IsPiv(c.token) ? 0x0F : 0x07));
         return 0;
     }},
    {CP_CARD_FREE_SPACE, false, true,
     [](PropertyCall& c, Answer& a, bool&) -> uint32_t {
         BlkPivDevInfoTag info;
         uint32_t r = DevInfo(c, &info);
         if (r != 0) return r;
         CARD_FREE_SPACE_INFO space = {CARD_FREE_SPACE_INFO_CURRENT_VERSION, info.m_u4FreeMemory,
                                       info.m_u4FreeContainers, info.m_u4MaxContainers};
         a.set(space);
         return 0;
     }},
    {CP_CARD_PIN_STRENGTH_VERIFY, true, true,
     [](PropertyCall& c, Answer& a, bool&) -> uint32_t {
         const PIN_ID lastRole = IsPiv(c.token) ? ROLE_PUK : ROLE_ADMIN;
         // The last valid role depends on the token: 3 (PUK) for PIV, 2 (admin) otherwise. A
         // dwFlags of 0 is refused too, since the roles start at 1.
         if (c.dwFlags < ROLE_USER || c.dwFlags > lastRole) return MD_FAIL(scard::E_INVALID_PARAMETER);
         a.set(DWORD(CARD_PIN_STRENGTH_PLAINTEXT));
         return 0;
     }},
    {CP_CARD_PIN_STRENGTH_CHANGE, true, false,
     [](PropertyCall&, Answer&, bool&) -> uint32_t { return MD_FAIL(scard::E_UNSUPPORTED_FEATURE); }},
    {CP_CARD_PIN_STRENGTH_UNBLOCK, true, false,
     [](PropertyCall&, Answer&, bool&) -> uint32_t { return MD_FAIL(scard::E_UNSUPPORTED_FEATURE); }},
    {CP_CARD_AUTHENTICATED_STATE, false, true,
     [](PropertyCall& c, Answer& a, bool&) -> uint32_t {
         uint32_t state = 0;
         KyResult r = c.token->GetAuthState(&state);
         if (r != 0) return MD_FAIL(r);
         a.set(MDAuthStateToPinSet(state));
         return 0;
     }},
    {CP_CARD_CAPABILITIES, false, false,
     [](PropertyCall&, Answer& a, bool&) -> uint32_t {
         // The same two capabilities that CardQueryCapabilities reports; a change to one belongs
         // in the other as well.
         a.set(CARD_CAPABILITIES{CARD_CAPABILITIES_CURRENT_VERSION, kTrue, kTrue});
         return 0;
     }},
    {CP_CARD_KEYSIZES, true, true,
     [](PropertyCall& c, Answer& a, bool&) -> uint32_t {
         CARD_KEY_SIZES sizes = {};
         // GetKeySizes leaves the version alone, so it has to be set here. dwFlags is the key
         // spec, and a value without a row in kKeySpecs fails there.
         sizes.dwVersion = CARD_KEY_SIZES_CURRENT_VERSION;
         uint32_t r = GetKeySizes(c.dwFlags, c.token, &sizes);
         if (r != 0) return r;
         a.set(sizes);
         return 0;
     }},
    {CP_KEY_IMPORT_SUPPORT, false, false,
     [](PropertyCall&, Answer& a, bool&) -> uint32_t {
         a.set(DWORD(CARD_KEY_IMPORT_PLAIN_TEXT | CARD_KEY_IMPORT_RSA_KEYEST | CARD_KEY_IMPORT_ECC_KEYEST |
                     CARD_KEY_IMPORT_SHARED_SYMMETRIC));
         return 0;
     }},
    {CP_ENUM_ALGORITHMS, true, false,
     [](PropertyCall& c, Answer& a, bool&) -> uint32_t {
         // Either operation bit is enough, and both get the same list.
         if (!(c.dwFlags & (CARD_CIPHER_OPERATION | CARD_ASYMMETRIC_OPERATION)))
             return MD_FAIL(scard::E_INVALID_PARAMETER);
         // Each name with its NUL, then the empty name that ends the list.
         static const char16_t kNames[] = u"3DES_112\0" u"3DES\0" u"AES\0";
         // Passing the array keeps its full size: 9 + 5 + 4 characters with their NULs and one
         // closing NUL make 19, or 38 bytes. A string-length count would stop after the first
         // name.
         a.set(kNames);
         return 0;
     }},
    {CP_PADDING_SCHEMES, true, false,
     [](PropertyCall& c, Answer& a, bool&) -> uint32_t {
         a.set(DWORD(c.dwFlags == AT_SIGNATURE ? CARD_PADDING_PKCS1 | CARD_PADDING_PSS | CARD_PADDING_OAEP
                                               : CARD_PADDING_NONE));
         return 0;
     }},
    {CP_CHAINING_MODES, false, false,
     [](PropertyCall&, Answer& a, bool&) -> uint32_t {
         static const char16_t kModes[] = u"ChainingModeCBC\0";
         // A list of one name: 15 letters, its NUL and the closing NUL make 17 characters, or 34
         // bytes.
         a.set(kModes);
         return 0;
     }},
    {CP_CARD_SERIAL_NO, false, true,
     [](PropertyCall& c, Answer& a, bool&) -> uint32_t {
         BlkPivDevInfoTag info;
         uint32_t r = DevInfo(c, &info);
         if (r != 0) return r;
         // Stops one short of the field's size, so a serial that fills the field without a NUL is
         // still bounded; the terminator is then added by hand.
         const size_t len = strnlen(info.m_szSerial, sizeof info.m_szSerial - 1);
         memcpy(a.bytes, info.m_szSerial, len);
         a.bytes[len] = 0;
         // The serial's length varies, so the size is set here rather than by set. It counts the
         // NUL: an 8-character serial answers 9 bytes.
         a.size = DWORD(len + 1);
         return 0;
     }},
};

const PropertyRow* FindProperty(LPCWSTR name)
{
    for (const PropertyRow& row : kProperties)
        if (MDWideEquals(row.name, name)) return &row;
    return nullptr;
}

// The names whose dwFlags may be non-zero in CardSetProperty.
bool SetFlagsAllowed(LPCWSTR name)
{
    // Being listed here only gets a call past the flags test, not accepted. CP_CARD_KEYSIZES with
    // a role still ends in E_UNSUPPORTED_FEATURE, where an unlisted name would give
    // E_INVALID_PARAMETER.
    for (LPCWSTR allowed : {CP_CARD_KEYSIZES, CP_CARD_PIN_INFO, CP_CARD_PIN_STRENGTH_VERIFY,
                            CP_CARD_PIN_STRENGTH_CHANGE, CP_CARD_PIN_STRENGTH_UNBLOCK})
        if (MDWideEquals(allowed, name)) return true;
    return false;
}

// The token of a property call: none in no-card mode, else the context's.
uint32_t PropertyToken(CARD_DATA* pCardData, MDVenderSpec* record, IMiniToken** token)
{
    *token = nullptr;
    // Success with a null token is a regular outcome here, so a caller has to test the pointer as
    // well as the result.
    if (record->bServerMode) return 0;
    return MDGetMiniDevice(record, pCardData->hScard, pCardData->hSCardCtx, token);
}

}  // namespace

DWORD CardQueryCapabilities(CARD_DATA* pCardData, CARD_CAPABILITIES* pCardCapabilities)
{
    return MDCall(__func__, [&]() -> uint32_t {
        if (!pCardData || !pCardCapabilities) return MD_FAIL(scard::E_INVALID_PARAMETER);
        // Only a version newer than the known one is refused; an older one or 0 is accepted and
        // left as it is. No token is needed, because both answers are fixed.
        if (pCardCapabilities->dwVersion > CARD_CAPABILITIES_CURRENT_VERSION)
            return MD_FAIL(ERROR_REVISION_MISMATCH);
        pCardCapabilities->fCertificateCompression = kTrue;
        pCardCapabilities->fKeyGen = kTrue;
        return 0;
    });
}

DWORD CardQueryKeySizes(CARD_DATA* pCardData, DWORD dwKeySpec, DWORD dwFlags, CARD_KEY_SIZES* pKeySizes)
{
    return MDCall(__func__, [&]() -> uint32_t {
        KY_LOG(KY_LOG_TRACE, "dwKeySpec: 0x%08X, dwFlags: 0x%08X", dwKeySpec, dwFlags);
        if (!MDRecord(pCardData) || !pKeySizes || dwFlags != 0) return MD_FAIL(scard::E_INVALID_PARAMETER);
        // The caller's version is checked here and stays unchanged, since GetKeySizes writes only
        // the lengths.
        if (pKeySizes->dwVersion > CARD_KEY_SIZES_CURRENT_VERSION) return MD_FAIL(ERROR_REVISION_MISMATCH);
        IMiniToken* token = nullptr;
        KyResult r = MDNeedToken(pCardData, &token);
        if (r != 0) return r;
        return GetKeySizes(dwKeySpec, token, pKeySizes);
    });
}

DWORD CardGetProperty(CARD_DATA* pCardData, LPCWSTR wszProperty, PBYTE pbData, DWORD cbData, PDWORD pdwDataLen,
                      DWORD dwFlags)
{
    return MDCall(__func__, [&]() -> uint32_t {
        KY_LOG(KY_LOG_TRACE, "wszProperty: %s, cbData: 0x%08X, dwFlags: 0x%08X", MDWideToUtf8(wszProperty).c_str(),
               cbData, dwFlags);
        MDVenderSpec* record = MDRecord(pCardData);
        if (!record || !wszProperty || !pbData || !pdwDataLen || cbData == 0)
            return MD_FAIL(scard::E_INVALID_PARAMETER);
        const PropertyRow* row = FindProperty(wszProperty);
        // An unknown name with flags is an invalid parameter. Without flags it goes on, and is
        // reported as unsupported only after the token lookup, so a token error comes first.
        if (dwFlags != 0 && !(row && row->flagsAllowed)) return MD_FAIL(scard::E_INVALID_PARAMETER);
        PropertyCall call = {pCardData, record, nullptr, dwFlags, pbData, cbData, pdwDataLen};
        uint32_t r = PropertyToken(pCardData, record, &call.token);
        if (r != 0) return r;
        if (!row) return MD_FAIL(scard::E_UNSUPPORTED_FEATURE);
        // In no-card mode the token is null: the rows with fixed answers still work, and the
        // others stop here before a handler could use it.
        if (row->needsToken && !call.token) return MD_FAIL(scard::E_UNSUPPORTED_FEATURE);
        Answer answer;
        bool done = false;
        // The handler may clear call.token, as PinInfo does after releasing the device, so the
        // token must not be used after this line.
        r = row->handler(call, answer, done);
        // With done set the handler has already written to the caller's buffer; copying the empty
        // answer as well would overwrite its length.
        if (r != 0 || done) return r;
        return MDCopyOut(cbData, pbData, answer.size, pdwDataLen, answer.bytes);
    });
}

DWORD CardSetProperty(CARD_DATA* pCardData, LPCWSTR wszProperty, PBYTE pbData, DWORD cbDataLen, DWORD dwFlags)
{
    return MDCall(__func__, [&]() -> uint32_t {
        KY_LOG(KY_LOG_TRACE, "wszProperty: %s, cbDataLen: 0x%08X, dwFlags: 0x%08X",
               MDWideToUtf8(wszProperty).c_str(), cbDataLen, dwFlags);
        MDVenderSpec* record = MDRecord(pCardData);
        if (!record || !wszProperty) return MD_FAIL(scard::E_INVALID_PARAMETER);
        if (dwFlags != 0 && !SetFlagsAllowed(wszProperty)) return MD_FAIL(scard::E_INVALID_PARAMETER);
        IMiniToken* token = nullptr;
        uint32_t r = PropertyToken(pCardData, record, &token);
        if (r != 0) return r;
        // No property can be set without a token, so no-card mode ends here whatever the name.
        if (!token) return MD_FAIL(scard::E_UNSUPPORTED_FEATURE);
        const bool biometrics = token->IsBiometricsEnabled();

        if (MDWideEquals(wszProperty, CP_CARD_GUID)) {
            if (!pbData) return MD_FAIL(scard::E_INVALID_PARAMETER);
            KyLogHex(KY_LOG_TRACE, __FILE__, __LINE__, pbData, cbDataLen < 64 ? cbDataLen : 64);
            // The bytes go to the same file that ReadCardId reads, so the next CP_CARD_GUID query
            // returns what is written here.
            KyResult w = token->MDWriteFile(nullptr, szCARD_IDENTIFIER_FILE, pbData, cbDataLen);
            return w != 0 ? MD_FAIL(w) : 0;
        }
        if (MDWideEquals(wszProperty, CP_CARD_CACHE_MODE) ||
            MDWideEquals(wszProperty, CP_SUPPORTS_WIN_X509_ENROLLMENT)) {
            // These two are fixed, and the error tells why: a well-formed DWORD is unsupported,
            // while null data or another length, 2 bytes for instance, is an invalid parameter.
            if (pbData && cbDataLen == sizeof(DWORD)) return MD_FAIL(scard::E_UNSUPPORTED_FEATURE);
            return MD_FAIL(scard::E_INVALID_PARAMETER);
        }
        if (MDWideEquals(wszProperty, CP_PARENT_WINDOW)) {
            // A window handle is pointer-sized; it is kept for the fingerprint
            // confirmation, and any non-null handle counts as a window.
            if (!pbData || cbDataLen != sizeof(HWND)) return MD_FAIL(scard::E_INVALID_PARAMETER);
            // Only the fingerprint confirmation uses the window, so a token without biometrics has
            // no use for one.
            if (!biometrics) return MD_FAIL(scard::E_UNSUPPORTED_FEATURE);
            HWND window = nullptr;
            // Copied rather than read through a cast, because a byte buffer need not be aligned
            // for a pointer-sized value.
            memcpy(&window, pbData, sizeof window);
            ViZevuDorera::SetConfirmParentWindow(window);
            return window ? 0 : MD_FAIL(scard::E_INVALID_PARAMETER);
        }
        if (MDWideEquals(wszProperty, CP_CARD_PIN_INFO)) {
            // The same rule as for the fixed DWORD properties, with the size of a PIN_INFO as the
            // test.
            if (pbData && cbDataLen == sizeof(PIN_INFO)) return MD_FAIL(scard::E_UNSUPPORTED_FEATURE);
            return MD_FAIL(scard::E_INVALID_PARAMETER);
        }
        // The names left over end here, both unknown ones and those that CardGetProperty answers
        // but that cannot be set.
        return MD_FAIL(scard::E_UNSUPPORTED_FEATURE);
    });
}

}  // namespace kymd::pivora
