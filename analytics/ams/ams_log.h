// Log lines of the analytics: module 18, one submodule per part, the text
// wrapped in the analytics colour codes (information cyan, warning yellow,
// error red).
#pragma once

#include "analytics/ams/ams.h"
#include "platform/msg.h"

#define AMS_TAG "\033[0;44m[AMS]\033[0m "
#define AMS_LOGI(sub, fmt, ...)                                                                                    \
    msg_debug(AMS_LOG_MODULE, (sub), LOG_LEVEL_INFO, __func__, __LINE__, AMS_TAG "\033[1;36m" fmt "\033[0m",       \
              ##__VA_ARGS__)
#define AMS_LOGW(sub, fmt, ...)                                                                                    \
    msg_debug(AMS_LOG_MODULE, (sub), LOG_LEVEL_WARN, __func__, __LINE__, AMS_TAG "\033[1;33m" fmt "\033[0m",       \
              ##__VA_ARGS__)
#define AMS_LOGE(sub, fmt, ...)                                                                                    \
    msg_debug(AMS_LOG_MODULE, (sub), LOG_LEVEL_ERROR, __func__, __LINE__, AMS_TAG "\033[1;31m" fmt "\033[0m",      \
              ##__VA_ARGS__)
