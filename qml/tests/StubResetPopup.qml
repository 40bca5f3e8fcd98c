import QtQuick 2.15
import QtQuick.Controls 2.15

// Stands in for the OTP reset popup: the test decides the outcome.
Popup {
    objectName: "stubResetPopup"
    signal finishReset(bool result)
}
