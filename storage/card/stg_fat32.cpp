// FAT32 format of the card with preallocated data and picture files.
#include "storage/card/stg_fat32.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"
#include "storage/card/stg_layout.h"
#include "storage/card/stm_log.h"

namespace {

// Writes a FAT32 volume straight to the card's device, with each data and picture file already
// present at full size. do_format_with_create_data_file finds the size and sector size, gets the
// geometry from stm_fat32_plan, and writes the boot sectors, both FATs, the root directory and the
// FSInfo sector. Files lie one after another without gaps, so their FAT chains and directory
// entries are made in one loop from the same running cluster number. File contents are not written
// here. g_last keeps the resulting geometry for stm_fat32_last.
constexpr uint32_t k_sectors_per_cluster = 64;
constexpr uint32_t k_reserved = 64;
constexpr uint32_t k_fats = 2;
constexpr uint8_t k_media = 0xF8;
constexpr uint32_t k_eoc = 0x0FFFFFF8;
// Four entries of 32 bytes: one short entry and three long-name entries, enough for a name of up
// to 39 characters. A longer name would overrun the room reckoned for the root directory.
constexpr uint32_t k_dir_bytes_per_file = 128;

stm_fat32_geometry g_last;

// Our boot program: the card is not bootable, so it prints a line and halts.
//   90: xor ax,ax; mov si,0x7C77; mov ds,ax; cld
//   98: lodsb; test al,al; jz 112; mov ah,0x0E; mov bx,7; int 0x10; jmp 98
//  112: cli; hlt; jmp 113
// The text follows at byte 119 (0x7C77 once loaded at 0x7C00).
const uint8_t k_boot_code[] = {0x31, 0xC0, 0xBE, 0x77, 0x7C, 0x8E, 0xD8, 0xFC, 0xAC, 0x84, 0xC0, 0x74, 0x09, 0xB4,
                               0x0E, 0xBB, 0x07, 0x00, 0xCD, 0x10, 0xEB, 0xF2, 0xFA, 0xF4, 0xEB, 0xFD};
const char k_boot_text[] = "This card holds camera recordings and cannot start a computer.\r\n";

// Seeks before each write, so callers may write regions in any order. A short write counts as
// failure.
bool write_at(int fd, uint64_t off, const void *buf, size_t len)
{
    if (lseek(fd, (off_t)off, SEEK_SET) < 0)
        return false;
    return xwrite(fd, buf, len) == (ssize_t)len;
}

// Works in pieces of at most 1 MiB from one shared buffer, so clearing a large FAT needs no large
// allocation. A length of 0 succeeds without writing.
bool write_zeros(int fd, uint64_t off, uint64_t len)
{
    static const std::vector<uint8_t> zeros(1u << 20, 0);
    while (len) {
        size_t n = len < zeros.size() ? (size_t)len : zeros.size();
        if (!write_at(fd, off, zeros.data(), n))
            return false;
        off += n;
        len -= n;
    }
    return true;
}

// Appends FAT entries in order and writes each full sector to both FATs.
struct FatWriter {
    int fd;
    uint32_t ss;
    uint64_t fat1;              // byte offset of the first FAT
    uint64_t fat_bytes;         // of one FAT
    std::vector<uint8_t> buf;   // one sector
    uint32_t fill = 0;          // entries in buf
    uint32_t sector = 0;        // sector index within the FAT
    bool ok = true;

    bool flush()
    {
        if (!fill)
            return ok;
        // The rest of a partial sector becomes zeros, which mean free clusters. Flushing moves on
        // to the next sector, so a partial flush belongs at the very end; entries put after it
        // would land at the wrong cluster numbers.
        memset(buf.data() + fill * 4, 0, ss - fill * 4);
        uint64_t off = (uint64_t)sector * ss;
        // Once a write has failed, ok stays false and later flushes skip the device, so the caller
        // need check it just once at the end.
        ok = ok && write_at(fd, fat1 + off, buf.data(), ss) && write_at(fd, fat1 + fat_bytes + off, buf.data(), ss);
        sector++;
        fill = 0;
        return ok;
    }
    void put(uint32_t v)
    {
        put_le32(buf.data() + fill * 4, v);
        // A sector holds ss / 4 entries, 128 for 512 bytes.
        if (++fill == ss / 4)
            flush();
    }
};

// Packs local time in FAT form, with years from 1980 and seconds in steps of two. 2024-03-15
// 10:30:20 gives the date 44 * 512 + 3 * 32 + 15 = 22639 and the time 10 + 30 * 32 + 10 * 2048 =
// 21450. If the time cannot be converted, the result is midnight on 1 January 1980.
void fat_datetime(uint16_t *date, uint16_t *tm_out)
{
    time_t now = orva_time(nullptr);
    struct tm tm;
    if (!orva_localtime_r(&now, &tm)) {
        *date = (1 << 5) | 1;
        *tm_out = 0;
        return;
    }
    int year = tm.tm_year + 1900 - 1980;
    // A clock before 1980 would give a negative year, which the unsigned date field cannot hold.
    if (year < 0)
        year = 0;
    *tm_out = (uint16_t)(tm.tm_sec / 2 + tm.tm_min * 32 + tm.tm_hour * 2048);
    *date = (uint16_t)(year * 512 + (tm.tm_mon + 1) * 32 + tm.tm_mday);
}

const char *plural(uint32_t n)
{
    return n == 1 ? "" : "s";
}

} // namespace

// Retries when a signal interrupts the call, but does not continue after a short write: it logs
// and returns the smaller count, which callers must compare with len. An error gives the negative
// result with errno set.
extern "C" ssize_t xwrite(int fd, const void *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t r = write(fd, static_cast<const uint8_t *>(buf) + done, len - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return done ? (ssize_t)done : r;
        done += (size_t)r;
        if (done < len) {
            STM_ERR("[STM]short write.");
            break;
        }
    }
    return (ssize_t)done;
}

extern "C" int stm_fat32_check_sector_size(uint32_t ss)
{
    if (ss < 1 || ss > 4096) {
        STM_ERR("[STM]sector size %d is non-standard, filesystem not be usable.", (int)ss);
        return -1;
    }
    // The cluster limit is the tighter one: 512 gives exactly 32768 and passes, while 1024 gives
    // 65536 and is refused although it is within the first range.
    uint32_t cluster = k_sectors_per_cluster * ss;
    if (cluster > 32768) {
        STM_ERR("[STM]clust size %d > 32K is non-standard, filesystem not be usable.", (int)cluster);
        return -1;
    }
    return 0;
}

extern "C" int stm_fat32_plan(uint64_t total_sectors, uint32_t ss, stm_fat32_geometry *g)
{
    if (!g || ss == 0 || total_sectors <= k_reserved || total_sectors > 0xFFFFFFFFull)
        return -1;
    uint64_t cluster = (uint64_t)k_sectors_per_cluster * ss;
    uint64_t d = total_sectors - k_reserved;
    // FAT size and cluster count depend on each other, so they are solved together. Each cluster
    // costs its own bytes plus 8 for an entry in both FATs, and the 16 accounts for the two
    // reserved entries. For 8388608 sectors of 512 bytes, d is 8388544, e is 131039 and f is 1024,
    // which leaves 131039 clusters.
    uint64_t e = (d * ss + 16) / (cluster + 8);
    uint64_t f = ((e + 2) * 4 + ss - 1) / ss;
    // Rounded up to a multiple of 64 sectors. As the reserved area is 64 sectors too, the data
    // area starts on a cluster-sized boundary of the device.
    f = (f + 63) / 64 * 64;
    if (2 * f >= d || f * ss > 0x3FFFFFC3ull)
        return -1;
    memset(g, 0, sizeof *g);
    g->sector_size = ss;
    g->total_sectors = (uint32_t)total_sectors;
    g->fat_sectors = (uint32_t)f;
    g->clusters = (uint32_t)((d - 2 * f) / k_sectors_per_cluster);
    return 0;
}

extern "C" const stm_fat32_geometry *stm_fat32_last(void)
{
    return &g_last;
}

// Returns the length from snprintf, from which put_dir_entries works out the number of name
// entries. StgDisk_CleanDataFiles opens the data files by this same pattern, so change both
// together.
extern "C" int stm_fat32_long_name(int pic, uint32_t i, char *out, size_t size)
{
    return pic ? snprintf(out, size, STM_FILE_PREFIX "%05u.pic", i)
               : snprintf(out, size, "xxxxxxxx_000000_" STM_FILE_PREFIX "%05u.mp4", i);
}

extern "C" void stm_fat32_short_name(int pic, uint32_t i, uint8_t out[11])
{
    char lname[64];
    int len = stm_fat32_long_name(pic, i, lname, sizeof lname);
    const char *ext = pic ? "pic" : "mp4";
    char base[16];
    // A name under 13 characters has a prefix of at most three, so prefix and number fit in eight.
    // Longer names take the first two letters, the number and "~1": data file 7 becomes XX0007~1.
    // From 10000 on the last character is cut, giving XX10000~, which is still distinct.
    if (len < 13)
        snprintf(base, sizeof base, STM_FILE_PREFIX "%05u", i);
    else
        snprintf(base, sizeof base, "%.2s%04u~1", lname, i);
    memset(out, ' ', 11);
    for (size_t k = 0; k < 8 && base[k]; k++)
        out[k] = (uint8_t)toupper((unsigned char)base[k]);
    for (size_t k = 0; k < 3; k++)
        out[8 + k] = (uint8_t)toupper((unsigned char)ext[k]);
}

// Rotates the sum right by one bit and adds the next byte. Each long-name entry carries the
// result, and a reader ignores the long name if it does not match the short one.
extern "C" uint8_t stm_fat32_lfn_checksum(const uint8_t name[11])
{
    uint8_t sum = 0;
    for (int k = 0; k < 11; k++)
        sum = (uint8_t)(((sum & 1) << 7) + (sum >> 1) + name[k]);
    return sum;
}

namespace {

// Writes the entries of one file at `at` of the root directory image;
// returns the bytes used.
size_t put_dir_entries(uint8_t *at, int pic, uint32_t i, uint32_t first_cluster, uint32_t size, uint16_t date,
                       uint16_t tm)
{
    char lname[64];
    int len = stm_fat32_long_name(pic, i, lname, sizeof lname);
    uint8_t sname[11];
    stm_fat32_short_name(pic, i, sname);
    uint8_t sum = stm_fat32_lfn_checksum(sname);
    // Rounds up to whole entries of 13 characters: a name of 28 needs (28 + 12) / 13 = 3.
    int n = (len + 12) / 13;
    static const int k_char_pos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    size_t used = 0;
    // FAT stores the pieces of a long name last piece first, directly before the short entry. The
    // piece with the highest number carries the 0x40 mark.
    for (int k = n; k >= 1; k--) {
        uint8_t *e = at + used;
        memset(e, 0, 32);
        e[0] = (uint8_t)(k | (k == n ? 0x40 : 0));
        e[11] = 0x0F;
        e[13] = sum;
        for (int c = 0; c < 13; c++) {
            int idx = (k - 1) * 13 + c;
            // One zero ends the name and 0xFFFF fills what is left. A name that exactly fills its
            // last entry has neither.
            uint16_t v = idx < len ? (uint8_t)lname[idx] : idx == len ? 0x0000 : 0xFFFF;
            put_le16(e + k_char_pos[c], v);
        }
        used += 32;
    }
    uint8_t *s = at + used;
    memset(s, 0, 32);
    memcpy(s, sname, 11);
    s[11] = 0x20;
    s[13] = 100;
    put_le16(s + 14, tm);
    put_le16(s + 16, date);
    put_le16(s + 18, date);
    put_le16(s + 20, (uint16_t)(first_cluster >> 16));
    put_le16(s + 22, tm);
    put_le16(s + 24, date);
    put_le16(s + 26, (uint16_t)first_cluster);
    put_le32(s + 28, size);
    return used + 32;
}

} // namespace

extern "C" int do_format_with_create_data_file(const char *device, const partition_info *p)
{
    if (!device || !p) {
        STM_ERR("[STM]This disk have been deleted.");
        return -1;
    }
    std::string dev = orva_path(device);
    // For a block device O_EXCL makes the open fail while it is mounted, so the card must be
    // unmounted first.
    int fd = open(dev.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    if (fd < 0) {
        STM_ERR("[STM]can't open %s.", device);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        STM_ERR("[STM]fstat on target failed");
        close(fd);
        return -1;
    }
    uint64_t size = 0;
    uint32_t ss = 512, heads = 0, spt = 0, hidden = 0;
    // A plain file is accepted as a card image; it keeps 512-byte sectors and gets the default
    // geometry below.
    if (S_ISREG(st.st_mode)) {
        size = (uint64_t)st.st_size;
    } else if (S_ISBLK(st.st_mode)) {
        off_t end = lseek(fd, 0, SEEK_END);
        if (end <= 0) {
            STM_ERR("[STM]unable to discover size of %s", device);
            close(fd);
            return -1;
        }
        size = (uint64_t)end;
        struct hd_geometry geo;
        if (ioctl(fd, HDIO_GETGEO, &geo) == 0) {
            heads = geo.heads;
            spt = geo.sectors;
            hidden = (uint32_t)geo.start;
        }
        int lss = 0;
        if (ioctl(fd, BLKSSZGET, &lss) == 0 && lss > 0)
            ss = (uint32_t)lss;
    } else {
        STM_ERR("[STM]error collecting information about %s", device);
        close(fd);
        return -1;
    }
    if (stm_fat32_check_sector_size(ss) != 0) {
        close(fd);
        return -1;
    }
    uint32_t cluster = k_sectors_per_cluster * ss;
    std::vector<uint8_t> fat_buf;
    try {
        fat_buf.assign(ss, 0);
    } catch (...) {
        STM_ERR("[STM]malloc fat_buf failed.");
        close(fd);
        return -1;
    }
    uint64_t total_sectors = size / ss;
    stm_fat32_geometry g;
    if (total_sectors > 0xFFFFFFFFull || stm_fat32_plan(total_sectors, ss, &g) != 0) {
        STM_ERR("[STM]sd card size(%lld) is to large.", (long long)size);
        close(fd);
        return -1;
    }
    // Heads and sectors only fill boot sector fields and do not affect the layout, so usual values
    // stand in when the device reports none.
    if (heads == 0 || spt == 0) {
        bool small = size < 512ull * 1024 * 1024;
        heads = small ? 64 : 255;
        spt = small ? 32 : 63;
    }
    const uint32_t f = g.fat_sectors, c = g.clusters;
    const uint32_t files = p->data_file_num + p->pic_file_num;
    // Rounded up to whole clusters; 256 MiB in clusters of 32 KiB is 8192. Picture files get the
    // same size as data files, so one chain length serves both.
    const uint32_t per_file = (uint32_t)(((uint64_t)p->data_file_size + cluster - 1) / cluster);
    // A 32 KiB cluster holds the entries of 256 files, so 600 files need 3 clusters. Even without
    // files the root directory needs one.
    const uint32_t root_clusters =
        std::max<uint32_t>(1, (uint32_t)(((uint64_t)k_dir_bytes_per_file * files + cluster - 1) / cluster));
    // The files must fit the volume; a partition from another card would
    // chain clusters past the end of the FAT.
    if ((uint64_t)root_clusters + (uint64_t)per_file * files > c) {
        STM_ERR("[STM]files need %llu clusters, the card has %u.",
                (unsigned long long)(root_clusters + (uint64_t)per_file * files), c);
        close(fd);
        return -1;
    }

    STM_INFO("%s has %d head%s and %d sector%s per track,\n", device, (int)heads, plural(heads), (int)spt,
             plural(spt));
    STM_INFO("hidden sectors 0x%04x;\n", hidden);
    STM_INFO("logical sector size is %d,\n", (int)ss);
    STM_INFO("using 0x%02x media descriptor, with %d sectors;\n", k_media, (int)g.total_sectors);
    STM_INFO("drive number 0x%02x;\n", 0x80);
    STM_INFO("filesystem has %d 32-bit FAT%s and %d sector%s per cluster.\n", (int)k_fats, plural(k_fats),
             (int)k_sectors_per_cluster, plural(k_sectors_per_cluster));
    STM_INFO("FAT size is %d sector%s, and provides %d cluster%s.\n", (int)f, plural(f), (int)c, plural(c));
    STM_INFO("There %s %u reserved sector%s.\n", k_reserved == 1 ? "is" : "are", k_reserved, plural(k_reserved));

    // From here a failure clears ok, which makes the later writes be skipped while the code runs
    // on to close the device and return -1.
    bool ok = write_zeros(fd, 0, (uint64_t)k_reserved * ss);

    std::vector<uint8_t> bs(ss, 0);
    uint8_t *b = bs.data();
    b[0] = 0xEB;
    b[1] = 0x58;
    b[2] = 0x90;
    memcpy(b + 3, "mkfs.fat", 8);
    put_le16(b + 11, (uint16_t)ss);
    b[13] = (uint8_t)k_sectors_per_cluster;
    put_le16(b + 14, (uint16_t)k_reserved);
    b[16] = (uint8_t)k_fats;
    b[21] = k_media;
    put_le16(b + 24, (uint16_t)spt);
    put_le16(b + 26, (uint16_t)heads);
    put_le32(b + 28, hidden);
    put_le32(b + 32, g.total_sectors);
    put_le32(b + 36, f);
    put_le32(b + 44, 2);        // root directory cluster
    put_le16(b + 48, 1);        // FSInfo sector
    put_le16(b + 50, 6);        // backup boot sector
    b[64] = 0x80;
    b[66] = 0x29;
    put_le32(b + 67, (uint32_t)orva_time(nullptr));
    memcpy(b + 71, "NO NAME    ", 11);
    memcpy(b + 82, "FAT32   ", 8);
    memcpy(b + 90, k_boot_code, sizeof k_boot_code);
    memcpy(b + 119, k_boot_text, sizeof k_boot_text);
    b[510] = 0x55;
    b[511] = 0xAA;
    // The copy in sector 6 is the backup that the field at offset 50 points to.
    ok = ok && write_at(fd, 0, b, ss) && write_at(fd, 6ull * ss, b, ss);

    FatWriter fw{fd, ss, (uint64_t)k_reserved * ss, (uint64_t)f * ss, std::move(fat_buf)};
    // Entries 0 and 1 are reserved, so cluster numbers begin at 2. From here on the order of put
    // calls is the cluster number; an extra or missing call would shift every chain after it.
    fw.put(0x0FFFFF00u | k_media);
    fw.put(0xFFFFFFFFu);
    STM_INFO("[STM]total_file_num = %u", files);
    // The root chain starts at cluster 2: with 3 root clusters the entries are 3, 4 and the end
    // mark.
    for (uint32_t k = 0; k < root_clusters; k++)
        fw.put(k + 1 == root_clusters ? k_eoc : 2 + k + 1);

    uint16_t date, tm;
    fat_datetime(&date, &tm);
    std::vector<uint8_t> root((size_t)root_clusters * cluster, 0);
    size_t pos = 0;
    uint32_t next = 2 + root_clusters;
    for (int pic = 0; pic < 2 && ok; pic++) {
        uint32_t count = pic ? p->pic_file_num : p->data_file_num;
        STM_INFO("[STM]Creating data %u %s ...", count, pic ? "pic" : "mp4");
        for (uint32_t i = 0; i < count; i++) {
            // Entries of one file never straddle a root cluster.
            if (pos % cluster + k_dir_bytes_per_file > cluster)
                pos = (pos / cluster + 1) * cluster;
            pos += put_dir_entries(root.data() + pos, pic, i, next, p->data_file_size, date, tm);
            // Chains the file's clusters in a row. With next at 5 and 4 clusters per file the
            // entries are 6, 7, 8 and the end mark, and the next file starts at 9. The directory
            // entry above must use next before it moves on.
            for (uint32_t k = 0; k < per_file; k++)
                fw.put(k + 1 == per_file ? k_eoc : next + k + 1);
            next += per_file;
        }
    }
    uint64_t data_start = (uint64_t)(k_reserved + 2ull * f) * ss;
    STM_INFO("--- total_rootdir_clust:%u offset:%u root_clust:%u next_clust:%u---\n", root_clusters, (unsigned)pos,
             2u, next);
    ok = ok && fw.flush() && fw.ok;
    uint64_t fat_written = (uint64_t)fw.sector * ss;
    // Clears the rest of both FATs, or old entries there would make free clusters look used.
    ok = ok && write_zeros(fd, fw.fat1 + fat_written, fw.fat_bytes - fat_written) &&
         write_zeros(fd, fw.fat1 + fw.fat_bytes + fat_written, fw.fat_bytes - fat_written);
    ok = ok && write_at(fd, data_start, root.data(), root.size());

    std::vector<uint8_t> fsinfo(ss, 0);
    put_le32(fsinfo.data(), 0x41615252);
    put_le32(fsinfo.data() + 484, 0x61417272);
    // Clusters are numbered 2 .. c + 1, so c + 2 - next of them are free.
    put_le32(fsinfo.data() + 488, c + 2 - next);
    // The hint where to look for a free cluster: the first one after the last file.
    put_le32(fsinfo.data() + 492, next);
    fsinfo[510] = 0x55;
    fsinfo[511] = 0xAA;
    ok = ok && write_at(fd, ss, fsinfo.data(), ss);
    if (!ok)
        STM_ERR("[STM]write %s fail! err(%s)", device, strerror(errno));
    // Pushes the data to the card before the caller goes on to mount it.
    fsync(fd);
    close(fd);
    // The geometry is recorded even when a write failed; the earlier error returns leave the
    // previous one in place.
    g.root_clusters = root_clusters;
    g.next_free = next;
    g_last = g;
    return ok ? 0 : -1;
}
