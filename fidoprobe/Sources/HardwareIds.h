// Recognising a FIDO interface and its vendor from its hardware-id strings.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace fidoprobe {

// The HID usage page of the FIDO Alliance.
constexpr uint16_t kFidoUsagePage = 0xF1D0;

// True when "UP:F1D0" occurs in text, letters compared without regard to case.
bool hardwareIdHasFidoUsagePage(const char* text);

// Finds "VID_" followed by exactly four hexadecimal digits; a "VID_" that is
// not searches on after it. Leaves *vendorId unchanged when nothing fits.
bool parseVendorIdFromHardwareId(const char* text, uint16_t* vendorId);

// Walks a NUL-separated list (ended by an empty string, at most len bytes).
// Every string is looked at: the vendor id may come from a string after the
// one that names the usage page. *vendorId is only set while it is 0.
bool matchFidoByHardwareId(const char* list, size_t len, uint16_t* vendorId);

} // namespace fidoprobe
