import QtQuick 2.15
import QtQuick.Controls 2.15

// Menu entry that highlights in the accent colour.
MenuItem {
    id: item
    hoverEnabled: true
    background: Rectangle {
        implicitHeight: 36
        color: item.highlighted ? "#fbeef1" : "transparent"
    }
    contentItem: Text {
        leftPadding: 8
        text: item.text
        color: item.enabled ? "#2c3e50" : "#aaaaaa"
        font.pixelSize: 14
        verticalAlignment: Text.AlignVCenter
    }
}
