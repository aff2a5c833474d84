// The cloud link's console logger (see cloud_log.h).
#include "cloud/cloud_log.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "platform/orva_time.h"

namespace {

// Formats log lines with local time, a coloured level tag and the source position, and prints them
// to standard output. cloud_iot_log passes its arguments to cloud_logger_vlog, which drops
// messages below the logger's threshold and has cloud_log_format build the rest in a fixed buffer.
// The one shared logger holds only that threshold, which a JSON object can change at run time.
const char *const k_tags[] = {"[LOW]", "[TRACE]", "[WARN]", "[ERROR]"};
// Indexed by level like the tags, so both tables need an entry for each level up to
// CLOUD_LOG_ERROR, the only bound that is checked.
const char *const k_colours[] = {"\033[42;37m", "\033[44;37m", "\033[45;37m", "\033[41;37m"};
const char k_reset[] = "\033[0m";

cloud_logger g_iot_logger = {CLOUD_LOG_DEFAULT_THRESHOLD};

} // namespace

int cloud_log_format(char *out, int size, int level, const char *module, const char *file, const char *func,
                     int line, const char *fmt, va_list ap)
{
    if (!out || size < 1 || !func || !fmt || level < 0 || level > CLOUD_LOG_ERROR)
        return -1;
    time_t now = orva_time(nullptr);
    struct tm tm = {};
    orva_localtime_r(&now, &tm);
    int n = snprintf(out, (size_t)size, "[%04d-%02d-%02d %02d:%02d:%02d] %s%s%s[%s]%s:%d(%s) - ", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, k_colours[level], k_tags[level],
                     k_reset, module ? module : "", file ? file : "", line, func);
    if (n < 0)
        return -1;
    // snprintf reports the length it wanted, so the prefix alone filled the buffer; the length
    // really stored is size - 1.
    if (n >= size)
        return size - 1;
    int m = vsnprintf(out + n, (size_t)(size - n), fmt, ap);
    // If the message cannot be formatted, the prefix alone is still returned.
    if (m < 0)
        return n;
    n += m;
    if (n >= size)
        n = size - 1;
    // The messages carry their own "\n" or "\r\n"; the logger adds one.
    while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\r'))
        out[--n] = 0;
    return n;
}

int cloud_logger_vlog(cloud_logger *logger, int level, const char *module, const char *file, const char *func,
                      int line, const char *fmt, va_list ap)
{
    if (level < 0 || level > CLOUD_LOG_ERROR || !func || !fmt)
        return -1;
    // A filtered message counts as success. Without a logger there is no filter and the message is
    // printed.
    if (logger && (uint32_t)level < logger->threshold)
        return 0;
    char text[2048];
    int n = cloud_log_format(text, sizeof text, level, module, file, func, line, fmt, ap);
    if (n < 0)
        return -1;
    fputs(text, stdout);
    // The formatter stripped trailing line breaks, so each message ends in exactly one.
    fputs("\n", stdout);
    fflush(stdout);
    return 0;
}

int cloud_logger_set_level(cloud_logger *logger, json_object *obj)
{
    if (!logger || !obj || !json_object_is_type(obj, json_type_object))
        return -1;
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, "level", &v) || !v)
        return -1;
    if (!json_object_is_type(v, json_type_int))
        return -1;
    int64_t level = json_object_get_int64(v);
    // Checked as a 64-bit value before the cast, so an oversized number is refused. {"level":2}
    // drops levels 0 and 1; a failed call leaves the threshold as it was.
    if (level < 0 || level > CLOUD_LOG_OFF)
        return -1;
    logger->threshold = (uint32_t)level;
    return 0;
}

int cloud_iot_log(int level, const char *module, const char *file, const char *func, int line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = cloud_logger_vlog(&g_iot_logger, level, module, file, func, line, fmt, ap);
    va_end(ap);
    return r;
}

int cloud_iot_set_log_level(json_object *obj) { return cloud_logger_set_level(&g_iot_logger, obj); }

cloud_logger *cloud_iot_logger(void) { return &g_iot_logger; }
