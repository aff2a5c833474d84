// TLV records: one table of records checked by the writers and the readers,
// then inputs a peer could send that do not fit.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/tlv/tlv.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One row drives both directions: the writer tests turn type and value into wire, and the reader
// tests go the other way.
struct Record {
    const char *name;
    uint16_t type;
    Bytes value;
    // Big-endian type, big-endian value length, the value, then 1 to 4 zero bytes up to a multiple
    // of four. The length excludes padding, and a value already on a boundary still gets four
    // zeros: 4 value bytes give 4 + 4 + 4 = 12, not 8.
    Bytes wire;   // the whole record, padding included
};

// The lengths sit on both sides of the four-byte boundaries, where the padding changes. Types
// 0x8001 and 0xFFFF have the top bit set, so a getter that sign-extended them would return a
// negative number, and 0xFFFF would look like the -1 error.
const Record kRecords[] = {
    {"empty", 0x0001, {}, {0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0}},
    {"one byte", 0x0102, {0xAB}, {0x01, 0x02, 0x00, 0x01, 0xAB, 0, 0, 0}},
    {"three bytes", 0x00FF, {1, 2, 3}, {0x00, 0xFF, 0x00, 0x03, 1, 2, 3, 0}},
    {"four bytes", 0x8001, {0xDE, 0xAD, 0xBE, 0xEF}, {0x80, 0x01, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 0}},
    {"five bytes", 0xFFFF, {1, 2, 3, 4, 5}, {0xFF, 0xFF, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0}},
    {"eight bytes", 0x1234, {9, 8, 7, 6, 5, 4, 3, 2},
     {0x12, 0x34, 0x00, 0x08, 9, 8, 7, 6, 5, 4, 3, 2, 0, 0, 0, 0}},
};

class TlvRecord : public ::testing::TestWithParam<Record> {};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Record.
void PrintTo(const Record &r, std::ostream *os) { *os << r.name; }

TEST_P(TlvRecord, PutWritesTheWireForm)
{
    const Record &r = GetParam();
    // The eight spare 0xEE bytes keep buf[n] in bounds and make an overrun visible.
    Bytes buf(r.wire.size() + 8, 0xEE);
    // data() of an empty vector may be null, so the empty record passes a non-null dummy pointer
    // with length 0.
    int n = tlv_put(buf.data(), r.type, (uint16_t)r.value.size(), r.value.data() ? r.value.data() : (const uint8_t *)"");
    // This has to be fatal: the lines below use n as an iterator offset and an index.
    ASSERT_EQ(n, (int)r.wire.size());
    EXPECT_EQ(n, (int)tlv_size(r.value.size()));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), r.wire);
    EXPECT_EQ(buf[n], 0xEE) << "nothing written past the record";
}

TEST_P(TlvRecord, GettersReadTheWireForm)
{
    const Record &r = GetParam();
    const Bytes &w = r.wire;
    EXPECT_EQ(tlv_get_type(w.data(), w.size()), r.type);
    EXPECT_EQ(tlv_get_len(w.data(), w.size()), (int)r.value.size());
    // The extra byte is a guard, and it also keeps the output pointer non-null for the empty
    // record. The capacity passed below leaves it out.
    Bytes out(r.value.size() + 1, 0xEE);
    ASSERT_EQ(tlv_get_value(w.data(), w.size(), out.data(), r.value.size()), 0);
    EXPECT_EQ(Bytes(out.begin(), out.end() - 1), r.value);
    EXPECT_EQ(out.back(), 0xEE);
    Bytes out2(r.value.size() + 1);
    ASSERT_EQ(tlv_get_bytes(w.data(), w.size(), out2.data(), out2.size()), 0);
    EXPECT_EQ(tlv_next(w.data(), w.size()), (int)w.size());
}

TEST_P(TlvRecord, TruncatedInputIsRefused)
{
    const Record &r = GetParam();
    const Bytes &w = r.wire;
    // Larger than any value in the table, so a refusal can only come from the short input.
    uint8_t out[64];
    // Every cut inside the header or the value.
    for (size_t cut = 0; cut < 4 + r.value.size(); cut++) {
        SCOPED_TRACE(cut);
        if (cut < 4) {
            EXPECT_EQ(tlv_get_type(w.data(), cut), -1);
        }
        EXPECT_EQ(tlv_get_len(w.data(), cut), -1);
        EXPECT_EQ(tlv_get_value(w.data(), cut, out, sizeof out), -1);
        EXPECT_EQ(tlv_next(w.data(), cut), -1);
    }
    // A cut inside the padding of the last record still gives the value.
    for (size_t cut = 4 + r.value.size(); cut < w.size(); cut++) {
        EXPECT_EQ(tlv_get_value(w.data(), cut, out, sizeof out), 0);
        // With padding cut short, the step stops at the end of the input instead of the full
        // record size. For "one byte", cuts of 5, 6 and 7 return 5, 6 and 7.
        EXPECT_EQ(tlv_next(w.data(), cut), (int)cut);
    }
}

TEST_P(TlvRecord, OutputCapacityIsEnforced)
{
    const Record &r = GetParam();
    Bytes out(r.value.size() + 1, 0xEE);
    EXPECT_EQ(tlv_get_value(r.wire.data(), r.wire.size(), out.data(), r.value.size()), 0) << "an exact fit is read";
    // For an empty value, size() - 1 below would wrap to the largest size_t.
    if (r.value.empty())
        return;
    // The exact-fit read has filled the buffer, so it is reset before checking that a refusal
    // leaves it untouched.
    std::fill(out.begin(), out.end(), 0xEE);
    EXPECT_EQ(tlv_get_value(r.wire.data(), r.wire.size(), out.data(), r.value.size() - 1), -1);
    EXPECT_EQ(out, Bytes(r.value.size() + 1, 0xEE)) << "nothing copied on refusal";
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique,
// so "one byte" becomes "one_byte".
INSTANTIATE_TEST_SUITE_P(Tlv, TlvRecord, ::testing::ValuesIn(kRecords),
                         [](const ::testing::TestParamInfo<Record> &i) {
                             std::string n = i.param.name;
                             for (auto &c : n)
                                 if (c == ' ')
                                     c = '_';
                             return n;
                         });

TEST(Tlv, PutU32AndString)
{
    uint8_t buf[32];
    ASSERT_EQ(tlv_put_u32(buf, 7, 0x01020304), 12);
    EXPECT_EQ(Bytes(buf, buf + 12), (Bytes{0, 7, 0, 4, 1, 2, 3, 4, 0, 0, 0, 0}));
    uint32_t v = 0;
    ASSERT_EQ(tlv_get_u32(buf, 12, &v), 0);
    EXPECT_EQ(v, 0x01020304u);

    memset(buf, 0xEE, sizeof buf);
    ASSERT_EQ(tlv_put_string(buf, 0x21, "abc"), 8);
    EXPECT_EQ(Bytes(buf, buf + 8), (Bytes{0, 0x21, 0, 3, 'a', 'b', 'c', 0}));
    // The buffer still holds "abc" from the previous call, so the zeros expected here must be
    // written by this one.
    ASSERT_EQ(tlv_put_string(buf, 0x22, ""), 8);
    EXPECT_EQ(Bytes(buf, buf + 8), (Bytes{0, 0x22, 0, 0, 0, 0, 0, 0}));
}

TEST(Tlv, PadAfterValueInPlace)
{
    uint8_t buf[16];
    memset(buf, 0xEE, sizeof buf);
    // The second argument is the value length alone, and the result is the whole record: 4 + 4 + 4
    // = 12. For length 6 it is 4 + 6 + 2, again 12.
    EXPECT_EQ(tlv_pad(buf, 4), 12);
    EXPECT_EQ(Bytes(buf + 8, buf + 12), Bytes(4, 0));
    EXPECT_EQ(buf[12], 0xEE);
    EXPECT_EQ(tlv_pad(buf, 6), 12);
    EXPECT_EQ(Bytes(buf + 10, buf + 12), Bytes(2, 0));
}

TEST(Tlv, NullArgumentsAreRefused)
{
    // A complete u32 record with spare bytes after it, so the input gives the getters no other
    // reason to refuse a null output.
    uint8_t buf[16] = {0, 1, 0, 4, 1, 2, 3, 4, 0, 0, 0, 0};
    uint32_t v;
    EXPECT_EQ(tlv_put(nullptr, 1, 0, "x"), -1);
    EXPECT_EQ(tlv_put(buf, 1, 1, nullptr), -1);
    EXPECT_EQ(tlv_put_u32(nullptr, 1, 2), -1);
    EXPECT_EQ(tlv_put_string(nullptr, 1, "x"), -1);
    EXPECT_EQ(tlv_put_string(buf, 1, nullptr), -1);
    EXPECT_EQ(tlv_get_type(nullptr, 16), -1);
    EXPECT_EQ(tlv_get_len(nullptr, 16), -1);
    EXPECT_EQ(tlv_get_value(nullptr, 16, buf, 16), -1);
    EXPECT_EQ(tlv_get_value(buf, 16, nullptr, 16), -1);
    EXPECT_EQ(tlv_get_u32(nullptr, 16, &v), -1);
    EXPECT_EQ(tlv_get_u32(buf, 16, nullptr), -1);
    EXPECT_EQ(tlv_next(nullptr, 16), -1);
}

TEST(Tlv, StringLongerThanTheLengthFieldIsRefused)
{
    // 0x10000 is one more than a 16-bit length can hold; cut down to 16 bits it would become 0.
    // Removing one character gives the largest length that fits.
    std::string big(0x10000, 'x');
    std::vector<uint8_t> buf(tlv_size(big.size()));
    EXPECT_EQ(tlv_put_string(buf.data(), 1, big.c_str()), -1);
    big.pop_back();
    EXPECT_EQ(tlv_put_string(buf.data(), 1, big.c_str()), (int)tlv_size(0xFFFF));
    EXPECT_EQ(tlv_get_len(buf.data(), buf.size()), 0xFFFF);
}

// What a peer could send: a length field that claims more than arrived, a
// u32 of the wrong size.
TEST(Tlv, OversizedLengthFieldsAreRefused)
{
    struct Case {
        const char *what;
        Bytes input;
    } cases[] = {
        {"length beyond input", {0, 1, 0, 9, 1, 2, 3, 4, 0, 0, 0, 0}},
        {"maximum length, little data", {0, 1, 0xFF, 0xFF, 1, 2}},
        {"header only, nonzero length", {0, 1, 0, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Holds even a 0xFFFF-byte value, so output capacity is never the cause of the refusals
        // below.
        uint8_t out[0x10000];
        uint32_t v;
        // Reading the type needs just the four header bytes, while the other getters also compare
        // the length with what follows: 9 claimed against 8 present in the first case.
        EXPECT_EQ(tlv_get_type(c.input.data(), c.input.size()), 1) << "the header itself is readable";
        EXPECT_EQ(tlv_get_len(c.input.data(), c.input.size()), -1);
        EXPECT_EQ(tlv_get_value(c.input.data(), c.input.size(), out, sizeof out), -1);
        EXPECT_EQ(tlv_get_u32(c.input.data(), c.input.size(), &v), -1);
        EXPECT_EQ(tlv_next(c.input.data(), c.input.size()), -1);
    }
    // Both records are well formed, so tlv_get_u32 refuses them only because the length is not
    // exactly 4. The output variable must keep its old value.
    const Bytes three = {0, 1, 0, 3, 1, 2, 3, 0};
    const Bytes five = {0, 1, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0};
    uint32_t v = 0x55;
    EXPECT_EQ(tlv_get_u32(three.data(), three.size(), &v), -1);
    EXPECT_EQ(tlv_get_u32(five.data(), five.size(), &v), -1);
    EXPECT_EQ(v, 0x55u);
}

TEST(Tlv, WalksConcatenatedRecords)
{
    Bytes msg;
    for (const auto &r : kRecords)
        msg.insert(msg.end(), r.wire.begin(), r.wire.end());
    size_t off = 0, i = 0;
    while (off < msg.size()) {
        // Stops the walk before kRecords is indexed past its end if the steps come out too short.
        ASSERT_LT(i, std::size(kRecords));
        const uint8_t *p = msg.data() + off;
        size_t left = msg.size() - off;
        EXPECT_EQ(tlv_get_type(p, left), kRecords[i].type);
        uint8_t out[16];
        ASSERT_EQ(tlv_get_value(p, left, out, sizeof out), 0);
        EXPECT_EQ(Bytes(out, out + tlv_get_len(p, left)), kRecords[i].value);
        int step = tlv_next(p, left);
        // A zero step would never advance, and -1 converted to size_t would move the offset
        // backwards.
        ASSERT_GT(step, 0);
        off += (size_t)step;
        i++;
    }
    // The offsets run 0, 8, 16, 24, 36, 48 and end at 64, so the walk must see every record and
    // land exactly on the end.
    EXPECT_EQ(i, std::size(kRecords));
    EXPECT_EQ(off, msg.size());
}

} // namespace
