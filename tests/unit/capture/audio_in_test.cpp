// Microphone capture: the tone through streams 15 and 14, mute, volume, rate
// conversion, frame limits, and the echo-cancellation hooks.
#include <string.h>

#include "media/audio/g711.h"
#include "media/avdm/avdm.h"
#include "media/mpp/mpp.h"
#include "media/mpp/mpp_audio.h"
#include "platform/mi/mi.h"
#include "platform/mi/mi_debug.h"
#include "platform/msg.h"
#include "tests/unit/capture/capture_fixture.h"
#include "tests/unit/capture/capture_models.h"

namespace captest {
namespace {

// One G.711 byte expands to one 16-bit sample, so the result holds as many samples as the input
// has bytes: 4096 collected bytes are 4096 samples, 512 ms at 8 kHz.
std::vector<int16_t> decode(const std::vector<uint8_t> &g711, int law)
{
    std::vector<int16_t> pcm(g711.size());
    // The data pointers of empty vectors may be null, so the decoder is not called for them and an
    // empty result comes back.
    if (!g711.empty())
        g711_decode(pcm.data(), g711.data(), static_cast<int>(g711.size()), law);
    return pcm;
}

// Takes the bytes as samples in host order. The division drops an odd last byte (5 bytes give 2
// samples), and copying avoids reading a byte buffer through a misaligned int16_t pointer.
std::vector<int16_t> as_pcm(const std::vector<uint8_t> &b)
{
    std::vector<int16_t> s(b.size() / 2);
    memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

// Handlers made through open() are owned by the fixture, which closes them after the test body,
// also when an assertion ended it early. Each test calls load() itself, so that it can change the
// stored profiles first.
class AudioInTest : public CaptureTest {
protected:
    void SetUp() override
    {
        CaptureTest::SetUp();
        mpp_get_ops(&ops_);
    }
    void TearDown() override
    {
        // Stop, exit, free, in this order and before the base fixture is taken down. The results
        // are ignored because a test may already have stopped or closed the input through ops_.
        for (AvdcHandler *h : handles_) {
            avdc_audio_stop(h);
            avdc_audio_exit(h);
            avdc_handler_free(h);
        }
        CaptureTest::TearDown();
    }
    // With start = false the handler is only created. The tests use this for a stream that joins
    // an input which another stream runs, or to change settings before capture begins. A failed
    // creation is recorded and null is returned, since ASSERT macros cannot be used in a function
    // that returns a value.
    AvdcHandler *open(const AvdcAudioAttr &a, bool start = true)
    {
        AvdcHandler *h = avdc_audio_handler_create(&a);
        EXPECT_NE(h, nullptr);
        if (h && start) {
            EXPECT_EQ(avdc_audio_start(h), 0);
        }
        // Recorded even when the start failed, so that TearDown still frees it.
        if (h)
            handles_.push_back(h);
        return h;
    }
    // Waits until `sink` has at least `bytes` fresh bytes and returns them.
    std::vector<uint8_t> collect(AudioSink &sink, size_t bytes, int ms = 4000)
    {
        // Every poll appends what the sink gathered since the last one, so the result can be
        // longer than asked for. After a timeout it is shorter, and no failure is recorded here.
        std::vector<uint8_t> got;
        wait_for([&] {
            auto b = sink.take();
            got.insert(got.end(), b.begin(), b.end());
            return got.size() >= bytes;
        }, ms);
        return got;
    }
    // The message body is the word's four bytes in host order. The ASSERT needs a void function
    // and leaves only this helper, so the calling test goes on after a failed send.
    void send_u32(uint32_t id, uint32_t v)
    {
        uint8_t b[4];
        memcpy(b, &v, 4);
        ASSERT_EQ(msg_send(id, b, 4), 0);
    }
    const MppOps *ops_ = nullptr;
    // Freed in TearDown. A handler that a test frees itself must not be put in here, or it would
    // be freed twice.
    std::vector<AvdcHandler *> handles_;
};

TEST_F(AudioInTest, ToneComesOutOfTheG711Stream)
{
    load();
    // Both laws go through the whole life of a stream under one load(), so the second pass also
    // shows that the input can be opened again after an exit.
    for (int law : {G711_ALAW, G711_ULAW}) {
        SCOPED_TRACE(law);
        AudioSink sink;
        AvdcAudioAttr a = audio_attr(15, law == G711_ALAW ? AVDC_CODEC_G711A : AVDC_CODEC_G711U,
                                     AVDC_SAMPLE_RATE_8000, &sink);
        // Created directly and not through open(), because this loop frees the handler itself.
        AvdcHandler *h = avdc_audio_handler_create(&a);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(avdc_audio_start(h), 0);
        // The state is 2 while capturing, 1 when stopped but still open, and 0 once closed; the
        // checks after stop and exit below follow it down.
        EXPECT_EQ(mpp_audio_state(), 2u);
        auto pcm = decode(collect(sink, 4096), law);
        ASSERT_GE(pcm.size(), 4096u);
        EXPECT_NEAR(tone_hz(pcm, 8000), 1000.0, 5.0);
        // The tone peaks at half of full scale. There the coarsest G.711 step is 1024 in 16-bit
        // terms, so a decoded sample can be off by 512; 600 leaves room for that.
        EXPECT_NEAR(peak(pcm), 16384, 600);
        bool named = false;
        // Looked up while the stream still runs, as the point is that a capture thread of this
        // name is alive during capture.
        for (auto &n : thread_names())
            named |= n == "ai_recv";
        EXPECT_TRUE(named);
        ASSERT_EQ(avdc_audio_stop(h), 0);
        EXPECT_EQ(mpp_audio_state(), 1u);
        ASSERT_EQ(avdc_audio_exit(h), 0);
        EXPECT_EQ(mpp_audio_state(), 0u);
        avdc_handler_free(h);
    }
}

TEST_F(AudioInTest, MuteSilencesOnlyTheG711Stream)
{
    load();
    AudioSink g711, pcm;
    open(audio_attr(15, AVDC_CODEC_G711A, AVDC_SAMPLE_RATE_8000, &g711));
    // Stream 14 is never started by itself: it gets its frames from the input that stream 15
    // started. It serves as the control that shows the microphone still delivers sound during the
    // mute.
    open(audio_attr(14, AVDC_CODEC_G711A, AVDC_SAMPLE_RATE_8000, &pcm), false);
    // Waits until sound flows, so that the silence measured later comes from the mute and not from
    // a slow start.
    collect(g711, 1024);
    send_u32(AUDIO_SET_MUTE, 1);
    // The message is handled some time after msg_send returns, so the state is polled before
    // anything is measured.
    ASSERT_TRUE(wait_for([] { return mpp_audio_muted() == 1; }, 2000));
    EXPECT_EQ(count_logs("[MPP]Audio is mute now"), 1);
    // Throws away what both sinks gathered before the mute took hold; otherwise old sound would be
    // measured as new.
    g711.take();
    pcm.take();
    auto quiet = decode(collect(g711, 2048), G711_ALAW);
    ASSERT_GE(quiet.size(), 2048u);
    // The frame in flight when the flag changed may still carry sound.
    std::vector<int16_t> tail(quiet.begin() + 1024, quiet.end());
    // A-law has no code for zero. Its smallest values decode to plus and minus 8, so perfect
    // silence has a peak of 8.
    EXPECT_LE(peak(tail), 8);
    auto loud = as_pcm(collect(pcm, 4096));
    EXPECT_NEAR(peak(loud), 16384, 100);
    EXPECT_NEAR(tone_hz(loud, 8000), 1000.0, 5.0);
    send_u32(AUDIO_SET_MUTE, 0);
    ASSERT_TRUE(wait_for([] { return mpp_audio_muted() == 0; }, 2000));
    g711.take();
    auto back = decode(collect(g711, 3072), G711_ALAW);
    // As after muting, the first 1024 samples may belong to a frame from before the change. They
    // are skipped, and the rest must be at full level again.
    std::vector<int16_t> later(back.begin() + 1024, back.end());
    EXPECT_NEAR(peak(later), 16384, 600);
    // A message without its word changes nothing.
    ASSERT_EQ(msg_send(AUDIO_SET_MUTE, "", 0), 0);
    // There is no change to wait for here, so the message is given time to be handled before the
    // state is checked.
    pump(50);
    EXPECT_EQ(mpp_audio_muted(), 0u);
}

TEST_F(AudioInTest, VolumeAndMuteAttributes)
{
    load();
    AudioSink g711;
    AvdcAudioAttr a = audio_attr(15, AVDC_CODEC_G711A, AVDC_SAMPLE_RATE_8000, &g711);
    AvdcHandler *h = open(a);
    mi_ai_chn_param_t p{};
    ASSERT_EQ(mi_ai_get_chn_param(0, 0, &p), 0);
    // 80 % of {max 30, min -10, default 10 at 50 %}: 10 + 30/50 * 20.
    EXPECT_EQ(p.rear_gain, 22);
    EXPECT_EQ(p.front_gain, 10);
    EXPECT_EQ(p.gain_enable, 1u);
    a.volume = 40;
    ASSERT_EQ(avdc_audio_set_attr(h, &a), 0);
    ASSERT_EQ(mi_ai_get_chn_param(0, 0, &p), 0);
    // Below the knee the line runs from the minimum to the default: -10 + 40/50 * 20 = 6.
    EXPECT_EQ(p.rear_gain, 6);
    a.volume = 0;
    ASSERT_EQ(avdc_audio_set_attr(h, &a), 0);
    g711.take();
    auto quiet = decode(collect(g711, 3072), G711_ALAW);
    std::vector<int16_t> tail(quiet.begin() + 1024, quiet.end());
    EXPECT_LE(peak(tail), 8) << "no volume, no sound";
    // The volume is raised again together with the mute, so the muted state checked next comes
    // from the flag and not from the zero volume.
    a.volume = 60;
    a.mute = 1;
    ASSERT_EQ(avdc_audio_set_attr(h, &a), 0);
    EXPECT_EQ(mpp_audio_muted(), 1u);
    EXPECT_EQ(ops_->mpp_audio_set_attr(15, nullptr), -1);
    // Makes the next read of the channel parameters fail. Setting the volume depends on that read,
    // so the attribute call has to return the failure and log the volume it could not set.
    mi_debug_fail_next("mi_ai_get_chn_param", MI_ERR(MI_MOD_AI, MI_E_BUSY));
    a.volume = 70;
    EXPECT_EQ(avdc_audio_set_attr(h, &a), -1);
    EXPECT_EQ(count_logs("[MPP]MI_AI_SetVolume volum=70 failed!"), 1);
}

// The words used here are gain, maximum, minimum, default and the percent at which the default
// applies; the seventh marks an analog stage. Two lines meet at the default: 75 % gives 10 + 25/50
// * 20 = 20. With a default of -20, 25 % gives -10 + 25/50 * -10 = -15, which is raised to -10.
// Percentages above 100 give the maximum.
TEST_F(AudioInTest, VolumeCurveOfTheInput)
{
    use_store();
    struct {
        int32_t profile[8];
        int percent;
        int want;
    } cases[] = {
        {{10, 30, -10, 10, 50, 0, 0, 0}, 0, -60},
        {{10, 30, -10, 10, 50, 0, 1, 0}, 0, 0},     // an analog stage: 0 dB is the floor
        {{10, 30, -10, 10, 50, 0, 0, 0}, 100, 30},
        {{10, 30, -10, 10, 50, 0, 0, 0}, 150, 30},
        {{10, 30, -10, 10, 50, 0, 0, 0}, 75, 20},
        {{10, 30, -10, 10, 50, 0, 0, 0}, 50, 10},
        {{10, 30, -10, 10, 50, 0, 0, 0}, 1, -9},    // -9.6 truncated
        {{10, 30, -10, -20, 50, 0, 0, 0}, 25, -10}, // clamped to the minimum
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.percent);
        // The profile is read by audio_init(), so each case writes its eight words first and then
        // initialises anew; audio_deinit() makes way for the next case.
        ASSERT_EQ(capture_models_set_bytes("/audio_profile/ai_param", 0, c.profile, 32), 0);
        ASSERT_EQ(audio_init(), 0);
        EXPECT_EQ(audio_trans_volume(c.percent), c.want);
        audio_deinit();
    }
}

TEST_F(AudioInTest, InputDeviceSelectsItsProfile)
{
    load();
    AudioSink g711;
    AvdcAudioAttr a = audio_attr(15, AVDC_CODEC_G711A, AVDC_SAMPLE_RATE_8000, &g711);
    a.volume = 70;
    open(a, false);
    // An unknown device number is refused and logged; 0 is the line input and 1 the microphone.
    EXPECT_EQ(ops_->mpp_audioin_device_update(2), -1);
    EXPECT_EQ(count_logs("[MPP]input_device invalid."), 1);
    ASSERT_EQ(ops_->mpp_audioin_device_update(0), 0);
    mi_ai_chn_param_t p{};
    ASSERT_EQ(mi_ai_get_chn_param(0, 0, &p), 0);
    // The line input's record: gain 6, {max 20, min -20, default 0 at 40 %}.
    EXPECT_EQ(p.front_gain, 6);
    // The volume of 70 % is applied again through the new record's curve without another attribute
    // call: 0 + 30/60 * 20 = 10. Back on the microphone the same 70 % gives 10 + 20/50 * 20 = 18.
    EXPECT_EQ(p.rear_gain, 10);
    ASSERT_EQ(ops_->mpp_audioin_device_update(1), 0);
    ASSERT_EQ(mi_ai_get_chn_param(0, 0, &p), 0);
    EXPECT_EQ(p.front_gain, 10);
    EXPECT_EQ(p.rear_gain, 18);
}

TEST_F(AudioInTest, SixteenKilohertzInputHalvedForTheG711Stream)
{
    load();
    AudioSink g711, pcm;
    open(audio_attr(15, AVDC_CODEC_G711A, AVDC_SAMPLE_RATE_8000, &g711), false);
    // The PCM stream reopens the input at its own rate; stream 15 still wants 8 kHz.
    open(audio_attr(14, AVDC_CODEC_G711A, AVDC_SAMPLE_RATE_16000, &pcm), false);
    mi_audio_pub_attr_t pub{};
    ASSERT_EQ(mi_ai_get_pub_attr(0, &pub), 0);
    EXPECT_EQ(pub.sample_rate, 16000u);
    // Started only after both streams are open, when the input already runs at the rate of stream
    // 14.
    ASSERT_EQ(ops_->mpp_audio_stream_start(15), 0);
    auto narrow = decode(collect(g711, 4096), G711_ALAW);
    auto wide = as_pcm(collect(pcm, 8192));
    // Each stream is measured against its own rate. Samples left at 16 kHz in the G.711 stream
    // would read as 500 Hz here, so this catches a missing conversion.
    EXPECT_NEAR(tone_hz(narrow, 8000), 1000.0, 5.0);
    EXPECT_NEAR(tone_hz(wide, 16000), 1000.0, 5.0);
    // 1024 samples at 16 kHz make 512 G.711 bytes.
    {
        // Capture is still running and can append to the sink, so its bytes are read under its
        // lock.
        std::lock_guard<std::mutex> l(g711.mu);
        EXPECT_EQ(g711.bytes.size() % 512, 0u);
    }
    ops_->mpp_audio_stream_stop(15);
}

TEST_F(AudioInTest, ReopeningOnlyForAnotherRate)
{
    load();
    AudioSink s1, s2;
    AvdcAudioAttr a = audio_attr(15, AVDC_CODEC_G711A, AVDC_SAMPLE_RATE_8000, &s1);
    open(a, false);
    // The counter of device enables tells a reopening from a call that left the input alone: the
    // same rate must add none, another rate exactly one.
    uint64_t enables = mi_debug_call_count("mi_ai_enable");
    EXPECT_EQ(ops_->mpp_audio_stream_init(15, &a), 0);
    EXPECT_EQ(mi_debug_call_count("mi_ai_enable"), enables);
    AvdcAudioAttr b = audio_attr(15, AVDC_CODEC_G711A, AVDC_SAMPLE_RATE_16000, &s2);
    EXPECT_EQ(ops_->mpp_audio_stream_init(15, &b), 0);
    EXPECT_EQ(mi_debug_call_count("mi_ai_enable"), enables + 1);
    mi_audio_pub_attr_t pub{};
    ASSERT_EQ(mi_ai_get_pub_attr(0, &pub), 0);
    EXPECT_EQ(pub.sample_rate, 16000u);
    // The frame keeps its 1024 samples at the higher rate, so it lasts 64 ms instead of 128 ms.
    EXPECT_EQ(pub.samples_per_frame, 1024u);
    EXPECT_EQ(pub.frame_num, 16u);
    // A rate change through the attributes of stream 14 reopens and captures.
    AvdcAudioAttr c = audio_attr(14, AVDC_CODEC_G711A, AVDC_SAMPLE_RATE_8000, &s2);
    EXPECT_EQ(ops_->mpp_audio_set_attr(14, &c), 0);
    EXPECT_EQ(mpp_audio_state(), 2u);
    ASSERT_EQ(mi_ai_get_pub_attr(0, &pub), 0);
    EXPECT_EQ(pub.sample_rate, 8000u);
    ops_->mpp_audio_stream_stop(15);
}

TEST_F(AudioInTest, FramesAboveTwoKilobytesAreSkipped)
{
    use_store();
    // 200 ms frames at 8 kHz: 1600 samples, 3200 bytes.
    ASSERT_EQ(capture_models_set_u32("/audio_profile/ai_param", 28, 200), 0);
    load();
    AudioSink g711, pcm;
    open(audio_attr(15, AVDC_CODEC_G711A, AVDC_SAMPLE_RATE_8000, &g711));
    open(audio_attr(14, AVDC_CODEC_G711A, AVDC_SAMPLE_RATE_8000, &pcm), false);
    mi_audio_pub_attr_t pub{};
    ASSERT_EQ(mi_ai_get_pub_attr(0, &pub), 0);
    EXPECT_EQ(pub.samples_per_frame, 1600u);
    // Empty sinks alone would also be seen with a dead input. Three more released frames show that
    // capture runs and hands the buffers back although it skips their contents. An ordinary frame
    // of 1024 samples is 2048 bytes and just fits.
    uint64_t released = mi_debug_call_count("mi_ai_release_frame");
    ASSERT_TRUE(wait_for([&] { return mi_debug_call_count("mi_ai_release_frame") >= released + 3; }, 3000));
    EXPECT_EQ(g711.frames.load(), 0u);
    EXPECT_EQ(pcm.frames.load(), 0u);
}

TEST_F(AudioInTest, PeakLimitedToTheThreshold)
{
    use_store();
    // Offset 20 is the sixth word, the peak threshold. At 8192 it is half the tone's peak of
    // 16384, so the limiter has to act.
    ASSERT_EQ(capture_models_set_u32("/audio_profile/ai_param", 20, 8192), 0);
    load();
    AudioSink g711, pcm;
    open(audio_attr(15, AVDC_CODEC_G711U, AVDC_SAMPLE_RATE_8000, &g711));
    open(audio_attr(14, AVDC_CODEC_G711U, AVDC_SAMPLE_RATE_8000, &pcm), false);
    auto p = as_pcm(collect(pcm, 4096));
    EXPECT_LE(peak(p), 8192);
    // The lower bound shows that the sound is brought down to the threshold and not far below it,
    // and the frequency check that the tone survives.
    EXPECT_GE(peak(p), 8100);
    EXPECT_NEAR(tone_hz(p, 8000), 1000.0, 5.0);
    auto g = decode(collect(g711, 2048), G711_ULAW);
    // Around 8192 the u-law step is 512, so decoding can be off by 256, which the margin of 300
    // covers.
    EXPECT_NEAR(peak(g), 8192, 300);
}

TEST_F(AudioInTest, DefaultHooksFollowTheSpeaker)
{
    load();
    AudioSink g711;
    AvdcAudioAttr a = audio_attr(15, AVDC_CODEC_G711A, AVDC_SAMPLE_RATE_8000, &g711);
    a.noise_reduction = 1;
    AvdcHandler *h = open(a);
    mi_ai_vqe_attr_t v{};
    ASSERT_EQ(mi_ai_get_vqe_attr(0, 0, &v), 0);
    EXPECT_EQ(v.enable_anr, 1u);
    EXPECT_EQ(v.anr.mode, 2u);
    EXPECT_EQ(v.anr.intensity, 10u);
    EXPECT_EQ(v.anr.smooth_level, 5u);
    EXPECT_EQ(v.anr.speed, 1u);
    EXPECT_EQ(v.enable_aec, 0u);
    EXPECT_EQ(v.frame_samples, 128u);
    EXPECT_EQ(v.sample_rate, 8000u);
    collect(g711, 1024);
    EXPECT_EQ(mpp_audio_aec_enabled(), 0u);

    std::vector<uint8_t> req(SPEAKER_PLAY_REQUEST_SIZE, 0);
    req[0] = 2;     // a live-stream block
    req[16] = 0;    // without the unlock byte nothing changes
    ASSERT_EQ(msg_send(MSG_AUDIO_PLAY, req.data(), static_cast<uint32_t>(req.size())), 0);
    req[16] = 1;
    ASSERT_EQ(msg_send(MSG_AUDIO_PLAY, req.data(), 100), 0);   // a short request is not one
    // Both requests are meant to do nothing, so there is no event to wait for; the pause gives
    // them time to be handled.
    pump(300);
    EXPECT_EQ(mpp_audio_speaker_playing(), 0u);
    EXPECT_EQ(mpp_audio_aec_enabled(), 0u);
    // This request differs from the first only in byte 16 and from the second only in its length,
    // so each refusal above is tied to one cause.
    ASSERT_EQ(msg_send(MSG_AUDIO_PLAY, req.data(), static_cast<uint32_t>(req.size())), 0);
    ASSERT_TRUE(wait_for([] { return mpp_audio_aec_enabled() == 1; }, 2000));
    EXPECT_EQ(mpp_audio_speaker_playing(), 1u);
    ASSERT_EQ(mi_ai_get_vqe_attr(0, 0, &v), 0);
    EXPECT_EQ(v.enable_aec, 1u);
    EXPECT_EQ(v.aec.comfort_noise, 1u);
    const uint32_t freq[6] = {20, 40, 60, 80, 100, 120};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(v.aec.sup_freq[i], freq[i]);
    }
    EXPECT_EQ(v.aec.sup_intensity[6], 4u);
    // The play-state message ends the playback begun by the request, and echo cancellation must
    // then leave both the reported state and the input's attribute.
    ASSERT_EQ(msg_send(MSG_AUDIO_PLAY_STATE, "x", 1), 0);
    ASSERT_TRUE(wait_for([] { return mpp_audio_aec_enabled() == 0; }, 2000));
    ASSERT_EQ(mi_ai_get_vqe_attr(0, 0, &v), 0);
    EXPECT_EQ(v.enable_aec, 0u);
    // Noise reduction follows the attribute.
    a.noise_reduction = 0;
    ASSERT_EQ(avdc_audio_set_attr(h, &a), 0);
    ASSERT_EQ(mi_ai_get_vqe_attr(0, 0, &v), 0);
    EXPECT_EQ(v.enable_anr, 0u);
}

// Echo cancellation counts as on only once the input has it: a write the
// input refuses is made again, and what the state says is what the input has.
TEST_F(AudioInTest, EchoCancellationRefusedByTheInputIsSetAgain)
{
    load();
    AudioSink g711;
    AvdcHandler *h = open(audio_attr(15, AVDC_CODEC_G711A, AVDC_SAMPLE_RATE_8000, &g711));
    ASSERT_NE(h, nullptr);
    collect(g711, 1024);
    const uint64_t writes = mi_debug_call_count("mi_ai_set_vqe_attr");
    // The next two attribute writes fail as busy, so switching on can succeed at the third attempt
    // at the earliest.
    ASSERT_EQ(mi_debug_fail_count("mi_ai_set_vqe_attr", MI_ERR(MI_MOD_AI, MI_E_BUSY), 2), 0);
    std::vector<uint8_t> req(SPEAKER_PLAY_REQUEST_SIZE, 0);
    req[0] = 2;
    req[16] = 1;
    ASSERT_EQ(msg_send(MSG_AUDIO_PLAY, req.data(), static_cast<uint32_t>(req.size())), 0);
    mi_ai_vqe_attr_t v{};
    // Every state seen on the way agrees with the input's attribute.
    bool on = wait_for([&] {
        // The state is read before the attribute. In the other order a write landing between the
        // two reads would look like a state that claims too much.
        const uint32_t state = mpp_audio_aec_enabled();
        EXPECT_EQ(mi_ai_get_vqe_attr(0, 0, &v), 0);
        if (state == 1) {
            EXPECT_EQ(v.enable_aec, 1u) << "said on while the input has it off";
        }
        return state == 1;
    }, 3000);
    ASSERT_TRUE(on);
    EXPECT_GE(mi_debug_call_count("mi_ai_set_vqe_attr") - writes, 3u) << "two refused, then the one that took";
    ASSERT_EQ(mi_ai_get_vqe_attr(0, 0, &v), 0);
    EXPECT_EQ(v.enable_aec, 1u);
    // Drops any failures still pending, so that they cannot reach later calls.
    mi_debug_fail_clear();
}

// What the hooks below saw. The mutex is needed because they can run while the test body reads the
// lists. Records are stored as copies, and the data pointers in them are only compared, never
// followed.
struct HookLog {
    std::mutex mu;
    std::vector<AecStateRecord> states;
    std::vector<AecPlaybackRecord> plays;
    int fail_state = 0;
};
// Global because the hooks are plain functions without a context argument; the test that uses it
// empties it first.
HookLog g_hooks;

int test_state_hook(AecStateRecord *r)
{
    std::lock_guard<std::mutex> l(g_hooks.mu);
    g_hooks.states.push_back(*r);
    // Zero accepts; a test sets fail_state to another value to make the engine's start fail.
    return g_hooks.fail_state;
}

int test_play_hook(AecPlaybackRecord *r)
{
    std::lock_guard<std::mutex> l(g_hooks.mu);
    g_hooks.plays.push_back(*r);
    return 0;
}

// Needed only for its address, which differs from that of test_play_hook.
int other_play_hook(AecPlaybackRecord *)
{
    return 0;
}

TEST_F(AudioInTest, HooksOfThePcmStream)
{
    load();
    {
        std::lock_guard<std::mutex> l(g_hooks.mu);
        g_hooks.states.clear();
        g_hooks.plays.clear();
        g_hooks.fail_state = 0;
    }
    AudioSink pcm;
    AvdcAudioAttr a = audio_attr(14, AVDC_CODEC_G711A, AVDC_SAMPLE_RATE_16000, &pcm);
    a.noise_reduction = 1;
    // The attributes carry the hooks as untyped pointers, so the function types must match what
    // the capture side calls; the compiler cannot check it.
    a.aec_state_hook = reinterpret_cast<void *>(test_state_hook);
    a.aec_playback_hook = reinterpret_cast<void *>(test_play_hook);
    open(a);
    // At 1024 samples a frame has 2048 bytes, so 4096 bytes mean at least two frames and two calls
    // of the playback hook.
    collect(pcm, 4096);
    {
        // The lock is held only for this block. The state hook takes the same mutex when the input
        // closes, so keeping it over the stop and exit below could block for good.
        std::lock_guard<std::mutex> l(g_hooks.mu);
        ASSERT_EQ(g_hooks.states.size(), 1u);
        const AecStateRecord &s = g_hooks.states[0];
        EXPECT_EQ(s.state, 1u);
        EXPECT_EQ(s.sample_rate, static_cast<uint32_t>(AVDC_SAMPLE_RATE_16000));
        EXPECT_EQ(s.noise_reduction, 1u);
        EXPECT_EQ(s.active, 1u);
        EXPECT_EQ(s.mask, 0xffff);
        EXPECT_EQ(s.one, 1);
        ASSERT_GE(g_hooks.plays.size(), 2u);
        const AecPlaybackRecord &p = g_hooks.plays[0];
        EXPECT_NE(p.mic_data, nullptr);
        // Input and output are the same buffer: the hook works on the samples in place.
        EXPECT_EQ(p.mic_out, p.mic_data);
        EXPECT_EQ(p.len, 2048u);
        EXPECT_EQ(p.ref_data, nullptr) << "the speaker is idle";
        EXPECT_EQ(p.speaker_playing, 0);
        EXPECT_GT(p.mic_pts, 0u);
    }
    // Compares a pair with the installed one. A single different hook is enough for 1, and a null
    // pair does not match while custom hooks are installed.
    EXPECT_EQ(aec_hooks_differ(test_state_hook, test_play_hook), 0);
    EXPECT_EQ(aec_hooks_differ(test_state_hook, other_play_hook), 1);
    EXPECT_EQ(aec_hooks_differ(nullptr, nullptr), 1);
    // Closing the input releases the engine through the state hook.
    ASSERT_EQ(ops_->mpp_audio_stream_stop(15), 0);
    ASSERT_EQ(ops_->mpp_audio_stream_exit(15), 0);
    {
        std::lock_guard<std::mutex> l(g_hooks.mu);
        ASSERT_EQ(g_hooks.states.size(), 2u);
        const AecStateRecord &s = g_hooks.states[1];
        EXPECT_EQ(s.state, 0u);
        EXPECT_EQ(s.sample_rate, static_cast<uint32_t>(AVDC_SAMPLE_RATE_16000));
        EXPECT_EQ(s.active, 0u);
        EXPECT_EQ(s.mask, 0);
        EXPECT_EQ(s.one, 0);
    }
    EXPECT_EQ(mpp_audio_state(), 0u);
    // A refusing state hook fails the echo cancellation's start.
    g_hooks.fail_state = 1;
    EXPECT_EQ(aec_init(AVDC_SAMPLE_RATE_8000, 0), -1);
    EXPECT_EQ(count_logs("[MPP]AEC init failed."), 1);
    aec_set_hooks(nullptr, test_play_hook);
    // The same call returned 1 above. A null pair now counts as equal, which shows that the
    // defaults replaced the custom hooks.
    EXPECT_EQ(aec_hooks_differ(nullptr, nullptr), 0) << "half a pair installs the defaults";
}

TEST_F(AudioInTest, CaptureLayerRefusesMissingProfiles)
{
    use_store("audio_profile");
    // The argument is the result load() must give: without the audio section the start fails, and
    // the failed read is logged once.
    load(-1);
    EXPECT_EQ(count_logs("[MPP]read /audio_profile/ai_param from ds failed."), 1);
}

TEST_F(AudioInTest, StreamBufferTakesTheMicrophone)
{
    load();
    AudioSink unused;
    AvdcAudioAttr a = audio_attr(15, AVDC_CODEC_G711A, AVDC_SAMPLE_RATE_8000, &unused);
    ASSERT_EQ(avdm_create_context(AVDM_TYPE_AUDIO, &a), 0);
    ASSERT_EQ(avdm_start_context(AVDM_TYPE_AUDIO), 0);
    EXPECT_EQ(mpp_audio_state(), 2u);
    uint64_t released = mi_debug_call_count("mi_ai_release_frame");
    // Nothing reads the sink here, so released frames serve as the sign that the stream buffer's
    // context drives the capture.
    EXPECT_TRUE(wait_for([&] { return mi_debug_call_count("mi_ai_release_frame") >= released + 2; }, 3000));
    a.mute = 1;
    EXPECT_EQ(avdm_set_context_attr(AVDM_TYPE_AUDIO, &a), 0);
    EXPECT_EQ(mpp_audio_muted(), 1u);
    // The context is not in handles_, so the test stops and destroys it itself and then checks
    // that the input is closed.
    EXPECT_EQ(avdm_stop_context(AVDM_TYPE_AUDIO), 0);
    EXPECT_EQ(avdm_destroy_context(AVDM_TYPE_AUDIO), 0);
    EXPECT_EQ(mpp_audio_state(), 0u);
}

} // namespace
} // namespace captest
