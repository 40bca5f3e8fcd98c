import QtQuick 2.15
import QtQuick.Controls 2.15
import QtTest 1.15
import Keystead 1.0
import "qrc:/Views"

Item {
    id: root
    width: 600
    height: 600

    Component { id: addComponent; TOTPAddView {} }
    SignalSpy { id: refreshSpy; signalName: "notifyRefresh" }

    TestCase {
        name: "TOTPAddView"
        when: windowShown

        function openDialog() {
            DeviceManager.fakeReset()
            var d = createTemporaryObject(addComponent, root)
            refreshSpy.target = d
            refreshSpy.clear()
            d.open()
            tryCompare(d, "opened", true)
            return d
        }

        function field(d, name) {
            var f = findChild(d.contentItem, name)
            verify(f !== null, name)
            return f
        }

        function fill(d, values) {
            for (var k in values) {
                var f = field(d, k)
                if (typeof values[k] === "boolean")
                    f.checked = values[k]
                else if (typeof values[k] === "number")
                    f.currentIndex = values[k]
                else
                    f.text = values[k]
            }
        }

        function test_defaults() {
            var d = openDialog()
            compare(field(d, "typeCombo").currentText, "TOTP")
            compare(field(d, "algorithmCombo").currentText, "SHA1")
            compare(field(d, "periodCombo").currentText, "30s")
            compare(field(d, "digitsCombo").currentText, "6")
            verify(!field(d, "hexBox").checked)
            verify(!field(d, "touchSwitch").checked)
            compare(field(d, "secretField").placeholderText, "Enter Secret of base32")
            field(d, "hexBox").checked = true
            compare(field(d, "secretField").placeholderText, "Enter Secret of hex")
        }

        // The choices open a list and take the entry clicked in it.
        function test_choice_by_mouse_data() {
            return [
                { tag: "type", combo: "typeCombo", index: 0, text: "HOTP" },
                { tag: "algorithm", combo: "algorithmCombo", index: 1, text: "SHA256" },
                { tag: "period", combo: "periodCombo", index: 1, text: "60s" },
                { tag: "digits", combo: "digitsCombo", index: 1, text: "8" }
            ]
        }

        function test_choice_by_mouse(data) {
            var d = openDialog()
            var combo = field(d, data.combo)
            mouseClick(combo)
            tryCompare(combo.popup, "opened", true)
            var list = combo.popup.contentItem
            waitForRendering(list)
            mouseClick(list.itemAtIndex(data.index))
            tryCompare(combo.popup, "visible", false)
            compare(combo.currentText, data.text)
        }

        // Cancel and Add are one pair: the same size, side by side.
        function test_buttons_are_even() {
            var d = openDialog()
            var cancel = field(d, "cancelButton")
            var add = field(d, "addButton")
            compare(cancel.width, add.width)
            compare(cancel.height, add.height)
            compare(cancel.y, add.y)
        }

        // Each row: the form, then the arguments of addAccount.
        function test_add_arguments_data() {
            return [
                { tag: "defaults", form: { issuerField: "Acme", accountField: "alice", secretField: "jbswy3dp" },
                  args: ["alice", "Acme", "JBSWY3DP", 1, 1, 30, 6, false] },
                { tag: "hotp sha256 60 8 touch",
                  form: { issuerField: "Bank", accountField: "bob", secretField: "ABCD", typeCombo: 0,
                          algorithmCombo: 1, periodCombo: 1, digitsCombo: 1, touchSwitch: true },
                  args: ["bob", "Bank", "ABCD", 0, 2, 60, 8, true] },
                { tag: "hex", form: { issuerField: "I", accountField: "a", secretField: "48656c6c6f21deadbeef", hexBox: true },
                  args: ["a", "I", "JBSWY3DPEHPK3PXP", 1, 1, 30, 6, false] }
            ]
        }

        function test_add_arguments(data) {
            var d = openDialog()
            fill(d, data.form)
            DeviceManager.fakeSetResult("addAccount", true)
            mouseClick(field(d, "addButton"))
            compare(DeviceManager.fakeCalls("addAccount"), [data.args])
            tryCompare(d, "opened", false)
            compare(refreshSpy.count, 1)
        }

        function test_refused_add_closes_without_refresh() {
            var d = openDialog()
            fill(d, { accountField: "a", secretField: "ABCD" })
            DeviceManager.fakeSetResult("addAccount", false)
            mouseClick(field(d, "addButton"))
            tryCompare(d, "opened", false)
            compare(refreshSpy.count, 0)
        }

        function test_odd_hex_refused() {
            var d = openDialog()
            fill(d, { accountField: "a", secretField: "ABC", hexBox: true })
            mouseClick(field(d, "addButton"))
            compare(DeviceManager.fakeCallCount("addAccount"), 0)
            verify(d.opened)
            compare(findChild(d.contentItem, "toastText").text, "Invalid hex format")
        }

        // Base32 is checked in the dialog: a refusal keeps it open, the
        // secret in it, and sends nothing to the key.
        function test_base32_secrets_data() {
            var long64 = "", long65 = ""
            for (var i = 0; i < 103; ++i) long64 += "A"  // 515 bits: 64 bytes
            for (var j = 0; j < 106; ++j) long65 += "A"  // 530 bits: 66 bytes
            return [
                { tag: "upper case", secret: "JBSWY3DPEHPK3PXP", sent: "JBSWY3DPEHPK3PXP" },
                { tag: "lower case", secret: "jbswy3dpehpk3pxp", sent: "JBSWY3DPEHPK3PXP" },
                { tag: "groups with blanks", secret: "jbsw y3dp ehpk 3pxp", sent: "JBSWY3DPEHPK3PXP" },
                { tag: "complete padding", secret: "JBSWY3DPEE======", sent: "JBSWY3DPEE" },
                { tag: "no padding, partial group", secret: "JBSWY3DPEE", sent: "JBSWY3DPEE" },
                { tag: "2 data characters", secret: "ME", sent: "ME" },
                { tag: "64 bytes", secret: long64, sent: long64 },
                { tag: "digit 1 (not Base32)", secret: "JBSWY3DP1HPK3PXP", toast: "Invalid base32 format" },
                { tag: "digit 8", secret: "JBSWY3D8", toast: "Invalid base32 format" },
                { tag: "hex text", secret: "48656c6c6f21", toast: "Invalid base32 format" },
                { tag: "one character", secret: "A", toast: "Invalid base32 format" },
                { tag: "three characters", secret: "ABC", toast: "Invalid base32 format" },
                { tag: "six characters", secret: "ABCDEF", toast: "Invalid base32 format" },
                { tag: "short padding", secret: "JBSWY3DPEE==", toast: "Invalid base32 format" },
                { tag: "padding inside", secret: "JB=SWY3D", toast: "Invalid base32 format" },
                { tag: "URI-encoded blank", secret: "JBSW%20Y3DP", toast: "Invalid base32 format" },
                { tag: "blank only", secret: "   ", toast: "Invalid base32 format" },
                { tag: "over 64 bytes", secret: long65, toast: "The secret is longer than 64 bytes" }
            ]
        }

        function test_base32_secrets(data) {
            var d = openDialog()
            fill(d, { accountField: "a", secretField: data.secret })
            DeviceManager.fakeSetResult("addAccount", true)
            mouseClick(field(d, "addButton"))
            if (data.toast) {
                compare(DeviceManager.fakeCallCount("addAccount"), 0)
                verify(d.opened)
                compare(findChild(d.contentItem, "toastText").text, data.toast)
                compare(field(d, "secretField").text, data.secret)
                d.close()
                return
            }
            compare(DeviceManager.fakeCalls("addAccount")[0][2], data.sent)
            tryCompare(d, "opened", false)
        }

        // The secret goes with the dialog; the other fields stay.
        function test_secret_cleared_on_close() {
            var d = openDialog()
            fill(d, { issuerField: "Acme", secretField: "JBSWY3DP" })
            mouseClick(field(d, "cancelButton"))
            tryCompare(d, "opened", false)
            compare(field(d, "secretField").text, "")
            d.open()
            tryCompare(d, "opened", true)
            compare(field(d, "issuerField").text, "Acme")
            compare(field(d, "secretField").text, "")
        }

        function test_qr_fills_fields() {
            var d = openDialog()
            var tool = findChild(d, "screenshotTool")
            mouseClick(field(d, "qrButton"))
            compare(tool.fakeCaptureCount(), 1)
            DeviceManager.fakeSetResult("qrDecode",
                "otpauth://totp/Acme:alice?secret=JBSWY3DP&digits=8&period=60&algorithm=SHA256")
            tool.fakeCaptured("/tmp/screenshot_1.png")
            compare(DeviceManager.fakeCalls("qrDecode"), [["/tmp/screenshot_1.png"]])
            compare(field(d, "issuerField").text, "Acme")
            compare(field(d, "accountField").text, "alice")
            compare(field(d, "secretField").text, "JBSWY3DP")
            compare(field(d, "digitsCombo").currentText, "8")
            compare(field(d, "periodCombo").currentText, "60s")
            compare(field(d, "algorithmCombo").currentText, "SHA256")
            compare(field(d, "typeCombo").currentText, "TOTP")
            verify(!field(d, "hexBox").checked)
        }

        function test_qr_failures_data() {
            return [
                { tag: "capture failed", decoded: null, text: "Failed to capture screenshot" },
                { tag: "nothing decoded", decoded: "", text: "QR code decode failed" },
                { tag: "not otpauth", decoded: "https://example.org/x", text: "Invalid QR Code" }
            ]
        }

        function test_qr_failures(data) {
            var d = openDialog()
            var tool = findChild(d, "screenshotTool")
            if (data.decoded === null) {
                tool.fakeFailed()
            } else {
                DeviceManager.fakeSetResult("qrDecode", data.decoded)
                tool.fakeCaptured("/tmp/s.png")
            }
            compare(findChild(d.contentItem, "toastText").text, data.text)
            compare(field(d, "accountField").text, "")
        }
    }
}
