import QtQuick 2.15
import Keystead 1.0

// Changes the PUK; used once, then destroyed.
PivPinDialog {
    pinId: 8
    width: 400
    height: 380
    byteLimit: 8
    title: "Change PUK"
    currentLabel: "  Current PUK"
    currentPlaceholder: "Input Current PUK"
    newLabel: "         New PUK"
    newPlaceholder: "Input New PUK"
    confirmLabel: "Confirm new PUK"
    confirmPlaceholder: "Confirm Input New PUK"
    hint: "Please use 8 chars ASClI - English as your PUK."
    submit: function (current, fresh) { DeviceManager.pivChangePin(8, current, fresh, 0) }
    onClosed: destroy()
}
