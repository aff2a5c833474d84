// The packetiser's packets and the description's lines against a real
// decoder: an x264 (x265) stream and a tone go through the packetiser to a
// multicast group in a network namespace of the test's own, where ffmpeg
// reads them with our SDP and must decode them without a single error.
//
// The audio medium of the description carries no connection line: an RTSP
// client takes the address from its SETUP answer. ffmpeg reading the
// description from a file has no SETUP, so for the audio run the group's
// connection line is added to the audio medium, and nothing else changes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "media/media/nal_parse.h"
#include "platform/bytes.h"
#include "platform/msg.h"
#include "streaming/rtp/rtp_pack.h"
#include "streaming/rtp/rtp_session.h"
#include "streaming/rtsp/rtsp_sdp.h"
#include "tests/unit/rtp/rtp_test_util.h"
#include "tests/unit/rtp/rtsp_store_fixture.h"

// Encodes a short test picture and a tone with ffmpeg, builds the SDP from the first access unit
// and forks; the child enters the private namespace, starts a second ffmpeg on that SDP and feeds
// it packets until it exits. The child's verdict comes back through a pipe as text: empty for
// success, a "SKIP " prefix when the namespace cannot be had, otherwise the reason for the
// failure. The audio configuration is set before the fork, so the description and the child's
// packets rest on the same settings.
extern char **environ;

namespace {

constexpr const char *kGroup = "239.255.0.1";
// ffmpeg_listening() looks for both ports in hexadecimal, 5004 as 138C and 5006 as 138E, so a
// change here must be made there too.
constexpr uint16_t kVideoPort = 5004;   // the namespace is the test's own
constexpr uint16_t kAudioPort = 5006;
// More than the 20 frames the decoder is asked for; child() starts again at the first unit, a key
// picture, once the 30 are used up.
constexpr int kFrames = 30;

// Gives an empty string for a file that cannot be opened, so a /proc table that is not there
// simply matches nothing.
std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// ffmpeg listens once its ports are bound and the group joined (the
// namespace's own tables: only ffmpeg's sockets are in them).
bool ffmpeg_listening(bool with_audio)
{
    std::string udp = slurp("/proc/net/udp"), igmp = slurp("/proc/net/igmp");
    return udp.find(":138C ") != std::string::npos && (!with_audio || udp.find(":138E ") != std::string::npos) &&
           igmp.find("0100FFEF") != std::string::npos;
}

struct Sender {
    RtpSession session{};
    // The packetiser's timestamp of the first packet sent on each stream; subtracting it makes
    // both streams of the session start at 0.
    uint32_t base[2] = {0, 0};
    bool have_base[2] = {false, false};

    // What the send path does per packet: this session's SSRC, sequence
    // number and timestamp base, one datagram, the report when due.
    void send(int index, const RtpPacket *p)
    {
        RtpStream *s = session.streams[index];
        // The packet is copied before its header is patched, so the packetiser's own bytes stay as
        // they are. Bytes 0 and 1, with the marker and payload type, go out unchanged.
        std::vector<uint8_t> d(p->header, p->header + p->header_len);
        d.insert(d.end(), p->payload, p->payload + p->payload_len);
        if (!have_base[index]) {
            base[index] = p->timestamp;
            have_base[index] = true;
        }
        // Unsigned subtraction, so the difference stays right when the 32-bit timestamp wraps
        // between the base and this packet.
        uint32_t ts = p->timestamp - base[index];
        put_be16(&d[2], RTP4SNextSeq(&session, index));
        put_be32(&d[4], ts);
        put_be32(&d[8], s->ssrc);
        ZTUdpSend(s->rtp_peer, d.data(), (uint32_t)d.size());
        // Comes after the send: the number written into this datagram must be read before the
        // sequence moves on.
        RTP4SAdvanceSeq(&session, index);
        RTP4SOnPacketSent(&session, index, p->payload_len, ts);
    }

    void send_unit(int index, int stream_id, const TestUnit &u, uint32_t codec)
    {
        RtpPackage *pkg = nullptr;
        if (rtp_pack_prepare_unit(&pkg, stream_id, &u.desc, codec, index) != 0)
            return;
        // -2 means that more packets of the unit follow, anything else ends it. The bound keeps a
        // packetiser that never finishes from hanging the child.
        for (int guard = 0; guard < 10000; guard++) {
            RtpPacket *p = nullptr;
            int rc = rtp_pack_next(pkg, &p);
            if (p && p->header && p->payload)
                send(index, p);
            if (rc != -2)
                break;
        }
    }
};

// Runs in the forked process and returns the verdict text that run() reads from the pipe.
std::string child(const std::string &dir, uint32_t codec, const std::vector<std::vector<uint8_t>> &aus,
                  const std::vector<uint8_t> &tone, bool with_audio)
{
    std::string why;
    // Must come before ffmpeg is spawned and the sockets are opened, because both take the
    // namespace the process is in at that moment.
    if (!enter_private_netns(&why))
        return "SKIP " + why;
    const std::string err_path = dir + "/ffmpeg.err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // The whitelist lets a description read from a file open udp and rtp inputs. framecrc writes
    // one line per decoded frame, which is counted below.
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-protocol_whitelist", "file,udp,rtp",
                                     "-i", dir + "/stream.sdp", "-map", "0:v", "-frames:v", "20", "-f", "framecrc",
                                     dir + "/video.crc"};
    if (with_audio)
        args.insert(args.end(), {"-map", "0:a", "-t", "1", "-f", "s16le", dir + "/audio.raw"});
    // These pointers lead into the strings of args, so args must not change from here until the
    // spawn.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "ffmpeg", &fa, nullptr, argv.data(), environ) != 0)
        return "ffmpeg could not be started";
    posix_spawn_file_actions_destroy(&fa);
    // Kills and reaps ffmpeg before reading its log, so the log is complete. Usable only while
    // ffmpeg has not been reaped by the sending loop.
    auto give_up = [&](const std::string &why_now) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return why_now + "; ffmpeg said: " + slurp(err_path);
    };
    // Both limits count from this one moment: 15 s for ffmpeg to listen, 30 s for the whole run.
    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
    // Datagrams sent before the group is joined would be lost, and with them the first key
    // picture.
    while (!ffmpeg_listening(with_audio)) {
        if (elapsed() > std::chrono::seconds(15))
            return give_up("ffmpeg never listened");
        usleep(5000);
    }

    Sender snd;
    rtp_session_init(&snd.session, 0, nullptr, nullptr);
    if (RTP4SInit(&snd.session, kGroup, RTP_SETUP_MEDIA_VIDEO, kVideoPort, kVideoPort + 1, 1, "127.0.0.1") != 0 ||
        RTP4SInit(&snd.session, kGroup, RTP_SETUP_MEDIA_AUDIO, kAudioPort, kAudioPort + 1, 1, "127.0.0.1") != 0)
        return give_up("multicast set-up failed");
    snd.session.playing = 1;
    std::vector<TestUnit> units;
    for (auto &au : aus)
        units.push_back(make_unit(au, 0, 0, 1));
    // 640 bytes are 40 ms of G.711 at 16 kHz, one byte per sample; the 2 s tone of 32000 bytes
    // gives 50 units.
    const size_t audio_units = tone.size() / 640;
    int status = 0;
    bool done = false;
    for (uint64_t n = 0; !done; n++) {
        if (elapsed() > std::chrono::seconds(30))
            return give_up("ffmpeg did not finish");
        // One frame and 40 ms of audio per step, four times real time.
        TestUnit &v = units[n % units.size()];
        // The time keeps rising while the units repeat: 40000 us per step is the 25 frames per
        // second of the source.
        v.desc.pts = n * 40000;
        snd.send_unit(0, 0, v, codec);
        if (with_audio) {
            size_t a = n % audio_units;
            TestUnit au = make_unit(
                std::vector<uint8_t>(tone.begin() + (long)(a * 640), tone.begin() + (long)(a * 640 + 640)), n * 40000,
                1, 0);
            snd.send_unit(1, 3, au, RTP_CODEC_G711U);
        }
        usleep(10000);
        // Returns 0 while ffmpeg runs; once it has its frames and exits, this call reaps it and
        // fills status.
        done = waitpid(pid, &status, WNOHANG) == pid;
    }
    RTP4SDeInit(&snd.session);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "ffmpeg failed: " + slurp(err_path);
    // With "-v error" anything written here is a decoding complaint, and it fails the test even
    // when the exit status is 0.
    std::string err = slurp(err_path);
    if (!err.empty())
        return "ffmpeg reported: " + err;
    // Header lines of framecrc begin with '#'; the others stand for one frame each.
    std::istringstream crc(slurp(dir + "/video.crc"));
    int frames = 0;
    for (std::string line; std::getline(crc, line);)
        if (!line.empty() && line[0] != '#')
            frames++;
    if (frames != 20)
        return "decoded " + std::to_string(frames) + " video frames";
    if (!with_audio)
        return "";
    // One second of 16-bit samples at 8 kHz is 16000 bytes; a little less is accepted.
    auto pcm = read_file(dir + "/audio.raw");
    if (pcm.size() < 15000)
        return "decoded " + std::to_string(pcm.size()) + " bytes of audio";
    size_t crossings = 0;
    int16_t prev = 0;
    for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
        int16_t s = (int16_t)get_le16(&pcm[i]);
        if (i && ((prev < 0) != (s < 0)))
            crossings++;
        prev = s;
    }
    // A sine crosses zero twice per cycle: 2000 crossings in 16000 bytes give 2000 / 2 / (8000 /
    // 8000.0) = 1000 Hz. A wrong sample rate would shift the result far outside the limits.
    double freq = crossings / 2.0 / (pcm.size() / 2 / 8000.0);
    if (freq < 950 || freq > 1050)
        return "the decoded tone is at " + std::to_string(freq) + " Hz";
    return "";
}

class DecodeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        msg_set_log_hook([](int, int, int, const char *, const char *) {});
        std::string err;
        ASSERT_TRUE(store.open("Acme", 0, &err)) << err;
        ASSERT_FALSE(dir.path().empty());
    }
    void TearDown() override
    {
        // Packages and the audio configuration outlive a test, so both are put back here.
        rtp_pack_release_all();
        rtp_pack_set_audio_config(16000, RTP_CODEC_G711A);
        store.close();
        msg_set_log_hook(nullptr);
    }

    void run(uint32_t codec, bool with_audio)
    {
        const bool h265 = codec == RTP_CODEC_H265;
        const std::string es = dir.path() + (h265 ? "/in.hevc" : "/in.h264"), ulaw = dir.path() + "/tone.ulaw";
        std::vector<std::string> enc = {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                        "testsrc=size=640x360:rate=25", "-frames:v", std::to_string(kFrames),
                                        "-pix_fmt", "yuv420p"};
        // Without B-frames the coding order is the display order, which the evenly rising pts in
        // child() relies on. A key picture every 10 frames gives the decoder regular entry points.
        if (h265)
            enc.insert(enc.end(), {"-c:v", "libx265", "-x265-params",
                                   "keyint=10:min-keyint=10:bframes=0:open-gop=0:repeat-headers=1:log-level=error",
                                   "-f", "hevc", es});
        else
            enc.insert(enc.end(), {"-c:v", "libx264", "-g", "10", "-bf", "0", "-f", "h264", es});
        std::string o, e;
        ASSERT_EQ(run_program(enc, &o, &e), 0) << e;
        ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                               "sine=frequency=1000:sample_rate=16000:duration=2", "-f", "mulaw", ulaw},
                              &o, &e),
                  0)
            << e;

        // Access units as the encoder hands them to the stream buffers.
        auto data = read_file(es);
        std::vector<std::vector<uint8_t>> aus;
        for (size_t off = 0; off < data.size();) {
            int64_t n = nal_access_unit_length(data.data() + off, (uint32_t)(data.size() - off),
                                               h265 ? NAL_CODEC_H265 : NAL_CODEC_H264);
            // A length of 0 would loop for ever, and a negative one would move the offset
            // backwards.
            ASSERT_GT(n, 0);
            aus.emplace_back(data.begin() + (long)off, data.begin() + (long)off + n);
            off += (size_t)n;
        }
        ASSERT_EQ(aus.size(), (size_t)kFrames);
        TestUnit first = make_unit(aus[0], 0, 0, 1);
        // The description's parameter sets are taken from this unit, so it has to carry them.
        ASSERT_EQ(rtp_pack_unit_has_param_sets(&first.desc, codec), 1);

        // Has to precede both the format query below and the packing in the child, as the
        // announced codec and clock depend on it.
        rtp_pack_set_audio_config(16000, RTP_CODEC_G711U);
        SdpContext sdp;
        ASSERT_EQ(SDPInit(&sdp), 0);
        snprintf(sdp.media.video_codec, sizeof sdp.media.video_codec, "%s", h265 ? "H265" : "H264");
        ByteBuf sets;
        bytebuf_init(sdp.media.param_sets, 0, SDP_PARAM_SETS_LEN, SDP_PARAM_SETS_LEN, &sets);
        ASSERT_EQ(rtp_pack_get_param_sets(&first.desc, &sets, codec), 0);
        if (with_audio) {
            const char *audio_name = nullptr;
            ASSERT_EQ(rtp_pack_get_audio_format(RTP_CODEC_G711U, &audio_name, &sdp.media.audio_clock, nullptr), 0);
            snprintf(sdp.media.audio_codec, sizeof sdp.media.audio_codec, "%s", audio_name);
        }
        SDPSetServerIP(&sdp, "127.0.0.1");
        SDPSetMultiCastConfig(&sdp, kGroup, kVideoPort, kAudioPort);
        uint8_t mem[SDP_OUT_LEN];
        ByteBuf out;
        bytebuf_init(mem, 0, sizeof mem, sizeof mem, &out);
        int len = SDPEncode(&sdp, 1, &out);
        ASSERT_GT(len, 0);
        std::string text(reinterpret_cast<char *>(mem), (size_t)len);
        std::string file = text;
        if (with_audio) {
            size_t at = file.find("m=audio");
            ASSERT_NE(at, std::string::npos);
            // Steps past the end of the m=audio line: in SDP a medium's connection line stands
            // before its attributes.
            at = file.find("\r\n", at) + 2;
            file.insert(at, std::string("c=IN IP4 ") + kGroup + "\r\n");
        }
        ASSERT_TRUE(write_file(dir.path() + "/stream.sdp", file));

        int pipefd[2];
        ASSERT_EQ(pipe(pipefd), 0);
        auto tone = read_file(ulaw);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(pipefd[0]);
            std::string r = child(dir.path(), codec, aus, tone, with_audio);
            (void)!write(pipefd[1], r.data(), r.size());
            // Leaves without running exit handlers or flushing stdio buffers inherited from the
            // test process.
            _exit(0);
        }
        // With this copy of the write end open, the read loop would never see the end of the pipe.
        close(pipefd[1]);
        std::string result;
        char buf[512];
        ssize_t n;
        // Reads to the end before waiting, so a long ffmpeg log cannot fill the pipe and block the
        // child.
        while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
            result.append(buf, (size_t)n);
        close(pipefd[0]);
        waitpid(pid, nullptr, 0);
        if (result.rfind("SKIP ", 0) == 0)
            GTEST_SKIP() << "decoding needs a network namespace of its own: " << result.substr(5);
        EXPECT_EQ(result, "") << "SDP:\n" << text;
    }

    RtspStore store;
    ScratchDir dir;
};

TEST_F(DecodeTest, FfmpegDecodesH264WithOurDescription)
{
    run(RTP_CODEC_H264, false);
}

TEST_F(DecodeTest, FfmpegDecodesH265WithOurDescription)
{
    run(RTP_CODEC_H265, false);
}

// The tone enters as µ-law at 16 kHz, and child() measures its pitch after ffmpeg has decoded it
// by the description's codec and clock.
TEST_F(DecodeTest, FfmpegDecodesH264AndG711Audio)
{
    run(RTP_CODEC_H264, true);
}

}  // namespace
