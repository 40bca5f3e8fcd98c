import QtQuick 2.15

// Stands in for pages whose documents belong to later work.
Item {
    property int refreshCount: 0
    function getLoadingTips() { return "Stub is busy" }
}
