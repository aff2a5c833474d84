// User audio upload: the request, the audio parts, "finish" and "stop", and
// the files and list it leaves under "/tmp/usr_def_audio".
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "hs_fixture.h"
#include "platform/bytes.h"
#include "streaming/http/http_usr_audio.h"

namespace {

namespace fs = std::filesystem;

// MPEG-TS of G.711 frames on PID 0x45 (stream type 0x90), PES lengths set.
uint32_t crc32_mpeg(const std::string &d)
{
    uint32_t crc = 0xFFFFFFFF;
    for (unsigned char b : d) {
        // The cast comes before the shift because the byte would otherwise be promoted to a signed
        // int, which a byte of 0x80 or more shifted by 24 would overflow.
        crc ^= (uint32_t)b << 24;
        for (int i = 0; i < 8; i++)
            crc = crc & 0x80000000 ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
    }
    return crc;
}

std::string ts_packet(uint16_t pid, int cc, const std::string &payload, bool pusi, size_t *used)
{
    // Builds one packet of 188 bytes and leaves the payload alone. The number of bytes taken is
    // reported through used, and the caller removes them before the next call.
    std::string p;
    p += (char)0x47;
    p += (char)((pusi ? 0x40 : 0) | (pid >> 8));
    p += (char)(pid & 0xFF);
    size_t n = std::min<size_t>(payload.size(), 184);
    if (n == 184) {
        p += (char)(0x10 | cc);
    } else {
        // The last packet of a 320-byte frame shows the padding. Its PES has 334 bytes, so 150
        // remain after the first packet and the gap is 34: the length byte 33, a zero flags byte
        // and 32 bytes of 0xFF.
        size_t gap = 184 - n;
        p += (char)(0x30 | cc);
        p += (char)(gap - 1);
        // With a gap of one byte the length byte 0 is the whole field, and gap - 2 would wrap
        // round.
        if (gap > 1) {
            p += (char)0;
            p += std::string(gap - 2, (char)0xFF);
        }
    }
    p += payload.substr(0, n);
    *used = n;
    return p;
}

std::string section(uint16_t pid, std::string body)
{
    // The CRC is taken before its own four bytes are appended, and without the pointer byte that
    // is put in front below.
    uint32_t c = crc32_mpeg(body);
    body += (char)(c >> 24);
    body += (char)(c >> 16);
    body += (char)(c >> 8);
    body += (char)c;
    size_t used;
    // The count in used can be ignored: both tables fit one packet, with 17 and 22 bytes including
    // pointer and CRC.
    return ts_packet(pid, 0, std::string(1, '\0') + body, true, &used);
}

std::string audio_ts(const std::vector<std::string> &frames)
{
    // Both tables hold zero bytes, hence the explicit lengths.
    std::string pat("\x00\xB0\x0D\x00\x01\xC1\x00\x00\x00\x01\xE0\x12", 12);
    std::string pmt("\x02\xB0\x12\x00\x01\xC1\x00\x00\xE0\x45\xF0\x00\x90\xE0\x45\xF0\x00", 17);
    std::string out = section(0, pat) + section(0x12, pmt);
    int cc = 0;
    uint64_t pts = 0;
    for (const std::string &f : frames) {
        std::string pes("\x00\x00\x01\xC0", 4);
        // Eight header bytes follow the length field before the frame, so a frame of 320 bytes
        // gives 328.
        uint16_t len = (uint16_t)(f.size() + 8);
        pes += (char)(len >> 8);
        pes += (char)len;
        pes += std::string("\x80\x80\x05", 3);
        // The timestamp's 33 bits are spread over five bytes in groups of 3, 15 and 15, and a
        // marker bit of 1 ends each group. A value of 3,600 becomes 21 00 01 1C 21 in hex.
        pes += (char)(0x21 | ((pts >> 29) & 0x0E));
        pes += (char)(pts >> 22);
        pes += (char)(0x01 | ((pts >> 14) & 0xFE));
        pes += (char)(pts >> 7);
        pes += (char)(0x01 | ((pts << 1) & 0xFE));
        pes += f;
        bool first = true;
        while (!pes.empty()) {
            size_t used;
            out += ts_packet(0x45, cc, pes, first, &used);
            pes.erase(0, used);
            // The counter is not reset between frames, because they share one PID and a jump would
            // look like lost packets.
            cc = (cc + 1) & 15;
            first = false;
        }
        // Timestamps run at 90 ticks per millisecond, and G.711 has 8 bytes per millisecond. A
        // frame of 320 bytes lasts 40 ms, or 3,600 ticks. Multiplying before dividing keeps the
        // result exact.
        pts += f.size() * 90 / 8;
    }
    return out;
}

std::vector<std::string> frames_of(size_t count, char seed)
{
    std::vector<std::string> v;
    for (size_t i = 0; i < count; i++) {
        std::string f(320, 0);
        // The content depends on the frame and on the position in it, so frames that are swapped
        // or cut change the joined result.
        for (size_t j = 0; j < f.size(); j++)
            f[j] = (char)(seed + i * 7 + j * 3);
        v.push_back(f);
    }
    return v;
}

std::string slurp(const std::string &p)
{
    // A missing file gives an empty string and no error, so absence shows up as a failed
    // comparison in the caller.
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class HsUpload : public HsTest {
protected:
    // The module works with device paths; on the test machine they lie below root_.
    std::string dir() const { return root_ + "/tmp/usr_def_audio"; }
    void login(HsConn &c)
    {
        ASSERT_TRUE(c.open(port()));
        ASSERT_EQ(c.login().code, 200);
    }
    // Requests an upload: the response text.
    std::string request(HsConn &c, const std::string &params, int seq = 1)
    {
        // params holds the bare members of the JSON object; the braces are added here.
        c.send(HsConn::request_part(seq, "get", "\"usr_def_audio\":{" + params + "}"));
        return c.response();
    }
    // Sends the frames as one transport stream cut into audio parts of
    // `per_part` packets; the processed length of the last progress notice.
    int64_t send_audio(HsConn &c, const std::vector<std::string> &frames, size_t per_part)
    {
        std::string ts = audio_ts(frames);
        // Starts below zero so that a first notice with nothing processed yet is accepted.
        int64_t last = -1;
        // The cuts fall on packet boundaries, and the last part may be shorter. Each part is
        // answered by one notice, which is read before the next part goes out. The processed
        // length may stand still but must not fall.
        for (size_t i = 0; i < ts.size(); i += per_part * 188) {
            c.send(HsConn::client_part("audio/mp2t", ts.substr(i, per_part * 188)));
            std::string j = c.json();
            EXPECT_EQ(json_str(j, "event_type"), "stream_sequence") << j;
            int64_t n = json_int(j, "processed_len");
            EXPECT_GE(n, last);
            last = n;
        }
        return last;
    }
};

TEST_F(HsUpload, NewAlarmSoundIsStoredAndListed)
{
    // The message checked at the end of the upload is watched from the start.
    watch(0x41);
    HsConn c;
    login(c);
    std::string r = request(c, R"("type":"alarm","name":"doorbell")");
    EXPECT_EQ(json_int(r, "error_code"), 0) << r;
    // The first user alarm id of the capability is 20: file 1 is id 20.
    EXPECT_EQ(json_str(r, "audio_file_id"), "20");
    EXPECT_EQ(json_str(r, "index"), "1");
    auto frames = frames_of(12, 'a');
    // What a part carries is written as far as the demultiplexer has
    // completed it; the rest follows with the next part or at "finish".
    int64_t written = send_audio(c, frames, 7);
    EXPECT_GT(written, 0);
    EXPECT_LE(written, 12 * 320);
    c.send(HsConn::request_part(2, "do", R"("finish":"null")"));
    std::string fin = c.response();
    EXPECT_EQ(json_int(fin, "error_code"), 0) << fin;
    std::string all;
    for (auto &f : frames)
        all += f;
    EXPECT_EQ(slurp(dir() + "/1.g711").size(), all.size());
    EXPECT_EQ(slurp(dir() + "/1.g711"), all);
    // The upload is collected in a working file, which must be gone once the numbered file is in
    // place.
    EXPECT_FALSE(fs::exists(root_ + "/tmp/usr_def_audio.g711"));
    EXPECT_EQ(json_str(slurp(dir() + "/id_audio_name"), "name"), "doorbell");
    EXPECT_EQ(json_str(slurp(dir() + "/id_audio_name"), "index"), "1");
    EXPECT_EQ(slurp(dir() + "/assigned_id"), "1");
    ASSERT_TRUE(run_until([this] { return !messages(0x41).empty(); }, 2000));

    // The same name again is refused; another one is file 2, index 2.
    HsConn d;
    login(d);
    EXPECT_EQ(json_int(request(d, R"("name":"doorbell")"), "error_code"), -52423);
    std::string r2 = request(d, R"("name":"chime")", 2);
    EXPECT_EQ(json_int(r2, "error_code"), 0);
    EXPECT_EQ(json_str(r2, "audio_file_id"), "21");
    EXPECT_EQ(json_str(r2, "index"), "2");
}

TEST_F(HsUpload, OneUploadAtATimeAndStopLeavesNothing)
{
    HsConn a, b;
    login(a);
    login(b);
    EXPECT_EQ(json_int(request(a, R"("name":"one")"), "error_code"), 0);
    // The place is taken by the accepted request itself: a has not sent audio yet when b is
    // refused.
    EXPECT_EQ(json_int(request(b, R"("name":"two")"), "error_code"), -52411);
    send_audio(a, frames_of(3, 'x'), 3);
    EXPECT_TRUE(fs::exists(root_ + "/tmp/usr_def_audio.g711"));
    a.send(HsConn::request_part(2, "do", R"("usr_def_audio":{"stop":"null"})"));
    EXPECT_EQ(json_int(a.response(), "error_code"), 0);
    EXPECT_FALSE(fs::exists(root_ + "/tmp/usr_def_audio.g711"));
    EXPECT_FALSE(fs::exists(dir() + "/1.g711"));
    // The place is free again; a session that ends mid-upload frees it too.
    EXPECT_EQ(json_int(request(b, R"("name":"two")", 3), "error_code"), 0);
    b.close();
    HsConn c;
    login(c);
    // The server notices the closed connection in its own time, so the test waits for the place to
    // become free before it asks again.
    ASSERT_TRUE(run_until([] { return !http_usr_audio_busy(); }, 3000));
    EXPECT_EQ(json_int(request(c, R"("name":"three")"), "error_code"), 0);
}

TEST_F(HsUpload, FullListIsRefused)
{
    fs::create_directories(dir());
    // Just the list is written and no audio file, so it is the five entries that make the sixth
    // name fail. The temporary stream closes at the end of the statement, which puts the list on
    // disk before the request.
    std::ofstream(dir() + "/id_audio_name")
        << R"({"1":{"name":"a","index":"1"},"2":{"name":"b","index":"2"},"3":{"name":"c","index":"3"},)"
           R"("4":{"name":"d","index":"4"},"5":{"name":"e","index":"5"}})";
    HsConn c;
    login(c);
    EXPECT_EQ(json_int(request(c, R"("name":"f")"), "error_code"), -52409);
}

TEST_F(HsUpload, ReplacingAFileKeepsItsNumberAndRenamesIt)
{
    fs::create_directories(dir());
    std::ofstream(dir() + "/3.g711") << "old";
    // File number and index differ on purpose: file 3 stands at index 1, so mixing them up would
    // show.
    std::ofstream(dir() + "/id_audio_name") << R"({"3":{"name":"old name","index":"1"}})";
    HsConn c;
    login(c);
    // File 3 is reported as 20 + 3 - 1.
    std::string r = request(c, R"("audio_file_id":"22","name":"new name")");
    EXPECT_EQ(json_int(r, "error_code"), 0) << r;
    auto frames = frames_of(2, 'q');
    send_audio(c, frames, 2);
    c.send(HsConn::request_part(2, "do", R"("finish":"null")"));
    EXPECT_EQ(json_int(c.response(), "error_code"), 0);
    // The new audio replaces the old content completely; nothing of "old" may remain in front or
    // behind.
    EXPECT_EQ(slurp(dir() + "/3.g711"), frames[0] + frames[1]);
    EXPECT_EQ(json_str(slurp(dir() + "/id_audio_name"), "name"), "new name");
    // A file that does not exist cannot be replaced.
    HsConn d;
    login(d);
    // By the rule above, 40 would be file 21, which is not there. It and the negative id get the
    // same error as a full list.
    EXPECT_EQ(json_int(request(d, R"("audio_file_id":"40")"), "error_code"), -52409);
    EXPECT_EQ(json_int(request(d, R"("audio_file_id":"-7")", 2), "error_code"), -52409);
}

TEST_F(HsUpload, QuickResponsesHaveTheirOwnFolderAndNumbers)
{
    HsConn c;
    login(c);
    std::string r = request(c, R"("type":"quick_response","name":"hello")");
    EXPECT_EQ(json_int(r, "error_code"), 0) << r;
    // File n of the quick responses is reported as n - 2.
    EXPECT_EQ(json_str(r, "audio_file_id"), "-1");
    // With one packet per part, the first two parts carry just the PAT and the PMT, and a progress
    // notice is expected even for them.
    send_audio(c, frames_of(1, 'h'), 1);
    c.send(HsConn::request_part(2, "do", R"("finish":"null")"));
    EXPECT_EQ(json_int(c.response(), "error_code"), 0);
    EXPECT_TRUE(fs::exists(dir() + "/quick_resp/1.g711"));
    EXPECT_EQ(json_str(slurp(dir() + "/quick_resp/id_audio_name"), "name"), "hello");
}

// One folder and one search: the numbers already taken, where the search begins, the highest
// number allowed, and the result, which is -1 when no number is free.
struct LookupCase {
    std::vector<int> present;
    int start;
    int highest;
    int want;
};
class HsLookup : public DsTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(HsLookup, FirstFreeNumberWrapsOnce)
{
    std::string d = root_ + "/tmp/lookup";
    fs::create_directories(d);
    for (int n : GetParam().present)
        std::ofstream(d + "/" + std::to_string(n) + ".g711") << "x";
    // The function gets the device path, while the files were created below root_.
    EXPECT_EQ(look_up_min_available_file_id("/tmp/lookup", GetParam().start, GetParam().highest), GetParam().want);
}

// With 10 taken and the search starting at 10, it wraps to 1; if 1 is taken as well, the answer is
// 2. A start of 11 lies above the highest number and also leads to 1.
INSTANTIATE_TEST_SUITE_P(Cases, HsLookup,
                         ::testing::Values(LookupCase{{}, 1, 10, 1}, LookupCase{{1, 2}, 1, 10, 3},
                                           LookupCase{{5}, 5, 10, 6}, LookupCase{{10}, 10, 10, 1},
                                           LookupCase{{1, 10}, 10, 10, 2},
                                           LookupCase{{1, 2, 3}, 1, 3, -1}, LookupCase{{}, 11, 10, 1}));

// A plain TEST_F on the parameterised fixture has no parameter, so GetParam must not be called
// here. The result is 1 although the search was to start at 4.
TEST_F(HsLookup, MissingFolderGivesOne)
{
    EXPECT_EQ(look_up_min_available_file_id("/tmp/not_there", 4, 10), 1);
}

} // namespace
