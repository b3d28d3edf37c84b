// The catalogue of nvdshow.so: the system components by CLSID.
#include "system.h"

CFactoryTemplate g_Templates[] = {
    {u"Filter Graph", &CLSID_FilterGraph, CreateFilterGraph, nullptr, nullptr},
    {u"Filter Mapper2", &CLSID_FilterMapper2, CreateFilterMapper, nullptr, nullptr},
    {u"Filter Mapper", &CLSID_FilterMapper, CreateFilterMapper, nullptr, nullptr},
    {u"Memory Allocator", &CLSID_MemoryAllocator, CMemAllocator::CreateInstance, nullptr, nullptr},
    {u"System Clock", &CLSID_SystemClock, CreateSystemClock, nullptr, nullptr},
    {u"Filter Enumerator", &CLSID_NvFilterEnumerator, CreateFilterEnumerator, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

// The runtime serves these classes without registry entries: nothing to write.
NV_KIT_EXPORT HRESULT STDAPICALLTYPE DllRegisterServer() { return S_OK; }
NV_KIT_EXPORT HRESULT STDAPICALLTYPE DllUnregisterServer() { return S_OK; }
