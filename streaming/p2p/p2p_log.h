// Log helpers of the P2P code (sessions, STUN, footprint TTL, UDT clients):
// the streaming group's module id with no submodule, and the persistent log.
#pragma once

#include "platform/msg.h"

#define P2P_LOG_MODULE 1
#define P2P_LOG(level, ...) msg_debug(P2P_LOG_MODULE, LOG_SUBMOD_NONE, (level), __func__, __LINE__, __VA_ARGS__)
#define P2P_PLOG(type, ...) msg_push_log((type), __func__, __LINE__, __VA_ARGS__)
