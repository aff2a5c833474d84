/*
 * Gives each test its own root file system, data store and simulated media interface, and turns
 * what the camera layer did into strings and numbers to compare. SetUp works upwards: files first,
 * then models, the store and its modules, and last the media system and a hook that records waits
 * instead of sleeping. GPIO states are read back from files under root_, calls from the
 * interface's log, so clearing the log marks where a check begins. The list of waits is static and
 * shared by the tests, hence emptied each time.
 */
#include "camera_fixture.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/models.h"
#include "camera/image_models.h"
#include "core/datastore/ds_config.h"
#include "core/flash/flash.h"
#include "core/models/models.h"

std::vector<uint32_t> CameraTest::sleeps;


void CameraTest::SetUp()
{
    DsTest::SetUp();
    namespace fs = std::filesystem;
    fs::copy(ORVA_TEST_SOURCE_DIR "/rootfs", root_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::create_directories(root_ + "/sys/class/gpio");
    flash_size_cache_reset();
    orva_models_register();
    camera_models_register();
    register_extra_models();
    ASSERT_EQ(ds_modeling(), 0);
    ds_load_default_config();
    ds_init_module();
    // Every module counts as started, so requests reach the models.
    list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
        list_for_each_entry(c, &m->ctrls, ds_module_ctrl, link)
            c->state = 2;
        m->started = 1;
    }
    mi_debug_reset();
    ASSERT_EQ(mi_sys_init(), 0);
    sleeps.clear();
    // The lambda captures nothing and reaches sleeps because that member is static.
    camera_isp_set_sleep_hook([](uint32_t ms) { sleeps.push_back(ms); });
    camera_isp_reset_state();
    mi_debug_log_clear();
}

void CameraTest::TearDown()
{
    camera_isp_reset_state();
    camera_isp_set_sleep_hook(nullptr);
    mi_debug_reset();
    flash_size_cache_reset();
    DsTest::TearDown();
}

std::vector<std::string> CameraTest::calls(const std::string &prefix) const
{
    std::vector<mi_call_record_t> recs(MI_DEBUG_LOG_RING);
    size_t n = mi_debug_log_snapshot(recs.data(), recs.size());
    std::vector<std::string> out;
    for (size_t i = 0; i < n; i++) {
        std::string f = recs[i].func;
        // An empty prefix compares equal to anything, so calls() without an argument returns the
        // whole log.
        if (f.compare(0, prefix.size(), prefix) == 0)
            out.push_back(f + "(" + recs[i].args + ")");
    }
    return out;
}

std::vector<std::string> CameraTest::gpio_writes() const
{
    std::vector<std::string> out;
    for (const std::string &c : calls("mi_gpio_sysfs_write")) {
        size_t b = c.find('(');
        // Drops both parentheses: in f(ab), of size 5 with b = 1, this takes 5 - 1 - 2 = 2
        // characters from index 2.
        out.push_back(c.substr(b + 1, c.size() - b - 2));
    }
    return out;
}

static std::string read_all(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

std::string CameraTest::gpio_value(int gpio) const
{
    return read_all(root_ + "/sys/class/gpio/gpio" + std::to_string(gpio) + "/value");
}

std::string CameraTest::gpio_direction(int gpio) const
{
    return read_all(root_ + "/sys/class/gpio/gpio" + std::to_string(gpio) + "/direction");
}

void CameraTest::patch(const char *path, uint32_t offset, const void *data, uint32_t len)
{
    std::vector<uint8_t> buf(16384);
    int n = ds_read(path, buf.data(), static_cast<uint32_t>(buf.size()));
    ASSERT_GT(n, 0) << path;
    // Only bytes that were really read may be patched; all n are then written back, so the section
    // keeps its size.
    ASSERT_LE(offset + len, static_cast<uint32_t>(n));
    memcpy(buf.data() + offset, data, len);
    ASSERT_EQ(ds_write(path, buf.data(), static_cast<uint32_t>(n)), n) << path;
}

void CameraTest::sensor_up()
{
    ASSERT_EQ(mi_sim_set_sensor_modes("64x48@30"), 0);
    ASSERT_EQ(mi_snr_enable(0), 0);
    // The ready flag may rise only some time after the sensor is enabled; without this wait a load
    // could log polls and add sleeps to those a test counts.
    ASSERT_TRUE(run_until(
        [] {
            mi_isp_iq_init_status_t st{};
            return MI_ISP_IQ_GetParaInitStatus(0, &st) == 0 && st.flag == 1;
        },
        3000));
    mi_debug_log_clear();
}

void CameraTest::ir_night()
{
    sensor_up();
    ASSERT_EQ(camera_image_ir_init(), 0);
    ASSERT_EQ(camera_image_ir_on(), 0);
    mi_debug_log_clear();
}

IrGpioAttr CameraTest::gpio_attr() const
{
    IrGpioAttr a{};
    // EXPECT, because ASSERT can only be used in functions that return void.
    EXPECT_EQ(ds_read("/image_profile/ir_gpio_attr", &a, sizeof a), static_cast<int>(sizeof a));
    return a;
}

void CameraTest::set_gpio_attr(const IrGpioAttr &a)
{
    ASSERT_EQ(ds_write("/image_profile/ir_gpio_attr", &a, sizeof a), static_cast<int>(sizeof a));
}

void CameraTest::write_file(const std::string &abs, const std::string &text) const
{
    std::filesystem::create_directories(std::filesystem::path(root_ + abs).parent_path());
    std::ofstream(root_ + abs) << text;
}
