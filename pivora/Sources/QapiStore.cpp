// Q_HandlePivDevChange: keeps the user's certificate store "MY" in step with
// the PIV cards. Entries whose container no PIV token of the app
// interface's manager holds with that very certificate go; the current
// token's key-slot certificates are registered with their container.
#include <string.h>

#include <vector>

#include "CertStore.h"
#include "ExportGuard.h"
#include "KyCert.h"
#include "KyCommon.h"
#include "KyString.h"
#include "MiniApi_i.h"
#include "MiniResult.h"
#include "QapiToken.h"

using namespace ViZevuDorera;

namespace {

const char kStoreName[] = "MY";
// Both steps share this name: registration writes it into the store entry and the stale pass
// matches on it, so entries registered under an earlier value would no longer be cleaned up.
const char16_t kProvider[] = u"Microsoft Base Smart Card Crypto Provider";
const uint32_t kProvRsaFull = 1;
const uint32_t kAtKeyExchange = 1;
const uint32_t kPivTokenType = 2;
const uint32_t kCertRoom = 10240;
const uint32_t kListRoom = 32;
const uint32_t kRetryPauseMs = 100;
const uint8_t kSlots[] = {0x9A, 0x9C, 0x9D, 0x9E, 0x82};

// Exact, case-sensitive comparison. The loop ends at the first difference or at the end of a; a
// shorter b stops it too, because its terminator differs from the character in a.
bool SameText(const char16_t* a, const char16_t* b)
{
    for (; *a && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

// op(token) with the token's application selected, under its lock.
template <typename Op>
KyResult SelectedOn(IMiniToken* token, Op&& op)
{
    // Held until the function returns, so the selection and op run under the same lock.
    CTokenHolder hold(token);
    if (hold.Result() != KY_OK) return KY_FAIL(hold.Result());
    token->SetProperty(KY_SETPROP_SELECT_APP, nullptr, 0, 0);
    return op(token);
}

// True when one PIV token of the manager has the container, and the
// certificate of its key spec equals der.
bool ContainerHoldsCert(const CertKeyProvRecord& prov, const std::vector<uint8_t>& der)
{
    // Room for three bytes per UTF-16 unit of the container name.
    char name[CERT_STORE_NAME_MAX * 3] = {};
    int32_t nameLen = sizeof name;
    // A false result makes the caller delete the entry, and failures count as false too: a name
    // that does not convert, no manager, a failed listing or a failed read.
    if (KyWideToMultiByte(prov.container, KY_CP_ANSI, name, &nameLen) != KY_OK || !name[0]) return false;
    KyRef<IMiniApi> api(QapiTakeManager());
    if (!api.get()) return false;
    IMiniToken* tokens[kListRoom] = {};
    uint32_t count = kListRoom;
    if (api->ListDevice(tokens, count) != KY_OK) return false;
    bool held = false;
    std::vector<uint8_t> cert(kCertRoom);
    for (uint32_t i = 0; i < count && i < kListRoom; ++i) {
        // Takes over the reference even when the token is then skipped. This is why the loop runs
        // on after a match instead of breaking out: the remaining references still have to be
        // released.
        KyRef<IMiniToken> token(tokens[i]);  // the list's reference
        if (held || !token.get() || token->GetTokenType() != kPivTokenType) continue;
        KyResult r = SelectedOn(token.get(), [&](IMiniToken* t) -> KyResult {
            bool found = false;
            uint8_t index = 0;
            KyResult rr = t->CntFind(name, &found, &index);
            if (rr != KY_OK) return rr;
            if (!found) return KY_ERR_NO_CONTAINER;
            // Reset for each token, since the read replaces the capacity with the certificate's
            // length.
            uint32_t len = uint32_t(cert.size());
            rr = t->CntReadCert(index, prov.keySpec, cert.data(), &len);
            // Lengths are compared first, so memcmp never runs past the end of der.
            if (rr == KY_OK) held = len == der.size() && memcmp(cert.data(), der.data(), len) == 0;
            return rr;
        });
        (void)r;
    }
    return held;
}

// Step one: entries of our provider whose container does not hold them go.
void RemoveStaleEntries()
{
    CCertStore store;
    KyResult r = store.Open(kStoreName, true);
    std::vector<CertStoreEntry> entries;
    if (r == KY_OK) r = store.List(&entries);
    if (r != KY_OK) {
        KY_LOG(KY_LOG_FAILED, "Failed to open cert store %s, u4Result = %08x", kStoreName, unsigned(r));
        return;
    }
    // Walks a copied list, so deleting from the store does not disturb the iteration.
    for (const CertStoreEntry& e : entries) {
        // Certificates without a key container, or belonging to another provider, are left alone.
        if (!e.hasKeyProv || !e.keyProv.container[0] || !SameText(e.keyProv.provider, kProvider)) continue;
        if (ContainerHoldsCert(e.keyProv, e.der)) continue;
        r = store.Delete(e.thumbprint);
        if (r != KY_OK) {
            char name[CERT_STORE_NAME_MAX * 3] = {};
            int32_t nameLen = sizeof name;
            KyWideToMultiByte(e.keyProv.container, KY_CP_ANSI, name, &nameLen);
            KY_LOG(KY_LOG_FAILED, "Failed to unregister cert cnt = %s, spec = %d, u4Result = %08x", name,
                   int(e.keyProv.keySpec), unsigned(r));
            // The first failed deletion ends the pass; later entries stay until the next call.
            return;
        }
    }
}

KyResult RegisterCert(const BlkCntCertInfoTag& info)
{
    CertKeyProvRecord prov{};
    prov.version = 1;
    prov.provType = kProvRsaFull;
    prov.flags = 0;
    prov.keySpec = kAtKeyExchange;
    // The size is in bytes and includes the terminator: 41 characters and the NUL make 84 bytes.
    memcpy(prov.provider, kProvider, sizeof kProvider);
    // One byte longer than the field and zeroed, so a name filling the whole field is still
    // terminated.
    char name[sizeof info.m_szCntName + 1] = {};
    memcpy(name, info.m_szCntName, sizeof info.m_szCntName);
    uint32_t wideLen = CERT_STORE_NAME_MAX;
    if (KyAnsiToWide(name, prov.container, &wideLen) != KY_OK) return KY_FAIL(KY_ERR_BAD_DATA);
    prov.container[CERT_STORE_NAME_MAX - 1] = 0;
    CCertStore store;
    KyResult r = store.Open(kStoreName, false);
    if (r != KY_OK) return r;
    // Only the success of the parse matters: it keeps unparsable bytes out of the store.
    KyCertInfo parsed;
    memset(&parsed, 0, sizeof parsed);
    parsed.depth = 2;
    r = KyCertParse(info.m_u1Cert, info.m_u4CertLen, nullptr, 0, &parsed);
    if (r != KY_OK) {
        KY_LOG(KY_LOG_FAILED, "Invalid Cert u4Result = %08x", unsigned(r));
        KyLogHexValue(KY_LOG_FAILED, __FILE__, __LINE__, info.m_u1Cert, info.m_u4CertLen);
        return KY_FAIL(KY_ERR_BAD_DATA);
    }
    r = store.Add(info.m_u1Cert, info.m_u4CertLen, prov);
    if (r != KY_OK) {
        KY_LOG(KY_LOG_FAILED, "Failed to add cert to store u4Result = %08x", unsigned(r));
        return KY_FAIL(KY_ERR_BAD_DATA);
    }
    return KY_OK;
}

}  // namespace

// The stale pass runs first, whether or not a card is present, and its failures do not reach the
// result.
extern "C" PIVORA_API uint32_t Q_HandlePivDevChange(bool present)
{
    return ExportCall("Q_HandlePivDevChange", [&]() -> KyResult {
        RemoveStaleEntries();
        if (!present) return KY_OK;
        KyRef<IMiniToken> token(QapiTakeToken());
        if (!token.get()) return KY_FAIL(KY_ERR_PARAM);
        std::vector<uint8_t> room(sizeof(BlkCntCertInfoTag));
        BlkCntCertInfoTag& info = *reinterpret_cast<BlkCntCertInfoTag*>(room.data());
        for (uint8_t slot : kSlots) {
            KyResult r = QapiSelectedCall([&](IMiniToken* t) { return t->CntGetInfoExt(slot, &info); });
            // An empty slot is a final answer; any other error gets one more try after 100 ms.
            if (r != KY_OK && r != KY_ERR_NO_CONTAINER) {
                KyOsSleep(kRetryPauseMs);
                r = QapiSelectedCall([&](IMiniToken* t) { return t->CntGetInfoExt(slot, &info); });
            }
            // The buffer is shared by all slots, so its lengths are looked at only after a
            // successful read. An unusable slot is skipped.
            if (r != KY_OK || info.m_u4CertLen < 2 || info.m_u4CertLen > sizeof info.m_u1Cert) {
                KY_LOG(KY_LOG_FAILED, "CntGetInfoExt return %08X", unsigned(r));
                continue;
            }
            r = RegisterCert(info);
            if (r != KY_OK) {
                KY_LOG_RESULT(r);
                // Unlike a failed read, a failed registration stops the loop: if 0x9C fails, 0x9A
                // stays registered and 0x9D, 0x9E and 0x82 are not tried.
                return r;
            }
            KY_LOG(KY_LOG_TRACE, "Register %02X slot cert success", slot);
        }
        return KY_OK;
    });
}
