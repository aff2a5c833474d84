/*
 * Checks and splits text that arrives as raw bytes: numeric ids, URLs, an HTTP answer head and a
 * JSON list of locations. The list parser runs ids and URLs through the same checks that are
 * exported to callers, then copies what passes into fixed arrays. Nothing is kept between calls,
 * so the functions can be used in any order. Results go into memory the caller owns, and failures
 * come back as return codes.
 */
#include "media/voice/voice_http.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string_view>

#include <json-c/json.h>

#include "platform/jso.h"

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Copies a terminated text of at most size - 1 characters; false otherwise.
bool copy_text(char *dst, size_t size, const char *src)
{
    if (!src)
        return false;
    // The scan stops after size characters. A result equal to size means the terminator did not
    // fit, so the copy is refused rather than cut and dst stays as it was.
    size_t n = strnlen(src, size);
    if (n >= size)
        return false;
    memcpy(dst, src, n + 1);
    return true;
}

} // namespace

extern "C" int audio_lib_id_valid(const char *id)
{
    if (!id)
        return 0;
    // Looking one character past the limit is enough to tell a 64-character text from a valid one
    // of 63.
    size_t n = strnlen(id, VOICE_ID_MAX + 1);
    if (n == 0 || n > VOICE_ID_MAX)
        return 0;
    for (size_t i = 0; i < n; i++)
        if (!is_digit(id[i]))
            return 0;
    return 1;
}

extern "C" int audio_lib_id_type(const char *id)
{
    if (!audio_lib_id_valid(id))
        return -1;
    size_t n = strlen(id);
    // Longer ids are decided by length alone. What remains has at most 10 digits, so the sum below
    // fits easily in 64 bits. For "20480", which is 0x5000, the shift gives type 5.
    if (n >= VOICE_CLOUD_ID_MIN)
        return 4;
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++)
        v = v * 10 + static_cast<uint64_t>(id[i] - '0');
    return static_cast<int>((v >> 12) & 0xF);
}

extern "C" int voice_http_parse_head(const char *buf, size_t len, VoiceHttpHead *out)
{
    if (!out)
        return VOICE_HTTP_BAD_STATUS_LINE;
    // Set before the other checks so that a failed call leaves defined values. A later failure
    // keeps what was already read: after VOICE_HTTP_NO_END the status is valid.
    out->status = 0;
    out->content_length = -1;
    out->head_len = 0;
    if (!buf)
        return VOICE_HTTP_BAD_STATUS_LINE;
    std::string_view s(buf, len);
    // "HTTP/" digit "." digit " " code
    if (s.size() < 12 || s.substr(0, 5) != "HTTP/" || !is_digit(s[5]) || s[6] != '.' || !is_digit(s[7]) ||
        s[8] != ' ')
        return VOICE_HTTP_BAD_STATUS_LINE;
    int code = 0;
    size_t i = 9;
    for (; i < s.size() && i < 12 && is_digit(s[i]); i++)
        code = code * 10 + (s[i] - '0');
    // Exactly three digits are required, ended by a space, a carriage return or the end of the
    // bytes; "2000" fails here.
    if (i != 12 || (i < s.size() && s[i] != ' ' && s[i] != '\r'))
        return VOICE_HTTP_BAD_STATUS_LINE;
    out->status = code;
    size_t end = s.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return VOICE_HTTP_NO_END;
    out->head_len = end + 4;
    // Keeps the first "\r\n" of the blank line, so the last header also has a line end to be
    // found. With "HTTP/1.1 200 OK" and "Content-Length: 5", end is 34, head_len 38 and head 36
    // bytes; the loop stops once pos reaches 34.
    std::string_view head = s.substr(0, end + 2);
    size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos + 2 < head.size()) {
        size_t line_start = pos + 2;
        size_t line_end = head.find("\r\n", line_start);
        if (line_end == std::string_view::npos)
            break;
        std::string_view line = head.substr(line_start, line_end - line_start);
        static constexpr std::string_view k_name = "content-length:";
        if (line.size() >= k_name.size() && strncasecmp(line.data(), k_name.data(), k_name.size()) == 0) {
            std::string_view v = line.substr(k_name.size());
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
                v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
                v.remove_suffix(1);
            // Twelve digits at most keep n far below the int64_t limit. A sign fails the digit
            // test below.
            if (v.empty() || v.size() > 12)
                return VOICE_HTTP_BAD_LENGTH;
            int64_t n = 0;
            for (char c : v) {
                if (!is_digit(c))
                    return VOICE_HTTP_BAD_LENGTH;
                n = n * 10 + (c - '0');
            }
            out->content_length = n;
        }
        pos = line_end;
    }
    return VOICE_HTTP_OK;
}

extern "C" int voice_url_valid(const char *url)
{
    if (!url)
        return 0;
    size_t n = strnlen(url, VOICE_URL_MAX + 1);
    if (n == 0 || n > VOICE_URL_MAX)
        return 0;
    for (size_t i = 0; i < n; i++) {
        // Unsigned, so that bytes from 0x80 up are refused whether or not plain char is signed.
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (c <= ' ' || c >= 0x7f)
            return 0;
    }
    return 1;
}

extern "C" int voice_url_host(const char *url, char *host, size_t size)
{
    if (!url || !host || size == 0)
        return -1;
    host[0] = '\0';
    std::string_view u(url, strnlen(url, VOICE_URL_MAX + 1));
    for (std::string_view p : {std::string_view("http://"), std::string_view("https://")}) {
        if (u.size() >= p.size() && strncasecmp(u.data(), p.data(), p.size()) == 0) {
            u.remove_prefix(p.size());
            break;
        }
    }
    size_t slash = u.find('/');
    if (slash != std::string_view::npos)
        u = u.substr(0, slash);
    size_t colon = u.find(':');
    if (colon != std::string_view::npos)
        u = u.substr(0, colon);
    if (u.empty() || u.size() >= size || u.size() > VOICE_HOST_MAX)
        return -1;
    memcpy(host, u.data(), u.size());
    host[u.size()] = '\0';
    return 0;
}

extern "C" int voice_locations_parse(const char *body, size_t len, VoiceLocation *out, size_t max, size_t *count,
                                     int *error_code)
{
    if (count)
        *count = 0;
    if (error_code)
        *error_code = 0;
    if (!body)
        return VOICE_LOC_NOT_JSON;
    JsoPtr root(jso_from_string_len(body, len));
    if (!root || !json_object_is_type(root.get(), json_type_object))
        return VOICE_LOC_NOT_JSON;
    int64_t ec = 0;
    // A missing code is reported as -1 through error_code, so the caller can tell it from the
    // server's own value.
    if (jso_obj_get_int(root.get(), "error_code", &ec) != 0) {
        if (error_code)
            *error_code = -1;
        return VOICE_LOC_ERROR_CODE;
    }
    if (ec != 0) {
        if (error_code)
            *error_code = static_cast<int>(ec);
        return VOICE_LOC_ERROR_CODE;
    }
    json_object *result = jso_get(root.get(), "result");
    if (!result || !json_object_is_type(result, json_type_object))
        return VOICE_LOC_NO_RESULT;
    json_object *list = jso_get(result, "voiceFileList");
    if (!list || !json_object_is_type(list, json_type_array))
        return VOICE_LOC_NOT_ARRAY;
    size_t n = jso_array_length(list);
    if (n == 0)
        return VOICE_LOC_EMPTY;
    size_t kept = 0;
    // Skipped entries use up no slot in out. If all are skipped, or out is null, the result is
    // still VOICE_LOC_OK with a count of 0; VOICE_LOC_EMPTY is kept for an empty array.
    for (size_t i = 0; i < n && out && kept < max; i++) {
        json_object *e = jso_array_get_idx(list, i);
        if (!e || !json_object_is_type(e, json_type_object))
            continue;
        VoiceLocation loc{};
        const char *id = jso_obj_get_string_origin(e, "fileId");
        if (!audio_lib_id_valid(id) || !copy_text(loc.file_id, sizeof loc.file_id, id))
            continue;
        int64_t code = 0;
        loc.error_code = jso_obj_get_int(e, "errorCode", &code) == 0 ? static_cast<int32_t>(code) : -1;
        const char *fmt = jso_obj_get_string_origin(e, "format");
        if (fmt) {
            // The stored format is cut to 15 characters, while the comparison below uses the whole
            // text.
            snprintf(loc.format, sizeof loc.format, "%s", fmt);
            loc.alaw = strcmp(fmt, "alaw") == 0;
        }
        const char *url = jso_obj_get_string_origin(e, "voiceUrl");
        // An entry with an unusable URL is kept, and its url stays empty because loc starts
        // zeroed.
        if (voice_url_valid(url))
            copy_text(loc.url, sizeof loc.url, url);
        out[kept++] = loc;
    }
    if (count)
        *count = kept;
    return VOICE_LOC_OK;
}
