// Data-model tables of the speaker's sections and the check of the speaker
// settings (runs on the event loop, before a write that asks for checking).
#include "media/speaker/speaker_models.h"

#include <cstdio>
#include <cstdlib>

#include "core/datastore/ds.h"
#include "core/models/model_desc.h"
#include "media/speaker/speaker_models_internal.h"

namespace {

// ---- audio_config: speaker, speaker_algo, language_info

MD_NAMES(k_output_type, "LineOut", "SpeakerOut", "Auto");
// A name's position is the number stored for it: "EN" is 0 and "other" is 1, matching
// SPEAKER_LANG_EN and SPEAKER_LANG_OTHER, so the list and the enum must change together.
MD_NAMES(k_language, "EN", "other");
// The numbers are byte offsets into the packed AudioSpeaker record: volume at 0, then three
// reserved bytes, mute at 4 and the output type at 8. A change to the record's layout must be
// repeated here.
const ds_option_desc k_speaker_opts[] = {
    MD_U8(AudioSpeaker, volume, 0),
    MD_SW(AudioSpeaker, mute, 4),
    MD_ENUM(AudioSpeaker, output_device_type, 8, k_output_type),
};
const ds_option_desc k_speaker_algo_opts[] = {
    MD_SW(AudioSpeakerAlgo, ns, 0),
    MD_SW(AudioSpeakerAlgo, hs, 4),
};
const ds_option_desc k_language_opts[] = {MD_ENUM(AudioLanguageInfo, language, 0, k_language)};
const ds_segment_desc k_speaker_seg[] = {MD_SEG("speaker", DS_LIMIT_RW, DS_ACCESS_ROOT, AudioSpeaker, k_speaker_opts)};
const ds_segment_desc k_speaker_algo_seg[] = {
    MD_SEG("speaker_algo", DS_LIMIT_RO, DS_ACCESS_ADMIN, AudioSpeakerAlgo, k_speaker_algo_opts)};
const ds_segment_desc k_language_seg[] = {
    MD_SEG("language_info", DS_LIMIT_RW, DS_ACCESS_ROOT, AudioLanguageInfo, k_language_opts)};
const ds_section_desc k_speaker_sec[] = {{"speaker", 1, k_speaker_seg}};
const ds_section_desc k_speaker_algo_sec[] = {{"speaker_algo", 1, k_speaker_algo_seg}};
const ds_section_desc k_language_sec[] = {{"language_info", 1, k_language_seg}};
const ds_table_desc k_audio_config_tables[] = {
    {"speaker", DS_ATTR_CONFIG, 0, 0, 1, k_speaker_sec},
    {"speaker_algo", DS_ATTR_STATIC, 0, 0, 1, k_speaker_algo_sec},
    {"language_info", DS_ATTR_CONFIG, 0, 0, 1, k_language_sec},
};
// Sends changes of the speaker section, and of neither other table here, through
// speaker_config_check.
const ds_watch k_check_watch[] = {{AUDIO_SPEAKER_PATH, DS_WATCH_CHECK}};
const ds_module_desc k_audio_config_speaker = {
    .name = "audio_config",
    .init = nullptr,
    .check = speaker_config_check,
    .reload = nullptr,
    .start = nullptr,
    .stop = nullptr,
    .table_count = md::count(k_audio_config_tables),
    .tables = k_audio_config_tables,
    .watch_count = md::count(k_check_watch),
    .watches = k_check_watch,
};

// ---- audio_capability: device_speaker

using DS = AudioDeviceSpeaker;
// Sixteen entries of up to 15 characters; with its terminator each fills one 16-byte row of
// decode_type.
const ds_array_extra k_arr_16_15 = MD_STR_ARRAY(16, 15);
const ds_array_extra k_arr_8_7 = MD_STR_ARRAY(8, 7);
// Offsets follow the 335-byte packed record: 16 rows of 16 bytes fill 0 to 255, 8 rows of 8 bytes
// fill 256 to 319, channels starts at 320, the two-byte strings sit at 328, 330 and 332, and the
// volume byte is last at 334.
const ds_option_desc k_device_speaker_opts[] = {
    MD_ARR(DS, decode_type, 0, 256, k_arr_16_15),
    MD_ARR(DS, sampling_rate, 256, 64, k_arr_8_7),
    MD_STR(DS, channels, 320, 7),
    MD_STR(DS, volume, 328, 1),
    MD_STR(DS, mute, 330, 1),
    MD_STR(DS, output_device_type, 332, 1),
    MD_U8(DS, system_volume, 334),
};
const ds_segment_desc k_device_speaker_seg[] = {
    MD_SEG("device_speaker", DS_LIMIT_RO, DS_ACCESS_ADMIN, AudioDeviceSpeaker, k_device_speaker_opts)};
const ds_section_desc k_device_speaker_sec[] = {{"device_speaker", 1, k_device_speaker_seg}};
const ds_table_desc k_audio_cap_tables[] = {{"device_speaker", DS_ATTR_STATIC, 0, 0, 1, k_device_speaker_sec}};
const ds_module_desc k_audio_capability_speaker = {
    .name = "audio_capability",
    .init = nullptr,
    .check = nullptr,
    .reload = nullptr,
    .start = nullptr,
    .stop = nullptr,
    .table_count = md::count(k_audio_cap_tables),
    .tables = k_audio_cap_tables,
    .watch_count = 0,
    .watches = nullptr,
};

// A model that cannot be registered ends the process. The flush comes first because abort need not
// write out buffered text.
void must_register(const char *name, const ds_module_desc *desc)
{
    if (!ds_register_module(name, desc)) {
        std::printf("ASSERT %s failed.\n", "NULL != module_node");
        std::fflush(stdout);
        std::abort();
    }
}

} // namespace

// Judges the candidate record; 0 accepts it. An area that yields no speaker record is accepted
// too, as there is no volume to judge. The volume is unsigned, so only the upper bound is tested:
// 100 passes, 101 gives SPEAKER_ERR_VOLUME.
extern "C" int speaker_config_check(ds_bin_area *cand)
{
    AudioSpeaker s;
    if (ds_read_from_blob(cand, AUDIO_SPEAKER_PATH, &s, sizeof s) == 0)
        return 0;
    return s.volume > 100 ? SPEAKER_ERR_VOLUME : 0;
}

void speaker_models_register()
{
    must_register("audio_capability", &k_audio_capability_speaker);
    must_register("audio_config", &k_audio_config_speaker);
}
