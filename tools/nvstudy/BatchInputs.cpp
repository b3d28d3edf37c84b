// Collecting the nights of a batch.
#include "BatchInputs.h"

#include "Commands.h"
#include "SampleList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iterator>
#include <set>

namespace nvstudy {

namespace {

// The suffix must be given in lower case, since only the characters of s are lowered before
// comparing. The cast to unsigned char is needed because tolower is undefined for negative char
// values, which UTF-8 bytes in a file name can be.
bool EndsWithNoCase(const std::string &s, const char *suffix)
{
    const size_t n = std::char_traits<char>::length(suffix);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i])
            return false;
    return true;
}

// stat follows symbolic links, so a link to a file counts as that file; a broken link or a path
// that can't be examined gives false.
bool IsRegular(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Join(const std::string &folder, const std::string &name)
{
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// A folder's EDFs and studies, by name; subfolders when recursive.
void ScanFolder(const std::string &folder, bool recursive, std::vector<NightInput> *pNights)
{
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code forms end the loop on a failure instead of throwing. A folder that can't be
    // opened just yields no names, which CollectNights then reports as a folder that holds none.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    // Directory order is unspecified; sorting makes the batch's order the same on each run.
    std::sort(names.begin(), names.end());
    std::set<std::string> edfs;
    for (const std::string &name : names)
        if (EndsWithNoCase(name, ".edf") && IsRegular(Join(folder, name)))
            edfs.insert(name);
    std::vector<std::string> subfolders;
    for (const std::string &name : names) {
        const std::string path = Join(folder, name);
        struct stat st {};
        // lstat sees a link itself, so a link to a folder is not S_ISDIR and the recursion can't
        // run in a circle. Links to files still count, because the tests below go through
        // IsRegular.
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (recursive)
                subfolders.push_back(path);
            continue;
        }
        if (edfs.count(name)) {
            NightInput night;
            night.id = night.recording = path;
            night.edf = true;
            pNights->push_back(std::move(night));
        } else if (EndsWithNoCase(name, ".eeg") && IsRegular(path)) {
            // Removes the 4 characters of ".eeg": "n2.eeg" becomes the study "n2", while
            // "n1.edf.eeg" becomes "n1.edf" and is dropped if that EDF is in the set.
            const std::string base = name.substr(0, name.size() - 4);
            if (edfs.count(base))
                continue; // the import of the EDF beside it
            NightInput night;
            night.id = night.recording = Join(folder, base);
            pNights->push_back(std::move(night));
        }
    }
    // Subfolders come after all of this folder's own nights, and each call matches studies to EDFs
    // within its own folder only.
    for (const std::string &sub : subfolders)
        ScanFolder(sub, true, pNights);
}

} // namespace

bool LooksLikeEdf(const std::string &path)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    char head[8] = {};
    struct stat st {};
    // The type is checked on the open descriptor, so it is that of the file actually read, and
    // before the read, so nothing but a regular file is read. A file shorter than 8 bytes is no
    // EDF.
    const bool edf = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::read(fd, head, 8) == 8 &&
                     std::string(head, 8) == "0       ";
    ::close(fd);
    return edf;
}

std::string CollectNights(const std::vector<std::string> &args, bool recursive, std::vector<NightInput> *pNights)
{
    // Nights gather in a local list, so an error return leaves *pNights as it was.
    std::vector<NightInput> nights;
    for (const std::string &arg : args) {
        struct stat st {};
        if (::stat(arg.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            const size_t before = nights.size();
            ScanFolder(arg, recursive, &nights);
            if (nights.size() == before)
                return arg + ": the folder holds no EDF file and no study" +
                       (recursive ? std::string() : std::string(" (-r looks into its subfolders)"));
            continue;
        }
        // A path that doesn't exist also ends up here and becomes a night without an error; it is
        // marked as an EDF only if its name says so.
        NightInput night;
        night.id = night.recording = arg;
        // A study named by its base or one of its files stays a study; a
        // file of another name is an EDF by its name or its first bytes.
        const bool study = IsRegular(StudyBase(arg) + ".eeg") && !EndsWithNoCase(arg, ".edf");
        night.edf = !study && (EndsWithNoCase(arg, ".edf") || LooksLikeEdf(arg));
        nights.push_back(std::move(night));
    }
    if (pNights->empty())
        pNights->swap(nights);
    else
        pNights->insert(pNights->end(), std::make_move_iterator(nights.begin()), std::make_move_iterator(nights.end()));
    return std::string();
}

std::string NightsFromList(const std::string &path, std::vector<NightInput> *pNights)
{
    std::string text;
    const std::string why = ReadRegularFile(path, text, 64u << 20);
    if (!why.empty())
        return why;
    const size_t slash = path.rfind('/');
    std::vector<SampleNight> samples;
    // The third argument is the list's folder with its slash: "lists/a.csv" gives "lists/", and a
    // bare "a.csv" gives "".
    const std::string bad = ParseSampleList(
        text, path, slash == std::string::npos ? std::string() : path.substr(0, slash + 1), &samples);
    if (!bad.empty())
        return bad;
    for (const SampleNight &s : samples) {
        NightInput night;
        night.id = s.id;
        night.recording = s.recording;
        night.hypnogram = s.hypnogram;
        night.lightsOff = s.lightsOff;
        night.lightsOn = s.lightsOn;
        // The same rule as in CollectNights, so change both together. Folders are not expanded
        // here: each entry of the list gives exactly one night.
        const bool study = IsRegular(StudyBase(s.recording) + ".eeg") && !EndsWithNoCase(s.recording, ".edf");
        night.edf = !study && (EndsWithNoCase(s.recording, ".edf") || LooksLikeEdf(s.recording));
        pNights->push_back(std::move(night));
    }
    return std::string();
}

} // namespace nvstudy
