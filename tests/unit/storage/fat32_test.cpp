// FAT32 writer: layout of the volume, names, chains, FSInfo.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "card_fixture.h"
#include "platform/bytes.h"
#include "storage/card/stg_fat32.h"

namespace {

// Writes a FAT32 volume into a sparse image and checks the raw bytes at their places on disk.
// stm_layout_compute turns a card size into file counts, do_format_with_create_data_file writes
// the volume and all its files through the card node, and stm_fat32_last gives the geometry from
// which the tests work out where the tables and the root directory begin. The name and plan tests
// need no card, as they only call functions that compute.
class Fat32 : public CardTest {
protected:
    // A sparse image of `size` bytes as the card node; returns its path.
    std::string insert(uint64_t size)
    {
        std::string img = root_ + "/card.img";
        std::ofstream(img).put('\0');
        std::filesystem::resize_file(img, size);
        // The card node is a link, so the formatter opens the usual device path while the test
        // reads the image directly.
        std::filesystem::create_symlink(img, root_ + "/dev/mmcblk0");
        return img;
    }
    std::vector<uint8_t> read_at(const std::string &path, uint64_t off, size_t n)
    {
        // The buffer starts as zeros, so a read past the end of the image gives zeros there and no
        // error.
        std::vector<uint8_t> v(n);
        std::ifstream in(path, std::ios::binary);
        in.seekg((std::streamoff)off);
        in.read(reinterpret_cast<char *>(v.data()), (std::streamsize)n);
        return v;
    }
};

TEST(Fat32Names, ShortAndLongNames)
{
    // A short name is 8 characters plus a 3-character extension, padded with spaces and without a
    // terminator, so each string is built with an explicit length of 11.
    uint8_t sn[11];
    stm_fat32_short_name(0, 0, sn);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sn), 11), "XX0000~1MP4");
    stm_fat32_short_name(1, 0, sn);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sn), 11), "ZT00000 PIC");
    stm_fat32_short_name(0, 123, sn);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sn), 11), "XX0123~1MP4");
    char ln[64];
    // The result is the length without the terminator: 8 + 1 + 6 + 1 + 7 + 4 = 27.
    EXPECT_EQ(stm_fat32_long_name(0, 0, ln, sizeof ln), 27);
    EXPECT_STREQ(ln, "xxxxxxxx_000000_zt00000.mp4");
    EXPECT_EQ(stm_fat32_long_name(1, 4, ln, sizeof ln), 11);
    EXPECT_STREQ(ln, "zt00004.pic");
}

TEST(Fat32Plan, SectorSizesAndTheTwoGigabyteFloor)
{
    EXPECT_EQ(stm_fat32_check_sector_size(512), 0);
    EXPECT_EQ(stm_fat32_check_sector_size(4096), -1);   // 256 KiB clusters
    EXPECT_EQ(stm_fat32_check_sector_size(0), -1);
    stm_fat32_geometry g;
    // At exactly 2 GiB the volume has fewer clusters than FAT32's 65525.
    ASSERT_EQ(stm_fat32_plan(4194304, 512, &g), 0);
    // With 64 sectors to a cluster, 4194304 sectors would make 65536 clusters. The reserved area
    // and two FATs take at least 17 of them, which drops the volume below the limit.
    EXPECT_LT(g.clusters, 65525u);
    ASSERT_EQ(stm_fat32_plan(8388608, 512, &g), 0);   // 4 GiB
    EXPECT_GE(g.clusters, 65525u);
    // Reserved area and FATs are whole multiples of 64 sectors, so the data area starts on a 32
    // KiB boundary.
    EXPECT_EQ(g.fat_sectors % 64, 0u);
    // The boot sector stores the sector count in 32 bits, and 1 << 32 is the first value that does
    // not fit.
    EXPECT_EQ(stm_fat32_plan(1ull << 32, 512, &g), -1);
}

TEST_F(Fat32, ThirtyTwoGigabyteCard)
{
    const uint64_t T = 31914983424ull;
    std::string img = insert(T);
    partition_info p;
    ASSERT_EQ(stm_layout_compute(T, stm_get_type_param(0), &p, nullptr), 0);
    ASSERT_EQ(p.data_file_num, 112u);
    ASSERT_EQ(p.pic_file_num, 5u);
    ASSERT_EQ(do_format_with_create_data_file("/dev/mmcblk0", &p), 0);
    const stm_fat32_geometry *g = stm_fat32_last();
    EXPECT_EQ(g->root_clusters, 1u);   // 117 x 128 = 14976 bytes

    auto bs = read_at(img, 0, 512);
    EXPECT_EQ(memcmp(bs.data() + 3, "mkfs.fat", 8), 0);
    EXPECT_EQ(get_le16(bs.data() + 11), 512);
    // 64 sectors of 512 bytes make clusters of 32 KiB, the unit behind the cluster numbers below.
    EXPECT_EQ(bs[13], 64);
    EXPECT_EQ(get_le16(bs.data() + 14), 64);
    EXPECT_EQ(bs[16], 2);
    EXPECT_EQ(bs[21], 0xF8);
    EXPECT_EQ(get_le32(bs.data() + 32), (uint32_t)(T / 512));
    EXPECT_EQ(get_le32(bs.data() + 36), g->fat_sectors);
    EXPECT_EQ(get_le32(bs.data() + 44), 2u);
    // The FSInfo sector is number 1 and the backup boot sector is number 6; both are read back
    // below.
    EXPECT_EQ(get_le16(bs.data() + 48), 1);
    EXPECT_EQ(get_le16(bs.data() + 50), 6);
    EXPECT_EQ(bs[64], 0x80);
    EXPECT_EQ(bs[66], 0x29);
    EXPECT_EQ(memcmp(bs.data() + 71, "NO NAME    FAT32   ", 19), 0);
    EXPECT_EQ(get_le16(bs.data() + 93), 0x7C77);
    EXPECT_EQ(get_le16(bs.data() + 510), 0xAA55);
    // The backup must equal the first sector byte for byte, since it is what a repair would
    // restore from.
    EXPECT_EQ(read_at(img, 6 * 512, 512), bs);

    auto fsinfo = read_at(img, 512, 512);
    EXPECT_EQ(get_le32(fsinfo.data()), 0x41615252u);
    EXPECT_EQ(get_le32(fsinfo.data() + 484), 0x61417272u);
    uint32_t next = get_le32(fsinfo.data() + 492);
    // Clusters 0 and 1 do not exist and 2 is the root directory, so files start at 3. Each takes
    // 8192 clusters of 32 KiB, which is 256 MiB, so the first free one is 958467.
    EXPECT_EQ(next, 3u + 117u * 8192u);
    // Clusters run 2 .. c + 1: c + 2 - next are free.
    EXPECT_EQ(get_le32(fsinfo.data() + 488), g->clusters + 2 - next);

    // Root directory: three long-name entries, then data file 0 at cluster 3.
    uint64_t data_start = (64 + 2ull * g->fat_sectors) * 512;
    auto root = read_at(img, data_start, 32768);
    // Long-name entries are stored last part first: 3, 2, 1. The first one stored also carries the
    // 0x40 flag, giving 0x43.
    EXPECT_EQ(root[0], 0x43);
    EXPECT_EQ(root[32], 0x02);
    EXPECT_EQ(root[64], 0x01);
    EXPECT_EQ(root[11], 0x0F);
    const uint8_t *s = root.data() + 96;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(s), 11), "XX0000~1MP4");
    // The checksum of the short name ties the long-name entries to it; with a wrong value readers
    // ignore the long name.
    EXPECT_EQ(root[13], stm_fat32_lfn_checksum(s));
    EXPECT_EQ(s[11], 0x20);
    EXPECT_EQ(s[13], 100);
    // The start cluster is split, with the high half at offset 20 and the low half at 26.
    EXPECT_EQ(get_le16(s + 20) << 16 | get_le16(s + 26), 3);
    EXPECT_EQ(get_le32(s + 28), 268435456u);
    // Long name, first entry (ordinal 3 holds characters 26..38): the last
    // character, the terminator, then padding.
    EXPECT_EQ(get_le16(root.data() + 1), '4');
    EXPECT_EQ(get_le16(root.data() + 3), 0x0000);
    EXPECT_EQ(get_le16(root.data() + 5), 0xFFFF);
    EXPECT_EQ(get_le16(root.data() + 64 + 1), 'x');
    // Picture file 0 follows the 112 data files: one long-name entry and its short entry.
    const uint8_t *pic = root.data() + 112 * 128;
    EXPECT_EQ(pic[0], 0x41);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(pic + 32), 11), "ZT00000 PIC");
    // 112 files of 8192 clusters come first, so this one starts at 917507.
    EXPECT_EQ(get_le16(pic + 32 + 26) | get_le16(pic + 32 + 20) << 16, 3 + 112 * 8192);

    // FAT: root chain ends at once; data file 0 is one run ending at 8194.
    auto fat = read_at(img, 64 * 512, 4 * 8200);
    EXPECT_EQ(get_le32(fat.data()), 0x0FFFFFF8u);
    EXPECT_EQ(get_le32(fat.data() + 4), 0xFFFFFFFFu);
    EXPECT_EQ(get_le32(fat.data() + 8), 0x0FFFFFF8u);
    EXPECT_EQ(get_le32(fat.data() + 12), 4u);
    // File 0 covers clusters 3 to 8194, so its last entry ends the chain. Entry 8195 already
    // belongs to file 1 and points to 8196.
    EXPECT_EQ(get_le32(fat.data() + 4 * 8194), 0x0FFFFFF8u);
    EXPECT_EQ(get_le32(fat.data() + 4 * 8195), 8196u);
    // The second FAT must match the first; the opening 4096 bytes are compared.
    EXPECT_EQ(read_at(img, 64 * 512, 4096), read_at(img, (64 + g->fat_sectors) * 512ull, 4096));

    // An extra check for machines that have the tool. With -n it changes nothing, and exit code 0
    // means it found no errors.
    if (access("/usr/sbin/fsck.fat", X_OK) == 0) {
        std::string cmd = "/usr/sbin/fsck.fat -n " + img + " > /dev/null 2>&1";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
}

TEST_F(Fat32, RefusesFilesThatDoNotFitAndMissingArguments)
{
    insert(4ull << 30);
    partition_info p;
    // The layout is made for 8 GiB but the card has 4, so the files cannot fit and the format must
    // be refused.
    ASSERT_EQ(stm_layout_compute(8ull << 30, stm_get_type_param(0), &p, nullptr), 0);
    EXPECT_EQ(do_format_with_create_data_file("/dev/mmcblk0", &p), -1);
    EXPECT_EQ(do_format_with_create_data_file(nullptr, &p), -1);
    EXPECT_EQ(count_logs("[STM]This disk have been deleted."), 1);
    // Nothing with this name exists below the test root, so opening it fails; the log gives the
    // name as the caller passed it.
    EXPECT_EQ(do_format_with_create_data_file("/dev/none", &p), -1);
    EXPECT_EQ(count_logs("[STM]can't open /dev/none."), 1);
}

} // namespace
