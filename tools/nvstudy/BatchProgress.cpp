// The progress lines of a batch.
#include "BatchProgress.h"

#include "PrintableText.h"

#include <algorithm>
#include <cstdio>

namespace nvstudy {

namespace {

// The cast truncates, so 0.999 shows as 99% and 100% appears only when the work is complete. The
// clamp limits the text to 4 characters, which fits the buffer.
std::string Percent(double f)
{
    char text[8];
    std::snprintf(text, sizeof text, "%d%%", static_cast<int>(std::clamp(f, 0.0, 1.0) * 100));
    return text;
}

// A name cut to at most width characters, keeping its end (the file name).
std::string Fit(const std::string &text, size_t width)
{
    if (text.size() <= width)
        return text;
    // With no room for the dots and a character of the name, the bare end is kept.
    if (width <= 3)
        return text.substr(text.size() - width);
    // At width 10, "/data/night7.edf" becomes "...ht7.edf": 3 dots and the last 7 characters.
    return "..." + text.substr(text.size() - (width - 3));
}

} // namespace

std::vector<std::string> ProgressLines(double total, size_t done, size_t count,
                                       const std::vector<NightProgress> &running, size_t width)
{
    char counts[80];
    std::snprintf(counts, sizeof counts, "%4s  %zu of %zu done", Percent(total).c_str(), done, count);
    // The bar, 30 wide or as wide as leaves room for the text after it.
    auto bar = [&](const std::string &text) {
        // The 3 are "[" and "] ". The comparison comes first because the unsigned subtraction
        // would wrap. At width 79, a text of 60 leaves a bar of 16.
        const size_t room = width > text.size() + 3 ? width - text.size() - 3 : 0;
        const int barWidth = static_cast<int>(std::clamp<size_t>(room, 5, 30));
        const int filled = static_cast<int>(std::clamp(total, 0.0, 1.0) * barWidth);
        std::string bar(1, '[');
        bar.append(static_cast<size_t>(filled), '#').append(static_cast<size_t>(barWidth - filled), '.');
        return bar.append("] ").append(text);
    };
    std::string one = counts;
    for (size_t i = 0; i < running.size(); ++i)
        one += (i == 0 ? "  " : ", ") + PrintableText(running[i].name) + " " + Percent(running[i].fraction);
    one = bar(one);
    // The bar is never narrower than 5, so a long text makes the line exceed width, which selects
    // the form with several lines. With nothing running there is nothing to split off, and the
    // line is cut.
    if (one.size() <= width || running.empty())
        return {one.substr(0, width)};
    std::vector<std::string> lines;
    lines.push_back(bar(std::string(counts) + ", " + std::to_string(running.size()) + " running").substr(0, width));
    for (const NightProgress &night : running) {
        const std::string percent = "  " + Percent(night.fraction);
        // The 2 is the indent. At width 79 with "  45%" the name gets 72, and 2 + 72 + 5 fills the
        // line.
        const size_t room = width > percent.size() + 2 ? width - percent.size() - 2 : 1;
        lines.push_back("  " + Fit(PrintableText(night.name), room) + percent);
    }
    return lines;
}

} // namespace nvstudy
