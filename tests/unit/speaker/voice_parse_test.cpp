// What the voice library accepts from the network and from other modules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/voice/voice_http.h"

namespace {

// A valid id is a run of 1 to 63 digits, and a refused one must also give type -1, so the two
// functions have to agree on every row.
TEST(VoiceId, DigitsOnly)
{
    struct {
        const char *id;
        // Up to ten digits the type is bits 12 to 15 of the value: 12288 is 0x3000, type 3, and
        // 8203 is 0x200B, type 2. The 11-digit and the 63-digit ids expect 4 whatever those bits
        // hold; the latter has the value 1, whose bits would give 0.
        int valid, type;
    } cases[] = {
        {"12288", 1, 3},         {"8203", 1, 2},          {"20000", 1, 4},       {"40000", 1, 9},
        {"4096", 1, 1},          {"1", 1, 0},             {"12345678901", 1, 4}, {"9999999999", 1, 9999999999ull >> 12 & 0xF},
        {"", 0, -1},             {"12a", 0, -1},          {"-1", 0, -1},         {"../../etc/passwd", 0, -1},
        {"12345678901/../x", 0, -1}, {"1234 5", 0, -1},   {"12345678901.g711", 0, -1},
        {"000000000000000000000000000000000000000000000000000000000000001", 1, 4},    // 63 digits
        {"0000000000000000000000000000000000000000000000000000000000000001", 0, -1},  // 64 digits
    };
    for (auto &c : cases) {
        EXPECT_EQ(audio_lib_id_valid(c.id), c.valid) << c.id;
        EXPECT_EQ(audio_lib_id_type(c.id), c.type) << c.id;
    }
    EXPECT_EQ(audio_lib_id_valid(nullptr), 0);
}

TEST(VoiceHttp, Heads)
{
    struct {
        const char *what;
        std::string text;
        // The status is filled in as far as parsing got: 0 when the status line itself is refused,
        // 200 when that line was good and a later part fails.
        int rc, status;
        // -1 stands for a head without a length, which is no error. The "huge" row has twenty
        // nines, more than int64_t can hold, and must be refused and not wrapped or clamped.
        int64_t length;
    } cases[] = {
        {"200 with length", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nbody", VOICE_HTTP_OK, 200, 12},
        {"lower-case name", "HTTP/1.0 200 OK\r\ncontent-length:7\r\n\r\n", VOICE_HTTP_OK, 200, 7},
        {"other case", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 9 \r\nX: y\r\n\r\n", VOICE_HTTP_OK, 200, 9},
        {"no length", "HTTP/1.1 200 OK\r\nX: y\r\n\r\n", VOICE_HTTP_OK, 200, -1},
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", VOICE_HTTP_OK, 404, 9},
        {"status without reason", "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nx", VOICE_HTTP_OK, 200, 1},
        {"not a number", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", VOICE_HTTP_BAD_LENGTH, 200, -1},
        {"negative", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", VOICE_HTTP_BAD_LENGTH, 200, -1},
        {"huge", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", VOICE_HTTP_BAD_LENGTH, 200, -1},
        {"no end", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n", VOICE_HTTP_NO_END, 200, -1},
        {"not HTTP", "HTTPS/1.1 200 OK\r\n\r\n", VOICE_HTTP_BAD_STATUS_LINE, 0, -1},
        {"short code", "HTTP/1.1 20 OK\r\n\r\n", VOICE_HTTP_BAD_STATUS_LINE, 0, -1},
        {"long code", "HTTP/1.1 2000 OK\r\n\r\n", VOICE_HTTP_BAD_STATUS_LINE, 0, -1},
        {"empty", "", VOICE_HTTP_BAD_STATUS_LINE, 0, -1},
    };
    for (auto &c : cases) {
        VoiceHttpHead h;
        EXPECT_EQ(voice_http_parse_head(c.text.data(), c.text.size(), &h), c.rc) << c.what;
        EXPECT_EQ(h.status, c.status) << c.what;
        // Length and head size are compared only on success, so the -1 in the failing rows is not
        // checked.
        if (c.rc == VOICE_HTTP_OK) {
            EXPECT_EQ(h.content_length, c.length) << c.what;
            // The head includes its blank line, so the body starts at head_len. In the first case
            // the blank line's sequence is found at 35 and the body begins at 39.
            EXPECT_EQ(h.head_len, c.text.find("\r\n\r\n") + 4) << c.what;
        }
    }
}

TEST(VoiceHttp, Locations)
{
    // Six list members, of which the one with a path as its id and the bare string are dropped.
    // The remaining four close up, so the id ending in 904 lands at index 3.
    const std::string ok = R"({"error_code":0,"result":{"voiceFileList":[
        {"errorCode":0,"fileId":"12345678901","format":"alaw","voiceUrl":"https://v.example/a/12345678901.g711?sig=1"},
        {"errorCode":0,"fileId":"12345678902","format":"mp3","voiceUrl":"https://v.example/b.mp3"},
        {"errorCode":-84009,"fileId":"12345678903"},
        {"errorCode":0,"fileId":"../../x","format":"alaw","voiceUrl":"https://v.example/x"},
        {"errorCode":0,"fileId":"12345678904","format":"alaw","voiceUrl":"https://v.example/a b"},
        "not an object"]}})";
    std::vector<VoiceLocation> locs(8);
    size_t n = 0;
    int ec = 0;
    ASSERT_EQ(voice_locations_parse(ok.data(), ok.size(), locs.data(), locs.size(), &n, &ec), VOICE_LOC_OK);
    ASSERT_EQ(n, 4u) << "the entry of an id that is not one is dropped";
    EXPECT_STREQ(locs[0].file_id, "12345678901");
    EXPECT_EQ(locs[0].alaw, 1);
    EXPECT_STREQ(locs[0].url, "https://v.example/a/12345678901.g711?sig=1");
    EXPECT_EQ(locs[1].alaw, 0);
    EXPECT_STREQ(locs[1].format, "mp3");
    // An entry that carries only an error is kept, so the caller can tell which id failed and why.
    EXPECT_EQ(locs[2].error_code, -84009);
    EXPECT_STREQ(locs[3].url, "") << "a URL with a blank is not used";

    struct {
        const char *what;
        std::string body;
        int rc;
    } bad[] = {
        {"not JSON", "{", VOICE_LOC_NOT_JSON},
        {"an array", "[]", VOICE_LOC_NOT_JSON},
        {"error_code", R"({"error_code":-1,"result":{"voiceFileList":[{}]}})", VOICE_LOC_ERROR_CODE},
        {"no error_code", R"({"result":{"voiceFileList":[{}]}})", VOICE_LOC_ERROR_CODE},
        {"no result", R"({"error_code":0})", VOICE_LOC_NO_RESULT},
        {"list not an array", R"({"error_code":0,"result":{"voiceFileList":{}}})", VOICE_LOC_NOT_ARRAY},
        {"empty list", R"({"error_code":0,"result":{"voiceFileList":[]}})", VOICE_LOC_EMPTY},
    };
    // The rows with a bad error_code still have a filled list, so only the code can cause their
    // refusal. A valid JSON array counts as not JSON because the root has to be an object.
    for (auto &c : bad)
        EXPECT_EQ(voice_locations_parse(c.body.data(), c.body.size(), locs.data(), locs.size(), &n, &ec), c.rc)
            << c.what;
    // The later rows reused ec, so the error_code row is parsed again before its value is read.
    EXPECT_EQ(voice_locations_parse(bad[2].body.data(), bad[2].body.size(), locs.data(), 8, &n, &ec),
              VOICE_LOC_ERROR_CODE);
    EXPECT_EQ(ec, -1);
}

// The host loses scheme, port and path but keeps its letter case, and a string without a scheme is
// taken as starting with the host.
TEST(VoiceHttp, UrlHost)
{
    struct {
        const char *url;
        int rc;
        const char *host;
    } cases[] = {
        {"https://voice.example.com/a/b.g711", 0, "voice.example.com"},
        {"http://localhost:8443/x", 0, "localhost"},
        {"HTTPS://Host/", 0, "Host"},
        {"host.only", 0, "host.only"},
        {"https:///path", -1, ""},
        {"https://:80/path", -1, ""},
    };
    for (auto &c : cases) {
        char h[128];
        EXPECT_EQ(voice_url_host(c.url, h, sizeof h), c.rc) << c.url;
        if (c.rc == 0) {
            EXPECT_STREQ(h, c.host) << c.url;
        }
    }
    EXPECT_EQ(voice_url_valid("https://a/b"), 1);
    // A CR LF inside a URL would end the request line it is written into and turn the rest into a
    // header.
    EXPECT_EQ(voice_url_valid("https://a/b\r\nX: y"), 0);
    EXPECT_EQ(voice_url_valid(""), 0);
    EXPECT_EQ(voice_url_valid(std::string(512, 'a').c_str()), 0);
}

} // namespace
