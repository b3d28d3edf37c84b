// Command-line parsing.
#include "Args.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace nvstudy {

namespace {

// Edits from a to b: insertions, deletions, changes and swaps of two
// neighbours, each counting 1.
size_t EditDistance(const std::string &a, const std::string &b)
{
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

std::string Suggestion(const std::string &name, const std::set<std::string> &valueOptions,
                       const std::set<std::string> &flagOptions)
{
    std::vector<std::string> known(valueOptions.begin(), valueOptions.end());
    known.insert(known.end(), flagOptions.begin(), flagOptions.end());
    known.push_back("help");
    const std::string nearest = Nearest(name, known);
    return nearest.empty() ? std::string() : "; did you mean --" + nearest + "?";
}

} // namespace

std::string Nearest(const std::string &word, const std::vector<std::string> &candidates)
{
    if (word.empty())
        return "";
    const size_t allowed = word.size() <= 4 ? 1 : 2;
    std::string best, prefixed;
    size_t bestDistance = allowed + 1, prefixes = 0;
    bool tie = false;
    for (const std::string &c : candidates) {
        const size_t d = EditDistance(word, c);
        if (d < bestDistance) {
            best = c;
            bestDistance = d;
            tie = false;
        } else if (d == bestDistance && c != best) {
            tie = true;
        }
        if (c.size() > word.size() && c.compare(0, word.size(), word) == 0) {
            prefixed = c;
            ++prefixes;
        }
    }
    // The start of a name is taken for that name, or for none when it
    // starts several; only a word that starts none may be a slip.
    if (prefixes > 0)
        return prefixes == 1 ? prefixed : std::string();
    return tie ? std::string() : best;
}

CArgs::CArgs(const std::vector<std::string> &args, const std::set<std::string> &valueOptions,
             const std::set<std::string> &flagOptions, const std::map<char, std::string> &shortOptions)
{
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (optionsEnded || a.size() < 2 || a[0] != '-' || a == "-") {
            m_positional.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        if (a == "-h" || a == "--help") {
            m_options.emplace_back("help", "");
            continue;
        }
        if (a.compare(0, 2, "--") != 0) {
            const auto shortOption = shortOptions.find(a[1]);
            if (shortOption == shortOptions.end())
                throw CUsageError("unknown option " + a);
            if (flagOptions.count(shortOption->second) != 0) {
                if (a.size() > 2)
                    throw CUsageError("option " + a.substr(0, 2) + " takes no value");
                m_options.emplace_back(shortOption->second, "");
                continue;
            }
            std::string value = a.substr(2);
            if (value.empty()) {
                if (i + 1 >= args.size())
                    throw CUsageError("option " + a + " needs a value");
                value = args[++i];
            }
            m_options.emplace_back(shortOption->second, value);
            continue;
        }
        std::string name = a.substr(2);
        std::string value;
        bool hasValue = false;
        size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        if (valueOptions.count(name) != 0) {
            if (!hasValue) {
                if (i + 1 >= args.size())
                    throw CUsageError("option --" + name + " needs a value");
                value = args[++i];
            }
            m_options.emplace_back(name, value);
        } else if (flagOptions.count(name) != 0) {
            if (hasValue)
                throw CUsageError("option --" + name + " takes no value");
            m_options.emplace_back(name, "");
        } else {
            throw CUsageError("unknown option --" + name + Suggestion(name, valueOptions, flagOptions));
        }
    }
}

bool CArgs::Has(const std::string &name) const
{
    for (const auto &o : m_options)
        if (o.first == name)
            return true;
    return false;
}

std::string CArgs::Get(const std::string &name, const std::string &fallback) const
{
    std::string value = fallback;
    for (const auto &o : m_options) // the last one given wins
        if (o.first == name)
            value = o.second;
    return value;
}

std::vector<std::string> CArgs::GetAll(const std::string &name) const
{
    std::vector<std::string> values;
    for (const auto &o : m_options)
        if (o.first == name)
            values.push_back(o.second);
    return values;
}

double CArgs::GetDouble(const std::string &name, double fallback, double min, double max) const
{
    if (!Has(name))
        return fallback;
    std::string text = Get(name, "");
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || v < min || v > max)
    {
        char range[64];
        std::snprintf(range, sizeof range, "%g to %g", min, max);
        throw CUsageError("option --" + name + ": \"" + text + "\" is not a number from " + range);
    }
    return v;
}

int64_t CArgs::GetInteger(const std::string &name, int64_t fallback, int64_t min, int64_t max) const
{
    if (!Has(name))
        return fallback;
    std::string text = Get(name, "");
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < min || v > max)
        throw CUsageError("option --" + name + ": \"" + text + "\" is not a whole number from " +
                          std::to_string(min) + " to " + std::to_string(max));
    return v;
}

uint64_t CArgs::GetUnsigned(const std::string &name, uint64_t fallback) const
{
    if (!Has(name))
        return fallback;
    std::string text = Get(name, "");
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0)
        throw CUsageError("option --" + name + ": \"" + text + "\" is not an unsigned whole number");
    return v;
}

} // namespace nvstudy
