// The wire format of the event client's requests (see http_request.h).
#include "cloud/vorn_care/http_request.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cloud/vorn_care/http_common.h"
#include "core/sslapi/sslapi.h"
#include "platform/jso.h"

// Turns the cached device fields, the device token and the caller's event values into request
// text, and does no network work itself. Most builders write into a caller's fixed buffer and
// return the text length, so a caller must check for a negative result before sending. An event
// body is assembled from several calls in order: the JSON part, the image part's head, the image
// bytes, then the closing line. The summary is the exception on memory: it grows a heap buffer
// that the caller keeps between calls and releases at the end.
#define VC_SRC "http/http_common"

namespace {

vorn_care_dev_info g_dev;
vorn_care_token g_token;

// Indexed by the VC_REQ_ values, as is k_paths below, so a new type needs an entry at the same
// position in both tables.
const char *const k_names[VC_REQ_TYPE_COUNT] = {"storage", "event", "summary", "image", "alert", "transition",
                                                "video"};
const char *const k_paths[VC_REQ_TYPE_COUNT] = {
    "/storage/camera/storage", "/storage/camera/event",      "/storage/camera/summary", "/storage/camera/image",
    "/storage/camera/alert",   "/storage/camera/transition", "/storage/camera/video",
};
// The order matters beyond the names: the summary builder writes indexes 0 to 3 as objects and 4
// to 6 as arrays.
const char *const k_class_names[VC_SUMMARY_CLASSES] = {
    "motionAreaList",    "personFrameList",   "vehicleFrameList", "petFrameList",
    "crossFrameList",    "invasionFrameList", "ringFrameList",
};

// The boundary named for an event must match the one in the body pieces, which is why they all use
// VC_BOUNDARY.
const char *content_type(int type)
{
    switch (type) {
    case VC_REQ_EVENT:
        return "Content-Type: multipart/form-data; boundary=" VC_BOUNDARY "\r\n";
    case VC_REQ_IMAGE:
        return "Content-Type: image/jpeg\r\n";
    case VC_REQ_VIDEO:
        return "Content-Type: video/mp2t\r\n";
    default:
        return "Content-Type: application/json\r\n";
    }
}

// Adds the members that event and summary bodies share. The time arrives in seconds and leaves in
// milliseconds, so 1700000000 becomes 1700000000000; a null event id becomes an empty string.
void add_event_tail(json_object *o, const char *event_id, uint32_t event_type, int64_t event_time)
{
    char lt[VC_LOCAL_TIME_LEN + 1] = {};
    http_local_time_text(event_time, lt, sizeof lt);
    jso_add_string(o, "eventId", event_id ? event_id : "");
    jso_add_string(o, "eventLocalTime", lt);
    jso_add_int(o, "eventTime", event_time * 1000);
    jso_add_int(o, "eventType", event_type);
    jso_add_string(o, "deviceId", g_dev.dev_id);
    jso_add_string(o, "deviceModel", g_dev.device_model);
    jso_add_string(o, "deviceToken", g_token.token);
    jso_add_string(o, "cloudSource", VC_CLOUD_SOURCE);
}

} // namespace

// Hands out the live object, not a copy: a field changed through this pointer appears in the next
// text built.
extern "C" vorn_care_dev_info *vorn_care_dev(void) { return &g_dev; }
extern "C" vorn_care_token *vorn_care_dev_token(void) { return &g_token; }

extern "C" const char *vc_req_name(int type)
{
    return type >= 0 && type < VC_REQ_TYPE_COUNT ? k_names[type] : "unknown";
}

extern "C" const char *vc_summary_class_name(int idx)
{
    return idx >= 0 && idx < VC_SUMMARY_CLASSES ? k_class_names[idx] : "";
}

extern "C" int vc_mac_digest(const char *mac, char out[17])
{
    if (!mac || !out)
        return -1;
    // Cleared before the empty check, so an empty MAC returns -1 and still leaves a valid empty
    // string.
    out[0] = '\0';
    if (!mac[0])
        return -1;
    mbedtls_md5_context c;
    unsigned char d[16];
    ztssl_md5_start(&c);
    mbedtls_md5_update_ret(&c, reinterpret_cast<const unsigned char *>(mac), std::strlen(mac));
    mbedtls_md5_finish_ret(&c, d);
    mbedtls_md5_free(&c);
    // Eight digest bytes give 16 digits. Each call writes two digits and a terminator that the
    // next call overwrites; the last, at i = 7, puts it in out[16].
    for (int i = 0; i < 8; i++)
        std::snprintf(out + 2 * i, 3, "%02X", d[i]);
    return 0;
}

// Builds the complete request head, blank line included, and returns its length without the
// terminator. Fails with VC_ERR_ARG for bad arguments, -1 for an unknown type, VC_ERR_MISSING for
// an absent X-token and -2 when the buffer is too small.
extern "C" int http_build_header(int type, const char *host, const char *xtoken, uint32_t event_type,
                                 int64_t event_time, int64_t tid, int content_length, char *buf, int size)
{
    // A negative size would turn into a huge size_t in the final snprintf. Zero passes here and
    // ends as -2.
    if (!host || !buf || size < 0)
        return VC_ERR_ARG;
    if (type > VC_REQ_VIDEO || type < 0) {
        VC_LOG(CLOUD_LOG_ERROR, "known request type:%d\n", type);
        return -1;
    }
    // Storage and event requests, the two types below VC_REQ_SUMMARY, go out without an X-token;
    // the later types need one.
    if (type >= VC_REQ_SUMMARY && (!xtoken || !xtoken[0]))
        return VC_ERR_MISSING;
    // Each optional line starts empty and carries its own line break, so an unused one vanishes
    // from the head without leaving a blank line, which would end the head early. The sizes leave
    // room for the longest field: a 64-character token makes 9 + 64 + 2 = 75 characters of the 96.
    char len_line[40] = "", x_token[96] = "", x_time[48] = "", x_local[48] = "", x_res[48] = "", x_type[40] = "",
         x_source[32] = "", x_region[96] = "", ctid[160] = "";
    const char *chunked = "";
    if (content_length > 0)
        std::snprintf(len_line, sizeof len_line, "Content-Length: %d\r\n", content_length);
    if (type >= VC_REQ_SUMMARY)
        std::snprintf(x_token, sizeof x_token, "X-token: %s\r\n", xtoken);
    if (type == VC_REQ_IMAGE || type == VC_REQ_VIDEO) {
        char lt[VC_LOCAL_TIME_LEN + 1] = {};
        http_local_time_text(event_time, lt, sizeof lt);
        std::snprintf(x_time, sizeof x_time, "X-time: %lld\r\n", static_cast<long long>(event_time) * 1000);
        std::snprintf(x_local, sizeof x_local, "X-local-time: %s\r\n", lt);
        // An image is labelled with the minor resolution, a video with the main one.
        std::snprintf(x_res, sizeof x_res, "X-resolution: %s\r\n",
                      type == VC_REQ_IMAGE ? g_dev.minor_resolution : g_dev.main_resolution);
        std::snprintf(x_type, sizeof x_type, "X-event-type: %d\r\n", static_cast<int>(event_type));
        std::snprintf(x_source, sizeof x_source, "X-source: %s\r\n", "local");
        std::snprintf(x_region, sizeof x_region, "X-region: %s\r\n", g_dev.zone_id);
        chunked = "Transfer-Encoding: chunked\r\n";
    }
    // A tid below 1 means no ctid line.
    if (tid >= 1)
        std::snprintf(ctid, sizeof ctid, "ctid: %s_%s_%lld\r\n", g_dev.account_id, g_dev.mac_digest,
                      static_cast<long long>(tid));
    // The arguments follow the order of the format's placeholders, so a new header line needs its
    // place in both.
    int n = std::snprintf(buf, static_cast<size_t>(size),
                          "POST %s HTTP/1.1\r\nHost:%s\r\n%s%sUser-Agent: RIZIZ.AVOVADUV\r\n%sConnection: "
                          "Keep-Alive\r\n%s%s%s%s%s%s%s%s\r\n",
                          k_paths[type], host, content_type(type), len_line, x_token, x_time, x_local, x_res, x_type,
                          x_source, x_region, ctid, chunked);
    // snprintf returns the length the full text would need, so n equal to size already means a cut
    // text: a 1024-byte buffer holds at most 1023 characters.
    if (n < 0 || n >= size) {
        VC_LOG(CLOUD_LOG_ERROR, "http header buf not enough\n");
        return -2;
    }
    return n;
}

// Returns the body length, 0 when there is no JSON to send (image, video, an unknown type or
// failed serialising), or -1 for a bad buffer, a failed allocation or a text that does not fit.
// When it returns 0 the buffer is left untouched, so its content must not be used.
extern "C" int http_build_json_data(int type, const char *event_id, uint32_t event_type, int64_t event_time,
                                    char *buf, int size)
{
    if (!buf || size < 1)
        return -1;
    if (type == VC_REQ_IMAGE || type == VC_REQ_VIDEO)
        return 0;
    if (type < 0 || type > VC_REQ_VIDEO) {
        VC_LOG(CLOUD_LOG_ERROR, "unknown request type:%d\n", type);
        return 0;
    }
    JsoPtr o(jso_new_obj());
    if (!o) {
        VC_LOG(CLOUD_LOG_ERROR, "jso new obj failed\n");
        return -1;
    }
    char lt[VC_LOCAL_TIME_LEN + 1] = {};
    http_local_time_text(event_time, lt, sizeof lt);
    switch (type) {
    case VC_REQ_EVENT:
        jso_add_string(o.get(), "alias", g_dev.dev_alias);
        jso_add_string(o.get(), "resolution", g_dev.minor_resolution);
        jso_add_string(o.get(), "region", g_dev.zone_id);
        jso_add_string(o.get(), "source", "local");
        add_event_tail(o.get(), event_id, event_type, event_time);
        break;
    case VC_REQ_SUMMARY:
        add_event_tail(o.get(), event_id, event_type, event_time);
        break;
    // Carries only the device's identity; the event arguments are ignored.
    case VC_REQ_STORAGE:
        jso_add_string(o.get(), "deviceId", g_dev.dev_id);
        jso_add_string(o.get(), "deviceModel", g_dev.device_model);
        jso_add_string(o.get(), "deviceToken", g_token.token);
        jso_add_string(o.get(), "cloudSource", VC_CLOUD_SOURCE);
        break;
    default:   // alert, transition
        jso_add_int(o.get(), "eventTime", event_time * 1000);
        jso_add_int(o.get(), "eventType", event_type);
        jso_add_string(o.get(), "eventLocalTime", lt);
        jso_add_string(o.get(), "region", g_dev.zone_id);
        jso_add_string(o.get(), "source", "local");
        break;
    }
    // The text belongs to the JSON object and lasts only while it does, so it is copied into buf
    // before the function returns. NOSLASHESCAPE keeps "/" from being written as "\/".
    const char *text = json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    if (!text) {
        VC_LOG(CLOUD_LOG_ERROR, "build json req failed\n");
        return 0;
    }
    int n;
    // An event wraps its JSON as the first multipart part. The closing line break lets the image
    // part's head start directly with its boundary.
    if (type == VC_REQ_EVENT)
        n = std::snprintf(buf, static_cast<size_t>(size),
                          "--%s\r\nContent-Disposition: form-data; name=\"meta-data\"\r\nContent-Type: "
                          "application/json\r\nContent-Transfer-Encoding: 8bit\r\n\r\n%s\r\n",
                          VC_BOUNDARY, text);
    else
        n = std::snprintf(buf, static_cast<size_t>(size), "%s", text);
    if (n < 0 || n >= size) {
        VC_LOG(CLOUD_LOG_ERROR, "request type:%d, buffer not enough\n", type);
        return -1;
    }
    return n;
}

extern "C" int vc_event_image_head(char *buf, int size)
{
    int n = std::snprintf(buf, static_cast<size_t>(size),
                          "--%s\r\nContent-Disposition: form-data; name=\"image\";filename=\"image\"\r\nContent-Type: "
                          "image/jpeg\r\nContent-Transfer-Encoding: binary\r\n\r\n",
                          VC_BOUNDARY);
    return n < size ? n : -1;
}

extern "C" int vc_event_tail(char *buf, int size)
{
    // The leading line break separates the boundary from the image bytes, which bring none of
    // their own. The text has 21 characters, so the buffer needs at least 22 bytes.
    int n = std::snprintf(buf, static_cast<size_t>(size), "\r\n--%s--", VC_BOUNDARY);
    return n < size ? n : -1;
}

// Returns the text length, or -1 with the previous content of out still in place. out must start
// zeroed or come from an earlier call, because its pointer goes to realloc.
extern "C" int summary_http_build_json_data(const char *event_id, uint32_t event_type, int64_t event_time,
                                            vc_summary_buf *out, const vc_summary_lists *lists)
{
    if (!event_id || !out || !lists) {
        VC_LOG(CLOUD_LOG_ERROR, "in summary http build json data !summary_json || !event_id!\n");
        return -1;
    }
    JsoPtr o(jso_new_obj());
    if (!o) {
        VC_LOG(CLOUD_LOG_ERROR, "jso new obj failed\n");
        return -1;
    }
    add_event_tail(o.get(), event_id, event_type, event_time);
    JsoPtr info(jso_new_obj());
    if (!info) {
        VC_LOG(CLOUD_LOG_ERROR, "jso new obj_summary failed\n");
        return -1;
    }
    char key[16];
    for (int c = 0; c < VC_SUMMARY_CLASSES; c++) {
        const vc_summary_class &k = lists->cls[c];
        // An unsupported class is left out altogether, while a supported one without items still
        // appears as an empty object or array.
        if (!k.supported)
            continue;
        // Limits the count to the size of the items array, so a larger count, say 200, reads 180
        // entries and not past the end.
        uint32_t count = k.count > (uint32_t)VC_SUMMARY_ITEMS ? (uint32_t)VC_SUMMARY_ITEMS : k.count;
        if (c < 4) {
            json_object *sub = jso_new_obj();
            if (!sub) {
                VC_LOG(CLOUD_LOG_ERROR, "jso new obj_subtype[%d] failed\n", c);
                return -1;
            }
            for (uint32_t i = 0; i < count; i++) {
                // A negative start marks an entry to skip.
                if (k.items[i].start < 0)
                    continue;
                std::snprintf(key, sizeof key, "%d", k.items[i].start);
                // The key is the start; motion pairs it with the item's value, the other three
                // with its end. A person item with start 12 and end 20 gives key "12" with 20.
                jso_add_string_from_int(sub, key, c == 0 ? k.items[i].value : k.items[i].end);
            }
            // Until this hand-over sub is a bare pointer, so a return added above it in the loop
            // would leak the object.
            jso_add_obj(info.get(), k_class_names[c], sub);
        } else {
            json_object *arr = jso_new_array();
            if (!arr) {
                VC_LOG(CLOUD_LOG_ERROR, "jso new obj_subarray[%d] failed\n", c);
                return -1;
            }
            for (uint32_t i = 0; i < count; i++) {
                if (k.items[i].start < 0)
                    continue;
                std::snprintf(key, sizeof key, "%d", k.items[i].start);
                // These classes keep only the start, as text: an item starting at 12 adds "12".
                jso_array_add(arr, json_object_new_string(key));
            }
            jso_add_obj(info.get(), k_class_names[c], arr);
        }
    }
    const char *info_text = json_object_to_json_string_ext(info.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    if (!info_text) {
        VC_LOG(CLOUD_LOG_ERROR, "build json req failed\n");
        return -1;
    }
    // The lists travel as a string holding JSON, not as a nested object, so their quotes are
    // escaped in the outer text and a reader has to parse twice.
    jso_add_string(o.get(), "videoInfo", info_text);
    const char *text = json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    if (!text) {
        VC_LOG(CLOUD_LOG_ERROR, "build json req failed\n");
        return -1;
    }
    int len = static_cast<int>(std::strlen(text));
    // The extra byte is the terminator. Capacity grows in steps of 3600 and does not shrink
    // between calls: from 0, a text of 4000 characters needs 4001 bytes and gets 7200.
    if (!out->text || len + 1 > out->capacity) {
        int cap = out->capacity;
        while (len + 1 > cap)
            cap += VC_SUMMARY_STEP;
        // The result goes to a separate pointer because a failed realloc leaves the old block
        // allocated; out then still owns it.
        char *p = static_cast<char *>(std::realloc(out->text, static_cast<size_t>(cap)));
        if (!p) {
            VC_LOG(CLOUD_LOG_ERROR, out->text ? "summary_buf realloc failed" : "summary_buf NULL, malloc failed");
            return -1;
        }
        out->text = p;
        out->capacity = cap;
        VC_LOG(CLOUD_LOG_TRACE, "summary_json_data_buf_alloc success, buf_len: %d\n", cap);
    }
    std::memcpy(out->text, text, static_cast<size_t>(len) + 1);
    return len;
}

extern "C" void vc_summary_buf_free(vc_summary_buf *b)
{
    if (!b)
        return;
    std::free(b->text);
    // Clearing both fields lets the buffer be filled again or freed a second time without harm.
    b->text = nullptr;
    b->capacity = 0;
}
