/*
 * Describes a small data store for the capture tests and fills it with known values. Static tables
 * chain segments, sections, tables and modules together; capture_models_register hands the modules
 * to the store, the caller then runs ds_modeling, and capture_models_fill writes the contents. One
 * module can be left out, and then neither its registration nor its writes happen. The two setters
 * change part of a section that already has contents.
 */
#include "tests/unit/capture/capture_models.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "core/datastore/ds.h"
#include "core/models/models.h"

namespace {

// All segments share this one description, a single 32-bit word at offset 0, whatever their size
// is.
const ds_option_desc k_word[] = {
    {.name = "value", .type = OPT_TYPE_UINT32, .flags = 0, .offset = 0, .size = 4, .extra = nullptr},
};

// Only the name and the size differ between segments. The size is in bytes and has to match what
// the fill writes: 36 takes 9 words.
#define SEG(name, size) {name, 1, 0, DS_LIMIT_RW, 7, size, k_word, 1}

// "/isp_config/..."
const ds_segment_desc k_isp_segs[] = {
    SEG("venc_params_cbr_h264", 36), SEG("venc_params_cbr_h265", 36),
    SEG("sub_venc_params_cbr_h264", 36), SEG("sub_venc_params_cbr_h265", 36),
    SEG("venc_params_vbr_h264_low", 40), SEG("venc_params_vbr_h264_mid", 40), SEG("venc_params_vbr_h264_high", 40),
    SEG("venc_params_vbr_h265_low", 40), SEG("venc_params_vbr_h265_mid", 40), SEG("venc_params_vbr_h265_high", 40),
    SEG("sub_venc_params_vbr_h264_low", 40), SEG("sub_venc_params_vbr_h264_mid", 40),
    SEG("sub_venc_params_vbr_h264_high", 40), SEG("sub_venc_params_vbr_h265_low", 40),
    SEG("sub_venc_params_vbr_h265_mid", 40), SEG("sub_venc_params_vbr_h265_high", 40),
    SEG("basic_venc_params", 4),
};
const ds_segment_desc k_audio_segs[] = {
    SEG("ai_param", 32), SEG("linein_ai_param", 32), SEG("anr_param", 16), SEG("aec_param", 60),
    SEG("sys_ao_param", 16), SEG("ao_param", 16),
};
const ds_segment_desc k_dn_segs[] = {SEG("basic_params", 368)};
const ds_segment_desc k_osd_segs[] = {SEG("capability", 442)};
const ds_segment_desc k_function_segs[] = {SEG("module_spec", sizeof(FunctionModuleSpec))};
const ds_segment_desc k_gpio_segs[] = {SEG("gpio_cfg", sizeof(GpioCfg))};

// Wraps each segment in a section of the same name. The sections point into the array passed in,
// so that array must live as long as they do; here both are static, with the arrays defined first.
template <size_t N>
struct Sections {
    ds_section_desc s[N];
    explicit Sections(const ds_segment_desc (&segs)[N])
    {
        for (size_t i = 0; i < N; i++)
            s[i] = {segs[i].name, 1, &segs[i]};
    }
};

const Sections<17> k_isp_secs(k_isp_segs);
const Sections<6> k_audio_secs(k_audio_segs);
const Sections<1> k_dn_secs(k_dn_segs);
const Sections<1> k_osd_secs(k_osd_segs);
const Sections<1> k_function_secs(k_function_segs);
const Sections<1> k_gpio_secs(k_gpio_segs);

// The compiler checks the 17 of Sections against the segment array, but not the 17 written here,
// so adding a segment means changing this number by hand too.
const ds_table_desc k_isp_tables[] = {{"isp_config", DS_ATTR_STATIC, 0, 0, 17, k_isp_secs.s}};
const ds_table_desc k_audio_tables[] = {{"audio_profile", DS_ATTR_STATIC, 0, 0, 6, k_audio_secs.s}};
const ds_table_desc k_dn_tables[] = {{"basic_params", DS_ATTR_STATIC, 0, 0, 1, k_dn_secs.s}};
const ds_table_desc k_osd_tables[] = {{"capability", DS_ATTR_STATIC, 0, 0, 1, k_osd_secs.s}};
const ds_table_desc k_function_tables[] = {{"module_spec", DS_ATTR_STATIC, 0, 0, 1, k_function_secs.s}};
const ds_table_desc k_gpio_tables[] = {{"gpio_cfg", DS_ATTR_STATIC, 0, 0, 1, k_gpio_secs.s}};

#define MODULE(name, tables) \
    ds_module_desc{name, nullptr, nullptr, nullptr, nullptr, nullptr, 1, tables, 0, nullptr}

const ds_module_desc k_modules[] = {
    MODULE("isp_config", k_isp_tables), MODULE("audio_profile", k_audio_tables),
    MODULE("dn_params", k_dn_tables),   MODULE("osd_capability", k_osd_tables),
    MODULE("function", k_function_tables), MODULE("gpio", k_gpio_tables),
};

bool skipped(const char *path);

// Writes the words in the byte order of the machine and counts a short write as a failure. A path
// in the skipped module returns 0, so leaving a module out does not fail the fill.
int put(const char *path, const std::vector<uint32_t> &words)
{
    if (skipped(path))
        return 0;
    std::vector<uint8_t> b(words.size() * 4);
    memcpy(b.data(), words.data(), b.size());
    return ds_write(path, b.data(), static_cast<uint32_t>(b.size())) == static_cast<int>(b.size()) ? 0 : -1;
}

// Set only while capture_models_fill runs, so later calls of the setters go to the store even for
// the module left out.
const char *g_skip = nullptr;

// Compares the whole first part of the path. With "gpio", "/gpio/gpio_cfg" matches because a slash
// follows the name, while "isp" does not match "/isp_config/..." because an underscore does.
bool skipped(const char *path)
{
    if (!g_skip)
        return false;
    size_t n = strlen(g_skip);
    return path[0] == '/' && strncmp(path + 1, g_skip, n) == 0 && path[n + 1] == '/';
}

} // namespace

// Has to run before ds_modeling. The store gets pointers into k_modules, which is static. A name
// that matches no module leaves nothing out.
void capture_models_register(const char *skip)
{
    for (const ds_module_desc &m : k_modules)
        if (!skip || strcmp(skip, m.name) != 0)
            ds_register_module(m.name, &m);
}

int capture_models_fill(const char *skip)
{
    g_skip = skip;
    // Failures are collected with |=, so one failed write does not stop the rest, and the end
    // turns any of them into -1.
    int r = 0;
    // CBR: thrd I/P, row QP delta, max/min QP, I/P delta, max/min I QP, I/P proportion.
    const std::vector<uint32_t> cbr = {0, 0, 1, 48, 12, 2, 48, 12, 10};
    for (const char *p : {"/isp_config/venc_params_cbr_h264", "/isp_config/venc_params_cbr_h265",
                          "/isp_config/sub_venc_params_cbr_h264", "/isp_config/sub_venc_params_cbr_h265"})
        r |= put(p, cbr);
    const char *const levels[] = {"low", "mid", "high"};
    for (const char *set : {"", "sub_"})
        for (const char *codec : {"h264", "h265"})
            for (int l = 0; l < 3; l++) {
                char path[80];
                // With "sub_", "h265" and l = 2 the path ends in sub_venc_params_vbr_h265_high and
                // the QP limits are 44 - 8 = 36 and 24 - 8 = 16. That longest path has 41
                // characters.
                snprintf(path, sizeof path, "/isp_config/%svenc_params_vbr_%s_%s", set, codec, levels[l]);
                // Max QP 44/40/36 and min QP 24/20/16 for low/middle/high.
                r |= put(path, {0, 0, 1, 44u - 4u * l, 24u - 4u * l, 2, 80, 44, 16, 10});
            }
    r |= put("/isp_config/basic_venc_params", {0});
    // gain, max, min, default, knee, peak threshold, analog, duration
    r |= put("/audio_profile/ai_param", {10, 30, static_cast<uint32_t>(-10), 10, 50, 0, 0, 0});
    // The cast stores a negative number as its two's complement bits, so -20 becomes 0xFFFFFFEC; a
    // brace list of uint32_t would not accept the plain constant.
    r |= put("/audio_profile/linein_ai_param", {6, 20, static_cast<uint32_t>(-20), 0, 40, 0, 0, 0});
    r |= put("/audio_profile/anr_param", {2, 10, 5, 1});
    r |= put("/audio_profile/aec_param", {1, 0, 20, 40, 60, 80, 100, 120, 4, 4, 4, 4, 4, 4, 4});
    r |= put("/audio_profile/sys_ao_param", {10, static_cast<uint32_t>(-40), static_cast<uint32_t>(-10), 50});
    r |= put("/audio_profile/ao_param", {6, static_cast<uint32_t>(-30), 0, 60});
    // Replaces bytes 352 to 355 of the 368 and writes the others back as they were read.
    r |= capture_models_set_u32("/dn_params/basic_params", 352, 2);
    // Length 2 includes the terminating zero of the string.
    r |= capture_models_set_bytes("/function/module_spec", offsetof(FunctionModuleSpec, osd_capability), "1", 2);
    r |= capture_models_set_u32("/gpio/gpio_cfg", offsetof(GpioCfg, audio_speaker_enable_gpio), 55);
    r |= capture_models_set_u32("/gpio/gpio_cfg", offsetof(GpioCfg, ext_speaker_enable_gpio), 999);
    g_skip = nullptr;
    return r ? -1 : 0;
}

// Reads the whole section, changes len bytes and writes it all back, so the neighbouring fields
// keep their values. An empty or failed read gives -1, as does a range past the end: in 368 bytes,
// 4 bytes fit at offset 364 but not at 368.
int capture_models_set_bytes(const char *path, uint32_t offset, const void *data, uint32_t len)
{
    if (skipped(path))
        return 0;
    uint8_t b[8192];
    int n = ds_read(path, b, sizeof b);
    if (n <= 0 || offset + len > static_cast<uint32_t>(n))
        return -1;
    memcpy(b + offset, data, len);
    return ds_write(path, b, static_cast<uint32_t>(n)) == n ? 0 : -1;
}

int capture_models_set_u32(const char *path, uint32_t offset, uint32_t value)
{
    return capture_models_set_bytes(path, offset, &value, sizeof value);
}
