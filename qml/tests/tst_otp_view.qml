import QtQuick 2.15
import QtQuick.Controls 2.15
import QtTest 1.15
import Keystead 1.0

PageTestCase {
    name: "OTPView"

    function account(name, issuer, otp, step, type, extra) {
        var a = { custName: name, issuer: issuer, otp: otp, step: step, type: type, digits: otp.length || 6,
                  needTouch: otp === "", max: 32 }
        for (var k in extra || {})
            a[k] = extra[k]
        return a
    }

    function accounts() {
        return [ account("alice", "Acme", "123456", 30, 1),
                 account("bob", "Bank", "", 30, 1),
                 account("carol", "Mail", "87654321", 60, 1),
                 account("dave", "Vpn", "", 0, 0) ]
    }

    function clockAt(second) {
        return function () { return new Date(2026, 0, 1, 12, 0, second) }
    }

    function openOtp(list, info, setup) {
        fresh()
        DeviceManager.fakeSetResult("readAccounts", list)
        openPage("Views/OTPView.qml", info || deviceInfo({}), setup, { clock: clockAt(15) })
        // The test drives the ticks itself.
        object("periodicTimer").running = false
        tryVerify(function () { return callCount("readAccounts") === 1 && !page.isLoading }, 2000)
        return page
    }

    function grid() {
        var g = object("accountGrid")
        waitForRendering(g)
        return g
    }

    function test_items_and_codes() {
        openOtp(accounts())
        compare(page.allItems.length, 4)
        compare(page.allItems[0].name, "Acme(alice)")
        compare(page.maxCount, 32)
        compare(object("countTag").leftText, "4/32 used")
        var g = grid()
        compare(findChild(g.itemAtIndex(0), "codeText").text, "123 456")
        compare(findChild(g.itemAtIndex(1), "codeText").text, "*** ***")
        compare(findChild(g.itemAtIndex(2), "codeText").text, "8765 4321")
        verify(findChild(g.itemAtIndex(0), "countdownRing").visible)
        verify(String(findChild(g.itemAtIndex(1), "stateImage").source).endsWith("touch.svg"))
        verify(String(findChild(g.itemAtIndex(3), "stateImage").source).endsWith("refresh.svg"))
    }

    // At the default window the page is 600 px wide: one column of cards
    // that show the whole name; a wider page puts two 300 px cards side by side.
    function test_card_layout_data() {
        return [
            { tag: "default window", width: 600, cardWidth: 560, secondX: 0, secondY: 95 },
            { tag: "wide window", width: 720, cardWidth: 300, secondX: 320, secondY: 0 }
        ]
    }

    function test_card_layout(data) {
        fresh()
        DeviceManager.fakeSetResult("readAccounts", [account("alice@example.org", "Example", "492039", 30, 1),
                                                     account("admin", "VPN", "81234567", 60, 1)])
        openPage("Views/OTPView.qml", deviceInfo({}), null, { clock: clockAt(15), width: data.width })
        object("periodicTimer").running = false
        tryVerify(function () { return callCount("readAccounts") === 1 && !page.isLoading }, 2000)
        var g = grid()
        var first = g.itemAtIndex(0)
        compare(first.width, data.cardWidth)
        compare(g.itemAtIndex(1).x, data.secondX)
        compare(g.itemAtIndex(1).y, data.secondY)
        var name = findChild(first, "nameText")
        compare(name.text, "Example(alice@example.org)")
        if (data.width === 600)
            verify(!name.truncated, "the name is cut at the default window")
    }

    function test_no_accounts() {
        openOtp([])
        compare(object("countTag").leftText, "0/0 used")
        compare(object("stateText").text, "No data")
    }

    // Each row: the accounts' periods, the second, whether a reload follows.
    function test_reload_rule_data() {
        return [
            { tag: "60s at 0", periods: [60], second: 0, reload: true },
            { tag: "60s at 30", periods: [60], second: 30, reload: false },
            { tag: "mixed at 30", periods: [60, 30], second: 30, reload: true },
            { tag: "mixed at 29", periods: [60, 30], second: 29, reload: false }
        ]
    }

    function test_reload_rule(data) {
        openOtp(data.periods.map(function (p, i) { return account("a" + i, "I", "123456", p, 1) }))
        page.clock = clockAt(data.second)
        page.tick()
        tryVerify(function () { return !page.isLoading })
        compare(callCount("readAccounts"), data.reload ? 2 : 1)
        // A second tick in the same second does not reload again.
        page.tick()
        tryVerify(function () { return !page.isLoading })
        compare(callCount("readAccounts"), data.reload ? 2 : 1)
    }

    function test_no_reload_while_hidden_or_locked() {
        openOtp(accounts())
        page.clock = clockAt(0)
        page.visible = false
        page.tick()
        page.visible = true
        page.isLocked = true
        page.tick()
        page.isLocked = false
        page.needVerify = true
        page.tick()
        compare(callCount("readAccounts"), 1)
    }

    function test_double_click_with_code_copies() {
        openOtp(accounts())
        page.cardDoubleClicked(0)
        compare(calls("copyToClipboard"), [["123456"]])
        compare(findChild(object("otpToast"), "toastText").text, "OTP copied to clipboard")
    }

    function test_copy_menu_strips_blanks() {
        openOtp([account("x", "Y", "123 456", 30, 1)])
        page.copyCode(0)
        compare(calls("copyToClipboard"), [["123456"]])
    }

    function test_click_without_code_hints() {
        openOtp(accounts())
        page.cardClicked(1)
        compare(page.selectedIndex, 1)
        compare(findChild(object("otpToast"), "toastText").text, "Double click to press the button!")
    }

    function touch(index) {
        page.cardDoubleClicked(index)
        var popup = object("touchPopup")
        tryCompare(popup, "opened", true)
        return { popup: popup, manager: object("refreshManager") }
    }

    function test_touch_code_arrives() {
        openOtp(accounts())
        var t = touch(1)
        compare(t.manager.fakeStartArgs(0).slice(1), ["bob", "Bank", 30])
        verify(page.bStopRefresh)
        t.manager.fakeFinish("112233")
        tryCompare(t.popup, "opened", false)
        verify(!page.bStopRefresh)
        compare(page.allItems[1].code, "112233")
        compare(page.shownItems[1].code, "112233")
        compare(findChild(grid().itemAtIndex(1), "codeText").text, "112 233")
        compare(callCount("readAccounts"), 1)
    }

    function test_touch_event_based_uses_period_zero() {
        openOtp(accounts())
        var t = touch(3)
        compare(t.manager.fakeStartArgs(0).slice(1), ["dave", "Vpn", 0])
        t.manager.fakeFinish("")
        tryCompare(t.popup, "opened", false)
    }

    function test_reload_due_during_touch_follows_code() {
        openOtp(accounts())
        var t = touch(1)
        page.clock = clockAt(30)
        page.tick()
        compare(callCount("readAccounts"), 1)
        verify(page.bForceRefresh)
        t.manager.fakeFinish("445566")
        tryVerify(function () { return callCount("readAccounts") === 2 && !page.isLoading })
        compare(page.allItems[1].code, "445566")
        verify(!page.bForceRefresh)
    }

    function test_touch_popup_can_be_closed() {
        openOtp(accounts())
        var t = touch(1)
        page.clock = clockAt(0)
        page.tick()
        mouseClick(inside(t.popup, "closeButton"))
        tryCompare(t.popup, "opened", false)
        verify(!page.bStopRefresh)
        // The missed reload runs; a late code is dropped.
        tryVerify(function () { return callCount("readAccounts") === 2 && !page.isLoading })
        t.manager.fakeFinish("999999")
        compare(page.allItems[1].code, "")
    }

    function test_delete_account() {
        openOtp(accounts())
        DeviceManager.fakeSetResult("deleteAccount", true)
        page.requestDelete(2)
        var confirm = object("otpDeleteConfirm")
        tryCompare(confirm, "opened", true)
        compare(confirm.dialogMessage, "Do you want to delete this account?")
        mouseClick(inside(confirm, "positiveButton"))
        compare(calls("deleteAccount"), [["carol", "Mail"]])
        tryVerify(function () { return callCount("readAccounts") === 2 })
    }

    function test_search() {
        openOtp(accounts())
        object("searchField").text = "  BANK "
        compare(page.shownItems.length, 1)
        compare(page.shownItems[0].account, "bob")
        compare(page.selectedIndex, 0)
    }

    function lockedInfo() {
        return deviceInfo({ otpInfo: { pinLen: 6 } })
    }

    // Each row: fingerprint state, bound, password set; what opens.
    function test_verification_method_data() {
        return [
            { tag: "both", hasFp: 1, bound: true, pinLen: 6, opens: "otpOptionDialog" },
            { tag: "fingerprint only", hasFp: 1, bound: true, pinLen: 0, opens: "otpFpPopup" },
            { tag: "password only", hasFp: 0, bound: true, pinLen: 6, opens: "otpPinDialog" },
            { tag: "fingerprint not bound", hasFp: 1, bound: false, pinLen: 6, opens: "otpPinDialog" }
        ]
    }

    function test_verification_method(data) {
        openOtp(accounts())
        host.setDeviceInfoValue(["otpInfo", "pinLen"], data.pinLen)
        DeviceManager.fakeSetResult("otpGetFpState", { hasFp: data.hasFp, maxRetry: 5 })
        DeviceManager.fakeSetResult("otpGetFpAuthState", data.bound)
        page.startVerification(false)
        tryCompare(object(data.opens), "opened", true)
    }

    function test_opening_asks_for_password() {
        fresh()
        DeviceManager.fakeSetResult("readAccounts", accounts())
        openPage("Views/OTPView.qml", lockedInfo(), null, { clock: clockAt(15) })
        verify(page.needVerify)
        verify(object("verifyPrompt").visible)
        compare(object("verifyPrompt").text, "Before you can access the OTP accounts, you must first verify the OTP protection password.")
        var pin = object("otpPinDialog")
        tryCompare(pin, "opened", true)
        // It asks for the OTP protection password, not for a PIN.
        compare(pin.dialogTitle, "OTP Protection Password")
        compare(pin.editTips, "Current password")
        compare(pin.placeholderTips, "Input current password")
        verify(!findChild(pin.contentItem, "titleText").truncated, "the title is cut")
        DeviceManager.fakeSetResult("otpVerifyPin", false)
        pin.pinVerified("wrong1")
        verify(page.needVerify)
        compare(callCount("readAccounts"), 0)
        DeviceManager.fakeSetResult("otpVerifyPin", true)
        page.startVerification(false)
        tryCompare(pin, "opened", true)
        pin.pinVerified("right1")
        verify(!page.needVerify)
        tryVerify(function () { return callCount("readAccounts") === 1 })
        compare(calls("otpVerifyPin"), [["wrong1"], ["right1"]])
    }

    function test_verified_session_loads_at_once() {
        openOtp(accounts(), deviceInfo({ otpInfo: { pinLen: 6 }, otpVerifyed: 1 }))
        verify(!page.needVerify)
    }

    function test_fingerprint_verification_outcomes() {
        fresh()
        DeviceManager.fakeSetResult("otpGetFpState", { hasFp: 1 })
        DeviceManager.fakeSetResult("otpGetFpAuthState", true)
        openPage("Views/OTPView.qml", deviceInfo({}), null, { clock: clockAt(15) })
        page.startVerification(false)
        var fp = object("otpFpPopup")
        tryCompare(fp, "opened", true)
        compare(object("otpVerifyManager").fakeStartCount(), 1)
        object("otpVerifyManager").fakeFinish(0)
        tryCompare(fp, "opened", false, 4000)
        verify(!page.needVerify)
    }

    function test_session_expired_data() {
        return [ { tag: "visible", visible: true, prompts: true }, { tag: "hidden", visible: false, prompts: false } ]
    }

    function test_session_expired(data) {
        openOtp(accounts())
        page.visible = data.visible
        DeviceManager.otpPinSessionExpired()
        compare(page.needVerify, data.prompts)
        // No method found: the PIN dialog opens anyway.
        compare(object("otpPinDialog").opened || object("otpPinDialog").visible, data.prompts)
    }

    function test_verify_expired_shows_prompt_only() {
        openOtp(accounts())
        host.otpVerifyExpired()
        verify(page.needVerify)
        verify(!object("otpPinDialog").opened)
    }

    function test_lock_data() {
        return [ { tag: "locked", ok: true, text: "OTP locked successfully" },
                 { tag: "refused", ok: false, text: "OTP lock failed" } ]
    }

    function test_lock(data) {
        openOtp(accounts(), deviceInfo({ otpInfo: { pinLen: 6 }, otpVerifyed: 1 }))
        DeviceManager.fakeSetResult("otpLock", data.ok)
        verify(object("lockButton").visible)
        mouseClick(object("lockButton"))
        compare(page.isLocked, data.ok)
        compare(findChild(object("otpToast"), "toastText").text, data.text)
        if (data.ok) {
            compare(object("stateText").text, "OTP Accounts have been locked, please unlock first.")
            compare(object("lockButton").text, "Unlock")
            verify(!object("addButton").enabled)
        }
    }

    function test_lock_hidden_without_password() {
        openOtp(accounts())
        verify(!object("lockButton").visible)
    }
}
