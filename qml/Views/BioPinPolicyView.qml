import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "../ky"

// Touch and PIN policies of a new or imported key. A card (bFidoCard)
// supports only the defaults.
KyPopup {
    id: dialog

    property bool bFidoCard: false

    signal accepted(int touchPolicy, int pinPolicy)
    signal rejected()

    readonly property var touchNames: ["Default", "Never", "Always", "Cached"]
    readonly property var pinNames: ["Default", "Never", "Once", "Always"]

    function checkedValue(group) {
        return group.checkedButton ? group.checkedButton.value : 0
    }

    function resetToDefault() {
        touchRepeater.itemAt(0).checked = true
        pinRepeater.itemAt(0).checked = true
    }

    width: 480
    height: 400
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    onBFidoCardChanged: {
        if (bFidoCard)
            resetToDefault()
    }

    ButtonGroup { id: touchGroup }
    ButtonGroup { id: pinGroup }

    // Four to a row inside the box at the dialog's width: narrow paddings,
    // the room left shared out, so the last one keeps clear of the border.
    component PolicyButton: RadioButton {
        property int value: 0
        enabled: !dialog.bFidoCard || value === 0
        Layout.fillWidth: true
        leftPadding: 2
        rightPadding: 2
        spacing: 4
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 12

        KyText {
            objectName: "titleText"
            style: "Title"
            text: "PIN and touch policies setting"
        }

        GroupBox {
            Layout.fillWidth: true
            title: "TOUCH POLICY"
            RowLayout {
                objectName: "touchRow"
                width: parent.width
                spacing: 2
                Repeater {
                    id: touchRepeater
                    model: dialog.touchNames
                    PolicyButton {
                        objectName: "touch" + index
                        text: modelData
                        value: index
                        checked: index === 0
                        ButtonGroup.group: touchGroup
                    }
                }
            }
        }

        GroupBox {
            Layout.fillWidth: true
            title: "PIN POLICY"
            RowLayout {
                objectName: "pinRow"
                width: parent.width
                spacing: 2
                Repeater {
                    id: pinRepeater
                    model: dialog.pinNames
                    PolicyButton {
                        objectName: "pin" + index
                        text: modelData
                        value: index
                        checked: index === 0
                        ButtonGroup.group: pinGroup
                    }
                }
            }
        }

        Item { Layout.fillHeight: true }

        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            KyOutlinedButton {
                objectName: "cancelButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: "Cancel"
                onClicked: {
                    dialog.rejected()
                    dialog.close()
                }
            }
            KyButton {
                objectName: "nextButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: "Next"
                onClicked: {
                    var touch = dialog.checkedValue(touchGroup)
                    var pin = dialog.checkedValue(pinGroup)
                    dialog.accepted(touch, pin)
                    dialog.close()
                }
            }
        }
    }
}
