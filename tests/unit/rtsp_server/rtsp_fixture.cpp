/*
 * Builds a running RTSP server for each test and takes it down afterwards. SetUp fills the test
 * root with files, registers the models, overrides a few settings, starts avts and then the
 * server, and returns once both video streams answer DESCRIBE with 200. The log hook and the two
 * clocks are plain functions, so the lines they store and the offsets they add live in static
 * state that SetUp clears for the next test. Account changes and API calls made later write to the
 * store and then run the event loop so that modules can react.
 */
#include "rtsp_fixture.h"

#include <chrono>
#include <thread>

#include "rtsp_client.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/models.h"
#include "core/datastore/ds_config.h"
#include "core/datastore/ds_request.h"
#include "core/flash/flash.h"
#include "core/models/models.h"
#include "media/media_modules.h"
#include "media/video_models/video_models.h"
#include "network/network_models.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "streaming/rtsp/rtsp_auth.h"
#include "streaming/rtsp_server/rtsp_server.h"
#include "streaming/trans/stream_limits.h"

const char *const kViewerUser = "viewer01";
const char *const kViewerPass = "Viewer-Pass-2024!";

std::atomic<int64_t> RtspServerTest::ms_offset{0};
std::atomic<int64_t> RtspServerTest::s_offset{0};

// A negative offset works too: the cast wraps and the unsigned sum wraps back, so 2000 ms with an
// offset of -500 gives 1500.
uint64_t RtspServerTest::clock_ms()
{
    return now_ms() + static_cast<uint64_t>(ms_offset.load());
}

// The offset is in whole seconds and is added after the division: 61999 ms with an offset of 300
// gives 361.
uint32_t RtspServerTest::clock_s()
{
    return static_cast<uint32_t>(now_ms() / 1000 + static_cast<uint64_t>(s_offset.load()));
}

namespace {

// Streaming logs a lot on its own thread; keep the newest lines only.
std::mutex g_mu;
// Entry i here belongs to entry i of g_persistent, so both must be trimmed, cleared and appended
// together under g_mu.
std::vector<std::string> g_lines;
std::vector<bool> g_persistent;   // the line went to the persistent log
void log_hook(int module, int, int, const char *, const char *text)
{
    std::lock_guard<std::mutex> l(g_mu);
    // The call that finds 20001 lines drops the oldest 10000, so a count taken after heavy logging
    // can be lower than an earlier one.
    if (g_lines.size() > 20000) {
        g_lines.erase(g_lines.begin(), g_lines.begin() + 10000);
        g_persistent.erase(g_persistent.begin(), g_persistent.begin() + 10000);
    }
    g_lines.emplace_back(text);
    g_persistent.push_back(module == -1);
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Returns the first control of the named module; a module without controls is passed over and the
// result is null.
ds_module_ctrl *find_ctrl(const char *name)
{
    list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
        if (std::strcmp(m->name, name) != 0)
            continue;
        list_for_each_entry(c, &m->ctrls, ds_module_ctrl, link) return c;
    }
    return nullptr;
}

} // namespace

// Counts matching lines, not occurrences, and only those logged with module -1.
int rtsp_test_count_records(const std::string &needle)
{
    std::lock_guard<std::mutex> l(g_mu);
    int n = 0;
    for (size_t i = 0; i < g_lines.size(); i++)
        if (g_persistent[i] && g_lines[i].find(needle) != std::string::npos)
            n++;
    return n;
}

int rtsp_test_count_logs(const std::string &needle)
{
    std::lock_guard<std::mutex> l(g_mu);
    int n = 0;
    for (auto &s : g_lines)
        if (s.find(needle) != std::string::npos)
            n++;
    return n;
}

void RtspServerTest::SetUp()
{
    DsTest::SetUp();
    msg_set_log_hook(log_hook);
    {
        // The hook is already installed, so another thread may be logging while the lists are
        // cleared.
        std::lock_guard<std::mutex> l(g_mu);
        g_lines.clear();
        g_persistent.clear();
    }
    ms_offset = 0;
    s_offset = 0;
    rtsp_set_clock(clock_ms);
    namespace fs = std::filesystem;
    fs::copy(ORVA_TEST_SOURCE_DIR "/rootfs", root_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::create_directories(root_ + "/www/cert/onvif");
    fs::copy_file(ORVA_TEST_SOURCE_DIR "/tests/unit/rtsp_server/data/onvif_test_key.pem",
                  root_ + "/www/cert/onvif/private_key.pem", fs::copy_options::overwrite_existing);
    ciphertext_ = slurp(ORVA_TEST_SOURCE_DIR "/tests/unit/rtsp_server/data/viewer_ciphertext.b64");
    flash_size_cache_reset();
    orva_models_register();
    media_register();
    connection_count_register();
    rtsp_server_register();
    ASSERT_EQ(ds_modeling(), 0);
    ds_load_default_config();
    ds_init_module();
    stream_limits_reset();

    // A smaller main picture keeps the encoders of parallel tests light.
    VideoMain vm{};
    // Reading the whole struct first keeps the default values of the fields not changed here.
    ASSERT_GT(ds_read(VIDEO_MAIN_PATH, &vm, sizeof vm), 0);
    std::snprintf(vm.resolution, sizeof vm.resolution, "1280*720");
    vm.bitrate = 512;
    ds_write(VIDEO_MAIN_PATH, &vm, sizeof vm);
    CetPort p{0};   // any free port
    ds_write("/cet/rtsp", &p, sizeof p);
    ThirdAccount acc{};
    ASSERT_GT(ds_read(USER_THIRD_ACCOUNT_PATH, &acc, sizeof acc), 0);
    std::snprintf(acc.username, sizeof acc.username, "%s", kViewerUser);
    std::snprintf(acc.ciphertext, sizeof acc.ciphertext, "%s", ciphertext_.c_str());
    acc.enabled = 1;
    ds_write(USER_THIRD_ACCOUNT_PATH, &acc, sizeof acc);

    list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
        list_for_each_entry(c, &m->ctrls, ds_module_ctrl, link) c->state = 2;
        m->started = 1;
    }
    msg_attach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
    // Runs after the writes above so that a test can override them, for example raising the
    // bitrate from 512 to 8192, and before avts starts.
    if (before_start_)
        before_start_();
    ds_module_ctrl *avts = find_ctrl("avts");
    ASSERT_NE(avts, nullptr);
    ASSERT_EQ(avts->start(), 0);
    ASSERT_EQ(rtsp_server_start(), 0);
    ASSERT_NE(rtsp_get_server(), nullptr);
    // The auth manager is reached through the server, so its clock can be set only once the server
    // exists.
    rtsp_get_server()->auth_manager->clock = clock_s;
    // Both video sources are ready once their first key unit passed.
    for (const char *path : {"/stream1", "/stream2"}) {
        bool ready = false;
        // Each try uses a new connection; the pauses add up to at most 5 seconds per stream (100
        // times 50 ms), besides the time the calls take.
        for (int i = 0; i < 100 && !ready; i++) {
            RtspConn c;
            ASSERT_TRUE(c.open(port()));
            RtspReply r = c.call("DESCRIBE", c.url(path));
            ready = r.ok && r.code == 200;
            if (!ready)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(ready) << path << " never became ready";
    }
}

void RtspServerTest::TearDown()
{
    rtsp_server_stop();
    // googletest runs TearDown even when an assertion ended SetUp early, so the module may not be
    // there.
    if (ds_module_ctrl *avts = find_ctrl("avts"))
        avts->stop();
    msg_detach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
    rtsp_set_clock(nullptr);
    flash_size_cache_reset();
    msg_set_log_hook(nullptr);
    DsTest::TearDown();
}

// Needs a running server: the configured port is 0, so the real one is known only to the server.
uint16_t RtspServerTest::port() const
{
    return rtsp_get_server()->port;
}

void RtspServerTest::set_third_account(const std::string &user, const std::string &ciphertext, bool enabled)
{
    ThirdAccount acc{};
    ds_read(USER_THIRD_ACCOUNT_PATH, &acc, sizeof acc);
    std::snprintf(acc.username, sizeof acc.username, "%s", user.c_str());
    std::snprintf(acc.ciphertext, sizeof acc.ciphertext, "%s", ciphertext.c_str());
    acc.enabled = enabled ? 1 : 0;
    ds_advanced_write(USER_THIRD_ACCOUNT_PATH, &acc, sizeof acc, DS_FLAG_NOTIFY);
    // The notice is handled in the event loop, so without this wait the caller could still meet
    // the old account.
    settle(150);
}

int RtspServerTest::api(const std::string &json, uint16_t rights)
{
    ds_request req{};
    req.rights = rights;
    req.request = jso_from_string_len(json.data(), json.size());
    // Text that does not parse gives 1 without a test failure, while a missing error_code below
    // also records one.
    if (!req.request)
        return 1;
    ds_parse(&req);
    ds_handle(&req);
    int64_t c = 1;
    if (!req.answer || jso_obj_get_int(req.answer, "error_code", &c) != 0)
        ADD_FAILURE() << "no error_code";
    json_object_put(req.request);
    json_object_put(req.answer);
    settle(100);
    return static_cast<int>(c);
}
