// Readers over the live simulated streams that avts sets up: many unit
// readers of the main stream see one and the same sequence, and what a
// reader takes out is a playable H.264 stream.
#include "avts_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "media/avdm/avdm.h"
#include "media/avdm/avdm_reader.h"
#include "platform/mi/mi_debug.h"

namespace {

struct Unit {
    uint64_t pts;
    uint32_t size;
    uint32_t sum;
    bool operator==(const Unit &o) const { return pts == o.pts && size == o.size && sum == o.sum; }
};

uint32_t checksum(const uint8_t *p, uint32_t n)
{
    uint32_t s = 0;
    for (uint32_t i = 0; i < n; i++)
        s = s * 31 + p[i];
    return s;
}

// Follows `index` for `ms`, recording every unit; -4 results are counted.
void follow(int index, int ms, std::vector<Unit> *out, int *lost, std::ofstream *dump)
{
    AvdmUnitCursor cur{};
    AvdmUnitDesc d{};
    bool started = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        int r = avdm_attach_next_unit(index, &cur, &d);
        if (r == 0 || r == AVDM_EOVERWRITTEN) {
            if (r == AVDM_EOVERWRITTEN)
                (*lost)++;
            const uint8_t *payload = d.data + AVDM_UNIT_HEADER_LEN;
            uint32_t n = d.size - AVDM_UNIT_HEADER_LEN;
            out->push_back({d.pts, n, checksum(payload, n)});
            if (dump) {
                // From the first key frame on (header byte 13: frame type).
                started = started || d.data[13] == 1;
                if (started)
                    dump->write(reinterpret_cast<const char *>(payload), n);
            }
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    avdm_detach_unit(index, &cur);
}

std::string run_text(const std::string &cmd)
{
    std::string s;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f)
        return s;
    char buf[512];
    while (std::fgets(buf, sizeof buf, f))
        s += buf;
    pclose(f);
    return s;
}

TEST_F(AvtsTest, ThirtyTwoReadersOfTheMainStreamSeeTheSameUnits)
{
    constexpr int k_readers = 32;
    std::vector<std::vector<Unit>> seen(k_readers);
    std::vector<int> lost(k_readers, 0);
    const std::string dump_path = root_ + "/main.h264";
    std::ofstream dump(dump_path, std::ios::binary);
    std::vector<std::thread> threads;
    for (int i = 0; i < k_readers; i++)
        threads.emplace_back(follow, 0, 3000, &seen[i], &lost[i], i == 0 ? &dump : nullptr);
    // The event loop keeps running meanwhile (the buffers' messages).
    run_for(3100);
    for (auto &t : threads)
        t.join();
    dump.close();

    // Compare over the span every reader covered.
    uint64_t lo = 0, hi = UINT64_MAX;
    for (int i = 0; i < k_readers; i++) {
        ASSERT_GT(seen[i].size(), 20u) << "reader " << i;
        EXPECT_EQ(lost[i], 0) << "reader " << i;
        lo = std::max(lo, seen[i].front().pts);
        hi = std::min(hi, seen[i].back().pts);
    }
    ASSERT_LT(lo, hi);
    auto span = [lo, hi](const std::vector<Unit> &v) {
        std::vector<Unit> s;
        for (const Unit &u : v)
            if (u.pts >= lo && u.pts <= hi)
                s.push_back(u);
        return s;
    };
    const std::vector<Unit> ref = span(seen[0]);
    ASSERT_GT(ref.size(), 20u);
    for (size_t i = 1; i < ref.size(); i++)
        ASSERT_LT(ref[i - 1].pts, ref[i].pts) << "presentation times go back at unit " << i;
    for (int i = 1; i < k_readers; i++)
        EXPECT_TRUE(span(seen[i]) == ref) << "reader " << i << " saw another sequence";

    // What a reader took out plays: key frame first, parameter sets present.
    std::string streams = run_text("ffprobe -v error -f h264 -show_entries stream=codec_name,width,height -of csv=p=0 '" +
                                   dump_path + "' 2>&1");
    EXPECT_EQ(streams, "h264,1920,1080\n");
    std::string frames = run_text("ffprobe -v error -f h264 -show_entries frame=key_frame -of csv=p=0 '" + dump_path +
                                  "' 2>&1");
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0], '1') << frames.substr(0, 40);
    EXPECT_GT(std::count(frames.begin(), frames.end(), '\n'), 20);
    EXPECT_EQ(frames.find("rror"), std::string::npos) << frames.substr(0, 200);
}

TEST_F(AvtsTest, MinorAndAudioBuffersFill)
{
    run_for(2500);
    for (int index : {AVDM_TYPE_MINOR, AVDM_TYPE_AUDIO}) {
        AvdmUnitCursor cur{};
        AvdmUnitDesc d{};
        EXPECT_EQ(avdm_attach_pre_unit(index, &cur, &d), 0) << "buffer " << index;
        avdm_detach_unit(index, &cur);
    }
}

TEST_F(AvtsTest, StopReleasesTheBuffers)
{
    ASSERT_EQ(avts_->stop(), 0);
    avts_ = nullptr;
    AvdmUnitCursor cur{};
    AvdmUnitDesc d{};
    EXPECT_NE(avdm_attach_next_unit(AVDM_TYPE_MAIN, &cur, &d), 0);
}

} // namespace

namespace {

// With 5 s of pre-record, a block reader that starts after 7 s of live main
// stream is handed GOPs from about 5 s back, each starting with a key frame.
TEST_F(AvtsTest, PreRecordBlockReaderStartsAboutFiveSecondsBack)
{
    run_for(7000);
    AvdmBlockCursor cur{};
    AvdmBlockDesc d{};
    uint64_t newest = 0;
    ASSERT_EQ(avdm_get_unit_pts(AVDM_TYPE_MAIN, &newest), 0);
    ASSERT_EQ(avdm_attach_pre_block(AVDM_TYPE_MAIN, &cur, &d), 0);
    ASSERT_GT(d.unit_count, 0u);
    EXPECT_EQ(d.frame_type, static_cast<uint32_t>(AVDC_FRAME_KEY));
    EXPECT_EQ(d.data[13], 1) << "the block's first unit header says key frame";
    double back_s = static_cast<double>(newest - d.first_pts) / 1e6;
    // The pre-record window is 5 s; the GOP boundary before it can add up to
    // one GOP (2 s at 15 fps and a GOP of 30).
    EXPECT_GE(back_s, 4.0) << "first block starts " << back_s << " s back";
    EXPECT_LE(back_s, 7.5) << "first block starts " << back_s << " s back";
    // Following blocks each start with a key frame too.
    int blocks = 1;
    while (avdm_attach_next_block(AVDM_TYPE_MAIN, &cur, &d) == 0 && blocks < 10) {
        if (d.unit_count == 0)
            continue;
        EXPECT_EQ(d.data[13], 1) << "block " << blocks;
        blocks++;
    }
    EXPECT_GE(blocks, 2);
    avdm_detach_block(AVDM_TYPE_MAIN, &cur);
}

} // namespace

namespace {

// A reader that stops asking keeps the unit it stands on (its block is held),
// but the GOPs after it are written over once the pool has wrapped: going on
// from there it is told it lost data (-4) and stands on the newest unit,
// from which it follows the stream unit by unit again.
TEST_F(AvtsTest, AStalledReaderLosesDataAndResumesAtTheNewestUnit)
{
    // A dark scene: the gain, and with it the sensor noise, is high, so the
    // encoder really spends its bit rate and the pool wraps in seconds.
    mi_sim_set_light_lux(0.5f);
    ASSERT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"set","video":{"minor":{"bitrate":"1024","bitrate_type":"cbr"}}})"), 0);
    settle(300);

    AvdmUnitCursor stalled{};
    AvdmUnitDesc d{};
    ASSERT_TRUE(run_until([&] { return avdm_attach_next_unit(AVDM_TYPE_MINOR, &stalled, &d) == 0; }, 3000));
    const uint64_t stalled_pts = d.pts;

    // A second reader keeps up and counts what the writer stores meanwhile.
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> stop{false};
    std::thread follower([&] {
        AvdmUnitCursor cur{};
        AvdmUnitDesc u{};
        while (!stop) {
            int r = avdm_attach_next_unit(AVDM_TYPE_MINOR, &cur, &u);
            if (r == 0 || r == AVDM_EOVERWRITTEN)
                bytes += u.size;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        avdm_detach_unit(AVDM_TYPE_MINOR, &cur);
    });
    // More than the pool has been written since: every GOP but the held one
    // is new.
    bool wrapped = run_until([&] { return bytes > AVDM_MINOR_POOL_SIZE + AVDM_MINOR_POOL_SIZE / 4; }, 30000);
    stop = true;
    follower.join();
    ASSERT_TRUE(wrapped) << "only " << bytes << " bytes in 30 s";

    // The held GOP is still there; past it the data is gone.
    int ok = 0, r = 0;
    uint64_t last_pts = stalled_pts;
    while ((r = avdm_attach_next_unit(AVDM_TYPE_MINOR, &stalled, &d)) == 0) {
        EXPECT_GT(d.pts, last_pts);
        last_pts = d.pts;
        ok++;
        ASSERT_LT(ok, 1000);
    }
    ASSERT_EQ(r, AVDM_EOVERWRITTEN) << "after " << ok << " units of the held GOP";
    uint64_t newest = 0;
    ASSERT_EQ(avdm_get_unit_pts(AVDM_TYPE_MINOR, &newest), 0);
    // Within a frame or two of the newest (the writer goes on meanwhile).
    EXPECT_GT(d.pts, stalled_pts + 5000000);
    EXPECT_LE(newest - d.pts, 200000u) << "resumed " << (newest - d.pts) << " us behind the newest unit";

    // From there it follows in order again.
    uint64_t resumed = d.pts;
    int more = 0;
    ASSERT_TRUE(run_until(
        [&] {
            int rr = avdm_attach_next_unit(AVDM_TYPE_MINOR, &stalled, &d);
            EXPECT_NE(rr, AVDM_EOVERWRITTEN);
            if (rr == 0) {
                EXPECT_GT(d.pts, resumed);
                resumed = d.pts;
                more++;
            }
            return more >= 10;
        },
        3000));
    avdm_detach_unit(AVDM_TYPE_MINOR, &stalled);
}

} // namespace
