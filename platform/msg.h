// Message bus and logging of the platform.
//
// A message is a 32-bit id and a byte payload. msg_send broadcasts it to every
// handler attached to the id in this process and in every other process on the
// same root (the monitor, the tools, later services). Handlers always run on
// the receiving process's event loop, never inside msg_send; the sender's own
// handlers receive its broadcasts too.
#pragma once

#include <stdarg.h>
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
    MSG_IOT_RING = 0x501b,            // {u32 seconds, u16 sound type, u16 0}
    MSG_CLOCK_RELOAD = 0x7f000025,  // platform-internal (tests): re-read the root's clock file
    MSG_RECORD_PLAN_CHANGED = 0x7002, // u32 REC_TYPE_E: the recording mode the plan asks for now
    MSG_CLOUD_UPLOAD_READY = 0x5026,  // no payload: the cloud clip client is ready to upload
    MSG_TELEMETRY_EVENT = 0x5027,     // {u32 item, u32 op, u32 value, 20 bytes}: a telemetry event
    MSG_FFS_PROGRESS = 0x816f,        // u32 Frustration-Free Setup progress: 1 setup network joined, 2 bound, 3 failed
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
