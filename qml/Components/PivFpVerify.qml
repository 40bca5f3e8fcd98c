import QtQuick 2.15
import Keystead 1.0
import PivVerifyFpThread 1.0

// One fingerprint check of the PIV applet; success hands on the session data.
WorkerPopup {
    id: popup

    signal verifyState(bool state, string sessionData)
    signal cancelVerify()

    property string sessionData: ""
    property bool outcomeKnown: false

    function finished(data) {
        working = false
        outcomeKnown = true
        sessionData = data
        if (data !== "")
            showStatus("Verification Complete", "#12BF12")
        else
            showStatus("Verification failed", "#FF0000")
        closeAfter(1500)
    }

    function failed(error) {
        working = false
        showStatus("验证错误: " + error, "#FF0000")
        closeAfter(2000)
    }

    title: "Verify Fingerprint"
    imageSource: "/images/fp_verify.png"
    imageHeight: 150

    onOpened: {
        outcomeKnown = false
        sessionData = ""
        showStatus("Please touch the fingerprint sensor.", "black")
        working = true
        manager.startVerify(DeviceManager)
    }
    onCancelRequested: manager.cancelVerify()
    onUserClosed: {
        outcomeKnown = false
        cancelVerify()
    }
    onClosed: {
        var data = sessionData
        sessionData = ""
        if (outcomeKnown) {
            outcomeKnown = false
            verifyState(data !== "", data)
        }
    }

    PivVerifyFpThreadManager {
        id: manager
        objectName: "pivVerifyManager"
        onVerifyFinished: popup.finished(strSessionData)
        onVerifyError: popup.failed(error)
    }
}
