// Byte buffer: writers (exact bytes, refusal at the capacity), positions,
// the bounds-checked byte reader and the token reader.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "media/media/bytebuf.h"
#include "media_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// No case writes this value, so a byte changed by mistake differs from it.
constexpr uint8_t SENTINEL = 0xCC;
// Bytes allocated behind the capacity given to the buffer; they must keep the sentinel.
constexpr uint32_t GUARD = 8;

struct WriterCase {
    // Becomes part of the test's name, so it must be unique and may hold just letters, digits and
    // underscores.
    const char *name;
    uint32_t cap;
    uint32_t start_pos;   // bytes already written
    std::function<int(ByteBuf *)> op;
    // What op returns: 0 for most writers that succeed, 4 for the fourcc writer, and -1 for a
    // refusal.
    int rc;
    Bytes written;        // bytes expected at start_pos (nothing when refused)
};

std::vector<WriterCase> writer_cases()
{
    // Most limits are tested in pairs around the capacity. With a capacity of 8, three bytes fit
    // at position 5 but not at 6. The formatted line has 10 bytes and fits a capacity of exactly
    // 10, so its terminator needs no room.
    return {
        {"u8", 1, 0, [](ByteBuf *b) { return bytebuf_put_u8(0xAB, b); }, 0, {0xAB}},
        {"u8_full", 4, 4, [](ByteBuf *b) { return bytebuf_put_u8(0xAB, b); }, -1, {}},
        {"be16", 4, 2, [](ByteBuf *b) { return bytebuf_put_be16(0x1234, b); }, 0, {0x12, 0x34}},
        {"be16_one_left", 4, 3, [](ByteBuf *b) { return bytebuf_put_be16(0x1234, b); }, -1, {}},
        {"be16_2", 2, 0, [](ByteBuf *b) { return bytebuf_put_be16_2(0xBEEF, b); }, 0, {0xBE, 0xEF}},
        {"be16_3", 2, 0, [](ByteBuf *b) { return bytebuf_put_be16_3(0x0102, b); }, 0, {0x01, 0x02}},
        {"be24_exactly_three_left", 8, 5, [](ByteBuf *b) { return bytebuf_put_be24(0x123456, b); }, 0,
         {0x12, 0x34, 0x56}},
        {"be24_two_left", 8, 6, [](ByteBuf *b) { return bytebuf_put_be24(0x123456, b); }, -1, {}},
        {"be32", 4, 0, [](ByteBuf *b) { return bytebuf_put_be32(0xDEADBEEF, b); }, 0, {0xDE, 0xAD, 0xBE, 0xEF}},
        {"be32_three_left", 8, 5, [](ByteBuf *b) { return bytebuf_put_be32(0xDEADBEEF, b); }, -1, {}},
        {"be32_2", 4, 0, [](ByteBuf *b) { return bytebuf_put_be32_2(0x00010203, b); }, 0, {0, 1, 2, 3}},
        {"bytes_exact", 5, 0, [](ByteBuf *b) { return bytebuf_put_bytes("hello", 5, b); }, 0,
         {'h', 'e', 'l', 'l', 'o'}},
        {"bytes_one_short", 5, 1, [](ByteBuf *b) { return bytebuf_put_bytes("hello", 5, b); }, -1, {}},
        {"fill", 6, 3, [](ByteBuf *b) { return bytebuf_fill(0x7E, 3, b); }, 0, {0x7E, 0x7E, 0x7E}},
        {"fill_too_many", 6, 3, [](ByteBuf *b) { return bytebuf_fill(0x7E, 4, b); }, -1, {}},
        {"sized", 7, 0, [](ByteBuf *b) { return bytebuf_put_sized("abc", 3, b); }, 0, {0, 0, 0, 3, 'a', 'b', 'c'}},
        // The length word alone would fit: nothing may be left behind.
        {"sized_data_does_not_fit", 6, 0, [](ByteBuf *b) { return bytebuf_put_sized("abc", 3, b); }, -1, {}},
        {"fourcc", 4, 0, [](ByteBuf *b) { return bytebuf_put_fourcc("moov", b); }, 4, {'m', 'o', 'o', 'v'}},
        {"fourcc_three_left", 7, 4, [](ByteBuf *b) { return bytebuf_put_fourcc("moov", b); }, -1, {}},
        {"printf_exact_fit", 10, 0, [](ByteBuf *b) { return bytebuf_printf(b, "CSeq: %d\r\n", 12); }, 0,
         {'C', 'S', 'e', 'q', ':', ' ', '1', '2', '\r', '\n'}},
        {"printf_one_short", 9, 0, [](ByteBuf *b) { return bytebuf_printf(b, "CSeq: %d\r\n", 12); }, -1, {}},
    };
}

// Test names and failure messages show the case by its name.
void PrintTo(const WriterCase &c, std::ostream *os) { *os << c.name; }

class WriterTest : public ::testing::TestWithParam<WriterCase> {};

TEST_P(WriterTest, WritesExactBytesOrNothing)
{
    const WriterCase &c = GetParam();
    // The memory is larger than the capacity announced to the buffer, so a write past the end
    // lands in the guard and can be seen.
    Bytes mem(c.cap + GUARD, SENTINEL);
    ByteBuf b;
    ASSERT_EQ(bytebuf_init(mem.data(), 0, 0, c.cap, &b), 0);
    // The buffer holds no data yet, but the position may still be moved: its limit is the
    // capacity, not the length.
    ASSERT_EQ(bytebuf_set_pos(c.start_pos, &b), 0);
    EXPECT_EQ(c.op(&b), c.rc);
    // A refused write has an empty list of expected bytes, so the same line demands that the
    // position did not move.
    EXPECT_EQ(bytebuf_get_pos(&b), c.start_pos + c.written.size());
    EXPECT_LE(bytebuf_get_pos(&b), c.cap);
    // An image of the whole memory as it should look: sentinels with the expected bytes laid over
    // them. One comparison then covers the bytes before, inside and after the written range.
    Bytes expect(c.cap + GUARD, SENTINEL);
    std::copy(c.written.begin(), c.written.end(), expect.begin() + c.start_pos);
    EXPECT_EQ(mem, expect);   // nothing outside the written bytes, nothing past the capacity
}

INSTANTIATE_TEST_SUITE_P(Cases, WriterTest, ::testing::ValuesIn(writer_cases()),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(ByteBuf, BackPatchedBoxSize)
{
    Bytes mem(16 + GUARD, SENTINEL);
    ByteBuf b;
    ASSERT_EQ(bytebuf_init(mem.data(), 0, 0, 16, &b), 0);
    ASSERT_EQ(bytebuf_put_be32(0x11111111, &b), 0);
    // Reserving leaves four bytes for a size that is not known yet and returns their offset, which
    // the later patch needs.
    int at = bytebuf_put_be32_at(BYTEBUF_RESERVE_BE32, 0, &b);
    ASSERT_EQ(at, 4);
    ASSERT_EQ(bytebuf_put_fourcc("free", &b), 4);
    ASSERT_EQ(bytebuf_fill(0, 4, &b), 0);
    // The buffer is full now; patching the reserved word must still work.
    ASSERT_EQ(bytebuf_get_pos(&b), 16u);
    // The size counts the whole box with its own size word: 4 + 4 + 4 = 12. The result 4 is not
    // the offset, as the patch at offset 12 further down returns 4 as well.
    EXPECT_EQ(bytebuf_put_be32_at(12, (uint32_t)at, &b), 4);
    // Patching must not move the position, or a writer would go on in the wrong place.
    EXPECT_EQ(bytebuf_get_pos(&b), 16u);
    Bytes box(mem.begin() + 4, mem.begin() + 16);
    EXPECT_EQ(box, (Bytes{0, 0, 0, 12, 'f', 'r', 'e', 'e', 0, 0, 0, 0}));
    // No room to reserve, and no patch that would reach past the capacity.
    EXPECT_EQ(bytebuf_put_be32_at(BYTEBUF_RESERVE_BE32, 0, &b), -1);
    // Four bytes at offset 13 would end at 17, past the capacity of 16; at offset 12 they end
    // exactly on it.
    EXPECT_EQ(bytebuf_put_be32_at(7, 13, &b), -1);
    EXPECT_EQ(bytebuf_put_be32_at(7, 12, &b), 4);
    EXPECT_EQ(Bytes(mem.begin() + 16, mem.end()), Bytes(GUARD, SENTINEL));
}

TEST(ByteBuf, PositionsBetweenWritingAndReading)
{
    ByteBuf b;
    // Without memory from the caller the buffer gets its own 8 bytes, which bytebuf_deinit gives
    // up at the end of the test.
    ASSERT_EQ(bytebuf_init(nullptr, 0, 0, 8, &b), 0);
    EXPECT_EQ(bytebuf_free_space(&b), 8u);
    ASSERT_EQ(bytebuf_put_bytes("abcdef", 6, &b), 0);
    EXPECT_EQ(bytebuf_free_space(&b), 2u);
    // Marking sets the length to the bytes written so far and moves the position back to 0. Until
    // then there is nothing to read.
    bytebuf_mark(&b);   // written bytes become readable
    EXPECT_EQ(bytebuf_remaining(&b), 6u);
    bytebuf_skip(2, &b);
    EXPECT_EQ(*bytebuf_cur_ptr(&b), 'c');
    bytebuf_skip(100, &b);   // at most to the length
    EXPECT_EQ(bytebuf_get_pos(&b), 6u);
    // Position 4 of 6 leaves two unread bytes. Compacting moves them to the front, sets the
    // position to 0 and shortens the length to 2.
    bytebuf_set_pos(4, &b);
    bytebuf_compact(&b);     // "ef" to the front
    EXPECT_EQ(bytebuf_get_pos(&b), 0u);
    EXPECT_EQ(bytebuf_remaining(&b), 2u);
    EXPECT_EQ(memcmp(b.base, "ef", 2), 0);
    // Restoring moves the position to the end of the data, so that new bytes do not overwrite the
    // two unread ones.
    bytebuf_restore(&b);     // continue writing behind them
    EXPECT_EQ(bytebuf_get_pos(&b), 2u);
    // This stops at the capacity, 8, while bytebuf_skip above stopped at the length, 6. The first
    // is for writing, the second for reading.
    bytebuf_advance(100, &b);   // at most to the capacity
    EXPECT_EQ(bytebuf_get_pos(&b), 8u);
    // Setting a position past the capacity is refused, not cut back as in the two calls above.
    EXPECT_EQ(bytebuf_set_pos(9, &b), -1);
    bytebuf_reset(&b);
    EXPECT_EQ(bytebuf_get_pos(&b), 0u);
    bytebuf_deinit(1, &b);
    EXPECT_EQ(b.base, nullptr);
    EXPECT_EQ(b.cap, 0u);
}

TEST(ByteBuf, InitOverMemoryWithOffset)
{
    uint8_t mem[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ByteBuf b;
    // The third argument counts from the start of the memory and not from the offset: 10 bytes
    // less an offset of 3 leave 7 to read.
    ASSERT_EQ(bytebuf_init(mem, 3, 10, 7, &b), 0);
    EXPECT_EQ(b.base, mem + 3);
    EXPECT_EQ(bytebuf_remaining(&b), 7u);
    // An offset of 11 lies behind the 10 bytes of data, so no buffer is set up.
    EXPECT_EQ(bytebuf_init(mem, 11, 10, 7, &b), -1);
}

// ------------------------------------------------------------ byte reader

struct ReadCase {
    const char *name;
    Bytes data;
    std::function<int(ByteBuf *, Bytes *)> op;   // fills the second argument
    int rc;
    Bytes got;
    // A refused read must leave the position at 0, so that the caller can try again once more data
    // is there.
    uint32_t pos_after;
};

std::vector<ReadCase> read_cases()
{
    auto be16 = [](ByteBuf *r, Bytes *out) {
        // The value starts at 0 and is copied out whatever the result. A refused read that had
        // changed the variable would therefore show in the bytes.
        uint16_t v = 0;
        int rc = bytereader_get_be16(&v, r);
        *out = {uint8_t(v >> 8), uint8_t(v)};
        return rc;
    };
    auto be32 = [](ByteBuf *r, Bytes *out) {
        uint32_t v = 0;
        int rc = bytereader_get_be32(&v, r);
        *out = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        return rc;
    };
    auto bytes3 = [](ByteBuf *r, Bytes *out) {
        out->assign(3, 0);
        return bytereader_get_bytes(out->data(), 3, r);
    };
    auto sized = [](ByteBuf *r, Bytes *out) {
        out->assign(4, 0);
        // The result is the number of bytes copied, or -1. The output is cut to that number, so a
        // refusal and an empty record both give no bytes and differ in the return code.
        int64_t n = bytereader_get_sized(out->data(), 4, r);
        out->resize(n > 0 ? (size_t)n : 0);
        return (int)n;
    };
    // A sized record is a four-byte length and then the data. In "sized" the length is 2, so the
    // position ends at 6 and 'x' stays unread. In "sized_cut" the length 3 meets two bytes, and
    // the length word is not consumed either.
    return {
        {"be16", {0x12, 0x34}, be16, 0, {0x12, 0x34}, 2},
        {"be16_short", {0x12}, be16, -1, {0, 0}, 0},
        {"be32", {1, 2, 3, 4, 5}, be32, 0, {1, 2, 3, 4}, 4},
        {"be32_short", {1, 2, 3}, be32, -1, {0, 0, 0, 0}, 0},
        {"bytes", {7, 8, 9}, bytes3, 0, {7, 8, 9}, 3},
        {"bytes_short", {7, 8}, bytes3, -1, {0, 0, 0}, 0},
        {"sized", {0, 0, 0, 2, 'h', 'i', 'x'}, sized, 2, {'h', 'i'}, 6},
        {"sized_empty", {0, 0, 0, 0}, sized, 0, {}, 4},
        // The announced length runs past the data.
        {"sized_cut", {0, 0, 0, 3, 'h', 'i'}, sized, -1, {}, 0},
        // The announced length does not fit the destination.
        {"sized_too_big_for_dst", {0, 0, 0, 5, 1, 2, 3, 4, 5}, sized, -1, {}, 0},
        {"sized_length_cut", {0, 0, 0}, sized, -1, {}, 0},
    };
}

// Test names and failure messages show the case by its name.
void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class ReaderTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReaderTest, ReadsOnlyWhatIsThere)
{
    const ReadCase &c = GetParam();
    mtest::ExactBuf data(c.data);
    ByteBuf r;
    // Length and capacity are both the size of the data, so the reader has no slack behind it.
    ASSERT_EQ(bytebuf_init(data.p, 0, data.n, data.n, &r), 0);
    Bytes got;
    EXPECT_EQ(c.op(&r, &got), c.rc);
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(bytebuf_get_pos(&r), c.pos_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderTest, ::testing::ValuesIn(read_cases()),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(ByteReader, RecordsWrittenByTheWritersReadBack)
{
    ByteBuf b;
    ASSERT_EQ(bytebuf_init(nullptr, 0, 0, 32, &b), 0);
    ASSERT_EQ(bytebuf_put_be16(0xA1B2, &b), 0);
    ASSERT_EQ(bytebuf_put_sized("xyz", 3, &b), 0);
    ASSERT_EQ(bytebuf_put_be32(0x01020304, &b), 0);
    // Switches the same buffer from writing to reading. Without it the position would stand behind
    // the records.
    bytebuf_mark(&b);
    uint16_t a;
    uint32_t c;
    // The reader copies the three bytes without a terminator; the zeroed array supplies it for the
    // string comparison.
    char s[8] = {};
    ASSERT_EQ(bytereader_get_be16(&a, &b), 0);
    ASSERT_EQ(bytereader_get_sized(s, sizeof(s), &b), 3);
    ASSERT_EQ(bytereader_get_be32(&c, &b), 0);
    EXPECT_EQ(a, 0xA1B2);
    EXPECT_STREQ(s, "xyz");
    EXPECT_EQ(c, 0x01020304u);
    // The records take 2 + 7 + 4 = 13 bytes. The next read must fail there, although the capacity
    // is 32.
    EXPECT_EQ(bytereader_get_be16(&a, &b), -1);   // at the length
    bytebuf_deinit(1, &b);
}

// ----------------------------------------------------------- token reader

struct Reader {
    // Joins the text and a buffer over it in one object. b points into data, so it is valid just
    // as long as the Reader it belongs to.
    explicit Reader(const std::string &text, const char *delims = " ")
        : data(reinterpret_cast<const uint8_t *>(text.data()), text.size())
    {
        bytebuf_init(data.p, 0, data.n, data.n, &b);
        tokbuf_set_delims(delims, (uint32_t)strlen(delims), &b);
    }
    mtest::ExactBuf data;   // no terminator behind the data
    ByteBuf b;
};

TEST(TokenReader, ReadUntil)
{
    // Size counts the terminator: with 3, two characters are copied. A failed call can still move
    // the position, past the stop byte in ":x" and past the blanks in the row after it.
    struct Case {
        const char *text;
        uint32_t size;
        char stop;
        int rc;
        const char *token;
        uint32_t pos_after;
    } cases[] = {
        {"abc", 16, ':', 0, "abc", 3},            // runs to the end of the data
        {"  key: value", 16, ':', 0, "key", 6},  // delimiters skipped, stop byte skipped
        {"abcdef", 3, ':', 0, "ab", 3},           // size - 1 bytes, then one more skipped
        {":x", 16, ':', -1, "", 1},               // nothing copied
        {"   ", 16, ':', -1, "", 3},              // nothing remains after the delimiters
        {"", 16, ':', -1, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Reader r(c.text);
        char tok[16];
        // The token is filled with X so that the comparison passes only if the function writes the
        // terminator itself, on failure too.
        memset(tok, 'X', sizeof(tok));
        EXPECT_EQ(tokbuf_read_until(tok, c.size, c.stop, &r.b), c.rc);
        EXPECT_STREQ(tok, c.token);
        EXPECT_EQ(bytebuf_get_pos(&r.b), c.pos_after);
    }
}

TEST(TokenReader, Numbers)
{
    struct Case {
        const char *text;
        int rc;
        int32_t value;
        uint32_t pos_after;
    } ints[] = {
        {"  42;", 0, 42, 4},
        {"-5", -1, 0, 0},      // no sign accepted
        {"x1", -1, 0, 0},
        {"", -1, 0, 0},
        {"007", 0, 7, 3},
        {"2147483647", 0, 2147483647, 10},
        // 15 digits are taken; a value beyond the type is held at its maximum.
        {"12345678901234567890", 0, INT32_MAX, 15},
    };
    for (const auto &c : ints) {
        SCOPED_TRACE(c.text);
        Reader r(c.text);
        // Starts at 0, which the refused rows expect back: a failed read leaves the value alone.
        int32_t v = 0;
        EXPECT_EQ(tokbuf_read_int(&v, &r.b), c.rc);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(bytebuf_get_pos(&r.b), c.pos_after);
    }

    // Two reads in a row show that the digits beyond the first 15 are left in the buffer and not
    // skipped. The second read takes the remaining five.
    Reader r("12345678901234567890");
    int32_t v;
    ASSERT_EQ(tokbuf_read_int(&v, &r.b), 0);
    ASSERT_EQ(tokbuf_read_int(&v, &r.b), 0);
    EXPECT_EQ(v, 67890);   // the digits after the first 15

    // The first number is the largest the type can hold and the second is one more. Both must give
    // the maximum, without wrapping to 0.
    Reader u("4294967295 4294967296");
    uint32_t uv;
    ASSERT_EQ(tokbuf_read_uint(&uv, &u.b), 0);
    EXPECT_EQ(uv, UINT32_MAX);
    ASSERT_EQ(tokbuf_read_uint(&uv, &u.b), 0);
    EXPECT_EQ(uv, UINT32_MAX);

    Reader f(" 1.5 . 25");
    float fv = 0;
    ASSERT_EQ(tokbuf_read_float(&fv, &f.b), 0);
    EXPECT_FLOAT_EQ(fv, 1.5f);
    EXPECT_EQ(tokbuf_read_float(&fv, &f.b), -1);   // "." alone does not convert
    // The failed read passed the blank at index 4 but left the "." at index 5 unread.
    EXPECT_EQ(bytebuf_get_pos(&f.b), 5u);
}

TEST(TokenReader, SearchesStayInsideTheData)
{
    // The byte behind the data is 'd': a search that looked past the length
    // would find "cd".
    std::string mem = "abcd";
    ByteBuf b;
    // Length and capacity are 3 although the string has four bytes, so a search that goes too far
    // reads valid memory and fails the test by its result.
    ASSERT_EQ(bytebuf_init(reinterpret_cast<uint8_t *>(mem.data()), 0, 3, 3, &b), 0);
    EXPECT_EQ(tokbuf_find_str("cd", &b), -1);
    EXPECT_EQ(tokbuf_skip_past_str("cd", &b), -1);
    EXPECT_EQ(tokbuf_find_bytes("cd", 2, &b), -1);
    EXPECT_EQ(tokbuf_skip_past_bytes("cd", 2, &b), -1);
    // Finding returns the offset from the position and does not move it. Skipping returns 0 and
    // moves behind the match, here to 1 + 2 = 3.
    EXPECT_EQ(tokbuf_find_str("bc", &b), 1);
    EXPECT_EQ(bytebuf_get_pos(&b), 0u);
    EXPECT_EQ(tokbuf_skip_past_str("bc", &b), 0);
    EXPECT_EQ(bytebuf_get_pos(&b), 3u);
    EXPECT_EQ(tokbuf_skip_past_str("", &b), -1);   // nothing remains

    // Text searches treat the data as a C string; byte searches do not.
    static const uint8_t bin[] = {'a', 0, 'b', 'c'};
    mtest::ExactBuf d(bin, sizeof(bin));
    ASSERT_EQ(bytebuf_init(d.p, 0, d.n, d.n, &b), 0);
    // The text search ends at the zero byte at index 1. The byte search goes on and finds the same
    // two bytes at index 2.
    EXPECT_EQ(tokbuf_find_str("bc", &b), -1);
    EXPECT_EQ(tokbuf_find_bytes("bc", 2, &b), 2);
    EXPECT_EQ(tokbuf_skip_past_bytes("\0b", 2, &b), 0);
    EXPECT_EQ(bytebuf_get_pos(&b), 3u);
}

TEST(TokenReader, ExpectNoCase)
{
    Reader r("  rtsp/1.0 200 OK");
    // A mismatch must not consume the text, since the next line still has to match it from the
    // start.
    EXPECT_EQ(tokbuf_expect_nocase("RTSP/1.1", &r.b), -1);
    EXPECT_EQ(tokbuf_expect_nocase("RTSP/1.0", &r.b), 0);
    // Two blanks and eight matched characters; the blank that follows is not consumed.
    EXPECT_EQ(bytebuf_get_pos(&r.b), 10u);
    // More bytes must remain than the text is long.
    Reader exact("RTSP");
    EXPECT_EQ(tokbuf_expect_nocase("rtsp", &exact.b), -1);
    Reader longer("RTSP ");
    EXPECT_EQ(tokbuf_expect_nocase("rtsp", &longer.b), 0);
}

TEST(TokenReader, DelimitersKeepTheFirstEight)
{
    Reader r("x");
    // Giving more than eight delimiters is not an error: the call returns 0 and the last two are
    // dropped.
    ASSERT_EQ(tokbuf_set_delims("0123456789", 10, &r.b), 0);
    EXPECT_EQ(r.b.ndelims, 8u);
    EXPECT_EQ(memcmp(r.b.delims, "01234567", 8), 0);
}

TEST(TokenReader, ParsesAnRtspRequest)
{
    Reader r("DESCRIBE rtsp://10.0.0.2:554/stream1 RTSP/1.0\r\nCSeq: 3\r\n"
             "Content-Length: 120\r\nAccept: application/sdp\r\n\r\n",
             " \r\n");
    char method[16], url[64], version[16];
    ASSERT_EQ(tokbuf_read_until(method, sizeof(method), ' ', &r.b), 0);
    ASSERT_EQ(tokbuf_read_until(url, sizeof(url), ' ', &r.b), 0);
    // The stop byte '\r' is skipped with the token, but '\n' stays. It is one of the delimiters,
    // so the next call passes over it before it compares "cseq:".
    ASSERT_EQ(tokbuf_read_until(version, sizeof(version), '\r', &r.b), 0);
    EXPECT_STREQ(method, "DESCRIBE");
    EXPECT_STREQ(url, "rtsp://10.0.0.2:554/stream1");
    EXPECT_STREQ(version, "RTSP/1.0");
    ASSERT_EQ(tokbuf_expect_nocase("cseq:", &r.b), 0);
    int32_t cseq = 0, clen = 0;
    ASSERT_EQ(tokbuf_read_int(&cseq, &r.b), 0);
    EXPECT_EQ(cseq, 3);
    // Searches ahead for the name and reads the number behind it, so headers in between would not
    // matter.
    ASSERT_EQ(tokbuf_read_int_after(&clen, "Content-Length:", &r.b), 0);
    EXPECT_EQ(clen, 120);
    // The offset counts from the end of "120": two bytes of line end and the 23 characters of the
    // Accept line. The search does not skip delimiters first, or the result would be 23.
    EXPECT_EQ(tokbuf_find_str("\r\n\r\n", &r.b), 25);
    EXPECT_EQ(tokbuf_read_int_after(&clen, "Session:", &r.b), -1);
}

TEST(Clock, MonotonicMilliseconds)
{
    int64_t a = util_get_monotonic_ms();
    int64_t b = util_get_monotonic_ms();
    EXPECT_GT(a, 0);
    // Equality is allowed because both calls may fall into the same millisecond.
    EXPECT_GE(b, a);
}

}  // namespace
