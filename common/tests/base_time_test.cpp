// KyTime validity, current and local time, and the text formats.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>

#include "KyCommon.h"

namespace {

// Builds KyTime values field by field and checks validation, text formats, conversion to local
// time and the current-time calls. Fixed dates drive the validity and format tables, while the
// clock tests place each call between two readings of the system's real-time clock and so need no
// known time. The local-time test runs in a fixture that changes the time zone of the whole
// process and then puts it back. MakeTime checks nothing, which lets the tables hold impossible
// dates as well.
KyTime MakeTime(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
                unsigned ms = 0, unsigned us = 0, unsigned dow = 0)
{
    KyTime t{};
    t.year = static_cast<uint16_t>(y);
    t.month = static_cast<uint16_t>(mo);
    t.day = static_cast<uint16_t>(d);
    t.hour = static_cast<uint16_t>(h);
    t.minute = static_cast<uint16_t>(mi);
    t.second = static_cast<uint16_t>(s);
    t.milliseconds = static_cast<uint16_t>(ms);
    t.microseconds = static_cast<uint16_t>(us);
    t.dayOfWeek = static_cast<uint16_t>(dow);
    return t;
}

TEST(KyTime, Validity)
{
    struct Case {
        const char* name;
        KyTime t;
        int valid;
    };
    KyTime dow7 = MakeTime(2024, 1, 1, 0, 0, 0);
    dow7.dayOfWeek = 7;
    // 1900 divides by 100 but not by 400 and is no leap year; 2000 is one. The "31 Dec" row holds
    // the largest accepted time fields, with second 60 as a leap second, and the rows after it
    // each go one step past a limit. Valid rows keep dayOfWeek at 0 even though 29 Feb 2000 was a
    // Tuesday: only its range is checked.
    const Case cases[] = {
        {"29 Feb 1900", MakeTime(1900, 2, 29, 0, 0, 0), 0},
        {"29 Feb 2000", MakeTime(2000, 2, 29, 0, 0, 0), 1},
        {"29 Feb 2024", MakeTime(2024, 2, 29, 0, 0, 0), 1},
        {"29 Feb 2023", MakeTime(2023, 2, 29, 0, 0, 0), 0},
        {"31 Apr", MakeTime(2024, 4, 31, 0, 0, 0), 0},
        {"31 Dec", MakeTime(2024, 12, 31, 23, 59, 60, 999, 999), 1},
        {"year 1899", MakeTime(1899, 12, 31, 0, 0, 0), 0},
        {"month 0", MakeTime(2024, 0, 1, 0, 0, 0), 0},
        {"month 13", MakeTime(2024, 13, 1, 0, 0, 0), 0},
        {"day 0", MakeTime(2024, 1, 0, 0, 0, 0), 0},
        {"hour 24", MakeTime(2024, 1, 1, 24, 0, 0), 0},
        {"minute 60", MakeTime(2024, 1, 1, 0, 60, 0), 0},
        {"second 61", MakeTime(2024, 1, 1, 0, 0, 61), 0},
        {"milliseconds 1000", MakeTime(2024, 1, 1, 0, 0, 0, 1000), 0},
        {"microseconds 1000", MakeTime(2024, 1, 1, 0, 0, 0, 0, 1000), 0},
        {"day of week 7", dow7, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(KyTimeIsValid(&c.t), c.valid) << c.name;
    EXPECT_EQ(KyTimeIsValid(nullptr), 0);
}

// Returns the text up to its first NUL. The reported size can count more than that, so it goes out
// separately through size. A failed call marks the test as failed, lets it run on and gives an
// empty string.
std::string Format(const KyTime& t, const char* pattern, uint32_t* size = nullptr)
{
    char out[64];
    uint32_t len = sizeof out;
    KyResult r = KyTimeFormat(&t, pattern, out, &len);
    EXPECT_EQ(r, KY_OK) << (pattern ? pattern : "NULL");
    if (size) *size = len;
    return r == KY_OK ? std::string(out) : std::string();
}

TEST(KyTimeFormat, Patterns)
{
    // Thursday 7 March 2024, 00:05:09.045006
    const KyTime t = MakeTime(2024, 3, 7, 0, 5, 9, 45, 6, 4);
    struct Case {
        const char* pattern;
        const char* text;
    };
    // Long tokens are taken first and the rest of a run is matched again: "YYYYYY" is 2024 then
    // 24, "MMM" is 03 then 3, and "YYY" is 24 with a single Y left as text. Milliseconds and
    // microseconds exist only as three letters, so "SS uu" stays as it is and "SSSS" gives 045 and
    // an S.
    const Case cases[] = {
        {"YYYYMMDDHHmmss", "20240307000509"},
        {"h:mm tt", "12:05 AM"},
        {"DDMM", "07M3"},  // M after D in one pass is text; the next pass gives the month
        {"mmMM", "05M3"},
        {"YY", "24"},
        {"YYY", "24Y"},
        {"Y", "Y"},
        {"YYYYYY", "202424"},
        {"M/D/YYYY", "3/7/2024"},
        {"HH:mm:ss.SSS uuu", "00:05:09.045 006"},
        {"SS uu", "SS uu"},
        {"SSSS", "045S"},
        {"t", "A"},
        {"MMM", "033"},
        {"Date", "7aAe"},  // letters are handled wherever they stand
        {"[x]", "[x]"},
    };
    for (const auto& c : cases) EXPECT_EQ(Format(t, c.pattern), c.text) << c.pattern;
}

TEST(KyTimeFormat, TwelveHourClock)
{
    struct Case {
        unsigned hour;
        const char* text;
    };
    // Hours 0 and 12 both print as 12; the others print as hour modulo 12, so 23 gives 11.
    const Case cases[] = {{0, "12 AM"}, {1, "1 AM"}, {11, "11 AM"}, {12, "12 PM"},
                          {13, "1 PM"}, {23, "11 PM"}};
    for (const auto& c : cases)
        EXPECT_EQ(Format(MakeTime(2024, 1, 1, c.hour, 0, 0), "h tt"), c.text) << c.hour;
    EXPECT_EQ(Format(MakeTime(2024, 1, 1, 13, 0, 0), "HHhh"), "1301");
}

TEST(KyTimeFormat, SizesFollowTheSizeQueryRule)
{
    const KyTime t = MakeTime(2024, 3, 7, 0, 5, 9);
    uint32_t size = 0;
    EXPECT_EQ(Format(t, nullptr, &size), "2024-03-07 00:05:09");
    // "2024-03-07 00:05:09" has 19 characters, and one NUL makes 20.
    EXPECT_EQ(size, 20u) << "no pattern: text length + 1";
    EXPECT_EQ(Format(t, "", &size), "2024-03-07 00:05:09");

    // With a pattern the NUL copied by the last pass is handed out as text: length + 2.
    EXPECT_EQ(Format(t, "YYYYMMDDHHmmss", &size), "20240307000509");
    EXPECT_EQ(size, 16u);

    char out[16];
    uint32_t len = 0;
    EXPECT_EQ(KyTimeFormat(&t, "YYYYMMDDHHmmss", nullptr, &len), KY_OK);
    EXPECT_EQ(len, 16u);
    // Room for the 14 digits and one NUL is still refused, because the required size counts two:
    // 14 + 2 = 16.
    len = 15;
    memset(out, '#', sizeof out);
    EXPECT_EQ(KyTimeFormat(&t, "YYYYMMDDHHmmss", out, &len), KYR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(out[0], '#');
    len = 16;
    EXPECT_EQ(KyTimeFormat(&t, "YYYYMMDDHHmmss", out, &len), KY_OK);
    // The explicit length takes both trailing NULs into the comparison; a C string would end at
    // the first.
    EXPECT_EQ(std::string(out, 16), std::string("20240307000509\0\0", 16));

    EXPECT_EQ(KyTimeFormat(&t, "YYYY", out, nullptr), KYR_BAD_PARAM);
    const KyTime bad = MakeTime(1900, 2, 29, 0, 0, 0);
    len = sizeof out;
    EXPECT_EQ(KyTimeFormat(&bad, nullptr, out, &len), KYR_BAD_PARAM);
    EXPECT_EQ(KyTimeFormat(nullptr, nullptr, out, &len), KYR_BAD_PARAM);
}

TEST(KyTimeGetCurrent, UtcNowWithSubseconds)
{
    KyTime t;
    // The fill shows that the call writes the whole struct: any field it left alone would read
    // 0xFFFF, and the reserved ones have to come back as 0.
    memset(&t, 0xFF, sizeof t);
    // The precise clock on both sides: time() reads a coarse one that may lag.
    auto seconds = [] {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec;
    };
    time_t before = seconds();
    ASSERT_EQ(KyTimeGetCurrent(&t), KY_OK);
    time_t after = seconds();
    EXPECT_TRUE(KyTimeIsValid(&t));
    for (uint16_t r : t.reserved) EXPECT_EQ(r, 0);
    struct tm tm = {};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    // timegm reads the fields as UTC and also fills in tm_wday from the date, which gives an
    // independent value for the day of the week below. All three times are whole seconds, so the
    // dropped fraction cannot break the bounds.
    time_t got = timegm(&tm);
    EXPECT_GE(got, before);
    EXPECT_LE(got, after);
    EXPECT_EQ(t.dayOfWeek, tm.tm_wday);
    EXPECT_EQ(KyTimeGetCurrent(nullptr), KYR_BAD_PARAM);
}

// Pins local time to one zone for each test. TZ belongs to the whole process, so no other thread
// may work with local time or the environment meanwhile. tzset has to follow each change for the C
// library to take it up.
class FixedZone : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tz = getenv("TZ");
        hadTz_ = tz != nullptr;
        // Copied before setenv, which may invalidate the pointer that getenv returned.
        if (tz) oldTz_ = tz;
        // POSIX counts the offset westwards, which is why a zone to the east has a minus sign.
        setenv("TZ", "CST-8", 1);  // eight hours east of UTC, no daylight saving
        tzset();
    }
    void TearDown() override
    {
        if (hadTz_) setenv("TZ", oldTz_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    // Tells an unset TZ from an empty one, which mean different things to the C library, so that
    // TearDown restores the right state.
    bool hadTz_ = false;
    std::string oldTz_;
};

TEST_F(FixedZone, ToLocalCrossesTheYearAndKeepsSubseconds)
{
    // 20:30:15 plus 8 hours is 04:30:15 on the next day, so day, month, year and weekday all roll
    // over, from Tuesday (2) to Wednesday (3).
    KyTime t = MakeTime(2024, 12, 31, 20, 30, 15, 123, 456, 2);
    ASSERT_EQ(KyTimeToLocal(&t), KY_OK);
    EXPECT_EQ(t.year, 2025);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.dayOfWeek, 3);  // a Wednesday
    EXPECT_EQ(t.hour, 4);
    EXPECT_EQ(t.minute, 30);
    EXPECT_EQ(t.second, 15);
    EXPECT_EQ(t.milliseconds, 123);
    EXPECT_EQ(t.microseconds, 456);

    KyTime bad = MakeTime(2023, 2, 29, 0, 0, 0);
    EXPECT_EQ(KyTimeToLocal(&bad), KYR_BAD_PARAM);
    EXPECT_EQ(KyTimeToLocal(nullptr), KYR_BAD_PARAM);
}

TEST(KyTimeNowFileTime, HundredNanosecondsSince1601)
{
    // 134774 days lie between the two epochs: 134774 * 86400 * 10000000 = 116444736000000000.
    const uint64_t kEpochDiff = 116444736000000000ull;  // 1970-01-01 as a FILETIME
    // time() reads a coarse clock that may lag the precise one: read the
    // precise clock on both sides.
    auto now = [kEpochDiff] {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        // Counts in units of 100 ns, so 1.5 seconds adds 15000000 to the offset.
        return uint64_t(ts.tv_sec) * 10000000ull + uint64_t(ts.tv_nsec) / 100u + kEpochDiff;
    };
    uint64_t before = now();
    uint64_t ft = KyTimeNowFileTime();
    uint64_t after = now();
    EXPECT_GE(ft, before);
    EXPECT_LE(ft, after);
}

} // namespace
