/* A C program that uses the platform as a Windows program would: it
 * registers the test server (path in argv[1]) in the hive that NV_REGISTRY
 * names, creates its object through CoCreateInstance, formats E_FAIL's text
 * through FormatMessageA and reads back a registry value it wrote.
 * Exit code 0 when everything worked; each failure prints a line. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "test_server.h"

static const CLSID CLSID_TestObject = NV_TEST_CLSID_INIT;
static const IID IID_ITestObject = NV_TEST_IID_INIT;

static int g_failures = 0;

static void Check(int ok, const char *what)
{
    if (!ok) {
        printf("FAILED: %s\n", what);
        ++g_failures;
    }
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        printf("usage: %s <test server module>\n", argv[0]);
        return 2;
    }
    const char *server = argv[1];

    /* Register the server: CLSID\{clsid}\InprocServer32 = module path. */
    OLECHAR wclsid[39];
    char clsid[39], sub[128];
    int i;
    Check(StringFromGUID2(&CLSID_TestObject, wclsid, 39) == 39, "StringFromGUID2");
    for (i = 0; i < 39; ++i)
        clsid[i] = (char)wclsid[i];
    snprintf(sub, sizeof sub, "CLSID\\%s\\InprocServer32", clsid);
    HKEY hKey = NULL;
    Check(RegCreateKeyExA(HKEY_CLASSES_ROOT, sub, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &hKey, NULL) == ERROR_SUCCESS,
          "RegCreateKeyExA");
    Check(RegSetValueExA(hKey, NULL, 0, REG_SZ, (const BYTE *)server, (DWORD)strlen(server) + 1) == ERROR_SUCCESS,
          "RegSetValueExA");
    RegCloseKey(hKey);

    /* Read the value back through a new handle. */
    char buf[4096];
    DWORD cb = sizeof buf, type = 0;
    Check(RegOpenKeyExA(HKEY_CLASSES_ROOT, sub, 0, KEY_READ, &hKey) == ERROR_SUCCESS, "RegOpenKeyExA");
    Check(RegQueryValueExA(hKey, NULL, NULL, &type, (LPBYTE)buf, &cb) == ERROR_SUCCESS, "RegQueryValueExA");
    Check(type == REG_SZ && cb == strlen(server) + 1 && strcmp(buf, server) == 0, "value read back");
    RegCloseKey(hKey);

    /* Create the object. */
    Check(CoInitialize(NULL) == S_OK, "CoInitialize");
    ITestObject *pObject = NULL;
    HRESULT hr = CoCreateInstance(&CLSID_TestObject, NULL, 7, &IID_ITestObject, (void **)&pObject);
    Check(hr == S_OK && pObject != NULL, "CoCreateInstance");
    if (pObject) {
        LONG value = 0;
        Check(pObject->lpVtbl->GetValue(pObject, &value) == S_OK && value == NV_TEST_VALUE, "GetValue");
        pObject->lpVtbl->Release(pObject);
    }
    CoFreeUnusedLibraries();
    CoUninitialize();

    /* E_FAIL's system text. */
    LPSTR text = NULL;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             NULL, (DWORD)E_FAIL, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), (LPSTR)&text, 0, NULL);
    Check(n > 2 && text != NULL && text[n - 1] == '\n', "FormatMessageA(E_FAIL)");
    if (text) {
        printf("E_FAIL: %s", text);
        LocalFree(text);
    }

    RegDeleteTreeA(HKEY_CLASSES_ROOT, "CLSID");
    if (g_failures == 0)
        printf("all checks passed\n");
    return g_failures == 0 ? 0 : 1;
}
