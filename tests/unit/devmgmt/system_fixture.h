// The system module in a fresh store with the product's defaults, on a
// clock and timers the test drives: the camera clock and the monotonic
// clock are numbers the test sets, timers are a list the test fires, waits
// on the loop are recorded, and the device's commands, the kernel restart
// and the cloud's firmware calls are recorded too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devmgmt/system.h"
#include "ds_fixture.h"

struct FakeTimer {
    int id;
    void (*cb)(void *);
    uint64_t ms;
};

struct FakeWorld {
    int64_t wall = 0;          // camera clock, seconds since 1970
    int64_t mono_ms = 100000;  // monotonic clock
    std::vector<FakeTimer> timers;
    int next_id = 1;
    std::vector<unsigned> sleeps;
    std::vector<std::string> commands;
    int restarts = 0;
    int fw_list_calls = 0, download_calls = 0;
    int fw_list_result = 0, download_result = 0;
    int processed = 0;
};
extern FakeWorld g_world;

class SystemTest : public DsTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The armed timer of this id (nullptr when none).
    const FakeTimer *timer(int id) const;
    // Runs the timer's callback as the loop would (it is removed first).
    void fire(int id);
    // Messages of this id sent since SetUp (payloads), after the loop ran.
    std::vector<std::vector<uint8_t>> sent(uint32_t id);
    std::string run(const std::string &text) { return ds_run_text(DS_RIGHTS_ROOT, text); }
    int code(uint16_t rights, const std::string &text);
    void write_file(const std::string &abs, const std::string &text) const;
    // Local noon of a Wednesday (2026-12-23, zone offset 0), plus secs.
    static int64_t wednesday(int64_t secs_of_day);
};
