// The diagnose log's formats: block headers, the scan over file images, the
// shared ring's lines, the file lines and where a drain resumes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devmgmt/diag_log.h"

namespace {

// struct tm counts years from 1900 and months from 0, so 2026 and 12 become 126 and 11. Fields not
// set here, such as the weekday, stay zero.
struct tm at(int y, int mo, int d, int h, int mi, int s)
{
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return t;
}

// A formatted image with the given block numbers written from offset 0.
std::vector<uint8_t> image(const std::vector<uint32_t> &numbers)
{
    std::vector<uint8_t> img(DIAG_FILE_SIZE);
    // Every block is blanked first, so those without a number look formatted but unused.
    for (size_t off = 0; off < img.size(); off += DIAG_BLOCK)
        diag_block_blank(img.data() + off);
    struct tm t = at(2026, 12, 27, 12, 0, 0);
    // Entry i always goes to slot i whatever its number is, which lets a case build ties and
    // wrapped files.
    for (size_t i = 0; i < numbers.size(); i++)
        diag_block_start(img.data() + i * DIAG_BLOCK, numbers[i], &t);
    return img;
}

} // namespace

TEST(DiagLog, BlockLayout)
{
    uint8_t b[DIAG_BLOCK];
    struct tm t = at(2026, 1, 2, 3, 4, 5);
    // The return value is the header's length and so the offset at which the block's text starts.
    EXPECT_EQ(diag_block_start(b, 0, &t), 32u);
    EXPECT_STREQ(reinterpret_cast<char *>(b), "(0)20260102 03:04:05");
    // The text "(0)20260102 03:04:05" takes 20 bytes and its terminator byte 20, so the padding
    // runs from 21 to 29.
    for (int i = 21; i < 30; i++)
        EXPECT_EQ(b[i], ' ') << i;
    EXPECT_EQ(b[30], '\n');
    EXPECT_EQ(b[31], 0);
    EXPECT_EQ(b[32], ' ');
    EXPECT_EQ(b[4093], ' ');
    EXPECT_EQ(b[4094], 0);
    EXPECT_EQ(b[4095], '\n');
    // The widest number still leaves bytes 30 and 31 to the header's end.
    diag_block_start(b, 4294967295u, &t);
    // The number with its brackets takes 12 characters and the time 17, so the text fills bytes 0
    // to 28 and its terminator is byte 29.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b)), std::string("(4294967295)20260102 03:04:05").substr(0, 29));
    EXPECT_EQ(b[30], '\n');
    EXPECT_EQ(b[31], 0);
}

TEST(DiagLog, ScanOfFileImages)
{
    // A format of 1 asks for the file to be formatted anew; the next number and offset are
    // compared only when it is 0.
    struct Case {
        const char *name;
        std::vector<uint8_t> img;
        int format;
        uint32_t next_no, next_offset;
    };
    std::vector<uint32_t> full;
    for (uint32_t i = 0; i < DIAG_BLOCKS; i++)
        full.push_back(i);
    std::vector<uint32_t> wrapped = full;
    for (uint32_t i = 0; i < 5; i++)
        wrapped[i] = DIAG_BLOCKS + i;   // the ring went round: 1280..1284 at the start
    // Byte 1 of a header is the first digit and, for a one-digit number, byte 2 is the closing
    // bracket. Each image damages one of them in its second block, and either makes the whole file
    // count as unformatted.
    auto bad_head = image({0, 1});
    bad_head[DIAG_BLOCK + 1] = 'x';
    auto no_paren = image({0, 1});
    no_paren[DIAG_BLOCK + 2] = '*';
    // A bad byte 31 is milder: the scan stops at block 2 and keeps what it found, so block 1 is
    // the highest and writing goes on with number 2 at offset 8192.
    auto byte31 = image({0, 1, 2});
    byte31[2 * DIAG_BLOCK + 31] = ' ';
    // The next block follows the highest number, not the last slot. A full file ends with 1279 in
    // the last slot, so 1280 goes to offset 0; after the wrap 1284 sits in slot 4, so 1285 goes to
    // 5 * 4096 = 20480. For 4, 7, 7 the first 7 is in slot 1, which gives offset 8192.
    std::vector<Case> cases = {
        {"formatted, never written", image({}), 1, 0, 0},
        {"three blocks", image({0, 1, 2}), 0, 3, 3 * DIAG_BLOCK},
        {"only block 0", image({0}), 0, 1, DIAG_BLOCK},
        {"highest is the last block", image(full), 0, DIAG_BLOCKS, 0},
        {"after a wrap", image(wrapped), 0, DIAG_BLOCKS + 5, 5 * DIAG_BLOCK},
        {"a tie: the first wins", image({4, 7, 7}), 0, 8, 2 * DIAG_BLOCK},
        {"header without its number", bad_head, 1, 0, 0},
        {"header without ')'", no_paren, 1, 0, 0},
        {"byte 31 ends the scan", byte31, 0, 2, 2 * DIAG_BLOCK},
        {"short image", std::vector<uint8_t>(100, '('), 1, 0, 0},
    };
    for (auto &c : cases) {
        DiagScan s{};
        // The scan returns 0 even for an image it finds unusable; the verdict is in the format
        // field.
        ASSERT_EQ(diag_scan_image(c.img.data(), c.img.size(), &s), 0) << c.name;
        EXPECT_EQ(s.format, c.format) << c.name;
        if (!c.format) {
            EXPECT_EQ(s.next_no, c.next_no) << c.name;
            EXPECT_EQ(s.next_offset, c.next_offset) << c.name;
        }
    }
    // The reason is reported as well: 1 when the number is missing and 2 when the bracket after it
    // is.
    DiagScan s{};
    ASSERT_EQ(diag_scan_image(bad_head.data(), bad_head.size(), &s), 0);
    EXPECT_EQ(s.bad_head, 1);
    ASSERT_EQ(diag_scan_image(no_paren.data(), no_paren.size(), &s), 0);
    EXPECT_EQ(s.bad_head, 2);
}

TEST(DiagLog, RingLines)
{
    // A ring line is a level in angle brackets, the seconds, then text from the first '[' on, with
    // that bracket kept. Characters before '<' are skipped, and a level too large for its type is
    // refused.
    struct Case {
        const char *line;
        int rc;
        int level;
        long secs;
        const char *text;
    } cases[] = {
        {"<4>1797984000[[ORVA]start", 0, 4, 1797984000, "[[ORVA]start"},
        {"<6>12[text", 0, 6, 12, "[text"},
        {"x<3>5[a]b", 0, 3, 5, "[a]b"},
        {"<4>[no time", -1, 0, 0, nullptr},
        {"<>5[no level", -1, 0, 0, nullptr},
        {"<4>5 no bracket", -1, 0, 0, nullptr},
        {"4>5[no lt", -1, 0, 0, nullptr},
        {"", -1, 0, 0, nullptr},
        {"<99999999999999999999>1[big level", -1, 0, 0, nullptr},
    };
    for (auto &c : cases) {
        int level = -1;
        long secs = -1;
        const char *text = nullptr;
        size_t tl = 0;
        EXPECT_EQ(diag_ring_line_parse(c.line, std::strlen(c.line), &level, &secs, &text, &tl), c.rc) << c.line;
        if (c.rc == 0) {
            EXPECT_EQ(level, c.level) << c.line;
            EXPECT_EQ(secs, c.secs) << c.line;
            // The text is a pointer with a length into the input, so it is compared through both.
            EXPECT_EQ(std::string(text, tl), c.text) << c.line;
        }
    }
}

TEST(DiagLog, FileLines)
{
    struct tm t = at(2026, 12, 27, 9, 8, 7);
    char out[256];
    size_t n = diag_format_ring_line(out, sizeof out, 4, &t, "[[ORVA]x", 8);
    EXPECT_EQ(std::string(out, n), "<4>2026-12-27 09:08:07[[ORVA]x\r\n");
    // The kernel's own stamp in brackets is replaced by the given time and the [KERNEL] tag; what
    // follows ']' is kept with its leading space. Without a ']' nothing is written and the length
    // is 0.
    const char k[] = "<6>[ 1.0] usb 1-1: new";
    n = diag_format_kernel_line(out, sizeof out, &t, k, sizeof k - 1);
    EXPECT_EQ(std::string(out, n), "<6>2026-12-27 09:08:07[KERNEL] usb 1-1: new\r\n");
    EXPECT_EQ(diag_format_kernel_line(out, sizeof out, &t, "no bracket", 10), 0u);
    // Too long for the buffer: cut, with the line's end kept.
    std::string longtext(400, 'a');
    n = diag_format_ring_line(out, 64, 1, &t, longtext.data(), longtext.size());
    // Of the 64 bytes, 22 go to the level and time, 39 to the text and 2 to the line end, which
    // makes 63 and leaves one byte over.
    EXPECT_EQ(n, 63u);
    EXPECT_EQ(std::string(out + 61, 2), "\r\n");
}

TEST(DiagLog, RingMessage)
{
    // The fourth word only makes 16 bytes readable for the wrong-length check; a message is
    // exactly three words.
    uint32_t w[4] = {10, 200, 30, 0};
    DiagRingMsg m{};
    ASSERT_EQ(diag_ring_msg_parse(w, 12, &m), 0);
    EXPECT_EQ(m.length, 10u);
    EXPECT_EQ(m.end, 200u);
    EXPECT_EQ(m.window, 30u);
    for (size_t len : {0, 11, 13, 16})
        EXPECT_EQ(diag_ring_msg_parse(w, len, &m), -1) << len;
    EXPECT_EQ(diag_ring_msg_parse(nullptr, 12, &m), -1);
}

TEST(DiagLog, ResumePoint)
{
    std::vector<uint8_t> ring(DIAG_RING_SIZE, 0);
    // With their terminators the lines take 14, 14, 16 and 16 bytes, so they start at 0, 14, 28
    // and 44 and the end is 60. The last two differ only in level, which shows that level, seconds
    // and text must all match.
    std::vector<std::string> lines = {"<4>100[[A]one", "<4>100[[A]two", "<4>101[[B]three", "<3>101[[B]three"};
    std::vector<size_t> at_off;
    size_t p = 0;
    for (auto &l : lines) {
        at_off.push_back(p);
        std::memcpy(ring.data() + p, l.c_str(), l.size() + 1);
        p += l.size() + 1;
    }
    uint32_t end = static_cast<uint32_t>(p);
    DiagLastLine last{};
    DiagRingMsg m{static_cast<uint32_t>(lines[3].size() + 1), end, 64};
    EXPECT_EQ(diag_ring_resume(ring.data(), ring.size(), &m, &last), 0u) << "nothing copied yet";
    last.have = 1;
    last.level = 4;
    last.secs = 101;
    std::strcpy(last.text, "[[B]three");
    // The level-4 line starts at 28, so the drain resumes behind it at 44. With level 3 the match
    // is the last line and nothing is left to copy.
    EXPECT_EQ(diag_ring_resume(ring.data(), ring.size(), &m, &last), at_off[3]) << "after the level-4 line";
    last.level = 3;
    EXPECT_EQ(diag_ring_resume(ring.data(), ring.size(), &m, &last), end);
    std::strcpy(last.text, "[[C]gone");
    // Without a match only the newest record is taken: 60 - 16 = 44.
    EXPECT_EQ(diag_ring_resume(ring.data(), ring.size(), &m, &last), end - m.length) << "not found";
    // The window reaches back before offset 0; an end past the ring.
    DiagRingMsg wide{5, end, 100000};
    std::strcpy(last.text, "[[A]one");
    last.level = 4;
    last.secs = 100;
    EXPECT_EQ(diag_ring_resume(ring.data(), ring.size(), &wide, &last), at_off[1]);
    DiagRingMsg past{1000000, 1000000, 0};
    std::strcpy(last.text, "[[C]gone");
    EXPECT_EQ(diag_ring_resume(ring.data(), ring.size(), &past, &last), 0u);
}
