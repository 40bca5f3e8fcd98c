import QtQuick 2.15
import QtQuick.Controls 2.15
import QtTest 1.15
import "qrc:/Views"

Item {
    id: host
    width: 600
    height: 500

    Component { id: pinComponent; VerifyPinView {} }
    Component { id: noticeComponent; SimplePupup { dialogMessage: "Done" } }
    Component { id: optionComponent; OTPVerifyOption {} }

    SignalSpy { id: verifiedSpy; signalName: "pinVerified" }
    SignalSpy { id: cancelSpy; signalName: "cancelVerify" }
    SignalSpy { id: confirmSpy; signalName: "clickConfirm" }
    SignalSpy { id: passwordSpy; signalName: "passwordSelected" }
    SignalSpy { id: fingerSpy; signalName: "fingerprintSelected" }

    TestCase {
        name: "Dialogs"
        when: windowShown

        function spyOn(spy, target) {
            spy.target = target
            spy.clear()
        }

        function openPin(properties) {
            var d = createTemporaryObject(pinComponent, host, properties || {})
            spyOn(verifiedSpy, d)
            spyOn(cancelSpy, d)
            d.open()
            tryCompare(d, "opened", true)
            return d
        }

        function field(d) { return findChild(d.contentItem, "pinField") }

        function test_pin_defaults() {
            var d = openPin()
            compare(d.dialogTitle, "Verify PIN")
            compare(d.editTips, "Enter PIN")
            compare(d.placeholderTips, "Please enter the PIN")
            compare(d.btnTips, "OK")
            compare(d.width, 320)
            compare(d.height, 250)
            verify(!findChild(d.contentItem, "defaultPinButton").visible)
            compare(field(d).echoMode, TextInput.Password)
            verify(field(d).activeFocus)
        }

        function test_pin_confirm_with_enter() {
            var d = openPin()
            var openAtSignal = null
            d.pinVerified.connect(function () { openAtSignal = d.visible })
            verify(!findChild(d.contentItem, "confirmButton").enabled)
            keyClick(Qt.Key_Return)
            compare(verifiedSpy.count, 0)
            verify(d.opened)
            keyClick("4"); keyClick("2")
            verify(findChild(d.contentItem, "confirmButton").enabled)
            keyClick(Qt.Key_Enter)
            compare(verifiedSpy.count, 1)
            compare(verifiedSpy.signalArguments[0][0], "42")
            compare(openAtSignal, false)
        }

        // A typed PIN does not stay in a closed dialog.
        function test_pin_cleared_on_close_data() {
            return [ { tag: "confirmed", cancel: false }, { tag: "cancelled", cancel: true } ]
        }

        function test_pin_cleared_on_close(data) {
            var d = openPin()
            field(d).text = "secret"
            if (data.cancel)
                mouseClick(findChild(d.contentItem, "closeButton"))
            else
                mouseClick(findChild(d.contentItem, "confirmButton"))
            tryCompare(d, "visible", false)
            compare(field(d).text, "")
            compare(cancelSpy.count, data.cancel ? 1 : 0)
            compare(verifiedSpy.count, data.cancel ? 0 : 1)
        }

        function test_pin_not_closed_by_escape() {
            var d = openPin()
            keyClick(Qt.Key_Escape)
            wait(50)
            verify(d.opened)
        }

        function test_pin_default_button() {
            var d = openPin({ enableDefault: true, defaultPIN: "123456" })
            var button = findChild(d.contentItem, "defaultPinButton")
            verify(button.visible)
            mouseClick(button)
            compare(field(d).text, "123456")
        }

        function test_simple_notice() {
            var d = createTemporaryObject(noticeComponent, host)
            compare(d.dialogTitle, "Warning")
            compare(d.btnTips, "OK")
            compare(d.width, 300)
            compare(d.height, 200)
            spyOn(confirmSpy, d)
            d.open()
            tryCompare(d, "opened", true)
            keyClick(Qt.Key_Escape)
            tryCompare(d, "visible", false)
            compare(confirmSpy.count, 0)
            d.open()
            tryCompare(d, "opened", true)
            mouseClick(findChild(d.contentItem, "confirmButton"))
            tryCompare(d, "visible", false)
            compare(confirmSpy.count, 1)
        }

        function test_otp_verify_option_data() {
            return [
                { tag: "password", button: "passwordButton", password: 1, finger: 0 },
                { tag: "fingerprint", button: "fingerprintButton", password: 0, finger: 1 },
                { tag: "closed", button: "closeButton", password: 0, finger: 0 }
            ]
        }

        function test_otp_verify_option(data) {
            var d = createTemporaryObject(optionComponent, host)
            compare(d.width, 320)
            compare(d.height, 280)
            spyOn(passwordSpy, d)
            spyOn(fingerSpy, d)
            d.open()
            tryCompare(d, "opened", true)
            mouseClick(findChild(d.contentItem, data.button))
            tryCompare(d, "visible", false)
            compare(passwordSpy.count, data.password)
            compare(fingerSpy.count, data.finger)
        }
    }
}
