import QtQuick 2.15
import QtQuick.Controls 2.15
import QtGraphicalEffects 1.15

// Round icon-only button, tinted on hover.
Button {
    id: control

    property url iconSource: ""
    property color iconColor: "#666666"
    property color hoverIconColor: "#dc3545"
    property color hoverColor: "#f0f0f0"
    property color pressedColor: "#e0e0e0"
    property real iconSize: 30
    property real size: 36

    width: size
    height: size
    padding: 0
    hoverEnabled: true
    opacity: enabled ? 1.0 : 0.3

    background: Rectangle {
        radius: width / 2
        color: control.pressed ? control.pressedColor
             : control.hovered ? control.hoverColor : "transparent"
    }

    contentItem: Item {
        Image {
            id: icon
            anchors.centerIn: parent
            width: control.iconSize
            height: control.iconSize
            sourceSize: Qt.size(control.iconSize, control.iconSize)
            source: control.iconSource
            visible: false
        }
        ColorOverlay {
            anchors.fill: icon
            source: icon
            color: control.hovered ? control.hoverIconColor : control.iconColor
        }
    }
}
