import QtQuick 2.15
import Keystead 1.0
import ResetTOTPThread 1.0

// Resets the applet on a worker; the key waits for a touch.
WorkerPopup {
    id: popup

    signal finishReset(int result)

    title: "Reset device"
    imageSource: "/images/touch_big.svg"
    imageHeight: 150

    onOpened: {
        showStatus("Please touch the key.", "black")
        working = true
        manager.startReset(DeviceManager)
    }
    onCancelRequested: manager.cancelReset()

    ResetTOTPThreadManager {
        id: manager
        objectName: "resetManager"
        onResetFinished: {
            popup.working = false
            popup.close()
            if (result)
                popup.finishReset(result)
        }
        onResetError: {
            popup.working = false
            popup.close()
        }
    }
}
