// The start-up load that the user-configuration image will fill in; until
// then the camera starts from its default configuration.
#include "core/datastore/ds_config.h"

extern "C" int ds_load_usr_cfg(void)
{
    return 0;
}
