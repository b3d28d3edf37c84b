// nvregsvr [-u] MODULE
//
// Registers (or with -u unregisters) an in-process COM server: initialises
// COM on the main thread, loads MODULE, calls its DllRegisterServer (or
// DllUnregisterServer) and prints the result with its system text. Exit
// status 0 on success, 1 on any failure or bad command line.

#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

void Usage(FILE *out)
{
    std::fprintf(out,
                 "usage: nvregsvr [-u] MODULE\n"
                 "  Registers the in-process COM server MODULE by calling its DllRegisterServer.\n"
                 "  -u          unregister instead (DllUnregisterServer)\n"
                 "  -h, --help  show this text\n"
                 "The registry hive is the file that NV_REGISTRY names, else the user's own.\n");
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
        if (!std::strcmp(a, "-u") || !std::strcmp(a, "/u")) {
            unregister = true;
        } else if (a[0] == '-' && a[1]) {
            std::fprintf(stderr, "nvregsvr: unknown option %s\n", a);
            Usage(stderr);
            return 1;
        } else if (module) {
            std::fprintf(stderr, "nvregsvr: only one module can be given\n");
            Usage(stderr);
            return 1;
        } else {
            module = a;
        }
    }
    if (!module) {
        Usage(stderr);
        return 1;
    }

    // A bare file name in the current folder is meant as that file, not as a
    // library to look for on the loader's search path.
    std::string path = module;
    if (path.find('/') == std::string::npos && access(path.c_str(), F_OK) == 0)
        path = "./" + path;

    const char *what = unregister ? "DllUnregisterServer" : "DllRegisterServer";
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
            hr = entry();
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
