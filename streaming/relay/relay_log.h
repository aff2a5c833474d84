// Log helpers of the relay layer.
#pragma once

#include "platform/msg.h"
#include "streaming/relay/relay.h"

#define RELAY_LOG(level, ...) \
    msg_debug(RELAY_LOG_MODULE, RELAY_LOG_SUBMODULE, (level), __func__, __LINE__, __VA_ARGS__)

#include <cstddef>
#include <cstring>

// Copies at most size - 1 characters of src and terminates (a null src
// gives an empty text).
inline void relay_copy_text(char *dst, size_t size, const char *src)
{
    if (!dst || size == 0)
        return;
    size_t n = src ? strnlen(src, size - 1) : 0;
    std::memcpy(dst, src ? src : "", n);
    dst[n] = 0;
}
