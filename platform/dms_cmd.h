// Console commands on message 36.
//
// A module attaches a handler to MSG_DMS_CMD and passes each message with its
// command object to dms_cmd_msg_parse. When the message names that object and
// one of its commands, the command's handler runs on the event loop with the
// parameter as a JSON value (or NULL), and everything it prints to standard
// output is sent back to the tool that asked (MSG_DMS_CMD_REPLY).
//
// Request payload (message 36), all integers little-endian as the host:
//   u32 magic 0x434d4453 ("SDMC")
//   u32 token             chosen by the tool, echoed in the reply
//   char object[32]       NUL-terminated object name ("ds")
//   char command[64]      NUL-terminated command ("config.print")
//   parameter text        JSON text, NUL-terminated; "" for none
//                         (a text that is not JSON is passed as a JSON string)
// Reply payload (MSG_DMS_CMD_REPLY):
//   u32 token; i32 result of the handler; printed text (not terminated)
//   The text is cut to fit MSG_MAX_PAYLOAD.
#pragma once

#include <json-c/json.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DMS_CMD_MAGIC 0x434d4453u
#define DMS_CMD_OBJECT_LEN 32
#define DMS_CMD_COMMAND_LEN 64
#define DMS_CMD_HEADER_LEN (8 + DMS_CMD_OBJECT_LEN + DMS_CMD_COMMAND_LEN)

typedef int (*dms_cmd_handler)(json_object *param);

typedef struct {
    const char *command;
    dms_cmd_handler handler;
} dms_cmd_entry;

typedef struct {
    const char *name;
    const dms_cmd_entry *entries;
    int count;
} dms_cmd_table;

typedef struct {
    const char *name;
    const dms_cmd_table *tables;
    int count;
} dms_cmd_object;

// Returns the handler's result when the message was for this object, 1 when it
// names another object (not ours: nothing done), -1 for a malformed message or
// an unknown command of this object (a reply saying so is sent).
int dms_cmd_msg_parse(uint32_t id, const void *data, uint32_t len, const dms_cmd_object *obj);

// Builds a request payload into `buf`; returns its length or -1.
int dms_cmd_build_request(uint32_t token, const char *object, const char *command, const char *param,
                          void *buf, size_t size);

#ifdef __cplusplus
}
#endif
