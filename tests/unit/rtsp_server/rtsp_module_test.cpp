// The module: its actions and their rights, what configuration changes do
// to running sessions, and the shared stream limits as RTSP meets them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "core/models/models.h"
#include "media/video_models/video_models.h"
#include "network/network_models.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "rtsp_client.h"
#include "rtsp_fixture.h"
#include "streaming/rtsp_server/rtsp_server.h"
#include "streaming/trans/stream_limits.h"

int rtsp_test_count_logs(const std::string &needle);

namespace {

class Module : public RtspServerTest {
protected:
    // Returns void because the ASSERT macros need that. A failed step leaves only this helper, and
    // the calling test carries on.
    void playing(RtspConn &c, const std::string &path = "/stream1")
    {
        ASSERT_TRUE(c.open(port()));
        ASSERT_EQ(c.call("DESCRIBE", c.url(path)).code, 200);
        ASSERT_EQ(c.call("SETUP", c.url(path + "/track1"), "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n").code,
                  200);
        RtspReply p = c.call("PLAY", c.url(path + "/"));
        ASSERT_TRUE(p.ok);
        ASSERT_EQ(p.code, 200);
    }
    // Reads the store afresh on each call, so a test can compare the record before and after an
    // action.
    ThirdAccount third()
    {
        ThirdAccount a{};
        ds_read(USER_THIRD_ACCOUNT_PATH, &a, sizeof a);
        return a;
    }
};

// params must be a complete JSON object. The two closing braces end user_management and the whole
// request.
std::string change(const std::string &params)
{
    return R"({"method":"do","user_management":{"change_third_account":)" + params + "}}";
}

TEST_F(Module, ChangeThirdAccountChecksEveryField)
{
    const std::string ct(172, 'A');
    const std::string pw = "0123456789abcdef";   // 16
    const struct {
        std::string params;
        // Each refused row breaks one rule: a name of 5 or 33 characters or with a space, a passwd
        // or ciphertext without the other, a passwd of 14, a ciphertext of 119 or 241, a comment
        // of 61. Only the last row is accepted, so the record read after the loop can hold nothing
        // but its values.
        int code;
    } cases[] = {
        {R"({"username":"abcde"})", -60510},
        {R"({"username":")" + std::string(33, 'a') + "\"}", -60511},
        {R"({"username":"abc def"})", -60512},
        {R"({"passwd":")" + pw + "\"}", -60512},
        {R"({"ciphertext":")" + ct + "\"}", -60512},
        {R"({"passwd":"0123456789abcd","ciphertext":")" + ct + "\"}", -60512},
        {R"({"passwd":")" + pw + R"(","ciphertext":")" + std::string(119, 'A') + "\"}", -60512},
        {R"({"passwd":")" + pw + R"(","ciphertext":")" + std::string(241, 'A') + "\"}", -60512},
        {R"({"comment":")" + std::string(61, 'c') + "\"}", -60512},
        {R"({"username":"newviewer","comment":"front door"})", 0},
    };
    for (const auto &k : cases) {
        // Cut to 60 characters, because the ciphertext rows would flood a failure message.
        SCOPED_TRACE(k.params.substr(0, 60));
        EXPECT_EQ(api(change(k.params)), k.code);
    }
    ThirdAccount a = third();
    EXPECT_STREQ(a.username, "newviewer");
    EXPECT_STREQ(a.comment, "front door");
    EXPECT_EQ(api(change(R"({"username":"viewer09"})"), 3), -40107) << "admins may not change the account";
    EXPECT_EQ(api(change(R"({"username":"viewer09"})"), 1), -40107);
    // The name from the accepted row must survive both refused calls, which shows that the rights
    // are checked before anything is stored.
    EXPECT_STREQ(third().username, "newviewer");
}

TEST_F(Module, VerifyEnableDeleteAndGetTheThirdAccount)
{
    ThirdAccount a = third();
    std::snprintf(a.passwd, sizeof a.passwd, "digest-text-123456");
    // Stored directly, so that the verify calls below have a known text to compare with.
    ds_write(USER_THIRD_ACCOUNT_PATH, &a, sizeof a);
    auto verify = [&](const std::string &p) {
        return api(R"({"method":"do","user_management":{"verify_third_account":)" + p + "}}");
    };
    // The codes tell the failures apart: no username, no passwd, a wrong username, a wrong passwd.
    EXPECT_EQ(verify(R"({"passwd":"x"})"), -52203);
    EXPECT_EQ(verify(R"({"username":"viewer01"})"), -50926);
    EXPECT_EQ(verify(R"({"username":"viewer02","passwd":"digest-text-123456"})"), -60502);
    // One character short of the stored text, so a comparison of prefixes alone would be noticed
    // here.
    EXPECT_EQ(verify(R"({"username":"viewer01","passwd":"digest-text-12345"})"), -50925);
    EXPECT_EQ(verify(R"({"username":"viewer01","passwd":"digest-text-123456"})"), 0);

    auto enabled = [&](const std::string &v) {
        // The switch travels as the text "on" or "off" and is stored as 1 or 0. Other text is
        // refused.
        return api(R"({"method":"do","user_management":{"set_account_enabled":{"enabled":")" + v + "\"}}}");
    };
    EXPECT_EQ(enabled("maybe"), -52203);
    EXPECT_EQ(enabled("off"), 0);
    EXPECT_EQ(third().enabled, 0u);
    EXPECT_EQ(enabled("on"), 0);
    EXPECT_EQ(third().enabled, 1u);

    // Reading it shows the user, the ciphertext and the switch, no passwd.
    ds_request req{};
    // The request is run by hand here because the test needs the answer's text, where api() gives
    // back just a code. Rights and the parsed request have to be in place before ds_parse and
    // ds_handle.
    req.rights = 7;
    std::string get = R"({"method":"get","user_management":{"name":["third_account"]}})";
    req.request = jso_from_string_len(get.data(), get.size());
    ds_parse(&req);
    ds_handle(&req);
    ASSERT_NE(req.answer, nullptr);
    std::string text = jso_to_string_origin(req.answer);
    EXPECT_NE(text.find("\"username\":\"viewer01\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"enabled\":\"on\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"ciphertext\""), std::string::npos) << text;
    EXPECT_EQ(text.find("passwd"), std::string::npos) << text;
    // The text was copied into a std::string above, so both JSON objects can be released here.
    json_object_put(req.request);
    json_object_put(req.answer);

    EXPECT_EQ(api(R"({"method":"do","user_management":{"delete_third_account":{}}})"), 0);
    a = third();
    // Deleting does not remove the record but leaves placeholder values in it. The switch reads 1
    // afterwards, and a remote client is answered with 401 rather than cut off in silence as with
    // the account switched off.
    EXPECT_STREQ(a.username, "---");
    EXPECT_STREQ(a.passwd, "9e9a316dd0da500ae0d95929b0f7e42d");
    EXPECT_EQ(a.enabled, 1u);
    // Nobody remote gets in any more.
    RtspConn c;
    ASSERT_TRUE(c.open(port(), "127.0.0.2"));
    ASSERT_EQ(c.call("DESCRIBE", c.url("/stream1")).code, 401);
    // The credentials of the deleted account are now refused just like the request without any.
    EXPECT_EQ(c.call("DESCRIBE", c.url("/stream1"),
                     "Authorization: Basic " + rtsp_test_base64(std::string(kViewerUser) + ":" + kViewerPass) + "\r\n")
                  .code,
              401);
}

TEST_F(Module, ForceIframeNamesAStreamAndNeedsAdminRights)
{
    auto force = [&](const std::string &p, uint16_t rights = 7) {
        return api(R"({"method":"do","video":{"force_iframe":)" + p + "}}", rights);
    };
    // A missing stream_type and an unknown one give the same code.
    EXPECT_EQ(force("{}"), -52203);
    EXPECT_EQ(force(R"({"stream_type":"third"})"), -52203);
    EXPECT_EQ(force(R"({"stream_type":"main"})"), 0);
    EXPECT_EQ(force(R"({"stream_type":"minor"})", 3), 0);
    // The same body was accepted with rights 7 above, so this refusal comes from the rights alone.
    EXPECT_EQ(force(R"({"stream_type":"main"})", 1), -40107) << "guests may not";
}

TEST_F(Module, ANegativeClientLimitIsRefused)
{
    RtspClientLimit l{-1, 3};
    // With DS_FLAG_CHECK the write returns 0 when the value is refused and a positive number when
    // it is taken.
    EXPECT_EQ(ds_advanced_write(RTSP_CLIENT_LIMIT_PATH, &l, sizeof l, DS_FLAG_CHECK), 0);
    RtspClientLimit now{};
    ds_read(RTSP_CLIENT_LIMIT_PATH, &now, sizeof now);
    // Still the earlier 4, neither the refused -1 nor the 0 that now started with.
    EXPECT_EQ(now.max_main_num, 4);
    l = {5, 2};
    EXPECT_GT(ds_advanced_write(RTSP_CLIENT_LIMIT_PATH, &l, sizeof l, DS_FLAG_CHECK), 0);
}

TEST_F(Module, AnAccountChangeClosesEverySession)
{
    RtspConn player, idle;
    playing(player);
    ASSERT_TRUE(idle.open(port()));
    // The answered OPTIONS makes sure this session is up before the change, although it never set
    // up a stream.
    ASSERT_EQ(idle.call("OPTIONS", "*").code, 200);
    // Only the comment changes.
    EXPECT_EQ(api(change(R"({"comment":"porch"})")), 0);
    EXPECT_TRUE(player.closed_within(2000));
    EXPECT_TRUE(idle.closed_within(2000));
    RtspConn next;
    // Only the existing sessions are dropped. The server goes on listening on the same port.
    ASSERT_TRUE(next.open(port()));
    EXPECT_EQ(next.call("DESCRIBE", next.url("/stream1")).code, 200);
}

TEST_F(Module, WithTheThirdAccountSwitchedOffSessionsCloseWithoutAnAnswer)
{
    RtspConn c;
    ASSERT_TRUE(c.open(port()));
    ASSERT_EQ(c.call("OPTIONS", "*").code, 200);
    ThirdAccount a = third();
    a.enabled = 0;
    ds_write(USER_THIRD_ACCOUNT_PATH, &a, sizeof a);   // no notice: the sessions find out themselves
    // Sent without call(), since no answer is expected. OPTIONS was answered a moment ago, so the
    // silence comes from the switch.
    ASSERT_TRUE(c.send(c.request("OPTIONS", "*")));
    RtspReply r = c.reply(1000);
    EXPECT_FALSE(r.ok) << r.raw;
    EXPECT_TRUE(c.closed_within(2000));
    EXPECT_GE(rtsp_test_count_logs("Third_account switch is not enabled"), 1);
}

TEST_F(Module, APortChangeMovesTheServer)
{
    RtspConn old;
    playing(old);
    // A port nobody uses, below the ephemeral range: a port the kernel hands
    // out could be taken by another process's outgoing connection before the
    // server binds it.
    uint16_t fresh = 0;
    for (int i = 0; i < 200 && !fresh; i++) {
        // Gives ports 20000 to 31999, starting at a place that depends on the process id, so that
        // parallel runs tend to try different ones. With pid 1714 the first try is 20000 + 11998 =
        // 31998, and the second wraps round to 20000 + 12029 % 12000 = 20029.
        const uint16_t candidate = static_cast<uint16_t>(20000 + (getpid() * 7 + i * 31) % 12000);
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(candidate);
        // A successful bind shows that the port is free on loopback. The probe socket is closed at
        // once, because the server has to bind the port itself.
        if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            fresh = candidate;
        ::close(s);
    }
    ASSERT_NE(fresh, 0);
    // Must be saved before the write, as port() gives the new number afterwards.
    const uint16_t before = port();
    CetPort p{fresh};
    // DS_FLAG_NOTIFY is what tells the server about the change, and settle() then gives it time to
    // move.
    ds_advanced_write("/cet/rtsp", &p, sizeof p, DS_FLAG_NOTIFY);
    settle(300);
    EXPECT_EQ(port(), fresh);
    EXPECT_TRUE(old.closed_within(2000));
    RtspConn c;
    ASSERT_TRUE(c.open(fresh));
    EXPECT_EQ(c.call("OPTIONS", "*").code, 200);
    RtspConn gone;
    EXPECT_FALSE(gone.open(before)) << "the old port still listens";
    // The account still applies on the new port.
    RtspConn remote;
    ASSERT_TRUE(remote.open(fresh, "127.0.0.2"));
    EXPECT_EQ(remote.call("DESCRIBE", remote.url("/stream1")).code, 401);
}

TEST_F(Module, TheThirdMainPreviewIsRefused)
{
    RtspConn a, b;
    playing(a);
    playing(b);
    ConnectionCount cc{};
    stream_limits_get_counts(&cc, nullptr);
    EXPECT_EQ(cc.main_stream_count, 2u);
    RtspConn c;
    ASSERT_TRUE(c.open(port()));
    ASSERT_EQ(c.call("DESCRIBE", c.url("/stream1")).code, 200);
    // SETUP still succeeds with two main streams playing. The limit is applied at PLAY.
    ASSERT_EQ(c.call("SETUP", c.url("/stream1/track1"), "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n").code, 200);
    ASSERT_TRUE(c.send(c.request("PLAY", c.url("/stream1/"))));
    EXPECT_FALSE(c.reply(1000).ok) << "refused PLAY is not answered";
    EXPECT_TRUE(c.closed_within(2000));
    // Minor previews still fit in the total of four.
    RtspConn m1, m2;
    playing(m1, "/stream2");
    playing(m2, "/stream2");
    RtspConn m3;
    ASSERT_TRUE(m3.open(port()));
    ASSERT_EQ(m3.call("DESCRIBE", m3.url("/stream2")).code, 200);
    ASSERT_EQ(m3.call("SETUP", m3.url("/stream2/track1"), "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n").code,
              200);
    ASSERT_TRUE(m3.send(m3.request("PLAY", m3.url("/stream2/"))));
    EXPECT_TRUE(m3.closed_within(2000)) << "the fifth stream";
    // The refused PLAYs of c and m3 must not have left anything in the counts.
    stream_limits_get_counts(&cc, nullptr);
    EXPECT_EQ(cc.main_stream_count, 2u);
    EXPECT_EQ(cc.minor_stream_count, 2u);
    // A session that leaves gives its place back.
    // (A playing session's connection is looked at every 200 ms.)
    a.close();
    // The two sessions leave in different ways, a by dropping its connection and b by TEARDOWN,
    // and both places have to come back.
    b.call("TEARDOWN", b.url("/stream1/"));
    EXPECT_TRUE(run_until(
        [&cc] {
            // The counts are fetched anew on each pass, otherwise the condition would keep testing
            // the old copy.
            stream_limits_get_counts(&cc, nullptr);
            return cc.main_stream_count == 0u;
        },
        2000));
    RtspConn d;
    playing(d);
}

TEST_F(Module, PauseStopsTheStreamAndGivesBackItsPlace)
{
    RtspConn c;
    playing(c);
    RtspFrame f;
    ASSERT_TRUE(c.frame(&f, 3000));
    ConnectionCount cc{};
    stream_limits_get_counts(&cc, nullptr);
    EXPECT_EQ(cc.main_stream_count, 1u);
    ASSERT_TRUE(c.send(c.request("PAUSE", c.url("/stream1/"))));
    // Frames sent before the PAUSE may still be on their way.
    RtspReply r = c.reply(3000);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.header("content-length"), "2");
    // The place is already free when the PAUSE answer arrives, so no waiting is needed here.
    stream_limits_get_counts(&cc, nullptr);
    EXPECT_EQ(cc.main_stream_count, 0u);
    // Reads off late frames until 300 ms pass without one. Only then does the 700 ms of silence
    // below prove that the stream stopped.
    while (c.frame(&f, 300)) {
    }
    EXPECT_FALSE(c.frame(&f, 700)) << "media while paused";
    // PLAY resumes on the same session, without another SETUP.
    RtspReply p = c.call("PLAY", c.url("/stream1/"));
    ASSERT_EQ(p.code, 200);
    EXPECT_TRUE(c.frame(&f, 3000));
}

// Module with the main stream already set to H.265 when the test begins, so no change has to reach
// a running server.
class H265Main : public Module {
protected:
    void SetUp() override
    {
        // Has to be assigned before Module::SetUp(), which would otherwise run without it.
        before_start_ = [] {
            VideoMain vm{};
            // The whole record is read first, so that writing it back alters the encode type
            // alone.
            ds_read(VIDEO_MAIN_PATH, &vm, sizeof vm);
            std::snprintf(vm.encode_type, sizeof vm.encode_type, "H265");
            ds_write(VIDEO_MAIN_PATH, &vm, sizeof vm);
        };
        Module::SetUp();
    }
};

TEST_F(H265Main, TheDescriptionCarriesTheH265Parameters)
{
    RtspConn c;
    ASSERT_TRUE(c.open(port()));
    RtspReply r = c.call("DESCRIBE", c.url("/stream1"));
    ASSERT_EQ(r.code, 200);
    EXPECT_NE(r.body.find("a=rtpmap:96 H265/90000\r\n"), std::string::npos) << r.body;
    // The level may be any number, but the constraints must be exactly 12 upper-case hex digits,
    // and the three parameter sets must be non-empty base64 text.
    EXPECT_TRUE(std::regex_search(
        r.body, std::regex("a=fmtp:96 profile-space=0;profile-id=1;tier-flag=0;level-id=[0-9]+;"
                           "interop-constraints=[0-9A-F]{12};sprop-vps=[A-Za-z0-9+/=]+;sprop-sps=[A-Za-z0-9+/=]+;"
                           "sprop-pps=[A-Za-z0-9+/=]+\r\n")))
        << r.body;
    ASSERT_EQ(c.call("SETUP", c.url("/stream1/track1"), "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n").code, 200);
    ASSERT_EQ(c.call("PLAY", c.url("/stream1/")).code, 200);
    RtspFrame f;
    // SETUP asked for channels 0-1. RTP comes on 0, so frames on the other channel are skipped.
    do {
        ASSERT_TRUE(c.frame(&f, 3000));
    } while (f.channel != 0);
    // 12 bytes of RTP header and the 2 bytes of the H.265 NAL unit header.
    ASSERT_GE(f.data.size(), 14u);
    // The NAL unit type is the six bits above the lowest one: a first byte of 0x40 gives 0x40 >> 1
    // = 32.
    EXPECT_EQ(((uint8_t)f.data[12] >> 1) & 0x3F, 32) << "the first packet is the VPS";
}

TEST_F(Module, AnEncodeTypeChangeClosesTheStreamsSessions)
{
    RtspConn main_s, minor_s;
    playing(main_s);
    playing(minor_s, "/stream2");
    VideoMain vm{};
    ds_read(VIDEO_MAIN_PATH, &vm, sizeof vm);
    std::snprintf(vm.encode_type, sizeof vm.encode_type, "H265");
    // Unlike the write in H265Main, this one meets a running server, so it needs the notice.
    ds_advanced_write(VIDEO_MAIN_PATH, &vm, sizeof vm, DS_FLAG_NOTIFY);
    settle(300);
    EXPECT_TRUE(main_s.closed_within(2000));
    RtspFrame f;
    EXPECT_TRUE(minor_s.frame(&f, 2000)) << "the minor stream's session stays";
    // Once the new stream brought its parameter sets, it is described as H.265.
    bool h265 = false;
    // Allows 60 rounds of 100 ms. Each round asks on a new connection, and an answer other than
    // 200 just means not yet.
    for (int i = 0; i < 60 && !h265; i++) {
        settle(100);
        RtspConn c;
        ASSERT_TRUE(c.open(port()));
        RtspReply r = c.call("DESCRIBE", c.url("/stream1"));
        h265 = r.code == 200 && r.body.find("H265/90000") != std::string::npos;
    }
    EXPECT_TRUE(h265);
}

} // namespace

namespace {

// Global because the message handler is a plain function and cannot capture anything. The bytes
// are copied, so they can be examined after the handler has returned.
std::vector<std::vector<uint8_t>> g_play;
int on_play(uint32_t, const void *data, uint32_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    g_play.emplace_back(p, p + len);
    return 0;
}

// Builds the value byte by byte, whatever the byte order of the host: 01 06 00 00 gives 0x601. The
// top byte is cast first so that its shift cannot reach the sign bit of an int. The caller must
// check the size, as the indexes are not checked.
uint32_t le32(const std::vector<uint8_t> &v, size_t at)
{
    return v[at] | (v[at + 1] << 8) | (v[at + 2] << 16) | ((uint32_t)v[at + 3] << 24);
}

TEST_F(Module, TalkAudioBecomesLiveStreamPlayRequests)
{
    g_play.clear();
    ASSERT_EQ(msg_attach_handler(0x5006, on_play), 0);
    // A minimal RTP packet: 0x80 means version 2 with no padding, extension or CSRC list, so the
    // payload starts at byte 12. The filler 0x55 differs from the first header byte, which makes a
    // header left in place visible.
    auto packet = [](uint8_t pt, size_t payload) {
        std::vector<uint8_t> p(12 + payload, 0x55);
        p[0] = 0x80;
        p[1] = pt;
        return p;
    };
    // 2400 payload bytes is the most that one request takes, and 2401 is refused whole rather than
    // split.
    auto hi = packet(102, 320), lo = packet(8, 160), big = packet(8, 2401), full = packet(0, 2400);
    EXPECT_EQ(RTPWriteAudio(hi.data(), (uint32_t)hi.size(), 1), 0);
    EXPECT_EQ(RTPWriteAudio(lo.data(), (uint32_t)lo.size(), 0), 0);
    EXPECT_EQ(RTPWriteAudio(big.data(), (uint32_t)big.size(), 0), -1) << "more than one request holds";
    EXPECT_EQ(RTPWriteAudio(full.data(), (uint32_t)full.size(), 0), 0);
    // 11 bytes cannot hold even the 12-byte RTP header.
    EXPECT_EQ(RTPWriteAudio(hi.data(), 11, 0), -1);
    ASSERT_TRUE(run_until([] { return g_play.size() >= 3; }));
    // Detached before the checks below, whose early returns would otherwise leave the handler
    // attached.
    msg_detach_handler(0x5006, on_play);
    ASSERT_EQ(g_play.size(), 3u);
    // Rows follow the order of the accepted packets: hi, lo, full. The duplex value repeats the
    // last argument given to RTPWriteAudio.
    const struct {
        uint32_t rate, len;
        uint8_t duplex, codec;
    } want[] = {{16000, 320, 1, 1}, {8000, 160, 0, 0}, {8000, 2400, 0, 0}};
    for (size_t i = 0; i < 3; i++) {
        const auto &m = g_play[i];
        SCOPED_TRACE(i);
        // Every request has the same size, 28 bytes of header and room for 2400 of audio, even
        // when only 160 are used. This must hold before the fixed offsets below are read.
        ASSERT_EQ(m.size(), 2428u);
        EXPECT_EQ(le32(m, 0), 2u) << "live-stream block";
        EXPECT_EQ(le32(m, 4), 0x601u);
        EXPECT_EQ(m[8] | (m[9] << 8), 100);
        EXPECT_EQ(m[16], want[i].duplex);
        EXPECT_EQ(m[17], want[i].codec);
        EXPECT_EQ(le32(m, 20), want[i].rate);
        EXPECT_EQ(le32(m, 24), want[i].len);
        EXPECT_EQ(m[28], 0x55);
        // The last audio byte: for 160 bytes it is at offset 187, for 2400 at 2427, the very end
        // of the request.
        EXPECT_EQ(m[28 + want[i].len - 1], 0x55);
    }
}

} // namespace
