import QtQuick 2.15
import QtTest 1.15
import Keystead 1.0

WindowTestCase {
    name: "SettingsView"

    property var page: null

    function openSettings(overrides, appletSet, appletState) {
        DeviceManager.fakeSetResult("enableAppletSet", appletSet === undefined ? true : appletSet)
        DeviceManager.fakeSetResult("getAppletState", appletState || { ret: true, enablePivNFC: true,
                                    enablePGPNFC: false, enablePivUSB: false, enablePGPUSB: true })
        connectKey(overrides)
        win.currentPage = "deviceSettings"
        tryCompare(stack(), "depth", 2)
        tryCompare(stack(), "busy", false)
        page = stack().currentItem
        compare(page.objectName, "deviceSettings")
    }

    function sw(name) {
        var s = findChild(page, name)
        verify(s !== null, "no switch " + name)
        return s
    }

    function init() {
        createWindow()
    }

    function test_channels_read_data() {
        return [
            { tag: "fido and otp, ccid on", channel: 0x07, ccid: 0x81, fido: true, otp: true, ccidShown: true, ccidOn: true },
            { tag: "fido only, ccid off", channel: 0x01, ccid: 0x80, fido: true, otp: false, ccidShown: true, ccidOn: false },
            { tag: "otp only, ccid not switchable", channel: 0x02, ccid: 0x01, fido: false, otp: true, ccidShown: false, ccidOn: false },
            { tag: "high nibble not 8", channel: 0x03, ccid: 0x91, fido: true, otp: true, ccidShown: false, ccidOn: false }
        ]
    }

    function test_channels_read(data) {
        openSettings({ supportChannel: data.channel, enableCCID: data.ccid })
        compare(sw("fidoSwitch").checked, data.fido)
        compare(sw("hotpSwitch").checked, data.otp)
        compare(sw("ccidSwitch").visible, data.ccidShown)
        compare(sw("ccidSwitch").checked, data.ccidOn)
    }

    function test_channel_apply_data() {
        return [
            { tag: "all on", ccid: 0x81, fido: true, otp: true, ccidOn: true, args: [1, 1, 1] },
            { tag: "otp off", ccid: 0x81, fido: true, otp: false, ccidOn: true, args: [1, 0, 1] },
            { tag: "ccid only", ccid: 0x81, fido: false, otp: false, ccidOn: true, args: [0, 0, 1] },
            { tag: "ccid hidden", ccid: 0x00, fido: true, otp: false, ccidOn: false, args: [1, 0, -1] }
        ]
    }

    function test_channel_apply(data) {
        openSettings({ supportChannel: 0x07, enableCCID: data.ccid })
        DeviceManager.fakeSetResult("fidoSetting", true)
        sw("fidoSwitch").checked = data.fido
        sw("hotpSwitch").checked = data.otp
        if (sw("ccidSwitch").visible)
            sw("ccidSwitch").checked = data.ccidOn
        mouseClick(findChild(page, "channelApply"))
        compare(DeviceManager.fakeCalls("fidoSetting"), [data.args])
        verify(!findChild(page, "allOffNotice").opened)
    }

    function test_all_channels_off_data() {
        return [
            { tag: "ccid hidden counts as off", ccid: 0x01 },
            { tag: "ccid shown and off", ccid: 0x80 }
        ]
    }

    function test_all_channels_off(data) {
        openSettings({ supportChannel: 0x03, enableCCID: data.ccid })
        sw("fidoSwitch").checked = false
        sw("hotpSwitch").checked = false
        sw("ccidSwitch").checked = false
        mouseClick(findChild(page, "channelApply"))
        var notice = findChild(page, "allOffNotice")
        tryCompare(notice, "opened", true)
        compare(notice.dialogTitle, "Warning")
        compare(notice.dialogMessage, "You cannot disable all channels!")
        compare(DeviceManager.fakeCallCount("fidoSetting"), 0)
    }

    function test_failed_channel_write_restores() {
        openSettings({ supportChannel: 0x03, enableCCID: 0x81 })
        DeviceManager.fakeSetResult("fidoSetting", false)
        sw("hotpSwitch").checked = false
        sw("ccidSwitch").checked = false
        mouseClick(findChild(page, "channelApply"))
        compare(DeviceManager.fakeCalls("fidoSetting"), [[1, 0, 0]])
        compare(sw("hotpSwitch").checked, true)
        compare(sw("ccidSwitch").checked, true)
    }

    function test_device_info_update_rereads_channels() {
        openSettings({ supportChannel: 0x01, enableCCID: 0x00 })
        compare(sw("hotpSwitch").checked, false)
        var info = baseInfo({ supportChannel: 0x03, enableCCID: 0x81 })
        DeviceManager.deviceConnected(info)
        compare(sw("hotpSwitch").checked, true)
        compare(sw("ccidSwitch").visible, true)
    }

    function test_applets_read() {
        openSettings({})
        verify(findChild(page, "appletCard").visible)
        compare(sw("usbPgpSwitch").checked, true)
        compare(sw("usbPivSwitch").checked, false)
        compare(sw("nfcPgpSwitch").checked, false)
        compare(sw("nfcPivSwitch").checked, true)
    }

    function test_applets_hidden_without_switching() {
        openSettings({}, false)
        verify(!findChild(page, "appletCard").visible)
        compare(DeviceManager.fakeCallCount("getAppletState"), 0)
    }

    function test_missing_keys_read_as_off() {
        openSettings({}, true, { ret: true, enablePGPUSB: true })
        compare(sw("usbPgpSwitch").checked, true)
        compare(sw("usbPivSwitch").checked, false)
        compare(sw("nfcPivSwitch").checked, false)
    }

    function test_applet_apply_data() {
        return [
            { tag: "all on", usbPgp: true, usbPiv: true, nfcPgp: true, nfcPiv: true, piv: 0, pgp: 0 },
            { tag: "piv off everywhere", usbPgp: true, usbPiv: false, nfcPgp: true, nfcPiv: false, piv: 3, pgp: 0 },
            { tag: "pgp off on nfc", usbPgp: true, usbPiv: true, nfcPgp: false, nfcPiv: true, piv: 0, pgp: 1 },
            { tag: "pgp off on usb, piv off on nfc", usbPgp: false, usbPiv: true, nfcPgp: true, nfcPiv: false, piv: 1, pgp: 2 }
        ]
    }

    function test_applet_apply(data) {
        openSettings({})
        DeviceManager.fakeSetResult("setAppletState", true)
        sw("usbPgpSwitch").checked = data.usbPgp
        sw("usbPivSwitch").checked = data.usbPiv
        sw("nfcPgpSwitch").checked = data.nfcPgp
        sw("nfcPivSwitch").checked = data.nfcPiv
        mouseClick(findChild(page, "appletApply"))
        compare(DeviceManager.fakeCalls("setAppletState"), [[data.piv, data.pgp]])
    }

    function test_failed_applet_write_rereads() {
        openSettings({})
        DeviceManager.fakeSetResult("setAppletState", false)
        sw("usbPivSwitch").checked = true
        var reads = DeviceManager.fakeCallCount("getAppletState")
        mouseClick(findChild(page, "appletApply"))
        compare(DeviceManager.fakeCallCount("getAppletState"), reads + 1)
        compare(sw("usbPivSwitch").checked, false)
    }

    function test_model_without_nfc_switches() {
        // A mini key: no "NFC Mode" row; the NFC bits go out as read.
        openSettings({ devSn: "MA134000001" }, true,
                     { ret: true, enablePivNFC: false, enablePGPNFC: true, enablePivUSB: true, enablePGPUSB: true })
        verify(!findChild(page, "nfcRow").visible)
        DeviceManager.fakeSetResult("setAppletState", true)
        mouseClick(findChild(page, "appletApply"))
        compare(DeviceManager.fakeCalls("setAppletState"), [[1, 0]])
    }

    function test_model_with_nfc_switches() {
        openSettings({ devSn: "SK0000000001" })
        verify(findChild(page, "nfcRow").visible)
    }
}
