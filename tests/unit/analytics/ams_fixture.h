// The analytics in a fresh store: the product's root file system and the
// shared models, the framework's registration (modules, sections, nodes and
// their subscriptions), the defaults loaded and every module running. The
// tests drive the nodes on their own thread: they initialise the device,
// hand frames to the frame source as the media thread would and fire
// channel 0 as the "ams" thread would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analytics/ams/ams.h"
#include "analytics/ams/ams_models.h"
#include "analytics/ams/vframe.h"
#include "analytics/nodes/bgm.h"
#include "camera/libimage.h"
#include "ds_fixture.h"

class AmsTest : public DsTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes a static section before the nodes read it.
    template <typename T> void put(const char *path, const T &v) { ASSERT_NE(ds_write(path, &v, sizeof v), 0); }
    template <typename T> T get(const char *path)
    {
        T v{};
        EXPECT_NE(ds_read(path, &v, sizeof v), 0);
        return v;
    }
    // A request with root rights; its error code.
    int set(const std::string &text);

    // Delivers pending change notices to the monitors.
    void settle_notices() { run_for(60); }
    void init_nodes();   // ams_init_dev(0) on this thread
    // One NV12 picture of the configured size through the frame source's
    // media callback, then channel 0 as the thread would fire it.
    void feed(const std::vector<uint8_t> &nv12, uint64_t pts, bool publish = true);
    std::vector<uint8_t> picture(uint8_t luma, uint32_t w = 640, uint32_t h = 360) const;
    // The image library's lamps (process-wide: the fixture puts back what
    // it found after each test).
    static void set_lamps(uint32_t ir, uint32_t wl);

    bool inited_ = false;
    LightStateView lamps_{};

public:
    // Channel records seen by the test subscribers.
    struct Seen {
        uint32_t ch;
        uint64_t pts;
        uint32_t fg_count;
        std::vector<uint8_t> mask;   // fg_data of channels 2 and 3
    };
    static std::vector<Seen> seen;
    static int count(uint32_t ch);
    static void subscribe(uint32_t ch);
};
