// On-card records: CRC-32, byte order of each field, the record CRC rule.
#include <cstring>
#include <string>

#include "card_fixture.h"
#include "platform/bytes.h"

namespace {

// The name becomes the suffix of the generated test name, so it must be unique and hold only
// letters, digits and underscores. The data's length is passed separately, so the empty string is
// a real case.
struct CrcCase {
    const char *name;
    std::string data;
    uint32_t crc;
};

class CrcTest : public ::testing::TestWithParam<CrcCase> {};

TEST_P(CrcTest, KnownValues)
{
    EXPECT_EQ(stm_crc32(GetParam().data.data(), GetParam().data.size()), GetParam().crc);
}

INSTANTIATE_TEST_SUITE_P(Records, CrcTest,
                         ::testing::Values(CrcCase{"abc", "abc", 0x648CBB73u}, CrcCase{"empty", "", 0u},
                                           CrcCase{"check", "123456789", 0xFC891918u}),
                         [](const auto &tp) { return std::string(tp.param.name); });

// The CRC walks eight bytes a step: every length and start alignment, and an
// update split anywhere, gives what the bit-at-a-time definition gives.
TEST(Records, CrcMatchesBitwiseDefinitionAtEveryLengthAndAlignment)
{
    // Reference CRC: register starts at all ones, bytes enter at the top, bits shift out left, and
    // the result is inverted once at the end. With n = 0 it returns ~0xFFFFFFFF = 0, the value the
    // "empty" case expects.
    auto bitwise = [](const uint8_t *p, size_t n) {
        uint32_t r = 0xFFFFFFFFu;
        for (size_t i = 0; i < n; i++) {
            r ^= (uint32_t)p[i] << 24;
            for (int b = 0; b < 8; b++)
                r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
        }
        return ~r;
    };
    uint8_t buf[200];
    // A fixed seed gives the same bytes on each run, so a failure can be reproduced.
    uint32_t x = 12345;
    for (uint8_t &b : buf) {
        x = x * 1103515245u + 12345u;
        b = (uint8_t)(x >> 16);
    }
    for (size_t start = 0; start < 8; start++) {
        // The bound keeps each read inside buf: start 7 stops at length 163, so the last byte read
        // is buf[169].
        for (size_t len = 0; len + start <= 170; len++) {
            const uint8_t *p = buf + start;
            ASSERT_EQ(stm_crc32(p, len), bitwise(p, len)) << "start " << start << " length " << len;
            // Lengths 0 to 2 give a cut of 0, so an empty first update must hand the register back
            // unchanged. The register passes between the two updates uninverted; only the final
            // value is inverted.
            size_t cut = len / 3;
            uint32_t reg = stm_crc32_update(0xFFFFFFFFu, p, cut);
            ASSERT_EQ(~stm_crc32_update(reg, p + cut, len - cut), bitwise(p, len)) << "cut at " << cut;
        }
    }
}

TEST(Records, RecordCrcRefusesFieldOutsideRecordAndMissingRecord)
{
    uint8_t rec[8] = {};
    EXPECT_EQ(stm_check_record_crc(nullptr, 8, 0), -1);
    EXPECT_EQ(stm_check_record_crc(rec, 8, 5), -1);    // 5 + 3 >= 8
    // The CRC is taken with its own field zero and then stored there little-endian. Offset 4 is
    // the last that fits an 8-byte record, since 4 + 3 = 7.
    put_le32(rec + 4, 0);
    put_le32(rec + 4, stm_crc32(rec, 8));
    EXPECT_EQ(stm_check_record_crc(rec, 8, 4), 0);
    // Checking must leave the record byte for byte as it was, including the stored CRC, which has
    // to count as zero during the calculation.
    uint8_t copy[8];
    memcpy(copy, rec, 8);
    stm_check_record_crc(rec, 8, 4);
    EXPECT_EQ(memcmp(copy, rec, 8), 0);
}

TEST(Records, PartitionCrcCoversTheMemoryImageNotTheCardBytes)
{
    partition_info p;
    // Clears the bytes no assignment below reaches, since the CRC is taken over the whole
    // structure.
    memset(&p, 0, sizeof p);
    p.enabled = 1;
    p.data_file_num = 112;
    // The ull suffix matters: 112 << 28 is 30064771072, which does not fit in 32 bits.
    p.space_info.total = 112ull << 28;
    p.file_in_use[0] = p.file_in_use[1] = -1;
    stm_partition_set_crc(&p);
    EXPECT_EQ(stm_partition_check_crc(&p), 0);

    uint8_t card[STM_PARTITION_SIZE];
    stm_partition_to_card(&p, card);
    // A CRC computed over the big-endian card bytes (field zero) fails.
    partition_info wrong = p;
    uint8_t img[STM_PARTITION_SIZE];
    memcpy(img, card, sizeof img);
    // Offset 1836 holds the CRC. Zeroing it here leaves byte order as the reason for the mismatch,
    // not a stale CRC.
    put_be32(img + 1836, 0);
    wrong.crc = stm_crc32(img, sizeof img);
    EXPECT_EQ(stm_partition_check_crc(&wrong), -1);

    // Card order: every converted number big-endian at its offset.
    EXPECT_EQ(get_be32(card + 0), 1u);
    EXPECT_EQ(get_be32(card + 52), 112u);
    EXPECT_EQ(get_be64(card + 16), 112ull << 28);
    EXPECT_EQ(get_be32(card + 1836), p.crc);
    EXPECT_EQ(get_be32(card + 1840), 0xFFFFFFFFu);
    partition_info back;
    stm_partition_from_card(card, &back);
    EXPECT_EQ(back.crc, p.crc);
    EXPECT_EQ(stm_partition_check_crc(&back), 0);
}

TEST(Records, EventEntryFieldsAtTheirOffsets)
{
    event_entry e;
    stm_event_entry_blank(&e);
    // A blanked entry carries the blank marker, and parsing would return 1 without checking the
    // CRC. Clearing it makes this a used slot.
    e.magic = 0;
    // Four different bytes, so a swapped or shifted field cannot pass by chance.
    e.seq = 0x01020304;
    e.file_id = 7;
    e.start_time = 1700000000;
    e.event_mask = 0x0000000000010004ull;
    e.has_pic = 1;
    e.timed = 1;
    const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    memcpy(e.mac, mac, 6);
    e.pic_file_id = 0x0102;
    e.pic_ext_size = 64;
    e.pic_offset = 1024;
    // Must come after the last field is set, because any later change would make the stored CRC
    // stale.
    stm_event_entry_set_crc(&e);
    uint8_t c[80];
    stm_event_entry_to_card(&e, c);
    EXPECT_EQ(get_be16(c), 0);
    EXPECT_EQ(get_be32(c + 12), 0x01020304u);
    EXPECT_EQ(get_be32(c + 20), 7u);
    EXPECT_EQ(get_be32(c + 32), 1700000000u);
    EXPECT_EQ(get_be32(c + 40), e.crc);
    EXPECT_EQ(get_be64(c + 48), 0x0000000000010004ull);   // raw, big-endian in memory too
    EXPECT_EQ(c[57], 1);
    EXPECT_EQ(c[59], 1);
    EXPECT_EQ(memcmp(c + 62, mac, 6), 0);
    EXPECT_EQ(get_be16(c + 68), 0x0102);
    EXPECT_EQ(get_be16(c + 70), 64);
    EXPECT_EQ(get_be32(c + 72), 1024u);
    event_entry back;
    EXPECT_EQ(stm_parse_event_slot(c, &back), 0);
    EXPECT_EQ(back.seq, e.seq);
    EXPECT_EQ(back.event_mask, e.event_mask);
    // Byte 33 lies in start_time (offsets 32 to 35). One flipped bit turns 0x53 into 0x52, so the
    // CRC stored at offset 40 no longer matches.
    c[33] ^= 1;
    EXPECT_EQ(stm_parse_event_slot(c, &back), -1);
}

TEST(Records, BlankSlotIsNeverCheckedWhateverItHolds)
{
    uint8_t c[80];
    stm_event_entry_blank_card(c);
    EXPECT_EQ(get_be16(c), 0x7777);
    event_entry e;
    EXPECT_EQ(stm_parse_event_slot(c, &e), 1);
    // Overwrites everything after the two-byte marker, CRC field included; the marker alone must
    // still yield 1.
    memset(c + 2, 0xAB, 78);
    EXPECT_EQ(stm_parse_event_slot(c, &e), 1);
}

TEST(Records, DefaultHeaderImage)
{
    stm_init_sys_info_defaults();
    uint8_t c[STM_SYS_INFO_SIZE];
    stm_sys_info_to_card(stm_get_default_sys_info(), c);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(c + 48)), "Storage");
    // Pairs of card offset and expected value, each read as a big-endian 32-bit number.
    const uint32_t want[][2] = {{64, 2},  {68, 0},    {72, 0},   {76, 20241224}, {88, 15},  {92, 3},
                                {96, 0},  {100, 2},   {104, 124}, {108, 1856},   {112, 24}, {116, 80},
                                {120, 0}};
    for (auto &w : want)
        EXPECT_EQ(get_be32(c + w[0]), w[1]) << "offset " << w[0];
    sys_info back;
    stm_sys_info_from_card(c, &back);
    EXPECT_EQ(back.ver_date, 20241224u);
    EXPECT_EQ(back.partition_len, 1856u);
}

TEST(Records, EventPrinter)
{
    event_entry e;
    memset(&e, 0, sizeof e);
    e.seq = 5;
    e.entry_id = 1;
    e.position = 9;
    e.start_time = 100;
    e.end_time = 130;
    // Bits 1 and 23 print as 24 binary digits, highest bit first and without leading zeros.
    e.event_mask = (1u << 1) | (1u << 23);
    e.has_pic = 1;
    e.pic_ext_size = 64;
    char line[256];
    stm_event_entry_format(&e, line, sizeof line);
    // The 30 is end_time minus start_time, 130 - 100, padded on the left with spaces.
    EXPECT_STREQ(line, "(5, 1, 9) mp4(100-130,   30, 100000000000000000000010) (det) pic(1, 0, 64, 0, 0)");
}

} // namespace
