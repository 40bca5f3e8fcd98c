import QtQuick 2.15
import QtQuick.Controls 2.15
import QtTest 1.15
import Keystead 1.0

// Base of the page cases: a fresh host window and fake state per test.
TestCase {
    id: base

    property var host: null
    property var page: null

    when: windowShown

    function deviceInfo(overrides) {
        var info = {
            devSn: "ND134A0001", enableFP: 1, isAdmin: true, useNumeric: 0,
            fidoInfo: { pinFlag: 1, alwaysUv: 0 },
            otpInfo: { hasConfig: 0, pinLen: 0 }
        }
        for (var k in overrides)
            info[k] = overrides[k]
        return info
    }

    // Creates the page document in a fresh host; setup(host) runs first;
    // properties are given to the page at its creation.
    function openPage(document, info, setup, properties) {
        var component = Qt.createComponent("PageHost.qml")
        verify(component.status === Component.Ready, component.errorString())
        host = createTemporaryObject(component, base, { currentDeviceInfo: info || deviceInfo({}) })
        if (setup)
            setup(host)
        var pageComponent = Qt.createComponent("qrc:/" + document)
        verify(pageComponent.status === Component.Ready, pageComponent.errorString())
        var initial = { width: host.width, height: host.height - 40 }
        for (var k in properties || {})
            initial[k] = properties[k]
        page = pageComponent.createObject(host.contentItem, initial)
        verify(page !== null)
        host.page = page
        tryCompare(host, "active", true)
        return page
    }

    function cleanup() {
        if (page) {
            page.destroy()
            page = null
        }
    }

    function object(name) {
        var found = findChild(page, name)
        verify(found !== null, "no object " + name)
        return found
    }

    function inside(popup, name) {
        var found = findChild(popup.contentItem, name)
        if (!found)
            found = findChild(popup, name)
        verify(found !== null, "no object " + name + " in popup")
        return found
    }

    function calls(method) {
        return DeviceManager.fakeCalls(method)
    }

    function callCount(method) {
        return DeviceManager.fakeCallCount(method)
    }

    function fresh() {
        DeviceManager.fakeReset()
    }
}
