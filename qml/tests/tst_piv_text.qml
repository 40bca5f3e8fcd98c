import QtQuick 2.15
import QtTest 1.15
import "qrc:/Views/PivText.js" as PivText
import "qrc:/Views/PivAdminKeys.js" as AdminKeys

TestCase {
    name: "PivText"

    function test_hex_data() {
        return [ { tag: "ascii", text: "12345678", hex: "3132333435363738" },
                 { tag: "empty", text: "", hex: "" },
                 { tag: "newline", text: "a\n", hex: "610A" },
                 { tag: "e-acute as UTF-8", text: "\u00e9", hex: "C3A9" },
                 { tag: "beyond U+FFFF", text: "\ud83d\ude00", hex: "F09F9880" } ]
    }

    function test_hex(data) {
        compare(PivText.toHex(data.text), data.hex)
    }

    function test_hex_bytes_data() {
        return [ { tag: "even", text: "0aFF", ok: true }, { tag: "odd", text: "0aF", ok: false },
                 { tag: "not hex", text: "zz", ok: false }, { tag: "empty", text: "", ok: true } ]
    }

    function test_hex_bytes(data) {
        compare(PivText.isHexBytes(data.text), data.ok)
    }

    function test_display_date_data() {
        return [ { tag: "digits", value: "20251231235959", shown: "2025-12-31" },
                 { tag: "empty", value: "", shown: "N/A" },
                 { tag: "with dashes", value: "2025-12-31 23:59", shown: "2025-12-31 23:59" },
                 { tag: "other length", value: "251231235959Z", shown: "251231235959Z" } ]
    }

    function test_display_date(data) {
        compare(PivText.displayDate(data.value), data.shown)
    }

    function body(n) {
        var s = ""
        for (var i = 0; i < n; ++i)
            s += "ABCDEFGHIJ".charAt(i % 10)
        return s
    }

    function test_pem_data() {
        return [ { tag: "0", n: 0, lines: 0 }, { tag: "63", n: 63, lines: 1 }, { tag: "64", n: 64, lines: 1 },
                 { tag: "65", n: 65, lines: 2 }, { tag: "128", n: 128, lines: 2 } ]
    }

    function test_pem(data) {
        var b = body(data.n)
        var pem = PivText.pemText("CERTIFICATE", b)
        var lines = pem.split("\n")
        compare(lines[0], "-----BEGIN CERTIFICATE-----")
        compare(lines[lines.length - 1], "-----END CERTIFICATE-----")
        var inner = lines.slice(1, lines.length - 1)
        compare(inner.length, data.lines)
        for (var i = 0; i < inner.length; ++i) {
            verify(inner[i].length > 0, "empty line in the PEM text")
            verify(inner[i].length <= 64)
        }
        compare(inner.join(""), b)
    }

    function test_subject_data() {
        return [ { tag: "plain", s: "CN=Example Name", ok: true },
                 { tag: "two parts", s: "CN=a,O=b", ok: true },
                 { tag: "blank after comma", s: "CN=example, O=example.com", ok: true },
                 { tag: "trailing comma", s: "CN=a,", ok: true },
                 { tag: "escaped comma", s: "CN=a\\,b", ok: true },
                 { tag: "escaped hex", s: "CN=a\\2Cb", ok: true },
                 { tag: "lower-case name", s: "cn=a", ok: false },
                 { tag: "empty value", s: "CN=", ok: false },
                 { tag: "empty", s: "", ok: false },
                 { tag: "two commas", s: "CN=a,,O=b", ok: false },
                 { tag: "bare plus", s: "CN=a+b", ok: false },
                 { tag: "bad escape", s: "CN=a\\q", ok: false } ]
    }

    function test_subject(data) {
        compare(PivText.isValidSubject(data.s), data.ok)
    }

    function test_local_path_data() {
        return [ { tag: "file url", a: "file:///home/u/my%20cert.pem", p: "/home/u/my cert.pem" },
                 { tag: "local host", a: "file://localhost/tmp/a.p12", p: "/tmp/a.p12" },
                 { tag: "plain path", a: "/tmp/a.crt", p: "/tmp/a.crt" },
                 { tag: "hash", a: "file:///tmp/a%23b.pem", p: "/tmp/a#b.pem" } ]
    }

    function test_local_path(data) {
        compare(PivText.localPath(data.a), data.p)
    }

    function test_needs_password_data() {
        return [ { tag: "pfx", path: "/a.pfx", text: null, need: true },
                 { tag: "P12 upper", path: "/a.P12", text: null, need: true },
                 { tag: "PFX upper", path: "/a.PFX", text: null, need: true },
                 { tag: "plain pem", path: "/a.pem", text: "-----BEGIN CERTIFICATE-----\nAA\n-----END CERTIFICATE-----\n", need: false },
                 { tag: "encrypted pem", path: "/a.pem", text: "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAA\n", need: true },
                 { tag: "legacy encrypted pem", path: "/a.pem", text: "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n", need: true },
                 { tag: "unreadable pem", path: "/a.pem", text: null, need: false },
                 { tag: "crt", path: "/a.crt", text: "DEK-Info:", need: false } ]
    }

    function test_needs_password(data) {
        compare(PivText.needsPassword(data.path, data.text), data.need)
    }

    function test_with_suffix_data() {
        return [ { tag: "added", p: "/tmp/cert_9a", s: "crt", r: "/tmp/cert_9a.crt" },
                 { tag: "kept", p: "/tmp/cert_9a.crt", s: "crt", r: "/tmp/cert_9a.crt" },
                 { tag: "other suffix", p: "/tmp/k.txt", s: "pem", r: "/tmp/k.txt.pem" } ]
    }

    function test_with_suffix(data) {
        compare(PivText.withSuffix(data.p, data.s), data.r)
    }

    // The expiry is the UTC form of the chosen local midnight.
    function test_expiry_text() {
        var d = new Date(2027, 5, 1, 0, 0, 0)
        var offsetMinutes = d.getTimezoneOffset()
        var utc = new Date(d.getTime())
        var expected = String(utc.getUTCFullYear()) + PivText.pad2(utc.getUTCMonth() + 1) + PivText.pad2(utc.getUTCDate())
                     + PivText.pad2(utc.getUTCHours()) + PivText.pad2(utc.getUTCMinutes()) + "00Z"
        compare(PivText.expiryText(d), expected)
        if (offsetMinutes === 0)
            compare(PivText.expiryText(d), "20270601000000Z")
        if (offsetMinutes === -480)
            compare(PivText.expiryText(d), "20270531160000Z")
    }

    function test_admin_lengths_data() {
        return [ { tag: "TDES ascii", i: 0, hex: false, n: 24, msg: "The new password must be exactly 24 ASCII characters for the selected algorithm." },
                 { tag: "AES128 hex", i: 1, hex: true, n: 32, msg: "The new password must be exactly 32 hex characters (16 bytes) for the selected algorithm." },
                 { tag: "AES192 hex", i: 2, hex: true, n: 48, msg: "The new password must be exactly 48 hex characters (24 bytes) for the selected algorithm." },
                 { tag: "AES256 ascii", i: 3, hex: false, n: 32, msg: "The new password must be exactly 32 ASCII characters for the selected algorithm." } ]
    }

    function test_admin_lengths(data) {
        compare(AdminKeys.requiredLength(data.i, data.hex), data.n)
        compare(AdminKeys.lengthMessage(data.i, data.hex), data.msg)
    }
}
