.pragma library

// Reads the fields of a new OTP account from an otpauth:// text.
// The text is cut at its separators first and each piece is decoded on its
// own, so an encoded "/", ":", "?", "&" or "=" stays inside its piece.

var TYPE_HOTP = 0
var TYPE_TOTP = 1

function decodeAll(text) {
    try {
        decodeURIComponent(text)
        return true
    } catch (e) {
        return false
    }
}

// Answers { invalid: bool, fields: {...} }; fields holds what was read before
// parsing stopped: type, issuer, account, secret, digits ("6"/"8"),
// algorithm ("SHA1"/"SHA256"), period ("30"/"60").
function parse(text) {
    var result = { invalid: false, fields: {} }
    var s = String(text === undefined || text === null ? "" : text)
    var scheme = "otpauth://"
    if (s.length < 10 || s.substring(0, scheme.length).toLowerCase() !== scheme) {
        result.invalid = true
        return result
    }
    var rest = s.substring(scheme.length)
    // A broken escape anywhere stops before any field is filled.
    if (!decodeAll(rest))
        return result
    var parts = rest.split("/")
    if (parts.length !== 2) {
        result.invalid = true
        return result
    }
    var fields = result.fields
    fields.type = decodeURIComponent(parts[0]).toUpperCase() === "TOTP" ? TYPE_TOTP : TYPE_HOTP

    var label = parts[1].split(":")
    if (label.length !== 2)
        return result
    fields.issuer = decodeURIComponent(label[0])

    var accountAndQuery = label[1].split("?")
    if (accountAndQuery.length !== 2)
        return result
    fields.account = decodeURIComponent(accountAndQuery[0])

    var pairs = accountAndQuery[1].split("&")
    for (var i = 0; i < pairs.length; ++i) {
        var pair = pairs[i].split("=")
        if (pair.length !== 2)
            continue
        readParameter(fields, decodeURIComponent(pair[0]), decodeURIComponent(pair[1]))
    }
    return result
}

function readParameter(fields, name, value) {
    if (name === "secret")
        fields.secret = value
    else if (name === "digits" && (value === "6" || value === "8"))
        fields.digits = value
    else if (name === "algorithm" && (value === "SHA1" || value === "SHA256"))
        fields.algorithm = value
    else if (name === "period" && (value === "30" || value === "60"))
        fields.period = value
}
