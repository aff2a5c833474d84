// The encoder parameter and audio profile models (see isp_config.h).
#include "camera/isp_config.h"

#include <cstdio>
#include <cstdlib>

#include "camera/image_profile.h"
#include "core/models/model_desc.h"

namespace {

// Describes two static models to the data store and registers them. A model is a tree of constants
// linked by pointers, from module to table, section, segment and option, where an option ties a
// field name to its byte offset in a packed struct. Because a level points at the one below it,
// the definitions run from the options upwards. The two extern "C" functions hand the finished
// module descriptors to the store, and a refused registration ends the process.
#define SEG_RO(n, S, o) MD_SEG(n, DS_LIMIT_RO, DS_ACCESS_ROOT, S, o)
// Takes the section name and the segment array from one argument, so the two cannot drift apart.
// The matching k_seg_ array must already be defined, and the 1 agrees with its single element.
#define SEC(n) {#n, 1, k_seg_##n}

// ---- isp_config

const ds_option_desc k_basic_venc_opts[] = {MD_U32(VencBasicParams, super_frame_limit, 0)};
// The last argument is the byte offset in the packed struct. Nine four-byte fields run from 0 to
// 32, and 32 + 4 gives the 36 bytes asserted in the header, so a field added in the middle moves
// the later offsets too.
const ds_option_desc k_cbr_opts[] = {
    MD_U32(VencCbrParams, au32ThrdI, 0),     MD_U32(VencCbrParams, au32ThrdP, 4),
    MD_U32(VencCbrParams, u32RowQpDelta, 8), MD_U32(VencCbrParams, u32MaxQp, 12),
    MD_U32(VencCbrParams, u32MinQp, 16),     MD_I32(VencCbrParams, s32IPQPDelta, 20),
    MD_U32(VencCbrParams, u32MaxIQp, 24),    MD_U32(VencCbrParams, u32MinIQp, 28),
    MD_U32(VencCbrParams, u32MaxIPProp, 32),
};
// Not interchangeable with the CBR list: s32ChangePos takes offset 24, which pushes u32MaxIQp from
// 24 to 28 and the fields after it by the same four bytes.
const ds_option_desc k_vbr_opts[] = {
    MD_U32(VencVbrParams, au32ThrdI, 0),     MD_U32(VencVbrParams, au32ThrdP, 4),
    MD_U32(VencVbrParams, u32RowQpDelta, 8), MD_U32(VencVbrParams, u32MaxQp, 12),
    MD_U32(VencVbrParams, u32MinQp, 16),     MD_I32(VencVbrParams, s32IPQPDelta, 20),
    MD_I32(VencVbrParams, s32ChangePos, 24), MD_U32(VencVbrParams, u32MaxIQp, 28),
    MD_U32(VencVbrParams, u32MinIQp, 32),    MD_U32(VencVbrParams, u32MaxIPProp, 36),
};
// A minor-stream section carries the segment of its main-stream twin.
#define CBR(n) const ds_segment_desc k_seg_##n[] = {SEG_RO(#n, VencCbrParams, k_cbr_opts)}
// Also used for the avbr sets, which therefore share the VBR layout and option list. A change to
// k_vbr_opts reaches both families.
#define VBR(n) const ds_segment_desc k_seg_##n[] = {SEG_RO(#n, VencVbrParams, k_vbr_opts)}
const ds_segment_desc k_seg_basic_venc_params[] = {SEG_RO("basic_venc_params", VencBasicParams, k_basic_venc_opts)};
CBR(venc_params_cbr_h264);
CBR(venc_params_cbr_h265);
VBR(venc_params_vbr_h264_low);
VBR(venc_params_vbr_h264_mid);
VBR(venc_params_vbr_h264_high);
VBR(venc_params_vbr_h265_low);
VBR(venc_params_vbr_h265_mid);
VBR(venc_params_vbr_h265_high);
VBR(venc_params_avbr_h264_low);
VBR(venc_params_avbr_h264_mid);
VBR(venc_params_avbr_h264_high);
VBR(venc_params_avbr_h265_low);
VBR(venc_params_avbr_h265_mid);
VBR(venc_params_avbr_h265_high);
#undef CBR
#undef VBR
// Adjacent string literals join, so SUB(venc_params_cbr_h264) yields the section
// "sub_venc_params_cbr_h264" while still pointing at k_seg_venc_params_cbr_h264, whose own name
// has no prefix.
#define SUB(n) {"sub_" #n, 1, k_seg_##n}
// The basic and avbr sections have no "sub_" twin, so a lookup built by adding the prefix works
// for the cbr and vbr sets only.
const ds_section_desc k_isp_secs[] = {
    SEC(basic_venc_params),
    SEC(venc_params_cbr_h264),
    SEC(venc_params_cbr_h265),
    SEC(venc_params_vbr_h264_low),
    SEC(venc_params_vbr_h264_mid),
    SEC(venc_params_vbr_h264_high),
    SEC(venc_params_vbr_h265_low),
    SEC(venc_params_vbr_h265_mid),
    SEC(venc_params_vbr_h265_high),
    SEC(venc_params_avbr_h264_low),
    SEC(venc_params_avbr_h264_mid),
    SEC(venc_params_avbr_h264_high),
    SEC(venc_params_avbr_h265_low),
    SEC(venc_params_avbr_h265_mid),
    SEC(venc_params_avbr_h265_high),
    SUB(venc_params_cbr_h264),
    SUB(venc_params_cbr_h265),
    SUB(venc_params_vbr_h264_low),
    SUB(venc_params_vbr_h264_mid),
    SUB(venc_params_vbr_h264_high),
    SUB(venc_params_vbr_h265_low),
    SUB(venc_params_vbr_h265_mid),
    SUB(venc_params_vbr_h265_high),
};
#undef SUB
// The section count is taken from the array, so a section added above needs no number changed
// here.
const ds_table_desc k_isp_tables[] = {{"isp_config", DS_ATTR_STATIC, 0, 0, md::count(k_isp_secs), k_isp_secs}};

// ---- audio_profile

const ds_option_desc k_ai_opts[] = {
    MD_I32(AudioAiParam, gain, 0),
    MD_I32(AudioAiParam, max_ai_volume, 4),
    MD_I32(AudioAiParam, min_ai_volume, 8),
    MD_I32(AudioAiParam, default_ai_volume, 12),
    MD_I32(AudioAiParam, default_ai_user_volume, 16),
    MD_I32(AudioAiParam, max_ai_data_threshold, 20),
    MD_I32(AudioAiParam, analog_volume, 24),
    MD_I32(AudioAiParam, duration, 28),
};
MD_NAMES(k_anr_mode, "0", "1", "2", "3");
MD_NAMES(k_anr_speed, "0", "1", "2");
const ds_option_desc k_anr_opts[] = {
    MD_ENUM(AudioAnrParam, mode, 0, k_anr_mode),
    MD_I32(AudioAnrParam, anr_intensity, 4),
    MD_I32(AudioAnrParam, anr_smooth_level, 8),
    MD_ENUM(AudioAnrParam, anr_speed, 12, k_anr_speed),
};
// Element count times element size must equal the byte length given in k_aec_opts: 6 * 4 = 24 here
// and 7 * 4 = 28 for the intensities.
const ds_array_extra k_freq_extra = MD_INT_ARRAY(6, OPT_TYPE_INT32, 4);
const ds_array_extra k_intensity_extra = MD_INT_ARRAY(7, OPT_TYPE_INT32, 4);
// The arrays follow each other without a gap: 8 + 24 = 32 starts the second one, and 32 + 28 = 60
// is the struct size asserted in the header.
const ds_option_desc k_aec_opts[] = {
    MD_SW(AudioAecParam, b_noise_enable, 0),
    MD_I32(AudioAecParam, delay_sample, 4),
    MD_ARR(AudioAecParam, aec_sup_freq, 8, 24, k_freq_extra),
    MD_ARR(AudioAecParam, aec_sup_intensity, 32, 28, k_intensity_extra),
};
const ds_option_desc k_ao_opts[] = {
    MD_I32(AudioAoParam, max_ao_volume, 0),
    MD_I32(AudioAoParam, min_ao_volume, 4),
    MD_I32(AudioAoParam, default_ao_volume, 8),
    MD_I32(AudioAoParam, default_ao_user_volume, 12),
};
const ds_option_desc k_ptz_mute_opts[] = {
    MD_SW(AudioPtzMuteParam, mute_type_pan, 0),
    MD_SW(AudioPtzMuteParam, mute_type_tilt, 4),
    MD_SW(AudioPtzMuteParam, mute_type_zoom, 8),
    MD_SW(AudioPtzMuteParam, mute_type_af, 12),
};
const ds_segment_desc k_seg_ai_param[] = {SEG_RO("ai_param", AudioAiParam, k_ai_opts)};
// Shares k_ai_opts with ai_param, so an option added for one input appears in the other as well;
// only the segment name differs.
const ds_segment_desc k_seg_linein_ai_param[] = {SEG_RO("linein_ai_param", AudioAiParam, k_ai_opts)};
const ds_segment_desc k_seg_anr_param[] = {SEG_RO("anr_param", AudioAnrParam, k_anr_opts)};
const ds_segment_desc k_seg_aec_param[] = {SEG_RO("aec_param", AudioAecParam, k_aec_opts)};
const ds_segment_desc k_seg_ao_param[] = {SEG_RO("ao_param", AudioAoParam, k_ao_opts)};
// Same layout as ao_param through the shared k_ao_opts, but a section with values of its own.
const ds_segment_desc k_seg_sys_ao_param[] = {SEG_RO("sys_ao_param", AudioAoParam, k_ao_opts)};
const ds_segment_desc k_seg_ptz_mute_param[] = {SEG_RO("ptz_mute_param", AudioPtzMuteParam, k_ptz_mute_opts)};
const ds_section_desc k_audio_profile_secs[] = {
    SEC(ai_param), SEC(linein_ai_param), SEC(anr_param), SEC(aec_param),
    SEC(ao_param), SEC(sys_ao_param),    SEC(ptz_mute_param),
};
const ds_table_desc k_audio_profile_tables[] = {
    {"audio_profile", DS_ATTR_STATIC, 0, 0, md::count(k_audio_profile_secs), k_audio_profile_secs}};

#undef SEC
#undef SEG_RO

const ds_module_desc k_isp_config = MD_TABLES_ONLY("isp_config", k_isp_tables);
const ds_module_desc k_audio_profile = MD_TABLES_ONLY("audio_profile", k_audio_profile_tables);

// A null result from ds_register_module is the failure sign. The function returns only after
// success, so its callers need no error path.
void register_or_abort(const char *name, const ds_module_desc *d)
{
    if (ds_register_module(name, d) == nullptr) {
        std::printf("ASSERT %s failed.\n", "NULL != module_node");
        // abort() need not flush stdio buffers, so without this the message could be lost when
        // stdout is a pipe or a file.
        std::fflush(stdout);
        std::abort();
    }
}

} // namespace

extern "C" void audio_profile_register_model(void)
{
    register_or_abort("audio_profile", &k_audio_profile);
}

// The constant 0 carries no failure information: a refused isp_config or audio_profile never gets
// back to the caller.
extern "C" int isp_config_register_models(void)
{
    register_or_abort("isp_config", &k_isp_config);
    image_profile_register_models();
    audio_profile_register_model();
    return 0;
}
