// The server over real sockets on the loopback: the pool of contexts, the
// body limits and the upload path with its authorisation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fixture.h"

namespace {

int g_precheck_len_calls, g_precheck_calls, g_upgrade_calls, g_upload_calls;
size_t g_upgrade_len, g_upload_len;
std::string g_upgrade_head;

int fw_precheck_len(http_context *ctx)
{
    g_precheck_len_calls++;
    ctx->precheck_len = 64;
    return 0;
}
int fw_precheck(http_context *ctx)
{
    g_precheck_calls++;
    // The image starts with its magic.
    return std::strncmp(http_body(ctx), "FWIMAGE", 7) == 0 ? 0 : -70001;
}
int fw_upgrade(http_context *ctx)
{
    g_upgrade_calls++;
    g_upgrade_len = ctx->body_have;
    g_upgrade_head.assign(http_body(ctx), ctx->body_have < 16 ? ctx->body_have : 16);
    return 0;
}
int conf_upload(http_context *ctx)
{
    g_upload_calls++;
    g_upload_len = ctx->body_have;
    return 0;
}

class Server : public WebFixture {
protected:
    void SetUp() override
    {
        WebFixture::SetUp();
        g_precheck_len_calls = g_precheck_calls = g_upgrade_calls = g_upload_calls = 0;
        g_upgrade_len = g_upload_len = 0;
        http_special_reset();
        ASSERT_EQ(http_special_url_register_ex("/admin/system/firmware_precheck_len", HTTP_METHOD_POST,
                                               fw_precheck_len, DS_ALLOW_ROOT),
                  0);
        ASSERT_EQ(http_special_url_register_ex("/admin/system/firmware_precheck", HTTP_METHOD_POST, fw_precheck,
                                               DS_ALLOW_ROOT),
                  0);
        ASSERT_EQ(http_special_url_register_ex("/admin/system/image_upgrade", HTTP_METHOD_POST, fw_upgrade,
                                               DS_ALLOW_ROOT),
                  0);
        ASSERT_EQ(http_special_url_register_ex("/admin/system/upload_conf", HTTP_METHOD_POST, conf_upload,
                                               DS_ALLOW_ROOT),
                  0);
        http_listen_group_set(0, nullptr, http_match_user_auth, http_proc_data_srv, http_admin_make_rsp);
        int sock = -1;
        ASSERT_GE(http_create_sock(0, 0, &sock), 0);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr *>(&a), &len), 0);
        port_ = ntohs(a.sin_port);
    }
    void TearDown() override
    {
        uhttpd_shutdown();
        http_special_reset();
        WebFixture::TearDown();
    }

    int connect_client(const char *src = nullptr)
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (src) {
            sockaddr_in b{};
            b.sin_family = AF_INET;
            inet_pton(AF_INET, src, &b.sin_addr);
            EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&b), sizeof b), 0);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        return s;
    }

    // Sends `data` from a client thread and reads the answer to its end while
    // this thread runs the loop.
    std::string exchange(const std::string &data, int s = -1)
    {
        if (s < 0)
            s = connect_client();
        std::string answer;
        std::atomic<bool> done{false};
        std::thread client([&] {
            size_t off = 0;
            while (off < data.size()) {
                ssize_t w = send(s, data.data() + off, data.size() - off, MSG_NOSIGNAL);
                if (w <= 0)
                    break;
                off += static_cast<size_t>(w);
            }
            char buf[65536];
            for (;;) {
                ssize_t n = recv(s, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                answer.append(buf, static_cast<size_t>(n));
            }
            close(s);
            done = true;
        });
        run_until([&] { return done.load(); }, 10000);
        client.join();
        return answer;
    }

    std::string post(const std::string &path, const std::string &body, const std::string &headers = "")
    {
        return exchange("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }

    static std::string status_line(const std::string &a) { return a.substr(0, a.find("\r\n")); }
    static std::string body(const std::string &a)
    {
        size_t p = a.find("\r\n\r\n");
        if (p == std::string::npos)
            return "";
        std::string b = a.substr(p + 4);
        if (a.find("Transfer-Encoding: chunked") != std::string::npos) {
            size_t nl = b.find("\r\n");
            size_t n = std::strtoul(b.substr(0, nl).c_str(), nullptr, 16);
            return b.substr(nl + 2, n);
        }
        return b;
    }

    // A client logged in from the loopback address.
    std::string token()
    {
        new_request(INADDR_LOOPBACK);
        std::string t;
        EXPECT_EQ(login(kRootUser, kRootPasswd, &t), 0);
        return t;
    }

    uint16_t port_ = 0;
};

std::string multipart(const std::string &payload)
{
    return "------B\r\nContent-Disposition: form-data; name=\"image\"; filename=\"fw.bin\"\r\n\r\n" + payload +
           "\r\n------B--\r\n";
}

// The listener carries the accepted sockets' options: what it accepts has
// them without a call of its own (the answer path sets none any more).
TEST_F(Server, AcceptedSocketsInheritTheListenersOptions)
{
    int listener = -1;
    ASSERT_GE(http_create_sock(3, 0, &listener), 0);
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&a), &alen), 0);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(s, 0);
    int v = 0;
    socklen_t len = sizeof v;
    EXPECT_EQ(getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
    EXPECT_NE(v, 0);
    linger lg{};
    len = sizeof lg;
    EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_LINGER, &lg, &len), 0);
    EXPECT_EQ(lg.l_onoff, 1);
    EXPECT_EQ(lg.l_linger, 5);
    // The kernel reports twice the size asked for (its bookkeeping share).
    len = sizeof v;
    EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVBUF, &v, &len), 0);
    EXPECT_EQ(v, 2 * 65536);
    len = sizeof v;
    EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_SNDBUF, &v, &len), 0);
    EXPECT_EQ(v, 2 * 32768);
    lg = {0, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(s);
    close(c);
    http_close_sock(listener);
}

TEST_F(Server, AnswerHeaderOrderAndChunkedJson)
{
    // A page of the device's own origin: answered, with no header that would
    // let another site's page read it.
    std::string a = post("/ds", "{\"method\":\"get\",\"uhttpd\":{\"name\":\"main\"}}", "Origin: http://127.0.0.1\r\n");
    EXPECT_EQ(a.substr(0, a.find("\r\n\r\n") + 4),
              "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nCache-Control: no-cache\r\n"
              "Content-Type: application/json;charset=UTF-8\r\n"
              "Transfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(body(a), "{\"data\":{\"code\":-40405},\"error_code\":-40401}");
    EXPECT_NE(a.find("\r\n0\r\n\r\n"), std::string::npos);
}

TEST_F(Server, UpgradeIsAuthorisedBeforeItsImageIsRead)
{
    std::string image = "FWIMAGE" + std::string(200000, 'i');
    std::string a = post("/admin/system/image_upgrade", multipart(image),
                         "Content-Type: multipart/form-data; boundary=----B\r\n");
    EXPECT_EQ(body(a), "{\"data\":{\"code\":-40405},\"error_code\":-40401}") << status_line(a);
    EXPECT_EQ(g_precheck_len_calls + g_precheck_calls + g_upgrade_calls, 0);
    // A guest may not upgrade either.
    std::string t = token();
    http_login_find(INADDR_LOOPBACK)->group = HTTP_GROUP_GUEST;
    a = post("/admin/system/image_upgrade?stok=" + t, multipart(image),
             "Content-Type: multipart/form-data; boundary=----B\r\n");
    EXPECT_EQ(body(a), "{\"error_code\":-40107}\r\n");
    EXPECT_EQ(g_precheck_len_calls + g_precheck_calls + g_upgrade_calls, 0);
    // Root: the pre-check sees the image start, the handler the whole image.
    http_login_find(INADDR_LOOPBACK)->group = HTTP_GROUP_ROOT;
    a = post("/admin/system/image_upgrade?stok=" + t, multipart(image),
             "Content-Type: multipart/form-data; boundary=----B\r\n");
    EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK");
    EXPECT_EQ(body(a), "{\"error_code\":0,\"wait_time\":0}");
    EXPECT_EQ(g_precheck_len_calls, 1);
    EXPECT_EQ(g_precheck_calls, 1);
    EXPECT_EQ(g_upgrade_calls, 1);
    EXPECT_EQ(g_upgrade_len, image.size());
    EXPECT_EQ(g_upgrade_head, image.substr(0, 16));
    // A failed pre-check answers its code and goes no further.
    a = post("/admin/system/image_upgrade?stok=" + t, multipart("BADIMAGE" + std::string(1000, 'x')),
             "Content-Type: multipart/form-data; boundary=----B\r\n");
    EXPECT_EQ(body(a), "{\"error_code\":-70001}\r\n");
    EXPECT_EQ(g_upgrade_calls, 1);
}

TEST_F(Server, LargeBodiesOnlyOnUploadUrlsAndOnlyWhenAuthorised)
{
    std::string big(70000, ' ');
    big[0] = '{';
    big[big.size() - 1] = '}';
    std::string t = token();
    EXPECT_EQ(status_line(post("/stok=" + t + "/ds", big)), "HTTP/1.1 413 Request Entity Too Large");
    EXPECT_EQ(status_line(post("/admin/system/upload_conf", big)), "HTTP/1.1 413 Request Entity Too Large");
    EXPECT_EQ(g_upload_calls, 0);
    std::string a = post("/admin/system/upload_conf?stok=" + t, big);
    EXPECT_EQ(body(a), "{\"error_code\":0}");
    EXPECT_EQ(g_upload_len, big.size());
    // Just below the limit a JSON body is read (and answered as JSON).
    std::string fits(65536, ' ');
    fits[0] = '{';
    fits[fits.size() - 1] = '}';
    EXPECT_EQ(body(post("/stok=" + t + "/ds", fits)), "{\"error_code\":-40210}\r\n");
}

TEST_F(Server, OnboardingMethodsNeedNoTokenOnlyWhileOnboarding)
{
    const std::string req = "{\"method\":\"setCloudServerType\",\"params\":{\"server_type\":\"staging\"}}";
    // Set up and in use: the method needs a session like any other.
    EXPECT_EQ(body(post("/ds", req)), "{\"data\":{\"code\":-40405},\"error_code\":-40401}");
    std::string t = token();
    http_login_find(INADDR_LOOPBACK)->group = HTTP_GROUP_GUEST;
    EXPECT_EQ(body(post("/stok=" + t + "/ds", req)), "{\"error_code\":-40107}\r\n");
    http_login_find(INADDR_LOOPBACK)->group = HTTP_GROUP_ADMIN;
    EXPECT_EQ(body(post("/stok=" + t + "/ds", req)), "{\"error_code\":0}");
    // Onboarding over the soft access point: no token needed.
    set_u32("/wlan/ap0", 1);
    set_u32("/system/onboarding_status", 0);
    EXPECT_EQ(body(post("/ds", req)), "{\"error_code\":0}");
    set_u32("/system/onboarding_status", 1);
    EXPECT_EQ(body(post("/ds", req)), "{\"data\":{\"code\":-40405},\"error_code\":-40401}");
    // Login is always served without a token.
    std::string a = body(post("/", "{\"method\":\"login\",\"params\":{\"username\":\"admin\","
                                   "\"encrypt_type\":\"3\",\"cnonce\":\"0123456789ABCDEF\"}}"));
    EXPECT_NE(a.find("\"error_code\":-40413"), std::string::npos) << a;
}

int open_fds()
{
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        n++;
    }
    return n;
}

TEST_F(Server, AnsweredConnectionsAreClosedOnceAcknowledged)
{
    // Sockets are closed at the end of the loop's pass, after their answer
    // and FIN are through: every one of them, none left open.
    // (The first request opens the folder files are looked up in, for good.)
    EXPECT_EQ(status_line(exchange("GET / HTTP/1.0\r\n\r\n")), "HTTP/1.0 404 Not Found");
    run_for(100);
    int before = open_fds();
    for (int i = 0; i < 30; i++)
        EXPECT_EQ(status_line(exchange("GET / HTTP/1.0\r\n\r\n")), "HTTP/1.0 404 Not Found");
    run_for(100);
    EXPECT_EQ(open_fds(), before);
}

TEST_F(Server, FullPoolTakesOverTheOldestIncompleteHead)
{
    // Twenty connections that never finish their request head.
    int socks[HTTP_MAX_CONTEXTS];
    for (int &s : socks) {
        s = connect_client();
        send(s, "G", 1, MSG_NOSIGNAL);
        run_for(5);
    }
    run_for(50);
    int busy = 0;
    for (int i = 0; i < HTTP_MAX_CONTEXTS; i++)
        busy += http_context_of(i)->state == 0;
    EXPECT_EQ(busy, HTTP_MAX_CONTEXTS);
    // A new client is served at once: it takes the oldest one's slot, whose
    // socket is closed; nobody else's connection is touched.
    std::string a = exchange("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(status_line(a), "HTTP/1.0 404 Not Found");   // no web tree in this root
    for (int i = 0; i < HTTP_MAX_CONTEXTS; i++) {
        pollfd p{socks[i], POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), i == 0 ? 1 : 0) << "connection " << i;
    }
    for (int s : socks)
        close(s);
}

TEST_F(Server, WholeRequestHasItsDeadlineFromTheAccept)
{
    // One byte every half second keeps the idle countdown fresh, not the
    // request's time: a head that never ends, or a body that never does.
    for (const char *start : {"G", "POST /ds HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000\r\n\r\n{"}) {
        SCOPED_TRACE(start);
        int s = connect_client();
        send(s, start, std::strlen(start), MSG_NOSIGNAL);
        bool closed = false;
        int waited = 0;
        for (; waited < 12000 && !closed; waited += 500) {
            run_for(500);
            send(s, " ", 1, MSG_NOSIGNAL);
            char c;
            closed = recv(s, &c, 1, MSG_DONTWAIT) == 0;
        }
        EXPECT_TRUE(closed);
        EXPECT_GE(waited, HTTP_REQUEST_SECONDS * 1000 - 1000);
        EXPECT_LE(waited, HTTP_REQUEST_SECONDS * 1000 + 1500);
        close(s);
    }
}

// 1 when the peer closed the connection (or reset it).
bool closed_by_server(int s)
{
    char c;
    pollfd p{s, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && recv(s, &c, 1, MSG_DONTWAIT) <= 0;
}

TEST_F(Server, FullPoolOfUnfinishedBodiesGivesTheOldestSlotToANewClient)
{
    // Twenty requests whose heads are in and whose bodies are still coming.
    int socks[HTTP_MAX_CONTEXTS];
    for (int &s : socks) {
        s = connect_client("127.0.0.2");
        const char head[] = "POST /ds HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000\r\n\r\n{";
        send(s, head, sizeof head - 1, MSG_NOSIGNAL);
        run_for(5);
    }
    run_for(50);
    std::string a = exchange("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(status_line(a), "HTTP/1.0 404 Not Found");
    for (int i = 0; i < HTTP_MAX_CONTEXTS; i++)
        EXPECT_EQ(closed_by_server(socks[i]), i == 0) << "connection " << i;
    for (int s : socks)
        close(s);
}

TEST_F(Server, AnAddressAtItsShareOfAFullPoolTakesOnlyItsOwnSlots)
{
    // .2 holds three quarters of the pool, .3 its share; both unfinished.
    std::vector<int> two, three;
    auto open_from = [&](const char *src, std::vector<int> *into) {
        int s = connect_client(src);
        send(s, "GET", 3, MSG_NOSIGNAL);
        into->push_back(s);
        run_for(5);
    };
    for (int i = 0; i < HTTP_MAX_CONTEXTS - HTTP_PER_ADDRESS; i++)
        open_from("127.0.0.2", &two);
    for (int i = 0; i < HTTP_PER_ADDRESS; i++)
        open_from("127.0.0.3", &three);
    run_for(50);
    // Ten more from .3: each gives way to .3's own oldest, never to .2's.
    for (int i = 0; i < 10; i++)
        open_from("127.0.0.3", &three);
    run_for(50);
    for (size_t i = 0; i < two.size(); i++)
        EXPECT_FALSE(closed_by_server(two[i])) << ".2 connection " << i;
    for (size_t i = 0; i < three.size(); i++)
        EXPECT_EQ(closed_by_server(three[i]), i < 10) << ".3 connection " << i;
    // A third address takes the oldest slot of the address over its share.
    std::string a = exchange("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(status_line(a), "HTTP/1.0 404 Not Found");
    EXPECT_TRUE(closed_by_server(two[0]));
    for (size_t i = 1; i < two.size(); i++)
        EXPECT_FALSE(closed_by_server(two[i])) << ".2 connection " << i;
    for (int s : two)
        close(s);
    for (int s : three)
        close(s);
}

} // namespace
