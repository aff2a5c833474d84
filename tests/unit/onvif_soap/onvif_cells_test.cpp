// PackBits both ways, regions to cells and cells to regions, and the
// ModifyRules value reader, without a data store.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "onvif/onvif.h"
#include "onvif/onvif_analytics.h"
#include "onvif/onvif_cells.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Packs a whole vector and trims the result to the length the encoder returns. PackBits adds at
// most one header per literal block, so twice the input plus 2 is ample room: one byte in becomes
// two out, in a buffer of four.
Bytes encode(const Bytes &in)
{
    Bytes out(in.size() * 2 + 2);
    out.resize(static_cast<size_t>(onvif_packbits_encode(in.data(), static_cast<int>(in.size()), out.data())));
    return out;
}

Bytes repeat(uint8_t v, int n) { return Bytes(static_cast<size_t>(n), v); }
// Neighbouring bytes differ by 7 modulo 256, so no two in a row are equal and the encoder finds
// nothing to pack as a run.
Bytes distinct(int n)
{
    Bytes b;
    for (int i = 0; i < n; i++)
        b.push_back(static_cast<uint8_t>(i * 7 + 1));
    return b;
}
Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(OnvifCells, PackBitsKnownEncodingAndRoundTrips)
{
    // The TIFF description's example.
    const Bytes in = {0xAA, 0xAA, 0xAA, 0x80, 0x00, 0x2A, 0xAA, 0xAA, 0xAA, 0xAA, 0x80, 0x00,
                      0x2A, 0x22, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    // A header read as signed h stands for h + 1 literals when it is 0 or more, and for 1 - h
    // copies of the next byte when it is negative: 0xFE is -2, three times 0xAA, and 0xF7 is -9,
    // ten times. The 24 bytes become 15.
    EXPECT_EQ(encode(in), (Bytes{0xFE, 0xAA, 0x02, 0x80, 0x00, 0x2A, 0xFD, 0xAA, 0x03, 0x80, 0x00, 0x2A, 0x22, 0xF7,
                                 0xAA}));
    // The sizes sit around the 128-byte block limit. 129 equal bytes take a run of 128 (2 bytes)
    // and one leftover literal (2), so 4; 129 distinct ones take 1 + 128 and then 1 + 1, so 131.
    // In "literals then run" the 127 literals cost 128 and the 130 equal bytes 2 + 2, together
    // 132.
    struct Case {
        const char *name;
        Bytes in;
        size_t encoded;   // 0: not checked
    } cases[] = {
        {"one byte", {0x42}, 2},
        {"pair", {7, 7}, 2},
        {"run of 128", repeat(9, 128), 2},
        {"run of 129", repeat(9, 129), 4},
        {"run of 130", repeat(9, 130), 4},
        {"run of 256", repeat(0, 256), 4},
        {"128 literals", distinct(128), 129},
        {"129 literals", distinct(129), 131},
        {"literals then run", cat(distinct(127), repeat(3, 130)), 132},
        {"all-set bitmap", cat(repeat(0xff, 49), {0xf0}), 4},
        {"empty bitmap", repeat(0, 50), 2},
    };
    for (const Case &c : cases) {
        Bytes e = encode(c.in);
        if (c.encoded) {
            EXPECT_EQ(e.size(), c.encoded) << c.name;
        }
        // The buffer has exactly the input's size, so one decoded byte too many cannot pass
        // unnoticed.
        Bytes back(c.in.size());
        ASSERT_EQ(onvif_packbits_decode(e.data(), static_cast<int>(e.size()), back.data(), static_cast<int>(back.size())),
                  static_cast<int>(c.in.size()))
            << c.name;
        EXPECT_EQ(back, c.in) << c.name;
        // Counting only.
        EXPECT_EQ(onvif_packbits_decode(e.data(), static_cast<int>(e.size()), nullptr, 1 << 20),
                  static_cast<int>(c.in.size()))
            << c.name;
        // Every block holds at most 128 bytes.
        for (size_t i = 0; i < e.size();) {
            // The header must be read as signed before the step is worked out: a literal block
            // takes h + 2 bytes with its header, a run takes 2 whatever its length. Unsigned, 0xFE
            // would be 254 and the walk would leave the data.
            int h = static_cast<int8_t>(e[i]);
            // -128 is the no-op header and yields no data, so the encoder must not write it; the
            // step of 2 would misread it as well.
            ASSERT_NE(h, -128) << c.name;
            i += h >= 0 ? static_cast<size_t>(h) + 2 : 2;
        }
    }
}

TEST(OnvifCells, PackBitsDecodeRefusals)
{
    uint8_t out[50];
    // 0x81 is -127, hence 128 copies, and 0xCE is -50, hence 51, one more than out holds. The
    // no-op 0x80 is skipped alone, without a data byte, so the 0x00 after it is the header of one
    // literal and the result is 1.
    const struct {
        const char *name;
        Bytes in;
        int out_size;
        int rc;
    } cases[] = {
        {"run past the end of out", {0x81, 0x11}, 50, -1},          // 128 bytes
        {"run exactly fills", {0xCF, 0x11}, 50, 50},                  // -49: 50 bytes
        {"run one over", {0xCE, 0x11, 0x00, 0x22}, 50, -1},           // 51 bytes
        {"literal cut short", {0x03, 1, 2}, 50, -1},
        {"run without its byte", {0xFE}, 50, -1},
        {"no-op header", {0x80, 0x00, 0x05}, 50, 1},
        {"empty", {}, 50, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(onvif_packbits_decode(c.in.data(), static_cast<int>(c.in.size()), out, c.out_size), c.rc) << c.name;
}

// Cells lie row by row, 22 to a row, with the highest bit of each byte first. Column 11 of row 9
// is cell 209: byte 26, remainder 1, so mask 0x40.
bool bit(const uint8_t *b, int c, int r)
{
    int k = r * 22 + c;
    return (b[k / 8] >> (7 - k % 8)) & 1;
}
// Both corners are inclusive. Bits are added and none cleared, so several calls build up one
// bitmap and the caller has to zero it before starting another.
void set_block(uint8_t *b, int c0, int r0, int c1, int r1)
{
    for (int r = r0; r <= r1; r++)
        for (int c = c0; c <= c1; c++) {
            int k = r * 22 + c;
            b[k / 8] |= static_cast<uint8_t>(0x80 >> (k % 8));
        }
}
// Counts all 400 bits, the four beyond the 396 cells included, so a stray padding bit changes the
// result.
int count_bits(const uint8_t *b)
{
    int n = 0;
    for (int i = 0; i < 50; i++)
        n += __builtin_popcount(b[i]);
    return n;
}

// Builds the text form of a bitmap, 50 bytes packed and then Base64, for use both as input and as
// the expected output. If the encoder leaves t null the result is an empty string.
std::string cells_text(const uint8_t *bitmap)
{
    uint8_t packed[100];
    int n = onvif_packbits_encode(bitmap, 50, packed);
    char *t = nullptr;
    onvif_base64_encode_alloc(packed, static_cast<size_t>(n), &t);
    std::string s = t ? t : "";
    std::free(t);
    return s;
}

// Reduces the request text to the region objects between the brackets, so a test states just
// those. The prefix is checked here and the closing four characters ]}}} are cut off. An empty
// list gives "", which stays distinct from "refused".
std::string regions_of(const std::string &cells)
{
    char *text = nullptr;
    if (md_parse_active_cells_alloc(cells.c_str(), &text) != 0)
        return "refused";
    std::string s = text;
    std::free(text);
    const std::string head = R"({"method":"do","motion_detection":{"add_md_regions":{"region_info":[)";
    EXPECT_EQ(s.rfind(head, 0), 0u) << s;
    return s.substr(head.size(), s.size() - head.size() - 4);
}

TEST(OnvifCells, RegionsToCells)
{
    uint8_t b[50] = {};
    // 22 * 18 cells are 396 bits, which fill 49 bytes and the upper half of the 50th.
    md_region_to_cells(b, 0, 0, 10000, 10000);
    EXPECT_EQ(count_bits(b), 396);
    EXPECT_EQ(b[49], 0xf0) << "the bits past 396 stay 0";
    std::memset(b, 0, sizeof b);
    // Even the smallest region marks the cell it lies in: 5000 * 22 / 10000 is column 11 and 5000
    // * 18 / 10000 is row 9.
    md_region_to_cells(b, 5000, 5000, 1, 1);
    EXPECT_EQ(count_bits(b), 1);
    EXPECT_TRUE(bit(b, 11, 9));
    // Through the JSON form, with texts as the store gives them.
    json_object *list = json_tokener_parse(
        R"([{"x_coor":"5000","y_coor":"5000","width":"1","height":"1"},{"x_coor":0,"y_coor":0,"width":456,"height":557}])");
    char *t = md_get_active_cells_alloc(list);
    ASSERT_NE(t, nullptr);
    uint8_t want[50] = {};
    set_block(want, 11, 9, 11, 9);
    // A column is 10000 / 22 = 454.5 units wide and a row 10000 / 18 = 555.6 high, so the region
    // passes the first boundaries by about 1.5 and 1.4 units.
    set_block(want, 0, 0, 1, 1);   // 456 and 557 reach more than a unit into the second column and row
    EXPECT_EQ(std::string(t), cells_text(want));
    std::free(t);
    json_object_put(list);
    EXPECT_EQ(md_get_active_cells_alloc(nullptr), nullptr);
    // One region lacking its other fields makes the whole conversion return null; it is not
    // skipped.
    list = json_tokener_parse(R"([{"x_coor":1}])");
    EXPECT_EQ(md_get_active_cells_alloc(list), nullptr);
    json_object_put(list);
}

TEST(OnvifCells, CellsToRegions)
{
    uint8_t b[50] = {};
    set_block(b, 0, 0, 21, 17);
    EXPECT_EQ(regions_of(cells_text(b)), R"({"x_coor":0,"y_coor":0,"width":10000,"height":10000})");
    std::memset(b, 0, sizeof b);
    set_block(b, 11, 9, 11, 9);
    // Cell 11,9 starts exactly at 5000 and the region begins a unit before it. It ends at 4999 +
    // 456 = 5455 and 4999 + 557 = 5556, the cell's far edges 5454.5 and 5555.6 rounded up.
    EXPECT_EQ(regions_of(cells_text(b)), R"({"x_coor":4999,"y_coor":4999,"width":456,"height":557})");
    // Two separate blocks: two regions by the formulas.
    std::memset(b, 0, sizeof b);
    // Columns 2 to 4 span 909.1 to 2272.7: the start is rounded down to 909 and the end up to
    // 2273, which gives the width 1364.
    set_block(b, 2, 1, 4, 2);
    set_block(b, 15, 10, 20, 15);
    EXPECT_EQ(regions_of(cells_text(b)), R"({"x_coor":909,"y_coor":555,"width":1364,"height":1112},)"
                                         R"({"x_coor":6818,"y_coor":5555,"width":2728,"height":3334})");
    // An L: the top bar first, then the leg below it.
    std::memset(b, 0, sizeof b);
    set_block(b, 0, 0, 5, 0);
    set_block(b, 0, 1, 1, 4);
    md_cell_rect r[32];
    uint8_t raw[50];
    std::memcpy(raw, b, 50);
    // Row 1 is narrower than row 0, so the first rectangle cannot grow downwards and the leg
    // becomes a rectangle of its own.
    ASSERT_EQ(md_cells_to_rects(raw, r, 32), 2);
    EXPECT_EQ((std::vector<int>{r[0].c0, r[0].r0, r[0].c1, r[0].r1}), (std::vector<int>{0, 0, 5, 0}));
    EXPECT_EQ((std::vector<int>{r[1].c0, r[1].r0, r[1].c1, r[1].r1}), (std::vector<int>{0, 1, 1, 4}));
    // A checkerboard gives more than 32 rectangles: 32 are kept.
    std::memset(b, 0, sizeof b);
    for (int rr = 0; rr < 18; rr++)
        for (int c = rr % 2; c < 22; c += 2)
            set_block(b, c, rr, c, rr);
    // 18 rows of 11 isolated cells would make 198 rectangles. The return value is held to the
    // capacity too, so it can serve as the number of filled entries.
    EXPECT_EQ(md_cells_to_rects(b, r, 32), 32);
    // No cells: an empty list.
    std::memset(b, 0, sizeof b);
    EXPECT_EQ(regions_of(cells_text(b)), "");
    // Not Base64, or more than 50 bytes of cells.
    EXPECT_EQ(regions_of("@@@@"), "refused");
    uint8_t big[60];
    // The text is well formed as Base64 and as PackBits, so the refusal rests on its 60 decoded
    // bytes against the 50 of the grid.
    std::memset(big, 0x55, sizeof big);
    uint8_t packed[130];
    int n = onvif_packbits_encode(big, 60, packed);
    char *t = nullptr;
    onvif_base64_encode_alloc(packed, static_cast<size_t>(n), &t);
    EXPECT_EQ(regions_of(t), "refused");
    std::free(t);
}

// GetRules after ModifyRules: the regions made from a block of cells read
// back as exactly that block, for every block of the grid (the regions
// round outwards, so an edge within a unit of a boundary is rounding).
TEST(OnvifCells, CellsRegionsCellsRoundTripKeepsEveryBlock)
{
    // 253 column spans times 171 row spans make 43263 blocks. The && raises bad on a mismatch
    // only, and just the first five are printed to keep the output short.
    int bad = 0;
    for (int c0 = 0; c0 < 22; c0++)
        for (int c1 = c0; c1 < 22; c1++)
            for (int r0 = 0; r0 < 18; r0++)
                for (int r1 = r0; r1 < 18; r1++) {
                    md_cell_rect rect{c0, r0, c1, r1};
                    int x, y, w, h;
                    md_rect_to_region(&rect, &x, &y, &w, &h);
                    uint8_t want[50] = {}, got[50] = {};
                    set_block(want, c0, r0, c1, r1);
                    md_region_to_cells(got, x, y, w, h);
                    if (std::memcmp(want, got, 50) != 0 && bad++ < 5)
                        ADD_FAILURE() << "cells " << c0 << "," << r0 << ".." << c1 << "," << r1 << " -> region " << x
                                      << "," << y << " " << w << "x" << h << " reads back as " << count_bits(got)
                                      << " cells";
                }
    EXPECT_EQ(bad, 0);
    // Two blocks through the texts, as a client sends them and reads them back.
    uint8_t b[50] = {};
    set_block(b, 2, 1, 4, 2);
    set_block(b, 15, 10, 20, 15);
    char *req = nullptr;
    ASSERT_EQ(md_parse_active_cells_alloc(cells_text(b).c_str(), &req), 0);
    json_object *j = json_tokener_parse(req);
    std::free(req);
    json_object *regions = nullptr;
    // Each lookup replaces regions by a child that j still owns, so j has to outlive the
    // conversion and the children are not released separately.
    ASSERT_TRUE(json_object_object_get_ex(j, "motion_detection", &regions));
    ASSERT_TRUE(json_object_object_get_ex(regions, "add_md_regions", &regions));
    ASSERT_TRUE(json_object_object_get_ex(regions, "region_info", &regions));
    char *back = md_get_active_cells_alloc(regions);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back), cells_text(b));
    std::free(back);
    json_object_put(j);
}

TEST(OnvifCells, ModifyRulesJsonFormIsLimited)
{
    // The accepted form is one fixed path: method "do", motion_detection, add_md_regions, and
    // region_info as an array, which may be empty. A further key beside that path refuses the
    // value, both next to add_md_regions and at the top, so a rule change cannot carry another
    // command along.
    const struct {
        const char *value;
        bool accepted;
    } cases[] = {
        {R"({"method":"do","motion_detection":{"add_md_regions":{"region_info":[{"x_coor":0,"y_coor":0,"width":5000,"height":5000}]}}})", true},
        {R"({"method":"do","motion_detection":{"add_md_regions":{"region_info":[]}}})", true},
        {R"({"method":"do","tamper_detection":{"add_md_regions":{"region_info":[]}}})", false},
        {R"({"method":"set","motion_detection":{"add_md_regions":{"region_info":[]}}})", false},
        {R"({"method":"do","motion_detection":{"add_regions":{"region_info":[]}}})", false},
        {R"({"method":"do","motion_detection":{"add_md_regions":{"region_info":[]},"motion_det":{}}})", false},
        {R"({"method":"do","motion_detection":{"add_md_regions":{"region_info":[]}},"system":{"reboot":{}}})", false},
        {R"({"method":"do","motion_detection":{"add_md_regions":{"region_info":{}}}})", false},
        {R"({"method":"do")", false},
        {R"([{"method":"do"}])", false},
    };
    for (const auto &c : cases) {
        // The caller owns the parsed object. json_object_put accepts null, so refused rows need no
        // branch.
        json_object *r = parse_modify_rules_value(c.value);
        EXPECT_EQ(r != nullptr, c.accepted) << c.value;
        json_object_put(r);
    }
}

} // namespace
