// Play requests through the module's handler, played by the real play
// thread into the simulated speaker's WAV file.
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/models/models.h"
#include "media/audio/g711.h"
#include "media/speaker/speaker_models.h"
#include "media/speaker/speaker_module.h"
#include "platform/mi/mi.h"
#include "speaker_fixture.h"

namespace {

constexpr int kSystemDb = -4;   // system_volume 80 on the default curve

// The steady clock is not moved by changes to the system time, so differences between two calls
// are true durations.
uint64_t ms_now()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Runs the same file through the curve at several volumes. Volume 25 gives -35 dB, the middle
// between -10 dB at 50 and the -60 dB that expected() treats as silence.
TEST_F(SpeakerTest, PromptPlaysTheDecodedFileAtTheCurvesLevel)
{
    const std::string p = write_alaw("/lib/audio/test_prompt.g711", 2400);
    const std::vector<uint8_t> src = read_bytes(path(p));
    struct {
        const char *what;
        uint16_t volume;
        int db;
    } cases[] = {
        {"volume 0 is the system volume", 0, kSystemDb},
        {"volume 50 is the curve's default", 50, -10},
        {"volume 25 is half way down", 25, -35},
        {"above 100 is 100", 300, 0},
    };
    for (auto &c : cases) {
        // All cases play at 8000 Hz and the output file goes on growing, so each case is compared
        // from the length the file had before it.
        const size_t before = wav().size();
        states.clear();
        ASSERT_EQ(send(prompt(p, 0x300, c.volume)), 0) << c.what;
        ASSERT_TRUE(wait_states(1)) << c.what;
        EXPECT_STREQ(states[0].path, p.c_str());
        EXPECT_EQ(states[0].state, static_cast<uint32_t>(SPEAKER_STATE_FROM_START));
        EXPECT_EQ(states[0].position, 0u) << "read to its end";
        EXPECT_EQ(wav_rate(), 8000u);
        EXPECT_TRUE(SamplesMatch(wav(), before, expected(src, c.db))) << c.what;
        // The play state can arrive before the thread is idle, and the next request needs the
        // speaker released.
        ASSERT_TRUE(idle());
    }
}

// Muting does not refuse the prompt: it is accepted, played to its end and reported, but every
// sample is zero.
TEST_F(SpeakerTest, MutedSpeakerPlaysPromptsSilently)
{
    AudioSpeaker s{};
    ASSERT_EQ(ds_read(AUDIO_SPEAKER_PATH, &s, sizeof s), static_cast<int>(sizeof s));
    s.mute = 1;
    ASSERT_EQ(ds_advanced_write(AUDIO_SPEAKER_PATH, &s, sizeof s, DS_FLAG_NOTIFY), static_cast<int>(sizeof s));
    // Runs the loop so that the change notice reaches the module before the prompt is sent.
    run_for(100);
    const std::string p = write_alaw("/lib/audio/test_prompt.g711", 1600);
    ASSERT_EQ(send(prompt(p, 0x300, 60)), 0);
    ASSERT_TRUE(wait_states(1));
    std::vector<int16_t> w = wav();
    // Without this check an empty file would pass the loop below.
    ASSERT_GE(w.size(), 1600u);
    for (int16_t v : w)
        ASSERT_EQ(v, 0);
}

// The first prompt lasts 0.5 s, so both refusals come while it is still held. They are final: the
// lower prompt is not queued and has to be sent again once the priority is free.
TEST_F(SpeakerTest, LowerClassIsRefusedWhileAHigherPlaysAndAcceptedAfter)
{
    const std::string hi = write_alaw("/lib/audio/hi.g711", 4000);
    const std::string lo = write_alaw("/lib/audio/lo.g711", 800);
    ASSERT_EQ(send(prompt(hi, 0x500)), 0);
    EXPECT_EQ(send(prompt(lo, 0x300)), -1);
    EXPECT_EQ(send(prompt(lo, 0x4FF)), -1) << "class 4 is below class 5";
    ASSERT_TRUE(wait_states(1));
    EXPECT_STREQ(states[0].path, hi.c_str());
    EXPECT_EQ(states[0].position, 0u) << "the higher one played to its end";
    ASSERT_TRUE(idle());
    EXPECT_EQ(speaker_current_priority(), -1) << "released after its job";
    EXPECT_EQ(send(prompt(lo, 0x300)), 0);
    ASSERT_TRUE(wait_states(2));
    EXPECT_STREQ(states[1].path, lo.c_str());
}

TEST_F(SpeakerTest, HigherClassPreemptsAPromptInProgress)
{
    const std::string lo = write_alaw("/lib/audio/lo.g711", 24000);   // 3 s
    const std::string hi = write_alaw("/lib/audio/hi.g711", 800);
    ASSERT_EQ(send(prompt(lo, 0x300)), 0);
    // Makes sure that the lower prompt is really sounding, so the test covers a stop in the middle
    // and not a job that never began.
    ASSERT_TRUE(run_until([this] { return wav().size() > 2000; }));
    const uint64_t t0 = ms_now();
    ASSERT_EQ(send(prompt(hi, 0x500)), 0);
    ASSERT_TRUE(wait_states(2));
    // The first prompt alone lasts 3 s, so both states within 1.5 s are possible only if it was
    // cut short.
    EXPECT_LT(ms_now() - t0, 1500u) << "the first prompt was stopped, not played out";
    EXPECT_STREQ(states[0].path, lo.c_str());
    // Above zero and below the file's 24000 bytes: the position says where the prompt was stopped,
    // while 0 is kept for a file read to its end.
    EXPECT_GT(states[0].position, 0u);
    EXPECT_LT(states[0].position, 24000u);
    EXPECT_STREQ(states[1].path, hi.c_str());
    EXPECT_EQ(states[1].position, 0u);
}

class SpeakerClockTest : public SpeakerTest {
protected:
    void SetUp() override
    {
        // Must be set before the base SetUp, which picks the clock.
        use_fake_clock = true;
        SpeakerTest::SetUp();
    }
    void TearDown() override
    {
        SpeakerTest::TearDown();
        // The flag is static and would otherwise give the fake clock to the tests that follow.
        use_fake_clock = false;
    }
};

// The clock stands still unless the test moves it. The first prompt is accepted at 1000 with a
// lock of 2, so at 1002 the interval is still running, although the sound ended long before.
TEST_F(SpeakerClockTest, LockIntervalHoldsTheSpeakerAfterTheJob)
{
    const std::string hi = write_alaw("/lib/audio/hi.g711", 800);
    const std::string lo = write_alaw("/lib/audio/lo.g711", 800);
    SpeakerPlayRequest a = prompt(hi, 0x500);
    a.lock_interval = 2;
    ASSERT_EQ(send(a), 0);
    ASSERT_TRUE(wait_states(1));
    ASSERT_TRUE(idle());
    EXPECT_EQ(speaker_current_priority(), 0x500) << "kept for its lock interval";
    fake_now += 2;
    EXPECT_EQ(send(prompt(lo, 0x300)), -1);
    // A copy of the holder's priority with no flags set, refused first, so that the acceptance
    // further down can only come from unlock.
    SpeakerPlayRequest same = prompt(lo, 0x500);
    EXPECT_EQ(send(same), -1) << "same priority without unlock or interrupt";
    same.unlock = 1;
    EXPECT_EQ(send(same), 0) << "unlock while the interval runs";
    ASSERT_TRUE(wait_states(2));
    ASSERT_TRUE(idle());
    fake_now += 1;
    EXPECT_EQ(send(prompt(lo, 0x300)), 0) << "the interval has passed";
    ASSERT_TRUE(wait_states(3));
}

// The first prompt lasts 2 s and is still playing when the second arrives. The same file and
// priority are refused without the interrupt flag and accepted with it, and the state of the
// stopped prompt comes before that of the new one.
TEST_F(SpeakerClockTest, InterruptTakesOverTheSamePriority)
{
    const std::string a = write_alaw("/lib/audio/a.g711", 16000);
    const std::string b = write_alaw("/lib/audio/b.g711", 800);
    ASSERT_EQ(send(prompt(a, 0x500)), 0);
    ASSERT_TRUE(run_until([this] { return wav().size() > 1000; }));
    EXPECT_EQ(send(prompt(b, 0x500)), -1);
    SpeakerPlayRequest i = prompt(b, 0x500);
    i.interrupt = 1;
    EXPECT_EQ(send(i), 0);
    ASSERT_TRUE(wait_states(2));
    EXPECT_STREQ(states[0].path, a.c_str());
    EXPECT_GT(states[0].position, 0u) << "stopped part way";
    EXPECT_STREQ(states[1].path, b.c_str());
}

// A prompt while music plays: the handler returns at once, the music stops
// where it was (for a later resume) and the prompt plays.
TEST_F(SpeakerTest, PromptDuringMusicPreemptsWithoutWaiting)
{
    // Six seconds of sound, far more than the test needs, so the music cannot end by itself before
    // the prompt arrives.
    const std::string music = write_pcm("/tmp/music.pcm", 44100 * 6);
    const std::string p = write_alaw("/lib/audio/test_prompt.g711", 1600);
    SpeakerPlayRequest m{};
    m.kind = SPEAKER_KIND_MUSIC;
    m.priority = 0x100;
    std::strcpy(m.path, music.c_str());
    ASSERT_EQ(send(m), 0);
    // The rate is checked along with the length, because only a file at 44100 Hz belongs to this
    // music.
    ASSERT_TRUE(run_until([this] { return wav_rate() == 44100 && wav().size() > 8820; }));

    EXPECT_EQ(send(prompt(p, 0x000)), -1) << "a lower class than the music is refused";
    const uint64_t t0 = ms_now();
    ASSERT_EQ(send(prompt(p, 0x500)), 0);
    // The call only hands the job over. Stopping the music happens in the play thread, and its
    // state arrives later through the loop.
    EXPECT_LT(ms_now() - t0, 20u) << "the handler never waits for the play thread";
    ASSERT_TRUE(wait_states(1, 2000));
    EXPECT_STREQ(states[0].path, music.c_str());
    EXPECT_EQ(states[0].state, static_cast<uint32_t>(SPEAKER_STATE_RESUMED));
    EXPECT_GT(states[0].position, 0u);
    // Positions count bytes, hence the factor of 2 for 16-bit samples.
    EXPECT_LT(states[0].position, 44100u * 6 * 2) << "stopped, not played to its end";
    ASSERT_TRUE(wait_states(2, 3000));
    EXPECT_STREQ(states[1].path, p.c_str());
    EXPECT_EQ(wav_rate(), 8000u);
    // The change from 44100 to 8000 Hz began a new file, so the prompt is compared from sample 0.
    EXPECT_TRUE(SamplesMatch(wav(), 0, expected(read_bytes(path(p)), kSystemDb)));

    // The music resumes from where it stopped.
    states.clear();
    // The file has 529200 bytes and the offset is 520380, which leaves 8820 bytes or 4410 samples.
    // Starting from the beginning would take 6 s and miss the 3 s limit below.
    m.resume_offset = static_cast<uint32_t>(44100 * 2 * 6 - 4410 * 2);   // the last 0.1 s
    ASSERT_EQ(send(m), 0);
    ASSERT_TRUE(wait_states(1, 3000));
    EXPECT_EQ(states[0].position, 0u) << "read to its end";
    EXPECT_EQ(wav_rate(), 44100u);
}

// Two controls that carry no sound: one ends the music and frees its priority, the other keeps
// prompts out until a stream stop.
TEST_F(SpeakerTest, StopMusicAndDisabledPrompts)
{
    const std::string music = write_pcm("/tmp/music.pcm", 44100 * 6);
    const std::string p = write_alaw("/lib/audio/test_prompt.g711", 800);
    SpeakerPlayRequest m{};
    m.kind = SPEAKER_KIND_MUSIC;
    m.priority = 0x100;
    std::strcpy(m.path, music.c_str());
    ASSERT_EQ(send(m), 0);
    ASSERT_TRUE(run_until([this] { return wav_rate() == 44100 && wav().size() > 4410; }));
    SpeakerPlayRequest stop{};
    stop.kind = SPEAKER_KIND_STOP_MUSIC;
    ASSERT_EQ(send(stop), 0);
    ASSERT_TRUE(wait_states(1, 2000));
    EXPECT_EQ(states[0].state, static_cast<uint32_t>(SPEAKER_STATE_RESUMED));
    EXPECT_GT(states[0].position, 0u);
    EXPECT_EQ(speaker_current_priority(), -1);

    SpeakerPlayRequest off{};
    off.kind = SPEAKER_KIND_DISABLE_PROMPTS;
    ASSERT_EQ(send(off), 0);
    // Nobody holds the speaker at this point and 0x700 is a valid priority, so the refusal comes
    // from the disabled prompts alone.
    EXPECT_EQ(send(prompt(p, 0x700)), -1) << "prompts stay off until the stream stops";
    SpeakerPlayRequest on{};
    on.kind = SPEAKER_KIND_STOP_STREAM;
    ASSERT_EQ(send(on), 0);
    EXPECT_EQ(send(prompt(p, 0x300)), 0);
    // Searches all states and not a fixed index, because the music's state is already in the list
    // and a stream stop reports one of its own.
    ASSERT_TRUE(run_until([] {
        for (auto &s : states)
            if (s.state == SPEAKER_STATE_FROM_START)
                return true;
        return false;
    }));
}

// A block must have at least 1 and at most 2400 bytes. An empty block passes the encoder but is
// refused by the handler.
TEST_F(SpeakerTest, StreamBlockLengths)
{
    SpeakerPlayRequest r{};
    r.kind = SPEAKER_KIND_STREAM;
    r.priority = 0x601;
    r.volume = 100;
    r.rate = 8000;
    struct {
        uint32_t len;
        int want;
    } cases[] = {{0, -1}, {1, 0}, {2400, 0}, {2401, -1}};
    for (auto &c : cases) {
        r.length = c.len;
        if (c.len <= SPEAKER_STREAM_BLOCK_MAX) {
            EXPECT_EQ(send(r), c.want) << c.len;
        } else {
            std::vector<uint8_t> b(SPEAKER_PLAY_REQUEST_SIZE, 0);
            r.length = SPEAKER_STREAM_BLOCK_MAX;
            ASSERT_EQ(speaker_play_request_encode(&r, b.data()), 0);
            // The encoder would refuse 2401 itself, so a valid block is encoded and its length
            // patched, low byte first: 2401 is 0x0961, giving 0x61 and 0x09. The two upper bytes
            // are already zero.
            b[24] = static_cast<uint8_t>(c.len), b[25] = static_cast<uint8_t>(c.len >> 8);
            EXPECT_EQ(speaker_play_handle(MSG_AUDIO_PLAY, b.data(), static_cast<uint32_t>(b.size())), c.want) << c.len;
        }
    }
    EXPECT_EQ(speaker_play_handle(MSG_AUDIO_PLAY, nullptr, 0), -1);
    std::vector<uint8_t> short_one(100, 0);
    EXPECT_EQ(speaker_play_handle(MSG_AUDIO_PLAY, short_one.data(), 100), -1);
    // The rest of r is still a valid block and the encoder lets the kind pass, so the refusal is
    // the handler's.
    r.kind = 99;
    EXPECT_EQ(send(r), -1) << "unknown kind";
}

// Talk blocks of different lengths are played as they came, and the stream
// stop drains and closes the output.
TEST_F(SpeakerTest, StreamBlocksPlayCompletelyAndStop)
{
    // The codec stays 0, which goes with A-law data. The 3200 bytes are 0.4 s, sent as blocks of
    // 800 and 2400.
    std::vector<uint8_t> g711(3200);
    for (size_t i = 0; i < g711.size(); i++)
        g711[i] = linear2alaw(static_cast<int16_t>(6000 * std::sin(2 * M_PI * 500 * i / 8000.0)));
    SpeakerPlayRequest r{};
    r.kind = SPEAKER_KIND_STREAM;
    r.priority = 0x601;
    r.volume = 100;
    r.rate = 8000;
    r.length = 800;
    std::memcpy(r.data, g711.data(), 800);
    ASSERT_EQ(send(r), 0);
    r.length = 2400;
    std::memcpy(r.data, g711.data() + 800, 2400);
    // The second block has the priority of the first and sets no interrupt flag, yet it is
    // accepted. Two prompts of equal priority would not get along like this.
    ASSERT_EQ(send(r), 0);
    ASSERT_TRUE(run_until([this] { return wav().size() >= 3200; }));
    ASSERT_TRUE(idle());
    // SamplesMatch ignores extra samples at the end, so the exact length is checked on its own.
    EXPECT_EQ(wav().size(), 3200u) << "no block cut or padded";
    // The level is that of the system volume, although the blocks ask for 100.
    EXPECT_TRUE(SamplesMatch(wav(), 0, expected(g711, kSystemDb)));
    SpeakerPlayRequest stop{};
    stop.kind = SPEAKER_KIND_STOP_STREAM;
    ASSERT_EQ(send(stop), 0);
    ASSERT_TRUE(wait_states(1));
    // A stream has no file, so the state is recognised by its value and an empty path.
    EXPECT_STREQ(states[0].path, "");
    EXPECT_EQ(states[0].state, static_cast<uint32_t>(SPEAKER_STATE_STREAM_STOPPED));
}

class SpeakerMic16kTest : public SpeakerTest {
protected:
    void SetUp() override
    {
        // The rate has to be in the store before the modules' init, so it is written from the hook
        // and not in the test body.
        before_init_ = [] {
            AudioMicrophone mic;
            ASSERT_EQ(ds_read(AUDIO_MICROPHONE_PATH, &mic, sizeof mic), static_cast<int>(sizeof mic));
            mic.sampling_rate = 8;   // "16"
            ds_write(AUDIO_MICROPHONE_PATH, &mic, sizeof mic);
        };
        SpeakerTest::SetUp();
    }
};

// The same 2400 samples are sent with and without the talk volume type. At 16000 Hz they become
// 4800 samples, while at 8000 Hz the count stays the same.
TEST_F(SpeakerMic16kTest, TalkCurveBlocksRunAtTheMicrophoneRate)
{
    struct {
        const char *what;
        uint8_t talk;
        uint32_t rate, samples;
    } cases[] = {
        {"talk volume type: output at the microphone's 16 kHz, doubled", 1, 16000, 4800},
        {"without it: output at the data's 8 kHz", 0, 8000, 2400},
    };
    for (auto &c : cases) {
        states.clear();
        SpeakerPlayRequest r{};
        r.kind = SPEAKER_KIND_STREAM;
        r.priority = 0x601;
        r.volume = 100;
        r.rate = 8000;
        r.talk_volume_type = c.talk;
        r.length = 2400;
        for (int i = 0; i < 2400; i++)
            r.data[i] = linear2alaw(static_cast<int16_t>(4000 * std::sin(2 * M_PI * 300 * i / 8000.0)));
        ASSERT_EQ(send(r), 0);
        // Both conditions are needed: in the second case the file of the first one still exists
        // and is already long enough, but has the other rate.
        ASSERT_TRUE(run_until([this, &c] { return wav_rate() == c.rate && wav().size() >= c.samples; })) << c.what;
        ASSERT_TRUE(idle());
        EXPECT_EQ(wav().size(), c.samples) << c.what;
        SpeakerPlayRequest stop{};
        stop.kind = SPEAKER_KIND_STOP_STREAM;
        // Closes the output, so that the next case can open it at a different rate. Waiting for
        // the stop's state keeps it from being counted in that case.
        ASSERT_EQ(send(stop), 0);
        ASSERT_TRUE(wait_states(1)) << c.what;
    }
}

class SpeakerAutoOutTest : public SpeakerTest {
protected:
    void SetUp() override
    {
        before_init_ = [this] {
            GpioCfg cfg;
            ASSERT_EQ(ds_read(GPIO_CFG_PATH, &cfg, sizeof cfg), static_cast<int>(sizeof cfg));
            cfg.audio_speaker_enable_gpio = 55;
            cfg.lineout_gpio = 56;
            ds_write(GPIO_CFG_PATH, &cfg, sizeof cfg);
            AudioSpeaker s;
            ASSERT_EQ(ds_read(AUDIO_SPEAKER_PATH, &s, sizeof s), static_cast<int>(sizeof s));
            s.output_device_type = SPEAKER_OUT_AUTO;
            ds_write(AUDIO_SPEAKER_PATH, &s, sizeof s);
            // The line-out is plugged at boot.
            ASSERT_EQ(mi_gpio_export(56), 0);
            std::ofstream(path("/sys/class/gpio/gpio56/value")) << "1\n";
        };
        SpeakerTest::SetUp();
    }
    // Plays a prompt and tells whether the amplifier line was on meanwhile.
    bool amplifier_on_during_prompt()
    {
        states.clear();
        const std::string p = write_alaw("/lib/audio/test_prompt.g711", 2400);
        EXPECT_EQ(send(prompt(p, 0x300)), 0);
        bool on = false;
        // Polls the line while the prompt plays and ends with its play state. The line may not be
        // exported at all, in which case the file does not open and this counts as off.
        run_until([&] {
            std::ifstream f(path("/sys/class/gpio/gpio55/value"));
            std::string v;
            if (f && std::getline(f, v) && v == "1")
                on = true;
            return !states.empty();
        });
        return on;
    }
};

// Follows the plug through boot, removal and return. The message holds two words, the level and
// then the line number, with level 1 for plugged. While plugged the output line is -1 and the
// prompt plays without the amplifier.
TEST_F(SpeakerAutoOutTest, LineOutSwitchesTheAmplifierOff)
{
    EXPECT_EQ(speaker_output_gpio(), -1) << "line-out plugged at boot";
    EXPECT_FALSE(std::filesystem::exists(path("/sys/class/gpio/gpio56"))) << "the detect line is released again";
    EXPECT_FALSE(amplifier_on_during_prompt());
    uint32_t unplugged[2] = {0, 56};
    ASSERT_EQ(lineout_gpio_irq_handle(40, unplugged, sizeof unplugged), 0);
    EXPECT_EQ(speaker_output_gpio(), 55);
    EXPECT_TRUE(amplifier_on_during_prompt());
    // The amplifier line is given back after the job, so its directory has to be gone.
    EXPECT_FALSE(std::filesystem::exists(path("/sys/class/gpio/gpio55"))) << "off after the job";
    uint32_t other[2] = {1, 57};
    ASSERT_EQ(lineout_gpio_irq_handle(40, other, sizeof other), 0);
    EXPECT_EQ(speaker_output_gpio(), 55) << "another line changes nothing";
    uint32_t plugged[2] = {1, 56};
    ASSERT_EQ(lineout_gpio_irq_handle(40, plugged, sizeof plugged), 0);
    EXPECT_FALSE(amplifier_on_during_prompt());
    // Four bytes hold the level without the line number, so the message is refused.
    EXPECT_EQ(lineout_gpio_irq_handle(40, plugged, 4), -1);
}

} // namespace
