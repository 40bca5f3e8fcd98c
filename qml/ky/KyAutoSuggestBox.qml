import QtQuick 2.15
import QtQuick.Controls 2.15

// Search field with an icon and a clear button.
Rectangle {
    id: box

    property string placeholderText: "Search..."
    property alias text: field.text
    property url iconSource: "/images/search.svg"
    property color backgroundColor: "#ffffff"
    property color borderColor: "#e0e0e0"
    property color focusBorderColor: "#707070"
    property color textColor: "#333333"
    property color placeholderColor: "#666666"
    property real borderRadius: 6

    signal inputTextChanged(string text)

    function clear() {
        field.text = ""
    }

    function focusInput() {
        field.forceActiveFocus()
    }

    function setText(text) {
        field.text = text
    }

    width: parent ? parent.width : 200
    height: 40
    radius: borderRadius
    color: backgroundColor
    border.color: field.activeFocus ? focusBorderColor : borderColor

    Image {
        id: icon
        anchors.left: parent.left
        anchors.leftMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        width: 16
        height: 16
        sourceSize: Qt.size(16, 16)
        opacity: 0.6
        source: box.iconSource
    }

    TextField {
        id: field
        objectName: "searchField"
        anchors.left: icon.right
        anchors.right: clearButton.visible ? clearButton.left : parent.right
        anchors.leftMargin: 6
        anchors.rightMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        placeholderText: box.placeholderText
        placeholderTextColor: box.placeholderColor
        color: box.textColor
        font.pixelSize: 14
        selectByMouse: true
        background: Item {}
        onTextChanged: box.inputTextChanged(text)
    }

    Button {
        id: clearButton
        objectName: "clearButton"
        anchors.right: parent.right
        anchors.rightMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        width: 24
        height: 24
        visible: field.text.length > 0
        text: "×"
        font.pixelSize: 16
        background: Rectangle {
            radius: 12
            color: clearButton.hovered ? "#f0f0f0" : "transparent"
        }
        onClicked: {
            field.text = ""
            field.forceActiveFocus()
        }
    }
}
