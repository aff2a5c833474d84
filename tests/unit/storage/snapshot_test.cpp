// Picture store.
#include <cstring>
#include <filesystem>

#include "card_fixture.h"
#include "platform/bytes.h"
#include "storage/card/stg_snapshot.h"

namespace {

class Snapshot : public CardTest {};

// The bytes are a repeatable pattern, not a real picture. Seed 3 gives 3, 34, 65 and so on, cut to
// one byte.
std::vector<uint8_t> jpeg(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(seed + i * 31);
    return v;
}

TEST_F(Snapshot, PictureGoesInAndComesBack)
{
    make_card(2, 4, 2);
    auto data = jpeg(5000, 3);
    // The fields are file number, picture id, offset in the file, header size and data size, so
    // this picture goes to zt00001.pic at byte 1536.
    stm_pic_location loc = {1, 1700000000, 1536, 64, (uint32_t)data.size()};
    ASSERT_EQ(Snapshot_Add(&loc, data.data()), 0);
    auto file = read_file(card("zt00001.pic"));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&file[1536])), "snapshot");
    // The header holds a terminated tag first, then the id at byte 16 and the data's CRC at byte
    // 20, both big-endian.
    EXPECT_EQ(get_be32(&file[1536 + 16]), 1700000000u);
    EXPECT_EQ(get_be32(&file[1536 + 20]), stm_crc32(data.data(), data.size()));
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(Snapshot_Get(&loc, back.data()), 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(count_logs("pic_checksum fail"), 0);
}

TEST_F(Snapshot, DamagedDataIsStillReturnedWithTheWarning)
{
    make_card(2, 4, 1);
    auto data = jpeg(700, 9);
    stm_pic_location loc = {0, 42, 0, 64, (uint32_t)data.size()};
    ASSERT_EQ(Snapshot_Add(&loc, data.data()), 0);
    // Data starts after the 64-byte header, so this damages picture byte 100 and leaves the header
    // valid. Only the checksum can then fail.
    flip_byte(card("zt00000.pic"), 64 + 100);
    std::vector<uint8_t> back(data.size());
    EXPECT_EQ(Snapshot_Get(&loc, back.data()), 0);
    EXPECT_NE(back, data);
    EXPECT_EQ(count_logs("[STM]pic_checksum fail!"), 1);
}

struct BadRead {
    const char *name;
    uint32_t id, ext, file;
    const char *log;
};

class SnapshotRefusals : public CardTest, public ::testing::WithParamInterface<BadRead> {};

TEST_P(SnapshotRefusals, Get)
{
    make_card(2, 4, 1);
    auto data = jpeg(100, 1);
    stm_pic_location good = {0, 77, 512, 64, 100};
    ASSERT_EQ(Snapshot_Add(&good, data.data()), 0);
    // Each case differs from the stored picture in one field only, so the expected log line shows
    // which check refused the read.
    stm_pic_location loc = {GetParam().file, GetParam().id, 512, GetParam().ext, 100};
    std::vector<uint8_t> back(100);
    EXPECT_EQ(Snapshot_Get(&loc, back.data()), -1);
    EXPECT_EQ(count_logs(GetParam().log), 1);
}

INSTANTIATE_TEST_SUITE_P(Snapshot, SnapshotRefusals,
                         ::testing::Values(BadRead{"ext_size_63", 77, 63, 0, "pic_extsize(63) error"},
                                           BadRead{"other_id", 78, 64, 0, "head pic_id(77) error"},
                                           BadRead{"missing_file", 77, 64, 5, "not exist"}),
                         [](const auto &tp) { return std::string(tp.param.name); });

TEST_F(Snapshot, NextIdTriesTheCurrentFileLast)
{
    make_card(2, 4, 1);
    EXPECT_EQ(Snapshot_NextId(0), 0);   // a single picture file is its own next
    EXPECT_EQ(Snapshot_NextId(1), -1);
    // The index of the one-file card has to be dropped before a card with three picture files is
    // set up.
    IndxMem_Deinit();
    stm_clear_index_info();
    make_card(2, 4, 3);
    // File 2 is the last of three, so the search wraps round to 0.
    EXPECT_EQ(Snapshot_NextId(2), 0);
    std::filesystem::remove(card("zt00000.pic"));
    // With file 0 gone the search moves on to 1 before it would fall back to the current file.
    EXPECT_EQ(Snapshot_NextId(2), 1);
    stm_clear_index_info();
    EXPECT_EQ(Snapshot_NextId(0), -1);
    EXPECT_EQ(count_logs("[STM]index info is not init!"), 1);
}

} // namespace
