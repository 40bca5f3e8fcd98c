import QtQuick 2.15
import QtQuick.Controls 2.15
import QtTest 1.15
import Keystead 1.0

PageTestCase {
    name: "HotpAndProtection"

    function openHotp(otpInfo, numeric) {
        fresh()
        return openPage("Views/HOTPView.qml", deviceInfo({ otpInfo: otpInfo, useNumeric: numeric }))
    }

    function test_hotp_state_data() {
        return [ { tag: "set", hasConfig: 1, text: "HOTP secret has already been set.", reset: true },
                 { tag: "not set", hasConfig: 0, text: "HOTP secret has not been set yet", reset: false } ]
    }

    function test_hotp_state(data) {
        openHotp({ hasConfig: data.hasConfig }, 1)
        compare(object("seedStateText").text, data.text)
        compare(object("resetButton").visible, data.reset)
        verify(object("numericSwitch").checked)
    }

    function seedDialog() {
        mouseClick(object("configureButton"))
        var d = object("seedDialog")
        tryCompare(d, "opened", true)
        return d
    }

    // Each row: the dialog's settings, the auto-enter answer, the seed write answer.
    function test_seed_save_data() {
        return [
            { tag: "base32 6 enter", hex: false, digits: 0, enter: true, autoOk: true, flashOk: true,
              secret: "JBSWY3DP", auto: [[true]], flash: [["JBSWY3DP", false, 6]] },
            { tag: "hex 8 no enter", hex: true, digits: 1, enter: false, autoOk: true, flashOk: true,
              secret: "3132333435", auto: [[false]], flash: [["3132333435", true, 8]] },
            { tag: "auto enter refused", hex: false, digits: 0, enter: true, autoOk: false, flashOk: true,
              secret: "ABCD", auto: [[true]], flash: [["ABCD", false, 6]] },
            { tag: "write refused", hex: false, digits: 0, enter: true, autoOk: true, flashOk: false,
              secret: "ABCD", auto: [[true]], flash: [["ABCD", false, 6]] }
        ]
    }

    function test_seed_save(data) {
        openHotp({ hasConfig: 0 }, 0)
        DeviceManager.fakeSetResult("hotpSetAutoEnter", data.autoOk)
        DeviceManager.fakeSetResult("hotpFlashSeed", data.flashOk)
        var d = seedDialog()
        inside(d, "hexSwitch").checked = data.hex
        inside(d, "digitsCombo").currentIndex = data.digits
        inside(d, "enterSwitch").checked = data.enter
        verify(!inside(d, "writeButton").enabled)
        inside(d, "secretField").text = data.secret
        mouseClick(inside(d, "writeButton"))
        compare(calls("hotpSetAutoEnter"), data.auto)
        compare(calls("hotpFlashSeed"), data.flash)
        tryCompare(d, "opened", false)
        compare(page.bHasConfig, data.flashOk)
        compare(!!host.currentDeviceInfo.otpInfo.hasConfig, data.flashOk)
        // The seed does not wait in the field for the next opening.
        compare(inside(d, "secretField").text, "")
    }

    function test_seed_dialog_defaults_and_hex_switch() {
        openHotp({ hasConfig: 0 }, 0)
        var d = seedDialog()
        verify(!inside(d, "hexSwitch").checked)
        verify(inside(d, "enterSwitch").checked)
        compare(inside(d, "digitsCombo").currentText, "6")
        compare(inside(d, "secretField").placeholderText, "Base32 encoded")
        inside(d, "secretField").text = "ABCD"
        inside(d, "hexSwitch").checked = true
        compare(inside(d, "secretField").text, "")
        compare(inside(d, "secretField").placeholderText, "Hex string")
        inside(d, "secretField").text = "0102"
        inside(d, "hexSwitch").checked = false
        compare(inside(d, "secretField").text, "")
    }

    function test_generate_data() {
        return [ { tag: "answer", answer: "GEZDGNBV", shown: "GEZDGNBV" }, { tag: "failure", answer: "", shown: "typed" } ]
    }

    function test_generate(data) {
        openHotp({ hasConfig: 0 }, 0)
        DeviceManager.fakeSetResult("hotpGenSeed", data.answer)
        var d = seedDialog()
        inside(d, "hexSwitch").checked = true
        inside(d, "secretField").text = "typed"
        mouseClick(inside(d, "generateButton"))
        compare(calls("hotpGenSeed"), [[true]])
        compare(inside(d, "secretField").text, data.shown)
    }

    function test_delete_seed_data() {
        return [ { tag: "deleted", ok: true }, { tag: "refused", ok: false } ]
    }

    function test_delete_seed(data) {
        openHotp({ hasConfig: 1 }, 0)
        DeviceManager.fakeSetResult("hotpDeleteSeed", data.ok)
        mouseClick(object("resetButton"))
        var confirm = object("hotpDeleteConfirm")
        tryCompare(confirm, "opened", true)
        compare(confirm.dialogMessage, "Are you sure you want to delete the HID-HOTP seed? This will permanently delete the configuration.")
        mouseClick(inside(confirm, "positiveButton"))
        compare(callCount("hotpDeleteSeed"), 1)
        compare(page.bHasConfig, !data.ok)
    }

    function test_numeric_switch_not_moved_back() {
        openHotp({ hasConfig: 0 }, 0)
        DeviceManager.fakeSetResult("hotpSetNumeric", false)
        mouseClick(object("numericSwitch"))
        compare(calls("hotpSetNumeric"), [[true]])
        verify(object("numericSwitch").checked)
    }

    // OTP protection.

    function openProtection(pinLen, enableFP) {
        fresh()
        DeviceManager.fakeSetResult("otpGetFpState", { hasFp: 1, maxRetry: 5 })
        DeviceManager.fakeSetResult("otpGetFpAuthState", false)
        return openPage("Views/OTPProtection.qml", deviceInfo({ otpInfo: { pinLen: pinLen }, enableFP: enableFP }))
    }

    function fields() {
        return { current: object("currentField"), fresh: object("newField"), confirm: object("confirmField") }
    }

    function toastText() {
        return findChild(object("protectionToast"), "toastText").text
    }

    function test_protection_forms_data() {
        return [ { tag: "set", pinLen: 6, title: "Change protection password", state: "OTP Protection password has already been set. " },
                 { tag: "not set", pinLen: 0, title: "Set protection password", state: "OTP Protection password has not been set yet. " } ]
    }

    function test_protection_forms(data) {
        openProtection(data.pinLen, 1)
        compare(object("formTitle").text, data.title)
        compare(object("pinStateText").text, data.state)
        compare(object("currentField").visible, data.pinLen > 0)
        compare(object("removeButton").visible, data.pinLen > 0)
    }

    // Each row: the typed passwords; the toast; whether otpSetPin is called.
    function test_set_password_data() {
        return [
            { tag: "too short", fresh: "12345", confirm: "12345", toast: "The new password is too short. Minimum 6 characters required.", sent: [] },
            { tag: "mismatch", fresh: "123456", confirm: "123457", toast: "The PIN and confirmation do not match.", sent: [] },
            { tag: "good", fresh: "s3cret!", confirm: "s3cret!", toast: "", sent: [["s3cret!"]] }
        ]
    }

    function test_set_password(data) {
        openProtection(0, 0)
        DeviceManager.fakeSetResult("otpSetPin", true)
        var f = fields()
        f.fresh.text = data.fresh
        f.confirm.text = data.confirm
        mouseClick(object("saveButton"))
        compare(calls("otpSetPin"), data.sent)
        compare(f.fresh.text + f.confirm.text, "")
        if (data.toast !== "")
            compare(toastText(), data.toast)
        compare(page.pinHasSet, data.sent.length > 0)
        compare(host.currentDeviceInfo.otpInfo.pinLen, data.sent.length > 0 ? 1 : 0)
        if (data.sent.length > 0)
            compare(object("formTitle").text, "Change protection password")
    }

    function test_field_limit() {
        openProtection(0, 0)
        var f = fields()
        f.fresh.forceActiveFocus()
        for (var i = 0; i < 64; ++i)
            keyClick("a")
        compare(f.fresh.text.length, 63)
    }

    function test_change_password_clears_fields() {
        openProtection(6, 0)
        DeviceManager.fakeSetResult("otpChangePin", true)
        var f = fields()
        f.current.text = "oldpass"
        f.fresh.text = "newpass1"
        f.confirm.text = "newpass1"
        mouseClick(object("saveButton"))
        compare(calls("otpChangePin"), [["oldpass", "newpass1"]])
        compare(f.current.text + f.fresh.text + f.confirm.text, "")
    }

    function test_change_needs_current() {
        openProtection(6, 0)
        var f = fields()
        f.fresh.text = "newpass1"
        f.confirm.text = "newpass1"
        mouseClick(object("saveButton"))
        compare(callCount("otpChangePin"), 0)
    }

    // Each row: verification and deletion answers; whether the password is gone.
    function test_remove_password_data() {
        return [
            { tag: "removed", verify: true, del: true, deleteCalls: 1, removed: true },
            { tag: "wrong password", verify: false, del: true, deleteCalls: 0, removed: false },
            { tag: "delete refused", verify: true, del: false, deleteCalls: 1, removed: false }
        ]
    }

    function test_remove_password(data) {
        openProtection(6, 0)
        DeviceManager.fakeSetResult("otpVerifyPin", data.verify)
        DeviceManager.fakeSetResult("otpDeletePin", data.del)
        verify(!object("removeButton").enabled)
        fields().current.text = "oldpass"
        mouseClick(object("removeButton"))
        compare(calls("otpVerifyPin"), [["oldpass"]])
        compare(callCount("otpDeletePin"), data.deleteCalls)
        compare(page.pinHasSet, !data.removed)
        compare(host.currentDeviceInfo.otpInfo.pinLen, data.removed ? 0 : 6)
        compare(fields().current.text, "")
    }

    function test_fingerprint_binding() {
        openProtection(6, 1)
        tryCompare(page, "hasFp", true)
        verify(object("bindButton").visible)
        compare(object("bindButton").text, "Bind Fingerprint")
        verify(!object("bindButton").enabled)
        DeviceManager.fakeSetResult("otpSetFpAuthState", true)
        fields().current.text = "oldpass"
        mouseClick(object("bindButton"))
        compare(calls("otpSetFpAuthState"), [[true, "oldpass"]])
        compare(object("bindButton").text, "Unbind Fingerprint")
        fields().current.text = "oldpass"
        DeviceManager.fakeSetResult("otpSetFpAuthState", false)
        mouseClick(object("bindButton"))
        compare(calls("otpSetFpAuthState")[1], [false, "oldpass"])
        compare(object("bindButton").text, "Unbind Fingerprint")
    }

    function test_no_sensor_hides_binding() {
        openProtection(6, 0)
        wait(300)
        verify(!object("bindButton").visible)
        compare(callCount("otpGetFpState"), 0)
        compare(callCount("otpGetFpAuthState"), 0)
    }
}
