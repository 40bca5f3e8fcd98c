import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Keystead 1.0
import "../ky"

// The password that guards the OTP accounts, and its fingerprint binding.
Item {
    id: page

    readonly property var appWindow: ApplicationWindow.window
    readonly property int minLength: 6
    readonly property int maxLength: 63

    property bool pinHasSet: false
    property bool enableFp: false
    property bool hasFp: false
    property bool fpBinded: false

    function info() {
        return (appWindow && appWindow.currentDeviceInfo) || {}
    }

    function setPinLen(value) {
        if (appWindow)
            appWindow.setDeviceInfoValue(["otpInfo", "pinLen"], value)
    }

    function clearFields() {
        currentField.text = ""
        newField.text = ""
        confirmField.text = ""
    }

    function readFingerprintState() {
        hasFp = !!DeviceManager.otpGetFpState().hasFp
        fpBinded = DeviceManager.otpGetFpAuthState()
    }

    function save() {
        if (newField.text === "" || confirmField.text === "")
            return
        if (pinHasSet && currentField.text === "")
            return
        if (newField.text.length < minLength) {
            toast.show("The new password is too short. Minimum 6 characters required.", 2000)
            newField.text = ""
            confirmField.text = ""
            return
        }
        if (newField.text !== confirmField.text) {
            toast.show("The PIN and confirmation do not match.", 2000)
            newField.text = ""
            confirmField.text = ""
            return
        }
        if (pinHasSet) {
            DeviceManager.otpChangePin(currentField.text, newField.text)
            clearFields()
            return
        }
        var ok = DeviceManager.otpSetPin(newField.text)
        clearFields()
        if (ok) {
            setPinLen(1)
            pinHasSet = true
        }
    }

    function removePassword() {
        var pin = currentField.text
        var removed = DeviceManager.otpVerifyPin(pin) && DeviceManager.otpDeletePin(pin)
        clearFields()
        if (removed) {
            setPinLen(0)
            pinHasSet = false
        }
    }

    function toggleBinding() {
        var bind = !fpBinded
        var ok = DeviceManager.otpSetFpAuthState(bind, currentField.text)
        currentField.text = ""
        if (ok)
            fpBinded = bind
    }

    Component.onCompleted: {
        var current = info()
        pinHasSet = !!(current.otpInfo && current.otpInfo.pinLen)
        enableFp = !!current.enableFP
        if (enableFp)
            fpStateDelay.start()
    }

    Timer {
        id: fpStateDelay
        objectName: "fpStateDelay"
        interval: 100
        onTriggered: page.readFingerprintState()
    }

    component PasswordField: TextField {
        Layout.fillWidth: true
        echoMode: TextInput.Password
        maximumLength: page.maxLength
        selectByMouse: true
    }

    ColumnLayout {
        width: parent.width * 0.8
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: 20
        spacing: 10

        KyText {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "When you set an \"OTP Protection Password\", the first time you enter the \"OTP\" page you will need to verify the password."
        }

        RowLayout {
            spacing: 6
            Image {
                sourceSize: Qt.size(18, 18)
                source: page.pinHasSet ? "/images/check.svg" : "/images/warning.svg"
            }
            KyText {
                objectName: "pinStateText"
                color: page.pinHasSet ? "#38c172" : "#ff0000"
                text: page.pinHasSet ? "OTP Protection password has already been set. "
                                     : "OTP Protection password has not been set yet. "
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: form.implicitHeight + 24
            radius: 8
            color: "white"
            border.color: "#e9ecef"

            ColumnLayout {
                id: form
                anchors.fill: parent
                anchors.margins: 12
                spacing: 6

                KyText {
                    objectName: "formTitle"
                    style: "BodyStrong"
                    text: page.pinHasSet ? "Change protection password" : "Set protection password"
                }

                KyText { visible: page.pinHasSet; text: "Current password" }
                PasswordField {
                    id: currentField
                    objectName: "currentField"
                    visible: page.pinHasSet
                    placeholderText: "Input current password"
                }

                RowLayout {
                    visible: page.pinHasSet
                    spacing: 12
                    KyButton {
                        objectName: "removeButton"
                        text: "Remove password"
                        enabled: currentField.text !== ""
                        onClicked: page.removePassword()
                    }
                    KyButton {
                        objectName: "bindButton"
                        visible: page.enableFp
                        enabled: page.hasFp && currentField.text !== ""
                        text: page.fpBinded ? "Unbind Fingerprint" : "Bind Fingerprint"
                        onClicked: page.toggleBinding()
                    }
                }

                KyText { text: "New password" }
                PasswordField { id: newField; objectName: "newField"; placeholderText: "Input new password" }

                KyText { text: "Confirm password" }
                PasswordField { id: confirmField; objectName: "confirmField"; placeholderText: "Input confirm password" }

                KyButton {
                    objectName: "saveButton"
                    Layout.alignment: Qt.AlignRight
                    Layout.preferredWidth: 120
                    text: "Save"
                    onClicked: page.save()
                }
            }
        }
    }

    KyToast {
        id: toast
        objectName: "protectionToast"
        backgroundColor: "#E6345D"
    }
}
