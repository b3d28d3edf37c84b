// The libraries that the night library loads from its own folder the first
// time they are needed (the picture's drawing, the scored-events XML
// reader), so that the programs that need neither start up without what
// they bring. Internal to the night library; any thread.
#ifndef NVNIGHT_BESIDE_LIBRARY_H
#define NVNIGHT_BESIDE_LIBRARY_H

#include <mutex>
#include <string>

namespace nvnight::detail {

// One entry of a library file in the night library's folder: loaded the
// first time Get asks for it (once, whichever thread asks first), and kept
// loaded. The names are static texts; what ("the drawing library") and
// entryWhat ("drawing entry") word the failure.
class CBesideEntry
{
public:
    constexpr CBesideEntry(const char *file, const char *entry, const char *what, const char *entryWhat)
        : m_file(file), m_entry(entry), m_what(what), m_entryWhat(entryWhat)
    {
    }
    // The entry; nullptr when it cannot be had, and *pWhy says why.
    void *Get(std::string *pWhy);

private:
    const char *const m_file, *const m_entry, *const m_what, *const m_entryWhat;
    std::once_flag m_once;
    void *m_found = nullptr;
    std::string m_why;
};

} // namespace nvnight::detail

#endif
