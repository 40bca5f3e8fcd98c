// The shared device configuration file (ky-device.conf): where each library
// finds it and its one line syntax. Each library's readers take their own
// settings from the lines given here.
//
// Syntax: "[section]" headers and "name = value" lines. '#' starts a comment
// anywhere on a line; blanks, tabs and CRs around a line, a name, a value and
// a section name are dropped; names and sections are case-sensitive and split
// at the first '='. A line's length is not bounded here: each reader bounds
// its values. Values may be secrets: nothing here logs one.
#pragma once
#include <functional>
#include <string>

// One line of the file that is neither blank nor a comment.
struct KyDeviceConfLine {
    enum Kind { kHeader, kSetting, kBare };  // "[section]", "name = value", a line without '='
    Kind kind;
    int number;           // from 1
    std::string section;  // the section the line is in (its own name for a header)
    std::string name;     // a bare line's text is here
    std::string value;
};

// Gives each line to take, in order. take returns nullptr to go on, or why it
// refuses the line. A header not closed by ']', or a refused line, stops the
// walk: false, with *error "line N: <why>" (never a value).
bool KyDeviceConfWalk(const std::string& text, const std::function<const char*(const KyDeviceConfLine&)>& take,
                      std::string* error);

// The settings of one section: take(name, value) for each; bare lines of the
// section are refused, other sections are not looked at beyond their headers.
// A false from take refuses its line. *error names the line and the section.
bool KyDeviceConfSection(const std::string& text, const char* section,
                         const std::function<bool(const std::string& name, const std::string& value)>& take,
                         std::string* error);

// The file is $KY_DEVICE_CONF when that is set, else the copy beside the
// library (or program) this code is linked into, else the source tree's copy.
// Reads the first candidate that exists into *text, its path in *path; false
// when none exists. *readable is false (and *text empty) when it cannot be
// opened.
bool KyDeviceConfRead(std::string* path, std::string* text, bool* readable);

// Reads the file and hands its text to parse(text, error) for one section's
// values. No file leaves the built-in values silently; a file that cannot be
// read, or that parse refuses, leaves them too and is logged (the section and
// the reason, never a value).
void KyDeviceConfLoadSection(const char* section,
                             const std::function<bool(const std::string& text, std::string* error)>& parse);
