import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Keystead 1.0
import ScreenShotTool 1.0
import "../ky"
import "base32.js" as Base32
import "OtpUri.js" as OtpUri

// "New account": typed in, or read from a QR code on the screen. The
// secret is emptied whenever the dialog closes; the other fields stay.
KyPopup {
    id: dialog

    signal notifyRefresh()

    // The most a key's account holds.
    readonly property int maxSecretBytes: 64

    function showToast(text) {
        toast.show(text, 2000)
    }

    function selectChoice(combo, value) {
        var i = combo.model.indexOf(value)
        if (i >= 0)
            combo.currentIndex = i
    }

    // Fills the fields from a decoded QR text.
    function applyUri(text) {
        var parsed = OtpUri.parse(text)
        if (parsed.invalid) {
            showToast("Invalid QR Code")
            return
        }
        var f = parsed.fields
        if (f.type !== undefined)
            typeCombo.currentIndex = f.type === OtpUri.TYPE_TOTP ? 1 : 0
        if (f.issuer !== undefined)
            issuerField.text = f.issuer
        if (f.account !== undefined)
            accountField.text = f.account
        if (f.secret !== undefined)
            secretField.text = f.secret
        if (f.digits !== undefined)
            selectChoice(digitsCombo, f.digits)
        if (f.algorithm !== undefined)
            selectChoice(algorithmCombo, f.algorithm)
        if (f.period !== undefined)
            selectChoice(periodCombo, f.period + "s")
    }

    function screenshotReady(path) {
        var text = DeviceManager.qrDecode(path)
        if (text === "")
            showToast("QR code decode failed")
        else
            applyUri(text)
    }

    function add() {
        var secret = secretField.text
        if (hexBox.checked) {
            if (!Base32.isValidHex(secret)) {
                showToast("Invalid hex format")
                return
            }
            secret = Base32.encodeHex(secret)
        } else {
            // Checked here, so that a refused secret is not lost with the dialog.
            if (!Base32.isValidBase32(secret)) {
                showToast("Invalid base32 format")
                return
            }
            secret = Base32.cleanBase32(secret)
        }
        if (Base32.base32ByteCount(secret) > maxSecretBytes) {
            showToast("The secret is longer than 64 bytes")
            return
        }
        var ok = DeviceManager.addAccount(accountField.text, issuerField.text, secret.toUpperCase(),
                                          typeCombo.currentIndex === 1 ? 1 : 0,
                                          algorithmCombo.currentIndex === 1 ? 2 : 1,
                                          periodCombo.currentIndex === 1 ? 60 : 30,
                                          digitsCombo.currentIndex === 1 ? 8 : 6,
                                          touchSwitch.checked)
        close()
        if (ok)
            notifyRefresh()
    }

    width: 400
    height: 460

    onClosed: secretField.text = ""

    ScreenShotTool {
        id: screenshot
        objectName: "screenshotTool"
        onScreenshotCaptured: dialog.screenshotReady(imagePath)
        onScreenshotFailed: dialog.showToast("Failed to capture screenshot")
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 6

        KyText { style: "Title"; text: "New account" }

        GridLayout {
            Layout.fillWidth: true
            columns: 2
            columnSpacing: 10
            rowSpacing: 2

            KyText { text: "Issuer" }
            TextField { id: issuerField; objectName: "issuerField"; Layout.fillWidth: true; Layout.preferredHeight: 36; placeholderText: "Enter Issuer"; selectByMouse: true }

            KyText { text: "Account name" }
            TextField { id: accountField; objectName: "accountField"; Layout.fillWidth: true; Layout.preferredHeight: 36; placeholderText: "Enter Account name"; selectByMouse: true }

            KyText { text: "Secret" }
            TextField {
                id: secretField
                objectName: "secretField"
                Layout.fillWidth: true
                Layout.preferredHeight: 36
                selectByMouse: true
                placeholderText: hexBox.checked ? "Enter Secret of hex" : "Enter Secret of base32"
            }

            Item { width: 1; height: 1 }
            RowLayout {
                CheckBox { id: hexBox; objectName: "hexBox"; text: "Hex" }
                KyButton {
                    objectName: "qrButton"
                    text: "QR"
                    iconSource: "/images/scan-qr-code.svg"
                    onClicked: screenshot.captureScreen()
                }
            }

            KyText { text: "Require touch" }
            KySwitch { id: touchSwitch; objectName: "touchSwitch" }

            KyText { text: "Type" }
            KyComboBox { id: typeCombo; objectName: "typeCombo"; Layout.fillWidth: true; model: ["HOTP", "TOTP"]; currentIndex: 1 }

            KyText { text: "Algorithm" }
            KyComboBox { id: algorithmCombo; objectName: "algorithmCombo"; Layout.fillWidth: true; model: ["SHA1", "SHA256"] }

            KyText { text: "Period" }
            KyComboBox { id: periodCombo; objectName: "periodCombo"; Layout.fillWidth: true; model: ["30s", "60s"] }

            KyText { text: "Digits" }
            KyComboBox { id: digitsCombo; objectName: "digitsCombo"; Layout.fillWidth: true; model: ["6", "8"] }
        }

        Item { Layout.fillHeight: true }

        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            KyOutlinedButton {
                objectName: "cancelButton"
                // The pair grows from one width, so both buttons are the same size.
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: "Cancel"
                onClicked: dialog.close()
            }
            KyButton {
                objectName: "addButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: "Add"
                onClicked: dialog.add()
            }
        }
    }

    KyToast {
        id: toast
        objectName: "addToast"
        backgroundColor: "#F44336"
    }
}
