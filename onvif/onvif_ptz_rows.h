// What the PTZ pass-through rows share: faults, request objects, the
// credential check in front of a translation, the generic builder.
#pragma once

#include "onvif/onvif_ptz.h"

#ifdef __cplusplus
extern "C" {
#endif

// Records the fault (error 12) and returns -1.
int ptz_fault(struct soap *s, const char *value, const char *sub1, const char *sub2, const char *reason);
// The answer's "error_code" into *code: 0, or -1 (logged) when it has none.
int ptz_answer_code(struct json_object *answer, int64_t *code);
// {"method":method, module:{action:{}}}; *inner is the action's object (the
// module's when action is null).
struct json_object *ptz_request_new(const char *method, const char *module, const char *action,
                                    struct json_object **inner);
// The credential check, then fn.
int ptz_with_auth(struct soap *s, struct json_object **request, ptz_request_fn fn);
// The generic builder: credentials, PTZ present (else -1 without a fault),
// then the fixed request text.
int tptz_generate_xml_to_json(struct soap *s, struct json_object **request, const char *text);

#ifdef __cplusplus
}
#endif
