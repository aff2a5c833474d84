#include "rtsp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "core/sslapi/sslapi.h"
#include "media/media/md5.h"

// The fixture's viewer account.
extern const char *const kViewerUser;
extern const char *const kViewerPass;

namespace {

// Steady clock, so a change of the system time cannot stretch or cut a timeout.
uint64_t mono_ms()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    return s;
}

} // namespace

// Names are stored in lower case, so the lookup ignores case. A missing header and an empty one
// both give "". A header sent several times comes back as one text, its values parted by newlines.
std::string RtspReply::header(const std::string &name) const
{
    auto it = headers.find(lower(name));
    return it == headers.end() ? "" : it->second;
}

RtspConn::~RtspConn()
{
    close();
}

// The form for tests that are not about authentication. The credentials are set last because the
// other open() clears them.
bool RtspConn::open(uint16_t p, int rcvbuf)
{
    if (!open(p, kViewerIp, rcvbuf))
        return false;
    auth_line = "Authorization: Basic " + rtsp_test_base64(std::string(kViewerUser) + ":" + kViewerPass) + "\r\n";
    return true;
}

bool RtspConn::open(uint16_t p, const std::string &src, int rcvbuf)
{
    close();
    auth_line.clear();
    port = p;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    // Set before connect, since the window offered to the server is settled during the handshake.
    if (rcvbuf > 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // Binding to src decides which address the server sees. The port stays 0, so the system picks
    // a free one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, src.c_str(), &a.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return false;
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_port = htons(p);
    inet_pton(AF_INET, "127.0.0.1", &d.sin_addr);
    return connect(fd_, reinterpret_cast<sockaddr *>(&d), sizeof d) == 0;
}

// Can be called repeatedly. Leftover bytes and frames go too, so a new connection does not read
// the old one's data.
void RtspConn::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    in_.clear();
    frames_.clear();
}

bool RtspConn::send(const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        // May take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed
        // by the server into a false result instead of a signal that ends the test program.
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += (size_t)n;
    }
    return true;
}

// Appends what one read delivers. A timeout, an error and a closed connection all return false
// alike.
bool RtspConn::fill(int ms)
{
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0)
        return false;
    in_.append(buf, (size_t)n);
    return true;
}

RtspReply RtspConn::reply(int ms)
{
    RtspReply r;
    // The deadline is fixed once, so data trickling in cannot prolong the wait.
    uint64_t end = mono_ms() + (uint64_t)ms;
    for (;;) {
        // Interleaved frames ahead of the answer are set aside.
        while (!in_.empty() && in_[0] == '$') {
            if (in_.size() < 4)
                break;
            // Big-endian length without the 4-byte header: 0x05 0xDC is 5 * 256 + 220 = 1500, so
            // the frame takes 1504 bytes. The casts keep bytes above 127 from turning negative.
            size_t n = ((uint8_t)in_[2] << 8) | (uint8_t)in_[3];
            if (in_.size() < 4 + n)
                break;
            frames_.push_back({(uint8_t)in_[1], in_.substr(4, n)});
            in_.erase(0, 4 + n);
        }
        size_t he = in_.find("\r\n\r\n");
        // A leading $ here means a frame still incomplete; its payload could contain a blank line
        // by chance and must not be taken for a head.
        if (!in_.empty() && in_[0] != '$' && he != std::string::npos) {
            std::string head = in_.substr(0, he);
            size_t cl = 0;
            size_t pos = 0;
            bool first = true;
            while (pos <= head.size()) {
                size_t e = head.find("\r\n", pos);
                std::string line = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
                if (first) {
                    r.status = line;
                    // In "RTSP/1.0 200 OK" the code starts at offset 9 and ends at 12.
                    if (line.size() >= 12)
                        r.code = std::atoi(line.c_str() + 9);
                    first = false;
                } else {
                    r.lines.push_back(line);
                    size_t c = line.find(':');
                    if (c != std::string::npos) {
                        std::string v = line.substr(c + 1);
                        v.erase(0, v.find_first_not_of(' '));
                        std::string k = lower(line.substr(0, c));
                        if (r.headers.count(k))
                            r.headers[k] += "\n" + v;
                        else
                            r.headers[k] = v;
                    }
                }
                if (e == std::string::npos)
                    break;
                pos = e + 2;
            }
            // Without the header this is 0, and the answer ends at the blank line.
            cl = (size_t)std::atol(r.header("content-length").c_str());
            if (in_.size() >= he + 4 + cl) {
                r.body = in_.substr(he + 4, cl);
                r.raw = in_.substr(0, he + 4 + cl);
                in_.erase(0, he + 4 + cl);
                r.ok = true;
                return r;
            }
            // The body is still incomplete and the head will be parsed again, so the partial
            // result must go, or its headers would be added twice.
            r = RtspReply{};
        }
        uint64_t now = mono_ms();
        if (now >= end || !fill((int)(end - now)))
            return r;
    }
}

bool RtspConn::frame(RtspFrame *out, int ms)
{
    uint64_t end = mono_ms() + (uint64_t)ms;
    for (;;) {
        // Queued frames arrived before anything still in in_, so they go out first.
        if (!frames_.empty()) {
            *out = frames_.front();
            frames_.erase(frames_.begin());
            return true;
        }
        if (in_.size() >= 4 && in_[0] == '$') {
            size_t n = ((uint8_t)in_[2] << 8) | (uint8_t)in_[3];
            if (in_.size() >= 4 + n) {
                out->channel = (uint8_t)in_[1];
                out->data = in_.substr(4, n);
                in_.erase(0, 4 + n);
                return true;
            }
        } else if (!in_.empty() && in_[0] != '$') {
            // An answer in the way (keep-alive): skip it whole.
            RtspReply r = reply(ms);
            if (!r.ok)
                return false;
            continue;
        }
        uint64_t now = mono_ms();
        if (now >= end || !fill((int)(end - now)))
            return false;
    }
}

// Reads and drops whatever arrives until the peer closes, so nothing received here is left for
// reply() or frame(). A read error counts as closed.
bool RtspConn::closed_within(int ms)
{
    uint64_t end = mono_ms() + (uint64_t)ms;
    for (;;) {
        uint64_t now = mono_ms();
        if (now >= end)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, (int)(end - now)) <= 0)
            continue;
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return true;
    }
}

// Unread bytes in in_ already count as noise, and so does a close by the peer, which makes poll()
// report the socket. Frames queued earlier are not considered.
bool RtspConn::silent_for(int ms)
{
    if (!in_.empty())
        return false;
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
}

std::string RtspConn::url(const std::string &path) const
{
    return "rtsp://127.0.0.1:" + std::to_string(port) + path;
}

// The session id goes with every method except OPTIONS and DESCRIBE, so a second SETUP joins the
// session of the first. auth_line and extra must each end in their own line break; the last one
// here closes the head.
std::string RtspConn::request(const std::string &method, const std::string &u, const std::string &extra)
{
    std::string r = method + " " + u + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\n";
    if (!session.empty() && method != "SETUP" && method != "OPTIONS" && method != "DESCRIBE")
        r += "Session: " + session + "\r\n";
    else if (!session.empty() && method == "SETUP")
        r += "Session: " + session + "\r\n";
    return r + auth_line + extra + "\r\n";
}

RtspReply RtspConn::call(const std::string &method, const std::string &u, const std::string &extra, int ms)
{
    if (!send(request(method, u, extra)))
        return {};
    RtspReply r = reply(ms);
    if (r.ok && method == "SETUP" && r.code == 200) {
        std::string s = r.header("session");
        // Keeps the id without its parameters: "1234;timeout=60" becomes "1234".
        session = s.substr(0, s.find(';'));
    }
    return r;
}

std::string rtsp_test_md5_hex(const std::string &text)
{
    Md5Context c;
    uint8_t d[MD5_DIGEST_SIZE];
    md5_init(&c);
    md5_update(&c, text.data(), text.size());
    md5_final(d, &c);
    char hex[MD5_HEX_SIZE];
    util_digest_to_hex(d, hex);
    return hex;
}

// The digest without qop, worked out apart from the server's code: hash the account, hash method
// and URI, then hash both around the nonce.
std::string rtsp_test_digest(const std::string &user, const std::string &realm, const std::string &pass,
                             const std::string &nonce, const std::string &method, const std::string &uri)
{
    std::string ha1 = rtsp_test_md5_hex(user + ":" + realm + ":" + pass);
    std::string ha2 = rtsp_test_md5_hex(method + ":" + uri);
    return rtsp_test_md5_hex(ha1 + ":" + nonce + ":" + ha2);
}

// Returns the first quoted value whose name ends in `name`; "nonce" would also stop at cnonce.
std::string rtsp_test_param(const std::string &header, const std::string &name)
{
    size_t p = header.find(name + "=\"");
    if (p == std::string::npos)
        return "";
    p += name.size() + 2;
    return header.substr(p, header.find('"', p) - p);
}

std::string rtsp_test_base64(const std::string &text)
{
    // Room for the padded text and its terminator: 4 characters need 8 + 1, and the formula gives
    // 12.
    std::vector<char> out(4 * (text.size() + 2) / 3 + 4);
    ztssl_base64_encode_buf(reinterpret_cast<const unsigned char *>(text.data()), text.size(), out.data());
    return out.data();
}
