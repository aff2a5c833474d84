// The modules `storage` and `sd_card` (see storage_module.h).
#include "storage/card/stm_gallery.h"
#include "storage/storage_module.h"
#include "storage/card/stm_v1.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "platform/bytes.h"
#include "platform/dms_cmd.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/sdcard.h"
#include "storage/card/stg_diskmgr.h"
#include "storage/card/stg_layout.h"
#include "storage/card/stg_mod.h"
#include "storage/card/stm_config.h"
#include "storage/card/stm_disk.h"
#include "storage/card/stm_file.h"
#include "storage/card/stm_log.h"
#include "storage/playback/playback.h"
#include "storage/record/recorder.h"
#include "storage/record/record_plan.h"
#include "storage/record/sd_watch.h"
#include "storage/storage_api.h"

// A macro rather than a function, so __func__ and __LINE__ are those of the call site and not of a
// shared helper.
#define SDCARD_LOG(level, ...) msg_debug(3, 44, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

const char *const k_factory_marker = "Ostrel Corporation Limited, IPC FOR FACTORY MODE";

// g_started is set at the end of storage_start and cleared first in storage_stop; storage_at_exit
// reads it to tell whether there is still something to stop. g_exit_hook stays set across a stop,
// so start, stop, start registers the exit handler once and not twice.
bool g_started = false;
bool g_exit_hook = false;

// The process leaves through exit() on SIGTERM without stopping its
// modules: the store is stopped here then, so the exception service hears
// the ids go, the disk manager ends and the card is unmounted cleanly.
void storage_at_exit()
{
    if (g_started)
        storage_stop();
}

// Sends one message for each id from STM_EXC_FIRST to STM_EXC_LAST, both included. The 20 bytes
// are five little-endian words with the id first. For a given id the last word is the sole
// difference between the call in storage_start (0) and the one in storage_stop (1).
void send_id_register(uint32_t remove)
{
    for (uint32_t id = STM_EXC_FIRST; id <= STM_EXC_LAST; id++) {
        uint8_t buf[20];
        put_le32(buf, id);
        put_le32(buf + 4, 5);
        put_le32(buf + 8, 0);
        put_le32(buf + 12, 0);
        put_le32(buf + 16, remove);
        msg_send(MSG_ID_REGISTER, buf, sizeof buf);
    }
}

// The loop index is both the parameter slot and the partition number. storage_reload relies on the
// same pairing, with 0 for video and 1 for picture.
void load_disk_config()
{
    ds_load_common_config();
    for (int t = 0; t < STM_TYPE_COUNT; t++)
        ds_read_partition_spec(stm_get_type_param(t), t);
}

// The tests are separate ifs and not an else chain, because one notice can carry several changed
// paths. Each branch refreshes its own setting: a change of the picture path alone rereads
// partition 1 and leaves partition 0 as it is. Keep the paths in step with k_storage_watch below.
int storage_reload(ds_change_notice *notice)
{
    if (!notice) {
        STM_ERR("[STM][STORAGE]Parameter wrong.");
        return -10000;
    }
    auto ids = notice->ids;
    if (ds_path_in_changed_list(ids, notice->count, "/plan_advance/plan_advance"))
        reload_record_adv_config();
    if (ds_path_in_changed_list(ids, notice->count, "/audio_config/record_audio"))
        reload_record_audio_config();
    if (ds_path_in_changed_list(ids, notice->count, HARDDISK_PATH))
        ds_load_common_config();
    if (ds_path_in_changed_list(ids, notice->count, "/cloud_storage/is_uploading"))
        cstg_is_uploading_reload();
    if (ds_path_in_changed_list(ids, notice->count, "/harddisk_manage/video"))
        ds_read_partition_spec(stm_get_type_param(0), 0);
    if (ds_path_in_changed_list(ids, notice->count, "/harddisk_manage/picture"))
        ds_read_partition_spec(stm_get_type_param(1), 1);
    return 0;
}

const ds_watch k_storage_watch[] = {
    {"/plan_advance/plan_advance", DS_WATCH_RELOAD},  {"/audio_config/record_audio", DS_WATCH_RELOAD},
    {HARDDISK_PATH, DS_WATCH_RELOAD},                 {"/cloud_storage/is_uploading", DS_WATCH_RELOAD},
    {"/harddisk_manage/video", DS_WATCH_RELOAD},      {"/harddisk_manage/picture", DS_WATCH_RELOAD},
};

const ds_module_desc k_storage = {
    .name = "storage",
    .init = nullptr,
    .check = nullptr,
    .reload = storage_reload,
    .start = storage_start,
    .stop = storage_stop,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = sizeof k_storage_watch / sizeof k_storage_watch[0],
    .watches = k_storage_watch,
};

// ---- sd_card

struct BdevRow {
    uint32_t index;
    const char *path;
    uint32_t last;
};
// The row with the null path ends the table, and the loops test for it, so new rows go before it.
// Both nodes belong to card 1: the whole device and its first partition. The third column is the
// presence last reported for the node.
BdevRow g_bdevs[] = {{1, "/dev/mmcblk0", 0}, {1, "/dev/mmcblk0p1", 0}, {0, nullptr, 0}};

int sd_card_send(const SdEventMsg *m)
{
    uint8_t buf[SD_EVENT_MSG_LEN];
    sd_event_pack(m, buf, sizeof buf);
    return msg_send(MSG_SD_CARD_EVENT, buf, sizeof buf);
}

int sd_card_add(const SdEventMsg *m)
{
    SDCARD_LOG(LOG_LEVEL_INFO, "[SDCARD]sd card block devices online.");
    int ret = sd_card_send(m);
    if (ret != 0)
        SDCARD_LOG(LOG_LEVEL_ERROR, "[SDCARD]send sd add msg fail! ret=%d", ret);
    return ret;
}

const dms_cmd_entry k_sd_cmds[] = {{"plug_status", plug_status_update}};
const dms_cmd_table k_sd_tables[] = {{"sd_card", k_sd_cmds, 1}};
const dms_cmd_object k_sd_object = {"sd_card", k_sd_tables, 1};

int sd_card_cmd(uint32_t id, const void *data, uint32_t len)
{
    return dms_cmd_msg_parse(id, data, len, &k_sd_object);
}

int sd_card_init()
{
    SDCARD_LOG(LOG_LEVEL_INFO, "[SDCARD]sd_card init over.");
    return 0;
}

const ds_module_desc k_sd_card = {
    .name = "sd_card",
    .init = sd_card_init,
    .check = nullptr,
    .reload = nullptr,
    .start = sd_card_start,
    .stop = sd_card_stop,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = 0,
    .watches = nullptr,
};

// What removal and format do to the card's users before the card goes:
// recording stops and the published status drops to offline (the watch
// publishes the new status once the disk manager has set it).
void storage_users_stop()
{
    STM_INFO("[STM]before sd format");
    // The recorder is stopped before the offline status is published. The wake-up comes last, so
    // the watch's pass already finds that status.
    record_stop();
    // Every playback session stops here.
    disk_status_set(1, STM_SD_OFFLINE);
    disk_watch_card_event();
}

// A card came up: the watch publishes its status and starts recording on
// its next pass, which this wakes.
void storage_users_start() { disk_watch_card_event(); }

const StgDiskUsers k_users = {storage_users_stop, storage_users_start};

// The caller passes its own name, so the assert text points at the module's entry and not at this
// helper. The flush matters because abort() need not write out stdio buffers, and the text could
// be lost when stdout is a file or a pipe.
void register_or_abort(const char *name, const ds_module_desc *desc, const char *func)
{
    ds_module_node *module_node = ds_register_module(name, desc);
    if (NULL == module_node) {
        printf("[SYSTEM]func=%s, line=%d ASSERT %s failed.\n", func, __LINE__, "NULL != module_node");
        fflush(stdout);
        abort();
    }
}

} // namespace

extern "C" void storage_register(void)
{
    register_or_abort("storage", &k_storage, "storage_main");
    register_or_abort("sd_card", &k_sd_card, "sd_card_main");
    // The record plan starts after storage and sd_card.
    record_plan_main();
    storage_api_register_models();
}

// Failures are of two kinds. The event index block, the semaphores and stm_module_init end the
// start with -1, while the disk exception, recorder, StgMod and gallery steps are logged and the
// start goes on. The partition settings are loaded before stm_module_init runs.
extern "C" int storage_start(void)
{
    stm_init_sys_info_defaults();
    if (event_index_block_init() != 0) {
        STM_ERR("[STM]event index block init error.");
        return -1;
    }
    if (create_and_init_sem() != 0) {
        STM_ERR("[STM]create shm error.");
        return -1;
    }
    // The storage push-message state needs no set-up.
    load_disk_config();
    cstg_is_uploading_reload();
    if (disk_exception_init() != 0)
        STM_ERR("[STM]disk exception init error.");
    stm_module_param param = {0x0b, 0, "storage"};
    if (stm_module_init(&param) != 0) {
        STM_ERR("[STM]stg_module_init fail");
        STM_ERR("[STM]storage post init error.");
        return -1;
    }
    msg_attach_handler(MSG_SD_CARD_EVENT, sd_event_callback);
    storage_api_start();
    StgDisk_SetUsers(&k_users);
    if (record_init() != 0)
        STM_ERR("[STM]record init error.");
    playback_init();
    if (StgMod_Init() != 0)
        STM_ERR("[STM]StgMod_Init error.");
    msg_attach_handler(MSG_TIME_CALIBRATION, storage_time_calibration_cb);
    if (stm_gallery_register_action() != 0)
        STM_WARN("[STM]register face_gallery_event_search failed.");
    send_id_register(0);
    // Set once the whole sequence is through. A start that returned -1 further up leaves it false,
    // and the exit hook then does nothing.
    g_started = true;
    if (!g_exit_hook) {
        g_exit_hook = true;
        atexit(storage_at_exit);
    }
    msg_push_log(4, "storage_start", __LINE__, "[STM]storage start over.");
    return 0;
}

// The flag drops first, so the exit hook does not begin a second stop. The ids are withdrawn next,
// and both message handlers are detached before the layers go, so no card event or time message
// reaches a half-stopped store.
extern "C" int storage_stop(void)
{
    g_started = false;
    send_id_register(1);
    msg_detach_handler(MSG_TIME_CALIBRATION, storage_time_calibration_cb);
    msg_detach_handler(MSG_SD_CARD_EVENT, sd_event_callback);
    // The recorder goes before the store it writes into.
    record_stop();
    disk_exception_deinit();
    rec_chn_deinit();
    StgMod_Exit();
    StgDisk_SetUsers(nullptr);
    // A card still mounted is unmounted, so its driver ends with the camera.
    StgDisk_UnmountDisk();
    playback_exit();
    storage_api_stop();
    stm_module_deinit();
    return 0;
}

// Device name i starts at byte 8 + i * 32: name 2 at byte 72, and the fourth ends at byte 136, the
// end of the message. The last byte of each name is forced to NUL, so a name filling its 32 bytes
// is cut to 31 characters. count is copied unchecked; sd_event_callback limits it.
extern "C" int sd_event_parse(const uint8_t *data, size_t len, SdEventMsg *out)
{
    if (!data || !out || len != SD_EVENT_MSG_LEN)
        return -1;
    memset(out, 0, sizeof *out);
    memcpy(&out->status, data, 4);
    memcpy(&out->count, data + 4, 4);
    for (int i = 0; i < SD_EVENT_MAX_DEV; i++) {
        memcpy(out->dev[i], data + 8 + i * SD_EVENT_DEV_LEN, SD_EVENT_DEV_LEN);
        out->dev[i][SD_EVENT_DEV_LEN - 1] = '\0';
    }
    return 0;
}

extern "C" int sd_event_pack(const SdEventMsg *m, uint8_t *out, size_t size)
{
    if (!m || !out || size < SD_EVENT_MSG_LEN)
        return -1;
    memset(out, 0, SD_EVENT_MSG_LEN);
    memcpy(out, &m->status, 4);
    memcpy(out + 4, &m->count, 4);
    for (int i = 0; i < SD_EVENT_MAX_DEV; i++)
        memcpy(out + 8 + i * SD_EVENT_DEV_LEN, m->dev[i], SD_EVENT_DEV_LEN);
    return 0;
}

extern "C" int sd_event_callback(uint32_t, const void *data, uint32_t len)
{
    SdEventMsg m;
    if (!data || len != SD_EVENT_MSG_LEN || sd_event_parse(static_cast<const uint8_t *>(data), len, &m) != 0) {
        STM_ERR("[STM]sd cb event params error");
        return -1;
    }
    // count comes from the message and dev has four entries, so it is limited before it bounds the
    // loop.
    uint32_t count = m.count > (uint32_t)SD_EVENT_MAX_DEV ? (uint32_t)SD_EVENT_MAX_DEV : m.count;
    int disk_id = -1;
    const char *path = nullptr;
    // The loop ends at the first name that maps to a disk, and path then holds that name. If the
    // first of two names is unknown and the second is known, it stops after i = 1 with path on the
    // second.
    for (uint32_t i = 0; i < count && disk_id < 0; i++) {
        disk_id = stm_disk_id_by_path(m.dev[i]);
        path = m.dev[i];
    }
    if (disk_id < 0) {
        STM_INFO("[STM]no matched disk for this sd event(%d)", (int)m.status);
        return 0;
    }
    STM_INFO("[STM]found matched disk[%d](%s) online(%d)", disk_id, path, (int)m.status);
    // The result decides about the LED message alone; the disk manager hears of the event either
    // way. After a removal the node can usually not be opened, so mmc_test gives -1 and no LED
    // message goes out, and a blank first sector (0) sends none either.
    int t = mmc_test(path);
    if (t == 1 || t == 2) {
        uint8_t led[4];
        put_le32(led, 14);
        msg_send(MSG_LED_STATE, led, sizeof led);
    }
    StgDisk_PostMsg(m.status ? STGDISK_MSG_ONLINE : STGDISK_MSG_OFFLINE, disk_id);
    return 0;
}

// strstr stops at a NUL, so one search from the start would miss a marker that follows a zero
// byte. The scan therefore starts again at each byte equal to the marker's first character: in the
// bytes 0, 0, A, B, C the marker ABC is found at i = 2. A marker cut off by the end of the sector
// does not match.
extern "C" int mmc_sector_has_marker(const uint8_t *s, size_t len, const char *marker)
{
    if (!s || !marker || !marker[0])
        return 0;
    // The sector as a text buffer with a spare terminating byte.
    std::string buf(reinterpret_cast<const char *>(s), len);
    for (size_t i = 0; i < len; i++) {
        if (s[i] != (uint8_t)marker[0])
            continue;
        const char *text = buf.c_str() + i;
        if (strstr(text, marker))
            return 1;
    }
    return 0;
}

extern "C" int mmc_test(const char *path)
{
    if (!path) {
        STM_ERR("[STM]disk_path is null");
        return -2;
    }
    int fd = open(orva_path(path).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    uint8_t sec[513] = {};
    ssize_t n = pread(fd, sec, 512, 0);
    close(fd);
    if (n != 512)
        return -1;
    bool zero = true;
    for (int i = 0; i < 512 && zero; i++)
        zero = sec[i] == 0;
    if (zero)
        return 0;
    // At most 127 bytes of the stored text are taken, so the last byte of marker stays NUL. If the
    // read fails or the text is empty, the built-in marker is searched for instead.
    char info[345] = {};
    char marker[128] = {};
    if (ds_read("/brand_spec/info", info, sizeof info) > 0)
        memcpy(marker, info, 127);
    const char *m = marker[0] ? marker : k_factory_marker;
    return mmc_sector_has_marker(sec, 512, m) ? 2 : 1;
}

// The message is two 32-bit words, and the first one selects the kind. Kinds other than 0 are
// accepted with result 0 and change nothing.
extern "C" int storage_time_calibration_cb(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != 8)
        return -1;
    uint32_t kind;
    memcpy(&kind, data, 4);
    if (kind == 0)
        stm_set_time_calibrated();
    return 0;
}

// ---- sd_card

extern "C" void sd_card_reset_table(void)
{
    for (BdevRow *r = g_bdevs; r->path; r++)
        r->last = 0;
}

extern "C" void update_bdev_status(uint32_t index, uint32_t status, SdEventMsg *m)
{
    memset(m, 0, sizeof *m);
    m->status = status;
    for (BdevRow *r = g_bdevs; r->path; r++) {
        if (r->index != index)
            continue;
        uint32_t present = orva_is_block_device(r->path) ? 1 : 0;
        SDCARD_LOG(LOG_LEVEL_INFO, "[SDCARD]block dev(%s) status(%d), sd card status(%d), dev last status(%d)",
                   r->path, (int)present, (int)status, (int)r->last);
        // A row is reported when its node agrees with the announced status and differs from what
        // was last reported. With status 1 and a card without a partition, mmcblk0 (present 1,
        // last 0) is taken and mmcblk0p1 (present 0) is skipped. A repeated status 1 finds last =
        // 1 and adds nothing.
        if (present != status || present == r->last)
            continue;
        // last is left alone here, so a row that found no room is still due at the next call.
        if (m->count >= SD_EVENT_MAX_DEV) {
            SDCARD_LOG(LOG_LEVEL_WARN, "[SDCARD]number of block dev reach limit");
            continue;
        }
        snprintf(m->dev[m->count++], SD_EVENT_DEV_LEN, "%s", r->path);
        r->last = status;
        SDCARD_LOG(LOG_LEVEL_INFO, "[SDCARD]sdcard_%d(%s) is %s", (int)index, r->path, status ? "on" : "off");
    }
}

// The event is sent even when no row changed; sd_event_callback then finds no matching disk and
// just logs it. A status other than 0 or 1 is ignored with result 0.
extern "C" int plug_status_update(json_object *param)
{
    int64_t status = 0, index = 0;
    if (!param || jso_obj_get_int(param, "status", &status) != 0 || jso_obj_get_int(param, "index", &index) != 0) {
        SDCARD_LOG(LOG_LEVEL_ERROR, "[SDCARD]param error!");
        return -1;
    }
    SDCARD_LOG(LOG_LEVEL_INFO, "[SDCARD]sdcard msg status=%d idx=%d", (int)status, (int)index);
    SdEventMsg m;
    if (status == 1) {
        update_bdev_status((uint32_t)index, 1, &m);
        sd_card_add(&m);
    } else if (status == 0) {
        update_bdev_status((uint32_t)index, 0, &m);
        SDCARD_LOG(LOG_LEVEL_INFO, "[SDCARD]sd card block devices offline.");
        int ret = sd_card_send(&m);
        if (ret != 0)
            SDCARD_LOG(LOG_LEVEL_ERROR, "[SDCARD]send sd remove msg fail! ret=%d", ret);
    }
    return 0;
}

// A card already present at start is reported from here, without a plug_status command. Its rows
// then hold last = 1, so a later command for the same card does not list the devices again.
extern "C" int sd_card_start(void)
{
    if (orva_is_block_device("/dev/mmcblk0")) {
        SdEventMsg m;
        update_bdev_status(1, 1, &m);
        if (m.count)
            sd_card_add(&m);
    }
    msg_attach_handler(MSG_DMS_CMD, sd_card_cmd);
    SDCARD_LOG(LOG_LEVEL_INFO, "[SDCARD]sd_card start over.");
    return 0;
}

extern "C" int sd_card_stop(void)
{
    msg_detach_handler(MSG_DMS_CMD, sd_card_cmd);
    return 0;
}
