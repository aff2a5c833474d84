// The older card layout's records and index logic: rings, clearing,
// validation, rebuild from entries, ring reads with filter and paging,
// capability masks, the event table, the calendar, the header's access
// rules and the predecessor conversion.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/bytes.h"
#include "storage/card/stm_v1.h"

namespace {

// Holds an index block of n files over a ring of r slots for the length of a test: the constructor
// obtains it, the destructor releases it. Init is checked with EXPECT because gtest's ASSERT
// macros return from the function, which a constructor does not allow.
struct Block {
    stm_index_block b{};
    Block(uint32_t n, uint32_t r) { EXPECT_EQ(stm_index_block_init(&b, 0, n, r), 0); }
    ~Block() { stm_index_block_free(&b); }
    // The list must be no longer than the file count given to the constructor, since it is written
    // by index without a check. The checksum is set last so that it covers the positions just
    // stored; a test that changes a field afterwards has to set it again.
    void set(std::vector<std::pair<uint32_t, uint32_t>> ranges, uint32_t first, uint32_t next)
    {
        for (size_t i = 0; i < ranges.size(); i++)
            b.range[i] = {ranges[i].first, ranges[i].second};
        b.first_pos = first;
        b.next_pos = next;
        stm_index_block_set_crc(&b);
    }
    std::vector<std::pair<uint32_t, uint32_t>> ranges() const
    {
        std::vector<std::pair<uint32_t, uint32_t>> v;
        for (uint32_t i = 0; i < b.data_file_num; i++)
            v.push_back({b.range[i].first_pos, b.range[i].next_pos});
        return v;
    }
};

// Builds a filled entry whose other fields follow from its slot: slot 18 gets offset 18000, length
// 1000 and sequence 19, so its data ends at 19000. The struct is zeroed first so that the checksum
// never takes in stray bytes, and the checksum comes last. A caller that changes a field must call
// stm_v1_entry_set_crc again.
stm_v1_entry make_entry(uint32_t file, uint32_t pos, uint32_t start, uint32_t end, uint64_t mask = 2)
{
    stm_v1_entry e;
    memset(&e, 0, sizeof e);
    e.data_offset = pos * 1000;
    e.length = 1000;
    e.seq = pos + 1;
    e.disk_id = 1;
    e.file_id = file;
    e.position = pos;
    e.start_time = start;
    e.end_time = end;
    e.mask_low = mask;
    stm_v1_entry_set_crc(&e);
    return e;
}

// An index file image in a temporary file: entries at offset 2048.
struct IndexFile {
    std::string path;
    int fd = -1;
    explicit IndexFile(const std::vector<uint8_t> &slots)
    {
        char tmpl[] = "/tmp/v1idx.XXXXXX";
        // mkstemp replaces the X characters in place, so the template must be a writable array and
        // the path can be copied only after the call.
        fd = mkstemp(tmpl);
        path = tmpl;
        // The header area is left as zeros. The read functions under test are given the entry
        // offset and the ring size as arguments, so they need nothing from it here.
        std::vector<uint8_t> img(STM_V1_DATA_ENTRY_OFFSET, 0);
        img.insert(img.end(), slots.begin(), slots.end());
        EXPECT_EQ(pwrite(fd, img.data(), img.size(), 0), (ssize_t)img.size());
    }
    ~IndexFile()
    {
        close(fd);
        unlink(path.c_str());
    }
};

// Lays out a ring as card bytes, 80 per slot. Slots are first marked blank, because a blank slot
// has its own pattern, and then the entries go in by their own position and not by list order. A
// position must be below ring; of two entries with one position the later wins.
std::vector<uint8_t> ring_slots(uint32_t ring, const std::vector<stm_v1_entry> &entries)
{
    std::vector<uint8_t> v((size_t)ring * 80);
    for (uint32_t s = 0; s < ring; s++)
        stm_v1_entry_blank_card(v.data() + s * 80);
    for (const auto &e : entries)
        stm_v1_entry_to_card(&e, v.data() + (size_t)e.position * 80);
    return v;
}

// Decodes n entries from a result buffer and keeps just their slot numbers, so that a test can
// compare both the choice and the order of what was read. An n of zero or less gives an empty
// list.
std::vector<uint32_t> positions(const std::vector<uint8_t> &out, int n)
{
    std::vector<uint32_t> v;
    for (int i = 0; i < n; i++) {
        stm_v1_entry e;
        stm_v1_entry_from_card(out.data() + i * 80, &e);
        v.push_back(e.position);
    }
    return v;
}

} // namespace

TEST(V1Records, EntryCrcCoversTheMemoryImageAndBlankSlotsAreMarked)
{
    stm_v1_entry e = make_entry(2, 7, 100, 160, (1ull << 40) | 1);
    e.mask_high[0] = 5;
    stm_v1_entry_set_crc(&e);
    uint8_t card[80];
    stm_v1_entry_to_card(&e, card);
    // Card order is big-endian: the position word at 28 reads 7 as BE.
    EXPECT_EQ(get_be32(card + 28), 7u);
    // The low mask is one 64-bit big-endian value at byte 48, not two swapped 32-bit words, so bit
    // 40 lies in byte 50.
    EXPECT_EQ(get_be64(card + 48), (1ull << 40) | 1);
    stm_v1_entry back;
    stm_v1_entry_from_card(card, &back);
    EXPECT_EQ(stm_v1_entry_check_crc(&back), 0);
    EXPECT_EQ(back.mask_high[0], 5u);
    // A CRC computed over the card bytes does not pass.
    put_be32(card + 40, 0);
    // The checksum field at byte 40 is zeroed before the sum is taken, so the byte order of the
    // other fields is what makes this sum differ from the right one.
    uint32_t wrong = stm_crc32(card, 80);
    put_be32(card + 40, wrong);
    stm_v1_entry_from_card(card, &back);
    EXPECT_NE(stm_v1_entry_check_crc(&back), 0);
    uint8_t blank[80];
    stm_v1_entry_blank_card(blank);
    EXPECT_TRUE(stm_event_slot_is_blank(blank));
}

TEST(V1Records, TypesFiftyOneAndFiftyTwoKeepTheHighWords)
{
    stm_v1_entry e;
    memset(&e, 0, sizeof e);
    e.mask_high[0] = 1234;   // the event's second part size
    stm_v1_entry_set_type(&e, 51);
    stm_v1_entry_set_type(&e, 70);
    EXPECT_EQ(e.mask_high[0], 1234u);
    stm_v1_entry f;
    memset(&f, 0, sizeof f);
    // Types from 64 up live in the high words, 32 to a word: 70 is 64 + 6, so word 0 bit 6, and
    // 100 is 96 + 4, so word 1 bit 4.
    stm_v1_entry_set_type(&f, 70);
    stm_v1_entry_set_type(&f, 100);
    EXPECT_EQ(f.mask_high[0], 1u << 6);
    EXPECT_EQ(f.mask_high[1], 1u << 4);
}

TEST(V1Blocks, RingAddTakesTheOldestSlotOfTheNextFile)
{
    Block k(3, 10);
    // File 2 is empty and sits at the block's end, 9, the last slot of the ring. Adding to it
    // returns the slot taken, 9, and the end wraps to 0 instead of becoming 10.
    k.set({{0, 4}, {4, 9}, {9, 9}}, 0, 9);
    EXPECT_EQ(index_block_add_event_entry(&k.b, 2), 9);
    EXPECT_EQ(k.ranges()[2], std::make_pair(9u, 0u));
    EXPECT_EQ(k.b.next_pos, 0u);
    EXPECT_EQ(k.b.first_pos, 0u);
    // The block's start and end are now both 0, which here means a full ring. This add therefore
    // takes slot 0 from file 0, the oldest, whose range shrinks to {1, 4}, and the block's start
    // moves to 1 with it.
    EXPECT_EQ(index_block_add_event_entry(&k.b, 2), 0);
    EXPECT_EQ(k.ranges()[2], std::make_pair(9u, 1u));
    EXPECT_EQ(k.ranges()[0], std::make_pair(1u, 4u));
    EXPECT_EQ(k.b.first_pos, 1u);
    EXPECT_EQ(stm_index_block_check_crc(&k.b), 0);
    int valid = 0;
    // Both outputs start at 9, which is no file number here, so the 0 and 2 checked below must
    // have been written by the call.
    uint32_t oldest = 9, newest = 9;
    ASSERT_EQ(stm_index_blocks_validate(&k.b, 1, &valid, &oldest, &newest), 0);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(oldest, 0u);
    EXPECT_EQ(newest, 2u);
}

// A file range with equal ends counts as empty, so one file can never hold all r slots. When it
// would, its start moves on by one and r - 1 entries stay.
TEST(V1Blocks, AFileWithTheWholeRingKeepsRMinusOneEntries)
{
    Block k(2, 5);
    k.set({{0, 0}, {0, 0}}, 0, 0);
    for (int i = 0; i < 12; i++)
        index_block_add_event_entry(&k.b, 0);
    auto r = k.ranges()[0];
    // Adding the ring size before subtracting keeps the unsigned difference from going below zero.
    // Twelve adds in five slots leave the end at 12 % 5 = 2 and the start at 3, so (2 + 5 - 3) % 5
    // = 4.
    EXPECT_EQ((r.second + 5 - r.first) % 5, 4u);
    EXPECT_EQ(k.b.first_pos, r.first);
    EXPECT_EQ(k.b.next_pos, r.second);
}

TEST(V1Blocks, ClearingRanges)
{
    // Ranges must join end to end, so only a file at one end of the order can be cleared; taking
    // out the middle one would leave a gap, and it fails with nothing changed. A cleared range
    // becomes empty at the block's end: clearing the oldest gives {9, 9} with the start at 3,
    // clearing the newest gives {6, 6} with the end back at 6.
    struct Case {
        const char *name;
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        uint32_t first, next, file;
        int rc;
        std::vector<std::pair<uint32_t, uint32_t>> after;
        uint32_t first_after, next_after;
    } cases[] = {
        {"middle of three fails", {{0, 3}, {3, 6}, {6, 9}}, 0, 9, 1, -1, {{0, 3}, {3, 6}, {6, 9}}, 0, 9},
        {"oldest moves the block start", {{0, 3}, {3, 6}, {6, 9}}, 0, 9, 0, 0, {{9, 9}, {3, 6}, {6, 9}}, 3, 9},
        {"newest moves the block end", {{0, 3}, {3, 6}, {6, 9}}, 0, 9, 2, 0, {{0, 3}, {3, 6}, {6, 6}}, 0, 6},
        {"empty range realigns", {{0, 3}, {3, 6}, {2, 2}}, 0, 6, 2, 0, {{0, 3}, {3, 6}, {6, 6}}, 0, 6},
    };
    for (const auto &c : cases) {
        Block k(3, 10);
        k.set(c.ranges, c.first, c.next);
        EXPECT_EQ(_clear_index_block_data_by_file_id(&k.b, 3, c.file), c.rc) << c.name;
        EXPECT_EQ(k.ranges(), c.after) << c.name;
        EXPECT_EQ(k.b.first_pos, c.first_after) << c.name;
        EXPECT_EQ(k.b.next_pos, c.next_after) << c.name;
    }
}

TEST(V1Blocks, Validation)
{
    // A block is valid when its ranges chain from the block's start to its end and empty ranges
    // sit at that end. In the wrapped row the chain runs 50 to 60 (file 2), 60 to 6 (file 3), 6 to
    // 16 (file 0), with file 1 empty at 16, so the oldest is 2 and the newest 0.
    struct Case {
        const char *name;
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        uint32_t first, next;
        int valid;
        uint32_t oldest, newest;
    } cases[] = {
        {"empty", {{0, 0}, {0, 0}, {0, 0}}, 0, 0, 1, 0, 0},
        {"empty misaligned", {{0, 0}, {0, 0}, {4, 4}}, 0, 0, 0, 0, 0},
        {"wrapped", {{6, 16}, {16, 16}, {50, 60}, {60, 6}}, 50, 16, 1, 2, 0},
        {"gap between ranges", {{0, 3}, {4, 6}, {6, 6}}, 0, 6, 0, 0, 0},
        // An end at the slot count is the first slot, as the add wraps it.
        {"end in the last slot, wrapped to 0", {{0, 15}, {15, 15}, {15, 15}, {49, 0}}, 49, 15, 1, 3, 0},
        {"end written as the slot count", {{0, 15}, {15, 15}, {15, 15}, {49, 64}}, 49, 15, 1, 3, 0},
        {"full ring, block end at the count", {{0, 16}, {16, 32}, {32, 48}, {48, 64}}, 0, 64, 1, 0, 3},
        {"gap at the seam", {{1, 15}, {15, 15}, {15, 15}, {49, 0}}, 49, 15, 0, 0, 0},
    };
    for (const auto &c : cases) {
        // The four-file rows use a ring of 64 slots and the three-file rows one of 10, so a new
        // row must have positions that suit its file count.
        Block k((uint32_t)c.ranges.size(), c.ranges.size() == 4 ? 64 : 10);
        k.set(c.ranges, c.first, c.next);
        int valid = -1;
        uint32_t o = 99, n = 99;
        // A broken chain is not a failed call: the function still returns 0 and reports through
        // valid. The oldest and newest numbers are compared only when the block is valid.
        ASSERT_EQ(stm_index_blocks_validate(&k.b, 1, &valid, &o, &n), 0) << c.name;
        EXPECT_EQ(valid, c.valid) << c.name;
        if (c.valid) {
            EXPECT_EQ(o, c.oldest) << c.name;
            EXPECT_EQ(n, c.newest) << c.name;
        }
    }
}

TEST(V1Rebuild, WrappedRingGivesRangesOldestAndNoFreeSpace)
{
    // Four files of 16 slots; file 2 (oldest) at 50..59, file 3 at 60..63
    // and 0..5, file 0 (newest) at 6..15; file 1 cleared.
    std::vector<stm_v1_entry> es;
    uint32_t t = 1000000;
    // Entries last two seconds and start when the one before ends, so the order of the add calls
    // is the age order, whatever the slot numbers say.
    auto add = [&](uint32_t file, uint32_t pos) {
        es.push_back(make_entry(file, pos, t, t + 2));
        t += 2;
    };
    for (uint32_t p = 50; p < 60; p++)
        add(2, p);
    for (uint32_t p = 60; p < 64; p++)
        add(3, p);
    for (uint32_t p = 0; p < 6; p++)
        add(3, p);
    for (uint32_t p = 6; p < 16; p++)
        add(0, p);
    auto slots = ring_slots(64, es);
    partition_info p;
    memset(&p, 0, sizeof p);
    p.data_file_num = 4;
    p.max_entries_per_file = 16;
    p.total_event_entries = 64;
    p.data_file_size = 4 << 20;
    // Says that the ring has wrapped. With this set the rebuild reports no free space, although
    // file 1 holds no entries.
    p.overlap_status = 1;
    std::vector<stm_file_info> files(4);
    Block k(4, 64);
    ASSERT_EQ(stm_v1_rebuild(&p, slots.data(), 64, files.data(), &k.b), 0);
    // File 1 has no entries and gets an empty range at the block's end, 16. File 3 runs over the
    // seam, so its end, 6, is lower than its start, 60.
    EXPECT_EQ(k.ranges(), (std::vector<std::pair<uint32_t, uint32_t>>{{6, 16}, {16, 16}, {50, 60}, {60, 6}}));
    EXPECT_EQ(k.b.first_pos, 50u);
    EXPECT_EQ(k.b.next_pos, 16u);
    // The file in use is the newest one, 0, while cur_file_id names the one after it, 1, which is
    // the cleared file.
    EXPECT_EQ(p.file_in_use[0], 0);
    EXPECT_EQ(p.cur_file_id, 1);
    EXPECT_EQ(p.space_info.avail, 0u);
    EXPECT_EQ(files[3].entry_count, 10u);
    // File 2's ten entries of two seconds come first, so file 3 starts 20 seconds in and, with ten
    // entries of its own, ends at 40. Taking the lowest slot, 0, as its start would give 28.
    EXPECT_EQ(files[3].start_time, 1000000u + 20);   // slot 60 holds file 3's oldest
    EXPECT_EQ(files[3].end_time, 1000000u + 40);
    EXPECT_EQ(files[1].magic, STM_EVENT_MAGIC_BLANK);
    EXPECT_EQ(stm_file_info_check_crc(&files[0]), 0);
    int valid = 0;
    uint32_t o = 0, n = 0;
    stm_index_blocks_validate(&k.b, 1, &valid, &o, &n);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(o, 2u);
    EXPECT_EQ(n, 0u);
}

// Runs of files at the edges of a 64-slot ring (four files of 16): what
// the rebuild makes of them, that the validation takes it, and that the
// next entry of the file in use lands right after its run.
TEST(V1Rebuild, RingEdges)
{
    using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Run {
        uint32_t file, from, count;   // slots from..from+count-1, wrapping
    };
    // The expected ranges store an end after slot 63 as 0, not 64. In the last row file 3 has 16
    // entries from slot 56, which fill 56 to 63 and 0 to 7, so its range is {56, 8}; file 0
    // follows to 12, where the empty file 1 is placed.
    struct Case {
        const char *name;
        std::vector<Run> runs;   // oldest first
        int overlap;
        Ranges ranges;
        uint32_t first, next, oldest, newest;
        int64_t next_add;
    } cases[] = {
        {"first slot only", {{0, 0, 1}}, 0, {{0, 1}, {1, 1}, {1, 1}, {1, 1}}, 0, 1, 0, 0, 1},
        {"oldest file ends in the last slot", {{3, 49, 15}, {0, 0, 15}}, 1,
         {{0, 15}, {15, 15}, {15, 15}, {49, 0}}, 49, 15, 3, 0, 15},
        {"only the last slot before the seam", {{3, 63, 1}, {0, 0, 5}}, 1,
         {{0, 5}, {5, 5}, {5, 5}, {63, 0}}, 63, 5, 3, 0, 5},
        {"newest file ends in the last slot", {{0, 0, 16}, {1, 16, 16}, {2, 32, 16}, {3, 48, 16}}, 0,
         {{0, 16}, {16, 32}, {32, 48}, {48, 0}}, 0, 0, 0, 3, 0},
        {"exactly full, seam inside the order", {{3, 48, 16}, {0, 0, 16}, {1, 16, 16}, {2, 32, 16}}, 1,
         {{0, 16}, {16, 32}, {32, 48}, {48, 0}}, 48, 48, 3, 2, 48},
        {"a run across the seam", {{2, 40, 16}, {3, 56, 16}, {0, 8, 4}}, 1,
         {{8, 12}, {12, 12}, {40, 56}, {56, 8}}, 40, 12, 2, 0, 12},
    };
    for (const auto &c : cases) {
        std::vector<stm_v1_entry> es;
        uint32_t t = 2000000;
        // Time rises by two seconds per entry through the runs, so they must be listed oldest
        // first. The remainder by 64 carries a run over the seam.
        for (const Run &r : c.runs)
            for (uint32_t i = 0; i < r.count; i++, t += 2)
                es.push_back(make_entry(r.file, (r.from + i) % 64, t, t + 2));
        partition_info p;
        memset(&p, 0, sizeof p);
        p.data_file_num = 4;
        p.max_entries_per_file = 16;
        p.total_event_entries = 64;
        p.data_file_size = 4 << 20;
        p.overlap_status = c.overlap;
        std::vector<stm_file_info> files(4);
        Block k(4, 64);
        // The slot vector is a temporary that lives until the call has returned, so nothing may
        // keep a pointer into it after that.
        ASSERT_EQ(stm_v1_rebuild(&p, ring_slots(64, es).data(), 64, files.data(), &k.b), 0) << c.name;
        EXPECT_EQ(k.ranges(), c.ranges) << c.name;
        EXPECT_EQ(k.b.first_pos, c.first) << c.name;
        EXPECT_EQ(k.b.next_pos, c.next) << c.name;
        // The validation also accepts an end written as 64, so it would not notice one; the
        // rebuild itself has to give positions below the slot count.
        for (const auto &r : k.ranges()) {
            EXPECT_LT(r.first, 64u) << c.name;
            EXPECT_LT(r.second, 64u) << c.name;
        }
        int valid = 0;
        uint32_t o = 99, n = 99;
        ASSERT_EQ(stm_index_blocks_validate(&k.b, 1, &valid, &o, &n), 0) << c.name;
        EXPECT_EQ(valid, 1) << c.name;
        EXPECT_EQ(o, c.oldest) << c.name;
        EXPECT_EQ(n, c.newest) << c.name;
        // The entry goes to the newest file's end. In the exactly full row that is slot 48, the
        // oldest file's first, so the add must also move that file's start for the block to stay
        // valid.
        EXPECT_EQ(index_block_add_event_entry(&k.b, c.newest), c.next_add) << c.name;
        ASSERT_EQ(stm_index_blocks_validate(&k.b, 1, &valid, &o, &n), 0) << c.name;
        EXPECT_EQ(valid, 1) << c.name << " after the next add";
    }
}

TEST(V1Rebuild, UnwrappedCardFreeSpaceCountsTheFilesAfterTheOneInUse)
{
    std::vector<stm_v1_entry> es;
    // File 0 fills slots 0 to 4 and file 1 starts at its own share of the ring, slot 16. Slots 5
    // to 15 stay blank.
    for (uint32_t i = 0; i < 5; i++)
        es.push_back(make_entry(0, i, 100 + i, 101 + i));
    for (uint32_t i = 0; i < 3; i++)
        es.push_back(make_entry(1, 16 + i, 200 + i, 201 + i));
    auto slots = ring_slots(64, es);
    partition_info p;
    memset(&p, 0, sizeof p);
    p.data_file_num = 4;
    p.max_entries_per_file = 16;
    p.total_event_entries = 64;
    p.data_file_size = 1 << 20;
    std::vector<stm_file_info> files(4);
    Block k(4, 64);
    ASSERT_EQ(stm_v1_rebuild(&p, slots.data(), 64, files.data(), &k.b), 0);
    EXPECT_EQ(p.file_in_use[0], 1);
    // file 1 used up to the last entry's offset + length (18 * 1000 + 1000)
    EXPECT_EQ(files[1].used_bytes, 19000u);
    // Files 2 and 3 are wholly free and file 1 has what lies after its 19000 used bytes: 2 *
    // 1048576 + 1048576 - 19000 = 3126728. The space left in file 0 is not counted, as that file
    // is already behind the one in use.
    EXPECT_EQ(p.space_info.avail, (uint64_t)(1 << 20) * 2 + ((1 << 20) - 19000));
    // Before the ring has wrapped, the hole between file 0's end, 5, and file 1's start, 16, is
    // kept. The unused files are placed empty at 19, the end of the newest.
    EXPECT_EQ(k.ranges(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 5}, {16, 19}, {19, 19}, {19, 19}}));
}

TEST(V1Search, RingReadsBothWaysWithPagingAndFilters)
{
    std::vector<stm_v1_entry> es;
    for (uint32_t p = 0; p < 10; p++)
        es.push_back(make_entry(0, p, 1000 + p * 10, 1000 + p * 10 + 5));
    IndexFile f(ring_slots(10, es));
    std::vector<uint8_t> out(20 * 80);
    event_search_ctx req;
    memset(&req, 0, sizeof req);
    // The read starts at slot 7 and stops before slot 3, crossing the seam of the ten-slot ring.
    // The card offset of slot 0, 2048, is passed in as an argument.
    int n = read_events_in_index_block_with_filter(out.data(), 20, f.fd, 2048, 10, 7, 3, &req, 0);
    ASSERT_EQ(n, 6);
    EXPECT_EQ(positions(out, n), (std::vector<uint32_t>{7, 8, 9, 0, 1, 2}));
    req.reverse = 1;
    n = read_events_in_index_block_with_filter(out.data(), 20, f.fd, 2048, 10, 7, 3, &req, 0);
    ASSERT_EQ(n, 6);
    EXPECT_EQ(positions(out, n), (std::vector<uint32_t>{2, 1, 0, 9, 8, 7}));
    // A full ring (first == next) is read whole.
    memset(&req, 0, sizeof req);
    EXPECT_EQ(read_events_in_index_block_with_filter(out.data(), 20, f.fd, 2048, 10, 4, 4, &req, 1), 10);
    // Equal positions can mean a full or an empty ring, and the last argument decides: with 1 ten
    // entries are read, with 0 none.
    EXPECT_EQ(read_events_in_index_block_with_filter(out.data(), 20, f.fd, 2048, 10, 4, 4, &req, 0), 0);
    // Paging: skip 3, capacity 4, through a 3-entry temporary buffer.
    event_filter filt;
    memset(&filt, 0, sizeof filt);
    memset(&req, 0, sizeof req);
    req.entry_filter = &filt;
    req.skip = 3;
    req.use_temp_buffer = 1;
    req.temp_entries = 3;
    n = read_events_in_index_block_with_filter(out.data(), 4, f.fd, 2048, 10, 0, 10, &req, 1);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(positions(out, n), (std::vector<uint32_t>{3, 4, 5, 6}));
    // The count covers matches that were skipped and those beyond the output's capacity: 3
    // skipped, 4 returned and 3 more make 10. It can therefore serve as a total for paging.
    EXPECT_EQ(req.seen, 10u);
    // A time range that only touches an entry's end second leaves it out.
    stm_time_range tr{1005, 1021};
    filt.range = &tr;
    memset(&req, 0, sizeof req);
    req.entry_filter = &filt;
    n = read_events_in_index_block_with_filter(out.data(), 20, f.fd, 2048, 10, 0, 10, &req, 1);
    // Entry 0 covers 1000 to 1005 and only touches the range's start, so it is left out. Entry 2
    // starts at 1020, before the range's end of 1021, and is taken; entry 3 starts at 1030.
    EXPECT_EQ(positions(out, n), (std::vector<uint32_t>{1, 2}));
}

TEST(V1Search, EntryFilterMasksCrcAndDeletion)
{
    // An empty mask takes any type, but the deleted mark and the checksum still count. An entry of
    // type 51 keeps other data in its high words, so a filter bit there must not match it, though
    // its low bits still do.
    struct Case {
        const char *name;
        uint64_t low;
        uint32_t high0;
        uint32_t deleted;
        bool break_crc;
        // Words 0 and 1 cover types 0 to 63 and words 2 and 3 the high types. Type 51 is thus word
        // 1, bit 51 - 32 = 19, and the entry's first high word is matched against word 2.
        stm_mask128 filter;
        uint32_t no_crc;
        int wanted;
    } cases[] = {
        {"empty filter takes all", 1ull << 5, 0, 0, false, {{0, 0, 0, 0}}, 0, 1},
        {"low bit match", 1ull << 5, 0, 0, false, {{1u << 5, 0, 0, 0}}, 0, 1},
        {"high word match", 1ull << 5, 1, 0, false, {{0, 0, 1, 0}}, 0, 1},
        {"type 51 ignores high words", (1ull << 51) | 1, 1, 0, false, {{0, 0, 1, 0}}, 0, 0},
        {"type 51 low match", (1ull << 51), 1, 0, false, {{0, 1u << 19, 0, 0}}, 0, 1},
        {"deleted", 1, 0, 1, false, {{0, 0, 0, 0}}, 0, 0},
        {"bad crc", 1, 0, 0, true, {{0, 0, 0, 0}}, 0, 0},
        {"bad crc unchecked", 1, 0, 0, true, {{0, 0, 0, 0}}, 1, 1},
    };
    for (const auto &c : cases) {
        stm_v1_entry e = make_entry(0, 0, 100, 200, c.low);
        e.mask_high[0] = c.high0;
        e.deleted = c.deleted;
        // The mask and the deleted mark were changed after make_entry, so the checksum is set
        // again; without this the rows would fail for the checksum and not for the reason they
        // name.
        stm_v1_entry_set_crc(&e);
        if (c.break_crc)
            e.crc ^= 1;
        uint8_t card[80];
        stm_v1_entry_to_card(&e, card);
        event_filter f;
        memset(&f, 0, sizeof f);
        f.mask = c.filter;
        f.no_crc_check = c.no_crc;
        EXPECT_EQ(event_search_filter_func(card, &f), c.wanted) << c.name;
    }
}

TEST(V1Search, SingleBlockTimeRangeReadsTheRunsOfFiles)
{
    // Three files: 0 [0,3) t 100..130, 1 [3,6) t 200..230, 2 [6,9) t 300..330.
    std::vector<stm_v1_entry> es;
    for (uint32_t f = 0; f < 3; f++)
        for (uint32_t j = 0; j < 3; j++)
            es.push_back(make_entry(f, f * 3 + j, 100 * (f + 1) + 10 * j, 100 * (f + 1) + 10 * j + 10));
    IndexFile file(ring_slots(30, es));
    Block k(3, 30);
    k.set({{0, 3}, {3, 6}, {6, 9}}, 0, 9);
    std::vector<stm_file_info> fi(3);
    // The file records repeat the times of the entries above: file 1 runs from 200 to 230, the
    // start of its first entry to the end of its last.
    for (uint32_t f = 0; f < 3; f++) {
        fi[f].start_time = 100 * (f + 1);
        fi[f].end_time = 100 * (f + 1) + 30;
    }
    stm_time_range tr{210, 330};
    event_filter filt;
    memset(&filt, 0, sizeof filt);
    filt.range = &tr;
    event_search_ctx req;
    memset(&req, 0, sizeof req);
    req.all_files = 1;
    req.entry_filter = &filt;
    std::vector<uint8_t> out(30 * 80);
    int n = read_single_block_events_with_filter(&k.b, fi.data(), 2048, file.fd, out.data(), 30, &req);
    // Entry 3 covers 200 to 210 and ends just as the range starts, so the result begins at entry
    // 4. File 0 ends at 130 and gives nothing, and file 2's last entry, 320 to 330, still fits.
    EXPECT_EQ(positions(out, n), (std::vector<uint32_t>{4, 5, 6, 7, 8}));
    req.reverse = 1;
    req.seen = 0;
    n = read_single_block_events_with_filter(&k.b, fi.data(), 2048, file.fd, out.data(), 30, &req);
    EXPECT_EQ(positions(out, n), (std::vector<uint32_t>{8, 7, 6, 5, 4}));
    // One file only.
    memset(&req, 0, sizeof req);
    // With all_files cleared to 0, file_id selects the file. The entry filter is cleared too, so
    // file 1's entry 3, left out above, comes back.
    req.file_id = 1;
    n = read_single_block_events_with_filter(&k.b, fi.data(), 2048, file.fd, out.data(), 30, &req);
    EXPECT_EQ(positions(out, n), (std::vector<uint32_t>{3, 4, 5}));
}

TEST(V1Kinds, CapabilityStringsAndTheFaceGalleryMove)
{
    stm_mask128 m;
    // Positions count from the right end of the string, so the last of the ten characters is
    // position 1. One position may switch on several types, here four.
    stm_capability_mask("0000000001", 10, &m);
    std::vector<int> types;
    for (int t = 0; t < 128; t++)
        if (m.w[t / 32] >> (t % 32) & 1)
            types.push_back(t);
    EXPECT_EQ(types, (std::vector<int>{2, 32, 33, 59}));

    // Type 39 has position 27: a 27-character string with its first char set.
    std::vector<uint8_t> cap(576, 0), spec(4156, '0');
    std::string rec(27, '0');
    rec[0] = '1';
    memcpy(cap.data() + 128, rec.data(), rec.size());
    stm_kind_table t;
    stm_kind_table_build(&t, cap.data(), cap.size(), spec.data(), spec.size());
    EXPECT_EQ(t.kinds[0].enabled, 1u);
    // Type 39 is moved and not copied: its bit is clear in kind 0 and set in kind 5, and
    // event_kind names 5 for it. Type 1 stays in kind 0 although the string does not set it.
    EXPECT_FALSE(t.kinds[0].mask.w[1] >> (39 - 32) & 1);
    EXPECT_TRUE(t.kinds[0].mask.w[0] >> 1 & 1);   // type 1 always
    EXPECT_TRUE(t.kinds[5].mask.w[1] >> (39 - 32) & 1);
    EXPECT_EQ(t.event_kind[0][39], 5);
    EXPECT_EQ(t.event_kind[0][1], 0);
    EXPECT_EQ(t.assigned[0], 1u);
    EXPECT_EQ(t.assigned[1], 0u);
    EXPECT_EQ(t.kinds[0].info_index, 0);
}

TEST(V1Table, OrderAndMaximum)
{
    stm_event_table t;
    // Set up this way the table holds at most 4 entries and links them by rising start time; the
    // second setup below, with 10, 0, 1, links them newest first.
    ASSERT_EQ(stm_event_table_init(&t, 4, 1, 0), 0);
    for (uint32_t s : {10u, 30u, 20u}) {
        stm_v1_entry e = make_entry(0, 0, s, s + 1);
        add_general_event_to_table(&e, &t);
    }
    std::vector<uint32_t> order;
    for (stm_event_node *n = t.first; n; n = n->next)
        order.push_back(n->entry.start_time);
    EXPECT_EQ(order, (std::vector<uint32_t>{10, 20, 30}));
    stm_v1_entry e = make_entry(0, 0, 5, 6);
    // The fourth entry brings the returned count to 4, and a further add leaves it there.
    EXPECT_EQ(add_general_event_to_table(&e, &t), 4u);
    EXPECT_EQ(add_general_event_to_table(&e, &t), 4u);
    stm_event_table_free(&t);

    ASSERT_EQ(stm_event_table_init(&t, 10, 0, 1), 0);
    for (uint32_t s : {10u, 30u, 20u, 25u}) {
        stm_v1_entry x = make_entry(0, 0, s, s + 1);
        add_general_event_to_table(&x, &t);
    }
    order.clear();
    for (stm_event_node *n = t.first; n; n = n->next)
        order.push_back(n->entry.start_time);
    EXPECT_EQ(order, (std::vector<uint32_t>{30, 25, 20, 10}));
    stm_event_table_free(&t);
}

TEST(V1Calendar, DayBits)
{
    // The index is the day of the year from 0 plus 366 for each year since 2000, leap year or not.
    // A common year leaves its last index unused, so 31 December 2037 is 364 + 13542 = 13906. 2038
    // is past the end and gives -1.
    EXPECT_EQ(stm_cal_day_of_date(2037, 12, 31), 364 + 366 * 37);
    EXPECT_EQ(stm_cal_day_of_date(2038, 1, 1), -1);
    EXPECT_EQ(stm_cal_day_of_date(2000, 1, 1), 0);
    EXPECT_EQ(stm_cal_day_of_date(2024, 3, 1), 60 + 366 * 24);   // leap year
    EXPECT_EQ(stm_cal_day_of_date(2023, 3, 1), 59 + 366 * 23);
    // 16:00 UTC is midnight at UTC+8, so the day runs from second 57600 for 86400 seconds. One
    // second before it belongs to the previous day.
    EXPECT_TRUE(stm_same_day_utc8(16 * 3600, 16 * 3600 + 86399));
    EXPECT_FALSE(stm_same_day_utc8(16 * 3600 - 1, 16 * 3600));
}

TEST(V1Header, LoadRules)
{
    const uint8_t dev[6] = {2, 0x4F, 0x52, 0x56, 0x41, 1};
    const uint8_t other[6] = {2, 0, 0, 0, 0, 9};
    // Major versions 1 and 2 load, 0 and 3 are refused. On disk 1 a different MAC still loads but
    // is read-only; on disk 2 the same difference leaves the card writable.
    struct Case {
        uint32_t major;
        const uint8_t *mac;
        int disk;
        int rc;
        int writable;
    } cases[] = {
        {1, dev, 1, 0, 1},   {1, other, 1, 0, 0}, {2, dev, 1, 0, 1},
        {2, other, 1, 0, 0}, {3, dev, 1, -1, 0},  {0, dev, 1, -1, 0},
        {1, other, 2, 0, 1},
    };
    for (const auto &c : cases) {
        sys_info s;
        memset(&s, 0, sizeof s);
        s.ver_major = c.major;
        memcpy(s.mac, c.mac, 6);
        // Starting at -1 shows that the flag is written even when the header is refused, where it
        // must be 0.
        int w = -1;
        EXPECT_EQ(stm_v1_header_access(&s, c.disk, dev, &w), c.rc) << c.major << " disk " << c.disk;
        EXPECT_EQ(w, c.writable) << c.major << " disk " << c.disk;
    }
}

TEST(V1Header, BackupHeaderRoundTripAndBadCrcIgnored)
{
    sys_info h;
    memset(&h, 0, sizeof h);
    strcpy(h.copyright, "Copyright ORVA");
    h.ver_major = 1;
    h.ver_minor = 1;
    h.partition_len = 1856;
    uint8_t b[128];
    stm_v1_backup_header(&h, b);
    sys_info back;
    ASSERT_EQ(stm_v1_backup_header_parse(b, &back), 0);
    EXPECT_EQ(back.ver_minor, 1u);
    EXPECT_EQ(back.partition_len, 1856u);
    // One changed bit is enough for the parse to refuse the block with -1.
    b[70] ^= 1;
    EXPECT_EQ(stm_v1_backup_header_parse(b, &back), -1);
    uint8_t zero[128] = {0};
    EXPECT_EQ(stm_v1_backup_header_parse(zero, &back), -1);
}

namespace {

// A predecessor image of n files of m slots, k entries per file.
std::vector<uint8_t> pred_image(uint32_t n, uint32_t m, uint32_t k, int overlap, int cur)
{
    // The header comes first, file records of 24 bytes start at 2048 and entries of 56 bytes at
    // 2560. The 512 bytes between them hold at most 21 records, so n must not exceed that, and k
    // must not exceed m or entries run into the next file's slots.
    const uint32_t finfo = 2048, eoff = 2560;
    std::vector<uint8_t> img(eoff + (size_t)n * m * 56, 0);
    std::vector<uint8_t> mem(1824, 0);
    put_le32(mem.data(), 1);
    put_le32(mem.data() + 4, (uint32_t)overlap);
    put_le32(mem.data() + 8, (uint32_t)cur);
    put_le32(mem.data() + 44, 56);
    put_le32(mem.data() + 48, 1 << 20);
    put_le32(mem.data() + 52, n);
    put_le32(mem.data() + 56, finfo);
    put_le32(mem.data() + 60, eoff);
    put_le32(mem.data() + 64, m);
    put_le32(mem.data() + 68, 0xA5);   // calendar word 0
    // The sum is taken over the little-endian memory form while its own field is still zero.
    // Swapping to card order has to come afterwards.
    put_le32(mem.data() + 1808, stm_crc32(mem.data(), mem.size()));
    // to card order: every converted word byte-swapped
    std::vector<uint8_t> card = mem;
    auto sw = [&](size_t o, int w) {
        for (int i = 0; i < w / 2; i++)
            std::swap(card[o + i], card[o + w - 1 - i]);
    };
    for (size_t o : {0, 4, 8})
        sw(o, 4);
    for (size_t o : {16, 24, 32})
        sw(o, 8);
    for (size_t o = 40; o <= 64; o += 4)
        sw(o, 4);
    // The calendar's 435 words end at 68 + 4 * 435 = 1808, right where the checksum word begins.
    for (size_t i = 0; i < 435; i++)
        sw(68 + 4 * i, 4);
    for (size_t o : {1808, 1812, 1816, 1820})
        sw(o, 4);
    memcpy(img.data(), card.data(), 1824);
    for (uint32_t f = 0; f < n; f++) {
        stm_file_info fi;
        memset(&fi, 0, sizeof fi);
        fi.entry_count = k;
        fi.start_time = 1000 * (f + 1);
        fi.end_time = 1000 * (f + 1) + k;
        stm_file_info_set_crc(&fi);
        stm_file_info_to_card(&fi, img.data() + finfo + 24 * f);
        for (uint32_t j = 0; j < k; j++) {
            uint8_t e[56] = {0};
            put_le32(e + 20, f);
            put_le32(e + 24, j);
            put_le32(e + 28, 1000 * (f + 1) + j);
            put_le32(e + 32, 1000 * (f + 1) + j + 1);
            put_le64(e + 40, 3);
            // As in the header, the sum covers the 56 bytes in memory order with the field at 36
            // still zero, and only the copy is swapped.
            put_le32(e + 36, stm_crc32(e, 56));
            uint8_t c[56];
            memcpy(c, e, 56);
            // The 4-byte words from 4 to 36 are swapped one by one, and the 8-byte type at 40 is
            // then reversed as a whole.
            for (int o = 4; o < 40; o += 4)
                for (int i = 0; i < 2; i++)
                    std::swap(c[o + i], c[o + 3 - i]);
            for (int i = 0; i < 4; i++)
                std::swap(c[40 + i], c[47 - i]);
            memcpy(img.data() + eoff + ((size_t)f * m + j) * 56, c, 56);
        }
    }
    return img;
}

} // namespace

TEST(V1Predecessor, ConversionStartsAtTheOldestFileOfAWrappedCard)
{
    auto img = pred_image(10, 8, 2, 1, 4);
    ASSERT_EQ(stm_pred_index_valid(img.data(), img.size()), 0);
    uint8_t *out = nullptr;
    size_t size = 0;
    ASSERT_EQ(stm_pred_convert(img.data(), img.size(), 1, 1, &out, &size), 0);
    // The converted files have room for 256 entries each instead of the 8 in the image, so the
    // size is 2048 + 204800 = 206848 bytes.
    ASSERT_EQ(size, 2048u + 10 * 256 * 80);
    partition_info p;
    stm_partition_from_card(out, &p);
    EXPECT_EQ(stm_partition_check_crc(&p), 0);
    EXPECT_EQ(p.max_entries_per_file, 256u);
    EXPECT_EQ(p.total_event_entries, 2560u);
    EXPECT_EQ(p.data_entry_offset, 2048u);
    EXPECT_EQ(p.calendar[0], 0xA5u);
    std::vector<uint32_t> files;
    // The twenty entries are packed from slot 0 and numbered anew, not placed at each file's share
    // of 256 slots. The type number 3 becomes mask bit 3.
    for (uint32_t s = 0; s < 20; s++) {
        stm_v1_entry e;
        stm_v1_entry_from_card(out + 2048 + s * 80, &e);
        EXPECT_EQ(stm_v1_entry_check_crc(&e), 0);
        EXPECT_EQ(e.position, s);
        EXPECT_EQ(e.mask_low, 1ull << 3);
        if (s % 2 == 0)
            files.push_back(e.file_id);
    }
    // The order comes from the header's overlap mark and current file, 4. Sorting by time would
    // begin with file 0, whose times are the lowest in the image.
    EXPECT_EQ(files, (std::vector<uint32_t>{4, 5, 6, 7, 8, 9, 0, 1, 2, 3}));
    uint8_t blank[80];
    stm_v1_entry_blank_card(blank);
    EXPECT_EQ(memcmp(out + 2048 + 20 * 80, blank, 80), 0);
    EXPECT_EQ(memcmp(out + size - 80, blank, 80), 0);
    // The converted image belongs to the caller, who releases it with free.
    free(out);
}

TEST(V1Predecessor, NumbersThatDoNotFitTheFileAreRefused)
{
    auto img = pred_image(4, 8, 1, 0, 0);
    // Cut the file: the entry area no longer fits.
    std::vector<uint8_t> cut(img.begin(), img.begin() + 2600);
    // The full image has 2560 + 32 * 56 = 4352 bytes. At 2600 only 40 bytes of the entry area are
    // left, less than one entry.
    EXPECT_EQ(stm_pred_index_valid(cut.data(), cut.size()), -1);
    uint8_t *out = nullptr;
    size_t size = 0;
    EXPECT_EQ(stm_pred_convert(cut.data(), cut.size(), 1, 1, &out, &size), -1);
    // A bad entry CRC makes the index invalid.
    img[2560 + 30] ^= 1;
    EXPECT_EQ(stm_pred_index_valid(img.data(), img.size()), -1);
}

TEST(V1Partition, SanityOfTheNumbers)
{
    partition_info p;
    memset(&p, 0, sizeof p);
    p.index_entry_size = 80;
    p.data_file_num = 4;
    p.max_entries_per_file = 16;
    p.total_event_entries = 64;
    p.data_entry_offset = 2048;
    // The ring's end may fall exactly on the end of the file, 2048 + 5120 = 7168 bytes; one byte
    // less is refused.
    EXPECT_EQ(stm_v1_partition_sane(&p, 2048 + 64 * 80), 0);
    EXPECT_EQ(stm_v1_partition_sane(&p, 2048 + 64 * 80 - 1), -1);
    // The total must be the file count times the entries per file, 4 * 16 = 64. The file size is
    // now far larger than needed and each number is put back before the next is changed, so a
    // refusal has just one cause.
    p.total_event_entries = 65;
    EXPECT_EQ(stm_v1_partition_sane(&p, 1 << 20), -1);
    p.total_event_entries = 64;
    p.data_entry_offset = 100;
    EXPECT_EQ(stm_v1_partition_sane(&p, 1 << 20), -1);
    p.data_entry_offset = 2048;
    p.cur_file_id = 5;
    EXPECT_EQ(stm_v1_partition_sane(&p, 1 << 20), -1);
}
