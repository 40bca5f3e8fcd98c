// The KyTime record: validity, current time, local time and text formats.
#include "KyTime.h"
#include "KyCommon.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

namespace {

bool IsLeapYear(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(unsigned year, unsigned month)
{
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Fills the calendar fields; milliseconds and microseconds are the caller's.
void FromTm(const struct tm& tm, KyTime* t)
{
    t->year = static_cast<uint16_t>(tm.tm_year + 1900);
    t->month = static_cast<uint16_t>(tm.tm_mon + 1);
    t->day = static_cast<uint16_t>(tm.tm_mday);
    t->dayOfWeek = static_cast<uint16_t>(tm.tm_wday);
    t->hour = static_cast<uint16_t>(tm.tm_hour);
    t->minute = static_cast<uint16_t>(tm.tm_min);
    t->second = static_cast<uint16_t>(tm.tm_sec);
    memset(t->reserved, 0, sizeof t->reserved);
}

} // namespace

int KyTimeIsValid(const KyTime* t)
{
    if (!t) return 0;
    if (t->year < 1900 || t->month < 1 || t->month > 12 || t->dayOfWeek > 6) return 0;
    if (t->day < 1 || t->day > DaysInMonth(t->year, t->month)) return 0;
    return t->hour < 24 && t->minute < 60 && t->second <= 60 && t->milliseconds < 1000 &&
           t->microseconds < 1000;
}

KyResult KyTimeGetCurrent(KyTime* time)
{
    if (!time) return KYR_BAD_PARAM;
    struct timespec ts;
    struct tm tm;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || !gmtime_r(&ts.tv_sec, &tm)) {
        KY_LOG_RESULT(KYR_BAD_DATA);
        return KYR_BAD_DATA;
    }
    FromTm(tm, time);
    time->milliseconds = static_cast<uint16_t>(ts.tv_nsec / 1000000);
    time->microseconds = static_cast<uint16_t>(ts.tv_nsec / 1000 % 1000);
    return KY_OK;
}

KyResult KyTimeToLocal(KyTime* time)
{
    if (!KyTimeIsValid(time)) return KYR_BAD_PARAM;
    struct tm utc = {};
    utc.tm_year = time->year - 1900;
    utc.tm_mon = time->month - 1;
    utc.tm_mday = time->day;
    utc.tm_hour = time->hour;
    utc.tm_min = time->minute;
    utc.tm_sec = time->second;
    time_t seconds = timegm(&utc);
    struct tm local;
    if (seconds == time_t(-1) || !localtime_r(&seconds, &local)) return KYR_BAD_DATA;
    FromTm(local, time);
    return KY_OK;
}

uint64_t KyTimeNowFileTime(void)
{
    const uint64_t kUnixEpochIn1601 = 11644473600ull;  // seconds from 1601-01-01 to 1970-01-01
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t(ts.tv_sec) + kUnixEpochIn1601) * 10000000ull + uint64_t(ts.tv_nsec) / 100;
}

// ---- text formats ----

namespace {

struct Formatter {
    const KyTime& t;
    KyArray* text;
    KyResult result = KY_OK;

    void Add(const char* s, size_t n)
    {
        if (result == KY_OK) result = KyArrayAppend(text, s, static_cast<uint32_t>(n));
    }
    void Add(const char* s) { Add(s, strlen(s)); }
    void Number(const char* format, unsigned v)
    {
        char buf[16];
        int n = snprintf(buf, sizeof buf, format, v);
        Add(buf, static_cast<size_t>(n));
    }
};

size_t RunLength(const char* p, char letter)
{
    size_t n = 0;
    while (p[n] == letter) ++n;
    return n;
}

unsigned Hour12(unsigned h) { return h % 12 == 0 ? 12 : h % 12; }

// Y: groups of four give the year, a pair its last two digits, a single 'Y' is text.
void PutYear(Formatter& f, size_t n)
{
    for (; n >= 4; n -= 4) f.Number("%04u", f.t.year);
    if (n >= 2) {
        f.Number("%02u", f.t.year % 100u);
        n -= 2;
    }
    if (n) f.Add("Y");
}

// Pairs give two digits; a single letter the value without a leading zero.
void PutTwoDigit(Formatter& f, size_t n, unsigned v)
{
    for (; n >= 2; n -= 2) f.Number("%02u", v);
    if (n) f.Number("%u", v);
}

// Groups of three give three digits; one or two letters left over are text.
void PutThreeDigit(Formatter& f, size_t n, unsigned v, char letter)
{
    for (; n >= 3; n -= 3) f.Number("%03u", v);
    for (; n; --n) f.Add(&letter, 1);
}

void PutMeridiem(Formatter& f, size_t n)
{
    const char* m = f.t.hour < 12 ? "AM" : "PM";
    for (; n >= 2; n -= 2) f.Add(m);
    if (n) f.Add(m, 1);
}

// One handler per letter, in the order a pass tries them.
void PutLetterRun(Formatter& f, char letter, size_t n)
{
    const KyTime& t = f.t;
    switch (letter) {
    case 'Y': PutYear(f, n); break;
    case 'M': PutTwoDigit(f, n, t.month); break;
    case 'D': PutTwoDigit(f, n, t.day); break;
    case 'H': PutTwoDigit(f, n, t.hour); break;
    case 'h': PutTwoDigit(f, n, Hour12(t.hour)); break;
    case 'm': PutTwoDigit(f, n, t.minute); break;
    case 's': PutTwoDigit(f, n, t.second); break;
    case 'S': PutThreeDigit(f, n, t.milliseconds, 'S'); break;
    case 'u': PutThreeDigit(f, n, t.microseconds, 'u'); break;
    case 't': PutMeridiem(f, n); break;
    }
}

// Each pass runs every letter handler once, in order, at the current position,
// then copies one character as it is (the final NUL too). A letter run that
// follows a later-ordered letter in the same pass is therefore copied as text.
KyResult FormatPattern(const KyTime& t, const char* pattern, KyArray* text)
{
    static const char kOrder[] = "YMDHhmsSut";
    Formatter f{t, text};
    for (const char* p = pattern; f.result == KY_OK; ++p) {
        for (const char* letter = kOrder; *letter; ++letter) {
            size_t n = RunLength(p, *letter);
            PutLetterRun(f, *letter, n);
            p += n;
        }
        f.Add(p, 1);
        if (!*p) break;
    }
    return f.result;
}

} // namespace

KyResult KyTimeFormat(const KyTime* time, const char* pattern, char* out, uint32_t* outLen)
{
    if (!KyTimeIsValid(time) || !outLen) return KYR_BAD_PARAM;
    if (!pattern || !*pattern) {
        char text[64];
        int n = snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", time->year,
                         time->month, time->day, time->hour, time->minute, time->second);
        return KyCopyStringOut(text, static_cast<uint32_t>(n), out, outLen);
    }
    KyArray* text = nullptr;
    KyResult r = KyArrayNew(&text);
    if (r != KY_OK) return r;
    r = FormatPattern(*time, pattern, text);
    if (r == KY_OK)
        r = KyCopyStringOut(reinterpret_cast<const char*>(KyArrayGetData(text)),
                            KyArrayGetLength(text), out, outLen);
    KyArrayFree(&text);
    return r;
}
