// The request front end of the JSON API for peers that may send the
// encrypted envelope ("securePassthrough"), batches of API methods
// ("multipleRequest", translated through "/etc/dsd_convert.json") and the
// special methods ("login", the onboarding methods, "setLanguage",
// "setCloudServerType"). Used by the local server and the cloud passthrough
// in place of ds_handle. Event-loop thread only.
#pragma once

#include "core/datastore/ds_request.h"

#ifdef __cplusplus
extern "C" {
#endif

// The caller has run ds_parse. 0, or -1 when the request was refused before
// an answer could be built (error_code set, answer NULL).
int ds_vorn_handle(ds_request *req);
// Loads the conversion table once (a second call does nothing). 0 or -1.
int ds_convert_init(void);
// Builds the data-store request of one batch element from the table entry
// of `api_method` and the element's "params": req->request is replaced.
// 0 or -1 (req->error_code set for allocation failures).
int ds_convert_parse(ds_request *req, struct json_object *element, const char *api_method);
// Tests only: forget the loaded table.
void ds_convert_reset(void);

// Envelope helpers (also used by tests and the fuzz target). The base64 text
// of AES-128-CBC/PKCS#7 ciphertext under key and iv: a new JSON object, or
// NULL when it does not decode, decrypt, unpad or parse.
struct json_object *ds_decrypt_envelope(const char *b64, size_t len, const unsigned char key[16],
                                        const unsigned char iv[16]);
// The reverse: a malloc'd base64 text of the encrypted `text`, or NULL.
char *ds_encrypt_text(const char *text, size_t len, const unsigned char key[16], const unsigned char iv[16]);

#ifdef __cplusplus
}
#endif
