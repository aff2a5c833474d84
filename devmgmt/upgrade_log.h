// Log module and submodule of the upgrade module and its image checks.
#pragma once

#include "platform/msg.h"

#define UPGRADE_LOG(level, ...) msg_debug(0, 16, (level), __func__, __LINE__, __VA_ARGS__)
