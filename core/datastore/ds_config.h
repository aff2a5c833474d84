// Start-up loads of the data store and its console object.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Attaches the console object "ds" to message 36.
int ds_cmd_init(void);
// Loads the default configuration: every module folder of "/etc/default",
// then the ".config" files of "/tmp/base-files/etc".
int ds_load_default_config(void);
// Loads the user configuration image from flash.
int ds_load_usr_cfg(void);

#ifdef __cplusplus
}
#endif
