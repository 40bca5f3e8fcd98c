import QtQuick 2.15
import QtQuick.Controls 2.15
import "../ky"

// A small popup that waits on a worker thread: a title, a picture and a
// status line. "×" closes it at any time; a close while the worker still
// runs asks the owner to cancel it through cancelRequested.
KyPopup {
    id: popup

    property string title: ""
    property url imageSource: ""
    property real imageHeight: 150
    property string status: ""
    property color statusColor: "black"
    property int statusSize: 14
    property bool working: false

    signal userClosed()
    signal cancelRequested()

    function showStatus(text, color) {
        status = text
        statusColor = color
    }

    function closeAfter(ms) {
        closeTimer.interval = ms
        closeTimer.restart()
    }

    width: 240
    height: 280
    popupPadding: 12

    onClosed: {
        closeTimer.stop()
        if (working) {
            working = false
            cancelRequested()
        }
    }

    Timer {
        id: closeTimer
        objectName: "closeTimer"
        onTriggered: popup.close()
    }

    Button {
        id: closeButton
        objectName: "closeButton"
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.topMargin: -6
        anchors.rightMargin: -6
        width: 30
        height: 30
        z: 1
        text: "×"
        font.pixelSize: 18
        background: Rectangle {
            radius: 15
            color: closeButton.hovered ? "#f0f0f0" : "transparent"
        }
        onClicked: {
            popup.userClosed()
            popup.close()
        }
    }

    Column {
        anchors.fill: parent
        spacing: 10

        Text {
            objectName: "titleText"
            width: parent.width
            leftPadding: 22
            rightPadding: 22
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
            text: popup.title
            font.pixelSize: 16
            font.bold: true
            color: "#2c3e50"
        }

        Image {
            objectName: "picture"
            anchors.horizontalCenter: parent.horizontalCenter
            height: popup.imageHeight
            width: height
            fillMode: Image.PreserveAspectFit
            sourceSize.height: popup.imageHeight
            source: popup.imageSource
        }

        Text {
            objectName: "statusText"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: popup.status
            color: popup.statusColor
            font.pixelSize: popup.statusSize
        }
    }
}
