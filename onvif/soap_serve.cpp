// The spine of the ONVIF server: the `soap` contexts, the native and
// pass-through dispatch tables, the fault record, the listener on 2020 in
// the local HTTP server's listen group 3, the request road and the HTTP
// reply; and the bridge that runs configuration actions as JSON requests of
// the data store.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "core/datastore/ds_request.h"
#include "core/webapi/uhttpd.h"
#include "onvif/soap.h"
#include "onvif/onvif.h"
#include "onvif/onvif_media.h"
#include "platform/jso.h"
#include "platform/msg.h"

// Turns an HTTP body into a SOAP reply in two stages joined by a soap context: onvif_proc_data_srv
// parses the request and serves it into xml_buf, and onvif_make_response later sends that buffer.
// Dispatch tries the pass-through table first and the native table only when no row there matches.
// Requests on ONVIF_PORT and port 80 share this one context, so the reply of one must be sent
// before the next is parsed. It is made by the first successful onvif_srv_start and kept across
// onvif_srv_stop.
soap *g_soap_for_main;
// Rows are filled from the front and not removed singly, so the first row without a handler marks
// the end of the table.
soap_tag_handle g_soap_tag_handles[SOAP_NATIVE_ROWS];
onvif_passthrough_handle g_onvif_passthrough_handles[SOAP_PASSTHROUGH_ROWS];

namespace {

int g_listen_sock = -1;
// Finds the context that serves a port other than the main ones. While it is null,
// onvif_port_match accepts ONVIF_PORT alone.
onvif_port_soap_fn g_port_soap;

long default_send(int fd, const void *data, size_t len)
{
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and MSG_DONTWAIT makes a full socket
    // buffer return EAGAIN, which onvif_send_tcp_block retries within its limit.
    return static_cast<long>(send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT));
}
onvif_send_fn g_send = default_send;

char *dup_or_null(const char *s) { return s ? strdup(s) : nullptr; }

// Clears the pointer after freeing, so a second call finds nothing to do.
void free_fault(soap *s)
{
    if (!s->fault_data)
        return;
    std::free(s->fault_data->soap_env_value);
    std::free(s->fault_data->soap_env_subcode_1);
    std::free(s->fault_data->soap_env_subcode_2);
    std::free(s->fault_data->soap_env_reason);
    std::free(s->fault_data);
    s->fault_data = nullptr;
}

// Accepts a fault sent by a peer without writing anything; with xml_buf still empty, neither the
// UDP nor the HTTP road sends a reply.
int soap_env_fault_handle(soap *) { return 0; }

int fault_body(onvif_buf *b, void *data) { return soap_out_env_fault(b, static_cast<soap_fault_data *>(data)); }

} // namespace

soap *new_soap(void)
{
    // The zeroed memory matters: onvif_create_buf frees the old b->start before it allocates, so
    // that pointer must be null here.
    soap *s = static_cast<soap *>(std::calloc(1, sizeof(soap)));
    if (!s || onvif_create_buf(&s->xml_buf, ONVIF_BUF_INITIAL) != 0) {
        ONVIF_LOG(3, "[ONVIF]malloc g_soap_for_discv failed");
        std::free(s);
        return nullptr;
    }
    s->socket = -1;
    s->if_index = -1;
    return s;
}

void free_soap(soap *s)
{
    if (!s)
        return;
    free_fault(s);
    onvif_free_buf(&s->xml_buf);
    std::free(s);
}

// Resets a context before a request is parsed. Peer address and interface are cleared too, so
// callers set them afterwards; socket, port, udp and http_context keep their old values until the
// caller overwrites them.
void soap_init(soap *s)
{
    if (!s)
        return;
    s->error = 0;
    s->if_index = -1;
    s->peer_addr = 0;
    s->header_flag = 0;
    s->password_plain = 0;
    std::memset(s->header, 0, sizeof s->header);
    // A record left from the last request would make http_send_onvif_rsp_header answer this one
    // with an error status.
    free_fault(s);
    s->request_tag[0] = '\0';
    s->body_start = s->body_end = nullptr;
    s->probe_types[0] = s->probe_match_rule[0] = s->probe_scopes[0] = '\0';
    // A buffer of the initial size or less is rewound and reused. One that a long reply has grown
    // is replaced by a small one, so the memory is not held between requests; a missing buffer is
    // allocated again here.
    if (s->xml_buf.start && s->xml_buf.end - s->xml_buf.start <= ONVIF_BUF_INITIAL) {
        s->xml_buf.cur = s->xml_buf.start;
        *s->xml_buf.cur = '\0';
    } else {
        onvif_create_buf(&s->xml_buf, ONVIF_BUF_INITIAL);
    }
}

// Replaces any earlier fault with copies of the given strings, so the caller keeps its own. It
// does not touch s->error, which the caller sets, and on failure it leaves no record at all.
int soap_fault(soap *s, const char *value, const char *subcode1, const char *subcode2, const char *reason)
{
    if (!s || !value || !subcode1)
        return -1;
    free_fault(s);
    auto *f = static_cast<soap_fault_data *>(std::calloc(1, sizeof(soap_fault_data)));
    if (!f)
        return -1;
    f->soap_env_value = dup_or_null(value);
    f->soap_env_subcode_1 = dup_or_null(subcode1);
    f->soap_env_subcode_2 = dup_or_null(subcode2);
    f->soap_env_reason = dup_or_null(reason);
    s->fault_data = f;
    // A null copy means lack of memory only where the argument was given; subcode2 and reason may
    // be absent.
    if (!f->soap_env_value || !f->soap_env_subcode_1 || (subcode2 && !f->soap_env_subcode_2) ||
        (reason && !f->soap_env_reason)) {
        free_fault(s);
        return -1;
    }
    return 0;
}

int soap_generate_fault(soap *s)
{
    if (!s || !s->fault_data)
        return -1;
    // Codes below 200 other than SOAP_ERROR_FAULT drop the SOAP header from the fault. The 400 of
    // onvif_auth_fault keeps it.
    if (s->error < 200 && s->error != SOAP_ERROR_FAULT)
        s->header_flag = 0;
    // Writing starts again at the front of xml_buf, so whatever a failing handler had already
    // written is discarded.
    return soap_generate_xml(fault_body, s, s->fault_data);
}

int soap_tag_handle_add(const char *tag, soap_handler handler)
{
    // A tag that does not fit whole is refused, since a shortened one would no longer name the
    // same action.
    if (!tag || !handler || std::strlen(tag) > SOAP_TAG_SIZE - 1) {
        ONVIF_LOG(2, "[ONVIF]soap handle add error, invalid arg.");
        return -1;
    }
    // Takes the first free row and does not look for duplicates; of two rows with the same tag,
    // the earlier one is found first and wins.
    for (soap_tag_handle &row : g_soap_tag_handles) {
        if (!row.handler) {
            std::snprintf(row.tag, sizeof row.tag, "%s", tag);
            row.handler = handler;
            return 0;
        }
    }
    ONVIF_LOG(2, "[ONVIF]soap handle add error, max support %d tags.", SOAP_NATIVE_ROWS);
    return -1;
}

int soap_tag_handle_add_rows(const soap_tag_row *rows, size_t count)
{
    int r = 0;
    // Goes on after a row fails, so the others are still registered; one failure is enough to make
    // the result -1.
    for (size_t i = 0; i < count; i++)
        r |= soap_tag_handle_add(rows[i].tag, rows[i].handler);
    return r;
}

// Empties the whole table, so it has to run before any service adds its rows.
void soap_tag_handle_init(void)
{
    std::memset(g_soap_tag_handles, 0, sizeof g_soap_tag_handles);
    soap_tag_handle_add("SOAP-ENV:Fault", soap_env_fault_handle);
}

int onvif_passthrough_handle_add(const char *tag, onvif_xml_to_json to_json, onvif_json_to_xml to_xml)
{
    if (!tag || !to_json || !to_xml || std::strlen(tag) > SOAP_TAG_SIZE - 1) {
        ONVIF_LOG(2, "[ONVIF]soap handle add error, invalid arg.");
        return -1;
    }
    for (onvif_passthrough_handle &row : g_onvif_passthrough_handles) {
        // A row counts as free while either converter is missing, the same test by which
        // onvif_passthrough_serve finds the end of the table.
        if (!row.xml_to_json || !row.json_to_xml) {
            std::snprintf(row.tag, sizeof row.tag, "%s", tag);
            row.xml_to_json = to_json;
            row.json_to_xml = to_xml;
            return 0;
        }
    }
    ONVIF_LOG(2, "[ONVIF]soap handle add error, max support %d tags.", SOAP_PASSTHROUGH_ROWS);
    return -1;
}

// The services register their rows as they come; none are here yet.
void onvif_passthrough_handle_init(void)
{
    std::memset(g_onvif_passthrough_handles, 0, sizeof g_onvif_passthrough_handles);
}

void soap_handle_register_all(void)
{
    soap_trt_handle_register();
    if (g_onvif_media2)
        soap_tr2_handle_register();
}

// Returns 0 also when the reply is a fault, because that is a complete answer. It fails only when
// there is no tag, no fault could be written, or the UDP send failed.
int soap_serve_request(soap *s)
{
    if (!s || !s->request_tag[0])
        return -1;
    int pr = onvif_passthrough_serve(s);
    bool ok = false;
    // Result 3 means that no pass-through row knows the tag, and only then is the native table
    // searched. Other non-zero results go straight to the fault below.
    if (pr == 0) {
        ok = true;
    } else if (pr == 3) {
        const soap_tag_handle *row = nullptr;
        for (const soap_tag_handle &r : g_soap_tag_handles) {
            if (!r.handler)
                break;
            if (soap_tag_compare(s->request_tag, r.tag)) {
                row = &r;
                break;
            }
        }
        if (row) {
            ok = row->handler(s) == 0;
        } else {
            soap_fault(s, "SOAP-ENV:Receiver", "ter:ActionNotSupported", nullptr, nullptr);
            s->error = SOAP_ERROR_FAULT;
        }
    }
    // A handler that fails is expected to have called soap_fault. Without a record nothing can be
    // written here, and the HTTP road answers with a plain 500.
    if (!ok && soap_generate_fault(s) != 0) {
        ONVIF_LOG(2, "[ONVIF]call %s failed.", "soap_generate_fault(soap)");
        return -1;
    }
    // Datagram replies leave at once, while HTTP replies wait in xml_buf for onvif_make_response.
    if (s->udp == 1 && s->xml_buf.cur > s->xml_buf.start)
        return onvif_send_udp_packet(s->socket, s->peer_addr, s->peer_port, s->xml_buf.start,
                                     static_cast<size_t>(s->xml_buf.cur - s->xml_buf.start));
    return 0;
}

// ---- listener and HTTP glue

int onvif_port_match(uint16_t port)
{
    if (port == ONVIF_PORT)
        return 1;
    // Accepts a port only if a context exists for it, the same lookup onvif_proc_data_srv makes
    // when the request arrives.
    return g_port_soap && g_port_soap(port) ? 1 : 0;
}

void onvif_set_port_soap_fn(onvif_port_soap_fn fn) { g_port_soap = fn; }

int onvif_srv_start(void)
{
    // A second start while the listener is open changes nothing.
    if (g_listen_sock >= 0)
        return 0;
    // The context must exist before the callbacks are installed, or the first request on the port
    // would find none.
    if (!g_soap_for_main && !(g_soap_for_main = new_soap()))
        return -1;
    int sock = -1;
    if (http_create_sock(3, ONVIF_PORT, &sock) < 0 || sock < 0) {
        ONVIF_LOG(3, "[ONVIF]onvif server start failed!");
        free_soap(g_soap_for_main);
        g_soap_for_main = nullptr;
        return -1;
    }
    int sz = 32768;
    // Buffer sizes are only a tuning matter, so a failure is logged and the start goes on.
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz) != 0 ||
        setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz) != 0)
        ONVIF_LOG(2, "[ONVIF]set socket buffer failed.");
    g_listen_sock = sock;
    http_listen_group_set(3, onvif_port_match, nullptr, onvif_proc_data_srv, onvif_make_response);
    // Clients may address the camera by the name the device service reports.
    http_own_name_add(ONVIF_HOSTNAME);
    return 0;
}

void onvif_srv_stop(void)
{
    if (g_listen_sock >= 0)
        http_close_sock(g_listen_sock);
    g_listen_sock = -1;
}

// Reports bad requests through ctx->status and still returns 0; onvif_make_response then leaves
// the reply to http_make_response. Only a null ctx returns -1.
int onvif_proc_data_srv(http_context *ctx)
{
    if (!ctx)
        return -1;
    const char *body = http_body(ctx);
    if (!body || ctx->content_length <= 0) {
        ONVIF_LOG(2, "[ONVIF]http content error.");
        ctx->status = 400;
        return 0;
    }
    if (ctx->status != 200) {
        ONVIF_LOG(2, "[ONVIF]context->code is %d.", ctx->status);
        if (ctx->status == -1)
            ctx->status = 500;
        return 0;
    }
    soap *s = nullptr;
    if (ctx->local_port == ONVIF_PORT || ctx->local_port == 80)
        s = g_soap_for_main;
    else if (g_port_soap)
        s = g_port_soap(ctx->local_port);
    if (!s) {
        ONVIF_LOG(2, "[ONVIF]port not support subscription.");
        ctx->status = 400;
        return 0;
    }
    // Has to come before the assignments below, because it clears peer_addr.
    soap_init(s);
    s->socket = ctx->sock;
    s->port = ctx->local_port;
    s->udp = 0;
    s->http_context = ctx;
    s->peer_addr = ctx->peer.sin_addr.s_addr;
    // Lets onvif_make_response find the context that holds the reply.
    ctx->group_user = s;
    if (soap_xml_parse(s, body, static_cast<size_t>(ctx->content_length)) != 0) {
        ONVIF_LOG(2, "[ONVIF]soap_xml_parse error.");
        ctx->status = 400;
        return 0;
    }
    if (!s->request_tag[0]) {
        ONVIF_LOG(2, "[ONVIF]no request tag.");
        ctx->status = 400;
        return 0;
    }
    if (soap_serve_request(s) != 0) {
        ONVIF_LOG(2, "[ONVIF]soap_serve_request failed.");
        ctx->status = 500;
        return 0;
    }
    return 0;
}

void onvif_make_response(http_context *ctx)
{
    if (!ctx)
        return;
    auto *s = static_cast<soap *>(ctx->group_user);
    // A status other than 200 gets the HTTP server's own reply. SOAP faults arrive here with
    // status 200 and get their real status line from http_send_onvif_rsp_header.
    if (ctx->status != 200 || !s) {
        http_make_response(ctx);
    } else if (s->udp == 0 && s->xml_buf.cur > s->xml_buf.start) {
        onvif_send_http_rsp_packet(s);
    }
    // The context outlives the HTTP exchange, so both links are cut to leave no pointer to a
    // finished one.
    ctx->group_user = nullptr;
    if (s)
        s->http_context = nullptr;
}

void onvif_set_send_fn(onvif_send_fn fn) { g_send = fn ? fn : default_send; }

// Sends what the socket takes in one go and returns that count, which may be less than len. It
// tries 30 times with 20 ms between, about 600 ms in all, then returns 0; a hard error returns the
// negative result at once.
long onvif_send_tcp_block(int fd, const void *data, size_t len)
{
    for (int i = 0; i < 30; i++) {
        long n = g_send(fd, data, len);
        if (n > 0)
            return n;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return n;
        usleep(20000);
    }
    ONVIF_LOG(2, "[ONVIF]tcp send timeout.");
    return 0;
}

int onvif_send_udp_packet(int fd, uint32_t addr, uint16_t port, const void *data, size_t len)
{
    sockaddr_in to{};
    // Address and port are stored as given, so both must already be in network byte order.
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addr;
    to.sin_port = port;
    if (sendto(fd, data, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
        ONVIF_LOG(2, "[ONVIF]send_udp_packet failed.");
        return -1;
    }
    return 0;
}

int http_send_onvif_rsp_header(soap *s)
{
    if (!s)
        return -1;
    const char *status = "HTTP/1.1 200 OK\r\n";
    if (s->fault_data) {
        // A Sender fault, or error 400, blames the client and gives 400; other faults give 500. A
        // request refused by onvif_auth_fault thus gets 400.
        bool sender = s->error == 400 || std::strcmp(s->fault_data->soap_env_value, "SOAP-ENV:Sender") == 0;
        status = sender ? "HTTP/1.1 400 Bad Request\r\n" : "HTTP/1.1 500 Internal Server Error\r\n";
    }
    char head[2048];
    size_t body = static_cast<size_t>(s->xml_buf.cur - s->xml_buf.start);
    int n;
    if (body)
        n = std::snprintf(head, sizeof head,
                          "%sConnection: close\r\nContent-Type: application/soap+xml; charset=utf-8\r\n"
                          "Content-Length: %zu\r\n\r\n",
                          status, body);
    else
        n = std::snprintf(head, sizeof head, "%sConnection: close\r\n\r\n", status);
    return onvif_send_tcp_block(s->socket, head, static_cast<size_t>(n)) > 0 ? 0 : -1;
}

int onvif_send_http_rsp_packet(soap *s)
{
    if (http_send_onvif_rsp_header(s) != 0)
        return -1;
    const char *p = s->xml_buf.start;
    size_t left = static_cast<size_t>(s->xml_buf.cur - s->xml_buf.start);
    while (left > 0) {
        // Pieces of at most 4096 bytes each get their own retry time. A body of 10000 bytes goes
        // out as 4096, 4096 and 1808 if each piece is taken whole; otherwise the next piece starts
        // where the last send stopped.
        long n = onvif_send_tcp_block(s->socket, p, left > 4096 ? 4096 : left);
        if (n < 1)
            return -1;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

// ---- pass-through bridge

int onvif_auth_fault(soap *s)
{
    // Returns -1 so that a handler can end with this call and have the fault written by
    // soap_serve_request.
    soap_fault(s, "SOAP-ENV:Sender", "ter:NotAuthorized", nullptr, "Authority failure");
    s->error = 400;
    return -1;
}

// Returns 0 when the reply is written, 1 without a request, 2 when a matching row failed in one of
// its steps, and 3 when no row matches.
int onvif_passthrough_serve(soap *s)
{
    if (!s || !s->request_tag[0])
        return 1;
    const onvif_passthrough_handle *row = nullptr;
    for (const onvif_passthrough_handle &r : g_onvif_passthrough_handles) {
        if (!r.xml_to_json || !r.json_to_xml)
            return 3;
        if (soap_tag_compare(s->request_tag, r.tag)) {
            row = &r;
            break;
        }
    }
    if (!row)
        return 3;
    json_object *request = nullptr, *answer = nullptr;
    int result = 2;
    if (row->xml_to_json(s, &request) == 0 && request && onvif_ds_request(s, request, &answer) == 0 &&
        row->json_to_xml(s, answer) == 0)
        result = 0;
    // Both objects are released here on success and failure alike, so the converters must not
    // release them; json_object_put accepts null.
    json_object_put(request);
    json_object_put(answer);
    return result;
}

// The caller owns *answer after success. The soap argument goes unused, so the sender must have
// been checked before this call.
int onvif_ds_request(soap *, json_object *request, json_object **answer)
{
    if (!request || !answer)
        return -1;
    *answer = nullptr;
    ds_request req{};
    req.request = request;
    if (ds_parse(&req) != 0) {
        json_object_put(req.answer);
        return -1;
    }
    req.rights = 7;
    ds_handle(&req);
    *answer = req.answer;
    // Success means only that an answer exists; it may still carry an error_code, which
    // onvif_answer_code_fault examines.
    return *answer ? 0 : -1;
}

// Looks up answer[module][section] in an object already parsed, and returns null with a log line
// when either level is missing.
json_object *json_parse(json_object *answer, const char *module, const char *section)
{
    json_object *m = jso_get(answer, module);
    if (!m) {
        ONVIF_LOG(2, "[ONVIF]get %s mod error", module ? module : "");
        return nullptr;
    }
    json_object *sec = jso_get(m, section);
    if (!sec)
        ONVIF_LOG(2, "[ONVIF]get %s subMode error", section ? section : "");
    return sec;
}

int onvif_answer_code_fault(soap *s, json_object *answer)
{
    int64_t code = 0;
    // An answer without a readable error_code is treated as DS_ERR_INTERNAL.
    if (jso_obj_get_int(answer, "error_code", &code) != 0)
        code = DS_ERR_INTERNAL;
    if (code == 0)
        return 0;
    // Unsupported requests and the two ter:Action codes are put down to the Receiver; every other
    // code, unknown ones included, is reported as a bad argument of the Sender.
    if (code == -40106)
        soap_fault(s, "SOAP-ENV:Receiver", "ter:ActionNotSupported", nullptr, nullptr);
    else if (code == -40101 || code == -40109)
        soap_fault(s, "SOAP-ENV:Receiver", "ter:Action", nullptr, nullptr);
    else
        soap_fault(s, "SOAP-ENV:Sender", "ter:InvalidArgVal", nullptr, nullptr);
    s->error = SOAP_ERROR_FAULT;
    return -1;
}
