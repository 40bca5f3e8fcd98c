import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Keystead 1.0
import GenkeyThread 1.0
import "../ky"
import "../Components"
import "DeviceModels.js" as DeviceModels
import "PivText.js" as PivText

// The PIV slots of the card: the four standard slots and one retired slot
// at a time, with import, generation, deletion and export. Every operation
// goes: dialog -> policy step (import, generation) -> verification -> run ->
// slot read again; a closed dialog ends it with nothing sent to the card.
Item {
    id: page

    readonly property var appWindow: ApplicationWindow.window

    readonly property var standardSlots: [
        { code: "9a", title: "Authentication", slot: 0x9A },
        { code: "9c", title: "Digital Signature", slot: 0x9C },
        { code: "9d", title: "Key Management", slot: 0x9D },
        { code: "9e", title: "Card Authentication", slot: 0x9E }
    ]
    readonly property var retiredCodes: {
        var codes = []
        for (var s = 0x82; s <= 0x95; ++s)
            codes.push(s.toString(16))
        return codes
    }

    property var slotCards: [emptySlot(), emptySlot(), emptySlot(), emptySlot()]
    property var currentSlotCertInfo: emptySlot()
    property bool showingSlotCert: false
    property int selectedCard: 0
    property int importIndex: 0x9A

    property int operType: 0
    property int deleteFlag: 0
    property int nBioPolicy: -1
    property int nPinPolicy: -1
    property var genRequest: ({ format: 1, algorithm: 2, subject: "", expiry: "" })
    property var importRequest: ({ path: "", password: "", hasKey: false })
    property string pendingPin: ""
    property bool generating: false
    property bool usingFingerprint: false

    property string saveText: ""
    property string saveSuffix: ""
    property string saveName: ""
    property var saveFilters: []

    // 0 hidden, 1 shown but disabled (no finger enrolled), 2 shown and enabled.
    property int fpRowState: 0
    property bool isLoading: false

    readonly property bool retiredShown: showingSlotCert || selectedCard < 0
    readonly property var shownSlot: retiredShown ? currentSlotCertInfo : slotCards[selectedCard]
    readonly property string shownTitle: retiredShown ? "Slot Certificate(" + currentSlotCertInfo.code + ")"
                                                        : standardSlots[selectedCard].title + "(" + standardSlots[selectedCard].code + ")"

    function emptySlot() {
        return { code: "", hasCertificate: false, certUnreadable: false, hasKey: false, issuer: "", subject: "",
                 beginData: "", endData: "", algType: "" }
    }

    // certUnreadable: the slot's certificate object holds bytes that are no
    // certificate; they are shown as such and can be deleted.
    function slotFrom(map, code) {
        var subject = map.subject || ""
        return { code: code, hasCertificate: subject !== "", certUnreadable: !!map.certUnreadable,
                 hasKey: !!map.hasKey, issuer: map.issuer || "", subject: subject, beginData: map.begin || "",
                 endData: map.end || "", algType: map.algType || "" }
    }

    // Whether the slot holds a certificate object: a readable certificate or unreadable bytes.
    function holdsCertificate(slot) {
        return slot.hasCertificate || slot.certUnreadable
    }

    function subjectLine(slot) {
        return slot.subject !== "" ? slot.subject : slot.certUnreadable ? "Unreadable certificate" : "No certificate loaded"
    }

    function getLoadingTips() {
        var name = String(DeviceManager.deviceName || "").toLowerCase()
        var touching = generating && nBioPolicy === 2
                && (name.indexOf("hid") >= 0 || name.indexOf("key") >= 0 || usingFingerprint)
        return touching ? "Touch the key when it starts blinking" : "Loading"
    }

    // --- Loading ---------------------------------------------------------

    function loadStandardSlots() {
        var list = DeviceManager.queryStandardCert()
        if (list && list.length >= 4) {
            var cards = []
            for (var i = 0; i < 4; ++i)
                cards.push(slotFrom(list[i], standardSlots[i].code))
            slotCards = cards
        }
        var state = DeviceManager.pivGetBiomericsAuthState()
        fpRowState = state === -1 ? 0 : state === 2 ? 1 : 2
        fpSwitch.checked = state === 1
        isLoading = false
    }

    function reloadStandardLater() {
        isLoading = true
        loadTimer.restart()
    }

    function queryRetired(code) {
        isLoading = true
        var map = DeviceManager.queryOtherCert(parseInt(code, 16))
        currentSlotCertInfo = slotFrom(map || {}, code)
        isLoading = false
    }

    function chooseCard(index) {
        showingSlotCert = false
        selectedCard = index
        importIndex = standardSlots[index].slot
        retiredCombo.currentIndex = -1
    }

    function chooseRetired(code) {
        queryRetired(code)
        retiredCombo.currentIndex = retiredCodes.indexOf(code)
        showingSlotCert = true
        selectedCard = -1
        importIndex = parseInt(code, 16)
    }

    function readSlotAgain() {
        if (showingSlotCert)
            queryRetired(currentSlotCertInfo.code)
        else
            reloadStandardLater()
    }

    // --- Operations ------------------------------------------------------

    // Drops everything an operation held, secrets first.
    function endOperation() {
        pendingPin = ""
        importRequest = { path: "", password: "", hasKey: false }
        operType = 0
        usingFingerprint = false
    }

    function startImport() {
        endOperation()
        operType = 1
        certSelect.open()
    }

    function startGenerate() {
        endOperation()
        operType = 2
        genKeyDialog.open()
    }

    function startDelete() {
        endOperation()
        operType = 3
        var slot = shownSlot
        var hasCert = holdsCertificate(slot)
        if (hasCert && slot.hasKey) {
            deleteDialog.title = "Delete certificate/key?"
            deleteDialog.message = "Warning! This action will delete the certificate and private key from the slot"
        } else if (hasCert) {
            deleteDialog.title = "Delete certificate?"
            deleteDialog.message = "Warning! This action will delete the certificate from the slot"
        } else {
            deleteDialog.title = "Delete key?"
            deleteDialog.message = "Warning! This action will delete the private key from the slot"
        }
        deleteDialog.resultGiven = false
        deleteDialog.openPopup(hasCert, slot.hasKey)
    }

    function startExport() {
        endOperation()
        operType = 4
        startVerification()
    }

    function policyStep() {
        nBioPolicy = -1
        nPinPolicy = -1
        var info = DeviceManager.pivGetDevInfo()
        policyDialog.bFidoCard = DeviceModels.isCard(String(info.sn || "").substring(0, 5))
        if (info.ver !== 0x0204) {
            startVerification()
            return
        }
        if (operType === 1 && !importRequest.hasKey) {
            startVerification()
            return
        }
        policyDialog.resultGiven = false
        policyDialog.open()
    }

    function adminOffered() {
        return operType !== 2 || genRequest.format === 0
    }

    function startVerification() {
        if (fpRowState === 2 && fpSwitch.checked) {
            verifyOption.resultGiven = false
            verifyOption.open()
        } else {
            openPinDialog(adminOffered(), false)
        }
    }

    function openPinDialog(admin, forSwitch) {
        pinDialog.forSwitch = forSwitch
        pinDialog.enableAdmin = admin
        pinDialog.resultGiven = false
        pinDialog.open()
    }

    function pinEntered(pin, kind) {
        if (pinDialog.forSwitch) {
            if (!DeviceManager.pivSetBiomericsAuthState(fpSwitch.checked ? 1 : 0, pin))
                fpSwitch.checked = !fpSwitch.checked
            return
        }
        if (!DeviceManager.pivAuthPin(kind, pin)) {
            endOperation()
            return
        }
        runOperation(pin)
    }

    function fingerprintDone(ok, sessionData) {
        if (!ok) {
            endOperation()
            return
        }
        usingFingerprint = true
        runOperation(sessionData)
    }

    function runOperation(pin) {
        var slot = importIndex
        if (operType === 1) {
            var ok = DeviceManager.pivImportCert(slot, importRequest.path, importRequest.password, nBioPolicy, nPinPolicy)
            endOperation()
            if (ok)
                readSlotAgain()
        } else if (operType === 2) {
            pendingPin = pin
            generating = true
            isLoading = true
            genTimer.restart()
        } else if (operType === 3) {
            var deleted = DeviceManager.pivDeleteCert(slot, deleteFlag)
            endOperation()
            if (deleted)
                readSlotAgain()
        } else if (operType === 4) {
            endOperation()
            exportSlot(slot)
        }
    }

    function startGeneration() {
        var r = genRequest
        var type = r.format + 1
        var pin = pendingPin
        pendingPin = ""
        genManager.start(DeviceManager, type, importIndex, r.algorithm, type === 1 ? "" : r.subject,
                         type === 2 ? r.expiry : "", nBioPolicy, nPinPolicy, pin)
    }

    function generationFinished(text) {
        var format = genRequest.format
        generating = false
        isLoading = false
        endOperation()
        if (format === 2 && text !== "")
            offerSave(PivText.pemText("CERTIFICATE REQUEST", text), "csr", ["CSR Files (*.csr)", "All Files (*)"],
                      "csr_" + importIndex.toString(16) + ".csr")
        readSlotAgain()
    }

    function exportSlot(slot) {
        var hasCert = shownSlot.hasCertificate
        var base64 = DeviceManager.pivReadCert(slot, hasCert ? 2 : 1)
        if (base64 === "")
            return
        var hex = slot.toString(16)
        if (hasCert)
            offerSave(PivText.pemText("CERTIFICATE", base64), "crt", ["CRT Files (*.crt)", "All Files (*)"],
                      "cert_" + hex + ".crt")
        else
            offerSave(PivText.pemText("PUBLIC KEY", base64), "pem", ["PEM Files (*.pem)", "All Files (*)"],
                      "key_" + hex + ".pem")
        readSlotAgain()
    }

    function offerSave(text, suffix, filters, name) {
        saveText = text
        saveSuffix = suffix
        saveFilters = filters
        saveName = name
        saveDialog.open()
    }

    // Writes the text to the chosen path (a local path or a file URL): ""
    // when written, else why not; the text is kept for another try then.
    function saveChosen(address) {
        var path = PivText.withSuffix(PivText.localPath(address), saveSuffix)
        var reason = DeviceManager.saveFileAs(path, saveText)
        if (reason === "")
            saveText = ""
        return reason
    }

    onIsLoadingChanged: {
        DeviceManager.setAutoDetection(!isLoading)
        if (appWindow && appWindow.isLoading !== undefined)
            appWindow.isLoading = isLoading
    }

    Component.onCompleted: reloadStandardLater()
    Component.onDestruction: {
        pendingPin = ""
        if (isLoading) {
            DeviceManager.setAutoDetection(true)
            if (appWindow && appWindow.isLoading !== undefined)
                appWindow.isLoading = false
        }
    }

    opacity: isLoading ? 0.3 : 1.0
    enabled: !isLoading
    Behavior on opacity { NumberAnimation { duration: 200 } }

    Timer {
        id: loadTimer
        interval: 100
        onTriggered: page.loadStandardSlots()
    }

    Timer {
        id: genTimer
        interval: 50
        onTriggered: page.startGeneration()
    }

    Connections {
        target: page.appWindow
        ignoreUnknownSignals: true
        // A reset empties every slot: a retired slot on show is read again too.
        function onNeedRefresh() {
            page.loadStandardSlots()
            if (page.showingSlotCert)
                page.queryRetired(page.currentSlotCertInfo.code)
        }
    }

    GenkeyThreadManager {
        id: genManager
        objectName: "genkeyManager"
        onWorkFinished: page.generationFinished(code)
    }

    // --- Dialogs ---------------------------------------------------------

    CertSelectView {
        id: certSelect
        objectName: "certSelect"
        property bool resultGiven: false
        onAboutToShow: resultGiven = false
        // The file is read and its password tried before any card step; a
        // refusal (reported with its cause) keeps the dialog open.
        checkFile: function(path, password) {
            var found = DeviceManager.pivCheckImportFile(path, password)
            page.importRequest = { path: "", password: "", hasKey: found === 1 }
            return found >= 0
        }
        onAccepted: {
            resultGiven = true
            page.importRequest = { path: filePath, password: password, hasKey: page.importRequest.hasKey }
            page.policyStep()
        }
        onClosed: if (!resultGiven) page.endOperation()
    }

    GenKeyView {
        id: genKeyDialog
        objectName: "genKeyDialog"
        property bool resultGiven: false
        onAboutToShow: resultGiven = false
        onAccepted: {
            resultGiven = true
            page.genRequest = { format: format, subject: subject, algorithm: algorithm + 1,
                                expiry: PivText.expiryText(expiry) }
            page.policyStep()
        }
        onClosed: if (!resultGiven) page.endOperation()
    }

    BioPinPolicyView {
        id: policyDialog
        objectName: "policyDialog"
        property bool resultGiven: false
        onAccepted: {
            resultGiven = true
            page.nBioPolicy = touchPolicy
            page.nPinPolicy = pinPolicy
            page.startVerification()
        }
        onClosed: if (!resultGiven) page.endOperation()
    }

    PivDeleteCertView {
        id: deleteDialog
        objectName: "deleteDialog"
        property bool resultGiven: false
        onClickConfirm: {
            resultGiven = true
            page.deleteFlag = deleteCert && deleteKey ? 3 : deleteKey ? 1 : 2
            page.startVerification()
        }
        onClosed: if (!resultGiven) page.endOperation()
    }

    OTPVerifyOption {
        id: verifyOption
        objectName: "verifyOption"
        property bool resultGiven: false
        onPasswordSelected: {
            resultGiven = true
            page.openPinDialog(page.adminOffered(), false)
        }
        onFingerprintSelected: {
            resultGiven = true
            fpPopup.open()
        }
        onClosed: if (!resultGiven) page.endOperation()
    }

    PivVerifyView {
        id: pinDialog
        objectName: "pinDialog"
        property bool forSwitch: false
        property bool resultGiven: false
        onPinVerified: {
            resultGiven = true
            page.pinEntered(pin, kind)
        }
        onClosed: {
            if (resultGiven)
                return
            if (forSwitch)
                fpSwitch.checked = !fpSwitch.checked
            else
                page.endOperation()
        }
    }

    PivFpVerify {
        id: fpPopup
        objectName: "fpPopup"
        onVerifyState: page.fingerprintDone(state, sessionData)
        onCancelVerify: page.endOperation()
    }

    // The save dialog is made when a file is first to be saved, and then
    // keeps its folder for the next one.
    Loader {
        id: saveDialog
        objectName: "saveChooser"
        active: false
        sourceComponent: SaveFileView {
            parent: page
            title: "Please choose a folder to export"
            nameFilters: page.saveFilters
            defaultSuffix: page.saveSuffix
            fileName: page.saveName
            saveFile: function(path) { return page.saveChosen(path) }
            onRejected: page.saveText = ""
        }
        function open() {
            active = true
            item.open()
        }
    }

    // --- Layout ----------------------------------------------------------

    component SlotCard: Rectangle {
        id: card
        property int index: 0
        property var info: page.slotCards[index]
        readonly property bool selected: !page.showingSlotCert && page.selectedCard === index
        Layout.fillWidth: true
        Layout.preferredHeight: 55
        radius: 6
        color: selected ? "#e1f5fe" : "white"
        border.width: selected ? 2 : 1
        border.color: selected ? "#0078d4" : "#e9ecef"

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 10
            anchors.rightMargin: 10
            spacing: 10
            Rectangle {
                objectName: "badge"
                Layout.preferredWidth: 36
                Layout.preferredHeight: 36
                radius: 18
                color: page.holdsCertificate(card.info) || card.info.hasKey ? "#E6345D" : "#a19f9d"
                Text {
                    anchors.centerIn: parent
                    text: page.standardSlots[card.index].code
                    color: "white"
                    font.bold: true
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    text: page.standardSlots[card.index].title
                    font.pixelSize: 14
                    font.bold: true
                }
                Text {
                    objectName: "cardSubject"
                    Layout.fillWidth: true
                    elide: Text.ElideRight
                    text: page.subjectLine(card.info)
                    font.pixelSize: 12
                    color: "#6c757d"
                }
            }
        }
        MouseArea {
            anchors.fill: parent
            onClicked: page.chooseCard(card.index)
        }
    }

    component DetailRow: RowLayout {
        property string label: ""
        property string value: ""
        Layout.fillWidth: true
        Text { text: parent.label; font.bold: true; font.pixelSize: 13 }
        Text {
            Layout.fillWidth: true
            text: parent.value
            font.pixelSize: 13
            // At word boundaries; a word longer than the line is broken.
            wrapMode: Text.Wrap
        }
    }

    RowLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 16

        // At the window's smallest width the detail panel gives way, so it
        // and its buttons stay inside the window.
        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            // room for the fingerprint row, the widest line of the column
            Layout.minimumWidth: 300
            spacing: 8

            Text {
                text: "Certificates"
                font.pixelSize: 24
                font.bold: true
            }

            Repeater {
                model: 4
                SlotCard {
                    objectName: "slotCard" + index
                    index: model.index
                }
            }

            RowLayout {
                Text { text: "Other Certificates: "; font.pixelSize: 14 }
                KyComboBox {
                    id: retiredCombo
                    objectName: "retiredCombo"
                    Layout.preferredWidth: 90
                    model: page.retiredCodes
                    currentIndex: -1
                    displayText: currentIndex < 0 ? "" : currentText
                    contentItem: Text {
                        leftPadding: 10
                        verticalAlignment: Text.AlignVCenter
                        text: retiredCombo.displayText
                        color: page.showingSlotCert ? "#E6345D" : "black"
                    }
                    onActivated: page.chooseRetired(page.retiredCodes[index])
                }
            }

            RowLayout {
                objectName: "fpRow"
                visible: page.fpRowState !== 0
                enabled: page.fpRowState === 2
                Text {
                    text: "Default fingerprint authentication: "
                    font.pixelSize: 14
                    color: parent.enabled ? "black" : "#a19f9d"
                }
                KySwitch {
                    id: fpSwitch
                    objectName: "fpSwitch"
                    onClicked: page.openPinDialog(false, true)
                }
            }

            Item { Layout.fillHeight: true }
        }

        Rectangle {
            objectName: "detailPanel"
            Layout.fillWidth: true
            Layout.preferredWidth: 320
            Layout.maximumWidth: 320
            Layout.minimumWidth: 220
            Layout.fillHeight: true
            radius: 8
            border.color: "#e9ecef"

            ColumnLayout {
                anchors.fill: parent
                anchors.margins: 12
                spacing: 8

                Text {
                    objectName: "detailTitle"
                    Layout.fillWidth: true
                    text: page.shownTitle
                    font.pixelSize: 16
                    font.bold: true
                    wrapMode: Text.Wrap
                }

                DetailRow {
                    objectName: "keyRow"
                    visible: page.shownSlot.hasKey || page.holdsCertificate(page.shownSlot)
                    label: "Private key:"
                    value: page.shownSlot.hasKey ? page.shownSlot.algType : "<none>"
                }

                ColumnLayout {
                    visible: page.shownSlot.hasCertificate
                    Layout.fillWidth: true
                    DetailRow { objectName: "subjectRow"; label: "Subject:"; value: page.shownSlot.subject || "N/A" }
                    DetailRow { objectName: "issuerRow"; label: "Issuer:"; value: page.shownSlot.issuer || "N/A" }
                    DetailRow { objectName: "fromRow"; label: "Valid From:"; value: PivText.displayDate(page.shownSlot.beginData) }
                    DetailRow { objectName: "toRow"; label: "Valid To:"; value: PivText.displayDate(page.shownSlot.endData) }
                }

                Text {
                    objectName: "noCertificateText"
                    visible: !page.holdsCertificate(page.shownSlot)
                    text: "No certificate loaded"
                    font.italic: true
                    color: "grey"
                }

                Text {
                    objectName: "unreadableCertificateText"
                    Layout.fillWidth: true
                    visible: page.shownSlot.certUnreadable
                    text: "The slot holds a certificate that cannot be read. Delete it to free the slot."
                    wrapMode: Text.Wrap
                    font.italic: true
                    color: "#E6345D"
                }

                Item { Layout.fillHeight: true }

                KyButton {
                    objectName: "generateButton"
                    Layout.fillWidth: true
                    text: "Generate Key"
                    onClicked: page.startGenerate()
                }
                KyButton {
                    objectName: "importButton"
                    Layout.fillWidth: true
                    text: "Import Certificate"
                    onClicked: page.startImport()
                }
                KyOutlinedButton {
                    objectName: "exportButton"
                    Layout.fillWidth: true
                    visible: page.shownSlot.hasCertificate || page.shownSlot.hasKey
                    text: page.shownSlot.hasCertificate ? "Export Certificate" : "Export Key"
                    onClicked: page.startExport()
                }
                KyOutlinedButton {
                    objectName: "deleteButton"
                    Layout.fillWidth: true
                    visible: page.holdsCertificate(page.shownSlot) || page.shownSlot.hasKey
                    text: page.holdsCertificate(page.shownSlot) && page.shownSlot.hasKey ? "Delete Certificate/Key"
                        : page.holdsCertificate(page.shownSlot) ? "Delete Certificate" : "Delete Key"
                    onClicked: page.startDelete()
                }
            }
        }
    }
}
