// The operations the played-key harnesses run on a device manager, grouped
// by what they exercise, with the properties their results are held to. The
// seed writer runs the same table against the tests' played key.
#pragma once
#include <string.h>

#include <memory>
#include <vector>

#include "FuzzCheck.h"
#include "Manager/FidoDevManager.h"
#include "Manager/GmDevManager.h"
#include "Manager/ReaderDevManager.h"
#include "fidolane_abi.h"

namespace fidokey {

// AllGroups tags no table entry; it is what a caller passes to ask for the whole table.
enum Group { InfoGroup, PinGroup, CredentialGroup, FingerprintGroup, OtpGroup, AppletGroup, AllGroups };

// The manager of a device kind.
inline std::unique_ptr<IDevManager> ManagerOf(KyDevKind kind, ISODriver* driver)
{
    // Any kind other than these two gets the general manager, the only one here that is also told
    // its kind.
    switch (kind) {
    case KY_DEVKIND_FIDO_HID: return std::make_unique<FidoDevManager>(driver);
    case KY_DEVKIND_READER: return std::make_unique<ReaderDevManager>(driver);
    default: return std::make_unique<GmDevManager>(driver, kind);
    }
}

// The array has a closing NUL that is not part of the PIN, so calls pass kPinLen, or sizeof minus
// 1 for the seven digits of kNewPin.
inline const uint8_t kPin[] = "123456";
inline const uint8_t kNewPin[] = "6543210";
constexpr uint32_t kPinLen = 6;
// Only the first four bytes are 0x3C; the rest are zero.
inline const uint8_t kToken[32] = {0x3C, 0x3C, 0x3C, 0x3C};
constexpr uint32_t kTokenCapacity = 32;

// Looks for the NUL within the field only, so an unterminated text is detected without reading
// past it.
inline bool Terminated(const char* s, size_t size) { return memchr(s, 0, size) != nullptr; }

// A token the operation handed back fits what the caller offered.
inline void CheckToken(uint32_t r, uint32_t tokenLen)
{
    if (r == 0) KY_FUZZ_CHECK(tokenLen <= kTokenCapacity);
}

inline void CheckFpList(const BlkFpEnumInfoTag& list)
{
    // The count is held to 30 before it bounds the loop over the entries.
    KY_FUZZ_CHECK(list.m_u1Count <= 30);
    for (uint32_t i = 0; i < list.m_u1Count; ++i)
        KY_FUZZ_CHECK(Terminated(list.m_entries[i].m_szAlias, sizeof list.m_entries[i].m_szAlias));
}

// Run on one manager and its device handle; the large records are kept
// between runs and cleared before each.
struct Run {
    // Only a reference and a pointer, so passing a Run by value copies no device state; the
    // manager must outlive the call.
    IDevManager& m;
    void* h;
};

inline void DevInfo(Run r)
{
    static BlkDevInfoTag info;
    // Without the clear, fields left by an earlier input could be checked as if this call had
    // filled them.
    memset(&info, 0, sizeof info);
    if (r.m.FidoGetDevInfo(r.h, &info) != 0) return;
    // The serial number may fill its field to the last byte, while the name must leave at least
    // one byte free.
    KY_FUZZ_CHECK(info.m_u4DevSnLen <= sizeof info.m_szDevSn);
    KY_FUZZ_CHECK(info.m_u4DevNameLen < sizeof info.m_szDevName);
    CheckFpList(info.m_fpList);
}

// No property is checked on these results, and the locals are shared: several calls write to a, so
// its value says nothing about a single one.
inline void SmallReads(Run r)
{
    int n = 0;
    uint8_t a = 0, b = 0, c = 0, d = 0;
    uint32_t u = 0, v = 0;
    r.m.FidoGetMinPinLen(r.h, &n);
    r.m.FidoGetComplexPinStatus(r.h, &a);
    r.m.FidoGetTOTPInfo(r.h, &u, &v);
    r.m.OTPGetPinInfo(r.h, &a, &b, &c, &d);
    r.m.OTPCheckExpire(r.h, &n);
    r.m.OTPGetFpState(r.h, &a, &u);
    r.m.OTPGetFpAuthState(r.h, &a);
    r.m.CheckState(r.h, &u);
}

inline void VerifyPin(Run r)
{
    uint8_t token[kTokenCapacity];
    uint32_t len = sizeof token;
    CheckToken(r.m.FidoVerifyPin(r.h, kPin, kPinLen, token, &len), len);
    // Offers the full capacity again, as the call before may have changed len.
    len = sizeof token;
    CheckToken(r.m.FidoVerifyPinWithPermission(r.h, kPin, kPinLen, token, &len), len);
}

// The change names the PIN that the line before has just tried to set. Results are ignored, so a
// refused set still leads to the change.
inline void SetPins(Run r)
{
    r.m.FidoSetPin(r.h, kPin, kPinLen);
    r.m.FidoChangePin(r.h, kPin, kPinLen, kNewPin, sizeof kNewPin - 1);
}

inline void PinSettings(Run r)
{
    r.m.FidoSetMinPinLen(r.h, 8, kToken, sizeof kToken);
    r.m.FidoSetMixMinPinLen(r.h, 8, kToken, sizeof kToken);
    r.m.FidoSetUvState(r.h, kToken, sizeof kToken);
    r.m.FidoSetComplexPin(r.h, 1);
    r.m.FidoSetUv(r.h);
}

// The reset comes last, so the settings are tried before it.
inline void KeySettings(Run r)
{
    r.m.FidoConfig(r.h, 1, 1, 0);
    r.m.FidoSetting(r.h, 0x05);
    r.m.FidoEnableAutoEnter(r.h, 1);
    r.m.FidoSetNumeric(r.h, 0);
    r.m.FidoReset(r.h);
}

inline void EnumCredentials(Run r)
{
    static BlkEnumCredentialsTag list;
    memset(&list, 0, sizeof list);
    if (r.m.FidoEnumCredential(r.h, kPin, kPinLen, &list) != 0) return;
    // Checked first, because the count from the record then bounds the loop over its entries.
    KY_FUZZ_CHECK(list.m_u4Existing <= 300);
    for (uint32_t i = 0; i < list.m_u4Existing; ++i) {
        const BlkCredentialTag& c = list.m_credentials[i];
        // Walks pointers to the six data fields, so one check covers them without copying a field.
        for (const BlkDataTag* f : {&c.m_rpId, &c.m_userId, &c.m_userIcon, &c.m_userName, &c.m_userDisplayName,
                                    &c.m_credentialId})
            KY_FUZZ_CHECK(f->m_u4Len <= sizeof f->m_u1Data);
    }
}

// Removes by a fixed id of 40 bytes, of which only the first three are nonzero, whatever
// credentials the key has listed.
inline void RemoveCredential(Run r)
{
    const uint8_t id[40] = {1, 2, 3};
    r.m.FidoRemoveCredential(r.h, kPin, kPinLen, id, sizeof id);
}

// The state is asked for even when the enrolment was refused, which exercises that call without a
// running enrolment as well.
inline void FpEnroll(Run r)
{
    r.m.FidoFpEnroll(r.h, 1, "finger", kToken, sizeof kToken);
    uint8_t state = 0;
    r.m.FidoFpGetEnrollState(r.h, &state);
}

// The cancel follows whatever the enrolment returned.
inline void FpEnrollNoToken(Run r)
{
    r.m.FidoFpEnrollWithNoToken(r.h);
    r.m.FidoFpCancel(r.h, 2);
}

inline void FpList(Run r)
{
    BlkFpEnumInfoTag list;
    memset(&list, 0, sizeof list);
    // The list is checked only after success; the information call below runs in either case.
    if (r.m.FidoFpEnum(r.h, &list, kToken, sizeof kToken) == 0) CheckFpList(list);
    uint32_t a = 0, b = 0;
    int c = 0;
    r.m.FidoFpGetInfo(r.h, &a, &b, &c);
}

inline void FpVerify(Run r)
{
    uint8_t token[kTokenCapacity];
    uint32_t len = sizeof token, extra = 0;
    CheckToken(r.m.FidoFpVerify(r.h, token, &len, &extra), len);
    len = sizeof token;
    CheckToken(r.m.FidoVerifyFpWithPermission(r.h, token, &len), len);
    r.m.OTPSetFpVerifyState(r.h, kToken, sizeof kToken, 1);
    r.m.OTPFpVerify(r.h);
}

// Renames before deleting, so both calls aim at finger 1 while it may still exist.
inline void FpEdit(Run r)
{
    r.m.FidoFpRename(r.h, 1, "thumb", kToken, sizeof kToken);
    r.m.FidoFpDelete(r.h, 1, kToken, sizeof kToken);
}

inline void OtpList(Run r)
{
    static BlkEnumAccInfoTag list;
    memset(&list, 0, sizeof list);
    int count = 0;
    if (r.m.OTPReadAccount(r.h, &list, &count) != 0) return;
    // The loop is bounded by the count inside the record, not by the separate count argument. It
    // is signed, so a negative value is ruled out as well.
    KY_FUZZ_CHECK(list.m_nCount >= 0 && list.m_nCount <= 100);
    for (int i = 0; i < list.m_nCount; ++i) {
        const BlkAccInfoTag& a = list.m_accounts[i];
        KY_FUZZ_CHECK(Terminated(a.m_szName, sizeof a.m_szName));
        KY_FUZZ_CHECK(Terminated(a.m_szIssuer, sizeof a.m_szIssuer));
        KY_FUZZ_CHECK(Terminated(a.m_szOtp, sizeof a.m_szOtp));
    }
}

inline void OtpCodes(Run r)
{
    // Left unset, so it is looked at only after a call has reported success.
    char code[32];
    if (r.m.OTPRefreshToken(r.h, "alice", "Example", 30, code) == 0) KY_FUZZ_CHECK(Terminated(code, sizeof code));
    if (r.m.OTPRefreshHOTPToken(r.h, "bob", "", code) == 0) KY_FUZZ_CHECK(Terminated(code, sizeof code));
}

// Adds the two accounts whose codes OtpCodes asks for, "alice" of "Example" and "bob" without an
// issuer, then deletes only the first.
inline void OtpAccounts(Run r)
{
    r.m.OTPAddAccount(r.h, "alice", "Example", "JBSWY3DPEHPK3PXP", 1, 1, 30, 6, 0);
    r.m.OTPAddAccountExt(r.h, "bob", "", "3132333435363738393031323334353637383930", 1, 0, 2, 30, 8, 1);
    r.m.OTPDeleteAccount(r.h, "alice", "Example");
}

inline void OtpPasswords(Run r)
{
    r.m.OTPSetPin(r.h, kPin, kPinLen);
    r.m.OTPVerifyPin(r.h, kPin, kPinLen);
    r.m.OTPChangePin(r.h, kPin, kPinLen, kNewPin, sizeof kNewPin - 1);
    r.m.OTPSetFpAuthState(r.h, 1, kPin, kPinLen);
    r.m.OTPDeletePin(r.h, kPin, kPinLen);
    // Lock and reset come after all the calls that pass a PIN.
    r.m.OTPLock(r.h);
    r.m.OTPReset(r.h);
}

inline void Seeds(Run r)
{
    char text[128];
    // Offers the whole buffer; after a success the length must still lie within it.
    uint32_t len = sizeof text;
    if (r.m.FidoGenSeed(r.h, text, &len, false) == 0) KY_FUZZ_CHECK(len <= sizeof text);
    const uint8_t seed[20] = {0x31, 0x32};
    r.m.FidoFlashSeed(r.h, seed, sizeof seed, 0);
}

inline void Applets(Run r)
{
    uint8_t piv = 0, pgp = 0, flag = 0;
    r.m.GetAppletState(r.h, &piv, &pgp);
    r.m.SetAppletState(r.h, 1, 0);
    r.m.EnableAppletSet(r.h, &flag);
    r.m.FidoResetPivPGP(r.h);
}

// A plain function pointer is enough, since an operation gets all it works on through its Run.
struct Operation {
    Group group;
    void (*run)(Run);
};

// DevInfo must stay first: Choices takes entry 0 as the leading operation whatever group is asked
// for.
inline const Operation kOperations[] = {
    {InfoGroup, DevInfo},           {InfoGroup, SmallReads},          {PinGroup, VerifyPin},
    {PinGroup, SetPins},            {PinGroup, PinSettings},          {PinGroup, KeySettings},
    {CredentialGroup, EnumCredentials}, {CredentialGroup, RemoveCredential},
    {FingerprintGroup, FpEnroll},  {FingerprintGroup, FpEnrollNoToken}, {FingerprintGroup, FpList},
    {FingerprintGroup, FpVerify},  {FingerprintGroup, FpEdit},      {OtpGroup, OtpList},
    {OtpGroup, OtpCodes},           {OtpGroup, OtpAccounts},          {OtpGroup, OtpPasswords},
    {OtpGroup, Seeds},              {AppletGroup, Applets},
};

// The operations a harness of the group may pick: reading the device
// information first, then the group's.
inline std::vector<const Operation*> Choices(Group group)
{
    // The loop skips entry 0 by address, so it is not offered twice. PinGroup gives DevInfo
    // followed by its four operations, and InfoGroup gives DevInfo and SmallReads. The pointers
    // refer to the constant table and stay valid after the vector is gone.
    std::vector<const Operation*> out{&kOperations[0]};
    for (const Operation& op : kOperations)
        if (&op != &kOperations[0] && (group == AllGroups || op.group == group)) out.push_back(&op);
    return out;
}

// How many operations one input runs.
constexpr size_t MaxOperations(Group group) { return group == AllGroups ? 4 : 2; }

} // namespace fidokey
