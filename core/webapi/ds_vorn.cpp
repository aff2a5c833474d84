// The request front end for the local server and the cloud passthrough: the
// encrypted envelope, batches of API methods through the conversion table,
// the special methods, and the "seq" and "vorn_tag" headers that bind an
// encrypted request to its session.
//
// Event-loop thread only; the conversion table is loaded at server start and
// only read afterwards.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/datastore/ds.h"
#include "core/datastore/ds_log.h"
#include "core/sslapi/sslapi.h"
#include "core/webapi/ds_vorn.h"
#include "core/webapi/http_internal.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_root.h"

namespace {

// Maps an API method name to a request template. ds_convert_parse copies an entry before adding
// parameters to it, so the shared table stays as it was loaded. The flag below is set only after a
// successful load, which lets ds_convert_init try again after a failure.
json_object *g_convert;
bool g_convert_loaded;

bool is_object(json_object *o) { return o && json_object_is_type(o, json_type_object); }
bool is_array(json_object *o) { return o && json_object_is_type(o, json_type_array); }

// The error-only answer.
int refuse(ds_request *req, int code)
{
    req->error_code = code;
    // The old answer goes first, so a caller may refuse after a handler has already filled
    // req->answer. The result is 0 because the refusal is itself an answer; code 0 gives the plain
    // success answer.
    json_object_put(req->answer);
    req->answer = make_error_response(code);
    return 0;
}

// No answer can be built: the caller has the error code only.
int refuse_bare(ds_request *req, int code)
{
    req->error_code = code;
    json_object_put(req->answer);
    req->answer = nullptr;
    return -1;
}

// The first member naming a registered module that has not started.
bool names_stopped_module(json_object *request)
{
    if (!is_object(request))
        return false;
    json_object_object_foreach(request, key, val) {
        // Members that are not objects, such as the "method" string, cannot address a module. A
        // name that no module has registered is not reported here and goes on to the handler.
        if (!is_object(val))
            continue;
        ds_module_node *m = ds_lookup_module(key);
        if (m && !m->started) {
            DS_LOG(2, "[DS]Error: module %s has not started yet.", key);
            return true;
        }
    }
    return false;
}

typedef int (*method_fn)(ds_request *);
method_fn method_handler(int method)
{
    switch (method) {
    case DS_METHOD_GET: return ds_handle_method_get;
    case DS_METHOD_ADD: return ds_preprocess_method_add;
    case DS_METHOD_DELETE: return ds_handle_method_del;
    case DS_METHOD_SET: return ds_preprocess_method_add;
    case DS_METHOD_DO: return ds_handle_method_do;
    default: return nullptr;
    }
}

// Replaces the request object (the old one is freed).
void replace_request(ds_request *req, json_object *obj)
{
    // Strings borrowed from the old request end here. The fields cleared below may refer to that
    // object, so they must not outlive it. A caller that moves a part of the old request into the
    // new one takes its own reference before calling.
    json_object_put(req->request);
    req->request = obj;
    req->special_module = nullptr;
    req->action = nullptr;
    req->action_param = nullptr;
    req->action_allow = 0;
}

// The decrypted text of an envelope: 0, or -1 when it cannot be decoded.
int decrypt_text(const char *b64, size_t len, const unsigned char key[16], const unsigned char iv[16],
                 std::vector<unsigned char> *plain)
{
    if (!b64 || len == 0)
        return -1;
    std::vector<unsigned char> raw(len + 1);
    // Goes in as the capacity of raw and comes back as the number of decoded bytes, which the
    // checks below rely on.
    size_t olen = raw.size();
    if (ztssl_base64_decode(reinterpret_cast<const unsigned char *>(b64), len, raw.data(), &olen) != 0)
        return -1;
    // CBC works on whole 16-byte blocks and PKCS#7 adds at least one byte, so even an empty text
    // encrypts to 16 bytes. Lengths such as 0 or 40 cannot be a ciphertext.
    if (olen < 16 || olen % 16 != 0)
        return -1;
    plain->assign(olen + 1, 0);
    int n = ztssl_aes_cbc_pkcs7_decrypt(key, 16, iv, raw.data(), olen, plain->data());
    if (n < 0) {
        DS_LOG(2, "[DS]payload AES unpadding error, unpadding_ret:%d, ret_len:%d", n, static_cast<int>(olen));
        return -1;
    }
    plain->resize(static_cast<size_t>(n));
    return 0;
}

json_object *parse_object(const std::vector<unsigned char> &text)
{
    json_object *obj = jso_from_string_len(reinterpret_cast<const char *>(text.data()), text.size());
    // Valid JSON of another type, such as an array, is released and reported like text that does
    // not parse. On success the caller owns the object.
    if (obj && !json_object_is_type(obj, json_type_object)) {
        json_object_put(obj);
        return nullptr;
    }
    return obj;
}

// The envelope's request replaces the request: 0, or the error code.
int handle_encrypted(ds_request *req)
{
    json_object *params = jso_get(req->request, "params");
    json_object *r = jso_get(params, "request");
    const char *b64 = jso_get_string_origin(r);
    std::vector<unsigned char> text;
    // Stays null when the text is absent, cannot be decrypted or is not a JSON object, so all of
    // these end in the same DS_ERR_BAD_REQUEST. Only the surrogate check has a code of its own.
    json_object *plain = nullptr;
    if (b64 && decrypt_text(b64, std::strlen(b64), reinterpret_cast<const unsigned char *>(req->session_key),
                            reinterpret_cast<const unsigned char *>(req->session_iv), &text) == 0) {
        // A lone surrogate escape would reach the store as U+FFFD: refused
        // like any other text that is not UTF-8.
        if (jso_text_has_lone_surrogate(reinterpret_cast<const char *>(text.data()), text.size())) {
            DS_LOG(2, "[DS]Request text is not UTF-8.");
            return DS_ERR_UNSUPPORTED;
        }
        plain = parse_object(text);
    }
    if (!plain) {
        DS_LOG(2, "[DS]ds_handle_encrypted_request field.");
        return DS_ERR_BAD_REQUEST;
    }
    replace_request(req, plain);
    return 0;
}

int handle_multiple(ds_request *req)
{
    // The batch is held here until the function returns, because elem and api below point into it.
    // req->request is empty meanwhile.
    JsoPtr request(req->request);
    req->request = nullptr;
    // Once the additions succeed, plain owns result and result owns responses, so entries added to
    // responses later are released through plain on an early return.
    JsoPtr plain(jso_new_obj());
    json_object *result = jso_new_obj();
    json_object *responses = jso_new_array();
    if (!plain || !result || !responses || jso_add_obj(result, "responses", responses) != 0 ||
        jso_add_obj(plain.get(), "result", result) != 0) {
        DS_LOG(2, "[DS]Create json obj failed.");
        return refuse_bare(req, DS_ERR_ILLEGAL_METHOD);
    }
    json_object *params = jso_get(request.get(), "params");
    // A batch without "params" gets the bare success answer, while "params" without an array in
    // "requests" is an error.
    if (!params)
        return refuse(req, 0);
    json_object *requests = jso_get(params, "requests");
    if (!is_array(requests)) {
        DS_LOG(2, "[DS]Missed params for multipleRequest.");
        return refuse(req, DS_ERR_UNSUPPORTED);
    }
    size_t n = jso_array_length(requests);
    for (size_t i = 0; i < n; i++) {
        json_object *elem = jso_array_get_idx(requests, i);
        const char *api = jso_obj_get_string_origin(elem, "method");
        // A malformed element ends the whole batch with a single code. If the third of three
        // elements has no method, the first two have already run: their changes stay, but their
        // answers are dropped with plain.
        if (!is_object(elem) || !api)
            return refuse(req, DS_ERR_BAD_REQUEST);
        // Each element runs in a zeroed request that takes over only the caller's identity,
        // session keys and sequence number. encrypt_answer is not passed on, since the collected
        // answer is encrypted once, after the loop.
        ds_request sub{};
        sub.rights = req->rights;
        sub.user_index = req->user_index;
        sub.caller = req->caller;
        sub.origin = req->origin;
        std::memcpy(sub.session_key, req->session_key, sizeof sub.session_key);
        std::memcpy(sub.session_iv, req->session_iv, sizeof sub.session_iv);
        sub.seq = req->seq;
        int code = 0;
        if (ds_convert_parse(&sub, elem, api) != 0) {
            DS_LOG(2, "[DS]ds convert failed.");
            // ds_convert_parse leaves the code at 0 when the table has no such method, which
            // becomes DS_ERR_BAD_REQUEST here. Only this element fails; the loop goes on to the
            // next.
            code = sub.error_code ? sub.error_code : DS_ERR_BAD_REQUEST;
        } else if (!is_object(jso_get(elem, "params"))) {
            // The table's entry alone is a request without its parameters:
            // run, it would answer success for a change it never made.
            DS_LOG(2, "[DS]Missed params for %.64s.", api);
            code = DS_ERR_INTERNAL;
        } else {
            const char *m = jso_obj_get_string_origin(sub.request, "method");
            if (!m) {
                code = DS_ERR_BAD_REQUEST;
            } else if (ds_method_from_name(&sub, m) == DS_METHOD_NONE) {
                DS_LOG(2, "[DS]Signal method is illegal.");
                code = DS_ERR_ILLEGAL_METHOD;
            } else if (names_stopped_module(sub.request)) {
                // No smart pointer holds the objects in sub, so they are released by hand before
                // leaving. Unlike a failed conversion, a stopped module ends the whole batch.
                json_object_put(sub.request);
                json_object_put(sub.answer);
                return refuse(req, DS_ERR_NOT_STARTED);
            } else {
                sub.error_code = 0;
                // A handler that fails without naming a code is reported as DS_ERR_INTERNAL, so
                // its entry cannot show 0.
                if (method_handler(sub.method)(&sub) != 0 && sub.error_code == 0)
                    sub.error_code = DS_ERR_INTERNAL;
                code = sub.error_code;
            }
        }
        json_object *entry = jso_new_obj();
        // The handler's answer moves into the entry; without one, an empty object stands in so
        // that the entry still has a "result".
        json_object *res = sub.answer ? sub.answer : jso_new_obj();
        sub.answer = nullptr;
        // An answer that is not encrypted carries no secret; the private
        // key goes with none.
        ds_strip_secrets(res, req->encrypt_answer ? 0 : 1);
        json_object_put(sub.request);
        if (!entry || !res || jso_add_string(entry, "method", api) != 0 || jso_add_obj(entry, "result", res) != 0 ||
            jso_add_int(entry, "error_code", code) != 0 || jso_array_add(responses, entry) != 0) {
            if (!entry)
                json_object_put(res);
            DS_LOG(2, "[DS]Create json obj failed.");
            return refuse_bare(req, DS_ERR_ILLEGAL_METHOD);
        }
    }
    // The batch as a whole succeeds even when elements failed: each entry carries its own code.
    req->error_code = 0;
    if (!req->encrypt_answer) {
        req->answer = plain.release();
        return ds_make_response(req);
    }
    if (jso_add_int(plain.get(), "error_code", req->error_code) != 0)
        return refuse_bare(req, DS_ERR_ILLEGAL_METHOD);
    const char *text = jso_to_string_origin(plain.get());
    if (!text) {
        DS_LOG(2, "[DS]malloc str failed.");
        return refuse_bare(req, DS_ERR_ILLEGAL_METHOD);
    }
    char *b64 = ds_encrypt_text(text, std::strlen(text), reinterpret_cast<const unsigned char *>(req->session_key),
                                reinterpret_cast<const unsigned char *>(req->session_iv));
    if (!b64) {
        DS_LOG(2, "[DS]AES_cbc_Encrypt error, ret=%d", -1);
        return refuse_bare(req, req->error_code);
    }
    JsoPtr outer(jso_new_obj());
    json_object *oresult = jso_new_obj();
    // The outer object is readable without the key: error_code, the request's seq, and the
    // encrypted batch as base64 in result.response. The same error_code is also inside the
    // encrypted text.
    bool ok = outer && oresult && jso_add_int(outer.get(), "error_code", req->error_code) == 0 &&
              jso_add_int(outer.get(), "seq", req->seq) == 0 && jso_add_obj(outer.get(), "result", oresult) == 0 &&
              jso_add_string(oresult, "response", b64) == 0;
    if (!outer && oresult)
        json_object_put(oresult);
    std::free(b64);
    if (!ok) {
        DS_LOG(2, "[DS]Create json obj failed.");
        return refuse_bare(req, DS_ERR_ILLEGAL_METHOD);
    }
    req->answer = outer.release();
    return 0;
}

// Rewrites the call as {"method":"do","onboarding":...}, runs the "do" handler and repacks its
// answer under result.onboarding. For scanApList, an answer {"onboarding":X} becomes
// {"result":{"onboarding":{"scan":X}},"error_code":0}; the other two methods place the whole
// answer under their key.
int handle_onboarding(ds_request *req, const std::string &method)
{
    json_object *params = jso_get(req->request, "params");
    if (!params) {
        DS_LOG(2, "[DS]missed params");
        return refuse(req, DS_ERR_UNSUPPORTED);
    }
    json_object *ob = jso_get(params, "onboarding");
    if (!ob) {
        DS_LOG(2, "[DS]param invalid");
        return refuse(req, DS_ERR_UNSUPPORTED);
    }
    JsoPtr nr(jso_new_obj());
    if (!nr || jso_add_string(nr.get(), "method", "do") != 0 ||
        jso_add_obj(nr.get(), "onboarding", json_object_get(ob)) != 0)
        return refuse(req, DS_ERR_ILLEGAL_METHOD);
    // Frees the old request, of which ob was a part. The reference taken with json_object_get
    // above keeps ob alive inside the new one.
    replace_request(req, nr.release());
    ds_method_from_name(req, "do");
    // Checked here because this path calls ds_handle_method_do directly and does not pass
    // names_stopped_module, which serves only batch elements.
    ds_module_node *m = ds_lookup_module("onboarding");
    if (m && !m->started)
        return refuse(req, DS_ERR_NOT_STARTED);
    req->error_code = 0;
    ds_handle_method_do(req);
    const char *key = method == "scanApList" ? "scan" : method == "connectAp" ? "connect" : "get_connect_status";
    JsoPtr out(jso_new_obj());
    json_object *result = jso_new_obj();
    if (!out || !result || jso_add_obj(out.get(), "result", result) != 0)
        return refuse(req, DS_ERR_ILLEGAL_METHOD);
    if (req->answer) {
        // value is borrowed from req->answer. The extra reference taken below lets it survive the
        // release of that answer once the new one is complete.
        json_object *value = method == "scanApList" ? jso_get(req->answer, "onboarding") : req->answer;
        json_object *wrap = jso_new_obj();
        if (!wrap || jso_add_obj(wrap, key, value ? json_object_get(value) : jso_new_obj()) != 0 ||
            jso_add_obj(result, "onboarding", wrap) != 0)
            return refuse(req, DS_ERR_ILLEGAL_METHOD);
    }
    // On a handler error the repacked answer is discarded and only the code is sent. handle_login
    // differs: it keeps the handler's answer beside the code.
    if (req->error_code != 0)
        return refuse(req, req->error_code);
    jso_add_int(out.get(), "error_code", 0);
    json_object_put(req->answer);
    req->answer = out.release();
    return 0;
}

// Turns the parameters into the "login" member of a "do" request and wraps the handler's answer as
// "result". A failed login also returns that result, together with its non-zero error_code, so
// details the handler supplied reach the client.
int handle_login(ds_request *req)
{
    json_object *params = jso_get(req->request, "params");
    if (!params)
        return refuse(req, DS_ERR_UNSUPPORTED);
    // Login parameters are an object; anything else is a malformed request,
    // not a login that succeeds without a token.
    if (!is_object(params))
        return refuse(req, DS_ERR_BAD_REQUEST);
    JsoPtr nr(jso_new_obj());
    if (!nr || jso_add_string(nr.get(), "method", "do") != 0 ||
        jso_add_obj(nr.get(), "login", json_object_get(params)) != 0)
        return refuse(req, DS_ERR_ILLEGAL_METHOD);
    replace_request(req, nr.release());
    ds_method_from_name(req, "do");
    req->error_code = 0;
    ds_handle_method_do(req);
    JsoPtr out(jso_new_obj());
    json_object *result = req->answer ? req->answer : jso_new_obj();
    // Ownership has moved to result. Were the pointer left set, refuse below would release the
    // same object again.
    req->answer = nullptr;
    if (!out || !result || jso_add_obj(out.get(), "result", result) != 0 ||
        jso_add_int(out.get(), "error_code", req->error_code) != 0)
        return refuse(req, DS_ERR_ILLEGAL_METHOD);
    req->answer = out.release();
    return 0;
}

int send_text_msg(uint32_t id, const char *text)
{
    // The message is always the full 16 bytes, zero-filled after the text. Text of up to 15
    // characters therefore arrives terminated; the longest sent from here, "staging", has 7.
    char buf[16] = {};
    std::memcpy(buf, text, strnlen(text, sizeof buf));
    return msg_send(id, buf, sizeof buf);
}

int handle_set_language(ds_request *req)
{
    const char *lang = jso_obj_get_string_origin(jso_get(req->request, "params"), "language");
    // A missing "language" and a wrong one get different codes: DS_ERR_UNSUPPORTED for the absent
    // member, DS_ERR_INTERNAL for a value other than "EN" or "other".
    if (!jso_get(jso_get(req->request, "params"), "language"))
        return refuse(req, DS_ERR_UNSUPPORTED);
    if (!lang || (std::strcmp(lang, "EN") != 0 && std::strcmp(lang, "other") != 0))
        return refuse(req, DS_ERR_INTERNAL);
    send_text_msg(20500, lang);
    return refuse(req, 0);
}

int handle_cloud_server_type(ds_request *req)
{
    static const char *const k_types[] = {"alpha", "beta",  "beta2", "beta3",  "beta4",
                                          "beta5", "beta6", "prod",  "staging"};
    json_object *params = jso_get(req->request, "params");
    if (!jso_get(params, "server_type"))
        return refuse(req, DS_ERR_UNSUPPORTED);
    const char *t = jso_obj_get_string_origin(params, "server_type");
    for (const char *k : k_types) {
        // The whole name must match, case included, so "beta7" and "Prod" are both refused.
        if (t && std::strcmp(t, k) == 0) {
            send_text_msg(20505, t);
            return refuse(req, 0);
        }
    }
    DS_LOG(2, "[DS]Unknown json obj serType: %.32s.", t ? t : "");
    return refuse(req, DS_ERR_INTERNAL);
}

// The sequence check's grace period ends.
void delay_setting_seq_timer_handle(void *arg)
{
    // The argument is the client address itself, not a pointer to its login context. The context
    // is looked up afresh, so one that has gone by the time the timer fires is simply skipped.
    uint32_t addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    if (http_login_ctx *lc = http_login_find(addr)) {
        lc->strict = 1;
        // Marks that no timer is pending, so http_parse_seq does not delete one that has already
        // fired.
        lc->seq_timer = -1;
    }
}

} // namespace

// Null covers both text that cannot be decrypted and JSON that is not an object. The caller
// releases the returned object.
json_object *ds_decrypt_envelope(const char *b64, size_t len, const unsigned char key[16], const unsigned char iv[16])
{
    std::vector<unsigned char> text;
    if (decrypt_text(b64, len, key, iv, &text) != 0)
        return nullptr;
    return parse_object(text);
}

char *ds_encrypt_text(const char *text, size_t len, const unsigned char key[16], const unsigned char iv[16])
{
    // PKCS#7 always pads, so a length that is already a multiple of 16 gains a whole block: 15
    // bytes become 16, and 16 become 32.
    size_t padded = (len / 16 + 1) * 16;
    std::vector<unsigned char> enc(padded);
    int n = ztssl_aes_cbc_pkcs7_encrypt(key, 16, iv, reinterpret_cast<const unsigned char *>(text), len, enc.data());
    if (n <= 0 || static_cast<size_t>(n) != padded)
        return nullptr;
    // Base64 writes 4 characters for every 3 bytes begun, plus the terminator: 32 bytes give 4 *
    // 11 + 1 = 45. The buffer comes from malloc, and the caller frees it with free.
    size_t cap = 4 * ((padded + 2) / 3) + 1;
    char *out = static_cast<char *>(std::malloc(cap));
    if (!out) {
        DS_LOG(2, "[DS]malloc str failed.");
        return nullptr;
    }
    if (ztssl_base64_encode_buf(enc.data(), padded, out) <= 0) {
        DS_LOG(2, "[DS]encode_len <= 0!");
        std::free(out);
        return nullptr;
    }
    return out;
}

int ds_convert_init(void)
{
    if (g_convert_loaded)
        return 0;
    std::string path = orva_path("/etc/dsd_convert.json");
    g_convert = jso_from_file(path.c_str());
    if (!is_object(g_convert)) {
        json_object_put(g_convert);
        g_convert = nullptr;
        DS_LOG(3, "[DS]Transform json convert file to object failed.");
        return -1;
    }
    g_convert_loaded = true;
    return 0;
}

void ds_convert_reset(void)
{
    json_object_put(g_convert);
    g_convert = nullptr;
    g_convert_loaded = false;
}

// Builds the request from a copy of the method's template, with each member of "params" added at
// the top level: a template {"method":"get"} and params {"a":{"b":1}} give
// {"method":"get","a":{"b":1}}. req->request is replaced only once the copy is complete. An
// unknown method returns -1 without setting error_code.
int ds_convert_parse(ds_request *req, json_object *element, const char *api_method)
{
    json_object *entry = api_method ? jso_get(g_convert, api_method) : nullptr;
    if (!is_object(entry)) {
        DS_LOG(2, "[DS]ds convert: can't find entry (%.64s)", api_method ? api_method : "");
        return -1;
    }
    json_object *copy = nullptr;
    if (json_object_deep_copy(entry, &copy, nullptr) != 0 || !copy) {
        DS_LOG(2, "[DS]ds convert: create new json obj failed.");
        req->error_code = DS_ERR_ILLEGAL_METHOD;
        return -1;
    }
    json_object *params = jso_get(element, "params");
    if (is_object(params)) {
        json_object_object_foreach(params, key, val) {
            // json_object_deep_copy accepts only a null destination, hence the fresh pointer on
            // every pass.
            json_object *v = nullptr;
            if (json_object_deep_copy(val, &v, nullptr) != 0 || jso_add_obj(copy, key, v) != 0) {
                json_object_put(copy);
                req->error_code = DS_ERR_ILLEGAL_METHOD;
                return -1;
            }
        }
    }
    json_object_put(req->request);
    req->request = copy;
    return 0;
}

// Tries the special methods by name first and leaves the rest to ds_handle. The loop repeats only
// after an envelope has been opened, so the decrypted request passes the same UTF-8 check and the
// same dispatch as a clear one.
int ds_vorn_handle(ds_request *req)
{
    if (!req)
        return -1;
    for (;;) {
        // Every text that enters the store is UTF-8, whichever way it came.
        if (!jso_strings_utf8_valid(req->request)) {
            DS_LOG(2, "[DS]Request text is not UTF-8.");
            return refuse(req, DS_ERR_UNSUPPORTED);
        }
        const char *method = jso_obj_get_string_origin(req->request, "method");
        if (!method) {
            DS_LOG(2, "[DS]Lack of method field.");
            return refuse_bare(req, DS_ERR_BAD_REQUEST);
        }
        // A copy, because method points into req->request, which the handlers below may free while
        // they still need the name.
        const std::string m = method;
        if (m == "securePassthrough") {
            // An envelope that cannot be decoded is answered, not dropped.
            if (int code = handle_encrypted(req))
                return refuse(req, code);
            // The decrypted request may itself be an envelope. The loop still ends, since each
            // inner text is shorter than the base64 that carried it.
            continue;
        }
        if (m == "multipleRequest")
            return handle_multiple(req);
        if (m == "scanApList" || m == "connectAp" || m == "getConnectStatus")
            return handle_onboarding(req, m);
        if (m == "setLanguage")
            return handle_set_language(req);
        if (m == "login")
            return handle_login(req);
        if (m == "setCloudServerType")
            return handle_cloud_server_type(req);
        if (ds_method_from_name(req, method) == DS_METHOD_NONE) {
            DS_LOG(2, "[DS]Signal method is illegal.");
            return refuse_bare(req, DS_ERR_ILLEGAL_METHOD);
        }
        req->error_code = 0;
        int r = ds_handle(req);
        // Plain methods are answered in clear: no secret goes with them.
        ds_strip_secrets(req->answer, 1);
        return r;
    }
}

// ---- the "seq" and "vorn_tag" headers

int http_parse_seq(http_context *ctx, const char *value)
{
    ctx->out_of_order = 0;
    long v = std::strtol(value, nullptr, 10);
    // strtol may return more than an int holds; clamping keeps the cast below from wrapping. Text
    // that does not start with a number counts as 0.
    if (v > INT32_MAX)
        v = INT32_MAX;
    if (v < INT32_MIN)
        v = INT32_MIN;
    uint32_t addr = http_peer_addr(ctx);
    http_login_ctx *lc = http_login_obtain(addr);
    if (!lc) {
        ctx->status = 401;
        ctx->auth_code = DS_ERR_NO_SESSION_SLOT;
        HTTPD_LOG(2, "[HTTPD]NULL == context->session");
        return 1;
    }
    int s = static_cast<int>(v);
    // Recorded before the number is judged, because http_check_vorn_tag hashes the number the
    // client sent, whether it is accepted or not.
    lc->last_seq = s;
    lc->seq_received = 1;
    bool accepted;
    bool higher = s > lc->highest_seq;
    // With a highest number of 100, the grace period accepts 90 and above, so requests that
    // overtook each other still pass. In strict mode only 101 and above will do.
    if (!lc->strict)
        accepted = static_cast<long>(s) >= static_cast<long>(lc->highest_seq) - 10;
    else
        accepted = higher;
    // Only a new highest number reopens the grace period and restarts its timer. A late one, such
    // as 95 after 100, is accepted without prolonging it.
    if (accepted && higher) {
        lc->highest_seq = s;
        lc->strict = 0;
        if (lc->seq_timer > 0)
            inet_del_timer(lc->seq_timer);
        lc->seq_timer = inet_add_timer(delay_setting_seq_timer_handle,
                                       reinterpret_cast<void *>(static_cast<uintptr_t>(addr)), 30, 1);
    }
    if (!accepted) {
        // The refusal is passed on through this flag, not the return value, and ctx->seq keeps its
        // earlier value.
        ctx->out_of_order = 1;
        HTTPD_PLOG(3, "[HTTPD]http seq illegaly.");
        return 0;
    }
    ctx->seq = s;
    return 0;
}

int http_parse_vorn_tag(http_context *ctx, const char *value)
{
    // Without a session the tag is dropped and the result is still 0; http_check_vorn_tag then
    // refuses because it finds no session either.
    http_session *s = http_session_obtain(http_peer_addr(ctx));
    if (s)
        std::snprintf(s->tag, sizeof s->tag, "%.64s", value);
    return 0;
}

// Both headers must have been parsed before this runs: it compares the tag stored by
// http_parse_vorn_tag with a hash that includes the number stored by http_parse_seq.
int http_check_vorn_tag(http_context *ctx)
{
    uint32_t addr = http_peer_addr(ctx);
    http_session *s = http_session_find(addr);
    if (!s)
        return -1;
    http_login_ctx *lc = http_login_find(addr);
    if (!lc) {
        ctx->status = 401;
        ctx->auth_code = DS_ERR_NO_SESSION_SLOT;
        return -1;
    }
    // From here on the refusal is that of a wrong tag: the client did not
    // prove the session's secret.
    ctx->auth_code = DS_ERR_LOGIN_FAILED;
    const char *body = http_body(ctx);
    if (!body || ctx->body_have == 0 || !s->secret[0])
        return -1;
    char seq[16];
    // Uses the number just received, or the highest one known when none has arrived. The longest
    // value, "-2147483648", takes 12 bytes with its terminator.
    std::snprintf(seq, sizeof seq, "%d", lc->seq_received ? lc->last_seq : lc->highest_seq);
    // The tag is the SHA-256 of secret, body and decimal sequence number, joined without
    // separators: body {} and number 7 hash as the secret followed by {}7. The body is added by
    // length, so a zero byte in it does not cut it short.
    std::string text = std::string(s->secret) + std::string(body, ctx->body_have) + seq;
    char h[65];
    if (http_sha256_hex(text.data(), text.size(), h) != 0)
        return -1;
    // The refusal keeps the request's code: "session missing or tag mismatch".
    return std::strlen(s->tag) == 64 && std::strcmp(h, s->tag) == 0 ? 0 : -1;
}
