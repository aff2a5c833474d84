// Message bus and logging of the platform.
//
// A message is a 32-bit id and a byte payload. msg_send broadcasts it to every
// handler attached to the id in this process and in every other process on the
// same root (the monitor, the tools, later services). Handlers always run on
// the receiving process's event loop, never inside msg_send; the sender's own
// handlers receive its broadcasts too.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Well-known message ids of the system.
enum {
    MSG_DMS_CMD = 36,             // console command (payload: see dms_cmd.h)
    MSG_PROCESS_STATE = 38,       // orva_state_report
    MSG_LED_STATE = 62,           // u32 LED state, sent by several subsystems to the LED rule engine
    MSG_LED_DRIVE = 37,           // 24-byte LED drive request of the LED rule engine to the LED service
    MSG_LIGHT_CONTROL_NOTIFY = 0x9c, // u32: 0 a doorbell night event may light the scene
    MSG_SYSTEM_RESTART = 154,     // ask the monitor to restart the main process
    MSG_LOG_WRITTEN = 95,         // {u32 length, u32 end, u32 window}: the log writer filled its shared ring
    MSG_DS_CHANGE_NOTICE = 4096,  // ds_change_notice
    MSG_DMS_CMD_REPLY = 0x7f000024, // platform-internal: console output back to the tool
    // Alarm outputs of the detection alarms (payloads: platform/alarm_msg.h,
    // analytics/alarm/alarm_msgs.h, cloud/cloud_msgs.h).
    MSG_EVENT_CHANGE = 0x34,          // EventChangeMsg, 56 bytes, to the recorder
    MSG_ALARM_LIGHT = 0x7006,         // AlarmActionMsg, to the light control
    MSG_ALARM_SOUND = 0x7007,         // AlarmActionMsg, to the sound alarm
    MSG_ALARM_ONVIF_EVENT = 0x7009,   // AlarmActionMsg, to the ONVIF event handler
    MSG_ALARM_OUTPUT = 0x7012,        // AlarmActionMsg, alarm output AO1
    MSG_ALARM_CAPTURE = 0x7022,       // AlarmActionMsg, capture request
    MSG_NOTIFY_LIST_CHANGED = 0x701e, // {u8 sound, u8 light}: the sound alarm's global switches
    MSG_ALARM_SOUND_INFO = 0x701f,    // {u8 sound on, u8 light on}: to the sound alarm
    MSG_ALARM_EVENT_NOTIFY = 0x5004,  // push text for the cloud clip client
    // Person and tamper detectors and their alarm modules (no payload unless
    // said).
    MSG_OD_START = 0x8004,            // tamper seen
    MSG_OD_END = 0x8005,              // tamper over
    MSG_PD_START = 0x8024,            // a person seen
    MSG_PD_END = 0x8025,              // no person for five evaluations
    MSG_OD_RELOAD = 0x80c9,           // u8 1: the tamper node rereads its settings
    MSG_OD_BG_UPDATE = 0x80e9,        // the tamper node takes a new background
    MSG_PTZ_STATUS_EVENT = 0x700a,    // 36 bytes, first u32 1 moving, 0 stopped: the pan/tilt state
    MSG_TARGET_TRACK_RELOAD = 0x80ca, // any payload: the target-tracking switch changed
    // Camera movement and the lens mask, to the analytics.
    MSG_COVER_LENS_MASK_RELOAD = 0x7000, // u32: the lens mask on (non-zero) or off
    MSG_MOTORD_STATUS_EVENT = 0x7004, // {u32 moving, u32 mode}
    MSG_IOT_RING = 0x501b,            // {u32 seconds, u16 sound type, u16 0}
    MSG_CLOCK_RELOAD = 0x7f000025,  // platform-internal (tests): re-read the root's clock file
    MSG_RECORD_PLAN_CHANGED = 0x7002, // u32 REC_TYPE_E: the recording mode the plan asks for now
    MSG_CLOUD_UPLOAD_READY = 0x5026,  // no payload: the cloud clip client is ready to upload
    MSG_TELEMETRY_EVENT = 0x5027,     // {u32 item, u32 op, u32 value, 20 bytes}: a telemetry event
    // The factory station's production tests, to and from services of
    // other processes (devmgmt/factory/mactool.h).
    MSG_SCREEN_TEST = 0x9001,         // five i32: start of the screen test
    MSG_SCREEN_TEST_RESULT = 0x9002,  // ten i32: final screen-test results
    MSG_SCREEN_TEST_STATE = 0x9003,   // ten i32: intermediate results
    MSG_AF_SET_FOCUS_AREA = 0x700b,   // 32 bytes: x, width, y, height i32, flip_type char[16]
    MSG_AF_RELOAD_CFG = 0x700c,       // no payload
    MSG_AF_DO_TEST = 0x700d,          // 300 bytes: type[32], logname[256], distance i32, light_type[8]
    MSG_AF_STOP_TEST = 0x700e,        // no payload
    MSG_AF_GET_FOCUS_TABLE = 0x700f,  // 268 bytes: table_name[256], distance i32, light_type[8]
    MSG_AF_SAVE_FOCUS_TABLE = 0x7010, // as 0x700f
    MSG_AF_COMMIT_FOCUS_TABLE = 0x7011, // no payload
    MSG_AF_SET_BACKLASH = 0x7025,     // zoom i32, focus i32
    MSG_MULTI_SENSOR_OFFSET = 0x701b, // three arrays of four i32
    MSG_MULTI_SENSOR_MODE = 0x701c,   // u32 index
    MSG_FFS_PROGRESS = 0x816f,        // u32 Frustration-Free Setup progress: 1 setup network joined, 2 bound, 3 failed
    MSG_ONVIF_PROBE_SEEN = 0x5506,    // u32 IPv4 address (network order) of a client that probed for the camera
    // The cloud client, the device management and the firmware upgrade.
    MSG_PUSH_ALARM = 0x5003,          // push text for the cloud client
    MSG_TIME_CALIBRATION = 0x5005,    // {result, source}: the clock was set (platform/time_calibration.h)
    MSG_NTP_STATUS = 0x5005,          // the same message, as the cloud client sends it
    MSG_CLOUD_CLIENT_CTRL = 0x5008,   // CLOUD_CLIENT_CTRL_LEN bytes: the cloud client stops its link (kind 2, an upgrade starts)
    MSG_SYSTEM_CLOUD_NOTIFY = 0x5009, // CloudNotifyMsg, 1044 bytes: the cloud client's notices
    CLOUD_CLIENT_OUT_MSG = 0x5009,    // the same message (layout: cloud/cloud_msgs.h)
    RELAY_MSG_CLOUD_CLIENT = 0x5009,  // the same message, as the relay reads it
    MSG_CLOUD_CONNECT_STATUS_ID = 0x500a, // the cloud link came up or went down
    MSG_CLOUD_CONNECT_STATUS = 0x500a, // the same message, as the network services name it
    MSG_REBOOT_NOTICE = 0x5010,       // no payload
    MSG_SYSTEM_REBOOT = 0x5010,       // the same message, as the cloud client sends it
    MSG_RESET_NOTICE = 0x5011,        // no payload
    MSG_SYSTEM_SOFT_RESET = 0x5011,   // the same message, as the cloud client sends it
    MSG_FW_UPGRADE_READY = 0x5012,    // the downloaded firmware is ready to be written
    MSG_FW_READY = 0x5012,            // the same message, 112 bytes, as the upgrade module reads it
    MSG_WEBSERVICE_BIND = 0x5015,
    MSG_WEBSERVICE_URL = 0x5016,
    MSG_WEBSERVICE_RESULT = 0x5017,
    MSG_VORN_CARE_STATUS = 0x5018,    // the cloud clip service level; its first byte says whether it is on
    MSG_VORNCARE_STREAM = 0x5018,     // the same id: the cloud clip upload reports itself, first byte non-zero while it runs
    MSG_CARE_STATUS = 0x5018,         // the same message, as the alarms read it
    MSG_HSR_CARE = 0x5018,            // the same message, as the person alarm reads it
    MSG_OD_ALARM_CARE = 0x5018,       // the same message, as the tamper alarm reads it
    MSG_CLOUD_SERVER_TYPE = 0x5019,   // CLOUD_SERVER_TYPE_LEN bytes: the cloud server environment to switch to, zero-padded
    MSG_IR_LED_LOCK = 0x501a,         // u32: non-zero locks the infrared LEDs off
    MSG_NTP_REQUEST = 0x5022,
    MSG_TELEMETRY = 0x5027,           // the same message as MSG_TELEMETRY_EVENT, as the HTTP sessions send it
    MSG_TELEMETRY_EVENT_ID = 0x5027,  // the same message as MSG_TELEMETRY_EVENT, as the alarms send it
    MSG_MQTT_RECONNECT = 0x5028,      // {u32 2, u32 0}: sent on every reconnect, telemetry counts them
    MSG_MQTT_RECONNECT_ID = 0x5028,   // the same message, as the telemetry reads it
    MSG_VORN_CARE_COMMON_INFO = 0x6012,
    MSG_VORN_CARE_VIDEO_INFO = 0x6013,
    MSG_RESET_WIFI = 0x816b,          // no payload
    MSG_FW_RESULT = 147,
    MSG_FW_UPGRADE_RESULT = 147,      // the same message, 12 bytes {type, id, result}, as the upgrade module sends it
    MSG_GPIO_IRQ_REGISTER = 39,       // {u32 unset, u32 gpio}
    MSG_GPIO_IRQ_EVENT = 40,          // {u32 level, u32 gpio}
    // Speaker, voices and audio.
    MSG_USR_AUDIO_CHANGED = 0x41,     // no payload
    MSG_AUDIO_LIB_CHANGED = 0x42,     // AUDIO_LIB_CHANGED_SIZE bytes
    MSG_AUDIO_PLAY = 0x5006,          // SpeakerPlayRequest, 2428 bytes
    MSG_AUDIO_PLAY_STATE = 0x5007,    // the speaker's play state
    MSG_SET_LANGUAGE = 0x5014,
    AUDIO_SET_MUTE = 0x6005,          // u32 0 or 1: the mute flag of the G.711 stream
    MSG_ALARM_CLOCK_PLAY = 0x6009,
    MSG_VOICE_SERVER_INFO = 0x600a,
    MSG_AUDIO_LIB_UPDATE = 0x600b,
    MSG_SPEAKER_STATE = 0x701d,
    MSG_SYSTEM_ALARM_TIMER_DEL = 0x703b, // no payload
    // Streaming.
    MSG_STREAM_ALIVE = 61,            // u32 1 main, 2 minor, 4 third (every 20 x frame-rate frames); -1 buffers released
    P2P_HTTP_MSG_ID = 0x98,           // P2P_HTTP_MSG_LEN bytes
    MSG_P2P_HTTP = 0x98,              // the same message, as the HTTP server reads it
    MSG_HTTP_STREAM_ACCEPTED = 0x9e,  // u8: 0 preview, 2 talk
    MSG_VIDEO_STREAM_RESTART = 0x6000, // one byte: the stream (0, 1 or 15) whose overlays are to be redrawn
    AVTS_MSG_VIDEO_STREAM_RESTART = 0x6000, // the same message, as the stream writers read it
    MSG_RELAY_STREAM = 0x6002,        // RELAY_STREAM_MSG: a relay-backed HTTP session ended
    RELAY_MSG_STREAM = 0x6002,        // the same message, as the relay names it
    P2P_CTRL_MSG_ID = 0x6004,         // P2P_CTRL_MSG_LEN bytes
    RELAY_MSG_SESSION_INFO = 0x600c,  // {u32 prepared, sid}
    RELAY_MSG_COOKIE = 0x600d,        // {u32 flag, cookie}
    RELAY_MSG_DELETE_TIMER = 0x600e,  // {u32, sid}
    MSG_RTSPD_CONNECT = 0x600f,       // RTSPD_STREAM_MSG, rtspd -> rtsp_server
    MSG_RTSPD_STOP = 0x6010,          // RTSPD_STREAM_MSG, rtsp_server -> rtspd
    MSG_RTSPD_SESSION_INFO = 0x6011,  // RTSPD_SESSION_INFO_MSG, rtsp_server -> rtspd
    MSG_SD_CARD_EVENT = 0x7001,       // SdEventMsg, 136 bytes (storage/storage_module.h)
    MSG_TALK_STATE = 0x703e,          // u32: 1 talk started, 0 ended
    // Networking and onboarding.
    MSG_ID_REGISTER = 70,             // a service announces itself (network services, card store)
    MSG_EXCEPTION_EVENT = 71,         // {u32 id, ...}: an exception of a service (DHCP time-out, SD-card faults)
    MSG_NETWORK_DIAGNOSE_REQUEST = 150,
    MSG_NETWORK_DIAGNOSE = 151,
    MSG_DHCPC_STATUS = 0x5001,
    MSG_DHCPC_CTRL = 0x5002,          // DhcpcCtrlMsg, 52 bytes, both ways (network/nifc.h)
    MSG_ONVIF_STATUS = 0x500b,
    MSG_DHCPS_START = 0x500d,
    MSG_DHCPS_STOP = 0x500e,
    MSG_MAC_CHANGED = 0x5502,
    MSG_WLAN_RESET = 0x8165,
    MSG_WLAN_AP_RELOAD = 0x8168,
    MSG_WLAN_STA_RELOAD = 0x8169,
    MSG_WIFI_RESET_DONE = 0x8171,
    MSG_REONBOARDING = 0x8166,
    MSG_ONBOARDING_STATUS = 0x816c,
    // Image control, lens, pan/tilt and covers.
    COVER_LENS_MASK_RELOAD = 0x7000,  // the same message as MSG_COVER_LENS_MASK_RELOAD, as the cover module names it
    MSG_COVER_LENS_MASK = 0x7000,     // the same message, as the alarms read it
    MSG_HSR_LENS = 0x7000,            // the same message, as the person alarm reads it
    MSG_OD_ALARM_LENS = 0x7000,       // the same message, as the tamper alarm reads it
    MSG_PTZ_MOTOR_STATUS = 0x7003,
    MOTORD_STATUS_EVENT = 0x7004,     // the same message as MSG_MOTORD_STATUS_EVENT, {u32 state, u32 kind}
    MSG_MOTORD_STATUS = 0x7004,       // the same message, as the alarms read it
    MSG_HSR_MOTOR = 0x7004,           // the same message, as the person alarm reads it
    AF_STATUS_EVENT = 0x7008,         // u32 state
    PTZ_STATUS_EVENT = 0x700a,        // the same message as MSG_PTZ_STATUS_EVENT, {u32 moving, u32, u32 pan, u32 tilt, u32 zoom}
    MSG_PTZ_STATUS = 0x700a,          // the same message, as the alarms read it
    MSG_HSR_PTZ = 0x700a,             // the same message, as the person alarm reads it
    MSG_OD_ALARM_PTZ = 0x700a,        // the same message, as the tamper alarm reads it
    MSG_COVER_CHANGED = 0x7013,       // no payload: the covers were applied again
    MSG_IMAGE_MPP_CMD = 0x7017,       // 8 bytes ImageMppCmdMsg: day/night decisions and the white-light test
    MSG_PATROL_ACTION = 0x7031,
    MSG_PATROL_POINT = 0x7032,
    MSG_PTZ_PANORAMIC = 0x7039,
    MSG_PTZ_OSD_STATUS = 0x703a,
    MSG_IMAGE_RELOAD_AMS = 0x800c,    // no payload is read: the image settings changed, the analytics reset their nodes
    MSG_FD_RESULT = 0x8026,           // no payload is read: a face-detection result holds the day/night decision back 5 s
    MSG_PEOPLE_SUPPRESSION_CHANGED = 0x80e7, // u32 1: the over-exposure people suppression changed
    MSG_DN_PARAMS_RELOAD = 0x812c,    // no payload: the day/night detector reloads its parameters
    MSG_DN_LOW_LIGHT = 0x812d,        // 4 bytes DnLowLightNotice: byte 0 the switch's delay, byte 1 1 a switch window begins, 0 it ends
    MSG_DN_SWITCH_PARAM = 0x812d,     // the same message, as the tamper node reads it (dn_switch_param_parse)
    // The analytics framework, its detectors and their alarms.
    MSG_MD_SYNC_SERVER = 0x9b,
    MSG_PKD_PUSH = 0x6003,
    MSG_MD_ALARM_CLOUD = 0x703d,
    MSG_MD_ALARM_CLOUD_ID = 0x703d,   // the same message, as the motion alarm names it
    MSG_MD_LOW_LIGHT_MODE = 0x7043,
    MSG_MD_START = 0x8000,
    MSG_MD_START_ID = 0x8000,         // the same message, as the motion alarm names it
    MSG_MD_END = 0x8001,
    MSG_MD_END_ID = 0x8001,           // the same message, as the motion alarm names it
    MSG_ID_EVENT = 0x8002,
    MSG_CD_EVENT = 0x8003,
    MSG_PKD_EVENT = 0x8013,
    MSG_AMS_BGM_RESET = 0x8016,
    MSG_MD_FAST_BGM_DONE = 0x8078,
    MSG_MD_FAST_BGM_AREA = 0x8079,
    MSG_AMS_ROTATE = 0x807a,
    MSG_AMS_RESET = 0x807b,
    MSG_MD_LOW_LIGHT_START = 0x807c,
    // Region updates ({2}) of the detectors.
    MSG_MD_REGION_RESTART = 0x80c8,
    MSG_MD_REGION_RESTART_ID = 0x80c8, // the same message, as the motion alarm names it
    MSG_ID_REGION_RESTART = 0x80cc,
    MSG_CD_REGION_RESTART = 0x80cd,
    MSG_PKD_REGION_RESTART = 0x80d1,
    MSG_PD_REGION_RESTART = 0x80d8,
    MSG_HSR_REGION_RESTART = 0x80d8,  // the same message, as the person alarm names it
    MSG_VD_REGION_RESTART = 0x80e0,
    MSG_VD_SETTINGS = 0x80e0,         // the same message, as the motion node names it
    MSG_PTD_REGION_RESTART = 0x80e8,
    MSG_PETD_SETTINGS = 0x80e8,       // the same message, as the motion node names it
    MSG_PKGD_REGION_RESTART = 0x80ed,
};

// Largest payload one message carries.
#define MSG_MAX_PAYLOAD 65536

typedef int (*msg_handler_t)(uint32_t id, const void *data, uint32_t len);

// Opens this process's end of the bus. `param` is the platform's message-box
// parameter and is accepted unchanged. Returns 0 or -1. Calling it again
// after success is harmless.
int msg_box_init(int param);

// Descriptor to watch for incoming messages (readable when one is queued).
int msg_get_fd(void);

// Reads every queued message and runs the attached handlers. Meant for
// inet_add_socket(msg_get_fd(), msg_recv_handler, 0, 0).
void msg_recv_handler(int fd, void *arg);

// Broadcasts a message. Returns 0 when it reached every live endpoint, -1 on
// a bad argument or when the payload is larger than MSG_MAX_PAYLOAD.
int msg_send(uint32_t id, const void *data, uint32_t len);

// Attaches or detaches a handler by identity. Attaching the same (id, handler)
// twice keeps one. Returns 0 or -1.
int msg_attach_handler(uint32_t id, msg_handler_t handler);
int msg_detach_handler(uint32_t id, msg_handler_t handler);

// Closes this process's end of the bus (tools and tests).
void msg_box_close(void);

// ---- logging ----

// Levels: 0 base, 1 trace info, 2 warning, 3 error.
enum { LOG_LEVEL_BASE = 0, LOG_LEVEL_INFO = 1, LOG_LEVEL_WARN = 2, LOG_LEVEL_ERROR = 3 };

// Submodule id meaning "none".
#define LOG_SUBMOD_NONE 999

// Debug log: printed to standard error when `level` reaches the module's
// threshold (ORVA_DEBUG_LEVEL, default 2; changed by msg_set_debug_level).
void msg_debug(int module, int submodule, int level, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));
void msg_vdebug(int module, int submodule, int level, const char *func, int line, const char *fmt, va_list ap);

// Persistent log: one record "<type>seconds[text" appended to the main log
// area (and, for type 2 "abnormal", to the error log area as well); also
// echoed to standard error. `level` is the record type: 0 all, 1 alarm,
// 2 abnormal, 3 op, 4 info.
void msg_push_log(int level, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Copies the main (0) or error (1) log area of the current root, taken
// under its semaphore as the writers take it, into `out` (LOG_AREA_SIZE
// bytes at least). 0; -1 when the area cannot be attached; -2 when its
// semaphore stays held for 2 s.
int msg_log_area_copy(int which, uint8_t *out, size_t size);

int msg_set_debug_level(int module, int level);
int msg_set_submod_debug_level(int module, int submodule, int level);

// Tests: every debug and persistent log line, formatted, after filtering by
// nothing (the hook sees all levels). NULL removes the hook.
typedef void (*msg_log_hook_t)(int module, int submodule, int level, const char *func, const char *text);
void msg_set_log_hook(msg_log_hook_t hook);

// Log areas of the persistent log (System V keys of an empty root; under any
// other root they go through orva_ipc_key).
enum {
    LOG_MAIN_SEM_KEY = 0x6c7bb,
    LOG_MAIN_SHM_KEY = 0x6c7bc,
    LOG_ERR_SEM_KEY = 0x6c7bd,
    LOG_ERR_SHM_KEY = 0x6c7be,
    LOG_AREA_SIZE = 65536,
};

#ifdef __cplusplus
}
#endif
