// Any bytes: the reader must not crash or read past them, and whatever it
// accepts must write back to a text that reads as an equal tree.

#include <Item.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    std::unique_ptr<char[]> exact(new char[size ? size : 1]);
    memcpy(exact.get(), data, size);
    CKeyTree tree;
    if (!tree.FromString(exact.get(), static_cast<int>(size))) {
        if (tree.GetCount() != 0)
            abort();
        return 0;
    }
    std::string text;
    if (!tree.ToText(text))
        abort();
    CKeyTree back;
    if (!back.FromString(text.data(), static_cast<int>(text.size())) || !back.IsEqual(tree))
        abort();
    return 0;
}
