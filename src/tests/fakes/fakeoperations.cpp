// The fake library's FIDO, fingerprint, passkey, seed, OTP and QR exports: a
// small model of a key (one FIDO PIN, fingerprint slots, credentials, OTP
// accounts) that the tests script through the FakeFido_ controls. Exports the
// tests hold block until released or cancelled, like a key waiting for a finger.
#include <algorithm>
#include <chrono>
#include <cstring>

#include <sys/stat.h>

#include "fakestate.h"

using namespace fakefido;

namespace {

// No retry counter is kept, so wrong PINs do not lock the model: the right PIN still works after
// any number of them.
constexpr uint32_t kWrongPin = KY_FIDO_ERR_PIN_INVALID;
constexpr uint32_t kNotFound = 0xE0616A88; // 6A 88: referenced data not found
// How the library reports a refused token: listing passes the CTAP status
// (PIN auth invalid) through, deletion and renaming answer 1.
constexpr uint32_t kListTokenRefused = 0x33;
constexpr uint32_t kTokenRefused = 1;

// One call of an export: holds the state lock, records the call and its
// arguments, and answers a forced result before touching any argument.
class Call
{
public:
    // The state reference comes first and the lock last, because members are initialised in the
    // order of their declaration and the lock needs s.mutex. The lock is held until the Call
    // object goes, so an export may use s freely but must not call a control or another export,
    // which would lock again.
    explicit Call(const char* name) : s(state()), m_name(name), m_lock(s.mutex)
    {
        m_forced = recordCall(name, m_result);
    }
    // Exports ask this before anything else, so a forced call neither checks the handle nor
    // records arguments.
    bool forced() const { return m_forced; }
    uint32_t result() const { return m_result; }

    // Overwrites only this index of this export, so an index that a later call does not reach
    // keeps its earlier value. Null is recorded as an empty string, which still counts as
    // recorded.
    void arg(int index, const void* data, size_t length)
    {
        s.args[m_name][index] =
            data == nullptr ? std::string() : std::string(static_cast<const char*>(data), length);
    }
    void arg(int index, const char* text) { arg(index, text, text == nullptr ? 0 : std::strlen(text)); }

    // What the test set through FakeFido_SetOutput, or else the fallback. An output set to an
    // empty string is used as such and does not bring the fallback back.
    std::string output(const char* fallback) const
    {
        const auto it = s.outputs.find(m_name);
        return it == s.outputs.end() ? std::string(fallback) : it->second;
    }

    // Waits while the test holds this export; false when the wait was cancelled.
    bool waitIfBlocked()
    {
        if (s.blocking.count(m_name) == 0)
            return true;
        ++s.blockedNow;
        // Wakes FakeFido_WaitUntilBlocked, which waits on the same condition variable for
        // blockedNow to rise.
        s.wake.notify_all();
        // Waiting releases the mutex, so the test can lift the block and another thread can call
        // KyFidoFpCancel meanwhile. The mutex is held again when the wait returns, so the export
        // may go on using the state.
        s.wake.wait(m_lock, [this] { return s.cancelRequested || s.blocking.count(m_name) == 0; });
        --s.blockedNow;
        // The request is used up here, so it cannot cancel a later call. With two calls held, one
        // request ends just one of them. If the block was lifted and a cancel arrived as well, the
        // cancel wins.
        const bool cancelled = s.cancelRequested;
        s.cancelRequested = false;
        return !cancelled;
    }

    FakeState& s;

private:
    std::string m_name;
    std::unique_lock<std::mutex> m_lock;
    bool m_forced = false;
    uint32_t m_result = KY_FIDO_OK;
};

// On entry length is the capacity of out, on return the bytes written. The 9 bytes of "pin-token"
// fit a capacity of 32 and give 9; with capacity 4 only "pin-" is written and length stays 4. No
// NUL is added.
void writeToken(const std::string& token, uint8_t* out, uint32_t* length)
{
    const uint32_t n = std::min<uint32_t>(uint32_t(token.size()), *length);
    std::memcpy(out, token.data(), n);
    *length = n;
}

// Makes a comparable copy of raw bytes, with NULs kept and null treated as empty.
std::string bytes(const uint8_t* data, uint32_t length)
{
    return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), length);
}

// Shared by both PIN checks. The caller creates the Call, so the count, the arguments and the
// scripted token belong to the export that was really called.
uint32_t verifyFidoPin(Call& call, void* hDev, const uint8_t* pin, uint32_t len, uint8_t* token, uint32_t* tokenLen)
{
    if (call.forced())
        return call.result();
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    call.arg(0, pin, len);
    // The PIN is recorded before it is compared, so a test can read back a wrong one too. On a
    // mismatch token and tokenLen stay untouched and the earlier pinToken remains in force.
    if (bytes(pin, len) != call.s.fidoPin)
        return kWrongPin;
    // The full token is remembered even if writeToken() has to shorten the caller's copy. Each
    // successful check replaces the one before, so with strict tokens an older, different token is
    // refused.
    call.s.pinToken = call.output("pin-token");
    writeToken(call.s.pinToken, token, tokenLen);
    return KY_FIDO_OK;
}

// Without strict mode any token passes. In strict mode it has to equal the token of the latest PIN
// check byte for byte, and while there is none every token is refused, an empty one too.
bool tokenRefused(const FakeState& s, const uint8_t* token, uint32_t tokenLen)
{
    return s.strictTokens && (s.pinToken.empty() || bytes(token, tokenLen) != s.pinToken);
}

// Operations that take the PIN/UV token record it as argument 9.
uint32_t tokenCall(const char* name, void* hDev, const uint8_t* token, uint32_t tokenLen)
{
    Call call(name);
    if (call.forced())
        return call.result();
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    call.arg(9, token, tokenLen);
    return KY_FIDO_OK;
}

// For operations that wait for a touch or a finger. Unless the test holds the export it returns at
// once, and completing it changes nothing in the model: PIN, credentials and accounts stay.
uint32_t waitingCall(const char* name, void* hDev)
{
    Call call(name);
    if (call.forced())
        return call.result();
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    return call.waitIfBlocked() ? KY_FIDO_OK : KY_FIDO_ERR_CANCELLED;
}

// Records the password as argument 0 and accepts any value, as the model keeps no OTP password. A
// test that needs a refusal forces the result.
uint32_t passwordCall(const char* name, void* hDev, const uint8_t* password, uint32_t len)
{
    Call call(name);
    if (call.forced())
        return call.result();
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    call.arg(0, password, len);
    return KY_FIDO_OK;
}

// An account is identified by name and issuer together, compared exactly and with regard to case.
// Returns end() when there is none; the iterator is valid only until the list changes.
std::vector<BlkAccInfoTag>::iterator findAccount(FakeState& s, const char* name, const char* issuer)
{
    return std::find_if(s.accounts.begin(), s.accounts.end(), [&](const BlkAccInfoTag& account) {
        return std::strcmp(account.m_szName, name) == 0 && std::strcmp(account.m_szIssuer, issuer) == 0;
    });
}

// Shared by the TOTP and HOTP refresh, which differ in the fallback code. The arguments are
// recorded before the wait, so a test can read them while the call is still held.
uint32_t refreshCode(Call& call, void* hDev, const char* name, const char* issuer, char* code, const char* fallback)
{
    if (call.forced())
        return call.result();
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    call.arg(0, name);
    call.arg(1, issuer);
    if (!call.waitIfBlocked())
        return KY_FIDO_ERR_CANCELLED;
    // Looked up only after the wait, because the mutex was free meanwhile and the list may have
    // changed.
    if (findAccount(call.s, name, issuer) == call.s.accounts.end())
        return kNotFound;
    // Treats the caller's buffer as 32 bytes, so at most 31 characters and a NUL are written. The
    // default codes need 7 bytes.
    copyText(call.output(fallback), code, 32);
    return KY_FIDO_OK;
}

} // namespace

// ---- Controls ----

FAKE_EXPORT void FakeFido_SetBlocking(const char* exportName, int block)
{
    FakeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (block != 0)
        s.blocking.insert(exportName);
    else
        s.blocking.erase(exportName);
    // A held call tests its condition again only when notified, so without this a lifted block
    // would go unnoticed.
    s.wake.notify_all();
}

FAKE_EXPORT int FakeFido_WaitUntilBlocked(int timeoutMs)
{
    FakeState& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    // The predicate is tested before waiting, so a call that is already held is found at once, and
    // a wake-up for another reason does not end the wait early.
    return s.wake.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&s] { return s.blockedNow > 0; }) ? 1 : 0;
}

FAKE_EXPORT int FakeFido_LastCancelMode()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().lastCancelMode;
}

FAKE_EXPORT int FakeFido_LastArg(const char* exportName, int index, char* out, uint32_t capacity)
{
    FakeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto call = s.args.find(exportName);
    // Telling "not recorded" (-1) from "recorded but empty" (0) lets a test see whether the export
    // got as far as its arguments.
    if (call == s.args.end() || call->second.count(index) == 0)
        return -1;
    const std::string& value = call->second.at(index);
    const uint32_t n = std::min<uint32_t>(uint32_t(value.size()), capacity);
    std::memcpy(out, value.data(), n);
    // Returns the full length even when out was too small: a value of 100 bytes with capacity 10
    // copies 10 bytes and returns 100. No NUL is added, so the caller must go by the length.
    return int(value.size());
}

FAKE_EXPORT void FakeFido_SetOutput(const char* exportName, const char* data, uint32_t length)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    // Built from pointer and length, so NUL bytes inside the data are kept. The setting stays
    // until it is replaced or the fake is reset.
    state().outputs[exportName] = std::string(data, length);
}

FAKE_EXPORT void FakeFido_SetFidoPin(const char* pin)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().fidoPin = pin;
}

FAKE_EXPORT void FakeFido_SetStrictTokens(int strict)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().strictTokens = strict != 0;
}

FAKE_EXPORT void FakeFido_AddFingerprint(uint8_t index, const char* alias)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    // Appends without looking for the index, so adding the same index twice gives two entries;
    // deleting and renaming then reach the first one only.
    state().fingerprints.emplace_back(index, alias);
}

FAKE_EXPORT void FakeFido_SetEnrollSamples(uint8_t samples)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().enrollSamples = samples;
}

FAKE_EXPORT void FakeFido_SetPinLengths(int minLength, uint8_t complex)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().minPinLen = minLength;
    state().complexPin = complex;
}

FAKE_EXPORT void FakeFido_AddCredential(const BlkCredentialTag* credential)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    // Stores a copy. From the first credential on, KyFidoEnumCredential reports the size of this
    // list instead of the count set through FakeFido_SetCredentialCounts.
    state().credentials.push_back(*credential);
}

FAKE_EXPORT int FakeFido_CredentialCount()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return int(state().credentials.size());
}

FAKE_EXPORT void FakeFido_AddAccount(const BlkAccInfoTag* account)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    // Stores a copy and does not check it against accountMax, so a test can go beyond the reported
    // maximum.
    state().accounts.push_back(*account);
}

FAKE_EXPORT int FakeFido_AccountCount()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return int(state().accounts.size());
}

FAKE_EXPORT int FakeFido_LastQrFileMode()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().lastQrFileMode;
}

// ---- Device ----

FAKE_EXPORT uint32_t KyFidoReset(void* hDev)
{
    return waitingCall("KyFidoReset", hDev);
}

FAKE_EXPORT uint32_t KyQRDecode(const char* imagePath, char* text, uint32_t* len)
{
    Call call("KyQRDecode");
    if (call.forced())
        return call.result();
    if (imagePath == nullptr || *imagePath == '\0')
        return KY_FIDO_ERR_PARAM;
    call.arg(0, imagePath);
    // The mode the file had when the library read it; -1 when there was none.
    struct stat info {};
    // Masking with 07777 drops the file type and keeps the permission bits: a regular file with
    // st_mode 0100600 gives 0600. This lets a test check how the program protected the image while
    // it was being read.
    call.s.lastQrFileMode = ::stat(imagePath, &info) == 0 ? int(info.st_mode & 07777) : -1;
    if (call.s.lastQrFileMode < 0)
        return KY_FIDO_ERR_PARAM;
    // Like the library: the texts without a final NUL.
    const std::string decoded = call.output("");
    // Here len is the capacity on entry and the length of the text on success; a text that exactly
    // fills the buffer is accepted, since no NUL follows. When it does not fit, text and len stay
    // unchanged.
    if (decoded.size() > *len)
        return KY_FIDO_ERR_BUFFER_TOO_SMALL;
    std::memcpy(text, decoded.data(), decoded.size());
    *len = uint32_t(decoded.size());
    return KY_FIDO_OK;
}

// ---- FIDO PIN and options ----

FAKE_EXPORT uint32_t KyFidoSetPin(void* hDev, const uint8_t* pin, uint32_t len)
{
    Call call("KyFidoSetPin");
    if (call.forced())
        return call.result();
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    call.arg(0, pin, len);
    // Replaces the PIN without asking for an old one. A token handed out earlier stays in
    // pinToken.
    call.s.fidoPin = bytes(pin, len);
    return KY_FIDO_OK;
}

FAKE_EXPORT uint32_t KyFidoChangePin(void* hDev, const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin,
                                     uint32_t newLen)
{
    Call call("KyFidoChangePin");
    if (call.forced())
        return call.result();
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    call.arg(0, oldPin, oldLen);
    // Both PINs are recorded before the old one is checked, so they can be read back after a
    // refused change as well.
    call.arg(1, newPin, newLen);
    if (bytes(oldPin, oldLen) != call.s.fidoPin)
        return kWrongPin;
    call.s.fidoPin = bytes(newPin, newLen);
    return KY_FIDO_OK;
}

// Shares its logic and its pinToken with the variant below, so a token from either export
// satisfies the strict token check.
FAKE_EXPORT uint32_t KyFidoVerifyPin(void* hDev, const uint8_t* pin, uint32_t len, uint8_t* token,
                                     uint32_t* tokenLen)
{
    Call call("KyFidoVerifyPin");
    return verifyFidoPin(call, hDev, pin, len, token, tokenLen);
}

// The spelling belongs to the exported name and to the key under which calls, forced results and
// outputs are stored, so changing it would break the lookup by name.
FAKE_EXPORT uint32_t KyFidoVefifyPinWithPermission(void* hDev, const uint8_t* pin, uint32_t len, uint8_t* token,
                                                   uint32_t* tokenLen)
{
    Call call("KyFidoVefifyPinWithPermission");
    return verifyFidoPin(call, hDev, pin, len, token, tokenLen);
}

FAKE_GENERIC(KyFidoVerifyFpWithPermission, (void*, uint8_t*, uint32_t*))
FAKE_GENERIC(KyFidoSetUv, (void*))

FAKE_EXPORT uint32_t KyFidoSetUvState(void* hDev, const uint8_t* token, uint32_t tokenLen)
{
    return tokenCall("KyFidoSetUvState", hDev, token, tokenLen);
}

// The requested length is neither recorded nor applied: FidoGetMinPinLen goes on reporting what
// FakeFido_SetPinLengths set, which is 4 after a reset.
FAKE_EXPORT uint32_t FidoSetMinPinLen(void* hDev, int, const uint8_t* token, uint32_t tokenLen)
{
    return tokenCall("FidoSetMinPinLen", hDev, token, tokenLen);
}

FAKE_EXPORT uint32_t FidoSetMixMinPinLen(void* hDev, int, const uint8_t* token, uint32_t tokenLen)
{
    return tokenCall("FidoSetMixMinPinLen", hDev, token, tokenLen);
}

FAKE_EXPORT uint32_t FidoGetMinPinLen(void* hDev, int* length)
{
    Call call("FidoGetMinPinLen");
    if (call.forced())
        return call.result();
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    *length = call.s.minPinLen;
    return KY_FIDO_OK;
}

FAKE_GENERIC(FidoSetComplexPin, (void*, int))

FAKE_EXPORT uint32_t FidoGetComplexPinStatus(void* hDev, uint8_t* status)
{
    Call call("FidoGetComplexPinStatus");
    if (call.forced())
        return call.result();
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    *status = call.s.complexPin;
    return KY_FIDO_OK;
}

// ---- Passkeys ----

FAKE_EXPORT uint32_t KyFidoEnumCredential(void* hDev, const uint8_t* pin, uint32_t len, BlkEnumCredentialsTag* list)
{
    Call call("KyFidoEnumCredential");
    if (call.forced())
        return call.result();
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    // The PIN is recorded but not compared with fidoPin. To test a refused PIN, force the result
    // of this export.
    call.arg(0, pin, len);
    FakeState& s = call.s;
    // With an empty list only the scripted count is reported and the entries are left untouched,
    // so a test can show a number of passkeys without building them.
    if (s.credentials.empty()) {
        list->m_u4Existing = s.credentialsExisting;
    } else {
        // At most 300 entries are copied and the count follows the copy: with 301 credentials the
        // caller sees 300.
        const size_t n = std::min<size_t>(s.credentials.size(), 300);
        std::copy_n(s.credentials.begin(), n, list->m_credentials);
        list->m_u4Existing = uint32_t(n);
    }
    list->m_u4Remaining = s.credentialsRemaining;
    return KY_FIDO_OK;
}

FAKE_EXPORT uint32_t KyFidoRemoveCredential(void* hDev, const uint8_t* pin, uint32_t len, const uint8_t* credId,
                                            uint32_t credIdLen)
{
    Call call("KyFidoRemoveCredential");
    if (call.forced())
        return call.result();
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    call.arg(0, pin, len);
    call.arg(1, credId, credIdLen);
    auto& list = call.s.credentials;
    const std::string id = bytes(credId, credIdLen);
    // Ids are compared by length and content, so an id that is only the beginning of another does
    // not match it.
    const auto it = std::find_if(list.begin(), list.end(), [&](const BlkCredentialTag& credential) {
        return bytes(credential.m_credentialId.m_u1Data, credential.m_credentialId.m_u4Len) == id;
    });
    if (it == list.end())
        return kNotFound;
    // Only this entry goes; credentialsRemaining does not rise with the deletion.
    list.erase(it);
    return KY_FIDO_OK;
}

// ---- Fingerprints ----

FAKE_EXPORT uint32_t KyFidoFpEnroll(void* hDev, uint8_t index, const char* alias, const uint8_t* token,
                                    uint32_t tokenLen)
{
    Call call("KyFidoFpEnroll");
    if (call.forced())
        return call.result();
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    // Recorded as one raw byte, not as digits: index 3 reads back as the byte 0x03.
    call.arg(0, &index, 1);
    call.arg(1, alias);
    call.arg(9, token, tokenLen);
    if (!call.waitIfBlocked())
        return KY_FIDO_ERR_CANCELLED;
    // Added only after the wait, so a cancelled enrollment leaves no entry behind. An index that
    // is already taken is not refused.
    call.s.fingerprints.emplace_back(index, alias);
    return KY_FIDO_OK;
}

// Reports the value of FakeFido_SetEnrollSamples. It does not move with KyFidoFpEnroll, so a test
// that wants progress sets each step itself.
FAKE_EXPORT uint32_t KyFidoFpGetEnrollState(void* hDev, uint8_t* samples)
{
    Call call("KyFidoFpGetEnrollState");
    if (call.forced())
        return call.result();
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    *samples = call.s.enrollSamples;
    return KY_FIDO_OK;
}

FAKE_EXPORT uint32_t KyFidoFpVerify(void* hDev, uint8_t* token, uint32_t* tokenLen, uint32_t*)
{
    Call call("KyFidoFpVerify");
    if (call.forced())
        return call.result();
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    if (!call.waitIfBlocked())
        return KY_FIDO_ERR_CANCELLED;
    // A finger check ends the validity of the PIN token. In strict mode both the earlier PIN token
    // and the token written here are then refused for listing, deleting and renaming, until the
    // PIN is verified again.
    call.s.pinToken.clear();
    writeToken(call.output("uv-token"), token, tokenLen);
    return KY_FIDO_OK;
}

FAKE_EXPORT uint32_t KyFidoFpDelete(void* hDev, uint8_t index, const uint8_t* token, uint32_t tokenLen)
{
    Call call("KyFidoFpDelete");
    if (call.forced())
        return call.result();
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    call.arg(0, &index, 1);
    call.arg(9, token, tokenLen);
    // The token is judged before the index is looked up, so a refused token gives the same answer
    // whether or not the fingerprint exists.
    if (tokenRefused(call.s, token, tokenLen))
        return kTokenRefused;
    auto& list = call.s.fingerprints;
    const auto it = std::find_if(list.begin(), list.end(), [index](const auto& entry) { return entry.first == index; });
    if (it == list.end())
        return kNotFound;
    // Erasing moves the later entries forward in the list, but their index numbers stay as they
    // were: deleting 1 out of 0, 1, 2 leaves 0 and 2.
    list.erase(it);
    return KY_FIDO_OK;
}

FAKE_EXPORT uint32_t KyFidoFpRename(void* hDev, uint8_t index, const char* name, const uint8_t* token,
                                    uint32_t tokenLen)
{
    Call call("KyFidoFpRename");
    if (call.forced())
        return call.result();
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    call.arg(0, &index, 1);
    call.arg(1, name);
    call.arg(9, token, tokenLen);
    if (tokenRefused(call.s, token, tokenLen))
        return kTokenRefused;
    // Changes the first entry with this index in place, so the order of the listing stays. No
    // entry means kNotFound, and none is created.
    for (auto& entry : call.s.fingerprints) {
        if (entry.first == index) {
            entry.second = name;
            return KY_FIDO_OK;
        }
    }
    return kNotFound;
}

FAKE_EXPORT uint32_t KyFidoFpEnum(void* hDev, BlkFpEnumInfoTag* list, const uint8_t* token, uint32_t tokenLen)
{
    Call call("KyFidoFpEnum");
    if (call.forced())
        return call.result();
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    call.arg(9, token, tokenLen);
    if (tokenRefused(call.s, token, tokenLen))
        return kListTokenRefused;
    const auto& fingerprints = call.s.fingerprints;
    // The listing holds at most 30 entries; further ones are left out and are not counted.
    const size_t n = std::min<size_t>(fingerprints.size(), 30);
    list->m_u1Count = uint8_t(n);
    for (size_t i = 0; i < n; ++i) {
        list->m_entries[i].m_u1Index = fingerprints[i].first;
        // An alias longer than its field is cut to leave room for the NUL, while the stored alias
        // keeps its full length.
        copyText(fingerprints[i].second, list->m_entries[i].m_szAlias, sizeof(list->m_entries[i].m_szAlias));
    }
    return KY_FIDO_OK;
}

FAKE_GENERIC(KyFidoFpGetInfo, (void*, uint32_t*, uint32_t*, int*))

FAKE_EXPORT uint32_t KyFidoFpCancel(void* hDev, int mode)
{
    Call call("KyFidoFpCancel");
    if (call.forced())
        return call.result();
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    // Recorded even if no call is held, so a test can see that the program asked to cancel.
    call.s.lastCancelMode = mode;
    // Like the library: a request that the waiting exchange picks up, if any.
    if (call.s.blockedNow > 0) {
        // Without a held call the request is dropped. Otherwise it would stay set and cancel the
        // next export that waits, although nobody asked for that.
        call.s.cancelRequested = true;
        call.s.wake.notify_all();
    }
    return KY_FIDO_OK;
}

FAKE_GENERIC(KyFidoFpEnrollWithNoToken, (void*))

// ---- HID-HOTP seed ----

FAKE_EXPORT uint32_t KyFidoGenSeed(void* hDev, char* seed, uint32_t* len, bool hex)
{
    Call call("KyFidoGenSeed");
    if (call.forced())
        return call.result();
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    // The chosen format is recorded as the byte 1 for hex or 0 for Base32, so a test can check
    // which one was requested.
    const char flag = hex ? 1 : 0;
    call.arg(0, &flag, 1);
    const std::string text = call.output(hex ? "3132333435363738393031323334353637383930" : "GEZDGNBVGY3TQOJQ");
    // The capacity has to cover the NUL, but the length reported afterwards does not count it: the
    // 40 characters of the default hex seed need 41 bytes and give 40.
    if (text.size() + 1 > *len)
        return KY_FIDO_ERR_BUFFER_TOO_SMALL;
    copyText(text, seed, *len);
    *len = uint32_t(text.size());
    return KY_FIDO_OK;
}

FAKE_GENERIC(KyFidoFlashSeed, (void*, const char*, uint32_t, uint32_t))

FAKE_EXPORT uint32_t KyFidoFlashSeedExt(void* hDev, const char* seed, uint32_t len, int hex, uint32_t digits)
{
    Call call("KyFidoFlashSeedExt");
    if (call.forced())
        return call.result();
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    call.arg(0, seed, len);
    // Packs both options into one recorded argument of two raw bytes, hex first: hex 1 with 6
    // digits reads back as 0x01 0x06.
    const std::string flags = {char(hex), char(digits)};
    call.arg(1, flags.data(), flags.size());
    return KY_FIDO_OK;
}

FAKE_GENERIC(KyFidoDelSeed, (void*))
FAKE_GENERIC(KyFidoEnableAutoEnter, (void*, int))
FAKE_GENERIC(KyFidoSetNumeric, (void*, int))

// ---- OTP accounts ----

FAKE_EXPORT uint32_t KyOTPReadAccount(void* hDev, BlkEnumAccInfoTag* list, int* count)
{
    Call call("KyOTPReadAccount");
    if (call.forced())
        return call.result();
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    // At most 100 accounts are copied, and both counts below follow that number, not the size of
    // the stored list.
    const size_t n = std::min<size_t>(call.s.accounts.size(), 100);
    std::copy_n(call.s.accounts.begin(), n, list->m_accounts);
    list->m_nCount = int32_t(n);
    list->m_nMax = call.s.accountMax;
    *count = int(n);
    return KY_FIDO_OK;
}

FAKE_EXPORT uint32_t KyOTPAddAccount(void* hDev, const char* name, const char* issuer, const char* seed, int type,
                                     int algorithm, int period, int digits, int touch)
{
    Call call("KyOTPAddAccount");
    if (call.forced())
        return call.result();
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    // Only the seed is recorded as an argument, at index 2. Name, issuer and the numbers go into
    // the account and can be read back through KyOTPReadAccount.
    call.arg(2, seed);
    BlkAccInfoTag account{};
    // Text longer than its field is cut. Later lookups compare with the stored text, so they find
    // such an account only under the shortened name.
    copyText(name, account.m_szName, sizeof(account.m_szName));
    copyText(issuer, account.m_szIssuer, sizeof(account.m_szIssuer));
    account.m_nType = type;
    account.m_nAlgorithm = algorithm;
    account.m_nStep = period;
    account.m_nDigits = digits;
    account.m_nNeedTouch = touch;
    // Neither duplicates nor accountMax are checked; a test that wants a full key forces the
    // result.
    call.s.accounts.push_back(account);
    return KY_FIDO_OK;
}

FAKE_GENERIC(KyOTPAddAccountExt, (void*, const char*, const char*, const char*, int, int, int, int, int, int))

FAKE_EXPORT uint32_t KyOTPDeleteAccount(void* hDev, const char* name, const char* issuer)
{
    Call call("KyOTPDeleteAccount");
    if (call.forced())
        return call.result();
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    // Name and issuer must both match. With duplicates the first one goes, so deleting again
    // removes the next.
    const auto it = findAccount(call.s, name, issuer);
    if (it == call.s.accounts.end())
        return kNotFound;
    call.s.accounts.erase(it);
    return KY_FIDO_OK;
}

FAKE_EXPORT uint32_t KyOTPRefreshToken(void* hDev, const char* name, const char* issuer, int period, char* code)
{
    Call call("KyOTPRefreshToken");
    // The check keeps a forced call from recording its period, as refreshCode() does for the other
    // arguments.
    if (!call.forced()) {
        // Stored as one raw byte, so a period of 30 seconds reads back as 0x1E.
        const char step = char(period);
        call.arg(2, &step, 1);
    }
    return refreshCode(call, hDev, name, issuer, code, "287082");
}

// Has no period to record, so index 2 stays unset for this export. The model keeps no counter:
// repeated calls give the same code until the test sets another output.
FAKE_EXPORT uint32_t KyOTPRefreshHOTPToken(void* hDev, const char* name, const char* issuer, char* code)
{
    Call call("KyOTPRefreshHOTPToken");
    return refreshCode(call, hDev, name, issuer, code, "755224");
}

// Waits like a key asking for a touch, but leaves the accounts in the list even when it completes.
FAKE_EXPORT uint32_t KyOTPReset(void* hDev)
{
    return waitingCall("KyOTPReset", hDev);
}

FAKE_GENERIC(KyOTPSetFpVerifyState, (void*, const uint8_t*, uint32_t, int))
FAKE_GENERIC(KyOTPCheckExpire, (void*, int*))
FAKE_GENERIC(KyFidoGetTOTPInfo, (void*, uint32_t*, uint32_t*))

// ---- OTP protection ----

FAKE_EXPORT uint32_t KyOTPSetPin(void* hDev, const uint8_t* password, uint32_t len)
{
    return passwordCall("KyOTPSetPin", hDev, password, len);
}

FAKE_EXPORT uint32_t KyOTPChangePin(void* hDev, const uint8_t* oldPassword, uint32_t oldLen,
                                    const uint8_t* newPassword, uint32_t newLen)
{
    Call call("KyOTPChangePin");
    if (call.forced())
        return call.result();
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    // Both passwords are recorded, the old one at 0 and the new one at 1; the old one is not
    // compared with anything.
    call.arg(0, oldPassword, oldLen);
    call.arg(1, newPassword, newLen);
    return KY_FIDO_OK;
}

FAKE_EXPORT uint32_t KyOTPVerifyPin(void* hDev, const uint8_t* password, uint32_t len)
{
    return passwordCall("KyOTPVerifyPin", hDev, password, len);
}

FAKE_EXPORT uint32_t KyOTPDeletePin(void* hDev, const uint8_t* password, uint32_t len)
{
    return passwordCall("KyOTPDeletePin", hDev, password, len);
}

// Fingerprint state follows the list shared with the FIDO calls, so enrolling or deleting a finger
// there changes the answer here. The retry limit is fixed at 5.
FAKE_EXPORT uint32_t KyOTPGetFpState(void* hDev, uint8_t* hasFp, uint32_t* maxRetry)
{
    Call call("KyOTPGetFpState");
    if (call.forced())
        return call.result();
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    *hasFp = call.s.fingerprints.empty() ? 0 : 1;
    *maxRetry = 5;
    return KY_FIDO_OK;
}

// Always 1 on success; KyOTPSetFpAuthState does not change it.
FAKE_EXPORT uint32_t KyOTPGetFpAuthState(void* hDev, uint8_t* authState)
{
    Call call("KyOTPGetFpAuthState");
    if (call.forced())
        return call.result();
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    *authState = 1;
    return KY_FIDO_OK;
}

// Only the password is recorded; the requested state is ignored.
FAKE_EXPORT uint32_t KyOTPSetFpAuthState(void* hDev, uint8_t, const uint8_t* password, uint32_t len)
{
    return passwordCall("KyOTPSetFpAuthState", hDev, password, len);
}

FAKE_EXPORT uint32_t KyOTPFpVerify(void* hDev)
{
    return waitingCall("KyOTPFpVerify", hDev);
}

// Fixed answers that differ from one another, so a caller that mixes up the output pointers shows
// wrong values. Setting, changing or deleting the OTP password does not alter them.
FAKE_EXPORT uint32_t KyOTPGetPinInfo(void* hDev, uint8_t* algorithm, uint8_t* remaining, uint8_t* length,
                                     uint8_t* maxRetry)
{
    Call call("KyOTPGetPinInfo");
    if (call.forced())
        return call.result();
    if (!validHandle(hDev))
        return KY_FIDO_ERR_HANDLE;
    *algorithm = 1;
    *remaining = 3;
    *length = 8;
    *maxRetry = 10;
    return KY_FIDO_OK;
}

#ifndef FAKE_WITHOUT_OTPLOCK
// Not compiled when FAKE_WITHOUT_OTPLOCK is defined, which gives a library whose other exports
// resolve while this one does not.
FAKE_GENERIC(KyOTPLock, (void*))
#endif
