import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "../ky"

// A notice with two buttons.
KyPopup {
    id: dialog

    property string dialogTitle: "Warning"
    property string dialogMessage: ""
    property string confirmText: "OK"
    property string cancelText: "Cancel"

    signal clickConfirm()
    signal clickCancel()

    width: 300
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
                text: dialog.cancelText
                onClicked: { dialog.close(); dialog.clickCancel() }
            }
            KyButton {
                Layout.fillWidth: true
                text: dialog.confirmText
                onClicked: { dialog.close(); dialog.clickConfirm() }
            }
        }
    }
}
