// The HTTP streaming server: the server record and its session table,
// accept and close, Digest authentication, the transmit hooks, the
// notifications, and the module "http_server" with its data models,
// actions, console object and message handlers.
#include "streaming/http/http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <json-c/json.h>
#include <mbedtls/pk.h>
#include <mutex>
#include <string>
#include <string_view>

#include "core/datastore/ds.h"
#include "core/datastore/ds_request.h"
#include "core/models/model_desc.h"
#include "core/models/models.h"
#include "core/sslapi/sslapi.h"
#include "media/avdm/avdm.h"
#include "media/media/bytebuf.h"
#include "media/media/md5.h"
#include "media/video_models/video_models.h"
#include "platform/bytes.h"
#include "platform/dms_cmd.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/utils.h"
#include "streaming/http/http_log.h"
#include "streaming/rtsp/rtsp_common.h"
#include "streaming/trans/stream_limits.h"
#include "streaming/ts/media_crypt.h"

namespace {

// ---------------------------------------------------------------- records

typedef struct __attribute__((packed)) HttpClientLimit {
    // The field offsets are repeated as numbers in the option tables further down (0 and 4 here),
    // so a field that is added or moved must be changed there too.
    int32_t max_main_num;
    int32_t max_sub_num;
} HttpClientLimit;

typedef struct __attribute__((packed)) HttpNetConfig {
    int32_t main_send_buf_size;
} HttpNetConfig;

typedef struct __attribute__((packed)) HttpTransConfig {
    int32_t default_bufsize;
    int32_t relay_bufsize;
} HttpTransConfig;

typedef struct __attribute__((packed)) HttpDownloadConfig {
    int32_t max_limit;
    int32_t min_limit;
} HttpDownloadConfig;

typedef struct __attribute__((packed)) HttpMainSwitch {
    uint32_t enabled;
} HttpMainSwitch;

static_assert(sizeof(HttpClientLimit) == 8, "client_limit");
static_assert(sizeof(HttpTransConfig) == 8, "trans_config");

constexpr const char *CLIENT_LIMIT_PATH = "/http/client_limit";
constexpr const char *NET_CONFIG_PATH = "/http/net_config";
constexpr const char *TRANS_CONFIG_PATH = "/http/trans_config";
constexpr const char *VHTTPD_PATH = "/cet/vhttpd";
constexpr const char *MEDIA_ENCRYPT_PATH = "/cet/media_encrypt";
constexpr const char *LENS_MASK_PATH = "/lens_mask/lens_mask_info";
constexpr const char *WAN_STATUS_PATH = "/network/wan_status";
constexpr const char *LIGHT_STATUS_PATH = "/image/light_status";
constexpr const char *APP_COMPONENT_PATH = "/app_component/app_component_list";
constexpr const char *PROTOCOL_STATUS_PATH = "/protocol/status";
constexpr const char *STREAM_OFFERD_PATH = "/network/stream_offerd";
constexpr const char *DEVICE_STATUS_PATH = "/system/device_status";
constexpr const char *VHTTP_MAIN_PATH = "/vhttp/main";
constexpr const char *SMART_DATA_PATH = "/smart_data/status";
// These sizes and offsets address records that are mostly read as raw bytes. A read counts when
// exactly the full size arrives, so a change of a record's length makes the read fail here, while
// a moved field would go unnoticed.
constexpr uint32_t ROOT_ACCOUNT_SIZE = 440;
constexpr uint32_t APP_COMPONENT_SIZE = 244;
constexpr uint32_t APP_WHITE_LAMP_OFFSET = 176;
constexpr uint32_t APP_INF_LAMP_OFFSET = 180;
constexpr uint32_t LIGHT_STATUS_SIZE = 12;
constexpr uint32_t LIGHT_WL_STATUS_OFFSET = 8;
constexpr uint32_t WAN_IPADDR_OFFSET = 8;
constexpr uint32_t WAN_STATUS_SIZE = 56;
constexpr uint32_t DEVICE_SHARE_SIZE = 33;
constexpr int32_t DEFAULT_SEND_BUF = 262144;

constexpr uint32_t P2P_HTTP_MSG_SIZE = 148;

// A media source of the server (video main, microphone).
struct MediaSource {
    int codec;
    const char *name;
};

// Module state is kept apart from g_srv because ZTHttpInit clears the whole server record on each
// restart. The realm, the stream ids, the codecs and the WAN address have to outlive that.
struct Module {
    char realm[HTTP_REALM_LEN + 1] = "Ostrel IP-Camera";
    // Indexed by the transmit layer's stream type; -1 means not registered. http_server_stop puts
    // -1 back after it unregisters a stream.
    int stream_ids[4] = {-1, -1, -1, -1};
    trans_endpoint_desc main_desc{};   // key-frame requests on the main stream
    MediaSource video{0, "H264"};
    MediaSource audio{6, "PCMA"};
    uint32_t lamp_status = 0;
    uint32_t lamp_feature = 0;
    uint32_t media_encrypt = 1;
    uint32_t started = 0;
    uint32_t first_client_seen = 0;
    uint8_t wan_ip[4] = {0, 0, 0, 0};
    int32_t net_send_buf = DEFAULT_SEND_BUF;
};

ZTHttpServer g_srv;
Module g_mod;
// Guards the session table and the fields of its sessions. It is recursive because locked code
// calls functions that lock again: the serve pass holds it while http_send_notify and
// ZTHttpCloseSession take it too. Where trans_lock is needed as well, that one is taken first, as
// in http_restart; the reverse order could deadlock.
std::recursive_mutex g_session_lock;

using SessionGuard = std::lock_guard<std::recursive_mutex>;

uint64_t now_ms() { return (uint64_t)util_get_monotonic_ms(); }

// A short read counts as a failure, although the buffer may then be partly filled, so callers use
// the buffer only on true.
bool read_exact(const char *path, void *buf, uint32_t size) { return ds_read(path, buf, size) == (int)size; }

// ---------------------------------------------------------------- Digest

struct DigestParams {
    std::string username, realm, nonce, uri, algorithm, qop, cnonce, nc, opaque, response;
};

// The parameters of a "Digest ..." value. False for anything it does not
// know or cannot read.
bool parse_digest(std::string_view v, DigestParams *out)
{
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    if (v.size() < 6 || strncasecmp(v.data(), "Digest", 6) != 0)
        return false;
    v.remove_prefix(6);
    for (;;) {
        // Commas are skipped together with blanks, so no separate step is needed between two
        // parameters. Reaching the end, a CR or an LF here is the one way out with true.
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == ','))
            v.remove_prefix(1);
        if (v.empty() || v.front() == '\r' || v.front() == '\n')
            return true;
        size_t eq = v.find('=');
        if (eq == std::string_view::npos)
            return false;
        std::string_view name = v.substr(0, eq);
        while (!name.empty() && name.back() == ' ')
            name.remove_suffix(1);
        v.remove_prefix(eq + 1);
        while (!v.empty() && v.front() == ' ')
            v.remove_prefix(1);
        std::string_view value;
        // A quoted value runs to the next quote, so a comma inside it belongs to the value:
        // uri="/a,b", qop=auth gives /a,b and leaves the rest starting at the comma. A missing
        // closing quote refuses the whole header.
        if (!v.empty() && v.front() == '"') {
            size_t q = v.find('"', 1);
            if (q == std::string_view::npos)
                return false;
            value = v.substr(1, q - 1);
            v.remove_prefix(q + 1);
        } else {
            // An unquoted value runs to the next comma or to the end: nc=00000001, cnonce="x"
            // gives 00000001. Blanks and line ends behind it are trimmed, since the last parameter
            // may carry the header's CR LF.
            size_t c = v.find(',');
            value = v.substr(0, c);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\r' || value.back() == '\n'))
                value.remove_suffix(1);
            v.remove_prefix(c == std::string_view::npos ? v.size() : c);
        }
        if (value.size() > HTTP_DIGEST_PARAM_MAX)
            return false;
        // Parameter names are compared with their case, unlike the scheme word above. A name
        // outside this list refuses the header instead of being skipped, and when a name occurs
        // twice the later value replaces the earlier one.
        std::string *dst = nullptr;
        if (name == "username")
            dst = &out->username;
        else if (name == "realm")
            dst = &out->realm;
        else if (name == "nonce")
            dst = &out->nonce;
        else if (name == "uri")
            dst = &out->uri;
        else if (name == "algorithm")
            dst = &out->algorithm;
        else if (name == "qop")
            dst = &out->qop;
        else if (name == "cnonce")
            dst = &out->cnonce;
        else if (name == "nc")
            dst = &out->nc;
        else if (name == "opaque")
            dst = &out->opaque;
        else if (name == "response")
            dst = &out->response;
        if (!dst)
            return false;
        dst->assign(value.data(), value.size());
    }
}

// The 16 digest bytes become 32 hex digits, and the 33rd character holds the terminator.
std::string md5_hex(const std::string &text)
{
    Md5Context c;
    uint8_t d[16];
    md5_init(&c);
    md5_update(&c, text.data(), text.size());
    md5_final(d, &c);
    char hex[33];
    util_digest_to_hex(d, hex);
    return hex;
}

// RFC 2617 with MD5: with qop the form HA1:nonce:nc:cnonce:qop:HA2.
std::string expected_response(const DigestParams &p, const char *password, const char *method)
{
    char ha1[33];
    // An empty result means the digest could not be computed. Callers test for empty before they
    // compare, so a failed computation cannot match an empty response.
    if (rtsp_digest_calc_ha1(p.username.c_str(), p.realm.c_str(), password, ha1) != 0)
        return {};
    if (p.qop.empty()) {
        char out[33];
        if (rtsp_digest_calc_response(ha1, p.nonce.c_str(), method, p.uri.c_str(), out) != 0)
            return {};
        return out;
    }
    // HA2 covers the method and the uri, for example POST:/stream, which ties the response to that
    // request line. The form without qop passes the same two values to the rtsp helper.
    std::string ha2 = md5_hex(std::string(method) + ":" + p.uri);
    return md5_hex(std::string(ha1) + ":" + p.nonce + ":" + p.nc + ":" + p.cnonce + ":" + p.qop + ":" + ha2);
}

// ---------------------------------------------------------------- notifications

void queue_note(HTTPSession *s, const char *json) { http_session_queue_notification(s, json); }

// Runs fn on every session that is not closing and whose stream is a
// preview (the handlers of bus messages and configuration changes).
template <typename Fn>
void for_each_preview(Fn fn)
{
    // The lock is taken anew for each slot and not held over the loop, so the transmit thread can
    // get in between. The pointer is read after locking; a session closed in the meantime is seen
    // as null and skipped.
    for (int i = 0; i < HTTP_MAX_SESSIONS; i++) {
        SessionGuard l(g_session_lock);
        HTTPSession *s = g_srv.sessions[i];
        if (!s || s->close_req == 2 || s->stream != HTTP_STREAM_PREVIEW)
            continue;
        fn(s);
    }
}

// ---------------------------------------------------------------- media sources

void read_media_config(int source)
{
    // The transmit thread reads the sources' codec names for notifications.
    SessionGuard l(g_session_lock);
    // Source 0 is the video and source 3 the microphone. Sources 1, 2 and 4 are accepted but have
    // nothing to read.
    switch (source) {
    case 0: {
        VideoMain m{};
        if (read_exact(VIDEO_MAIN_PATH, &m, sizeof m)) {
            // The stored field need not end in a NUL; copying it into a zeroed buffer supplies one
            // for the log and the name comparison.
            char type[18] = {0};
            memcpy(type, m.encode_type, sizeof m.encode_type);
            HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]video encode type is %s", type);
            int c = http_codec_from_name(type);
            // A record that was read but names no known video codec falls back to H264. If the
            // record cannot be read at all, the codec keeps its former value, and only the name is
            // derived again.
            if (c != 0 && c != 1) {
                HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]encode_type not found, default video stream type H264");
                c = 0;
            }
            g_mod.video.codec = c;
        }
        g_mod.video.name = http_media_source_name(0);
        break;
    }
    case 1:
    case 2:
    case 4:
        break;
    case 3: {
        AudioMicrophone a{};
        if (read_exact(AUDIO_MICROPHONE_PATH, &a, sizeof a)) {
            char type[18] = {0};
            memcpy(type, a.encode_type, sizeof a.encode_type);
            HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]audio encode type is %s", type);
            int c = http_codec_from_name(type);
            // The fallback for an unknown audio name is 7 (PCMU), while the value set before any
            // record is read is 6 (PCMA).
            if (c != 6 && c != 7 && c != 9) {
                HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]encode_type not found, default audio stream type pcm_mulaw");
                c = 7;
            }
            g_mod.audio.codec = c;
        }
        g_mod.audio.name = http_media_source_name(3);
        break;
    }
    default:
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP][Media Source]: invalid stream type");
        break;
    }
}

// The results are string literals, so g_mod can keep the pointers without owning or freeing them.
// An unknown number gives an empty text, not null.
const char *codec_name(int codec)
{
    switch (codec) {
    case 0:
        return "H264";
    case 1:
        return "H265";
    case 6:
        return "PCMA";
    case 7:
        return "PCMU";
    case 9:
        return "AAC";
    default:
        return "";
    }
}

// ---------------------------------------------------------------- console

int cmd_show_info(json_object *)
{
    SessionGuard l(g_session_lock);
    printf("***********************************http_info***********************************\n");
    printf("server_port:   %d\n", (int)g_srv.port);
    printf("%s: %d\n", "client_num", g_srv.count);
    // Bit v - 1 of the mask stands for a session whose video value is v. 33 has bits 0 and 5
    // (values 1 and 6), 66 has bits 1 and 6 (values 2 and 7), and 4 has bit 2 (value 3). 103 = 33
    // + 66 + 4, so the last figure is the sum of the other three.
    printf("main: %d\tsub: %d\tthird: %d\tlocal: %d\n", http_count_sessions(1, 33, 1), http_count_sessions(1, 66, 1),
           http_count_sessions(1, 4, 1), http_count_sessions(1, 103, 1));
    for (int i = 0; i < HTTP_MAX_SESSIONS; i++) {
        HTTPSession *s = g_srv.sessions[i];
        if (!s)
            continue;
        printf("\n------------------%s[%d]------------------\n", "client", i);
        printf("conn_type: %s-%d\n", HTTPSessionConnTypeName(s->conn_type), (int)s->conn_type);
        printf("%s:   %s\n", "ip", s->client_ip);
        printf("stream_type: %d\n", s->stream_type);
    }
    fflush(stdout);
    return 0;
}

const dms_cmd_entry k_http_cmds[] = {{"show_info", cmd_show_info}};
const dms_cmd_table k_http_cmd_tables[] = {{"http", k_http_cmds, 1}};
const dms_cmd_object k_http_object = {"http", k_http_cmd_tables, 1};

// ---------------------------------------------------------------- messages

int on_console(uint32_t id, const void *data, uint32_t len)
{
    dms_cmd_msg_parse(id, data, len, &k_http_object);
    return 0;
}

int on_panoramic(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != 8) {
        printf("[warning] !mbuf || mlen != sizeof(PTZ_PANORAMIC_STATUS_MSG), return -1.\n");
        return -1;
    }
    const auto *p = (const uint8_t *)data;
    int32_t index = (int32_t)get_le32(p);
    // The second word carries the bit pattern of a float. It is read as an integer in
    // little-endian order and then copied bytewise, because a numeric conversion would change the
    // value.
    uint32_t bits = get_le32(p + 4);
    float position;
    memcpy(&position, &bits, sizeof position);
    // The handler just stores the values and raises a flag; http_send_notify builds the text on a
    // later serve pass. If two messages arrive before that pass, the client gets one notice with
    // the later values. The patrol handlers below work the same way.
    for_each_preview([&](HTTPSession *s) {
        s->pano_index = index;
        s->pano_position = position;
        uint64_t pts = 0;
        int r = avdm_get_unit_pts(s->video == 1 ? AVDM_TYPE_MAIN : AVDM_TYPE_MINOR, &pts);
        s->pano_pts = r < 0 ? (int64_t)r : (int64_t)pts;
        s->notify_flags |= HTTP_NOTIFY_PANORAMIC;
    });
    return 0;
}

int on_p2p(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != P2P_HTTP_MSG_SIZE) {
        printf("[warning] !mbuf || mlen != sizeof(P2P_HTTP_MSG), return -1.\n");
        return -1;
    }
    // The P2P module takes the request itself and hands the connection to
    // ZTHttpOnAccept.
    return 0;
}

int on_patrol_action(uint32_t, const void *data, uint32_t len)
{
    if (!data || len < 1)
        return -1;
    // A longer message is accepted too, but only its first byte is used.
    uint8_t v = *(const uint8_t *)data;
    for_each_preview([&](HTTPSession *s) {
        s->patrol_action = v;
        s->notify_flags |= HTTP_NOTIFY_PATROL_ACTION;
    });
    return 0;
}

int on_patrol_point(uint32_t, const void *data, uint32_t len)
{
    if (!data || len < 1)
        return -1;
    uint8_t v = *(const uint8_t *)data;
    for_each_preview([&](HTTPSession *s) {
        s->patrol_point = v;
        s->notify_flags |= HTTP_NOTIFY_PATROL_POINT;
    });
    return 0;
}

// One table drives both the attaching in http_server_start and the detaching in http_server_stop,
// so a handler added here is also removed again.
struct Handler {
    uint32_t id;
    msg_handler_t fn;
};
const Handler k_handlers[] = {
    {MSG_DMS_CMD, on_console},          {MSG_VORNCARE_STREAM, http_set_vorncare_stream},
    {MSG_PTZ_PANORAMIC, on_panoramic},  {MSG_P2P_HTTP, on_p2p},
    {MSG_PATROL_ACTION, on_patrol_action}, {MSG_PATROL_POINT, on_patrol_point},
};

// ---------------------------------------------------------------- actions

int do_set_iframe(ds_request *, json_object *param)
{
    const char *type = jso_obj_get_string_origin(param, "stream_type");
    HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]stream type = %s", type ? type : "");
    // Only the first four characters are compared, so a longer name that begins with main is
    // accepted as well.
    if (!type || strncmp(type, "main", 4) != 0)
        return HTTP_EC_STREAM_TYPE;
    // The id is taken afresh on each call because a stop and a new start can change it. Without a
    // registered main stream the request still answers 0, but nothing is forced.
    g_mod.main_desc.stream_id = (uint32_t)g_mod.stream_ids[TRANS_TYPE_MAIN];
    if (g_mod.stream_ids[TRANS_TYPE_MAIN] >= 0)
        trans_set_iframe_force(&g_mod.main_desc);
    return 0;
}

int get_aes_key(ds_request *req, json_object *)
{
    if (!req || !req->answer)
        return DS_ERR_INTERNAL;
    uint8_t key[HTTP_MEDIA_KEY_LEN], iv[HTTP_MEDIA_KEY_LEN];
    http_media_key_copy(key, iv);
    char k[33], v[33];
    bytes_to_hex_str(key, sizeof key, k, sizeof k, 0);
    bytes_to_hex_str(iv, sizeof iv, v, sizeof v, 0);
    jso_add_string(req->answer, "aes_key", k);
    jso_add_string(req->answer, "aes_iv", v);
    mbedtls_platform_zeroize(key, sizeof key);
    mbedtls_platform_zeroize(iv, sizeof iv);
    mbedtls_platform_zeroize(k, sizeof k);
    return 0;
}

int get_client_num(ds_request *req, json_object *)
{
    if (!req || !req->answer)
        return DS_ERR_INTERNAL;
    json_object *o = jso_new_obj();
    if (!o)
        return DS_ERR_ILLEGAL_METHOD;
    {
        // Only the read of the counter needs the lock; the answer object is built outside of it.
        SessionGuard l(g_session_lock);
        jso_add_int(o, "client_num", g_srv.count);
    }
    jso_add_obj(req->answer, "http_client_info", o);
    return 0;
}

int get_client(ds_request *req, json_object *param)
{
    if (!req || !req->answer)
        return DS_ERR_INTERNAL;
    int64_t start = -1, max = -1;
    // The values start at -1, so a missing parameter is logged as -1. The upper limit keeps the
    // casts to int in the log line and the page arithmetic below within range.
    if (!param || jso_obj_get_int(param, "start_index", &start) != 0 || jso_obj_get_int(param, "max_num", &max) != 0 ||
        start < 0 || max < 0 || start > INT32_MAX || max > INT32_MAX) {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]start_index: %d, max_num: %d", (int)start, (int)max);
        return DS_ERR_UNSUPPORTED;
    }
    json_object *info = jso_new_obj();
    json_object *arr = jso_new_array();
    if (!info || !arr) {
        jso_free_obj(info);
        jso_free_obj(arr);
        return DS_ERR_ILLEGAL_METHOD;
    }
    int n = 0;
    {
        SessionGuard l(g_session_lock);
        for (int i = 0; i < HTTP_MAX_SESSIONS; i++) {
            HTTPSession *s = g_srv.sessions[i];
            // Relay sessions are left out before counting, and n numbers the others from 1. With a
            // relay session in slot 0 and a local one in slot 1, the local one is client_1.
            if (!s || s->conn_type == HTTP_CONN_RELAY)
                continue;
            n++;
            if (n < start)
                continue;
            if (n > start + max)
                break;
            json_object *c = jso_new_obj();
            json_object *el = jso_new_obj();
            // Nothing is attached to the answer until the loop is complete, so a failure here has
            // to free the partly filled list itself, and the caller sees no half answer.
            if (!c || !el) {
                jso_free_obj(c);
                jso_free_obj(el);
                jso_free_obj(info);
                jso_free_obj(arr);
                return DS_ERR_ILLEGAL_METHOD;
            }
            jso_add_string(c, "connect_type", "local");
            jso_add_string(c, "ip", s->client_ip);
            jso_add_string(c, "uuid", "");
            jso_add_string(c, "model", "");
            char name[32];
            snprintf(name, sizeof name, "%s_%d", "client", n);
            jso_add_obj(el, name, c);
            jso_array_add(arr, el);
        }
    }
    jso_add_obj(info, "client", arr);
    jso_add_obj(req->answer, "http_client_info", info);
    return 0;
}

// ---------------------------------------------------------------- data models

const ds_option_desc k_client_limit_opts[] = {MD_I32(HttpClientLimit, max_main_num, 0),
                                              MD_I32(HttpClientLimit, max_sub_num, 4)};
const ds_option_desc k_net_config_opts[] = {MD_I32(HttpNetConfig, main_send_buf_size, 0)};
const ds_option_desc k_trans_config_opts[] = {MD_I32(HttpTransConfig, default_bufsize, 0),
                                              MD_I32(HttpTransConfig, relay_bufsize, 4)};
const ds_option_desc k_download_config_opts[] = {MD_I32(HttpDownloadConfig, max_limit, 0),
                                                 MD_I32(HttpDownloadConfig, min_limit, 4)};
const ds_option_desc k_main_opts[] = {MD_SW(HttpMainSwitch, enabled, 0)};

constexpr uint16_t SEG_ACCESS = DS_ACCESS_ADMIN | DS_ACCESS_ROOT;
const ds_segment_desc k_client_limit_seg[] = {
    MD_SEG("client_limit", DS_LIMIT_RW, SEG_ACCESS, HttpClientLimit, k_client_limit_opts)};
const ds_segment_desc k_net_config_seg[] = {
    MD_SEG("net_config", DS_LIMIT_RW, SEG_ACCESS, HttpNetConfig, k_net_config_opts)};
const ds_segment_desc k_trans_config_seg[] = {
    MD_SEG("trans_config", DS_LIMIT_RW, SEG_ACCESS, HttpTransConfig, k_trans_config_opts)};
const ds_segment_desc k_download_config_seg[] = {
    MD_SEG("download_config", DS_LIMIT_RW, SEG_ACCESS, HttpDownloadConfig, k_download_config_opts)};
const ds_segment_desc k_main_seg[] = {MD_SEG("main", DS_LIMIT_RW, SEG_ACCESS, HttpMainSwitch, k_main_opts)};

const ds_section_desc k_client_limit_secs[] = {{"client_limit", 1, k_client_limit_seg}};
const ds_section_desc k_net_config_secs[] = {{"net_config", 1, k_net_config_seg}};
const ds_section_desc k_trans_config_secs[] = {{"trans_config", 1, k_trans_config_seg}};
const ds_section_desc k_download_config_secs[] = {{"download_config", 1, k_download_config_seg}};
const ds_section_desc k_main_secs[] = {{"main", 1, k_main_seg}};

// The module name http and a section name form the path used for reading: http and client_limit
// give /http/client_limit, which is CLIENT_LIMIT_PATH. Renaming a section here would break the
// read in http_server_init.
const ds_table_desc k_http_tables[] = {
    {"client_limit", DS_ATTR_CONFIG, 0, 0, 1, k_client_limit_secs},
    {"net_config", DS_ATTR_CONFIG, 0, 0, 1, k_net_config_secs},
    {"trans_config", DS_ATTR_CONFIG, 0, 0, 1, k_trans_config_secs},
    {"download_config", DS_ATTR_CONFIG, 0, 0, 1, k_download_config_secs},
    {"main", DS_ATTR_CONFIG, 0, 0, 1, k_main_secs},
};

// Judges the values proposed in candidate, not those in force. A negative limit is refused with
// HTTP_EC_CLIENT_LIMIT, as with main 4 and sub -1, while 0 is accepted. If the candidate has no
// readable record there is nothing to object to.
int http_model_check(ds_bin_area *candidate)
{
    HttpClientLimit l{};
    if (ds_read_from_blob(candidate, CLIENT_LIMIT_PATH, &l, sizeof l) != (int)sizeof l)
        return 0;
    return l.max_main_num < 0 || l.max_sub_num < 0 ? HTTP_EC_CLIENT_LIMIT : 0;
}

const ds_watch k_http_model_watches[] = {{CLIENT_LIMIT_PATH, DS_WATCH_CHECK}};

const ds_module_desc k_http_model = {
    .name = "http",
    .init = nullptr,
    .check = http_model_check,
    .reload = nullptr,
    .start = nullptr,
    .stop = nullptr,
    .table_count = md::count(k_http_tables),
    .tables = k_http_tables,
    .watch_count = md::count(k_http_model_watches),
    .watches = k_http_model_watches,
};

// A module without data or hooks; its name is the one under which http_server_start registers
// get_client_num and get_client.
const ds_module_desc k_http_client_info = {
    .name = "http_client_info",
    .init = nullptr,
    .check = nullptr,
    .reload = nullptr,
    .start = nullptr,
    .stop = nullptr,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = 0,
    .watches = nullptr,
};

// Declared ahead because the module record below needs its address, while the body uses functions
// defined further on.
int http_reload(ds_change_notice *notice);

// reload_changes tests these same paths. The client limit, the net settings and the buffer sizes
// are not among them: http_server_init reads them, and http_restart does not read them again, so a
// change takes effect at the next start of the module.
const ds_watch k_server_watches[] = {
    {VHTTPD_PATH, DS_WATCH_RELOAD},           {VIDEO_MAIN_PATH, DS_WATCH_RELOAD},
    {AUDIO_MICROPHONE_PATH, DS_WATCH_RELOAD}, {LENS_MASK_PATH, DS_WATCH_RELOAD},
    {WAN_STATUS_PATH, DS_WATCH_RELOAD},       {USER_ROOT_PATH, DS_WATCH_RELOAD},
    {USER_ADMIN_TABLE_PATH, DS_WATCH_RELOAD}, {USER_GUEST_TABLE_PATH, DS_WATCH_RELOAD},
    {MEDIA_ENCRYPT_PATH, DS_WATCH_RELOAD},    {LIGHT_STATUS_PATH, DS_WATCH_RELOAD},
};

const ds_module_desc k_http_server = {
    .name = "http_server",
    .init = nullptr,
    .check = nullptr,
    .reload = http_reload,
    .start = http_server_start,
    .stop = http_server_stop,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = md::count(k_server_watches),
    .watches = k_server_watches,
};

// The server's enable test reads a section no data model declares, so a
// failed read means enabled.
bool server_enabled()
{
    HttpMainSwitch m{};
    return ds_read(VHTTP_MAIN_PATH, &m, sizeof m) != (int)sizeof m || m.enabled != 0;
}

// On failure *port is left as it was, so the caller must look at the result before using it.
int read_port(uint32_t *port)
{
    uint16_t p = 0;
    if (ds_read(VHTTPD_PATH, &p, sizeof p) != (int)sizeof p) {
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]read http port config failed.");
        return -1;
    }
    *port = p;
    return 0;
}

// Runs at init and again for each accepted connection, so a session records the address the device
// had when the client connected. If no address is found, the previous one stays.
void update_server_ip(ZTHttpServer *srv)
{
    char addrs[1][64];
    if (net_get_local_ipv4(addrs, nullptr, 1) > 0)
        snprintf(srv->server_ip, sizeof srv->server_ip, "%s", addrs[0]);
    else
        HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]Failed to get Server IP!");
}

// Closes every session at once. With the layer lock held (or no transmit
// thread), so nothing serves the table meanwhile.
void close_all_sessions(ZTHttpServer *srv)
{
    SessionGuard l(g_session_lock);
    // The slots are emptied directly, without waiting for a serve pass. close_req is set to 2
    // first, so the code that takes a session down sees it as closing.
    for (int i = 0; i < HTTP_MAX_SESSIONS; i++)
        if (srv->sessions[i]) {
            srv->sessions[i]->close_req = 2;
            ZTHttpCloseSession(srv, i);
        }
}

int inetd_register_http_server()
{
    if (ZTHttpStart(&g_srv) != 0) {
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]HTTP Server start FAILURE.");
        return -1;
    }
    HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]register http server done.");
    return 0;
}

int live_prepare(TransStream *) { return 0; }
int live_pack(TransStream *stream) { return http_trans_pack_unit(stream); }
const trans_stream_cbs k_live_cbs = {.prepare = live_prepare,
                                     .next_packet = live_pack,
                                     .begin_endpoint = nullptr,
                                     .end_turn = nullptr,
                                     .discontinuity = nullptr,
                                     .unit_tag = nullptr,
                                     .resync = nullptr,
                                     .send_failed = nullptr,
                                     .is_key_unit = nullptr,
                                     .keep_packet = nullptr};

void reload_changes(ds_change_notice *notice)
{
    const auto *ids = (const uint8_t(*)[DS_BLOB_ID_LEN])notice->ids;
    uint32_t n = notice->count;
    if (ds_path_in_changed_list(ids, n, VHTTPD_PATH)) {
        uint32_t port = 0;
        // A notice that leaves the port number unchanged must not restart the server, because a
        // restart closes all sessions.
        if (read_port(&port) == 0 && port != g_srv.port)
            http_restart();
    }
    if (ds_path_in_changed_list(ids, n, VIDEO_MAIN_PATH)) {
        VideoMain m{};
        char type[18] = {0};
        if (read_exact(VIDEO_MAIN_PATH, &m, sizeof m))
            memcpy(type, m.encode_type, sizeof m.encode_type);
        int c = http_codec_from_name(type);
        // Unlike read_media_config, an unknown or unreadable name is ignored here: type is then
        // empty or unmatched and c is -1. Running previews are therefore not cut off for it.
        if ((c == 0 || c == 1) && c != g_mod.video.codec) {
            read_media_config(0);
            for_each_preview([](HTTPSession *s) {
                // The session is flagged and asked to close, not closed here. The next serve pass
                // queues the notice with the new codec first and then closes the session.
                // read_media_config has to run before this, because the notice takes its text from
                // g_mod.video.name.
                s->notify_flags |= HTTP_NOTIFY_MIME;
                s->close_req = 2;
            });
            // Reuses the action with a parameter object of its own; the null request is fine
            // because do_set_iframe does not look at it.
            json_object *p = jso_new_obj();
            jso_add_string(p, "stream_type", "main");
            do_set_iframe(nullptr, p);
            jso_free_obj(p);
        }
    }
    if (ds_path_in_changed_list(ids, n, AUDIO_MICROPHONE_PATH)) {
        AudioMicrophone a{};
        char type[18] = {0};
        if (read_exact(AUDIO_MICROPHONE_PATH, &a, sizeof a))
            memcpy(type, a.encode_type, sizeof a.encode_type);
        int c = http_codec_from_name(type);
        // For audio the sessions are chosen by stream_type 3 and not by being a preview;
        // http_close_all_session_by_type flags the previews among them and asks them all to close.
        if ((c == 6 || c == 7 || c == 9) && c != g_mod.audio.codec) {
            read_media_config(3);
            http_close_all_session_by_type(3);
        }
    }
    if (ds_path_in_changed_list(ids, n, LENS_MASK_PATH))
        http_server_flag_previews(HTTP_NOTIFY_LENS_MASK);
    // lamp_feature is decided once in http_server_start. The light record can change without its
    // lamp word changing, so the word is compared with the last known one before clients are told.
    if (g_mod.lamp_feature && ds_path_in_changed_list(ids, n, LIGHT_STATUS_PATH)) {
        uint8_t ls[LIGHT_STATUS_SIZE];
        if (read_exact(LIGHT_STATUS_PATH, ls, sizeof ls)) {
            uint32_t wl = get_le32(ls + LIGHT_WL_STATUS_OFFSET);
            if (wl != g_mod.lamp_status) {
                g_mod.lamp_status = wl;
                for_each_preview([wl](HTTPSession *s) {
                    s->lamp_status = wl;
                    s->notify_flags |= HTTP_NOTIFY_LAMP;
                });
            }
        }
    }
    if (ds_path_in_changed_list(ids, n, USER_ROOT_PATH) || ds_path_in_changed_list(ids, n, MEDIA_ENCRYPT_PATH) ||
        ds_path_in_changed_list(ids, n, USER_ADMIN_TABLE_PATH) ||
        ds_path_in_changed_list(ids, n, USER_GUEST_TABLE_PATH)) {
        // The credentials are renewed before the failure counts are dropped, so the fresh count
        // starts with the new password. The manager is rebuilt in place: each session holds a
        // pointer to g_srv.auth_manager, and that address must stay the same.
        update_password();
        if (ds_path_in_changed_list(ids, n, USER_ROOT_PATH) && g_srv.auth_manager_ready &&
            auth_manager_count(&g_srv.auth_manager) > 0) {
            // A new password lifts the locks the old one caused.
            DeinitAuthManager(&g_srv.auth_manager);
            initAuthManager(&g_srv.auth_manager, RTSP_AUTH_MAX_FAILURES, RTSP_AUTH_LOCK_SECONDS);
        }
    }
    if (ds_path_in_changed_list(ids, n, WAN_STATUS_PATH)) {
        uint8_t w[WAN_STATUS_SIZE];
        // Just the four address bytes are compared, so other changes in the WAN record leave the
        // clients alone. A new address asks each session to close, whatever it streams, and the
        // serve pass does the closing.
        if (read_exact(WAN_STATUS_PATH, w, sizeof w) && memcmp(w + WAN_IPADDR_OFFSET, g_mod.wan_ip, 4) != 0) {
            memcpy(g_mod.wan_ip, w + WAN_IPADDR_OFFSET, 4);
            SessionGuard l(g_session_lock);
            for (int i = 0; i < HTTP_MAX_SESSIONS; i++)
                if (g_srv.sessions[i])
                    g_srv.sessions[i]->close_req = 2;
        }
    }
}

// With the server switched off, or not started yet, the notice is dropped with result 0.
// http_server_start reads the watched settings itself, so nothing has to be remembered for later.
int http_reload(ds_change_notice *notice)
{
    HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]config changes http_reload");
    if (!server_enabled()) {
        HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]htt disable");
        return 0;
    }
    if (notice && g_mod.started)
        reload_changes(notice);
    return 0;
}

const HttpRelayOps *g_relay_ops;

// A relay connection whose session is gone goes back to the relay layer.
void relay_released(HttpRelayConn *relay)
{
    if (!relay)
        return;
    // The relay layer's own hook takes precedence and is then responsible for the connection.
    // Without a hook the TLS client is freed here, and the pointer is cleared so that it cannot be
    // freed twice.
    if (g_relay_ops && g_relay_ops->stopped) {
        g_relay_ops->stopped(relay);
    } else if (relay->tls) {
        ztssl_client_free(relay->tls);
        relay->tls = nullptr;
    }
}

// Closes a session found failed or asked to close on a serve pass.
void close_served(int slot, HTTPSession *s)
{
    // Marked as closing first. Local sessions get their pending notices queued before the session
    // goes, which is how a preview hears of the new codec that caused the close.
    // http_close_session frees s, so callers must not touch it afterwards.
    s->close_req = 2;
    if (s->conn_type == HTTP_CONN_LOCAL)
        http_send_notify(s);
    http_close_session(slot);
}

// Asks the kernel whether the number still names an open descriptor. A negative fd counts as not
// bad, so a session without a socket is not closed on this ground.
int fd_is_bad(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

// A local session still waiting to authenticate holds its slot only while
// nobody else needs it: when the slots that serve streams (all but the last)
// are taken, the oldest of them gives way to the new connection. Called with
// the layer lock held (the transmit thread, or the relay and P2P hand-overs).
void make_room(ZTHttpServer *srv)
{
    // The first empty slot ends the search, since there is room already. Otherwise the waiting
    // session with the smallest connect_ms is closed: with waiting sessions from 5000 and 9000 ms,
    // the one from 5000 goes. If no session qualifies nothing is closed, and the newcomer can
    // still get the last slot when that is free.
    int oldest = -1;
    for (int i = 0; i < HTTP_LAST_SLOT; i++) {
        const HTTPSession *s = srv->sessions[i];
        if (!s)
            return;
        if (s->conn_type != HTTP_CONN_LOCAL || !s->open || s->close_req == 2 || !s->need_auth ||
            s->state != HTTP_STATE_IDLE)
            continue;
        if (oldest < 0 || s->connect_ms < srv->sessions[oldest]->connect_ms)
            oldest = i;
    }
    if (oldest < 0)
        return;
    HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]Session %d of %s has not authenticated: its slot goes to a new client", oldest,
             srv->sessions[oldest]->client_ip);
    close_served(oldest, srv->sessions[oldest]);
}

// mbedTLS random source over the process's CTR-DRBG.
int drbg_random(void *, unsigned char *out, size_t len) { return ztssl_random(out, len); }

} // namespace

extern "C" {

// Only the pointer is kept, so the table has to stay valid as long as relay sessions can close.
void http_session_set_relay_ops(const HttpRelayOps *ops) { g_relay_ops = ops; }

// ---------------------------------------------------------------- accessors

ZTHttpServer *http_server_instance(void) { return &g_srv; }
const char *http_server_realm(void) { return g_mod.realm; }
// Digest headers are checked against this text, so a client that was challenged with the former
// realm is refused after a change. Null sets an empty realm, and a longer text is cut to
// HTTP_REALM_LEN characters.
void http_server_set_realm(const char *realm)
{
    snprintf(g_mod.realm, sizeof g_mod.realm, "%s", realm ? realm : "");
}
int http_server_stream_id(uint32_t type) { return type < 4 ? g_mod.stream_ids[type] : -1; }
int http_server_media_encrypt(void) { return g_mod.media_encrypt != 0; }
// The bare form of SessionGuard for other units. The lock is recursive, so each call needs its own
// unlock from the same thread.
void http_session_lock(void) { g_session_lock.lock(); }
void http_session_unlock(void) { g_session_lock.unlock(); }

// The counter is advanced before it is returned and wraps to 0 at HTTP_SESSION_ID_MODULUS.
// ZTHttpInit clears it with the rest of the record, so numbering begins anew after a restart, when
// all earlier sessions are closed.
uint32_t http_server_next_session_id(void)
{
    SessionGuard l(g_session_lock);
    g_srv.session_seq = (g_srv.session_seq + 1) % HTTP_SESSION_ID_MODULUS;
    return g_srv.session_seq;
}

void http_server_flag_previews(uint64_t flags)
{
    for_each_preview([flags](HTTPSession *s) { s->notify_flags |= flags; });
}

// Names are matched by prefix and without regard to case, so H265 with any suffix still gives 1.
// Null and unknown names give -1, and callers choose their own fallback.
int http_codec_from_name(const char *name)
{
    if (!name)
        return -1;
    if (strncasecmp(name, "H264", 4) == 0)
        return 0;
    if (strncasecmp(name, "H265", 4) == 0)
        return 1;
    if (strncasecmp(name, "G711alaw", 8) == 0)
        return 6;
    // Plain G711 counts as the u-law variant. This test has to come after the one for G711alaw,
    // because the four-character prefix matches that name too and would turn 6 into 7.
    if (strncasecmp(name, "G711ulaw", 8) == 0 || strncasecmp(name, "G711", 4) == 0)
        return 7;
    if (strncasecmp(name, "AAC", 3) == 0)
        return 9;
    return -1;
}

int http_media_source_codec(int source) { return source == 3 ? g_mod.audio.codec : g_mod.video.codec; }

const char *http_media_source_name(int source)
{
    return codec_name(source == 3 ? g_mod.audio.codec : g_mod.video.codec);
}

// ---------------------------------------------------------------- server record

int ZTHttpInit(ZTHttpServer *srv, uint32_t port, uint32_t nonblock)
{
    if (!srv)
        return -1;
    // The manager has to be released before the memset overwrites it. The flag is only meaningful
    // in a record that is zeroed or was initialised before, as the static g_srv is.
    if (srv->auth_manager_ready)
        DeinitAuthManager(&srv->auth_manager);
    // This clears the session table and the user list as well. Callers close the sessions first,
    // as http_restart does through ZTHttpDeInit, or their memory would be lost, and they run
    // update_password afterwards to bring the users back.
    memset(srv, 0, sizeof *srv);
    // 0 is a valid descriptor, so the cleared value would look like an open listener; -1 marks
    // that there is none.
    srv->listen_fd = -1;
    srv->addr.sin_family = AF_INET;
    srv->addr.sin_port = htons((uint16_t)port);
    srv->addr.sin_addr.s_addr = htonl(INADDR_ANY);
    srv->port = port;
    srv->nonblock = nonblock;
    srv->accepting = 1;
    update_server_ip(srv);
    // Stays 0 until ZTHttpSetAuthentication runs. ZTHttpOnAccept copies it into each new session,
    // so the credentials must be set before the listener is opened.
    srv->auth_required = 0;
    if (initAuthManager(&srv->auth_manager, RTSP_AUTH_MAX_FAILURES, RTSP_AUTH_LOCK_SECONDS) != 0) {
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]no memory!");
        return -1;
    }
    srv->auth_manager_ready = 1;
    return 0;
}

// Needs a record prepared by ZTHttpInit, which supplies the address and the nonblock setting. On
// failure the socket is closed here and listen_fd stays as it was, so the caller has nothing to
// undo.
int ZTHttpStart(ZTHttpServer *srv)
{
    if (!srv)
        return -1;
    sock_guard_sigpipe();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]socket create failed.");
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]error : HTTP socket init fail");
        return -1;
    }
    int on = 1;
    // Lets a restart bind the same port while connections of the previous listener are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // A client can give up between select and accept. With a non-blocking listener accept4 then
    // fails at once instead of stalling the transmit thread until someone else connects.
    int nb = (int)srv->nonblock;
    ioctl(fd, FIONBIO, &nb);
    if (bind(fd, (const struct sockaddr *)&srv->addr, sizeof srv->addr) != 0) {
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]socket bind failed.");
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]error : HTTP socket init fail");
        close(fd);
        return -1;
    }
    if (listen(fd, HTTP_LISTEN_BACKLOG) != 0) {
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]socket listen failed.");
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]error : HTTP socket init fail");
        close(fd);
        return -1;
    }
    srv->listen_fd = fd;
    srv->started = 1;
    return 0;
}

void ZTHttpDeInit(ZTHttpServer *srv)
{
    if (!srv)
        return;
    // Sessions are closed here, not merely asked to: the caller holds the
    // layer lock, so the transmit thread is not serving the table.
    close_all_sessions(srv);
    if (srv->started)
        srv->started = 0;
    // The sessions had to go first, because each holds a pointer to this manager. The ready flag
    // makes a second call harmless and keeps ZTHttpInit from releasing it again.
    if (srv->auth_manager_ready) {
        DeinitAuthManager(&srv->auth_manager);
        srv->auth_manager_ready = 0;
    }
    if (srv->listen_fd >= 0) {
        close(srv->listen_fd);
        srv->listen_fd = -1;
    }
}

void ZTHttpStop(ZTHttpServer *srv)
{
    if (!srv)
        return;
    srv->started = 0;
    ZTHttpDeInit(srv);
}

// Replaces the whole user list. Entries with a missing name or password are skipped and the others
// close up: of three entries with the middle one missing, the first and third land in places 0 and
// 1. Places behind the kept ones lose their name and password. More than HTTP_MAX_USERS entries
// are cut.
int ZTHttpSetAuthentication(ZTHttpServer *srv, const char *const *users, const char *const *passwords,
                            const char *const *thirds, int n)
{
    if (!srv || n < 0)
        return -1;
    if (n > HTTP_MAX_USERS)
        n = HTTP_MAX_USERS;
    // Switched on even if each entry is skipped. user_count is then 0, no name matches, and
    // ZTHttpAuthenticate refuses each login.
    srv->auth_required = 1;
    int kept = 0;
    for (int i = 0; i < n; i++) {
        if (!users || !passwords || !users[i] || !passwords[i]) {
            HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]error : something wrong happened, skip this user");
            continue;
        }
        snprintf(srv->users[kept], HTTP_USER_FIELD, "%s", users[i]);
        snprintf(srv->passwords[kept], HTTP_USER_FIELD, "%s", passwords[i]);
        snprintf(srv->third[kept], HTTP_USER_FIELD, "%s", thirds && thirds[i] ? thirds[i] : "");
        kept++;
    }
    for (int i = kept; i < HTTP_MAX_USERS; i++) {
        mbedtls_platform_zeroize(srv->passwords[i], HTTP_USER_FIELD);
        srv->users[i][0] = '\0';
    }
    srv->user_count = (uint32_t)kept;
    return 0;
}

// Checks one Digest header against the nonce the session issued. The header must carry our realm,
// that nonce, a known user name and a response; then the user's own password is tried, and after
// it the share password. 0 means accepted, and any other value is a refusal, not always -1.
int ZTHttpAuthenticate(ZTHttpServer *srv, const char *header, const char *method, const char *nonce)
{
    if (!srv || !header || !method || !nonce)
        return -1;
    DigestParams p;
    if (!parse_digest(header, &p))
        return -1;
    // An empty nonce means that no challenge was issued, so it is refused even if the header
    // carries an empty nonce as well and the two would compare equal.
    if (strcasecmp(p.realm.c_str(), g_mod.realm) != 0 || !nonce[0] || strcasecmp(p.nonce.c_str(), nonce) != 0)
        return -1;
    int user = -1;
    for (uint32_t i = 0; i < srv->user_count; i++)
        if (p.username == srv->users[i]) {
            user = (int)i;
            break;
        }
    if (user < 0 || p.response.empty())
        return -1;
    std::string want = expected_response(p, srv->passwords[user], method);
    // Only the lengths: the digests are derived from the credential.
    HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]pcResponse:%zu chars, pcResponseServer:%zu chars", p.response.size(),
             want.size());
    if (!want.empty() && want == p.response)
        return 0;
    // The share password stands in for the account password, but the user name must still be one
    // from the list, since the lookup above has already passed. An empty share password means
    // there is none, and it is not tried.
    DeviceShare share{};
    if (ds_read(USER_DEVICE_SHARE_PATH, &share, DEVICE_SHARE_SIZE) != (int)DEVICE_SHARE_SIZE)
        return DS_ERR_FORBIDDEN;
    share.sharepwd[sizeof share.sharepwd - 1] = '\0';
    if (!share.sharepwd[0])
        return -1;
    want = expected_response(p, share.sharepwd, method);
    mbedtls_platform_zeroize(&share, sizeof share);
    HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]pcResponse:%zu chars, pcShareResponseServer:%zu chars", p.response.size(),
             want.size());
    return !want.empty() && want == p.response ? 0 : -1;
}

int http_check_auth(ZTHttpServer *srv, const char *value, int len, const char *request, const char *nonce)
{
    if (!value || !nonce || len <= 0) {
        printf("[warning] !pcAuthBuf || !pcNonce || iBufSize <= 0, return ZTHTTP_AUTHENTICATION_FAILURE.\n");
        return -1;
    }
    // The value is a slice of a receive buffer and may lack a terminator, so it is copied up to
    // len or the first NUL, whichever comes first.
    std::string v(value, strnlen(value, (size_t)len));
    return ZTHttpAuthenticate(srv, v.c_str(), request ? request : "POST", nonce);
}

// Takes over a connection from the listener, the relay or P2P. On 0 the session owns the socket.
// On a negative result nothing was added to the table and the caller still owns what it passed in;
// ZTHttpExecute then closes the descriptor. local decides whether the client has to authenticate
// and is independent of the connection type.
int ZTHttpOnAccept(ZTHttpServer *srv, int sock, const char *addr, HttpRelayConn *relay, void *p2p, int local)
{
    if (!srv)
        return -1;
    HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]New client accessing: %s sock %d", addr ? addr : "", sock);
    if (!srv->accepting) {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]HTTP Server is restarting, reject");
        return -1;
    }
    // Done once per run of the process: the flag lives in g_mod, which a server restart does not
    // clear. The stored mark is written only while it still reads 0, so later runs do not save it
    // again.
    if (!g_mod.first_client_seen) {
        g_mod.first_client_seen = 1;
        uint32_t one = 1;
        ds_write(PROTOCOL_STATUS_PATH, &one, sizeof one);
        uint32_t offered = 0;
        if (ds_read(STREAM_OFFERD_PATH, &offered, sizeof offered) == (int)sizeof offered && offered == 0)
            ds_advanced_write(STREAM_OFFERD_PATH, &one, sizeof one, DS_FLAG_SAVE);
    }
    SessionGuard l(g_session_lock);
    // Has to come before the count is checked, because it may close a waiting session and so free
    // the slot that this connection then takes.
    make_room(srv);
    if (srv->count > HTTP_MAX_SESSIONS - 1) {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]Too much clients, reject");
        return -4;
    }
    int slot = -1;
    for (int i = 0; i < HTTP_MAX_SESSIONS; i++)
        if (!srv->sessions[i]) {
            slot = i;
            break;
        }
    if (slot < 0) {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]Too much clients, reject");
        return -2;
    }
    auto *s = (HTTPSession *)calloc(1, sizeof(HTTPSession));
    if (!s) {
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]No sufficient memory");
        return -3;
    }
    HTTPSessionInit(s);
    // In this code 2 is the value that asks for closing, so a new session is not picked up by the
    // tests for it.
    s->close_req = 1;
    s->sock = sock;
    s->slot = slot;
    if (relay) {
        s->relay = relay;
        // With TLS the descriptor belongs to the TLS client, and the one passed in sock is
        // replaced by it.
        if (relay->tls)
            s->sock = ztssl_get_fd(relay->tls);
        // The relay layer may already have read the beginning of the request. Those bytes are
        // placed in the receive buffer, at most HTTP_SESSION_BUF_SIZE of them, because they will
        // not arrive on the socket again.
        uint32_t n = relay->pending_len < HTTP_SESSION_BUF_SIZE ? relay->pending_len : HTTP_SESSION_BUF_SIZE;
        if (relay->pending && n) {
            s->rx = (uint8_t *)malloc(HTTP_SESSION_BUF_SIZE);
            if (!s->rx) {
                HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]No sufficient memory");
                free(s);
                return -3;
            }
            memcpy(s->rx, relay->pending, n);
            s->rx_len = n;
        }
    }
    s->p2p = p2p;
    s->conn_type = p2p ? HTTP_CONN_P2P : relay ? HTTP_CONN_RELAY : HTTP_CONN_LOCAL;
    snprintf(s->client_ip, sizeof s->client_ip, "%s", addr ? addr : "");
    update_server_ip(srv);
    snprintf(s->server_ip, sizeof s->server_ip, "%s", srv->server_ip);
    s->server_port = srv->port;
    s->server = srv;
    HTTPSessionGenerateSessionID(s);
    s->auth_manager = &srv->auth_manager;
    // Only plain local sockets are tuned here; relay and P2P connections keep the settings of the
    // layer that made them. Non-blocking mode matters because one slow client would otherwise hold
    // up the thread that serves them all.
    if (s->conn_type == HTTP_CONN_LOCAL && s->sock >= 0) {
        HTTPSessionSetNonBlock(s, 1);
        HTTPSessionSetKeepalive(s, 20, 5, 3);
        HTTPSessionSetSendBuf(s, HTTP_LOCAL_SEND_BUF);
        HTTPSessionSetRecvBuf(s, HTTP_LOCAL_RECV_BUF);
    }
    s->connect_ms = now_ms();
    s->need_auth = srv->auth_required && local ? 1 : 0;
    // The session enters the table when it is fully set up, and with the lock held, so the serve
    // pass does not meet a half-filled one. The count follows at once and must match the number of
    // used slots.
    srv->sessions[slot] = s;
    srv->count++;
    // Relay connections are left out, but P2P ones are counted here, so this is not the number of
    // HTTP_CONN_LOCAL sessions.
    if (!relay)
        srv->local_count++;
    HTTP_LOG(LOG_LEVEL_INFO, "[HTTP] http client(%s-%d) add!", HTTPSessionConnTypeName(s->conn_type), slot);
    return 0;
}

// Accepts one connection per call. Further waiting ones keep the listener readable, so the next
// select reports it again. An accept hook, if set, replaces ZTHttpOnAccept and must follow the
// same rule: any result but 0 leaves the descriptor to be closed here.
int ZTHttpExecute(ZTHttpServer *srv)
{
    if (!srv || srv->listen_fd < 0)
        return -1;
    struct sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    int fd = accept4(srv->listen_fd, (struct sockaddr *)&peer, &plen, SOCK_CLOEXEC);
    if (fd < 0)
        return -3;
    char addr[32];
    inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
    int r = srv->accept_hook ? srv->accept_hook(srv->accept_arg, fd, addr)
                             : ZTHttpOnAccept(srv, fd, addr, nullptr, nullptr, 1);
    if (r != 0) {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]OnAccept erro: %d", r);
        close(fd);
    }
    return r;
}

// Frees the session at once, so pointers to it are invalid afterwards. The lock covers the table
// and the counters together. Closing an empty slot returns -1 and leaves the counters alone.
int ZTHttpCloseSession(ZTHttpServer *srv, int slot)
{
    if (!srv || slot < 0 || slot >= HTTP_MAX_SESSIONS)
        return -1;
    SessionGuard l(g_session_lock);
    HTTPSession *s = srv->sessions[slot];
    if (!s)
        return -1;
    HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]CloseSession called, %dth in %d", slot, srv->count);
    s->open = 0;
    HTTP_LOG(LOG_LEVEL_INFO, "[HTTP] http client(%s-%d) close!", HTTPSessionConnTypeName(s->conn_type), slot);
    HTTPSessionDeinit(s);
    if (s->conn_type != HTTP_CONN_RELAY)
        srv->local_count--;
    srv->sessions[slot] = nullptr;
    // The relay pointer is saved because s is freed before it is needed. The relay layer is told
    // last, when the slot is empty and the count is right, so its hook already finds the session
    // gone.
    HttpRelayConn *relay = s->relay;
    mbedtls_platform_zeroize(s->nonce, sizeof s->nonce);
    free(s);
    HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]http session %d deleted.", slot);
    srv->count--;
    HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]Session %d closed, %d remaining", slot, srv->count);
    uint8_t status = 0;
    ds_write(DEVICE_STATUS_PATH, &status, 1);
    relay_released(relay);
    return 0;
}

int http_close_session(int slot)
{
    if (slot < 0 || slot >= HTTP_MAX_SESSIONS) {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]invalid session id %d.", slot);
        return -1;
    }
    SessionGuard l(g_session_lock);
    if (!g_srv.sessions[slot]) {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]session %d is null.", slot);
        return -1;
    }
    return ZTHttpCloseSession(&g_srv, slot);
}

void http_close_all_session_by_type(int32_t stream_type)
{
    HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]Close All Sessions with StreamType %d", stream_type);
    for (int i = 0; i < HTTP_MAX_SESSIONS; i++) {
        SessionGuard l(g_session_lock);
        HTTPSession *s = g_srv.sessions[i];
        // Matches stream_type, not the kind of stream. The sessions are only marked, and the serve
        // pass closes them; previews also get the codec notice before that.
        if (!s || s->stream_type != stream_type)
            continue;
        if (s->stream == HTTP_STREAM_PREVIEW)
            s->notify_flags |= HTTP_NOTIFY_MIME;
        s->close_req = 2;
    }
}

// Counts sessions whose video value v has bit v - 1 set in mask. Bit 0 of what counts each match;
// bit 2 adds one for each relay match, so what = 5 counts a relay session twice. Unless skip is 1,
// only sessions whose start_time is 0xFFFFFFFF take part.
int http_count_sessions(uint32_t what, uint32_t mask, int skip)
{
    SessionGuard l(g_session_lock);
    int n = 0;
    for (int i = 0; i < HTTP_MAX_SESSIONS; i++) {
        HTTPSession *s = g_srv.sessions[i];
        // The range test also protects the shift: v runs from 1 to 32, so the shift stays within 0
        // to 31, where it is defined for a 32-bit value.
        if (!s || s->close_req == 2 || s->video < 1 || s->video > 32 || !(mask & (1u << (s->video - 1))))
            continue;
        if (skip != 1 && s->start_time != (uint32_t)-1)
            continue;
        if (what & 1)
            n++;
        if ((what & 4) && s->conn_type == HTTP_CONN_RELAY)
            n++;
    }
    return n;
}

void http_session_close_by_name(const char *player_id, uint32_t conn_type)
{
    if (!player_id)
        return;
    SessionGuard l(g_session_lock);
    for (int i = 0; i < HTTP_MAX_SESSIONS; i++) {
        HTTPSession *s = g_srv.sessions[i];
        // The type of connection must match as well, so a local player and a relay player with the
        // same id do not close each other. At most 64 characters are compared, and only the first
        // match is closed.
        if (s && s->conn_type == conn_type && s->stream == HTTP_STREAM_PLAYBACK &&
            strncmp(s->player_id, player_id, 64) == 0) {
            http_session_close(s);
            return;
        }
    }
}

void http_session_close_by_id(int32_t client_id, uint32_t conn_type)
{
    // Ids of 0 or less are refused because a session that was never given an id holds 0 from
    // calloc or its init, and such a value should not select one. As above, the first match ends
    // the search.
    if (client_id <= 0)
        return;
    SessionGuard l(g_session_lock);
    for (int i = 0; i < HTTP_MAX_SESSIONS; i++) {
        HTTPSession *s = g_srv.sessions[i];
        if (s && s->conn_type == conn_type && s->stream == HTTP_STREAM_PLAYBACK && s->client_kind == 1 &&
            s->client_id == client_id) {
            http_session_close(s);
            return;
        }
    }
}

int http_send_notify(HTTPSession *s)
{
    if (!s)
        return -1;
    SessionGuard l(g_session_lock);
    // If the session has no stream yet, the flags are kept and not cleared, so the notice goes out
    // on a later pass, once there is a stream.
    if (!s->notify_flags || s->stream == HTTP_STREAM_NONE)
        return 0;
    char json[384];
    // Each raised flag gives one text of its own, in this fixed order. The lens mask state is read
    // now and not when the flag was raised, so several quick changes end in one notice with the
    // latest state. If the read fails, enabled stays 0 and the notice says off.
    if (s->notify_flags & HTTP_NOTIFY_LENS_MASK) {
        uint32_t enabled = 0;
        ds_read(LENS_MASK_PATH, &enabled, sizeof enabled);
        snprintf(json, sizeof json,
                 "{\"type\":\"notification\", \"params\":{\"event_type\":\"channel_lens_mask_info\", \"channels\":0, "
                 "\"enabled\":\"%s\"}}",
                 enabled == 1 ? "on" : "off");
        queue_note(s, json);
    }
    if (s->notify_flags & HTTP_NOTIFY_MIME) {
        HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]video main notify: %s", g_mod.video.name);
        snprintf(json, sizeof json,
                 "{\"type\":\"notification\", \"params\":{\"event_type\":\"channel_mime_info\", \"channels\":0, "
                 "\"mime\":\"%s\"}}",
                 g_mod.video.name);
        queue_note(s, json);
    }
    if (s->notify_flags & HTTP_NOTIFY_LAMP) {
        snprintf(json, sizeof json,
                 "{\"type\":\"notification\", \"params\":{\"event_type\":\"lamp_status\", \"status\":%u}}",
                 s->lamp_status);
        queue_note(s, json);
    }
    if (s->notify_flags & HTTP_NOTIFY_PATROL_ACTION) {
        snprintf(json, sizeof json,
                 "{\"type\":\"notification\", \"params\":{\"event_type\":\"patrol_action\", \"action\":\"%s\"}}",
                 s->patrol_action ? "patrolling" : "idle");
        queue_note(s, json);
    }
    if (s->notify_flags & HTTP_NOTIFY_PATROL_POINT) {
        snprintf(json, sizeof json,
                 "{\"type\":\"notification\", \"params\":{\"event_type\":\"patrol_point\", \"index\":\"%u\"}}",
                 s->patrol_point);
        HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]patrol_point notify: %s", json);
        queue_note(s, json);
    }
    if (s->notify_flags & HTTP_NOTIFY_PANORAMIC) {
        snprintf(json, sizeof json,
                 "{\"type\":\"notification\", \"params\":{\"event_type\":\"channel_panoramic_info\", \"channels\":0, "
                 "\"index\":%d, \"position\":\"%f\", \"pts\":\"%llu\"}}",
                 s->pano_index, (double)s->pano_position, (unsigned long long)s->pano_pts);
        HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]panoramic point info: %s\n", json);
        queue_note(s, json);
    }
    // All flags are dropped together. The lock has been held since they were tested, so a flag
    // raised by another thread waits for the next pass instead of being lost.
    s->notify_flags = 0;
    return 0;
}

// ---------------------------------------------------------------- transmit hooks

int http_server_fill_fdset(int max_fd, fd_set *read_set, fd_set *)
{
    if (!read_set) {
        printf("[warning] !rdset, return ERROR.\n");
        return -1;
    }
    // An fd_set has room for FD_SETSIZE descriptors, and setting a higher number would write
    // outside of it. Such descriptors are left out here, and http_server_serve makes the same test
    // before it looks one up.
    if (g_srv.listen_fd >= 0 && g_srv.listen_fd < FD_SETSIZE)
        max_fd = sock_fd_add(g_srv.listen_fd, max_fd, read_set);
    SessionGuard l(g_session_lock);
    for (int i = 0; i < HTTP_MAX_SESSIONS; i++) {
        HTTPSession *s = g_srv.sessions[i];
        int fd = s ? http_session_fd(s) : -1;
        if (fd >= 0 && fd < FD_SETSIZE)
            max_fd = sock_fd_add(fd, max_fd, read_set);
    }
    return max_fd;
}

int http_server_serve(fd_set *read_set)
{
    if (g_srv.listen_fd >= 0 && read_set && g_srv.listen_fd < FD_SETSIZE && FD_ISSET(g_srv.listen_fd, read_set))
        ZTHttpExecute(&g_srv);
    // New connections are accepted first, then each slot is served under its own lock, so handlers
    // in other threads wait for one session at most and not for the whole table.
    for (int i = 0; i < HTTP_MAX_SESSIONS; i++) {
        SessionGuard l(g_session_lock);
        HTTPSession *s = g_srv.sessions[i];
        if (!s || !s->open)
            continue;
        // Notices are queued before parsing and before a possible close, because the session may
        // be gone at the end of this turn. A close asked for by the sending side (tx_close_req) is
        // then taken over, and parsing is skipped for a closing session.
        http_send_notify(s);
        if (s->tx_close_req == 2)
            s->close_req = 2;
        int r = 0;
        s->rx_ready = (uint32_t)HTTPSessionRxReady(s, read_set);
        if (s->close_req != 2)
            r = HTTPSessionTryParse(s);
        HTTPSessionReleaseIdleBuffers(s);
        // Any result other than HTTP_TRY_KEEP ends the session. close_req is tested again because
        // parsing itself may have asked for the close. s is freed here, so this has to stay the
        // last step of the turn.
        if (r != HTTP_TRY_KEEP || s->close_req == 2)
            close_served(i, s);
    }
    return 0;
}

int http_server_check_bad_fd(fd_set *)
{
    // The number no longer names an open descriptor, so it is forgotten and not closed; the kernel
    // may give the same number to something else.
    if (g_srv.listen_fd >= 0 && fd_is_bad(g_srv.listen_fd))
        g_srv.listen_fd = -1;
    for (int i = 0; i < HTTP_MAX_SESSIONS; i++) {
        SessionGuard l(g_session_lock);
        HTTPSession *s = g_srv.sessions[i];
        if (!s)
            continue;
        // A P2P session is judged by the state of its connection, where any value but 5 counts as
        // bad. The other types are judged by whether their descriptor is still open.
        bool bad = s->conn_type == HTTP_CONN_P2P ? s->close_req == 2 || http_session_p2p_state(s) != 5
                                                 : fd_is_bad(http_session_fd(s));
        if (bad)
            close_served(i, s);
    }
    return 0;
}

// ---------------------------------------------------------------- module

int http_make_no_account_setting(void)
{
    std::string path = orva_path(std::string_view(HTTP_ONVIF_PUBLIC_KEY));
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    int rc = -1;
    // An RSA result is as long as the key, so 512 bytes suffice for keys up to 4096 bits. In
    // base64 that makes 684 characters, which leaves room in b64 for the terminator.
    unsigned char cipher[512];
    size_t olen = 0;
    if (mbedtls_pk_parse_public_keyfile(&pk, path.c_str()) == 0 &&
        mbedtls_pk_encrypt(&pk, (const unsigned char *)HTTP_NO_ACCOUNT_CREDENTIAL, strlen(HTTP_NO_ACCOUNT_CREDENTIAL),
                           cipher, &olen, sizeof cipher, drbg_random, nullptr) == 0) {
        char b64[1024];
        size_t blen = sizeof b64;
        if (ztssl_base64_encode(cipher, olen, (unsigned char *)b64, &blen) == 0) {
            b64[blen] = '\0';
            http_media_key_set_no_account_credential(b64);
            rc = 0;
        }
    }
    mbedtls_pk_free(&pk);
    // If any step failed, a null credential replaces an earlier one, so no outdated text stays in
    // use.
    if (rc != 0)
        http_media_key_set_no_account_credential(nullptr);
    return rc;
}

int update_password(void)
{
    uint32_t enc = 1;
    // A failed read leaves the encryption switch as it was; enc is not used then.
    if (ds_read(MEDIA_ENCRYPT_PATH, &enc, sizeof enc) != (int)sizeof enc) {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]read media encrypt failed.!!!!");
    } else {
        SessionGuard l(g_session_lock);
        g_mod.media_encrypt = enc;
    }
    UserAccount root{};
    // The record is read as one block and its full size is expected back, so a struct of another
    // size would make each read fail. This stops the build instead.
    static_assert(sizeof(UserAccount) == ROOT_ACCOUNT_SIZE, "root account record");
    if (ds_read(USER_ROOT_PATH, &root, sizeof root) != (int)sizeof root) {
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]read root management failed.!!!!");
        return -1;
    }
    // The stored fields may be filled to the last byte. The terminators are forced because the
    // texts are handed on as C strings.
    root.username[sizeof root.username - 1] = '\0';
    root.passwd[sizeof root.passwd - 1] = '\0';
    root.comment[sizeof root.comment - 1] = '\0';
    const char *users[] = {root.username};
    const char *passwords[] = {root.passwd};
    const char *thirds[] = {root.comment};
    {
        SessionGuard l(g_session_lock);
        ZTHttpSetAuthentication(&g_srv, users, passwords, thirds, 1);
    }
    // ZTHttpSetAuthentication has made its own copies by now, so the password need not stay on the
    // stack.
    mbedtls_platform_zeroize(&root, sizeof root);
    return 0;
}

// Sets up the transmit layer and the server record but opens no port; http_server_start does that
// after the credentials are in place. Unreadable limits and net settings fall back to defaults,
// while a missing port ends the start.
int http_server_init(void)
{
    if (trans_init() != 0) {
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP][AVTS]Transmit init failed");
        return -1;
    }
    StreamTrans_SetSessionOps(http_session_stream_ops());
    HttpTransConfig tc{};
    if (read_exact(TRANS_CONFIG_PATH, &tc, sizeof tc))
        StreamTrans_SetConfig(tc.default_bufsize, tc.relay_bufsize);
    HttpClientLimit cl{};
    if (read_exact(CLIENT_LIMIT_PATH, &cl, sizeof cl)) {
        http_set_stream_limits(cl.max_main_num, cl.max_sub_num);
    } else {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]read http http_client_limit failed, use default");
        http_set_stream_limits(STREAM_LIMIT_DEFAULT_MAX_MAIN, STREAM_LIMIT_DEFAULT_MAX_MINOR);
    }
    HttpNetConfig nc{};
    if (read_exact(NET_CONFIG_PATH, &nc, sizeof nc) && nc.main_send_buf_size > 0) {
        g_mod.net_send_buf = nc.main_send_buf_size;
    } else {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]read net config failed, use default");
        g_mod.net_send_buf = DEFAULT_SEND_BUF;
    }
    // The added text " IP-Camera" has 10 characters, so a name of up to HTTP_REALM_LEN - 10
    // characters still gives a realm that fits uncut.
    char manufacturer[HTTP_REALM_LEN - 10 + 1];
    if (rtsp_read_manufacturer(manufacturer, sizeof manufacturer) != 0 || !manufacturer[0]) {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]read MANUFACTURER failed, use default");
        snprintf(manufacturer, sizeof manufacturer, "%s", RTSP_DEFAULT_MANUFACTURER);
    }
    snprintf(g_mod.realm, sizeof g_mod.realm, "%s IP-Camera", manufacturer);
    uint32_t port = 0;
    if (read_port(&port) != 0)
        return -1;
    if (ZTHttpInit(&g_srv, port, 1) != 0) {
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]http server init failed.");
        return -1;
    }
    HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]Start HTTP Server on port %u", port);
    // Back to the defaults, so a codec from an earlier run does not remain when its record cannot
    // be read. http_server_start reads the stored codecs afterwards.
    g_mod.video = MediaSource{0, "H264"};
    g_mod.audio = MediaSource{6, "PCMA"};
    HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]HTTP Server Init ended");
    return 0;
}

int http_restart(void)
{
    // The table is replaced while the transmit thread is kept out of its
    // serving pass, and every session is closed properly first.
    trans_lock();
    int rc = 0;
    {
        SessionGuard l(g_session_lock);
        // The steps build on each other: closing the sessions, clearing the record, loading the
        // users that were cleared with it, then listening. If one of them fails, the server has no
        // listener and rc is -1, but the transmit layer keeps running.
        ZTHttpDeInit(&g_srv);
        uint32_t port = 0;
        if (read_port(&port) != 0) {
            rc = -1;
        } else if (ZTHttpInit(&g_srv, port, 1) != 0) {
            HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]http server init failed.");
            rc = -1;
        } else {
            update_password();
            if (inetd_register_http_server() != 0) {
                HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]register http server to inetd failed.");
                rc = -1;
            } else {
                HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]Start HTTP Server on port %u", port);
            }
        }
    }
    trans_unlock();
    // The thread may sleep in select over the old listener: wake it.
    trans_notify_new_unit(nullptr);
    return rc;
}

// Brings up the transmit layer, the credentials, the listener, the streams and finally the message
// handlers, actions and hooks. A switched-off server returns 0 without doing anything, and
// g_mod.started then stays 0, so the later stop and reload calls do nothing either.
int http_server_start(void)
{
    if (!server_enabled()) {
        HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]http disable");
        return 0;
    }
    if (http_server_init() != 0)
        return -1;
    int r = trans_start();
    if (r != 0)
        return r;
    read_media_config(0);
    read_media_config(3);
    uint8_t app[APP_COMPONENT_SIZE];
    // The lamp is followed if either of the two component words is set. Its state is stored now,
    // so the first change notice is compared with a real value.
    if (read_exact(APP_COMPONENT_PATH, app, sizeof app) &&
        (get_le32(app + APP_WHITE_LAMP_OFFSET) || get_le32(app + APP_INF_LAMP_OFFSET))) {
        g_mod.lamp_feature = 1;
        uint8_t ls[LIGHT_STATUS_SIZE];
        if (read_exact(LIGHT_STATUS_PATH, ls, sizeof ls))
            g_mod.lamp_status = get_le32(ls + LIGHT_WL_STATUS_OFFSET);
    }
    uint8_t w[WAN_STATUS_SIZE];
    if (read_exact(WAN_STATUS_PATH, w, sizeof w))
        memcpy(g_mod.wan_ip, w + WAN_IPADDR_OFFSET, 4);
    update_password();
    http_make_no_account_setting();
    // The port opens after update_password, so a connection finds the credentials loaded. Clients
    // that connect before the hooks below are set wait in the listen backlog.
    if (inetd_register_http_server() != 0) {
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]register http server to inetd failed.");
        return -1;
    }
    {
        SessionGuard l(g_session_lock);
        g_mod.video.name = http_media_source_name(0);
        g_mod.audio.name = http_media_source_name(3);
    }
    const uint32_t types[] = {TRANS_TYPE_MAIN, TRANS_TYPE_MINOR, TRANS_TYPE_AUDIO};
    for (uint32_t t : types)
        g_mod.stream_ids[t] = trans_register_http_stream(t, &k_live_cbs, nullptr);
    g_mod.main_desc.stream_id = (uint32_t)g_mod.stream_ids[TRANS_TYPE_MAIN];
    for (const Handler &h : k_handlers)
        msg_attach_handler(h.id, h.fn);
    ds_register_action_ex("video", "force_iframe", do_set_iframe, DS_ALLOW_DEFAULT);
    // The media key deciphers every local stream: root only.
    ds_register_action_ex("cet", "get_aes_key", get_aes_key, DS_ALLOW_ROOT);
    ds_register_action_ex("http_client_info", "get_client_num", get_client_num,
                          DS_ACCESS_GUEST | DS_ACCESS_ADMIN | DS_ACCESS_ROOT);
    ds_register_action_ex("http_client_info", "get_client", get_client, DS_ALLOW_DEFAULT);
    g_mod.started = 1;
    // The hooks come last. Once they are set, the transmit thread starts to use the table, and the
    // streams, handlers and start mark are then in place.
    trans_set_http_fill_set_hook(http_server_fill_fdset);
    trans_set_http_serve_hook(http_server_serve);
    trans_set_http_bad_fd_hook(http_server_check_bad_fd);
    return 0;
}

int http_server_stop(void)
{
    if (!server_enabled()) {
        HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]http disable");
        return 0;
    }
    if (!g_mod.started)
        return 0;
    // Sources of new work are cut first, the handlers and then the actions, so that none of them
    // runs against a server that is being taken down.
    for (const Handler &h : k_handlers)
        msg_detach_handler(h.id, h.fn);
    ds_unregister_action("video", "force_iframe", do_set_iframe);
    ds_unregister_action("cet", "get_aes_key", get_aes_key);
    ds_unregister_action("http_client_info", "get_client_num", get_client_num);
    ds_unregister_action("http_client_info", "get_client", get_client);
    // The hooks are cleared under the layer lock, so the transmit thread is not inside one of them
    // while the sessions and the listener go. The streams are unregistered in the same locked
    // stretch, after the sessions that used them.
    trans_lock();
    trans_set_http_fill_set_hook(nullptr);
    trans_set_http_serve_hook(nullptr);
    trans_set_http_bad_fd_hook(nullptr);
    ZTHttpStop(&g_srv);
    for (int &id : g_mod.stream_ids)
        if (id >= 0) {
            trans_unregister_stream(id);
            id = -1;
        }
    trans_unlock();
    trans_deinit();
    trans_stop_unit_wakeups();
    g_mod.started = 0;
    return 0;
}

// Makes the modules known; nothing is started here. The http module with the configuration tables
// is registered before http_server, which reads them in its start.
void http_server_register(void)
{
    connection_count_register();
    ds_register_module("http", &k_http_model);
    ds_register_module("http_client_info", &k_http_client_info);
    ds_register_module("http_server", &k_http_server);
}

} // extern "C"
