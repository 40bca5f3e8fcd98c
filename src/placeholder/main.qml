// Stands in for the program's scene until the scene is built.
import QtQuick 2.15
import QtQuick.Window 2.15
import Keystead 1.0

Window {
    width: 640
    height: 400
    visible: true
    title: "Norvex Kelvane"

    Column {
        anchors.centerIn: parent
        spacing: 12
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "The program's window is not built yet."
            font.pixelSize: 18
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: DeviceManager.connected
                  ? "Key connected: " + DeviceManager.deviceName + " (" + DeviceManager.deviceSN + ")"
                  : "No key connected."
            font.pixelSize: 14
        }
    }
}
