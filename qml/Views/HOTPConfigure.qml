import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Keystead 1.0
import "../ky"

// Writes the HID-HOTP seed. The seed is never left in the field once the
// dialog closes; the other choices stay.
KyPopup {
    id: dialog

    signal notifyRefresh()

    function generate() {
        var seed = DeviceManager.hotpGenSeed(hexSwitch.checked)
        if (seed !== "")
            secretField.text = seed
    }

    function write() {
        DeviceManager.hotpSetAutoEnter(enterSwitch.checked)
        var ok = DeviceManager.hotpFlashSeed(secretField.text, hexSwitch.checked,
                                             digitsCombo.currentIndex === 1 ? 8 : 6)
        close()
        if (ok)
            notifyRefresh()
    }

    width: 450
    height: 300

    onOpened: {
        secretField.forceActiveFocus()
        secretField.selectAll()
    }
    onClosed: secretField.text = ""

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
        background: Rectangle { radius: 15; color: closeButton.hovered ? "#f0f0f0" : "transparent" }
        onClicked: dialog.close()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 8

        KyText { style: "Title"; text: "Seed Config" }

        GridLayout {
            Layout.fillWidth: true
            columns: 2
            columnSpacing: 12
            rowSpacing: 6

            KyText { text: "Hex string" }
            KySwitch {
                id: hexSwitch
                objectName: "hexSwitch"
                onCheckedChanged: secretField.text = ""
            }

            KyText { text: "Secret Key" }
            TextField {
                id: secretField
                objectName: "secretField"
                Layout.fillWidth: true
                selectByMouse: true
                placeholderText: hexSwitch.checked ? "Hex string" : "Base32 encoded"
            }

            KyText { text: "Digits" }
            KyComboBox { id: digitsCombo; objectName: "digitsCombo"; Layout.preferredWidth: 100; model: ["6", "8"] }

            KyText { text: "Send Enter\n after OTP" }
            KySwitch { id: enterSwitch; objectName: "enterSwitch"; checked: true }
        }

        Item { Layout.fillHeight: true }

        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            KyOutlinedButton {
                objectName: "generateButton"
                // The pair grows from one width, so both buttons are the same size.
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: "Generate"
                onClicked: dialog.generate()
            }
            KyButton {
                objectName: "writeButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: "Write"
                enabled: secretField.text !== ""
                onClicked: dialog.write()
            }
        }
    }
}
