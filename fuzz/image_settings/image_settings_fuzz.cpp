// Outside input of the image settings: the day/night command on message
// 0x7017 (any process on the bus may send it) and the capability texts that
// the capability records are built from (the module list's image list and
// the lamp, scene and style ranges are stored data a board file or an
// import may hold). The first byte picks which; the rest is the input. The
// product's defaults are loaded once into a root of the target's own.
#include <cstdint>
#include <cstring>
#include <vector>

#include "app/models.h"
#include "camera/camera_shared_models.h"
#include "camera/image_model.h"
#include "camera/image_models.h"
#include "camera/image_module.h"
#include "camera/libimage.h"
#include "core/datastore/ds_config.h"
#include "core/models/models.h"
#include "fuzz/ds_request/ds_fuzz_root.h"
#include "platform/zt_timer.h"

namespace {

bool g_ready = false;

void setup()
{
    ds_fuzz::make_root("/tmp/orva-fuzz-image-XXXXXX", ORVA_FUZZ_ROOTFS);
    ds_fuzz::start();
    msg_set_debug_level(10, 9);
    msg_set_debug_level(3, 9);
    orva_models_register();
    camera_models_register();
    image_main();
    if (ds_modeling() != 0)
        std::abort();
    ds_load_default_config();
    ds_init_module();
    ds_fuzz::ready();
    g_ready = true;
}

// Every bit a load may set lies inside its field's range.
void check_cap(const ImageCap *c)
{
    if (!c)
        return;
    if (c->lamp_types == 0 || (c->lamp_types & ~3u) || (c->night_vision_modes & ~0x1fu) || !c->night_vision_modes)
        __builtin_trap();
    for (int i = 0; i < 5; i++) {
        uint8_t allowed = i == IMAGE_SCENE_SET_SHEDNIGHT || i == IMAGE_SCENE_SET_AUTONIGHT ? 0x1f : 0x03;
        if (c->scene_sets[i] & ~allowed)
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!g_ready)
        setup();
    if (size < 1)
        return 0;
    uint8_t which = data[0] % 2;
    data++;
    size--;
    if (which == 0) {
        image_mpp_cmd_handle(MSG_IMAGE_MPP_CMD, size ? data : nullptr, static_cast<uint32_t>(size));
        inet_run_once(0);
        return 0;
    }
    // Capability texts: the image list, then the supplement lamp, scene-mode
    // and style sections, each taking the next bytes of the input.
    ds_load_default_config();
    FunctionModuleSpec spec;
    if (ds_read(FUNCTION_MODULE_SPEC_PATH, &spec, sizeof spec) != static_cast<int>(sizeof spec))
        __builtin_trap();
    size_t n = size < sizeof spec.image_list ? size : sizeof spec.image_list;
    std::memcpy(spec.image_list, data, n);
    data += n;
    size -= n;
    ds_write(FUNCTION_MODULE_SPEC_PATH, &spec, sizeof spec);
    auto take = [&](const char *path, size_t len) {
        std::vector<uint8_t> buf(len);
        if (ds_read(path, buf.data(), static_cast<uint32_t>(len)) != static_cast<int>(len))
            __builtin_trap();
        size_t k = size < len ? size : len;
        std::memcpy(buf.data(), data, k);
        data += k;
        size -= k;
        ds_write(path, buf.data(), static_cast<uint32_t>(len));
    };
    take("/image_capability/supplement_lamp", sizeof(ImageCapSupplementLamp));
    take("/image_capability/image_scene_mode", sizeof(ImageCapSceneMode));
    take("/image_style_capability/image", sizeof(ImageStyleCapSection));
    libimage_cap_reset();
    check_cap(_image_get_mpp_cap(1));
    const ImageStyleCap *st = _image_get_style_cap();
    if (st && (st->style_set & ~0x1fu))
        __builtin_trap();
    return 0;
}
