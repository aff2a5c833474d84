// The access point's configuration file and MAC lists as read back: any
// text parses into bounded fields, and merging the manager's settings over
// it keeps them bounded.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "network/wlan/wlan_hostapd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    HostapdBssConfig b{};
    // Reading a named MAC list would open a file of the host: keep the
    // fuzzer to texts.
    bool names_file = memmem(data, size, "mac_file", 8) != nullptr;
    if (!names_file)
        wlan_hostapd_parse_conf(text, size, &b);
    WlanApConfig c{};
    memcpy(c.ssid, "Vorn_Cam_4101", 14);
    c.channel = size % 200;
    c.channel_width = size % 3;
    c.hwmode = size % 11;
    c.security = size % 9;
    wlan_hostapd_merge(&b, &c, "wlan1");
    if (strnlen(b.ht_capab, sizeof b.ht_capab) >= sizeof b.ht_capab || strnlen(b.ssid, sizeof b.ssid) >= sizeof b.ssid ||
        b.accept_count > 10 || b.deny_count > 10)
        abort();
    std::vector<HostapdMacEntry> list;
    wlan_hostapd_parse_maclist(text, size, &list);
    for (const HostapdMacEntry &e : list) {
        if (strnlen(e.mac, sizeof e.mac) > 17 || strnlen(e.description, sizeof e.description) > 32)
            abort();
    }
    return 0;
}
