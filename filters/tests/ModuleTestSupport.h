// Helpers of the module-level tests: nvfilters.so loaded once per process
// as a host loads it (dlopen, entry points by name), calls by vtable slot,
// and a temporary registry hive per test.
#ifndef NV_FILTERS_TESTS_MODULETESTSUPPORT_H
#define NV_FILTERS_TESTS_MODULETESTSUPPORT_H

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <winreg.h>
#include <strmif.h>
#include <nvfilterenum.h>

#include "NvGuids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

struct FilterModule {
    HRESULT (*DllGetClassObject)(REFCLSID, REFIID, void **);
    HRESULT (*DllCanUnloadNow)();
    HRESULT (*DllRegisterServer)();
    HRESULT (*DllUnregisterServer)();
    std::string path; // absolute path of the loaded file
};

// nvfilters.so, loaded on first use and kept loaded.
const FilterModule &Module();

// A method of an interface by its slot (0 QueryInterface, 1 AddRef, 2 Release).
template <class R = HRESULT, class... A> R CallSlot(void *pItf, int slot, A... args)
{
    using Fn = R (*)(void *, A...);
    void **vtbl = *static_cast<void ***>(pItf);
    return reinterpret_cast<Fn>(vtbl[slot])(pItf, args...);
}
inline ULONG ReleaseSlot(void *pItf) { return CallSlot<ULONG>(pItf, 2); }

// One filter of the module, created through its class factory for IBaseFilter.
IBaseFilter *CreateFilter(REFCLSID clsid);

// NV_REGISTRY points at a fresh temporary hive file for the test's lifetime.
class TempHiveTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;
    std::string HiveText() const;
    std::string m_hivePath;
};

// "{XXXXXXXX-...}" of a GUID.
std::string GuidText(REFGUID guid);
// A string value from the registry, or nothing (empty optional as bool false).
bool ReadRegString(HKEY root, const std::string &key, const char *value, std::string *out);
bool KeyExists(HKEY root, const std::string &key);

struct ListedFilter {
    CLSID clsid;
    std::string name;
    DWORD merit;
};
// The analysis category's filters as the filter enumerator lists them (COM
// must be initialised on the thread).
std::vector<ListedFilter> ListAnalysisCategory();

#endif
