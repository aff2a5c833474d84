// Formats of the diagnose log: blocks, lines, the scan at start and the
// shared ring's lines. Every read is bounded by the span it is given.
#include "devmgmt/diag_log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// "(%u" then the character after the number, then only digits, spaces and
// colons up to the header's zero: the header as the block writer makes it.
int parse_head(const uint8_t *h, uint32_t *no)
{
    if (h[0] != '(')
        return -1;
    uint64_t v = 0;
    size_t i = 1;
    // The bound on v stops the loop soon after the number passes 32 bits, so the 64-bit sum cannot
    // overflow; "(4294967296)" leaves the loop with v too large and is refused below.
    while (i < DIAG_HEAD && h[i] >= '0' && h[i] <= '9' && v <= 0xffffffffu) {
        v = v * 10 + static_cast<uint64_t>(h[i] - '0');
        i++;
    }
    if (i == 1 || i >= DIAG_HEAD || v > 0xffffffffu)
        return -1;   // no number: the two items are not there
    if (h[i] != ')')
        return -2;   // the character after the number
    *no = static_cast<uint32_t>(v);
    return 0;
}

// The length of a line that snprintf made of `n` characters into `size`
// bytes: a line cut short keeps its "\r\n" end.
size_t cut_line(char *out, size_t size, int n)
{
    if (n < 0)
        return 0;
    // snprintf returns the length it wanted to write, so a value below size means the whole line
    // fitted.
    if (static_cast<size_t>(n) < size)
        return static_cast<size_t>(n);
    // With size 10 and n 15, nine characters were stored: places 7 and 8 become "\r\n" and the
    // zero at 9 stays.
    size_t len = size - 1;
    if (len >= 2) {
        out[len - 2] = '\r';
        out[len - 1] = '\n';
    }
    return len;
}

// Lets diag_scan run over a file held in memory: image_head gets this as its ctx.
struct Image {
    const uint8_t *img;
    size_t size;
};

int image_head(void *ctx, uint32_t offset, uint8_t *out)
{
    auto *im = static_cast<Image *>(ctx);
    if (offset >= im->size)
        return -1;
    size_t n = std::min<size_t>(im->size - offset, DIAG_SCAN_BYTES);
    // Spaces fill what the image lacks. If fewer than 32 bytes remain, byte 31 is then a space and
    // not zero, which diag_scan takes as the end of the blocks.
    std::memset(out, ' ', DIAG_SCAN_BYTES);
    std::memcpy(out, im->img + offset, n);
    return 0;
}

} // namespace

void diag_block_blank(uint8_t block[DIAG_BLOCK])
{
    std::memset(block, ' ', DIAG_BLOCK);
    block[DIAG_BLOCK - 2] = 0;
    block[DIAG_BLOCK - 1] = '\n';
}

size_t diag_block_start(uint8_t block[DIAG_BLOCK], uint32_t no, const struct tm *tm)
{
    diag_block_blank(block);
    char head[DIAG_HEAD + 16];
    int n = std::snprintf(head, sizeof head, "(%u)%4d%02d%02d %02d:%02d:%02d", no, tm->tm_year + 1900,
                          tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
    if (n < 0)
        n = 0;
    // The longest header with a four-digit year is exactly 29 characters: 12 for "(4294967295)"
    // and 17 for the date and time. The limit leaves room for the zero before the newline at 30.
    size_t len = static_cast<size_t>(n) < 29 ? static_cast<size_t>(n) : 29;
    std::memcpy(block, head, len);
    block[len] = 0;
    block[30] = '\n';
    // diag_scan recognises a written block by its '(' at 0 and this zero at 31; without either,
    // the scan would stop here.
    block[31] = 0;
    return DIAG_HEAD;
}

// Finds where writing goes on by reading only the block heads. The result is 0 even for a bad
// format, which the caller sees in out->format; -1 is only for missing arguments.
int diag_scan(diag_read_head_fn read_head, void *ctx, DiagScan *out)
{
    if (!read_head || !out)
        return -1;
    *out = DiagScan{};
    bool seen = false;
    uint8_t head[DIAG_SCAN_BYTES];
    for (uint32_t off = 0; off < DIAG_FILE_SIZE; off += DIAG_BLOCK) {
        if (read_head(ctx, off, head) != 0 || head[0] != '(' || head[31] != 0) {
            // The end of the written blocks (or a file that was never
            // written): the blocks seen so far decide.
            break;
        }
        uint32_t no = 0;
        int bad = parse_head(head, &no);
        if (bad != 0) {
            out->format = 1;
            // Turns the parser's result into 1 (no usable number) or 2 (wrong character after it).
            out->bad_head = -bad;
            return 0;
        }
        // The file is reused in a circle, so the newest block need not be the last. With blocks
        // numbered 7, 8, 5, 6 the highest is 8 in the second place, and number 9 goes to the
        // third, over the oldest.
        if (!seen || no > out->highest_no) {
            out->highest_no = no;
            out->highest_offset = off;
        }
        seen = true;
    }
    if (!seen) {
        out->format = 1;
        return 0;
    }
    out->next_no = out->highest_no + 1;
    // After the last block of the file, writing returns to offset 0.
    out->next_offset = out->highest_offset + DIAG_BLOCK >= DIAG_FILE_SIZE ? 0 : out->highest_offset + DIAG_BLOCK;
    return 0;
}

int diag_scan_image(const uint8_t *img, size_t size, DiagScan *out)
{
    // A null image counts as empty, so the scan sees no block and sets format to 1.
    Image im{img, img ? size : 0};
    return diag_scan(image_head, &im, out);
}

// Takes a line such as "<6>1700000000[abc" and gives level 6, seconds 1700000000 and the text
// "[abc" of length 4, its bracket included. The text points into the line and is not
// zero-terminated by this function.
int diag_ring_line_parse(const char *line, size_t len, int *level, long *secs, const char **text, size_t *text_len)
{
    if (!line)
        return -1;
    const char *end = line + len;
    const char *lt = static_cast<const char *>(std::memchr(line, '<', len));
    const char *gt = static_cast<const char *>(std::memchr(line, '>', len));
    const char *br = static_cast<const char *>(std::memchr(line, '[', len));
    if (!lt || !gt || !br)
        return -1;
    // "<%d>" from the first '<'.
    const char *p = lt + 1;
    bool neg = p < end && *p == '-';
    if (neg)
        p++;
    long lv = 0;
    const char *digits = p;
    // Stops adding digits once the value reaches 100000; a digit left over then fails the '>'
    // check, so an overlong level is refused and not cut.
    while (p < end && *p >= '0' && *p <= '9' && lv < 100000)
        lv = lv * 10 + (*p++ - '0');
    if (p == digits || p >= end || *p != '>')
        return -1;
    // ">%ld[" from the first '>'.
    const char *q = gt + 1;
    bool tneg = q < end && *q == '-';
    if (tneg)
        q++;
    long t = 0;
    const char *tdigits = q;
    while (q < end && *q >= '0' && *q <= '9' && t < 100000000000L)
        t = t * 10 + (*q++ - '0');
    if (q == tdigits || q >= end || *q != '[')
        return -1;
    // Results are stored only after the whole line has been accepted, and a caller may pass null
    // for those it does not need.
    if (level)
        *level = static_cast<int>(neg ? -lv : lv);
    if (secs)
        *secs = tneg ? -t : t;
    if (text)
        *text = br;
    if (text_len)
        *text_len = static_cast<size_t>(end - br);
    return 0;
}

size_t diag_format_ring_line(char *out, size_t size, int level, const struct tm *tm, const char *text,
                             size_t text_len)
{
    if (!out || size == 0 || !tm)
        return 0;
    // The text need not end in a zero, so its length is given as the precision, held to 8192 to
    // fit the int that printf expects.
    int n = std::snprintf(out, size, "<%d>%04d-%02d-%02d %02d:%02d:%02d%.*s\r\n", level, tm->tm_year + 1900,
                          tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec,
                          static_cast<int>(text_len > 8192 ? 8192 : text_len), text ? text : "");
    return cut_line(out, size, n);
}

size_t diag_format_kernel_line(char *out, size_t size, const struct tm *tm, const char *kline, size_t len)
{
    if (!kline || !out || size == 0 || !tm)
        return 0;
    // Everything up to the first ']' is dropped and the caller's time is printed instead; a line
    // without one gives 0.
    const char *rb = static_cast<const char *>(std::memchr(kline, ']', len));
    if (!rb)
        return 0;
    size_t tl = len - static_cast<size_t>(rb + 1 - kline);
    // The rest starts at rb + 1, so rb[tl] is its last character. For "[ 1.5] ab\n" tl starts at
    // 4, meets the newline and ends at 3, leaving " ab".
    while (tl > 0 && (rb[tl] == '\n' || rb[tl] == '\r'))
        tl--;
    int n = std::snprintf(out, size, "<6>%04d-%02d-%02d %02d:%02d:%02d[KERNEL]%.*s\r\n", tm->tm_year + 1900,
                          tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec, static_cast<int>(tl),
                          rb + 1);
    return cut_line(out, size, n);
}

int diag_ring_msg_parse(const void *data, size_t len, DiagRingMsg *out)
{
    // The message is exactly three 32-bit values; they are copied out by memcpy because data may
    // not be aligned.
    if (!data || len != 12 || !out)
        return -1;
    std::memcpy(&out->length, data, 4);
    std::memcpy(&out->end, static_cast<const uint8_t *>(data) + 4, 4);
    std::memcpy(&out->window, static_cast<const uint8_t *>(data) + 8, 4);
    return 0;
}

// Looks for the last line already taken and returns the offset just after it, so that reading
// resumes without repeating it. Without a remembered line it returns 0.
uint32_t diag_ring_resume(const uint8_t *ring, size_t ring_size, const DiagRingMsg *m, const DiagLastLine *last)
{
    if (!ring || !m || !last || !last->have)
        return 0;
    uint64_t end = m->end < ring_size ? m->end : ring_size;
    // Added in 64 bits so that the sum cannot wrap. With end 1000, window 300 and length 100 the
    // search starts at 600.
    uint64_t back = static_cast<uint64_t>(m->window) + m->length;
    uint64_t p = end > back ? end - back : 0;
    size_t keep_len = std::strlen(last->text);
    while (p < end) {
        if (ring[p] == 0) {
            p++;
            continue;
        }
        const char *line = reinterpret_cast<const char *>(ring + p);
        // Searches up to the end of the ring, not of the message, and takes the remaining bytes as
        // the line when no zero follows.
        const void *z = std::memchr(line, 0, ring_size - p);
        size_t len = z ? static_cast<size_t>(static_cast<const char *>(z) - line) : ring_size - p;
        int level;
        long secs;
        const char *text;
        size_t tl;
        if (diag_ring_line_parse(line, len, &level, &secs, &text, &tl) == 0 && level == last->level &&
            secs == last->secs) {
            // Only the first DIAG_TEXT_KEEP bytes are compared, so a longer line can still match
            // its shortened remembered text.
            size_t cmp = std::min<size_t>(tl, DIAG_TEXT_KEEP);
            if (cmp == keep_len && std::memcmp(text, last->text, cmp) == 0)
                return static_cast<uint32_t>(p + len + 1 < ring_size ? p + len + 1 : ring_size);
        }
        p += len + 1;
    }
    // The remembered line was not found, so reading starts at the newest message's own bytes: end
    // 1000 and length 100 give 900.
    return m->length <= end ? static_cast<uint32_t>(end - m->length) : 0;
}
