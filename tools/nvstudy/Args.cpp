// Command-line parsing.
#include "Args.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace nvstudy {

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
            throw CUsageError("unknown option --" + name);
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
