import QtQuick 2.15
import QtQuick.Controls 2.15

// On/off switch in the accent colour; greyed out while it cannot act.
Switch {
    id: control

    implicitHeight: 24
    opacity: enabled ? 1.0 : 0.4

    indicator: Rectangle {
        implicitWidth: 44
        implicitHeight: 20
        x: control.leftPadding
        y: (control.height - height) / 2
        radius: 10
        color: control.checked ? "#E6345D" : "white"
        border.color: control.checked ? "#E6345D" : "#cccccc"

        Rectangle {
            width: 16
            height: 16
            radius: 8
            y: 2
            x: control.checked ? parent.width - width - 2 : 2
            color: "#f0f0f0"
            border.color: control.checked ? "#E6345D" : "#999999"
            Behavior on x { NumberAnimation { duration: 200 } }
        }
    }

    contentItem: Text {
        leftPadding: control.indicator.width + control.spacing
        verticalAlignment: Text.AlignVCenter
        text: control.text
        color: "#2c3e50"
        font.pixelSize: 14
    }
}
