// Feeds arbitrary bytes to the notes parser and walks whatever loads.
#include "NoteManager.h"

#include <Item.h>

#include <climits>
#include <cstdint>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (BOOL hide : {FALSE, TRUE}) {
        CNoteManager manager;
        manager.m_bHideDeleted = hide;
        if (!manager.LoadFromMemory(data, size))
            continue;
        CNoteFilter filter("", "Data.Lights_On/Off", 0);
        for (CNoteMapIterator it(&manager, INT32_MIN, INT32_MAX, &filter, 1); !it.IsEOF(); it.Next()) {
            INote *note = it.GetCurrent();
            CItem *item = note->GetItem("Data.Lights_On/Off");
            (void)(item != nullptr ? item->AsCStr("Lights Off") : note->GetText());
        }
    }
    return 0;
}
