// Registration of the wired network's modules, in start order: the
// callbacks of `protocol`, the network module and the DHCP client. Their
// data models are in the models list (network_models.cpp).
#include "core/models/models_internal.h"
#include "network/dhcpc.h"
#include "network/dhcps.h"
#include "network/network_models.h"
#include "network/nifc.h"

extern "C" const ds_module_desc nifc_main;

extern "C" void network_register(void)
{
    models_register_module("protocol", &protocol_data_model);
    models_register_module("network", &nifc_main);
    models_register_module("dhcpc", &dhcpc_main);
}

// The access point's DHCP server (started by the Wi-Fi manager's messages).
extern "C" void dhcps_register(void)
{
    models_register_module("dhcps", &dhcps_main);
}
