// The media services' records and element writers (video and audio sources,
// encoder configurations, multicast, analytics with their cell layout,
// ranges, OSDs), the conversions they share (packed frame rates, quality
// levels, capability bit rates, OSD coordinates, motion regions to
// ActiveCells) and the registrations of the media and media2 rows.
//
// Records hold pointers to text owned by someone else (the JSON answer, a
// constant or registered reply memory); a null pointer means "absent" and the
// writer leaves that element out. Everything runs on the event-loop thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "onvif/onvif_cells.h"
#include "onvif/soap.h"

struct json_object;

#ifdef __cplusplus
extern "C" {
#endif

// ---- text tables (each ends with a null entry)

extern const char *const tt_video_encoding_str[];   // JPEG MPEG4 H264
extern const char *const tt_h264_profile_str[];     // Baseline Main Extended High
extern const char *const tt_mpeg4_profile_str[];    // SP ASP
extern const char *const tt_audio_encoding_str[];   // G711 G726 AAC
extern const char *const tt_network_host_type[];    // IPv4 IPv6 DNS
extern const char *const xsd_boolean_str[];         // false true
extern const char *const tt_rotate_mode_str[];      // OFF ON AUTO
extern const char *const tt_osd_type_str[];         // Text Image Extended
enum { TT_H264 = 2, TT_H264_MAIN = 1, TT_G711 = 0, TT_G726 = 1, TT_AAC = 2, TT_OSD_TEXT = 0 };
// Index of text in table, or -1.
int onvif_table_index(const char *const *table, const char *text);

// ---- records

typedef struct tt_video_resolution { int32_t width, height; } tt_video_resolution;
typedef struct tt_int_range { int32_t min, max; } tt_int_range;
typedef struct tt_vector { const float *x, *y; } tt_vector;
typedef struct tt_network_address { int32_t type; const char *ipv4_address, *ipv6_address; } tt_network_address;
typedef struct tt_multicast_config {
    const tt_network_address *address;
    int32_t port, ttl, auto_start;
} tt_multicast_config;
typedef struct tt_int_rect { int32_t x, y, width, height; } tt_int_rect;
typedef struct tt_rotate { int32_t mode; const int32_t *degree; } tt_rotate;
typedef struct tt_video_source_config_ext { const tt_rotate *rotate; } tt_video_source_config_ext;
typedef struct tt_video_source_config {
    const char *name;
    int32_t use_count;
    const char *token, *source_token;
    const tt_int_rect *bounds;
    const tt_video_source_config_ext *extension;
} tt_video_source_config;
typedef struct tt_audio_source_config {
    const char *name;
    int32_t use_count;
    const char *token, *source_token;
} tt_audio_source_config;
typedef struct tt_rate_control { int32_t frame_rate_limit, encoding_interval, bitrate_limit; } tt_rate_control;
typedef struct tt_gov_profile { int32_t gov_length, profile; } tt_gov_profile;
typedef struct tt_video_encoder_config {
    const char *name;
    int32_t use_count;
    const char *token;
    int32_t encoding;
    const tt_video_resolution *resolution;
    int32_t quality;
    const tt_rate_control *rate_control;
    const tt_gov_profile *mpeg4, *h264;
    const tt_multicast_config *multicast;
    int64_t session_timeout;   // ms
} tt_video_encoder_config;
typedef struct tt_audio_encoder_config {
    const char *name;
    int32_t use_count;
    const char *token;
    int32_t encoding, bitrate, sample_rate;
    const tt_multicast_config *multicast;
    int64_t session_timeout;
} tt_audio_encoder_config;
typedef struct tt_metadata_config { const char *name; int32_t use_count; const char *token; } tt_metadata_config;
typedef struct tt_simple_item { char name[129], value[129]; } tt_simple_item;
typedef struct tt_element_item { char name[132]; const char *any; } tt_element_item;
typedef struct tt_item_list {
    int32_t simple_count;
    tt_simple_item *simple;
    int32_t element_count;
    tt_element_item *element;
} tt_item_list;
typedef struct tt_config { const tt_item_list *parameters; const char *name, *type; } tt_config;
typedef struct tt_config_list { int32_t count; const tt_config *items; } tt_config_list;
typedef struct tt_video_analytics_config {
    const char *name;
    int32_t use_count;
    const char *token;
    const tt_config_list *analytics_engine_config, *rule_engine_config;
} tt_video_analytics_config;
typedef struct tt_transformation {
    const char *attr;
    const tt_vector *translate, *scale;
    const void *extension;
} tt_transformation;
typedef struct tt_cell_layout {
    const char *attr;
    const char *columns, *rows;
    const tt_transformation *transformation;
} tt_cell_layout;
typedef struct tt_bounds_range { const tt_int_range *x_range, *y_range, *width_range, *height_range; } tt_bounds_range;
typedef struct tt_video_source_config_opts {
    const tt_bounds_range *bounds_range;
    int32_t token_count;
    const char *const *tokens;
} tt_video_source_config_opts;

// OSD
typedef struct tt_osd_source_token { const char *item, *any_attribute; } tt_osd_source_token;
typedef struct tt_osd_position { const char *type; const tt_vector *pos; } tt_osd_position;
typedef struct tt_osd_text_string {
    const char *type, *date_format, *time_format;
    const int32_t *font_size;
    const char *font_color, *background_color, *plain_text;
} tt_osd_text_string;
typedef struct tt_osd_image { const char *img_path; } tt_osd_image;
typedef struct tt_osd_config {
    const char *token;
    const tt_osd_source_token *video_source_config_token;
    int32_t type;
    const tt_osd_position *position;
    const tt_osd_text_string *text_string;
    const tt_osd_image *image;
    const char *attr;   // written into the start tag as it stands (built escaped)
} tt_osd_config;
typedef struct tt_osd_max_num {
    int32_t total;
    const int32_t *image, *plain_text, *date, *time, *date_and_time;
} tt_osd_max_num;
typedef struct tt_osd_text_option {
    int32_t type_count;
    const char *const *types;
    const tt_int_range *font_size_range;
    int32_t date_format_count;
    const char *const *date_formats;
    int32_t time_format_count;
    const char *const *time_formats;
} tt_osd_text_option;
typedef struct tt_osd_config_opts {
    const tt_osd_max_num *max_num;
    int32_t type_count;
    const int32_t *types;
    int32_t position_option_count;
    const char *const *position_options;
    const tt_osd_text_option *text_option;
} tt_osd_config_opts;

// ---- element writers: 0 or -1 (logged)

int soap_out_tt_video_resolution(onvif_buf *b, const char *tag, const tt_video_resolution *r);
int soap_out_tt_int_range(onvif_buf *b, const char *tag, const tt_int_range *r);
int soap_out_tt_vector(onvif_buf *b, const char *tag, const tt_vector *v);
int soap_out_tt_multicast_config(onvif_buf *b, const tt_multicast_config *m);
int soap_out_tt_video_source_config(onvif_buf *b, const char *tag, const tt_video_source_config *c);
int soap_out_tt_audio_source_config(onvif_buf *b, const char *tag, const tt_audio_source_config *c);
int soap_out_tt_video_encoder_config(onvif_buf *b, const char *tag, const tt_video_encoder_config *c);
int soap_out_tt_audio_encoder_config(onvif_buf *b, const tt_audio_encoder_config *c);
int soap_out_tt_metadata_config(onvif_buf *b, const tt_metadata_config *c);
int soap_out_tt_item_list(onvif_buf *b, const char *tag, const tt_item_list *l);
int soap_out_tt_config(onvif_buf *b, const char *tag, const tt_config *c);
int soap_out_tt_video_analytics_config(onvif_buf *b, const char *tag, const tt_video_analytics_config *c);
int soap_out_tt_transformation(onvif_buf *b, const char *tag, const tt_transformation *t);
int soap_out_tt_cell_layout(onvif_buf *b, const tt_cell_layout *l);
int soap_out_tt_video_source_config_opts(onvif_buf *b, const char *tag, const tt_video_source_config_opts *o);
int soap_out_tt_osd_config(onvif_buf *b, const char *tag, const tt_osd_config *c);
int soap_out_tt_osd_config_opts(onvif_buf *b, const char *tag, const tt_osd_config_opts *o);
// The media2 spellings of the resolution and range writers.
int soap_out_tr2_tt_video_resolution(onvif_buf *b, const char *tag, const tt_video_resolution *r);
int soap_out_tr2_tt_int_range(onvif_buf *b, const char *tag, const tt_int_range *r);
// The PTZ step of a profile: nothing (and 0) while the device has no PTZ.
int soap_out_tt_ptz_config_by_tag(onvif_buf *b, const char *tag);

// ---- shared conversions

// Packed "frame_rate": the rate in the low 16 bits when the high half is 1,
// else 1.
int onvif_unpack_frame_rate(int64_t packed);
// A capability "frame_rates" entry counts as its low 16 bits.
int onvif_cap_frame_rate(int64_t entry);
// The quality levels q[0] <= q[1] <= q[2]: below q1 -> q0, below q2 -> q1,
// else q2.
int onvif_quality_level(int wanted, const uint8_t q[3]);
// Nearest listed bit rate (0 entries skipped; the first of equally near
// ones; 0 when none is nearer than 65535).
int onvif_nearest_bitrate(const uint16_t *list, int n, int wanted);
// The capability bit rate of stream "main" or "minor" nearest to `wanted`;
// -1 for another name or a failed read, -40101 for a null name.
int onvif_read_video_capability(const char *stream, int wanted);
// OSD coordinates 0..10000 <-> -1..1 (y upwards).
float onvif_osd_to_x(int x_coor);
float onvif_osd_to_y(int y_coor);
int onvif_osd_from_x(float x);
int onvif_osd_from_y(float y);
// "W*H" -> 0, or -1 when it is not two numbers joined by '*'.
int onvif_parse_resolution(const char *text, int *w, int *h);
// The rate name (a text such as "8") in Hz, -1 when not a number.
int onvif_rate_name_hz(const char *name);

// PackBits and the ActiveCells texts of the motion regions: onvif_cells.h.

// ---- reply memory: a table of slots, released by onvif_free_registered

typedef struct onvif_arena { void **table; int slots; } onvif_arena;
void *onvif_arena_alloc(onvif_arena *a, size_t size);
char *onvif_arena_strdup(onvif_arena *a, const char *text);

// ---- registrations

int onvif_trt_passthrough_register(void);
int soap_trt_handle_register(void);
int onvif_tr2_passthrough_register(void);
int soap_tr2_handle_register(void);

#ifdef __cplusplus
}
#endif
