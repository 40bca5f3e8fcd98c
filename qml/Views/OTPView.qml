import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Keystead 1.0
import "../ky"
import "../Components"
import "ListTexts.js" as ListTexts
import "OtpCodes.js" as OtpCodes

// The OATH accounts of the key with their current codes.
Item {
    id: page

    readonly property var appWindow: ApplicationWindow.window

    property var allItems: []
    property var shownItems: []
    property int maxCount: 0
    property int selectedIndex: 0
    property bool isLoading: false
    property bool justRefreshed: false
    property string currentSearchKeyword: ""
    property bool needVerify: false
    property bool isLocked: false
    property bool bStopRefresh: false
    property bool bForceRefresh: false
    property int itemIndex: -1
    property int originalIndex: -1
    property string specialCode: ""
    // The wall clock; replaced by tests.
    property var clock: function () { return new Date() }

    function info() {
        return (appWindow && appWindow.currentDeviceInfo) || {}
    }

    function otpPinLen() {
        var otp = info().otpInfo
        return otp && otp.pinLen ? otp.pinLen : 0
    }

    function load() {
        if (isLoading)
            return
        isLoading = true
        loadTimer.restart()
    }

    function loadLater() {
        openLoadTimer.restart()
    }

    function readAccounts() {
        var list = DeviceManager.readAccounts()
        var items = []
        for (var i = 0; i < list.length; ++i) {
            var a = list[i]
            items.push({ id: i, account: a.custName || "", issuer: a.issuer || "",
                         name: (a.issuer || "") + "(" + (a.custName || "") + ")",
                         code: a.otp || "", period: a.step || 0, type: a.type,
                         digits: a.digits || 0, needTouch: !!a.needTouch })
        }
        if (list.length > 0)
            maxCount = ListTexts.count(list[list.length - 1].max)
        if (specialCode !== "") {
            if (originalIndex >= 0 && originalIndex < items.length)
                items[originalIndex].code = specialCode
            specialCode = ""
            itemIndex = -1
            originalIndex = -1
        }
        allItems = items
        applySearch()
        isLoading = false
    }

    function applySearch() {
        shownItems = ListTexts.filter(allItems, currentSearchKeyword, ["name"], true)
        selectedIndex = 0
    }

    // Once a second: reload at the turn of a period.
    function tick() {
        if (needVerify || isLocked || !visible)
            return
        if (!OtpCodes.reloadDue(clock().getSeconds(), allItems))
            return
        if (bStopRefresh) {
            bStopRefresh = false
            bForceRefresh = true
            return
        }
        if (justRefreshed)
            return
        justRefreshed = true
        debounce.restart()
        load()
    }

    function startVerification(fallBackToPassword) {
        var fingerprint = false
        var fpState = DeviceManager.otpGetFpState()
        if (fpState.hasFp)
            fingerprint = DeviceManager.otpGetFpAuthState()
        var password = otpPinLen() > 0
        if (fingerprint && password)
            optionDialog.open()
        else if (fingerprint)
            fpPopup.open()
        else if (password || fallBackToPassword)
            pinDialog.open()
        else
            needVerify = false
    }

    function verified(ok) {
        needVerify = !ok
        if (ok) {
            isLocked = false
            loadLater()
        }
    }

    function lock() {
        if (DeviceManager.otpLock()) {
            isLocked = true
            toast.show("OTP locked successfully", 1500)
        } else {
            toast.show("OTP lock failed", 1500)
        }
    }

    function cardClicked(index) {
        selectedIndex = index
        if (shownItems[index].code === "")
            toast.show("Double click to press the button!", 1500)
    }

    function cardDoubleClicked(index) {
        selectedIndex = index
        var item = shownItems[index]
        if (item.code !== "") {
            DeviceManager.copyToClipboard(item.code)
            toast.show("OTP copied to clipboard", 1500)
            return
        }
        itemIndex = index
        originalIndex = item.id
        bStopRefresh = true
        touchPopup.account = item.account
        touchPopup.issuer = item.issuer
        touchPopup.period = item.type === 0 ? 0 : item.period
        touchPopup.open()
    }

    function copyCode(index) {
        DeviceManager.copyToClipboard(String(shownItems[index].code).replace(/\s/g, ""))
        cardToast.show("OTP copied to clipboard", 1500)
    }

    function withCode(list, position, code) {
        var copy = list.slice()
        if (position >= 0 && position < copy.length)
            copy[position] = Object.assign({}, copy[position], { code: code })
        return copy
    }

    function touchCodeArrived(code) {
        bStopRefresh = false
        if (bForceRefresh) {
            bForceRefresh = false
            specialCode = code
            load()
            return
        }
        allItems = withCode(allItems, originalIndex, code)
        shownItems = withCode(shownItems, itemIndex, code)
        itemIndex = -1
        originalIndex = -1
    }

    // The user closed the touch popup: no code, but a missed reload runs.
    function touchAbandoned() {
        bStopRefresh = false
        itemIndex = -1
        originalIndex = -1
        if (bForceRefresh) {
            bForceRefresh = false
            load()
        }
    }

    function requestDelete(index) {
        deleteConfirm.item = shownItems[index]
        deleteConfirm.open()
    }

    function deleteAccount(item) {
        if (item && DeviceManager.deleteAccount(item.account, item.issuer))
            load()
    }

    Component.onCompleted: {
        var current = info()
        if (otpPinLen() === 0 || current.otpVerifyed) {
            loadLater()
        } else {
            needVerify = true
            startVerification(false)
        }
    }

    Timer { id: loadTimer; objectName: "loadTimer"; interval: 1; onTriggered: page.readAccounts() }
    Timer { id: openLoadTimer; objectName: "openLoadTimer"; interval: 50; onTriggered: page.load() }
    Timer { id: debounce; interval: 1000; onTriggered: page.justRefreshed = false }
    Timer { id: periodic; objectName: "periodicTimer"; interval: 1000; repeat: true; running: true; onTriggered: page.tick() }

    Connections {
        target: page.appWindow
        ignoreUnknownSignals: true
        function onOtpVerifyExpired() {
            if (page.visible && !page.isLocked)
                page.needVerify = true
        }
    }

    Connections {
        target: DeviceManager
        function onOtpPinSessionExpired() {
            if (page.visible && !page.isLocked) {
                page.needVerify = true
                page.startVerification(true)
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 12
        visible: !page.needVerify

        KyAutoSuggestBox {
            objectName: "searchBox"
            Layout.fillWidth: true
            placeholderText: "Search accounts..."
            onInputTextChanged: {
                page.currentSearchKeyword = text
                page.applySearch()
            }
        }

        RowLayout {
            spacing: 12
            TextTag {
                objectName: "countTag"
                Layout.preferredWidth: 300
                backgroundColor: "#d3d3d3"
                textColor: "black"
                leftText: ListTexts.usedText(page.allItems.length, page.maxCount)
                rightText: "      0 not shown"
            }
            KyButton {
                objectName: "addButton"
                text: "New OTP Account"
                iconSource: "/images/plus.svg"
                enabled: !page.isLocked
                onClicked: addDialog.open()
            }
            KyButton {
                objectName: "lockButton"
                visible: page.otpPinLen() > 0
                text: page.isLocked ? "Unlock" : "Lock"
                onClicked: page.isLocked ? page.startVerification(false) : page.lock()
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            Column {
                anchors.centerIn: parent
                visible: page.isLoading
                spacing: 8
                KyProgressRing { anchors.horizontalCenter: parent.horizontalCenter; width: 40; height: 40 }
                KyText { text: "Loading..." }
            }

            KyText {
                objectName: "stateText"
                anchors.centerIn: parent
                visible: !page.isLoading && (page.isLocked || page.shownItems.length === 0)
                text: page.isLocked ? "OTP Accounts have been locked, please unlock first." : "No data"
            }

            GridView {
                id: grid
                objectName: "accountGrid"
                anchors.fill: parent
                visible: !page.isLoading && !page.isLocked && page.shownItems.length > 0
                clip: true
                // Cards of 300 px, 20 px apart, when two fit in the row; a
                // narrower row (the default window) gets one column of
                // full-width cards, so the names are not cut.
                readonly property real columnGap: 20
                readonly property bool twoColumns: width >= 2 * (300 + columnGap)
                readonly property real cardWidth: twoColumns ? 300 : width
                cellWidth: twoColumns ? cardWidth + columnGap : width
                cellHeight: 95
                model: page.shownItems
                delegate: OTPCard {
                    width: grid.cardWidth
                    item: modelData
                    selected: index === page.selectedIndex
                    onClicked: page.cardClicked(index)
                    onDoubleClicked: page.cardDoubleClicked(index)
                    onCopyRequested: page.copyCode(index)
                    onDeleteRequested: page.requestDelete(index)
                }
            }
        }
    }

    Column {
        anchors.centerIn: parent
        width: parent.width * 0.8
        spacing: 16
        visible: page.needVerify
        KyText {
            objectName: "verifyPrompt"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "Before you can access the OTP accounts, you must first verify the OTP protection password."
        }
        KyButton {
            objectName: "verifyButton"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 120
            text: "Verify"
            onClicked: page.startVerification(false)
        }
    }

    TOTPAddView {
        id: addDialog
        objectName: "addDialog"
        onNotifyRefresh: page.load()
    }

    OTPDBClickView {
        id: touchPopup
        objectName: "touchPopup"
        onNotifyOTPCode: page.touchCodeArrived(code)
        onAbandoned: page.touchAbandoned()
    }

    // Asks for the OTP protection password, not the FIDO PIN.
    VerifyPinView {
        id: pinDialog
        objectName: "otpPinDialog"
        dialogTitle: "OTP Protection Password"
        editTips: "Current password"
        placeholderTips: "Input current password"
        dialogWidth: 360
        onPinVerified: page.verified(DeviceManager.otpVerifyPin(pin))
        onCancelVerify: page.needVerify = true
    }

    OTPVerifyOption {
        id: optionDialog
        objectName: "otpOptionDialog"
        onPasswordSelected: pinDialog.open()
        onFingerprintSelected: fpPopup.open()
    }

    FingerprintVerify {
        id: fpPopup
        objectName: "otpFpPopup"
        bOTPVerify: true
        onVerifyState: page.verified(state)
        onCancelVerify: page.needVerify = true
    }

    KyNewDialog {
        id: deleteConfirm
        objectName: "otpDeleteConfirm"
        property var item: null
        dialogTitle: "Warning"
        dialogMessage: "Do you want to delete this account?"
        positiveText: "OK"
        onAccepted: page.deleteAccount(item)
    }

    KyToast {
        id: toast
        objectName: "otpToast"
        backgroundColor: "#E6345D"
    }

    KyToast {
        id: cardToast
        objectName: "cardToast"
        backgroundColor: "#9E9E9E"
    }
}
