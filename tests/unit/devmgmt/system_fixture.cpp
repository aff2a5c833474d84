/*
 * Gives each system-module test a fresh datastore and swaps the module's clocks, timers, sleeps,
 * restarts, shell commands and cloud calls for fakes that read from or record into one global
 * world. SetUp fills the test root, resets the fakes and installs them before the module
 * registers, then models the store, loads the defaults and attaches a recorder to the watched
 * message ids. A test moves time by writing the world's clock fields, runs an armed timer by its
 * id and asks for the payloads recorded so far. TearDown undoes this in an order that keeps the
 * fakes in place until the schedule has stopped.
 */
#include "system_fixture.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/models.h"
#include "core/datastore/ds_config.h"
#include "core/flash/flash.h"
#include "core/models/model_desc.h"
#include "cloud/cloud_upgrade.h"
#include "core/models/models.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_time.h"

FakeWorld g_world;

namespace {

std::map<uint32_t, std::vector<std::vector<uint8_t>>> g_sent;

int record(uint32_t id, const void *data, uint32_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    g_sent[id].emplace_back(p, p + len);
    return 0;
}
// An id missing here is never recorded, so an expectation that sent() is empty proves something
// only for ids on this list.
const uint32_t k_watched[] = {0x5006, 0x5010, 0x5011, 0x501a, 62, 0x816b, 39, 154};

time_t w_wall()
{
    return static_cast<time_t>(g_world.wall);
}
// Splits milliseconds into the two fields: 100250 gives 100 s and 250000000 ns.
void w_mono(struct timespec *ts)
{
    ts->tv_sec = g_world.mono_ms / 1000;
    ts->tv_nsec = (g_world.mono_ms % 1000) * 1000000;
}
uint64_t w_usec()
{
    return 12345;
}
// Timers never run by themselves. The stored id and the returned one are the same value, as the
// counter moves on only in the return.
int w_add(void (*cb)(void *), void *, uint64_t ms)
{
    g_world.timers.push_back({g_world.next_id, cb, ms});
    return g_world.next_id++;
}
int w_del(int id)
{
    auto &t = g_world.timers;
    auto it = std::find_if(t.begin(), t.end(), [id](const FakeTimer &x) { return x.id == id; });
    if (it == t.end())
        return -1;
    t.erase(it);
    return 0;
}
void w_sleep(unsigned s)
{
    g_world.sleeps.push_back(s);
}
void w_restart(const char *)
{
    g_world.restarts++;
}
int w_cmd(const char *line)
{
    g_world.commands.emplace_back(line);
    return 0;
}
int w_fw_list()
{
    g_world.fw_list_calls++;
    return g_world.fw_list_result;
}
int w_download()
{
    g_world.download_calls++;
    return g_world.download_result;
}
int w_processed()
{
    return g_world.processed;
}

// The entries are positional and must keep the member order of system_env.
const system_env k_env = {w_wall, w_mono, w_usec, w_add, w_del, w_sleep, w_restart, w_cmd,
                          w_fw_list, w_download, w_processed};

// Sections of owners this test does not link, registered as plain records.
struct ConnCount {
    uint32_t n[5];
};
#define SEG(name, S) ds_segment_desc{(name), 1, 0, DS_LIMIT_RW, DS_ACCESS_ROOT, sizeof(S), nullptr, 0}
const ds_segment_desc k_count_seg[] = {SEG("count", ConnCount)};
const ds_section_desc k_count_secs[] = {{"count", 1, k_count_seg}};
const ds_table_desc k_count_tables[] = {{"count", DS_ATTR_DYNAMIC, 0, 0, 1, k_count_secs}};
const ds_segment_desc k_client_seg[] = {SEG("client_info", CloudClientInfo)};
const ds_section_desc k_client_secs[] = {{"client_info", 1, k_client_seg}};
const ds_table_desc k_client_tables[] = {{"client_info", DS_ATTR_DYNAMIC, 0, 0, 1, k_client_secs}};
const ds_segment_desc k_upinfo_seg[] = {SEG("upgrade_info", CloudUpgradeInfo)};
const ds_section_desc k_upinfo_secs[] = {{"upgrade_info", 1, k_upinfo_seg}};
const ds_table_desc k_upinfo_tables[] = {{"upgrade_info", DS_ATTR_DYNAMIC, 0, 0, 1, k_upinfo_secs}};
#undef SEG
const ds_module_desc k_test_models[] = {
    {"connection_count", nullptr, nullptr, nullptr, nullptr, nullptr, 1, k_count_tables, 0, nullptr},
    {"cloud_status", nullptr, nullptr, nullptr, nullptr, nullptr, 1, k_client_tables, 0, nullptr},
    {"cloud_config", nullptr, nullptr, nullptr, nullptr, nullptr, 1, k_upinfo_tables, 0, nullptr},
};

} // namespace

void SystemTest::SetUp()
{
    DsTest::SetUp();
    namespace fs = std::filesystem;
    fs::copy(ORVA_TEST_SOURCE_DIR "/rootfs", root_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    flash_size_cache_reset();
    g_world = FakeWorld{};
    g_world.wall = wednesday(12 * 3600);
    g_sent.clear();
    // Installed before the module registers, so that nothing in the later steps reaches the real
    // clock or timers.
    system_set_env(&k_env);
    system_schedule_reset_state();
    orva_set_tz_offset(0);
    orva_models_register();
    for (const ds_module_desc &m : k_test_models)
        ds_register_module(m.name, &m);
    system_register();
    ASSERT_EQ(ds_modeling(), 0);
    ds_load_default_config();
    ds_init_module();
    // Sets the flags by hand on what is in the list now, so it has to follow the last
    // registration.
    list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
        list_for_each_entry(c, &m->ctrls, ds_module_ctrl, link)
            c->state = 2;
        m->started = 1;
    }
    msg_attach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
    for (uint32_t id : k_watched)
        msg_attach_handler(id, record);
}

void SystemTest::TearDown()
{
    for (uint32_t id : k_watched)
        msg_detach_handler(id, record);
    // Must come before the environment is taken away, so that timers dropped by the stop are still
    // the fake ones.
    system_schedule_stop();
    msg_detach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
    msg_detach_handler(MSG_TIME_CALIBRATION, ntp_time_update_cb);
    msg_detach_handler(MSG_SYSTEM_CLOUD_NOTIFY, system_net_event_cb);
    msg_detach_handler(MSG_DMS_CMD, system_cmd_msg_handler);
    system_set_env(nullptr);
    flash_size_cache_reset();
    DsTest::TearDown();
}

// The pointer leads into the timer vector and is stale after the next add or delete.
const FakeTimer *SystemTest::timer(int id) const
{
    for (const FakeTimer &t : g_world.timers) {
        if (t.id == id)
            return &t;
    }
    return nullptr;
}

void SystemTest::fire(int id)
{
    const FakeTimer *t = timer(id);
    ASSERT_NE(t, nullptr) << "no timer " << id;
    // Copied out first, because the delete erases the entry t points to.
    auto cb = t->cb;
    w_del(id);
    cb(nullptr);
}

// The short loop run delivers queued messages. Payloads pile up over the whole test, so a second
// call returns the earlier ones again.
std::vector<std::vector<uint8_t>> SystemTest::sent(uint32_t id)
{
    run_for(30);
    return g_sent[id];
}

int SystemTest::code(uint16_t rights, const std::string &text)
{
    std::string answer = ds_run_text(rights, text);
    JsoPtr obj(jso_from_string(answer.c_str()));
    // Starts at 1, so an answer without a code is not taken for success.
    int64_t c = 1;
    if (!obj || jso_obj_get_int(obj.get(), "error_code", &c) != 0)
        ADD_FAILURE() << "no error_code in " << answer;
    return static_cast<int>(c);
}

void SystemTest::write_file(const std::string &abs, const std::string &text) const
{
    std::filesystem::create_directories(std::filesystem::path(root_ + abs).parent_path());
    std::ofstream(root_ + abs) << text;
}

int64_t SystemTest::wednesday(int64_t secs_of_day)
{
    // 2026-12-23 00:00:00 UTC is a Wednesday.
    return 1797984000LL + secs_of_day;
}
