import QtQuick 2.15
import QtQuick.Controls 2.15
import QtTest 1.15
import Keystead 1.0

PageTestCase {
    name: "FidoView"

    function openFido(fido, extra) {
        fresh()
        var overrides = { fidoInfo: fido }
        for (var k in extra || {})
            overrides[k] = extra[k]
        return openPage("Views/FidoView.qml", deviceInfo(overrides))
    }

    function test_pin_state_texts_data() {
        return [ { tag: "with PIN", pinFlag: 1, text: "Your FIDO Key already has a PIN set, you can", button: "Change PIN" },
                 { tag: "without PIN", pinFlag: 0, text: "Your FIDO key does not have a PIN set, you can", button: "Set PIN" } ]
    }

    function test_pin_state_texts(data) {
        openFido({ pinFlag: data.pinFlag, alwaysUv: 0 })
        compare(object("pinStateText").text, data.text)
        compare(object("pinButton").text, data.button)
    }

    function test_reads_key_settings() {
        fresh()
        DeviceManager.fakeSetResult("fidoGetMinPinLen", 8)
        DeviceManager.fakeSetResult("fidoGetMixMinPinLen", 30)
        openPage("Views/FidoView.qml", deviceInfo({ fidoInfo: { pinFlag: 1, alwaysUv: 0x21 } }))
        verify(object("uvSwitch").checked)
        compare(object("numCombo").currentText, "8")
        // Not a choice: the selection stays at its first entry.
        compare(object("mixCombo").currentText, "10")
        compare(object("mixCombo").count, 15)
        compare(object("numCombo").count, 13)
    }

    function test_admin_card_data() {
        return [ { tag: "admin", admin: true, opacity: 1.0 }, { tag: "user", admin: false, opacity: 0.5 } ]
    }

    function test_admin_card(data) {
        openFido({ pinFlag: 1, alwaysUv: 0 }, { isAdmin: data.admin })
        compare(object("adminCard").enabled, data.admin)
        compare(object("adminCard").opacity, data.opacity)
    }

    function pinDialogFields(d) {
        return { current: inside(d, "currentField"), fresh: inside(d, "newField"), confirm: inside(d, "confirmField") }
    }

    function test_change_pin() {
        openFido({ pinFlag: 1, alwaysUv: 0 })
        host.passkeyKeepPIN = "1234"
        DeviceManager.fakeSetResult("changePin", true)
        mouseClick(object("pinButton"))
        var d = object("fidoPinDialog")
        tryCompare(d, "opened", true)
        compare(inside(d, "titleText").text, "Change User PIN")
        var f = pinDialogFields(d)
        verify(f.current.visible)
        verify(f.current.activeFocus)
        f.current.text = "1234"
        f.fresh.text = "5678"
        f.confirm.text = "5678"
        keyClick(Qt.Key_Return)
        compare(calls("changePin"), [["1234", "5678"]])
        tryCompare(d, "opened", false)
        compare(host.passkeyKeepPIN, "")
        compare(host.currentDeviceInfo.fidoInfo.pinFlag, 1)
        compare(f.current.text + f.fresh.text + f.confirm.text, "")
    }

    function test_set_pin_mismatch_sends_nothing() {
        openFido({ pinFlag: 0, alwaysUv: 0 })
        mouseClick(object("pinButton"))
        var d = object("fidoPinDialog")
        tryCompare(d, "opened", true)
        compare(inside(d, "titleText").text, "Set User PIN")
        var f = pinDialogFields(d)
        verify(!f.current.visible)
        verify(f.fresh.activeFocus)
        verify(!inside(d, "okButton").enabled)
        f.fresh.text = "123456"
        f.confirm.text = "654321"
        mouseClick(inside(d, "okButton"))
        compare(inside(d, "statusText").text, "The PIN and the confirmation do not match")
        compare(f.fresh.text + f.confirm.text, "")
        verify(d.opened)
        compare(callCount("setPin"), 0)
        // The rule says the message empties itself after 3 s.
        tryCompare(inside(d, "statusText"), "text", "", 5000)
    }

    function test_set_pin_outcomes_data() {
        return [ { tag: "accepted", ok: true }, { tag: "refused", ok: false } ]
    }

    function test_set_pin_outcomes(data) {
        openFido({ pinFlag: 0, alwaysUv: 0 })
        host.passkeyKeepPIN = "kept"
        DeviceManager.fakeSetResult("setPin", data.ok)
        mouseClick(object("pinButton"))
        var d = object("fidoPinDialog")
        tryCompare(d, "opened", true)
        var f = pinDialogFields(d)
        f.fresh.text = "123456"
        f.confirm.text = "123456"
        mouseClick(inside(d, "okButton"))
        compare(calls("setPin"), [["123456"]])
        tryCompare(d, "opened", false)
        compare(page.bHasPin, data.ok)
        compare(host.passkeyKeepPIN, data.ok ? "" : "kept")
        compare(f.fresh.text + f.confirm.text, "")
    }

    function test_secret_fields_cleared_on_cancel() {
        openFido({ pinFlag: 1, alwaysUv: 0 })
        mouseClick(object("pinButton"))
        var d = object("fidoPinDialog")
        tryCompare(d, "opened", true)
        var f = pinDialogFields(d)
        f.current.text = "1111"
        f.fresh.text = "2222"
        mouseClick(inside(d, "cancelButton"))
        tryCompare(d, "opened", false)
        compare(f.current.text + f.fresh.text + f.confirm.text, "")
        compare(callCount("changePin"), 0)
    }

    function test_settings_need_pin_first_data() {
        return [ { tag: "alphanumeric", button: "mixButton" }, { tag: "numeric", button: "numButton" } ]
    }

    function test_settings_need_pin_first(data) {
        openFido({ pinFlag: 0, alwaysUv: 0 })
        mouseClick(object(data.button))
        tryCompare(object("setPinNotice"), "opened", true)
        compare(object("setPinNotice").dialogMessage, "Please set a PIN first")
        verify(!object("fidoVerifyDialog").opened)
    }

    // Each row: the row's button, the verification answer, and the call expected.
    function test_min_length_data() {
        return [
            { tag: "alphanumeric", button: "mixButton", combo: "mixCombo", index: 2, ok: true,
              method: "fidoSetMixMinPinLen", value: 12 },
            { tag: "numeric", button: "numButton", combo: "numCombo", index: 4, ok: true,
              method: "fidoSetMinPinLen", value: 10 },
            { tag: "refused PIN", button: "numButton", combo: "numCombo", index: 4, ok: false,
              method: "fidoSetMinPinLen", value: null }
        ]
    }

    function test_min_length(data) {
        openFido({ pinFlag: 1, alwaysUv: 0 })
        DeviceManager.fakeSetResult("verifyPinWithPermission", data.ok)
        object(data.combo).currentIndex = data.index
        mouseClick(object(data.button))
        var v = object("fidoVerifyDialog")
        tryCompare(v, "opened", true)
        v.pinVerified("9999")
        compare(calls("verifyPinWithPermission"), [["9999"]])
        compare(calls(data.method), data.value === null ? [] : [[data.value]])
        compare(callCount("fidoSetUv"), 0)
    }

    function test_uv_without_pin_data() {
        return [ { tag: "accepted", ok: true, checked: true }, { tag: "refused", ok: false, checked: false } ]
    }

    function test_uv_without_pin(data) {
        openFido({ pinFlag: 0, alwaysUv: 0 })
        DeviceManager.fakeSetResult("fidoSetUv", data.ok)
        mouseClick(object("uvSwitch"))
        compare(calls("fidoSetUv"), [[false]])
        compare(object("uvSwitch").checked, data.checked)
        verify(!object("fidoVerifyDialog").opened)
    }

    // Each row: verification answer, set answer, dialog closed by "×"; switch at the end.
    function test_uv_with_pin_data() {
        return [
            { tag: "done", verify: true, set: true, cancel: false, checked: true, uvCalls: [[true]] },
            { tag: "set refused", verify: true, set: false, cancel: false, checked: false, uvCalls: [[true]] },
            { tag: "PIN refused", verify: false, set: true, cancel: false, checked: false, uvCalls: [] },
            { tag: "closed", verify: true, set: true, cancel: true, checked: false, uvCalls: [] }
        ]
    }

    function test_uv_with_pin(data) {
        openFido({ pinFlag: 1, alwaysUv: 0 })
        DeviceManager.fakeSetResult("verifyPinWithPermission", data.verify)
        DeviceManager.fakeSetResult("fidoSetUv", data.set)
        mouseClick(object("uvSwitch"))
        var v = object("fidoVerifyDialog")
        tryCompare(v, "opened", true)
        if (data.cancel) {
            mouseClick(inside(v, "closeButton"))
        } else {
            v.pinVerified("1234")
        }
        compare(calls("fidoSetUv"), data.uvCalls)
        compare(object("uvSwitch").checked, data.checked)
    }

    function openReset() {
        mouseClick(object("resetButton"))
        var confirm = object("fidoResetConfirm")
        tryCompare(confirm, "opened", true)
        compare(confirm.dialogMessage, "This will delete all your FIDO credentials, are you sure you want to continue?")
        compare(confirm.height, 200)
        mouseClick(inside(confirm, "positiveButton"))
        var popup = object("resetFidoPopup")
        tryCompare(popup, "opened", true)
        compare(inside(popup, "statusText").text, "Please touch the key.")
        var manager = object("resetManager")
        compare(manager.fakeStartCount(), 1)
        return { popup: popup, manager: manager }
    }

    // Each row: how the reset ends; whether the page forgets the PIN.
    function test_reset_outcomes_data() {
        return [
            { tag: "success", end: "finish", result: 1, resetDone: true, cancels: 0 },
            { tag: "failure", end: "finish", result: 0, resetDone: false, cancels: 0 },
            { tag: "error", end: "error", result: 0, resetDone: false, cancels: 0 },
            { tag: "closed by user", end: "close", result: 0, resetDone: false, cancels: 1 }
        ]
    }

    function test_reset_outcomes(data) {
        openFido({ pinFlag: 1, alwaysUv: 0 })
        host.passkeyKeepPIN = "1234"
        var r = openReset()
        if (data.end === "finish")
            r.manager.fakeFinish(data.result)
        else if (data.end === "error")
            r.manager.fakeError("Operation cancelled")
        else
            mouseClick(inside(r.popup, "closeButton"))
        tryCompare(r.popup, "opened", false)
        compare(r.manager.fakeCancelCount(), data.cancels)
        compare(page.bHasPin, !data.resetDone)
        compare(host.passkeyKeepPIN, data.resetDone ? "" : "1234")
        compare(host.currentDeviceInfo.fidoInfo.pinFlag, data.resetDone ? 0 : 1)
    }

    function test_reset_popup_closed_otherwise_cancels() {
        openFido({ pinFlag: 1, alwaysUv: 0 })
        var r = openReset()
        r.popup.close()
        tryCompare(r.popup, "opened", false)
        compare(r.manager.fakeCancelCount(), 1)
    }

    function test_device_info_update_reads_again() {
        openFido({ pinFlag: 0, alwaysUv: 0 })
        verify(!page.bHasPin)
        host.setDeviceInfoValue(["fidoInfo", "pinFlag"], 1)
        host.deviceInfoUpdated()
        verify(page.bHasPin)
    }
}
