// A private temporary folder for one test, removed with everything in it.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

// The constructor makes the folder and the destructor deletes it, so files written through the
// object last only as long as it does. Copying is disabled because two owners would delete the
// same folder.
class KyTempDir {
public:
    KyTempDir()
    {
        std::string tmpl = testing::TempDir() + "ky-test-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer.
        char* made = mkdtemp(tmpl.data());
        if (made) path_ = made;
        EXPECT_FALSE(path_.empty()) << "mkdtemp failed";
    }
    ~KyTempDir()
    {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    KyTempDir(const KyTempDir&) = delete;
    KyTempDir& operator=(const KyTempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    std::string Write(const std::string& name, const std::string& content) const
    {
        std::string p = File(name);
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

private:
    std::string path_;
};
