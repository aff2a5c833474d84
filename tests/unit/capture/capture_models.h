// The data-store sections the capture layer reads, registered with tuning
// values for tests and the capture harness (the camera and core models own
// them in the process).
#pragma once

#include <stdint.h>

// Registers the sections (before ds_modeling); `skip` names a module
// ("isp_config", "audio_profile", "dn_params", "osd_capability", "function",
// "gpio") to leave out.
void capture_models_register(const char *skip = nullptr);
// Writes the tuning values (after ds_modeling), except those of `skip`. 0 or -1.
int capture_models_fill(const char *skip = nullptr);

// Single values the tests change.
int capture_models_set_u32(const char *path, uint32_t offset, uint32_t value);
int capture_models_set_bytes(const char *path, uint32_t offset, const void *data, uint32_t len);
