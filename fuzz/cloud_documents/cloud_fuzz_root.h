// The set-up the cloud-link fuzz targets share: a throw-away root filled
// from the product's rootfs, the shared models registered and loaded with
// the product defaults, every module counted as started.
#pragma once

#include <cstdlib>
#include <filesystem>

#include "app/models.h"
#include "core/datastore/ds_config.h"
#include "core/models/models.h"
#include "fuzz/ds_request/ds_fuzz_root.h"
#include "media/speaker/speaker_models_internal.h"

namespace cloud_fuzz {

inline void make_product_root(const char *tmpl, const char *rootfs)
{
    const std::string &root = ds_fuzz::make_root(tmpl);
    std::filesystem::copy(rootfs, root, std::filesystem::copy_options::recursive |
                                            std::filesystem::copy_options::overwrite_existing);
    ds_fuzz::start();
    orva_models_register();
    speaker_models_register();
    if (ds_modeling() != 0)
        std::abort();
    ds_load_default_config();
    ds_fuzz::ready();
}

}  // namespace cloud_fuzz
