// Another program on the card: OpenSC's opensc-tool, in its own process,
// sending one APDU to the reader of the key (through the private pcscd the
// fixture named in the environment). What it leaves selected stays selected.
#pragma once
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "ToolRun.h"

namespace pivtest {

// The reader's number in opensc-tool's list; empty when it is not there.
inline std::string OpenscReaderNumber(const std::string& reader)
{
    const ToolRun listed = RunTool("opensc-tool -l");
    for (size_t at = 0; at < listed.out.size();) {
        size_t end = listed.out.find('\n', at);
        if (end == std::string::npos) end = listed.out.size();
        const std::string line = listed.out.substr(at, end - at);
        at = end + 1;
        if (line.find(reader) != std::string::npos) return line.substr(0, line.find_first_of(" \t"));
    }
    return "";
}

// apdu as opensc-tool takes it ("00:A4:04:00:..."); the tool's output.
inline ToolRun OtherProgramSends(const std::string& reader, const std::string& apdu)
{
    const std::string number = OpenscReaderNumber(reader);
    if (number.empty()) return ToolRun{-1, "reader " + reader + " not listed by opensc-tool"};
    return RunTool("opensc-tool -r " + number + " -s " + apdu);
}

}  // namespace pivtest
