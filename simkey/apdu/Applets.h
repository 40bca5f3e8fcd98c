// The applets of the key's smart-card side that this build serves.
#pragma once

#include <functional>
#include <optional>

#include "Apdu.h"

namespace simkey {

class Applet {
public:
    virtual ~Applet() = default;
    virtual const Bytes& aid() const = 0;
    // Whether a SELECT by this name reaches the applet (its whole AID by default).
    virtual bool answersTo(const Bytes& name) const { return name == aid(); }
    // Response data to a SELECT by this applet's AID (9000 is added by the router).
    virtual Bytes selectResponse() const = 0;
    // Response data followed by the status word.
    virtual Bytes process(const CommandApdu& cmd) = 0;
    // A warm reset or power-off of the card: volatile states end.
    virtual void cardReset() {}
};

// Runs one CTAP2 command (command byte + CBOR) and gives status + CBOR.
using CtapFunction = std::function<Bytes(const Bytes&)>;
// The vendor commands both applets answer: the reply, or nullopt when the
// command is not one of them.
using VendorFunction = std::function<std::optional<Bytes>(const CommandApdu&)>;

// FIDO applet: the CTAP NFC binding (80 10 00 00).
class FidoApplet : public Applet {
public:
    explicit FidoApplet(CtapFunction ctap) : ctap_(std::move(ctap)) {}
    void setVendorCommands(VendorFunction vendor) { vendor_ = std::move(vendor); }
    const Bytes& aid() const override;
    Bytes selectResponse() const override;
    Bytes process(const CommandApdu& cmd) override;

private:
    CtapFunction ctap_;
    VendorFunction vendor_;
};

// The vendor (OTP) applet: CTAP2 carried in 80 C5 03 00; the vendor commands
// of later features answer as unknown commands until they are added.
class VendorApplet : public Applet {
public:
    explicit VendorApplet(CtapFunction ctap) : ctap_(std::move(ctap)) {}
    void setVendorCommands(VendorFunction vendor) { vendor_ = std::move(vendor); }
    const Bytes& aid() const override;
    Bytes selectResponse() const override;
    Bytes process(const CommandApdu& cmd) override;

private:
    CtapFunction ctap_;
    VendorFunction vendor_;
};

}  // namespace simkey
