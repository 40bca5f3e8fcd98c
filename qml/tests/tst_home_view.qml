import QtQuick 2.15
import QtTest 1.15
import Keystead 1.0
import "qrc:/Views/DeviceModels.js" as DeviceModels

WindowTestCase {
    name: "HomeView"

    property var home: null

    function init() {
        createWindow()
        home = object("homeView")
    }

    function test_no_key() {
        compare(home.deviceConnected, false)
        verify(object("noDevice").visible)
        verify(!object("deviceCard").visible)
        verify(!object("pivCard").visible)
        var welcome = object("welcomeText").text
        verify(welcome.indexOf("Welcome to use Norvex Kelvane. For more detailed usage instructions, please refer to our official website: ") === 0)
        verify(welcome.length > 100)
    }

    // One row per picture and name of the model table, plus the generic fallbacks.
    function test_model_lookup_data() {
        return [
            { tag: "USB-A R1", sn: "NA101000001", pic: "/images/stdUSBA.png", name: "FIDO2 Key with USB-A and NFC", fw: "R1" },
            { tag: "USB-C R3.3", sn: "NC133000001", pic: "/images/usb_c.png", name: "FIDO2 Key with USB-C and NFC", fw: "R3.3" },
            { tag: "mini C", sn: "MC131000001", pic: "/images/miniC.png", name: "FIDO2 Mini Key with USB-C", fw: "R3.1" },
            { tag: "dual R3", sn: "ND130000001", pic: "/images/dual.png", name: "FIDO2 Key with Dual and NFC", fw: "R3" },
            { tag: "new dual", sn: "NW133000001", pic: "/images/new-dual-wend.png", name: "FIDO2 Key with Dual and NFC", fw: "R3.3" },
            { tag: "card", sn: "CE131000001", pic: "/images/cards.png", name: "FIDO Card", fw: "R3.1" },
            { tag: "wend", sn: "WD132000001", pic: "/images/new-dual-wend.png", name: "FIDO2 Key with Dual and NFC(Wend)", fw: "R3.2" },
            { tag: "USB-A unbranded", sn: "PA134000001", pic: "/images/stdUSBA-NB.png", name: "FIDO2 Key with USB-A and NFC", fw: "R3.4" },
            { tag: "USB-C unbranded", sn: "PC133000001", pic: "/images/usb_c_nb.png", name: "FIDO2 Key with USB-C and NFC", fw: "R3.3" },
            { tag: "mini A", sn: "MA132000001", pic: "/images/miniA.png", name: "FIDO2 Mini Key with USB-A", fw: "R3.2" },
            { tag: "mini A picture, NFC name", sn: "MN133000001", pic: "/images/miniA.png", name: "FIDO2 Key with USB-A and NFC", fw: "R3.3" },
            { tag: "TRX3", sn: "TX133000001", pic: "/images/trx3.png", name: "FIDO2 TRX3 Key with Dual", fw: "R3.3" },
            { tag: "TRX3 unbranded", sn: "TP132000001", pic: "/images/trx3-nonbranded.png", name: "FIDO2 TRX3 Key with Dual", fw: "R3.2" },
            { tag: "KQ22", sn: "KQ134000001", pic: "/images/KQ22.jpg", name: "FIDO2 Key with Dual and NFC", fw: "R3.4" },
            { tag: "QV7", sn: "QV134000001", pic: "/images/QV7.png", name: "FIDO2 TRX3 with NFC", fw: "R3.4" },
            { tag: "TRX3 NFC unbranded", sn: "TN134000001", pic: "/images/trx3-nonbranded.png", name: "FIDO2 TRX3 with NFC", fw: "R3.4" },
            { tag: "simulated key", sn: "SK0000000001", pic: "/images/stdUSBA.png", name: "FIDO2 Key with USB-A and NFC", fw: "R3.4" },
            { tag: "unknown prefix", sn: "ZZ999000001", pic: "/images/generic.png", name: "FIDO2 Key or Card", fw: "" },
            { tag: "short serial", sn: "NA10", pic: "/images/generic.png", name: "FIDO2 Key or Card", fw: "" },
            { tag: "prefix case matters", sn: "na101000001", pic: "/images/generic.png", name: "FIDO2 Key or Card", fw: "" }
        ]
    }

    function test_model_lookup(data) {
        connectKey({ devSn: data.sn, devName: "anything" })
        compare(home.picSource, data.pic)
        compare(home.deviceName, data.name)
        compare(home.firmwareVersion, data.fw)
        compare(object("deviceNameText").text, data.name)
        compare(object("serialText").text, data.sn)
        compare(object("firmwareRow").visible, data.fw !== "")
        var picture = object("devicePicture")
        tryCompare(picture, "status", Image.Ready)
        verify(picture.paintedWidth <= 120 && picture.paintedHeight <= 120)
    }

    function test_model_table_shape() {
        var rows = DeviceModels.ROWS
        compare(rows.length, 53)
        var prefixes = {}
        var labels = ["R1", "R2", "R3", "R3.1", "R3.2", "R3.3", "R3.4"]
        var cards = 0
        var withoutNfc = []
        for (var i = 0; i < rows.length; ++i) {
            compare(rows[i].prefix.length, 5)
            verify(prefixes[rows[i].prefix] === undefined, "duplicate " + rows[i].prefix)
            prefixes[rows[i].prefix] = true
            verify(labels.indexOf(rows[i].firmware) >= 0, rows[i].firmware)
            if (rows[i].card) {
                ++cards
                compare(rows[i].picture, "/images/cards.png")
            }
            if (!rows[i].nfcApplets)
                withoutNfc.push(rows[i].name + " " + rows[i].firmware)
            compare(DeviceModels.lookup(rows[i].prefix + "0001"), rows[i])
        }
        compare(cards, 13)
        withoutNfc.sort()
        compare(withoutNfc, ["FIDO2 Mini Key with USB-A R3.2", "FIDO2 Mini Key with USB-A R3.4",
                             "FIDO2 Mini Key with USB-C R3.1", "FIDO2 Mini Key with USB-C R3.4"])
    }

    function test_aaguid_data() {
        return [
            { tag: "all zeros", id: "00000000-0000-0000-0000-000000000000", shown: "" },
            { tag: "real id with a run of zeros", id: "2fc00000-0000-4c31-9a00-000000b0c1d2",
              shown: "2fc00000-0000-4c31-9a00-000000b0c1d2" },
            { tag: "plain id", id: "3b1f7c52-90aa-4e0d-8c2f-5d17e6a94b08",
              shown: "3b1f7c52-90aa-4e0d-8c2f-5d17e6a94b08" },
            { tag: "empty", id: "", shown: "" }
        ]
    }

    function test_aaguid(data) {
        connectKey({ fidoId: data.id })
        compare(home.aaguid, data.shown)
        compare(object("aaguidRow").visible, data.shown !== "")
        if (data.shown !== "")
            compare(object("aaguidText").text, data.shown)
    }

    function test_applets_data() {
        var state = { ret: true, enablePivNFC: true, enablePGPNFC: false, enablePivUSB: true, enablePGPUSB: true }
        return [
            { tag: "no applet switching", appletSet: false, state: state, name: "Norvex Key", fido: 1,
              apps: ["OpenPGP", "FIDO2", "OATH"] },
            { tag: "usb name, pgp on usb", appletSet: true, state: state, name: "Norvex HID Key", fido: 1,
              apps: ["OpenPGP", "FIDO2", "OATH"] },
            { tag: "nfc name, pgp off on nfc", appletSet: true, state: state, name: "Reader 0", fido: 1,
              apps: ["FIDO2", "OATH"] },
            { tag: "state read fails", appletSet: true, state: { ret: false }, name: "Reader 0", fido: 0,
              apps: ["OpenPGP", "OATH"] }
        ]
    }

    function test_applets(data) {
        DeviceManager.fakeSetResult("enableAppletSet", data.appletSet)
        DeviceManager.fakeSetResult("getAppletState", data.state)
        connectKey({ devName: data.name, enableFido: data.fido })
        compare(home.enabledApplications, data.apps)
        compare(DeviceManager.fakeCallCount("getAppletState"), data.appletSet ? 1 : 0)
    }

    function test_piv_arrival_and_removal() {
        connectKey()
        compare(home.enabledApplications, ["OpenPGP", "FIDO2", "OATH"])
        verify(!object("pivCard").visible)
        DeviceManager.pivDeviceChanged(true)
        compare(home.enabledApplications, ["OpenPGP", "FIDO2", "OATH", "PIV"])
        verify(object("pivCard").visible)
        DeviceManager.pivDeviceChanged(true)
        compare(home.enabledApplications, ["OpenPGP", "FIDO2", "OATH", "PIV"])
        DeviceManager.pivDeviceChanged(false)
        compare(home.enabledApplications, ["OpenPGP", "FIDO2", "OATH"])
        verify(!object("pivCard").visible)
    }

    function test_piv_listed_when_card_came_first() {
        DeviceManager.pivDeviceChanged(true)
        connectKey()
        compare(home.enabledApplications, ["OpenPGP", "FIDO2", "OATH", "PIV"])
    }

    function test_piv_pin_state() {
        connectKey()
        DeviceManager.pivDeviceChanged(true)
        compare(object("userPinRow").message, "PIV PIN is set to the default value. Please change it. ")
        compare(object("pukRow").message, "PIV PUK is set to the default value. Please change it. ")
        compare(object("adminPinRow").message, "PIV Admin PIN is set to the default value. Please change it")
        DeviceManager.pivDevInfoChanged({ user_default: false, admin_default: false, puk_default: true,
                                          user_remaining: 2, user_maxRetry: 3,
                                          puk_remaining: 3, puk_maxRetry: 5 })
        compare(object("userPinRow").message, "PIV PIN has been changed from the default value. Retry counter 2/3")
        compare(object("pukRow").message, "PIV PUK is set to the default value. Please change it. Retry counter 3/5")
        compare(object("adminPinRow").message, "PIV Admin PIN has been changed from the default value")
        compare(object("userPinRow").isDefault, false)
        compare(object("pukRow").isDefault, true)
    }

    function test_removal_shows_no_key() {
        connectKey()
        verify(object("deviceCard").visible)
        DeviceManager.deviceDisconnected()
        compare(home.deviceConnected, false)
        compare(home.deviceName, "")
        compare(home.firmwareVersion, "")
        verify(object("noDevice").visible)
        // A new key fills the page again.
        connectKey({ devSn: "MC134000001" })
        compare(home.deviceName, "FIDO2 Mini Key with USB-C")
        verify(object("deviceCard").visible)
    }
}
