// Key frames for readers that start to play: one reader alone gets its first
// whole key frame soon after PLAY; a crowd of joins shares the key frames one
// of them forced instead of each forcing its own for every viewer. Built with
// room for more readers than the product lets in (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/mi/mi_debug.h"
#include "rtsp_client.h"
#include "rtsp_fixture.h"

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kSlowBuild = true;   // the simulated capture runs at a fraction of its rate
#else
constexpr bool kSlowBuild = false;
#endif

using Joins = RtspServerTest;

} // namespace

// Every stream is let in (the linker points the server's calls here).
extern "C" int __wrap_SessionStream_IsUpToLimit(int, int)
{
    return 0;
}
extern "C" int __wrap_SessionAllowConnection(int, int)
{
    return 1;
}
extern "C" void __wrap_SessionDecreaseConnection(int, int) {}

namespace {

uint64_t idr_requests()
{
    return mi_debug_call_count("mi_venc_request_idr");
}

// DESCRIBE and SETUP of the main stream's video, interleaved.
void set_up(RtspConn &c, uint16_t port)
{
    ASSERT_TRUE(c.open(port));
    ASSERT_EQ(c.call("DESCRIBE", c.url("/stream1")).code, 200);
    ASSERT_EQ(c.call("SETUP", c.url("/stream1/track1"), "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n").code,
              200);
}

// Reads video packets until the first key unit is whole (the SPS starts it,
// the marked packet of its timestamp ends it). False when none comes in `ms`.
bool whole_key_frame(RtspConn &c, int ms)
{
    const uint64_t end = now_ms() + static_cast<uint64_t>(ms);
    bool in_key = false;
    uint32_t key_ts = 0;
    while (now_ms() < end) {
        RtspFrame f;
        if (!c.frame(&f, static_cast<int>(end - now_ms())))
            return false;
        if (f.channel != 0 || f.data.size() < 13)
            continue;
        const auto *p = reinterpret_cast<const uint8_t *>(f.data.data());
        const uint32_t ts = get_be32(p + 4);
        if (!in_key && (p[12] & 0x1F) == 7) {
            in_key = true;
            key_ts = ts;
        }
        if (in_key && ts == key_ts && (p[1] & 0x80))
            return true;
    }
    return false;
}

TEST_F(Joins, ASingleJoinHasItsKeyFrameSoonAndEachForcesOne)
{
    std::vector<uint64_t> took;
    for (int i = 0; i < 5; i++) {
        RtspConn c;
        set_up(c, port());
        const uint64_t before = idr_requests();
        const uint64_t t0 = now_ms();
        ASSERT_EQ(c.call("PLAY", c.url("/stream1/")).code, 200);
        ASSERT_TRUE(whole_key_frame(c, 5000)) << "join " << i;
        took.push_back(now_ms() - t0);
        // The one before has its key frame already: this join is not held back.
        EXPECT_EQ(idr_requests() - before, 1u) << "join " << i;
        c.call("TEARDOWN", c.url("/stream1/"));
    }
    // Under ThreadSanitizer the encoder's own pace decides the time: only
    // the counts are checked there.
    std::sort(took.begin(), took.end());
    if (!kSlowBuild) {
        EXPECT_LT(took[took.size() / 2], 150u) << "median of " << took.size() << " joins";
    }
}

TEST_F(Joins, FiftyJoinsAtOnceForceAFewKeyFrames)
{
    constexpr int kJoins = 50;
    std::vector<std::unique_ptr<RtspConn>> readers;
    for (int i = 0; i < kJoins; i++) {
        readers.push_back(std::make_unique<RtspConn>());
        set_up(*readers.back(), port());
    }
    // The fifty PLAYs go out in one burst, then their answers are read.
    const uint64_t before = idr_requests();
    for (auto &c : readers)
        ASSERT_TRUE(c->send(c->request("PLAY", c->url("/stream1/"))));
    for (int i = 0; i < kJoins; i++) {
        RtspReply r = readers[i]->reply(5000);
        ASSERT_TRUE(r.ok) << "join " << i;
        EXPECT_EQ(r.code, 200) << "join " << i << ": " << r.raw;
    }
    for (int i = 0; i < kJoins; i++)
        EXPECT_TRUE(whole_key_frame(*readers[i], 5000)) << "reader " << i;
    const uint64_t forced = idr_requests() - before;
    EXPECT_GE(forced, 1u);
    EXPECT_LE(forced, 3u) << "key frames forced by " << kJoins << " joins";
}

} // namespace
