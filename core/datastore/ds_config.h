// Start-up loads of the data store, its default-configuration files and its
// console object.
#pragma once

struct json_object;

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

// The two halves of ds_load_default_config. -1 when the folder cannot be read.
int load_default_cfg(void);
int load_etc_cfg(void);
// Loads one file (a JSON object, or an array for the list table the file is
// named after) of a module folder, merged over what is stored.
void load_config_file(const char *module, const char *dir, const char *file);

// Merges every file of the module's "/etc/default" folder into root[module]
// (created when absent); list-table array files create their sections. 0, or
// -40103 / -40101 (-40210 for a name that is no module name).
int ds_add_default_mod_obj(struct json_object *root, const char *module);
// The same for a folder given by its mapped path.
int ds_add_mod_dir_obj(struct json_object *root, const char *module, const char *dir);
// Merges oem[module], if present, over root[module]. 0 or -40103.
int ds_add_oem_mod_obj(struct json_object *root, const char *module, struct json_object *oem);
// Adds each section of src to dst, or each of its options to dst's section
// of the same name. 0 or -40101.
int ds_add_obj_from_obj(struct json_object *src, struct json_object *dst);

#ifdef __cplusplus
}
#endif
