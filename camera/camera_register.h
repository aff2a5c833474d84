// Registration of a camera module or data model: a registration that fails
// prints "[SYSTEM]func=%s, line=%d ASSERT NULL != module_node failed." with
// the registering function and aborts the process.
#pragma once

#include "core/datastore/ds.h"

#ifdef __cplusplus
extern "C" {
#endif

void camera_register_or_abort(const char *name, const ds_module_desc *desc, const char *func, int line);

#ifdef __cplusplus
}
#endif
