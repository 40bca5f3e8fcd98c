import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "../ky"

// Renames the fingerprint in slot `index`.
KyPopup {
    id: popup

    property int index: 0
    property alias name: nameField.text

    signal confirmed(string name)

    width: 300
    height: 220

    onOpened: {
        nameField.forceActiveFocus()
        nameField.selectAll()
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
        background: Rectangle { radius: 15; color: closeButton.hovered ? "#f0f0f0" : "transparent" }
        onClicked: popup.close()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 8
        KyText { style: "Title"; text: "Rename Fingerprint" }
        KyText { text: "Enter Name:" }
        TextField {
            id: nameField
            objectName: "nameField"
            Layout.fillWidth: true
            placeholderText: "Enter Name"
            selectByMouse: true
        }
        Item { Layout.fillHeight: true }
        KyOutlinedButton {
            objectName: "confirmButton"
            Layout.fillWidth: true
            text: "Confirm"
            onClicked: {
                var name = nameField.text
                popup.close()
                popup.confirmed(name)
            }
        }
    }
}
