// The 32-bit checksum of the log file and the config archive.
#pragma once
#include <stdint.h>

// h starts at 0; for each byte, h = byte + (h rotated left by 19).
uint32_t KyChecksum32(const uint8_t* data, uint32_t len);
