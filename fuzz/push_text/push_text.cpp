// The alarm push text of 0x5003, as save_msg takes it apart: a leading "F"
// picks the record-only forms (the plain one and the alarm-bit array), any
// other text the plain form and then the event document. The schedule
// evaluator gets the first 16 bytes as a schedule text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cloud/cloud_iot_push.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    const uint32_t len = static_cast<uint32_t>(size);
    push_request r{};
    if (size > 0 && text[0] == 'F') {
        if (parse_msg_buf(text + 1, len - 1, &r) != 0)
            parse_msg_bits_buf(text + 1, len - 1, &r);
    } else if (parse_msg_buf(text, len, &r) == 0) {
        char *doc = build_event_payload(&r, "DEV", "zone", size & 1);
        std::free(doc);
    }
    char out[33];
    push_last_alarm_type(r.msg_type, r.sub_type, out, sizeof out);
    char plan[17] = {};
    std::memcpy(plan, data, size < 16 ? size : 16);
    struct tm now{};
    now.tm_wday = static_cast<int>(size % 9) - 1;
    now.tm_hour = static_cast<int>(size % 24);
    push_plan_inside(1, plan, &now);
    return 0;
}
