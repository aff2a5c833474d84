// The older card layout on the card (see stm_v1_store.h).
#include "storage/card/stm_v1_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "platform/bytes.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"
#include "platform/utils.h"
#include <sys/prctl.h>
#include "storage/card/stg_layout.h"
#include "storage/card/stm_disk.h"
#include "storage/card/stm_gallery.h"
#include "storage/card/stm_file.h"
#include "storage/card/stm_log.h"
#include "storage/card/stm_v1_files.h"
#include "storage/card/stm_v1_crossline.h"
#include "storage/record/snapshot_index.h"

namespace {

// Rebuilt tables of one disk and type.
struct TypeTables {
    // Indexed by file_id and sized from the partition's data_file_num. get_file_info_entry hands
    // out pointers into this vector, so assigning or clearing it ends the life of those pointers.
    std::vector<stm_file_info> files;
    // Owns storage that stm_index_block_free releases. The struct has no destructor, so copying a
    // TypeTables copies the block's pointers too, and just one of the two copies may be freed
    // afterwards.
    stm_index_block block{};
    stm_block_info info{};
    // Face-gallery blocks (kind 5, video only): consecutive, 200 slots each,
    // lying after the ring of the type (base_pos = total_event_entries + n x 200).
    std::vector<stm_index_block> gallery;
    stm_block_info gallery_info{};
    // Set once a rebuild has succeeded and cleared by free_tables. Readers of the blocks test it
    // under g_v1_lock and fail when it is false.
    bool built = false;
};

// Clearing the vector alone would drop the structs but leak the storage behind them, so the blocks
// are released one by one first.
void free_gallery(std::vector<stm_index_block> &g)
{
    for (stm_index_block &b : g)
        stm_index_block_free(&b);
    g.clear();
}
// The first index is the disk number minus one: disk 1 lies in row 0. Number 0 would index before
// the array, so disk_ok has to hold before a lookup.
TypeTables g_tables[STM_DISK_COUNT][STM_TYPE_COUNT];
// Guards g_tables. It is a plain mutex, so code that holds it must not call a function that takes
// it again, such as stm_v1_get_block, stm_v1_block_add or write_cur_index_binary.
pthread_mutex_t g_v1_lock = PTHREAD_MUTEX_INITIALIZER;

// Holds g_v1_lock for the enclosing scope, which keeps the early error returns below from leaving
// it locked. Where the lock must end sooner, the code opens a block of its own around it.
struct Lock {
    Lock() { pthread_mutex_lock(&g_v1_lock); }
    ~Lock() { pthread_mutex_unlock(&g_v1_lock); }
};

bool disk_ok(int disk) { return disk == 1 || disk == 2; }
bool type_ok(int type) { return type >= 0 && type < STM_TYPE_COUNT; }

// Gives the unmapped data directory of a disk, or an empty string on failure, which callers must
// test before joining a file name to it. A disk without a record is looked up with a zeroed one.
std::string data_dir(int disk)
{
    char buf[300];
    stm_disk *d = stm_get_disk(disk);
    stm_disk fallback{};
    if (!d)
        d = &fallback;
    if (get_data_path(d, buf, sizeof buf) != 0)
        return std::string();
    return buf;
}

// Paths stay in their device form in logs and in the public functions, and are mapped at the point
// where a system call or file_recovery uses them. Mapping earlier would let a path be mapped
// twice.
std::string mapped(const std::string &dev) { return orva_path(dev); }

bool exists(const std::string &dev)
{
    struct stat st;
    return stat(mapped(dev).c_str(), &st) == 0;
}

int64_t file_size_of(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? (int64_t)st.st_size : -1;
}

// Repeats short reads and interrupted calls until len bytes are in. At the end of the file, or on
// an error after some bytes, it returns the shorter count; with nothing read it returns 0 or -1.
// Callers therefore compare the result with the full length instead of testing for a negative
// value.
ssize_t pread_full(int fd, void *buf, size_t len, off_t off)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, (uint8_t *)buf + done, len - done, off + (off_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return done ? (ssize_t)done : n;
        done += (size_t)n;
    }
    return (ssize_t)done;
}

// The writing twin of pread_full: a result below len means that part of the data may already be in
// the file.
ssize_t pwrite_full(int fd, const void *buf, size_t len, off_t off)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = pwrite(fd, (const uint8_t *)buf + done, len - done, off + (off_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return done ? (ssize_t)done : n;
        done += (size_t)n;
    }
    return (ssize_t)done;
}

// Reads a whole index file (bounded by `limit`), mapped path.
bool read_file(const std::string &path, std::vector<uint8_t> &out, size_t limit = (size_t)1 << 31)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int64_t sz = file_size_of(fd);
    // The size is checked before the buffer is sized from it, so an absurdly large file fails here
    // instead of in the allocation.
    if (sz < 0 || (uint64_t)sz > limit) {
        close(fd);
        return false;
    }
    out.resize((size_t)sz);
    // An empty file counts as read: 0 bytes wanted, 0 bytes got. Refusing it is left to the
    // parser, which compares the image size with the partition length.
    bool ok = pread_full(fd, out.data(), out.size(), 0) == (ssize_t)out.size();
    drop_file_cache(fd, 0);
    close(fd);
    return ok;
}

bool write_file(const std::string &path, const uint8_t *data, size_t len)
{
    // The card's FAT driver refuses O_TRUNC: write over, then cut a longer
    // file to the new length.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0777);
    if (fd < 0)
        return false;
    bool ok = pwrite_full(fd, data, len, 0) == (ssize_t)len;
    // The size is looked at after the full write. Writing 1000 bytes over a file of 1500 leaves
    // 500 old bytes at the end, which the cut to 1000 removes; a shorter old file has already
    // grown to the right size.
    int64_t now = ok ? file_size_of(fd) : -1;
    if (ok && now > (int64_t)len)
        ok = ftruncate(fd, (off_t)len) == 0;
    if (ok)
        fsync(fd);
    drop_file_cache(fd, 0);
    close(fd);
    return ok;
}

void set_status(int disk, int32_t st)
{
    stm_disk *d = stm_get_disk(disk);
    if (d)
        set_disk_status(d, st);
}

// File numbers are the type plus one: type 0 gives sys01.bin and sys01b.bin, type 3 gives
// sys04.bin and sys04b.bin. The pseudo type stands for the header file sys00.bin, for which the
// backup flag makes no difference.
std::string index_name(int type, bool backup)
{
    char buf[16];
    if (type == STM_SYS_PSEUDO_TYPE)
        snprintf(buf, sizeof buf, "sys00.bin");
    else
        snprintf(buf, sizeof buf, backup ? "sys%02ub.bin" : "sys%02u.bin", (unsigned)(type + 1));
    return buf;
}

int index_path(int disk, int type, bool backup, char *buf, size_t size)
{
    if (!buf || !size)
        return -1;
    std::string dir = data_dir(disk);
    if (dir.empty()) {
        STM_ERR("[STM]fail to get data path.");
        return -1;
    }
    std::string name = index_name(type, backup);
    int n = snprintf(buf, size, "%s/%s", dir.c_str(), name.c_str());
    // snprintf returns the length it wanted to write, so a result at or above size means the path
    // was cut. A directory of 2 characters with "sys01.bin" needs 2 + 1 + 9 = 12 characters and a
    // buffer of at least 13.
    if (n < 0 || (size_t)n != dir.size() + 1 + name.size() || (size_t)n >= size) {
        STM_ERR("[STM]%s", strerror(ENAMETOOLONG));
        return -1;
    }
    return 0;
}

// String form of index_path; an empty result means failure and must be tested before the path is
// opened.
std::string ipath(int disk, int type, bool backup)
{
    char buf[600];
    return index_path(disk, type, backup, buf, sizeof buf) == 0 ? std::string(buf) : std::string();
}

// The kind a rebuilt block carries per storage type.
uint32_t type_kind(int type)
{
    // Kinds do not follow the type order: type 2 carries kind 3 and type 3 carries kind 2. The
    // table has four rows, so the type must lie in 0 .. 3.
    static const uint32_t k[4] = {0, 1, 3, 2};
    return k[type];
}

// Reads and checks a partition from an index file image; the numbers
// must fit each other and the image (nothing is sized from them before).
int parse_partition(const std::vector<uint8_t> &img, uint32_t card_len, partition_info *out)
{
    const uint32_t dev_len = STM_PARTITION_SIZE;
    if (card_len != dev_len)
        STM_WARN("[STM]version is different, can not check the checksum");
    // Takes the shorter of the two lengths. A longer card record is cut at the device's size; a
    // shorter one is copied into a zeroed buffer, so the fields it lacks read as zero.
    uint32_t len = card_len < dev_len ? card_len : dev_len;
    if (img.size() < len || len < 96) {
        STM_ERR("[STM]get partition info failed");
        return -1;
    }
    uint8_t rec[STM_PARTITION_SIZE] = {0};
    memcpy(rec, img.data(), len);
    stm_partition_from_card(rec, out);
    // The checksum is compared when the card's record has the device's own length. For other
    // lengths the plausibility test below is the one check on the content.
    if (card_len == dev_len && stm_partition_check_crc(out) != 0) {
        STM_ERR("[STM]Verify the CRC checksum of partition failed");
        return -1;
    }
    // Callers walk total_event_entries slots from data_entry_offset inside the image without a
    // bounds test of their own. They depend on this test having passed.
    if (stm_v1_partition_sane(out, img.size()) != 0) {
        STM_ERR("[STM]partition numbers do not fit the index file (%u files, %u per file, %u slots at %u, %zu bytes)",
                out->data_file_num, out->max_entries_per_file, out->total_event_entries, out->data_entry_offset,
                img.size());
        return -1;
    }
    return 0;
}

// Length of the partition record as the card's header states it. Without a loaded header, or with
// a length of 0, the device's own size is taken, so load_sys_info has to run before index files
// with another length are parsed.
uint32_t card_partition_len(int disk)
{
    sys_info *s = stm_get_disk_sys_info(disk);
    return s && s->partition_len ? s->partition_len : (uint32_t)STM_PARTITION_SIZE;
}

} // namespace

// ---------------------------------------------------------------- paths and creation

extern "C" int get_binary_index_file_path(int disk, int type, char *buf, size_t size)
{
    return index_path(disk, type, false, buf, size);
}

extern "C" int get_backup_binary_index_file_path(int disk, int type, char *buf, size_t size)
{
    return index_path(disk, type, true, buf, size);
}

extern "C" int create_invisible_file(const char *dir, const char *name)
{
    if (!dir || !name || !name[0]) {
        STM_ERR("[STM]get hidden file name failed.");
        return -1;
    }
    // The file is created under a dotted name and then renamed: "sys01.bin" starts as
    // ".sys01.bin". A name that already has a dot keeps it, and the rename is skipped.
    std::string hidden = name[0] == '.' ? std::string(name) : std::string(".") + name;
    std::string hp = mapped(std::string(dir) + "/" + hidden);
    std::string fp = mapped(std::string(dir) + "/" + (name[0] == '.' ? name + 1 : name));
    int fd = open(hp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0777);
    if (fd < 0) {
        STM_ERR("[STM]create invisible index file failed.");
        return -1;
    }
    close(fd);
    // rename replaces a file that already has the final name, so an older index file gives way to
    // the new one here. When it fails, the dotted file is removed so that none is left behind.
    if (name[0] != '.' && rename(hp.c_str(), fp.c_str()) != 0) {
        STM_ERR("[STM]get hidden file path failed.");
        unlink(hp.c_str());
        return -1;
    }
    return 0;
}

extern "C" int _padding_index_file(int disk, const char *path, int type)
{
    partition_info *pp = stm_get_partition(disk, type);
    stm_type_param *row = stm_get_type_param(type);
    if (!path || !pp || !row)
        return -1;
    STM_INFO("[STM]Creating index file %s for partition [%s] on disk %u", path, stm_get_storage_type_name(type),
             (unsigned)disk);
    // The product is formed in 64 bits, so it cannot wrap before the comparison. Passing keeps the
    // bytes of the ring's slots below 2 GiB and makes the 32-bit multiplication further down
    // exact.
    if ((uint64_t)pp->data_file_num * pp->max_entries_per_file > 0x7FFFFFFF / STM_V1_ENTRY_SIZE)
        return -1;
    int fd = open(mapped(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0777);
    if (fd < 0)
        return -1;
    // The checksum is set in a copy, which leaves the shared partition record as it was.
    partition_info p = *pp;
    stm_partition_set_crc(&p);
    uint8_t rec[STM_PARTITION_SIZE];
    stm_partition_to_card(&p, rec);
    int rc = -1;
    if (pwrite_full(fd, rec, sizeof rec, 0) == (ssize_t)sizeof rec) {
        uint8_t blank[STM_V1_ENTRY_SIZE];
        stm_v1_entry_blank_card(blank);
        // The gallery slots are added behind the ring. build_gallery looks for them exactly there,
        // right after the last ring slot, and treats a file that is too short for them as having
        // none.
        uint32_t total = p.data_file_num * p.max_entries_per_file + stm_gallery_slots(type);
        STM_INFO("[STM][%s]event entry crc = 0x%x total_entries:%d", stm_get_storage_type_name(type), get_be32(blank + 40),
                 (int)total);
        // One buffer of blank entries is built once and written repeatedly. With a chunk of C
        // entries, a total of 2C + 5 takes three writes: C, C and 5.
        std::vector<uint8_t> chunk((size_t)STM_V1_CHUNK * STM_V1_ENTRY_SIZE);
        for (uint32_t i = 0; i < STM_V1_CHUNK; i++)
            memcpy(chunk.data() + (size_t)i * STM_V1_ENTRY_SIZE, blank, STM_V1_ENTRY_SIZE);
        // The slots start at the partition's entry offset (the bytes
        // between the partition and it stay zero).
        off_t off = p.data_entry_offset > STM_PARTITION_SIZE ? (off_t)p.data_entry_offset : (off_t)STM_PARTITION_SIZE;
        rc = 0;
        if (off > STM_PARTITION_SIZE) {
            std::vector<uint8_t> gap((size_t)(off - STM_PARTITION_SIZE), 0);
            if (pwrite_full(fd, gap.data(), gap.size(), STM_PARTITION_SIZE) != (ssize_t)gap.size())
                rc = -1;
        }
        for (uint32_t done = 0; rc == 0 && done < total;) {
            uint32_t n = total - done < STM_V1_CHUNK ? total - done : (uint32_t)STM_V1_CHUNK;
            size_t len = (size_t)n * STM_V1_ENTRY_SIZE;
            if (pwrite_full(fd, chunk.data(), len, off) != (ssize_t)len) {
                rc = -1;
                break;
            }
            drop_file_cache_range(fd, off, (off_t)len, 0);
            off += (off_t)len;
            done += n;
        }
    }
    close(fd);
    return rc;
}

namespace {

// Work order and result of one worker. A worker has an element to itself, and the starter reads rc
// after joining, so no lock is needed.
struct CreateArg {
    int disk;
    int type;
    int rc;
};

// One type's main index file and, when the type keeps one, its backup:
// created invisibly, then padded.
void *create_type_files(void *arg)
{
    prctl(PR_SET_NAME, "create_type_files");
    CreateArg *a = static_cast<CreateArg *>(arg);
    if (!a) {
        STM_ERR("[STM]pthread arg is expected.");
        return nullptr;
    }
    // Failure is the preset result. The early returns below need no assignment, and rc turns 0 at
    // the very end, once the files the type needs are in place.
    a->rc = -1;
    const stm_type_param *row = stm_get_type_param(a->type);
    const std::string dir = data_dir(a->disk);
    if (!row || dir.empty()) {
        sd_send_exception_msg(STM_EXC_SYS01_CREATE);
        return nullptr;
    }
    // The main file comes first, then the backup if the type's row asks for one. Both are padded
    // by the same function from the same partition record, so they start with the same content.
    for (bool backup : {false, true}) {
        if (backup && !row->backup)
            break;
        std::string name = index_name(a->type, backup);
        if (create_invisible_file(dir.c_str(), name.c_str()) != 0) {
            STM_ERR(backup ? "[STM]Index backup file creation failure." : "[STM]Invisible index file creation failure.");
            sd_send_exception_msg(STM_EXC_SYS01_CREATE);
            return nullptr;
        }
        if (_padding_index_file(a->disk, (dir + "/" + name).c_str(), a->type) != 0) {
            STM_ERR(backup ? "[STM]Index backup file creation failure." : "[STM]Index creation failure.");
            sd_send_exception_msg(STM_EXC_SYS01_CREATE);
            return nullptr;
        }
    }
    a->rc = 0;
    return nullptr;
}

} // namespace

extern "C" int create_binary_index_file(int disk, int unused, const sys_info *dev)
{
    (void)unused;
    stm_disk *d = stm_get_disk(disk);
    const std::string dir = data_dir(disk);
    if (!d || dir.empty())
        return -1;
    // The workers are joined below, so they are started joinable.
    CreateArg args[STM_TYPE_COUNT];
    pthread_t threads[STM_TYPE_COUNT];
    int started[STM_TYPE_COUNT];
    int n = 0;
    for (int t = 0; t < STM_TYPE_COUNT; t++) {
        if (stm_type_block_infos(t) == 0)
            continue;
        // The element's address goes to the thread and lives on this function's stack. The
        // function must therefore join the workers it started before it returns.
        args[n] = {disk, t, -1};
        if (pthread_create(&threads[n], nullptr, create_type_files, &args[n]) != 0) {
            STM_ERR("[STM]fail to create file-creating pthread for partition %s", stm_get_storage_type_name(t));
            break;
        }
        started[n++] = t;
    }
    int rc = 0;
    for (int i = n - 1; i >= 0; i--) {
        const char *name = stm_get_storage_type_name(started[i]);
        STM_INFO("[STM][start] join %s file creating pthread", name);
        if (pthread_join(threads[i], nullptr) == 0) {
            STM_INFO("[STM][success] join %s file creating pthread", name);
            // The progress grows by 2 for a joined worker whatever its result was: three joined
            // workers add 6. It changes in this thread alone, not in the workers.
            d->format_progress += 2;
        }
        if (args[i].rc != 0) {
            STM_ERR("[STM]exit code of thread for partition %s is not 0.", name);
            rc = -1;
        }
    }
    if (rc != 0) {
        STM_ERR("[STM]create index file error.");
        return -1;
    }
    STM_INFO("[STM]Creating disk info file %s on disk %u...", (dir + "/sys00.bin").c_str(), (unsigned)disk);
    // The header file is written after the index files. If one of the workers reports a failure,
    // no new header is written; check_binary_index_file reports a card without sys00.bin as
    // unformatted.
    sys_info h = dev ? *dev : *stm_get_default_sys_info();
    bool ok = create_invisible_file(dir.c_str(), "sys00.bin") == 0;
    // The device's MAC goes into the header, replacing what the given or default header held.
    // load_sys_info reads the same datastore value later and compares access rights with it
    // through stm_v1_header_access.
    if (ok && ds_read(ZT_MANAGE_INFO_PATH, h.mac, sizeof h.mac) != (int)sizeof h.mac) {
        STM_ERR("[STM]fail to read fac mac.");
        ok = false;
    }
    if (!ok || write_sys_info(dir.c_str(), disk, &h) != 0) {
        STM_ERR("[STM]Disk info files creation failure.");
        sd_send_exception_msg(STM_EXC_SYS_CREATE);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- header

extern "C" int read_sys_info_binary(const char *dir, int disk, sys_info *out)
{
    if (!dir || !out)
        return -1;
    std::string p = mapped(std::string(dir) + "/sys00.bin");
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        sd_send_exception_msg(STM_EXC_V1_SYS00_MISSING);
        return -1;
    }
    uint8_t b[STM_SYS_INFO_SIZE];
    ssize_t n = pread_full(fd, b, sizeof b, 0);
    drop_file_cache(fd, 0);
    close(fd);
    if (n != (ssize_t)sizeof b) {
        sd_send_exception_msg(STM_EXC_V1_HEADER);
        return -1;
    }
    // The bytes behind a longer header are not used by this device (its own
    // header is 124 bytes): a longer file is read only up to that.
    sys_info h;
    stm_sys_info_from_card(b, &h);
    // The header is decoded into a local and handed to the caller after this test, so a header
    // that is refused leaves the caller's record unchanged.
    if (stm_v1_copyright_ok(&h, stm_get_default_sys_info()) != 0) {
        STM_ERR("[STM]wrong copyright info.");
        sd_send_exception_msg(STM_EXC_V1_HEADER);
        return -1;
    }
    (void)disk;
    *out = h;
    return 0;
}

extern "C" int write_sys_info(const char *dir, int disk, const sys_info *h)
{
    (void)disk;
    if (!dir || !h)
        return -1;
    std::string p = mapped(std::string(dir) + "/sys00.bin");
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0777);
    if (fd < 0) {
        STM_ERR("[STM]%s", strerror(errno));
        sd_send_exception_msg(STM_EXC_V1_SYS00_MISSING);
        return -1;
    }
    uint8_t b[STM_SYS_INFO_SIZE];
    stm_sys_info_to_card(h, b);
    // Success includes the fsync. change_and_rewrite_sys_info erases the backup header after this
    // call, so the new header has to be on the card by then.
    int rc = pwrite_full(fd, b, sizeof b, 0) == (ssize_t)sizeof b && fsync(fd) == 0 ? 0 : -1;
    if (rc)
        STM_ERR("[STM]%s", strerror(errno));
    drop_file_cache_range(fd, 0, sizeof b, 0);
    close(fd);
    return rc;
}

// Keeps a copy of the header inside the main index file of type 0, at a fixed offset. It serves as
// a journal: it is written before sys00.bin changes and blanked afterwards. A null header writes
// zeros, which is the blanked state.
extern "C" int write_sys_info_b(int disk, const sys_info *h)
{
    if (!stm_get_disk(disk)) {
        STM_ERR("[STM]disk is null");
        return -1;
    }
    std::string p = ipath(disk, 0, false);
    if (p.empty()) {
        STM_ERR("[STM]fail to get data path.");
        return -1;
    }
    uint8_t b[STM_V1_BACKUP_HDR_SIZE] = {0};
    if (h)
        stm_v1_backup_header(h, b);
    // Opened without O_CREAT: the main index file of type 0 must exist already, and a missing one
    // is a failure.
    int fd = open(mapped(p).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        STM_ERR("[STM]%s", strerror(errno));
        return -1;
    }
    int rc = pwrite_full(fd, b, sizeof b, STM_V1_BACKUP_HDR_OFF) == (ssize_t)sizeof b && fsync(fd) == 0 ? 0 : -1;
    if (rc)
        STM_ERR("[STM]%s", strerror(errno));
    drop_file_cache_range(fd, STM_V1_BACKUP_HDR_OFF, sizeof b, 0);
    close(fd);
    return rc;
}

// Finishes a header update that was cut short. A backup header that parses means sys00.bin may be
// half written, so it is written again from the copy. A missing file, a short read or a copy that
// does not parse counts as nothing to do and returns 0.
extern "C" int check_sys_info_b(int disk)
{
    std::string p = ipath(disk, 0, false);
    uint8_t b[STM_V1_BACKUP_HDR_SIZE];
    sys_info h;
    int fd = p.empty() ? -1 : open(mapped(p).c_str(), O_RDONLY | O_CLOEXEC);
    bool have = false;
    if (fd >= 0) {
        have = pread_full(fd, b, sizeof b, STM_V1_BACKUP_HDR_OFF) == (ssize_t)sizeof b &&
               stm_v1_backup_header_parse(b, &h) == 0;
        close(fd);
    }
    if (!have) {
        STM_INFO("[STM]no need to recovery");
        return 0;
    }
    STM_INFO("[STM]backup sys info checked, start to recover");
    // Order matters: the header is restored first and the copy blanked after it. If power fails in
    // between, the copy is still there and the next load repeats the restore.
    if (write_sys_info(data_dir(disk).c_str(), disk, &h) != 0)
        return -1;
    return write_sys_info_b(disk, nullptr);
}

extern "C" int load_sys_info(int disk, int backend)
{
    (void)backend;   // back end 0, the binary index files, is the only one
    stm_disk *d = stm_get_disk(disk);
    sys_info *slot = stm_get_disk_sys_info(disk);
    if (!d || !slot)
        return -1;
    // Runs before the header is read, so that an interrupted update is completed first and the
    // read below sees the finished header.
    check_sys_info_b(disk);
    sys_info h;
    if (read_sys_info_binary(data_dir(disk).c_str(), disk, &h) != 0) {
        STM_ERR("[STM]fail to read sys info.");
        return -1;
    }
    *slot = h;
    STM_INFO("[STM]disk version: %d.%d.%d.%d", (int)h.ver_major, (int)h.ver_minor, (int)h.ver_patch, (int)h.ver_date);
    STM_INFO("[STM]dev support ver:%d.%d sdcard ver:%d.%d", STM_DEVICE_MAJOR, 0, (int)h.ver_major, (int)h.ver_minor);
    uint8_t mac[6];
    if (ds_read(ZT_MANAGE_INFO_PATH, mac, sizeof mac) != (int)sizeof mac) {
        STM_ERR("[STM]fail to read fac mac.");
        return -1;
    }
    int writable = 0;
    // The access right comes from the header, the disk number and this device's MAC. The mode is
    // set as the last step, so a failure further up leaves the old mode in place.
    stm_v1_header_access(&h, disk, mac, &writable);
    d->mode = writable ? 1 : 0;
    return 0;
}

// Rewrites the header in three steps: copy into the type 0 index file, write sys00.bin, blank the
// copy. A break after the first step is repaired by check_sys_info_b on the next load.
extern "C" int change_and_rewrite_sys_info(int disk)
{
    if (!stm_get_disk(disk)) {
        STM_ERR("[STM]disk is null");
        return -1;
    }
    sys_info *s = stm_get_disk_sys_info(disk);
    if (!s) {
        STM_ERR("[STM]sys info is null");
        return -1;
    }
    std::string dir = data_dir(disk);
    if (dir.empty()) {
        STM_ERR("[STM]fail to get data path.");
        return -1;
    }
    s->event_entry_size = STM_V1_ENTRY_SIZE;
    // From here on card_partition_len returns the device's size for this disk, so index files are
    // parsed, and their checksums compared, in the device's own layout. The index files must have
    // been converted before.
    s->partition_len = STM_PARTITION_SIZE;
    s->ver_major = 1;
    s->ver_minor = 1;
    if (write_sys_info_b(disk, s) != 0)
        return -1;
    if (write_sys_info(dir.c_str(), disk, s) != 0)
        return -1;
    return write_sys_info_b(disk, nullptr);
}

// ---------------------------------------------------------------- checks and repair

extern "C" int _check_binary_index_file(int disk, int type, int no_reopen)
{
    // A type without index blocks has no index file to look for, which counts as success.
    if (stm_type_block_infos(type) == 0)
        return 0;
    stm_type_param *row = stm_get_type_param(type);
    std::string m = ipath(disk, type, false), b = ipath(disk, type, true);
    if (m.empty() || b.empty())
        return -1;
    bool me = exists(m), be = exists(b);
    // Without a backup there is nothing to restore from, so the presence of the main file decides
    // the result.
    if (!row || !row->backup)
        return me ? 0 : -1;
    if (me && be)
        return 0;
    int rc = 0;
    if (me) {
        // file_recovery takes the target first and the source second. A lost backup needs no
        // reopening of descriptors: the contexts hold the main file, and write_cur_index_binary
        // opens the backup anew on its runs.
        rc = file_recovery(mapped(b).c_str(), mapped(m).c_str());
        if (rc)
            STM_ERR("[STM]Backup recovery failed: %s <- %s", b.c_str(), m.c_str());
    } else if (be) {
        rc = file_recovery(mapped(m).c_str(), mapped(b).c_str());
        if (rc)
            STM_ERR("[STM]Backup recovery failed: %s <- %s", m.c_str(), b.c_str());
        else if (!no_reopen)
            reopen_index_fd(disk, type, m.c_str());   // the open contexts held the file that is gone
    } else {
        STM_ERR("[STM]disk %u partition %s is beyond recovery without index files.", (unsigned)disk,
                stm_get_storage_type_name(type));
        set_status(disk, STM_DISK_BROKEN);
        sd_send_exception_msg(STM_EXC_V1_NO_INDEX_LEFT);
        return -1;
    }
    return rc;
}

// Tests the header file first and the index files after it. A missing sys00.bin marks the disk
// unformatted, one without read and write access marks it broken; in both cases no index file is
// touched. The pseudo type checks the types in order and stops at the first failure.
extern "C" int check_binary_index_file(int disk, int type, int no_reopen)
{
    std::string s = data_dir(disk) + "/sys00.bin";
    if (!exists(s)) {
        STM_ERR("[STM]%s not exist", s.c_str());
        set_status(disk, STM_DISK_UNFORMAT);
        sd_send_exception_msg(STM_EXC_V1_SYS00_MISSING);
        return -1;
    }
    if (access(mapped(s).c_str(), R_OK | W_OK) != 0) {
        STM_ERR("[STM]%s is read-only", s.c_str());
        set_status(disk, STM_DISK_BROKEN);
        sd_send_exception_msg(STM_EXC_V1_HEADER_RO);
        return -1;
    }
    if (type != STM_SYS_PSEUDO_TYPE)
        return _check_binary_index_file(disk, type, no_reopen);
    for (int t = 0; t < STM_TYPE_COUNT; t++)
        if (stm_type_block_infos(t) && _check_binary_index_file(disk, t, no_reopen) != 0)
            return -1;
    return 0;
}

extern "C" int _check_binary_index_data(int disk, const char *path, int type)
{
    (void)type;
    std::vector<uint8_t> img;
    if (!path || !read_file(mapped(path), img)) {
        STM_ERR("[STM]get partition info failed");
        return -1;
    }
    partition_info p;
    if (parse_partition(img, card_partition_len(disk), &p) != 0)
        return -1;
    // Walks the ring's slots; the gallery slots behind them lie beyond total_event_entries and are
    // not looked at here. Blank slots are skipped, and a single used slot with a wrong checksum
    // fails the whole file.
    for (uint32_t s = 0; s < p.total_event_entries; s++) {
        const uint8_t *e = img.data() + p.data_entry_offset + (size_t)s * STM_V1_ENTRY_SIZE;
        if (stm_event_slot_is_blank(e))
            continue;
        stm_v1_entry v;
        stm_v1_entry_from_card(e, &v);
        if (stm_v1_entry_check_crc(&v) != 0) {
            STM_ERR("[STM]Verify the CRC checksum of event_entry failed");
            return -1;
        }
    }
    return 0;
}

static int check_data_one(int disk, int type, int no_repair, int reopen)
{
    if (stm_type_block_infos(type) == 0)
        return 0;
    stm_type_param *row = stm_get_type_param(type);
    std::string m = ipath(disk, type, false), b = ipath(disk, type, true);
    int mr = _check_binary_index_data(disk, m.c_str(), type);
    if (mr)
        STM_ERR("[STM]main file wrong.");
    if (!row || !row->backup)
        return mr;
    int br = _check_binary_index_data(disk, b.c_str(), type);
    if (br)
        STM_ERR("[STM]back file wrong.");
    if (!mr && !br)
        return 0;
    // With both copies bad there is no source to repair from. With no_repair set, one bad copy is
    // reported and left as it is.
    if ((mr && br) || no_repair)
        return -1;
    const std::string &dst = mr ? m : b, &src = mr ? b : m;
    // The backup header lives only in the main file: a main file restored
    // from its backup keeps the update in progress.
    uint8_t keep[STM_V1_BACKUP_HDR_SIZE];
    bool have_keep = false;
    // The backup header has to be read before the copy, because file_recovery replaces the main
    // file it sits in. It is put back afterwards only if it parsed, so a blank area is not carried
    // over.
    if (mr) {
        int fd = open(mapped(m).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            have_keep = pread_full(fd, keep, sizeof keep, STM_V1_BACKUP_HDR_OFF) == (ssize_t)sizeof keep &&
                        stm_v1_backup_header_parse(keep, nullptr) == 0;
            close(fd);
        }
    }
    if (file_recovery(mapped(dst).c_str(), mapped(src).c_str()) != 0) {
        STM_ERR("[STM]Backup recovery failed: %s <- %s", dst.c_str(), src.c_str());
        return -1;
    }
    if (have_keep) {
        int fd = open(mapped(m).c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            pwrite_full(fd, keep, sizeof keep, STM_V1_BACKUP_HDR_OFF);
            close(fd);
        }
    }
    if (mr && reopen)
        reopen_index_fd(disk, type, m.c_str());
    return 0;
}

extern "C" int check_binary_index_data(int disk, int type, int no_repair, int reopen)
{
    // Missing files are restored before the content is compared. The last argument is 0, so
    // descriptors of open contexts are renewed if a main file had to be restored here, independent
    // of the reopen flag of this function.
    if (check_binary_index_file(disk, type, 0) != 0) {
        STM_ERR("[STM]check_binary_index_file failed");
        return -1;
    }
    if (type != STM_SYS_PSEUDO_TYPE)
        return check_data_one(disk, type, no_repair, reopen);
    int rc = 0;
    // Goes on after a failure, unlike check_binary_index_file: one type beyond repair does not
    // keep the remaining types from being repaired.
    for (int t = 0; t < STM_TYPE_COUNT; t++)
        if (check_data_one(disk, t, no_repair, reopen) != 0)
            rc = -1;
    return rc;
}

// Restores the file at path from the type's backup and fills the partition record from that
// backup. It is the second attempt of read_partition_info_binary.
extern "C" int try_backup_index_file(int disk, int type, const char *path, partition_info *out)
{
    if (!path || !out)
        return -1;
    std::string b = ipath(disk, type, true);
    std::vector<uint8_t> img;
    // The backup is parsed before it is copied, so a backup that fails its own checks does not
    // overwrite the file at path.
    if (b.empty() || !read_file(mapped(b), img) || parse_partition(img, card_partition_len(disk), out) != 0) {
        STM_ERR("[STM]read backup of partition info of type %d failed, skip.", type);
        return -1;
    }
    if (file_recovery(mapped(path).c_str(), mapped(b).c_str()) != 0) {
        STM_ERR("[STM]Backup recovery failed: %s <- %s", path, b.c_str());
        return -1;
    }
    // Open contexts hold descriptors of the main index file. If path names that file, they are
    // moved to the restored one; for another path there is nothing to renew.
    if (strcmp(path, ipath(disk, type, false).c_str()) == 0)
        reopen_index_fd(disk, type, path);
    return 0;
}

// Reading has a side effect: when the file at path does not parse, it is replaced from the backup.
// The exception message is sent once both ways have failed.
extern "C" int read_partition_info_binary(int disk, const char *path, int type, partition_info *out)
{
    if (!path || !out)
        return -1;
    std::vector<uint8_t> img;
    if (read_file(mapped(path), img) && parse_partition(img, card_partition_len(disk), out) == 0)
        return 0;
    STM_WARN("[STM]file type %d get partition info failed, try backup index file", type);
    if (try_backup_index_file(disk, type, path, out) == 0)
        return 0;
    STM_ERR("[STM]try backup index file still failed.");
    sd_send_exception_msg(STM_EXC_V1_PARTITION);
    return -1;
}

// ---------------------------------------------------------------- predecessor

extern "C" int index_file_transform(int disk)
{
    std::string m = ipath(disk, 0, false), b = ipath(disk, 0, true);
    if (m.empty() || b.empty())
        return -1;
    std::vector<uint8_t> mi, bi;
    const size_t limit = (size_t)1 << 30;
    // The backup is examined when the main file is not a valid index of the older kind. With both
    // valid, the main file is the source.
    bool main_valid = read_file(mapped(m), mi, limit) && stm_pred_index_valid(mi.data(), mi.size()) == 0;
    bool back_valid = !main_valid && read_file(mapped(b), bi, limit) && stm_pred_index_valid(bi.data(), bi.size()) == 0;
    // Converts an old image and writes the result over the backup file alone. The main file still
    // holds the old format at this point, so a conversion that breaks off can start again from it.
    // The converted buffer belongs to this function and goes back through free.
    auto rewrite = [&](const std::vector<uint8_t> &src) -> int {
        uint8_t *out = nullptr;
        size_t size = 0;
        if (stm_pred_convert(src.data(), src.size(), stm_type_block_infos(0), stm_type_total_blocks(0), &out, &size) != 0)
            return -1;
        bool ok = write_file(mapped(b), out, size);
        free(out);
        if (!ok)
            STM_ERR("[STM]%s", strerror(errno));
        return ok ? 0 : -1;
    };
    if (main_valid) {
        STM_INFO("[STM]qel index type, start to rewrite sys01b.bin");
        if (rewrite(mi) != 0) {
            STM_ERR("[STM]index rewrite failed");
            return -1;
        }
    } else if (back_valid) {
        STM_WARN("[STM]%s is broken, recover from %s first", m.c_str(), b.c_str());
        // The old backup is copied to the main file before rewrite overwrites the backup.
        // Otherwise the one good old copy would be the file being written over.
        if (file_recovery(mapped(m).c_str(), mapped(b).c_str()) != 0) {
            STM_ERR("[STM]Backup recovery failed: %s <- %s", m.c_str(), b.c_str());
            return -1;
        }
        if (rewrite(bi) != 0) {
            STM_ERR("[STM]index rewrite failed");
            return -1;
        }
    }
    // This point is also reached when neither file is a valid old index, the state left by a run
    // that converted both files but did not get to the header. Copying the backup once more and
    // rewriting the header then completes that run.
    STM_INFO("[STM]sys01b.bin rewrite over, substitute to sys01.bin");
    if (file_recovery(mapped(m).c_str(), mapped(b).c_str()) != 0) {
        STM_ERR("[STM]Backup recovery failed: %s <- %s", m.c_str(), b.c_str());
        return -1;
    }
    STM_INFO("[STM]substitute finish, rewrite sys00.bin");
    // The header comes last. Its partition length is what stm_v1_add_disk_card uses to recognise a
    // card that still needs converting, so a break before this line makes the next add run the
    // conversion again.
    if (change_and_rewrite_sys_info(disk) != 0) {
        STM_ERR("[STM]change qel sys00.bin file failed");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- rebuild

// The face-gallery blocks of the type from their slots after the ring: each
// block's ranges and positions as the rebuild finds them, its sub the face
// id of its entries (0 while free). A file made before the gallery was
// enabled lacks the slots: its blocks start free.
static int build_gallery(const std::vector<uint8_t> &img, const partition_info &p, int type, TypeTables &t)
{
    const uint32_t count = stm_gallery_block_count(type);
    if (count == 0)
        return 0;
    // End of the ring in bytes, formed in 64 bits. The gallery slots begin here, and the image has
    // to reach the end of the last gallery block before a pointer into it is formed.
    const uint64_t ring_end = (uint64_t)p.data_entry_offset + (uint64_t)p.total_event_entries * STM_V1_ENTRY_SIZE;
    const uint64_t need = ring_end + (uint64_t)count * STM_GALLERY_BLOCK_ENTRIES * STM_V1_ENTRY_SIZE;
    const bool have = img.size() >= need;
    if (!have)
        STM_ERR("[STM]index file of [%s] holds no face gallery slots (%zu < %llu bytes)",
                stm_get_storage_type_name(type), img.size(), (unsigned long long)need);
    // stm_v1_rebuild fills file records as well as the block. For the gallery these go into a
    // throwaway array, so the type's own file records come from the ring alone.
    std::vector<stm_file_info> scratch(p.data_file_num);
    for (uint32_t g = 0; g < count; g++) {
        stm_index_block b;
        if (stm_index_block_init(&b, STM_GALLERY_KIND, p.data_file_num, STM_GALLERY_BLOCK_ENTRIES) != 0)
            return -1;
        // Stored in the vector straight after init. If a later step fails, the caller's
        // free_gallery finds the block and releases it. From here on the vector's element is used,
        // not the local copy.
        t.gallery.push_back(b);
        stm_index_block &gb = t.gallery.back();
        // The rebuild gets a copy of the partition, so what it does to the record for gallery
        // slots cannot reach the type's partition.
        partition_info q = p;
        const uint8_t *slots =
            have ? img.data() + ring_end + (size_t)g * STM_GALLERY_BLOCK_ENTRIES * STM_V1_ENTRY_SIZE : nullptr;
        if (stm_v1_rebuild(&q, slots, STM_GALLERY_BLOCK_ENTRIES, scratch.data(), &gb) != 0)
            return -1;
        // Position of the block's first slot, counted from the start of the ring. With 1000 ring
        // entries and 200 slots a block, block 0 starts at 1000, block 1 at 1200 and block 2 at
        // 1400.
        gb.base_pos = p.total_event_entries + g * STM_GALLERY_BLOCK_ENTRIES;
        gb.sub = 0;
        // The first used slot with a start time gives the face id, and the search stops there: the
        // slots of a block belong to one face. Without such a slot the block stays free with 0.
        for (uint32_t s = 0; slots && s < STM_GALLERY_BLOCK_ENTRIES; s++) {
            const uint8_t *e = slots + (size_t)s * STM_V1_ENTRY_SIZE;
            if (stm_event_slot_is_blank(e))
                continue;
            stm_v1_entry v;
            stm_v1_entry_from_card(e, &v);
            if (v.start_time != 0) {
                gb.sub = v.mask_high[0];
                break;
            }
        }
        // Sealed after base_pos and sub have their final values.
        stm_index_block_set_crc(&gb);
    }
    t.gallery_info = {STM_GALLERY_KIND, 1, count, 0};
    stm_block_info_set_crc(&t.gallery_info);
    return 0;
}

static int calc_one(int disk, const std::string &path, int type)
{
    STM_INFO("[STM]reading index file %s for [%s] on disk %u", path.c_str(), stm_get_storage_type_name(type),
             (unsigned)disk);
    std::vector<uint8_t> img;
    if (!read_file(mapped(path), img)) {
        STM_ERR("[STM]%s", strerror(errno));
        sd_send_exception_msg(STM_EXC_V1_NO_INDEX_LEFT);
        return -1;
    }
    partition_info p;
    if (parse_partition(img, card_partition_len(disk), &p) != 0) {
        sd_send_exception_msg(STM_EXC_V1_PARTITION);
        return -1;
    }
    STM_INFO("[STM]data_file_num %d file_table_len %d", (int)p.data_file_num,
             (int)(p.data_file_num * STM_V1_FILE_INFO_SIZE));
    // The tables are built in a local without the lock, since reading and scanning the file takes
    // long. Searches can go on with the old tables until the exchange below.
    TypeTables t;
    t.files.assign(p.data_file_num, stm_file_info{});
    // Number of slots of the ring, files times entries per file: 10 files of 100 entries give
    // 1000.
    uint32_t ring = p.max_entries_per_file * p.data_file_num;
    if (stm_index_block_init(&t.block, type_kind(type), p.data_file_num, ring) != 0) {
        STM_ERR("[STM]storage type %d shared index_block_info realloc size %u failed", type,
                (unsigned)((p.data_file_num + 6) * 8));
        return -1;
    }
    t.info = {type_kind(type), 0, 1, 0};
    stm_block_info_set_crc(&t.info);
    if (stm_v1_rebuild(&p, img.data() + p.data_entry_offset, p.total_event_entries, t.files.data(), &t.block) != 0) {
        stm_index_block_free(&t.block);
        return -1;
    }
    if (build_gallery(img, p, type, t) != 0) {
        stm_index_block_free(&t.block);
        free_gallery(t.gallery);
        return -1;
    }
    t.built = true;
    {
        Lock l;
        TypeTables &dst = g_tables[disk - 1][type];
        // The old storage is released before the assignment overwrites its pointers. After the
        // assignment the table owns what the local had built, so the local's blocks must not be
        // freed.
        stm_index_block_free(&dst.block);
        free_gallery(dst.gallery);
        dst = t;
    }
    // The shared partition record is replaced after the rebuild has succeeded, with the values the
    // rebuild left in p. On a failure it keeps its former content.
    if (partition_info *pp = stm_get_partition(disk, type))
        *pp = p;
    return 0;
}

extern "C" int calc_file_info_and_index_block_by_event_entry(int disk, int flag)
{
    (void)flag;
    for (int t = 0; t < STM_TYPE_COUNT; t++) {
        if (stm_type_block_infos(t) == 0)
            continue;
        std::string m = ipath(disk, t, false);
        // The main file is tried first. If it cannot be read or rebuilt, the tables are built from
        // the backup for types that keep one; the backup file is read here, not copied over the
        // main file.
        if (calc_one(disk, m, t) == 0)
            continue;
        stm_type_param *row = stm_get_type_param(t);
        if (!row || !row->backup || calc_one(disk, ipath(disk, t, true), t) != 0)
            return -1;
    }
    return 0;
}

// Returns a pointer into the table itself, not a copy. It becomes invalid when calc_one replaces
// the table or free_tables clears it. write_cur_index_binary takes g_v1_lock before it writes
// through such a pointer.
extern "C" stm_file_info *get_file_info_entry(int disk, int type, uint32_t file_id)
{
    if (!disk_ok(disk) || !type_ok(type)) {
        STM_ERR("[STM]disk_id %d type %d invalid", disk, type);
        return nullptr;
    }
    TypeTables &t = g_tables[disk - 1][type];
    if (file_id >= t.files.size()) {
        STM_ERR("[STM]file_id %d > %d invalid", (int)file_id, (int)t.files.size());
        return nullptr;
    }
    return &t.files[file_id];
}

extern "C" int stm_v1_get_block(int disk, int type, stm_index_block *out)
{
    if (!disk_ok(disk) || !type_ok(type) || !out)
        return -1;
    Lock l;
    TypeTables &t = g_tables[disk - 1][type];
    if (!t.built)
        return -1;
    // The caller gets a copy of its own and must release it with stm_index_block_free. It can then
    // read the card without holding the lock.
    return stm_index_block_copy(out, &t.block);
}

extern "C" int64_t stm_v1_block_add(int disk, int type, uint32_t file_id)
{
    if (!disk_ok(disk) || !type_ok(type))
        return -1;
    Lock l;
    TypeTables &t = g_tables[disk - 1][type];
    if (!t.built)
        return -1;
    // Changes the shared block in memory; writing the entry to the card is left to the caller. The
    // 64-bit result leaves room for -1 beside the full range of positions.
    return index_block_add_event_entry(&t.block, file_id);
}

// Only the video type (0) keeps gallery blocks.
extern "C" uint32_t stm_gallery_block_count(int type)
{
    return type == 0 ? stm_kind_blocks(type, STM_GALLERY_KIND) : 0;
}

extern "C" uint32_t stm_gallery_slots(int type)
{
    return stm_gallery_block_count(type) * STM_GALLERY_BLOCK_ENTRIES;
}

// Copies the gallery blocks for the caller, who releases them with stm_gallery_blocks_free. The
// outputs are set to null and 0 before the work starts, so they are defined after a failure past
// the argument check. A type without gallery blocks returns -1.
extern "C" int stm_v1_get_gallery_blocks(int disk, int type, stm_index_block **out, uint32_t *count)
{
    if (!disk_ok(disk) || !type_ok(type) || !out || !count)
        return -1;
    *out = nullptr;
    *count = 0;
    Lock l;
    TypeTables &t = g_tables[disk - 1][type];
    if (!t.built || t.gallery.empty())
        return -1;
    stm_index_block *v = static_cast<stm_index_block *>(calloc(t.gallery.size(), sizeof(stm_index_block)));
    if (!v)
        return -1;
    for (size_t i = 0; i < t.gallery.size(); i++) {
        if (stm_index_block_copy(&v[i], &t.gallery[i]) != 0) {
            // Copy i failed, so exactly the i copies before it are released, together with the
            // array.
            stm_gallery_blocks_free(v, (uint32_t)i);
            return -1;
        }
    }
    *out = v;
    *count = (uint32_t)t.gallery.size();
    return 0;
}

// Accepts a null array, in which case the count is ignored.
extern "C" void stm_gallery_blocks_free(stm_index_block *blocks, uint32_t count)
{
    for (uint32_t i = 0; blocks && i < count; i++)
        stm_index_block_free(&blocks[i]);
    free(blocks);
}

extern "C" int64_t stm_v1_gallery_add(int disk, int type, uint32_t face_id, uint32_t file_id)
{
    if (!disk_ok(disk) || !type_ok(type))
        return -1;
    Lock l;
    TypeTables &t = g_tables[disk - 1][type];
    if (!t.built || t.gallery.empty()) {
        STM_ERR("[STM]storage type %d not support event type %d!", type, 39);
        return -1;
    }
    // Selects the block for this face among the type's gallery blocks; a null result means that
    // none could be given.
    stm_index_block *b =
        locate_face_gallery_index_block_data(t.gallery.data(), (uint32_t)t.gallery.size(), sizeof(stm_index_block), face_id);
    if (!b) {
        STM_ERR("[STM]locate index block data NULL");
        return -1;
    }
    // The position inside the block is tested before base_pos is added. With a base of 1200,
    // position 7 becomes 1207, while an untested -1 would become 1199 and point into the block
    // before it.
    const int64_t pos = index_block_add_event_entry(b, file_id);
    if (pos < 0)
        return -1;
    return (int64_t)b->base_pos + pos;
}

// Drops the rebuilt tables of a disk. The disk number is used as an index without a test, so the
// caller has to check it, as stm_v1_delete_disk does.
static void free_tables(int disk)
{
    Lock l;
    for (int t = 0; t < STM_TYPE_COUNT; t++) {
        TypeTables &x = g_tables[disk - 1][t];
        stm_index_block_free(&x.block);
        free_gallery(x.gallery);
        x.files.clear();
        x.built = false;
    }
}

// ---------------------------------------------------------------- searches

extern "C" int search_events_on_disk_binary(int fd, int disk, int type, const stm_time_range *range,
                                            const stm_mask128 *mask, stm_event_table *table)
{
    if (fd < 0 || !table || !disk_ok(disk) || !type_ok(type))
        return -1;
    partition_info p;
    {
        std::vector<uint8_t> head(STM_PARTITION_SIZE);
        if (pread_full(fd, head.data(), head.size(), 0) != (ssize_t)head.size()) {
            STM_ERR("[STM]selective read error");
            return -1;
        }
        stm_partition_from_card(head.data(), &p);
        if (card_partition_len(disk) == STM_PARTITION_SIZE && stm_partition_check_crc(&p) != 0) {
            STM_ERR("[STM]crc[0x%x] fail for partition(%s) of disk(%u)", p.crc, stm_get_storage_type_name(type),
                    (unsigned)disk);
            return -1;
        }
        // The partition is read from the descriptor itself and measured against the size of that
        // file, so the offsets used below come from the file being searched and not from the
        // shared record.
        int64_t sz = file_size_of(fd);
        if (sz < 0 || stm_v1_partition_sane(&p, (uint64_t)sz) != 0)
            return -1;
    }
    stm_index_block b;
    std::vector<stm_file_info> files;
    {
        Lock l;
        TypeTables &t = g_tables[disk - 1][type];
        if (!t.built) {
            STM_ERR("[STM]read index block data failed.");
            return -1;
        }
        // Block and file records are copied in one locked section, so they belong together. The
        // lock is released before the card is read.
        if (stm_index_block_copy(&b, &t.block) != 0)
            return -1;
        files = t.files;
    }
    // The tables in memory and the file may stem from different states, for instance after the
    // file was replaced. A block with more entries than the file has slots would lead to reads
    // past the ring, so the search stops here.
    if (b.block_entry_num > p.total_event_entries || b.data_file_num != p.data_file_num) {
        stm_index_block_free(&b);
        return -1;
    }
    event_filter f;
    memset(&f, 0, sizeof f);
    f.range = range;
    if (mask)
        f.mask = *mask;
    event_search_ctx req;
    memset(&req, 0, sizeof req);
    req.all_files = 1;
    req.block_filter = stm_default_block_filter;
    req.entry_filter = &f;
    req.capacity = table->maximum;
    req.reverse = table->order;
    // With paging, the entries of the earlier pages are skipped: a maximum of 20 and page 2 skip
    // 40 entries and return the third group of 20.
    if (table->paging) {
        req.use_temp_buffer = 1;
        req.temp_entries = table->maximum;
        req.skip = table->maximum * table->page;
    }
    std::vector<uint8_t> out((size_t)req.capacity * STM_V1_ENTRY_SIZE);
    int n = read_single_block_events_with_filter(&b, files.data(), p.data_entry_offset, fd, out.data(), req.capacity,
                                                 &req);
    stm_index_block_free(&b);
    if (n < 0) {
        STM_ERR("[STM]fail to read all events in file, event_num = %d.", n);
        return -1;
    }
    for (int i = 0; i < n; i++) {
        stm_v1_entry e;
        stm_v1_entry_from_card(out.data() + (size_t)i * STM_V1_ENTRY_SIZE, &e);
        // The disk number is filled in for the caller; mark_event_deleted sets it back to 0 before
        // an entry goes to the card. The checksum has to be renewed because the entry changed.
        e.disk_id = (uint32_t)disk;
        stm_v1_entry_set_crc(&e);
        if (add_general_event_to_table(&e, table) == table->maximum && i + 1 < n)
            break;
    }
    // The total is the number of entries the search has seen, which can exceed the rows in the
    // table.
    table->total = req.seen;
    if (table->count == table->maximum)
        STM_INFO("[STM]general event table full.[%u] [%u]", table->count, table->count);
    return 0;
}

extern "C" int search_starttime_on_disk_binary(int disk, int type, uint32_t *out)
{
    stm_disk *d = stm_get_disk(disk);
    if (!out) {
        STM_ERR("[STM]invalid para");
        return -1;
    }
    if (!d || (d->status != STM_DISK_NORMAL && d->status != STM_DISK_FULL)) {
        STM_ERR("[STM]disk is NULL or disk status is abnormal!");
        return -1;
    }
    Lock l;
    uint32_t best = 0;
    if (type_ok(type))
        for (const auto &f : g_tables[disk - 1][type].files)
            if (f.magic != STM_EVENT_MAGIC_BLANK && f.start_time && (!best || f.start_time < best))
                best = f.start_time;
    *out = best;
    return 0;
}

extern "C" int search_endtime_on_disk_binary(int, int disk, int type, uint32_t *out)
{
    if (!out || !disk_ok(disk) || !type_ok(type))
        return -1;
    Lock l;
    // Largest end time over the files in use, or 0 when there is none; the call succeeds in both
    // cases.
    uint32_t best = 0;
    for (const auto &f : g_tables[disk - 1][type].files)
        if (f.magic != STM_EVENT_MAGIC_BLANK && f.end_time > best)
            best = f.end_time;
    *out = best;
    STM_INFO("[STM]disk %d type %d end time = %u", disk, type, best);
    return 0;
}

extern "C" int stm_get_calendar(uint32_t start, uint32_t end, int type, uint32_t *bitmap)
{
    if (!bitmap || start > end || !type_ok(type))
        return -1;
    // Both times must lie in one month, which keeps the span within 31 days and so within the 32
    // bits of the result.
    if (stm_diff_month(start, end)) {
        STM_ERR("[STM]Cannot get calendar cross month.");
        return -1;
    }
    int s = stm_cal_day_of_time(start), e = stm_cal_day_of_time(end);
    if (s < 0 || e < 0) {
        STM_ERR("[STM]cal_get_day_of_time failed: start_day %d, end_day %d", s, e);
        return -1;
    }
    uint32_t merged[STM_CALENDAR_WORDS] = {0};
    // Storage semaphore 0 is held while disk states and calendars are read. The scan of the merged
    // copy needs it no longer.
    if (stm_sem_lock(0) != 0)
        return -1;
    for (int disk = 1; disk <= 2; disk++) {
        stm_disk *d = stm_get_disk(disk);
        partition_info *p = stm_get_partition(disk, type);
        if (!d || !p || (d->status != STM_DISK_NORMAL && d->status != STM_DISK_FULL))
            continue;
        // The days of both disks are combined, so a day counts if one of the two disks has events
        // on it.
        stm_cal_merge(merged, p->calendar, 0, STM_CALENDAR_WORDS - 1);
    }
    _sem_unlock(0);
    uint32_t bits = 0;
    // Bit 0 stands for the start day, not for the first of the month. A range from the 10th to the
    // 12th with events on the 10th and the 12th gives bits 0 and 2, the value 5.
    for (int day = s; day <= e && day - s < 32; day++)
        if (stm_cal_test(merged, day))
            bits |= 1u << (day - s);
    *bitmap = bits;
    return 0;
}

// ---------------------------------------------------------------- data files

extern "C" int stm_v1_data_prefix(char *out, size_t size)
{
    static char prefix[8];
    static bool loaded = false;
    // Loaded on the first call and kept for the life of the process, so a later change in the
    // datastore has no effect here. At most 7 characters are taken and a terminator is set behind
    // them; an empty prefix becomes "zt".
    if (!loaded) {
        BrandSpecInfo b;
        memset(&b, 0, sizeof b);
        if (ds_read("/brand_spec/info", &b, sizeof b) > 0) {
            memcpy(prefix, b.data_file_prefix, 7);
            prefix[7] = 0;
        }
        if (!prefix[0])
            strcpy(prefix, "zt");
        loaded = true;
    }
    int n = snprintf(out, size, "%s", prefix);
    return n > 0 && (size_t)n < size ? 0 : -1;
}

extern "C" int get_filepath_by_id(uint32_t file_id, int type, const char *dir, char *buf, size_t size)
{
    stm_type_param *row = stm_get_type_param(type);
    char prefix[8];
    if (!row || !dir || !buf || stm_v1_data_prefix(prefix, sizeof prefix) != 0)
        return -1;
    char shortname[64];
    // The id is padded to five digits: prefix "zt" and id 7 give "zt00007." followed by the type's
    // extension.
    int n = snprintf(shortname, sizeof shortname, "%s%05u.%s", prefix, file_id, row->ext);
    if (n < 0 || (size_t)n >= sizeof shortname) {
        STM_ERR("[STM]get short name of file %u error.", file_id);
        return -1;
    }
    // The directory is searched because the name on the card may carry more text in front of the
    // short name, so the path cannot be built from the id alone. The first entry that ends in the
    // short name wins, and no match gives -1.
    DIR *dp = opendir(mapped(dir).c_str());
    if (!dp) {
        STM_ERR("[STM]open dir \"%s\" error: %s.", dir, strerror(errno));
        return -1;
    }
    int rc = -1;
    while (struct dirent *de = readdir(dp)) {
        size_t len = strlen(de->d_name);
        // the short name ends the entry's name
        if (len >= (size_t)n && strcmp(de->d_name + len - (size_t)n, shortname) == 0) {
            int m = snprintf(buf, size, "%s/%s", dir, de->d_name);
            rc = m > 0 && (size_t)m < size ? 0 : -1;
            break;
        }
    }
    closedir(dp);
    return rc;
}

// Turns a wall-clock time into an offset within the recording. Gaps between entries do not count,
// and a failure to read the index gives 0.
extern "C" int stm_v1_seek_seconds(int disk, uint32_t file_id, uint32_t t)
{
    // Recorded time ranges of the file in order: the seconds of recording
    // before t, and the part of t's range up to t.
    stm_index_block b;
    if (stm_v1_get_block(disk, 0, &b) != 0)
        return 0;
    std::string path = ipath(disk, 0, false);
    int fd = path.empty() ? -1 : open(mapped(path).c_str(), O_RDONLY | O_CLOEXEC);
    partition_info *p = stm_get_partition(disk, 0);
    uint32_t secs = 0;
    if (fd >= 0 && p && file_id < b.data_file_num) {
        event_search_ctx req;
        // The zeroed request leaves all_files at 0, so the search is limited to file_id. The
        // buffer covers the whole ring, the most a single file's entries could take up.
        memset(&req, 0, sizeof req);
        req.file_id = file_id;
        std::vector<uint8_t> out((size_t)b.block_entry_num * STM_V1_ENTRY_SIZE);
        int n = read_single_block_events_with_filter(&b, nullptr, p->data_entry_offset, fd, out.data(),
                                                     b.block_entry_num, &req);
        for (int i = 0; i < n; i++) {
            stm_v1_entry e;
            stm_v1_entry_from_card(out.data() + (size_t)i * STM_V1_ENTRY_SIZE, &e);
            if (t <= e.start_time)
                break;
            // For entries 100-160 and 200-260, t = 220 gives 60 + 20 = 80. A t of 180 lies in the
            // gap: the first entry adds 60, the second starts after t and ends the loop, so the
            // result is 60.
            secs += (t < e.end_time ? t : e.end_time) - e.start_time;
            if (t < e.end_time)
                break;
        }
    }
    if (fd >= 0)
        close(fd);
    stm_index_block_free(&b);
    return (int)secs;
}

// ---------------------------------------------------------------- add and remove

extern "C" int stm_v1_add_disk_card(stm_disk *d)
{
    const int disk = d->id;
    if (d->kind > 1) {
        STM_ERR("[STM]invalid disk type:%d", (int)d->kind);
        return -1;
    }
    // The header comes first: it holds the partition length with which the later steps parse the
    // index files.
    if (load_sys_info(disk, 0) != 0) {
        STM_ERR("[STM]fail to load disk info.");
        return -1;
    }
    sys_info *s = stm_get_disk_sys_info(disk);
    // The partition length in the header tells the predecessor's cards apart. They are converted
    // before the index files are checked, because the checks expect this layout.
    if (s->partition_len == STM_PRED_PARTITION_SIZE) {
        STM_INFO("[STM]sdcard type in qel, start to transfer");
        if (index_file_transform(disk) != 0) {
            STM_ERR("[STM]fail to transform qel index file");
            return -1;
        }
        STM_INFO("[STM]qel index file transform success, continue");
    } else {
        STM_INFO("[STM]sdcard type in orva, continue");
    }
    // The last argument suppresses the renewal of descriptors, so a main file restored from its
    // backup while the card is being added is not reopened for contexts.
    if (check_binary_index_file(disk, STM_SYS_PSEUDO_TYPE, 1) != 0) {
        STM_ERR("[STM]index file error, missing or broken index file.");
        return -1;
    }
    for (int t = 0; t < STM_TYPE_COUNT; t++) {
        if (!stm_type_block_infos(t))
            continue;
        partition_info p;
        // The record itself is dropped. The call is made for its side effect: a main file whose
        // partition does not parse is restored from its backup, and the add fails if that is
        // impossible.
        if (read_partition_info_binary(disk, ipath(disk, t, false).c_str(), t, &p) != 0) {
            STM_ERR("[STM]fail to get partition info.");
            return -1;
        }
    }
    // A failure here is logged without ending the add. The rebuild below decides, since it reads
    // the files again and can fall back to the backup.
    if (check_binary_index_data(disk, STM_SYS_PSEUDO_TYPE, 0, 0) != 0)
        STM_ERR("[STM]check index data error");
    if (calc_file_info_and_index_block_by_event_entry(disk, 1) != 0) {
        STM_ERR("[STM]calc index error");
        return -1;
    }
    return 0;
}

extern "C" int stm_v1_delete_disk(int disk)
{
    if (!disk_ok(disk))
        return -1;
    // Frees the tables before the partition records are zeroed. After this, searches on the disk
    // fail on the built flag until the next add has rebuilt the tables.
    free_tables(disk);
    if (stm_disk *d = stm_get_disk(disk))
        d->mode = 0;
    for (int t = 0; t < STM_TYPE_COUNT; t++)
        if (partition_info *p = stm_get_partition(disk, t))
            memset(p, 0, sizeof *p);
    return 0;
}

// ---------------------------------------------------------------- data sync

namespace {

pthread_t g_sync_thread;
bool g_sync_running = false;
// Counts disk syncs since the last full check and returns to 0 with it, so it runs from 0 to 99.
// Both disks share it.
uint32_t g_sync_passes = 0;
uint32_t g_sync_signals = 0;
pthread_mutex_t g_sync_lock = PTHREAD_MUTEX_INITIALIZER;

// One open context's index state, under its entry-cache lock (the list
// lock is held). Contexts opened for reading have nothing to write, and
// their read-only descriptor would count as a failed main copy.
void sync_context(stm_v1_file *f, void *)
{
    // Runs as a callback of stm_files_for_disk. The entry-cache lock is taken inside the list
    // lock, which is the lock order the header prescribes.
    if (f->mode != 1 || f->index_fd < 0)
        return;
    stm_entry_cache_lock((int)f->channel, (int)f->type);
    write_cur_index_binary(f, 0);
    stm_entry_cache_unlock((int)f->channel, (int)f->type);
}

void sync_disk(int disk)
{
    pthread_mutex_lock(&g_sync_lock);
    // The hundredth pass is the full one: the counter reaches 100, exceeds 99 and starts again at
    // 0.
    bool full_check = ++g_sync_passes > 99;
    if (full_check)
        g_sync_passes = 0;
    pthread_mutex_unlock(&g_sync_lock);
    // Lost index files are restored before the contexts write, and the contexts get new
    // descriptors in the process. The other way round, the writes would go to a file that is no
    // longer in the directory.
    check_binary_index_file(disk, STM_SYS_PSEUDO_TYPE, 0);
    stm_files_for_disk((uint32_t)disk, sync_context, nullptr);
    // The full check covers type 0 with repair enabled. It reads the whole index file and its
    // backup, which is why it does not run on the other passes.
    if (full_check)
        check_binary_index_data(disk, 0, 0, 0);
}

void release_disk(int disk)
{
    if (!disk_ok(disk))
        return;
    STM_INFO("[STM]release disk %d", disk);
    stm_v1_release_disk_contexts(disk);
}

void *data_sync_handle_thread(void *)
{
    prctl(PR_SET_NAME, "datasync", 0, 0, 0);
    STM_INFO("[STM]register signal handler on thread:0x%x", (unsigned)(uintptr_t)pthread_self());
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGRTMIN + 6);
    sigaddset(&set, SIGRTMIN + 7);
    // sigwaitinfo needs the signals blocked in the waiting thread. Unblocked, they would take
    // their default action, which for real-time signals ends the process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    for (;;) {
        siginfo_t si;
        int sig = sigwaitinfo(&set, &si);
        // An interrupted wait delivers no signal number, so the loop waits again.
        if (sig < 0)
            continue;
        // Lets a cancel request that came in during the wait take effect before new work is
        // started.
        pthread_testcancel();
        if (sig == SIGRTMIN + 6)
            stm_data_sync_all();
        else if (sig == SIGRTMIN + 7)
            release_disk(si.si_value.sival_int);
        // Counted after the work is finished, so a caller that sees the number rise knows that the
        // signal has been handled.
        pthread_mutex_lock(&g_sync_lock);
        g_sync_signals++;
        pthread_mutex_unlock(&g_sync_lock);
    }
    return nullptr;
}

} // namespace

// Blocks both signals in the calling thread. New threads inherit the mask, so this has to run
// before other threads are started; a signal sent to the process then stays pending for the sync
// thread.
extern "C" void stm_block_data_sync_signals(void)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGRTMIN + 6);
    sigaddset(&set, SIGRTMIN + 7);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

extern "C" void stm_data_sync_all(void)
{
    if (stm_sem_lock(0) != 0)
        return;
    for (int kind = 0; kind < 2; kind++) {
        const stm_disk_list *l = get_list_head(kind);
        uint8_t id = l ? l->head : (uint8_t)STM_DISK_NONE;
        // The chain runs over disk numbers 1 and 2. The guard ends it after two steps, so next
        // links that form a circle cannot keep the semaphore locked for good.
        for (int guard = 0; (id == 1 || id == 2) && guard < 2; guard++) {
            sync_disk(id);
            stm_disk *d = stm_get_disk(id);
            id = d ? d->next : (uint8_t)STM_DISK_NONE;
        }
    }
    _sem_unlock(0);
}

extern "C" uint32_t stm_data_sync_passes(void)
{
    pthread_mutex_lock(&g_sync_lock);
    uint32_t n = g_sync_passes;
    pthread_mutex_unlock(&g_sync_lock);
    return n;
}

extern "C" uint32_t stm_data_sync_signals(void)
{
    pthread_mutex_lock(&g_sync_lock);
    uint32_t n = g_sync_signals;
    pthread_mutex_unlock(&g_sync_lock);
    return n;
}

extern "C" int init_write_data_sync_signals(void)
{
    if (g_sync_running)
        return 0;
    // Blocked before the thread is created, so it inherits the mask. A signal sent straight after
    // creation then stays pending until the thread reaches its wait.
    stm_block_data_sync_signals();
    if (pthread_create(&g_sync_thread, nullptr, data_sync_handle_thread, nullptr) != 0) {
        STM_ERR("[STM]fail to create register signal pthread.");
        return -1;
    }
    g_sync_running = true;
    return 0;
}

extern "C" void cancel_write_data_sync_signals(void)
{
    if (!g_sync_running)
        return;
    if (pthread_cancel(g_sync_thread) != 0)
        STM_ERR("[STM]fail to cancel pthread(0x%x)", (unsigned)(uintptr_t)g_sync_thread);
    // The flag is cleared after the thread has ended, so a later init does not start a second one
    // beside it.
    if (pthread_join(g_sync_thread, nullptr) != 0)
        STM_ERR("[STM]fail to join pthread(0x%x)", (unsigned)(uintptr_t)g_sync_thread);
    g_sync_running = false;
}

extern "C" void stm_wake_data_sync(void)
{
    // The signal goes to the sync thread alone. Without a running thread the call does nothing.
    if (g_sync_running)
        pthread_kill(g_sync_thread, SIGRTMIN + 6);
}

// ---------------------------------------------------------------- index writes

extern "C" int write_partition_info_binary(int fd, partition_info *p)
{
    if (fd < 0 || !p)
        return -1;
    // The checksum is written into the caller's record. write_cur_index_binary hands in a copy for
    // this reason.
    stm_partition_set_crc(p);
    uint8_t rec[STM_PARTITION_SIZE], old[STM_PARTITION_SIZE];
    stm_partition_to_card(p, rec);
    if (pread_full(fd, old, sizeof old, 0) == (ssize_t)sizeof old) {
        uint8_t a[STM_PARTITION_SIZE], b[STM_PARTITION_SIZE];
        memcpy(a, rec, sizeof a);
        memcpy(b, old, sizeof b);
        // avail, cur_file_id, CRC and the two file_in_use words
        for (auto r : {std::make_pair(24, 8), std::make_pair(8, 4), std::make_pair(1836, 4), std::make_pair(1840, 8)}) {
            memset(a + r.first, 0, (size_t)r.second);
            memset(b + r.first, 0, (size_t)r.second);
        }
        // The ranges blanked above are bytes 24-31, 8-11, 1836-1839 and 1840-1847. If the records
        // are equal apart from them, nothing is written and the result is 1, so callers must test
        // for a negative value and not for non-zero. An old record that cannot be read in full
        // skips the comparison and is written over.
        if (memcmp(a, b, sizeof a) == 0) {
            STM_LOG(LOG_LEVEL_BASE, "[STM]%s partition info not change in index fd %d.", "video", fd);
            return 1;
        }
    }
    if (pwrite_full(fd, rec, sizeof rec, 0) != (ssize_t)sizeof rec) {
        STM_ERR("[STM]%s", strerror(errno));
        return -1;
    }
    drop_file_cache_range(fd, 0, sizeof rec, 0);
    return 0;
}

// Fills count slots from a byte offset with blank entries. Blank is a pattern with its own
// checksum and not zeros, so the slots read as unused afterwards. A count of 0 succeeds without a
// write.
extern "C" int _clear_event_entries(int fd, uint64_t offset, uint32_t count)
{
    if (fd < 0) {
        STM_ERR("[STM]index fd %d invalid", fd);
        return -1;
    }
    uint8_t blank[STM_V1_ENTRY_SIZE];
    stm_v1_entry_blank_card(blank);
    std::vector<uint8_t> buf((size_t)STM_V1_CHUNK * STM_V1_ENTRY_SIZE);
    for (uint32_t i = 0; i < STM_V1_CHUNK; i++)
        memcpy(buf.data() + (size_t)i * STM_V1_ENTRY_SIZE, blank, STM_V1_ENTRY_SIZE);
    while (count) {
        uint32_t n = count < (uint32_t)STM_V1_CHUNK ? count : (uint32_t)STM_V1_CHUNK;
        size_t len = (size_t)n * STM_V1_ENTRY_SIZE;
        if (pwrite_full(fd, buf.data(), len, (off_t)offset) != (ssize_t)len)
            return -1;
        drop_file_cache_range(fd, (int64_t)offset, (int64_t)len, 0);
        offset += len;
        count -= n;
    }
    return 0;
}

// Marks slots deleted while their content stays in place: a chunk is read, changed and written
// back. On an error the chunks already written remain marked.
extern "C" int mark_event_entries_deleted(int fd, uint64_t offset, uint32_t count)
{
    if (fd < 0)
        return -1;
    STM_LOG(LOG_LEVEL_BASE, "[STM]offset %u, entry_num %d", (unsigned)offset, (int)count);
    std::vector<uint8_t> buf((size_t)STM_V1_CHUNK * STM_V1_ENTRY_SIZE);
    while (count) {
        uint32_t n = count < (uint32_t)STM_V1_CHUNK ? count : (uint32_t)STM_V1_CHUNK;
        size_t len = (size_t)n * STM_V1_ENTRY_SIZE;
        if (pread_full(fd, buf.data(), len, (off_t)offset) != (ssize_t)len)
            return -1;
        for (uint32_t i = 0; i < n; i++) {
            uint8_t *slot = buf.data() + (size_t)i * STM_V1_ENTRY_SIZE;
            // Blank slots must keep their pattern; with the flag and a new checksum they would be
            // taken for used entries.
            if (stm_event_slot_is_blank(slot))
                continue;
            stm_v1_entry e;
            stm_v1_entry_from_card(slot, &e);
            e.deleted = 1;
            stm_v1_entry_set_crc(&e);
            stm_v1_entry_to_card(&e, slot);
        }
        if (pwrite_full(fd, buf.data(), len, (off_t)offset) != (ssize_t)len)
            return -1;
        drop_file_cache_range(fd, (int64_t)offset, (int64_t)len, 0);
        offset += len;
        count -= n;
    }
    return 0;
}

extern "C" int clear_event_entries_by_file_id(const stm_index_block *b, uint32_t data_entry_offset, int fd_main,
                                              int fd_backup, uint32_t f, stm_slot_writer writer)
{
    if (!b || !b->range || !writer || f >= b->data_file_num)
        return -1;
    STM_LOG(LOG_LEVEL_BASE, "[STM]target file_id %d", (int)f);
    const stm_range &r = b->range[f];
    const uint32_t R = b->block_entry_num;
    // Byte offset of a slot. base_pos is 0 or the place of a gallery block behind the ring, so the
    // same code serves both kinds of block.
    auto at = [&](uint32_t pos) { return (uint64_t)data_entry_offset + (uint64_t)STM_V1_ENTRY_SIZE * (b->base_pos + pos); };
    int rc = 0;
    // Main and backup file get the same treatment. A negative descriptor is passed over, and a
    // failure in one file does not stop the work on the other.
    for (int fd : {fd_main, fd_backup}) {
        if (fd < 0)
            continue;
        // next_pos is the slot after the last one, and equal positions mean that the file has no
        // entries. If next_pos is smaller, the file wraps around the end of the ring: with R =
        // 1000, first 950 and next 30, the writer gets 50 slots at 950 and 30 slots at 0.
        if (r.first_pos <= r.next_pos) {
            if (r.next_pos > r.first_pos && writer(fd, at(r.first_pos), r.next_pos - r.first_pos) != 0)
                rc = -1;
        } else {
            if (writer(fd, at(r.first_pos), R - r.first_pos) != 0)
                rc = -1;
            if (r.next_pos && writer(fd, at(0), r.next_pos) != 0)
                rc = -1;
        }
    }
    return rc;
}

extern "C" int mark_event_deleted(int fd, uint32_t data_entry_offset, stm_v1_entry *e)
{
    if (fd < 0 || !e)
        return -1;
    // The disk number is known by where the entry is stored, so the card keeps 0. The caller's
    // entry is changed as well, including its checksum, which must be set after both fields.
    e->disk_id = 0;
    e->deleted = 1;
    stm_v1_entry_set_crc(e);
    uint8_t card[STM_V1_ENTRY_SIZE];
    stm_v1_entry_to_card(e, card);
    off_t off = (off_t)data_entry_offset + (off_t)e->position * STM_V1_ENTRY_SIZE;
    if (pwrite_full(fd, card, sizeof card, off) != (ssize_t)sizeof card)
        return -1;
    drop_file_cache_range(fd, off, sizeof card, 0);
    return 0;
}

extern "C" int formatted_exec(const char *const argv[])
{
    if (!argv || !argv[0])
        return -1;
    int rc = orva_system(argv);
    if (rc != 0)
        STM_ERR("[STM]excute cmd(%s) error(%d) :%s", argv[0], rc, strerror(errno));
    else
        STM_INFO("[STM]excute cmd(%s)", argv[0]);
    return rc;
}

extern "C" int start_detached_thread(void *(*routine)(void *), void *arg)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        STM_ERR("[STM]fail to init pthread attr: %s", strerror(errno));
        return -1;
    }
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
        STM_ERR("[STM]fail to detach pthread: %s", strerror(errno));
        pthread_attr_destroy(&attr);
        return -1;
    }
    pthread_t t;
    // Nobody can join the thread, so arg has to stay valid after the caller has returned. The
    // attributes may be destroyed right after creation.
    int rc = pthread_create(&t, &attr, routine, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // pthread_create returns its error code and does not set errno, so the text comes from rc.
        STM_ERR("[STM]cifs detect thread create failure: %s", strerror(rc));
        return -1;
    }
    return 0;
}

extern "C" uint64_t stm_monotonic_ms(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    // 12 s and 345678901 ns give 12000 + 345 = 12345. A result of 0 stands for a failed clock
    // read.
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

// Builds the day map anew from the start times in the index file. It changes the partition record
// in memory; the file is not written here.
extern "C" int rebuild_cal_index(int disk, int type)
{
    if (!stm_get_disk_sys_info(disk)) {
        STM_ERR("[STM]get sys info failed");
        return -1;
    }
    partition_info *pp = stm_get_partition(disk, type);
    if (!pp) {
        STM_ERR("[STM]get partition failed");
        return -1;
    }
    std::string path = ipath(disk, type, false);
    if (path.empty()) {
        STM_ERR("[STM]failed to get_index_file_path");
        return -1;
    }
    std::vector<uint8_t> img;
    if (!read_file(mapped(path), img)) {
        STM_ERR("[STM]failed to open_index_file");
        return -1;
    }
    partition_info p;
    if (parse_partition(img, card_partition_len(disk), &p) != 0)
        return -1;
    // Collected in a local and copied at the end, so a file that does not parse leaves the present
    // calendar as it is.
    uint32_t cal[STM_CALENDAR_WORDS] = {0};
    uint32_t outside = 0;
    for (uint32_t s = 0; s < p.total_event_entries; s++) {
        const uint8_t *e = img.data() + p.data_entry_offset + (size_t)s * STM_V1_ENTRY_SIZE;
        if (stm_event_slot_is_blank(e))
            continue;
        stm_v1_entry v;
        stm_v1_entry_from_card(e, &v);
        // Times outside the calendar's range have no day to mark. They are counted for one warning
        // instead of failing the rebuild.
        if (stm_cal_day_of_time(v.start_time) < 0) {
            outside++;
            continue;
        }
        stm_cal_mark(cal, v.start_time);
    }
    if (outside)
        STM_WARN("[STM]%u entries outside 2000-2037", outside);
    memcpy(pp->calendar, cal, sizeof cal);
    return 0;
}

// ---------------------------------------------------------------- current index

extern "C" int write_event_entry(int fd, uint32_t data_entry_offset, stm_entry_node *n)
{
    if (fd < 0 || !n)
        return -1;
    // The checksum is set in the cached node itself, so the node and its slot on the card agree.
    // The slot follows from the entry's position, counted from data_entry_offset.
    stm_v1_entry_set_crc(&n->entry);
    uint8_t card[STM_V1_ENTRY_SIZE];
    stm_v1_entry_to_card(&n->entry, card);
    off_t off = (off_t)data_entry_offset + (off_t)n->entry.position * STM_V1_ENTRY_SIZE;
    if (pwrite_full(fd, card, sizeof card, off) != (ssize_t)sizeof card)
        return -1;
    drop_file_cache_range(fd, off, sizeof card, 0);
    return 0;
}

// Writes the changed nodes of the context's channel and type to both files and counts the failures
// for the caller, who repairs one file from the other. The caller holds the entry-cache lock.
extern "C" int write_entry_cache(stm_v1_file *ctx, int fd_main, int fd_backup, int flush_all, int *main_err,
                                 int *backup_err)
{
    if (!ctx)
        return -1;
    const int c = (int)ctx->channel, t = (int)ctx->type;
    partition_info *p = stm_get_partition((int)ctx->disk_id, t);
    if (!p)
        return -1;
    if (!stm_entry_cache_node(c, t, 0)) {
        STM_ERR("[STM]cache is not allocated for channel[%d] of type[%s].", c, stm_get_storage_type_name(t));
        return -1;
    }
    stm_entry_node *n = stm_entry_cache_first_used(c, t);
    while (n) {
        // Fetched before the node is handled, because stm_entry_cache_put takes it off the list
        // that is being walked.
        stm_entry_node *next = stm_entry_cache_next_used(c, t, n);
        if (n->dirty) {
            int m = write_event_entry(fd_main, p->data_entry_offset, n);
            int b = fd_backup >= 0 ? write_event_entry(fd_backup, p->data_entry_offset, n) : -1;
            // The main file decides whether the node is clean. If just the backup failed, its
            // error count makes the caller copy the whole main file over it, so the node need not
            // stay dirty.
            if (m == 0) {
                n->dirty = 0;
            } else {
                STM_ERR("[STM]write event entry error.");
                if (main_err)
                    ++*main_err;
                if (b != 0 && backup_err)
                    ++*backup_err;
            }
            if (m == 0 && fd_backup >= 0 && b != 0 && backup_err)
                ++*backup_err;
        }
        // Closed entries will not change again and give their node back. Open ones stay for later
        // updates unless flush_all asks for an empty list.
        if (n->closed || flush_all)
            stm_entry_cache_put(c, t, n);
        n = next;
    }
    return 0;
}

// Brings one context's state to the card: entries, file record and partition, to the main file and
// the backup alike. The caller holds the entry-cache lock but not g_v1_lock, which is taken
// inside. A file that failed is restored from the other at the end.
extern "C" int write_cur_index_binary(stm_v1_file *ctx, int force)
{
    if (!ctx)
        return -1;
    SnapshotIndexMod_PostMsg(SNAP_MSG_SYNC, 0);
    const int disk = (int)ctx->disk_id, type = (int)ctx->type;
    partition_info *p = stm_get_partition(disk, type);
    stm_type_param *row = stm_get_type_param(type);
    if (!p || !row)
        return -1;
    int fd_main = ctx->index_fd;
    if (fd_main < 0)
        STM_ERR("[STM]major_idx_fd %d invalid, may need check.", fd_main);
    int fd_backup = -1;
    std::string bpath = ipath(disk, type, true), mpath = ipath(disk, type, false);
    if (row->backup) {
        fd_backup = bpath.empty() ? -1 : open(mapped(bpath).c_str(), O_RDWR | O_CLOEXEC);
        if (fd_backup < 0)
            STM_ERR("[STM]fail to open backup index file on disk %u.", (unsigned)disk);
    }
    int main_err = 0, backup_err = 0;
    // Crossline events are not kept in the node cache. The channel has one pending entry of its
    // own, and a blank one means there is nothing to write.
    if (type == STM_CROSSLINE_TYPE) {
        // The channel's open crossline entry, when there is one.
        const stm_v1_entry *pe = stm_crossline_entry(ctx->channel);
        if (pe && pe->magic != STM_EVENT_MAGIC_BLANK) {
            const bool m = _write_crossline_entry(fd_main, ctx) == 0;
            const bool b = fd_backup >= 0 && _write_crossline_entry(fd_backup, ctx) == 0;
            if (!m)
                main_err++;
            if (!m && !b)
                STM_ERR("[STM]sync entry cache failed.");
            if (fd_backup >= 0 && !b)
                backup_err++;
        }
    } else if (write_entry_cache(ctx, fd_main, fd_backup, force, &main_err, &backup_err) != 0) {
        STM_ERR("[STM]sync entry cache failed.");
    }
    // The context works on its own copy of the file record. It goes to the shared table when it
    // has changed, and the flag is then cleared so that the next sync can skip it.
    if (ctx->changed && ctx->file_id >= 0) {
        stm_file_info_set_crc(&ctx->finfo);
        // A type without index blocks keeps no shared file records: its
        // record lives in the context alone.
        stm_file_info *slot =
            stm_type_block_infos(type) ? get_file_info_entry(disk, type, (uint32_t)ctx->file_id) : nullptr;
        if (slot) {
            Lock l;
            *slot = ctx->finfo;
        } else if (stm_type_block_infos(type)) {
            STM_ERR("[STM]sync updating file cache failed.");
            main_err++;
        }
        ctx->changed = 0;
    }
    partition_info copy = *p;
    // Only a negative result is an error; 1 means that nothing worth writing has changed. The copy
    // is there because the function sets the checksum in the record it is given.
    if (write_partition_info_binary(fd_main, &copy) < 0) {
        STM_ERR("[STM]sync major partition info failed.");
        main_err++;
    }
    if (row->backup) {
        copy = *p;
        // A backup that could not be opened arrives here as descriptor -1 and fails, which counts
        // as a backup error and leads to a fresh copy below.
        if (write_partition_info_binary(fd_backup, &copy) < 0) {
            STM_ERR("[STM]sync backup partition info failed.");
            backup_err++;
        }
    }
    int rc = 0;
    // One failed file is replaced by the other, and the result is that of the copy. If both
    // failed, the backup is still renewed from the main file, but the call reports -1. With no
    // errors nothing is copied and the result is 0.
    if (row->backup) {
        if (!main_err && backup_err)
            rc = file_recovery(mapped(bpath).c_str(), mapped(mpath).c_str());
        else if (main_err && !backup_err)
            rc = file_recovery(mapped(mpath).c_str(), mapped(bpath).c_str());
        else if (main_err && backup_err) {
            file_recovery(mapped(bpath).c_str(), mapped(mpath).c_str());
            rc = -1;
        }
    } else {
        rc = main_err ? -1 : 0;
    }
    if (fd_backup >= 0) {
        drop_file_cache(fd_backup, 0);
        close(fd_backup);
    }
    return rc;
}

// ---------------------------------------------------------------- index descriptors of open contexts

namespace {

struct Reopen {
    int type;
    std::string path;   // mapped
    int rc;
};

void reopen_one(stm_v1_file *f, void *arg)
{
    Reopen *r = static_cast<Reopen *>(arg);
    // Contexts of other types use another index file, and those without a descriptor have none to
    // renew.
    if ((int)f->type != r->type || f->index_fd < 0)
        return;
    STM_INFO("[STM]old fd %d", f->index_fd);
    drop_file_cache(f->index_fd, 0);
    close(f->index_fd);
    // Read contexts keep a read-only descriptor (a read-only card stays
    // readable); writing contexts get a read-write one.
    f->index_fd = open(r->path.c_str(), (f->mode == 1 ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (f->index_fd < 0) {
        STM_ERR("[STM]fail to update index fd on disk %u for partition %s errno %d", (unsigned)f->disk_id,
                stm_get_storage_type_name(r->type), errno);
        // The context is left with a negative descriptor, which sync_context and the other users
        // test for. The walk goes on with the remaining contexts, and the caller sees the failure
        // in rc.
        r->rc = -1;
        return;
    }
    STM_INFO("[STM]new fd %d", f->index_fd);
}

} // namespace

// Needed after a main index file has been replaced: an open descriptor keeps pointing at the old
// file, and writes through it would be lost. The contexts are visited under the list lock.
extern "C" int reopen_index_fd(int disk, int type, const char *path)
{
    if (!disk_ok(disk) || !type_ok(type) || !path)
        return -1;
    Reopen r{type, mapped(path), 0};
    stm_files_for_disk((uint32_t)disk, reopen_one, &r);
    return r.rc;
}

extern "C" int clear_all_entries_in_file_binary(int disk, stm_v1_file *ctx, uint32_t file_id)
{
    if (!ctx || !disk_ok(disk) || (int)ctx->disk_id != disk) {
        STM_ERR("[STM]invalid param");
        return -1;
    }
    if (!stm_get_disk_sys_info(disk)) {
        STM_ERR("[STM]sys_info is null");
        return -1;
    }
    const int type = (int)ctx->type;
    partition_info *p = stm_get_partition(disk, type);
    stm_type_param *row = stm_get_type_param(type);
    if (!p || !row || !type_ok(type)) {
        STM_ERR("[STM]invalid param");
        return -1;
    }
    int rc = 0;
    {
        // This scope has to end before write_cur_index_binary is called further down, since that
        // function may take the same lock.
        Lock l;
        TypeTables &t = g_tables[disk - 1][type];
        if (!t.built || file_id >= t.files.size() || file_id >= t.block.data_file_num) {
            STM_ERR("[STM]get_file_info_entry error");
            return -1;
        }
        // Only the oldest or the newest file of the ring can be emptied:
        // the ranges are tried first, so a refused clear changes nothing.
        stm_index_block trial;
        // The clear is tried on a copy of the block. Nothing has changed yet in memory or on the
        // card if the range rules refuse this file.
        bool clearable = stm_index_block_copy(&trial, &t.block) == 0 &&
                         _clear_index_block_data_by_file_id(&trial, trial.data_file_num, file_id) == 0;
        stm_index_block_free(&trial);
        if (!clearable) {
            STM_ERR("[STM]clear_all_index_block_data_by_file_id failed");
            return -1;
        }
        stm_file_info &fi = t.files[file_id];
        memset(&fi, 0, sizeof fi);
        fi.magic = STM_EVENT_MAGIC_BLANK;
        stm_file_info_set_crc(&fi);
        std::string b = ipath(disk, type, true);
        int fd_main = ctx->index_fd, own_main = -1;
        // A context without a descriptor gets a temporary one, remembered in own_main so that just
        // this one is closed again. The context's own descriptor stays open.
        if (fd_main < 0)
            fd_main = own_main = open(mapped(ipath(disk, type, false)).c_str(), O_RDWR | O_CLOEXEC);
        int fd_backup = row->backup && !b.empty() ? open(mapped(b).c_str(), O_RDWR | O_CLOEXEC) : -1;
        if (fd_main < 0 ||
            clear_event_entries_by_file_id(&t.block, p->data_entry_offset, fd_main, fd_backup, file_id,
                                           _clear_event_entries) != 0) {
            STM_ERR("[STM]clear_event_entries_by_file_id failed");
            rc = -1;
        }
        if (own_main >= 0)
            close(own_main);
        if (fd_backup >= 0) {
            drop_file_cache(fd_backup, 0);
            close(fd_backup);
        }
        // The range is dropped after the slots have been blanked, because
        // clear_event_entries_by_file_id reads from it which slots belong to the file.
        if (_clear_index_block_data_by_file_id(&t.block, t.block.data_file_num, file_id) != 0) {
            STM_ERR("[STM]clear_all_index_block_data_by_file_id failed");
            rc = -1;
        }
    }
    // Writes the partition and the waiting entries after the clear. The entry-cache lock is taken
    // here because write_cur_index_binary expects its caller to hold it.
    if (ctx->index_fd >= 0) {
        stm_entry_cache_lock((int)ctx->channel, type);
        if (write_cur_index_binary(ctx, 0) != 0)
            rc = -1;
        stm_entry_cache_unlock((int)ctx->channel, type);
    }
    return rc;
}

extern "C" int read_index_block_info_binary(int fd, int disk, int type, stm_block_info **table)
{
    if (fd < 0 || !table || !disk_ok(disk) || !type_ok(type))
        return -1;
    // The numbers of the file itself (its partition record).
    partition_info part;
    {
        std::vector<uint8_t> head(STM_PARTITION_SIZE, 0);
        // A shorter card record is read at its own length into a zeroed buffer, so the missing
        // fields are 0.
        const uint32_t len = card_partition_len(disk) < STM_PARTITION_SIZE ? card_partition_len(disk)
                                                                           : (uint32_t)STM_PARTITION_SIZE;
        if (pread_full(fd, head.data(), len, 0) != (ssize_t)len) {
            STM_ERR("[STM]selective read error");
            return -1;
        }
        stm_partition_from_card(head.data(), &part);
    }
    const partition_info *p = &part;
    const uint32_t n = p->block_info_num;
    if (p->block_info_offset == 0 && (n == 1 || n == 2)) {
        // Cards of this layout keep no block-info records (offset 0): the
        // records are the ones rebuilt from the entries at card add (the
        // type's block, then the face-gallery blocks when there are any).
        Lock l;
        const TypeTables &tt = g_tables[disk - 1][type];
        if (!tt.built || (n == 2 && tt.gallery.empty()))
            return -1;
        // The caller owns *table and passes null or an earlier allocation. If realloc fails, the
        // old allocation is untouched and still belongs to the caller.
        stm_block_info *t = static_cast<stm_block_info *>(realloc(*table, n * sizeof(stm_block_info)));
        if (!t) {
            STM_ERR("[STM]realloc g_index_block_info failed");
            return -1;
        }
        t[0] = tt.info;
        if (n == 2)
            t[1] = tt.gallery_info;
        *table = t;
        return 0;
    }
    const uint64_t len = (uint64_t)n * STM_V1_BLOCK_INFO_SIZE;
    const int64_t size = file_size_of(fd);
    // The count sizes the table: it must fit the file before anything is
    // allocated from it.
    if (n == 0 || n > STM_V1_KINDS || size < 0 || (uint64_t)p->block_info_offset + len > (uint64_t)size) {
        STM_ERR("[STM]index block info of type %d does not fit the index file (%u at %u, %lld bytes)", type, n,
                p->block_info_offset, (long long)size);
        return -1;
    }
    stm_block_info *t = static_cast<stm_block_info *>(realloc(*table, (size_t)n * sizeof(stm_block_info)));
    if (!t) {
        STM_ERR("[STM]realloc g_index_block_info failed");
        return -1;
    }
    *table = t;
    std::vector<uint8_t> img((size_t)len);
    if (pread_full(fd, img.data(), img.size(), (off_t)p->block_info_offset) != (ssize_t)img.size()) {
        STM_ERR("[STM]selective read error");
        return -1;
    }
    drop_file_cache_range(fd, (int64_t)p->block_info_offset, (int64_t)len, 0);
    for (uint32_t i = 0; i < n; i++) {
        stm_block_info_from_card(img.data() + (size_t)i * STM_V1_BLOCK_INFO_SIZE, &t[i]);
        if (stm_block_info_check(&t[i], type, (int)i) != 0) {
            sd_send_exception_msg(STM_EXC_V1_PARTITION);
            // The table is freed and the caller's pointer set to null, so that no half-checked
            // records are used and nothing is freed twice.
            free(t);
            *table = nullptr;
            return -1;
        }
    }
    return 0;
}
