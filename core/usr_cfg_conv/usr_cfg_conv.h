// usr_cfg_conv: the one-time conversion of the older firmware's user
// configuration (an encrypted, compressed archive of "uci"-style text files
// in the user-configuration partition) into data-store sections, and the two
// "do" actions that convert old files a client supplies.
//
// The init conversion runs on the init thread before the modules start; the
// actions run on the event loop. The image reader prints its progress to
// standard output; everything else goes to the persistent log.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#define UC_CONV_DIR "/tmp/etc/uc_conf/"
#define UC_OLD_MAGIC 0xAB01CD23u
#define UC_OLD_VERSION 0x01ABu
#define UC_OLD_MAX_ENTRIES 512
#define UC_OLD_ENTRY_SIZE 80
#define UC_OLD_TABLE_SIZE (4 + UC_OLD_MAX_ENTRIES * UC_OLD_ENTRY_SIZE)
#define UC_OLD_PATH_MAX 256
#define UC_OLD_LINE_MAX 512

// The key hash of the older firmware (shared with it; product data).
#define UC_OLD_HASH_MULTIPLIER 131u
#define UC_OLD_HASH_MODULUS 2147483647u

void usr_cfg_conv_main(void);
int usr_cfg_conv_init(void);

// DES in ECB mode with the 8 key bytes as they are. Encryption zero-pads a
// trailing partial block; decryption writes only its bytes. `out_size` must
// be at least len + 8. Bytes written, or 0 when nothing was done.
size_t usr_cfg_des_crypt(const uint8_t *in, size_t len, uint8_t *out, size_t out_size, const uint8_t key[8],
                         int encrypt);

// The 8-character key text of a firmware-description text; 0 or -1 (empty
// text, hash 0).
int usr_cfg_old_key(const char *desc, size_t len, char key[9]);

// One archive entry, as read from the image.
typedef struct uc_old_entry {
    int is_file;
    uint32_t parent;
    std::string name;
    uint32_t level;
    uint32_t size;
} uc_old_entry;

// The unpacked archive: entries and, for each file entry, its relative path
// below the target and its bytes. Names that are not a single plain path
// element ("", ".", "..", anything with "/") are left out with their data.
typedef struct uc_old_file {
    std::string path;        // "a/b/file", relative
    int is_file;
    std::vector<uint8_t> data;
} uc_old_file;

// One copy of the old image in copy[0..len): header, decryption with `key`,
// digest, zlib. The uncompressed archive into *plain. 0 or -1.
int uc_old_release_copy(const uint8_t *copy, size_t len, const uint8_t key[8], std::vector<uint8_t> *plain);
// The entries of an uncompressed archive, in order, with their paths. 0 or -1.
int uc_old_archive(const uint8_t *plain, size_t len, std::vector<uc_old_file> *out);
// Writes the archive's folders and files below `dir` (a path under the
// root, ending in "/"). 0 or -1.
int uc_old_write_tree(const std::vector<uc_old_file> &files, const std::string &dir);

// Reads partition 3 and unpacks its old image (copy 0, else the backup)
// below `dir`. 0 or -1.
int legacy_uc_release(const char *dir);

// The value of `option` in `section` of the old file (a module name). For
// "alarm_mode", successive calls give successive list entries. 0 or -1.
int get_uci_option_value(const char *file, const char *section, const char *option, char *out, size_t size);
// The section name of a "config" line. 0 or -1.
int extract_section_name(const char *line, char *out, size_t size);
// Converts table row `row`. 0 or -1.
int convert_qel_config_value_to_orva(int row);
int parse_qel_week_plan(void);
// Regions of kind 0 cover, 1 motion detection, 2 intrusion, 3 line crossing. 0 or -1.
int cover_md_id_cd_region_conv(int kind);
int activeZone2_to_orva(void);
int remove_dir_tree(const char *path);

// A module name a client may give: one of the conversion table's old file
// names, letters, digits and "_" only.
bool uc_conv_module_name_ok(const char *name);
int uc_conv_row_count(void);
// Starts a conversion: list positions counted from the first entry again.
void uc_conv_reset(void);
