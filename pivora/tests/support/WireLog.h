// simkey's wire log as the pivora tests read it: the frames the card received
// (">") or answered ("<"), as hex, oldest first.
//
// One-byte frames are the reader's own power, reset and ATR requests, which
// pcscd sends whenever it rechecks the card (more often on a busy machine);
// they are not APDUs and are left out.
#pragma once
#include <sstream>
#include <string>
#include <vector>

#include "SimkeyFixture.h"

namespace pivtest {

inline std::vector<std::string> WireFrames(const kytest::SimkeyFixture& key, const char* dir = ">")
{
    std::vector<std::string> out;
    std::istringstream lines(key.control("log"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string seq, channel, d, hex;
        if (f >> seq >> channel >> d >> hex && d == dir && hex.size() > 2) out.push_back(hex);
    }
    return out;
}

// The commands since the last call, clearing the log.
inline std::vector<std::string> TakeSentApdus(const kytest::SimkeyFixture& key)
{
    std::vector<std::string> out = WireFrames(key, ">");
    key.control("log-clear");
    return out;
}

}  // namespace pivtest
