// The SRTP session actions and the loopback RTSP client, against a stand-in
// RTSP server on a loopback socket; and the RTSP server's hooks over a real
// RtpSession, checked with libsrtp2 as the peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/unit/core/loop_wait.h"
#include "core/conn/tcp_connection.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_request.h"
#include "media/media/bytebuf.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "streaming/rtp/rtp_session.h"
#include "streaming/srtp/srtp.h"
#include "streaming/trans/stream_limits.h"
#include "tests/unit/srtp/libsrtp_peer.h"
#include "tests/unit/srtp/srtp_test_util.h"

namespace {

// Runs the event loop until done returns true or the time is up, and tells which. A predicate that
// stays false turns it into a fixed wait in which the loop keeps working.
bool run_until(const std::function<bool()> &done, int timeout_ms = 5000)
{
    return loop_run_until(done, timeout_ms);
}

// "/cet/rtsp": the RTSP port, u16 at offset 0.
const ds_option_desc k_cet_opts[] = {
    {.name = "port", .type = OPT_TYPE_UINT16, .flags = 0, .offset = 0, .size = 2, .extra = nullptr},
};
const ds_segment_desc k_cet_seg[] = {{"rtsp", 1, 0, DS_LIMIT_RW, 7, 2, k_cet_opts, 1}};
const ds_section_desc k_cet_sections[] = {{"rtsp", 1, k_cet_seg}};
const ds_table_desc k_cet_tables[] = {{"rtsp", DS_ATTR_CONFIG, 0, 0, 1, k_cet_sections}};
// A module without hooks or watches: the tests need just the table, so that set_port can write the
// RTSP port under "/cet/rtsp".
const ds_module_desc k_cet = {.name = "cet", .init = nullptr, .check = nullptr, .reload = nullptr, .start = nullptr,
                              .stop = nullptr, .table_count = 1, .tables = k_cet_tables, .watch_count = 0,
                              .watches = nullptr};

// The server side of the loopback connection: one accepted client, read
// and answered by the test.
class FakeRtsp {
public:
    FakeRtsp()
    {
        // Non-blocking, because accepting and reading happen between turns of the loop that also
        // drives the client; a blocking call would stop both sides.
        lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int one = 1;
        setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The address has port 0, so the kernel picks a free one and getsockname reads it back. If
        // a step fails port_ stays 0, which SetUp checks.
        if (bind(lfd_, (struct sockaddr *)&a, sizeof a) == 0 && listen(lfd_, 4) == 0 &&
            getsockname(lfd_, (struct sockaddr *)&a, &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~FakeRtsp()
    {
        if (cfd_ >= 0)
            close(cfd_);
        if (lfd_ >= 0)
            close(lfd_);
    }
    int port() const { return port_; }
    // Polls once: accepts, reads. True when the client closed.
    void pump()
    {
        // One client is held at a time; after drop() the next pump can take another.
        if (cfd_ < 0) {
            cfd_ = accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (cfd_ >= 0)
                accepted_++;
        }
        if (cfd_ < 0)
            return;
        char buf[4096];
        // Reads until nothing is left. A result of 0 means the client closed and is remembered in
        // closed_; a negative one, normally an empty socket, just ends the round.
        for (;;) {
            ssize_t n = recv(cfd_, buf, sizeof buf, 0);
            if (n > 0) {
                in_.append(buf, (size_t)n);
                continue;
            }
            if (n == 0)
                closed_ = true;
            break;
        }
    }
    // The next whole request, once it arrived (the loop runs meanwhile).
    std::string next_request(int timeout_ms = 3000)
    {
        // Stays empty when no whole request arrives in time, so callers see a timeout as an empty
        // string.
        std::string req;
        run_until(
            [&] {
                pump();
                // The client's requests have no body, so the blank line ends them.
                size_t e = in_.find("\r\n\r\n");
                if (e == std::string::npos)
                    return false;
                req = in_.substr(0, e + 4);
                // Removes just this request; bytes of a following one stay for the next call.
                in_.erase(0, e + 4);
                return true;
            },
            timeout_ms);
        return req;
    }
    // Needs a client that pump() has accepted. The assertion ends this function only, and the
    // calling test goes on after a failure.
    void reply(const std::string &text) { ASSERT_EQ(send(cfd_, text.data(), text.size(), 0), (ssize_t)text.size()); }
    // Closes from the server side, which is how a test plays a server that goes away.
    void drop()
    {
        if (cfd_ >= 0)
            close(cfd_);
        cfd_ = -1;
    }
    // Keeps pumping while it waits, since the close is noticed only by reading from the socket.
    bool wait_closed(int timeout_ms = 3000)
    {
        return run_until(
            [&] {
                pump();
                return closed_;
            },
            timeout_ms);
    }
    int accepted() const { return accepted_; }

private:
    int lfd_ = -1;
    int cfd_ = -1;
    int port_ = 0;
    int accepted_ = 0;
    bool closed_ = false;
    std::string in_;
};

// Gives each test its own root directory, data store and fake RTSP server. The requests go
// straight to the action handlers, while the loopback client they start runs from the event loop.
class SrtpSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_root_ = orva_root();
        char tmpl[] = "/tmp/orva-srtp-XXXXXX";
        // mkdtemp replaces the X characters in tmpl, so it has to be a writable array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::filesystem::create_directories(root_ + "/etc");
        std::filesystem::create_directories(root_ + "/tmp");
        std::ofstream(root_ + "/etc/hosts") << "127.0.0.1\tlocalhost\n";
        // Comes before the module set-up below, so that this runs with the temporary root in
        // place.
        orva_set_root(root_.c_str());
        ASSERT_EQ(inet_init(0), 0);
        ASSERT_EQ(ztssl_conn_module_init(), 0);
        // The registry is process-wide and may still hold what an earlier test registered.
        ds_registry_reset();
        ASSERT_NE(ds_register_module("cet", &k_cet), nullptr);
        connection_count_register();
        srtp_model_register();
        // Builds the store from what is registered, so the registrations must all come before it,
        // and writes such as set_port after it.
        ASSERT_EQ(ds_modeling(), 0);
        // TearDown also runs when an assertion above stops SetUp; this flag tells it whether there
        // is a store to remove.
        store_open_ = true;
        // The stream counters are shared by the whole process, and the limit tests below expect to
        // start from zero.
        stream_limits_reset();
        // The server member is constructed before SetUp runs, so its port is already known.
        set_port(server_.port());
        ASSERT_GT(server_.port(), 0);
    }
    void TearDown() override
    {
        // Frees a session that the test left running, so that the next test finds the record
        // unused.
        SrtpSession *s = srtp_look_for_sess_by_port(kVideoPort);
        if (s)
            srtp_free_session(s);
        // Gives the loop 20 ms to finish closing connections while the store still exists.
        run_until([] { return false; }, 20);
        if (store_open_ && ds_get_shm()) {
            // The ids must be read first: they are in the shared memory that the next call takes
            // away.
            int shmid = ds_get_shm()->shmid, semid = ds_get_shm()->semid;
            ds_destroy_shm();
            // System V memory and semaphores outlive the process unless they are removed by id.
            shmctl(shmid, IPC_RMID, nullptr);
            semctl(semid, 0, IPC_RMID);
            ds_destory_model();
        }
        ds_registry_reset();
        inet_init(0);
        orva_set_root(saved_root_.c_str());
        std::error_code ec;
        // With an error code the removal reports a failure there instead of throwing.
        std::filesystem::remove_all(root_, ec);
    }
    // Stores the port as two bytes in host order at offset 0, as the option table above lays it
    // out.
    void set_port(int port)
    {
        uint16_t p = (uint16_t)port;
        uint8_t b[2];
        std::memcpy(b, &p, 2);
        ASSERT_EQ(ds_write("/cet/rtsp", b, 2), 2);
    }

    // A session is found by this port. Each RTP port also claims the next one for RTCP, hence
    // 40000-40001 and 40002-40003 in the SETUP requests.
    static constexpr int kVideoPort = 40000;
    static constexpr int kAudioPort = 40002;

    // A valid request; `edit` changes it.
    static std::string request_json(const std::function<void(json_object *)> &edit = nullptr)
    {
        JsoPtr o(jso_new_obj());
        jso_add_int(o.get(), "peerRtpPortVideo", kVideoPort);
        jso_add_int(o.get(), "peerRtpPortAudio", kAudioPort);
        jso_add_int(o.get(), "selfSsrcVideo", 0x11111111);
        jso_add_string(o.get(), "selfSsrcAudio", "572662306");   // decimal text, 0x22222222
        jso_add_int(o.get(), "enableSecureRtp", 1);
        // Each text is 60 hexadecimal digits for 16 bytes of key and 14 of salt. The two
        // directions get different keys, so mixing them up would be noticed.
        jso_add_string(o.get(), "selfEncryptionKey", key_text(k_key_a).c_str());
        jso_add_string(o.get(), "peerEncryptionKey", key_text(k_key_b).c_str());
        jso_add_string(o.get(), "sessionId", "cloud-session-0001");
        jso_add_string(o.get(), "peerIp", "127.0.0.1");
        // Runs last, so that it can replace or remove what was set above.
        if (edit)
            edit(o.get());
        return jso_to_string_origin(o.get());
    }
    static int request(const std::string &json)
    {
        // Parses the text again, so the handler gets an object made by the parser, as for a
        // request that arrives as text.
        JsoPtr p(jso_from_string(json.c_str()));
        ds_request req{};
        req.rights = 7;
        return request_srtp_handle(&req, p.get());
    }
    static int stop(const char *sid)
    {
        JsoPtr p(jso_new_obj());
        // A null id leaves the field out, which is a different case from an id that matches no
        // session.
        if (sid)
            jso_add_string(p.get(), "sessionId", sid);
        ds_request req{};
        req.rights = 7;
        return stop_srtp_handle(&req, p.get());
    }

    // Walks the loopback client through DESCRIBE, both SETUPs and PLAY.
    void play_through()
    {
        std::string d = server_.next_request();
        // The whole text is compared, header order included. The URL names port 554, although the
        // connection goes to the port that set_port stored.
        ASSERT_EQ(d, "DESCRIBE rtsp://127.0.0.1:554/stream2 RTSP/1.0\r\nCSeq: 2\r\nUser-Agent: LibVLC/3.0.17.4 "
                     "(LIVE555 Streaming Media v2016.11.28)\r\nAccept: application/sdp\r\n\r\n");
        // The description comes in a second piece: the client waits for it.
        server_.reply("RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Length: 10\r\n\r\nv=0\r\n");
        // Half of the body is there now. The wait gives the client a chance to go on too early,
        // and the next request would then come before its time.
        run_until([] { return false; }, 50);
        // 5 bytes came with the header and 5 follow here, which makes the announced Content-Length
        // of 10.
        server_.reply("o=-\r\n");
        std::string s1 = server_.next_request();
        // No Session header yet, because the server hands out the id in its answer to this
        // request.
        ASSERT_EQ(s1, "SETUP rtsp://127.0.0.1:554/stream2/track1 RTSP/1.0\r\nCSeq: 3\r\nUser-Agent: LibVLC/3.0.17.4 "
                      "(LIVE555 Streaming Media v2016.11.28)\r\nTransport: RTP/AVP;unicast;client_port=40000-40001\r\n\r\n");
        server_.reply("RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=40000-40001\r\n"
                      "Session: 1A2B3C4D;timeout=15\r\n\r\n");
        std::string s2 = server_.next_request();
        // The id comes back without ";timeout=15": the client must cut the parameter off before it
        // repeats the id.
        ASSERT_EQ(s2, "SETUP rtsp://127.0.0.1:554/stream2/track2 RTSP/1.0\r\nCSeq: 4\r\nUser-Agent: LibVLC/3.0.17.4 "
                      "(LIVE555 Streaming Media v2016.11.28)\r\nTransport: RTP/AVP;unicast;client_port=40002-40003\r\n"
                      "Session: 1A2B3C4D\r\n\r\n");
        server_.reply("RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 1A2B3C4D;timeout=15\r\n\r\n");
        std::string p = server_.next_request();
        ASSERT_EQ(p, "PLAY rtsp://127.0.0.1:554/stream2/ RTSP/1.0\r\nCSeq: 5\r\nUser-Agent: LibVLC/3.0.17.4 "
                     "(LIVE555 Streaming Media v2016.11.28)\r\nSession: 1A2B3C4D\r\nRange: npt=0.000-\r\n\r\n");
        server_.reply("RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: 1A2B3C4D\r\n\r\n");
        // Lets the client take in the last answer before the test looks at the session.
        run_until([] { return false; }, 30);
    }

    std::string root_, saved_root_;
    bool store_open_ = false;
    FakeRtsp server_;
};

TEST_F(SrtpSessionTest, LoopbackClientDrivesTheServerAndStopEndsIt)
{
    // Success means the session is recorded; the RTSP exchange starts later, when the loop runs.
    ASSERT_EQ(request(request_json()), 0);
    play_through();
    // The getter fills a caller-owned copy, so the test can still read it after the session is
    // gone.
    SrtpSession copy;
    ASSERT_EQ(srtp_session_get_by_port(kVideoPort, &copy), 0);
    EXPECT_EQ(copy.connection, nullptr) << "the copy never hands out the connection";
    EXPECT_EQ(copy.selfSsrcVideo, 0x11111111u);
    EXPECT_EQ(copy.selfSsrcAudio, 0x22222222u);
    EXPECT_EQ(copy.peerRtpPortAudio, kAudioPort);
    EXPECT_STREQ(copy.peerIp, "127.0.0.1");
    EXPECT_EQ(std::string(copy.selfEncryptionKey), key_text(k_key_a));
    EXPECT_EQ(srtp_session_get_by_port(kAudioPort, &copy), -1) << "found by the video port only";
    EXPECT_EQ(server_.accepted(), 1);

    // A wrong id must leave the running session alone, as the successful stop two lines down
    // shows.
    EXPECT_EQ(stop("other-session"), SRTP_EC_NO_SESSION);
    EXPECT_EQ(stop(nullptr), SRTP_EC_BAD_PARAM);
    EXPECT_EQ(stop("cloud-session-0001"), 0);
    EXPECT_TRUE(server_.wait_closed()) << "the loopback connection closes with the session";
    EXPECT_EQ(srtp_session_get_by_port(kVideoPort, &copy), -1);
    // Stopping twice is answered as an unknown session.
    EXPECT_EQ(stop("cloud-session-0001"), SRTP_EC_NO_SESSION);
}

// Each case spoils one field of a request that is otherwise valid, so the refusal can be traced to
// that field.
TEST_F(SrtpSessionTest, BadParametersAreRefused)
{
    using Edit = std::function<void(json_object *)>;
    auto del = [](const char *k) -> Edit { return [k](json_object *o) { jso_obj_del(o, k); }; };
    auto set_int = [](const char *k, int64_t v) -> Edit { return [k, v](json_object *o) { jso_add_int(o, k, v); }; };
    auto set_str = [](const char *k, std::string v) -> Edit {
        return [k, v](json_object *o) { jso_add_string(o, k, v.c_str()); };
    };
    // 59 digits are an odd number and cannot be decoded; 58 decode well but give 29 bytes, one
    // short of key and salt.
    std::string key59 = key_text(k_key_a).substr(0, 59);
    std::string key58 = key_text(k_key_a).substr(0, 58);
    // Replaces the first digit and keeps the length at 60, so the character itself must be what is
    // refused.
    std::string nonhex = "X" + key_text(k_key_a).substr(1);
    // Some rows are edges: port 65535 would put RTCP on 65536, and 0x100000000 is the first value
    // that does not fit a 32-bit SSRC.
    const struct {
        const char *what;
        Edit edit;
    } cases[] = {
        {"no video port", del("peerRtpPortVideo")},
        {"no audio port", del("peerRtpPortAudio")},
        {"no video ssrc", del("selfSsrcVideo")},
        {"no audio ssrc", del("selfSsrcAudio")},
        {"no srtp flag", del("enableSecureRtp")},
        {"no session id", del("sessionId")},
        {"no peer ip", del("peerIp")},
        {"negative port", set_int("peerRtpPortVideo", -1)},
        {"port 0", set_int("peerRtpPortAudio", 0)},
        {"port whose RTCP port is out of range", set_int("peerRtpPortVideo", 65535)},
        {"port above 16 bits", set_int("peerRtpPortVideo", 70000)},
        {"port as text", set_str("peerRtpPortVideo", "forty")},
        {"ssrc above 32 bits", set_int("selfSsrcVideo", 0x100000000ll)},
        {"no self key", del("selfEncryptionKey")},
        {"no peer key", del("peerEncryptionKey")},
        {"odd key text", set_str("selfEncryptionKey", key59)},
        {"short key text", set_str("peerEncryptionKey", key58)},
        {"key text not hexadecimal", set_str("selfEncryptionKey", nonhex)},
        {"empty session id", set_str("sessionId", "")},
        {"peer ip not an address", set_str("peerIp", "peer.example")},
        {"peer ip out of range", set_str("peerIp", "10.0.0.256")},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(request(request_json(c.edit)), SRTP_EC_BAD_PARAM) << c.what;
        // A refused request must not leave a record behind, or the next valid one would find the
        // place taken.
        EXPECT_EQ(srtp_look_for_sess_by_port(kVideoPort), nullptr) << c.what;
    }
    ds_request req{};
    EXPECT_EQ(request_srtp_handle(&req, nullptr), SRTP_EC_BAD_PARAM);
    EXPECT_EQ(server_.accepted(), 0);
}

// Plain RTP needs no key texts.
TEST_F(SrtpSessionTest, PlainRtpNeedsNoKeys)
{
    // Both key fields are removed, which the table above shows to be an error while
    // enableSecureRtp is 1.
    std::string j = request_json([](json_object *o) {
        jso_add_int(o, "enableSecureRtp", 0);
        jso_obj_del(o, "selfEncryptionKey");
        jso_obj_del(o, "peerEncryptionKey");
    });
    ASSERT_EQ(request(j), 0);
    SrtpSession copy;
    ASSERT_EQ(srtp_session_get_by_port(kVideoPort, &copy), 0);
    EXPECT_EQ(copy.enableSecureRtp, 0);
    EXPECT_EQ(copy.selfEncryptionKey[0], 0);
}

TEST_F(SrtpSessionTest, OneSessionAtATime)
{
    ASSERT_EQ(request(request_json()), 0);
    // Both id and port differ from the running session, so nothing lets this request share it.
    std::string other = request_json([](json_object *o) {
        jso_add_string(o, "sessionId", "another");
        jso_add_int(o, "peerRtpPortVideo", 41000);
    });
    EXPECT_EQ(request(other), SRTP_EC_NO_FREE_SESSION);
    EXPECT_EQ(request(request_json()), 0) << "the same session id is served by the running session";
    // Reading the DESCRIBE accepts the first client; the short wait after it leaves time for
    // anything further to happen.
    server_.next_request();
    run_until([] { return false; }, 30);
    EXPECT_EQ(server_.accepted(), 1) << "no second loopback client";
    SrtpSession copy;
    // The refused request must not have changed the port of the running session either.
    EXPECT_EQ(srtp_session_get_by_port(41000, &copy), -1);
}

// The minor preview limit decides before a record is taken.
TEST_F(SrtpSessionTest, StreamLimitRefuses)
{
    // Uses up the slots one by one; each must be granted, so that the request after the loop is
    // the first over the limit.
    for (int i = 0; i < STREAM_LIMIT_DEFAULT_MAX_MINOR; i++)
        ASSERT_EQ(SessionAllowConnection(2, 0), 1);
    EXPECT_EQ(request(request_json()), SRTP_EC_NO_FREE_SESSION);
    EXPECT_EQ(srtp_look_for_sess_by_port(kVideoPort), nullptr);
}

// The slot belongs to the session: the count goes from 0 to 1 with the request and back to 0 with
// the stop.
TEST_F(SrtpSessionTest, TalkSlotTakenAndGivenBack)
{
    ConnectionCount c;
    uint32_t vc;
    ASSERT_EQ(request(request_json([](json_object *o) { jso_add_string(o, "twoWayVoice", "FULL_DUPLEX"); })), 0);
    stream_limits_get_counts(&c, &vc);
    EXPECT_EQ(c.talk_count, 1u);
    SrtpSession copy;
    ASSERT_EQ(srtp_session_get_by_port(kVideoPort, &copy), 0);
    EXPECT_EQ(copy.twoWayVoice, (uint32_t)SRTP_VOICE_FULL_DUPLEX);
    ASSERT_EQ(stop("cloud-session-0001"), 0);
    stream_limits_get_counts(&c, &vc);
    EXPECT_EQ(c.talk_count, 0u);
}

// With the talk slot taken elsewhere the session still starts, without
// talk, and the answer says so; freeing it leaves the other talk counted.
TEST_F(SrtpSessionTest, TalkLimitGivesSessionWithoutTalk)
{
    // Takes the talk slot for a viewer that has nothing to do with the session.
    ASSERT_EQ(SessionAllowConnection(2, 2), 1);
    // This code is not a plain failure: the session exists and has to be stopped like any other.
    EXPECT_EQ(request(request_json([](json_object *o) { jso_add_string(o, "twoWayVoice", "HALF_DUPLEX"); })),
              SRTP_EC_TALK_LIMIT);
    SrtpSession copy;
    ASSERT_EQ(srtp_session_get_by_port(kVideoPort, &copy), 0) << "set up all the same";
    // The record must say that there is no talk, because freeing it would otherwise give back a
    // slot it never took.
    EXPECT_EQ(copy.twoWayVoice, (uint32_t)SRTP_VOICE_NONE);
    ASSERT_EQ(stop("cloud-session-0001"), 0);
    ConnectionCount c;
    uint32_t vc;
    stream_limits_get_counts(&c, &vc);
    EXPECT_EQ(c.talk_count, 1u) << "the other talk keeps its slot";
}

// An unknown text is not a bad parameter: the request succeeds and the session runs without talk.
TEST_F(SrtpSessionTest, UnknownVoiceTextMeansNoTalk)
{
    ASSERT_EQ(request(request_json([](json_object *o) { jso_add_string(o, "twoWayVoice", "SIMPLEX"); })), 0);
    SrtpSession copy;
    ASSERT_EQ(srtp_session_get_by_port(kVideoPort, &copy), 0);
    EXPECT_EQ(copy.twoWayVoice, (uint32_t)SRTP_VOICE_NONE);
}

// The server closing the loopback connection at any point frees the session
// and its talk slot.
TEST_F(SrtpSessionTest, ServerClosingFreesSession)
{
    // Asks for talk so that the test can see the slot come back when the connection ends.
    ASSERT_EQ(request(request_json([](json_object *o) { jso_add_string(o, "twoWayVoice", "FULL_DUPLEX"); })), 0);
    ASSERT_FALSE(server_.next_request().empty());
    server_.reply("RTSP/1.0 406 Not Acceptable\r\nCSeq: 2\r\n\r\n");
    run_until([] { return false; }, 30);
    // It is the closing of the connection that ends the session, not the refusal in the answer.
    EXPECT_NE(srtp_look_for_sess_by_port(kVideoPort), nullptr) << "an answer other than 200 changes nothing";
    server_.drop();
    // The client learns of the close from the loop, so the record disappears some time after
    // drop().
    EXPECT_TRUE(run_until([] { return srtp_look_for_sess_by_port(kVideoPort) == nullptr; }));
    ConnectionCount c;
    uint32_t vc;
    stream_limits_get_counts(&c, &vc);
    EXPECT_EQ(c.talk_count, 0u);
    EXPECT_EQ(request(request_json()), 0) << "the record is free again";
}

TEST_F(SrtpSessionTest, RefusedConnectionFreesSession)
{
    // Binding without listening keeps the port reserved, so no other program can start to answer
    // on it during the test.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, (struct sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(getsockname(fd, (struct sockaddr *)&a, &len), 0);
    set_port(ntohs(a.sin_port));   // bound, not listening: every connect is refused
    // The request still succeeds: the refused connection is noticed later, in the loop, and frees
    // the session there.
    ASSERT_EQ(request(request_json()), 0);
    EXPECT_TRUE(run_until([] { return srtp_look_for_sess_by_port(kVideoPort) == nullptr; }));
    // Closed only now, since the port has to stay reserved until the connection attempt is over.
    close(fd);
}

// ---------------------------------------------------------------- RTSP server hooks

class SrtpHooksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(rtp_session_init(&ctx_, kSlot, nullptr, nullptr), 0);
        // The record is filled by hand instead of by a request, so these tests need neither data
        // store nor loopback client.
        std::memset(&session_, 0, sizeof session_);
        session_.in_use = 1;
        session_.enableSecureRtp = 1;
        session_.twoWayVoice = SRTP_VOICE_FULL_DUPLEX;
        std::snprintf(session_.selfEncryptionKey, sizeof session_.selfEncryptionKey, "%s", key_text(k_key_a).c_str());
        // Lower case is as good.
        std::string peer = key_text(k_key_b);
        // The cast matters because tolower is undefined for negative values, which a plain char
        // can have.
        for (char &ch : peer)
            ch = (char)std::tolower((unsigned char)ch);
        std::snprintf(session_.peerEncryptionKey, sizeof session_.peerEncryptionKey, "%s", peer.c_str());
    }
    void TearDown() override
    {
        // In ReleaseWipesTheKeys this is the second release of the same context, so releasing must
        // stand being repeated.
        srtp_rtp_session_release(&ctx_);
        RTP4SDeInit(&ctx_);
    }
    // The order counts: prepare puts the master keys into the context, RTP4SInit sets up the two
    // streams, and the stream set-up then derives the session keys for stream 0, video, and stream
    // 1, audio.
    void setup_streams()
    {
        ASSERT_EQ(srtp_rtp_session_prepare(&ctx_, &session_), 0);
        ASSERT_EQ(RTP4SInit(&ctx_, "127.0.0.1", RTP_SETUP_MEDIA_VIDEO, 45000, 45001, 0, nullptr), 0);
        ASSERT_EQ(RTP4SInit(&ctx_, "127.0.0.1", RTP_SETUP_MEDIA_AUDIO, 45002, 45003, 0, nullptr), 0);
        ASSERT_EQ(srtp_rtp_stream_setup(&ctx_, 0), 0);
        ASSERT_EQ(srtp_rtp_stream_setup(&ctx_, 1), 0);
    }
    // The context's place in the table of stream keys; it has to be below SRTP_RTSP_SLOTS.
    static constexpr int kSlot = 7;
    RtpSession ctx_{};
    SrtpSession session_{};
};

TEST_F(SrtpHooksTest, PrepareSetsTalkModeAndKeys)
{
    ASSERT_EQ(srtp_rtp_session_prepare(&ctx_, &session_), 0);
    EXPECT_EQ(ctx_.talk_mode, (uint32_t)SRTP_VOICE_FULL_DUPLEX);
    EXPECT_EQ(ctx_.loopback, 1u);
    EXPECT_EQ(ctx_.key_len, 16u);
    EXPECT_EQ(ctx_.tag_len, 10u);
    // The self key protects what is sent and the peer key opens what is received. Swapped, both
    // ends would fail each other's tags.
    EXPECT_EQ(to_hex(ctx_.out_master_key, 16), to_hex(k_key_a, 16));
    EXPECT_EQ(to_hex(ctx_.out_master_salt, 14), to_hex(k_key_a + 16, 14));
    EXPECT_EQ(to_hex(ctx_.in_master_key, 16), to_hex(k_key_b, 16));
    EXPECT_EQ(to_hex(ctx_.in_master_salt, 14), to_hex(k_key_b + 16, 14));
    // The RTP layer sends its reports through this pointer, so without it they would leave
    // unprotected.
    EXPECT_EQ(ctx_.protect_rtcp, &srtp_rtcp_send_protect);

    // A key text that gives no master key and salt keeps the session from
    // starting rather than sending under a key nobody chose.
    RtpSession bad{};
    rtp_session_init(&bad, 3, nullptr, nullptr);
    SrtpSession odd = session_;
    // Ends the text after 59 digits. The self key is still good, yet one bad key has to refuse the
    // whole session.
    odd.peerEncryptionKey[59] = 0;
    EXPECT_EQ(srtp_rtp_session_prepare(&bad, &odd), -1);
    // No partial result: the length stays 0, so the context does not count as keyed.
    EXPECT_EQ(bad.key_len, 0u);

    SrtpSession plain = session_;
    plain.enableSecureRtp = 0;
    RtpSession p{};
    rtp_session_init(&p, 4, nullptr, nullptr);
    // Plain RTP is a success with key_len 0, while a bad key text gives -1; callers must keep the
    // two apart.
    EXPECT_EQ(srtp_rtp_session_prepare(&p, &plain), 0);
    EXPECT_EQ(p.key_len, 0u);
}

// What the send path protects, the peer (libsrtp2 with the self key)
// reads; what the peer sends (with the peer key) comes back as talk.
TEST_F(SrtpHooksTest, SendAndTalkInteroperateWithLibsrtp)
{
    setup_streams();
    // The peer's keys mirror ours: it receives with our self key and sends with the peer key.
    LibSrtpPeer peer_rx(k_key_a, false), peer_tx(k_key_b, true);
    ASSERT_TRUE(peer_rx.ok() && peer_tx.ok());
    RtpStream *v = ctx_.streams[0];
    v->ssrc = 0x11111111;
    // Five packets from here carry 65534, 65535, 0, 1 and 2, so the rollover counter has to step
    // to 1 within the loop.
    v->srtp_seq = 65534;
    for (int i = 0; i < 5; i++) {
        Bytes plain = rtp_packet(v->srtp_seq, v->ssrc, 3000u * i, 900, (uint8_t)i);
        uint8_t dgram[8192];
        std::memcpy(dgram, plain.data(), plain.size());
        int n = srtp_rtp_send_protect(&ctx_, 0, dgram, (uint32_t)plain.size(), sizeof dgram);
        ASSERT_EQ(n, (int)plain.size() + 10);
        // libsrtp2 works out the rollover counter on its own, so a sender that missed the wrap
        // would fail from the third packet on.
        ASSERT_EQ(peer_rx.unprotect_rtp(dgram, n), (int)plain.size()) << i;
        EXPECT_EQ(Bytes(dgram, dgram + plain.size()), plain);
        // The next turn builds its packet from srtp_seq, so the stream has to be moved on after
        // each send.
        RTP4SAdvanceSeq(&ctx_, 0);
    }
    EXPECT_EQ(v->roc_out, 1u) << "the counter wrapped on the way";

    RtpStream *a = ctx_.streams[1];
    for (uint16_t seq = 100; seq < 104; seq++) {
        Bytes plain = rtp_packet(seq, 0x99999999, seq * 160u, 160, 0x55);
        // Sets payload type 0 and clears the marker bit in the same byte.
        plain[1] = 0;   // PCMU
        Bytes b = plain;
        // libsrtp2 also appends its tag in place, so the buffer gets spare room.
        b.resize(plain.size() + 64);
        int n = peer_tx.protect_rtp(b.data(), (int)plain.size());
        ASSERT_GT(n, 0);
        // Copied before the call below decrypts b, so that the replay is the packet as it was on
        // the wire.
        Bytes replay(b.begin(), b.begin() + n);
        EXPECT_EQ(srtp_rtp_talk_unprotect(&ctx_, 1, b.data(), (uint32_t)n), (int)plain.size());
        EXPECT_EQ(Bytes(b.begin(), b.begin() + (long)plain.size()), plain);
        EXPECT_EQ(srtp_rtp_talk_unprotect(&ctx_, 1, replay.data(), (uint32_t)replay.size()), SRTP_ERR_REPLAY);
    }
    // 100 to 103 do not wrap, so the incoming counter stays where it began.
    EXPECT_EQ(a->roc_in, 0u);
    // Number 200 is ahead of those received, so the packet is no replay and the made-up tag must
    // be what refuses it.
    Bytes forged = rtp_packet(200, 0x99999999, 0, 160);
    forged.resize(forged.size() + 10, 0xee);
    EXPECT_EQ(srtp_rtp_talk_unprotect(&ctx_, 1, forged.data(), (uint32_t)forged.size()), SRTP_ERR_AUTH);
}

// Sender reports through the RTP layer's hook, and receiver reports through
// RTP4DecryptControl, against libsrtp2.
TEST_F(SrtpHooksTest, RtcpBothWaysWithLibsrtp)
{
    setup_streams();
    LibSrtpPeer peer_rx(k_key_a, false), peer_tx(k_key_b, true);
    RtpStream *v = ctx_.streams[0];
    v->ssrc = 0x11111111;
    // Decimal 41 is 0x29, the value looked for in the trailer below: the stored index is used as
    // it stands.
    v->srtcp_index = 41;
    Bytes sr = rtcp_compound(v->ssrc, 12);
    // As the RTP layer calls it for an interleaved session: 4 bytes of
    // interleave header first.
    ByteBuf *f = &v->rtcp_out;
    bytebuf_reset(f);
    // The RTSP interleave header: 0x24 is the dollar sign, 01 the channel, and the last two bytes
    // are the length.
    ASSERT_EQ(bytebuf_put_be32(0x24010000, f), 0);
    ASSERT_EQ(bytebuf_put_bytes(sr.data(), (uint32_t)sr.size(), f), 0);
    // The 4 tells the hook how many leading bytes are neither encrypted nor signed.
    ASSERT_EQ(srtp_rtcp_send_protect(&ctx_, 0, f, 4), 0);
    uint32_t n = bytebuf_get_pos(f) - 4;
    // 14 is the 4-byte index word plus the 10-byte tag.
    ASSERT_EQ(n, sr.size() + 14);
    // Leaves the interleave header out, because the peer expects the bare SRTCP packet.
    Bytes wire(f->base + 4, f->base + 4 + n);
    EXPECT_EQ(to_hex(wire.data() + sr.size(), 4), "80000029");
    ASSERT_EQ(peer_rx.unprotect_rtcp(wire.data(), (int)wire.size()), (int)sr.size());
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + (long)sr.size()), sr);

    Bytes rr = rtcp_compound(0x99999999, 3);
    // Packet type 201 makes it a receiver report.
    rr[1] = 201;
    Bytes b = rr;
    b.resize(rr.size() + 64);
    int m = peer_tx.protect_rtcp(b.data(), (int)rr.size());
    ASSERT_GT(m, 0);
    ByteBuf *in = &v->rtcp_in;
    bytebuf_reset(in);
    // Taken while b is still intact, as the base for the changed packet below.
    Bytes tampered(b.begin(), b.begin() + m);
    ASSERT_EQ(bytebuf_put_bytes(b.data(), (uint32_t)m, in), 0);
    ASSERT_EQ(RTP4DecryptControl(&ctx_, 0), 0);
    // Success also moves the buffer position back from m to the plain length, so readers after it
    // do not see the trailer.
    EXPECT_EQ(bytebuf_get_pos(in), rr.size()) << "the frame holds the plain compound";
    EXPECT_EQ(Bytes(in->base, in->base + rr.size()), rr);

    // Byte 10 lies behind the 8 clear bytes, in the encrypted part.
    tampered[10] ^= 1;
    bytebuf_reset(in);
    ASSERT_EQ(bytebuf_put_bytes(tampered.data(), (uint32_t)tampered.size(), in), 0);
    EXPECT_EQ(RTP4DecryptControl(&ctx_, 0), -1);
}

TEST_F(SrtpHooksTest, ReleaseWipesTheKeys)
{
    setup_streams();
    ASSERT_NE(srtp_stream_keys(kSlot, 0, 0), nullptr);
    EXPECT_EQ(srtp_stream_keys(kSlot, 0, 0)->key_len, 16u);
    EXPECT_EQ(srtp_stream_keys(kSlot, 1, 1)->key_len, 16u);
    srtp_rtp_session_release(&ctx_);
    // The table entry can still be looked up after the release; its key_len of 0 marks it as
    // empty.
    EXPECT_EQ(srtp_stream_keys(kSlot, 0, 0)->key_len, 0u);
    EXPECT_EQ(srtp_stream_keys(kSlot, 1, 1)->key_len, 0u);
    uint8_t zero[32] = {};
    // Compares 32 bytes, so what lies behind the 16 bytes of key has to be zero as well.
    EXPECT_EQ(std::memcmp(ctx_.out_master_key, zero, sizeof zero), 0);
    uint8_t dgram[64] = {0x80};
    // With the keys gone sending must fail, not fall back to plain RTP for a session that was set
    // up as secure.
    EXPECT_EQ(srtp_rtp_send_protect(&ctx_, 0, dgram, 20, sizeof dgram), -1) << "nothing goes out unprotected";
    // Slots count from 0, so SRTP_RTSP_SLOTS itself is the first one outside the table.
    EXPECT_EQ(srtp_stream_keys(SRTP_RTSP_SLOTS, 0, 0), nullptr);
}

TEST_F(SrtpHooksTest, SlotOutsideTheTableIsRefused)
{
    RtpSession far{};
    rtp_session_init(&far, SRTP_RTSP_SLOTS, nullptr, nullptr);
    // Preparing fills the context alone and works for any slot; the stream set-up needs a table
    // entry and is the step that refuses.
    ASSERT_EQ(srtp_rtp_session_prepare(&far, &session_), 0);
    EXPECT_EQ(srtp_rtp_stream_setup(&far, 0), -1);
    // Here the slot is fine and the stream index is not: 0 and 1 are the two in use.
    EXPECT_EQ(srtp_rtp_stream_setup(&ctx_, 2), -1);
}

}  // namespace
