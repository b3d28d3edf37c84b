// nvregsvr [-u] MODULE
//
// Registers (or with -u unregisters) an in-process COM server: initialises
// COM on the main thread, loads MODULE, calls its DllRegisterServer (or
// DllUnregisterServer) and prints the result with its system text. Exit
// status 0 on success, 1 on any failure, 2 for a bad command line.
//
// The module file is looked at before it is loaded, so that a FIFO is not
// waited on and a text file, a library for another machine or a cut one is
// named as such. The registration holds the registry hive's change lock
// throughout, so registrations running at the same time never see each
// other's half-done keys.

#include <NvVersion.h>

#include <windows.h>
#include <objbase.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void Usage(FILE *out)
{
    std::fprintf(out,
                 "usage: nvregsvr [-u] MODULE\n"
                 "       nvregsvr --version\n"
                 "  Registers the in-process COM server MODULE by calling its DllRegisterServer.\n"
                 "  -u             unregister instead (DllUnregisterServer)\n"
                 "  -h, --help     show this text\n"
                 "  -V, --version  show the version and the commit it was built from\n"
                 "The registry hive is the file that NV_REGISTRY names, else\n"
                 "$XDG_CONFIG_HOME/norvane/registry.reg, else ~/.config/norvane/registry.reg.\n"
                 "Exit status: 0 done, 1 failed, 2 bad usage.\n");
}

// The system text of an HRESULT without its line end, or "" when it has none.
std::string ErrorText(HRESULT hr)
{
    char *text = nullptr;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string s;
    if (n && text)
        s.assign(text, n);
    if (text)
        LocalFree(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

void PrintFailure(const char *what, const char *module, HRESULT hr)
{
    std::string text = ErrorText(hr);
    if (text.empty())
        std::fprintf(stderr, "%s in %s failed: 0x%08X\n", what, module, static_cast<unsigned>(hr));
    else
        std::fprintf(stderr, "%s in %s failed: 0x%08X (%s)\n", what, module, static_cast<unsigned>(hr),
                     text.c_str());
}

// The first bytes of an ELF file: false when fewer than the header.
bool ReadElfHeader(int fd, Elf64_Ehdr *pHeader)
{
    return pread(fd, pHeader, sizeof *pHeader, 0) == static_cast<ssize_t>(sizeof *pHeader);
}

// "" when path looks like a shared library this program can load, else why not.
std::string CheckModuleFile(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        switch (errno) {
        case ENOENT:
            return "file not found";
        case ENAMETOOLONG:
            return "the name is too long";
        case ELOOP:
            return "too many levels of symbolic links (a symlink loop?)";
        case EACCES:
            return "permission denied";
        default:
            return std::strerror(errno);
        }
    }
    struct stat st {};
    std::string why;
    Elf64_Ehdr header {}, ours {};
    int self = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    const bool haveOurs = self >= 0 && ReadElfHeader(self, &ours);
    if (self >= 0)
        close(self);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = S_ISDIR(st.st_mode) ? "a folder, not a module" : "not a regular file (a FIFO or a device)";
    } else if (!ReadElfHeader(fd, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        why = "not a shared library (not an ELF file)";
    } else if (haveOurs && (header.e_ident[EI_CLASS] != ours.e_ident[EI_CLASS] ||
                            header.e_ident[EI_DATA] != ours.e_ident[EI_DATA] || header.e_machine != ours.e_machine)) {
        why = "a shared library for another kind of machine";
    } else if (header.e_type != ET_DYN) {
        why = "an ELF file but not a shared library";
    } else {
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        const uint64_t phEnd = header.e_phoff + static_cast<uint64_t>(header.e_phnum) * header.e_phentsize;
        const uint64_t shEnd = header.e_shoff + static_cast<uint64_t>(header.e_shnum) * header.e_shentsize;
        bool cut = phEnd > size || shEnd > size || header.e_phentsize != sizeof(Elf64_Phdr);
        for (int i = 0; !cut && i < header.e_phnum; ++i) {
            Elf64_Phdr ph {};
            cut = pread(fd, &ph, sizeof ph, static_cast<off_t>(header.e_phoff + i * sizeof ph)) != sizeof ph ||
                  (ph.p_type == PT_LOAD && ph.p_offset + ph.p_filesz > size);
        }
        if (cut)
            why = "a truncated shared library";
    }
    close(fd);
    return why;
}

} // namespace

int main(int argc, char **argv)
{
    bool unregister = false;
    const char *module = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (!std::strcmp(a, "-h") || !std::strcmp(a, "--help")) {
            Usage(stdout);
            return 0;
        }
        if (!std::strcmp(a, "-V") || !std::strcmp(a, "--version")) {
            std::printf("nvregsvr %s (commit %s)\n", NV_PROJECT_VERSION, NV_BUILD_COMMIT);
            return 0;
        }
        if (!std::strcmp(a, "-u") || !std::strcmp(a, "/u")) {
            unregister = true;
        } else if (a[0] == '-' && a[1]) {
            std::fprintf(stderr, "nvregsvr: unknown option %s\n", a);
            Usage(stderr);
            return 2;
        } else if (module) {
            std::fprintf(stderr, "nvregsvr: only one module can be given\n");
            Usage(stderr);
            return 2;
        } else {
            module = a;
        }
    }
    if (!module) {
        Usage(stderr);
        return 2;
    }

    // A bare file name in the current folder is meant as that file, not as a
    // library to look for on the loader's search path.
    std::string path = module;
    if (path.find('/') == std::string::npos && access(path.c_str(), F_OK) == 0)
        path = "./" + path;

    const char *what = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    if (path.find('/') != std::string::npos) {
        const std::string why = CheckModuleFile(path);
        if (!why.empty()) {
            std::fprintf(stderr, "nvregsvr: cannot load %.300s: %s\n", module, why.c_str());
            return 1;
        }
    }
    HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) {
        std::fprintf(stderr, "nvregsvr: CoInitialize failed: 0x%08X\n", static_cast<unsigned>(hr));
        return 1;
    }

    int status = 1;
    HMODULE h = LoadLibraryA(path.c_str());
    if (!h) {
        HRESULT err = HRESULT_FROM_WIN32(GetLastError());
        std::string text = ErrorText(err);
        std::fprintf(stderr, "nvregsvr: cannot load %s: 0x%08X%s%s%s\n", module, static_cast<unsigned>(err),
                     text.empty() ? "" : " (", text.c_str(), text.empty() ? "" : ")");
    } else {
        auto entry = reinterpret_cast<HRESULT (*)()>(GetProcAddress(h, what));
        if (!entry) {
            std::fprintf(stderr, "nvregsvr: %s has no entry point %s\n", module, what);
        } else {
            // One change to other processes: nobody else registers meanwhile.
            LSTATUS locked = NvRegBeginExclusive();
            hr = entry();
            if (locked == ERROR_SUCCESS)
                NvRegEndExclusive();
            if (SUCCEEDED(hr)) {
                std::printf("%s in %s succeeded.\n", what, module);
                status = 0;
            } else {
                PrintFailure(what, module, hr);
            }
        }
        FreeLibrary(h);
    }
    CoUninitialize();
    return status;
}
