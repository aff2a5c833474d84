// Microphone and speaker: the tone and WAV inputs arrive at their rate with
// the blocking and polling the capture thread relies on; what the speaker
// plays is paced to real time and lands in a valid WAV file.
#include <math.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/bytes.h"
#include "tests/unit/mi/mi_fixture.h"

using namespace mitest;

namespace {

using Clock = std::chrono::steady_clock;

// Captures from a simulated microphone and plays to a simulated speaker, checking timing, levels
// and sample data. Sound comes in as frames that are taken and given back, and what is sent out
// ends in a WAV file read back from disk. The helpers bring up each side in a fixed order: format,
// then device, then channel. The input helper also starts the system, while the output helper
// expects it to be running already.
class Audio : public MiTest {
protected:
    void ai_up(uint32_t rate, uint32_t spf)
    {
        ASSERT_EQ(mi_sys_init(), 0);
        mi_audio_pub_attr_t a{rate, MI_AUDIO_BIT_WIDTH_16, MI_AUDIO_SOUND_MODE_MONO, 16, spf, 1};
        ASSERT_EQ(mi_ai_set_pub_attr(0, &a), 0);
        ASSERT_EQ(mi_ai_enable(0), 0);
        ASSERT_EQ(mi_ai_enable_chn(0, 0), 0);
    }

    // The play buffer holds frames times spf samples: 6 frames of 64 at 8000 Hz are 384 samples,
    // or 48 ms. The system start is left out so that a test can open the speaker several times.
    void ao_up(uint32_t rate, uint32_t spf, uint32_t frames)
    {
        mi_audio_pub_attr_t a{rate, MI_AUDIO_BIT_WIDTH_16, MI_AUDIO_SOUND_MODE_MONO, frames, spf, 1};
        ASSERT_EQ(mi_ao_set_pub_attr(0, &a), 0);
        ASSERT_EQ(mi_ao_enable(0), 0);
        ASSERT_EQ(mi_ao_enable_chn(0, 0), 0);
    }

    // `n` frames of PCM, blocking.
    std::vector<int16_t> capture(int n, std::vector<uint64_t> *pts = nullptr)
    {
        std::vector<int16_t> pcm;
        for (int i = 0; i < n; i++) {
            mi_audio_frame_t f{}, e{};
            // A timeout of -1 waits until a frame is there. The second structure receives the echo
            // reference, which must be as long as the microphone frame.
            EXPECT_EQ(mi_ai_get_frame(0, 0, &f, &e, -1), 0);
            EXPECT_EQ(e.len, f.len);
            const int16_t *s = reinterpret_cast<const int16_t *>(f.data);
            // The length is in bytes, two to a sample. The samples are copied out here because the
            // frame is handed back a few lines below.
            pcm.insert(pcm.end(), s, s + f.len / 2);
            if (pts)
                pts->push_back(f.pts_us);
            EXPECT_EQ(mi_ai_release_frame(0, 0, &f, &e), 0);
        }
        return pcm;
    }
};

double frequency(const std::vector<int16_t> &pcm, uint32_t rate)
{
    // A tone changes sign twice a cycle, and zero counts as positive. 4096 samples at 8000 Hz last
    // 0.512 s, so 1024 changes give 1000 Hz. The samples must not be empty, or the result is not a
    // number.
    int crossings = 0;
    for (size_t i = 1; i < pcm.size(); i++)
        if ((pcm[i - 1] < 0) != (pcm[i] < 0))
            crossings++;
    return crossings / 2.0 / ((double)pcm.size() / rate);
}

void write_wav(const std::string &path, uint32_t rate, uint32_t channels, double hz, double secs)
{
    // Half a second at 16000 Hz in stereo gives 8000 frames and 32000 bytes of data, so with the
    // 44-byte header the file has 32044 bytes.
    size_t frames = (size_t)(rate * secs);
    std::vector<uint8_t> b(44 + frames * 2 * channels);
    memcpy(b.data(), "RIFF", 4);
    // The RIFF size leaves out its own 8-byte chunk header, so a file of 32044 bytes states 32036.
    put_le32(&b[4], (uint32_t)(b.size() - 8));
    memcpy(&b[8], "WAVEfmt ", 8);
    put_le32(&b[16], 16);
    put_le16(&b[20], 1);
    put_le16(&b[22], (uint16_t)channels);
    put_le32(&b[24], rate);
    put_le32(&b[28], rate * 2 * channels);
    put_le16(&b[32], (uint16_t)(2 * channels));
    put_le16(&b[34], 16);
    memcpy(&b[36], "data", 4);
    put_le32(&b[40], (uint32_t)(frames * 2 * channels));
    // Both channels carry the same sample, so a reader that mixes them and one that picks either
    // channel arrive at the same level.
    for (size_t i = 0; i < frames; i++)
        for (uint32_t c = 0; c < channels; c++)
            put_le16(&b[44 + (i * channels + c) * 2], (uint16_t)(int16_t)lround(12000 * sin(2 * M_PI * hz * i / rate)));
    FILE *fp = fopen(path.c_str(), "wb");
    fwrite(b.data(), 1, b.size(), fp);
    fclose(fp);
}

TEST_F(Audio, ToneArrivesAsOneKilohertzAtTheFrameRate)
{
    ai_up(8000, 256);   // 32 ms frames
    std::vector<uint64_t> pts;
    auto t0 = Clock::now();
    std::vector<int16_t> pcm = capture(16, &pts);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // Sixteen frames of 32 ms take 0.512 s. A source that handed them out at once would finish far
    // too early.
    EXPECT_NEAR(secs, 16 * 0.032, 0.1);
    EXPECT_EQ(pcm.size(), 16u * 256);
    EXPECT_NEAR(frequency(pcm, 8000), 1000, 10);
    // Timestamps are in microseconds, so neighbouring frames lie 32000 apart.
    for (size_t i = 1; i < pts.size(); i++)
        EXPECT_NEAR((double)(pts[i] - pts[i - 1]), 32000, 2000);
    int peak = 0;
    for (int16_t s : pcm)
        peak = std::max(peak, abs(s));
    // The tone's peak is half of full scale, 16384 of 32768.
    EXPECT_NEAR(peak, 16384, 200);
}

TEST_F(Audio, FrameCallsBlockPollAndTimeOutAsAsked)
{
    ai_up(16000, 1024);   // 64 ms frames
    int fd = -1;
    ASSERT_EQ(mi_ai_get_fd(0, 0, &fd), 0);
    struct pollfd p = {fd, POLLIN, 0};
    // The descriptor becomes readable once a frame is queued, so the take that follows can ask for
    // no wait at all.
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    mi_audio_frame_t f{};
    ASSERT_EQ(mi_ai_get_frame(0, 0, &f, nullptr, 0), 0);
    EXPECT_EQ(f.len, 2048u);
    ASSERT_EQ(mi_ai_release_frame(0, 0, &f, nullptr), 0);
    // Nothing queued right after a take: no wait returns at once, a short
    // wait times out, a long one gets the next frame.
    mi_audio_frame_t g{};
    EXPECT_EQ(mi_err_reason(mi_ai_get_frame(0, 0, &g, nullptr, 0)), MI_E_NO_DATA);
    p.revents = 0;
    EXPECT_EQ(poll(&p, 1, 0), 0);
    // 5 ms is well short of the 64 ms between frames, so the wait runs out first.
    EXPECT_EQ(mi_err_reason(mi_ai_get_frame(0, 0, &g, nullptr, 5)), MI_E_TIMEOUT);
    ASSERT_EQ(mi_ai_get_frame(0, 0, &g, nullptr, 500), 0);
    // The two failed calls must not have used up a frame, so the numbers follow on directly.
    EXPECT_EQ(g.seq, f.seq + 1);
    EXPECT_EQ(mi_ai_release_frame(0, 0, &g, nullptr), 0);
    // The frame was already given back, so a second release finds nothing to return.
    EXPECT_EQ(mi_err_reason(mi_ai_release_frame(0, 0, &g, nullptr)), MI_E_UNEXIST);
    EXPECT_EQ(mi_sys_close_fd(fd), 0);
}

TEST_F(Audio, UnreadFramesAreDroppedBeyondTheQueueDepth)
{
    ASSERT_EQ(mi_sys_init(), 0);
    mi_audio_pub_attr_t a{8000, MI_AUDIO_BIT_WIDTH_16, MI_AUDIO_SOUND_MODE_MONO, 16, 80, 1};   // 10 ms frames
    ASSERT_EQ(mi_ai_set_pub_attr(0, &a), 0);
    mi_chn_port_t ai = port(MI_MOD_AI, 0, 0, 0);
    // The depth is set before the channel is enabled, so the limit of 8 queued frames holds from
    // the first frame on.
    ASSERT_EQ(mi_sys_set_chn_output_port_depth(&ai, 4, 8), 0);
    ASSERT_EQ(mi_ai_enable(0), 0);
    ASSERT_EQ(mi_ai_enable_chn(0, 0), 0);
    // About 30 frames of 10 ms are produced while none is taken, nearly four times what the queue
    // holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int n = 0;
    uint64_t first = 0;
    mi_audio_frame_t f{};
    while (mi_ai_get_frame(0, 0, &f, nullptr, 0) == 0) {
        // The number of the first frame drained tells how many were dropped before it. Roughly 30
        // made and 8 kept put it near 22, and the bound of 15 below leaves room for a slow start.
        if (!n++)
            first = f.seq;
        mi_ai_release_frame(0, 0, &f, nullptr);
    }
    // Eight were queued; one or two more may come in while draining.
    EXPECT_GE(n, 8);
    EXPECT_LE(n, 10);
    EXPECT_GE(first, 15u);   // the oldest went first
}

TEST_F(Audio, WavFileInputIsResampledToTheDeviceRate)
{
    std::string file = path("voice.wav");
    write_wav(file, 16000, 2, 440, 0.5);
    // The file is named before the channel comes up, because enabling the channel is the step that
    // fails when the file is bad.
    ASSERT_EQ(mi_sim_set_audio_in_file(file.c_str()), 0);
    ai_up(8000, 400);
    // Ten frames of 400 samples are 0.5 s at 8000 Hz, the length of the file. Playing the 16000 Hz
    // samples without resampling would halve the pitch to 220 Hz.
    std::vector<int16_t> pcm = capture(10);
    EXPECT_NEAR(frequency(pcm, 8000), 440, 8);
    int peak = 0;
    for (int16_t s : pcm)
        peak = std::max(peak, abs(s));
    EXPECT_NEAR(peak, 12000, 300);
}

TEST_F(Audio, BrokenWavInputFailsTheChannel)
{
    // The entries with a length after the literal contain zero bytes; without that number the
    // string would end at the first of them.
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"not riff", "RIFX....WAVE"},
        {"data before fmt", std::string("RIFF\x24\0\0\0WAVEdata\x04\0\0\0\1\0\1\0", 24)},
        {"8-bit", std::string("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\1\0\1\0\x40\x1f\0\0\x40\x1f\0\0\1\0\x08\0data\0\0\0\0", 44)},
        {"chunk past end", std::string("RIFF\x24\0\0\0WAVEjunk\xff\xff\xff\x0f", 20)},
    };
    ASSERT_EQ(mi_sys_init(), 0);
    mi_audio_pub_attr_t a{8000, MI_AUDIO_BIT_WIDTH_16, MI_AUDIO_SOUND_MODE_MONO, 16, 400, 1};
    ASSERT_EQ(mi_ai_set_pub_attr(0, &a), 0);
    // The device itself comes up without trouble, as the input file matters only to the channel.
    ASSERT_EQ(mi_ai_enable(0), 0);
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = path("bad" + std::to_string(i++) + ".wav");
        FILE *fp = fopen(file.c_str(), "wb");
        fwrite(c.bytes.data(), 1, c.bytes.size(), fp);
        fclose(fp);
        ASSERT_EQ(mi_sim_set_audio_in_file(file.c_str()), 0);
        // The enable fails with the complete error code, module included, and leaves the channel
        // free for the next case to try again.
        EXPECT_EQ(mi_ai_enable_chn(0, 0), MI_ERR(MI_MOD_AI, MI_E_IO));
    }
}

TEST_F(Audio, SpeakerIsPacedAndItsWavFileHoldsWhatWasSent)
{
    ASSERT_EQ(mi_sys_init(), 0);
    ao_up(8000, 64, 6);
    // One second of a ramp, in 1024-byte writes of 64 ms each.
    std::vector<uint8_t> sent;
    auto t0 = Clock::now();
    for (int i = 0; i < 16; i++) {
        std::vector<uint8_t> chunk(1024);
        for (size_t k = 0; k < chunk.size(); k++)
            chunk[k] = (uint8_t)(i * 7 + k);
        mi_audio_frame_t f{chunk.data(), (uint32_t)chunk.size(), 0, 0};
        ASSERT_EQ(mi_ao_send_frame(0, 0, &f, -1), 0);
        sent.insert(sent.end(), chunk.begin(), chunk.end());
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // The sixteen writes hold 1.024 s of sound. A send returns once its data is queued, so the
    // loop may end before the last of it has played, and the lower bound allows for that.
    EXPECT_GT(secs, 0.85);
    EXPECT_LT(secs, 1.2);
    mi_ao_chn_stat_t st;
    ASSERT_EQ(mi_ao_query_chn_stat(0, 0, &st), 0);
    EXPECT_GT(st.busy_bufs, 0u);
    EXPECT_EQ(st.total_bufs, 6u);
    // Clearing drops what waits in the buffer but not what the file records: the comparison below
    // still expects each accepted byte.
    ASSERT_EQ(mi_ao_clear_chn_buf(0, 0), 0);
    ASSERT_EQ(mi_ao_query_chn_stat(0, 0, &st), 0);
    EXPECT_EQ(st.busy_bufs, 0u);
    // Without waiting: the buffer of 48 ms is full after one 64 ms write.
    std::vector<uint8_t> again(sent.begin(), sent.begin() + 1024);
    mi_audio_frame_t f{again.data(), 1024, 0, 0};
    ASSERT_EQ(mi_ao_send_frame(0, 0, &f, 0), 0);
    // The same full buffer gives two answers: FULL when no wait was asked for, TIMEOUT when the
    // wait ran out.
    EXPECT_EQ(mi_err_reason(mi_ao_send_frame(0, 0, &f, 0)), MI_E_FULL);
    EXPECT_EQ(mi_err_reason(mi_ao_send_frame(0, 0, &f, 10)), MI_E_TIMEOUT);
    // Three bytes are not a whole number of 16-bit samples, which is refused even when the caller
    // is willing to wait.
    mi_audio_frame_t odd{again.data(), 3, 0, 0};
    EXPECT_EQ(mi_err_reason(mi_ao_send_frame(0, 0, &odd, -1)), MI_E_INVALID);
    // The chunk is added once, for the one send that was accepted; the refused ones must leave no
    // trace in the file.
    sent.insert(sent.end(), again.begin(), again.end());
    ASSERT_EQ(mi_ao_disable_chn(0, 0), 0);
    ASSERT_EQ(mi_ao_disable(0), 0);

    char wav[512];
    ASSERT_EQ(mi_sim_get_speaker_path(wav, sizeof wav), 0);
    EXPECT_EQ(std::string(wav), path("tmp/speaker_out.wav"));
    std::ifstream in(wav, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 17 chunks of 1024 bytes make 17408 bytes of data, so the file has 17452. The two size fields
    // at 40 and 4 must agree with that.
    ASSERT_EQ(file.size(), 44 + sent.size());
    EXPECT_EQ(get_le32(&file[40]), sent.size());
    EXPECT_EQ(get_le32(&file[4]), 36 + sent.size());
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), file.begin() + 44));
    auto s = probe_stream(wav, false);
    EXPECT_EQ(s["codec_name"], "pcm_s16le");
    EXPECT_EQ(s["sample_rate"], "8000");
    EXPECT_EQ(s["channels"], "1");
    // At 8000 samples of two bytes a second, 17408 bytes last 1.088 s.
    EXPECT_NEAR(atof(s["duration"].c_str()), (double)sent.size() / 16000, 0.01);

    // A second session of the same format appends; another rate starts anew.
    ao_up(8000, 64, 6);
    ASSERT_EQ(mi_ao_send_frame(0, 0, &f, -1), 0);
    ASSERT_EQ(mi_ao_disable_chn(0, 0), 0);
    ASSERT_EQ(mi_ao_disable(0), 0);
    EXPECT_EQ(atof(probe_stream(wav, false)["duration"].c_str()) > (double)sent.size() / 16000, true);
    // The header can state one rate only, so the new rate replaces the file. What remains is the
    // last 1024 bytes, 0.032 s at 16000 Hz.
    ao_up(16000, 64, 6);
    ASSERT_EQ(mi_ao_send_frame(0, 0, &f, -1), 0);
    ASSERT_EQ(mi_ao_disable_chn(0, 0), 0);
    auto s2 = probe_stream(wav, false);
    EXPECT_EQ(s2["sample_rate"], "16000");
    EXPECT_NEAR(atof(s2["duration"].c_str()), 1024.0 / 32000, 0.005);
}

TEST_F(Audio, SpeakerPlaysAtItsVolumeAndMute)
{
    // The gain is 10 to the power of db / 20, so -20 gives 0.1 and 6 gives about 1.995. The
    // loudest sample of 8000 then becomes about 15962, still within 16 bits, so clipping does not
    // disturb the comparison.
    struct Case {
        int32_t db;
        uint32_t mute;
        double gain;
    } cases[] = {{0, 0, 1.0}, {-6, 0, 0.501187}, {-20, 0, 0.1}, {6, 0, 1.995262}, {0, 1, 0.0}};
    ASSERT_EQ(mi_sys_init(), 0);
    char wav[512];
    ASSERT_EQ(mi_sim_get_speaker_path(wav, sizeof wav), 0);
    for (const auto &c : cases) {
        // Sessions of the same format append to the file, so without the removal the second case
        // would find the first one's samples in front of its own.
        std::remove(wav);
        ao_up(8000, 64, 6);
        // Volume and mute are set before any data is sent, so the first sample already has to
        // carry them.
        ASSERT_EQ(mi_ao_set_volume(0, c.db), 0);
        ASSERT_EQ(mi_ao_set_mute(0, c.mute), 0);
        std::vector<uint8_t> pcm(1024);
        for (size_t i = 0; i < pcm.size() / 2; i++) {
            auto v = static_cast<int16_t>(lround(8000 * sin(2 * M_PI * 440 * static_cast<double>(i) / 8000)));
            put_le16(&pcm[2 * i], static_cast<uint16_t>(v));
        }
        mi_audio_frame_t f{pcm.data(), static_cast<uint32_t>(pcm.size()), 0, 0};
        ASSERT_EQ(mi_ao_send_frame(0, 0, &f, -1), 0);
        ASSERT_EQ(mi_ao_disable_chn(0, 0), 0);
        ASSERT_EQ(mi_ao_disable(0), 0);
        std::ifstream in(wav, std::ios::binary);
        std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The length is the same when muted: silence is written as zero samples, not left out.
        ASSERT_EQ(file.size(), 44 + pcm.size()) << c.db;
        for (size_t i = 0; i < pcm.size() / 2; i++) {
            double in_v = static_cast<int16_t>(get_le16(&pcm[2 * i]));
            double out_v = static_cast<int16_t>(get_le16(&file[44 + 2 * i]));
            // One step of tolerance absorbs the rounding of the scaled sample to a whole number.
            ASSERT_NEAR(out_v, in_v * c.gain, 1.0) << "volume " << c.db << " mute " << c.mute << " sample " << i;
        }
    }
}

TEST_F(Audio, EchoReferenceCarriesWhatTheSpeakerPlays)
{
    ai_up(8000, 256);
    ao_up(8000, 256, 8);
    // 2048 samples are 256 ms and fill the 8 frames of 256 exactly, so one send puts them all in.
    std::vector<int16_t> loud(2048, 20000);
    mi_audio_frame_t out{reinterpret_cast<uint8_t *>(loud.data()), (uint32_t)(loud.size() * 2), 0, 0};
    // Drop what was captured while the speaker was silent.
    mi_audio_frame_t f{}, e{};
    while (mi_ai_get_frame(0, 0, &f, &e, 0) == 0)
        mi_ai_release_frame(0, 0, &f, &e);
    ASSERT_EQ(mi_ao_send_frame(0, 0, &out, -1), 0);
    bool heard = false;
    // Six capture frames cover 192 ms, less than the sound lasts, so the reference has to carry it
    // while the speaker is still playing.
    for (int i = 0; i < 6 && !heard; i++) {
        ASSERT_EQ(mi_ai_get_frame(0, 0, &f, &e, -1), 0);
        const int16_t *r = reinterpret_cast<const int16_t *>(e.data);
        // The search is for the exact value in the reference frame, not the microphone frame. A
        // single match is enough, as playback may begin in the middle of a frame.
        for (uint32_t k = 0; k < e.len / 2; k++)
            heard |= r[k] == 20000;
        mi_ai_release_frame(0, 0, &f, &e);
    }
    EXPECT_TRUE(heard);
}

} // namespace
