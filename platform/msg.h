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
};

// The push text for the cloud client (the same definition as the cloud's).
#define MSG_PUSH_ALARM 0x5003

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
