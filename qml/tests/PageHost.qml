import QtQuick 2.15
import QtQuick.Controls 2.15

// Stands in for the main window around one page: its shared state and the
// signals the pages listen to.
ApplicationWindow {
    id: host

    property var currentDeviceInfo: ({})
    property string passkeyKeepPIN: ""
    property Item page: null
    property bool isLoading: false

    signal deviceInfoUpdated()
    signal otpVerifyExpired()
    signal needRefresh()

    function setDeviceInfoValue(path, value) {
        var copy = Object.assign({}, currentDeviceInfo)
        var node = copy
        for (var i = 0; i < path.length - 1; ++i) {
            node[path[i]] = Object.assign({}, node[path[i]] || {})
            node = node[path[i]]
        }
        node[path[path.length - 1]] = value
        currentDeviceInfo = copy
    }

    width: 720
    height: 600
    visible: true
}
