// The analytics framework: registries, channels, post-processing lists, the
// "ams" thread, the reset requests and broadcasts, the light and image
// monitors and the console object "ams".
//
// One lock: the data-driver registry's mutex guards the pending mask and the
// wake flag, and carries the thread's condition wait. Registries, channels
// and lists are filled by the registration list before main and by node
// initialisation on "ams"; afterwards they are only walked. Thread, device
// and timer states are single atomic words written by one side and polled
// by the other.
#include "analytics/ams/ams.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>

#include "analytics/ams/ams_log.h"
#include "analytics/ams/ams_models.h"
#include "camera/image_services.h"
#include "core/datastore/ds.h"
#include "platform/dms_cmd.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_time.h"

#define LOGI(...) AMS_LOGI(AMS_SUB_FRAMEWORK, __VA_ARGS__)
#define LOGW(...) AMS_LOGW(AMS_SUB_FRAMEWORK, __VA_ARGS__)
#define LOGE(...) AMS_LOGE(AMS_SUB_FRAMEWORK, __VA_ARGS__)

namespace {

// Each registry is created on first use by its find or preinit function. The nodes in it stay
// allocated, so a node pointer can be kept, as the console's reset timer does.
AmsRegistry *g_vqi;
AmsRegistry *g_vdr;
AmsRegistry *g_aqi;
AmsRegistry *g_drivers;
AmsRegistry *g_adr;   // never created in this system

list_head *g_channels;                  // AMS_CHANNELS lists, made at the first subscription
list_head g_post_lists[AMS_POST_LISTS];
bool g_post_lists_ready;

// ams_start sets 1, the thread moves 1 to 2, ams_stop sets 3, the thread answers with 4, and
// ams_stop returns it to 0 after the device is taken down.
std::atomic<int> g_thread_state{0};     // 0 not started, 1 starting, 2 running, 3 stop requested, 4 ended
// Per device: 0 not initialised, 1 initialising, 2 ready, 3 release requested, 4 released by the
// thread. ams_deinit_dev asks with 3 and waits for 4 before it touches the nodes.
std::atomic<int> g_dev_state[AMS_MAX_DEV];
// Bit idx is set only while all nodes of that device are initialised. The thread checks it before
// each trigger.
std::atomic<uint32_t> g_inited_mask{0};
// The id of the timer that will restart the stopped nodes, or -1 when none is pending.
std::atomic<int> g_reset_timer[AMS_MAX_DEV];
bool g_timers_ready;
// Bit n means that device n has new data; the thread answers it with a trigger of channel 0 for
// that device.
uint32_t g_pending;                      // under g_drivers->mutex
// Kept apart from the mask so that the thread can be woken just to look at the state words, with
// no device to serve.
bool g_wake;                             // under g_drivers->mutex

// Monitor memory (event loop only).
uint8_t g_last_ir;
uint8_t g_last_wl;
uint8_t g_last_wtl;
// Set while the nodes stand stopped because the white light blinks, so that the stop and the start
// are each sent once per blinking phase.
uint8_t g_blink_stopped;

// Names separated by single spaces; vdr_create makes one empty node of each.
const char k_builtin_vdr[] =
    "vframe sub_vframe fg_common bgm_common gmm fg_diff2 object trajectory trajectory_common vdr_md vdr_od_bgm "
    "vdr_id vdr_cd pd_common vd_common vdr_pd_acf vdr_ot traj_enhance vdr_detect_df vdr_ftr_acf";

void timers_init()
{
    // The array starts out as zeros, but "no timer" is -1, so each entry point that may come first
    // calls this. The flag keeps later calls from wiping the id of an armed timer.
    if (g_timers_ready)
        return;
    for (auto &t : g_reset_timer)
        t = -1;
    g_timers_ready = true;
}

bool name_ok(const char *name)
{
    if (!name || !name[0])
        return false;
    // Looks at no more than one byte past the limit, so an overlong name is refused without
    // reading to its end.
    return strnlen(name, AMS_NAME_MAX + 1) <= AMS_NAME_MAX;
}

void post_lists_init()
{
    if (g_post_lists_ready)
        return;
    for (auto &l : g_post_lists)
        list_init(&l);
    g_post_lists_ready = true;
}

// Calls every entry of a list; the next entry is taken before each call.
void call_list(list_head *head, uint32_t idx, void *data, uint32_t ch)
{
    // Taking the next entry beforehand lets a callback unlink its own entry. It must not unlink
    // the following one, since that pointer is already held.
    for (list_head *p = head->next, *n = p->next; p != head; p = n, n = p->next) {
        AmsCallbackEntry *e = list_entry(p, AmsCallbackEntry, link);
        if (e->full_cb)
            e->full_cb(idx, data, ch, e);
        else if (e->short_cb)
            e->short_cb(data, ch);
    }
}

bool list_has(list_head *head, AmsFullCb full, AmsShortCb short_cb)
{
    list_for_each_entry(e, head, AmsCallbackEntry, link) {
        // Both pointers must match: the same full callback with a different short one counts as
        // another subscription.
        if (e->full_cb == full && e->short_cb == short_cb)
            return true;
    }
    return false;
}

int list_subscribe(list_head *head, AmsFullCb full, AmsShortCb short_cb)
{
    auto *e = static_cast<AmsCallbackEntry *>(calloc(1, sizeof(AmsCallbackEntry)));
    if (!e)
        return -1;
    e->full_cb = full;
    e->short_cb = short_cb;
    // list_add inserts at the head, so the newest subscriber is called first. The registration
    // order in ams_register depends on this.
    list_add(&e->link, head);
    return 0;
}

AmsRegistry *vdr_create()
{
    AmsRegistry *r = ams_registry_create();
    if (!r)
        return nullptr;
    // strtok_r writes terminators into its input, so the constant list is copied first.
    char buf[sizeof k_builtin_vdr];
    memcpy(buf, k_builtin_vdr, sizeof buf);
    char *save = nullptr;
    for (char *w = strtok_r(buf, " ", &save); w; w = strtok_r(nullptr, " ", &save)) {
        if (strlen(w) >= 64)
            continue;
        ams_registry_add(r, w);
    }
    return r;
}

// Broadcast to the three registries that take control requests, in the
// order given (0 drivers, 1 VQI, 2 VDR).
void control3(const int (&order)[3], uint32_t type, uint32_t op)
{
    // All three broadcasts go to device 0. A node still receives the request only if its event
    // mask has the type's bit.
    for (int which : order) {
        if (which == 0)
            ams_data_driver_control_all(0, type, op);
        else if (which == 1)
            ams_vqi_control_all(0, type, op);
        else
            ams_vdr_control_all(0, type, op);
    }
}
// In a full reset the drivers are stopped first with this order and started last with the next
// one. They stay quiet while the VQI and VDR nodes are reset and started again.
constexpr int kDrvVqiVdr[3] = {0, 1, 2};
constexpr int kVqiVdrDrv[3] = {1, 2, 0};

// ---- message handlers (event loop)

int reset_msg_cb(uint32_t, const void *, uint32_t)
{
    // Shared by several messages whose contents do not matter: each one only asks for a reset of
    // device 0.
    return ams_vdr_reset_cb_dev(0);
}

int cmd_dispatch(const char *registry_name, AmsNode *(*find)(const char *), AmsRegistry *reg, const char *hint,
                 json_object *param);

int cmd_vdr(json_object *p)
{
    return cmd_dispatch("vdr", ams_vdr_find, nullptr, "\"vdr_md\" or \"vdr_od\",etc,", p);
}
int cmd_vqi(json_object *p)
{
    return cmd_dispatch("vqi", ams_vqi_find, nullptr, "\"dn_switch\",etc,", p);
}
int cmd_adr(json_object *p)
{
    // Passes the registry itself, as there is no find function for it. With a null registry the
    // lookup finds nothing and the console answers "not found".
    return cmd_dispatch("adr", nullptr, g_adr, "\"aframe\" or \"awf\",etc,", p);
}
int cmd_aqi(json_object *p)
{
    return cmd_dispatch("aqi", ams_aqi_find, nullptr, "\"aecns\", etc,", p);
}
int cmd_data_driver(json_object *p)
{
    return cmd_dispatch("data_driver", ams_data_driver_find, nullptr, "\"vframe\" or \"dla\",etc,", p);
}

const dms_cmd_entry k_cmds[] = {
    {"vdr", cmd_vdr}, {"vqi", cmd_vqi}, {"adr", cmd_adr}, {"aqi", cmd_aqi}, {"data_driver", cmd_data_driver},
};
// The number must equal the entries of k_cmds; a command added there needs it raised here.
const dms_cmd_table k_cmd_tables[] = {{"ams", k_cmds, 5}};
const dms_cmd_object k_cmd_object = {"ams", k_cmd_tables, 1};

// A console answer: to the command's output and to the log.
#define ANSWER(err, ...)                                                                                           \
    do {                                                                                                           \
        printf(__VA_ARGS__);                                                                                       \
        putchar('\n');                                                                                             \
        if (err)                                                                                                   \
            LOGE(__VA_ARGS__);                                                                                     \
        else                                                                                                       \
            LOGI(__VA_ARGS__);                                                                                     \
    } while (0)

int cmd_dispatch(const char *registry_name, AmsNode *(*find)(const char *), AmsRegistry *reg, const char *hint,
                 json_object *param)
{
    // The parameter is an object such as {"func_name": "vdr_md", "value": 1}, which starts that
    // node. Both members are needed; without a name the usage is printed.
    const char *name = param ? jso_obj_get_string_origin(param, "func_name") : nullptr;
    if (!name) {
        ANSWER(1, "Wrong usage. The format is a json, for example, "
                  "'{\"func_name\":string_value,\"value\":int_value}'");
        ANSWER(1, "string_value is : %s int_value is a number: 0 for stop, 1 for start, 2 for reset, 3 for get_status",
               hint);
        return -1;
    }
    AmsNode *node = find ? find(name) : ams_registry_find(reg, name);
    if (!node) {
        ANSWER(1, "%s not found in %s", name, registry_name);
        return -1;
    }
    int64_t value = 0;
    if (jso_obj_get_int(param, "value", &value) != 0)
        return -1;
    // A negative value becomes a large unsigned one, for example -1 turns into 0xFFFFFFFF, and
    // falls into the default case, which does nothing.
    ams_cmd_exec(static_cast<uint32_t>(value), node);
    return 0;
}

// Prefers the per-device control function and always means device 0. One of the two pointers must
// be set, so ams_cmd_exec checks that before calling it.
int node_control(AmsNode *n, uint32_t type, uint32_t op)
{
    if (n->control_dev)
        return n->control_dev(0, type, op);
    return n->control(type, op);
}

// The second half of a console reset; the stop was sent when the timer was armed. The reset goes
// before the start so that the node begins with cleared state.
void ams_cmd_reset_cb(void *arg)
{
    auto *n = static_cast<AmsNode *>(arg);
    node_control(n, AMS_EV_CONSOLE, AMS_OP_RESET);
    node_control(n, AMS_EV_CONSOLE, AMS_OP_START);
    LOGI("Reset success.");
}

// ---- the thread

void declare_ready(void *)
{
    ds_set_module_ready("ams");
}

void *ams_main_progress(void *)
{
    LOGI("AMS start");
    timers_init();
    g_reset_timer[0] = -1;
    // Must come before ams_init_dev: it drops every earlier post-processing subscription, while
    // those the nodes make during their initialisation have to stay.
    ams_post_proc_clear_all();
    ams_init_dev(0);
    // The start sequence reads readiness on the event loop: declare it there.
    if (inet_add_high_precision_timer(declare_ready, nullptr, 0, 1) < 0)
        ds_set_module_ready("ams");
    LOGI("all algorithms init over, data driver process begin!");
    LOGI("ams init finish: %llu", (unsigned long long)orva_get_us());
    prctl(PR_SET_NAME, "ams", 0, 0, 0);
    int expect = 1;
    // Goes to running only from starting, so a state set by someone else would not be overwritten
    // and the loop below would not begin.
    g_thread_state.compare_exchange_strong(expect, 2);
    AmsRegistry *d = g_drivers;
    while (g_thread_state.load() == 2) {
        pthread_mutex_lock(&d->mutex);
        // The condition is tested again after each wake-up, as a condition wait may return without
        // a signal. Both flags are kept under the mutex, so a notice sent before the wait is found
        // here and not lost.
        while (!g_wake && g_pending == 0)
            pthread_cond_wait(&d->cond, &d->mutex);
        // Only the wake flag is cleared here; the pending bits are taken one by one below.
        g_wake = false;
        pthread_mutex_unlock(&d->mutex);
        // The answer to ams_deinit_dev. Reaching this line shows that no trigger is running on
        // this thread, and the cleared mask bit keeps a new one from starting, so the nodes can be
        // taken down.
        if (!(g_inited_mask.load() & 1u) && g_dev_state[0].load() == 3)
            g_dev_state[0] = 4;
        if (g_thread_state.load() != 2)
            break;
        // Takes one bit per turn, the lowest first: a mask of 0b101 serves device 0, then device
        // 2. The mutex is released before the callbacks run, so they may call
        // ams_data_driver_notify themselves, and bits set meanwhile are served in the same loop.
        for (;;) {
            pthread_mutex_lock(&d->mutex);
            uint32_t m = g_pending;
            if (m == 0) {
                pthread_mutex_unlock(&d->mutex);
                break;
            }
            // __builtin_ctz is undefined for 0, which the test above has ruled out.
            uint32_t b = (uint32_t)__builtin_ctz(m);
            g_pending &= ~(1u << b);
            pthread_mutex_unlock(&d->mutex);
            // The bit is already cleared, so a notice for a device that is not initialised is
            // discarded and does not keep the loop turning.
            if (g_inited_mask.load() & (1u << b))
                ams_event_trigger(b, nullptr, 0);
        }
    }
    // The last thing the thread writes; ams_stop waits for it before it deinitialises the device.
    g_thread_state = 4;
    return nullptr;
}

// ---- the DS modules

const ds_watch k_light_watch[] = {{IMAGE_LIGHT_STATUS_PATH, DS_WATCH_RELOAD}};
const ds_module_desc k_light_monitor = {
    .name = "ams_reset_monitor", .init = nullptr, .check = nullptr, .reload = ams_light_status_change_reset,
    .start = nullptr, .stop = nullptr, .table_count = 0, .tables = nullptr, .watch_count = 1,
    .watches = k_light_watch};
const ds_watch k_switch_watch[] = {{IMAGE_SWITCH_PATH, DS_WATCH_RELOAD}};
const ds_module_desc k_image_monitor = {
    .name = "ams_image_switch_change_reset_monitor", .init = nullptr, .check = nullptr,
    .reload = ams_image_switch_change_reset, .start = nullptr, .stop = nullptr, .table_count = 0, .tables = nullptr,
    .watch_count = 1, .watches = k_switch_watch};
const ds_module_desc k_ams_module = {
    .name = "ams", .init = nullptr, .check = nullptr, .reload = nullptr, .start = ams_start, .stop = ams_stop,
    .table_count = 0, .tables = nullptr, .watch_count = 0, .watches = nullptr};

// A missing module registration stops the process at start-up, with the failed condition on the
// console. The flush is needed because abort does not promise to write out buffered output.
void must(void *node, const char *what)
{
    if (!node) {
        printf("ASSERT %s failed.\n", what);
        fflush(stdout);
        abort();
    }
}

} // namespace

// ---------------------------------------------------------------- registries

extern "C" AmsRegistry *ams_registry_create(void)
{
    // The zeroed memory matters, as later code takes null callbacks to mean "not provided".
    auto *r = static_cast<AmsRegistry *>(calloc(1, sizeof(AmsRegistry)));
    if (!r)
        return nullptr;
    list_init(&r->head);
    if (pthread_cond_init(&r->cond, nullptr) != 0 || pthread_mutex_init(&r->mutex, nullptr) != 0) {
        free(r);
        return nullptr;
    }
    return r;
}

extern "C" AmsNode *ams_registry_find(AmsRegistry *reg, const char *name)
{
    if (!reg || !name_ok(name))
        return nullptr;
    size_t len = strlen(name);
    list_for_each_entry(n, &reg->head, AmsNode, link) {
        // Lengths are compared first, so a name that is only the beginning of another does not
        // match: "vdr" does not find "vdr_md".
        if (strlen(n->name) == len && memcmp(n->name, name, len) == 0)
            return n;
    }
    return nullptr;
}

extern "C" int ams_registry_add(AmsRegistry *reg, const char *name)
{
    // A name can be added once; a second add fails with -1 and leaves the existing node and its
    // callbacks untouched.
    if (!reg || !name_ok(name) || ams_registry_find(reg, name))
        return -1;
    auto *n = static_cast<AmsNode *>(calloc(1, sizeof(AmsNode)));
    if (!n)
        return -1;
    // The terminator comes from calloc, as only the characters are copied. The node is empty at
    // this point: its owner looks it up and fills in the callbacks.
    memcpy(n->name, name, strlen(name));
    list_add(&n->link, &reg->head);
    return 0;
}

extern "C" int ams_registry_init_all(uint32_t idx, AmsRegistry *reg)
{
    if (!reg)
        return -1;
    // The per-device function wins when a node has both, and a node with neither is passed over.
    // Results are ignored, so one failing node does not keep the rest from being initialised.
    list_for_each_entry(n, &reg->head, AmsNode, link) {
        if (n->init_dev)
            n->init_dev(idx);
        else if (n->init)
            n->init();
    }
    return 0;
}

extern "C" int ams_registry_deinit_all(uint32_t idx, AmsRegistry *reg)
{
    if (!reg)
        return -1;
    // Walks in the same order as initialisation, not in reverse.
    list_for_each_entry(n, &reg->head, AmsNode, link) {
        if (n->deinit_dev)
            n->deinit_dev(idx);
        else if (n->deinit)
            n->deinit();
    }
    return 0;
}

extern "C" int ams_control_all_node_dev(uint32_t idx, AmsRegistry *reg, uint32_t type, uint32_t op)
{
    if (!reg)
        return -1;
    // The type is used as a bit number in the node's event mask, and only 0 to 7 are valid. Type
    // 2, for instance, tests mask bit 0x4.
    if (type > 7) {
        LOGE("ams reset failed: illegal input.");
        return -1;
    }
    list_for_each_entry(n, &reg->head, AmsNode, link) {
        // Nodes choose which causes they react to: one without the bit for movement keeps running
        // while the camera turns.
        if (!(n->event_type_mask & (1u << type)))
            continue;
        if (n->control_dev)
            n->control_dev(idx, type, op);
        else if (n->control)
            n->control(type, op);
    }
    return 0;
}

extern "C" AmsNode *ams_vqi_find(const char *name)
{
    // Creates the registry on the first call, whatever the name, so node registration needs no
    // set-up call before it.
    if (!g_vqi && !(g_vqi = ams_registry_create())) {
        LOGE("VQI handle create failed.");
        return nullptr;
    }
    return ams_registry_find(g_vqi, name);
}

extern "C" AmsNode *ams_vdr_find(const char *name)
{
    // Unlike the other registries, this one starts filled with the built-in names, so these nodes
    // can be found without being added first.
    if (!g_vdr && !(g_vdr = vdr_create())) {
        LOGE("VDR handle create failed.");
        return nullptr;
    }
    return ams_registry_find(g_vdr, name);
}

extern "C" AmsNode *ams_aqi_find(const char *name)
{
    if (!g_aqi && !(g_aqi = ams_registry_create())) {
        LOGE("AQI handle create failed.");
        return nullptr;
    }
    return ams_registry_find(g_aqi, name);
}

// The drivers' registry also holds the mutex and condition of the "ams" thread, so it must exist
// before the thread does, even when no driver has been added. Repeated calls do nothing.
extern "C" int ams_data_driver_preinit(void)
{
    if (!g_drivers && !(g_drivers = ams_registry_create())) {
        LOGE("create g_data_driver_handle failed.");
        return -1;
    }
    return 0;
}

extern "C" AmsNode *ams_data_driver_find(const char *name)
{
    if (!g_drivers && !(g_drivers = ams_registry_create())) {
        LOGE("Data driver handle create failed.");
        return nullptr;
    }
    return ams_registry_find(g_drivers, name);
}

extern "C" int ams_data_driver_add(const char *name)
{
    // Driver names are not predefined: a driver must be added here before ams_data_driver_find can
    // return it.
    if (ams_data_driver_preinit() != 0)
        return -1;
    return ams_registry_add(g_drivers, name);
}

extern "C" AmsRegistry *ams_vqi_registry(void) { return g_vqi; }
extern "C" AmsRegistry *ams_vdr_registry(void) { return g_vdr; }
extern "C" AmsRegistry *ams_aqi_registry(void) { return g_aqi; }
extern "C" AmsRegistry *ams_data_driver_registry(void) { return g_drivers; }
extern "C" AmsRegistry *ams_adr_registry(void) { return g_adr; }

extern "C" int ams_vqi_init_all(uint32_t idx) { return ams_registry_init_all(idx, g_vqi); }
extern "C" int ams_vqi_deinit_all(uint32_t idx) { return ams_registry_deinit_all(idx, g_vqi); }
extern "C" int ams_vqi_control_all(uint32_t idx, uint32_t type, uint32_t op)
{
    return ams_control_all_node_dev(idx, g_vqi, type, op);
}
extern "C" int ams_vdr_init_all(uint32_t idx) { return ams_registry_init_all(idx, g_vdr); }
extern "C" int ams_vdr_deinit_all(uint32_t idx) { return ams_registry_deinit_all(idx, g_vdr); }
extern "C" int ams_vdr_control_all(uint32_t idx, uint32_t type, uint32_t op)
{
    return ams_control_all_node_dev(idx, g_vdr, type, op);
}
extern "C" int ams_data_driver_init_all(uint32_t idx) { return ams_registry_init_all(idx, g_drivers); }
extern "C" int ams_data_driver_deinit_all(uint32_t idx) { return ams_registry_deinit_all(idx, g_drivers); }
extern "C" int ams_data_driver_control_all(uint32_t idx, uint32_t type, uint32_t op)
{
    return ams_control_all_node_dev(idx, g_drivers, type, op);
}

// ---------------------------------------------------------------- channels

extern "C" int ams_event_register(AmsFullCb full, AmsShortCb short_cb, uint32_t ch)
{
    if ((!full && !short_cb) || ch >= AMS_CHANNELS)
        return -1;
    if (!g_channels) {
        auto *c = static_cast<list_head *>(calloc(AMS_CHANNELS, sizeof(list_head)));
        if (!c)
            return -1;
        // Every list head is initialised before the array is published, so no one finds a channel
        // with null links.
        for (int i = 0; i < AMS_CHANNELS; i++)
            list_init(&c[i]);
        g_channels = c;
    }
    // Subscribing the same pair again counts as success. ams_post_proc_register differs: there a
    // repeat gives -1.
    if (list_has(&g_channels[ch], full, short_cb))
        return 0;
    return list_subscribe(&g_channels[ch], full, short_cb);
}

extern "C" int ams_event_trigger(uint32_t idx, void *data, uint32_t ch)
{
    if (ch >= AMS_CHANNELS)
        return -1;
    // Before the first subscription there is no array; a trigger then has no one to call and
    // succeeds.
    if (!g_channels)
        return 0;
    call_list(&g_channels[ch], idx, data, ch);
    return 0;
}

extern "C" int ams_event_list(uint32_t ch, AmsFullCb *full, AmsShortCb *short_cb, int max)
{
    if (ch >= AMS_CHANNELS || !g_channels)
        return 0;
    int n = 0;
    list_for_each_entry(e, &g_channels[ch], AmsCallbackEntry, link) {
        // The arrays take at most max entries but the count goes on: with 5 subscribers and max 3,
        // three are written and 5 is returned, so the caller can tell that some are missing.
        if (n < max) {
            if (full)
                full[n] = e->full_cb;
            if (short_cb)
                short_cb[n] = e->short_cb;
        }
        n++;
    }
    return n;
}

extern "C" int ams_post_proc_register(AmsFullCb full, AmsShortCb short_cb, uint32_t list)
{
    if ((!full && !short_cb) || list >= AMS_POST_LISTS)
        return -1;
    post_lists_init();
    if (list_has(&g_post_lists[list], full, short_cb))
        return -1;
    return list_subscribe(&g_post_lists[list], full, short_cb);
}

extern "C" int post_proc_trigger_dev(uint32_t idx, void *data, uint32_t list)
{
    // Lists 0 to 30 need data, list 31 is refused, and lists above it may be triggered with a null
    // pointer.
    if (list >= AMS_POST_LISTS || list == 31 || (list <= 30 && !data)) {
        LOGE("post processing trigger failed: illegal input.");
        return -1;
    }
    post_lists_init();
    call_list(&g_post_lists[list], idx, data, list);
    return 0;
}

extern "C" void ams_post_proc_clear_all(void)
{
    post_lists_init();
    for (auto &l : g_post_lists) {
        while (!list_empty(&l)) {
            // Takes the first entry until the list is empty. Each is unlinked before it is freed,
            // so the walk never follows a link in released memory.
            list_head *p = l.next;
            list_del(p);
            free(list_entry(p, AmsCallbackEntry, link));
        }
    }
}

// ---------------------------------------------------------------- wake-up, thread, devices

extern "C" void ams_data_driver_notify(uint32_t bit, void *)
{
    AmsRegistry *d = g_drivers;
    if (!d)
        return;
    pthread_mutex_lock(&d->mutex);
    // A number of 32 or more sets no bit and only wakes the thread; ams_stop uses 32 for this. The
    // test also keeps the shift within the width of the mask.
    if (bit < 32)
        g_pending |= 1u << bit;
    // Set under the same mutex the thread holds while it tests the flag, so the signal cannot fall
    // between that test and the wait.
    g_wake = true;
    pthread_cond_signal(&d->cond);
    pthread_mutex_unlock(&d->mutex);
}

extern "C" int ams_init_dev(uint32_t idx)
{
    if (idx >= AMS_MAX_DEV)
        return -1;
    // State 1 covers the whole sequence; ams_deinit_dev waits for it to pass, so nodes are not
    // taken down halfway through.
    g_dev_state[idx] = 1;
    ams_registry_init_all(idx, g_aqi);
    LOGI("aqi init over, vqi init begin!!");
    ams_registry_init_all(idx, g_vqi);
    LOGI("vqi init over, ams data driver init begin!!");
    ams_registry_init_all(idx, g_drivers);
    LOGI("ams data driver init over, vdr init begin!!");
    ams_registry_init_all(idx, g_vdr);
    LOGI("vdr init over , vqi init begin!!");
    ams_registry_init_all(idx, g_adr);
    LOGI("adr init over!!");
    // The handlers come after all nodes are initialised, so a reset or movement message cannot
    // reach a node that is not ready.
    msg_attach_handler(MSG_DMS_CMD, ams_cmd_handler);
    msg_attach_handler(MSG_IMAGE_RELOAD_AMS, reset_msg_cb);
    msg_attach_handler(MSG_MOTORD_STATUS_EVENT, ams_vdr_motor_change_cb);
    msg_attach_handler(MSG_PTZ_STATUS_EVENT, ams_vdr_ptz_change_cb);
    msg_attach_handler(MSG_COVER_CHANGED, reset_msg_cb);
    msg_attach_handler(COVER_LENS_MASK_RELOAD, reset_msg_cb);
    msg_attach_handler(MSG_AMS_ROTATE, ams_vdr_rotate_cb_dev);
    msg_attach_handler(MSG_AMS_RESET, ams_reset_and_wake_cb);
    // Set last, as this bit lets the thread trigger the device. Set earlier, subscribers could be
    // called before their nodes are ready.
    g_inited_mask |= 1u << idx;
    g_dev_state[idx] = 2;
    return 0;
}

extern "C" int ams_deinit_dev(uint32_t idx)
{
    if (idx >= AMS_MAX_DEV)
        return -1;
    // Cleared before waiting, so that the thread starts no further trigger for this device while
    // it is being released.
    g_inited_mask &= ~(1u << idx);
    if (g_dev_state[idx].load() == 0) {
        LOGI("ams device has not been started.");
        return 0;
    }
    LOGI("wait ams device exit.");
    while (g_dev_state[idx].load() == 1) {
        usleep(100000);
        LOGI("wait ams device start over.");
    }
    int ts = g_thread_state.load();
    // Without a running thread no one would answer the request, so the device counts as released
    // at once. ams_stop comes this way, having waited for state 4.
    if (ts == 4 || ts == 0) {
        g_dev_state[idx] = 4;
    } else {
        g_dev_state[idx] = 3;
        // Asks the thread to let go and repeats the wake-up every 100 ms until it does. This must
        // not be called from the "ams" thread while it runs, which would then wait for its own
        // answer. The pending bit set by the notice triggers nothing, because the mask bit is
        // already cleared.
        while (g_dev_state[idx].load() != 4) {
            usleep(100000);
            ams_data_driver_notify(idx, nullptr);
            LOGI("wait cur ams_data_driver_trigger over.");
        }
    }
    // Messages are cut off before the nodes go, so no control request arrives at a node that has
    // been taken down.
    msg_detach_handler(MSG_IMAGE_RELOAD_AMS, reset_msg_cb);
    msg_detach_handler(MSG_MOTORD_STATUS_EVENT, ams_vdr_motor_change_cb);
    msg_detach_handler(MSG_PTZ_STATUS_EVENT, ams_vdr_ptz_change_cb);
    msg_detach_handler(MSG_COVER_CHANGED, reset_msg_cb);
    msg_detach_handler(COVER_LENS_MASK_RELOAD, reset_msg_cb);
    msg_detach_handler(MSG_AMS_ROTATE, ams_vdr_rotate_cb_dev);
    msg_detach_handler(MSG_AMS_RESET, ams_reset_and_wake_cb);
    ams_registry_deinit_all(idx, g_aqi);
    LOGI("aqi deintit over , ams data driver deinit begin!!");
    // The drivers go before the VDR and VQI nodes, so the sources end before those that use their
    // data.
    ams_registry_deinit_all(idx, g_drivers);
    LOGI("data driver deinit over , vdr deinit begin!!");
    ams_registry_deinit_all(idx, g_vdr);
    LOGI("vdr deinit over, vqi deinit begin!!");
    ams_registry_deinit_all(idx, g_vqi);
    LOGI("vqi deinit over, adr deinit begin!!");
    ams_registry_deinit_all(idx, g_adr);
    msg_detach_handler(MSG_DMS_CMD, ams_cmd_handler);
    g_dev_state[idx] = 0;
    return 0;
}

extern "C" int ams_start(void)
{
    LOGI("ams version: %s", "4.0.0.2651-501be86");
    LOGI("ams init start: %llu", (unsigned long long)orva_get_us());
    // The thread waits on this registry's condition from its first turn, so it has to be there
    // before pthread_create.
    if (ams_data_driver_preinit() != 0)
        return -1;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        LOGE("fail to init pthread attr");
        return -1;
    }
    // Nobody joins the thread; ams_stop learns of its end from g_thread_state, so a detached
    // thread leaves nothing to collect.
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
        LOGE("fail to detach pthread");
        pthread_attr_destroy(&attr);
        return -1;
    }
    LOGI("Now create ams main thread.");
    // Must be set before the thread is created, since the thread moves on to running only if it
    // finds 1. A failed creation puts it back to 0, so that ams_stop does not wait for a thread
    // that never was.
    g_thread_state = 1;
    pthread_t th;
    if (pthread_create(&th, &attr, ams_main_progress, nullptr) != 0) {
        g_thread_state = 0;
        LOGE("ams main thread create failed.");
        pthread_attr_destroy(&attr);
        return -1;
    }
    pthread_attr_destroy(&attr);
    return 0;
}

extern "C" int ams_stop(void)
{
    LOGI("ams is ready to stop.");
    if (g_thread_state.load() == 0) {
        LOGI("ams has not been started.");
        return 0;
    }
    LOGI("wait ams thread exit.");
    // A thread still in its start phase would not see the request yet, so the stop waits until
    // initialisation is over.
    while (g_thread_state.load() == 1) {
        usleep(100000);
        LOGI("wait ams thread start over.");
    }
    g_thread_state = 3;
    while (g_thread_state.load() != 4) {
        usleep(100000);
        // Repeats the wake-up until the thread reports its end. 32 is no device bit, so the thread
        // wakes, sees state 3 and leaves without triggering anything.
        ams_data_driver_notify(32, nullptr);
        LOGI("wait cur ams_data_driver_trigger over.");
    }
    // Runs after the thread has ended, so no callback can be using the nodes. The final 0 allows
    // ams_start to be called again.
    ams_deinit_dev(0);
    g_thread_state = 0;
    return 0;
}

extern "C" int ams_thread_state(void) { return g_thread_state.load(); }
extern "C" int ams_device_state(uint32_t idx) { return idx < AMS_MAX_DEV ? g_dev_state[idx].load() : -1; }
extern "C" int ams_reset_timer_id(uint32_t idx)
{
    // Makes sure that an early caller reads -1 for "no timer" and not the initial 0.
    timers_init();
    return idx < AMS_MAX_DEV ? g_reset_timer[idx].load() : -1;
}

// ---------------------------------------------------------------- requests (event loop)

extern "C" void ams_reset_all_nodes(void)
{
    // The immediate form of a reset: stop, reset and start in one go, each sent to all three
    // registries before the next step begins.
    control3(kDrvVqiVdr, AMS_EV_GLOBAL, AMS_OP_STOP);
    control3(kVqiVdrDrv, AMS_EV_GLOBAL, AMS_OP_RESET);
    control3(kVqiVdrDrv, AMS_EV_GLOBAL, AMS_OP_START);
}

// The delayed form's second half: the stop went out when the timer was armed, so only reset and
// start are left. Besides being the timer callback it is called directly when a timer cannot be
// renewed. Clearing the id last lets the next request begin a new cycle.
extern "C" void ams_restart_all_nodes(void *arg)
{
    uint32_t idx = (uint32_t)(uintptr_t)arg;
    control3(kVqiVdrDrv, AMS_EV_GLOBAL, AMS_OP_RESET);
    control3(kVqiVdrDrv, AMS_EV_GLOBAL, AMS_OP_START);
    if (idx < AMS_MAX_DEV)
        g_reset_timer[idx] = -1;
}

// Gathers a burst of requests into one reset. The first stops the nodes and arms the delay, and
// each further one starts the delay anew. With a delay of 3 s and requests at 0 and 2 s, the nodes
// stop at 0 and are reset and started at 5 s, not at 3.
extern "C" int ams_vdr_reset_cb_dev(uint32_t)
{
    timers_init();
    LOGI("ams vdr reset");
    AmsSysConfig cfg{};
    if (ds_read(AMS_SYS_CONFIG_PATH, &cfg, sizeof cfg) == 0) {
        LOGE("read AMS_SYS_CONFIG_PATH failed");
        return -1;
    }
    uint32_t d = cfg.reset_delay_time;
    int armed = g_reset_timer[0].load();
    // Without a delay the reset is done at once, unless a restart from an earlier, delayed request
    // is still pending; that one will reset the nodes anyway.
    if (d == 0) {
        if (armed == -1)
            ams_reset_all_nodes();
        return 0;
    }
    if (armed == -1) {
        // The timer is armed before the stop is sent: if arming fails, the nodes are still running
        // and nothing has to be undone.
        int id = inet_add_timer(ams_restart_all_nodes, nullptr, d, 1);
        if (id < 0) {
            LOGE("inet add timer failed");
            return -1;
        }
        g_reset_timer[0] = id;
        control3(kDrvVqiVdr, AMS_EV_GLOBAL, AMS_OP_STOP);
        return 0;
    }
    if (inet_del_timer(armed) != 0) {
        LOGE("delete timer failed");
        return -1;
    }
    // The old timer is gone, so its id must not stay behind if adding the new one fails.
    g_reset_timer[0] = -1;
    int id = inet_add_timer(ams_restart_all_nodes, nullptr, d, 1);
    if (id < 0) {
        LOGE("inet add timer failed");
        // The nodes have been stopped since the first request and no timer is left to start them,
        // so they are restarted now without the delay.
        ams_restart_all_nodes(nullptr);
        return 0;
    }
    g_reset_timer[0] = id;
    return 0;
}

namespace {

int movement(const void *data, uint32_t len, uint32_t want)
{
    // The length must match exactly. Pan/tilt and motor messages differ in their expected length
    // but share this handling.
    if (!data || len != want) {
        LOGE("msg buf is NULL");
        return -1;
    }
    uint32_t status;
    memcpy(&status, data, 4);
    // Status 1 stops the nodes, 0 resets and starts them, and any other value is ignored. The
    // reset before the start drops what was learnt from the view before the movement.
    if (status == 1) {
        control3(kVqiVdrDrv, AMS_EV_MOVE, AMS_OP_STOP);
    } else if (status == 0) {
        control3(kVqiVdrDrv, AMS_EV_MOVE, AMS_OP_RESET);
        control3(kVqiVdrDrv, AMS_EV_MOVE, AMS_OP_START);
    }
    return 0;
}

} // namespace

extern "C" int ams_vdr_ptz_change_cb(uint32_t, const void *data, uint32_t len)
{
    return movement(data, len, PTZ_STATUS_EVENT_LEN);
}

extern "C" int ams_vdr_motor_change_cb(uint32_t, const void *data, uint32_t len)
{
    return movement(data, len, MOTORD_STATUS_EVENT_LEN);
}

extern "C" int ams_vdr_rotate_cb_dev(uint32_t, const void *, uint32_t)
{
    LOGI("ams vdr rotate");
    // Rotation sends only a reset, with no stop before and no start after it, so it does not
    // change whether a node runs.
    control3(kVqiVdrDrv, AMS_EV_ROTATE, AMS_OP_RESET);
    return 0;
}

extern "C" int ams_reset_and_wake_cb(uint32_t, const void *, uint32_t)
{
    timers_init();
    // With a delayed restart pending the nodes are stopped and will be reset by the timer, so only
    // the wake-up is done.
    if (g_reset_timer[0].load() == -1)
        ams_reset_all_nodes();
    ams_data_driver_notify(0, nullptr);
    return 0;
}

extern "C" int ams_light_status_change_reset(ds_change_notice *notice)
{
    LOGI("ams_light_status_change_reset");
    if (!notice) {
        LOGE("In ams_light_change_reset, msg is null");
        return -1;
    }
    if (!ds_path_in_changed_list(notice->ids, notice->count, IMAGE_LIGHT_STATUS_PATH))
        return 0;
    LightStatus ls{};
    if (ds_read(IMAGE_LIGHT_STATUS_PATH, &ls, sizeof ls) == 0) {
        LOGE("read LIGHT_STATUS_PATH failed");
        return -1;
    }
    // Status 2 is blinking. The nodes are stopped when it begins and started when it ends; the
    // flag makes repeated notices within one phase do nothing.
    if (!g_blink_stopped && ls.wl_status == 2) {
        control3(kDrvVqiVdr, AMS_EV_GLOBAL, AMS_OP_STOP);
        g_blink_stopped = 1;
    } else if (g_blink_stopped && ls.wl_status != 2) {
        control3(kDrvVqiVdr, AMS_EV_GLOBAL, AMS_OP_START);
        g_blink_stopped = 0;
    }
    // Returns without updating the remembered states, so after blinking the comparison is with the
    // light before it. White light going 0, 2, 0 gives a stop and a start; 0, 2, 1 gives a reset
    // as well, since 1 differs from the remembered 0.
    if (ls.wl_status == 2) {
        LOGI("wl_status %d, blink, wl_setting_flag %d, wl_user_bitmap %d", (int)ls.wl_status, ls.wl_setting_flag,
             ls.wl_user_bitmap);
        return 0;
    }
    LOGI("ir_status %d -> %d, ir_setting_flag %d, ir_user_bitmap %d", g_last_ir, (int)ls.ir_status,
         ls.ir_setting_flag, ls.ir_user_bitmap);
    LOGI("wl_status %d -> %d, wl_setting_flag %d, wl_user_bitmap %d", g_last_wl, (int)ls.wl_status,
         ls.wl_setting_flag, ls.wl_user_bitmap);
    // The notice may come from other members of the record, such as the user bitmaps; only a
    // changed infrared or white light status calls for a reset.
    if (ls.ir_status == g_last_ir && ls.wl_status == g_last_wl)
        return 0;
    ams_vdr_reset_cb_dev(0);
    g_last_ir = (uint8_t)ls.ir_status;
    g_last_wl = (uint8_t)ls.wl_status;
    return 0;
}

extern "C" int ams_image_switch_change_reset(ds_change_notice *notice)
{
    LOGI("ams_image_switch_change_reset");
    if (!notice) {
        LOGE("In ams_image_switch_change_reset, msg is null");
        return -1;
    }
    if (!ds_path_in_changed_list(notice->ids, notice->count, IMAGE_SWITCH_PATH))
        return 0;
    ImageSwitch sw{};
    if (ds_read(IMAGE_SWITCH_PATH, &sw, sizeof sw) == 0) {
        LOGE("read IMAGE_SWITCH_PATH failed");
        return -1;
    }
    // Other switches in the same record are ignored. The remembered level starts at 0, so the
    // first notice with a nonzero level causes a reset.
    if (sw.wtl_intensity_level != g_last_wtl) {
        ams_vdr_reset_cb_dev(0);
        g_last_wtl = (uint8_t)sw.wtl_intensity_level;
    }
    return 0;
}

// ---------------------------------------------------------------- console

extern "C" int ams_cmd_handler(uint32_t id, const void *data, uint32_t len)
{
    return dms_cmd_msg_parse(id, data, len, &k_cmd_object);
}

extern "C" void ams_cmd_exec(uint32_t value, AmsNode *node)
{
    if (!node)
        return;
    // node_control calls one of the two pointers without checking, so every case below tests this
    // first.
    bool has_ctrl = node->control || node->control_dev;
    switch (value) {
    case AMS_OP_STOP:
        if (!has_ctrl || node_control(node, AMS_EV_CONSOLE, AMS_OP_STOP) == -1)
            ANSWER(1, "Stop failed");
        else
            ANSWER(0, "Stop success.");
        break;
    case AMS_OP_START: {
        if (!has_ctrl) {
            ANSWER(1, "Start failed");
            break;
        }
        if (node->get_status) {
            int s = node->get_status();
            // True for 255 and 253 only, since 253 | 2 = 255. With any other status the node is
            // not started and the answer points to its switch or a running reset.
            if ((s | 2) == 255) {
                node->control ? node->control(AMS_EV_CONSOLE, AMS_OP_START)
                              : node->control_dev(0, AMS_EV_CONSOLE, AMS_OP_START);
                ANSWER(0, "Start success.");
                break;
            }
        } else if (node->get_status_dev) {
            int s = node->get_status_dev(0);
            if ((s | 2) == 255) {
                node->control_dev ? node->control_dev(0, AMS_EV_CONSOLE, AMS_OP_START)
                                  : node->control(AMS_EV_CONSOLE, AMS_OP_START);
                ANSWER(0, "Start success.");
                break;
            }
        }
        // Also reached by a node that offers no status function: without a status to judge by, it
        // is not started from the console.
        ANSWER(1, "Start failed. Please check the config switch or it is in reset status.");
        break;
    }
    case AMS_OP_RESET:
        if (!has_ctrl) {
            ANSWER(1, "Reset failed");
            break;
        }
        // A node that refuses the stop is not reset. Otherwise the reset and the start follow from
        // the timer after 5 s, and the success message is printed there.
        if (node_control(node, AMS_EV_CONSOLE, AMS_OP_STOP) == -1)
            break;
        inet_add_timer(ams_cmd_reset_cb, node, 5, 1);
        break;
    case AMS_OP_GET_STATUS:
        if (!has_ctrl) {
            ANSWER(1, "Get status fail. Pointer is null.");
            break;
        }
        node_control(node, AMS_EV_CONSOLE, AMS_OP_GET_STATUS);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------- registration

// The nodes' own registrations (their files' constructors on the device).
extern "C" void sub_vframe_main(void);
extern "C" void fg_diff2_main(void);
extern "C" void vframe_main(void);
extern "C" void gmm_main(void);
extern "C" void object_main(void);
extern "C" void trajectory_main(void);
extern "C" void md_main(void);
extern "C" void cd_main(void);
extern "C" void id_main(void);
extern "C" void traj_enhance_main(void);
extern "C" void pd_acf_main(void);
extern "C" void od_bgm_main(void);

extern "C" void ams_register(void)
{
    timers_init();
    ams_models_register();
    must(ds_register_module_ex("ams", &k_ams_module, 1), "NULL != module_node");
    must(ds_register_module("ams_light_status_change_reset", &k_light_monitor), "NULL != module_node_reset");
    must(ds_register_module("ams_image_switch_change_reset", &k_image_monitor),
         "NULL != module_node_image_switch_reset");
    // The empty name can match no node; the call is made for its side effect of creating the VQI
    // registry.
    ams_vqi_find("");
    ams_data_driver_preinit();
    // Constructor order of the nodes; nodes of later subsystems take their
    // place in it (sub_vframe, trajectory, vdr_cd, vdr_id, vdr_od_bgm,
    // vdr_pd_acf, fg_diff2, vframe, gmm, vdr_md), so every channel calls its
    // subscribers newest first.
    sub_vframe_main();
    object_main();
    trajectory_main();
    cd_main();
    id_main();
    od_bgm_main();
    pd_acf_main();
    fg_diff2_main();
    vframe_main();
    gmm_main();
    md_main();
    traj_enhance_main();
}

extern "C" void ams_test_reset(void)
{
    // Drops the pointers without freeing anything, which is enough for a test process. The "ams"
    // thread must not be running, as its state words are overwritten here too.
    g_vqi = g_vdr = g_aqi = g_drivers = nullptr;
    g_channels = nullptr;
    g_post_lists_ready = false;
    g_thread_state = 0;
    for (auto &s : g_dev_state)
        s = 0;
    g_inited_mask = 0;
    // Cleared so that timers_init really writes -1 again; otherwise ids from the previous test
    // would remain.
    g_timers_ready = false;
    timers_init();
    g_pending = 0;
    g_wake = false;
    g_last_ir = g_last_wl = g_last_wtl = 0;
    g_blink_stopped = 0;
}
