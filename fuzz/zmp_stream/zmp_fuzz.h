// The camera root of the factory-line fuzz targets: a store with the
// product's defaults (root's credential among them), a factory record and
// an ISP partition, the three applications registered, and a network
// namespace of its own so that a TFTP transfer reaches nobody. Device
// programs the tools run are absent from the root (they answer 127);
// operation 6 is counted, not a reboot.
#pragma once

#include <sched.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/models.h"
#include "core/datastore/ds_config.h"
#include "core/flash/flash.h"
#include "core/models/models.h"
#include "core/sslapi/sslapi.h"
#include "devmgmt/factory/mactool.h"
#include "devmgmt/factory/mactool_module.h"
#include "devmgmt/factory/script_tool.h"
#include "devmgmt/factory/wireless_tool.h"
#include "devmgmt/factory/zmpd.h"
#include "fuzz/ds_request/ds_fuzz_root.h"

namespace zmp_fuzz {

inline int g_reboots;
inline void count_reboot() { g_reboots++; }
inline int sink(const uint8_t *, int len) { return len; }

// Registers the factory modules beside the shared models (their init and
// start are called here, not by the start sequence).
inline void setup(const char *tmpl)
{
    if (unshare(CLONE_NEWNET) != 0) {
        // Without a namespace of our own, no transfer may start: no root /tmp
        // for the tools would be worse for coverage; refuse to run instead.
        std::abort();
    }
    const std::string &root = ds_fuzz::make_root(tmpl);
    namespace fs = std::filesystem;
    fs::copy(ORVA_FUZZ_SOURCE_DIR "/rootfs/etc", root + "/etc", fs::copy_options::recursive);
    fs::create_directories(root + "/etc/scripts");
    std::ofstream(root + "/etc/scripts/echo.sh") << "#!/bin/sh\necho \"$@\"\n";
    ds_fuzz::start();
    orva_models_register();
    if (ds_modeling() != 0)
        std::abort();
    ds_load_default_config();
    ds_init_module();
    ds_fuzz::ready();
    mactool_register_actions();
    mactool_set_reboot_hook(count_reboot);
    reg_app_list(ZMP_APP_MACTOOL, mactool_handle);
    reg_app_list(ZMP_APP_WIRELESS, wireless_tool_handle);
    script_uds_init();
    reg_app_list(ZMP_APP_SCRIPT, script_tool_handle);
}

// The authenticator of an application payload, as a station computes it.
inline void sign(uint8_t *payload, size_t len)
{
    if (len < 18)
        return;
    UserAccount root{};
    ds_read(USER_ROOT_PATH, &root, sizeof root);
    uint8_t key[16];
    mbedtls_md5_ret(reinterpret_cast<const unsigned char *>(root.passwd), strnlen(root.passwd, sizeof root.passwd),
                    key);
    mbedtls_md5_context c;
    mbedtls_md5_init(&c);
    mbedtls_md5_starts_ret(&c);
    mbedtls_md5_update_ret(&c, key, 16);
    mbedtls_md5_update_ret(&c, payload + 18, len - 18);
    mbedtls_md5_finish_ret(&c, payload + 2);
    mbedtls_md5_free(&c);
}

} // namespace zmp_fuzz
