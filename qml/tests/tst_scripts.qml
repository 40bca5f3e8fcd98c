import QtQuick 2.15
import QtTest 1.15
import "qrc:/Views/base32.js" as Base32
import "qrc:/Views/StringUtils.js" as StringUtils

TestCase {
    name: "Scripts"

    // RFC 4648 section 10 vectors, as hex of the ASCII text.
    function test_encodeHex_rfc4648_data() {
        return [
            { tag: "empty", hex: "", b32: "" },
            { tag: "f", hex: "66", b32: "MY======" },
            { tag: "fo", hex: "666F", b32: "MZXQ====" },
            { tag: "foo", hex: "666F6F", b32: "MZXW6===" },
            { tag: "foob", hex: "666F6F62", b32: "MZXW6YQ=" },
            { tag: "fooba", hex: "666F6F6261", b32: "MZXW6YTB" },
            { tag: "foobar", hex: "666F6F626172", b32: "MZXW6YTBOI======" }
        ]
    }

    function test_encodeHex_rfc4648(data) {
        compare(Base32.encodeHex(data.hex), data.b32)
        compare(Base32.decodeToHex(data.b32), data.hex)
    }

    function test_string_round_trip_data() {
        return [
            { tag: "foobar", text: "foobar", b32: "MZXW6YTBOI======" },
            { tag: "fooba", text: "fooba", b32: "MZXW6YTB" },
            { tag: "rfc6238 seed", text: "12345678901234567890", b32: "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ" }
        ]
    }

    function test_string_round_trip(data) {
        compare(Base32.encodeString(data.text), data.b32)
        compare(Base32.decodeToString(data.b32), data.text)
    }

    function test_encodeHex_cleaning_data() {
        return [
            { tag: "odd count gets a leading zero", hex: "abc", bytesHex: "0ABC" },
            { tag: "separators dropped", hex: "66:6f 6F", bytesHex: "666F6F" },
            { tag: "lower case", hex: "deadbeef", bytesHex: "DEADBEEF" }
        ]
    }

    function test_encodeHex_cleaning(data) {
        compare(Base32.encodeHex(data.hex), Base32.encodeHex(data.bytesHex))
        compare(Base32.decodeToHex(Base32.encodeHex(data.hex)), data.bytesHex)
    }

    function test_decode_is_lenient_data() {
        return [
            { tag: "lower case", b32: "mzxw6ytboi", hex: "666F6F626172" },
            { tag: "spaces and padding", b32: "MZXW 6YTB OI== ====", hex: "666F6F626172" },
            { tag: "characters outside the alphabet", b32: "MZ1XW8", hex: "666F" },
            { tag: "left-over bits dropped", b32: "MZX", hex: "66" }
        ]
    }

    function test_decode_is_lenient(data) {
        compare(Base32.decodeToHex(data.b32), data.hex)
    }

    function test_isValidHex_data() {
        return [
            { tag: "empty", text: "", ok: false },
            { tag: "odd ABC", text: "ABC", ok: false },
            { tag: "0aF9", text: "0aF9", ok: true },
            { tag: "non-hex", text: "0G", ok: false },
            { tag: "blank inside", text: "0A F9", ok: false },
            { tag: "not a text", text: 1234, ok: false }
        ]
    }

    function test_isValidHex(data) {
        compare(Base32.isValidHex(data.text), data.ok)
    }

    function test_formatHex_data() {
        return [
            { tag: "default pairs", hex: "0a0bFF", size: undefined, out: "0A 0B FF" },
            { tag: "groups of four", hex: "0a0b-ff01-2", size: 4, out: "0A0B FF01 2" },
            { tag: "empty", hex: "", size: 2, out: "" }
        ]
    }

    function test_formatHex(data) {
        compare(Base32.formatHex(data.hex, data.size), data.out)
    }

    function test_utf8Length_data() {
        return [
            { tag: "empty", text: "", bytes: 0 },
            { tag: "ascii", text: "abc", bytes: 3 },
            { tag: "U+007F", text: "\u007F", bytes: 1 },
            { tag: "U+0080", text: "\u0080", bytes: 2 },
            { tag: "U+07FF", text: "\u07FF", bytes: 2 },
            { tag: "U+0800", text: "\u0800", bytes: 3 },
            { tag: "CJK", text: "中文", bytes: 6 },
            { tag: "U+FFFF", text: "\uFFFF", bytes: 3 },
            { tag: "U+1F511 surrogate pair", text: "\uD83D\uDD11", bytes: 4 },
            { tag: "mixed", text: "aé中\uD83D\uDD11", bytes: 10 }
        ]
    }

    function test_utf8Length(data) {
        compare(StringUtils.getUtf8Length(data.text), data.bytes)
    }

    function test_substringByBytes_data() {
        var key = "\uD83D\uDD11"
        return [
            { tag: "pair does not fit", text: "a" + key, max: 4, out: "a" },
            { tag: "pair fits", text: "a" + key, max: 5, out: "a" + key },
            { tag: "cut before a 3-byte char", text: "ab中", max: 4, out: "ab" },
            { tag: "exact 3-byte char", text: "ab中", max: 5, out: "ab中" },
            { tag: "2-byte boundary", text: "éé", max: 3, out: "é" },
            { tag: "zero", text: "abc", max: 0, out: "" },
            { tag: "limit beyond", text: "abc", max: 10, out: "abc" }
        ]
    }

    function test_substringByBytes(data) {
        var cut = StringUtils.substringByBytes(data.text, data.max)
        compare(cut, data.out)
        verify(StringUtils.getUtf8Length(cut) <= data.max)
    }
}
