// fidolane's readers of the records inside key replies, called directly over
// an area exactly as long as the record (so a read past it is caught): a
// credential of an enumeration reply, the vendor fingerprint list, an OTP
// account record and a whole OTP list. The first byte picks the reader (and
// the list's truncated flag); what each fills is held to its fields.
#include <string.h>

#include <memory>
#include <vector>

#include "FuzzCheck.h"
#include "Manager/Credentials.h"
#include "Manager/Fingerprints.h"
#include "Otp/OtpRecord.h"

namespace {

bool Terminated(const char* s, size_t size) { return memchr(s, 0, size) != nullptr; }

void CheckAccount(const BlkAccInfoTag& a)
{
    KY_FUZZ_CHECK(Terminated(a.m_szName, sizeof a.m_szName));
    KY_FUZZ_CHECK(Terminated(a.m_szIssuer, sizeof a.m_szIssuer));
    KY_FUZZ_CHECK(Terminated(a.m_szOtp, sizeof a.m_szOtp));
}

void Credential(const uint8_t* p, uint32_t n)
{
    auto entry = std::make_unique<BlkCredentialTag>();
    memset(entry.get(), 0, sizeof *entry);
    ParseCredentialReply(entry.get(), CborReader(p, p + n));
    for (const BlkDataTag* f : {&entry->m_userId, &entry->m_userIcon, &entry->m_userName,
                                &entry->m_userDisplayName, &entry->m_credentialId})
        KY_FUZZ_CHECK(f->m_u4Len <= sizeof f->m_u1Data && f->m_u4Len <= n);
}

void FingerprintList(const uint8_t* p, uint32_t n)
{
    BlkFpEnumInfoTag list;
    memset(&list, 0, sizeof list);
    FpParseVendorList(p, n, &list);
    KY_FUZZ_CHECK(list.m_u1Count <= 30);
    for (uint32_t i = 0; i < list.m_u1Count; ++i)
        KY_FUZZ_CHECK(Terminated(list.m_entries[i].m_szAlias, sizeof list.m_entries[i].m_szAlias));
}

void AccountRecord(const uint8_t* p, uint32_t n, bool withCode)
{
    BlkAccInfoTag work;
    const uint32_t used = ParseAccountRecord(&work, p, n, withCode);
    KY_FUZZ_CHECK(used <= n);
    if (used) CheckAccount(work);
}

void AccountList(const uint8_t* p, uint32_t n, bool truncated)
{
    auto entries = std::make_unique<BlkAccInfoTag[]>(kOtpMaxEntries);
    memset(entries.get(), 0, sizeof(BlkAccInfoTag) * kOtpMaxEntries);
    int32_t count = -1;
    if (OtpParseAccountList(p, n, truncated, entries.get(), &count) != 0) return;
    KY_FUZZ_CHECK(count >= 0 && uint32_t(count) <= kOtpMaxEntries);
    for (int32_t i = 0; i < count; ++i) CheckAccount(entries[i]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096) return 0;
    const uint8_t pick = data[0];
    // The record alone, in a heap block of its own length.
    const std::vector<uint8_t> record(data + 1, data + size);
    const uint8_t* p = record.data();
    const uint32_t n = static_cast<uint32_t>(record.size());
    switch (pick % 4) {
    case 0: Credential(p, n); break;
    case 1: FingerprintList(p, n); break;
    case 2: AccountRecord(p, n, pick & 0x10); break;
    default: AccountList(p, n, pick & 0x10); break;
    }
    return 0;
}
