// The background mixture as the camera runs it on a luma plane of w x h:
// two components, the default learning schedule over a history of 100
// frames, refinement radius 2; with the buffers it fills (the foreground
// mask, its refined form, the packed mask and the background image).
#pragma once

#include <stdint.h>

#include <vector>

#include "analytics/ams/ams_utils.h"
#include "analytics/nodes/bgm.h"

struct BenchGmm {
    GmmContext g{};
    std::vector<GmmComponent> model;
    std::vector<uint8_t> mask, refined, bits, bg;

    BenchGmm(uint32_t w, uint32_t h)
        : model((size_t)2 * w * h), mask((size_t)w * h), refined((size_t)w * h), bits((size_t)(w + 7) / 8 * h),
          bg((size_t)w * h)
    {
        g.K = 2;
        g.width = (uint16_t)w;
        g.height = (uint16_t)h;
        g.pixel_count = w * h;
        g.learning_rate = -1;
        g.background_ratio = 0.7f;
        g.weight_init = 13;
        g.noise_sigma = 8;
        g.var_thresh = 6;
        g.history = 100;
        g.model = model.data();
        g.fg_mask = mask.data();
        g.refined_mask = refined.data();
        refine_init(&g.refine, w, h, 2, 0);
        get_sqrt_mapping_table();
    }
    ~BenchGmm() { refine_deinit(&g.refine); }
    BenchGmm(const BenchGmm &) = delete;
    BenchGmm &operator=(const BenchGmm &) = delete;
};
