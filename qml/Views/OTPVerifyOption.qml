import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "../ky"

// Lets the user choose how to verify for OTP: password or fingerprint.
Popup {
    id: dialog

    signal passwordSelected()
    signal fingerprintSelected()

    width: 320
    height: 280
    modal: true
    dim: true
    anchors.centerIn: parent
    closePolicy: Popup.NoAutoClose
    padding: 20

    background: Rectangle {
        color: "white"
        radius: 8
        border.color: "#e9ecef"
    }

    component OptionButton: Button {
        id: option
        property url iconSource
        Layout.fillWidth: true
        Layout.preferredHeight: 70
        hoverEnabled: true
        background: Rectangle {
            radius: 8
            color: option.pressed ? "#f3d3db" : option.hovered ? "#fbeef1" : "white"
            border.color: option.hovered ? "#E6345D" : "#e9ecef"
        }
        contentItem: Row {
            spacing: 14
            leftPadding: 16
            Image {
                anchors.verticalCenter: parent.verticalCenter
                source: option.iconSource
                width: 32
                height: 32
                sourceSize: Qt.size(32, 32)
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: option.text
                font.pixelSize: 16
                color: "#2c3e50"
            }
        }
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
        spacing: 14

        KyText {
            Layout.alignment: Qt.AlignHCenter
            style: "Title"
            text: "Verification Options"
        }

        OptionButton {
            objectName: "passwordButton"
            text: "Password"
            iconSource: "/images/grip.svg"
            onClicked: {
                dialog.passwordSelected()
                dialog.close()
            }
        }

        OptionButton {
            objectName: "fingerprintButton"
            text: "Fingerprint"
            iconSource: "/images/fingerprint.svg"
            onClicked: {
                dialog.fingerprintSelected()
                dialog.close()
            }
        }

        Item { Layout.fillHeight: true }
    }
}
