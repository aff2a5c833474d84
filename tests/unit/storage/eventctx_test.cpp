// The event context on a small card, the store's picture and event calls,
// the MP4 file name and the disk reference.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "card_fixture.h"
#include "platform/orva_time.h"
#include "storage/card/stg_disk.h"
#include "storage/card/stg_eventctx.h"
#include "storage/card/stg_mod.h"

namespace {

// Feeds the event context blocks of one second and checks how it groups them into entries. A block
// opens or extends an entry, a split or an end moves the finished one to a queue, and
// EventCtx_Sync writes to the index on the card, where written() reads it back. Later tests store
// pictures and events directly and use the StgMod calls on them, then check when the disk counts
// as available. The context, the index and g_pics are global, so the fixture rebuilds them for
// each test. T0 is midnight on 1 January 2027.
const uint32_t T0 = 1798761600;
std::vector<uint32_t> g_pics;   // start times the picture hook saw

// The hook is a plain function pointer and cannot carry a capture, which is why the times go into
// a global.
int pic_hook(event_entry *e)
{
    g_pics.push_back(e->start_time);
    return 0;
}

class EventCtxTest : public CardTest {
protected:
    // The order matters: the card has to exist before its index is built, and a current file has
    // to be chosen before events are written. File 0 is the one written() looks at.
    void SetUp() override
    {
        CardTest::SetUp();
        make_card(2, 16);
        ASSERT_EQ(StgMod_BuildMemIdx(), 0);
        ASSERT_EQ(IndxMem_SetCurrFileId(0), 0);
        static const uint8_t mac[6] = {2, 0, 0, 0, 0, 7};
        ASSERT_EQ(EventCtx_Init(mac), 0);
        EventCtx_SetPicHook(pic_hook);
        g_pics.clear();
    }
    // The hook and the context go before the base fixture takes away the card beneath them.
    void TearDown() override
    {
        EventCtx_SetPicHook(nullptr);
        EventCtx_Deinit();
        CardTest::TearDown();
    }
    // Blocks of one second each from `start`.
    void blocks(uint32_t start, uint32_t count, bool det, bool timed, std::vector<int> types = {})
    {
        // One flag for each type number. With no types given all flags stay 0, which is a
        // detection without a known kind.
        uint8_t kinds[EVENT_CTX_TYPES] = {};
        for (int t : types)
            kinds[t] = 1;
        for (uint32_t i = 0; i < count; i++)
            ASSERT_EQ(EventCtx_EventProcess(start + i, start + i, det, timed, kinds), 0);
    }
    std::vector<event_entry> written()
    {
        IndxMem *m = IndxMem_Get();
        std::vector<event_entry> out(m->files[0].event_nums);
        // An empty index is not read at all. The check inside is an EXPECT because ASSERT cannot
        // be used in a function that returns a value.
        if (!out.empty()) {
            EXPECT_EQ(Sys01Index_Read(m->fd_main, 0, (uint32_t)out.size(), out.data()), 0);
        }
        return out;
    }
};

TEST_F(EventCtxTest, LongDetectionSplitsAt180s)
{
    // Nothing is open yet, so one detection entry would start. This only asks; the blocks below do
    // the opening.
    EXPECT_EQ(EventCtx_NewEventCnt(T0, T0, 1, 0), 1);
    blocks(T0, 400, true, false);
    // Closes the third entry, which is still short of 180 s; the first two were closed by the
    // split.
    EventCtx_EventEnd();
    ASSERT_EQ(EventCtx_Sync(), 0);
    std::vector<event_entry> e = written();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].start_time, T0);
    EXPECT_EQ(e[0].end_time, T0 + 180);
    // The new entry starts on the second where the old one ended, so neighbours share T0 + 180 and
    // no time is lost between them.
    EXPECT_EQ(e[1].start_time, T0 + 180);
    EXPECT_EQ(e[1].end_time, T0 + 360);
    EXPECT_EQ(e[2].start_time, T0 + 360);
    EXPECT_EQ(e[2].end_time, T0 + 399);
    // A split also asks for a picture, so there is one for each entry and not one for the whole
    // detection.
    EXPECT_EQ(g_pics, (std::vector<uint32_t>{T0, T0 + 180, T0 + 360}));
    for (const event_entry &x : e) {
        // The mask holds type n at bit n - 1, so type 2 is 1 << 1.
        EXPECT_EQ(x.event_mask, 1ull << 1);   // no kinds: type 2
        EXPECT_EQ(x.timed, 0);
        EXPECT_EQ(x.mac[5], 7);
    }
}

TEST_F(EventCtxTest, GapOfFourKeepsFiveSplits)
{
    struct Case {
        uint32_t gap;
        int entries;
    } cases[] = {{4, 1}, {5, 2}};
    for (const Case &c : cases) {
        EventCtx_Reset();
        blocks(T0, 3, true, false, {3});
        // The last block was at T0 + 2. A gap of 4 puts the next at T0 + 6 and extends the entry;
        // a gap of 5 puts it at T0 + 7 and starts another.
        uint32_t next = T0 + 2 + c.gap;
        EXPECT_EQ(EventCtx_NewEventCnt(next, next, 1, 0), c.entries - 1) << c.gap;
        blocks(next, 3, true, false, {7});
        event_entry d;
        ASSERT_EQ(EventCtx_PeekOpen(0, &d), 1);
        if (c.entries == 1)
            EXPECT_EQ(d.event_mask, (1ull << 2) | (1ull << 6));
        else
            EXPECT_EQ(d.start_time, next);
        // Only the split puts a finished entry in the queue; the open one is not counted.
        EXPECT_EQ(EventCtx_QueueCount(), (uint32_t)c.entries - 1) << c.gap;
    }
}

TEST_F(EventCtxTest, TimedSlotRewrittenBySync)
{
    blocks(T0, 5, false, true);
    // Sync also writes an entry that is still open, since EventEnd was not called. It must
    // remember the slot, so that the next sync updates it.
    ASSERT_EQ(EventCtx_Sync(), 0);
    std::vector<event_entry> e = written();
    ASSERT_EQ(e.size(), 1u);
    uint32_t seq = e[0].seq;
    EXPECT_EQ(e[0].end_time, T0 + 4);
    blocks(T0 + 5, 5, false, true);
    ASSERT_EQ(EventCtx_Sync(), 0);
    e = written();
    ASSERT_EQ(e.size(), 1u);
    // The same seq and still a single entry show that the slot was rewritten, not added to. Only
    // the end moved, from T0 + 4 to T0 + 9.
    EXPECT_EQ(e[0].seq, seq);
    EXPECT_EQ(e[0].end_time, T0 + 9);
    EXPECT_EQ(e[0].timed, 1);
    EXPECT_EQ(e[0].event_mask, 0u);
}

TEST_F(EventCtxTest, QueueOfTwentyLosesTheNext)
{
    // Every block 10 s after the one before: each ends an entry.
    for (uint32_t i = 0; i < 22; i++)
        blocks(T0 + 10 * i, 1, true, false);
    // The 22 blocks close 21 entries and leave the last one open. The queue holds 20, so one is
    // dropped and logged.
    EXPECT_EQ(EventCtx_QueueCount(), 20u);
    EXPECT_EQ(count_logs("[STM]add event fail!"), 1);
}

TEST_F(EventCtxTest, NewEventCountOfBothKinds)
{
    // Detection and timed recording are counted apart, so starting both gives 2.
    EXPECT_EQ(EventCtx_NewEventCnt(T0, T0, 1, 1), 2);
    blocks(T0, 1, true, true);
    EXPECT_EQ(EventCtx_NewEventCnt(T0 + 1, T0 + 1, 1, 1), 0);
    // The last block was at T0, so 6 s have passed and both kinds would start anew.
    EXPECT_EQ(EventCtx_NewEventCnt(T0 + 6, T0 + 6, 1, 1), 2);
    EXPECT_EQ(EventCtx_NewEventCnt(T0 + 1, T0 + 1, 0, 0), 0);
}

TEST_F(EventCtxTest, TypeStatesExpire)
{
    EventCtx_ClearTypeStates();
    uint8_t out[EVENT_CTX_TYPES];
    EventCtx_SetTypeState(5, 1);
    EventCtx_SetTypeState(10, 0);   // recorded as type 18
    EventCtx_GetActiveTypes(out);
    EXPECT_EQ(out[5], 1);
    EXPECT_EQ(out[18], 1);
    EXPECT_EQ(out[10], 0);
    // Taken after the states were set, so at now + 41 each of them is at least 41 s old. Passing
    // the time in saves real waiting.
    uint32_t now = get_sys_uptime();
    EventCtx_ExpireTypeStates(now + 41);   // state 1 gone, state 3 kept
    EventCtx_GetActiveTypes(out);
    EXPECT_EQ(out[5], 0);
    EXPECT_EQ(out[18], 1);
    EventCtx_ExpireTypeStates(now + 61);
    EventCtx_GetActiveTypes(out);
    EXPECT_EQ(out[18], 1);   // none active: the last type
    EXPECT_EQ(out[5], 0);
    EventCtx_SetTypeState(10, 2);   // clears 17 and 18
    EventCtx_ExpireTypeStates(now + 200);
    // Type 18 was cleared, so it no longer serves as the last type, and type 10 is still reported
    // 200 s on.
    EventCtx_GetActiveTypes(out);
    EXPECT_EQ(out[10], 1);
    EXPECT_EQ(out[18], 0);
    EventCtx_ClearTypeStates();
}

// ------------------------------------------------------------- StgMod

TEST_F(EventCtxTest, PictureBufferRoundsUpTo16)
{
    // The buffer is always larger than the picture, even when the length is a multiple of 16: 1000
    // becomes 1008, and 1008 becomes 1024. r.len keeps the true length.
    for (uint32_t len : {1000u, 1008u}) {
        // Pictures are looked up by start time, so adding len keeps the two events apart.
        event_entry e = new_event(0, T0 + len, T0 + len + 10);
        std::vector<uint8_t> jpeg(len);
        for (uint32_t i = 0; i < len; i++)
            jpeg[i] = (uint8_t)(i * 13);
        ASSERT_EQ(IndxMem_WritePic(&e, jpeg.data(), len), 0);
        ASSERT_EQ(IndxMem_WriteEvent(&e), 0);
        StgPicResult r;
        ASSERT_EQ(StgMod_ReadPic(T0 + len, &r), 0);
        EXPECT_EQ(r.len, len);
        EXPECT_EQ(std::vector<uint8_t>(r.buf, r.buf + r.len), jpeg);
        char want[64];
        snprintf(want, sizeof want, "buf_size(%u)", len == 1000 ? 1008u : 1024u);
        EXPECT_GE(count_logs(want), 1);
        // The caller owns the buffer and releases it with free().
        free(r.buf);
    }
    StgPicResult r;
    EXPECT_EQ(StgMod_ReadPic(T0 + 5, &r), -1);
    // r was not initialised here, so the null must come from the failed call itself.
    EXPECT_EQ(r.buf, nullptr);
}

TEST_F(EventCtxTest, ModifyEventZeroMaskIsOne)
{
    event_entry e = new_event(0, T0, T0 + 10);
    std::vector<uint8_t> jpeg(100, 0xAB);
    ASSERT_EQ(IndxMem_WritePic(&e, jpeg.data(), 100), 0);
    ASSERT_EQ(IndxMem_WriteEvent(&e), 0);
    ASSERT_EQ(StgMod_ModifyEvent(T0, 0), 0);
    IndxMem *m = IndxMem_Get();
    // The change has to reach both copies of the index, main and backup.
    for (int fd : {m->fd_main, m->fd_backup}) {
        event_entry back;
        ASSERT_EQ(Sys01Index_Read(fd, 0, 1, &back), 0);
        EXPECT_EQ(back.event_mask, 1u);
    }
    // No event starts at this second, so there is nothing to change.
    EXPECT_EQ(StgMod_ModifyEvent(T0 + 1, 4), -1);
}

TEST_F(EventCtxTest, FileName)
{
    char buf[128];
    // 3723 s is 1 h 2 min 3 s, hence 010203 in the name. The file number is padded to five digits.
    ASSERT_EQ(StgMod_MakeMp4FileName(7, T0 + 3723, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/tmp/mnt/harddisk_1/20270101_010203_zt00007.mp4");
    EXPECT_EQ(StgMod_MakeMp4FileName(-1, T0, buf, sizeof buf), -1);
    EXPECT_EQ(StgMod_MakeMp4FileName(1, T0, nullptr, 10), -1);
}

TEST_F(EventCtxTest, AvailabilityAndReference)
{
    EXPECT_EQ(StgDisk_IsAvailable(), -1);   // not initialised
    ASSERT_EQ(StgDisk_Init(), 0);
    StgDisk_SetMode(0);
    StgDisk_SetStatus(STM_DISK_NORMAL);
    // Mode 0 makes the disk unavailable even when its status is normal.
    EXPECT_EQ(StgDisk_IsAvailable(), -1);
    StgDisk_SetMode(1);
    EXPECT_EQ(StgDisk_IsAvailable(), 0);
    StgDisk_SetStatus(STM_DISK_FULL);
    // A full disk still counts as available; a formatting one does not.
    EXPECT_EQ(StgDisk_IsAvailable(), 0);
    StgDisk_SetStatus(STM_DISK_FORMATTING);
    EXPECT_EQ(StgDisk_IsAvailable(), -1);
    EXPECT_EQ(count_logs("[STM]SD status(5)!"), 1);

    EXPECT_EQ(StgDisk_WaitDiskFree(1), 0);
    StgDisk_RefTake();
    std::thread t([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        StgDisk_RefRelease();
    });
    // The other thread lets go after 100 ms, before the wait of 5 runs out, so the result is 0.
    // With a wait of 0 and the reference still held it is 1.
    EXPECT_EQ(StgDisk_WaitDiskFree(5), 0);
    t.join();
    StgDisk_RefTake();
    EXPECT_EQ(StgDisk_WaitDiskFree(0), 1);
    StgDisk_RefRelease();
    StgDisk_RefRelease();   // not below 0
    // Without this floor an extra release would leave a negative count and hide the next user.
    EXPECT_EQ(StgDisk_RefCount(), 0);
    StgDisk_Exit();
}

TEST_F(EventCtxTest, WriteRefusesWithoutCardOrBlock)
{
    EXPECT_EQ(StgMod_Write(nullptr, nullptr), -1);
    RecGopBlock v{};
    // The block itself is accepted here, so the call gets as far as the disk check and fails
    // there.
    EXPECT_EQ(StgMod_Write(&v, nullptr), -1);   // disk manager not up
    EXPECT_GE(count_logs("[STM]disk is no available!"), 1);
}

} // namespace
