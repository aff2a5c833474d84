/*
 * Makes the test material for the TS tests and takes finished streams apart again. Sources come
 * from ffmpeg; H.264 is cut into access units, merged with A-law audio by time, and packed into a
 * transport stream by the TsPackage calls. The packet and PES views then decode such a stream with
 * their own bit arithmetic, and the ffprobe helpers turn that tool's text output into lines or
 * bytes. A global environment gives the process a temporary root and removes the System V objects
 * kept under its keys.
 */
#include "tests/unit/ts/ts_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <initializer_list>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include "media/media/nal_parse.h"
#include "platform/bytes.h"
#include "platform/msg.h"
#include "platform/orva_root.h"

namespace {

// Every test process runs under a root of its own, so that the log areas and
// the bus it creates are its own and go away with it.
class RootEnvironment : public ::testing::Environment {
public:
    // The tmp directory has to be made under the new root before anything is pointed at that root.
    void SetUp() override
    {
        std::filesystem::create_directories(root_.path + "/tmp");
        orva_set_root(root_.path.c_str());
        msg_set_debug_level(1, 4);   // the streaming group's lines stay off stderr
    }
    void TearDown() override
    {
        msg_box_close();
        // System V semaphores and shared memory outlive the process, and deleting the directory
        // does not free them. The keys are computed while the test root is still set, which is why
        // the root is reset last.
        for (key_t base : std::initializer_list<key_t>{LOG_MAIN_SEM_KEY, LOG_MAIN_SHM_KEY, LOG_ERR_SEM_KEY, LOG_ERR_SHM_KEY, ORVA_IPC_DS_BLOB}) {
            key_t key = orva_ipc_key(base);
            // Size 0 without IPC_CREAT only looks an object up, so an area that no test created
            // gives -1 and is skipped.
            int shmid = shmget(key, 0, 0);
            if (shmid >= 0)
                shmctl(shmid, IPC_RMID, nullptr);
            int semid = semget(key, 0, 0);
            if (semid >= 0)
                semctl(semid, 0, IPC_RMID);
        }
        orva_set_root(nullptr);
    }
    TempDir root_;
};

// Registration happens during static initialization, ahead of RUN_ALL_TESTS. GoogleTest owns the
// object from here on, so it must not be deleted through this pointer.
RootEnvironment *g_env = static_cast<RootEnvironment *>(::testing::AddGlobalTestEnvironment(new RootEnvironment));

}  // namespace

const std::string &test_root() { return g_env->root_.path; }

TempDir::TempDir()
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/orva-ts-XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    path = tmpl;
}

TempDir::~TempDir()
{
    // With an error_code, remove_all reports a failed removal there and not as a filesystem
    // exception, which must not leave a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// Returns what the command wrote to stdout; stderr is not captured. The shell runs the command, so
// a program that is not found gives 127, while -1 means that the pipe could not be opened or that
// the shell did not exit normally.
std::string run(const std::string &cmd, int *rc)
{
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) {
        if (rc)
            *rc = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    int st = pclose(f);
    if (rc)
        *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// A file that cannot be opened reads as empty, with no error of its own.
Bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const Bytes &data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), (std::streamsize)data.size());
}

std::string hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Without B-frames (-bf 0) the pictures are stored in display order, so one time per frame is
// enough. The file stays in the directory as src.h264, where a test can feed it to ffmpeg again.
Bytes make_h264(const TempDir &dir, int frames, int gop)
{
    std::string out = dir.file("src.h264");
    std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames " + std::to_string(frames) +
                      " -c:v libx264 -bf 0 -g " + std::to_string(gop) + " -f h264 " + out;
    int rc = 0;
    run(cmd, &rc);
    EXPECT_EQ(rc, 0) << cmd;
    return read_file(out);
}

// A-law at 8000 Hz is one byte per sample: 2 seconds give 16000 bytes, or 100 frames of 160.
Bytes make_alaw(const TempDir &dir, double seconds)
{
    std::string out = dir.file("src.alaw");
    std::string cmd = "ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=8000 -t " +
                      std::to_string(seconds) + " -f alaw " + out;
    int rc = 0;
    run(cmd, &rc);
    EXPECT_EQ(rc, 0) << cmd;
    return read_file(out);
}

std::vector<Bytes> access_units(const Bytes &es)
{
    std::vector<Bytes> aus;
    size_t off = 0;
    while (off < es.size()) {
        int64_t n = nal_access_unit_length(es.data() + off, (uint32_t)(es.size() - off), NAL_CODEC_H264);
        // No usable length ends the split; the bytes from here on are left out of the result.
        if (n <= 0)
            break;
        aus.emplace_back(es.begin() + (long)off, es.begin() + (long)off + n);
        off += (size_t)n;
    }
    return aus;
}

bool is_idr(const Bytes &au)
{
    // A four-byte start code matches as well, on its last three bytes. The first slice decides:
    // 0x65 gives type 5, an IDR, and 0x41 gives type 1, not one. Parameter sets and SEI (types 6
    // to 8) are passed over.
    for (size_t i = 0; i + 3 < au.size(); i++)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            int t = au[i + 3] & 0x1F;
            if (t == 5)
                return true;
            if (t >= 1 && t <= 4)
                return false;
        }
    return false;
}

std::vector<MuxFrame> schedule(const std::vector<Bytes> &video, const Bytes &alaw, uint32_t audio_frame)
{
    std::vector<MuxFrame> out;
    size_t v = 0, a = 0;
    // Eight A-law bytes last one millisecond, so 160 bytes are 20 ms. audio_frame must not be 0,
    // as it is a divisor below.
    uint64_t audio_ms = audio_frame / 8;
    int key_index = 0;
    while (v < video.size() || a < alaw.size()) {
        // Video runs at 25 frames a second, 40 ms apart. A finished stream gets the largest time
        // so that the other one wins, and on a tie video goes first: V0, A0, A20, V40, A40.
        uint64_t tv = v < video.size() ? v * 40 : UINT64_MAX;
        uint64_t ta = a < alaw.size() ? (a / audio_frame) * audio_ms : UINT64_MAX;
        if (tv <= ta) {
            bool key = is_idr(video[v]);
            // Key frames get consecutive key times, counting up from 1700000000; other frames
            // carry 0.
            out.push_back({false, key, tv, key ? 1700000000 + key_index++ : 0, video[v]});
            v++;
        } else {
            size_t n = std::min<size_t>(audio_frame, alaw.size() - a);
            out.push_back({true, false, ta, 0, Bytes(alaw.begin() + (long)a, alaw.begin() + (long)(a + n))});
            a += n;
        }
    }
    return out;
}

Bytes mux(const std::vector<MuxFrame> &frames, int32_t out_limit, std::vector<uint32_t> *calls, int codec)
{
    TsPackage pkg;
    ts_package_init(&pkg, out_limit);
    uint32_t cap = out_limit > 0 ? (uint32_t)out_limit : TS_DEFAULT_OUTPUT_LIMIT;
    Bytes out, buf(cap + 188);
    for (const MuxFrame &f : frames) {
        uint32_t nal = f.audio ? TS_NAL_AUDIO : f.key ? TS_NAL_IDR : TS_NAL_PICTURE;
        TsFrameInfo info{.codec = codec, .nal_kind = nal, .length = (uint32_t)f.data.size(), .time_ms = f.time_ms,
                         .key_time = f.key_time};
        ts_package_set_frame(&pkg, &info);
        int32_t left = (int32_t)f.data.size();
        // One frame may need several calls when the output limit is small. The body runs at least
        // once, so an empty frame is also handed to the packer.
        do {
            // The resume point is counted back from the end: with 300 of 1000 bytes left, data
            // starts at offset 700.
            TsPackParams p{.nal_kind = nal, .data = f.data.data() + f.data.size() - left, .length = left,
                           .output = buf.data(), .out_bytes = 0, .left = 0};
            EXPECT_EQ(ts_package_pack(&pkg, &p), 0);
            EXPECT_LE(p.out_bytes, cap);
            EXPECT_EQ(p.out_bytes % 188, 0u);
            out.insert(out.end(), buf.begin(), buf.begin() + p.out_bytes);
            if (calls)
                calls->push_back(p.out_bytes);
            // A call that neither writes output nor consumes input would repeat forever, so the
            // test fails here instead of hanging.
            if (p.left >= left && p.out_bytes == 0) {
                ADD_FAILURE() << "no progress";
                return out;
            }
            left = p.left;
        } while (left > 0);
    }
    return out;
}

// Packets are taken at fixed 188-byte steps from the first byte, so the stream must start on a
// packet boundary; an incomplete tail is ignored. The views point into ts and are valid only while
// it lives unchanged.
std::vector<TsPacketView> packets_of(const Bytes &ts)
{
    std::vector<TsPacketView> v;
    for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
        const uint8_t *p = ts.data() + i;
        TsPacketView k{};
        k.index = i / 188;
        k.pusi = (p[1] & 0x40) != 0;
        k.pid = get_be16(p + 1) & 0x1FFF;
        k.cc = p[3] & 0x0F;
        k.afc = (p[3] >> 4) & 3;
        // -1 means no adaptation field, as distinct from a field of length 0, which is a single
        // stuffing byte.
        k.af_len = -1;
        int off = 4;
        if (k.afc & 2) {
            k.af_len = p[4];
            // The flags byte exists only when the field is not empty; at length 0, p[5] is already
            // payload.
            if (k.af_len > 0 && (p[5] & 0x10)) {
                k.has_pcr = true;
                k.pcr_base = ((uint64_t)p[6] << 25) | ((uint64_t)p[7] << 17) | ((uint64_t)p[8] << 9) |
                             ((uint64_t)p[9] << 1) | (p[10] >> 7);
            }
            off = 5 + k.af_len;
        }
        k.payload = p + off;
        k.payload_len = (k.afc & 1) ? 188 - off : 0;
        v.push_back(k);
    }
    return v;
}

// Joins the payloads of one PID from one unit start to the next. The announced length is only
// recorded in pes_len and does not bound the payload.
std::vector<PesView> pes_of(const Bytes &ts, uint16_t pid)
{
    std::vector<PesView> out;
    Bytes cur;
    auto flush = [&]() {
        // Nine bytes are the fixed part of the header. This also covers the first unit start, when
        // nothing has been collected yet.
        if (cur.size() < 9)
            return;
        PesView pv{};
        pv.stream_id = cur[3];
        pv.pes_len = get_be16(cur.data() + 4);
        pv.pts = -1;
        if (cur[7] & 0x80) {
            const uint8_t *t = cur.data() + 9;
            // The 33-bit PTS is spread over five bytes as 3, 15 and 15 bits, each group ending in
            // a marker bit that the shifts drop. For 3600 the last two bytes are 0x1C and 0x21: 28
            // * 128 + 16.
            pv.pts = (int64_t)((((uint64_t)t[0] >> 1) & 7) << 30 | (uint64_t)t[1] << 22 | ((uint64_t)t[2] >> 1) << 15 |
                               (uint64_t)t[3] << 7 | (uint64_t)t[4] >> 1);
        }
        // Byte 8 counts the optional header bytes; with a PTS alone it is 5 and the payload starts
        // at 14.
        size_t start = 9 + cur[8];
        pv.payload.assign(cur.begin() + (long)start, cur.end());
        out.push_back(pv);
    };
    for (const TsPacketView &k : packets_of(ts)) {
        if (k.pid != pid || k.payload_len <= 0)
            continue;
        if (k.pusi) {
            flush();
            cur.clear();
        }
        cur.insert(cur.end(), k.payload, k.payload + k.payload_len);
    }
    flush();
    return out;
}

std::vector<std::string> ffprobe_streams(const std::string &path, const std::string &args)
{
    std::vector<std::string> out;
    std::string text = run("ffprobe -v error " + args + " -of compact " + path);
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        // Side data is cut off before the comparison below, so it cannot make two listings of one
        // stream differ.
        size_t sd = line.find("|side_data|");
        if (sd != std::string::npos)
            line.erase(sd);
        // Streams are listed once under their program and once on their own.
        if (line.rfind("stream|", 0) == 0 && std::find(out.begin(), out.end(), line) != out.end())
            continue;
        if (line.rfind("stream|", 0) == 0 || line.rfind("packet|", 0) == 0 || line.rfind("frame|", 0) == 0)
            out.push_back(line);
    }
    // In stream order, whichever listing came first.
    if (!out.empty() && out[0].rfind("stream|", 0) == 0)
        std::sort(out.begin(), out.end());
    return out;
}

// Rebuilds the packet bytes of one stream from ffprobe's hex dump, joined without any mark between
// packets.
Bytes ffprobe_packet_data(const std::string &path, int stream)
{
    std::string text = run("ffprobe -v error -select_streams " + std::to_string(stream) +
                           " -show_packets -show_data -of default " + path);
    Bytes out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        // Dump lines have an eight-digit offset, a colon and a blank; other lines are skipped.
        if (line.size() < 10 || line[8] != ':' || line[9] != ' ')
            continue;
        // Two blanks separate the hex column from the readable text, which must not be parsed as
        // digits.
        std::string hexpart = line.substr(10, line.find("  ", 10) - 10);
        std::string digits;
        for (char ch : hexpart)
            if (ch != ' ')
                digits += ch;
        for (size_t i = 0; i + 1 < digits.size(); i += 2)
            out.push_back((uint8_t)std::stoi(digits.substr(i, 2), nullptr, 16));
    }
    return out;
}
