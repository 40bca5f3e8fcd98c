import QtQuick 2.15
import QtQuick.Controls 2.15
import "../ky"
import "../Views/OtpCodes.js" as OtpCodes

// One OTP account: badge, code, name, countdown and a menu.
Rectangle {
    id: card

    property var item: ({})
    property bool selected: false
    // Seconds since the epoch; replaced by tests.
    property var epochSeconds: function () { return Date.now() / 1000 }

    readonly property string code: item.code || ""
    readonly property int period: item.period || 30
    readonly property bool timeBased: item.type === 1
    property int remaining: period

    signal clicked()
    signal doubleClicked()
    signal copyRequested()
    signal deleteRequested()

    function restartCountdown() {
        remaining = OtpCodes.remainingSeconds(period, epochSeconds())
    }

    function tick() {
        remaining = remaining <= 1 ? period : remaining - 1
    }

    height: 75
    radius: 12
    color: "white"
    border.color: selected ? "#E6345D" : "#E0E0E0"
    border.width: selected ? 2 : 1

    onPeriodChanged: restartCountdown()
    Component.onCompleted: restartCountdown()

    Timer {
        interval: 1000
        repeat: true
        running: card.timeBased
        onTriggered: card.tick()
    }

    MouseArea {
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: parent.width - 60
        onClicked: card.clicked()
        onDoubleClicked: card.doubleClicked()
    }

    Rectangle {
        id: badge
        anchors.left: parent.left
        anchors.leftMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        width: 36
        height: 36
        radius: 18
        color: "#E6345D"
        Text {
            anchors.centerIn: parent
            text: (card.item.name || "").charAt(0)
            color: "white"
            font.pixelSize: 18
            font.bold: true
        }
    }

    Column {
        anchors.left: badge.right
        anchors.leftMargin: 10
        anchors.right: indicator.left
        anchors.rightMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        Text {
            objectName: "codeText"
            width: parent.width
            elide: Text.ElideRight
            text: OtpCodes.formatCode(card.code)
            font.pixelSize: 22
            font.bold: true
            color: "#2c3e50"
        }
        Text {
            objectName: "nameText"
            width: parent.width
            elide: Text.ElideRight
            text: card.item.name || ""
            font.pixelSize: 13
            color: "#666666"
        }
    }

    Item {
        id: indicator
        anchors.right: menuButton.left
        anchors.verticalCenter: parent.verticalCenter
        width: 30
        height: 30

        KyProgressRing {
            objectName: "countdownRing"
            anchors.fill: parent
            visible: card.timeBased && card.code !== ""
            indeterminate: false
            strokeWidth: 4
            from: 0
            to: card.period
            value: card.remaining
            color: card.remaining <= 10 ? "#FFA502" : "#E6345D"
        }
        Image {
            objectName: "stateImage"
            anchors.fill: parent
            visible: !card.timeBased || card.code === ""
            sourceSize: Qt.size(30, 30)
            source: card.timeBased ? "/images/touch.svg" : "/images/refresh.svg"
        }
    }

    KyIconButton {
        id: menuButton
        objectName: "menuButton"
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        size: 30
        iconSize: 20
        iconSource: "/images/more.svg"
        hoverIconColor: "#2c3e50"
        onClicked: menu.popup()
    }

    Menu {
        id: menu
        objectName: "cardMenu"
        MenuItem {
            text: "Copy OTP"
            enabled: card.code !== ""
            onTriggered: card.copyRequested()
        }
        MenuItem {
            id: deleteEntry
            text: "Delete"
            contentItem: Text {
                text: deleteEntry.text
                color: "#dc3545"
                font.pixelSize: 14
                verticalAlignment: Text.AlignVCenter
            }
            onTriggered: card.deleteRequested()
        }
    }
}
