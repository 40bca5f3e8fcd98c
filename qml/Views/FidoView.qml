import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Keystead 1.0
import "../ky"
import "../Components"

// FIDO PIN, FIDO reset, and the administrator-only PIN policy and always-UV.
Item {
    id: page

    readonly property var appWindow: ApplicationWindow.window

    property bool bHasPin: false
    // Which protected setting waits for the PIN: 1 alphanumeric length,
    // 2 numeric length, 3 always-UV.
    property int verifyFlag: 0
    readonly property var mixLengths: range(10, 24)
    readonly property var numLengths: range(6, 18)

    function range(from, to) {
        var list = []
        for (var n = from; n <= to; ++n)
            list.push(String(n))
        return list
    }

    function info() {
        return (appWindow && appWindow.currentDeviceInfo) || {}
    }

    function readKey() {
        var current = info()
        if (current.fidoInfo) {
            bHasPin = current.fidoInfo.pinFlag === 1
            uvSwitch.checked = ((current.fidoInfo.alwaysUv || 0) & 0x0F) === 1
        }
        selectLength(numCombo, DeviceManager.fidoGetMinPinLen())
        selectLength(mixCombo, DeviceManager.fidoGetMixMinPinLen())
    }

    function selectLength(combo, value) {
        if (value <= 0)
            return
        var i = combo.model.indexOf(String(value))
        if (i >= 0)
            combo.currentIndex = i
    }

    function forgetPin() {
        if (appWindow)
            appWindow.passkeyKeepPIN = ""
    }

    function pinChanged() {
        if (appWindow)
            appWindow.setDeviceInfoValue(["fidoInfo", "pinFlag"], 1)
        forgetPin()
        bHasPin = true
    }

    function resetDone() {
        if (appWindow)
            appWindow.setDeviceInfoValue(["fidoInfo", "pinFlag"], 0)
        forgetPin()
        readKey()
        bHasPin = false
    }

    function openPinDialog() {
        pinDialog.bChangePin = bHasPin
        pinDialog.open()
    }

    function askProtected(flag) {
        if (!bHasPin) {
            setPinNotice.open()
            return
        }
        verifyFlag = flag
        verifyDialog.open()
    }

    function applyProtected(pin) {
        var flag = verifyFlag
        verifyFlag = 0
        var ok = DeviceManager.verifyPinWithPermission(pin)
        if (flag === 1 && ok)
            DeviceManager.fidoSetMixMinPinLen(Number(mixCombo.currentText))
        else if (flag === 2 && ok)
            DeviceManager.fidoSetMinPinLen(Number(numCombo.currentText))
        else if (flag === 3 && !(ok && DeviceManager.fidoSetUv(true)))
            uvSwitch.checked = !uvSwitch.checked
    }

    // The click has already moved the switch.
    function uvClicked() {
        if (!bHasPin) {
            if (!DeviceManager.fidoSetUv(false))
                uvSwitch.checked = !uvSwitch.checked
            return
        }
        verifyFlag = 3
        verifyDialog.open()
    }

    Component.onCompleted: readKey()

    Connections {
        target: page.appWindow
        ignoreUnknownSignals: true
        function onDeviceInfoUpdated() { page.readKey() }
    }

    ColumnLayout {
        width: parent.width * 0.8
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: 30
        spacing: 16

        KyText {
            objectName: "pinStateText"
            Layout.alignment: Qt.AlignHCenter
            font.pixelSize: 16
            text: page.bHasPin ? "Your FIDO Key already has a PIN set, you can"
                               : "Your FIDO key does not have a PIN set, you can"
        }

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 16
            KyButton {
                objectName: "pinButton"
                Layout.preferredWidth: 150
                text: page.bHasPin ? "Change PIN" : "Set PIN"
                onClicked: page.openPinDialog()
            }
            KyOutlinedButton {
                objectName: "resetButton"
                Layout.preferredWidth: 150
                text: "Reset FIDO"
                onClicked: resetConfirm.open()
            }
        }

        KyText {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 10
            style: "Caption"
            text: "The settings below require this tool to be launched as administrator"
        }

        Rectangle {
            id: adminCard
            objectName: "adminCard"
            Layout.fillWidth: true
            Layout.preferredHeight: settingsColumn.implicitHeight + 24
            radius: 8
            color: "white"
            border.color: "#e9ecef"
            enabled: page.info().isAdmin === true
            opacity: enabled ? 1.0 : 0.5

            ColumnLayout {
                id: settingsColumn
                anchors.fill: parent
                anchors.margins: 12
                spacing: 8

                RowLayout {
                    KyText { Layout.fillWidth: true; text: "Minimum length of alphanumeric PIN" }
                    KyComboBox { id: mixCombo; objectName: "mixCombo"; model: page.mixLengths; Layout.preferredWidth: 80 }
                    KyButton { objectName: "mixButton"; text: "Setting"; onClicked: page.askProtected(1) }
                }
                RowLayout {
                    KyText { Layout.fillWidth: true; text: "Minimum length of numeric PIN" }
                    KyComboBox { id: numCombo; objectName: "numCombo"; model: page.numLengths; Layout.preferredWidth: 80 }
                    KyButton { objectName: "numButton"; text: "Setting"; onClicked: page.askProtected(2) }
                }
                RowLayout {
                    KyText { Layout.fillWidth: true; text: "Enforce Verification (always_uv)" }
                    KySwitch { id: uvSwitch; objectName: "uvSwitch"; onClicked: page.uvClicked() }
                }
            }
        }
    }

    FidoChgPinView {
        id: pinDialog
        objectName: "fidoPinDialog"
        onSetPinOk: page.pinChanged()
    }

    VerifyPinView {
        id: verifyDialog
        objectName: "fidoVerifyDialog"
        onPinVerified: page.applyProtected(pin)
        onCancelVerify: {
            if (page.verifyFlag === 3)
                uvSwitch.checked = !uvSwitch.checked
            page.verifyFlag = 0
        }
    }

    KyNewDialog {
        id: setPinNotice
        objectName: "setPinNotice"
        dialogTitle: "Warning"
        dialogMessage: "Please set a PIN first"
        positiveText: "Confirm"
    }

    KyNewDialog {
        id: resetConfirm
        objectName: "fidoResetConfirm"
        height: 200
        dialogTitle: "Warning"
        dialogMessage: "This will delete all your FIDO credentials, are you sure you want to continue?"
        positiveText: "Confirm"
        onAccepted: resetPopup.open()
    }

    ResetFido {
        id: resetPopup
        objectName: "resetFidoPopup"
        onFinishReset: page.resetDone()
    }
}
