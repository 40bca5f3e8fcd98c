import QtQuick 2.15

// A letter in a coloured circle.
Rectangle {
    property string letter: ""
    property color badgeColor: "#E6345D"

    width: 32
    height: 32
    radius: width / 2
    color: badgeColor

    Text {
        anchors.centerIn: parent
        text: parent.letter
        color: "white"
        font.bold: true
        font.pixelSize: parent.height * 0.5
    }
}
