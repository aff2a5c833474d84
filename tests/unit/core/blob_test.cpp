/*
 * Tests how a data store keeps section values in one shared memory blob and finds them by the
 * 16-byte id of a path. The fixture registers a module with four tables, has the blob laid out,
 * and hooks in callbacks that record checks, notices and saves in globals. Tests then write and
 * read by path and compare the results with raw entry addresses. Registration has to come before
 * modeling, and notices show up only after the event loop has run.
 */
#include <cstring>
#include <string>
#include <vector>

#include "ds_fixture.h"
#include "platform/msg.h"

namespace {

// One 4-byte option serves segments of all sizes here, since the tests handle values as raw bytes.
// Sizes 6 and 10 bring padding into the layout: 28 header bytes plus 6 take 36, and 28 plus 10
// take 40.
const ds_option_desc k_opt12[] = {{.name = "v", .type = OPT_TYPE_UINT32, .flags = 0, .offset = 0, .size = 4, .extra = nullptr}};
const ds_segment_desc k_seg12[] = {{"s12", 1, 0, DS_LIMIT_RW, 7, 12, k_opt12, 1}};
const ds_segment_desc k_seg64[] = {{"s64", 1, 0, DS_LIMIT_RW, 7, 64, k_opt12, 1}};
const ds_segment_desc k_seg_ab[] = {{"a", 1, 0, DS_LIMIT_RW, 7, 8, k_opt12, 1}, {"b", 1, 0, DS_LIMIT_RW, 7, 6, k_opt12, 1}};
const ds_segment_desc k_seg4[] = {{"st", 1, 0, DS_LIMIT_RO, 7, 4, k_opt12, 1}};
const ds_segment_desc k_item[] = {{"item", 1, 0, DS_LIMIT_RW, 7, 10, k_opt12, 1}};
const ds_section_desc k_cfg_secs[] = {{"sec12", 1, k_seg12}, {"multi", 2, k_seg_ab}, {"big", 1, k_seg64}};
const ds_section_desc k_rt_secs[] = {{"state", 1, k_seg4}};
// The run-time table rt stands before cfg, so the layout test can tell area order from declaration
// order. The list table lst has three slots filled at modeling time, dyn has two that start empty.
const ds_table_desc k_tables[] = {
    {"rt", DS_ATTR_DYNAMIC, 0, 0, 1, k_rt_secs},
    {"cfg", DS_ATTR_CONFIG, 0, 0, 3, k_cfg_secs},
    {"lst", DS_ATTR_LIST_CONFIG, DS_TABLE_PREALLOC, 3, 1, k_item},
    {"dyn", DS_ATTR_LIST_DYNAMIC, 0, 2, 1, k_item},
};

int g_check_result;
int g_check_calls;
uint8_t g_check_seen[12];
int g_saves;
std::vector<std::vector<uint8_t>> g_notices;

// Reads through the area it is handed, not through ds_read, so the test sees the value under check
// rather than the stored one. The 0xee fill keeps bytes of an earlier call from passing for a
// fresh read.
int check_cb(ds_bin_area *a)
{
    g_check_calls++;
    std::memset(g_check_seen, 0xee, sizeof g_check_seen);
    ds_read_from_blob(a, "/tmod/sec12", g_check_seen, sizeof g_check_seen);
    return g_check_result;
}
// Keeps a copy of the whole payload, because the tests look at it after the handler has returned.
// The layout they rely on is a 4-byte count followed by 16-byte ids.
int notice_cb(uint32_t, const void *data, uint32_t len)
{
    auto *p = static_cast<const uint8_t *>(data);
    g_notices.emplace_back(p, p + len);
    return 0;
}
void save_cb()
{
    g_saves++;
}

// Only sec12 is watched, so a checked write to another path of the module must go through without
// a call to check_cb.
const ds_watch k_watch[] = {{"/tmod/sec12", DS_WATCH_CHECK}};
const ds_module_desc k_desc = {.name = "tmod", .init = nullptr, .check = check_cb, .reload = nullptr,
                               .start = nullptr, .stop = nullptr, .table_count = 4, .tables = k_tables,
                               .watch_count = 1, .watches = k_watch};

std::vector<uint8_t> id_of(const char *path)
{
    std::vector<uint8_t> id(16);
    ds_calc_blob_id(path, id.data());
    return id;
}

class Blob : public DsTest {
protected:
    // The base class goes first because it empties the registry and opens the message bus.
    // Registering the module has to precede ds_modeling, which lays out its tables. The counters
    // are globals and would otherwise carry over from the test before.
    void SetUp() override
    {
        DsTest::SetUp();
        g_check_result = 0;
        g_check_calls = 0;
        g_saves = 0;
        g_notices.clear();
        ASSERT_NE(ds_register_module("tmod", &k_desc), nullptr);
        ASSERT_EQ(ds_modeling(), 0);
        ds_set_save_usr_cfg_hook(save_cb);
        msg_attach_handler(MSG_DS_CHANGE_NOTICE, notice_cb);
    }
    // Undoes the hooks before the base class closes the bus, so that no callback stays attached
    // for a later test.
    void TearDown() override
    {
        msg_detach_handler(MSG_DS_CHANGE_NOTICE, notice_cb);
        ds_set_save_usr_cfg_hook(nullptr);
        DsTest::TearDown();
    }
    uint8_t *entry(const char *path)
    {
        auto id = id_of(path);
        return ds_find_blob(ds_get_shm()->area, ds_get_shm()->size, id.data());
    }
    // Notices arrive through the bus on the loop; give them a moment.
    void settle() { run_for(50); }
};

TEST_F(Blob, LayoutPutsConfigurationFirst)
{
    // cfg: 40 + 36 + 36 + 92; lst: header 28 + 3 slots of 40. rt: 32; dyn: 28 + 2 * 40.
    EXPECT_EQ(ds_config_area_size(), 40u + 36 + 36 + 92 + 28 + 3 * 40);
    // With these sizes the configuration part comes to 352 bytes, and the run-time part adds 32 +
    // 108, which makes 492 in all.
    EXPECT_EQ(ds_get_shm()->size, ds_config_area_size() + 32 + 28 + 2 * 40);
    uint8_t *area = ds_get_shm()->area;
    EXPECT_EQ(entry("/tmod/sec12"), area);
    EXPECT_EQ(entry("/tmod/multi/a"), area + 40);
    EXPECT_EQ(entry("/tmod/multi/b"), area + 76);
    EXPECT_EQ(entry("/tmod/state"), area + ds_config_area_size());
    uint8_t *hdr = entry("/tmod/lst");
    ASSERT_NE(hdr, nullptr);
    EXPECT_EQ(DS_ENTRY_TYPE(hdr), (uint32_t)DS_ENTRY_LIST_HEADER);
    EXPECT_EQ(DS_ENTRY_LENGTH(hdr), 3u * 40);
    // Preallocated sections occupy the slots in order.
    EXPECT_EQ(entry("/tmod/lst_1"), hdr + 28);
    EXPECT_EQ(entry("/tmod/lst_3"), hdr + 28 + 80);
    EXPECT_EQ(ds_find_table("tmod", "lst")->section_count, 3u);
    EXPECT_EQ(entry("/tmod/multi"), nullptr);   // two segments: only the segment paths exist
}

TEST_F(Blob, ReadAndWriteCopyTheSmallerSize)
{
    uint8_t v[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(ds_write("/tmod/sec12", v, 12), 12);
    uint8_t four[4] = {0xa, 0xb, 0xc, 0xd};
    // A short write replaces the first 4 bytes and leaves bytes 4 to 11 as the previous write set
    // them. The section does not shrink: the read into 100 bytes still returns 12.
    EXPECT_EQ(ds_write("/tmod/sec12", four, 4), 4);
    uint8_t out[100] = {};
    EXPECT_EQ(ds_read("/tmod/sec12", out, sizeof out), 12);
    const uint8_t expect[12] = {0xa, 0xb, 0xc, 0xd, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(std::memcmp(out, expect, 12), 0);
    EXPECT_EQ(ds_read("/tmod/nothing", out, sizeof out), 0);
    EXPECT_EQ(ds_write("/tmod/nothing", v, 12), 0);
    EXPECT_EQ(ds_read(nullptr, out, 4), 0);
    settle();
    EXPECT_TRUE(g_notices.empty());   // plain writes never notify
}

TEST_F(Blob, AdvancedWriteFlags)
{
    // Each case states how many notices and saves one write must cause. A notice follows from the
    // flag alone, even for equal bytes, while a save also needs a changed value and a
    // configuration table.
    struct Case {
        const char *name;
        const char *path;
        bool change;
        uint32_t flags;
        int notices;
        int saves;
    } cases[] = {
        {"unchanged, notice", "/tmod/sec12", false, DS_FLAG_NOTIFY, 1, 0},
        {"unchanged, save only", "/tmod/sec12", false, DS_FLAG_SAVE, 0, 0},
        {"changed, save", "/tmod/sec12", true, DS_FLAG_SAVE, 0, 1},
        {"changed, plain", "/tmod/sec12", true, 0, 0, 0},
        {"changed, notice and save", "/tmod/sec12", true, DS_FLAG_NOTIFY | DS_FLAG_SAVE, 1, 1},
        {"run-time table never saves", "/tmod/state", true, DS_FLAG_SAVE, 0, 0},
    };
    for (auto &c : cases) {
        g_notices.clear();
        g_saves = 0;
        uint8_t cur[12] = {};
        // The read supplies the current bytes and the section's own size, 12 for sec12 and 4 for
        // state; bumping the first byte is then enough to make a changed write.
        int len = ds_read(c.path, cur, sizeof cur);
        if (c.change)
            cur[0]++;
        EXPECT_EQ(ds_advanced_write(c.path, cur, len, c.flags), len) << c.name;
        EXPECT_TRUE(g_notices.empty()) << c.name << ": handlers run on the loop, not in the writer";
        settle();
        EXPECT_EQ((int)g_notices.size(), c.notices) << c.name;
        EXPECT_EQ(g_saves, c.saves) << c.name;
        uint8_t back[12] = {};
        ds_read(c.path, back, sizeof back);
        EXPECT_EQ(std::memcmp(back, cur, len), 0) << c.name;
        if (c.notices) {
            ASSERT_EQ(g_notices[0].size(), 20u) << c.name;
            EXPECT_EQ(std::vector<uint8_t>(g_notices[0].begin() + 4, g_notices[0].end()), id_of(c.path)) << c.name;
        }
    }
}

TEST_F(Blob, ListSectionNoticeNamesTheTableToo)
{
    uint8_t v[10] = {7};
    EXPECT_EQ(ds_advanced_write("/tmod/lst_2", v, sizeof v, DS_FLAG_NOTIFY), 10);
    settle();
    ASSERT_EQ(g_notices.size(), 1u);
    // Two ids follow the count, 4 + 2 * 16 = 36 bytes: first the written section, then its table.
    ASSERT_EQ(g_notices[0].size(), 4u + 32);
    uint32_t count;
    std::memcpy(&count, g_notices[0].data(), 4);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(std::vector<uint8_t>(g_notices[0].begin() + 4, g_notices[0].begin() + 20), id_of("/tmod/lst_2"));
    EXPECT_EQ(std::vector<uint8_t>(g_notices[0].begin() + 20, g_notices[0].end()), id_of("/tmod/lst"));
}

TEST_F(Blob, CheckSeesTheCandidateAndCanRefuse)
{
    // Two fill values make the border between new and stored bytes visible: writing 5 over the
    // first 4 must show the callback four 5s and then eight 9s.
    uint8_t old[12] = {1, 1, 1, 1, 9, 9, 9, 9, 9, 9, 9, 9};
    ds_write("/tmod/sec12", old, 12);
    uint8_t v[4] = {5, 5, 5, 5};

    // A non-zero result refuses the write: it returns 0, the stored bytes stay as they were and no
    // notice goes out, although DS_FLAG_NOTIFY is set.
    g_check_result = -7;
    EXPECT_EQ(ds_advanced_write("/tmod/sec12", v, 4, DS_FLAG_CHECK | DS_FLAG_NOTIFY), 0);
    EXPECT_EQ(g_check_calls, 1);
    // A short write: the candidate holds the new bytes, then the stored rest.
    const uint8_t seen[12] = {5, 5, 5, 5, 9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(std::memcmp(g_check_seen, seen, 12), 0);
    uint8_t back[12];
    ds_read("/tmod/sec12", back, 12);
    EXPECT_EQ(std::memcmp(back, old, 12), 0);
    settle();
    EXPECT_TRUE(g_notices.empty());

    g_check_result = 0;
    EXPECT_EQ(ds_advanced_write("/tmod/sec12", v, 4, DS_FLAG_CHECK | DS_FLAG_NOTIFY), 4);
    ds_read("/tmod/sec12", back, 12);
    EXPECT_EQ(std::memcmp(back, seen, 12), 0);
    settle();
    EXPECT_EQ(g_notices.size(), 1u);

    // Paths nobody checks are written without asking.
    g_check_calls = 0;
    uint8_t s[4] = {3};
    EXPECT_EQ(ds_advanced_write("/tmod/state", s, 4, DS_FLAG_CHECK), 4);
    EXPECT_EQ(g_check_calls, 0);
}

TEST_F(Blob, ChangedListLookup)
{
    uint8_t ids[2][16];
    ds_calc_blob_id("/a/b", ids[0]);
    ds_calc_blob_id("/c/d", ids[1]);
    EXPECT_EQ(ds_path_in_changed_list(ids, 2, "/c/d"), 1);
    EXPECT_EQ(ds_path_in_changed_list(ids, 2, "/c/e"), 0);
    EXPECT_EQ(ds_path_in_changed_list(ids, 0, "/a/b"), 0);
}

TEST_F(Blob, RunTimeSectionsTakeAndGiveBackSlots)
{
    ds_table_node *t = ds_find_table("tmod", "dyn");
    ASSERT_NE(t, nullptr);
    ds_section_node *a = ds_alloc_section("alpha");
    ds_section_node *b = ds_alloc_section("beta");
    // Adding a section to the table is what gives it a slot in the laid-out blob. Slots are taken
    // from the front, so alpha starts 28 bytes after the header's start and beta 40 bytes further
    // on.
    ASSERT_EQ(ds_add_section(t, a), 0);
    ASSERT_EQ(ds_add_section(t, b), 0);
    uint8_t *hdr = entry("/tmod/dyn");
    EXPECT_EQ(entry("/tmod/alpha"), hdr + 28);
    EXPECT_EQ(entry("/tmod/beta"), hdr + 28 + 40);
    uint8_t v[10] = {42};
    EXPECT_EQ(ds_write("/tmod/alpha", v, 10), 10);

    ds_del_section(a);
    ds_free_section(a);
    EXPECT_EQ(entry("/tmod/alpha"), nullptr);
    uint8_t *slot = hdr + 28;
    EXPECT_EQ(slot[28], 0);   // value cleared
    // The emptied slot points back to the table's template segment, so it no longer refers to the
    // freed section's node.
    EXPECT_EQ(ds_segment_by_index(DS_ENTRY_SEGMENT(slot)), list_first_entry(&t->tmpl->segments, ds_segment_node, link));

    // The freed slot is reused by the next section.
    ds_section_node *c = ds_alloc_section("gamma");
    ASSERT_EQ(ds_add_section(t, c), 0);
    EXPECT_EQ(entry("/tmod/gamma"), slot);
    // The buffer still holds 42 from the write above, so a 0 afterwards shows that the read really
    // delivered the cleared value and that gamma did not inherit alpha's.
    EXPECT_EQ(ds_read("/tmod/gamma", v, 10), 10);
    EXPECT_EQ(v[0], 0);
}

// The entry a walk from the start of the blob meets first: what the index
// must answer.
uint8_t *walk(const char *path)
{
    auto id = id_of(path);
    uint8_t *area = ds_get_shm()->area;
    uint32_t size = ds_get_shm()->size;
    for (uint32_t off = 0; off + DS_ENTRY_HEADER <= size; off += ds_entry_span(area + off)) {
        if (std::memcmp(area + off, id.data(), 16) == 0)
            return area + off;
    }
    return nullptr;
}

TEST_F(Blob, IndexAnswersAsTheWalkAfterAddsAndRemoves)
{
    ds_table_node *dyn = ds_find_table("tmod", "dyn");
    ds_table_node *lst = ds_find_table("tmod", "lst");
    ASSERT_NE(dyn, nullptr);
    ASSERT_NE(lst, nullptr);
    struct Name {
        const char *path;
        bool present;   // after the steps below
    } names[] = {
        {"/tmod/sec12", true}, {"/tmod/multi/a", true}, {"/tmod/multi/b", true}, {"/tmod/big", true},
        {"/tmod/state", true}, {"/tmod/lst", true},     {"/tmod/dyn", true},     {"/tmod/lst_1", true},
        {"/tmod/lst_3", true}, {"/tmod/lst_2", false},  {"/tmod/one", false},    {"/tmod/two", true},
        {"/tmod/three", true}, {"/tmod/one_again", false}, {"/tmod/multi", false}, {"/tmod/nothing", false},
        {"", false},           {"/", false},
    };
    // Compares addresses, so an index entry pointing at the wrong place fails too. Both sides may
    // be null together, which is why presence is checked separately at the end.
    auto check = [&](const char *step) {
        for (const Name &n : names)
            EXPECT_EQ(entry(n.path), walk(n.path)) << step << ": " << n.path;
    };
    check("as laid out");

    ds_section_node *one = ds_alloc_section("one");
    ds_section_node *two = ds_alloc_section("two");
    ASSERT_EQ(ds_add_section(dyn, one), 0);
    ASSERT_EQ(ds_add_section(dyn, two), 0);
    check("two added");
    ASSERT_NE(entry("/tmod/one"), nullptr);
    uint8_t v[10] = {7};
    EXPECT_EQ(ds_write("/tmod/two", v, sizeof v), 10);

    // A table full: the third section gets no slot, so no entry.
    ds_section_node *extra = ds_alloc_section("one_again");
    // Adding beyond the limit of 2 still returns 0; the lack of a slot shows only in the missing
    // entry.
    ASSERT_EQ(ds_add_section(dyn, extra), 0);
    EXPECT_EQ(entry("/tmod/one_again"), nullptr);
    ds_del_section(extra);
    ds_free_section(extra);

    // Removed, then its slot given to another name; a preallocated one goes too.
    ds_del_section(one);
    ds_free_section(one);
    check("one removed");
    ds_section_node *three = ds_alloc_section("three");
    ASSERT_EQ(ds_add_section(dyn, three), 0);
    ds_section_node *lst2 = ds_find_section_node(lst, "lst_2");
    ASSERT_NE(lst2, nullptr);
    ds_del_section(lst2);
    ds_free_section(lst2);
    check("three added, lst_2 removed");

    for (const Name &n : names)
        EXPECT_EQ(entry(n.path) != nullptr, n.present) << n.path;
    uint8_t out[10] = {};
    EXPECT_EQ(ds_read("/tmod/two", out, sizeof out), 10);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(ds_read("/tmod/one", out, sizeof out), 0);
    EXPECT_EQ(ds_read("/tmod/three", out, sizeof out), 10);
}

TEST_F(Blob, ReadManyTakesEachPathAsReadDoes)
{
    uint8_t v[12] = {1, 2, 3};
    ASSERT_EQ(ds_write("/tmod/sec12", v, sizeof v), 12);
    uint8_t a[12] = {}, b[4] = {}, c[8] = {0x55};
    // The 99 in got is a marker: a miss must overwrite it with 0. The result counts the items that
    // were read, here 2 of 5, and a miss in between does not stop the later ones.
    ds_read_item items[] = {
        {.path = "/tmod/sec12", .buf = a, .size = sizeof a, .got = 99},
        {.path = "/tmod/nothing", .buf = c, .size = sizeof c, .got = 99},
        {.path = "/tmod/sec12", .buf = b, .size = sizeof b, .got = 99},
        {.path = "/tmod/lst", .buf = c, .size = sizeof c, .got = 99},   // a header has no value
        {.path = nullptr, .buf = c, .size = sizeof c, .got = 99},
    };
    EXPECT_EQ(ds_read_many(items, 5), 2);
    const uint32_t got[] = {12, 0, 4, 0, 0};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(items[i].got, got[i]) << i;
    EXPECT_EQ(std::memcmp(a, v, 12), 0);
    EXPECT_EQ(b[2], 3);
    EXPECT_EQ(c[0], 0x55);   // untouched by the misses
    EXPECT_EQ(ds_read_many(nullptr, 3), 0);
}

} // namespace

namespace {

// The process attaches to its laid-out blob a second time (a new mapping of
// the same segment): lookups answer in the new mapping, and run-time
// sections still come and go.
TEST_F(Blob, LookupsFollowASecondAttachOfTheBlob)
{
    uint8_t *first = ds_get_shm()->area;
    // Kept as an offset because the second mapping may have another address; big lies at 40 + 36 +
    // 36 = 112 bytes.
    const ptrdiff_t at = walk("/tmod/big") - first;
    ASSERT_NE(ds_create_shm(0), nullptr);
    uint8_t *area = ds_get_shm()->area;
    EXPECT_EQ(entry("/tmod/big"), area + at);
    ds_section_node *s = ds_alloc_section("late");
    ASSERT_EQ(ds_add_section(ds_find_table("tmod", "dyn"), s), 0);
    EXPECT_EQ(entry("/tmod/late"), walk("/tmod/late"));
    ASSERT_NE(entry("/tmod/late"), nullptr);
    ds_del_section(s);
    ds_free_section(s);
    EXPECT_EQ(entry("/tmod/late"), nullptr);
    // A section laid out before the second attach (its value in the first mapping).
    ds_section_node *early = ds_find_section_node(ds_find_table("tmod", "lst"), "lst_2");
    ASSERT_NE(early, nullptr);
    ds_del_section(early);
    ds_free_section(early);
    EXPECT_EQ(entry("/tmod/lst_2"), nullptr);
    EXPECT_EQ(entry("/tmod/lst_3"), walk("/tmod/lst_3"));
}

} // namespace

namespace {

// More sections than the data store remembers path ids for: every path's
// read and write must land on its own section whichever paths shared a
// remembered slot before it, and paths too long to be remembered, or empty,
// read as any other miss (the empty one is not the id of a free slot).
const ds_table_desc k_wide_tables[] = {{"wide", DS_ATTR_LIST_DYNAMIC, DS_TABLE_PREALLOC, 600, 1, k_item}};
const ds_module_desc k_wide = {.name = "tmod", .init = nullptr, .check = nullptr, .reload = nullptr,
                               .start = nullptr, .stop = nullptr, .table_count = 1, .tables = k_wide_tables,
                               .watch_count = 0, .watches = nullptr};

class WideBlob : public DsTest {
protected:
    void SetUp() override
    {
        DsTest::SetUp();
        ASSERT_NE(ds_register_module("tmod", &k_wide), nullptr);
        ASSERT_EQ(ds_modeling(), 0);
    }
};

TEST_F(WideBlob, EveryPathReadsItsOwnSectionAcrossRememberedIds)
{
    auto path = [](int i) { return "/tmod/wide_" + std::to_string(i); };
    // Each section stores its own number in its first 4 bytes, so a read that lands on the wrong
    // section is noticed: wide_8 giving 1 would fail.
    for (int i = 1; i <= 600; i++) {
        uint8_t v[10] = {};
        std::memcpy(v, &i, sizeof i);
        ASSERT_EQ(ds_write(path(i).c_str(), v, sizeof v), 10) << i;
    }
    // Forwards, backwards and in strides, so that paths sharing a slot
    // follow one another in every order.
    std::vector<int> order;
    for (int i = 1; i <= 600; i++)
        order.push_back(i);
    for (int i = 600; i >= 1; i--)
        order.push_back(i);
    // Stride 7 from starts 1 to 7 visits each number once: 1, 8, 15 and so on, then 2, 9, 16. With
    // the two runs before it that makes 1800 reads.
    for (int s = 0; s < 7; s++)
        for (int i = 1 + s; i <= 600; i += 7)
            order.push_back(i);
    for (int i : order) {
        uint8_t out[10] = {};
        ASSERT_EQ(ds_read(path(i).c_str(), out, sizeof out), 10) << i;
        int got = 0;
        std::memcpy(&got, out, sizeof got);
        ASSERT_EQ(got, i) << path(i);
    }
    // Near misses: numbers just outside 1 to 600, and a long path that starts with the existing
    // /tmod/wide_1, so cutting it short would wrongly find a section.
    const std::string missing[] = {"", "/", "/tmod/wide_0", "/tmod/wide_601",
                                   "/tmod/" + std::string(120, 'x'), "/tmod/wide_1" + std::string(100, '0')};
    for (int round = 0; round < 2; round++) {
        for (const std::string &m : missing) {
            uint8_t out[10] = {0x5a};
            EXPECT_EQ(ds_read(m.c_str(), out, sizeof out), 0) << m;
            EXPECT_EQ(out[0], 0x5a) << m;
        }
    }
    uint8_t again[10] = {};
    EXPECT_EQ(ds_read(path(1).c_str(), again, sizeof again), 10);
    EXPECT_EQ(again[0], 1);
}

} // namespace
