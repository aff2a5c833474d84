/*
 * Runs the HTTP server inside the test process on a data store and file root prepared for each
 * test, and talks to it over a loopback socket. SetUp fills the root, registers the models, loads
 * the defaults and starts the server on a port the kernel picks; a test then asks for that port,
 * connects, logs in by digest and exchanges multipart JSON. The client collects received bytes in
 * one buffer, from which replies and parts are cut once complete, so what follows a reply is kept
 * for the next call. Recorded messages, watched ids and the key directory are globals shared by
 * the tests of the binary.
 */
#include "hs_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <json-c/json.h>

#include "app/models.h"
#include "core/datastore/ds_config.h"
#include "core/datastore/ds_request.h"
#include "core/flash/flash.h"
#include "core/models/models.h"
#include "media/media/md5.h"
#include "media/media_modules.h"
#include "network/network_models.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "streaming/http/http_server.h"
#include "streaming/trans/stream_limits.h"

const char *const kRootUser = "admin";
const char *const kRootCredential = "5C081A0CFCE95070CF900CAB71F7DC2DA940A26F6DF0CB54C694093C309662BF";
// Used unchanged both in the Content-Type header and as the line that opens a part; no further
// dashes are put in front of it.
const char *const kClientBoundary = "--client-stream-boundary--";

namespace {

// Guards g_msgs, so that a handler may record while a test reads.
std::mutex g_msg_lock;
std::map<uint32_t, std::vector<std::string>> g_msgs;

// Copies exactly len bytes, so payloads with zero bytes are kept whole.
int record_msg(uint32_t id, const void *data, uint32_t len)
{
    std::lock_guard<std::mutex> l(g_msg_lock);
    g_msgs[id].emplace_back(static_cast<const char *>(data), len);
    return 0;
}

// Ids for which TearDown has to detach record_msg again.
std::vector<uint32_t> g_watched;

std::string lower(std::string s)
{
    for (auto &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

// from must point just past the first line. Names are stored in lower case and values lose their
// leading spaces, so "Content-Length: 12" becomes content-length with 12. A repeated name keeps
// its last value, and lines without a colon are skipped.
void parse_headers(const std::string &block, size_t from, std::map<std::string, std::string> *out)
{
    size_t p = from;
    while (p < block.size()) {
        // A line end right at p is the empty line that closes the headers; the body behind it must
        // not be parsed.
        size_t e = block.find("\r\n", p);
        if (e == std::string::npos || e == p)
            break;
        std::string line = block.substr(p, e - p);
        size_t c = line.find(':');
        if (c != std::string::npos) {
            std::string v = line.substr(c + 1);
            while (!v.empty() && v.front() == ' ')
                v.erase(0, 1);
            (*out)[lower(line.substr(0, c))] = v;
        }
        p = e + 2;
    }
}

// A key pair made once per test binary; each test's root gets a copy.
std::string g_key_dir;
void make_keys()
{
    if (!g_key_dir.empty())
        return;
    char tmpl[] = "/tmp/orva-hs-keys-XXXXXX";
    if (!mkdtemp(tmpl))
        return;
    g_key_dir = tmpl;
    // The first command is tried with -traditional and repeated without it for an openssl that
    // rejects the option. The status tested below is that of the last command, which writes the
    // public key and fails if there is no private one.
    std::string cmd = "openssl genrsa -traditional -out " + g_key_dir + "/private_key.pem 1024 2>/dev/null || openssl genrsa -out " +
                      g_key_dir + "/private_key.pem 1024 2>/dev/null; openssl rsa -in " + g_key_dir +
                      "/private_key.pem -pubout -out " + g_key_dir + "/public_key.pem 2>/dev/null";
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "key generation failed\n");
    std::atexit([] { std::filesystem::remove_all(g_key_dir); });
}

// Returns the first controller of the named module, or null if the module is not registered or has
// no controller.
ds_module_ctrl *find_ctrl(const char *name)
{
    list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
        if (std::strcmp(m->name, name) != 0)
            continue;
        list_for_each_entry(c, &m->ctrls, ds_module_ctrl, link) return c;
    }
    return nullptr;
}

// Searches depth first, but an object's own members come before its children: for x in
// {"a":{"x":1},"x":2} it finds 2. The result still belongs to the document, so it must be used
// before the root is released.
json_object *find_key(json_object *o, const std::string &key)
{
    if (o && json_object_is_type(o, json_type_array)) {
        for (size_t i = 0; i < json_object_array_length(o); i++)
            if (json_object *r = find_key(json_object_array_get_idx(o, i), key))
                return r;
        return nullptr;
    }
    if (!o || !json_object_is_type(o, json_type_object))
        return nullptr;
    json_object *v = nullptr;
    if (json_object_object_get_ex(o, key.c_str(), &v))
        return v;
    json_object_object_foreach(o, k, val)
    {
        (void)k;
        if (json_object *r = find_key(val, key))
            return r;
    }
    return nullptr;
}

} // namespace

std::string md5_hex(const std::string &text)
{
    Md5Context c;
    uint8_t d[16];
    md5_init(&c);
    md5_update(&c, text.data(), text.size());
    md5_final(d, &c);
    // Two digits for each of the 16 digest bytes and the terminator.
    char hex[33];
    util_digest_to_hex(d, hex);
    return hex;
}

// The map holds lower-case names, so the name asked for is lowered too. A missing header looks the
// same as an empty one.
std::string HsReply::header(const std::string &name) const
{
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

std::string HsPart::header(const std::string &name) const
{
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

// Skips the scheme word up to the first space, then reads key=value pairs. Quoted values may
// contain commas: Digest realm="a, b",nc=1 gives realm as a, b and nc as 1. Without a space the
// map stays empty.
std::map<std::string, std::string> parse_challenge(const std::string &value)
{
    std::map<std::string, std::string> out;
    size_t p = value.find(' ');
    while (p != std::string::npos && p < value.size()) {
        while (p < value.size() && (value[p] == ' ' || value[p] == ','))
            p++;
        size_t eq = value.find('=', p);
        if (eq == std::string::npos)
            break;
        std::string k = value.substr(p, eq - p);
        if (eq + 1 < value.size() && value[eq + 1] == '"') {
            size_t q = value.find('"', eq + 2);
            out[k] = value.substr(eq + 2, q - eq - 2);
            // An unclosed quote takes the rest of the text as its value and ends the loop.
            p = q == std::string::npos ? q : q + 1;
        } else {
            size_t c = value.find(',', eq);
            out[k] = value.substr(eq + 1, c == std::string::npos ? std::string::npos : c - eq - 1);
            p = c;
        }
    }
    return out;
}

std::string json_str(const std::string &json, const std::string &key)
{
    json_object *o = json_tokener_parse(json.c_str());
    json_object *v = find_key(o, key);
    // The text is copied before the document that owns it is released. Text that does not parse, a
    // missing key and a value that is not a string all give an empty result.
    std::string r = v && json_object_is_type(v, json_type_string) ? json_object_get_string(v) : "";
    json_object_put(o);
    return r;
}

int64_t json_int(const std::string &json, const std::string &key, int64_t dflt)
{
    json_object *o = json_tokener_parse(json.c_str());
    json_object *v = find_key(o, key);
    int64_t r = dflt;
    // Numbers sent as strings are accepted as well; a string that is not a number yields 0, not
    // dflt.
    if (v && (json_object_is_type(v, json_type_int) || json_object_is_type(v, json_type_string)))
        r = json_object_get_int64(v);
    json_object_put(o);
    return r;
}

// ---------------------------------------------------------------- client

HsConn::~HsConn() { close(); }

// Closes any earlier connection first, so one object can be used for several connections in turn.
bool HsConn::open(uint16_t port)
{
    close();
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd_ >= 0 && connect(fd_, (sockaddr *)&a, sizeof a) == 0;
}

void HsConn::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    // Bytes left from the old connection must not be taken for the start of the next reply.
    in_.clear();
}

bool HsConn::send(const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // The kernel may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a
        // connection closed by the server into an error return; the signal would end the test
        // process.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

// Waits for one chunk and appends it to in_. A timeout, an error and a close by the server all
// return false and cannot be told apart here.
bool HsConn::fill(int ms)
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

// Takes one response head off the buffer and leaves what follows it there. On timeout or close the
// reply comes back with ok unset.
HsReply HsConn::reply(int ms)
{
    HsReply r;
    uint64_t end = now_ms() + (uint64_t)ms;
    size_t e;
    while ((e = in_.find("\r\n\r\n")) == std::string::npos || in_.compare(0, 5, "HTTP/") != 0) {
        if (e != std::string::npos && in_.compare(0, 5, "HTTP/") != 0) {
            size_t h = in_.find("HTTP/");
            if (h != std::string::npos) {
                // Drops what is left of earlier traffic, such as the body of the previous
                // response, so that the buffer starts with a status line.
                in_.erase(0, h);
                continue;
            }
        }
        if (now_ms() >= end || !fill((int)(end - now_ms())))
            return r;
    }
    r.raw = in_.substr(0, e + 4);
    in_.erase(0, e + 4);
    r.ok = true;
    // "HTTP/1.1 " is nine characters long, so the status code starts at index 9.
    r.code = std::atoi(r.raw.c_str() + 9);
    size_t first = r.raw.find("\r\n");
    parse_headers(r.raw, first + 2, &r.headers);
    return r;
}

// Cuts the next complete part out of the buffer, along with anything before its boundary line.
// Nothing is removed until the part is complete, so a timeout leaves a half-received part for the
// next call.
HsPart HsConn::part(int ms)
{
    HsPart p;
    uint64_t end = now_ms() + (uint64_t)ms;
    const std::string line = "----device-stream-boundary--\r\n";
    for (;;) {
        size_t s = in_.find(line);
        size_t e = s == std::string::npos ? s : in_.find("\r\n\r\n", s);
        if (e != std::string::npos) {
            std::map<std::string, std::string> h;
            parse_headers(in_, s + line.size(), &h);
            // A missing length gives an empty string and so a body of 0 bytes.
            size_t n = (size_t)std::atol(h["content-length"].c_str());
            // e is where the blank line starts: 4 bytes for it, n for the body and 2 for the
            // closing line end. With e = 100 and n = 10 the buffer must hold 116 bytes.
            if (in_.size() >= e + 4 + n + 2) {
                p.headers = h;
                p.body = in_.substr(e + 4, n);
                // Without a line end right after the body, the announced length was wrong and the
                // part is marked as bad.
                p.ok = in_.compare(e + 4 + n, 2, "\r\n") == 0;
                in_.erase(0, e + 4 + n + 2);
                return p;
            }
        }
        if (now_ms() >= end || !fill((int)(end - now_ms())))
            return p;
    }
}

// Parts of other types are read and thrown away. The time limit covers the whole search, so each
// wait gets only what remains of it.
std::string HsConn::json(int ms)
{
    uint64_t end = now_ms() + (uint64_t)ms;
    while (now_ms() < end) {
        HsPart p = part((int)(end - now_ms()));
        if (!p.ok)
            return "";
        if (p.header("content-type") == "application/json")
            return p.body;
    }
    return "";
}

// Skips notifications as json() skips other content types; an empty string means no response came
// in time.
std::string HsConn::response(int ms)
{
    uint64_t end = now_ms() + (uint64_t)ms;
    while (now_ms() < end) {
        std::string j = json((int)(end - now_ms()));
        if (j.empty() || json_str(j, "type") == "response")
            return j;
    }
    return "";
}

// Data that arrives before the close is kept in in_ and does not count as a close; a receive error
// does.
bool HsConn::closed_within(int ms)
{
    uint64_t end = now_ms() + (uint64_t)ms;
    while (now_ms() < end) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, (int)(end - now_ms())) <= 0)
            return false;
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return true;
        in_.append(buf, (size_t)n);
    }
    return false;
}

// A connection closed by the server also counts as silent; closed_within() tells the two apart.
bool HsConn::silent_for(int ms) { return !fill(ms); }

// extra must consist of whole header lines, each with its line end, because the empty line that
// ends the head follows directly.
std::string HsConn::post(const std::string &path, const std::string &extra) const
{
    return "POST " + path + " HTTP/1.1\r\nContent-Type: multipart/mixed;boundary=" + kClientBoundary +
           "\r\nUser-Agent: hs-test\r\n" + extra + "\r\n";
}

// The digest response is MD5(ha1:nonce:nc:cnonce:auth:ha2), with credential in the place of the
// password. nc is hashed and sent as the same text. A challenge without realm, nonce or opaque
// makes at() throw.
std::string HsConn::authorization(const std::map<std::string, std::string> &ch, const std::string &user,
                                  const std::string &credential, const std::string &uri, const std::string &nc) const
{
    std::string cnonce = "0a4f113b";
    std::string ha1 = md5_hex(user + ":" + ch.at("realm") + ":" + credential);
    std::string ha2 = md5_hex("POST:" + uri);
    std::string resp = md5_hex(ha1 + ":" + ch.at("nonce") + ":" + nc + ":" + cnonce + ":auth:" + ha2);
    return "Authorization: Digest username=\"" + user + "\",realm=\"" + ch.at("realm") + "\",nonce=\"" +
           ch.at("nonce") + "\",uri=\"" + uri + "\",algorithm=\"MD5\",qop=\"auth\",cnonce=\"" + cnonce +
           "\",nc=" + nc + ",response=\"" + resp + "\",opaque=\"" + ch.at("opaque") + "\"\r\n";
}

// The first request carries no credentials and should draw a 401, whose challenge is answered on
// the same connection. Any other first reply is returned as it is.
HsReply HsConn::login(const std::string &user, const std::string &credential, const std::string &path)
{
    send(post(path));
    HsReply r = reply();
    if (r.code != 401)
        return r;
    auto ch = parse_challenge(r.header("WWW-Authenticate"));
    send(post(path, authorization(ch, user, credential, path)));
    return reply();
}

// The length counts the body alone, not the line end that follows it.
std::string HsConn::client_part(const std::string &type, const std::string &body, const std::string &extra)
{
    return std::string(kClientBoundary) + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body + "\r\n";
}

// params_json is a list of members without braces: "a":1 with method get gives
// "params":{"method":"get","a":1}. Nothing is escaped, so the caller passes valid JSON text.
std::string HsConn::request_part(int seq, const std::string &method, const std::string &params_json)
{
    std::string body = "{\"type\":\"request\",\"seq\":" + std::to_string(seq) + ",\"params\":{\"method\":\"" + method +
                       "\"" + (params_json.empty() ? "" : "," + params_json) + "}}";
    return client_part("application/json", body);
}

// ---------------------------------------------------------------- fixture

void HsTest::SetUp()
{
    DsTest::SetUp();
    {
        // Messages recorded by the previous test must not show up in this one.
        std::lock_guard<std::mutex> l(g_msg_lock);
        g_msgs.clear();
    }
    namespace fs = std::filesystem;
    fs::copy(ORVA_TEST_SOURCE_DIR "/rootfs", root_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    make_keys();
    fs::create_directories(root_ + "/www/cert/onvif");
    fs::copy_file(g_key_dir + "/private_key.pem", root_ + "/www/cert/onvif/private_key.pem",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(g_key_dir + "/public_key.pem", root_ + "/www/cert/onvif/public_key.pem",
                  fs::copy_options::overwrite_existing);
    flash_size_cache_reset();
    orva_models_register();
    media_register();
    http_server_register();
    ASSERT_EQ(ds_modeling(), 0);
    ds_load_default_config();
    // No module init: avts would start the simulated capture, which these
    // tests do not need.
    stream_limits_reset();
    CetPort p{0};   // any free port
    // Has to be stored before http_server_start(); port() later asks the socket which port was
    // given.
    ds_write("/cet/vhttpd", &p, sizeof p);
    // Sets by hand the controller states and started flags, since no init runs here.
    list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
        list_for_each_entry(c, &m->ctrls, ds_module_ctrl, link) c->state = 2;
        m->started = 1;
    }
    msg_attach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
    ASSERT_NE(find_ctrl("http_server"), nullptr);
    ASSERT_EQ(http_server_start(), 0);
}

void HsTest::TearDown()
{
    // The server stops first, while the handlers and the root are still in place.
    http_server_stop();
    for (uint32_t id : g_watched)
        msg_detach_handler(id, record_msg);
    // Otherwise the next TearDown would detach these ids again.
    g_watched.clear();
    msg_detach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
    flash_size_cache_reset();
    DsTest::TearDown();
}

uint16_t HsTest::port() const
{
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (getsockname(http_server_instance()->listen_fd, (sockaddr *)&a, &n) != 0)
        return 0;
    return ntohs(a.sin_port);
}

// Passes the request straight to the data store, without HTTP or login, with the rights given. It
// returns the answer's error_code, or 1 if the text does not parse; an answer without the code
// fails the test.
int HsTest::api(const std::string &json, uint16_t rights, std::string *answer)
{
    ds_request req{};
    req.rights = rights;
    req.request = jso_from_string_len(json.data(), json.size());
    if (!req.request)
        return 1;
    ds_parse(&req);
    ds_handle(&req);
    int64_t c = 1;
    if (!req.answer || jso_obj_get_int(req.answer, "error_code", &c) != 0)
        ADD_FAILURE() << "no error_code";
    if (answer && req.answer)
        *answer = json_object_to_json_string(req.answer);
    json_object_put(req.request);
    json_object_put(req.answer);
    return static_cast<int>(c);
}

// Messages sent before this call are not recorded, so call it before the action under test.
void HsTest::watch(uint32_t id)
{
    msg_attach_handler(id, record_msg);
    g_watched.push_back(id);
}

// Returns a copy made under the lock, so the caller can go through it while further messages
// arrive.
std::vector<std::string> HsTest::messages(uint32_t id)
{
    std::lock_guard<std::mutex> l(g_msg_lock);
    return g_msgs[id];
}

int HsTest::start_stream(HsConn &c, const std::string &params_json, int seq)
{
    c.send(HsConn::request_part(seq, "get", params_json));
    // Notifications may come first or follow: the response is the answer.
    for (int i = 0; i < 8; i++) {
        // At most eight JSON parts are looked at, so a steady flow of notifications cannot hold
        // the test for ever.
        std::string j = c.json();
        if (j.empty())
            break;
        if (json_str(j, "type") == "response")
            return (int)json_int(j, "error_code");
    }
    return -999999;
}
