// The cloud RTSP session module over the process's own bus (the test
// plays the RTSP server module: it receives 0x600f and sends 0x6011 and
// 0x6010), the message layouts, the rights of the actions, and the client
// list over a stand-in session table.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/unit/core/loop_wait.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_request.h"
#include "core/models/models.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "streaming/rtspd/client_info.h"
#include "streaming/rtspd/rtspd.h"

namespace {

// Drives the process's event loop until `done` holds or the time is up. Messages sent on the bus
// reach their handlers only while the loop runs, so a test must call this between a send and the
// check of its effect. A predicate that is false throughout turns it into a plain wait, as the 30
// ms ones below.
bool run_until(const std::function<bool()> &done, int timeout_ms = 3000)
{
    return loop_run_until(done, timeout_ms);
}

constexpr char k_dev_id[] = "4F52564100000000000000000000000000000001";

const ds_option_desc k_info_opts[] = {
    {.name = "dev_id", .type = OPT_TYPE_STRING, .flags = 0, .offset = offsetof(ZtManageInfo, dev_id), .size = 40,
     .extra = nullptr},
};
const ds_segment_desc k_info_seg[] = {{"info", 1, 0, DS_LIMIT_RO, 4, sizeof(ZtManageInfo), k_info_opts, 1}};
const ds_section_desc k_info_sections[] = {{"info", 1, k_info_seg}};
// The smallest store model that can hold a device id: one module, one table, one section, one
// segment and one option, each level pointing to the one above it in this file. The counts in the
// initialisers have to match the array lengths.
const ds_table_desc k_info_tables[] = {{"info", DS_ATTR_STATIC, 0, 0, 1, k_info_sections}};
const ds_module_desc k_zt = {.name = "zt_manage", .init = nullptr, .check = nullptr, .reload = nullptr,
                             .start = nullptr, .stop = nullptr, .table_count = 1, .tables = k_info_tables,
                             .watch_count = 0, .watches = nullptr};

// Payloads of the connect messages in order of arrival. It is a global that outlives each test, so
// SetUp empties it before attaching the handler.
std::vector<std::vector<uint8_t>> g_connects;

// Copies the bytes, since the tests decode them long after the handler has returned and must not
// depend on the sender's buffer.
int on_connect(uint32_t, const void *data, uint32_t len)
{
    const auto *p = static_cast<const uint8_t *>(data);
    g_connects.emplace_back(p, p + len);
    return 0;
}

class RtspdTest : public ::testing::Test {
protected:
    // The order matters: the root is moved to a fresh directory before anything opens files, the
    // loop and the message box exist before the box joins the loop, and the modules are registered
    // before the model is built from them. A failed ASSERT leaves SetUp early and skips the test
    // body, but gtest still runs TearDown, which therefore has to cope with a half-built fixture.
    void SetUp() override
    {
        saved_root_ = orva_root();
        char tmpl[] = "/tmp/orva-rtspd-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::filesystem::create_directories(root_ + "/tmp");
        orva_set_root(root_.c_str());
        ASSERT_EQ(inet_init(0), 0);
        ASSERT_EQ(msg_box_init(0), 0);
        // Puts the message box's descriptor into the loop. Without it msg_send would still
        // succeed, but no handler would run and the waits would end by time-out.
        ASSERT_GT(inet_add_socket(msg_get_fd(), msg_recv_handler, nullptr, 0), 0);
        ds_registry_reset();
        ASSERT_NE(ds_register_module("zt_manage", &k_zt), nullptr);
        rtspd_register();
        ASSERT_EQ(ds_modeling(), 0);
        // The device id is written only after ds_modeling has built the model that holds its path.
        // The copy leaves out the literal's terminator, and the zeroed struct supplies the rest.
        // The prepared URI ends with this id.
        ZtManageInfo info{};
        std::memcpy(info.dev_id, k_dev_id, sizeof k_dev_id - 1);
        ASSERT_EQ(ds_write(ZT_MANAGE_INFO_PATH, &info, sizeof info), (int)sizeof info);
        // As the start sequence leaves them.
        for (const char *m : {"rtsp", "rtspd", "client_info", "srtp"})
            ds_find_module_node(m)->started = 1;
        ASSERT_EQ(rtspd_init(), 0);
        ASSERT_EQ(client_info_init(), 0);
        g_connects.clear();
        ASSERT_EQ(msg_attach_handler(MSG_RTSPD_CONNECT, on_connect), 0);
    }
    void TearDown() override
    {
        // Most session tests end with their session still open. Freeing it here lets the next test
        // start with none, which the -52202 check at the start of
        // OneSessionAtATimeAndBadParameters depends on.
        RtspdSession *s = rtspd_look_for_sess_by_sid(RTSPD_SESSION_ID);
        if (s)
            rtspd_free_session(s);
        rtspd_stop();
        // Drops the source a test may have set, so that ClientList can begin without a server
        // whatever ran before it.
        client_info_set_source(nullptr);
        msg_detach_handler(MSG_RTSPD_CONNECT, on_connect);
        inet_del_socket(msg_get_fd());
        msg_box_close();
        if (ds_get_shm()) {
            // Both ids are stored in the shared memory itself, so they are read before it is let
            // go. System V segments and semaphores outlive the process, so each run would leave
            // some behind without the two IPC_RMID calls. The null check covers a SetUp that
            // stopped before the store existed.
            int shmid = ds_get_shm()->shmid, semid = ds_get_shm()->semid;
            ds_destroy_shm();
            shmctl(shmid, IPC_RMID, nullptr);
            semctl(semid, 0, IPC_RMID);
            ds_destory_model();
        }
        ds_registry_reset();
        inet_init(0);
        orva_set_root(saved_root_.c_str());
        // The error_code overload keeps a failed clean-up from throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // A "do" request through the front end with `rights`; the answer text.
    static std::string api(int rights, const std::string &json)
    {
        // The answer belongs to the caller, so its text is copied into a std::string before
        // json_object_put releases the object. A null answer gives "(none)", which matches none of
        // the expected texts, and json_object_put accepts null.
        json_object *a = ds_handle_text(json.c_str(), json.size(), (uint16_t)rights);
        std::string s = a ? jso_to_string_origin(a) : "(none)";
        json_object_put(a);
        return s;
    }
    // Builds the request by joining strings without JSON escaping, so `url` and `host` must not
    // contain quotes or backslashes. The defaults form one valid request that the tests repeat to
    // mean "the same session"; changing only `url` asks for another one.
    static std::string request_rtsp(const std::string &url = "/live/cam-01?sig=1",
                                    const std::string &host = "node.example", int port = 8443, int rights = 3)
    {
        return api(rights, R"({"method":"do","rtsp":{"request_rtsp":{"token":"tok-123","rtsp_node_url":")" + host +
                               R"(","rtsp_port":)" + std::to_string(port) + R"(,"rtsp_req_url":")" + url + "\"}}}");
    }
    static std::string is_prepared(int rights = 3)
    {
        return api(rights, R"({"method":"do","rtsp":{"is_rtsp_prepared":{}}})");
    }
    // Plays the server's 0x6011. `len` may differ from the true length to test the length check;
    // the buffer has 8 spare zero bytes, so up to 8 more can be sent without reading past it. The
    // wait at the end lets the handler finish before the caller looks at the session.
    static void send_info(uint32_t prepared, const char *sid, uint32_t len = RTSPD_SESSION_INFO_MSG_LEN)
    {
        RtspdSessionInfoMsg m{};
        m.prepared = prepared;
        std::snprintf(m.session_id, sizeof m.session_id, "%s", sid);
        uint8_t buf[RTSPD_SESSION_INFO_MSG_LEN + 8] = {};
        rtspd_session_info_encode(&m, buf);
        ASSERT_EQ(msg_send(MSG_RTSPD_SESSION_INFO, buf, len), 0);
        run_until([] { return false; }, 30);
    }
    // Plays the server's 0x6010 for the default host and session id. Port and token stay zero, and
    // StopMessageFreesTheSession shows that the session is freed all the same, while a different
    // URL frees nothing.
    static void send_stop(const char *url, uint32_t len = RTSPD_STREAM_MSG_LEN)
    {
        RtspdStreamMsg m{};
        std::snprintf(m.session_id, sizeof m.session_id, "%s", RTSPD_SESSION_ID);
        std::snprintf(m.host, sizeof m.host, "%s", "node.example");
        std::snprintf(m.url, sizeof m.url, "%s", url);
        uint8_t buf[RTSPD_STREAM_MSG_LEN + 8] = {};
        rtspd_stream_msg_encode(&m, buf);
        ASSERT_EQ(msg_send(MSG_RTSPD_STOP, buf, len), 0);
        run_until([] { return false; }, 30);
    }

    std::string root_, saved_root_;
};

// Pins the byte offsets both sides of the bus rely on. Each text field has room for its
// terminator: session id 65 bytes at 0, host 131 at 65, port 4 at 196, URL 257 at 200, token 129
// at 457, then two padding bytes at 586.
TEST(RtspdMessages, StreamMessageLayout)
{
    RtspdStreamMsg m{};
    std::snprintf(m.session_id, sizeof m.session_id, "alexa");
    std::snprintf(m.host, sizeof m.host, "n.example");
    m.port = 0x01020304;
    std::snprintf(m.url, sizeof m.url, "/u");
    std::snprintf(m.token, sizeof m.token, "T");
    uint8_t b[RTSPD_STREAM_MSG_LEN];
    // Fills the buffer with a non-zero byte first, so the zeros found at 586 and 587 prove that
    // the encoder writes the padding instead of leaving what was there.
    std::memset(b, 0xee, sizeof b);
    rtspd_stream_msg_encode(&m, b);
    EXPECT_EQ(std::string((char *)b), "alexa");
    EXPECT_EQ(std::string((char *)b + 65), "n.example");
    // The port is little-endian: 0x01020304 puts 4 in byte 196 and 1 in byte 199.
    EXPECT_EQ(b[196], 4);
    EXPECT_EQ(b[199], 1);
    EXPECT_EQ(std::string((char *)b + 200), "/u");
    EXPECT_EQ(std::string((char *)b + 457), "T");
    EXPECT_EQ(b[586], 0);
    EXPECT_EQ(b[587], 0);
    RtspdStreamMsg d{};
    ASSERT_EQ(rtspd_stream_msg_decode(b, sizeof b, &d), 0);
    EXPECT_STREQ(d.host, "n.example");
    EXPECT_EQ(d.port, 0x01020304u);
    EXPECT_EQ(rtspd_stream_msg_decode(b, sizeof b - 1, &d), -1);
    // The buffer holds only sizeof b bytes, so the decoder has to refuse this call from the length
    // alone, before it reads the end.
    EXPECT_EQ(rtspd_stream_msg_decode(b, sizeof b + 1, &d), -1);
    // Fields without their terminator are cut at their end.
    std::memset(b, 'x', sizeof b);
    ASSERT_EQ(rtspd_stream_msg_decode(b, sizeof b, &d), 0);
    // Each expected length is the field's width less one: 65, 131, 257 and 129 bytes give 64, 130,
    // 256 and 128 characters, with the last byte turned into the terminator.
    EXPECT_EQ(std::strlen(d.session_id), 64u);
    EXPECT_EQ(std::strlen(d.host), 130u);
    EXPECT_EQ(std::strlen(d.url), 256u);
    EXPECT_EQ(std::strlen(d.token), 128u);
}

// The flag takes the first four bytes in little-endian order and the session id starts at byte 4.
// A length of 71 is refused, and an id of 64 characters, the longest that fits, comes back whole.
TEST(RtspdMessages, SessionInfoLayout)
{
    RtspdSessionInfoMsg m{};
    m.prepared = 1;
    std::snprintf(m.session_id, sizeof m.session_id, "alexa");
    uint8_t b[RTSPD_SESSION_INFO_MSG_LEN];
    rtspd_session_info_encode(&m, b);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[3], 0);
    EXPECT_EQ(std::string((char *)b + 4), "alexa");
    RtspdSessionInfoMsg d{};
    EXPECT_EQ(rtspd_session_info_decode(b, 71, &d), -1);
    std::memset(b + 4, 'y', 64);
    ASSERT_EQ(rtspd_session_info_decode(b, sizeof b, &d), 0);
    EXPECT_EQ(std::strlen(d.session_id), 64u);
}

// The request answers at once, sends the connect message once, and after
// the server's 0x6011 the same request answers the node URL.
TEST_F(RtspdTest, RequestThenPrepared)
{
    // The first answer cannot know the server's result, so it reports 0 and an empty URI while the
    // connect message is still on its way; the loop has to run before the handler sees it.
    EXPECT_EQ(request_rtsp(), R"({"result":{"is_prepared":0,"uri":""},"error_code":0})");
    ASSERT_TRUE(run_until([] { return !g_connects.empty(); }));
    ASSERT_EQ(g_connects[0].size(), (size_t)RTSPD_STREAM_MSG_LEN);
    RtspdStreamMsg m{};
    ASSERT_EQ(rtspd_stream_msg_decode(g_connects[0].data(), RTSPD_STREAM_MSG_LEN, &m), 0);
    EXPECT_STREQ(m.session_id, "alexa");
    EXPECT_STREQ(m.host, "node.example");
    EXPECT_EQ(m.port, 8443u);
    EXPECT_STREQ(m.url, "/live/cam-01?sig=1");
    EXPECT_STREQ(m.token, "tok-123");
    EXPECT_EQ(is_prepared(), R"({"result":{"is_prepared":0,"uri":""},"error_code":0})");

    send_info(1, "alexa");
    // The URI is made of the requested host and port and the stored device id; the path and query
    // of the request are not part of it.
    std::string uri = std::string("rtsp://node.example:8443/") + k_dev_id;
    EXPECT_EQ(request_rtsp(), R"({"result":{"is_prepared":1,"uri":")" + uri + R"("},"error_code":0})");
    EXPECT_EQ(is_prepared(), R"({"result":{"is_prepared":1,"uri":")" + uri + R"("},"error_code":0})");
    // A second connect message would only show up after the loop has run, so this wait is what
    // gives the count of 1 its meaning.
    run_until([] { return false; }, 30);
    EXPECT_EQ(g_connects.size(), 1u) << "a request for the running URL sends nothing again";
    RtspdSession *s = rtspd_look_for_sess_by_sid(RTSPD_SESSION_ID);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->timer, -1) << "prepared: the time-out is gone";
}

TEST_F(RtspdTest, StopMessageFreesTheSession)
{
    request_rtsp();
    // The two stops that must fail come first, while there is a session to lose: one with the
    // wrong URL, one with the right URL but a byte short. Only then does the matching stop free
    // it, after which is_rtsp_prepared answers -52202.
    send_stop("/live/other");
    EXPECT_NE(rtspd_look_for_sess_by_sid(RTSPD_SESSION_ID), nullptr) << "another URL frees nothing";
    send_stop("/live/cam-01?sig=1", RTSPD_STREAM_MSG_LEN - 1);
    EXPECT_NE(rtspd_look_for_sess_by_sid(RTSPD_SESSION_ID), nullptr) << "a payload of another length is ignored";
    send_stop("/live/cam-01?sig=1");
    EXPECT_EQ(rtspd_look_for_sess_by_sid(RTSPD_SESSION_ID), nullptr);
    EXPECT_EQ(is_prepared(), R"({"error_code":-52202})");
    // The record is free for the next request.
    EXPECT_EQ(request_rtsp("/live/next"), R"({"result":{"is_prepared":0,"uri":""},"error_code":0})");
}

TEST_F(RtspdTest, InfoMessagesOfAnotherShapeAreIgnored)
{
    request_rtsp();
    // Three messages that must not prepare the session: one a byte short, one for another session
    // id, and a well-formed one whose flag is 0. The last is accepted as a message but leaves the
    // timer running.
    send_info(1, "alexa", RTSPD_SESSION_INFO_MSG_LEN - 1);
    send_info(1, "bob");
    EXPECT_EQ(is_prepared(), R"({"result":{"is_prepared":0,"uri":""},"error_code":0})");
    send_info(0, "alexa");
    EXPECT_EQ(is_prepared(), R"({"result":{"is_prepared":0,"uri":""},"error_code":0})");
    EXPECT_GE(rtspd_look_for_sess_by_sid(RTSPD_SESSION_ID)->timer, 0) << "not prepared: the time-out runs on";
}

TEST_F(RtspdTest, OneSessionAtATimeAndBadParameters)
{
    EXPECT_EQ(is_prepared(), R"({"error_code":-52202})");
    request_rtsp();
    // While one session is open, a request for a different URL gets -52208; one for the same URL
    // would get the session's state.
    EXPECT_EQ(request_rtsp("/live/another"), R"({"error_code":-52208})");
    std::string long_url(300, 'u');
    const struct {
        const char *what;
        std::string params;
    } cases[] = {
        {"no token", R"({"rtsp_node_url":"n","rtsp_port":1,"rtsp_req_url":"/a"})"},
        {"no host", R"({"token":"t","rtsp_port":1,"rtsp_req_url":"/a"})"},
        {"empty host", R"({"token":"t","rtsp_node_url":"","rtsp_port":1,"rtsp_req_url":"/a"})"},
        {"host of 128", R"({"token":"t","rtsp_node_url":")" + std::string(128, 'h') +
                            R"(","rtsp_port":1,"rtsp_req_url":"/a"})"},
        {"no port", R"({"token":"t","rtsp_node_url":"n","rtsp_req_url":"/a"})"},
        {"negative port", R"({"token":"t","rtsp_node_url":"n","rtsp_port":-1,"rtsp_req_url":"/a"})"},
        {"port of 17 bits", R"({"token":"t","rtsp_node_url":"n","rtsp_port":65536,"rtsp_req_url":"/a"})"},
        {"no url", R"({"token":"t","rtsp_node_url":"n","rtsp_port":1})"},
        {"empty url", R"({"token":"t","rtsp_node_url":"n","rtsp_port":1,"rtsp_req_url":""})"},
        {"token with a line break", R"({"token":"t\r\nX-a: b","rtsp_node_url":"n","rtsp_port":1,"rtsp_req_url":"/a"})"},
        {"token of 128", R"({"token":")" + std::string(128, 't') +
                             R"(","rtsp_node_url":"n","rtsp_port":1,"rtsp_req_url":"/a"})"},
    };
    // The session opened above still exists, yet each case answers -52205 and not -52208, so
    // parameters are checked before the test for a running session. Hosts and tokens of 128
    // characters are refused here although the message fields could hold them. The token's \r\n is
    // a JSON escape in a raw string, which the parser turns into real line-break characters.
    for (const auto &c : cases)
        EXPECT_EQ(api(3, R"({"method":"do","rtsp":{"request_rtsp":)" + c.params + "}}"), R"({"error_code":-52205})")
            << c.what;
}

// 255 characters of the URL are kept: a longer one is the same session.
TEST_F(RtspdTest, LongUrlIsCut)
{
    std::string url(300, 'u');
    request_rtsp(url);
    RtspdSession *s = rtspd_look_for_sess_by_sid(RTSPD_SESSION_ID);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::strlen(s->url), 255u);
    // The request has 257 characters, 255 of them 'u' and then "zz". Cut to 255 it equals the
    // stored URL, so the answer is the running session's state and not -52208.
    EXPECT_EQ(request_rtsp(url.substr(0, 255) + "zz"), R"({"result":{"is_prepared":0,"uri":""},"error_code":0})");
}

// Guests may read the client list but neither start a cloud session nor
// ask about one.
TEST_F(RtspdTest, RightsOfTheActions)
{
    // Rights 1 is refused for both cloud actions with -40107, and the null lookup shows that the
    // refusal comes before a session is made. Rights 7 passes, as the default 3 does elsewhere.
    EXPECT_EQ(request_rtsp("/a", "node.example", 8443, 1), R"({"error_code":-40107})");
    EXPECT_EQ(is_prepared(1), R"({"error_code":-40107})");
    EXPECT_EQ(rtspd_look_for_sess_by_sid(RTSPD_SESSION_ID), nullptr);
    EXPECT_NE(request_rtsp("/a", "node.example", 8443, 7).find("\"error_code\":0"), std::string::npos);
    // Static storage keeps the table alive until TearDown sets the source back to null. The
    // lambdas capture nothing, so they convert to plain function pointers.
    static const RtspClientSource src = {
        .session_count = [] { return 2; },
        .slot_count = [] { return 24; },
        .read_slot = [](int, RtspClientEntry *) { return 0; },
    };
    client_info_set_source(&src);
    // The number comes from session_count alone: it is 2 here although read_slot reports each slot
    // empty.
    EXPECT_EQ(api(1, R"({"method":"do","client_info":{"get_client_num":{}}})"),
              R"({"client_info":{"client_num":2},"error_code":0})");
}

// A session table of 24 slots with three occupied.
struct Table {
    static int read(int index, RtspClientEntry *out)
    {
        const int occupied[] = {1, 5, 9};
        for (int k = 0; k < 3; k++) {
            if (occupied[k] == index) {
                std::snprintf(out->ip, sizeof out->ip, "192.168.1.%d", 10 + k);
                std::snprintf(out->uuid, sizeof out->uuid, "uuid-%d", k + 1);
                std::snprintf(out->model, sizeof out->model, "Phone %c", 'A' + k);
                return 1;
            }
        }
        return 0;
    }
};

TEST_F(RtspdTest, ClientList)
{
    EXPECT_EQ(api(3, R"({"method":"do","client_info":{"get_client_num":{}}})"), R"({"error_code":-40101})")
        << "without a server";
    EXPECT_EQ(api(3, R"({"method":"do","client_info":{"get_client":{"start_index":1,"max_num":5}}})"),
              R"({"error_code":-40101})");
    // Clients are numbered from 1 by counting occupied slots, not by slot index: slots 1, 5 and 9
    // become client_1, client_2 and client_3.
    static const RtspClientSource src = {
        .session_count = [] { return 3; },
        .slot_count = [] { return 24; },
        .read_slot = Table::read,
    };
    client_info_set_source(&src);
    EXPECT_EQ(api(3, R"({"method":"do","client_info":{"get_client_num":{}}})"),
              R"({"client_info":{"client_num":3},"error_code":0})");
    std::string c2 = R"({"client_2":{"connect_type":"local","ip":"192.168.1.11","uuid":"uuid-2","model":"Phone B"}})";
    std::string c3 = R"({"client_3":{"connect_type":"local","ip":"192.168.1.12","uuid":"uuid-3","model":"Phone C"}})";
    // The list runs from start_index to start_index + max_num inclusive: 2 and 1 give clients 2
    // and 3, while "3" and "0" below give client 3 alone. Numbers may also arrive as strings.
    EXPECT_EQ(api(3, R"({"method":"do","client_info":{"get_client":{"start_index":2,"max_num":1}}})"),
              R"({"client_info":{"client":[)" + c2 + "," + c3 + R"(]},"error_code":0})");
    EXPECT_EQ(api(1, R"({"method":"do","client_info":{"get_client":{"start_index":"3","max_num":"0"}}})"),
              R"({"client_info":{"client":[)" + c3 + R"(]},"error_code":0})");
    // A start beyond the last client is not an error and gives an empty array; a missing max_num
    // or a negative start gives -40209.
    EXPECT_EQ(api(3, R"({"method":"do","client_info":{"get_client":{"start_index":4,"max_num":9}}})"),
              R"({"client_info":{"client":[]},"error_code":0})");
    EXPECT_EQ(api(3, R"({"method":"do","client_info":{"get_client":{"start_index":1}}})"), R"({"error_code":-40209})");
    EXPECT_EQ(api(3, R"({"method":"do","client_info":{"get_client":{"start_index":-1,"max_num":2}}})"),
              R"({"error_code":-40209})");
}

}  // namespace
