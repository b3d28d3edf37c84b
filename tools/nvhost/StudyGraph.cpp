// The host's graph for one study: module registration, filter creation,
// connection, running to completion, error texts and tear-down.
#include "StudyGraph.h"

#include <EpochFileReader.h>
#include <NvDataStore.h>
#include <NvLogManager.h>
#include <StudyWriter.h>

#include <streams.h>

#include "NvGuids.h"

#include <objbase.h>
#include <oleauto.h>
#include <winbase.h>
#include <winreg.h>

#include <NvVersion.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

namespace nvhost {

namespace {

struct CModuleClass {
    unsigned need;
    const CLSID *clsid;
    const char *module;
    const char *what;
};

const CModuleClass kClasses[] = {
    {kNeedStudySource | kNeedDataStore, &CLSID_NvDataStore, "nvdatastore.so", "study data store"},
    {kNeedStudySource, &CLSID_NvLegacyFileSource, "nvfilters.so", "study source filter"},
    {kNeedAverage, &CLSID_NvAverageFilter, "nvfilters.so", "average filter"},
    {kNeedWriter, &CLSID_NvEpochFileWriter, "nvfilters.so", "epoch file writer"},
    {kNeedWriter | kNeedEpochStore, &CLSID_EpochStore, "nvepochstore.so", "epoch file component"},
};

std::mutex g_registrationLock;
unsigned g_checked = 0; // bits of kClasses already found creatable
unsigned g_ownChecked = 0; // bits of kClasses whose hive entry was compared with this build's module

// The server file the hive names for a class, or "" when it names none.
std::string RegisteredServerPath(REFCLSID clsid)
{
    OLECHAR text[40] = {};
    StringFromGUID2(clsid, text, 40);
    std::string key = "CLSID\\";
    for (const OLECHAR *p = text; *p; ++p)
        key += static_cast<char>(*p);
    key += "\\InprocServer32";
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return std::string();
    char value[4096] = {};
    DWORD type = 0, cb = sizeof value - 1;
    const LSTATUS status = RegQueryValueExA(h, nullptr, nullptr, &type, reinterpret_cast<BYTE *>(value), &cb);
    RegCloseKey(h);
    return status == ERROR_SUCCESS && type == REG_SZ ? std::string(value) : std::string();
}

std::mutex g_foldersLock;
std::map<std::string, std::string> g_folders; // absolute folder as given -> its resolved path

// The file's resolved path, or "" when it is not there: realpath(3), with
// each absolute folder resolved once per process, so that a file of a folder
// seen before, itself no link, costs two lstat calls in place of one readlink
// call for every part of its path. The folder's resolution is checked
// against the file each time (the same file there), so a folder that has
// moved or been linked elsewhere since is resolved again.
std::string RealPath(const std::string &path)
{
    struct stat file;
    if (path.empty() || lstat(path.c_str(), &file) != 0)
        return std::string(); // realpath fails alike
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    if (path[0] == '/' && slash > 0 && !S_ISLNK(file.st_mode) && !name.empty() && name != "." && name != "..") {
        const std::string folder = path.substr(0, slash);
        std::lock_guard<std::mutex> lock(g_foldersLock);
        auto it = g_folders.find(folder);
        if (it == g_folders.end()) {
            char real[PATH_MAX];
            if (realpath(folder.c_str(), real) != nullptr)
                it = g_folders.emplace(folder, real).first;
        }
        if (it != g_folders.end()) {
            const std::string resolved = (it->second == "/" ? "" : it->second) + "/" + name;
            struct stat there;
            if (lstat(resolved.c_str(), &there) == 0 && there.st_dev == file.st_dev && there.st_ino == file.st_ino)
                return resolved;
            g_folders.erase(it);
        }
    }
    char real[PATH_MAX];
    return realpath(path.c_str(), real) ? std::string(real) : std::string();
}

// Which module file serves a class: this build's own (*pOwn) where it is
// there, unless the hive names a module of another name, put there on
// purpose (nvregsvr), which is then used; a file of the own module's name
// elsewhere is another build's or installation's copy (*pAnotherBuild).
struct CModuleChoice {
    std::string own;  // this build's module, resolved; "" when it is not there
    std::string hive; // the file the hive names, resolved; "" when none is there
    bool useOwn = false;
    bool anotherBuild = false;
};

CModuleChoice ChooseModule(const CModuleClass &c)
{
    CModuleChoice choice;
    choice.own = RealPath(LibraryBesideProgram(c.module));
    choice.hive = RealPath(RegisteredServerPath(*c.clsid));
    const std::string hiveName = choice.hive.substr(choice.hive.rfind('/') + 1);
    choice.anotherBuild = !choice.own.empty() && !choice.hive.empty() && choice.hive != choice.own &&
                          hiveName == c.module;
    choice.useOwn = !choice.own.empty() && (choice.hive.empty() || choice.hive == choice.own || choice.anotherBuild);
    return choice;
}

// UseOwnModules under g_registrationLock.
HRESULT UseOwnModulesLocked(unsigned needs, std::string *pNote, std::string *pWhy)
{
    std::string used, others, versions;
    for (size_t i = 0; i < std::size(kClasses); ++i) {
        const CModuleClass &c = kClasses[i];
        if (!(needs & c.need) || (g_ownChecked & (1u << i)))
            continue;
        const CModuleChoice choice = ChooseModule(c);
        const std::string &own = choice.own, &hive = choice.hive;
        if (!choice.anotherBuild) {
            g_ownChecked |= 1u << i;
            // The hive's module serves: said when it is not of this build's version.
            const std::string version = choice.useOwn || hive.empty() ? OwnVersion() : ModuleVersion(hive);
            if (version != OwnVersion() && versions.find(hive) == std::string::npos)
                versions += std::string(versions.empty() ? "" : "; ") + "the " + c.what + " is " + hive +
                            ", which the hive names, " +
                            (version.empty() ? "of no known version" : "version " + version) +
                            ", not this build's " + OwnVersion();
            continue;
        }
        // The module stays loaded for the life of the process: the class
        // objects it hands out live in it.
        void *module = dlopen(own.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto getClassObject =
            module ? reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(module, "DllGetClassObject")) : nullptr;
        if (!getClassObject) {
            const char *why = module ? "it exports no DllGetClassObject" : dlerror();
            *pWhy = std::string("the ") + c.what + " of this build, " + own + ", cannot be loaded: " +
                    (why ? why : "unknown error") + " (the hive names " + hive + ")";
            return CO_E_ERRORINDLL;
        }
        const HRESULT hr = NvCoRegisterBuiltinClass(*c.clsid, getClassObject);
        if (FAILED(hr)) {
            *pWhy = std::string("cannot use the ") + c.what + " of this build, " + own + ": " + ErrorText(hr);
            return hr;
        }
        g_ownChecked |= 1u << i;
        if (used.find(own) == std::string::npos)
            used += (used.empty() ? "" : ", ") + own;
        if (others.find(hive) == std::string::npos)
            others += (others.empty() ? "" : ", ") + hive;
    }
    if (!used.empty())
        *pNote = "the registry hive " + HiveName() + " names the modules of another build (" + others +
                 "); this build uses its own: " + used;
    if (!versions.empty())
        *pNote += (pNote->empty() ? "" : "; ") + versions;
    return S_OK;
}

// The class can be created, or its module of this build is registered now;
// a registration whose server file is gone (moved or removed) is replaced
// the same way, and *pStale names the file that was registered.
HRESULT EnsureClass(const CModuleClass &c, std::string *pRegistered, std::string *pStale, std::string *pWhy)
{
    IUnknown *pObject = nullptr;
    HRESULT hr = CoCreateInstance(*c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                  reinterpret_cast<void **>(&pObject));
    if (SUCCEEDED(hr) && pObject) {
        pObject->Release();
        return S_OK;
    }
    const std::string path = LibraryBesideProgram(c.module);
    std::string gone;
    if (hr == CO_E_DLLNOTFOUND || hr == CO_E_ERRORINDLL) {
        gone = RegisteredServerPath(*c.clsid);
        struct stat st;
        if (!gone.empty() && stat(gone.c_str(), &st) == 0) {
            *pWhy = std::string("the ") + c.what + " is registered as " + gone + ", which cannot be loaded: " +
                    ErrorText(hr) + "; register its module again with nvregsvr (nvregsvr " + path + ")";
            return hr;
        }
    } else if (hr != REGDB_E_CLASSNOTREG) {
        *pWhy = std::string("cannot create the ") + c.what + ": " + ErrorText(FAILED(hr) ? hr : E_FAIL);
        return FAILED(hr) ? hr : E_FAIL;
    }
    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char *why = dlerror();
        const std::string state =
            gone.empty() ? std::string(" is not registered") : " is registered as " + gone + ", which is gone,";
        *pWhy = std::string("the ") + c.what + state + " and " + path + " cannot be loaded: " +
                (why ? why : "unknown error") + "; register its module with nvregsvr";
        return gone.empty() ? REGDB_E_CLASSNOTREG : CO_E_DLLNOTFOUND;
    }
    auto registerServer = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllRegisterServer"));
    // The module stays loaded: the COM runtime loads it again by its path.
    // Under the hive's change lock, as nvregsvr registers: one change to others.
    const LSTATUS locked = NvRegBeginExclusive();
    hr = registerServer ? registerServer() : E_FAIL;
    if (locked == ERROR_SUCCESS)
        NvRegEndExclusive();
    if (FAILED(hr)) {
        *pWhy = std::string("the ") + c.what + " is not registered, and registering " + path + " failed: " +
                ErrorText(hr);
        return hr;
    }
    hr = CoCreateInstance(*c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void **>(&pObject));
    if (FAILED(hr) || !pObject) {
        *pWhy = std::string("registered ") + path + ", but the " + c.what + " still cannot be created: " +
                ErrorText(FAILED(hr) ? hr : E_FAIL);
        return FAILED(hr) ? hr : E_FAIL;
    }
    pObject->Release();
    if (pRegistered->find(path) == std::string::npos)
        *pRegistered += (pRegistered->empty() ? "" : ", ") + path;
    if (!gone.empty() && pStale->find(gone) == std::string::npos)
        *pStale += (pStale->empty() ? "" : ", ") + gone;
    return S_OK;
}

// A failed Load: the cause, and for a missing file the first file of the
// study that is not there.
std::string LoadError(const std::string &study, HRESULT hr)
{
    std::string what = "cannot open the study: ";
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) ||
        hr == STG_E_FILENOTFOUND) {
        const std::string base = StudyBasePath(study);
        for (const char *ext : {".eeg", ".erd", ".etc", ".snc"})
            if (access((base + ext).c_str(), F_OK) != 0)
                return what + base + ext + ": " + ErrorText(hr);
    }
    return what + ErrorText(hr);
}

std::string Narrow(const BSTR text)
{
    std::string out;
    const int n = text ? WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr) : 0;
    if (n > 1) {
        out.resize(static_cast<size_t>(n));
        WideCharToMultiByte(CP_ACP, 0, text, -1, out.data(), n, nullptr, nullptr);
        out.resize(static_cast<size_t>(n - 1));
    }
    return out;
}

bool Widen(const std::string &text, std::vector<OLECHAR> *pWide)
{
    pWide->assign(text.size() + 1, 0);
    return MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, pWide->data(), static_cast<int>(pWide->size())) > 0;
}

template <class T> void Release(T *&p)
{
    if (p) {
        p->Release();
        p = nullptr;
    }
}

// The filter's first pin of the direction, with a reference; null if none.
IPin *FindPin(IBaseFilter *pFilter, PIN_DIRECTION direction)
{
    IEnumPins *pPins = nullptr;
    if (FAILED(pFilter->EnumPins(&pPins)) || !pPins)
        return nullptr;
    IPin *pFound = nullptr;
    IPin *pPin = nullptr;
    ULONG fetched = 0;
    while (!pFound && pPins->Next(1, &pPin, &fetched) == S_OK && fetched == 1) {
        PIN_DIRECTION d;
        if (SUCCEEDED(pPin->QueryDirection(&d)) && d == direction)
            pFound = pPin;
        else
            pPin->Release();
    }
    pPins->Release();
    return pFound;
}

// The format block of the first type the pin offers, copied into out.
bool OfferedFormat(IPin *pPin, REFGUID majorType, void *out, size_t size)
{
    IEnumMediaTypes *pTypes = nullptr;
    if (FAILED(pPin->EnumMediaTypes(&pTypes)) || !pTypes)
        return false;
    AM_MEDIA_TYPE *pmt = nullptr;
    ULONG fetched = 0;
    bool found = false;
    if (pTypes->Next(1, &pmt, &fetched) == S_OK && fetched == 1 && pmt) {
        if (IsEqualGUID(pmt->majortype, majorType) && pmt->pbFormat && pmt->cbFormat >= size) {
            std::memcpy(out, pmt->pbFormat, size);
            found = true;
        }
        DeleteMediaType(pmt);
    }
    pTypes->Release();
    return found;
}

// The kinds the average filter summarises, by wave type.
const struct {
    GUID waveType;
    const char *kind;
} kSummarisedKinds[] = {
    {{0x8546FD95, 0xA82C, 0x41FE, {0xBD, 0x52, 0x13, 0x62, 0x22, 0xC2, 0xAE, 0x00}}, "oxygen saturation"},
    {{0x8896FE86, 0x6717, 0x48CE, {0x93, 0xF0, 0x5B, 0xE7, 0x73, 0x20, 0xFA, 0xC5}}, "pulse rate"},
    {{0x41DAEED0, 0xC3E2, 0x4949, {0xA1, 0xEC, 0xB5, 0x63, 0xAB, 0x25, 0x1D, 0x8A}}, "external oxygen saturation"},
    {{0x2C8DFA1A, 0x9A0A, 0x4AD9, {0x9F, 0xC9, 0x33, 0xE5, 0x6E, 0x59, 0x30, 0xE1}}, "external pulse rate"},
    {{0x0750C545, 0xE965, 0x42E4, {0xA0, 0x1E, 0xE8, 0x30, 0x74, 0xF4, 0xAB, 0xB9}}, "body position"},
    {{0xC5FBD35B, 0x4942, 0x44EC, {0x85, 0xD6, 0xB9, 0xE1, 0x00, 0x17, 0xE4, 0x39}}, "CO2"},
    {{0x5E6BFB54, 0x56CC, 0x4936, {0x99, 0x89, 0x8A, 0xB3, 0x36, 0xF1, 0x55, 0xE1}}, "pH"},
};

// Seconds as people read them: "45 s", "2 min 5 s", "1 min", "1 h 3 s".
std::string Duration(double seconds)
{
    const long long s = std::llround(std::fabs(seconds));
    std::string text;
    for (const auto &[value, unit] : {std::pair{s / 3600, " h"}, {s / 60 % 60, " min"}, {s % 60, " s"}})
        if (value != 0)
            text.append(text.empty() ? "" : " ").append(std::to_string(value)).append(unit);
    return text.empty() ? "0 s" : text;
}

} // namespace

const char *SummarisedKind(REFGUID waveType)
{
    for (const auto &k : kSummarisedKinds)
        if (IsEqualGUID(k.waveType, waveType))
            return k.kind;
    return nullptr;
}

std::string ErrorText(HRESULT hr)
{
    std::string text = NvDataStoreErrorText(hr);
    if (text == "unexpected failure") {
        char *pMessage = nullptr;
        const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                           FORMAT_MESSAGE_IGNORE_INSERTS,
                                       nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<LPSTR>(&pMessage), 0,
                                       nullptr);
        if (n > 0 && pMessage) {
            text = pMessage;
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
                text.pop_back();
        }
        if (pMessage)
            LocalFree(pMessage);
    }
    TraceFailure(text, hr);
    return text;
}

void TraceFailure(const std::string &text, HRESULT hr)
{
    if (!CNvLogManager::IsTracing())
        return;
    static const char kSourceFile[] = "tools/nvhost/StudyGraph.cpp";
    TlsSetValue(g_dwTlsIndexLine, reinterpret_cast<LPVOID>(static_cast<INT_PTR>(__LINE__)));
    TlsSetValue(g_dwTlsIndexFile, const_cast<char *>(kSourceFile));
    CNvLogManager::TraceLegacy("nvhost: %s (0x%08X)", text.c_str(), static_cast<unsigned>(hr));
}

std::string LibraryBesideProgram(const char *name)
{
    // The program's file, as the kernel names it; it stays for the process.
    static const std::string exe = [] {
        char path[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
    }();
    if (exe.empty())
        return name;
    const std::string dir = exe.substr(0, exe.rfind('/'));
    // An installation keeps its modules in lib/norvane, a build tree in lib.
    const std::string installed = RealPath(dir + "/../lib/norvane/" + name);
    if (!installed.empty())
        return installed;
    const std::string path = dir + "/../lib/" + name;
    const std::string built = RealPath(path);
    return built.empty() ? path : built;
}

std::string ModuleVersion(const std::string &path)
{
    static const std::string kMarker = "norvane module version: ";
    std::ifstream in(path, std::ios::binary);
    std::string window;
    std::vector<char> chunk(1 << 16);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        window.append(chunk.data(), static_cast<size_t>(in.gcount()));
        const size_t at = window.find(kMarker);
        if (at != std::string::npos) {
            const size_t end = window.find('\0', at);
            if (end != std::string::npos)
                return window.substr(at + kMarker.size(), end - at - kMarker.size());
            if (window.size() - at > 512)
                return std::string(); // no end in sight: not a stamp
            continue;
        }
        // Keep what could be the start of a marker cut by the chunk's end.
        if (window.size() > kMarker.size())
            window.erase(0, window.size() - kMarker.size());
    }
    return std::string();
}

std::string OwnVersion() { return NV_PROJECT_VERSION " (commit " NV_BUILD_COMMIT ")"; }

HRESULT UseOwnModules(unsigned needs, std::string *pNote, std::string *pWhy)
{
    pNote->clear();
    std::lock_guard<std::mutex> lock(g_registrationLock);
    return UseOwnModulesLocked(needs, pNote, pWhy);
}

std::vector<ModuleInUse> ModulesInUse()
{
    std::vector<ModuleInUse> modules;
    for (const CModuleClass &c : kClasses) {
        auto it = std::find_if(modules.begin(), modules.end(),
                               [&](const ModuleInUse &m) { return m.module == c.module; });
        if (it == modules.end()) {
            modules.push_back(ModuleInUse());
            it = modules.end() - 1;
            it->module = c.module;
        }
        it->classes += (it->classes.empty() ? "" : ", ") + std::string(c.what);
        const CModuleChoice choice = ChooseModule(c);
        if (it->path.empty()) {
            it->path = choice.useOwn ? choice.own : choice.hive;
            it->own = choice.useOwn;
        }
        if (choice.anotherBuild && it->hivePath.empty())
            it->hivePath = choice.hive;
    }
    // The system components: nvdshow.so beside the runtime library.
    ModuleInUse system;
    system.module = "nvdshow.so";
    system.classes = "system components";
    Dl_info info;
    void *anchor = dlsym(RTLD_DEFAULT, "CoCreateInstance");
    if (anchor && dladdr(anchor, &info) != 0 && info.dli_fname) {
        std::string runtime = RealPath(info.dli_fname);
        if (!runtime.empty()) {
            system.path = RealPath(runtime.substr(0, runtime.rfind('/')) + "/nvdshow.so");
            system.own = !system.path.empty(); // the runtime this program is linked with
        }
    }
    modules.push_back(system);
    for (ModuleInUse &m : modules) {
        if (!m.path.empty())
            m.version = ModuleVersion(m.path);
        if (!m.hivePath.empty())
            m.hiveVersion = ModuleVersion(m.hivePath);
    }
    return modules;
}

std::string HiveName()
{
    std::string path(NvRegGetHivePath(nullptr, 0), '\0');
    if (path.empty())
        return "the registry (no NV_REGISTRY and no home folder)";
    NvRegGetHivePath(path.data(), static_cast<DWORD>(path.size() + 1));
    return path;
}

std::string StudyBasePath(const std::string &study)
{
    static const char *const kExtensions[] = {".eeg", ".erd", ".etc", ".snc", ".ent"};
    for (const char *ext : kExtensions) {
        const std::string e = ext;
        if (study.size() > e.size() && study.compare(study.size() - e.size(), e.size(), e) == 0 &&
            study[study.size() - e.size() - 1] != '/')
            return study.substr(0, study.size() - e.size());
    }
    return study;
}

HRESULT PrepareModules(unsigned needs, std::string *pNote, std::string *pWhy)
{
    pNote->clear();
    std::lock_guard<std::mutex> lock(g_registrationLock);
    std::string own;
    HRESULT hr = UseOwnModulesLocked(needs, &own, pWhy);
    if (FAILED(hr)) {
        *pNote = own;
        return hr;
    }
    std::string registered, stale, what;
    for (size_t i = 0; i < std::size(kClasses) && SUCCEEDED(hr); ++i) {
        const CModuleClass &c = kClasses[i];
        if (!(needs & c.need) || (g_checked & (1u << i)))
            continue;
        const size_t before = registered.size();
        hr = EnsureClass(c, &registered, &stale, pWhy);
        if (SUCCEEDED(hr))
            g_checked |= 1u << i;
        if (registered.size() != before)
            what += (what.empty() ? "" : ", ") + std::string(c.what);
    }
    // What was registered is said also when a later class fails.
    if (!registered.empty())
        *pNote = (stale.empty() ? "not registered yet: the " + what
                                : "the " + what + " was registered as " + stale + ", which is gone") +
                 "; registered " + registered + " in " + HiveName();
    if (!own.empty())
        *pNote = pNote->empty() ? own : own + "; " + *pNote;
    return hr;
}

CStudyGraph::CStudyGraph() = default;

CStudyGraph::~CStudyGraph() { TearDown(); }

void CStudyGraph::TearDown()
{
    if (m_pControl)
        m_pControl->Stop();
    if (m_pGraph) {
        for (IBaseFilter *p : {m_pRenderer, m_pWriter, m_pAverage, m_pSource})
            if (p)
                m_pGraph->RemoveFilter(p);
    }
    m_pLast = nullptr;
    Release(m_pRenderer);
    Release(m_pWriter);
    Release(m_pAverage);
    Release(m_pSourceStamps);
    Release(m_pSource);
    Release(m_pEvents);
    Release(m_pControl);
    Release(m_pGraph);
}

HRESULT CStudyGraph::Fail(HRESULT hr, const std::string &what)
{
    m_error = m_study + ": " + what;
    return FAILED(hr) ? hr : E_FAIL;
}

HRESULT CStudyGraph::CreateFilter(REFCLSID clsid, LPCWSTR name, const char *what, IBaseFilter **ppFilter)
{
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  reinterpret_cast<void **>(ppFilter));
    if (FAILED(hr) || !*ppFilter)
        return Fail(hr, std::string("cannot create the ") + what + ": " + ErrorText(FAILED(hr) ? hr : E_FAIL));
    hr = m_pGraph->AddFilter(*ppFilter, name);
    if (FAILED(hr))
        return Fail(hr, std::string("cannot add the ") + what + " to the graph: " + ErrorText(hr));
    return S_OK;
}

HRESULT CStudyGraph::Connect(IBaseFilter *pFrom, IBaseFilter *pTo, const char *what)
{
    IPin *pOut = pFrom ? FindPin(pFrom, PINDIR_OUTPUT) : nullptr;
    IPin *pIn = FindPin(pTo, PINDIR_INPUT);
    HRESULT hr = pOut && pIn ? m_pGraph->ConnectDirect(pOut, pIn, nullptr) : E_UNEXPECTED;
    if (pOut)
        pOut->Release();
    if (pIn)
        pIn->Release();
    if (FAILED(hr))
        return Fail(hr, std::string("cannot connect ") + what + ": " + ErrorText(hr));
    m_pLast = pTo;
    return S_OK;
}

HRESULT CStudyGraph::Open(const std::string &study)
{
    m_study = study;
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                  reinterpret_cast<void **>(&m_pGraph));
    if (SUCCEEDED(hr))
        hr = m_pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void **>(&m_pControl));
    if (SUCCEEDED(hr))
        hr = m_pGraph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void **>(&m_pEvents));
    if (FAILED(hr))
        return Fail(hr, "cannot create a filter graph: " + ErrorText(hr));
    hr = CreateFilter(CLSID_NvLegacyFileSource, u"Norvane Legacy File Source", "study source filter", &m_pSource);
    if (FAILED(hr))
        return hr;
    IFileSourceFilter *pLoad = nullptr;
    INvFileSource *pInfo = nullptr;
    hr = m_pSource->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&pLoad));
    if (SUCCEEDED(hr))
        hr = m_pSource->QueryInterface(IID_INvFileSource, reinterpret_cast<void **>(&pInfo));
    if (SUCCEEDED(hr))
        hr = m_pSource->QueryInterface(IID_INvFilter, reinterpret_cast<void **>(&m_pSourceStamps));
    if (FAILED(hr)) {
        Release(pLoad);
        Release(pInfo);
        return Fail(hr, "the study source filter lacks one of its interfaces");
    }
    // The source drops whatever extension it is given; the study's own
    // header file keeps a base name with a dot in it whole.
    std::vector<OLECHAR> wide;
    if (!Widen(StudyBasePath(study) + ".eeg", &wide))
        hr = Fail(E_INVALIDARG, "the name has no wide form");
    else if (FAILED(hr = pLoad->Load(wide.data(), nullptr)))
        hr = Fail(hr, LoadError(study, hr));
    pLoad->Release();
    if (SUCCEEDED(hr)) {
        LONG channels = 0;
        pInfo->get_ChannelCount(&channels);
        pInfo->get_SampleCount(&m_facts.sampleCount);
        m_pSourceStamps->get_StartStamp(&m_facts.startStamp);
        m_pSourceStamps->get_EndStamp(&m_facts.endStamp);
        m_pSourceStamps->get_ZeroStamp(&m_facts.zeroStamp);
        for (LONG k = 0; k < channels; ++k) {
            BSTR label = nullptr;
            ChannelInfo c = {"channel " + std::to_string(k), GUID_NULL};
            if (SUCCEEDED(pInfo->GetChannelInfo(k, &label, &c.waveType)))
                c.label = Narrow(label);
            SysFreeString(label);
            m_facts.channels.push_back(c);
        }
        NvWaveFormat format = {};
        if (IPin *pOut = FindPin(m_pSource, PINDIR_OUTPUT)) {
            if (OfferedFormat(pOut, MEDIATYPE_NvWaveData, &format, sizeof format)) {
                m_facts.samplingRate = format.samplingRate;
                m_facts.hasCalibration = format.calibration != 0 && format.calibration != 0xFFFFFFFFu;
            }
            pOut->Release();
        }
        m_pLast = m_pSource;
        NoteLightsOffOutside();
    }
    pInfo->Release();
    return hr;
}

// A lights-off note before the first stamp or after the last would anchor
// the epoch grid outside the recording: the source's zero stamp becomes the
// start stamp, as without a note, and the user is told once.
void CStudyGraph::NoteLightsOffOutside()
{
    const LONG start = m_facts.startStamp, end = m_facts.endStamp, zero = m_facts.zeroStamp;
    if (end < start || (zero >= start && zero <= end) || FAILED(m_pSourceStamps->put_ZeroStamp(start)))
        return;
    m_facts.zeroStamp = start;
    const double rate = m_facts.samplingRate > 0 ? m_facts.samplingRate : 1.0;
    const double length = (static_cast<double>(end) - start + 1) / rate;
    const std::string where =
        zero < start ? Duration((static_cast<double>(start) - zero) / rate) + " before its start"
                     : Duration((static_cast<double>(zero) - start) / rate) + " after its start, in a recording of " +
                           Duration(length);
    m_notes.push_back(m_study + ": the lights-off note lies outside the recording (" + where +
                      "); the epochs are counted from the start of the recording");
}

HRESULT CStudyGraph::AddAverage(LONG epochSeconds, const std::vector<std::string> &chosen)
{
    if (!m_pLast)
        return Fail(E_UNEXPECTED, "no study is open");
    HRESULT hr = CreateFilter(CLSID_NvAverageFilter, u"Norvane Average Filter", "average filter", &m_pAverage);
    if (FAILED(hr))
        return hr;
    INvSummaryFilter *pSummary = nullptr;
    hr = m_pAverage->QueryInterface(IID_INvSummaryFilter, reinterpret_cast<void **>(&pSummary));
    if (FAILED(hr))
        return Fail(hr, "the average filter lacks its summary interface");
    hr = pSummary->put_EpochLength(epochSeconds);
    if (FAILED(hr)) {
        pSummary->Release();
        return Fail(hr, "the average filter refuses an epoch of " + std::to_string(epochSeconds) +
                            " seconds: " + ErrorText(hr));
    }
    std::vector<size_t> summarised;
    hr = ChooseChannels(chosen, &summarised);
    if (SUCCEEDED(hr))
        pSummary->ClearChannels();
    for (size_t i = 0; i < summarised.size() && SUCCEEDED(hr); ++i) {
        const size_t k = summarised[i];
        hr = pSummary->AddChannel(static_cast<LONG>(k), m_facts.channels[k].waveType);
        if (FAILED(hr))
            Fail(hr, "the average filter refuses channel " + std::to_string(k) + " (" + m_facts.channels[k].label +
                         "): " + ErrorText(hr));
    }
    pSummary->Release();
    if (FAILED(hr))
        return hr;
    hr = Connect(m_pLast, m_pAverage, "the study source filter to the average filter");
    if (FAILED(hr))
        return hr;
    IPin *pOut = FindPin(m_pAverage, PINDIR_OUTPUT);
    const bool offered = pOut && OfferedFormat(pOut, MEDIATYPE_NvSummaryData, &m_summaryFormat, sizeof m_summaryFormat);
    if (pOut)
        pOut->Release();
    if (!offered)
        return Fail(E_UNEXPECTED, "the average filter offers no summary data type");
    return S_OK;
}

// One channel of each summarised kind, in the study's channel order: the
// one a chosen label names, else the first; the others are named in the
// notes. Two summary sets of one kind would carry the same names, so the
// second could be neither stored nor told apart.
HRESULT CStudyGraph::ChooseChannels(const std::vector<std::string> &chosen, std::vector<size_t> *pSummarised)
{
    const std::vector<ChannelInfo> &channels = m_facts.channels;
    std::vector<std::string> kinds; // of each channel: its kind, or "" when not summarised
    for (const ChannelInfo &c : channels) {
        const char *kind = SummarisedKind(c.waveType);
        kinds.push_back(kind ? kind : "");
    }
    std::vector<size_t> picked; // a channel index per chosen label
    for (const std::string &label : chosen) {
        size_t k = 0;
        while (k < channels.size() && channels[k].label != label)
            ++k;
        if (k == channels.size()) {
            std::string labels;
            for (const ChannelInfo &c : channels)
                labels += (labels.empty() ? "" : ", ") + c.label;
            return Fail(E_INVALIDARG, "no channel is labelled \"" + label + "\"" +
                                          (labels.empty() ? std::string(" (the study has none)")
                                                          : " (its channels: " + labels + ")"));
        }
        if (kinds[k].empty())
            return Fail(E_INVALIDARG, "channel \"" + label +
                                          "\" is of no kind the average filter summarises (oxygen saturation, "
                                          "pulse rate, body position, CO2, pH)");
        for (size_t j : picked)
            if (j != k && kinds[j] == kinds[k])
                return Fail(E_INVALIDARG, "channels \"" + channels[j].label + "\" and \"" + label +
                                              "\" are both " + kinds[k] + "; one channel of each kind is summarised");
        picked.push_back(k);
    }
    std::vector<std::string> taken; // the kinds summarised so far
    for (size_t k = 0; k < channels.size(); ++k) {
        if (kinds[k].empty() || std::find(taken.begin(), taken.end(), kinds[k]) != taken.end())
            continue;
        size_t use = k;
        for (size_t j : picked)
            if (kinds[j] == kinds[k])
                use = j;
        taken.push_back(kinds[k]);
        pSummarised->push_back(use);
    }
    std::sort(pSummarised->begin(), pSummarised->end());
    for (size_t k = 0; k < channels.size(); ++k) {
        if (kinds[k].empty() || std::find(pSummarised->begin(), pSummarised->end(), k) != pSummarised->end())
            continue;
        size_t use = 0;
        while (kinds[(*pSummarised)[use]] != kinds[k])
            ++use;
        m_notes.push_back(m_study + ": channel \"" + channels[k].label + "\" is left out: \"" +
                          channels[(*pSummarised)[use]].label + "\" is the " + kinds[k] +
                          " channel summarised (one of each kind; --channel LABEL chooses)");
    }
    return S_OK;
}

HRESULT CStudyGraph::CheckSummaries()
{
    if (m_summaryFormat.recordCount <= 0)
        return Fail(E_FAIL, "no channel of the study is one the average filter summarises (oxygen saturation, "
                            "pulse rate, body position, CO2, pH)");
    if (!m_facts.hasCalibration)
        return Fail(E_FAIL, "the study has no header calibration, so the source streams no row to summarise");
    if (m_facts.endStamp <= m_facts.startStamp || m_summaryFormat.samplesPerEpoch <= 0)
        return Fail(E_FAIL, "the study holds no recorded span to summarise");
    return S_OK;
}

HRESULT CStudyGraph::AddWriter(const std::string &studyFileName, IEpochStore *pStore)
{
    if (!m_pLast)
        return Fail(E_UNEXPECTED, "no study is open");
    HRESULT hr = CreateFilter(CLSID_NvEpochFileWriter, u"Norvane Epoch File Writer", "epoch file writer", &m_pWriter);
    if (FAILED(hr))
        return hr;
    if (pStore) {
        IEpochFileWriter *pWriter = nullptr;
        hr = m_pWriter->QueryInterface(IID_IEpochFileWriter, reinterpret_cast<void **>(&pWriter));
        if (SUCCEEDED(hr)) {
            hr = pWriter->SetEpochStore(pStore);
            pWriter->Release();
        }
        if (FAILED(hr))
            return Fail(hr, "the epoch file writer does not take the epoch file: " + ErrorText(hr));
    }
    IFileSinkFilter2 *pSink = nullptr;
    hr = m_pWriter->QueryInterface(IID_IFileSinkFilter2, reinterpret_cast<void **>(&pSink));
    if (FAILED(hr))
        return Fail(hr, "the epoch file writer lacks its file interface");
    std::vector<OLECHAR> wide;
    if (!Widen(studyFileName, &wide))
        hr = Fail(E_INVALIDARG, "the epoch file name has no wide form");
    else if (FAILED(hr = pSink->SetFileName(wide.data(), nullptr)))
        hr = Fail(hr, "cannot open or create the epoch file: " + ErrorText(hr));
    pSink->Release();
    if (FAILED(hr))
        return hr;
    return Connect(m_pLast, m_pWriter, "the average filter to the epoch file writer");
}

HRESULT CStudyGraph::Render(IBaseFilter *pRenderer, LPCWSTR name)
{
    if (!m_pLast)
        return Fail(E_UNEXPECTED, "no study is open");
    pRenderer->AddRef();
    m_pRenderer = pRenderer;
    HRESULT hr = m_pGraph->AddFilter(pRenderer, name);
    if (FAILED(hr))
        return Fail(hr, "cannot add the renderer to the graph: " + ErrorText(hr));
    return Connect(m_pLast, pRenderer, "the renderer");
}

HRESULT CStudyGraph::Run(const std::function<void(LONG current)> &progress, DWORD intervalMs)
{
    if (!m_pControl)
        return Fail(E_UNEXPECTED, "no study is open");
    HRESULT hr = m_pControl->Run();
    LONG completion = 0;
    while (SUCCEEDED(hr)) {
        hr = m_pEvents->WaitForCompletion(progress ? static_cast<LONG>(intervalMs) : -1, &completion);
        if (hr != E_ABORT)
            break;
        LONG current = 0;
        m_pSourceStamps->get_CurrentStamp(&current);
        progress(current);
        hr = S_OK;
    }
    const HRESULT hrRun = hr;
    m_pControl->Stop();
    // Every event the run queued; an abort carries the failure.
    HRESULT hrAbort = S_OK;
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    while (m_pEvents->GetEvent(&code, &p1, &p2, 0) == S_OK) {
        if ((code == EC_ERRORABORT || code == EC_USERABORT) && SUCCEEDED(hrAbort))
            hrAbort = FAILED(static_cast<HRESULT>(p1)) ? static_cast<HRESULT>(p1) : E_FAIL;
        m_pEvents->FreeEventParams(code, p1, p2);
    }
    if (FAILED(hrRun))
        return Fail(hrRun, "the graph did not run: " + ErrorText(hrRun));
    if (FAILED(hrAbort) || completion == EC_ERRORABORT || completion == EC_USERABORT) {
        m_hrAbort = FAILED(hrAbort) ? hrAbort : E_FAIL;
        return Fail(m_hrAbort, "the stream was aborted: " + ErrorText(m_hrAbort));
    }
    if (m_pWriter) {
        // The stop committed already; its result does not reach the host,
        // so commit once more and look at the result.
        IEpochFileWriter *pWriter = nullptr;
        hr = m_pWriter->QueryInterface(IID_IEpochFileWriter, reinterpret_cast<void **>(&pWriter));
        if (SUCCEEDED(hr)) {
            hr = pWriter->Commit();
            pWriter->Release();
        }
        if (FAILED(hr)) {
            // The epoch file component's own words, without a code.
            std::string words = NvEpochFileErrorText(hr);
            if (!words.empty() && words.back() == '.')
                words.pop_back();
            if (!words.empty() && words[0] >= 'A' && words[0] <= 'Z')
                words[0] = static_cast<char>(words[0] - 'A' + 'a');
            return Fail(hr, "cannot save the epoch file: " + words);
        }
    }
    return S_OK;
}

} // namespace nvhost
