// The event slot reader and printer over 80-byte slots.
#include <cstddef>
#include <cstdint>

#include "storage/card/stg_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (size_t off = 0; off + STM_EVENT_ENTRY_SIZE <= size; off += STM_EVENT_ENTRY_SIZE) {
        event_entry e;
        int r = stm_parse_event_slot(data + off, &e);
        char line[256];
        stm_event_entry_format(&e, line, sizeof line);
        if (r == 0) {
            // A slot that passed its check comes back as the same bytes.
            uint8_t img[STM_EVENT_ENTRY_SIZE];
            stm_event_entry_to_card(&e, img);
            for (size_t i = 0; i < sizeof img; i++)
                if (img[i] != data[off + i])
                    __builtin_trap();
        }
    }
    return 0;
}
