// The camera application group `cap`: the image, lamp, on-screen display,
// alarm, audio, storage and detection modules that stop together, in a fixed
// order, when the device prepares a firmware upgrade or shuts the
// application down. It is registered with the group-stop flag, so the data
// store's stop of the flagged modules stops it; it does no work of its own
// when it starts.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The members, in this order (blank-separated).
#define CAP_MODULE_LIST                                                                                            \
    "hsr gpio osd image dn_switch cover video msg_alarm md_alarm od_alarm id_alarm cd_alarm pd_alarm speaker "    \
    "sd_card record_plan led_rule alarm_clock audio_library detection_region usr_cfg_conv"

void cap_main(void);
int cap_start(void);
int cap_stop(void);

#ifdef __cplusplus
}
#endif
