// Scanning (see wlan_scan.h). A scan blocks its caller for the duration of
// the scan command.
#include "network/wlan/wlan_scan.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/sslapi/sslapi.h"
#include "network/wlan/wlan_manager.h"
#include "platform/orva_root.h"

extern "C" {
// Runs Wi-Fi scans through the driver operations and turns the text a scan leaves behind into a
// list of access points, strongest first. wlan_manager_get_ap_list is the way in: with a capacity
// it starts a full scan through wlan_scan and then asks the driver for results, without one it
// scans a single channel. wlan_iwlist_scan sends the command's output to SCAN_RESULTS_FILE and
// wlan_iwlist_read_scan_results passes that file to the parser, so a scan has to end before its
// results are read. This flag is up only during a full scan and makes wlan_scan refuse another.
volatile uint32_t g_wlan_scanning = 0;
}

namespace {

uint32_t g_partial_channel = 0;

// Copies up to 17 characters and turns the colons into dashes only if the whole text has the shape
// of a MAC: 00:11:22:33:44:55 becomes 00-11-22-33-44-55, while anything else stays as it was read.
void parse_bssid(const std::string &line, size_t at, WlanApEntry *e)
{
    std::string b = line.substr(at, 17);
    std::snprintf(e->bssid, sizeof e->bssid, "%s", b.c_str());
    if (b.size() != 17)
        return;
    // Indexes 2, 5, 8, 11 and 14 must hold colons, and the other positions hex digits.
    for (size_t i = 0; i < 17; i++) {
        if (i % 3 == 2 ? b[i] != ':' : hex_char_value(b[i]) < 0)
            return;
    }
    for (size_t i = 2; i < 17; i += 3)
        e->bssid[i] = '-';
}

// The name between the quotes is base64. An empty name, or text that does not decode into the
// buffer, leaves the SSID empty.
void parse_essid(const std::string &line, size_t at, WlanApEntry *e)
{
    std::string t = line.substr(at);
    // The closing quote.
    if (!t.empty())
        t.pop_back();
    unsigned char buf[96];
    size_t olen = sizeof buf;
    e->ssid[0] = '\0';
    if (t.empty() || ztssl_base64_decode(reinterpret_cast<const unsigned char *>(t.data()), t.size(), buf, &olen) != 0)
        return;
    // An SSID has at most 32 bytes; the terminator goes behind them.
    size_t n = olen < 32 ? olen : 32;
    std::memcpy(e->ssid, buf, n);
    e->ssid[n] = '\0';
}

} // namespace

// An "Address: " line opens an entry and the lines after it fill that entry through cur. While cur
// is null, before the first address or after a merged duplicate, lines are skipped.
void wlan_iwlist_parse(const char *text, size_t len, std::vector<WlanApEntry> *out)
{
    out->clear();
    WlanApEntry *cur = nullptr;
    size_t pos = 0;
    while (pos < len) {
        size_t e = pos;
        while (e < len && text[e] != '\n')
            e++;
        std::string line(text + pos, e - pos);
        pos = e + 1;
        if (line.size() > 127)
            line.resize(127);
        size_t p;
        if ((p = line.find("Address: ")) != std::string::npos) {
            // Merged duplicates have been popped again, so they do not use up this limit.
            if (out->size() >= SCAN_MAX_ENTRIES) {
                cur = nullptr;
                break;
            }
            out->push_back(WlanApEntry{});
            // push_back may move the vector's storage, so the pointer is taken anew for each
            // entry.
            cur = &out->back();
            parse_bssid(line, p + 9, cur);
            continue;
        }
        if (!cur)
            continue;
        if ((p = line.find("ESSID:\"")) != std::string::npos) {
            parse_essid(line, p + 7, cur);
        } else if ((p = line.find("Encryption key:")) != std::string::npos) {
            // Sets the starting point that the later lines refine: 0 without encryption, 1 with a
            // key but no WPA element seen yet.
            bool on = line.compare(p + 15, 2, "on") == 0;
            cur->auth = on ? 1 : 0;
            cur->encryption = 0;
        } else if (line.find("IE:") != std::string::npos && line.find("WPA2 Version 1") != std::string::npos) {
            // WPA2 alone gives 3 and WPA alone gives 2; once both elements were seen the value is
            // 4, in whichever order they came.
            if (cur->auth <= 1)
                cur->auth = 3;
            else if (cur->auth == 2)
                cur->auth = 4;
        } else if (line.find("IE:") != std::string::npos && line.find("WPA Version 1") != std::string::npos) {
            if (cur->auth <= 1)
                cur->auth = 2;
            else if (cur->auth == 3)
                cur->auth = 4;
        } else if ((p = line.find("Pairwise Ciphers")) != std::string::npos) {
            std::string rest = line.substr(p);
            // 1 is TKIP, 2 is CCMP and 3 is both. For "CCMP TKIP" the first test makes 0 into 1
            // and the second makes 1 into 3.
            if (rest.find("TKIP") != std::string::npos)
                cur->encryption = cur->encryption == 0 ? 1 : cur->encryption == 2 ? 3 : cur->encryption;
            if (rest.find("CCMP") != std::string::npos)
                cur->encryption = cur->encryption == 0 ? 2 : cur->encryption == 1 ? 3 : cur->encryption;
        } else if ((p = line.find("Authentication Suites")) != std::string::npos) {
            // No branch for the WPA elements changes a 5, so it survives further IE lines of this
            // entry.
            if (line.find("PSK", p) == std::string::npos)
                cur->auth = 5;
        } else if ((p = line.find("Channel ")) != std::string::npos) {
            std::string n = line.substr(p + 8);
            // Drops the character behind the number, so "6)" is read as 6.
            if (!n.empty())
                n.pop_back();
            cur->channel = static_cast<uint32_t>(std::strtoul(n.c_str(), nullptr, 10));
        } else if (line.find("Quality") != std::string::npos) {
            // Leaving out the first letter matches both "Signal" and "signal". The offset 12 is
            // the 11 characters of the label plus one separator.
            size_t s = line.find("ignal level");
            int signal = 0;
            if (s != std::string::npos && s + 12 <= line.size())
                signal = std::atoi(line.c_str() + s + 12);
            // A signal of 75 gives level 3 and rssi -25; a signal of 100 gives 5, which is cut to
            // 4.
            int level = signal / 20;
            cur->level = level < 0 ? 0 : level > 4 ? 4 : level;
            cur->rssi = signal - 100;
            // One entry per SSID: the strongest.
            for (size_t i = 0; i + 1 < out->size(); i++) {
                // The last element is cur itself, so the loop stops short of it. A stronger
                // newcomer overwrites the old entry in its place, and on equal levels the old one
                // stays. The popped element takes cur with it, hence the null.
                WlanApEntry &old = (*out)[i];
                if (std::strcmp(old.ssid, cur->ssid) != 0)
                    continue;
                if (old.level < cur->level)
                    old = *cur;
                out->pop_back();
                cur = nullptr;
                break;
            }
        }
    }
    // Stable, so entries of equal level keep the order in which the scan listed them.
    std::stable_sort(out->begin(), out->end(), [](const WlanApEntry &a, const WlanApEntry &b) { return a.level > b.level; });
}

// A channel outside 1 to 13 falls back to a scan of all channels. A return of 0 means that the
// command line was run, not that iwlist itself succeeded.
extern "C" int wlan_iwlist_scan(const char *ifname, const uint32_t *channel)
{
    if (!ifname)
        return -1;
    char cmd[128], out[256];
    if (channel && *channel >= 1 && *channel <= 13)
        std::snprintf(cmd, sizeof cmd, "iwlist %s scanning channel %u > %s\n", ifname, *channel, SCAN_RESULTS_FILE);
    else
        std::snprintf(cmd, sizeof cmd, "iwlist %s scan > %s\n", ifname, SCAN_RESULTS_FILE);
    return wlan_popen_read(cmd, out, sizeof out);
}

extern "C" int wlan_iwlist_read_scan_results(WlanApEntry *out, uint32_t capacity, uint32_t *count)
{
    if (count)
        *count = 0;
    if (!out) {
        WLAN_LOG(3, "No array to store result, or no file to read");
        return -1;
    }
    FILE *f = std::fopen(orva_path(SCAN_RESULTS_FILE).c_str(), "re");
    if (!f) {
        WLAN_LOG(3, "open result_file failed");
        return -1;
    }
    std::string text;
    char buf[4096];
    size_t n;
    // Reading stops once about 1 MiB has been collected.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 20))
        text.append(buf, n);
    std::fclose(f);
    std::vector<WlanApEntry> list;
    wlan_iwlist_parse(text.data(), text.size(), &list);
    WLAN_LOG(1, "got %zu ap items from scan_results", list.size());
    // The list is sorted by now, so a small capacity loses the weakest entries.
    uint32_t k = static_cast<uint32_t>(std::min<size_t>(capacity, list.size()));
    std::copy(list.begin(), list.begin() + k, out);
    if (count)
        *count = k;
    return 0;
}

extern "C" int wlan_scan(const uint32_t *channel)
{
    // Starts above the status codes the station reports, so a query that leaves it alone is not
    // taken for STA_CONNECTING.
    uint32_t connect = 6;
    wlan_manager_sta_get_connect_status(0, &connect);
    if (g_wlan_scanning || connect == STA_CONNECTING || !g_wlan_ops || !g_wlan_ops->scan) {
        WLAN_LOG(2, "already scanning or ops invalid");
        return -1;
    }
    uint32_t sta = 0, ap = 0;
    char ifname[33] = "";
    wlan_manager_sta_get_status(0, &sta);
    wlan_manager_ap_get_status(0, &ap);
    // The station's interface is preferred; the access point's is used only when the station is
    // off.
    if (sta == WLAN_ON) {
        if (!g_wlan_ops->sta->get_ifname || g_wlan_ops->sta->get_ifname(0, sizeof ifname, ifname) != 0) {
            WLAN_LOG(3, "get sta interface failed.");
            return -1;
        }
    } else if (ap == WLAN_ON) {
        if (!g_wlan_ops->ap || !g_wlan_ops->ap->get_ifname || g_wlan_ops->ap->get_ifname(0, sizeof ifname, ifname) != 0) {
            WLAN_LOG(3, "get ap interface failed.");
            return -1;
        }
    } else {
        WLAN_LOG(2, "No interface to scan");
        return -1;
    }
    // A single-channel scan does not raise the flag.
    if (!channel)
        g_wlan_scanning = 1;
    int rc = g_wlan_ops->scan(ifname, channel);
    if (!channel)
        g_wlan_scanning = 0;
    return rc;
}

// A capacity above zero means a full scan plus results, and list must then have room for that many
// entries. Zero means one channel is scanned and the list stays untouched.
extern "C" int wlan_manager_get_ap_list(WlanApList *list, uint32_t capacity)
{
    if (!g_wlan_ops || !g_wlan_ops->sta) {
        WLAN_LOG(3, "not support sta mode.");
        return -1;
    }
    uint32_t sta = 0;
    wlan_manager_sta_get_status(0, &sta);
    if (sta != WLAN_ON || !list)
        return -1;
    if (capacity > 0) {
        list->count = 0;
        list->capacity = capacity;
        std::memset(list->entries, 0, sizeof(WlanApEntry) * capacity);
        // The outcome of the scan is not looked at: the driver is asked for results even when the
        // scan was refused.
        if (!g_wlan_scanning)
            wlan_scan(nullptr);
        WLAN_LOG(1, "INTO WORK: get ap list");
        if (!g_wlan_ops->scan_results)
            return -1;
        return g_wlan_ops->scan_results(list->entries, capacity, &list->count);
    }
    if (g_wlan_scanning)
        return -1;
    // Steps by three around 13 channels: 3, 6, 9, 12, 2, 5, 8, 11, 1, 4, 7, 10, 13, then 3 again.
    // As 3 and 13 share no factor, 13 calls cover every channel.
    g_partial_channel = ((g_partial_channel + 2) % 13) + 1;
    return wlan_scan(&g_partial_channel);
}
