// Registration of the media subsystem's modules and data models, in the
// order the start sequence relies on (the models before the module that
// reads them). Called once from the process's registration list.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void media_register(void);

#ifdef __cplusplus
}
#endif
