import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "../ky"

// Every field of one passkey, selectable for copying.
KyPopup {
    id: popup

    property var item: ({})

    width: 500
    height: 380
    parent: Overlay.overlay

    ColumnLayout {
        anchors.fill: parent
        spacing: 10

        KyText {
            Layout.alignment: Qt.AlignHCenter
            style: "Title"
            text: "Details"
        }

        GridLayout {
            Layout.fillWidth: true
            columns: 2
            columnSpacing: 10
            rowSpacing: 10

            Repeater {
                model: [
                    { label: "RP ID：", key: "rpid" },
                    { label: "Display Name：", key: "displayName" },
                    { label: "User Name：", key: "userName" },
                    { label: "User ID：", key: "userId" },
                    { label: "Credential ID：", key: "credentialId" }
                ]
                delegate: Item {
                    Layout.columnSpan: 2
                    Layout.fillWidth: true
                    implicitHeight: Math.max(label.implicitHeight, value.implicitHeight)
                    KyText {
                        id: label
                        width: 130
                        text: modelData.label
                        style: "BodyStrong"
                    }
                    TextEdit {
                        id: value
                        objectName: modelData.key + "Value"
                        anchors.left: label.right
                        anchors.right: parent.right
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.WrapAnywhere
                        font.pixelSize: 14
                        color: "#2c3e50"
                        text: popup.item[modelData.key] || ""
                    }
                }
            }
        }

        Item { Layout.fillHeight: true }

        KyButton {
            objectName: "okButton"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 120
            text: "OK"
            onClicked: popup.close()
        }
    }
}
