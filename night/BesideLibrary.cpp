// Loading a library from beside the night library (see BesideLibrary.h).
#include "BesideLibrary.h"

#include <dlfcn.h>

namespace nvnight::detail {

namespace {

void *EntryBesideNightLibrary(const char *file, const char *entry, const char *what, const char *entryWhat,
                              std::string *pWhy)
{
    std::string path = file;
    Dl_info self {};
    if (dladdr(reinterpret_cast<void *>(&EntryBesideNightLibrary), &self) != 0 && self.dli_fname != nullptr) {
        const std::string here = self.dli_fname;
        const size_t slash = here.find_last_of('/');
        if (slash != std::string::npos)
            path = here.substr(0, slash + 1) + path;
    }
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char *error = dlerror();
        *pWhy = std::string(what) + " cannot be loaded: " + std::string(error != nullptr ? error : path);
        return nullptr;
    }
    void *found = dlsym(library, entry);
    if (found == nullptr)
        *pWhy = std::string(what) + " " + path + " has no " + entryWhat;
    return found;
}

} // namespace

void *CBesideEntry::Get(std::string *pWhy)
{
    std::call_once(m_once, [this] { m_found = EntryBesideNightLibrary(m_file, m_entry, m_what, m_entryWhat, &m_why); });
    if (m_found == nullptr)
        *pWhy = m_why;
    return m_found;
}

} // namespace nvnight::detail
