// Image and geometry routines of the analytics (see ams_utils.h).
#include "analytics/ams/ams_utils.h"

#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "analytics/ams/ams_log.h"

// Does the integer geometry and the per-pixel work of the analytics: overlaps and areas, line and
// segment tests, piecewise linear mappings, a majority filter, a recursive blur, and colour,
// scaling and gradient helpers. The polygon and quadrangle overlap counts run through
// scan_overlap, which asks row_crossings for the edges of each row, while the area and side tests
// rest on cross64 and the clipping on intersection_of_2lines. The filter and the blur keep their
// buffers in a context, so their init function must succeed before the first run and their deinit
// function frees the buffers. The other functions keep nothing between calls.
#define WARN(...) AMS_LOGW(AMS_SUB_UTILS, __VA_ARGS__)
// The function name is joined to the text by the preprocessor, so it must be a string literal.
#define ILLEGAL(fn) WARN("Error in function '" fn "': illegal input.")

namespace {

// Narrows to 16 bits: a value outside -32768 to 32767 wraps, so 40000 becomes -25536.
AmsPoint pt(int x, int y)
{
    return AmsPoint{(int16_t)x, (int16_t)y};
}

// The difference goes through pt as well, so two points must lie no more than 32767 apart on each
// axis.
AmsPoint sub(const AmsPoint &a, const AmsPoint &b)
{
    return pt(a.x - b.x, a.y - b.y);
}

// Computed in 64 bits so that callers can add up several products without overflow. With y growing
// downward, a positive result means that b points clockwise of a: (1,0) and (0,1) give 1.
int64_t cross64(const AmsPoint &a, const AmsPoint &b)
{
    return (int64_t)a.x * b.y - (int64_t)a.y * b.x;
}

// The crossings of one scan row with the edges of a closed polygon, in
// ascending order (-1 padded), and where to start pairing them.
struct Crossings {
    // The two spare entries let scan_overlap read one place past the last crossing when start is
    // 1; they hold -1 then.
    int32_t x[AMS_POLYGON_MAX + 2];
    int n = 0;
    int start = 0;
};

// Collects the crossings by insertion sort. An edge that only touches the row with one end counts
// too, so a corner lying on the row is entered twice, once for each edge that meets there.
void row_crossings(const AmsPoint *p, int n, int y, Crossings *c)
{
    for (auto &v : c->x)
        v = -1;
    c->n = 0;
    int far0 = 0, far1 = 0;
    for (int i = 0; i < n; i++) {
        const AmsPoint &a = p[i], &b = p[(i + 1) % n];
        // A horizontal edge is left out because its neighbours already supply both of its ends,
        // and the division below would be by zero.
        if ((a.y < y && b.y < y) || (a.y > y && b.y > y) || a.y == b.y)
            continue;
        int32_t x = a.x + (int32_t)(b.x - a.x) * (y - a.y) / (b.y - a.y);
        // The y of the end that is off the row tells whether the edge leaves upward or downward.
        int far = a.y == y ? b.y : a.y;
        int pos = c->n;
        // Equal positions go behind the existing ones, which keeps the two entries of one corner
        // side by side.
        while (pos > 0 && c->x[pos - 1] > x)
            pos--;
        for (int k = c->n; k > pos; k--)
            c->x[k] = c->x[k - 1];
        c->x[pos] = x;
        c->n++;
        if (pos == 0)
            far0 = far;
        else if (pos == 1)
            far1 = far;
        // Stops while the two padding entries are still free.
        if (c->n >= AMS_POLYGON_MAX)
            break;
    }
    c->start = 0;
    // When the first two entries are one corner with one edge going up and the other down, the
    // outline passes through the row there, and the corner must count once. The diamond (0,5),
    // (5,0), (10,5), (5,10) gives 0, 0, 10, 10 on row 5; pairing from 1 yields the span 0 to 10.
    // On row 0 both edges go down, so 5, 5 stays a pair of one pixel.
    if (c->n >= 2 && c->x[0] == c->x[1] && ((far0 > y && far1 < y) || (far0 < y && far1 > y)))
        c->start = 1;
}

// Rows are padded to whole bytes and the lowest bit is the leftmost pixel. With width 10 the
// stride is 2, so x 9, y 3 is bit 1 of byte 7.
bool bit_at(const uint8_t *bits, uint32_t width, int x, int y)
{
    uint32_t stride = (width + 7) / 8;
    return (bits[(size_t)y * stride + (uint32_t)x / 8] >> (x % 8)) & 1;
}

// Scanline count of the rect's pixels inside the polygon; with a mask
// (byte or bit form) also the set pixels among them.
int64_t scan_overlap(const AmsPoint *p, int n, const AmsRect *r, int pairs, const uint8_t *mask, bool bitmask,
                     uint32_t width, uint32_t *fg)
{
    // The polygon's own row range limits the scan, so rows that it cannot reach are not visited.
    int ymin = p[0].y, ymax = p[0].y;
    for (int i = 1; i < n; i++) {
        ymin = std::min<int>(ymin, p[i].y);
        ymax = std::max<int>(ymax, p[i].y);
    }
    int64_t total = 0;
    uint32_t set = 0;
    Crossings c;
    for (int y = std::max<int>(r->y0, ymin); y <= std::min<int>(r->y1, ymax); y++) {
        row_crossings(p, n, y, &c);
        // A quadrangle asks for a fixed two pairs; polygons pass 0 and take half of the crossings
        // found.
        int np = pairs > 0 ? pairs : c.n / 2;
        for (int k = 0; k < np; k++) {
            int i0 = c.start + 2 * k, i1 = i0 + 1;
            // Starting at 1 moves the pairs up by one place, so the end of the array has to be
            // checked here.
            if (i1 >= (int)(sizeof c.x / sizeof c.x[0]))
                break;
            // Clips the span to the rect. A padded pair ends at -1, so with x0 at 0 or more it
            // comes out empty and is skipped below. The diamond's second pair on row 5, 10 and -1,
            // drops out this way.
            int s = std::max<int>(c.x[i0], r->x0), e = std::min<int>(c.x[i1], r->x1);
            if (e < s)
                continue;
            // Both ends belong to the span, hence the extra 1.
            total += e - s + 1;
            if (mask) {
                for (int x = s; x <= e; x++) {
                    // The mask is addressed with picture coordinates, not relative to the rect, so
                    // the rect must lie inside the mask's picture.
                    bool on = bitmask ? bit_at(mask, width, x, y) : mask[(size_t)y * width + (uint32_t)x] != 0;
                    set += on;
                }
            }
        }
    }
    if (fg)
        *fg = set;
    return total;
}

// Mirrors an index at the borders without repeating the border pixel: with n 5, -1 becomes 1 and 5
// becomes 3. The loop is needed when one mirroring overshoots the other border: with n 3, -4
// becomes 4 and then 0. A size of 1 is answered first because the loop would never end on it.
int reflect(int i, int n)
{
    if (n <= 1)
        return 0;
    while (i < 0 || i >= n) {
        if (i < 0)
            i = -i;
        if (i >= n)
            i = 2 * (n - 1) - i;
    }
    return i;
}

} // namespace

// ---------------------------------------------------------------- rectangles and points

extern "C" uint32_t rect_get_overlap(const AmsRect *a, const AmsRect *b)
{
    if (!a || !b) {
        ILLEGAL("get_rect_overlap");
        return 0;
    }
    // Bounds are inclusive: 0 to 9 and 5 to 14 share 9 - 5 + 1 = 5 columns. Separate rects give 0
    // or less.
    int w = std::min(a->x1, b->x1) - std::max(a->x0, b->x0) + 1;
    int h = std::min(a->y1, b->y1) - std::max(a->y0, b->y0) + 1;
    // Both sides are tested, since two negative sizes would multiply to a positive area.
    return w > 0 && h > 0 ? (uint32_t)w * (uint32_t)h : 0;
}

// Separate rects return -1, just like a null argument, and leave out unchanged. Rects that share
// only one pixel column or row still overlap.
extern "C" int get_overlap_rect(const AmsRect *a, const AmsRect *b, AmsRect *out)
{
    if (!a || !b || !out) {
        ILLEGAL("get_overlap_rect");
        return -1;
    }
    AmsRect o{std::max(a->x0, b->x0), std::max(a->y0, b->y0), std::min(a->x1, b->x1), std::min(a->y1, b->y1)};
    if (o.x1 < o.x0 || o.y1 < o.y0)
        return -1;
    *out = o;
    return 0;
}

extern "C" int get_rect_center(const AmsRect *r, AmsPoint *out)
{
    if (!r || !out) {
        ILLEGAL("get_rect_center");
        return -1;
    }
    *out = pt((r->x0 + r->x1) / 2, (r->y0 + r->y1) / 2);
    return 0;
}

// The borders belong to the rect.
extern "C" int utils_point_in_rect(const AmsPoint *p, const AmsRect *r)
{
    if (!p || !r)
        return 0;
    return p->x >= r->x0 && p->x <= r->x1 && p->y >= r->y0 && p->y <= r->y1;
}

// A null argument gives 0, the same answer as for equal points.
extern "C" int point_not_equal(const AmsPoint *a, const AmsPoint *b)
{
    if (!a || !b)
        return 0;
    return a->x != b->x || a->y != b->y;
}

// Uses the fast root below, so the result is an approximation; -1 marks a null argument.
extern "C" float point_to_point_distance(const AmsPoint *a, const AmsPoint *b)
{
    if (!a || !b)
        return -1.0f;
    float dx = (float)(a->x - b->x), dy = (float)(a->y - b->y);
    return utils_sqrt(dx * dx + dy * dy);
}

extern "C" int32_t vector_cross_product(const AmsPoint *a, const AmsPoint *b)
{
    if (!a || !b)
        return -1;
    return (int32_t)a->x * b->y - (int32_t)a->y * b->x;
}

// Returns 2 for a positive cross product, 3 for a negative one, 1 for parallel vectors and 0 for a
// null argument. The line functions below build on these codes.
extern "C" uint32_t vector_to_vector_position(const AmsPoint *a, const AmsPoint *b)
{
    if (!a || !b)
        return 0;
    int64_t c = cross64(*a, *b);
    return c > 0 ? 2 : c < 0 ? 3 : 1;
}

// The line has a direction, from its first end to its second; swapping the ends swaps 2 and 3. For
// the line (0,0) to (10,0) the point (5,3) gives the product 30 and so 2.
extern "C" uint32_t point_to_line_position(const AmsPoint *p, const AmsLine *l)
{
    if (!p || !l)
        return 0;
    AmsPoint e = pt(l->x1 - l->x0, l->y1 - l->y0), d = pt(p->x - l->x0, p->y - l->y0);
    return vector_to_vector_position(&e, &d);
}

extern "C" int utils_vector_cos(const AmsPoint *a, const AmsPoint *b, float *out)
{
    if (!a || !b || !out)
        return -1;
    float la = sqrtf((float)a->x * a->x + (float)a->y * a->y);
    float lb = sqrtf((float)b->x * b->x + (float)b->y * b->y);
    // A vector without length has no angle, and the division below would fail; out stays
    // unchanged.
    if (la == 0 || lb == 0)
        return -1;
    *out = ((float)a->x * b->x + (float)a->y * b->y) / (la * lb);
    return 0;
}

// ---------------------------------------------------------------- polygons and quadrangles

extern "C" int polygon_init(AmsPolygon *p, uint32_t n)
{
    // The upper limit matches the fixed room in Crossings.
    if (!p || n < AMS_POLYGON_MIN || n > AMS_POLYGON_MAX) {
        ILLEGAL("polygon_init");
        return -1;
    }
    // The polygon owns this array until polygon_deinit; the points start at zero and are filled in
    // by the caller.
    p->points = static_cast<AmsPoint *>(calloc(n, sizeof(AmsPoint)));
    if (!p->points) {
        WARN("polygon points malloc failed.");
        return -1;
    }
    p->count = (uint8_t)n;
    return 0;
}

// Only for polygons whose points came from the heap. Clearing the pointer makes a second call
// harmless.
extern "C" int polygon_deinit(AmsPolygon *p)
{
    if (!p) {
        ILLEGAL("polygon_deinit");
        return -1;
    }
    free(p->points);
    p->points = nullptr;
    p->count = 0;
    return 0;
}

// Adds up signed triangles fanned out from point 0. Parts that run backwards in a concave outline
// cancel out, and the absolute value at the end makes the winding irrelevant.
extern "C" uint32_t polygon_get_area(const AmsPolygon *p)
{
    if (!p || !p->points || p->count < 3)
        return 0;
    int64_t s = 0;
    for (int i = 1; i + 1 < p->count; i++)
        s += cross64(sub(p->points[i], p->points[0]), sub(p->points[i + 1], p->points[0]));
    return (uint32_t)(llabs(s) / 2);
}

// Measures between corner coordinates, not in pixels: a rect from 0 to 9 on both axes gives 81,
// while rect_get_overlap with itself gives 100.
extern "C" uint32_t rect_get_area_by_polygon(const AmsRect *r)
{
    if (!r)
        return 0;
    AmsPoint q[4] = {pt(r->x0, r->y0), pt(r->x1, r->y0), pt(r->x1, r->y1), pt(r->x0, r->y1)};
    AmsPolygon p{4, q};
    return polygon_get_area(&p);
}

// The two triangles share the diagonal from q[0] to q[2]; corners must come in order around the
// outline.
extern "C" uint32_t quadrangle_get_area(const AmsPoint *q)
{
    if (!q)
        return 0;
    int64_t s = cross64(sub(q[1], q[0]), sub(q[2], q[0])) + cross64(sub(q[2], q[0]), sub(q[3], q[0]));
    return (uint32_t)(llabs(s) / 2);
}

// Takes a byte mask with width bytes per row. Returns the set pixels when a mask is given,
// otherwise all pixels of the overlap.
extern "C" int32_t polygon_rect_get_overlap(const AmsPolygon *p, const AmsRect *r, const uint8_t *mask,
                                            uint32_t width)
{
    if (!p || !p->points || p->count < 3 || !r || (mask && width == 0)) {
        ILLEGAL("polygon_rect_get_overlap");
        return -1;
    }
    uint32_t fg = 0;
    int64_t total = scan_overlap(p->points, p->count, r, 0, mask, false, width, &fg);
    return mask ? (int32_t)fg : (int32_t)total;
}

// Takes the bit form of the mask and returns the total in any case; fg is written only when both
// bits and fg are given.
extern "C" int32_t polygon_rect_get_fg_and_total_overlap(const AmsPolygon *p, const AmsRect *r, const uint8_t *bits,
                                                         uint32_t width, uint32_t *fg)
{
    if (!p || !p->points || p->count < 3 || !r || (bits && width == 0)) {
        ILLEGAL("polygon_rect_get_fg_and_total_overlap");
        return -1;
    }
    uint32_t set = 0;
    int64_t total = scan_overlap(p->points, p->count, r, 0, bits, true, width, &set);
    if (bits && fg)
        *fg = set;
    return (int32_t)total;
}

// Unlike the polygon form, it needs fg whenever bits is given, and illegal input returns 0, which
// also means no overlap.
extern "C" uint32_t quadrangle_rect_get_overlap(const AmsPoint *q, const AmsRect *r, const uint8_t *bits,
                                                uint32_t width, uint32_t *fg)
{
    if (!q || !r || (bits && (width == 0 || !fg))) {
        ILLEGAL("quadrangle_rect_get_overlap");
        return 0;
    }
    uint32_t set = 0;
    int64_t total = scan_overlap(q, 4, r, 2, bits, true, width, &set);
    if (bits)
        *fg = set;
    return (uint32_t)total;
}

extern "C" int if_point_within_quad(const AmsPoint *p, const AmsPoint *q, uint32_t area)
{
    if (!p || !q) {
        ILLEGAL("if_point_within_quad");
        return -1;
    }
    // An area of 0 asks for it to be computed here; a caller testing many points can pass it in.
    if (area == 0)
        area = quadrangle_get_area(q);
    int64_t s = 0;
    // The triangles from the point to the four edges fill a convex quad exactly when the point is
    // inside and add up to more outside. For a square of side 10, (5,5) gives 100 and counts as
    // inside, (12,5) gives 120 and does not.
    for (int i = 0; i < 4; i++)
        s += llabs(cross64(sub(q[i], *p), sub(q[(i + 1) % 4], *p)));
    return s / 2 <= (int64_t)area ? 1 : 0;
}

extern "C" int is_point_inside_convex_clockwise_quad(const AmsPoint *p, const AmsPoint *q, float tolerance)
{
    if (!p || !q) {
        ILLEGAL("is_point_inside_convex_clockwise_quad");
        return -1;
    }
    for (int i = 0; i < 4; i++) {
        AmsPoint e = sub(q[(i + 1) % 4], q[i]), d = sub(*p, q[i]);
        float len = sqrtf((float)e.x * e.x + (float)e.y * e.y);
        float dist;
        if (len == 0) {
            dist = point_to_point_distance(p, &q[i]);
        } else {
            // Signed distance from the edge: negative inside for corners that run clockwise with y
            // downward. In a square of side 10 from the origin, (5,5) is at -5 from the top edge
            // and (5,-3) at 3.
            dist = ((float)d.x * e.y - (float)d.y * e.x) / len;
            float proj = ((float)d.x * e.x + (float)d.y * e.y) / len;
            // Outside an edge and past its ends, the distance to the endless line would be too
            // small, so the point is ruled out. With tolerance 5, (12,-1) is rejected here at the
            // top edge although it is only 1 above it.
            if (dist > 0 && (proj < 0 || proj > len))
                dist = FLT_MAX;
        }
        // The comparison is strict, so with tolerance 0 a point on the edge counts as outside.
        if (!(dist < tolerance))
            return 0;
    }
    return 1;
}

// Tests corners alone: the answer is 1 as soon as a corner of one quad lies inside the other,
// within the tolerance.
extern "C" int if_2_convex_clockwise_quads_overlap(const AmsPoint *a, const AmsPoint *b, float tolerance)
{
    if (!a || !b) {
        ILLEGAL("if_2_convex_clockwise_quads_overlap");
        return -1;
    }
    for (int i = 0; i < 4; i++) {
        if (is_point_inside_convex_clockwise_quad(&a[i], b, tolerance) == 1)
            return 1;
        if (is_point_inside_convex_clockwise_quad(&b[i], a, tolerance) == 1)
            return 1;
    }
    return 0;
}

extern "C" int point_in_polygon(uint32_t packed, uint8_t n, const AmsPoint *points)
{
    if (!points || n < 3) {
        WARN("polygon points num less than 3");
        return 0;
    }
    // x sits in the low half and y in the high half, both signed: 0xFFFF0005 is (5,-1).
    int x = (int16_t)(packed & 0xffff), y = (int16_t)(packed >> 16);
    int xmin = points[0].x, xmax = xmin, ymin = points[0].y, ymax = ymin;
    for (int i = 1; i < n; i++) {
        xmin = std::min<int>(xmin, points[i].x);
        xmax = std::max<int>(xmax, points[i].x);
        ymin = std::min<int>(ymin, points[i].y);
        ymax = std::max<int>(ymax, points[i].y);
    }
    // The bounding box settles distant points without walking the edges.
    if (x < xmin || x > xmax || y < ymin || y > ymax)
        return 0;
    int in = 0;
    // Even-odd rule: j trails i by one corner, starting at the closing edge, and each edge crossed
    // to the right of the point flips the answer.
    for (int i = 0, j = n - 1; i < n; j = i++) {
        const AmsPoint &pi = points[i], &pj = points[j];
        // One end must be below the row and the other not, so a corner on the row is not counted
        // twice and horizontal edges never reach the division.
        if ((pi.y > y) != (pj.y > y) &&
            (float)x < (float)(pj.x - pi.x) * (float)(y - pi.y) / (float)(pj.y - pi.y) + (float)pi.x)
            in = !in;
    }
    return in;
}

// ---------------------------------------------------------------- lines and segments

extern "C" int intersection_of_2lines(const AmsLine *a, const AmsLine *b, AmsPoint *out)
{
    if (!a || !b || !out) {
        ILLEGAL("intersections_of_2lines");
        return -1;
    }
    int64_t x1 = a->x0, y1 = a->y0, x2 = a->x1, y2 = a->y1;
    int64_t x3 = b->x0, y3 = b->y0, x4 = b->x1, y4 = b->y1;
    int64_t D = (x3 - x4) * (y2 - y1) - (x1 - x2) * (y4 - y3);
    // Parallel lines, including identical ones, have no single crossing; out stays unchanged.
    if (D == 0)
        return 0;
    // Treats both as endless lines. For (0,0)-(10,10) and (0,10)-(10,0), D is -200, A is 0 and B
    // is -100, which gives (5,5). The division drops fractions and the result is narrowed to 16
    // bits.
    int64_t A = x1 * y2 - y1 * x2, B = x3 * y4 - y3 * x4;
    out->x = (int16_t)((A * (x3 - x4) - (x1 - x2) * B) / D);
    out->y = (int16_t)((A * (y4 - y3) - B * (y2 - y1)) / (-D));
    return 1;
}

namespace {

bool within(int v, int a, int b)
{
    return v >= std::min(a, b) && v <= std::max(a, b);
}

// The point is already on both lines, so lying within both bounding boxes puts it on both
// segments. Both axes are needed because a vertical or horizontal segment has no extent on one of
// them.
bool on_both(const AmsPoint &p, const AmsLine &a, const AmsLine &b)
{
    return within(p.x, a.x0, a.x1) && within(p.y, a.y0, a.y1) && within(p.x, b.x0, b.x1) &&
           within(p.y, b.y0, b.y1);
}

} // namespace

extern "C" int if_segments_intersect(const AmsLine *a, const AmsLine *b)
{
    AmsPoint p{};
    return if_segments_intersect_point(a, b, &p);
}

// Returns 1 for a crossing, 0 for none or for parallel segments, -1 for a null argument; out is
// written only with 1.
extern "C" int if_segments_intersect_point(const AmsLine *a, const AmsLine *b, AmsPoint *out)
{
    if (!a || !b || !out)
        return -1;
    AmsPoint p{};
    int r = intersection_of_2lines(a, b, &p);
    if (r != 1)
        return r;
    if (!on_both(p, *a, *b))
        return 0;
    *out = p;
    return 1;
}

extern "C" int32_t utils_segment_length(const AmsLine *s)
{
    if (!s)
        return 0;
    double dx = s->x1 - s->x0, dy = s->y1 - s->y0;
    // Rounds to the nearest whole number: (1,1) has length 1.41 and gives 1.
    return (int32_t)(sqrt(dx * dx + dy * dy) + 0.5);
}

// Takes the larger of the horizontal and vertical shares, at most 1. A segment 5 wide and 2 high
// in a rect 10 by 10 gives 0.5. A rect side without extent adds nothing, which avoids a division
// by zero.
extern "C" float utils_segment_rect_ratio(const AmsLine *s, const AmsRect *r)
{
    if (!s || !r)
        return 0;
    float w = (float)(r->x1 - r->x0), h = (float)(r->y1 - r->y0);
    float rx = w > 0 ? fabsf((float)(s->x1 - s->x0)) / w : 0;
    float ry = h > 0 ? fabsf((float)(s->y1 - s->y0)) / h : 0;
    return std::min(1.0f, std::max(rx, ry));
}

extern "C" int32_t utils_segment_in_rect(const AmsLine *s, const AmsRect *r, float *ratio)
{
    if (!s || !r || !ratio)
        return 0;
    AmsLine edges[4] = {{r->x0, r->y0, r->x1, r->y0},
                        {r->x1, r->y0, r->x1, r->y1},
                        {r->x1, r->y1, r->x0, r->y1},
                        {r->x0, r->y1, r->x0, r->y0}};
    AmsPoint a{s->x0, s->y0}, b{s->x1, s->y1};
    bool ia = utils_point_in_rect(&a, r), ib = utils_point_in_rect(&b, r);
    AmsLine clip = *s;
    // With both ends inside, the segment is used as it is.
    if (!(ia && ib)) {
        if (ia || ib) {
            // With one end inside, the part from that end to the first edge hit is kept.
            AmsPoint in = ia ? a : b, hit{};
            bool found = false;
            for (auto &e : edges)
                if (if_segments_intersect_point(s, &e, &hit) == 1) {
                    found = true;
                    break;
                }
            if (!found) {
                *ratio = 0;
                return 0;
            }
            clip = AmsLine{in.x, in.y, hit.x, hit.y};
        } else {
            // With no end inside, the segment counts only if it passes through, which takes two
            // edge hits. In a rect from 0 to 10, the segment (-5,5)-(15,5) hits the right and left
            // edges and gives length 10 and ratio 1.
            AmsPoint hits[2];
            int n = 0;
            for (auto &e : edges) {
                AmsPoint h{};
                if (n < 2 && if_segments_intersect_point(s, &e, &h) == 1)
                    hits[n++] = h;
            }
            if (n < 2) {
                *ratio = 0;
                return 0;
            }
            clip = AmsLine{hits[0].x, hits[0].y, hits[1].x, hits[1].y};
        }
    }
    *ratio = utils_segment_rect_ratio(&clip, r);
    return utils_segment_length(&clip);
}

extern "C" float rect_area_ratio_line_left(const AmsLine *l, const AmsRect *r)
{
    if (!l || !r)
        return -1.0f;
    // Corners run around the rect from the top left, so neighbours in the array share an edge.
    AmsPoint c[4] = {pt(r->x0, r->y0), pt(r->x1, r->y0), pt(r->x1, r->y1), pt(r->x0, r->y1)};
    uint32_t side[4];
    int n3 = 0, n2 = 0;
    for (int i = 0; i < 4; i++) {
        side[i] = point_to_line_position(&c[i], l);
        n3 += side[i] == 3;
        n2 += side[i] == 2;
    }
    if (n3 == 4)
        return 1.0f;
    if (n2 == 4)
        return 0.0f;
    // A single pixel on the line is split evenly.
    if (r->x0 == r->x1 && r->y0 == r->y1)
        return side[0] == 1 ? 0.5f : 0.0f;
    if (r->x0 == r->x1 || r->y0 == r->y1) {
        // A segment from c0 to c2.
        AmsLine seg{c[0].x, c[0].y, c[2].x, c[2].y};
        AmsPoint hit{};
        if (intersection_of_2lines(l, &seg, &hit) != 1)
            return side[0] == 3 ? 1.0f : 0.0f;
        bool horizontal = r->y0 == r->y1;
        float s = horizontal ? r->x0 : r->y0, e = horizontal ? r->x1 : r->y1, i = horizontal ? hit.x : hit.y;
        // A rect one pixel thick is measured along its length, with the hit pixel split in half.
        // For 0 to 9 and a hit at 4, the part at the start is 4.5 / 10 and the part at the end 5.5
        // / 10, which add up to 1.
        if (side[0] == 3 || (side[0] == 1 && side[2] == 2))
            return (i + 0.5f - s) / (e - s + 1);
        if (side[2] == 3 || (side[2] == 1 && side[0] == 2))
            return (e + 0.5f - i) / (e - s + 1);
        return 0.0f;
    }
    // Builds the outline of the left part by walking the corners: those on the left or on the line
    // are kept, and a crossing is added where the side changes between 3 and 2. A corner on the
    // line serves as the crossing itself. For a rect from 0 to 10 and a line going up at x 4, the
    // outline is (0,0), (4,0), (4,10), (0,10), area 40 of 100, ratio 0.4.
    AmsPoint poly[8];
    int n = 0;
    for (int i = 0; i < 4; i++) {
        int j = (i + 1) % 4;
        if (side[i] == 3 || side[i] == 1)
            poly[n++] = c[i];
        if ((side[i] == 3 && side[j] == 2) || (side[i] == 2 && side[j] == 3)) {
            AmsLine edge{c[i].x, c[i].y, c[j].x, c[j].y};
            AmsPoint hit{};
            if (intersection_of_2lines(l, &edge, &hit) == 1)
                poly[n++] = hit;
        }
    }
    // Uses the same corner-based measure as the part, so that the ratio is consistent.
    uint32_t area = rect_get_area_by_polygon(r);
    if (area == 0) {
        WARN("Error in function 'rect_area_ratio_line_left': rect area is 0.");
        return -1.0f;
    }
    // Fewer than three points, as when only one corner touches the line, have area 0 and give
    // ratio 0.
    AmsPolygon p{(uint8_t)n, poly};
    return (float)polygon_get_area(&p) / (float)area;
}

// Returns 3 when the left share is above the threshold, 2 below it and 1 when equal, in line with
// the side codes; the share itself goes to ratio.
extern "C" uint32_t rect_to_line_area_and_position(const AmsRect *r, const AmsLine *l, float *ratio,
                                                   float threshold)
{
    if (!r || !l || !ratio)
        return 0;
    *ratio = rect_area_ratio_line_left(l, r);
    if (*ratio > threshold)
        return 3;
    if (*ratio < threshold)
        return 2;
    return 1;
}

// ---------------------------------------------------------------- mappings

extern "C" float mapping_i2f(uint32_t x, const AmsMapping *m)
{
    if (!m || m->count == 0) {
        WARN("mapping_i2f: mapping is null.");
        return -1.0f;
    }
    if (!m->int_points || !m->float_values) {
        WARN("mapping_i2f: x or y in mapping is null.");
        return -1.0f;
    }
    int n = m->count;
    // The int points must ascend; values beyond either end take the end value, nothing is
    // extrapolated.
    if (x <= m->int_points[0])
        return m->float_values[0];
    if (x >= m->int_points[n - 1])
        return m->float_values[n - 1];
    for (int i = 0; i + 1 < n; i++) {
        // Interpolates between neighbours: with 10 mapped to 1.0 and 20 to 3.0, 15 gives 1 + 5 * 2
        // / 10 = 2.0.
        if (m->int_points[i] <= x && x < m->int_points[i + 1]) {
            float span = (float)(m->int_points[i + 1] - m->int_points[i]);
            return m->float_values[i] +
                   (float)(x - m->int_points[i]) * (m->float_values[i + 1] - m->float_values[i]) / span;
        }
    }
    return m->float_values[n - 1];
}

extern "C" uint32_t mapping_f2i(const AmsMapping *m, float f)
{
    if (!m || m->count == 0) {
        WARN("mapping_f2i: mapping is null.");
        return (uint32_t)-1;
    }
    if (!m->float_points || !m->int_values) {
        WARN("mapping_f2i: x or y in mapping is null.");
        return (uint32_t)-1;
    }
    int n = m->count;
    const float *fp = m->float_points;
    const uint32_t *iv = m->int_values;
    // Here int_points only selects the mode and is not read. When set, the float points must
    // ascend and the result is cut off; when null, they must descend and the result is rounded.
    // For 0.75 between 0 and 1 with values 10 and 20, the first mode cuts 17.5 to 17.
    if (m->int_points) {
        if (f <= fp[0])
            return iv[0];
        if (f >= fp[n - 1])
            return iv[n - 1];
        for (int i = 0; i + 1 < n; i++)
            if (fp[i] <= f && f < fp[i + 1])
                return (uint32_t)((float)iv[i] + (f - fp[i]) * ((float)iv[i + 1] - (float)iv[i]) / (fp[i + 1] - fp[i]));
        return iv[n - 1];
    }
    if (f >= fp[0])
        return iv[0];
    if (f <= fp[n - 1])
        return iv[n - 1];
    // With float points 1.0 and 0.0, values 10 and 20 and f 0.25, this gives 10 + 7.5 + 0.5 = 18.
    for (int i = 0; i + 1 < n; i++)
        if (fp[i] >= f && f > fp[i + 1])
            return (uint32_t)((float)iv[i] - (fp[i] - f) * ((float)iv[i] - (float)iv[i + 1]) / (fp[i] - fp[i + 1]) +
                              0.5f);
    // A NaN fails each comparison above and ends up here, as it does in the ascending mode.
    return iv[n - 1];
}

// ---------------------------------------------------------------- majority filter

extern "C" int refine_init(RefineCtx *ctx, uint32_t width, uint32_t height, uint32_t radius, uint32_t)
{
    if (!ctx) {
        WARN("refine init Input is NULL");
        return -1;
    }
    // Clearing first means a refused size leaves null pointers, which refine_deinit accepts. It
    // also drops buffers held before, so a context in use must be deinitialised first.
    memset(ctx, 0, sizeof *ctx);
    if (width == 0 || height == 0 || width > 0xffff || height > 0xffff || radius > 255) {
        WARN("refine init Input is NULL");
        return -1;
    }
    ctx->width = (uint16_t)width;
    ctx->height = (uint16_t)height;
    ctx->radius = (uint8_t)radius;
    ctx->column_counts = static_cast<int16_t *>(calloc(2 * (width + 2 * radius), sizeof(int16_t)));
    ctx->x_index = static_cast<int32_t *>(calloc(width + 2 * radius, sizeof(int32_t)));
    ctx->y_index = static_cast<int32_t *>(calloc(height + 2 * radius, sizeof(int32_t)));
    ctx->prefix = static_cast<int32_t *>(calloc(width + 1, sizeof(int32_t)));
    if (!ctx->column_counts || !ctx->x_index || !ctx->y_index || !ctx->prefix) {
        WARN("refine malloc failed");
        refine_deinit(ctx);
        return -1;
    }
    // Entry k stands for coordinate k - radius, already mirrored, so the window of x is entries x
    // to x + 2 * radius. With width 5 and radius 2 the table is 2, 1, 0, 1, 2, 3, 4, 3, 2.
    for (uint32_t k = 0; k < width + 2 * radius; k++)
        ctx->x_index[k] = reflect((int)k - (int)radius, (int)width);
    for (uint32_t k = 0; k < height + 2 * radius; k++)
        ctx->y_index[k] = reflect((int)k - (int)radius, (int)height);
    return 0;
}

extern "C" int refine_deinit(RefineCtx *ctx)
{
    if (!ctx) {
        WARN("refine deinit Input is NULL");
        return -1;
    }
    free(ctx->column_counts);
    free(ctx->x_index);
    free(ctx->y_index);
    free(ctx->prefix);
    ctx->column_counts = nullptr;
    ctx->x_index = ctx->y_index = ctx->prefix = nullptr;
    return 0;
}

// Expects pixels of 0 or 1. The out picture must be separate from in, because source rows above
// the current one are read again when they leave the window.
extern "C" int refine_process_char(RefineCtx *ctx, const uint8_t *in, uint8_t *out, float ratio)
{
    if (!ctx || !in || !out || !ctx->column_counts) {
        WARN("refine process Input is NULL");
        return -1;
    }
    const int w = ctx->width, h = ctx->height, r = ctx->radius, win = 2 * r + 1;
    // With radius 1 and ratio 0.5 this is 4 of 9, so keep below is 5 and a pixel is set from 6
    // ones on.
    const int thresh = (int)((float)(win * win) * ratio);
    int16_t *ones = ctx->column_counts;   // per source column
    for (int y = 0; y < h; y++) {
        if (y == 0) {
            for (int x = 0; x < w; x++) {
                int s = 0;
                for (int k = 0; k < win; k++)
                    s += in[(size_t)ctx->y_index[k] * w + x];
                ones[x] = (int16_t)s;
            }
        } else {
            // Later rows slide the window: row y - 1 - r leaves and row y + r enters, both through
            // the mirror table, so the cost per row does not depend on the radius.
            const uint8_t *leave = in + (size_t)ctx->y_index[y - 1] * w;
            const uint8_t *enter = in + (size_t)ctx->y_index[y + 2 * r] * w;
            for (int x = 0; x < w; x++)
                ones[x] = (int16_t)(ones[x] - leave[x] + enter[x]);
        }
        uint8_t *o = out + (size_t)y * w;
        // A pixel is 1 when its window holds more than `keep` ones. Columns
        // inside the picture take their window from running sums along the
        // row (no branch, no reflection); the r + 1 columns at either end
        // add up their reflected columns one by one.
        const int keep = win * win - thresh;
        auto edge = [&](int x) {
            int t = 0;
            for (int k = 0; k < win; k++)
                t += ones[ctx->x_index[x + k]];
            return t;
        };
        // P[x] holds the sum of the columns before x, so a window is one subtraction: with r 1 and
        // x 5, P[7] - P[4] covers columns 4 to 6.
        int32_t *P = ctx->prefix;
        P[0] = 0;
        for (int x = 0; x < w; x++)
            P[x + 1] = P[x] + ones[x];
        const int inner_lo = r + 1, inner_hi = w - r;   // x in [inner_lo, inner_hi)
        for (int x = 0; x < w && x < inner_lo; x++)
            o[x] = edge(x) > keep;
        for (int x = inner_lo; x < inner_hi; x++)
            o[x] = P[x + r + 1] - P[x - r] > keep;
        // The maximum keeps narrow pictures right: with width 5 and r 3 the inner range is empty,
        // the first loop does columns 0 to 3 and this one column 4.
        for (int x = std::max(inner_lo, inner_hi); x < w; x++)
            o[x] = edge(x) > keep;
        // Overwritten on each row, so after the call the totals describe the window of the bottom
        // right pixel: zeros first, then ones.
        const int total = edge(w - 1);
        ctx->totals[0] = (int16_t)(win * win - total);
        ctx->totals[1] = (int16_t)total;
    }
    return 0;
}

// ---------------------------------------------------------------- blur

extern "C" int fast_blur_init(FastBlurCtx *ctx, uint32_t width, uint32_t height)
{
    if (!ctx) {
        WARN("fast blur init Input is NULL");
        return -1;
    }
    memset(ctx, 0, sizeof *ctx);
    if (width == 0 || height == 0 || width > 0xffff || height > 0xffff) {
        WARN("fast blur init Input is NULL");
        return -1;
    }
    ctx->scratch = static_cast<uint8_t *>(calloc((size_t)width * height, 1));
    ctx->column_state = static_cast<int32_t *>(calloc(width, sizeof(int32_t)));
    if (!ctx->scratch || !ctx->column_state) {
        WARN("fast blur calloc failed");
        fast_blur_deinit(ctx);
        return -1;
    }
    // The allocated size is kept apart from the size in use, so that update_fast_blur_config can
    // change the latter without new buffers.
    ctx->width = ctx->alloc_width = (uint16_t)width;
    ctx->height = ctx->alloc_height = (uint16_t)height;
    return 0;
}

extern "C" int update_fast_blur_config(FastBlurCtx *ctx, uint32_t width, uint32_t height)
{
    if (!ctx) {
        WARN("fast blur update config Input is NULL");
        return -1;
    }
    // Each side is checked against its own allocated limit; a refused size leaves the current one
    // in force.
    if (width == 0 || height == 0 || width > ctx->alloc_width || height > ctx->alloc_height)
        return -1;
    ctx->width = (uint16_t)width;
    ctx->height = (uint16_t)height;
    return 0;
}

extern "C" int fast_blur_deinit(FastBlurCtx *ctx)
{
    if (!ctx) {
        WARN("fast blur deinit Input is NULL");
        return -1;
    }
    free(ctx->scratch);
    free(ctx->column_state);
    ctx->scratch = nullptr;
    ctx->column_state = nullptr;
    return 0;
}

// The source is read completely into scratch before dst is written, so both may be the same
// buffer.
extern "C" int fast_blur(FastBlurCtx *ctx, const uint8_t *src, uint8_t *dst, uint32_t radius)
{
    if (!ctx || !src || !dst || !ctx->scratch) {
        WARN("fast blur Input is NULL");
        return -1;
    }
    if (radius == 0) {
        WARN("Error in function 'fast_blur': illegal input for radius");
        return -1;
    }
    // The share of the difference taken over per pixel, scaled by 65536. It is chosen so that
    // about a tenth of an old value is left after radius + 1 pixels; radius 9 gives about 0.21.
    const int64_t a = (int64_t)((1.0 - exp(-2.3 / (radius + 1.0))) * 65536.0);
    const int w = ctx->width, h = ctx->height;
    // The state holds the pixel times 128, so that small changes are not lost between steps. The
    // product needs 64 bits before the shift.
    auto step = [a](int32_t &s, int v) { s += (int32_t)((a * ((int64_t)v * 128 - s)) >> 16); };
    for (int y = 0; y < h; y++) {
        const uint8_t *srow = src + (size_t)y * w;
        uint8_t *t = ctx->scratch + (size_t)y * w;
        // Starting from the first pixel instead of 0 keeps the border from darkening; an even row
        // comes out unchanged.
        int32_t s = srow[0] * 128;
        for (int x = 0; x < w; x++) {
            step(s, srow[x]);
            t[x] = (uint8_t)(s >> 7);
        }
        // Runs back over the first pass's result with the state carried on, which balances the
        // shift to the right that a single pass causes.
        for (int x = w - 1; x >= 0; x--) {
            step(s, t[x]);
            t[x] = (uint8_t)(s >> 7);
        }
    }
    // One state per column lets the vertical passes go row by row through memory.
    int32_t *cs = ctx->column_state;
    for (int x = 0; x < w; x++)
        cs[x] = ctx->scratch[x] * 128;
    for (int y = 0; y < h; y++) {
        const uint8_t *t = ctx->scratch + (size_t)y * w;
        uint8_t *d = dst + (size_t)y * w;
        for (int x = 0; x < w; x++) {
            step(cs[x], t[x]);
            d[x] = (uint8_t)(cs[x] >> 7);
        }
    }
    // The upward pass works on dst itself and continues from the states of the last row.
    for (int y = h - 1; y >= 0; y--) {
        uint8_t *d = dst + (size_t)y * w;
        for (int x = 0; x < w; x++) {
            step(cs[x], d[x]);
            d[x] = (uint8_t)(cs[x] >> 7);
        }
    }
    return 0;
}

// ---------------------------------------------------------------- pixels and numbers

extern "C" int utils_highpass_diff(const uint8_t *a, uint8_t *b, int32_t width, int32_t height)
{
    if (!a || !b || width <= 0 || height <= 0)
        return 0;
    // Equal pixels give 128. The result overwrites b and wraps instead of being limited: b 200 and
    // a 10 give 318, stored as 62.
    for (size_t i = 0; i < (size_t)width * (size_t)height; i++)
        b[i] = (uint8_t)(b[i] - a[i] + 128);
    return 0;
}

extern "C" int utils_rgb_to_yuv(int32_t r, int32_t g, int32_t b, uint8_t *y, uint8_t *u, uint8_t *v)
{
    if (!y || !u || !v)
        return -1;
    // Y starts at 16 for black and reaches 234 for white, since the fraction is cut off before 16
    // is added.
    int Y = (int)(0.1826 * r + 0.6142 * g + 0.0620 * b) + 16;
    int U = (int)(-0.1006 * r - 0.3386 * g + 0.4392 * b + 128);
    int V = (int)(0.4392 * r - 0.3989 * g - 0.0403 * b + 128);
    *y = (uint8_t)std::clamp(Y, 0, 255);
    *u = (uint8_t)std::clamp(U, 0, 255);
    *v = (uint8_t)std::clamp(V, 0, 255);
    return 0;
}

extern "C" int utils_yuv_to_rgb(int32_t y, uint32_t u, uint32_t v, uint8_t *r, uint8_t *g, uint8_t *b)
{
    if (!r || !g || !b)
        return -1;
    // Converted to double before 128 is taken off, because the unsigned values would wrap below
    // 128. Y is used without an offset, so Y 16 with neutral chroma gives grey 16.
    double du = (double)u - 128, dv = (double)v - 128;
    *r = (uint8_t)std::clamp((int)(y + 1.402 * dv), 0, 255);
    *g = (uint8_t)std::clamp((int)(y - 0.714 * dv - 0.344 * du), 0, 255);
    *b = (uint8_t)std::clamp((int)(y + 1.772 * du), 0, 255);
    return 0;
}

// Picks the nearest earlier source pixel without blending. The unnamed source size is not
// consulted, so rect must lie inside the source plane.
extern "C" int utils_crop_scale_plane(uint8_t *dst, int32_t dst_w, int32_t dst_h, int32_t dst_stride,
                                      const uint8_t *src, int32_t, int32_t, int32_t src_stride, const AmsRect *rect)
{
    if (!dst || !src || !rect || dst_w <= 0 || dst_h <= 0)
        return -1;
    // x1 is exclusive here, unlike in the overlap functions.
    int span = rect->x1 - rect->x0;
    int step = span / dst_w, rem = span % dst_w;
    for (int j = 0; j < dst_h; j++) {
        int sy = rect->y0 + j * (rect->y1 - rect->y0) / dst_h;
        const uint8_t *s = src + (ptrdiff_t)sy * src_stride + rect->x0;
        uint8_t *d = dst + (ptrdiff_t)j * dst_stride;
        int err = 0;
        for (int i = 0; i < dst_w; i++) {
            d[i] = *s;
            s += step;
            // Spreads the remainder over the row without a division per pixel: a span of 10 onto 4
            // pixels has step 2 and remainder 2 and reads columns 0, 2, 5 and 7.
            err += rem;
            if (err >= dst_w) {
                s++;
                err -= dst_w;
            }
        }
    }
    return 0;
}

extern "C" int sobel_3x3_square_sum(int32_t *out, int32_t width, int32_t height, const uint8_t *in)
{
    if (!out || !in) {
        WARN("calc sobel failed: input is null.");
        return -1;
    }
    if (width <= 0 || height <= 0) {
        WARN("calc sobel failed: input is zero.");
        return -1;
    }
    // The outermost rows and columns have no full neighbourhood and are not written, so out keeps
    // its old values there.
    for (int y = 1; y + 1 < height; y++) {
        const uint8_t *t = in + (size_t)(y - 1) * width, *m = t + width, *b = m + width;
        int32_t *o = out + (size_t)y * width;
        for (int x = 1; x + 1 < width; x++) {
            int gx = (t[x - 1] + 2 * m[x - 1] + b[x - 1]) - (t[x + 1] + 2 * m[x + 1] + b[x + 1]);
            int gy = (t[x - 1] + 2 * t[x] + t[x + 1]) - (b[x - 1] + 2 * b[x] + b[x + 1]);
            // The squared gradient without a root. Each part is at most 4 * 255 = 1020 in size, so
            // the sum stays within 2080800 and fits 32 bits.
            o[x] = gx * gx + gy * gy;
        }
    }
    return 0;
}

extern "C" float utils_sqrt(float x)
{
    if (x < 0) {
        ILLEGAL("utils_sqrt");
        return NAN;
    }
    uint32_t bits;
    memcpy(&bits, &x, 4);
    // The well-known bit trick for a first guess at 1 / sqrt(x); the return line refines it with
    // one Newton step and multiplies by x. The error stays below about 0.2 percent: 4 gives
    // roughly 1.997. For 0 the final product is 0.
    uint32_t ybits = 0x5F3759DFu - (bits >> 1);
    float y;
    memcpy(&y, &ybits, 4);
    return x * y * (1.5f - 0.5f * x * y * y);
}

extern "C" uint32_t utils_popcount(uint32_t v)
{
    // The builtin is defined for 0 too, so no guard is needed.
    return (uint32_t)__builtin_popcount(v);
}
