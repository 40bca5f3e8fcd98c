import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import Keystead 1.0
import "./ky"
import "./Views"

ApplicationWindow {
    id: window

    // Settings of the maker's web presence.
    property string onlineHelpUrl: "https://help.norvex.example/kelvane"
    property string organizationDomain: "norvex.example"

    // State shared by the pages.
    property string currentPage: "welcome"
    property bool isConnected: false
    property bool enableOTP: false
    property bool enableFIDO: false
    property bool enablePIV: false
    property bool enablePasskey: false
    property bool enableFP: false
    property bool enableHOTP: false
    property bool enableOtpProtection: true
    property var currentDeviceInfo: ({})
    property bool hasDeviceInfo: false
    property string passkeyKeepPIN: ""
    property bool isLoading: false
    property int verifyType: 1

    // Page name -> document; pushed pages are created anew each time.
    property var pageDocuments: ({
        "deviceSettings": "Views/SettingsView.qml",
        "otpManagement": "Views/OTPView.qml",
        "hid-hotp": "Views/HOTPView.qml",
        "otpProtection": "Views/OTPProtection.qml",
        "fidoSettings": "Views/FidoView.qml",
        "passkeyManagement": "Views/PasskeyView.qml",
        "fingerprintManagement": "Views/FingerprintView.qml",
        "certificates": "Views/CertificatesView.qml"
    })

    property string otpResetDocument: "Components/ResetTOTP.qml"
    property var otpResetPopup: null
    property var pivUnblockDialog: null
    readonly property int otpVerifyPeriod: 290000
    // Stacking on the overlay: dialogs, then the result toast, then the menus.
    readonly property int toastLayer: 1000
    readonly property int menuLayer: 1001

    // A flat menu-bar button that opens its menu just below the bar.
    component MenuBarButton: ToolButton {
        id: barButton
        property Menu menu
        width: 115
        height: parent.height
        flat: true
        hoverEnabled: true
        font.pixelSize: 16
        background: Rectangle {
            color: barButton.down || barButton.menu.opened ? "#e2e2e2"
                 : barButton.hovered ? "#ebebeb" : "transparent"
        }
        onClicked: {
            menu.parent = barButton
            menu.y = barButton.height
            menu.open()
        }
    }

    // A menu of the bar, as wide as its widest entry so that no entry is cut,
    // and above the result toast that may show below the bar.
    component BarMenu: Menu {
        id: barMenu
        z: window.menuLayer
        width: {
            var widest = implicitWidth
            for (var i = 0; i < barMenu.count; ++i) {
                var entry = barMenu.itemAt(i)
                if (entry)
                    widest = Math.max(widest, entry.implicitWidth + leftPadding + rightPadding)
            }
            return widest
        }
    }

    signal deviceInfoUpdated()
    signal needRefresh()
    signal otpVerifyExpired()

    // The device-information map is replaced, never edited in place, so that
    // every binding on it sees the change. path: list of keys to the value.
    function setDeviceInfoValue(path, value) {
        var copy = Object.assign({}, currentDeviceInfo)
        var node = copy
        for (var i = 0; i < path.length - 1; ++i) {
            node[path[i]] = Object.assign({}, node[path[i]] || {})
            node = node[path[i]]
        }
        node[path[path.length - 1]] = value
        currentDeviceInfo = copy
    }

    // A document's component, or null after showing the load failure strip.
    function loadComponent(path) {
        var component = Qt.createComponent(path)
        if (component.status !== Component.Ready) {
            loadFailure.show(path)
            return null
        }
        return component
    }

    // Creates a dialog document with the window as parent and opens it.
    function openDialog(path, properties) {
        var component = loadComponent(path)
        if (!component)
            return null
        var dialog = component.createObject(window, properties || {})
        if (!dialog) {
            loadFailure.show(path)
            return null
        }
        dialog.open()
        return dialog
    }

    function verifyToken() {
        return new Promise(function (resolve, reject) {
            if ((verifyType === 1 && passkeyKeepPIN !== "")
                    || (verifyType === 2 && DeviceManager.hasToken())) {
                resolve()
                return
            }
            var onPin, onCancel
            var detach = function () {
                verifyPinDialog.pinVerified.disconnect(onPin)
                verifyPinDialog.cancelVerify.disconnect(onCancel)
            }
            onPin = function (pin) {
                detach()
                if (DeviceManager.verifyPin(pin)) {
                    passkeyKeepPIN = pin
                    resolve()
                } else {
                    pinInvalidNotice.open()
                    reject()
                }
            }
            // A closed dialog ends the request with neither outcome.
            onCancel = function () { detach() }
            verifyPinDialog.pinVerified.connect(onPin)
            verifyPinDialog.cancelVerify.connect(onCancel)
            verifyPinDialog.open()
        })
    }

    function openGuardedPage(type, page) {
        if (!currentDeviceInfo.fidoInfo || currentDeviceInfo.fidoInfo.pinFlag === 0) {
            setPinFirstNotice.open()
            return
        }
        verifyType = type
        verifyToken().then(function () { currentPage = page }, function () {})
    }

    function openFidoSettings() {
        if (!currentDeviceInfo.isAdmin && currentDeviceInfo.tokenType === 4) {
            adminNotice.open()
            return
        }
        currentPage = "fidoSettings"
    }

    // Each reset gets a popup of its own, so its outcome is handled once.
    function startOtpReset() {
        if (otpResetPopup)
            otpResetPopup.destroy()
        otpResetPopup = openDialog(otpResetDocument)
        if (!otpResetPopup)
            return
        otpResetPopup.finishReset.connect(function () {
            setDeviceInfoValue(["otpInfo", "pinLen"], 0)
            if (currentPage === "otpManagement" || currentPage === "otpProtection")
                stack.replaceCurrent(currentPage)
        })
    }

    function openPivUnblock(pukMode) {
        if (!pivUnblockDialog) {
            var component = loadComponent("Views/PivUnblockPinView.qml")
            if (!component)
                return
            pivUnblockDialog = component.createObject(window)
            if (!pivUnblockDialog) {
                loadFailure.show("Views/PivUnblockPinView.qml")
                return
            }
        }
        pivUnblockDialog.pukMode = pukMode
        pivUnblockDialog.open()
    }

    width: 600
    height: 500
    minimumWidth: 600
    minimumHeight: 500
    maximumWidth: 2560
    maximumHeight: 1600
    visible: true
    title: qsTr("Norvex Kelvane v2")
    flags: Qt.Window | Qt.WindowTitleHint | Qt.WindowSystemMenuHint | Qt.WindowMinimizeButtonHint
           | Qt.WindowMaximizeButtonHint | Qt.WindowCloseButtonHint | Qt.WindowFullscreenButtonHint

    onCurrentPageChanged: stack.navigateToPage(currentPage)

    Component.onCompleted: {
        Qt.application.name = "Norvex Kelvane V2"
        Qt.application.organization = "Norvex"
        Qt.application.domain = organizationDomain
    }

    background: Rectangle {
        color: "white"
        Image {
            anchors.fill: parent
            source: "/images/background.svg"
            fillMode: Image.PreserveAspectCrop
            opacity: 0.8
        }
    }

    menuBar: ToolBar {
        id: menuBar
        objectName: "menuBar"
        height: 38
        background: Rectangle { color: "#f5f5f5" }

        Row {
            anchors.fill: parent

            MenuBarButton {
                objectName: "fileButton"
                text: "File"
                menu: BarMenu {
                    objectName: "fileMenu"
                    MenuItem {
                        objectName: "deviceSettingsItem"
                        text: "Device Settings"
                        enabled: window.isConnected
                        onTriggered: window.currentPage = "deviceSettings"
                    }
                    MenuItem {
                        objectName: "deviceInformationItem"
                        text: "Device Information"
                        enabled: window.isConnected
                        onTriggered: window.currentPage = "deviceInfo"
                    }
                    MenuSeparator {}
                    MenuItem {
                        objectName: "exitItem"
                        text: "Exit"
                        onTriggered: Qt.quit()
                    }
                }
            }

            MenuBarButton {
                objectName: "otpButton"
                text: "OTP"
                enabled: window.enableOTP
                menu: BarMenu {
                    objectName: "otpMenu"
                    MenuItem {
                        text: "Accounts"
                        onTriggered: window.currentPage = "otpManagement"
                    }
                    MenuItem {
                        text: "HID-HOTP"
                        enabled: window.enableHOTP
                        onTriggered: window.currentPage = "hid-hotp"
                    }
                    MenuItem {
                        text: "OTP Protection"
                        enabled: window.enableOtpProtection
                        onTriggered: window.currentPage = "otpProtection"
                    }
                    MenuSeparator {}
                    MenuItem {
                        text: "Reset"
                        onTriggered: otpResetConfirm.open()
                    }
                }
            }

            MenuBarButton {
                objectName: "fidoButton"
                text: "FIDO"
                enabled: window.enableFIDO
                menu: BarMenu {
                    objectName: "fidoMenu"
                    MenuItem {
                        text: "FIDO Settings"
                        enabled: window.enableFIDO
                        onTriggered: window.openFidoSettings()
                    }
                    MenuItem {
                        text: "Passkey management"
                        enabled: window.enablePasskey
                        onTriggered: window.openGuardedPage(1, "passkeyManagement")
                    }
                    MenuItem {
                        text: "Fingerprint management"
                        enabled: window.enableFP
                        onTriggered: window.openGuardedPage(2, "fingerprintManagement")
                    }
                }
            }

            MenuBarButton {
                id: pivButton
                objectName: "pivButton"
                text: "PIV"
                enabled: window.enablePIV
                menu: BarMenu {
                    id: pivMenu
                    objectName: "pivMenu"
                    onClosed: unblockMenu.close()
                    MenuItem {
                        text: "Certificates"
                        onTriggered: window.currentPage = "certificates"
                    }
                    MenuItem {
                        text: "Change PIN"
                        onTriggered: window.openDialog("Views/PivChgUserPinView.qml")
                    }
                    MenuItem {
                        text: "Change Admin PIN"
                        onTriggered: window.openDialog("Views/PivChgAdminPinView.qml")
                    }
                    MenuItem {
                        text: "Change PUK"
                        onTriggered: window.openDialog("Views/PivChgPukView.qml")
                    }
                    MenuItem {
                        id: unblockEntry
                        text: "Unblock PIN"
                        hoverEnabled: true
                        onHoveredChanged: unblockMenu.pointerMoved()
                        arrow: Text {
                            x: unblockEntry.width - width - 10
                            anchors.verticalCenter: parent.verticalCenter
                            text: "▸"
                            color: "#2c3e50"
                        }
                    }
                    MenuSeparator {}
                    MenuItem {
                        text: "Reset"
                        onTriggered: pivResetConfirm.open()
                    }
                }
            }

            MenuBarButton {
                objectName: "aboutButton"
                text: "About"
                menu: BarMenu {
                    objectName: "aboutMenu"
                    MenuItem {
                        text: "About Kelvane"
                        onTriggered: aboutPopup.open()
                    }
                    MenuItem {
                        text: "Online Help"
                        onTriggered: Qt.openUrlExternally(window.onlineHelpUrl)
                    }
                }
            }
        }
    }

    // The two-entry submenu beside the PIV menu; it follows the pointer.
    Popup {
        id: unblockMenu
        objectName: "unblockMenu"
        parent: Overlay.overlay
        width: 200
        height: 80
        padding: 4
        closePolicy: Popup.CloseOnEscape
        z: window.menuLayer

        function pointerMoved() {
            if (unblockEntry.hovered || unblockHover.containsMouse) {
                closeDelay.stop()
                if (!opened)
                    openBesideMenu()
            } else {
                closeDelay.restart()
            }
        }

        function openBesideMenu() {
            var entry = unblockEntry.mapToItem(Overlay.overlay, 0, 0)
            var menuLeft = pivMenu.contentItem.mapToItem(Overlay.overlay, 0, 0).x - pivMenu.leftPadding
            x = window.width >= 730 ? menuLeft + pivMenu.width : menuLeft - width
            y = entry.y
            open()
        }

        Timer {
            id: closeDelay
            interval: 150
            onTriggered: unblockMenu.close()
        }

        background: Rectangle {
            color: "white"
            border.color: "#e9ecef"
            radius: 4
        }

        contentItem: MouseArea {
            id: unblockHover
            hoverEnabled: true
            onContainsMouseChanged: unblockMenu.pointerMoved()

            Column {
                anchors.fill: parent
                Repeater {
                    model: [{ label: "Unblock with PUK", puk: true, name: "unblockWithPuk" },
                            { label: "Unblock with Admin PIN", puk: false, name: "unblockWithAdmin" }]
                    ItemDelegate {
                        objectName: modelData.name
                        width: parent.width
                        height: 36
                        font.pixelSize: 14
                        text: modelData.label
                        onClicked: {
                            unblockMenu.close()
                            pivMenu.close()
                            window.openPivUnblock(modelData.puk)
                        }
                    }
                }
            }
        }
    }

    StackView {
        id: stack
        objectName: "pageStack"
        anchors.fill: parent

        function navigateToPage(name) {
            if (name === "welcome" || name === "deviceInfo") {
                if (depth > 1)
                    pop(null)
                return
            }
            var path = window.pageDocuments[name]
            if (path === undefined)
                return
            var component = window.loadComponent(path)
            if (component)
                push(component, { objectName: name })
        }

        // The current page again from a fresh instance, under the same name.
        function replaceCurrent(name) {
            var component = window.loadComponent(window.pageDocuments[name])
            if (component)
                replace(currentItem, component, { objectName: name })
        }

        initialItem: HomeView {
            objectName: "homeView"
        }
    }

    // On the overlay, so results show above open dialogs too, but below the
    // menu bar: the toast slides out from under the bar and never covers it.
    Item {
        objectName: "toastArea"
        parent: Overlay.overlay
        anchors.fill: parent
        anchors.topMargin: menuBar.height
        clip: true
        z: window.toastLayer

        KyToast {
            id: toast
            objectName: "windowToast"
        }
    }

    // The result of every native operation.
    Connections {
        target: DeviceManager

        function onConnectedChanged(connected) {
            window.isConnected = connected
        }

        function onDeviceConnected(info) {
            window.isConnected = true
            window.enableFIDO = !!info.enableFido
            window.enableOTP = true
            window.enableFP = !!info.enableFP
            window.enablePasskey = !!info.enablePasskey
            window.enableHOTP = !!info.enableOTP
            window.hasDeviceInfo = true
            window.currentDeviceInfo = info
            window.deviceInfoUpdated()
            var pinInfo = DeviceManager.otpGetPinInfo()
            if (pinInfo.ret) {
                window.enableOtpProtection = true
                window.setDeviceInfoValue(["otpInfo", "pinLen"], pinInfo.pinLen)
            } else {
                window.enableOtpProtection = false
            }
        }

        function onDeviceDisconnected() {
            window.isConnected = false
            window.currentPage = "welcome"
            window.hasDeviceInfo = false
            window.enableFIDO = false
            window.enableOTP = false
            window.currentDeviceInfo = {}
            window.deviceInfoUpdated()
            window.enableOtpProtection = false
            window.passkeyKeepPIN = ""
        }

        function onPivDeviceChanged(inserted) {
            window.enablePIV = inserted
        }

        function onFunctionCalled(text, success) {
            toast.backgroundColor = success ? "#4CAF50" : "#F44336"
            toast.show(text, 2000)
        }

        function onOtpPinVerifyed(ok) {
            window.setDeviceInfoValue(["otpVerifyed"], ok ? 1 : 0)
            if (ok)
                otpVerifyTimer.restart()
        }

        function onExternalDeviceDetected() {
            externalDeviceNotice.open()
        }
    }

    Timer {
        id: otpVerifyTimer
        objectName: "otpVerifyTimer"
        interval: window.otpVerifyPeriod
        onTriggered: {
            window.setDeviceInfoValue(["otpVerifyed"], 0)
            window.otpVerifyExpired()
        }
    }

    VerifyPinView {
        id: verifyPinDialog
        objectName: "verifyPinDialog"
    }

    KyNewDialog {
        id: setPinFirstNotice
        objectName: "setPinFirstNotice"
        dialogTitle: "Warning"
        dialogMessage: "Please set PIN first!"
        positiveText: "OK"
    }

    KyNewDialog {
        id: pinInvalidNotice
        objectName: "pinInvalidNotice"
        dialogTitle: "Warning"
        dialogMessage: "PIN is invalid or PIN has been blocked!"
        positiveText: "OK"
    }

    KyNewDialog {
        id: adminNotice
        objectName: "adminNotice"
        dialogTitle: "Warning"
        dialogMessage: "This feature is not supported, please try running this tool as administrator."
        positiveText: "OK"
    }

    KyNewDialog {
        id: externalDeviceNotice
        objectName: "externalDeviceNotice"
        width: 350
        height: 200
        dialogTitle: "External Device Detected"
        dialogMessage: "Click \"OK\" to use external application for passkeys management."
        positiveText: "OK"
        onAccepted: DeviceManager.launchBrimholt()
    }

    KyNewDialog {
        id: otpResetConfirm
        objectName: "otpResetConfirm"
        height: 220
        dialogTitle: "Warning"
        dialogMessage: "This will delete all your accounts. Continue?"
        positiveText: "Confirm"
        onAccepted: window.startOtpReset()
    }

    KyNewDialog {
        id: pivResetConfirm
        objectName: "pivResetConfirm"
        height: 220
        dialogTitle: "Warning"
        dialogMessage: "This operation will delete all certificates and data on the device. Please confirm if you wish to proceed."
        positiveText: "Confirm"
        onAccepted: {
            window.isLoading = true
            pivResetDelay.start()
        }
    }

    // Lets the busy overlay appear before the blocking format starts.
    Timer {
        id: pivResetDelay
        interval: 100
        onTriggered: {
            var ok = DeviceManager.pivFormatDev()
            window.isLoading = false
            if (ok && window.currentPage === "certificates")
                window.needRefresh()
        }
    }

    Popup {
        id: aboutPopup
        objectName: "aboutPopup"
        width: 320
        height: 180
        modal: true
        dim: true
        anchors.centerIn: parent
        closePolicy: Popup.NoAutoClose
        background: Rectangle {
            color: "white"
            radius: 8
            border.color: "#e9ecef"
        }

        ColumnLayout {
            anchors.fill: parent
            spacing: 8
            KyText {
                Layout.alignment: Qt.AlignHCenter
                style: "Title"
                text: "About"
            }
            KyText {
                Layout.alignment: Qt.AlignHCenter
                Layout.fillHeight: true
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                text: "Norvex Kelvane v2\nVersion 2.0.4"
            }
            KyButton {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 100
                text: "OK"
                onClicked: aboutPopup.close()
            }
        }
    }

    // Full-window busy overlay, menu bar included.
    Item {
        id: busyOverlay
        objectName: "busyOverlay"
        parent: Overlay.overlay
        anchors.fill: parent
        visible: window.isLoading
        z: 10000

        Rectangle {
            anchors.fill: parent
            color: "#40000000"
        }

        MouseArea {
            anchors.fill: parent
            hoverEnabled: true
            acceptedButtons: Qt.AllButtons
            preventStealing: true
            onPressed: mouse.accepted = true
            onWheel: wheel.accepted = true
        }

        Rectangle {
            anchors.centerIn: parent
            width: 220
            height: 160
            radius: 10
            color: "#A0000000"

            Column {
                anchors.centerIn: parent
                spacing: 12
                BusyIndicator {
                    anchors.horizontalCenter: parent.horizontalCenter
                    running: busyOverlay.visible
                }
                Text {
                    objectName: "busyText"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 200
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: "white"
                    font.bold: true
                    text: {
                        var page = stack.currentItem
                        return page && typeof page.getLoadingTips === "function"
                                ? page.getLoadingTips() : "Loading..."
                    }
                }
            }
        }
    }

    // Shown when a dialog or page document cannot be created.
    Rectangle {
        id: loadFailure
        objectName: "loadFailure"
        parent: Overlay.overlay
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 40
        color: "#20000000"
        visible: false
        z: 10001

        property string path: ""

        function show(documentPath) {
            path = documentPath
            visible = true
            loadFailureTimer.restart()
        }

        Text {
            anchors.centerIn: parent
            textFormat: Text.StyledText
            font.pixelSize: 14
            font.bold: true
            text: "Failed to load: <font color=\"red\">" + loadFailure.path + "</font>"
        }

        Timer {
            id: loadFailureTimer
            interval: 3000
            onTriggered: loadFailure.visible = false
        }
    }
}
