// The HTTP streaming session engine: one pass over a session, the request
// and part parser, the client JSON messages, the replies by state, and the
// start of the stream a request asked for.
//
// The parser works over the session's receive buffer (rx, rx_len) with an
// explicit position; every read is bounded by rx_len. Bytes that form no
// complete request or part yet stay in the buffer for the next pass.
//
// Runs on the transmit thread.
#include "streaming/http/http_session.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <json-c/json.h>
#include <string_view>

#include "core/datastore/ds.h"
#include "media/media/bytebuf.h"
#include "platform/bytes.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_time.h"
#include "storage/storage_services.h"
#include "streaming/http/http_log.h"
#include "streaming/http/http_server.h"
#include "streaming/http/http_usr_audio.h"
#include "streaming/trans/stream_limits.h"
#include "streaming/ts/media_crypt.h"
#include "streaming/ts/talk_audio.h"

namespace {

// Positions in the receive buffer are 32-bit, so find() cannot hand back string_view's 64-bit
// npos. A caller must test for this value before adding to a result, because NPOS plus a small
// offset wraps to a low position that looks valid.
constexpr uint32_t NPOS = 0xFFFFFFFFu;
constexpr const char *LENS_MASK_PATH = "/lens_mask/lens_mask_info";

// Result of handling one buffered item that lets the pass go on with the
// next one.
constexpr int PASS_CONTINUE = 100;

uint64_t now_ms() { return (uint64_t)util_get_monotonic_ms(); }

// Returns an empty view for a reversed range or one that ends past rx_len, so a wrong position
// makes a search fail instead of reading stale bytes. The view points into s->rx and goes bad as
// soon as consume() moves the buffer.
std::string_view rx_view(const HTTPSession *s, uint32_t from, uint32_t to)
{
    if (from > to || to > s->rx_len)
        return {};
    return std::string_view(reinterpret_cast<const char *>(s->rx) + from, to - from);
}

// The result is a position in the whole buffer, not an offset from `from`. The needle must lie
// completely before `to`, which is why header loops pass he + 2: he is where the blank-line
// sequence starts, and the two extra bytes let the last header find its own CRLF.
uint32_t find(const HTTPSession *s, uint32_t from, uint32_t to, std::string_view needle)
{
    std::string_view v = rx_view(s, from, to);
    size_t i = v.find(needle);
    return i == std::string_view::npos ? NPOS : from + (uint32_t)i;
}

// The length test comes first because a view is not zero-terminated: strncasecmp() could otherwise
// run past a short line into the bytes behind it.
bool iprefix(std::string_view line, std::string_view name)
{
    return line.size() >= name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0;
}

// A carriage return is removed at the end only. One at the front stays and makes a later number
// parse fail.
std::string_view trim(std::string_view v)
{
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
        v.remove_suffix(1);
    return v;
}

// Cuts the text to size - 1 bytes and terminates it. size must be at least 1, since size - 1 would
// wrap for 0 and the copy would no longer be bounded.
void copy_text(char *dst, size_t size, std::string_view v)
{
    size_t n = v.size() < size - 1 ? v.size() : size - 1;
    memcpy(dst, v.data(), n);
    dst[n] = '\0';
}

// Decimal digits only, at most 10, within UINT32_MAX. False otherwise.
bool parse_u32(std::string_view v, uint32_t *out)
{
    v = trim(v);
    // The length is measured after trimming and counts leading zeros, so an 11-character
    // 00000000001 is refused although its value would fit.
    if (v.empty() || v.size() > 10)
        return false;
    // Ten digits reach 9999999999, which overflows 32 bits but not 64. Summing in 64 bits lets the
    // test behind the loop catch 4294967296 instead of seeing it wrapped to 0.
    uint64_t x = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            return false;
        x = x * 10 + (uint64_t)(c - '0');
    }
    if (x > UINT32_MAX)
        return false;
    *out = (uint32_t)x;
    return true;
}

// "a/b" with integers a, b >= 1: anything else would divide by zero or make
// an infinite or zero speed.
bool parse_scale(const char *text, uint32_t *num, uint32_t *den)
{
    if (!text)
        return false;
    std::string_view v(text);
    // The split is at the first slash. For 1/2/3 the second half is 2/3, which parse_u32()
    // refuses, so extra slashes fail without a test of their own.
    size_t slash = v.find('/');
    if (slash == std::string_view::npos)
        return false;
    uint32_t a, b;
    if (!parse_u32(v.substr(0, slash), &a) || !parse_u32(v.substr(slash + 1), &b))
        return false;
    if (a < 1 || b < 1 || a > INT32_MAX || b > INT32_MAX)
        return false;
    *num = a;
    *den = b;
    return true;
}

void send_u8(uint32_t id, uint8_t v) { msg_send(id, &v, 1); }

// The value is laid out byte by byte in little-endian order, so the message does not depend on the
// byte order of the processor.
void send_u32(uint32_t id, uint32_t v)
{
    uint8_t m[4];
    put_le32(m, v);
    msg_send(id, m, sizeof m);
}

// Relay sessions carry plain media whatever the setting says; for local and P2P sessions the
// setting decides. The answer is taken when the stream context is set up and handed to it there.
bool session_encrypts(const HTTPSession *s)
{
    return s->conn_type != HTTP_CONN_RELAY && http_server_media_encrypt();
}

// On a session's first stream session_id is still 0 here, because HTTPSessionReplyPOST() gives out
// the id later. That function therefore writes the new id into stream_ctx as well.
int init_stream_ctx(HTTPSession *s, uint32_t kind)
{
    return HttpStreamCtx_Init(&s->stream_ctx, kind, s->session_id, session_encrypts(s) ? 1 : 0,
                              s->conn_type == HTTP_CONN_P2P ? 1 : 0, s);
}

// The request's integer value: a number or decimal text.
bool get_int(json_object *o, const char *key, int64_t *out) { return o && jso_obj_get_int(o, key, out) == 0; }

bool get_start_time(json_object *o, HTTPSession *s)
{
    int64_t v;
    // The range is tested on the 64-bit value before narrowing, so -1 or 4294967296 is refused
    // instead of turning into a valid-looking time. On failure the session keeps its old
    // start_time.
    if (!get_int(o, "start_time", &v) || v < 0 || v > UINT32_MAX) {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]start_time invalid");
        return false;
    }
    s->start_time = (uint32_t)v;
    return true;
}

bool get_scale(json_object *o, HTTPSession *s)
{
    uint32_t a, b;
    if (!parse_scale(jso_obj_get_string_origin(o, "scale"), &a, &b)) {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]scale invalid");
        return false;
    }
    // The float keeps the exact ratio, while the pair below uses integer division with one side
    // fixed at 1. 4/1 gives 4.0 and the pair 4:1, 1/4 gives 0.25 and 1:4, and 5/2 gives 2.5 but
    // the pair 2:1.
    s->scale = (float)((double)a / (double)b);
    // The storage takes the speed as an integer pair.
    if (a > b) {
        s->scale_num = a / b;
        s->scale_den = 1;
    } else {
        s->scale_num = 1;
        s->scale_den = b / a;
    }
    return true;
}

// player_id (text) or else client_id (integer).
bool get_client(json_object *o, HTTPSession *s)
{
    // A player_id wins even if client_id is present too. client_kind records which of the two
    // identifies the client; parse_playback() and start_stream() rely on it to pick the matching
    // field, so it has to change together with them.
    const char *pid = jso_obj_get_string_origin(o, "player_id");
    if (pid) {
        snprintf(s->player_id, sizeof s->player_id, "%s", pid);
        s->client_kind = 2;
        return true;
    }
    int64_t v;
    if (!get_int(o, "client_id", &v) || v < INT32_MIN || v > INT32_MAX) {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]client_id invalid");
        return false;
    }
    s->client_id = (int32_t)v;
    // Clears a name left by an earlier request on the same session, so that the log lines and
    // later users of player_id do not show the previous client.
    s->player_id[0] = '\0';
    s->client_kind = 1;
    return true;
}

// A command of "do": a member of params, or of params' member named after
// the stream.
json_object *command(json_object *params, const char *stream_key, const char *name)
{
    // The direct member is looked up first, so params holding "stop" and params holding "preview"
    // with "stop" inside it both work. With a null stream_key the nested form is skipped.
    json_object *v = jso_get(params, name);
    if (v)
        return v;
    json_object *inner = stream_key ? jso_get(params, stream_key) : nullptr;
    return inner && json_object_is_type(inner, json_type_object) ? jso_get(inner, name) : nullptr;
}

// The descriptor is ignored because a talk session holds the placeholder 1 from parse_talk() and
// not an open file.
int talk_close(int) { return ts_package_talk_stop(); }

// The descriptor and the write function are read from the session at call time. Once finish or a
// refusal has set audio_fd to -1, late audio gets -1 here instead of reaching a closed file.
int upload_sink(void *arg, const uint8_t *audio, uint32_t len)
{
    auto *s = (HTTPSession *)arg;
    return s->audio_fd >= 0 && s->audio_write ? s->audio_write(s->audio_fd, audio, len) : -1;
}

// ---- client requests in state 1

int parse_preview(HTTPSession *s, json_object *pv)
{
    json_object *res = jso_get(pv, "resolutions");
    if (!res || !json_object_is_type(res, json_type_array) || jso_array_length(res) == 0) {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]resolutions invalid");
        return -1;
    }
    // The first entry alone decides; further resolutions in the list are ignored. video and
    // stream_type are set as a pair, HD as 1 and 0 and VGA as 2 and 1: video is the key for the
    // stream limits, stream_type selects the live stream.
    const char *r = jso_get_string_origin(jso_array_get_idx(res, 0));
    if (r && strcmp(r, "HD") == 0) {
        s->video = 1;
        s->stream_type = 0;
        HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]use HD resolution");
    } else if (r && strcmp(r, "VGA") == 0) {
        s->video = 2;
        s->stream_type = 1;
        HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]use VGA resolution");
    } else {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]resolution invalid");
        return -1;
    }
    s->stream = HTTP_STREAM_PREVIEW;
    HTTPSession_SetState(s, HTTP_STATE_READY);
    // Goes out as soon as the request has parsed, before refusal() has looked at the limits. It
    // reports an accepted request of kind 0, not a running stream; parse_talk() sends the same
    // message with 2.
    send_u8(MSG_HTTP_STREAM_ACCEPTED, 0);
    return 0;
}

int parse_playback(HTTPSession *s, json_object *pb)
{
    if (!get_start_time(pb, s) || !get_scale(pb, s))
        return -1;
    s->event_mask = 0;
    json_object *ev = jso_get(pb, "event_type");
    if (ev && json_object_is_type(ev, json_type_array)) {
        for (size_t i = 0; i < jso_array_length(ev); i++) {
            int64_t n;
            // Each number becomes a bit, so [1, 2] gives mask 6. The test against 64 is needed
            // because shifting a 64-bit value by 64 or more is undefined. Entries that are no
            // integers or out of range are skipped without failing the request.
            if (jso_get_int(jso_array_get_idx(ev, i), &n) == 0 && n >= 0 && n < 64)
                s->event_mask |= 1ull << n;
        }
    }
    int64_t v = 0;
    s->vod_type = get_int(pb, "vod_type", &v) ? (int32_t)v : 0;
    v = 0;
    s->auto_seek = get_int(pb, "auto_seek", &v) ? (int32_t)v : 0;
    if (!get_client(pb, s))
        return -1;
    // One client's playback runs over one connection type at a time.
    if (s->conn_type == HTTP_CONN_RELAY || s->conn_type == HTTP_CONN_P2P) {
        // A relay request closes the client's sessions of the local type, a P2P request those of
        // the relay type. A request over a local connection does not enter this block and closes
        // nothing. The close runs after get_client(), because the identity it passes must be the
        // new one.
        uint32_t other = s->conn_type == HTTP_CONN_RELAY ? HTTP_CONN_LOCAL : HTTP_CONN_RELAY;
        if (s->client_kind == 2)
            http_session_close_by_name(s->player_id, other);
        else
            http_session_close_by_id(s->client_id, other);
    }
    s->stream = HTTP_STREAM_PLAYBACK;
    HTTPSession_SetState(s, HTTP_STATE_READY);
    HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]playback version(%d) client_id(%d) player_id(%s) vod_type(%d) auto_seek(%d)", 1,
             s->client_id, s->player_id, s->vod_type, s->auto_seek);
    return 0;
}

int parse_download(HTTPSession *s, json_object *dl)
{
    int64_t mt;
    // media_type 0 asks for a picture, which needs a start time and a client but no end time. If
    // the member is missing, unreadable or another number, the request is treated as a recording
    // download and end_time becomes mandatory.
    if (get_int(dl, "media_type", &mt) && mt == 0) {
        if (!get_start_time(dl, s) || !get_client(dl, s))
            return -1;
        s->stream = HTTP_STREAM_PICTURE;
        HTTPSession_SetState(s, HTTP_STATE_READY);
        return 0;
    }
    if (!get_start_time(dl, s))
        return -1;
    int64_t end;
    if (!get_int(dl, "end_time", &end) || end < 0 || end > UINT32_MAX) {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]end_time invalid");
        return -1;
    }
    s->end_time = (uint32_t)end;
    if (!get_client(dl, s))
        return -1;
    s->stream = HTTP_STREAM_DOWNLOAD;
    HTTPSession_SetState(s, HTTP_STATE_READY);
    HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]download version(%d) client_id(%d) player_id(%s)", 1, s->client_id,
             s->player_id);
    return 0;
}

int parse_talk(HTTPSession *s, json_object *tk)
{
    const char *mode = jso_obj_get_string_origin(tk, "mode");
    if (mode && strcmp(mode, "half_duplex") == 0) {
        s->talk_mode = 1;
    } else if (mode && strcmp(mode, "aec") == 0) {
        s->talk_mode = 2;
    } else {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]mode invalid");
        return -1;
    }
    s->stream = HTTP_STREAM_TALK;
    HTTPSession_SetState(s, HTTP_STATE_READY);
    send_u8(MSG_HTTP_STREAM_ACCEPTED, 2);
    HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]pSession->iSessionStream = HTTP_STREAM_TALK");
    // The talk audio path; its close stops the speaker's stream.
    s->audio_fd = 1;
    // Talk audio goes straight to ts_package_unpack_talk(), so there is no write or finish
    // function. The 1 in audio_fd only marks the path as open, and release_refused() must reset it
    // without calling audio_close.
    s->audio_write = nullptr;
    s->audio_finish = nullptr;
    s->audio_close = talk_close;
    return 0;
}

int parse_usr_audio(HTTPSession *s, json_object *ua)
{
    UsrAudioRequest req{};
    const char *type = jso_obj_get_string_origin(ua, "type");
    if (!type || strcmp(type, "alarm") == 0) {
        req.type = USR_AUDIO_ALARM;
    } else if (strcmp(type, "quick_response") == 0) {
        req.type = USR_AUDIO_QUICK;
    } else {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]usr_def_audio type invalid");
        return -1;
    }
    req.name = jso_obj_get_string_origin(ua, "name");
    int64_t id;
    // With an audio_file_id the name may be absent; without one, a non-empty name is required. An
    // id that is present but unreadable fails the request, even if a name is there as well.
    if (jso_get(ua, "audio_file_id")) {
        if (!get_int(ua, "audio_file_id", &id) || id < INT32_MIN || id > INT32_MAX) {
            HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]usr_def_audio audio_file_id invalid");
            return -1;
        }
        req.has_file_id = 1;
        req.file_id = (int32_t)id;
    } else if (!req.name || !req.name[0]) {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]name of usr_def_audio is null");
        return -1;
    }
    // A failed open is not a parse error. The negative result is kept in audio_open_result and the
    // session still becomes READY, so refusal() can turn it into an error code in the JSON
    // response. Returning -1 here would give the client a bare 400 instead.
    int fd = http_open_remote_audio(&req);
    s->audio_open_result = fd < 0 ? fd : 0;
    if (fd >= 0) {
        ts_package_upload_reset();
        s->audio_fd = fd;
        s->audio_write = http_write_remote_audio;
        s->audio_finish = http_finish_remote_audio;
        s->audio_close = http_remove_remote_audio;
        s->usr_audio_id = http_usr_audio_reported_id();
        s->usr_audio_index = http_usr_audio_index();
    } else {
        s->usr_audio_id = 0;
        s->usr_audio_index = 0;
    }
    // The sink keeps a pointer to the session, not a copy, so the session must stay at the same
    // address while upload data is being unpacked.
    s->upload_sink.fn = upload_sink;
    s->upload_sink.arg = s;
    s->stream = HTTP_STREAM_USR_DEF_AUDIO;
    HTTPSession_SetState(s, HTTP_STATE_READY);
    HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]pSession->iSessionStream = HTTP_STREAM_USR_DEF_AUDIO");
    return 0;
}

int parse_new_stream(HTTPSession *s, json_object *params)
{
    // The members are tried in this fixed order and the first one found wins: params with both
    // "preview" and "talk" start a preview. A usr_def_audio request returns directly because the
    // device sends no media for it, so it gets no stream context.
    json_object *o;
    int r;
    if ((o = jso_get(params, "preview")))
        r = parse_preview(s, o);
    else if ((o = jso_get(params, "playback")))
        r = parse_playback(s, o);
    else if ((o = jso_get(params, "download")))
        r = parse_download(s, o);
    else if ((o = jso_get(params, "talk")))
        r = parse_talk(s, o);
    else if ((o = jso_get(params, "usr_def_audio")))
        return parse_usr_audio(s, o);
    else {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]json invalid, cannot parse stream type");
        return -1;
    }
    // The context is set up after the parser, since its kind is the s->stream value the parser has
    // just chosen.
    if (r != 0)
        return r;
    if (init_stream_ctx(s, (uint32_t)s->stream) != 0) {
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]stream context set-up failed");
        // The parser has already moved the session to READY. Without going back to INIT and no
        // stream, the next part would be handled as if a stream had been accepted.
        HTTPSession_SetState(s, HTTP_STATE_INIT);
        s->stream = HTTP_STREAM_NONE;
        return -1;
    }
    return 0;
}

// ---- "get" repeated while a stream runs

int parse_repeat(HTTPSession *s, json_object *params)
{
    // Repeating the running preview, playback or talk changes nothing and succeeds. A "get" for
    // another kind than the running stream falls through to the end and fails, because a session
    // carries one stream at a time.
    json_object *o;
    if (jso_get(params, "preview") && s->stream == HTTP_STREAM_PREVIEW)
        return 0;
    if (jso_get(params, "playback") && s->stream == HTTP_STREAM_PLAYBACK)
        return 0;
    if (jso_get(params, "talk") && s->stream == HTTP_STREAM_TALK)
        return 0;
    if ((o = jso_get(params, "download")) && s->stream == HTTP_STREAM_DOWNLOAD) {
        uint32_t old_start = s->start_time;
        if (!get_start_time(o, s))
            return -1;
        int64_t end;
        if (!get_int(o, "end_time", &end) || end < 0 || end > UINT32_MAX) {
            // get_start_time() has already overwritten the field. Putting the old value back keeps
            // the range of the running download consistent when the new request is refused.
            s->start_time = old_start;
            HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]end_time invalid");
            return -1;
        }
        s->end_time = (uint32_t)end;
        int64_t cid;
        // Optional here, unlike in the first request: a missing or out-of-range client_id leaves
        // the known client in place.
        if (get_int(o, "client_id", &cid) && cid >= INT32_MIN && cid <= INT32_MAX)
            s->client_id = (int32_t)cid;
        // The old transfer ends before the state returns to READY. process_one() sees READY after
        // the reply and calls start_stream(), which builds a new play request from the new start
        // and end times.
        HTTPSessionEndStream(s);
        HTTPSession_SetState(s, HTTP_STATE_READY);
        return 0;
    }
    if ((o = jso_get(params, "download")) && s->stream == HTTP_STREAM_PICTURE) {
        if (!get_start_time(o, s))
            return -1;
        int64_t cid;
        if (get_int(o, "client_id", &cid) && cid >= INT32_MIN && cid <= INT32_MAX)
            s->client_id = (int32_t)cid;
        // No state change is needed: for a picture start_stream() returns before it sets PLAYING,
        // and process_one() calls it again whenever it finds the session READY.
        return 0;
    }
    HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]stream_type invalid");
    return -1;
}

// ---- "do"

int stop_stream(HTTPSession *s)
{
    HTTPSessionReplyStop(s);
    return 0;
}

int parse_do(HTTPSession *s, json_object *params)
{
    static const char *const k_keys[] = {"preview", "playback", "talk", "download", "usr_def_audio", "download"};
    // The table is indexed by s->stream, so its order must follow the HTTP_STREAM_ values. A value
    // below 0 or above HTTP_STREAM_DOWNLOAD gives a null key, and command() then looks in params
    // itself only.
    const char *key = s->stream >= 0 && s->stream <= HTTP_STREAM_DOWNLOAD ? k_keys[s->stream] : nullptr;
    json_object *c;
    switch (s->stream) {
    case HTTP_STREAM_PLAYBACK:
        // "play" moves a running playback to a new time or speed. Both values are checked before
        // HTTPSessionEndStream(), so a bad request leaves the current playback running. The client
        // identity is not read again; the one from the first request stays in force.
        if ((c = command(params, key, "play"))) {
            if (!get_start_time(c, s) || !get_scale(c, s))
                return -1;
            s->vod_type = 0;
            int64_t v = 0;
            s->auto_seek = get_int(c, "auto_seek", &v) ? (int32_t)v : 0;
            HTTPSessionEndStream(s);
            HTTPSession_SetState(s, HTTP_STATE_READY);
            return 0;
        }
        if (command(params, key, "stop")) {
            HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]stop playback");
            return stop_stream(s);
        }
        break;
    case HTTP_STREAM_PREVIEW:
        if (command(params, key, "stop")) {
            HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]stop preview");
            return stop_stream(s);
        }
        if ((c = command(params, key, "change_resolutions"))) {
            json_object *res = jso_get(c, "resolutions");
            const char *r = res && json_object_is_type(res, json_type_array)
                                ? jso_get_string_origin(jso_array_get_idx(res, 0))
                                : nullptr;
            // r may be null when the list is missing or is no array. HTTPParseChangeRes() treats
            // that like an unknown name and reports it through error_code, so the preview goes on
            // and the client gets a JSON answer.
            return HTTPParseChangeRes(s, r);
        }
        break;
    case HTTP_STREAM_TALK:
        if (command(params, key, "stop")) {
            HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]stop talk");
            return stop_stream(s);
        }
        break;
    case HTTP_STREAM_DOWNLOAD:
        if (command(params, key, "stop")) {
            HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]stop download");
            return stop_stream(s);
        }
        break;
    case HTTP_STREAM_USR_DEF_AUDIO:
        if (command(params, key, "stop")) {
            HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]stop usr_def_audio record");
            return stop_stream(s);
        }
        if (command(params, key, "finish")) {
            HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]finish usr_def_audio record");
            if (s->audio_fd >= 0 && s->audio_finish) {
                // The remaining audio must be flushed while audio_fd is still set, because
                // upload_sink() refuses data once it is -1.
                ts_package_upload_finish(&s->upload_sink);
                int fd = s->audio_fd;
                // The descriptor is taken out of the session before audio_finish() gets it, so no
                // later clean-up closes the file a second time. The value -1 also tells
                // HTTPSessionReplyPOST() to send the final response instead of a progress
                // notification. A second "finish" skips this block.
                s->audio_fd = -1;
                s->audio_write = nullptr;
                s->audio_close = nullptr;
                if (s->audio_finish(fd) != 0)
                    s->error_code = HTTP_EC_AUDIO_LIST;
                s->audio_finish = nullptr;
            }
            return 0;
        }
        break;
    default:
        break;
    }
    // An unknown command is logged and still counts as handled. Returning -1 would make
    // process_one() answer 400 and throw away everything buffered.
    HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]invalid control command");
    return 0;
}

// ---- the request and the parts

// The POST request and its headers from *pos; *pos moves past them (and a
// body of Content-Length bytes). 0, -1 error, -11 wait.
int parse_request(HTTPSession *s, uint32_t *pos)
{
    uint32_t he = find(s, *pos, s->rx_len, "\r\n\r\n");
    if (he == NPOS)
        return HTTP_PARSE_INCOMPLETE;
    // A header block without POST in it is an error, and request is set to -1 so that the session
    // does not count as having a valid request. Bytes in front of the POST are tolerated and
    // skipped.
    uint32_t post = find(s, *pos, he, "POST");
    if (post == NPOS) {
        s->request = -1;
        return HTTP_PARSE_ERROR;
    }
    // A body announced by Content-Length must be complete before any header
    // takes effect: the request is parsed again once it is.
    uint32_t announced = 0;
    // This first walk over the headers only reads and leaves the session untouched, so a request
    // that has to wait can be parsed again from the start. If Content-Length is repeated, the last
    // one counts.
    for (uint32_t q = post; q < he + 2;) {
        uint32_t eol = find(s, q, he + 2, "\r\n");
        if (eol == NPOS)
            break;
        std::string_view line = rx_view(s, q, eol);
        q = eol + 2;
        // Leading separators are dropped before the name is compared. strchr() also matches the
        // terminating zero of its string, so leading zero bytes are removed too.
        while (!line.empty() && strchr("= \t;,", line.front()))
            line.remove_prefix(1);
        uint32_t v = 0;
        if (iprefix(line, "Content-Length:") && parse_u32(line.substr(15), &v))
            announced = v < HTTP_CONTENT_LENGTH_LIMIT ? v : 0;
    }
    if (announced > 0) {
        // Waiting would be pointless for a request larger than the buffer: it could never become
        // complete, and the session would hang until its timeout. It is refused at once.
        if (he + 4 + announced > HTTP_SESSION_BUF_SIZE)
            return HTTP_PARSE_ERROR;
        if (s->rx_len - (he + 4) < announced) {
            HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]content not enough ,wait more data!");
            return HTTP_PARSE_INCOMPLETE;
        }
    }
    s->request = 1;
    // Marks that this pass saw a POST. HTTPSessionReplyPOST() sends its 200 status line only with
    // this flag set, which keeps a second status line out of the multipart stream.
    s->parsed_request = 1;
    // A POST without /stream gets stream_type -1, which HTTPSessionReplyPOST() answers with 404
    // after the authentication step. The values for /stream are a starting point; a later "get"
    // for a preview replaces them.
    if (find(s, post + 4, he, "/stream") != NPOS) {
        s->video = 1;
        s->stream_type = 0;
    } else {
        s->video = -1;
        s->stream_type = -1;
    }
    // Steps over the request line to the first header. If there are no headers, the line feed
    // found is the one at he + 1, p becomes he + 2 and the loop does not run.
    uint32_t p = find(s, post, he + 2, "\n");
    p = p == NPOS ? he + 2 : p + 1;
    bool saw_auth = false;
    while (p < he + 2) {
        uint32_t eol = find(s, p, he + 2, "\r\n");
        if (eol == NPOS)
            break;
        std::string_view line = rx_view(s, p, eol);
        p = eol + 2;
        while (!line.empty() && strchr("= \t;,", line.front()))
            line.remove_prefix(1);
        if (iprefix(line, "Authorization:")) {
            saw_auth = true;
            std::string_view value = trim(line.substr(14));
            if (value.size() > HTTP_DIGEST_PARAM_MAX)
                value = value.substr(0, HTTP_DIGEST_PARAM_MAX);
            // The lock is tested before the digest, so a locked address cannot get in even with
            // the right password. Setting need_auth also takes the permission away from a session
            // that had already passed.
            if (auth_manager_is_client_locked(s->auth_manager, s->client_ip)) {
                HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]IP %s is locked", s->client_ip);
                s->need_auth = 1;
            } else if (s->need_auth) {
                HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]IP %s is undenied", s->client_ip);
                char text[HTTP_DIGEST_PARAM_MAX + 1];
                copy_text(text, sizeof text, value);
                // The digest is checked against the nonce sent in this session's last 401. On
                // success challenged_ms is cleared too, which stops the authentication timeout in
                // HTTPSessionTryParse(). On failure need_auth stays set and the reply step sends a
                // new 401.
                if (http_check_auth(s->server, text, (int)strlen(text), "POST", s->nonce) == 0) {
                    s->need_auth = 0;
                    s->challenged_ms = 0;
                    HTTPSession_SetState(s, HTTP_STATE_INIT);
                    auth_manager_clear_client(s->auth_manager, s->client_ip);
                    HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]Authentication pass");
                } else {
                    ProcessInvalidClientAuth(s->auth_manager, s->client_ip);
                    HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]Password is incorrect");
                }
                // A nonce answers one challenge only.
                s->nonce[0] = '\0';
            } else {
                // The session is already authenticated, so the header is not checked again; the
                // request just puts the session back to INIT, ready for a new "get".
                HTTPSession_SetState(s, HTTP_STATE_INIT);
            }
        } else if (iprefix(line, "User-Agent:")) {
            copy_text(s->user_agent, sizeof s->user_agent, trim(line.substr(11)));
        } else if (iprefix(line, "Content-Length:")) {
            uint32_t v = 0;
            s->content_length = parse_u32(line.substr(15), &v) && v < HTTP_CONTENT_LENGTH_LIMIT ? v : 0;
        } else if (iprefix(line, "Content-Type:")) {
            std::string_view v = line.substr(13);
            copy_text(s->content_type, sizeof s->content_type, trim(v));
            size_t b = v.find("boundary=");
            // The boundary is taken from multipart/mixed alone, and a surrounding pair of quotes
            // is removed, so "abc" in quotes is stored as abc. parse_part() compares against the
            // bare text, and a stored quote would make every part fail.
            if (v.find("multipart/mixed") != std::string_view::npos && b != std::string_view::npos) {
                std::string_view bd = trim(v.substr(b + 9));
                if (bd.size() >= 2 && bd.front() == '"' && bd.back() == '"')
                    bd = bd.substr(1, bd.size() - 2);
                copy_text(s->boundary, sizeof s->boundary, bd);
            }
        }
    }
    // Without an Authorization header the session moves on only if none is needed. Otherwise the
    // state stays as it is, and need_auth leads to the 401.
    if (!saw_auth && !s->need_auth)
        HTTPSession_SetState(s, HTTP_STATE_INIT);
    // Stores the value the completeness test used. The body itself is not interpreted: the
    // position moves past it, so its bytes are not mistaken for the first part.
    s->content_length = announced;
    *pos = he + 4 + announced;
    return HTTP_PARSE_DONE;
}

const char *expected_boundary(const HTTPSession *s)
{
    // On a relay connection the relay layer has consumed the client's request, so its headers
    // never reached parse_request(), and the boundary comes from the relay hand-over instead.
    return s->conn_type == HTTP_CONN_RELAY && s->relay ? s->relay->boundary : s->boundary;
}

// The boundary line at *pos, then the part. HTTP_PARSE_*.
int parse_part(HTTPSession *s, uint32_t *pos)
{
    const char *bd = expected_boundary(s);
    std::string_view b(bd);
    std::string_view rest = rx_view(s, *pos, s->rx_len);
    if (rest.size() < b.size() + 2 && !b.empty()) {
        // A boundary line split across receives waits for its end.
        std::string_view mime = rest.size() >= 2 && rest.substr(0, 2) == "--" ? rest.substr(2) : std::string_view{};
        if (b.substr(0, rest.size()) == rest || (!mime.empty() && b.substr(0, mime.size()) == mime))
            return HTTP_PARSE_INCOMPLETE;
    }
    if (rest.size() < 2 || rest[0] != '-' || rest[1] != '-') {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]not multipart boundary format");
        return HTTP_PARSE_ERROR;
    }
    size_t cr = rest.find('\r');
    // The byte after the carriage return must be there as well, since the code below has to know
    // whether a line feed belongs to the boundary line.
    if (cr == std::string_view::npos || cr + 1 >= rest.size())
        return HTTP_PARSE_INCOMPLETE;
    // If the announced boundary is --abc, both --abc and ----abc are accepted. If it is abc, only
    // --abc can match, because the line has already been required to start with two dashes.
    std::string_view line = rest.substr(0, cr);
    // The line is the announced boundary itself, or (as in MIME) the
    // boundary preceded by "--".
    bool ok = !b.empty() && (line == b || (line.size() == b.size() + 2 && line.substr(2) == b));
    if (!ok) {
        char shown[64];
        copy_text(shown, sizeof shown, line);
        if (s->conn_type == HTTP_CONN_RELAY)
            HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]Invalid multipart boundary format [%s] of relay", shown);
        else
            HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]Invalid multipart boundary format [%s]", shown);
        return HTTP_PARSE_ERROR;
    }
    uint32_t p = *pos + (uint32_t)cr + 1;
    if (p < s->rx_len && s->rx[p] == '\n')
        p++;
    int r = HTTPSessionParseMultipart(s, &p);
    HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]HTTPSessionParseMultipart ret=%d", r);
    // The position moves only when a part was taken. On an incomplete part it still points at the
    // boundary line, so the next pass reads the line and the headers again with the new bytes
    // behind them.
    if (r == HTTP_PARSE_DONE || r == HTTP_PARSE_MORE)
        *pos = p;
    if (r == HTTP_PARSE_MORE && s->stream == HTTP_STREAM_USR_DEF_AUDIO)
        HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]recv USR_DEF_AUDIO multi package");
    return r;
}

int queue_text(HTTPSession *s, const char *text)
{
    return HttpSession_ProcessReply(s, reinterpret_cast<const uint8_t *>(text), (uint32_t)strlen(text));
}

void reply_bad_request(HTTPSession *s)
{
    HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]Session %d recv invalid HTTP Msg", s->slot);
    HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]Reply Bad Request");
    HTTPSessionDate(s);
    char text[256];
    // An HTTP answer: no RTSP sequence header.
    snprintf(text, sizeof text, "HTTP/1.0 400 Bad Request\r\nDate: %s\r\n\r\n", s->date);
    queue_text(s, text);
}

void consume(HTTPSession *s, uint32_t n)
{
    if (n >= s->rx_len) {
        s->rx_len = 0;
        return;
    }
    // memmove() is required because source and target overlap whenever more bytes are left than
    // were removed. Views and pointers into rx taken before this call no longer show the same
    // data.
    memmove(s->rx, s->rx + n, s->rx_len - n);
    s->rx_len -= n;
}

void notify_lens_mask(HTTPSession *s)
{
    // Starts at 0, and just the value 1 is reported as "on", so a setting that was not filled in
    // reads as "off".
    uint32_t enabled = 0;
    ds_read(LENS_MASK_PATH, &enabled, sizeof enabled);
    char json[256];
    snprintf(json, sizeof json,
             "{\"type\":\"notification\", \"params\":{\"event_type\":\"channel_lens_mask_info\", \"channels\":0, "
             "\"enabled\":\"%s\"}}",
             enabled == 1 ? "on" : "off");
    http_session_queue_notification(s, json);
}

void queue_upload_progress(HTTPSession *s)
{
    // Seeking by 0 from the current position moves nothing and returns the offset, which is the
    // number of bytes written so far. A failed seek gives -1 and is reported as 0.
    long done = s->audio_fd >= 0 ? (long)lseek(s->audio_fd, 0, SEEK_CUR) : 0;
    char json[256];
    snprintf(json, sizeof json,
             "{\"type\":\"notification\", \"params\":{\"event_type\":\"stream_sequence\", \"processed_len\":\"%ld\", "
             "\"audio_file_id\":\"%d\"}}",
             done < 0 ? 0L : done, s->usr_audio_id);
    http_session_queue_notification(s, json);
}

void queue_state2_response(HTTPSession *s)
{
    char json[256];
    if (s->stream == HTTP_STREAM_USR_DEF_AUDIO)
        snprintf(json, sizeof json,
                 "{\"type\":\"response\", \"seq\":%d, \"params\":{\"error_code\":%d, \"session_id\":\"%u\", "
                 "\"audio_file_id\":\"%d\", \"index\":\"%u\"}}",
                 s->seq, s->error_code, s->session_id, s->usr_audio_id, s->usr_audio_index);
    else
        snprintf(json, sizeof json,
                 "{\"type\":\"response\", \"seq\":%d, \"params\":{\"error_code\":%d, \"session_id\":\"%u\"}}", s->seq,
                 s->error_code, s->session_id);
    http_session_queue_response(s, json);
}

// Undoes what an accepted request set up when its stream cannot start.
void release_refused(HTTPSession *s)
{
    // Must come first: the place is given back under the same video and stream values it was
    // counted with, and stream is cleared at the end of this function.
    if (s->counted) {
        SessionDecreaseConnection(s->video, s->stream);
        s->counted = 0;
    }
    HTTPSessionDetachStream(s);
    if (s->stream == HTTP_STREAM_TALK) {
        // The talk path was never opened: closing it would stop the
        // speaker stream of the talk that runs.
        s->audio_fd = -1;
        s->audio_close = nullptr;
    } else if (s->audio_fd >= 0 && s->audio_close) {
        s->audio_close(s->audio_fd);
        s->audio_fd = -1;
        s->audio_close = nullptr;
    }
    s->audio_write = nullptr;
    s->audio_finish = nullptr;
    // INIT rather than IDLE keeps the session authenticated, so the client can send another "get"
    // on the same connection after a refusal.
    HTTPSession_SetState(s, HTTP_STATE_INIT);
    s->stream = HTTP_STREAM_NONE;
}

// The refusal code of a request accepted by the parser, or 0.
int refusal(HTTPSession *s)
{
    // The tests that change nothing come first and the counting comes last, so a request refused
    // for missing storage or a failed audio open has not taken a place that would need giving
    // back.
    if (SessionStream_IsUpToLimit(s->video, s->stream))
        return s->stream == HTTP_STREAM_TALK ? HTTP_EC_TALK_LIMIT : HTTP_EC_STREAM_LIMIT;
    if ((s->stream == HTTP_STREAM_PLAYBACK || s->stream == HTTP_STREAM_PICTURE || s->stream == HTTP_STREAM_DOWNLOAD) &&
        !stm_sd_is_available())
        return HTTP_EC_NO_STORAGE;
    if (s->stream == HTTP_STREAM_USR_DEF_AUDIO && s->audio_open_result < 0) {
        switch (s->audio_open_result) {
        case USR_AUDIO_EC_NAME:
            return HTTP_EC_AUDIO_NAME;
        case USR_AUDIO_EC_BUSY:
            return HTTP_EC_TALK_LIMIT;
        default:
            return HTTP_EC_AUDIO_LIST;
        }
    }
    // A stream that restarts after a seek or a new download range still holds its place. Counting
    // it again would leave one place taken for good, as a single decrease follows.
    if (!s->counted) {
        // Checked and counted in one step of the limits: another server
        // may have taken the last place since the check above.
        if (!SessionAllowConnection(s->video, s->stream))
            return s->stream == HTTP_STREAM_TALK ? HTTP_EC_TALK_LIMIT : HTTP_EC_STREAM_LIMIT;
        s->counted = 1;
    }
    return 0;
}

// A live stream has no end, so its endpoint has no end callback. Recorded streams use the same
// send function but also get ZTSendHttpCb() when the recording runs out.
const trans_endpoint_ops k_live_ops = {.send = ZTSendTsDataCb, .end_of_stream = nullptr, .warm = nullptr, .send_unit = nullptr};
const trans_endpoint_ops k_recorded_ops = {.send = ZTSendTsDataCb, .end_of_stream = ZTSendHttpCb, .warm = nullptr, .send_unit = nullptr};

// Live streams exist already and are found by their id. Recorded ones are registered per session
// in start_stream(), and these two functions open and pack their units.
int trans_open_unit(TransStream *stream) { return http_trans_open_unit(stream); }
int trans_pack_unit(TransStream *stream) { return http_trans_pack_unit(stream); }
const trans_stream_cbs k_recorded_cbs = {.prepare = trans_open_unit,
                                         .next_packet = trans_pack_unit,
                                         .begin_endpoint = nullptr,
                                         .end_turn = nullptr,
                                         .discontinuity = nullptr,
                                         .unit_tag = nullptr,
                                         .resync = nullptr,
                                         .send_failed = nullptr,
                                         .is_key_unit = nullptr,
                                         .keep_packet = nullptr};

int attach(HTTPSession *s, trans_endpoint_desc *d, uint32_t stream_id, const trans_endpoint_ops *ops)
{
    // ep_id is saved across the memset; everything else starts from zero, including the play
    // request inside the descriptor. priv and owner point into the session, so it must neither
    // move nor be freed while the endpoint is attached.
    uint32_t ep_id = d->ep_id;
    memset(d, 0, sizeof *d);
    d->ep_id = ep_id;
    d->stream_id = stream_id;
    d->priv = s;
    d->owner = &s->stream_ctx;
    return trans_attach_to_stream(d, ops) < 0 ? -1 : 0;
}

// Step 15: the stream of state 2 starts. 0, 1 (the pass ends), -1 failure.
int start_stream(HTTPSession *s)
{
    switch (s->stream) {
    // A picture is handed to ZTSendDownloadData() and returns 1 without entering PLAYING, which
    // tells process_one() to end the pass.
    case HTTP_STREAM_PICTURE:
        ZTSendDownloadData(s);
        return 1;
    case HTTP_STREAM_PREVIEW: {
        int vid = http_server_stream_id(s->stream_type == 1 ? TRANS_TYPE_MINOR : TRANS_TYPE_MAIN);
        int aid = http_server_stream_id(TRANS_TYPE_AUDIO);
        // Without video a preview is worthless and the session is closed. Audio is optional: if it
        // is not registered or cannot be attached, the preview runs on without it and
        // audio_attached stays clear.
        if (vid < 0 || attach(s, &s->ep_video, (uint32_t)vid, &k_live_ops) != 0) {
            HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]attach stream fail");
            return -1;
        }
        s->video_attached = 1;
        if (aid >= 0 && attach(s, &s->ep_audio, (uint32_t)aid, &k_live_ops) == 0)
            s->audio_attached = 1;
        break;
    }
    case HTTP_STREAM_PLAYBACK:
    case HTTP_STREAM_DOWNLOAD: {
        bool download = s->stream == HTTP_STREAM_DOWNLOAD;
        // A seek can arrive here with the endpoint still attached. The registered stream is then
        // used again and just the play request below is rewritten.
        if (!s->video_attached) {
            s->attach_arg.kind = s->client_kind;
            // The pointer refers to the field inside the session, not to a copy, and kind tells
            // how to read it: text for 2, an integer otherwise.
            s->attach_arg.ptr = s->client_kind == 2 ? (void *)s->player_id : (void *)&s->client_id;
            int id = trans_register_http_stream(download ? TRANS_TYPE_DOWNLOAD : TRANS_TYPE_PLAYBACK, &k_recorded_cbs,
                                                &s->attach_arg);
            if (id < 0) {
                HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]attach stream fail");
                return -1;
            }
            s->trans_stream = id;
            if (attach(s, &s->ep_video, (uint32_t)id, &k_recorded_ops) != 0) {
                HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]attach stream fail");
                return -1;
            }
            s->video_attached = 1;
        }
        StgPlayRequest &rq = s->ep_video.play_req;
        // The handle is the one field of the play request that must survive the clearing, because
        // it ties the request to the stream already attached. All other values are set anew from
        // the session.
        uint8_t handle = rq.stream_handle;
        memset(&rq, 0, sizeof rq);
        rq.task = download ? 2 : 1;
        rq.stream_handle = handle;
        rq.end_of_stream = 0;
        // The storage searches these event kinds; the client's list is kept
        // in event_mask only.
        rq.event_mask = 6;
        rq.scale_num = s->scale_num;
        rq.scale_den = s->scale_den;
        rq.start_time = s->start_time;
        rq.time = 0;
        rq.word = 0;
        if (download) {
            rq.end_time = s->end_time;
            trans_start_download(&s->ep_video);
        } else {
            rq.vod_type = (uint32_t)s->vod_type;
            rq.auto_seek = (uint32_t)s->auto_seek;
            // These two apply to one start. They are cleared once they are in the request, so a
            // later start does not inherit them.
            s->vod_type = 0;
            s->auto_seek = 0;
            trans_start_play(&s->ep_video);
        }
        break;
    }
    case HTTP_STREAM_TALK:
        ts_package_unpack_set_talk_mode(s->talk_mode == 2 ? TALK_MODE_AEC : TALK_MODE_HALF_DUPLEX);
        HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]ts_package_unpack_set_talk_mode");
        send_u32(MSG_TALK_STATE, 1);
        s->talk_announced = 1;
        break;
    default:
        break;
    }
    if (s->relay)
        s->relay->in_use = 1;
    // Besides marking the stream as running, PLAYING takes a local or relay session out of the
    // inactivity timeout in HTTPSessionTryParse(): a viewer who sends nothing is not cut off.
    HTTPSession_SetState(s, HTTP_STATE_PLAYING);
    s->play_start_us = orva_get_us();
    return 0;
}

// Steps 5 to 16 of a pass for one buffered request or part.
int process_one(HTTPSession *s)
{
    s->parsed_request = 0;
    // The end marker of a P2P client is looked for anywhere in the buffer, ahead of normal
    // parsing, as it is neither a request nor a part. need_auth is set again so whatever follows
    // has to authenticate, and the buffer is dropped up to the end of the marker.
    if (s->conn_type == HTTP_CONN_P2P && s->state != HTTP_STATE_IDLE) {
        uint32_t e = find(s, 0, s->rx_len, HTTP_P2P_CLIENT_END);
        if (e != NPOS) {
            queue_text(s, HTTP_P2P_DEVICE_END "\r\n");
            http_session_close(s);
            s->need_auth = 1;
            consume(s, e + (uint32_t)strlen(HTTP_P2P_CLIENT_END));
            return HTTP_TRY_KEEP;
        }
    }
    // Requests and parts both have a header block ending in a blank line, so nothing can be parsed
    // before one is there. If the buffer is full without one, no more bytes fit and it could never
    // arrive, so the contents are dropped.
    if (find(s, 0, s->rx_len, "\r\n\r\n") == NPOS) {
        if (s->rx_len >= HTTP_SESSION_BUF_SIZE)
            s->rx_len = 0;   // full, and still no end of a header block
        return HTTP_TRY_KEEP;
    }
    uint32_t pos = 0;
    // Line ends left between two items are skipped. item remembers where the real data starts, so
    // an incomplete item loses these line ends but none of its own bytes.
    while (pos + 1 < s->rx_len && s->rx[pos] == '\r' && s->rx[pos + 1] == '\n')
        pos += 2;
    uint32_t item = pos;
    // Parts are expected once a POST was accepted and the state is above IDLE. A 401 puts the
    // session back to IDLE, so the client's next bytes are read as a new POST with its
    // Authorization header.
    int r = s->request == 1 && s->state > HTTP_STATE_IDLE ? parse_part(s, &pos) : parse_request(s, &pos);
    if (r == HTTP_PARSE_INCOMPLETE) {
        consume(s, item);
        return HTTP_TRY_KEEP;
    }
    if (r == HTTP_PARSE_ERROR) {
        // After an error the start of the next item is unknown, so the whole buffer goes. The
        // connection stays open and the client may try again.
        reply_bad_request(s);
        s->rx_len = 0;
        return HTTP_TRY_KEEP;
    }
    consume(s, pos);

    // The inactivity clock is renewed here by a complete request or part; a fragment returns above
    // and does not count.
    s->last_activity_ms = now_ms();
    if (s->request == -1)
        return HTTP_TRY_KEEP;
    if (s->request != 1) {
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]ZTHTTPSERVER_EC_FAILURE");
        return HTTP_TRY_CLOSE;
    }
    HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]Session %d receive POST, current state %u", s->slot, s->state);

    if (s->state == HTTP_STATE_READY) {
        int ec = refusal(s);
        if (ec != 0) {
            // The order matters: the reply reads the error code, the READY state and the stream
            // kind, and release_refused() resets the last two.
            s->error_code = ec;
            HTTPSessionReplyPOST(s);
            release_refused(s);
            return HTTP_TRY_KEEP;
        }
    }
    // The response is queued before start_stream() attaches anything, so the client learns the
    // session id before the first media arrives.
    if (HTTPSessionReplyPOST(s) != 0)
        return HTTP_TRY_CLOSE;
    // The state is tested again because the reply may have changed it: a 401 leaves the session
    // IDLE, and nothing may be started then.
    if (s->state == HTTP_STATE_READY) {
        int st = start_stream(s);
        if (st < 0)
            return HTTP_TRY_CLOSE;
        if (st > 0)
            return HTTP_TRY_KEEP;
    }
    // Starting a stream may have closed the session on the way. The caller then gets a separate
    // result, so it does not go on with a session that is already down.
    if (!s->open) {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]Setup exit During CloseSession %d", s->slot);
        return HTTP_TRY_TORN_DOWN;
    }
    return PASS_CONTINUE;
}

} // namespace

extern "C" {

const char *HTTPSessionStateName(uint32_t state)
{
    static const char *const names[] = {"idle", "init", "ready", "playing", "pause"};
    return state <= HTTP_STATE_PAUSE ? names[state] : "invalid";
}

void HTTPSession_SetState(HTTPSession *s, uint32_t state)
{
    if (!s)
        return;
    // A value outside the known states is logged and the old state is kept. There is no check of
    // the transition itself, so callers are responsible for a sensible order.
    if (state > HTTP_STATE_PAUSE) {
        HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP][http] session state: invalid!");
        return;
    }
    if (s->state != state)
        HTTP_LOG(LOG_LEVEL_INFO, "[HTTP][%.3f] http client(%s-%d) state: %s -> %s",
                 (double)util_get_monotonic_ms() / 1000.0, HTTPSessionConnTypeName(s->conn_type), s->slot,
                 HTTPSessionStateName(s->state), HTTPSessionStateName(state));
    s->state = state;
}

int HTTPSessionTryParse(HTTPSession *s)
{
    if (!s)
        return HTTP_TRY_CLOSE;
    // Cleared once per pass, so a code from an earlier request does not show up in the next
    // response.
    s->error_code = 0;
    uint64_t now = now_ms();
    if (s->conn_type == HTTP_CONN_P2P) {
        // State 4 means still connecting and is allowed for HTTP_P2P_CONNECT_TIMEOUT_MS; 5 passes
        // without a time limit. Anything else ends the session. P2P sessions do not reach the
        // inactivity test below.
        int st = http_session_p2p_state(s);
        if (st != 4 && st != 5) {
            HTTP_LOG(LOG_LEVEL_WARN, "[HTTP][p2p dbg] UDT state(%d)", st);
            return HTTP_TRY_P2P_CLOSE;
        }
        if (st == 4 && now - s->connect_ms > HTTP_P2P_CONNECT_TIMEOUT_MS) {
            HTTP_LOG(LOG_LEVEL_WARN, "[HTTP][p2p dbg] UDT connecting time out");
            return HTTP_TRY_P2P_CLOSE;
        }
    } else if (s->state != HTTP_STATE_PLAYING) {
        // Zero means the clock has not started. The first pass sets it, otherwise the whole
        // monotonic time would count as inactivity and a new session would be closed at once.
        if (s->last_activity_ms == 0) {
            s->last_activity_ms = now;
        } else if (now - s->last_activity_ms > s->recv_timeout_ms) {
            HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]HTTP: session timeout");
            return HTTP_TRY_IDLE_TIMEOUT;
        }
    }
    // Posting again does not keep a session that never authenticates.
    if (s->need_auth && s->challenged_ms && now - s->challenged_ms > s->auth_timeout_ms) {
        HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]Session %d of %s not authenticated %d s after its 401", s->slot, s->client_ip,
                 (int)(s->auth_timeout_ms / 1000));
        return HTTP_TRY_IDLE_TIMEOUT;
    }
    // Queued replies go out only between media units. Writing one while the stream context is in
    // the middle of sending would put JSON text inside a media part.
    if (!HttpStreamCtx_IsSending(&s->stream_ctx))
        HttpSession_TrySendReplyData(s);
    if (s->conn_type == HTTP_CONN_RELAY && s->relay && !s->relay->handed_over) {
        // The relay node authenticated the client and the relay layer
        // consumed its request.
        HTTPSession_SetState(s, HTTP_STATE_INIT);
        s->request = 1;
        s->relay->handed_over = 1;
    } else if (s->rx_ready && s->rx_len < HTTP_SESSION_BUF_SIZE) {
        int got = HTTPSessionRecvByBuffer(s);
        // These three results end the session; other results, such as nothing new to read, fall
        // through, and what is already buffered is still processed.
        if (got == HTTP_IO_ERROR || got == HTTP_IO_CLOSED || got == HTTP_IO_FULL) {
            HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]HTTP: iGot=%d", got);
            return HTTP_TRY_CLOSE;
        }
    }
    return HTTPSessionProcessBuffer(s);
}

int HTTPSessionProcessBuffer(HTTPSession *s)
{
    if (!s)
        return HTTP_TRY_CLOSE;
    // Every complete request or part buffered is handled in this pass (a
    // bound keeps one chatty client from holding the thread).
    for (int i = 0; i < 64 && s->rx_len > 0; i++) {
        int r = process_one(s);
        // HTTP_TRY_KEEP ends the pass as well: it is the result for an incomplete item, and
        // repeating the call without new bytes would not help.
        if (r != PASS_CONTINUE)
            return r;
    }
    return HTTP_TRY_KEEP;
}

int HTTPSessionParseMultipart(HTTPSession *s, uint32_t *pos)
{
    if (!s || !pos)
        return HTTP_PARSE_ERROR;
    uint32_t start = *pos;
    uint32_t he = find(s, start, s->rx_len, "\r\n\r\n");
    if (he == NPOS)
        return HTTP_PARSE_INCOMPLETE;
    uint32_t clen = 0;
    int32_t encrypted = 0;
    // Cleared so that a part without its own Content-Type does not inherit the one before it. Such
    // a part is then read as JSON, since only audio/mp2t is handled as audio.
    s->content_type[0] = '\0';
    uint32_t p = start;
    while (p < he + 2) {
        uint32_t eol = find(s, p, he + 2, "\r\n");
        if (eol == NPOS)
            break;
        std::string_view line = rx_view(s, p, eol);
        p = eol + 2;
        if (iprefix(line, "Content-Type:")) {
            copy_text(s->content_type, sizeof s->content_type, trim(line.substr(13)));
        } else if (iprefix(line, "Content-Length:")) {
            if (!parse_u32(line.substr(15), &clen)) {
                HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]part Content-Length invalid");
                return HTTP_PARSE_ERROR;
            }
        } else if (iprefix(line, "X-Session-Id:")) {
            uint32_t id = 0;
            // The header is optional, but when it is there it must be a number equal to this
            // session's id. Otherwise audio meant for another session could reach this one's
            // speaker or file.
            if (!parse_u32(line.substr(13), &id) || id != s->session_id) {
                HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]part of another session");
                return HTTP_PARSE_ERROR;
            }
        } else if (iprefix(line, "X-If-Encrypt:")) {
            uint32_t e = 0;
            encrypted = parse_u32(line.substr(13), &e) && e != 0 ? 1 : 0;
        }
        // X-Data-Window-Size and X-Data-Received carry nothing the device uses.
    }
    // The size test below adds in 64 bits: a Content-Length of 4294967295 would wrap in 32 bits
    // and look small. It also has to run before the completeness test, whose clen + 1 would become
    // 0 for that value.
    uint32_t body = he + 4;
    // A part the receive buffer can never hold would stall the session.
    if ((uint64_t)body - start + clen + 2 > HTTP_SESSION_BUF_SIZE) {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]part of %u bytes does not fit the receive buffer", clen);
        return HTTP_PARSE_ERROR;
    }
    // Waits for the body and two more bytes. With a length of 100, 101 bytes left still wait and
    // 102 go on, so the two bytes at rx[end] can be read below without another check.
    if (s->rx_len - body <= clen + 1) {
        HTTP_LOG(LOG_LEVEL_INFO,
                 "[HTTP]json content not enough ,wait more data!,MBUFFERByteArrayLength=%u,iContentLen=%u",
                 s->rx_len - body, clen);
        return HTTP_PARSE_INCOMPLETE;
    }
    uint32_t end = body + clen;
    int result = HTTP_PARSE_DONE;
    if (strncasecmp(s->content_type, "audio/mp2t", 10) == 0) {
        // Audio is accepted only after a talk or upload request got through. A refused one has
        // gone back to INIT with no stream, so parts the client had already sent end here.
        if (!((s->stream == HTTP_STREAM_TALK || s->stream == HTTP_STREAM_USR_DEF_AUDIO) &&
              s->state >= HTTP_STATE_READY)) {
            HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]receive audio in none talk stream");
            return HTTP_PARSE_ERROR;
        }
        const uint8_t *data = s->rx + body;
        uint32_t len = clen;
        // As large as the receive buffer, so a part that passed the size test has room for its
        // plain text.
        uint8_t plain[HTTP_SESSION_BUF_SIZE];
        if (encrypted && len > 0) {
            // One part is one cipher text from the shared IV: it is
            // deciphered whole, then handed on in pieces.
            int n = http_media_decrypt(data, (int)len, plain);
            if (n <= 0) {
                HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]audio part does not decrypt (%u)", len);
                return HTTP_PARSE_ERROR;
            }
            data = plain;
            len = (uint32_t)n;
        }
        for (uint32_t off = 0; off < len; off += HTTP_AUDIO_PIECE) {
            uint32_t n = len - off < HTTP_AUDIO_PIECE ? len - off : HTTP_AUDIO_PIECE;
            if (s->stream == HTTP_STREAM_TALK)
                ts_package_unpack_talk(data + off, (int)n, 0);
            else
                ts_package_unpack_upload(data + off, (int)n, 0, &s->upload_sink);
        }
        // The audio has been handed on by now; this only decides where the next item starts. If
        // two dashes follow directly, the sender left out the line end and the next boundary
        // begins at end. Up to four leftover bytes without a line end are tolerated.
        if (!(s->rx[end] == '\r' && s->rx[end + 1] == '\n')) {
            uint32_t remaining = s->rx_len - end;
            if (remaining > 4) {
                HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]no ending found after audio data, remaining length = %u", remaining);
                if (s->rx[end] == '-' && s->rx[end + 1] == '-') {
                    *pos = end;
                    return HTTP_PARSE_MORE;
                }
                return HTTP_PARSE_ERROR;
            }
        }
    } else {
        // Longer JSON is cut to the maximum before parsing, but the position still moves by the
        // full length, so the rest is not taken for the next part.
        uint32_t take = clen < HTTP_JSON_PART_MAX ? clen : HTTP_JSON_PART_MAX;
        // 16 bytes more than the longest part, matching the decryption buffer below, and one for
        // the terminating zero.
        char text[HTTP_JSON_PART_MAX + 16 + 1];
        uint32_t tlen = take;
        if (encrypted) {
            uint8_t plain[HTTP_JSON_PART_MAX + 16];
            int n = take > 0 ? http_media_decrypt(s->rx + body, (int)take, plain) : 0;
            if (n <= 0) {
                HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]parse json [%s] error", "(undecryptable)");
                return HTTP_PARSE_ERROR;
            }
            memcpy(text, plain, (size_t)n);
            tlen = (uint32_t)n;
        } else {
            memcpy(text, s->rx + body, take);
        }
        text[tlen] = '\0';
        // Just a hint in the log. Whether the text is accepted is decided by
        // HTTPSessionParseJson().
        if (tlen < 2 || text[0] != '{' || text[tlen - 1] != '}')
            HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]invalid json format!");
        if (HTTPSessionParseJson(s, text, tlen) != 0)
            result = HTTP_PARSE_ERROR;
    }
    // The line ends after the body belong to the part and are skipped with it. DONE and MORE both
    // mean the part was taken; they differ in whether bytes are left behind it.
    p = end;
    while (p < s->rx_len && (s->rx[p] == '\r' || s->rx[p] == '\n'))
        p++;
    *pos = p;
    if (result != HTTP_PARSE_DONE) {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]ret=%d", result);
        return HTTP_PARSE_ERROR;
    }
    if (p < s->rx_len) {
        HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]after parse multipart, left data=%u", s->rx_len - p);
        return HTTP_PARSE_MORE;
    }
    return HTTP_PARSE_DONE;
}

int HTTPSessionParseJson(HTTPSession *s, const char *text, size_t len)
{
    if (!s || !text)
        return -1;
    json_object *o = jso_from_string_len(text, len);
    if (!o || !json_object_is_type(o, json_type_object)) {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]parse json [%s] error", "(part)");
        jso_free_obj(o);
        return -1;
    }
    int r = -1;
    // type, method and the strings the request parsers read belong to the JSON object and vanish
    // when it is freed below. Whatever has to outlive this call must be copied, as get_client()
    // does with player_id.
    const char *type = jso_obj_get_string_origin(o, "type");
    int64_t seq = 0;
    json_object *params = jso_get(o, "params");
    const char *method = params ? jso_obj_get_string_origin(params, "method") : nullptr;
    // A notification needs no seq and no method. It is accepted without effect, so the client does
    // not get a 400 for it.
    if (type && strcmp(type, "notification") == 0) {
        r = 0;
    } else if (!type || strcmp(type, "request") != 0) {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]type invalid");
    } else if (!jso_get(o, "seq") || jso_obj_get_int(o, "seq", &seq) != 0 || seq < INT32_MIN || seq > INT32_MAX) {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]seq invalid");
    } else if (!params || !json_object_is_type(params, json_type_object)) {
        s->seq = (int32_t)seq;
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]params invalid");
    } else if (!method) {
        s->seq = (int32_t)seq;
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]method invalid");
    } else {
        s->seq = (int32_t)seq;
        // In INIT a "get" starts a new stream. Later a "get" can only repeat the running one, and
        // "do" controls it. A failure returned from here becomes a 400 to the client.
        if (s->state == HTTP_STATE_INIT) {
            if (strcmp(method, "get") != 0)
                HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]method invalid");
            else
                r = parse_new_stream(s, params);
        } else if (strcmp(method, "get") == 0) {
            r = parse_repeat(s, params);
        } else if (strcmp(method, "do") == 0) {
            r = parse_do(s, params);
        } else {
            char shown[32];
            snprintf(shown, sizeof shown, "%s", method);
            HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]method [%s] invalid", shown);
        }
    }
    jso_free_obj(o);
    return r;
}

int HTTPParseChangeRes(HTTPSession *s, const char *resolution)
{
    if (!s)
        return -1;
    // want uses the numbering of s->video: 1 for HD and 2 for VGA. Failures are reported through
    // error_code with a return of 0, because -1 would turn into a 400 while the old preview is
    // still running.
    int want;
    if (resolution && strcmp(resolution, "HD") == 0) {
        want = 1;
    } else if (resolution && strcmp(resolution, "VGA") == 0) {
        want = 2;
    } else {
        HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]INVALID stream type");
        s->error_code = -4;
        return 0;
    }
    const char *name = want == 1 ? "HD" : "VGA";
    if (s->video == want) {
        HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]current stream id is %s already, return", name);
        s->error_code = 0;
        return 0;
    }
    int old = s->video;
    bool ok = true;
    if (s->counted) {
        // Giving back the old place and taking the new one happen under one lock. If the new
        // stream is full, the old place can be taken back with certainty, since nobody else could
        // grab it in between.
        http_limits_lock();
        SessionDecreaseConnection(old, HTTP_STREAM_PREVIEW);
        if (!SessionAllowConnection(want, HTTP_STREAM_PREVIEW)) {
            SessionAllowConnection(old, HTTP_STREAM_PREVIEW);
            ok = false;
        }
        http_limits_unlock();
    }
    if (!ok) {
        if (want == 1)
            HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]main stream up to limit :%d", http_get_max_main());
        else
            HTTP_LOG(LOG_LEVEL_WARN, "[HTTP]sub stream up to limit :%d", http_get_max_minor());
        s->error_code = HTTP_EC_STREAM_LIMIT;
        return 0;
    }
    if (s->video_attached) {
        int id = http_server_stream_id(want == 1 ? TRANS_TYPE_MAIN : TRANS_TYPE_MINOR);
        // The old stream is detached before attach() clears the descriptor, which would otherwise
        // lose the link to it. video_attached is cleared first and set again only if the new
        // attach succeeds.
        trans_deteach_from_stream(&s->ep_video);
        s->video_attached = 0;
        // The unit in progress belonged to the old stream, whose reference
        // the detach gave up: what is left of it is not packed, and the new
        // stream starts at a key frame.
        HttpStreamCtx *c = &s->stream_ctx;
        c->length = c->packed;
        if (c->state == STREAM_TRANS_PACK)
            c->state = STREAM_TRANS_TAKE;
        c->wait_key = 1;
        if (id >= 0 && attach(s, &s->ep_video, (uint32_t)id, &k_live_ops) == 0)
            s->video_attached = 1;
    }
    s->video = want;
    s->stream_type = want == 1 ? 0 : 1;
    s->error_code = 0;
    HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]preview stream set to %s", name);
    return 0;
}

int HTTPSessionReplyPOST(HTTPSession *s)
{
    if (!s)
        return -1;
    ZTHttpServer *srv = s->server;
    HTTPSessionDate(s);
    char text[1024];
    if (s->slot == HTTP_LAST_SLOT) {
        snprintf(text, sizeof text, "HTTP/1.0 429 Stream Up To Limit\r\nCSeq: %u\r\nDate: %s\r\n\r\n", s->cseq,
                 s->date);
        queue_text(s, text);
        // The -1 makes process_one() close the session, so this slot is soon free to tell the next
        // client the same.
        return -1;
    }
    if (s->need_auth) {
        // A fresh nonce goes out with each 401 and is stored in the session, because
        // parse_request() checks the answer against it and then clears it. The return of 0 below
        // keeps the session, so the client can answer on the same connection.
        if (http_media_key_make_nonce(s->nonce) != 0) {
            HTTP_LOG(LOG_LEVEL_ERROR, "[HTTP]no nonce could be made");
            return -1;
        }
        snprintf(text, sizeof text,
                 "HTTP/1.0 401 Unauthorized\r\nServer: Radovoz\r\nDate: %s\r\nPragma: no-cache\r\nCache-Control: "
                 "no-cache\r\nContent-Length: 0\r\nWWW-Authenticate: Digest realm=\"%s\",algorithm=\"MD5\","
                 "encrypt_type=\"3\",qop=\"auth\",nonce=\"%s\",opaque=\"%s\"\r\nConnection: close\r\n\r\n",
                 s->date, http_server_realm(), s->nonce, HTTP_DIGEST_OPAQUE);
        queue_text(s, text);
        // Set by the first 401 only. Restarting the clock with each challenge would let a client
        // stay connected by posting again and again.
        if (!s->challenged_ms)
            s->challenged_ms = now_ms();
        HTTPSession_SetState(s, HTTP_STATE_IDLE);
        s->stream = HTTP_STREAM_NONE;
        return 0;
    }
    if (s->stream_type == -1 || s->stream_type == -2) {
        if (s->stream_type == -1)
            snprintf(text, sizeof text, "HTTP/1.0 404 Stream Not Found\r\nCSeq: %u\r\nDate: %s\r\n\r\n", s->cseq,
                     s->date);
        else
            snprintf(text, sizeof text, "HTTP/1.0 406 Not Acceptable\r\nCSeq: %u\r\nDate: %s\r\n\r\n", s->cseq,
                     s->date);
        queue_text(s, text);
        HTTPSession_SetState(s, HTTP_STATE_IDLE);
        return -1;
    }
    if (s->state == HTTP_STATE_READY) {
        // Zero means no id was given yet. Later streams of the session keep the same id, which
        // clients send back in X-Session-Id.
        if (s->session_id == 0) {
            s->session_id = http_server_next_session_id();
            s->stream_ctx.session_id = s->session_id;
        }
        // Accepted and refused requests share this response; error_code tells them apart. The
        // notifications that follow are queued behind it.
        queue_state2_response(s);
        if (s->conn_type == HTTP_CONN_RELAY)
            http_session_queue_notification(
                s, "{\"type\":\"notification\", \"params\":{\"event_type\":\"channel_motor_status\", \"channels\":[0], "
                   "\"status\":[\"idle\"]}}");
        if (s->stream == HTTP_STREAM_PREVIEW)
            notify_lens_mask(s);
        // The code says only that storage cannot be used; the extra notification gives the client
        // the storage state as text.
        if (s->error_code == HTTP_EC_NO_STORAGE) {
            char json[256];
            snprintf(json, sizeof json,
                     "{\"type\":\"notification\", \"params\":{\"event_type\":\"disk_status\", \"status\":\"%s\"}}",
                     stm_get_sd_status_name());
            http_session_queue_notification(s, json);
        }
        return 0;
    }
    if (s->state == HTTP_STATE_PLAYING) {
        // While playing, previews are answered for repeated requests and resolution changes. For
        // an upload each audio part produces a progress notification, until "finish" has set
        // audio_fd to -1 and the final response is sent. Playback, download and talk get no reply
        // here.
        if (s->stream == HTTP_STREAM_PREVIEW) {
            HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]preview stream replay post, uSessionID:%u, reply_error_code:%d",
                     s->session_id, s->error_code);
            queue_state2_response(s);
        } else if (s->stream == HTTP_STREAM_USR_DEF_AUDIO) {
            if (s->audio_fd >= 0) {
                queue_upload_progress(s);
            } else {
                HTTP_LOG(LOG_LEVEL_INFO, "[HTTP]usr_def_audio reply finish");
                queue_state2_response(s);
            }
        }
        return 0;
    }
    // States 0 and 1: the answer to the POST itself. Parts parsed in these
    // states never get a second status line inside the multipart stream.
    if (s->conn_type == HTTP_CONN_RELAY || !s->parsed_request)
        return 0;
    // The nonce is empty if no login was needed or the login has just used it up. A new one is
    // made because the key derivation below needs it.
    if (!s->nonce[0] && http_media_key_make_nonce(s->nonce) != 0)
        return -1;
    bool have_account = srv && srv->auth_required && srv->user_count > 0;
    // The media key is one for the whole process, not one per session. It is made anew only while
    // a single non-relay session exists or no key is ready yet; otherwise a new client would
    // change the key under those already receiving.
    if ((srv && srv->local_count == 1) || !http_media_key_ready())
        http_media_key_derive(s->nonce, have_account ? 1 : 0, have_account ? srv->users[0] : "none",
                              have_account ? srv->passwords[0] : HTTP_NO_ACCOUNT_CREDENTIAL);
    // The nonce sent is the one the current key was made from, not necessarily s->nonce. If other
    // clients kept the key from changing, the two differ, and a client using the session's nonce
    // would compute a wrong key.
    snprintf(text, sizeof text,
             "HTTP/1.0 200 OK\r\nServer: Radovoz\r\nDate: %s\r\nContent-Type: multipart/mixed;boundary=%s\r\n"
             "Pragma: no-cache\r\nCache-Control: no-cache\r\nKey-Exchange: cipher=\"AES_128_CBC\" username=\"%s\" "
             "padding=\"PKCS7_16\" algorithm=\"MD5\" encrypt_type=\"3\" nonce=\"%s\"\r\nConnection: close\r\n\r\n",
             s->date, HTTP_DEVICE_BOUNDARY, have_account ? srv->users[0] : "none", http_media_key_nonce());
    queue_text(s, text);
    return 0;
}

} // extern "C"
