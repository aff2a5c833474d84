// The floor of the RTSP benchmark: the least a server can do per reader and
// frame. It answers the readers' DESCRIBE, SETUP and PLAY just enough and
// then, on one thread, sends each playing reader every frame with one
// sendmsg: the frame's 7 RTP packets over TCP interleaved (and the audio
// packets due since the last frame, for readers that set up audio). The
// bytes are made up (the same for every reader), the rate is the camera's.
//
//   orva-rtsp-floor PORT KBIT_S FPS
//
// For like-for-like checks against the camera, in the environment:
// ORVA_FLOOR_IOVECS=split sends each packet as two iovecs (its 4-byte
// interleave header and 12-byte RTP header, then its payload), as the
// camera does, rather than the whole write as one; ORVA_FLOOR_NAGLE=1
// leaves TCP_NODELAY off, as the camera does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct Client {
    int fd;
    std::string in;
    bool playing = false;
    bool audio = false;
};

uint64_t now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

std::string header(const std::string &req, const char *name)
{
    std::string low = req;
    for (char &c : low)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string key = std::string("\r\n") + name + ":";
    size_t p = low.find(key);
    if (p == std::string::npos)
        return "";
    p += key.size();
    size_t e = req.find("\r\n", p);
    std::string v = req.substr(p, e - p);
    while (!v.empty() && v[0] == ' ')
        v.erase(0, 1);
    return v;
}

void answer(Client &c, const std::string &req)
{
    std::string method = req.substr(0, req.find(' '));
    size_t us = req.find(' ') + 1;
    std::string url = req.substr(us, req.find(' ', us) - us);
    std::string out = "RTSP/1.0 200 OK\r\nCSeq: " + header(req, "cseq") + "\r\n";
    if (method == "DESCRIBE") {
        std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=floor\r\nt=0 0\r\n"
                          "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n"
                          "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:track2\r\n";
        std::string base = url;
        if (base.empty() || base.back() != '/')
            base += '/';
        out += "Content-Base: " + base + "\r\nContent-Type: application/sdp\r\nContent-Length: " +
               std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    } else if (method == "SETUP") {
        if (url.find("track2") != std::string::npos)
            c.audio = true;
        out += "Transport: " + header(req, "transport") + "\r\nSession: 12345678;timeout=60\r\n\r\n";
    } else {
        if (method == "PLAY")
            c.playing = true;
        out += "Session: 12345678\r\n\r\n";
    }
    (void)!write(c.fd, out.data(), out.size());
}

// One interleaved RTP packet: '$', channel, length, then the RTP header and
// `payload` bytes whose first is `nal`.
void packet(std::vector<uint8_t> &buf, uint8_t channel, uint8_t pt, bool marker, uint16_t seq, uint32_t ts,
            uint8_t nal, size_t payload)
{
    const size_t len = 12 + payload;
    buf.push_back('$');
    buf.push_back(channel);
    buf.push_back(static_cast<uint8_t>(len >> 8));
    buf.push_back(static_cast<uint8_t>(len));
    uint8_t h[12] = {0x80, static_cast<uint8_t>(pt | (marker ? 0x80 : 0)), static_cast<uint8_t>(seq >> 8),
                     static_cast<uint8_t>(seq), static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
                     static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts), 0x11, 0x22, 0x33, 0x44};
    buf.insert(buf.end(), h, h + 12);
    buf.push_back(nal);
    buf.insert(buf.end(), payload - 1, 0xAB);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: orva-rtsp-floor PORT KBIT_S FPS\n");
        return 2;
    }
    const int port = atoi(argv[1]), kbps = atoi(argv[2]), fps = atoi(argv[3]);
    if (port <= 0 || kbps <= 0 || fps <= 0)
        return 2;
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(ls, 256) != 0) {
        perror("listen");
        return 1;
    }
    const char *iov_env = getenv("ORVA_FLOOR_IOVECS");
    const bool split = iov_env && strcmp(iov_env, "split") == 0;
    const char *nagle_env = getenv("ORVA_FLOOR_NAGLE");
    const bool nagle = nagle_env && strcmp(nagle_env, "1") == 0;
    printf("ready\n");
    fflush(stdout);

    const size_t frame_bytes = static_cast<size_t>(kbps) * 1000 / 8 / static_cast<size_t>(fps);
    const uint64_t period = 1000000u / static_cast<uint64_t>(fps);
    std::vector<Client> clients;
    std::vector<uint8_t> video, with_audio;
    std::vector<iovec> vio, aio;
    uint64_t next = now_us() + period, frame = 0;
    uint16_t vseq = 0, aseq = 0;
    double audio_due = 0;
    for (;;) {
        std::vector<pollfd> pf;
        pf.push_back({ls, POLLIN, 0});
        for (const Client &c : clients)
            pf.push_back({c.fd, POLLIN, 0});
        const uint64_t t = now_us();
        int wait_ms = next > t ? static_cast<int>((next - t + 999) / 1000) : 0;
        poll(pf.data(), pf.size(), wait_ms);
        if (pf[0].revents & POLLIN) {
            int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                if (!nagle)
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                clients.push_back({fd, "", false, false});
            }
        }
        for (size_t i = 1; i < pf.size(); i++) {
            if (!(pf[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            Client &c = clients[i - 1];
            char b[4096];
            ssize_t n = read(c.fd, b, sizeof b);
            if (n <= 0) {
                if (n < 0 && errno == EAGAIN)
                    continue;
                close(c.fd);
                c.fd = -1;
                continue;
            }
            c.in.append(b, static_cast<size_t>(n));
            for (size_t e; (e = c.in.find("\r\n\r\n")) != std::string::npos;) {
                std::string req = c.in.substr(0, e + 4);
                c.in.erase(0, e + 4);
                if (req[0] != '$')
                    answer(c, req);
            }
            if (c.in.size() > 65536)
                c.in.clear();   // receiver reports and the like: nothing to keep
        }
        std::erase_if(clients, [](const Client &c) { return c.fd < 0; });
        if (now_us() < next)
            continue;
        next += period;
        // The frame: 7 packets, a key frame (SPS first) every two seconds.
        const bool key = frame % static_cast<uint64_t>(2 * fps) == 0;
        const uint32_t ts = static_cast<uint32_t>(frame * 90000u / static_cast<uint64_t>(fps));
        video.clear();
        for (int p = 0; p < 7; p++)
            packet(video, 0, 96, p == 6, vseq++, ts, p == 0 && key ? 7 : (key ? 5 : 1), frame_bytes / 7);
        with_audio = video;
        audio_due += 25.0 / fps;   // 40 ms packets
        for (; audio_due >= 1; audio_due -= 1, aseq++)
            packet(with_audio, 2, 8, true, aseq, static_cast<uint32_t>(aseq) * 320u, 0xD5, 320);
        frame++;
        // The iovecs of each write: the whole of it, or two per packet.
        auto iovecs = [split](std::vector<uint8_t> &b, std::vector<iovec> &v) {
            v.clear();
            if (!split) {
                v.push_back({b.data(), b.size()});
                return;
            }
            for (size_t off = 0; off + 16 <= b.size();) {
                const size_t len = 4 + (static_cast<size_t>(b[off + 2]) << 8 | b[off + 3]);
                v.push_back({b.data() + off, 16});
                v.push_back({b.data() + off + 16, len - 16});
                off += len;
            }
        };
        iovecs(video, vio);
        iovecs(with_audio, aio);
        for (Client &c : clients) {
            if (!c.playing)
                continue;
            std::vector<iovec> &v = c.audio ? aio : vio;
            msghdr m{};
            m.msg_iov = v.data();
            m.msg_iovlen = v.size();
            (void)sendmsg(c.fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
    }
}
