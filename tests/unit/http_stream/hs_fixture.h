// The HTTP streaming server as the camera runs it, in a test of its own:
// the models with their defaults, the transmit layer and the http_server
// module on an ephemeral port, a per-test ONVIF key pair, and a small client
// over a real socket. No capture runs: live streams exist but carry no units.
//
// The event loop runs only while a test calls run_for/run_until (messages and
// configuration changes reach the module through it); the transmit thread
// serves the sessions throughout.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ds_fixture.h"

extern const char *const kRootUser;
extern const char *const kRootCredential;   // root's stored passwd text
extern const char *const kClientBoundary;

std::string md5_hex(const std::string &text);

struct HsReply {
    bool ok = false;
    int code = 0;
    std::map<std::string, std::string> headers;   // lower-case names
    std::string raw;
    std::string header(const std::string &name) const;
};

struct HsPart {
    bool ok = false;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string header(const std::string &name) const;
};

// Digest challenge parameters of a 401.
std::map<std::string, std::string> parse_challenge(const std::string &value);

class HsConn {
public:
    HsConn() = default;
    ~HsConn();
    HsConn(const HsConn &) = delete;
    HsConn &operator=(const HsConn &) = delete;

    bool open(uint16_t port);
    void close();
    bool send(const std::string &bytes);
    // The next HTTP status block.
    HsReply reply(int ms = 3000);
    // The next device part.
    HsPart part(int ms = 3000);
    // The next JSON part's text (other parts are skipped).
    std::string json(int ms = 3000);
    // The next response part's text (notifications are skipped).
    std::string response(int ms = 3000);
    bool closed_within(int ms);
    bool silent_for(int ms);

    std::string post(const std::string &path = "/stream", const std::string &extra = "") const;
    std::string authorization(const std::map<std::string, std::string> &challenge, const std::string &user,
                              const std::string &credential, const std::string &uri = "/stream",
                              const std::string &nc = "00000001") const;
    // 401, then the Digest POST: the second reply.
    HsReply login(const std::string &user = kRootUser, const std::string &credential = kRootCredential,
                  const std::string &path = "/stream");
    // A client part with a body.
    static std::string client_part(const std::string &type, const std::string &body, const std::string &extra = "");
    static std::string request_part(int seq, const std::string &method, const std::string &params_json);

    std::string buffered() const { return in_; }

private:
    bool fill(int ms);
    int fd_ = -1;
    std::string in_;
};

class HsTest : public DsTest {
protected:
    void SetUp() override;
    void TearDown() override;

    uint16_t port() const;
    // A JSON API request with `rights`: the answer's error_code; the answer
    // text into *answer.
    int api(const std::string &json, uint16_t rights = 7, std::string *answer = nullptr);
    void settle(int ms = 100) { run_for(ms); }
    // Messages of `id` received by this process since SetUp (the loop must
    // run for them to arrive).
    std::vector<std::string> messages(uint32_t id);
    void watch(uint32_t id);
    // An accepted preview (response error_code 0) on a logged-in connection.
    int start_stream(HsConn &c, const std::string &params_json, int seq = 1);
};

// JSON helpers.
std::string json_str(const std::string &json, const std::string &key);
int64_t json_int(const std::string &json, const std::string &key, int64_t dflt = -999999);
