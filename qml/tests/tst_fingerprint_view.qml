import QtQuick 2.15
import QtQuick.Controls 2.15
import QtTest 1.15
import Keystead 1.0

PageTestCase {
    name: "FingerprintView"

    function fpList(indexes) {
        return { account: indexes.length, fpMap: indexes.map(function (i) { return { index: i, alias: "Finger " + i } }) }
    }

    function openFingerprints(answer) {
        fresh()
        DeviceManager.fakeSetResult("fpEnum", answer)
        openPage("Views/FingerprintView.qml", deviceInfo({}))
        tryCompare(page, "isLoading", false)
        return page
    }

    // The ring shows from the request until the list has been read.
    function test_loading_ring() {
        openFingerprints(fpList([0]))
        compare(callCount("fpEnum"), 1)
        var loading = object("loadingView")
        verify(!loading.visible)
        DeviceManager.fakeSetResult("fpEnum", fpList([0, 1]))
        page.load()
        verify(loading.visible)
        verify(!object("fingerprintList").visible)
        compare(callCount("fpEnum"), 1)
        tryCompare(loading, "visible", false)
        compare(callCount("fpEnum"), 2)
        compare(page.fingerprints.length, 2)
        verify(object("fingerprintList").visible)
    }

    function test_list_and_count() {
        openFingerprints(fpList([0, 1, 3]))
        compare(page.fingerprints.length, 3)
        compare(page.fingerprints[2].name, "Finger 3")
        compare(object("countText").text, "• 3 items")
        verify(object("verifyButton").enabled)
        verify(!object("emptyText").visible)
    }

    function test_empty_list() {
        openFingerprints(fpList([]))
        compare(object("countText").text, "• 0 items")
        compare(object("emptyText").text, "No data")
        verify(!object("verifyButton").enabled)
    }

    function test_free_slot_data() {
        var all = []
        for (var i = 0; i < 32; ++i)
            all.push(i)
        return [
            { tag: "gap", used: [0, 1, 3], slot: 2 },
            { tag: "none used", used: [], slot: 0 },
            { tag: "unordered", used: [4, 0, 2, 1], slot: 3 },
            { tag: "all used", used: all, slot: -1 }
        ]
    }

    function test_free_slot(data) {
        openFingerprints(fpList(data.used))
        compare(page.freeSlot(), data.slot)
    }

    function test_failed_listing_keeps_list() {
        openFingerprints(fpList([0, 1]))
        DeviceManager.fakeSetResult("fpEnum", {})
        page.load()
        tryCompare(page, "isLoading", false)
        compare(callCount("fpEnum"), 2)
        compare(page.fingerprints.length, 2)
    }

    function startEnrollment(hasToken) {
        DeviceManager.fakeSetResult("hasToken", hasToken)
        mouseClick(object("enrollButton"))
        var confirm = object("enrollConfirm")
        tryCompare(confirm, "opened", true)
        compare(confirm.dialogTitle, "Confirmation")
        compare(confirm.dialogMessage, "Enroll a new fingerprint using the same finger at slightly different angles. 4 samples are required.")
        mouseClick(inside(confirm, "confirmButton"))
    }

    function enrollPopup() {
        var popup = object("fpEnrollPopup")
        tryCompare(popup, "opened", true)
        return popup
    }

    function test_enroll_success_reloads() {
        openFingerprints(fpList([0, 1, 3]))
        startEnrollment(true)
        var popup = enrollPopup()
        var manager = object("enrollManager")
        compare(manager.fakeStartArgs(0)[1], 2)
        compare(manager.fakeStartArgs(0)[2], "")
        compare(inside(popup, "statusText").text, "Please touch the fingerprint sensor.")
        for (var sample = 1; sample <= 4; ++sample) {
            manager.fakeSetEnrollState(sample)
            tryCompare(inside(popup, "statusText"), "text", "Sample " + sample + " of 4")
            verify(String(popup.imageSource).endsWith("/images/enroll" + sample + ".png"))
        }
        DeviceManager.fakeSetResult("fpEnum", fpList([0, 1, 2, 3]))
        manager.fakeFinish(0)
        compare(inside(popup, "statusText").text, "Successfully enrolled")
        compare(String(inside(popup, "statusText").color), "#12bf12")
        var reads = manager.fakeStateReads()
        wait(300)
        compare(manager.fakeStateReads(), reads)
        tryCompare(popup, "opened", false, 4000)
        tryVerify(function () { return page.fingerprints.length === 4 }, 2000)
    }

    // The key ends the enrolment with its fourth sample, often before a poll
    // reads it: success shows the whole drawing whatever was last read.
    function test_enroll_success_shows_all_samples() {
        openFingerprints(fpList([]))
        startEnrollment(true)
        var popup = enrollPopup()
        var manager = object("enrollManager")
        manager.fakeSetEnrollState(3)
        tryCompare(inside(popup, "statusText"), "text", "Sample 3 of 4")
        manager.fakeFinish(0)
        verify(String(popup.imageSource).endsWith("/images/enroll4.png"), String(popup.imageSource))
        compare(inside(popup, "statusText").text, "Successfully enrolled")
        tryCompare(popup, "opened", false, 4000)
    }

    function test_enroll_failure_result() {
        openFingerprints(fpList([]))
        startEnrollment(true)
        var popup = enrollPopup()
        object("enrollManager").fakeFinish(1)
        compare(inside(popup, "statusText").text, "Enrollment failed")
        compare(String(inside(popup, "statusText").color), "#ff0000")
        tryCompare(popup, "opened", false, 4000)
        wait(400)
        compare(callCount("fpEnum"), 1)
    }

    function test_enroll_error_closes() {
        openFingerprints(fpList([]))
        startEnrollment(true)
        var popup = enrollPopup()
        var manager = object("enrollManager")
        manager.fakeError("Operation cancelled")
        compare(inside(popup, "statusText").text, "Enrollment failed: Operation cancelled")
        var reads = manager.fakeStateReads()
        wait(300)
        compare(manager.fakeStateReads(), reads)
        tryCompare(popup, "opened", false, 5000)
        compare(callCount("fpEnum"), 1)
    }

    function test_enroll_closed_during_sample_cancels() {
        openFingerprints(fpList([]))
        startEnrollment(true)
        var popup = enrollPopup()
        var manager = object("enrollManager")
        manager.fakeSetEnrollState(2)
        tryCompare(inside(popup, "statusText"), "text", "Sample 2 of 4")
        mouseClick(inside(popup, "closeButton"))
        tryCompare(popup, "opened", false)
        compare(manager.fakeCancelCount(), 1)
        var reads = manager.fakeStateReads()
        wait(300)
        compare(manager.fakeStateReads(), reads)
        // The late answer of the cancelled worker changes nothing.
        manager.fakeError("Operation cancelled")
        wait(400)
        compare(callCount("fpEnum"), 1)
    }

    // A failed progress read is reported once: polling stops on it.
    function test_enroll_progress_failure_stops_polling() {
        openFingerprints(fpList([]))
        startEnrollment(true)
        enrollPopup()
        var manager = object("enrollManager")
        tryVerify(function () { return manager.fakeStateReads() > 0 })
        DeviceManager.functionCalled("Getting fingerprint enrollment state failed: timeout", false)
        var reads = manager.fakeStateReads()
        wait(400)
        compare(manager.fakeStateReads(), reads)
    }

    function test_pin_checked_before_enroll() {
        openFingerprints(fpList([]))
        startEnrollment(false)
        var pin = object("fpPinDialog")
        tryCompare(pin, "opened", true)
        verify(!object("fpEnrollPopup").opened)
        DeviceManager.fakeSetResult("verifyPin", true)
        pin.pinVerified("1234")
        compare(calls("verifyPin"), [["1234"]])
        enrollPopup()
    }

    function test_wrong_pin_before_rename() {
        openFingerprints(fpList([0, 5]))
        DeviceManager.fakeSetResult("hasToken", false)
        DeviceManager.fakeSetResult("verifyPin", false)
        page.openRename(page.fingerprints[1])
        var edit = object("fpEditPopup")
        tryCompare(edit, "opened", true)
        compare(inside(edit, "nameField").text, "Finger 5")
        inside(edit, "nameField").text = "Thumb"
        mouseClick(inside(edit, "confirmButton"))
        var pin = object("fpPinDialog")
        tryCompare(pin, "opened", true)
        pin.pinVerified("0000")
        tryCompare(object("invalidPinNotice"), "opened", true)
        compare(object("invalidPinNotice").dialogMessage, "Invalid or blocked PIN!")
        compare(callCount("fpRename"), 0)
        // The next attempt verifies the new PIN once, then renames.
        object("invalidPinNotice").close()
        DeviceManager.fakeSetResult("verifyPin", true)
        page.rename(5, "Thumb")
        tryCompare(pin, "opened", true)
        pin.pinVerified("1234")
        compare(calls("verifyPin"), [["0000"], ["1234"]])
        compare(calls("fpRename"), [[5, "Thumb"]])
    }

    function test_delete() {
        openFingerprints(fpList([0, 7]))
        var list = object("fingerprintList")
        waitForRendering(list)
        mouseClick(findChild(list.itemAtIndex(1), "deleteButton"))
        var confirm = object("fpDeleteConfirm")
        tryCompare(confirm, "opened", true)
        compare(confirm.dialogMessage, "Do you want to delete this fingerprint?")
        DeviceManager.fakeSetResult("fpDelete", 0)
        DeviceManager.fakeSetResult("fpEnum", fpList([0]))
        mouseClick(inside(confirm, "positiveButton"))
        compare(calls("fpDelete"), [[7]])
        tryVerify(function () { return page.fingerprints.length === 1 }, 2000)
    }

    // Each row: how the verification ends, the status shown, the signals.
    function test_verify_data() {
        return [
            { tag: "match", end: "finish", result: 0, status: "Verification Complete", state: [[true]], cancels: 0, cancelSignals: 0 },
            { tag: "no match", end: "finish", result: 1, status: "Verification failed", state: [[false]], cancels: 0, cancelSignals: 0 },
            { tag: "error", end: "error", result: 0, status: "验证错误: Operation cancelled", state: [], cancels: 0, cancelSignals: 0 },
            { tag: "closed", end: "close", result: 0, status: "Please touch the fingerprint sensor.", state: [], cancels: 1, cancelSignals: 1 }
        ]
    }

    function test_verify(data) {
        openFingerprints(fpList([0]))
        mouseClick(object("verifyButton"))
        var popup = object("fpVerifyPopup")
        tryCompare(popup, "opened", true)
        var manager = object("verifyManager")
        compare(manager.fakeStartCount(), 1)
        compare(object("otpVerifyManager").fakeStartCount(), 0)
        var states = []
        var cancels = 0
        popup.verifyState.connect(function (s) { states.push([s]) })
        popup.cancelVerify.connect(function () { ++cancels })
        if (data.end === "finish")
            manager.fakeFinish(data.result)
        else if (data.end === "error")
            manager.fakeError("Operation cancelled")
        else
            mouseClick(inside(popup, "closeButton"))
        compare(inside(popup, "statusText").text, data.status)
        tryCompare(popup, "opened", false, 5000)
        compare(states, data.state)
        compare(manager.fakeCancelCount(), data.cancels)
        compare(cancels, data.cancelSignals)
    }
}
