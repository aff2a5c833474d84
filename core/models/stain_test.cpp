// The factory's stain-test station: the one device whose MAC address marks a
// unit under the stain test (its picture settings stay untouched and its
// main stream bit rate pinned, so picture defects show the same way on every
// unit). The address is product data (docs/product-data.md).
#include <cstring>

#include "core/models/models.h"
#include "platform/msg.h"

namespace {

const uint8_t k_stain_test_mac[6] = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x01};

} // namespace

extern "C" const uint8_t *stain_test_station_mac(void)
{
    return k_stain_test_mac;
}

extern "C" int stain_test_needed(const char *fail_text, int log_module, int log_submodule, int level)
{
    ZtManageInfo info;
    if (ds_read(ZT_MANAGE_INFO_PATH, &info, sizeof info) != static_cast<int>(sizeof info)) {
        if (fail_text)
            msg_debug(log_module, log_submodule, level, "is_stain_test_needed", __LINE__, "%s", fail_text);
        return 0;
    }
    return std::memcmp(info.mac, k_stain_test_mac, sizeof k_stain_test_mac) == 0 ? 1 : 0;
}
