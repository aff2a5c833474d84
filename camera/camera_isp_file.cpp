// ISP tuning files: the choice of the command file for a day/night or lamp
// change, the wait until the ISP can take it, its load and the anti-flicker
// that follows; and the per-lens variants that replace the standard files.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "camera/camera_shared_models.h"
#include "camera/camera_isp_internal.h"
#include "camera/image_models.h"
#include "core/models/models.h"
#include "platform/orva_root.h"

using namespace camisp;

namespace {

// Turns a change of night or lamp state into one tuning file and loads it into the ISP.
// image_load_ispcmd_bin_file asks image_isp_file_choice, records the new state for the next
// choice, polls the ISP and then loads; the reload entry feeds it the state held in the shared
// words. Separately, isp_lens_substitute puts a symlink to a lens's own file in place of a
// standard one, so a later load by the standard path gets the variant.
#define CFG "/tmp/base-files/cfg/"

struct VariantFiles {
    const char *day, *night, *wl_night;
};

// The row number is isp_variant, so the order of the rows is fixed; rows 2 and 3 share the day
// file of row 0.
const VariantFiles k_files[5] = {
    {CFG "isp_day.bin", CFG "isp_night.bin", CFG "isp_night_wl.bin"},
    {CFG "hdr_day.bin", CFG "hdr_night.bin", CFG "hdr_night_wl.bin"},
    {CFG "isp_day.bin", CFG "man_night.bin", CFG "man_night_wl.bin"},
    {CFG "isp_day.bin", CFG "isp_night.bin", CFG "clp_night_wl.bin"},
    {CFG "square_day.bin", CFG "square_night.bin", CFG "square_night_wl.bin"},
};
const char *const k_factory_day = CFG "isp_default_day.bin";
// Only tested for existence here; the file that gets loaded is k_factory_day.
const char *const k_factory_cali = CFG "isp_default_cali_day.data";
constexpr size_t kMaxPath = 127;

bool exists(const char *device_path)
{
    return access(orva_path(std::string(device_path)).c_str(), F_OK) == 0;
}

// Factory mode with both factory files present.
bool factory_files()
{
    ZtManageFactoryMode fm;
    return read_section(ZT_MANAGE_FACTORY_MODE_PATH, &fm, sizeof fm) && fm.enabled && exists(k_factory_day) &&
           exists(k_factory_cali);
}

uint32_t light_freq_mode()
{
    ImageCommon c;
    if (!read_section("/image/common", &c, sizeof c)) {
        CAM_LOG(3, "[CAMERA]load common mode failed");
        return 1;   // "auto"
    }
    return c.light_freq_mode;
}

} // namespace

// Null means that no load is due. Night comes before the lamp: night 1 with wl 1 gives the night
// file. Callers pass -1 for the input they do not change.
extern "C" const char *image_isp_file_choice(int32_t night, int32_t wl, uint32_t variant, int32_t last_night,
                                             int32_t last_wl, int factory)
{
    // A variant the table does not have uses the standard files.
    const VariantFiles &f = k_files[variant < 5 ? variant : 0];
    if (night == 1)
        return f.night;
    if (wl == 1)
        return f.wl_night;
    // Lamp off (night -1, wl 0) gives the day file only if the last night was 0 and the last lamp
    // state was not 2. Infrared off (night 0, wl -1) gives it unless the last lamp state was 1,
    // which keeps the white-lamp file in place.
    bool day = (last_night == 0 && wl == 0 && last_wl != 2) || (last_wl != 1 && night == 0);
    if (!day)
        return nullptr;
    return factory ? k_factory_day : f.day;
}

extern "C" int image_load_ispcmd_bin_file(int32_t night, int32_t wl)
{
    State &st = state();
    const char *file = image_isp_file_choice(night, wl, st.isp_variant.load(), st.last_night.load(),
                                             st.last_wl.load(), 0);
    // The choice was asked with factory 0, so the factory files are looked up only when a day file
    // is due.
    if (file && night != 1 && wl != 1 && factory_files()) {
        file = k_factory_day;
        CAM_LOG(3, "[CAMERA]======== Load isp_config: isp_default_day.bin=============");
    }
    // Recorded after the choice, which needs the old values, and before the load, so it also
    // happens when no file is due. A -1 leaves the old value.
    if (night == 0 || night == 1)
        st.last_night = night;
    if (wl == 0 || wl == 1 || wl == 2)
        st.last_wl = wl;
    if (!file)
        return 0;

    // Up to 20 polls 200 ms apart, about 4 seconds; after the last one the load is tried anyway.
    for (int left = 20; left >= 1; left--) {
        mi_isp_iq_init_status_t init{};
        mi_isp_algo_status_t algo{};
        MI_ISP_IQ_GetParaInitStatus(0, &init);
        CUS3A_GetAlgoStatus(0, &algo);
        if (init.flag == 1 && algo.ae == 1)
            break;
        CAM_LOG(3, "[CAMERA]isp initing, init_stat.stParaAPI.bFlag:%d, algo_stat->Ae:%d, retry:%d", (int)init.flag,
                (int)algo.ae, left);
        sleep_ms(200);
    }
    char path[kMaxPath + 1];
    snprintf(path, sizeof path, "%s", file);
    int r = MI_ISP_API_CmdLoadBinFile(0, path, 0);
    if (r) {
        CAM_LOG(3, "[CAMERA]MI_ISP_API_CmdLoadBinFile error = %d.", r);
        return -1;
    }
    camera_image_flicker_set(light_freq_mode());
    CAM_LOG(1, "[CAMERA]-----------------Load isp bin File[%s] Key[%d] Success.", path, 0);
    sleep_ms(30);
    return 0;
}

extern "C" int camera_image_default_isp_para_reload(void)
{
    DnBasicParams dn;
    if (!read_section(DN_PARAMS_BASIC_PATH, &dn, sizeof dn)) {
        CAM_LOG(2, "[CAMERA]read DN_PARAMS_CONFIG failed");
        return -1;
    }
    int32_t night = camera_image_is_ir_night();
    // Comparing three characters takes in the terminator, so exactly "IR" matches but "IRC" does
    // not. On a match wl is -1 and the recorded lamp state stays.
    int32_t wl = strncmp(dn.dn_switch_version, "IR", 3) == 0 ? -1 : (int32_t)state().wl_night.load();
    if (image_load_ispcmd_bin_file(night, wl) != 0) {
        CAM_LOG(2, "[CAMERA]MI_ISP_API_CmdLoadBinFile.");
        return -1;
    }
    return 0;
}

// Returns 0 with the path, 1 when the name has no extension, -1 on bad input or a path over 127
// characters. "/tmp/base-files/cfg/isp_day.bin" with lens "L1" gives
// "/config/isp_extra/isp_day_L1.bin".
extern "C" int isp_lens_file_path(const char *path, const char *lens, char *out, size_t size)
{
    if (!path || !lens || !out || size == 0)
        return -1;
    // A lens name is one file-name part: it may not lead out of the folder.
    if (!lens[0] || strchr(lens, '/') || strcmp(lens, ".") == 0 || strcmp(lens, "..") == 0)
        return -1;
    const char *name = strrchr(path, '/');
    name = name ? name + 1 : path;
    const char *dot = strrchr(name, '.');
    if (!dot)
        return 1;
    int n = snprintf(out, size, "/config/isp_extra/%.*s_%s%s", (int)(dot - name), name, lens, dot);
    if (n < 0 || (size_t)n > kMaxPath || (size_t)n >= size) {
        out[0] = 0;
        return -1;
    }
    return 0;
}

// The texts are the caller's own formats with one %s.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
extern "C" int isp_lens_substitute(const char *path, const char *lens, const IspLensTexts *texts, int log_module,
                                   int log_submodule)
{
    char built[kMaxPath + 1];
    int b = isp_lens_file_path(path, lens, built, sizeof built);
    // No extension, a name too long or one that is not a file name: the
    // standard file stays.
    if (b != 0)
        return 0;
    // Tested before the unlink, so a lens without its own file leaves the standard one untouched.
    std::string target = orva_path(std::string(built));
    if (access(target.c_str(), R_OK) != 0)
        return 0;
    std::string link = orva_path(std::string(path));
    // symlink does not overwrite an existing name, so the old entry goes first. On a repeated run
    // path is itself a link, and unlink removes the link, not its target.
    if (unlink(link.c_str()) != 0) {
        if (texts && texts->unlink_failed)
            msg_debug(log_module, log_submodule, 3, __func__, __LINE__, texts->unlink_failed, path);
        return -1;
    }
    if (symlink(target.c_str(), link.c_str()) != 0) {
        if (texts && texts->symlink_failed)
            msg_debug(log_module, log_submodule, 3, __func__, __LINE__, texts->symlink_failed, built);
        return -1;
    }
    if (texts && texts->replaced)
        msg_debug(log_module, log_submodule, 2, __func__, __LINE__, texts->replaced, path);
    return 0;
}
#pragma GCC diagnostic pop

extern "C" int isp_file_proc_for_Multiple_lens(const char *path, const char *lens)
{
    static const IspLensTexts k_texts = {"[CAMERA]unlink %s failed\n", "[CAMERA]symlink %s failed\n",
                                         "[CAMERA]%s is replaced\n"};
    return isp_lens_substitute(path, lens, &k_texts, LOG_SDK_CAMERA, LOG_SUBMOD_NONE);
}
