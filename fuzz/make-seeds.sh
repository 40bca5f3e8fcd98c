#!/usr/bin/env bash
# Writes the harnesses' seed files from the same kinds of input the unit tests
# use (openssl-made certificates and PFX files, the kyar tool's archives, the
# tests' byte strings, the replies of the tests' played key). The seeds are
# committed; run this only to renew them.
#   fuzz/make-seeds.sh <build dir holding bin/kyar> [<fuzz build dir holding bin/fido_key_seeds>]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: make-seeds.sh <build dir holding bin/kyar> [<fuzz build dir>]}
fuzzbuild=${2:-$here/../build-fuzz}
seeds=$here/seeds
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

hex() { printf '%s' "$2" | tr -d ' \n' | xxd -r -p > "$1"; }
mkdir -p "$seeds"/{ber,tlv,cert,p12,kyar,xml,base64,base32,simkey_apdu,fido_cbor,simkey_cbor,fido_getinfo}

# Certificates: RSA and EC, self-signed, with extensions.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/rsa.key" -subj /CN=Fuzz\ RSA -days 2 \
  -addext keyUsage=digitalSignature,keyEncipherment -outform DER -out "$seeds/cert/rsa.der" 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$tmp/ec.key" 2>/dev/null
openssl req -x509 -key "$tmp/ec.key" -subj /CN=Fuzz\ EC/O=Norvex -days 2 \
  -outform DER -out "$seeds/cert/ec.der" 2>/dev/null
openssl x509 -inform DER -in "$seeds/cert/ec.der" -out "$tmp/ec.pem"
openssl x509 -inform DER -in "$seeds/cert/rsa.der" -out "$tmp/rsa.pem"

# PFX files with the harness's password: current defaults, legacy ciphers, no MAC.
openssl pkcs12 -export -inkey "$tmp/ec.key" -in "$tmp/ec.pem" -passout pass:pw -out "$seeds/p12/ec-default.p12"
openssl pkcs12 -export -legacy -inkey "$tmp/ec.key" -in "$tmp/ec.pem" -passout pass:pw -out "$seeds/p12/ec-legacy.p12"
openssl pkcs12 -export -nomac -inkey "$tmp/rsa.key" -in "$tmp/rsa.pem" -passout pass:pw -out "$seeds/p12/rsa-nomac.p12"

# BER/DER: the certificates and the unit tests' byte strings.
cp "$seeds/cert/ec.der" "$seeds/ber/cert-ec.der"
cp "$seeds/p12/ec-default.p12" "$seeds/ber/pfx.der"
hex "$seeds/ber/seq-int" "30 03 02 01 05"
hex "$seeds/ber/wide-length" "30 82 00 03 02 01 05"
hex "$seeds/ber/two-byte-tag" "BF 21 03 02 01 07"
hex "$seeds/ber/strings" "30 0E 0C 02 41 42 13 01 43 1E 02 00 44 16 01 45"

# Smart-card TLV.
hex "$seeds/tlv/template" "70 03 5A 01 01 5F 20 02 41 42 9F 1F 81 01 07"
hex "$seeds/tlv/long-length" "70 81 03 5A 01 01"
hex "$seeds/tlv/piv-discovery" "7E 12 4F 0B A0 00 00 03 08 00 00 10 00 01 00 5F 2F 02 40 00"

# Archives made by the kyar tool: plain, compressed, encrypted with "pw".
printf '<root><a>1</a></root>\n' > "$tmp/KyConfig.xml"
mkdir -p "$tmp/tree/sub"
printf 'hello hello hello hello\n' > "$tmp/tree/sub/b.txt"
kyar=$build/bin/kyar
"$kyar" create "$seeds/kyar/plain.cfg" "$tmp/KyConfig.xml=KyConfig.xml" "$tmp/tree" >/dev/null
"$kyar" create "$seeds/kyar/compressed.cfg" --compress "$tmp/KyConfig.xml=KyConfig.xml" "$tmp/tree" >/dev/null
KYAR_PASSWORD=pw "$kyar" create "$seeds/kyar/encrypted.cfg" --compress --encrypt \
  "$tmp/KyConfig.xml=KyConfig.xml" >/dev/null

# XML: the config reader's kind of document and the declarations it tells apart.
cat > "$seeds/xml/config.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<root>
  <langIds default="en_US"><langId>en_US</langId></langIds>
  <config module="general">
    <!-- a comment is no element -->
    <u4 name="CFG_XTOKEN_MIN_PIN_LEN" value="0x04"/>
    <string name="CFG_CSP_NAME"><en_US>Provider</en_US></string>
  </config>
</root>
XML
printf '<?xml version="1.0" encoding="GBK"?><a x="1">t&amp;<b/><![CDATA[c]]></a>' > "$seeds/xml/gbk.xml"
# A UTF-8 lead byte at the very end, alone and followed by NUL.
printf '<?xml><t>\xc2' > "$seeds/xml/lead-byte-at-end"
printf '<?xml><t>\xc2\x00' > "$seeds/xml/lead-byte-then-nul"
printf '<?xml version="1.0"?><!DOCTYPE a><a><item name="n" value="v">text</item></a>' > "$seeds/xml/doctype.xml"

# Base64 and Base32: raw bytes; the Base32 seeds start with the room byte.
printf 'f' > "$seeds/base64/one"
printf 'fooba' > "$seeds/base64/five"
head -c 40 "$seeds/cert/ec.der" > "$seeds/base64/binary"
printf '\x40JBSWY3DPEHPK3PXP' > "$seeds/base32/otp-secret"
printf '\x20MZXW6YTBOI======' > "$seeds/base32/padded"
printf '\x05mzxw6ytboi' > "$seeds/base32/lower-short-room"
head -c 33 "$seeds/cert/rsa.der" > "$seeds/base32/binary32"

# Command APDUs: the four cases, short and extended.
hex "$seeds/simkey_apdu/case1" "00A40400"
hex "$seeds/simkey_apdu/case2" "00B0000010"
hex "$seeds/simkey_apdu/case4" "00A4040002AABB00"
hex "$seeds/simkey_apdu/case2-ext" "00B00000000100"
hex "$seeds/simkey_apdu/case4-ext" "00DA000000000201020000"
hex "$seeds/simkey_apdu/select-piv" "00A4040009A0000003080000100000"

# fidolane's CBOR reader: the reader tests' map, nesting at the limit, tags,
# a length past the end, a reply shaped like device information, two items.
hex "$seeds/fido_cbor/map-by-key" "A5 01 02 03 38 18 21 42 01 02 62 69 64 62 61 62 07 82 F5 F4"
hex "$seeds/fido_cbor/nested-8" "$(printf '81%.0s' {1..8})00"
hex "$seeds/fido_cbor/tags" "$(printf 'C6%.0s' {1..12})00"
hex "$seeds/fido_cbor/long-length" "58 10 01 02 03"
hex "$seeds/fido_cbor/getinfo-like" "A3 03 50 $(printf '00%.0s' {1..16}) 04 A1 68 616C776179735576 F5 05 19 04 B0"
hex "$seeds/fido_cbor/two-items" "A1 01 80 82 01 5B 00 00 00 00 00 00 00 01 41"

# simkey's CBOR: the tests' vectors, a map out of canonical order, map keys that
# are maps, a non-minimal head, trailing bytes.
hex "$seeds/simkey_cbor/nested-array" "8301820203820405"
hex "$seeds/simkey_cbor/text-map" "a26161016162820203"
hex "$seeds/simkey_cbor/ctap-order" "A7010003002000210062696400646E616D6500647479706500"
hex "$seeds/simkey_cbor/unsorted" "a3 01 61 61 20 f5 62 69 64 43 01 02 03"
hex "$seeds/simkey_cbor/map-keys" "a2 a2 01 02 03 04 00 a2 03 05 01 02 01"
hex "$seeds/simkey_cbor/wide-heads" "1b000000e8d4a51000 f7 f6 3903e7 62c3bc"
hex "$seeds/simkey_cbor/wide-uint" "1900 05"

# getInfo replies (status byte first): the reply tests' map with stray 0D bytes
# in the AAGUID, one with no minPINLength, a length past the end, and a fuller
# reply with versions and both options on.
aaguid="0D 40 0D 18 05 00 00 00 00 00 00 00 00 00 00 00"
hex "$seeds/fido_getinfo/min-pin-entry" "00 A3 03 50 $aaguid 04 A1 68 616C776179735576 F4 0D 18 20 90 00"
hex "$seeds/fido_getinfo/no-entry" "00 A1 03 50 $aaguid 90 00"
hex "$seeds/fido_getinfo/past-end" "00 A2 03 58 FF 0D 04"
hex "$seeds/fido_getinfo/full" "00 A4 01 81 68 4649444F5F325F30 03 50 $aaguid 04 A2 69 636C69656E7450696E F5 62 7576 F5 0D 04"

# Serial replies (D1 L text, status): longer than the record's field, and a
# length byte claiming more than the reply holds; a user-id-sized reply.
hex "$seeds/fido_getinfo/serial-long" "D1 40 $(printf '41%.0s' {1..64}) 90 00"
hex "$seeds/fido_getinfo/serial-short" "D1 10 41 42 90 00"
hex "$seeds/fido_getinfo/user-id" "$(printf '%02X' $(seq 0 26)) 90 00"

# PIV answers. A card piece (PivFuzzCard.h) is a flag byte (odd: refused with
# 6A82), a two-byte length and the answer. x32/y32: a P-256 point's halves.
mkdir -p "$seeds"/{piv_tlv,piv_pubkey,piv_filelist,piv_msroots,piv_cntmap}
x32=$(printf '%02X' $(seq 1 32)) y32=$(printf '%02X' $(seq 65 96))
n256=$(printf 'C5%.0s' {1..256})
p256="7F49 43 86 41 04 $x32 $y32"
meta9c="01 01 11 02 02 01 01 03 01 01 04 43 86 41 04 $x32 $y32"
hex "$seeds/piv_tlv/metadata" "$meta9c"
hex "$seeds/piv_tlv/generated-p256" "$p256"
hex "$seeds/piv_tlv/object-81" "53 82 00 04 81 02 AA BB"
hex "$seeds/piv_tlv/three-byte-tag" "5F C1 05 03 70 01 00 7F 61 00"
hex "$seeds/piv_tlv/long-lengths" "7C 84 00 00 00 06 82 00 81 02 01 02"
# Direct parses: the first byte picks 11 (index 4) or 07 (index 2).
hex "$seeds/piv_pubkey/p256" "04 86 41 04 $x32 $y32"
hex "$seeds/piv_pubkey/rsa2048" "02 81 82 01 00 $n256 82 03 01 00 01"
hex "$seeds/piv_pubkey/rsa-exponent-3" "02 81 82 01 00 $n256 82 01 03"
# Card answers: GENERATE's 7F49, then the metadata.
hex "$seeds/piv_pubkey/card-p256" "04 00 00 46 $p256 00 00 4E $meta9c"
# Lists of 16-byte entries: condition, children, directory flag, name.
hex "$seeds/piv_filelist/mscp-and-files" \
  "01000000 0200 01 6D736370000000000000 01000000 0000 00 6B78633030000000000000
   01000000 0000 00 6B78633031000000000000 01000000 0000 00 726F6F7400000000000000"
hex "$seeds/piv_filelist/children-beyond" "01000000 0900 01 646972000000000000000000 01000000 0000 00 6631000000000000000000"
hex "$seeds/piv_filelist/not-16" "01000000 0000 01 6D7363700000"
# "msroots": 82 and the whole length in 5FFF05, the rest in 5FFF06.
hex "$seeds/piv_msroots/one-object" "00 00 09 53 07 82 05 01 02 03 04 05"
hex "$seeds/piv_msroots/two-objects" "00 00 07 53 05 82 06 01 02 03 00 00 05 53 03 04 05 06"
hex "$seeds/piv_msroots/long-header" "00 00 08 53 06 82 82 00 03 0A 0B 00 00 03 53 01 0C"
# The map: capacity 24; 9C with a key and a certificate, 9A 9D 9E without;
# then 5FFF04 holding one record whose exchange key is 9C.
record="$(printf '41 00 %.0s' {1..39}) 00 00 03 00 00 00 00 01 9C 00 $(printf '00%.0s' {1..12}) 9C 11 03 00 0A C1 5F 00 00 00 00 00"
hex "$seeds/piv_cntmap/stored-9c" "18 00 00 4E $meta9c 00 00 0C 53 0A 70 03 30 01 05 71 01 00 FE 00
   01 00 00 01 00 00 01 00 00 00 00 74 53 72 81 70 $record"
hex "$seeds/piv_cntmap/no-keys" "18 01 00 00 01 00 00 01 00 00 01 00 00 01 00 00"

# Records inside key replies (the first byte picks the reader): credentials of
# an enumeration reply, the vendor fingerprint list (a named, an unnamed and an
# over-long entry), OTP records with and without a code, and an OTP list.
mkdir -p "$seeds/fido_records"
hex "$seeds/fido_records/credential" "00 A2 06 A1 62 69 64 41 01 07 A2 62 69 64 41 02 64 74 79 70 65 6A 7075626C69632D6B6579"
hex "$seeds/fido_records/credential-user" "00 A2 06 A4 62 6964 42 0102 64 6E616D65 65 616C696365 6B 646973706C61794E616D65 61 41 64 69636F6E 60 07 A1 62 6964 50 $(printf '11%.0s' {1..16})"
hex "$seeds/fido_records/fp-list" "01 03 01 6162 01 02 22 05 $(printf '41%.0s' {1..34})"
hex "$seeds/fido_records/otp-totp" "02 01 C1 001E 06 00 00 04 6E616D65 06 313233343536"
hex "$seeds/fido_records/otp-hotp-code" "12 00 C2 0000 08 01 07 4578616D706C65 03 626F62 08 3132333435363738"
hex "$seeds/fido_records/otp-list" "13 01 C1 001E 06 00 00 04 6E616D65 06 313233343536 00 C2 0000 08 01 00 03 626F62 01 C1 00"

# The played-key harnesses: each operation on each device kind, the replies
# recorded from the tests' played key.
played=(fido_key fido_devinfo fido_pin fido_credentials fido_fingerprints fido_otp)
for name in "${played[@]}"; do rm -rf "${seeds:?}/$name"; mkdir -p "$seeds/$name"; done
"$fuzzbuild/bin/fido_key_seeds" "$seeds"
