// The module's other faces: settings check, language, the action
// "play_audio" and its rights, the console object.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/datastore/ds_errors.h"
#include "media/speaker/speaker_models.h"
#include "media/speaker/speaker_module.h"
#include "platform/dms_cmd.h"
#include "platform/msg.h"
#include "speaker_fixture.h"

namespace {

// A refused set must leave the store alone, so the volume is read back after the refusal and again
// after the accepted limit value of 100. The rights are tested with a valid volume, which leaves
// the section's owner as the only reason to refuse.
TEST_F(SpeakerTest, SpeakerVolumeAbove100IsRefused)
{
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"set","audio_config":{"speaker":{"volume":"101"}}})"),
              SPEAKER_ERR_VOLUME);
    AudioSpeaker s;
    ASSERT_EQ(ds_read(AUDIO_SPEAKER_PATH, &s, sizeof s), static_cast<int>(sizeof s));
    EXPECT_EQ(s.volume, 80) << "unchanged";
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"set","audio_config":{"speaker":{"volume":"100"}}})"), 0);
    ASSERT_EQ(ds_read(AUDIO_SPEAKER_PATH, &s, sizeof s), static_cast<int>(sizeof s));
    EXPECT_EQ(s.volume, 100);
    EXPECT_EQ(code(DS_RIGHTS_ADMIN, R"({"method":"set","audio_config":{"speaker":{"volume":"10"}}})"),
              DS_ERR_FORBIDDEN)
        << "the speaker section is root's";
}

// The message must be exactly 16 bytes with a terminated, case-sensitive name. The rows depend on
// their order: the second one selects EN, and each later row is refused and must leave that choice
// in place.
TEST_F(SpeakerTest, Language)
{
    // The buffer is larger than any length passed, so a wrong length can be tried without reading
    // outside it.
    auto set = [](const char *text, uint32_t len = 16) {
        char b[32] = {};
        std::memcpy(b, text, std::strlen(text));
        return set_language_handle(0x5014, b, len);
    };
    struct {
        const char *text;
        uint32_t len;
        int want;
        uint32_t lang;
    } cases[] = {
        {"other", 16, 0, SPEAKER_LANG_OTHER}, {"EN", 16, 0, SPEAKER_LANG_EN}, {"FR", 16, -1, SPEAKER_LANG_EN},
        {"", 16, -1, SPEAKER_LANG_EN},        {"EN", 15, -1, SPEAKER_LANG_EN}, {"en", 16, -1, SPEAKER_LANG_EN},
    };
    for (auto &c : cases) {
        EXPECT_EQ(set(c.text, c.len), c.want) << c.text;
        EXPECT_EQ(speaker_language(), c.lang) << c.text;
    }
    AudioLanguageInfo l;
    ASSERT_EQ(ds_read(AUDIO_LANGUAGE_PATH, &l, sizeof l), static_cast<int>(sizeof l));
    EXPECT_EQ(l.language, static_cast<uint32_t>(SPEAKER_LANG_EN));
    // All 16 bytes are letters, so a handler that looked for the terminator without a bound would
    // run on past the array.
    char unterminated[16];
    std::memset(unterminated, 'E', sizeof unterminated);
    EXPECT_EQ(set_language_handle(0x5014, unterminated, 16), -1);
}

// Rights are checked with a valid id, and a missing id gets the same error as an unknown one. The
// id may come as a string or as a number.
TEST_F(SpeakerTest, PlayAudioActionRightsAndIds)
{
    const std::string p = write_alaw("/lib/audio/register_success.g711", 800);
    EXPECT_EQ(code(DS_RIGHTS_GUEST, R"({"method":"do","audio_config":{"play_audio":{"id":"9"}}})"), DS_ERR_FORBIDDEN);
    EXPECT_EQ(code(DS_RIGHTS_ADMIN, R"({"method":"do","audio_config":{"play_audio":{"id":"17"}}})"),
              DS_ERR_UNSUPPORTED);
    EXPECT_EQ(code(DS_RIGHTS_ADMIN, R"({"method":"do","audio_config":{"play_audio":{}}})"), DS_ERR_UNSUPPORTED);
    // Shows that none of the refused actions reached the play thread.
    EXPECT_TRUE(states.empty());
    EXPECT_EQ(code(DS_RIGHTS_ADMIN, R"({"method":"do","audio_config":{"play_audio":{"id":"9"}}})"), 0);
    ASSERT_TRUE(wait_states(1));
    EXPECT_STREQ(states[0].path, "/lib/audio/register_success.g711");
    // In the other language id 9 has no prompt: nothing plays, still 0.
    char other[16] = "other";
    ASSERT_EQ(set_language_handle(0x5014, other, 16), 0);
    // The first prompt has to be finished, or the priority checked at the end could still be its
    // own.
    ASSERT_TRUE(idle());
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","audio_config":{"play_audio":{"id":9}}})"), 0);
    // Time for a play state that should not come. Without this wait the unchanged count would
    // prove nothing.
    run_for(300);
    EXPECT_EQ(states.size(), 1u);
    EXPECT_EQ(speaker_current_priority(), -1) << "an empty prompt gives the priority back";
}

// The source is plain PCM, so the wanted samples are scaled here and not by expected(), which
// decodes A-law. At -4 dB the factor is about 0.631, which brings the peak of 5000 down to about
// 3155.
TEST_F(SpeakerTest, PlayAudioActionTestTone)
{
    // 0.1 s of 48 kHz PCM at the configured volume (80: -4 dB).
    std::vector<int16_t> pcm(4800);
    for (size_t i = 0; i < pcm.size(); i++)
        pcm[i] = static_cast<int16_t>(5000 * std::sin(2 * M_PI * 1000 * i / 48000.0));
    std::filesystem::create_directories(path("/lib/audio"));
    std::ofstream(path("/lib/audio/sweep_frequency.pcm"), std::ios::binary)
        .write(reinterpret_cast<const char *>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
    EXPECT_EQ(code(DS_RIGHTS_ADMIN, R"({"method":"do","audio_config":{"play_audio":{"id":15}}})"), 0);
    ASSERT_TRUE(wait_states(1));
    ASSERT_TRUE(idle());
    // The output runs at the file's own rate and not at the 8000 Hz of the prompts.
    EXPECT_EQ(wav_rate(), 48000u);
    std::vector<int16_t> want;
    const double gain = std::pow(10.0, -4 / 20.0);
    for (int16_t v : pcm)
        want.push_back(static_cast<int16_t>(std::lround(v * gain)));
    EXPECT_TRUE(SamplesMatch(wav(), 0, want));
}

// The command travels over the bus and the test gets no result code, so a refusal shows only as
// the absence of a play state. A volume of 101 is refused here, whereas a play request clamps
// values above 100.
TEST_F(SpeakerTest, ConsolePlaysAFile)
{
    const std::string p = write_alaw("/tmp/console.g711", 800);
    auto console = [](const char *param) {
        uint8_t b[512];
        int n = dms_cmd_build_request(7, "speaker", "play_audio", param, b, sizeof b);
        EXPECT_GT(n, 0);
        msg_send(MSG_DMS_CMD, b, static_cast<uint32_t>(n));
    };
    console(R"({"file_name":"/tmp/console.g711","volume":101})");
    run_for(300);
    EXPECT_TRUE(states.empty()) << "out of range: nothing played";
    console(R"({"volume":50})");
    run_for(200);
    EXPECT_TRUE(states.empty()) << "no file";
    console(R"({"file_name":"/tmp/console.g711","volume":50})");
    ASSERT_TRUE(wait_states(1));
    EXPECT_STREQ(states[0].path, p.c_str());
    // Volume 50 is -10 dB on the same curve that the prompts use.
    EXPECT_TRUE(SamplesMatch(wav(), 0, expected(read_bytes(path(p)), -10)));
}

} // namespace
