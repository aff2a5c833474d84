// The cloud HTTPS client's answer reader, fed bytes directly, and the URL
// encoder.
#include "cloud/http_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cloud/http_head.h"

namespace {

// An event of -1 means that nothing was reported since the last reset.
struct Seen {
    int event = -1;
    int status = 0;
    std::string body;
    int32_t expected = 0;
};
Seen g_seen;
int g_events = 0;

// Copies the body into a string, so the checks don't depend on how long the client keeps its
// buffer. A null body is recorded as an empty one.
void record(http_client_ctx *, int event, void *data)
{
    g_events++;
    g_seen = Seen{};
    g_seen.event = event;
    auto *r = static_cast<http_response *>(data);
    g_seen.status = r->status_code;
    g_seen.expected = r->expected_len;
    if (r->body)
        g_seen.body = r->body;
}

// Owns one client that has no connection. Constructing it also clears the recorded events, so
// counts start at 0 for each client, even for a second one within a test.
struct Client {
    http_client_ctx *c;
    Client()
    {
        http_client_config cfg{record, HTTP_REQ_AUTH, 443, "auth.example.invalid", "/v1/auth/device", "POST", nullptr};
        c = http_client_new_unconnected(&cfg);
        g_events = 0;
        g_seen = Seen{};
    }
    ~Client() { http_client_destroy(c, 0); }
    // A nonzero read_error tells the reader that the connection failed after these bytes.
    int feed(const std::string &s, int read_error = 0)
    {
        return http_client_feed(c, reinterpret_cast<const uint8_t *>(s.data()), static_cast<uint32_t>(s.size()),
                                read_error);
    }
};

struct AnswerCase {
    const char *name;
    std::vector<std::string> pieces;   // one read each
    int read_error_last;               // the last read was followed by a failed read
    int event;                         // -1: still waiting
    int status;
    const char *body;
};

// Event 4 delivers an answer and 6 reports a failure, with status 0 even where the status line was
// readable. Declared lengths decide: 2 cuts "abcdef" to "ab", while 9 with three bytes waits until
// a read error turns it into 6. In chunked_split the size is itself split, "1" then "0", giving
// hex 10, so 16 bytes are awaited. Only the first chunk's data is delivered.
const AnswerCase k_answers[] = {
    {"length", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, 0, 4, 200, "hello"},
    {"split_records", {"HTTP/1.1 20", "0 OK\r\nContent-Le", "ngth: 11\r\n\r", "\nhello ", "world"}, 0, 4, 200,
     "hello world"},
    {"lower_case_length", {"HTTP/1.0 401 No\r\ncontent-length: 2\r\n\r\nno"}, 0, 4, 401, "no"},
    {"blank_before_slash", {"HTTP /1.1 200 OK\r\nContent-Length: 1\r\n\r\n{"}, 0, 4, 200, "{"},
    {"longer_body_cut", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef"}, 0, 4, 200, "ab"},
    {"body_waits_for_more", {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"}, 0, -1, 0, ""},
    {"body_short_at_read_error", {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"}, 1, 6, 0, ""},
    {"length_zero_waits", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, 0, -1, 0, ""},
    {"no_length_takes_body", {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\nxyz"}, 0, 4, 200, "xyz"},
    {"other_encoding", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nzz"}, 0, 4, 200, "zz"},
    {"chunked_first_only", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n"},
     0, 4, 200, "hello"},
    {"chunked_split", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1", "0\r\n0123456789", "abcdef"}, 0, 4, 200,
     "0123456789abcdef"},
    {"chunked_short_waits", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100\r\nabc"}, 0, -1, 0, ""},
    // Declares more than it sends, then the connection fails: -3, event 6.
    {"chunked_short_at_read_error", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfff\r\nabc"}, 1, 6, 0, ""},
    {"chunked_not_hex", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc"}, 0, 6, 0, ""},
    {"chunked_huge", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffff\r\nabc"}, 0, 6, 0, ""},
    {"bad_status_line", {"HTTX/1.1 200 OK\r\n\r\nbody"}, 0, 6, 0, ""},
    {"no_status_code", {"HTTP/1.1 OK\r\n\r\nbody"}, 0, 6, 0, ""},
    {"negative_length", {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nbody"}, 0, 6, 0, ""},
    {"head_incomplete_waits", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"}, 0, -1, 0, ""},
    {"head_incomplete_at_read_error", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"}, 1, 6, 0, ""},
    {"cr_cr_lf_ends_head", {"HTTP/1.1 200 OK\r\r\n\r\nok"}, 0, 4, 200, "ok"},
};

class AnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerTest, Reads)
{
    const AnswerCase &t = GetParam();
    Client cl;
    for (size_t i = 0; i < t.pieces.size(); i++)
        cl.feed(t.pieces[i], i + 1 == t.pieces.size() ? t.read_error_last : 0);
    // For a waiting row the silence is the whole result; its status and body columns are not
    // compared.
    if (t.event < 0) {
        EXPECT_EQ(g_events, 0);
        return;
    }
    // Exactly one event is required first, since g_seen keeps only the latest and a second one
    // would hide the first.
    ASSERT_EQ(g_events, 1);
    EXPECT_EQ(g_seen.event, t.event);
    EXPECT_EQ(g_seen.status, t.status);
    EXPECT_EQ(g_seen.body, t.body);
}

// The row's name becomes part of the test name, where googletest accepts only letters, digits and
// underscores, each name once.
INSTANTIATE_TEST_SUITE_P(Http, AnswerTest, ::testing::ValuesIn(k_answers),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(HttpClient, ChunkDeclaringMoreThanTheFullBufferHoldsFails)
{
    // The buffer fills with data of a chunk that declares 0x7fff bytes:
    // nothing is cut at the declared size, the answer fails with -3.
    Client cl;
    std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fff\r\n";
    // The filler is shortened by the head's length so that the feed is exactly HTTP_RECV_BUF_SIZE
    // bytes, while the chunk still wants 32767.
    cl.feed(head + std::string(HTTP_RECV_BUF_SIZE - head.size(), 'a'));
    ASSERT_EQ(g_events, 1);
    EXPECT_EQ(g_seen.event, HTTP_EVENT_ERROR);
    EXPECT_EQ(std::strlen(cl.c->recv_buf), 0u);   // receive state cleared
}

TEST(HttpClient, AnswerLargerThanTheBufferFails)
{
    Client cl;
    // A short body normally waits for more, as in body_waits_for_more, but here the buffer is full
    // before the declared 4000 bytes can arrive, so waiting could never end.
    cl.feed("HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n" + std::string(3000, 'b'));
    ASSERT_EQ(g_events, 1);
    EXPECT_EQ(g_seen.event, HTTP_EVENT_ERROR);
    // A head that never ends within 2048 bytes.
    Client c2;
    c2.feed("HTTP/1.1 200 OK\r\nX: " + std::string(3000, 'h'));
    // The count is 1 and not 2 because constructing c2 reset it.
    ASSERT_EQ(g_events, 1);
    EXPECT_EQ(g_seen.event, HTTP_EVENT_ERROR);
}

TEST(HttpClient, UrlEncodeTable)
{
    char out[64];
    // A blank becomes %20, not a plus sign; a literal plus is escaped as %2B below, so the two
    // can't be confused.
    ASSERT_EQ(http_url_encode("a b", out, sizeof out), 0);
    EXPECT_STREQ(out, "a%20b");
    ASSERT_EQ(http_url_encode("k=v&w+/?%#", out, sizeof out), 0);
    EXPECT_STREQ(out, "k%3Dv%26w%2B%2F%3F%25%23");
    EXPECT_EQ(http_url_encode("a b", out, 5), -1);   // five characters need six bytes
    EXPECT_EQ(http_url_encode("a b", out, 6), 0);
    EXPECT_EQ(http_url_encode(nullptr, out, 6), -1);
    EXPECT_EQ(http_url_encode("x", nullptr, 6), -1);
}

TEST(HttpHead, ScannerAcrossReads)
{
    // The scan state lives across calls, and each call gets the text from its beginning with a
    // larger length, not just the new byte.
    http_head_scan s{};
    const char *text = "HTTP/1.1 200\r\nA: b\r\n\r\nbody";
    // Fed one byte more at a time, it ends exactly after the empty line.
    for (uint32_t n = 1; n <= std::strlen(text); n++) {
        if (http_head_scan_feed(&s, reinterpret_cast<const uint8_t *>(text), n)) {
            // 14 bytes of status line, 6 of header and 2 of empty line make 22, line ends
            // included; the body is not counted.
            EXPECT_EQ(s.head_len, 22u);
            return;
        }
    }
    FAIL() << "head never ended";
}

} // namespace
