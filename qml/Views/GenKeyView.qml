import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "../ky"
import "PivText.js" as PivText

// The key-generation request: format, subject, algorithm and expiry.
KyPopup {
    id: dialog

    property date expiryDate: new Date()
    property bool datePicked: false

    signal accepted(int format, string subject, int algorithm, date expiry)
    signal rejected()

    readonly property bool publicKeyFormat: formatCombo.currentIndex === 0
    readonly property bool certificateFormat: formatCombo.currentIndex === 1

    function oneYearAhead() {
        var d = new Date()
        d.setFullYear(d.getFullYear() + 1)
        d.setHours(0, 0, 0, 0)
        return d
    }

    function confirm() {
        if (!publicKeyFormat && !PivText.isValidSubject(subjectField.text)) {
            subjectField.forceActiveFocus()
            return
        }
        var format = formatCombo.currentIndex
        var subject = subjectField.text
        var algorithm = algorithmCombo.currentIndex
        var expiry = expiryDate
        accepted(format, subject, algorithm, expiry)
        close()
    }

    width: 540
    height: 400
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    onAboutToShow: {
        expiryDate = oneYearAhead()
        datePicked = false
    }
    onOpened: subjectField.forceActiveFocus()

    KyCalendar {
        id: calendar
        objectName: "calendar"
        onDatePicked: {
            dialog.expiryDate = selectedDate
            dialog.datePicked = true
            if (subjectField.text === "")
                subjectField.forceActiveFocus()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 10

        KyText {
            objectName: "titleText"
            style: "Title"
            text: "Generate Key"
        }

        KyText { text: "Subject:" }
        TextField {
            id: subjectField
            objectName: "subjectField"
            Layout.fillWidth: true
            enabled: !dialog.publicKeyFormat
            selectByMouse: true
            placeholderText: "Enter certificate Subject..."
        }

        Text {
            objectName: "hintText"
            Layout.fillWidth: true
            font.pixelSize: 12
            color: "#6c757d"
            wrapMode: Text.Wrap
            text: "A distinguished name (DN) formatted in accordance to the RFC 4514 specification.\nExamples:\nCN=Example Name\nCN=example, O=example.com"
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            KyComboBox {
                id: formatCombo
                objectName: "formatCombo"
                Layout.preferredWidth: 120
                model: ["Public key", "Certificate", "CSR"]
                currentIndex: 1
            }
            KyComboBox {
                id: algorithmCombo
                objectName: "algorithmCombo"
                Layout.preferredWidth: 120
                model: ["RSA1024", "RSA2048", "RSA3072", "RSA4096", "ECCP256", "ECCP384"]
                currentIndex: 1
            }
            TextField {
                id: dateField
                objectName: "dateField"
                Layout.fillWidth: true
                readOnly: true
                enabled: dialog.certificateFormat
                placeholderText: "点击选择日期"
                text: Qt.formatDate(dialog.expiryDate, dialog.datePicked ? "yyyy-MM-dd dddd" : "yyyy-MM-dd")
                MouseArea {
                    anchors.fill: parent
                    onClicked: {
                        calendar.showMonth(dialog.expiryDate.getFullYear(), dialog.expiryDate.getMonth())
                        calendar.pickDate(dialog.expiryDate)
                    }
                }
            }
        }

        Item { Layout.fillHeight: true }

        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            KyOutlinedButton {
                objectName: "cancelButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: "Cancel"
                onClicked: {
                    dialog.rejected()
                    dialog.close()
                }
            }
            KyButton {
                objectName: "okButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: "OK"
                onClicked: dialog.confirm()
            }
        }
    }
}
