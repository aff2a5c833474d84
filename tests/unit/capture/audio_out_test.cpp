// Audio output: the volume curve, the amplifier lines, the speaker's WAV file.
#include <math.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>

#include "media/audio/ao.h"
#include "platform/bytes.h"
#include "platform/mi/mi.h"
#include "tests/unit/capture/capture_fixture.h"
#include "tests/unit/capture/capture_models.h"

namespace captest {
namespace {

// Pure arithmetic, so no fixture or device is needed. Each record lists maximum, minimum, default
// and the knee, the percent at which the default applies. One line runs from minimum to default,
// another from default to maximum: 25 % gives -40 + 25/50 * 30 = -25, 75 % gives -10 + 25/50 * 20
// = 0. With the knee at 0 or 100 one part has no width, and a single line from minimum to maximum
// is used.
TEST(VolumeCurve, PercentToDecibels)
{
    struct {
        AoVolumeParam p;
        int volume, want;
    } cases[] = {
        {{10, -40, -10, 0}, 100, 10},    // knee 0: a straight line to the maximum
        {{10, -40, -10, 0}, 1, -39},     // -39.5 truncated towards zero
        {{10, -40, -10, 100}, 50, -15},  // knee 100: the same line
        {{10, -40, -10, 50}, 50, -10},   // the default at the knee
        {{10, -40, -10, 50}, 25, -25},
        {{10, -40, -10, 50}, 75, 0},
        {{10, -40, -10, 50}, 99, 9},     // 9.6 truncated
        {{10, -40, -10, 50}, 0, -60},    // off whatever the curve
        {{6, -30, 20, 50}, 75, 6},       // clamped to the maximum
        {{6, -30, -50, 50}, 10, -30},    // and to the minimum
    };
    for (auto &c : cases)
        EXPECT_EQ(calculate_volume_2_dbvalue(&c.p, c.volume), c.want)
            << c.volume << "% of {" << c.p.max_ao_volume << "," << c.p.min_ao_volume << ","
            << c.p.default_ao_volume << "," << c.p.default_ao_user_volume << "}";
}

// Gives each test a speaker handle whose ops table is the way to the output. The helpers read the
// GPIO files below the test's own root, where an exported line has a directory and an unexported
// one has none.
class AudioOutTest : public CaptureTest {
protected:
    void SetUp() override
    {
        CaptureTest::SetUp();
        // The driver is loaded before a handle is created. A fatal failure here keeps the test
        // body from running.
        ASSERT_EQ(speaker_driver_load(), 0);
        spk_ = speaker_handle_create();
        ASSERT_NE(spk_, nullptr);
    }
    void TearDown() override
    {
        // Closes the device whatever the test left open. The result is ignored, since some tests
        // have closed it already or never opened it.
        spk_->ops->_close_device_impl();
        speaker_handle_free(spk_);
        CaptureTest::TearDown();
    }
    std::string line(int gpio, const char *leaf) const
    {
        return path("sys/class/gpio/gpio" + std::to_string(gpio) + "/" + leaf);
    }
    // Reads the first line without its newline, so values compare as plain "1" or "out". A missing
    // file gives an empty string.
    std::string read_text(const std::string &file) const
    {
        std::ifstream f(file);
        std::string s;
        std::getline(f, s);
        return s;
    }
    bool exists(const std::string &file) const
    {
        struct stat st;
        return stat(file.c_str(), &st) == 0;
    }
    SpeakerHandle *spk_ = nullptr;
};

TEST_F(AudioOutTest, PipelineStartForcesTheAmplifiersOff)
{
    use_store();
    // Offset 4 holds the number of the second amplifier line. It is set before load(), which reads
    // the section.
    ASSERT_EQ(capture_models_set_u32("/gpio/gpio_cfg", 4, 56), 0);
    ASSERT_EQ(mi_gpio_export(55), 0);
    ASSERT_EQ(mi_gpio_set_direction(55, MI_GPIO_DIR_OUT), 0);
    ASSERT_EQ(mi_gpio_set_value(55, 1), 0);
    mi_debug_log_clear();
    load();
    EXPECT_FALSE(exists(line(55, "value")));
    EXPECT_FALSE(exists(line(56, "value")));
    EXPECT_EQ(ao_second_amp_gpio(), 56);
    // Each line: export, output, low, unexport.
    std::vector<mi_call_record_t> log(4096);
    // The snapshot returns how many records it wrote; the vector is cut to that, so no empty
    // records are examined.
    log.resize(mi_debug_log_snapshot(log.data(), log.size()));
    std::vector<std::string> seen;
    for (auto &r : log)
        if (strncmp(r.func, "mi_gpio_", 8) == 0)
            seen.push_back(std::string(r.func) + " " + r.args);
    std::vector<std::string> want = {
        "mi_gpio_export gpio=55",          "mi_gpio_set_direction gpio=55 dir=out",
        "mi_gpio_set_value gpio=55 value=0", "mi_gpio_unexport gpio=55",
        "mi_gpio_export gpio=56",          "mi_gpio_set_direction gpio=56 dir=out",
        "mi_gpio_set_value gpio=56 value=0", "mi_gpio_unexport gpio=56",
    };
    // Compares the whole sequence, so a changed order or one extra GPIO call fails too.
    EXPECT_EQ(seen, want);
}

TEST_F(AudioOutTest, MissingGpioSectionFailsTheStart)
{
    use_store("gpio");
    load(-1);
    EXPECT_EQ(count_logs("read /gpio/gpio_cfg from ds failed."), 1);
}

TEST_F(AudioOutTest, PcmLandsInTheSpeakerFile)
{
    load();
    int frame = 0;
    // Rate code 11 selects 8 kHz, 55 is the amplifier line, and the frame size to write with comes
    // back through the pointer.
    ASSERT_EQ(spk_->ops->_init_params(11, &frame, 55), 0);
    EXPECT_EQ(frame, 1024);
    mi_audio_pub_attr_t pub{};
    ASSERT_EQ(mi_ao_get_pub_attr(0, &pub), 0);
    EXPECT_EQ(pub.sample_rate, 8000u);
    EXPECT_EQ(pub.samples_per_frame, 64u);
    EXPECT_EQ(pub.frame_num, 6u);
    uint32_t heap = 0;
    ASSERT_EQ(mi_debug_mma_get(MI_MMA_CFG_DEV, MI_MOD_AO, 0, 0, 0, &heap), 0);
    EXPECT_EQ(heap, 0x8000u);
    EXPECT_EQ(read_text(line(55, "value")), "1") << "amplifier on";
    EXPECT_EQ(read_text(line(55, "direction")), "out");
    // 75 % of {max 10, min -40, default -10 at 50 %}: 0 dB.
    ASSERT_EQ(spk_->ops->_set_playback_volume(75, 0), 0);
    // Both start with values the checks do not expect, so a getter that writes nothing is noticed.
    int32_t db = 99;
    uint32_t mute = 9;
    ASSERT_EQ(mi_ao_get_volume(0, &db), 0);
    ASSERT_EQ(mi_ao_get_mute(0, &mute), 0);
    EXPECT_EQ(db, 0);
    EXPECT_EQ(mute, 0u);
    // Talk volume has its own curve: 30 % of {6, -30, 0 at 60 %} is -15 dB.
    ASSERT_EQ(spk_->ops->_set_playback_volume(30, AO_VOLUME_TYPE_TALK), 0);
    ASSERT_EQ(mi_ao_get_volume(0, &db), 0);
    EXPECT_EQ(db, -15);
    ASSERT_EQ(spk_->ops->_set_playback_volume(75, 0), 0);

    std::vector<int16_t> tone(2000);
    for (size_t i = 0; i < tone.size(); i++)
        tone[i] = static_cast<int16_t>(lround(12000 * sin(2 * M_PI * 440 * static_cast<double>(i) / 8000)));
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(tone.data());
    // The 2000 samples are 4000 bytes, written as three blocks of 1024 and a last one of 928; a
    // short final block must be accepted as well.
    for (size_t off = 0; off < tone.size() * 2; off += 1024) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(1024, tone.size() * 2 - off));
        ASSERT_EQ(spk_->ops->_write_sound(bytes + off, n), 0);
    }
    // Draining comes before the close, so that samples still buffered are played out and reach the
    // file.
    EXPECT_EQ(spk_->ops->drain(), 0);
    ASSERT_EQ(spk_->ops->_close_device_impl(), 0);
    EXPECT_FALSE(exists(line(55, "value"))) << "amplifier released";
    EXPECT_EQ(ao_first_amp_gpio(), -1);

    char host[512];
    ASSERT_EQ(mi_sim_get_speaker_path(host, sizeof host), 0);
    auto wav = read_file(host);
    // A 44-byte WAV header and the 4000 bytes of tone make 4044; anything lost or padded would
    // change the size.
    ASSERT_EQ(wav.size(), 44 + tone.size() * 2);
    EXPECT_EQ(memcmp(wav.data(), "RIFF", 4), 0);
    EXPECT_EQ(get_le16(wav.data() + 22), 1);        // mono
    EXPECT_EQ(get_le32(wav.data() + 24), 8000u);
    EXPECT_EQ(get_le16(wav.data() + 34), 16);
    EXPECT_EQ(memcmp(wav.data() + 44, tone.data(), tone.size() * 2), 0);
    // Lets an independent reader judge the header, so the test needs ffprobe on the machine.
    std::string out = run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels", "-of",
                           "csv=p=0", host});
    EXPECT_EQ(out, "pcm_s16le,8000,1\n");
}

TEST_F(AudioOutTest, WritesAreBoundedAndNeedAnOpenDevice)
{
    load();
    // One byte more than the largest write allowed; the same buffer serves for the refused 20481
    // and the accepted 20480.
    std::vector<uint8_t> buf(20481, 0);
    // The length is acceptable here, so the refusal can only come from the device not being open
    // yet.
    EXPECT_EQ(spk_->ops->_write_sound(buf.data(), 1024), -1);
    EXPECT_EQ(count_logs("output buffer is null"), 1);
    int frame = 0;
    ASSERT_EQ(spk_->ops->_init_params(3, &frame, -1), 0);
    mi_audio_pub_attr_t pub{};
    ASSERT_EQ(mi_ao_get_pub_attr(0, &pub), 0);
    EXPECT_EQ(pub.sample_rate, 48000u);
    EXPECT_EQ(pub.samples_per_frame, 4864u);
    EXPECT_EQ(spk_->ops->_write_sound(buf.data(), 20481), -1);
    EXPECT_EQ(count_logs("output audio len  > 20480 Bytes"), 1);
    EXPECT_EQ(spk_->ops->_write_sound(buf.data(), 20480), 0);
    EXPECT_EQ(spk_->ops->_set_playback_volume(101, 0), -1);
    EXPECT_EQ(count_logs("vol(101) error, vol must be 0~100."), 1);
    int vol = 0;
    EXPECT_EQ(spk_->ops->_get_playback_volume(&vol), 0);
    // The refused 101 was not stored: -1 says that no volume has been set so far.
    EXPECT_EQ(vol, -1);
    EXPECT_EQ(spk_->ops->_get_playback_volume(nullptr), -1);
    EXPECT_EQ(spk_->ops->nop(), 0);
    // What is buffered can be dropped.
    ASSERT_EQ(spk_->ops->_write_sound(buf.data(), 20480), 0);
    EXPECT_EQ(spk_->ops->_clear_buffer(), 0);
    mi_ao_chn_stat_t st{};
    ASSERT_EQ(mi_ao_query_chn_stat(0, 0, &st), 0);
    // Checked right after the clearing without waiting for playback, so the buffers were dropped
    // and not played.
    EXPECT_EQ(st.busy_bufs, 0u);
    EXPECT_GE(count_logs("ChnBuf remain:"), 1);
}

TEST_F(AudioOutTest, AmplifierSwitchAlone)
{
    load();
    // Remembered so that the end of the test can show that switching the amplifier made no
    // attribute call on the output device.
    uint64_t attrs = mi_debug_call_count("mi_ao_set_pub_attr");
    // With this code only the amplifier line is handled, so a null frame pointer is accepted; a
    // line number switches it on, and -1 releases it.
    EXPECT_EQ(spk_->ops->_init_params(AO_RATE_AMP_SWITCH, nullptr, 55), 0);
    EXPECT_EQ(read_text(line(55, "value")), "1");
    EXPECT_EQ(ao_first_amp_gpio(), 55);
    EXPECT_EQ(spk_->ops->_init_params(AO_RATE_AMP_SWITCH, nullptr, -1), 0);
    EXPECT_FALSE(exists(line(55, "value")));
    EXPECT_EQ(ao_first_amp_gpio(), -1);
    // A real rate code must report a frame size, so the null pointer is refused before the device
    // is set up.
    EXPECT_EQ(spk_->ops->_init_params(8, nullptr, 55), -1);
    EXPECT_EQ(mi_debug_call_count("mi_ao_set_pub_attr"), attrs) << "the device is not touched";
    EXPECT_EQ(mi_debug_call_count("mi_ao_enable"), 0u);
}

TEST_F(AudioOutTest, MuteKeptAcrossVolumeChanges)
{
    load();
    int frame = 0;
    ASSERT_EQ(spk_->ops->_init_params(8, &frame, -1), 0);
    ASSERT_EQ(spk_->ops->_set_playback_volume(60, 0), 0);
    uint32_t mute = 9;
    ASSERT_EQ(spk_->ops->set_mute(1), 0);
    ASSERT_EQ(mi_ao_get_mute(0, &mute), 0);
    EXPECT_EQ(mute, 1u);
    // A new volume also writes the mute state, so the wanted mute has to be remembered and applied
    // again or this call would bring the sound back.
    ASSERT_EQ(spk_->ops->_set_playback_volume(80, 0), 0);
    ASSERT_EQ(mi_ao_get_mute(0, &mute), 0);
    EXPECT_EQ(mute, 1u) << "the wanted mute is applied with each volume";
    ASSERT_EQ(spk_->ops->set_mute(0), 0);
    ASSERT_EQ(mi_ao_get_mute(0, &mute), 0);
    EXPECT_EQ(mute, 0u);
    // Volume 0 mutes whatever was wanted; unmuting then changes nothing.
    ASSERT_EQ(spk_->ops->_set_playback_volume(0, 0), 0);
    int32_t db = 0;
    ASSERT_EQ(mi_ao_get_volume(0, &db), 0);
    EXPECT_EQ(db, -60);
    ASSERT_EQ(mi_ao_get_mute(0, &mute), 0);
    EXPECT_EQ(mute, 1u);
    // The request is accepted, but the volume is still 0 and keeps the output muted.
    ASSERT_EQ(spk_->ops->set_mute(0), 0);
    ASSERT_EQ(mi_ao_get_mute(0, &mute), 0);
    EXPECT_EQ(mute, 1u);
}

TEST_F(AudioOutTest, MissingVolumeProfileRefusesTheVolume)
{
    use_store("audio_profile");
    // Only the system layer is started, because load() fails without the audio section; the output
    // can be opened without the profile.
    ASSERT_EQ(mi_sys_init(), 0);
    int frame = 0;
    ASSERT_EQ(spk_->ops->_init_params(8, &frame, -1), 0);
    // Any volume above 0 needs the curve from the profile and fails without it, while 0 is a fixed
    // level.
    EXPECT_EQ(spk_->ops->_set_playback_volume(50, 0), -1);
    EXPECT_EQ(spk_->ops->_set_playback_volume(0, 0), 0) << "off needs no curve";
}

} // namespace
} // namespace captest
