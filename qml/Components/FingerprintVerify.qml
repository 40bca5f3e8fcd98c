import QtQuick 2.15
import Keystead 1.0
import VereifyThread 1.0
import OTPVerifyThread 1.0

// One fingerprint check, for the FIDO applet or (bOTPVerify) the OTP applet.
WorkerPopup {
    id: popup

    property bool bOTPVerify: false

    signal verifyState(bool state)
    signal cancelVerify()

    property bool outcomeKnown: false
    property bool outcome: false

    function manager() {
        return bOTPVerify ? otpManager : fidoManager
    }

    function finished(result) {
        working = false
        outcomeKnown = true
        outcome = result === 0
        if (outcome)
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
        showStatus("Please touch the fingerprint sensor.", "black")
        working = true
        manager().startVerify(DeviceManager)
    }
    onCancelRequested: manager().cancelVerify()
    onUserClosed: {
        outcomeKnown = false
        cancelVerify()
    }
    onClosed: {
        if (outcomeKnown) {
            outcomeKnown = false
            verifyState(outcome)
        }
    }

    VerifyThreadManager {
        id: fidoManager
        objectName: "verifyManager"
        onVerifyFinished: popup.finished(result)
        onVerifyError: popup.failed(error)
    }

    OTPVerifyThreadManager {
        id: otpManager
        objectName: "otpVerifyManager"
        onVerifyFinished: popup.finished(result)
        onVerifyError: popup.failed(error)
    }
}
