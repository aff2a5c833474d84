// Interim form: PackBits both ways and regions to ActiveCells, until the
// media service's cell helpers (the same functions, the same signatures)
// are in the tree; this file goes then, and onvif_cells.h with it becomes a
// forward to theirs.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "onvif/onvif.h"
#include "onvif/onvif_cells.h"
#include "onvif/soap.h"
#include "platform/jso.h"
#include "platform/msg.h"

// Converts motion regions to ActiveCells text and holds both directions of PackBits. The two
// md_get_active_cells functions take regions from a JSON array or from datastore records, OR each
// into one zeroed bitmap through md_region_to_cells, and let cells_text pack and encode it. The
// caller owns the returned text.
extern "C" int onvif_packbits_encode(const uint8_t *in, int n, uint8_t *out)
{
    if (!in || !out || n <= 0)
        return 0;
    int i = 0, o = 0;
    while (i < n) {
        int run = 1;
        while (i + run < n && run < 128 && in[i + run] == in[i])
            run++;
        if (run >= 2) {
            // A run of 3 gets the header 1 - 3 = -2, byte 0xFE. The limit of 128 keeps the header
            // at -127 or above, because -128 means no operation to the decoder.
            out[o++] = static_cast<uint8_t>(1 - run);   // -1 .. -127
            out[o++] = in[i];
            i += run;
            continue;
        }
        // Literals up to the next run of two or more, at most 128.
        int start = i, len = 0;
        // Takes at least one byte, since a run of two or more was handled above; so the outer loop
        // moves on each time. The bytes AA AA AA 01 02 become FE AA 01 01 02.
        while (i < n && len < 128 && !(i + 1 < n && in[i + 1] == in[i])) {
            i++;
            len++;
        }
        out[o++] = static_cast<uint8_t>(len - 1);
        std::memcpy(out + o, in + start, static_cast<size_t>(len));
        o += len;
    }
    return o;
}

extern "C" int onvif_packbits_decode(const uint8_t *in, int n, uint8_t *out, int out_size)
{
    if ((!in && n) || n < 0)
        return -1;
    int i = 0, o = 0;
    while (i < n) {
        int h = static_cast<int8_t>(in[i++]);
        if (h >= 0) {
            int len = h + 1;
            // Both limits are tested before the copy, so a block is written whole or not at all.
            // The size limit also holds when out is NULL and the call only counts.
            if (i + len > n || o + len > out_size)
                return -1;
            if (out)
                std::memcpy(out + o, in + i, static_cast<size_t>(len));
            i += len;
            o += len;
        } else if (h != -128) {
            int len = 1 - h;
            if (i >= n || o + len > out_size)
                return -1;
            if (out)
                std::memset(out + o, in[i], static_cast<size_t>(len));
            i++;
            o += len;
        }
        // -128: no operation
    }
    return o;
}

extern "C" void md_region_to_cells(int x, int y, int w, int h, uint8_t *bitmap)
{
    // The tolerance absorbs rounding where a region edge lies on a cell edge. With x 5000 and w
    // 5000 the columns are 11 to 21.
    const double eps = 0.00001, cw = 10000.0 / static_cast<int>(MD_CELL_COLS), rh = 10000.0 / static_cast<int>(MD_CELL_ROWS);
    int c0 = 0, c1 = MD_CELL_COLS - 1, r0 = 0, r1 = MD_CELL_ROWS - 1;
    for (int c = 0; c < MD_CELL_COLS; c++)
        if (c * cw <= x + eps)
            c0 = c;
    // Scanning downwards leaves c1 at the smallest column whose right edge reaches the region's,
    // just as the upward scan leaves c0 at the largest column starting at or before x.
    for (int c = MD_CELL_COLS - 1; c >= 0; c--)
        if ((c + 1) * cw + eps >= x + w)
            c1 = c;
    for (int r = 0; r < MD_CELL_ROWS; r++)
        if (r * rh <= y + eps)
            r0 = r;
    for (int r = MD_CELL_ROWS - 1; r >= 0; r--)
        if ((r + 1) * rh + eps >= y + h)
            r1 = r;
    for (int r = r0; r <= r1; r++)
        for (int c = c0; c <= c1; c++) {
            int bit = r * MD_CELL_COLS + c;
            bitmap[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
        }
}

namespace {
char *cells_text(const uint8_t *bitmap)
{
    // Twice the input is enough: a run of two or more bytes takes two, and a literal block adds
    // one header to at least one byte.
    uint8_t packed[MD_CELL_BYTES * 2];
    int n = onvif_packbits_encode(bitmap, MD_CELL_BYTES, packed);
    char *out = nullptr;
    if (onvif_base64_encode_alloc(packed, static_cast<size_t>(n), &out) < 0)
        return nullptr;
    return out;
}
} // namespace

extern "C" char *md_get_active_cells_alloc(json_object *region_info)
{
    if (!region_info || !json_object_is_type(region_info, json_type_array)) {
        ONVIF_LOG(2, "[ONVIF]NULL == region_info");
        return nullptr;
    }
    uint8_t bitmap[MD_CELL_BYTES] = {};
    size_t n = json_object_array_length(region_info);
    for (size_t i = 0; i < n; i++) {
        json_object *e = json_object_array_get_idx(region_info, i);
        // A table read names each entry: {"region_info_1": {...}}.
        if (e && json_object_is_type(e, json_type_object) && !jso_get(e, "x_coor") &&
            json_object_object_length(e) == 1) {
            json_object_object_foreach(e, key, val) {
                (void)key;
                // Steps into the single named member; a null member is caught by the test of e
                // below.
                e = val;
            }
        }
        int64_t x, y, w, h;
        if (!e || jso_obj_get_int(e, "x_coor", &x) || jso_obj_get_int(e, "y_coor", &y) ||
            jso_obj_get_int(e, "width", &w) || jso_obj_get_int(e, "height", &h)) {
            ONVIF_LOG(2, "[ONVIF]NULL == module_obj");
            // One incomplete entry rejects the whole array, so no text is made from only part of
            // the regions.
            return nullptr;
        }
        md_region_to_cells(static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h),
                           bitmap);
    }
    return cells_text(bitmap);
}

extern "C" char *md_get_active_cells_alloc_no_json(void)
{
    DeviceInfo info{};
    if (ds_read(DEVICE_INFO_INFO_PATH, &info, sizeof info) <= 0) {
        ONVIF_LOG(2, "[ONVIF]read DEVICE_INFO fail.");
        return nullptr;
    }
    uint8_t bitmap[MD_CELL_BYTES] = {};
    for (uint32_t k = 1; k <= info.md_reg_num && k <= MD_CELL_RECTS_MAX; k++) {
        char path[64];
        std::snprintf(path, sizeof path, "/motion_detection/%s%u", "region_info_", k);
        uint8_t r[8];
        if (ds_read(path, r, sizeof r) != static_cast<int>(sizeof r))
            break;
        // Little-endian 16-bit fields, in the order x, y, width, height: bytes 88 13 (hex) read as
        // 5000.
        auto u16 = [&](int o) { return static_cast<int>(r[o] | (r[o + 1] << 8)); };
        md_region_to_cells(u16(0), u16(2), u16(4), u16(6), bitmap);
    }
    return cells_text(bitmap);
}
