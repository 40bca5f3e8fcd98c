// The card-operating-system frames of class EE that bracket each applet
// reset: OPEN = EE EE EE EE 08 "KYCOS" 08 02 01, CLOSE = EE EE EE EE 07
// "KYCOS" 08 00. The card acknowledges them whatever applet is selected.
#pragma once

#include <optional>

#include "../apdu/Apdu.h"

namespace simkey {

// The reply to an APDU of class EE; nullopt for any other class.
std::optional<Bytes> processCosFrame(const CommandApdu& cmd);

}  // namespace simkey
