// A card in pcscd's virtual reader (vsmartcard's vpcd): the key's smart-card
// interface, the key held to an external reader, or the file-system card. The card connects to the
// reader's port; frames are a 2-byte big-endian length and the bytes. A 1-byte
// frame is a control: 00 power off, 01 power on, 02 reset, 04 send the ATR.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "../core/SimKey.h"

namespace simkey {

class VpcdCard {
public:
    VpcdCard(SimKey& key, Interface persona, std::string host, uint16_t port);
    ~VpcdCard();

    void start();
    void stop();
    // Tells the card to end without waiting for it: the daemon asks all its
    // cards at once, then stops each.
    void requestStop() { stop_ = true; }
    // True while the card sits in the reader (connected to vpcd).
    bool inserted() const { return inserted_; }

private:
    void run();
    int connectToReader();
    void serve(int fd);
    const Bytes& atr() const;

    SimKey& key_;
    Interface persona_;
    std::string host_;
    uint16_t port_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> inserted_{false};
    std::thread thread_;
};

}  // namespace simkey
