import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Keystead 1.0
import "../ky"

// Sets the FIDO PIN, or changes it (bChangePin). Typed PINs never outlive
// the dialog.
KyPopup {
    id: dialog

    property bool bChangePin: true

    signal setPinOk()

    function clearFields() {
        currentField.text = ""
        newField.text = ""
        confirmField.text = ""
    }

    function showMessage(text) {
        statusText.text = text
        statusClear.restart()
    }

    function confirm() {
        if (newField.text === "" || confirmField.text === "")
            return
        if (bChangePin && currentField.text === "")
            return
        if (newField.text !== confirmField.text) {
            showMessage("The PIN and the confirmation do not match")
            newField.text = ""
            confirmField.text = ""
            return
        }
        var ok = bChangePin ? DeviceManager.changePin(currentField.text, newField.text)
                            : DeviceManager.setPin(newField.text)
        clearFields()
        close()
        if (ok)
            setPinOk()
    }

    width: 400
    height: 380

    onOpened: {
        clearFields()
        statusText.text = ""
        if (bChangePin)
            currentField.forceActiveFocus()
        else
            newField.forceActiveFocus()
    }
    onClosed: clearFields()

    Timer {
        id: statusClear
        interval: 3000
        onTriggered: statusText.text = ""
    }

    component PinField: TextField {
        Layout.fillWidth: true
        echoMode: TextInput.Password
        selectByMouse: true
        Keys.onReturnPressed: dialog.confirm()
        Keys.onEnterPressed: dialog.confirm()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 6

        KyText {
            objectName: "titleText"
            style: "Title"
            text: dialog.bChangePin ? "Change User PIN" : "Set User PIN"
        }

        KyText { visible: dialog.bChangePin; text: "Current User PIN" }
        PinField {
            id: currentField
            objectName: "currentField"
            visible: dialog.bChangePin
            placeholderText: "Enter Current User PIN"
        }

        KyText { text: "New User PIN" }
        PinField {
            id: newField
            objectName: "newField"
            placeholderText: "Enter New User PIN"
        }

        KyText { text: "Confirm new PIN" }
        PinField {
            id: confirmField
            objectName: "confirmField"
            placeholderText: "Confirm New User PIN"
        }

        Text {
            id: statusText
            objectName: "statusText"
            Layout.fillWidth: true
            font.pixelSize: 12
            color: "#E6345D"
            wrapMode: Text.Wrap
        }

        Item { Layout.fillHeight: true }

        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            KyOutlinedButton {
                objectName: "cancelButton"
                // The pair grows from one width, so both buttons are the same size.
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
                enabled: newField.text !== "" && confirmField.text !== ""
                onClicked: dialog.confirm()
            }
        }
    }
}
