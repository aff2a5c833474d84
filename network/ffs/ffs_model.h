// The data model "ffs" of Frustration-Free Setup: one saved section,
// "/ffs/ffs_bind", whose `ffs_status` is 1 once the device has been bound
// to its owner through it. The module that writes it is network/ffs/ffs.h.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FFS_BIND_PATH "/ffs/ffs_bind"

typedef struct __attribute__((packed)) FfsBind {
    uint32_t ffs_status;   // 1 once bound through Frustration-Free Setup
} FfsBind;

// Registers the data model (from the models list).
void ffs_data_model(void);

#ifdef __cplusplus
}
static_assert(sizeof(FfsBind) == 4, "ffs_bind");
#endif
