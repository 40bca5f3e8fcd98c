import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Keystead 1.0
import "../ky"
import "PivText.js" as PivText

// Chooses a certificate or key file to import and, when the file needs
// one, its password.
KyPopup {
    id: dialog

    property string filePath: ""
    property bool needPassword: false

    // Checks the chosen file and password before the dialog closes; false
    // keeps it open (the check reports why).
    property var checkFile: null

    signal accepted(string filePath, string password)
    signal rejected()

    readonly property bool canAccept: filePath !== "" && (!needPassword || passwordField.text !== "")

    // The text of a local file, or null when it cannot be read; a file too
    // large for an import file is not read here (the import check refuses it).
    function readText(path) {
        if (!DeviceManager.importFileReadable(path))
            return null
        var request = new XMLHttpRequest()
        try {
            request.open("GET", "file://" + path.split("/").map(encodeURIComponent).join("/"), false)
            request.send(null)
        } catch (e) {
            return null
        }
        return request.status === 200 || request.status === 0 ? request.responseText : null
    }

    function fileChosen(address) {
        filePath = PivText.localPath(address)
        passwordField.text = ""
        var pem = PivText.endsWithNoCase(filePath, ".pem")
        needPassword = PivText.needsPassword(filePath, pem ? readText(filePath) : null)
        if (needPassword)
            passwordField.forceActiveFocus()
    }

    function accept() {
        if (!canAccept)
            return
        var path = filePath
        var password = needPassword ? passwordField.text : ""
        if (checkFile && !checkFile(path, password)) {
            passwordField.text = ""
            if (needPassword)
                passwordField.forceActiveFocus()
            return
        }
        accepted(path, password)
        close()
    }

    width: 500
    height: 300
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    onAboutToShow: {
        filePath = ""
        needPassword = false
        passwordField.text = ""
    }
    onClosed: passwordField.text = ""

    // The file chooser, the scene's own file view over the whole window, is
    // made when the user first browses and keeps its folder after that.
    Loader {
        id: fileChooser
        objectName: "fileChooser"
        active: false
        sourceComponent: SaveFileView {
            parent: Overlay.overlay
            selectExisting: true
            title: "Please choose a certificate file"
            nameFilters: ["Certificate files (*.pfx *.p12 *.cer *.crt *.pem)", "PKCS#12 files (*.pfx *.p12)",
                          "Certificate files (*.cer *.crt *.pem)", "All files (*)"]
            folder: DeviceManager.homePath()
            onAccepted: dialog.fileChosen(filePath)
        }
        function open() {
            active = true
            item.open()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 12

        KyText {
            objectName: "titleText"
            style: "Title"
            text: "Select Certificate"
        }

        KyText { text: "Certificate File:" }
        RowLayout {
            Layout.fillWidth: true
            TextField {
                objectName: "pathField"
                Layout.fillWidth: true
                readOnly: true
                text: dialog.filePath
                placeholderText: "Select certificate file..."
            }
            KyOutlinedButton {
                objectName: "browseButton"
                text: "Browse"
                onClicked: fileChooser.open()
            }
        }

        Text {
            objectName: "passwordLabel"
            text: "Certificate Password:"
            font.pixelSize: 14
            color: dialog.needPassword ? "black" : "grey"
        }
        TextField {
            id: passwordField
            objectName: "passwordField"
            Layout.fillWidth: true
            enabled: dialog.needPassword
            echoMode: TextInput.Password
            placeholderText: "Enter certificate password..."
            Keys.onReturnPressed: dialog.accept()
            Keys.onEnterPressed: dialog.accept()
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
                enabled: dialog.canAccept
                onClicked: dialog.accept()
            }
        }
    }
}
