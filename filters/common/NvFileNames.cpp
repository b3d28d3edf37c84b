// The file names the module's file filters take and hand back.
#include "NvFileNames.h"

#include <nvcrt.h>

#include <cstring>
#include <vector>

// Converts names between the filters' UTF-16 form and what others need: an ANSI path beside a
// given file, or a copy in task memory that the caller frees with CoTaskMemFree.
HRESULT NvSiblingPath(LPCOLESTR pszFileName, const char *pszExtension, CString &path)
{
    // The length -1 counts the terminator too, so even an empty name gives 1 and ansi ends
    // terminated for the split.
    const int n = WideCharToMultiByte(CP_ACP, 0, pszFileName, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return E_INVALIDARG;
    std::vector<char> ansi(static_cast<size_t>(n));
    if (WideCharToMultiByte(CP_ACP, 0, pszFileName, -1, ansi.data(), n, nullptr, nullptr) <= 0)
        return E_INVALIDARG;
    char drive[_MAX_DRIVE], dir[_MAX_DIR], fname[_MAX_FNAME], ext[_MAX_EXT];
    if (_splitpath_s(ansi.data(), drive, sizeof drive, dir, sizeof dir, fname, sizeof fname, ext, sizeof ext) != 0)
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    path = CString(drive) + dir + fname + pszExtension;
    return S_OK;
}

HRESULT NvCopyFileName(const std::u16string &name, LPOLESTR *ppszFileName)
{
    *ppszFileName = nullptr;
    if (name.empty())
        return S_OK;
    // Room for the terminator as well: a 5-character name takes 6 * 2 = 12 bytes.
    const size_t cb = (name.size() + 1) * sizeof(OLECHAR);
    auto *pCopy = static_cast<LPOLESTR>(CoTaskMemAlloc(cb));
    if (!pCopy)
        return E_OUTOFMEMORY;
    std::memcpy(pCopy, name.c_str(), cb);
    *ppszFileName = pCopy;
    return S_OK;
}
