// The remote debugger: the diagnose log on the card and its download URL.
//
// Threads: the event loop runs start, reload, message 95, the kernel log
// and the 60 s flush; the idle worker runs the ring drain. The block buffer
// and the ring position are shared by both and live under `g_rd.lock`:
// every append and every block write takes it, so a drain and a kernel line
// never write the buffer at once and a reload never frees it under a drain.
// The shared ring itself is guarded against the log writer by its System V
// semaphore, taken as the writers take it.
#include "devmgmt/remote_debugger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "core/webapi/special_requests.h"
#include "core/webapi/uhttpd.h"
#include "devmgmt/diag_log.h"
#include "platform/idle_worker.h"
#include "platform/inet.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"
#include "platform/sdcard.h"

#define RD_LOG(level, ...) msg_debug(0, 13, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

constexpr const char *kSdAvailablePath = "/sd_available/sd_available";
constexpr const char *kCardDir = "/tmp/mnt/harddisk_1";
constexpr const char *kKmsgPath = "/proc/kmsg";
constexpr const char *kUrl = "/admin/system/diagnose_logs";
constexpr const char *kTarFile = "/tmp/syslog_syslogerr.tar";
constexpr size_t kFormatChunk = 128 * 1024;

struct RdState {
    std::mutex lock;
    // Under `lock`.
    uint8_t *buf = nullptr;        // 4096 bytes aligned to 512
    size_t fill = 0;               // 0: no header yet
    uint32_t next_no = 0;
    uint32_t next_offset = 0;
    DiagLastLine last{};
    uint32_t sd_available = 0;
    uint32_t diagnose_mode = 0;
    bool direct_warned = false;
    // Event loop only.
    int kmsg_fd = -1;
    int flush_timer = -1;
    std::string kline;
};

RdState g_rd;

const ds_watch k_rd_watches[] = {
    {kSdAvailablePath, DS_WATCH_RELOAD},
    {SYSTEM_SYS_PATH, DS_WATCH_RELOAD},
};

const ds_module_desc k_remote_debugger = {
    .name = "remote_debugger",
    .init = remote_debugger_init,
    .check = nullptr,
    .reload = remote_debugger_reload,
    .start = remote_debugger_start,
    .stop = nullptr,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = 2,
    .watches = k_rd_watches,
};

bool on_locked() { return g_rd.sd_available != 0 && g_rd.diagnose_mode == 1; }

int (*g_mount_probe)(const char *) = orva_is_mounted;

void read_sd_available()
{
    uint32_t v = 0;
    ds_read(kSdAvailablePath, &v, sizeof v);
    // The stored status can still be the last run's while the card is not
    // mounted yet: a file made then would land in the bare folder, under
    // the card's mount point, and keep the card from being mounted there.
    // The card driver publishes the status anew once it has mounted it.
    if (v && !g_mount_probe(kCardDir)) {
        RD_LOG(2, "[REMOTE_DEBUGGER]sd_available is set but the card is not mounted yet");
        v = 0;
    }
    std::lock_guard<std::mutex> g(g_rd.lock);
    g_rd.sd_available = v;
}

void read_sys()
{
    SystemSys s{};
    ds_read(SYSTEM_SYS_PATH, &s, sizeof s);
    std::lock_guard<std::mutex> g(g_rd.lock);
    g_rd.diagnose_mode = s.diagnose_mode;
}

// Logs the two values that decide logging and answers whether it is on.
bool logging_state(const char *when)
{
    std::lock_guard<std::mutex> g(g_rd.lock);
    msg_push_log(4, __func__, __LINE__,
                 "[REMOTE_DEBUGGER]log to sd %s, sd_available:%ld, sys_info.diagnose_mode:%ld.\n", when,
                 static_cast<long>(g_rd.sd_available), static_cast<long>(g_rd.diagnose_mode));
    return on_locked();
}

struct tm local_now()
{
    time_t t = orva_time(nullptr);
    struct tm tm {};
    orva_localtime_r(&t, &tm);
    return tm;
}

// Opens the log file for direct I/O; a file system without it (a test's
// tmpfs) is written through the page cache, said once.
int open_direct(int flags, mode_t mode)
{
    std::string path = orva_path(DIAG_LOG_PATH);
    int fd = open(path.c_str(), flags | O_DIRECT | O_CLOEXEC, mode);
    if (fd < 0 && errno == EINVAL) {
        fd = open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0 && !g_rd.direct_warned) {
            g_rd.direct_warned = true;
            RD_LOG(2, "[REMOTE_DEBUGGER]no direct I/O on this file system, writing through the cache");
        }
    }
    return fd;
}

void start_block_locked()
{
    struct tm tm = local_now();
    g_rd.fill = diag_block_start(g_rd.buf, g_rd.next_no, &tm);
    g_rd.next_no++;
}

int write_block_locked()
{
    if (!on_locked() || !g_rd.buf) {
        RD_LOG(3, "[REMOTE_DEBUGGER]log_buf is null");
        return -1;
    }
    int fd = open_direct(O_RDWR, 0);
    if (fd < 0) {
        RD_LOG(3, "[REMOTE_DEBUGGER]open %s failed\n", DIAG_LOG_PATH);
        return -1;
    }
    ssize_t n = pwrite(fd, g_rd.buf, DIAG_BLOCK, static_cast<off_t>(g_rd.next_offset));
    close(fd);
    if (n != DIAG_BLOCK) {
        RD_LOG(3, "[REMOTE_DEBUGGER]errno %s \n", std::strerror(errno));
        return -1;
    }
    g_rd.next_offset += DIAG_BLOCK;
    if (g_rd.next_offset >= DIAG_FILE_SIZE)
        g_rd.next_offset = 0;
    start_block_locked();
    return 0;
}

// Appends one formatted line, writing the block first when it is full.
int append_locked(const char *line, size_t len)
{
    if (!g_rd.buf)
        return -1;
    if (len > DIAG_USABLE_END - DIAG_HEAD)
        len = DIAG_USABLE_END - DIAG_HEAD;
    if (g_rd.fill == 0)
        start_block_locked();
    if (g_rd.fill + len > DIAG_USABLE_END && write_block_locked() != 0)
        return -1;
    std::memcpy(g_rd.buf + g_rd.fill, line, len);
    g_rd.fill += len;
    return 0;
}

void free_buffer_locked()
{
    std::free(g_rd.buf);
    g_rd.buf = nullptr;
    g_rd.fill = 0;
}

void logging_off()
{
    if (g_rd.kmsg_fd >= 0) {
        inet_del_socket(g_rd.kmsg_fd);
        close(g_rd.kmsg_fd);
        g_rd.kmsg_fd = -1;
    }
    if (g_rd.flush_timer > 0) {
        inet_del_timer(g_rd.flush_timer);
        g_rd.flush_timer = -1;
    }
    g_rd.kline.clear();
    std::lock_guard<std::mutex> g(g_rd.lock);
    free_buffer_locked();
}

struct HeadReader {
    int fd;
    uint8_t *aligned;   // DIAG_SCAN_BYTES, aligned for direct I/O
};

int read_head(void *ctx, uint32_t offset, uint8_t *out)
{
    auto *r = static_cast<HeadReader *>(ctx);
    ssize_t n = pread(r->fd, r->aligned, DIAG_SCAN_BYTES, static_cast<off_t>(offset));
    if (n != DIAG_SCAN_BYTES)
        return -1;
    std::memcpy(out, r->aligned, DIAG_SCAN_BYTES);
    return 0;
}

// Scans the existing file: 0 with the position set, 1 when it is to be
// formatted anew.
int traverse_sd_log()
{
    int fd = open_direct(O_RDONLY, 0);
    if (fd < 0)
        return 1;
    void *aligned = nullptr;
    if (posix_memalign(&aligned, 512, DIAG_SCAN_BYTES) != 0) {
        close(fd);
        return 1;
    }
    HeadReader r{fd, static_cast<uint8_t *>(aligned)};
    DiagScan s{};
    diag_scan(read_head, &r, &s);
    std::free(aligned);
    close(fd);
    if (s.bad_head == 1)
        RD_LOG(2, "[REMOTE_DEBUGGER]sscanf log_index failed.");
    else if (s.bad_head == 2)
        RD_LOG(2, "[REMOTE_DEBUGGER]log_index format incorrect.");
    if (s.format)
        return 1;
    std::lock_guard<std::mutex> g(g_rd.lock);
    g_rd.next_no = s.next_no;
    g_rd.next_offset = s.next_offset;
    msg_push_log(4, __func__, __LINE__, "[REMOTE_DEBUGGER]diagnose_log: id(%d), offset(%d)",
                 static_cast<int>(s.highest_no), static_cast<int>(s.highest_offset));
    return 0;
}

bool open_kmsg()
{
    // Only the camera root's kernel log: with no root this would be the
    // host's, whose lines a reader takes away from everyone else.
    if (!orva_root()[0]) {
        RD_LOG(2, "[REMOTE_DEBUGGER]no camera root: kernel lines are not read");
        return true;
    }
    std::string path = orva_path(kKmsgPath);
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        RD_LOG(3, "[REMOTE_DEBUGGER]open: /proc/kmsg failed.");
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
        // A FIFO without a writer reads as end of file for ever and would
        // wake the loop without end: holding its write side too keeps it
        // quiet until a writer comes.
        int rw = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (rw >= 0) {
            close(fd);
            fd = rw;
        }
    }
    if (inet_add_socket(fd, kernel_log_handle, nullptr, 0) < 0) {
        close(fd);
        RD_LOG(3, "[REMOTE_DEBUGGER]open: /proc/kmsg failed.");
        return false;
    }
    g_rd.kmsg_fd = fd;
    return true;
}

} // namespace

extern "C" void remote_debugger_register(void)
{
    ds_module_node *module_node = ds_register_module("remote_debugger", &k_remote_debugger);
    if (NULL == module_node) {
        std::printf("ASSERT %s failed.\n", "NULL != module_node");
        std::fflush(stdout);
        std::abort();
    }
}

extern "C" int remote_debugger_init(void)
{
    msg_attach_handler(MSG_LOG_WRITTEN, share_memory_write_sd_handle);
    return 0;
}

extern "C" int remote_debugger_start(void)
{
    read_sd_available();
    read_sys();
    if (logging_state("start"))
        sd_log_handle_init();
    if (http_special_url_register_ex(kUrl, HTTP_METHOD_GET, download_sd_logs_handle, DS_ALLOW_DEFAULT) != 0) {
        RD_LOG(3, "[REMOTE_DEBUGGER]register url[%s] failed", kUrl);
        return -1;
    }
    return 0;
}

extern "C" int remote_debugger_reload(ds_change_notice *notice)
{
    if (!notice)
        return 0;
    if (ds_path_in_changed_list(notice->ids, notice->count, kSdAvailablePath))
        read_sd_available();
    if (ds_path_in_changed_list(notice->ids, notice->count, SYSTEM_SYS_PATH))
        read_sys();
    if (!logging_state("reload"))
        logging_off();
    else if (g_rd.flush_timer < 0 && g_rd.kmsg_fd < 0)
        sd_log_handle_init();
    return 0;
}

extern "C" int sd_log_handle_init(void)
{
    if (g_rd.flush_timer > 0 || g_rd.kmsg_fd >= 0) {
        RD_LOG(2, "[REMOTE_DEBUGGER]sd_log_handle_init already.");
        return -1;
    }
    g_rd.flush_timer = inet_add_timer(write_buf_handle, nullptr, 60, -1);
    if (sd_log_file_init() != 0) {
        RD_LOG(3, "[REMOTE_DEBUGGER]sd_log_file_init failed.");
        return -1;
    }
    if (!open_kmsg())
        return -1;
    return 0;
}

extern "C" int sd_log_file_init(void)
{
    {
        std::lock_guard<std::mutex> g(g_rd.lock);
        free_buffer_locked();
        g_rd.next_no = 0;
        g_rd.next_offset = 0;
        g_rd.last = DiagLastLine{};
    }
    std::string path = orva_path(DIAG_LOG_PATH);
    struct stat st {};
    bool format = true;
    if (stat(path.c_str(), &st) == 0) {
        if (st.st_size != DIAG_FILE_SIZE) {
            unlink(path.c_str());
            msg_push_log(4, __func__, __LINE__, "[REMOTE_DEBUGGER]remove diagnose_log filesize(%d), default_size(%d)",
                         static_cast<int>(st.st_size), DIAG_FILE_SIZE);
        } else {
            format = traverse_sd_log() != 0;
        }
    }
    if (format) {
        {
            std::lock_guard<std::mutex> g(g_rd.lock);
            g_rd.next_no = 0;
            g_rd.next_offset = 0;
        }
        if (format_sd_log_to_all_space() != 0) {
            RD_LOG(3, "[REMOTE_DEBUGGER]format_sd_log_to_all_space failed");
            return -1;
        }
    }
    void *p = nullptr;
    if (posix_memalign(&p, 512, DIAG_BLOCK) != 0)
        return -1;
    std::lock_guard<std::mutex> g(g_rd.lock);
    g_rd.buf = static_cast<uint8_t *>(p);
    diag_block_blank(g_rd.buf);
    g_rd.fill = 0;
    return 0;
}

extern "C" int format_sd_log_to_all_space(void)
{
    std::string path = orva_path(DIAG_LOG_PATH);
    bool existed = access(path.c_str(), F_OK) == 0;
    int fd = open_direct(O_RDWR | O_CREAT, 0777);
    if (fd < 0) {
        RD_LOG(3, "[REMOTE_DEBUGGER]create log file failed.fd: %d\n", fd);
        return -1;
    }
    // The card's FAT driver keeps no size ahead of the data (no keep-size
    // preallocation): the writes below give the file its size.
    RD_LOG(1, "[REMOTE_DEBUGGER]no preallocation on the card, the format writes give the size");
    msg_push_log(4, __func__, __LINE__, existed ? "[REMOTE_DEBUGGER]re-format diagnose_log!"
                                                : "[REMOTE_DEBUGGER]format diagnose_log!");
    void *p = nullptr;
    if (posix_memalign(&p, 512, kFormatChunk) != 0) {
        RD_LOG(3, "[REMOTE_DEBUGGER]posix_memalign space_str failed!");
        close(fd);
        return -1;
    }
    auto *chunk = static_cast<uint8_t *>(p);
    for (size_t i = 0; i < kFormatChunk; i += DIAG_BLOCK)
        diag_block_blank(chunk + i);
    int rc = 0;
    for (size_t i = 0; i < DIAG_FILE_SIZE / kFormatChunk; i++) {
        if (pwrite(fd, chunk, kFormatChunk, static_cast<off_t>(i * kFormatChunk)) !=
            static_cast<ssize_t>(kFormatChunk)) {
            RD_LOG(3, "[REMOTE_DEBUGGER]write %s failed\n", DIAG_LOG_PATH);
            rc = -1;
            break;
        }
    }
    std::free(p);
    close(fd);
    return rc;
}

extern "C" int write_log_to_file(void)
{
    std::lock_guard<std::mutex> g(g_rd.lock);
    return write_block_locked();
}

extern "C" int share_memory_write_sd_handle(uint32_t, const void *data, uint32_t len)
{
    DiagRingMsg m{};
    if (diag_ring_msg_parse(data, len, &m) != 0) {
        RD_LOG(2, "[REMOTE_DEBUGGER]mbuf is null");
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(g_rd.lock);
        if (!on_locked()) {
            RD_LOG(2, "[REMOTE_DEBUGGER]sd is not available or diagnose mode off");
            return -1;
        }
        if (!g_rd.buf) {
            RD_LOG(2, "[REMOTE_DEBUGGER]log_buf is null");
            return -1;
        }
    }
    auto *copy = static_cast<DiagRingMsg *>(std::malloc(sizeof m));
    if (!copy)
        return -1;
    *copy = m;
    if (iw_add_worker(share_memory_write_sd_impl, copy, nullptr, nullptr) != 0) {
        std::free(copy);
        RD_LOG(3, "[REMOTE_DEBUGGER]add idle work error");
        return -1;
    }
    return 0;
}

extern "C" void share_memory_write_sd_impl(void *msg, void *, void *)
{
    DiagRingMsg m = *static_cast<DiagRingMsg *>(msg);
    std::free(msg);
    // The ring is the main log area of this root (its keys are the log
    // writer's 444348 and 444347), copied while its semaphore is held the way
    // the writers hold it, and read from the copy.
    std::vector<uint8_t> ring(DIAG_RING_SIZE);
    int got = msg_log_area_copy(0, ring.data(), ring.size());
    if (got == -1) {
        RD_LOG(3, "[REMOTE_DEBUGGER]init_shm error ");
        return;
    }
    if (got != 0) {
        RD_LOG(3, "[REMOTE_DEBUGGER]semaphore P failed.");
        return;
    }

    DiagLastLine last;
    {
        std::lock_guard<std::mutex> g(g_rd.lock);
        last = g_rd.last;
    }
    size_t p = diag_ring_resume(ring.data(), ring.size(), &m, &last);
    char out[DIAG_BLOCK];
    while (p < ring.size() && ring[p] != 0) {
        const char *line = reinterpret_cast<const char *>(ring.data() + p);
        const void *z = std::memchr(line, 0, ring.size() - p);
        size_t len = z ? static_cast<size_t>(static_cast<const char *>(z) - line) : ring.size() - p;
        p += len + 1;
        int level;
        long secs;
        const char *text;
        size_t tl;
        if (diag_ring_line_parse(line, len, &level, &secs, &text, &tl) != 0)
            continue;
        time_t t = static_cast<time_t>(secs);
        struct tm tm {};
        orva_localtime_r(&t, &tm);
        size_t n = diag_format_ring_line(out, sizeof out, level, &tm, text, tl);
        std::lock_guard<std::mutex> g(g_rd.lock);
        if (!on_locked() || !g_rd.buf)
            return;
        if (append_locked(out, n) != 0) {
            RD_LOG(3, "[REMOTE_DEBUGGER]write to file failed ");
            return;
        }
        g_rd.last.have = 1;
        g_rd.last.level = level;
        g_rd.last.secs = secs;
        size_t keep = std::min<size_t>(tl, DIAG_TEXT_KEEP);
        std::memcpy(g_rd.last.text, text, keep);
        g_rd.last.text[keep] = 0;
    }
}

extern "C" void kernel_log_handle(int fd, void *)
{
    char c;
    for (;;) {
        ssize_t n = read(fd, &c, 1);
        if (n != 1)
            return;
        if (c != '\n') {
            if (g_rd.kline.size() < DIAG_KLINE_MAX)
                g_rd.kline.push_back(c);
            continue;
        }
        std::string line;
        line.swap(g_rd.kline);
        if (line.find(']') == std::string::npos)
            return;   // read on at the next readiness
        struct tm tm = local_now();
        char out[DIAG_KLINE_MAX + 64];
        size_t len = diag_format_kernel_line(out, sizeof out, &tm, line.data(), line.size());
        std::lock_guard<std::mutex> g(g_rd.lock);
        if (!g_rd.buf || append_locked(out, len) != 0) {
            RD_LOG(3, "[REMOTE_DEBUGGER]wriet to file failed ");
            return;
        }
    }
}

extern "C" void write_buf_handle(void *)
{
    std::lock_guard<std::mutex> g(g_rd.lock);
    if (g_rd.buf && g_rd.fill > 1024 && write_block_locked() != 0)
        RD_LOG(3, "[REMOTE_DEBUGGER]wriet to file failed ");
}

extern "C" int download_sd_logs_handle(http_context *ctx)
{
    if (!ctx)
        return -40101;
    SystemSys s{};
    ds_read(SYSTEM_SYS_PATH, &s, sizeof s);
    ctx->attachment = 1;
    if (s.diagnose_mode == 1) {
        RD_LOG(1, "[REMOTE_DEBUGGER]******** download sd log handle ********.\n");
        std::snprintf(ctx->file_path, sizeof ctx->file_path, "%s", DIAG_LOG_PATH);
        return 0;
    }
    RD_LOG(1, "[REMOTE_DEBUGGER]******** download memory log handle ********.\n");
    if (http_make_log_file(0) != 0)
        RD_LOG(2, "[HTTPD]make log file failed");
    // tar as a fixed program over fixed names, relative to the root.
    std::string root = orva_root()[0] ? orva_root() : "/";
    std::string tar = orva_path(kTarFile);
    const char *argv[] = {"tar", "-C", root.c_str(), "-cf", tar.c_str(), "tmp/syslog.txt", "tmp/syslogerr.txt",
                          nullptr};
    if (orva_system(argv) != 0)
        RD_LOG(2, "[REMOTE_DEBUGGER]tar of the memory log failed");
    unlink(orva_path("/tmp/syslog.txt").c_str());
    unlink(orva_path("/tmp/syslogerr.txt").c_str());
    std::snprintf(ctx->file_path, sizeof ctx->file_path, "%s", kTarFile);
    return 0;
}

extern "C" int remote_debugger_logging_on(void)
{
    std::lock_guard<std::mutex> g(g_rd.lock);
    return on_locked() && g_rd.buf ? 1 : 0;
}

extern "C" void remote_debugger_position(uint32_t *next_no, uint32_t *next_offset, size_t *fill)
{
    std::lock_guard<std::mutex> g(g_rd.lock);
    if (next_no)
        *next_no = g_rd.next_no;
    if (next_offset)
        *next_offset = g_rd.next_offset;
    if (fill)
        *fill = g_rd.fill;
}

extern "C" int remote_debugger_kmsg_fd(void)
{
    return g_rd.kmsg_fd;
}

extern "C" void remote_debugger_off(void)
{
    logging_off();
}

extern "C" void remote_debugger_set_mount_probe(int (*probe)(const char *dir))
{
    g_mount_probe = probe ? probe : orva_is_mounted;
}
