// Base64 over mbedTLS, with the stricter forms some peers' formats need.
#include "platform/base64.h"

#include <string.h>

#include <mbedtls/base64.h>

namespace {

// mbedTLS skips line breaks and the spaces before them; the strict form
// refuses any of them.
bool has_space(const char *in, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (in[i] == ' ' || in[i] == '\r' || in[i] == '\n')
            return true;
    return false;
}

} // namespace

int base64_encode(const void *in, size_t n, char *out, size_t cap)
{
    if (!out || (!in && n))
        return -1;
    size_t len = base64_encoded_len(n);
    if (len < n || cap < len + 1)   // the first: overflow of a huge `n`
        return -1;
    if (n == 0) {
        // The library writes nothing at all for no input.
        out[0] = '\0';
        return 0;
    }
    size_t olen = 0;
    if (mbedtls_base64_encode(reinterpret_cast<unsigned char *>(out), cap, &olen,
                              static_cast<const unsigned char *>(in), n) != 0)
        return -1;
    return static_cast<int>(olen);
}

std::string base64_encode(const void *in, size_t n)
{
    std::string text(base64_encoded_len(n) + 1, '\0');
    int len = base64_encode(in, n, text.data(), text.size());
    text.resize(len < 0 ? 0 : static_cast<size_t>(len));
    return text;
}

int base64_decode(const char *in, size_t n, uint8_t *out, size_t cap, size_t *olen, unsigned flags)
{
    if (!olen || (!in && n))
        return BASE64_ERR_INVALID;
    *olen = 0;
    std::string padded;
    if (flags & BASE64_STRICT) {
        if (has_space(in, n))
            return BASE64_ERR_INVALID;
        if (n % 4 != 0) {
            if (!(flags & BASE64_UNPADDED))
                return BASE64_ERR_INVALID;
            // Two or three characters get their padding back; a lone one is
            // left to the library, which checks it and drops the group.
            if (n % 4 != 1) {
                padded.assign(in, n);
                padded.append(4 - n % 4, '=');
                in = padded.data();
                n = padded.size();
            }
        }
    }
    int ret = mbedtls_base64_decode(out, out ? cap : 0, olen, reinterpret_cast<const unsigned char *>(in), n);
    if (ret == MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL)
        return BASE64_ERR_ROOM;
    if (ret != 0) {
        *olen = 0;
        return BASE64_ERR_INVALID;
    }
    return 0;
}

bool base64_decode(const char *in, size_t n, std::vector<uint8_t> *out, unsigned flags)
{
    out->clear();
    size_t need = 0;
    int ret = base64_decode(in, n, nullptr, 0, &need, flags);
    if (ret == 0)
        return true;   // nothing to decode
    if (ret != BASE64_ERR_ROOM)
        return false;
    out->resize(need);
    size_t len = 0;
    if (base64_decode(in, n, out->data(), out->size(), &len, flags) != 0) {
        out->clear();
        return false;
    }
    out->resize(len);
    return true;
}
