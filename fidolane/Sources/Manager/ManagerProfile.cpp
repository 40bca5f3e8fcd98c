/*
 * Holds the constant table of per-kind rules and finds a row by device kind. Callers get a
 * reference into static storage, so it stays valid and nothing is copied.
 */
#include "ManagerProfile.h"

namespace {

// Slot numbers are bit positions, so slot 19 becomes 0x80000, and sets can be joined with a
// bitwise or.
constexpr uint64_t kKeyboardSlots = SlotSet({kSlotFidoSetting, kSlotEnableAutoEnter, kSlotSetNumeric, kSlotConfig,
                                             kSlotSetFpVerifyState, kSlotCheckExpire});

// The rows are filled by position: a field added or moved in ManagerProfile must be matched in
// each row, as neighbouring bools would swap without a compile error.
const ManagerProfile kProfiles[] = {
    {KY_DEVKIND_VENDOR_HID, CarriageKind::VendorTunnel, FidoSelection::None,
     kKeyboardSlots | SlotSet({kSlotSetComplexPin}), true, false, false, FpCancelForm::ChannelAndCommand, false,
     true, true, true},
    {KY_DEVKIND_FIDO_HID, CarriageKind::CtapHid, FidoSelection::None,
     kKeyboardSlots | SlotSet({kSlotSetUv, kSlotSetUvState, kSlotVerifyFpWithPermission, kSlotSetMinPinLen,
                               kSlotSetComplexPin, kSlotGetMinPinLen}),
     true, false, true, FpCancelForm::ChannelAndFlag, false, true, false, false},
    {KY_DEVKIND_KEY_CCID, CarriageKind::VendorTunnel, FidoSelection::OtpApplet,
     kKeyboardSlots | SlotSet({kSlotSetUvState, kSlotSetMinPinLen, kSlotSetComplexPin, kSlotGetMinPinLen}), true,
     true, false, FpCancelForm::ChannelAndCommand, false, true, true, true},
    // No keyboard over an external reader, and only the CTAP fingerprint mode.
    {KY_DEVKIND_READER, CarriageKind::NfcBinding, FidoSelection::FidoApplet,
     SlotSet({kSlotSetUv, kSlotSetUvState, kSlotSetMinPinLen, kSlotGetMinPinLen}), false, true, false,
     FpCancelForm::FlagOnly, true, false, false, false},
};

} // namespace

const ManagerProfile& ManagerProfileOf(KyDevKind kind)
{
    for (const ManagerProfile& p : kProfiles)
        if (p.kind == kind) return p;
    // The index relies on the reader row being fourth; a row inserted before it would change this
    // fallback.
    return kProfiles[3];  // any other kind is reached as a reader
}
