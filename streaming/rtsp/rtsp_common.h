// Pieces the RTSP server and its RTP side share: the log call of the RTSP
// submodule and the manufacturer text that names the server in its realm and
// in its session descriptions.
#pragma once

#include <stddef.h>

#include "platform/msg.h"

// Log ids of the streaming group and its RTSP submodule; the texts carry
// their own "[RTSP]" tag.
#define RTSP_LOG_MODULE 1
#define RTSP_LOG_SUBMODULE 19
#define RTSP_LOG(level, ...) msg_debug(RTSP_LOG_MODULE, RTSP_LOG_SUBMODULE, (level), __func__, __LINE__, __VA_ARGS__)

#ifdef __cplusplus
extern "C" {
#endif

// The device section that holds the manufacturer, and where.
#define RTSP_DEVICE_INFO_PATH "/device_info/info"
#define RTSP_DEVICE_INFO_SIZE 444
#define RTSP_MANUFACTURER_OFFSET 121
#define RTSP_MANUFACTURER_MAX 64

// Copies the manufacturer text of "/device_info/info" into `out` (at most
// size - 1 characters, terminated). 0, or -1 when the section cannot be read
// (out is then empty). An empty text is a successful read.
int rtsp_read_manufacturer(char *out, size_t size);

#ifdef __cplusplus
}
#endif
