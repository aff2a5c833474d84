// The event client's requests and replies: the main and summary
// connections, reply handling, the storage retry, the 40-second reply limit,
// the clip record timer and the statistics of every request (see
// vorn_care.h).
//
// A reply may arrive in several TLS records: the receive buffer collects
// them (up to its 2048 bytes) until the head and the whole Content-Length
// body are in, so a reply split by the peer is not taken for a broken one.
#include "cloud/vorn_care/vorn_care.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <new>

#include "cloud/cloud_service_models.h"
#include "cloud/cloud_models.h"
#include "cloud/cloud_msgs.h"
#include "platform/bytes.h"
#include "platform/dns_query.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_time.h"
#include "storage/storage_services.h"
#include "streaming/rtsp_server/rtsp_server.h"

// Sends this client's HTTP requests over TLS and acts on the replies, keeping its data in the one
// state record that S() returns. http_post_alarm_request() opens a connection,
// conn_success_handle() builds and sends the request once connected and starts the reply timer,
// and a receive handler collects the reply, applies it, frees the connection and reports the
// record. A good storage reply sets the service level and event host; a good event reply supplies
// the media host and token and can start a clip upload. When the clip timer finds nothing more to
// record it posts the summary to that media host. Summaries have their own connection slot, while
// the other request types share the main one and so run one at a time.
#define VC_SRC "vorn_care"

namespace {

// The mask keeps the value non-negative, which the modulo in vorn_care_retry_delay() relies on.
int default_draw() { return static_cast<int>(random() & 0x7fffffff); }
int (*g_draw)(void) = default_draw;

vorn_care_state &S() { return *vorn_care_ctx(); }

// An id of -1 means no timer and 0 counts as a real id, hence the >= 0 test. Setting -1 afterwards
// makes a second call do nothing.
void del_timer(int32_t *id)
{
    if (*id >= 0)
        inet_del_timer(*id);
    *id = -1;
}

uint64_t now_ms() { return static_cast<uint64_t>(get_utctime_ms()); }

// Empties the slot before freeing, so code that runs during the free already sees no connection.
// An empty slot is accepted, which lets end_main() and end_summary() run twice. Pointers to the
// vc_conn or its tcp are dead after this call.
void free_conn(vc_conn **slot)
{
    vc_conn *c = *slot;
    *slot = nullptr;
    if (!c)
        return;
    if (c->tcp)
        ztssl_conn_free(c->tcp);
    delete c;
}

// The record lives in the state, not in the connection, so the reference stays usable after the
// connection has been freed. The handlers depend on that when they fill in the result last.
vc_common_info &record_of(const vc_conn *c) { return c && c->summary ? S().sum_rec : S().main_rec; }

// Only a send of the full n bytes counts as success. A length of zero or less succeeds without
// sending, so a request with no body needs no special case.
int send_all(tcp_connection *c, const void *p, int n) { return n <= 0 ? 0 : (ztssl_conn_send(c, p, n) == n ? 0 : -1); }

void storage_retry_timer(void *);

// Replaces a pending retry, so at most one is waiting and the latest delay wins.
void arm_retry(int seconds)
{
    del_timer(&S().retry_timer);
    S().retry_timer = inet_add_timer(storage_retry_timer, nullptr, static_cast<uint32_t>(seconds), 1);
}

void storage_retry_timer(void *)
{
    // The timer has fired, so its id is dropped before anything else can try to delete it.
    S().retry_timer = -1;
    // A storage connection that failed is still held in the main slot, and
    // http_post_alarm_request() answers busy while that slot is filled. It must be emptied before
    // the new post.
    free_conn(&S().main);
    S().req_type = -1;
    vorn_care_token *t = vorn_care_dev_token();
    int rc = http_post_alarm_request(VC_REQ_STORAGE, t->host, t->port);
    if (rc != 0)
        VC_PLOG(2, "[VornCare]re post storage err: %d", rc);
}

// A closed main connection (failure, reply or time-out) ends its request.
void end_main()
{
    free_conn(&S().main);
    S().req_type = -1;
}

// Counterpart of end_main() for the summary slot. Clearing sum_bits here means a caller that still
// needs them must read them first.
void end_summary()
{
    free_conn(&S().summary);
    S().sum_bits = 0;
}

// Runs when no complete reply came in time. One timer serves both slots, so whichever connections
// are open are closed and marked VC_FAIL_NO_REPLY.
void req_conn_clear(void *)
{
    vorn_care_state &s = S();
    s.reply_timer = -1;
    // The name is taken now because end_main() resets req_type to -1.
    const char *what = s.summary ? "summary" : vc_req_name(s.req_type);
    if (s.main) {
        int type = s.req_type;
        end_main();
        // Storage is the request that gets posted again by itself, as the service level and event
        // host come from its reply. The delay grows from the previous one through
        // vorn_care_retry_delay().
        if (type == VC_REQ_STORAGE) {
            s.retry_delay = vorn_care_retry_delay(s.retry_delay);
            arm_retry(s.retry_delay);
            VC_PLOG(2, "[VornCare]retry in %ds", s.retry_delay);
        }
        s.main_rec.succ_flag = 0;
        s.main_rec.trans_fail = VC_FAIL_NO_REPLY;
        s.main_rec.total_cost = static_cast<uint32_t>(now_ms() - s.main_rec.req_time);
    }
    if (s.summary) {
        end_summary();
        s.sum_rec.succ_flag = 0;
        s.sum_rec.trans_fail = VC_FAIL_NO_REPLY;
        s.sum_rec.total_cost = static_cast<uint32_t>(now_ms() - s.sum_rec.req_time);
    }
    VC_PLOG(2, "[VornCare]req [%s] timeout", what);
}

// Called after a failed reply: if the device token is no longer valid, control goes back to the
// event handler instead of leaving the next request to fail the same way.
void stale_token_check()
{
    if (!vorn_care_token_valid(vorn_care_dev_token()))
        vorn_care_do_event_handle(1);
}

// ---------------------------------------------------------------- connected

int conn_success_handle(tcp_connection *tcp)
{
    // Connected callback for all request types: builds the body and head, sends them in order,
    // then starts the wait for the reply. Each failing step sets its own negative rc (-1 body, -2
    // no snapshot, -3 head, -4 head send, -5 JSON send, -6 snapshot send) and leaves through the
    // failed label, which frees the connection.
    vorn_care_state &s = S();
    vc_conn *vc = static_cast<vc_conn *>(tcp->user);
    // The summary may run beside a main request, so req_type describes only the main slot and the
    // type is chosen by the connection's own flag.
    const int type = vc->summary ? VC_REQ_SUMMARY : s.req_type;
    vc_common_info &rec = record_of(vc);
    // Static, so the calls share one buffer. Its content is needed only until this function has
    // sent it. The summary uses s.sum_buf instead.
    static char body[VC_BODY_BUF];
    const char *body_ptr = body;
    int body_len;
    if (type == VC_REQ_SUMMARY) {
        body_len = summary_http_build_json_data(s.sum_event_id, s.sum_bits, s.sum_event_time, &s.sum_buf,
                                                &s.sum_lists);
        body_ptr = s.sum_buf.text;
    } else {
        body_len = http_build_json_data(type, s.event_id, s.alarm_bits, s.event_time, body, sizeof body);
    }
    rec.conn_cost = static_cast<uint32_t>(now_ms() - rec.req_time);
    // The variables down to content are declared ahead of the first goto because C++ does not let
    // a jump to the label pass over their initialisation.
    int rc = 0;
    char img_head[256];
    char tail[64];
    char chunk[24];
    int img_head_len = 0, tail_len = 0;
    const bool with_jpeg = type == VC_REQ_EVENT || type == VC_REQ_IMAGE;
    char head[VC_HEAD_BUF];
    int head_len = 0;
    int content = body_len;
    if (body_len < 0) {
        rc = -1;
        goto failed;
    }
    // Event and image requests carry the snapshot, so without data they stop here, before any byte
    // is sent.
    if (with_jpeg && (!s.snap.data || s.snap.length == 0)) {
        VC_LOG(CLOUD_LOG_ERROR, "ptr is NULL, req type:%d\n", type);
        rc = -2;
        goto failed;
    }
    // Content-Length must cover the four parts sent below. For example, 300 bytes of JSON, a
    // 120-byte image head, a 30000-byte snapshot and a 40-byte tail give 30460; a wrong sum would
    // leave the server waiting or cut the body short.
    if (type == VC_REQ_EVENT) {
        img_head_len = vc_event_image_head(img_head, sizeof img_head);
        tail_len = vc_event_tail(tail, sizeof tail);
        content = body_len + img_head_len + static_cast<int>(s.snap.length) + tail_len;
    } else if (type == VC_REQ_IMAGE) {
        // The image is sent in chunked form, so its size is given by the chunk line further down
        // and not by this count.
        content = 0;
    }
    head_len = http_build_header(type, tcp->host, s.xtoken, type == VC_REQ_SUMMARY ? s.sum_bits : s.alarm_bits,
                                 type == VC_REQ_SUMMARY ? s.sum_event_time : s.event_time,
                                 static_cast<int64_t>(rec.tid), content, head, sizeof head);
    if (head_len < 0) {
        rc = -3;
        rec.trans_fail = VC_FAIL_SEND;
        goto failed;
    }
    http_dump_send_msg(head, body_len > 0 ? body_ptr : nullptr);
    if (send_all(tcp, head, head_len) != 0) {
        VC_LOG(CLOUD_LOG_ERROR, "send http header failed\n");
        rc = -4;
        rec.trans_fail = VC_FAIL_SEND;
        goto failed;
    }
    if (send_all(tcp, body_ptr, body_len) != 0) {
        VC_LOG(CLOUD_LOG_ERROR, "send http json data failed\n");
        rc = -5;
        rec.trans_fail = VC_FAIL_SEND;
        goto failed;
    }
    if (type == VC_REQ_EVENT) {
        int step = 0;
        if (send_all(tcp, img_head, img_head_len) != 0)
            step = 1;
        else if (send_all(tcp, s.snap.data, static_cast<int>(s.snap.length)) != 0)
            step = 2;
        else if (send_all(tcp, tail, tail_len) != 0)
            step = 3;
        // The tests cascade, so a failure also logs the parts that were never reached: step 1 logs
        // head, data and tail, step 3 only the tail.
        if (step) {
            if (step <= 1)
                VC_LOG(CLOUD_LOG_ERROR, "send http snapshot header failed\n");
            if (step <= 2)
                VC_LOG(CLOUD_LOG_ERROR, "send http snapshot data failed\n");
            VC_LOG(CLOUD_LOG_ERROR, "send http snapshot tail failed\n");
            rc = -6;
            rec.trans_fail = VC_FAIL_SNAPSHOT;
            goto failed;
        }
    } else if (type == VC_REQ_IMAGE) {
        // One chunk holds the whole snapshot: its length in hex, the data, then a line end and the
        // zero chunk that closes the body. A snapshot of 30000 bytes starts with "7530". The
        // closing text is 7 bytes: two for the line end, one digit and four for the last two line
        // ends.
        int n = std::snprintf(chunk, sizeof chunk, "%x\r\n", static_cast<unsigned>(s.snap.length));
        if (send_all(tcp, chunk, n) != 0 || send_all(tcp, s.snap.data, static_cast<int>(s.snap.length)) != 0 ||
            send_all(tcp, "\r\n0\r\n\r\n", 7) != 0) {
            VC_LOG(CLOUD_LOG_ERROR, "send http snapshot data failed\n");
            rc = -6;
            rec.trans_fail = VC_FAIL_SNAPSHOT;
            goto failed;
        }
    }
    msg_send(MSG_CLOUD_UPLOAD_READY, nullptr, 0);
    VC_LOG(CLOUD_LOG_TRACE, "send http req [%s] success.\n", vc_req_name(type));
    // The limit counts from the end of sending, not from the connect. A timer left from an earlier
    // request is replaced, so it cannot cut this one short.
    del_timer(&s.reply_timer);
    s.reply_timer = inet_add_timer(req_conn_clear, nullptr, VC_REPLY_TIMEOUT_S, 1);
    return 0;

failed:
    // rec and type were fetched earlier on purpose: the end functions below delete vc, and
    // end_main() also resets req_type.
    VC_PLOG(2, "[VornCare]http send %s err: %d", vc_req_name(type), rc);
    if (vc->summary)
        end_summary();
    else
        end_main();
    rec.succ_flag = 0;
    vorn_care_report_common_info(type);
    return rc;
}

// ---------------------------------------------------------------- replies

// Collects the reply: 1 when it is complete (or can grow no more), 0 to wait
// for more, -1 when reading failed before anything came.
int collect(vc_conn *vc)
{
    // VC_RECV_MAX leaves one byte of the buffer for the terminating NUL written below, which the
    // string searches need.
    int room = VC_RECV_MAX - vc->len;
    int n = room > 0 ? ztssl_conn_recv(vc->tcp, vc->buf + vc->len, room) : 0;
    if (n > 0)
        vc->len += n;
    vc->buf[vc->len] = '\0';
    if (vc->len == 0)
        return n == 0 || n < 0 ? -1 : 0;
    // Nothing more can be added, because the read gave no data or the buffer is full. What has
    // arrived is handed on and the parser decides whether it is usable.
    if (n <= 0 || vc->len >= VC_RECV_MAX)
        return 1;
    int status = 0;
    // The parse here only tests for completeness, so no token or JSON is taken from it. Result -3
    // means wait for more; -4 needs the length comparison below to tell a partial body from a bad
    // one.
    int rc = http_resp_header_check(vc->buf, static_cast<size_t>(vc->len), nullptr, &status, nullptr);
    if (rc == -3)
        return 0;
    if (rc == -4) {
        // Leaving off the first letter lets one search match both "Content-Length:" and
        // "content-Length:". The text is 14 characters long, so cl + 14 is where the number
        // starts.
        const char *cl = std::strstr(vc->buf, "ontent-Length:");
        if (!cl)
            cl = std::strstr(vc->buf, "ontent-length:");
        const char *blank = std::strstr(vc->buf, "\r\n\r\n");
        // The body received so far is the total less the head. With a 100-byte head, 120 bytes
        // received and a stated length of 50, 20 is below 50 and the wait goes on.
        if (cl && blank && vc->len - (blank + 4 - vc->buf) < std::atoi(cl + 14))
            return 0;
    }
    return 1;
}

// Outcome of one reply: rc is 0 when it is good, status the HTTP status, code the server's own
// error code. It owns json and releases it on destruction, so it is passed by reference, as a copy
// would release the same object twice. Strings read from json must be copied while the Reply
// lives.
struct Reply {
    int rc = 0;
    int status = 0;
    int code = 0;
    json_object *json = nullptr;
    ~Reply() { if (json) json_object_put(json); }
};

// Checks a whole reply (NUL-terminated text of len bytes) into r.
void check_reply(const char *buf, int len, bool summary, Reply &r, char *xtoken, const char *fail_text)
{
    // Two kinds of failure end up in r.rc: the parser's own code when the reply cannot be read,
    // and VC_ERR_HTTP_STATUS when it is readable but not 200. In the second case the server's code
    // has already been acted on by vorn_care_error_handle().
    http_dump_recv_msg(buf);
    int rc = http_resp_header_check(buf, static_cast<size_t>(len), xtoken, &r.status, &r.json);
    if (rc != 0) {
        if (fail_text)
            VC_LOG(CLOUD_LOG_ERROR, "parsing failed, [%s] resp exception.\n",
                   vc_req_name(summary ? VC_REQ_SUMMARY : S().req_type));
        r.rc = rc;
        return;
    }
    if (r.status != 200) {
        vorn_care_error_handle(r.status, &r.code, r.json);
        r.rc = VC_ERR_HTTP_STATUS;
    }
}

// Reads and checks; 1 when the reply is there (r filled), 0 to wait.
int read_reply(vc_conn *vc, Reply &r, char *xtoken, const char *fail_text = "")
{
    // A receive error also returns 1, with r.rc set to VC_ERR_RECV, so callers have a single path
    // for finished requests and test r.rc there.
    int got = collect(vc);
    if (got == 0)
        return 0;
    if (got < 0) {
        VC_LOG(CLOUD_LOG_ERROR, "ssl_recv failed.");
        r.rc = VC_ERR_RECV;
        return 1;
    }
    check_reply(vc->buf, vc->len, vc->summary, r, xtoken, fail_text);
    return 1;
}

// Copies a failed Reply into the statistics record. A receive error has its own class; parse,
// status and missing-field errors share VC_FAIL_OTHER.
void fail_record(vc_common_info &rec, const Reply &r)
{
    rec.succ_flag = 0;
    rec.http_status = static_cast<uint32_t>(r.status);
    rec.recv_code = r.code;
    rec.trans_fail = r.rc == VC_ERR_RECV ? VC_FAIL_RECV : VC_FAIL_OTHER;
}

// Makes rich notifications and the saved subscribed flag follow the service level.
void subscription_switch(bool on)
{
    vorn_care_state &s = S();
    // Acts on changes only. A repeated level writes nothing, so a rich notification setting
    // changed elsewhere in the meantime is not overridden by the next storage reply.
    if (s.subscribed == (on ? 1u : 0u))
        return;
    MsgPushInfo mi{};
    // The push settings are written back only after a full read, as a partial struct would
    // overwrite the other fields with zeros. If the read fails, the subscribed flag below is still
    // updated.
    if (ds_read(MSG_PUSH_INFO_PATH, &mi, sizeof mi) == static_cast<int>(sizeof mi) &&
        (mi.rich_notification_enabled != 0) != on) {
        mi.rich_notification_enabled = on ? 1 : 0;
        ds_write(MSG_PUSH_INFO_PATH, &mi, sizeof mi);
        s.rich_enabled = mi.rich_notification_enabled;
    }
    s.subscribed = on ? 1 : 0;
    VornCareInfo v{s.subscribed};
    ds_advanced_write(VORN_CARE_INFO_PATH, &v, sizeof v, DS_FLAG_NOTIFY | DS_FLAG_SAVE);
}

void storage_reply(Reply &r);
void event_reply(Reply &r, const char *xtoken);

int storage_recv_data_handle(tcp_connection *tcp)
{
    vorn_care_state &s = S();
    vc_conn *vc = static_cast<vc_conn *>(tcp->user);
    // Taken on each arrival of data, so for a reply in several parts the last one sets the final
    // cost.
    s.main_rec.total_cost = static_cast<uint32_t>(now_ms() - s.main_rec.req_time);
    Reply r;
    if (!read_reply(vc, r, nullptr, "parsing failed: storage resp exception.\n"))
        return 0;
    storage_reply(r);
    return 0;
}

// What a storage reply does, once it is read.
void storage_reply(Reply &r)
{
    // Applies the level first, then closes the connection and plans the next step. A missing field
    // turns r.rc into VC_ERR_MISSING, which leaves the old service level in place and takes the
    // retry path.
    vorn_care_state &s = S();
    int64_t level = 0;
    if (r.rc == 0) {
        if (jso_obj_get_int(r.json, "serviceLevel", &level) != 0) {
            VC_LOG(CLOUD_LOG_ERROR, "parsing failed: \"serviceLevel\" not found.\n");
            r.rc = VC_ERR_MISSING;
        } else if (level == 0) {
            if (s.event_host[0])
                dns_refresh_timer_stop(s.event_host);
            subscription_switch(false);
        } else {
            const char *url = jso_obj_get_string_origin(r.json, "url");
            if (!url) {
                VC_LOG(CLOUD_LOG_ERROR, "parsing failed: \"url\" not found.\n");
                r.rc = VC_ERR_MISSING;
            } else {
                // The host is copied into the state because url points into r.json, which goes
                // away with r.
                parse_server_url(url, s.event_host, sizeof s.event_host, &s.event_port);
                VC_LOG(CLOUD_LOG_TRACE, "vorn care subscribed, host:%s, port:%d.\n", s.event_host,
                       static_cast<int>(s.event_port));
                dns_refresh_timer_start(s.event_host, VC_DNS_REFRESH_S);
                subscription_switch(true);
            }
        }
    }
    if (r.rc == 0) {
        // Stored as 0 or 1 whatever the server sent, so a level of 3 becomes 1. The message goes
        // out after each good reply, even if the level has not changed.
        s.service_level = level != 0 ? 1 : 0;
        uint8_t b[4];
        put_le32(b, s.service_level);
        msg_send(MSG_VORN_CARE_STATUS, b, sizeof b);
        if (stm_sd_is_available() && s.service_level == 1)
            rtsp_request_close_all_sessions();
        if (s.service_level == 1)
            snapshot_prepare();
        VC_LOG(CLOUD_LOG_TRACE, "recv http req [storage] success.");
        s.main_rec.succ_flag = 1;
        VC_PLOG(4, "[VornCare]VornCare service: %d", static_cast<int>(s.service_level));
    }
    end_main();
    del_timer(&s.reply_timer);
    if (r.rc == 0) {
        // Forgetting the delay makes the next failure start from a short random wait again.
        s.retry_delay = 0;
    } else {
        fail_record(s.main_rec, r);
        VC_PLOG(2, "[VornCare]storage recv err: %d", r.rc);
        // A retry makes sense only with a valid token; otherwise the event handler is called, and
        // no timer is armed here.
        if (vorn_care_token_valid(vorn_care_dev_token())) {
            // An error handler that re-armed the timer itself (-10400) keeps it.
            if (s.retry_timer < 0) {
                s.retry_delay = vorn_care_retry_delay(s.retry_delay);
                arm_retry(s.retry_delay);
            }
            VC_PLOG(2, "[VornCare]retry in %ds", s.retry_delay);
        } else {
            vorn_care_do_event_handle(1);
        }
    }
    vorn_care_report_common_info(VC_REQ_STORAGE);
}

int event_recv_data_handle(tcp_connection *tcp)
{
    vorn_care_state &s = S();
    vc_conn *vc = static_cast<vc_conn *>(tcp->user);
    s.main_rec.total_cost = static_cast<uint32_t>(now_ms() - s.main_rec.req_time);
    Reply r;
    // Zero-filled at full size because event_reply() copies the entire field, not just the text.
    char xtoken[VC_XTOKEN_MAX + 1] = {};
    if (!read_reply(vc, r, xtoken, "parsing failed: event resp exception.\n"))
        return 0;
    event_reply(r, xtoken);
    return 0;
}

// What an event reply does, once it is read.
void event_reply(Reply &r, const char *xtoken)
{
    vorn_care_state &s = S();
    if (r.rc == 0) {
        // Cleared first, so a reply without a url leaves no media host from an earlier event
        // behind.
        s.media_host[0] = '\0';
        const char *url = jso_obj_get_string_origin(r.json, "url");
        if (!url) {
            VC_LOG(CLOUD_LOG_ERROR, "parsing failed: \"url\" not found.\n");
            r.rc = VC_ERR_MISSING;
        } else {
            // Copies sizeof s.xtoken bytes, so callers must pass a buffer of at least that size.
            // Both pass VC_XTOKEN_MAX + 1 bytes.
            std::memcpy(s.xtoken, xtoken, sizeof s.xtoken);
            parse_server_url(url, s.media_host, sizeof s.media_host, &s.media_port);
            VC_LOG(CLOUD_LOG_TRACE, "xtoken Access success! media %s:%d", s.media_host,
                   static_cast<int>(s.media_port));
            const char *ip = jso_obj_get_string_origin(r.json, "ip");
            s.media_ip[0] = '\0';
            if (ip)
                std::snprintf(s.media_ip, sizeof s.media_ip, "%s", ip);
            // With bit 0x40 set, neither the upload nor the clip timer is started and acc_bits
            // stays as it was.
            if (!(s.alarm_bits & 0x40)) {
                // Starts the set of accepted detections afresh for the new clip; later image and
                // alert replies add to it.
                s.acc_bits = s.alarm_bits;
                // The upload must start before set_clips_record_timer() below, which checks
                // clip_is_uploading() and otherwise goes straight to the summary.
                start_clips_upload(s.alarm_bits, s.event_time, s.media_host, s.media_port, s.event_host,
                                   s.event_port, s.xtoken, s.media_ip[0] ? s.media_ip : nullptr);
                vorn_care_clip_len_update(&s.clip_target, 1);
                del_timer(&s.clip_timer);
                // With clip_armed at 0 and the target just reset to one step, the timer call arms
                // the full first step.
                s.clip_armed = 0;
                set_clips_record_timer(&s);
            }
            VC_LOG(CLOUD_LOG_TRACE, "recv http req [event] success.");
            s.main_rec.succ_flag = 1;
        }
    }
    end_main();
    del_timer(&s.reply_timer);
    if (r.rc != 0) {
        fail_record(s.main_rec, r);
        VC_PLOG(2, "[VornCare]event recv err: %d", r.rc);
        stale_token_check();
    }
    vorn_care_report_common_info(VC_REQ_EVENT);
}

int common_recv_data_handle(tcp_connection *tcp)
{
    vorn_care_state &s = S();
    vc_conn *vc = static_cast<vc_conn *>(tcp->user);
    const int type = vc->summary ? VC_REQ_SUMMARY : s.req_type;
    vc_common_info &rec = record_of(vc);
    rec.total_cost = static_cast<uint32_t>(now_ms() - rec.req_time);
    Reply r;
    if (!read_reply(vc, r, nullptr, "parsing failed, [%s] resp exception.\n"))
        return 0;
    if (r.rc == 0) {
        // Detections are added once the server has accepted them, so the summary covers no refused
        // ones. Accepted bits 0x1 followed by 0x4 give 0x5.
        if (type == VC_REQ_IMAGE || type == VC_REQ_ALERT)
            s.acc_bits |= s.alarm_bits;
        rec.succ_flag = 1;
        VC_LOG(CLOUD_LOG_TRACE, "recv http req [%s] success.", vc_req_name(type));
    } else {
        fail_record(rec, r);
        VC_PLOG(2, "[VornCare]recv %s err: %d", vc_req_name(type), r.rc);
        stale_token_check();
    }
    del_timer(&s.reply_timer);
    if (vc->summary)
        end_summary();
    else
        end_main();
    vorn_care_report_common_info(type);
    return 0;
}

int common_conn_failed_handle(tcp_connection *tcp)
{
    vorn_care_state &s = S();
    vc_conn *vc = static_cast<vc_conn *>(tcp->user);
    const bool summary = vc->summary;
    const int type = summary ? VC_REQ_SUMMARY : s.req_type;
    vc_common_info &rec = record_of(vc);
    // Read now, since the end functions below free the tcp connection that holds it.
    const int err = tcp->error_type;
    del_timer(&s.reply_timer);
    if (summary)
        end_summary();
    else
        end_main();
    rec.succ_flag = 0;
    rec.total_cost = static_cast<uint32_t>(now_ms() - rec.req_time);
    rec.trans_fail = static_cast<uint32_t>(vc_trans_fail_class(err));
    vorn_care_report_common_info(type);
    VC_PLOG(2, "[VornCare]req %s conn err: %d", vc_req_name(type), err);
    return 0;
}

int storage_conn_failed_handle(tcp_connection *tcp)
{
    // Unlike the other requests, a failed storage request keeps its slot, so main requests are
    // answered with busy until the retry timer frees it.
    vorn_care_state &s = S();
    const int err = tcp->error_type;
    s.main_rec.succ_flag = 0;
    s.main_rec.total_cost = static_cast<uint32_t>(now_ms() - s.main_rec.req_time);
    s.main_rec.trans_fail = static_cast<uint32_t>(vc_trans_fail_class(err));
    // Closed, but kept as the main connection until the retry frees it.
    ztssl_conn_close(tcp);
    del_timer(&s.reply_timer);
    // These are the codes vc_trans_fail_class() counts as resolve failures. They get a fixed wait
    // instead of the growing one, and the next failure of another kind continues from that value.
    if (err >= 1000 && err <= 1009)
        s.retry_delay = VC_RESOLVE_RETRY_S;
    else
        s.retry_delay = vorn_care_retry_delay(s.retry_delay);
    VC_PLOG(2, "[VornCare]storage conn err: %d, retry in %ds", err, s.retry_delay);
    arm_retry(s.retry_delay);
    vorn_care_report_common_info(VC_REQ_STORAGE);
    return 0;
}

} // namespace

extern "C" int vorn_care_reply_feed(int type, const char *text, uint32_t len)
{
    // Runs a given text through the same checks and effects as a received storage or event reply,
    // including closing the main connection, stopping the reply timer and reporting the record.
    // Other types and null text give -1; text beyond VC_RECV_MAX bytes is cut off.
    if (!text || (type != VC_REQ_STORAGE && type != VC_REQ_EVENT))
        return -1;
    // As the connection's receive buffer holds it: at most its size, NUL-terminated.
    char buf[VC_RECV_MAX + 1];
    const uint32_t n = len < static_cast<uint32_t>(VC_RECV_MAX) ? len : static_cast<uint32_t>(VC_RECV_MAX);
    std::memcpy(buf, text, n);
    buf[n] = '\0';
    Reply r;
    char xtoken[VC_XTOKEN_MAX + 1] = {};
    check_reply(buf, static_cast<int>(n), false, r, type == VC_REQ_EVENT ? xtoken : nullptr, "");
    if (type == VC_REQ_STORAGE)
        storage_reply(r);
    else
        event_reply(r, xtoken);
    // Read after the reply functions because they may still change it to VC_ERR_MISSING.
    return r.rc;
}

// Null restores the default source. A replacement must return non-negative numbers: a draw of -14
// would make the first delay -12.
extern "C" void vorn_care_set_random(int (*draw)(void)) { g_draw = draw ? draw : default_draw; }

extern "C" int vorn_care_retry_delay(int previous)
{
    // The first wait is 2 to 16 seconds, so devices that failed together do not all come back at
    // once. A draw of 20 gives 2 + 5 = 7, and further failures give 14, 28 and so on.
    if (previous <= 0)
        return 2 + g_draw() % 15;
    // Comparing with half the cap before doubling keeps the result at or under VC_RETRY_CAP_S and
    // avoids overflow.
    return previous >= VC_RETRY_CAP_S / 2 ? VC_RETRY_CAP_S : previous * 2;
}

extern "C" int vc_trans_fail_class(int e)
{
    // Both ends of each range are included: 1009 is a resolve failure, 1303 a TLS one, and 1304
    // falls through to VC_FAIL_OTHER.
    if (e >= 1000 && e <= 1009)
        return VC_FAIL_RESOLVE;
    if (e >= 1200 && e <= 1209)
        return VC_FAIL_TCP;
    if (e >= 1300 && e <= 1303)
        return VC_FAIL_TLS;
    return VC_FAIL_OTHER;
}

extern "C" int vc_common_info_pack(const vc_common_info *r, uint8_t *out, size_t size)
{
    if (!r || !out || size < VC_COMMON_INFO_LEN)
        return -1;
    // Fields sit at fixed little-endian offsets. Bytes 28 to 31 are not written below, so this
    // clearing is what makes them zero and puts the 64-bit fields at 32 and 40.
    std::memset(out, 0, VC_COMMON_INFO_LEN);
    put_le32(out, r->succ_flag);
    put_le32(out + 4, r->req_type);
    put_le32(out + 8, r->conn_cost);
    put_le32(out + 12, r->total_cost);
    put_le32(out + 16, r->http_status);
    // The signed code keeps its two's complement bits, so -10400 goes out as 0xffffd760.
    put_le32(out + 20, static_cast<uint32_t>(r->recv_code));
    put_le32(out + 24, r->trans_fail);
    put_le64(out + 32, r->req_time);
    put_le64(out + 40, r->tid);
    return VC_COMMON_INFO_LEN;
}

extern "C" void vorn_care_report_common_info(int type)
{
    // Statistics are sent only while enabled. The record is packed as it stands, so callers must
    // finish filling it before they report.
    if (!S().stats)
        return;
    uint8_t b[VC_COMMON_INFO_LEN];
    vc_common_info_pack(type == VC_REQ_SUMMARY ? &S().sum_rec : &S().main_rec, b, sizeof b);
    msg_send(MSG_VORN_CARE_COMMON_INFO, b, sizeof b);
}

extern "C" void vorn_care_report_video_info(const clip_stats *rec)
{
    if (!S().stats || !rec)
        return;
    uint8_t b[CLIP_STATS_WIRE_LEN];
    clip_stats_pack(rec, b, sizeof b);
    msg_send(MSG_VORN_CARE_VIDEO_INFO, b, sizeof b);
}

extern "C" int http_post_alarm_request(int type, const char *host, int port)
{
    vorn_care_state &s = S();
    // Checks come before any change to the state, so a refused call leaves the running request
    // alone. A return of 0 means the connection was started; the outcome arrives later through the
    // callbacks.
    if (type > VC_REQ_TRANSITION || type < 0) {
        VC_LOG(CLOUD_LOG_ERROR, "invalid request type: %d.\n", type);
        return -1;
    }
    if (!host || !host[0] || port < 1 || port > 65535) {
        VC_LOG(CLOUD_LOG_ERROR, "invalid param, host:0x%p, port:%d.\n", static_cast<const void *>(host), port);
        return -2;
    }
    const uint64_t now = now_ms();
    vc_conn *vc;
    if (type == VC_REQ_SUMMARY) {
        if (s.summary) {
            VC_LOG(CLOUD_LOG_ERROR, "connection summary is busy.");
            return VC_ERR_BUSY;
        }
        vc = new (std::nothrow) vc_conn{};
        tcp_connection *t = vc ? tcp_connection_new(host, static_cast<uint32_t>(port), 1, VORN_CARE_CA_PATH,
                                                     conn_success_handle, common_recv_data_handle,
                                                     common_conn_failed_handle, vc)
                               : nullptr;
        if (!t) {
            // Until a slot holds it, vc belongs to this function and must be deleted here. Once
            // stored, free_conn() is responsible for it.
            delete vc;
            VC_LOG(CLOUD_LOG_ERROR, "create summary connection failed.\n");
            return VC_ERR_CONN_CREATE;
        }
        vc->tcp = t;
        vc->summary = 1;
        vc->type = type;
        s.summary = vc;
        std::memset(&s.sum_rec, 0, sizeof s.sum_rec);
        s.sum_rec.req_type = VC_REQ_SUMMARY;
        // Requests of one event share its start time as tid, which lets their records be matched.
        s.sum_rec.tid = static_cast<uint64_t>(s.event_start_time);
        s.sum_rec.req_time = now;
    } else {
        if (s.main) {
            VC_LOG(CLOUD_LOG_ERROR, "connection is busy.");
            // While the service level is still 0 a storage request is not dropped but tried again
            // later; with a level already known the caller just gets busy.
            if (type == VC_REQ_STORAGE && s.service_level == 0) {
                s.retry_delay = vorn_care_retry_delay(s.retry_delay);
                arm_retry(s.retry_delay);
            }
            return VC_ERR_BUSY;
        }
        tcp_connection_cb on_data = type == VC_REQ_STORAGE ? storage_recv_data_handle
                                    : type == VC_REQ_EVENT ? event_recv_data_handle
                                                           : common_recv_data_handle;
        tcp_connection_cb on_fail = type == VC_REQ_STORAGE ? storage_conn_failed_handle : common_conn_failed_handle;
        vc = new (std::nothrow) vc_conn{};
        tcp_connection *t = vc ? tcp_connection_new(host, static_cast<uint32_t>(port), 1, VORN_CARE_CA_PATH,
                                                     conn_success_handle, on_data, on_fail, vc)
                               : nullptr;
        if (!t) {
            delete vc;
            VC_LOG(CLOUD_LOG_ERROR, "create connection failed.\n");
            return VC_ERR_CONN_CREATE;
        }
        vc->tcp = t;
        vc->type = type;
        s.main = vc;
        s.req_type = type;
        std::memset(&s.main_rec, 0, sizeof s.main_rec);
        s.main_rec.req_type = static_cast<uint32_t>(type);
        s.main_rec.req_time = now;
        // Storage belongs to no event, so its tid is the current time in seconds: 1700000000123 ms
        // becomes 1700000000.
        s.main_rec.tid = type == VC_REQ_STORAGE ? now / 1000 : static_cast<uint64_t>(s.event_start_time);
    }
    // Comes last because the callbacks read the slot, req_type and record filled in above.
    tcp_connection_start(vc->tcp);
    VC_LOG(CLOUD_LOG_TRACE, "start http req [%s].\n", vc_req_name(type));
    return 0;
}

extern "C" int vorn_care_error_handle(int status, int *code, json_object *reply)
{
    vorn_care_state &s = S();
    // Acts on an error reply that carries JSON. Returns -1 without a reply and -2 without a code;
    // 0 means the code was read, even if nothing was done about it.
    if (!reply) {
        VC_LOG(CLOUD_LOG_ERROR, "param invalid.\n");
        VC_PLOG(2, "[VornCare]err handle err: %d", -1);
        return -1;
    }
    int64_t c = 0;
    if (jso_obj_get_int(reply, "code", &c) != 0) {
        VC_LOG(CLOUD_LOG_ERROR, "parsing failed: \"code\" not found.\n");
        VC_PLOG(2, "[VornCare]err handle err: %d", -2);
        return -2;
    }
    VC_PLOG(2, "[VornCare]HTTP not OK, status:%d, code:%d.", status, static_cast<int>(c));
    const char *m = jso_obj_get_string_origin(reply, "message");
    if (m)
        VC_LOG(CLOUD_LOG_WARN, "\"message\": %s.\n", m);
    // Stored before the status test, so the caller's record has the server's code for statuses
    // other than 400 too.
    if (code)
        *code = static_cast<int>(c);
    if (status != 400) {
        VC_LOG(CLOUD_LOG_WARN, "HTTP status code: %d cannot be processed.\n", status);
        return 0;
    }
    if (c == -10401) {
        // The token is marked invalid before a new one is requested, so token checks made
        // meanwhile do not accept the old one.
        cloud_token_invalidate(vorn_care_dev_token());
        cloud_token_req_send(VORN_CARE_SERVICE_ID, 1);
    } else if (c == -10400) {
        vorn_care_forward_msg(s.alarm_bits, s.event_time);
        // The service is treated as off and listeners are told only if it was on. The storage
        // request armed below then asks the server for the real level.
        if (s.service_level != 0) {
            s.service_level = 0;
            uint8_t b[4];
            put_le32(b, 0);
            msg_send(MSG_VORN_CARE_STATUS, b, sizeof b);
        }
        arm_retry(1);
    } else {
        VC_LOG(CLOUD_LOG_WARN, "\"code\": %d cannot be processed.\n", static_cast<int>(c));
    }
    return 0;
}

extern "C" void vorn_care_clip_len_update(uint32_t *target, int restart)
{
    vorn_care_state &s = S();
    uint32_t now = get_sys_uptime();
    // clip_record_start of 0 means no clip is running, so an uptime of 0 is stored as 1.
    if (restart || s.clip_record_start == 0) {
        s.clip_record_start = now ? now : 1;
        *target = VC_CLIP_STEP_S;
        return;
    }
    // Each new detection extends the clip to one step past the present moment: 12 seconds after
    // the start the target is 12 + VC_CLIP_STEP_S, limited to VC_CLIP_MAX_S.
    uint32_t t = now - s.clip_record_start + VC_CLIP_STEP_S;
    *target = std::min<uint32_t>(t, VC_CLIP_MAX_S);
}

extern "C" void set_clips_record_timer(void *arg)
{
    // Used as timer callback and called directly by event_reply(). It either waits for the part of
    // the target not yet covered or, when there is none, ends the clip and posts the summary.
    vorn_care_state &s = arg ? *static_cast<vorn_care_state *>(arg) : S();
    s.clip_timer = -1;
    if (s.clip_target > s.clip_armed && clip_is_uploading()) {
        // Only the growth is armed: with 20 seconds covered and a target of 32, the timer runs 12
        // more and the clip's end moves to 12 seconds from now.
        uint32_t diff = s.clip_target - s.clip_armed;
        s.clip_timer = inet_add_timer(set_clips_record_timer, &s, diff, 1);
        s.clip_armed = s.clip_target;
        clip_set_end_time(static_cast<int64_t>(orva_time(nullptr)) + diff);
        return;
    }
    s.clip_target = s.clip_armed = 0;
    s.clip_record_start = 0;
    // An event, image or alert request still open now is given up in favour of the summary. A
    // storage request is left to finish.
    if (s.main && s.req_type != VC_REQ_STORAGE) {
        VC_LOG(CLOUD_LOG_WARN, "req [%s] not completed, abort.\n", vc_req_name(s.req_type));
        del_timer(&s.reply_timer);
        end_main();
    }
    // The summary gets its own copies, because a new event may overwrite the event fields while
    // the summary is still connecting.
    s.sum_bits = s.acc_bits;
    s.sum_event_time = s.event_time;
    std::memcpy(s.sum_event_id, s.event_id, sizeof s.sum_event_id);
    int64_t clip_start = clip_get_start_time();
    // No clip unit was sent: the detections keep their own seconds.
    int pre = clip_start > 0 ? static_cast<int>(s.event_start_time - clip_start) : 0;
    VC_LOG(CLOUD_LOG_TRACE, "event_start_time %lld, clip_start_time %lld, pre_rec_time %d\n",
           static_cast<long long>(s.event_start_time), static_cast<long long>(clip_start), pre);
    if (pre < 0)
        VC_LOG(CLOUD_LOG_WARN, "pre_rec_time error %d\n", pre);
    for (int k = 0; k < VC_SUMMARY_CLASSES; k++) {
        vc_summary_class &c = s.lists.cls[k];
        // The count is limited so that the loop stays within VC_SUMMARY_ITEMS entries.
        uint32_t n = std::min<uint32_t>(c.count, VC_SUMMARY_ITEMS);
        for (uint32_t i = 0; i < n; i++) {
            c.items[i].start += pre;
            c.items[i].end += pre;
        }
    }
    // Copied after the shift, so the summary holds clip-based times.
    s.sum_lists = s.lists;
    s.acc_bits = 0;
    int rc = http_post_alarm_request(VC_REQ_SUMMARY, s.media_host, s.media_port);
    if (rc != 0)
        VC_PLOG(2, "[VornCare]post summary err: %d", rc);
}

extern "C" void vorn_care_req_clear(void)
{
    // Timers are stopped before the connections are closed, so no later retry, clip step or
    // time-out works on requests that are gone.
    vorn_care_state &s = S();
    del_timer(&s.reply_timer);
    del_timer(&s.clip_timer);
    del_timer(&s.retry_timer);
    end_main();
    end_summary();
}

extern "C" void vorn_care_req_reset(void)
{
    // Returns the request state to its idle values after closing what is open. Setting the list
    // counts to 0 is enough, as items are read only up to the count.
    vorn_care_state &s = S();
    s.service_level = 0;
    s.req_type = -1;
    s.retry_delay = 0;
    vorn_care_req_clear();
    s.event_time = s.sum_event_time = 0;
    s.alarm_bits = s.acc_bits = s.sum_bits = 0;
    s.clip_target = s.clip_armed = s.clip_record_start = 0;
    s.event_start_time = 0;
    s.event_id[0] = s.sum_event_id[0] = '\0';
    for (vc_summary_class &c : s.lists.cls)
        c.count = 0;
    vc_summary_buf_free(&s.sum_buf);
    snapshot_free(&s.snap);
}
