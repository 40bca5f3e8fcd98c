// Barcodes in an image file: the texts of every symbol the scanner finds.
#pragma once
#include <stdint.h>

// Reads imagePath as an 8-bit grey image and scans it for every symbology.
// result receives each symbol's data followed by "&", in scanner order, with
// no terminator; *len is its capacity on entry and the length on success.
// 0x1001 for an empty path or a file that is not a readable image; 0x1000
// when the texts do not fit: nothing is written and *len holds the size needed.
uint32_t QrDecodeFile(const char* imagePath, char* result, uint32_t* len);
