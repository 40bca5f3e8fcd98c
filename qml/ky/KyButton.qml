import QtQuick 2.15
import QtQuick.Controls 2.15
import QtGraphicalEffects 1.15

// Filled accent button of the kit.
Button {
    id: control

    property color buttonColor: "#E6345D"
    property color hoverColor: "#d31843"
    property color pressedColor: "#b31036"
    property color textColor: "white"
    property url iconSource: ""
    property color shadowColor: "#30000000"
    property real shadowRadius: 8
    property real shadowVerticalOffset: 2
    property bool shadowEnabled: true
    property real disabledOpacity: 0.6

    hoverEnabled: true

    background: Rectangle {
        id: bg
        radius: 6
        opacity: control.enabled ? 1.0 : control.disabledOpacity
        color: control.pressed ? control.pressedColor
             : control.hovered ? control.hoverColor : control.buttonColor
        layer.enabled: control.shadowEnabled && control.enabled
        layer.effect: DropShadow {
            color: control.shadowColor
            radius: control.shadowRadius
            samples: 17
            verticalOffset: control.shadowVerticalOffset
            horizontalOffset: 0
            transparentBorder: true
        }
    }

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        opacity: control.enabled ? 1.0 : control.disabledOpacity
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            Image {
                anchors.verticalCenter: parent.verticalCenter
                visible: control.iconSource.toString() !== ""
                source: control.iconSource
                width: 16
                height: 16
                sourceSize: Qt.size(16, 16)
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: control.text
                color: control.textColor
                font.pixelSize: 14
            }
        }
    }
}
