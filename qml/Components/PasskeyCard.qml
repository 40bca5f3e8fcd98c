import QtQuick 2.15
import QtQuick.Controls 2.15
import "../ky"

// One passkey: its relying party and user, a delete button.
Rectangle {
    id: card

    property var item: ({})

    signal deleteRequested(string credentialId)
    signal detailRequested()

    height: 55
    radius: 8
    color: hover.containsMouse ? "#f8f9fa" : "white"
    border.color: hover.containsMouse ? "#6c8fc5" : "transparent"

    MouseArea {
        id: hover
        anchors.fill: parent
        hoverEnabled: true
        onClicked: card.detailRequested()
    }

    Image {
        id: icon
        anchors.left: parent.left
        anchors.leftMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        width: 28
        height: 28
        sourceSize: Qt.size(28, 28)
        source: "/images/key.svg"
    }

    Column {
        anchors.left: icon.right
        anchors.leftMargin: 12
        anchors.right: deleteButton.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter

        Text {
            objectName: "rpText"
            width: parent.width
            elide: Text.ElideRight
            text: card.item.rpid || ""
            font.pixelSize: 19
            font.bold: true
            color: "#2c3e50"
        }
        Text {
            objectName: "userText"
            width: parent.width
            elide: Text.ElideRight
            text: (card.item.userName || "") + "(" + (card.item.displayName || "") + ")"
            font.pixelSize: 16
            color: "#2c3e50"
        }
    }

    KyIconButton {
        id: deleteButton
        objectName: "deleteButton"
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        iconSource: "/images/delete.svg"
        iconSize: 22
        onClicked: {
            if (card.item.credentialId)
                card.deleteRequested(card.item.credentialId)
        }
    }
}
