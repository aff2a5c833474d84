// The scan tool's output: entries are bounded, names fit, levels stay in
// range and the list comes out strongest first.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "network/wlan/wlan_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<WlanApEntry> v;
    wlan_iwlist_parse(reinterpret_cast<const char *>(data), size, &v);
    if (v.size() > SCAN_MAX_ENTRIES)
        abort();
    for (size_t i = 0; i < v.size(); i++) {
        if (strnlen(v[i].ssid, sizeof v[i].ssid) >= sizeof v[i].ssid || v[i].level < 0 || v[i].level > 4)
            abort();
        if (i > 0 && v[i].level > v[i - 1].level)
            abort();
    }
    return 0;
}
