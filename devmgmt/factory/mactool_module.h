// The module `mactool`: loads the factory record into the store at start
// (repairing an unreadable one), prepares the Frustration-Free Setup key and
// certificate files under "/tmp/data/", offers the factory information to
// local clients as the "device_info" actions (root only; reading and writing
// the identity only in factory mode) and as the console object "mactool",
// and registers MacTool with the factory management server. The small
// module `lens_switch` offers the lens name. Event loop only.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FFS_DATA_DIR "/tmp/data/"
#define FFS_DSS_DIR "/tmp/data/dss_certificates/"
#define FFS_DEV_DIR "/tmp/data/device_certificate/"
#define FFS_PIN_FILE "/tmp/data/device_certificate/device_ffs_pin"
#define FFS_KEY_FILE "/tmp/data/device_certificate/private_key.pem"
#define FFS_CERT_FILE "/tmp/data/device_certificate/certificate.pem"

enum {
    DEVINFO_ERR_NOT_FACTORY = -40104,
    DEVINFO_ERR_NO_WIFI = -40110,
};

void mactool_register(void);
// The six "device_info" actions (root only); mactool's init registers them.
void mactool_register_actions(void);

// The loading of the factory record into "/zt_manage/info",
// "/device_info/basic_info" and "/device_info/info", with the FFS files.
int factory_info_init(void);
// 0 when the record gives its MAC; otherwise the record is rebuilt with the
// default MAC and, when that reads back, the device restarts.
int check_factory_info_integrity(void);

// set_info's writer by type number (1 MAC ... 19 lens name): the writer's
// result, -1 for a type that is not valid.
int write_fac_data(int type, const char *data);

// "wlan_operate get_oemid REGION NAME": the first 32 characters of its
// output into out (33 bytes). 0 or -1.
int get_oemid_by_region_and_device_name(char *out, const char *region, const char *name);

#ifdef __cplusplus
}
#endif
