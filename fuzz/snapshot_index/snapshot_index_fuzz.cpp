// The detection-snapshot index's readers: [mode byte][bytes].
//   mode 0: an overview (the first 48 bytes at most) followed by a day file
//           image: the overview parse, then the records from the first to
//           the current slot;
//   mode 1: records: each 16 bytes read and written back unchanged;
//   mode 2: a day directory name (the bytes up to the first zero).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "storage/record/snapshot_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0] % 3;
    const uint8_t *in = data + 1;
    const size_t len = size - 1;
    if (mode == 0) {
        const size_t olen = len < SNAP_OVERVIEW_SIZE ? len : SNAP_OVERVIEW_SIZE;
        SnapOverview o;
        if (snapshot_overview_from_bytes(in, olen, &o) != 0)
            return 0;
        if (o.first < -1 || o.first >= SNAP_DAY_RECORDS || o.current < -1 || o.current >= SNAP_DAY_RECORDS)
            __builtin_trap();
        std::vector<SnapRecord> out(SNAP_DAY_RECORDS);
        int n = snapshot_day_records(&o, in + olen, len - olen, out.data(), SNAP_DAY_RECORDS);
        if (n > SNAP_DAY_RECORDS)
            __builtin_trap();
        uint8_t back[SNAP_OVERVIEW_SIZE];
        snapshot_overview_to_bytes(&o, back);
        if (memcmp(back, in, 10) != 0 || memcmp(back + 12, in + 12, 8) != 0)
            __builtin_trap();
    } else if (mode == 1) {
        for (size_t off = 0; off + SNAP_RECORD_SIZE <= len; off += SNAP_RECORD_SIZE) {
            SnapRecord r;
            snapshot_record_from_bytes(in + off, &r);
            uint8_t back[SNAP_RECORD_SIZE];
            snapshot_record_to_bytes(&r, back);
            if (memcmp(back, in + off, SNAP_RECORD_SIZE) != 0)
                __builtin_trap();
            char dir[32];
            if (snapshot_hour_dir(r.start, dir, sizeof dir) == 0 && strlen(dir) != 12)
                __builtin_trap();
            (void)snapshot_pack_time(r.start);
        }
    } else {
        std::string name(reinterpret_cast<const char *>(in), strnlen(reinterpret_cast<const char *>(in), len));
        uint32_t v = 0;
        int k = snapshot_day_dir_name(name.c_str(), &v);
        if (k == 1 && (name.size() != 8 || v > 99999999u))
            __builtin_trap();
    }
    return 0;
}
