import QtQuick 2.15
import QtQuick.Window 2.15

// A second root that only loads the main window.
Window {
    visible: false
    Loader { source: "main.qml" }
}
