// Small integer and float routines shared by the analytics nodes: rectangle,
// polygon, quadrangle and segment geometry on 16-bit pixel coordinates (x to
// the right, y downwards), piecewise-linear mappings, a majority filter for
// 0/1 masks, a recursive blur, colour conversion, plane cropping and
// scaling, Sobel energy and two numeric helpers. Stateless apart from the
// contexts the caller hands in; invalid arguments give a warning and the
// documented error result. No routine allocates except the init functions.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AmsPoint {
    int16_t x;
    int16_t y;
} AmsPoint;

// Corners (x0, y0) and (x1, y1), both included.
typedef struct AmsRect {
    int16_t x0, y0, x1, y1;
} AmsRect;

// A segment from (x0, y0) to (x1, y1), or the line through them.
typedef struct AmsLine {
    int16_t x0, y0, x1, y1;
} AmsLine;

#define AMS_POLYGON_MIN 3
#define AMS_POLYGON_MAX 32
typedef struct AmsPolygon {
    uint8_t count;
    AmsPoint *points;
} AmsPolygon;

typedef struct AmsMapping {
    uint8_t count;
    uint32_t *int_points;
    float *float_values;
    float *float_points;
    uint32_t *int_values;
} AmsMapping;

typedef struct RefineCtx {
    uint16_t width;
    uint16_t height;
    uint8_t radius;
    int16_t *column_counts;   // per source column: ones in the window's rows
    int16_t totals[2];
    int32_t *x_index;         // width + 2 radius reflected columns
    int32_t *y_index;         // height + 2 radius reflected rows
    int32_t *prefix;          // width + 1: running sums of column_counts along a row
} RefineCtx;

typedef struct FastBlurCtx {
    uint16_t width;            // working size (at most the allocated one)
    uint16_t height;
    uint16_t alloc_width;
    uint16_t alloc_height;
    uint8_t *scratch;
    int32_t *column_state;
} FastBlurCtx;

// Points are packed for point_in_polygon: x in the low half, y in the high.
static inline uint32_t ams_point_pack(AmsPoint p)
{
    return (uint32_t)(uint16_t)p.x | (uint32_t)(uint16_t)p.y << 16;
}

uint32_t rect_get_overlap(const AmsRect *a, const AmsRect *b);
int get_overlap_rect(const AmsRect *a, const AmsRect *b, AmsRect *out);
int get_rect_center(const AmsRect *r, AmsPoint *out);
int utils_point_in_rect(const AmsPoint *p, const AmsRect *r);
int point_not_equal(const AmsPoint *a, const AmsPoint *b);
float point_to_point_distance(const AmsPoint *a, const AmsPoint *b);
int32_t vector_cross_product(const AmsPoint *a, const AmsPoint *b);
uint32_t vector_to_vector_position(const AmsPoint *a, const AmsPoint *b);
uint32_t point_to_line_position(const AmsPoint *p, const AmsLine *l);
int utils_vector_cos(const AmsPoint *a, const AmsPoint *b, float *out);

int polygon_init(AmsPolygon *p, uint32_t n);
int polygon_deinit(AmsPolygon *p);
uint32_t polygon_get_area(const AmsPolygon *p);
uint32_t rect_get_area_by_polygon(const AmsRect *r);
uint32_t quadrangle_get_area(const AmsPoint *q);
int32_t polygon_rect_get_overlap(const AmsPolygon *p, const AmsRect *r, const uint8_t *mask, uint32_t width);
int32_t polygon_rect_get_fg_and_total_overlap(const AmsPolygon *p, const AmsRect *r, const uint8_t *bits,
                                              uint32_t width, uint32_t *fg);
uint32_t quadrangle_rect_get_overlap(const AmsPoint *q, const AmsRect *r, const uint8_t *bits, uint32_t width,
                                     uint32_t *fg);
int if_point_within_quad(const AmsPoint *p, const AmsPoint *q, uint32_t area);
int is_point_inside_convex_clockwise_quad(const AmsPoint *p, const AmsPoint *q, float tolerance);
int if_2_convex_clockwise_quads_overlap(const AmsPoint *a, const AmsPoint *b, float tolerance);
int point_in_polygon(uint32_t packed, uint8_t n, const AmsPoint *points);

int intersection_of_2lines(const AmsLine *a, const AmsLine *b, AmsPoint *out);
int if_segments_intersect(const AmsLine *a, const AmsLine *b);
int if_segments_intersect_point(const AmsLine *a, const AmsLine *b, AmsPoint *out);
int32_t utils_segment_length(const AmsLine *s);
float utils_segment_rect_ratio(const AmsLine *s, const AmsRect *r);
int32_t utils_segment_in_rect(const AmsLine *s, const AmsRect *r, float *ratio);
float rect_area_ratio_line_left(const AmsLine *l, const AmsRect *r);
uint32_t rect_to_line_area_and_position(const AmsRect *r, const AmsLine *l, float *ratio, float threshold);

float mapping_i2f(uint32_t x, const AmsMapping *m);
uint32_t mapping_f2i(const AmsMapping *m, float f);

int refine_init(RefineCtx *ctx, uint32_t width, uint32_t height, uint32_t radius, uint32_t unused);
int refine_deinit(RefineCtx *ctx);
int refine_process_char(RefineCtx *ctx, const uint8_t *in, uint8_t *out, float ratio);

int fast_blur_init(FastBlurCtx *ctx, uint32_t width, uint32_t height);
int update_fast_blur_config(FastBlurCtx *ctx, uint32_t width, uint32_t height);
int fast_blur_deinit(FastBlurCtx *ctx);
int fast_blur(FastBlurCtx *ctx, const uint8_t *src, uint8_t *dst, uint32_t radius);

int utils_highpass_diff(const uint8_t *a, uint8_t *b, int32_t width, int32_t height);
int utils_rgb_to_yuv(int32_t r, int32_t g, int32_t b, uint8_t *y, uint8_t *u, uint8_t *v);
int utils_yuv_to_rgb(int32_t y, uint32_t u, uint32_t v, uint8_t *r, uint8_t *g, uint8_t *b);
int utils_crop_scale_plane(uint8_t *dst, int32_t dst_w, int32_t dst_h, int32_t dst_stride, const uint8_t *src,
                           int32_t src_w, int32_t src_h, int32_t src_stride, const AmsRect *rect);
int sobel_3x3_square_sum(int32_t *out, int32_t width, int32_t height, const uint8_t *in);
float utils_sqrt(float x);
uint32_t utils_popcount(uint32_t v);

#ifdef __cplusplus
}
#endif
