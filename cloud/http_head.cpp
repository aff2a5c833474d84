// Bounded HTTP head reading (see http_head.h).
#include "cloud/http_head.h"

#include <cstring>

#include "platform/utils.h"

namespace {

// First occurrence of `needle` in hay[0 .. len), or -1.
long find(const char *hay, uint32_t len, const char *needle)
{
    const size_t n = std::strlen(needle);
    // An empty needle or one longer than the text counts as not found; past this test, i + n <=
    // len keeps each comparison inside the text.
    if (n == 0 || n > len)
        return -1;
    for (uint32_t i = 0; i + n <= len; i++)
        if (std::memcmp(hay + i, needle, n) == 0)
            return static_cast<long>(i);
    return -1;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number at p[*i ..], at most 9 digits; -1 when none.
long number(const char *p, uint32_t len, uint32_t *i)
{
    long v = 0;
    uint32_t start = *i;
    // Nine digits keep the value at or below 999999999, so it fits a 32-bit long; a tenth digit
    // stays unread at *i.
    while (*i < len && digit(p[*i]) && *i - start < 9)
        v = v * 10 + (p[(*i)++] - '0');
    return *i == start ? -1 : v;
}

} // namespace

extern "C" int http_head_scan_feed(http_head_scan *s, const uint8_t *buf, uint32_t len)
{
    if (!s || !buf)
        return 0;
    // State 4 is final: a further call scans nothing, returns 1 again and leaves head_len as it
    // was. Until then state and pos carry over, so the empty line may be split across reads.
    while (s->state != 4 && s->pos < len) {
        const uint8_t c = buf[s->pos++];
        switch (s->state) {
        case 0: s->state = c == '\r' ? 1 : 0; break;
        // A second CR may itself start the line end, so CR CR LF still reaches state 2 instead of
        // falling back to 0.
        case 1: s->state = c == '\n' ? 2 : c == '\r' ? 1 : 0; break;
        case 2: s->state = c == '\r' ? 3 : 0; break;
        case 3: s->state = c == '\n' ? 4 : c == '\r' ? 1 : 0; break;
        default: break;
        }
        if (s->state == 4)
            s->head_len = s->pos;
    }
    return s->state == 4 ? 1 : 0;
}

extern "C" int http_head_parse(const char *head, uint32_t len, http_head_info *out)
{
    if (!head || !out)
        return -1;
    *out = http_head_info{};
    // "HTTP" [blanks] "/" major "." minor blanks status
    uint32_t i = 0;
    if (len < 4 || std::memcmp(head, "HTTP", 4) != 0)
        return -1;
    i = 4;
    while (i < len && head[i] == ' ')
        i++;
    if (i >= len || head[i++] != '/')
        return -1;
    // The order of the tests matters, as each one moves i on: major number, dot, then minor
    // number.
    if (number(head, len, &i) < 0 || i >= len || head[i++] != '.' || number(head, len, &i) < 0)
        return -1;
    while (i < len && head[i] == ' ')
        i++;
    long status = number(head, len, &i);
    if (status < 0)
        return -1;
    // The status is stored before the framing headers are read, so it is filled in even when the
    // result is -2.
    out->status = static_cast<int32_t>(status);

    // A transfer encoding takes precedence: a Content-Length beside it is not read and has_length
    // stays 0.
    if (find(head, len, "transfer-encoding:") < 0 && find(head, len, "Transfer-Encoding:") < 0) {
        long at = find(head, len, "content-length:");
        if (at < 0)
            at = find(head, len, "Content-Length:");
        if (at >= 0) {
            uint32_t j = static_cast<uint32_t>(at) + 15;
            while (j < len && (head[j] == ' ' || head[j] == '\t'))
                j++;
            long v = 0;
            uint32_t start = j;
            while (j < len && digit(head[j])) {
                v = v * 10 + (head[j++] - '0');
                if (v > 0x7fffffffL)
                    return -2;
            }
            if (j == start)
                return -2;
            out->content_length = static_cast<int32_t>(v);
            out->has_length = 1;
        }
    } else if (find(head, len, "transfer-encoding: chunked") >= 0 ||
               find(head, len, "Transfer-Encoding: chunked") >= 0) {
        out->chunked = 1;
    } else {
        out->other_encoding = 1;
    }
    return 0;
}

extern "C" int http_chunk_first(const char *body, uint32_t len, uint32_t *size, uint32_t *data_off)
{
    if (!body || !size || !data_off)
        return -1;
    uint32_t i = 0;
    uint64_t v = 0;
    while (i < len && hex_digit_value(static_cast<unsigned char>(body[i])) >= 0) {
        v = v * 16 + static_cast<uint64_t>(hex_digit_value(static_cast<unsigned char>(body[i])));
        // Checked after each digit, so the 64-bit value cannot overflow however many digits
        // follow.
        if (v > 0x7fffffffu)
            return -1;
        i++;
    }
    if (i == len)
        return 0;
    if (i == 0 || (body[i] != '\r' && body[i] != ';'))
        return -1;
    // Chunk extensions up to the end of the line are allowed.
    long eol = find(body + i, len - i, "\r\n");
    if (eol < 0)
        return 0;
    // For "1a" CR LF, i is 2 and eol is 0, so the data starts at offset 4 and 26 bytes must
    // follow. A size of 0 needs none and gives 1 at once.
    const uint32_t off = i + static_cast<uint32_t>(eol) + 2;
    // The data must really be here: the declared size alone never decides
    // how far the body reaches.
    if (len - off < v)
        return 0;
    *size = static_cast<uint32_t>(v);
    *data_off = off;
    return 1;
}
