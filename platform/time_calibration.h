// MSG_TIME_CALIBRATION (0x5005): whoever sets the camera's clock announces it
// with this 8-byte payload, {u32 result, u32 source}, little-endian words.
// result 0: the clock was set (the time is now valid); 2: it was left as it
// was. Receivers that schedule by the clock (the system module's timed
// reboot and upgrade window, storage, the alarm clock, the time clients)
// include this header.
#pragma once

#include <stdint.h>
#include <string.h>

#include "platform/msg.h"

#define TIME_CALIBRATION_LEN 8

enum {
    TIME_CAL_RESULT_SET = 0,
    TIME_CAL_RESULT_FAILED = 1,
    TIME_CAL_RESULT_UNCHANGED = 2,
};

// Who set the clock.
enum {
    TIME_CAL_SRC_SD_CARD = 0,
    TIME_CAL_SRC_SNTP = 1,
    TIME_CAL_SRC_ZTNTP = 2,
    TIME_CAL_SRC_CLOUD = 3,
    TIME_CAL_SRC_SET_DATE = 4,
    TIME_CAL_SRC_FILE_DATE = 5,
    TIME_CAL_SRC_HWCLOCK = 6,
    TIME_CAL_SRC_BOOT_SET_DATE = 7,
};

typedef struct TimeCalibration {
    uint32_t result;
    uint32_t source;
} TimeCalibration;

static inline void time_calibration_encode(const TimeCalibration *m, uint8_t out[TIME_CALIBRATION_LEN])
{
    for (int i = 0; i < 4; i++) {
        out[i] = (uint8_t)(m->result >> (8 * i));
        out[4 + i] = (uint8_t)(m->source >> (8 * i));
    }
}

// 0, or -1 unless `len` is exactly TIME_CALIBRATION_LEN.
static inline int time_calibration_decode(const void *data, uint32_t len, TimeCalibration *m)
{
    if (!data || !m || len != TIME_CALIBRATION_LEN)
        return -1;
    const uint8_t *p = (const uint8_t *)data;
    m->result = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    m->source = (uint32_t)p[4] | (uint32_t)p[5] << 8 | (uint32_t)p[6] << 16 | (uint32_t)p[7] << 24;
    return 0;
}
