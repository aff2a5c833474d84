// The data store's JSON front end: "get", "add", "delete", "set" and "do"
// requests with rights checks, answered with "error_code".
//
// A caller zeroes a ds_request, sets rights and request, calls ds_parse and
// then ds_handle, reads error_code and answer, and frees both JSON objects
// (request and answer). Everything runs on the caller's thread; the front end
// keeps no state between requests and takes no lock of its own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/datastore/ds.h"
#include "core/datastore/ds_errors.h"

struct json_object;

#ifdef __cplusplus
extern "C" {
#endif

enum ds_method {
    DS_METHOD_NONE = 0,   // none yet, or a special method
    DS_METHOD_GET = 1,
    DS_METHOD_ADD = 2,
    DS_METHOD_DELETE = 3,
    DS_METHOD_SET = 4,
    DS_METHOD_DO = 5,
};

typedef struct ds_request {
    uint16_t rights;              // DS_RIGHTS_* of the caller; 7 internal, 0 without a session
    uint16_t user_index;          // 1-based account section of the caller (HTTP), else 0
    uint16_t method;              // enum ds_method
    int32_t error_code;           // the answer's "error_code"
    struct json_object *request;  // handlers may edit it
    struct json_object *answer;   // built by the handler; NULL until then
    struct json_object *added;    // sections created by "add" (handles), for the rollback
    void *caller;                 // the HTTP request context, or NULL
    const char *special_module;   // "onboarding", "login", or the global action of "do"
    ds_action_handler action;     // the global action found by ds_parse
    struct json_object *action_param;
    uint16_t action_allow;        // the rights that action requires
    int32_t origin;               // 0 local or internal, 1 cloud passthrough
    char session_key[17];
    char session_iv[17];
    int32_t seq;
    int32_t encrypt_answer;
} ds_request;

// Reads "method" into req->method. 0, or -1 with req->error_code set
// (-40210 without a method, -40209 for an unknown one).
int ds_parse(ds_request *req);
// Sets the method from a method name ("get" ... "do"; "do" also looks for a
// global action); any other name gives 0. Returns the method.
int ds_method_from_name(ds_request *req, const char *name);
// Looks for the first member naming a global action ("do" of final_stage).
void ds_parse_method_do(ds_request *req);
// Checks the method and the named modules, runs the method and completes the
// answer (ds_make_response). A request whose ds_parse failed keeps its error.
int ds_handle(ds_request *req);
// Adds "error_code" to the answer, or builds {"error_code": n}. 0, or -1 for NULL.
int ds_make_response(ds_request *req);
// A new {"error_code": code}.
struct json_object *make_error_response(int code);

int ds_handle_method_get(ds_request *req);
int ds_preprocess_method_add(ds_request *req);   // "add" and "set"
int ds_handle_method_del(ds_request *req);
int ds_handle_method_do(ds_request *req);

// Removes secret members from an answer object: with `all` 0 only what the
// API never hands out (the private key of "/encrypt_params/rsa_key"), with
// 1 also the members no answer in clear may carry (Wi-Fi keys, passwords,
// share passwords).
void ds_strip_secrets(struct json_object *answer, int all);

// One request given as text, as outside peers send it: parsed (a text that is
// not a JSON object is answered -40210), run with `rights`, answered. Returns
// the answer (caller frees it), or NULL only when no answer can be made.
struct json_object *ds_handle_text(const char *text, size_t len, uint16_t rights);

#ifdef __cplusplus
}
#endif
