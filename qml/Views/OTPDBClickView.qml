import QtQuick 2.15
import QtQuick.Controls 2.15
import Keystead 1.0
import RefreshOTPThread 1.0
import "../ky"

// Reads a code that the key gives only after a touch. The user may close it
// while waiting; a code that arrives after that is dropped.
KyPopup {
    id: popup

    property string account: ""
    property string issuer: ""
    property int period: 0
    property bool waiting: false

    signal notifyOTPCode(string code)
    signal abandoned()

    width: 240
    height: 60
    popupPadding: 8

    onOpened: {
        waiting = true
        manager.start(DeviceManager, account, issuer, period)
    }
    onClosed: {
        if (waiting) {
            waiting = false
            abandoned()
        }
    }

    Text {
        anchors.left: parent.left
        anchors.right: closeButton.left
        anchors.verticalCenter: parent.verticalCenter
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
        text: "Press the button for code!"
        font.pixelSize: 14
        color: "#2c3e50"
    }

    Button {
        id: closeButton
        objectName: "closeButton"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: 24
        height: 24
        text: "×"
        font.pixelSize: 16
        background: Rectangle { radius: 12; color: closeButton.hovered ? "#f0f0f0" : "transparent" }
        onClicked: popup.close()
    }

    RefreshOTPThreadManager {
        id: manager
        objectName: "refreshManager"
        onWorkFinished: {
            if (!popup.waiting)
                return
            popup.waiting = false
            popup.close()
            popup.notifyOTPCode(code)
        }
    }
}
