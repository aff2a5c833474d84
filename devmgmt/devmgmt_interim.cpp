// Interim form of the device-management models and of the factory
// information start-up (see devmgmt_interim.h); the two schedule models are
// the system module's own (system_schedule.cpp), registered here in their
// place of the model order.
#include "devmgmt/devmgmt_interim.h"
#include "devmgmt/app_component.h"
#include "devmgmt/system.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/facinfo/facinfo.h"
#include "core/flash/flash.h"
#include "core/models/model_desc.h"
#include "core/models/models.h"
#include "core/models/models_internal.h"
#include "platform/utils.h"

#define ZMPD_LOG(level, ...) msg_debug(0, 18, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

int mactool_interim_init()
{
    // A result of 1 (no usable record, defaults kept) still counts as a successful init; only a
    // failure to read or write the store sections fails the module.
    return factory_info_load() < 0 ? -1 : 0;
}

// The factory information is in the store before any module starts.
const ds_module_desc k_mactool = {
    .name = "mactool",
    .init = mactool_interim_init,
    .check = nullptr,
    .reload = nullptr,
    .start = nullptr,
    .stop = nullptr,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = 0,
    .watches = nullptr,
};


// "AA-BB-CC-DD-EE-FF" (or with ':').
bool parse_mac(const char *text, uint8_t mac[6])
{
    // Six pairs of digits and five separators make 17 characters, which keeps each index below
    // inside the text.
    if (std::strlen(text) != 17)
        return false;
    for (int i = 0; i < 6; i++) {
        const char *p = text + 3 * i;
        int hi = hex_digit_value((unsigned char)(p[0])), lo = hex_digit_value((unsigned char)(p[1]));
        // Each separator is checked by itself, and the last pair has none to check. On failure mac
        // may be partly filled, so callers use it only after a true result.
        if (hi < 0 || lo < 0 || (i < 5 && p[2] != '-' && p[2] != ':'))
            return false;
        // The digits '1' and 'A' give 1 << 4 | 10, which is 0x1A.
        mac[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

bool all_bytes(const uint8_t *p, size_t n, uint8_t v)
{
    for (size_t i = 0; i < n; i++) {
        if (p[i] != v)
            return false;
    }
    return true;
}

} // namespace

extern "C" void devmgmt_interim_register(void)
{
    upgrade_register();
    app_component_register();
    // The two schedules of the system module, with their checks and hooks.
    auto_upgrade_register();
    timing_reboot_register();
    models_register_module("mactool", &k_mactool);
}

extern "C" int factory_info_load(void)
{
    ZtManageInfo info;
    DeviceBasicInfo basic;
    // Both sections are read whole first, because they are written back whole: whatever the record
    // does not replace keeps its present value. ds_read gives 0 on failure.
    if (ds_read(ZT_MANAGE_INFO_PATH, &info, sizeof info) == 0 ||
        ds_read(DEVICE_INFO_BASIC_PATH, &basic, sizeof basic) == 0) {
        ZMPD_LOG(3, "[ZMPD]read factory info sections failed.");
        return -1;
    }
    ZMPD_LOG(1, "[ZMPD]ds factory info init.");
    uint32_t psize = flash_get_factory_info_size();
    std::vector<uint8_t> rec(psize);
    char text[64];
    // A record that does not even give its MAC is not the device's: the
    // identity of the default configuration stays.
    if (psize == 0 || flash_read_factory_info(rec.data(), psize) != 0 ||
        facinfo_record_get(rec.data(), psize, "mac:", text, sizeof text) != 0) {
        ZMPD_LOG(2, "[ZMPD]factory info not valid, default identity kept.");
        return 1;
    }
    uint8_t mac[6];
    // A MAC that does not parse, or is all FF or all 00, leaves the default MAC in both sections,
    // while the other fields are still taken from the record.
    if (parse_mac(text, mac) && !all_bytes(mac, 6, 0xFF) && !all_bytes(mac, 6, 0x00)) {
        std::memcpy(info.mac, mac, 6);
        std::memcpy(basic.mac, mac, 6);
    }
    // Pairs each token of the record with its destination in info; a new text field needs only a
    // new row, as the loop below does the rest.
    struct {
        const char *token;
        char *field;
        size_t size;
    } fields[] = {
        {"pin:", info.pin, sizeof info.pin},
        {"devId:", info.dev_id, sizeof info.dev_id},
        {"hwId:", info.hw_id, sizeof info.hw_id},
        {"flashSign:", info.flash_sign, sizeof info.flash_sign},
        {"hwIdDes:", info.hw_id_des, sizeof info.hw_id_des},
        {"hwVer:", info.hw_ver, sizeof info.hw_ver},
        {"devName:", info.dev_name, sizeof info.dev_name},
        {"QRCode:", info.qr_code, sizeof info.qr_code},
        {"testInfo:", info.test_info, sizeof info.test_info},
        {"focalLength:", info.focal_length, sizeof info.focal_length},
        {"oemId:", info.oem_id, sizeof info.oem_id},
        {"region:", info.region, sizeof info.region},
        {"lensName:", info.lens_name, sizeof info.lens_name},
    };
    for (auto &f : fields) {
        // The value goes to a zeroed temporary of the field's size, so a failed lookup cannot
        // damage the default in the field.
        std::vector<char> value(f.size);
        if (facinfo_record_get(rec.data(), psize, f.token, value.data(), value.size()) != 0)
            continue;   // the default stays
        // Clearing first removes the tail of a longer default: "XY" copied over "ABCDEF" would
        // otherwise read "XYCDEF". Copying at most size - 1 bytes keeps the final zero.
        std::memset(f.field, 0, f.size);
        std::memcpy(f.field, value.data(), strnlen(value.data(), f.size - 1));
    }
    // Done after the loop so that the barcode follows the final qr_code, whether that came from
    // the record or is still the default.
    std::memset(basic.barcode, 0, sizeof basic.barcode);
    std::memcpy(basic.barcode, info.qr_code, strnlen(info.qr_code, sizeof info.qr_code - 1));
    // ds_write gives 0 on failure, and the second section is not tried when the first one fails.
    if (ds_write(ZT_MANAGE_INFO_PATH, &info, sizeof info) == 0 ||
        ds_write(DEVICE_INFO_BASIC_PATH, &basic, sizeof basic) == 0) {
        ZMPD_LOG(3, "[ZMPD]write factory info sections failed.");
        return -1;
    }
    ZMPD_LOG(1, "[ZMPD]ds factory info init over.");
    return 0;
}
