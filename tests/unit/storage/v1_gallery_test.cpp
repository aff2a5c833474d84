// Face-gallery blocks of older-layout cards under a kind table that enables
// kind 5 for video (the built-in table never does): their slots after the
// video ring, their rebuild from a generated card, the padding of a new
// index file, the block-info records, and how a face gets its block.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "card_fixture.h"
#include "platform/bytes.h"
#include "storage/card/stm_gallery.h"
#include "storage/card/stm_v1_store.h"

namespace {

constexpr uint32_t kFiles = 4, kSlots = 16, kRing = kFiles * kSlots, kBlocks = 3;
constexpr uint32_t kT0 = 1797753600;

// Kind 5 with `blocks` gallery blocks on the video type, restored after.
struct GalleryKinds {
    explicit GalleryKinds(uint32_t blocks)
    {
        saved = *stm_get_kind_table();
        stm_kind_table *k = stm_get_kind_table();
        k->kinds[5].enabled = 1;
        k->kinds[5].type = 0;
        k->kinds[5].info_index = 1;
        k->kinds[5].blocks = blocks;
        k->assigned[0] = 2;
        k->event_kind[0][39] = 5;
    }
    ~GalleryKinds() { *stm_get_kind_table() = saved; }
    stm_kind_table saved;
};

class V1Gallery : public CardTest {
protected:
    void SetUp() override
    {
        CardTest::SetUp();
        ASSERT_EQ(create_and_init_sem(), 0);
        stm_get_disk(1)->id = 1;
    }
    void TearDown() override
    {
        stm_v1_delete_disk(1);
        stm_remove_sem();
        CardTest::TearDown();
    }
    // A generated card with kBlocks gallery blocks and the given entries
    // (BLOCK:FACE:THUMB:START:END), checked and rebuilt.
    void gen(const std::vector<std::string> &gallery, uint32_t blocks = kBlocks)
    {
        std::string cmd = std::string("/usr/bin/python3 ") + ORVA_OLDCARD_GEN + " gen " + card("") +
                          " --files 4 --file-size 262144 --min-event-size 16384 --events 6 --used-files 2" +
                          " --gallery-blocks " + std::to_string(blocks);
        for (const std::string &g : gallery)
            cmd += " --gallery " + g;
        cmd += " >/dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0);
        ASSERT_EQ(check_binary_index_file(1, STM_SYS_PSEUDO_TYPE, 1), 0);
        ASSERT_EQ(calc_file_info_and_index_block_by_event_entry(1, 1), 0);
    }
    std::vector<stm_index_block> blocks()
    {
        stm_index_block *b = nullptr;
        uint32_t n = 0;
        std::vector<stm_index_block> out;
        if (stm_v1_get_gallery_blocks(1, 0, &b, &n) != 0)
            return out;
        for (uint32_t i = 0; i < n; i++) {
            out.push_back(b[i]);
            out.back().range = nullptr;   // only the header words are compared
        }
        stm_gallery_blocks_free(b, n);
        return out;
    }
};

std::string g(int blk, int face, int thumb, uint32_t start, uint32_t secs)
{
    return std::to_string(blk) + ":" + std::to_string(face) + ":" + std::to_string(thumb) + ":" +
           std::to_string(start) + ":" + std::to_string(start + secs);
}

// The rebuilt blocks: each lies after the ring at its own 200 slots, takes
// the face id of its entries, and its positions follow its entries.
TEST_F(V1Gallery, BlocksRebuiltAfterTheVideoRing)
{
    GalleryKinds kinds(kBlocks);
    gen({g(0, 4, 40, kT0, 5), g(0, 4, 41, kT0 + 60, 5), g(0, 4, 42, kT0 + 120, 5), g(1, 7, 70, kT0 + 30, 8)});
    auto b = blocks();
    ASSERT_EQ(b.size(), kBlocks);
    struct Want {
        uint32_t sub, base, first, next;
    } want[] = {{4, kRing, 0, 3}, {7, kRing + 200, 0, 1}, {0, kRing + 400, 0, 0}};
    for (uint32_t i = 0; i < kBlocks; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(b[i].kind, 5u);
        EXPECT_EQ(b[i].block_entry_num, 200u);
        EXPECT_EQ(b[i].sub, want[i].sub);
        EXPECT_EQ(b[i].base_pos, want[i].base);
        EXPECT_EQ(b[i].first_pos, want[i].first);
        EXPECT_EQ(b[i].next_pos, want[i].next);
    }
    // The video ring's own block knows nothing of the gallery entries.
    stm_index_block v;
    ASSERT_EQ(stm_v1_get_block(1, 0, &v), 0);
    EXPECT_EQ(v.block_entry_num, kRing);
    EXPECT_LT(v.next_pos, kRing);
    stm_index_block_free(&v);
}

// The block-info records: the ring's (kind 0) and the gallery's (kind 5,
// first block 1, one block per face), both valid for the kind table.
TEST_F(V1Gallery, BlockInfoRecordsOfBothKinds)
{
    GalleryKinds kinds(kBlocks);
    gen({});
    int fd = open(card("sys01.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    stm_block_info *t = nullptr;
    ASSERT_EQ(read_index_block_info_binary(fd, 1, 0, &t), 0);
    close(fd);
    EXPECT_EQ(t[0].kind, 0u);
    EXPECT_EQ(t[1].kind, 5u);
    EXPECT_EQ(t[1].first_block, 1u);
    EXPECT_EQ(t[1].block_count, kBlocks);
    EXPECT_EQ(stm_block_info_check(&t[0], 0, 0), 0);
    EXPECT_EQ(stm_block_info_check(&t[1], 0, 1), 0);
    free(t);
}

// A face keeps its block; a new face takes the first free block; with no
// free block left the entry has no slot. Slots are numbers in the entry
// area, inside the face's own 200.
TEST_F(V1Gallery, FacesTakeTheirBlocks)
{
    GalleryKinds kinds(2);
    gen({g(0, 4, 40, kT0, 5)}, 2);
    EXPECT_EQ(stm_v1_gallery_add(1, 0, 4, 0), (int64_t)kRing + 1);
    EXPECT_EQ(stm_v1_gallery_add(1, 0, 9, 0), (int64_t)kRing + 200);
    EXPECT_EQ(stm_v1_gallery_add(1, 0, 9, 1), (int64_t)kRing + 201);
    EXPECT_EQ(stm_v1_gallery_add(1, 0, 4, 0), (int64_t)kRing + 2);
    EXPECT_EQ(stm_v1_gallery_add(1, 0, 11, 0), -1);
    EXPECT_GE(count_logs("face id 11 gallery not found matched index block"), 1);
    auto b = blocks();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[1].sub, 9u);
}

// A face with more than 200 events keeps its newest 199: slots stay in its
// block and wrap round it.
TEST_F(V1Gallery, AFullBlockWrapsOntoItself)
{
    GalleryKinds kinds(2);
    gen({}, 2);
    for (uint32_t i = 0; i < 450; i++) {
        int64_t s = stm_v1_gallery_add(1, 0, 5, 0);
        ASSERT_EQ(s, (int64_t)kRing + i % 200) << i;
    }
    auto b = blocks();
    EXPECT_EQ(b[0].next_pos, 450u % 200);
    EXPECT_EQ(b[0].first_pos, 451u % 200);
    EXPECT_EQ(b[1].sub, 0u);
}

// With the built-in kind table the card keeps no gallery: no blocks, no
// slot for any face.
TEST_F(V1Gallery, NoGalleryWithTheBuiltInKinds)
{
    gen({}, 0);
    EXPECT_EQ(stm_gallery_slots(0), 0u);
    EXPECT_TRUE(blocks().empty());
    EXPECT_EQ(stm_v1_gallery_add(1, 0, 4, 0), -1);
}

// A new index file holds the gallery's blank slots after the ring.
TEST_F(V1Gallery, PaddingWritesTheGallerySlots)
{
    GalleryKinds kinds(kBlocks);
    gen({}, kBlocks);
    char path[600];
    ASSERT_EQ(get_binary_index_file_path(1, 0, path, sizeof path), 0);
    std::filesystem::remove(card("sys01.bin"));
    ASSERT_EQ(_padding_index_file(1, path, 0), 0);
    const std::vector<uint8_t> img = read_file(card("sys01.bin"));
    partition_info p;
    stm_partition_from_card(img.data(), &p);
    ASSERT_EQ(p.total_event_entries, kRing);
    ASSERT_EQ(img.size(), (size_t)p.data_entry_offset + (kRing + kBlocks * 200) * 80);
    for (uint32_t s = kRing; s < kRing + kBlocks * 200; s++)
        ASSERT_TRUE(stm_event_slot_is_blank(img.data() + p.data_entry_offset + (size_t)s * 80)) << s;
    // and the rebuild of the new file gives free blocks
    ASSERT_EQ(calc_file_info_and_index_block_by_event_entry(1, 1), 0);
    for (const stm_index_block &b : blocks())
        EXPECT_EQ(b.sub, 0u);
}

} // namespace
