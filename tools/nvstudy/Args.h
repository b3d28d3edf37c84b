// Command-line parsing shared by the subcommands: "--name value" and
// "--name=value" options, flags and positional arguments. A bad option or
// value throws CUsageError with one line of text. Used on the main thread.
#ifndef NVSTUDY_ARGS_H
#define NVSTUDY_ARGS_H

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace nvstudy {

class CUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The candidate nearest to word, when it is close enough to be a slip of
// the keys (a letter left out, added, changed or two swapped; two slips in
// a longer word) or word is the start of only that candidate; else "".
std::string Nearest(const std::string &word, const std::vector<std::string> &candidates);

class CArgs {
public:
    // valueOptions take a value, flagOptions do not; anything else that
    // starts with "--" is an error, which suggests the nearest known option.
    // "--help"/"-h" is always a flag.
    // shortOptions name value options by one letter: "-j 4" and "-j4" are
    // "--jobs 4" for {'j', "jobs"}; a letter may name a flag as well ("-r"
    // for {'r', "recursive"}). After "--" every argument is positional.
    CArgs(const std::vector<std::string> &args, const std::set<std::string> &valueOptions,
          const std::set<std::string> &flagOptions, const std::map<char, std::string> &shortOptions = {});

    bool Has(const std::string &name) const;
    std::string Get(const std::string &name, const std::string &fallback) const;
    // Every value of an option that may repeat, in the order given.
    std::vector<std::string> GetAll(const std::string &name) const;
    double GetDouble(const std::string &name, double fallback, double min, double max) const;
    int64_t GetInteger(const std::string &name, int64_t fallback, int64_t min, int64_t max) const;
    uint64_t GetUnsigned(const std::string &name, uint64_t fallback) const;
    const std::vector<std::string> &Positional() const { return m_positional; }

private:
    std::vector<std::pair<std::string, std::string>> m_options;
    std::vector<std::string> m_positional;
};

} // namespace nvstudy

#endif
