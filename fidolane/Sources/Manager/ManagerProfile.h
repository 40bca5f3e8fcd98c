// What differs between the device kinds, one row per kind: how exchanges
// travel, what a FIDO command selects first, which slots the kind serves and
// the few per-kind rules of the operations that every manager shares. A slot
// a row does not list answers "not supported" without touching the device.
#pragma once
#include <stdint.h>

#include <initializer_list>

#include "Carriage.h"
#include "fidolane_abi.h"

// The IDevManager slots that not every kind serves.
enum ManagerSlot : uint8_t {
    kSlotFidoSetting = 19,
    kSlotEnableAutoEnter = 20,
    kSlotSetNumeric = 21,
    kSlotSetUv = 22,
    kSlotSetFpVerifyState = 30,
    kSlotSetUvState = 31,
    kSlotVerifyFpWithPermission = 33,
    kSlotCheckExpire = 34,
    kSlotSetMinPinLen = 35,
    kSlotSetComplexPin = 37,
    kSlotGetMinPinLen = 41,
    kSlotConfig = 46,
};

constexpr uint64_t SlotSet(std::initializer_list<ManagerSlot> slots)
{
    uint64_t set = 0;
    for (ManagerSlot s : slots) set |= uint64_t{1} << s;
    return set;
}

// The applet a FIDO command is preceded by.
enum class FidoSelection : uint8_t {
    None,
    OtpApplet,   // the key's own card: the vendor applet, once, outcome not looked at
    FidoApplet,  // an external reader: the FIDO applet, retried once after 50 ms
};

// What a fingerprint cancel does.
enum class FpCancelForm : uint8_t {
    ChannelAndFlag,     // ends the HID channel's wait; mode 2 also stops the enrolment
    ChannelAndCommand,  // ends the HID channel's wait, then tells the key
    FlagOnly,           // the card verification polls the flag
};

struct ManagerProfile {
    KyDevKind kind;
    CarriageKind carriage;
    FidoSelection selection;
    uint64_t slots;              // the optional slots this kind serves
    bool vendorFingerprints;     // the key's own fingerprint commands, until the key reports CTAP 2.1
    bool hostChallenge;          // challenges come from the host's generator, not GET CHALLENGE
    bool watchEnrollCancel;      // the CTAP enrolment stops on the cancel flag
    FpCancelForm fpCancel;
    bool pinTokenByFidoType;     // FidoVerifyPin asks a 2.1 key for the credential-management token
    bool configTokenMapped;      // slot 32 maps a wrong or blocked PIN to 0x3003/0x3004
    bool configTokenMayBeNull;   // slot 32 skips a NULL token or length
    bool complexStateSelects;    // slot 38 selects first
};

const ManagerProfile& ManagerProfileOf(KyDevKind kind);
