import QtQuick 2.15
import QtGraphicalEffects 1.15

// Message box that slides in at the top of its parent and hides itself.
Item {
    id: toast

    property string text: ""
    property int duration: 2000
    property color backgroundColor: "#E6345D"
    property color textColor: "white"
    property int fontSize: 14
    property real maxWidth: 300
    property real padding: 16
    property real topMargin: 20

    readonly property bool showing: box.visible

    signal shown()
    signal hidden()

    function show(message, duration) {
        if (message !== undefined)
            toast.text = message
        if (duration !== undefined)
            toast.duration = duration
        hideAnim.stop()
        // A new message gets its full time, also while an earlier one is up.
        hideTimer.stop()
        box.visible = true
        showAnim.restart()
    }

    function hide() {
        hideTimer.stop()
        showAnim.stop()
        hideAnim.restart()
    }

    anchors.fill: parent
    z: 1000

    Rectangle {
        id: box
        objectName: "toastBox"
        visible: false
        opacity: 0
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: -height
        width: Math.min(label.implicitWidth + 2 * toast.padding, toast.maxWidth)
        height: label.height + 2 * toast.padding * 0.6
        radius: 6
        color: toast.backgroundColor
        layer.enabled: true
        layer.effect: DropShadow {
            color: "#40000000"
            radius: 8
            samples: 17
            verticalOffset: 2
            transparentBorder: true
        }

        Text {
            id: label
            objectName: "toastText"
            anchors.centerIn: parent
            width: Math.min(implicitWidth, toast.maxWidth - 2 * toast.padding)
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: toast.text
            color: toast.textColor
            font.pixelSize: toast.fontSize
        }
    }

    ParallelAnimation {
        id: showAnim
        NumberAnimation { target: box; property: "opacity"; to: 1; duration: 300; easing.type: Easing.OutCubic }
        NumberAnimation { target: box; property: "anchors.topMargin"; to: toast.topMargin; duration: 400; easing.type: Easing.OutBack }
        onFinished: {
            toast.shown()
            hideTimer.restart()
        }
    }

    SequentialAnimation {
        id: hideAnim
        ParallelAnimation {
            NumberAnimation { target: box; property: "opacity"; to: 0; duration: 300; easing.type: Easing.InCubic }
            NumberAnimation { target: box; property: "anchors.topMargin"; to: -box.height; duration: 400; easing.type: Easing.InCubic }
        }
        ScriptAction {
            script: {
                box.visible = false
                toast.hidden()
            }
        }
    }

    Timer {
        id: hideTimer
        objectName: "hideTimer"
        interval: toast.duration
        onTriggered: toast.hide()
    }
}
