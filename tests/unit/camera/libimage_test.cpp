// The image library: its slot table, handles and shared timers, the light
// centre's decisions, the delayed setting and blinking on the timer thread
// against a camera table of the test's own, and the image module's
// coalesced reconfiguration.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <thread>

#include "camera/image_model.h"
#include "camera/image_module.h"
#include "camera/libimage.h"
#include "camera_fixture.h"
#include "core/datastore/ds_config.h"
#include "core/models/models.h"
#include "platform/msg.h"

namespace {

// A camera table that counts lamp calls (from any thread).
struct FakeCam {
    // Atomic because the timer thread calls the table while the test thread reads the counters.
    static std::atomic<int> ir_on, ir_off, wl_on, wl_off, sharp_profile, light_only_calls;
    // Builds a table with just the lamp, sharpness and flag operations; the rest stay null. The
    // lambdas capture nothing, which lets them convert to the plain function pointers the table
    // holds.
    static CameraImageOps table()
    {
        CameraImageOps t;
        std::memset(&t, 0, sizeof t);
        t.ir_on = [] { return ++ir_on, 0; };
        t.ir_off_request = [] { return ++ir_off, 0; };
        // A nonzero argument is counted separately as well, which is how the blinking test tells
        // blink toggles from ordinary switching.
        t.wl_on = [](uint32_t lo) {
            if (lo)
                ++light_only_calls;
            return ++wl_on, 0;
        };
        t.wl_off = [](uint32_t lo) {
            if (lo)
                ++light_only_calls;
            return ++wl_off, 0;
        };
        t.sharpness_set = [](uint32_t p, const int32_t *) { return sharp_profile = static_cast<int>(p), 0; };
        t.set_isp_flag = [](uint32_t) { return 0; };
        return t;
    }
    // The profile starts at -1, because 0 is a valid profile and would look like a call.
    static void reset() { ir_on = ir_off = wl_on = wl_off = light_only_calls = 0, sharp_profile = -1; }
};
std::atomic<int> FakeCam::ir_on, FakeCam::ir_off, FakeCam::wl_on, FakeCam::wl_off, FakeCam::sharp_profile,
    FakeCam::light_only_calls;
// Kept outside the fixture, so its address stays valid for as long as the library may hold it.
CameraImageOps g_fake;

class LibImage : public CameraTest {
protected:
    void SetUp() override
    {
        // Capabilities are dropped before the base fixture sets up its configuration, so none are
        // carried over from the previous test's board.
        libimage_cap_reset();
        CameraTest::SetUp();
        // Plain library tests start without timers. Where the image module runs, the base SetUp
        // has already started it, and a deinit here would take its timers away.
        if (!module_running())
            libimage_deinit();
        FakeCam::reset();
        g_fake = FakeCam::table();
        LightStateView s{};
        s.cur_ir_status = 2;
        // The statuses 2 and 3 are neither off (0) nor on (1), so the first decision switches both
        // lamps whatever it asks for. The "first decision" row of the light centre table shows
        // this.
        s.cur_wl_status = 3;
        if (!module_running())
            libimage_light_state_set(&s);
    }
    virtual bool module_running() const { return false; }
    void TearDown() override
    {
        // The timers are stopped before the base fixture goes, so that no timer callback runs
        // against a torn-down environment.
        libimage_deinit();
        libimage_cap_reset();
        CameraTest::TearDown();
    }
    // Returns a copy, so later changes by the timer thread do not alter a value already taken.
    static LightStateView state()
    {
        LightStateView s;
        libimage_light_state_get(&s);
        return s;
    }
};

TEST_F(LibImage, SlotTableAndHandles)
{
    const LibImageOps *ops = libimage_ops();
    // Reads the structure as an array of pointers, so each function can be checked by its slot
    // number. Moving a member would break callers that rely on the position.
    auto slot = [&](int n) { return reinterpret_cast<void *const *>(ops)[n]; };
    for (int n : {20, 34, 35, 36, 37})
        EXPECT_EQ(slot(n), nullptr) << "slot " << n;
    for (int n = 0; n < LIBIMAGE_OPS_SLOTS; n++) {
        if (n != 20 && (n < 34 || n > 37)) {
            EXPECT_NE(slot(n), nullptr) << "slot " << n;
        }
    }
    EXPECT_EQ(slot(11), reinterpret_cast<void *>(&_image_isp_reconfig));
    EXPECT_EQ(slot(12), reinterpret_cast<void *>(&_image_switch_day_night));
    EXPECT_EQ(slot(19), reinterpret_cast<void *>(&_image_wl_manual_switch));
    EXPECT_EQ(slot(24), reinterpret_cast<void *>(&_image_stain_test_handle));
    EXPECT_EQ(slot(25), reinterpret_cast<void *>(&_image_light_center_para_reload));
    EXPECT_EQ(slot(27), reinterpret_cast<void *>(&_image_get_mpp_cap));
    EXPECT_EQ(slot(31), reinterpret_cast<void *>(&_image_fss_face_compensation_reconfig));
    LibImageHandle *a = libimage_create(), *b = libimage_create();
    ASSERT_TRUE(a && b);
    // Handles are separate allocations that share one table, which is why destroying one leaves
    // the other usable.
    EXPECT_EQ(a->ops, ops);
    EXPECT_EQ(b->ops, ops);
    EXPECT_EQ(libimage_destroy(a), 0);
    EXPECT_EQ(libimage_destroy(b), 0);
    EXPECT_EQ(libimage_destroy(nullptr), 0);
}

TEST_F(LibImage, UnboundDispatchersAndSetters)
{
    const LibImageOps *ops = libimage_ops();
    int32_t v = 50;
    // Without a camera table most setters fail with -1, while the smart infrared setter answers 0.
    EXPECT_EQ(ops->luma_set(0, &v), -1);
    EXPECT_EQ(ops->mirror_set(1), -1);
    EXPECT_EQ(ops->smartir_set(0, &v), 0);
    EXPECT_EQ(ops->camera_callback_init(), -1);
    EXPECT_EQ(count_logs("image_camera_callback_init is not supported."), 1);
    EXPECT_EQ(ops->scene_type_set(1), -1) << "no camera table: no change";
    // The request is a flag: 1 is stored, 2 is refused by both functions and leaves the stored 1
    // in place.
    EXPECT_EQ(ops->wl_request_store(1), 0);
    EXPECT_EQ(ops->wl_request_set(2), -1);
    EXPECT_EQ(ops->wl_request_store(2), -1);
    EXPECT_EQ(state().wl_request, 1u);
    libimage_bind_camera_ops(&g_fake);
    // Each pair is an image type and the sharpness profile it must reach the camera with, for
    // example type 9 with profile 3.
    for (auto [type, profile] : {std::pair{0, 0}, {18, 0}, {9, 3}, {5, 1}, {15, 2}}) {
        ops->sharpness_set(type, &v);
        EXPECT_EQ(FakeCam::sharp_profile.load(), profile) << type;
    }
    // Two changes in a row show the shift: the second call moves 1 to the last type and makes 2
    // the current one.
    EXPECT_EQ(ops->scene_type_set(1), 0);
    EXPECT_EQ(ops->scene_type_set(2), 0);
    EXPECT_EQ(state().last_scene_type, 1u);
    EXPECT_EQ(state().cur_scene_type, 2u);
    // Slot 5 of the OSD table answers 0 before the OSD layer is bound.
    LibOsdHandle *o = libosd_create();
    ASSERT_NE(o, nullptr);
    // Slot 5 is the exception; slot 0, like the OSD init, fails until the layer is bound.
    EXPECT_EQ(o->ops->slot[5](nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(o->ops->slot[0](nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(libosd_init(), -1);
    libosd_destroy(o);
}

TEST_F(LibImage, InitTwiceCreatesEachTimerOnce)
{
    ASSERT_EQ(libimage_init(), 0);
    int d = libimage_delay_timer_id(), b = libimage_blink_timer_id();
    EXPECT_NE(d, -1);
    EXPECT_NE(b, -1);
    // The second init succeeds but must keep the existing timers, so the ids stay the same. Deinit
    // then puts both back to -1 and drops the camera table.
    ASSERT_EQ(libimage_init(), 0);
    EXPECT_EQ(libimage_delay_timer_id(), d);
    EXPECT_EQ(libimage_blink_timer_id(), b);
    // Init binds a camera table of its own, so tests that want the counting table have to bind it
    // after init.
    EXPECT_NE(libimage_camera_ops(), nullptr);
    libimage_deinit();
    EXPECT_EQ(libimage_delay_timer_id(), -1);
    EXPECT_EQ(libimage_blink_timer_id(), -1);
    EXPECT_EQ(libimage_camera_ops(), nullptr);
}

// One row per mode and condition: the operations the centre leaves pending
// (nothing is armed while the timers do not exist).
TEST_F(LibImage, LightCentreTable)
{
    // A row gives the mode, the requests and events, the present lamp states and the expected
    // decision. For "md night with a motion event", infrared is on and the white lamp off, so the
    // motion asks for white on and infrared off. Where a lamp is already in the wanted state, no
    // operation is left pending.
    struct Row {
        const char *what;
        uint32_t nvm, ir_req, wl_req, auto_alarm, motion, doorbell, cur_ir, cur_wl;
        uint8_t manual, factory, cmd_ir;
        int result;
        uint8_t ops;
    } rows[] = {
        {"inf night", 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, LIGHT_OP_IR_ON},
        {"inf night, lamp already on", 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
        {"inf day with an alarm", 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, LIGHT_OP_WL_BLINK},
        {"inf day, first decision", 0, 0, 0, 0, 0, 0, 2, 3, 0, 0, 0, 0, LIGHT_OP_WL_OFF | LIGHT_OP_IR_OFF},
        {"md night with a motion event", 1, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, LIGHT_OP_WL_ON | LIGHT_OP_IR_OFF},
        {"md night, event over", 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, LIGHT_OP_WL_OFF | LIGHT_OP_IR_ON},
        {"md day", 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"wtl night", 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, LIGHT_OP_WL_ON},
        {"wtl day, lamp on, no manual start", 2, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, LIGHT_OP_WL_OFF},
        {"wtl day, lamp on, manual start", 2, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0},
        {"wtl day, lamp off, request", 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, LIGHT_OP_WL_ON},
        {"dbl night, motion and doorbell", 3, 1, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, LIGHT_OP_WL_ON | LIGHT_OP_IR_OFF},
        {"dbl night, motion without doorbell", 3, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, LIGHT_OP_IR_ON},
        {"shed, request on", 4, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, LIGHT_OP_WL_ON},
        {"shed, manual start with the lamp on", 4, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, LIGHT_OP_WL_OFF},
        {"factory white lamp", 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, LIGHT_OP_WL_ON},
        {"command forces infrared", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, LIGHT_OP_IR_ON},
        {"mode out of range", 5, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0},
    };
    for (const Row &r : rows) {
        LightStateView s{};
        s.night_vision_mode = r.nvm;
        s.ir_request = r.ir_req;
        s.wl_request = r.wl_req;
        s.auto_alarm = r.auto_alarm;
        s.motion_event = r.motion;
        s.doorbell_night_event = r.doorbell;
        s.cur_ir_status = r.cur_ir;
        s.cur_wl_status = r.cur_wl;
        s.wtl_manual_start_flag = r.manual;
        s.factory_mode_wl_on = r.factory;
        s.cmd_set_ir_on = r.cmd_ir;
        // A marker that no row expects as a decision. An accepted mode overwrites it, even with 0,
        // so leftovers from a former run cannot pass for a result.
        s.light_ops = 0xee;
        libimage_light_state_set(&s);
        EXPECT_EQ(light_reload_center(), r.result) << r.what;
        uint8_t want = r.result == 0 ? r.ops : 0xee;   // a refused mode changes nothing
        EXPECT_EQ(state().light_ops, want) << r.what;
    }
}

TEST_F(LibImage, ParaReloadMask)
{
    LightCenterPara p{};
    // A mask must name at least one known parameter: 0x40 and an empty mask are both refused and
    // logged.
    EXPECT_EQ(_image_light_center_para_reload(&p, 0x40), -1);
    EXPECT_EQ(_image_light_center_para_reload(&p, 0), -1);
    EXPECT_EQ(count_logs("[CAMERA]para wrong."), 2);
    EXPECT_EQ(_image_light_center_para_reload(&p, LIGHT_PARA_NONE), 0);
    EXPECT_EQ(count_logs("[CAMERA]factory_mode_wl_on"), 0) << "no change: no run";
    p.auto_alarm = 1;
    EXPECT_EQ(_image_light_center_para_reload(&p, LIGHT_PARA_AUTO_ALARM), 0);
    EXPECT_EQ(state().auto_alarm, 1u);
    // The parameter is compared with its stored value, and the change from 0 to 1 starts a run and
    // is logged once.
    EXPECT_EQ(count_logs("auto alarm event status change, [0]->[1]."), 1);
}

// A burst of requests within 50 ms ends in one delayed setting that carries
// the last decision; its light status goes out on the event loop.
TEST_F(LibImage, BurstEndsInOneSwitch)
{
    ASSERT_EQ(libimage_init(), 0);
    // Bound after init, which would otherwise replace it with its own table.
    libimage_bind_camera_ops(&g_fake);
    const LibImageOps *ops = libimage_ops();
    // The three requests contradict each other on purpose. None switches the lamp directly; each
    // renews the decision that the delayed setting will carry out.
    EXPECT_EQ(ops->ir_request_set(1), 1);
    EXPECT_EQ(ops->ir_request_set(0), 1);
    EXPECT_EQ(ops->ir_request_set(1), 1);
    LightStatus ls{};
    ASSERT_EQ(ds_read(IMAGE_LIGHT_STATUS_PATH, &ls, sizeof ls), 12);
    EXPECT_EQ(ls.ir_setting_flag, 1) << "a change is pending";
    // Waits for the stored status instead of the call counter, because the lamp is set on the
    // timer thread and the status is written later on the event loop.
    ASSERT_TRUE(run_until([] {
        LightStatus l{};
        ds_read(IMAGE_LIGHT_STATUS_PATH, &l, sizeof l);
        return l.ir_status == 1 && l.ir_setting_flag == 0;
    }));
    // Extra time for any further switch to show itself. One on call and no off call prove that the
    // middle request never reached the lamp.
    run_for(150);
    EXPECT_EQ(FakeCam::ir_on.load(), 1);
    EXPECT_EQ(FakeCam::ir_off.load(), 0);
    EXPECT_EQ(state().cur_ir_status, 1u);
    EXPECT_EQ(count_logs("light status changed, wl:[0], ir:[1]."), 1);
}

// Destroying a handle frees only that handle: the blink timer of the other
// users keeps running.
TEST_F(LibImage, DestroyingOneHandleKeepsBlinking)
{
    ASSERT_EQ(libimage_init(), 0);
    libimage_bind_camera_ops(&g_fake);
    LibImageHandle *mine = libimage_create(), *alarm = libimage_create();
    ASSERT_TRUE(mine && alarm);
    libimage_destroy(alarm);
    EXPECT_NE(libimage_blink_timer_id(), -1);
    // The value 2 starts blinking, and 0 further down stops it.
    ASSERT_EQ(set_white_lamp(2), 0);
    // A plain sleep is enough, since the blink timer has its own thread and does not need the
    // event loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    int toggles = FakeCam::light_only_calls.load();
    EXPECT_GE(toggles, 2) << "blinking goes on";
    EXPECT_EQ(state().blink_state, 1);
    ASSERT_EQ(set_white_lamp(0), 0);
    EXPECT_EQ(state().blink_state, 0);
    // Read after the stop, so a toggle made just before it is not mistaken for continued blinking.
    int after = FakeCam::light_only_calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(FakeCam::light_only_calls.load(), after) << "stopped";
    libimage_destroy(mine);
}

// The picture settings of an image type through the real camera layer, on
// both boards; the lens mask and the stain-test station leave the picture.
TEST_F(LibImage, ReconfigurationOnBothBoards)
{
    sensor_up();
    ASSERT_EQ(libimage_init(), 0);
    // Image type 9 maps to profile 3, so the scene type shows which settings were chosen.
    EXPECT_EQ(_image_isp_reconfig(9), 0);
    EXPECT_EQ(state().cur_scene_type, 3u) << "shed_night_clear_licence uses profile 3";
    EXPECT_EQ(count("MI_ISP_SetBrightness"), 1) << "luma applied: the style record allows it";
    EXPECT_EQ(count_logs("isp reconfig error."), 0);

    uint32_t on = 1;
    ASSERT_GT(ds_write("/lens_mask/lens_mask_info", &on, sizeof on), 0);
    // The call log is emptied before each step, so the count below belongs to the next
    // reconfiguration alone.
    mi_debug_log_clear();
    // Skipping because of the mask counts as success: 0 is returned, yet neither the luma nor the
    // scene type is touched.
    EXPECT_EQ(_image_isp_reconfig(0), 0);
    EXPECT_EQ(count("MI_ISP_SetBrightness"), 0);
    EXPECT_EQ(state().cur_scene_type, 3u) << "unchanged";
    // The mask is lifted again, so the next skipped reconfiguration can be due only to the
    // station's address.
    on = 0;
    ds_write("/lens_mask/lens_mask_info", &on, sizeof on);

    ZtManageInfo info{};
    ASSERT_EQ(ds_read(ZT_MANAGE_INFO_PATH, &info, sizeof info), static_cast<int>(sizeof info));
    std::memcpy(info.mac, stain_test_station_mac(), 6);
    ds_write(ZT_MANAGE_INFO_PATH, &info, sizeof info);
    mi_debug_log_clear();
    EXPECT_EQ(_image_isp_reconfig(0), 0);
    EXPECT_EQ(count("MI_ISP_SetBrightness"), 0) << "stain-test station: nothing applied";
    // Flipping one bit makes the address differ from the station's, so the last part of the test
    // is not skipped as well.
    info.mac[5] ^= 1;
    ds_write(ZT_MANAGE_INFO_PATH, &info, sizeof info);

    // The reduced board has no backlight slot without coexistence.
    std::filesystem::copy(ORVA_TEST_SOURCE_DIR "/tests/boards/ir_only", root_,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    // The other board's files are in place by now. The configuration is loaded first and the
    // capabilities are reset after it, so they are worked out anew from this board.
    ds_load_default_config();
    libimage_cap_reset();
    mi_debug_log_clear();
    // The missing slot makes the result 1 and logs one error, but the remaining settings are still
    // carried out.
    EXPECT_EQ(_image_isp_reconfig(2), 1);
    EXPECT_EQ(count_logs("[CAMERA]isp reconfig error."), 1);
    EXPECT_EQ(count("MI_ISP_SetBrightness"), 1) << "luma is still applied";
}

// The image module: five change notices within one loop turn give one
// reconfiguration.
class ImageModule : public LibImage {
protected:
    // Registers the image module with the models of the base fixture, so it is running by the time
    // SetUp goes on.
    void register_extra_models() override { image_main(); }
    bool module_running() const override { return true; }
    void SetUp() override
    {
        LibImage::SetUp();
        // Attached by hand so that change notices from the data store reach the module during the
        // test.
        msg_attach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
    }
    void TearDown() override
    {
        msg_detach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
        LibImage::TearDown();
    }
};

TEST_F(ImageModule, FiveReloadsOneReconfiguration)
{
    // Lets the work of the start finish before the baseline is taken, or its reconfiguration would
    // be counted with the test's own.
    run_for(100);
    int before = count_logs("[IMAGE]light_op_bitmap is");
    ImageCommonPara c{};
    ASSERT_EQ(ds_read(IMAGE_COMMON_PATH, &c, sizeof c), 180);
    for (int i = 0; i < 5; i++) {
        // Each write carries a different luma, 60 to 64, so that all five are real changes.
        c.luma = static_cast<uint8_t>(60 + i);
        ASSERT_GE(ds_advanced_write(IMAGE_COMMON_PATH, &c, sizeof c, DS_FLAG_NOTIFY), 0);
    }
    run_for(300);
    // The notices are collected and handled together, so the difference is 1 and not 5.
    EXPECT_EQ(count_logs("[IMAGE]light_op_bitmap is") - before, 1);
}

TEST_F(ImageModule, ShortDayNightCommandIsIgnored)
{
    run_for(50);
    // The warning is looked for on standard output, so the output is captured before the message
    // is sent.
    testing::internal::CaptureStdout();
    // Shorter than the command structure. The content would be a valid start of command 1, so the
    // length alone must cause the refusal.
    uint8_t seven[7] = {1, 0, 0, 0, 0, 0, 0};
    msg_send(MSG_IMAGE_MPP_CMD, seven, sizeof seven);
    run_for(200);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[warning] !mbuf || mlen != sizeof(IMAGE_MPP_CMD_MSG), return ERROR."), std::string::npos);
    EXPECT_EQ(count_logs("[IMAGE]auto switch to"), 0);
    // cmd 1 with argument 256: night (the low byte).
    ImageMppCmdMsg m{1, 256};
    msg_send(MSG_IMAGE_MPP_CMD, &m, sizeof m);
    run_for(200);
    EXPECT_EQ(count_logs("[IMAGE]auto switch to night"), 1);
}

// A device with a named lens takes the encoder tuning of its per-lens file
// at start; the standard file becomes a link to it.
TEST_F(ImageModule, StartTakesThePerLensConfiguration)
{
    ZtManageInfo info{};
    ASSERT_EQ(ds_read(ZT_MANAGE_INFO_PATH, &info, sizeof info), static_cast<int>(sizeof info));
    std::snprintf(info.lens_name, sizeof info.lens_name, "%s", "L28");
    ds_write(ZT_MANAGE_INFO_PATH, &info, sizeof info);
    // Read back to make sure the lens name was stored, since the start picks its file by that
    // name.
    ZtManageInfo back{};
    ds_read(ZT_MANAGE_INFO_PATH, &back, sizeof back);
    ASSERT_STREQ(back.lens_name, "L28");
    // The standard file has to exist beforehand, so the link found at the end is shown to have
    // replaced it.
    ASSERT_TRUE(std::filesystem::exists(root_ + "/tmp/base-files/etc/isp.config"));
    std::filesystem::create_directories(root_ + "/config/isp_extra");
    write_file("/config/isp_extra/isp_L28.config",
               R"({"isp_config": {"basic_venc_params": {"super_frame_limit": "7"}}})");
    sensor_up();
    int (*start)(void) = nullptr;
    ds_module_node *m = ds_find_module_node("image");
    ASSERT_NE(m, nullptr);
    // Finds the start function through the module's registered controls, so the test runs the same
    // entry that is registered for the module.
    list_for_each_entry(c, &m->ctrls, ds_module_ctrl, link) if (c->start) start = c->start;
    ASSERT_NE(start, nullptr);
    ASSERT_EQ(start(), 0);
    uint32_t limit = 0;
    // The setting is text in the file but a four-byte number in the data store, so "7" comes back
    // as 7.
    ASSERT_EQ(ds_read("/isp_config/basic_venc_params", &limit, sizeof limit), 4);
    EXPECT_EQ(limit, 7u);
    std::error_code ec;
    // With the error code argument a file that is not a link gives an empty path instead of an
    // exception, and the comparison fails normally.
    EXPECT_EQ(std::filesystem::read_symlink(root_ + "/tmp/base-files/etc/isp.config", ec),
              std::filesystem::path(root_ + "/config/isp_extra/isp_L28.config"));
    EXPECT_EQ(count_logs("[IMAGE]Image start over."), 1);
}

} // namespace
