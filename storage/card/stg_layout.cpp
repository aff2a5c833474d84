// Card layout: header, index files, data-file lookup.
#include "storage/card/stg_layout.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/orva_root.h"
#include "platform/utils.h"
#include "storage/card/stg_io.h"
#include "storage/card/stm_disk_table.h"
#include "storage/card/stm_log.h"

namespace {

using stg_io::exists;
using stg_io::pread_full;
using stg_io::pwrite_full;

// Geometry of the card's index file, shared by the slot functions below. stm_set_index_info fills
// it from a partition record, which Sys01Part_Check does once a record has loaded. Until then the
// slot reads, writes and cleans refuse to run, because without a data offset and a slot count no
// position can be turned into a file offset or checked against the end.
stm_index_info g_index;

// Row 0 is the one Sys01Part_LayoutInit sizes the card from. The table is writable and
// stm_get_type_param hands out pointers into it, so a caller that changes a row changes it for
// later callers too.
stm_type_param g_type_rows[4] = {
    {80, 268435456u, 1, 1048576, 1, 120, 1, "mp4", 0, 1, 1},
    {80, 268435456u, 1, 92160, 1, 120, 1, "pic", 0, 1, 0},
    {80, 268435456u, 1, 524288, 1, 900, 900, "bin", 0, 1, 0},
    {80, 1048576, 210, 1048576, 1, 120, 1, "msgpic", 0, 1, 0},
};

// 0 selects the main index file; a value other than 0 selects the backup.
const char *index_name(int which)
{
    return which == 0 ? "sys01.bin" : "sys01b.bin";
}

std::string card_path(const char *name)
{
    return orva_path(std::string(STM_MOUNT_DIR "/") + name);
}

// Reads from the descriptor's current position and moves it, unlike pread_full. SysBin_Load
// depends on that to read what follows the header, and Sys01Index_CheckCRC to walk the slots. An
// error after some bytes returns the count so far, so callers compare the result with the length
// they asked for.
ssize_t read_full(int fd, void *buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        ssize_t r = read(fd, static_cast<uint8_t *>(buf) + got, len - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return got ? (ssize_t)got : -1;
        if (r == 0)
            break;
        got += (size_t)r;
    }
    return (ssize_t)got;
}

// Cuts a file that is longer than `size` (a file system that cannot grow a
// file by truncation still shrinks it). 0 or -1.
int shrink_to(int fd, uint64_t size)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    // Equal or shorter files are left alone, so ftruncate is never asked to lengthen one.
    if ((uint64_t)st.st_size <= size)
        return 0;
    return ftruncate(fd, (off_t)size);
}

bool index_info_ready()
{
    if (!g_index.initialised) {
        STM_ERR("[STM]index info is not init!");
        return false;
    }
    return true;
}

// The product is taken in 64 bits: with 80-byte entries, position 60000000 lies 4800000000 bytes
// into the slot area, more than 32 bits can hold.
uint64_t slot_offset(uint32_t position)
{
    return (uint64_t)g_index.data_entry_offset + (uint64_t)g_index.entry_size * position;
}

// The header held by stm_hold_header: the holding thread's copy, good while
// no header was written since (g_header_writes unchanged).
std::atomic<uint64_t> g_header_writes{0};
// Held per thread, so one thread's held header never answers another thread's SysBin_Load.
thread_local bool t_held = false;
// Value of g_header_writes when the copy was taken; once the two differ, the copy is stale.
thread_local uint64_t t_held_at = 0;
thread_local sys_info t_held_hdr;

} // namespace

// Keeps a copy, so the caller's struct may go away afterwards; null ends the hold. While it lasts,
// this thread's SysBin_Load calls that ask for the header alone are answered from memory. Just
// SysBin_Write moves the counter that ends a hold early, so a header changed by other means goes
// unnoticed until the hold is dropped.
extern "C" void stm_hold_header(const sys_info *hdr)
{
    t_held = hdr != nullptr;
    if (hdr) {
        t_held_hdr = *hdr;
        t_held_at = g_header_writes.load();
    }
}

extern "C" stm_type_param *stm_get_type_param(int type)
{
    return type >= 0 && type < 4 ? &g_type_rows[type] : nullptr;
}

extern "C" stm_index_info *stm_get_index_info(void)
{
    return &g_index;
}

// Copies the numbers, so a later change to the partition record has no effect here until this is
// called again. The record must not be null.
extern "C" void stm_set_index_info(const partition_info *p)
{
    g_index.entry_size = p->index_entry_size;
    g_index.data_entry_offset = p->data_entry_offset;
    g_index.data_file_num = p->data_file_num;
    g_index.max_entries_per_file = p->max_entries_per_file;
    g_index.data_file_size = p->data_file_size;
    g_index.total_event_entries = p->total_event_entries;
    g_index.pic_file_num = p->pic_file_num;
    g_index.total = p->space_info.total;
    g_index.capacity = p->space_info.capacity;
    g_index.overlap_status = p->overlap_status;
    g_index.overlap_time = p->overlap_time;
    g_index.initialised = 1;
}

// Zeroing also clears `initialised`, so the slot functions refuse again until stm_set_index_info
// runs.
extern "C" void stm_clear_index_info(void)
{
    memset(&g_index, 0, sizeof g_index);
}

extern "C" int stm_card_path(const char *name, char *out, size_t size)
{
    std::string p = card_path(name);
    // One extra byte for the terminator. A path that does not fit is refused whole rather than
    // cut, and the length returned on success leaves the terminator out.
    if (!out || p.size() + 1 > size)
        return -1;
    memcpy(out, p.c_str(), p.size() + 1);
    return (int)p.size();
}

// Writes at the descriptor's current position and moves it on, which lets Sys01Part_Create append
// batch after batch. A failure part way returns the bytes already written, so success means a
// result equal to `len`.
extern "C" ssize_t stm_write_all(int fd, const void *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t r = write(fd, static_cast<const uint8_t *>(buf) + done, len - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return done ? (ssize_t)done : r;
        if (r == 0)
            break;
        done += (size_t)r;
    }
    return (ssize_t)done;
}

// ---------------------------------------------------------------- sys.bin

extern "C" int stm_parse_sys_bin(const uint8_t *data, size_t size, sys_info *out)
{
    if (!data || !out || size < STM_SYS_INFO_SIZE)
        return -1;
    // The big-endian length at byte 104 must match the whole size, so a header that was cut short
    // or has extra bytes behind it is refused. The size test above has to come first, since this
    // reads inside the header.
    if (get_be32(data + 104) != size)
        return -1;
    stm_sys_info_from_card(data, out);
    return 0;
}

// Answers from this thread's held header if it can, otherwise from the card. `rest` receives the
// bytes behind the fixed header and may be null when the file has none. `out` is written only on
// success, though `rest` may be partly filled by a read that then fails.
extern "C" int SysBin_Load(sys_info *out, void *rest, size_t rest_size)
{
    if (!out)
        return -1;
    // The held copy has the fixed header alone, so a caller that wants the bytes behind it goes to
    // the card.
    if (t_held && !rest && t_held_at == g_header_writes.load()) {
        *out = t_held_hdr;
        return 0;
    }
    std::string path = card_path(STM_SYS_BIN);
    // The other name is tried only when sys.bin is absent; a sys.bin that is present but damaged
    // makes the load fail.
    if (!exists(path))
        path = card_path(STM_SYS00_BIN);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        STM_ERR("[STM]open (%s) fail! err(%s)", path.c_str(), strerror(errno));
        return -1;
    }
    struct stat st;
    uint8_t hdr[STM_SYS_INFO_SIZE];
    int ret = -1;
    if (fstat(fd, &st) != 0 || st.st_size < STM_SYS_INFO_SIZE ||
        read_full(fd, hdr, sizeof hdr) != (ssize_t)sizeof hdr) {
        STM_ERR("[STM]file_size(%d) info_len(%d)", (int)st.st_size, STM_SYS_INFO_SIZE);
        close(fd);
        return -1;
    }
    uint32_t len = get_be32(hdr + 104);
    // The length in the header has to equal the real file size. A file of exactly
    // STM_SYS_INFO_SIZE needs no extra buffer, which is why callers here can pass nullptr and 0.
    // In the branches below, testing `len` against that size first keeps the unsigned subtraction
    // from wrapping.
    if ((uint64_t)st.st_size != len) {
        STM_ERR("[STM]file_size(%d) info_len(%d)", (int)st.st_size, (int)len);
    } else if (len > STM_SYS_INFO_SIZE && (len - STM_SYS_INFO_SIZE > rest_size || !rest)) {
        // The card asks for more than the caller's buffer holds.
        STM_ERR("[STM]file_size(%d) info_len(%d)", (int)st.st_size, (int)(STM_SYS_INFO_SIZE + rest_size));
    } else if (len > STM_SYS_INFO_SIZE &&
               read_full(fd, rest, len - STM_SYS_INFO_SIZE) != (ssize_t)(len - STM_SYS_INFO_SIZE)) {
        STM_ERR("[STM]selective read error");
    } else {
        drop_file_cache(fd, 0);
        stm_sys_info_from_card(hdr, out);
        ret = 0;
    }
    close(fd);
    return ret;
}

extern "C" int SysBin_Write(const sys_info *hdr)
{
    if (!hdr)
        return -1;
    std::string path = card_path(STM_SYS_BIN);
    // Counted before the file is touched, so held copies lapse even if the write fails half way
    // and leaves the card's header in doubt.
    g_header_writes.fetch_add(1);
    // Opened without O_TRUNC: an existing header is overwritten in place, and anything behind it
    // is cut off further down.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0777);
    if (fd < 0) {
        STM_ERR("[STM]open file(sys.bin) fail! err(%s)", strerror(errno));
        return -1;
    }
    uint8_t img[STM_SYS_INFO_SIZE];
    stm_sys_info_to_card(hdr, img);
    int ret = pwrite_full(fd, img, sizeof img, 0) == (ssize_t)sizeof img ? 0 : -1;
    // A longer file left from before would no longer match its length field.
    if (ret == 0 && shrink_to(fd, sizeof img) != 0)
        ret = -1;
    // Synced only when both the write and the cut succeeded, so 0 means the header was handed to
    // the card in full.
    if (ret == 0)
        fsync(fd);
    else
        STM_ERR("[STM]write sys.bin fail! err(%s)", strerror(errno));
    close(fd);
    return ret;
}

extern "C" int SysBin_Create(void)
{
    STM_INFO("[STM]Creating sys file sys.bin ...");
    return SysBin_Write(stm_get_default_sys_info());
}

extern "C" int SysBin_Check(void)
{
    sys_info s;
    return SysBin_CheckInto(&s);
}

extern "C" int SysBin_CheckInto(sys_info *out)
{
    STM_INFO("[STM]sys.bin check ...");
    // Tested separately because SysBin_Load would quietly fall back to the older file name, and
    // that file alone must not pass as a good sys.bin.
    if (!exists(card_path(STM_SYS_BIN))) {
        STM_ERR("[STM]sys.bin not exist.");
        return -1;
    }
    sys_info s;
    if (SysBin_Load(&s, nullptr, 0) != 0) {
        STM_ERR("[STM]load sys.bin fail.");
        return -1;
    }
    const sys_info *d = stm_get_default_sys_info();
    if (memcmp(s.copyright, d->copyright, sizeof s.copyright) != 0)
        STM_WARN("[STM]wrong copyright info.");
    // A card with a higher major version than the built-in header is refused here. The next test
    // then lets nothing but major 2 through, so a card of major 1 fails as well.
    if (s.ver_major > d->ver_major) {
        STM_ERR("[STM]sys ver:%d.%d sdcard ver:%d.%d", (int)d->ver_major, (int)d->ver_minor, (int)s.ver_major,
                (int)s.ver_minor);
        return -1;
    }
    if (s.ver_major != 2) {
        STM_ERR("[STM]unsupport version! sys ver:%d.%d sdcard ver:%d.%d", (int)d->ver_major, (int)d->ver_minor,
                (int)s.ver_major, (int)s.ver_minor);
        return -1;
    }
    STM_INFO("[STM]sys ver:%d.%d.%d.%d sdcard ver:%d.%d.%d.%d", (int)d->ver_major, (int)d->ver_minor,
             (int)d->ver_patch, (int)d->ver_date, (int)s.ver_major, (int)s.ver_minor, (int)s.ver_patch,
             (int)s.ver_date);
    // The accepted header goes to the shared disk record and to the caller only after the checks
    // have passed, so a refused card leaves both as they were.
    if (sys_info *disk = stm_get_disk_sys_info(1))
        *disk = s;
    if (out)
        *out = s;
    STM_INFO("[STM]sys.bin is OK.");
    return 0;
}

extern "C" void SysBin_Show(void)
{
    sys_info s;
    if (SysBin_Load(&s, nullptr, 0) != 0) {
        STM_ERR("[STM]load sys.bin fail!");
        return;
    }
    // Each buffer is one byte longer than its field, because a field may fill all its 48 or 16
    // bytes and leave no terminator for %s.
    char cr[49], sw[17];
    memcpy(cr, s.copyright, 48);
    cr[48] = 0;
    memcpy(sw, s.software, 16);
    sw[16] = 0;
    STM_INFO("************** sys00 info ************");
    STM_INFO("copyright: %s", cr);
    STM_INFO("software: %s", sw);
    STM_INFO("version: %d.%d.%d.%d", (int)s.ver_major, (int)s.ver_minor, (int)s.ver_patch, (int)s.ver_date);
    STM_INFO("sys00 len: %u", s.sys00_len);
    STM_INFO("partition len: %u", s.partition_len);
    STM_INFO("file_entry_size: %u", s.file_entry_size);
    STM_INFO("event_entry_size: %u", s.event_entry_size);
    STM_INFO("gop_entry_size: %u", s.gop_entry_size);
}

// The older file must exist, but SysBin_Load prefers sys.bin when both are there, so on such a
// card the major version comes from sys.bin. A header that fails to load counts as not v1.
extern "C" int stg_card_is_v1_layout(void)
{
    if (!exists(card_path(STM_SYS00_BIN)))
        return 0;
    sys_info s;
    return SysBin_Load(&s, nullptr, 0) == 0 && s.ver_major == 1;
}

extern "C" uint64_t get_disk_total_space(void)
{
    std::string dev = orva_path(STM_CARD_DEV);
    // On a Linux block device O_EXCL without O_CREAT makes the open fail with EBUSY while the
    // device is in use, for example mounted. The caller then gets 0, the same as for other
    // failures.
    int fd = open(dev.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd < 0) {
        STM_ERR("[STM]open dev(/dev/mmcblk0) fail! err(%s)", strerror(errno));
        return 0;
    }
    // Seeking to the end gives a block device's size; fstat reports no useful st_size for one.
    off_t end = lseek(fd, 0, SEEK_END);
    close(fd);
    return end > 0 ? (uint64_t)end : 0;
}

// ---------------------------------------------------------------- partition

extern "C" int stm_layout_compute(uint64_t total, const stm_type_param *row, partition_info *p,
                                  uint64_t *reserve_out)
{
    // Zero for the total or the data file size is refused here, as the file size is a divisor
    // below.
    if (!row || !p || total == 0 || row->data_file_size == 0)
        return -1;
    const uint64_t E = row->entry_size, F = row->data_file_size, C = row->min_event_size;
    const uint64_t K = row->event_overlay_factor;
    // Events of the smallest size needed to fill one data file, rounded up: 268435456 / 1048576
    // gives 256. A zero event size skips the division and ends with no data files, leaving the
    // whole count to picture files.
    uint64_t n = C ? (F + C - 1) / C : 0;
    // Space kept out of the file area: a fixed part, one data file's worth, and an index allowance
    // that doubles when the row asks for a backup. With F = 268435456, E = 80, n = 256 and a
    // backup this is 293646460 bytes.
    uint64_t reserve = 25165948ull + F + (2048 + E * n) * (row->backup ? 2 : 1);
    double one_percent = (double)total * 0.01;
    // The reserve is at least one percent of the card. For 32000000000 bytes that is 320000000,
    // which replaces the 293646460 above.
    if ((double)reserve < one_percent)
        reserve = (uint64_t)one_percent;
    // Rounded up to a multiple of 32768: 320000000 becomes 320012288.
    reserve = (reserve + 32767) / 32768 * 32768;
    // A card no larger than its reserve gets capacity 0, not a wrapped difference. The result is
    // then a layout with no files, still returned as success.
    uint64_t capacity = total > reserve ? total - reserve : 0;
    uint64_t files = capacity / F;
    // Splits the files in the ratio C to 40960. Continuing the example, capacity 31679987712 holds
    // 118 files; 118 * 1048576 / 1089536 is 113.56, cut to 113 data files, and the 5 left over
    // become picture files.
    uint64_t data_num = C ? (uint64_t)((double)files * (double)C / (double)(C + 40960)) : 0;
    uint64_t max_entries = K * n;
    // Must come before the casts below, which narrow these counts to the record's 32-bit fields.
    // In the example with K = 1, 113 * 256 = 28928 entries fit easily.
    if (data_num * max_entries > 0xFFFFFFFFull || files > 0xFFFFFFFFull)
        return -1;
    memset(p, 0, sizeof *p);
    p->enabled = 1;
    p->index_entry_size = (uint32_t)E;
    p->data_file_size = (uint32_t)F;
    p->data_file_num = (uint32_t)data_num;
    p->pic_file_num = (uint32_t)(files - data_num);
    p->space_info.capacity = capacity;
    // Total and available space count data files alone, while `capacity` above also covers the
    // picture files and the unused remainder.
    p->space_info.total = p->space_info.avail = data_num * F;
    p->data_entry_offset = STM_DATA_ENTRY_OFFSET;
    p->max_entries_per_file = (uint32_t)max_entries;
    p->total_event_entries = (uint32_t)(data_num * max_entries);
    p->file_in_use[0] = p->file_in_use[1] = -1;
    // Comes last so that the checksum is taken over the finished record.
    stm_partition_set_crc(p);
    if (reserve_out)
        *reserve_out = reserve;
    return 0;
}

extern "C" int Sys01Part_LayoutInit(partition_info *out)
{
    if (!out)
        return -1;
    // 0 covers both a device that could not be opened and one without a size; neither can be laid
    // out.
    uint64_t total = get_disk_total_space();
    if (total == 0) {
        STM_ERR("[STM]disk_space=0, fail");
        return -1;
    }
    uint64_t reserve = 0;
    if (stm_layout_compute(total, stm_get_type_param(0), out, &reserve) != 0)
        return -1;
    const double gib = 1024.0 * 1024.0 * 1024.0;
    STM_INFO("[STM]disk total(%u) mp4_files(%u) pic_files(%u) entry_off(%u) cpacity(%.2fGB) reserved(%.2fGB) "
             "used(%.2fGB)",
             out->data_file_num + out->pic_file_num, out->data_file_num, out->pic_file_num, STM_DATA_ENTRY_OFFSET,
             (double)total / gib, (double)reserve / gib, (double)out->space_info.capacity / gib);
    stm_partition_show(out);
    return 0;
}

extern "C" int stm_partition_sane(const partition_info *p, uint64_t file_size)
{
    if (!p)
        return -1;
    // Slots are converted with the built-in entry size, so a record with a different one cannot be
    // used. The slot area must also start behind the partition record, or writing the record would
    // overwrite slots.
    if (p->index_entry_size != STM_EVENT_ENTRY_SIZE || p->data_entry_offset < STM_PARTITION_SIZE)
        return -1;
    // Multiplied in 64 bits, so a product that overflows 32 bits cannot match the stored total by
    // accident. For 113 files of 256 entries the total has to be 28928.
    if ((uint64_t)p->data_file_num * p->max_entries_per_file != p->total_event_entries)
        return -1;
    if (p->data_file_num && !p->max_entries_per_file)
        return -1;
    // The last slot has to end inside the file: 28928 slots of 80 bytes need 2314240 bytes behind
    // the offset. A longer file is accepted.
    if ((uint64_t)p->data_entry_offset + (uint64_t)STM_EVENT_ENTRY_SIZE * p->total_event_entries > file_size)
        return -1;
    return 0;
}

// The in-memory counterpart of load_partition, with the same checks but no logging. `file_size` is
// the size of the whole index file, not of the buffer passed in. `out` may already be filled when
// -1 comes back, so it is usable only after 0.
extern "C" int stm_parse_partition(const uint8_t *data, size_t size, uint32_t partition_len, uint64_t file_size,
                                   partition_info *out)
{
    if (!data || !out)
        return -1;
    // Never read more than one record, whatever the header says.
    uint8_t img[STM_PARTITION_SIZE] = {};
    // A shorter record from the card leaves the rest of the zeroed image at zero, so fields it
    // lacks read as 0.
    size_t want = partition_len < (uint32_t)STM_PARTITION_SIZE ? partition_len : (uint32_t)STM_PARTITION_SIZE;
    if (size < want)
        return -1;
    memcpy(img, data, want);
    stm_partition_from_card(img, out);
    // The checksum is compared only when the card's record has the built-in length; for other
    // lengths the number checks alone decide.
    if (partition_len == STM_PARTITION_SIZE && stm_partition_check_crc(out) != 0)
        return -1;
    return stm_partition_sane(out, file_size);
}

namespace {

// The partition record at the start of index file `fd` (path for the log).
int load_partition(int fd, const std::string &path, const sys_info &s, partition_info *out)
{
    struct stat st;
    uint8_t img[STM_PARTITION_SIZE] = {};
    // Limited to the image's size, since the length comes from the card's header. A shorter record
    // leaves the tail of the image zero.
    size_t want = s.partition_len < (uint32_t)STM_PARTITION_SIZE ? s.partition_len : (uint32_t)STM_PARTITION_SIZE;
    if (fstat(fd, &st) != 0 || pread_full(fd, img, want, 0) != (ssize_t)want) {
        STM_ERR("[STM]read partition (%s) error", path.c_str());
        return -1;
    }
    drop_file_cache_range(fd, 0, (int64_t)want, 0);
    stm_partition_from_card(img, out);
    // A record of another length is accepted with a warning and without a checksum test, but its
    // numbers still have to fit the file below.
    if (s.partition_len != STM_PARTITION_SIZE) {
        STM_WARN("[STM]sdcard patition: %u sys partition:%u", s.partition_len, (unsigned)STM_PARTITION_SIZE);
    } else if (stm_partition_check_crc(out) != 0) {
        STM_ERR("[STM]partition crc(%s) error", path.c_str());
        return -1;
    }
    if (stm_partition_sane(out, (uint64_t)st.st_size) != 0) {
        STM_ERR("[STM]partition(%s) numbers do not fit the file: files(%u) entries(%u) total(%u) off(%u) size(%lld)",
                path.c_str(), out->data_file_num, out->max_entries_per_file, out->total_event_entries,
                out->data_entry_offset, (long long)st.st_size);
        return -1;
    }
    return 0;
}

} // namespace

// Needs a readable sys.bin first, because the header says how long the partition record is.
extern "C" int Sys01Part_Load(int which, partition_info *out)
{
    if (!out)
        return -1;
    sys_info s;
    if (SysBin_Load(&s, nullptr, 0) != 0)
        return -1;
    std::string path = card_path(index_name(which));
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        STM_ERR("[STM]file(%s) not exist!", path.c_str());
        return -1;
    }
    int ret = load_partition(fd, path, s, out);
    close(fd);
    return ret;
}

// Same as Sys01Part_Load on a descriptor the caller already has open. It stays open and, as the
// record is read with pread, its file position does not move.
extern "C" int Sys01Part_LoadFd(int fd, int which, partition_info *out)
{
    if (!out || fd < 0)
        return -1;
    sys_info s;
    if (SysBin_Load(&s, nullptr, 0) != 0)
        return -1;
    return load_partition(fd, card_path(index_name(which)), s, out);
}

extern "C" int Sys01Part_Create(int which, const partition_info *p)
{
    if (!p)
        return -1;
    const char *name = index_name(which);
    STM_INFO("[STM]Creating index file %s ...", name);
    std::string path = card_path(name);
    // An existing file is kept and overwritten in place, which is why its length is cut at the
    // end.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0777);
    if (fd < 0) {
        STM_ERR("[STM]create backup_file(%d) fail!", which);
        return -1;
    }
    uint64_t size = (uint64_t)p->data_entry_offset + 80ull * p->total_event_entries;
    STM_INFO("[STM]backup_file(%d) size(%d) max_entries_per_file(%u) data_file_num(%u) total_entries(%u)", which,
             (int)size, p->max_entries_per_file, p->data_file_num, p->total_event_entries);
    // A smaller offset would put the first slots on top of the partition record.
    if (p->data_entry_offset < STM_PARTITION_SIZE) {
        close(fd);
        return -1;
    }
    // Rounded up to whole 512-byte units: 1000 would become 1024.
    uint64_t alloc = (size + 511) / 512 * 512;
    // KEEP_SIZE reserves the space without changing the file's length, so the length still grows
    // with the writes below.
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, (off_t)alloc) != 0) {
        int e = errno;
        // Only a missing preallocation feature is tolerated; an error such as a full card stops
        // here, before anything is written.
        if (e != EOPNOTSUPP) {
            STM_ERR("[STM]fallocate backup_file(%d) fail! ret(%d) err(%s)", which, -1, strerror(e));
            close(fd);
            return -1;
        }
        // A file system without preallocation: writing the blank slots below
        // allocates the same space.
        STM_WARN("[STM]fallocate backup_file(%d) not supported, err(%s)", which, strerror(e));
    }
    uint8_t head[STM_DATA_ENTRY_OFFSET] = {};
    uint8_t img[STM_PARTITION_SIZE];
    stm_partition_to_card(p, img);
    memcpy(head, img, sizeof img);
    // Stops at the slot area, so a record with a smaller offset does not get header padding
    // written over its slots.
    size_t head_len = p->data_entry_offset < sizeof head ? p->data_entry_offset : sizeof head;
    if (pwrite_full(fd, head, head_len, 0) != (ssize_t)head_len) {
        STM_ERR("[STM]%s", strerror(errno));
        close(fd);
        return -1;
    }
    const uint32_t per_write = 1000;
    std::vector<uint8_t> blanks;
    // The function has C linkage, so a failed allocation is caught here and turned into -1 instead
    // of leaving as an exception.
    try {
        blanks.resize((size_t)per_write * STM_EVENT_ENTRY_SIZE);
    } catch (...) {
        STM_ERR("[STM]malloc fail! err(%s)", strerror(ENOMEM));
        close(fd);
        return -1;
    }
    uint8_t blank[STM_EVENT_ENTRY_SIZE];
    stm_event_entry_blank_card(blank);
    for (uint32_t i = 0; i < per_write; i++)
        memcpy(&blanks[(size_t)i * STM_EVENT_ENTRY_SIZE], blank, sizeof blank);
    // The head was written with pwrite, which does not move the file position, while stm_write_all
    // writes at it. Without this seek the blank slots would start at byte 0 and overwrite the
    // partition record.
    if (lseek(fd, (off_t)p->data_entry_offset, SEEK_SET) < 0) {
        STM_ERR("[STM]lseek fail(%s)", strerror(errno));
        close(fd);
        return -1;
    }
    uint64_t off = p->data_entry_offset;
    for (uint32_t done = 0; done < p->total_event_entries;) {
        // Full batches, then the remainder: 28928 slots take 28 writes of 1000 and one of 928.
        uint32_t n = p->total_event_entries - done < per_write ? p->total_event_entries - done : per_write;
        size_t len = (size_t)n * STM_EVENT_ENTRY_SIZE;
        if (stm_write_all(fd, blanks.data(), len) != (ssize_t)len) {
            STM_ERR("[STM]%s", strerror(errno));
            close(fd);
            return -1;
        }
        drop_file_cache_range(fd, (int64_t)off, (int64_t)len, 0);
        off += len;
        done += n;
    }
    // When an earlier, larger index file was overwritten, its old slots would otherwise remain
    // behind the new end.
    int ret = shrink_to(fd, size) == 0 ? 0 : -1;
    if (ret != 0)
        STM_ERR("[STM]%s", strerror(errno));
    fsync(fd);
    drop_file_cache(fd, 0);
    close(fd);
    return ret;
}

extern "C" int Sys01Part_Check(void)
{
    STM_INFO("[STM]sys01.bin check ...");
    partition_info p;
    // The main file is tried first. If its record cannot be used, the backup's is loaded and the
    // whole backup file is copied over the main one; `p` then already holds the matching record,
    // so nothing is loaded again.
    if (Sys01Part_Load(0, &p) != 0) {
        STM_WARN("[STM]load sys01.bin partition failed, try backup file");
        if (Sys01Part_Load(1, &p) != 0) {
            STM_ERR("[STM]load backup partition failed");
            return -1;
        }
        if (file_recovery(card_path(index_name(0)).c_str(), card_path(index_name(1)).c_str()) != 0)
            return -1;
    }
    STM_INFO("[STM]sys01.bin is OK.");
    if (partition_info *dp = stm_get_partition(1, 0))
        *dp = p;
    // Makes the slot functions usable. It runs only once a good record is in hand, so a failed
    // check leaves the previous index info in place.
    stm_set_index_info(&p);
    return 0;
}

extern "C" int Sys01Part_Update(int fd, partition_info *p)
{
    if (fd < 0 || !p)
        return -1;
    // Changes the caller's record: its checksum is brought up to date before the image is made.
    // The write covers the partition record at the start of the file and leaves the slots alone.
    stm_partition_set_crc(p);
    uint8_t img[STM_PARTITION_SIZE];
    stm_partition_to_card(p, img);
    if (pwrite_full(fd, img, sizeof img, 0) != (ssize_t)sizeof img) {
        STM_ERR("[STM]write ret(%d) error(%s)", -1, strerror(errno));
        return -1;
    }
    drop_file_cache_range(fd, 0, sizeof img, 0);
    return 0;
}

extern "C" void Sys01Part_Show(int which)
{
    partition_info p;
    if (Sys01Part_Load(which, &p) != 0) {
        STM_ERR("[STM]load sys01.bin fail!");
        return;
    }
    stm_partition_show(&p);
}

// ---------------------------------------------------------------- slots

extern "C" int Sys01Index_Open(int which, int flags)
{
    std::string path = card_path(index_name(which));
    // open reads its mode argument only when a file may be created. The caller owns the descriptor
    // returned and closes it.
    int fd = (flags & O_CREAT) ? open(path.c_str(), flags | O_CLOEXEC, 0777) : open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        STM_ERR("[STM]open file(%s) err(%s)", path.c_str(), strerror(errno));
    return fd;
}

extern "C" int stm_parse_event_slot(const uint8_t card[STM_EVENT_ENTRY_SIZE], event_entry *out)
{
    // Returns 1 for a blank slot, 0 for a good entry and -1 for a bad checksum. Blank is decided
    // before the checksum is looked at, so an unused slot never counts as damaged. `out` is filled
    // in all three cases.
    if (stm_event_slot_is_blank(card)) {
        stm_event_entry_from_card(card, out);
        return 1;
    }
    stm_event_entry_from_card(card, out);
    return stm_event_entry_check_crc(out) == 0 ? 0 : -1;
}

namespace {

// The FUSE FAT driver keeps a position per open file that an access below an
// earlier one throws off: reads after it come from elsewhere and writes land
// elsewhere. Each slot access therefore goes through a descriptor of its
// own, opened again from the caller's; without /proc the caller's is used.
struct SlotFd {
    int fd;
    // Tells the destructor whether there is a descriptor to close; the caller's is never closed.
    // Do not copy this struct, as both copies would close the same descriptor.
    bool own;
    SlotFd(int base, int flags)
    {
        char path[64];
        snprintf(path, sizeof path, "/proc/self/fd/%d", base);
        // Opening the /proc link gives a new open file with a position of its own. dup would not
        // do, since a duplicate shares the position with the original.
        fd = open(path, flags | O_CLOEXEC);
        own = fd >= 0;
        if (!own)
            fd = base;
    }
    ~SlotFd()
    {
        if (own)
            close(fd);
    }
};

} // namespace

extern "C" int Sys01Index_Write(int fd, uint32_t position, event_entry *entry)
{
    if (!entry || !index_info_ready())
        return -1;
    // Positions run from 0 to total_event_entries - 1; one beyond that would write past the slot
    // area.
    if (position >= g_index.total_event_entries) {
        STM_ERR("[STM]event(seq:%u pos:%u fid:%u) fail", entry->seq, position, entry->file_id);
        return -1;
    }
    if (fd < 0) {
        STM_ERR("[STM]write event param error! fd(%d)", fd);
        return -1;
    }
    // Stores the checksum in the caller's entry, so that afterwards it matches what was put in the
    // slot. Changing the entry later calls for another write.
    stm_event_entry_set_crc(entry);
    uint8_t img[STM_EVENT_ENTRY_SIZE];
    stm_event_entry_to_card(entry, img);
    off_t off = (off_t)slot_offset(position);
    SlotFd sfd(fd, O_WRONLY);
    ssize_t r = pwrite_full(sfd.fd, img, sizeof img, off);
    if (r != (ssize_t)sizeof img) {
        STM_ERR("[STM]write ret(%d) error(%s)", (int)r, strerror(errno));
        return -1;
    }
    drop_file_cache_range(sfd.fd, off, sizeof img, 0);
    return 0;
}

namespace {

// Reads `count` slots from `position` on `fd` itself (fresh: on a descriptor
// of its own, see SlotFd).
int read_slots(int fd, uint32_t position, uint32_t count, event_entry *out, bool fresh)
{
    if (fd < 0 || !out || count == 0 || !index_info_ready())
        return -1;
    // Added in 64 bits: position 4294967295 with count 2 would wrap to 1 in 32 bits and pass. The
    // test also comes before the buffer is sized from `count`.
    if ((uint64_t)position + count > g_index.total_event_entries) {
        STM_ERR("[STM]read event_nums(%d) ret(%d) fail(%s)", (int)count, -1, "past the last slot");
        return -1;
    }
    std::vector<uint8_t> buf((size_t)count * STM_EVENT_ENTRY_SIZE);
    off_t off = (off_t)slot_offset(position);
    int use = fd;
    // Declared outside the `if` so that the new descriptor stays open until the function returns;
    // inside it, it would be closed before the read.
    std::optional<SlotFd> own;
    if (fresh)
        use = own.emplace(fd, O_RDONLY).fd;
    ssize_t r = pread_full(use, buf.data(), buf.size(), off);
    // A short read fails as a whole, and `out` is not touched until all the bytes are there.
    if (r != (ssize_t)buf.size()) {
        STM_ERR("[STM]read event_nums(%d) ret(%d) fail(%s)", (int)count, (int)r, strerror(errno));
        return -1;
    }
    drop_file_cache_range(use, off, (int64_t)buf.size(), 0);
    for (uint32_t i = 0; i < count; i++)
        stm_event_entry_from_card(&buf[(size_t)i * STM_EVENT_ENTRY_SIZE], &out[i]);
    return 0;
}

} // namespace

// Opens a descriptor for each call, so positions may be read in any order on the same `fd`.
extern "C" int Sys01Index_Read(int fd, uint32_t position, uint32_t count, event_entry *out)
{
    return read_slots(fd, position, count, out, true);
}

// Reads on the caller's descriptor and saves an open per call. On the driver described at SlotFd
// this holds only while positions rise; going back to an earlier slot needs Sys01Index_Read.
extern "C" int Sys01Index_ReadForward(int fd, uint32_t position, uint32_t count, event_entry *out)
{
    return read_slots(fd, position, count, out, false);
}

extern "C" int Sys01Index_Clean(int which, uint32_t position, uint32_t count)
{
    if (!index_info_ready())
        return -1;
    if (count < 1) {
        STM_ERR("[STM]params error!");
        return -1;
    }
    // One call blanks at most one data file's worth of slots. The count is cut before the range
    // test, so that test sees the number really written.
    if (count > g_index.max_entries_per_file) {
        STM_WARN("[STM]event_nums(%d) more than %d", (int)count, (int)g_index.max_entries_per_file);
        count = g_index.max_entries_per_file;
    }
    if ((uint64_t)position + count > g_index.total_event_entries) {
        STM_ERR("[STM]event(seq:%u pos:%u fid:%u) fail", 0u, position, 0u);
        return -1;
    }
    // Opened fresh for this one write, so no earlier access on the descriptor can throw its
    // position off.
    int fd = Sys01Index_Open(which, O_RDWR);
    if (fd < 0) {
        STM_ERR("[STM]open index file(%d) fail!", which);
        return -1;
    }
    uint8_t blank[STM_EVENT_ENTRY_SIZE];
    stm_event_entry_blank_card(blank);
    std::vector<uint8_t> buf((size_t)count * STM_EVENT_ENTRY_SIZE);
    for (uint32_t i = 0; i < count; i++)
        memcpy(&buf[(size_t)i * STM_EVENT_ENTRY_SIZE], blank, sizeof blank);
    off_t off = (off_t)slot_offset(position);
    if (pwrite_full(fd, buf.data(), buf.size(), off) != (ssize_t)buf.size())
        STM_ERR("[STM]write fail(%s)", strerror(errno));
    drop_file_cache_range(fd, off, (int64_t)buf.size(), 0);
    close(fd);
    return 0;
}

extern "C" int Sys01Index_CheckCRC(int which)
{
    STM_INFO("[STM]check sys01.bin(%d) index data...", which);
    sys_info s;
    if (SysBin_Load(&s, nullptr, 0) != 0) {
        STM_ERR("[STM]load sys.bin fail!");
        return -1;
    }
    // A different partition length means the checksums cannot be compared. This returns 0, so
    // Sys01Index_Check treats the file as good and does not start a recovery.
    if (s.partition_len != STM_PARTITION_SIZE) {
        STM_WARN("[STM]version is different, can not check the checksum");
        return 0;
    }
    if (!index_info_ready())
        return -1;
    int fd = Sys01Index_Open(which, O_RDONLY);
    if (fd < 0)
        return -1;
    // read_full below continues from the file position, so it is set to the first slot once and
    // the slots are then read strictly forward.
    if (lseek(fd, (off_t)g_index.data_entry_offset, SEEK_SET) < 0) {
        STM_ERR("[STM]lseek fail(%s)", strerror(errno));
        close(fd);
        return -1;
    }
    const uint32_t per_read = 500;
    std::vector<uint8_t> buf((size_t)per_read * STM_EVENT_ENTRY_SIZE);
    uint64_t off = g_index.data_entry_offset;
    int ret = 0;
    for (uint32_t done = 0; done < g_index.total_event_entries && ret == 0;) {
        // At most 500 slots a read: 28928 slots take 57 full reads and one of 428.
        uint32_t n = g_index.total_event_entries - done < per_read ? g_index.total_event_entries - done : per_read;
        size_t len = (size_t)n * STM_EVENT_ENTRY_SIZE;
        ssize_t r = read_full(fd, buf.data(), len);
        if (r != (ssize_t)len) {
            STM_ERR("[STM]ret(%d) %s", (int)r, r < 0 ? strerror(errno) : "short read");
            ret = -1;
            break;
        }
        drop_file_cache_range(fd, (int64_t)off, (int64_t)len, 0);
        for (uint32_t i = 0; i < n; i++) {
            event_entry e;
            // Only a negative result is a failure; blank slots return 1 and pass. The `break`
            // leaves the inner loop, and the `ret == 0` condition then ends the outer one.
            if (stm_parse_event_slot(&buf[(size_t)i * STM_EVENT_ENTRY_SIZE], &e) < 0) {
                STM_ERR("[STM]verify event(off:%d) CRC failed", (int)(done + i));
                ret = -1;
                break;
            }
        }
        off += len;
        done += n;
    }
    close(fd);
    return ret;
}

extern "C" int Sys01Index_Check(void)
{
    // Both files are checked before anything is repaired, because a copy is made only from a file
    // that passed. If both fail, nothing is copied.
    int main_bad = Sys01Index_CheckCRC(0) != 0;
    if (main_bad)
        STM_ERR("[STM]check sys01.bin CRC fail!");
    int backup_bad = Sys01Index_CheckCRC(1) != 0;
    if (backup_bad)
        STM_ERR("[STM]check sys01b.bin CRC fail!");
    if (!main_bad && !backup_bad) {
        STM_INFO("[STM]check sys01b.bin and sys01b.bin CRC ok!");
        return 0;
    }
    if (main_bad && backup_bad) {
        STM_ERR("[STM]check sys01b.bin and sys01b.bin CRC fail!");
        return -1;
    }
    STM_WARN("[STM]load sys01.bin partition failed, try backup file");
    // With the main file bad this copies 1 over 0, with the backup bad 0 over 1.
    int bad = main_bad ? 0 : 1;
    return file_recovery(card_path(index_name(bad)).c_str(), card_path(index_name(1 - bad)).c_str()) == 0 ? 0 : -1;
}

extern "C" int file_recovery(const char *target, const char *source)
{
    // Equal names are refused, as the copy would read and write the same file.
    if (!target || !source || strcmp(target, source) == 0)
        return -1;
    STM_INFO("[STM]Backup recovery: %s <- %s", target, source);
    int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        STM_ERR("[STM]open file(%s) fail! err(%s)", source, strerror(errno));
        return -1;
    }
    // Not truncated on opening: the target is overwritten piece by piece, and a longer one is cut
    // only after the copy is complete.
    int out = open(target, O_RDWR | O_CREAT | O_CLOEXEC, 0777);
    if (out < 0) {
        STM_ERR("[STM]open file(%s) fail! err(%s)", target, strerror(errno));
        close(in);
        return -1;
    }
    const size_t piece = 163840;
    uint8_t *buf = static_cast<uint8_t *>(malloc(piece));
    if (!buf) {
        STM_ERR("[STM]malloc buffer(%d) fail! err(%s)", (int)piece, strerror(errno));
        close(in);
        close(out);
        return -1;
    }
    struct stat st;
    int ret = fstat(in, &st) == 0 ? 0 : -1;
    uint64_t size = ret == 0 ? (uint64_t)st.st_size : 0;
    STM_INFO("[STM]recovery filesize: %d", (int)size);
    uint64_t done = 0;
    while (ret == 0 && done < size) {
        // Full pieces, then the remainder: 2000000 bytes are 12 pieces of 163840 and one of 33920.
        // The size is taken once before the loop, so bytes added to the source later are not
        // copied.
        size_t n = size - done < piece ? (size_t)(size - done) : piece;
        ssize_t r = pread_full(in, buf, n, (off_t)done);
        if (r != (ssize_t)n) {
            STM_ERR("[STM]read fail(%d)! err(%s) recovery_size(%d)", (int)r, strerror(errno), (int)done);
            ret = -1;
            break;
        }
        ssize_t w = pwrite_full(out, buf, n, (off_t)done);
        if (w != (ssize_t)n) {
            STM_ERR("[STM]write ret(%d) error(%s) recovery_size(%d)", (int)w, strerror(errno), (int)done);
            ret = -1;
            break;
        }
        drop_file_cache_range(in, (int64_t)done, (int64_t)n, 0);
        done += n;
    }
    // A longer target would keep stale bytes behind the copy.
    if (ret == 0 && shrink_to(out, size) != 0)
        ret = -1;
    if (ret == 0)
        fsync(out);
    drop_file_cache(out, 0);
    free(buf);
    close(in);
    close(out);
    return ret;
}

// Returns 1 with the full path in `out`, or 0 when nothing matches, the directory cannot be opened
// or the path does not fit.
extern "C" int get_mp4_filepath(int file_id, char *out, size_t size)
{
    std::string dir = orva_path(STM_MOUNT_DIR);
    DIR *d = opendir(dir.c_str());
    if (!d) {
        STM_ERR("[STM]open dir error: %s.", strerror(errno));
        return 0;
    }
    char want[32];
    // The id is padded to five digits, so file 7 is looked up by a name part ending in 00007.mp4.
    // It is searched for anywhere in the entry's name, so whatever stands before the underscore
    // does not matter.
    snprintf(want, sizeof want, "_" STM_FILE_PREFIX "%05d.mp4", file_id);
    int found = 0;
    while (struct dirent *e = readdir(d)) {
        if (!strstr(e->d_name, want))
            continue;
        std::string full = dir + "/" + e->d_name;
        bool regular = e->d_type == DT_REG;
        // Some file systems do not report a type in the directory entry; stat then decides.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            regular = stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        }
        if (!regular)
            continue;
        if (out && full.size() + 1 <= size) {
            memcpy(out, full.c_str(), full.size() + 1);
            found = 1;
        }
        // The first regular file that matches ends the search, even if its path was too long for
        // `out`.
        break;
    }
    closedir(d);
    return found;
}

extern "C" int get_next_mp4_file(int curr_id, int file_count, int wrap, char *out, size_t size)
{
    // -1 means there is no current file and the search starts at 0. With a count of 0 it passes
    // this test, but there are then no candidates, so the modulo below never divides by zero.
    if (curr_id < -1 || curr_id >= file_count) {
        STM_ERR("[STM]curr_id(%d) file_nums(%d)", curr_id, file_count);
        return -1;
    }
    // The current file itself is not tried. With 10 files and current 7, wrapping gives 9
    // candidates (8, 9, then 0 to 6); without it there are 2 (8 and 9). From -1 all 10 are tried.
    int candidates = curr_id == -1 ? file_count : wrap ? file_count - 1 : file_count - curr_id - 1;
    int next = -1;
    for (int i = 0; i < candidates; i++) {
        int id = (curr_id + 1 + i) % file_count;
        // Each candidate scans the directory again; ids without a file are skipped.
        if (get_mp4_filepath(id, out, size)) {
            next = id;
            break;
        }
    }
    STM_INFO("[STM]curr_id(%d) next_id(%d)", curr_id, next);
    return next;
}

extern "C" int stm_chunk_read(stm_chunk_reader *r)
{
    if (!r || r->fd < 0 || !r->buf || r->chunk_len == 0)
        return -1;
    // A position at or past the end gives 0 instead of a wrapped difference; no read is made then,
    // and the call returns -5 with `got` at 0.
    uint64_t left = r->file_size > r->pos ? r->file_size - r->pos : 0;
    uint32_t n = left < r->chunk_len ? (uint32_t)left : r->chunk_len;
    ssize_t got = n ? pread_full(r->fd, r->buf, n, (off_t)r->pos) : 0;
    if (got != (ssize_t)n) {
        STM_ERR("[STM]%s", got < 0 ? strerror(errno) : "short read");
        // Clears the buffer so that no data from the previous chunk can be taken for this one.
        // `pos` has not moved, so the next call tries the same chunk again.
        memset(r->buf, 0, r->chunk_len);
        r->got = 0;
        lseek(r->fd, (off_t)r->pos, SEEK_SET);
        return -1;
    }
    drop_file_cache_range(r->fd, (int64_t)r->pos, n, 0);
    r->pos += n;
    r->got = n;
    // -5 comes together with the last data, so the caller still has to use `got` bytes. A 250-byte
    // file in chunks of 100 returns 0, 0, then -5 with 50 bytes.
    if (r->pos >= r->file_size) {
        r->end = 1;
        return -5;
    }
    return 0;
}
