import QtQuick 2.15
import "../ky"

// A fingerprint row with a delete button.
Rectangle {
    id: card

    property string name: ""
    property int index: 0

    signal deleteRequested(int index)

    height: 40
    radius: 8
    color: "white"

    Image {
        id: icon
        anchors.left: parent.left
        anchors.leftMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        width: 24
        height: 24
        sourceSize: Qt.size(24, 24)
        source: "/images/fingerprint.svg"
    }
    Text {
        anchors.left: icon.right
        anchors.leftMargin: 10
        anchors.right: deleteButton.left
        anchors.verticalCenter: parent.verticalCenter
        elide: Text.ElideRight
        font.pixelSize: 16
        text: card.name
    }
    KyIconButton {
        id: deleteButton
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        size: 32
        iconSize: 20
        iconSource: "/images/delete.svg"
        onClicked: card.deleteRequested(card.index)
    }
}
