import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Keystead 1.0
import "../ky"
import "../Components"
import "ListTexts.js" as ListTexts

// The key's discoverable credentials, searchable, with detail and removal.
Item {
    id: page

    readonly property var appWindow: ApplicationWindow.window

    property var allItems: []
    property var shownItems: []
    property bool isLoading: false
    property string searchText: ""
    property int account: 0
    property int total: 0

    function keptPin() {
        return appWindow ? appWindow.passkeyKeepPIN : ""
    }

    function load() {
        if (isLoading)
            return
        isLoading = true
        allItems = []
        shownItems = []
        loadDelay.restart()
    }

    function readCredentials() {
        var answer = DeviceManager.enumCredential(keptPin())
        // A failed listing carries neither a count nor a capacity.
        account = ListTexts.count(answer.count)
        total = account + ListTexts.count(answer.remain)
        var items = []
        var list = answer.credential || []
        for (var i = 0; i < account && i < list.length; ++i) {
            var c = list[i] || {}
            items.push({ id: i, rpid: c.rpid || "", userId: c.orgUserId || "",
                         userName: c.orgUserName || "", displayName: c.orgUserDisplayName || "",
                         credentialId: c.credentialId || "" })
        }
        allItems = items
        applySearch()
        isLoading = false
    }

    function applySearch() {
        shownItems = ListTexts.filter(allItems, searchText, ["userName", "displayName", "rpid"], false)
    }

    function searching() {
        return searchText.trim().length > 0
    }

    function emptyText() {
        return searching() ? "No matching results for \"" + searchText + "\"" : "No passkeys found"
    }

    function requestDelete(credentialId) {
        deleteConfirm.credentialId = credentialId
        deleteConfirm.open()
    }

    function deleteCredential(credentialId) {
        if (DeviceManager.removeCredential(keptPin(), credentialId))
            load()
    }

    function showDetail(item) {
        detail.item = item
        detail.open()
    }

    Component.onCompleted: load()

    Timer {
        id: loadDelay
        objectName: "loadDelay"
        interval: 500
        onTriggered: page.readCredentials()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 12

        KyAutoSuggestBox {
            objectName: "searchBox"
            Layout.fillWidth: true
            placeholderText: "Search passkey..."
            onInputTextChanged: {
                page.searchText = text
                page.applySearch()
            }
        }

        RowLayout {
            spacing: 12
            TextTag {
                objectName: "countTag"
                Layout.preferredWidth: 300
                backgroundColor: "#d3d3d3"
                textColor: "black"
                leftText: ListTexts.usedText(page.account, page.total)
                rightText: "      0 not shown"
            }
            KyText {
                objectName: "foundText"
                visible: page.searching()
                style: "Caption"
                color: "grey"
                text: ListTexts.foundText(page.shownItems.length)
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            Column {
                anchors.centerIn: parent
                visible: page.isLoading
                spacing: 8
                KyProgressRing { anchors.horizontalCenter: parent.horizontalCenter; width: 40; height: 40 }
                KyText { text: "Loading..." }
            }

            KyText {
                objectName: "emptyText"
                anchors.centerIn: parent
                visible: !page.isLoading && page.shownItems.length === 0
                text: page.emptyText()
            }

            ListView {
                objectName: "passkeyList"
                anchors.fill: parent
                visible: !page.isLoading && page.shownItems.length > 0
                clip: true
                spacing: 8
                model: page.shownItems
                delegate: PasskeyCard {
                    width: ListView.view.width
                    item: modelData
                    onDeleteRequested: page.requestDelete(credentialId)
                    onDetailRequested: page.showDetail(modelData)
                }
            }
        }
    }

    PasskeyDetail {
        id: detail
        objectName: "passkeyDetail"
    }

    KyNewDialog {
        id: deleteConfirm
        objectName: "deleteConfirm"
        property string credentialId: ""
        dialogTitle: "Warning"
        dialogMessage: "Do you want to delete this account?"
        positiveText: "OK"
        onAccepted: page.deleteCredential(credentialId)
    }
}
