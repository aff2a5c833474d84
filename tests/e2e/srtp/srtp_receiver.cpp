// The peer of the SRTP push: receives the device's video and audio on two
// UDP port pairs, unprotects them with Debian's libsrtp2 (the key the
// device protects with), answers its sender reports with receiver reports
// protected under the other key, and writes the H.264 it carries as an
// Annex B stream that ffprobe and ffmpeg read. Written from RFC 3711, RFC
// 3550 and RFC 6184 alone; it shares no code with the camera.
//
//   srtp_receiver --video-port P --audio-port A --seconds N --out FILE.h264
//                 [--key HEX60 --peer-key HEX60 | --plain]
//
// Prints one JSON line of counts at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <srtp2/srtp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Binds four UDP sockets, polls them until a deadline and treats each datagram by its socket
// index. RTP passes through srtp_unprotect and payload_offset, and video payloads go on to
// write_h264; RTCP is unprotected and answered on the socket it came in on. The results gather in
// one Counts, printed as JSON after the loop. The two SRTP sessions exist only without --plain, so
// that flag guards each crypto call in the loop. One thread does it all over one shared packet
// buffer.
struct Counts {
    long video_rtp = 0, audio_rtp = 0, rtp_fail = 0, rtcp = 0, rtcp_fail = 0, rr_sent = 0, nal_units = 0;
    long late_video = 0;   // video packets in the last quarter of the run
    long bytes = 0;
    uint32_t video_ssrc = 0, audio_ssrc = 0;
    int video_pt = -1, audio_pt = -1;
};

// Monotonic time, so setting the wall clock during a run moves neither the deadline nor the late
// mark.
long mono_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

int udp_bind(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons((uint16_t)port);
    // 4 << 20 is 4 MiB: bursts can wait in the kernel while the loop handles another socket. The
    // kernel may cap the request.
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        std::perror("bind");
        std::exit(2);
    }
    return fd;
}

bool parse_key(const char *hex, uint8_t out[30])
{
    // 60 hex digits make 30 bytes, for this cipher a 16-byte master key followed by a 14-byte
    // salt. A null pointer means the option was not given.
    if (!hex || std::strlen(hex) != 60)
        return false;
    for (int i = 0; i < 30; i++) {
        unsigned v;
        if (std::sscanf(hex + 2 * i, "%2x", &v) != 1)
            return false;
        out[i] = (uint8_t)v;
    }
    return true;
}

srtp_t make_session(const uint8_t key[30], bool outbound)
{
    // The policy takes a non-const key pointer, hence the copy. srtp_create derives its session
    // keys before it returns, so a local array lives long enough.
    uint8_t k[30];
    std::memcpy(k, key, 30);
    srtp_policy_t p;
    std::memset(&p, 0, sizeof p);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
    // A wildcard matches whatever SSRC turns up, so the sender's SSRCs need not be known
    // beforehand and one inbound session serves both video and audio.
    p.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    p.key = k;
    // RTP replay window in packets: late packets within it still pass, while duplicates and older
    // ones fail to unprotect and end up in rtp_fail.
    p.window_size = 1024;
    srtp_t s = nullptr;
    if (srtp_create(&s, &p) != srtp_err_status_ok) {
        std::fprintf(stderr, "srtp_create failed\n");
        std::exit(2);
    }
    return s;
}

// RFC 6184 depacketising into Annex B: single NAL units, STAP-A, FU-A.
void write_h264(FILE *out, const uint8_t *p, int n, Counts *c)
{
    static const uint8_t start[4] = {0, 0, 0, 1};
    if (n < 1)
        return;
    // The low five bits select the packet form; types not handled below write nothing.
    int type = p[0] & 0x1f;
    if (type >= 1 && type <= 23) {
        std::fwrite(start, 1, 4, out);
        std::fwrite(p, 1, (size_t)n, out);
        c->nal_units++;
    } else if (type == 24) {
        // Each unit follows a 16-bit big-endian length: 00 05 means the next five bytes are one
        // unit. A zero length or one running past the packet ends the walk, and units already
        // written stay.
        int i = 1;
        while (i + 2 <= n) {
            int len = (p[i] << 8) | p[i + 1];
            i += 2;
            if (len == 0 || i + len > n)
                break;
            std::fwrite(start, 1, 4, out);
            std::fwrite(p + i, 1, (size_t)len, out);
            c->nal_units++;
            i += len;
        }
    } else if (type == 28 && n >= 2) {
        // Only the fragment with the start bit writes a start code and a rebuilt NAL header: 7c 85
        // gives 0x60 | 0x05 = 0x65. Later fragments just append their bytes, in order of arrival.
        if (p[1] & 0x80) {
            uint8_t hdr = (uint8_t)((p[0] & 0xe0) | (p[1] & 0x1f));
            std::fwrite(start, 1, 4, out);
            std::fwrite(&hdr, 1, 1, out);
            c->nal_units++;
        }
        std::fwrite(p + 2, 1, (size_t)(n - 2), out);
    }
}

// Offset of the payload of an RTP packet, or -1.
int payload_offset(const uint8_t *p, int n)
{
    if (n < 12 || (p[0] >> 6) != 2)
        return -1;
    // Twelve fixed bytes plus four for each CSRC: a first byte of 0x82 gives 12 + 8 = 20.
    int off = 12 + 4 * (p[0] & 0x0f);
    if (p[0] & 0x10) {
        if (off + 4 > n)
            return -1;
        // The extension length counts 32-bit words without its own four-byte header: length 2 at
        // offset 12 moves the payload to 12 + 4 + 8 = 24.
        off += 4 + 4 * ((p[off + 2] << 8) | p[off + 3]);
    }
    // The last byte of a padded packet is the number of padding bytes, itself included. Header and
    // padding must fit together, so the payload length main computes cannot go below zero.
    int pad = (p[0] & 0x20) ? p[n - 1] : 0;
    return off + pad <= n ? off : -1;
}

}  // namespace

int main(int argc, char **argv)
{
    int vport = 0, aport = 0, seconds = 5;
    const char *out_path = nullptr, *key_hex = nullptr, *peer_hex = nullptr;
    bool plain = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Steps i past the value, so the loop does not take it for an option.
        auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--video-port")
            vport = std::atoi(next());
        else if (a == "--audio-port")
            aport = std::atoi(next());
        else if (a == "--seconds")
            seconds = std::atoi(next());
        else if (a == "--out")
            out_path = next();
        else if (a == "--key")
            key_hex = next();
        else if (a == "--peer-key")
            peer_hex = next();
        else if (a == "--plain")
            plain = true;
    }
    uint8_t key[30], peer_key[30];
    if (!vport || !aport || !out_path || (!plain && (!parse_key(key_hex, key) || !parse_key(peer_hex, peer_key)))) {
        std::fprintf(stderr, "usage: srtp_receiver --video-port P --audio-port A --seconds N --out FILE "
                             "[--key HEX60 --peer-key HEX60 | --plain]\n");
        return 64;
    }
    srtp_t rx = nullptr, tx = nullptr;
    if (!plain) {
        if (srtp_init() != srtp_err_status_ok)
            return 2;
        rx = make_session(key, false);
        tx = make_session(peer_key, true);
    }
    FILE *out = std::fopen(out_path, "wb");
    if (!out)
        return 2;
    // The order carries meaning: 0 video RTP, 1 video RTCP, 2 audio RTP, 3 audio RTCP. The tests
    // on i below depend on it.
    int fds[4] = {udp_bind(vport), udp_bind(vport + 1), udp_bind(aport), udp_bind(aport + 1)};
    Counts c;
    const uint32_t my_ssrc = 0x5eed1234;
    // 750 ms per second of run marks three quarters: with 8 seconds, late is t0 + 6000 and end is
    // t0 + 8000.
    const long t0 = mono_ms(), end = t0 + seconds * 1000L, late = t0 + seconds * 750L;
    uint8_t buf[9000];
    for (long now = mono_ms(); now < end; now = mono_ms()) {
        struct pollfd pf[4];
        for (int i = 0; i < 4; i++)
            pf[i] = {fds[i], POLLIN, 0};
        // The time-out is what remains of the run, so a silent sender cannot hold the loop past
        // the deadline.
        if (poll(pf, 4, (int)(end - now)) <= 0)
            continue;
        for (int i = 0; i < 4; i++) {
            if (!(pf[i].revents & POLLIN))
                continue;
            struct sockaddr_in from = {};
            socklen_t flen = sizeof from;
            int n = (int)recvfrom(fds[i], buf, sizeof buf - 64, 0, (struct sockaddr *)&from, &flen);
            if (n <= 0)
                continue;
            if (i == 0 || i == 2) {
                // Works in place and shortens n by the authentication tag, so the parsing below
                // sees a plain RTP packet.
                if (!plain && srtp_unprotect(rx, buf, &n) != srtp_err_status_ok) {
                    c.rtp_fail++;
                    continue;
                }
                int off = payload_offset(buf, n);
                if (off < 0) {
                    c.rtp_fail++;
                    continue;
                }
                uint32_t ssrc;
                std::memcpy(&ssrc, buf + 8, 4);
                ssrc = ntohl(ssrc);
                if (i == 0) {
                    c.video_rtp++;
                    c.video_ssrc = ssrc;
                    c.video_pt = buf[1] & 0x7f;
                    c.bytes += n - off;
                    if (mono_ms() >= late)
                        c.late_video++;
                    write_h264(out, buf + off, n - off - ((buf[0] & 0x20) ? buf[n - 1] : 0), &c);
                } else {
                    c.audio_rtp++;
                    c.audio_ssrc = ssrc;
                    c.audio_pt = buf[1] & 0x7f;
                }
            } else {
                if (!plain && srtp_unprotect_rtcp(rx, buf, &n) != srtp_err_status_ok) {
                    c.rtcp_fail++;
                    continue;
                }
                c.rtcp++;
                // A receiver report without blocks back to where the report
                // came from: the device takes RTCP as the sign of a live peer.
                uint8_t rr[64] = {0x80, 201, 0, 1};
                uint32_t s = htonl(my_ssrc);
                std::memcpy(rr + 4, &s, 4);
                // Header and SSRC make 8 bytes, matching the length field of 1 (32-bit words less
                // one). srtp_protect_rtcp appends its trailer in place and raises m, hence the
                // larger array.
                int m = 8;
                if (!plain && srtp_protect_rtcp(tx, rr, &m) != srtp_err_status_ok)
                    continue;
                if (sendto(fds[i], rr, (size_t)m, 0, (struct sockaddr *)&from, flen) == m)
                    c.rr_sent++;
            }
        }
    }
    // Closing first flushes the stream, so whoever waits for the JSON line can already read the
    // video.
    std::fclose(out);
    std::printf("{\"video_rtp\":%ld,\"audio_rtp\":%ld,\"rtp_fail\":%ld,\"rtcp\":%ld,\"rtcp_fail\":%ld,"
                "\"rr_sent\":%ld,\"nal_units\":%ld,\"late_video\":%ld,\"bytes\":%ld,\"video_ssrc\":%u,"
                "\"audio_ssrc\":%u,\"video_pt\":%d,\"audio_pt\":%d}\n",
                c.video_rtp, c.audio_rtp, c.rtp_fail, c.rtcp, c.rtcp_fail, c.rr_sent, c.nal_units, c.late_video,
                c.bytes, c.video_ssrc, c.audio_ssrc, c.video_pt, c.audio_pt);
    if (rx)
        srtp_dealloc(rx);
    if (tx)
        srtp_dealloc(tx);
    return 0;
}
