// The shared models and the video models in a fresh store, with the
// product's defaults loaded and every module initialised and running.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/datastore/ds_request.h"
#include "ds_fixture.h"

class VideoModelsTest : public DsTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Set before SetUp: declares "/cloud_storage/upload_enable" (a u32), which
    // the product leaves to the cloud subsystem.
    bool cloud_storage_ = false;

    std::string run(uint16_t rights, const std::string &text);
    int code(uint16_t rights, const std::string &text);
    std::vector<uint8_t> raw(const char *path, uint32_t size);
};
