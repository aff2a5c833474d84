// Picture reconfiguration for an image type: every setting of the type's
// section, read by the loaders and applied through the table and the camera
// layer in a fixed order, gated by the capability records; the stain-test
// gate and the face-exposure compensation switch.
#include <cstdio>
#include <cstring>

#include "camera/libimage_internal.h"
#include "core/datastore/ds.h"
#include "core/models/models.h"

using namespace libimage;

namespace {

// The camera layer's exposure record from the loader's.
CameraExposureSettings exposure_settings(const ImageExposureCfg &c)
{
    CameraExposureSettings s;
    std::memset(&s, 0, sizeof s);
    s.mode = c.exp_type == 0 ? 0 : 1;   // manual, else automatic (iris first has no iris here)
    s.gain = static_cast<int32_t>(c.exp_gain);
    // The layer's text holds 15 characters; "N/D" texts are far shorter.
    std::memcpy(s.shutter, c.shutter, sizeof s.shutter - 1);
    // The copy stops one byte short of the array's end and may bring no terminator with it, so
    // this byte closes the text.
    s.shutter[sizeof s.shutter - 1] = '\0';
    return s;
}

// White-balance modes 0..5 are the same in both records; "manual" gains are
// the camera layer's custom mode; "custom" (a region) is not a mode of this
// ISP, which keeps automatic white balance over the whole picture.
CameraWbSettings wb_settings(const ImageWbCfg &c)
{
    // This start value is also the result for type 7 and anything above it: mode 0 with zero
    // gains.
    CameraWbSettings s{0, 0, 0};
    if (c.wb_type <= 5)
        s.mode = static_cast<int32_t>(c.wb_type);
    else if (c.wb_type == 6) {
        s.mode = 6;
        s.red = static_cast<int32_t>(c.red_gain);
        s.blue = static_cast<int32_t>(c.blue_gain);
    }
    return s;
}

// Grid cells of the custom AE rectangle in tenths of the frame.
CameraAreaCompSettings area_settings(const ImageAreaCompCfg &c)
{
    // The rectangle goes out as zeros unless the mode is 6, the same mode for which the loader
    // reads a region.
    CameraAreaCompSettings s{static_cast<int32_t>(c.area_compensation), 0, 0, 0, 0};
    if (c.area_compensation != 6)
        return s;
    int cols = 0, rows = 0;
    FunctionModuleSpec spec;
    if (read_section(FUNCTION_MODULE_SPEC_PATH, &spec, sizeof spec)) {
        // The stored text may fill its array, so the last byte is forced to zero before sscanf()
        // reads it as a string.
        spec.ae_weighting_table_resolution[sizeof spec.ae_weighting_table_resolution - 1] = '\0';
        // The text is columns, a star, rows: 16*9 gives cols 16 and rows 9. A number that does not
        // match stays 0.
        std::sscanf(spec.ae_weighting_table_resolution, "%d*%d", &cols, &rows);
    }
    // One missing or non-positive number discards both, which also keeps the divisions below from
    // dividing by zero. With 10 by 10 the cells pass through unscaled, since x * 10 / 10 is x.
    if (cols <= 0 || rows <= 0)
        cols = rows = 10;
    // The corner rounds down: with 16 columns, cell 5 gives 50 / 16 = 3. Multiplying has to come
    // first, because 5 / 16 would already be 0.
    s.x = static_cast<int32_t>(c.x * 10 / cols);
    s.y = static_cast<int32_t>(c.y * 10 / rows);
    // The size rounds up, so a region of at least one cell does not shrink to nothing: with 16
    // columns, 3 cells give (30 + 15) / 16 = 2 and 1 cell gives 25 / 16 = 1.
    s.w = static_cast<int32_t>((c.width * 10 + cols - 1) / cols);
    s.h = static_cast<int32_t>((c.height * 10 + rows - 1) / rows);
    return s;
}

// Step 6: the chain; false at the first failure.
bool chain(int32_t type, uint32_t profile)
{
    // Each step loads one setting and sends it at once, so a failure leaves the earlier settings
    // applied and the later ones unsent. A failed load is logged here; a failed setter just ends
    // the chain.
    const LibImageOps *ops = libimage_ops();
    ImageValueCfg v{};
    if (image_contrast_load_cfg(static_cast<uint32_t>(type), &v) != 0) {
        LIB_LOG(3, "[CAMERA]load contrast config failed");
        return false;
    }
    int32_t value = static_cast<int32_t>(v.value);
    // The setter gets the address of a local that the next steps overwrite, so it must use the
    // value before it returns.
    if (ops->contrast_set(profile, &value) != 0)
        return false;
    v = {};
    if (image_saturation_load_cfg(static_cast<uint32_t>(type), &v) != 0) {
        LIB_LOG(3, "[CAMERA]load saturation config failed");
        return false;
    }
    value = static_cast<int32_t>(v.value);
    if (ops->saturation_set(profile, &value) != 0)
        return false;
    v = {};
    if (image_sharpness_load_cfg(static_cast<uint32_t>(type), &v) != 0) {
        LIB_LOG(3, "[CAMERA]load sharpness config failed");
        return false;
    }
    value = static_cast<int32_t>(v.value);
    // Sharpness is the one step of the chain that passes the image type; the other setters take
    // the profile.
    if (ops->sharpness_set(type, &value) != 0)
        return false;
    ImageExposureCfg e{};
    if (image_exposure_load_cfg(static_cast<uint32_t>(type), &e) != 0) {
        LIB_LOG(3, "[CAMERA]load exposure config failed");
        return false;
    }
    CameraExposureSettings es = exposure_settings(e);
    if (ops->exposure_set(profile, &es) != 0)
        return false;
    ImageWbCfg w{};
    if (image_white_balance_load_cfg(static_cast<uint32_t>(type), &w) != 0) {
        LIB_LOG(3, "[CAMERA]load white balance config failed");
        return false;
    }
    CameraWbSettings ws = wb_settings(w);
    if (ops->white_balance_set(profile, &ws) != 0)
        return false;
    ImageSmartIrCfg ir{};
    if (image_smartir_load_cfg(static_cast<uint32_t>(type), &ir) != 0) {
        LIB_LOG(3, "[CAMERA]load smartir config failed");
        return false;
    }
    if (ops->smartir_set(profile, &ir) != 0)
        return false;
    const CameraImageOps *c = cam();
    if (c && c->slot29)
        return false;   // the camera layer leaves this slot empty
    return true;
}

// Runs one of two paths. With coexistence, wide dynamic range and area compensation are separate
// settings, sent straight to the camera layer one after the other; without it, a single backlight
// setting goes through the table. If area compensation fails, the wide dynamic setting is already
// in place.
bool backlight(int32_t type, uint32_t profile, const ImageCap &cap)
{
    if (cap.backlight_coexistence) {
        ImageWdrCfg w{};
        if (image_wdr_load_cfg(static_cast<uint32_t>(type), &w) != 0) {
            LIB_LOG(3, "[CAMERA]load wdr config failed");
            return false;
        }
        const CameraImageOps *c = cam();
        // Any non-zero wide_dynamic becomes 1, and the gain goes along in either case: 2 with gain
        // 50 is sent as 1 and 50.
        CameraWdrSettings ws{w.wide_dynamic ? 1 : 0, static_cast<int32_t>(w.wd_gain)};
        // An empty slot counts as a failure here, since the capability record has promised the
        // setting.
        if (!c || !c->wdr_set || c->wdr_set(profile, &ws) != 0)
            return false;
        ImageAreaCompCfg a{};
        if (image_area_compensation_load_cfg(static_cast<uint32_t>(type), &a) != 0) {
            LIB_LOG(3, "[CAMERA]load area_compensation config failed");
            return false;
        }
        CameraAreaCompSettings as = area_settings(a);
        c = cam();
        return c && c->area_compensation_set && c->area_compensation_set(profile, &as) == 0;
    }
    ImageBacklightCfg b{};
    if (image_backlight_load_cfg(static_cast<uint32_t>(type), &b) != 0) {
        LIB_LOG(3, "[CAMERA]load backlight config failed");
        return false;
    }
    return libimage_ops()->backlight_set(profile, &b) == 0;
}

bool white_lamp(uint32_t profile, const ImageCap &cap, int32_t type)
{
    const CameraImageOps *c = cam();
    if (!c)
        return false;
    if (cap.smart_white_lamp_supported) {
        if (!c->slot20)
            return true;
        ImageSmartWtlCfg s{};
        if (image_wl_load_smart_wtl_cfg(static_cast<uint32_t>(type), &s) != 0) {
            LIB_LOG(3, "[CAMERA]load wtl intensity config failed");
            return false;
        }
        (void)profile;
        // Slot 20 is empty on this chip: nothing reaches here.
        return true;
    }
    // Without this slot there is nothing to set, which is a success; a null camera layer above is
    // a failure.
    if (!c->nop19)
        return true;
    ImageSwitch sw;
    if (!read_section(IMAGE_SWITCH_PATH, &sw, sizeof sw)) {
        LIB_LOG(3, "[CAMERA]ds read image switch error.");
        LIB_LOG(3, "[CAMERA]load wtl intensity config failed");
        return false;
    }
    uint8_t factory;
    {
        // The lock covers just the copy of the flag, so the camera call below does not run while
        // other users of the light state wait.
        std::lock_guard<std::mutex> l(g_light_state.mu);
        factory = g_light_state.factory_mode_wl_on;
    }
    // Factory mode overrides the stored level: with a level of 60 and the flag set, 0 is sent.
    if (c->nop19(factory ? 0 : sw.wtl_intensity_level) != 0) {
        LIB_LOG(3, "[CAMERA]set wtl intensity failed");
        return false;
    }
    return true;
}

} // namespace

extern "C" int _image_isp_reconfig(int32_t type)
{
    // The result is dereferenced without a test, so image_cap_or_zero() must not return null. The
    // style record may be null and is tested at each use.
    const ImageCap &cap = *image_cap_or_zero();
    const ImageStyleCap *style = _image_get_style_cap();
    // The lens mask is checked before anything is changed: while it is on, the call reports
    // success with no setting applied.
    if (is_lens_mask_on())
        return 0;
    // A needed stain test replaces the reconfiguration. The result of the handler is ignored, so
    // the call returns 0 even if the switch fails.
    if (stain_test_needed()) {
        _image_stain_test_handle(1, 0, 0);
        return 0;
    }
    // The stain test is switched off before any setting is sent; a failure is logged by the
    // handler but does not count as a reconfiguration error.
    _image_stain_test_handle(0, 0, 0);
    uint32_t profile = image_type_profile(type);
    {
        // The new scene is recorded before the settings are applied and stays recorded even if one
        // of them fails.
        std::lock_guard<std::mutex> l(g_light_state.mu);
        g_light_state.cur_scene_type = profile;
    }
    bool error = false;
    if (style && style->style_support) {
        ImageCommonPara p;
        if (type == 0) {
            if (!read_section(IMAGE_COMMON_PATH, &p, sizeof p)) {
                LIB_LOG(3, "[CAMERA]read image common error when load style cfg.");
                LIB_LOG(3, "[CAMERA]load style config failed");
                error = true;
            }
        } else {
            LIB_LOG(3, "[CAMERA]wrong image type when load style cfg.");
            LIB_LOG(3, "[CAMERA]load style config failed");
            error = true;
        }
    }
    // The chain and the luma step run even when error is already set, so an earlier failure does
    // not hold them back.
    if (!chain(type, profile))
        error = true;
    if (style && style->luma_support) {
        ImageValueCfg v{};
        if (image_luma_load_cfg(static_cast<uint32_t>(type), &v) != 0) {
            LIB_LOG(3, "[CAMERA]load luma config failed");
            error = true;
        } else {
            int32_t value = static_cast<int32_t>(v.value);
            if (libimage_ops()->luma_set(profile, &value) != 0)
                error = true;
        }
    }
    // From here on a step runs only while error is false. A failed luma setter, for example,
    // leaves backlight, white lamp, high light compensation and dehaze unsent, while the settings
    // of the chain stay applied.
    if (!error && !backlight(type, profile, cap))
        error = true;
    // lamp_types is a bit mask, so a device with several lamp kinds passes this test as long as
    // the white-light bit is among them.
    if ((cap.lamp_types & IMAGE_LAMP_WL) && !error && !white_lamp(profile, cap, type))
        error = true;
    if (cap.high_light_compensation_supported && !error) {
        ImageValueCfg v{};
        if (image_hlc_load_cfg(static_cast<uint32_t>(type), &v) != 0) {
            LIB_LOG(3, "[CAMERA]load high light compensation config failed");
            error = true;
        } else {
            int32_t value = static_cast<int32_t>(v.value);
            if (libimage_ops()->hlc_set(profile, &value) != 0)
                error = true;
        }
    }
    if (cap.dehaze_supported && !error) {
        ImageValueCfg v{};
        if (image_dehaze_load_cfg(static_cast<uint32_t>(type), &v) != 0) {
            LIB_LOG(3, "[CAMERA]load dehaze config failed");
            error = true;
        } else {
            int32_t value = static_cast<int32_t>(v.value);
            if (libimage_ops()->dehaze_set(profile, &value) != 0)
                error = true;
        }
    }
    // Nothing is rolled back on failure. The code is 1, not -1, so callers should compare with 0.
    if (error) {
        LIB_LOG(3, "[CAMERA]isp reconfig error.");
        return 1;
    }
    return 0;
}

extern "C" int _image_stain_test_handle(uint32_t enable, uint32_t, uint32_t)
{
    const CameraImageOps *c = cam();
    if (!c)
        return -1;
    // A camera layer without this slot gives 0, so callers cannot tell an unsupported test from
    // one that was switched; a missing camera layer gives -1.
    if (!c->stain_test)
        return 0;
    if (c->stain_test(enable) == 0)
        return 0;
    LIB_LOG(3, "[CAMERA]image stain test handle error");
    return -1;
}

extern "C" int _image_fss_face_compensation_reconfig(uint32_t enable)
{
    const CameraImageOps *c = cam();
    // Support is checked first, so an unsupported call returns before the picture is reconfigured.
    if (!c || !c->fss_exposure_set) {
        LIB_LOG(1, "[CAMERA]fss_face_compensation not supported");
        return -1;
    }
    int r = 0;
    // Switching off first applies the whole configuration of the current type again, the stored
    // exposure included, and then clears the compensation. Switching on goes straight to the
    // camera call.
    if (enable == 0) {
        uint32_t type = 0;
        read_section(IMAGE_TYPE_STATUS_PATH, &type, sizeof type);
        r = _image_isp_reconfig(static_cast<int32_t>(type));
    }
    // The camera call is made even if the reconfiguration failed, and the OR keeps either failure:
    // 0 from the call and 1 from the reconfiguration give 1. Only zero against non-zero has a
    // meaning, as two codes may mix their bits.
    return c->fss_exposure_set(enable) | r;
}
