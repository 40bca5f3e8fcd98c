import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Keystead 1.0
import "../ky"
import "../Components"

// The fingerprints on the key's sensor: enrol, rename, delete, test.
Item {
    id: page

    property var fingerprints: []
    property bool isLoading: false
    // The action that waits for a PIN check.
    property var pendingAction: null

    readonly property int slotCount: 32

    // The smallest slot no fingerprint uses, or -1 when all are used.
    function freeSlot() {
        var used = {}
        for (var i = 0; i < fingerprints.length; ++i)
            used[fingerprints[i].index] = true
        for (var slot = 0; slot < slotCount; ++slot) {
            if (!used[slot])
                return slot
        }
        return -1
    }

    // Shows the loading ring, then reads the list once it is drawn (the read
    // blocks the window).
    function load() {
        isLoading = true
        readTimer.restart()
    }

    function readFingerprints() {
        var answer = DeviceManager.fpEnum()
        isLoading = false
        if (answer.account === undefined)
            return
        var list = answer.fpMap || []
        var items = []
        for (var i = 0; i < answer.account && i < list.length; ++i)
            items.push({ index: list[i].index, name: list[i].alias || "" })
        fingerprints = items
    }

    function reloadSoon() {
        reloadDelay.restart()
    }

    // Runs action once the key holds a token, asking for the PIN if needed.
    function withToken(action) {
        if (DeviceManager.hasToken()) {
            action()
            return
        }
        pendingAction = action
        pinDialog.open()
    }

    function pinEntered(pin) {
        var action = pendingAction
        pendingAction = null
        if (!DeviceManager.verifyPin(pin)) {
            invalidPinNotice.open()
            return
        }
        if (action)
            action()
    }

    function startEnroll() {
        var slot = freeSlot()
        if (slot < 0)
            return
        withToken(function () {
            enrollPopup.index = slot
            enrollPopup.open()
        })
    }

    function openRename(item) {
        editPopup.index = item.index
        editPopup.name = item.name
        editPopup.open()
    }

    function rename(index, name) {
        withToken(function () {
            if (DeviceManager.fpRename(index, name) === 0)
                page.reloadSoon()
        })
    }

    function requestDelete(index) {
        deleteConfirm.index = index
        deleteConfirm.open()
    }

    function deleteFingerprint(index) {
        if (DeviceManager.fpDelete(index) === 0)
            reloadSoon()
    }

    Component.onCompleted: load()

    Timer {
        id: readTimer
        objectName: "readTimer"
        interval: 1
        onTriggered: page.readFingerprints()
    }

    Timer {
        id: reloadDelay
        objectName: "reloadDelay"
        interval: 200
        onTriggered: page.load()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 12

        RowLayout {
            spacing: 12
            KyOutlinedButton {
                objectName: "enrollButton"
                Layout.preferredWidth: 120
                text: "Enroll"
                onClicked: enrollConfirm.open()
            }
            KyButton {
                objectName: "verifyButton"
                Layout.preferredWidth: 120
                text: "Verify"
                enabled: page.fingerprints.length > 0
                onClicked: verifyPopup.open()
            }
        }

        RowLayout {
            spacing: 8
            KyText { style: "Title"; text: "Fingerprint Profiles" }
            KyText {
                objectName: "countText"
                color: "grey"
                text: "• " + page.fingerprints.length + " items"
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            Column {
                objectName: "loadingView"
                anchors.centerIn: parent
                visible: page.isLoading
                spacing: 8
                KyProgressRing { anchors.horizontalCenter: parent.horizontalCenter; width: 40; height: 40 }
                KyText { text: "Loading..." }
            }

            KyText {
                objectName: "emptyText"
                anchors.centerIn: parent
                visible: !page.isLoading && page.fingerprints.length === 0
                text: "No data"
            }

            ListView {
                objectName: "fingerprintList"
                anchors.fill: parent
                visible: !page.isLoading && page.fingerprints.length > 0
                clip: true
                spacing: 8
                model: page.fingerprints
                delegate: Rectangle {
                    id: card
                    width: ListView.view.width
                    height: 40
                    radius: 8
                    color: cardHover.containsMouse ? "#f8f9fa" : "white"
                    border.color: cardHover.containsMouse ? "#6c8fc5" : "transparent"
                    MouseArea {
                        id: cardHover
                        anchors.fill: parent
                        hoverEnabled: true
                        onClicked: page.openRename(modelData)
                    }
                    Image {
                        id: fpIcon
                        anchors.left: parent.left
                        anchors.leftMargin: 10
                        anchors.verticalCenter: parent.verticalCenter
                        width: 24
                        height: 24
                        sourceSize: Qt.size(24, 24)
                        source: "/images/fingerprint.svg"
                    }
                    Text {
                        anchors.left: fpIcon.right
                        anchors.leftMargin: 10
                        anchors.right: fpDelete.left
                        anchors.verticalCenter: parent.verticalCenter
                        elide: Text.ElideRight
                        font.pixelSize: 16
                        color: "#2c3e50"
                        text: modelData.name
                    }
                    KyIconButton {
                        id: fpDelete
                        objectName: "deleteButton"
                        anchors.right: parent.right
                        anchors.rightMargin: 4
                        anchors.verticalCenter: parent.verticalCenter
                        size: 32
                        iconSize: 20
                        iconSource: "/images/delete.svg"
                        onClicked: page.requestDelete(modelData.index)
                    }
                }
            }
        }
    }

    SimplePupup {
        id: enrollConfirm
        objectName: "enrollConfirm"
        dialogTitle: "Confirmation"
        dialogMessage: "Enroll a new fingerprint using the same finger at slightly different angles. 4 samples are required."
        btnTips: "Enroll"
        onClickConfirm: page.startEnroll()
    }

    VerifyPinView {
        id: pinDialog
        objectName: "fpPinDialog"
        onPinVerified: page.pinEntered(pin)
        onCancelVerify: page.pendingAction = null
    }

    SimplePupup {
        id: invalidPinNotice
        objectName: "invalidPinNotice"
        dialogTitle: "Warning"
        dialogMessage: "Invalid or blocked PIN!"
        btnTips: "OK"
    }

    KyNewDialog {
        id: deleteConfirm
        objectName: "fpDeleteConfirm"
        property int index: 0
        dialogTitle: "Warning"
        dialogMessage: "Do you want to delete this fingerprint?"
        positiveText: "OK"
        onAccepted: page.deleteFingerprint(index)
    }

    FingerprintEditView {
        id: editPopup
        objectName: "fpEditPopup"
        onConfirmed: page.rename(index, name)
    }

    FingerprintEnroll {
        id: enrollPopup
        objectName: "fpEnrollPopup"
        onFinishEnroll: page.reloadSoon()
    }

    FingerprintVerify {
        id: verifyPopup
        objectName: "fpVerifyPopup"
        bOTPVerify: false
    }
}
