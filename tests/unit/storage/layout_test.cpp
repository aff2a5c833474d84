// Card layout: counts over card sizes, the header's checks, the index files'
// checks and repair from each other.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "card_fixture.h"
#include "platform/bytes.h"

namespace {

// Checks how a memory card is laid out and how its control files are verified and repaired. One
// parameterised test computes file counts from card sizes alone; the others work on real files in
// a per-test card directory, changing them directly before they call the function under test. The
// index exists twice, as sys01.bin and sys01b.bin, so several tests damage one copy and compare
// both afterwards. The last ones cover choosing the next video file, copying a file and reading
// one in chunks.
struct LayoutCase {
    const char *name;
    uint64_t total;
    uint64_t reserve;
    uint32_t files, data, pics;
};

class LayoutCounts : public ::testing::TestWithParam<LayoutCase> {};

// The reserve comes off first and whole 256 MiB files fill what is left. For card_2g, 2147483648 -
// 293666816 = 1853816832 bytes, which holds 6 such files: 5 for data and 1 for pictures, with 5 *
// 256 = 1280 event slots.
TEST_P(LayoutCounts, FromCardSize)
{
    const LayoutCase &c = GetParam();
    partition_info p;
    uint64_t reserve = 0;
    ASSERT_EQ(stm_layout_compute(c.total, stm_get_type_param(0), &p, &reserve), 0);
    EXPECT_EQ(reserve, c.reserve);
    EXPECT_EQ(p.data_file_num + p.pic_file_num, c.files);
    EXPECT_EQ(p.data_file_num, c.data);
    EXPECT_EQ(p.pic_file_num, c.pics);
    EXPECT_EQ(p.max_entries_per_file, 256u);
    EXPECT_EQ(p.total_event_entries, c.data * 256u);
    EXPECT_EQ(p.space_info.capacity, c.total - c.reserve);
    // The cast widens before the shift: from 16 files on, as in the three largest cases, the
    // product no longer fits 32 bits.
    EXPECT_EQ(p.space_info.total, (uint64_t)c.data << 28);
    EXPECT_EQ(p.data_entry_offset, 2048u);
    EXPECT_EQ(p.file_in_use[0], -1);
    EXPECT_EQ(stm_partition_check_crc(&p), 0);
}

// Below 1 % of the card the fixed reserve 293646460 (rounded to 293666816)
// holds; above, 1 % of the card rounded up to 32 KiB.
INSTANTIATE_TEST_SUITE_P(
    Layout, LayoutCounts,
    ::testing::Values(LayoutCase{"card_2g", 2147483648ull, 293666816, 6, 5, 1},
                      LayoutCase{"card_4g", 4294967296ull, 293666816, 14, 13, 1},
                      LayoutCase{"card_8g", 8589934592ull, 293666816, 30, 28, 2},
                      LayoutCase{"card_32g_example", 31914983424ull, 319160320, 117, 112, 5},
                      LayoutCase{"card_64g", 68719476736ull, 687210496, 253, 243, 10}),
    [](const auto &tp) { return std::string(tp.param.name); });

class Layout : public CardTest {};

struct HeaderCase {
    const char *name;
    uint32_t major;
    int64_t length_field;   // -1: the file's own length
    size_t file_size;
    int check;
};

class HeaderChecks : public CardTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderChecks, SysBinCheck)
{
    const HeaderCase &c = GetParam();
    sys_info s = *stm_get_default_sys_info();
    s.ver_major = c.major;
    // At least a whole header long, so that writing the header stays in bounds for the 100-byte
    // case too; the resize below cuts it to the file's size.
    std::vector<uint8_t> img(std::max<size_t>(c.file_size, STM_SYS_INFO_SIZE), 0);
    stm_sys_info_to_card(&s, img.data());
    // Patched after the header has been written, so that the case's length is the one that stays.
    put_be32(img.data() + 104, c.length_field < 0 ? (uint32_t)c.file_size : (uint32_t)c.length_field);
    img.resize(c.file_size);
    write_file(card("sys.bin"), img);
    EXPECT_EQ(SysBin_Check(), c.check);
}

INSTANTIATE_TEST_SUITE_P(Layout, HeaderChecks,
                         ::testing::Values(HeaderCase{"current", 2, -1, 124, 0},
                                           HeaderCase{"older_major_1", 1, -1, 124, -1},
                                           HeaderCase{"newer_major_3", 3, -1, 124, -1},
                                           HeaderCase{"field_longer_than_file", 2, 125, 124, -1},
                                           HeaderCase{"file_longer_than_field", 2, 124, 130, -1},
                                           HeaderCase{"longer_than_the_buffer", 2, -1, 4096, -1},
                                           HeaderCase{"shorter_than_a_header", 2, -1, 100, -1}),
                         [](const auto &tp) { return std::string(tp.param.name); });

// A held header stands for the card's file on the holding thread only, for
// loads without a rest buffer, until it is released or a header is written.
TEST_F(Layout, HeldHeaderAnswersTheHoldingThreadUntilReleasedOrWritten)
{
    make_card();
    sys_info held;
    ASSERT_EQ(SysBin_CheckInto(&held), 0);
    EXPECT_EQ(held.ver_major, 2u);
    // Uses write_file because SysBin_Write would end the hold, and the card has to differ from the
    // held header while the hold lasts.
    auto on_card = [&](uint32_t minor) {
        sys_info s = held;
        s.ver_minor = minor;
        std::vector<uint8_t> img(STM_SYS_INFO_SIZE);
        stm_sys_info_to_card(&s, img.data());
        write_file(card("sys.bin"), img);   // behind the store's back
    };
    auto minor_here = [] {
        sys_info s{};
        return SysBin_Load(&s, nullptr, 0) == 0 ? (int)s.ver_minor : -1;
    };
    stm_hold_header(&held);
    on_card(77);
    EXPECT_EQ(minor_here(), (int)held.ver_minor);
    // Starts at -2 to tell a thread that stored nothing from a failed load, which gives -1.
    int other = -2;
    std::thread([&] { other = minor_here(); }).join();
    EXPECT_EQ(other, 77);
    stm_hold_header(nullptr);
    EXPECT_EQ(minor_here(), 77);

    stm_hold_header(&held);
    sys_info written = held;
    written.ver_minor = 5;
    // The write runs on a second thread, yet it ends the hold of the first.
    std::thread([&] { EXPECT_EQ(SysBin_Write(&written), 0); }).join();
    EXPECT_EQ(minor_here(), 5);   // the write ended the hold
    stm_hold_header(nullptr);
}

// The file has 200 bytes, 124 of them header, so 76 remain. A buffer of 75 fails the load instead
// of cutting the rest short; one of 76 takes it all, and its last byte, index 75, is the 0xEE
// fill.
TEST_F(Layout, LongerHeaderReadsItsRestIntoTheCallersBufferOnly)
{
    sys_info s = *stm_get_default_sys_info();
    std::vector<uint8_t> img(200, 0xEE);
    stm_sys_info_to_card(&s, img.data());
    put_be32(img.data() + 104, 200);
    write_file(card("sys.bin"), img);
    sys_info out;
    uint8_t rest[76];
    EXPECT_EQ(SysBin_Load(&out, rest, 75), -1);
    EXPECT_EQ(SysBin_Load(&out, rest, sizeof rest), 0);
    EXPECT_EQ(rest[75], 0xEE);
    EXPECT_EQ(out.ver_major, 2u);
}

TEST_F(Layout, OlderLayoutIsRecognisedBySys00)
{
    sys_info s = *stm_get_default_sys_info();
    s.ver_major = 1;
    std::vector<uint8_t> img(124);
    stm_sys_info_to_card(&s, img.data());
    write_file(card("sys00.bin"), img);
    EXPECT_EQ(stg_card_is_v1_layout(), 1);
    // The same file with major version 2 must give 0: the answer depends on the version inside,
    // not on sys00.bin being there.
    s.ver_major = 2;
    stm_sys_info_to_card(&s, img.data());
    write_file(card("sys00.bin"), img);
    EXPECT_EQ(stg_card_is_v1_layout(), 0);
}

TEST_F(Layout, FreshIndexFilesHoldPartitionThenBlankSlots)
{
    // Three data files of 4 entries give 12 slots of 80 bytes behind the 2048-byte partition area,
    // 3008 bytes in all. The picture file adds no slots.
    make_card(3, 4, 1);
    auto f = read_file(card("sys01.bin"));
    ASSERT_EQ(f.size(), 2048u + 80 * 12);
    EXPECT_EQ(f, read_file(card("sys01b.bin")));
    for (size_t i = 1856; i < 2048; i++)
        ASSERT_EQ(f[i], 0) << i;
    uint8_t blank[80];
    stm_event_entry_blank_card(blank);
    for (size_t p = 0; p < 12; p++)
        EXPECT_EQ(memcmp(f.data() + 2048 + 80 * p, blank, 80), 0) << p;
    EXPECT_EQ(stm_get_index_info()->total_event_entries, 12u);
    EXPECT_EQ(stm_get_partition(1, 0)->data_file_num, 3u);
    EXPECT_EQ(Sys01Index_Check(), 0);
}

TEST_F(Layout, DamagedMainPartitionIsRepairedFromTheBackup)
{
    make_card();
    flip_byte(card("sys01.bin"), 52);
    EXPECT_EQ(Sys01Part_Check(), 0);
    EXPECT_EQ(read_file(card("sys01.bin")), read_file(card("sys01b.bin")));
    EXPECT_EQ(count_logs("try backup file"), 1);
    flip_byte(card("sys01.bin"), 52);
    // Now neither copy is whole. The flips are at different offsets, but the check does not piece
    // a good partition together from two damaged ones.
    flip_byte(card("sys01b.bin"), 60);
    EXPECT_EQ(Sys01Part_Check(), -1);
}

TEST_F(Layout, PartitionWhoseNumbersExceedTheFileIsRefused)
{
    make_card(2, 4, 1);
    // A CRC-valid record that asks for more slots than the file holds.
    partition_info p = small_partition(2000, 4000, 1, 1 << 20);
    int fd = Sys01Index_Open(0, O_RDWR);
    ASSERT_GE(fd, 0);
    // Written through the update function so that the CRC is valid and only the comparison with
    // the file size can refuse it: 2000 * 4000 = 8,000,000 slots against 8.
    ASSERT_EQ(Sys01Part_Update(fd, &p), 0);
    close(fd);
    partition_info out;
    EXPECT_EQ(Sys01Part_Load(0, &out), -1);
    EXPECT_EQ(Sys01Part_Check(), 0);   // the backup still fits
}

struct DamageCase {
    const char *name;
    bool main, backup;
    int result;
};

class IndexDamage : public CardTest, public ::testing::WithParamInterface<DamageCase> {};

// Both files get the same 8 written entries, then slot 5 is damaged in one, both or neither. One
// good copy of the slot is enough to restore the other.
TEST_P(IndexDamage, OneFileRepairsTheOther)
{
    make_card(2, 4, 1);
    int fd = Sys01Index_Open(0, O_RDWR), fdb = Sys01Index_Open(1, O_RDWR);
    for (uint32_t pos = 0; pos < 8; pos++) {
        event_entry e = new_event(pos / 4, 1000 + pos, 1010 + pos);
        e.magic = 0;
        e.seq = pos + 1;
        e.entry_id = pos % 4;
        e.position = pos;
        ASSERT_EQ(Sys01Index_Write(fd, pos, &e), 0);
        ASSERT_EQ(Sys01Index_Write(fdb, pos, &e), 0);
    }
    close(fd);
    close(fdb);
    const uint64_t at = 2048 + 80 * 5 + 33;   // start_time of slot 5
    if (GetParam().main) {
        flip_byte(card("sys01.bin"), at);
    }
    if (GetParam().backup) {
        flip_byte(card("sys01b.bin"), at);
    }
    EXPECT_EQ(Sys01Index_Check(), GetParam().result);
    if (GetParam().result == 0) {
        EXPECT_EQ(read_file(card("sys01.bin")), read_file(card("sys01b.bin")));
    }
    if (GetParam().main || GetParam().backup) {
        EXPECT_GE(count_logs("verify event(off:5) CRC failed"), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Layout, IndexDamage,
                         ::testing::Values(DamageCase{"none", false, false, 0},
                                           DamageCase{"main", true, false, 0},
                                           DamageCase{"backup", false, true, 0},
                                           DamageCase{"both", true, true, -1}),
                         [](const auto &tp) { return std::string(tp.param.name); });

TEST_F(Layout, SlotWritesAreBoundedAndCleanIsCut)
{
    make_card(2, 4, 1);
    int fd = Sys01Index_Open(0, O_RDWR);
    event_entry e = new_event(0, 1, 2);
    EXPECT_EQ(Sys01Index_Write(fd, 8, &e), -1);
    EXPECT_EQ(count_logs("[STM]event(seq:"), 1);
    EXPECT_EQ(Sys01Index_Write(-1, 0, &e), -1);
    e.magic = 0;
    e.seq = 1;
    for (uint32_t p = 0; p < 8; p++)
        ASSERT_EQ(Sys01Index_Write(fd, p, &e), 0);
    // Asks to blank 6 entries of file 0, which has 4. Without the cut, slots 4 and 5, the first
    // two events of file 1, would be lost as well.
    EXPECT_EQ(Sys01Index_Clean(0, 0, 6), 0);
    EXPECT_EQ(count_logs("[STM]event_nums(6) more than 4"), 1);
    event_entry out[8];
    ASSERT_EQ(Sys01Index_Read(fd, 0, 8, out), 0);
    for (int p = 0; p < 8; p++)
        EXPECT_EQ(out[p].magic, p < 4 ? 0x7777 : 0) << p;
    // Slots 6, 7 and 8 are wanted but 8 does not exist; the whole read fails instead of returning
    // two.
    EXPECT_EQ(Sys01Index_Read(fd, 6, 3, out), -1);
    close(fd);
}

TEST_F(Layout, NextDataFileCandidates)
{
    for (int id : {2, 7}) {
        char name[64];
        snprintf(name, sizeof name, "20270101_000000_zt%05d.mp4", id);
        std::ofstream(card(name)).put('\0');
    }
    // A directory whose name would match id 6, the first candidate after 5. If directories
    // counted, the call below would return 6 instead of 7.
    std::filesystem::create_directory(card("dir_zt00006.mp4"));
    char path[512];
    // Current 5 of 8 without wrapping tries 6 and 7 only.
    EXPECT_EQ(get_next_mp4_file(5, 8, 0, path, sizeof path), 7);
    EXPECT_NE(std::string(path).find("20270101_000000_zt00007.mp4"), std::string::npos);
    std::filesystem::remove(card("20270101_000000_zt00007.mp4"));
    EXPECT_EQ(get_next_mp4_file(5, 8, 0, path, sizeof path), -1);
    // With wrapping: 6, 7, 0, 1, 2.
    EXPECT_EQ(get_next_mp4_file(5, 8, 1, path, sizeof path), 2);
    // The current file itself is not a candidate when wrapping.
    EXPECT_EQ(get_next_mp4_file(2, 8, 1, path, sizeof path), -1);
    // -1 stands for no current file, so the search begins at id 0 and finds 2. Ids 8 and -2 lie
    // outside -1 to 7 and are refused.
    EXPECT_EQ(get_next_mp4_file(-1, 8, 0, path, sizeof path), 2);
    EXPECT_EQ(get_next_mp4_file(8, 8, 0, path, sizeof path), -1);
    EXPECT_EQ(get_next_mp4_file(-2, 8, 0, path, sizeof path), -1);
}

TEST_F(Layout, FileRecoveryCopiesAndCutsTheTarget)
{
    std::vector<uint8_t> src(400000);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = (uint8_t)(i * 13);
    write_file(card("a"), src);
    // The target starts 100000 bytes longer than the source, so old bytes would remain at its end
    // if it were overwritten but not cut.
    write_file(card("b"), std::vector<uint8_t>(500000, 1));
    EXPECT_EQ(file_recovery(card("b").c_str(), card("a").c_str()), 0);
    EXPECT_EQ(read_file(card("b")), src);
    EXPECT_EQ(file_recovery(card("a").c_str(), card("a").c_str()), -1);
    EXPECT_EQ(file_recovery(nullptr, card("a").c_str()), -1);
}

} // namespace

namespace {

TEST_F(Layout, ChunkReaderStopsAtTheEndOfTheFile)
{
    std::vector<uint8_t> data(10);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)i;
    write_file(card("d.mp4"), data);
    int fd = open(card("d.mp4").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    uint8_t buf[4];
    // Ten bytes through a 4-byte buffer come as 4, 4 and 2. The short last chunk is reported as -5
    // with end set, so a caller must still use the got bytes after a -5.
    stm_chunk_reader r = {fd, 0, data.size(), sizeof buf, buf, 0, 0};
    EXPECT_EQ(stm_chunk_read(&r), 0);
    EXPECT_EQ(r.got, 4u);
    EXPECT_EQ(stm_chunk_read(&r), 0);
    EXPECT_EQ(buf[0], 4);
    EXPECT_EQ(stm_chunk_read(&r), -5);
    EXPECT_EQ(r.got, 2u);
    EXPECT_EQ(buf[1], 9);
    EXPECT_EQ(r.end, 1);
    // A file shorter than it was said to be: a failed read, position kept.
    stm_chunk_reader s = {fd, 8, 20, sizeof buf, buf, 0, 0};
    // Only 2 of the 4 bytes wanted at position 8 exist. That counts as a failure, not as the end,
    // and got is 0 so that no partial chunk is used.
    EXPECT_EQ(stm_chunk_read(&s), -1);
    EXPECT_EQ(s.pos, 8u);
    EXPECT_EQ(s.got, 0u);
    close(fd);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Six bytes fit in the pipe's buffer, so the write returns before anything is read and one
    // thread can serve both ends.
    EXPECT_EQ(stm_write_all(p[1], "abcdef", 6), 6);
    char back[6];
    ASSERT_EQ(read(p[0], back, 6), 6);
    EXPECT_EQ(memcmp(back, "abcdef", 6), 0);
    close(p[0]);
    close(p[1]);
}

} // namespace
