// MD5: the test suite of RFC 1321, fed whole and in pieces, and the hex text.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "media/media/md5.h"

namespace {

struct Md5Case {
    const char *text;
    const char *hex;
};

const Md5Case rfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// Feeds the text in pieces of at most `piece` bytes, which must be above 0 or the loop would not
// advance. An empty text makes no update call at all, so its digest comes from init and final
// alone.
std::string digest_hex(const char *text, size_t piece)
{
    Md5Context ctx;
    EXPECT_EQ(md5_init(&ctx), 0);
    size_t n = strlen(text);
    for (size_t i = 0; i < n; i += piece)
        EXPECT_EQ(md5_update(&ctx, text + i, std::min(piece, n - i)), 0);
    uint8_t d[MD5_DIGEST_SIZE];
    EXPECT_EQ(md5_final(d, &ctx), 0);
    EXPECT_EQ(memcmp(d, ctx.digest, sizeof(d)), 0);
    char hex[MD5_HEX_SIZE];
    // Filled with a visible letter first, so that a missing terminator or an unwritten digit
    // spoils the comparison instead of passing by luck.
    memset(hex, 'X', sizeof(hex));
    util_digest_to_hex(d, hex);
    return hex;
}

TEST(Md5, Rfc1321Suite)
{
    for (const auto &c : rfc1321) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(digest_hex(c.text, 1 << 20), c.hex);
        EXPECT_EQ(digest_hex(c.text, 1), c.hex);    // byte by byte
        // MD5 works on 64-byte blocks. The 80-digit text arrives as 63 + 17 bytes: one byte of the
        // second piece completes the first block and 16 stay over.
        EXPECT_EQ(digest_hex(c.text, 63), c.hex);   // pieces across block borders
    }
}

TEST(Md5, HexText)
{
    // Holds bytes below 0x10, which need a leading zero, and bytes from 0x80 up, which would print
    // wrongly if taken as signed.
    const uint8_t d[16] = {0x00, 0x01, 0x0a, 0x0f, 0x10, 0x7f, 0x80, 0xab,
                           0xcd, 0xef, 0xf0, 0xfe, 0xff, 0x12, 0x34, 0x56};
    char hex[MD5_HEX_SIZE];
    memset(hex, 'X', sizeof(hex));
    util_digest_to_hex(d, hex);
    EXPECT_STREQ(hex, "00010a0f107f80abcdeff0feff123456");
}

TEST(Md5, NullArguments)
{
    EXPECT_EQ(md5_init(nullptr), -1);
    Md5Context ctx;
    ASSERT_EQ(md5_init(&ctx), 0);
    EXPECT_EQ(md5_update(&ctx, nullptr, 1), -1);
    // A null pointer is an error only with a length above 0.
    EXPECT_EQ(md5_update(&ctx, nullptr, 0), 0);
    // The output is the context's own digest field, so source and target of the result may be the
    // same memory.
    EXPECT_EQ(md5_final(ctx.digest, &ctx), 0);
}

}  // namespace
