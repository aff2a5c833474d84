// The camera ISP layer on a fresh root: the product's root file system
// copied in, every model registered and filled with its defaults, the media
// system up (no sensor unless a test starts one), the layer's waits recorded
// instead of slept.
#pragma once

#include <string>
#include <vector>

#include "camera/camera_isp.h"
#include "camera/image_profile.h"
#include "ds_fixture.h"
#include "platform/mi/mi.h"

class CameraTest : public DsTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Models a test adds before the store is built.
    virtual void register_extra_models() {}

    // The waits of the layer since SetUp, in milliseconds.
    static std::vector<uint32_t> sleeps;
    // Calls of the media interface since the last clear, "func(args)".
    std::vector<std::string> calls(const std::string &func_prefix = "") const;
    // Sysfs writes since the last clear, "path=... text=...".
    std::vector<std::string> gpio_writes() const;
    int count(const char *func) const { return static_cast<int>(mi_debug_call_count(func)); }
    // The text of a line's value file ("" when not exported).
    std::string gpio_value(int gpio) const;
    std::string gpio_direction(int gpio) const;
    // Rewrites part of a section.
    void patch(const char *path, uint32_t offset, const void *data, uint32_t len);
    template <typename T> void patch_field(const char *path, uint32_t offset, T v) { patch(path, offset, &v, sizeof v); }
    // A small sensor running, so that the ISP reports itself ready.
    void sensor_up();
    // sensor_up, the infrared lines set up and infrared night on.
    void ir_night();
    IrGpioAttr gpio_attr() const;
    void set_gpio_attr(const IrGpioAttr &a);
    void write_file(const std::string &abs, const std::string &text) const;
};
