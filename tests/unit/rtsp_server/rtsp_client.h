// A small RTSP client over a plain socket for the server tests: raw bytes
// out, whole answers (status, headers, body) and interleaved frames in.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct RtspReply {
    bool ok = false;          // a whole answer arrived
    int code = 0;
    std::string status;       // the status line
    std::map<std::string, std::string> headers;   // lower-case names
    std::vector<std::string> lines;               // header lines as sent
    std::string body;
    std::string raw;
    std::string header(const std::string &name) const;
};

struct RtspFrame {
    uint8_t channel = 0;
    std::string data;
};

// A viewer on loopback that is not the device's own (SRTP) client.
inline constexpr const char *kViewerIp = "127.0.0.4";

class RtspConn {
public:
    RtspConn() = default;
    ~RtspConn();
    RtspConn(const RtspConn &) = delete;
    RtspConn &operator=(const RtspConn &) = delete;

    // An ordinary viewer: connects from kViewerIp and sends the fixture's
    // viewer account (Basic) with every request.
    bool open(uint16_t port, int rcvbuf = 0);
    // Connects from `src` without credentials (127.0.0.1, the device's own
    // client, is not asked to authenticate but must name an SRTP push).
    bool open(uint16_t port, const std::string &src, int rcvbuf = 0);
    void close();
    bool send(const std::string &bytes);
    // The next answer; interleaved frames before it are kept for frame().
    RtspReply reply(int ms = 3000);
    // The next interleaved frame.
    bool frame(RtspFrame *out, int ms = 3000);
    // True when the server closes the connection within `ms` (data before
    // the end is dropped).
    bool closed_within(int ms);
    // Nothing at all arrives within `ms`.
    bool silent_for(int ms);
    int fd() const { return fd_; }

    // Request helpers: the request line, CSeq (counted), the extra lines.
    std::string request(const std::string &method, const std::string &url, const std::string &extra = "");
    RtspReply call(const std::string &method, const std::string &url, const std::string &extra = "", int ms = 3000);

    std::string url(const std::string &path) const;
    std::string session;      // set from a SETUP answer by call()
    std::string auth_line;    // sent with every request when set
    uint32_t cseq = 0;
    uint16_t port = 0;

private:
    bool fill(int ms);
    int fd_ = -1;
    std::string in_;
    std::vector<RtspFrame> frames_;
};

// RFC 2617 digest without qop.
std::string rtsp_test_md5_hex(const std::string &text);
std::string rtsp_test_digest(const std::string &user, const std::string &realm, const std::string &pass,
                             const std::string &nonce, const std::string &method, const std::string &uri);
// The value of a parameter in a WWW-Authenticate Digest header.
std::string rtsp_test_param(const std::string &header, const std::string &name);
std::string rtsp_test_base64(const std::string &text);
