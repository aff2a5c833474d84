// Shared pieces of the detection alarm modules (see alarm_common.h).
#include "analytics/alarm/alarm_common.h"

#include <ctime>

#include "core/datastore/ds.h"
#include "core/datastore/ds_request.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/bytes.h"
#include "platform/msg.h"
#include "platform/orva_time.h"

namespace {

// Gives the alarm modules their shared helpers: a rest rule that spaces out sends, message
// senders, datastore reads with a fallback, timer deletion and requests run from code. The rest
// rule reads time through a replaceable clock that defaults to this one, which setting the wall
// clock does not move. The only state kept here is that clock pointer; last-sent times and timer
// ids belong to the callers.
uint32_t monotonic_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(ts.tv_sec);
}

// Never null: alarm_set_rest_clock turns a null argument into the default, so callers need no
// test.
uint32_t (*g_now)(void) = monotonic_seconds;

} // namespace

extern "C" void alarm_set_rest_clock(uint32_t (*now)(void)) { g_now = now ? now : monotonic_seconds; }
extern "C" uint32_t alarm_rest_now(void) { return g_now(); }

extern "C" int update_rest_time(uint32_t *last, uint8_t *remaining, int32_t interval)
{
    if (!last || !remaining)
        return -1;
    uint32_t now = g_now();
    // A last time of 0 means never sent (or reset): allowed at once, also in
    // the first seconds after start-up, when the clock is below the interval.
    if (*last == 0 || static_cast<int32_t>(now - *last) >= interval) {
        *last = now;
        return 0;
    }
    *remaining = static_cast<uint8_t>(*last + static_cast<uint32_t>(interval) - now);
    return -1;
}

extern "C" int alarm_send_state(uint32_t msg_id, uint32_t code, uint32_t state)
{
    if (msg_id == MSG_EVENT_CHANGE) {
        uint8_t b[EVENT_CHANGE_MSG_LEN];
        EventChangeMsg m{};
        m.chn = 0;
        m.code = code;
        m.state = state;
        event_change_msg_pack(&m, b, sizeof b);
        return msg_send(msg_id, b, sizeof b);
    }
    uint8_t b[ALARM_ACTION_MSG_LEN];
    AlarmActionMsg m{code, state};
    alarm_action_msg_pack(&m, b, sizeof b);
    return msg_send(msg_id, b, sizeof b);
}

extern "C" int alarm_send_push(uint32_t msg_id, int sub_type, int pushable)
{
    char text[ALARM_PUSH_TEXT_MAX];
    int n = alarm_push_text(text, sizeof text, sub_type, static_cast<long>(orva_time(nullptr)), pushable);
    // A negative length means no text was built, so nothing is sent.
    if (n < 0)
        return -1;
    return msg_send(msg_id, text, static_cast<uint32_t>(n));
}

extern "C" int alarm_read_flip_type(uint32_t *out)
{
    uint8_t sw[84];
    if (!out || ds_read("/image/switch", sw, sizeof sw) != static_cast<int>(sizeof sw))
        return -1;
    *out = get_le32(sw + 20);
    return 0;
}

extern "C" uint32_t alarm_read_lens_mask(void)
{
    uint32_t v = 0;
    // A failed read looks the same to the caller as a stored mask of 0.
    if (ds_read("/lens_mask/lens_mask_info", &v, sizeof v) != static_cast<int>(sizeof v))
        return 0;
    return v;
}

extern "C" void alarm_del_timer(int32_t *id)
{
    if (!id)
        return;
    // Together with the reset to -1 this makes repeated calls harmless.
    if (*id != -1)
        inet_del_timer(*id);
    *id = -1;
}

extern "C" int alarm_in_notice(const ds_change_notice *notice, const char *path)
{
    return notice && ds_path_in_changed_list(notice->ids, notice->count, path) != 0;
}

namespace {
void del_table_sec(ds_section_node *sec, void *)
{
    // The free comes last because ds_del_section still needs the node.
    ds_del_section(sec);
    ds_free_section(sec);
}
} // namespace

extern "C" void alarm_clear_regions(const char *model)
{
    ds_foreach_table_section(model, "region_info", del_table_sec, nullptr);
}

extern "C" int alarm_run_request(json_object *request)
{
    ds_request r{};
    r.rights = DS_RIGHTS_ROOT;
    r.request = request;
    if (ds_parse(&r) == 0)
        ds_handle(&r);
    int code = r.error_code;
    int64_t c;
    // An error_code inside the answer overrides the one in the request context. When parsing fails
    // the request is not handled, but the context's code is still returned.
    if (r.answer && jso_obj_get_int(r.answer, "error_code", &c) == 0)
        code = static_cast<int>(c);
    // Releases the answer only, and json_object_put accepts null when there is none. The request
    // object is not released here.
    json_object_put(r.answer);
    return code;
}
