import QtQuick 2.15
import QtTest 1.15
import "qrc:/Views/OtpUri.js" as OtpUri
import "qrc:/Views/OtpCodes.js" as OtpCodes
import "qrc:/Views/ListTexts.js" as ListTexts

TestCase {
    name: "OtpScripts"

    // Each row: the text, whether it is rejected, and the fields read.
    function test_parse_data() {
        return [
            { tag: "full", text: "otpauth://totp/Acme:alice?secret=JBSWY3DPEHPK3PXP&digits=8&period=60&algorithm=SHA256",
              invalid: false, fields: { type: 1, issuer: "Acme", account: "alice", secret: "JBSWY3DPEHPK3PXP",
                                        digits: "8", period: "60", algorithm: "SHA256" } },
            { tag: "defaults kept", text: "otpauth://totp/Acme:alice?secret=ABC&digits=7&period=45&algorithm=MD5",
              invalid: false, fields: { type: 1, issuer: "Acme", account: "alice", secret: "ABC" } },
            { tag: "hotp with counter", text: "otpauth://hotp/Bank:bob?secret=ABCD&counter=5&digits=6",
              invalid: false, fields: { type: 0, issuer: "Bank", account: "bob", secret: "ABCD", digits: "6" } },
            { tag: "scheme any case", text: "OTPAUTH://TOTP/Acme:alice?secret=X",
              invalid: false, fields: { type: 1, issuer: "Acme", account: "alice", secret: "X" } },
            { tag: "unknown type is hotp", text: "otpauth://motp/Acme:alice?secret=X",
              invalid: false, fields: { type: 0, issuer: "Acme", account: "alice", secret: "X" } },
            { tag: "no issuer in label", text: "otpauth://totp/alice?secret=ABC&issuer=Acme",
              invalid: false, fields: { type: 1 } },
            { tag: "issuer parameter ignored", text: "otpauth://totp/Acme:alice?secret=ABC&issuer=Other",
              invalid: false, fields: { type: 1, issuer: "Acme", account: "alice", secret: "ABC" } },
            { tag: "no query", text: "otpauth://totp/Acme:alice",
              invalid: false, fields: { type: 1, issuer: "Acme" } },
            { tag: "encoded separators survive", text: "otpauth://totp/A%2FB%3AC:me%40x%26y%3Dz?secret=S%3D%26",
              invalid: false, fields: { type: 1, issuer: "A/B:C", account: "me@x&y=z", secret: "S=&" } },
            { tag: "encoded space", text: "otpauth://totp/My%20Co:alice%20b?secret=AB",
              invalid: false, fields: { type: 1, issuer: "My Co", account: "alice b", secret: "AB" } },
            { tag: "broken escape", text: "otpauth://totp/Acme:alice?secret=%ZZ", invalid: false, fields: {} },
            { tag: "too short", text: "otpauth:/", invalid: true, fields: {} },
            { tag: "empty", text: "", invalid: true, fields: {} },
            { tag: "other scheme", text: "https://example.org/totp/a:b", invalid: true, fields: {} },
            { tag: "extra slash", text: "otpauth://totp/a/b:c?secret=x", invalid: true, fields: {} },
            { tag: "no slash", text: "otpauth://totpAcme", invalid: true, fields: {} }
        ]
    }

    function test_parse(data) {
        var result = OtpUri.parse(data.text)
        compare(result.invalid, data.invalid)
        compare(JSON.stringify(sorted(result.fields)), JSON.stringify(sorted(data.fields)))
    }

    function sorted(object) {
        var out = {}
        Object.keys(object).sort().forEach(function (k) { out[k] = object[k] })
        return out
    }

    function test_format_code_data() {
        return [
            { tag: "none", code: "", shown: "*** ***" },
            { tag: "undefined", code: undefined, shown: "*** ***" },
            { tag: "six", code: "123456", shown: "123 456" },
            { tag: "eight", code: "12345678", shown: "1234 5678" },
            { tag: "seven", code: "1234567", shown: "1234567" }
        ]
    }

    function test_format_code(data) {
        compare(OtpCodes.formatCode(data.code), data.shown)
    }

    function test_reload_due_data() {
        var only60 = [{ period: 60 }, { period: 60 }]
        var mixed = [{ period: 60 }, { period: 30 }]
        return [
            { tag: "0 with 60s", second: 0, items: only60, due: true },
            { tag: "30 with 60s only", second: 30, items: only60, due: false },
            { tag: "30 with a 30s", second: 30, items: mixed, due: true },
            { tag: "0 with none", second: 0, items: [], due: true },
            { tag: "30 with none", second: 30, items: [], due: false },
            { tag: "15", second: 15, items: mixed, due: false },
            { tag: "59", second: 59, items: mixed, due: false }
        ]
    }

    function test_reload_due(data) {
        compare(OtpCodes.reloadDue(data.second, data.items), data.due)
    }

    function test_remaining_data() {
        return [
            { tag: "start", period: 30, epoch: 1699999990, left: 20 },
            { tag: "turn", period: 30, epoch: 1700000010, left: 30 },
            { tag: "60s", period: 60, epoch: 1700000039.7, left: 1 },
            { tag: "no period", period: 0, epoch: 1700000000, left: 0 }
        ]
    }

    function test_remaining(data) {
        compare(OtpCodes.remainingSeconds(data.period, data.epoch), data.left)
    }

    function test_found_text_data() {
        return [ { tag: "0", n: 0, text: "Found 0 results" }, { tag: "1", n: 1, text: "Found 1 result" },
                 { tag: "2", n: 2, text: "Found 2 results" } ]
    }

    function test_found_text(data) {
        compare(ListTexts.foundText(data.n), data.text)
    }

    function test_used_text_without_numbers() {
        compare(ListTexts.usedText(undefined, NaN), "0/0 used")
        compare(ListTexts.usedText(3, 25), "3/25 used")
    }

    function test_filter() {
        var items = [{ name: "Acme(alice)" }, { name: "Bank(bob)" }]
        compare(ListTexts.filter(items, "  ", ["name"], true).length, 2)
        compare(ListTexts.filter(items, " ACME ", ["name"], true).length, 1)
        compare(ListTexts.filter(items, " ACME ", ["name"], false).length, 0)
        compare(ListTexts.filter(items, "b", ["name"], false)[0].name, "Bank(bob)")
    }
}
