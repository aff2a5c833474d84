// The one ordered registration list of the process. It runs from a single
// constructor before main, so the start sequence sees every module and data
// model whatever the link order; preinit_main comes first.
#include "core/models/models.h"
#include "core/orva_main.h"
#include "core/usr_cfg_conv/usr_cfg_conv.h"
#include "core/webapi/uhttpd.h"
#include "media/media_modules.h"

namespace {

__attribute__((constructor)) void orva_register_all()
{
    preinit_main();
    core_models_register();
    // Modules and data models, in this order:

    uhttpd_register();
    media_register();
    usr_cfg_conv_main();
}

} // namespace
