// The server's own transfer URLs and maintenance actions, and the pieces of
// them that work over plain buffers (the export file, the log records), so
// they can be checked without a running server.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string>
#include <utility>
#include <vector>

#include "core/webapi/uhttpd.h"

struct json_object;

enum { SPECIAL_ZT_HEADER_LEN = 232 };

// Renders the log areas into "/tmp/syslog.txt" and "/tmp/syslogerr.txt",
// keeping records of `type` (0 every type). 0 or -40101.
extern "C" int http_make_log_file(int type);

// Configuration export into "/tmp/config.bin" (the "download_conf" action).
int http_uc_export(ds_request *req, json_object *param);
// Configuration import: the POST body of "/admin/system/upload_conf".
int uc_post_handle(http_context *ctx);

// One log record "<type>seconds[text"; text points at its "[".
typedef struct special_log_record {
    int type;
    time_t seconds;
    const char *text;
    size_t text_len;
} special_log_record;
int special_parse_log_record(const char *rec, size_t len, special_log_record *out);
// The records of an area, oldest first (the empty record ends it).
int special_log_records(const uint8_t *area, size_t size, std::vector<std::pair<const char *, size_t>> *out);
// The download form of an area's records of `type`.
int special_render_log(const uint8_t *area, size_t size, int type, std::string *out);
// One page of records, newest first, into `answer` ("syslog", "page", "total").
int special_log_page(const uint8_t *area, size_t size, int type, int page, int per_page, json_object *answer);

// The export file for configuration image[0..n), the device header and the
// size of the device-header partition. 0 or -1.
int special_build_export(const uint8_t *image, uint32_t n, const uint8_t header[SPECIAL_ZT_HEADER_LEN],
                         uint32_t part_size, uint32_t product_id, std::vector<uint8_t> *out);
// Checks (digest, length, product id, device header) and decrypts an export
// file in place; the configuration image starts at *image_off. 0 or -40101.
int special_check_import(uint8_t *body, size_t len, const uint8_t own_header[SPECIAL_ZT_HEADER_LEN],
                         uint32_t part_size, uint32_t product_id, size_t *image_off);

// The "get_plugin_url" answer from its parameters and the version text (NULL
// when unreadable). 0 or -63601.
int special_plugin_answer(json_object *param, const char *version_text, bool installer_present,
                          json_object *answer);
