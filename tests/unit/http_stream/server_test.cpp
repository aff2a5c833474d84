// The server module: its actions and their rights, the port change, the
// notifications pushed from bus messages, talk audio to the speaker, the
// reply queue and the media key without an account.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/datastore/ds.h"
#include "hs_fixture.h"
#include "media/speaker/speaker.h"
#include "network/network_models.h"
#include "platform/bytes.h"
#include "platform/dms_cmd.h"
#include "platform/msg.h"
#include "streaming/http/http_server.h"
#include "streaming/http/http_session.h"
#include "streaming/trans/stream_limits.h"
#include "streaming/ts/media_crypt.h"

namespace {

// Needs 16 readable bytes at b. The buffer holds 32 digits and the terminator: a call at offset 2
// * i writes two digits and a NUL, the next call overwrites that NUL, and the last NUL lands in
// h[32].
std::string hex16(const uint8_t *b)
{
    char h[33];
    for (int i = 0; i < 16; i++)
        std::snprintf(h + 2 * i, 3, "%02x", b[i]);
    return h;
}

uint16_t free_port()
{
    // Binding to port 0 makes the kernel choose an unused port, and getsockname reads the choice
    // back. The socket is closed before the return so that the server under test can bind the same
    // number.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&a, sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, (sockaddr *)&a, &n);
    close(fd);
    return ntohs(a.sin_port);
}

// MPEG-TS with one G.711 PES of `audio` on PID 0x45 after a PAT and PMT.
std::string one_pes_ts(const std::string &audio, int *cc)
{
    auto crc = [](const std::string &d) {
        // This is the CRC-32 of MPEG sections: it starts with all ones, takes the high bit first
        // and has no final inversion. The demultiplexer needs it to accept the PAT and PMT.
        uint32_t c = 0xFFFFFFFF;
        for (unsigned char b : d) {
            c ^= (uint32_t)b << 24;
            for (int i = 0; i < 8; i++)
                c = c & 0x80000000 ? (c << 1) ^ 0x04C11DB7 : c << 1;
        }
        return c;
    };
    // Takes up to 184 bytes off the front of the payload and returns one packet of 188 bytes. A
    // caller with more data calls again until the payload is empty.
    auto packet = [](uint16_t pid, int counter, std::string *payload, bool pusi) {
        std::string p;
        p += (char)0x47;
        p += (char)((pusi ? 0x40 : 0) | (pid >> 8));
        p += (char)pid;
        size_t n = std::min<size_t>(payload->size(), 184);
        if (n == 184) {
            p += (char)(0x10 | counter);
        } else {
            // A short payload is padded by an adaptation field in front of it. With 174 bytes the
            // gap is 10: the length byte 9, a zero flags byte and eight bytes of 0xFF.
            size_t gap = 184 - n;
            p += (char)(0x30 | counter);
            p += (char)(gap - 1);
            // A gap of one is filled by the length byte 0 alone. Without the test, gap - 2 would
            // wrap round to a huge unsigned size.
            if (gap > 1)
                p += std::string(1, '\0') + std::string(gap - 2, (char)0xFF);
        }
        p += payload->substr(0, n);
        payload->erase(0, n);
        return p;
    };
    auto section = [&](uint16_t pid, std::string body) {
        uint32_t c = crc(body);
        // The CRC goes behind the body, high byte first, and does not cover the pointer byte put
        // in front on the next line.
        for (int s = 24; s >= 0; s -= 8)
            body += (char)(c >> s);
        std::string pl = std::string(1, '\0') + body;
        return packet(pid, 0, &pl, true);
    };
    // The lengths are passed explicitly because the tables contain zero bytes, at which a plain C
    // string would end. The PAT sends program 1 to PID 0x12, and the PMT found there lists stream
    // type 0x90 on PID 0x45.
    std::string out = section(0, std::string("\x00\xB0\x0D\x00\x01\xC1\x00\x00\x00\x01\xE0\x12", 12)) +
                      section(0x12, std::string("\x02\xB0\x12\x00\x01\xC1\x00\x00\xE0\x45\xF0\x00\x90\xE0\x45\xF0\x00", 17));
    std::string pes("\x00\x00\x01\xC0", 4);
    // The PES length counts what follows it: three header bytes, five timestamp bytes and the
    // audio. For 3,000 bytes it is 3,008. The field has 16 bits, so the audio may be at most
    // 65,527 bytes long.
    uint16_t len = (uint16_t)(audio.size() + 8);
    pes += (char)(len >> 8);
    pes += (char)len;
    pes += std::string("\x80\x80\x05\x21\x00\x01\x00\x01", 8);
    pes += audio;
    bool first = true;
    while (!pes.empty()) {
        // The counter lives with the caller, so it runs on across several calls on the same PID
        // and wraps from 15 to 0. Just the first packet carries the start flag, which marks where
        // a new PES begins.
        out += packet(0x45, *cc, &pes, first);
        *cc = (*cc + 1) & 15;
        first = false;
    }
    return out;
}

class HsServer : public HsTest {
protected:
    void login(HsConn &c)
    {
        // A failed ASSERT leaves this helper but not the test that called it; the test is marked
        // as failed and runs on.
        ASSERT_TRUE(c.open(port()));
        ASSERT_EQ(c.login().code, 200);
    }
};

TEST_F(HsServer, MediaKeyIsForRootOnly)
{
    HsConn c;
    login(c);
    const std::string req = R"({"method":"do","cet":{"get_aes_key":"null"}})";
    EXPECT_EQ(api(req, DS_RIGHTS_GUEST), -40107);
    EXPECT_EQ(api(req, DS_RIGHTS_ADMIN), -40107);
    std::string answer;
    EXPECT_EQ(api(req, DS_RIGHTS_ROOT, &answer), 0);
    uint8_t key[16], iv[16];
    // The expected values come straight from the server module, so the test checks the hex form
    // and the rights without knowing the key.
    http_media_key_copy(key, iv);
    EXPECT_EQ(json_str(answer, "aes_key"), hex16(key));
    EXPECT_EQ(json_str(answer, "aes_iv"), hex16(iv));
}

TEST_F(HsServer, ForceIframeNeedsTheMainStream)
{
    EXPECT_EQ(api(R"({"method":"do","video":{"force_iframe":{"stream_type":"minor"}}})"), -52203);
    EXPECT_EQ(api(R"({"method":"do","video":{"force_iframe":{"stream_type":"main"}}})"), 0);
    EXPECT_EQ(api(R"({"method":"do","video":{"force_iframe":{"stream_type":"main"}}})", DS_RIGHTS_GUEST), -40107);
}

TEST_F(HsServer, ClientListCountsAndListsLocalSessions)
{
    HsConn a, b;
    login(a);
    login(b);
    std::string answer;
    EXPECT_EQ(api(R"({"method":"do","http_client_info":{"get_client_num":"null"}})", DS_RIGHTS_GUEST, &answer), 0);
    EXPECT_EQ(json_int(answer, "client_num"), 2) << answer;
    // A max_num of 0 still yields one entry: client_1 is in the answer and client_2 is not.
    EXPECT_EQ(api(R"({"method":"do","http_client_info":{"get_client":{"start_index":1,"max_num":0}}})", 7, &answer), 0);
    EXPECT_NE(answer.find("\"client_1\""), std::string::npos) << answer;
    EXPECT_EQ(answer.find("\"client_2\""), std::string::npos) << answer;
    EXPECT_EQ(json_str(answer, "connect_type"), "local");
    EXPECT_EQ(json_str(answer, "ip"), "127.0.0.1");
    EXPECT_EQ(api(R"({"method":"do","http_client_info":{"get_client":{"start_index":1,"max_num":5}}})", 7, &answer), 0);
    EXPECT_NE(answer.find("client_2"), std::string::npos) << answer;
    // A negative start index and a missing one get the same error.
    EXPECT_EQ(api(R"({"method":"do","http_client_info":{"get_client":{"start_index":-1,"max_num":5}}})"), -40209);
    EXPECT_EQ(api(R"({"method":"do","http_client_info":{"get_client":{"max_num":5}}})"), -40209);
}

TEST_F(HsServer, NegativeClientLimitIsRefused)
{
    int32_t limits[2] = {-1, 3};
    // A checked write returns the number of bytes stored, so a refusal shows as 0 and not as a
    // negative code. The valid pair below returns 8.
    EXPECT_EQ(ds_advanced_write("/http/client_limit", limits, sizeof limits, DS_FLAG_CHECK), 0);
    // The array starts at zero so that a read which delivers nothing cannot pass for the stored
    // limit of 2.
    int32_t now[2] = {0, 0};
    ds_read("/http/client_limit", now, sizeof now);
    EXPECT_EQ(now[0], 2);
    int32_t ok[2] = {1, 3};
    EXPECT_EQ(ds_advanced_write("/http/client_limit", ok, sizeof ok, DS_FLAG_CHECK), (int)sizeof ok);
}

// A port change restarts the listener: the sessions of the old one are
// closed (their stream limits given back), the new port serves.
TEST_F(HsServer, PortChangeRestartsTheListenerAndClosesEverySession)
{
    HsConn a, b;
    login(a);
    login(b);
    // A running stream is needed before the change; otherwise the zero stream count checked below
    // would prove nothing.
    EXPECT_EQ(start_stream(a, R"("preview":{"resolutions":["HD"]})"), 0);
    uint16_t np = free_port();
    CetPort p{np};
    ds_advanced_write("/cet/vhttpd", &p, sizeof p, DS_FLAG_NOTIFY);
    settle(200);
    EXPECT_TRUE(a.closed_within(2000));
    EXPECT_TRUE(b.closed_within(2000));
    EXPECT_EQ(port(), np);
    EXPECT_EQ(http_server_instance()->count, 0);
    ConnectionCount cc{};
    uint32_t v;
    stream_limits_get_counts(&cc, &v);
    EXPECT_EQ(cc.main_stream_count, 0u);
    // port() gives the new number by now, so this login goes to the restarted listener. The second
    // HD preview shows that a stream can be started there again.
    HsConn c;
    login(c);
    EXPECT_EQ(start_stream(c, R"("preview":{"resolutions":["HD"]})"), 0);
}

TEST_F(HsServer, PatrolAndLensMaskChangesReachPreviewSessionsOnly)
{
    // pv runs a preview and must get the notices. tk runs just a talk and must get none of them.
    HsConn pv, tk;
    login(pv);
    login(tk);
    EXPECT_EQ(start_stream(pv, R"("preview":{"resolutions":["VGA"]})"), 0);
    EXPECT_EQ(start_stream(tk, R"("talk":{"mode":"aec"})"), 0);
    uint8_t on = 1;
    msg_send(0x7031, &on, 1);
    uint8_t point = 4;
    msg_send(0x7032, &point, 1);
    settle(200);
    // The first notice after the response is the preview's lens-mask state.
    auto notice = [&pv](const std::string &type) {
        // Skips up to six notices of other types. An empty text ends the search at once, and the
        // caller's comparison then fails on it.
        for (int i = 0; i < 6; i++) {
            std::string j = pv.json();
            if (j.empty() || json_str(j, "event_type") == type)
                return j;
        }
        return std::string();
    };
    // The two initialisers run from left to right, so j2 is the notice that directly follows j1.
    // This also checks that the notices keep the order of the two messages.
    std::string j1 = notice("patrol_action"), j2 = pv.json();
    EXPECT_EQ(json_str(j1, "event_type"), "patrol_action") << j1;
    EXPECT_EQ(json_str(j1, "action"), "patrolling");
    EXPECT_EQ(json_str(j2, "event_type"), "patrol_point") << j2;
    EXPECT_EQ(json_str(j2, "index"), "4");
    uint32_t enabled = 1;
    ds_advanced_write("/lens_mask/lens_mask_info", &enabled, sizeof enabled, DS_FLAG_NOTIFY);
    settle(200);
    std::string j3 = notice("channel_lens_mask_info");
    EXPECT_EQ(json_str(j3, "event_type"), "channel_lens_mask_info") << j3;
    EXPECT_EQ(json_str(j3, "enabled"), "on");
    // Checked last, so the silence covers the patrol notices as well as the lens mask one.
    EXPECT_TRUE(tk.silent_for(300)) << tk.buffered();
}

// Talk audio arrives as TS parts (here encrypted with the media key) and
// leaves as live-stream play requests of at most 2,400 bytes each.
TEST_F(HsServer, TalkAudioReachesTheSpeakerInBlocksThatFit)
{
    watch(MSG_AUDIO_PLAY);
    HsConn c;
    login(c);
    EXPECT_EQ(start_stream(c, R"("talk":{"mode":"aec"})"), 0);
    // One frame of 3,000 bytes is longer than the 2,400 a request may carry, so it has to be split
    // into at least two requests.
    std::string big(3000, '\0');
    // The pattern repeats after 97 bytes, which does not divide 2,400. A block that is lost,
    // doubled or out of order therefore shows in the comparison.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(0x10 + i % 97);
    int cc = 0;
    // The demultiplexer hands a frame on once the next one begins.
    std::string ts = one_pes_ts(big, &cc) + one_pes_ts(std::string(160, 'z'), &cc) +
                     one_pes_ts(std::string(160, 'y'), &cc);
    uint8_t key[16], iv[16];
    http_media_key_copy(key, iv);
    // Encryption runs in place and its output can be longer than the input, so 16 spare bytes
    // follow the stream. The stream here has 25 packets, 4,700 bytes, which is not a multiple of
    // the AES block size.
    std::string buf = ts + std::string(16, '\0');
    int n = http_media_encrypt(reinterpret_cast<uint8_t *>(buf.data()), (int)ts.size(),
                               reinterpret_cast<uint8_t *>(buf.data()));
    ASSERT_GT(n, 0);
    // Sends the n bytes that the encryption returned, not the size of the buffer. The extra header
    // marks the part as encrypted.
    c.send(HsConn::client_part("audio/mp2t", buf.substr(0, (size_t)n), "X-If-Encrypt: 1\r\n"));
    ASSERT_TRUE(run_until([this] { return messages(MSG_AUDIO_PLAY).size() >= 2; }, 3000));
    std::string played;
    for (const std::string &m : messages(MSG_AUDIO_PLAY)) {
        SpeakerPlayRequest r{};
        ASSERT_EQ(speaker_play_request_decode((const uint8_t *)m.data(), m.size(), &r), 0);
        EXPECT_EQ(r.kind, (uint32_t)SPEAKER_KIND_STREAM);
        EXPECT_EQ(r.priority, 0x601u);
        EXPECT_EQ(r.rate, 8000u);
        EXPECT_EQ(r.codec, SPEAKER_CODEC_ALAW);
        EXPECT_LE(r.length, 2400u);
        played.append((const char *)r.data, r.length);
    }
    // Compares just the first 3,000 bytes, because audio of the next short frame may already have
    // been played behind them.
    EXPECT_EQ(played.substr(0, big.size()), big);
    // Stopping the talk stops the speaker's stream.
    c.send(HsConn::request_part(2, "do", R"("stop":"null")"));
    c.response();
    ASSERT_TRUE(run_until(
        [this] {
            // Looks through all collected messages, since the play requests from before are still
            // among them. The kind is the first little-endian word of a message.
            for (const std::string &m : messages(MSG_AUDIO_PLAY))
                if (get_le32((const uint8_t *)m.data()) == SPEAKER_KIND_STOP_STREAM)
                    return true;
            return false;
        },
        3000));
}

// Replies wait while a media part is half sent; one that does not fit the
// queue is dropped, the others go out in order afterwards.
TEST(HsReplyQueue, WaitsForTheMediaPartAndDropsWhatDoesNotFit)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The session is built by hand without a server: zeroed memory, then the module's own
    // initialisation, then one end of the socket pair. The other end, sv[1], plays the client.
    auto *s = static_cast<HTTPSession *>(calloc(1, sizeof(HTTPSession)));
    HTTPSessionInit(s);
    s->sock = sv[0];
    // The two flags together stand for a media part that is half sent, the state in which replies
    // have to wait.
    s->stream_ctx.initialised = 1;
    s->stream_ctx.send_pending = 1;
    // The sizes probe the room in the queue: 5,000 bytes fit, another 5,000 do not, but 3,000
    // still do. A refused reply must leave the queue as it was, so that c goes directly behind a.
    std::string a(5000, 'a'), b(5000, 'b'), c(3000, 'c');
    EXPECT_EQ(HttpSession_ProcessReply(s, (const uint8_t *)a.data(), (uint32_t)a.size()), 0);
    EXPECT_EQ(HttpSession_ProcessReply(s, (const uint8_t *)b.data(), (uint32_t)b.size()), -1);
    EXPECT_EQ(HttpSession_ProcessReply(s, (const uint8_t *)c.data(), (uint32_t)c.size()), 0);
    char buf[16384];
    EXPECT_EQ(recv(sv[1], buf, sizeof buf, MSG_DONTWAIT), -1);   // nothing inside the media part
    s->stream_ctx.send_pending = 0;
    EXPECT_EQ(HttpSession_TrySendReplyData(s), 0);
    std::string got;
    ssize_t n;
    // A stream socket may hand over the 8,000 bytes in pieces, so the loop reads until nothing is
    // left. MSG_DONTWAIT turns the empty socket into -1 instead of a block.
    while ((n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
        got.append(buf, (size_t)n);
    EXPECT_EQ(got, a + c);
    // The stream context was merely flagged as initialised, so the flag is taken back before the
    // session is torn down.
    s->stream_ctx.initialised = 0;
    HTTPSessionDeinit(s);
    free(s);
    close(sv[1]);
}

// Without an account the key comes from the no-account credential, which
// the server holds RSA-enciphered under the device's ONVIF key; when that
// text cannot be deciphered the plain value is used.
TEST_F(HsServer, NoAccountCredentialIsDecipheredWithTheOnvifKey)
{
    const std::string nonce = "00112233445566778899aabbccddeeff";
    uint8_t key[16];
    ASSERT_EQ(http_make_no_account_setting(), 0);
    // The key must come out as the MD5 of nonce, colon and credential. It is derived anew after
    // each change of the credential, before it is copied.
    http_media_key_derive(nonce.c_str(), 0, nullptr, HTTP_NO_ACCOUNT_CREDENTIAL);
    http_media_key_copy(key, nullptr);
    EXPECT_EQ(hex16(key), md5_hex(nonce + ":" + HTTP_NO_ACCOUNT_CREDENTIAL));

    std::string pub = root_ + "/www/cert/onvif/public_key.pem";
    // The -w0 option keeps the base64 text on one line, as the stream read below stops at the
    // first white space.
    std::string cmd = "printf other-credential | openssl pkeyutl -encrypt -pubin -inkey " + pub +
                      " -pkeyopt rsa_padding_mode:pkcs1 | base64 -w0 > " + root_ + "/cred.b64";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(root_ + "/cred.b64");
    std::string b64;
    f >> b64;
    // 172 characters are the base64 form of 128 bytes, the size of one block under a 1024-bit RSA
    // key.
    EXPECT_EQ(b64.size(), 172u);
    http_media_key_set_no_account_credential(b64.c_str());
    http_media_key_derive(nonce.c_str(), 0, nullptr, HTTP_NO_ACCOUNT_CREDENTIAL);
    uint8_t iv[16];
    http_media_key_copy(key, iv);
    EXPECT_EQ(hex16(key), md5_hex(nonce + ":other-credential"));
    // Without an account the IV uses the user name "none", in front of the nonce.
    EXPECT_EQ(hex16(iv), md5_hex("none:" + nonce));

    // This text has the right length and is valid base64, but it was not enciphered with the key.
    // The derivation must then fall back to the plain value, not to the credential set before.
    http_media_key_set_no_account_credential(std::string(172, 'A').c_str());
    http_media_key_derive(nonce.c_str(), 0, nullptr, HTTP_NO_ACCOUNT_CREDENTIAL);
    http_media_key_copy(key, nullptr);
    EXPECT_EQ(hex16(key), md5_hex(nonce + ":" + HTTP_NO_ACCOUNT_CREDENTIAL));
}

TEST_F(HsServer, ConsoleShowsTheSessions)
{
    HsConn c;
    login(c);
    // The reply comes back as a bus message, so its id is watched before the command is sent.
    watch(MSG_DMS_CMD_REPLY);
    uint8_t msg[256];
    int n = dms_cmd_build_request(7, "http", "show_info", "", msg, sizeof msg);
    ASSERT_GT(n, 0);
    msg_send(MSG_DMS_CMD, msg, (uint32_t)n);
    ASSERT_TRUE(run_until([this] { return !messages(MSG_DMS_CMD_REPLY).empty(); }, 3000));
    std::string out = messages(MSG_DMS_CMD_REPLY)[0];
    // The texts are matched with their exact spacing, so a change to the layout of the console
    // output has to be made here too.
    EXPECT_NE(out.find("client_num: 1"), std::string::npos) << out;
    EXPECT_NE(out.find("conn_type: local-0"), std::string::npos) << out;
    EXPECT_NE(out.find("ip:   127.0.0.1"), std::string::npos) << out;
}

} // namespace
