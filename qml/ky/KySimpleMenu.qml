import QtQuick 2.15
import QtQuick.Controls 2.15

// Menu in the kit's colours.
Menu {
    background: Rectangle {
        implicitWidth: 180
        color: "white"
        border.color: "#e9ecef"
        radius: 6
    }
}
