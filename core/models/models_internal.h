// Registration helpers shared by the model files (and the models of the
// other subsystems' folders).
#pragma once

#include "core/datastore/ds.h"
#include "platform/msg.h"

// Log module of the shared models (the main process's).
#define MODELS_LOG_MODULE 5
#define MODELS_LOG(level, ...) msg_debug(MODELS_LOG_MODULE, LOG_SUBMOD_NONE, (level), __func__, __LINE__, __VA_ARGS__)

#ifdef __cplusplus
extern "C" {
#endif

// ds_register_module, and the process ends when it fails: a model that is
// not there would let every reader of its sections fail later, far from the
// cause ("ASSERT NULL != module_node failed.").
void models_register_module(const char *name, const ds_module_desc *desc);

void device_models_register(void);
void account_models_register(void);
void system_models_register(void);
void capability_models_register(void);
void audio_models_register(void);

#ifdef __cplusplus
}
#endif
