import QtQuick 2.15

// The kit's second button: white with an accent border and accent text, for
// the milder choice beside a filled KyButton (Cancel beside OK, Generate
// beside Write), so both have the same size and shape.
KyButton {
    id: control

    buttonColor: "white"
    hoverColor: "#fbeef1"
    pressedColor: "#f3d3db"
    textColor: "#E6345D"
    shadowEnabled: false

    background: Rectangle {
        radius: 6
        opacity: control.enabled ? 1.0 : control.disabledOpacity
        color: control.pressed ? control.pressedColor
             : control.hovered ? control.hoverColor : control.buttonColor
        border.color: "#E6345D"
    }
}
