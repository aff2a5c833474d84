/*
 * Hands the process its device-management modules by running their register functions in a fixed
 * sequence.
 */
#include "devmgmt/devmgmt.h"

#include "devmgmt/debug_tools.h"
#include "devmgmt/remote_debugger.h"
#include "devmgmt/system.h"
#include "devmgmt/zdpd.h"

extern "C" void devmgmt_register(void)
{
    system_register();
    nsd_register();
    debug_tools_register();
    zdpd_register();
    remote_debugger_register();
}
