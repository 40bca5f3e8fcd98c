// Byte strings that are no X.509 certificate, each made from one DER
// certificate that is: what the app interface's import and the PKCS#11
// provider's certificate create must refuse before the card is asked.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace pivtest {

struct NotCertificate {
    std::string name;
    std::vector<uint8_t> bytes;
};

// DER of a SEQUENCE of content (shorter than 64 KiB).
inline std::vector<uint8_t> DerSequence(const std::vector<uint8_t>& content)
{
    std::vector<uint8_t> out{0x30};
    const size_t n = content.size();
    if (n >= 0x100) out.insert(out.end(), {0x82, uint8_t(n >> 8), uint8_t(n)});
    else if (n >= 0x80) out.insert(out.end(), {0x81, uint8_t(n)});
    else out.push_back(uint8_t(n));
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// cert: one DER certificate, shorter than 64 KiB.
inline std::vector<NotCertificate> NotCertificates(const std::vector<uint8_t>& cert)
{
    using Bytes = std::vector<uint8_t>;
    Bytes noise(3000);
    uint32_t x = 0x2545F491u;
    for (uint8_t& b : noise) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
    const std::string text = "Not a certificate: a text file with no PEM block in it.\n";
    Bytes twice = cert;
    twice.insert(twice.end(), cert.begin(), cert.end());
    Bytes trailing = cert;
    trailing.push_back(0x00);
    // A NULL after the signature, inside the certificate's SEQUENCE.
    const size_t header = cert[1] < 0x80 ? 2 : 2 + (cert[1] & 0x7F);
    Bytes content(cert.begin() + long(header), cert.end());
    content.insert(content.end(), {0x05, 0x00});
    const Bytes inside = DerSequence(content);
    const size_t cut = cert.size() > 600 ? 300 : cert.size() / 2;
    return {
        {"3000 random bytes", noise},
        {"the first " + std::to_string(cut) + " bytes of a certificate", Bytes(cert.begin(), cert.begin() + long(cut))},
        {"a certificate short of its last byte", Bytes(cert.begin(), cert.end() - 1)},
        {"a text that is no PEM", Bytes(text.begin(), text.end())},
        {"a certificate and a byte after it", trailing},
        {"a certificate twice", twice},
        {"a certificate with an element after its signature", inside},
    };
}

}  // namespace pivtest
