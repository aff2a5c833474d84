// What the day/night detector's files share among themselves.
#pragma once

#include "camera/dn_switch.h"
#include "core/datastore/ds.h"
#include "platform/msg.h"

#define DN_LOG_MODULE 3
#define DN_LOG_SUBMODULE 9
#define DN_LOG(level, ...) msg_debug(DN_LOG_MODULE, DN_LOG_SUBMODULE, (level), __func__, __LINE__, __VA_ARGS__)
#define DN_PLOG(...) msg_push_log(4, __func__, __LINE__, __VA_ARGS__)

uint64_t dn_now_ms(DnSwitchContext &c);
int dn_send(DnSwitchContext &c, uint32_t id, const void *data, uint32_t len);
// 0x7017 {1, day}.
int dn_send_cmd(DnSwitchContext &c, uint32_t day);
// The lamp record's fields the detector follows (the white lamp's only for
// the white-lamp algorithm).
void dn_light_status_take(DnSwitchContext &c, const LightStatus &ls, bool wl);
// The algorithm's constants of "/dn_params/basic_params" taken at start.
void dn_switch_take_basic(DnSwitchContext &c, const DnBasicParams &bp);

// A whole section read; false for anything else.
inline bool dn_read(const char *path, void *buf, uint32_t size)
{
    return ds_read(path, buf, size) == static_cast<int>(size);
}
