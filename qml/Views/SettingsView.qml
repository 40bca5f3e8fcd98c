import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Keystead 1.0
import "../ky"
import "DeviceModels.js" as DeviceModels

// Switches the key's interfaces and, per channel, its OpenPGP and PIV applets.
Item {
    id: page

    readonly property var appWindow: ApplicationWindow.window
    readonly property var deviceInfo: appWindow ? appWindow.currentDeviceInfo : ({})

    // Read from the window itself: a handler may run before the binding above.
    function currentInfo() {
        return (appWindow && appWindow.currentDeviceInfo) || {}
    }

    property bool ccidSwitchable: false
    property bool appletCardShown: false
    readonly property bool nfcAppletRow: DeviceModels.lookup(deviceInfo ? deviceInfo.devSn : "").nfcApplets

    property bool readOnce: false

    function readChannels() {
        var info = currentInfo()
        var channels = info.supportChannel || 0
        fidoSwitch.checked = (channels & 0x01) !== 0
        hotpSwitch.checked = (channels & 0x02) !== 0
        var ccid = info.enableCCID || 0
        ccidSwitchable = (ccid & 0xF0) === 0x80
        ccidSwitch.checked = ccidSwitchable && (ccid & 0x0F) === 1
    }

    function readApplets() {
        appletCardShown = DeviceManager.enableAppletSet()
        if (!appletCardShown)
            return
        var state = DeviceManager.getAppletState()
        if (!state.ret)
            return
        usbPgpSwitch.checked = !!state.enablePGPUSB
        usbPivSwitch.checked = !!state.enablePivUSB
        nfcPgpSwitch.checked = !!state.enablePGPNFC
        nfcPivSwitch.checked = !!state.enablePivNFC
    }

    function applyChannels() {
        var fido = fidoSwitch.checked ? 1 : 0
        var otp = hotpSwitch.checked ? 1 : 0
        var ccid = ccidSwitchable && ccidSwitch.checked ? 1 : 0
        if (fido + otp + ccid === 0) {
            allOffNotice.open()
            return
        }
        if (!DeviceManager.fidoSetting(fido, otp, ccidSwitchable ? ccid : -1))
            readChannels()
    }

    // A set bit switches the applet off: bit 0 on NFC, bit 1 on USB.
    function offBits(nfcOn, usbOn) {
        return (nfcOn ? 0 : 1) | (usbOn ? 0 : 2)
    }

    function applyApplets() {
        var pgpBits = offBits(nfcPgpSwitch.checked, usbPgpSwitch.checked)
        var pivBits = offBits(nfcPivSwitch.checked, usbPivSwitch.checked)
        if (!DeviceManager.setAppletState(pivBits, pgpBits))
            readApplets()
    }

    function readAll() {
        if (!appWindow || readOnce)
            return
        readOnce = true
        readChannels()
        readApplets()
    }

    onAppWindowChanged: readAll()
    Component.onCompleted: readAll()

    Connections {
        target: page.appWindow
        function onDeviceInfoUpdated() { page.readChannels() }
    }

    component Card: Rectangle {
        default property alias content: inner.data
        width: parent ? parent.width : 0
        implicitHeight: inner.implicitHeight + 32
        radius: 10
        color: "white"
        border.color: "#e9ecef"
        ColumnLayout {
            id: inner
            anchors.fill: parent
            anchors.margins: 16
            spacing: 10
        }
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: column.height + 40
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: column
            x: 20
            y: 20
            width: flick.width - 40
            spacing: 16

            KyText {
                width: parent.width
                wrapMode: Text.Wrap
                text: "Checking/unchecking the options below will disable the corresponding functions on the FIDO key. Reenable them if you encounter difficulties after making changes."
            }

            Card {
                objectName: "channelCard"

                RowLayout {
                    spacing: 24
                    KySwitch { id: fidoSwitch; objectName: "fidoSwitch"; text: "FIDO" }
                    KySwitch { id: hotpSwitch; objectName: "hotpSwitch"; text: "HID-HOTP" }
                    KySwitch {
                        id: ccidSwitch
                        objectName: "ccidSwitch"
                        text: "CCID"
                        visible: page.ccidSwitchable
                    }
                }

                KyButton {
                    objectName: "channelApply"
                    Layout.alignment: Qt.AlignRight
                    Layout.preferredWidth: 100
                    text: "Apply"
                    onClicked: page.applyChannels()
                }
            }

            Card {
                objectName: "appletCard"
                visible: page.appletCardShown

                KyText {
                    style: "Title"
                    text: "Applets Setting"
                }

                RowLayout {
                    spacing: 24
                    KyText { Layout.preferredWidth: 90; text: "USB Mode"; style: "BodyStrong" }
                    KySwitch { id: usbPgpSwitch; objectName: "usbPgpSwitch"; text: "OpenPGP" }
                    KySwitch { id: usbPivSwitch; objectName: "usbPivSwitch"; text: "PIV" }
                }

                Rectangle {
                    Layout.fillWidth: true
                    height: 1
                    color: "#e9ecef"
                }

                RowLayout {
                    objectName: "nfcRow"
                    visible: page.nfcAppletRow
                    spacing: 24
                    KyText { Layout.preferredWidth: 90; text: "NFC Mode"; style: "BodyStrong" }
                    KySwitch { id: nfcPgpSwitch; objectName: "nfcPgpSwitch"; text: "OpenPGP" }
                    KySwitch { id: nfcPivSwitch; objectName: "nfcPivSwitch"; text: "PIV" }
                }

                KyButton {
                    objectName: "appletApply"
                    Layout.alignment: Qt.AlignRight
                    Layout.preferredWidth: 100
                    text: "Apply"
                    onClicked: page.applyApplets()
                }
            }
        }
    }

    KyNewDialog {
        id: allOffNotice
        objectName: "allOffNotice"
        dialogTitle: "Warning"
        dialogMessage: "You cannot disable all channels!"
        positiveText: "OK"
    }
}
