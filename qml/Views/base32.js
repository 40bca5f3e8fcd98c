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

// A typed Base32 secret as the key takes it: blanks dropped (secrets are
// often shown in groups), upper case, no padding.
function cleanBase32(text) {
    return String(text).replace(/\s+/g, "").replace(/=+$/, "").toUpperCase()
}

// Padding a data length of a group of eight takes: only whole bytes end a
// group, so 1, 3 and 6 data characters are never valid.
var PADDING = { 0: 0, 2: 6, 4: 4, 5: 3, 7: 1 }

// Base32 (RFC 4648) in either case, blanks allowed between characters,
// padding optional but, when given, complete; at least one byte.
function isValidBase32(text) {
    var compact = String(text).replace(/\s+/g, "")
    var match = /^([A-Za-z2-7]+)(=*)$/.exec(compact)
    if (!match)
        return false
    var rest = match[1].length % 8
    if (PADDING[rest] === undefined)
        return false
    return match[2].length === 0 || match[2].length === PADDING[rest]
}

// Bytes the Base32 text stands for.
function base32ByteCount(text) {
    return Math.floor(cleanBase32(text).length * 5 / 8)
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
