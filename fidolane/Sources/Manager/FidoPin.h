// The FIDO PIN, reset and authenticator-setting operations, written once for
// every carriage; the managers select what their card needs and call these.
#pragma once
#include <stdint.h>

#include "Carriage.h"
#include "PinProtocol.h"

// The largest minimum PIN length the library reads back; a larger one reported
// by a key is not believed and reads as 0, so none larger is ever written.
constexpr int kMaxMinPinLength = 32;

// Permissions of a PIN token request.
constexpr uint8_t kPermCredMgmt = 0x04;
constexpr uint8_t kPermAuthnrCfg = 0x20;

uint32_t FidoResetKey(const Carriage& carriage);
uint32_t FidoSetPinOn(const Carriage& carriage, const uint8_t* pin, uint32_t len);
uint32_t FidoChangePinOn(const Carriage& carriage, const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin,
                         uint32_t newLen);

// A PIN token: getPinToken when permissions is 0, else a token with those
// permissions. mapStatus: a wrong or blocked PIN gives 0x3003/0x3004 rather
// than the key's status. token may be NULL (the token is then dropped);
// otherwise it holds 32 bytes.
uint32_t FidoPinToken(const Carriage& carriage, const uint8_t* pin, uint32_t len, uint8_t permissions, bool mapStatus,
                      uint8_t* token, uint32_t* tokenLen);

// authenticatorConfig toggleAlwaysUv, with the caller's token when it has one.
uint32_t FidoToggleAlwaysUv(const Carriage& carriage, const uint8_t* token, uint32_t tokenLen);

// The setMinPINLength command (with the caller's token when it has one).
uint32_t BuildSetMinPinLength(int len, const uint8_t* token, uint32_t tokenLen, std::vector<uint8_t>* c);
uint32_t FidoSetMinPinLength(const Carriage& carriage, int len, const uint8_t* token, uint32_t tokenLen);
// The same command inside the vendor PIN-policy APDU 80 C5 02 0A.
uint32_t FidoSetComplexMinPinLength(const Carriage& carriage, int len, const uint8_t* token, uint32_t tokenLen);
uint32_t FidoSetComplexPinRule(const Carriage& carriage, int enable);
uint32_t FidoGetComplexPinRule(const Carriage& carriage, uint8_t* status);

// minPINLength from getInfo; *len untouched when the key reports none, 0 when
// it reports more than 32.
uint32_t FidoReadMinPinLength(const Carriage& carriage, int* len);

// Reads the token field of a token reply (after the status: A1 02 and a byte
// string of 16 or 32 bytes) and decrypts it; token may be NULL. A stated
// capacity (*tokenLen) below the token's length gives 0x1000 and writes nothing.
uint32_t ReadTokenField(const Carriage& carriage, const Reply& reply, const PinSession& session, uint8_t* token,
                        uint32_t* tokenLen);
