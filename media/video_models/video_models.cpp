// The video, capability, video-message and region-of-interest models with
// their checks and answer hooks. A write of the main or minor stream is
// accepted only with values the capability lists; the capability sections
// are answered as arrays of their filled slots.
#include "media/video_models/video_models.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include <json-c/json.h>

#include "core/datastore/ds_request.h"
#include "core/models/model_desc.h"
#include "core/models/models.h"
#include "platform/jso.h"
#include "platform/msg.h"

// Adds the calling function and line to the message. In this file level 1 marks progress, 2 a
// refused value or failed read, and 3 a failed hook registration.
#define VIDEO_LOG(level, ...) msg_debug(5, LOG_SUBMOD_NONE, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

// ---- video

MD_NAMES(k_bitrate_type, "cbr", "vbr");
// The numbers are byte offsets into the packed VideoMain and, for texts, the longest length
// without the terminator. They must follow the struct: resolution sits at 12 + 17 = 29,
// bitrate_type at 29 + 17 + 2 reserved bytes = 48, and default_bitrate at 52 + 17 + 1 = 70.
const ds_option_desc k_main_opts[] = {
    MD_U8(VideoMain, quality, 0),
    MD_U16(VideoMain, bitrate, 2),
    MD_U32(VideoMain, frame_rate, 4),
    MD_SW(VideoMain, smart_codec, 8),
    MD_STR(VideoMain, encode_type, 12, 16),
    MD_STR(VideoMain, resolution, 29, 16),
    MD_ENUM(VideoMain, bitrate_type, 48, k_bitrate_type),
    MD_STR(VideoMain, name, 52, 16),
    MD_U16(VideoMain, default_bitrate, 70),
};
// Without the smart_codec word the texts start four bytes earlier than in VideoMain, at 8 instead
// of 12, so the two option tables cannot be exchanged.
const ds_option_desc k_minor_opts[] = {
    MD_U8(VideoMinor, quality, 0),
    MD_U16(VideoMinor, bitrate, 2),
    MD_U32(VideoMinor, frame_rate, 4),
    MD_STR(VideoMinor, encode_type, 8, 16),
    MD_STR(VideoMinor, resolution, 25, 16),
    MD_ENUM(VideoMinor, bitrate_type, 44, k_bitrate_type),
    MD_STR(VideoMinor, name, 48, 16),
    MD_U8(VideoMinor, socialshare_auto_h264, 65),
};
const ds_segment_desc k_main_seg[] = {MD_SEG("main", DS_LIMIT_RW, DS_ACCESS_ROOT, VideoMain, k_main_opts)};
const ds_segment_desc k_minor_seg[] = {MD_SEG("minor", DS_LIMIT_RW, DS_ACCESS_ROOT, VideoMinor, k_minor_opts)};
// The third stream has the same record as the minor one and therefore reuses its option table.
const ds_segment_desc k_third_seg[] = {MD_SEG("third", DS_LIMIT_RW, DS_ACCESS_ROOT, VideoMinor, k_minor_opts)};
const ds_section_desc k_stream_secs[] = {{"main", 1, k_main_seg}, {"minor", 1, k_minor_seg}, {"third", 1, k_third_seg}};
const ds_table_desc k_video_tables[] = {{"stream", DS_ATTR_CONFIG, 0, 0, 3, k_stream_secs}};
// These two paths match the two records video_check looks at; the third stream is neither watched
// nor checked here.
const ds_watch k_video_watches[] = {{VIDEO_MAIN_PATH, DS_WATCH_CHECK}, {VIDEO_MINOR_PATH, DS_WATCH_CHECK}};
// This module has no init of its own. Its computed answers and the hook that runs ahead of a minor
// stream write are registered by video_message_init.
const ds_module_desc k_video = {
    .name = "video",
    .init = nullptr,
    .check = video_check,
    .reload = nullptr,
    .start = nullptr,
    .stop = nullptr,
    .table_count = md::count(k_video_tables),
    .tables = k_video_tables,
    .watch_count = md::count(k_video_watches),
    .watches = k_video_watches,
};

// ---- video_capability

const ds_array_extra k_fr_extra = MD_INT_ARRAY(VIDEO_CAP_FRAME_RATES, OPT_TYPE_UINT32, 4);
// The element width given here has to agree with the array's type in VideoCapability: bit rates
// are uint16_t, frame rates uint32_t and qualities uint8_t. For text arrays the number is the slot
// width less the terminator, 7 for 8-byte slots and 15 for 16-byte ones.
const ds_array_extra k_br_extra = MD_INT_ARRAY(VIDEO_CAP_BITRATES, OPT_TYPE_UINT16, 2);
const ds_array_extra k_enc_extra = MD_STR_ARRAY(VIDEO_CAP_ENCODE_TYPES, 7);
const ds_array_extra k_brt_extra = MD_STR_ARRAY(VIDEO_CAP_BITRATE_TYPES, 7);
const ds_array_extra k_res_extra = MD_STR_ARRAY(VIDEO_CAP_RESOLUTIONS, 15);
const ds_array_extra k_q_extra = MD_INT_ARRAY(VIDEO_CAP_QUALITYS, OPT_TYPE_UINT8, 1);
// Offset and byte size of each array, which add up without gaps: 7 x 4 = 28, then 10 x 2 ends at
// 48, 5 x 8 at 88, 2 x 8 at 104, 7 x 16 at 216 and 3 x 1 at 219, where the last byte completes the
// 220 of the record. Changing a slot count moves everything behind it.
const ds_option_desc k_cap_opts[] = {
    MD_ARR(VideoCapability, frame_rates, 0, 28, k_fr_extra),
    MD_ARR(VideoCapability, bitrates, 28, 20, k_br_extra),
    MD_ARR(VideoCapability, encode_types, 48, 40, k_enc_extra),
    MD_ARR(VideoCapability, bitrate_types, 88, 16, k_brt_extra),
    MD_ARR(VideoCapability, resolutions, 104, 112, k_res_extra),
    MD_ARR(VideoCapability, qualitys, 216, 3, k_q_extra),
    MD_U8(VideoCapability, minor_stream_support, 219),
};
const ds_segment_desc k_cap_main_seg[] = {MD_SEG("main", DS_LIMIT_RO, DS_ACCESS_ROOT, VideoCapability, k_cap_opts)};
const ds_segment_desc k_cap_minor_seg[] = {MD_SEG("minor", DS_LIMIT_RO, DS_ACCESS_ROOT, VideoCapability, k_cap_opts)};
const ds_section_desc k_cap_secs[] = {{"main", 1, k_cap_main_seg}, {"minor", 1, k_cap_minor_seg}};
const ds_table_desc k_cap_tables[] = {{"capability", DS_ATTR_STATIC, 0, 0, 2, k_cap_secs}};
const ds_module_desc k_video_capability = MD_TABLES_ONLY("video_capability", k_cap_tables);

// ---- video_message

const ds_option_desc k_msg_opts[] = {MD_SW(VideoMessage, enabled, 0), MD_U32(VideoMessage, duration, 4)};
const ds_segment_desc k_msg_seg[] = {
    MD_SEG("video_message", DS_LIMIT_RW, DS_ACCESS_ADMIN | DS_ACCESS_ROOT, VideoMessage, k_msg_opts)};
const ds_section_desc k_msg_secs[] = {{"video_message", 1, k_msg_seg}};
const ds_table_desc k_msg_tables[] = {{"on_off", DS_ATTR_CONFIG, 0, 0, 1, k_msg_secs}};
const ds_watch k_msg_watches[] = {{VIDEO_MESSAGE_PATH, DS_WATCH_CHECK}};
// Declared ahead because the descriptor below needs its address, while the body needs the answer
// hooks defined further down.
int video_message_init();
// Accepts whatever is written to the watched section.
int video_message_check(ds_bin_area *) { return 0; }
int video_message_stop() { return 0; }
const ds_module_desc k_video_message = {
    .name = "video_message",
    .init = video_message_init,
    .check = video_message_check,
    .reload = nullptr,
    .start = nullptr,
    .stop = video_message_stop,
    .table_count = md::count(k_msg_tables),
    .tables = k_msg_tables,
    .watch_count = md::count(k_msg_watches),
    .watches = k_msg_watches,
};

// ---- ROI

const ds_option_desc k_roi_enable_opts[] = {
    MD_SW(RoiEnable, main_enabled, 0),
    MD_SW(RoiEnable, minor_enabled, 4),
    MD_SW(RoiEnable, third_enabled, 8),
};
// Six reserved bytes after height, which ends at 10, put the first double at 16. The name takes 15
// bytes from 40, and one reserved byte fills the record to 56.
const ds_option_desc k_region_opts[] = {
    MD_U16(RoiRegion, level, 0),         MD_U16(RoiRegion, x_coor, 2),        MD_U16(RoiRegion, y_coor, 4),
    MD_U16(RoiRegion, width, 6),         MD_U16(RoiRegion, height, 8),        MD_DBL(RoiRegion, position_pan, 16),
    MD_DBL(RoiRegion, position_tilt, 24), MD_DBL(RoiRegion, position_zoom, 32), MD_STR(RoiRegion, name, 40, 14),
};
const ds_segment_desc k_roi_enable_seg[] = {
    MD_SEG("roi_enable", DS_LIMIT_RW, DS_ACCESS_ROOT, RoiEnable, k_roi_enable_opts)};
const ds_segment_desc k_main_roi_tmpl[] = {MD_SEG("main_roi", DS_LIMIT_RW, DS_ACCESS_ROOT, RoiRegion, k_region_opts)};
const ds_segment_desc k_minor_roi_tmpl[] = {MD_SEG("minor_roi", DS_LIMIT_RW, DS_ACCESS_ROOT, RoiRegion, k_region_opts)};
const ds_segment_desc k_third_roi_tmpl[] = {MD_SEG("third_roi", DS_LIMIT_RW, DS_ACCESS_ROOT, RoiRegion, k_region_opts)};
const ds_section_desc k_roi_secs[] = {{"roi_enable", 1, k_roi_enable_seg}};
const ds_table_desc k_roi_tables[] = {
    {"ROI", DS_ATTR_CONFIG, 0, 0, 1, k_roi_secs},
    {"main_roi", DS_ATTR_LIST_CONFIG, 0, 1, 1, k_main_roi_tmpl},
    {"minor_roi", DS_ATTR_LIST_CONFIG, 0, 1, 1, k_minor_roi_tmpl},
    {"third_roi", DS_ATTR_LIST_CONFIG, 0, 1, 1, k_third_roi_tmpl},
};
// The watches name the lists, whereas roi_check reads the entry inside each list, whose name
// carries the suffix _1.
const ds_watch k_roi_watches[] = {
    {ROI_MAIN_PATH, DS_WATCH_CHECK}, {ROI_MINOR_PATH, DS_WATCH_CHECK}, {ROI_THIRD_PATH, DS_WATCH_CHECK}};
const ds_module_desc k_roi = {
    .name = "ROI",
    .init = nullptr,
    .check = roi_check,
    .reload = nullptr,
    .start = nullptr,
    .stop = nullptr,
    .table_count = md::count(k_roi_tables),
    .tables = k_roi_tables,
    .watch_count = md::count(k_roi_watches),
    .watches = k_roi_watches,
};

// ---- membership tests

// Whether `text` equals one of `n` slots of `width` bytes (each terminated
// within its slot; an empty slot is no entry).
bool video_check_string(const char *text, const char *slots, size_t n, size_t width, bool nocase)
{
    // A missing text or table counts as no match, so a stream check that lands here refuses the
    // value.
    if (!text || !slots || n == 0 || width == 0) {
        VIDEO_LOG(2, "[VIDEO]parameter wrong.");
        return false;
    }
    size_t len = std::strlen(text);
    for (size_t i = 0; i < n; i++) {
        const char *e = slots + i * width;
        // strnlen keeps the scan inside the slot even if its text fills it completely. Comparing
        // lengths first rules out prefix matches: "H26" has 3 characters and does not match the 4
        // of "H264".
        size_t elen = strnlen(e, width);
        if (elen == 0 || elen != len)
            continue;
        if (nocase ? strncasecmp(e, text, len) == 0 : std::strncmp(e, text, len) == 0)
            return true;
    }
    return false;
}

// Whether `value` equals one of `n` numbers of `size` bytes (1, 2 or 4).
bool video_check_num(uint32_t value, const void *table, size_t n, size_t size)
{
    if (!table || n == 0 || (size != 1 && size != 2 && size != 4)) {
        VIDEO_LOG(2, "[VIDEO]parameter wrong.");
        return false;
    }
    const uint8_t *p = static_cast<const uint8_t *>(table);
    for (size_t i = 0; i < n; i++) {
        uint32_t v = 0;
        if (size == 1) {
            v = p[i];
        } else if (size == 2) {
            uint16_t w;
            // Copied bytewise because the table may sit at an address not aligned for its element
            // type, as members of a packed record can.
            std::memcpy(&w, p + 2 * i, 2);
            v = w;
        } else {
            std::memcpy(&v, p + 4 * i, 4);
        }
        if (v == value)
            return true;
    }
    return false;
}

// The fields steps 1 to 6 check, common to both stream records.
struct StreamValues {
    // Both texts are borrowed from the caller's record and must be terminated before check_stream
    // runs, since the comparison takes their strlen.
    const char *encode_type;
    const char *resolution;
    uint32_t bitrate_type;
    uint32_t quality;
    uint32_t frame_rate;
    uint32_t bitrate;
};

// Compares the values with the capability one by one and returns at the first mismatch, so the
// order of the tests decides which code is reported when several values are wrong. The encode type
// is compared without regard to case, the resolution and bit rate type exactly.
int check_stream(const StreamValues &v, const VideoCapability &cap, const char *which)
{
    if (!video_check_string(v.encode_type, &cap.encode_types[0][0], VIDEO_CAP_ENCODE_TYPES, 8, true))
        return VIDEO_ERR_ENCODE_TYPE;
    if (!video_check_string(v.resolution, &cap.resolutions[0][0], VIDEO_CAP_RESOLUTIONS, 16, false))
        return VIDEO_ERR_RESOLUTION;
    // The stored number is turned into its name because the capability lists names: 0 becomes
    // "cbr" and 1 "vbr". The bound is tested first, so a number of 2 or more does not index past
    // the two names.
    const char *brt = v.bitrate_type < k_bitrate_type.n ? k_bitrate_type_names[v.bitrate_type] : "";
    if (!video_check_string(brt, &cap.bitrate_types[0][0], VIDEO_CAP_BITRATE_TYPES, 8, false)) {
        VIDEO_LOG(2, "[VIDEO]wrong video_%s.bitrate_type: %d.", which, static_cast<int>(v.bitrate_type));
        return VIDEO_ERR_BITRATE_TYPE;
    }
    if (!video_check_num(v.quality, cap.qualitys, VIDEO_CAP_QUALITYS, 1)) {
        VIDEO_LOG(2, "[VIDEO]wrong video_%s.quality: %d.", which, static_cast<int>(v.quality));
        return VIDEO_ERR_QUALITY;
    }
    if (!video_check_num(v.frame_rate, cap.frame_rates, VIDEO_CAP_FRAME_RATES, 4)) {
        VIDEO_LOG(2, "[VIDEO]wrong video_%s.frame_rate: %d.", which, static_cast<int>(v.frame_rate));
        return VIDEO_ERR_FRAME_RATE;
    }
    if (!video_check_num(v.bitrate, cap.bitrates, VIDEO_CAP_BITRATES, 2)) {
        VIDEO_LOG(2, "[VIDEO]wrong video_%s.bitrate: %d.", which, static_cast<int>(v.bitrate));
        return VIDEO_ERR_BITRATE;
    }
    return 0;
}

// Overwrites the last byte, so a text that fills its field loses its final character instead of
// running on: a 17-byte field keeps at most 16 characters.
void terminate(char *text, size_t size) { text[size - 1] = '\0'; }

int check_main(ds_bin_area *cand)
{
    VideoMain m;
    // A read of zero bytes means there is no main record in the candidate to judge, and the write
    // passes this check.
    if (ds_read_from_blob(cand, VIDEO_MAIN_PATH, &m, sizeof m) == 0)
        return 0;
    VIDEO_LOG(1, "[VIDEO]Main check.");
    uint32_t upload = 0;
    // If the switch cannot be read in full it counts as off and the cloud limits below are
    // skipped. A missing capability or module spec, by contrast, refuses the write.
    if (ds_read(CLOUD_STORAGE_UPLOAD_ENABLE_PATH, &upload, sizeof upload) != static_cast<int>(sizeof upload))
        upload = 0;
    VideoCapability cap;
    if (ds_read(VIDEO_CAP_MAIN_PATH, &cap, sizeof cap) == 0)
        return DS_ERR_INTERNAL;
    FunctionModuleSpec spec;
    // Read before the values are judged, so a missing spec refuses the write even while cloud
    // upload is off.
    if (ds_read(FUNCTION_MODULE_SPEC_PATH, &spec, sizeof spec) == 0) {
        VIDEO_LOG(2, "[VIDEO]ds read module_spec error.");
        return DS_ERR_INTERNAL;
    }
    terminate(m.encode_type, sizeof m.encode_type);
    terminate(m.resolution, sizeof m.resolution);
    // The initializers follow the member order of StreamValues. The last four are plain numbers,
    // so swapping two of them would compile and check them against the wrong lists.
    int r = check_stream({m.encode_type, m.resolution, m.bitrate_type, m.quality, m.frame_rate, m.bitrate}, cap,
                         "main");
    if (r != 0)
        return r;
    // These limits come after the capability test, so a value may be listed there and still be
    // refused. With upload on, 2048 passes and 2049 does not.
    if (upload != 0) {
        if (m.bitrate > VIDEO_CLOUD_MAX_BITRATE) {
            VIDEO_LOG(2, "[VIDEO]cloud_storage on, bitrate: %d, not allow over 2048.", m.bitrate);
            return VIDEO_ERR_CLOUD_BITRATE;
        }
        // The spec holds its flag as a character. Keeping the smart codec on is demanded when that
        // character is '1'; otherwise it may be switched off.
        if (spec.smart_codec[0] == '1' && m.smart_codec == 0) {
            VIDEO_LOG(2, "[VIDEO]cloud_storage on, smart_codec: %d, not allow close avbr.",
                      static_cast<int>(m.smart_codec));
            return VIDEO_ERR_CLOUD_SMART_CODEC;
        }
    }
    return 0;
}

// Works like check_main but against the minor capability and without the cloud storage limits.
int check_minor(ds_bin_area *cand)
{
    VideoMinor m;
    if (ds_read_from_blob(cand, VIDEO_MINOR_PATH, &m, sizeof m) == 0)
        return 0;
    VIDEO_LOG(1, "[VIDEO]Minor check.");
    VideoCapability cap;
    if (ds_read(VIDEO_CAP_MINOR_PATH, &cap, sizeof cap) == 0)
        return DS_ERR_INTERNAL;
    terminate(m.encode_type, sizeof m.encode_type);
    terminate(m.resolution, sizeof m.resolution);
    return check_stream({m.encode_type, m.resolution, m.bitrate_type, m.quality, m.frame_rate, m.bitrate}, cap,
                        "minor");
}

// ---- answer hooks

bool read_cap(const char *path, VideoCapability *cap)
{
    // A partly read record counts as a failure. The slots are then terminated because the answers
    // pass them to string functions without a width; the write checks can skip this, as
    // video_check_string bounds its reads itself.
    if (ds_read(path, cap, sizeof *cap) != static_cast<int>(sizeof *cap))
        return false;
    for (auto &s : cap->encode_types)
        terminate(s, sizeof s);
    for (auto &s : cap->bitrate_types)
        terminate(s, sizeof s);
    for (auto &s : cap->resolutions)
        terminate(s, sizeof s);
    return true;
}

// Appends the filled slots in their order and leaves out empty ones wherever they stand.
int add_text_array(json_object *answer, const char *key, const char *slots, size_t n, size_t width)
{
    json_object *arr = jso_new_array();
    if (!arr)
        return -1;
    for (size_t i = 0; i < n; i++) {
        const char *e = slots + i * width;
        if (e[0] != '\0' && jso_array_add(arr, json_object_new_string(e)) != 0) {
            // Until jso_add_obj takes it, the array belongs to this function and has to be
            // released when an append fails.
            json_object_put(arr);
            return -1;
        }
    }
    return jso_add_obj(answer, key, arr);
}

int add_num_array(json_object *answer, const char *key, const uint32_t *values, size_t n)
{
    json_object *arr = jso_new_array();
    if (!arr)
        return -1;
    for (size_t i = 0; i < n; i++) {
        // Zero marks an unfilled slot.
        if (values[i] == 0)
            continue;
        char text[16];
        // Numbers go out as decimal text, in full: a frame rate of 25 over 1 is stored as
        // 0x00010019 and appears as "65561". Ten digits and the terminator are the most a uint32_t
        // needs, which fits the 16 bytes.
        std::snprintf(text, sizeof text, "%u", values[i]);
        if (jso_array_add(arr, json_object_new_string(text)) != 0) {
            json_object_put(arr);
            return -1;
        }
    }
    return jso_add_obj(answer, key, arr);
}

int capability_answer(const char *path, json_object *answer)
{
    VideoCapability cap;
    if (!answer || !read_cap(path, &cap))
        return DS_ERR_INTERNAL;
    uint32_t brs[VIDEO_CAP_BITRATES];
    uint32_t qs[VIDEO_CAP_QUALITYS];
    uint32_t frs[VIDEO_CAP_FRAME_RATES];
    // add_num_array wants a plain uint32_t array. The frame rates are copied out of the packed
    // record for that, and the narrower bit rates and qualities are widened one by one.
    std::memcpy(frs, cap.frame_rates, sizeof frs);
    for (size_t i = 0; i < VIDEO_CAP_BITRATES; i++)
        brs[i] = cap.bitrates[i];
    for (size_t i = 0; i < VIDEO_CAP_QUALITYS; i++)
        qs[i] = cap.qualitys[i];
    // Failures are collected rather than returned at once, so an answer that ends in
    // DS_ERR_INTERNAL may already hold some of its keys.
    int failed = 0;
    failed |= add_text_array(answer, "encode_types", &cap.encode_types[0][0], VIDEO_CAP_ENCODE_TYPES, 8);
    failed |= add_num_array(answer, "frame_rates", frs, VIDEO_CAP_FRAME_RATES);
    failed |= add_num_array(answer, "bitrates", brs, VIDEO_CAP_BITRATES);
    failed |= add_text_array(answer, "bitrate_types", &cap.bitrate_types[0][0], VIDEO_CAP_BITRATE_TYPES, 8);
    failed |= add_text_array(answer, "resolutions", &cap.resolutions[0][0], VIDEO_CAP_RESOLUTIONS, 16);
    failed |= add_num_array(answer, "qualitys", qs, VIDEO_CAP_QUALITYS);
    failed |= jso_add_string_from_int(answer, "minor_stream_support", cap.minor_stream_support);
    return failed ? DS_ERR_INTERNAL : 0;
}

// The hook signature has no room for a data path, so each stream gets its own small function that
// supplies one.
int capability_main_get(ds_request *, json_object *answer) { return capability_answer(VIDEO_CAP_MAIN_PATH, answer); }
int capability_minor_get(ds_request *, json_object *answer) { return capability_answer(VIDEO_CAP_MINOR_PATH, answer); }

// Smallest and largest of slot 0 and the nonzero later slots.
void span(const uint32_t *v, size_t n, uint32_t *lo, uint32_t *hi)
{
    *lo = *hi = v[0];
    for (size_t i = 1; i < n; i++) {
        // Counting unfilled slots would pull the minimum down to 0: for 256, 512, 1024, 0 the
        // result is 256 and 1024.
        if (v[i] == 0)
            continue;
        if (v[i] < *lo)
            *lo = v[i];
        if (v[i] > *hi)
            *hi = v[i];
    }
}

// Boils the capability down to numbered width and height pairs and to the lowest and highest bit
// rate and frame rate.
int conf_answer(const char *path, json_object *answer)
{
    VideoCapability cap;
    if (!answer || !read_cap(path, &cap))
        return DS_ERR_INTERNAL;
    int failed = 0;
    int num = 0;
    for (const auto &res : cap.resolutions) {
        const char *star = std::strchr(res, '*');
        // Slots without an asterisk are passed over before the counter moves, so the key numbers
        // have no holes. "1920*1080" as the first usable slot gives res_1_w "1920" and res_1_h
        // "1080".
        if (!star)
            continue;
        num++;
        char key[32];
        std::snprintf(key, sizeof key, "res_%d_w", num);
        failed |= jso_add_string(answer, key, std::string(res, static_cast<size_t>(star - res)).c_str());
        std::snprintf(key, sizeof key, "res_%d_h", num);
        failed |= jso_add_string(answer, key, star + 1);
    }
    failed |= jso_add_string_from_int(answer, "res_num", num);
    uint32_t brs[VIDEO_CAP_BITRATES];
    uint32_t frs[VIDEO_CAP_FRAME_RATES];
    for (size_t i = 0; i < VIDEO_CAP_BITRATES; i++)
        brs[i] = cap.bitrates[i];
    for (size_t i = 0; i < VIDEO_CAP_FRAME_RATES; i++)
        frs[i] = cap.frame_rates[i] & 0xFFFF;
    uint32_t lo, hi;
    span(brs, VIDEO_CAP_BITRATES, &lo, &hi);
    failed |= jso_add_string_from_int(answer, "min_br", lo);
    failed |= jso_add_string_from_int(answer, "max_br", hi);
    span(frs, VIDEO_CAP_FRAME_RATES, &lo, &hi);
    failed |= jso_add_string_from_int(answer, "min_fr", lo);
    failed |= jso_add_string_from_int(answer, "max_fr", hi);
    return failed ? DS_ERR_INTERNAL : 0;
}

int main_conf_get(ds_request *, json_object *answer) { return conf_answer(VIDEO_CAP_MAIN_PATH, answer); }
int minor_conf_get(ds_request *, json_object *answer) { return conf_answer(VIDEO_CAP_MINOR_PATH, answer); }

// A minor stream moved from H.264 to H.265 can no longer be shared as H.264
// by itself: the automatic H.264 switch is marked as spent.
int video_pre_set_video_minor(ds_request *, int, const char *, json_object *value, int)
{
    // A write that does not mention the encode type passes through unchanged.
    const char *enc = value ? jso_obj_get_string_origin(value, "encode_type") : nullptr;
    if (!enc)
        return 0;
    VideoMinor m;
    // Fetches the stored record, which supplies the old encode type to compare with the requested
    // one. A short read refuses the write.
    if (ds_read(VIDEO_MINOR_PATH, &m, sizeof m) != static_cast<int>(sizeof m))
        return DS_ERR_INTERNAL;
    terminate(m.encode_type, sizeof m.encode_type);
    // The requested name is compared without regard to case because check_stream accepts it in any
    // case too.
    if (std::strcmp(m.encode_type, "H264") == 0 && strcasecmp(enc, "H265") == 0) {
        // Removing the key first makes the forced "1" win over a value sent in the same request.
        jso_obj_del(value, "socialshare_auto_h264");
        if (jso_add_string(value, "socialshare_auto_h264", "1") != 0)
            return DS_ERR_INTERNAL;
        VIDEO_LOG(1, "[VIDEO]\nvideo minor change H264 to H265, auto_h264 expire.\n");
    }
    return 0;
}

// Registers the hooks for "video" and "video_capability" as well, neither of which has an init
// here. A failed registration is logged and the return value stays 0.
int video_message_init()
{
    int failed = 0;
    failed |= ds_register_get_json_ex("video_capability", "capability", "main", capability_main_get, DS_ALLOW_DEFAULT);
    failed |= ds_register_get_json_ex("video_capability", "capability", "minor", capability_minor_get,
                                      DS_ALLOW_DEFAULT);
    failed |= ds_register_get_json_ex("video", "main_conf", "main_conf", main_conf_get, DS_ALLOW_DEFAULT);
    failed |= ds_register_get_json_ex("video", "minor_conf", "minor_conf", minor_conf_get, DS_ALLOW_DEFAULT);
    failed |= ds_register_pre_set_json_ex("video", "stream", "minor", video_pre_set_video_minor, DS_ALLOW_ROOT);
    if (failed)
        VIDEO_LOG(3, "[VIDEO]register hooks failed.");
    return 0;
}

int check_region(ds_bin_area *cand, const char *path)
{
    RoiRegion r;
    if (ds_read_from_blob(cand, path, &r, sizeof r) == 0)
        return 0;
    if (r.level > ROI_MAX_LEVEL)
        return DS_ERR_UNSUPPORTED;
    // The sums are computed as int, so two 16-bit values cannot wrap around. A region may touch
    // the edge: 6000 + 4000 = 10000 passes, 6000 + 5000 is refused.
    if (r.x_coor > ROI_SCALE || r.y_coor > ROI_SCALE || r.width > ROI_SCALE || r.height > ROI_SCALE ||
        r.x_coor + r.width > ROI_SCALE || r.y_coor + r.height > ROI_SCALE)
        return ROI_ERR_REGION;
    return 0;
}

} // namespace

extern "C" int video_parse_resolution(const char *text, uint32_t *width, uint32_t *height)
{
    if (!text || !width || !height)
        return -1;
    const char *star = std::strchr(text, '*');
    // Rules out a missing width or height, which strtoul would otherwise turn into 0.
    if (!star || star == text || star[1] == '\0')
        return -1;
    char *end = nullptr;
    unsigned long w = std::strtoul(text, &end, 10);
    // The number must end exactly at the asterisk, so "19a*10" fails here. The height must
    // likewise run to the end of the text, which refuses "1920*1080*2". The outputs are written
    // after the last test, so a failure leaves them as they were.
    if (end != star)
        return -1;
    unsigned long h = std::strtoul(star + 1, &end, 10);
    if (*end != '\0' || w > 0xFFFF || h > 0xFFFF)
        return -1;
    *width = static_cast<uint32_t>(w);
    *height = static_cast<uint32_t>(h);
    return 0;
}

// The minor stream is examined when the main one passed, so a request with errors in both reports
// the one for main.
extern "C" int video_check(ds_bin_area *candidate)
{
    VIDEO_LOG(1, "[VIDEO]Check start.");
    int r = check_main(candidate);
    if (r == 0)
        r = check_minor(candidate);
    VIDEO_LOG(1, "[VIDEO]Check end.");
    return r;
}

extern "C" int roi_check(ds_bin_area *candidate)
{
    // Lists the single checked entry of each stream; the first region refused supplies the code.
    for (const char *path : {"/ROI/main_roi_1", "/ROI/minor_roi_1", "/ROI/third_roi_1"}) {
        int r = check_region(candidate, path);
        if (r != 0)
            return r;
    }
    return 0;
}

extern "C" void video_models_register(void)
{
    const struct {
        const char *name;
        const ds_module_desc *desc;
    } list[] = {
        {"video", &k_video},
        {"video_capability", &k_video_capability},
        {"video_message", &k_video_message},
        {"ROI", &k_roi},
    };
    // A module that cannot be registered ends the process. The flush is needed because abort need
    // not write out buffered output.
    for (const auto &m : list) {
        if (!ds_register_module(m.name, m.desc)) {
            std::printf("ASSERT %s failed.\n", "NULL != module_node");
            std::fflush(stdout);
            std::abort();
        }
    }
}
