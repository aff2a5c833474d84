// Log helpers of the transport-stream, packing and talk code: the streaming
// group's module id with no submodule, and the persistent log.
#pragma once

#include "platform/msg.h"

#define TS_LOG_MODULE 1
#define TS_LOG(level, ...) msg_debug(TS_LOG_MODULE, LOG_SUBMOD_NONE, (level), __func__, __LINE__, __VA_ARGS__)
#define TS_PLOG(type, ...) msg_push_log((type), __func__, __LINE__, __VA_ARGS__)
