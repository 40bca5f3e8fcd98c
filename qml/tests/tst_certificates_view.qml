import QtQuick 2.15
import QtQuick.Controls 2.15
import QtTest 1.15
import Keystead 1.0

PageTestCase {
    name: "CertificatesView"

    // The save-file chooser keeps its settings under the program's names.
    function initTestCase() {
        Qt.application.organization = "Norvex"
        Qt.application.domain = "norvex.example"
    }

    function certMap(subject, hasKey, alg) {
        return { begin: subject ? "20250101000000" : "", end: subject ? "20350101000000" : "",
                 issuer: subject ? "CN=Issuer" : "", subject: subject || "", keyid: "9a",
                 hasKey: hasKey, algType: alg || "" }
    }

    // A slot whose certificate object holds bytes that are no certificate.
    function unreadableMap(hasKey) {
        var map = certMap("", hasKey, hasKey ? "RSA2048" : "")
        map.certUnreadable = true
        return map
    }

    function emptyCards() {
        return [certMap("", false), certMap("", false), certMap("", false), certMap("", false)]
    }

    // Opens the page on scripted slots and waits for the first load.
    function openCerts(cards, fpState, devInfo) {
        fresh()
        DeviceManager.fakeSetResult("queryStandardCert", cards || emptyCards())
        DeviceManager.fakeSetResult("pivGetBiomericsAuthState", fpState === undefined ? -1 : fpState)
        DeviceManager.fakeSetResult("pivGetDevInfo", devInfo || { flag: 0, sn: "ND134A0001", ver: 0x0203 })
        openPage("Views/CertificatesView.qml")
        tryCompare(page, "isLoading", false)
        compare(callCount("queryStandardCert"), 1)
        // The buttons take their places in the next frame.
        waitForRendering(page)
        tryCompare(page, "opacity", 1.0)
        return page
    }

    // The save chooser is a window of its own: the test picks the file.
    function closeSaveChooser() {
        var chooser = object("saveChooser")
        verify(chooser.item !== null)
        chooser.item.close()
    }

    function test_cards_and_buttons_data() {
        return [
            { tag: "empty", map: certMap("", false), badge: "#a19f9d", subject: "No certificate loaded",
              exportVisible: false, deleteVisible: false },
            { tag: "both", map: certMap("CN=Alice", true, "RSA2048"), badge: "#e6345d", subject: "CN=Alice",
              exportVisible: true, exportText: "Export Certificate", deleteText: "Delete Certificate/Key" },
            { tag: "certificate only", map: certMap("CN=Bob", false), badge: "#e6345d", subject: "CN=Bob",
              exportVisible: true, exportText: "Export Certificate", deleteText: "Delete Certificate" },
            { tag: "key only", map: certMap("", true, "ECC"), badge: "#e6345d", subject: "No certificate loaded",
              exportVisible: true, exportText: "Export Key", deleteText: "Delete Key" },
            // Bytes that are no certificate are said to be there and can be deleted, never exported as one.
            { tag: "unreadable certificate", map: unreadableMap(false), badge: "#e6345d",
              subject: "Unreadable certificate", exportVisible: false, deleteText: "Delete Certificate" },
            { tag: "unreadable certificate and a key", map: unreadableMap(true), badge: "#e6345d",
              subject: "Unreadable certificate", exportVisible: true, exportText: "Export Key",
              deleteText: "Delete Certificate/Key" }
        ]
    }

    function test_cards_and_buttons(data) {
        var cards = emptyCards()
        cards[1] = data.map
        openCerts(cards)
        var card = object("slotCard1")
        compare(String(findChild(card, "badge").color), data.badge)
        compare(findChild(card, "cardSubject").text, data.subject)
        mouseClick(card)
        compare(page.importIndex, 0x9C)
        compare(object("detailTitle").text, "Digital Signature(9c)")
        compare(object("exportButton").visible, data.exportVisible)
        compare(object("deleteButton").visible, data.deleteText !== undefined)
        if (data.exportVisible)
            compare(object("exportButton").text, data.exportText)
        if (data.deleteText !== undefined)
            compare(object("deleteButton").text, data.deleteText)
        var unreadable = !!data.map.certUnreadable
        compare(object("noCertificateText").visible, data.map.subject === "" && !unreadable)
        compare(object("unreadableCertificateText").visible, unreadable)
        compare(object("keyRow").visible, data.map.subject !== "" || data.map.hasKey || unreadable)
    }

    function test_detail_dates() {
        var cards = emptyCards()
        cards[0] = certMap("CN=Alice", true, "RSA2048")
        openCerts(cards)
        compare(object("fromRow").value, "2025-01-01")
        compare(object("toRow").value, "2035-01-01")
        compare(object("keyRow").value, "RSA2048")
        compare(object("issuerRow").value, "CN=Issuer")
    }

    // Detail values wrap at word boundaries where a word fits, and break a
    // word longer than the line rather than run out of the panel.
    function test_detail_values_wrap() {
        var cards = emptyCards()
        var words = "CN=Alice Example Holder, O=Example Organisation Limited, C=GB"
        cards[0] = certMap(words, true, "RSA2048")
        cards[0].issuer = "CN=" + "0123456789ABCDEF".repeat(4)
        openCerts(cards)
        var subject = object("subjectRow").children[1]
        var issuer = object("issuerRow").children[1]
        verify(subject.lineCount > 1)
        // Laid out as word wrapping alone lays it out: no word is cut.
        var byWords = createTemporaryQmlObject("import QtQuick 2.15; Text { wrapMode: Text.WordWrap }", subject.parent)
        byWords.font = subject.font
        byWords.width = subject.width
        byWords.text = words
        compare(subject.lineCount, byWords.lineCount)
        verify(issuer.lineCount > 1)
        verify(issuer.contentWidth <= issuer.width + 0.5)
    }

    function test_empty_query_keeps_cards() {
        var cards = emptyCards()
        cards[0] = certMap("CN=Alice", true)
        openCerts(cards)
        DeviceManager.fakeSetResult("queryStandardCert", [])
        host.needRefresh()
        compare(callCount("queryStandardCert"), 2)
        compare(page.slotCards[0].subject, "CN=Alice")
    }

    function test_fingerprint_row_data() {
        return [ { tag: "-1", state: -1, visible: false, enabled: true, on: false },
                 { tag: "0", state: 0, visible: true, enabled: true, on: false },
                 { tag: "1", state: 1, visible: true, enabled: true, on: true },
                 { tag: "2", state: 2, visible: true, enabled: false, on: false } ]
    }

    function test_fingerprint_row(data) {
        openCerts(null, data.state)
        compare(object("fpRow").visible, data.visible)
        if (data.visible)
            compare(object("fpRow").enabled, data.enabled)
        compare(object("fpSwitch").checked, data.on)
        if (!data.visible)
            return
        // A switch that cannot act looks so, and a click on it does nothing.
        var sw = object("fpSwitch")
        compare(sw.enabled, data.enabled)
        verify(data.enabled ? sw.opacity === 1.0 : sw.opacity < 0.5)
        mouseClick(sw)
        compare(object("pinDialog").opened, data.enabled)
        compare(sw.checked, data.enabled ? !data.on : data.on)
        if (data.enabled) {
            keyClick(Qt.Key_Escape)
            tryCompare(object("pinDialog"), "opened", false)
        }
    }

    function test_retired_slot_certificate_only() {
        openCerts()
        DeviceManager.fakeSetResult("queryOtherCert", certMap("CN=Old", false))
        page.chooseRetired("85")
        compare(calls("queryOtherCert"), [[0x85]])
        compare(page.importIndex, 0x85)
        compare(object("detailTitle").text, "Slot Certificate(85)")
        compare(object("subjectRow").value, "CN=Old")
        compare(object("exportButton").text, "Export Certificate")
        compare(object("deleteButton").text, "Delete Certificate")
        DeviceManager.fakeSetResult("queryOtherCert", ({}))
        page.chooseRetired("86")
        compare(object("noCertificateText").visible, true)
        compare(object("exportButton").visible, false)
    }

    // After a reset the shown retired slot is read again, not left showing
    // what the card no longer holds.
    function test_refresh_reads_the_shown_retired_slot() {
        openCerts()
        DeviceManager.fakeSetResult("queryOtherCert", certMap("CN=Old", true))
        page.chooseRetired("83")
        compare(object("subjectRow").value, "CN=Old")
        DeviceManager.fakeSetResult("queryOtherCert", ({}))
        host.needRefresh()
        compare(calls("queryOtherCert"), [[0x83], [0x83]])
        compare(object("noCertificateText").visible, true)
        compare(object("exportButton").visible, false)
        compare(object("detailTitle").text, "Slot Certificate(83)")
    }

    function test_busy_switches_detection() {
        openCerts()
        var detection = calls("setAutoDetection")
        compare(detection, [[false], [true]])
        compare(host.isLoading, false)
    }

    // Enters a PIN in the page's PIN dialog.
    function enterPin(pin, admin, hex) {
        var d = object("pinDialog")
        tryCompare(d, "opened", true)
        if (admin)
            mouseClick(inside(d, "adminRadio"))
        if (hex)
            mouseClick(inside(d, "hexBox"))
        var field = inside(d, "pinField")
        field.text = pin
        mouseClick(inside(d, "okButton"))
        tryCompare(d, "opened", false)
    }

    function test_delete_flow_data() {
        return [ { tag: "both", map: certMap("CN=A", true), uncheck: "", flag: 3 },
                 { tag: "key of both", map: certMap("CN=A", true), uncheck: "certBox", flag: 1 },
                 { tag: "certificate of both", map: certMap("CN=A", true), uncheck: "keyBox", flag: 2 },
                 { tag: "key only", map: certMap("", true), uncheck: "", flag: 1 },
                 { tag: "certificate only", map: certMap("CN=A", false), uncheck: "", flag: 2 },
                 { tag: "unreadable certificate", map: unreadableMap(false), uncheck: "", flag: 2,
                   title: "Delete certificate?" },
                 { tag: "unreadable certificate of both", map: unreadableMap(true), uncheck: "keyBox", flag: 2,
                   title: "Delete certificate/key?" } ]
    }

    function test_delete_flow(data) {
        var cards = emptyCards()
        cards[0] = data.map
        openCerts(cards)
        DeviceManager.fakeSetResult("pivAuthPin", true)
        DeviceManager.fakeSetResult("pivDeleteCert", true)
        mouseClick(object("deleteButton"))
        var d = object("deleteDialog")
        tryCompare(d, "opened", true)
        if (data.title !== undefined)
            compare(d.title, data.title)
        if (data.uncheck !== "")
            mouseClick(inside(d, data.uncheck))
        mouseClick(inside(d, "okButton"))
        // A sentinel that the run's output must never show (see the test's registration).
        enterPin("Zq7Wx2!k")
        compare(calls("pivAuthPin"), [[2, "Zq7Wx2!k"]])
        compare(calls("pivDeleteCert"), [[0x9A, data.flag]])
        tryCompare(page, "isLoading", false)
        compare(callCount("queryStandardCert"), 2)
    }

    function test_refused_pin_runs_nothing() {
        var cards = emptyCards()
        cards[0] = certMap("CN=A", true)
        openCerts(cards)
        DeviceManager.fakeSetResult("pivAuthPin", false)
        mouseClick(object("deleteButton"))
        mouseClick(inside(object("deleteDialog"), "okButton"))
        enterPin("000000")
        compare(callCount("pivDeleteCert"), 0)
        compare(callCount("queryStandardCert"), 1)
    }

    function test_closed_pin_dialog_runs_nothing() {
        var cards = emptyCards()
        cards[0] = certMap("CN=A", true)
        openCerts(cards)
        mouseClick(object("exportButton"))
        var d = object("pinDialog")
        tryCompare(d, "opened", true)
        mouseClick(inside(d, "closeButton"))
        tryCompare(d, "opened", false)
        compare(callCount("pivAuthPin"), 0)
        compare(callCount("pivReadCert"), 0)
        compare(page.operType, 0)
    }

    function test_admin_pin_as_hex() {
        var cards = emptyCards()
        cards[0] = certMap("CN=A", true)
        openCerts(cards)
        DeviceManager.fakeSetResult("pivAuthPin", true)
        DeviceManager.fakeSetResult("pivDeleteCert", false)
        mouseClick(object("deleteButton"))
        mouseClick(inside(object("deleteDialog"), "okButton"))
        enterPin("ab", true, false)
        compare(calls("pivAuthPin"), [[4, "6162"]])
    }

    function test_export_data() {
        return [ { tag: "certificate", map: certMap("CN=A", true), type: 2, name: "cert_9a.crt", suffix: "crt", label: "CERTIFICATE",
                   filters: ["CRT Files (*.crt)", "All Files (*)"] },
                 { tag: "key only", map: certMap("", true), type: 1, name: "key_9a.pem", suffix: "pem", label: "PUBLIC KEY",
                   filters: ["PEM Files (*.pem)", "All Files (*)"] } ]
    }

    function test_export(data) {
        var cards = emptyCards()
        cards[0] = data.map
        openCerts(cards)
        DeviceManager.fakeSetResult("pivAuthPin", true)
        DeviceManager.fakeSetResult("pivReadCert", "QUJD")
        compare(object("exportButton").visible, true)
        page.startExport()
        var d = object("pinDialog")
        tryCompare(d, "opened", true)
        // An export offers the Admin PIN.
        verify(inside(d, "adminRadio").enabled)
        enterPin("123456")
        compare(calls("pivReadCert"), [[0x9A, data.type]])
        compare(page.saveName, data.name)
        compare(page.saveSuffix, data.suffix)
        // The save dialog: its title, the proposed name in its file-name field, the filters.
        var chooser = object("saveChooser").item
        tryCompare(chooser, "opened", true)
        compare(inside(chooser, "titleText").text, "Please choose a folder to export")
        compare(inside(chooser, "fileNameField").text, data.name)
        compare(inside(chooser, "filterCombo").model, data.filters)
        compare(inside(chooser, "filterCombo").currentText, data.filters[0])
        // A folder chosen, the name typed without its suffix, then "Save".
        chooser.folder = "file:///tmp/out%20dir"
        inside(chooser, "fileNameField").text = data.name.split(".")[0]
        mouseClick(inside(chooser, "saveButton"))
        tryCompare(chooser, "opened", false)
        var saved = calls("saveFileAs")
        compare(saved.length, 1)
        compare(saved[0][0], "/tmp/out dir/" + data.name)
        compare(saved[0][1], "-----BEGIN " + data.label + "-----\nQUJD\n-----END " + data.label + "-----")
    }

    // Opens the save dialog of an export with a name typed into it.
    function exportToDialog(typed) {
        var cards = emptyCards()
        cards[0] = certMap("CN=A", true)
        openCerts(cards)
        DeviceManager.fakeSetResult("pivAuthPin", true)
        DeviceManager.fakeSetResult("pivReadCert", "QUJD")
        page.startExport()
        tryCompare(object("pinDialog"), "opened", true)
        enterPin("123456")
        var chooser = object("saveChooser").item
        tryCompare(chooser, "opened", true)
        chooser.folder = "file:///tmp/out%23dir"
        inside(chooser, "fileNameField").text = typed
        return chooser
    }

    function test_save_dialog_data() {
        return [
            { tag: "new file", typed: "new", exists: false, answer: "", path: "/tmp/out#dir/new.crt",
              written: 1, open: false },
            { tag: "existing, replaced", typed: "old.crt", exists: true, answer: "replace", path: "/tmp/out#dir/old.crt",
              written: 1, open: false },
            { tag: "existing, cancelled", typed: "old.crt", exists: true, answer: "cancel", path: "/tmp/out#dir/old.crt",
              written: 0, open: true },
            { tag: "typed path with # and ?", typed: "/tmp/a #1?x%20", exists: false, answer: "",
              path: "/tmp/a #1?x%20.crt", written: 1, open: false },
            { tag: "write refused", typed: "ro.crt", exists: false, answer: "", refusal: "Permission denied",
              path: "/tmp/out#dir/ro.crt", written: 1, open: true }
        ]
    }

    // The dialog asks before it replaces, writes exactly the typed path, and
    // stays open with the reason when the file cannot be written.
    function test_save_dialog(data) {
        var chooser = exportToDialog(data.typed)
        DeviceManager.fakeSetResult("fileExists", data.exists)
        if (data.refusal)
            DeviceManager.fakeSetResult("saveFileAs", data.refusal)
        mouseClick(inside(chooser, "saveButton"))
        compare(calls("fileExists")[0][0], data.path)
        var question = inside(chooser, "replaceQuestion")
        compare(question.visible, data.exists)
        if (data.exists) {
            tryCompare(question, "opened", true)
            compare(inside(chooser, "replaceText").text, data.path + " already exists.\nDo you want to replace it?")
            compare(callCount("saveFileAs"), 0, "nothing is written before the answer")
            mouseClick(inside(chooser, data.answer === "replace" ? "replaceButton" : "replaceCancelButton"))
            tryCompare(question, "visible", false)
        }
        compare(callCount("saveFileAs"), data.written)
        if (data.written)
            compare(calls("saveFileAs")[0][0], data.path)
        if (data.open) {
            compare(chooser.opened, true)
            compare(inside(chooser, "problemText").visible, !!data.refusal)
            if (data.refusal) {
                compare(inside(chooser, "problemText").text, "Failed to save: " + data.refusal)
                verify(page.saveText !== "", "the text is kept for another try")
            }
            chooser.close()
        } else {
            tryCompare(chooser, "opened", false)
            compare(page.saveText, "")
        }
    }

    // A refused file or password keeps the chooser open and asks the card
    // nothing; a file with a key goes on to the policy step.
    function test_import_file_checked_first_data() {
        return [ { tag: "refused", found: -1, stays: true, policy: false, pin: false },
                 { tag: "no key", found: 0, stays: false, policy: false, pin: true },
                 { tag: "key", found: 1, stays: false, policy: true, pin: false } ]
    }

    function test_import_file_checked_first(data) {
        openCerts(null, -1, { flag: 0, sn: "ND134A0001", ver: 0x0204 })
        DeviceManager.fakeSetResult("pivCheckImportFile", data.found)
        mouseClick(object("importButton"))
        var c = object("certSelect")
        tryCompare(c, "opened", true)
        c.fileChosen("file:///tmp/pair.PFX")
        inside(c, "passwordField").text = "secret"
        mouseClick(inside(c, "okButton"))
        compare(calls("pivCheckImportFile"), [["/tmp/pair.PFX", "secret"]])
        compare(callCount("pivAuthPin"), 0)
        compare(callCount("pivImportCert"), 0)
        compare(callCount("pivGetDevInfo"), data.stays ? 0 : 1)
        if (data.stays) {
            compare(c.opened, true)
            compare(inside(c, "passwordField").text, "", "the refused password is dropped")
            c.close()
            return
        }
        tryCompare(c, "opened", false)
        if (data.policy)
            tryCompare(object("policyDialog"), "opened", true)
        else
            tryCompare(object("pinDialog"), "opened", true)
        object("policyDialog").close()
        object("pinDialog").close()
    }

    function test_policy_step_data() {
        return [ { tag: "0204 generate", ver: 0x0204, oper: "generate", hasKey: true, sn: "ND134A0001", policy: true, card: false },
                 { tag: "0203 generate", ver: 0x0203, oper: "generate", hasKey: true, sn: "ND134A0001", policy: false, card: false },
                 { tag: "0204 import with key", ver: 0x0204, oper: "import", hasKey: true, sn: "ND134A0001", policy: true, card: false },
                 { tag: "0204 import without key", ver: 0x0204, oper: "import", hasKey: false, sn: "ND134A0001", policy: false, card: false },
                 { tag: "0203 import with key", ver: 0x0203, oper: "import", hasKey: true, sn: "ND134A0001", policy: false, card: false },
                 { tag: "0204 generate on a card", ver: 0x0204, oper: "generate", hasKey: true, sn: "CD134B7700001", policy: true, card: true } ]
    }

    function test_policy_step(data) {
        openCerts(null, -1, { flag: 0, sn: data.sn, ver: data.ver })
        if (data.oper === "generate") {
            page.operType = 2
            page.genRequest = { format: 1, subject: "CN=A", algorithm: 2, expiry: "20270101000000Z" }
        } else {
            page.operType = 1
            page.importRequest = { path: "/tmp/a.pem", password: "", hasKey: data.hasKey }
        }
        page.policyStep()
        compare(page.nBioPolicy, -1)
        compare(page.nPinPolicy, -1)
        compare(object("policyDialog").bFidoCard, data.card)
        compare(object("policyDialog").opened || object("policyDialog").visible, data.policy)
        compare(object("pinDialog").visible, !data.policy)
        if (data.policy) {
            var p = object("policyDialog")
            tryCompare(p, "opened", true)
            mouseClick(inside(p, "touch2"))
            mouseClick(inside(p, "pin3"))
            mouseClick(inside(p, "nextButton"))
            // A card takes only the defaults.
            compare(page.nBioPolicy, data.card ? 0 : 2)
            compare(page.nPinPolicy, data.card ? 0 : 3)
            tryCompare(object("pinDialog"), "opened", true)
        }
        object("pinDialog").close()
    }

    function test_generate_arguments_data() {
        return [ { tag: "public key", format: 0, type: 1, subject: "", expiry: "" },
                 { tag: "certificate", format: 1, type: 2, subject: "CN=Gen", expiry: "20270101000000Z" },
                 { tag: "request", format: 2, type: 3, subject: "CN=Gen", expiry: "" } ]
    }

    function test_generate_arguments(data) {
        openCerts()
        DeviceManager.fakeSetResult("pivAuthPin", true)
        page.operType = 2
        page.genRequest = { format: data.format, subject: "CN=Gen", algorithm: 5, expiry: "20270101000000Z" }
        page.policyStep()
        var d = object("pinDialog")
        tryCompare(d, "opened", true)
        compare(inside(d, "adminRadio").enabled, data.format === 0)
        enterPin("123456")
        var manager = object("genkeyManager")
        tryCompare(manager, "running", true)
        compare(page.isLoading, true)
        compare(page.pendingPin, "")
        var args = manager.fakeStartArgs(0)
        compare(args.slice(1), [data.type, 0x9A, 5, data.subject, data.expiry, -1, -1, "123456"])
        manager.fakeFinish(data.format === 2 ? "QUJD" : "")
        compare(page.isLoading, true) // the slots are read again
        tryCompare(page, "isLoading", false)
        if (data.format === 2) {
            compare(page.saveName, "csr_9a.csr")
            compare(page.saveText, "-----BEGIN CERTIFICATE REQUEST-----\nQUJD\n-----END CERTIFICATE REQUEST-----")
            page.saveChosen("file:///tmp/x")
            closeSaveChooser()
            compare(calls("saveFileAs")[0][0], "/tmp/x.csr")
        }
        var detection = calls("setAutoDetection")
        compare(detection[detection.length - 1], [true])
    }

    function test_empty_request_saves_nothing() {
        openCerts()
        page.genRequest = { format: 2, subject: "CN=Gen", algorithm: 2, expiry: "" }
        page.generationFinished("")
        compare(page.saveText, "")
        tryCompare(page, "isLoading", false)
        compare(callCount("saveToFile"), 0)
        compare(callCount("saveFileAs"), 0)
    }

    function test_loading_tips_data() {
        return [ { tag: "touch on a key", name: "Norvex Key", bio: 2, fp: false, tip: "Touch the key when it starts blinking" },
                 { tag: "touch on hid", name: "HID device", bio: 2, fp: false, tip: "Touch the key when it starts blinking" },
                 { tag: "touch, fingerprint", name: "Card", bio: 2, fp: true, tip: "Touch the key when it starts blinking" },
                 { tag: "touch on a card", name: "Card", bio: 2, fp: false, tip: "Loading" },
                 { tag: "no touch", name: "Norvex Key", bio: 1, fp: false, tip: "Loading" } ]
    }

    function test_loading_tips(data) {
        openCerts()
        DeviceManager.fakeSetDevice(data.name, 1, "ND134A0001")
        page.generating = true
        page.nBioPolicy = data.bio
        page.usingFingerprint = data.fp
        compare(page.getLoadingTips(), data.tip)
        page.generating = false
        compare(page.getLoadingTips(), "Loading")
    }

    function test_fingerprint_verification_routes() {
        var cards = emptyCards()
        cards[0] = certMap("CN=A", true)
        openCerts(cards, 1)
        DeviceManager.fakeSetResult("pivDeleteCert", true)
        mouseClick(object("deleteButton"))
        mouseClick(inside(object("deleteDialog"), "okButton"))
        var option = object("verifyOption")
        tryCompare(option, "opened", true)
        mouseClick(inside(option, "fingerprintButton"))
        var fp = object("fpPopup")
        tryCompare(fp, "opened", true)
        var manager = findChild(fp, "pivVerifyManager")
        compare(manager.fakeStartCount(), 1)
        manager.fakeFinish("00112233")
        tryCompare(fp, "opened", false, 3000)
        compare(callCount("pivAuthPin"), 0)
        compare(calls("pivDeleteCert"), [[0x9A, 3]])
    }

    function test_failed_fingerprint_runs_nothing() {
        var cards = emptyCards()
        cards[0] = certMap("CN=A", true)
        openCerts(cards, 0)
        // Switch off: the PIN dialog opens directly.
        mouseClick(object("deleteButton"))
        mouseClick(inside(object("deleteDialog"), "okButton"))
        tryCompare(object("pinDialog"), "opened", true)
        object("pinDialog").close()
        page.operType = 3
        page.fingerprintDone(false, "")
        compare(callCount("pivDeleteCert"), 0)
    }

    function test_switch_data() {
        return [ { tag: "accepted", result: true, close: false, after: true },
                 { tag: "refused", result: false, close: false, after: false },
                 { tag: "closed", result: true, close: true, after: false } ]
    }

    function test_switch(data) {
        openCerts(null, 0)
        DeviceManager.fakeSetResult("pivSetBiomericsAuthState", data.result)
        var sw = object("fpSwitch")
        mouseClick(sw)
        compare(sw.checked, true)
        var d = object("pinDialog")
        tryCompare(d, "opened", true)
        verify(!inside(d, "adminRadio").enabled)
        if (data.close) {
            keyClick(Qt.Key_Escape)
            tryCompare(d, "opened", false)
            compare(callCount("pivSetBiomericsAuthState"), 0)
        } else {
            enterPin("123456")
            compare(calls("pivSetBiomericsAuthState"), [[1, "123456"]])
        }
        compare(sw.checked, data.after)
    }

    function test_import_flow() {
        openCerts(null, -1, { flag: 0, sn: "ND134A0001", ver: 0x0203 })
        DeviceManager.fakeSetResult("pivAuthPin", true)
        DeviceManager.fakeSetResult("pivImportCert", true)
        mouseClick(object("importButton"))
        var c = object("certSelect")
        tryCompare(c, "opened", true)
        c.fileChosen("file:///tmp/nonexistent%20dir/a.PFX")
        compare(c.filePath, "/tmp/nonexistent dir/a.PFX")
        verify(!inside(c, "okButton").enabled)
        inside(c, "passwordField").text = "secret"
        mouseClick(inside(c, "okButton"))
        enterPin("123456")
        compare(calls("pivImportCert"), [[0x9A, "/tmp/nonexistent dir/a.PFX", "secret", -1, -1]])
        compare(page.importRequest.password, "")
        tryCompare(page, "isLoading", false)
        compare(callCount("queryStandardCert"), 2)
    }

    function test_destroyed_while_busy_restores_detection() {
        openCerts()
        page.isLoading = true
        page.destroy()
        page = null
        wait(0)
        var detection = calls("setAutoDetection")
        compare(detection[detection.length - 1], [true])
        compare(host.isLoading, false)
    }
    // The key dialog's positions become the page's request: algorithm type = position + 1.
    function test_key_dialog_to_request() {
        openCerts()
        page.startGenerate()
        var g = object("genKeyDialog")
        tryCompare(g, "opened", true)
        inside(g, "subjectField").text = "CN=Gen"
        inside(g, "algorithmCombo").currentIndex = 4
        inside(g, "formatCombo").currentIndex = 1
        mouseClick(inside(g, "okButton"))
        compare(page.genRequest.algorithm, 5)
        compare(page.genRequest.format, 1)
        compare(page.genRequest.subject, "CN=Gen")
        verify(/^\d{14}Z$/.test(page.genRequest.expiry))
        var d = object("pinDialog")
        tryCompare(d, "opened", true)
        d.close()
        tryCompare(d, "opened", false)
        compare(page.operType, 0)
    }
}
