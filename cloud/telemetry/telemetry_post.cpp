// The upload side of the module "telemetry": four request types to the
// cloud's data service over HTTPS on port 443 (access key, strategy, record
// upload, statistics upload), each but the first signed with the access
// secret; the reply reader and its error table; randomised, doubling
// retries; the key and strategy renewal timers and the two upload timers.
// Event loop only.
//
// Neither the access key, the secret, the string to sign, the signature
// nor a header or reply that carries them is ever logged.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cloud/cloud_service_models.h"
#include "cloud/cloud_models.h"
#include "cloud/http_head.h"
#include "cloud/telemetry/telemetry.h"
#include "cloud/vorn_care/http_request.h"
#include "core/conn/tcp_connection.h"
#include "core/models/models.h"
#include "core/models/shared_sections.h"
#include "core/sslapi/sslapi.h"
#include "platform/inet.h"
#include "platform/jso.h"

namespace {

// Indexed by request type: 0 asks for the access key, 1 for the strategy, 2 uploads records and 3
// uploads statistics. Types 2 and 3 share a path and differ in the body that build_post_body
// makes. The same string goes into the request line and into the text that is signed, so the two
// stay in step.
const char *const k_paths[4] = {
    "/api/v2/data/device/getAccessKey",
    "/api/v2/data/device/strategy/getDataCollectStrategy",
    "/api/v2/data/device/uploadBasicData",
    "/api/v2/data/device/uploadBasicData",
};
// Upper bounds for the serialised body, by request type. The test in post_connect_success is
// "length >= bound", so the longest body accepted is 1023 bytes for types 0 and 1 and 65535 bytes
// for types 2 and 3.
const uint32_t k_body_size[4] = {1024, 1024, 65536, 65536};

// State of one request type. It is created on first use by telemetry_handle_post_request and kept,
// connection included, across attempts until telemetry_post_stop frees it. Both the connection and
// the retry timer hold a pointer to it, so it must outlive them.
struct PostRequest {
    // Set when the reply was dealt with, and read and cleared by telemetry_request_close. Zero at
    // close time means the attempt failed and a retry is due.
    uint32_t completed;
    // Seconds waited before the last retry; the next failure in a row doubles it.
    int32_t delay;
    // Failed attempts in a row, set back to 0 on success or once the retry limit is passed.
    int32_t failures;
    // Timer id, or -1 when none is pending. It serves both the backoff after a failure and the
    // planned renewal of the key or strategy.
    int32_t retry_timer;
    tcp_connection *conn;
    uint32_t type;
    // What the body in flight carries of its buffer.
    uint32_t sent;
    // Number of complete lines in the body being sent. It is handed back with the byte count when
    // the upload is accepted.
    uint32_t lines;
    // The buffer's drop counter as it stood when the body was built, passed along when the sent
    // lines are released.
    uint64_t dropped;
    // The reply as read so far.
    char reply[2 * TELEMETRY_REPLY_MAX + 1];
    uint32_t reply_len;
};

// Module state shared by the four request types. telemetry_post_start clears it with memset, so it
// has to stay a plain struct with no members that need constructors.
struct PostContext {
    // Copy of the enabled flag from the basic settings, refreshed at the start of each
    // telemetry_handle_post_request call.
    uint32_t posting;
    // Seconds between uploads, used for both upload timers.
    uint32_t post_interval;
    int32_t upload_timer;
    int32_t stats_timer;
    char host[129];
    char strategy_id[129];
    char access_key[129];
    char access_secret[129];
    // One slot per request type, null until that type is first requested.
    PostRequest *req[4];
    char device_id[65];
    char hw_id[65];
    // Twelve upper-case hex digits without separators, plus the terminator.
    char mac[13];
    char oem_id[65];
    char hw_version[65];
    char fw_version[65];
    char model[65];
    char account_id[33];
    // 1 when the Ethernet flag is set, otherwise 2 when the wireless flag is set, and 0 when
    // neither is known.
    int net_type;
    char mac_digest[17];
};

// The timer ids need a start value of -1 because del_timer takes 0 for a live id. With plain zero
// initialisation, the first stop would try to delete timer 0.
PostContext g_p = [] {
    PostContext p{};
    p.upload_timer = p.stats_timer = -1;
    return p;
}();

// Copies text from a field that may lack a terminator: the source is read for at most in_max
// bytes, and the result is cut to size - 1 characters and terminated. With size 4, "abcdef"
// becomes "abc". The size must be at least 1.
void copy_text(char *out, size_t size, const char *in, size_t in_max)
{
    size_t n = strnlen(in, in_max);
    if (n >= size)
        n = size - 1;
    std::memcpy(out, in, n);
    out[n] = '\0';
}

// Cancels the timer if one is pending and marks the id as unused, so calling it twice in a row
// does no harm.
void del_timer(int32_t *id)
{
    if (*id >= 0)
        inet_del_timer(*id);
    *id = -1;
}

void free_request(PostRequest *r)
{
    if (!r)
        return;
    // The timer goes first because its callback argument is r; a timer left running would fire on
    // freed memory. The caller still has to clear its own pointer, as telemetry_post_stop does.
    del_timer(&r->retry_timer);
    if (r->conn)
        ztssl_conn_free(r->conn);
    std::free(r);
}

void upload_data_timer(void *)
{
    // The timer has just fired, so its id is dropped before anything else; otherwise a later
    // set_upload_data_timer would delete an id that is no longer ours. The success branch in
    // telemetry_reply_handle sets the next one.
    g_p.upload_timer = -1;
    telemetry_handle_post_request(2);
}

void upload_vorncare_data_timer(void *)
{
    g_p.stats_timer = -1;
    // A statistics upload is started only when the buffer holds something, unlike the record
    // upload above, which is sent even when there are no lines.
    if (telemetry_collect_ctx()->stats_len > 0) {
        TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]ready to upload vorncare collection.");
        telemetry_handle_post_request(3);
    } else {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]not vorncare data need to upload.");
    }
}

// Runs a request again, whether after a failure or because the key or strategy is due for renewal.
// The id is cleared first, since telemetry_request_close may arm a new timer in the same slot
// during this attempt.
void retry_timer_cb(void *arg)
{
    PostRequest *r = static_cast<PostRequest *>(arg);
    r->retry_timer = -1;
    telemetry_handle_post_request(r->type);
}

// Replaces a pending retry, so a request has one timer at most. A delay of 0 is raised to one
// second.
void arm_retry(PostRequest *r, uint32_t seconds)
{
    del_timer(&r->retry_timer);
    r->retry_timer = inet_add_timer(retry_timer_cb, r, seconds ? seconds : 1, 1);
}

void arm_both_upload_timers()
{
    set_upload_data_timer(g_p.post_interval);
    set_upload_vorncare_data_timer(g_p.post_interval);
}

// Fills the identity fields that go into the bodies. A section whose read does not return its full
// size is skipped, which leaves its fields as telemetry_post_start cleared them, and loading goes
// on with the next section.
void load_identity()
{
    ZtManageInfo zi{};
    if (ds_read(ZT_MANAGE_INFO_PATH, &zi, sizeof zi) == static_cast<int>(sizeof zi)) {
        copy_text(g_p.device_id, sizeof g_p.device_id, zi.dev_id, sizeof zi.dev_id);
        copy_text(g_p.hw_id, sizeof g_p.hw_id, zi.hw_id, sizeof zi.hw_id);
        copy_text(g_p.oem_id, sizeof g_p.oem_id, zi.oem_id, sizeof zi.oem_id);
        std::snprintf(g_p.mac, sizeof g_p.mac, "%02X%02X%02X%02X%02X%02X", zi.mac[0], zi.mac[1], zi.mac[2],
                      zi.mac[3], zi.mac[4], zi.mac[5]);
    }
    DeviceBasicInfo bi{};
    if (ds_read("/device_info/basic_info", &bi, sizeof bi) == static_cast<int>(sizeof bi)) {
        copy_text(g_p.hw_version, sizeof g_p.hw_version, bi.hw_version, sizeof bi.hw_version);
        copy_text(g_p.fw_version, sizeof g_p.fw_version, bi.sw_version, sizeof bi.sw_version);
        copy_text(g_p.model, sizeof g_p.model, bi.device_model, sizeof bi.device_model);
    }
    PhyStatus ps{};
    if (ds_read(PHY_STATUS_PATH, &ps, sizeof ps) == static_cast<int>(sizeof ps)) {
        // Ethernet wins when both links are flagged as up.
        if (ps.ether)
            g_p.net_type = 1;
        else if (ps.wlan)
            g_p.net_type = 2;
    }
    // Has to come after the MAC text is formatted above, because the digest is taken from that
    // text.
    vc_mac_digest(g_p.mac, g_p.mac_digest);
    CloudBind cb{};
    if (ds_read(CLOUD_BIND_PATH, &cb, sizeof cb) == static_cast<int>(sizeof cb))
        copy_text(g_p.account_id, sizeof g_p.account_id, cb.account_id, sizeof cb.account_id);
}

// Splits at `sep`, keeping empty fields.
std::vector<std::string> split(const std::string &s, char sep)
{
    // The result has at least one element, even for empty input, so callers may read field 0
    // without a check. For example "5,,7" gives "5", "" and "7"; keeping the empty one holds later
    // fields at their table positions.
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        if (p == std::string::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, p - start));
        start = p + 1;
    }
}

// Turns a text field into the JSON type that the table asks for. Empty or non-numeric text gives 0
// for the numeric types, because the conversion functions return 0 when there is nothing to
// convert. Types not listed here are written as strings.
void add_typed(json_object *obj, const char *key, const std::string &v, int type)
{
    switch (type) {
    case TV_I8:
    case TV_I16:
    case TV_I32:
        jso_add_int(obj, key, static_cast<int32_t>(std::strtol(v.c_str(), nullptr, 10)));
        break;
    case TV_I64:
        json_object_object_add(obj, key, json_object_new_int64(std::strtoll(v.c_str(), nullptr, 10)));
        break;
    case TV_DOUBLE:
        json_object_object_add(obj, key, json_object_new_double(std::strtod(v.c_str(), nullptr)));
        break;
    default:
        jso_add_string(obj, key, v.c_str());
    }
}

// Calls fn with the comma-separated fields of each complete line of the
// buffer; *sent is the length of the lines taken, *lines their number.
template <typename Fn>
void for_each_line(const char *data, size_t len, uint32_t *sent, uint32_t *lines, Fn fn)
{
    // Works on a private copy, so the buffer itself is left as it was until the upload has been
    // accepted.
    std::string buf(data, len);
    size_t pos = 0;
    *sent = 0;
    *lines = 0;
    while (pos < buf.size()) {
        size_t nl = buf.find('\n', pos);
        if (nl == std::string::npos)
            break;
        fn(split(buf.substr(pos, nl - pos), ','));
        pos = nl + 1;
        *sent = static_cast<uint32_t>(pos);
        (*lines)++;
    }
}

// Builds the event list from the record buffer. Field 0 is a number sent as "me_on"; the fields
// after it follow the static table and then the dynamic table in order, so the writer of the lines
// must use the same order.
json_object *record_items(uint32_t *sent, uint32_t *lines)
{
    telemetry_collect_state *c = telemetry_collect_ctx();
    json_object *el = jso_new_array();
    for_each_line(c->records, c->record_len, sent, lines, [&](const std::vector<std::string> &f) {
        json_object *o = jso_new_obj();
        json_object_object_add(o, "me_on", json_object_new_int64(std::strtoll(f[0].c_str(), nullptr, 10)));
        // The index runs on through both loops: the first dynamic field sits at 1 +
        // TELEMETRY_STATIC_ITEMS. A line that is too short still yields every key, with 0 or an
        // empty string for the missing fields.
        size_t i = 1;
        const telemetry_static_item *st = telemetry_static_table();
        for (int k = 0; k < TELEMETRY_STATIC_ITEMS; k++, i++) {
            std::string v = i < f.size() ? f[i] : "";
            int fmt = st[k].format;
            if (fmt == TV_I32 || fmt == TV_I64 || fmt == TV_DOUBLE) {
                add_typed(o, st[k].key, v, fmt);
            } else {
                // A comma inside a text value would have split the field, so '$' stands for it in
                // the buffer and is turned back here. "a$b" is sent as "a,b".
                for (char &ch : v)
                    if (ch == '$')
                        ch = ',';
                jso_add_string(o, st[k].key, v.c_str());
            }
        }
        const telemetry_dynamic_item *dy = telemetry_dynamic_table();
        for (int k = 0; k < TELEMETRY_DYNAMIC_ITEMS; k++, i++)
            add_typed(o, dy[k].key, i < f.size() ? f[i] : "", dy[k].type);
        jso_array_add(el, o);
    });
    return el;
}

// Name and width of one statistics field. Type 4 is written as a 64-bit integer and other values
// as a 32-bit one.
struct StatField {
    const char *name;
    int type;
};
// The position in the table is the position in the comma-separated line. The first two entries
// hold places only: stats_items handles fields 0 and 1 itself and starts using the table at index
// 2.
const StatField k_common_fields[] = {{"eid", 3}, {"ct", 4}, {"tid", 4}, {"res", 3}, {"ctc", 3},
                                     {"et", 3},  {"hsc", 3}, {"csc", 3}, {"tfr", 3}};
const StatField k_video_fields[] = {{"eid", 3}, {"ct", 4}, {"tid", 4}, {"nip_ctc", 3}, {"nip_tfr", 3},
                                    {"ctc", 3}, {"tfr", 3}, {"st", 4}, {"et", 3},      {"vst", 4},
                                    {"vet", 4}, {"du", 3},  {"ds", 3}, {"er", 3}};

// Builds the event list from the statistics buffer. Field 0 is the event number and picks the
// table; number 6 uses the longer one and puts part of its fields in a nested "vi" object.
json_object *stats_items(uint32_t *sent, uint32_t *lines)
{
    telemetry_collect_state *c = telemetry_collect_ctx();
    json_object *el = jso_new_array();
    for_each_line(c->stats, c->stats_len, sent, lines, [&](const std::vector<std::string> &f) {
        json_object *o = jso_new_obj();
        json_object *ep = jso_new_obj();
        jso_add_obj(o, "ep", ep);
        // The name sent is one higher than the number stored: 0 becomes "tc_1" and 6 becomes
        // "tc_7".
        int n = static_cast<int>(std::strtol(f[0].c_str(), nullptr, 10));
        char eid[24];
        std::snprintf(eid, sizeof eid, "tc_%d", n + 1);
        jso_add_string(o, "eid", eid);
        if (f.size() > 1)
            json_object_object_add(o, "ct", json_object_new_int64(std::strtoll(f[1].c_str(), nullptr, 10)));
        bool video = n == 6;
        const StatField *tab = video ? k_video_fields : k_common_fields;
        // These counts must match the lengths of the two tables above, as they bound the index
        // into them.
        size_t count = video ? 14 : 9;
        json_object *vi = nullptr;
        if (video) {
            vi = jso_new_obj();
            jso_add_obj(ep, "vi", vi);
        }
        // Extra fields beyond the table are ignored and empty ones are left out, so here an absent
        // key differs from a 0. This is unlike record_items, which fills in missing fields.
        for (size_t i = 2; i < f.size() && i < count; i++) {
            if (f[i].empty())
                continue;
            // For the longer table, index 7 ("st") is where the nested object begins. Indexes 2 to
            // 6 go straight into "ep", as do all fields of the shorter table.
            json_object *dst = video && i >= 7 ? vi : ep;
            if (tab[i].type == 4)
                json_object_object_add(dst, tab[i].name, json_object_new_int64(std::strtoll(f[i].c_str(), nullptr, 10)));
            else
                jso_add_int(dst, tab[i].name, static_cast<int32_t>(std::strtol(f[i].c_str(), nullptr, 10)));
        }
        jso_array_add(el, o);
    });
    return el;
}

// Writes the request line and headers and returns their length, or -1 when signing fails or the
// text does not fit. The body passed in must be the exact text sent afterwards, since the
// signature covers its digest.
int build_post_header(uint32_t type, const char *body, int body_len, char *out, size_t size)
{
    const char *path = k_paths[type];
    int n;
    // The key request goes out unsigned because there may be no secret yet to sign with.
    if (type == 0) {
        n = std::snprintf(out, size,
                          "POST https://%s%s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
                          "Content-Length: %d\r\n\r\n",
                          g_p.host, path, g_p.host, body_len);
    } else {
        char sig[512];
        if (post_add_signature(body, path, static_cast<uint32_t>(std::time(nullptr)), g_p.access_key,
                               g_p.access_secret, sig, sizeof sig) != 0) {
            TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]make signature error");
            return -1;
        }
        n = std::snprintf(out, size,
                          "POST https://%s%s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n%s\r\n"
                          "Content-Length: %d\r\n\r\n",
                          g_p.host, path, g_p.host, sig, body_len);
        // The local copy of the signed header is cleared once it is in the output; the caller
        // clears the output after sending.
        std::memset(sig, 0, sizeof sig);
    }
    // snprintf returns the length it would have needed, so a value at or above the size means the
    // header was cut off and must not be sent.
    if (n < 0 || static_cast<size_t>(n) >= size)
        return -1;
    return n;
}

// The request was given to tcp_connection_new as user data, which is how the three connection
// callbacks find their state.
PostRequest *request_of(tcp_connection *c)
{
    return c ? static_cast<PostRequest *>(c->user) : nullptr;
}

int post_connect_close(tcp_connection *c);

// Runs when the connection is up: builds the body, signs it and sends header and body. Building
// this late means an upload carries the lines present now, and a retry builds and signs afresh.
// Each failure after the request is found goes through post_connect_close, which schedules the
// retry.
int post_connect_success(tcp_connection *c)
{
    TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]post_connect_success");
    PostRequest *r = request_of(c);
    if (!r)
        return -1;
    r->reply_len = 0;
    json_object *body = build_post_body(r->type, &r->sent, &r->lines, &r->dropped);
    if (!body) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]build_post_json failed");
        post_connect_close(c);
        return -1;
    }
    // The text belongs to the JSON object, so the object may be released only after the last use
    // of the text, which is the send below.
    const char *text = json_object_to_json_string_ext(body, JSON_C_TO_STRING_PLAIN);
    int len = static_cast<int>(std::strlen(text));
    if (static_cast<uint32_t>(len) >= k_body_size[r->type]) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]Not enough buffer, len=%d > %d", len,
                      static_cast<int>(k_body_size[r->type]));
        json_object_put(body);
        post_connect_close(c);
        return -1;
    }
    char head[1024];
    int hl = build_post_header(r->type, text, len, head, sizeof head);
    if (hl < 0) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]build_post_header failed");
        json_object_put(body);
        post_connect_close(c);
        return -1;
    }
    // The body is sent only if the whole header went out; a short write of either counts as
    // failure.
    bool ok = ztssl_conn_send(c, head, hl) == hl && ztssl_conn_send(c, text, len) == len;
    std::memset(head, 0, sizeof head);
    json_object_put(body);
    if (!ok) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]failed to send http msg.\n");
        post_connect_close(c);
        return -1;
    }
    TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]send alarm msg successfully.\n");
    return 0;
}

// Reads the reply, with one further read if the body is incomplete, and acts on it. It then closes
// the connection, which also decides on a retry.
int post_receive_handle(tcp_connection *c)
{
    TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]post_recv_handle");
    PostRequest *r = request_of(c);
    if (!r)
        return -1;
    // At most TELEMETRY_REPLY_MAX bytes per read and two reads at most, so the buffer of twice
    // that size plus one has room for both and the terminator.
    int n = ztssl_conn_recv(c, r->reply, TELEMETRY_REPLY_MAX);
    if (n <= 0) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]validate failed to recv server response.\n");
        post_connect_close(c);
        return -1;
    }
    r->reply_len = static_cast<uint32_t>(n);
    r->reply[r->reply_len] = '\0';
    const char *body = nullptr;
    uint32_t body_len = 0;
    int rc = telemetry_reply_check(r->reply, r->reply_len, &body, &body_len);
    // Result 1 means the headers are fine but the body is shorter than Content-Length. The second
    // read is appended and the whole reply checked again, which also resets body and body_len to
    // cover both parts.
    if (rc == 1) {
        TELEMETRY_LOG(LOG_LEVEL_WARN, "[telemetry]Body_len %d is not equal to content length. try to read again",
                      static_cast<int>(body_len));
        int m = ztssl_conn_recv(c, r->reply + r->reply_len, TELEMETRY_REPLY_MAX);
        if (m <= 0) {
            TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]Try to read http body again error.");
            rc = -1;
        } else {
            r->reply_len += static_cast<uint32_t>(m);
            r->reply[r->reply_len] = '\0';
            rc = telemetry_reply_check(r->reply, r->reply_len, &body, &body_len);
            if (rc == 1) {
                TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]Body_len is not equal to content length again.quit.");
                rc = -1;
            }
        }
    }
    if (rc != 0) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]validate failed to recv server response.\n");
    } else {
        TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]pRequest->request_type %d", static_cast<int>(r->type));
        // Must come before the wipe below, as body points into the reply buffer, and before the
        // close, which looks at the completed flag. A return of 0 leaves the flag clear, and the
        // close then counts a failure.
        if (telemetry_reply_handle(r->type, body, body_len))
            r->completed = 1;
    }
    std::memset(r->reply, 0, sizeof r->reply);   // a key reply holds the secret
    r->reply_len = 0;
    post_connect_close(c);
    return 0;
}

// Close callback of the connection, also called directly by the other two callbacks when they
// finish or fail. It leads to telemetry_request_close, where the retry is decided.
int post_connect_close(tcp_connection *c)
{
    TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]post_connect_close");
    PostRequest *r = request_of(c);
    if (!c || !r) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]ptr is NULL\n");
        return -1;
    }
    return telemetry_request_close(r->type);
}

int failed_reply(int code)
{
    (void)code;
    return 0;
}

// Acts on a non-zero error code. Returning 1 marks the request as completed, so no backoff retry
// follows; returning 0 lets telemetry_request_close count a failure and try again.
int handle_error_code(uint32_t type, int code)
{
    switch (code) {
    case -20000:
    case -29004:
        TELEMETRY_LOG(LOG_LEVEL_WARN, "[telemetry]no strategy, use default strategy");
        // These answers still start the upload timers, with the interval already in use, so
        // uploads go on without a new strategy.
        arm_both_upload_timers();
        return 1;
    case -10301:
    case -10303:
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]singature calculate error");
        return 0;
    case -10304:
        TELEMETRY_LOG(LOG_LEVEL_WARN, "[telemetry]access_key overdue");
        if (type == 0 && g_p.req[0]) {
            // The key request's own connection closes after this answer: its
            // next run is a second later, on its timer.
            arm_retry(g_p.req[0], 1);
        } else {
            // Another type with an expired key is not retried itself. It starts a key request,
            // whose reply asks for the strategy, whose reply in turn sets both upload timers.
            // Uploaded lines are still in their buffer, because they are released only on error
            // code 0.
            telemetry_handle_post_request(0);
        }
        return 1;
    case -10306:
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]request rejected, stop post data");
        g_p.posting = 0;
        return 0;
    case -20105:
    case -20107:
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]data error, stop post data");
        g_p.posting = 0;
        return 0;
    case -20501:
    case -20511:
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]device information error, stop post data");
        g_p.posting = 0;
        return 0;
    default:
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]invalid error_code:%d", code);
        return failed_reply(code);
    }
}

// The text returned belongs to the JSON object and is valid only until the root is released. A
// missing key or a value of another type gives false and leaves *out alone.
bool get_text(json_object *o, const char *key, const char **out)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(o, key, &v) || !json_object_is_type(v, json_type_string))
        return false;
    *out = json_object_get_string(v);
    return true;
}

bool get_int(json_object *o, const char *key, int *out)
{
    json_object *v = nullptr;
    // The value must be a JSON integer: 3600 is accepted, while the string "3600" is not.
    if (!json_object_object_get_ex(o, key, &v) || !json_object_is_type(v, json_type_int))
        return false;
    *out = json_object_get_int(v);
    return true;
}

// Stores a new key pair, then asks for the strategy and schedules the next renewal. All three
// fields are checked before anything is changed, so an incomplete reply leaves the old pair in
// use.
int handle_key_reply(json_object *res)
{
    int expires = 0;
    const char *key = nullptr, *secret = nullptr;
    if (!res) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]failed to parse json \"result\"");
        return 0;
    }
    if (!get_int(res, "expiresIn", &expires)) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]failed to parse json \"expiresIn\"");
        return 0;
    }
    if (!get_text(res, "accessKey", &key)) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]failed to parse json \"accessKey\"");
        return 0;
    }
    if (!get_text(res, "accessSecret", &secret)) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]failed to parse json \"accessSecret\"");
        return 0;
    }
    TelemetryKey tk{};
    copy_text(tk.accessKey, sizeof tk.accessKey, key, 128);
    copy_text(tk.accessSecret, sizeof tk.accessSecret, secret, 128);
    ds_advanced_write(TELEMETRY_KEY_PATH, &tk, sizeof tk, DS_FLAG_SAVE);
    // The pair has to be in place before the strategy request below, as that request is signed
    // with it.
    copy_text(g_p.access_key, sizeof g_p.access_key, tk.accessKey, sizeof tk.accessKey);
    copy_text(g_p.access_secret, sizeof g_p.access_secret, tk.accessSecret, sizeof tk.accessSecret);
    std::memset(&tk, 0, sizeof tk);
    telemetry_handle_post_request(1);
    // The key request's retry timer doubles as the renewal timer, set for the lifetime in seconds.
    // Returning 1 matters here: on a failure, the close that follows would replace this timer with
    // a backoff delay.
    if (g_p.req[0])
        arm_retry(g_p.req[0], expires > 0 ? static_cast<uint32_t>(expires) : 1);
    return 1;
}

int handle_strategy_reply(json_object *root)
{
    json_object *res = nullptr;
    // A reply without a result means that the strategy stays as it is, so this counts as success
    // and the uploads are scheduled.
    if (!json_object_object_get_ex(root, "result", &res) || !res) {
        TELEMETRY_LOG(LOG_LEVEL_WARN, "[telemetry]failed to parse \"result\", donnot need to update strategy.");
        arm_both_upload_timers();
        return 1;
    }
    const char *id = nullptr, *content = nullptr;
    int valid = 0;
    if (!get_text(res, "strategyId", &id)) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]failed to parse json \"strategyId\"");
        return 0;
    }
    if (!get_text(res, "strategyContent", &content)) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]failed to parse json \"strategyContent\"");
        return 0;
    }
    if (!get_int(res, "validTime", &valid)) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]failed to parse json \"validTime\"");
        return 0;
    }
    int collect = 0, post = 0;
    // Both numbers must be present and at least 1. For instance
    // "collect_interval=5,post_interval=60" gives 5 and 60, while a text with only the first makes
    // sscanf return 1 and is refused. The newline in the format also matches no white space at
    // all.
    if (std::sscanf(content, "collect_interval=%d,post_interval=%d\n", &collect, &post) != 2 || !id[0] ||
        collect < 1 || post < 1) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]invalid params");
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]update_telemetry_strategy error");
        return 0;
    }
    TelemetryStrategy ts{};
    // The stored section is read first so that the fields not changed below keep their values when
    // it is written back.
    if (ds_read(TELEMETRY_STRATEGY_PATH, &ts, sizeof ts) != static_cast<int>(sizeof ts)) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]Read %s info error", TELEMETRY_STRATEGY_PATH);
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]update_telemetry_strategy error");
        return 0;
    }
    // Only a different id causes a write. A reply that repeats the stored id leaves the section
    // alone, even if its intervals differ.
    if (std::strncmp(ts.strategyID, id, 128) != 0) {
        TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]new strategy [%s], collect_interval:%d, post_interval:%d", id,
                      collect, post);
        std::memset(ts.strategyID, 0, sizeof ts.strategyID);
        copy_text(ts.strategyID, sizeof ts.strategyID, id, 128);
        ts.collect_interval = static_cast<uint32_t>(collect);
        ts.post_interval = static_cast<uint32_t>(post);
        ds_advanced_write(TELEMETRY_STRATEGY_PATH, &ts, sizeof ts, DS_FLAG_SAVE);
    }
    copy_text(g_p.strategy_id, sizeof g_p.strategy_id, id, 128);
    TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]collect %d post %d, valid %d", collect, post, valid);
    // Renews the strategy after validTime seconds through this request's own retry timer; a value
    // of 0 or less becomes one second.
    if (g_p.req[1])
        arm_retry(g_p.req[1], valid > 0 ? static_cast<uint32_t>(valid) : 1);
    arm_both_upload_timers();
    return 1;
}

} // namespace

// Picks the wait in seconds. The first failure draws 2 to 32 from the random number, which spreads
// devices out; later ones double the previous wait, and TELEMETRY_RETRY_CAP_S limits both. With
// rnd = 40 the remainder is 9, so the waits before the cap are 11, 22, 44 and so on.
extern "C" int telemetry_retry_delay(int previous, int failures, uint32_t rnd)
{
    int d = failures == 0 ? 2 + static_cast<int>(rnd % 31) : previous * 2;
    return d > TELEMETRY_RETRY_CAP_S ? TELEMETRY_RETRY_CAP_S : d;
}

// Ends an attempt: closes the connection, then either settles the request or arms a retry. The
// connection object is kept, and telemetry_handle_post_request starts it again for the next
// attempt.
extern "C" int telemetry_request_close(uint32_t type)
{
    if (type > 3 || !g_p.req[type])
        return -1;
    PostRequest *r = g_p.req[type];
    if (r->conn)
        ztssl_conn_close(r->conn);
    if (r->completed) {
        // A completed request leaves its retry timer alone, because the reply handlers may have
        // just set it for a renewal.
        r->completed = 0;
    } else {
        uint32_t rnd = 0;
        if (ztssl_random_u32(&rnd) != 0)
            rnd = static_cast<uint32_t>(std::rand());
        r->delay = telemetry_retry_delay(r->delay, r->failures, rnd);
        r->failures++;
        // The count is raised before the test, so TELEMETRY_MAX_RETRIES retries are armed in a row
        // and the failure after those gives up. The counters are then reset, and the next request
        // starts with a full set of retries.
        if (r->failures <= TELEMETRY_MAX_RETRIES) {
            msg_push_log(2, __func__, __LINE__, "[telemetry]req type %d err %d times, retry in %ds",
                         static_cast<int>(r->type), static_cast<int>(r->failures), static_cast<int>(r->delay));
            arm_retry(r, static_cast<uint32_t>(r->delay));
            return 0;
        }
        msg_push_log(2, __func__, __LINE__, "[telemetry]req type %d retry limit", static_cast<int>(r->type));
    }
    // Reached on success or after giving up, but not while a retry is pending, since that path has
    // already returned.
    if (r->type == 3)
        set_vorncare_post_status(0);
    r->delay = 1;
    r->failures = 0;
    return 0;
}

// Checks an HTTP reply and locates its body in the caller's buffer without copying. It returns 0
// for a whole body, 1 when more bytes are needed, and a negative value for a reply that cannot be
// used. Replies need status 200 and a plain, positive Content-Length; chunked or otherwise encoded
// bodies are refused.
extern "C" int telemetry_reply_check(const char *buf, uint32_t len, const char **body, uint32_t *body_len)
{
    *body = nullptr;
    *body_len = 0;
    http_head_scan scan{};
    // The end of the headers was not found in what has been read, which is final here: it gives -1
    // and not the "read again" result. The extra parse only chooses the log message.
    if (!http_head_scan_feed(&scan, reinterpret_cast<const uint8_t *>(buf), len)) {
        http_head_info probe{};
        if (http_head_parse(buf, len, &probe) != 0)
            TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]Failed to parse first line of http resp.");
        else
            TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]No body is found.");
        return -1;
    }
    http_head_info info{};
    int rc = http_head_parse(buf, scan.head_len, &info);
    if (rc == -1) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]Failed to get error code of http resp.");
        return -2;
    }
    if (info.status != 200) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]Error code of http resp is not OK:%d.", info.status);
        return -3;
    }
    if (rc != 0 || !info.has_length || info.chunked || info.other_encoding) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]Content-Length is absent from http resp.");
        return -4;
    }
    if (info.content_length <= 0) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]Content-Length is absent from http resp.");
        return -4;
    }
    // Together with the test above, this keeps the length between 1 and TELEMETRY_REPLY_MAX, so
    // the casts to unsigned below cannot change it.
    if (info.content_length > TELEMETRY_REPLY_MAX) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]No enough space.");
        return -5;
    }
    // With a 120-byte head, Content-Length 50 and 150 bytes read, 30 body bytes are there and the
    // result is 1. After 20 more it is 0, and a single byte beyond that gives -6.
    uint32_t have = len - scan.head_len;
    *body = buf + scan.head_len;
    *body_len = have;
    if (have < static_cast<uint32_t>(info.content_length))
        return 1;
    if (have > static_cast<uint32_t>(info.content_length)) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]Body_len is not equal to content length again.quit.");
        return -6;
    }
    return 0;
}

// Parses the reply body and passes it to the handler for its type. It returns 1 when the request
// is settled and 0 when it should be retried. A reply needs an integer "error_code", and only the
// value 0 reaches the handlers by type.
extern "C" int telemetry_reply_handle(uint32_t type, const char *body, uint32_t len)
{
    json_object *root = body && len ? jso_from_string_len(body, len) : nullptr;
    if (!root || !json_object_is_type(root, json_type_object)) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]Buf is not JSON string.\n");
        if (root)
            json_object_put(root);
        return 0;
    }
    int code = 0;
    if (!get_int(root, "error_code", &code)) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]failed to parse json \"error_code\"");
        json_object_put(root);
        return 0;
    }
    int done;
    if (code != 0) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]receive error, error_code=%d", code);
        done = handle_error_code(type, code);
    } else {
        json_object *res = nullptr;
        switch (type) {
        case 0:
            json_object_object_get_ex(root, "result", &res);
            done = handle_key_reply(res && json_object_is_type(res, json_type_object) ? res : nullptr);
            break;
        case 1:
            done = handle_strategy_reply(root);
            break;
        case 2: {
            // Only the lines this upload carried leave the record buffer;
            // the statistics buffer is not touched.
            TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]empty_data_collection");
            // Sets up the next record upload. The counts released below were stored when the body
            // was built, so lines appended since then stay in the buffer.
            set_upload_data_timer(g_p.post_interval);
            PostRequest *r = g_p.req[2];
            if (r)
                telemetry_records_sent(r->sent, r->lines, r->dropped);
            done = 1;
            break;
        }
        case 3: {
            TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]empty vorncare data_collection");
            set_upload_vorncare_data_timer(g_p.post_interval);
            PostRequest *r = g_p.req[3];
            if (r)
                telemetry_stats_sent(r->sent, r->lines, r->dropped);
            done = 1;
            break;
        }
        default:
            TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]request type :%u invalid", type);
            done = 1;
        }
    }
    // Released only now because the handlers work with strings that belong to this object.
    json_object_put(root);
    return done;
}

// Builds the JSON body for a request type and hands it to the caller, who must release it with
// json_object_put. The three outputs stay 0 for types 0 and 1, which carry no buffered lines.
extern "C" json_object *build_post_body(uint32_t type, uint32_t *sent, uint32_t *lines, uint64_t *dropped)
{
    *sent = 0;
    *lines = 0;
    *dropped = 0;
    json_object *o = jso_new_obj();
    if (!o) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]new json object fail");
        return nullptr;
    }
    switch (type) {
    case 0:
        jso_add_string(o, "deviceId", g_p.device_id);
        jso_add_string(o, "mac", g_p.mac);
        jso_add_string(o, "hwId", g_p.hw_id);
        return o;
    case 1:
        jso_add_string(o, "deviceId", g_p.device_id);
        jso_add_string(o, "deviceType", TELEMETRY_DEVICE_TYPE);
        // The id is sent only when one is known, from the stored section or from an earlier
        // strategy reply.
        if (g_p.strategy_id[0])
            jso_add_string(o, "strategyId", g_p.strategy_id);
        return o;
    case 2:
    case 3: {
        jso_add_string(o, "uvi", g_p.mac);
        jso_add_string(o, "sr", "device");
        jso_add_string(o, "deviceId", g_p.device_id);
        json_object *srp = jso_new_obj();
        jso_add_string(srp, "di", g_p.device_id);
        jso_add_string(srp, "dt", TELEMETRY_DEVICE_TYPE);
        jso_add_string(srp, "dhv", g_p.hw_version);
        jso_add_string(srp, "oemId", g_p.oem_id);
        jso_add_string(srp, "dfv", g_p.fw_version);
        jso_add_string(srp, "dm", g_p.model);
        jso_add_string(srp, "dcg", "camera");
        jso_add_obj(o, "srp", srp);
        telemetry_collect_state *c = telemetry_collect_ctx();
        if (type == 3) {
            jso_add_int(o, "vs", 2);
            json_object *ex = jso_new_obj();
            jso_add_string(ex, "ac_id", g_p.account_id);
            jso_add_int(ex, "nt", g_p.net_type);
            jso_add_string(ex, "mm", g_p.mac_digest);
            jso_add_obj(o, "ex", ex);
            *dropped = c->stats_dropped;
            jso_add_obj(o, "el", stats_items(sent, lines));
        } else {
            *dropped = c->record_dropped;
            jso_add_obj(o, "el", record_items(sent, lines));
        }
        return o;
    }
    default:
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]request type :%u invalid", type);
        json_object_put(o);
        return nullptr;
    }
}

// Makes the authorisation header line, without a line end. The body is hashed with MD5 and
// Base64-encoded; that text, the time and the path, joined by newlines, are signed with HMAC-SHA1
// under the secret. The result is 0, or -1 on missing input, a failed step or a line that does not
// fit.
extern "C" int post_add_signature(const char *body, const char *path, uint32_t t, const char *key,
                                  const char *secret, char *line, size_t size)
{
    if (!body || !*body || !path || !*path || !line) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]param error");
        return -1;
    }
    mbedtls_md5_context md5;
    unsigned char digest[16];
    if (ztssl_md5_start(&md5) != 0 ||
        mbedtls_md5_update_ret(&md5, reinterpret_cast<const unsigned char *>(body), std::strlen(body)) != 0 ||
        mbedtls_md5_finish_ret(&md5, digest) != 0) {
        mbedtls_md5_free(&md5);
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]md5_encode error");
        return -1;
    }
    mbedtls_md5_free(&md5);
    char b64[32];
    // Sixteen digest bytes always encode to 24 Base64 characters, so another length means the
    // encoding failed.
    if (ztssl_base64_encode_buf(digest, sizeof digest, b64) != 24) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]md5_encode error");
        return -1;
    }
    std::string to_sign = std::string(b64) + "\n" + std::to_string(t) + "\n" + path;
    unsigned char mac[20];
    if (!secret || !*secret) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]param error");
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]hmac_sha1_encode error");
        return -1;
    }
    if (ztssl_hmac(reinterpret_cast<const unsigned char *>(secret), std::strlen(secret),
                   reinterpret_cast<const unsigned char *>(to_sign.data()), to_sign.size(), mac) != 0) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]ztssl_hmac_sha1 error");
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]hmac_sha1_encode error");
        return -1;
    }
    // Twenty bytes give 40 hex digits. Each call writes two digits and a terminator that the next
    // call overwrites; the last one lands on index 40.
    char hex[41];
    for (int i = 0; i < 20; i++)
        std::snprintf(hex + 2 * i, 3, "%02x", mac[i]);
    // The time is the same value that went into the signed text, which lets the receiver rebuild
    // that text.
    int n = std::snprintf(line, size, "X-Authorization:Id=%u,AccessKey=%s,Signature=%s", t, key ? key : "", hex);
    std::memset(mac, 0, sizeof mac);
    std::fill(to_sign.begin(), to_sign.end(), '\0');
    return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

// Restarts the countdown to the next record upload. The old timer is cancelled first, so repeated
// calls move the upload instead of adding a second one; 0 seconds becomes 1.
extern "C" void set_upload_data_timer(uint32_t seconds)
{
    del_timer(&g_p.upload_timer);
    TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]telemetry will upload data in %ds later.", static_cast<int>(seconds));
    g_p.upload_timer = inet_add_timer(upload_data_timer, &g_p, seconds ? seconds : 1, 1);
}

extern "C" void set_upload_vorncare_data_timer(uint32_t seconds)
{
    del_timer(&g_p.stats_timer);
    TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]vorncare telemetry will upload data in %ds later.",
                  static_cast<int>(seconds));
    g_p.stats_timer = inet_add_timer(upload_vorncare_data_timer, &g_p, seconds ? seconds : 1, 1);
}

// Cancels the upload timers and frees the requests with their connections and retry timers. Taking
// each slot by reference lets it be set to null, so calling this again is harmless.
extern "C" void telemetry_post_stop(void)
{
    del_timer(&g_p.upload_timer);
    del_timer(&g_p.stats_timer);
    for (PostRequest *&r : g_p.req) {
        free_request(r);
        r = nullptr;
    }
    TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]telemetry post stop");
}

// Resets the module, loads its settings and starts the cycle. Without a stored key pair it begins
// with the key request, and the replies lead on to the strategy and the timers; with one it sets
// the upload timers directly. A settings section that cannot be read ends the start with nothing
// scheduled.
extern "C" void telemetry_post_start(void)
{
    uint32_t seed = 0;
    ztssl_random_u32(&seed);
    // Seeds std::rand, which telemetry_request_close falls back on when the main random source
    // fails.
    std::srand(static_cast<unsigned>(std::time(nullptr)) ^ seed);
    // Has to precede the memset, which would otherwise wipe the request pointers and timer ids
    // while they are still live.
    telemetry_post_stop();
    std::memset(&g_p, 0, sizeof g_p);
    g_p.upload_timer = g_p.stats_timer = -1;
    load_identity();
    TelemetryBasic tb{};
    if (ds_read(TELEMETRY_BASIC_PATH, &tb, sizeof tb) != static_cast<int>(sizeof tb)) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]Read %s info error", TELEMETRY_BASIC_PATH);
        return;
    }
    if (!tb.enabled) {
        telemetry_post_stop();
        return;
    }
    TelemetryStrategy ts{};
    if (ds_read(TELEMETRY_STRATEGY_PATH, &ts, sizeof ts) != static_cast<int>(sizeof ts)) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]Read %s info error", TELEMETRY_STRATEGY_PATH);
        return;
    }
    copy_text(g_p.strategy_id, sizeof g_p.strategy_id, ts.strategyID, sizeof ts.strategyID);
    // The stored interval is multiplied by 60 to get seconds: 30 becomes 1800. A stored 0 selects
    // the default.
    g_p.post_interval = (ts.post_interval ? ts.post_interval : static_cast<uint32_t>(TELEMETRY_DEFAULT_POST_MIN)) * 60u;
    TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]strategyId: %s", g_p.strategy_id);
    TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]data_post_interval: %ds", static_cast<int>(g_p.post_interval));
    TelemetryCloud tc{};
    if (ds_read(TELEMETRY_CLOUD_PATH, &tc, sizeof tc) != static_cast<int>(sizeof tc)) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]Read %s info error", TELEMETRY_CLOUD_PATH);
        return;
    }
    copy_text(g_p.host, sizeof g_p.host, tc.cloudUrl, sizeof tc.cloudUrl);
    TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]post_api: %s", g_p.host);
    TelemetryKey tk{};
    if (ds_read(TELEMETRY_KEY_PATH, &tk, sizeof tk) != static_cast<int>(sizeof tk)) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]Read %s key error", TELEMETRY_KEY_PATH);
        return;
    }
    copy_text(g_p.access_key, sizeof g_p.access_key, tk.accessKey, sizeof tk.accessKey);
    copy_text(g_p.access_secret, sizeof g_p.access_secret, tk.accessSecret, sizeof tk.accessSecret);
    std::memset(&tk, 0, sizeof tk);
    if (g_p.access_key[0] && g_p.access_secret[0])
        arm_both_upload_timers();
    else
        telemetry_handle_post_request(0);
}

// Starts one attempt of a request type. A return of 0 means only that the connection was started;
// the outcome arrives through the three callbacks. The enabled flag is read afresh on each call,
// so switching the feature off also stops retries and timed uploads when they next fire.
extern "C" int telemetry_handle_post_request(uint32_t type)
{
    if (type > 3)
        return -1;
    TelemetryBasic tb{};
    if (ds_read(TELEMETRY_BASIC_PATH, &tb, sizeof tb) != static_cast<int>(sizeof tb)) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]Read %s info error", TELEMETRY_BASIC_PATH);
        return -1;
    }
    g_p.posting = tb.enabled;
    if (!g_p.posting) {
        TELEMETRY_LOG(LOG_LEVEL_WARN, "[telemetry]post disabled, request type: %d failed\n", static_cast<int>(type));
        return -1;
    }
    // A reference to the slot, so the allocation below is stored in the shared state directly.
    PostRequest *&r = g_p.req[type];
    if (!r) {
        r = static_cast<PostRequest *>(std::calloc(1, sizeof(PostRequest)));
        if (!r) {
            TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]struct POST_REQUEST_ST calloc error:%s\n", std::strerror(errno));
            return -1;
        }
        TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]Prequest new, type %d", static_cast<int>(type));
        r->delay = 1;
        // calloc leaves 0 here, which del_timer would take for a live timer.
        r->retry_timer = -1;
        r->type = type;
    }
    // The connection is made once and reused by later attempts. If this fails, the request stays
    // in its slot without a connection, and the next call tries again.
    if (!r->conn) {
        r->conn = tcp_connection_new(g_p.host, 443, 1, TELEMETRY_CA_PATH, post_connect_success, post_receive_handle,
                                     post_connect_close, r);
        if (!r->conn) {
            TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]create connection failed\n");
            return -1;
        }
    }
    tcp_connection_start(r->conn);
    msg_push_log(4, __func__, __LINE__, "[telemetry]post req %d.", static_cast<int>(type));
    return 0;
}

// Extracts the host name from a service URL, with or without a scheme, and drops a port after it.
// The output is cut to fit its buffer.
extern "C" int telemetry_service_url_host(const char *url, char *out, size_t size)
{
    if (!url || !out || size < 2)
        return -1;
    char host[129] = "";
    // The scheme is matched but not stored, so one converted item means success. Input such as
    // "myhost:8443" fails at the "//" and goes to the second pattern, which takes the text before
    // the colon: "myhost".
    if (std::sscanf(url, "%*[^:]://%128[^:/]", host) != 1 || !host[0]) {
        host[0] = '\0';
        if (std::sscanf(url, "%128[^:]", host) != 1 || !host[0])
            return -1;
    }
    copy_text(out, size, host, sizeof host);
    return 0;
}

// Takes the host from the given URL, saves it to the cloud section and uses it for this module's
// state. If the section cannot be read or no host is found, nothing is changed.
extern "C" int telemetry_parse_service_url(const char *url)
{
    TelemetryCloud tc{};
    if (ds_read(TELEMETRY_CLOUD_PATH, &tc, sizeof tc) != static_cast<int>(sizeof tc)) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]Read %s info error", TELEMETRY_CLOUD_PATH);
        return -1;
    }
    char host[129];
    if (telemetry_service_url_host(url, host, sizeof host) != 0) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]parse service url failed: %s", url ? url : "");
        return -1;
    }
    std::memset(tc.cloudUrl, 0, sizeof tc.cloudUrl);
    copy_text(tc.cloudUrl, sizeof tc.cloudUrl, host, 128);
    ds_advanced_write(TELEMETRY_CLOUD_PATH, &tc, sizeof tc, DS_FLAG_NOTIFY | DS_FLAG_SAVE);
    copy_text(g_p.host, sizeof g_p.host, host, sizeof host);
    TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]parse url: %s", host);
    return 0;
}

// Returns a snapshot of one request's retry state. For an unknown type or one not yet requested,
// exists is 0 and the timer id is -1, as 0 would look like a real timer.
extern "C" telemetry_request_view telemetry_request_state(uint32_t type)
{
    telemetry_request_view v{};
    v.retry_timer = -1;
    if (type > 3 || !g_p.req[type])
        return v;
    const PostRequest *r = g_p.req[type];
    v.exists = 1;
    v.completed = r->completed;
    v.delay = r->delay;
    v.failures = r->failures;
    v.retry_timer = r->retry_timer;
    return v;
}

extern "C" int telemetry_upload_timer(void) { return g_p.upload_timer; }
extern "C" int telemetry_stats_timer(void) { return g_p.stats_timer; }
extern "C" const char *telemetry_post_host(void) { return g_p.host; }
// True only when both halves of the pair are present, the same test that telemetry_post_start uses
// to skip the key request.
extern "C" int telemetry_post_has_key(void) { return g_p.access_key[0] && g_p.access_secret[0]; }
