import QtQuick 2.15
import QtQuick.Controls 2.15

// Notice or confirmation with one button; the corner button rejects.
Popup {
    id: dialog

    property string dialogTitle: ""
    property string dialogMessage: ""
    property string positiveText: "Confirm"
    property string negativeText: "Cancel"

    signal accepted()
    signal rejected()

    function accept() {
        close()
        accepted()
    }

    function reject() {
        rejected()
        close()
    }

    width: 300
    height: 180
    modal: true
    dim: true
    anchors.centerIn: parent
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 16

    background: Rectangle {
        color: "white"
        radius: 12
    }

    contentItem: Item {
        Button {
            id: closeButton
            objectName: "closeButton"
            width: 30
            height: 30
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.topMargin: -6
            anchors.rightMargin: -6
            text: "×"
            font.pixelSize: 18
            onClicked: dialog.reject()
            background: Rectangle {
                radius: 15
                color: closeButton.hovered ? "#f0f0f0" : "transparent"
            }
        }

        Column {
            anchors.fill: parent
            anchors.topMargin: 14
            spacing: 12

            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: dialog.dialogTitle
                font.pixelSize: 18
                font.bold: true
                color: "#FF5722"
            }

            Text {
                width: parent.width
                height: parent.height - 18 - 44 - 2 * parent.spacing - 8
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                wrapMode: Text.Wrap
                text: dialog.dialogMessage
                font.pixelSize: 15
                color: "#2c3e50"
            }

            Button {
                id: positiveButton
                objectName: "positiveButton"
                width: parent.width
                height: 40
                text: dialog.positiveText
                onClicked: dialog.accept()
                background: Rectangle {
                    radius: 25
                    border.color: "#303030"
                    color: positiveButton.pressed ? "#e0e0e0"
                         : positiveButton.hovered ? "#f5f5f5" : "white"
                }
            }
        }
    }
}
