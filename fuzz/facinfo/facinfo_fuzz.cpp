// The factory-information record as read from flash: every reader over the
// raw bytes, and the repair, whose result must always be a signed record.
#include "core/facinfo/facinfo.h"
#include "platform/msg.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {

const char *kTokens[] = {"mac:", "pin:", "devId:", "hwId:", "devName:", "ffsDevCert:", "lensName:", "codecType:", "x"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = [] { return msg_set_debug_level(0, 99) == 0; }();
    (void)quiet;

    char small[8], large[8192];
    for (const char *t : kTokens) {
        facinfo_record_get(data, size, t, small, sizeof small);
        facinfo_record_get(data, size, t, large, sizeof large);
        zmp_read_qel_flash(small, sizeof small, t, data, size);
        zmp_read_qel_flash(large, sizeof large, t, data, size);
    }
    if (size >= 4) {
        flash_check_md5(data + 4, size - 4);
    }

    std::vector<uint8_t> rec(data, data + size);
    if (write_default_val(rec.empty() ? nullptr : rec.data(), rec.size()) == 0) {
        if (rec.size() < FACINFO_OVERHEAD || memcmp(rec.data(), FACINFO_MAGIC, 4) != 0 ||
            flash_check_md5(rec.data() + 4, rec.size() - 4) != 0)
            abort();
        // Repairing a repaired record always succeeds and changes no value.
        std::vector<uint8_t> again = rec;
        if (write_default_val(again.data(), again.size()) != 0)
            abort();
        for (const char *t : kTokens) {
            char a[64], b[64];
            int ra = facinfo_record_get(rec.data(), rec.size(), t, a, sizeof a);
            int rb = facinfo_record_get(again.data(), again.size(), t, b, sizeof b);
            if (ra != rb || (ra == 0 && strcmp(a, b) != 0))
                abort();
        }
    }
    return 0;
}
