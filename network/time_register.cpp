// Registration of the clock's keepers: the data model `sntp_config`, then
// the SNTP client and the HTTPS time query under module "system", after the
// system module's own callbacks.
#include "core/models/models_internal.h"
#include "network/sntpc.h"
#include "network/ztntp.h"

extern "C" void network_time_register(void)
{
    models_register_module("sntp_config", &sntp_config_data_model);
    models_register_module("system", &sntpc_main);
    models_register_module("system", &ztntp_main);
}
