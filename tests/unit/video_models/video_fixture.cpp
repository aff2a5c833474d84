/*
 * Builds the store the video tests run against and gives them three ways into it: the answer text
 * of a request, its error code, or the raw bytes of a section. SetUp copies the root file system,
 * registers the modules, builds the model and only then loads the defaults and initialises.
 * TearDown detaches the message handler before the base fixture takes the store down.
 */
#include "video_fixture.h"

#include <filesystem>

#include "app/models.h"
#include "core/datastore/ds_config.h"
#include "core/flash/flash.h"
#include "core/models/models.h"
#include "media/video_models/video_models.h"
#include "platform/jso.h"
#include "platform/msg.h"

namespace {

// The option table below repeats this layout by hand, offset 0 and size 4, so the two must change
// together.
struct __attribute__((packed)) UploadEnable {
    uint32_t enabled;
};
const ds_option_desc k_upload_opts[] = {{.name = "enabled", .type = OPT_TYPE_UINT32, .flags = 0, .offset = 0,
                                         .size = 4, .extra = nullptr}};
const ds_segment_desc k_upload_seg[] = {
    {"upload_enable", 1, 0, DS_LIMIT_RW, DS_ACCESS_ROOT, sizeof(UploadEnable), k_upload_opts, 1}};
const ds_section_desc k_upload_sec[] = {{"upload_enable", 1, k_upload_seg}};
const ds_table_desc k_upload_tables[] = {{"upload_enable", DS_ATTR_CONFIG, 0, 0, 1, k_upload_sec}};
const ds_module_desc k_cloud_storage = {.name = "cloud_storage", .init = nullptr, .check = nullptr,
                                        .reload = nullptr, .start = nullptr, .stop = nullptr, .table_count = 1,
                                        .tables = k_upload_tables, .watch_count = 0, .watches = nullptr};

} // namespace

void VideoModelsTest::SetUp()
{
    DsTest::SetUp();
    namespace fs = std::filesystem;
    fs::copy(ORVA_TEST_SOURCE_DIR "/rootfs", root_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    flash_size_cache_reset();
    orva_models_register();
    video_models_register();
    // Has to happen before ds_modeling(), together with the other registrations, for the path to
    // be part of the model.
    if (cloud_storage_) {
        ASSERT_NE(ds_register_module("cloud_storage", &k_cloud_storage), nullptr);
    }
    ASSERT_EQ(ds_modeling(), 0);
    ds_load_default_config();
    ds_init_module();
    // Marks the modules as running by writing their state directly; no start call is made here.
    list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
        list_for_each_entry(c, &m->ctrls, ds_module_ctrl, link)
            c->state = 2;
        m->started = 1;
    }
    msg_attach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
}

void VideoModelsTest::TearDown()
{
    msg_detach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
    flash_size_cache_reset();
    DsTest::TearDown();
}

std::string VideoModelsTest::run(uint16_t rights, const std::string &text)
{
    return ds_run_text(rights, text);
}

int VideoModelsTest::code(uint16_t rights, const std::string &text)
{
    std::string answer = run(rights, text);
    JsoPtr obj(jso_from_string(answer.c_str()));
    // Starts at 1, which no test expects, so an answer without a code also fails the caller's
    // comparison.
    int64_t c = 1;
    if (!obj || jso_obj_get_int(obj.get(), "error_code", &c) != 0)
        ADD_FAILURE() << "no error_code in " << answer;
    return static_cast<int>(c);
}

std::vector<uint8_t> VideoModelsTest::raw(const char *path, uint32_t size)
{
    // An empty result means the read did not return exactly size bytes.
    std::vector<uint8_t> v(size);
    if (ds_read(path, v.data(), size) != static_cast<int>(size))
        v.clear();
    return v;
}
