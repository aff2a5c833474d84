// The event client's token record, logger, reply parser and request
// formats, without a camera.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cloud/cloud_msgs.h"
#include "cloud/vorn_care/cloud_token.h"
#include "cloud/vorn_care/http_common.h"
#include "cloud/vorn_care/http_request.h"
#include "platform/bytes.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_time.h"
#include "temp_root.h"

namespace {

// ---------------------------------------------------------------- URL

struct UrlCase {
    const char *url;
    int rc;
    // Rows that fail expect the caller's own starting values here, "keep" and 1234, because a
    // refused URL must leave both outputs untouched.
    const char *host;
    int port;
};

// The scheme and the path are optional, and a missing port becomes 443 even when the scheme is
// missing too. A URL is refused when nothing stands where the host should be, as in ":8443" or the
// empty string.
TEST(VornCareToken, ParseServerUrl)
{
    const UrlCase cases[] = {
        {"https://events.example.invalid/api/v1", 0, "events.example.invalid", 443},
        {"https://events.example.invalid:8443/api", 0, "events.example.invalid", 8443},
        {"https://events.example.invalid", 0, "events.example.invalid", 443},
        {"events.example.invalid:9443", 0, "events.example.invalid", 9443},
        {"events.example.invalid", 0, "events.example.invalid", 443},
        {"10.1.2.3:444", 0, "10.1.2.3", 444},
        {":8443", -1, "keep", 1234},
        {"", -1, "keep", 1234},
    };
    for (const UrlCase &c : cases) {
        // Both outputs are set again for each row, so a value left by the row before cannot make a
        // failing case look right.
        char host[257] = "keep";
        int32_t port = 1234;
        EXPECT_EQ(parse_server_url(c.url, host, sizeof host, &port), c.rc) << c.url;
        EXPECT_STREQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
    }
    // A port from an earlier address does not stick to a URL without one.
    char host[257];
    int32_t port = 0;
    ASSERT_EQ(parse_server_url("a.invalid:7000", host, sizeof host, &port), 0);
    // port still holds 7000 from the call above, so 443 can appear only if this call writes the
    // default itself.
    ASSERT_EQ(parse_server_url("https://b.invalid/x", host, sizeof host, &port), 0);
    EXPECT_EQ(port, 443);
    // A host longer than the caller's field is cut, never overruns.
    char small[8];
    // Eight bytes hold seven characters and the terminator, which gives "a-very-". The cut counts
    // as success, so the return value does not tell a caller that the host is incomplete.
    ASSERT_EQ(parse_server_url("https://a-very-long-host-name.invalid/", small, sizeof small, &port), 0);
    EXPECT_STREQ(small, "a-very-");
}

// The message is packed and parsed before it reaches the token record, so the wire layout and the
// update are checked together, as one path from sender to stored token.
TEST(VornCareToken, UpdateAndValidity)
{
    CloudNotifyMsg m{};
    m.kind = 1;
    std::strcpy(m.service_id, VORN_CARE_SERVICE_ID);
    // Obtained at 100 with a validity of 50, the token is good up to and including 150, and 151 is
    // the first second at which it is refused.
    m.time_obtained = 100;
    m.validity = 50;
    std::strcpy(m.token, "secret-token");
    std::strcpy(m.service_url, "https://vc.example.invalid:8443/x");
    uint8_t wire[CLOUD_CLIENT_OUT_LEN];
    ASSERT_EQ(cloud_notify_msg_pack(&m, wire, sizeof wire), 0);
    CloudNotifyMsg back{};
    ASSERT_EQ(cloud_notify_msg_parse(wire, sizeof wire, &back), 0);

    vorn_care_token t{};
    EXPECT_EQ(cloud_token_update(nullptr, &t), -1);
    EXPECT_EQ(cloud_token_update(&back, nullptr), -1);
    ASSERT_EQ(cloud_token_update(&back, &t), 0);
    EXPECT_STREQ(t.token, "secret-token");
    EXPECT_STREQ(t.host, "vc.example.invalid");
    EXPECT_EQ(t.port, 8443);
    EXPECT_EQ(vorn_care_token_valid_at(&t, 150), 1);
    EXPECT_EQ(t.valid, 1u);
    // The order of these checks matters. The query at 151 also clears t.valid, so the later query
    // at 120 is refused although 120 lies inside the window. Asking about validity can therefore
    // change the record.
    EXPECT_EQ(vorn_care_token_valid_at(&t, 151), 0);
    EXPECT_EQ(t.valid, 0u);   // marked
    EXPECT_EQ(vorn_care_token_valid_at(&t, 120), 0);

    // A URL that does not parse leaves port 0: unusable until the next one.
    std::strcpy(back.service_url, ":1");
    // The update still returns 0 for a URL without a host, so the port is what shows that the
    // address cannot be used.
    ASSERT_EQ(cloud_token_update(&back, &t), 0);
    EXPECT_EQ(t.port, 0);
    cloud_token_invalidate(&t);
    // Time 100 lies inside the window of 100 to 150, so this refusal is not a matter of expiry.
    EXPECT_EQ(vorn_care_token_valid_at(&t, 100), 0);
}

TEST(VornCareToken, RequestLayout)
{
    uint8_t b[CLOUD_CLIENT_CTRL_LEN];
    // The packed request is two little-endian 32-bit words followed by the service id at offset 8.
    // On success the packer returns the full message length, not 0.
    ASSERT_EQ(cloud_token_req_pack(VORN_CARE_SERVICE_ID, 1, b, sizeof b), CLOUD_CLIENT_CTRL_LEN);
    EXPECT_EQ(get_le32(b), 1u);
    EXPECT_EQ(get_le32(b + 4), 1u);
    EXPECT_STREQ(reinterpret_cast<const char *>(b + 8), VORN_CARE_SERVICE_ID);
    // The array b starts uninitialised, so the zeros from offset 26 to the end have to be written
    // by the packer. Otherwise stack contents would go out with the message.
    for (int i = 8 + 18; i < CLOUD_CLIENT_CTRL_LEN; i++)
        ASSERT_EQ(b[i], 0) << i;
    EXPECT_EQ(cloud_token_req_pack(nullptr, 0, b, sizeof b), -1);
    EXPECT_EQ(cloud_token_req_send(nullptr, 0), -1);
    std::string longid(257, 'a');
    // An id of 257 characters is refused outright, unlike a long host name, which is cut.
    EXPECT_EQ(cloud_token_req_pack(longid.c_str(), 0, b, sizeof b), -1);
}

// Filled by on_ctrl, which is a plain function without a context pointer, so the received messages
// have to be kept at file scope. A test clears the list before it counts.
std::vector<std::string> g_ctrl;
int on_ctrl(uint32_t, const void *d, uint32_t len)
{
    // The explicit length is needed because the message contains zero bytes, and a string built
    // from the pointer alone would end at the first of them.
    g_ctrl.emplace_back(static_cast<const char *>(d), len);
    return 0;
}

void run_loop_ms(int ms)
{
    // The cast comes before the multiplication, so the product is computed in 64 bits. The clock
    // is read between passes of the loop, so the wait can run slightly past ms.
    uint64_t end = orva_get_us() + static_cast<uint64_t>(ms) * 1000;
    while (orva_get_us() < end)
        inet_run_once(20);
}

TEST(VornCareToken, SevenSecondLimit)
{
    TempRoot root;
    ASSERT_EQ(inet_init(0), 0);
    ASSERT_EQ(msg_box_init(0), 0);
    // Messages reach their handlers through the event loop, so the box must exist before its
    // descriptor is registered here, and nothing arrives in g_ctrl until run_loop_ms turns the
    // loop.
    ASSERT_GT(inet_add_socket(msg_get_fd(), msg_recv_handler, nullptr, 0), 0);
    ASSERT_EQ(msg_attach_handler(MSG_CLOUD_CLIENT_CTRL, on_ctrl), 0);
    g_ctrl.clear();
    // The time of the last request outlives a single call, so it is cleared here to let the
    // request at 1000 go out.
    cloud_token_req_reset();
    EXPECT_EQ(cloud_token_req_send_at(VORN_CARE_SERVICE_ID, 0, 1000), 0);
    // Six seconds after the first request this one is dropped, even with the second argument set
    // to 1, and the return value is still 0. A caller cannot tell a dropped request from a sent
    // one.
    EXPECT_EQ(cloud_token_req_send_at(VORN_CARE_SERVICE_ID, 1, 1006), 0);   // within 7 s: nothing
    run_loop_ms(150);
    ASSERT_EQ(g_ctrl.size(), 1u);
    EXPECT_EQ(g_ctrl[0].size(), (size_t)CLOUD_CLIENT_CTRL_LEN);
    EXPECT_EQ(g_ctrl[0][4], 0);
    // 1007 is exactly seven seconds after 1000, so the limit is inclusive. It is also just one
    // second after the dropped call, which shows that a dropped request does not restart the
    // interval.
    EXPECT_EQ(cloud_token_req_send_at(VORN_CARE_SERVICE_ID, 1, 1007), 0);
    run_loop_ms(150);
    ASSERT_EQ(g_ctrl.size(), 2u);
    EXPECT_EQ(g_ctrl[1][4], 1);   // forced
    msg_detach_handler(MSG_CLOUD_CLIENT_CTRL, on_ctrl);
    // The descriptor leaves the loop before the box closes it, so the loop does not go on watching
    // a closed or reused number.
    inet_del_socket(msg_get_fd());
    msg_box_close();
    inet_init(0);
}

// ---------------------------------------------------------------- logger

std::string capture(const std::function<void()> &f)
{
    // Text already buffered has to go to the real stdout first, or it would end up in the captured
    // file.
    fflush(stdout);
    // mkstemp writes the final name into this array, so it cannot be a string literal.
    char path[] = "/tmp/vc-log-XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(1);
    dup2(fd, 1);
    f();
    // This flush must come before stdout is restored, or the tail of what f printed would go to
    // the terminal and be missing from the result.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    char buf[4096];
    // Descriptors made with dup2 share one file offset, which the writes have left at the end, so
    // reading has to start with a rewind.
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    unlink(path);
    return out;
}

TEST(VornCareLog, ThresholdAndFormat)
{
    cloud_logger *l = vorn_care_logger();
    // A message is printed when its level is at or above the threshold, so with 2 the levels 2 and
    // 3 appear while 0 and 1 are dropped. A dropped message still returns 0. Level 4 and a null
    // function name are errors.
    l->threshold = 2;
    std::string out = capture([] {
        EXPECT_EQ(vorn_care_log(0, "vornCare", "vorn_care", "f", 1, "low %d", 1), 0);
        EXPECT_EQ(vorn_care_log(1, "vornCare", "vorn_care", "f", 2, "trace %d", 2), 0);
        EXPECT_EQ(vorn_care_log(2, "vornCare", "media/media", "f", 3, "warn %d", 3), 0);
        EXPECT_EQ(vorn_care_log(3, "vornCare", "media/media", "fn", 4, "error %d", 4), 0);
        EXPECT_EQ(vorn_care_log(4, "vornCare", "media/media", "f", 5, "x"), -1);
        EXPECT_EQ(vorn_care_log(2, "vornCare", "media/media", nullptr, 5, "x"), -1);
    });
    EXPECT_EQ(out.find("low"), std::string::npos);
    EXPECT_EQ(out.find("trace"), std::string::npos);
    EXPECT_NE(out.find("\033[45;37m[WARN]\033[0m[vornCare]media/media:3(f) - warn 3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\033[41;37m[ERROR]\033[0m[vornCare]media/media:4(fn) - error 4\n"), std::string::npos);

    struct LevelCase {
        const char *json;
        int rc;
        uint32_t threshold;
    } cases[] = {{"{\"level\":4}", 0, 4}, {"{\"level\":5}", -1, 4}, {"{}", -1, 4}, {"{\"level\":0}", 0, 0}};
    // The rows depend on their order. The first sets 4, and the two refused ones, level 5 and no
    // level at all, expect that 4 to be still there before the last row sets 0.
    for (const LevelCase &c : cases) {
        json_object *o = jso_from_string(c.json);
        EXPECT_EQ(vorn_care_set_log_level(o), c.rc) << c.json;
        EXPECT_EQ(l->threshold, c.threshold) << c.json;
        json_object_put(o);
    }
    // 4 is accepted as a threshold although it is not a level that can be logged, so it silences
    // everything, level 3 included.
    l->threshold = 4;
    out = capture([] { vorn_care_log(3, "vornCare", "vorn_care", "f", 1, "silent"); });
    EXPECT_EQ(out, "");
    // The logger is shared by the whole process, so the threshold is put back for the tests that
    // follow.
    l->threshold = 2;
}

// ---------------------------------------------------------------- replies

struct ReplyCase {
    const char *name;
    std::string text;
    // This flag and the next decide whether the parser gets an output pointer or null. Null means
    // that the caller does not ask for that part.
    bool want_xtoken;
    bool want_json;
    int rc;
    // Stays at the -1 set by the caller when the status line cannot be read. Later failures still
    // report the parsed status.
    int status;
    const char *xtoken;
};

// Builds a reply whose Content-Length matches the body unless length is 0 or more, which lets a
// case claim a different size. Text in head_extra must bring its own line end, because the
// Content-Length line is appended directly after it.
std::string reply(int status, const std::string &head_extra, const std::string &body, int length = -1)
{
    char line[64];
    std::snprintf(line, sizeof line, "HTTP/1.1 %d X\r\n", status);
    std::string s = line + head_extra;
    s += "Content-Length: " + std::to_string(length < 0 ? (int)body.size() : length) + "\r\n\r\n" + body;
    return s;
}

TEST(VornCareHttp, RespHeaderCheck)
{
    const std::string j = "{\"serviceLevel\":1,\"url\":\"https://x.invalid\"}";
    // The codes tell the failures apart: -1 for the status line, -3 for a missing blank line, -4
    // for a body that is empty or shorter than announced, -5 for a 200 without the wanted token,
    // -6 for text that is not JSON. A missing Content-Length is accepted, its name may be in lower
    // case, and a status other than 200 needs no token.
    const ReplyCase cases[] = {
        {"ok json", reply(200, "", j), false, true, 0, 200, ""},
        {"no content length", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n{}", false, true, 0, 200, ""},
        {"lower-case header", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}", false, true, 0, 200, ""},
        {"body one short", reply(200, "", j, (int)j.size() + 1), false, true, -4, 200, ""},
        {"empty body", reply(200, "", "", 0), false, false, -4, 200, ""},
        {"no blank line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", false, false, -3, 200, ""},
        {"bad status line", "HTTX/1.1 200\r\n\r\n", false, false, -1, -1, ""},
        {"spaced status line", "HTTP /1.1 404 NF\r\nContent-Length: 2\r\n\r\n{}", false, false, 0, 404, ""},
        {"200 no xtoken", reply(200, "", j), true, true, -5, 200, ""},
        {"400 no xtoken needed", reply(400, "", "{\"code\":-10400}"), true, true, 0, 400, ""},
        {"xtoken", reply(200, "X-token:   abc123\r\n", j), true, true, 0, 200, "abc123"},
        {"xtoken cut at 64", reply(200, "X-token: " + std::string(80, 'k') + "\r\n", j), true, false, 0, 200,
         "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"},
        {"bad json", reply(200, "", "{nope"), false, true, -6, 200, ""},
    };
    for (const ReplyCase &c : cases) {
        // Room for the longest token kept and its terminator. The 80-character token in the table
        // comes back as its first 64 characters, with result 0.
        char xt[VC_XTOKEN_MAX + 1] = "";
        int status = -1;
        json_object *o = nullptr;
        int rc = http_resp_header_check(c.text.data(), c.text.size(), c.want_xtoken ? xt : nullptr, &status,
                                        c.want_json ? &o : nullptr);
        EXPECT_EQ(rc, c.rc) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_STREQ(xt, c.xtoken) << c.name;
        // The object is required just for replies with a Content-Length in this spelling whose
        // value does not begin with 2. That leaves out the "{}" bodies, while the bodies of 44 and
        // 15 bytes are checked.
        if (rc == 0 && c.want_json && c.text.find("Content-Length") != std::string::npos &&
            c.text.find("ength: 2") == std::string::npos) {
            EXPECT_NE(o, nullptr) << c.name;
        }
        // The parsed object belongs to the caller, so it is released here whatever rc was.
        if (o)
            json_object_put(o);
    }
    int st;
    EXPECT_EQ(http_resp_header_check(nullptr, 0, nullptr, &st, nullptr), VC_ERR_ARG);
    // The text is well formed and 12 is its true length, so the null status pointer alone causes
    // the error. The token and JSON pointers, by contrast, may be null.
    EXPECT_EQ(http_resp_header_check("HTTP/1.1 200", 12, nullptr, nullptr, nullptr), VC_ERR_ARG);
}

TEST(VornCareHttp, DumpsMaskTokens)
{
    char out[512];
    ASSERT_EQ(http_mask_secrets("POST / HTTP/1.1\r\nX-token: abc\r\n\r\n{\"deviceToken\":\"s3cr3t\",\"a\":1}", out,
                                sizeof out),
              0);
    EXPECT_EQ(std::string(out).find("abc"), std::string::npos);
    EXPECT_EQ(std::string(out).find("s3cr3t"), std::string::npos);
    // Masking must hide the values of the token header and of deviceToken and leave the
    // neighbouring fields readable.
    EXPECT_NE(std::string(out).find("\"a\":1"), std::string::npos);
    // The lowest threshold lets the dumps through whatever level they are logged at.
    vorn_care_logger()->threshold = 0;
    std::string log = capture([] {
        http_dump_send_msg("X-token: topsecret\r\n", "{\"deviceToken\":\"devsecret\"}");
        http_dump_recv_msg("HTTP/1.1 200 OK\r\nX-token: topsecret\r\n\r\n");
    });
    vorn_care_logger()->threshold = 2;
    // Shows that the dump was really printed. Without it, the two checks below would also pass on
    // an empty log.
    EXPECT_NE(log.find("http msg to be sent out is"), std::string::npos);
    EXPECT_EQ(log.find("topsecret"), std::string::npos) << log;
    EXPECT_EQ(log.find("devsecret"), std::string::npos) << log;
}

TEST(VornCareHttp, LocalTimeText)
{
    int32_t saved = orva_get_tz_offset();
    orva_set_tz_offset(3600);
    char b[32];
    // 86400 + 3599 is 00:59:59 on 2 January in UTC, and the offset of 3600 seconds moves it to
    // 01:59:59.
    ASSERT_EQ(http_local_time_text(86400 + 3599, b, sizeof b), 0);
    EXPECT_STREQ(b, "1970-01-02 01:59:59");
    EXPECT_EQ(http_local_time_text(0, nullptr, 0), -1);
    orva_set_tz_offset(saved);
}

// ---------------------------------------------------------------- requests

void fill_dev()
{
    vorn_care_dev_info *d = vorn_care_dev();
    std::memset(d, 0, sizeof *d);
    std::strcpy(d->mac, "A1B2C3D4E5F6");
    // The digest is derived from mac, so mac has to be filled in first.
    vc_mac_digest(d->mac, d->mac_digest);
    std::strcpy(d->dev_id, "DEV0001");
    std::strcpy(d->device_model, "C100");
    std::strcpy(d->dev_alias, "Door");
    std::strcpy(d->main_resolution, "1920*1080");
    std::strcpy(d->minor_resolution, "640*360");
    std::strcpy(d->zone_id, "Europe/Berlin");
    std::strcpy(d->account_id, "acct7");
    // The device token is reached through its own accessor and not through d, so the memset above
    // is not what resets it.
    std::strcpy(vorn_care_dev_token()->token, "devtok");
}

TEST(VornCareFormat, Heads)
{
    fill_dev();
    char b[VC_HEAD_BUF];
    // The storage request is built without a token, and 42 is the body length that ends up in
    // Content-Length.
    int n = http_build_header(VC_REQ_STORAGE, "vc.invalid", nullptr, 0, 0, 0, 42, b, sizeof b);
    ASSERT_GT(n, 0);
    EXPECT_STREQ(b, "POST /storage/camera/storage HTTP/1.1\r\nHost:vc.invalid\r\nContent-Type: application/json\r\n"
                    "Content-Length: 42\r\nUser-Agent: RIZIZ.AVOVADUV\r\nConnection: Keep-Alive\r\n\r\n");
    EXPECT_EQ(n, (int)std::strlen(b));
    // No content length, no line; tid 0, no ctid.
    n = http_build_header(VC_REQ_STORAGE, "h", nullptr, 0, 0, 0, 0, b, sizeof b);
    EXPECT_EQ(std::string(b).find("Content-Length"), std::string::npos);
    EXPECT_EQ(std::string(b).find("ctid"), std::string::npos);

    int32_t saved = orva_get_tz_offset();
    // With offset 0 the local time in the header equals UTC, so the expected text does not depend
    // on the machine's settings.
    orva_set_tz_offset(0);
    // The header shows the arguments in other units: 1700000000 seconds become 1700000000000
    // milliseconds in X-time, and 0x31 is printed as decimal 49. The ctid joins the account id,
    // the digest of the mac and the time in seconds. With no content length the head announces a
    // chunked body.
    n = http_build_header(VC_REQ_VIDEO, "node.invalid", "xt1", 0x31, 1700000000, 1700000000, 0, b, sizeof b);
    orva_set_tz_offset(saved);
    ASSERT_GT(n, 0);
    char digest[17];
    vc_mac_digest("A1B2C3D4E5F6", digest);
    std::string want = std::string("POST /storage/camera/video HTTP/1.1\r\nHost:node.invalid\r\nContent-Type: "
                                   "video/mp2t\r\nUser-Agent: RIZIZ.AVOVADUV\r\nX-token: xt1\r\nConnection: "
                                   "Keep-Alive\r\nX-time: 1700000000000\r\nX-local-time: 2023-11-14 22:13:20\r\n"
                                   "X-resolution: 1920*1080\r\nX-event-type: 49\r\nX-source: local\r\n"
                                   "X-region: Europe/Berlin\r\nctid: acct7_") +
                       digest + "_1700000000\r\nTransfer-Encoding: chunked\r\n\r\n";
    EXPECT_EQ(std::string(b), want);
    // An image carries the minor resolution, 640*360, where the video above carried the main one.
    n = http_build_header(VC_REQ_IMAGE, "m", "xt", 1, 1, 0, 0, b, sizeof b);
    EXPECT_NE(std::string(b).find("X-resolution: 640*360\r\n"), std::string::npos);
    EXPECT_NE(std::string(b).find("Content-Type: image/jpeg\r\n"), std::string::npos);

    struct ErrCase {
        int type;
        const char *host;
        const char *xt;
        int size;
        int rc;
    } errs[] = {
        {VC_REQ_SUMMARY, "h", nullptr, VC_HEAD_BUF, VC_ERR_MISSING},
        {VC_REQ_ALERT, "h", "", VC_HEAD_BUF, VC_ERR_MISSING},
        {VC_REQ_STORAGE, nullptr, nullptr, VC_HEAD_BUF, VC_ERR_ARG},
        {VC_REQ_STORAGE, "h", nullptr, -1, VC_ERR_ARG},
        {7, "h", "x", VC_HEAD_BUF, -1},
        {VC_REQ_VIDEO, "h", "x", 100, -2},
    };
    // The size passed is the one from the row, not that of b, so a claimed 100 bytes gives -2
    // although the real array is larger. A null and an empty token are treated alike, as missing.
    for (const ErrCase &e : errs)
        EXPECT_EQ(http_build_header(e.type, e.host, e.xt, 0, 0, 0, 0, b, e.size), e.rc) << e.type;
    // A digest is the first half of the upper-case MD5 text.
    EXPECT_EQ(std::strlen(digest), 16u);
    for (char c : std::string(digest))
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
}

TEST(VornCareFormat, Bodies)
{
    fill_dev();
    int32_t saved = orva_get_tz_offset();
    orva_set_tz_offset(0);
    char b[VC_BODY_BUF];
    int n = http_build_json_data(VC_REQ_STORAGE, nullptr, 0, 0, b, sizeof b);
    // Compared through the returned length, which therefore has to be the exact number of
    // characters written.
    EXPECT_EQ(std::string(b, (size_t)n),
              "{\"deviceId\":\"DEV0001\",\"deviceModel\":\"C100\",\"deviceToken\":\"devtok\",\"cloudSource\":"
              "\"VORN.IOTCAMERA\"}");
    // 0x800 is written as decimal 2048, and 100 seconds appear both as 100000 milliseconds and as
    // the local time 00:01:40.
    n = http_build_json_data(VC_REQ_ALERT, "e1", 0x800, 100, b, sizeof b);
    EXPECT_EQ(std::string(b, (size_t)n), "{\"eventTime\":100000,\"eventType\":2048,\"eventLocalTime\":\"1970-01-01 "
                                         "00:01:40\",\"region\":\"Europe/Berlin\",\"source\":\"local\"}");
    n = http_build_json_data(VC_REQ_EVENT, "0x31_100_A1B2C3D4E5F6_1", 0x31, 100, b, sizeof b);
    std::string ev(b, (size_t)n);
    // rfind with start position 0 can match only at the beginning, so 0 means that the body starts
    // with this text. Unlike the other bodies, the event one is a multipart section with its own
    // headers before the JSON.
    EXPECT_EQ(ev.rfind("--motionDetection\r\nContent-Disposition: form-data; name=\"meta-data\"\r\nContent-Type: "
                       "application/json\r\nContent-Transfer-Encoding: 8bit\r\n\r\n{\"alias\":\"Door\",",
                       0),
              0u)
        << ev;
    EXPECT_NE(ev.find("\"eventId\":\"0x31_100_A1B2C3D4E5F6_1\",\"eventLocalTime\":\"1970-01-01 00:01:40\","
                      "\"eventTime\":100000,\"eventType\":49,\"deviceId\":\"DEV0001\""),
              std::string::npos);
    // The body ends after its JSON and a line end. The closing boundary is not part of it and
    // comes from vc_event_tail.
    EXPECT_EQ(ev.substr(ev.size() - 3), "}\r\n");
    // 0 means that there is no JSON body for this type, and an unknown type gets the same answer.
    // A body that does not fit gives -1 instead.
    EXPECT_EQ(http_build_json_data(VC_REQ_IMAGE, "e", 0, 0, b, sizeof b), 0);
    EXPECT_EQ(http_build_json_data(VC_REQ_VIDEO, "e", 0, 0, b, sizeof b), 0);
    EXPECT_EQ(http_build_json_data(9, "e", 0, 0, b, sizeof b), 0);
    EXPECT_EQ(http_build_json_data(VC_REQ_EVENT, "e", 0, 0, b, 64), -1);   // does not fit
    char t[64];
    ASSERT_GT(vc_event_tail(t, sizeof t), 0);
    EXPECT_STREQ(t, "\r\n--motionDetection--");
    orva_set_tz_offset(saved);
}

TEST(VornCareFormat, Summary)
{
    fill_dev();
    // Zeroed, so the classes not filled below have a count of 0. They still appear in the result,
    // as {} or [], whereas an unsupported class loses its key altogether.
    vc_summary_lists l{};
    for (auto &c : l.cls)
        c.supported = 1;
    l.cls[3].supported = 0;   // pet not supported: left out
    // Which of the three numbers is used depends on the class. Class 0 maps the first to the
    // third, giving "2":"1234". Class 1 maps the first to the second, giving "3":"4". Class 6
    // lists just the first, giving "7".
    l.cls[0].items[0] = {2, 0, 1234};
    l.cls[0].items[1] = {-1, 0, 5};   // before the clip: left out
    l.cls[0].count = 2;
    l.cls[1].items[0] = {3, 4, 0};
    l.cls[1].count = 1;
    l.cls[6].items[0] = {7, 0, 0};
    l.cls[6].count = 1;
    // Starts out empty. The builder allocates and enlarges the text, and the caller keeps the
    // buffer between calls and frees it at the end.
    vc_summary_buf buf{};
    int n = summary_http_build_json_data("ev", 0x220, 50, &buf, &l);
    ASSERT_GT(n, 0);
    json_object *o = jso_from_string(buf.text);
    ASSERT_NE(o, nullptr);
    // videoInfo is a string that itself contains JSON text, not a nested object, so it is compared
    // as text.
    const char *vi = jso_obj_get_string_origin(o, "videoInfo");
    ASSERT_NE(vi, nullptr);
    EXPECT_STREQ(vi, "{\"motionAreaList\":{\"2\":\"1234\"},\"personFrameList\":{\"3\":\"4\"},\"vehicleFrameList\":{},"
                     "\"crossFrameList\":[],\"invasionFrameList\":[],\"ringFrameList\":[\"7\"]}");
    EXPECT_STREQ(jso_obj_get_string_origin(o, "cloudSource"), "VORN.IOTCAMERA");
    json_object_put(o);
    EXPECT_EQ(buf.capacity, VC_SUMMARY_STEP);
    // A full summary grows the buffer in 3600-byte steps.
    for (auto &c : l.cls) {
        c.count = VC_SUMMARY_ITEMS;
        for (int i = 0; i < VC_SUMMARY_ITEMS; i++)
            c.items[i] = {i, i + 1, 100000 + i};
    }
    // The buffer from the first build is passed in again, so this checks growth from one step to
    // several.
    n = summary_http_build_json_data("ev", 0x220, 50, &buf, &l);
    ASSERT_GT(n, VC_SUMMARY_STEP);
    EXPECT_EQ(buf.capacity % VC_SUMMARY_STEP, 0);
    // The capacity must exceed the text length, not just equal it, to leave room for the
    // terminator.
    EXPECT_GT(buf.capacity, n);
    EXPECT_EQ(summary_http_build_json_data(nullptr, 0, 0, &buf, &l), -1);
    vc_summary_buf_free(&buf);
    EXPECT_EQ(buf.text, nullptr);
}

// ---------------------------------------------------------------- connect

int listen_on(uint32_t addr_be, int *port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr_be;
    // The port in the zeroed address is 0, so the system picks a free one, and getsockname below
    // reads back which.
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    // The kernel completes connections into this backlog, so the client calls succeed although
    // nobody accepts them.
    listen(s, 8);
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &l);
    *port = ntohs(a.sin_port);
    return s;
}

TEST(VornCareHttp, ConnectCacheAndLiterals)
{
    TempRoot root;
    int port = 0;
    int ls = listen_on(htonl(INADDR_LOOPBACK), &port);
    root.write("/etc/hosts", "127.0.0.1 vc.test.invalid\n");
    // Clears both the remembered addresses and the lookup count, which the checks below read as
    // absolute numbers.
    http_addr_cache_reset();
    int s = -1;
    // A literal connects without the resolver.
    ASSERT_EQ(tcp_connect_server("127.0.0.1", port, &s), 0);
    // A successful connect hands the descriptor to the caller, who has to close it before s is
    // reused.
    close(s);
    EXPECT_EQ(http_addr_cache_lookups(), 0);
    // A name is looked up once within 1800 s.
    ASSERT_EQ(tcp_connect_server("vc.test.invalid", port, &s), 0);
    close(s);
    ASSERT_EQ(tcp_connect_server("vc.test.invalid", port, &s), 0);
    close(s);
    EXPECT_EQ(http_addr_cache_lookups(), 1);
    // First octet 0 or 240 and above goes through the resolver (which does
    // not know it from the hosts file: dotted text is taken as it is).
    EXPECT_NE(tcp_connect_server("0.0.0.1", port, &s), 0);
    EXPECT_EQ(http_addr_cache_lookups(), 2);
    EXPECT_EQ(tcp_connect_server("nobody.invalid", port, &s), VC_ERR_RESOLVE);
    close(ls);
    // Every address fails: the entry goes, the next call resolves again.
    EXPECT_EQ(tcp_connect_server("vc.test.invalid", port, &s), VC_ERR_RESOLVE);
    // Read after the first failure, so that the difference of one below counts just the second
    // call.
    int before = http_addr_cache_lookups();
    EXPECT_EQ(tcp_connect_server("vc.test.invalid", port, &s), VC_ERR_RESOLVE);
    EXPECT_EQ(http_addr_cache_lookups(), before + 1);
    int e = 0;
    // This function reports failure through a null result and puts the reason in its last
    // argument.
    EXPECT_EQ(http_connect_server("", 443, nullptr, &e), nullptr);
    EXPECT_EQ(e, VC_ERR_ARG);
}

} // namespace
