/*
 * Converts account records between their byte layout and structs. Parsing walks one position
 * through the length-prefixed fields, and encoding writes them in the same order.
 */
#include "OtpRecord.h"

namespace simkey::otp {

namespace {

// Reads a one-byte length and the bytes after it.
bool takeField(const Bytes& data, size_t& pos, Bytes& out) {
    if (pos >= data.size()) return false;
    size_t n = data[pos++];
    // Comparing n with the bytes left keeps the copy inside data; pos is at most data.size() here,
    // so the subtraction cannot wrap.
    if (data.size() - pos < n) return false;
    out.assign(data.begin() + long(pos), data.begin() + long(pos + n));
    pos += n;
    return true;
}

// The length is a single byte, so s must not exceed 255 bytes.
void putText(Bytes& out, const std::string& s) {
    out.push_back(uint8_t(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

// Checks the layout only: type, algorithm, digits and text lengths are returned as received. The
// shortest record is 9 bytes, six fixed ones and three zero lengths.
std::optional<WireRecord> parseRecord(const Bytes& data) {
    constexpr size_t kFixed = 6;
    if (data.size() < kFixed) return std::nullopt;
    WireRecord r;
    r.type = data[0];
    r.alg = data[1];
    r.period = readU16(&data[2]);
    r.digits = data[4];
    r.touch = data[5];
    size_t pos = kFixed;
    Bytes issuer, name;
    if (!takeField(data, pos, issuer) || !takeField(data, pos, name) || !takeField(data, pos, r.tail) ||
        pos != data.size())
        return std::nullopt;
    r.issuer.assign(issuer.begin(), issuer.end());
    r.name.assign(name.begin(), name.end());
    return r;
}

Bytes encodeRecord(const OtpAccount& a, const std::string* code) {
    Bytes out{uint8_t(a.totp ? 1 : 0), a.sha256 ? kAlgSha256 : kAlgSha1};
    appendU16(out, a.period);
    out.push_back(a.digits);
    out.push_back(a.touch ? 1 : 0);
    putText(out, a.issuer);
    putText(out, a.name);
    // Without a code even the tail's length byte is left out, so parseRecord would refuse that
    // form.
    if (code) putText(out, *code);
    return out;
}

std::optional<AccountRef> parseAccountRef(const Bytes& data, size_t pos) {
    Bytes issuer, name;
    // Bytes after the name are ignored, unlike in parseRecord.
    if (!takeField(data, pos, issuer) || !takeField(data, pos, name)) return std::nullopt;
    return AccountRef{std::string(issuer.begin(), issuer.end()), std::string(name.begin(), name.end())};
}

}  // namespace simkey::otp
