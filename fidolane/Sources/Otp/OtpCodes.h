// The code of one account, TOTP or HOTP, and the store reset: one attempt,
// plain form (session NULL) or session form (session established by the
// caller). Applet selection is the calling manager's.
#pragma once
#include <stdint.h>

#include "OtpSession.h"
#include "OtpTransport.h"

// The TOTP code at time now (seconds since 1970 UTC) for an account of the
// given period (used only for the time rules; below 1 is KY_FIDO_ERR_PARAM).
// code receives the text and its NUL within codeCap bytes; a longer code from
// the key is KY_FIDO_ERR_RESPONSE and nothing is written.
uint32_t OtpRefreshTotp(const OtpTransmit& transmit, const OtpSession* session, uint64_t now, const char* name,
                        const char* issuer, int period, char* code, uint32_t codeCap);
// The next HOTP code, with the same rule for the code buffer.
uint32_t OtpRefreshHotp(const OtpTransmit& transmit, const OtpSession* session, const char* name,
                        const char* issuer, char* code, uint32_t codeCap);
// Empties the store; a reset answered 9000 drops the session (when given).
uint32_t OtpResetStore(const OtpTransmit& transmit, OtpSession* session);
