import QtQuick 2.15
import QtQuick.Controls 2.15
import QtTest 1.15
import Keystead 1.0

// Base of the cases that drive the main window: a fresh window and a
// fresh fake state for every test function.
TestCase {
    id: base

    property var win: null
    readonly property url stubPage: Qt.resolvedUrl("StubPage.qml")

    when: windowShown

    function baseInfo(overrides) {
        var info = {
            tokenType: 2, supportChannel: 7, vid: 0x1d50, pid: 0x4b31,
            devName: "Norvex Key", devSn: "ND134A0001",
            enableFido: 1, enableOTP: 1, enableCCID: 0x81, enableFP: 1,
            cosVersion: 0x030400, enablePIV: 1, enableNFC: 1,
            fidoInfo: { pinFlag: 1, locked: 0, alwaysUv: 0, maxRetry: 8, leftRetry: 8, fidoType: 1 },
            fidoId: "3b1f7c52-90aa-4e0d-8c2f-5d17e6a94b08",
            enablePasskey: true,
            otpInfo: { autoEnter: 0, hasConfig: 0, forceVerify: 0, longPress: 0, pinAlg: 0,
                       pinRetry: 5, pinLen: 0, pinMaxRetry: 5 },
            useNumeric: 0, isAdmin: true
        }
        for (var k in overrides)
            info[k] = overrides[k]
        return info
    }

    function createWindow() {
        DeviceManager.fakeReset()
        var component = Qt.createComponent("qrc:/main.qml")
        verify(component.status === Component.Ready, component.errorString())
        win = createTemporaryObject(component, base)
        verify(win !== null)
        // Later pages are stood in for, so navigation can be followed.
        var docs = Object.assign({}, win.pageDocuments)
        for (var name in docs) {
            if (name !== "deviceSettings")
                docs[name] = stubPage
        }
        win.pageDocuments = docs
        tryCompare(win, "active", true)
        return win
    }

    function connectKey(overrides) {
        DeviceManager.deviceConnected(baseInfo(overrides || {}))
    }

    function stack() {
        return findChild(win, "pageStack")
    }

    function object(name) {
        var found = findChild(win, name)
        verify(found !== null, "no object " + name)
        return found
    }

    // Opens a menu-bar menu and returns it.
    function openMenu(buttonName) {
        var button = object(buttonName)
        mouseClick(button)
        tryCompare(button.menu, "opened", true)
        return button.menu
    }

    function menuEntry(menu, text) {
        for (var i = 0; i < menu.count; ++i) {
            var item = menu.itemAt(i)
            if (item && item.text === text)
                return item
        }
        fail("no menu entry " + text)
        return null
    }

    // Chooses an entry the way a user does: open the menu, click the entry.
    function choose(buttonName, text) {
        var menu = openMenu(buttonName)
        var item = menuEntry(menu, text)
        mouseClick(item)
        tryCompare(menu, "visible", false)
    }

    function popupOpen(name) {
        tryCompare(object(name), "opened", true)
    }
}
