// The libraries that the night library loads from its own folder the first
// time they are needed (the picture's drawing, the scored-events XML
// reader), so that the programs that need neither start up without what
// they bring. Internal to the night library; any thread.
#ifndef NVNIGHT_BESIDE_LIBRARY_H
#define NVNIGHT_BESIDE_LIBRARY_H

#include <string>

namespace nvnight::detail {

// The entry of the library file in the night library's folder, which stays
// loaded; nullptr when it cannot be had, and *pWhy says so in the words of
// what ("the drawing library") and entryWhat ("drawing entry").
void *EntryBesideNightLibrary(const char *file, const char *entry, const char *what, const char *entryWhat,
                              std::string *pWhy);

} // namespace nvnight::detail

#endif
