// The models and the speaker and voice library modules in a fresh store,
// over the simulated audio output (its WAV file under the test's root).
// The modules are initialised and started in SetUp and stopped in TearDown.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ds_fixture.h"
#include "media/speaker/speaker.h"

class SpeakerTest : public DsTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Set before SetUp: runs on the loaded store before the modules' init.
    std::function<void()> before_init_;

    // A prompt request of `priority` for `path`.
    static SpeakerPlayRequest prompt(const std::string &path, uint32_t priority, uint16_t volume = 0);
    // Through the module's bus handler (encoded), as another module sends it.
    int send(const SpeakerPlayRequest &r);
    // A front-end request; its "error_code".
    int code(uint16_t rights, const std::string &text);

    // Writes `samples` of a 600 Hz A-law tone of peak `amp` under the root.
    std::string write_alaw(const std::string &dev_path, int samples, int amp = 9000);
    // Writes 16-bit PCM of a 440 Hz tone.
    std::string write_pcm(const std::string &dev_path, int samples, int amp = 8000);

    // The speaker WAV's samples and rate (empty / 0 without a file).
    std::vector<int16_t> wav() const;
    uint32_t wav_rate() const;
    // Waits (running the loop) until the play thread is idle.
    bool idle(int ms = 10000);
    // Runs the loop until `n` play states have arrived.
    bool wait_states(size_t n, int ms = 10000);
    std::string path(const std::string &dev_path) const { return root_ + dev_path; }

    // What `g711` sounds like through the output at `db` decibels.
    static std::vector<int16_t> expected(const std::vector<uint8_t> &g711, int db);
    static std::vector<uint8_t> read_bytes(const std::string &file);

public:
    static std::vector<SpeakerPlayState> states;
    static std::vector<SpeakerPlayRequest> requests;   // MSG_AUDIO_PLAY seen on the bus
    static uint32_t fake_now;
    static bool use_fake_clock;
};

// Samples equal within one step (rounding of the output's scaling).
::testing::AssertionResult SamplesMatch(const std::vector<int16_t> &got, size_t from,
                                        const std::vector<int16_t> &want);
