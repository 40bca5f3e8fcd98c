.pragma library

// Admin PIN (card-management key) algorithms, in the order of the choice.
var algorithms = [
    { name: "TDES", id: 0x03, chars: 24 },
    { name: "AES128", id: 0x08, chars: 16 },
    { name: "AES192", id: 0x0A, chars: 24 },
    { name: "AES256", id: 0x0C, chars: 32 }
]

function requiredLength(index, hex) {
    return algorithms[index].chars * (hex ? 2 : 1)
}

function lengthMessage(index, hex) {
    var n = requiredLength(index, hex)
    return hex ? "The new password must be exactly " + n + " hex characters (" + n / 2 + " bytes) for the selected algorithm."
               : "The new password must be exactly " + n + " ASCII characters for the selected algorithm."
}

function hint(index) {
    var chars = algorithms[index].chars
    return "Please use " + chars + " chars ASCII - English or " + chars * 2 + " chars hex as your Admin PIN."
}
