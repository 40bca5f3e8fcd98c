.pragma library

// Text rules of the PIV pages and dialogs, kept in one place so that the
// dialogs and the certificates page agree and the tests can reach them.

// A typed value as the card expects it: upper-case hex of its UTF-8 bytes
// (two digits per ASCII character), so no character gives an odd length.
function toHex(text) {
    var bytes = unescape(encodeURIComponent(String(text)))
    var hex = ""
    for (var i = 0; i < bytes.length; ++i) {
        var digits = bytes.charCodeAt(i).toString(16).toUpperCase()
        hex += digits.length < 2 ? "0" + digits : digits
    }
    return hex
}

// An even number of hex digits, that is whole bytes.
function isHexBytes(text) {
    return /^([0-9A-Fa-f]{2})*$/.test(String(text))
}

// Validity as the page shows it: yyyyMMddHHmmss becomes yyyy-MM-dd.
function displayDate(value) {
    var s = String(value || "")
    if (s === "")
        return "N/A"
    if (s.length === 14 && s.indexOf("-") < 0)
        return s.substring(0, 4) + "-" + s.substring(4, 6) + "-" + s.substring(6, 8)
    return s
}

function pad2(n) {
    return n < 10 ? "0" + n : String(n)
}

// The expiry sent with a self-signed certificate: the date in UTC, 14 digits and "Z".
function expiryText(date) {
    var d = new Date(date)
    return String(d.getUTCFullYear()) + pad2(d.getUTCMonth() + 1) + pad2(d.getUTCDate())
         + pad2(d.getUTCHours()) + pad2(d.getUTCMinutes()) + pad2(d.getUTCSeconds()) + "Z"
}

// RFC 7468 text of a Base64 body: 64 characters a line, never an empty line.
function pemText(label, base64) {
    var body = ""
    for (var i = 0; i < base64.length; i += 64)
        body += base64.substring(i, i + 64) + "\n"
    return "-----BEGIN " + label + "-----\n" + body + "-----END " + label + "-----"
}

// Distinguished name check of the key dialog. A blank may follow a comma, so
// that the hint's own example passes.
var subjectPattern = /^([A-Z]+=([^=,+<>#;\\"]|\\[#,+<>;\\="]|\\[0-9A-Fa-f]{2})+(, *)?)+$/

function isValidSubject(subject) {
    var s = String(subject)
    return s !== "" && subjectPattern.test(s)
}

// A chosen file address as a local path: "file:" URLs are decoded, the
// leading "/" of the path kept.
function localPath(address) {
    var s = String(address)
    if (s.indexOf("file://") === 0) {
        s = s.substring("file://".length)
        // file://host/path: only the local host is meant.
        if (s.charAt(0) !== "/")
            s = s.substring(s.indexOf("/"))
        return decodeURIComponent(s)
    }
    return s
}

function endsWithNoCase(path, suffix) {
    var p = String(path).toLowerCase()
    return p.length >= suffix.length && p.substring(p.length - suffix.length) === suffix
}

// Whether an import file needs a password: PKCS#12 always; PEM when its text
// holds an encrypted key; fileText is null when the file could not be read.
function needsPassword(path, fileText) {
    if (endsWithNoCase(path, ".pfx") || endsWithNoCase(path, ".p12"))
        return true
    if (endsWithNoCase(path, ".pem") && fileText)
        return fileText.indexOf("-----BEGIN ENCRYPTED PRIVATE KEY-----") >= 0
            || fileText.indexOf("DEK-Info:") >= 0
    return false
}

// The save path: the suffix is added unless the path already ends with it.
function withSuffix(path, suffix) {
    var p = String(path)
    var tail = "." + suffix
    return p.length >= tail.length && p.substring(p.length - tail.length) === tail ? p : p + tail
}
