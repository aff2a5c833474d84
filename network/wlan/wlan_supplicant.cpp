// wpa_supplicant's control and the station's status (see wlan_supplicant.h).
#include "network/wlan/wlan_supplicant.h"

#include <dirent.h>
#include <errno.h>
#include <iconv.h>
#include <unistd.h>
#include <wpa_ctrl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/datastore/ds.h"
#include "network/network_models.h"
#include "network/wlan/wlan_models.h"
#include "network/wlan/wlan_rtl.h"
#include "platform/orva_root.h"

namespace {

// Controls wpa_supplicant over its control socket and turns its events into the station's status.
// wlan_wpa_start launches the daemon, opens one connection for commands and one for events, and
// starts a listener thread; rtl_sta_connect then sends the network settings through wlan_wpa_cmd,
// and wlan_wpa_stop takes it all down. The listener and rtl_sta_connect both report through
// wlan_wpa_send_led_status, which stores the status and publishes it. cmd_lock covers the command
// connection and evt_lock the event connection, and both locks exist only between a connect and
// the next stop.
const char *const k_fields[] = {"ssid",  "bssid",    "key_mgmt",     "pairwise", "psk",
                                "proto", "group",    "ip",           "gateway",  "scan_ssid",
                                "bssid_strict", "wep_key0", "wep_tx_keyidx", "auth_alg", "ieee80211w"};

// The supplicant's options of this product: its driver and the bridge.
void supplicant_options(std::string *driver, std::string *bridge)
{
    *driver = "nl80211";
    *bridge = "br-wan";
    // The defaults above stand when the file is missing or does not name the key.
    FILE *f = std::fopen(orva_path(SUPPLICANT_SETTINGS).c_str(), "re");
    if (!f)
        return;
    char line[128];
    while (std::fgets(line, sizeof line, f)) {
        line[std::strcspn(line, "\r\n")] = '\0';
        const char *eq = std::strchr(line, '=');
        // The values end up in the command line built by wlan_wpa_start, so a line is skipped when
        // its value is empty or holds a blank, a quote or a shell sign. "driver=wext" passes and
        // replaces the default.
        if (!eq || !eq[1] || std::strpbrk(eq + 1, " \t'\"\\|&;<>"))
            continue;
        std::string k(line, static_cast<size_t>(eq - line)), v(eq + 1);
        if (k == "driver")
            *driver = v;
        else if (k == "bridge")
            *bridge = v;
    }
    std::fclose(f);
}

// The wpa_ctrl library creates a client socket with this prefix in the directory given to
// wpa_ctrl_open2, here /tmp. Those left over from an earlier run are deleted before the daemon is
// started again.
void remove_client_sockets()
{
    std::string dir = orva_path("/tmp");
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (struct dirent *e = readdir(d)) {
        if (std::strncmp(e->d_name, "wpa_ctrl_", 9) == 0)
            unlink((dir + "/" + e->d_name).c_str());
    }
    closedir(d);
}

// Detaches before closing, so the daemon stops sending events to a socket that is going away. The
// pointers must become null, because supplicant_connect opens nothing while either is set.
void close_both(SupplicantCtx *c)
{
    if (c->evt) {
        wpa_ctrl_detach(c->evt);
        wpa_ctrl_close(c->evt);
        c->evt = nullptr;
    }
    if (c->cmd) {
        wpa_ctrl_close(c->cmd);
        c->cmd = nullptr;
    }
}

// Opens both connections to the daemon and returns 0, or -3 after five failed tries.
int supplicant_connect(SupplicantCtx *c)
{
    // Created on the first connect after a stop; until locks_ready is set, wlan_wpa_cmd refuses to
    // touch them.
    if (!c->locks_ready) {
        pthread_mutex_init(&c->cmd_lock, nullptr);
        pthread_mutex_init(&c->evt_lock, nullptr);
        c->locks_ready = 1;
    }
    // Both locks are held across all tries, so a command sent meanwhile waits, for up to four
    // pauses of two seconds plus the tries themselves.
    pthread_mutex_lock(&c->cmd_lock);
    pthread_mutex_lock(&c->evt_lock);
    std::string cli = orva_path("/tmp");
    int rc = -1;
    for (int i = 0; i < 5 && rc != 0; i++) {
        if (i > 0) {
            WLAN_LOG(2, "Connect to supplicant failed, retrying...");
            wlan_msleep(2000);
        }
        if (c->cmd || c->evt) {
            WLAN_LOG(3, "cmd ctrl not NULL");
            continue;
        }
        // The socket's name is not assumed but taken from the directory, again on each try, since
        // the daemon may need time to create it.
        bool found = wlan_find_ctrl_socket(SUPPLICANT_CTRL_DIR, c->ctrl_path, sizeof c->ctrl_path) == 0;
        if (!found) {
            WLAN_LOG(2, "No supplicant ctrl interface(socket) found.");
            continue;
        }
        c->cmd = wpa_ctrl_open2(c->ctrl_path, cli.c_str());
        if (!c->cmd) {
            WLAN_LOG(2, "open supplicant cmd ctrl failed.");
            continue;
        }
        WLAN_LOG(1, "Got wpa_supplicant cmd ctrl.");
        c->evt = wpa_ctrl_open2(c->ctrl_path, cli.c_str());
        if (!c->evt) {
            WLAN_LOG(2, "open supplicant evt ctrl failed.");
            close_both(c);
            continue;
        }
        // Without the attach the daemon sends no events on this connection.
        if (wpa_ctrl_attach(c->evt) != 0) {
            WLAN_LOG(2, "Attach supplicant evt_ctrl failed.");
            // The attach failed, so there is nothing to detach: the event side is closed here and
            // close_both then deals only with the command side.
            wpa_ctrl_close(c->evt);
            c->evt = nullptr;
            close_both(c);
            continue;
        }
        WLAN_LOG(1, "Got wpa_supplicant evt ctrl.");
        rc = 0;
    }
    if (rc != 0) {
        WLAN_LOG(3, "Unable to connect to supplicant. Stop!");
        // Ends the daemon, so that the next attempt in wlan_wpa_start begins with a new one.
        wlan_run_system("killall wpa_supplicant");
        rc = -3;
    }
    pthread_mutex_unlock(&c->evt_lock);
    pthread_mutex_unlock(&c->cmd_lock);
    return rc;
}

// True for zero characters as well, so callers check the length themselves.
bool is_hex(const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (hex_char_value(s[i]) < 0)
            return false;
    }
    return true;
}

// Accepts ASCII 32 to 126. The bytes of non-ASCII UTF-8 characters lie above that, which sends
// such names down the hex path of wpa_ssid_encode.
bool printable(const uint8_t *s, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (s[i] < 32 || s[i] > 126)
            return false;
    }
    return true;
}

// The attribute lets the compiler check the arguments against the format text.
int cmdf(SupplicantCtx *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// For commands whose answer matters only as success or failure; the text is cut at 255 characters.
int cmdf(SupplicantCtx *c, const char *fmt, ...)
{
    char cmd[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(cmd, sizeof cmd, fmt, ap);
    va_end(ap);
    return wlan_wpa_cmd(c, cmd, nullptr, 0);
}

// Called on the failing exits of rtl_sta_connect, so the status does not stay at connecting.
void report_failure(uint32_t index)
{
    wlan_wpa_send_led_status(index, STA_DISCONNECTED);
}

// Reads the SSID and BSSID of network_a back from the daemon once a connection stands, and saves
// them to the configuration and the datastore. If either cannot be read, nothing is changed.
void update_sta_config(RtlStaCtx *sta)
{
    SupplicantCtx *c = &sta->supplicant;
    char reply[128], ssid[33] = "", bssid[32] = "", cmd[64];
    std::snprintf(cmd, sizeof cmd, "GET_NETWORK %u %s", sta->config.network_a, "ssid");
    if (wlan_wpa_cmd(c, cmd, reply, sizeof reply) != 0) {
        WLAN_LOG(3, "wpa cmd ctrl:get ssid failed\n");
        return;
    }
    if (wlan_wpa_decode_ssid(reply, ssid, sizeof ssid) != 0) {
        WLAN_LOG(3, "wpa config parse ssid failed\n");
        return;
    }
    std::snprintf(cmd, sizeof cmd, "GET_NETWORK %u %s", sta->config.network_a, "bssid");
    if (wlan_wpa_cmd(c, cmd, reply, sizeof reply) != 0) {
        WLAN_LOG(3, "wpa cmd ctrl:get bssid failed\n");
        return;
    }
    // Keeps the 17 characters of the address and drops what follows, such as a newline. A reply
    // that is no address fails the format check below.
    std::snprintf(bssid, sizeof bssid, "%.17s", reply);
    if (wlan_format_mac(bssid, '-') != 0)
        return;
    // Spares a saved write when nothing has changed.
    if (std::strcmp(ssid, sta->config.ssid) == 0 && std::strcmp(bssid, sta->config.bssid) == 0)
        return;
    std::snprintf(sta->config.ssid, sizeof sta->config.ssid, "%s", ssid);
    std::snprintf(sta->config.bssid, sizeof sta->config.bssid, "%s", bssid);
    char path[32];
    std::snprintf(path, sizeof path, "%s%u", WLAN_STA_PATH, sta->index);
    WlanSta s{};
    // The stored record is read first, so the fields not set below keep their values.
    ds_read(path, &s, sizeof s);
    std::snprintf(s.ssid, sizeof s.ssid, "%s", sta->config.ssid);
    std::snprintf(s.bssid, sizeof s.bssid, "%s", sta->config.bssid);
    s.security = sta->config.security;
    std::snprintf(s.key, sizeof s.key, "%.64s", sta->config.key);
    ds_advanced_write(path, &s, sizeof s, DS_FLAG_SAVE);
}

} // namespace

// Gives the text of a command as it may appear in the log: "SET_NETWORK 0 psk ..." becomes
// "SET_NETWORK 0 psk ***", and commands that set no secret field are copied as they are. A new
// secret field has to be added to the list, or its value will be logged.
extern "C" void wlan_wpa_log_text(const char *command, char *out, size_t size)
{
    static const char *const secret[] = {"psk", "wep_key0", "wep_key1", "wep_key2", "wep_key3", "password",
                                         "sae_password", "wpa_passphrase", "private_key_passwd"};
    std::snprintf(out, size, "%s", command ? command : "");
    char id[16], field[32];
    int used = 0;
    // sscanf does not count %n in its result, so used tells whether the scan got as far as the
    // value.
    if (!command || std::sscanf(command, "SET_NETWORK %15s %31s %n", id, field, &used) != 2 || used == 0)
        return;
    for (const char *s : secret) {
        if (std::strcmp(field, s) == 0) {
            std::snprintf(out, size, "SET_NETWORK %s %s ***", id, field);
            return;
        }
    }
}

// Sends one command and waits for the answer. Returns -1 when there is no connection, when the
// request fails, when the daemon answers FAIL, or when the answer does not fit the caller's
// buffer.
extern "C" int wlan_wpa_cmd(SupplicantCtx *c, const char *command, char *reply, int reply_size)
{
    if (!c || !command || !c->locks_ready)
        return -1;
    pthread_mutex_lock(&c->cmd_lock);
    // Looked at under the lock, since wlan_wpa_stop closes the connection and clears the pointer
    // under the same lock.
    if (!c->cmd) {
        pthread_mutex_unlock(&c->cmd_lock);
        return -1;
    }
    char buf[64];
    // One byte is held back for the terminator written at buf[len], so an answer has at most 63
    // characters.
    size_t len = sizeof buf - 1;
    // No callback for events is passed, because only the other connection is attached to receive
    // them.
    int rc = wpa_ctrl_request(c->cmd, command, std::strlen(command) + 1, buf, &len, nullptr);
    pthread_mutex_unlock(&c->cmd_lock);
    if (rc != 0)
        return -1;
    buf[len] = '\0';
    char shown[256];
    wlan_wpa_log_text(command, shown, sizeof shown);
    WLAN_LOG(1, "cmd:{%s} len:{%d} rsp:{%s}", shown, (int)len, buf);
    // The request counts as delivered even when the daemon rejects the command, so a rejection
    // shows only in the text.
    if (std::strcmp(buf, "FAIL\n") == 0)
        return -1;
    if (reply) {
        // An answer that is too long is refused rather than cut, though the command has been
        // carried out by then.
        if (static_cast<int>(len) >= reply_size)
            return -1;
        std::memcpy(reply, buf, len + 1);
    }
    return 0;
}

// The result of the disable is ignored and that of the removal returned. rtl_sta_connect ignores
// both, as the id may not exist in a newly started daemon.
extern "C" int wlan_wpa_init_network(SupplicantCtx *c, uint32_t id)
{
    WLAN_LOG(1, " INTO init_network, network_id = %u ", id);
    cmdf(c, "DISABLE_NETWORK %u", id);
    return cmdf(c, "REMOVE_NETWORK %u", id);
}

// Returns the new network's id, or -1. Zero is a valid id, so callers must test for a negative
// value.
extern "C" int wlan_wpa_add_network(SupplicantCtx *c)
{
    char reply[64];
    int id = -1;
    if (wlan_wpa_cmd(c, "ADD_NETWORK", reply, sizeof reply) == 0 && std::sscanf(reply, "%d", &id) != 1)
        id = -1;
    WLAN_LOG(1, "ADD_NETWORK:{%s} ret = %d", id >= 0 ? reply : "", id);
    return id;
}

extern "C" int wlan_wpa_set_network(SupplicantCtx *c, int field, const char *value, uint32_t id)
{
    // field is an index into k_fields, so the NET_ constants must follow the order of that table,
    // with NET_IEEE80211W as its last entry.
    if (field < 0 || field > NET_IEEE80211W || !value)
        return -1;
    // The value is sent as it stands: callers put quotes around text such as a passphrase and
    // leave them off keywords and hex.
    return cmdf(c, "SET_NETWORK %u %s %s", id, k_fields[field], value);
}

extern "C" int wlan_wpa_switch_network(SupplicantCtx *c, int select, uint32_t id)
{
    if (select == 0)
        return cmdf(c, "DISABLE_NETWORK %u", id);
    // Mode 1 leaves scanning and the choice of access point to wpa_supplicant.
    if (cmdf(c, "AP_SCAN %u", 1u) != 0)
        return -1;
    // SELECT_NETWORK also disables the other networks, so a second one has to be enabled after
    // this call.
    return cmdf(c, "SELECT_NETWORK %u", id);
}

extern "C" int wlan_wpa_enable_network(SupplicantCtx *c, uint32_t id)
{
    return cmdf(c, "ENABLE_NETWORK %u", id);
}

// Writes an SSID in one of the two forms wpa_supplicant reads: printable names in quotes, others
// as bare hex digits. Home becomes "Home" with its quotes, and the bytes c3 a9 become c3a9.
extern "C" int wpa_ssid_encode(const uint8_t *ssid, size_t len, char *out, size_t size)
{
    if (!ssid || !out)
        return -1;
    if (printable(ssid, len) && len <= 125) {
        // Two quotes and the terminator: a name of 4 characters needs 7 bytes.
        if (len + 3 > size)
            return -1;
        std::snprintf(out, size, "\"%.*s\"", static_cast<int>(len), reinterpret_cast<const char *>(ssid));
        return 0;
    }
    // Two digits per byte and the terminator.
    if (len > 63 || len * 2 + 1 > size)
        return -1;
    for (size_t i = 0; i < len; i++)
        std::snprintf(out + 2 * i, 3, "%02x", ssid[i]);
    out[2 * len] = '\0';
    return 0;
}

// The reverse of wpa_ssid_encode, for answers to GET_NETWORK. A quoted name that is too long is
// cut to fit, while hex that is too long, of odd length or with a wrong digit gives -1. An empty
// result is a failure too.
extern "C" int wlan_wpa_decode_ssid(const char *reply, char *out, size_t size)
{
    if (!reply || !out || size == 0)
        return -1;
    size_t n = std::strlen(reply);
    // Line ends are dropped first, or the closing quote would not be the last character.
    while (n > 0 && (reply[n - 1] == '\n' || reply[n - 1] == '\r'))
        n--;
    out[0] = '\0';
    if (n >= 3 && reply[0] == '"' && reply[n - 1] == '"') {
        size_t k = n - 2;
        if (k >= size)
            k = size - 1;
        std::memcpy(out, reply + 1, k);
        out[k] = '\0';
    } else {
        if (n == 0 || n % 2 != 0 || n / 2 >= size || !is_hex(reply, n))
            return -1;
        // Two digits make one byte: c3 is 12 * 16 + 3 = 195.
        for (size_t i = 0; i < n / 2; i++)
            out[i] = static_cast<char>(hex_char_value(reply[2 * i]) * 16 + hex_char_value(reply[2 * i + 1]));
        out[n / 2] = '\0';
    }
    return out[0] ? 0 : -1;
}

// Maps an event's text to a number: the one that follows WLAN_WPA_STATUS, 10 for an authentication
// timeout, 11 for a wrong key or a privacy mismatch, and 12 for anything else. The listener
// changes no status on 12.
extern "C" uint32_t wlan_wpa_event_code(const char *event, size_t len)
{
    // Stops at len or at the first zero byte, whichever comes first, and a null event is treated
    // as empty.
    std::string e(event ? event : "", event ? strnlen(event, len) : 0);
    size_t p = e.find("WLAN_WPA_STATUS");
    if (p != std::string::npos) {
        char word[32];
        unsigned v = 12;
        if (std::sscanf(e.c_str() + p, "%31s %u", word, &v) == 2)
            return v;
        return 12;
    }
    if (e.find("Authentication with") != std::string::npos && e.find("timed out") != std::string::npos)
        return 10;
    if (e.find("pre-shared key may be incorrect") != std::string::npos ||
        e.find("CTRL-EVENT-PRIVACY-MISMATCH") != std::string::npos)
        return 11;
    return 12;
}

// Returns the number of bytes written, or -1 when the conversion is unavailable, a character has
// no GB2312 form or the output is full. size must be at least 1, as one byte is kept for the
// terminator.
extern "C" int wlan_ssid_utf8_to_gb2312(const char *text, char *out, size_t size)
{
    if (!text || !out) {
        WLAN_LOG(3, "parameter error when do utf8-gb2312 translation");
        return -1;
    }
    iconv_t cd = iconv_open("GB2312", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return -1;
    char *in = const_cast<char *>(text), *o = out;
    size_t il = std::strlen(text), ol = size - 1;
    size_t r = iconv(cd, &in, &il, &o, &ol);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1))
        return -1;
    *o = '\0';
    return static_cast<int>(o - out);
}

extern "C" int wlan_wpa_send_led_status(uint32_t index, uint32_t status)
{
    (void)index;
    RtlStaCtx *sta = &g_rtl_sta;
    if (status >= 6)
        return -1;
    // A repeated status is not published again.
    if (status == sta->connect_status)
        return 0;
    uint32_t stored = sta->connect_status;
    // A password error or failed connection stays until the station connects, so the disconnect
    // events that follow do not hide the cause. rtl_sta_connect gets past this by writing
    // connect_status directly.
    if ((stored != STA_PASSWORD_ERROR && stored != STA_CONNECT_FAILED) || status == STA_CONNECTED) {
        sta->connect_status = status;
        if (status == STA_PASSWORD_ERROR)
            sta->password_error = 1;
    }
    // Runs even when the stored status was held back above, so a password error after a failed
    // connection still reaches the diagnosis record.
    if (status == STA_PASSWORD_ERROR) {
        WlanDiagnose d{};
        ds_read(WLAN_DIAGNOSE_PATH, &d, sizeof d);
        // Listeners are notified only when the error code changes.
        if (d.error_code != WLAN_DIAG_PASSWORD_ERROR) {
            d.error_code = WLAN_DIAG_PASSWORD_ERROR;
            ds_advanced_write(WLAN_DIAGNOSE_PATH, &d, sizeof d, DS_FLAG_NOTIFY);
            WLAN_PUSH("[WLAN]WLAN DIAG:pwd error!");
        }
    }
    if (sta->connect_status == STA_CONNECTED)
        WLAN_PUSH("[WLAN]WLAN STA CONNECTED.");
    else if (sta->connect_status == STA_DISCONNECTED)
        WLAN_PUSH("[WLAN]WLAN STA DISCONNECTED.");
    else
        WLAN_PUSH("[WLAN]WLAN STA STATUS[%u].", status);
    PhyStatus phy{};
    ds_read(PHY_STATUS_PATH, &phy, sizeof phy);
    // Uses the stored status, not the one passed in, so a status that was held back does not
    // count.
    uint16_t want = sta->connect_status == STA_CONNECTED ? 1 : 0;
    if (phy.wlan != want) {
        phy.wlan = want;
        ds_advanced_write(PHY_STATUS_PATH, &phy, sizeof phy, DS_FLAG_NOTIFY);
    }
    return 0;
}

// Sets up two networks for one access point, network_a with the SSID as UTF-8 and network_b with
// it as GB2312, because access points differ in how they encode names. Returning 0 means that the
// daemon took the settings; whether the link comes up is reported later by the listener. The
// result also goes to *result if that is given.
extern "C" int rtl_sta_connect(uint32_t index, int *result)
{
    RtlStaCtx *sta = &g_rtl_sta;
    SupplicantCtx *c = &sta->supplicant;
    WlanStaConfig *cfg = &sta->config;
    int rc = 0;
    WLAN_LOG(1, "rtl_sta_connect.");
    // Written directly to clear a password error or failure of the previous attempt, which
    // wlan_wpa_send_led_status would otherwise keep.
    sta->connect_status = STA_DISCONNECTED;
    sta->password_error = 0;
    wlan_wpa_send_led_status(index, STA_CONNECTING);
    // Removes the networks of the previous attempt, so they do not pile up in the daemon.
    uint32_t ids[2] = {cfg->network_a, cfg->network_b};
    for (uint32_t id : ids) {
        WLAN_LOG(1, "init network %u", id);
        wlan_wpa_init_network(c, id);
    }
    int a = wlan_wpa_add_network(c);
    // The second is added only if the first worked, and the ids are stored only when both are
    // there.
    int b = a >= 0 ? wlan_wpa_add_network(c) : -1;
    if (a < 0 || b < 0) {
        WLAN_LOG(3, "wlan_wpa_add_network error %d!", -1);
        report_failure(index);
        rc = -1;
        goto out;
    }
    cfg->network_a = static_cast<uint32_t>(a);
    cfg->network_b = static_cast<uint32_t>(b);
    WLAN_LOG(1, "add network %d", a);
    WLAN_LOG(1, "add network %d", b);
    // Emptied so that update_sta_config sees a difference on the next connection and stores the
    // address actually used.
    cfg->bssid[0] = '\0';
    if (!cfg->ssid[0]) {
        WLAN_LOG(2, "No bss specified to connect");
        report_failure(index);
        rc = -2;
        goto out;
    }
    for (int n = 0; n < 2; n++) {
        uint32_t id = n == 0 ? cfg->network_a : cfg->network_b;
        char ssid[40], enc[140];
        std::snprintf(ssid, sizeof ssid, "%s", cfg->ssid);
        if (n == 1) {
            char gb[33];
            // If the name cannot be converted, network_b keeps the UTF-8 form.
            if (wlan_ssid_utf8_to_gb2312(cfg->ssid, gb, sizeof gb) > 0)
                std::snprintf(ssid, sizeof ssid, "%s", gb);
        }
        if (wpa_ssid_encode(reinterpret_cast<const uint8_t *>(ssid), std::strlen(ssid), enc, sizeof enc) != 0) {
            report_failure(index);
            rc = -1;
            goto out;
        }
        WLAN_LOG(1, "ssid: %s, bssid: %s.", enc, cfg->bssid);
        if ((rc = wlan_wpa_set_network(c, NET_SSID, enc, id)) != 0) {
            report_failure(index);
            goto out;
        }
        char key[80];
        size_t klen = strnlen(cfg->key, sizeof cfg->key);
        switch (cfg->security) {
        case 1:
            // WEP keys come as 10 or 26 hex digits, sent bare, or as 5 or 13 characters, sent in
            // quotes. A wrong digit gives -10001 and any other length -10002.
            if (klen == 10 || klen == 26) {
                if (!is_hex(cfg->key, klen)) {
                    report_failure(index);
                    rc = -10001;
                    goto out;
                }
                std::snprintf(key, sizeof key, "%s", cfg->key);
            } else if (klen == 5 || klen == 13) {
                std::snprintf(key, sizeof key, "\"%s\"", cfg->key);
            } else {
                report_failure(index);
                rc = -10002;
                goto out;
            }
            rc = wlan_wpa_set_network(c, NET_KEY_MGMT, "NONE", id);
            // Or-ing the results keeps a failure from any step: once rc is -1 it stays -1, and one
            // test after the switch is enough.
            rc |= wlan_wpa_set_network(c, NET_AUTH_ALG, "SHARED", id);
            rc |= wlan_wpa_set_network(c, NET_WEP_TX_KEYIDX, "0", id);
            rc |= wlan_wpa_set_network(c, NET_WEP_KEY0, key, id);
            break;
        case 2:
        case 3:
        case 4:
        case 6:
            // A WPA passphrase has at most 63 characters and goes in quotes; a longer key is sent
            // bare, as the 64 hex digits of a ready-made key.
            if (klen > 63)
                std::snprintf(key, sizeof key, "%s", cfg->key);
            else
                std::snprintf(key, sizeof key, "\"%s\"", cfg->key);
            // Both protocols and both ciphers are offered, so the same settings serve WPA, WPA2
            // and mixed access points.
            rc = wlan_wpa_set_network(c, NET_KEY_MGMT, "WPA-PSK", id);
            rc |= wlan_wpa_set_network(c, NET_PAIRWISE, "CCMP TKIP", id);
            rc |= wlan_wpa_set_network(c, NET_PROTO, "RSN WPA", id);
            rc |= wlan_wpa_set_network(c, NET_GROUP, "CCMP TKIP", id);
            rc |= wlan_wpa_set_network(c, NET_PSK, key, id);
            break;
        // Modes not listed above are set up like an open network, with a log line if the mode is
        // not 0.
        default:
            if (cfg->security != 0)
                WLAN_LOG(2, "unknown auth mode");
            rc = wlan_wpa_set_network(c, NET_KEY_MGMT, "NONE", id);
            rc |= wlan_wpa_set_network(c, NET_PAIRWISE, "NONE", id);
            break;
        }
        // Makes the daemon probe for this name, which finds access points that hide their SSID.
        rc |= wlan_wpa_set_network(c, NET_SCAN_SSID, "1", id);
        if (cfg->cascade == 1) {
            WLAN_LOG(1, "bssid is strict");
            rc |= wlan_wpa_set_network(c, NET_BSSID_STRICT, "1", id);
        }
        if (rc != 0) {
            report_failure(index);
            rc = -1;
            goto out;
        }
    }
    rc = wlan_wpa_switch_network(c, 1, cfg->network_a);
    WLAN_LOG(1, "set_wpa_connect wlan_wpa_switch_network on %u ret %d", cfg->network_a, rc);
    if (rc == 0) {
        // Has to come after the switch, because selecting network_a disables network_b.
        rc = wlan_wpa_enable_network(c, cfg->network_b);
        WLAN_LOG(1, "wlan_wpa_enable_network %u ret %d", cfg->network_b, rc);
    }
    if (rc != 0) {
        report_failure(index);
        goto out;
    }
    // Says that networks are set up, not that the link is up; the listener tests it before trying
    // to reconnect.
    sta->connected = 1;
out:
    if (result)
        *result = rc;
    return rc;
}

// Polls the event connection and turns each event into a station status. It holds evt_lock while
// it works and lets go before each pause, which gives wlan_wpa_stop its chance to close the
// connection.
extern "C" void *wlan_supplicant_client_thread(void *arg)
{
    RtlStaCtx *sta = static_cast<RtlStaCtx *>(arg);
    SupplicantCtx *c = &sta->supplicant;
    wlan_set_thread_name("wpa_client");
    int last = -1;
    while (c->running == 1) {
        pthread_mutex_lock(&c->evt_lock);
        // wlan_wpa_stop clears these pointers, so the thread also leaves this way.
        if (!c->cmd || !c->evt) {
            WLAN_LOG(1, "cmd_ctrl closed, exit\n");
            pthread_mutex_unlock(&c->evt_lock);
            break;
        }
        // Checked first because wpa_ctrl_recv would otherwise block with the lock held.
        if (wpa_ctrl_pending(c->evt) <= 0) {
            pthread_mutex_unlock(&c->evt_lock);
            wlan_msleep(100);
            continue;
        }
        char ev[256];
        size_t len = sizeof ev - 1;
        if (wpa_ctrl_recv(c->evt, ev, &len) != 0) {
            pthread_mutex_unlock(&c->evt_lock);
            wlan_msleep(100);
            continue;
        }
        ev[len] = '\0';
        uint32_t code = wlan_wpa_event_code(ev, len);
        // The status also changes outside this thread (a disconnect or a new
        // connect sets it): compare with what is stored now, or a second
        // connection after a disconnect would never be reported.
        last = static_cast<int>(sta->connect_status);
        if (code != 12)
            WLAN_LOG(1, "[WLAN] wpa_supplicant get wpa_state:%u.", code);
        int status = -1;
        switch (code) {
        case 0: case 1: case 2: status = STA_DISCONNECTED; break;
        case 3: status = STA_SCANNING; break;
        case 4: case 5: case 6: case 7: status = STA_CONNECTING; break;
        // While connected, this state must not turn the status back to connecting.
        case 8: status = last == STA_CONNECTED ? -1 : STA_CONNECTING; break;
        case 9:
            // Done before the status is reported, so whoever reacts to the connection finds the
            // new SSID and BSSID in the datastore.
            update_sta_config(sta);
            status = STA_CONNECTED;
            break;
        case 10: {
            WlanStaConfig *cfg = &sta->config;
            // An id of 0 is valid, but two networks cannot share it, so both being 0 means that
            // none have been set up.
            bool ids = cfg->network_a != 0 || cfg->network_b != 0;
            if (sta->connected == 1 && ids) {
                WLAN_LOG(1, "*******Try to reconnect*******");
                // The same order as in rtl_sta_connect: network_a is selected first, then
                // network_b is enabled again, since the selection disables it.
                cmdf(c, "DISABLE_NETWORK %u", cfg->network_a);
                cmdf(c, "AP_SCAN %u", 1u);
                cmdf(c, "SELECT_NETWORK %u", cfg->network_a);
                cmdf(c, "DISABLE_NETWORK %u", cfg->network_b);
                cmdf(c, "ENABLE_NETWORK %u", cfg->network_b);
            }
            status = (!ids && last == STA_CONNECT_FAILED) ? -1 : STA_CONNECT_FAILED;
            break;
        }
        case 11: status = STA_PASSWORD_ERROR; break;
        default: break;
        }
        // Only a change is passed on; -1 stands for an event without a status.
        if (status >= 0 && status != last) {
            wlan_wpa_send_led_status(sta->index, static_cast<uint32_t>(status));
            last = status;
        }
        pthread_mutex_unlock(&c->evt_lock);
    }
    return nullptr;
}

// Launches the daemon, reads its pid, connects to it and starts the listener, with up to five
// attempts at the whole sequence. Returns 0 once the listener runs, otherwise -1.
extern "C" int wlan_wpa_start(RtlStaCtx *sta, const char *ifname, const char *pidfile)
{
    if (!sta || !ifname || !pidfile) {
        WLAN_LOG(3, "sta config is null");
        return -1;
    }
    SupplicantCtx *c = &sta->supplicant;
    std::string driver, bridge;
    supplicant_options(&driver, &bridge);
    char cmd[768];
    // -B puts the daemon in the background, so the command returns and the start can go on.
    std::snprintf(cmd, sizeof cmd, "wpa_supplicant -B -D%s -i%s -P%s -C%s -b%s", driver.c_str(), ifname,
                  orva_path(pidfile).c_str(), orva_path(SUPPLICANT_CTRL_DIR).c_str(), bridge.c_str());
    WLAN_LOG(1, "Starting wpa_supplicant.. (%s)", cmd);
    for (int attempt = 0; attempt < 5; attempt++) {
        int code = 0;
        // A pid file points to an earlier daemon, which is ended first and given a second to go,
        // so that two do not compete for the interface.
        if (wlan_path_exists(pidfile)) {
            wlan_run_system("killall wpa_supplicant");
            remove_client_sockets();
            wlan_msleep(1000);
            WLAN_PUSH("[WLAN]sleep 1s for waiting kill wpa_supplicant");
        }
        if (wlan_run_orva_system(cmd) != 0)
            continue;
        // Gives the daemon time to write its pid file and create its socket.
        wlan_msleep(1000);
        WLAN_LOG(1, "Enter");
        c->pid = wlan_read_pid(pidfile, "wpa_supplicant");
        if (c->pid == 0) {
            WLAN_LOG(2, "wpa_supplicant for STA is not yet started");
            wlan_run_system("killall wpa_supplicant");
            code = -2;
        } else {
            WLAN_LOG(1, "wpa_supplicant PID = %d", c->pid);
            code = supplicant_connect(c);
        }
        if (code == 0) {
            // Must be set before the thread exists, as the thread leaves at once when it finds
            // anything but 1.
            c->running = 1;
            if (pthread_create(&c->thread, nullptr, wlan_supplicant_client_thread, sta) != 0) {
                WLAN_LOG(3, "unable to create supplicant listener thread for wlan-manager return reason: %d", errno);
                c->running = 0;
                code = -4;
            } else if (pthread_detach(c->thread) != 0) {
                WLAN_LOG(3, "supplicant listener thread detach error.");
                c->running = 0;
                // The detach failed, so the thread can still be joined; with running at 0 it ends
                // at its next check.
                pthread_join(c->thread, nullptr);
                code = -4;
            } else {
                // Tells wlan_wpa_stop that there is a listener to end and wait for.
                c->thread_known = 1;
                WLAN_LOG(1, "supplicant listener thread started.");
            }
        }
        WLAN_LOG(1, "Leave, ret=%d", code);
        if (code == 0) {
            WLAN_LOG(1, "Start wpa_supplicant success");
            return 0;
        }
    }
    WLAN_LOG(3, "Start wpa_supplicant failed");
    return -1;
}

// Ends the listener, closes both connections and then ends the daemon. The connections go first
// because detaching needs a daemon that still answers. Returns -1 when no pid is known, even
// though the connections have been closed.
extern "C" int wlan_wpa_stop(SupplicantCtx *c)
{
    if (!c)
        return -1;
    WLAN_LOG(1, "Stopping wpa_supplicant..");
    if (c->thread_known)
        c->running = 0;
    if (c->locks_ready) {
        WLAN_LOG(1, "supplicant disconnecting...");
        // Taking the lock waits for a command in progress, so its connection is not closed under
        // it.
        pthread_mutex_lock(&c->cmd_lock);
        if (c->cmd) {
            wpa_ctrl_close(c->cmd);
            c->cmd = nullptr;
        }
        pthread_mutex_unlock(&c->cmd_lock);
        pthread_mutex_lock(&c->evt_lock);
        if (c->evt) {
            wpa_ctrl_detach(c->evt);
            wpa_ctrl_close(c->evt);
            c->evt = nullptr;
        }
        pthread_mutex_unlock(&c->evt_lock);
        WLAN_LOG(1, "supplicant disconnected.");
        // The listener leaves within one polling period; its locks go after it.
        wlan_msleep(c->thread_known ? 200 : 0);
        pthread_mutex_destroy(&c->cmd_lock);
        pthread_mutex_destroy(&c->evt_lock);
        // From here wlan_wpa_cmd refuses commands, and the next connect creates new locks.
        c->locks_ready = 0;
        c->thread_known = 0;
    }
    c->ctrl_path[0] = '\0';
    // Also keeps 0 and negative numbers out of kill, where they stand for process groups.
    if (c->pid < 1)
        return -1;
    char cmd[64];
    for (int i = 0; i < 5; i++) {
        std::snprintf(cmd, sizeof cmd, "kill %d\n", c->pid);
        // Success means that the signal was sent, not that the daemon has already gone.
        bool ok = wlan_run_system(cmd) == 0;
        if (!ok) {
            std::snprintf(cmd, sizeof cmd, "kill -9 %d", c->pid);
            ok = wlan_run_system(cmd) == 0;
            // A daemon ended by -9 cannot remove its own pid file, and wlan_wpa_start would take a
            // leftover one for a running daemon.
            if (ok)
                unlink(orva_path(SUPPLICANT_PID).c_str());
        }
        if (ok) {
            // A second stop finds no pid and returns -1 without signalling a process that may have
            // taken over the number.
            c->pid = 0;
            c->last = 0;
            WLAN_LOG(1, "stop wpa_supplicant success");
            return 0;
        }
        WLAN_LOG(2, "run stop wpa_supplicant fail");
    }
    WLAN_LOG(3, "Stop wpa_supplicant failed");
    return -1;
}
