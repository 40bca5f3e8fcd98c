import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "../ky"

// Confirms what to delete from a slot; with both present the user picks.
Popup {
    id: dialog

    property string title: ""
    property string message: ""
    property bool showSelect: false

    signal clickConfirm(bool deleteCert, bool deleteKey)

    function describe() {
        var cert = certBox.checked
        var key = keyBox.checked
        if (cert && key) {
            title = "Delete certificate/key?"
            message = "Warning! This action will delete the certificate and private key from the slot"
        } else if (cert) {
            title = "Delete certificate?"
            message = "Warning! This action will delete the certificate from the slot"
        } else if (key) {
            title = "Delete key?"
            message = "Warning! This action will delete the private key from the slot"
        } else {
            title = "Delete certificate/key?"
            message = "Select what to delete from the slot"
        }
    }

    function openPopup(hasCert, hasKey) {
        certBox.checked = hasCert
        keyBox.checked = hasKey
        showSelect = hasCert && hasKey
        open()
    }

    width: 340
    height: 260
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

        Text {
            objectName: "titleText"
            Layout.fillWidth: true
            text: dialog.title
            font.pixelSize: 20
            font.bold: true
            wrapMode: Text.Wrap
        }

        Text {
            objectName: "messageText"
            Layout.fillWidth: true
            text: dialog.message
            font.pixelSize: 16
            wrapMode: Text.Wrap
        }

        RowLayout {
            visible: dialog.showSelect
            CheckBox {
                id: certBox
                objectName: "certBox"
                text: "Certificate"
                onCheckedChanged: dialog.describe()
            }
            CheckBox {
                id: keyBox
                objectName: "keyBox"
                text: "Private key"
                onCheckedChanged: dialog.describe()
            }
        }

        Item { Layout.fillHeight: true }

        KyButton {
            objectName: "okButton"
            Layout.fillWidth: true
            text: "OK"
            enabled: certBox.checked || keyBox.checked
            onClicked: {
                var cert = certBox.checked
                var key = keyBox.checked
                dialog.clickConfirm(cert, key)
                dialog.close()
            }
        }
    }
}
