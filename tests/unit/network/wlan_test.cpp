// The Wi-Fi side's own logic: hostapd's configuration as written from the
// manager's settings, the automatic channel, the MAC lists, the scan and
// driver-file parsers, the supplicant's encodings, event codes and masked
// command log, and the manager's wrappers over a recording driver table.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/models.h"
#include "core/datastore/ds_config.h"
#include "core/flash/flash.h"
#include "core/models/models.h"
#include "ds_fixture.h"
#include "network/wlan/wlan_hostapd.h"
#include "network/wlan/wlan_manager.h"
#include "network/network_models.h"
#include "network/wlan/wlan_models.h"
#include "network/wlan/wlan_module.h"
#include "network/wlan/wlan_ops.h"
#include "network/wlan/wlan_scan.h"
#include "network/wlan/wlan_supplicant.h"
#include "platform/bytes.h"
#include "platform/devcmd.h"
#include "platform/msg.h"
#include "platform/orva_root.h"

namespace {

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison.
std::string slurp(const std::string &p)
{
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void put_file(const std::string &p, const std::string &text, bool exec = false)
{
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // The stream is a temporary that closes at the end of this statement, so the text is complete
    // on disk before the mode is changed or the file is read or run.
    std::ofstream(p) << text;
    if (exec)
        chmod(p.c_str(), 0755);
}

WlanApConfig ap_config(uint32_t channel, uint32_t width, uint32_t security, const char *key, uint32_t hwmode = 5,
                       uint32_t band = 0)
{
    // Zeroing first leaves the MAC list empty and its mode 0 unless a test fills them in.
    WlanApConfig c{};
    c.on_boot = 1;
    std::strcpy(c.ssid, "Vorn_Cam_4101");
    c.broadcast_ssid = 1;
    std::strcpy(c.region, "JP");
    c.band = band;
    c.channel = channel;
    c.hwmode = hwmode;
    c.channel_width = width;
    c.security = security;
    // Fixed for all callers; it comes out as wpa_pairwise=CCMP in the written file.
    c.encryption = 2;
    // A key longer than the field is cut, with the terminating zero kept.
    std::snprintf(c.key, sizeof c.key, "%s", key);
    return c;
}

// Writes the default text under root_, runs the generator and reads back the file it produced.
// value() picks single settings out of that text.
class WlanFiles : public DsTest {
protected:
    std::string conf_path() { return root_ + HOSTAPD_CONF; }
    void defaults(const std::string &text) { put_file(root_ + HOSTAPD_DEFAULT_CONF, text); }
    // The file as written from `c` over the default text.
    std::string written(const std::string &dflt, WlanApConfig c)
    {
        // c was passed by value, so whatever the generator changes through the pointer stays out
        // of the caller's config.
        defaults(dflt);
        put_file(root_ + HOSTAPD_DEFAULT_ACCEPT, "");
        put_file(root_ + HOSTAPD_DEFAULT_DENY, "");
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
        // do not compile in a function that returns a string.
        EXPECT_EQ(rtl_ap_hostapd_conf(&c), 0);
        return slurp(conf_path());
    }
    static bool has_line(const std::string &text, const std::string &line)
    {
        return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
    }
    static std::string value(const std::string &text, const std::string &key)
    {
        // The added newline lets the first line match like the others, and the trailing = keeps
        // wpa from matching wpa_psk.
        size_t p = ("\n" + text).find("\n" + key + "=");
        if (p == std::string::npos)
            return "(absent)";
        // p counts in the text with one extra character in front, so it is the index of the key
        // itself in the plain text. For wpa in "wpa=2\n", p is 0, s is 4, e is 5 and the result is
        // "2". Without a final newline e is npos and substr runs to the end.
        size_t s = p + key.size() + 1, e = text.find('\n', s);
        return text.substr(s, e - s);
    }
};

// Mixes keys that the generator writes itself, such as interface, hw_mode and wpa_psk, with
// driver, ctrl_interface and beacon_int, which it only carries over. The stored wpa_psk must
// vanish when a passphrase is set.
const char *const k_default = "interface=wlan1\ndriver=none\nctrl_interface=/var/run/hostapd\nhw_mode=g\n"
                              "ht_capab=[SHORT-GI-20]\nwpa_psk=0123456789012345678901234567890123456789012345678901234567890123\n"
                              "beacon_int=100\n";

TEST_F(WlanFiles, LineOrderThenTheDefaultsUnknownKeys)
{
    // The file is in place from the start, yet the first write below still ends on channel 6; only
    // once iwlist exists is 11 taken from it.
    put_file(root_ + RTL_BEST_CHANNEL_FILE, "best_channel_5G=149\nbest_channel_24G=11\n");
    // Without the scan tool the driver computes nothing: the fallback channel.
    EXPECT_EQ(value(written(k_default, ap_config(0, 0, 3, "password123")), "channel"), "6");
    put_file(root_ + "/usr/bin/iwlist", "#!/bin/sh\necho \"$1: scan done\"\n", true);
    std::string t = written(k_default, ap_config(0, 0, 3, "password123"));
    EXPECT_EQ(slurp(root_ + AUTO_CHANNEL_SCAN_FILE), "wlan1: scan done\n");
    const std::string root = orva_root();
    // Whole-text comparison, because the order counts: the settings first, in a fixed order, then
    // the carried-over defaults in the order they had there.
    EXPECT_EQ(t, "ssid=Vorn_Cam_4101\nignore_broadcast_ssid=0\ncountry_code=JP\nchannel=11\ninterface=wlan1\n"
                 "hw_mode=g\nieee80211n=1\nrequire_ht=0\nht_capab=[SHORT-GI-20]\nauth_algs=3\nwpa=2\n"
                 "wpa_key_mgmt=WPA-PSK\nwpa_pairwise=CCMP\nwpa_passphrase=password123\nap_isolate=0\n"
                 "macaddr_acl=0\ndeny_mac_file=" +
                     root + "/tmp/hostapd.deny\ndriver=none\nctrl_interface=/var/run/hostapd\nbeacon_int=100\n");
    // The key itself is never in the log, and only the daemon reads the file.
    EXPECT_EQ(count_logs("password123"), 0);
    struct stat st {};
    ASSERT_EQ(stat(conf_path().c_str(), &st), 0);
    // The mask drops the file type bits that stat also reports.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

struct ConfCase {
    const char *name;
    // width 1 asks for 40 MHz and 0 for 20 MHz. band 0 is 2.4 GHz and 1 is 5 GHz.
    uint32_t channel, width, security, hwmode, band;
    const char *key;
    std::vector<std::pair<const char *, const char *>> values;   // key, value or "(absent)"
};

// Has to be defined before the table, whose rows keep pointers into it. Objects in one source file
// are initialised in order, and this one is never changed, so the pointers stay valid.
const std::string k64(64, 'b');
// Security 0 and 1 give wpa=0, 2 gives 1, 3 gives 2 and 4 gives 3. At 40 MHz the second half of
// the channel depends on the primary: 149 extends upward, 153 downward, and 165 has no partner, so
// it falls back to 20 MHz. The same gap shows in the ac rows, where 36 and 44 get vht_oper_chwidth
// 1 but 165 gets 0.
const std::vector<ConfCase> k_conf_cases = {
    {"ht40_149_above", 149, 1, 3, 6, 1, "password123",
     {{"ht_capab", "[SHORT-GI-20][HT40+][SHORT-GI-40]"}, {"ssid", "Vorn_Cam_4101_5G"}, {"hw_mode", "a"}}},
    {"ht40_153_below", 153, 1, 3, 6, 1, "password123", {{"ht_capab", "[SHORT-GI-20][HT40-][SHORT-GI-40]"}}},
    {"ht40_165_none", 165, 1, 3, 6, 1, "password123", {{"ht_capab", "[SHORT-GI-20]"}}},
    {"ht20_drops_ht40", 6, 0, 3, 5, 0, "password123", {{"ht_capab", "[SHORT-GI-20]"}}},
    {"psk_64_hex", 6, 0, 3, 5, 0, k64.c_str(), {{"wpa_psk", k64.c_str()}, {"wpa_passphrase", "(absent)"}}},
    {"passphrase_drops_default_psk", 6, 0, 2, 5, 0, "password123",
     {{"wpa", "1"}, {"wpa_passphrase", "password123"}, {"wpa_psk", "(absent)"}}},
    {"wep_is_open", 6, 0, 1, 5, 0, "abcde", {{"wpa", "0"}, {"wpa_key_mgmt", "(absent)"}}},
    {"psk_mixed", 6, 0, 4, 2, 0, "password123", {{"wpa", "3"}, {"hw_mode", "g"}, {"ieee80211n", "0"}}},
    {"n_band0_requires_ht", 6, 0, 0, 3, 0, "", {{"hw_mode", "g"}, {"require_ht", "1"}, {"wpa", "0"}}},
    {"ac_on_36", 36, 0, 3, 8, 1, "password123", {{"ieee80211ac", "1"}, {"require_vht", "1"}, {"vht_oper_chwidth", "1"}}},
    {"ac_on_165_keeps_width", 165, 0, 3, 8, 1, "password123", {{"vht_oper_chwidth", "0"}}},
    {"an_ac", 44, 0, 3, 9, 1, "password123", {{"require_vht", "0"}, {"vht_oper_chwidth", "1"}}},
};

class ConfCases : public WlanFiles, public ::testing::WithParamInterface<ConfCase> {};

// After the row's own values, the test looks for a second copy of four keys by searching again
// from one past the first hit. If a key is absent, npos plus 1 wraps to 0, so the second search
// starts at the beginning and again finds nothing.
TEST_P(ConfCases, Values)
{
    const ConfCase &c = GetParam();
    std::string t = written(k_default, ap_config(c.channel, c.width, c.security, c.key, c.hwmode, c.band));
    for (auto &[k, v] : c.values)
        EXPECT_EQ(value(t, k), v) << k << " in\n" << t;
    // Every known key once: nothing of the defaults is written twice.
    for (const char *k : {"hw_mode", "ht_capab", "interface", "wpa_psk"})
        EXPECT_EQ(t.find(std::string("\n") + k + "=", t.find(std::string("\n") + k + "=") + 1), std::string::npos) << k;
}

INSTANTIATE_TEST_SUITE_P(Table, ConfCases, ::testing::ValuesIn(k_conf_cases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(WlanFiles, AutomaticChannelFallsBackPerBand)
{
    // Channel 0 means automatic. This root has neither the scan tool nor a best channel file, so
    // the fallback applies: 6 for band 0 and 153 for band 1.
    std::string t = written(k_default, ap_config(0, 0, 3, "password123", 5, 0));
    EXPECT_EQ(value(t, "channel"), "6");
    t = written(k_default, ap_config(0, 0, 3, "password123", 5, 1));
    EXPECT_EQ(value(t, "channel"), "153");
    EXPECT_EQ(value(t, "hw_mode"), "a");
    EXPECT_EQ(value(t, "ssid"), "Vorn_Cam_4101_5G");
    // The first line names the key but has no value, so the parser has to go on to the second and
    // return 3.
    EXPECT_EQ(rtl_best_channel("best_channel_24G\nbest_channel_24G=3\n", 0, 6), 3);
    // A 5 GHz entry does not answer for band 0, so the last argument, the fallback, comes back.
    EXPECT_EQ(rtl_best_channel("best_channel_5G=36\n", 0, 6), 6);
}

TEST_F(WlanFiles, InvalidDefaultLineLeavesTheCopy)
{
    // The bad line sits between two good ones, so parsing has to fail halfway. The configuration
    // must then equal the default text byte for byte, with none of the settings mixed in.
    const std::string bad = "interface=wlan1\nthis line has no pair\nauth_algs=3\n";
    defaults(bad);
    WlanApConfig c = ap_config(6, 0, 3, "password123");
    EXPECT_NE(rtl_ap_hostapd_conf(&c), 0);
    EXPECT_EQ(slurp(conf_path()), bad);
    EXPECT_GT(count_logs("invalid line 'this line has no pair'"), 0);
    // Each text is parsed alone into a fresh config, so every refusal is due to that one line: no
    // algorithm bit set, a passphrase under 8 characters, a PSK that is not 64 digits, and a deny
    // list path under /tmp.
    for (const char *t : {"auth_algs=0\n", "wpa_passphrase=short\n", "wpa_psk=abc\n", "deny_mac_file=/tmp/none\n"}) {
        HostapdBssConfig b{};
        EXPECT_NE(wlan_hostapd_parse_conf(t, std::strlen(t), &b), 0) << t;
    }
}

TEST_F(WlanFiles, MacListsRoundTrip)
{
    // One entry has a description and one has none, so the round trip also shows that an empty
    // description stays empty and does not pick up its neighbour's.
    HostapdMacEntry e[2] = {{"aa:bb:cc:dd:ee:01", "phone"}, {"aa:bb:cc:dd:ee:02", ""}};
    ASSERT_EQ(wlan_hostapd_write_maclist(HOSTAPD_ACCEPT, e, 2), 0);
    std::vector<HostapdMacEntry> got;
    ASSERT_EQ(wlan_hostapd_read_maclist(HOSTAPD_ACCEPT, &got), 0);
    ASSERT_EQ(got.size(), 2u);   // the eight empty entries hold no MAC
    EXPECT_STREQ(got[0].mac, "aa:bb:cc:dd:ee:01");
    EXPECT_STREQ(got[0].description, "phone");
    EXPECT_STREQ(got[1].description, "");
    EXPECT_NE(wlan_hostapd_read_maclist("/tmp/absent.list", &got), 0);
    // An accept list in the settings goes to the accept file.
    WlanApConfig c = ap_config(6, 0, 3, "password123");
    // Mode 1 turns the list into an accept list: macaddr_acl becomes 1 and the file is named by
    // accept_mac_file. With the mode at 0, the other tests get deny_mac_file.
    c.acl = 1;
    c.acl_list[0] = e[0];
    c.acl_count = 1;
    std::string t = written(k_default, c);
    EXPECT_EQ(value(t, "macaddr_acl"), "1");
    EXPECT_EQ(value(t, "accept_mac_file"), root_ + HOSTAPD_ACCEPT);
    // The description goes on a line of its own above its MAC. hostapd treats lines starting with
    // # as comments, so the text survives for the reader without disturbing the daemon.
    EXPECT_NE(slurp(root_ + HOSTAPD_ACCEPT).find("#DESCRIPTION:phone\naa:bb:cc:dd:ee:01\n"), std::string::npos);
}

// 2 puts the second 20 MHz above the primary channel, 1 below, and 0 means no pair. These are the
// values behind HT40+ for 149 and HT40- for 153. In the lower band the switch falls between 5 and
// 6; in the upper band it alternates within each pair, as with 36 and 40.
TEST(WlanTables, Ht40Direction)
{
    struct {
        uint32_t ch;
        int dir;
    } k[] = {{1, 2}, {5, 2}, {6, 1}, {14, 1}, {36, 2}, {40, 1}, {149, 2}, {153, 1}, {157, 2}, {161, 1}, {165, 0}};
    for (auto &c : k)
        EXPECT_EQ(rtl_ht40_direction(c.ch), c.dir) << c.ch;
}

// Of the regions tried, only US and JP have a number of their own. The others, the empty string
// included, get "0".
TEST(WlanTables, CountryNumbers)
{
    EXPECT_STREQ(rtl_country_number("US"), "1");
    EXPECT_STREQ(rtl_country_number("JP"), "2");
    EXPECT_STREQ(rtl_country_number("EU"), "0");
    EXPECT_STREQ(rtl_country_number("KR"), "0");
    EXPECT_STREQ(rtl_country_number(""), "0");
}

// Both rssi: and rssi= are accepted. The top step lies between -50, level 4, and -51, level 3. A
// positive value or a text without a reading is refused with level -1.
TEST(WlanTables, RssiLevels)
{
    struct {
        const char *text;
        int rc, rssi, level;
    } k[] = {{"rssi:-75", 0, -75, 2}, {"rssi:-50", 0, -50, 4}, {"rssi=-100", 0, -100, 0},
             {"rssi:-51", 0, -51, 3},  {"rssi:12", -1, 12, -1},  {"no signal", -1, 0, -1}};
    for (auto &c : k) {
        // 7 is not a level any row expects, so a -1 in the refused rows shows that the parser
        // wrote it.
        int32_t rssi = 0, level = 7;
        EXPECT_EQ(rtl_parse_rssi(c.text, &rssi, &level), c.rc) << c.text;
        EXPECT_EQ(level, c.level) << c.text;
        // The reading is compared only on success; the rssi column of the refused rows is not
        // checked.
        if (c.rc == 0) {
            EXPECT_EQ(rssi, c.rssi) << c.text;
        }
    }
}

TEST(WlanTables, DriverTexts)
{
    char ssid[33];
    EXPECT_EQ(rtl_parse_essid("wlan0     IEEE 802.11bgn  ESSID:\"HomeNet\"  Nickname:\"x\"\n", ssid, sizeof ssid), 0);
    EXPECT_STREQ(ssid, "HomeNet\"  Nickname:\"x");   // cut at the last quote of the line, as the driver's tool
    EXPECT_EQ(rtl_parse_essid("ESSID:\"Cafe\"\nMode:Managed", ssid, sizeof ssid), 0);
    EXPECT_STREQ(ssid, "Cafe");
    // An empty name and an unquoted off/any both mean no network, so they must be errors rather
    // than an empty success.
    EXPECT_NE(rtl_parse_essid("ESSID:\"\"\n", ssid, sizeof ssid), 0);
    EXPECT_NE(rtl_parse_essid("ESSID:off/any\n", ssid, sizeof ssid), 0);
    // Room for 17 characters and the terminating zero. The address comes out in capitals with
    // dashes, whatever the driver printed.
    char b[18];
    EXPECT_EQ(rtl_parse_bssid("wlan1 mac_addr = 0a:1b:2c:3d:4e:5f", sizeof b, b), 0);
    EXPECT_STREQ(b, "0A-1B-2C-3D-4E-5F");
    // A missing colon shifts the pairs that follow, so the address is refused even though more
    // digits come after it.
    EXPECT_NE(rtl_parse_bssid("mac_addr = 0a:1b2c:3d:4e:5f:00", sizeof b, b), 0);
    EXPECT_NE(rtl_parse_bssid("mac_addr = 0g:1b:2c:3d:4e:5f", sizeof b, b), 0);
    // The number ends at the comma, so cur_bwmode on the same line does not disturb it.
    int ch = 0;
    EXPECT_EQ(rtl_parse_cur_channel("bssid=x\ncur_channel=11, cur_bwmode=0\n", &ch), 0);
    EXPECT_EQ(ch, 11);
    // A writable array, because the address is converted in place.
    char m[] = "aa:bb:cc:dd:ee:ff";
    EXPECT_EQ(wlan_format_mac(m, '-'), 0);
    EXPECT_STREQ(m, "AA-BB-CC-DD-EE-FF");
    // Also 17 characters long, like a good address, so length alone cannot reject it. The first
    // colon is at index 4, where a digit belongs, and index 2 holds b.
    char bad[] = "aabb:cc:dd:ee:ff0";
    EXPECT_NE(wlan_format_mac(bad, '-'), 0);
}

// A scan as the driver's tool prints it, ESSIDs in Base64.
const char *const k_scan =
    "wlan0     Scan completed :\n"
    "          Cell 01 - Address: 0a:1b:2c:3d:4e:01\n"
    "                    ESSID:\"SG9tZU5ldA==\"\n"                  // HomeNet
    "                    Channel 6)\n"
    "                    Encryption key:on\n"
    "                    IE: IEEE 802.11i/WPA2 Version 1\n"
    "                        Pairwise Ciphers (1) : CCMP\n"
    "                        Authentication Suites (1) : PSK\n"
    "                    Quality=70/100  Signal level=40/100\n"
    "          Cell 02 - Address: 0a:1b:2c:3d:4e:02\n"
    "                    ESSID:\"SG9tZU5ldA==\"\n"
    "                    Encryption key:on\n"
    "                    Quality=70/100  Signal level=80/100\n"
    "          Cell 03 - Address: 0a:1b:2c:3d:4e:03\n"
    "                    ESSID:\"SG9tZU5ldA==\"\n"
    "                    Quality=70/100  Signal level=85/100\n"
    "          Cell 04 - Address: 0a:1b:2c:3d:4e:04\n"
    "                    ESSID:\"T2ZmaWNl\"\n"                      // Office
    "                    Channel 11)\n"
    "                    Encryption key:on\n"
    "                    IE: WPA Version 1\n"
    "                    IE: IEEE 802.11i/WPA2 Version 1\n"
    "                        Pairwise Ciphers (2) : TKIP CCMP\n"
    "                        Authentication Suites (1) : 802.1x\n"
    "                    Quality=70/100  Signal level=60/100\n"
    "          Cell 05 - Address: zz\n"
    "                    ESSID:\"!!notbase64\"\n"
    "                    Encryption key:off\n"
    "                    Quality=10/100  Signal level=10/100\n";

// The five cells become three entries: cells 1 to 3 share the name HomeNet and only one survives.
// Entries keep the order in which their names first appeared.
TEST(WlanScan, ParserKeepsTheStrongestPerSsid)
{
    std::vector<WlanApEntry> v;
    wlan_iwlist_parse(k_scan, std::strlen(k_scan), &v);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_STREQ(v[0].ssid, "HomeNet");
    EXPECT_EQ(v[0].level, 4);                    // 80 replaced 40; 85 (also level 4) did not replace it
    EXPECT_STREQ(v[0].bssid, "0a-1b-2c-3d-4e-02");   // the case the scan printed
    // The signal level out of 100 becomes dBm by subtracting 100: 80 gives -20, and Office's 60
    // gives -40.
    EXPECT_EQ(v[0].rssi, -20);
    EXPECT_STREQ(v[1].ssid, "Office");
    EXPECT_EQ(v[1].level, 3);
    EXPECT_EQ(v[1].rssi, -40);
    EXPECT_EQ(v[1].auth, 5u);                    // not a PSK suite
    // 3 stands for TKIP and CCMP together; the CCMP-only network further down gives 2.
    EXPECT_EQ(v[1].encryption, 3u);
    EXPECT_EQ(v[1].channel, 11u);
    // A cell with a bad address and a bad name is still kept, as an entry with an empty name. Its
    // key is off, hence auth 0.
    EXPECT_STREQ(v[2].ssid, "");                 // undecodable name
    EXPECT_EQ(v[2].auth, 0u);
    const char *wpa2 = "Address: 0a:1b:2c:3d:4e:01\nESSID:\"SG9tZU5ldA==\"\nEncryption key:on\n"
                       "IE: IEEE 802.11i/WPA2 Version 1\nPairwise Ciphers (1) : CCMP\nAuthentication Suites (1) : PSK\n";
    // The vector still holds three entries from the first parse. A size of 1 afterwards shows that
    // the parser replaces the contents instead of appending.
    wlan_iwlist_parse(wpa2, std::strlen(wpa2), &v);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].auth, 3u);
    EXPECT_EQ(v[0].encryption, 2u);
    EXPECT_STREQ(v[0].bssid, "0a-1b-2c-3d-4e-01");
}

// A number after WLAN_WPA_STATUS is returned as it is. Otherwise the text decides: an
// authentication timeout is 10, a failed handshake or a privacy mismatch 11. Everything else here,
// including a status without its number and an empty event, is 12.
TEST(WlanSupplicant, EventCodes)
{
    struct {
        const char *ev;
        uint32_t code;
    } k[] = {{"<3>WLAN_WPA_STATUS 9", 9},
             {"<3>WLAN_WPA_STATUS 3", 3},
             {"<3>WLAN_WPA_STATUS", 12},
             {"<3>wlan0: Authentication with 0a:1b:2c:3d:4e:01 timed out.", 10},
             {"<3>WPA: 4-Way Handshake failed - pre-shared key may be incorrect", 11},
             {"<3>CTRL-EVENT-PRIVACY-MISMATCH", 11},
             {"<3>CTRL-EVENT-SCAN-STARTED ", 12},
             {"", 12}};
    for (auto &c : k)
        EXPECT_EQ(wlan_wpa_event_code(c.ev, std::strlen(c.ev)), c.code) << c.ev;
}

TEST(WlanSupplicant, SsidEncodings)
{
    // Large enough for 64 bytes as 128 hex digits plus the zero, so the refusal of the 64-byte
    // name below comes from the name's length and not from a lack of room.
    char out[140];
    // Plain printable names are sent in quotes; names with other bytes are sent as bare lowercase
    // hex, two digits a byte.
    ASSERT_EQ(wpa_ssid_encode(reinterpret_cast<const uint8_t *>("HomeNet"), 7, out, sizeof out), 0);
    EXPECT_STREQ(out, "\"HomeNet\"");
    const char *utf8 = "\xe5\xae\xb6";   // 家
    ASSERT_EQ(wpa_ssid_encode(reinterpret_cast<const uint8_t *>(utf8), 3, out, sizeof out), 0);
    EXPECT_STREQ(out, "e5aeb6");
    char gb[33];
    // The return value is the number of bytes written: the three UTF-8 bytes e5 ae b6 become the
    // two GB2312 bytes bc d2. That count is what the encoder is given next.
    ASSERT_EQ(wlan_ssid_utf8_to_gb2312(utf8, gb, sizeof gb), 2);
    ASSERT_EQ(wpa_ssid_encode(reinterpret_cast<const uint8_t *>(gb), 2, out, sizeof out), 0);
    EXPECT_STREQ(out, "bcd2");
    std::string longer(64, '\x01');
    EXPECT_NE(wpa_ssid_encode(reinterpret_cast<const uint8_t *>(longer.data()), longer.size(), out, sizeof out), 0);
    char s[33];
    // The newline that ends a reply is dropped before the closing quote is looked for.
    EXPECT_EQ(wlan_wpa_decode_ssid("\"HomeNet\"\n", s, sizeof s), 0);
    EXPECT_STREQ(s, "HomeNet");
    EXPECT_EQ(wlan_wpa_decode_ssid("e5aeb6", s, sizeof s), 0);
    EXPECT_STREQ(s, utf8);
    // An odd number of digits cannot be whole bytes, and zz is not hex. An empty quoted name is
    // refused as well, so a caller never receives an empty SSID as a success.
    EXPECT_NE(wlan_wpa_decode_ssid("e5aeb", s, sizeof s), 0);
    EXPECT_NE(wlan_wpa_decode_ssid("zz", s, sizeof s), 0);
    EXPECT_NE(wlan_wpa_decode_ssid("\"\"", s, sizeof s), 0);
}

TEST(WlanSupplicant, KeysAreMaskedInTheCommandLog)
{
    char out[256];
    // Covers both quoted and bare values and four field names, so masking must go by the field and
    // not by the quotes.
    for (const char *c : {"SET_NETWORK 0 psk \"password123\"", "SET_NETWORK 1 wep_key0 \"abcde\"",
                          "SET_NETWORK 3 password secret", "SET_NETWORK 0 sae_password x"}) {
        wlan_wpa_log_text(c, out, sizeof out);
        EXPECT_NE(std::string(out).find("***"), std::string::npos) << c;
        EXPECT_EQ(std::string(out).find("password123"), std::string::npos);
        EXPECT_EQ(std::string(out).find("abcde"), std::string::npos);
        EXPECT_EQ(std::string(out).find("secret"), std::string::npos);
    }
    // A command without a secret has to pass through unchanged, so that the log stays useful.
    wlan_wpa_log_text("SET_NETWORK 0 ssid \"HomeNet\"", out, sizeof out);
    EXPECT_STREQ(out, "SET_NETWORK 0 ssid \"HomeNet\"");
}

// ---- the manager over a recording driver table

struct Rec {
    // Driver calls in the order they were made. Reads and config writes are not logged, so the
    // expected lists in the tests name just starts, stops, connects and MAC changes.
    std::vector<std::string> calls;
    uint32_t ap = 0, sta = 0, connect = 0;
    WlanApConfig apc{};
    WlanStaConfig stac{};
};
// The driver table holds plain function pointers without a context argument, so the recording
// functions reach the current test's record through this global. SetUp points it at the fixture's
// member.
Rec *g_rec;

int r_ap_start(uint32_t, int *)
{
    g_rec->calls.push_back("ap start");
    // Starting also flips the status that r_ap_status reports, so the manager sees the mode as on
    // at its next call.
    g_rec->ap = 1;
    return 0;
}
int r_ap_stop(uint32_t, int *u)
{
    // The flag behind the pointer is logged, with -1 for a null pointer. "ap stop 0" therefore
    // shows that a flag was passed and that it was 0.
    g_rec->calls.push_back("ap stop " + std::to_string(u ? *u : -1));
    g_rec->ap = 0;
    return 0;
}
int r_ap_status(uint32_t, uint32_t *s)
{
    *s = g_rec->ap;
    return 0;
}
int r_ap_get(uint32_t, WlanApConfig *c)
{
    *c = g_rec->apc;
    return 0;
}
int r_ap_set(uint32_t, const WlanApConfig *c)
{
    g_rec->apc = *c;
    return 0;
}
int r_set_mac(uint32_t, const char *m)
{
    g_rec->calls.push_back(std::string("mac ") + m);
    return 0;
}
int r_sta_start(uint32_t, int *)
{
    g_rec->calls.push_back("sta start");
    g_rec->sta = 1;
    return 0;
}
int r_sta_stop(uint32_t, int *u)
{
    g_rec->calls.push_back("sta stop " + std::to_string(u ? *u : -1));
    g_rec->sta = 0;
    return 0;
}
int r_sta_status(uint32_t, uint32_t *s)
{
    *s = g_rec->sta;
    return 0;
}
int r_connect(uint32_t, int *r)
{
    g_rec->calls.push_back("connect");
    if (r)
        *r = 0;
    return 0;
}
int r_connect_status(uint32_t, uint32_t *s)
{
    *s = g_rec->connect;
    return 0;
}
int r_sta_get(uint32_t, WlanStaConfig *c)
{
    *c = g_rec->stac;
    return 0;
}
int r_sta_set(uint32_t, const WlanStaConfig *c)
{
    g_rec->stac = *c;
    return 0;
}

// The entries are matched by position, so a change in the order of the table's fields has to be
// followed here. Null marks an operation this driver does not offer.
const WlanApOps k_rap = {r_ap_start, r_ap_stop, r_ap_status, r_ap_get, r_ap_set, nullptr, r_set_mac, nullptr, nullptr};
const WlanStaOps k_rsta = {r_sta_start, r_sta_stop, r_sta_status, r_connect, nullptr, r_connect_status, r_sta_get,
                           r_sta_set,   nullptr,    nullptr,      nullptr,   nullptr,  nullptr,          nullptr};
// Offers only the access point and station tables; the refusals in the first manager test rely on
// the other slots being null.
const WlanOps k_rops = {nullptr, &k_rap, &k_rsta, nullptr, nullptr, nullptr, nullptr, nullptr, {nullptr, nullptr}, nullptr};

// Runs the manager's functions against the recording table, with the default datastore behind
// them. Driver calls end up in rec.calls and four kinds of message in sent, so a test can check
// both sides of an action.
class WlanManager : public DsTest {
protected:
    Rec rec;
    // Static because on_msg is registered as a plain function and has no object to write to. It
    // outlives a single test, so SetUp clears it.
    static std::vector<std::pair<uint32_t, std::vector<uint8_t>>> sent;
    static int on_msg(uint32_t id, const void *d, uint32_t len)
    {
        auto *p = static_cast<const uint8_t *>(d);
        // The payload is copied, so a test can read it after the sender's buffer is gone.
        sent.emplace_back(id, std::vector<uint8_t>(p, p + len));
        return 0;
    }
    void SetUp() override
    {
        DsTest::SetUp();
        namespace fs = std::filesystem;
        fs::copy(ORVA_TEST_SOURCE_DIR "/rootfs", root_,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        flash_size_cache_reset();
        orva_models_register();
        ASSERT_EQ(ds_modeling(), 0);
        ds_load_default_config();
        g_rec = &rec;
        g_wlan_ops = &k_rops;
        sent.clear();
        // The casts give the braced list a single element type. TearDown detaches the same four
        // ids, so an id added here has to be added there too.
        for (uint32_t id : {(uint32_t)MSG_LED_STATE, (uint32_t)MSG_DHCPS_START, (uint32_t)MSG_ONVIF_STATUS,
                            (uint32_t)MSG_DHCPS_STOP})
            msg_attach_handler(id, on_msg);
    }
    void TearDown() override
    {
        for (uint32_t id : {(uint32_t)MSG_LED_STATE, (uint32_t)MSG_DHCPS_START, (uint32_t)MSG_ONVIF_STATUS,
                            (uint32_t)MSG_DHCPS_STOP})
            msg_detach_handler(id, on_msg);
        // Removes the table while the record it writes to still exists, so nothing in the base
        // teardown can reach the recording functions through it.
        g_wlan_ops = nullptr;
        flash_size_cache_reset();
        DsTest::TearDown();
    }
    size_t count(uint32_t id)
    {
        size_t n = 0;
        for (auto &s : sent)
            n += s.first == id;
        return n;
    }
};
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> WlanManager::sent;

TEST_F(WlanManager, ModesTheRealtekTableLacksAreRefused)
{
    EXPECT_EQ(wlan_manager_monitor_start(0), -1);
    EXPECT_EQ(wlan_manager_cascade_start(0), -1);
    EXPECT_EQ(wlan_manager_init_reconnect_ctx(0, 0, 0), -1);
    EXPECT_GT(count_logs("Not support monitor mode."), 0);
    EXPECT_GT(count_logs("Not support cascade mode."), 0);
    EXPECT_GT(count_logs("Not support reonboarding."), 0);
    // Starts at 9 so that the 0 checked below shows the refused call still wrote a status.
    uint32_t s = 9;
    EXPECT_EQ(wlan_manager_monitor_get_status(0, &s), -1);
    EXPECT_EQ(s, 0u);
    // From here on even the modes the table offers must be refused, with a log entry instead of a
    // null dereference.
    g_wlan_ops = nullptr;
    EXPECT_EQ(wlan_manager_ap_start(0), -1);
    EXPECT_EQ(wlan_manager_set_init_status(0, 1, 1, 1, 1), -1);
    EXPECT_GT(count_logs("g_wlan_ops == NULL."), 0);
}

TEST_F(WlanManager, SecondApStartChangesNothing)
{
    // The first start sets rec.ap to 1, so the second call finds the mode already on. It still
    // returns 0, but the driver must see one start and the ONVIF message must go out once.
    ASSERT_EQ(wlan_manager_ap_start(0), 0);
    ASSERT_EQ(wlan_manager_ap_start(0), 0);
    EXPECT_GT(count_logs("AP booting or already ON."), 0);
    EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "ap start"), 1);
    run_for(100);
    // LED event 7 is state 8; without "wlan1" no DHCP server start.
    ASSERT_GE(count(MSG_LED_STATE), 1u);
    EXPECT_EQ(count(MSG_ONVIF_STATUS), 1u);
    EXPECT_EQ(count(MSG_DHCPS_START), 0u);
    bool led8 = false;
    for (auto &s : sent)
        led8 |= s.first == MSG_LED_STATE && get_le32(s.second.data()) == 8;
    EXPECT_TRUE(led8);
}

TEST_F(WlanManager, NotResetMarkerKeepsBothModes)
{
    // Both modes are on, so without the marker file each stop would have something to do. The
    // calls still return 0; only the empty call list shows that nothing was stopped.
    rec.ap = rec.sta = 1;
    put_file(root_ + "/tmp/wifi_not_reset", "");
    EXPECT_EQ(wlan_manager_ap_stop(0, 0), 0);
    EXPECT_EQ(wlan_manager_sta_stop(0, 0), 0);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(rec.ap, 1u);
}

TEST_F(WlanManager, SwitchModeOrders)
{
    // Mode 0 is access point only, 1 station only and 2 both. Besides the driver calls, each row
    // gives the on_boot flags and connect_onboot that must be stored, so the choice also holds at
    // the next boot.
    struct {
        int mode;
        std::vector<std::string> calls;
        uint32_t ap_on, sta_on, connect;
    } k[] = {{0, {"ap start"}, 1, 0, 0},
             {1, {"ap stop 0", "sta start", "connect"}, 0, 1, 1},
             {2, {"ap start", "sta start"}, 1, 1, 0}};
    for (auto &c : k) {
        rec.calls.clear();
        // Only mode 1 begins with the access point on, so that there is something to stop. The
        // other rows expect a real "ap start", which an access point already running would
        // suppress.
        rec.ap = c.mode == 1 ? 1 : 0;
        rec.sta = 0;
        rec.stac = WlanStaConfig{};
        EXPECT_EQ(wlan_manager_switch_mode(c.mode), 0);
        // MAC changes are left out of the comparison, so the rows fix only the order of starts,
        // stops and connects.
        std::vector<std::string> starts;
        for (auto &s : rec.calls)
            if (s.compare(0, 4, "mac ") != 0)
                starts.push_back(s);
        EXPECT_EQ(starts, c.calls) << c.mode;
        EXPECT_EQ(rec.apc.on_boot, c.ap_on) << c.mode;
        EXPECT_EQ(rec.stac.on_boot, c.sta_on) << c.mode;
        EXPECT_EQ(rec.stac.connect_onboot, c.connect) << c.mode;
    }
    EXPECT_EQ(wlan_manager_switch_mode(5), -1);
}

TEST_F(WlanManager, RestartDelays)
{
    // The delay is held between 0 and 15: 30 becomes 15, 3 stays as it is and -4 becomes 0.
    EXPECT_EQ(wlan_manager_reboot_delay(30), 15);
    EXPECT_EQ(wlan_manager_reboot_delay(15), 15);
    EXPECT_EQ(wlan_manager_reboot_delay(3), 3);
    EXPECT_EQ(wlan_manager_reboot_delay(0), 0);
    EXPECT_EQ(wlan_manager_reboot_delay(-4), 0);
}

TEST_F(WlanManager, ExceptionAndReloadPayloads)
{
    // The callback wants two little-endian 32-bit words, eight bytes in all, so four bytes or no
    // data are refused before anything is read.
    uint8_t four[4] = {1, 0, 0, 0}, eight[8] = {};
    EXPECT_EQ(wlan_dhcpc_timeout_cb(71, four, 4), -1);
    EXPECT_EQ(wlan_dhcpc_timeout_cb(71, nullptr, 0), -1);
    put_le32(eight, 300);
    EXPECT_EQ(wlan_dhcpc_timeout_cb(71, eight, 8), 0);   // {300, 0}: nothing
    // Now the pair is {122, 1}: the first word is overwritten and the second, at offset 4, changes
    // from 0 to 1.
    put_le32(eight, 122);
    put_le32(eight + 4, 1);
    EXPECT_EQ(wlan_dhcpc_timeout_cb(71, eight, 8), 0);
    EXPECT_EQ(wlan_manager_cmd_33128_handle(0x8168, eight, 8), -1);
    EXPECT_EQ(wlan_manager_cmd_33129_handle(0x8169, nullptr, 0), -1);
    // Bit 0: the driver copy is rebuilt from the sections.
    WlanSta s{};
    // Read, change, write back: only the name differs, so finding it in rec.stac can only come
    // from the reload. The four bytes 1, 0, 0, 0 are the value 1, which is bit 0 alone.
    ds_read("/wlan/sta0", &s, sizeof s);
    std::strcpy(s.ssid, "HomeNet");
    ds_write("/wlan/sta0", &s, sizeof s);
    EXPECT_EQ(wlan_manager_cmd_33129_handle(0x8169, four, 4), 0);
    EXPECT_STREQ(rec.stac.ssid, "HomeNet");
}

TEST_F(WlanManager, LedEvents)
{
    // Events 4 and 6 are accepted but send nothing, while 0 and 11 lie outside the range and fail.
    // Different events may share a state: 1 and 8 both give 5.
    struct {
        int event, rc;
        int32_t state;   // -1: nothing sent
    } k[] = {{1, 0, 5}, {2, 0, 4}, {3, 0, 3}, {4, 0, -1}, {6, 0, -1}, {7, 0, 8}, {8, 0, 5}, {9, 0, 4}, {10, 0, 30},
             {0, -1, -1}, {11, -1, -1}};
    for (auto &c : k) {
        // Emptied for each row, so that the count of 1 belongs to this event alone.
        sent.clear();
        EXPECT_EQ(wlan_set_led_state(c.event), c.rc) << c.event;
        run_for(30);
        if (c.state < 0) {
            EXPECT_EQ(count(MSG_LED_STATE), 0u) << c.event;
        } else {
            // ASSERT, because the next line reads sent[0], which must exist.
            ASSERT_EQ(count(MSG_LED_STATE), 1u) << c.event;
            EXPECT_EQ(get_le32(sent[0].second.data()), (uint32_t)c.state) << c.event;
        }
    }
}

TEST_F(WlanManager, DefaultSsidFromTheMac)
{
    // An SSID has at most 32 bytes; the last one is for the terminating zero.
    char ssid[33];
    ASSERT_EQ(wlan_ap_default_ssid(ssid, sizeof ssid), 0);
    EXPECT_STREQ(ssid, "Vorn_Cam_4101");   // the default MAC's last two octets
    WlanAp ap{};
    ds_read("/wlan/ap0", &ap, sizeof ap);
    // The name is blanked in the stored section first, so its return afterwards shows that the
    // generator filled it in and saved it.
    ap.ssid[0] = '\0';
    ds_write("/wlan/ap0", &ap, sizeof ap);
    ASSERT_EQ(wlan_ap_generate_default_config(0), 0);
    ds_read("/wlan/ap0", &ap, sizeof ap);
    EXPECT_STREQ(ap.ssid, "Vorn_Cam_4101");
}

TEST_F(WlanManager, DiagnoseComesAfter122TicksThenLessOften)
{
    // A station that stays disconnected with a network to join; no wired
    // link. The scan finds nothing, so each diagnose says ap_not_find.
    rec.sta = 1;
    rec.stac.connect_onboot = 1;
    // Nothing in the recording table changes this, so the station stays in the scanning state for
    // the whole test.
    rec.connect = STA_SCANNING;
    std::vector<int> gaps;
    int since = 0;
    // Ticks are direct calls, so no real time passes. The five gaps add up to 2770 ticks, and 2900
    // leaves some room while still ending the loop if a diagnose never comes.
    for (int tick = 0; tick < 2900 && gaps.size() < 5; tick++) {
        wlan_timer_handle(nullptr);
        since++;
        WlanDiagnose d{};
        ds_read(WLAN_DIAGNOSE_PATH, &d, sizeof d);
        if (d.error_code != WLAN_DIAG_NONE) {
            EXPECT_EQ(d.error_code, (uint32_t)WLAN_DIAG_AP_NOT_FIND);
            gaps.push_back(since);
            since = 0;
            // The code is cleared after each hit, so that the next diagnose can be told from the
            // previous one and its gap counted from zero.
            d.error_code = WLAN_DIAG_NONE;
            ds_write(WLAN_DIAGNOSE_PATH, &d, sizeof d);
        }
    }
    // The wait doubles from 120 to 240, 480 and 960 and then stays there; each gap is 2 ticks
    // longer than its wait.
    EXPECT_EQ(gaps, (std::vector<int>{122, 242, 482, 962, 962}));
    // Clearing the network to join starts the count again.
    rec.stac.connect_onboot = 0;
    // One tick has to run while the flag is 0, or the timer would never see the change. The 121
    // ticks after it stay one short of the first gap of 122, so no code may appear.
    wlan_timer_handle(nullptr);
    rec.stac.connect_onboot = 1;
    for (int tick = 0; tick < 121; tick++)
        wlan_timer_handle(nullptr);
    WlanDiagnose d{};
    ds_read(WLAN_DIAGNOSE_PATH, &d, sizeof d);
    EXPECT_EQ(d.error_code, (uint32_t)WLAN_DIAG_NONE);
}

TEST_F(WlanManager, CableTakesOverAConnectedStationOnTheFifthTick)
{
    rec.sta = 1;
    rec.stac.connect_onboot = 1;
    rec.connect = STA_CONNECTED;
    PhyStatus phy{};
    // The section is read before the change so that its other fields are written back as they
    // were.
    ds_read(PHY_STATUS_PATH, &phy, sizeof phy);
    phy.ether = 1;
    ds_write(PHY_STATUS_PATH, &phy, sizeof phy);
    // Four ticks with the cable in must leave the station running; the fifth stops it. The count
    // at the end makes sure it is stopped once and not on each tick.
    for (int tick = 1; tick <= 4; tick++)
        wlan_timer_handle(nullptr);
    EXPECT_EQ(rec.sta, 1u);
    wlan_timer_handle(nullptr);
    EXPECT_EQ(rec.sta, 0u);
    EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "sta stop 0"), 1);
}

TEST_F(WlanManager, NetworkDiagnoseRestartsTheWifiOnceADay)
{
    rec.sta = 1;
    rec.stac.on_boot = 1;
    PhyStatus phy{};
    ds_read(PHY_STATUS_PATH, &phy, sizeof phy);
    // The station is on and holds the active link, the state in which a bad result leads to a
    // restart.
    phy.wlan = 1;
    ds_write(PHY_STATUS_PATH, &phy, sizeof phy);
    uint8_t res[4];
    // The result is one little-endian 32-bit word, so the two-byte payload at the end of the test
    // is refused.
    put_le32(res, 1);
    ASSERT_EQ(wlan_network_diagnose_cb(151, res, 4), 0);
    EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "sta stop 0"), 1);
    EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "sta start"), 1);
    ds_read(PHY_STATUS_PATH, &phy, sizeof phy);
    // The restart leaves this mark in the section. The test clears it further down, so that the
    // mark alone cannot explain why the second result is ignored.
    EXPECT_EQ(phy.diag_wlan, 1u);
    // The mark cleared (a new lease) and a second bad result the same day:
    // no second restart.
    phy.diag_wlan = 0;
    ds_write(PHY_STATUS_PATH, &phy, sizeof phy);
    rec.calls.clear();
    ASSERT_EQ(wlan_network_diagnose_cb(151, res, 4), 0);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(wlan_network_diagnose_cb(151, res, 2), -1);
}

} // namespace
