// Face-gallery blocks of older-layout cards under a kind table that enables
// kind 5 for video (the built-in table never does): their slots after the
// video ring, their rebuild from a generated card, the padding of a new
// index file, the block-info records, and how a face gets its block.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "card_fixture.h"
#include "platform/bytes.h"
#include "storage/card/stm_disk.h"
#include "storage/card/stm_gallery.h"
#include "storage/card/stm_v1_store.h"
#include "storage/card/stm_v1_write.h"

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

// The entry handlers over the channel's gallery states, on a card whose
// face 7 already has one gallery entry in block 1.
class V1GalleryEntries : public V1Gallery {
protected:
    void SetUp() override
    {
        V1Gallery::SetUp();
        if (HasFatalFailure())
            return;
        gen({g(1, 7, 70, kT0 - 600, 5)});
        if (HasFatalFailure())
            return;
        ASSERT_EQ(stm_entry_cache_alloc(0, 0), 0);
        memset(&ctx, 0, sizeof ctx);
        ctx.channel = 0;
        ctx.type = 0;
        ctx.disk_id = 1;
        ctx.file_id = 2;
    }
    void TearDown() override
    {
        stm_open_event_close_all(0);
        stm_entry_cache_free(0, 0);
        V1Gallery::TearDown();
    }
    stm_gallery_state *seen(uint32_t i, uint32_t face, uint32_t thumb, uint32_t t, uint32_t status = 1)
    {
        stm_gallery_state *s = stm_gallery_state_of(0, i);
        s->face_id = face;
        s->thumbnail_id = thumb;
        s->start_time = s->end_time = t;
        s->status = status;
        return s;
    }
    static RecGopBlock block(uint32_t start, uint32_t end)
    {
        RecGopBlock b;
        memset(&b, 0, sizeof b);
        b.start_time = start;
        b.end_time = end;
        return b;
    }
    GalleryKinds kinds_{kBlocks};
    stm_v1_file ctx;
};

// A face seen, still seen, seen again the same day and gone: one entry in
// the face's block, growing with the blocks, closed when the face is gone.
TEST_F(V1GalleryEntries, AFacesEntryOpensGrowsAndCloses)
{
    stm_gallery_state *s = seen(0, 7, 71, kT0);
    struct Step {
        uint32_t status, start, end;
        bool closed;
    } steps[] = {{1, kT0, kT0 + 2, false}, {2, kT0 + 2, kT0 + 4, false}, {1, kT0 + 4, kT0 + 6, false},
                 {2, kT0 + 6, kT0 + 5, false}, {3, kT0 + 6, kT0 + 8, true}};
    stm_entry_node *node = nullptr;
    for (const Step &st : steps) {
        SCOPED_TRACE(st.status);
        s->status = st.status;
        RecGopBlock b = block(st.start, st.end);
        ASSERT_EQ(update_event_entry(&b, &ctx, 100, 4096), 0);
        if (!node)
            node = s->node;
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->closed, st.closed);
        EXPECT_TRUE(node->dirty);
        if (!st.closed) {
            EXPECT_EQ(s->node, node);
            EXPECT_EQ(s->status, 2u);
        }
    }
    EXPECT_EQ(s->status, 0u);
    EXPECT_EQ(s->node, nullptr);
    const stm_v1_entry &e = node->entry;
    EXPECT_EQ(e.start_time, kT0);
    EXPECT_EQ(e.end_time, kT0 + 8);   // a block ending earlier does not pull it back
    EXPECT_EQ(e.mask_high[0], 7u);
    EXPECT_EQ(e.mask_high[1], 71u);
    EXPECT_TRUE(e.mask_low & (1ull << 39));
    EXPECT_EQ(e.file_id, 2u);
    EXPECT_EQ(e.position, kRing + 201);   // after face 7's first entry
    EXPECT_EQ(e.entry_id, 1u);
    EXPECT_EQ(count_logs("new face id 7 gallery event entry"), 1);
}

// Past midnight a face seen again gets a new entry; the old one is closed.
// A state without its entry is dropped; a new face takes a free block.
TEST_F(V1GalleryEntries, MidnightMissingNodesAndNewFaces)
{
    constexpr uint32_t kLate = 1798415998;   // 23:59:58 UTC
    stm_gallery_state *s = seen(3, 7, 70, kLate);
    RecGopBlock b = block(kLate, kLate + 1);
    ASSERT_EQ(update_event_entry(&b, &ctx, 10, 0), 0);
    stm_entry_node *first = s->node;
    ASSERT_NE(first, nullptr);
    s->status = 1;
    RecGopBlock next = block(kLate + 3, kLate + 4);
    ASSERT_EQ(update_event_entry(&next, &ctx, 10, 0), 0);
    EXPECT_TRUE(first->closed && first->dirty);
    ASSERT_NE(s->node, first);
    EXPECT_EQ(s->node->entry.position, first->entry.position + 1);

    stm_gallery_state *lost = seen(4, 8, 80, kLate, 2);
    ASSERT_EQ(update_event_entry(&next, &ctx, 10, 0), 0);
    EXPECT_EQ(lost->status, 0u);
    EXPECT_EQ(count_logs("face gallery id 8 ev_status 2 node/entry"), 1);

    stm_gallery_state *other = seen(5, 9, 90, kLate + 3);
    ASSERT_EQ(update_event_entry(&next, &ctx, 10, 0), 0);
    ASSERT_NE(other->node, nullptr);
    EXPECT_EQ(other->node->entry.position, kRing);   // block 0 was free
}

// The gallery entry starts with an open type-39 entry that started later;
// end status closes the faces that are gone; bad arguments are refused.
TEST_F(V1GalleryEntries, StartAdjustEndStatusAndRefusals)
{
    stm_entry_node *open39 = get_usable_entry_node_from_cache(&ctx);
    ASSERT_NE(open39, nullptr);
    memset(&open39->entry, 0, sizeof open39->entry);
    open39->entry.start_time = kT0 + 20;
    open39->closed = 0;
    stm_open_event_set(39, 0, open39);
    stm_gallery_state *s = seen(0, 7, 70, kT0);
    RecGopBlock b = block(kT0 + 20, kT0 + 22);
    b.event_state[39] = 2;
    ASSERT_EQ(update_event_entry(&b, &ctx, 10, 0), 0);
    ASSERT_NE(s->node, nullptr);
    stm_entry_node *n = s->node;
    EXPECT_EQ(n->entry.start_time, kT0 + 20);
    EXPECT_EQ(count_logs("start time adjust"), 1);
    s->status = 3;
    n->dirty = 0;
    ASSERT_EQ(update_event_entry_end_status(&ctx, nullptr), 0);
    EXPECT_TRUE(n->closed && n->dirty);
    EXPECT_EQ(s->status, 0u);

    stm_gallery_state st{};
    EXPECT_EQ(new_face_id_gallery_event_entry(nullptr, &st, &ctx, 0), -1);
    EXPECT_EQ(count_logs("GOP ptr NUL"), 1);
    stm_v1_file none = ctx;
    none.disk_id = 255;
    EXPECT_EQ(new_face_id_gallery_event_entry(&b, &st, &none, 0), -1);
    EXPECT_EQ(count_logs("disk_id invalid."), 1);
}

// Written through the entry cache, the gallery entry lands at its slot in
// both index files and a rebuild finds it in the face's block.
TEST_F(V1GalleryEntries, EntriesReachTheCardAndSurviveARebuild)
{
    stm_gallery_state *s = seen(0, 9, 90, kT0);
    RecGopBlock b = block(kT0, kT0 + 2);
    ASSERT_EQ(update_event_entry(&b, &ctx, 10, 0), 0);
    s->status = 3;
    ASSERT_EQ(update_event_entry(&b, &ctx, 10, 0), 0);
    int fm = open(card("sys01.bin").c_str(), O_RDWR), fb = open(card("sys01b.bin").c_str(), O_RDWR);
    ASSERT_GE(fm, 0);
    ASSERT_GE(fb, 0);
    int me = 0, be = 0;
    ASSERT_EQ(write_entry_cache(&ctx, fm, fb, 0, &me, &be), 0);
    close(fm);
    close(fb);
    EXPECT_EQ(me + be, 0);
    for (const char *name : {"sys01.bin", "sys01b.bin"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> img = read_file(card(name));
        partition_info p;
        stm_partition_from_card(img.data(), &p);
        const uint8_t *slot = img.data() + p.data_entry_offset + (size_t)kRing * 80;
        ASSERT_FALSE(stm_event_slot_is_blank(slot));
        stm_v1_entry e;
        stm_v1_entry_from_card(slot, &e);
        EXPECT_EQ(e.mask_high[0], 9u);
        EXPECT_EQ(e.mask_high[1], 90u);
        EXPECT_EQ(e.end_time, kT0 + 2);
    }
    // The generator's checker reads the gallery slots on its own: CRCs and
    // positions hold, and it finds both faces' entries.
    const std::string js = root_ + "/gallery-check.json";
    const std::string cmd = std::string("/usr/bin/python3 ") + ORVA_OLDCARD_GEN + " check " + card("") +
                            " --json " + js + " >/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::vector<uint8_t> raw = read_file(js);
    const std::string text(raw.begin(), raw.end());
    EXPECT_NE(text.find("\"face\": 9, \"thumb\": 90"), std::string::npos) << text;
    EXPECT_NE(text.find("\"face\": 7, \"thumb\": 70"), std::string::npos) << text;
    ASSERT_EQ(calc_file_info_and_index_block_by_event_entry(1, 1), 0);
    auto bl = blocks();
    ASSERT_EQ(bl.size(), kBlocks);
    EXPECT_EQ(bl[0].sub, 9u);
    EXPECT_EQ(bl[0].next_pos, 1u);
    EXPECT_EQ(bl[1].sub, 7u);
}

// The gallery search over the card: faces 7 (199 entries a minute apart
// from 2024-01-15 10:00 UTC, the most a ring of 200 keeps), 9 (two on
// 2024-11-05) and 11 (one), and a free block between them, read by the
// card's reader from the video index file.
class V1GallerySearch : public V1Gallery {
protected:
    static constexpr uint32_t kJan15 = 1705312800, kNov05 = 1730800800;
    void SetUp() override
    {
        V1Gallery::SetUp();
        if (HasFatalFailure())
            return;
        std::vector<std::string> gl;
        for (uint32_t i = 0; i < 199; i++)
            gl.push_back(g(0, 7, 1000 + i, kJan15 + i * 60, 30));
        gl.push_back(g(1, 9, 2000, kNov05, 20));
        gl.push_back(g(1, 9, 2001, kNov05 + 600, 20));
        gl.push_back(g(3, 11, 3000, kNov05 + 7200, 20));
        gen(gl, 4);
        if (HasFatalFailure())
            return;
        stm_disk *d = stm_get_disk(1);
        d->status = STM_DISK_NORMAL;
        g_disk_manager->type_disk[0] = 1;
    }
    void TearDown() override
    {
        g_disk_manager->type_disk[0] = STM_DISK_NONE;
        V1Gallery::TearDown();
    }
    GalleryKinds kinds_{4};
};

TEST_F(V1GallerySearch, CardBlocksAsTheSearchSeesThem)
{
    std::vector<StmGalleryBlock> bl;
    ASSERT_TRUE(stm_gallery_card_reader(bl));
    ASSERT_EQ(bl.size(), 4u);
    const uint32_t faces[] = {7, 9, 0, 11}, sizes[] = {199, 2, 0, 1};
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(bl[i].face_id, faces[i]) << i;
        EXPECT_EQ(bl[i].entries.size(), sizes[i]) << i;
    }
    stm_v1_entry e;
    stm_v1_entry_from_card(bl[0].entries[198].data(), &e);
    EXPECT_EQ(e.start_time, kJan15 + 198 * 60);
    EXPECT_EQ(e.mask_high[1], 1198u);
}

TEST_F(V1GallerySearch, PagingFacesAndDatesOverTheCard)
{
    StmGalleryCache c;
    uint32_t first = 0;
    int count = 0;
    StmGalleryQuery all = {-1, kJan15 - 10, kNov05 + 86400};
    ASSERT_EQ(stm_gallery_search(stm_gallery_card_reader, all, 0, 50, c, &first, &count), 0);
    EXPECT_EQ(c.found.size(), 202u);
    EXPECT_EQ(count, 50);
    EXPECT_EQ(c.faces, (std::vector<uint32_t>{7, 9, 11}));
    EXPECT_EQ(c.date_keys, (std::vector<uint32_t>{20240115, 20241105}));
    EXPECT_EQ(c.dates, (std::vector<std::string>{"2024115", "2024115"}));
    ASSERT_EQ(stm_gallery_search(stm_gallery_card_reader, all, 199, 50, c, &first, &count), 0);
    EXPECT_EQ(first, 199u);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(c.found[first].mask_high[0], 9u);
    StmGalleryQuery seven = {7, kJan15 + 60 * 10, kJan15 + 60 * 20};
    ASSERT_EQ(stm_gallery_search(stm_gallery_card_reader, seven, 0, 100, c, &first, &count), 0);
    EXPECT_EQ(count, 10);
    StmGalleryQuery nobody = {5, 0, UINT32_MAX};
    ASSERT_EQ(stm_gallery_search(stm_gallery_card_reader, nobody, 0, 100, c, &first, &count), 0);
    EXPECT_EQ(count, -1);
}

// What the handlers write is what the search finds, without a rebuild.
TEST_F(V1GallerySearch, ANewEntryIsFoundAfterItsWrite)
{
    ASSERT_EQ(stm_entry_cache_alloc(0, 0), 0);
    stm_v1_file ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.disk_id = 1;
    ctx.file_id = 1;
    stm_gallery_state *s = stm_gallery_state_of(0, 0);
    *s = stm_gallery_state{0, 9, 2002, kNov05 + 900, kNov05 + 900, 1, nullptr};
    RecGopBlock b;
    memset(&b, 0, sizeof b);
    b.start_time = kNov05 + 900;
    b.end_time = kNov05 + 910;
    ASSERT_EQ(update_event_entry(&b, &ctx, 10, 0), 0);
    s->status = 3;
    ASSERT_EQ(update_event_entry(&b, &ctx, 10, 0), 0);
    int fm = open(card("sys01.bin").c_str(), O_RDWR);
    ASSERT_GE(fm, 0);
    ASSERT_EQ(write_entry_cache(&ctx, fm, -1, 0, nullptr, nullptr), 0);
    close(fm);
    stm_open_event_close_all(0);
    stm_entry_cache_free(0, 0);
    StmGalleryCache c;
    uint32_t first = 0;
    int count = 0;
    StmGalleryQuery nine = {9, 0, UINT32_MAX};
    ASSERT_EQ(stm_gallery_search(stm_gallery_card_reader, nine, 0, 10, c, &first, &count), 0);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(c.found[2].mask_high[1], 2002u);
    EXPECT_EQ(c.found[2].end_time, kNov05 + 910);
}

// The card reader without a disk for video, or with it offline, has no
// gallery.
TEST_F(V1GallerySearch, NoDiskNoGallery)
{
    std::vector<StmGalleryBlock> bl;
    g_disk_manager->type_disk[0] = STM_DISK_NONE;
    EXPECT_FALSE(stm_gallery_card_reader(bl));
    EXPECT_GE(count_logs("no avaliable disk for STORAGE_TYPE_VIDEO"), 1);
    g_disk_manager->type_disk[0] = 1;
    stm_get_disk(1)->status = 0;
    EXPECT_FALSE(stm_gallery_card_reader(bl));
    EXPECT_GE(count_logs("disk offline."), 1);
}

} // namespace
