// Feeds arbitrary bytes to a loading archive over a memory file: the first
// byte picks the buffer size, the rest is read as a sequence of strings,
// numbers and text lines until the data runs out. Every failure must be a
// framework exception, never a crash or an over-read.
#include <afx.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const int bufSize = 1 + data[0] % 64;
    CMemFile mem(const_cast<BYTE *>(data + 1), (UINT)(size - 1));
    try {
        CArchive ar(&mem, CArchive::load, bufSize);
        for (int step = 0;; ++step) {
            CString s;
            DWORD d;
            double v;
            switch (step % 4) {
            case 0: ar >> s; break;
            case 1: ar >> d; break;
            case 2: ar >> v; break;
            default:
                if (!ar.ReadString(s))
                    return 0;
                break;
            }
        }
    } catch (CException *e) {
        e->Delete();
    }
    return 0;
}
