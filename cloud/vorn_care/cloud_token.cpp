// The event client's device token and its logger (see cloud_token.h).
#include "cloud/vorn_care/cloud_token.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/bytes.h"
#include "platform/msg.h"
#include "platform/orva_time.h"

// Keeps the record of a service token, asks for a new one and gives the client its logger.
// cloud_token_update turns a notice into a record and has parse_server_url split the address; the
// validity functions later compare that record with the uptime. Requests pass through
// cloud_token_req_send_at, whose interval limit cloud_token_req_reset lifts. The caller owns the
// records, while the logger and the time of the last request live here.
#define VC_SRC "common/cloud_token"

namespace {

cloud_logger g_logger = {CLOUD_LOG_DEFAULT_THRESHOLD};
bool g_req_sent = false;
uint32_t g_req_uptime = 0;

// Cuts the text to size - 1 bytes and terminates it, so size must be at least 1.
void copy_text(char *out, size_t size, const char *in)
{
    size_t n = strnlen(in, size - 1);
    std::memcpy(out, in, n);
    out[n] = '\0';
}

} // namespace

extern "C" int cloud_token_update(const CloudNotifyMsg *notice, vorn_care_token *record)
{
    if (!notice || !record)
        return -1;
    std::memset(record, 0, sizeof *record);
    record->valid = 1;
    record->timestamp = notice->time_obtained;
    record->expire = notice->validity;
    copy_text(record->token, sizeof record->token, notice->token);
    copy_text(record->url, sizeof record->url, notice->service_url);
    // If the address does not parse, host stays empty and port 0 from the clearing above.
    parse_server_url(record->url, record->host, sizeof record->host, &record->port);
    VC_PLOG(4, "[VornCare]recv token from IoT");
    return 0;
}

extern "C" int parse_server_url(const char *url, char *host, int host_size, int32_t *port)
{
    if (!url || !host || host_size < 2 || !port)
        return -1;
    // Host up to ":" or "/" after the scheme, then an optional port; else
    // host up to ":", then an optional port. The host field is bounded by
    // the caller's buffer.
    char h[VORN_CARE_URL_MAX + 1] = {};
    int p = 443;
    const char *sep = std::strstr(url, "://");
    int n = 0;
    if (sep && sep != url && !std::memchr(url, ':', static_cast<size_t>(sep - url))) {
        const char *s = sep + 3;
        size_t len = std::strcspn(s, ":/");
        if (len > 0 && len <= VORN_CARE_URL_MAX) {
            std::memcpy(h, s, len);
            n = 1;
            if (s[len] == ':') {
                int v = 0;
                if (std::sscanf(s + len + 1, "%d", &v) == 1)
                    p = v;
            }
        }
    }
    // Tried when the first form gave no host: host:8080 yields host and 8080, and a port that is
    // not a number leaves 443.
    if (n == 0) {
        size_t len = std::strcspn(url, ":");
        if (len > 0 && len <= VORN_CARE_URL_MAX) {
            std::memcpy(h, url, len);
            n = 1;
            if (url[len] == ':') {
                int v = 0;
                if (std::sscanf(url + len + 1, "%d", &v) == 1)
                    p = v;
            }
        }
    }
    if (n == 0) {
        VC_LOG(CLOUD_LOG_ERROR, "parse service url failed: %s", url);
        return -1;
    }
    copy_text(host, static_cast<size_t>(host_size), h);
    *port = p;
    return 0;
}

extern "C" int vorn_care_token_valid_at(vorn_care_token *record, uint32_t uptime)
{
    if (!record || !record->valid)
        return 0;
    // The 64-bit sum keeps a large lifetime from wrapping. Issued at 1000 for 3600 s, a token
    // holds up to and including 4600. At 4601 it is marked invalid and stays so until the record
    // is filled again.
    if (static_cast<uint64_t>(record->timestamp) + record->expire < uptime) {
        record->valid = 0;
        return 0;
    }
    return 1;
}

extern "C" int vorn_care_token_valid(vorn_care_token *record)
{
    return vorn_care_token_valid_at(record, get_sys_uptime());
}

extern "C" void cloud_token_invalidate(vorn_care_token *record)
{
    if (record)
        record->valid = 0;
}

extern "C" int cloud_token_req_pack(const char *service_id, int force, uint8_t *out, int size)
{
    if (!service_id || !out || size < CLOUD_CLIENT_CTRL_LEN || std::strlen(service_id) > CLOUD_OUT_SERVICE_ID_LEN)
        return -1;
    // Clearing first pads the id with zeros up to the fixed length.
    std::memset(out, 0, CLOUD_CLIENT_CTRL_LEN);
    put_le32(out, CLOUD_TOKEN_REQ_SERVICE);
    put_le32(out + 4, force ? 1 : 0);
    std::memcpy(out + 8, service_id, std::strlen(service_id));
    return CLOUD_CLIENT_CTRL_LEN;
}

extern "C" int cloud_token_req_send_at(const char *service_id, int force, uint32_t uptime)
{
    uint8_t buf[CLOUD_CLIENT_CTRL_LEN];
    // Packing comes before the interval check, so a bad id gives -1 even when nothing would be
    // sent.
    if (cloud_token_req_pack(service_id, force, buf, sizeof buf) < 0)
        return -1;
    // The force flag travels in the message but does not lift this limit. After a request at 100,
    // one at 106 is dropped and one at 107 goes out; both return 0.
    if (g_req_sent && uptime - g_req_uptime < CLOUD_TOKEN_REQ_MIN_INTERVAL_S)
        return 0;
    msg_send(MSG_CLOUD_CLIENT_CTRL, buf, sizeof buf);
    g_req_sent = true;
    g_req_uptime = uptime;
    VC_PLOG(4, "[VornCare]req srv token");
    return 0;
}

extern "C" int cloud_token_req_send(const char *service_id, int force)
{
    return cloud_token_req_send_at(service_id, force, get_sys_uptime());
}

// The stored time can stay, since it is not looked at until another request has been sent.
extern "C" void cloud_token_req_reset(void) { g_req_sent = false; }

extern "C" int vorn_care_log(int level, const char *module, const char *file, const char *func, int line,
                             const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = cloud_logger_vlog(&g_logger, level, module, file, func, line, fmt, ap);
    va_end(ap);
    return r;
}

extern "C" int vorn_care_set_log_level(json_object *obj) { return cloud_logger_set_level(&g_logger, obj); }

extern "C" cloud_logger *vorn_care_logger(void) { return &g_logger; }
