.pragma library

// Hex and Base32 (RFC 4648) conversion for OTP secrets.

var ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"

function cleanHex(hex) {
    return String(hex).replace(/[^0-9a-fA-F]/g, "").toUpperCase()
}

function hexToBytes(hex) {
    var digits = cleanHex(hex)
    if (digits.length % 2 === 1)
        digits = "0" + digits
    var bytes = []
    for (var i = 0; i < digits.length; i += 2)
        bytes.push(parseInt(digits.substr(i, 2), 16))
    return bytes
}

function encodeBytes(bytes) {
    var out = ""
    var buffer = 0
    var bits = 0
    for (var i = 0; i < bytes.length; ++i) {
        buffer = ((buffer << 8) | bytes[i]) & 0xFFFF
        bits += 8
        while (bits >= 5) {
            out += ALPHABET.charAt((buffer >> (bits - 5)) & 31)
            bits -= 5
        }
    }
    if (bits > 0)
        out += ALPHABET.charAt((buffer << (5 - bits)) & 31)
    while (out.length % 8 !== 0)
        out += "="
    return out
}

function decodeBytes(text) {
    var clean = String(text).toUpperCase().replace(/=+$/, "").replace(/[^A-Z2-7]/g, "")
    var bytes = []
    var buffer = 0
    var bits = 0
    for (var i = 0; i < clean.length; ++i) {
        buffer = ((buffer << 5) | ALPHABET.indexOf(clean.charAt(i))) & 0xFFF
        bits += 5
        if (bits >= 8) {
            bytes.push((buffer >> (bits - 8)) & 0xFF)
            bits -= 8
        }
    }
    return bytes
}

function encodeHex(hex) {
    return encodeBytes(hexToBytes(hex))
}

function decodeToHex(text) {
    var bytes = decodeBytes(text)
    var out = ""
    for (var i = 0; i < bytes.length; ++i)
        out += (bytes[i] < 16 ? "0" : "") + bytes[i].toString(16).toUpperCase()
    return out
}

function encodeString(text) {
    var s = String(text)
    var bytes = []
    for (var i = 0; i < s.length; ++i)
        bytes.push(s.charCodeAt(i) & 0xFF)
    return encodeBytes(bytes)
}

function decodeToString(text) {
    var bytes = decodeBytes(text)
    var out = ""
    for (var i = 0; i < bytes.length; ++i)
        out += String.fromCharCode(bytes[i])
    return out
}

function isValidHex(text) {
    if (typeof text !== "string" || text.length === 0 || text.length % 2 !== 0)
        return false
    return /^[0-9a-fA-F]+$/.test(text)
}

function formatHex(hex, groupSize) {
    var size = groupSize === undefined ? 2 : groupSize
    var digits = cleanHex(hex)
    var groups = []
    for (var i = 0; i < digits.length; i += size)
        groups.push(digits.substr(i, size))
    return groups.join(" ")
}
