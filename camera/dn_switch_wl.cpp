// The white-lamp day/night algorithm. By day it follows the record's
// luminance figure with a delay in seconds. By night the lamp lights the
// scene itself, so the raw brightness cannot be trusted: a short-term ring of
// recent colour samples and a long-term ring of base samples (each with the
// visible-light estimate of its time) track jumps that a lamp makes and keep
// an estimate of the light that is not the lamp's, and that estimate decides
// the return to day. Rings live in the context; nothing allocates per batch.
//
// Runs on the detector thread with the detector lock held.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "camera/dn_switch_internal.h"
#include "core/datastore/ds.h"

namespace {

// Takes 64 bits so that the magnitude of INT32_MIN still fits.
int64_t iabs(int64_t v) { return v < 0 ? -v : v; }
int32_t nonneg(int64_t v) { return v < 0 ? 0 : static_cast<int32_t>(std::min<int64_t>(v, INT32_MAX)); }

// Sums in 64 bits and floors at zero, because an estimate of light cannot be negative even when
// the change added to it is.
DnRgb add_clamped(const DnRgb &a, const DnRgb &b)
{
    return {nonneg(int64_t{a.b} + b.b), nonneg(int64_t{a.g} + b.g), nonneg(int64_t{a.r} + b.r)};
}

// Unlike add_clamped() this keeps the sign: callers need to tell a fall in light from a rise.
DnRgb sub(const DnRgb &a, const DnRgb &b)
{
    auto d = [](int32_t x, int32_t y) {
        int64_t v = int64_t{x} - y;
        return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
    };
    return {d(a.b, b.b), d(a.g, b.g), d(a.r, b.r)};
}

bool gains_zero(const DnSwitchConfig &k)
{
    return k.gain_N_blue == 0 || k.gain_I_red == 0 || k.gain_I_blue == 0 || k.gain_N_red == 0;
}

// Position 0 is the oldest sample and st_count - 1 the newest; the ring must not be empty.
const DnStEntry &st_at(const DnSwitchContext &c, int p) { return c.st[(c.st_head + p) % DN_ST_SLOTS]; }
int lt_slot(const DnSwitchContext &c, int p) { return (c.lt_head + p) % DN_LT_SLOTS; }
// Adding the ring size first keeps the index non-negative when the tail is at slot 0. Meaningful
// only while the ring holds an entry.
int lt_newest(const DnSwitchContext &c) { return (c.lt_tail + DN_LT_SLOTS - 1) % DN_LT_SLOTS; }

} // namespace

// ---------------------------------------------------------------- rings

void dn_switch_ST_buff_init(DnSwitchContext &c) { c.st_head = c.st_tail = 0; }

int dn_switch_ST_buff_free_count(const DnSwitchContext &c)
{
    // Equal indices mean empty, which is why one slot stays free: head 0 and tail 0 give 20, head
    // 0 and tail 5 give 15, head 3 and tail 2 give 0.
    return c.st_head > c.st_tail ? c.st_head - c.st_tail - 1 : c.st_head - c.st_tail + DN_ST_MAX;
}

int dn_switch_ST_buff_append_data(DnSwitchContext &c, const DnStEntry &e)
{
    if (dn_switch_ST_buff_free_count(c) == 0)
        return -1;
    c.st[c.st_tail] = e;
    c.st_tail = static_cast<uint8_t>((c.st_tail + 1) % DN_ST_SLOTS);
    return 0;
}

int dn_switch_ST_buff_advance(DnSwitchContext &c)
{
    if (c.st_head == c.st_tail)
        return -1;
    c.st_head = static_cast<uint8_t>((c.st_head + 1) % DN_ST_SLOTS);
    return 0;
}

// Makes room by dropping the oldest sample, whereas append refuses when the ring is full.
int dn_switch_ST_buff_push(DnSwitchContext &c, const DnStEntry &e)
{
    if (dn_switch_ST_buff_free_count(c) == 0 && dn_switch_ST_buff_advance(c) != 0)
        return -1;
    return dn_switch_ST_buff_append_data(c, e);
}

void dn_switch_LT_buff_init(DnSwitchContext &c) { c.lt_head = c.lt_tail = 0; }

int dn_switch_LT_buff_free_count(const DnSwitchContext &c)
{
    return c.lt_head > c.lt_tail ? c.lt_head - c.lt_tail - 1 : c.lt_head - c.lt_tail + DN_LT_MAX;
}

int dn_switch_lt_count(const DnSwitchContext &c) { return DN_LT_MAX - dn_switch_LT_buff_free_count(c); }

// The sample and its visible-light estimate share a slot, so one index from
// dn_switch_find_base_location() serves both arrays.
int dn_switch_LT_buff_append_data(DnSwitchContext &c, const DnRgb &cur, const DnRgb &vis)
{
    if (dn_switch_LT_buff_free_count(c) == 0)
        return -1;
    c.lt_cur[c.lt_tail] = cur;
    c.lt_vis[c.lt_tail] = vis;
    c.lt_tail = static_cast<uint8_t>((c.lt_tail + 1) % DN_LT_SLOTS);
    return 0;
}

// Positions count from the head, so a caller that keeps base_off must lower it by one to go on
// naming the same entry.
int dn_switch_LT_buff_advance(DnSwitchContext &c)
{
    if (c.lt_head == c.lt_tail)
        return -1;
    c.lt_head = static_cast<uint8_t>((c.lt_head + 1) % DN_LT_SLOTS);
    return 0;
}

// ---------------------------------------------------------------- helpers

bool dn_switch_visible_illumin(DnSwitchContext &c)
{
    // Besides answering whether the estimate is bright enough for day, this overwrites c.illumin;
    // after several calls in a batch, the last one's value remains.
    const DnRgb &v = c.visible_rgb;
    double x = (v.g * c.area2illumin_factor_g + v.r * c.area2illumin_factor_r + v.b * c.area2illumin_factor_b) *
               c.cfg.night_illumin_factor;
    x = std::trunc(x);
    c.illumin = x <= 0 ? 0 : x >= INT32_MAX ? INT32_MAX : static_cast<int32_t>(x);
    return c.illumin > c.cfg.night2day_threshold;
}

// Returns 0 when the rise from a to b may come from the lamp, -1 when it cannot. The test has
// meaning for infrared-only boards; with a white lamp every change is accepted.
int dn_switch_base_judge(const DnSwitchContext &c, const DnRgb &a, const DnRgb &b)
{
    if (c.cfg.lamp_type == DN_LAMP_WTL || c.cfg.lamp_type == DN_LAMP_IR_WTL)
        return 0;
    int64_t db = int64_t{b.b} - a.b, dg = int64_t{b.g} - a.g, dr = int64_t{b.r} - a.r;
    if (db < 1 || dg < 1 || dr < 1)
        return -1;
    // Small rises are accepted whatever their colour.
    if (db <= 1999 && dg <= 1999 && dr <= 1999)
        return 0;
    // Compares in 256ths of green without dividing. With the default bounds, a rise of 4000 in
    // each channel passes, while blue at 3000 fails: 256 * 3000 = 768000 is below 200 * 4000 =
    // 800000.
    bool rg = dg * c.base_judge_rg_min <= 256 * dr && 256 * dr <= dg * c.base_judge_rg_max;
    bool bg = dg * c.base_judge_bg_min <= 256 * db && 256 * db <= dg * c.base_judge_bg_max;
    return rg && bg ? 0 : -1;
}

// Returns a slot, not a position, so the result indexes lt_cur and lt_vis directly. An empty ring
// or no match gives slot 0.
int dn_switch_find_base_location(const DnSwitchContext &c, const DnRgb &v)
{
    int n = dn_switch_lt_count(c);
    if (n == 0)
        return 0;
    const DnRgb &L = c.lt_cur[lt_newest(c)];
    // C is 290 times the relative distance to the newest base. For non-negative samples it stays
    // below 290, so the search ends at its first step and yields the entry at base_off.
    int64_t num = 290 * (iabs(int64_t{v.b} - L.b) + iabs(int64_t{v.g} - L.g) + iabs(int64_t{v.r} - L.r));
    int64_t den = int64_t{v.b} + L.b + v.g + L.g + v.r + L.r + 1;
    int64_t C = den > 0 ? num / den : 32768;
    for (int k = c.base_off; k < n; k++)
        if (C + k < 32768)
            return lt_slot(c, k);
    return 0;
}

DnRgb dn_switch_remove_ir_light(const DnSwitchContext &c, const DnRgb &d)
{
    const DnSwitchConfig &k = c.cfg;
    // Green and blue must have the same sign for their ratio to mean anything. Two negative values
    // pass, so a fall in light is handled too.
    if (int64_t{d.g} * d.b <= 0 || gains_zero(k))
        return d;
    double ratio = static_cast<double>(d.g) / d.b;
    // At or above the natural ratio the whole change is natural; at or below the infrared ratio
    // none of it is. This also keeps the divisor below from being zero.
    if (ratio >= k.gain_N_blue)
        return d;
    if (ratio <= k.gain_I_blue)
        return DnRgb{0, 0, 0};
    double kk = (k.gain_N_blue - ratio) / (ratio - k.gain_I_blue);
    double m = (k.gain_I_blue / k.gain_N_blue) * kk;
    return {static_cast<int32_t>(std::trunc(d.b / ((k.gain_N_red / k.gain_I_red) * m + 1))),
            static_cast<int32_t>(std::trunc(d.g / (m + 1))), static_cast<int32_t>(std::trunc(d.r / (kk + 1)))};
}

// e is the visible light when the base was taken and d the change since then; the lamp type
// decides how much of d counts as visible.
void dn_switch_update_visible_rgb(DnSwitchContext &c, const DnRgb &e, const DnRgb &d)
{
    int64_t ab = iabs(d.b), ag = iabs(d.g), ar = iabs(d.r);
    if (ab > 32768 && ag > 32768 && ar > 32768)
        c.visible_rgb = {nonneg(ab), nonneg(ag), nonneg(ar)};
    switch (c.cfg.lamp_type) {
    case DN_LAMP_WTL:
        c.visible_rgb = add_clamped(e, d);
        break;
    case DN_LAMP_IR_WTL:
        c.visible_rgb = add_clamped(e, dn_switch_remove_ir_light(c, d));
        break;
    case DN_LAMP_IR: {
        // On infrared boards the base estimate stands when the channels move in opposite
        // directions, when the change is within 10 everywhere, or when its colour matches the
        // lamp. Magnitudes are compared, so a dimming lamp matches as well as a brightening one.
        bool opposite = int64_t{d.b} * d.g < 0 || int64_t{d.r} * d.g < 0;
        bool small = ab <= 10 && ag <= 10 && ar <= 10;
        int64_t r256 = 256 * ar, b256 = 256 * ab;
        bool ir_like = ag * c.irlight_rg_min <= r256 && r256 <= ag * c.irlight_rg_max &&
                       ag * c.irlight_bg_min <= b256 && b256 <= ag * c.irlight_bg_max;
        c.visible_rgb = opposite || small || ir_like ? e : add_clamped(e, d);
        break;
    }
    default:
        break;
    }
}

// ---------------------------------------------------------------- day branch

namespace {

DnStEntry current_entry(const DnSwitchContext &c)
{
    return {{c.avg_b, c.avg_g, c.avg_r}, static_cast<uint32_t>(c.word9)};
}

void push_current(DnSwitchContext &c)
{
    dn_switch_ST_buff_push(c, current_entry(c));
    // st_count is refreshed here alone after a push; clearing the ring does not touch it, so the
    // newest sample must not be read between a clear and the next push.
    c.st_count = static_cast<uint16_t>(DN_ST_MAX - dn_switch_ST_buff_free_count(c));
}

// The image type in force, for "auto_switch"; false after a logged failure.
bool image_type(uint32_t &t, const char *func)
{
    if (dn_read(IMAGE_TYPE_STATUS_PATH, &t, sizeof t))
        return true;
    // Calls msg_debug directly because DN_LOG would log this helper's name instead of the
    // caller's.
    msg_debug(DN_LOG_MODULE, DN_LOG_SUBMODULE, 3, func, __LINE__, "[DN_SWITCH]read IMAGE_TYPE_STATUS_PATH failed");
    return false;
}

int dn_switch_day_process(DnSwitchContext &c, uint64_t now)
{
    c.lamp_changed = 0;
    // First day batch after a night: everything the night learned is dropped. base_off has to go
    // back to 0 together with the long-term ring it points into.
    if (c.wl_day == 0) {
        c.state_since_ms = now;
        c.base_off = 0;
        c.since_ms = 0;
        c.st_count = 0;
        c.delta_rgb_model = 0;
        c.lamp_open_label = 0;
        c.lamp_open = DnLampOpen{};
        c.visible_rgb = DnRgb{};
        dn_switch_ST_buff_init(c);
        dn_switch_LT_buff_init(c);
        c.wl_day = 1;
    }
    push_current(c);
    c.illumin = static_cast<int32_t>(std::min<uint32_t>(st_at(c, c.st_count - 1).lum, INT32_MAX));
    // since_ms is the start of the dark spell, 0 when none is running. With a delay of 5, darkness
    // first seen at 10000 ms turns the verdict at 15000 ms; until then the old verdict stands.
    if (c.illumin < c.cfg.day2night_threshold) {
        if (c.since_ms == 0)
            c.since_ms = now;
        if (now - c.since_ms >= uint64_t{c.cfg.delay} * 1000)
            c.result = 0;
        return 0;
    }
    uint32_t type = 0;
    if (c.cfg.switch_mode == DN_MODE_AUTO && !image_type(type, "dn_switch_day_process"))
        return -1;
    c.since_ms = 0;
    c.result = 1;
    // Hysteresis for a picture that is still in night mode with the lamps off: with thresholds 300
    // and 900, a light of 500 keeps the verdict at night.
    if (c.cfg.switch_mode == DN_MODE_AUTO && type == IMAGE_TYPE_NIGHT && c.illumin < c.cfg.night2day_threshold)
        c.result = 0;
    return 0;
}

// ---------------------------------------------------------------- night branch

// 0 to go on with the batch, -1 to end it.
int night_transient(DnSwitchContext &c, uint64_t now)
{
    // Restarted on each attempt, so the time in night counts from the batch that completes the
    // transition.
    c.state_since_ms = now;
    // wl_day is still 1 at this point, so the transition is tried again on the next batch.
    if (c.exp_status)
        return -1;
    DnRgb cur{c.avg_b, c.avg_g, c.avg_r};
    // The last day sample (nothing when the camera started at night).
    DnRgb P{};
    if (c.st_head != c.st_tail)
        P = c.st[(c.st_tail + DN_ST_SLOTS - 1) % DN_ST_SLOTS].rgb;
    // If the lamp cannot explain the step from the last day sample, the scene itself changed and
    // the verdict is set to day; dn_switch_night_process() may still replace it in this batch.
    if (dn_switch_base_judge(c, P, cur) != 0)
        c.result = 1;
    c.last_base_update_ms = now;
    // The first base pairs the lit scene with the last sample before the lamp: with green going
    // from 400 to 5000, the base records that 400 of the 5000 was visible light. Clearing the
    // short-term ring then keeps day samples out of the night averages.
    if (dn_switch_LT_buff_append_data(c, cur, P) != 0)
        DN_LOG(3, "[DN_SWITCH]In dn_switch_night_transient: dn_switch_LT_buff_append_data error.");
    else
        dn_switch_ST_buff_init(c);
    c.since_ms = 0;
    c.wl_day = 0;
    return 0;
}

void smooth(DnSwitchContext &c)
{
    int n = c.st_count;
    if (n == 0)
        return;
    // Mean of three neighbours, with both ends copied unchanged: greens 300, 900, 300 give 500 in
    // the middle. With one sample, both end assignments hit the same element.
    c.smoothed[0] = st_at(c, 0).rgb;
    for (int i = 1; i <= n - 2; i++) {
        const DnRgb &a = st_at(c, i - 1).rgb, &b = st_at(c, i).rgb, &d = st_at(c, i + 1).rgb;
        c.smoothed[i] = {static_cast<int32_t>((int64_t{a.b} + b.b + d.b) / 3),
                         static_cast<int32_t>((int64_t{a.g} + b.g + d.g) / 3),
                         static_cast<int32_t>((int64_t{a.r} + b.r + d.r) / 3)};
    }
    c.smoothed[n - 1] = st_at(c, n - 1).rgb;
}

bool jump_test(DnSwitchContext &c)
{
    c.delta_rgb_model = 0;
    for (int i = 1; i < c.st_count; i++) {
        int64_t g0 = st_at(c, i - 1).rgb.g, g1 = st_at(c, i).rgb.g;
        int64_t d = iabs(g1 - g0);
        // A jump must exceed 700 and about half a percent of the two greens' sum: 100000 to 101000
        // counts (1024000 against 1005000), 200000 to 200800 does not. It stays visible until the
        // older sample leaves the ring, which can take 19 batches.
        if (d > 700 && 1024 * d > 5 * (g1 + g0)) {
            c.delta_rgb_model = 1;
            return true;
        }
    }
    return false;
}

void lamp_opening(DnSwitchContext &c)
{
    int n = c.st_count;
    // Both windows of three samples plus the gap between them need seven samples.
    if (n <= 6) {
        c.lamp_open_label = 0;
        c.lamp_open.dg = 0;
        return;
    }
    int64_t after[3] = {0, 0, 0}, before[3] = {0, 0, 0};
    for (int k : {n - 1, n - 2, n - 3}) {
        const DnRgb &e = st_at(c, k).rgb;
        after[0] += e.b, after[1] += e.g, after[2] += e.r;
    }
    // Sample n - 4 is left out so that the step itself falls between the windows.
    for (int k : {n - 5, n - 6, n - 7}) {
        const DnRgb &e = st_at(c, k).rgb;
        before[0] += e.b, before[1] += e.g, before[2] += e.r;
    }
    int64_t db = after[0] / 3 - before[0] / 3, dg = after[1] / 3 - before[1] / 3, dr = after[2] / 3 - before[2] / 3;
    // Leaves an earlier label as it is, and keeps dg away from zero for the divisions below.
    if (iabs(dg) <= 700)
        return;
    int64_t rb = 256 * db / dg, rr = 256 * dr / dg;
    // When blue and red both follow green closely, the step is not taken for a lamp: changes of
    // 2000 green, 2000 blue and 1900 red give 256 and 243. With red at 1500 the ratio is 192 and
    // the label is set.
    if (rb > 229 && rr > 229) {
        c.lamp_open_label = 0;
        c.lamp_open.dg = 0;
        return;
    }
    c.lamp_open_label = 1;
    // For a rise this keeps the widest step seen. As a rise of 3000 moves through the windows, the
    // difference grows 1000, 2000, 3000 and then shrinks, so `before` stays the level from ahead
    // of the step.
    if (c.lamp_open.dg < iabs(dg)) {
        c.lamp_open.db = static_cast<int32_t>(db);
        c.lamp_open.dg = static_cast<int32_t>(dg);
        c.lamp_open.dr = static_cast<int32_t>(dr);
        c.lamp_open.before = {static_cast<int32_t>(before[0] / 3), static_cast<int32_t>(before[1] / 3),
                              static_cast<int32_t>(before[2] / 3)};
    }
}

void dn_switch_base_update(DnSwitchContext &c, uint64_t now)
{
    int64_t gS = st_at(c, c.st_count - 1).rgb.g;
    int64_t gL = dn_switch_lt_count(c) ? c.lt_cur[lt_newest(c)].g : 0;
    int64_t diff = iabs(gS - gL);
    // Ten minutes, a pending lamp step or a green drift of over 99 and about one percent of the
    // sum starts an update: 5000 to 5200 does, 20000 to 20200 does not.
    bool big = diff > 99 && 1024 * diff >= 10 * (gS + gL);
    if (!(now - c.last_base_update_ms >= 600000 || big || c.lamp_open_label))
        return;
    c.last_base_update_ms = now;
    // Uses the smoothed middle sample, so smooth() must have run in this batch.
    DnRgb M = c.smoothed[c.st_count / 2];
    // A lamp step is bridged in two parts: the visible light just before it is derived from the
    // base, then the change since that moment is added in full. Clearing the label makes sure the
    // step is used once.
    if (c.lamp_open_label) {
        const DnRgb &before = c.lamp_open.before;
        int j = dn_switch_find_base_location(c, before);
        dn_switch_update_visible_rgb(c, c.lt_vis[j], sub(before, c.lt_cur[j]));
        c.visible_rgb = add_clamped(c.visible_rgb, sub(M, before));
        c.lamp_open_label = 0;
        c.lamp_open.dg = 0;
    } else {
        int j = dn_switch_find_base_location(c, M);
        dn_switch_update_visible_rgb(c, c.lt_vis[j], sub(M, c.lt_cur[j]));
    }
    if (dn_switch_LT_buff_free_count(c) == 0) {
        if (dn_switch_LT_buff_advance(c) != 0) {
            DN_LOG(3, "[DN_SWITCH]In dn_switch_base_update: dn_switch_LT_buff_advance error.");
            return;
        }
        // Dropping the oldest entry shifts every position down by one.
        if (c.base_off > 0)
            c.base_off--;
    }
    if (dn_switch_LT_buff_append_data(c, M, c.visible_rgb) != 0) {
        DN_LOG(3, "[DN_SWITCH]In dn_switch_base_update: dn_switch_LT_buff_append_data error.");
        return;
    }
    int n = dn_switch_lt_count(c);
    // Moves the reference to the newest entry once that is darker in green than the present one,
    // so later changes are measured from the darker scene.
    if (c.lt_cur[lt_slot(c, c.base_off)].g > c.lt_cur[lt_newest(c)].g)
        c.base_off = static_cast<uint8_t>(n - 1);
}

int dn_switch_night_process(DnSwitchContext &c, uint64_t now)
{
    const DnRgb V = st_at(c, c.st_count - 1).rgb;
    int j = dn_switch_find_base_location(c, V);
    dn_switch_update_visible_rgb(c, c.lt_vis[j], sub(V, c.lt_cur[j]));
    // If the lamp cannot account for the gap between the estimate and the raw sample, the raw
    // sample is taken as visible light.
    if (dn_switch_base_judge(c, c.visible_rgb, V) != 0)
        c.visible_rgb = V;
    bool A = false, B = false;
    switch (c.cfg.lamp_type) {
    case DN_LAMP_WTL:
    case DN_LAMP_IR_WTL:
        A = dn_switch_visible_illumin(c);
        break;
    case DN_LAMP_IR:
        A = dn_switch_visible_illumin(c);
        // After an hour of night without a jump, a day result has to hold up against the base. The
        // estimate is pulled toward it with weights in 256ths, about 60/40 for green and blue and
        // 30/70 for red: green 5000 with a base of 1000 becomes 3406.
        if (A && !c.delta_rgb_model && now - c.state_since_ms > 3600000) {
            const DnRgb &e = c.lt_vis[j];
            DnRgb &v = c.visible_rgb;
            v.r = static_cast<int32_t>((77 * int64_t{v.r} + 179 * int64_t{e.r}) >> 8);
            v.g = static_cast<int32_t>((154 * int64_t{v.g} + 102 * int64_t{e.g}) >> 8);
            v.b = static_cast<int32_t>((154 * int64_t{v.b} + 102 * int64_t{e.b}) >> 8);
            A = dn_switch_visible_illumin(c);
        }
        break;
    default:
        break;
    }
    // While a lamp step is still in the short-term ring the base is not updated, so a second
    // estimate is built from the level before the step. It replaces visible_rgb and illumin, and
    // either estimate can argue for day.
    if (c.lamp_open_label) {
        const DnRgb W = V;
        const DnRgb &before = c.lamp_open.before;
        int jb = dn_switch_find_base_location(c, before);
        dn_switch_update_visible_rgb(c, c.lt_vis[jb], sub(before, c.lt_cur[jb]));
        DnRgb change = sub(W, before);
        if (c.cfg.lamp_type == DN_LAMP_IR_WTL)
            change = dn_switch_remove_ir_light(c, change);
        c.visible_rgb = add_clamped(c.visible_rgb, change);
        if (dn_switch_base_judge(c, c.visible_rgb, W) != 0)
            c.visible_rgb = W;
        B = dn_switch_visible_illumin(c);
    }
    // The estimates above are still refreshed, but the verdict and the running delay stay
    // untouched.
    if (c.wtl_switched)
        return 0;
    if (A || B) {
        if (c.since_ms == 0)
            c.since_ms = now;
        if (now - c.since_ms >= uint64_t{c.cfg.delay} * 1000)
            c.result = 1;
        return 0;
    }
    uint32_t type = 0;
    if (c.cfg.switch_mode == DN_MODE_AUTO && !image_type(type, "dn_switch_night_process"))
        return -1;
    c.since_ms = 0;
    c.result = 0;
    // Mirror of the day branch: while the picture is still in day mode with a lamp lit, light
    // above the lower threshold keeps the verdict at day.
    if (c.cfg.switch_mode == DN_MODE_AUTO && type == IMAGE_TYPE_DAY && c.illumin > c.cfg.day2night_threshold)
        c.result = 1;
    return 0;
}

int night_branch(DnSwitchContext &c, uint64_t now)
{
    // The split of lamp type 2 divides by the four gains.
    if (c.cfg.lamp_type == DN_LAMP_IR_WTL && gains_zero(c.cfg)) {
        DN_LOG(3, "[DN_SWITCH]The params of gain_N/gain_I is zero");
        DN_LOG(3, "[DN_SWITCH]Get illumin error");
        return -1;
    }
    if (c.wl_day == 1) {
        if (night_transient(c, now) != 0)
            return -1;
    } else if (c.lamp_changed) {
        // lamp_changed stays set, so the new base is taken on a later batch.
        if (c.exp_status)
            return -1;
        c.last_base_update_ms = now;
        // Samples taken under the other lamp state cannot be compared with new ones. Both rings
        // restart from the current sample, and the visible-light estimate is carried over as its
        // base.
        dn_switch_ST_buff_init(c);
        dn_switch_LT_buff_init(c);
        dn_switch_LT_buff_append_data(c, DnRgb{c.avg_b, c.avg_g, c.avg_r}, c.visible_rgb);
        c.lamp_changed = 0;
    }
    // The order matters: the push sets st_count, smooth() fills what the base update reads, and
    // the verdict uses the base that results. A jump holds the base still.
    push_current(c);
    smooth(c);
    if (jump_test(c))
        lamp_opening(c);
    else
        dn_switch_base_update(c, now);
    return dn_switch_night_process(c, now);
}

} // namespace

int dn_switch_process_wl(DnSwitchContext &c)
{
    LightStatus ls;
    if (!dn_read(IMAGE_LIGHT_STATUS_PATH, &ls, sizeof ls)) {
        DN_LOG(3, "[DN_SWITCH]read error when load ir thresh");
        return -1;
    }
    // While a lamp setting is in progress the normal algorithm is bypassed. Six batches are waited
    // out, then ten batches in a row with green above 25000 give a day verdict; a darker one
    // restarts the ten.
    if (c.ir_setting_flag == 1 || c.wl_setting_flag == 1) {
        if (!c.setting_wait_done) {
            if (--c.setting_wait == 0)
                c.setting_wait_done = 1;
        } else if (c.avg_g <= 25000) {
            c.bright_count = 10;
        } else {
            // A blinking white lamp makes the brightness meaningless, so the batch neither
            // advances nor resets the count.
            if (ls.wl_status == 2)
                return 0;
            if (--c.bright_count == 0) {
                c.result = 1;
                c.bright_count = 10;
                c.setting_wait = 6;
                c.setting_wait_done = 0;
                c.wl_settle = 8;
                c.new_data = 0;
                return 0;
            }
        }
        // Reloaded on each such batch, so seven more batches are skipped once the setting ends.
        c.wl_settle = 8;
        c.new_data = 0;
        return -1;
    }
    // Restores the full wait and count for the next setting.
    c.setting_wait_done = 0;
    c.setting_wait = 6;
    c.bright_count = 10;
    // Either lamp being on means night; a blinking lamp does not.
    c.cur_status = c.ir_status == 1 || c.wl_status == 1 ? 0 : 1;
    if (c.prev_night == c.cur_status)
        c.wl_settle = 8;
    c.prev_night = c.cur_status == 0 ? 1 : 0;
    c.wl_settle--;
    if (c.wl_settle > 0) {
        c.new_data = 0;
        return -1;
    }
    c.wl_settle = 0;
    uint64_t now = dn_now_ms(c);
    int r = c.cur_status == 1 ? dn_switch_day_process(c, now) : night_branch(c, now);
    if (r != 0)
        return -1;
    if (dn_switch_write_factory_illumin(c) != 0)
        return -1;
    return 0;
}
