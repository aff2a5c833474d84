// The factory path of the upgrade module: a card inserted while the process
// is still starting is mounted read-only at "/tmp/sdcard" and, when it holds
// "factory_up_boot.bin", that image goes the road of every other source
// (message 0x5012, type 0). The result lights the success or failure LED
// and the device then waits for a manual restart; in factory mode a script
// on the card is run instead, as one program with fixed arguments. Event
// loop only.
#include "devmgmt/sd_upgrade.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "devmgmt/upgrade.h"
#include "devmgmt/upgrade_log.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"
#include "platform/sdcard.h"
#include "storage/storage_module.h"

namespace {

constexpr const char *k_dir = "/tmp/sdcard/";
constexpr const char *k_mount = "/tmp/sdcard";
constexpr const char *k_image = "/tmp/sdcard/factory_up_boot.bin";
constexpr const char *k_script = "/tmp/sdcard/factory_script.sh";

// Once upgrade_main_pinfo_cb_sd sets this, sd_fw_ready_cb ignores later insertions;
// sd_upgrade_init clears it again.
bool g_start_done = false;
// Id of the request sent by sd_upgrade. While it is 0, sd_upgrade_res_cb drops results.
uint32_t g_sd_id = 0;
// Both keep 999 when the GPIO record cannot be read in full, and the LED message then carries that
// value.
uint32_t g_fail_gpio = 999, g_ok_gpio = 999;
void (*g_wait_hook)(int success) = nullptr;

// Built byte by byte, so p needs no alignment and the host order does not matter: 12 50 00 00
// gives 0x5012.
uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void upgrading_led()
{
    uint32_t s = 9;
    UPGRADE_LOG(1, "[UPGRADE]sd_card upgradeing LED_flashing ...");
    msg_send(MSG_LED_STATE, &s, sizeof s);
}

// A failed or short read counts as "not in factory mode", so the card's script stays off in doubt.
bool factory_mode()
{
    ZtManageFactoryMode fm{};
    return ds_read(ZT_MANAGE_FACTORY_MODE_PATH, &fm, sizeof fm) == int(sizeof fm) && fm.enabled != 0;
}

// The manual-restart wait: the loop does nothing else; a signal (SIGTERM of
// the monitor) ends it and the process's own handling follows.
void wait_for_restart(int success)
{
    if (g_wait_hook) {
        g_wait_hook(success);
        return;
    }
    for (;;) {
        UPGRADE_LOG(1, success ? "[UPGRADE]sd firmware upgrade success, sleep... Please Reboot!"
                               : "[UPGRADE]sd firmware upgrade fail, sleep... Please Reboot!");
        // The message is logged again every 5 seconds. Only an interrupted sleep leaves the loop,
        // and sd_upgrade_res_cb then returns normally to its caller.
        struct timespec ts = {5, 0};
        if (nanosleep(&ts, nullptr) != 0 && errno == EINTR)
            return;
    }
}

} // namespace

// Returns what msg_send returned when the image was found, 0 when there was none and the card was
// unmounted, and -1 on a failure. With an image the card stays mounted, because the message
// carries only the path and the file must still be readable later.
extern "C" int sd_upgrade(const char *device)
{
    if (!device) {
        UPGRADE_LOG(3, "[UPGRADE]sd device name is null");
        return -1;
    }
    std::string dir = orva_path(k_dir);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 && mkdir(dir.c_str(), 0771) != 0) {
        UPGRADE_LOG(3, "[UPGRADE]fail to mkdir: %s([%d] %s).\n", k_dir, errno, std::strerror(errno));
        return -1;
    }
    // A mount point in use is refused, as the kernel does.
    if (orva_is_mounted(k_mount)) {
        // Set by hand, since no system call has failed here and the log line below prints errno.
        errno = EBUSY;
        UPGRADE_LOG(3, "[UPGRADE]mount sd_card failed, device_name[%s], mount_dir[%s],([%d] %s)", device, k_dir,
                    errno, std::strerror(errno));
        return -1;
    }
    if (orva_mount(device, k_mount, "vfat", MS_RDONLY, nullptr) != 0) {
        UPGRADE_LOG(3, "[UPGRADE]mount sd_card failed, device_name[%s], mount_dir[%s],([%d] %s)", device, k_dir,
                    errno, std::strerror(errno));
        return -1;
    }
    if (access(orva_path(k_image).c_str(), R_OK) == 0) {
        UPGRADE_LOG(1, "[UPGRADE]start firmware upgrade ...");
        upgrading_led();
        std::srand(unsigned(std::time(nullptr)));
        // Kept in g_sd_id so that sd_upgrade_res_cb can tell the answer to this request from the
        // results of other sources.
        g_sd_id = uint32_t(std::rand());
        // Zeroing sets the type at offset 0 to 0 and ends the path, which is copied to offset 12
        // without its NUL. The path has 31 characters, so FW_READY_LEN must be at least 12 + 31 +
        // 1 = 44.
        uint8_t m[FW_READY_LEN] = {};
        std::memcpy(m + 4, &g_sd_id, 4);   // host order, as every bus payload here
        std::memcpy(m + 12, k_image, std::strlen(k_image));
        return msg_send(MSG_FW_READY, m, sizeof m);
    }
    UPGRADE_LOG(1, "[UPGRADE]no firmware[%s] in sd_card,([%d] %s)", k_image, errno, std::strerror(errno));
    // The mount point has to be free again, because sd_fw_ready_cb may try the partition at the
    // same place right after the whole device.
    if (orva_umount2(k_mount, MNT_FORCE) == 0) {
        UPGRADE_LOG(1, "[UPGRADE]umount success");
        return 0;
    }
    UPGRADE_LOG(3, "[UPGRADE]Umount fail, error %d(%s)\n", errno, std::strerror(errno));
    return -1;
}

extern "C" int sd_fw_ready_cb(uint32_t, const void *data, uint32_t len)
{
    if (!data || len < SD_EVENT_MSG_LEN) {
        UPGRADE_LOG(3, "[UPGRADE]mbuf is null");
        return -1;
    }
    UPGRADE_LOG(1, "[UPGRADE]sd_fw_ready_cb");
    if (g_start_done) {
        UPGRADE_LOG(1, "[UPGRADE]main already start, exit sd auto upgrade");
        return 0;
    }
    SdEventMsg ev;
    std::memcpy(&ev, data, sizeof ev);
    if (ev.status == 0) {
        UPGRADE_LOG(1, "[UPGRADE]SD out");
        return 0;
    }
    // The count bounds the loop over ev.dev below, so it is checked before it is used.
    if (ev.count < 1 || ev.count > SD_EVENT_MAX_DEV) {
        UPGRADE_LOG(3, "[UPGRADE]invalid sd_event dms message");
        return -1;
    }
    // The whole device is tried first and its result ignored. If it held the image, it is still
    // mounted and the partition attempt below ends at the mounted check; if it held none, it was
    // unmounted and the partition can take its place.
    sd_upgrade("/dev/mmcblk0");
    const char *part = "/dev/mmcblk0p1";
    for (uint32_t i = 0; i < ev.count; i++) {
        // The length limit keeps the comparison inside the name field even when the name fills it
        // without a NUL.
        if (strncmp(ev.dev[i], part, SD_EVENT_DEV_LEN) == 0) {
            UPGRADE_LOG(1, "[UPGRADE]sd[%s] found, index [%d]", part, int(i));
            sd_upgrade(part);
            return 0;
        }
    }
    UPGRADE_LOG(1, "[UPGRADE]sd[%s] not found", part);
    UPGRADE_LOG(1, "[UPGRADE]%s is not inserted", part);
    return 0;
}

// The payload is a 64-byte name followed by a 32-bit little-endian pid, 68 bytes in all. The flag
// is set only for the exact name with a pid other than 0; other states are accepted and ignored.
extern "C" int upgrade_main_pinfo_cb_sd(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != 68)
        return -1;
    const char *p = static_cast<const char *>(data);
    uint32_t pid = le32(reinterpret_cast<const uint8_t *>(p + 64));
    if (strncmp(p, "ORVA_START_DONE", 64) == 0 && pid != 0) {
        UPGRADE_LOG(1, "[UPGRADE]ORVA_START_DONE %d", int(pid));
        g_start_done = true;
    }
    return 0;
}

extern "C" int sd_upgrade_res_cb(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != FW_RESULT_LEN) {
        UPGRADE_LOG(3, "[UPGRADE]mbuf is null");
        return -1;
    }
    const uint8_t *m = static_cast<const uint8_t *>(data);
    uint32_t type = le32(m), id = le32(m + 4);
    int32_t result = int32_t(le32(m + 8));
    // Results of other sources and of other requests arrive here too and are not errors. The test
    // for 0 keeps a result with id 0 from matching when no card request was made.
    if (type != FW_SRC_SD || id != g_sd_id || g_sd_id == 0)
        return 0;
    UPGRADE_LOG(1, "[UPGRADE]sd_upgrade_res_cb, type: %d, id: %d", int(type), int(id));
    std::string script = orva_path(k_script);
    if (access(script.c_str(), X_OK) == 0) {
        // A script on the card runs only on the factory line, as one
        // program with fixed arguments.
        if (factory_mode()) {
            UPGRADE_LOG(1, "[UPGRADE]run sd script: %s %s", k_script, result == 0 ? "fw_upgrade success" : "fw_upgrade fail");
            // The result reaches the script as its second argument. This branch returns before the
            // LED message and the wait, so in factory mode the script alone reports the outcome.
            const char *argv[] = {script.c_str(), "fw_upgrade", result == 0 ? "success" : "fail", nullptr};
            orva_system(argv);
            return 0;
        }
        UPGRADE_LOG(2, "[UPGRADE]%s not run outside factory mode", k_script);
    }
    // Success takes g_ok_gpio and 130 as the fourth word, failure g_fail_gpio and 0. The message
    // must go out before wait_for_restart, which normally does not come back.
    uint32_t drive[6] = {result == 0 ? g_ok_gpio : g_fail_gpio, 1, 0, result == 0 ? 130u : 0u, 0, 2};
    msg_send(MSG_LED_DRIVE, drive, sizeof drive);
    wait_for_restart(result == 0);
    return 0;
}

extern "C" int sd_upgrade_init(void)
{
    GpioCfg cfg{};
    if (ds_read(GPIO_CFG_PATH, &cfg, sizeof cfg) == int(sizeof cfg)) {
        // The record is read as 32-bit words: words 7 and 8 lie at byte offsets 28 and 32. The
        // copy takes 84 bytes, so GpioCfg must not become smaller than that.
        uint32_t w[21];
        std::memcpy(w, &cfg, sizeof w);
        g_fail_gpio = w[7];
        g_ok_gpio = w[8];
    }
    g_start_done = false;
    // The chain stops at the first failure, so the handlers after it are not attached and the
    // caller gets -1.
    if (msg_attach_handler(MSG_FW_UPGRADE_RESULT, sd_upgrade_res_cb) != 0 ||
        msg_attach_handler(MSG_SD_CARD_EVENT, sd_fw_ready_cb) != 0 ||
        msg_attach_handler(MSG_PROCESS_STATE, upgrade_main_pinfo_cb_sd) != 0) {
        UPGRADE_LOG(3, "[UPGRADE]msg_attach_handler failed");
        return -1;
    }
    return 0;
}

extern "C" void sd_upgrade_set_wait_hook(void (*hook)(int success))
{
    g_wait_hook = hook;
}

extern "C" void sd_upgrade_set_request_id(uint32_t id)
{
    g_sd_id = id;
}
