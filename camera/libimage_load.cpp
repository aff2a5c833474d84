// Setting loaders: read the section of an image type and hand one setting,
// or a small group, to the picture reconfiguration. One pattern for all:
// types 0 and 1 read the common layout, 2 to 17 the scene layout, any other
// type is wrong; the options are named, so one body serves both layouts.
#include <cstdio>
#include <cstring>

#include "camera/libimage_internal.h"
#include "core/datastore/ds.h"

using namespace libimage;

namespace {

// The four messages one loader can log: null output, failed common read, failed scene read, wrong
// type. The helpers below pick the field, so a loader supplies the wording and leaves the checks
// to them.
struct Texts {
    const char *param;
    const char *common;
    const char *day;    // NULL: logged without a fixed text
    const char *wrong;
};

// The options a loader copies, read from either layout.
struct Para {
    // A Para lives on a loader's stack for one call. The numbers are unsigned except exp_level,
    // whose sign the exposure loader has to carry over into a signed byte.
    uint32_t luma, contrast, saturation, sharpness, hlc, dehaze, wide_dynamic, wd_gain, backlight;
    uint32_t exp_type, exp_gain, wb_type, wb_R_gain, wb_B_gain, area_compensation, smartir, smartir_level;
    uint32_t smartwtl, smartwtl_digital_level, inf_type, wtl_type;
    int32_t exp_level;
    // Twenty bytes come from the section; the extra one is for the terminator that copy() writes.
    char shutter[21];
};

// Both layouts must have a member for every name used here, or the template does not compile for
// that layout. An option added to Para needs a line here too, else it reaches the loaders as the
// zero that read_type() put there.
template <typename T>
void copy(const T &p, Para &o)
{
    o.luma = p.luma;
    o.contrast = p.contrast;
    o.saturation = p.saturation;
    o.sharpness = p.sharpness;
    o.hlc = p.high_light_compensation;
    o.dehaze = p.dehaze;
    o.wide_dynamic = p.wide_dynamic;
    o.wd_gain = p.wd_gain;
    o.backlight = p.backlight;
    o.exp_type = p.exp_type;
    o.exp_gain = p.exp_gain;
    o.wb_type = p.wb_type;
    o.wb_R_gain = p.wb_R_gain;
    o.wb_B_gain = p.wb_B_gain;
    o.area_compensation = p.area_compensation;
    o.smartir = p.smartir;
    o.smartir_level = p.smartir_level;
    o.smartwtl = p.smartwtl;
    o.smartwtl_digital_level = p.smartwtl_digital_level;
    o.inf_type = p.inf_type;
    o.wtl_type = p.wtl_type;
    o.exp_level = p.exp_level;
    // Exactly 20 bytes are taken whatever the section holds, so a text that fills the field
    // without a terminator is still ended by the next line.
    std::memcpy(o.shutter, p.shutter, 20);
    o.shutter[20] = '\0';
}

// __LINE__ expands where LOG_AT is used, so the logged line lies in a helper here, while the
// function name is that of the loader, passed down as func.
#define LOG_AT(func, level, ...)                                                                                     \
    msg_debug(LIBIMAGE_LOG_MODULE, LIBIMAGE_LOG_SUBMODULE, (level), (func), __LINE__, __VA_ARGS__)

// Steps 3 of the pattern; false after the failure's text.
bool read_type(const char *func, uint32_t type, const Texts &t, Para &out)
{
    // Clearing first means that out holds zeros, not leftover stack contents, on each of the
    // failure returns below.
    std::memset(&out, 0, sizeof out);
    // The type is unsigned: a caller that casts -1 passes 4294967295, which fails both range tests
    // and ends at the wrong-type text.
    if (type < 2) {
        ImageCommonPara p;
        std::memset(&p, 0, sizeof p);
        if (!read_section(image_type_section_path(type), &p, sizeof p)) {
            LOG_AT(func, 3, "%s", t.common);
            return false;
        }
        copy(p, out);
        return true;
    }
    if (type < IMAGE_TYPE_COUNT) {
        ImageScenePara p;
        std::memset(&p, 0, sizeof p);
        if (!read_section(image_type_section_path(type), &p, sizeof p)) {
            // Loaders built with T3 bring no scene text, and printing a null pointer through %s is
            // undefined, so a general text takes its place.
            LOG_AT(func, 3, "%s", t.day ? t.day : "[CAMERA]read image section error.");
            return false;
        }
        copy(p, out);
        return true;
    }
    LOG_AT(func, 3, "%s", t.wrong);
    return false;
}

// out comes as const void * because it is only tested for null here, which lets loaders with
// different config types share the check. They write to their record after this returns true, so a
// failure here leaves the caller's record as it was.
bool load(const char *func, uint32_t type, const void *out, const Texts &t, Para &p)
{
    if (!out) {
        LOG_AT(func, 3, "%s", t.param);
        return false;
    }
    return read_type(func, type, t, p);
}

// Region base lists by image type (types 4 to 17 counted from 2).
const char *const k_region_bases[14] = {
    "shedday", "shedday_bal", "shednight", "shednight_bal", "shednight_por", "shednight_cll", "shednight_squ",
    "autoday", "autoday_bal", "autonight", "autonight_bal", "autonight_por", "autonight_cll", "autonight_squ",
};

// Types 2 and 3 and those from IMAGE_TYPE_COUNT up have no list and give false with out unwritten.
// Type 9 takes index 9 - 4 = 5, so the white_balance family gives
// /image/shednight_cll_white_balance_region_info. The table ends at type 17; raising
// IMAGE_TYPE_COUNT needs new entries, or the index runs past its end.
bool region_base(uint32_t type, const char *family, char *out, size_t size)
{
    const char *base;
    if (type == 0)
        base = "common";
    else if (type == 1)
        base = "common_bal";
    else if (type >= 4 && type < IMAGE_TYPE_COUNT)
        base = k_region_bases[type - 4];
    else
        return false;
    std::snprintf(out, size, "/image/%s_%s_region_info", base, family);
    return true;
}

// The return value and has answer different questions. A type without a region list is a success
// with has false and r not filled; false means that the region section could not be read. Test
// both before using r.
bool read_region(uint32_t type, const char *family, bool &has, ImageRegion &r)
{
    char base[96], path[112];
    has = region_base(type, family, base, sizeof base);
    if (!has)
        return true;
    // Region numbers start at 1: type 0 with area_compensation reads
    // /image/common_area_compensation_region_info_1.
    std::snprintf(path, sizeof path, "%s_%d", base, 1);
    return read_section(path, &r, sizeof r);
}

// Reads the type's first region of `family` into the config's x, y, width
// and height; a type without regions leaves them as they are.
template <class Cfg> bool load_region(uint32_t type, const char *family, Cfg *out)
{
    bool has;
    ImageRegion r;
    if (!read_region(type, family, has, r))
        return false;
    if (has) {
        out->x = r.x_coor;
        out->y = r.y_coor;
        out->width = r.width;
        out->height = r.height;
    }
    return true;
}

// The arguments are joined to string literals, so they must be literals themselves. The first goes
// into the parameter and wrong-type texts, the second into the two read texts.
#define T4(what, what2)                                                                                              \
    Texts                                                                                                            \
    {                                                                                                                \
        "[CAMERA]param error when load " what " config", "[CAMERA]read image common error when load " what2 " cfg.", \
            "[CAMERA]read image day error when load " what2 " cfg.", "[CAMERA]wrong image type when load " what " cfg." \
    }
#define T3(what)                                                                                                     \
    Texts                                                                                                            \
    {                                                                                                                \
        "[CAMERA]param error when load " what " config", "[CAMERA]read image common error when load " what " cfg.",  \
            nullptr, "[CAMERA]wrong image type when load " what " cfg."                                              \
    }

} // namespace

// The single-value loaders share this contract: 0 with value set, or -1 with out untouched and the
// reason already logged. The number is passed on as stored, without a range check.
extern "C" int image_luma_load_cfg(uint32_t type, ImageValueCfg *out)
{
    Para p;
    if (!load(__func__, type, out, T4("luma", "luma"), p))
        return -1;
    out->value = p.luma;
    return 0;
}

extern "C" int image_contrast_load_cfg(uint32_t type, ImageValueCfg *out)
{
    Para p;
    if (!load(__func__, type, out, T3("contrast"), p))
        return -1;
    out->value = p.contrast;
    return 0;
}

extern "C" int image_saturation_load_cfg(uint32_t type, ImageValueCfg *out)
{
    Para p;
    if (!load(__func__, type, out, T3("saturation"), p))
        return -1;
    out->value = p.saturation;
    return 0;
}

extern "C" int image_sharpness_load_cfg(uint32_t type, ImageValueCfg *out)
{
    Para p;
    if (!load(__func__, type, out, T3("sharpness"), p))
        return -1;
    out->value = p.sharpness;
    return 0;
}

extern "C" int image_hlc_load_cfg(uint32_t type, ImageValueCfg *out)
{
    Para p;
    Texts t{"[CAMERA]param error when load high light compensation config",
            "[CAMERA]read image common error when load hlc cfg.", "[CAMERA]read image day error when load hlc cfg.",
            "[CAMERA]wrong image type when load high light compensation cfg."};
    if (!load(__func__, type, out, t, p))
        return -1;
    out->value = p.hlc;
    return 0;
}

extern "C" int image_dehaze_load_cfg(uint32_t type, ImageValueCfg *out)
{
    Para p;
    if (!load(__func__, type, out, T4("dehaze", "dehazes"), p))
        return -1;
    out->value = p.dehaze;
    return 0;
}

extern "C" int image_wdr_load_cfg(uint32_t type, ImageWdrCfg *out)
{
    Para p;
    if (!load(__func__, type, out, T3("wdr"), p))
        return -1;
    // The gain is handed over even when wide_dynamic is 0, unlike in the backlight loader, which
    // blanks it outside one mode.
    out->wide_dynamic = p.wide_dynamic;
    out->wd_gain = p.wd_gain;
    return 0;
}

extern "C" int image_backlight_load_cfg(uint32_t type, ImageBacklightCfg *out)
{
    Para p;
    if (!load(__func__, type, out, T3("backlight"), p))
        return -1;
    out->backlight = p.backlight;
    // The gain counts in mode 2 alone. With backlight 1 and a stored wd_gain of 50 the caller gets
    // 0, so a leftover gain does not travel further.
    out->wd_gain = p.backlight == 2 ? p.wd_gain : 0;
    return 0;
}

extern "C" int image_exposure_load_cfg(uint32_t type, ImageExposureCfg *out)
{
    Para p;
    if (!load(__func__, type, out, T3("exposure"), p))
        return -1;
    out->exp_type = p.exp_type;
    out->exp_gain = p.exp_gain;
    // The length is that of the destination, which must not exceed the 21 bytes of Para's text, or
    // the copy reads past its end.
    std::memcpy(out->shutter, p.shutter, sizeof out->shutter);
    // The low byte is kept and read as signed: -3 is masked to 253 and becomes -3 again, while 200
    // would come out as -56. Stored levels therefore have to lie within -128 to 127.
    out->exp_level = static_cast<int8_t>(p.exp_level & 0xff);
    return 0;
}

extern "C" int image_white_balance_load_cfg(uint32_t type, ImageWbCfg *out)
{
    Para p;
    if (!load(__func__, type, out, T3("white_balance"), p))
        return -1;
    out->wb_type = p.wb_type;
    out->red_gain = p.wb_type == 6 ? p.wb_R_gain : 0;
    out->blue_gain = p.wb_type == 6 ? p.wb_B_gain : 0;
    // Mode 7 works on a rectangle. Types 2 and 3 have no region list, so they succeed with the
    // rectangle as the caller left it; clear the record before the call. When the region read
    // fails, wb_type and the gains are already written, so out must not be used after -1.
    if (p.wb_type == 7) {
        if (!load_region(type, "white_balance", out)) {
            LIB_LOG(3, "[CAMERA]read image common error when load white_balance region_info cfg.");
            return -1;
        }
    }
    return 0;
}

extern "C" int image_area_compensation_load_cfg(uint32_t type, ImageAreaCompCfg *out)
{
    Para p;
    if (!load(__func__, type, out, T3("area_compensation"), p))
        return -1;
    out->area_compensation = p.area_compensation;
    // Mode 6 is the one with a rectangle. As with white balance, a failed region read returns -1
    // after the mode has been written.
    if (p.area_compensation == 6) {
        if (!load_region(type, "area_compensation", out)) {
            LIB_LOG(3, "[CAMERA]read image common error when load area_compensation region_info cfg.");
            return -1;
        }
    }
    return 0;
}

extern "C" int image_smartir_load_cfg(uint32_t type, ImageSmartIrCfg *out)
{
    Texts t = T3("smartir");
    // The null test stands apart from read_type() because the switch read comes between them; if
    // that fails, the type's section is not touched.
    if (!out) {
        LIB_LOG(3, "%s", t.param);
        return -1;
    }
    ImageSwitch sw;
    if (!read_section(IMAGE_SWITCH_PATH, &sw, sizeof sw)) {
        LIB_LOG(3, "[CAMERA]ds read error");
        return -1;
    }
    Para p;
    if (!read_type(__func__, type, t, p))
        return -1;
    out->smartir = p.smartir;
    out->level = p.smartir == 2 ? p.smartir_level : 0;
    // With independent scene parameters, mode 4 is reported as 3. The level needs no second look:
    // it was chosen from the stored mode, so it is already 0 for 4.
    if (image_cap_or_zero()->scene_para_independent && out->smartir == 4)
        out->smartir = 3;
    return 0;
}

extern "C" int image_wl_load_smart_wtl_cfg(uint32_t type, ImageSmartWtlCfg *out)
{
    // The last three texts are equal, so the line number in the log, not the wording, tells a
    // failed read from a wrong type.
    Texts t{"[CAMERA]param error when load smart wtl config", "[CAMERA]ds read error", "[CAMERA]ds read error",
            "[CAMERA]ds read error"};
    if (!out) {
        LIB_LOG(3, "%s", t.param);
        return -1;
    }
    ImageSwitch sw;
    if (!read_section(IMAGE_SWITCH_PATH, &sw, sizeof sw)) {
        LIB_LOG(3, "[CAMERA]ds read error");
        return -1;
    }
    Para p;
    if (!read_type(__func__, type, t, p))
        return -1;
    out->smartwtl = p.smartwtl;
    out->smartwtl_digital_level = p.smartwtl_digital_level;
    // With independent scene parameters, mode 1 is reported as 0, but the digital level stays as
    // stored, so look at smartwtl before using the level.
    if (image_cap_or_zero()->scene_para_independent && out->smartwtl == 1)
        out->smartwtl = 0;
    return 0;
}

namespace {

// One body for both lamp types, logging with the caller's tag.
int lamp_type(uint32_t type, const ImageLampTypeTexts *tx, bool wtl, const char *func)
{
    // A null tx and a tx with a null tag both get the default tag, whereas the log module and
    // submodule are taken from a non-null tx as they stand.
    const char *tag = tx && tx->tag ? tx->tag : "[CAMERA]";
    int mod = tx ? tx->log_module : LIBIMAGE_LOG_MODULE;
    int sub = tx ? tx->log_submodule : LIBIMAGE_LOG_SUBMODULE;
    int v;
    if (type < 2) {
        ImageCommonPara p;
        if (!read_section(image_type_section_path(type), &p, sizeof p)) {
            msg_debug(mod, sub, 3, func, __LINE__, "%sread image common error when load inf type.", tag);
            return 4;
        }
        v = static_cast<int>(wtl ? p.wtl_type : p.inf_type);
    } else if (type < IMAGE_TYPE_COUNT) {
        ImageScenePara p;
        if (!read_section(image_type_section_path(type), &p, sizeof p)) {
            msg_debug(mod, sub, 3, func, __LINE__, "%sread image day error when load luma cfg.", tag);
            // The failures do not share one code: a failed scene read gives -1, a failed common
            // read or a wrong type gives 4. Testing for a negative result alone does not catch
            // them all.
            return -1;
        }
        v = static_cast<int>(wtl ? p.wtl_type : p.inf_type);
    } else {
        msg_debug(mod, sub, 3, func, __LINE__, "%swrong image type when load inf type.", tag);
        return 4;
    }
    if (wtl)
        msg_debug(mod, sub, 1, func, __LINE__, "%swtl_type: %d", tag, v);
    return v;
}

} // namespace

extern "C" int image_get_inf_type(uint32_t type, const ImageLampTypeTexts *texts)
{
    // The fixed name makes the log show the same function whichever of the two entry points was
    // called.
    return lamp_type(type, texts, false, "get_inf_type");
}

extern "C" int image_get_wtl_type(uint32_t type, const ImageLampTypeTexts *texts)
{
    return lamp_type(type, texts, true, "get_wtl_type");
}

extern "C" int get_inf_type(uint32_t type) { return image_get_inf_type(type, nullptr); }
extern "C" int get_wtl_type(uint32_t type) { return image_get_wtl_type(type, nullptr); }
