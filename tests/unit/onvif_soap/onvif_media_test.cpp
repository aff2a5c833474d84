// The media services' conversions and element writers, without a data
// store: motion regions to ActiveCells, PackBits, OSD coordinates, the
// capability's nearest bit rate, quality levels, packed frame rates, and
// the attribute and element order of the writers.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <algorithm>
#include <utility>
#include <vector>

#include "onvif/onvif.h"
#include "onvif/onvif_media.h"
#include "onvif/soap.h"

namespace {

// The cells [first, last] of one axis that a span reaches more than one unit
// into (an edge at most a unit past a cell boundary is rounding); a span too
// thin for that keeps the cell one unit past its start.
std::pair<int, int> axis_cells(int pos, int size, int n)
{
    int first = -1, last = -1;
    for (int c = 0; c < n; c++) {
        long l = c * 10000L, rgt = (c + 1) * 10000L;   // cell c spans [l, rgt) / n
        if ((pos + 1L) * n < rgt && (pos + size - 1L) * n > l) {
            if (first < 0)
                first = c;
            last = c;
        }
    }
    if (first < 0)
        first = last = std::min(n - 1, static_cast<int>((pos + 1L) * n / 10000));
    return {first, last};
}

std::vector<int> expected_cells(int x, int y, int w, int h)
{
    std::vector<int> out;
    auto [c0, c1] = axis_cells(x, w, MD_CELL_COLS);
    auto [r0, r1] = axis_cells(y, h, MD_CELL_ROWS);
    for (int r = r0; r <= r1; r++)
        for (int c = c0; c <= c1; c++)
            out.push_back(r * MD_CELL_COLS + c);
    return out;
}

std::vector<int> set_cells(const uint8_t *bm)
{
    std::vector<int> out;
    for (int i = 0; i < MD_CELL_COLS * MD_CELL_ROWS; i++)
        if (bm[i / 8] & (0x80 >> (i % 8)))
            out.push_back(i);
    return out;
}

TEST(OnvifMedia, RegionsToCells)
{
    struct Case {
        int x, y, w, h;
    } cases[] = {
        {0, 0, 10000, 10000},   // the whole frame
        {0, 0, 454, 555},       // inside the first cell
        {0, 0, 455, 556},       // less than a unit past the first cell: rounding
        {0, 0, 456, 557},       // more than a unit into the next column and row
        {0, 0, 1001, 1112},     // one unit past 10000 * 2 / 18: still two rows
        {453, 554, 3, 3},       // starting a unit before the second column and row
        {455, 556, 454, 555},   // the second cell of the second row
        {9546, 9445, 454, 555}, // the last cell
        {5000, 5000, 1, 1},     // a point
        {454, 555, 1, 1},       // a one-unit sliver across a column and a row boundary
        {2000, 3000, 4000, 2500},
        {0, 9990, 10000, 10},   // the bottom row
    };
    for (const Case &c : cases) {
        uint8_t bm[MD_CELL_BYTES] = {};
        md_region_to_cells(bm, c.x, c.y, c.w, c.h);
        EXPECT_EQ(set_cells(bm), expected_cells(c.x, c.y, c.w, c.h)) << c.x << "," << c.y << " " << c.w << "x" << c.h;
    }
    // Nothing for an empty region; the 4 padding bits stay clear.
    uint8_t bm[MD_CELL_BYTES] = {};
    md_region_to_cells(bm, 100, 100, 0, 100);
    EXPECT_TRUE(set_cells(bm).empty());
    md_region_to_cells(bm, 0, 0, 10000, 10000);
    EXPECT_EQ(bm[49], 0xf0);
}

TEST(OnvifMedia, ActiveCellsTextOfTheRegionTable)
{
    struct Case {
        const char *regions;
        const char *cells;
    } cases[] = {
        {"[{\"region_info_1\":{\"x_coor\":\"0\",\"y_coor\":\"0\",\"width\":\"10000\",\"height\":\"10000\"}}]", "0P8A8A=="},
        {"[]", "zwA="},
        // Two regions given as the sections themselves, overlapping.
        {"[{\"x_coor\":0,\"y_coor\":0,\"width\":456,\"height\":557},{\"x_coor\":0,\"y_coor\":0,\"width\":100,\"height\":100}]",
         nullptr},
    };
    for (const Case &c : cases) {
        json_object *j = json_tokener_parse(c.regions);
        ASSERT_NE(j, nullptr);
        char *text = md_get_active_cells_alloc(j);
        ASSERT_NE(text, nullptr) << c.regions;
        unsigned char *packed = nullptr;
        size_t n = 0;
        ASSERT_EQ(onvif_base64_decode_alloc(text, std::strlen(text), &packed, &n), 1);
        uint8_t bm[MD_CELL_BYTES] = {};
        EXPECT_EQ(onvif_packbits_decode(packed, static_cast<int>(n), bm, sizeof bm), MD_CELL_BYTES);
        if (c.cells)
            EXPECT_STREQ(text, c.cells);
        else
            EXPECT_EQ(set_cells(bm), (std::vector<int>{0, 1, 22, 23}));
        std::free(packed);
        std::free(text);
        json_object_put(j);
    }
    EXPECT_EQ(md_get_active_cells_alloc(nullptr), nullptr);
}

TEST(OnvifMedia, PackBitsRoundTripAndRefusals)
{
    std::vector<std::vector<uint8_t>> inputs = {
        {}, {7}, {1, 2}, {3, 3}, {1, 2, 3, 3, 3, 4}, std::vector<uint8_t>(50, 0xff), std::vector<uint8_t>(300, 0),
    };
    std::vector<uint8_t> mixed;
    for (int i = 0; i < 200; i++)
        mixed.push_back(static_cast<uint8_t>(i * 7));
    inputs.push_back(mixed);
    for (const auto &in : inputs) {
        std::vector<uint8_t> enc(in.size() + in.size() / 128 + 2);
        int n = onvif_packbits_encode(in.data(), static_cast<int>(in.size()), enc.data());
        ASSERT_GE(n, 0);
        ASSERT_LE(static_cast<size_t>(n), enc.size());
        std::vector<uint8_t> dec(in.size() + 1);
        EXPECT_EQ(onvif_packbits_decode(enc.data(), n, nullptr, static_cast<int>(in.size())), static_cast<int>(in.size()));
        ASSERT_EQ(onvif_packbits_decode(enc.data(), n, dec.data(), static_cast<int>(dec.size())), static_cast<int>(in.size()));
        dec.resize(in.size());
        EXPECT_EQ(dec, in);
    }
    // Blocks are at most 128 bytes: 300 zeros take three runs.
    uint8_t enc[8];
    std::vector<uint8_t> zeros(300, 0);
    EXPECT_EQ(onvif_packbits_encode(zeros.data(), 300, enc), 6);
    const uint8_t truncated_literal[] = {3, 1, 2};
    const uint8_t run_without_byte[] = {0xfe};
    const uint8_t too_long[] = {0x81, 9};   // 128 bytes
    uint8_t out[50];
    EXPECT_EQ(onvif_packbits_decode(truncated_literal, 3, out, 50), -1);
    EXPECT_EQ(onvif_packbits_decode(run_without_byte, 1, out, 50), -1);
    EXPECT_EQ(onvif_packbits_decode(too_long, 2, out, 50), -1);
}

TEST(OnvifMedia, OsdCoordinatesBothWays)
{
    struct Case {
        int xc, yc;
        float x, y;
    } reads[] = {{0, 0, -1, 1}, {5000, 5000, 0, 0}, {10000, 10000, 1, -1}, {7500, 2500, 0.5f, 0.5f}, {2500, 7500, -0.5f, -0.5f}};
    for (const Case &c : reads) {
        EXPECT_FLOAT_EQ(onvif_osd_to_x(c.xc), c.x);
        EXPECT_FLOAT_EQ(onvif_osd_to_y(c.yc), c.y);
        EXPECT_EQ(onvif_osd_from_x(c.x), c.xc);
        EXPECT_EQ(onvif_osd_from_y(c.y), c.yc);
    }
    // Written positions are truncated toward zero, never rounded.
    EXPECT_EQ(onvif_osd_from_x(0.5f), 7500);
    EXPECT_EQ(onvif_osd_from_y(-0.5f), 7500);
    EXPECT_EQ(onvif_osd_from_x(0.33333f), 6666);
    EXPECT_EQ(onvif_osd_from_y(0.99999f), 0);
    for (int v = 0; v <= 10000; v += 250) {
        EXPECT_EQ(onvif_osd_from_x(onvif_osd_to_x(v)), v);
        EXPECT_EQ(onvif_osd_from_y(onvif_osd_to_y(v)), v);
    }
}

TEST(OnvifMedia, NearestCapabilityBitrate)
{
    const uint16_t main_list[10] = {256, 512, 768, 1024, 1536, 2048, 3072, 4096, 0, 0};
    const uint16_t gaps[10] = {0, 300, 0, 500, 0, 0, 0, 0, 0, 0};
    const uint16_t none[10] = {};
    struct Case {
        const uint16_t *list;
        int wanted, got;
    } cases[] = {
        {main_list, 1000, 1024}, {main_list, 1024, 1024}, {main_list, 640, 512},   // equally near: the first
        {main_list, 1, 256},     {main_list, 9000, 4096}, {main_list, 70000, 0},   // nothing nearer than 65535
        {gaps, 0, 300},          {gaps, 401, 500},        {gaps, 400, 300},        {none, 1000, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(onvif_nearest_bitrate(c.list, 10, c.wanted), c.got) << c.wanted;
    EXPECT_EQ(onvif_read_video_capability("third", 1000), -1);
    EXPECT_LT(onvif_read_video_capability(nullptr, 1000), -1);
}

TEST(OnvifMedia, QualityLevelsAndPackedRates)
{
    const uint8_t levels[3] = {1, 3, 5};
    const int wanted[] = {-1, 0, 1, 2, 3, 4, 5, 6, 100};
    const int got[] = {1, 1, 1, 1, 3, 3, 5, 5, 5};
    for (size_t i = 0; i < sizeof wanted / sizeof wanted[0]; i++)
        EXPECT_EQ(onvif_quality_level(wanted[i], levels), got[i]) << wanted[i];
    const uint8_t flat[3] = {2, 2, 2};
    EXPECT_EQ(onvif_quality_level(0, flat), 2);
    EXPECT_EQ(onvif_quality_level(9, flat), 2);

    EXPECT_EQ(onvif_unpack_frame_rate(65561), 25);
    EXPECT_EQ(onvif_unpack_frame_rate(25), 1);
    EXPECT_EQ(onvif_unpack_frame_rate(2 * 65536 + 25), 1);
    EXPECT_EQ(onvif_cap_frame_rate(65566), 30);
    EXPECT_EQ(onvif_cap_frame_rate(15), 15);
    int w = 0, h = 0;
    EXPECT_EQ(onvif_parse_resolution("2304*1296", &w, &h), 0);
    EXPECT_EQ(w * 10000 + h, 2304 * 10000 + 1296);
    for (const char *bad : {"", "1920", "1920x1080", "*1080", "1920*", "-1*5"})
        EXPECT_EQ(onvif_parse_resolution(bad, &w, &h), -1) << bad;
    EXPECT_EQ(onvif_rate_name_hz("8"), 8000);
    EXPECT_EQ(onvif_rate_name_hz("44.1"), 44100);
    EXPECT_EQ(onvif_rate_name_hz("x"), -1);
}

std::string written(int (*fn)(onvif_buf *))
{
    onvif_buf b{};
    EXPECT_EQ(onvif_create_buf(&b, 64), 0);
    int r = fn(&b);
    std::string out = r == 0 ? std::string(b.start) : "FAILED";
    onvif_free_buf(&b);
    return out;
}

TEST(OnvifMedia, WriterOrderAndAttributes)
{
    // Bounds in the order height, width, y, x.
    EXPECT_EQ(written([](onvif_buf *b) {
                  const tt_int_rect bounds = {0, 0, 1920, 1080};
                  const tt_video_source_config c = {"Src", 2, "vsconf", "raw_vs1", &bounds, nullptr};
                  return soap_out_tt_video_source_config(b, "tt:C", &c);
              }),
              "<tt:C token=\"vsconf\" ><tt:Name>Src</tt:Name><tt:UseCount>2</tt:UseCount><tt:SourceToken>raw_vs1</tt:SourceToken>"
              "<tt:Bounds height=\"1080\" width=\"1920\" y=\"0\" x=\"0\"></tt:Bounds></tt:C>");
    // A vector: y first; an absent coordinate is left out.
    EXPECT_EQ(written([](onvif_buf *b) {
                  static const float x = 0.09f, y = 0.11f;
                  const tt_vector both = {&x, &y}, only_x = {&x, nullptr};
                  return soap_out_tt_vector(b, "tt:V", &both) | soap_out_tt_vector(b, "tt:W", &only_x);
              }),
              "<tt:V y=\"0.109999999\" x=\"0.0900000036\" ></tt:V><tt:W x=\"0.0900000036\" ></tt:W>");
    // An encoder configuration without its optional parts keeps Quality and
    // the session timeout as a duration.
    EXPECT_EQ(written([](onvif_buf *b) {
                  tt_video_encoder_config c = {};
                  c.token = "main";
                  c.encoding = TT_H264;
                  c.quality = 3;
                  c.session_timeout = 65000;
                  return soap_out_tt_video_encoder_config(b, "tt:E", &c);
              }),
              "<tt:E token=\"main\" ><tt:UseCount>0</tt:UseCount><tt:Encoding>H264</tt:Encoding><tt:Quality>3</tt:Quality>"
              "<tt:SessionTimeout>PT0H1M5S</tt:SessionTimeout></tt:E>");
    // An empty metadata token is no attribute; simple items without value or
    // name lose those attributes; an element item's XML goes in unchanged.
    EXPECT_EQ(written([](onvif_buf *b) {
                  const tt_metadata_config m = {"M", 1, ""};
                  tt_simple_item items[2] = {};
                  std::strcpy(items[0].name, "Enabled");
                  tt_element_item e = {"Layout", "<tt:CellLayout Rows=\"18\"></tt:CellLayout>"};
                  const tt_item_list l = {2, items, 1, &e};
                  return soap_out_tt_metadata_config(b, &m) | soap_out_tt_item_list(b, "tt:P", &l);
              }),
              "<tt:MetadataConfiguration><tt:Name>M</tt:Name><tt:UseCount>1</tt:UseCount></tt:MetadataConfiguration>"
              "<tt:P><tt:SimpleItem Name=\"Enabled\" ></tt:SimpleItem><tt:SimpleItem></tt:SimpleItem>"
              "<tt:ElementItem Name=\"Layout\" ><tt:CellLayout Rows=\"18\"></tt:CellLayout></tt:ElementItem></tt:P>");
    // User texts are escaped: an OSD label with markup.
    EXPECT_EQ(written([](onvif_buf *b) {
                  const tt_osd_text_string t = {"Plain", nullptr, nullptr, nullptr, nullptr, nullptr, "A<B&C\"'"};
                  const tt_osd_config c = {"textOSD", nullptr, TT_OSD_TEXT, nullptr, &t, nullptr, nullptr};
                  return soap_out_tt_osd_config(b, "tt:O", &c);
              }),
              "<tt:O token=\"textOSD\" ><tt:TextString><tt:Type>Plain</tt:Type>"
              "<tt:PlainText>A&lt;B&amp;C&quot;&apos;</tt:PlainText></tt:TextString></tt:O>");
    EXPECT_EQ(written([](onvif_buf *b) { return soap_out_tt_video_source_config(b, "tt:C", nullptr); }), "FAILED");
}

} // namespace
