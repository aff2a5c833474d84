// The cloud link's console logger: one line per message, with the local
// date and time, a coloured level tag, the module tag, the file, the line
// and the function. The event client logs through the same code with a
// threshold of its own (a second cloud_logger record).
//
// Threads: the event loop and the firmware download job call it; each call
// prints one line with separate writes, so lines of two threads can
// interleave. The threshold is a plain word read without a lock.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <json-c/json.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CLOUD_LOG_LOW = 0,
    CLOUD_LOG_TRACE = 1,
    CLOUD_LOG_WARN = 2,
    CLOUD_LOG_ERROR = 3,
    CLOUD_LOG_OFF = 4,          // as a threshold: nothing is printed
    CLOUD_LOG_DEFAULT_THRESHOLD = 2,
};

typedef struct cloud_logger {
    volatile uint32_t threshold;    // 0..4
} cloud_logger;

// The prefix (with the tag's colour codes) and the message into `out`,
// without the newline. The length written, or -1 for a missing function
// name or format. Used by the loggers and their tests.
int cloud_log_format(char *out, int size, int level, const char *module, const char *file, const char *func,
                     int line, const char *fmt, va_list ap);

// 0 (also when filtered out), -1 when the level is above 3 or the function
// name or format is missing.
int cloud_logger_vlog(cloud_logger *logger, int level, const char *module, const char *file, const char *func,
                      int line, const char *fmt, va_list ap);

// Reads the integer "level" of the object: 0 to 4 becomes the threshold (0);
// -1 for a missing object or member or a value outside 0..4.
int cloud_logger_set_level(cloud_logger *logger, json_object *obj);

// The cloud link's logger (threshold 2 at start).
int cloud_iot_log(int level, const char *module, const char *file, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));
int cloud_iot_set_log_level(json_object *obj);
cloud_logger *cloud_iot_logger(void);

#ifdef __cplusplus
}
#endif

// Call sites: CLOUD_IOT_LOG(CLOUD_LOG_ERROR, "buf malloc error.\n").
#define CLOUD_IOT_LOG(level, ...) cloud_iot_log((level), "CloudIot", __FILE_NAME__, __func__, __LINE__, __VA_ARGS__)
