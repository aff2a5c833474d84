// The focus station's console commands of `fv_test` (object "CET" on
// message 36): AE thresholds, AE pause, AE target curve, IQ cross-talk
// thresholds and the AF windows. They run on the event loop while "af_main"
// measures. Each prints its answer {"error_code": 0 or -1} for the tool.
#include <stdio.h>
#include <string.h>

#include "camera/fv_test.h"
#include "platform/dms_cmd.h"
#include "platform/jso.h"
#include "platform/mi/mi_isp_api.h"
#include "platform/msg.h"

// Lets the station steer the exposure and the AF windows through JSON commands while the test
// measures. fv_test_cmd_parse, attached by the module's start, passes each message with the
// command table to the dispatcher, which leads to one of the handlers. A handler reads its
// parameters, converts lists with the fv_parse functions where it has any, and only then writes
// the settings to the ISP. Its return value says whether an answer was printed, while the outcome
// itself goes into the printed error code.
#define FV_LOG(level, ...) msg_debug(15, LOG_SUBMOD_NONE, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

// The return value tells only that an answer was printed, so answer(-1) also returns 0. The flush
// makes the line reach the tool at once even when stdout is a pipe.
int answer(int code)
{
    json_object *o = jso_new_obj();
    if (!o)
        return -1;
    jso_add_int(o, "error_code", code);
    printf("%s\n", jso_to_string_origin(o));
    fflush(stdout);
    jso_free_obj(o);
    return 0;
}

bool get_int(json_object *obj, const char *key, int64_t *out)
{
    json_object *v = jso_get(obj, key);
    return v && jso_get_int(v, out) == 0;
}

// Text of a member (numbers as their text); NULL when absent.
const char *get_text(json_object *obj, const char *key)
{
    json_object *v = jso_get(obj, key);
    return v ? json_object_get_string(v) : nullptr;
}

// Splits a comma-separated list; `digit` takes each digit of value i,
// `sign` a "-" at the start of value i (NULL: no sign allowed).
template <class Digit, class Sign>
int parse_list(const char *text, int *count, Digit digit, Sign sign, bool allow_sign)
{
    // For "12,-3" digit(0, 1) and digit(0, 2) run, the comma moves i to 1, sign(1) and digit(1, 3)
    // follow, and *count becomes 2. An empty value gets no digit call and still counts: "5," gives
    // two values and an empty text one. *count is written only on FV_LIST_OK.
    int i = 0;
    bool fresh = true;   // nothing of value i read yet
    for (const char *p = text; *p; p++) {
        if (*p >= '0' && *p <= '9') {
            digit(i, *p - '0');
            fresh = false;
        } else if (*p == ',') {
            // The 16th comma would start value 16, past the last index 15 of the callers' arrays,
            // so it is refused before a callback sees that index.
            if (++i >= 16)
                return FV_LIST_EXCEED;
            fresh = true;
        } else if (*p == '-' && allow_sign && fresh) {
            // Clearing fresh refuses a second sign, as in "--5"; a digit clears it too, so "5-3"
            // is refused the same way.
            sign(i);
            fresh = false;
        } else {
            return FV_LIST_BAD;
        }
    }
    *count = i + 1;
    return FV_LIST_OK;
}

} // namespace

extern "C" int fv_parse_bv(const char *text, int32_t out[16], int *count)
{
    // Magnitude and sign are kept apart because the sign comes before the digits. Unsigned
    // arithmetic makes an overlong number wrap modulo 2^32, where int32_t would overflow with
    // undefined behaviour.
    uint32_t mag[16] = {};
    bool neg[16] = {};
    int r = parse_list(
        text, count, [&](int i, int d) { mag[i] = mag[i] * 10u + (uint32_t)d; }, [&](int i) { neg[i] = true; },
        true);
    if (r != FV_LIST_OK)
        return r;
    // For "-3", 0u - 3 is 4294967293, which as int32_t is -3. A refused list has left out
    // untouched.
    for (int i = 0; i < *count; i++)
        out[i] = (int32_t)(neg[i] ? 0u - mag[i] : mag[i]);
    return FV_LIST_OK;
}

extern "C" int fv_parse_target(const char *text, uint32_t out[16], int *count)
{
    uint32_t v[16] = {};
    int r = parse_list(text, count, [&](int i, int d) { v[i] = v[i] * 10u + (uint32_t)d; }, [](int) {}, false);
    if (r != FV_LIST_OK)
        return r;
    memcpy(out, v, sizeof(uint32_t) * (size_t)*count);
    return FV_LIST_OK;
}

extern "C" int fv_parse_threshold(const char *text, uint8_t out[16], int *count)
{
    uint32_t v[16] = {};
    // Reducing after each digit gives the same result as reducing the whole number, without
    // overflow: "300" goes 3, 30, 300 % 256 = 44.
    int r = parse_list(
        text, count, [&](int i, int d) { v[i] = (v[i] * 10u + (uint32_t)d) % 256u; }, [](int) {}, false);
    if (r != FV_LIST_OK)
        return r;
    for (int i = 0; i < *count; i++)
        out[i] = (uint8_t)v[i];
    return FV_LIST_OK;
}

extern "C" int fv_parse_regions(json_object *region_info, mi_isp_af_win_t out[FV_TEST_WINDOWS], int *n)
{
    if (!region_info || !json_object_is_type(region_info, json_type_array))
        return -1;
    size_t len = jso_array_length(region_info);
    if (len > FV_TEST_WINDOWS)
        return -1;
    for (size_t i = 0; i < len; i++) {
        json_object *o = jso_array_get_idx(region_info, i);
        int64_t v[4];
        const char *keys[4] = {"start_x", "end_x", "start_y", "end_y"};
        for (int k = 0; k < 4; k++)
            if (!o || !get_int(o, keys[k], &v[k]))
                return -1;
        uint32_t c[4];
        for (int k = 0; k < 4; k++) {
            // Ten-thousandths of the picture to AF coordinates 0..1023;
            // anything outside the picture is refused, not wrapped.
            if (v[k] < 0 || v[k] > 10000)
                return -1;
            // Multiplying first keeps the fraction: 5000 * 1024 / 10000 = 512, while 5000 / 10000
            // would already be 0.
            c[k] = (uint32_t)(v[k] * 1024 / 10000);
        }
        // c follows the order of keys (start_x, end_x, start_y, end_y), while the record wants x1,
        // y1, x2, y2, hence the crossed indices.
        mi_isp_af_win_t w{(uint32_t)i, c[0], c[2], c[1], c[3]};
        // 10000 maps to 1024 and is refused here; 9999 maps to 1023, the last valid coordinate.
        // Edges that round to the same coordinate fail as well, such as 100 and 105, both 10.
        if (!(w.x1 < w.x2 && w.y1 < w.y2 && w.x2 < 1024 && w.y2 < 1024))
            return -1;
        out[i] = w;
    }
    *n = (int)len;
    return 0;
}

extern "C" int camera_image_ae_iothd_set(json_object *param)
{
    if (!param)
        return -1;
    int64_t in = 0, out = 0;
    // A missing threshold counts as 0 and is written as such: a command with only "in" does not
    // keep the present "out".
    if (!get_int(param, "in", &in))
        in = 0;
    if (!get_int(param, "out", &out))
        out = 0;
    // The current settings are read first so that the fields other than the two thresholds go back
    // unchanged.
    mi_isp_ae_converge_t c;
    memset(&c, 0, sizeof c);
    if (MI_ISP_AE_GetConverge(0, &c) != 0) {
        FV_LOG(LOG_LEVEL_WARN, "[FV_TEST]MI_ISP_AE_GetConverge FAILED\n");
        return answer(-1);
    }
    c.in_thd = (uint32_t)in;
    c.out_thd = (uint32_t)out;
    if (MI_ISP_AE_SetConverge(0, &c) != 0) {
        FV_LOG(LOG_LEVEL_WARN, "[FV_TEST]MI_ISP_AE_SetConverge FAILED\n");
        return answer(-1);
    }
    FV_LOG(LOG_LEVEL_INFO, "[FV_TEST]MI_ISP_AE_SetConverge updated, inThd = %d, outThd = %d\n", (int)in, (int)out);
    return answer(0);
}

extern "C" int camera_image_ae_state_set(json_object *param)
{
    if (!param)
        return -1;
    int64_t enable = 0;
    if (!get_int(param, "enable", &enable))
        enable = 0;
    uint32_t want = enable == 0 ? MI_ISP_AE_STATE_PAUSE : MI_ISP_AE_STATE_RUN;
    uint32_t cur = 0;
    if (MI_ISP_AE_GetState(0, &cur) != 0) {
        FV_LOG(LOG_LEVEL_WARN, "[FV_TEST]MI_ISP_AE_GetState\n");
        return answer(-1);
    }
    if (cur != want && MI_ISP_AE_SetState(0, &want) != 0) {
        FV_LOG(LOG_LEVEL_WARN, "[FV_TEST]MI_ISP_AE_SetState error!\n");
        return answer(-1);
    }
    return answer(0);
}

extern "C" int cmd_set_ae_target(json_object *param)
{
    if (!param)
        return -1;
    const char *fn = "camera_image_ae_target_set";
    int64_t points;
    if (!get_int(param, "num_of_points", &points)) {
        msg_debug(15, LOG_SUBMOD_NONE, LOG_LEVEL_WARN, fn, __LINE__, "[FV_TEST]input parameter error!\n");
        return -1;
    }
    const char *bv = get_text(param, "bv");
    if (!bv) {
        msg_debug(15, LOG_SUBMOD_NONE, LOG_LEVEL_WARN, fn, __LINE__, "[FV_TEST]jso get bv fail!\n");
        return -1;
    }
    const char *target = get_text(param, "target");
    if (!target) {
        msg_debug(15, LOG_SUBMOD_NONE, LOG_LEVEL_WARN, fn, __LINE__, "[FV_TEST]jso get target fail!\n");
        return -1;
    }
    mi_isp_ae_target_t t;
    memset(&t, 0, sizeof t);
    t.point_count = (uint16_t)points;
    int32_t x[16];
    int nx = 0;
    int r = fv_parse_bv(bv, x, &nx);
    if (r != FV_LIST_OK) {
        msg_debug(15, LOG_SUBMOD_NONE, LOG_LEVEL_WARN, fn, __LINE__, "%s",
                  r == FV_LIST_EXCEED ? "[FV_TEST]bv number exceed!\n" : "[FV_TEST]bv parameter error!\n");
        return answer(-1);
    }
    // nx is 1..16 here, so only a matching point count in that range gets through, and the copy
    // loop below stays inside x and y.
    if (nx != t.point_count) {
        msg_debug(15, LOG_SUBMOD_NONE, LOG_LEVEL_WARN, fn, __LINE__, "[FV_TEST]bv number error!\n");
        return answer(-1);
    }
    uint32_t y[16];
    int ny = 0;
    r = fv_parse_target(target, y, &ny);
    if (r != FV_LIST_OK) {
        msg_debug(15, LOG_SUBMOD_NONE, LOG_LEVEL_WARN, fn, __LINE__, "%s",
                  r == FV_LIST_EXCEED ? "[FV_TEST]target number exceed!\n" : "[FV_TEST]target parameter error!\n");
        return answer(-1);
    }
    if (ny != nx) {
        msg_debug(15, LOG_SUBMOD_NONE, LOG_LEVEL_WARN, fn, __LINE__, "[FV_TEST]target number error!\n");
        return answer(-1);
    }
    for (int i = 0; i < nx; i++) {
        // A negative bv keeps its bit pattern: -3 is stored as 4294967293. Points from nx on stay
        // zero from the memset.
        t.x[i] = (uint32_t)x[i];
        t.y[i] = y[i];
    }
    if (MI_ISP_AE_SetTarget(0, &t) != 0) {
        FV_LOG(LOG_LEVEL_WARN, "[FV_TEST]MI_ISP_AE_SetTarget FAILED\n");
        return answer(-1);
    }
    return answer(0);
}

extern "C" int camera_image_iq_crosstalk_set(const char *text)
{
    if (!text)
        return -1;
    mi_isp_crosstalk_t c;
    memset(&c, 0, sizeof c);
    if (MI_ISP_IQ_GetCrossTalk(0, &c) != 0) {
        FV_LOG(LOG_LEVEL_WARN, "[FV_TEST]MI_ISP_IQ_GetCrossTalk error!\n");
        return -1;
    }
    // Outside automatic mode nothing is changed and 0 is returned before the text is parsed, so
    // the content of the list does not matter then.
    if (c.op_type != MI_ISP_OP_AUTO)
        return 0;
    uint8_t v[16];
    int n = 0;
    int r = fv_parse_threshold(text, v, &n);
    if (r != FV_LIST_OK) {
        FV_LOG(LOG_LEVEL_WARN, "%s",
               r == FV_LIST_EXCEED ? "[FV_TEST]input number exceed!\n" : "[FV_TEST]input parameter error!\n");
        return -1;
    }
    for (int i = 0; i < n; i++)
        c.auto_entry[i].threshold = v[i];
    if (MI_ISP_IQ_SetCrossTalk(0, &c) != 0) {
        FV_LOG(LOG_LEVEL_WARN, "[FV_TEST]MI_ISP_IQ_SetCrossTalk error!\n");
        return -1;
    }
    return 0;
}

extern "C" int cmd_set_iq_crosstalk(json_object *param)
{
    if (!param)
        return -1;
    const char *text = get_text(param, "threshold");
    if (!text) {
        FV_LOG(LOG_LEVEL_WARN, "[FV_TEST]jso get threshold fail!\n");
        return -1;
    }
    return answer(camera_image_iq_crosstalk_set(text));
}

extern "C" int cmd_set_fv_region(json_object *param)
{
    if (!param)
        return -1;
    mi_isp_af_win_t win[FV_TEST_WINDOWS];
    int n = 0;
    // Every object is checked before any is stored: a refused list leaves
    // the table as it was.
    if (fv_parse_regions(jso_get(param, "region_info"), win, &n) != 0)
        return answer(-1);
    // The table is stored first because af_hw_init_normal programs from it. When programming
    // fails, the answer is -1 but the table already holds the new windows.
    fv_region_store(win, n);
    return answer(af_hw_init_normal(n));
}

namespace {

const dms_cmd_entry k_cmds[] = {
    {"set_ae_iothd", camera_image_ae_iothd_set},  {"set_ae_state", camera_image_ae_state_set},
    {"set_ae_target", cmd_set_ae_target},         {"set_iq_crosstalk", cmd_set_iq_crosstalk},
    {"set_fv_region", cmd_set_fv_region},
};
// 5 is the number of entries in k_cmds and has to grow with it.
const dms_cmd_table k_tables[] = {{"CET", k_cmds, 5}};
const dms_cmd_object k_object = {"CET", k_tables, 1};

} // namespace

extern "C" int fv_test_cmd_parse(uint32_t id, const void *data, uint32_t len)
{
    return dms_cmd_msg_parse(id, data, len, &k_object);
}
