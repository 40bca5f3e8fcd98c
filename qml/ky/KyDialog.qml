import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// Two-button dialog of the kit.
KyPopup {
    id: dialog

    property string dialogTitle: ""
    property string dialogMessage: ""
    property string positiveText: "Confirm"
    property string negativeText: "Cancel"

    signal accepted()
    signal rejected()

    width: 320
    height: 200

    ColumnLayout {
        anchors.fill: parent
        spacing: 10
        KyText { Layout.alignment: Qt.AlignHCenter; style: "Title"; text: dialog.dialogTitle }
        KyText {
            Layout.fillWidth: true
            Layout.fillHeight: true
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.Wrap
            text: dialog.dialogMessage
        }
        RowLayout {
            Layout.fillWidth: true
            KyButton {
                Layout.fillWidth: true
                text: dialog.negativeText
                buttonColor: "#9e9e9e"
                hoverColor: "#8a8a8a"
                pressedColor: "#757575"
                onClicked: { dialog.close(); dialog.rejected() }
            }
            KyButton {
                Layout.fillWidth: true
                text: dialog.positiveText
                onClicked: { dialog.close(); dialog.accepted() }
            }
        }
    }
}
