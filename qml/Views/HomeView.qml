import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Keystead 1.0
import "../ky"
import "DeviceModels.js" as DeviceModels

// The home page: the connected key, its applets and the PIV PIN state.
Item {
    id: page

    readonly property var appWindow: ApplicationWindow.window

    property bool deviceConnected: false
    property string deviceName: ""
    property string firmwareVersion: ""
    property string serialNumber: ""
    property string aaguid: ""
    property string picSource: ""
    property var enabledApplications: []
    property bool enablePIV: false
    property bool bUserPinDefault: true
    property bool bPukPinDefault: true
    property bool bAdminPinDefault: true
    property string userRetryTips: ""
    property string pukRetryTips: ""

    property bool filledOnce: false

    readonly property var tagColours: ({
        "FIDO2": ["#e3f2fd", "#bbdefb", "#1565c0"],
        "OATH": ["#fff3cd", "#ffeaa7", "#856404"],
        "OpenPGP": ["#f8d7da", "#f5c6cb", "#721c24"],
        "PIV": ["#d4edda", "#c3e6cb", "#155724"]
    })
    readonly property var otherTagColours: ["#f8f9fa", "#e9ecef", "#495057"]

    // An AAGUID of nothing but zero digits means the key has none.
    function shownAaguid(id) {
        var text = id === undefined || id === null ? "" : String(id)
        return /^[0-]*$/.test(text) ? "" : text
    }

    function openPgpAvailable(info) {
        if (!DeviceManager.enableAppletSet())
            return true
        var state = DeviceManager.getAppletState()
        if (!state.ret)
            return true
        var name = String(info.devName || "").toLowerCase()
        var overUsb = name.indexOf("hid") >= 0 || name.indexOf("key") >= 0
        return overUsb ? !!state.enablePGPUSB : !!state.enablePGPNFC
    }

    function fill(info) {
        if (!info || Object.keys(info).length === 0)
            return
        var pgp = openPgpAvailable(info)
        var model = DeviceModels.lookup(info.devSn)
        firmwareVersion = model.firmware
        picSource = model.picture
        deviceName = model.name

        var apps = []
        if (pgp)
            apps.push("OpenPGP")
        if (info.enableFido)
            apps.push("FIDO2")
        apps.push("OATH")
        if (appWindow && appWindow.enablePIV)
            apps.push("PIV")
        enabledApplications = apps

        serialNumber = info.devSn || ""
        aaguid = shownAaguid(info.fidoId)
        deviceConnected = true
    }

    function showNoKey() {
        deviceConnected = false
        deviceName = ""
        firmwareVersion = ""
    }

    function refreshFromWindow() {
        if (!appWindow)
            return
        filledOnce = true
        if (appWindow.hasDeviceInfo)
            fill(appWindow.currentDeviceInfo)
        else
            showNoKey()
    }

    onAppWindowChanged: if (!filledOnce) refreshFromWindow()
    Component.onCompleted: if (!filledOnce) refreshFromWindow()

    Connections {
        target: page.appWindow
        function onDeviceInfoUpdated() { page.refreshFromWindow() }
    }

    Connections {
        target: DeviceManager

        function onPivDeviceChanged(inserted) {
            page.enablePIV = inserted
            var apps = page.enabledApplications.filter(function (a) { return a !== "PIV" })
            if (inserted)
                apps.push("PIV")
            page.enabledApplications = apps
        }

        function onPivDevInfoChanged(map) {
            page.bUserPinDefault = !!map.user_default
            page.bAdminPinDefault = !!map.admin_default
            page.bPukPinDefault = !!map.puk_default
            page.userRetryTips = "Retry counter " + map.user_remaining + "/" + map.user_maxRetry
            page.pukRetryTips = "Retry counter " + map.puk_remaining + "/" + map.puk_maxRetry
        }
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
            spacing: 8
        }
    }

    component AppletTag: Rectangle {
        property string name
        property var colours: []
        height: 28
        width: tagText.implicitWidth + 24
        radius: 14
        color: colours[0]
        border.color: colours[1]
        Text {
            id: tagText
            anchors.centerIn: parent
            text: parent.name
            font.pixelSize: 12
            font.bold: true
            color: parent.colours[2]
        }
    }

    component PinStateRow: RowLayout {
        property bool isDefault: true
        property string message: ""
        spacing: 8
        Image {
            Layout.alignment: Qt.AlignTop
            source: parent.isDefault ? "/images/warning.svg" : "/images/check.svg"
            sourceSize: Qt.size(18, 18)
        }
        Text {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: parent.message
            font.pixelSize: 14
            color: parent.isDefault ? "#ff0000" : "#38c172"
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

            Text {
                objectName: "welcomeText"
                width: parent.width
                wrapMode: Text.Wrap
                font.pixelSize: 14
                color: "#6c757d"
                text: "Welcome to use Norvex Kelvane. For more detailed usage instructions, please refer to our official website: "
                      + (page.appWindow ? page.appWindow.onlineHelpUrl : "")
            }

            Column {
                objectName: "noDevice"
                visible: !page.deviceConnected
                width: parent.width
                topPadding: 40
                spacing: 10
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "🔌"
                    font.pixelSize: 40
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "No Device Connected"
                    font.pixelSize: 18
                    font.bold: true
                    color: "#2c3e50"
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Please insert or tap your device to begin"
                    font.pixelSize: 14
                    color: "#6c757d"
                }
            }

            Card {
                objectName: "deviceCard"
                visible: page.deviceConnected

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 16

                    Image {
                        objectName: "devicePicture"
                        Layout.preferredWidth: 120
                        Layout.preferredHeight: 120
                        Layout.alignment: Qt.AlignTop
                        source: page.picSource
                        sourceSize: Qt.size(240, 240)
                        fillMode: Image.PreserveAspectFit
                        smooth: true
                    }

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 6

                        Text {
                            objectName: "deviceNameText"
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: page.deviceName
                            font.pixelSize: 22
                            font.bold: true
                            color: "#2c3e50"
                        }

                        RowLayout {
                            spacing: 6
                            KyText { text: "SN:"; style: "BodyStrong" }
                            TextEdit {
                                objectName: "serialText"
                                readOnly: true
                                selectByMouse: true
                                text: page.serialNumber
                                font.pixelSize: 14
                                color: "#2c3e50"
                            }
                        }

                        RowLayout {
                            objectName: "aaguidRow"
                            visible: page.aaguid !== ""
                            spacing: 6
                            KyText { text: "AAGUID:"; style: "BodyStrong" }
                            TextEdit {
                                objectName: "aaguidText"
                                readOnly: true
                                selectByMouse: true
                                text: page.aaguid
                                font.pixelSize: 14
                                color: "#2c3e50"
                            }
                        }

                        RowLayout {
                            objectName: "firmwareRow"
                            visible: page.firmwareVersion !== ""
                            spacing: 6
                            KyText { text: "Firmware:"; style: "BodyStrong" }
                            KyText { objectName: "firmwareText"; text: page.firmwareVersion }
                        }

                        RowLayout {
                            spacing: 6
                            Rectangle {
                                width: 10
                                height: 10
                                radius: 5
                                color: "#38c172"
                            }
                            KyText { text: "Connected • Ready"; color: "#38c172" }
                        }
                    }
                }

                Rectangle {
                    Layout.fillWidth: true
                    height: 1
                    color: "#e9ecef"
                }

                KyText {
                    text: "Available applets"
                    style: "BodyStrong"
                }

                Flow {
                    objectName: "appletTags"
                    Layout.fillWidth: true
                    spacing: 8
                    Repeater {
                        model: page.enabledApplications
                        AppletTag {
                            name: modelData
                            colours: page.tagColours[modelData] || page.otherTagColours
                        }
                    }
                }
            }

            Card {
                objectName: "pivCard"
                visible: page.enablePIV

                PinStateRow {
                    objectName: "userPinRow"
                    Layout.fillWidth: true
                    isDefault: page.bUserPinDefault
                    message: (page.bUserPinDefault
                              ? "PIV PIN is set to the default value. Please change it. "
                              : "PIV PIN has been changed from the default value. ") + page.userRetryTips
                }
                PinStateRow {
                    objectName: "pukRow"
                    Layout.fillWidth: true
                    isDefault: page.bPukPinDefault
                    message: (page.bPukPinDefault
                              ? "PIV PUK is set to the default value. Please change it. "
                              : "PIV PUK has been changed from the default value. ") + page.pukRetryTips
                }
                PinStateRow {
                    objectName: "adminPinRow"
                    Layout.fillWidth: true
                    isDefault: page.bAdminPinDefault
                    message: page.bAdminPinDefault
                             ? "PIV Admin PIN is set to the default value. Please change it"
                             : "PIV Admin PIN has been changed from the default value"
                }
            }
        }
    }
}
