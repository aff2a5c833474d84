// The relay layer's parsers and texts on their own: the request's
// parameters with their error codes, the reply-header scanner, header
// values, status, boundary and cookie, the exact request texts, the
// message layouts and the session ids.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "platform/bytes.h"
#include "platform/jso.h"
#include "streaming/relay/relay.h"

namespace {

// The accepted base request. Its optional members (relay_ip, need_cookie, extra_data) are left
// out, so a case that needs one adds it. Changing a value here also changes the expectations in
// Values, which compares the parsed fields with these texts.
const char *const k_full =
    R"({"version":"1.3","token":"tok-1","stream_type":0,"protocol":0,"relay_server":"relay.test",)"
    R"("relays_port":443,"relay_req_url":"/relay/v1/abc?HD","local_req_url":"/stream1"})";

// The full request with one member replaced ("\x01" removes it).
std::string with(const std::string &key, const std::string &value)
{
    // The base is parsed afresh on each call, so one case's change can't leak into the next. The
    // value is itself JSON text: a string member needs its own inner quotes, so 1.3 becomes a
    // number and "\"1.3\"" a string.
    JsoPtr o(jso_from_string(k_full));
    // The marker is compared before parsing, since it stands for removal and not for a member
    // value. A key that the base request lacks, such as relay_ip, is simply added by the other
    // branch.
    if (value == "\x01")
        jso_obj_del(o.get(), key.c_str());
    else
        jso_add_obj(o.get(), key.c_str(), jso_from_string(value.c_str()));
    return jso_to_string_origin(o.get());
}

// One row of the table: a request text and what relay_parse_request must answer for it.
struct ParamCase {
    const char *name;
    std::string json;
    // 0 means the request is accepted; otherwise the exact RELAY_EC_ code.
    int code;
    // Name of the member the parser must blame, null for an accepted request. Code compares it as
    // text, so the parser may return its own literal.
    const char *field;
};

// GoogleTest finds this overload by argument lookup and prints the case's name; without it a
// failure would show the struct's raw bytes, as the instantiated tests are numbered and not named.
void PrintTo(const ParamCase &c, std::ostream *os) { *os << c.name; }

class RelayParams : public ::testing::TestWithParam<ParamCase> {};

TEST_P(RelayParams, Code)
{
    const ParamCase &c = GetParam();
    JsoPtr o(jso_from_string(c.json.c_str()));
    // Stops on a typing mistake in the table's JSON, which would otherwise reach the parser as a
    // null object and look like a missing version.
    ASSERT_TRUE(o) << c.json;
    RelayRequest r;
    // Starts as null so that an accepted request can be checked for naming no member at all.
    const char *field = nullptr;
    EXPECT_EQ(relay_parse_request(o.get(), &r, &field), c.code) << c.json;
    if (c.field) {
        EXPECT_STREQ(field, c.field);
    } else {
        EXPECT_EQ(field, nullptr);
    }
}

// One character over the token limit: 129 is refused, while TokenLongest drops the first character
// and passes with 128.
const std::string k_long_token(129, 't');
// The slash counts too, so this is 257 characters, refused as relay_req_url.
const std::string k_long_url = "/" + std::string(256, 'u');
const std::string k_long_host(129, 'h');

// Each row departs from the base request in one member at most, so the reported code and field can
// be pinned on that member. A version that is absent or not a string gives RELAY_EC_NO_VERSION; a
// string with wrong content gives RELAY_EC_BAD_PARAM. The escaped \r\n in the token and URL rows
// becomes real line breaks once the JSON is parsed, and these would otherwise start header lines
// of their own in the POST text. The refused relay_ip has 16 characters, one more than the longest
// dotted IPv4 address.
INSTANTIATE_TEST_SUITE_P(
    Table, RelayParams,
    ::testing::Values(
        ParamCase{"Complete", k_full, 0, nullptr},
        ParamCase{"NoVersion", with("version", "\x01"), RELAY_EC_NO_VERSION, "version"},
        ParamCase{"VersionNotText", with("version", "1.3"), RELAY_EC_NO_VERSION, "version"},
        // A request of another protocol version is refused outright.
        ParamCase{"VersionMinorOff", with("version", "\"1.4\""), RELAY_EC_BAD_PARAM, "version"},
        ParamCase{"VersionMajorOff", with("version", "\"2.3\""), RELAY_EC_BAD_PARAM, "version"},
        ParamCase{"VersionOneNumber", with("version", "\"1\""), RELAY_EC_BAD_PARAM, "version"},
        ParamCase{"VersionGarbage", with("version", "\"abc\""), RELAY_EC_BAD_PARAM, "version"},
        ParamCase{"VersionEmpty", with("version", "\"\""), RELAY_EC_BAD_PARAM, "version"},
        ParamCase{"VersionWithSuffix", with("version", "\"1.3.9\""), 0, nullptr},
        ParamCase{"NoToken", with("token", "\x01"), RELAY_EC_BAD_PARAM, "token"},
        ParamCase{"TokenTooLong", with("token", "\"" + k_long_token + "\""), RELAY_EC_BAD_PARAM, "token"},
        ParamCase{"TokenLongest", with("token", "\"" + k_long_token.substr(1) + "\""), 0, nullptr},
        ParamCase{"TokenWithLineBreak", with("token", "\"a\\r\\nX-Evil: 1\""), RELAY_EC_BAD_PARAM, "token"},
        ParamCase{"NoStreamType", with("stream_type", "\x01"), RELAY_EC_BAD_PARAM, "stream_type"},
        ParamCase{"StreamTypeFive", with("stream_type", "5"), RELAY_EC_BAD_PARAM, "stream_type"},
        ParamCase{"StreamTypeNegative", with("stream_type", "-1"), RELAY_EC_BAD_PARAM, "stream_type"},
        ParamCase{"StreamTypeUpload", with("stream_type", "4"), 0, nullptr},
        ParamCase{"NoProtocol", with("protocol", "\x01"), RELAY_EC_BAD_PARAM, "protocol"},
        ParamCase{"NoServer", with("relay_server", "\x01"), RELAY_EC_BAD_PARAM, "relay_server"},
        ParamCase{"EmptyServer", with("relay_server", "\"\""), RELAY_EC_BAD_PARAM, "relay_server"},
        ParamCase{"ServerTooLong", with("relay_server", "\"" + k_long_host + "\""), RELAY_EC_BAD_PARAM,
                  "relay_server"},
        ParamCase{"NoPort", with("relays_port", "\x01"), RELAY_EC_BAD_PARAM, "relays_port"},
        ParamCase{"PortZero", with("relays_port", "0"), RELAY_EC_BAD_PARAM, "relays_port"},
        ParamCase{"PortTooBig", with("relays_port", "65536"), RELAY_EC_BAD_PARAM, "relays_port"},
        ParamCase{"PortAsText", with("relays_port", "\"8443\""), 0, nullptr},
        ParamCase{"NoRelayUrl", with("relay_req_url", "\x01"), RELAY_EC_BAD_PARAM, "relay_req_url"},
        ParamCase{"RelayUrlTooLong", with("relay_req_url", "\"" + k_long_url + "\""), RELAY_EC_BAD_PARAM,
                  "relay_req_url"},
        ParamCase{"RelayUrlWithSpaceAndCrLf", with("relay_req_url", "\"/a HTTP/1.1\\r\\nHost: x\""),
                  RELAY_EC_BAD_PARAM, "relay_req_url"},
        ParamCase{"NoLocalUrl", with("local_req_url", "\x01"), RELAY_EC_BAD_PARAM, "local_req_url"},
        ParamCase{"RelayIpTooLong", with("relay_ip", "\"127.000.000.0001\""), RELAY_EC_BAD_PARAM, "relay_ip"},
        ParamCase{"RelayIp", with("relay_ip", "\"127.0.0.1\""), 0, nullptr},
        ParamCase{"NeedCookieFalse", with("need_cookie", "false"), 0, nullptr},
        ParamCase{"NeedCookieNotBool", with("need_cookie", "\"yes\""), RELAY_EC_BAD_PARAM, "need_cookie"}));

// Checks the parsed fields, which the table leaves unread. The table's tests are registered under
// Table/RelayParams, so this plain TEST doesn't clash with the fixture class of the same name.
TEST(RelayParams, Values)
{
    JsoPtr o(jso_from_string(with("extra_data", R"({"is_upload_h265":true})").c_str()));
    // with() changes a single member, so the further ones are added to the parsed object directly.
    jso_add_obj(o.get(), "need_cookie", jso_from_string("false"));
    jso_add_obj(o.get(), "relay_ip", jso_from_string("\"10.1.2.3\""));
    RelayRequest r;
    // The field pointer may be null when the caller doesn't want the member's name.
    ASSERT_EQ(relay_parse_request(o.get(), &r, nullptr), 0);
    EXPECT_STREQ(r.token, "tok-1");
    EXPECT_EQ(r.stream_type, 0u);
    EXPECT_STREQ(r.relay_server, "relay.test");
    EXPECT_EQ(r.port, 443u);
    EXPECT_STREQ(r.relay_url, "/relay/v1/abc?HD");
    EXPECT_STREQ(r.local_url, "/stream1");
    EXPECT_STREQ(r.relay_ip, "10.1.2.3");
    EXPECT_EQ(r.need_cookie, 0u);
    // Tells an explicit false from a missing member, which need_cookie alone can't do: the base
    // request below yields 1 without having been given it.
    EXPECT_EQ(r.need_cookie_given, 1u);
    EXPECT_EQ(r.has_extra, 1u);
    EXPECT_EQ(r.is_upload_h265, 1u);

    JsoPtr plain(jso_from_string(k_full));
    // The same r is reused on purpose: the earlier request left need_cookie_given and has_extra at
    // 1, so the parser has to reset what the new request doesn't carry.
    ASSERT_EQ(relay_parse_request(plain.get(), &r, nullptr), 0);
    EXPECT_EQ(r.need_cookie, 1u) << "absent counts as needed";
    EXPECT_EQ(r.need_cookie_given, 0u);
    EXPECT_EQ(r.has_extra, 0u);
    // A null object fails at the version, the same code as a request without one.
    EXPECT_EQ(relay_parse_request(nullptr, &r, nullptr), RELAY_EC_NO_VERSION);
}

// The two parts are compared as numbers and not as text: "01.03" reads as 1 and 3 and passes,
// while "1.30" reads as 30 for the second part and fails. The separator must be a dot.
TEST(RelayVersion, Numbers)
{
    EXPECT_TRUE(relay_version_ok("1.3"));
    EXPECT_TRUE(relay_version_ok("01.03"));
    EXPECT_FALSE(relay_version_ok("1.30"));
    EXPECT_FALSE(relay_version_ok("1,3"));
    EXPECT_FALSE(relay_version_ok(nullptr));
}

// ---------------------------------------------------------------- header end

struct MatchCase {
    const char *name;
    std::string text;
    long end;   // bytes up to the header's end, -1 when it does not end
};

void PrintTo(const MatchCase &c, std::ostream *os) { *os << c.name; }

// Runs the header-end matcher over one text in two ways, since a reply can arrive split at any
// byte.
class RelayHeaderEnd : public ::testing::TestWithParam<MatchCase> {};

TEST_P(RelayHeaderEnd, WholeAndByteByByte)
{
    const MatchCase &c = GetParam();
    const auto *p = reinterpret_cast<const uint8_t *>(c.text.data());
    // The matcher's whole memory between calls. It must be 0 before a new header and be handed
    // back unchanged for the next piece.
    uint32_t st = 0;
    size_t used = 0;
    int done = relay_header_match(&st, p, c.text.size(), &used);
    // Compared with a bool, so the matcher has to return exactly 1 on a match and 0 otherwise.
    EXPECT_EQ(done, c.end >= 0);
    // The consumed count is checked for a match alone; without one, the test asks nothing of it.
    if (c.end >= 0) {
        EXPECT_EQ((long)used, c.end);
    }
    // Fed one byte at a time, the same end.
    st = 0;
    long end = -1;
    for (size_t i = 0; i < c.text.size(); i++) {
        // One byte per call puts a call boundary between CR and LF, so this passes only if the
        // state survives in st.
        if (relay_header_match(&st, p + i, 1, &used)) {
            // The index of the final LF plus one, to give a byte count comparable with used from
            // the single call.
            end = (long)i + 1;
            break;
        }
    }
    EXPECT_EQ(end, c.end);
}

INSTANTIATE_TEST_SUITE_P(Table, RelayHeaderEnd,
                         ::testing::Values(MatchCase{"Plain", "HTTP/1.1 200 OK\r\nA: b\r\n\r\nBODY", 25},
                                           MatchCase{"EmptyLineFirst", "\r\n\r\n", 4},
                                           MatchCase{"NoEnd", "HTTP/1.1 200 OK\r\nA: b\r\n", -1},
                                           MatchCase{"BareLineFeeds", "HTTP/1.1 200 OK\n\n\n", -1},
                                           MatchCase{"LfCrLf", "a\r\n\n\r\n", -1},
                                           MatchCase{"ExtraCr", "a\r\r\n\r\n", 6},
                                           MatchCase{"CrInsideEmptyLine", "a\r\n\r\r\n", 6},
                                           MatchCase{"Empty", "", -1}));

// ---------------------------------------------------------------- header values

const char k_reply[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type:   multipart/mixed;boundary=--client-stream-boundary--\r\n"
    "set-cookie: AWSELB=0123ABCD; PATH=/; MAX-AGE=900\r\n"
    "X-Cookie: AWSELB=fake\r\n"
    "\r\n";

TEST(RelayHeaders, Values)
{
    char v[RELAY_HEADER_VALUE_MAX + 1];
    // Leaves out the literal's terminating NUL, as the functions take a counted text.
    const size_t n = sizeof k_reply - 1;
    // The return value is the value's length without the blanks after the colon: 25 characters up
    // to and including "boundary=" plus 26 for the boundary. The name matches in any letter case.
    EXPECT_EQ(http_get_header_value(k_reply, n, "content-type", v, sizeof v), 51);
    EXPECT_STREQ(v, "multipart/mixed;boundary=--client-stream-boundary--");
    EXPECT_GT(http_get_header_value(k_reply, n, "Set-Cookie", v, sizeof v), 0);
    EXPECT_STREQ(v, "AWSELB=0123ABCD; PATH=/; MAX-AGE=900");
    // "Cookie" is the tail of both set-cookie and X-Cookie in the reply, so a plain substring
    // search would wrongly find one.
    EXPECT_EQ(http_get_header_value(k_reply, n, "Cookie", v, sizeof v), -1) << "only at a line start";
    EXPECT_EQ(http_get_header_value(k_reply, n, "Server", v, sizeof v), -1);
    char small[8];
    // The value has 36 characters and the buffer 8 bytes: too small a buffer is an error, not a
    // shortened value.
    EXPECT_EQ(http_get_header_value(k_reply, n, "Set-Cookie", small, sizeof small), -1);
    // Blanks before the colon; the value runs to CR LF, not beyond the text.
    const char t[] = "X-A \t: v1\r\nX-B:v2";
    EXPECT_EQ(http_get_header_value(t, sizeof t - 1, "x-a", v, sizeof v), 2);
    EXPECT_STREQ(v, "v1");
    // The last line has no CR LF and no blank after the colon; the value ends where the given
    // length ends.
    EXPECT_EQ(http_get_header_value(t, sizeof t - 1, "X-B", v, sizeof v), 2);
    EXPECT_STREQ(v, "v2");
    // A NUL byte ends a value: it is handled as a text afterwards.
    const char nul[] = "Set-Cookie: AWSELB=A\0B\r\n\r\n";
    // The 8 characters of "AWSELB=A" are counted, and the B behind the NUL is dropped, so the
    // length agrees with strlen.
    EXPECT_EQ(http_get_header_value(nul, sizeof nul - 1, "Set-Cookie", v, sizeof v), 8);
    EXPECT_STREQ(v, "AWSELB=A");
    // A value longer than the limit is refused, never cut.
    std::string big = "Set-Cookie: AWSELB=" + std::string(1100, 'c') + "\r\n\r\n";
    // Larger than the 1107-character value, so the refusal comes from the value limit and not from
    // the buffer's size.
    std::vector<char> out(2000);
    EXPECT_EQ(http_get_header_value(big.data(), big.size(), "Set-Cookie", out.data(), out.size()), -1);
}

// Needs the HTTP/ prefix, a numeric version and a status code inside the given length. With a
// length of 8 the text ends after "HTTP/1.1", so the 200 behind it mustn't be read.
TEST(RelayHeaders, Status)
{
    EXPECT_EQ(relay_parse_status(k_reply, sizeof k_reply - 1), 200);
    EXPECT_EQ(relay_parse_status("HTTP/1.0 403 Forbidden\r\n", 24), 403);
    EXPECT_EQ(relay_parse_status("HTTP/1.1 200", 8), -1) << "bounded by the length";
    EXPECT_EQ(relay_parse_status("RTSP/1.0 200 OK\r\n", 17), -1);
    EXPECT_EQ(relay_parse_status("HTTP/x 200\r\n", 12), -1);
    EXPECT_EQ(relay_parse_status("", 0), -1);
}

struct BoundaryCase {
    const char *name;
    std::string headers;
    // Borrowed, not copied: the text must outlive the tests.
    const char *boundary;   // null: refused
};

void PrintTo(const BoundaryCase &c, std::ostream *os) { *os << c.name; }

class RelayBoundary : public ::testing::TestWithParam<BoundaryCase> {};

TEST_P(RelayBoundary, Parse)
{
    const BoundaryCase &c = GetParam();
    // relay_parse_boundary is given no size, so the caller must provide room for
    // RELAY_BOUNDARY_MAX characters and the terminator.
    char b[RELAY_BOUNDARY_MAX + 1];
    int r = relay_parse_boundary(c.headers.data(), c.headers.size(), b);
    if (c.boundary) {
        ASSERT_EQ(r, 0);
        EXPECT_STREQ(b, c.boundary);
    } else {
        EXPECT_EQ(r, -1);
    }
}

// The longest accepted boundary; one more character is refused. It lives at namespace scope
// because the Longest row keeps its c_str() pointer.
const std::string k_64(64, 'b');

// The boundary is taken from Content-Type alone, so X-Boundary doesn't help. Its own leading and
// trailing dashes belong to the value, a semicolon ends it, and an empty value is refused like a
// missing one.
INSTANTIATE_TEST_SUITE_P(
    Table, RelayBoundary,
    ::testing::Values(
        BoundaryCase{"Client", "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed;boundary=--client-stream-boundary--"
                               "\r\n\r\n",
                     "--client-stream-boundary--"},
        BoundaryCase{"ToSemicolon", "Content-Type: multipart/mixed; boundary=abc; charset=x\r\n\r\n", "abc"},
        BoundaryCase{"NoBoundary", "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed\r\n\r\n", nullptr},
        BoundaryCase{"NoContentType", "HTTP/1.1 200 OK\r\nX-Boundary: boundary=abc\r\n\r\n", nullptr},
        BoundaryCase{"EmptyValue", "Content-Type: multipart/mixed;boundary=\r\n\r\n", nullptr},
        BoundaryCase{"Longest", "Content-Type: multipart/mixed;boundary=" + k_64 + "\r\n\r\n", k_64.c_str()},
        BoundaryCase{"TooLong", "Content-Type: multipart/mixed;boundary=" + k_64 + "x\r\n\r\n", nullptr}));

// Three results are told apart: 0 with the AWSELB pair copied, -1 without a Set-Cookie header, and
// -2 when the header is there but holds no AWSELB pair that fits.
TEST(RelayCookie, FromHeaders)
{
    char c[RELAY_COOKIE_MAX + 1];
    EXPECT_EQ(cookie_get_from_http_headers(k_reply, sizeof k_reply - 1, c, sizeof c), 0);
    // Just the name and value are kept; the attributes after the semicolon are cut off, as they
    // don't belong in a Cookie request header.
    EXPECT_STREQ(c, "AWSELB=0123ABCD");
    const char none[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(cookie_get_from_http_headers(none, sizeof none - 1, c, sizeof c), -1);
    const char other[] = "HTTP/1.1 200 OK\r\nSet-Cookie: SESSION=1\r\n\r\n";
    EXPECT_EQ(cookie_get_from_http_headers(other, sizeof other - 1, c, sizeof c), -2);
    const char whole[] = "HTTP/1.1 200 OK\r\nSet-Cookie: a=1; AWSELB=XYZ\r\n\r\n";
    // The pair is found behind another one, so it needn't open the header's value.
    EXPECT_EQ(cookie_get_from_http_headers(whole, sizeof whole - 1, c, sizeof c), 0);
    EXPECT_STREQ(c, "AWSELB=XYZ");
    std::string big = "Set-Cookie: AWSELB=" + std::string(300, 'c') + "\r\n\r\n";
    // The pair has 307 characters. It is refused as -2 and not cut, since a shortened cookie would
    // be a different one.
    EXPECT_EQ(cookie_get_from_http_headers(big.data(), big.size(), c, sizeof c), -2);

    EXPECT_TRUE(relay_cookie_valid("AWSELB=1"));
    EXPECT_FALSE(relay_cookie_valid("continue"));
    EXPECT_FALSE(relay_cookie_valid(""));
    EXPECT_FALSE(relay_cookie_valid(nullptr));
}

// ---------------------------------------------------------------- texts

TEST(RelayTexts, UserAgent)
{
    char ua[RELAY_USER_AGENT_MAX + 1];
    relay_build_user_agent("C100", "1.0", ua);
    EXPECT_STREQ(ua, "Device=C100 1.0/1.3");
    relay_build_user_agent("C100", "2.1\n", ua);
    EXPECT_STREQ(ua, "Device=C100 2.1/1.3") << "one trailing newline dropped";
    // Model and version are replaced together: if either is empty or null, both defaults are used,
    // so a given "C100" is dropped when its version is missing.
    relay_build_user_agent("", "1.0", ua);
    EXPECT_STREQ(ua, "Device=Q410 1.0/1.3");
    relay_build_user_agent("C100", "", ua);
    EXPECT_STREQ(ua, "Device=Q410 1.0/1.3");
    relay_build_user_agent(nullptr, nullptr, ua);
    EXPECT_STREQ(ua, "Device=Q410 1.0/1.3");
    // Prefix, model and version would come to 7 + 64 + 8 = 79 characters; the text is cut to 64,
    // which loses the version here.
    relay_build_user_agent(std::string(64, 'M').c_str(), "1.0", ua);
    EXPECT_EQ(std::strlen(ua), 64u) << "at most 64 characters";
}

// Compares the whole request byte by byte, so header order, spelling and the closing empty line
// are all fixed. Any change to the builder's text has to be made here as well.
TEST(RelayTexts, PostIsExact)
{
    char out[RELAY_REQUEST_MAX + 1];
    int n = relay_build_post("/relay/v1/abc?HD", "Device=C100 1.0/1.3", "relay.test", 8443, "tok-1", "AWSELB=AB", out,
                             sizeof out);
    const std::string want = "POST /relay/v1/abc?HD HTTP/1.1\r\n"
                             "User-Agent: Device=C100 1.0/1.3\r\n"
                             "Host: relay.test:8443\r\n"
                             "Content-Length: 9223372036854775807\r\n"
                             "Content-Type: multipart/mixed;boundary=--device-stream-boundary--\r\n"
                             "X-token: tok-1\r\n"
                             "Cookie: AWSELB=AB\r\n"
                             "X-Device-Module-Spec: client-info\r\n"
                             "\r\n";
    // The result is the length without a terminator. It is asserted first because the next line
    // builds a string from it.
    ASSERT_EQ(n, (int)want.size());
    EXPECT_EQ(std::string(out, (size_t)n), want);
    // The longest fields still fit the 1,500 bytes.
    std::string url = "/" + std::string(255, 'u'), tok(128, 't'), host(127, 'h'), ck(256, 'c'), ua(64, 'a');
    // With these lengths and a five-digit port the request comes to 1037 bytes.
    EXPECT_GT(relay_build_post(url.c_str(), ua.c_str(), host.c_str(), 65535, tok.c_str(), ck.c_str(), out, sizeof out),
              0);
    // A request that doesn't fit its buffer is reported as -1 and not sent on in part.
    EXPECT_EQ(relay_build_post("/a", "ua", "h", 1, "t", "c", out, 20), -1);
}

TEST(RelayTexts, CookieRequests)
{
    char out[512];
    // A null cookie leaves the whole Cookie line out, and does not produce an empty one. With a
    // cookie, the line goes in before Connection.
    int n = relay_build_cookie_request("relay.test", nullptr, out, sizeof out);
    EXPECT_EQ(std::string(out, (size_t)n), "GET /status HTTP/1.1\r\nUser-Agent: knock-knock\r\nHost: relay.test\r\n"
                                           "Content-Length: 0\r\nConnection: close\r\n\r\n");
    n = relay_build_cookie_request("relay.test", "AWSELB=AB", out, sizeof out);
    EXPECT_EQ(std::string(out, (size_t)n), "GET /status HTTP/1.1\r\nUser-Agent: knock-knock\r\nHost: relay.test\r\n"
                                           "Content-Length: 0\r\nCookie: AWSELB=AB\r\nConnection: close\r\n\r\n");
}

TEST(RelayTexts, Report)
{
    char out[1024];
    int n = relay_build_report("DEV1", "Device=C100 1.0/1.3", "cloud.test", "dev-token", "10.0.0.7", out, sizeof out);
    // The blank after the colon is part of the expected bytes and counts in the Content-Length,
    // which is 29 for this address.
    const std::string body = "{\"relayPublicIp\": \"10.0.0.7\"}";
    EXPECT_EQ(std::string(out, (size_t)n), "POST /v1/relay/candidate?deviceId=DEV1 HTTP/1.1\r\n"
                                           "User-Agent: Device=C100 1.0/1.3\r\n"
                                           "Host: cloud.test\r\n"
                                           "Content-Type: application/json\r\n"
                                           "Content-Length: " +
                                               std::to_string(body.size()) +
                                               "\r\n"
                                               "Authorization: dev-token\r\n\r\n" +
                                               body);
}

TEST(RelayTexts, CloudHost)
{
    char h[RELAY_CLOUD_HOST_MAX + 1];
    ASSERT_EQ(relay_cloud_host("https://cloud.example.com", h), 0);
    EXPECT_STREQ(h, "cloud.example.com");
    ASSERT_EQ(relay_cloud_host("https://cloud.example.com/v1/path", h), 0);
    EXPECT_STREQ(h, "cloud.example.com");
    ASSERT_EQ(relay_cloud_host(("https://" + std::string(60, 'x')).c_str(), h), 0);
    // An overlong host is cut and still reported as success, unlike cookies and header values,
    // which are refused.
    EXPECT_EQ(std::strlen(h), 41u);
    EXPECT_EQ(relay_cloud_host("https://", h), -1);
    EXPECT_EQ(relay_cloud_host(nullptr, h), -1);
}

// Every id must be 64 characters from digits and ASCII letters, so it can be placed in texts
// without escaping. With 62 choices per position, a repeat within 200 ids would point to a broken
// random source and not to chance.
TEST(RelayTexts, SessionIds)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; i++) {
        char sid[RELAY_SID_LEN + 1];
        ASSERT_EQ(relay_make_sid(sid), 0);
        ASSERT_EQ(std::strlen(sid), 64u);
        for (const char *p = sid; *p; p++)
            ASSERT_TRUE((*p >= '0' && *p <= '9') || (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z')) << sid;
        seen.insert(sid);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// ---------------------------------------------------------------- messages

TEST(RelayMessages, StreamLayout)
{
    // Zeroed first, so the fields that aren't set below, the leading number among them, are
    // encoded as 0.
    RelayStreamMsg m{};
    std::strcpy(m.sid, std::string(64, 'S').c_str());
    std::strcpy(m.host, "relay.test");
    std::strcpy(m.cookie, "AWSELB=AB");
    std::strcpy(m.relay_url, "/relay/v1/abc");
    std::strcpy(m.token, "tok");
    uint8_t buf[RELAY_STREAM_MSG_LEN];
    // The encoder takes no size, so the buffer must hold RELAY_STREAM_MSG_LEN bytes.
    relay_stream_msg_encode(&m, buf);
    EXPECT_EQ(get_le32(buf), 0u);
    EXPECT_EQ(std::memcmp(buf + 4, m.sid, 64), 0);
    // The terminator of sid: the id fills bytes 4 to 67, and the next field starts at 69.
    EXPECT_EQ(buf[68], 0);
    // The offsets are written out as numbers so that a changed field size or struct padding shows
    // up here. The compared lengths include the terminator, such as 11 for the 10 characters of
    // the host.
    EXPECT_EQ(std::memcmp(buf + 69, "relay.test", 11), 0);
    EXPECT_EQ(std::memcmp(buf + 204, "AWSELB=AB", 10), 0);
    EXPECT_EQ(std::memcmp(buf + 461, "/relay/v1/abc", 14), 0);
    EXPECT_EQ(std::memcmp(buf + 718, "tok", 4), 0);
    RelayStreamMsg back{};
    ASSERT_EQ(relay_stream_msg_decode(buf, sizeof buf, &back), 0);
    EXPECT_STREQ(back.sid, m.sid);
    EXPECT_STREQ(back.relay_url, m.relay_url);
    EXPECT_STREQ(back.token, "tok");
    // One byte short is refused before decoding, though the missing byte lies well behind the text
    // "tok".
    EXPECT_EQ(relay_stream_msg_decode(buf, sizeof buf - 1, &back), -1);
    EXPECT_EQ(relay_stream_msg_decode(nullptr, sizeof buf, &back), -1);
    // Fields without a terminator are cut at their end.
    std::memset(buf, 'x', sizeof buf);
    ASSERT_EQ(relay_stream_msg_decode(buf, sizeof buf, &back), 0);
    // The decoder has to add the terminators itself: with 'x' in every byte, a missing one would
    // let strlen run on into the following field.
    EXPECT_EQ(std::strlen(back.sid), 64u);
    EXPECT_EQ(std::strlen(back.token), 128u);
}

// Both messages start with a little-endian 32-bit number followed by the text at byte 4. Encoding
// and decoding are checked against fixed offsets as well as against each other, since a round trip
// alone would miss the same mistake made on both sides.
TEST(RelayMessages, InfoAndCookieLayouts)
{
    RelayInfoMsg i{};
    i.value = 1;
    std::strcpy(i.sid, "abc");
    uint8_t ib[RELAY_INFO_MSG_LEN];
    relay_info_msg_encode(&i, ib);
    EXPECT_EQ(get_le32(ib), 1u);
    EXPECT_EQ(std::memcmp(ib + 4, "abc", 4), 0);
    RelayInfoMsg ib2{};
    ASSERT_EQ(relay_info_msg_decode(ib, sizeof ib, &ib2), 0);
    EXPECT_STREQ(ib2.sid, "abc");
    // "abc" and its terminator end at byte 8, well within 71, so the refusal depends on the
    // message length and not on its content.
    EXPECT_EQ(relay_info_msg_decode(ib, 71, &ib2), -1);

    RelayCookieMsg c{};
    c.flag = 1;
    std::strcpy(c.cookie, "AWSELB=Q");
    uint8_t cb[RELAY_COOKIE_MSG_LEN];
    relay_cookie_msg_encode(&c, cb);
    EXPECT_EQ(get_le32(cb), 1u);
    EXPECT_EQ(std::memcmp(cb + 4, "AWSELB=Q", 9), 0);
    RelayCookieMsg c2{};
    ASSERT_EQ(relay_cookie_msg_decode(cb, sizeof cb, &c2), 0);
    EXPECT_STREQ(c2.cookie, "AWSELB=Q");
    // The same length rule for the cookie message: its text ends at byte 13, yet 265 bytes are too
    // few.
    EXPECT_EQ(relay_cookie_msg_decode(cb, 265, &c2), -1);
}

} // namespace
