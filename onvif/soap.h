// The ONVIF server's SOAP core: the per-endpoint `soap` context, the dispatch
// tables, the fault record, the bounded XML reader, the reply writers, the
// bridge of configuration actions to the data store's JSON API, and the
// UsernameToken check.
//
// Everything runs on the event-loop thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct json_object;
struct http_context;

#ifdef __cplusplus
extern "C" {
#endif

#define LOG_ONVIF 21
#define ONVIF_LOG(level, ...) msg_debug(LOG_ONVIF, 999, (level), __func__, __LINE__, __VA_ARGS__)

enum {
    ONVIF_PORT = 2020,
    SOAP_NATIVE_ROWS = 256,
    SOAP_PASSTHROUGH_ROWS = 128,
    SOAP_HEADER_SLOTS = 19,
    SOAP_SLOT_SIZE = 128,
    SOAP_TAG_SIZE = 64,
    ONVIF_NS_ROWS = 48,
    ONVIF_NS_FIXED = 27,
    ONVIF_BUF_INITIAL = 4096,
    SOAP_ERROR_FAULT = 12,
};

// Header slots, in the order the reader fills and the writer echoes them.
enum soap_header_slot {
    H_WSA_MSG_ID, H_WSA_RELATES_TO, H_WSA_FROM, H_WSA_REPLY_TO, H_WSA_FAULT_TO, H_WSA_TO, H_WSA_ACTION,
    H_WSDD_APP_SEQUENCE,
    H_WSA5_MSG_ID, H_WSA5_RELATES_TO, H_WSA5_FROM, H_WSA5_REPLY_TO, H_WSA5_FAULT_TO, H_WSA5_TO, H_WSA5_ACTION,
    H_USERNAME, H_PASSWORD, H_NONCE, H_CREATED,
};

typedef struct onvif_buf {
    char *start;
    char *cur;
    char *end;
} onvif_buf;

typedef struct soap_fault_data {
    char *soap_env_value;
    char *soap_env_subcode_1;
    char *soap_env_subcode_2;   // may be NULL
    char *soap_env_reason;      // may be NULL
} soap_fault_data;

typedef struct soap {
    uint16_t port;
    int32_t socket;
    int32_t error;              // 0, SOAP_ERROR_FAULT, or an HTTP status chosen by a handler
    int32_t udp;
    struct http_context *http_context;
    uint32_t peer_addr;         // network order
    uint16_t peer_port;         // network order
    int32_t if_index;
    char consumer_host[128];
    char consumer_path[128];
    int32_t header_flag;
    char header[SOAP_HEADER_SLOTS][SOAP_SLOT_SIZE];
    soap_fault_data *fault_data;
    char request_tag[SOAP_TAG_SIZE];
    const char *body_start;
    const char *body_end;
    char probe_types[128];
    char probe_match_rule[64];
    char probe_scopes[512];
    onvif_buf xml_buf;
    void *scratch;
    // The Type attribute of the UsernameToken's Password said plain text.
    int32_t password_plain;
} soap;

typedef int (*soap_handler)(soap *s);
typedef int (*onvif_xml_to_json)(soap *s, struct json_object **request);
typedef int (*onvif_json_to_xml)(soap *s, struct json_object *answer);
typedef int (*soap_body_writer)(onvif_buf *b, void *data);

typedef struct soap_tag_handle {
    char tag[SOAP_TAG_SIZE];
    soap_handler handler;
} soap_tag_handle;

typedef struct onvif_passthrough_handle {
    char tag[SOAP_TAG_SIZE];
    onvif_xml_to_json xml_to_json;
    onvif_json_to_xml json_to_xml;
} onvif_passthrough_handle;

typedef struct onvif_ns_row {
    char prefix[16];
    char uri[128];
} onvif_ns_row;

extern onvif_ns_row onvif_ns_table[ONVIF_NS_ROWS];
extern soap *g_soap_for_main;
extern soap_tag_handle g_soap_tag_handles[SOAP_NATIVE_ROWS];
extern onvif_passthrough_handle g_onvif_passthrough_handles[SOAP_PASSTHROUGH_ROWS];

// ---- context, fault, tables, dispatch

soap *new_soap(void);
void free_soap(soap *s);
void soap_init(soap *s);
int soap_fault(soap *s, const char *value, const char *subcode1, const char *subcode2, const char *reason);
int soap_generate_fault(soap *s);
int soap_tag_handle_add(const char *tag, soap_handler handler);
// A service's table of rows: the request element and its handler.
typedef struct soap_tag_row {
    const char *tag;
    soap_handler handler;
} soap_tag_row;
// Adds every row in turn; 0, or -1 when one could not be added.
int soap_tag_handle_add_rows(const soap_tag_row *rows, size_t count);
void soap_tag_handle_init(void);
int onvif_passthrough_handle_add(const char *tag, onvif_xml_to_json to_json, onvif_json_to_xml to_xml);
void onvif_passthrough_handle_init(void);
void soap_handle_register_all(void);
int soap_serve_request(soap *s);

// ---- listener and HTTP glue

int onvif_srv_start(void);
void onvif_srv_stop(void);
int onvif_port_match(uint16_t port);
int onvif_proc_data_srv(struct http_context *ctx);
void onvif_make_response(struct http_context *ctx);
int http_send_onvif_rsp_header(soap *s);
int onvif_send_http_rsp_packet(soap *s);
// Tests may replace the send (to see the blocks a reply leaves in).
typedef long (*onvif_send_fn)(int fd, const void *data, size_t len);
void onvif_set_send_fn(onvif_send_fn fn);
long onvif_send_tcp_block(int fd, const void *data, size_t len);
int onvif_send_udp_packet(int fd, uint32_t addr, uint16_t port, const void *data, size_t len);
// Called by a pull point's subscription list (later); none yet.
typedef soap *(*onvif_port_soap_fn)(uint16_t port);
void onvif_set_port_soap_fn(onvif_port_soap_fn fn);

// ---- XML reader: bounded by (start, len) on every read

int soap_get_char(const char *start, size_t len, const char **cur);
int soap_get_entity(const char *start, size_t len, const char **cur);
int soap_add_char(int c, char **out, const char *out_start, size_t out_size);
int soap_get_tag(const char *start, size_t len, const char **cur, char *out, size_t out_size);
int soap_parse_element_attr(const char *start, size_t len, const char **cur);
int soap_parse_element_attr_out_len(const char *start, size_t len, const char **cur, int count,
                                    const char *names, size_t name_size, char *values, size_t value_size);
int soap_parse_element_value(const char *start, size_t len, const char **cur, int end_byte, char *out,
                             size_t out_size);
int soap_get_namespace(const char *name, const char *value, char *out_prefix);
int soap_rearrange_tag(const char *tag, char *out);
int soap_xml_parse(soap *s, const char *start, size_t len);
int soap_tag_compare(const char *received, const char *wanted);
int soap_xsd_s2duration(const char *text, int64_t *out_ms);
// Appends a row behind the last used one (module start): 0 or -1.
int onvif_ns_table_append(const char *prefix, const char *uri);
// Back to the fixed rows.
void onvif_ns_table_reset(void);

// ---- writer

int onvif_create_buf(onvif_buf *b, int size);
void onvif_free_buf(onvif_buf *b);
int onvif_buf_append_string(onvif_buf *b, const char *bytes, int n);
// Text with & < > " ' written as references.
int onvif_buf_append_escaped(onvif_buf *b, const char *text);
int onvif_str_append_chr(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Appends name="value" and a blank to an attribute list, the value escaped.
int onvif_attr_append(char *buf, size_t size, const char *name, const char *value);
// Element writers: text values are escaped; the attribute list goes in as
// given (build it with onvif_attr_append). A tag starting with '-' writes
// nothing.
int soap_element_begin_out(onvif_buf *b, const char *tag, const char *attrs);
int soap_element_end_out(onvif_buf *b, const char *tag);
int soap_element(onvif_buf *b, const char *tag, const char *text, const char *attrs);
// The server's own ready-made fragment as the element's content, unchanged.
int soap_element_fragment(onvif_buf *b, const char *tag, const char *fragment, const char *attrs);
int soap_element_int_type(onvif_buf *b, const char *tag, int value, const char *attrs);
int soap_element_bool_type(onvif_buf *b, const char *tag, int flag, const char *attrs);
int soap_envelope_begin_out(onvif_buf *b);
int soap_envelope_end_out(onvif_buf *b);
int soap_body_begin_out(onvif_buf *b);
int soap_body_end_out(onvif_buf *b);
int soap_putheader(onvif_buf *b, const soap *s);
int soap_out_wsa_endpoint_reference(onvif_buf *b, const char *tag, const char *address);
int soap_out_wsa5_endpoint_reference(onvif_buf *b, const char *tag, const char *address);
int soap_out_env_fault(onvif_buf *b, const soap_fault_data *f);
int soap_generate_xml(soap_body_writer writer, soap *s, void *data);
int soap_xsd_duration2s(int64_t ms, char *out, size_t size);
int soap_xsd_duration2_only_sec(int64_t ms, char *out, size_t size);
// The envelope's namespace declarations, built again from the table.
int onvif_build_ns_decls(void);
const char *onvif_ns_decls(void);

// ---- pass-through bridge

int onvif_passthrough_serve(soap *s);
int onvif_ds_request(soap *s, struct json_object *request, struct json_object **answer);
struct json_object *json_parse(struct json_object *answer, const char *module, const char *section);
// For the writers that answer success whatever the store said: 0 when the
// answer's "error_code" is 0; else records the fault of the code and -1.
int onvif_answer_code_fault(soap *s, struct json_object *answer);
// The fault every check failure records (HTTP 400).
int onvif_auth_fault(soap *s);

// ---- authentication

int init_auth(void);
int soap_usernametoken_auth(soap *s);
int security_encode(const char *plain, char *out, int out_size);
// Parses an xsd:dateTime (fraction, "Z" or an offset): seconds since 1970, or -1.
int64_t onvif_parse_datetime(const char *text);
// Tests: forget the cache and the seen tokens.
void onvif_auth_reset(void);
// The seen-token table: 0 when the token (nonce bytes and Created text) is
// new and is now recorded, or is an exact repeat that `action` (the request
// element) may make from `peer` (network order), the same address as before;
// -1 when it is refused as a replay. `now` is the camera clock.
int onvif_token_seen(const unsigned char *nonce, size_t nonce_len, const char *created, const char *action,
                     uint32_t peer, int64_t now);
// The ONVIF account's user name and deciphered password (wipe them after
// use): 0, or -1 when the account is unusable (unset, off, unreadable).
int onvif_account_credentials(char *user, size_t user_size, char *password, size_t password_size);

// ---- the rows' shorthand

// Every row but the service capabilities checks the UsernameToken first; a
// failure is the core's authentication fault (HTTP 400).
#define ONVIF_AUTH_OR_FAIL(s)                                                                                        \
    do {                                                                                                             \
        if (soap_usernametoken_auth(s) != 0)                                                                         \
            return onvif_auth_fault(s);                                                                              \
    } while (0)

// A step whose failure ends the caller with -1.
#define ONVIF_CALL(x)                                                                                                \
    do {                                                                                                             \
        if ((x) != 0)                                                                                                \
            return -1;                                                                                               \
    } while (0)

// The same, logging the failing call first.
#define ONVIF_CALL_LOGGED(x)                                                                                         \
    do {                                                                                                             \
        if ((x) != 0) {                                                                                              \
            ONVIF_LOG(2, "[ONVIF]call %s failed.", #x);                                                               \
            return -1;                                                                                               \
        }                                                                                                            \
    } while (0)
enum { ONVIF_NONCE_SLOTS = 1024, ONVIF_CREATED_WINDOW = 300 };

#ifdef __cplusplus
}
#endif
