// Subscriptions and delivery: the subscription records of g_sub_list, the
// one-second delivery pass, the Notify requests of basic subscriptions over
// managed connections, and the pull points with their own ports and their
// waiting PullMessages requests.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/conn/tcp_connection.h"
#include "core/webapi/uhttpd.h"
#include "onvif/onvif.h"
#include "onvif/onvif_events.h"
#include "platform/inet.h"
#include "platform/msg.h"
#include "platform/orva_time.h"

namespace {

// Keeps event subscriptions on g_sub_list and serves them from one sweep, soap_event_timer, which
// frees expired items and passes the others to deliver_basic or deliver_pull. The create calls
// push an item and arm a one-shot timer that the sweep arms again while items remain. Ending a
// subscription only sets its termination_time to 0, and the next sweep unlinks and frees it.
// soap_event_pull_msg answers at once when there is news, or parks the request in the item for a
// later sweep to answer. Cursors and told marks move only after a successful write. g_event_timer
// is -1 while no timer is armed.
int g_event_timer = -1;

onvif_sub_item *item_of(onvif_list *n) { return static_cast<onvif_sub_item *>(n->data); }

// The port alone tells the two kinds apart, so a pull point must not be listed with ONVIF_PORT.
bool is_basic(const onvif_sub_item *it) { return it->port == ONVIF_PORT; }

void timer_cb(void *)
{
    // Cleared before the sweep, because start_timer does nothing while the id is 0 or more and the
    // periodic run would stop here.
    g_event_timer = -1;   // a one-shot timer: gone once it runs
    soap_event_timer(0);
}

void start_timer()
{
    if (g_event_timer < 0)
        g_event_timer = inet_add_timer(timer_cb, nullptr, 1, 1);
}

// Finds the soap of the pull point on this port, or null when none has it. It also serves as the
// test for a taken port when a new pull point looks for one.
soap *port_soap(uint16_t port)
{
    for (onvif_list *n = g_sub_list; n; n = n->next)
        if (!is_basic(item_of(n)) && item_of(n)->port == port)
            return item_of(n)->p_soap;
    return nullptr;
}

// The held context is still the one the request came on (the HTTP server's
// tick frees one whose idle time ran out).
bool waiting_alive(const onvif_sub_item *it)
{
    const http_context *c = it->waiting_ctx;
    return c && c->held && c->state == 0 && c->sock == it->waiting_socket;
}

// Clears the parked request. With release set, the context is let go only if waiting_alive still
// recognises it; otherwise the pointer is just dropped, since the context no longer belongs to
// this wait.
void forget_waiting(onvif_sub_item *it, bool release)
{
    if (release && waiting_alive(it))
        http_context_release(it->waiting_ctx);
    it->waiting_ctx = nullptr;
    it->waiting_socket = -1;
    it->wait_ticks = 0;
}

// Writes the pending answer of a pull point on its waiting connection:
// true when it went out.
bool answer_waiting(onvif_sub_item *it)
{
    if (!waiting_alive(it) || !it->pull_msg_rsp)
        return false;
    // The answer is built in the item's own soap, because the one the request arrived with is not
    // kept. soap_init comes first and the saved request header is copied over it afterwards.
    soap *a = it->p_soap;
    soap_init(a);
    std::memcpy(a->header, it->waiting_header, sizeof a->header);
    a->header_flag = 1;
    std::snprintf(a->header[H_WSA5_ACTION], SOAP_SLOT_SIZE, "%s", ONVIF_PULL_RSP_ACTION);
    a->socket = it->waiting_socket;
    a->port = it->port;
    if (soap_generate_xml(soap_out_tev_pull_msg_rsp, a, it->pull_msg_rsp) != 0 || onvif_send_http_rsp_packet(a) != 0) {
        ONVIF_LOG(2, "[ONVIF]pull message answer on port %d failed.", it->port);
        return false;
    }
    return true;
}

// Replaces the pending answer with a zeroed one, so its message count starts at 0. The item owns
// the result until drop_answer, the next prepare or onvif_sub_item_free; null means out of memory.
TEV_PULL_MSG_RSP *prepare(onvif_sub_item *it)
{
    std::free(it->pull_msg_rsp);
    it->pull_msg_rsp = static_cast<TEV_PULL_MSG_RSP *>(std::calloc(1, sizeof(TEV_PULL_MSG_RSP)));
    if (it->pull_msg_rsp) {
        it->pull_msg_rsp->current_time = orva_time(nullptr);
        it->pull_msg_rsp->termination_time = it->termination_time;
    }
    return it->pull_msg_rsp;
}

void drop_answer(onvif_sub_item *it)
{
    std::free(it->pull_msg_rsp);
    it->pull_msg_rsp = nullptr;
}

// What the pull point has not been told yet: 1 when there is something (the
// last event code's message goes into the pending answer), 0 when none.
int pull_reports(onvif_sub_item *it)
{
    static WSNT_NOTIFY_MESSAGE msgs[ONVIF_EVENT_ROWS];
    int n = onvif_sub_collect(it, 0, msgs, ONVIF_EVENT_ROWS, nullptr, nullptr);
    if (n <= 0)
        return 0;
    if (it->pull_msg_rsp) {
        it->pull_msg_rsp->count = 1;
        // Only the last collected message is sent: with n = 3, msgs[2] is copied and count stays
        // 1.
        it->pull_msg_rsp->message = msgs[n - 1];
    }
    return 1;
}

// A pass over one pull point. Only a waiting request is told anything, and
// only what reaches it counts as told: a pull point with nobody waiting
// keeps what it has not been told for its next request (an end included),
// rather than losing it to a pass that answers nowhere.
void deliver_pull(onvif_sub_item *it, int immediate)
{
    if (!waiting_alive(it)) {
        // Released with false: the context has already moved on, so only the item's own fields are
        // reset.
        if (it->waiting_ctx)
            forget_waiting(it, false);
        drop_answer(it);
        return;
    }
    // The answer prepared when the request was parked is reused; a new one is made only if it is
    // gone.
    if (!it->pull_msg_rsp && !prepare(it))
        return;
    int have = pull_reports(it);
    // An answer goes out when the wait has run down or there is news. A timeout of 2500 ms gives
    // wait_ticks 2: two periodic passes count it to 0 and the third sends an empty answer.
    if (it->wait_ticks <= 0 || have) {
        // Copied again because a renewal may have moved the end time since the answer was
        // prepared.
        it->pull_msg_rsp->termination_time = it->termination_time;
        // Marked as told only if the write succeeded. After a failure the request is still
        // dropped, but the event stays untold for the next one.
        if (answer_waiting(it) && have)
            onvif_pull_told(it, &it->pull_msg_rsp->message);
        drop_answer(it);
        forget_waiting(it, true);
    } else if (!immediate) {
        // Immediate runs don't count down, as they come between the one-second passes and would
        // shorten the wait.
        it->wait_ticks--;
    }
}

// ---- basic subscriptions: the Notify request

int conn_connected(tcp_connection *) { return 0; }
int conn_failed(tcp_connection *) { return 0; }
int conn_readable(tcp_connection *c)
{
    // Whatever the consumer answers is read and dropped.
    char buf[1024];
    int n;
    while ((n = ztssl_conn_recv_once(c, buf, sizeof buf)) > 0) {
    }
    // Zero closes the connection; a negative result leaves it as it is.
    if (n == 0)
        ztssl_conn_close(c);
    return 0;
}

// Sends len bytes in pieces of at most 4096 and moves on by what was accepted: 10000 bytes go as
// 4096, 4096 and 1808 if each piece is taken whole. A result of 0 or less fails the whole send,
// even after part of it went out.
int send_all(tcp_connection *c, const char *p, size_t len)
{
    while (len > 0) {
        int chunk = static_cast<int>(len > 4096 ? 4096 : len);
        int n = ztssl_conn_send(c, p, chunk);
        if (n <= 0)
            return -1;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// One step of the Notify exchange for a basic subscription. The request is rebuilt from freshly
// collected messages on each pass, and the connection state decides whether it is sent, a
// connection is started or the pass just waits. With nothing to report, the connection isn't
// touched.
void deliver_basic(onvif_sub_item *it)
{
    WSNT_NOTIFY_MESSAGE msgs[ONVIF_NOTIFY_MSG_MAX];
    int falses[ONVIF_EVENT_ROWS], nf = 0;
    int n = onvif_sub_collect(it, 1, msgs, ONVIF_NOTIFY_MSG_MAX, falses, &nf);
    if (n <= 0)
        return;
    char ip[32];
    if (onvif_get_ip_str(ip, sizeof ip) != 0) {
        ONVIF_LOG(2, "[ONVIF]call %s failed.", "onvif_get_ip_str(ip_str, LEN_IP)");
        return;
    }
    for (int i = 0; i < n; i++) {
        // The reference has the same /event-id_port form as the path that
        // soap_event_create_basic_notify_node stores.
        std::snprintf(msgs[i].subscription_ref, sizeof msgs[i].subscription_ref, "http://%s:%d/event-%d_%d", ip,
                      ONVIF_PORT, it->id, it->port);
        std::snprintf(msgs[i].producer_ref, sizeof msgs[i].producer_ref, "http://%s:5656/event", ip);
    }
    soap *s = it->p_soap;
    soap_init(s);
    s->header_flag = 1;
    std::snprintf(s->header[H_WSA5_TO], SOAP_SLOT_SIZE, "%s", it->consumer);
    std::snprintf(s->header[H_WSA5_ACTION], SOAP_SLOT_SIZE, "%s", ONVIF_NOTIFY_ACTION);
    onvif_notify_body body{n, msgs};
    if (soap_generate_xml(soap_out_tev_notify, s, &body) != 0)
        return;
    onvif_endpoint ep{};
    if (onvif_parse_endpoint(it->consumer, &ep) != 0)
        return;
    // The connection object is created once and kept in the item; later passes restart it instead
    // of making another.
    if (!it->conn) {
        it->conn = tcp_connection_new(ep.host, ep.port, 0, nullptr, conn_connected, conn_readable, conn_failed, it);
        if (!it->conn)
            return;
        it->sent = 0;
    }
    switch (it->conn->state) {
    case TCP_CONN_TCP_CONNECTED:
        if (!it->sent) {
            size_t blen = static_cast<size_t>(s->xml_buf.cur - s->xml_buf.start);
            char head[2048];
            int hl = onvif_notify_request_head(&ep, blen, head, sizeof head);
            if (hl < 0 || send_all(it->conn, head, static_cast<size_t>(hl)) != 0 ||
                send_all(it->conn, s->xml_buf.start, blen) != 0) {
                // sent is still 0 and the cursor has not moved, so a later pass collects again and
                // sends the whole request from its first byte.
                tcp_connection_start(it->conn);
                return;
            }
            it->sent = 1;
            // The cursor and the reported marks change only here, after head and body have both
            // gone out. Moving them earlier would lose events whenever a send fails.
            it->cursor = it->next_cursor;
            for (int i = 0; i < nf; i++)
                it->reported[falses[i]] = 0;
        } else {
            // This connection has already carried a request, which announced Connection: close. It
            // is started anew, and the news goes out on a later pass.
            it->sent = 0;
            tcp_connection_start(it->conn);
        }
        break;
    case TCP_CONN_DNS_QUERY:
    // Still connecting: nothing is recorded, so the same news is collected again next time.
    case TCP_CONN_TCP_CONNECTING:
        break;
    default:
        it->sent = 0;
        tcp_connection_start(it->conn);
        break;
    }
}

void add_item(onvif_sub_item *it)
{
    onvif_list_push(&g_sub_list, it);
    start_timer();
}

} // namespace

// Builds the request head in pieces and returns its length without the terminating zero, or -1 if
// it doesn't fit. snprintf returns the length it wanted to write, so a running total of size or
// more means the text was cut.
extern "C" int onvif_notify_request_head(const onvif_endpoint *ep, size_t body_len, char *out, size_t size)
{
    if (!ep || !out)
        return -1;
    // A path without a leading slash gets one: "event" becomes "POST /event HTTP/1.1".
    int n = std::snprintf(out, size, ep->path[0] == '/' ? "POST %s HTTP/1.1\r\n" : "POST /%s HTTP/1.1\r\n", ep->path);
    if (n < 0 || static_cast<size_t>(n) >= size)
        return -1;
    int m = std::snprintf(out + n, size - static_cast<size_t>(n), "Host: %s:%d\r\nConnection: close\r\n", ep->host,
                          ep->port);
    // n grows inside the test, so the next piece starts right after this one.
    if (m < 0 || static_cast<size_t>(n += m) >= size)
        return -1;
    if (body_len) {
        m = std::snprintf(out + n, size - static_cast<size_t>(n),
                          "Content-Type: application/soap+xml; charset=utf-8; action=\"%s\"\r\nContent-Length: %zu\r\n",
                          ONVIF_NOTIFY_ACTION, body_len);
        if (m < 0 || static_cast<size_t>(n += m) >= size)
            return -1;
    }
    m = std::snprintf(out + n, size - static_cast<size_t>(n), "SOAPAction: \"%s\"\r\n\r\n", ONVIF_NOTIFY_ACTION);
    if (m < 0 || static_cast<size_t>(n += m) >= size)
        return -1;
    return n;
}

// Returns 0 for an address that parses, has a host and contains no blank or control byte. The
// address ends up in the Host line and request line of the Notify, where a space or line break
// would split the head.
extern "C" int onvif_consumer_check(const char *address)
{
    onvif_endpoint ep{};
    if (!address || !address[0] || onvif_parse_endpoint(address, &ep) != 0 || !ep.host[0])
        return -1;
    for (const char *p = address; *p; p++) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // fail the test below.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c == 0x7f)
            return -1;
    }
    return 0;
}

// Creates an item that is not yet on the list; the caller holds it until a create call pushes it.
// Consumer and path may be null and are cut to their fields.
extern "C" onvif_sub_item *onvif_sub_item_new(uint16_t port, int64_t termination_time, int topic, const char *consumer,
                                              const char *path, uint32_t peer)
{
    auto *it = static_cast<onvif_sub_item *>(std::calloc(1, sizeof(onvif_sub_item)));
    if (!it)
        return nullptr;
    if (!(it->p_soap = new_soap())) {
        std::free(it);
        return nullptr;
    }
    // calloc leaves zeros, but 0 is a valid descriptor, so unused sockets need -1.
    it->listener = -1;
    it->waiting_socket = -1;
    it->id = -1;
    it->port = port;
    it->termination_time = termination_time;
    it->topic = topic;
    it->peer = peer;
    if (consumer)
        std::snprintf(it->consumer, sizeof it->consumer, "%s", consumer);
    if (path)
        std::snprintf(it->path, sizeof it->path, "%s", path);
    return it;
}

// Frees the item and what it owns, including a request still waiting. It does not unlink, so the
// caller must take the list node out first.
extern "C" void onvif_sub_item_free(onvif_sub_item *it)
{
    if (!it)
        return;
    if (it->conn)
        ztssl_conn_free(it->conn);
    if (it->listener >= 0)
        http_close_sock(it->listener);
    forget_waiting(it, true);
    std::free(it->pull_msg_rsp);
    free_soap(it->p_soap);
    std::free(it);
}

// Returns the smallest id from 1 up that no basic subscription uses: with 1, 2 and 4 taken it
// gives 3. Pull points are skipped, as their id comes from http_create_sock.
extern "C" int onvif_sub_id_new(const onvif_list *list)
{
    for (int id = 1;; id++) {
        bool used = false;
        for (const onvif_list *n = list; n && !used; n = n->next)
            used = is_basic(static_cast<const onvif_sub_item *>(n->data)) &&
                   static_cast<const onvif_sub_item *>(n->data)->id == id;
        if (!used)
            return id;
    }
}

// With ONVIF_PORT the id selects a basic subscription; with another port the id is ignored and the
// port selects the pull point. An ended item can still be found until the sweep removes it.
extern "C" onvif_sub_item *onvif_sub_find(int id, int port)
{
    for (onvif_list *n = g_sub_list; n; n = n->next) {
        onvif_sub_item *it = item_of(n);
        if (port == ONVIF_PORT ? is_basic(it) && it->id == id : !is_basic(it) && it->port == port)
            return it;
    }
    return nullptr;
}

extern "C" void onvif_sub_clear(void)
{
    while (g_sub_list) {
        onvif_list *n = g_sub_list;
        g_sub_list = n->next;
        onvif_sub_item_free(item_of(n));
        std::free(n);
    }
    if (g_event_timer >= 0)
        inet_del_timer(g_event_timer);
    // Reset so that the next add_item arms a timer again.
    g_event_timer = -1;
}

// The sweep over all subscriptions. A nonzero immediate delivers at once without counting waits
// down or arming the timer, which leaves the periodic run's rhythm alone.
extern "C" void soap_event_timer(int immediate)
{
    if (!g_sub_list)
        return;   // the periodic run is not armed again
    onvif_set_port_soap_fn(port_soap);
    int64_t now = orva_time(nullptr);
    // link points at the pointer leading to the current node, so the head and inner nodes are
    // removed the same way. After a removal link stays put, as it already refers to the next node.
    onvif_list **link = &g_sub_list;
    while (*link) {
        onvif_list *n = *link;
        onvif_sub_item *it = item_of(n);
        // An item lives through the second equal to its end time. One ended with 0 is removed here
        // before any further delivery.
        if (now > it->termination_time) {
            *link = n->next;
            onvif_sub_item_free(it);
            std::free(n);
            continue;
        }
        if (is_basic(it))
            deliver_basic(it);
        else
            deliver_pull(it, immediate);
        link = &n->next;
    }
    if (!immediate && g_sub_list)
        start_timer();
}

extern "C" int soap_event_create_basic_notify_node(onvif_sub_item *item)
{
    if (!item)
        return -1;
    item->id = onvif_sub_id_new(g_sub_list);
    std::snprintf(item->path, sizeof item->path, "/event-%d_%d", item->id, ONVIF_PORT);
    // A client keeps one basic subscription: its earlier ones end.
    for (onvif_list *n = g_sub_list; n; n = n->next)
        if (is_basic(item_of(n)) && item_of(n)->peer == item->peer)
            item_of(n)->termination_time = 0;
    // Pushed after the loop above; the new item has the same peer and would otherwise end itself.
    add_item(item);
    return 0;
}

// Gives the item the first free port of the pull range, a listener and a path, then lists it.
// Returns the port, or -1 with the item not listed.
extern "C" int soap_event_create_pull_point_manager(onvif_sub_item *item)
{
    if (!item)
        return -1;
    onvif_set_port_soap_fn(port_soap);
    int port = -1;
    for (int p = ONVIF_PULL_PORT_FIRST; p <= ONVIF_PULL_PORT_LAST && port < 0; p++) {
        // A port stays taken until its pull point is swept, even if that one has already ended.
        if (port_soap(static_cast<uint16_t>(p)))
            continue;
        int sock = -1;
        int id = http_create_sock(3, static_cast<uint16_t>(p), &sock);
        if (id < 0 || sock < 0) {
            ONVIF_LOG(1, "[ONVIF]Bind port(%d) failed.", p);
            continue;
        }
        int sz = 32768;
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
        setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
        item->listener = sock;
        item->id = id;
        port = p;
    }
    if (port < 0) {
        ONVIF_LOG(2, "[ONVIF]Http_onvif_group_listen_port failed");
        return -1;
    }
    item->port = static_cast<uint16_t>(port);
    std::snprintf(item->path, sizeof item->path, "/event-%d_%d", port, port);
    for (onvif_list *n = g_sub_list; n; n = n->next) {
        onvif_sub_item *o = item_of(n);
        // Only an earlier pull point with the same peer and the same topic ends; one client can
        // hold several for different topics.
        if (!is_basic(o) && o->peer == item->peer && o->topic == item->topic)
            o->termination_time = 0;
    }
    add_item(item);
    return port;
}

namespace {
int renew(onvif_sub_item *it, int64_t termination_time)
{
    // An item past its end, or ended with 0, can't be revived even if the sweep has not removed it
    // yet.
    if (!it || orva_time(nullptr) > it->termination_time)
        return -1;
    it->termination_time = termination_time;
    return 0;
}
int unsubscribe(onvif_sub_item *it, int key)
{
    if (!it) {
        ONVIF_LOG(1, "[ONVIF]resource unknown:%d", key);
        return 0;
    }
    // The item is only marked, so it and its soap stay valid for the request being handled until a
    // sweep frees them. An unknown key also returns 0.
    it->termination_time = 0;
    return 0;
}
} // namespace

extern "C" int soap_event_renew_basic_notify(soap *, int64_t termination_time, int id)
{
    return renew(onvif_sub_find(id, ONVIF_PORT), termination_time);
}

extern "C" int soap_event_renew_pull_point(soap *, int64_t termination_time, int port)
{
    // ONVIF_PORT is refused here, since the lookup would otherwise search the basic subscriptions
    // for id 0.
    return port == ONVIF_PORT ? -1 : renew(onvif_sub_find(0, port), termination_time);
}

extern "C" int soap_event_unsubscribe_basic_notify(soap *, int id)
{
    return unsubscribe(onvif_sub_find(id, ONVIF_PORT), id);
}

extern "C" int soap_event_unsubscribe_pull_point(soap *, int port)
{
    return unsubscribe(port == ONVIF_PORT ? nullptr : onvif_sub_find(0, port), port);
}

// Returns 0 when the answer is already written into s, 1 when the request is parked for the sweep
// to answer, and -1 on failure.
extern "C" int soap_event_pull_msg(soap *s, int64_t timeout_ms)
{
    if (!s)
        return -1;
    onvif_sub_item *it = nullptr;
    for (onvif_list *n = g_sub_list; n && !it; n = n->next) {
        onvif_sub_item *o = item_of(n);
        if (!is_basic(o) && (o->port == s->port || o->p_soap == s))
            it = o;
    }
    // A request on the general port names no pull point by its port, so the first one on the list
    // takes it.
    if (!it && (s->port == ONVIF_PORT || s->port == 80))
        for (onvif_list *n = g_sub_list; n && !it; n = n->next)
            if (!is_basic(item_of(n)))
                it = item_of(n);
    if (!it) {
        ONVIF_LOG(2, "[ONVIF]no PullPointSubscription node!");
        return -1;
    }
    // A newer request replaces one that still waits.
    forget_waiting(it, true);
    if (!prepare(it))
        return -1;
    s->header_flag = 1;
    std::snprintf(s->header[H_WSA5_ACTION], SOAP_SLOT_SIZE, "%s", ONVIF_PULL_RSP_ACTION);
    if (pull_reports(it)) {
        int r = soap_generate_xml(soap_out_tev_pull_msg_rsp, s, it->pull_msg_rsp);
        // Told only if the XML was built; otherwise the event remains for the next request.
        if (r == 0)
            onvif_pull_told(it, &it->pull_msg_rsp->message);
        drop_answer(it);
        return r == 0 ? 0 : -1;
    }
    // Whole seconds only, limited to 0 through ONVIF_PULL_WAIT_MAX: 2500 ms gives 2, and 500 ms
    // gives 0, which the next pass answers.
    int64_t secs = timeout_ms / 1000;
    if (secs < 0)
        secs = 0;
    if (secs > ONVIF_PULL_WAIT_MAX)
        secs = ONVIF_PULL_WAIT_MAX;
    // Without a connection context there is nothing to hold, so the request can't wait.
    if (!s->http_context) {
        std::free(it->pull_msg_rsp);
        it->pull_msg_rsp = nullptr;
        return -1;
    }
    it->wait_ticks = static_cast<int32_t>(secs);
    it->waiting_socket = s->socket;
    it->waiting_ctx = s->http_context;
    // Saved because the later answer is built in the item's soap after s has finished with this
    // request.
    std::memcpy(it->waiting_header, s->header, sizeof it->waiting_header);
    // The connection outlives the wait by a margin: the pass answers first.
    http_context_hold(s->http_context, static_cast<int>(secs) + 5);
    return 1;
}
