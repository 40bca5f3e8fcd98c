import QtQuick 2.15
import Keystead 1.0
import "PivText.js" as PivText
import "PivAdminKeys.js" as AdminKeys
import "StringUtils.js" as StringUtils

// Changes the Admin PIN (the card-management key) and its algorithm; used
// once, then destroyed.
PivPinDialog {
    id: dialog

    readonly property string form: hexChecked ? "(Hex string)" : "(ASCII chars)"

    pinId: 4
    width: 450
    height: 430
    showHexBox: true
    showAlgorithm: true
    newMaxLength: AdminKeys.requiredLength(algorithmIndex, hexChecked)
    title: "Change Admin PIN"
    currentLabel: "Current Admin PIN"
    currentPlaceholder: "Input Current PIN" + form
    newLabel: "New Admin PIN"
    newPlaceholder: "Input New PIN" + form
    confirmLabel: "Confirm new PIN"
    confirmPlaceholder: "Confirm Input New PIN" + form
    hint: AdminKeys.hint(algorithmIndex)

    // Hex values must also be whole bytes, or the card would get a cut key.
    // Typed text goes as its UTF-8 bytes, so those are what is counted.
    check: function (current, fresh) {
        var length = hexChecked ? fresh.length : StringUtils.getUtf8Length(fresh)
        var ok = length === AdminKeys.requiredLength(algorithmIndex, hexChecked)
                 && (!hexChecked || (PivText.isHexBytes(fresh) && PivText.isHexBytes(current)))
        return ok ? "" : AdminKeys.lengthMessage(algorithmIndex, hexChecked)
    }
    submit: function (current, fresh) {
        var algorithm = AdminKeys.algorithms[algorithmIndex].id
        if (!hexChecked) {
            fresh = PivText.toHex(fresh)
            if (current !== defaultValue)
                current = PivText.toHex(current)
        }
        DeviceManager.pivChangePin(4, current, fresh, algorithm)
    }
    onClosed: destroy()
}
