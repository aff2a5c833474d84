// The 3A host's autofocus side: window checks, the statistics block of a
// known picture, the simulated lens's focus, the AF client's thread, and the
// AE pause, cross-talk record and system start the focus station relies on.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "mi_fixture.h"

namespace mitest {
namespace {

// Runs the simulated camera with known pictures and compares the autofocus statistics with sums
// worked out independently from the same pixels. Windows are set first, then some sensor frames
// are awaited so that the block read back was measured with them. Further tests blur the simulated
// lens, register a client whose callback runs on the host's own thread, and hold the exposure
// while the light changes. Counts of sensor frames pace most of the steps, with fixed sleeps where
// a thread must be shown to stay quiet.
uint64_t le40(const uint8_t *p)
{
    uint64_t v = 0;
    // Starts at the highest byte and shifts down to the lowest, so the bytes 01 02 00 00 00 give
    // 0x0201, which is 513.
    for (int i = 4; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// The vertical sums stand together in one run and the horizontal ones in another, five bytes a
// window, so window 2 starts 10 bytes into its run. The index is not checked and must stay below
// MI_ISP_AF_WINDOWS.
uint64_t v_of(const mi_isp_af_stats_t &s, int k) { return le40(s.bytes + MI_ISP_AF_STATS_V_OFFSET + 5 * k); }
uint64_t h_of(const mi_isp_af_stats_t &s, int k) { return le40(s.bytes + MI_ISP_AF_STATS_H_OFFSET + 5 * k); }

int set_win(uint32_t k, uint32_t x1, uint32_t y1, uint32_t x2, uint32_t y2)
{
    // The braces fill the structure by position, so the order of its fields matters here: index,
    // then left, top, right and bottom.
    mi_isp_af_win_t w{k, x1, y1, x2, y2};
    return MI_ISP_SetAFWindow(0, &w);
}

class Af : public MiTest {
protected:
    // Counts from the moment of the call and gives up after about 4 seconds (2000 naps of 2 ms)
    // without reporting it. A stalled sensor therefore shows in the assertions that follow, not
    // here.
    void wait_frames(uint64_t n)
    {
        uint64_t start = mi_debug_sensor_frames(0);
        for (int i = 0; i < 2000 && mi_debug_sensor_frames(0) < start + n; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Mean of sqrt(H^2 + V^2) of window k over `n` pictures.
    std::vector<double> focus_values(int windows, int n)
    {
        std::vector<double> sum(windows, 0);
        for (int i = 0; i < n; i++) {
            // A fresh frame is awaited before each sample; without it a fast loop could read the
            // same block n times and average nothing.
            wait_frames(1);
            mi_isp_af_stats_t s;
            EXPECT_EQ(MI_ISP_CUS3A_GetAFStats(0, &s), 0);
            // The cast of the first factor makes each product a double. Two 40-bit sums multiplied
            // as integers could overflow 64 bits.
            for (int k = 0; k < windows; k++)
                sum[k] += std::sqrt((double)h_of(s, k) * h_of(s, k) + (double)v_of(s, k) * v_of(s, k));
        }
        for (double &v : sum)
            v /= n;
        return sum;
    }
};

TEST_F(Af, WindowsOutsideTheGridOrInsideOutAreRefused)
{
    ASSERT_EQ(mi_sys_init(), 0);
    // Corners run from 0 to 1023 on both axes and the second must lie beyond the first, so 10 to
    // 11 is accepted and 20 to 20 is refused. Index 16 is refused but 0x105 is accepted, so bits
    // above the low byte do not count against the index.
    struct {
        uint32_t k, x1, y1, x2, y2;
        bool ok;
    } cases[] = {
        {0, 0, 0, 1023, 1023, true},   {15, 10, 10, 11, 11, true},  {16, 10, 10, 20, 20, false},
        {0x105, 10, 10, 20, 20, true}, {1, 20, 10, 20, 30, false},  {1, 10, 30, 20, 30, false},
        {1, 10, 10, 1024, 20, false},  {1, 10, 10, 20, 1024, false}, {1, 30, 10, 20, 20, false},
    };
    for (auto &c : cases)
        EXPECT_EQ(set_win(c.k, c.x1, c.y1, c.x2, c.y2) == 0, c.ok) << c.k << " " << c.x1 << "," << c.y1 << ","
                                                                   << c.x2 << "," << c.y2;
    EXPECT_NE(MI_ISP_SetAFWindow(0, nullptr), 0);
    mi_isp_af_win_t ok{0, 0, 0, 10, 10};
    // Valid channels stop below MI_ISP_MAX_CHNS; the window itself is good, so the channel is what
    // gets this refused.
    EXPECT_NE(MI_ISP_SetAFWindow(MI_ISP_MAX_CHNS, &ok), 0);
}

TEST_F(Af, StatisticsOfAKnownPictureSumTheSecondDifferencesInsideEachWindow)
{
    const uint32_t w = 320, h = 180;
    // Columns of 4 dark and 4 bright pixels, rows of 6 and 6 in the lower half.
    std::vector<uint8_t> nv12(w * h * 3 / 2, 128);
    // Only the brightness rows are drawn; the colour part keeps its neutral 128. The lower half
    // begins at row 90 with a bright bar, because 90 / 6 is 15, an odd number.
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++)
            nv12[y * w + x] = y < h / 2 ? ((x / 4) % 2 ? 150 : 50) : ((y / 6) % 2 ? 200 : 20);
    std::string file = root_ + "/bars.nv12";
    {
        // The inner block closes the stream, so the whole picture is on disk before the simulator
        // is given its name.
        std::ofstream f(file, std::ios::binary);
        f.write((const char *)nv12.data(), (std::streamsize)nv12.size());
    }
    ASSERT_EQ(mi_sim_set_video_file(file.c_str(), w, h, "nv12"), 0);
    pipeline_up(w, h, 30);
    struct Win {
        uint32_t x1, y1, x2, y2;
    } wins[] = {{0, 0, 1023, 511}, {0, 512, 1023, 1023}, {100, 100, 300, 300}, {0, 0, 1023, 1023}};
    for (uint32_t k = 0; k < 4; k++)
        ASSERT_EQ(set_win(k, wins[k].x1, wins[k].y1, wins[k].x2, wins[k].y2), 0);
    // The windows were set while the pipeline was already running, so a few frames must pass
    // before a block reflects them.
    wait_frames(3);
    mi_isp_af_stats_t s;
    ASSERT_EQ(MI_ISP_CUS3A_GetAFStats(0, &s), 0);
    for (uint32_t k = 0; k < 4; k++) {
        // Window units are 1024ths of the picture and the far corner is inclusive, hence the + 1.
        // Window 2 covers columns 31 to 93 here: 100 * 320 / 1024 is 31, and 301 * 320 / 1024 is
        // 94, which is left out. The clamps keep one pixel free at the border because the sums
        // below look at both neighbours.
        uint32_t px0 = std::max(1u, wins[k].x1 * w / 1024), px1 = std::min(w - 1, (wins[k].x2 + 1) * w / 1024);
        uint32_t py0 = std::max(1u, wins[k].y1 * h / 1024), py1 = std::min(h - 1, (wins[k].y2 + 1) * h / 1024);
        uint64_t hs = 0, vs = 0;
        for (uint32_t y = py0; y < py1; y++)
            for (uint32_t x = px0; x < px1; x++) {
                auto Y = [&](uint32_t xx, uint32_t yy) { return (int)nv12[yy * w + xx]; };
                // Flat areas and even slopes add nothing. An edge from 50 to 150 adds 100 on each
                // of its two sides: |50 - 100 + 150| and |50 - 300 + 150|.
                hs += std::abs(Y(x - 1, y) - 2 * Y(x, y) + Y(x + 1, y));
                vs += std::abs(Y(x, y - 1) - 2 * Y(x, y) + Y(x, y + 1));
            }
        EXPECT_EQ(h_of(s, k), hs) << "window " << k;
        EXPECT_EQ(v_of(s, k), vs) << "window " << k;
    }
    // Upper half: vertical bars only (H), lower half: horizontal bars (V);
    // the row between them counts for both.
    EXPECT_GT(h_of(s, 0), 10 * v_of(s, 0));
    EXPECT_GT(v_of(s, 1), 10 * h_of(s, 1));
    // Windows never set stay zero, and so do the bytes around the values.
    for (int k = 4; k < MI_ISP_AF_WINDOWS; k++)
        EXPECT_EQ(h_of(s, k) + v_of(s, k), 0u);
    // The loop skips everything from the first V value to the end of the last H value, which
    // relies on the V run coming first in the block.
    for (int i = 0; i < MI_ISP_AF_STATS_BYTES; i++)
        if (i < MI_ISP_AF_STATS_V_OFFSET || i >= MI_ISP_AF_STATS_H_OFFSET + 5 * MI_ISP_AF_WINDOWS) {
            ASSERT_EQ(s.bytes[i], 0) << i;
        }
}

TEST_F(Af, NoStatisticsBeforeAPicture)
{
    // The system is up but no pipeline runs, so no picture has been measured. The call has to say
    // so instead of handing out an empty block.
    ASSERT_EQ(mi_sys_init(), 0);
    mi_isp_af_stats_t s;
    EXPECT_EQ(mi_err_reason(MI_ISP_CUS3A_GetAFStats(0, &s)), MI_E_NO_DATA);
}

TEST_F(Af, DefocusingTheLensLowersEveryWindowAtEachStep)
{
    // A focus chart: squares of 6 to 16 pixels over the whole picture, with
    // a little noise of its own in each of four pictures.
    const uint32_t w = 640, h = 360;
    std::vector<uint8_t> nv12;
    uint32_t seed = 1;
    for (int f = 0; f < 4; f++)
        for (uint32_t y = 0; y < h * 3 / 2; y++)
            for (uint32_t x = 0; x < w; x++) {
                // The fixed seed gives the same chart on each run. It is not reset between
                // pictures, so the noise differs from one to the next.
                seed = seed * 1103515245 + 12345;
                int n = (int)((seed >> 16) % 7) - 3;
                // The cell size changes from tile to tile of 80 by 60 pixels and stays within 6 to
                // 16, so windows in different places see different detail.
                uint32_t cell = 6 + (x / 80 + y / 60) % 11;
                // With noise of -3 to 3 the brightness stays between 57 and 193 and fits a byte.
                // Rows from h on are the colour part and stay at 128.
                int v = y < h ? ((x / cell + y / cell) % 2 ? 190 : 60) + n : 128;
                nv12.push_back((uint8_t)v);
            }
    std::string file = root_ + "/chart.nv12";
    {
        std::ofstream out(file, std::ios::binary);
        out.write((const char *)nv12.data(), (std::streamsize)nv12.size());
    }
    ASSERT_EQ(mi_sim_set_video_file(file.c_str(), w, h, "nv12"), 0);
    pipeline_up(w, h, 30);
    // Nine windows as the focus station places them.
    const uint32_t grid[9][2] = {{153, 153}, {768, 153}, {307, 307}, {614, 307}, {460, 460},
                                 {307, 614}, {614, 614}, {153, 768}, {768, 768}};
    // Each window spans 103 units a side, about a tenth of the picture; the farthest corner is
    // 870, well inside the grid.
    for (uint32_t k = 0; k < 9; k++)
        ASSERT_EQ(set_win(k, grid[k][0], grid[k][1], grid[k][0] + 102, grid[k][1] + 102), 0);
    std::vector<double> prev;
    for (uint32_t radius : {0u, 1u, 3u, 8u}) {
        ASSERT_EQ(mi_sim_set_focus(radius), 0);
        // Lets pictures taken with the previous radius pass before the averaging starts.
        wait_frames(2);
        std::vector<double> now = focus_values(9, 5);
        for (int k = 0; k < 9; k++) {
            EXPECT_GT(now[k], 0) << "radius " << radius << " window " << k;
            if (!prev.empty()) {
                // Each step must cost more than a tenth of the value before it, a margin that
                // keeps leftover noise from passing as a drop. Radius 0 has no predecessor and is
                // skipped.
                EXPECT_LT(now[k], prev[k] * 0.9) << "radius " << radius << " window " << k;
            }
        }
        prev = now;
    }
    // A refused radius must not disturb the one in force, so 8 from the last step is still
    // reported.
    EXPECT_EQ(mi_sim_set_focus(257), -1);
    EXPECT_EQ(mi_sim_get_focus(), 8u);
}

TEST_F(Af, TheFocusControlFileIsAppliedWithinHalfASecond)
{
    pipeline_up(320, 180, 30);
    // The results are ignored because the directories may already exist; a real failure shows up
    // when the focus never becomes 12.
    mkdir((root_ + "/tmp").c_str(), 0755);
    mkdir((root_ + "/tmp/mi_sim").c_str(), 0755);
    // The unnamed stream closes at the end of the statement, so the text is in the file before the
    // clock starts.
    std::ofstream(root_ + "/tmp/mi_sim/focus") << "12\n";
    auto start = std::chrono::steady_clock::now();
    while (mi_sim_get_focus() != 12 && std::chrono::steady_clock::now() - start < std::chrono::seconds(2))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(mi_sim_get_focus(), 12u);
    // The extra 100 ms over half a second covers scheduling and the 10 ms steps of the loop above.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
    // Text that is not a radius in range leaves the focus alone.
    std::ofstream(root_ + "/tmp/mi_sim/focus") << "999\n";
    // Longer than the time allowed for a valid change, so the bad text has had its chance to be
    // picked up.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(mi_sim_get_focus(), 12u);
}

// The callbacks write these fields on the host's thread while the test reads them on its own,
// hence the atomics. on_host starts true and is only ever cleared during a run, so one bad call is
// enough to fail the test.
struct Client {
    std::atomic<int> runs{0};
    std::atomic<int> releases{0};
    std::atomic<bool> on_host{true};
    std::atomic<uint64_t> last_ct{0};
    std::atomic<bool> unregister_in_run{false};
};

void client_run(void *p, const mi_isp_af_stats_t *s, mi_isp_af_result_t *r, uint32_t)
{
    auto *c = static_cast<Client *>(p);
    char name[16] = {};
    // Linux thread names hold at most 15 characters and a terminating zero, which the 16 bytes fit
    // exactly.
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (strcmp(name, "mi_3a") != 0)
        c->on_host = false;
    c->last_ct = h_of(*s, 0) + v_of(*s, 0);
    // The result block must arrive zeroed. A stray byte is recorded in on_host as well, so that
    // flag turning false has two possible causes.
    for (uint8_t b : r->bytes)
        if (b)
            c->on_host = false;
    c->runs++;
    // Here the call is made from within the callback, so an unregister that waited for the running
    // callback to end would wait for itself.
    if (c->unregister_in_run)
        MI_ISP_AFRegInterface(0, nullptr);
}

void client_release(void *p) { static_cast<Client *>(p)->releases++; }

TEST_F(Af, TheClientGetsABlockAPictureOnTheHostThreadUntilItIsUnregistered)
{
    pipeline_up(320, 180, 30);
    // Without a window the sums would stay zero, and the later check that the client saw a
    // non-zero value would fail.
    ASSERT_EQ(set_win(0, 300, 300, 700, 700), 0);
    Client c;
    mi_isp_af_interface_t itf{};
    itf.pdata = &c;
    itf.run = client_run;
    itf.release = client_release;
    ASSERT_EQ(MI_ISP_AFRegInterface(0, &itf), 0);
    ASSERT_EQ(CUS3A_Init(), 0);
    ASSERT_EQ(CUS3A_Init(), 0);   // a second start keeps the one host
    // The host is already running at this point, so runs may be ahead of this counter; the slack
    // of 2 in the upper bound below allows for that.
    uint64_t f0 = mi_debug_sensor_frames(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    uint64_t frames = mi_debug_sensor_frames(0) - f0;
    // A picture that comes while the client still runs is left out, so a
    // busy machine may see fewer runs, never more.
    EXPECT_GE(c.runs.load(), (int)frames / 2);
    EXPECT_LE(c.runs.load(), (int)frames + 2);
    EXPECT_TRUE(c.on_host.load());
    EXPECT_GT(c.last_ct.load(), 0u);
    // Unregistered from another thread: no run after the call returns.
    ASSERT_EQ(MI_ISP_AFRegInterface(0, nullptr), 0);
    int runs = c.runs;
    // About four pictures pass in this time at 30 frames a second, enough for a late run to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(c.runs.load(), runs);
    // A client that unregisters itself from its run callback.
    c.unregister_in_run = true;
    ASSERT_EQ(MI_ISP_AFRegInterface(0, &itf), 0);
    // Some six pictures come by, yet one run is expected, because the client removes itself during
    // the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(c.runs.load(), runs + 1);
    // Release ends the host and tells a registered client.
    c.unregister_in_run = false;
    ASSERT_EQ(MI_ISP_AFRegInterface(0, &itf), 0);
    ASSERT_EQ(CUS3A_Release(), 0);
    // The total is one although the client was also unregistered twice: leaving by unregistering
    // does not call release.
    EXPECT_EQ(c.releases.load(), 1);
    runs = c.runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(c.runs.load(), runs);
}

TEST_F(Af, APausedAeHoldsShutterAndGainThroughAChangeOfLight)
{
    pipeline_up(320, 180, 30);
    mi_sim_set_light_lux(400);
    wait_frames(10);
    // 7 is no valid answer, so reading RUN afterwards proves that the call wrote the value.
    uint32_t state = 7;
    ASSERT_EQ(MI_ISP_AE_GetState(0, &state), 0);
    EXPECT_EQ(state, (uint32_t)MI_ISP_AE_STATE_RUN);
    state = MI_ISP_AE_STATE_PAUSE;
    ASSERT_EQ(MI_ISP_AE_SetState(0, &state), 0);
    // Gives the pause time to take hold before the exposure to compare against is read.
    wait_frames(2);
    mi_isp_query_expo_info_t held{}, e{};
    ASSERT_EQ(MI_ISP_QueryExposureInfo(0, &held), 0);
    mi_sim_set_light_lux(20);
    // The light has dropped to a twentieth. Twelve pictures would let a running exposure control
    // react, so unchanged values mean that it is really held.
    wait_frames(12);
    ASSERT_EQ(MI_ISP_QueryExposureInfo(0, &e), 0);
    EXPECT_EQ(e.exposure_us, held.exposure_us);
    EXPECT_EQ(e.sensor_gain, held.sensor_gain);
    EXPECT_EQ(e.isp_gain, held.isp_gain);
    EXPECT_EQ(e.stable, 0u) << "the held exposure does not suit the new light";
    state = MI_ISP_AE_STATE_RUN;
    ASSERT_EQ(MI_ISP_AE_SetState(0, &state), 0);
    wait_frames(15);
    ASSERT_EQ(MI_ISP_QueryExposureInfo(0, &e), 0);
    // Shutter time and both gains multiply into the overall exposure. The light fell by 20 times,
    // so a recovered control should come near that factor, and 10 leaves room for its tolerance.
    EXPECT_GT((double)e.exposure_us * e.sensor_gain * e.isp_gain,
              10.0 * held.exposure_us * held.sensor_gain * held.isp_gain);
    EXPECT_EQ(e.stable, 1u);
    state = 2;
    EXPECT_NE(MI_ISP_AE_SetState(0, &state), 0);
}

TEST_F(Af, CrossTalkIsStoredAsSetAndTheSystemStartAnswersZeroWhenUp)
{
    ASSERT_EQ(MI_SYS_Init(), 0);
    ASSERT_EQ(MI_SYS_Init(), 0);
    // The two start calls differ once the system is up: MI_SYS_Init answers 0 again, while
    // mi_sys_init reports that it exists.
    EXPECT_EQ(mi_err_reason(mi_sys_init()), MI_E_EXIST);
    mi_isp_crosstalk_t c;
    ASSERT_EQ(MI_ISP_IQ_GetCrossTalk(0, &c), 0);
    EXPECT_EQ(c.op_type, (uint32_t)MI_ISP_OP_AUTO);
    EXPECT_EQ(c.enable, 1u);
    c.auto_entry[0].threshold = 44;
    c.auto_entry[15].threshold = 9;
    // The changes touch separate entries and a byte of rest0, so the comparison of the whole
    // structure below would notice a store that kept only the fields it understands.
    c.auto_entry[3].rest0[2] = 0x5a;
    ASSERT_EQ(MI_ISP_IQ_SetCrossTalk(0, &c), 0);
    mi_isp_crosstalk_t back;
    ASSERT_EQ(MI_ISP_IQ_GetCrossTalk(0, &back), 0);
    EXPECT_EQ(memcmp(&c, &back, sizeof c), 0);
}

} // namespace
} // namespace mitest
