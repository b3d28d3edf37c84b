/* The registry. The hive is one text file in the registry editor's export
 * format, at the path that NV_REGISTRY names (read at every call), else
 * $XDG_CONFIG_HOME/norvane/registry.reg, else ~/.config/norvane/registry.reg.
 * Every change is written to a temporary file and renamed over the hive
 * under an advisory lock. A hive that cannot be parsed makes every call fail
 * with ERROR_REGISTRY_CORRUPT and is never overwritten.
 * Results are Win32 error numbers. Exported from libnvplatform.so; any thread. */
#ifndef NV_WINREG_H
#define NV_WINREG_H

#include "windef.h"
#include "winerror.h"

/* The predefined keys with their Windows handle values (sign-extended). */
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11

#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_OPTION_VOLATILE 0x00000001L
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_EXECUTE 0x20019
#define KEY_ALL_ACCESS 0xF003F

NV_BEGIN_C

WINADVAPI LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                                  REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                  PHKEY phkResult, LPDWORD lpdwDisposition);
WINADVAPI LSTATUS RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult);
WINADVAPI LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
WINADVAPI LSTATUS RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult);
WINADVAPI LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE *lpData,
                                 DWORD cbData);
WINADVAPI LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                   LPBYTE lpData, LPDWORD lpcbData);
WINADVAPI LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                                LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);
WINADVAPI LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                                LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
/* Deletes a key that has no subkeys (ERROR_ACCESS_DENIED otherwise, as on Windows). */
WINADVAPI LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
/* Deletes a key with everything below it. */
WINADVAPI LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey);
WINADVAPI LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
WINADVAPI LSTATUS RegCloseKey(HKEY hKey);

/* Our own: holds the hive's change lock from Begin to End, so that every
 * change this process makes in between is one change to other processes
 * (a module's registration, for instance: nvregsvr wraps DllRegisterServer
 * in it). Calls nest; other processes' changes wait until the last End.
 * ERROR_NOT_LOCKED from End without Begin. */
WINADVAPI LSTATUS NvRegBeginExclusive(void);
WINADVAPI LSTATUS NvRegEndExclusive(void);

/* The hive file the registry uses: NV_REGISTRY when set, else
 * $XDG_CONFIG_HOME/norvane/registry.reg when that is an absolute path, else
 * ~/.config/norvane/registry.reg of the home folder (HOME, else the user
 * database). Copies it, cut to cchBuffer - 1 characters and terminated, when
 * cchBuffer > 0; returns its whole length, 0 when there is no home folder. */
WINADVAPI DWORD NvRegGetHivePath(LPSTR lpBuffer, DWORD cchBuffer);

NV_END_C

#endif /* NV_WINREG_H */
