// Shared stream session limits: the refusal table, counts that a refusal
// leaves alone, counts that never leak when servers race, the mirror in the
// data store and the download rate budget.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <thread>
#include <vector>

#include "ds_fixture.h"
#include "platform/msg.h"
#include "streaming/trans/stream_limits.h"
#include "streaming/ts/stream_pack.h"

namespace {

// The short names keep the tables below readable. Playback, download, picture and upload rows pass
// 0 as the video selector, while talk rows pass 2.
enum { PREVIEW = HTTP_STREAM_PREVIEW, PLAYBACK = HTTP_STREAM_PLAYBACK, TALK = HTTP_STREAM_TALK,
       PICTURE = HTTP_STREAM_PICTURE, UPLOAD = HTTP_STREAM_USR_DEF_AUDIO, DOWNLOAD = HTTP_STREAM_DOWNLOAD };
constexpr int MAIN = 1, MINOR = 2;

// One admission attempt, with the answer it must get given everything the earlier ops of the same
// case have already taken.
struct Op {
    int video;
    int kind;
    int want;   // SessionAllowConnection's answer
};

// The name also becomes the suffix of the generated test's name, so it must be unique and made of
// letters and digits, as gtest requires.
struct LimitCase {
    const char *name;
    int vorncare;
    std::vector<Op> ops;
};

// gtest finds this by argument lookup and prints the case name instead of a byte dump of the
// struct.
void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

// Comparing bytes covers every count at once. Both operands start value-initialised, so leftover
// stack bytes cannot make equal counts look different.
bool same(const ConnectionCount &a, const ConnectionCount &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The TEST_F tests below share this fixture but have no parameter, so GetParam may be called from
// the TEST_P body alone.
class StreamLimits : public ::testing::TestWithParam<LimitCase> {
protected:
    void SetUp() override
    {
        msg_set_debug_level(1, 4);
        // The limits are process-wide state. MaximaFromTheServer, for example, ends with maxima of
        // 4 and 0 and a stream still admitted, and later tests count on this reset to undo that.
        stream_limits_reset();
    }
    void TearDown() override { stream_limits_reset(); }
};

// Ops run in order against one growing set of counts, so moving or inserting a row changes what
// the later rows must expect.
TEST_P(StreamLimits, Table)
{
    const LimitCase &c = GetParam();
    uint8_t v = static_cast<uint8_t>(c.vorncare);
    http_set_vorncare_stream(MSG_VORNCARE_STREAM, &v, 1);
    for (size_t i = 0; i < c.ops.size(); i++) {
        const Op &op = c.ops[i];
        ConnectionCount before{}, after{};
        // Taken ahead of both calls, so the comparison after a refusal covers the query as well as
        // the admission attempt.
        stream_limits_get_counts(&before, nullptr);
        // The query has the opposite sense, 1 meaning full. It must come before the admission
        // attempt, which may itself take the last slot and change the answer.
        EXPECT_EQ(SessionStream_IsUpToLimit(op.video, op.kind), op.want ? 0 : 1) << "op " << i;
        EXPECT_EQ(SessionAllowConnection(op.video, op.kind), op.want) << "op " << i;
        stream_limits_get_counts(&after, nullptr);
        if (!op.want) {
            EXPECT_TRUE(same(before, after)) << "a refusal changed the counts, op " << i;
        }
    }
}

// The rows pin the defaults: 2 main, 3 minor, 1 playback, 1 download, 1 talk and 4 in total
// without talk. In FifthInTotalRefusedButTalkIsNot, 2 main + 1 minor + 1 playback = 4, so the next
// minor is refused with only 1 of 3 minor slots used. A set clip upload flag takes a main slot and
// a place in the total: 1 + 1 main previews reach 2, and 1 + 1 + 2 reaches 4. Selector 6 is
// refused after two main previews, although a minor one would still fit.
INSTANTIATE_TEST_SUITE_P(
    Refusals, StreamLimits,
    ::testing::Values(
        LimitCase{"ThirdMainPreviewRefused", 0, {{MAIN, PREVIEW, 1}, {MAIN, PREVIEW, 1}, {MAIN, PREVIEW, 0}}},
        LimitCase{"ClipUploadCountsAgainstMain", 1, {{MAIN, PREVIEW, 1}, {MAIN, PREVIEW, 0}, {MINOR, PREVIEW, 1}}},
        LimitCase{"FourthMinorRefused", 0,
                  {{MINOR, PREVIEW, 1}, {MINOR, PREVIEW, 1}, {MINOR, PREVIEW, 1}, {MINOR, PREVIEW, 0}}},
        LimitCase{"FifthInTotalRefusedButTalkIsNot", 0,
                  {{MAIN, PREVIEW, 1},
                   {MAIN, PREVIEW, 1},
                   {MINOR, PREVIEW, 1},
                   {0, PLAYBACK, 1},
                   {MINOR, PREVIEW, 0},
                   {0, PLAYBACK, 0},
                   {0, DOWNLOAD, 0},
                   {0, TALK, 1}}},
        LimitCase{"ClipUploadCountsInTheTotal", 1,
                  {{MAIN, PREVIEW, 1}, {MINOR, PREVIEW, 1}, {MINOR, PREVIEW, 1}, {0, DOWNLOAD, 0}}},
        LimitCase{"SecondPlaybackRefused", 0, {{0, PLAYBACK, 1}, {0, PLAYBACK, 0}, {0, DOWNLOAD, 1}}},
        LimitCase{"SecondDownloadRefused", 0, {{0, DOWNLOAD, 1}, {0, DOWNLOAD, 0}}},
        LimitCase{"SecondTalkRefused", 0, {{2, TALK, 1}, {2, TALK, 0}}},
        LimitCase{"PicturesAndUploadsNeverRefused", 0,
                  {{MAIN, PREVIEW, 1},
                   {MAIN, PREVIEW, 1},
                   {MINOR, PREVIEW, 1},
                   {MINOR, PREVIEW, 1},
                   {0, PICTURE, 1},
                   {0, UPLOAD, 1},
                   {0, PICTURE, 1}}},
        LimitCase{"SelectorSixIsCheckedAsMain", 0, {{MAIN, PREVIEW, 1}, {MAIN, PREVIEW, 1}, {6, PREVIEW, 0}}}),
    [](const ::testing::TestParamInfo<LimitCase> &i) { return std::string(i.param.name); });

TEST_F(StreamLimits, CountsAndDecrements)
{
    ASSERT_EQ(SessionAllowConnection(MAIN, PREVIEW), 1);
    ASSERT_EQ(SessionAllowConnection(MINOR, PREVIEW), 1);
    ASSERT_EQ(SessionAllowConnection(0, PLAYBACK), 1);
    ASSERT_EQ(SessionAllowConnection(2, TALK), 1);
    ASSERT_EQ(SessionAllowConnection(0, PICTURE), 1);   // counted nowhere
    ConnectionCount cc{};
    stream_limits_get_counts(&cc, nullptr);
    EXPECT_EQ(cc.main_stream_count, 1u);
    EXPECT_EQ(cc.minor_stream_count, 1u);
    EXPECT_EQ(cc.playback_count, 1u);
    EXPECT_EQ(cc.talk_count, 1u);
    EXPECT_EQ(cc.download_count, 0u);

    SessionDecreaseConnection(MAIN, -2);      // -2 stands for a preview
    SessionDecreaseConnection(MINOR, PREVIEW);
    SessionDecreaseConnection(0, -1);         // -1 for a playback
    SessionDecreaseConnection(2, TALK);
    // No download was admitted, so this checks that a decrement stops at zero.
    SessionDecreaseConnection(0, DOWNLOAD);   // nothing to take: stays 0
    // The main count already went to 0 through the -2 call, so this is a second decrement with
    // nothing left to take.
    SessionDecreaseConnection(MAIN, PREVIEW);
    stream_limits_get_counts(&cc, nullptr);
    // The counts are unsigned, so a single one that wrapped below zero would make the sum
    // 4294967295 rather than 0.
    EXPECT_EQ(cc.main_stream_count + cc.minor_stream_count + cc.playback_count + cc.talk_count + cc.download_count,
              0u);
}

TEST_F(StreamLimits, MaximaFromTheServer)
{
    http_set_stream_limits(1, -1);   // a negative value is ignored
    EXPECT_EQ(http_get_max_main(), 1);
    EXPECT_EQ(http_get_max_minor(), STREAM_LIMIT_DEFAULT_MAX_MINOR);
    EXPECT_EQ(SessionAllowConnection(MAIN, PREVIEW), 1);
    EXPECT_EQ(SessionAllowConnection(MAIN, PREVIEW), 0);
    // Zero is a real maximum, unlike a negative value, and refuses every minor stream. Raising
    // main to 4 takes effect at once: the stream admitted above still counts, and a second one now
    // fits.
    http_set_stream_limits(4, 0);
    EXPECT_EQ(SessionAllowConnection(MINOR, PREVIEW), 0);
    EXPECT_EQ(SessionAllowConnection(MAIN, PREVIEW), 1);
}

TEST_F(StreamLimits, ClipUploadMessage)
{
    // Starts at a value the flag does not take here, so the first check fails if the getter leaves
    // the output alone.
    uint32_t vc = 9;
    // Only the first byte decides. The off message has ones in its other bytes, so reading all
    // four as one integer would wrongly give a set flag.
    const uint8_t on[] = {1, 0, 0, 0}, off[] = {0, 1, 1, 1};
    http_set_vorncare_stream(MSG_VORNCARE_STREAM, on, sizeof on);
    stream_limits_get_counts(nullptr, &vc);
    EXPECT_EQ(vc, 1u);
    http_set_vorncare_stream(MSG_VORNCARE_STREAM, off, sizeof off);
    stream_limits_get_counts(nullptr, &vc);
    EXPECT_EQ(vc, 0u);
    // A null message of length 0 must be accepted, and the flag reads 0 afterwards.
    http_set_vorncare_stream(MSG_VORNCARE_STREAM, nullptr, 0);
    stream_limits_get_counts(nullptr, &vc);
    EXPECT_EQ(vc, 0u);
}

// Servers on several threads race for the same few slots. Whatever the
// interleaving, the counts never pass a maximum and come back to zero once
// every admitted stream has ended.
TEST_F(StreamLimits, RacingServersNeverLeakOrOverfillCounts)
{
    const Op kinds[] = {{MAIN, PREVIEW, 0}, {MINOR, PREVIEW, 0}, {0, PLAYBACK, 0}, {0, DOWNLOAD, 0}, {2, TALK, 0}};
    // Parallel to kinds: admitted[i] counts the successes of kinds[i].
    std::atomic<int> admitted[5] = {};
    std::atomic<bool> over{false};
    std::atomic<bool> stop{false};
    // Samples the counts during the race. The check on the total needs all counts copied as one
    // snapshot; values read at different moments could add up to more than 4 without any overfill.
    // Talk has its own maximum and stays out of the total.
    std::thread watcher([&] {
        while (!stop.load()) {
            ConnectionCount cc{};
            stream_limits_get_counts(&cc, nullptr);
            uint32_t total = cc.main_stream_count + cc.minor_stream_count + cc.playback_count + cc.download_count;
            if (cc.main_stream_count > 2 || cc.minor_stream_count > 3 || cc.playback_count > 1 ||
                cc.download_count > 1 || cc.talk_count > 1 || total > 4)
                over.store(true);
        }
    });
    std::vector<std::thread> servers;
    for (int t = 0; t < 6; t++) {
        // The thread number is captured by value because the loop changes it. The rest is captured
        // by reference, which holds since every thread is joined before those locals go away.
        servers.emplace_back([&, t] {
            uint32_t seed = 12345u + static_cast<uint32_t>(t);
            for (int i = 0; i < 4000; i++) {
                // Unsigned arithmetic wraps by definition, so each thread replays the same
                // sequence of kinds on every run.
                seed = seed * 1103515245u + 12345u;
                // The low bits of such a generator repeat after short periods, so the choice uses
                // the bits from 16 up.
                const Op &k = kinds[(seed >> 16) % 5];
                int idx = static_cast<int>(&k - kinds);
                if (SessionAllowConnection(k.video, k.kind)) {
                    admitted[idx]++;
                    // Keeps the slot taken while other threads run, which makes them meet full
                    // counts more often.
                    std::this_thread::yield();
                    // Each admission is paired with one decrement of the same selector and kind; a
                    // mismatch would leave a count above zero at the end.
                    SessionDecreaseConnection(k.video, k.kind);
                }
            }
        });
    }
    for (auto &s : servers)
        s.join();
    // The watcher is stopped after the servers have joined, so it samples for the whole race.
    stop.store(true);
    watcher.join();
    EXPECT_FALSE(over.load());
    ConnectionCount cc{};
    stream_limits_get_counts(&cc, nullptr);
    EXPECT_EQ(cc.main_stream_count, 0u);
    EXPECT_EQ(cc.minor_stream_count, 0u);
    EXPECT_EQ(cc.playback_count, 0u);
    EXPECT_EQ(cc.download_count, 0u);
    EXPECT_EQ(cc.talk_count, 0u);
    // Zero counts at the end would prove nothing for a kind that was refused every time.
    for (auto &a : admitted)
        EXPECT_GT(a.load(), 0);
    // Nothing is stuck: every kind can be admitted again.
    for (const Op &k : kinds)
        EXPECT_EQ(SessionStream_IsUpToLimit(k.video, k.kind), 0);
}

// ---- with a data store: the mirror and the rate budget ----

struct __attribute__((packed)) VideoRate {
    uint8_t quality;
    uint8_t reserved;
    uint16_t bitrate;
};
// Offset 2 and size 2 must match bitrate in VideoRate, which follows two one-byte fields and is
// packed.
const ds_option_desc k_rate_opts[] = {
    {.name = "bitrate", .type = OPT_TYPE_UINT16, .flags = 0, .offset = 2, .size = 2, .extra = nullptr}};
// The segment size of 4 is the size of VideoRate, and set_rate expects exactly that many bytes to
// be written.
const ds_segment_desc k_main_seg[] = {{"main", 1, 0, DS_LIMIT_RW, DS_ACCESS_ROOT, 4, k_rate_opts, 1}};
const ds_segment_desc k_minor_seg[] = {{"minor", 1, 0, DS_LIMIT_RW, DS_ACCESS_ROOT, 4, k_rate_opts, 1}};
// The table and section names form the paths /video/main and /video/minor that the budget test
// writes to.
const ds_section_desc k_video_secs[] = {{"main", 1, k_main_seg}, {"minor", 1, k_minor_seg}};
const ds_table_desc k_video_tables[] = {{"video", DS_ATTR_CONFIG, 0, 0, 2, k_video_secs}};
const ds_module_desc k_video = {.name = "video", .init = nullptr, .check = nullptr, .reload = nullptr,
                                .start = nullptr, .stop = nullptr, .table_count = 1, .tables = k_video_tables,
                                .watch_count = 0, .watches = nullptr};

// Adds a store holding the connection count module and a small video module. Both are registered
// before ds_modeling, and reads and writes by path come after it.
class StreamLimitsStore : public DsTest {
protected:
    void SetUp() override
    {
        DsTest::SetUp();
        stream_limits_reset();
        connection_count_register();
        ASSERT_NE(ds_register_module("video", &k_video), nullptr);
        ASSERT_EQ(ds_modeling(), 0);
    }
    void TearDown() override
    {
        stream_limits_reset();
        DsTest::TearDown();
    }
    // ASSERT macros need a void function, and a failure here returns from this helper only, not
    // from the calling test.
    static void set_rate(const char *path, uint16_t kbps)
    {
        VideoRate r{0, 0, kbps};
        ASSERT_EQ(ds_write(path, &r, sizeof r), 4);
    }
    // Returns a value, so it has to use EXPECT; after a failed read the caller still gets a struct
    // to compare.
    static ConnectionCount mirror()
    {
        ConnectionCount cc{};
        EXPECT_EQ(ds_read(CONNECTION_COUNT_PATH, &cc, sizeof cc), 20);
        return cc;
    }
};

TEST_F(StreamLimitsStore, MirrorFollowsTheCounts)
{
    ASSERT_EQ(SessionAllowConnection(MAIN, PREVIEW), 1);
    ASSERT_EQ(SessionAllowConnection(0, DOWNLOAD), 1);
    ASSERT_EQ(SessionAllowConnection(2, TALK), 1);
    ConnectionCount m = mirror();
    EXPECT_EQ(m.main_stream_count, 1u);
    EXPECT_EQ(m.download_count, 1u);
    EXPECT_EQ(m.talk_count, 1u);
    // A refusal must leave the mirror alone too, which the next line reads back.
    EXPECT_EQ(SessionAllowConnection(2, TALK), 0);
    EXPECT_EQ(mirror().talk_count, 1u);
    SessionDecreaseConnection(2, TALK);
    EXPECT_EQ(mirror().talk_count, 0u);
}

// Rates are in units of 1024 bits per second: 2048 * 1024 / 8 = 262144 bytes. The budget is
// 1572864 (1.5 MiB) less the rates of the counted streams, until their sum reaches 1.25 MiB and
// the floor applies.
TEST_F(StreamLimitsStore, RateBudgetFromTheStreamBitRates)
{
    set_rate("/video/main", 2048);    // 262144 bytes/s
    set_rate("/video/minor", 512);    // 65536 bytes/s
    EXPECT_EQ(http_get_rate_budget(), STREAM_RATE_BUDGET_FULL);
    ASSERT_EQ(SessionAllowConnection(MAIN, PREVIEW), 1);
    EXPECT_EQ(http_get_rate_budget(), 1572864u - 262144u);
    ASSERT_EQ(SessionAllowConnection(MINOR, PREVIEW), 1);
    EXPECT_EQ(http_get_rate_budget(), 1572864u - 262144u - 65536u);
    ASSERT_EQ(SessionAllowConnection(0, PLAYBACK), 1);   // counted at the main rate
    EXPECT_EQ(http_get_rate_budget(), 1572864u - 2 * 262144u - 65536u);
    ASSERT_EQ(SessionAllowConnection(MAIN, PREVIEW), 1);
    // 3 x 262144 + 65536 = 851968, still below 1.25 MiB.
    EXPECT_EQ(http_get_rate_budget(), 1572864u - 851968u);
    set_rate("/video/main", 4096);    // 3 x 524288 + 65536 >= 1.25 MiB
    // No download is counted, so nothing is taken away. 4096 gives 524288 bytes/s, and 3 * 524288
    // + 65536 = 1638400 is above 1310720, hence the floor.
    SessionDecreaseConnection(0, DOWNLOAD);   // recomputes
    EXPECT_EQ(http_get_rate_budget(), STREAM_RATE_BUDGET_FLOOR);
    SessionDecreaseConnection(MAIN, PREVIEW);
    SessionDecreaseConnection(MAIN, PREVIEW);
    SessionDecreaseConnection(MINOR, PREVIEW);
    SessionDecreaseConnection(0, PLAYBACK);
    EXPECT_EQ(http_get_rate_budget(), STREAM_RATE_BUDGET_FULL);
}

TEST_F(StreamLimitsStore, ModuleStartZeroesTheMirror)
{
    // Nonzero values written straight to the store, with no stream admitted, so that clearing by
    // the start callback is visible.
    ConnectionCount cc{3, 3, 1, 1, 1};
    ASSERT_EQ(ds_write(CONNECTION_COUNT_PATH, &cc, sizeof cc), 20);
    ds_module_node *m = ds_find_module_node("connection_count");
    ASSERT_NE(m, nullptr);
    bool started = false;
    // Start callbacks are called by hand, and a controller without one is skipped.
    list_for_each_entry(c, &m->ctrls, ds_module_ctrl, link) {
        if (c->start) {
            c->start();
            started = true;
        }
    }
    ASSERT_TRUE(started);
    ConnectionCount z = mirror();
    EXPECT_EQ(z.main_stream_count, 0u);
    EXPECT_EQ(z.minor_stream_count, 0u);
    EXPECT_EQ(z.playback_count, 0u);
    EXPECT_EQ(z.talk_count, 0u);
    // The download count is the one value that the start callback leaves as it was.
    EXPECT_EQ(z.download_count, 1u);
}

} // namespace
