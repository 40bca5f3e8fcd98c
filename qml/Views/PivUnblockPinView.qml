import QtQuick 2.15
import Keystead 1.0
import "PivText.js" as PivText

// Sets a new PIV PIN with the PUK (pukMode) or the Admin PIN. One instance
// lives with the main window; its fields are emptied at each opening and close.
PivPinDialog {
    id: dialog

    property bool pukMode: true

    readonly property bool adminHex: !pukMode && hexChecked

    pinId: pukMode ? 8 : 4
    width: 440
    height: 400
    showHexBox: !pukMode
    title: pukMode ? "Unblock with PUK" : "Unblock with Admin PIN"
    currentLabel: pukMode ? "PUK" : "Admin PIN"
    currentPlaceholder: pukMode ? "Enter PUK" : hexChecked ? "Enter Admin PIN(Hex string)" : "Enter Admin PIN(ASCII chars)"
    newLabel: "New User PIN"
    newPlaceholder: "Enter New User PIN(ASCII chars)"
    confirmLabel: "Confirm new PIN"
    confirmPlaceholder: "Confirm New User PIN(ASCII chars)"
    hint: "Please use " + pinTip + " chars ASCII - English as your User PIN."

    // A hex Admin PIN must be whole bytes; anything else is not sent.
    check: function (current, fresh) {
        return !adminHex || PivText.isHexBytes(current) ? "" : false
    }
    submit: function (current, fresh) {
        var asTyped = adminHex || (!pukMode && current === defaultValue)
        DeviceManager.pivUnblockPin(pukMode ? 8 : 4, asTyped ? current : PivText.toHex(current), PivText.toHex(fresh))
    }
    onAboutToShow: {
        clearFields()
        hexChecked = false
    }
}
