// The request parser over request heads, and the multipart helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/webapi/http_internal.h"

namespace {

// Copying or assigning a Parsed shares the byte vector instead of duplicating it, so pointers into
// it stay valid while one copy is alive. Several tests rely on this when they assign a new result
// over p.
struct Parsed {
    int rc;
    http_context ctx;
    std::shared_ptr<std::vector<char>> buf;   // the header values point into it
};

// Takes a std::string and not a C string, so that a head with a zero byte in it reaches the parser
// at its full length.
Parsed parse(std::string head)
{
    // The header table is set up once per process, on the first call, and must exist before a head
    // is parsed.
    static bool init = false;
    if (!init) {
        http_key_parser_init();
        init = true;
    }
    Parsed p{};
    // Zeroed memory alone is not taken as a fresh request; the reset has to come before the parser
    // fills the context.
    http_reset_request(&p.ctx);
    p.ctx.sock = -1;
    // The parser gets a writable copy of its own, since header values come back as terminated
    // strings inside this buffer.
    p.buf = std::make_shared<std::vector<char>>(head.begin(), head.end());
    std::vector<char> &buf = *p.buf;
    // Zero means that no blank line ends the head. The whole text is then handed over, so an
    // unfinished head is parsed as far as it goes.
    size_t end = http_find_head_end(buf.data(), buf.size());
    if (end == 0)
        end = buf.size();
    p.rc = http_parse_head(&p.ctx, buf.data(), end);
    return p;
}

struct StatusCase {
    const char *name;
    std::string head;
    int status;
};

// Builds a path of exactly n characters, slash included: path_of(79) is "/" and 78 letters. n must
// be at least 1, because n - 1 would wrap round at zero.
std::string path_of(size_t n)
{
    std::string p = "/";
    p.append(n - 1, 'a');
    return p;
}

class Status : public ::testing::TestWithParam<StatusCase> {};

// Ties the two results together: the return code is zero exactly when the status is 200, so a
// refusal has to show in both.
TEST_P(Status, RequestLineAndHeaders)
{
    Parsed p = parse(GetParam().head);
    EXPECT_EQ(p.ctx.status, GetParam().status) << GetParam().head;
    EXPECT_EQ(p.rc == 0, GetParam().status == 200);
}

// Limits are tested on both sides: a path of 79 characters passes, one of 80 gets 414. With 95 T's
// the whole path is 6 + 95 + 3 = 104 characters and gets 414, but a 96th turns the answer into
// 400, so an overlong token is told apart from an overlong path. The zero-byte case passes its
// length of 20 explicitly, as the string would otherwise stop at that byte.
const StatusCase k_status_cases[] = {
    {"get", "GET / HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n", 200},
    {"post10", "POST /ds HTTP/1.0\r\n\r\n", 200},
    {"put", "PUT / HTTP/1.1\r\n\r\n", 405},
    {"delete", "DELETE / HTTP/1.1\r\n\r\n", 405},
    {"lowercase_get", "get / HTTP/1.1\r\n\r\n", 405},
    {"http2", "GET /a HTTP/2.0\r\n\r\n", 505},
    {"http09", "GET /a HTTP/0.9\r\n\r\n", 505},
    {"no_version", "GET /a\r\n\r\n", 400},
    {"relative_target", "GET a HTTP/1.1\r\n\r\n", 400},
    {"path79", "GET " + path_of(79) + " HTTP/1.1\r\n\r\n", 200},
    {"path80", "GET " + path_of(80) + " HTTP/1.1\r\n\r\n", 414},
    {"path80_with_query", "GET " + path_of(80) + "?a=1 HTTP/1.1\r\n\r\n", 414},
    {"token95", "POST /stok=" + std::string(95, 'T') + "/ds HTTP/1.1\r\n\r\n", 414},
    {"token96", "POST /stok=" + std::string(96, 'T') + "/ds HTTP/1.1\r\n\r\n", 400},
    {"absolute", "GET http://cam.local/pc/a.htm HTTP/1.1\r\n\r\n", 200},
    {"absolute_no_path", "GET http://cam.local HTTP/1.1\r\n\r\n", 400},
    {"bad_length", "POST / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 400},
    {"negative_length", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400},
    {"huge_length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
    {"nul_in_line", std::string("GET /\0x HTTP/1.1\r\n\r\n", 20), 400},
};
// The name of each row becomes the end of its test's name, so it must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Status, ::testing::ValuesIn(k_status_cases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(Parser, TokenIsTakenAndThePathKept)
{
    // 32 characters stay below the 35 that are kept, so the token must come back whole.
    std::string t(32, 'k');
    Parsed p = parse("POST /stok=" + t + "/ds HTTP/1.1\r\n\r\n");
    ASSERT_EQ(p.rc, 0);
    ASSERT_NE(p.ctx.token, nullptr);
    EXPECT_EQ(std::string(p.ctx.token_text), t);
    EXPECT_EQ(std::string(p.ctx.path), "/stok=" + t + "/ds");
    // A token ends at "?" too, and is URL-decoded; only its first 35
    // characters are kept.
    p = parse("POST /stok=ab%2Dcd?x=1 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(std::string(p.ctx.token_text), "ab-cd");
    // Decoding works on the token's copy only: the path still holds the escape as it was sent, and
    // loses just the query.
    EXPECT_EQ(std::string(p.ctx.path), "/stok=ab%2Dcd");
    p = parse("POST /stok=" + std::string(40, 'z') + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(std::string(p.ctx.token_text), std::string(35, 'z'));
    p = parse("POST /ds HTTP/1.1\r\n\r\n");
    // A null token is how a request without "/stok=" is told from one that carries a token.
    EXPECT_EQ(p.ctx.token, nullptr);
}

TEST(Parser, QueryPairsAreSplitAndDecoded)
{
    Parsed p = parse("GET /f.htm?disposition=1&name=a%20b&bare&x= HTTP/1.1\r\n\r\n");
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(std::string(p.ctx.path), "/f.htm");
    // Four items give three pairs: "bare" has no "=" and is dropped, while "x=" counts with
    // nothing after the sign. That is why x sits at index 2.
    ASSERT_EQ(p.ctx.query_count, 3);
    EXPECT_STREQ(p.ctx.query[0].name, "disposition");
    EXPECT_STREQ(p.ctx.query[0].value, "1");
    EXPECT_STREQ(p.ctx.query[1].value, "a b");
    EXPECT_STREQ(p.ctx.query[2].name, "x");
    // Twelve pairs are sent and ten are counted; the surplus does not push the count past the
    // limit.
    std::string many = "GET /q?";
    for (int i = 0; i < 12; i++)
        many += "k" + std::to_string(i) + "=v&";
    p = parse(many + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(p.ctx.query_count, 10);
}

TEST(Parser, HeaderNamesIgnoreCaseAndValuesLoseLeadingBlanks)
{
    // Needed for the Host line below: a host name that is not registered as the device's own is
    // refused with 403.
    http_own_name_add("cam");
    // The line that starts with a blank continues Content-Type and must not upset the headers
    // after it. The Origin matches Host "cam" although its case differs and it spells out port 80,
    // the default for http.
    Parsed p = parse("POST /ds HTTP/1.1\r\ncontent-length:   \t42\r\nCONTENT-TYPE: application/json; x\r\n"
                     " folded: line\r\nOrigin: http://CAM:80\r\nUser-Agent:\r\nHost: cam\r\n\r\n");
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.ctx.content_length, 42);
    EXPECT_EQ(p.ctx.json, 1);
    EXPECT_EQ(p.ctx.cors, 1);
    // A header with no value leaves the pointer null, so code that reads it needs a null check and
    // not a length check.
    EXPECT_EQ(p.ctx.user_agent, nullptr);
    EXPECT_STREQ(p.ctx.host, "cam");
    p = parse("POST /up HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=----XYZ\r\n\r\n");
    ASSERT_NE(p.ctx.boundary, nullptr);
    // The boundary is kept as the header gives it, without the two dashes that come before it in
    // the body.
    EXPECT_STREQ(p.ctx.boundary, "----XYZ");
    p = parse("POST /onvif/x HTTP/1.1\r\nContent-Type: application/soap+xml\r\n\r\n");
    EXPECT_EQ(p.ctx.soap, 1);
}

TEST(Parser, VersionsAreRecorded)
{
    EXPECT_EQ(parse("GET / HTTP/1.0\r\n\r\n").ctx.version, HTTP_VERSION_10);
    EXPECT_EQ(parse("GET / HTTP/1.1\r\n\r\n").ctx.version, HTTP_VERSION_11);
}

TEST(Parser, PathsAreNormalised)
{
    // "/a/b/../c" loses "b" and becomes "/a/c", and climbing above the root stops at "/". A
    // closing slash survives. Percent-encoded dots are ordinary characters here, so decoding a
    // path after this step would bring back segments it has not removed.
    const struct {
        const char *in, *out;
    } cases[] = {
        {"/a/b/../c", "/a/c"},    {"/../../etc/passwd", "/etc/passwd"}, {"//a///b", "/a/b"},
        {"/./a/./", "/a/"},       {"/..", "/"},                         {"/a/%2e%2e/b", "/a/%2e%2e/b"},
        {"/stok=x/ds", "/stok=x/ds"},
    };
    for (const auto &c : cases) {
        // The path is rewritten in place, so each input must fit in 79 characters and its
        // terminator.
        char buf[80];
        std::snprintf(buf, sizeof buf, "%s", c.in);
        http_normalise_path(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

TEST(Parser, ContentTypeComesFromThePath)
{
    // The last two rows have no file extension: one falls back to HTTP_CT_HTML, while the
    // diagnose_logs path has a type of its own.
    const struct {
        const char *path;
        int type;
    } cases[] = {
        {"/", HTTP_CT_ROOT},           {"/a.htm", HTTP_CT_HTM},        {"/a.html", HTTP_CT_HTM},
        {"/a.gif", HTTP_CT_GIF},       {"/a.png", HTTP_CT_IMAGE},      {"/a.jpg", HTTP_CT_IMAGE},
        {"/a.ico", HTTP_CT_IMAGE},     {"/a.css", HTTP_CT_CSS},        {"/a.js", HTTP_CT_JS},
        {"/a.json", HTTP_CT_JS},       {"/fw.bin", HTTP_CT_BIN},       {"/a.xml", HTTP_CT_XML},
        {"/a.txt", HTTP_CT_TEXT},      {"/a.zip", HTTP_CT_ZIP},        {"/stok=x/ds", HTTP_CT_HTML},
        {"/admin/system/diagnose_logs", HTTP_CT_DIAG},
    };
    for (const auto &c : cases)
        EXPECT_EQ(http_content_type_of(c.path), c.type) << c.path;
}

TEST(Parser, UrlDecodingKeepsMalformedEscapes)
{
    // "%00" stays encoded, because a decoded zero byte would end the C string early. "+" is not
    // turned into a blank, and an escape lacking two hex digits is copied unchanged. The result is
    // never longer than the input, which lets the decoding work in place.
    const struct {
        const char *in, *out;
    } cases[] = {{"a%20b", "a b"}, {"%41%4a%4A", "AJJ"}, {"100%", "100%"}, {"%zz%4", "%zz%4"}, {"a%00b", "a%00b"},
                 {"a+b", "a+b"}};
    for (const auto &c : cases) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s", c.in);
        http_url_decode(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

TEST(Parser, HeadEndAndLineBreakTail)
{
    // The request line has 14 characters and the two line breaks 4, so the head ends at 18 and the
    // body starts there.
    EXPECT_EQ(http_find_head_end("GET / HTTP/1.1\r\n\r\nbody", 22), 18u);
    // Only the last line feed is missing, and the answer is 0: a partial blank line does not end
    // the head.
    EXPECT_EQ(http_find_head_end("GET / HTTP/1.1\r\n\r", 17), 0u);
    EXPECT_EQ(http_only_line_breaks("\r\n\r\n", 4), 1);
    EXPECT_EQ(http_only_line_breaks("\r\nx", 3), 0);
    // Zero bytes count as line breaks only, so a caller must test for empty input itself if that
    // matters.
    EXPECT_EQ(http_only_line_breaks("", 0), 1);
}

// The part header has three outcomes: a positive offset to the data, 0 when more bytes are needed,
// and -1 when the text cannot be this part. A caller must keep 0 and -1 apart, since only the
// first is worth waiting on.
TEST(Parser, MultipartPartHeaderAndClosingBoundary)
{
    const char *b = "----B";
    // The delimiter is two dashes followed by the boundary, hence six dashes before the B.
    std::string body = "------B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nDATA";
    long off = http_skip_part_header(body.data(), body.size(), b);
    ASSERT_GT(off, 0);
    EXPECT_EQ(body.substr(static_cast<size_t>(off)), "DATA");
    // 20 bytes cover the 9 of the boundary line and 11 of the next, so the cut falls inside
    // "Content-Disposition".
    EXPECT_EQ(http_skip_part_header(body.data(), 20, b), 0);   // header not complete yet
    std::string other = "--XX\r\nContent-Disposition: x\r\n\r\nDATA";
    EXPECT_EQ(http_skip_part_header(other.data(), other.size(), b), -1);
    // The boundary matches but "xx" follows it where the line should end, so a matching prefix is
    // not enough.
    std::string noline = "------Bxx\r\n\r\nDATA";
    EXPECT_EQ(http_skip_part_header(noline.data(), noline.size(), b), -1);
    std::string data = "PAYLOAD\r\n------B--\r\n";
    // The line break before the closing boundary belongs to the delimiter, not to the data, which
    // leaves the 7 bytes of PAYLOAD.
    EXPECT_EQ(http_cut_last_boundary(data.data(), data.size(), b), 7u);
    std::string none = "PAYLOAD";
    // With no boundary found the full length comes back, so the result alone does not tell whether
    // anything was cut.
    EXPECT_EQ(http_cut_last_boundary(none.data(), none.size(), b), 7u);
}

} // namespace

namespace {

// These two are compared by address and are not called in this test.
int special_a(http_context *) { return 1; }
int special_b(http_context *) { return 2; }

TEST(SpecialUrls, OneEntryPerUrlAndMethod)
{
    // Registrations outlive a single test, so the table is emptied before use and again at the
    // end.
    http_special_reset();
    EXPECT_EQ(http_special_url_register(nullptr, HTTP_METHOD_POST, special_a), -1);
    EXPECT_EQ(http_special_url_register("/x", 3, special_a), -1);
    EXPECT_EQ(http_special_url_register("/x", HTTP_METHOD_POST, nullptr), -1);
    ASSERT_EQ(http_special_url_register("/admin/system/image_upgrade", HTTP_METHOD_POST, special_a), 0);
    // Registering the same URL and method again succeeds and replaces the handler; the lookups
    // below return special_b with the rights given here.
    ASSERT_EQ(http_special_url_register_ex("/admin/system/image_upgrade", HTTP_METHOD_POST, special_b,
                                           DS_ALLOW_ROOT),
              0);
    // This lookup takes the URL alone, whereas http_special_handle also compares the method held
    // in the context.
    EXPECT_EQ(http_upgrade_special_handle("/admin/system/image_upgrade"), special_b);
    http_context ctx{};
    http_reset_request(&ctx);
    std::snprintf(ctx.path, sizeof ctx.path, "%s", "/admin/system/image_upgrade");
    ctx.method = HTTP_METHOD_POST;
    EXPECT_EQ(http_special_handle(&ctx), special_b);
    EXPECT_EQ(http_special_allow(&ctx), DS_ALLOW_ROOT);
    // A GET of a URL registered for POST only is a file request.
    ctx.method = HTTP_METHOD_GET;
    EXPECT_EQ(http_special_handle(&ctx), nullptr);
    http_special_reset();
    EXPECT_EQ(http_upgrade_special_handle("/admin/system/image_upgrade"), nullptr);
}

} // namespace

namespace {

TEST(Parser, RefusesBodiesFramedTwiceAndPagesOfOtherSites)
{
    // A repeated Content-Length is refused even when both values agree, and Transfer-Encoding is
    // refused even as "identity". An Origin must match Host in name and port, with the scheme
    // supplying a port left out: https means 443, which differs from the 80 of a bare Host. Since
    // Origin may come before Host, the two can only be compared once both headers have been read.
    const struct {
        const char *name;
        const char *head;
        int status;
    } cases[] = {
        {"two lengths", "POST /ds HTTP/1.1\r\nHost: 10.0.0.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", 400},
        {"two lengths, other case", "POST /ds HTTP/1.1\r\ncontent-length: 5\r\nCONTENT-LENGTH: 50\r\n\r\n", 400},
        {"transfer coding", "POST /ds HTTP/1.1\r\nHost: 10.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"transfer coding and length",
         "POST /ds HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: identity\r\n\r\n", 400},
        {"one length", "POST /ds HTTP/1.1\r\nHost: 10.0.0.1\r\nContent-Length: 5\r\n\r\n", 200},
        {"other site", "POST / HTTP/1.1\r\nHost: 10.99.0.1\r\nOrigin: http://evil.example\r\n\r\n", 403},
        {"other port", "POST / HTTP/1.1\r\nHost: 10.99.0.1\r\nOrigin: http://10.99.0.1:8080\r\n\r\n", 403},
        {"other scheme's port", "GET / HTTP/1.1\r\nHost: 10.99.0.1\r\nOrigin: https://10.99.0.1\r\n\r\n", 403},
        {"null origin", "POST / HTTP/1.1\r\nHost: 10.99.0.1\r\nOrigin: null\r\n\r\n", 403},
        {"origin without host", "POST / HTTP/1.1\r\nOrigin: http://10.99.0.1\r\n\r\n", 403},
        {"origin before host", "POST / HTTP/1.1\r\nOrigin: http://LocalHost\r\nHost: localhost:80\r\n\r\n", 200},
        {"same origin", "POST / HTTP/1.1\r\nHost: 10.99.0.1:8080\r\nOrigin: http://10.99.0.1:8080\r\n\r\n", 200},
        {"no origin", "POST / HTTP/1.1\r\nHost: 10.99.0.1\r\n\r\n", 200},
    };
    for (const auto &c : cases) {
        Parsed p = parse(c.head);
        EXPECT_EQ(p.ctx.status, c.status) << c.name;
        EXPECT_EQ(p.rc, c.status == 200 ? 0 : -1) << c.name;
    }
}

} // namespace

namespace {

// Who a request is for: the camera's addresses and its own names, never the
// name of a page whose DNS points at the camera (rebinding).
TEST(Parser, ServesOnlyRequestsForTheCamerasOwnAddressesAndNames)
{
    // The list is passed in directly here, so this part does not depend on names registered by
    // other tests.
    const char *const names[] = {"", "Orva-Cam", "hostname"};
    // An address literal passes without being listed, but only in full dotted form or, for IPv6,
    // in brackets; shortened and hexadecimal forms are refused. Names must match whole, apart from
    // case and a numeric port, so a known name used as the start of a longer one fails. Trailing
    // blanks are ignored, but text after them is not.
    const struct {
        const char *host;
        int allowed;
    } cases[] = {
        {"10.99.0.1", 1}, {"10.99.0.1:80", 1}, {"10.99.0.1:8080", 1}, {"[::1]", 1}, {"[::1]:443", 1},
        {"[fe80::1]:80", 1}, {"localhost", 1}, {"LOCALHOST:2020", 1}, {"orva-cam", 1}, {"hostname:80", 1},
        {"10.99.0.1  ", 1}, {"evil.example", 0}, {"evil.example:80", 0}, {"localhost.evil.example", 0},
        {"orva-cam.evil.example", 0}, {"10.99.0.1.evil.example", 0}, {"0x7f.1", 0}, {"127.1", 0},
        {"::1", 0}, {"[::1", 0}, {"[evil]", 0}, {"[]", 0}, {"", 0}, {":80", 0}, {"10.99.0.1:x", 0},
        {"10.99.0.1 evil", 0}, {"localhost.", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(http_host_allowed(c.host, names, 3), c.allowed) << "Host: " << c.host;
    EXPECT_EQ(http_host_allowed(nullptr, names, 3), 1) << "no Host (HTTP/1.0)";

    // The parser checks against the registered names and not the array above, so "hostname" has to
    // be added for the third request.
    http_own_name_add("hostname");
    // In the first request Origin and Host agree, so comparing those two would let it through; it
    // is the check of Host against the device's own names that gives 403.
    for (const auto &[head, status] : std::initializer_list<std::pair<const char *, int>>{
             {"POST / HTTP/1.1\r\nHost: evil.example\r\nOrigin: http://evil.example\r\n"
              "Content-Type: text/plain\r\n\r\n",
              403},
             {"GET / HTTP/1.1\r\nHost: evil.example:80\r\n\r\n", 403},
             {"POST /onvif/device_service HTTP/1.1\r\nHost: hostname:2020\r\n\r\n", 200},
             {"GET / HTTP/1.0\r\n\r\n", 200},
             {"GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", 200},
         }) {
        Parsed p = parse(head);
        EXPECT_EQ(p.ctx.status, status) << head;
    }
}

} // namespace
