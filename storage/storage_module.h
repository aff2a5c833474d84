// The data-store modules `storage` (the recording store as a whole: start
// and stop of its layers in a fixed order, the SD hot-plug receiver, the
// factory test-card check, the time calibration) and `sd_card` (block-device
// presence turned into SD-card events on message 0x7001).
//
// Everything here runs on the event loop.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <json-c/json.h>

#include "platform/msg.h"   // MSG_LED_STATE

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SD_EVENT_MSG_LEN = 136,
    SD_EVENT_MAX_DEV = 4,
    SD_EVENT_DEV_LEN = 32,
};

// Payload of 0x7001 (sent whole, 136 bytes, host byte order).
typedef struct SdEventMsg {
    uint32_t status;            // 1 online, 0 offline
    uint32_t count;             // 0 .. 4
    char dev[SD_EVENT_MAX_DEV][SD_EVENT_DEV_LEN];
} SdEventMsg;

// Registers both modules (the ordered list calls it).
void storage_register(void);

int storage_start(void);
int storage_stop(void);
int sd_event_callback(uint32_t id, const void *data, uint32_t len);
int storage_time_calibration_cb(uint32_t id, const void *data, uint32_t len);
// -2 no path, -1 unreadable, 0 first sector all zero, 2 factory test card,
// 1 otherwise.
int mmc_test(const char *path);
// Whether `sector` (512 bytes) holds `marker` (the scan of mmc_test).
int mmc_sector_has_marker(const uint8_t *sector, size_t len, const char *marker);

int sd_card_start(void);
int sd_card_stop(void);
int plug_status_update(json_object *param);
// Fills `msg` with the rows of card `index` whose presence became `status`.
void update_bdev_status(uint32_t index, uint32_t status, SdEventMsg *msg);
// The 136 bytes of a message; 0 or -1.
int sd_event_pack(const SdEventMsg *msg, uint8_t *out, size_t size);
int sd_event_parse(const uint8_t *data, size_t len, SdEventMsg *out);
// Tests: the rows' last status back to 0.
void sd_card_reset_table(void);

#ifdef __cplusplus
}
#endif
