import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "../ky"

// A notice with one button.
Popup {
    id: dialog

    property string dialogTitle: "Warning"
    property string dialogMessage: ""
    property string btnTips: "OK"

    signal clickConfirm()

    width: 300
    height: 200
    modal: true
    dim: true
    anchors.centerIn: parent
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 20

    background: Rectangle {
        color: "white"
        radius: 8
        border.color: "#e9ecef"
    }

    Button {
        id: closeButton
        objectName: "closeButton"
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.topMargin: -10
        anchors.rightMargin: -10
        width: 30
        height: 30
        z: 1
        text: "×"
        font.pixelSize: 18
        background: Rectangle {
            radius: 15
            color: closeButton.hovered ? "#f0f0f0" : "transparent"
        }
        onClicked: dialog.close()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 10

        KyText {
            Layout.alignment: Qt.AlignHCenter
            style: "Title"
            text: dialog.dialogTitle
        }

        KyText {
            Layout.fillWidth: true
            Layout.fillHeight: true
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.Wrap
            text: dialog.dialogMessage
        }

        KyButton {
            objectName: "confirmButton"
            Layout.fillWidth: true
            text: dialog.btnTips
            onClicked: {
                dialog.close()
                dialog.clickConfirm()
            }
        }
    }
}
