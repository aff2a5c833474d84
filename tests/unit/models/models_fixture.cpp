/*
 * Builds a complete data store for each test and gives the tests short ways to talk to it. SetUp
 * fills the test root with files, registers the models, builds them, loads the defaults and starts
 * the modules, in that order, as each step works on the result of the one before. Tests then send
 * JSON through run or code and look at the stored bytes through raw, which goes past the JSON
 * layer.
 */
#include "models_fixture.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/models.h"
#include "camera/image_models.h"
#include "core/datastore/ds_config.h"
#include "core/flash/flash.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "storage/record/record_plan.h"

void ModelsTest::SetUp()
{
    DsTest::SetUp();
    namespace fs = std::filesystem;
    fs::copy(ORVA_TEST_SOURCE_DIR "/rootfs", root_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // Done here and again in TearDown, so a cached flash size does not pass from one test to the
    // next.
    flash_size_cache_reset();
    orva_models_register();
    camera_models_register();
    // The record plan is registered with the storage modules, after them.
    record_plan_main();
    // Last chance to register a model: ds_modeling below builds from what is registered by then.
    register_extra();
    ASSERT_EQ(ds_modeling(), 0);
    if (load_defaults_)
        ds_load_default_config();
    ds_init_module();
    // Sets the state of every controller and module directly, so the tests need not wait for a
    // start sequence.
    list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
        list_for_each_entry(c, &m->ctrls, ds_module_ctrl, link)
            c->state = 2;
        m->started = 1;
    }
    msg_attach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
}

void ModelsTest::TearDown()
{
    msg_detach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
    flash_size_cache_reset();
    DsTest::TearDown();
}

std::string ModelsTest::run(uint16_t rights, const std::string &text, uint16_t user_index)
{
    return ds_run_text(rights, text, user_index);
}

int ModelsTest::code(uint16_t rights, const std::string &text, uint16_t user_index)
{
    std::string answer = run(rights, text, user_index);
    JsoPtr obj(jso_from_string(answer.c_str()));
    // Starts as 1 so that an answer without an error_code is returned as a failure and not as 0,
    // which means success.
    int64_t c = 1;
    if (!obj || jso_obj_get_int(obj.get(), "error_code", &c) != 0)
        ADD_FAILURE() << "no error_code in " << answer;
    return static_cast<int>(c);
}

std::vector<uint8_t> ModelsTest::raw(const char *path, uint32_t size)
{
    std::vector<uint8_t> v(size);
    if (ds_read(path, v.data(), size) != static_cast<int>(size))
        v.clear();
    return v;
}

void ModelsTest::write_file(const std::string &abs, const std::string &text) const
{
    std::filesystem::create_directories(std::filesystem::path(root_ + abs).parent_path());
    std::ofstream(root_ + abs) << text;
}

std::string ModelsTest::read_text(const std::string &abs) const
{
    std::ifstream f(root_ + abs);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
