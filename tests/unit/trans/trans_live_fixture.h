// Real stream buffers for the transmit-layer tests: AVDM contexts created
// over a stand-in source that hands back the frame callback, frames whose
// payload names them (serial first) so a receiver can check order and
// integrity, and packing callbacks / clients that are safe to use from the
// transmit thread while the test thread watches.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "media/avdm/avdm.h"
#include "tests/unit/trans/trans_fixture.h"

// A client of the live tests: records the serial of every unit it
// completed; may be told to fail its sends.
struct LiveClient {
    trans_endpoint_desc desc{};
    std::mutex lock;
    std::vector<uint32_t> units;     // completed units (last packet sent)
    std::atomic<int> packets{0};
    std::atomic<int> corrupt{0};
    std::atomic<bool> fail{false};
    std::atomic<int> discontinuities{0};

    std::vector<uint32_t> snapshot();
};

extern const trans_endpoint_ops k_live_client_ops;

// Packing over real units: every unit becomes `live_packets` packets that
// point into the unit's payload; the key test reads the header's frame type.
trans_stream_cbs live_cbs(int (*send_failed)(TransStream *, TransEndpoint *));
trans_stream_cbs live_cbs_other();
extern std::atomic<uint32_t> g_live_packets;

class TransLiveTest : public TransTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Creates and starts buffer `index` (video 0-2, or 3 audio).
    void open_buffer(int index);
    static int push_video(int index, uint32_t serial, bool key, uint32_t len = 600);
    int live_attach(LiveClient &c, int id);

    // Waits up to `ms` for `done()`.
    template <typename F> static bool wait_for(F done, int ms = 5000);
    static uint64_t now_ms();
};

uint32_t live_unit_serial(const AvdmUnitDesc *d);
bool live_unit_intact(const AvdmUnitDesc *d);

template <typename F> bool TransLiveTest::wait_for(F done, int ms)
{
    const uint64_t end = now_ms() + static_cast<uint64_t>(ms);
    while (!done()) {
        if (now_ms() >= end)
            return false;
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
    }
    return true;
}
