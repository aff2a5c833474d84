// The "error_code" values of the JSON API and of the local server. Codes not
// listed here are a module's own (a check callback, hook or action result),
// passed through unchanged.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum ds_error_code {
    DS_OK = 0,
    // The HTTP layer could not read or parse the request.
    DS_ERR_HTTP_READ = -10000,
    // Internal failure: missing parameters, an answer that cannot be built, a
    // failing hook or action, a section unknown to "get", a request that
    // cannot be converted, a delete area that cannot be built.
    DS_ERR_INTERNAL = -40101,
    // Method code outside 1..5; allocation failures.
    DS_ERR_ILLEGAL_METHOD = -40103,
    // Table or action unknown.
    DS_ERR_NOT_SUPPORTED = -40106,
    // The caller's rights do not cover the segment, action or hook.
    DS_ERR_FORBIDDEN = -40107,
    // A module named in the request is registered but not started.
    DS_ERR_NOT_STARTED = -40109,
    // add: the section exists and its table is not preallocated.
    DS_ERR_SECTION_EXISTS = -40203,
    // delete: the section does not exist.
    DS_ERR_SECTION_NOT_FOUND = -40205,
    // add: the table is full.
    DS_ERR_TABLE_FULL = -40207,
    // delete: the table has no sections.
    DS_ERR_TABLE_EMPTY = -40208,
    // Unknown method name; request without members; missing "params" or
    // "requests" of special methods and batches.
    DS_ERR_UNSUPPORTED = -40209,
    // Missing "method"; malformed request; a body that is not JSON.
    DS_ERR_BAD_REQUEST = -40210,
    // The request's "seq" is out of order.
    DS_ERR_SEQ = -40214,
    // Login failed; the generic refusal for lack of authorisation.
    DS_ERR_LOGIN_FAILED = -40401,
    // The client is locked after repeated login failures.
    DS_ERR_CLIENT_LOCKED = -40404,
    // No session token while in factory state.
    DS_ERR_FACTORY_NO_TOKEN = -40405,
    // No free login context or session slot.
    DS_ERR_NO_SESSION_SLOT = -40406,
    // Missing or wrong session token.
    DS_ERR_BAD_TOKEN = -40407,
    // The login's digest answers a challenge that is no longer the address's
    // (a parallel login replaced it): the session it would open is gone as a
    // wrong token's is, and the client starts the login again.
    DS_ERR_LOGIN_RESTART = DS_ERR_BAD_TOKEN,
    // Login with a valid temporary password (treated as success).
    DS_ERR_TEMP_PASSWORD = -40409,
    // The user name is not the root account's.
    DS_ERR_NOT_ROOT_USER = -40411,
    // First step of the two-step login: the digest is expected next.
    DS_ERR_LOGIN_CHALLENGE = -40413,
    // Account changes and their checks.
    DS_ERR_PASSWORD_LENGTH = -50927,
    DS_ERR_ENCRYPT_TYPE = -50930,
    // add: section name not "<table>_<index>", or the index out of range.
    DS_ERR_SECTION_NAME = -60304,
    DS_ERR_PASSWORD_DIGITS = -60321,
    DS_ERR_NO_ACCOUNT = -60502,
    DS_ERR_OLD_PASSWORD = -60506,
    DS_ERR_USER_EXISTS = -60509,
    DS_ERR_ACCOUNT_RECORD = -60512,
    DS_ERR_GROUP_FULL = -60514,
    DS_ERR_MAX_NUM_ERR = -61702,
    DS_ERR_RESOLUTION = -61911,
    DS_ERR_RESOLUTION_PANORAMA = -61912,
    DS_ERR_PLUGIN_URL = -63601,
    // Login refused: the device is bound through Frustration-Free Setup.
    DS_ERR_FFS_BOUND = -90000,
};

#ifdef __cplusplus
}
#endif
