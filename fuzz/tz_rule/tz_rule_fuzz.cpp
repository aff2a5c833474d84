// The zone rule of "/tmp/TZ" (written from the cloud's daylight-saving
// answer): parsed, then every offset and local-time conversion of a few
// instants around the rule's changes, which must end without a fault.
#include "platform/orva_tz.h"

#include <stddef.h>
#include <stdint.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    orva_tz_rule r;
    orva_tz_parse(reinterpret_cast<const char *>(data), size, &r);
    const int64_t instants[] = {0, 1704067200, 1711846800, 1729990800, -2208988800LL, 4102444800LL,
                                253402300799LL};
    for (int64_t t : instants) {
        int dst = 0;
        int32_t east = orva_tz_offset_at(&r, t, &dst);
        orva_tz_local_to_utc(&r, t + east, dst);
        orva_tz_local_to_utc(&r, t + east, -1);
    }
    return 0;
}
