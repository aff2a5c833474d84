// What the media rows of the different files share.
#pragma once

#include "onvif/onvif_media.h"
#include "onvif/soap.h"

struct json_object;

namespace onvif_media {

// A reply's memory: N registered slots, released when the reply is done,
// whatever path it takes.
template <int N>
struct reply_arena {
    void *table[N] = {};
    onvif_arena a = {table, N};
    reply_arena() = default;
    reply_arena(const reply_arena &) = delete;
    reply_arena &operator=(const reply_arena &) = delete;
    ~reply_arena() { onvif_free_registered(table, N); }
};

// The motion (and for media2 the tamper) part of an analytics configuration.
struct analytics_inputs {
    const char *sensitivity = nullptr, *enabled = nullptr, *cells = nullptr;
    int cells_only = 0;   // the rule lists ActiveCells alone
    int tamper = 0;
    const char *tamper_sensitivity = nullptr, *tamper_enabled = nullptr;
};

// 0 when the answer's "error_code" is 0 (logged otherwise).
int answer_ok(struct json_object *answer);
const tt_multicast_config *default_multicast(onvif_arena *a);
// A stream section of "video" as an encoder configuration with `token`.
tt_video_encoder_config *video_encoder_from_json(onvif_arena *a, struct json_object *sec, const char *token);
// G711 family, G726 (and AAC when allowed): the table index, or -1.
int audio_encoding_index(const char *text, int allow_aac);
const tt_video_analytics_config *analytics_config(onvif_arena *a, const analytics_inputs &in);
// {"method":"do","video":{"force_iframe":{"stream_type":S}}} from ProfileToken.
int sync_point_request(soap *s, struct json_object **req);

template <const char *Tag>
int empty_rsp(onvif_buf *b, void *)
{
    return soap_element_begin_out(b, Tag, nullptr) != 0 || soap_element_end_out(b, Tag) != 0 ? -1 : 0;
}

// A client's own data-store request (an "anyAttribute"): accepted only as
// a "set" of the named sections of one module. 0 when acceptable.
int any_attribute_request_ok(struct json_object *req, const char *module, const char *const *sections, int n);
// Bounds ranges of the source options reply (largest capability resolution).
int video_source_options_reply(soap *s, struct json_object *answer, const char *response, const char *tag, bool skip_bad);
// Smallest and largest "bitrates" text of a capability (9999 and 0 at first).
tt_int_range cap_bitrate_range(struct json_object *cap);
// The quality to send for `wanted` (the main stream's levels); -1 leaves it
// out; `always`: as requested (1 to 5) when the levels cannot be read.
int quality_to_send(int wanted, bool always);

int onvif_trt_video_register(void);
int onvif_tr2_osd_register(void);
int onvif_trt_osd_register(void);
int onvif_trt_osd_get_register(void);

} // namespace onvif_media
