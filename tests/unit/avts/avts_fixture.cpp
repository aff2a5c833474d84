/*
 * Brings up the model store for a test, starts avts in it and passes requests to the store as JSON
 * text. SetUp copies the root file system, registers and loads the models, marks the other
 * controllers as started, attaches the message handlers and then starts avts. Mute announcements
 * reach the shared mutes list through on_mute, while log text goes to a list behind a mutex.
 * TearDown stops avts before the handlers are detached.
 */
#include "avts_fixture.h"

#include <cstring>
#include <filesystem>
#include <mutex>

#include "app/models.h"
#include "core/datastore/ds_config.h"
#include "core/flash/flash.h"
#include "core/models/models.h"
#include "media/avts/avts.h"
#include "media/media_modules.h"
#include "platform/jso.h"
#include "platform/msg.h"

std::vector<uint32_t> AvtsTest::mutes;

namespace {

// The capture and reader threads log too; the shared fixture's hook is for
// one thread only, so these tests keep their own, locked.
std::mutex g_log_mu;
std::vector<std::string> g_logs;

void locked_log_hook(int, int, int, const char *, const char *text)
{
    std::lock_guard<std::mutex> l(g_log_mu);
    if (g_logs.size() < 100000)
        g_logs.emplace_back(text);
}

int on_mute(uint32_t, const void *data, uint32_t len)
{
    uint32_t v = 0;
    if (len >= 4)
        std::memcpy(&v, data, 4);
    AvtsTest::mutes.push_back(v);
    return 0;
}

} // namespace

void AvtsTest::SetUp()
{
    DsTest::SetUp();
    msg_set_log_hook(locked_log_hook);
    {
        std::lock_guard<std::mutex> l(g_log_mu);
        g_logs.clear();
    }
    mutes.clear();
    namespace fs = std::filesystem;
    fs::copy(ORVA_TEST_SOURCE_DIR "/rootfs", root_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    flash_size_cache_reset();
    orva_models_register();
    media_register();
    ASSERT_EQ(ds_modeling(), 0);
    ds_load_default_config();
    ds_init_module();
    list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
        // State 2 is what start_avts sets after a successful start, so the other controllers pass
        // for started without their start being called here.
        list_for_each_entry(c, &m->ctrls, ds_module_ctrl, link) {
            if (std::strcmp(m->name, "avts") == 0)
                avts_ = c;
            else
                c->state = 2;
        }
        m->started = 1;
    }
    ASSERT_NE(avts_, nullptr);
    msg_attach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
    msg_attach_handler(AUDIO_SET_MUTE, on_mute);
    // The defaults are loaded by now and avts has not started, so a record written here is what
    // its start finds.
    if (before_start_)
        before_start_();
    ASSERT_EQ(start_avts(), 0);
}

int AvtsTest::start_avts()
{
    int r = avts_->start();
    if (r == 0)
        avts_->state = 2;
    return r;
}

void AvtsTest::TearDown()
{
    // Null when SetUp failed before finding avts, or when a test stopped it itself and cleared the
    // pointer.
    if (avts_)
        avts_->stop();
    msg_detach_handler(AUDIO_SET_MUTE, on_mute);
    msg_detach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
    flash_size_cache_reset();
    DsTest::TearDown();
}

int AvtsTest::code(uint16_t rights, const std::string &text)
{
    ds_request req{};
    req.rights = rights;
    req.request = jso_from_string_len(text.data(), text.size());
    if (!req.request)
        return 1;
    ds_parse(&req);
    ds_handle(&req);
    // Stays 1 if the answer holds no error_code, so the caller does not take it for success.
    int64_t c = 1;
    if (!req.answer || jso_obj_get_int(req.answer, "error_code", &c) != 0)
        ADD_FAILURE() << "no error_code";
    json_object_put(req.request);
    json_object_put(req.answer);
    return static_cast<int>(c);
}
