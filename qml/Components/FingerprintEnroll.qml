import QtQuick 2.15
import Keystead 1.0
import EnrollThread 1.0

// Enrols one finger in four samples into slot `index`, showing the progress.
WorkerPopup {
    id: popup

    property int index: 0

    signal finishEnroll()

    property bool succeeded: false

    function showSample(state) {
        if (state >= 1 && state <= 4) {
            imageSource = "/images/enroll" + state + ".png"
            showStatus("Sample " + state + " of 4", "black")
        } else {
            imageSource = "/images/fp_verify.png"
        }
    }

    title: "Enroll Fingerprint"
    imageSource: "/images/fp_verify.png"
    imageHeight: 190
    statusSize: 14

    onOpened: {
        succeeded = false
        imageSource = "/images/fp_verify.png"
        showStatus("Please touch the fingerprint sensor.", "black")
        working = true
        manager.startEnroll(DeviceManager, index, "")
        pollTimer.start()
    }
    onClosed: {
        pollTimer.stop()
        if (succeeded) {
            succeeded = false
            finishEnroll()
        }
    }
    onCancelRequested: manager.cancelEnroll()

    Timer {
        id: pollTimer
        objectName: "pollTimer"
        interval: 100
        repeat: true
        onTriggered: popup.showSample(manager.getEnrollState())
    }

    // A failed progress read is reported once, not at every poll.
    Connections {
        target: DeviceManager
        enabled: pollTimer.running
        function onFunctionCalled(text, success) {
            if (!success)
                pollTimer.stop()
        }
    }

    EnrollThreadManager {
        id: manager
        objectName: "enrollManager"
        onEnrollFinished: {
            pollTimer.stop()
            popup.working = false
            if (result === 0) {
                popup.succeeded = true
                // The last sample ends the enrolment before a poll sees it:
                // a finished enrolment shows all four.
                popup.imageSource = "/images/enroll4.png"
                popup.showStatus("Successfully enrolled", "#12BF12")
            } else {
                popup.showStatus("Enrollment failed", "#FF0000")
            }
            popup.closeAfter(1500)
        }
        onEnrollError: {
            pollTimer.stop()
            popup.working = false
            popup.showStatus("Enrollment failed: " + error, "#FF0000")
            popup.closeAfter(2000)
        }
    }
}
