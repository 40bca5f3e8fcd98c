// How a device manager reaches the key's OTP applet. The managers run the
// same OTP algorithms; they differ only in the points gathered in
// OtpProfile, one row per manager, and in the carriage of their exchanges.
#pragma once
#include <stdint.h>

#include "Carriage.h"
#include "Otp/OtpAccounts.h"
#include "Otp/OtpSession.h"
#include "Otp/OtpTransport.h"

struct OtpProfile {
    bool selectApplet = false;     // select the OTP applet before every attempt
    bool selectRetry = false;      // a refused selection is sent once more after 50 ms
    OtpListForm listForm;          // length form of Calculate all and List continuation
    int listAttempts = 4;          // plain list
    int listSessionAttempts = 4;   // session list
    int writeAttempts = 1;         // add, hex add, delete
    uint32_t writePauseMs = 100;   // pause between write attempts
    bool fingerStateFromKey = true;  // the key answers whether OTP fingerprint protection is possible
    int pinInfoRepeats = 0;        // password-state queries repeated while the key answers 6D00
    bool traceListEnter = false;   // the plain list logs its start
};

// The OTP building blocks' transmit over a manager's carriage: the APDU as it
// is, or in the vendor frame on FIDO HID with the reply's frame header
// removed, so every caller sees reply data followed by the status word.
// Sensitive exchanges are never logged.
OtpTransmit OtpTransmitOver(const Carriage& carriage);

// The key's P-521 verification key and key id from the device configuration.
const OtpTrustAnchor& ConfiguredOtpTrustAnchor();
