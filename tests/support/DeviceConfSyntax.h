// The line syntax of ky-device.conf as every reader of the file sees it: one
// table of texts, run by each reader's test over one of its own settings. In
// a case's text "{S}" stands for the reader's section, "{N}" for the setting's
// name, "{V}" and "{W}" for two values the reader accepts, "{SU}"/"{NU}" for
// the section and name in capitals and "{LONG}" for a mebibyte of 'x'.
#pragma once
#include <ctype.h>
#include <gtest/gtest.h>

#include <string>

namespace conftest {

// What a text leaves in the setting: V, W, the built-in value, or a refusal
// of the whole text.
enum class Seen { V, W, BuiltIn, Refused };

struct SyntaxCase {
    const char* text;
    Seen middleware;  // the section readers of pivora
    Seen fidolane;    // fidolane's reader of the whole file
};

// Where the two differ: fidolane reads every section, so a line without '='
// anywhere refuses the file; pivora's readers look only at their section.
inline const SyntaxCase kSyntaxCases[] = {
    {"[{S}]\n{N} = {V}\n", Seen::V, Seen::V},
    {"[{S}]\n{N}={V}\n", Seen::V, Seen::V},
    {"\t[{S}]  \r\n \t{N}\t=  {V} \t\r\n", Seen::V, Seen::V},
    {"[{S}]\n{N} = {V}", Seen::V, Seen::V},
    {"[ {S} ]\n{N} = {V}\n", Seen::V, Seen::V},
    {"[{S}]\n{N} = {V} # a note\n", Seen::V, Seen::V},
    {"[{S}] # a note\n{N} = {V}#{W}\n", Seen::V, Seen::V},
    {"# [other]\n[{S}]\n{N} = {V}\n", Seen::V, Seen::V},
    {"[{S}]\n# {N} = {V}\n", Seen::BuiltIn, Seen::BuiltIn},
    {"[{S}]\n;{N} = {V}\n", Seen::BuiltIn, Seen::BuiltIn},
    {"[{SU}]\n{N} = {V}\n", Seen::BuiltIn, Seen::BuiltIn},
    {"[{S}]\n{NU} = {V}\n", Seen::BuiltIn, Seen::BuiltIn},
    {"{N} = {V}\n", Seen::BuiltIn, Seen::BuiltIn},
    {"[other]\n{N} = {V}\n", Seen::BuiltIn, Seen::BuiltIn},
    {"[]\n{N} = {V}\n", Seen::BuiltIn, Seen::BuiltIn},
    {"[{S}]\n = {V}\n", Seen::BuiltIn, Seen::BuiltIn},
    {"", Seen::BuiltIn, Seen::BuiltIn},
    {"[{S}]\n{N} = {V}\n[{S}]\n{N} = {W}\n", Seen::W, Seen::W},
    {"[{S}]\n{N} = {V}\n{N} = {W}\n", Seen::W, Seen::W},
    {"[{S}]\n{N} = {V}\n[other]\n{N} = {W}\n", Seen::V, Seen::V},
    {"[{S}]\n{N} = {V}\n[{S}other]\n{N} = {W}\n", Seen::V, Seen::V},
    {"[other]\nno value here\n[{S}]\n{N} = {V}\n", Seen::V, Seen::Refused},
    {"no value here\n[{S}]\n{N} = {V}\n", Seen::V, Seen::Refused},
    {"[{S}]\nno value here\n{N} = {V}\n", Seen::Refused, Seen::Refused},
    {"[{S}]\n{N} = {V}\n{N} {W}\n", Seen::Refused, Seen::Refused},
    {"[{S}\n{N} = {V}\n", Seen::Refused, Seen::Refused},
    {"[{S}]x\n{N} = {V}\n", Seen::Refused, Seen::Refused},
    {"[other\n[{S}]\n{N} = {V}\n", Seen::Refused, Seen::Refused},
    {"[{S}]\n{N} = \"{V}\"\n", Seen::Refused, Seen::Refused},
    {"[{S}]\n{N} = {V} = {W}\n", Seen::Refused, Seen::Refused},
    {"[{S}]\n{N} = {V}{LONG}\n", Seen::Refused, Seen::Refused},
    // No bound on a line's length: a long comment or other section is read past.
    {"# {LONG}\n[{S}]\n{N} = {V}\n", Seen::V, Seen::V},
    {"[{S}]\n{N} = {V}\n[other]\n{LONG} = {LONG}\n", Seen::V, Seen::V},
};

struct Setting {
    const char* section;
    const char* name;
    const char* v;
    const char* w;
};

inline std::string Upper(std::string s)
{
    for (char& c : s) c = char(toupper(static_cast<unsigned char>(c)));
    return s;
}

// The case's text for one reader's setting.
inline std::string Fill(const char* pattern, const Setting& s)
{
    const std::pair<const char*, std::string> marks[] = {
        {"{SU}", Upper(s.section)}, {"{NU}", Upper(s.name)}, {"{S}", s.section}, {"{N}", s.name},
        {"{V}", s.v},               {"{W}", s.w},            {"{LONG}", std::string(1 << 20, 'x')},
    };
    std::string out;
    for (const char* p = pattern; *p;) {
        bool replaced = false;
        for (const auto& m : marks) {
            const size_t n = std::char_traits<char>::length(m.first);
            if (std::string(p).compare(0, n, m.first) == 0) {
                out += m.second;
                p += n;
                replaced = true;
                break;
            }
        }
        if (!replaced) out += *p++;
    }
    return out;
}

// Runs every case through one reader. read(text, &value) parses the text
// over the built-in values and gives the setting's value after it (in the
// form of Setting's v and w) and whether the text was taken; a refused text
// must leave the built-in value.
template <typename Read>
void ExpectEachSyntaxCase(const Setting& s, const std::string& builtIn, bool fidolane, Read read)
{
    for (const SyntaxCase& c : kSyntaxCases) {
        SCOPED_TRACE(c.text);
        const Seen want = fidolane ? c.fidolane : c.middleware;
        std::string value;
        const bool taken = read(Fill(c.text, s), &value);
        EXPECT_EQ(taken, want != Seen::Refused);
        EXPECT_EQ(value, want == Seen::V ? s.v : want == Seen::W ? s.w : builtIn);
    }
}

}  // namespace conftest
