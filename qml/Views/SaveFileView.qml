import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Qt.labs.folderlistmodel 2.15
import Keystead 1.0
import "../ky"
import "PivText.js" as PivText

// The scene's own file dialog: a folder to browse, a file-name field and the
// file types. It looks the same on every display: QtQuick.Dialogs without a
// platform dialog falls back, in a QGuiApplication, to a chooser with no
// file-name field. Saving writes through saveFile before it closes; opening
// takes an existing file.
KyPopup {
    id: dialog

    property string title: ""
    property var nameFilters: []
    property string defaultSuffix: ""
    // Opening an existing file instead of saving one.
    property bool selectExisting: false
    // The proposed name; each opening puts it into the file-name field.
    property string fileName: ""
    // The folder shown, as a file URL; the desktop (or home) at first, then the last one used.
    property url folder: DeviceManager.desktopPath()
    // The chosen file: its local path as typed or picked, and as a file URL.
    property string filePath: ""
    property url fileUrl
    // Writes the chosen path: "" when written, else why not. The dialog
    // stays open on a refusal and shows the reason.
    property var saveFile: null
    property string problem: ""

    signal accepted()
    signal rejected()

    // "CRT Files (*.crt)" -> ["*.crt"]; no parentheses: every file.
    function patterns(filter) {
        var match = /\(([^)]*)\)/.exec(String(filter))
        return match ? match[1].trim().split(/\s+/) : ["*"]
    }

    function folderText() {
        return PivText.localPath(String(folder)).replace(/(.)\/+$/, "$1")
    }

    function urlOf(path) {
        return "file://" + String(path).split("/").map(encodeURIComponent).join("/")
    }

    function enter(url) {
        folder = url
    }

    function goUp() {
        var path = folderText()
        var cut = path.lastIndexOf("/")
        enter(urlOf(cut > 0 ? path.substring(0, cut) : "/"))
    }

    // The typed name as a local path: exactly what was typed when absolute,
    // else in the folder shown; a saved file gets its suffix.
    function chosenPath() {
        var name = nameField.text.trim()
        if (name === "")
            return ""
        var base = folderText()
        var path = name.charAt(0) === "/" ? name : base + (base === "/" ? "" : "/") + name
        return selectExisting || defaultSuffix === "" ? path : PivText.withSuffix(path, defaultSuffix)
    }

    function accept() {
        var path = chosenPath()
        if (path === "")
            return
        problem = ""
        if (selectExisting) {
            if (!DeviceManager.fileExists(path)) {
                problem = "The file does not exist."
                return
            }
            finish(path)
        } else if (DeviceManager.fileExists(path)) {
            replaceQuestion.path = path
            replaceQuestion.open()
        } else {
            write(path)
        }
    }

    function write(path) {
        var reason = saveFile ? saveFile(path) : ""
        if (reason !== "") {
            problem = "Failed to save: " + reason
            return
        }
        finish(path)
    }

    function finish(path) {
        filePath = path
        fileUrl = urlOf(path)
        resultGiven = true
        accepted()
        close()
    }

    width: parent ? Math.min(560, parent.width - 24) : 560
    height: parent ? Math.min(430, parent.height - 24) : 430
    closePolicy: Popup.CloseOnEscape

    property bool resultGiven: false
    onAboutToShow: {
        resultGiven = false
        problem = ""
        nameField.text = fileName
        filterCombo.currentIndex = 0
        nameField.forceActiveFocus()
    }
    onClosed: {
        replaceQuestion.close()
        if (!resultGiven)
            rejected()
    }

    // Asked before a file is replaced; Cancel leaves it as it is.
    KyPopup {
        id: replaceQuestion
        objectName: "replaceQuestion"
        property string path: ""
        parent: dialog.contentItem
        width: Math.min(420, dialog.width - 40)
        closePolicy: Popup.CloseOnEscape
        ColumnLayout {
            anchors.fill: parent
            spacing: 16
            Text {
                objectName: "replaceText"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                font.pixelSize: 14
                text: replaceQuestion.path + " already exists.\nDo you want to replace it?"
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                KyOutlinedButton {
                    objectName: "replaceCancelButton"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    text: "Cancel"
                    onClicked: replaceQuestion.close()
                }
                KyButton {
                    objectName: "replaceButton"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    text: "Replace"
                    onClicked: {
                        replaceQuestion.close()
                        dialog.write(replaceQuestion.path)
                    }
                }
            }
        }
    }

    FolderListModel {
        id: folderModel
        folder: dialog.folder
        showDirsFirst: true
        showDotAndDotDot: false
        showHidden: false
        nameFilters: dialog.patterns(dialog.nameFilters[filterCombo.currentIndex])
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 8

        KyText {
            objectName: "titleText"
            style: "Title"
            Layout.fillWidth: true
            elide: Text.ElideRight
            text: dialog.title
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            KyOutlinedButton {
                objectName: "upButton"
                Layout.preferredWidth: 60
                text: "Up"
                onClicked: dialog.goUp()
            }
            Text {
                objectName: "folderText"
                Layout.fillWidth: true
                elide: Text.ElideMiddle
                font.pixelSize: 13
                text: dialog.folderText()
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            border.color: "#e9ecef"
            radius: 4
            ListView {
                id: listView
                objectName: "folderList"
                anchors.fill: parent
                anchors.margins: 1
                clip: true
                model: folderModel
                ScrollBar.vertical: ScrollBar {}
                delegate: ItemDelegate {
                    width: listView.width
                    height: 28
                    text: fileIsDir ? fileName + "/" : fileName
                    font.pixelSize: 13
                    font.bold: fileIsDir
                    onClicked: {
                        if (fileIsDir)
                            dialog.enter(fileURL)
                        else
                            nameField.text = fileName
                    }
                    onDoubleClicked: {
                        if (!fileIsDir)
                            dialog.accept()
                    }
                }
            }
        }

        GridLayout {
            Layout.fillWidth: true
            columns: 2
            columnSpacing: 10
            rowSpacing: 6
            KyText { text: "File name:" }
            TextField {
                id: nameField
                objectName: "fileNameField"
                Layout.fillWidth: true
                font.pixelSize: 13
                selectByMouse: true
                onAccepted: dialog.accept()
                onTextEdited: dialog.problem = ""
            }
            KyText { text: dialog.selectExisting ? "Files of type:" : "Save as type:" }
            KyComboBox {
                id: filterCombo
                objectName: "filterCombo"
                Layout.fillWidth: true
                model: dialog.nameFilters
            }
        }

        Text {
            objectName: "problemText"
            Layout.fillWidth: true
            visible: dialog.problem !== ""
            wrapMode: Text.Wrap
            font.pixelSize: 13
            color: "#E6345D"
            text: dialog.problem
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            KyOutlinedButton {
                objectName: "cancelButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: "Cancel"
                onClicked: dialog.close()
            }
            KyButton {
                objectName: "saveButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: dialog.selectExisting ? "Open" : "Save"
                enabled: nameField.text.trim() !== ""
                onClicked: dialog.accept()
            }
        }
    }
}
