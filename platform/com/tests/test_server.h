// The interface and class of the tiny in-process test server
// (test_server.cpp, built as nvcomtestserver.so). Shared by the server and
// the tests that create it; C and C++.
#ifndef NV_COM_TEST_SERVER_H
#define NV_COM_TEST_SERVER_H

#include <objbase.h>

// CLSID of the test object: {6E0A1F3C-52B4-4D8E-9C17-0B2A8F3D4E51}
#define NV_TEST_CLSID_INIT {0x6E0A1F3C, 0x52B4, 0x4D8E, {0x9C, 0x17, 0x0B, 0x2A, 0x8F, 0x3D, 0x4E, 0x51}}
// IID of ITestObject: {6E0A1F3D-52B4-4D8E-9C17-0B2A8F3D4E51}
#define NV_TEST_IID_INIT {0x6E0A1F3D, 0x52B4, 0x4D8E, {0x9C, 0x17, 0x0B, 0x2A, 0x8F, 0x3D, 0x4E, 0x51}}

// The value GetValue reports.
#define NV_TEST_VALUE 42

#ifdef __cplusplus
struct ITestObject : public IUnknown {
    // NV_TEST_VALUE, plus 1000 once the object was put into its running state.
    STDMETHOD(GetValue)(LONG *pValue) = 0;
};
#else
typedef struct ITestObject ITestObject;
typedef struct ITestObjectVtbl {
    HRESULT (*QueryInterface)(ITestObject *This, REFIID riid, void **ppvObject);
    ULONG (*AddRef)(ITestObject *This);
    ULONG (*Release)(ITestObject *This);
    HRESULT (*GetValue)(ITestObject *This, LONG *pValue);
} ITestObjectVtbl;
struct ITestObject {
    const ITestObjectVtbl *lpVtbl;
};
#endif

#endif
