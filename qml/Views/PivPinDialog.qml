import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Keystead 1.0
import "../ky"
import "StringUtils.js" as StringUtils

// Common form of the PIV PIN, PUK and Admin PIN dialogs: three masked fields,
// the card's default value when it still has it, the mismatch toast. Each
// dialog gives its texts, a check of the new value and the call to make.
KyPopup {
    id: dialog

    property int pinId: 2
    property string title: ""
    property string currentLabel: ""
    property string currentPlaceholder: ""
    property string newLabel: ""
    property string newPlaceholder: ""
    property string confirmLabel: ""
    property string confirmPlaceholder: ""
    property string hint: ""
    // Fields cut to this many UTF-8 bytes; 0 for no cut.
    property int byteLimit: 0
    // Longest new value in characters; 0 for no limit.
    property int newMaxLength: 0
    property bool showHexBox: false
    property alias hexChecked: hexBox.checked
    // The tip of the PIN hints: the default PIV PIN's length.
    property string pinTip: "6-8"
    property string defaultValue: ""
    property bool defaultUsed: false
    property bool showAlgorithm: false
    property alias algorithmIndex: algorithmCombo.currentIndex

    // check(current, new) -> "" when the values may be sent, else a toast
    // text, or false to refuse without a toast.
    property var check: function (current, fresh) { return "" }
    // submit(current, new): the call to the card.
    property var submit: function (current, fresh) {}

    function clearFields() {
        currentField.text = ""
        newField.text = ""
        confirmField.text = ""
    }

    function refuse(message) {
        toast.show(message)
        newField.text = ""
        confirmField.text = ""
    }

    function confirm() {
        if (currentField.text === "" || newField.text === "" || confirmField.text === "")
            return
        if (newField.text !== confirmField.text) {
            refuse("The PIN and confirmation do not match.")
            return
        }
        var message = check(currentField.text, newField.text)
        if (message === false)
            return
        if (message !== "") {
            refuse(message)
            return
        }
        // Sent before the close, which forgets the card's default value.
        submit(currentField.text, newField.text)
        clearFields()
        close()
    }

    // The default value in the current field, shown from its first
    // character rather than scrolled to its end.
    function useDefault() {
        currentField.text = defaultValue
        currentField.cursorPosition = 0
    }

    function loadDefault() {
        pinTip = DeviceManager.pivGetDefaultPin(2).len === 8 ? "8" : "6-8"
        var known = DeviceManager.pivGetDefaultPin(pinId).pin || ""
        defaultValue = known
        defaultUsed = known !== "" && DeviceManager.pivGetPinInfo(pinId).isDefault === 1
        if (defaultUsed) {
            useDefault()
            newField.forceActiveFocus()
        } else {
            currentField.forceActiveFocus()
        }
    }

    function cutToLimit(field) {
        if (byteLimit > 0 && StringUtils.getUtf8Length(field.text) > byteLimit)
            field.text = StringUtils.substringByBytes(field.text, byteLimit)
    }

    // Escape closes it as it closes the other dialogs; a press outside does not.
    closePolicy: Popup.CloseOnEscape

    onOpened: loadDefault()
    onClosed: {
        clearFields()
        defaultValue = ""
    }

    KyToast {
        id: toast
        objectName: "toast"
        backgroundColor: "#E6345D"
    }

    // A size at which the longest placeholder fits the field whole.
    component PinField: TextField {
        Layout.fillWidth: true
        font.pixelSize: 13
        echoMode: TextInput.Password
        selectByMouse: true
        onTextChanged: dialog.cutToLimit(this)
    }

    // Return or Enter anywhere in the dialog act as "Ok".
    ColumnLayout {
        anchors.fill: parent
        spacing: 6
        Keys.onReturnPressed: dialog.confirm()
        Keys.onEnterPressed: dialog.confirm()

        KyText {
            objectName: "titleText"
            style: "Title"
            text: dialog.title
        }

        CheckBox {
            id: hexBox
            objectName: "hexBox"
            visible: dialog.showHexBox
            text: "Hex string"
        }

        GridLayout {
            Layout.fillWidth: true
            columns: 2
            columnSpacing: 10
            rowSpacing: 4

            KyText { text: dialog.currentLabel }
            PinField {
                id: currentField
                objectName: "currentField"
                placeholderText: dialog.currentPlaceholder
            }

            Item { width: 1; height: 1; visible: dialog.defaultUsed }
            Text {
                objectName: "defaultLine"
                visible: dialog.defaultUsed
                text: "Default PIN used"
                font.pixelSize: 12
                font.underline: true
                color: "#0078d4"
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: dialog.useDefault()
                }
            }

            KyText { text: dialog.newLabel }
            PinField {
                id: newField
                objectName: "newField"
                placeholderText: dialog.newPlaceholder
                maximumLength: dialog.newMaxLength > 0 ? dialog.newMaxLength : 32767
            }

            KyText { text: dialog.confirmLabel }
            PinField {
                id: confirmField
                objectName: "confirmField"
                placeholderText: dialog.confirmPlaceholder
                maximumLength: dialog.newMaxLength > 0 ? dialog.newMaxLength : 32767
            }
        }

        RowLayout {
            visible: dialog.showAlgorithm
            spacing: 10
            KyText { text: "Auth Algorithm" }
            KyComboBox {
                id: algorithmCombo
                objectName: "algorithmCombo"
                Layout.preferredWidth: 120
                model: ["TDES", "AES128", "AES192", "AES256"]
            }
        }

        Text {
            objectName: "hintText"
            Layout.fillWidth: true
            font.pixelSize: 12
            color: "#6c757d"
            wrapMode: Text.Wrap
            text: dialog.hint
        }

        Item { Layout.fillHeight: true }

        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            KyOutlinedButton {
                objectName: "cancelButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: "Cancel"
                onClicked: dialog.close()
            }
            KyButton {
                objectName: "okButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: "Ok"
                enabled: currentField.text !== "" && newField.text !== "" && confirmField.text !== ""
                onClicked: dialog.confirm()
            }
        }
    }
}
