/*
 * Registers zmpd, then mactool, then runs the wirelesstool entry, in that order.
 */
#include "devmgmt/factory/factory.h"

#include "devmgmt/factory/mactool_module.h"
#include "devmgmt/factory/wireless_tool.h"
#include "devmgmt/factory/zmpd.h"

extern "C" void factory_register(void)
{
    zmpd_register();
    mactool_register();
    wirelesstool_main();
}
