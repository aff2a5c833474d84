// What the station daemon sends back: command replies (a network's SSID as
// quoted text or hex pairs), events, and commands echoed into the log.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "network/wlan/wlan_supplicant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    char ssid[33];
    if (wlan_wpa_decode_ssid(text.c_str(), ssid, sizeof ssid) == 0 && strlen(ssid) >= sizeof ssid)
        abort();
    (void)wlan_wpa_event_code(reinterpret_cast<const char *>(data), size);
    char shown[256];
    wlan_wpa_log_text(text.c_str(), shown, sizeof shown);
    if (strlen(shown) >= sizeof shown)
        abort();
    char enc[140];
    if (wpa_ssid_encode(data, size, enc, sizeof enc) == 0 && strlen(enc) >= sizeof enc)
        abort();
    return 0;
}
