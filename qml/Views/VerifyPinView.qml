import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "../ky"

// Asks for a PIN; only its own buttons close it.
Popup {
    id: dialog

    property string dialogTitle: "Verify PIN"
    property string editTips: "Enter PIN"
    property string placeholderTips: "Please enter the PIN"
    property string btnTips: "OK"
    property real dialogWidth: 320
    property real dialogHeight: 250
    property bool enableDefault: false
    property string defaultPIN: ""

    signal pinVerified(string pin)
    signal cancelVerify()

    function confirm() {
        if (pinField.text.length === 0)
            return
        var pin = pinField.text
        close()
        pinVerified(pin)
    }

    width: dialogWidth
    height: dialogHeight
    modal: true
    dim: true
    anchors.centerIn: parent
    closePolicy: Popup.NoAutoClose
    padding: 20

    onOpened: {
        pinField.text = ""
        pinField.forceActiveFocus()
    }
    // A typed PIN does not outlive the dialog.
    onClosed: pinField.text = ""

    background: Rectangle {
        color: "white"
        radius: 8
        border.color: "#e9ecef"
    }

    Button {
        id: closeButton
        objectName: "closeButton"
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.topMargin: -10
        anchors.rightMargin: -10
        width: 30
        height: 30
        z: 1
        text: "×"
        font.pixelSize: 18
        background: Rectangle {
            radius: 15
            color: closeButton.hovered ? "#f0f0f0" : "transparent"
        }
        onClicked: {
            dialog.cancelVerify()
            dialog.close()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 10

        Text {
            objectName: "titleText"
            // Clear of the close button in the corner.
            Layout.fillWidth: true
            Layout.rightMargin: closeButton.width / 2
            elide: Text.ElideRight
            text: dialog.dialogTitle
            font.pixelSize: 20
            font.bold: true
            color: "#2c3e50"
        }

        KyText {
            text: dialog.editTips
        }

        TextField {
            id: pinField
            objectName: "pinField"
            Layout.fillWidth: true
            echoMode: TextInput.Password
            placeholderText: dialog.placeholderTips
            selectByMouse: true
            Keys.onReturnPressed: dialog.confirm()
            Keys.onEnterPressed: dialog.confirm()
        }

        Button {
            objectName: "defaultPinButton"
            visible: dialog.enableDefault
            text: "Use default PIN"
            flat: true
            onClicked: pinField.text = dialog.defaultPIN
        }

        Item { Layout.fillHeight: true }

        KyButton {
            objectName: "confirmButton"
            Layout.fillWidth: true
            text: dialog.btnTips
            enabled: pinField.text.length > 0
            onClicked: dialog.confirm()
        }
    }
}
