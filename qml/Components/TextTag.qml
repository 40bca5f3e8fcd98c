import QtQuick 2.15

// Rounded label with a text on the left and an optional one on the right.
Item {
    id: tag

    property string leftText: ""
    property string rightText: ""
    property color backgroundColor: "#c0c0c0"
    property color textColor: "white"
    property real radius: 6
    property real spacing: 8
    property real padding: 12

    height: 28
    implicitHeight: 28
    implicitWidth: Math.max(60, left.implicitWidth + (rightText !== "" ? right.implicitWidth : 0)
                                 + spacing + 2 * padding)

    Rectangle {
        anchors.fill: parent
        radius: tag.radius
        color: tag.backgroundColor
        border.color: Qt.darker(tag.backgroundColor, 1.2)
    }

    Text {
        id: left
        anchors.verticalCenter: parent.verticalCenter
        x: tag.rightText === "" ? (tag.width - width) / 2 : tag.padding
        text: tag.leftText
        color: tag.textColor
        font.pixelSize: 14
    }

    Text {
        id: right
        anchors.verticalCenter: parent.verticalCenter
        anchors.right: parent.right
        anchors.rightMargin: tag.padding
        visible: tag.rightText !== ""
        text: tag.rightText
        color: tag.textColor
        font.pixelSize: 14
    }
}
