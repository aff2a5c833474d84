// The `rtsp_server` module: configuration, the media source of each live
// stream, the transmit streams and hooks, the RTSP account kept in step
// with the third account, the actions, reloads and the console object.
//
// Start, stop, reload, the actions and the console run on the event loop.
// Whatever they change that a session or a transmit callback reads (the
// media sources, the account, the server's address and socket) they change
// with the layer lock held (trans_lock), so no transmit pass runs meanwhile.
// getSdpInfoCB and rtsp_query_mediainfo run on the transmit thread.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <string>

#include "core/datastore/ds.h"
#include "core/datastore/ds_errors.h"
#include "core/datastore/ds_request.h"
#include "core/models/model_desc.h"
#include "core/models/models.h"
#include "core/sslapi/sslapi.h"
#include "media/media/md5.h"
#include "media/video_models/video_models.h"
#include "network/network_models.h"
#include "platform/dms_cmd.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "streaming/rtsp/rtsp_common.h"
#include "streaming/rtsp_server/rtsp_request.h"
#include "streaming/rtsp_server/rtsp_server.h"
#include "streaming/rtspd/client_info.h"
#include "streaming/srtp/srtp.h"
#include "cloud/cloud_service_models.h"
#include "storage/record/sd_watch.h"

namespace {

constexpr const char *kModuleName = "rtsp_server";
constexpr const char *kCetRtspPath = "/cet/rtsp";
constexpr const char *kMediaEncryptPath = "/cet/media_encrypt";
constexpr const char *kWanStatusPath = "/network/wan_status";
constexpr const char *kSmartDataPath = "/smart_data/status";
// The device's ONVIF key; it deciphers the third account's password.
constexpr const char *kOnvifKeyPath = "/www/cert/onvif/private_key.pem";
// Written over the username by delete_third_account, and its MD5 over the password. A deleted
// account therefore still has a non-empty username, which is what lets change_third_account fill
// it in again.
constexpr const char *kNotConfigured = "---";

// Returned for more than stream types: verify_third_account answers it for a missing username, and
// set_account_enabled for a value other than "on" or "off".
constexpr int kErrStreamType = -52203;
constexpr int kErrUserShort = -60510;
constexpr int kErrUserLong = -60511;
constexpr int kErrAccountText = -60512;
constexpr int kErrNoPasswd = -50926;
constexpr int kErrPasswdDiffers = -50925;
constexpr int kErrUserDiffers = -60502;

// These values are both the index into g.src and the id stored in the entry, and ReadMediaConfig
// picks the configuration path by that id. Renumbering them means checking both uses.
enum { SRC_MAIN = 0, SRC_MINOR = 1, SRC_THIRD = 2, SRC_AUDIO = 3, SRC_SMART = 4, SRC_COUNT = 5 };
// A source that is not ready makes rtsp_query_mediainfo answer RTSP_STREAM_NOT_READY. Video
// becomes ready when getSdpInfoCB meets matching parameter sets, audio as soon as its
// configuration is read.
enum { SRC_NOT_READY = 0, SRC_READY = 2 };

// What one live stream announces to its clients. Written with the layer lock held or on the
// transmit thread, and read by rtsp_query_mediainfo when a session asks for a description.
struct MediaSource {
    int codec;
    int id;
    int state;
    // The configured text, not the codec in use: an unknown text falls back to a default codec
    // while this keeps the original. The reloads compare against it to see whether the encoding
    // really changed.
    char encode_type[64];
    char mc_addr[64];
    // Zero until ReadMediaConfig has drawn a group; rtsp_query_mediainfo refuses multicast while
    // it is zero.
    uint32_t mc_video_port;
    uint32_t mc_audio_port;
    uint32_t sample_rate;
    RtspMediaInfo info;
};

// The whole state of the module, held in the single instance g. Stream ids are -1 while nothing is
// registered, and unregister_streams and force_iframe rely on that.
struct Module {
    ZTRtspServer server;
    MediaSource src[SRC_COUNT];
    RtspClientLimit limits;
    RtspNetConfig net;
    int sdp_stream[2] = {-1, -1};
    // Kept here rather than on the stack because the same descriptor is handed to the attach call
    // and, much later, to the detach call.
    trans_endpoint_desc sdp_ep[2];
    // Set only when the attach succeeded, so that unregister_streams does not detach an endpoint
    // that was never attached.
    uint32_t sdp_attached[2] = {0, 0};
    int pack_stream[3] = {-1, -1, -1};   // main, minor, audio
    // Set as the last step of rtsp_server_start. Until then rtsp_reload and rtsp_server_stop
    // return without doing anything.
    bool started = false;
    bool handlers = false;
};

Module g;

// Only a completely read record with enabled equal to 0 disables the module. A missing or short
// record counts as enabled.
bool module_disabled()
{
    RtspMain m{};
    if (ds_read(RTSP_MAIN_PATH, &m, sizeof m) == (int)sizeof m && m.enabled == 0) {
        RTSP_LOG(2, "[RTSP]rtsp disable");
        return true;
    }
    return false;
}

// Gives a value from 0 to bound - 1. If the TLS library's generator fails, the monotonic clock
// modulo the bound is used instead, so bound must not be zero.
uint32_t random_below(uint32_t bound)
{
    uint32_t v = 0;
    if (ztssl_random_below(bound, &v) != 0)
        v = (uint32_t)util_get_monotonic_ms() % bound;
    return v;
}

// Forces a terminator into the last byte, because a text field read from the datastore may fill
// its array completely. Taking the array by reference gets the size from the type; a plain pointer
// does not compile here.
template <size_t N> void term(char (&text)[N])
{
    text[N - 1] = '\0';
}

void rtsp_media_source_init(MediaSource *src, int id)
{
    if (!src) {
        RTSP_LOG(2, "[warning] (!pSource), return ERROR.");
        return;
    }
    memset(src, 0, sizeof *src);
    src->id = id;
    src->state = SRC_NOT_READY;
}

// Puts the codec name into the info that descriptions are built from. Only the two video codecs
// set a clock here; the audio clock is filled in by rtsp_query_mediainfo. An unknown codec leaves
// the info as it was.
void rtsp_set_codec_name(MediaSource *src)
{
    RtspMediaInfo *m = &src->info;
    switch (src->codec) {
    case RTP_CODEC_H264:
    case RTP_CODEC_H265:
        snprintf(m->video_codec, sizeof m->video_codec, "%s", src->codec == RTP_CODEC_H264 ? "H264" : "H265");
        // The RTP payload formats for H.264 and H.265 prescribe a 90 kHz timestamp clock.
        m->video_clock = 90000;
        break;
    case RTP_CODEC_G711A:
        snprintf(m->audio_codec, sizeof m->audio_codec, "PCMA");
        break;
    case RTP_CODEC_G711U:
        snprintf(m->audio_codec, sizeof m->audio_codec, "PCMU");
        break;
    // The value rtsp_codec_from_text gives for AAC; the two have to stay equal.
    case 9:
        snprintf(m->audio_codec, sizeof m->audio_codec, "AAC");
        break;
    default:
        break;
    }
}

// Rebuilds a source from its configuration: a new multicast group, then the encode type and codec.
// The callers hold the layer lock, since the transmit thread reads the same fields. Video leaves
// here not ready and waits for getSdpInfoCB.
void ReadMediaConfig(MediaSource *src)
{
    const char *path = nullptr;
    switch (src->id) {
    case SRC_MAIN: path = VIDEO_MAIN_PATH; break;
    case SRC_MINOR: path = VIDEO_MINOR_PATH; break;
    case SRC_THIRD: path = VIDEO_THIRD_PATH; break;
    case SRC_AUDIO: path = AUDIO_MICROPHONE_PATH; break;
    case SRC_SMART: path = kSmartDataPath; break;
    default:
        RTSP_LOG(3, "[RTSP][Media Source]: invalid stream type");
        return;
    }
    // A fresh group address and port pair every time.
    src->mc_video_port = (10000 + random_below(55533)) & ~1u;
    // The video port is drawn from 10000 to 65532 and its low bit cleared, since RTP by convention
    // takes an even port and RTCP the next odd one. A draw of 12345 gives video 12344 and audio
    // 12346. The highest audio port is 65534, so its odd neighbour still fits in 16 bits.
    src->mc_audio_port = src->mc_video_port + 2;
    // A first octet of 224 to 239 covers exactly the IPv4 multicast range.
    snprintf(src->mc_addr, sizeof src->mc_addr, "%u.%u.%u.%u", 224 + random_below(16), random_below(256),
             random_below(256), random_below(256));
    RTSP_LOG(1, "[RTSP]multicast ip %s, port %d", src->mc_addr, (int)src->mc_video_port);
    // No record is read for this source: the codec is fixed, and its state is left alone because
    // getSdpInfoCB marks it ready together with the main or minor video.
    if (src->id == SRC_SMART) {
        src->codec = RTP_CODEC_H264;
        return;
    }
    if (src->id == SRC_AUDIO) {
        // Starts zeroed, so a read that delivers nothing leaves an empty encode type and rate
        // index 0. These lead to G711U at 8000 Hz below.
        AudioMicrophone mic{};
        if (ds_read(path, &mic, sizeof mic) <= 0)
            RTSP_LOG(3, "[RTSP]ds read %s error", path);
        term(mic.encode_type);
        src->sample_rate = rtsp_sample_rate_from_index(mic.sampling_rate);
        snprintf(src->encode_type, sizeof src->encode_type, "%s", mic.encode_type);
        src->codec = rtsp_codec_from_text(mic.encode_type);
        if (src->codec < 0) {
            RTSP_LOG(2, "[RTSP]encode_type not found, default audio stream type pcm_mulaw");
            src->codec = RTP_CODEC_G711U;
        }
        // Must follow the fallback above: a codec of -1 would turn into a huge unsigned number
        // here. rtsp_query_mediainfo later asks the packing code for the audio format it
        // announces.
        rtp_pack_set_audio_config(src->sample_rate, (uint32_t)src->codec);
        RTSP_LOG(1, "[RTSP]audio encode type is %s", src->encode_type);
        // Audio has no parameter sets to wait for: its source is ready as
        // soon as the law it is captured in is one the packets can carry.
        memset(src->info.audio_codec, 0, sizeof src->info.audio_codec);
        rtsp_set_codec_name(src);
        // AAC is recognised but stays not ready. A request for the audio stream is then answered
        // as not ready, and the video descriptions get an empty audio codec name.
        src->state = src->codec == RTP_CODEC_G711A || src->codec == RTP_CODEC_G711U ? SRC_READY : SRC_NOT_READY;
        return;
    }
    // The record's field is copied whole and may lack a terminator, so the last byte is forced to
    // zero afterwards. The field must not grow wider than this buffer.
    char type[17] = {};
    if (src->id == SRC_MAIN) {
        VideoMain v{};
        if (ds_read(path, &v, sizeof v) <= 0)
            RTSP_LOG(3, "[RTSP]ds read %s error", path);
        memcpy(type, v.encode_type, sizeof v.encode_type);
    } else {
        // This branch serves the third stream as well as the minor one; both are read through the
        // same record type.
        VideoMinor v{};
        if (ds_read(path, &v, sizeof v) <= 0)
            RTSP_LOG(3, "[RTSP]ds read %s error", path);
        memcpy(type, v.encode_type, sizeof v.encode_type);
    }
    type[sizeof type - 1] = '\0';
    snprintf(src->encode_type, sizeof src->encode_type, "%s", type);
    RTSP_LOG(1, "[RTSP]video encode type is %s", src->encode_type);
    src->codec = rtsp_codec_from_text(type);
    // Rejects the audio names too. A video record that says "AAC" maps to 9 and ends up as H264
    // just like an unknown text.
    if (src->codec != RTP_CODEC_H264 && src->codec != RTP_CODEC_H265) {
        msg_push_log(2, __func__, __LINE__, "[RTSP]encode_type not found, default video stream type H264");
        src->codec = RTP_CODEC_H264;
    }
    // The parameter sets still held belong to the previous encoding. Dropping the ready state
    // keeps them from being announced until a key unit of the new encoding has passed.
    src->state = SRC_NOT_READY;
}

// ------------------------------------------------------------ account

void clear_account()
{
    ZTRtspServer *srv = &g.server;
    // mbedtls_platform_zeroize is used for the secrets because a compiler may drop a plain memset
    // whose result is not read again.
    mbedtls_platform_zeroize(srv->auth.password, sizeof srv->auth.password);
    mbedtls_platform_zeroize(srv->auth.basic, sizeof srv->auth.basic);
    memset(srv->auth.user, 0, sizeof srv->auth.user);
    // Null lists and a count of zero install an authentication without users.
    ZTRtspSetAuthentication(&srv->auth, nullptr, nullptr, 0);
}

// Makes the third account the one RTSP user: reads the record, deciphers its ciphertext with the
// ONVIF key and hands name and password to the server. An incomplete account or a failed decipher
// clears the login data instead. It takes the layer lock itself, and rtsp_server_start and
// rtsp_restart release theirs before calling it.
void update_password()
{
    CetMediaEncrypt me{};
    if (ds_read(kMediaEncryptPath, &me, sizeof me) <= 0)
        RTSP_LOG(3, "[RTSP]read media encrypt failed.!!!!");
    ThirdAccount acc{};
    trans_lock();
    if (ds_read(USER_THIRD_ACCOUNT_PATH, &acc, sizeof acc) <= 0) {
        RTSP_LOG(3, "[RTSP]read third account management failed.!!!!");
        clear_account();
        trans_unlock();
        return;
    }
    term(acc.username);
    term(acc.ciphertext);
    if (acc.username[0] && acc.ciphertext[0]) {
        std::string key = orva_path(kOnvifKeyPath);
        unsigned char *plain = ztssl_pk_decrypt_b64(key.c_str(), acc.ciphertext, strlen(acc.ciphertext));
        // An empty plain text is treated like a failed decipher, so an account with an empty
        // password is not installed.
        if (plain && plain[0]) {
            const char *users[] = {acc.username};
            const char *passwords[] = {reinterpret_cast<const char *>(plain)};
            // The plain text is wiped and freed right after this, so the call has to take what it
            // needs from it before returning.
            ZTRtspSetAuthentication(&g.server.auth, users, passwords, 1);
        } else {
            RTSP_LOG(3, "[RTSP]third account password could not be deciphered");
            clear_account();
        }
        if (plain) {
            // The buffer is owned here and wiped before it is freed, so the password does not
            // linger on the heap. The fixed length relies on the decipher call returning at least
            // 1024 bytes.
            mbedtls_platform_zeroize(plain, 1024);
            free(plain);
        }
    } else {
        clear_account();
    }
    // The server keeps its own copy of the flag, so it has to be refreshed after the
    // authentication was installed or cleared above.
    g.server.auth_required = g.server.auth.auth_required;
    trans_unlock();
    // The local record held the stored password and the ciphertext, so it is wiped rather than
    // left on the stack.
    mbedtls_platform_zeroize(&acc, sizeof acc);
}

// ------------------------------------------------------------ transmit streams

int sdp_prepare(TransStream *)
{
    return 0;
}

int sdp_next(TransStream *)
{
    return 0;
}

// The description streams produce no packets of their own: prepare and next_packet just return 0.
// They exist so that an endpoint can be attached whose send operation, getSdpInfoCB, looks at the
// current unit.
const trans_stream_cbs k_sdp_cbs = {.prepare = sdp_prepare,
                                    .next_packet = sdp_next,
                                    .begin_endpoint = nullptr,
                                    .end_turn = nullptr,
                                    .discontinuity = nullptr,
                                    .unit_tag = nullptr,
                                    .resync = nullptr,
                                    .send_failed = nullptr,
                                    .is_key_unit = nullptr,
                                    .keep_packet = nullptr};

// Every unit of the main and minor video passes here once: key units bring
// the parameter sets the description announces.
int getSdpInfoCB(trans_endpoint_desc *desc, TransStream *stream)
{
    // Returns 0 on every path, so a unit without parameter sets, or a descriptor without a source,
    // is not reported as a failure.
    if (!desc || !stream || !desc->priv || !desc->cur_unit)
        return 0;
    MediaSource *src = static_cast<MediaSource *>(desc->priv);
    const uint32_t codec = stream->codec;
    uint8_t sets[SDP_PARAM_SETS_LEN];
    ByteBuf out;
    // The byte buffer writes straight into the local array. Its position afterwards is the number
    // of bytes of parameter sets found.
    bytebuf_init(sets, 0, sizeof sets, sizeof sets, &out);
    bytebuf_reset(&out);
    // Units that yield no parameter sets end here, and the source keeps the sets and the state it
    // already had.
    if (rtp_pack_get_param_sets(desc->cur_unit, &out, codec) != 0)
        return 0;
    // Cleared first, because shorter new sets would otherwise be followed by the tail of the old
    // ones.
    memset(src->info.param_sets, 0, sizeof src->info.param_sets);
    memcpy(src->info.param_sets, sets, bytebuf_get_pos(&out));
    // The source becomes ready only when the unit's codec is the configured one. After a switch
    // from H264 to H265, a late H264 key unit takes the branch below and keeps the source not
    // ready; the first H265 key unit then releases it.
    if (src->state != SRC_READY && (uint32_t)src->codec == codec) {
        RTSP_LOG(1, "[RTSP]session %d Update SPS/PPS/VPS media info iCodec %d", src->id, src->codec);
        memset(src->info.video_codec, 0, sizeof src->info.video_codec);
        rtsp_set_codec_name(src);
        src->state = SRC_READY;
    } else if ((uint32_t)src->codec != codec) {
        src->state = SRC_NOT_READY;
    }
    // Reached by parameter sets from either video stream, whether or not their codec matched.
    g.src[SRC_SMART].state = SRC_READY;
    return 0;
}

const trans_endpoint_ops k_sdp_ops = {.send = getSdpInfoCB, .end_of_stream = nullptr, .warm = nullptr, .send_unit = nullptr};

// Registers two description streams that feed getSdpInfoCB and three live streams for main, minor
// and audio. A failed registration leaves a negative id, which the other functions treat as no
// stream.
void register_streams()
{
    for (int k = 0; k < 2; k++) {
        g.sdp_stream[k] = trans_register_rtsp_stream((uint32_t)k, &k_sdp_cbs, nullptr);
        memset(&g.sdp_ep[k], 0, sizeof g.sdp_ep[k]);
        g.sdp_ep[k].stream_id = (uint32_t)g.sdp_stream[k];
        // This is the pointer getSdpInfoCB gets back as desc->priv. It points into g, which lives
        // as long as the process.
        g.sdp_ep[k].priv = &g.src[k == 0 ? SRC_MAIN : SRC_MINOR];
        // The id is tested first, so the attach is not tried with a negative id that was cast to
        // unsigned above.
        g.sdp_attached[k] = g.sdp_stream[k] >= 0 && trans_attach_to_stream(&g.sdp_ep[k], &k_sdp_ops) >= 0;
    }
    g.pack_stream[0] = trans_register_rtsp_stream(TRANS_TYPE_MAIN, &rtsp_live_video_cbs, nullptr);
    g.pack_stream[1] = trans_register_rtsp_stream(TRANS_TYPE_MINOR, &rtsp_live_video_cbs, nullptr);
    g.pack_stream[2] = trans_register_rtsp_stream(TRANS_TYPE_AUDIO, &rtsp_live_audio_cbs, nullptr);
    rtsp_audio_ring_attach(g.pack_stream[2]);
}

// Undoes register_streams: endpoints are detached before their streams go, and the audio ring
// before the audio stream. Resetting the ids to -1 means a repeated call unregisters nothing
// twice.
void unregister_streams()
{
    for (int k = 0; k < 2; k++) {
        if (g.sdp_attached[k])
            trans_deteach_from_stream(&g.sdp_ep[k]);
        g.sdp_attached[k] = 0;
        if (g.sdp_stream[k] >= 0)
            trans_unregister_stream(g.sdp_stream[k]);
        g.sdp_stream[k] = -1;
    }
    rtsp_audio_ring_detach();
    for (int &id : g.pack_stream) {
        if (id >= 0)
            trans_unregister_stream(id);
        id = -1;
    }
}

// Takes 0 for main and 1 for minor, the order of g.pack_stream, and returns -1 while that stream
// is not registered.
int force_iframe(int which)
{
    int id = g.pack_stream[which];
    if (id < 0)
        return -1;
    // The forcing call gets a throwaway descriptor in which nothing but the stream id is filled
    // in.
    trans_endpoint_desc d{};
    d.stream_id = (uint32_t)id;
    return trans_set_iframe_force(&d);
}

// ------------------------------------------------------------ actions

int write_third(const ThirdAccount &acc)
{
    // Saves the record and notifies. This module watches the same path for reloads, and there
    // rtsp_reload installs the new login data and has the sessions closed, so the actions need not
    // do it themselves.
    return ds_advanced_write(USER_THIRD_ACCOUNT_PATH, &acc, sizeof acc, DS_FLAG_NOTIFY | DS_FLAG_SAVE) > 0
               ? 0
               : DS_ERR_INTERNAL;
}

// Terminates the text fields after reading, so the callers can use strlen, strcmp and snprintf on
// them. An unreadable record is answered as forbidden.
int read_third(ThirdAccount *acc)
{
    if (ds_read(USER_THIRD_ACCOUNT_PATH, acc, sizeof *acc) <= 0)
        return DS_ERR_FORBIDDEN;
    term(acc->username);
    term(acc->passwd);
    term(acc->comment);
    term(acc->ciphertext);
    return 0;
}

int do_set_iframe(ds_request *req, json_object *param)
{
    if (!req || !param)
        return DS_ERR_UNSUPPORTED;
    const char *type = jso_obj_get_string_origin(param, "stream_type");
    if (!type)
        return kErrStreamType;
    RTSP_LOG(1, "[RTSP]stream type = %s", type);
    // Compares only the leading characters, so a longer text that starts with "main" or "minor" is
    // accepted as well.
    if (strncmp(type, "main", 4) == 0)
        force_iframe(0);
    else if (strncmp(type, "minor", 5) == 0)
        force_iframe(1);
    else
        return kErrStreamType;
    return 0;
}

// Changes just the fields present in the request. The checks work on a copy that is written once
// at the end, so a request refused halfway leaves the stored account untouched.
int change_third_account(ds_request *req, json_object *param)
{
    if (!req || !param)
        return DS_ERR_UNSUPPORTED;
    ThirdAccount acc{};
    int r = read_third(&acc);
    if (r != 0)
        return r;
    // Only an empty name is refused. A deleted account holds "---" and passes, so it can be set up
    // again.
    if (!acc.username[0])
        return DS_ERR_INTERNAL;
    ThirdAccount next = acc;
    // jso_get tells an absent key from a present one whose value gives no string: the first keeps
    // the old comment, the second is refused.
    if (jso_get(param, "comment")) {
        const char *c = jso_obj_get_string_origin(param, "comment");
        // The field holds 60 characters; a longer comment is refused rather
        // than cut.
        if (!c || strlen(c) >= 256 || strlen(c) >= sizeof next.comment)
            return kErrAccountText;
        snprintf(next.comment, sizeof next.comment, "%s", c);
    }
    if (jso_get(param, "username")) {
        const char *u = jso_obj_get_string_origin(param, "username");
        if (!u)
            return kErrAccountText;
        // Accepts 6 to 32 characters: "admin" has 5 and is too short, "admin1" passes. Both limits
        // have their own error code, so the caller can tell which one was missed.
        size_t n = strlen(u);
        if (n < 6)
            return kErrUserShort;
        if (n > 32)
            return kErrUserLong;
        if (!rtsp_is_graph_text(u))
            return kErrAccountText;
        snprintf(next.username, sizeof next.username, "%s", u);
    }
    // Password and ciphertext must come together. verify_third_account compares the first while
    // update_password deciphers the second, so changing one alone would leave the two checks
    // disagreeing.
    const bool has_pw = jso_get(param, "passwd") != nullptr, has_ct = jso_get(param, "ciphertext") != nullptr;
    if (has_pw || has_ct) {
        const char *pw = jso_obj_get_string_origin(param, "passwd");
        const char *ct = jso_obj_get_string_origin(param, "ciphertext");
        if (!has_pw || !has_ct || !pw || !ct)
            return kErrAccountText;
        size_t pn = strlen(pw), cn = strlen(ct);
        // The password field takes 15 to 32 characters, the ciphertext 120 to 240. An MD5 in hex,
        // the form delete_third_account stores, has 32 characters and just fits.
        if (pn < 15 || pn > 32 || cn < 120 || cn > 240 || !rtsp_is_graph_text(pw) || !rtsp_is_graph_text(ct))
            return kErrAccountText;
        snprintf(next.passwd, sizeof next.passwd, "%s", pw);
        snprintf(next.ciphertext, sizeof next.ciphertext, "%s", ct);
    }
    return write_third(next);
}

// Compares the given password with the stored passwd text as it stands, without deciphering
// anything. The name is checked first, so a wrong name is reported as such even when the password
// is wrong too.
int verify_third_account(ds_request *req, json_object *param)
{
    if (!req || !param)
        return DS_ERR_UNSUPPORTED;
    const char *u = jso_obj_get_string_origin(param, "username");
    if (!u)
        return kErrStreamType;
    const char *pw = jso_obj_get_string_origin(param, "passwd");
    if (!pw)
        return kErrNoPasswd;
    ThirdAccount acc{};
    int r = read_third(&acc);
    if (r != 0)
        return r;
    if (strcmp(u, acc.username) != 0)
        return kErrUserDiffers;
    return strcmp(pw, acc.passwd) == 0 ? 0 : kErrPasswdDiffers;
}

int set_account_enabled(ds_request *req, json_object *param)
{
    if (!req || !param)
        return DS_ERR_UNSUPPORTED;
    const char *e = jso_obj_get_string_origin(param, "enabled");
    // The match is exact and case matters: "On" is refused.
    if (!e || (strcmp(e, "on") != 0 && strcmp(e, "off") != 0))
        return kErrStreamType;
    ThirdAccount acc{};
    int r = read_third(&acc);
    if (r != 0)
        return r;
    // The other fields go back as they were read, because write_third stores the whole record.
    acc.enabled = strcmp(e, "on") == 0 ? 1 : 0;
    return write_third(acc);
}

// Does not remove the record but overwrites it: the username becomes the placeholder and the
// password the MD5 of that placeholder in hex. Nothing is written if a digest step fails.
int delete_third_account(ds_request *req, json_object *)
{
    if (!req)
        return DS_ERR_UNSUPPORTED;
    ThirdAccount acc{};
    int r = read_third(&acc);
    if (r != 0)
        return r;
    snprintf(acc.username, sizeof acc.username, "%s", kNotConfigured);
    Md5Context c;
    uint8_t d[MD5_DIGEST_SIZE];
    if (md5_init(&c) != 0 || md5_update(&c, kNotConfigured, strlen(kNotConfigured)) != 0 || md5_final(d, &c) != 0)
        return DS_ERR_INTERNAL;
    char hex[MD5_HEX_SIZE];
    util_digest_to_hex(d, hex);
    snprintf(acc.passwd, sizeof acc.passwd, "%s", hex);
    return write_third(acc);
}

int get_third_account(ds_request *, json_object *answer)
{
    ThirdAccount acc{};
    if (!answer || read_third(&acc) != 0)
        return DS_ERR_FORBIDDEN;
    // The results are joined with a bitwise OR, so the three additions run regardless of each
    // other and a failure in one of them shows up as non-zero. The stored passwd is left out of
    // the answer.
    int r = jso_add_string(answer, "username", acc.username) | jso_add_string(answer, "ciphertext", acc.ciphertext) |
            jso_add_string(answer, "enabled", acc.enabled ? "on" : "off");
    return r == 0 ? 0 : DS_ERR_INTERNAL;
}

// One table drives both registration in rtsp_server_start and removal in rtsp_server_stop, so an
// entry added to it is covered at both ends.
struct Action {
    const char *module;
    const char *name;
    ds_action_handler fn;
    uint16_t allow;
};
const Action k_actions[] = {
    {"video", "force_iframe", do_set_iframe, DS_ALLOW_DEFAULT},
    {"user_management", "change_third_account", change_third_account, DS_ALLOW_ROOT},
    {"user_management", "verify_third_account", verify_third_account, DS_ALLOW_ROOT},
    {"user_management", "set_account_enabled", set_account_enabled, DS_ALLOW_ROOT},
    {"user_management", "delete_third_account", delete_third_account, DS_ALLOW_ROOT},
};

// ------------------------------------------------------------ console

int show_info(json_object *)
{
    ZTRtspServer *srv = &g.server;
    printf("**************** rtsp_info ****************\n");
    printf("port: %d\n", (int)srv->port);
    printf("client_num: %d\n", (int)srv->count);
    // 0x67 is the bitwise OR of 0x21, 0x42 and 0x04, so the last column asks for the kinds of the
    // first three together.
    printf("main: %d\tsub: %d\tthird: %d\tlocal: %d\n", rtsp_count_sessions(1, 0x21, 0),
           rtsp_count_sessions(1, 0x42, 0), rtsp_count_sessions(1, 0x04, 0), rtsp_count_sessions(1, 0x67, 0));
    // Held over the whole loop, printing included, because the transmit thread frees sessions
    // under this lock and the pointers must stay valid while they are used.
    rtsp_session_table_lock();
    for (int i = 0; i < ZTRTSPSERVER_MAX_SESSION; i++) {
        const RTSPSession *s = srv->sessions[i];
        if (!s)
            continue;
        printf("client %d connect_type: local ip: %s ", i, s->client_ip);
        printf("type: %s\n", s->rtp_over_tcp ? "TCP" : "UDP");
        printf("stream_type: %d\n", s->url_kind);
        if (s->rtp) {
            // Relaxed atomic loads keep each counter from being read half updated, but the four
            // values may come from slightly different moments.
            const RtpResendStats *r = &s->rtp->resent;
            printf("resent: key_frames %u refused %u packets %u bytes %llu\n",
                   __atomic_load_n(&r->key_frames, __ATOMIC_RELAXED),
                   __atomic_load_n(&r->key_frames_refused, __ATOMIC_RELAXED),
                   __atomic_load_n(&r->packets, __ATOMIC_RELAXED),
                   (unsigned long long)__atomic_load_n(&r->bytes, __ATOMIC_RELAXED));
        }
    }
    rtsp_session_table_unlock();
    printf("*******************************************\n");
    return 0;
}

// ------------------------------------------------------------ client list

// Runs on the event loop (the client_info actions).
int client_source_count()
{
    // Counts occupied slots and is not a bound for indexes: free slots may lie between used ones,
    // so a reader walks client_source_slots entries.
    const ZTRtspServer *srv = rtsp_get_server();
    return srv ? (int)srv->count : 0;
}

int client_source_slots()
{
    return ZTRTSPSERVER_MAX_SESSION;
}

// The slot is copied under the session-table lock: the transmit thread frees
// sessions under the same lock.
int client_source_read(int index, RtspClientEntry *out)
{
    const ZTRtspServer *srv = rtsp_get_server();
    if (!srv || !out || index < 0 || index >= ZTRTSPSERVER_MAX_SESSION)
        return 0;
    // Stays 0 for a free slot, in which case the caller's entry is not written.
    int occupied = 0;
    rtsp_session_table_lock();
    const RTSPSession *s = srv->sessions[index];
    if (s) {
        snprintf(out->ip, sizeof out->ip, "%s", s->client_ip);
        snprintf(out->uuid, sizeof out->uuid, "%s", s->client_uuid);
        snprintf(out->model, sizeof out->model, "%s", s->client_model);
        occupied = 1;
    }
    rtsp_session_table_unlock();
    return occupied;
}

const RtspClientSource k_client_source = {client_source_count, client_source_slots, client_source_read};

// The console asks as an internal caller.
int srtp_console(int (*handle)(ds_request *, json_object *), json_object *arg)
{
    // Runs an SRTP action without a datastore request behind it: builds a zeroed request, calls
    // the handler and prints the outcome.
    ds_request req;
    memset(&req, 0, sizeof req);
    req.rights = 7;
    int rc = handle(&req, arg);
    // The handler may have attached an answer; nobody else takes it over here, so its reference is
    // dropped.
    if (req.answer)
        json_object_put(req.answer);
    // A handler can fail through its return value or through the request's error code. The return
    // value wins, and the code counts only when that value is 0.
    int ec = rc != 0 ? rc : req.error_code;
    printf("srtp result: %d\n", ec);
    return ec == 0 ? 0 : -1;
}

int start_srtp(json_object *arg)
{
    return srtp_console(request_srtp_handle, arg);
}

int stop_srtp(json_object *arg)
{
    return srtp_console(stop_srtp_handle, arg);
}

const dms_cmd_entry k_cmds[] = {{"show_info", show_info}, {"start_srtp", start_srtp}, {"stop_srtp", stop_srtp}};
// The 3 is the number of entries in k_cmds and has to change with that list.
const dms_cmd_table k_cmd_tables[] = {{"rtsp", k_cmds, 3}};
const dms_cmd_object k_cmd_object = {"rtsp", k_cmd_tables, 1};

int rtsp_cmd_handler(uint32_t id, const void *data, uint32_t len)
{
    return dms_cmd_msg_parse(id, data, len, &k_cmd_object);
}

// ------------------------------------------------------------ data models

int client_limit_check(ds_bin_area *candidate)
{
    // Looks at the values about to be stored. When the candidate does not contain the limits there
    // is nothing to refuse. Negative numbers are rejected, while zero is accepted.
    RtspClientLimit l{};
    if (ds_read_from_blob(candidate, RTSP_CLIENT_LIMIT_PATH, &l, sizeof l) == 0)
        return 0;
    return l.max_main_num < 0 || l.max_sub_num < 0 ? RTSP_ERR_CLIENT_LIMIT : 0;
}

const ds_option_desc k_limit_opts[] = {MD_I32(RtspClientLimit, max_main_num, 0), MD_I32(RtspClientLimit, max_sub_num, 4)};
const ds_option_desc k_net_opts[] = {MD_I32(RtspNetConfig, main_send_buf_size, 0),
                                     MD_I32(RtspNetConfig, minor_send_buf_size, 4),
                                     MD_I32(RtspNetConfig, p2p_send_buf_size, 8)};
const ds_option_desc k_main_opts[] = {MD_SW(RtspMain, enabled, 0)};
const ds_segment_desc k_limit_seg[] = {MD_SEG("client_limit", DS_LIMIT_RO, DS_ACCESS_ROOT, RtspClientLimit, k_limit_opts)};
const ds_segment_desc k_net_seg[] = {MD_SEG("net_config", DS_LIMIT_RO, DS_ACCESS_ROOT, RtspNetConfig, k_net_opts)};
const ds_segment_desc k_main_seg[] = {MD_SEG("main", DS_LIMIT_RW, DS_ACCESS_ROOT, RtspMain, k_main_opts)};
const ds_section_desc k_limit_sec[] = {{"client_limit", 1, k_limit_seg}};
const ds_section_desc k_net_sec[] = {{"net_config", 1, k_net_seg}};
const ds_section_desc k_main_sec[] = {{"main", 1, k_main_seg}};
const ds_table_desc k_rtsp_tables[] = {
    {"client_limit", DS_ATTR_STATIC, 0, 0, 1, k_limit_sec},
    {"net_config", DS_ATTR_STATIC, 0, 0, 1, k_net_sec},
    {"main", DS_ATTR_CONFIG, 0, 0, 1, k_main_sec},
};
// This watch only checks. The limits are copied into g by rtsp_server_init alone, so a changed
// limit reaches g at the next start.
const ds_watch k_rtsp_model_watches[] = {{RTSP_CLIENT_LIMIT_PATH, DS_WATCH_CHECK}};
const ds_module_desc k_rtsp_model = {.name = "rtsp",
                                     .init = nullptr,
                                     .check = client_limit_check,
                                     .reload = nullptr,
                                     .start = nullptr,
                                     .stop = nullptr,
                                     .table_count = md::count(k_rtsp_tables),
                                     .tables = k_rtsp_tables,
                                     .watch_count = md::count(k_rtsp_model_watches),
                                     .watches = k_rtsp_model_watches};
// Has no tables, checks or hooks; it only makes the name known. The SRTP actions are registered by
// rtsp_server_start.
const ds_module_desc k_srtp_model = {.name = "srtp",
                                     .init = nullptr,
                                     .check = nullptr,
                                     .reload = nullptr,
                                     .start = nullptr,
                                     .stop = nullptr,
                                     .table_count = 0,
                                     .tables = nullptr,
                                     .watch_count = 0,
                                     .watches = nullptr};

// The paths whose changes lead to rtsp_reload. A path that function is to react to must be listed
// here as well.
const ds_watch k_watches[] = {
    {kCetRtspPath, DS_WATCH_RELOAD},
    {VIDEO_MAIN_PATH, DS_WATCH_RELOAD},
    {VIDEO_MINOR_PATH, DS_WATCH_RELOAD},
    {AUDIO_MICROPHONE_PATH, DS_WATCH_RELOAD},
    {kWanStatusPath, DS_WATCH_RELOAD},
    {USER_THIRD_ACCOUNT_PATH, DS_WATCH_RELOAD},
    {ZT_MANAGE_FACTORY_MODE_PATH, DS_WATCH_RELOAD},
    {kSmartDataPath, DS_WATCH_RELOAD},
    {kMediaEncryptPath, DS_WATCH_RELOAD},
};

// Accepts only a complete record and leaves *port untouched on failure, so callers must test the
// result first.
int read_port(uint16_t *port)
{
    CetPort p{};
    if (ds_read(kCetRtspPath, &p, sizeof p) != (int)sizeof p) {
        RTSP_LOG(3, "[RTSP]read rtsp port config failed.");
        return -1;
    }
    *port = p.port;
    return 0;
}

// Starts the server that ZTRtspInit has set up. Both callers hold the layer lock, and on failure
// undoing the setup is left to them.
int inetd_register_rtsp_server()
{
    if (ZTRtspStart(&g.server) != 0) {
        msg_push_log(3, __func__, __LINE__, "[RTSP]RTSP Server start FAILURE.");
        RTSP_LOG(3, "[RTSP]register rtsp server to inetd failed.");
        return -1;
    }
    msg_push_log(4, __func__, __LINE__, "[RTSP]register rtsp server done.");
    return 0;
}

// Prepares the transmit layer, the settings and the server, but does not start it. Missing limits
// and buffer sizes get defaults; a missing port ends the start.
int rtsp_server_init()
{
    if (trans_init() != 0) {
        RTSP_LOG(3, "[RTSP][AVTS]Transmit init failed");
        return -1;
    }
    // A short read is treated like no read at all, so stored and default limits are not mixed.
    if (ds_read(RTSP_CLIENT_LIMIT_PATH, &g.limits, sizeof g.limits) != (int)sizeof g.limits) {
        RTSP_LOG(2, "[RTSP]read rtsp client_limit failed, use default");
        g.limits.max_main_num = 4;
        g.limits.max_sub_num = 3;
    }
    if (ds_read(RTSP_NET_CONFIG_PATH, &g.net, sizeof g.net) != (int)sizeof g.net) {
        RTSP_LOG(2, "[RTSP]read net config failed, use default");
        g.net.main_send_buf_size = RTSP_DEFAULT_SEND_BUF;
        g.net.minor_send_buf_size = RTSP_DEFAULT_SEND_BUF;
        g.net.p2p_send_buf_size = 0;
    }
    // Zero means derived: twice the main buffer, so a main size of 65536 gives 131072. This
    // applies to a stored zero as well as to the default above.
    if (g.net.p2p_send_buf_size == 0)
        g.net.p2p_send_buf_size = 2 * g.net.main_send_buf_size;
    uint16_t port = 0;
    if (read_port(&port) != 0)
        return -1;
    trans_lock();
    rtsp_auth_init_realm(&g.server.auth);
    int rc = ZTRtspInit(&g.server, port, 1);
    // Done with the lock held, so no transmit pass can obtain the server through rtsp_get_server
    // while it is being set up.
    rtsp_set_server(&g.server);
    trans_unlock();
    if (rc != 0) {
        RTSP_LOG(3, "[RTSP]rtsp server init failed.");
        return -1;
    }
    msg_push_log(4, __func__, __LINE__, "[RTSP]Start RTSP Server on port %d", (int)port);
    // Must run before ReadMediaConfig, which selects its path by the id stored here.
    for (int id : {SRC_MAIN, SRC_MINOR, SRC_THIRD, SRC_AUDIO, SRC_SMART})
        rtsp_media_source_init(&g.src[id], id);
    msg_push_log(4, __func__, __LINE__, "[RTSP]RTSP Server Init ended");
    return 0;
}

bool changed(ds_change_notice *n, const char *path)
{
    return ds_path_in_changed_list(n->ids, n->count, path) != 0;
}

// Re-reads a video source when its encode type changed; its sessions end.
void reload_video(int id, const char *path, int type)
{
    // Compares the encode type alone, so other changes in the same record leave running sessions
    // alone.
    char now_type[17] = {};
    if (id == SRC_MAIN) {
        VideoMain v{};
        ds_read(path, &v, sizeof v);
        memcpy(now_type, v.encode_type, sizeof v.encode_type);
    } else {
        VideoMinor v{};
        ds_read(path, &v, sizeof v);
        memcpy(now_type, v.encode_type, sizeof v.encode_type);
    }
    now_type[sizeof now_type - 1] = '\0';
    if (strcmp(now_type, g.src[id].encode_type) == 0)
        return;
    trans_lock();
    // The order matters: the source first becomes not ready, then the sessions on the old encoding
    // are closed. The key frame forced last brings the new parameter sets, with which getSdpInfoCB
    // makes the source ready again.
    ReadMediaConfig(&g.src[id]);
    trans_unlock();
    rtsp_close_all_session_by_type(type);
    force_iframe(id == SRC_MAIN ? 0 : 1);
}

}  // namespace

extern "C" {

// Matches prefixes without regard to case. The A-law name has to be tested before the bare "G711",
// which stands for mu-law here; otherwise "G711alaw" would be taken for mu-law. Null and unknown
// texts give -1, and ReadMediaConfig then chooses its default.
int rtsp_codec_from_text(const char *text)
{
    if (!text)
        return -1;
    if (strncasecmp(text, "H264", 4) == 0)
        return RTP_CODEC_H264;
    if (strncasecmp(text, "H265", 4) == 0)
        return RTP_CODEC_H265;
    if (strncasecmp(text, "G711alaw", 8) == 0)
        return RTP_CODEC_G711A;
    if (strncasecmp(text, "G711ulaw", 8) == 0 || strncasecmp(text, "G711", 4) == 0)
        return RTP_CODEC_G711U;
    if (strncasecmp(text, "AAC", 3) == 0)
        return 9;
    return -1;
}

// Indexes 1 to 10 select from the table: 3 gives 48000 and 8 gives 16000. Index 0 and anything
// from 11 up give 8000.
uint32_t rtsp_sample_rate_from_index(uint32_t index)
{
    static const uint32_t rates[] = {0, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025};
    return index >= 1 && index < sizeof rates / sizeof rates[0] ? rates[index] : 8000;
}

int rtsp_get_main_send_buf_size(void)
{
    // Zero or negative settings, including the zeros g holds before the configuration is read,
    // yield the default size.
    return g.net.main_send_buf_size > 0 ? g.net.main_send_buf_size : RTSP_DEFAULT_SEND_BUF;
}

int rtsp_get_minor_send_buf_size(void)
{
    return g.net.minor_send_buf_size > 0 ? g.net.minor_send_buf_size : RTSP_DEFAULT_SEND_BUF;
}

// Also gives -1 for a known type whose stream is not registered at the moment.
int rtsp_get_stream_id(int type)
{
    switch (type) {
    case RTSP_STREAM_MAIN: return g.pack_stream[0];
    case RTSP_STREAM_MINOR: return g.pack_stream[1];
    case RTSP_STREAM_AUDIO: return g.pack_stream[2];
    default: return -1;
    }
}

int rtsp_check_authorization_session(RTSPSession *s, const char *value, int len)
{
    ZTRtspServer *srv = rtsp_get_server();
    if (!s || !srv)
        return -1;
    // Combines the login data shared by the server with the session's own nonce and state, so one
    // client's progress through authentication does not affect another's.
    return rtsp_auth_header_step(&srv->auth, s->auth_manager, s->client_ip, value, len,
                                 rtsp_method_name(s->method), s->nonce, &s->auth_needed);
}

// Fills the session's description for the stream its URL names and returns the stream type. Not
// found and not ready are separate answers, because a source that is not ready may become so with
// the next key unit.
int rtsp_query_mediainfo(int index, int multicast)
{
    ZTRtspServer *srv = rtsp_get_server();
    if (!srv || index < 0 || index >= ZTRTSPSERVER_MAX_SESSION) {
        RTSP_LOG(3, "[RTSP]invalid session id %d.", index);
        return -1;
    }
    RTSPSession *s = srv->sessions[index];
    if (!s) {
        RTSP_LOG(3, "[RTSP]session %d is null.", index);
        return -1;
    }
    RTSP_LOG(1, "[RTSP]pSession->iCurStreamID:%d", s->url_kind);
    MediaSource *src;
    int type;
    switch (s->url_kind) {
    case 1: src = &g.src[SRC_MAIN]; type = RTSP_STREAM_MAIN; break;
    case 2: src = &g.src[SRC_MINOR]; type = RTSP_STREAM_MINOR; break;
    case RTSP_URL_KIND_AUDIO: src = &g.src[SRC_AUDIO]; type = RTSP_STREAM_AUDIO; break;
    default: return RTSP_STREAM_NOT_FOUND;
    }
    const MediaSource *audio = &g.src[SRC_AUDIO];
    // A video description also carries the audio track, so the audio name and clock are first
    // copied from the audio source.
    memcpy(src->info.audio_codec, audio->info.audio_codec, sizeof src->info.audio_codec);
    src->info.audio_clock = audio->sample_rate;
    if (src->state != SRC_READY)
        return RTSP_STREAM_NOT_READY;
    // Has to come before the audio corrections below, which work on the session's own s->sdp.media
    // and leave the shared source alone.
    ZTRtspSetMediaInfo(srv, index, &src->info);
    // The audio track is announced in the law and at the clock its packets
    // really carry.
    const char *name = nullptr;
    uint32_t clock = 0;
    RtspMediaInfo *m = &s->sdp.media;
    if (audio->state == SRC_READY && rtp_pack_get_audio_format((uint32_t)audio->codec, &name, &clock, nullptr) == 0) {
        snprintf(m->audio_codec, sizeof m->audio_codec, "%s", name);
        m->audio_clock = clock;
        m->audio_channels = 1;
    } else {
        // Without a ready audio source, or a format the packing code can name, the audio name is
        // emptied and the description stands on the video alone.
        memset(m->audio_codec, 0, sizeof m->audio_codec);
    }
    if (multicast) {
        if (!src->mc_video_port)
            return RTSP_STREAM_NOT_FOUND;
        // Sessions on the same source get the same group and ports, until a reload of that source
        // draws new ones.
        rtsp_session_set_multicast(srv, index, src->mc_addr, src->mc_video_port, src->mc_audio_port);
    }
    return type;
}

// Brings the module up in dependency order: settings and transmit layer, media sources, account,
// then the server, and only after that streams, actions and hooks. A disabled module reports
// success and leaves g.started false.
int rtsp_server_start(void)
{
    if (module_disabled())
        return 0;
    if (rtsp_server_init() != 0)
        return -1;
    if (trans_start() != 0)
        return -1;
    trans_lock();
    for (int id : {SRC_MAIN, SRC_MINOR, SRC_AUDIO, SRC_SMART})
        ReadMediaConfig(&g.src[id]);
    trans_unlock();
    update_password();
    // The card watch closes the sessions when the card becomes usable while
    // the cloud clip service runs.
    stm_set_rtsp_close_hooks(rtsp_request_close_all_sessions, vorn_care_get_service_level);
    trans_lock();
    int rc = inetd_register_rtsp_server();
    for (int id : {SRC_MAIN, SRC_MINOR, SRC_AUDIO})
        rtsp_set_codec_name(&g.src[id]);
    trans_unlock();
    if (rc != 0) {
        // At this point no streams, handlers or actions are registered yet, so only the server
        // setup has to be undone.
        ZTRtspDeInit(&g.server);
        return -1;
    }
    register_streams();
    msg_attach_handler(MSG_RTSPD_CONNECT, rtsp_web_connect);
    msg_attach_handler(MSG_DMS_CMD, rtsp_cmd_handler);
    g.handlers = true;
    for (const Action &a : k_actions)
        ds_register_action_ex(a.module, a.name, a.fn, a.allow);
    rtsp_set_srtp_hooks(srtp_rtp_send_protect, srtp_rtp_talk_unprotect);
    srtp_actions_register();
    client_info_set_source(&k_client_source);
    ds_register_get_json_ex("user_management", "third_account", "third_account", get_third_account, DS_ALLOW_ROOT);
    // From here on the transmit loop can serve the server's sockets. That is why these hooks come
    // after the sources, the account, the streams and the SRTP hooks.
    trans_set_rtsp_fill_set_hook(rtsp_fill_fdset);
    trans_set_rtsp_serve_hook(rtsp_poll_sessions);
    g.started = true;
    return 0;
}

// Takes things down from the outside in: first the ways new requests arrive, then hooks, sessions
// and streams, then the transmit layer, and last the server and its login data.
int rtsp_server_stop(void)
{
    if (module_disabled() || !g.started)
        return 0;
    stm_set_rtsp_close_hooks(nullptr, nullptr);
    for (const Action &a : k_actions)
        ds_unregister_action(a.module, a.name, a.fn);
    srtp_actions_unregister();
    client_info_set_source(nullptr);
    if (g.handlers) {
        msg_detach_handler(MSG_RTSPD_CONNECT, rtsp_web_connect);
        msg_detach_handler(MSG_DMS_CMD, rtsp_cmd_handler);
        g.handlers = false;
    }
    // Hooks, sessions and streams go under one hold of the lock, so no transmit pass sees some of
    // them gone and others not. The sessions are closed before the streams they use are
    // unregistered.
    trans_lock();
    trans_set_rtsp_fill_set_hook(nullptr);
    trans_set_rtsp_serve_hook(nullptr);
    ZTRtspCloseAllSessions(&g.server);
    unregister_streams();
    trans_unlock();
    trans_stop_unit_wakeups();
    trans_deinit();
    trans_lock();
    ZTRtspStop(&g.server);
    clear_account();
    trans_unlock();
    g.started = false;
    return 0;
}

// Rebuilds the server for a new port while the media sources and transmit streams stay registered.
// If the port cannot be read, the server stays shut down and -1 is returned.
int rtsp_restart(void)
{
    trans_lock();
    ZTRtspDeInit(&g.server);
    uint16_t port = 0;
    int rc = read_port(&port);
    if (rc == 0 && ZTRtspInit(&g.server, port, 1) != 0) {
        RTSP_LOG(3, "[RTSP]rtsp server init failed.");
        rc = -1;
    }
    trans_unlock();
    if (rc != 0)
        return -1;
    // Runs between setup and start, so the login data is in place before the server begins to
    // listen.
    update_password();
    trans_lock();
    rc = inetd_register_rtsp_server();
    trans_unlock();
    if (rc != 0)
        return -1;
    msg_push_log(4, __func__, __LINE__, "[RTSP]Start RTSP Server on port %d", (int)port);
    return 0;
}

// One notice can cover several paths, so the branches are independent tests and not alternatives.
int rtsp_reload(ds_change_notice *notice)
{
    if (module_disabled() || !notice || !g.started)
        return 0;
    msg_push_log(4, __func__, __LINE__, "[RTSP]config changes rtsp_reload");
    if (changed(notice, kCetRtspPath)) {
        uint16_t port = 0;
        // A rewritten but equal port does not restart the server, which would cost the clients
        // their connections.
        if (read_port(&port) == 0 && port != g.server.port)
            rtsp_restart();
    }
    if (changed(notice, VIDEO_MAIN_PATH))
        reload_video(SRC_MAIN, VIDEO_MAIN_PATH, RTSP_STREAM_MAIN);
    if (changed(notice, VIDEO_MINOR_PATH))
        reload_video(SRC_MINOR, VIDEO_MINOR_PATH, RTSP_STREAM_MINOR);
    if (changed(notice, AUDIO_MICROPHONE_PATH)) {
        AudioMicrophone mic{};
        ds_read(AUDIO_MICROPHONE_PATH, &mic, sizeof mic);
        term(mic.encode_type);
        // As with video, only a different encode type re-reads the source. The close call names
        // the audio type alone.
        if (strcmp(mic.encode_type, g.src[SRC_AUDIO].encode_type) != 0) {
            trans_lock();
            ReadMediaConfig(&g.src[SRC_AUDIO]);
            trans_unlock();
            rtsp_close_all_session_by_type(RTSP_STREAM_AUDIO);
        }
    }
    // The sessions are closed so that clients have to log in again under the account now in force.
    if (changed(notice, USER_THIRD_ACCOUNT_PATH) || changed(notice, ZT_MANAGE_FACTORY_MODE_PATH)) {
        update_password();
        rtsp_request_close_all_sessions_locked();
    }
    if (changed(notice, kWanStatusPath)) {
        WanStatus w{};
        // A link without an address keeps the address the server has.
        if (ds_read(kWanStatusPath, &w, sizeof w) > 0 && (w.ipaddr[0] | w.ipaddr[1] | w.ipaddr[2] | w.ipaddr[3])) {
            char ip[64];
            snprintf(ip, sizeof ip, "%d.%d.%d.%d", w.ipaddr[0], w.ipaddr[1], w.ipaddr[2], w.ipaddr[3]);
            trans_lock();
            // Compared and replaced under one hold of the lock. The result is carried out in a
            // local, so the sessions are closed after the lock is released, and only when the
            // address really changed.
            bool differs = strcmp(ip, g.server.server_ip) != 0;
            if (differs)
                snprintf(g.server.server_ip, sizeof g.server.server_ip, "%s", ip);
            trans_unlock();
            if (differs)
                rtsp_request_close_all_sessions_locked();
        }
    }
    return 0;
}

void rtsp_server_register(void)
{
    // Static, so the descriptor and the watch list it points to remain valid after this function
    // returns.
    static const ds_module_desc k_module = {.name = kModuleName,
                                            .init = nullptr,
                                            .check = nullptr,
                                            .reload = rtsp_reload,
                                            .start = rtsp_server_start,
                                            .stop = rtsp_server_stop,
                                            .table_count = 0,
                                            .tables = nullptr,
                                            .watch_count = md::count(k_watches),
                                            .watches = k_watches};
    // Registers the two data models before the module that works with them. The first failure
    // stops the chain and ends the process.
    if (!ds_register_module("rtsp", &k_rtsp_model) || !ds_register_module("srtp", &k_srtp_model) ||
        !ds_register_module(kModuleName, &k_module)) {
        printf("ASSERT %s failed.\n", "NULL != module_node");
        // abort() need not flush stdio buffers, so the message could be lost without this.
        fflush(stdout);
        abort();
    }
}

}  // extern "C"
