// hostapd's configuration and control (see wlan_hostapd.h).
#include "network/wlan/wlan_hostapd.h"

#include <dirent.h>
#include <sys/stat.h>
#include <errno.h>
#include <unistd.h>
#include <wpa_ctrl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/devcmd.h"
#include "platform/orva_root.h"

namespace {

// Copies at most max characters, never more than the array holds with its terminator, and always
// terminates. strnlen keeps the read within that limit, so src may be a fixed field without a
// terminator as long as it is at least that long.
template <size_t N> void copy_text(char (&dst)[N], const char *src, size_t max = N - 1)
{
    size_t n = strnlen(src, max < N - 1 ? max : N - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// A device path as the daemon must see it: under the root (a path already
// there is kept, so a file read back names the same place).
std::string map_path(const char *p)
{
    // The slash test after the prefix matters: with the root "/r", the path "/r/etc/x" is already
    // mapped, but "/rx/y" only begins with the same letters and still has to be mapped.
    std::string root = orva_root();
    if (!root.empty() && std::strncmp(p, root.c_str(), root.size()) == 0 && p[root.size()] == '/')
        return p;
    return orva_path(p);
}

// Reports through ok whether the file could be opened, because an empty string alone would not
// tell a missing file from an empty one. The "e" mode closes the descriptor on exec, so programs
// started meanwhile do not inherit it.
std::string read_all(const std::string &path, bool *ok)
{
    std::string s;
    FILE *f = std::fopen(path.c_str(), "re");
    *ok = f != nullptr;
    if (!f)
        return s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

bool ht_has(const char *capab, const char *tag)
{
    return std::strstr(capab, tag) != nullptr;
}

// Adds a tag once. A tag that would take the text past 64 characters is left out whole, so the
// field never ends in a broken tag.
void ht_add(char (&capab)[65], const char *tag)
{
    if (ht_has(capab, tag) || std::strlen(capab) + std::strlen(tag) > 64)
        return;
    std::strcat(capab, tag);
}

void ht_remove(char (&capab)[65], const char *tag)
{
    char *p = std::strstr(capab, tag);
    if (!p)
        return;
    size_t n = std::strlen(tag);
    // The moved length includes the terminator, so the text closes up over the removed tag and
    // stays a valid string.
    std::memmove(p, p + n, std::strlen(p + n) + 1);
}

bool is_5g(int channel)
{
    return channel >= 36 && channel <= 177;
}

// Turns the numeric hwmode into hostapd's letters and switches. 802.11n and require_ht are cleared
// first, so values read from the old file do not outlive a mode change; modes that need them set
// them again. Mode 0 keeps the hw_mode letter of the file, and so does mode 3 with a band other
// than 0 or 1.
void set_hw_mode(HostapdBssConfig *b, const WlanApConfig *c)
{
    b->ieee80211n = 0;
    b->require_ht = 0;
    b->reserved[0] = '\0';
    switch (c->hwmode) {
    case 0:
        break;
    case 1:
    case 2:
    case 4:
        copy_text(b->hw_mode, c->hwmode == 1 ? "b" : "g");
        b->ieee80211ac = 0;
        break;
    case 3:
        if (c->band == 0)
            copy_text(b->hw_mode, "g");
        else if (c->band == 1)
            copy_text(b->hw_mode, "a");
        b->ieee80211n = 1;
        b->require_ht = 1;
        b->ieee80211ac = 0;
        break;
    case 5:
        copy_text(b->hw_mode, "g");
        b->ieee80211n = 1;
        b->ieee80211ac = 0;
        break;
    case 6:
    case 7:
        copy_text(b->hw_mode, "a");
        b->ieee80211n = c->hwmode == 6 ? 1 : 0;
        b->ieee80211ac = 0;
        break;
    case 8:
    case 9:
        copy_text(b->hw_mode, "a");
        b->ieee80211n = 1;
        b->ieee80211ac = 1;
        b->require_vht = c->hwmode == 8 ? 1 : 0;
        // A vht_oper_chwidth of 1 means an 80 MHz channel in hostapd. Channel 165 has no 80 MHz
        // block around it, so the value is left alone there.
        if (c->channel != 165)
            b->vht_oper_chwidth = 1;
        break;
    default:
        break;
    }
    b->auth_algs = 3;
}

// Edits the capability text in place, so other tags read from the file survive. Channel 36 with
// channel_width 1 gives direction 2 and "[HT40+]"; channel 40 gives "[HT40-]". The opposite tag is
// removed each time, since the second channel can lie on one side only.
void set_ht_capab(HostapdBssConfig *b, const WlanApConfig *c)
{
    int dir = c->channel_width == 1 ? rtl_ht40_direction(c->channel) : 0;
    if (dir == 2) {
        ht_add(b->ht_capab, "[HT40+]");
        ht_remove(b->ht_capab, "[HT40-]");
    } else if (dir == 1) {
        ht_add(b->ht_capab, "[HT40-]");
        ht_remove(b->ht_capab, "[HT40+]");
    } else {
        ht_remove(b->ht_capab, "[HT40+]");
        ht_remove(b->ht_capab, "[HT40-]");
    }
    // The unclosed "[HT40" matches both directions. The short guard interval for 40 MHz is kept
    // only while a 40 MHz tag is present.
    if (ht_has(b->ht_capab, "[HT40"))
        ht_add(b->ht_capab, "[SHORT-GI-40]");
    else
        ht_remove(b->ht_capab, "[SHORT-GI-40]");
    ht_add(b->ht_capab, "[SHORT-GI-20]");
}

// hostapd's wpa value is a bit field: 1 is WPA, 2 is WPA2 and 3 is both, so security 4 or 7 admits
// either kind of client. Any other security value gives an open network.
void set_security(HostapdBssConfig *b, const WlanApConfig *c)
{
    switch (c->security) {
    case 2:
    case 5: b->wpa = 1; break;
    case 3:
    case 6: b->wpa = 2; break;
    case 4:
    case 7: b->wpa = 3; break;
    default: b->wpa = 0; break;
    }
    copy_text(b->wpa_key_mgmt, b->wpa ? "WPA-PSK" : "");
    if (!b->wpa)
        return;
    const char *pw = c->encryption == 1 ? "TKIP" : c->encryption == 2 ? "CCMP" : c->encryption == 3 ? "TKIP CCMP" : "";
    copy_text(b->wpa_pairwise, pw);
    // A key of exactly 64 characters is taken as the ready-made hexadecimal key, a shorter one as
    // a passphrase. The other field is emptied, because the writer prefers the passphrase whenever
    // both are set.
    if (strnlen(c->key, sizeof c->key) == 64) {
        copy_text(b->wpa_psk, c->key);
        b->wpa_passphrase[0] = '\0';
    } else {
        copy_text(b->wpa_passphrase, c->key);
        b->wpa_psk[0] = '\0';
    }
}

// With macaddr_acl 1 hostapd admits only stations on the accept list; with 0 it admits everyone
// but those on the deny list. Switching the filter off is therefore an empty deny list, which also
// clears the old entries from the deny file at the next write.
void set_acl(HostapdBssConfig *b, const WlanApConfig *c)
{
    b->eap_server = 0;
    b->ap_isolate = static_cast<int32_t>(c->isolation);
    b->accept_mac_file[0] = b->deny_mac_file[0] = '\0';
    uint32_t n = c->acl_count < 10 ? c->acl_count : 10;
    if (c->acl == 1) {
        b->macaddr_acl = 1;
        std::memcpy(b->accept, c->acl_list, sizeof b->accept);
        b->accept_count = n;
        copy_text(b->accept_mac_file, HOSTAPD_ACCEPT);
    } else if (c->acl == 2) {
        b->macaddr_acl = 0;
        std::memcpy(b->deny, c->acl_list, sizeof b->deny);
        b->deny_count = n;
        copy_text(b->deny_mac_file, HOSTAPD_DENY);
    } else {
        b->macaddr_acl = 0;
        std::memset(b->deny, 0, sizeof b->deny);
        b->deny_count = 0;
        copy_text(b->deny_mac_file, HOSTAPD_DENY);
    }
}

// Replaces the fixed table with the first ten entries and drops the rest. Clearing it first leaves
// no remains of a longer earlier list behind the count.
void keep_list(const std::vector<HostapdMacEntry> &v, HostapdMacEntry (&dst)[10], uint32_t *count)
{
    std::memset(dst, 0, sizeof dst);
    *count = 0;
    for (const HostapdMacEntry &e : v) {
        if (*count == 10)
            break;
        dst[(*count)++] = e;
    }
}

// Only the event connection was attached, so only that one is detached. Nulling both pointers
// makes a second call harmless and lets hostapd_connect open them again.
void ctrl_close(HostapdCtx *ctx)
{
    if (ctx->evt) {
        wpa_ctrl_detach(ctx->evt);
        wpa_ctrl_close(ctx->evt);
        ctx->evt = nullptr;
    }
    if (ctx->cmd) {
        wpa_ctrl_close(ctx->cmd);
        ctx->cmd = nullptr;
    }
}

// Opens a command and an event connection to the running daemon, in up to five attempts with two
// seconds between them. The lock is held throughout, so another user of it can wait for eight
// seconds or more. It is created on first use, and lock_ready tells wlan_hostapd_stop whether
// there is one to destroy.
int hostapd_connect(HostapdCtx *ctx)
{
    if (!ctx->lock_ready) {
        pthread_mutex_init(&ctx->lock, nullptr);
        ctx->lock_ready = 1;
    }
    pthread_mutex_lock(&ctx->lock);
    std::string cli = orva_path("/tmp");
    for (int i = 0; i < 5; i++) {
        if (i > 0) {
            WLAN_LOG(2, "Connect to Hostapd failed, retrying...");
            wlan_msleep(2000);
        }
        // Connections left from before are not reused: each attempt is skipped, and the close
        // after the loop drops them, so the next call starts with none.
        if (ctx->cmd || ctx->evt) {
            WLAN_LOG(3, "cmd/evt ctrl not NULL");
            continue;
        }
        if (wlan_find_ctrl_socket(HOSTAPD_CTRL_DIR, ctx->ctrl_path, sizeof ctx->ctrl_path) != 0) {
            WLAN_LOG(2, "No hostapd ctrl interface(socket) found.");
            continue;
        }
        ctx->cmd = wpa_ctrl_open2(ctx->ctrl_path, cli.c_str());
        if (!ctx->cmd) {
            WLAN_LOG(2, "open hostapd cmd ctrl failed. (%s: %s)", ctx->ctrl_path, std::strerror(errno));
            continue;
        }
        ctx->evt = wpa_ctrl_open2(ctx->ctrl_path, cli.c_str());
        if (!ctx->evt) {
            WLAN_LOG(2, "Open hostapd evt ctrl failed.");
            ctrl_close(ctx);
            continue;
        }
        if (wpa_ctrl_attach(ctx->evt) != 0) {
            WLAN_LOG(2, "Attach hostapd evt ctrl failed.");
            // The attach failed, so the event connection is closed here without a detach. Nulling
            // it before ctrl_close keeps it from being detached and closed a second time.
            wpa_ctrl_close(ctx->evt);
            ctx->evt = nullptr;
            ctrl_close(ctx);
            continue;
        }
        WLAN_LOG(1, "Got hostadp cmd & evt ctrl.");
        pthread_mutex_unlock(&ctx->lock);
        return 0;
    }
    WLAN_LOG(3, "Unable to connect to hostapd. Stop!");
    ctrl_close(ctx);
    pthread_mutex_unlock(&ctx->lock);
    return -1;
}

} // namespace

// Returns 2 when the second 20 MHz channel lies above, 1 when it lies below and 0 when there is
// none. Channels 1 to 5 extend upwards and 6 to 14 downwards. On 5 GHz the listed channels are the
// lower half of their pair, so 149 gives 2 and 153 gives 1.
int rtl_ht40_direction(uint32_t channel)
{
    if (channel <= 14)
        return channel >= 1 && channel <= 5 ? 2 : 1;
    if (channel == 165)
        return 0;
    switch (channel) {
    case 36: case 44: case 52: case 60: case 100: case 108: case 116: case 124: case 132: case 149: case 157:
        return 2;
    default:
        return 1;
    }
}

// Fills the struct from "key=value" lines. A bad line is logged and counted but does not stop the
// parsing, so all errors show up in one pass; a single one still makes the result -1. Fields whose
// key is absent keep what the caller put there, so the struct should start zeroed.
int wlan_hostapd_parse_conf(const char *text, size_t len, HostapdBssConfig *b)
{
    if (!text || !b)
        return -1;
    int errors = 0, lineno = 0;
    size_t pos = 0;
    while (pos < len) {
        size_t e = pos;
        while (e < len && text[e] != '\n')
            e++;
        std::string line(text + pos, e - pos);
        pos = e + 1;
        lineno++;
        if (line.size() > 127)
            line.resize(127);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            WLAN_LOG(3, "Line %d: invalid line '%s'", lineno, line.c_str());
            errors++;
            continue;
        }
        std::string key = line.substr(0, eq), val = line.substr(eq + 1);
        const char *v = val.c_str();
        // Worked out for every line, though only the numeric keys use it; text that does not begin
        // with a number gives 0.
        int n = std::atoi(v);
        if (key == "ssid") {
            copy_text(b->ssid, v, 32);
        } else if (key == "ignore_broadcast_ssid") {
            b->ignore_broadcast_ssid = n;
        } else if (key == "country_code") {
            copy_text(b->country_code, v, 2);
        } else if (key == "hw_mode") {
            copy_text(b->hw_mode, v);
        } else if (key == "channel" || key == "channel_num") {
            b->channel = n;
        } else if (key == "macaddr_acl") {
            b->macaddr_acl = n;
        } else if (key == "deny_mac_file" || key == "accept_mac_file") {
            bool deny = key == "deny_mac_file";
            std::vector<HostapdMacEntry> list;
            // The list is loaded along with the file that names it, because
            // wlan_hostapd_write_conf writes both out again. A list that cannot be read counts as
            // an error of the whole configuration.
            if (wlan_hostapd_read_maclist(v, &list) != 0) {
                WLAN_LOG(3, "Line %d: Failed to read %s '%s'", lineno, key.c_str(), v);
                errors++;
                continue;
            }
            if (deny) {
                copy_text(b->deny_mac_file, v);
                keep_list(list, b->deny, &b->deny_count);
            } else {
                copy_text(b->accept_mac_file, v);
                keep_list(list, b->accept, &b->accept_count);
            }
        } else if (key == "auth_algs") {
            if (n == 0) {
                WLAN_LOG(3, "Line %d: no authentication algorithms allowed", lineno);
                errors++;
                continue;
            }
            b->auth_algs = n;
        } else if (key == "ieee80211n") {
            b->ieee80211n = n;
        } else if (key == "ht_capab") {
            copy_text(b->ht_capab, v);
        } else if (key == "require_ht") {
            b->require_ht = n;
        } else if (key == "ieee80211ac") {
            b->ieee80211ac = n;
        } else if (key == "require_vht") {
            b->require_vht = n;
        } else if (key == "vht_oper_chwidth") {
            b->vht_oper_chwidth = n;
        } else if (key == "wpa") {
            b->wpa = n;
        } else if (key == "wpa_key_mgmt") {
            copy_text(b->wpa_key_mgmt, v);
        } else if (key == "wpa_pairwise") {
            copy_text(b->wpa_pairwise, v);
        } else if (key == "wpa_passphrase") {
            if (val.size() < 8 || val.size() > 63) {
                WLAN_LOG(3, "Line %d: invalid WPA passphrase length %d (expected 8..63)", lineno, (int)val.size());
                errors++;
                continue;
            }
            copy_text(b->wpa_passphrase, v);
            // Passphrase and raw key exclude each other, so the later line in the file wins.
            b->wpa_psk[0] = '\0';
            WLAN_LOG(1, "config: %s=(%zu characters)", key.c_str(), val.size());
            // Skips the common log line at the end of the loop, which would print the key itself;
            // only its length is logged. The wpa_psk branch does the same.
            continue;
        } else if (key == "wpa_psk") {
            if (val.size() != 64) {
                WLAN_LOG(3, "Line %d: invalid WPA psk length %d (expected 64)", lineno, (int)val.size());
                errors++;
                continue;
            }
            copy_text(b->wpa_psk, v);
            b->wpa_passphrase[0] = '\0';
            WLAN_LOG(1, "config: %s=(%zu characters)", key.c_str(), val.size());
            continue;
        } else if (key == "eap_server") {
            b->eap_server = n;
        } else if (key == "ap_isolate") {
            b->ap_isolate = n;
        } else if (key == "interface") {
            copy_text(b->interface, v, 32);
        } else {
            // Kept whole: a path of the root (ctrl_interface) must not be cut.
            b->others.push_back(key + "=" + val);
        }
        WLAN_LOG(1, "config: %s=%s", key.c_str(), v);
    }
    return errors ? -1 : 0;
}

int wlan_hostapd_read_conf(const char *path, HostapdBssConfig *bss)
{
    if (!path || !bss)
        return -1;
    bool ok;
    std::string text = read_all(map_path(path), &ok);
    if (!ok) {
        WLAN_LOG(3, "%s open fail!", path);
        return -1;
    }
    return wlan_hostapd_parse_conf(text.data(), text.size(), bss);
}

// Each address takes the description from the comment line before it. The entries are appended, so
// a caller who wants only this file's list passes an empty vector.
int wlan_hostapd_parse_maclist(const char *text, size_t len, std::vector<HostapdMacEntry> *out)
{
    if (!text || !out)
        return -1;
    std::string desc;
    size_t pos = 0;
    while (pos < len) {
        size_t e = pos;
        while (e < len && text[e] != '\n')
            e++;
        std::string line(text + pos, e - pos);
        pos = e + 1;
        if (line.empty())
            continue;
        if (line[0] == '#') {
            size_t d = line.find("DESCRIPTION:");
            // The marker "DESCRIPTION:" is 12 characters long, so the text starts at d + 12; at
            // most 32 characters are kept.
            if (d != std::string::npos)
                desc = line.substr(d + 12, 32);
            continue;
        }
        HostapdMacEntry m{};
        copy_text(m.mac, line.c_str(), 17);
        copy_text(m.description, desc.c_str(), 32);
        // Cleared after use, so that a following address without its own description line does not
        // inherit this one.
        desc.clear();
        out->push_back(m);
    }
    return 0;
}

int wlan_hostapd_read_maclist(const char *path, std::vector<HostapdMacEntry> *out)
{
    bool ok;
    std::string text = read_all(map_path(path), &ok);
    if (!ok) {
        WLAN_LOG(3, "MAC list file '%s' not found.", path);
        return -1;
    }
    return wlan_hostapd_parse_maclist(text.data(), text.size(), out);
}

int wlan_hostapd_write_maclist(const char *path, const HostapdMacEntry *entries, uint32_t count)
{
    FILE *f = std::fopen(map_path(path).c_str(), "we");
    if (!f)
        return -1;
    // Writes ten description and address pairs whatever the count, with blank ones for unused
    // places. The parser skips the empty address lines, so three stored entries read back as
    // three.
    for (uint32_t i = 0; i < 10; i++) {
        const HostapdMacEntry *e = i < count && entries ? &entries[i] : nullptr;
        std::fprintf(f, "#%s%s\n", "DESCRIPTION:", e ? e->description : "");
        std::fprintf(f, "%s\n", e ? e->mac : "");
    }
    // Buffered text may reach the disk only at the close, so its result is what reveals a full
    // disk.
    return std::fclose(f) == 0 ? 0 : -1;
}

// Builds the whole text in memory and writes it in one go. Returns -2 for a null argument and -1
// when the configuration or its address list could not be written.
int wlan_hostapd_write_conf(const char *path, const HostapdBssConfig *b)
{
    if (!path || !b)
        return -2;
    FILE *f = std::fopen(map_path(path).c_str(), "we");
    if (!f)
        return -1;
    std::string out;
    // Collects the lines and logs them, except those marked secret, which are the passphrase and
    // the raw key.
    auto put = [&](bool secret, const std::string &text) {
        out += text;
        out += "\n";
        if (!secret)
            WLAN_LOG(1, "%s", text.c_str());
    };
    auto num = [](int v) { return std::to_string(v); };
    bool five = is_5g(b->channel);
    // On channels 36 to 177 the name gets "_5G" added. The suffix does not pile up over repeated
    // saves, because wlan_hostapd_merge replaces the name read from the file with the configured
    // one first.
    put(false, std::string("ssid=") + b->ssid + (five ? "_5G" : ""));
    put(false, "ignore_broadcast_ssid=" + num(b->ignore_broadcast_ssid));
    put(false, std::string("country_code=") + b->country_code);
    put(false, "channel=" + num(b->channel));
    put(false, std::string("interface=") + b->interface);
    put(false, std::string("hw_mode=") + (five ? "a" : b->hw_mode));
    put(false, "ieee80211n=" + num(b->ieee80211n));
    put(false, "require_ht=" + num(b->require_ht));
    put(false, std::string("ht_capab=") + b->ht_capab);
    if (b->ieee80211ac) {
        put(false, "ieee80211ac=" + num(b->ieee80211ac));
        put(false, "require_vht=" + num(b->require_vht));
        put(false, "vht_oper_chwidth=" + num(b->vht_oper_chwidth));
    }
    put(false, "auth_algs=" + num(b->auth_algs));
    put(false, "wpa=" + num(b->wpa));
    if (b->wpa_key_mgmt[0])
        put(false, std::string("wpa_key_mgmt=") + b->wpa_key_mgmt);
    if (b->wpa_pairwise[0])
        put(false, std::string("wpa_pairwise=") + b->wpa_pairwise);
    if (b->wpa_passphrase[0])
        put(true, std::string("wpa_passphrase=") + b->wpa_passphrase);
    else if (b->wpa_psk[0])
        put(true, std::string("wpa_psk=") + b->wpa_psk);
    put(false, "ap_isolate=" + num(b->ap_isolate));
    put(false, "macaddr_acl=" + num(b->macaddr_acl));
    int rc = 0;
    // Only the list that hostapd will consult is named and written; the other file stays as it is.
    if (b->macaddr_acl == 1 && b->accept_mac_file[0]) {
        put(false, "accept_mac_file=" + map_path(b->accept_mac_file));
        rc |= wlan_hostapd_write_maclist(b->accept_mac_file, b->accept, b->accept_count);
    } else if (b->macaddr_acl == 0 && b->deny_mac_file[0]) {
        put(false, "deny_mac_file=" + map_path(b->deny_mac_file));
        rc |= wlan_hostapd_write_maclist(b->deny_mac_file, b->deny, b->deny_count);
    }
    // Settings the parser does not know go back unchanged, which keeps lines such as
    // ctrl_interface through a rewrite. They are not logged.
    for (const std::string &o : b->others)
        out += o + "\n";
    size_t w = std::fwrite(out.data(), 1, out.size(), f);
    // The flush hands the buffered text to the kernel, and only then can fsync push it to the
    // storage.
    std::fflush(f);
    // The file holds the access point's key: for the daemon (root) only.
    fchmod(fileno(f), 0600);
    fsync(fileno(f));
    if (std::fclose(f) != 0 || w != out.size())
        return -1;
    return rc ? -1 : 0;
}

// Lays the access point's settings over what was read from the file. Fields that neither this
// function nor its helpers touch keep the file's values, so the struct must have been filled by
// the parser first.
void wlan_hostapd_merge(HostapdBssConfig *b, const WlanApConfig *c, const char *ifname)
{
    copy_text(b->ssid, c->ssid, 32);
    // The two settings have opposite senses: broadcast_ssid 1 means visible, which is
    // ignore_broadcast_ssid 0. Any other value hides the name.
    b->ignore_broadcast_ssid = c->broadcast_ssid == 1 ? 0 : 1;
    copy_text(b->country_code, c->region, 2);
    copy_text(b->interface, ifname ? ifname : "", 32);
    b->channel = static_cast<int32_t>(c->channel);
    set_hw_mode(b, c);
    set_ht_capab(b, c);
    set_security(b, c);
    set_acl(b, c);
}

// Reads, merges and writes back the same file. If the file cannot be opened or has a bad line,
// nothing is written and the file stays as it was.
int wlan_hostapd_set_config(const char *path, const WlanApConfig *config)
{
    if (!path || !config)
        return -1;
    WLAN_LOG(1, "enter");
    HostapdBssConfig bss{};
    int rc = wlan_hostapd_read_conf(path, &bss);
    WLAN_LOG(1, "leave");
    if (rc != 0) {
        WLAN_LOG(3, "Read config to bss struct failed.");
        return -1;
    }
    wlan_hostapd_merge(&bss, config, "wlan1");
    return wlan_hostapd_write_conf(path, &bss);
}

// Finds the first line that begins with the band's key and has an "=": for band 0,
// "best_channel_24G=11" gives 11. A null or empty text, or one without such a line, gives the
// fallback.
int rtl_best_channel(const char *text, uint32_t band, int fallback)
{
    const char *want = band != 0 ? "best_channel_5G" : "best_channel_24G";
    int lineno = 0;
    const char *p = text;
    while (p && *p) {
        const char *e = std::strchr(p, '\n');
        std::string line(p, e ? static_cast<size_t>(e - p) : std::strlen(p));
        p = e ? e + 1 : nullptr;
        lineno++;
        if (line.size() > 127)
            line.resize(127);
        WLAN_LOG(1, "Line %d: BUF='%s'", lineno, line.c_str());
        if (line.compare(0, std::strlen(want), want) != 0)
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            WLAN_LOG(2, "Line %d: invalid line '%s'", lineno, line.c_str());
            continue;
        }
        int ch = std::atoi(line.c_str() + eq + 1);
        WLAN_LOG(1, "AUTO CHANNEL: channel selected is %d", ch);
        return ch;
    }
    return fallback;
}

// Prepares the configuration for the Realtek driver. Channel 0 asks for automatic choice: the
// scans come first, then the driver's recommendation is read. The chosen channel is stored in the
// caller's config, so the caller sees a real number afterwards.
int rtl_ap_hostapd_conf(WlanApConfig *config)
{
    if (!config)
        return -1;
    wlan_copy_default_config(HOSTAPD_CONF, HOSTAPD_DEFAULT_CONF);
    wlan_copy_default_config(HOSTAPD_ACCEPT, HOSTAPD_DEFAULT_ACCEPT);
    wlan_copy_default_config(HOSTAPD_DENY, HOSTAPD_DEFAULT_DENY);
    if (config->channel == 0) {
        // Used when the scan cannot be run, when the result file cannot be opened and when it has
        // no line for the band.
        int fallback = config->band == 0 ? 6 : 153;
        int channel = fallback;
        WLAN_LOG(1, "start ap: auto channel selected");
        bool ran = true;
        for (int i = 0; i < 3 && ran; i++) {
            int r = orva_devcmd("iwlist wlan1 scan > " AUTO_CHANNEL_SCAN_FILE " 2>&1");
            // Only a command that could not be run ends the scanning; an error reported by iwlist
            // itself does not. The scan's own output is not read here.
            if (orva_devcmd_not_run(r)) {
                WLAN_LOG(2, "iwlist run failed");
                ran = false;
            }
            wlan_msleep(1000);
        }
        if (ran) {
            bool ok;
            std::string text = read_all(orva_path(RTL_BEST_CHANNEL_FILE), &ok);
            if (!ok)
                WLAN_LOG(2, "%s open fail!", RTL_BEST_CHANNEL_FILE);
            else
                channel = rtl_best_channel(text.c_str(), config->band, fallback);
        }
        config->channel = static_cast<uint32_t>(channel);
    }
    return wlan_hostapd_set_config(HOSTAPD_CONF, config);
}

// Tries up to five times to get a daemon that both has a process number and accepts the control
// connections. Returns 0 on success, 1 when all attempts failed and -1 for a null argument. It
// blocks for seconds, since each step waits for the daemon.
int wlan_hostapd_start(const char *conf, const char *pidfile, HostapdCtx *ctx)
{
    if (!conf || !pidfile || !ctx)
        return -1;
    char cmd[640];
    for (int attempt = 0; attempt < 5; attempt++) {
        // A process number file points to a daemon that may still be running; it is ended first so
        // that two do not compete for the interface.
        if (wlan_path_exists(pidfile)) {
            wlan_run_system("killall hostapd");
            wlan_msleep(1000);
            WLAN_PUSH("[WLAN]sleep 1s for waiting kill hostapd");
        }
        std::snprintf(cmd, sizeof cmd, "hostapd -B -P %s %s", orva_path(pidfile).c_str(), orva_path(conf).c_str());
        if (wlan_run_orva_system(cmd) != 0)
            WLAN_LOG(3, "run start hostapd fail.");
        // With -B hostapd goes into the background, so the end of the command says little; the
        // second gives it time to write its process number file.
        wlan_msleep(1000);
        ctx->pid = wlan_read_pid(pidfile, "hostapd");
        if (ctx->pid == 0) {
            WLAN_LOG(2, "Hostapd for AP is not yet started");
        } else {
            WLAN_LOG(1, "hostapd PID = %d", ctx->pid);
            if (hostapd_connect(ctx) == 0) {
                ctx->running = 1;
                return 0;
            }
        }
        // Reached when no process was found or when it could not be connected to; a daemon without
        // control connections is of no use, so the next attempt begins afresh.
        wlan_run_system("busybox killall hostapd");
        wlan_msleep(1000);
    }
    return 1;
}

// Closes the control connections and then ends the process. A number of 0 or below is refused,
// because kill would take it as a process group instead of one process.
void wlan_hostapd_stop(int32_t pid, HostapdCtx *ctx)
{
    if (pid <= 0 || !ctx)
        return;
    WLAN_LOG(1, "Stopping hostapd...");
    if (ctx->lock_ready) {
        WLAN_LOG(1, "Hostapd disconnecting...");
        // The connections go first, while the daemon is still there to answer the detach.
        pthread_mutex_lock(&ctx->lock);
        ctrl_close(ctx);
        pthread_mutex_unlock(&ctx->lock);
        WLAN_LOG(1, "Hostapd disconnected.");
        pthread_mutex_destroy(&ctx->lock);
        // With the flag down, the next hostapd_connect creates the lock anew.
        ctx->lock_ready = 0;
    }
    ctx->ctrl_path[0] = '\0';
    char cmd[64];
    for (int i = 0; i < 3; i++) {
        std::snprintf(cmd, sizeof cmd, "kill %d\n", pid);
        bool ok = wlan_run_system(cmd) == 0;
        if (!ok) {
            // The hard kill is tried only when the plain one could not be delivered. hostapd
            // cannot remove its process number file when it is killed this way, so that is done
            // here.
            std::snprintf(cmd, sizeof cmd, "kill -9 %d\n", pid);
            ok = wlan_run_system(cmd) == 0;
            if (ok)
                unlink(orva_path(HOSTAPD_PID).c_str());
        }
        // Success means that the signal was sent; the function does not wait for the process to
        // end. If all three rounds fail, pid and running keep their values.
        if (ok) {
            ctx->pid = 0;
            ctx->running = 0;
            WLAN_LOG(1, "hostapd stop success.");
            return;
        }
        WLAN_LOG(2, "run stop hostapd fail!");
    }
    WLAN_LOG(3, "hostapd stop fail!");
}
