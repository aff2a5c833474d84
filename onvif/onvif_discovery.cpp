// WS-Discovery: the UDP socket on port 3702 in group 239.255.255.250, the
// "Probe" row that answers with a ProbeMatch, and the Hello at start.
//
// On a PC the socket, its membership and the Hello exist only under the
// network-namespace opt-in (platform/netsafe.h): without it discovery starts
// as a no-op and nothing is sent onto the host's network.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "onvif/onvif.h"
#include "onvif/soap.h"
#include "platform/inet.h"
#include "platform/msg.h"
#include "platform/netsafe.h"
#include "platform/orva_time.h"
#include "platform/rate_limit.h"
#include "platform/utils.h"

namespace {

// Answers discovery requests over UDP and announces the device with a Hello. onvif_discv_start
// binds the socket and hands it to the event loop, whose callback leads to onvif_discover_handle;
// that receives one datagram, drops what must not be answered, and passes the rest to
// soap_serve_request. soap_wsdd_handle_register has to tie the Probe tag to soap_wsdd_probe_handle
// for the matching to happen. Replies and the Hello share one soap object and one set of child
// elements, so both describe the device alike. A Hello needs a started socket.
soap *g_soap_for_discv;
// -1 means closed; onvif_discv_close relies on this to be callable twice.
int g_discv_sock = -1;
// Holds one datagram at a time. The receive is limited to 4095 bytes so that the terminating NUL
// still fits.
char g_recv_buf[4096];

// Compared byte for byte with the raw body, so the prefix, the quotes and the empty content all
// have to agree. It covers a Scopes element that names a rule but carries no scope text.
const char k_no_rule_scopes[] = "<d:Scopes MatchBy=\"http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc3986\"></d:Scopes>";

void discover_cb(int fd, void *) { onvif_discover_handle(fd); }

// ---- unicast Probes: duplicates and rate
//
// A unicast Probe's source can be forged, and its answer is five times its
// size: answered without limit, the camera reflects and amplifies traffic
// towards any address. SOAP-over-UDP repeats a message with its MessageID,
// so a MessageID already answered is a repeat (or a replay); and one source
// gets a few answers a second. Event-loop thread only.

struct SeenProbe {
    // An empty text marks a free slot, so messages without an id are not stored here.
    char id[SOAP_SLOT_SIZE];
    uint64_t at_ms;
};
struct ProbeSource {
    uint32_t addr;
    orva_rate rate;
    // Zero marks a free entry; otherwise it is the time of the last Probe that reached the rate
    // check, which decides who is replaced first.
    uint64_t used_ms;
};
SeenProbe g_seen[ONVIF_PROBE_IDS];
ProbeSource g_sources[ONVIF_PROBE_SOURCES];

// The age is an unsigned difference: an entry from 200 ms ago gives 200, while a stored time later
// than now would wrap to a huge age and count as expired.
bool seen_recently(const char *id, uint64_t now)
{
    for (const SeenProbe &p : g_seen) {
        if (p.id[0] && now - p.at_ms < ONVIF_PROBE_REPEAT_MS && std::strcmp(p.id, id) == 0)
            return true;
    }
    return false;
}

// Takes the first free or expired slot; when all are still fresh, the scan ends with the oldest
// one in hand and overwrites it. The id must fit SOAP_SLOT_SIZE with its NUL, because a shortened
// copy would no longer equal the full id in seen_recently.
void remember(const char *id, uint64_t now)
{
    SeenProbe *slot = &g_seen[0];
    for (SeenProbe &p : g_seen) {
        if (!p.id[0] || now - p.at_ms >= ONVIF_PROBE_REPEAT_MS) {
            slot = &p;
            break;
        }
        if (p.at_ms < slot->at_ms)
            slot = &p;
    }
    std::snprintf(slot->id, sizeof slot->id, "%s", id);
    slot->at_ms = now;
}

// Finds the entry for an address, or makes one. The scan can't stop at a free entry, since the
// address may sit further on. With no match it reuses a free entry, else the least recently used
// one, and the new owner starts with a zeroed rate state.
ProbeSource *source_of(uint32_t addr, uint64_t now)
{
    ProbeSource *spare = &g_sources[0];
    for (ProbeSource &s : g_sources) {
        if (s.used_ms && s.addr == addr)
            return &s;
        if (!s.used_ms || (spare->used_ms && s.used_ms < spare->used_ms))
            spare = &s;
    }
    *spare = ProbeSource{addr, orva_rate{}, now};
    return spare;
}

struct MatchData {
    char address[64];
    char xaddrs[96];
};

// Writes the children shared by ProbeMatch and Hello, in the order the WS-Discovery schema gives
// them: endpoint, types, scopes, addresses, version. A failed write ends it at once with -1,
// leaving a partial element in the buffer.
int write_match_children(onvif_buf *b, const MatchData *d)
{
    if (soap_out_wsa_endpoint_reference(b, "wsa:EndpointReference", d->address) != 0 ||
        soap_element(b, "wsdd:Types", "tdn:NetworkVideoTransmitter", nullptr) != 0)
        return -1;
    // Scopes: the fixed ones, then the clients', one blank between.
    if (soap_element_begin_out(b, "wsdd:Scopes", nullptr) != 0)
        return -1;
    bool first = true;
    for (const char *sc : onvif_scope_table) {
        if ((!first && onvif_buf_append_string(b, " ", 1) != 0) || onvif_buf_append_escaped(b, sc) != 0)
            return -1;
        first = false;
    }
    // Every client scope gets a leading blank without a check of the first flag, which relies on
    // the fixed table having at least one entry. The text is escaped because a configured scope
    // may hold characters that are special in XML.
    for (const onvif_list *n = onvif_config_scope_list; n; n = n->next) {
        if (onvif_buf_append_string(b, " ", 1) != 0 || onvif_buf_append_escaped(b, static_cast<const char *>(n->data)) != 0)
            return -1;
    }
    return soap_element_end_out(b, "wsdd:Scopes") != 0 || soap_element(b, "wsdd:XAddrs", d->xaddrs, nullptr) != 0 ||
                   soap_element(b, "wsdd:MetadataVersion", "1", nullptr) != 0
               ? -1
               : 0;
}

int soap_out_wsdd_probe_matches(onvif_buf *b, void *data)
{
    const MatchData *d = static_cast<const MatchData *>(data);
    return soap_element_begin_out(b, "wsdd:ProbeMatches", nullptr) != 0 ||
                   soap_element_begin_out(b, "wsdd:ProbeMatch", nullptr) != 0 || write_match_children(b, d) != 0 ||
                   soap_element_end_out(b, "wsdd:ProbeMatch") != 0 || soap_element_end_out(b, "wsdd:ProbeMatches") != 0
               ? -1
               : 0;
}

int soap_out_wsdd_hello_type(onvif_buf *b, void *data)
{
    const MatchData *d = static_cast<const MatchData *>(data);
    return soap_element_begin_out(b, "wsdd:Hello", nullptr) != 0 || write_match_children(b, d) != 0 ||
                   soap_element_end_out(b, "wsdd:Hello") != 0
               ? -1
               : 0;
}

// Fills what both messages need and fails when the IP text or the endpoint address can't be had,
// so neither message goes out with an empty address. The URL fits: 7 characters of scheme, at most
// 31 of IP, a colon, up to 5 port digits and 21 of path make 65 of 96.
int match_data(MatchData *d)
{
    char ip[32];
    if (onvif_get_ip_str(ip, sizeof ip) != 0 || onvif_endpoint_address(d->address, sizeof d->address) != 0)
        return -1;
    std::snprintf(d->xaddrs, sizeof d->xaddrs, "http://%s:%d/onvif/device_service", ip, ONVIF_PORT);
    return 0;
}

// Prepares the fault reply and returns -1. Setting s->error is what separates this result from the
// handler's plain -1 for a scope that does not match. The addressing slots are rewritten only if
// the request brought a header.
int probe_fault(soap *s)
{
    if (s->header_flag) {
        std::snprintf(s->header[H_WSA_ACTION], SOAP_SLOT_SIZE, "%s",
                      "http://schemas.xmlsoap.org/ws/2005/04/discovery/fault");
        std::snprintf(s->header[H_WSA_TO], SOAP_SLOT_SIZE, "%s",
                      "http://schemas.xmlsoap.org/ws/2005/04/addressing/role/anonymous");
    }
    soap_fault(s, "SOAP-ENV:Sender", "wsdd:MatchingRuleNotSupported", nullptr,
               "the matching rule specified is not supported");
    s->error = SOAP_ERROR_FAULT;
    return -1;
}

// Collects Types, Scopes and MatchBy texts of the body's start tags.
int read_probe(soap *s)
{
    const char *cur = s->body_start;
    size_t len = static_cast<size_t>(s->body_end - s->body_start);
    char tag[SOAP_TAG_SIZE];
    for (;;) {
        int end = soap_get_tag(s->body_start, len, &cur, tag, sizeof tag);
        if (end < 0 || !tag[0])
            return 0;
        if (tag[0] == '/')
            continue;
        char *slot = nullptr;
        size_t size = 0;
        if (soap_tag_compare(tag, "Types")) {
            slot = s->probe_types, size = sizeof s->probe_types;
        } else if (soap_tag_compare(tag, "Scopes")) {
            slot = s->probe_scopes, size = sizeof s->probe_scopes;
        } else if (soap_tag_compare(tag, "MatchBy")) {
            slot = s->probe_match_rule, size = sizeof s->probe_match_rule;
        }
        if (slot && soap_parse_element_value(s->body_start, len, &cur, end, slot, size) != 0)
            return -1;
    }
}

// Compares the whole text, prefix included, so a Types value listing two names equals none of the
// single names.
bool types_are(const char *types, std::initializer_list<const char *> names)
{
    for (const char *n : names)
        if (std::strcmp(types, n) == 0)
            return true;
    return false;
}

} // namespace

// Decides whether a Probe may be answered: 1 for yes, 0 for drop. Multicast Probes pass without
// being recorded. For unicast the repeat check comes before the rate check, so a repeat does not
// use up its source's allowance. now_ms has to come from one steady millisecond clock, as the
// stored times are compared with it.
extern "C" int onvif_probe_admit(const char *message_id, uint32_t source, int unicast, uint64_t now_ms)
{
    if (!unicast)
        return 1;
    const char *id = message_id ? message_id : "";
    if (id[0] && seen_recently(id, now_ms))
        return 0;
    ProbeSource *src = source_of(source, now_ms);
    // Updated even if the rate check then refuses, so that a busy source stays recent and is not
    // the first to lose its entry and its rate state.
    src->used_ms = now_ms;
    // The last argument is the spacing in milliseconds: 4 a second would give 1000 / 4 = 250.
    // ONVIF_PROBE_PER_SECOND must lie between 1 and 1000, or the division fails or yields 0.
    if (!orva_rate_take(&src->rate, now_ms, ONVIF_PROBE_BURST, 1000 / ONVIF_PROBE_PER_SECOND))
        return 0;
    // Remembered only after the rate check has passed. Otherwise a Probe dropped for its rate
    // would be taken for an answered one when the client repeats it.
    if (id[0])
        remember(id, now_ms);
    return 1;
}

// All-zero tables are the empty state: no id text and a used_ms of 0 both mean free.
extern "C" void onvif_probe_admit_reset(void)
{
    std::memset(g_seen, 0, sizeof g_seen);
    std::memset(g_sources, 0, sizeof g_sources);
}

extern "C" int onvif_endpoint_address(char *out, size_t size)
{
    char mac[16];
    if (!out || onvif_get_mac_str(mac, sizeof mac, 0) != 0)
        return -1;
    // The length test turns a shortened address into a failure; a cut address would identify a
    // different endpoint.
    int n = std::snprintf(out, size, "%s%s", ONVIF_ENDPOINT_PREFIX, mac);
    return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

// True if the probe's scope equals a device scope or is a leading part of it that ends at a slash.
// A probe ending in "/type" matches a device scope ending in "/type/video", but not one ending in
// "/types". The comparison is case sensitive.
extern "C" int onvif_scope_matches(const char *probe)
{
    size_t n = std::strlen(probe);
    auto one = [&](const char *dev) {
        // dev[n] is read only after n characters have compared equal, so it lies within the string
        // or on its NUL.
        return std::strncmp(dev, probe, n) == 0 && (dev[n] == '\0' || dev[n] == '/');
    };
    for (const char *sc : onvif_scope_table)
        if (one(sc))
            return 1;
    for (const onvif_list *l = onvif_config_scope_list; l; l = l->next)
        if (one(static_cast<const char *>(l->data)))
            return 1;
    return 0;
}

// Filters the Probe step by step and writes ProbeMatches if it passes. Returning 0 without writing
// is a deliberate silence, used for non-discoverable mode and for recorder searches; -1 means a
// mismatch or an error, with s->error set when a fault is to be told.
extern "C" int soap_wsdd_probe_handle(soap *s)
{
    if (onvif_get_dis_mode()) {
        ONVIF_LOG(1, "[ONVIF]discover mode is non-discoverable.");
        return 0;
    }
    if (!s->body_start || !s->body_end || s->body_end <= s->body_start) {
        ONVIF_LOG(2, "[ONVIF]soap request content is NULL.");
        return -1;
    }
    size_t len = static_cast<size_t>(s->body_end - s->body_start);
    // Searched in the raw body because the parsed scope text can't show an element that is present
    // but empty. The minus 1 leaves the literal's NUL out of the search.
    bool no_rule_scopes = memmem(s->body_start, len, k_no_rule_scopes, sizeof k_no_rule_scopes - 1) != nullptr;
    if (read_probe(s) != 0)
        return -1;
    const char *types = s->probe_types;
    if (types_are(types, {"dn:NetworkVideoRecorder", "tdn:NetworkVideoRecorder"}))
        return 0;
    if (!types[0] || types_are(types, {"tds:Device", "tdn:NetworkVideoTransmitter", "dn:NetworkVideoTransmitter"})) {
        char ifname[16] = "";
        // Other modules are told who is searching, except when the Probe came in on wlan1. If the
        // interface is unknown or its name can't be read, the message is still sent. This happens
        // before the scope checks, so a Probe refused below has been reported too.
        if (s->if_index < 0 || onvif_get_ifname_by_index(s->if_index, ifname, sizeof ifname) != 0 ||
            std::strcmp(ifname, "wlan1") != 0)
            msg_send(MSG_ONVIF_PROBE_SEEN, &s->peer_addr, sizeof s->peer_addr);
    }
    if (s->probe_scopes[0]) {
        if (s->probe_match_rule[0])
            return probe_fault(s);
        bool any = false;
        // strtok_r writes NULs into its input, so it works on a copy and leaves probe_scopes
        // intact. One matching scope in the blank-separated list is enough.
        char scopes[sizeof s->probe_scopes];
        std::snprintf(scopes, sizeof scopes, "%s", s->probe_scopes);
        for (char *save = nullptr, *t = strtok_r(scopes, " ", &save); t; t = strtok_r(nullptr, " ", &save)) {
            if (onvif_scope_matches(t)) {
                any = true;
                break;
            }
        }
        if (!any)
            return -1;
    }
    if (no_rule_scopes)
        return probe_fault(s);
    MatchData d{};
    if (match_data(&d) != 0)
        return -1;
    // The client pairs a reply with its Probe through RelatesTo, so it takes the request's
    // MessageID unless it is already filled.
    if (!s->header[H_WSA_RELATES_TO][0])
        std::snprintf(s->header[H_WSA_RELATES_TO], SOAP_SLOT_SIZE, "%s", s->header[H_WSA_MSG_ID]);
    // Builds the reply action from the request's own: an action ending in "/Probe" becomes one
    // ending in "/ProbeMatches". The append is limited to the room left in the slot.
    if (s->header[H_WSA_ACTION][0]) {
        size_t a = std::strlen(s->header[H_WSA_ACTION]);
        std::snprintf(s->header[H_WSA_ACTION] + a, SOAP_SLOT_SIZE - a, "%s", "Matches");
    }
    return soap_generate_xml(soap_out_wsdd_probe_matches, s, &d);
}

extern "C" int soap_wsdd_handle_register(void) { return soap_tag_handle_add("Probe", soap_wsdd_probe_handle); }

// Returns 0 both when started and when discovery is switched off. Failing socket options are
// logged and tolerated; a missing soap object, bind or event-loop entry ends the start with -1.
// The socket global is overwritten, so close a running discovery before starting again.
extern "C" int onvif_discv_start(void)
{
    if (!orva_netns_enabled()) {
        ONVIF_LOG(2, "[ONVIF]discovery off: no network-namespace opt-in");
        return 0;
    }
    msg_push_log(4, __func__, __LINE__, "[ONVIF]Onvif discovery start");
    if (!g_soap_for_discv && !(g_soap_for_discv = new_soap())) {
        ONVIF_LOG(3, "[ONVIF]Malloc g_soap_for_discv failed");
        return -1;
    }
    int fd = sock_create_udp_bound(ONVIF_DISCV_PORT);
    if (fd < 0) {
        ONVIF_LOG(3, "[ONVIF]Sock_create_udp failed");
        return -1;
    }
    if (sock_non_block(fd) != 0)
        ONVIF_LOG(2, "[ONVIF]Sock_non_block fail with errno:%d", errno);
    int on = 1, buf = 32768;
    // Supplies the destination address and interface of a datagram. Without it
    // onvif_discover_handle sees no multicast mark and puts every Probe through the unicast
    // limits.
    if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
        ONVIF_LOG(2, "[ONVIF]setsockopt IP_PKTINFO failed.");
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    if (sock_mcast_ttl(fd, 4) != 0)
        ONVIF_LOG(2, "[ONVIF]setsockopt IP_MULTICAST_TTL fail with errno:%d", errno);
    if (sock_mcast_group(fd, ONVIF_DISCV_GROUP, htonl(INADDR_ANY)) != 0)
        ONVIF_LOG(2, "[ONVIF]setsockopt IP_ADD_MEMBERSHIP fail with errno:%d", errno);
    if (sock_mcast_if(fd, htonl(INADDR_ANY)) != 0)
        ONVIF_LOG(2, "[ONVIF]setsockopt IP_MULTICAST_IF fail with errno:%d", errno);
    if (inet_add_socket(fd, discover_cb, nullptr, 0) < 0) {
        ONVIF_LOG(3, "[ONVIF]Inet_socket_add failed");
        // The globals don't hold the socket yet, so onvif_discv_close could not release it later.
        close(fd);
        return -1;
    }
    g_discv_sock = fd;
    g_soap_for_discv->socket = fd;
    return 0;
}

// Takes the socket out of the event loop before closing it, so the loop doesn't keep watching a
// descriptor number the system may hand out again. The soap object stays for the next start, and
// its socket of -1 makes soap_wsdd_hello refuse.
extern "C" void onvif_discv_close(void)
{
    if (g_discv_sock >= 0) {
        inet_del_socket(g_discv_sock);
        close(g_discv_sock);
        g_discv_sock = -1;
    }
    if (g_soap_for_discv)
        g_soap_for_discv->socket = -1;
}

// The close comes first because it still writes to the soap object that is freed next.
extern "C" void onvif_discv_stop(void)
{
    onvif_discv_close();
    free_soap(g_soap_for_discv);
    g_soap_for_discv = nullptr;
}

// Handles one datagram in the shared soap object, so calls must not overlap. Returns 0 for
// datagrams it drops on purpose, -1 on errors.
extern "C" int onvif_discover_handle(int fd)
{
    soap *s = g_soap_for_discv;
    if (!s)
        return -1;
    soap_init(s);
    s->udp = 1;
    s->socket = fd;
    sockaddr_in from{};
    char ctrl[CMSG_SPACE(sizeof(in_pktinfo))];
    iovec iov{g_recv_buf, sizeof g_recv_buf - 1};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctrl;
    mh.msg_controllen = sizeof ctrl;
    ssize_t n = recvmsg(fd, &mh, 0);
    if (n < 0) {
        ONVIF_LOG(2, "[ONVIF]recv onvif discover msg failed.");
        return -1;
    }
    g_recv_buf[n] = '\0';
    bool multicast = false;
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo pi;
            // Copied out because control data carries no promise of alignment for the struct.
            std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
            s->if_index = pi.ipi_ifindex;
            multicast = IN_MULTICAST(ntohl(pi.ipi_addr.s_addr));
        }
    }
    char ip[32];
    if (onvif_get_ip_str(ip, sizeof ip) != 0) {
        ONVIF_LOG(2, "[ONVIF]onvif_get_ip_str failed.");
        return -1;
    }
    // The camera's own multicast can loop back to its socket; a datagram from its own address is
    // dropped before any parsing.
    in_addr own{};
    if (inet_pton(AF_INET, ip, &own) == 1 && own.s_addr == from.sin_addr.s_addr)
        return 0;
    s->peer_addr = from.sin_addr.s_addr;
    s->peer_port = from.sin_port;
    if (soap_xml_parse(s, g_recv_buf, static_cast<size_t>(n)) != 0 || !s->request_tag[0])
        return -1;
    if (soap_tag_compare(s->request_tag, "Probe")) {
        // The MessageID may arrive under either of the two addressing namespaces; the first is
        // preferred. If both are empty, only the rate limit applies.
        const char *id = s->header[H_WSA_MSG_ID][0] ? s->header[H_WSA_MSG_ID] : s->header[H_WSA5_MSG_ID];
        if (!onvif_probe_admit(id, s->peer_addr, !multicast, orva_get_us() / 1000)) {
            ONVIF_LOG(1, "[ONVIF]unicast probe dropped (a repeat, or over its source's rate).");
            return 0;
        }
    }
    return soap_serve_request(s);
}

// Unlike a Probe reply, this goes to the multicast group and not to a peer. A null object or a
// closed socket gives -1, which covers a call before onvif_discv_start.
extern "C" int soap_wsdd_hello(soap *s)
{
    if (!s || s->socket < 0)
        return -1;
    soap_init(s);
    MatchData d{};
    if (match_data(&d) != 0 || soap_generate_xml(soap_out_wsdd_hello_type, s, &d) != 0)
        return -1;
    in_addr group{};
    inet_pton(AF_INET, ONVIF_DISCV_GROUP, &group);
    return onvif_send_udp_packet(s->socket, group.s_addr, htons(ONVIF_DISCV_PORT), s->xml_buf.start,
                                 static_cast<size_t>(s->xml_buf.cur - s->xml_buf.start));
}

extern "C" int onvif_hello(void)
{
    if (!orva_netns_enabled())
        return 0;
    return soap_wsdd_hello(g_soap_for_discv);
}
