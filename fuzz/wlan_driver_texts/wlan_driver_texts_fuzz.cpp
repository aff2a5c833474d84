// The driver's "/proc" files and the interface tool's output.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "network/wlan/wlan_hostapd.h"
#include "network/wlan/wlan_ops.h"

// Feeds one NUL-terminated copy of the input to each text parser and aborts if a parser reports
// success with a value out of range or a string of the wrong length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string t(reinterpret_cast<const char *>(data), size);
    int32_t rssi = 0, level = 0;
    if (rtl_parse_rssi(t.c_str(), &rssi, &level) == 0 && (level < 0 || level > 4))
        abort();
    char ssid[33];
    if (rtl_parse_essid(t.c_str(), ssid, sizeof ssid) == 0 && strlen(ssid) > 32)
        abort();
    int ch = 0;
    rtl_parse_cur_channel(t.c_str(), &ch);
    char b[18];
    // A good BSSID fills the buffer exactly: 17 characters and the terminator.
    if (rtl_parse_bssid(t.c_str(), sizeof b, b) == 0 && strlen(b) != 17)
        abort();
    (void)rtl_best_channel(t.c_str(), size % 2, 6);
    // At most 17 bytes are copied into 18 zeroed ones, so a terminator remains.
    if (size <= 17) {
        char m[18] = {};
        memcpy(m, data, size);
        wlan_format_mac(m, '-');
    }
    return 0;
}
