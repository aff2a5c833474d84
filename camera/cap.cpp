// The camera application group module (see cap.h). Runs on the event loop.
#include "camera/cap.h"

#include <cstdio>
#include <cstdlib>

#include "core/datastore/ds.h"
#include "platform/msg.h"

namespace {

int cap_init() { return 0; }

const ds_module_desc k_desc = {
    .name = "cap",
    .init = cap_init,
    .check = nullptr,
    .reload = nullptr,
    .start = cap_start,
    .stop = cap_stop,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = 0,
    .watches = nullptr,
};

} // namespace

extern "C" int cap_start(void)
{
    msg_push_log(4, __func__, __LINE__, "[CAP]CAP start ......");
    return 0;
}

extern "C" int cap_stop(void)
{
    // Started members only, each after the members that depend on it.
    ds_stop_submodules("cap", CAP_MODULE_LIST);
    msg_push_log(4, __func__, __LINE__, "[CAP]CAP stop, MODULE_LIST = [%s]\n", CAP_MODULE_LIST);
    return 0;
}

extern "C" void cap_main(void)
{
    if (ds_register_module_ex("cap", &k_desc, 1) == nullptr) {
        std::printf("[SYSTEM]func=%s, line=%d ASSERT %s failed.\n", "cap_main", __LINE__, "NULL != module_node");
        std::fflush(stdout);
        std::abort();
    }
}
