// The process's list of data models: the core's shared models, then each
// subsystem's, in one fixed order. It runs from the registration list
// (app/modules.cpp) right after preinit_main(); tests and tools that need
// the camera's whole model set call it too.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void orva_models_register(void);

#ifdef __cplusplus
}
#endif
