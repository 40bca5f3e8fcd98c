import QtQuick 2.15
import QtTest 1.15
import Keystead 1.0

WindowTestCase {
    name: "MainWindow"

    function init() {
        createWindow()
    }

    SignalSpy { id: infoSpy; signalName: "deviceInfoUpdated" }
    SignalSpy { id: refreshSpy; signalName: "needRefresh" }
    SignalSpy { id: expiredSpy; signalName: "otpVerifyExpired" }
    SignalSpy { id: toastShown; signalName: "shown" }

    function enterPin(pin) {
        var dialog = object("verifyPinDialog")
        findChild(dialog.contentItem, "pinField").text = pin
        mouseClick(findChild(dialog.contentItem, "confirmButton"))
        tryCompare(dialog, "opened", false)
    }

    function test_start_state() {
        compare(win.title, "Norvex Kelvane v2")
        compare(win.width, 600)
        compare(win.height, 500)
        compare(win.minimumWidth, 600)
        compare(win.maximumHeight, 1600)
        compare(win.currentPage, "welcome")
        compare(stack().depth, 1)
        compare(stack().currentItem.objectName, "homeView")
        verify(!object("otpButton").enabled)
        verify(!object("fidoButton").enabled)
        verify(!object("pivButton").enabled)
        verify(object("fileButton").enabled)
        verify(object("aboutButton").enabled)
        var file = openMenu("fileButton")
        verify(!menuEntry(file, "Device Settings").enabled)
        verify(!menuEntry(file, "Device Information").enabled)
        verify(menuEntry(file, "Exit").enabled)
    }

    function test_arrival_sets_flags_data() {
        return [
            { tag: "all on", info: {}, fido: true, fp: true, passkey: true, hotp: true },
            { tag: "no fido, fp, passkey, hotp",
              info: { enableFido: 0, enableFP: 0, enablePasskey: false, enableOTP: 0 },
              fido: false, fp: false, passkey: false, hotp: false }
        ]
    }

    function test_arrival_sets_flags(data) {
        infoSpy.target = win
        infoSpy.clear()
        DeviceManager.fakeSetResult("otpGetPinInfo", { ret: true, pinLen: 6 })
        connectKey(data.info)
        verify(win.isConnected)
        verify(win.hasDeviceInfo)
        compare(win.enableOTP, true)
        compare(win.enableFIDO, data.fido)
        compare(win.enableFP, data.fp)
        compare(win.enablePasskey, data.passkey)
        compare(win.enableHOTP, data.hotp)
        compare(win.enableOtpProtection, true)
        compare(infoSpy.count, 1)
        compare(win.currentDeviceInfo.devSn, "ND134A0001")
        compare(win.currentDeviceInfo.otpInfo.pinLen, 6)
        compare(DeviceManager.fakeCallCount("otpGetPinInfo"), 1)
        verify(object("otpButton").enabled)
        compare(object("fidoButton").enabled, data.fido)
    }

    function test_otp_protection_off_without_pin_info() {
        DeviceManager.fakeSetResult("otpGetPinInfo", { ret: false })
        connectKey()
        compare(win.enableOtpProtection, false)
        compare(win.currentDeviceInfo.otpInfo.pinLen, 0)
    }

    // The map is replaced, not edited, so bindings on it follow.
    function test_device_info_edits_reach_bindings() {
        var seen = []
        var watcher = Qt.createQmlObject(
            'import QtQuick 2.15; QtObject { property var w; property int pinLen: w && w.currentDeviceInfo.otpInfo ? w.currentDeviceInfo.otpInfo.pinLen : -1; property int verified: w && w.currentDeviceInfo.otpVerifyed !== undefined ? w.currentDeviceInfo.otpVerifyed : -1 }',
            win, "watcher")
        watcher.w = win
        DeviceManager.fakeSetResult("otpGetPinInfo", { ret: true, pinLen: 8 })
        connectKey()
        compare(watcher.pinLen, 8)
        DeviceManager.otpPinVerifyed(true)
        compare(watcher.verified, 1)
        DeviceManager.otpPinVerifyed(false)
        compare(watcher.verified, 0)
        watcher.destroy()
    }

    function test_removal_returns_home_and_forgets_pin() {
        connectKey()
        DeviceManager.pivDeviceChanged(true)
        win.passkeyKeepPIN = "123456"
        win.currentPage = "deviceSettings"
        tryCompare(stack(), "depth", 2)
        infoSpy.target = win
        infoSpy.clear()
        DeviceManager.deviceDisconnected()
        compare(win.currentPage, "welcome")
        tryCompare(stack(), "depth", 1)
        compare(win.isConnected, false)
        compare(win.hasDeviceInfo, false)
        compare(win.enableFIDO, false)
        compare(win.enableOTP, false)
        compare(win.enableOtpProtection, false)
        compare(win.passkeyKeepPIN, "")
        compare(Object.keys(win.currentDeviceInfo).length, 0)
        compare(infoSpy.count, 1)
        // Left as they were; their menus are closed off by the disabled buttons.
        compare(win.enablePIV, true)
        compare(win.enablePasskey, true)
        verify(!object("fidoButton").enabled)
    }

    function test_connected_and_piv_follow_signals() {
        DeviceManager.connectedChanged(true)
        compare(win.isConnected, true)
        DeviceManager.connectedChanged(false)
        compare(win.isConnected, false)
        DeviceManager.pivDeviceChanged(true)
        compare(win.enablePIV, true)
        verify(object("pivButton").enabled)
        DeviceManager.pivDeviceChanged(false)
        compare(win.enablePIV, false)
    }

    function test_navigation_depth() {
        connectKey()
        win.currentPage = "otpManagement"
        tryCompare(stack(), "depth", 2)
        compare(stack().currentItem.objectName, "otpManagement")
        // Choosing the current page again changes nothing.
        win.currentPage = "otpManagement"
        compare(stack().depth, 2)
        win.currentPage = "fidoSettings"
        tryCompare(stack(), "depth", 3)
        win.currentPage = "otpManagement"
        tryCompare(stack(), "depth", 4)
        compare(stack().currentItem.objectName, "otpManagement")
        win.currentPage = "deviceInfo"
        tryCompare(stack(), "depth", 1)
        compare(stack().currentItem.objectName, "homeView")
        // Unknown names show nothing.
        win.currentPage = "nowhere"
        compare(stack().depth, 1)
    }

    function test_menu_navigation() {
        connectKey()
        choose("fileButton", "Device Settings")
        compare(win.currentPage, "deviceSettings")
        tryCompare(stack(), "depth", 2)
        compare(stack().currentItem.objectName, "deviceSettings")
        choose("otpButton", "Accounts")
        compare(win.currentPage, "otpManagement")
        tryCompare(stack(), "depth", 3)
        choose("fileButton", "Device Information")
        compare(win.currentPage, "deviceInfo")
        tryCompare(stack(), "depth", 1)
    }

    function test_disabled_entries_do_nothing() {
        connectKey({ enableOTP: 0 })
        DeviceManager.fakeSetResult("otpGetPinInfo", { ret: false })
        var menu = openMenu("otpButton")
        verify(!menuEntry(menu, "HID-HOTP").enabled)
        mouseClick(menuEntry(menu, "HID-HOTP"))
        compare(win.currentPage, "welcome")
    }

    function test_pin_gate_without_pin() {
        connectKey({ fidoInfo: { pinFlag: 0 } })
        choose("fidoButton", "Passkey management")
        popupOpen("setPinFirstNotice")
        compare(object("setPinFirstNotice").dialogMessage, "Please set PIN first!")
        verify(!object("verifyPinDialog").opened)
        compare(win.currentPage, "welcome")
    }

    function test_pin_gate_verifies_and_keeps_pin() {
        connectKey()
        DeviceManager.fakeSetResult("verifyPin", true)
        choose("fidoButton", "Passkey management")
        var dialog = object("verifyPinDialog")
        popupOpen("verifyPinDialog")
        compare(win.verifyType, 1)
        keyClick("1"); keyClick("2"); keyClick("3"); keyClick("4")
        keyClick(Qt.Key_Return)
        tryCompare(win, "currentPage", "passkeyManagement")
        compare(DeviceManager.fakeCalls("verifyPin"), [["1234"]])
        compare(win.passkeyKeepPIN, "1234")
        verify(!dialog.opened)
        // With the PIN kept, the next visit asks nothing.
        win.currentPage = "welcome"
        choose("fidoButton", "Passkey management")
        tryCompare(win, "currentPage", "passkeyManagement")
        compare(DeviceManager.fakeCallCount("verifyPin"), 1)
    }

    function test_pin_gate_failure_then_no_pin() {
        connectKey()
        DeviceManager.fakeSetResult("verifyPin", false)
        choose("fidoButton", "Passkey management")
        popupOpen("verifyPinDialog")
        enterPin("0000")
        popupOpen("pinInvalidNotice")
        compare(object("pinInvalidNotice").dialogMessage, "PIN is invalid or PIN has been blocked!")
        compare(win.passkeyKeepPIN, "")
        wait(50)
        compare(win.currentPage, "welcome")
        object("pinInvalidNotice").close()
        // The set-PIN notice keeps its own text after a failure notice.
        win.setDeviceInfoValue(["fidoInfo", "pinFlag"], 0)
        choose("fidoButton", "Passkey management")
        popupOpen("setPinFirstNotice")
        compare(object("setPinFirstNotice").dialogMessage, "Please set PIN first!")
    }

    function test_cancelled_gate_then_later_request() {
        connectKey()
        DeviceManager.fakeSetResult("verifyPin", true)
        DeviceManager.fakeSetResult("hasToken", false)
        choose("fidoButton", "Passkey management")
        var dialog = object("verifyPinDialog")
        popupOpen("verifyPinDialog")
        mouseClick(findChild(dialog.contentItem, "closeButton"))
        tryCompare(dialog, "opened", false)
        choose("fidoButton", "Fingerprint management")
        popupOpen("verifyPinDialog")
        compare(win.verifyType, 2)
        enterPin("5678")
        tryCompare(win, "currentPage", "fingerprintManagement")
        wait(50)
        compare(DeviceManager.fakeCalls("verifyPin"), [["5678"]])
        compare(stack().depth, 2)
        compare(stack().currentItem.objectName, "fingerprintManagement")
    }

    function test_fingerprint_gate_with_token() {
        connectKey()
        DeviceManager.fakeSetResult("hasToken", true)
        choose("fidoButton", "Fingerprint management")
        tryCompare(win, "currentPage", "fingerprintManagement")
        compare(DeviceManager.fakeCallCount("verifyPin"), 0)
        verify(!object("verifyPinDialog").opened)
    }

    function test_fido_settings_admin_notice_data() {
        return [
            { tag: "external reader, not admin", tokenType: 4, isAdmin: false, notice: true },
            { tag: "external reader, admin", tokenType: 4, isAdmin: true, notice: false },
            { tag: "hid key, not admin", tokenType: 2, isAdmin: false, notice: false }
        ]
    }

    function test_fido_settings_admin_notice(data) {
        connectKey({ tokenType: data.tokenType, isAdmin: data.isAdmin })
        choose("fidoButton", "FIDO Settings")
        if (data.notice) {
            popupOpen("adminNotice")
            compare(object("adminNotice").dialogMessage,
                    "This feature is not supported, please try running this tool as administrator.")
            compare(win.currentPage, "welcome")
        } else {
            tryCompare(win, "currentPage", "fidoSettings")
            verify(!object("adminNotice").opened)
        }
    }

    function test_toast_colours_data() {
        return [
            { tag: "success", ok: true, colour: "#4caf50" },
            { tag: "failure", ok: false, colour: "#f44336" }
        ]
    }

    function test_toast_colours(data) {
        var toast = object("windowToast")
        DeviceManager.functionCalled("Changing PIN failed: wrong PIN", data.ok)
        tryCompare(toast, "showing", true)
        compare(toast.text, "Changing PIN failed: wrong PIN")
        compare(toast.duration, 2000)
        compare(String(toast.backgroundColor), data.colour)
    }

    // The result toast slides out from under the menu bar and rests below
    // it, so the bar stays readable and usable while a result shows.
    function test_toast_below_menu_bar() {
        var bar = object("menuBar")
        var barBottom = bar.mapToItem(null, 0, bar.height).y
        var area = object("toastArea")
        compare(area.mapToItem(null, 0, 0).y, barBottom)
        verify(area.clip)
        var toast = object("windowToast")
        toastShown.target = toast
        toastShown.clear()
        DeviceManager.functionCalled("Set successfully", true)
        toastShown.wait(2000)
        var box = findChild(toast, "toastBox")
        compare(box.mapToItem(null, 0, 0).y, barBottom + toast.topMargin)
        // A menu opened while the toast shows lies above it.
        var menu = openMenu("fileButton")
        verify(menu.z > area.z)
        menu.close()
    }

    // Each bar menu is as wide as its widest entry, at the smallest window.
    function test_menu_entries_are_not_cut_data() {
        return [
            { tag: "File", button: "fileButton" },
            { tag: "OTP", button: "otpButton" },
            { tag: "FIDO", button: "fidoButton" },
            { tag: "PIV", button: "pivButton" },
            { tag: "About", button: "aboutButton" }
        ]
    }

    function test_menu_entries_are_not_cut(data) {
        connectKey()
        DeviceManager.pivDeviceChanged(true)
        compare(win.width, win.minimumWidth)
        var menu = openMenu(data.button)
        for (var i = 0; i < menu.count; ++i) {
            var entry = menu.itemAt(i)
            if (entry.text === undefined || entry.text === "")
                continue
            verify(entry.width >= entry.implicitWidth, "\"" + entry.text + "\" is cut")
        }
        menu.close()
    }

    function test_external_device_notice() {
        DeviceManager.externalDeviceDetected()
        var notice = object("externalDeviceNotice")
        popupOpen("externalDeviceNotice")
        compare(notice.width, 350)
        compare(notice.dialogMessage, "Click \"OK\" to use external application for passkeys management.")
        notice.reject()
        compare(DeviceManager.fakeCallCount("launchBrimholt"), 0)
        DeviceManager.externalDeviceDetected()
        popupOpen("externalDeviceNotice")
        notice.accept()
        compare(DeviceManager.fakeCallCount("launchBrimholt"), 1)
    }

    function test_otp_verification_period() {
        connectKey()
        expiredSpy.target = win
        expiredSpy.clear()
        var timer = object("otpVerifyTimer")
        compare(timer.interval, 290000)
        verify(!timer.repeat)
        DeviceManager.otpPinVerifyed(true)
        compare(win.currentDeviceInfo.otpVerifyed, 1)
        verify(timer.running)
        timer.triggered()
        compare(win.currentDeviceInfo.otpVerifyed, 0)
        compare(expiredSpy.count, 1)
        DeviceManager.otpPinVerifyed(false)
        compare(win.currentDeviceInfo.otpVerifyed, 0)
    }

    function test_piv_reset_data() {
        return [
            { tag: "on the certificates page", page: "certificates", ok: true, refresh: 1 },
            { tag: "failed", page: "certificates", ok: false, refresh: 0 },
            { tag: "on another page", page: "otpManagement", ok: true, refresh: 0 }
        ]
    }

    function test_piv_reset(data) {
        connectKey()
        DeviceManager.pivDeviceChanged(true)
        DeviceManager.fakeSetResult("pivFormatDev", data.ok)
        win.currentPage = data.page
        tryCompare(stack(), "depth", 2)
        refreshSpy.target = win
        refreshSpy.clear()
        choose("pivButton", "Reset")
        var confirm = object("pivResetConfirm")
        popupOpen("pivResetConfirm")
        compare(confirm.height, 220)
        confirm.accept()
        compare(win.isLoading, true)
        verify(object("busyOverlay").visible)
        compare(object("busyText").text, "Stub is busy")
        tryCompare(win, "isLoading", false)
        compare(DeviceManager.fakeCallCount("pivFormatDev"), 1)
        compare(refreshSpy.count, data.refresh)
    }

    function test_busy_overlay_default_text() {
        win.isLoading = true
        compare(object("busyText").text, "Loading...")
        var overlay = object("busyOverlay")
        verify(overlay.visible)
        compare(overlay.width, win.width)
        compare(overlay.height, win.height)
        win.isLoading = false
        verify(!overlay.visible)
    }

    function test_missing_dialog_document_shows_strip() {
        win.openDialog("Views/NoSuchDialog.qml")
        var strip = object("loadFailure")
        verify(strip.visible)
        compare(strip.path, "Views/NoSuchDialog.qml")
    }

    function test_about_popup() {
        choose("aboutButton", "About Kelvane")
        popupOpen("aboutPopup")
        compare(object("aboutPopup").width, 320)
        compare(object("aboutPopup").height, 180)
    }

    function openOtpReset() {
        win.otpResetDocument = Qt.resolvedUrl("StubResetPopup.qml")
        choose("otpButton", "Reset")
        var confirm = object("otpResetConfirm")
        popupOpen("otpResetConfirm")
        compare(confirm.dialogMessage, "This will delete all your accounts. Continue?")
        compare(confirm.height, 220)
        confirm.accept()
        var popup = findChild(win, "stubResetPopup")
        verify(popup !== null)
        tryCompare(popup, "opened", true)
        return popup
    }

    function test_otp_reset_replaces_otp_page() {
        DeviceManager.fakeSetResult("otpGetPinInfo", { ret: true, pinLen: 6 })
        connectKey()
        win.currentPage = "otpProtection"
        tryCompare(stack(), "depth", 2)
        var before = stack().currentItem
        var popup = openOtpReset()
        popup.finishReset(true)
        compare(win.currentDeviceInfo.otpInfo.pinLen, 0)
        tryCompare(stack(), "busy", false)
        compare(stack().depth, 2)
        verify(stack().currentItem !== before)
        compare(stack().currentItem.objectName, "otpProtection")
    }

    function test_otp_reset_elsewhere_keeps_page() {
        DeviceManager.fakeSetResult("otpGetPinInfo", { ret: true, pinLen: 6 })
        connectKey()
        win.currentPage = "fidoSettings"
        tryCompare(stack(), "depth", 2)
        var before = stack().currentItem
        var popup = openOtpReset()
        popup.finishReset(true)
        compare(win.currentDeviceInfo.otpInfo.pinLen, 0)
        compare(stack().currentItem, before)
    }

    function test_otp_reset_cancelled_changes_nothing() {
        DeviceManager.fakeSetResult("otpGetPinInfo", { ret: true, pinLen: 6 })
        connectKey()
        var popup = openOtpReset()
        popup.close()
        compare(win.currentDeviceInfo.otpInfo.pinLen, 6)
    }

    function test_busy_overlay_swallows_input() {
        win.isLoading = true
        mouseClick(object("fileButton"))
        wait(50)
        verify(!object("fileButton").menu.opened)
        win.isLoading = false
        mouseClick(object("fileButton"))
        tryCompare(object("fileButton").menu, "opened", true)
    }

    function test_unblock_submenu_data() {
        return [
            { tag: "wide window: right of the menu", width: 800, right: true },
            { tag: "narrow window: left of the menu", width: 640, right: false }
        ]
    }

    function test_unblock_submenu(data) {
        win.width = data.width
        tryCompare(win.contentItem, "width", data.width)
        DeviceManager.pivDeviceChanged(true)
        var menu = openMenu("pivButton")
        var entry = menuEntry(menu, "Unblock PIN")
        mouseMove(entry, entry.width / 2, entry.height / 2)
        var sub = object("unblockMenu")
        tryCompare(sub, "opened", true)
        compare(sub.width, 200)
        compare(sub.height, 80)
        var menuLeft = menu.contentItem.mapToItem(null, 0, 0).x
        if (data.right)
            verify(sub.x > menuLeft)
        else
            verify(sub.x + sub.width <= menuLeft)
        // The PIV menu closing takes the submenu along.
        menu.close()
        tryCompare(sub, "visible", false)
    }

    function test_unblock_entry_opens_dialog_document() {
        DeviceManager.pivDeviceChanged(true)
        var menu = openMenu("pivButton")
        var entry = menuEntry(menu, "Unblock PIN")
        mouseMove(entry, entry.width / 2, entry.height / 2)
        var sub = object("unblockMenu")
        tryCompare(sub, "opened", true)
        var row = findChild(sub.contentItem, "unblockWithPuk")
        mouseClick(row)
        tryCompare(sub, "visible", false)
        var dialog = win.pivUnblockDialog
        verify(dialog !== null)
        tryCompare(dialog, "opened", true)
        verify(dialog.pukMode)
        compare(findChild(dialog.contentItem, "titleText").text, "Unblock with PUK")
        verify(!object("loadFailure").visible)
        dialog.close()
    }
}
