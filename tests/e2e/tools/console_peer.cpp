// A module stand-in for the console tests: joins the bus, serves the console
// object "demo" on message 36 and runs the event loop until killed. Prints
// "READY" once it listens.
#include "platform/dms_cmd.h"
#include "platform/inet.h"
#include "platform/msg.h"

#include <stdio.h>

namespace {

int cmd_echo(json_object *param)
{
    printf("%s\n", param ? json_object_to_json_string_ext(param, JSON_C_TO_STRING_PLAIN) : "none");
    return 0;
}

int cmd_type(json_object *param)
{
    printf("%s\n", param ? json_type_to_name(json_object_get_type(param)) : "none");
    return 0;
}

int cmd_fail(json_object *)
{
    printf("going to fail\n");
    return -7;
}

const dms_cmd_entry kEntries[] = {
    {.command = "echo", .handler = cmd_echo},
    {.command = "type", .handler = cmd_type},
    {.command = "fail", .handler = cmd_fail},
};
const dms_cmd_table kTables[] = {
    {.name = "demo", .entries = kEntries, .count = 3},
};
const dms_cmd_object kDemo = {.name = "demo", .tables = kTables, .count = 1};

int on_console(uint32_t id, const void *data, uint32_t len)
{
    dms_cmd_msg_parse(id, data, len, &kDemo);
    return 0;
}

} // namespace

int main()
{
    if (inet_init(0) != 0 || msg_box_init(0) != 0)
        return 1;
    msg_attach_handler(MSG_DMS_CMD, on_console);
    inet_add_socket(msg_get_fd(), msg_recv_handler, nullptr, 0);
    printf("READY\n");
    fflush(stdout);
    inet_start_loop();
    return 0;
}
