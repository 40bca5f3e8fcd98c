// Helpers the PIN and challenge entry points share: the role named by a
// user name, and the tries left that a verification's result tells.
#pragma once
#include "MdEntries.h"

namespace kymd::pivora {

// Masks of MDUserIdToTokenPinId: bit 1 allows "user", bit 2 "admin".
constexpr uint32_t kMdUserOnly = 0x2;
constexpr uint32_t kMdUserOrAdmin = 0x6;

// "user" → KY_PIN_ID_USER, "admin" → KY_PIN_ID_ADMIN (case ignored), each
// only when its bit of allowedMask is set; false for anything else.
bool MDUserIdToTokenPinId(uint32_t allowedMask, LPCWSTR pwszUserId, uint32_t* pu4PinId);

// Tries left after a verification that ended with result; 0xFFFFFFFF when
// the result does not tell. A null output is skipped.
void MDAttemptsRemaining(uint32_t result, PDWORD pu4AttemptsRemaining);

}  // namespace kymd::pivora
