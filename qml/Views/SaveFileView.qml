import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Qt.labs.folderlistmodel 2.15
import Keystead 1.0
import "../ky"

// The scene's own save-file dialog: a folder to browse, a file-name field
// holding the proposed name, and the file types. It looks the same on every
// display: QtQuick.Dialogs without a platform dialog falls back, in a
// QGuiApplication, to a chooser with no file-name field.
KyPopup {
    id: dialog

    property string title: ""
    property var nameFilters: []
    property string defaultSuffix: ""
    // The proposed name; each opening puts it into the file-name field.
    property string fileName: ""
    // The folder shown, as a file URL; the desktop at first, then the last one used.
    property url folder: DeviceManager.desktopPath()
    // The chosen file, as a file URL, once accepted.
    property url fileUrl

    signal accepted()
    signal rejected()

    // "CRT Files (*.crt)" -> ["*.crt"]; no parentheses: every file.
    function patterns(filter) {
        var match = /\(([^)]*)\)/.exec(String(filter))
        return match ? match[1].trim().split(/\s+/) : ["*"]
    }

    function folderText() {
        var s = String(folder)
        return s.indexOf("file://") === 0 ? decodeURIComponent(s.substring("file://".length)) : s
    }

    function enter(url) {
        folder = url
    }

    function goUp() {
        var path = folderText().replace(/\/+$/, "")
        var cut = path.lastIndexOf("/")
        enter("file://" + encodeURI(cut > 0 ? path.substring(0, cut) : "/"))
    }

    function accept() {
        var name = nameField.text.trim()
        if (name === "")
            return
        if (name.charAt(0) === "/") {
            fileUrl = "file://" + encodeURI(name)
        } else {
            var base = String(folder)
            fileUrl = base + (base.charAt(base.length - 1) === "/" ? "" : "/") + encodeURIComponent(name)
        }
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
        nameField.text = fileName
        filterCombo.currentIndex = 0
        nameField.forceActiveFocus()
    }
    onClosed: if (!resultGiven) rejected()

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
            }
            KyText { text: "Save as type:" }
            KyComboBox {
                id: filterCombo
                objectName: "filterCombo"
                Layout.fillWidth: true
                model: dialog.nameFilters
            }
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
                text: "Save"
                enabled: nameField.text.trim() !== ""
                onClicked: dialog.accept()
            }
        }
    }
}
