// The server's own transfer URLs under "/admin/system/" and the "system"
// actions that prepare them: configuration export and import, the two log
// areas rendered into files or pages, the browser plug-in, the firmware
// upload URL; plus "video"."set_resolution" (the "network"/"wan" answer is the
// network module's).
// Event-loop thread only.
#include "core/webapi/special_requests.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/datastore/ds.h"
#include "core/datastore/ds_errors.h"
#include "core/flash/flash.h"
#include "core/sslapi/sslapi.h"
#include "core/usrcfg/usr_cfg.h"
#include "core/webapi/http_internal.h"
#include "platform/bytes.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"

namespace {

constexpr const char kConfigFile[] = "/tmp/config.bin";
constexpr const char kSyslogFile[] = "/tmp/syslog.txt";
constexpr const char kSyslogErrFile[] = "/tmp/syslogerr.txt";
constexpr const char kPluginFile[] = "/www/web-static/plugin/Ostrel_IPCPluginSetup_x86.exe";
constexpr const char kPluginVersionFile[] = "/www/web-static/plugin/version";
constexpr const char kPluginPage[] = "https://www.ostrel-camera.example/plugin";
// Copied into the export with sizeof, so its terminating zero goes along: 12 bytes in a field of
// 16, whose last four stay zero.
constexpr const char kExportMagic[] = "ORVA-CONFIG";

struct AreaKeys {
    key_t sem;
    key_t shm;
};
constexpr AreaKeys kMainLog = {LOG_MAIN_SEM_KEY, LOG_MAIN_SHM_KEY};
constexpr AreaKeys kErrLog = {LOG_ERR_SEM_KEY, LOG_ERR_SHM_KEY};

// Rounds up to a multiple of 8: 13 + 7 = 20, with the low three bits cleared 16; a multiple of 8
// such as 16 stays as it is.
uint32_t round8(uint32_t v) { return (v + 7u) & ~7u; }

int md5_of(const uint8_t *data, size_t len, uint8_t out[16])
{
    mbedtls_md5_context c;
    if (ztssl_md5_start(&c) != 0) {
        mbedtls_md5_free(&c);
        return -1;
    }
    int r = mbedtls_md5_update_ret(&c, data, len);
    if (r == 0)
        r = mbedtls_md5_finish_ret(&c, out);
    mbedtls_md5_free(&c);
    return r == 0 ? 0 : -1;
}

uint32_t device_product_id()
{
    uint8_t info[512] = {};
    if (ds_read("/device_info/info", info, sizeof info) < 368)
        return 0;
    uint32_t id;
    std::memcpy(&id, info + 364, 4);   // the blob holds values in the process's byte order
    return id;
}

// The device's own header: the one in the device-header partition, or the
// data-store copy while that partition is still erased. Export and import
// take it from the same place, so a file made here passes the import here.
int device_header(uint8_t out[SPECIAL_ZT_HEADER_LEN])
{
    std::memset(out, 0, SPECIAL_ZT_HEADER_LEN);
    if (flash_read_zt_header(out, SPECIAL_ZT_HEADER_LEN) == 0) {
        // Bytes 4 to 23 are the ones special_check_import() compares first. A single byte other
        // than 0xFF there means the partition is written; twenty of 0xFF count as erased and lead
        // to the data-store copy.
        for (int i = 4; i < 24; i++)
            if (out[i] != 0xFF)
                return 0;
    }
    std::memset(out, 0, SPECIAL_ZT_HEADER_LEN);
    return ds_read("/zt_header/zt_header", out, SPECIAL_ZT_HEADER_LEN) == SPECIAL_ZT_HEADER_LEN ? 0 : -1;
}

int write_whole(const char *path, const uint8_t *data, size_t len)
{
    FILE *f = std::fopen(orva_path(path).c_str(), "wb");
    if (!f) {
        HTTPD_LOG(3, "[HTTPD]Creating config file failed.");
        return -1;
    }
    size_t n = std::fwrite(data, 1, len, f);
    // Buffered data may reach the disk only in fclose(), so a full disk can show up here and not
    // in fwrite(); both results are tested. The file is closed even after a short write.
    int c = std::fclose(f);
    if (n != len || c != 0) {
        HTTPD_LOG(3, "[HTTPD]Writing config file failed.");
        return -1;
    }
    return 0;
}

// The position in the table is the type number looked for in the records: "alarm" is 1, "info" is
// 4. "all" is 0, which the readers below take as no filter. Null and unknown names give -1.
int log_type_of(const char *text)
{
    static const char *const names[] = {"all", "alarm", "abnormal", "op", "info"};
    if (!text)
        return -1;
    for (int i = 0; i < 5; i++)
        if (std::strcmp(text, names[i]) == 0)
            return i;
    return -1;
}

// One log area attached under its semaphore for the life of the object.
struct LogArea {
    // The three fields record how far open() came, and the destructor undoes just that much: a
    // token is given back only if held is set, and addr is detached only if it was attached.
    int semid = -1;
    const uint8_t *addr = nullptr;
    bool held = false;

    int open(const AreaKeys &k)
    {
        // The logging service makes an area at its first record; one that
        // has had none yet is made here, empty, the same way.
        key_t skey = orva_ipc_key(k.sem);
        // IPC_EXCL lets one caller alone create the semaphore, and that caller sets its count to
        // 1. A process that finds it existing must not set the count again, or it would hand out a
        // second token while another holds the first.
        semid = semget(skey, 1, IPC_CREAT | IPC_EXCL | 0640);
        if (semid >= 0) {
            if (semctl(semid, 0, SETVAL, 1) != 0)
                semid = -1;
        } else if (errno == EEXIST) {
            semid = semget(skey, 1, 0);
        }
        if (semid < 0) {
            HTTPD_LOG(3, "[HTTPD]waiting for semaphore failed.");
            return -1;
        }
        // A segment created here is filled with zeros by the kernel, and special_log_records()
        // reads a zero first byte as an area without records.
        int shmid = shmget(orva_ipc_key(k.shm), LOG_AREA_SIZE, IPC_CREAT | 0640);
        if (shmid < 0) {
            HTTPD_LOG(3, "[HTTPD]get share memory id failed.");
            return -1;
        }
        void *p = shmat(shmid, nullptr, SHM_RDONLY);
        if (p == reinterpret_cast<void *>(-1)) {
            HTTPD_LOG(3, "[HTTPD]shmat failed.");
            return -1;
        }
        addr = static_cast<const uint8_t *>(p);
        // Takes the token, with SEM_UNDO so that the kernel gives it back if the process ends
        // while holding it. The wait is limited to 2 seconds, so a stuck holder cannot block the
        // event loop for good; a signal restarts it with the full 2 seconds.
        sembuf op = {0, -1, SEM_UNDO};
        timespec ts = {2, 0};
        int r;
        do {
            r = semtimedop(semid, &op, 1, &ts);
        } while (r != 0 && errno == EINTR);
        if (r != 0) {
            HTTPD_LOG(3, "[HTTPD]semaphore p failed.");
            return -1;
        }
        held = true;
        return 0;
    }
    ~LogArea()
    {
        if (held) {
            sembuf op = {0, 1, SEM_UNDO};
            semop(semid, &op, 1);
        }
        if (addr)
            shmdt(addr);
    }
};

} // namespace

// ---------------------------------------------------------------- log records

int special_parse_log_record(const char *rec, size_t len, special_log_record *out)
{
    // A record looks like <3>1700000000[httpd]up. That one gives type 3, seconds 1700000000 and,
    // as the bracket is at index 13 of 22, a text of 9 bytes. out is written only after every test
    // has passed; its text points into rec and lives no longer than rec does.
    if (!rec || !out || len < 2 || rec[0] != '<')
        return -1;
    size_t i = 1;
    long type = 0;
    size_t digits = 0;
    while (i < len && rec[i] >= '0' && rec[i] <= '9' && digits < 4) {
        type = type * 10 + (rec[i] - '0');
        i++;
        digits++;
    }
    if (!digits || i >= len || rec[i] != '>')
        return -1;
    i++;
    long long secs = 0;
    digits = 0;
    // Eighteen digits stay below the long long limit of about 9.2e18, so the sum cannot overflow.
    // No digits at all give 0 seconds, and characters between the number and the bracket are
    // skipped.
    while (i < len && rec[i] >= '0' && rec[i] <= '9' && digits < 18) {
        secs = secs * 10 + (rec[i] - '0');
        i++;
        digits++;
    }
    const void *bracket = std::memchr(rec + i, '[', len - i);
    if (!bracket)
        return -1;
    out->type = static_cast<int>(type);
    out->seconds = static_cast<time_t>(secs);
    out->text = static_cast<const char *>(bracket);
    out->text_len = len - static_cast<size_t>(out->text - rec);
    return 0;
}

// Splits an area into its zero-terminated records, in stored order; an empty one ends the list, so
// the bytes a, 0, b, c, 0, 0 yield a and bc. The pairs point into area and are valid only while it
// stays attached and unchanged. On -1, out may already hold the records before the bad one.
int special_log_records(const uint8_t *area, size_t size, std::vector<std::pair<const char *, size_t>> *out)
{
    size_t pos = 0;
    while (pos < size && area[pos] != 0) {
        const void *end = std::memchr(area + pos, 0, size - pos);
        if (!end)
            return -1;   // an unterminated last record: the area is not ours to trust
        size_t n = static_cast<size_t>(static_cast<const uint8_t *>(end) - (area + pos));
        out->emplace_back(reinterpret_cast<const char *>(area + pos), n);
        pos += n + 1;
    }
    return 0;
}

// Writes each matching record as one line with local time; in UTC, 1700000000 of type 3 begins
// <3>2023-11-14 22:13:20, followed by the text from its bracket on. One malformed record fails the
// whole rendering, and out may then hold earlier lines, which http_make_log_file() discards.
int special_render_log(const uint8_t *area, size_t size, int type, std::string *out)
{
    std::vector<std::pair<const char *, size_t>> recs;
    if (special_log_records(area, size, &recs) != 0)
        return DS_ERR_INTERNAL;
    bool any = false;
    for (auto &r : recs) {
        special_log_record rec{};
        if (special_parse_log_record(r.first, r.second, &rec) != 0)
            return DS_ERR_INTERNAL;
        if (type != 0 && rec.type != type)
            continue;
        struct tm tm {};
        orva_localtime_r(&rec.seconds, &tm);
        char head[64];
        std::snprintf(head, sizeof head, "<%d>%04d-%02d-%02d %02d:%02d:%02d", rec.type, tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        out->append(head);
        out->append(rec.text, rec.text_len);
        out->append("\r\n");
        any = true;
    }
    if (!any)
        out->append("\n");
    return 0;
}

// Adds one page of matching records to answer, newest first, with the page number and the count of
// all matches. Unlike special_render_log() it skips malformed records, which then do not count in
// total either.
int special_log_page(const uint8_t *area, size_t size, int type, int page, int per_page, json_object *answer)
{
    std::vector<std::pair<const char *, size_t>> recs;
    if (special_log_records(area, size, &recs) != 0)
        return DS_ERR_INTERNAL;
    std::vector<std::pair<const char *, size_t>> match;
    for (auto &r : recs) {
        special_log_record rec{};
        if (special_parse_log_record(r.first, r.second, &rec) != 0)
            continue;
        if (type == 0 || rec.type == type)
            match.push_back(r);
    }
    long long total = static_cast<long long>(match.size());
    json_object *arr = jso_new_array();
    if (!arr) {
        HTTPD_LOG(3, "[HTTPD]Create JSON array failed.");
        return DS_ERR_INTERNAL;
    }
    // Computed in long long, as page and per_page can each be 1000000. With 25 matches, 10 per
    // page and page 3, first is 21 and last 30; the loop stops at 25 and reads match[4] down to
    // match[0]. A page past the end gives an empty array.
    long long first = static_cast<long long>(per_page) * (page - 1) + 1;
    long long last = static_cast<long long>(per_page) * page;
    for (long long no = first; no <= last && no <= total; no++) {
        auto &r = match[static_cast<size_t>(total - no)];   // 1 is the newest
        std::string text(r.first, r.second < 1023 ? r.second : 1023);
        json_object *o = jso_new_obj();
        char name[32];
        std::snprintf(name, sizeof name, "syslog_%lld", no);
        if (!o || jso_add_string(o, name, text.c_str()) != 0 || jso_array_add(arr, o) != 0) {
            json_object_put(o);
            json_object_put(arr);
            return DS_ERR_INTERNAL;
        }
    }
    if (jso_add_obj(answer, "syslog", arr) != 0) {
        json_object_put(arr);
        return DS_ERR_INTERNAL;
    }
    jso_add_int(answer, "page", page);
    jso_add_int(answer, "total", static_cast<int>(total));
    return 0;
}

// Renders both areas with the same filter, one after the other, so a failure in the second leaves
// the first file already rewritten. Each text is built before its file is opened: a rendering
// error leaves the old file as it was.
int http_make_log_file(int type)
{
    const struct {
        AreaKeys keys;
        const char *file;
    } areas[] = {{kMainLog, kSyslogFile}, {kErrLog, kSyslogErrFile}};
    for (auto &a : areas) {
        LogArea area;
        if (area.open(a.keys) != 0)
            return DS_ERR_INTERNAL;
        std::string text;
        int r = special_render_log(area.addr, LOG_AREA_SIZE, type, &text);
        if (r != 0)
            return r;
        FILE *f = std::fopen(orva_path(a.file).c_str(), "w+");
        if (!f)
            return DS_ERR_INTERNAL;
        size_t n = std::fwrite(text.data(), 1, text.size(), f);
        if (std::fclose(f) != 0 || n != text.size())
            return DS_ERR_INTERNAL;
    }
    return 0;
}

// ---------------------------------------------------------------- export file

int special_build_export(const uint8_t *image, uint32_t n, const uint8_t header[SPECIAL_ZT_HEADER_LEN],
                         uint32_t part_size, uint32_t product_id, std::vector<uint8_t> *out)
{
    // The 64 MiB limits keep part_size + 24 + n, and its rounding, far below the 32-bit limit.
    if (part_size < SPECIAL_ZT_HEADER_LEN || part_size > (64u << 20) || n > (64u << 20))
        return -1;
    // Bytes 0 to 15 are for the digest; the body follows from 16. With part_size 4096 and n 100
    // the body is 4096 + 24 + 100 = 4220, rounded to 4224, and the file 4240 bytes. The zero fill
    // gives the padding and the unused rest of the header area a fixed content.
    uint32_t body = round8(part_size + 24 + n);
    out->assign(16 + static_cast<size_t>(body), 0);
    uint8_t *p = out->data();
    std::memcpy(p + 16, header, SPECIAL_ZT_HEADER_LEN);
    put_be32(p + 16 + 64, part_size + 16);
    put_be32(p + 16 + 68, n + 24);
    put_be32(p + 16 + 84, part_size);
    std::memcpy(p + 16 + part_size, kExportMagic, sizeof kExportMagic);
    put_be32(p + 32 + part_size, product_id);
    put_be32(p + 36 + part_size, n);
    std::memcpy(p + 40 + part_size, image, n);
    // The digest is taken over the encrypted body, so encryption has to come first; the import
    // checks the digest and then decrypts, in the reverse order.
    if (ds_encrypt_config(p + 16, body) != 0) {
        HTTPD_LOG(3, "[HTTPD]encrypt config file error.");
        return -1;
    }
    if (md5_of(p + 16, body, p) != 0) {
        HTTPD_LOG(3, "[HTTPD]transfer buffer to config file failed.");
        return -1;
    }
    return 0;
}

int http_uc_export(ds_request *req, json_object *param)
{
    (void)param;
    if (ds_lock() != 0) {
        HTTPD_LOG(3, "[HTTPD]Lock failed, errno.%02d is: %s", errno, std::strerror(errno));
        return -1;
    }
    // The lock spans both packing calls, so the size from the first still fits the data the second
    // packs.
    int size = ds_pack_usr_cfg();
    if (size <= 0) {
        ds_unlock();
        HTTPD_LOG(3, "[HTTPD]Reading User Config failed.");
        return -1;
    }
    uint32_t cap = ds_pack_config_capacity(static_cast<uint32_t>(size));
    std::vector<uint8_t> image;
    try {
        // A failed allocation throws; it is caught here because leaving by exception would keep
        // the lock held.
        image.assign(cap, 0);
    } catch (...) {
        ds_unlock();
        HTTPD_LOG(3, "[HTTPD]Malloc buffer %d failed.", static_cast<int>(cap));
        return DS_ERR_INTERNAL;
    }
    int n = ds_pack_config_ex(image.data(), cap, static_cast<uint32_t>(size), 1);
    ds_unlock();
    if (n <= 0) {
        HTTPD_LOG(3, "[HTTPD]ds_pack_config failed.");
        return DS_ERR_INTERNAL;
    }
    uint8_t header[SPECIAL_ZT_HEADER_LEN];
    uint32_t part = flash_get_zt_header_size();
    if (device_header(header) != 0 || part < SPECIAL_ZT_HEADER_LEN) {
        HTTPD_LOG(3, "[HTTPD]transfer buffer to config file failed.");
        return DS_ERR_INTERNAL;
    }
    uint32_t pid = device_product_id();
    std::vector<uint8_t> file;
    if (special_build_export(image.data(), static_cast<uint32_t>(n), header, part, pid, &file) != 0)
        return DS_ERR_INTERNAL;
    HTTPD_PLOG(4, "[HTTPD]product_id device[%u]", pid);
    if (write_whole(kConfigFile, file.data(), file.size()) != 0)
        return DS_ERR_INTERNAL;
    if (req && req->answer)
        jso_add_string(req->answer, "url", "/admin/system/download_conf");
    return 0;
}

// ---------------------------------------------------------------- import

int special_check_import(uint8_t *body, size_t len, const uint8_t own_header[SPECIAL_ZT_HEADER_LEN],
                         uint32_t part_size, uint32_t product_id, size_t *image_off)
{
    // The later reads depend on this: the length covers the digest, the header area and the 24
    // bytes before the image, and the encrypted part is a multiple of 8, as round8() makes it in
    // the export.
    if (!body || len < 16 + static_cast<size_t>(part_size) + 24 || part_size < SPECIAL_ZT_HEADER_LEN ||
        (len - 16) % 8 != 0) {
        HTTPD_LOG(3, "[HTTPD]File length is incorrect.");
        return DS_ERR_INTERNAL;
    }
    uint8_t digest[16];
    // Every byte of the digest counts: a partial compare would let a forged
    // file through whenever the digest holds a zero byte.
    if (md5_of(body + 16, len - 16, digest) != 0 || std::memcmp(digest, body, 16) != 0) {
        HTTPD_LOG(3, "[HTTPD]md5 checksum is incorrect.");
        return DS_ERR_INTERNAL;
    }
    if (ds_decrypt_config(body + 16, static_cast<uint32_t>(len - 16)) != 0) {
        HTTPD_LOG(3, "[HTTPD]decrypt config file error.");
        return DS_ERR_INTERNAL;
    }
    const uint8_t *hdr = body + 16;
    // Summed in 64 bits, because two large 32-bit fields could wrap to a small total and pass. For
    // part_size 4096 and an image of 100 bytes it is 4112 + 124 = 4236, within a file of 4240.
    uint64_t cfg_end = static_cast<uint64_t>(get_be32(hdr + 64)) + get_be32(hdr + 68);
    if (cfg_end > len || get_be32(hdr + 64) != part_size + 16 || get_be32(hdr + 68) < 24) {
        HTTPD_LOG(3, "[HTTPD]File length is incorrect.");
        return DS_ERR_INTERNAL;
    }
    uint32_t file_pid = get_be32(body + 32 + part_size);
    if (file_pid != product_id) {
        HTTPD_LOG(3, "[HTTPD]product_id error. file[%u] device[%u]", file_pid, product_id);
        HTTPD_PLOG(2, "[HTTPD]product id is incorrect.");
        return DS_ERR_INTERNAL;
    }
    const char *why = nullptr;
    // The same 20 bytes that device_header() tests for an erased partition, then two fields of two
    // bytes. The first mismatch decides the log text; the returned error is the same for each.
    if (std::memcmp(own_header + 4, hdr + 4, 20) != 0)
        why = "[HTTPD]Wrong magic number of ZT_HEAD";
    else if (std::memcmp(own_header + 32, hdr + 32, 2) != 0)
        why = "[HTTPD]verdor_id error.";
    else if (std::memcmp(own_header + 34, hdr + 34, 2) != 0)
        why = "[HTTPD]zone_code error.";
    if (why) {
        HTTPD_LOG(3, "%s", why);
        HTTPD_PLOG(2, "[HTTPD]ZT HEADER is incorrect.");
        return DS_ERR_INTERNAL;
    }
    *image_off = 40 + static_cast<size_t>(part_size);
    return 0;
}

// Checks the uploaded body against this device, then has its image parsed. Nothing reaches
// ds_parse_config() before special_check_import() has passed, and the save is queued only after
// parsing succeeded.
int uc_post_handle(http_context *ctx)
{
    uint8_t *body = reinterpret_cast<uint8_t *>(http_body(ctx));
    size_t len = ctx->body_have;
    uint8_t own[SPECIAL_ZT_HEADER_LEN] = {};
    uint32_t part = flash_get_zt_header_size();
    if (device_header(own) != 0) {
        HTTPD_LOG(3, "[HTTPD]Wrong magic number of ZT_HEAD");
        HTTPD_PLOG(2, "[HTTPD]ZT HEADER is incorrect.");
        return DS_ERR_INTERNAL;
    }
    size_t off = 0;
    int r = special_check_import(body, len, own, part, device_product_id(), &off);
    if (r != 0)
        return r;
    if (ds_parse_config(body + off, static_cast<uint32_t>(len - off)) != 0) {
        HTTPD_LOG(3, "[HTTPD]parse config_file failed.");
        return DS_ERR_INTERNAL;
    }
    ds_queue_save_usr_cfg();
    return 0;
}

// ---------------------------------------------------------------- URLs

namespace {

int send_attachment(http_context *ctx, const char *path)
{
    ctx->attachment = 1;
    std::snprintf(ctx->file_path, sizeof ctx->file_path, "%s", path);
    return 0;
}

// The configuration and log getters render nothing: this file comes from the "download_conf"
// action and the two log files from "download_logs". The action has to run before its URL is
// fetched, and a GET names what the last run left.
int get_config_file(http_context *ctx) { return send_attachment(ctx, kConfigFile); }
int get_syslog(http_context *ctx) { return send_attachment(ctx, kSyslogFile); }
int get_syslogerr(http_context *ctx) { return send_attachment(ctx, kSyslogErrFile); }
int get_plugin(http_context *ctx) { return send_attachment(ctx, kPluginFile); }

// ---------------------------------------------------------------- actions

int act_upload_conf(ds_request *req, json_object *)
{
    return jso_add_string(req->answer, "url", "/admin/system/upload_conf") == 0 ? 0 : DS_ERR_INTERNAL;
}

int act_firmware_upgrade(ds_request *req, json_object *)
{
    return jso_add_string(req->answer, "url", "/admin/system/image_upgrade") == 0 ? 0 : DS_ERR_INTERNAL;
}

int http_log_export(ds_request *req, json_object *param)
{
    // A missing type is an error here, while http_read_log() takes it as all types.
    int type = log_type_of(jso_obj_get_string_origin(param, "type"));
    if (type < 0) {
        HTTPD_LOG(2, "[HTTPD]Parsing Log Request failed.");
        return DS_ERR_INTERNAL;
    }
    int r = http_make_log_file(type);
    if (r != 0)
        return r;
    jso_add_string(req->answer, "url", "/admin/system/downloads_logs");
    jso_add_string(req->answer, "url1", "/admin/system/downloads_logserr");
    return 0;
}

int http_read_log(ds_request *req, json_object *param)
{
    int64_t page = 0, per_page = 0;
    if (jso_obj_get_int(param, "page_num", &page) != 0 || jso_obj_get_int(param, "logs_per_page", &per_page) != 0 ||
        page < 1 || per_page < 1 || page > 1000000 || per_page > 1000000) {
        HTTPD_LOG(2, "[HTTPD]Parsing Log Request failed.");
        return DS_ERR_INTERNAL;
    }
    int type = 0;
    if (jso_get(param, "type")) {
        type = log_type_of(jso_obj_get_string_origin(param, "type"));
        if (type < 0) {
            HTTPD_LOG(2, "[HTTPD]Parsing Log Request failed.");
            return DS_ERR_INTERNAL;
        }
    }
    LogArea area;
    if (area.open(kMainLog) != 0)
        return DS_ERR_INTERNAL;
    return special_log_page(area.addr, LOG_AREA_SIZE, type, static_cast<int>(page), static_cast<int>(per_page),
                            req->answer);
}

} // namespace

// Decides the plug-in answer from its arguments alone; get_plugin_url() reads the version file and
// tests for the installer. Parameters are checked first, and answer is touched only once all have
// passed.
int special_plugin_answer(json_object *param, const char *version_text, bool installer_present,
                          json_object *answer)
{
    int64_t btype = 0, bits = 0, os = 0;
    if (jso_obj_get_int(param, "browser_type", &btype) != 0 || btype < -1 || btype > 6) {
        HTTPD_LOG(2, "[HTTPD]Invalid browser type %d.", static_cast<int>(btype));
        return DS_ERR_PLUGIN_URL;
    }
    if (jso_obj_get_int(param, "browser_bits", &bits) != 0 || bits < -1 || bits > 1) {
        HTTPD_LOG(2, "[HTTPD]Invalid browser bit %d.", static_cast<int>(bits));
        return DS_ERR_PLUGIN_URL;
    }
    if (jso_obj_get_int(param, "browser_os", &os) != 0 || os < -1 || os > 5) {
        HTTPD_LOG(2, "[HTTPD]Invalid os type %d.", static_cast<int>(os));
        return DS_ERR_PLUGIN_URL;
    }
    if (!jso_obj_get_string_origin(param, "browser_version")) {
        HTTPD_LOG(2, "[HTTPD]Get browser version failed.");
        return DS_ERR_PLUGIN_URL;
    }
    if (!jso_obj_get_string_origin(param, "os_version")) {
        HTTPD_LOG(2, "[HTTPD]Get os version failed.");
        return DS_ERR_PLUGIN_URL;
    }
    if (!version_text) {
        HTTPD_LOG(2, "[HTTPD]read_file_data error");
        return DS_ERR_PLUGIN_URL;
    }
    int a, b, c, d;
    char tail;
    if (std::sscanf(version_text, "%d.%d.%d.%d%c", &a, &b, &c, &d, &tail) < 4) {
        HTTPD_LOG(2, "[HTTPD]date format error.");
        return DS_ERR_PLUGIN_URL;
    }
    // The device offers its own installer only for browser_bits 0 with the file present; -1 and 1
    // get the web page.
    bool local = bits == 0 && installer_present;
    jso_add_int(answer, "exist", local ? 1 : 0);
    jso_add_string(answer, "plugin_url", local ? "/admin/system/plugin_download" : kPluginPage);
    jso_add_string(answer, "plugin_version", version_text);
    return 0;
}

namespace {

int get_plugin_url(ds_request *req, json_object *param)
{
    char version[65] = {};
    const char *vt = nullptr;
    if (FILE *f = std::fopen(orva_path(kPluginVersionFile).c_str(), "rb")) {
        size_t n = std::fread(version, 1, 64, f);
        std::fclose(f);
        while (n && (version[n - 1] == '\n' || version[n - 1] == '\r' || version[n - 1] == ' '))
            n--;
        version[n] = 0;
        if (n)
            vt = version;
    }
    struct stat st {};
    bool present = stat(orva_path(kPluginFile).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    return special_plugin_answer(param, vt, present, req->answer);
}

// An option of a stored section, found through the data model so that the
// layout of the video sections stays theirs.
ds_option_node *find_option(const char *module, const char *section, const char *option, ds_segment_node **seg)
{
    ds_section_node *sec = ds_lookup_section(module, section);
    if (!sec || list_empty(&sec->segments))
        return nullptr;
    // Only the first segment is searched. The option's offset counts from the start of that
    // segment's data, so the caller needs seg as well, which is set only on a match.
    ds_segment_node *s = list_first_entry(&sec->segments, ds_segment_node, link);
    list_for_each_entry(o, ds_seg_options(s), ds_option_node, link) {
        if (std::strcmp(o->name, option) == 0) {
            *seg = s;
            return o;
        }
    }
    return nullptr;
}

int http_do_setResolution(ds_request *req, json_object *param)
{
    (void)req;
    const char *secname = jso_obj_get_string_origin(param, "secname");
    const char *res = jso_obj_get_string_origin(param, "resolution");
    if (!secname || !res || (std::strcmp(secname, "main") != 0 && std::strcmp(secname, "minor") != 0)) {
        HTTPD_LOG(2, "[HTTPD]set resolution param error.\n");
        return DS_ERR_RESOLUTION;
    }
    ds_segment_node *vseg = nullptr, *cseg = nullptr;
    ds_option_node *vopt = find_option("video", secname, "resolution", &vseg);
    ds_option_node *copt = find_option("video_capability", secname, "resolutions", &cseg);
    if (!vopt || !copt) {
        HTTPD_LOG(2, "[HTTPD]set resolution param error.\n");
        return DS_ERR_RESOLUTION;
    }
    std::string vpath = std::string("/video/") + secname;
    std::string cpath = std::string("/video_capability/") + secname;
    std::vector<uint8_t> v(vseg->size), c(cseg->size);
    // Confirms that both options lie inside their buffers before any pointer into them is formed,
    // and that both sections were read in full.
    if (vopt->offset + vopt->size > v.size() || copt->offset + copt->size > c.size() ||
        ds_read(vpath.c_str(), v.data(), vseg->size) != static_cast<int>(vseg->size) ||
        ds_read(cpath.c_str(), c.data(), cseg->size) != static_cast<int>(cseg->size))
        return DS_ERR_RESOLUTION;
    char *cur = reinterpret_cast<char *>(v.data() + vopt->offset);
    // strnlen() proves the field is terminated before strcmp() runs over it. An unchanged value
    // succeeds at once, without a write or a notification.
    if (strnlen(cur, vopt->size) < vopt->size && std::strcmp(cur, res) == 0)
        return 0;
    // The capability option is read as 7 slots of equal width: 112 bytes would give slots of 16.
    // Under 7 bytes the width is 0 and the loop does not run, so nothing is found.
    const uint32_t slots = 7;
    uint32_t width = copt->size / slots;
    bool found = false;
    for (uint32_t i = 0; i < slots && width; i++) {
        const char *e = reinterpret_cast<const char *>(c.data() + copt->offset + i * width);
        // An entry may fill its slot without a terminator, hence the bounded length. Comparing
        // lengths first keeps a slot with 640x48 from matching a request for 640x480; letter case
        // is ignored, so 640X480 does match 640x480.
        size_t el = strnlen(e, width);
        if (el && el == std::strlen(res) && strncasecmp(e, res, el) == 0)
            found = true;
    }
    if (!found || std::strlen(res) >= vopt->size)
        return DS_ERR_RESOLUTION;
    // Only the main stream is tied to the panoramic view: a nonzero first word there refuses the
    // change. If fewer than 4 bytes are read, w stays 0 and the change goes on.
    if (std::strcmp(secname, "main") == 0) {
        uint8_t pv[4] = {};
        uint32_t w = 0;
        if (ds_read("/panoramic_view/panoramic_view_config", pv, 4) == 4)
            std::memcpy(&w, pv, 4);
        if (w != 0)
            return DS_ERR_RESOLUTION_PANORAMA;
    }
    // Clears the whole field first, so that no tail of a longer old value stays behind the new one
    // and a terminator follows it.
    std::memset(cur, 0, vopt->size);
    std::memcpy(cur, res, std::strlen(res));
    if (ds_advanced_write(vpath.c_str(), v.data(), vseg->size, DS_FLAG_NOTIFY | DS_FLAG_SAVE) <= 0)
        return DS_ERR_INTERNAL;
    return 0;
}

} // namespace

int special_request_init(void)
{
    const struct {
        const char *url;
        int method;
        http_special_handler handler;
        uint16_t allow;
    } urls[] = {
        {"/admin/system/download_conf", HTTP_METHOD_GET, get_config_file, DS_ALLOW_ROOT},
        {"/admin/system/upload_conf", HTTP_METHOD_POST, uc_post_handle, DS_ALLOW_ROOT},
        {"/admin/system/downloads_logs", HTTP_METHOD_GET, get_syslog, DS_ALLOW_DEFAULT},
        {"/admin/system/downloads_logserr", HTTP_METHOD_GET, get_syslogerr, DS_ALLOW_DEFAULT},
        {"/admin/system/plugin_download", HTTP_METHOD_GET, get_plugin, DS_ALLOW_DEFAULT},
    };
    // A failed registration is logged and the rest still go on; the function returns 0 in any
    // case. The local table may go out of scope, since the registry copies the URL.
    for (auto &u : urls) {
        if (http_special_url_register_ex(u.url, u.method, u.handler, u.allow) != 0)
            HTTPD_LOG(3, "[HTTPD]register url[%s] failed", u.url);
    }
    const struct {
        const char *name;
        ds_action_handler handler;
        uint16_t allow;
    } actions[] = {
        {"download_conf", http_uc_export, DS_ALLOW_ROOT},
        {"upload_conf", act_upload_conf, DS_ALLOW_ROOT},
        {"firmware_upgrade", act_firmware_upgrade, DS_ALLOW_ROOT},
        {"download_logs", http_log_export, DS_ALLOW_DEFAULT},
        {"read_logs", http_read_log, DS_ALLOW_DEFAULT},
        {"get_plugin_url", get_plugin_url, DS_ACCESS_GUEST | DS_ALLOW_DEFAULT},
    };
    for (auto &a : actions)
        ds_register_action_ex("system", a.name, a.handler, a.allow);
    // Without the video models the action still answers, with the error of
    // a stream section that does not exist.
    if (!ds_find_module_node("video"))
        ds_obtain_module_node("video");
    ds_register_action_ex("video", "set_resolution", http_do_setResolution, DS_ALLOW_DEFAULT);
    return 0;
}
