// The entry points over a token of the test's own (in this process, on the
// library's objects): what the minidriver makes of the token's answers at
// their limits, where no card can be made to give them.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "MdEntries.h"
#include "TokenBase.h"

namespace kymd::pivora {
namespace {

// Answers MDEnumFiles with the list it is given, as many bytes as it holds.
class ListingToken : public ViZevuDorera::CTokenBase {
public:
    std::string list;
    KyResult MDEnumFiles(const char*, char* names, uint32_t* len) override
    {
        if (list.size() > *len) return KY_ERR_MORE_DATA;
        memcpy(names, list.data(), list.size());
        *len = uint32_t(list.size());
        return KY_OK;
    }
};

LPVOID Alloc(SIZE_T n) { return malloc(n); }
void Free(LPVOID p) { free(p); }

class MdOwnTokenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        token_.AddRef();  // the test's own reference: the record never frees it
        data_.dwVersion = CARD_DATA_VERSION_SEVEN;
        data_.pfnCspAlloc = Alloc;
        data_.pfnCspFree = Free;
        data_.pvVendorSpecific = &record_;
        record_.token = &token_;  // the context's token for handle 0 in context 0
    }

    ListingToken token_;
    MDVenderSpec record_{};
    CARD_DATA data_{};
};

// n names of eight characters and, when given, the rest of the list.
std::string Names(size_t n, const std::string& tail)
{
    std::string list;
    for (size_t i = 0; i < n; ++i) {
        char name[16];
        snprintf(name, sizeof name, "f%07u", unsigned(i % 10000000));
        list.append(name, 8).push_back('\0');
    }
    return list + tail;
}

// Lists of exactly the minidriver's 8192 bytes come out as complete
// multi-strings with every name whole, whatever the token left off.
TEST_F(MdOwnTokenTest, ListOfExactlyTheRoomKeepsItsNamesAndItsEnd)
{
    const std::string nul(1, '\0');
    const std::string four = "abcdef" + nul + "bcdefg" + nul + "cdefgh" + nul + "defghi" + nul;
    struct Case {
        const char* what;
        std::string list;      // as the token gives it
        std::string expected;  // as the caller gets it
        size_t names;
    } cases[] = {
        {"a complete list", Names(907, four + nul), Names(907, four + nul), 911},
        {"the final empty name missing", Names(910, "a" + nul), Names(910, "a" + nul + nul), 911},
        {"the last name unended", Names(910, "ab"), Names(910, "ab" + nul + nul), 911},
        {"a short list unended", "cardid", "cardid" + nul + nul, 1},
    };
    for (int i = 0; i < 3; ++i) ASSERT_EQ(cases[i].list.size(), 8192u) << cases[i].what;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        token_.list = c.list;
        LPSTR names = nullptr;
        DWORD len = 0;
        ASSERT_EQ(CardEnumFiles(&data_, nullptr, &names, &len, 0), 0u);
        ASSERT_NE(names, nullptr);
        EXPECT_TRUE(std::string(names, len) == c.expected)
            << len << " bytes, ending " << ::testing::PrintToString(std::string(names, len).substr(len - 4));
        // Walked as a caller walks it: names up to the empty one, inside the buffer.
        size_t at = 0, count = 0;
        while (at < len && names[at] != '\0') {
            at += strnlen(names + at, len - at) + 1;
            ++count;
        }
        EXPECT_LT(at, size_t(len)) << "no final empty name inside the list";
        EXPECT_EQ(count, c.names);
        free(names);
    }
}

}  // namespace
}  // namespace kymd::pivora
