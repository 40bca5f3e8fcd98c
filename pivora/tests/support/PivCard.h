// The simulated key's card as a device of the PC/SC layer, for tests and
// helper programs that put a token over it.
#pragma once

#include <string>

#include "Driver.h"

namespace pivtest {

// Opens a driver that accepts the card with this ATR (hex) and finds the
// card in the named reader: *device holds one reference for the caller.
KyResult OpenReaderDevice(const std::string& atrHex, const std::string& reader, ViZevuDorera::DriverContext** driver,
                          ViZevuDorera::IDevice** device);

}  // namespace pivtest
