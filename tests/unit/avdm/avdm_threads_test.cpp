// Writers and readers on threads of their own, as the capture threads and the
// streaming servers run them: every unit a reader holds stays intact, frames
// come in order, and stopping the buffers under polling readers is safe.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/bytes.h"
#include "tests/unit/avdm/avdm_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Waker {
    std::mutex m;
    std::condition_variable cv;
    uint64_t n = 0;
};

void wake(void *arg)
{
    auto *w = static_cast<Waker *>(arg);
    {
        std::lock_guard<std::mutex> l(w->m);
        w->n++;
    }
    w->cv.notify_one();
}

// Waits for a wake-up after `*seen`, at most 5 ms.
void wait_wake(Waker *w, uint64_t *seen)
{
    std::unique_lock<std::mutex> l(w->m);
    w->cv.wait_for(l, std::chrono::milliseconds(5), [&] { return w->n != *seen; });
    *seen = w->n;
}

struct Tally {
    std::atomic<int> units{0};
    std::atomic<int> blocks{0};
    std::atomic<int> overwritten{0};
    std::atomic<int> corrupt{0};
    std::atomic<int> out_of_order{0};
    std::atomic<int> not_running{0};
};

bool block_intact(const AvdmBlockDesc &d, int64_t *last)
{
    uint32_t off = 0;
    for (uint32_t u = 0; u < d.unit_count; u++) {
        AvdmUnitHeader h;
        if (avdm_unit_header_read(d.data + off, d.bytes - off, &h) != 0)
            return false;
        AvdmUnitDesc ud{.data = d.data + off, .size = h.length + 24, .pts = h.pts, .time = 0, .reserved = {0, 0}};
        int64_t s = AvdmTest::check_unit(ud);
        if (s < 0 || s <= *last)
            return false;
        *last = s;
        off += (h.length + 27u) & ~3u;
    }
    return off == d.bytes;
}

// Readers use what they are given until `draining`; from then on they only
// call in, as a stopped stream's pool is gone whatever a reader holds.
struct Phase {
    std::atomic<bool> draining{false};
    std::atomic<bool> stop{false};
    std::atomic<int> acks{0};   // readers that saw `draining`
};

// True from `draining` on; the first time, the reader says so.
bool drained(Phase *ph, bool *acked)
{
    if (!ph->draining.load())
        return false;
    if (!*acked) {
        *acked = true;
        ph->acks++;
    }
    return true;
}

void unit_reader(int index, Waker *w, Phase *ph, Tally *t)
{
    AvdmUnitCursor cur{};
    AvdmUnitDesc d{};
    uint64_t seen = 0;
    int64_t last = -1;
    bool acked = false;
    while (!ph->stop.load()) {
        drained(ph, &acked);
        int r;
        while ((r = avdm_attach_next_unit(index, &cur, &d)) == 0 || r == AVDM_EOVERWRITTEN) {
            if (r == AVDM_EOVERWRITTEN)
                t->overwritten++;
            t->units++;
            if (drained(ph, &acked))
                continue;
            int64_t s = AvdmTest::check_unit(d);
            if (s < 0)
                t->corrupt++;
            else if (s <= last)
                t->out_of_order++;
            last = s;
        }
        if (r == AVDM_ENOTRUN)
            t->not_running++;
        wait_wake(w, &seen);
    }
    avdm_detach_unit(index, &cur);
}

void block_reader(int index, Waker *w, Phase *ph, Tally *t)
{
    AvdmBlockCursor cur{};
    AvdmBlockDesc d{};
    uint64_t seen = 0;
    int64_t last = -1;
    bool acked = false;
    while (!ph->stop.load()) {
        drained(ph, &acked);
        int r;
        while ((r = avdm_attach_next_block(index, &cur, &d)) == 0 || r == AVDM_EOVERWRITTEN) {
            if (r == AVDM_EOVERWRITTEN)
                t->overwritten++;
            t->blocks++;
            if (!drained(ph, &acked) && !block_intact(d, &last))
                t->corrupt++;
        }
        if (r == AVDM_ENOTRUN)
            t->not_running++;
        wait_wake(w, &seen);
    }
    avdm_detach_block(index, &cur);
}

TEST_F(AvdmTest, CaptureThreadsAndReaderThreadsTogether)
{
    open_video(AVDM_TYPE_MAIN);
    open_audio();
    Waker wu, wb, wa;
    ASSERT_EQ(avdm_reg_unit_cb(AVDM_TYPE_MAIN, wake, &wu), 0);
    ASSERT_EQ(avdm_reg_block_cb(AVDM_TYPE_MAIN, wake, &wb), 0);
    ASSERT_EQ(avdm_reg_unit_cb(AVDM_TYPE_AUDIO, wake, &wa), 0);

    std::atomic<bool> writers_stop{false};
    Phase phase;
    std::atomic<int> video_frames{0}, audio_frames{0}, refused{0};
    Tally tu, tb, ta;
    std::thread readers[] = {
        std::thread(unit_reader, AVDM_TYPE_MAIN, &wu, &phase, &tu),
        std::thread(block_reader, AVDM_TYPE_MAIN, &wb, &phase, &tb),
        std::thread(unit_reader, AVDM_TYPE_AUDIO, &wa, &phase, &ta),
    };
    std::thread video([&] {
        uint64_t pts = 0;
        for (uint32_t n = 1; !writers_stop.load(); n++, pts += 40000) {
            uint32_t len = 2000 + (n * 7919u) % 60000;   // up to a few pools' worth per second
            uint32_t type = n % 15 == 1 ? AVDC_FRAME_KEY : AVDC_FRAME_P;
            if (raw_video(AVDM_TYPE_MAIN, n, type, len, pts, n % 3 == 0 ? 2 : 1) != 0)
                refused++;
            video_frames++;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::thread sound([&] {
        uint64_t pts = 0;
        for (uint32_t n = 1; !writers_stop.load(); n++, pts += 20000) {
            raw_audio(n, 320, pts);
            audio_frames++;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A slow build (ThreadSanitizer) or a loaded machine writes fewer frames
    // in that time: the writers go on, bounded, until there are enough.
    for (int i = 0; i < 1000 && (video_frames.load() <= 150 || audio_frames.load() <= 150); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    writers_stop = true;
    video.join();
    sound.join();
    phase.draining = true;
    wake(&wu);
    wake(&wb);
    wake(&wa);
    while (phase.acks.load() < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Stopping the buffers while the readers still poll.
    ASSERT_EQ(avdm_stop_context(AVDM_TYPE_AUDIO), 0);
    ASSERT_EQ(avdm_stop_context(AVDM_TYPE_MAIN), 0);
    wake(&wu);
    wake(&wb);
    wake(&wa);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    phase.stop = true;
    for (auto &t : readers)
        t.join();

    EXPECT_GT(video_frames.load(), 100);
    EXPECT_GT(audio_frames.load(), 100);
    EXPECT_EQ(refused.load(), 0);
    for (Tally *t : {&tu, &tb, &ta}) {
        EXPECT_EQ(t->corrupt.load(), 0);
        EXPECT_EQ(t->out_of_order.load(), 0);
        EXPECT_GT(t->not_running.load(), 0);
    }
    EXPECT_GT(tu.units.load(), video_frames.load() / 2);
    EXPECT_GT(tb.blocks.load(), 5);
    EXPECT_GT(ta.units.load(), audio_frames.load() / 2);
}

} // namespace
