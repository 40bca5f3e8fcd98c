.pragma library

// The model table: a key's model is known by the first five characters of
// its serial number. The prefixes are our model codes; pictures live in
// images/. nfcApplets says whether the settings page offers the "NFC Mode" row.

var PREFIX_LENGTH = 5

var GENERIC = {
    picture: "/images/generic.png",
    name: "FIDO2 Key or Card",
    firmware: "",
    card: false,
    nfcApplets: true
}

function row(prefix, picture, name, firmware, card, nfcApplets) {
    return { prefix: prefix, picture: picture, name: name, firmware: firmware,
             card: card, nfcApplets: nfcApplets }
}

var USBA = "FIDO2 Key with USB-A and NFC"
var USBC = "FIDO2 Key with USB-C and NFC"
var MINI_C = "FIDO2 Mini Key with USB-C"
var MINI_A = "FIDO2 Mini Key with USB-A"
var DUAL = "FIDO2 Key with Dual and NFC"
var DUAL_WEND = "FIDO2 Key with Dual and NFC(Wend)"
var CARD = "FIDO Card"
var TRX3_DUAL = "FIDO2 TRX3 Key with Dual"
var TRX3_NFC = "FIDO2 TRX3 with NFC"

var ROWS = [
    row("NA101", "/images/stdUSBA.png", USBA, "R1", false, true),
    row("NA102", "/images/stdUSBA.png", USBA, "R2", false, true),
    row("NA131", "/images/stdUSBA.png", USBA, "R3.1", false, true),
    row("NA133", "/images/stdUSBA.png", USBA, "R3.3", false, true),
    // The simulated key (simkey) reports serial numbers starting "SK000".
    row("SK000", "/images/stdUSBA.png", USBA, "R3.4", false, true),

    row("NC101", "/images/usb_c.png", USBC, "R1", false, true),
    row("NC102", "/images/usb_c.png", USBC, "R2", false, true),
    row("NC133", "/images/usb_c.png", USBC, "R3.3", false, true),
    row("NC134", "/images/usb_c.png", USBC, "R3.4", false, true),

    row("MC131", "/images/miniC.png", MINI_C, "R3.1", false, false),
    row("MC133", "/images/miniC.png", MINI_C, "R3.3", false, true),
    row("MC134", "/images/miniC.png", MINI_C, "R3.4", false, false),

    row("ND101", "/images/dual.png", DUAL, "R1", false, true),
    row("ND102", "/images/dual.png", DUAL, "R2", false, true),
    row("ND130", "/images/dual.png", DUAL, "R3", false, true),
    row("ND132", "/images/dual.png", DUAL, "R3.2", false, true),
    row("ND133", "/images/dual.png", DUAL, "R3.3", false, true),
    row("ND134", "/images/dual.png", DUAL, "R3.4", false, true),

    row("NW133", "/images/new-dual-wend.png", DUAL, "R3.3", false, true),
    row("NW134", "/images/new-dual-wend.png", DUAL, "R3.4", false, true),

    row("CD101", "/images/cards.png", CARD, "R1", true, true),
    row("CD130", "/images/cards.png", CARD, "R3", true, true),
    row("CD131", "/images/cards.png", CARD, "R3.1", true, true),
    row("CD133", "/images/cards.png", CARD, "R3.3", true, true),
    row("CD134", "/images/cards.png", CARD, "R3.4", true, true),
    row("CE130", "/images/cards.png", CARD, "R3", true, true),
    row("CE131", "/images/cards.png", CARD, "R3.1", true, true),
    row("CE133", "/images/cards.png", CARD, "R3.3", true, true),
    row("CE134", "/images/cards.png", CARD, "R3.4", true, true),
    row("CF130", "/images/cards.png", CARD, "R3", true, true),
    row("CF131", "/images/cards.png", CARD, "R3.1", true, true),
    row("CF133", "/images/cards.png", CARD, "R3.3", true, true),
    row("CF134", "/images/cards.png", CARD, "R3.4", true, true),

    row("WD102", "/images/new-dual-wend.png", DUAL_WEND, "R2", false, true),
    row("WD132", "/images/new-dual-wend.png", DUAL_WEND, "R3.2", false, true),
    row("WD133", "/images/new-dual-wend.png", DUAL_WEND, "R3.3", false, true),
    row("WD134", "/images/new-dual-wend.png", DUAL_WEND, "R3.4", false, true),

    row("PA131", "/images/stdUSBA-NB.png", USBA, "R3.1", false, true),
    row("PA133", "/images/stdUSBA-NB.png", USBA, "R3.3", false, true),
    row("PA134", "/images/stdUSBA-NB.png", USBA, "R3.4", false, true),

    row("PC133", "/images/usb_c_nb.png", USBC, "R3.3", false, true),
    row("PC134", "/images/usb_c_nb.png", USBC, "R3.4", false, true),

    row("MA132", "/images/miniA.png", MINI_A, "R3.2", false, false),
    row("MA134", "/images/miniA.png", MINI_A, "R3.4", false, false),

    row("MN133", "/images/miniA.png", USBA, "R3.3", false, true),

    row("TX132", "/images/trx3.png", TRX3_DUAL, "R3.2", false, true),
    row("TX133", "/images/trx3.png", TRX3_DUAL, "R3.3", false, true),

    row("TP132", "/images/trx3-nonbranded.png", TRX3_DUAL, "R3.2", false, true),
    row("TP133", "/images/trx3-nonbranded.png", TRX3_DUAL, "R3.3", false, true),

    row("KQ134", "/images/KQ22.jpg", DUAL, "R3.4", false, true),
    row("KR134", "/images/KQ22.jpg", DUAL, "R3.4", false, true),

    row("QV134", "/images/QV7.png", TRX3_NFC, "R3.4", false, true),

    row("TN134", "/images/trx3-nonbranded.png", TRX3_NFC, "R3.4", false, true)
]

// The row of a serial number, or the generic model when its prefix has none.
function lookup(serialNumber) {
    var sn = String(serialNumber === undefined || serialNumber === null ? "" : serialNumber)
    if (sn.length >= PREFIX_LENGTH) {
        var prefix = sn.substring(0, PREFIX_LENGTH)
        for (var i = 0; i < ROWS.length; ++i) {
            if (ROWS[i].prefix === prefix)
                return ROWS[i]
        }
    }
    return GENERIC
}

function isCard(serialNumber) {
    return lookup(serialNumber).card
}
