// Shared by the benchmarks that talk to a whole camera over loopback: one
// HTTP exchange per connection, the local API's root login and encrypted
// request, and the start of the camera in a fresh root inside a network
// namespace of the benchmark's own. Needs ORVA_BENCH_SOURCE_DIR and
// ORVA_BENCH_BUILD_DIR defined.
#pragma once

#include <cerrno>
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

#include <mbedtls/sha256.h>

#include "core/webapi/ds_vorn.h"
#include "platform/jso.h"
#include "platform/utils.h"

namespace bench_api {

inline std::string hex_sha(const std::string &s)
{
    unsigned char d[32];
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(s.data()), s.size(), d, 0);
    char out[65];
    bytes_to_hex_str(d, 32, out, sizeof out, 1);
    return out;
}

// One request on a new connection: the whole answer, or "" on failure.
inline std::string http_exchange(uint16_t port, const std::string &data)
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

inline std::string post(uint16_t port, const std::string &path, const std::string &body, const std::string &extra = "",
                        const char *type = "application/json")
{
    return http_exchange(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type + "\r\n" +
                                   extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The body of an answer (chunked or not).
inline std::string body_of(const std::string &answer)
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

inline std::string product_value(const char *name)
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
inline void default_root(std::string *user, std::string *pw)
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

// A logged-in root session of the local API on port 80.
struct ApiSession {
    std::string token, cnonce = "0123456789ABCDEF", secret;
    unsigned char key[16], iv[16];
    int seq = 0;
};

inline bool login(ApiSession *ss)
{
    std::string user, pw;
    default_root(&user, &pw);
    std::string first = body_of(post(80, "/", "{\"method\":\"login\",\"params\":{\"username\":\"" + user +
                                                   "\",\"encrypt_type\":\"3\",\"cnonce\":\"" + ss->cnonce + "\"}}"));
    JsoPtr a(jso_from_string(first.c_str()));
    const char *nonce = jso_obj_get_string_origin(jso_get(jso_get(a.get(), "result"), "data"), "nonce");
    if (!nonce)
        return false;
    std::string n = nonce;
    std::string digest = hex_sha(pw + ss->cnonce + n) + ss->cnonce + n;
    std::string second = body_of(post(80, "/", "{\"method\":\"login\",\"params\":{\"username\":\"" + user +
                                                    "\",\"encrypt_type\":\"3\",\"cnonce\":\"" + ss->cnonce +
                                                    "\",\"digest_passwd\":\"" + digest + "\"}}"));
    JsoPtr b(jso_from_string(second.c_str()));
    json_object *r = jso_get(b.get(), "result");
    const char *stok = jso_obj_get_string_origin(r, "stok");
    int64_t seq = 0;
    if (!stok || jso_obj_get_int(r, "start_seq", &seq) != 0)
        return false;
    ss->token = stok;
    ss->seq = static_cast<int>(seq);
    std::string s = ss->cnonce + n + hex_sha(ss->cnonce + pw + n);
    unsigned char d[32];
    std::string k = product_value("kdf_key_label") + s, iv = product_value("kdf_iv_label") + s;
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(k.data()), k.size(), d, 0);
    std::memcpy(ss->key, d, 16);
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(iv.data()), iv.size(), d, 0);
    std::memcpy(ss->iv, d, 16);
    ss->secret = hex_sha(pw + ss->cnonce);
    return true;
}

// One "securePassthrough" of INNER, tagged and sequenced; the decrypted
// answer when its "error_code" is 0, else null (*raw holds the answer).
inline JsoPtr secure_request(ApiSession *ss, const std::string &inner, std::string *raw)
{
    char *b64 = ds_encrypt_text(inner.data(), inner.size(), ss->key, ss->iv);
    std::string body = std::string("{\"method\":\"securePassthrough\",\"params\":{\"request\":\"") + b64 + "\"}}";
    std::free(b64);
    int seq = ss->seq++;
    std::string tag = hex_sha(ss->secret + body + std::to_string(seq));
    *raw = body_of(post(80, "/stok=" + ss->token + "/ds", body, "seq: " + std::to_string(seq) + "\r\nvorn_tag: " + tag + "\r\n"));
    JsoPtr a(jso_from_string(raw->c_str()));
    const char *resp = jso_obj_get_string_origin(jso_get(a.get(), "result"), "response");
    JsoPtr plain(resp ? ds_decrypt_envelope(resp, std::strlen(resp), ss->key, ss->iv) : nullptr);
    int64_t code = 1;
    if (!plain || jso_obj_get_int(plain.get(), "error_code", &code) != 0 || code != 0)
        return JsoPtr();
    return plain;
}

inline pid_t spawn(const std::vector<std::string> &argv, const std::string &root, const std::string &cwd)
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

// Runs ARGV to its end; true when it exits 0.
inline bool run(const std::vector<std::string> &argv, const std::string &root = "")
{
    pid_t p = spawn(argv, root, "");
    int st = 0;
    waitpid(p, &st, 0);
    return p > 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

inline bool wait_port(uint16_t port)
{
    for (int i = 0; i < 400; i++) {
        if (!http_exchange(port, "GET / HTTP/1.0\r\n\r\n").empty())
            return true;
        usleep(25000);
    }
    return false;
}

// A network namespace of this process's own with loopback up, and a work
// folder under /tmp (*base) holding a camera root laid out from rootfs/
// (*base + "/root").
inline bool isolate(const char *name, std::string *base, std::string *why)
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
    std::string tmpl = std::string("/tmp/orva-bench-") + name + "-XXXXXX";
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back('\0');
    if (!mkdtemp(t.data())) {
        *why = "mkdtemp";
        return false;
    }
    *base = t.data();
    if (!run({"/usr/bin/env", "bash", ORVA_BENCH_SOURCE_DIR "/scripts/mkroot.sh", ORVA_BENCH_SOURCE_DIR "/rootfs",
              *base + "/root"})) {
        *why = "mkroot failed";
        return false;
    }
    return true;
}

// The camera's set-up, once per benchmark binary: SETUP(&why) on the first
// call, TEARDOWN registered for the exit, *READY what it gave; while that
// is false, every benchmark's STATE is skipped with the reason.
template <typename State>
inline void setup_once(State &state, bool (*setup)(std::string *), void (*teardown)(), bool *ready)
{
    static std::string why;
    static bool tried = false;
    if (!tried) {
        tried = true;
        *ready = setup(&why);
        std::atexit(teardown);
    }
    if (!*ready)
        state.SkipWithError(why.c_str());
}

} // namespace bench_api
