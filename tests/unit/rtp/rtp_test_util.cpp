/*
 * Builds the byte buffers, sockets and child processes that RTP tests work with. Payloads grow in
 * steps: the NAL builders share one filler routine, concat joins their results, and make_unit puts
 * a unit header in front. UdpSock owns its descriptor from bind to destructor, and its recv_all is
 * a loop over recv. run_program and enter_private_netns call the system directly and report
 * failure through their results, leaving the reaction to the test.
 */
#include "tests/unit/rtp/rtp_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/bytes.h"

extern char **environ;

uint64_t FakeClock::now = 0;

// The header's length counts the payload alone, while desc.size counts header and payload: 100
// payload bytes give length 100 and size AVDM_UNIT_HEADER_LEN + 100. Moving the unit keeps
// desc.data valid, but the desc of a copy would still point at the bytes of its source.
TestUnit make_unit(const std::vector<uint8_t> &payload, uint64_t pts_us, uint8_t media, uint8_t frame_type)
{
    TestUnit u;
    u.bytes.resize(AVDM_UNIT_HEADER_LEN + payload.size());
    AvdmUnitHeader h{};
    h.pts = pts_us;
    h.length = (uint32_t)payload.size();
    h.media = media;
    h.frame_type = frame_type;
    avdm_unit_header_write(u.bytes.data(), &h);
    std::memcpy(u.bytes.data() + AVDM_UNIT_HEADER_LEN, payload.data(), payload.size());
    u.desc.data = u.bytes.data();
    u.desc.size = (uint32_t)u.bytes.size();
    u.desc.pts = pts_us;
    return u;
}

namespace {

// Pads v with 11, 12, ... FE and then 11 again, so the filler holds no zero byte. With header 65
// and a total of 7 the result is 00 00 00 01 65 11 12.
std::vector<uint8_t> nal_body(std::vector<uint8_t> v, uint32_t total)
{
    // Bytes 0x11.. never form 00 00 0x.
    uint8_t b = 0x11;
    while (v.size() < total) {
        v.push_back(b);
        b = (uint8_t)(b == 0xFE ? 0x11 : b + 1);
    }
    // Matters only when total is smaller than the start code and header, which are then cut short.
    v.resize(total);
    return v;
}

}  // namespace

std::vector<uint8_t> h264_nal(uint8_t header, uint32_t total)
{
    return nal_body({0, 0, 0, 1, header}, total);
}

std::vector<uint8_t> h265_nal(uint8_t h0, uint8_t h1, uint32_t total)
{
    return nal_body({0, 0, 0, 1, h0, h1}, total);
}

std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>> &parts)
{
    std::vector<uint8_t> out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// With want_port 0 the kernel picks a free port, so the real number has to be read back with
// getsockname. If the socket or the bind fails, fd is -1 and port stays 0; check fd before use.
UdpSock::UdpSock(const char *ip, uint16_t want_port)
{
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(want_port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        fd = -1;
        return;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
}

UdpSock::~UdpSock()
{
    if (fd >= 0)
        close(fd);
}

std::vector<uint8_t> UdpSock::recv(int timeout_ms, sockaddr_in *from)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
        return {};
    // Larger than any UDP payload over IPv4, so a datagram is not truncated.
    std::vector<uint8_t> buf(65536);
    sockaddr_in f{};
    socklen_t fl = sizeof f;
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&f), &fl);
    if (n < 0)
        return {};
    buf.resize((size_t)n);
    if (from)
        *from = f;
    return buf;
}

// Each round waits up to timeout_ms afresh, so the call ends only after one full silent interval.
// A datagram of zero bytes looks the same as silence and ends it too.
std::vector<std::vector<uint8_t>> UdpSock::recv_all(int timeout_ms)
{
    std::vector<std::vector<uint8_t>> all;
    for (;;) {
        auto d = recv(timeout_ms);
        if (d.empty())
            return all;
        all.push_back(std::move(d));
    }
}

bool UdpSock::send_to(const std::vector<uint8_t> &data, const char *ip, uint16_t to_port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to_port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a) == (ssize_t)data.size();
}

// Returns -1 when the pipes or the spawn fail. argv must hold at least the program name, since
// args[0] is what gets looked up in PATH.
int run_program(const std::vector<std::string> &argv, std::string *out, std::string *err)
{
    int po[2], pe[2];
    if (pipe(po) != 0 || pipe(pe) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, po[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pe[1], 2);
    posix_spawn_file_actions_addclose(&fa, po[0]);
    posix_spawn_file_actions_addclose(&fa, pe[0]);
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to drop its write ends, or the reads below would never see end of file.
    close(po[1]);
    close(pe[1]);
    if (rc != 0) {
        close(po[0]);
        close(pe[0]);
        return -1;
    }
    std::string o, e;
    pollfd p[2] = {{po[0], POLLIN, 0}, {pe[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[4096];
    // Both pipes are drained together: reading one to its end first could block a child that has
    // filled the other.
    while (open_fds > 0) {
        if (poll(p, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; i++) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP)))
                continue;
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(p[i].fd);
                // poll skips entries with a negative descriptor, so the finished pipe stays in the
                // array without waking the loop.
                p[i].fd = -1;
                open_fds--;
            } else {
                (i == 0 ? o : e).append(buf, (size_t)n);
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (out)
        *out = o;
    if (err)
        *err = e;
    // Follows the shell convention for signals: a child killed by signal 9 yields 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    return out.good();
}

// unshare moves the calling thread, and there is no way back here: a failure in a later step still
// leaves it in the new namespace. why is written on failure and must not be null.
bool enter_private_netns(std::string *why)
{
    if (unshare(CLONE_NEWNET) != 0) {
        *why = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
        return false;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    // IFF_UP is added to the flags just read, so the others keep their values.
    ifr.ifr_flags = (short)(ifr.ifr_flags | IFF_UP);
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (!ok) {
        *why = std::string("loopback could not be brought up: ") + std::strerror(errno);
        if (s >= 0)
            close(s);
        return false;
    }
    rtentry rt{};
    auto *dst = reinterpret_cast<sockaddr_in *>(&rt.rt_dst);
    auto *mask = reinterpret_cast<sockaddr_in *>(&rt.rt_genmask);
    dst->sin_family = AF_INET;
    inet_pton(AF_INET, "224.0.0.0", &dst->sin_addr);
    mask->sin_family = AF_INET;
    inet_pton(AF_INET, "240.0.0.0", &mask->sin_addr);
    char dev[] = "lo";
    rt.rt_dev = dev;
    rt.rt_flags = RTF_UP;
    ok = ioctl(s, SIOCADDRT, &rt) == 0;
    if (!ok)
        *why = std::string("no multicast route over loopback: ") + std::strerror(errno);
    close(s);
    return ok;
}
