import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Shapes 1.15

// Ring-shaped progress: a turning, breathing arc while indeterminate.
ProgressBar {
    id: ring

    property int duration: 2000
    property real strokeWidth: 6
    property color color: "#c0c0c0"
    property color backgroundColor: Qt.rgba(214 / 255, 214 / 255, 214 / 255, 1)

    property real sweep: 0
    readonly property bool animating: spin.running

    indeterminate: true
    implicitWidth: 48
    implicitHeight: 48
    padding: 0

    background: Item {}

    contentItem: Item {
        id: canvas
        readonly property real radius: (Math.min(width, height) - ring.strokeWidth) / 2

        Shape {
            anchors.fill: parent
            layer.enabled: true
            layer.samples: 4

            ShapePath {
                strokeColor: ring.backgroundColor
                strokeWidth: ring.strokeWidth
                fillColor: "transparent"
                PathAngleArc {
                    centerX: canvas.width / 2
                    centerY: canvas.height / 2
                    radiusX: canvas.radius
                    radiusY: canvas.radius
                    startAngle: 0
                    sweepAngle: 360
                }
            }
        }

        Shape {
            id: arc
            anchors.fill: parent
            layer.enabled: true
            layer.samples: 4

            ShapePath {
                strokeColor: ring.color
                strokeWidth: ring.strokeWidth
                fillColor: "transparent"
                capStyle: ShapePath.RoundCap
                PathAngleArc {
                    centerX: canvas.width / 2
                    centerY: canvas.height / 2
                    radiusX: canvas.radius
                    radiusY: canvas.radius
                    startAngle: -90
                    sweepAngle: ring.indeterminate ? ring.sweep : ring.visualPosition * 360
                }
            }
        }
    }

    RotationAnimator {
        id: spin
        target: arc
        from: 0
        to: 360
        duration: ring.duration
        loops: Animation.Infinite
        running: ring.visible && ring.indeterminate
        onRunningChanged: if (!running) arc.rotation = 0
    }

    SequentialAnimation {
        id: breathe
        loops: Animation.Infinite
        running: spin.running
        NumberAnimation { target: ring; property: "sweep"; from: 0; to: 270; duration: ring.duration / 2; easing.type: Easing.InOutQuad }
        NumberAnimation { target: ring; property: "sweep"; from: 270; to: 0; duration: ring.duration / 2; easing.type: Easing.InOutQuad }
    }
}
