// Conversions the media, media2 and analytics replies share: packed frame
// rates, quality levels, the capability's bit rates, OSD coordinates, the
// microphone's rate names, reply memory, and the motion regions as ONVIF
// ActiveCells (a 22 x 18 cell bitmap, PackBits-compressed, Base64-encoded).
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "analytics/alarm/alarm_models.h"
#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "media/video_models/video_models.h"
#include "onvif/onvif.h"
#include "onvif/onvif_media.h"
#include "platform/jso.h"
#include "platform/msg.h"

extern "C" int onvif_unpack_frame_rate(int64_t packed)
{
    uint32_t v = static_cast<uint32_t>(packed);
    return (v >> 16) == 1 ? static_cast<int>(v & 0xffff) : 1;
}

extern "C" int onvif_cap_frame_rate(int64_t entry) { return static_cast<int>(static_cast<uint32_t>(entry) & 0xffff); }

extern "C" int onvif_quality_level(int wanted, const uint8_t q[3])
{
    if (wanted < q[1])
        return q[0];
    if (wanted < q[2])
        return q[1];
    return q[2];
}

extern "C" int onvif_nearest_bitrate(const uint16_t *list, int n, int wanted)
{
    int best = 0, best_diff = 65535;
    for (int i = 0; i < n; i++) {
        if (list[i] == 0)
            continue;
        if (list[i] == wanted)
            return wanted;
        int d = std::abs(static_cast<int>(list[i]) - wanted);
        if (d < best_diff) {
            best_diff = d;
            best = list[i];
        }
    }
    return best;
}

extern "C" int onvif_read_video_capability(const char *stream, int wanted)
{
    if (!stream)
        return DS_ERR_INTERNAL;
    const char *path = std::strcmp(stream, "main") == 0    ? VIDEO_CAP_MAIN_PATH
                       : std::strcmp(stream, "minor") == 0 ? VIDEO_CAP_MINOR_PATH
                                                           : nullptr;
    if (!path)
        return -1;
    VideoCapability cap{};
    if (ds_read(path, &cap, sizeof cap) <= 0) {
        ONVIF_LOG(2, "[ONVIF]ds read %s error", path);
        return -1;
    }
    uint16_t list[VIDEO_CAP_BITRATES];
    std::memcpy(list, reinterpret_cast<const uint8_t *>(&cap) + offsetof(VideoCapability, bitrates), sizeof list);
    return onvif_nearest_bitrate(list, VIDEO_CAP_BITRATES, wanted);
}

extern "C" float onvif_osd_to_x(int x_coor) { return static_cast<float>(x_coor) / 5000.0f - 1.0f; }
extern "C" float onvif_osd_to_y(int y_coor) { return 1.0f - static_cast<float>(y_coor) / 5000.0f; }
// Truncated toward zero, as the OSD module's coordinates always were.
extern "C" int onvif_osd_from_x(float x) { return static_cast<int>(x * 5000.0f + 5000.0f); }
extern "C" int onvif_osd_from_y(float y) { return static_cast<int>(5000.0f - y * 5000.0f); }

extern "C" int onvif_parse_resolution(const char *text, int *w, int *h)
{
    if (!text || !w || !h)
        return -1;
    char *end = nullptr;
    long a = std::strtol(text, &end, 10);
    if (end == text || *end != '*')
        return -1;
    const char *p = end + 1;
    long b = std::strtol(p, &end, 10);
    if (end == p || a < 0 || b < 0 || a > 65535 || b > 65535)
        return -1;
    *w = static_cast<int>(a);
    *h = static_cast<int>(b);
    return 0;
}

extern "C" int onvif_rate_name_hz(const char *name)
{
    if (!name || !name[0])
        return -1;
    char *end = nullptr;
    double khz = std::strtod(name, &end);
    if (end == name || khz <= 0 || khz > 1000)
        return -1;
    return static_cast<int>(std::lround(khz * 1000.0));
}


extern "C" void *onvif_arena_alloc(onvif_arena *a, size_t size)
{
    if (!a)
        return nullptr;
    void *p = malloc_and_register(size, a->table, a->slots);
    if (!p)
        ONVIF_LOG(2, "[ONVIF]malloc_and_register failed.");
    else
        std::memset(p, 0, size);
    return p;
}

extern "C" char *onvif_arena_strdup(onvif_arena *a, const char *text)
{
    if (!text)
        return nullptr;
    size_t n = std::strlen(text) + 1;
    char *p = static_cast<char *>(onvif_arena_alloc(a, n));
    if (p)
        std::memcpy(p, text, n);
    return p;
}

// ---- PackBits

extern "C" int onvif_packbits_encode(const uint8_t *in, int n, uint8_t *out)
{
    if ((!in && n) || !out || n < 0)
        return -1;
    int o = 0, i = 0;
    while (i < n) {
        int run = 1;
        while (i + run < n && run < 128 && in[i + run] == in[i])
            run++;
        if (run >= 2) {
            out[o++] = static_cast<uint8_t>(1 - run);
            out[o++] = in[i];
            i += run;
            continue;
        }
        // A literal block up to the next run of two or more equal bytes.
        int start = i, len = 0;
        while (i < n && len < 128) {
            if (i + 1 < n && in[i + 1] == in[i])
                break;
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
    int o = 0, i = 0;
    while (i < n) {
        int8_t h = static_cast<int8_t>(in[i++]);
        if (h >= 0) {
            int len = h + 1;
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
    }
    return o;
}

// ---- regions to cells

extern "C" void md_region_to_cells(uint8_t bitmap[MD_CELL_BYTES], int x, int y, int width, int height)
{
    // Region coordinates are whole units and most cell edges fall between
    // two of them (10000 / 22 = 454.5...), so an edge at most one unit past
    // a cell's boundary is rounding, not a reach into the next cell: the
    // regions made from ActiveCells round outwards (floor and ceil, over
    // factors a little under the cell size, so 11 columns give 4999, not
    // 5000), and reading them back must give the same cells, not one more on
    // each side.
    // Whole numbers throughout: cell c spans [c * 10000 / cells, (c + 1) * 10000 / cells).
    auto span = [&](int pos, int size, int cells, int *first, int *last) {
        long lo = (static_cast<long>(pos) + 1) * cells, hi = (static_cast<long>(pos) + size - 1) * cells;
        *first = 0;
        for (int c = 0; c < cells; c++)
            if (c * 10000L <= lo)
                *first = c;
        *last = cells - 1;
        for (int c = 0; c < cells; c++)
            if ((c + 1) * 10000L >= hi) {
                *last = c;
                break;
            }
        if (*last < *first)   // a one-unit sliver across a boundary keeps one cell
            *last = *first;
    };
    if (width <= 0 || height <= 0)
        return;
    int c0, c1, r0, r1;
    span(x, width, MD_CELL_COLS, &c0, &c1);
    span(y, height, MD_CELL_ROWS, &r0, &r1);
    for (int r = r0; r <= r1; r++)
        for (int c = c0; c <= c1; c++) {
            int bit = r * MD_CELL_COLS + c;
            bitmap[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
        }
}

namespace {

char *cells_text(const uint8_t bitmap[MD_CELL_BYTES])
{
    uint8_t packed[MD_CELL_BYTES + 2];
    int n = onvif_packbits_encode(bitmap, MD_CELL_BYTES, packed);
    char *text = nullptr;
    if (n < 0 || onvif_base64_encode_alloc(packed, static_cast<size_t>(n), &text) < 0)
        return nullptr;
    return text;
}

} // namespace

extern "C" char *md_get_active_cells_alloc(json_object *region_info)
{
    if (!region_info) {
        ONVIF_LOG(2, "[ONVIF]NULL == region_info");
        return nullptr;
    }
    uint8_t bitmap[MD_CELL_BYTES] = {};
    size_t n = jso_array_length(region_info);
    for (size_t i = 0; i < n; i++) {
        json_object *r = jso_array_get_idx(region_info, i);
        // Entries come as {"region_info_N": {...}} or as the region itself.
        json_object *inner = r && !jso_get(r, "x_coor") ? nullptr : r;
        if (!inner && r) {
            json_object_object_foreach(r, key, val)
            {
                (void)key;
                inner = val;
                break;
            }
        }
        if (!inner) {
            ONVIF_LOG(2, "[ONVIF]NULL == module_obj");
            return nullptr;
        }
        int64_t x, y, w, h;
        if (jso_obj_get_int(inner, "x_coor", &x) || jso_obj_get_int(inner, "y_coor", &y) ||
            jso_obj_get_int(inner, "width", &w) || jso_obj_get_int(inner, "height", &h)) {
            ONVIF_LOG(2, "[ONVIF]region %zu incomplete", i);
            return nullptr;   // a region without its place or size is no region
        }
        md_region_to_cells(bitmap, static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h));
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
    for (uint32_t i = 1; i <= info.md_reg_num && i <= 64; i++) {
        char path[64];
        std::snprintf(path, sizeof path, "/motion_detection/%s%u", "region_info_", i);
        MotionRegion r{};
        if (ds_read(path, &r, sizeof r) <= 0)
            continue;
        md_region_to_cells(bitmap, r.x_coor, r.y_coor, r.width, r.height);
    }
    return cells_text(bitmap);
}
