/*
 * Test fixture that runs the analytics nodes on the test's own thread and records what they
 * publish. SetUp fills the store root and registers the models before building and loading the
 * data store; init_nodes then starts the device. Each feed hands one picture to the frame source
 * and can fire channel 0, and subscribed channels append to the static list that tests read.
 */
#include "app/models.h"
#include "camera/image_models.h"
#include "ams_fixture.h"

#include <cstring>
#include <filesystem>

#include "core/datastore/ds_config.h"
#include "core/datastore/ds_request.h"
#include "core/models/models.h"
#include "media/avdc/avdc_types.h"
#include "platform/jso.h"
#include "platform/msg.h"

std::vector<AmsTest::Seen> AmsTest::seen;

namespace {

// Indexed by channel; entries 2 and 3 stay zero, giving empty masks, until init_nodes sets them.
uint32_t g_mask_bytes[64];

int record(uint32_t, void *data, uint32_t ch, AmsCallbackEntry *)
{
    AmsTest::Seen s{ch, 0, 0, {}};
    if (ch == 1 || ch == 9) {
        s.pts = static_cast<VframeDesc *>(data)->pts;
    } else if (ch == 2 || ch == 3) {
        auto *f = static_cast<FgRecord *>(data);
        s.pts = f->pts;
        s.fg_count = f->fg_count;
        // Copied, so a test can still compare the mask after the callback returns.
        s.mask.assign(f->fg_data, f->fg_data + g_mask_bytes[ch]);
    }
    AmsTest::seen.push_back(s);
    return 0;
}

} // namespace

int AmsTest::count(uint32_t ch)
{
    int n = 0;
    for (auto &s : seen)
        n += s.ch == ch;
    return n;
}

void AmsTest::subscribe(uint32_t ch)
{
    ams_event_register(record, nullptr, ch);
}

void AmsTest::SetUp()
{
    DsTest::SetUp();
    namespace fs = std::filesystem;
    fs::copy(ORVA_TEST_SOURCE_DIR "/rootfs", root_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    ams_test_reset();
    orva_models_register();
    camera_models_register();   // the image check reads the capability models
    ams_register();
    ASSERT_EQ(ds_modeling(), 0);
    ds_load_default_config();
    ds_init_module();
    list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
        list_for_each_entry(c, &m->ctrls, ds_module_ctrl, link)
            c->state = 2;
        m->started = 1;
    }
    msg_attach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
    // The list is static and would otherwise carry records over from the previous test.
    seen.clear();
}

void AmsTest::TearDown()
{
    if (inited_)
        ams_deinit_dev(0);
    msg_detach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
    DsTest::TearDown();
}

int AmsTest::set(const std::string &text)
{
    std::string answer = ds_run_text(DS_RIGHTS_ROOT, text);
    json_object *o = jso_from_string(answer.c_str());
    // Stays 1 when the answer has no code, so a broken answer never reads as success.
    int64_t c = 1;
    if (!o || jso_obj_get_int(o, "error_code", &c) != 0)
        ADD_FAILURE() << "no error_code in " << answer;
    json_object_put(o);
    return static_cast<int>(c);
}

void AmsTest::init_nodes()
{
    FgSysConfig fg = get<FgSysConfig>(FG_SYS_CONFIG_PATH);
    SubVframeSysConfig sub = get<SubVframeSysConfig>(SUB_VFRAME_SYS_CONFIG_PATH);
    // Rows are padded to whole bytes: 640 x 360 gives 80 x 360 = 28800.
    g_mask_bytes[2] = (fg.fg_width + 7u) / 8u * fg.fg_height;
    g_mask_bytes[3] = (sub.width + 7u) / 8u * sub.height;
    ASSERT_EQ(ams_init_dev(0), 0);
    // Reached only if the init succeeded, so TearDown never deinitialises a device that failed to
    // start.
    inited_ = true;
}

std::vector<uint8_t> AmsTest::picture(uint8_t luma, uint32_t w, uint32_t h) const
{
    // Chroma stays at 128, neutral grey; only the first w * h bytes take the luma.
    std::vector<uint8_t> p(w * h * 3 / 2, 128);
    std::memset(p.data(), luma, w * h);
    return p;
}

void AmsTest::feed(const std::vector<uint8_t> &nv12, uint64_t pts, bool publish)
{
    AvdcVideoFrame f{};
    f.packs[0].data = nv12.data();
    f.packs[0].len = static_cast<uint32_t>(nv12.size());
    f.pack_count = 1;
    f.total_len = f.packs[0].len;
    f.pts = pts;
    vframe_recv_cb(nullptr, &f);
    if (publish)
        ams_event_trigger(0, nullptr, 0);
}
