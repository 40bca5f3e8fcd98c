import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "../ky"
import "PivText.js" as PivText

// Asks for the PIV PIN or, when offered, the Admin PIN before a slot
// operation. The typed value leaves the field as soon as it is handed on.
Popup {
    id: dialog

    property bool enableAdmin: true

    signal pinVerified(string pin, int kind)
    signal cancelVerify()

    readonly property bool adminChosen: adminRadio.checked

    function confirm() {
        if (pinField.text === "")
            return
        var typed = pinField.text
        var kind = adminChosen ? 4 : 2
        var value = !adminChosen ? typed : hexBox.checked ? typed : PivText.toHex(typed)
        pinField.text = ""
        pinVerified(value, kind)
        close()
    }

    width: 400
    height: 280
    modal: true
    dim: true
    anchors.centerIn: parent
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 20

    background: Rectangle {
        color: "white"
        radius: 8
        border.color: "#e9ecef"
    }

    onAboutToShow: {
        pinRadio.checked = true
        hexBox.checked = false
        pinField.text = ""
    }
    onOpened: pinField.forceActiveFocus()
    onClosed: pinField.text = ""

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

    // Return or Enter anywhere in the dialog act as "OK".
    ColumnLayout {
        anchors.fill: parent
        spacing: 14
        Keys.onReturnPressed: dialog.confirm()
        Keys.onEnterPressed: dialog.confirm()

        KyText {
            objectName: "titleText"
            style: "Title"
            text: "Verify PIN"
        }

        RowLayout {
            spacing: 12
            RadioButton {
                id: pinRadio
                objectName: "pinRadio"
                text: "PIN"
                checked: true
                onToggled: pinField.text = ""
            }
            RadioButton {
                id: adminRadio
                objectName: "adminRadio"
                text: "Admin PIN"
                enabled: dialog.enableAdmin
                onToggled: pinField.text = ""
                contentItem: Text {
                    leftPadding: adminRadio.indicator.width + adminRadio.spacing
                    verticalAlignment: Text.AlignVCenter
                    text: adminRadio.text
                    font: adminRadio.font
                    color: dialog.enableAdmin ? "black" : "grey"
                }
            }
            CheckBox {
                id: hexBox
                objectName: "hexBox"
                text: "Hex string"
                visible: adminRadio.checked
            }
        }

        TextField {
            id: pinField
            objectName: "pinField"
            Layout.fillWidth: true
            echoMode: TextInput.Password
            selectByMouse: true
            placeholderText: !adminRadio.checked ? "Please enter the PIN"
                           : hexBox.checked ? "Please enter the Admin PIN(Hex string)"
                                            : "Please enter the Admin PIN"
        }

        Item { Layout.fillHeight: true }

        KyButton {
            objectName: "okButton"
            Layout.fillWidth: true
            text: "OK"
            enabled: pinField.text !== ""
            onClicked: dialog.confirm()
        }
    }
}
