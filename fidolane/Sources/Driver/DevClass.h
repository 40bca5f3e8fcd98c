// Record classes: bit 0x100 marks HID, 0x200 smart card, 4 an external reader.
#pragma once
#include <stdint.h>

constexpr uint32_t KY_DEVCLASS_VENDOR_HID = 0x101;
constexpr uint32_t KY_DEVCLASS_FIDO_HID = 0x102;
constexpr uint32_t KY_DEVCLASS_KEY_CCID = 0x200;
constexpr uint32_t KY_DEVCLASS_READER = 0x204;

constexpr uint32_t kDevClassHidBit = 0x100;
constexpr uint32_t kDevClassCardBit = 0x200;
constexpr uint32_t kDevClassReaderBit = 0x004;
