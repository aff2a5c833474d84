/*
 * Checks base64 decoding under three rule sets, encoding into a bounded buffer, and agreement with
 * the system's base64 tool. The decoder is run through both its vector form and its buffer form on
 * the same rows, so the two must accept and refuse alike. The buffer tests pin down the error
 * codes and that a refused call leaves the output alone. The last test writes random data to a
 * temporary file, compares the tool's output with the encoder's, and decodes it back.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

namespace {

// What each decoding rule makes of a text: the bytes, or refusal (nullptr).
TEST(Base64, DecodeRulesTable)
{
    // Each row gives one text and the bytes expected under each rule set. A null pointer means
    // refusal, while "" means accepted with no bytes: "Zm8" under flags 0 is an incomplete group
    // that is dropped without an error.
    struct Row {
        const char *text;
        const char *lines;      // flags 0 (mbedTLS's own rule)
        const char *strict;     // BASE64_STRICT
        const char *unpadded;   // BASE64_STRICT | BASE64_UNPADDED
    } rows[] = {
        {"", "", "", ""},
        {"Zg==", "f", "f", "f"},
        {"Zm8=", "fo", "fo", "fo"},
        {"Zm9vYmFy", "foobar", "foobar", "foobar"},
        {"Zh==", "f", "f", "f"},                      // spare bits are not checked
        {"Zm8", "", nullptr, "fo"},                   // no padding
        {"Zm9vYg", "foo", nullptr, "foob"},
        {"Zm9vY", "foo", nullptr, "foo"},             // a lone character gives no byte
        {"Zm9v!", nullptr, nullptr, nullptr},
        {"Zm9v\nYmFy", "foobar", nullptr, nullptr},   // line breaks
        {"Zm9v \r\nYmFy", "foobar", nullptr, nullptr},
        {"Zm 9v", nullptr, nullptr, nullptr},         // a space inside a line
        {"Zm=v", nullptr, nullptr, nullptr},          // padding inside a group
        {"Zg==Zm9v", nullptr, nullptr, nullptr},      // padding before the end
        {"Zg===", nullptr, nullptr, nullptr},
        {"Z===", nullptr, nullptr, nullptr},
        {"Zm9v\xc3\xa9", nullptr, nullptr, nullptr},
    };
    // The order has to match that of want below, as both are indexed by k.
    const unsigned flags[] = {0, BASE64_STRICT, BASE64_STRICT | BASE64_UNPADDED};
    for (const Row &r : rows) {
        const char *want[] = {r.lines, r.strict, r.unpadded};
        for (int k = 0; k < 3; k++) {
            SCOPED_TRACE(std::string(r.text) + " flags " + std::to_string(flags[k]));
            // Starts out non-empty, so the comparison below also proves that old content is
            // replaced on success and cleared on refusal.
            std::vector<uint8_t> out{'x'};
            bool ok = base64_decode(r.text, strlen(r.text), &out, flags[k]);
            ASSERT_EQ(ok, want[k] != nullptr);
            EXPECT_EQ(std::string(out.begin(), out.end()), want[k] ? want[k] : "");

            uint8_t buf[16];
            // A value no row produces, which shows that the length is set to 0 on refusal and not
            // just left alone.
            size_t n = 99;
            EXPECT_EQ(base64_decode(r.text, strlen(r.text), buf, sizeof buf, &n, flags[k]),
                      want[k] ? 0 : BASE64_ERR_INVALID);
            EXPECT_EQ(n, want[k] ? strlen(want[k]) : 0u);
        }
    }
}

TEST(Base64, DecodeRoomIsAskedAndRefused)
{
    size_t need = 0;
    // Without a buffer the call still fails for lack of room but reports how much is needed. The
    // figure may be more than the 6 bytes actually decoded, so only a lower bound is checked.
    EXPECT_EQ(base64_decode("Zm9vYmFy", 8, nullptr, 0, &need), BASE64_ERR_ROOM);
    EXPECT_GE(need, 6u);
    // One byte less than the 6 that "Zm9vYmFy" decodes to.
    uint8_t small[5];
    memset(small, 0xAA, sizeof small);
    size_t n = 0;
    EXPECT_EQ(base64_decode("Zm9vYmFy", 8, small, sizeof small, &n), BASE64_ERR_ROOM);
    EXPECT_EQ(small[0], 0xAA) << "nothing written on refusal";
    EXPECT_EQ(base64_decode(nullptr, 1, small, sizeof small, &n), BASE64_ERR_INVALID);
    EXPECT_EQ(base64_decode("Zg==", 4, small, sizeof small, nullptr), BASE64_ERR_INVALID);
}

TEST(Base64, EncodeNeedsRoomForTheTerminator)
{
    char out[16];
    memset(out, 'x', sizeof out);
    // Seven bytes make three groups, the last one padded, so 12 characters plus the terminator
    // need 13.
    EXPECT_EQ(base64_encode("foobar!", 7, out, 12), -1);   // 12 characters, no room for the NUL
    EXPECT_EQ(out[0], 'x') << "nothing written on refusal";
    EXPECT_EQ(base64_encode("foobar!", 7, out, 13), 12);
    EXPECT_STREQ(out, "Zm9vYmFyIQ==");
    EXPECT_EQ(base64_encode("", 0, out, 1), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(base64_encode("", 0, out, 0), -1);
    EXPECT_EQ(base64_encode(nullptr, 1, out, sizeof out), -1);
    EXPECT_EQ(base64_encode("f", 1, nullptr, 8), -1);
    // Lengths are rounded up to whole groups of three bytes with four characters each, and the
    // terminator is not included: 4 bytes make two groups, hence 8.
    EXPECT_EQ(base64_encoded_len(0), 0u);
    EXPECT_EQ(base64_encoded_len(1), 4u);
    EXPECT_EQ(base64_encoded_len(3), 4u);
    EXPECT_EQ(base64_encoded_len(4), 8u);
}

// The text agrees with coreutils' base64 and decodes back, for lengths
// around every group boundary and all byte values.
TEST(Base64, AgreesWithCoreutils)
{
    if (access("/usr/bin/base64", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/base64";
    // The fixed seed gives the same data on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    char path[] = "/tmp/orva_b64_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    for (size_t len : {0, 1, 2, 3, 4, 5, 6, 31, 32, 33, 255, 256, 1000}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> data(len);
        // At length 256 the bytes count from 0 to 255, so each byte value occurs once; other
        // lengths use random bytes.
        for (size_t i = 0; i < len; i++)
            data[i] = len == 256 ? static_cast<uint8_t>(i) : static_cast<uint8_t>(rng());
        FILE *f = fopen(path, "wb");
        ASSERT_NE(f, nullptr);
        if (len)
            fwrite(data.data(), 1, len, f);
        fclose(f);
        // The -w0 option turns off line wrapping, which would otherwise put line breaks into the
        // longer outputs and break the comparison.
        std::string cmd = std::string("/usr/bin/base64 -w0 ") + path;
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string peer;
        char buf[512];
        size_t got;
        while ((got = fread(buf, 1, sizeof buf, p)) > 0)
            peer.append(buf, got);
        ASSERT_EQ(pclose(p), 0);

        std::string text = base64_encode(data.data(), len);
        EXPECT_EQ(text, peer);
        std::vector<uint8_t> back;
        ASSERT_TRUE(base64_decode(text.data(), text.size(), &back, BASE64_STRICT));
        EXPECT_EQ(back, data);
    }
    unlink(path);
}

} // namespace
