import QtQuick 2.15
import QtQuick.Controls 2.15

// Drop-down choice in the kit's look: a white field like the kit's text
// boxes, and a list that marks the current entry in the accent colour.
ComboBox {
    id: control

    implicitHeight: 34
    hoverEnabled: true
    font.pixelSize: 14

    background: Rectangle {
        implicitWidth: 80
        radius: 6
        color: "white"
        border.color: control.activeFocus || control.popup.visible ? "#707070"
                    : control.hovered ? "#c8c8c8" : "#e0e0e0"
    }

    contentItem: Text {
        leftPadding: 10
        rightPadding: control.indicator.width + 6
        text: control.displayText
        font: control.font
        color: "#2c3e50"
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    indicator: Text {
        x: control.width - width - 10
        y: (control.height - height) / 2
        text: "▾"
        font.pixelSize: 14
        color: control.popup.visible ? "#E6345D" : "#666666"
    }

    delegate: ItemDelegate {
        id: entry
        width: control.width
        height: 32
        highlighted: control.highlightedIndex === index
        contentItem: Text {
            text: modelData
            font: control.font
            color: entry.highlighted || control.currentIndex === index ? "#E6345D" : "#2c3e50"
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        background: Rectangle {
            color: entry.highlighted ? "#fbeef1" : "white"
        }
    }

    popup: Popup {
        y: control.height + 2
        width: control.width
        implicitHeight: Math.min(contentItem.implicitHeight + 2, 240)
        padding: 1

        contentItem: ListView {
            clip: true
            implicitHeight: contentHeight
            model: control.popup.visible ? control.delegateModel : null
            currentIndex: control.highlightedIndex
            ScrollIndicator.vertical: ScrollIndicator {}
        }

        background: Rectangle {
            radius: 6
            color: "white"
            border.color: "#e9ecef"
        }
    }
}
