import QtQuick 2.15
import QtQuick.Controls 2.15
import QtTest 1.15
import Keystead 1.0
import "qrc:/Components"

Item {
    id: root
    width: 600
    height: 500

    Component { id: resetComponent; ResetTOTP {} }
    SignalSpy { id: finishSpy; signalName: "finishReset" }

    TestCase {
        name: "ResetTOTP"
        when: windowShown

        function openPopup() {
            DeviceManager.fakeReset()
            var p = createTemporaryObject(resetComponent, root)
            finishSpy.target = p
            finishSpy.clear()
            p.open()
            tryCompare(p, "opened", true)
            return p
        }

        function test_layout() {
            var p = openPopup()
            compare(p.width, 240)
            compare(p.height, 280)
            compare(findChild(p.contentItem, "titleText").text, "Reset device")
            compare(findChild(p.contentItem, "statusText").text, "Please touch the key.")
            compare(findChild(p.contentItem, "picture").height, 150)
            compare(findChild(p, "resetManager").fakeStartCount(), 1)
        }

        // Each row: how the worker ends; finishReset count; cancels.
        function test_outcomes_data() {
            return [
                { tag: "reset", end: "finish", result: 1, finished: 1, cancels: 0 },
                { tag: "refused", end: "finish", result: 0, finished: 0, cancels: 0 },
                { tag: "error", end: "error", result: 0, finished: 0, cancels: 0 },
                { tag: "closed", end: "close", result: 0, finished: 0, cancels: 1 }
            ]
        }

        function test_outcomes(data) {
            var p = openPopup()
            var manager = findChild(p, "resetManager")
            if (data.end === "finish")
                manager.fakeFinish(data.result)
            else if (data.end === "error")
                manager.fakeError("DeviceManager is null")
            else
                mouseClick(findChild(p.contentItem, "closeButton"))
            tryCompare(p, "opened", false)
            compare(finishSpy.count, data.finished)
            compare(manager.fakeCancelCount(), data.cancels)
            // Nothing after the end cancels a finished worker.
            p.close()
            compare(manager.fakeCancelCount(), data.cancels)
        }
    }
}
