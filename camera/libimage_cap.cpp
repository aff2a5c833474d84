// Capability records: `ImageCap` from the module list and the image
// capability model (built once, kept for the life of the process) and
// `ImageStyleCap` from the style capability model (read at every call).
// Names outside the accepted lists fail the load.
#include <cstring>

#include "camera/image_models.h"
#include "camera/libimage_internal.h"
#include "core/datastore/ds.h"
#include "core/models/models.h"

using namespace libimage;

namespace {

// Turns text sections of the data store into two static records. A capability load starts from the
// module spec, walks its image list and hands each recognised entry to a loader, which reads a
// section of its own and adds bits to a working copy; the shared record is replaced only after the
// whole walk has succeeded. The style record is updated in place instead. One mutex covers
// loading, lookup and reset, and callers get pointers to the static records, not copies.
ImageCap g_cap;
ImageStyleCap g_style;
const ImageCap k_zero_cap = {};
std::mutex g_cap_mu;   // loads come from the event loop and the timer thread

// Only the exact text "1" counts as yes; "0", "true" or "11" all mean no.
bool yes(const char *t) { return std::strcmp(t, "1") == 0; }

// N is deduced from the array reference, so passing a plain pointer does not compile. The last
// byte is given up: a text that fills its field loses its final character, and a two-byte flag
// keeps one.
template <size_t N>
void terminate(char (&t)[N])
{
    t[N - 1] = '\0';
}

// Succeeds only when `ds_read` returns exactly the record size, so a short read is refused like an
// error and no loader works on half a section.
bool read_cap(const char *path, void *buf, uint32_t size)
{
    std::memset(buf, 0, size);
    if (ds_read(path, buf, size) != static_cast<int>(size)) {
        LIB_LOG(3, "[CAMERA]ds read path [%s] error.", path);
        return false;
    }
    return true;
}

// Fills the lamp types first and the night-vision modes second, because the default modes are
// derived from the lamps. Empty entries are skipped, while one unknown name fails the whole load;
// bits set before that point go away with the caller's working copy.
bool load_supplement_lamp(ImageCap &cap)
{
    LIB_LOG(1, "[CAMERA]supplement_lamp is supported.");
    ImageCapSupplementLamp sl;
    if (!read_cap("/image_capability/supplement_lamp", &sl, sizeof sl)) {
        LIB_LOG(3, "[CAMERA]load_supplement_lamp failed.");
        return false;
    }
    for (auto &t : sl.supplement_lamp_type) {
        terminate(t);
        if (!t[0])
            continue;
        if (std::strcmp(t, "infrared_lamp") == 0) {
            cap.lamp_types |= IMAGE_LAMP_IR;
            LIB_LOG(1, "[CAMERA]infrared_lamp is supported.");
        } else if (std::strcmp(t, "white_lamp") == 0) {
            cap.lamp_types |= IMAGE_LAMP_WL;
            LIB_LOG(1, "[CAMERA]white_lamp is supported.");
        } else {
            LIB_LOG(3, "[CAMERA]find illegal supplement lamp type: [%s].", t);
            return false;
        }
    }
    // This case is logged without failing: if the section still names a mode, the load goes on and
    // `load` later falls back to infrared alone. With no mode either, the default below returns
    // false.
    if (!(cap.lamp_types & (IMAGE_LAMP_IR | IMAGE_LAMP_WL)))
        LIB_LOG(3, "[CAMERA]supplement_lamp exist in image_list, but no legal supplement_lamp_type is supported.");
    // The index is the bit number in `night_vision_modes`, so the order must not change:
    // "wtl_night_vision" at index 2 sets 1 << 2 = 0x04.
    static const char *const k_modes[5] = {"inf_night_vision", "md_night_vision", "wtl_night_vision",
                                           "dbl_night_vision", "shed_night_vision"};
    uint8_t modes = 0;
    for (auto &t : sl.night_vision_mode_range) {
        terminate(t);
        if (!t[0])
            continue;
        bool known = false;
        for (int i = 0; i < 5; i++)
            if (std::strcmp(t, k_modes[i]) == 0) {
                modes |= static_cast<uint8_t>(1u << i);
                LIB_LOG(1, "[CAMERA]%s is supported.", k_modes[i]);
                known = true;
            }
        // "auto" is legal but sets no bit, so a list holding only "auto" leaves `modes` at 0 and
        // gets the defaults below.
        if (!known && std::strcmp(t, "auto") == 0) {
            LIB_LOG(1, "[CAMERA]auto is supported.");
            known = true;
        }
        if (!known) {
            LIB_LOG(3, "[CAMERA]find illegal night vision mode: [%s].", t);
            return false;
        }
    }
    // Defaults apply only when neither this list nor an earlier load supplied a mode. Both lamps
    // give 0x1f, the five modes of the table; infrared alone gives 0x01 ("inf_night_vision") and
    // white alone 0x04 ("wtl_night_vision").
    if (modes == 0 && !(cap.night_vision_modes)) {
        uint8_t lamps = cap.lamp_types & (IMAGE_LAMP_IR | IMAGE_LAMP_WL);
        if (lamps == (IMAGE_LAMP_IR | IMAGE_LAMP_WL))
            modes = 0x1f;
        else if (lamps == IMAGE_LAMP_IR)
            modes = 0x01;
        else if (lamps == IMAGE_LAMP_WL)
            modes = 0x04;
        else {
            LIB_LOG(3, "[CAMERA]ir and wl is neither supported, error.");
            return false;
        }
    }
    cap.night_vision_modes |= modes;
    LIB_LOG(1, "[CAMERA]support lamp type is [%d], nvm is [%d]", cap.lamp_types, cap.night_vision_modes);
    return true;
}

// The digital-level flag is a hard requirement rather than a stored capability: when it is not
// "1", the whole capability load fails, even if the smart white lamp itself is supported.
bool load_smart_wtl(ImageCap &cap)
{
    LIB_LOG(1, "[CAMERA]smart lamp is supported.");
    ImageCapSmartWhiteLamp s;
    if (!read_cap("/image_capability/smart_white_lamp", &s, sizeof s)) {
        LIB_LOG(3, "[CAMERA]load_smart_wtl failed");
        return false;
    }
    terminate(s.smart_white_lamp_supported);
    terminate(s.smartwtl_digital_level_supported);
    if (yes(s.smart_white_lamp_supported))
        cap.smart_white_lamp_supported = 1;
    LIB_LOG(1, "[CAMERA]smart_white_lamp_supported = %d", cap.smart_white_lamp_supported);
    int digital = yes(s.smartwtl_digital_level_supported) ? 1 : 0;
    LIB_LOG(1, "[CAMERA]smartwtl_digital_level_supported = %d", digital);
    if (!digital) {
        LIB_LOG(3, "[CAMERA]/******  ORVA platform must support smartwtl_digital_level_supported now   ******/");
        LIB_LOG(3, "[CAMERA]/****** please add smartwtl_digital_level_supported in ur image_capability  ******/");
        LIB_LOG(3, "[CAMERA]load_smart_wtl failed");
        return false;
    }
    return true;
}

// Reads a two-byte section, one digit and its terminator. The flag is only ever raised here: a "0"
// leaves it as it was, so on a reload the value from the earlier record stays.
bool load_flag(const char *path, const char *what, const char *fail, uint8_t &flag)
{
    char v[2] = {0, 0};
    if (!read_cap(path, v, sizeof v)) {
        LIB_LOG(3, "%s", fail);
        return false;
    }
    terminate(v);
    if (yes(v))
        flag = 1;
    LIB_LOG(1, "[CAMERA]%s = %d", what, flag);
    return true;
}

bool load_image_scene_mode(ImageCap &cap)
{
    LIB_LOG(1, "[CAMERA]image_scene_mode is supported.");
    ImageCapSceneMode sm;
    if (!read_cap("/image_capability/image_scene_mode", &sm, sizeof sm)) {
        LIB_LOG(3, "[CAMERA]load_image_scene_mode failed");
        return false;
    }
    terminate(sm.scene_para_independent);
    // Without independent scene parameters the ranges are not looked at; `load` then gives each
    // scene set bit 0, the normal scene.
    if (!yes(sm.scene_para_independent)) {
        cap.scene_para_independent = 0;
        return true;
    }
    cap.scene_para_independent = 1;
    static const char *const k_scenes[5] = {"normal", "back_light", "portrait", "clear_licence", "square"};
    static const char *const k_sets[5] = {"common", "shedday", "shednight", "autoday", "autonight"};
    // `set` indexes the names, these ranges and `cap.scene_sets` alike, so the three must keep the
    // order of the IMAGE_SCENE_SET_* values.
    char (*ranges[5])[16] = {sm.common_scene_range, sm.shedday_scene_range, sm.shednight_scene_range,
                             sm.autoday_scene_range, sm.autonight_scene_range};
    for (int set = 0; set < 5; set++) {
        // Day sets and the common set know the first two scenes only.
        int allowed = set == IMAGE_SCENE_SET_SHEDNIGHT || set == IMAGE_SCENE_SET_AUTONIGHT ? 5 : 2;
        for (int e = 0; e < 5; e++) {
            char *t = ranges[set][e];
            t[15] = '\0';
            if (!t[0])
                continue;
            int found = -1;
            // Searching only the first `allowed` names makes a known scene illegal in the wrong
            // set: "portrait" has index 2, so it is found for shednight (limit 5) but fails the
            // load for autoday (limit 2).
            for (int k = 0; k < allowed; k++)
                if (std::strcmp(t, k_scenes[k]) == 0)
                    found = k;
            if (found < 0) {
                LIB_LOG(3, "[CAMERA]find illegal scene type: [%s] in %s.", t, k_sets[set]);
                LIB_LOG(3, "[CAMERA]load_image_scene_mode failed");
                return false;
            }
            // A range with "normal" and "back_light" gives 0x01 | 0x02 = 0x03; a name listed twice
            // changes nothing.
            cap.scene_sets[set] |= static_cast<uint8_t>(1u << found);
            LIB_LOG(1, "[CAMERA]%s %s scene is supported.", k_sets[set], k_scenes[found]);
        }
    }
    return true;
}

bool load_new_version_image(ImageCap &cap)
{
    LIB_LOG(1, "[CAMERA]image use new version capability.");
    ImageCapCapability c;
    if (!read_cap("/image_capability/capability", &c, sizeof c)) {
        LIB_LOG(3, "[CAMERA]load_new_version_image failed");
        return false;
    }
    terminate(c.stitch);
    if (yes(c.stitch)) {
        LIB_LOG(1, "[CAMERA]stitch is supported.");
        ImageCapStitch st;
        // Unlike the capability section above, an unreadable stitch section is only logged: the
        // load continues and `best_view_distance_control` keeps its value.
        if (!read_cap("/image_capability/stitch", &st, sizeof st)) {
            LIB_LOG(3, "[CAMERA]load_stitch failed");
        } else {
            terminate(st.best_view_distance_control);
            if (yes(st.best_view_distance_control))
                cap.best_view_distance_control = 1;
            LIB_LOG(1, "[CAMERA]best_view_distance_control = %d", cap.best_view_distance_control);
        }
    }
    return true;
}

// Builds on top of `cap` (bits are only added); false on the first failure.
bool load(ImageCap &cap)
{
    FunctionModuleSpec spec;
    if (!read_cap(FUNCTION_MODULE_SPEC_PATH, &spec, sizeof spec))
        return false;
    terminate(spec.image_capability);
    int image_capability = yes(spec.image_capability) ? 1 : 0;
    LIB_LOG(1, "[CAMERA]image_capability = %d", image_capability);
    // The missing flag only produces a log line; the lists below are processed either way.
    if (!image_capability)
        LIB_LOG(1, "[CAMERA]/******  ORVA platform support image_capability now, please add image_capability in ur "
                   "module_spec  ******/");
    // Entries run in list order. A name without a branch here leaves `ok` true and is passed over,
    // while the first loader that fails ends the load.
    for (auto &e : spec.image_list) {
        terminate(e);
        bool ok = true;
        if (std::strcmp(e, "supplement_lamp") == 0)
            ok = load_supplement_lamp(cap);
        else if (std::strcmp(e, "smart_white_lamp") == 0)
            ok = load_smart_wtl(cap);
        else if (std::strcmp(e, "high_light_compensation") == 0) {
            LIB_LOG(1, "[CAMERA]high light compensation is supported.");
            ok = load_flag("/image_capability/high_light_compensation", "high_light_compensation_supported",
                           "[CAMERA]load_high_light_compensation failed", cap.high_light_compensation_supported);
        } else if (std::strcmp(e, "dehaze") == 0) {
            LIB_LOG(1, "[CAMERA]dehaze is supported.");
            ok = load_flag("/image_capability/dehaze", "dehaze_supported", "[CAMERA]load_dehaze failed",
                           cap.dehaze_supported);
        } else if (std::strcmp(e, "image_scene_mode") == 0)
            ok = load_image_scene_mode(cap);
        if (!ok)
            return false;
    }
    for (auto &e : spec.new_version_capability_list) {
        terminate(e);
        if (std::strcmp(e, "image") == 0 && !load_new_version_image(cap))
            return false;
    }
    // Has to follow the list loop, since "image_scene_mode" may stand anywhere in the list or be
    // absent.
    if (!cap.scene_para_independent)
        for (uint8_t &s : cap.scene_sets)
            s |= 0x01;
    // Assigns instead of adding bits, so modes that were named without a legal lamp are replaced
    // by mode 0 alone.
    if (!(cap.lamp_types & (IMAGE_LAMP_IR | IMAGE_LAMP_WL))) {
        LIB_LOG(1, "[CAMERA]smart lamp is not supported, support ir supplement lamp only.");
        cap.lamp_types = IMAGE_LAMP_IR;
        cap.night_vision_modes = 0x01;
    }
    // The array is taken by reference so that `terminate` still knows its size; anything but "1"
    // leaves `out` unchanged.
    auto flag = [](char (&t)[2], uint8_t &out, const char *name) {
        terminate(t);
        if (yes(t))
            out = 1;
        LIB_LOG(1, "[CAMERA]%s = %d", name, out);
    };
    flag(spec.backlight_coexistence, cap.backlight_coexistence, "backlight_coexistance");
    flag(spec.daynight_subdivision, cap.daynight_subdivision, "daynight_subdivision");
    flag(spec.wide_range_inf_sensitivity, cap.wide_range_inf_sensitivity, "wide_range_inf_sensitivity");
    flag(spec.custom_area_compensation, cap.custom_area_compensation, "custom_area_compensation");
    flag(spec.custom_white_balance, cap.custom_white_balance, "custom_white_balance");
    flag(spec.smart_ir_exposure_control, cap.smart_ir_exposure_control, "smart_ir_exposure_control");
    terminate(spec.license_plate_recognition);
    if (yes(spec.license_plate_recognition))
        cap.license_plate_recognition = 1;
    LIB_LOG(1, "[CAMERA]license_plate_recognition = %d", cap.license_plate_recognition);
    // Set as the last step, so only a completely built copy carries the mark that lets later calls
    // skip the data store.
    cap.loaded = 1;
    return true;
}

} // namespace

// Returns null when a load fails, even if an older record exists; that record is still served to
// the next call with `reload` 0. The pointer leads to `g_cap` itself, so a later reload also
// changes what earlier callers see through it.
extern "C" const ImageCap *_image_get_mpp_cap(uint32_t reload)
{
    std::lock_guard<std::mutex> l(g_cap_mu);
    if (g_cap.loaded && reload == 0)
        return &g_cap;
    // A failed load keeps what an earlier one built.
    ImageCap next = g_cap;
    if (!load(next))
        return nullptr;
    g_cap = next;
    return &g_cap;
}

// Never returns null, so callers may dereference the result directly. A failed load leaves
// `loaded` at 0, which means the next call tries again and a late data store is picked up.
extern "C" const ImageCap *image_cap_or_zero(void)
{
    const ImageCap *c = _image_get_mpp_cap(0);
    return c ? c : &k_zero_cap;
}

extern "C" const ImageStyleCap *_image_get_style_cap(void)
{
    std::lock_guard<std::mutex> l(g_cap_mu);
    FunctionModuleSpec spec;
    if (!read_cap(FUNCTION_MODULE_SPEC_PATH, &spec, sizeof spec))
        return nullptr;
    terminate(spec.image_style_capability);
    // Without the style capability the record is returned as it stands: all zero unless an earlier
    // call filled it.
    if (!yes(spec.image_style_capability))
        return &g_style;
    ImageStyleCapSection s;
    if (!read_cap("/image_style_capability/image", &s, sizeof s)) {
        LIB_LOG(3, "[CAMERA]load_image_style failed");
        return nullptr;
    }
    terminate(s.luma_support);
    terminate(s.image_style_support);
    // Luma support is taken before the style check, so it is reported even for a board without
    // picture styles.
    if (yes(s.luma_support))
        g_style.luma_support = 1;
    if (!yes(s.image_style_support)) {
        g_style.style_support = 0;
        return &g_style;
    }
    g_style.style_support = 1;
    // The index is the bit in `style_set`. The second table serves the log only and differs in its
    // first word, "normal" for "original".
    static const char *const k_styles[5] = {"original", "soft", "vibrant", "warm", "cool"};
    static const char *const k_texts[5] = {"normal", "soft", "vibrant", "warm", "cool"};
    for (auto &t : s.image_style_range) {
        t[15] = '\0';
        if (!t[0])
            continue;
        int found = -1;
        for (int i = 0; i < 5; i++)
            if (std::strcmp(t, k_styles[i]) == 0)
                found = i;
        if (found < 0) {
            LIB_LOG(3, "[CAMERA]find illegal image style: [%s].", t);
            LIB_LOG(3, "[CAMERA]load_image_style failed");
            return nullptr;
        }
        g_style.style_set |= static_cast<uint8_t>(1u << found);
        LIB_LOG(1, "[CAMERA]common %s style is supported.", k_texts[found]);
    }
    return &g_style;
}

// Pointers handed out earlier stay valid, but they read zeros until the next load fills the
// records again.
extern "C" void libimage_cap_reset(void)
{
    std::lock_guard<std::mutex> l(g_cap_mu);
    g_cap = ImageCap{};
    g_style = ImageStyleCap{};
}
