// Flash partition access over the flash device of this PC: requests within
// and outside partitions, erased images, the size cache, the fingerprint
// query, the root file-system placement and the wrappers' partitions.
#include "core/flash/flash.h"
#include "core/flash/qel_flash_dev.h"
#include "flash_root.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>

#include <thread>
#include <vector>

namespace {

// Partitions 1 (4096 bytes) and 3 (8192 bytes) exist. Number 2 is only a description area holding
// the three bytes ABC, so using it as a partition must fail.
const char *kSmallLayout =
    "# test flash\n"
    "part 1 0x1000\n"
    "part 3 8192\n"
    "\n"
    "desc 2 ABC\n";

// Byte i is (i * 7 + seed) modulo 256: seed 1 gives 1, 8, 15 and so on. As 7 is odd, the sequence
// repeats only after 256 bytes, so data that is shifted or comes from another seed does not match.
std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 7 + seed) & 0xff);
    return s;
}

enum class Op { Read, Write, Erase, Size };

// One row of the request table. For Size rows len is the size expected back, and Erase rows leave
// len and offset at 0; want is the return code.
struct RequestCase {
    const char *name;
    Op op;
    uint32_t part;
    uint32_t len;
    uint32_t offset;
    int want;
};

// The limits are tested from both sides: 16 bytes at 0xff0 end exactly at 0x1000 and pass, 17 do
// not. An empty read at 0x1000 is still allowed. The wrapping rows have 32-bit sums that look
// harmless: 0xffffffff + 16 gives 15 and 0xfffffff8 + 16 gives 8, so a bounds check that simply
// adds offset and length would let them through.
const RequestCase kRequests[] = {
    {"read_whole_partition", Op::Read, 1, 0x1000, 0, 0},
    {"read_last_bytes", Op::Read, 1, 16, 0xff0, 0},
    {"read_one_past_end", Op::Read, 1, 17, 0xff0, -1},
    {"read_at_end", Op::Read, 1, 1, 0x1000, -1},
    {"read_nothing_at_end", Op::Read, 1, 0, 0x1000, 0},
    {"read_length_wraps", Op::Read, 1, 0xffffffffu, 16, -1},
    {"read_bounds_are_per_partition", Op::Read, 3, 0x100, 0x1800, 0},
    {"read_partition_0", Op::Read, 0, 16, 0, -1},
    {"read_description_area_as_partition", Op::Read, 2, 16, 0, -1},
    {"read_partition_4", Op::Read, 4, 16, 0, -1},
    {"read_partition_32", Op::Read, 32, 16, 0, -1},
    {"read_partition_max", Op::Read, 0xffffffffu, 16, 0, -1},
    {"write_inside", Op::Write, 1, 16, 0x100, 0},
    {"write_last_byte", Op::Write, 1, 1, 0xfff, 0},
    {"write_across_end", Op::Write, 1, 2, 0xfff, -1},
    {"write_offset_wraps", Op::Write, 1, 16, 0xfffffff8u, -1},
    {"write_whole_partition", Op::Write, 3, 8192, 0, 0},
    {"write_one_too_many", Op::Write, 3, 8193, 0, -1},
    {"write_partition_4", Op::Write, 4, 16, 0, -1},
    {"erase_partition", Op::Erase, 1, 0, 0, 0},
    {"erase_partition_4", Op::Erase, 4, 0, 0, -1},
    {"size_partition_1", Op::Size, 1, 0x1000, 0, 0},
    {"size_partition_3", Op::Size, 3, 8192, 0, 0},
    {"size_partition_4", Op::Size, 4, 0, 0, -1},
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name in
// failure messages in place of its raw bytes.
void PrintTo(const RequestCase &c, std::ostream *os) { *os << c.name; }

class FlashRequest : public ::testing::TestWithParam<RequestCase> {};

// Both images are filled beforehand, one request is made, and then the image files themselves are
// compared, so an effect on the wrong partition or outside the range is seen as well as a wrong
// return code.
TEST_P(FlashRequest, DoesWhatTheDeviceDoes)
{
    const RequestCase &c = GetParam();
    FlashRoot root;
    root.layout(kSmallLayout);
    const std::string before1 = pattern(0x1000, 1), before3 = pattern(8192, 3);
    root.write("/dev/flash/part1.bin", before1);
    root.write("/dev/flash/part3.bin", before3);
    const std::string &before = c.part == 3 ? before3 : before1;

    // One byte longer than the request: for reads the extra 0xa5 shows an overrun, for writes the
    // fill is the data. The row with length 0xffffffff gets 16 bytes instead, since len + 1 would
    // wrap to 0; that request has to be refused before the buffer is touched.
    std::vector<uint8_t> buf(c.op == Op::Read && c.len > 0x10000 ? 16 : c.len + 1, 0xa5);
    uint32_t size = 0;
    // No row expects -2, so a case that never made its call cannot pass.
    int rc = -2;
    switch (c.op) {
    case Op::Read: rc = flash_chrdev_read(c.part, buf.data(), c.len, c.offset); break;
    case Op::Write: rc = flash_chrdev_write(c.part, buf.data(), c.len, c.offset); break;
    case Op::Erase: rc = flash_chrdev_erase(c.part); break;
    case Op::Size: rc = flash_chrdev_get_size(c.part, &size); break;
    }
    ASSERT_EQ(rc, c.want);

    std::string after = root.image(c.part == 3 ? 3 : 1);
    if (c.want != 0) {
        // A refused request changes nothing, anywhere.
        EXPECT_EQ(root.image(1), before1);
        EXPECT_EQ(root.image(3), before3);
        // Images come into being at first use, so a file for an undefined partition would mean the
        // request got past the partition check.
        if (c.part != 1 && c.part != 3) {
            EXPECT_FALSE(root.exists("/dev/flash/part" + std::to_string(c.part) + ".bin"));
        }
        return;
    }
    switch (c.op) {
    case Op::Read:
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + c.len), before.substr(c.offset, c.len));
        EXPECT_EQ(buf[c.len], 0xa5) << "read past the length";
        EXPECT_EQ(after, before);
        break;
    case Op::Write: {
        std::string want = before;
        // The expected image differs from the old one in the requested range only, so a stray byte
        // on either side fails the comparison.
        want.replace(c.offset, c.len, std::string(c.len, '\xa5'));
        EXPECT_EQ(after, want);
        break;
    }
    case Op::Erase:
        // Erasing sets the bytes to 0xff and keeps the image at its full length.
        EXPECT_EQ(after, std::string(before.size(), '\xff'));
        break;
    case Op::Size:
        EXPECT_EQ(size, c.len);
        break;
    }
}

// The row names become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, FlashRequest, ::testing::ValuesIn(kRequests),
                         [](const ::testing::TestParamInfo<RequestCase> &i) { return std::string(i.param.name); });

TEST(Flash, ImageIsCreatedErasedAtFirstUse)
{
    FlashRoot root;
    root.layout(kSmallLayout);
    EXPECT_FALSE(root.exists("/dev/flash/part3.bin"));
    uint8_t buf[32];
    // A 32-byte read is enough to create the image, and it is created at the full 8192 bytes, not
    // just up to the end of the read.
    ASSERT_EQ(flash_chrdev_read(3, buf, sizeof buf, 100), 0);
    for (uint8_t b : buf)
        EXPECT_EQ(b, 0xff);
    EXPECT_EQ(root.image(3), std::string(8192, '\xff'));
    // Nothing is left over from creating it.
    size_t files = 0;
    // Each entry with another name adds one, so a temporary file left beside the image is counted.
    for (auto &e : std::filesystem::directory_iterator(root.path("/dev/flash")))
        files += e.path().filename() != "part3.bin";
    EXPECT_EQ(files, 0u);
}

TEST(Flash, WriteLeavesExactlyTheGivenBytes)
{
    // The device erases before it programs: bits come back, not only go.
    FlashRoot root;
    root.layout(kSmallLayout);
    const uint8_t zeros[4] = {0, 0, 0, 0};
    const uint8_t mixed[4] = {0xff, 0x0f, 0xf0, 0x5a};
    ASSERT_EQ(flash_chrdev_write(1, zeros, 4, 10), 0);
    // Programming without an erase could only clear bits: 0x00 & 0x5a would stay 0x00. Reading
    // 0x5a back shows that the old zeros were lifted first.
    ASSERT_EQ(flash_chrdev_write(1, mixed, 4, 10), 0);
    uint8_t got[6];
    // The read covers offsets 9 to 14, one byte to each side of the written range 10 to 13, so the
    // neighbours must still be 0xff.
    ASSERT_EQ(flash_chrdev_read(1, got, 6, 9), 0);
    const uint8_t want[6] = {0xff, 0xff, 0x0f, 0xf0, 0x5a, 0xff};
    EXPECT_EQ(memcmp(got, want, 6), 0);
}

TEST(Flash, ShortImageReadsErasedBeyondItsEnd)
{
    FlashRoot root;
    root.layout(kSmallLayout);
    // The file holds 100 of the partition's 4096 bytes. Eight bytes read at 96 are therefore four
    // from the file and four erased ones.
    root.write("/dev/flash/part1.bin", std::string(100, '\0'));
    uint8_t got[8];
    ASSERT_EQ(flash_chrdev_read(1, got, 8, 96), 0);
    const uint8_t want[8] = {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(memcmp(got, want, 8), 0);
    // The read has also brought the file up to the partition's size.
    EXPECT_EQ(root.image(1).size(), 0x1000u);
}

TEST(Flash, ConcurrentFirstWritesAllLand)
{
    // Writers racing for a partition that has no image yet: creating it must
    // not wipe what another writer has already put there.
    for (int round = 0; round < 5; round++) {
        // The race exists only while there is no image, so each round needs a root of its own.
        FlashRoot root;
        root.layout(kSmallLayout);
        std::vector<std::thread> threads;
        // Sized before the threads start, and each thread stores only into its own element, so no
        // lock is needed.
        std::vector<int> rcs(16, -2);
        for (int t = 0; t < 16; t++)
            threads.emplace_back([t, &rcs] {
                std::string data = pattern(64, (unsigned)t + 1);
                // Writer t covers bytes t * 64 to t * 64 + 63. The ranges do not overlap, so the
                // order in which the writers run must not matter.
                rcs[(size_t)t] = flash_chrdev_write(3, data.data(), 64, (uint32_t)t * 64);
            });
        for (auto &th : threads)
            th.join();
        std::string img = root.image(3);
        // Has to stop the test on failure: substr() below throws if the image is shorter than its
        // start offset.
        ASSERT_EQ(img.size(), 8192u);
        for (int t = 0; t < 16; t++) {
            EXPECT_EQ(rcs[(size_t)t], 0);
            EXPECT_EQ(img.substr((size_t)t * 64, 64), pattern(64, (unsigned)t + 1)) << "writer " << t;
        }
        // The sixteen writers fill the first 1024 bytes; the other 7168 must still be erased.
        EXPECT_EQ(img.substr(16 * 64), std::string(8192 - 16 * 64, '\xff'));
    }
}

TEST(Flash, NoDeviceWithoutAUsableLayout)
{
    FlashRoot root;
    uint8_t buf[4];
    // There is no layout file at all yet: the device call reports -1, while the size wrapper
    // reports 0.
    EXPECT_EQ(flash_chrdev_read(1, buf, 4, 0), -1);
    EXPECT_EQ(flash_get_factory_info_size(), 0u);
    // Each bad line follows a valid one for partition 3, and the query asks for partition 3: one
    // bad line makes the whole layout unusable. The lines cover a missing size, a trailing word,
    // partition numbers 0 and 40, sizes of zero and below, an unknown keyword and a description
    // without text.
    for (const char *bad : {"part 1\n", "part 1 0x1000 extra\n", "part 0 4096\n", "part 40 4096\n", "part 1 0\n",
                            "part 1 -5\n", "size 1 4096\n", "desc 2\n"}) {
        root.layout(std::string("part 3 4096\n") + bad);
        uint32_t size = 0;
        EXPECT_EQ(flash_chrdev_get_size(3, &size), -1) << bad;
        EXPECT_FALSE(root.exists("/dev/flash/part3.bin")) << bad;
    }
}

TEST(Flash, FailedSizeIsAskedAgainAndAGoodOneKept)
{
    FlashRoot root;
    // This failure must not be cached as a size of 0, or the next call would not see the layout
    // written in between.
    EXPECT_EQ(flash_get_user_config_size(), 0u);
    root.layout(kSmallLayout);
    EXPECT_EQ(flash_get_user_config_size(), 8192u);
    root.layout("part 3 0x4000\n");
    // The layout now says 0x4000, yet the answer stays 8192: a size once found is served from the
    // cache until flash_size_cache_reset().
    EXPECT_EQ(flash_get_user_config_size(), 8192u);
    // Another partition's cache is its own.
    EXPECT_EQ(flash_get_isp_size(), 0u);
}

// Fingerprint byte i is the partition's byte at i * 1024. Partition 3 has 8 KiB, so bytes 0 to 7
// come from the image and bytes 8 to 15, which lie past its end, read as 0xff.
TEST(Flash, QueryReturnsTheBytesAtEachKilobyte)
{
    FlashRoot root;
    root.layout(kSmallLayout);
    for (uint32_t i = 0; i < 8; i++) {
        uint8_t b = (uint8_t)(0x10 + i);
        ASSERT_EQ(flash_chrdev_write(3, &b, 1, i * 1024), 0);
    }
    uint8_t marker = 0;
    ASSERT_EQ(flash_chrdev_write(3, &marker, 1, 1), 0);   // not sampled
    uint8_t fp[16];
    ASSERT_EQ(flash_chrdev_query(3, fp, 16), 0);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(fp[i], i < 8 ? 0x10 + i : 0xff) << "byte " << i;
    // A length of 0 or above 16, an undefined partition and a null buffer are each refused.
    EXPECT_EQ(flash_chrdev_query(3, fp, 0), -1);
    EXPECT_EQ(flash_chrdev_query(3, fp, 17), -1);
    EXPECT_EQ(flash_chrdev_query(4, fp, 16), -1);
    EXPECT_EQ(flash_chrdev_query(3, nullptr, 16), -1);
}

TEST(Flash, RootfsPlacementFromProcMtd)
{
    FlashRoot root;
    root.layout(kSmallLayout);
    root.write("/proc/mtd",
               "dev:    size   erasesize  name\n"
               "mtd0: 00030000 00010000 \"boot\"\n"
               "mtd1: 00200000 00010000 \"kernel\"\n"
               "mtd2: 00600000 00010000 \"rootfs\"\n"
               "mtd3: 00740000 00010000 \"rootfs_data\"\n"
               "mtd4: 00010000 00010000 \"factory\"\n");
    ASSERT_EQ(flash_chrdev_set_rootfs_info(), 0);
    // The offset is the sum of the sizes listed before rootfs: 0x30000 + 0x200000 = 0x230000. The
    // size takes rootfs and rootfs_data together: 0x600000 + 0x740000 = 0xd40000. The factory
    // entry after them does not count.
    EXPECT_EQ(root.read("/dev/flash/rootfs_info"), "rootfs_offset: 0x00230000\nrootfs_size: 0x00d40000\n");

    std::filesystem::remove(root.path("/proc/mtd"));
    // Without /proc/mtd the call still succeeds and replaces the earlier values with zeros, so
    // stale placement does not survive.
    ASSERT_EQ(flash_chrdev_set_rootfs_info(), 0);
    EXPECT_EQ(root.read("/dev/flash/rootfs_info"), "rootfs_offset: 0x00000000\nrootfs_size: 0x00000000\n");
}

TEST(Flash, DeviceRequestsByHand)
{
    // The legacy-image reader talks to the device itself.
    FlashRoot root;
    root.layout(kSmallLayout);
    std::string dev = orva_path(QEL_FLASH_DEV_PATH);
    int fd = qel_flash_open(dev.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);

    uint32_t size = 0;
    // Word 0 selects the area or partition. A size request passes the address of its result in
    // word 2; a read passes the buffer in word 1, the length in word 2 and the offset in word 3.
    qel_flash_req r = {.word = {QEL_FLASH_DESC_AREA, 0, reinterpret_cast<uintptr_t>(&size), 0}};
    ASSERT_EQ(qel_flash_ioctl(fd, QEL_FLASH_REQ_DESC_SIZE, &r), 0);
    EXPECT_EQ(size, 3u);
    // The fourth byte stays zero and ends the string, as the read delivers just the three
    // characters.
    char text[4] = {};
    r = {.word = {QEL_FLASH_DESC_AREA, reinterpret_cast<uintptr_t>(text), 3, 0}};
    ASSERT_EQ(qel_flash_ioctl(fd, QEL_FLASH_REQ_DESC_READ, &r), 0);
    EXPECT_STREQ(text, "ABC");
    // Offset 1 plus length 3 is 4, one more than the description holds.
    r = {.word = {QEL_FLASH_DESC_AREA, reinterpret_cast<uintptr_t>(text), 3, 1}};
    EXPECT_EQ(qel_flash_ioctl(fd, QEL_FLASH_REQ_DESC_READ, &r), -1);
    EXPECT_EQ(errno, EINVAL);
    r = {.word = {1, 0, reinterpret_cast<uintptr_t>(&size), 0}};
    EXPECT_EQ(qel_flash_ioctl(fd, QEL_FLASH_REQ_DESC_SIZE, &r), -1);   // a partition, not an area
    EXPECT_EQ(qel_flash_ioctl(fd, 0x1234, &r), -1);
    EXPECT_EQ(errno, ENOTTY);
    // Word 2 is null here, so there is nowhere to store the size. That gives EFAULT, unlike the
    // bad range (EINVAL) and the unknown request code (ENOTTY).
    r = {.word = {1, 0, 0, 0}};
    EXPECT_EQ(qel_flash_ioctl(fd, QEL_FLASH_REQ_SIZE, &r), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(qel_flash_ioctl(fd, QEL_FLASH_REQ_SIZE, nullptr), -1);

    ASSERT_EQ(qel_flash_close(fd), 0);
    // After the close the handle must be dead for a second close as well as for requests.
    EXPECT_EQ(qel_flash_close(fd), -1);
    EXPECT_EQ(qel_flash_ioctl(fd, QEL_FLASH_REQ_SIZE, &r), -1);
    EXPECT_EQ(errno, EBADF);

    std::string other = orva_path("/dev/mtd0");
    EXPECT_EQ(qel_flash_open(other.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

// Successful and failing calls alternate, so a handle kept only on the error path is found too.
TEST(Flash, HandlesAreNotLeaked)
{
    FlashRoot root;
    root.layout(kSmallLayout);
    uint8_t b = 0;
    // More calls than the device has handles: every call closes its own.
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(flash_chrdev_read(1, &b, 1, 0), 0);
        ASSERT_EQ(flash_chrdev_read(4, &b, 1, 0), -1);
    }
}

// Ties a set of named wrappers to the partition they must use. A null read or size means the row
// checks writing only.
struct WrapperCase {
    const char *name;
    int (*write)(const void *, uint32_t);
    int (*read)(void *, uint32_t);
    uint32_t (*size)(void);
    uint32_t part;
};

// The user configuration wrappers also take an offset; fixing it at 0 gives them the signature the
// table needs.
int write_user_config_at_0(const void *b, uint32_t n) { return flash_write_user_config(b, n, 0); }
int read_user_config_at_0(void *b, uint32_t n) { return flash_read_user_config(b, n, 0); }

const WrapperCase kWrappers[] = {
    {"factory_info", flash_write_factory_info, flash_read_factory_info, flash_get_factory_info_size, 1},
    {"isp", flash_write_isp, flash_read_isp, flash_get_isp_size, 2},
    {"user_config", write_user_config_at_0, read_user_config_at_0, flash_get_user_config_size, 3},
    {"zt_header", flash_write_zt_header, flash_read_zt_header, flash_get_zt_header_size, 5},
    {"backup", flash_write_backup, nullptr, nullptr, 6},
    {"bootloader", flash_write_bootloader, nullptr, nullptr, 7},
    {"kernel", flash_write_kernel, nullptr, nullptr, 8},
    {"romfs", flash_write_romfs, nullptr, nullptr, 14},
    {"zt_header_backup", flash_write_zt_header_backup, nullptr, nullptr, 15},
};

void PrintTo(const WrapperCase &c, std::ostream *os) { *os << c.name; }

class FlashWrapper : public ::testing::TestWithParam<WrapperCase> {};

TEST_P(FlashWrapper, ReachesItsPartition)
{
    const WrapperCase &c = GetParam();
    FlashRoot root;
    // Each partition a different size, so a size from the wrong one shows.
    std::string layout;
    for (uint32_t p : {1, 2, 3, 5, 6, 7, 8, 14, 15})
        layout += "part " + std::to_string(p) + " " + std::to_string(0x1000 + p * 16) + "\n";
    root.layout(layout);

    std::string data = pattern(40, c.part);
    ASSERT_EQ(c.write(data.data(), 40), 0);
    std::string img = root.image((int)c.part);
    EXPECT_EQ(img.substr(0, 40), data);
    EXPECT_EQ(img.size(), 0x1000u + c.part * 16);
    for (uint32_t p : {1, 2, 3, 5, 6, 7, 8, 14, 15}) {
        // Since an image is created at first use, the mere existence of another file shows that
        // the wrapper reached a wrong partition.
        if (p != c.part) {
            EXPECT_FALSE(root.exists("/dev/flash/part" + std::to_string(p) + ".bin")) << p;
        }
    }
    // One byte more than fits: for partition 1 that is 0x1011 against a size of 0x1010.
    EXPECT_EQ(c.write(data.data(), 0x1001 + c.part * 16), -1) << "longer than the partition";

    if (c.read) {
        std::string got(40, '\0');
        ASSERT_EQ(c.read(got.data(), 40), 0);
        EXPECT_EQ(got, data);
    }
    if (c.size) {
        EXPECT_EQ(c.size(), 0x1000u + c.part * 16);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FlashWrapper, ::testing::ValuesIn(kWrappers),
                         [](const ::testing::TestParamInfo<WrapperCase> &i) { return std::string(i.param.name); });

// Offset 4096 is the middle of the 8192-byte partition and 8192 its end, where even one byte is
// refused. The erase takes no offset and clears the whole partition.
TEST(Flash, UserConfigWritesAtItsOffsetAndErases)
{
    FlashRoot root;
    root.layout(kSmallLayout);
    ASSERT_EQ(flash_write_user_config("copy1", 5, 4096), 0);
    char got[6] = {};
    ASSERT_EQ(flash_read_user_config(got, 5, 4096), 0);
    EXPECT_STREQ(got, "copy1");
    EXPECT_EQ(flash_write_user_config("x", 1, 8192), -1);
    ASSERT_EQ(flash_erase_user_config(), 0);
    EXPECT_EQ(root.image(3), std::string(8192, '\xff'));
}

TEST(Flash, ShippedLayout)
{
    // The product's layout: the partitions the system uses, filling 16 MiB.
    const char *src = ORVA_TEST_SOURCE_DIR;
    FlashRoot root;
    std::ifstream in(std::string(src) + "/rootfs/etc/flash_layout");
    ASSERT_TRUE(in);
    root.layout(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    uint64_t total = 0;
    // Runs from 0 to 32 so that the unused numbers, including both ends, are shown to be refused
    // as well.
    for (uint32_t p = 0; p <= 32; p++) {
        uint32_t size = 0;
        bool used = p == 1 || p == 2 || p == 3 || p == 5 || p == 6 || p == 7 || p == 8 || p == 14 || p == 15;
        EXPECT_EQ(flash_chrdev_get_size(p, &size), used ? 0 : -1) << p;
        if (used) {
            // Sizes must be multiples of 64 KiB.
            EXPECT_EQ(size % 0x10000, 0u) << p;
            total += size;
        }
    }
    EXPECT_EQ(total, 16u << 20);

    std::string dev = orva_path(QEL_FLASH_DEV_PATH);
    int fd = qel_flash_open(dev.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    uint32_t desc = 0;
    qel_flash_req r = {.word = {QEL_FLASH_DESC_AREA, 0, reinterpret_cast<uintptr_t>(&desc), 0}};
    EXPECT_EQ(qel_flash_ioctl(fd, QEL_FLASH_REQ_DESC_SIZE, &r), 0);
    // The description must be present and at most 12 bytes long.
    EXPECT_GE(desc, 1u);
    EXPECT_LE(desc, 12u);
    qel_flash_close(fd);
}

} // namespace
