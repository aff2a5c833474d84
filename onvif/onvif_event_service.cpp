// The event service (tev) and the WS-BaseNotification operations (wsnt):
// Subscribe, CreatePullPointSubscription, PullMessages, Renew, Unsubscribe,
// GetEventProperties and the fixed replies. The event engine is
// onvif_events.cpp and onvif_pullpoint.cpp.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "onvif/onvif.h"
#include "onvif/onvif_body.h"
#include "onvif/onvif_events.h"
#include "platform/msg.h"
#include "platform/orva_time.h"

namespace {

// Serves the event requests of clients. soap_tev_handle_register ties request tags to handlers; a
// typical handler authenticates, reads the body, checks the values, calls the event engine and
// then passes a writer callback with its data to soap_generate_xml. Basic subscriptions share the
// main ONVIF port and are told apart by an id, while a pull point is found by a port of its own,
// and Renew and Unsubscribe choose between the two on that basis. The GetEventProperties text is
// built once and kept until it is reset.
const char *const k_motion_filter = "tns1:RuleEngine/CellMotionDetector/Motion//.";

// The slot chooses which addressing namespace carries the action. The text is cut to
// SOAP_SLOT_SIZE, so a new action has to fit with its NUL.
void set_action(soap *s, int slot, const char *action)
{
    s->header_flag = 1;
    std::snprintf(s->header[slot], SOAP_SLOT_SIZE, "%s", action);
}

// A failure without a fault: HTTP 500 and no body.
int refuse(soap *s)
{
    s->error = SOAP_ERROR_FAULT;
    return -1;
}

// Serves both kinds of subscription, whose replies differ only in the two tag names. Times are
// seconds since 1970.
struct SubscribeRsp {
    const char *tag;
    const char *ref_tag;
    int64_t now;
    int64_t term;
    char address[128];
};

// Both times become text before the first tag is written. CurrentTime precedes TerminationTime
// here, as the schema wants; the Renew reply has them the other way round.
int subscribe_rsp(onvif_buf *b, void *data)
{
    const auto *r = static_cast<const SubscribeRsp *>(data);
    char now[32], term[32];
    ONVIF_CALL(onvif_utc_text(r->now, now, sizeof now));
    ONVIF_CALL(onvif_utc_text(r->term, term, sizeof term));
    ONVIF_CALL(soap_element_begin_out(b, r->tag, nullptr));
    ONVIF_CALL(soap_out_wsa5_endpoint_reference(b, r->ref_tag, r->address));
    ONVIF_CALL(soap_element(b, "wsnt:CurrentTime", now, nullptr));
    ONVIF_CALL(soap_element(b, "wsnt:TerminationTime", term, nullptr));
    return soap_element_end_out(b, r->tag);
}

struct SubscribeReq {
    std::string address, topic, term;
    // These keep a missing time apart from an empty or overlong one, although both subscribe
    // handlers refuse all three.
    bool has_term = false, term_too_long = false;
};

// Reads the three values by tag name, wherever they stand in the body; if a tag repeats, the last
// one wins. Address and topic keep at most 127 characters.
int read_subscribe(soap *s, SubscribeReq &r)
{
    return onvif_body::each_tag(s, 512, [&](const char *tag, const char *text) {
        if (soap_tag_compare(tag, "Address")) {
            r.address.assign(text, strnlen(text, 127));
        } else if (soap_tag_compare(tag, "TopicExpression")) {
            r.topic.assign(text, strnlen(text, 127));
        } else if (soap_tag_compare(tag, "InitialTerminationTime")) {
            r.has_term = true;
            // The same limit as in soap_event_get_term_time, which refuses 22 characters or more.
            r.term_too_long = std::strlen(text) > 21;
            r.term = text;
        }
    });
}

// Creates a basic subscription, whose messages are sent to the client's address. All checks run
// before the item is made, so a refusal up to there has nothing to undo.
int soap_wsnt_subscribe_handle(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    SubscribeReq r;
    if (read_subscribe(s, r) != 0)
        return refuse(s);
    int64_t now = orva_time(nullptr);
    // A missing, empty or overlong time becomes -1 and is refused below, so the 600-second default
    // inside soap_event_get_term_time is not reached from here. With now at 1000, "PT60S" gives
    // 1060.
    int64_t term = r.has_term && !r.term_too_long && !r.term.empty() ? soap_event_get_term_time(&now, r.term.c_str()) : -1;
    if (r.address.empty() || term < 0) {
        ONVIF_LOG(2, "[ONVIF]soap_event_get_term_time error.");
        return refuse(s);
    }
    if (onvif_consumer_check(r.address.c_str()) != 0) {
        ONVIF_LOG(2, "[ONVIF]consumer address refused (%zu characters).", r.address.size());
        return refuse(s);
    }
    // A filter is optional here: an empty topic passes, an unknown one is refused.
    if (!r.topic.empty() && soap_event_check_topic(r.topic.c_str()) <= 0) {
        ONVIF_LOG(2, "[ONVIF]subscribe topic error");
        return refuse(s);
    }
    // The list is shared with the pull points, so both kinds count against one limit.
    if (onvif_list_count(g_sub_list) >= ONVIF_SUB_MAX) {
        ONVIF_LOG(2, "[ONVIF]the amount of basic subscriptions is up to limit :%d", ONVIF_SUB_MAX);
        return refuse(s);
    }
    char ip[32];
    if (onvif_get_ip_str(ip, sizeof ip) != 0)
        return refuse(s);
    onvif_sub_item *it = onvif_sub_item_new(ONVIF_PORT, term, 0, r.address.c_str(), nullptr, s->peer_addr);
    if (!it || soap_event_create_basic_notify_node(it) != 0) {
        // Until the engine has accepted the item, it belongs to this handler and must be freed
        // here.
        onvif_sub_item_free(it);
        return refuse(s);
    }
    SubscribeRsp rsp{"wsnt:SubscribeResponse", "wsnt:SubscriptionReference", now, term, {}};
    // The client sends this address back in the To header of a Renew or Unsubscribe, where
    // target_of takes the id and port from its end.
    std::snprintf(rsp.address, sizeof rsp.address, "http://%s:%d%s", ip, ONVIF_PORT, it->path);
    set_action(s, H_WSA5_ACTION, "http://docs.oasis-open.org/wsn/bw-2/NotificationProducer/SubscribeResponse");
    smart_ip_timer_start();
    return soap_generate_xml(subscribe_rsp, s, &rsp);
}

// Creates a pull point, whose messages the client fetches itself. No consumer address is needed,
// but the topic must resolve to a number, because onvif_sub_collect selects events for a pull
// point by it.
int soap_tev_create_pull_point_subscription_handle(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    SubscribeReq r;
    if (read_subscribe(s, r) != 0)
        return refuse(s);
    // Without a filter the client gets motion. The "//." at the end does no harm, as
    // soap_event_check_topic compares just the length of its own expression and returns topic 1.
    if (r.topic.empty())
        r.topic = k_motion_filter;
    int topic = soap_event_check_topic(r.topic.c_str());
    if (topic <= 0) {
        ONVIF_LOG(2, "[ONVIF]subscribe topic error");
        return refuse(s);
    }
    if (onvif_list_count(g_sub_list) >= ONVIF_SUB_MAX) {
        ONVIF_LOG(2, "[ONVIF]the amount of event node is up to limit :%d", ONVIF_SUB_MAX);
        return refuse(s);
    }
    int64_t now = orva_time(nullptr);
    int64_t term = r.has_term && !r.term_too_long && !r.term.empty() ? soap_event_get_term_time(&now, r.term.c_str()) : -1;
    if (term < 0) {
        ONVIF_LOG(2, "[ONVIF]soap_event_get_term_time error.");
        return refuse(s);
    }
    char ip[32];
    if (onvif_get_ip_str(ip, sizeof ip) != 0)
        return refuse(s);
    // Port 0 is a placeholder; the pull point manager returns the real port, which goes into the
    // reply address.
    onvif_sub_item *it = onvif_sub_item_new(0, term, topic, nullptr, nullptr, s->peer_addr);
    int port = it ? soap_event_create_pull_point_manager(it) : -1;
    if (port < 0) {
        onvif_sub_item_free(it);
        return refuse(s);
    }
    SubscribeRsp rsp{"tev:CreatePullPointSubscriptionResponse", "tev:SubscriptionReference", now, term, {}};
    std::snprintf(rsp.address, sizeof rsp.address, "http://%s:%d%s", ip, port, it->path);
    set_action(s, H_WSA5_ACTION,
               "http://www.onvif.org/ver10/events/wsdl/EventPortType/CreatePullPointSubscriptionResponse");
    smart_ip_timer_start();
    return soap_generate_xml(subscribe_rsp, s, &rsp);
}

// A missing or empty Timeout means a wait of 0 ms. A timeout that can't be parsed is refused
// before the engine is asked.
int soap_tev_pull_msg_handle(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    std::string timeout;
    bool bad = false;
    if (onvif_body::each_element(s, "Timeout", 64, [&](const char *text) { timeout = text; }) != 0)
        return refuse(s);
    int64_t ms = 0;
    if (!timeout.empty() && soap_xsd_s2duration(timeout.c_str(), &ms) != 0)
        bad = true;
    if (bad) {
        ONVIF_LOG(2, "[ONVIF]pull message timeout error.");
        return refuse(s);
    }
    int r = soap_event_pull_msg(s, ms);
    if (r < 0)
        return refuse(s);
    return 0;   // answered now, or later by the delivery pass
}

// The subscription a Renew or Unsubscribe names: 0 with (id, port), or -1.
int target_of(soap *s, int *id, int *port)
{
    // The newer addressing namespace is preferred when both To headers are present.
    const char *to = s->header[H_WSA5_TO][0] ? s->header[H_WSA5_TO] : s->header[H_WSA_TO];
    // Without a To header the connection's own port decides, which is enough for a pull point with
    // its own port.
    if (!to[0]) {
        *id = 0;
        *port = s->port;
        return 0;
    }
    // Searching from the end keeps dashes in the host or path from being taken for the separator.
    const char *dash = std::strrchr(to, '-');
    int a = 0, b = 0;
    if (!dash || std::sscanf(dash, "-%d_%d", &a, &b) != 2) {
        ONVIF_LOG(2, "[ONVIF]read event port fault");
        return -1;
    }
    // An address ending in "-3_80" gives id 3 and ONVIF_PORT, so callers need to compare with
    // ONVIF_PORT alone. One ending in "-3_1025" gives id 0 and port 1025, since a pull point is
    // identified by its port.
    if (b == ONVIF_PORT || b == 80) {
        *id = a;
        *port = ONVIF_PORT;
    } else {
        *id = 0;
        *port = b;
    }
    return 0;
}

struct RenewRsp {
    int64_t now, term;
};

int renew_rsp(onvif_buf *b, void *data)
{
    const auto *r = static_cast<const RenewRsp *>(data);
    char now[32], term[32];
    ONVIF_CALL(onvif_utc_text(r->now, now, sizeof now));
    ONVIF_CALL(onvif_utc_text(r->term, term, sizeof term));
    ONVIF_CALL(soap_element_begin_out(b, "wsnt:RenewResponse", nullptr));
    ONVIF_CALL(soap_element(b, "wsnt:TerminationTime", term, nullptr));
    ONVIF_CALL(soap_element(b, "wsnt:CurrentTime", now, nullptr));
    return soap_element_end_out(b, "wsnt:RenewResponse");
}

// Moves the end of a subscription to a new time, for both kinds. A time that is present but
// invalid is refused before anything changes; a missing or empty one leaves term at 0.
int soap_wsnt_renew_handle(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    int id = 0, port = 0;
    if (target_of(s, &id, &port) != 0)
        return refuse(s);
    std::string text;
    bool has = false;
    if (onvif_body::each_element(s, "TerminationTime", 64, [&](const char *t) {
            has = true;
            text = t;
        }) != 0)
        return refuse(s);
    int64_t now = orva_time(nullptr);
    int64_t term = 0;   // a Renew without a time ends the subscription
    if (has && !text.empty() && (term = soap_event_get_term_time(&now, text.c_str())) < 0)
        return refuse(s);
    int r = port == ONVIF_PORT ? soap_event_renew_basic_notify(s, term, id) : soap_event_renew_pull_point(s, term, port);
    if (r != 0) {
        ONVIF_LOG(2, "[ONVIF]renew of an unknown or ended subscription (%d, %d)", id, port);
        return refuse(s);
    }
    RenewRsp rsp{now, term};
    set_action(s, H_WSA5_ACTION, "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/RenewResponse");
    return soap_generate_xml(renew_rsp, s, &rsp);
}

// The data pointer is the tag name itself. Callers cast away const to fit the callback's
// signature; the name is only read.
int empty_writer(onvif_buf *b, void *data) { return soap_element(b, static_cast<const char *>(data), nullptr, nullptr); }

// The engine's result is not looked at, so a client that unsubscribes twice, or after the
// subscription has ended, still gets the normal reply.
int soap_wsnt_unsubscribe_handle(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    int id = 0, port = 0;
    if (target_of(s, &id, &port) != 0)
        return refuse(s);
    if (port == ONVIF_PORT)
        soap_event_unsubscribe_basic_notify(s, id);
    else
        soap_event_unsubscribe_pull_point(s, port);
    // Answers in the addressing namespace the request used for its To header.
    set_action(s, s->header[H_WSA_TO][0] ? H_WSA_ACTION : H_WSA5_ACTION,
               "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/UnsubscribeResponse");
    return soap_generate_xml(empty_writer, s, const_cast<char *>("wsnt:UnsubscribeResponse"));
}

int event_prop_rsp(onvif_buf *b, void *)
{
    return soap_element_fragment(b, "tev:GetEventPropertiesResponse", onvif_event_properties_text(), nullptr);
}

int soap_tev_get_event_properties_handle(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    set_action(s, H_WSA5_ACTION, "http://www.onvif.org/ver10/events/wsdl/EventPortType/GetEventPropertiesResponse");
    return soap_generate_xml(event_prop_rsp, s, nullptr);
}

int set_sync_point(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    set_action(s, H_WSA5_ACTION,
               "http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/SetSynchronizationPointResponse");
    return soap_generate_xml(empty_writer, s, const_cast<char *>("tev:SetSynchronizationPointResponse"));
}

int serv_cap_rsp(onvif_buf *b, void *)
{
    static const int with_ns = 0;
    ONVIF_CALL(soap_element_begin_out(b, "tev:GetServiceCapabilitiesResponse", nullptr));
    ONVIF_CALL(soap_out_tev_capabilities(b, &with_ns));
    return soap_element_end_out(b, "tev:GetServiceCapabilitiesResponse");
}

// Has no authentication step, unlike the other handlers here: ONVIF lets a client read service
// capabilities before it logs in.
int get_serv_cap(soap *s) { return soap_generate_xml(serv_cap_rsp, s, nullptr); }

int create_pull_point_rsp(onvif_buf *b, void *)
{
    ONVIF_CALL(soap_element_begin_out(b, "wsnt:CreatePullPointResponse", nullptr));
    ONVIF_CALL(soap_out_wsa5_endpoint_reference(b, "wsnt:PullPoint", ""));
    return soap_element_end_out(b, "wsnt:CreatePullPointResponse");
}

struct Fixed {
    const char *tag;
    const char *reply;
};
// Pairs a request tag with the name of its empty reply. A tag registered for fixed_reply needs a
// row here as well, or the request ends in -1.
const Fixed k_fixed[] = {
    {"Seek", "tev:SeekResponse"},
    {"wsnt:GetCurrentMessage", "wsnt:GetCurrentMessageResponse"},
    {"wsnt:GetMessages", "wsnt:GetMessagesResponse"},
    {"wsnt:DestroyPullPoint", "wsnt:DestroyPullPointResponse"},
    {"wsnt:PauseSubscription", "wsnt:PauseSubscriptionResponse"},
    {"wsnt:ResumeSubscription", "wsnt:ResumeSubscriptionResponse"},
};

int fixed_reply(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    for (const Fixed &f : k_fixed)
        if (soap_tag_compare(s->request_tag, f.tag))
            return soap_generate_xml(empty_writer, s, const_cast<char *>(f.reply));
    return -1;
}

int create_pull_point(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    return soap_generate_xml(create_pull_point_rsp, s, nullptr);
}

// A Notify sent to the camera is accepted: an empty 200.
int accept_notify(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    return http_send_onvif_rsp_header(s) == 0 ? 0 : -1;
}

// Empty means not built yet.
std::string g_props;

void topic_description(std::string &out, const onvif_topic_row &t)
{
    out += "<tns1:";
    out += t.detector;
    out += "><";
    out += t.event;
    out += " wstop:topic=\"true\"><tt:MessageDescription IsProperty=\"true\"><tt:Source>"
           "<tt:SimpleItemDescription Name=\"VideoSourceConfigurationToken\" Type=\"tt:ReferenceToken\">"
           "</tt:SimpleItemDescription>"
           "<tt:SimpleItemDescription Name=\"VideoAnalyticsConfigurationToken\" Type=\"tt:ReferenceToken\">"
           "</tt:SimpleItemDescription>"
           "<tt:SimpleItemDescription Name=\"Rule\" Type=\"xsd:string\"></tt:SimpleItemDescription>"
           "</tt:Source><tt:Data><tt:SimpleItemDescription Name=\"";
    out += t.data_name;
    out += "\" Type=\"xsd:boolean\"></tt:SimpleItemDescription></tt:Data></tt:MessageDescription></";
    out += t.event;
    out += "></tns1:";
    out += t.detector;
    out += ">";
}

} // namespace

// Builds the text on the first call and returns the same buffer afterwards. The pointer stays
// valid until onvif_event_properties_reset or the end of the program. The topics' enabled flags
// are read at build time, so they must be set before the first call.
extern "C" const char *onvif_event_properties_text(void)
{
    if (!g_props.empty())
        return g_props.c_str();
    std::string p =
        "<tev:TopicNamespaceLocation>http://www.onvif.org/onvif/ver10/topics/topicns.xml</tev:TopicNamespaceLocation>"
        "<wsnt:FixedTopicSet>true</wsnt:FixedTopicSet><wstop:TopicSet><tns1:RuleEngine>";
    // Starts at 1 because row 0 of the topic table is a placeholder with null texts.
    for (int t = 1; t <= ONVIF_TOPICS; t++)
        if (onvif_topic_table[t].enabled)
            topic_description(p, onvif_topic_table[t]);
    p += "</tns1:RuleEngine></wstop:TopicSet>"
         "<wsnt:TopicExpressionDialect>http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet"
         "</wsnt:TopicExpressionDialect>"
         "<wsnt:TopicExpressionDialect>http://docs.oasis-open.org/wsn/t-1/TopicExpression/Concrete"
         "</wsnt:TopicExpressionDialect>"
         "<tev:MessageContentFilterDialect>http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter"
         "</tev:MessageContentFilterDialect>"
         "<tev:MessageContentSchemaLocation>http://www.onvif.org/onvif/ver10/schema/onvif.xsd"
         "</tev:MessageContentSchemaLocation>";
    g_props = p;
    return g_props.c_str();
}

// Needed after the enabled flags change, since the cached text would go on listing the old topics.
// Pointers handed out earlier must not be used after it.
extern "C" void onvif_event_properties_reset(void) { g_props.clear(); }

// Some tags are registered with their prefix and some without; fixed_reply compares against the
// same spelling in k_fixed, so keep the two tables in step.
extern "C" int soap_tev_handle_register(void)
{
    static const soap_tag_row k_rows[] = {
        {"Subscribe", soap_wsnt_subscribe_handle},
        {"CreatePullPointSubscription", soap_tev_create_pull_point_subscription_handle},
        {"PullMessages", soap_tev_pull_msg_handle},
        {"Renew", soap_wsnt_renew_handle},
        {"Unsubscribe", soap_wsnt_unsubscribe_handle},
        {"GetEventProperties", soap_tev_get_event_properties_handle},
        {"SetSynchronizationPoint", set_sync_point},
        {"Seek", fixed_reply},
        {"tev:GetServiceCapabilities", get_serv_cap},
        {"wsnt:GetCurrentMessage", fixed_reply},
        {"wsnt:GetMessages", fixed_reply},
        {"wsnt:CreatePullPoint", create_pull_point},
        {"wsnt:DestroyPullPoint", fixed_reply},
        {"wsnt:PauseSubscription", fixed_reply},
        {"wsnt:ResumeSubscription", fixed_reply},
        {"wsnt:Notify", accept_notify},
    };
    return soap_tag_handle_add_rows(k_rows, sizeof k_rows / sizeof k_rows[0]);
}
