import QtQuick 2.15
import QtQuick.Controls 2.15
import QtTest 1.15
import Keystead 1.0

PageTestCase {
    name: "PivDialogs"

    // Creates a dialog document in a fresh host window (not opened).
    function makeDialog(document, properties) {
        var component = Qt.createComponent("PageHost.qml")
        verify(component.status === Component.Ready, component.errorString())
        host = createTemporaryObject(component, this, { currentDeviceInfo: deviceInfo({}) })
        var dialogComponent = Qt.createComponent("qrc:/" + document)
        verify(dialogComponent.status === Component.Ready, dialogComponent.errorString())
        page = dialogComponent.createObject(host.contentItem, properties || {})
        verify(page !== null)
        tryCompare(host, "active", true)
        return page
    }

    function openDialog(document, properties) {
        var d = makeDialog(document, properties)
        d.open()
        tryCompare(d, "opened", true)
        return d
    }

    // A change dialog destroys itself once closed.
    function closeAndForget(d) {
        if (d.opened)
            d.close()
        page = null
        wait(0)
    }

    function fields(d) {
        return { current: inside(d, "currentField"), fresh: inside(d, "newField"), confirm: inside(d, "confirmField") }
    }

    function test_byte_limit_data() {
        return [ { tag: "ninth ascii", typed: "123456789", kept: "12345678" },
                 { tag: "e-acute", typed: "1234567\u00e9", kept: "1234567" },
                 { tag: "e-acute fits", typed: "123456\u00e9", kept: "123456\u00e9" },
                 { tag: "beyond U+FFFF", typed: "12345\ud83d\ude00", kept: "12345" },
                 { tag: "beyond U+FFFF fits", typed: "1234\ud83d\ude00", kept: "1234\ud83d\ude00" } ]
    }

    function test_byte_limit(data) {
        fresh()
        var docs = ["Views/PivChgUserPinView.qml", "Views/PivChgPukView.qml"]
        for (var i = 0; i < docs.length; ++i) {
            var d = openDialog(docs[i])
            var f = fields(d)
            f.current.text = data.typed
            f.fresh.text = data.typed
            compare(f.current.text, data.kept)
            compare(f.fresh.text, data.kept)
            closeAndForget(d)
        }
    }

    function test_change_calls_data() {
        return [ { tag: "user PIN", doc: "Views/PivChgUserPinView.qml", id: 2, title: "Change User PIN",
                   hint: "Please use 6-8 chars ASClI - English as your User PlN." },
                 { tag: "PUK", doc: "Views/PivChgPukView.qml", id: 8, title: "Change PUK",
                   hint: "Please use 8 chars ASClI - English as your PUK." } ]
    }

    function test_change_calls(data) {
        fresh()
        var d = openDialog(data.doc)
        compare(inside(d, "titleText").text, data.title)
        compare(inside(d, "hintText").text, data.hint)
        var f = fields(d)
        f.current.text = "123456"
        f.fresh.text = "654321"
        f.confirm.text = "654320"
        keyClick(Qt.Key_Return)
        compare(callCount("pivChangePin"), 0)
        compare(f.fresh.text + f.confirm.text, "")
        verify(d.opened)
        // A sentinel that the run's output must never show (see the test's registration).
        f.fresh.text = "Zq7Wx2!k"
        f.confirm.text = "Zq7Wx2!k"
        keyClick(Qt.Key_Return)
        compare(calls("pivChangePin"), [[data.id, "123456", "Zq7Wx2!k", 0]])
        closeAndForget(d)
    }

    function test_pin_tip() {
        fresh()
        DeviceManager.fakeSetResult("pivGetDefaultPin", { len: 8, pin: "" })
        var d = openDialog("Views/PivChgUserPinView.qml")
        compare(inside(d, "hintText").text, "Please use 8 chars ASClI - English as your User PlN.")
        verify(!inside(d, "defaultLine").visible)
        verify(inside(d, "currentField").activeFocus)
        closeAndForget(d)
    }

    function test_default_prefill() {
        fresh()
        DeviceManager.fakeSetResult("pivGetDefaultPin:8", { len: 8, pin: "12345678" })
        DeviceManager.fakeSetResult("pivGetPinInfo:8", { isDefault: 1, maxRetry: 3, remaining: 3 })
        var d = openDialog("Views/PivChgPukView.qml")
        var f = fields(d)
        compare(f.current.text, "12345678")
        verify(inside(d, "defaultLine").visible)
        verify(f.fresh.activeFocus)
        f.current.text = ""
        mouseClick(inside(d, "defaultLine"))
        compare(f.current.text, "12345678")
        closeAndForget(d)
    }

    function test_admin_lengths_data() {
        return [ { tag: "TDES ascii short", alg: 0, hex: false, value: "abc", ok: false,
                   toast: "The new password must be exactly 24 ASCII characters for the selected algorithm." },
                 { tag: "AES128 hex 30", alg: 1, hex: true, value: "00112233445566778899AABBCCDDEE", ok: false,
                   toast: "The new password must be exactly 32 hex characters (16 bytes) for the selected algorithm." },
                 { tag: "AES128 hex not hex", alg: 1, hex: true, value: "00112233445566778899AABBCCDDEEGG", ok: false,
                   toast: "The new password must be exactly 32 hex characters (16 bytes) for the selected algorithm." },
                 { tag: "AES128 hex ok", alg: 1, hex: true, value: "00112233445566778899AABBCCDDEEFF", ok: true,
                   sent: "00112233445566778899AABBCCDDEEFF", id: 0x08 },
                 { tag: "AES128 ascii ok", alg: 1, hex: false, value: "abcdefghijklmnop", ok: true,
                   sent: "6162636465666768696A6B6C6D6E6F70", id: 0x08 },
                 { tag: "AES128 ascii, 16 characters but 17 bytes", alg: 1, hex: false, value: "abcdefghijklmno\u00e9",
                   ok: false, toast: "The new password must be exactly 16 ASCII characters for the selected algorithm." },
                 { tag: "AES256 ascii short", alg: 3, hex: false, value: "abcdefghijklmnop", ok: false,
                   toast: "The new password must be exactly 32 ASCII characters for the selected algorithm." } ]
    }

    function test_admin_lengths(data) {
        fresh()
        var d = openDialog("Views/PivChgAdminPinView.qml")
        d.algorithmIndex = data.alg
        d.hexChecked = data.hex
        var f = fields(d)
        compare(f.fresh.placeholderText, data.hex ? "Input New PIN(Hex string)" : "Input New PIN(ASCII chars)")
        f.current.text = data.hex ? "010203" : "old"
        f.fresh.text = data.value
        f.confirm.text = data.value
        keyClick(Qt.Key_Return)
        if (data.ok) {
            compare(calls("pivChangePin"), [[4, data.hex ? "010203" : "6F6C64", data.sent, data.id]])
        } else {
            compare(callCount("pivChangePin"), 0)
            compare(inside(d, "toast").text, data.toast)
            compare(f.fresh.text, "")
            verify(d.opened)
        }
        closeAndForget(d)
    }

    function test_admin_field_limit() {
        fresh()
        var d = openDialog("Views/PivChgAdminPinView.qml")
        d.algorithmIndex = 1
        d.hexChecked = true
        compare(inside(d, "newField").maximumLength, 32)
        d.hexChecked = false
        compare(inside(d, "newField").maximumLength, 16)
        keyClick(Qt.Key_Enter)
        compare(callCount("pivChangePin"), 0)
        closeAndForget(d)
    }

    function test_admin_default_sent_as_is() {
        fresh()
        DeviceManager.fakeSetResult("pivGetDefaultPin:4", { len: 48, pin: "010203040506070801020304050607080102030405060708" })
        DeviceManager.fakeSetResult("pivGetPinInfo:4", { isDefault: 1 })
        var d = openDialog("Views/PivChgAdminPinView.qml")
        var f = fields(d)
        f.fresh.text = "abcdefghijklmnopqrstuvwx"
        f.confirm.text = "abcdefghijklmnopqrstuvwx"
        d.confirm()
        var c = calls("pivChangePin")
        compare(c.length, 1)
        compare(c[0][1], "010203040506070801020304050607080102030405060708")
        compare(c[0][2], "6162636465666768696A6B6C6D6E6F707172737475767778")
        compare(c[0][3], 0x03)
        closeAndForget(d)
    }

    // The prefilled default shows from its first character; clicking the
    // default line puts it back the same way.
    function test_admin_default_shown_from_its_start() {
        fresh()
        DeviceManager.fakeSetResult("pivGetDefaultPin:4", { len: 48, pin: "010203040506070801020304050607080102030405060708" })
        DeviceManager.fakeSetResult("pivGetPinInfo:4", { isDefault: 1 })
        var d = openDialog("Views/PivChgAdminPinView.qml")
        var current = fields(d).current
        waitForRendering(current)
        verify(current.contentWidth > current.width - current.leftPadding - current.rightPadding,
               "the value is wider than its field")
        // The first character sits at the start of the text area: nothing scrolled away.
        compare(Math.round(current.positionToRectangle(0).x), 0)
        current.text = ""
        mouseClick(inside(d, "defaultLine"))
        compare(current.text, "010203040506070801020304050607080102030405060708")
        compare(Math.round(current.positionToRectangle(0).x), 0)
        closeAndForget(d)
    }

    // Escape closes every PIN dialog of the PIV menu.
    function test_escape_closes_data() {
        return [ { tag: "PIN", view: "Views/PivChgUserPinView.qml" },
                 { tag: "PUK", view: "Views/PivChgPukView.qml" },
                 { tag: "Admin PIN", view: "Views/PivChgAdminPinView.qml" } ]
    }

    function test_escape_closes(data) {
        fresh()
        var d = openDialog(data.view)
        var spy = createTemporaryQmlObject("import QtTest 1.15; SignalSpy { signalName: \"closed\" }", d.parent)
        spy.target = d
        keyClick(Qt.Key_Escape)
        spy.wait()
        compare(callCount("pivChangePin"), 0)
        page = null
    }

    function test_unblock_data() {
        return [ { tag: "PUK", puk: true, hex: false, current: "12345678", id: 8, sentCurrent: "3132333435363738" },
                 { tag: "admin ascii", puk: false, hex: false, current: "ab", id: 4, sentCurrent: "6162" },
                 { tag: "admin hex", puk: false, hex: true, current: "0A0B", id: 4, sentCurrent: "0A0B" },
                 { tag: "admin odd hex", puk: false, hex: true, current: "0A0", id: 4, sentCurrent: null } ]
    }

    function test_unblock(data) {
        fresh()
        var d = makeDialog("Views/PivUnblockPinView.qml", { pukMode: data.puk })
        d.open()
        tryCompare(d, "opened", true)
        compare(inside(d, "titleText").text, data.puk ? "Unblock with PUK" : "Unblock with Admin PIN")
        compare(inside(d, "hexBox").visible, !data.puk)
        d.hexChecked = data.hex
        var f = fields(d)
        f.current.text = data.current
        f.fresh.text = "123456"
        f.confirm.text = "123456"
        keyClick(Qt.Key_Return)
        if (data.sentCurrent === null) {
            compare(callCount("pivUnblockPin"), 0)
            verify(d.opened)
            d.close()
        } else {
            compare(calls("pivUnblockPin"), [[data.id, data.sentCurrent, "313233343536"]])
        }
        tryCompare(d, "opened", false)
        compare(f.current.text + f.fresh.text + f.confirm.text, "")
    }

    function test_unblock_reopen_resets() {
        fresh()
        var d = makeDialog("Views/PivUnblockPinView.qml", { pukMode: false })
        d.open()
        tryCompare(d, "opened", true)
        d.hexChecked = true
        compare(inside(d, "currentField").placeholderText, "Enter Admin PIN(Hex string)")
        d.close()
        tryCompare(d, "opened", false)
        d.pukMode = true
        d.open()
        tryCompare(d, "opened", true)
        compare(inside(d, "currentField").placeholderText, "Enter PUK")
        verify(!d.hexChecked)
        d.close()
    }

    function test_delete_texts_data() {
        return [ { tag: "both", cert: true, key: true, title: "Delete certificate/key?",
                   message: "Warning! This action will delete the certificate and private key from the slot" },
                 { tag: "certificate", cert: true, key: false, title: "Delete certificate?",
                   message: "Warning! This action will delete the certificate from the slot" },
                 { tag: "key", cert: false, key: true, title: "Delete key?",
                   message: "Warning! This action will delete the private key from the slot" },
                 { tag: "none", cert: false, key: false, title: "Delete certificate/key?",
                   message: "Select what to delete from the slot" } ]
    }

    function test_delete_texts(data) {
        fresh()
        var d = makeDialog("Views/PivDeleteCertView.qml")
        d.openPopup(true, true)
        tryCompare(d, "opened", true)
        inside(d, "certBox").checked = data.cert
        inside(d, "keyBox").checked = data.key
        compare(d.title, data.title)
        compare(d.message, data.message)
        compare(inside(d, "okButton").enabled, data.cert || data.key)
        d.close()
        tryCompare(d, "opened", false)
        // Reopening for a full slot checks both again.
        d.openPopup(true, true)
        verify(inside(d, "certBox").checked && inside(d, "keyBox").checked)
        d.close()
    }

    function test_policy_card_mode() {
        fresh()
        var d = makeDialog("Views/BioPinPolicyView.qml")
        d.open()
        tryCompare(d, "opened", true)
        mouseClick(inside(d, "touch3"))
        compare(inside(d, "touch3").checked, true)
        d.bFidoCard = true
        verify(inside(d, "touch0").checked && inside(d, "pin0").checked)
        for (var i = 1; i < 4; ++i) {
            verify(!inside(d, "touch" + i).enabled)
            verify(!inside(d, "pin" + i).enabled)
        }
        var spy = createTemporaryQmlObject("import QtTest 1.15; SignalSpy { signalName: \"accepted\" }", d)
        spy.target = d
        mouseClick(inside(d, "nextButton"))
        compare(spy.count, 1)
        compare(spy.signalArguments[0][0], 0)
        compare(spy.signalArguments[0][1], 0)
    }

    function test_genkey_subject_and_reopen() {
        fresh()
        var d = makeDialog("Views/GenKeyView.qml")
        var spy = createTemporaryQmlObject("import QtTest 1.15; SignalSpy { signalName: \"accepted\" }", d)
        spy.target = d
        d.open()
        tryCompare(d, "opened", true)
        var expected = new Date()
        expected.setFullYear(expected.getFullYear() + 1)
        compare(inside(d, "dateField").text, Qt.formatDate(expected, "yyyy-MM-dd"))
        verify(inside(d, "subjectField").activeFocus)
        inside(d, "subjectField").text = "cn=a"
        mouseClick(inside(d, "okButton"))
        compare(spy.count, 0)
        inside(d, "subjectField").text = "CN=a,O=b"
        var picked = new Date(2030, 0, 15)
        findChild(d, "calendar").datePicked(picked)
        compare(inside(d, "dateField").text, Qt.formatDate(picked, "yyyy-MM-dd dddd"))
        mouseClick(inside(d, "okButton"))
        compare(spy.count, 1)
        compare(spy.signalArguments[0][0], 1)
        compare(spy.signalArguments[0][1], "CN=a,O=b")
        compare(spy.signalArguments[0][2], 1)
        compare(spy.signalArguments[0][3].getTime(), picked.getTime())
        tryCompare(d, "opened", false)
        d.open()
        tryCompare(d, "opened", true)
        compare(inside(d, "dateField").text, Qt.formatDate(expected, "yyyy-MM-dd"))
        d.close()
    }

    function test_verify_view() {
        fresh()
        var d = makeDialog("Views/PivVerifyView.qml")
        var spy = createTemporaryQmlObject("import QtTest 1.15; SignalSpy { signalName: \"pinVerified\" }", d)
        spy.target = d
        d.open()
        tryCompare(d, "opened", true)
        compare(inside(d, "pinField").placeholderText, "Please enter the PIN")
        mouseClick(inside(d, "adminRadio"))
        compare(inside(d, "pinField").placeholderText, "Please enter the Admin PIN")
        mouseClick(inside(d, "hexBox"))
        compare(inside(d, "pinField").placeholderText, "Please enter the Admin PIN(Hex string)")
        inside(d, "pinField").text = "0A0B"
        keyClick(Qt.Key_Return)
        compare(spy.count, 1)
        compare(spy.signalArguments[0][0], "0A0B")
        compare(spy.signalArguments[0][1], 4)
        tryCompare(d, "opened", false)
        compare(inside(d, "pinField").text, "")
        // Each opening starts at "PIN".
        d.open()
        tryCompare(d, "opened", true)
        verify(inside(d, "pinRadio").checked)
        d.close()
    }

    function test_fp_popup_data() {
        return [ { tag: "success", data: "AABB", status: "Verification Complete", state: true },
                 { tag: "failure", data: "", status: "Verification failed", state: false } ]
    }

    function test_fp_popup(data) {
        fresh()
        var d = makeDialog("Components/PivFpVerify.qml")
        var spy = createTemporaryQmlObject("import QtTest 1.15; SignalSpy { signalName: \"verifyState\" }", d)
        spy.target = d
        d.open()
        tryCompare(d, "opened", true)
        compare(inside(d, "statusText").text, "Please touch the fingerprint sensor.")
        var m = findChild(d, "pivVerifyManager")
        compare(m.fakeStartCount(), 1)
        m.fakeFinish(data.data)
        compare(inside(d, "statusText").text, data.status)
        tryCompare(d, "opened", false, 3000)
        compare(spy.count, 1)
        compare(spy.signalArguments[0][0], data.state)
        compare(spy.signalArguments[0][1], data.data)
        compare(m.fakeCancelCount(), 0)
    }

    function test_fp_popup_cancel_and_error() {
        fresh()
        var d = makeDialog("Components/PivFpVerify.qml")
        var cancelSpy = createTemporaryQmlObject("import QtTest 1.15; SignalSpy { signalName: \"cancelVerify\" }", d)
        cancelSpy.target = d
        d.open()
        tryCompare(d, "opened", true)
        var m = findChild(d, "pivVerifyManager")
        mouseClick(inside(d, "closeButton"))
        tryCompare(d, "opened", false)
        compare(cancelSpy.count, 1)
        compare(m.fakeCancelCount(), 1)
        d.open()
        tryCompare(d, "opened", true)
        m.fakeError("timeout")
        compare(inside(d, "statusText").text, "验证错误: timeout")
        tryCompare(d, "opened", false, 3000)
    }
    // Small files made with openssl: a plain certificate, an encrypted key, a PKCS#12 bundle.
    function test_cert_select_password_need_data() {
        return [ { tag: "plain certificate", file: "data/plain-cert.pem", need: false },
                 { tag: "encrypted key", file: "data/encrypted-key.pem", need: true },
                 { tag: "PKCS#12", file: "data/bundle.p12", need: true },
                 { tag: "unreadable pem", file: "data/no-such-file.pem", need: false },
                 { tag: "encrypted key in a file too large", file: "data/encrypted-key.pem", need: false, tooLarge: true } ]
    }

    function test_cert_select_password_need(data) {
        fresh()
        if (data.tooLarge)
            DeviceManager.fakeSetResult("importFileReadable", false)
        var d = openDialog("Views/CertSelectView.qml")
        var spy = createTemporaryQmlObject("import QtTest 1.15; SignalSpy { signalName: \"accepted\" }", d)
        spy.target = d
        var url = Qt.resolvedUrl(data.file).toString()
        d.fileChosen(url)
        compare(d.filePath.charAt(0), "/")
        compare(d.needPassword, data.need)
        compare(inside(d, "passwordField").enabled, data.need)
        compare(inside(d, "okButton").enabled, !data.need)
        if (data.need) {
            inside(d, "passwordField").text = "fixture"
            verify(inside(d, "okButton").enabled)
        }
        mouseClick(inside(d, "okButton"))
        compare(spy.count, 1)
        compare(spy.signalArguments[0][0], d.filePath)
        compare(spy.signalArguments[0][1], data.need ? "fixture" : "")
        tryCompare(d, "opened", false)
        compare(inside(d, "passwordField").text, "")
    }
    // Browse opens the scene's own file view over the window, in the home
    // folder, with the import's title and filters; a typed path is taken.
    function test_cert_select_chooser_data() {
        return [ { tag: "typed path of a file", typed: "data/encrypted-key.pem", exists: true, taken: true },
                 { tag: "typed path of no file", typed: "data/none.pem", exists: false, taken: false } ]
    }

    function test_cert_select_chooser(data) {
        fresh()
        var home = Qt.resolvedUrl("data/").toString()
        DeviceManager.fakeSetResult("homePath", home)
        var d = openDialog("Views/CertSelectView.qml")
        mouseClick(inside(d, "browseButton"))
        var chooser = findChild(d, "fileChooser").item
        verify(chooser !== null)
        tryCompare(chooser, "opened", true)
        compare(inside(chooser, "titleText").text, "Please choose a certificate file")
        compare(inside(chooser, "filterCombo").model,
                ["Certificate files (*.pfx *.p12 *.cer *.crt *.pem)", "PKCS#12 files (*.pfx *.p12)",
                 "Certificate files (*.cer *.crt *.pem)", "All files (*)"])
        compare(inside(chooser, "saveButton").text, "Open")
        // Over the window, not inside the small dialog.
        verify(chooser.width > d.width)
        compare(String(chooser.folder), home)
        // The home folder's files are listed by their whole names.
        var list = inside(chooser, "folderList")
        tryVerify(function() { return list.count >= 3 })
        var names = []
        for (var i = 0; i < list.count; ++i) {
            list.currentIndex = i
            names.push(list.currentItem.text)
        }
        verify(names.indexOf("encrypted-key.pem") >= 0, names.join(","))
        verify(names.indexOf("bundle.p12") >= 0, names.join(","))
        var path = Qt.resolvedUrl(data.typed).toString().substring("file://".length)
        DeviceManager.fakeSetResult("fileExists:" + path, data.exists)
        inside(chooser, "fileNameField").text = path
        mouseClick(inside(chooser, "saveButton"))
        compare(chooser.opened, !data.taken)
        if (data.taken) {
            compare(d.filePath, path)
            compare(d.needPassword, true)
        } else {
            compare(inside(chooser, "problemText").text, "The file does not exist.")
            compare(d.filePath, "")
            chooser.close()
        }
        d.close()
    }
}
