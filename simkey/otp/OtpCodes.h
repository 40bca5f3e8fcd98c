// HOTP (RFC 4226) and TOTP (RFC 6238) codes.
#pragma once

#include <cstdint>
#include <string>

#include "OtpCrypto.h"

namespace simkey::otp {

// The code for a moving factor, as digits decimal characters (4 to 10).
std::string hotpCode(HashAlg alg, const Bytes& secret, uint64_t counter, unsigned digits);

// The code at unix time t for the period (seconds, above 0).
std::string totpCode(HashAlg alg, const Bytes& secret, uint64_t t, unsigned period, unsigned digits);

}  // namespace simkey::otp
