// The simulated key in-process for the OTP operations: a transmit callback
// into its vendor interface, its injectable clock, the trust anchor from the
// shared configuration, and an independent RFC 4226 code for cross-checks.
#pragma once

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <atomic>
#include <memory>
#include <string>

#include "KyCommon.h"
#include "Otp/OtpSession.h"
#include "Otp/OtpTransport.h"
#include "core/Config.h"
#include "core/SimKey.h"

namespace otptest {

inline simkey::DeviceConfig LoadConfig()
{
    simkey::DeviceConfig cfg;
    std::string error;
    EXPECT_TRUE(simkey::loadDeviceConfig(OTP_TEST_DEVICE_CONF, OTP_TEST_KEY_CONF, cfg, &error)) << error;
    return cfg;
}

class OtpTestKey {
public:
    OtpTestKey() : key_(std::make_unique<simkey::SimKey>(LoadConfig()))
    {
        EXPECT_EQ(KyCommonInit(), 0u);
        key_->otp().setClock([this] { return now_.load(); });
        const simkey::DeviceConfig& cfg = key_->config();
        EXPECT_EQ(cfg.otpVerificationKey.size(), sizeof anchor_.verificationKey);
        std::copy(cfg.otpVerificationKey.begin(), cfg.otpVerificationKey.end(), anchor_.verificationKey);
        anchor_.keyId = cfg.otpKeyId;
    }

    // APDUs reach the key's vendor HID interface; each one is counted.
    OtpTransmit Transmit()
    {
        return [this](const uint8_t* apdu, uint32_t len, uint8_t* reply, uint32_t* replyLen, bool) -> uint32_t {
            ++exchanges_;
            simkey::Bytes out = key_->transmitApdu(simkey::Interface::VendorHid, simkey::Bytes(apdu, apdu + len));
            if (out.size() > *replyLen) return 0x1000;
            std::copy(out.begin(), out.end(), reply);
            *replyLen = uint32_t(out.size());
            return 0;
        };
    }

    const OtpTrustAnchor& Anchor() const { return anchor_; }
    simkey::SimKey& Key() { return *key_; }
    void SetClock(int64_t t) { now_ = t; }
    int Exchanges() const { return exchanges_; }

private:
    std::unique_ptr<simkey::SimKey> key_;
    std::atomic<int64_t> now_{1700000000};
    OtpTrustAnchor anchor_;
    int exchanges_ = 0;
};

// RFC 4226 truncation over OpenSSL's HMAC: the reference the key is checked against.
inline std::string ReferenceCode(const EVP_MD* md, const std::string& secret, uint64_t counter, int digits)
{
    uint8_t msg[8];
    for (int i = 7; i >= 0; --i, counter >>= 8) msg[i] = uint8_t(counter);
    uint8_t mac[64];
    unsigned int macLen = 0;
    HMAC(md, secret.data(), int(secret.size()), msg, sizeof msg, mac, &macLen);
    const int off = mac[macLen - 1] & 0x0F;
    uint64_t bin = (uint64_t(mac[off] & 0x7F) << 24) | (mac[off + 1] << 16) | (mac[off + 2] << 8) | mac[off + 3];
    uint64_t mod = 1;
    for (int i = 0; i < digits; ++i) mod *= 10;
    std::string code = std::to_string(bin % mod);
    return std::string(size_t(digits) - code.size(), '0') + code;
}

}  // namespace otptest
