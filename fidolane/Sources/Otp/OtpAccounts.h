// The account store operations of one attempt: list, add and delete, in the
// plain form (session NULL) or the session form (session established by the
// caller with OtpSession::Ensure). Applet selection and retries are the
// calling manager's.
#pragma once
#include <stdint.h>

#include "OtpRecord.h"
#include "OtpSession.h"
#include "OtpTransport.h"

// Length form of the two list commands, which differs by manager and reader.
struct OtpListForm {
    bool extendedCalculateAll = true;
    bool extendedContinuation = true;
};

// The store's capacity from Account info, 50 when the key does not report it.
int32_t OtpQueryCapacity(const OtpTransmit& transmit);

// Lists the accounts with the codes at time now (seconds since 1970 UTC).
// m_nMax is written first; m_nCount and the entries only when a whole list was
// read (the list stops at 8192 bytes and at 100 entries). pnCount may be NULL.
uint32_t OtpReadAccounts(const OtpTransmit& transmit, const OtpSession* session, uint64_t now, OtpListForm form,
                         BlkEnumAccInfoTag* list, int* pnCount);

// Add with the secret already decoded (Base32 or hex), and delete.
uint32_t OtpAddAccount(const OtpTransmit& transmit, const OtpSession* session, const OtpAccountSpec& spec,
                       const OtpBytes& secret);
uint32_t OtpDeleteAccount(const OtpTransmit& transmit, const OtpSession* session, const char* name,
                          const char* issuer);
