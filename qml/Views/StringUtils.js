.pragma library

// UTF-8 byte counting and cutting for PIN fields, which the key limits in bytes.

function isHighSurrogate(code) {
    return code >= 0xD800 && code <= 0xDBFF
}

function isLowSurrogate(code) {
    return code >= 0xDC00 && code <= 0xDFFF
}

// UTF-8 size of the character starting at index i and how many UTF-16 units it spans.
function charAt(text, i) {
    var code = text.charCodeAt(i)
    if (code <= 0x7F)
        return { bytes: 1, units: 1 }
    if (code <= 0x7FF)
        return { bytes: 2, units: 1 }
    if (isHighSurrogate(code) && i + 1 < text.length && isLowSurrogate(text.charCodeAt(i + 1)))
        return { bytes: 4, units: 2 }
    return { bytes: 3, units: 1 }
}

function getUtf8Length(text) {
    var s = String(text)
    var total = 0
    for (var i = 0; i < s.length; ) {
        var c = charAt(s, i)
        total += c.bytes
        i += c.units
    }
    return total
}

function substringByBytes(text, maxBytes) {
    var s = String(text)
    var total = 0
    var i = 0
    while (i < s.length) {
        var c = charAt(s, i)
        if (total + c.bytes > maxBytes)
            break
        total += c.bytes
        i += c.units
    }
    return s.substring(0, i)
}
