// Text encodings of the platform: UTF-8 to GB2312 through iconv.
#include <iconv.h>
#include <string.h>

#include <string>

#include "platform/utils.h"

extern "C" int charsetUTF8ToGB2312String(char *out, size_t out_size, const char *in, size_t in_len)
{
    if (!out || !in || out_size == 0)
        return 0;
    out[0] = 0;
    if (in_len == 0)
        return 0;
    iconv_t cd = iconv_open("GB2312", "UTF-8");
    if (cd == (iconv_t)-1)
        return 0;
    // The whole text is converted (so a bad character past the buffer's
    // room still fails), then the whole characters that fit are kept.
    std::string conv(in_len * 2 + 4, '\0');
    char *ip = const_cast<char *>(in);
    size_t il = in_len;
    char *op = &conv[0];
    size_t ol = conv.size();
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    if (r != (size_t)-1)
        r = iconv(cd, nullptr, nullptr, &op, &ol);
    iconv_close(cd);
    if (r == (size_t)-1 || il != 0)
        return 0;
    const size_t n = conv.size() - ol;
    size_t used = 0;
    while (used < n) {
        size_t c = (unsigned char)conv[used] < 0x80 ? 1 : 2;
        if (used + c + 1 > out_size)
            break;
        used += c;
    }
    memcpy(out, conv.data(), used);
    out[used] = 0;
    return (int)used;
}
