// Debug log of the discovery listener (network services, submodule zdpd).
#pragma once

#include "platform/msg.h"

#define ZDPD_LOG(level, ...) msg_debug(0, 16, (level), __func__, __LINE__, __VA_ARGS__)
