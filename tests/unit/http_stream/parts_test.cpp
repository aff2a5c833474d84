// Client parts after the login: the part parser, the JSON requests, the
// shared limits and the stream life cycle, over a real socket.
#include <cstdlib>
#include <cstring>

#include "hs_fixture.h"
#include "platform/bytes.h"
#include "streaming/http/http_server.h"
#include "streaming/http/http_session.h"
#include "streaming/trans/stream_limits.h"

namespace {

// These strings are bare members of the "params" object, without outer braces, so they fit behind
// "method" in request_part or in JSON joined by hand. HD previews are counted as main streams and
// VGA ones as minor streams.
const std::string kPreviewHD = R"("preview":{"channels":[0],"resolutions":["HD"],"audio":["default"]})";
const std::string kPreviewVGA = R"("preview":{"channels":[0],"resolutions":["VGA"],"audio":["default"]})";
const std::string kTalk = R"("talk":{"mode":"half_duplex"})";

class HsParts : public HsTest {
protected:
    // Opens the socket and runs the two-step Digest login. A failed ASSERT leaves only this
    // helper, so the calling test still runs on and fails at its next exchange.
    void login(HsConn &c)
    {
        ASSERT_TRUE(c.open(port()));
        ASSERT_EQ(c.login().code, 200);
    }
};

// Takes the body as raw text, unlike request_part, so a test can send text that is not JSON or a
// request with a wrong type, and can add its own header lines. Each line in `extra` must bring its
// own "\r\n".
std::string json_part(const std::string &body, const std::string &extra = "")
{
    return HsConn::client_part("application/json", body, extra);
}

// One refused input. `bytes` goes to the socket unchanged, boundary line included.
struct BadPart {
    // Becomes the suffix of the gtest case name, so it must be unique in the list and hold only
    // letters, digits and underscores.
    const char *name;
    std::string bytes;
};

// HsParts already brings the gtest fixture base, so only the parameter interface is added;
// TestWithParam would bring in a second ::testing::Test.
class HsBadPart : public HsParts, public ::testing::WithParamInterface<BadPart> {};

// Each broken part is answered "400 Bad Request" and dropped; the session
// stays and its next request is served.
TEST_P(HsBadPart, IsRefusedAndTheSessionGoesOn)
{
    HsConn c;
    login(c);
    ASSERT_TRUE(c.send(GetParam().bytes));
    HsReply r = c.reply();
    ASSERT_EQ(r.code, 400) << GetParam().name;
    // The 32 characters are the 24 of the status line, its "\r\n" and the 6 of "Date: ", so this
    // also fixes Date as the first header.
    EXPECT_EQ(r.raw.substr(0, 32), "HTTP/1.0 400 Bad Request\r\nDate: ");
    EXPECT_EQ(r.header("CSeq"), "") << "an HTTP answer carries no RTSP sequence header";
    // A talk that starts on the same connection shows that the parser found the next boundary
    // again and that the refusal left no stream behind.
    EXPECT_EQ(start_stream(c, kTalk), 0) << GetParam().name;
}

// Apart from its one fault a case should be valid, or the 400 may come from another check:
// "session_id" carries a proper talk request, so only its header can be at fault. "too_large"
// announces 9000 bytes but sends 300, so the answer must come from the length alone; a server
// waiting for the body would never reply. "audio_before_talk" is one 188-byte transport stream
// packet filled with the sync byte 'G' (0x47), sent while no talk is running.
INSTANTIATE_TEST_SUITE_P(
    Cases, HsBadPart,
    ::testing::Values(
        BadPart{"no_dashes", "client-stream-boundary--\r\nContent-Type: application/json\r\n\r\n{}\r\n"},
        BadPart{"other_boundary",
                "--device-stream-boundary--\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}\r\n"},
        BadPart{"session_id", json_part(R"({"type":"request","seq":1,"params":{"method":"get",)" + kTalk + "}}",
                                        "X-Session-Id: 77\r\n")},
        BadPart{"bad_length", json_part("{}", "Content-Length: 12x\r\n")},
        BadPart{"too_large", std::string(kClientBoundary) +
                                 "\r\nContent-Type: audio/mp2t\r\nContent-Length: 9000\r\n\r\n" + std::string(300, 'G')},
        BadPart{"audio_before_talk", HsConn::client_part("audio/mp2t", std::string(188, 'G'))},
        BadPart{"not_json", json_part("hello")},
        BadPart{"type", json_part(R"({"type":"answer","seq":1,"params":{"method":"get"}})")},
        BadPart{"seq", json_part(R"({"type":"request","seq":"x1","params":{"method":"get"}})")},
        BadPart{"params", json_part(R"({"type":"request","seq":1,"params":[1]})")},
        BadPart{"method_missing", json_part(R"({"type":"request","seq":1,"params":{}})")},
        BadPart{"method_do_before_stream", HsConn::request_part(1, "do", R"("stop":"null")")},
        BadPart{"no_stream_object", HsConn::request_part(1, "get", R"("nothing":{})")},
        BadPart{"resolution", HsConn::request_part(1, "get", R"("preview":{"resolutions":["4K"]})")},
        BadPart{"resolutions", HsConn::request_part(1, "get", R"("preview":{"resolutions":"HD"})")},
        BadPart{"talk_mode", HsConn::request_part(1, "get", R"("talk":{"mode":"full"})")},
        BadPart{"playback_start", HsConn::request_part(1, "get", R"("playback":{"scale":"1/1","client_id":1})")},
        BadPart{"playback_client",
                HsConn::request_part(1, "get", R"("playback":{"start_time":"10","scale":"1/1"})")},
        BadPart{"download_end", HsConn::request_part(1, "get", R"("download":{"start_time":"10","client_id":1})")},
        BadPart{"usr_audio_type", HsConn::request_part(1, "get", R"("usr_def_audio":{"type":"ring","name":"a"})")},
        BadPart{"usr_audio_name", HsConn::request_part(1, "get", R"("usr_def_audio":{"type":"alarm"})")}),
    [](const ::testing::TestParamInfo<BadPart> &i) { return std::string(i.param.name); });

// "scale" is "a/b" with integers a, b >= 1; anything else is refused (a zero
// would divide by zero or make the speed infinite).
struct ScaleCase {
    // Inserted unescaped between the quotes of the JSON "scale" value, so it must not contain a
    // quote or a backslash.
    const char *text;
    bool ok;
    // The expected pair after reduction to lowest terms, so "8/2" gives 4 and 1. Not looked at
    // when `ok` is false.
    uint32_t num, den;
};
// Calls the JSON parser directly on a session built by hand, so it needs neither the socket
// fixture nor a login.
class HsScale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(HsScale, GivesTheIntegerSpeedPairOrIsRefused)
{
    // This session is never entered in the server's table, so the test owns it and must release it
    // itself at the end.
    auto *s = static_cast<HTTPSession *>(calloc(1, sizeof(HTTPSession)));
    ASSERT_NE(s, nullptr);
    HTTPSessionInit(s);
    s->server = http_server_instance();
    // Sets the starting point for the "get" by hand, as no login has run; the refused cases later
    // check that this state is unchanged.
    s->state = HTTP_STATE_INIT;
    // The three closing braces at the end close "playback", "params" and the request itself.
    // Everything except the scale is the same in each case, so the scale alone decides the result.
    std::string j = std::string(R"({"type":"request","seq":3,"params":{"method":"get","playback":{"start_time":"1700000000",)") +
                    R"("scale":")" + GetParam().text + R"(","event_type":[1,2,63,64],"client_id":5}}})";
    int r = HTTPSessionParseJson(s, j.c_str(), j.size());
    if (GetParam().ok) {
        EXPECT_EQ(r, 0);
        EXPECT_EQ(s->scale_num, GetParam().num);
        EXPECT_EQ(s->scale_den, GetParam().den);
        EXPECT_EQ(s->stream, HTTP_STREAM_PLAYBACK);
        EXPECT_EQ(s->state, (uint32_t)HTTP_STATE_READY);
        // Event type n sets bit n. Of 1, 2, 63 and 64 the last has no place in a 64-bit mask; it
        // is left out and does not make the request fail.
        EXPECT_EQ(s->event_mask, (1ull << 1) | (1ull << 2) | (1ull << 63));
        EXPECT_EQ(s->client_kind, 1u);
        EXPECT_EQ(s->client_id, 5);
    } else {
        // A refused scale must leave the session as it was, with no stream chosen and the state
        // not advanced.
        EXPECT_EQ(r, -1);
        EXPECT_EQ(s->stream, HTTP_STREAM_NONE);
        EXPECT_EQ(s->state, (uint32_t)HTTP_STATE_INIT);
    }
    // The stream context lies inside the session, so it has to be torn down before the memory is
    // freed.
    HttpStreamCtx_DeInit(&s->stream_ctx);
    free(s);
}

// Besides zero on either side, the refused texts cover a sign, a missing or surplus part, letters,
// an empty text, a fraction and a number too big for 32 bits (99999999999 against 4294967295).
INSTANTIATE_TEST_SUITE_P(Cases, HsScale,
                         ::testing::Values(ScaleCase{"1/4", true, 1, 4}, ScaleCase{"4/1", true, 4, 1},
                                           ScaleCase{"1/1", true, 1, 1}, ScaleCase{"8/2", true, 4, 1},
                                           ScaleCase{"0/1", false, 0, 0}, ScaleCase{"1/0", false, 0, 0},
                                           ScaleCase{"0/0", false, 0, 0}, ScaleCase{"-1/2", false, 0, 0},
                                           ScaleCase{"2", false, 0, 0}, ScaleCase{"1/2/3", false, 0, 0},
                                           ScaleCase{"a/b", false, 0, 0}, ScaleCase{"", false, 0, 0},
                                           ScaleCase{"1.5/1", false, 0, 0},
                                           ScaleCase{"99999999999/1", false, 0, 0}));

// A part split anywhere (in the boundary line, the headers or the body) is
// handled once, when its last byte has arrived.
class HsSplit : public HsParts, public ::testing::WithParamInterface<size_t> {};

TEST_P(HsSplit, PartIsParsedOnlyWhenComplete)
{
    HsConn c;
    login(c);
    std::string p = HsConn::request_part(7, "get", kTalk);
    // Holds back at least the last byte, so the first send is never a whole part; the 10000 case
    // becomes "all but one byte".
    size_t cut = std::min(GetParam(), p.size() - 1);
    ASSERT_TRUE(c.send(p.substr(0, cut)));
    // Silence rules out both an early answer and an early 400 for the fragment.
    EXPECT_TRUE(c.silent_for(250)) << c.buffered();
    ASSERT_TRUE(c.send(p.substr(cut)));
    std::string j = c.response();
    EXPECT_EQ(json_int(j, "seq"), 7) << j;
    EXPECT_EQ(json_int(j, "error_code"), 0) << j;
}

// Small cuts fall near the start of the part and larger ones further in; values beyond its length
// are clamped to the last byte.
INSTANTIATE_TEST_SUITE_P(Cuts, HsSplit, ::testing::Values(1, 12, 27, 29, 50, 80, 120, 10000));

TEST_F(HsParts, ResponseCarriesTheSessionIdAndLaterPartsMayNameIt)
{
    HsConn c;
    login(c);
    c.send(HsConn::request_part(1, "get", kTalk));
    // part() is used instead of response() because the headers are checked too.
    HsPart p = c.part();
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.header("Content-Type"), "application/json");
    EXPECT_EQ(p.header("X-If-Encrypt"), "0");
    EXPECT_EQ(p.header("X-Session-Id"), "");   // responses carry it in the JSON
    // rfind with position 0 can match only at index 0, so this is a "starts with" test. It also
    // fixes the spacing and the order of the members.
    EXPECT_EQ(p.body.rfind(R"({"type":"response", "seq":1, "params":{"error_code":0, "session_id":")", 0), 0u)
        << p.body;
    std::string sid = json_str(p.body, "session_id");
    // std::stoi below throws on an empty string, so the test stops here first.
    ASSERT_FALSE(sid.empty());
    // A notification part naming the right session is accepted (and ignored).
    c.send(json_part(R"({"type":"notification","params":{}})", "X-Session-Id: " + sid + "\r\n"));
    // A refused part would bring a 400, so silence means the id was accepted.
    EXPECT_TRUE(c.silent_for(300));
    // The session's own id plus one is a well-formed number that cannot match.
    c.send(json_part(R"({"type":"notification","params":{}})", "X-Session-Id: " + std::to_string(std::stoi(sid) + 1) + "\r\n"));
    EXPECT_EQ(c.reply().code, 400);
}

// The limits are shared by all connections: two main previews fit, the third gets -52405, and a
// minor one is counted apart.
TEST_F(HsParts, ThirdMainPreviewIsRefusedAMinorOneIsNot)
{
    HsConn a, b, c, d;
    login(a);
    login(b);
    login(c);
    login(d);
    EXPECT_EQ(start_stream(a, kPreviewHD), 0);
    EXPECT_EQ(start_stream(b, kPreviewHD), 0);
    EXPECT_EQ(start_stream(c, kPreviewHD), -52405);
    EXPECT_EQ(start_stream(d, kPreviewVGA), 0);
    // Read straight from the limits module. The refused preview must not show up here, or its
    // place would be lost to later clients.
    ConnectionCount cc{};
    uint32_t vorncare = 0;
    stream_limits_get_counts(&cc, &vorncare);
    EXPECT_EQ(cc.main_stream_count, 2u);
    EXPECT_EQ(cc.minor_stream_count, 1u);
    // The refused session is back in state 1: it may ask for another stream.
    EXPECT_EQ(start_stream(c, kTalk, 2), 0);
    // Closing a preview frees its place.
    a.close();
    // The server notices the closed socket on its own thread, so the count drops some time after
    // close() and has to be polled.
    ASSERT_TRUE(run_until(
        [] {
            ConnectionCount n{};
            uint32_t v;
            stream_limits_get_counts(&n, &v);
            return n.main_stream_count == 1;
        },
        3000));
    HsConn e;
    login(e);
    EXPECT_EQ(start_stream(e, kPreviewHD), 0);
}

TEST_F(HsParts, SecondTalkIsRefusedUntilTheFirstStops)
{
    // Must come before the first talk, or its start message would not be recorded.
    watch(0x703e);
    HsConn a, b;
    login(a);
    login(b);
    EXPECT_EQ(start_stream(a, kTalk), 0);
    // The other talk mode makes no difference: one talk at a time is allowed, whichever mode it
    // uses.
    EXPECT_EQ(start_stream(b, R"("talk":{"mode":"aec"})"), -52411);
    a.send(HsConn::request_part(2, "do", R"("stop":"null")"));
    std::string j = a.response();
    EXPECT_EQ(json_int(j, "seq"), 2);
    EXPECT_EQ(json_int(j, "error_code"), 0);
    EXPECT_EQ(start_stream(b, R"("talk":{"mode":"aec"})", 3), 0);
    // Talk start and end reach the bus: started (a), ended (a), started (b).
    ASSERT_TRUE(run_until([this] { return messages(0x703e).size() >= 3; }, 3000));
    // At least three messages are there after the wait, so the indexes below are valid. Each
    // begins with a little-endian 32-bit flag, 1 for a start and 0 for an end.
    auto m = messages(0x703e);
    EXPECT_EQ(get_le32((const uint8_t *)m[0].data()), 1u);
    EXPECT_EQ(get_le32((const uint8_t *)m[1].data()), 0u);
    EXPECT_EQ(get_le32((const uint8_t *)m[2].data()), 1u);
}

TEST_F(HsParts, PlaybackWithoutCardIsRefusedWithTheDiskStatus)
{
    HsConn c;
    login(c);
    // Start time, scale and client id are all valid, so the refusal cannot come from the parameter
    // checks.
    c.send(HsConn::request_part(4, "get",
                                R"("playback":{"start_time":"1700000000","scale":"1/1","client_id":1})"));
    // The response has to be read before the notification: response() skips notifications, and
    // part() then takes the disk status that follows.
    std::string resp = c.response();
    EXPECT_EQ(json_int(resp, "error_code"), -52422) << resp;
    HsPart note = c.part();
    ASSERT_TRUE(note.ok);
    // Notifications name the session in a header, whereas responses carry the id in their JSON.
    EXPECT_NE(note.header("X-Session-Id"), "");
    EXPECT_EQ(json_str(note.body, "event_type"), "disk_status");
    EXPECT_EQ(json_str(note.body, "status"), "offline");
    EXPECT_EQ(start_stream(c, kTalk, 5), 0);
}

TEST_F(HsParts, StopReturnsToIdleAndANewPostLogsInAgain)
{
    HsConn c;
    login(c);
    EXPECT_EQ(start_stream(c, kPreviewVGA), 0);
    // A repeated "get" of the running preview is answered again.
    EXPECT_EQ(start_stream(c, kPreviewVGA, 2), 0);
    c.send(HsConn::request_part(3, "do", R"("preview":{"stop":"null"})"));
    std::string j = c.response();
    EXPECT_EQ(json_int(j, "seq"), 3);
    // No second status line inside the multipart reply.
    EXPECT_TRUE(c.silent_for(300)) << c.buffered();
    ConnectionCount cc{};
    uint32_t v;
    stream_limits_get_counts(&cc, &v);
    // Zero also shows that the repeated "get" did not count the preview twice; otherwise one stop
    // would leave a count of 1.
    EXPECT_EQ(cc.minor_stream_count, 0u);
    // Sent without an Authorization header: the connection has already logged in, so it gets 200
    // at once and no new challenge.
    c.send(c.post());
    EXPECT_EQ(c.reply().code, 200);
    EXPECT_EQ(start_stream(c, kPreviewHD, 4), 0);
}

TEST_F(HsParts, ChangeResolutionMovesThePreviewWithinTheLimits)
{
    HsConn a, b, c;
    login(a);
    login(b);
    login(c);
    EXPECT_EQ(start_stream(a, kPreviewHD), 0);
    EXPECT_EQ(start_stream(b, kPreviewHD), 0);
    EXPECT_EQ(start_stream(c, kPreviewVGA), 0);
    // Both main places are taken: VGA -> HD is refused and nothing changes.
    c.send(HsConn::request_part(2, "do", R"("change_resolutions":{"resolutions":["HD"]})"));
    EXPECT_EQ(json_int(c.response(), "error_code"), -52405);
    ConnectionCount cc{};
    uint32_t v;
    // Read right after the response, without polling, so the limits must be settled before the
    // server answers.
    stream_limits_get_counts(&cc, &v);
    EXPECT_EQ(cc.main_stream_count, 2u);
    EXPECT_EQ(cc.minor_stream_count, 1u);
    // HD -> VGA is accepted.
    a.send(HsConn::request_part(2, "do", R"("change_resolutions":{"resolutions":["VGA"]})"));
    EXPECT_EQ(json_int(a.response(), "error_code"), 0);
    stream_limits_get_counts(&cc, &v);
    // The viewer moves from one count to the other: 2 main and 1 minor become 1 and 2, with the
    // total still 3.
    EXPECT_EQ(cc.main_stream_count, 1u);
    EXPECT_EQ(cc.minor_stream_count, 2u);
    // Unknown resolution: -4.
    a.send(HsConn::request_part(3, "do", R"("change_resolutions":{"resolutions":["XL"]})"));
    EXPECT_EQ(json_int(a.response(), "error_code"), -4);
}

TEST_F(HsParts, IdleSessionTimesOut)
{
    HsConn c;
    ASSERT_TRUE(c.open(port()));
    c.send(c.post());
    // Waiting for the 401 makes sure the session is in the table before its timeout is changed.
    ASSERT_EQ(c.reply().code, 401);
    {
        // The transmit thread works on the same sessions, so the table is walked under its lock.
        // Empty slots are null and are skipped.
        trans_lock();
        for (HTTPSession *s : http_server_instance()->sessions)
            if (s)
                s->recv_timeout_ms = 300;
        trans_unlock();
    }
    // With the receive timeout cut to 300 ms, a client that sends nothing more is closed well
    // within the 3 seconds allowed.
    EXPECT_TRUE(c.closed_within(3000));
}

} // namespace
