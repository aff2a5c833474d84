// STM disk layer (see stm_disk.h).
#include "storage/card/stm_disk.h"
#include "storage/card/stm_v1_store.h"
#include "storage/card/stm_v1_pool.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "core/datastore/ds.h"
#include "media/avts/avts.h"
#include "platform/bytes.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"
#include "platform/sdcard.h"
#include "platform/utils.h"
#include "storage/card/stg_layout.h"
#include "storage/card/stg_memidx.h"
#include "storage/card/stm_log.h"
#include "storage/record/mp4_storage_read.h"
#include <sys/stat.h>

namespace {

const char *const k_mmc_host = "/sys/devices/soc0/soc/soc:sdmmc/mmc_host/mmc0/";
constexpr uint64_t k_gib = 1ull << 30;

// Read twice by stm_adjust_time: at its start and once more just before it sets the clock.
std::atomic<int> g_time_calibrated{0};

// Direct, synchronous access makes the capacity test reach the card itself and not the page cache.
// O_DIRECT is also why that test uses aligned buffers and whole 512-byte blocks.
int default_open(const char *path)
{
    int fd = open(path, O_RDWR | O_SYNC | O_DIRECT | O_CLOEXEC);
    // The image behind the card node may sit on a file system without
    // direct I/O (tmpfs); synchronous writes and dropped caches then do.
    if (fd < 0 && errno == EINVAL)
        fd = open(path, O_RDWR | O_SYNC | O_CLOEXEC);
    return fd;
}
// A failed seek gives 0, which the capacity test treats as "size unknown".
uint64_t default_size(int fd)
{
    off_t end = lseek(fd, 0, SEEK_END);
    return end > 0 ? (uint64_t)end : 0;
}
ssize_t default_pwrite(int fd, const void *b, size_t n, off_t o) { return pwrite(fd, b, n, o); }
ssize_t default_pread(int fd, void *b, size_t n, off_t o)
{
    // Without direct I/O the block just written could be served from memory, so its range is
    // dropped before the read.
    drop_file_cache_range(fd, o, (int64_t)n, 0);
    return pread(fd, b, n, o);
}
void default_drop() { orva_drop_caches(); }
void default_close(int fd) { close(fd); }

const stm_card_io k_card_io = {default_open, default_size, default_pwrite, default_pread, default_drop, default_close};
// The operations the capacity test goes through; stm_set_card_io swaps them.
const stm_card_io *g_io = &k_card_io;

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller has checked the digit with is_hex. Setting bit 0x20 folds upper case to lower: 'C'
// becomes 'c' and gives 12.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// 32 hexadecimal digits, optionally followed by blanks or a newline.
bool reg_text(const char *t, size_t len)
{
    if (!t || len < 32)
        return false;
    for (size_t i = 0; i < 32; i++)
        if (!is_hex(t[i]))
            return false;
    for (size_t i = 32; i < len; i++)
        if (t[i] != '\n' && t[i] != '\r' && t[i] != ' ' && t[i] != '\0')
            return false;
    return true;
}

// Takes the first directory entry whose name starts with "mmc", in readdir order. `out` is written
// on success only.
bool find_mmc_entry(std::string *out)
{
    std::string host = orva_path(k_mmc_host);
    DIR *d = opendir(host.c_str());
    if (!d)
        return false;
    bool found = false;
    while (struct dirent *e = readdir(d)) {
        if (strncmp(e->d_name, "mmc", 3) == 0) {
            *out = host + e->d_name;
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

const char *const k_months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char *const k_days[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The limit of four characters keeps the sum far from overflow; a sign, a blank or an empty text
// fails. `out` is set only when the value lies within lo..hi.
bool parse_uint(const std::string &s, int lo, int hi, int *out)
{
    if (s.empty() || s.size() > 4)
        return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

} // namespace

// Both 2 and 3 read as "normal"; a value without a case of its own, such as 4, reads as
// "abnormal".
extern "C" const char *stm_disk_status_name(int32_t s)
{
    switch (s) {
    case 0: return "offline";
    case 1: return "unformatted";
    case 2:
    case 3: return "normal";
    case 5: return "formatting";
    case 6: return "insufficient";
    default: return "abnormal";
    }
}

// The table is indexed by the status value, so the order of the names matters. Values outside
// 0..10 give "NONE".
extern "C" const char *stm_detect_status_name(int32_t v)
{
    static const char *const names[] = {"offline", "normal", "detecting", "dilatant", "dilatant_suspect", "failed",
                                        "low_speed", "failed", "cid_illegal", "broken", "abnormal"};
    return v >= 0 && v <= 10 ? names[v] : "NONE";
}

extern "C" void set_disk_status(stm_disk *d, int32_t status)
{
    if (!d)
        return;
    STM_INFO("[STM]disk status: %u(%s) -> %u(%s)", (unsigned)d->status, stm_disk_status_name(d->status),
             (unsigned)status, stm_disk_status_name(status));
    d->status = status;
}

extern "C" void set_disk_detect_status(stm_disk *d, int32_t value)
{
    if (!d)
        return;
    STM_INFO("[STM]disk detect_status: %u(%s) -> %u(%s)", (unsigned)d->detect_status,
             stm_detect_status_name(d->detect_status), (unsigned)value, stm_detect_status_name(value));
    d->detect_status = value;
}

// The message is 8 bytes, two little-endian words: the exception id and the constant 1. An id
// outside STM_EXC_FIRST..STM_EXC_LAST is refused before anything is sent.
extern "C" int sd_send_exception_msg(uint32_t id)
{
    if (id < STM_EXC_FIRST || id > STM_EXC_LAST) {
        STM_ERR("[STM]invalid sd exception type:%d", (int)id);
        return -1;
    }
    STM_INFO("[STM]sd exception type: %d", (int)id);
    uint8_t buf[8];
    put_le32(buf, id);
    put_le32(buf + 4, 1);
    return msg_send(MSG_EXCEPTION_EVENT, buf, sizeof buf) == 0 ? 0 : -1;
}

// The first two digits are the manufacturer id byte of the CID; zero there marks the card as
// illegal. Text that is not a register gives -1.
extern "C" int stm_parse_cid(const char *t, size_t len)
{
    if (!reg_text(t, len))
        return -1;
    return t[0] == '0' && t[1] == '0' ? STM_DET_CID_ILLEGAL : STM_DET_NORMAL;
}

// Example: digit 28 as '2' or '1' gives 1, while '4' gives 0 because its two low bits are clear.
extern "C" int stm_parse_csd_wp(const char *t, size_t len)
{
    if (!reg_text(t, len))
        return -1;
    // Digit 28 holds CSD bits 15..12: permanent and temporary write
    // protection are its two low bits.
    return (hex_value(t[28]) & 3) ? 1 : 0;
}

// Reads a register file of the inserted card, such as "cid" or "csd". `out` receives exactly 32
// digits and a terminator; the newline behind them is checked by reg_text but not copied. On -1
// `out` is untouched.
extern "C" int stm_read_card_reg(const char *name, char out[33])
{
    std::string dir;
    if (!find_mmc_entry(&dir)) {
        STM_ERR("[STM]%s/mmc* path not exist", k_mmc_host);
        return -1;
    }
    std::string path = dir + "/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n < 32)
        return -1;
    size_t len = (size_t)n;
    if (!reg_text(buf, len))
        return -1;
    memcpy(out, buf, 32);
    out[32] = '\0';
    return 0;
}

// An illegal CID is reported as an exception but is still a successful detection: the call returns
// 0 and the verdict is in `out`. -1 means that the register could not be read or parsed.
extern "C" int disk_detect(int32_t *out)
{
    char cid[33];
    if (stm_read_card_reg("cid", cid) != 0) {
        STM_ERR("[STM]read cid info return err");
        sd_send_exception_msg(STM_EXC_REGS);
        return -1;
    }
    int code = stm_parse_cid(cid, 32);
    if (code < 0) {
        STM_ERR("[STM]check cid info return err");
        sd_send_exception_msg(STM_EXC_REGS);
        return -1;
    }
    if (code == STM_DET_CID_ILLEGAL)
        sd_send_exception_msg(STM_EXC_CID);
    if (out)
        *out = code;
    return 0;
}

// Works like disk_detect, on the CSD: a protected card gives 0 as the return value and 1 in `out`,
// and also sends the write-protect exception.
extern "C" int disk_write_protect_detect(int32_t *out)
{
    char csd[33];
    if (stm_read_card_reg("csd", csd) != 0) {
        STM_ERR("[STM]read csd info return err");
        sd_send_exception_msg(STM_EXC_REGS);
        return -1;
    }
    int wp = stm_parse_csd_wp(csd, 32);
    if (wp < 0) {
        STM_ERR("[STM]check csd info return err");
        sd_send_exception_msg(STM_EXC_REGS);
        return -1;
    }
    if (wp)
        sd_send_exception_msg(STM_EXC_WRITE_PROTECT);
    if (out)
        *out = wp;
    return 0;
}

// NULL brings the default operations back. Just the pointer is kept, so the table must stay alive
// as long as it is set.
extern "C" void stm_set_card_io(const stm_card_io *io)
{
    g_io = io ? io : &k_card_io;
}

// Tests whether the card really has the size it claims, by writing a numbered block at each GiB
// and reading them back. What the card held in those blocks, the first sector included, is lost. 1
// means suspect; 0 means passed, but also that the test could not run for lack of memory, device
// or size.
extern "C" int disk_dilatant_detect_v2(void)
{
    void *wbuf = nullptr, *rbuf = nullptr;
    if (posix_memalign(&wbuf, 512, 512) != 0 || posix_memalign(&rbuf, 512, 512) != 0) {
        free(wbuf);
        STM_ERR("[STM]malloc failed");
        return 0;
    }
    std::string dev = orva_path(STM_CARD_DEV);
    int fd = g_io->open(dev.c_str());
    if (fd < 0) {
        STM_ERR("[STM]open64 %s failed", "mmcblk0");
        free(wbuf);
        free(rbuf);
        return 0;
    }
    uint64_t size = g_io->size(fd);
    int suspect = 0;
    if (size == 0) {
        STM_ERR("[STM]get total_space error");
        g_io->close(fd);
        free(wbuf);
        free(rbuf);
        return 0;
    }
    STM_INFO("[STM]total_space:%llu\n", (unsigned long long)size);
    // The last 512-byte block is the limit, so a marker always fits on the device: a card of
    // exactly 4 GiB gets markers 0 to 3.
    const uint64_t last = size - 512;
    uint32_t i = 0;
    // The markers are all written before the first is read. On a card that claims 8 GiB but wraps
    // at 4, marker 4 lands on marker 0, and the read at offset 0 finds 4 where 0 is expected.
    // Reading each block right after its write would miss this.
    for (uint64_t off = 0; off < last; off += k_gib, i++) {
        memset(wbuf, 0, 512);
        put_le32(static_cast<uint8_t *>(wbuf), i);
        if (g_io->pwrite(fd, wbuf, 512, (off_t)off) != 512) {
            STM_ERR("[STM]pwrite64 offset:%lld failed", (long long)off);
            suspect = 1;
            break;
        }
    }
    if (!suspect) {
        // The read pass has to see the card's contents, not cached copies of what was just
        // written.
        g_io->drop_caches();
        i = 0;
        for (uint64_t off = 0; off < last; off += k_gib, i++) {
            if (g_io->pread(fd, rbuf, 512, (off_t)off) != 512) {
                STM_ERR("[STM]pread64 offset:%lld failed", (long long)off);
                suspect = 1;
                break;
            }
            // The expected block is built anew and compared in full: the number in the first four
            // bytes and zeros in the rest.
            memset(wbuf, 0, 512);
            put_le32(static_cast<uint8_t *>(wbuf), i);
            if (memcmp(wbuf, rbuf, 512) != 0) {
                suspect = 1;
                break;
            }
        }
    }
    g_io->close(fd);
    free(wbuf);
    free(rbuf);
    if (suspect) {
        STM_ERR("[STM]detect err_cnt:%d, maybe dilatant card", 1);
        return 1;
    }
    // The caches are dropped again on success, so later reads do not get pages from before the
    // markers were written.
    g_io->drop_caches();
    return 0;
}

// Gives the size of the mounted file system, or of the bare card with nothing free when it is not
// mounted. -1 means that neither size is known.
extern "C" int get_disk_space(stm_disk *d, stm_space *out)
{
    if (!d || !out)
        return -1;
    out->total = out->free = 0;
    // The mount directory is configuration text: it is only ever a path
    // handed to statfs, never part of a command.
    std::string mnt = orva_path(d->mnt[0] ? d->mnt : STM_MOUNT_DIR);
    struct statfs st;
    // statfs also succeeds on an empty mount directory and would then describe the file system
    // beneath it, so the mount is checked too.
    if (statfs(mnt.c_str(), &st) == 0 && orva_is_mounted(d->mnt[0] ? d->mnt : STM_MOUNT_DIR)) {
        out->total = (uint64_t)st.f_bsize * st.f_blocks;
        out->free = (uint64_t)st.f_bsize * st.f_bavail;
    } else {
        uint64_t size = get_disk_total_space();
        if (size == 0) {
            STM_ERR("[STM]get disk size failed: %s", STM_CARD_DEV);
            return -1;
        }
        // Rounded down to whole 4096-byte units: 10000 bytes would give 8192.
        out->total = size / 4096 * 4096;
        out->free = 0;
    }
    const stm_type_param *row = stm_get_type_param(0);
    if (!row) {
        STM_ERR("[STM]get spec failed.");
        // Without the type row the sizes found so far still count as a result; just the reserve is
        // not taken off.
        return 0;
    }
    uint64_t reserve = (uint64_t)row->data_file_size;
    // The value is clamped at 0, since the unsigned subtraction would otherwise wrap to a huge
    // amount of free space.
    out->free = out->free > reserve ? out->free - reserve : 0;
    return 0;
}

// Returns 0 when nothing is mounted, so it can be called again. With `force` the mount is detached
// lazily: it leaves the directory tree at once, and the kernel finishes once the last user is
// gone. Without it a busy mount gives an error.
extern "C" int do_umount(stm_disk *d, int force)
{
    const char *dir = d && d->mnt[0] ? d->mnt : STM_MOUNT_DIR;
    int ret = 0;
    if (orva_is_mounted(dir)) {
        ret = orva_umount2(dir, force ? MNT_DETACH : 0);
        if (ret != 0)
            STM_ERR("[STM]%s", strerror(errno));
    }
    return ret;
}

// A remote disk keeps its data in a "datadir" below the mount, a local one right at the mount. A
// path that does not fit gives -1, although `buf` then already holds the cut text.
extern "C" int get_data_path(stm_disk *d, char *buf, size_t size)
{
    if (!d || !buf || !size)
        return -1;
    const char *mnt = d->mnt[0] ? d->mnt : STM_MOUNT_DIR;
    int n = d->kind == STM_DISK_REMOTE ? snprintf(buf, size, "%s/%s", mnt, "datadir") : snprintf(buf, size, "%s", mnt);
    return n > 0 && (size_t)n < size ? 0 : -1;
}

// Estimates how many seconds of recording fit into `free_bytes`, from the configured video and
// audio rates.
extern "C" int get_record_free_duration(uint64_t free_bytes, uint32_t *out)
{
    if (!out)
        return -1;
    uint8_t sec[64] = {};
    if (ds_read("/video/main", sec, sizeof sec) == 0) {
        STM_ERR("[STM]read video uci config failed");
        return -1;
    }
    uint32_t bitrate = get_le16(sec + 2);
    uint32_t type = sec[48];
    if (bitrate == 0) {
        STM_ERR("[STM]valid video main stream bitrate");
        return -1;
    }
    // G.711 at the microphone's 8 kHz: one byte a sample.
    uint64_t audio = 8000;
    uint8_t mic[48] = {};
    if (ds_read("/audio_config/microphone", mic, sizeof mic) > 0) {
        static const uint32_t rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                         22050, 16000, 12000, 11025, 8000, 7350};
        uint32_t idx = get_le32(mic);
        // An index outside the table leaves the default of 8000.
        if (idx < sizeof rates / sizeof rates[0])
            audio = rates[idx];
    }
    // Example: bitrate 1024 with type 1 and audio 8000 is 1024 * 128 + 8000 = 139072 bytes a
    // second, so 1 GiB lasts 7720 seconds. The bitrate is widened first so that the product cannot
    // wrap at 32 bits, and it was checked to be non-zero, so the divisor is too.
    uint64_t per_sec = (uint64_t)bitrate * (type == 1 ? 128 : 40) + audio;
    *out = (uint32_t)(free_bytes / per_sec);
    return 0;
}

extern "C" void stm_set_time_calibrated(void)
{
    g_time_calibrated = 1;
}

extern "C" int stm_time_calibrated(void)
{
    return g_time_calibrated.load();
}

// Takes the build time out of the kernel version text. Leading words such as "#1", "SMP",
// "PREEMPT" and the weekday are skipped; the next five are month, day, time, zone and year. The
// zone has to be there but is not used. `out` is written only when the whole text parses.
extern "C" int stm_parse_kernel_version(const char *text, size_t len, struct tm *out)
{
    if (!text || !out)
        return -1;
    std::string s(text, strnlen(text, len));
    std::string tok[8];
    int n = 0;
    size_t i = 0;
    while (i < s.size() && n < 8) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n'))
            i++;
        size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n')
            j++;
        if (j == i)
            break;
        std::string t = s.substr(i, j - i);
        i = j;
        // These words are skipped only until the month is found; after that each word counts, so
        // the positions in `tok` stay fixed.
        bool skip = t[0] == '#' || t == "SMP" || t == "PREEMPT";
        for (const char *d : k_days)
            skip = skip || t == d;
        if (!skip || n > 0)
            tok[n++] = t;
        if (n == 5)
            break;
    }
    if (n < 5)
        return -1;
    int mon = -1;
    for (int m = 0; m < 12; m++)
        if (tok[0] == k_months[m])
            mon = m;
    int day, hh, mm, ss, year;
    const std::string &hms = tok[2];
    // The shortest time with two colons, like "1:2:3", has five characters.
    if (mon < 0 || !parse_uint(tok[1], 1, 31, &day) || hms.size() < 5)
        return -1;
    size_t c1 = hms.find(':'), c2 = c1 == std::string::npos ? c1 : hms.find(':', c1 + 1);
    // Seconds may be 60, to allow for a leap second.
    if (c2 == std::string::npos || !parse_uint(hms.substr(0, c1), 0, 23, &hh) ||
        !parse_uint(hms.substr(c1 + 1, c2 - c1 - 1), 0, 59, &mm) || !parse_uint(hms.substr(c2 + 1), 0, 60, &ss) ||
        !parse_uint(tok[4], 1970, 2999, &year))
        return -1;
    memset(out, 0, sizeof *out);
    out->tm_year = year - 1900;
    out->tm_mon = mon;
    out->tm_mday = day;
    out->tm_hour = hh;
    out->tm_min = mm;
    out->tm_sec = ss;
    // Leaves it to the conversion to work out whether summer time applies.
    out->tm_isdst = -1;
    return 0;
}

// Moves a clock that is clearly behind forward: the time cannot be earlier than the kernel build
// or the newest record on the card. It never sets the calibrated flag itself.
extern "C" int stm_adjust_time(void)
{
    if (stm_time_calibrated()) {
        STM_INFO("[STM]Already setted, no need to update");
        return 0;
    }
    std::string path = orva_path("/proc/sys/kernel/version");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        STM_ERR("[STM]open IMAGE_TIME_FILE failed!!!");
        return -1;
    }
    char buf[65] = {};
    ssize_t n = read(fd, buf, 64);
    close(fd);
    if (n <= 0) {
        STM_ERR("[STM]read IMAGE_TIME_FILE failed!!!");
        return -1;
    }
    struct tm tm;
    if (stm_parse_kernel_version(buf, (size_t)n, &tm) != 0) {
        STM_ERR("[STM]image time resolves error!!!");
        return -1;
    }
    time_t t = orva_mktime_local(&tm);
    if (t < 0) {
        STM_ERR("[STM]image time resolves error!!!");
        return -1;
    }
    time_t now = orva_time(nullptr);
    STM_INFO("[STM]Image time: %u, current time: %u", (unsigned)t, (unsigned)now);
    IndxMem *m = IndxMem_Get();
    // `latest` counts only once the index is built; until then 0 takes the records out of the
    // comparison.
    time_t end = m->built ? (time_t)m->latest : 0;
    STM_INFO("[STM]record end time: %u", (unsigned)end);
    time_t nt = now;
    if (t > nt)
        nt = t;
    if (end > nt)
        nt = end;
    STM_INFO("[STM]new current time: %u", (unsigned)nt);
    // True when the clock is behind the later of the two times. With now 100, image 5000 and
    // records 7000, nt is 7000 and the clock is set to 7060; with now 8000 nothing changes.
    if ((end > now && end > t) || now < t) {
        // The flag may have been set by another thread while the file and the index were read, and
        // a calibrated clock must not be overwritten.
        if (stm_time_calibrated()) {
            STM_INFO("[STM]Already setted, no need to update");
            return 0;
        }
        int r = orva_set_time(nt + 60);
        if (r == 0) {
            uint8_t msg[8] = {};
            msg_send(MSG_TIME_CALIBRATION, msg, sizeof msg);
            STM_INFO("[STM]SD card set time: %u", (unsigned)(nt + 60));
        } else {
            STM_ERR("[STM]SD set time fail, erro: %d", r);
            return -1;
        }
    } else {
        STM_INFO("[STM]No need to set time");
    }
    return 0;
}

// Picks the largest unit that gives at least 1, in steps of 1024: 1023 gives "1023B" and 1536
// gives "1.5KB".
extern "C" void stm_size_text(uint64_t v, char *buf, size_t size)
{
    if (!buf || !size)
        return;
    long double x = (long double)v;
    if (v == 0)
        snprintf(buf, size, "0B");
    else if (v >= (1ull << 30))
        snprintf(buf, size, "%.1LfGB", x / (1ull << 30));
    else if (v >= (1ull << 20))
        snprintf(buf, size, "%.1LfMB", x / (1ull << 20));
    else if (v >= (1ull << 10))
        snprintf(buf, size, "%.1LfKB", x / (1ull << 10));
    else
        snprintf(buf, size, "%lldB", (long long)v);
}

extern "C" void stm_report_capacity(uint64_t bytes)
{
    // Cleared first, so the bytes after the text are zero. Even the largest 64-bit size needs just
    // 15 characters here.
    uint8_t detail[24] = {};
    snprintf(reinterpret_cast<char *>(detail), sizeof detail, "%.1LfGB", (long double)bytes / (1ull << 30));
    stream_telemetry_report(41, 6, detail);
}

// ---- the older layout's rows

extern "C" int stm_get_cur_disk_id(int type)
{
    // A missing disk table or a type out of range reads as "no disk".
    return g_disk_manager && type >= 0 && type < STM_TYPE_COUNT ? (int)g_disk_manager->type_disk[type] : (int)STM_DISK_NONE;
}
// Waits until nobody holds a reference on the disk. The disk table must exist, and a caller that
// holds a reference itself would wait in vain. 0 means that the count was zero at that poll;
// nothing is reserved for the caller.
extern "C" int wait_disk_free(stm_disk *d)
{
    if (!d)
        return -1;
    // 50 ms polls, up to 2 s
    for (int i = 0; i < 40; i++) {
        pthread_mutex_lock(&g_disk_manager->lock);
        int32_t ref = d->ref;
        // The lock is let go before the sleep, so that holders can give back their references in
        // the meantime.
        pthread_mutex_unlock(&g_disk_manager->lock);
        if (ref == 0)
            return 0;
        usleep(50 * 1000);
    }
    STM_WARN("[STM]disk %u busy, is still taken by others.", (unsigned)d->id);
    for (int t = 0; t < STM_TYPE_COUNT; t++)
        if (g_disk_manager->type_disk[t] == d->id)
            printf("\tdisk %u is used as current disk for partition %s\n", (unsigned)d->id, stm_get_storage_type_name(t));
    return -1;
}

// Runs one search over the local disks and then the remote ones, collecting into the same table. A
// disk that fails makes the result -1, but the others are still searched and the table keeps what
// was found.
extern "C" int search_event_on_all_disks(const void *request, void *result)
{
    const stm_search_req *req = static_cast<const stm_search_req *>(request);
    stm_event_table *table = static_cast<stm_event_table *>(result);
    if (!req || !table)
        return -1;
    if (req->start > req->end) {
        STM_ERR("[STM]search start time(%u) can not larger than end time(%u)", req->start, req->end);
        return -1;
    }
    stm_event_table_empty(table);
    table->total = 0;
    // An unknown type is searched as type 0.
    const int type = req->type < STM_TYPE_COUNT ? (int)req->type : 0;
    if (stm_type_block_infos(type) == 0)
        return 0;   // a type without an event index holds no events
    STM_INFO("[STM]search disk = %d, type = %llx, %llx, start time = %u,  end_time = %u", (int)req->disk,
             (unsigned long long)req->mask[0], (unsigned long long)req->mask[1], req->start, req->end);
    // Held over the whole walk through the lists and index files; the way out below the loops
    // releases it.
    if (stm_sem_lock(0) != 0)
        return -1;
    stm_time_range range{req->start, req->end};
    // Splits the two 64-bit words into four 32-bit ones, low half first: 0x500000002 in mask[0]
    // becomes 2, then 5.
    stm_mask128 mask{{(uint32_t)req->mask[0], (uint32_t)(req->mask[0] >> 32), (uint32_t)req->mask[1],
                      (uint32_t)(req->mask[1] >> 32)}};
    int rc = 0;
    uint32_t total = 0;
    for (int kind = 0; kind < 2; kind++) {
        const stm_disk_list *l = get_list_head(kind);
        uint8_t id = l ? l->head : (uint8_t)STM_DISK_NONE;
        // The lists are chained by disk id. The guard ends the walk after STM_DISK_COUNT steps,
        // even if the `next` fields form a circle.
        for (int guard = 0; (id == 1 || id == 2) && guard < STM_DISK_COUNT; guard++) {
            stm_disk *d = stm_get_disk(id);
            if (d && (req->disk == 255 || req->disk == id) &&
                (d->status == STM_DISK_NORMAL || d->status == STM_DISK_FULL)) {
                char path[600];
                int fd = -1;
                if (get_binary_index_file_path(id, type, path, sizeof path) == 0)
                    fd = open(orva_path(path).c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || search_events_on_disk_binary(fd, id, type, &range, &mask, table) != 0) {
                    STM_ERR(kind == 0 ? "[STM]search general event error on local list."
                                      : "[STM]search general event error on remote list.");
                    rc = -1;
                }
                total += table->total;
                if (fd >= 0)
                    close(fd);
            }
            id = d ? d->next : (uint8_t)STM_DISK_NONE;
        }
    }
    _sem_unlock(0);
    table->total = total;
    STM_INFO("[STM]total %d events, and %d selected.", (int)total, (int)table->count);
    return rc;
}
// The file context of these rows is a storage context of the pool (NULL:
// disk 1).
static int file_disk(void *file)
{
    const stm_v1_file *f = static_cast<const stm_v1_file *>(file);
    return f && f->disk_id == 2 ? 2 : 1;
}

// Returns 0 when no file is open in the context; otherwise the seek position for time `t` comes
// from the index of that disk.
extern "C" int check_need_seek_in_file(void *file, uint32_t t, void *reader)
{
    (void)reader;   // the play thread seeks its own reader by the result
    const stm_v1_file *f = static_cast<const stm_v1_file *>(file);
    if (!f || f->file_id < 0)
        return 0;
    return stm_v1_seek_seconds(file_disk(file), (uint32_t)f->file_id, t);
}

// 0 means the file can be used, 1 that it is unused or its info cannot be read, and -1 that the id
// is negative or the info could not be recalculated.
extern "C" int is_file_id_vaild(void *file, int file_id)
{
    if (file_id < 0)
        return -1;
    stm_file_info *f = get_file_info_entry(file_disk(file), 0, (uint32_t)file_id);
    if (!f) {
        STM_ERR("[STM]failed to read file info");
        return 1;
    }
    // The fields mean nothing until the checksum matches. On a mismatch the info is recalculated
    // from the event entries, and the outcome of that decides the answer.
    if (stm_file_info_check_crc(f) != 0) {
        STM_ERR("[STM]crc fail for disk(%u), finfo(%u) of finfo(%s)", (unsigned)file_disk(file), (unsigned)file_id,
                "video");
        return calc_file_info_and_index_block_by_event_entry(file_disk(file), 1) == 0 ? 0 : -1;
    }
    // A file counts as used only with a start time, an end time and a non-zero size.
    if (f->magic == STM_EVENT_MAGIC_BLANK || !f->start_time || !f->end_time || !f->used_bytes) {
        STM_INFO("[STM]the mp4 file is not used");
        return 1;
    }
    STM_INFO("[STM]the mp4 file is vaild");
    return 0;
}

// Checks from the cheapest to the dearest: the index info, the path, the file on disk, and last
// the MP4 contents. An exception is sent for a bad index entry or bad MP4 contents; a missing file
// or a directory in its place is just logged.
extern "C" int check_mp4_file(void *file, int file_id)
{
    STM_INFO("[STM]Checked file_id: %d.", file_id);
    // Both non-zero answers end here, so an unused file is also reported as an invalid index.
    if (is_file_id_vaild(file, file_id) != 0) {
        STM_ERR("[STM]MP4 index file invalid.");
        sd_send_exception_msg(STM_EXC_MP4_INDEX);
        return -1;
    }
    stm_disk *d = stm_get_disk(file_disk(file));
    char dir[300], path[600];
    if (!d || get_data_path(d, dir, sizeof dir) != 0) {
        STM_ERR("[STM]failed to get data path.");
        return -1;
    }
    if (get_filepath_by_id((uint32_t)file_id, 0, dir, path, sizeof path) != 0) {
        STM_ERR("[STM]failed to get fullname.");
        return -1;
    }
    STM_INFO("[STM]Check MP4 file: %s.", path);
    std::string m = orva_path(path);
    struct stat st;
    if (stat(m.c_str(), &st) != 0) {
        STM_ERR("[STM]file do not exsit.");
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        STM_ERR("[STM]file is a dir.");
        return -1;
    }
    if (mp4_storage_check_file(0, m.c_str()) != 0) {
        STM_ERR("[STM]MP4 file %d invalid.", file_id);
        sd_send_exception_msg(STM_EXC_MP4_INVALID);
        return -1;
    }
    STM_INFO("[STM]MP4 file OK.");
    return 0;
}
