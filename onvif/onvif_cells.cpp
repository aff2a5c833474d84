// ActiveCells to motion regions: the greedy rectangles and the request of
// the "add_md_regions" action.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "onvif/onvif.h"
#include "onvif/onvif_cells.h"
#include "onvif/soap.h"
#include "platform/msg.h"

namespace {
// Turns an ActiveCells bitmap into a request that adds motion regions. md_parse_active_cells_alloc
// undoes the Base64 and PackBits layers, md_cells_to_rects covers the set cells with rectangles,
// and md_rect_to_region scales each one to frame units for the JSON text. Cells are numbered row
// by row with the highest bit of a byte first: column 3 of row 1 is bit 25, mask 0x40 of byte 3.
bool cell(const uint8_t *b, int c, int r)
{
    int bit = r * MD_CELL_COLS + c;
    return (b[bit / 8] >> (7 - bit % 8)) & 1;
}
} // namespace

extern "C" int md_cells_to_rects(const uint8_t *bitmap, md_cell_rect *out, int max)
{
    bool covered[MD_CELL_ROWS][MD_CELL_COLS] = {};
    int n = 0;
    for (int r = 0; r < MD_CELL_ROWS; r++)
        for (int c = 0; c < MD_CELL_COLS; c++) {
            if (!cell(bitmap, c, r) || covered[r][c])
                continue;
            // Set cells beyond the first max rectangles are left out without an error.
            if (n >= max)
                return n;
            int c1 = c;
            while (c1 + 1 < MD_CELL_COLS && cell(bitmap, c1 + 1, r) && !covered[r][c1 + 1])
                c1++;
            int r1 = r;
            for (;;) {
                if (r1 + 1 >= MD_CELL_ROWS)
                    break;
                // The rectangle grows down only while the whole span c..c1 is set and uncovered in
                // the next row, so rectangles never overlap.
                bool all = true;
                for (int k = c; k <= c1 && all; k++)
                    all = cell(bitmap, k, r1 + 1) && !covered[r1 + 1][k];
                if (!all)
                    break;
                r1++;
            }
            for (int rr = r; rr <= r1; rr++)
                for (int k = c; k <= c1; k++)
                    covered[rr][k] = true;
            out[n++] = {c, r, c1, r1};
        }
    return n;
}

extern "C" void md_rect_to_region(const md_cell_rect *r, int *x, int *y, int *w, int *h)
{
    // Slightly below 10000/22 and 10000/18, so ceil at the far edge gives 10000, not 10001.
    // Columns 1 to 2 give x 454 and width 1364 - 454 = 910.
    const double cw = 454.54544, rh = 555.55554;
    *x = static_cast<int>(std::floor(r->c0 * cw));
    *y = static_cast<int>(std::floor(r->r0 * rh));
    *w = static_cast<int>(std::ceil((r->c1 + 1) * cw)) - *x;
    *h = static_cast<int>(std::ceil((r->r1 + 1) * rh)) - *y;
}

extern "C" int md_parse_active_cells_alloc(const char *cells, char **out)
{
    if (!cells || !out)
        return -1;
    *out = nullptr;
    unsigned char *raw = nullptr;
    size_t raw_len = 0;
    if (onvif_base64_decode_alloc(cells, std::strlen(cells), &raw, &raw_len) != 1 || !raw) {
        std::free(raw);
        ONVIF_LOG(2, "[ONVIF]ActiveCells is no Base64 text.");
        return -1;
    }
    // Zeroed first, so a text that decodes to fewer bytes leaves the remaining cells clear.
    uint8_t bitmap[MD_CELL_BYTES] = {};
    int n = onvif_packbits_decode(raw, static_cast<int>(raw_len), bitmap, MD_CELL_BYTES);
    std::free(raw);
    if (n < 0) {
        ONVIF_LOG(2, "[ONVIF]ActiveCells decode failed.");
        return -1;
    }
    md_cell_rect rects[MD_CELL_RECTS_MAX];
    int k = md_cells_to_rects(bitmap, rects, MD_CELL_RECTS_MAX);
    std::string req = "{\"method\":\"do\",\"motion_detection\":{\"add_md_regions\":{\"region_info\":[";
    for (int i = 0; i < k; i++) {
        int x, y, w, h;
        md_rect_to_region(&rects[i], &x, &y, &w, &h);
        char one[96];
        std::snprintf(one, sizeof one, "%s{\"x_coor\":%d,\"y_coor\":%d,\"width\":%d,\"height\":%d}", i ? "," : "", x,
                      y, w, h);
        req += one;
    }
    req += "]}}}";
    *out = strdup(req.c_str());
    return *out ? 0 : -1;
}
