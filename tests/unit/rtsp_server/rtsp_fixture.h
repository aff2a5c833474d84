// The RTSP server as the camera runs it, in a test of its own: the models,
// avts over the simulated media interface (real encoded H.264 and G.711),
// the transmit layer and the rtsp_server module, on an ephemeral port, with
// the third account set to viewer01 and the test key of data/.
//
// The event loop runs only while a test calls run_for/run_until (account
// and configuration changes reach the module through it); the transmit
// thread runs throughout.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ds_fixture.h"

extern const char *const kViewerUser;
extern const char *const kViewerPass;

class RtspServerTest : public DsTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Set before SetUp: runs on the store before the modules start.
    std::function<void()> before_start_;

    uint16_t port() const;
    // Writes the third account (user, ciphertext, enabled) with a change notice
    // and lets the module reload.
    void set_third_account(const std::string &user, const std::string &ciphertext, bool enabled);
    // A JSON API request as root (7): its error_code.
    int api(const std::string &json, uint16_t rights = 7);
    // Lets the event loop run (change notices, timers).
    void settle(int ms = 100) { run_for(ms); }

    std::string ciphertext_;

public:
    // Test clocks: the server's milliseconds and the lockout's seconds run
    // with these offsets added.
    static std::atomic<int64_t> ms_offset;
    static std::atomic<int64_t> s_offset;
    static uint64_t clock_ms();
    static uint32_t clock_s();
};
