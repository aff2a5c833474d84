// Payloads of the messages MacTool takes from other processes: screen-test
// results (0x9002), intermediate results (0x9003) and GPIO events (40).
// Byte 0 picks the message; then a read of the screen test and of the
// button flag shows what was kept.
#include <cstdint>
#include <vector>

#include "fuzz/zmp_stream/zmp_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (zmp_fuzz::setup("/tmp/orva-fuzz-mtmsg-XXXXXX"), true);
    (void)ready;
    if (size < 1)
        return 0;
    const uint8_t *p = size > 1 ? data + 1 : nullptr;
    uint32_t len = static_cast<uint32_t>(size - 1);
    switch (data[0] % 3) {
    case 0: mactool_screen_result_handle(MSG_SCREEN_TEST_RESULT, p, len); break;
    case 1: mactool_screen_state_handle(MSG_SCREEN_TEST_STATE, p, len); break;
    default: mactool_gpio_handle(40, p, len); break;
    }
    std::vector<uint8_t> out(ZMP_BUF_SIZE);
    fill_mt_tlv_data(88, out.data());
    fill_mt_tlv_data(79, out.data());
    return 0;
}
