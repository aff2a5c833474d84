// Requests per second on one connection at a time (the protocol closes each
// connection after its answer):
//   EncryptedBatchGet  a logged-in client's "securePassthrough" of a
//                      "multipleRequest" with one get, tagged and sequenced,
//                      answer decrypted and checked;
//   CameraStaticFile   GET of the index page from the camera;
//   PythonStaticFile   the same file from `python3 -m http.server`, started
//                      in the same namespace as the yardstick.
// The camera runs under its monitor in a fresh root inside a network
// namespace this process makes for itself (root needed).
#include <benchmark/benchmark.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/sslapi/sslapi.h"
#include "core/webapi/ds_vorn.h"
#include "platform/jso.h"
#include "platform/utils.h"

namespace {

std::string g_base;
pid_t g_monitor = -1, g_python = -1;
std::string g_token, g_cnonce = "0123456789ABCDEF", g_secret;
unsigned char g_key[16], g_iv[16];
int g_seq;
bool g_ready;

std::string hex_sha(const std::string &s)
{
    unsigned char d[32];
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(s.data()), s.size(), d, 0);
    char out[65];
    bytes_to_hex_str(d, 32, out, sizeof out, 1);
    return out;
}

// One request on a new connection: the whole answer, or "" on failure.
std::string http_exchange(uint16_t port, const std::string &data)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return "";
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return "";
    }
    size_t off = 0;
    while (off < data.size()) {
        ssize_t w = send(s, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (w <= 0) {
            close(s);
            return "";
        }
        off += static_cast<size_t>(w);
    }
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(s);
    return out;
}

std::string post(uint16_t port, const std::string &path, const std::string &body, const std::string &extra = "")
{
    return http_exchange(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                              extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The JSON body of an answer (chunked or not).
std::string body_of(const std::string &answer)
{
    size_t p = answer.find("\r\n\r\n");
    if (p == std::string::npos)
        return "";
    std::string b = answer.substr(p + 4);
    if (answer.find("Transfer-Encoding: chunked") == std::string::npos)
        return b;
    size_t nl = b.find("\r\n");
    if (nl == std::string::npos)
        return "";
    size_t n = std::strtoul(b.substr(0, nl).c_str(), nullptr, 16);
    return b.substr(nl + 2, n);
}

std::string product_value(const char *name)
{
    FILE *f = std::fopen(ORVA_BENCH_SOURCE_DIR "/docs/product-data.md", "r");
    if (!f)
        return "";
    char line[1024];
    std::string want = std::string(name) + ": ";
    std::string v;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, want.c_str(), want.size()) == 0) {
            v = line + want.size();
            v = v.substr(0, v.find_first_of(" \r\n"));
        }
    }
    std::fclose(f);
    return v;
}

// The default root account: the product data's, or the shipped defaults'.
void default_root(std::string *user, std::string *pw)
{
    *user = product_value("root_username");
    *pw = product_value("root_passwd");
    if (!user->empty() && !pw->empty())
        return;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(ORVA_BENCH_SOURCE_DIR "/rootfs/etc/default/user_management", ec)) {
        JsoPtr o(jso_from_file(e.path().c_str()));
        json_object *root = jso_get(o.get(), "root");
        if (const char *u = jso_obj_get_string_origin(root, "username")) {
            *user = u;
            const char *p = jso_obj_get_string_origin(root, "passwd");
            *pw = p ? p : "";
            return;
        }
    }
}

bool login()
{
    std::string user, pw;
    default_root(&user, &pw);
    std::string first = body_of(post(80, "/", "{\"method\":\"login\",\"params\":{\"username\":\"" + user +
                                                   "\",\"encrypt_type\":\"3\",\"cnonce\":\"" + g_cnonce + "\"}}"));
    JsoPtr a(jso_from_string(first.c_str()));
    const char *nonce = jso_obj_get_string_origin(jso_get(jso_get(a.get(), "result"), "data"), "nonce");
    if (!nonce)
        return false;
    std::string n = nonce;
    std::string digest = hex_sha(pw + g_cnonce + n) + g_cnonce + n;
    std::string second = body_of(post(80, "/", "{\"method\":\"login\",\"params\":{\"username\":\"" + user +
                                                    "\",\"encrypt_type\":\"3\",\"cnonce\":\"" + g_cnonce +
                                                    "\",\"digest_passwd\":\"" + digest + "\"}}"));
    JsoPtr b(jso_from_string(second.c_str()));
    json_object *r = jso_get(b.get(), "result");
    const char *stok = jso_obj_get_string_origin(r, "stok");
    int64_t seq = 0;
    if (!stok || jso_obj_get_int(r, "start_seq", &seq) != 0)
        return false;
    g_token = stok;
    g_seq = static_cast<int>(seq);
    std::string s = g_cnonce + n + hex_sha(g_cnonce + pw + n);
    unsigned char d[32];
    std::string k = product_value("kdf_key_label") + s, iv = product_value("kdf_iv_label") + s;
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(k.data()), k.size(), d, 0);
    std::memcpy(g_key, d, 16);
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(iv.data()), iv.size(), d, 0);
    std::memcpy(g_iv, d, 16);
    g_secret = hex_sha(pw + g_cnonce);
    return true;
}

pid_t spawn(const std::vector<std::string> &argv, const std::string &root, const std::string &cwd)
{
    pid_t p = fork();
    if (p == 0) {
        if (!root.empty())
            setenv("ORVA_ROOT", root.c_str(), 1);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(127);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return p;
}

bool wait_port(uint16_t port)
{
    for (int i = 0; i < 400; i++) {
        if (!http_exchange(port, "GET / HTTP/1.0\r\n\r\n").empty())
            return true;
        usleep(25000);
    }
    return false;
}

void teardown()
{
    for (pid_t p : {g_monitor, g_python}) {
        if (p > 0) {
            kill(p, SIGTERM);
            waitpid(p, nullptr, 0);
        }
    }
    if (!g_base.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(g_base, ec);
    }
}

bool setup(std::string *why)
{
    if (unshare(CLONE_NEWNET) != 0) {
        *why = std::string("unshare: ") + std::strerror(errno);
        return false;
    }
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ioctl(s, SIOCGIFFLAGS, &ifr);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    int r = ioctl(s, SIOCSIFFLAGS, &ifr);
    close(s);
    if (r != 0) {
        *why = "loopback up failed";
        return false;
    }
    char tmpl[] = "/tmp/orva-bench-web-XXXXXX";
    if (!mkdtemp(tmpl)) {
        *why = "mkdtemp";
        return false;
    }
    g_base = tmpl;
    std::string root = g_base + "/root";
    pid_t mk = spawn({"/usr/bin/env", "bash", ORVA_BENCH_SOURCE_DIR "/scripts/mkroot.sh",
                      ORVA_BENCH_SOURCE_DIR "/rootfs", root},
                     "", "");
    int st = 0;
    waitpid(mk, &st, 0);
    if (st != 0) {
        *why = "mkroot failed";
        return false;
    }
    g_monitor = spawn({ORVA_BENCH_BUILD_DIR "/tools/orva-monitor", "--", ORVA_BENCH_BUILD_DIR "/core/orva"}, root, "");
    std::string www = g_base + "/static";
    std::filesystem::create_directories(www);
    std::filesystem::copy_file(root + "/www/admin/Index.htm", www + "/Index.htm");
    g_python = spawn({"/usr/bin/python3", "-m", "http.server", "8000", "--bind", "127.0.0.1"}, "", www);
    if (!wait_port(80) || !wait_port(8000)) {
        *why = "servers did not come up";
        return false;
    }
    if (!login()) {
        *why = "login failed";
        return false;
    }
    return true;
}

void ensure(benchmark::State &state)
{
    static std::string why;
    static bool tried = false;
    if (!tried) {
        tried = true;
        g_ready = setup(&why);
        std::atexit(teardown);
    }
    if (!g_ready)
        state.SkipWithError(why.c_str());
}

void EncryptedBatchGet(benchmark::State &state)
{
    ensure(state);
    if (!g_ready)
        return;
    const std::string inner = "{\"method\":\"multipleRequest\",\"params\":{\"requests\":"
                              "[{\"method\":\"getHttpConfig\",\"params\":{}}]}}";
    const std::string path = "/stok=" + g_token + "/ds";
    for (auto _ : state) {
        char *b64 = ds_encrypt_text(inner.data(), inner.size(), g_key, g_iv);
        std::string body = std::string("{\"method\":\"securePassthrough\",\"params\":{\"request\":\"") + b64 + "\"}}";
        std::free(b64);
        int seq = g_seq++;
        std::string tag = hex_sha(g_secret + body + std::to_string(seq));
        std::string ans = body_of(post(80, path, body, "seq: " + std::to_string(seq) + "\r\nvorn_tag: " + tag + "\r\n"));
        JsoPtr a(jso_from_string(ans.c_str()));
        const char *resp = jso_obj_get_string_origin(jso_get(a.get(), "result"), "response");
        JsoPtr plain(resp ? ds_decrypt_envelope(resp, std::strlen(resp), g_key, g_iv) : nullptr);
        int64_t code = 1;
        if (!plain || jso_obj_get_int(plain.get(), "error_code", &code) != 0 || code != 0) {
            state.SkipWithError(("bad answer: " + ans).c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void static_file(benchmark::State &state, uint16_t port, const char *path)
{
    ensure(state);
    if (!g_ready)
        return;
    const std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    for (auto _ : state) {
        std::string ans = http_exchange(port, req);
        if (ans.compare(0, 12, "HTTP/1.1 200") != 0 && ans.compare(0, 12, "HTTP/1.0 200") != 0) {
            state.SkipWithError("static file failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void CameraStaticFile(benchmark::State &state) { static_file(state, 80, "/"); }
void PythonStaticFile(benchmark::State &state) { static_file(state, 8000, "/Index.htm"); }

BENCHMARK(EncryptedBatchGet)->UseRealTime()->MinTime(2.0);
BENCHMARK(CameraStaticFile)->UseRealTime()->MinTime(2.0);
BENCHMARK(PythonStaticFile)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
