// Logging of the data store (log module 2, no submodule).
#pragma once

#include "platform/msg.h"

#define DS_LOG(level, ...) msg_debug(LOG_LIBDS, LOG_SUBMOD_NONE, (level), __func__, __LINE__, __VA_ARGS__)
// For lines whose function name is part of the text's identity.
#define DS_LOG_FN(fn, level, ...) msg_debug(LOG_LIBDS, LOG_SUBMOD_NONE, (level), (fn), __LINE__, __VA_ARGS__)
