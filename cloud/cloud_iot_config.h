// The cloud link's configuration record, CloudIotConfig: what the link tells
// the cloud about the device, the bind state and the cloud endpoints, loaded
// from the data store at start and on reload; bind results written back;
// and the device documents the link exchanges with the cloud: the shadow
// (day/night mode, lens mask, detection flag), the metadata (name, zone,
// time offset, language, position, network), the component report and the
// announced firmware.
//
// Threads: the event loop only.
#pragma once

#include <stdint.h>

#include <json-c/json.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CLOUD_AUTH_PATH "/v1/auth/device"

typedef struct CloudDeviceInfo {
    char deviceModel[37];
    char deviceName[65];
    char deviceId[41];
    char mac[21];
    char hwVer[37];
    char fwVer[69];
    char hwId[33];
    char fwId[49];
    char alias[37];
    char avatar[33];
    char oemId[33];
    char specs[5];
    char deviceType[33];
    char zoneId[33];
    char timezone[13];
    char devSecret[65];     // filled by device authentication, never here
} CloudDeviceInfo;

typedef struct CloudBindInfo {
    uint8_t bound;
    uint8_t reset_flag;
    uint8_t need_bind;
    char account_id[33];
    char bind_code[257];
    char username[129];
    char extra_username[129];
    char extra_password[129];
} CloudBindInfo;

typedef struct CloudServerInfo {
    char gateway_host[257];     // the broker; the authentication answer may replace it
    uint32_t gateway_port;
    char security_host[129];
    uint32_t security_port;
    char auth_path[257];
} CloudServerInfo;

// What the last metadata report carried (reported 0: nothing yet, so the
// next report carries every field).
typedef struct CloudMetaCache {
    uint32_t reported;
    char nickname[37];
    char zone_id[65];
    char timezone[33];
    char avatar[33];
    uint32_t language;
    char wifi_name[33];
    char ip[16];
    int64_t onboarding;
    int32_t longitude;
    int32_t latitude;
} CloudMetaCache;

// The last reported shadow values, -1 for not reported yet.
typedef struct CloudShadowCache {
    int32_t day_night;
    int32_t lens_mask;
    int32_t detected;
} CloudShadowCache;

typedef struct CloudIotConfig {
    CloudDeviceInfo device;
    CloudBindInfo bind;
    CloudServerInfo server;
    CloudMetaCache meta;
} CloudIotConfig;

int cloud_iot_config_load(CloudIotConfig *cfg);
int getDeviceInfo(CloudDeviceInfo *info);
int getDevInfoByDs(CloudDeviceInfo *info);
int getDevBindInfo(CloudBindInfo *bind);
int getCloudInfo(CloudServerInfo *server);
int saveDevBindInfo(const CloudBindInfo *bind);
int setOnboardingTimestamp(void);
int setUpgradeInfoConfig(const char *type, const char *version, const char *release_date, const char *url,
                         const char *release_log, const char *release_log_url, const char *location);
// {"component_list": [{"id": name, "ver_code": n}, ...]} as heap text (the
// caller frees it), or none.
char *getAppComponent(void);

void cloud_shadow_cache_reset(CloudShadowCache *cache);
// Adds what changed since the last report; 0, or -1 (also when nothing
// changed: nothing is to be published).
int getDevShadowConfig(CloudShadowCache *cache, json_object *reported);
int setDevShadowConfig(json_object *desired);
// The detection flag reported in the shadow.
void setDetectedValue(int value);
int getDetectedValue(void);

void cloud_meta_cache_reset(CloudMetaCache *cache);
// Adds "data" with every field that changed (all on the first call); 0, or
// -1 (also when nothing changed).
int getMetaDataConfig(CloudIotConfig *cfg, json_object *root);
int setMetaDataConfig(json_object *data);

// Minutes east of UTC of a "UTC+08:00" text; 0 when it is not 9
// characters or its sign is neither "+" nor "-" (then *ok is 0).
int cloud_timezone_minutes(const char *text, int *ok);

#ifdef __cplusplus
}
#endif
