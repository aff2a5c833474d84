// The storage-context pool, the entry caches and the open-event table.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "storage/card/stg_layout.h"
#include "storage/card/stm_disk_table.h"
#include "storage/card/stm_v1_pool.h"
#include "storage/card/stm_v1_crossline.h"

namespace {

// Taking an id and allocating its context are separate steps: stm_get_free_id marks the id as
// taken by itself, and alloc_stm_file then makes room for it. The array starts with 64 places and
// grows only when an allocated id lies beyond them.
TEST(V1Pool, IdsTheHintAndTheArrayGrowth)
{
    ASSERT_EQ(init_stm_files_structure(), 0);
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(stm_get_free_id(), i);
    free_stm_file(5);   // hint 10 -> 5
    EXPECT_EQ(stm_get_free_id(), 5);
    // Ids 6 to 9 are still taken, so the search that starts at the lowered hint passes over them
    // and ends at 10.
    EXPECT_EQ(stm_get_free_id(), 10);
    EXPECT_EQ(stm_pool_capacity(), 64u);
    // Places run from 0 to 63, so 64 is the smallest id that forces growth.
    ASSERT_EQ(alloc_stm_file(64), 0);
    EXPECT_EQ(stm_pool_capacity(), 128u);
    EXPECT_EQ(alloc_stm_file(1024), -1);
    EXPECT_EQ(alloc_stm_file(-1), -1);
    // Every id up to 1023, then none.
    int last = -1, id;
    while ((id = stm_get_free_id()) >= 0)
        last = id;
    EXPECT_EQ(last, 1023);
    ASSERT_EQ(alloc_stm_file(1023), 0);
    EXPECT_EQ(stm_pool_capacity(), 1024u);
    stm_v1_file *f = stm_get_file(1023);
    ASSERT_NE(f, nullptr);
    // An unused context holds disk 255 and descriptor -1 instead of zeros, because 0 is a valid
    // descriptor.
    EXPECT_EQ(f->disk_id, 255u);
    EXPECT_EQ(f->index_fd, -1);
    deinit_stm_files_structure();
    EXPECT_EQ(alloc_stm_file(3), -1);   // no pool
}

int g_prepare = 0, g_write = 0;
int prepare_op(void *, void *) { return ++g_prepare, 0; }
int write_op(void *, void *) { return ++g_write, 0; }

// Type 2 is used because its cache holds a single node: the second request already finds it full,
// where type 0 would need 121 requests.
TEST(V1Pool, EntryCacheFlushesWhenFullAndCapacitiesFollowTheRows)
{
    EXPECT_EQ(stm_entry_cache_capacity(0), 120u);
    EXPECT_EQ(stm_entry_cache_capacity(2), 1u);
    ASSERT_EQ(stm_entry_cache_alloc(1, 2), 0);
    stm_type_ops ops;
    memset(&ops, 0, sizeof ops);
    // A flush calls slot 20 to prepare and slot 6 to write; the stubs only count these calls.
    ops.op[20] = prepare_op;
    ops.op[6] = write_op;
    // The rows are shared by the whole process, so the real one is copied by value here and put
    // back before the test ends.
    stm_type_ops saved = *stm_get_storage_type_ops(2);
    stm_set_storage_type_ops(2, &ops);
    stm_v1_file ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.channel = 1;
    ctx.type = 2;
    stm_entry_node *a = get_usable_entry_node_from_cache(&ctx);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->entry.magic, 0x7777);
    EXPECT_EQ(g_write, 0);
    // Full: the flush runs (prepare, then write), frees nothing: none.
    EXPECT_EQ(get_usable_entry_node_from_cache(&ctx), nullptr);
    EXPECT_EQ(g_prepare, 1);
    EXPECT_EQ(g_write, 1);
    stm_entry_cache_put(1, 2, a);
    EXPECT_EQ(stm_entry_cache_used(1, 2), 0u);
    EXPECT_NE(get_usable_entry_node_from_cache(&ctx), nullptr);
    stm_set_storage_type_ops(2, &saved);
    stm_entry_cache_free(1, 2);
    EXPECT_EQ(get_usable_entry_node_from_cache(&ctx), nullptr);
}

TEST(V1Pool, EntryCacheListsStayLinked)
{
    ASSERT_EQ(stm_entry_cache_alloc(0, 0), 0);
    stm_v1_file ctx;
    // Zeroing also selects channel 0 and type 0, the cache allocated above.
    memset(&ctx, 0, sizeof ctx);
    std::vector<stm_entry_node *> got;
    for (int i = 0; i < 120; i++) {
        stm_entry_node *n = get_usable_entry_node_from_cache(&ctx);
        ASSERT_NE(n, nullptr) << i;
        got.push_back(n);
    }
    EXPECT_EQ(stm_entry_cache_used(0, 0), 120u);
    // Put back every other node, then take them again.
    for (size_t i = 0; i < got.size(); i += 2)
        stm_entry_cache_put(0, 0, got[i]);
    // Indexes 0, 2, ... 118 went back, which is 60 of the 120 nodes.
    EXPECT_EQ(stm_entry_cache_used(0, 0), 60u);
    // These requests use up exactly the returned nodes, so a link lost while unlinking scattered
    // nodes would show as an early null.
    for (int i = 0; i < 60; i++)
        ASSERT_NE(get_usable_entry_node_from_cache(&ctx), nullptr) << i;
    stm_entry_cache_release_all(0, 0);
    EXPECT_EQ(stm_entry_cache_used(0, 0), 0u);
    stm_entry_cache_free(0, 0);
}

TEST(V1Pool, OpenEventTable)
{
    ASSERT_EQ(stm_entry_cache_alloc(0, 0), 0);
    stm_entry_node *n = stm_entry_cache_node(0, 0, 3);
    ASSERT_NE(n, nullptr);
    // The table is keyed by the pair (86, 1) and only points at the node, which still belongs to
    // the cache of channel 0.
    stm_open_event_set(86, 1, n);
    EXPECT_EQ(stm_open_event_get(86, 1), n);
    stm_open_event_close(87, 1);   // no effect
    stm_open_event_close(86, 2);   // no effect
    EXPECT_EQ(stm_open_event_get(86, 1), n);
    EXPECT_EQ(n->closed, 0);
    // Closing does two things: it drops the table's pointer and sets the node's closed mark.
    stm_open_event_close_all(1);
    EXPECT_EQ(stm_open_event_get(86, 1), nullptr);
    EXPECT_EQ(n->closed, 1);
    // With 120 nodes the last valid index is 119.
    EXPECT_EQ(stm_entry_cache_node(0, 0, 120), nullptr);
    stm_entry_cache_free(0, 0);
}

} // namespace

namespace {

TEST(V1Pool, HandlerRows)
{
    stm_type_ops saved[4];
    for (int t = 0; t < 4; t++)
        saved[t] = *stm_get_storage_type_ops(t);
    stm_v1_install_type_ops();
    const stm_type_ops *cross = stm_get_storage_type_ops(2);
    uint32_t n = 2048;
    ASSERT_NE(cross->op[14], nullptr);
    cross->op[14](nullptr, &n);
    EXPECT_EQ(n, 512u);
    EXPECT_EQ(cross->op[9], nullptr);   // crossline has no entry cache
    const stm_type_ops *msg = stm_get_storage_type_ops(3);
    // The handler works in place: 1500000 is about 1.43 times 1048576, so v[0] is raised to two
    // whole units, 2097152.
    uint32_t v[2] = {1500000, 1048576};
    msg->op[16](nullptr, v);
    EXPECT_EQ(v[0], 2u * 1048576);
    EXPECT_EQ(msg->op[18](nullptr, nullptr), 1);
    EXPECT_EQ(msg->op[19](nullptr, nullptr), 1);
    EXPECT_EQ(stm_get_storage_type_ops(0)->op[19], nullptr);
    // Slot 0 of video closes the channel's open events.
    ASSERT_EQ(stm_entry_cache_alloc(1, 0), 0);
    stm_entry_node *node = stm_entry_cache_node(1, 0, 0);
    stm_open_event_set(5, 1, node);
    // The channel number travels as the pointer value itself, not as an address to read from.
    stm_get_storage_type_ops(0)->op[0](nullptr, (void *)(uintptr_t)1);
    EXPECT_EQ(stm_open_event_get(5, 1), nullptr);
    EXPECT_EQ(node->closed, 1);
    stm_entry_cache_free(1, 0);
    // Slot 0 of crossline blanks the channel's pending entry.
    stm_v1_entry *pending = stm_crossline_entry(1);
    ASSERT_NE(pending, nullptr);
    // Values that differ from a blank entry are set first, so the checks below prove that the
    // handler did the blanking.
    pending->magic = 0;
    pending->length = 99;
    cross->op[0](nullptr, (void *)(uintptr_t)1);
    EXPECT_EQ(pending->magic, STM_EVENT_MAGIC_BLANK);
    EXPECT_EQ(pending->length, 0u);
    EXPECT_EQ(stm_get_storage_type_ops(7)->op[0], nullptr);
    for (int t = 0; t < 4; t++)
        stm_set_storage_type_ops(t, &saved[t]);
}

} // namespace
