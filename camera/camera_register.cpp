// Registration that aborts on failure (camera_register.h).
#include "camera/camera_register.h"

#include <cstdio>
#include <cstdlib>

// Treats a null node from the data store as fatal, flushing stdout first because abort need not
// write out buffered text.
extern "C" void camera_register_or_abort(const char *name, const ds_module_desc *desc, const char *func, int line)
{
    if (NULL == ds_register_module(name, desc)) {
        std::printf("[SYSTEM]func=%s, line=%d ASSERT %s failed.\n", func, line, "NULL != module_node");
        std::fflush(stdout);
        std::abort();
    }
}
