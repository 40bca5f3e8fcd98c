import QtQuick 2.15
import Keystead 1.0

// Changes the PIV PIN; used once, then destroyed.
PivPinDialog {
    pinId: 2
    width: 400
    height: 380
    byteLimit: 8
    title: "Change User PIN"
    currentLabel: "Current User PIN"
    currentPlaceholder: "Enter Current User PIN"
    newLabel: "New User PIN"
    newPlaceholder: "Enter New User PIN"
    confirmLabel: "Confirm new PIN"
    confirmPlaceholder: "Confirm New User PIN"
    hint: "Please use " + pinTip + " chars ASClI - English as your User PlN."
    submit: function (current, fresh) { DeviceManager.pivChangePin(2, current, fresh, 0) }
    onClosed: destroy()
}
