// The event engine of the ONVIF server: the event status table fed by the
// alarm messages (MSG_ALARM_ONVIF_EVENT), its ageing, the subscriptions
// (basic ones that get Notify requests, pull points on ports 1024-1056) and
// the one-second delivery pass; and the event service's rows.
//
// Everything runs on the event-loop thread; the monitor holds the table's
// mutex while it ages the rows.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "onvif/onvif.h"
#include "onvif/soap.h"

struct tcp_connection;
struct http_context;

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ONVIF_EVENT_ROWS = 87,          // codes 1 to 86, 0 unused
    ONVIF_TOPICS = 6,
    ONVIF_EVT_FALSE = 1,
    ONVIF_EVT_TRUE = 2,
    ONVIF_EVT_RECORD = 4,
    ONVIF_EVT_OUTDATED_TICKS = 8,   // monitor ticks (5 s) in true or record
    ONVIF_EVT_MONITOR_S = 5,
    ONVIF_SUB_MAX = 32,
    ONVIF_PULL_PORT_FIRST = 1024,
    ONVIF_PULL_PORT_LAST = 1056,
    ONVIF_PULL_WAIT_MAX = 60,
    ONVIF_NOTIFY_MSG_MAX = 7,
    ONVIF_ITEM_TEXT = 129,
    ONVIF_ITEMS_MAX = 3,
};

#define ONVIF_TOPIC_DIALECT "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet"
#define ONVIF_NOTIFY_ACTION "http://docs.oasis-open.org/wsn/bw-2/NotificationConsumer/Notify"
#define ONVIF_PULL_RSP_ACTION "http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/PullMessagesResponse"
// A consumer whose address holds this name gets "record" for a record state
// and every event under its own topic.
#define ONVIF_ENHANCED_CONSUMER "zt_enhance_onvif_notify_server"

typedef struct onvif_event_row {
    int32_t supported;
    uint8_t status;          // bit set: 1 false, 2 true, 4 record; 0 after start
    int32_t id;
    int32_t topic;           // 1 to 6
    int32_t outdated;        // monitor ticks spent in true or record
    char name[32];
    char data_name[40];
    uint32_t starts;         // times the row turned true (from any other state)
} onvif_event_row;

typedef struct onvif_topic_row {
    const char *expression;
    const char *rule;
    const char *detector;    // element names of the event properties
    const char *event;
    const char *data_name;
    int enabled;
} onvif_topic_row;

extern onvif_event_row onvif_event_status[ONVIF_EVENT_ROWS];
extern onvif_topic_row onvif_topic_table[ONVIF_TOPICS + 1];   // 1 to 6

typedef struct onvif_simple_item {
    char name[ONVIF_ITEM_TEXT];
    char value[ONVIF_ITEM_TEXT];
} onvif_simple_item;

typedef struct onvif_item_list {
    int count;
    onvif_simple_item items[ONVIF_ITEMS_MAX];
} onvif_item_list;

typedef struct WSNT_NOTIFY_MESSAGE {
    char subscription_ref[128];
    char producer_ref[128];
    char dialect[128];
    char topic[128];
    onvif_item_list source;
    onvif_item_list key;
    onvif_item_list data;
    int64_t created;
    char property_operation[16];
    // pull point: what telling this message means for its record
    int32_t code;
    int32_t told_true;
    uint32_t starts;
} WSNT_NOTIFY_MESSAGE;

typedef struct TEV_PULL_MSG_RSP {
    int64_t current_time;
    int64_t termination_time;
    int count;               // 0 or 1
    WSNT_NOTIFY_MESSAGE message;
} TEV_PULL_MSG_RSP;

typedef struct onvif_sub_item {
    soap *p_soap;
    int32_t id;              // basic: the subscription number; pull point: listener's loop id
    int32_t listener;        // pull point: its listening socket, -1 none
    int32_t waiting_socket;  // pull point: the waiting PullMessages' connection, -1 none
    struct http_context *waiting_ctx;
    uint32_t peer;           // network order
    uint16_t port;           // 2020 for a basic subscription, else the pull point's own
    int64_t termination_time;
    char consumer[128];
    int32_t topic;           // pull point: its filter's topic
    char path[64];
    TEV_PULL_MSG_RSP *pull_msg_rsp;
    // basic: a true went out and its false has not; pull point: the last
    // value it was told is true (and told_start the row's start count then)
    uint8_t reported[ONVIF_EVENT_ROWS];
    uint32_t told_start[ONVIF_EVENT_ROWS];
    int32_t wait_ticks;
    int32_t sent;
    struct tcp_connection *conn;
    // basic: the event code this pass's reports start at, and where the next
    // one starts once this pass's Notify went out (moved on only when the
    // messages did not all fit)
    int32_t cursor;
    int32_t next_cursor;
    // pull point: the waiting request's header, echoed by the later answer
    char waiting_header[SOAP_HEADER_SLOTS][SOAP_SLOT_SIZE];
} onvif_sub_item;

// ---- the table and its inputs

void onvif_event_names_init(void);
void onvif_init_supported_event_topic(void);
int onvif_event_alarm_cb(uint32_t id, const void *data, uint32_t len);
void onvif_event_monitor_timer(void *arg);
int onvif_event_monitor_start(void);
// The console command "onvif_set_event_status" {"evt_id", "evt_status"}.
struct json_object;
int onvif_set_event_status_cb(struct json_object *param);
// The base event of a variant (32 -> 2 ...); every other code itself.
int onvif_event_base(int code);

// ---- subscriptions and delivery

void soap_event_timer(int immediate);
int soap_event_create_basic_notify_node(onvif_sub_item *item);
int soap_event_create_pull_point_manager(onvif_sub_item *item);
int soap_event_renew_basic_notify(soap *s, int64_t termination_time, int id);
int soap_event_renew_pull_point(soap *s, int64_t termination_time, int port);
int soap_event_unsubscribe_basic_notify(soap *s, int id);
int soap_event_unsubscribe_pull_point(soap *s, int port);
// 0 answered now, 1 waiting, -1 failure.
int soap_event_pull_msg(soap *s, int64_t timeout_ms);
int64_t soap_event_get_term_time(const int64_t *now, const char *text);
int soap_event_check_topic(const char *filter);
onvif_sub_item *onvif_sub_item_new(uint16_t port, int64_t termination_time, int topic, const char *consumer,
                                   const char *path, uint32_t peer);
void onvif_sub_item_free(onvif_sub_item *item);
int onvif_sub_id_new(const onvif_list *list);
// The subscription found by its id (basic) or port (pull point), or NULL.
onvif_sub_item *onvif_sub_find(int id, int port);
// Tests: every subscription freed, the timer stopped.
void onvif_sub_clear(void);
// Builds the reports of one subscription in this pass (see the table's
// rules): at most `max` messages into `out`, their count; the event codes
// reported false into `false_codes` (when not NULL). For a basic
// subscription event 2 adds the MotionAlarm message, and the reports start
// at its cursor: when they do not all fit, those that do are built and
// next_cursor names the first code left out, so that a Notify that goes out
// moves the next pass on to the rest.
//
// A pull point is told what it has not been told yet: a true it was not
// told, or a false (or a start it missed: a false first) after a true it
// was told. Collecting changes nothing of its record; onvif_pull_told
// records the one message that reached it.
int onvif_sub_collect(onvif_sub_item *item, int basic, WSNT_NOTIFY_MESSAGE *out, int max, int *false_codes,
                      int *false_count);
void onvif_pull_told(onvif_sub_item *item, const WSNT_NOTIFY_MESSAGE *m);
// A consumer address whose host or path would corrupt the Notify request
// (a control character or a blank), or that is not an address: -1.
int onvif_consumer_check(const char *address);
// The Notify request's head for `body_len` bytes of body (0: none) into out.
int onvif_notify_request_head(const onvif_endpoint *ep, size_t body_len, char *out, size_t size);

// ---- writers

int soap_out_wsnt_notify_msg(onvif_buf *b, const WSNT_NOTIFY_MESSAGE *m);
typedef struct onvif_notify_body {
    int count;
    const WSNT_NOTIFY_MESSAGE *messages;
} onvif_notify_body;
int soap_out_tev_notify(onvif_buf *b, void *data);
int soap_out_tev_pull_msg_rsp(onvif_buf *b, void *data);
int onvif_utc_text(int64_t t, char *out, size_t size);

// ---- the event service

int soap_tev_handle_register(void);
// The event properties text (built at the first call).
const char *onvif_event_properties_text(void);
void onvif_event_properties_reset(void);

#ifdef __cplusplus
}
#endif
