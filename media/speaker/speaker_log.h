// Log helpers of the speaker and the voice library: module 12 (audio
// output), no submodule.
#pragma once

#include "platform/msg.h"

#define SPEAKER_LOG_MODULE 12
#define SPEAKER_LOG(level, ...) msg_debug(SPEAKER_LOG_MODULE, LOG_SUBMOD_NONE, (level), __func__, __LINE__, __VA_ARGS__)
