import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Keystead 1.0
import "../ky"

// The HOTP seed that the key types as a keyboard.
Item {
    id: page

    readonly property var appWindow: ApplicationWindow.window

    property bool bHasConfig: false

    function info() {
        return (appWindow && appWindow.currentDeviceInfo) || {}
    }

    function setHasConfig(value) {
        bHasConfig = value
        if (appWindow)
            appWindow.setDeviceInfoValue(["otpInfo", "hasConfig"], value)
    }

    function deleteSeed() {
        if (DeviceManager.hotpDeleteSeed())
            setHasConfig(false)
    }

    Component.onCompleted: {
        var current = info()
        bHasConfig = !!(current.otpInfo && current.otpInfo.hasConfig)
        numericSwitch.checked = !!current.useNumeric
    }

    ColumnLayout {
        width: parent.width * 0.8
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: 30
        spacing: 16

        KyText {
            objectName: "seedStateText"
            Layout.alignment: Qt.AlignHCenter
            font.pixelSize: 16
            text: page.bHasConfig ? "HOTP secret has already been set." : "HOTP secret has not been set yet"
        }

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 16
            KyButton {
                objectName: "configureButton"
                Layout.preferredWidth: 150
                text: "Configure"
                iconSource: "/images/cog.svg"
                onClicked: seedDialog.open()
            }
            KyOutlinedButton {
                objectName: "resetButton"
                Layout.preferredWidth: 150
                visible: page.bHasConfig
                text: "Reset HOTP"
                iconSource: "/images/delete.svg"
                onClicked: deleteConfirm.open()
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 50
            radius: 8
            color: "white"
            border.color: "#e9ecef"
            RowLayout {
                anchors.fill: parent
                anchors.margins: 12
                KyText { Layout.fillWidth: true; text: "Use numeric keyboard" }
                KySwitch {
                    id: numericSwitch
                    objectName: "numericSwitch"
                    onClicked: DeviceManager.hotpSetNumeric(checked)
                }
            }
        }
    }

    HOTPConfigure {
        id: seedDialog
        objectName: "seedDialog"
        onNotifyRefresh: page.setHasConfig(true)
    }

    KyNewDialog {
        id: deleteConfirm
        objectName: "hotpDeleteConfirm"
        height: 220
        dialogTitle: "Warning"
        dialogMessage: "Are you sure you want to delete the HID-HOTP seed? This will permanently delete the configuration."
        positiveText: "Confirm"
        onAccepted: page.deleteSeed()
    }
}
