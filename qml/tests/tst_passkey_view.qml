import QtQuick 2.15
import QtQuick.Controls 2.15
import QtTest 1.15
import Keystead 1.0

PageTestCase {
    name: "PasskeyView"

    function credential(rp, user, display, id) {
        return { rpid: rp, orgUserId: "0A0B", orgUserName: user, orgUserDisplayName: display, credentialId: id }
    }

    function listing() {
        return { count: 3, remain: 22, credential: [
            credential("example.org", "alice", "Alice A", "C1"),
            credential("login.test", "bob", "Bob B", "C2"),
            credential("shop.example.org", "carol", "Carol", "C3")
        ] }
    }

    function openPasskeys(answer) {
        fresh()
        DeviceManager.fakeSetResult("enumCredential", answer)
        openPage("Views/PasskeyView.qml", deviceInfo({}), function (h) { h.passkeyKeepPIN = "1234" })
        verify(page.isLoading)
        tryCompare(page, "isLoading", false)
        return page
    }

    function search(text) {
        object("searchField").text = text
    }

    function test_lists_in_order() {
        openPasskeys(listing())
        compare(calls("enumCredential"), [["1234"]])
        compare(page.shownItems.length, 3)
        compare(page.shownItems[1].rpid, "login.test")
        compare(page.shownItems[1].userName, "bob")
        compare(page.shownItems[1].displayName, "Bob B")
        compare(page.shownItems[1].userId, "0A0B")
        compare(page.shownItems[1].credentialId, "C2")
        compare(object("countTag").leftText, "3/25 used")
        verify(!object("foundText").visible)
    }

    // A failed listing answers only "count" 0: no "NaN" anywhere.
    function test_failed_listing() {
        openPasskeys({ count: 0 })
        compare(object("countTag").leftText, "0/0 used")
        compare(object("emptyText").text, "No passkeys found")
        verify(object("emptyText").visible)
    }

    function test_search_data() {
        return [
            { tag: "by rp", text: "EXAMPLE", found: "Found 2 results", ids: ["C1", "C3"] },
            { tag: "by display name", text: "bob b", found: "Found 1 result", ids: ["C2"] },
            { tag: "none", text: "zzz", found: "Found 0 results", ids: [] },
            { tag: "blank", text: "   ", found: null, ids: ["C1", "C2", "C3"] }
        ]
    }

    function test_search(data) {
        openPasskeys(listing())
        search(data.text)
        compare(page.shownItems.map(function (i) { return i.credentialId }), data.ids)
        compare(object("foundText").visible, data.found !== null)
        if (data.found !== null)
            compare(object("foundText").text, data.found)
        if (data.ids.length === 0)
            compare(object("emptyText").text, "No matching results for \"" + data.text + "\"")
    }

    function test_delete_reloads_and_keeps_search() {
        openPasskeys(listing())
        search("example")
        DeviceManager.fakeSetResult("removeCredential", true)
        var list = object("passkeyList")
        waitForRendering(list)
        var card = list.itemAtIndex(0)
        mouseClick(findChild(card, "deleteButton"))
        var confirm = object("deleteConfirm")
        tryCompare(confirm, "opened", true)
        compare(confirm.dialogMessage, "Do you want to delete this account?")
        var after = listing()
        after.count = 2
        after.credential.splice(0, 1)
        DeviceManager.fakeSetResult("enumCredential", after)
        mouseClick(inside(confirm, "positiveButton"))
        compare(calls("removeCredential"), [["1234", "C1"]])
        tryCompare(page, "isLoading", false)
        compare(page.shownItems.map(function (i) { return i.credentialId }), ["C3"])
        compare(object("foundText").text, "Found 1 result")
    }

    function test_refused_delete_keeps_list() {
        openPasskeys(listing())
        DeviceManager.fakeSetResult("removeCredential", false)
        page.deleteCredential("C2")
        verify(!page.isLoading)
        compare(callCount("enumCredential"), 1)
        compare(page.shownItems.length, 3)
    }

    function test_detail() {
        openPasskeys(listing())
        var list = object("passkeyList")
        waitForRendering(list)
        mouseClick(list.itemAtIndex(2), 100, 20)
        var detail = object("passkeyDetail")
        tryCompare(detail, "opened", true)
        compare(inside(detail, "rpidValue").text, "shop.example.org")
        compare(inside(detail, "displayNameValue").text, "Carol")
        compare(inside(detail, "userNameValue").text, "carol")
        compare(inside(detail, "userIdValue").text, "0A0B")
        compare(inside(detail, "credentialIdValue").text, "C3")
        mouseClick(inside(detail, "okButton"))
        tryCompare(detail, "opened", false)
    }
}
