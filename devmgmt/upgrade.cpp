// The module `upgrade` (see upgrade.h). Message handlers, the special-URL
// handlers and the console run on the event loop; execute_upgrade and the
// completion callback run on the idle worker. The busy flag is set on the
// loop and cleared by the completion (or by the loop when nothing was
// queued); it is atomic because both threads touch it.
#include "devmgmt/upgrade.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cloud/cloud_models.h"
#include "core/datastore/ds.h"
#include "core/flash/flash.h"
#include "core/models/model_desc.h"
#include "core/models/models_internal.h"
#include "core/webapi/uhttpd.h"
#include "devmgmt/fw_check.h"
#include "devmgmt/fw_verify.h"
#include "devmgmt/sd_upgrade.h"
#include "devmgmt/upgrade_log.h"
#include "platform/dms_cmd.h"
#include "platform/idle_worker.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"

namespace {

// Turns a firmware image from a file, a shared memory segment or a web upload into flash writes.
// image_upgrade_handle and cmd_up post MSG_FW_READY, which fw_upgrade_ready_cb answers by opening
// the source and calling firmware_upgrade_core. That function checks the image, fills g_ctx and
// queues upgrade_job, which writes the partitions, releases the source and posts
// MSG_FW_UPGRADE_RESULT; http_upgrade_res_cb matches that result by id and schedules the restart.
// g_ctx describes a single job and its pointers lead into the source memory, so that memory must
// stay valid until the job ends.
enum {
    LED_FW_WRITING = 9,
    LED_FW_DONE = 10,
    LED_FW_REFUSED = 12,
    LED_FW_FAILED = 13,
};

// ---- data model

const ds_option_desc k_status_opts[] = {
    MD_SW(UpgradeStatus, status, 0),
    MD_I32(UpgradeStatus, lastUpgradingSuccess, 4),
};
const ds_segment_desc k_status_seg[] = {MD_SEG("status", DS_LIMIT_RW, DS_ACCESS_ROOT, UpgradeStatus, k_status_opts)};
const ds_section_desc k_status_secs[] = {{"status", 1, k_status_seg}};
const ds_option_desc k_process_opts[] = {MD_SW(UpgradeProcess, state, 0)};
const ds_segment_desc k_process_seg[] = {
    MD_SEG("is_upgrading", DS_LIMIT_RW, DS_ACCESS_ROOT, UpgradeProcess, k_process_opts)};
const ds_section_desc k_process_secs[] = {{"is_upgrading", 1, k_process_seg}};
const ds_table_desc k_tables[] = {
    {"upgrade_status", DS_ATTR_CONFIG, 0, 0, 1, k_status_secs},
    {"upgrade_process", DS_ATTR_DYNAMIC, 0, 0, 1, k_process_secs},
};

// Declared ahead of its definition because the descriptor below takes its address.
int upgrade_init();

const ds_module_desc k_upgrade = {
    .name = "upgrade",
    .init = upgrade_init,
    .check = nullptr,
    .reload = nullptr,
    .start = nullptr,
    .stop = nullptr,
    .table_count = md::count(k_tables),
    .tables = k_tables,
    .watch_count = 0,
    .watches = nullptr,
};

// ---- state

struct UpgradeContext {
    // While this is nonzero fw_upgrade_ready_cb turns new requests away, which keeps the loop from
    // overwriting the fields below under a running job.
    std::atomic<int> busy{0};
    uint32_t type = 0, id = 0;
    uint8_t *image = nullptr;
    size_t length = 0;
    uint8_t *bootloader = nullptr;   // image + L
    uint8_t *header = nullptr;       // embedded device header
    // Bit mask read from the image: 0x0100 selects the bootloader, 0x0600 the kernel and romfs.
    // firmware_upgrade_core clears bits for parts that have not changed.
    uint16_t contents = 0;
    // Identity and decision are held by value because the job runs after the locals of
    // firmware_upgrade_core are gone.
    origin_info identity{};
    fw_decision decision{};
    int fd = -1;                     // file source
    void *map = nullptr;
    size_t map_size = 0;
    void *shm = nullptr;             // shared-memory source
};
UpgradeContext g_ctx;

// The web upload the image-upgrade handler handed over: only a type 2
// message that names it is taken (the bus reaches other processes).
struct Handover {
    // Good for one message: fw_upgrade_ready_cb clears it on taking the upload, so a repeated
    // message no longer matches.
    bool armed = false;
    uint32_t id = 0;
    uint64_t address = 0;
    uint32_t length = 0;
    char *buffer = nullptr;   // the upload buffer, kept until its 147
};
Handover g_handover;
// Ids of the latest web and console requests. Zero means none was made, and http_upgrade_res_cb
// matches nothing against it.
uint32_t g_web_id = 0, g_console_id = 0;
void (*g_restart_hook)(const char *) = nullptr;

uint32_t get_le32(const uint8_t *p)
{
    // Each byte is widened before the shift, since p[3] << 24 as a plain int could run into the
    // sign bit. Bytes 02 01 00 00 give 0x0102.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}
uint16_t be16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

void send_led(uint32_t state)
{
    msg_send(MSG_LED_STATE, &state, sizeof state);
}

// Layout read back by http_upgrade_res_cb: type at 0, id at 4, result at 8, little endian. A
// result of -1 travels as 0xFFFFFFFF and becomes negative again through the int32_t cast there.
void send_result(uint32_t type, uint32_t id, int32_t result)
{
    uint8_t m[FW_RESULT_LEN];
    put_le32(m, type);
    put_le32(m + 4, id);
    put_le32(m + 8, uint32_t(result));
    msg_send(MSG_FW_UPGRADE_RESULT, m, sizeof m);
}

uint32_t random_id()
{
    // Seeding happens once per process; seeding again within the same second would restart the
    // sequence and hand out the same id twice.
    static bool seeded = false;
    if (!seeded) {
        std::srand(unsigned(std::time(nullptr)) ^ unsigned(getpid()));
        seeded = true;
    }
    return uint32_t(std::rand());
}

void set_state(uint32_t v)
{
    UpgradeProcess p{v};
    ds_write(UPGRADE_IS_UPGRADING_PATH_, &p, sizeof p);
}

void restart_cb(void *)
{
    if (g_restart_hook)
        g_restart_hook("firmware upgrade");
    else
        orva_reboot("firmware upgrade");
}

// The delay lets the calling handler return to the event loop before the device goes down. If no
// timer can be set, the restart happens inside this call.
void restart_in_1s()
{
    if (inet_add_timer(restart_cb, nullptr, 1, 1) < 0)
        restart_cb(nullptr);
}

// [at, at + n) inside the image.
bool inside(uint64_t at, uint64_t n, size_t length)
{
    // Written as a subtraction so that a huge n cannot wrap the sum; the first test keeps length -
    // at from going below zero. With length 100, at 90 and n 20, 20 <= 10 fails and the range is
    // refused.
    return at <= length && n <= length - at;
}

// ---- the write job (idle worker)

int write_part(int (*fn)(const void *, uint32_t), const uint8_t *p, uint64_t n, const char *fail)
{
    // The flash functions take a 32-bit length, so a larger n is refused before the cast could cut
    // it down to a wrong, smaller one.
    if (n > 0xFFFFFFFFu || fn(p, uint32_t(n)) != 0) {
        UPGRADE_LOG(3, "%s", fail);
        return -1;
    }
    return 0;
}

// Writes the parts in a fixed order and stops at the first failure, leaving what was already
// written in place. Success is noted in st, which execute_upgrade then stores.
int execute_upgrade_steps(UpgradeContext &c, UpgradeStatus &st)
{
    FwZtHeader emb;
    fw_zt_header_parse(c.header, FW_ZT_HEADER_LEN, &emb);
    bool same_layout = emb.zthead_offset == c.identity.zthead_offset;
    if (same_layout) {
        if (c.decision.isp_needs_write && upgrade_fw_isp(c.decision.isp_entry, c.decision.isp_entry_len) != 0) {
            UPGRADE_LOG(3, "[UPGRADE]upgrade ext_fw failed, type:0x%x", FW_EXT_ISP);
            return -1;
        }
        // The device's own factory and radio values replace bytes 112 to 143 of the header in
        // memory. This has to come before the header is written, or the values shipped in the
        // image would reach flash.
        std::memcpy(c.header + 112, c.identity.factory_info_crc, 16);
        std::memcpy(c.header + 128, c.identity.radio_crc, 16);
    }
    UPGRADE_LOG(1, "[UPGRADE]map rootfs ...");
    flash_chrdev_set_rootfs_info();
    size_t len = c.length;
    // Offsets are 64-bit so that adding lengths taken from the image cannot wrap. The parts follow
    // one another: a header at 0x10000 with zthead_len 0x200 and kernel_len 0x1000 puts the kernel
    // at 0x10200 and the romfs at 0x11200.
    uint64_t hdr_at = uint64_t(c.header - c.image);
    uint64_t boot_at = uint64_t(c.bootloader - c.image);
    uint64_t kernel_at = hdr_at + emb.zthead_len;
    uint64_t romfs_at = kernel_at + emb.kernel_len;
    uint64_t jffs2_at = romfs_at + emb.romfs_len;
    uint64_t jlen = emb.jffs2RealFsLen ? emb.jffs2RealFsLen : emb.jffs2_len;
    // With a nonzero jffs2RealFsLen the backup is the kernel and romfs taken straight from the
    // image; with zero it is jffs2_len bytes starting at the header.
    uint64_t backup_at = emb.jffs2RealFsLen ? kernel_at : hdr_at;
    uint64_t backup_len = emb.jffs2RealFsLen ? uint64_t(emb.kernel_len) + emb.romfs_len : emb.jffs2_len;
    // Every length of the embedded header against the image, before any
    // partition is touched.
    bool with_boot = (c.contents & 0x0100) && !c.decision.no_bootloader;
    // The header needs no range test of its own: the kernel offset lies inside the image and
    // zthead_len is at least FW_ZT_HEADER_LEN, so the header bytes before it do too. The
    // bootloader range matters only when it will be written.
    if ((with_boot && !inside(boot_at, emb.uboot_len, len)) || !inside(kernel_at, emb.kernel_len, len) ||
        !inside(romfs_at, emb.romfs_len, len) || !inside(jffs2_at, jlen, len) ||
        !inside(backup_at, backup_len, len) || emb.zthead_len < FW_ZT_HEADER_LEN) {
        UPGRADE_LOG(3, "[UPGRADE]UP format error");
        return -1;
    }
    if (with_boot) {
        if (write_part(flash_write_bootloader, c.bootloader, emb.uboot_len, "[UPGRADE]write bootloader failed") != 0)
            return -1;
        UPGRADE_LOG(1, "[UPGRADE]write bootloader success");
    }
    // The kernel and romfs together may fill jffs2_len exactly but not exceed it: 0x1000 + 0x3000
    // passes against 0x4000 and fails against 0x3FFF.
    if (uint64_t(emb.kernel_len) + emb.romfs_len > emb.jffs2_len) {
        UPGRADE_LOG(3, "[UPGRADE]UP format error");
        return -1;
    }
    // The backups first: a cut from here on leaves the old or the new image
    // bootable.
    if (write_part(flash_write_zt_header_backup, c.header, FW_ZT_HEADER_LEN, "[UPGRADE]backup ztheader failed") != 0 ||
        write_part(flash_write_backup, c.image + backup_at, backup_len, "[UPGRADE]backup failed") != 0 ||
        write_part(flash_write_zt_header, c.header, FW_ZT_HEADER_LEN, "[UPGRADE]write ztheader failed") != 0)
        return -1;
    // Both bits must be set; an image carrying just one of them gets neither part written. The
    // backup above is written whatever these bits say.
    if ((c.contents & 0x0600) == 0x0600) {
        if (write_part(flash_write_kernel, c.image + kernel_at, emb.kernel_len, "[UPGRADE]write kernel failed") != 0 ||
            write_part(flash_write_romfs, c.image + romfs_at, emb.romfs_len, "[UPGRADE]write romfs failed") != 0)
            return -1;
        UPGRADE_LOG(1, "[UPGRADE]write romfs success");
    }
    // This uses the same flash_write_backup as the copy above, so it has to stay after the kernel
    // and romfs writes: moved earlier, it would replace the copy while they are still under way.
    if (write_part(flash_write_backup, c.image + jffs2_at, jlen, "[UPGRADE]write jffs2 failed") != 0)
        return -1;
    st.lastUpgradingSuccess = 1;
    return 0;
}

int execute_upgrade(UpgradeContext &c)
{
    usleep(500000);
    UpgradeStatus st{};
    // An unreadable status or one already at 1 ends the job before any flash write, and the stored
    // status is left as it was.
    if (ds_read(UPGRADE_STATUS_PATH, &st, sizeof st) != int(sizeof st) || st.status != 0) {
        UPGRADE_LOG(3, "[UPGRADE]ds read %s fail", UPGRADE_STATUS_PATH);
        set_state(0);
        return -1;
    }
    // Stored before the first write, so a power cut leaves lastUpgradingSuccess at 0. upgrade_init
    // later resets status but keeps that value.
    st.status = 1;
    st.lastUpgradingSuccess = 0;
    ds_advanced_write(UPGRADE_STATUS_PATH, &st, sizeof st, DS_WATCH_RELOAD);
    UPGRADE_LOG(1, "[UPGRADE]execute upgrade... start writing flash");
    int rc = execute_upgrade_steps(c, st);
    set_state(0);
    st.status = 0;
    ds_advanced_write(UPGRADE_STATUS_PATH, &st, sizeof st, DS_WATCH_RELOAD);
    if (rc != 0)
        UPGRADE_LOG(3, "[UPGRADE]execute_upgrade failed, exit");
    return rc;
}

// Undoes what the source functions set up, choosing by c.type. A web upload is not handled here,
// as its buffer is freed in http_upgrade_res_cb. Pointers and descriptor are reset, so a second
// call does nothing.
void release_source(UpgradeContext &c)
{
    if (c.type == FW_SRC_SHM && c.shm) {
        if (shmdt(c.shm) != 0)
            UPGRADE_LOG(3, "[UPGRADE]shmdt failed");
        c.shm = nullptr;
    }
    if (c.type == FW_SRC_SD || c.type == FW_SRC_CONSOLE) {
        if (c.map)
            munmap(c.map, c.map_size);
        if (c.fd >= 0)
            close(c.fd);
        c.map = nullptr;
        c.fd = -1;
    }
}

// Runs on the worker and takes its input from g_ctx, not from its arguments. busy must be cleared
// last: once it is 0 the loop may overwrite g_ctx, including the type and id that the result still
// needs.
void upgrade_job(void *, void *, void *)
{
    int rc = execute_upgrade(g_ctx);
    release_source(g_ctx);
    send_result(g_ctx.type, g_ctx.id, rc);
    g_ctx.busy = 0;
}

// ---- sources

int fw_file_upgrade(const char *path)
{
    ds_stop_flagged_modules();
    std::string p = orva_path(path);
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        UPGRADE_LOG(3, "[UPGRADE]cannot open file path");
        return FW_ERR_INTERNAL;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        UPGRADE_LOG(3, "[UPGRADE]get file size error");
        close(fd);
        return -1;
    }
    UPGRADE_LOG(1, "[UPGRADE]file size: %d", int(st.st_size));
    // A private writable mapping lets the job patch the header in memory while the file, opened
    // read-only, stays unchanged.
    void *m = mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED) {
        UPGRADE_LOG(3, "[UPGRADE]mmap error");
        close(fd);
        return -1;
    }
    // Stored before the core is called, because the queued job may start on the other thread at
    // once and releases the source through these fields.
    g_ctx.fd = fd;
    g_ctx.map = m;
    g_ctx.map_size = size_t(st.st_size);
    int rc = firmware_upgrade_core(static_cast<uint8_t *>(m), size_t(st.st_size));
    // Once the job is queued it owns the mapping and the descriptor; they are released here only
    // if nothing was queued.
    if (rc != 0) {
        UPGRADE_LOG(3, "[UPGRADE]firmware_upgrade add idleworker failed");
        release_source(g_ctx);
    }
    return rc;
}

int fw_shm_upgrade(uint32_t key, uint32_t length)
{
    // Creating with IPC_EXCL succeeds only when no segment has this key, meaning nobody supplied
    // an image. The one-byte segment this just made is removed again.
    int probe = shmget(key_t(key), 1, IPC_CREAT | IPC_EXCL | 0660);
    if (probe >= 0) {
        UPGRADE_LOG(3, "[UPGRADE]shm[%d] has not been created by other module.(%d, %s)", int(key), errno,
                    std::strerror(errno));
        shmctl(probe, IPC_RMID, nullptr);
        UPGRADE_LOG(3, "[UPGRADE]fw_get_shm fail");
        return FW_ERR_INTERNAL;
    }
    // Size 0 is accepted for a segment that exists already; its real size is then read with
    // IPC_STAT.
    int id = shmget(key_t(key), 0, 0660);
    struct shmid_ds ds {};
    // The segment must hold the length the message claims.
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_segsz < length) {
        UPGRADE_LOG(3, "[UPGRADE]get shm-id of key[%d] failed.(%d, %s)", int(key), errno, std::strerror(errno));
        UPGRADE_LOG(3, "[UPGRADE]fw_get_shm fail");
        return FW_ERR_INTERNAL;
    }
    // Attached for writing, since the job patches the header in place. Failure is reported as -1
    // cast to a pointer, not as null.
    void *p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) {
        UPGRADE_LOG(3, "[UPGRADE]shmat failed.");
        UPGRADE_LOG(3, "[UPGRADE]fw_get_shm fail");
        return FW_ERR_INTERNAL;
    }
    g_ctx.shm = p;
    int rc = firmware_upgrade_core(static_cast<uint8_t *>(p), length);
    if (rc != 0) {
        shmdt(p);
        g_ctx.shm = nullptr;
    }
    return rc;
}

// ---- console

int cmd_prepare(json_object *)
{
    return ds_stop_flagged_modules();
}

// Posts a message instead of starting the upgrade directly, so a console request passes the same
// busy check as the other sources. Without a path it prints the usage and returns 0.
int cmd_up(json_object *param)
{
    json_object *v = param ? jso_get(param, "path") : nullptr;
    const char *path = v ? json_object_get_string(v) : nullptr;
    if (!path) {
        std::printf("usage:\nupgrade '{\"path\":\"up.bin\"}'\n");
        return 0;
    }
    // The path field is bytes 12 to 111 of the message. At most 99 characters are let through, so
    // the last byte of the zeroed buffer remains as terminator.
    if (std::strlen(path) >= FW_PATH_MAX || access(orva_path(path).c_str(), F_OK) != 0) {
        UPGRADE_LOG(3, "[UPGRADE]file %s not found", path);
        return FW_ERR_INTERNAL;
    }
    g_console_id = random_id();
    uint8_t m[FW_READY_LEN] = {};
    put_le32(m, FW_SRC_CONSOLE);
    put_le32(m + 4, g_console_id);
    std::memcpy(m + 12, path, std::strlen(path));
    msg_send(MSG_FW_READY, m, sizeof m);
    UPGRADE_LOG(1, "[UPGRADE]upgrade from file: %s", path);
    return 0;
}

const dms_cmd_entry k_cmds[] = {{"prepare", cmd_prepare}, {"up", cmd_up}};
// The 2 is the number of entries in k_cmds and has to change with it.
const dms_cmd_table k_cmd_tables[] = {{"upgrade", k_cmds, 2}};
const dms_cmd_object k_cmd_object = {"upgrade", k_cmd_tables, 1};

int upgrade_cmd_handler(uint32_t id, const void *data, uint32_t len)
{
    return dms_cmd_msg_parse(id, data, len, &k_cmd_object);
}

int upgrade_init()
{
    // Nothing writes flash at boot: a status left at 1 by a power cut must
    // not block every later upgrade.
    UpgradeStatus st{};
    if (ds_read(UPGRADE_STATUS_PATH, &st, sizeof st) == int(sizeof st) && st.status != 0) {
        st.status = 0;
        ds_write(UPGRADE_STATUS_PATH, &st, sizeof st);
    }
    set_state(0);
    struct {
        const char *url;
        http_special_handler h;
    } urls[] = {
        {"/admin/system/firmware_precheck_len", precheck_firmware_required_size},
        {"/admin/system/firmware_precheck", precheck_firmware},
        {"/admin/system/image_upgrade", image_upgrade_handle},
    };
    for (auto &u : urls) {
        if (http_special_url_register_ex(u.url, HTTP_METHOD_POST, u.h, DS_ALLOW_ROOT) != 0) {
            UPGRADE_LOG(3, "[UPGRADE]register url[%s] failed", u.url);
            return -1;
        }
    }
    if (msg_attach_handler(MSG_FW_READY, fw_upgrade_ready_cb) != 0 ||
        msg_attach_handler(MSG_FW_UPGRADE_RESULT, http_upgrade_res_cb) != 0 ||
        sd_upgrade_init() != 0 || msg_attach_handler(MSG_DMS_CMD, upgrade_cmd_handler) != 0) {
        UPGRADE_LOG(3, "[UPGRADE]msg_attach_handler failed");
        return -1;
    }
    UPGRADE_LOG(1, "[UPGRADE]init over!");
    return 0;
}

} // namespace

extern "C" void upgrade_register(void)
{
    models_register_module(k_upgrade.name, &k_upgrade);
}

extern "C" void upgrade_set_restart_hook(void (*hook)(const char *))
{
    g_restart_hook = hook;
}

// Must not be called while a job is queued or running: it frees the upload buffer that a web image
// is read from.
extern "C" void upgrade_reset_state(void)
{
    g_ctx.busy = 0;
    std::free(g_handover.buffer);
    g_handover = Handover{};
}

// A return of 0 means the write is queued, not done. The image must stay valid until the job is
// over, and on any other code the caller releases it.
extern "C" int firmware_upgrade_core(uint8_t *image, size_t length)
{
    if (!image || length == 0) {
        UPGRADE_LOG(3, "[UPGRADE]invalid para, content_start[%p], content_len[%d]", static_cast<void *>(image),
                    int(length));
        return FW_ERR_INTERNAL;
    }
    origin_info id;
    if (origin_info_init(&id) != 0) {
        UPGRADE_LOG(3, "[UPGRADE]init origin info fail");
        return FW_ERR_INTERNAL;
    }
    CloudClientInfo ci{};
    ds_read(CLOUD_CLIENT_INFO_PATH, &ci, sizeof ci);
    fw_decision d;
    int rc = check_firmware(image, length, &id, 0, &d);
    if (rc != 0) {
        send_led(LED_FW_REFUSED);
        // The cloud row is touched only while fw_download_status is 2: fw_verify_status becomes 2
        // for a refused image and 1 for an accepted one.
        if (ci.fw_download_status == 2) {
            ci.fw_verify_status = 2;
            ds_write(CLOUD_CLIENT_INFO_PATH, &ci, sizeof ci);
        }
        UPGRADE_LOG(3, "[UPGRADE]check firmware erro");
        return rc;
    }
    if (ci.fw_download_status == 2) {
        ci.fw_verify_status = 1;
        ds_write(CLOUD_CLIENT_INFO_PATH, &ci, sizeof ci);
    }
    send_led(LED_FW_WRITING);
    uint16_t contents = be16(image + 30);
    uint32_t L = be16(image + 24);
    // The header's place is worked out with the device's own uboot_len, not a length from the
    // image. With L at 0x200 and uboot_len at 0x20000 it sits at 0x20200.
    uint8_t *header = image + L + id.uboot_len;   // inside: the checks saw it
    FwZtHeader emb;
    fw_zt_header_parse(header, FW_ZT_HEADER_LEN, &emb);
    // Unchanged parts may be skipped only if the header offset matches the device's; otherwise the
    // mask stays as shipped. Starting from 0x0700, an unchanged bootloader leaves 0x0600, and an
    // unchanged kernel and romfs then leave 0.
    if (emb.zthead_offset == id.zthead_offset) {
        if (!d.bootloader_changed) {
            contents &= uint16_t(~0x0100);
            UPGRADE_LOG(1, "[UPGRADE]Bootloader won't be upgraded.");
        }
        if (!d.kernel_romfs_changed) {
            contents &= uint16_t(~0x0600);
            UPGRADE_LOG(1, "[UPGRADE]Kernel and romfs won't be upgraded.");
        }
    }
    // All fields are filled before iw_add_worker, since the worker may pick the job up before this
    // function returns.
    g_ctx.image = image;
    g_ctx.length = length;
    g_ctx.bootloader = image + L;
    g_ctx.header = header;
    g_ctx.contents = contents;
    g_ctx.identity = id;
    g_ctx.decision = d;
    if (iw_add_worker(upgrade_job, nullptr, nullptr, nullptr) != 0) {
        UPGRADE_LOG(3, "[UPGRADE]add idle worker failed.");
        UPGRADE_LOG(3, "[UPGRADE]upgrade firmware failed");
        send_led(LED_FW_FAILED);
        return FW_ERR_FLASH;
    }
    UPGRADE_LOG(1, "[UPGRADE]add job to idleworker success");
    UPGRADE_LOG(1, "[UPGRADE]upgrade firmware over");
    return 0;
}

extern "C" int fw_upgrade_ready_cb(uint32_t, const void *data, uint32_t len)
{
    if (!data || len < FW_READY_LEN) {
        UPGRADE_LOG(3, "[UPGRADE]mbuf is null");
        return -1;
    }
    const uint8_t *m = static_cast<const uint8_t *>(data);
    // The request is dropped without a result message and the running job is not disturbed.
    if (g_ctx.busy) {
        UPGRADE_LOG(3, "[UPGRADE]other firmware_upgrade is in progress.");
        return 0;
    }
    uint32_t type = get_le32(m), id = get_le32(m + 4), length = get_le32(m + 8);
    if (type > FW_SRC_CONSOLE) {
        UPGRADE_LOG(3, "[UPGRADE]unknown firmware source type %u", type);
        return -1;
    }
    uint64_t address = 0;
    // Copied bytewise because offset 12 need not be aligned for a 64-bit value. For the other
    // source types these bytes hold a path or a key and address goes unused.
    std::memcpy(&address, m + 12, sizeof address);
    // A memory address is only taken as the hand-over of this process's own
    // upload handler; anyone on the bus could send another.
    if (type == FW_SRC_MEMORY &&
        (!g_handover.armed || g_handover.id != id || g_handover.address != address || g_handover.length != length)) {
        UPGRADE_LOG(3, "[UPGRADE]memory source without a matching upload, refused");
        return -1;
    }
    g_ctx.type = type;
    g_ctx.id = id;
    g_ctx.busy = 1;
    UpgradeProcess p{};
    if (ds_read(UPGRADE_IS_UPGRADING_PATH_, &p, sizeof p) != int(sizeof p)) {
        UPGRADE_LOG(3, "[UPGRADE]read upgrade_status error.");
        return -1;
    }
    set_state(1);
    UPGRADE_LOG(1, "[UPGRADE]upgrade recv message, type: %d, id: %d", int(type), int(id));
    int rc;
    if (type == FW_SRC_SD || type == FW_SRC_CONSOLE) {
        char path[FW_PATH_MAX];
        // Copies 99 bytes and adds the terminator, so a path that fills its whole field still ends
        // inside the array.
        std::memcpy(path, m + 12, sizeof path - 1);
        path[sizeof path - 1] = '\0';
        rc = fw_file_upgrade(path);
    } else if (type == FW_SRC_SHM) {
        rc = fw_shm_upgrade(get_le32(m + 12), length);
    } else {
        g_handover.armed = false;
        rc = firmware_upgrade_core(reinterpret_cast<uint8_t *>(uintptr_t(address)), length);
    }
    // Nothing was queued, so upgrade_job will not run; the state, the result message and the busy
    // flag are dealt with here instead.
    if (rc != 0) {
        UPGRADE_LOG(3, "[UPGRADE]firmware upgrade fail and firmware not changed");
        set_state(0);
        send_result(type, id, rc);
        g_ctx.busy = 0;
    }
    return 0;
}

extern "C" int http_upgrade_res_cb(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != FW_RESULT_LEN) {
        UPGRADE_LOG(3, "[UPGRADE]mbuf is null");
        return FW_ERR_INTERNAL;
    }
    const uint8_t *m = static_cast<const uint8_t *>(data);
    uint32_t type = get_le32(m), id = get_le32(m + 4);
    int32_t result = int32_t(get_le32(m + 8));
    // Results for card and shared memory upgrades do not match and leave without a LED change or a
    // restart.
    bool ours = (type == FW_SRC_CONSOLE && g_console_id && id == g_console_id) ||
                (type == FW_SRC_MEMORY && g_web_id && id == g_web_id);
    if (!ours) {
        UPGRADE_LOG(2, "[HTTPD]wrong type or id");
        return FW_ERR_INTERNAL;
    }
    if (type == FW_SRC_MEMORY) {
        // The upload buffer was kept for the write; it is done with now.
        std::free(g_handover.buffer);
        g_handover.buffer = nullptr;
    }
    if (result == 0) {
        UPGRADE_LOG(1, "[UPGRADE]http firmware upgrade success");
        send_led(LED_FW_DONE);
    } else {
        UPGRADE_LOG(3, "[UPGRADE]http firmware upgrade fail");
        send_led(LED_FW_FAILED);
    }
    // The device restarts after a failed upgrade as well as after a successful one.
    restart_in_1s();
    return 0;
}

// ---- special URLs

extern "C" int precheck_firmware_required_size(http_context *ctx)
{
    if (!ctx) {
        UPGRADE_LOG(3, "[UPGRADE]Para is null.");
        return -1;
    }
    ctx->precheck_len = FW_MIN_LEN_1024;
    return 0;
}

// Judges an upload from the part of the body that has arrived, so an unsuitable image can be
// refused early. A nonzero return is the refusal.
extern "C" int precheck_firmware(http_context *ctx)
{
    const uint8_t *start = ctx ? reinterpret_cast<const uint8_t *>(http_body(ctx)) : nullptr;
    if (!start) {
        UPGRADE_LOG(3, "[UPGRADE]Para is null.");
        return -1;
    }
    size_t have = ctx->body_have;
    // Bytes received beyond the announced length are not part of the image and are left out.
    if (ctx->content_length >= 0 && have > size_t(ctx->content_length))
        have = size_t(ctx->content_length);
    // The length test comes first so that the four bytes are read only if they were received.
    bool rsa2048 = have >= 4 && start[0] == 0 && start[1] == 0 && start[2] == 0x02 && start[3] == 0x00;
    size_t min = rsa2048 ? FW_MIN_LEN_2048 : FW_MIN_LEN_1024;
    if (have < min || std::memcmp(start + 4, k_fw_product_magic, sizeof k_fw_product_magic) != 0) {
        UPGRADE_LOG(3, "[UPGRADE]Wrong Upgrade Firmware.");
        return -1;
    }
    if (rsa2048)
        return 0;
    // RSA-1024 images are refused here already unless the build takes them;
    // their header is plain, so the identity checks can run before the rest
    // arrives.
    if (!fw_rsa1024_enabled()) {
        UPGRADE_LOG(3, "[UPGRADE]RSA1024 firmware is not accepted.");
        return -1;
    }
    origin_info id;
    int rc = origin_info_init(&id);
    if (rc != 0) {
        UPGRADE_LOG(3, "[UPGRADE]origin_info_init failed.");
        return rc;
    }
    uint32_t n = be16(start + 160);
    // The id list starts at 178 with 16 bytes per entry, so three entries need 226 bytes. An empty
    // list passes here but is refused below, as nothing in it can match.
    if (178 + uint64_t(n) * 16 > have) {
        UPGRADE_LOG(3, "[UPGRADE]Wrong Upgrade Firmware.");
        return -1;
    }
    bool listed = false;
    for (uint32_t i = 0; i < n && !listed; i++)
        listed = std::memcmp(start + 178 + 16 * size_t(i), id.hw_id, 16) == 0;
    if (!listed) {
        UPGRADE_LOG(3, "[UPGRADE]Not supported HwID.");
        return FW_ERR_HWID;
    }
    uint16_t vendor = be16(start + 26), zone = be16(start + 28);
    if (vendor != id.vendor_id) {
        UPGRADE_LOG(3, "[UPGRADE]firmware vendor_id is 0x%08x and our vendor_id is 0x%08x.", vendor, id.vendor_id);
        return FW_ERR_VENDOR;
    }
    if (zone != id.zone_code) {
        UPGRADE_LOG(3, "[UPGRADE]firmware zone_code is 0x%08x and our zone_code is 0x%08x.", zone, id.zone_code);
        return FW_ERR_ZONE;
    }
    UPGRADE_LOG(1, "[UPGRADE]firmware precheck finished, ok to makeroom before upgrade.");
    return 0;
}

extern "C" int image_upgrade_handle(http_context *ctx)
{
    char *start = ctx ? http_body(ctx) : nullptr;
    if (!start || ctx->content_length <= 0)
        return FW_ERR_INTERNAL;
    size_t length = size_t(ctx->content_length);
    g_web_id = random_id();
    uint8_t m[FW_READY_LEN] = {};
    put_le32(m, FW_SRC_MEMORY);
    put_le32(m + 4, g_web_id);
    put_le32(m + 8, uint32_t(length));
    uint64_t address = uint64_t(uintptr_t(start));
    std::memcpy(m + 12, &address, sizeof address);
    // Runs while the buffer still belongs to ctx. A refused image is never handed over, yet the
    // device restarts all the same.
    int rc = fw_check_before_upgrade(reinterpret_cast<uint8_t *>(start), length);
    if (rc != 0) {
        restart_in_1s();
        return rc;
    }
    // The upgrade module keeps the upload buffer until the write's 147.
    std::free(g_handover.buffer);
    g_handover.buffer = nullptr;
    // Ownership moves only when the body begins exactly at content_buf, because free needs the
    // start of the allocation. Clearing the field leaves g_handover as the holder.
    if (ctx->content_buf == start) {
        g_handover.buffer = ctx->content_buf;
        ctx->content_buf = nullptr;
    }
    // Armed before the message goes out, with the same id, address and length that it carries;
    // fw_upgrade_ready_cb refuses the upload if one of them differs.
    g_handover.armed = true;
    g_handover.id = g_web_id;
    g_handover.address = address;
    g_handover.length = uint32_t(length);
    msg_send(MSG_FW_READY, m, sizeof m);
    ctx->upgrade_started = 1;
    return 0;
}
