// Log macro of the card store: every text carries the "[STM]" tag itself.
#pragma once

#include "platform/msg.h"

#define STM_LOG_MODULE 3
#define STM_LOG(level, ...) msg_debug(STM_LOG_MODULE, LOG_SUBMOD_NONE, (level), __func__, __LINE__, __VA_ARGS__)
#define STM_ERR(...) STM_LOG(LOG_LEVEL_ERROR, __VA_ARGS__)
#define STM_WARN(...) STM_LOG(LOG_LEVEL_WARN, __VA_ARGS__)
#define STM_INFO(...) STM_LOG(LOG_LEVEL_INFO, __VA_ARGS__)
