// Interim form of the cloud client's firmware calls (see cloud_fw_interim.h).
#include "cloud/cloud_fw_interim.h"

extern "C" int cloud_iot_request_fw_list(int, int)
{
    return -1;
}

extern "C" int cloud_iot_request_download_fw(int, int)
{
    return -1;
}

extern "C" int cloud_iot_fw_list_processed(void)
{
    return 0;
}
