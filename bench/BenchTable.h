// One row of scripts/bench's summary table, printed by a benchmark beside
// its own report: "TABLE | work | ours | peer or raw | ratio | goal".
// The ratio is ours over the peer (for a rate, the peer's over ours), so
// above 1 always means ours costs more.
#pragma once
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kybench {

inline void TableRow(const std::string& work, const std::string& ours, const std::string& peer, double ratio,
                     const std::string& goal)
{
    char r[32] = "-";
    if (ratio > 0) snprintf(r, sizeof r, "%.2fx", ratio);
    printf("TABLE | %s | %s | %s | %s | %s\n", work.c_str(), ours.c_str(), peer.c_str(), r, goal.c_str());
    fflush(stdout);
}

inline double Median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline std::string Fmt(const char* format, double value)
{
    char text[64];
    snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace kybench
