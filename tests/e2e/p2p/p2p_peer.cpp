// The phone's side of a P2P session, for the end-to-end tests: written from
// the wire formats alone (classic STUN binding request, SYN / SYN ACK
// datagrams, UDT rendezvous with the library as the phone would use it).
//
//   p2p-test-peer --bind IP --stun IP:PORT [--udt N]
//                 [--http FILE --user U --password P]
//
// 1. Sends a binding request from IP (any port) and prints
//    "PEER <public ip> <public port> <private ip> <private port>".
// 2. Reads "CAM <sid> <camera ip> <camera port>" from standard input.
// 3. Punches: a SYN every 200 ms to the camera; a camera SYN is answered
//    with a SYN ACK; the first SYN ACK from the camera is answered with one
//    SYN ACK, and the path is open: "PUNCHED <ip>:<port> footprints <n>"
//    (footprints: SYN texts that arrived before our first SYN went out).
// 4. With --udt N: UDT rendezvous over the same socket to where the SYN ACK
//    came from, N messages "ping <i>\n" each answered by the camera's echo
//    service; "UDT <bytes echoed>". With --http FILE: an HTTP streaming
//    client over the UDT connection: "POST /stream", the Digest answer to
//    the challenge (user U, password P), then a preview request part; all
//    the camera sends within 2 s is written to FILE; "HTTP <bytes>".
// Exit status 0, or 1 with a line "FAIL <why>" on standard output.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <mbedtls/md5.h>
#include <udt/udt.h>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string &why)
{
    std::printf("FAIL %s\n", why.c_str());
    std::fflush(stdout);
    std::exit(1);
}

sockaddr_in addr(const std::string &ip, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1)
        fail("bad address " + ip);
    return a;
}

std::string text(const sockaddr_in &a)
{
    char b[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, b, sizeof b);
    return std::string(b) + ":" + std::to_string(ntohs(a.sin_port));
}

long ms_since(Clock::time_point t)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Waits up to `ms` for a datagram; its length, or -1.
int recv_wait(int fd, char *buf, size_t size, sockaddr_in *from, int ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return -1;
    socklen_t l = sizeof *from;
    ssize_t n = recvfrom(fd, buf, size, 0, reinterpret_cast<sockaddr *>(from), &l);
    return static_cast<int>(n);
}

void stun(int fd, const sockaddr_in &server, std::string *ip, int *port)
{
    unsigned char req[28] = {0x00, 0x01, 0x00, 0x08};
    if (getrandom(req + 4, 16, 0) != 16)
        fail("random");
    req[4] = 1;
    const unsigned char change[8] = {0x00, 0x03, 0x00, 0x04, 0, 0, 0, 0};
    std::memcpy(req + 20, change, 8);
    for (int attempt = 0; attempt < 20; attempt++) {
        sendto(fd, req, sizeof req, 0, reinterpret_cast<const sockaddr *>(&server), sizeof server);
        unsigned char buf[1024];
        sockaddr_in from{};
        int n = recv_wait(fd, reinterpret_cast<char *>(buf), sizeof buf, &from, 250);
        if (n < 20 || buf[0] != 0x01 || buf[1] != 0x01 || std::memcmp(buf + 4, req + 4, 16) != 0)
            continue;
        for (int p = 20; p + 4 <= n;) {
            int type = buf[p] << 8 | buf[p + 1], len = buf[p + 2] << 8 | buf[p + 3];
            if (type == 0x0001 && len == 8 && p + 12 <= n) {
                *port = buf[p + 6] << 8 | buf[p + 7];
                char b[32];
                std::snprintf(b, sizeof b, "%u.%u.%u.%u", buf[p + 8], buf[p + 9], buf[p + 10], buf[p + 11]);
                *ip = b;
                return;
            }
            p += 4 + len;
        }
    }
    fail("no STUN answer");
}

int udt_rendezvous(int fd, const sockaddr_in &cam)
{
    int fl = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    UDTSOCKET u = UDT::socket(AF_INET, SOCK_STREAM, 0);
    bool yes = true;
    int mss = 1420;
    UDT::setsockopt(u, 0, UDT_RENDEZVOUS, &yes, sizeof yes);
    UDT::setsockopt(u, 0, UDT_MSS, &mss, sizeof mss);
    if (UDT::bind2(u, fd) == UDT::ERROR)
        fail(std::string("bind2: ") + UDT::getlasterror_desc());
    // Blocking connect: the library retries the rendezvous handshake.
    if (UDT::connect(u, reinterpret_cast<const sockaddr *>(&cam), sizeof cam) == UDT::ERROR)
        fail(std::string("connect: ") + UDT::getlasterror_desc());
    int timeout = 1000;
    UDT::setsockopt(u, 0, UDT_RCVTIMEO, &timeout, sizeof timeout);
    return u;
}

// One receive: bytes, 0 when the receive time-out passed, -1 when broken.
int recv_some(UDTSOCKET u, char *b, int size)
{
    int n = UDT::recv(u, b, size, 0);
    if (n > 0)
        return n;
    return UDT::getlasterror_code() == CUDTException::ETIMEOUT ? 0 : -1;
}

std::string recv_until(UDTSOCKET u, size_t want, int ms)
{
    std::string got;
    auto t0 = Clock::now();
    while (got.size() < want && ms_since(t0) < ms) {
        char b[65536];
        int n = recv_some(u, b, sizeof b);
        if (n < 0)
            break;
        got.append(b, static_cast<size_t>(n));
    }
    return got;
}

std::string md5_hex(const std::string &s)
{
    unsigned char d[16];
    mbedtls_md5_ret(reinterpret_cast<const unsigned char *>(s.data()), s.size(), d);
    char h[33];
    for (int i = 0; i < 16; i++)
        std::snprintf(h + 2 * i, 3, "%02x", d[i]);
    return h;
}

// The value of `key="..."` in a header line.
std::string quoted(const std::string &text, const std::string &key)
{
    size_t p = text.find(key + "=\"");
    if (p == std::string::npos)
        return "";
    p += key.size() + 2;
    size_t e = text.find('"', p);
    return e == std::string::npos ? "" : text.substr(p, e - p);
}

// Reads until the end of a header block; all that came, or "" on time-out.
std::string read_head(UDTSOCKET u, std::string *all)
{
    auto t0 = Clock::now();
    size_t from = all->size();
    while (ms_since(t0) < 5000) {
        size_t e = all->find("\r\n\r\n", from);
        if (e != std::string::npos)
            return all->substr(from, e + 4 - from);
        char b[8192];
        int n = recv_some(u, b, sizeof b);
        if (n < 0)
            break;
        all->append(b, static_cast<size_t>(n));
    }
    return "";
}

size_t http_session(UDTSOCKET u, const std::string &user, const std::string &pass, const std::string &out_file)
{
    const std::string boundary = "--client-stream-boundary--";
    std::string post = "POST /stream HTTP/1.1\r\nUser-Agent: p2p-test-peer\r\n"
                       "Content-Type: multipart/mixed; boundary=" + boundary + "\r\n\r\n";
    std::string all;
    UDT::send(u, post.data(), static_cast<int>(post.size()), 0);
    std::string head = read_head(u, &all);
    if (head.find(" 401 ") != std::string::npos) {
        std::string realm = quoted(head, "realm"), nonce = quoted(head, "nonce"), cnonce = "0a4f113b";
        std::string ha1 = md5_hex(user + ":" + realm + ":" + pass), ha2 = md5_hex("POST:/stream");
        std::string resp = md5_hex(ha1 + ":" + nonce + ":00000001:" + cnonce + ":auth:" + ha2);
        std::string auth = "POST /stream HTTP/1.1\r\nUser-Agent: p2p-test-peer\r\nAuthorization: Digest username=\"" +
                           user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
                           "\", uri=\"/stream\", algorithm=MD5, qop=auth, nc=00000001, cnonce=\"" + cnonce +
                           "\", response=\"" + resp + "\"\r\nContent-Type: multipart/mixed; boundary=" + boundary +
                           "\r\n\r\n";
        UDT::send(u, auth.data(), static_cast<int>(auth.size()), 0);
        head = read_head(u, &all);
    }
    if (head.find(" 200 ") != std::string::npos) {
        std::string json = "{\"type\":\"request\",\"seq\":1,\"params\":{\"method\":\"get\","
                           "\"preview\":{\"channels\":[0],\"resolutions\":[\"VGA\"],\"audio\":[\"default\"]}}}";
        std::string part = boundary + "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(json.size()) + "\r\n\r\n" + json + "\r\n";
        UDT::send(u, part.data(), static_cast<int>(part.size()), 0);
        auto t0 = Clock::now();
        while (ms_since(t0) < 2000 && all.size() < (8u << 20)) {
            char b[65536];
            int n = recv_some(u, b, sizeof b);
            if (n < 0)
                break;
            all.append(b, static_cast<size_t>(n));
        }
    }
    std::ofstream(out_file, std::ios::binary) << all;
    return all.size();
}

} // namespace

int main(int argc, char **argv)
{
    std::string bind_ip, stun_arg, http_file, user, pass;
    int udt_count = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--bind")
            bind_ip = argv[i + 1];
        else if (k == "--stun")
            stun_arg = argv[i + 1];
        else if (k == "--udt")
            udt_count = std::atoi(argv[i + 1]);
        else if (k == "--http")
            http_file = argv[i + 1];
        else if (k == "--user")
            user = argv[i + 1];
        else if (k == "--password")
            pass = argv[i + 1];
        else
            fail("usage");
    }
    size_t colon = stun_arg.find(':');
    if (bind_ip.empty() || colon == std::string::npos)
        fail("usage: --bind IP --stun IP:PORT [--udt N] [--http FILE]");

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me = addr(bind_ip, 0);
    if (bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0)
        fail("bind");
    socklen_t ml = sizeof me;
    getsockname(fd, reinterpret_cast<sockaddr *>(&me), &ml);

    std::string pub_ip;
    int pub_port = 0;
    stun(fd, addr(stun_arg.substr(0, colon), std::atoi(stun_arg.c_str() + colon + 1)), &pub_ip, &pub_port);
    std::printf("PEER %s %d %s %d\n", pub_ip.c_str(), pub_port, bind_ip.c_str(), ntohs(me.sin_port));
    std::fflush(stdout);

    std::string line, word, sid, cam_ip;
    int cam_port = 0;
    if (!std::getline(std::cin, line))
        fail("no CAM line");
    std::istringstream in(line);
    in >> word >> sid >> cam_ip >> cam_port;
    if (word != "CAM" || sid.empty() || cam_port <= 0)
        fail("bad CAM line: " + line);
    sockaddr_in cam = addr(cam_ip, cam_port);
    std::string syn = sid + std::string(1, '\0');
    std::string synack = syn;
    synack[0] = static_cast<char>(synack[0] + 1);

    // What reached us before we sent anything: footprints that got through.
    int footprints = 0;
    {
        char b[1024];
        sockaddr_in from{};
        int n;
        while ((n = recv_wait(fd, b, sizeof b, &from, 0)) > 0)
            footprints += std::string(b, static_cast<size_t>(n)) == syn;
    }

    auto t0 = Clock::now();
    long last_syn = -1000;
    sockaddr_in winner{};
    bool punched = false;
    while (!punched && ms_since(t0) < 10000) {
        if (ms_since(t0) - last_syn >= 200) {
            sendto(fd, syn.data(), syn.size(), 0, reinterpret_cast<sockaddr *>(&cam), sizeof cam);
            last_syn = ms_since(t0);
        }
        char b[1024];
        sockaddr_in from{};
        int n = recv_wait(fd, b, sizeof b, &from, 50);
        if (n <= 0)
            continue;
        std::string got(b, static_cast<size_t>(n));
        if (got == syn) {
            sendto(fd, synack.data(), synack.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
        } else if (got == synack) {
            sendto(fd, synack.data(), synack.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
            winner = from;
            punched = true;
        }
    }
    if (!punched)
        fail("no SYN ACK from the camera");
    std::printf("PUNCHED %s footprints %d\n", text(winner).c_str(), footprints);
    std::fflush(stdout);
    if (!udt_count && http_file.empty())
        return 0;

    // The camera answers our SYN ACK once more; what is left in the socket
    // is not UDT's to read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        char b[1024];
        sockaddr_in from{};
        while (recv_wait(fd, b, sizeof b, &from, 0) > 0) {
        }
    }
    UDT::startup();
    UDTSOCKET u = udt_rendezvous(fd, winner);
    if (udt_count) {
        size_t echoed = 0;
        for (int i = 0; i < udt_count; i++) {
            std::string msg = "ping " + std::to_string(i) + "\n";
            if (UDT::send(u, msg.data(), static_cast<int>(msg.size()), 0) != static_cast<int>(msg.size()))
                fail("send");
            std::string want = "echo " + msg;
            std::string got = recv_until(u, want.size(), 5000);
            if (got != want)
                fail("echo " + std::to_string(i) + ": got '" + got + "'");
            echoed += got.size();
        }
        std::printf("UDT %zu\n", echoed);
    }
    if (!http_file.empty())
        std::printf("HTTP %zu\n", http_session(u, user, pass, http_file));
    std::fflush(stdout);
    UDT::close(u);
    UDT::cleanup();
    return 0;
}
