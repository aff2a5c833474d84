// The request parser on its own: request lines, headers, transports,
// incomplete and refused input, interleaved frames.
#include <gtest/gtest.h>

#include <string>

#include "streaming/rtsp_server/rtsp_request.h"

namespace {

// Feeds hand-written text to the request parser in memory, with no socket or server, and checks
// what ends up in RtspRequest. parse() passes the text with its explicit size, so NUL bytes and
// unfinished requests reach the parser as they are. A positive result is the number of bytes the
// request took; otherwise it is RTSP_PARSE_NEED_MORE or RTSP_PARSE_INVALID, and with the latter
// r.length says how much to drop. Binary frames take a separate path through
// rtsp_parse_interleaved().
int parse(const std::string &text, RtspRequest *req)
{
    return rtsp_parse_request(reinterpret_cast<const uint8_t *>(text.data()), (uint32_t)text.size(), req);
}

TEST(RtspParse, UrlKinds)
{
    // The kind is the number after "stream", so /stream12 gives 12, while a plain /stream gives 4.
    // The multicast form needs its number, matching is case-sensitive (STREAM1 gives -1), and a
    // number too large for an int stops at 0x7FFFFFFF instead of wrapping.
    const struct {
        const char *url;
        int kind;
        uint32_t multicast;
    } cases[] = {
        {"rtsp://1.2.3.4:554/stream1", 1, 0},
        {"rtsp://1.2.3.4:554/stream2", 2, 0},
        {"rtsp://1.2.3.4/stream12", 12, 0},
        {"rtsp://1.2.3.4/stream", 4, 0},
        {"rtsp://1.2.3.4/stream/", 4, 0},
        {"rtsp://1.2.3.4/multicastStream1", 1, 1},
        {"rtsp://1.2.3.4/multicastStream2/", 2, 1},
        {"rtsp://1.2.3.4/multicastStream", -1, 0},
        {"rtsp://1.2.3.4/ch1/main/av_stream", 1, 0},
        {"rtsp://1.2.3.4/ch1/sub/av_stream", 2, 0},
        {"rtsp://1.2.3.4/live", -1, 0},
        {"rtsp://1.2.3.4/STREAM1", -1, 0},
        {"rtsp://1.2.3.4/stream99999999999999999999", 0x7FFFFFFF, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        RtspRequest r;
        std::string text = std::string("DESCRIBE ") + c.url + " RTSP/1.0\r\nCSeq: 2\r\n\r\n";
        // An unknown path is not a parse error: the request is consumed whole and only url_kind is
        // -1. The refusal is left to the server, which answers /multicastStream with a 404.
        ASSERT_EQ(parse(text, &r), (int)text.size());
        EXPECT_EQ(r.method, RTSP_METHOD_DESCRIBE);
        EXPECT_EQ(r.url_kind, c.kind);
        EXPECT_EQ(r.multicast, c.multicast);
    }
}

TEST(RtspParse, RequestLines)
{
    // A method also matches in lower case, and the separators " ,;=" before it are skipped. The
    // track comes from the end of the path, so /track9/stream1/track1 gives 1, not 9. A line that
    // starts with RTSP/1.0 counts as a response, and a bare DESCRIBE parses without a URL.
    const struct {
        const char *text;
        int method;
        int track;
    } cases[] = {
        {"OPTIONS * RTSP/1.0", RTSP_METHOD_OPTIONS, -1},
        {"options * RTSP/1.0", RTSP_METHOD_OPTIONS, -1},
        {" ,;=SETUP rtsp://h/stream1/track2 RTSP/1.0", RTSP_METHOD_SETUP, 2},
        {"SETUP rtsp://h/stream1/track1 RTSP/1.0", RTSP_METHOD_SETUP, 1},
        {"SETUP rtsp://h/track9/stream1/track1 RTSP/1.0", RTSP_METHOD_SETUP, 1},
        {"SETUP rtsp://h/stream1/ RTSP/1.0", RTSP_METHOD_SETUP, -1},
        {"PLAY rtsp://h/stream1/ RTSP/1.0", RTSP_METHOD_PLAY, -1},
        {"PAUSE rtsp://h/stream1/ RTSP/1.0", RTSP_METHOD_PAUSE, -1},
        {"GET_PARAMETER rtsp://h/stream1/ RTSP/1.0", RTSP_METHOD_GET_PARAMETER, -1},
        {"SET_PARAMETER rtsp://h/stream1/ RTSP/1.0", RTSP_METHOD_SET_PARAMETER, -1},
        {"TEARDOWN rtsp://h/stream1/ RTSP/1.0", RTSP_METHOD_TEARDOWN, -1},
        {"RTSP/1.0 200 OK", RTSP_METHOD_RESPONSE, -1},
        {"DESCRIBE", RTSP_METHOD_DESCRIBE, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        RtspRequest r;
        // No CSeq is sent here: leaving it out does not make a request invalid.
        std::string text = std::string(c.text) + "\r\n\r\n";
        ASSERT_GT(parse(text, &r), 0);
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.track, c.track);
    }
    for (const char *bad : {"HELLO * RTSP/1.0", "GET / HTTP/1.1", "", "DESCRIB rtsp://h/stream1"}) {
        SCOPED_TRACE(bad);
        RtspRequest r;
        std::string text = std::string(bad) + "\r\nCSeq: 9\r\n\r\n";
        EXPECT_EQ(parse(text, &r), RTSP_PARSE_INVALID);
        // The result is an error code here, so it is length that tells the caller how many bytes
        // to skip to reach the next request.
        EXPECT_EQ(r.length, text.size()) << "the whole request is dropped";
        EXPECT_STREQ(r.cseq, "9") << "its CSeq still answers it";
    }
}

TEST(RtspParse, DescribeQueryValuesComeFromTheUrl)
{
    RtspRequest r;
    ASSERT_GT(parse("DESCRIBE rtsp://h/stream1?timestamp=1700000000&client_id=42 RTSP/1.0\r\n"
                    "X-Note: timestamp=5\r\n\r\n",
                    &r),
              0);
    EXPECT_EQ(r.timestamp, 1700000000);
    EXPECT_EQ(r.client_id, 42);
    // r still holds 1700000000 from the parse before, so the -1 also shows that the parser resets
    // its fields. The /stream2 in the header must not turn the kind into 2 either.
    ASSERT_GT(parse("DESCRIBE rtsp://h/stream1 RTSP/1.0\r\nX-Note: timestamp=5 /stream2\r\n\r\n", &r), 0);
    EXPECT_EQ(r.timestamp, -1) << "a header is not the URL";
    EXPECT_EQ(r.url_kind, 1);
}

TEST(RtspParse, Headers)
{
    RtspRequest r;
    // Header names match in lower case too, and blanks before a value are dropped. The session
    // ends at the semicolon, so the timeout is not part of it, and npt=12.5 keeps its whole
    // seconds, 12.
    std::string text =
        "PLAY rtsp://h/stream1/ RTSP/1.0\r\n"
        "cseq:   77\r\n"
        "Session: 1A2B3C4D;timeout=15\r\n"
        "Authorization: Digest username=\"u\", nonce=\"n\"\r\n"
        "Range: npt=12.5-\r\n"
        "Scale: 0.5\r\n"
        "X-Client-Model: " + std::string(100, 'm') + "\r\n"
        "X-Client-UUID: abc\r\n"
        "User-Agent: whatever\r\n"
        "\r\n";
    ASSERT_EQ(parse(text, &r), (int)text.size());
    EXPECT_STREQ(r.cseq, "77");
    EXPECT_STREQ(r.session, "1A2B3C4D");
    EXPECT_STREQ(r.auth, "Digest username=\"u\", nonce=\"n\"");
    EXPECT_EQ(r.auth_len, (int)strlen(r.auth));
    EXPECT_EQ(r.npt, 12);
    EXPECT_TRUE(r.has_scale);
    EXPECT_FLOAT_EQ(r.scale, 0.5f);
    // The 100 characters sent are cut to the limit without failing the request, and the header
    // after them is still read.
    EXPECT_EQ(strlen(r.client_model), (size_t)RTSP_CLIENT_TEXT_MAX);
    EXPECT_STREQ(r.client_uuid, "abc");

    // Authorization and Session values that are too long are cut as well, unlike a CSeq, which is
    // refused when it does not fit because a cut one could not be echoed as sent.
    std::string long_auth = "OPTIONS * RTSP/1.0\r\nAuthorization: " + std::string(400, 'a') + "\r\n\r\n";
    ASSERT_GT(parse(long_auth, &r), 0);
    EXPECT_EQ(r.auth_len, RTSP_AUTH_TEXT_MAX);
    std::string long_session = "OPTIONS * RTSP/1.0\r\nSession: " + std::string(60, 'S') + "\r\n\r\n";
    ASSERT_GT(parse(long_session, &r), 0);
    EXPECT_EQ(strlen(r.session), (size_t)RTSP_SESSION_TEXT_MAX);
}

// The CSeq is kept as sent, to be echoed; what cannot stand in an answer's
// header line makes the request invalid.
TEST(RtspParse, CSeqIsKeptAsSent)
{
    // kept is also null for the value of exactly RTSP_CSEQ_TEXT_MAX digits, which is built at run
    // time; the checks below compare that one with value itself.
    struct Case {
        std::string value;
        int result;            // > 0: parsed, else RTSP_PARSE_INVALID
        const char *kept;      // null: none
    };
    // The value is text, not a number: leading zeros, a minus sign, letters and 4294967296, one
    // more than 32 bits can hold, all stay as they are. Inner blanks, control bytes and bytes
    // above 0x7F are refused, while an empty value parses and counts as no CSeq.
    const Case cases[] = {
        {"7", 1, "7"},
        {"-5", 1, "-5"},
        {"0042", 1, "0042"},
        {"4294967296", 1, "4294967296"},
        {"abc", 1, "abc"},
        {std::string(RTSP_CSEQ_TEXT_MAX, '9'), 1, nullptr},
        {std::string(RTSP_CSEQ_TEXT_MAX + 1, '9'), RTSP_PARSE_INVALID, nullptr},
        {std::string(400, '9'), RTSP_PARSE_INVALID, nullptr},
        {"1 2", RTSP_PARSE_INVALID, nullptr},
        {"1\x01", RTSP_PARSE_INVALID, nullptr},
        {"\x80\xff", RTSP_PARSE_INVALID, nullptr},
        {"", 1, nullptr},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.value.substr(0, 40));
        RtspRequest r;
        std::string text = "OPTIONS * RTSP/1.0\r\nCSeq: " + k.value + "\r\n\r\n";
        int got = parse(text, &r);
        if (k.result > 0) {
            EXPECT_EQ(got, (int)text.size());
        } else {
            EXPECT_EQ(got, k.result);
            EXPECT_EQ(r.length, text.size()) << "the whole request is dropped";
            // Nothing of a refused value may remain, since an answer would echo it.
            EXPECT_FALSE(r.has_cseq);
            EXPECT_STREQ(r.cseq, "");
        }
        if (k.kept) {
            EXPECT_TRUE(r.has_cseq);
            EXPECT_STREQ(r.cseq, k.kept);
        } else if (k.result > 0 && k.value.size() == RTSP_CSEQ_TEXT_MAX) {
            EXPECT_EQ(std::string(r.cseq), k.value);
        } else if (k.result > 0) {
            EXPECT_FALSE(r.has_cseq);
        }
    }
    // A refused CSeq stays refused when a second one follows.
    RtspRequest r;
    // This needs 40 digits to be more than RTSP_CSEQ_TEXT_MAX. If the second header could override
    // the first, the request would parse with a CSeq of 3.
    std::string twice = "OPTIONS * RTSP/1.0\r\nCSeq: " + std::string(40, '1') + "\r\nCSeq: 3\r\n\r\n";
    EXPECT_EQ(parse(twice, &r), RTSP_PARSE_INVALID);
}

TEST(RtspParse, TransportForms)
{
    // first and second are 64 bits wide and hold the numbers as sent, with -1 for absent;
    // 99999-100000 passes here and the server does the range check. The same two fields carry
    // ports or interleaved channels, depending on tcp. used_port is set only for the bare "port"
    // key, so client_port must not match it by its ending.
    const struct {
        const char *value;
        uint32_t tcp, multicast, used_port;
        int64_t first, second;
    } cases[] = {
        {"RTP/AVP;unicast;client_port=5000-5001", 0, 0, 0, 5000, 5001},
        {"RTP/AVP/UDP;unicast;client_port=5000", 0, 0, 0, 5000, -1},
        {"RTP/AVP;unicast;port=6000-6001", 0, 0, 1, 6000, 6001},
        {"RTP/AVP;multicast", 0, 1, 0, -1, -1},
        {"RTP/AVP;multicast;port=7000-7001;ttl=5", 0, 1, 1, 7000, 7001},
        {"RTP/AVP/TCP;unicast;interleaved=0-1", 1, 0, 0, 0, 1},
        {"rtp/avp/tcp;interleaved=1000-1001", 1, 0, 0, 1000, 1001},
        {"RTP/AVP;unicast;client_port=99999-100000", 0, 0, 0, 99999, 100000},
        {"RTP/AVP;unicast;server_port=5000-5001", 0, 0, 0, -1, -1},
        {"RTP/AVP;unicast;client_port=-1", 0, 0, 0, -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        RtspRequest r;
        std::string text = std::string("SETUP rtsp://h/stream1/track1 RTSP/1.0\r\nTransport: ") + c.value + "\r\n\r\n";
        ASSERT_GT(parse(text, &r), 0);
        EXPECT_TRUE(r.transport.present);
        EXPECT_EQ(r.transport.tcp, c.tcp);
        EXPECT_EQ(r.transport.multicast, c.multicast);
        EXPECT_EQ(r.transport.used_port, c.used_port);
        EXPECT_EQ(r.transport.first, c.first);
        EXPECT_EQ(r.transport.second, c.second);
    }
    RtspRequest r;
    // The header is well formed, so it is the method alone that keeps it from being taken.
    ASSERT_GT(parse("PLAY rtsp://h/stream1/ RTSP/1.0\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n", &r), 0);
    EXPECT_FALSE(r.transport.present) << "only SETUP takes a transport";
}

TEST(RtspParse, IncompleteAndRefusedInput)
{
    RtspRequest r;
    // Without the blank line more headers could follow, so the parser asks for more instead of
    // failing.
    EXPECT_EQ(parse("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n", &r), RTSP_PARSE_NEED_MORE);
    EXPECT_EQ(parse("OPTIONS * RTSP/1.0\r\nContent-Length: 10\r\n\r\n12345", &r), RTSP_PARSE_NEED_MORE);
    // The OPTIONS after the ten body bytes starts the next request and has to stay in the buffer,
    // hence the full size minus its 7 characters.
    std::string full = "OPTIONS * RTSP/1.0\r\nContent-Length: 10\r\n\r\n1234567890OPTIONS";
    EXPECT_EQ(parse(full, &r), (int)full.size() - 7) << "the body belongs to the request, what follows does not";
    EXPECT_EQ(r.content_length, 10);
    // A length that is not a plain number or is too large counts as 0, so the request ends at its
    // blank line; 8177 fails on size alone. r still holds 10 from the parse above, so the parser
    // has to write the 0 anew.
    for (const char *bad : {"abc", "-5", "8177", "99999999999999999999", "1e3"}) {
        SCOPED_TRACE(bad);
        std::string text = std::string("OPTIONS * RTSP/1.0\r\nContent-Length: ") + bad + "\r\n\r\n";
        EXPECT_EQ(parse(text, &r), (int)text.size());
        EXPECT_EQ(r.content_length, 0);
    }
    // The length is given because a string built from the bare literal would stop at the NUL.
    // There is no blank line, so the NUL is found before the parser asks for more.
    std::string with_nul("OPTIONS * RTSP/1.0\r\nCSeq\0: 1\r\n", 31);
    EXPECT_EQ(parse(with_nul, &r), RTSP_PARSE_INVALID);
    EXPECT_EQ(r.length, with_nul.size()) << "a NUL byte drops everything buffered";
}

TEST(RtspParse, InterleavedFrames)
{
    // A frame is '$', a channel byte, a two-byte length with the high byte first, then the
    // payload. Here 0x0003 gives 3 bytes after the 4-byte header, so 7 are consumed and the 'R' is
    // left for what follows.
    const uint8_t frame[] = {'$', 1, 0, 3, 'a', 'b', 'c', 'R'};
    uint8_t ch = 0;
    uint32_t off = 0, len = 0;
    EXPECT_EQ(rtsp_parse_interleaved(frame, 8, &ch, &off, &len), 7u);
    EXPECT_EQ(ch, 1);
    EXPECT_EQ(off, 4u);
    EXPECT_EQ(len, 3u);
    // Six bytes are one short of the 7 needed, and three do not even hold the header. A result of
    // 0 means that nothing can be consumed yet.
    EXPECT_EQ(rtsp_parse_interleaved(frame, 6, &ch, &off, &len), 0u) << "not complete";
    EXPECT_EQ(rtsp_parse_interleaved(frame, 3, &ch, &off, &len), 0u);
    // The largest length the field can hold, 65535, with no payload behind it: the length must be
    // checked against the bytes present.
    const uint8_t big[] = {'$', 0, 0xFF, 0xFF};
    EXPECT_EQ(rtsp_parse_interleaved(big, 4, &ch, &off, &len), 0u);
}

} // namespace
