// Module life cycle: the init pass, the one-module-per-tick start sequence
// with dependency waits, change-notice and check dispatch, and the stops.
//
// Starting, stopping and reload dispatch run on the event loop; the init pass
// on the init thread; check dispatch on whatever thread writes.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/datastore/ds.h"
#include "core/datastore/ds_log.h"
#include "platform/inet.h"
#include "platform/msg.h"

namespace {

// Start sequence: the cursor is the next module to look at (null before the
// first tick, the list head once past the last module).
list_head *g_cursor;
// Stays 1 while the current pass has met no module that had to wait. retry_step sets it back to 1
// before scanning again.
int g_all_started = 1;
// Set by the start-up thread for the first tick, then by the event loop.
std::atomic<int> g_start_timer{-1};
std::atomic<int> g_start_done;

bool is_final_stage(const ds_module_node *m)
{
    return std::strcmp(m->name, "final_stage") == 0;
}

bool has_start_ctrl(const ds_module_node *m)
{
    list_for_each_entry(c, &m->ctrls, ds_module_ctrl, link) {
        if (c->start)
            return true;
    }
    return false;
}

void start_tick(void *);
void retry_step(void *);
void final_step(void *);

// Keeps the handle in g_start_timer so that ds_cancel_start_timer can delete whichever step is
// waiting.
void set_timer(inet_timer_cb cb, uint64_t ms, int repeat)
{
    g_start_timer = inet_add_high_precision_timer(cb, nullptr, ms, repeat);
}

// Tries one module per call. One that must wait doesn't hold up those behind it: the cursor moves
// on, and retry_step comes back to it later.
void start_tick(void *)
{
    list_head *head = ds_module_list();
    if (!g_cursor)
        g_cursor = head->next;
    while (g_cursor != head && is_final_stage(list_entry(g_cursor, ds_module_node, link)))
        g_cursor = g_cursor->next;
    // The repeating timer must be deleted before set_timer overwrites its handle, or start_tick
    // would keep firing. An empty list gets here on the first tick.
    if (g_cursor == head) {
        inet_del_timer(g_start_timer);
        set_timer(retry_step, 1, 1);
        return;
    }
    ds_module_node *m = list_entry(g_cursor, ds_module_node, link);
    if (ds_module_check_start(m) == 0)
        g_all_started = 0;
    g_cursor = g_cursor->next;
}

// Tries the waiting modules again, once a second, until a scan leaves none waiting. A dependency
// that is never reported ready therefore holds back final_step too.
void retry_step(void *)
{
    // This timer fires once, so its handle is dropped before a cancel could try to delete it.
    g_start_timer = -1;
    if (!g_all_started) {
        g_all_started = 1;
        list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
            // A module already running is never started a second time, even
            // if a stop elsewhere recounted its dependencies meanwhile.
            if (m->pending != 0 && !m->started && !is_final_stage(m) && ds_module_check_start(m) == 0)
                g_all_started = 0;
        }
    }
    if (!g_all_started)
        set_timer(retry_step, 1000, 1);
    else
        set_timer(final_step, 1, 1);
}

void final_step(void *)
{
    g_start_timer = -1;
    ds_module_node *f = ds_find_module_node("final_stage");
    if (f) {
        // Zero makes ds_module_check_start skip the dependency check, so final_stage starts
        // whatever its own list says.
        f->pending = 0;
        ds_module_check_start(f);
    }
    g_start_done = 1;
}

// A dependency counts only when its module could ever declare itself ready.
bool dep_is_real(const ds_dep_node *d)
{
    ds_module_node *m = ds_find_module_node(d->name);
    return m && m->ctrl_count > 0 && has_start_ctrl(m);
}

// Sets pending to the number of real dependencies, ignoring the ready flags. During a stop,
// non-zero thus marks a module that has dependencies and is still to be stopped.
void recount()
{
    list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
        uint32_t n = 0;
        list_for_each_entry(d, &m->deps, ds_dep_node, link) {
            if (dep_is_real(d))
                n++;
        }
        m->pending = n;
    }
}

bool in_members(const ds_module_node *m, const std::vector<std::string> *members)
{
    // Null selects the whole list, whereas an empty vector matches nothing.
    if (!members)
        return true;
    for (const auto &w : *members) {
        if (w == m->name)
            return true;
    }
    return false;
}

// Stops the dependents before what they depend on, then the rest from the
// last module to the first.
void stop_in_order(const std::vector<std::string> *members)
{
    list_head *head = ds_module_list();
    recount();
    // Take startable modules A, B, C, where B needs A and C needs B: pending is 0, 1, 1. C is
    // stopped first and its pending drops to 0, which frees B in the same round. The next round
    // finds nothing, and A is left to the last loop.
    for (;;) {
        bool any = false, stopped = false;
        list_for_each_entry_reverse(m, head, ds_module_node, link) {
            if (m->pending == 0 || !in_members(m, members))
                continue;
            any = true;
            bool needed = false;
            list_for_each_entry(o, head, ds_module_node, link) {
                // A module naming itself, one already stopped and one outside members don't block
                // m. A dependent that isn't a member is neither stopped nor waited for.
                if (o == m || o->pending == 0 || !in_members(o, members))
                    continue;
                list_for_each_entry(d, &o->deps, ds_dep_node, link) {
                    if (std::strcmp(d->name, m->name) == 0)
                        needed = true;
                }
            }
            if (!needed) {
                ds_stop_single_module(m);
                stopped = true;
            }
        }
        if (!any)
            break;
        if (!stopped) {
            // A dependency cycle: stop what is left of it rather than loop.
            list_for_each_entry_reverse(m, head, ds_module_node, link) {
                if (m->pending != 0 && in_members(m, members))
                    ds_stop_single_module(m);
            }
            break;
        }
    }
    // Stopping has zeroed pending, so the counts are rebuilt to tell modules without real
    // dependencies from those stopped above.
    recount();
    list_for_each_entry_reverse(m, head, ds_module_node, link) {
        if (m->pending == 0 && !is_final_stage(m) && in_members(m, members))
            ds_stop_single_module(m);
    }
}

bool id_in_area(const uint8_t *id, const ds_bin_area *a)
{
    // Entries lie end to end, each beginning with its id. The walk ends when fewer bytes than a
    // header remain.
    for (uint32_t off = 0; off + DS_ENTRY_HEADER <= a->size; off += ds_entry_span(a->data + off)) {
        if (std::memcmp(a->data + off, id, DS_BLOB_ID_LEN) == 0)
            return true;
    }
    return false;
}

} // namespace

// A ctrl moves to state 1 with or without an init callback. A failing init is logged and the pass
// goes on, so the result is 0 regardless.
extern "C" int ds_init_module(void)
{
    DS_LOG(1, "ds_init_module");
    list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
        list_for_each_entry(c, &m->ctrls, ds_module_ctrl, link) {
            c->state = 1;
            if (!c->init)
                continue;
            int r = c->init();
            if (r != 0)
                DS_LOG(2, "Module [%s/%s] init return [%d]", m->name, c->name, r);
        }
    }
    return 0;
}

extern "C" int ds_start_modules(void)
{
    msg_attach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
    g_cursor = nullptr;
    g_all_started = 1;
    g_start_done = 0;
    // The sequence state must be reset before this, since the first tick can run as soon as the
    // timer exists. It repeats until start_tick deletes it.
    set_timer(start_tick, 1, -1);
    return 0;
}

extern "C" int ds_start_done(void)
{
    return g_start_done;
}

// Returns 1 once started, 0 while waiting or for null. If pending is already 0 the dependencies
// aren't consulted. Otherwise it is rebuilt from the ready flags: with one missing dependency and
// one startable but not yet ready, it goes from 2 to 1 and the module waits.
extern "C" int ds_module_check_start(ds_module_node *m)
{
    if (!m)
        return 0;
    if (m->pending != 0) {
        m->pending = 0;
        list_for_each_entry(d, &m->deps, ds_dep_node, link) {
            ds_module_node *dm = ds_find_module_node(d->name);
            if (!dm) {
                d->ready = 1;
                DS_LOG(1, "Module %s does not exist", d->name);
            } else if (dm->ctrl_count == 0) {
                d->ready = 1;
                DS_LOG(1, "Module %s has no ctrl node", d->name);
            } else if (!has_start_ctrl(dm)) {
                d->ready = 1;
                DS_LOG(1, "All of module %s's ctrl node have no start", d->name);
            }
            if (!d->ready) {
                m->pending++;
                DS_LOG(1, "[DS]Module %s wait module %s ready", m->name, d->name);
            }
        }
        if (m->pending != 0)
            return 0;
    }
    list_for_each_entry(c, &m->ctrls, ds_module_ctrl, link) {
        if (c->start) {
            int r = c->start();
            if (r != 0)
                DS_LOG(1, "Module [%s/%s] start return [%d]", m->name, c->name, r);
        }
        // Set even when start is absent or failed. State 2 is what lets reload and stop callbacks
        // run.
        c->state = 2;
    }
    m->started = 1;
    return 1;
}

// Sets flags and leaves pending alone; a waiting module starts at a later retry_step, which
// recounts. Running a module's start callbacks doesn't by itself mark it ready here.
extern "C" void ds_set_module_ready(const char *name)
{
    if (!name)
        return;
    list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
        list_for_each_entry(d, &m->deps, ds_dep_node, link) {
            if (std::strcmp(d->name, name) == 0)
                d->ready = 1;
        }
    }
}

extern "C" int ds_notify_callback(uint32_t, const void *data, uint32_t len)
{
    if (!data || len < 4)
        return 0;
    uint32_t count;
    std::memcpy(&count, data, 4);
    // Dividing the remaining length avoids an overflowing multiplication and keeps the copy below
    // within data.
    if (count > (len - 4) / DS_BLOB_ID_LEN)
        return 0;
    // The payload may sit anywhere in a receive buffer: work on an aligned copy.
    std::vector<uint8_t> copy(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + 4 + count * DS_BLOB_ID_LEN);
    // Points into copy, which is destroyed on return, so a reload callback must not keep the
    // pointer.
    auto *notice = reinterpret_cast<ds_change_notice *>(copy.data());
    DS_LOG(1, "Async notify callback");
    list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
        list_for_each_entry(c, &m->ctrls, ds_module_ctrl, link) {
            if (!c->reload || c->state != 2) {
                DS_LOG(1, "Module [%s/%s] needn't reload", m->name, c->name);
                continue;
            }
            static const uint8_t zero[DS_BLOB_ID_LEN] = {};
            for (int i = 0; i < DS_MAX_WATCH; i++) {
                if (std::memcmp(c->watch[i].id, zero, DS_BLOB_ID_LEN) == 0) {
                    DS_LOG(1, "Sub module [%s] all %d data reload over.", c->name, i);
                    break;
                }
                if (!(c->watch[i].flags & DS_WATCH_RELOAD))
                    continue;
                bool named = false;
                for (uint32_t k = 0; k < count && !named; k++)
                    named = std::memcmp(notice->ids[k], c->watch[i].id, DS_BLOB_ID_LEN) == 0;
                if (!named)
                    continue;
                int r = c->reload(notice);
                if (r != 0)
                    DS_LOG(2, "[DS]Reload module_ctrl [%s] result [%d]", c->name, r);
                // One reload per ctrl and notice, even if several watched ids are named; the
                // callback receives the full id list.
                break;
            }
        }
    }
    return 0;
}

// Asks ctrls that watch an id present in the candidate, whatever their state, so one not yet
// started is asked too. The first non-zero result ends the search and is returned.
extern "C" int ds_check_data(ds_bin_area *cand)
{
    if (!cand)
        return 0;
    static const uint8_t zero[DS_BLOB_ID_LEN] = {};
    list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
        list_for_each_entry(c, &m->ctrls, ds_module_ctrl, link) {
            if (!c->check) {
                DS_LOG(1, "Module [%s/%s] needn't check", m->name, c->name);
                continue;
            }
            for (int i = 0; i < DS_MAX_WATCH; i++) {
                if (std::memcmp(c->watch[i].id, zero, DS_BLOB_ID_LEN) == 0) {
                    DS_LOG(1, "Sub module [%s] all %d data check over.", c->name, i);
                    break;
                }
                if (!(c->watch[i].flags & DS_WATCH_CHECK) || !id_in_area(c->watch[i].id, cand))
                    continue;
                DS_LOG(1, "Sub module [%s] check segment [%s].", c->name, m->name);
                int r = c->check(cand);
                if (r != 0) {
                    DS_LOG(1, "Sub module [%s] check segment [%s] result [%d].", c->name, m->name, r);
                    return r;
                }
                break;
            }
        }
    }
    return 0;
}

// Takes the ctrls in the reverse of their start order. The state falls to 0 afterwards, so a
// second call doesn't run the stop callbacks again.
extern "C" int ds_stop_single_module(ds_module_node *m)
{
    if (!m)
        return -1;
    list_for_each_entry_reverse(c, &m->ctrls, ds_module_ctrl, link) {
        if (c->state == 2 && c->stop) {
            int r = c->stop();
            if (r != 0)
                DS_LOG(1, "Module [%s/%s] stop return [%d]", m->name, c->name, r);
        }
        c->state = 0;
    }
    // stop_in_order relies on this zero to make progress, and retry_step passes over the module
    // because of it.
    m->pending = 0;
    m->started = 0;
    return 0;
}

extern "C" int ds_stop_module(void)
{
    ds_module_node *f = ds_find_module_node("final_stage");
    if (!f) {
        DS_LOG(3, "[DS]Find module %s fail.", "final_stage");
        return -1;
    }
    // Started last, so stopped first. If it has real dependencies stop_in_order reaches it again,
    // but state 0 keeps its stop callbacks from running twice.
    ds_stop_single_module(f);
    stop_in_order(nullptr);
    return 0;
}

// The group merely has to exist; what gets stopped are the space-separated names in members. Null
// members stops nothing.
extern "C" int ds_stop_submodules(const char *group, const char *members)
{
    if (!group || !group[0]) {
        DS_LOG(3, "[DS]invalid subsystem name");
        return -1;
    }
    if (!ds_find_module_node(group)) {
        DS_LOG(3, "[DS]can not find subsystem by name %s", group);
        return -1;
    }
    std::vector<std::string> words;
    std::string list = members ? members : "";
    size_t i = 0;
    while (i < list.size()) {
        size_t j = list.find(' ', i);
        if (j == std::string::npos)
            j = list.size();
        // Repeated spaces give no empty names: for "a  b", i runs 0, 2, 3 and j 1, 2, 4, storing a
        // and b.
        if (j > i)
            words.push_back(list.substr(i, j - i));
        i = j + 1;
    }
    stop_in_order(&words);
    return 0;
}

extern "C" int ds_stop_flagged_modules(void)
{
    list_for_each_entry_reverse(m, ds_module_list(), ds_module_node, link) {
        if (m->group_stop == 1)
            ds_stop_single_module(m);
    }
    // Otherwise a waiting tick or retry would go on starting modules. Cancelling an unfinished
    // sequence leaves g_start_done at 0.
    ds_cancel_start_timer();
    return 0;
}

extern "C" int ds_cancel_start_timer(void)
{
    if (g_start_timer != -1) {
        inet_del_timer(g_start_timer);
        g_start_timer = -1;
    }
    return 0;
}
