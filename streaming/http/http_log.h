// Log call of the HTTP streaming server and its sessions: the streaming
// group's module id without a submodule; the texts carry their own "[HTTP]".
#pragma once

#include "platform/msg.h"

#define HTTP_LOG_MODULE 1
#define HTTP_LOG(level, ...) msg_debug(HTTP_LOG_MODULE, LOG_SUBMOD_NONE, (level), __func__, __LINE__, __VA_ARGS__)
