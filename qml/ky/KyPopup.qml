import QtQuick 2.15
import QtQuick.Controls 2.15

// Base of the dialogs: modal, dimmed, closed only by its own code.
Popup {
    property real popupPadding: 20

    modal: true
    dim: true
    anchors.centerIn: parent
    closePolicy: Popup.NoAutoClose
    padding: popupPadding

    background: Rectangle {
        color: "white"
        radius: 8
        border.color: "#e9ecef"
    }
}
