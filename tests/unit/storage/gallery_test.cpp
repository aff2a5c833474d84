// The face-ID gallery search: per-face blocks of 200 entries from a block
// reader built for the test (the camera's own kind table never enables
// kind 5), paging from the cache, face id -1 over every block, the date list
// told apart by numeric date, and the action's answers and refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <string.h>

#include "core/datastore/ds.h"
#include "core/datastore/ds_config.h"
#include "ds_fixture.h"
#include "storage/card/stm_gallery.h"
#include "storage/storage_api.h"

namespace {

// 2024-01-15 10:00 and 2024-11-05 10:00 UTC (the test's zone is UTC).
constexpr uint32_t kJan15 = 1705312800;
constexpr uint32_t kNov05 = 1730800800;

std::array<uint8_t, STM_V1_ENTRY_SIZE> gallery_entry(uint32_t face, uint32_t thumb, uint32_t start, uint32_t len)
{
    stm_v1_entry e;
    memset(&e, 0, sizeof e);
    e.mask_low = 1ull << STM_GALLERY_EVENT_TYPE;
    e.mask_high[0] = face;
    e.mask_high[1] = thumb;
    e.start_time = start;
    e.end_time = start + len;
    stm_v1_entry_set_crc(&e);
    std::array<uint8_t, STM_V1_ENTRY_SIZE> img;
    stm_v1_entry_to_card(&e, img.data());
    return img;
}

// Faces 7 (a full block of 200 entries a minute apart from 2024-01-15
// 10:00), 9 (two entries on 2024-11-05) and 11 (one), and a free block.
int g_reads = 0;
bool test_blocks(std::vector<StmGalleryBlock> &out)
{
    g_reads++;
    StmGalleryBlock a{7, {}}, b{9, {}}, c{11, {}}, free_block{0, {}};
    for (uint32_t i = 0; i < STM_GALLERY_BLOCK_ENTRIES; i++)
        a.entries.push_back(gallery_entry(7, 1000 + i, kJan15 + i * 60, 30));
    b.entries.push_back(gallery_entry(9, 2000, kNov05, 20));
    b.entries.push_back(gallery_entry(9, 2001, kNov05 + 600, 20));
    c.entries.push_back(gallery_entry(11, 3000, kNov05 + 7200, 20));
    out = {a, b, free_block, c};
    return true;
}

TEST(Gallery, PagingFromTheCacheAndEveryFace)
{
    StmGalleryCache c;
    uint32_t first = 0;
    int count = 0;
    g_reads = 0;
    StmGalleryQuery all = {-1, kJan15 - 10, kNov05 + 86400};
    ASSERT_EQ(stm_gallery_search(test_blocks, all, 0, 50, c, &first, &count), 0);
    EXPECT_EQ(c.found.size(), 203u);
    EXPECT_EQ(count, 50);
    EXPECT_EQ(c.faces, (std::vector<uint32_t>{7, 9, 11}));
    // The same query further on pages from the cache.
    ASSERT_EQ(stm_gallery_search(test_blocks, all, 200, 50, c, &first, &count), 0);
    EXPECT_EQ(g_reads, 1);
    EXPECT_EQ(first, 200u);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(c.found[first].mask_high[0], 9u);
    // start_index 0 always reads the card again.
    ASSERT_EQ(stm_gallery_search(test_blocks, all, 0, 5, c, &first, &count), 0);
    EXPECT_EQ(g_reads, 2);
    // One face: its block alone, a range inside it (entries 10 .. 19; the
    // ninth ends as the range begins).
    StmGalleryQuery seven = {7, kJan15 + 60 * 10, kJan15 + 60 * 20};
    ASSERT_EQ(stm_gallery_search(test_blocks, seven, 0, 100, c, &first, &count), 0);
    EXPECT_EQ(g_reads, 3);
    EXPECT_EQ(count, 10);
    EXPECT_EQ(c.faces, (std::vector<uint32_t>{7}));
    StmGalleryQuery nine = {9, 0, UINT32_MAX};
    ASSERT_EQ(stm_gallery_search(test_blocks, nine, 0, 100, c, &first, &count), 0);
    EXPECT_EQ(count, 2);
    StmGalleryQuery nobody = {5, 0, UINT32_MAX};
    ASSERT_EQ(stm_gallery_search(test_blocks, nobody, 0, 100, c, &first, &count), 0);
    EXPECT_EQ(count, -1);
}

TEST(Gallery, PageBounds)
{
    StmGalleryCache c;
    c.found.resize(12);
    struct Case {
        uint32_t s, m;
        int want;
    } cases[] = {{10, 5, 2}, {12, 5, -1}, {0, 5, 5}, {11, 0, 0}, {13, 1, -1}, {0, 100, 12}};
    for (const Case &k : cases) {
        uint32_t first = 99;
        EXPECT_EQ(stm_gallery_page(c, k.s, k.m, &first), k.want) << k.s << " " << k.m;
        if (k.want >= 0) {
            EXPECT_EQ(first, k.s);
        }
    }
}

TEST(Gallery, DatesAreToldApartByTheirNumbers)
{
    StmGalleryCache c;
    EXPECT_TRUE(stm_gallery_add_date(c, kJan15));
    EXPECT_TRUE(stm_gallery_add_date(c, kNov05));
    EXPECT_TRUE(stm_gallery_add_date(c, kJan15 + 3600));   // the same day again
    ASSERT_EQ(c.dates.size(), 2u);
    EXPECT_EQ(c.dates[0], "2024115");
    EXPECT_EQ(c.dates[1], "2024115");
    EXPECT_EQ(c.date_keys, (std::vector<uint32_t>{20240115, 20241105}));
    StmGalleryCache d;
    stm_gallery_add_date(d, 1704442150);   // 2024-01-05: six characters
    EXPECT_EQ(d.dates, (std::vector<std::string>{"202415"}));
}

class GalleryAction : public DsTest {
protected:
    void SetUp() override
    {
        DsTest::SetUp();
        namespace fs = std::filesystem;
        fs::copy(ORVA_TEST_SOURCE_DIR "/rootfs", root_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        storage_models_register();
        ASSERT_EQ(ds_modeling(), 0);
        ds_load_default_config();
        ds_init_module();
        list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
            list_for_each_entry(c, &m->ctrls, ds_module_ctrl, link)
                c->state = 2;
            m->started = 1;
        }
        ASSERT_EQ(stm_gallery_register_action(), 0);
    }
    void TearDown() override
    {
        stm_gallery_unregister_action();
        stm_gallery_set_reader(nullptr);
        DsTest::TearDown();
    }
    std::string search(const std::string &params, uint16_t rights = DS_RIGHTS_GUEST)
    {
        return ds_run_text(rights, R"({"method":"do","storage":{"face_gallery_event_search":)" + params + "}}");
    }
};

bool has(const std::string &s, const std::string &n) { return s.find(n) != std::string::npos; }

TEST_F(GalleryAction, BuiltInKindTableAnswersMinusOne)
{
    const std::string r = search(R"({"face_id":-1,"start_time":0,"end_time":2000000000,"start_index":0,"max_num":10})");
    EXPECT_TRUE(has(r, "\"error_code\":-1")) << r;
}

TEST_F(GalleryAction, TestKindTableAnswersAndRefusals)
{
    stm_gallery_set_reader(test_blocks);
    std::string r = search(R"({"face_id":9,"start_time":0,"end_time":2000000000,"start_index":0,"max_num":10})");
    EXPECT_TRUE(has(r, R"("total_num":["2"])")) << r;
    EXPECT_TRUE(has(r, R"("thumbnail_path":["2000","2001"])")) << r;
    EXPECT_TRUE(has(r, R"("date":["2024115"])")) << r;   // 2024-11-05, unpadded
    EXPECT_TRUE(has(r, R"("face_list":["9"])")) << r;
    r = search(R"({"face_id":-1,"start_time":0,"end_time":2000000000,"start_index":203,"max_num":10})");
    EXPECT_TRUE(has(r, R"("start_time":[])")) << r;   // past the end: empty arrays
    EXPECT_TRUE(has(r, R"("date":["2024115","2024115"])")) << r;
    const char *bad[] = {
        R"({"face_id":-1,"start_time":0,"end_time":2000000000,"start_index":-1,"max_num":10})",
        R"({"face_id":-1,"start_time":0,"end_time":2000000000,"max_num":10})",
        R"({"face_id":-1,"start_time":0,"end_time":2000000000,"start_index":0,"max_num":-5})",
        R"({"face_id":-2,"start_time":0,"end_time":2000000000,"start_index":0,"max_num":5})",
    };
    for (const char *b : bad)
        EXPECT_TRUE(has(search(b), "\"error_code\":-1")) << b << " " << search(b);
}

} // namespace

namespace {

// The block of a face: its own, else the first free one (given to it), else
// none; blocks are found by the caller's stride.
TEST(GalleryLocate, OwnBlockFreeBlockOrNone)
{
    struct Padded {
        stm_index_block b;
        uint8_t pad[24];
    };
    Padded blocks[4] = {};
    const uint32_t subs[4] = {7, 0, 9, 0};
    for (int i = 0; i < 4; i++)
        blocks[i].b.sub = subs[i];
    struct Case {
        uint32_t face;
        int want;   // block index, -1 none
    } cases[] = {{9, 2}, {7, 0}, {11, 1}, {11, 1}, {12, 3}, {13, -1}, {9, 2}};
    for (const Case &c : cases) {
        stm_index_block *got = locate_face_gallery_index_block_data(blocks, 4, sizeof(Padded), c.face);
        if (c.want < 0) {
            EXPECT_EQ(got, nullptr) << c.face;
            continue;
        }
        EXPECT_EQ(got, &blocks[c.want].b) << c.face;
        EXPECT_EQ(blocks[c.want].b.sub, c.face);
    }
    EXPECT_EQ(locate_face_gallery_index_block_data(nullptr, 4, sizeof(Padded), 1), nullptr);
    EXPECT_EQ(locate_face_gallery_index_block_data(blocks, 4, 4, 1), nullptr) << "a stride smaller than a block";
}

} // namespace
