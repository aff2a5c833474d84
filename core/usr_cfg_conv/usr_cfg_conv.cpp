// The conversion of the unpacked old files into data-store sections, the
// module and its two actions. The init conversion runs on the init thread
// before the modules start; the actions on the event loop.
#include "core/usr_cfg_conv/usr_cfg_conv.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/datastore/ds.h"
#include "core/datastore/ds_errors.h"
#include "core/datastore/ds_request.h"
#include "core/sslapi/sslapi.h"
#include "core/usr_cfg_conv/conv_table.h"
#include "core/usrcfg/usr_cfg.h"
#include "platform/bytes.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_root.h"

// A macro, so that the function name and line in the log are those of the place that logs.
#define CONV_LOG(type, ...) msg_push_log((type), __func__, __LINE__, __VA_ARGS__)

namespace {

// The cloud-information values of the old files: AES-128-CBC under the
// older firmware's fixed key and IV (product data).
const uint8_t kCloudKey[16] = {'o', 'r', 'v', 'a', '-', 'l', 'e', 'g', 'a', 'c', 'y', '-', 'k', 'e', 'y', '!'};
const uint8_t kCloudIv[16] = {'o', 'r', 'v', 'a', '-', 'l', 'e', 'g', 'a', 'c', 'y', '-', 'i', 'v', '!', '!'};

// How many "alarm_mode" list entries the current conversion has read.
int g_alarm_list_index = 0;

// Adds nothing but the folder, so a name taken from a request has to pass uc_conv_module_name_ok
// before it gets here.
std::string old_file_path(const char *file) { return orva_path(UC_CONV_DIR) + "/" + file; }

// The result tells whether anything was read, so a blank line gives true with an empty string and
// the end of the file gives false. Characters beyond UC_OLD_LINE_MAX are read and dropped; left in
// the stream, they would come back as a line of their own.
bool read_line(FILE *f, std::string *line)
{
    line->clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        if (line->size() < UC_OLD_LINE_MAX)
            line->push_back(static_cast<char>(c));
    }
    if (!line->empty() && line->back() == '\r')
        line->pop_back();
    return any;
}

// "\t<kw> name 'value'": name and value; false for any other line.
bool keyword_line(const std::string &line, const char *kw, std::string *name, std::string *value)
{
    size_t i = 0;
    while (i < line.size() && (line[i] == '\t' || line[i] == ' '))
        i++;
    size_t kl = std::strlen(kw);
    // The blank after the keyword is required, so "options" does not pass for "option". For a
    // blank line i equals the size, which compare accepts as a start.
    if (line.compare(i, kl, kw) != 0 || i + kl >= line.size() || line[i + kl] != ' ')
        return false;
    i += kl;
    while (i < line.size() && line[i] == ' ')
        i++;
    size_t ns = i;
    while (i < line.size() && line[i] != ' ')
        i++;
    *name = line.substr(ns, i - ns);
    while (i < line.size() && line[i] == ' ')
        i++;
    if (i >= line.size() || line[i] != '\'')
        return false;
    // From here to the next quote is the value: "\toption width '20'" gives "width" and "20". An
    // empty pair of quotes is accepted as an empty value, and there is no escape for a quote
    // inside one.
    size_t vs = ++i;
    size_t ve = line.find('\'', vs);
    if (ve == std::string::npos)
        return false;
    *value = line.substr(vs, ve - vs);
    return !name->empty();
}

// All sections of an old file: name and its option/list lines in order.
struct UciLine {
    bool is_list;
    std::string name, value;
};
// Lines keep their file order and repeated names stay, because list entries are told apart by
// position.
struct UciSection {
    std::string name;
    std::vector<UciLine> lines;
};

// Appends the file's sections to out; -1 means only that the file did not open. Lines are
// collected for the section whose header came last, and a blank line ends it. Lines that are
// neither option nor list are passed over.
int read_uci_file(const std::string &path, std::vector<UciSection> *out)
{
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return -1;
    std::string line;
    UciSection *cur = nullptr;
    while (read_line(f, &line)) {
        if (line.compare(0, 6, "config") == 0) {
            char name[UC_OLD_LINE_MAX];
            if (extract_section_name(line.c_str(), name, sizeof name) == 0) {
                out->push_back(UciSection{name, {}});
                // Points into the vector, which may move its elements on push_back, so it is taken
                // anew after each one.
                cur = &out->back();
            } else {
                // After a header that cannot be read, the lines below it belong to no section;
                // keeping the old pointer would add them to the previous one.
                cur = nullptr;
            }
            continue;
        }
        if (line.empty()) {
            cur = nullptr;
            continue;
        }
        if (!cur)
            continue;
        UciLine l;
        if (keyword_line(line, "option", &l.name, &l.value)) {
            l.is_list = false;
            cur->lines.push_back(l);
        } else if (keyword_line(line, "list", &l.name, &l.value)) {
            l.is_list = true;
            cur->lines.push_back(l);
        }
    }
    std::fclose(f);
    return 0;
}

// Stores the low 32 bits, least significant byte first: 300 in a 2-byte field becomes 2c 01.
void put_le(uint8_t *p, uint32_t size, uint64_t v)
{
    for (uint32_t i = 0; i < size; i++)
        p[i] = i < 4 ? static_cast<uint8_t>(v >> (8 * i)) : 0;   // an 8-byte field: zero upper half
}

// Clears the field first so nothing of a longer old text remains, and keeps the last byte zero: a
// 7-byte field takes 6 characters. A size of 0 writes nothing.
void put_text(uint8_t *p, uint32_t size, const char *text)
{
    std::memset(p, 0, size);
    size_t n = strnlen(text, size ? size - 1 : 0);
    std::memcpy(p, text, n);
}

// Decrypts one cloud-information value into `out`; false when it cannot be.
bool cloud_decrypt(const char *b64, std::string *out)
{
    unsigned char raw[129];
    size_t len = 0;
    size_t in_len = std::strlen(b64);
    // The limit is 4 * 43 = 172 characters, which decode to at most 43 * 3 = 129 bytes, the size
    // of raw. A result of 129 bytes is then refused by the last test.
    if (in_len > 4 * ((128 + 2) / 3) ||
        ztssl_base64_decode(reinterpret_cast<const unsigned char *>(b64), in_len, raw, &len) != 0 || len > 128) {
        CONV_LOG(2, "[USR_CFG_CONV]base64 decode failed:encryptedStr:%s.\n", "(hidden)");
        return false;
    }
    // CBC works on whole 16-byte blocks, so another length cannot be cipher text.
    if (len == 0 || len % 16 != 0) {
        CONV_LOG(2, "[USR_CFG_CONV]invalid params(iLen = %d).\n", static_cast<int>(len));
        return false;
    }
    // A first byte with its top bit set is taken for a newer encryption, which is not decoded
    // here; the caller then clears the field.
    if (raw[0] & 0x80) {
        CONV_LOG(4, "[USR_CFG_CONV]is new encrypt");
        CONV_LOG(4, "[USR_CFG_CONV]use aes_info_generate");
        return false;
    }
    unsigned char plain[129];
    int n = ztssl_aes_cbc_pkcs7_decrypt(kCloudKey, 16, kCloudIv, raw, len, plain);
    if (n < 0)
        return false;
    // The decrypted bytes carry no terminator to rely on, so the length comes from the decryption
    // result.
    out->assign(reinterpret_cast<char *>(plain), static_cast<size_t>(n));
    return true;
}

// Picks out the two text rows whose old values are encrypted. The table has no mark for this, so
// another encrypted option has to be named here, or its cipher text would be stored as it stands.
bool is_cloud_row(const uc_conv_row &r)
{
    return (std::strcmp(r.file, "cloud_config") == 0 && std::strcmp(r.section, "bind") == 0 &&
            std::strcmp(r.option, "username") == 0) ||
           (std::strcmp(r.file, "wlan") == 0 && std::strcmp(r.section, "sta0") == 0 &&
            std::strcmp(r.option, "key") == 0);
}

// Uses lstat, so a symbolic link does not count as a file even when it leads to one.
bool file_exists(const std::string &p)
{
    struct stat st {};
    return lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

// ---------------------------------------------------------------- old files

void uc_conv_reset(void) { g_alarm_list_index = 0; }
int uc_conv_row_count(void) { return k_uc_conv_row_count; }

// Takes the quoted name out of a section header: "config region 'region_info_1'" has two words
// before the quote and gives "region_info_1". A header without a name, with an empty one or with
// another number of words gives -1, as does a name that does not fit with its terminator.
int extract_section_name(const char *line, char *out, size_t size)
{
    if (!line || !out || !size)
        return -1;
    const char *q = std::strchr(line, '\'');
    if (!q)
        return -1;
    // "config <type> '<name>'": a keyword and a type before the quote.
    int words = 0;
    bool in_word = false;
    for (const char *p = line; p < q; p++) {
        bool blank = *p == ' ' || *p == '\t';
        if (!blank && !in_word)
            words++;
        // A word is counted where a non-blank follows a blank or the line's start, so runs of
        // blanks do not matter.
        in_word = !blank;
    }
    const char *e = std::strchr(q + 1, '\'');
    if (words != 2 || !e || e == q + 1 || static_cast<size_t>(e - q - 1) >= size ||
        static_cast<size_t>(e - q - 1) >= UC_OLD_LINE_MAX)
        return -1;
    std::memcpy(out, q + 1, static_cast<size_t>(e - q - 1));
    out[e - q - 1] = 0;
    return 0;
}

// Looks up one value, parsing the whole file anew on each call. The first section with the name
// decides: when the option is missing there, a later section of the same name is not searched. A
// value longer than the buffer is cut.
int get_uci_option_value(const char *file, const char *section, const char *option, char *out, size_t size)
{
    if (!file || !section || !option || !out || !size)
        return -1;
    std::vector<UciSection> secs;
    if (read_uci_file(old_file_path(file), &secs) != 0) {
        CONV_LOG(2, "[USR_CFG_CONV]open file failed!");
        return -1;
    }
    // This option is read from list lines and the others from option lines; a line of the wrong
    // sort is ignored.
    bool alarm = std::strcmp(option, "alarm_mode") == 0;
    for (const UciSection &s : secs) {
        if (s.name != section)
            continue;
        int seen = 0;
        for (const UciLine &l : s.lines) {
            if (l.name != option || l.is_list != alarm)
                continue;
            // Passes over the entries that earlier calls have returned: with the index at 1, the
            // first entry is skipped and the second returned. The index advances only on a hit and
            // lives across calls, so uc_conv_reset has to run before a new pass.
            if (alarm && seen++ < g_alarm_list_index)
                continue;
            std::snprintf(out, size, "%s", l.value.c_str());
            if (alarm)
                g_alarm_list_index++;
            return 0;
        }
        return -1;
    }
    return -1;
}

// ---------------------------------------------------------------- rows

int convert_qel_config_value_to_orva(int row)
{
    if (row < 0 || row >= k_uc_conv_row_count)
        return -1;
    const uc_conv_row &r = k_uc_conv_rows[row];
    // The section is read whole, changed in one field and written back, so the rows that share a
    // section keep each other's fields and its other values survive.
    std::vector<uint8_t> sec(r.size);
    int got = ds_read(r.path, sec.data(), r.size);
    // The store may hold a shorter section than the table says; that is accepted as long as the
    // row's field lies inside what was read.
    if (got <= 0 || static_cast<uint32_t>(got) < r.offset + r.field_size) {
        CONV_LOG(2, "[USR_CFG_CONV]read %s info erro", r.path);
        return -1;
    }
    char value[UC_OLD_LINE_MAX + 1] = {};
    if (get_uci_option_value(r.file, r.section, r.option, value, sizeof value) != 0) {
        CONV_LOG(2, "[USR_CFG_CONV]get config value failed:%s,%s", r.file, r.option);
        return -1;
    }
    uint8_t *field = sec.data() + r.offset;
    switch (r.kind) {
    case CONV_INT:
        // Text that does not start with a number converts to 0.
        put_le(field, r.field_size, static_cast<uint64_t>(std::strtoll(value, nullptr, 10)));
        break;
    case CONV_TEXT:
        if (is_cloud_row(r)) {
            std::string plain;
            if (!cloud_decrypt(value, &plain)) {
                CONV_LOG(2, "[USR_CFG_CONV]config decrypt failed");
                // A value that cannot be decrypted leaves an empty field, which is still written
                // below, and the row counts as converted. The encrypted text does not reach the
                // store.
                std::memset(field, 0, r.field_size);
                break;
            }
            put_text(field, r.field_size, plain.c_str());
        } else {
            put_text(field, r.field_size, value);
        }
        break;
    case CONV_ALARM:
        if (r.offset == 8) {
            // The first list entry picks the field; the second row's entry
            // goes to the second field.
            if (std::strcmp(value, "sound") == 0 || std::strcmp(value, "light") == 0) {
                // Both 7-byte fields are cleared before one is filled: "sound" goes to offset 8
                // and "light" to 15. Since this wipes the second field too, this row has to run
                // before the one that fills it. With another value the section is written back as
                // it was read.
                std::memset(sec.data() + 8, 0, 14);
                put_text(sec.data() + (value[0] == 's' ? 8 : 15), 7, value);
            }
        } else {
            put_text(field, r.field_size, value);
        }
        break;
    case CONV_LIST: {
        // The row's letter selects the list, so 'C' is index 2.
        const char *const *list = k_uc_value_lists[r.list - 'A'];
        int pos = -1;
        // The position of the match is what gets stored, so a value found in the third slot is
        // written as 2. Skipping the empty slots keeps an empty old value from matching one.
        for (int i = 0; i < 6; i++)
            if (list[i][0] && std::strcmp(list[i], value) == 0) {
                pos = i;
                break;
            }
        // Returning before the write leaves the stored setting as it was.
        if (pos < 0) {
            CONV_LOG(2, "[USR_CFG_CONV]uc_config %s conv failed", r.option);
            return -1;
        }
        // Four bytes are written whatever field_size says, so a list row has to describe a field
        // of that width.
        put_le(field, 4, static_cast<uint32_t>(pos));
        break;
    }
    default:
        return -1;
    }
    // Writes back as many bytes as were read, not the table's size.
    if (ds_write(r.path, sec.data(), static_cast<uint32_t>(got)) <= 0) {
        CONV_LOG(2, "[USR_CFG_CONV]uc_config %s write failed", r.path);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- week plans

namespace {

// Turns one day's text into up to 24 six-byte slots: type, a zero byte, then start and end in
// minutes, little-endian. In "0800-1200:1" the colon is at index 9, the nine characters before it
// give 480 and 720, and the digit after it the type, so the slot is 01 00 e0 01 d0 02. Slots
// without an entry stay zero, and entries past the 24th are ignored.
int parse_day(const char *text, uint8_t slots[24][6])
{
    std::memset(slots, 0, 24 * 6);
    size_t len = std::strlen(text);
    int n = 0;
    for (size_t i = 0; i < len && n < 24; i++) {
        if (text[i] != ':')
            continue;
        // The time span before a colon is nine characters long; without this test the copy would
        // start before the text.
        if (i < 9) {
            CONV_LOG(2, "[USR_CFG_CONV]time parse_rec_plan_section parse error");
            return -1;
        }
        char span[10];
        std::memcpy(span, text + i - 9, 9);
        span[9] = 0;
        int h1, m1, h2, m2;
        char tail;
        // The extra character catches anything left after the second time: it would make the count
        // 5 instead of 4.
        if (std::sscanf(span, "%02d%02d-%02d%02d%c", &h1, &m1, &h2, &m2, &tail) != 4) {
            CONV_LOG(2, "[USR_CFG_CONV]time parse_rec_plan_section parse error");
            return -1;
        }
        // At the end of the text this sees the terminator, which is no digit, so an entry without
        // a type fails the day.
        if (!std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
            CONV_LOG(2, "[USR_CFG_CONV]type parse_rec_plan_section parse error\n");
            return -1;
        }
        int type = std::atoi(text + i + 1);
        // A type that is too large becomes 0 and the entry is kept, unlike a malformed one.
        if (type > 2) {
            CONV_LOG(2, "[USR_CFG_CONV]type error");
            type = 0;
        }
        uint8_t *s = slots[n++];
        s[0] = static_cast<uint8_t>(type);
        s[1] = 0;
        put_le16(s + 2, static_cast<uint16_t>(h1 * 60 + m1));
        put_le16(s + 4, static_cast<uint16_t>(h2 * 60 + m2));
    }
    return 0;
}

} // namespace

// Converts the seven days independently: a day that cannot be read or parsed keeps its stored
// slots, and the others still go on. The result is -1 if anything failed, even when most days were
// written.
int parse_qel_week_plan(void)
{
    static const char *const days[] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
    int last = 0;
    for (int d = 0; d < 7; d++) {
        char value[UC_OLD_LINE_MAX + 1] = {};
        if (get_uci_option_value("record_plan", "chn1_channel", days[d], value, sizeof value) != 0) {
            CONV_LOG(2, "[USR_CFG_CONV]get %s value failed", days[d]);
            last = -1;
            continue;
        }
        uint8_t slots[24][6];
        if (parse_day(value, slots) != 0) {
            CONV_LOG(2, "[USR_CFG_CONV]parse %s plan failed", days[d]);
            last = -1;
            continue;
        }
        // The unused slots are written too, which clears what the store held for them.
        for (int s = 0; s < 24; s++) {
            char path[48];
            // Slots are numbered from 1 through the week: Monday has 1 to 24, Tuesday starts at 1
            // * 24 + 0 + 1 = 25 and Sunday ends at 168.
            std::snprintf(path, sizeof path, "/record_plan/week_plan_%d", d * 24 + s + 1);
            if (ds_write(path, slots[s], 6) <= 0) {
                CONV_LOG(2, "[USR_CFG_CONV]ds_write %s failed", path);
                last = -1;
            }
        }
    }
    return last;
}

// ---------------------------------------------------------------- static IP

namespace {

// Stores the address in network order, the first number of the text in the first byte. Text that
// is no IPv4 address leaves the output alone, so the caller's zeroed buffer stands for it.
void ip_into(const char *text, uint8_t *out)
{
    in_addr a {};
    if (inet_pton(AF_INET, text, &a) != 1) {
        CONV_LOG(2, "[USR_CFG_CONV]%s convert failed!", text);
        return;
    }
    std::memcpy(out, &a.s_addr, 4);
}

// Carries a static WAN address over into four sections. Everything is read before the first write,
// so a missing option or section leaves the store unchanged. For another connection type it does
// nothing.
void convert_static_ip()
{
    char wan_type[UC_OLD_LINE_MAX + 1] = {};
    if (get_uci_option_value("network", "wan", "wan_type", wan_type, sizeof wan_type) != 0) {
        CONV_LOG(2, "[USR_CFG_CONV]get network/wan_type failed");
        return;
    }
    // Compares the first six characters, so a longer word starting with "static" matches as well.
    if (std::strncmp(wan_type, "static", 6) != 0) {
        CONV_LOG(4, "[USR_CFG_CONV]dhcp or pppoe!");
        return;
    }
    CONV_LOG(4, "[USR_CFG_CONV]static ip!");
    uint8_t status[56] = {}, wan[24] = {}, stat_ip[36] = {}, pstatus[4] = {};
    const struct {
        const char *path;
        uint8_t *buf;
        uint32_t size;
    } secs[] = {{"/network/wan_status", status, 56}, {"/protocol/wan", wan, 24}, {"/protocol/static", stat_ip, 36},
                {"/protocol/status", pstatus, 4}};
    // Covers the first three sections, which must come back at full size because only some of
    // their bytes are replaced below.
    for (int i = 0; i < 3; i++) {
        if (ds_read(secs[i].path, secs[i].buf, secs[i].size) != static_cast<int>(secs[i].size)) {
            CONV_LOG(2, "[USR_CFG_CONV]ds_read %s failed", secs[i].path);
            CONV_LOG(2, "[USR_CFG_CONV]static convert failed!");
            return;
        }
    }
    // The result does not matter: the section is four bytes long and is overwritten whole further
    // down.
    ds_read("/protocol/status", pstatus, 4);
    char ip[UC_OLD_LINE_MAX + 1] = {}, mask[UC_OLD_LINE_MAX + 1] = {}, gw[UC_OLD_LINE_MAX + 1] = {},
         dns[UC_OLD_LINE_MAX + 1] = {};
    const struct {
        const char *opt;
        char *buf;
        const char *err;
    } opts[] = {{"ipaddr", ip, "[USR_CFG_CONV]get ipaddr failed"},
                {"netmask", mask, "[USR_CFG_CONV]get netmask failed"},
                {"gateway", gw, "[USR_CFG_CONV]get gateway failed"},
                {"dns", dns, "[USR_CFG_CONV]get dns_str failed"}};
    for (auto &o : opts) {
        if (get_uci_option_value("network", "wan", o.opt, o.buf, UC_OLD_LINE_MAX + 1) != 0) {
            CONV_LOG(2, "%s", o.err);
            CONV_LOG(2, "[USR_CFG_CONV]static convert failed!");
            return;
        }
    }
    char pri[16] = {}, snd[16] = {};
    // The option holds one or two servers separated by blanks. Fifteen characters fit the longest
    // dotted IPv4 address, and a server that is not there stays an empty string.
    std::sscanf(dns, "%15s %15s", pri, snd);
    uint8_t a_ip[4] = {}, a_mask[4] = {}, a_gw[4] = {}, a_pri[4] = {}, a_snd[4] = {};
    ip_into(ip, a_ip);
    ip_into(mask, a_mask);
    ip_into(gw, a_gw);
    if (pri[0])
        ip_into(pri, a_pri);
    if (snd[0])
        ip_into(snd, a_snd);
    // The bytes not set from here on keep the values just read from the store.
    put_le32(status + 0, 1);
    status[4] = 1;
    std::memcpy(status + 8, a_ip, 4);
    std::memcpy(status + 12, a_mask, 4);
    std::memcpy(status + 16, a_gw, 4);
    std::memcpy(status + 20, a_pri, 4);
    std::memcpy(status + 24, a_snd, 4);
    put_le32(wan + 0, 1);
    put_le32(wan + 16, 1);
    // The same five addresses as in the status section, at other offsets: the servers start at 16,
    // and bytes 12 to 15 are left as read.
    std::memcpy(stat_ip + 0, a_ip, 4);
    std::memcpy(stat_ip + 4, a_mask, 4);
    std::memcpy(stat_ip + 8, a_gw, 4);
    std::memcpy(stat_ip + 16, a_pri, 4);
    std::memcpy(stat_ip + 20, a_snd, 4);
    put_le32(pstatus, 1);
    // A failed write is logged and the remaining sections are still written.
    for (auto &s : secs)
        if (ds_write(s.path, s.buf, s.size) <= 0)
            CONV_LOG(2, "[USR_CFG_CONV]ds_write %s failed", s.path);
    CONV_LOG(4, "[USR_CFG_CONV]static_ip convert finished!");
}

} // namespace


// ---------------------------------------------------------------- regions

namespace {

// These lists name the options that are taken over; other options of an old section are dropped.
// The closing null is what ends the search in option_listed.
const char *const kRectOpts[] = {"y_coor", "x_coor", "width", "height", nullptr};
const char *const kIntrusionOpts[] = {"pt1_x", "pt1_y", "pt2_x", "pt2_y", "pt3_x", "pt3_y", "pt4_x", "pt4_y",
                                      "sensitivity", "threshold", "percentage", nullptr};
const char *const kLineOpts[] = {"pt1_x", "pt1_y", "pt2_x", "pt2_y", "sensitivity", "direction", nullptr};
const char *const kZoneOpts[] = {"point_num", "pt1_x", "pt1_y", "pt2_x", "pt2_y", "pt3_x", "pt3_y", "pt4_x",
                                 "pt4_y", "pt5_x", "pt5_y", "pt6_x", "pt6_y", "pt7_x", "pt7_y", "pt8_x", "pt8_y",
                                 "activeZone_bitmap", nullptr};

bool option_listed(const char *const *opts, const std::string &name)
{
    for (; *opts; opts++)
        if (name == *opts)
            return true;
    return false;
}

// The old sections of `secs` named `prefix`... as list sections of the
// module's `table`, replacing what the table held. 0, -1 or -40103.
int regions_to_table(const char *module, const char *table, const std::vector<UciSection> &secs, const char *prefix,
                     const char *const *opts, const char *coding_err)
{
    // The array gets one object per matching section, with the section's name as key and its
    // options as value. It is then wrapped as module, table, array and loaded as one text. When no
    // section matches, the empty array is loaded all the same.
    JsoPtr arr(jso_new_array());
    if (!arr)
        return DS_ERR_ILLEGAL_METHOD;
    size_t plen = std::strlen(prefix);
    for (const UciSection &s : secs) {
        // The prefix has to stand at the start of the name, so "region_info_" does not pick up
        // "global_region_info_1".
        if (s.name.compare(0, plen, prefix) != 0)
            continue;
        json_object *vals = jso_new_obj();
        json_object *item = jso_new_obj();
        if (!vals || !item) {
            // Neither object has a parent yet, so both are released here; json_object_put accepts
            // a null pointer.
            json_object_put(vals);
            json_object_put(item);
            return DS_ERR_ILLEGAL_METHOD;
        }
        for (const UciLine &l : s.lines) {
            if (l.is_list || !option_listed(opts, l.name))
                continue;
            // The direction is a word and is kept as text of at most 8 characters. The other
            // options go through a number and back, so "020" becomes "20" and text without a
            // number becomes "0".
            if (l.name == "direction")
                jso_add_string(vals, l.name.c_str(), l.value.substr(0, 8).c_str());
            else
                jso_add_string(vals, l.name.c_str(), std::to_string(std::strtol(l.value.c_str(), nullptr, 10)).c_str());
        }
        jso_add_obj(item, s.name.c_str(), vals);
        jso_array_add(arr.get(), item);
    }
    // A failure returns before anything is loaded, so the table keeps its sections.
    if (jso_array_url_coding(arr.get()) != 0) {
        CONV_LOG(2, "%s", coding_err);
        return -1;
    }
    // Loaded as a configuration text, the array decides the table's
    // sections: the old regions replace whatever the table held.
    JsoPtr tables(jso_new_obj());
    JsoPtr top(jso_new_obj());
    if (!tables || !top)
        return DS_ERR_ILLEGAL_METHOD;
    // The array is handed to the table object and that to the module object; release gives up
    // ownership so that nothing is freed twice.
    jso_add_obj(tables.get(), table, arr.release());
    jso_add_obj(top.get(), module, tables.release());
    const char *text = jso_to_string_origin(top.get());
    if (!text || ds_from_string(text) != 0) {
        CONV_LOG(2, "[USR_CFG_CONV]ds_array_transfer failed, module_name=%s, file=%s.", module, table);
        return -1;
    }
    return 0;
}

} // namespace

// Converts the regions of one module, chosen by its index: 0 cover, 1 motion, 2 intrusion, 3 line
// crossing. The module's name serves both as the old file's name and as the module the table
// belongs to.
int cover_md_id_cd_region_conv(int kind)
{
    static const struct {
        const char *module;
        const char *const *opts;
    } kinds[] = {{"cover", kRectOpts}, {"motion_detection", kRectOpts}, {"intrusion_detection", kIntrusionOpts},
                 {"linecrossing_detection", kLineOpts}};
    if (kind < 0 || kind > 3) {
        CONV_LOG(2, "[USR_CFG_CONV]region convert not supported!");
        return -1;
    }
    std::vector<UciSection> secs;
    if (read_uci_file(old_file_path(kinds[kind].module), &secs) != 0) {
        CONV_LOG(2, "[USR_CFG_CONV]open file failed");
        return -1;
    }
    // The helper's other error codes are reduced to -1.
    return regions_to_table(kinds[kind].module, "region_info", secs, "region_info_", kinds[kind].opts,
                            "[USR_CFG_CONV]jso_array_url_coding failed") == 0
               ? 0
               : -1;
}

// Fills two tables from a single reading of the file and sets the map flag last, so the flag is
// written only after both tables have loaded. If the second table fails, the first one stays
// replaced.
int activeZone2_to_orva(void)
{
    std::vector<UciSection> secs;
    if (read_uci_file(old_file_path("detection_region"), &secs) != 0) {
        CONV_LOG(2, "[USR_CFG_CONV]open %s failed!", UC_CONV_DIR "detection_region");
        return -1;
    }
    if (regions_to_table("detection_region", "region_info", secs, "region_info_", kZoneOpts,
                         "[USR_CFG_CONV]region_info_array jso_array_url_coding failed") != 0 ||
        regions_to_table("detection_region", "global_region_info", secs, "global_region_info_", kZoneOpts,
                         "[USR_CFG_CONV]global_region_info_array jso_array_url_coding failed") != 0)
        return -1;
    uint8_t flag[2];
    put_le16(flag, 4);
    if (ds_write("/detection_region/map_flag", flag, 2) <= 0) {
        CONV_LOG(2, "[USR_CFG_CONV]ds_write %s failed!\r\n", "/detection_region/map_flag");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- files

int remove_dir_tree(const char *path)
{
    // The path is relative to the root that orva_path adds. Trailing slashes have to go, since
    // with one lstat would follow a link to its target; the size test keeps a lone "/" intact.
    std::string p = orva_path(path);
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    struct stat st {};
    // A folder that is already gone counts as removed.
    if (lstat(p.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : -1;
    // A plain file or a link is removed itself; the target of a link is not touched.
    if (!S_ISDIR(st.st_mode))
        return unlink(p.c_str());
    DIR *d = opendir(p.c_str());
    if (!d)
        return -1;
    int r = 0;
    while (dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        std::string c = p + "/" + e->d_name;
        struct stat cs {};
        if (lstat(c.c_str(), &cs) != 0) {
            r = -1;
            continue;
        }
        int rc;
        if (S_ISDIR(cs.st_mode)) {
            // Recurse with a root-relative path: orva_path is applied once.
            std::string rel = std::string(path);
            while (rel.size() > 1 && rel.back() == '/')
                rel.pop_back();
            rc = remove_dir_tree((rel + "/" + e->d_name).c_str());
        } else {
            rc = unlink(c.c_str());
        }
        // A failure is remembered but the other entries are still removed. The folder itself goes
        // only when everything in it did, and otherwise the last failure is returned.
        if (rc != 0)
            r = rc;
    }
    closedir(d);
    if (r == 0)
        r = rmdir(p.c_str());
    return r;
}

// Decides which names from a request may become file names. Letters, digits and underscores leave
// no room for a slash or a dot, and the name must then be one that the conversion reads.
bool uc_conv_module_name_ok(const char *name)
{
    if (!name || !name[0] || std::strlen(name) > 64)
        return false;
    for (const char *p = name; *p; p++)
        if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_')
            return false;
    // These two have converters of their own, so they are accepted without needing a row in the
    // table.
    if (std::strcmp(name, "record_plan") == 0 || std::strcmp(name, "network") == 0)
        return true;
    for (int i = 0; i < k_uc_conv_row_count; i++)
        if (std::strcmp(k_uc_conv_rows[i].file, name) == 0)
            return true;
    return false;
}

// ---------------------------------------------------------------- actions

namespace {

// Runs the rows in table order, which the alarm rows need because they share the list index. A row
// that fails is logged by the converter and does not stop the rest.
void convert_all_rows()
{
    uc_conv_reset();
    for (int i = 0; i < k_uc_conv_row_count; i++)
        convert_qel_config_value_to_orva(i);
}

// Stores old files sent in a request in the conversion folder, where transform_trigger finds them.
// It converts nothing itself.
int write_qel_config(ds_request *req, json_object *param)
{
    (void)req;
    std::string dir = orva_path(UC_CONV_DIR);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) {
        CONV_LOG(4, "[USR_CFG_CONV]%s doesn't exit, Now create it!\n", UC_CONV_DIR);
        std::string tmp = orva_path("/tmp/etc");
        // mkdir makes one level at a time, so the parent comes first. Its result is not needed: if
        // the parent is missing, the next call fails and is reported.
        mkdir(tmp.c_str(), 0700);
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            CONV_LOG(2, "[USR_CFG_CONV]make directory %s failed!\n", UC_CONV_DIR);
            return DS_ERR_INTERNAL;
        }
    }
    json_object *list = jso_get(param, "module_list");
    if (!list || !json_object_is_type(list, json_type_array)) {
        CONV_LOG(2, "[USR_CFG_CONV]config list not found.\n");
        return DS_ERR_SECTION_NOT_FOUND;
    }
    size_t n = jso_array_length(list);
    // Every element is checked before anything is written.
    for (size_t i = 0; i < n; i++) {
        json_object *e = jso_array_get_idx(list, i);
        const char *m = jso_obj_get_string_origin(e, "module");
        if (!m || !uc_conv_module_name_ok(m)) {
            CONV_LOG(2, "[USR_CFG_CONV]module name not found.\n");
            return DS_ERR_SECTION_NOT_FOUND;
        }
        if (!jso_obj_get_string_origin(e, "data")) {
            CONV_LOG(2, "[USR_CFG_CONV]config data not found.\n");
            return DS_ERR_SECTION_NOT_FOUND;
        }
    }
    for (size_t i = 0; i < n; i++) {
        json_object *e = jso_array_get_idx(list, i);
        const char *m = jso_obj_get_string_origin(e, "module");
        const char *data = jso_obj_get_string_origin(e, "data");
        // An existing file is replaced, so of a module named twice the last data remain.
        std::ofstream f(old_file_path(m), std::ios::binary | std::ios::trunc);
        f << data;
        // Closing before the test writes out buffered data, so a late write error shows in the
        // stream's state, as does a failed open.
        f.close();
        if (!f) {
            CONV_LOG(2, "[USR_CFG_CONV]write file data to buf failed!\n");
            return DS_ERR_INTERNAL;
        }
    }
    return 0;
}

// Converts the files in the folder, in one of two ways. Unless is_list starts with '1', everything
// in the row table and the week plan is converted and the folder removed. Otherwise the named
// modules are converted one by one, and those without a file are returned in fail_list.
int transform_trigger(ds_request *req, json_object *param)
{
    const char *is_list = jso_obj_get_string_origin(param, "is_list");
    if (!is_list || is_list[0] != '1') {
        CONV_LOG(4, "[USR_CFG_CONV]start to transform all config.\n");
        convert_all_rows();
        parse_qel_week_plan();
        remove_dir_tree(UC_CONV_DIR);
        ds_queue_save_usr_cfg();
        return 0;
    }
    json_object *list = jso_get(param, "module_list");
    if (!list || !json_object_is_type(list, json_type_array)) {
        CONV_LOG(2, "[USR_CFG_CONV]config list not found.\n");
        return DS_ERR_SECTION_NOT_FOUND;
    }
    json_object *fails = jso_new_array();
    // The list joins the answer while still empty and is filled in place later. If it cannot be
    // attached, it is still owned here and has to be released.
    if (!fails || jso_add_obj(req->answer, "fail_list", fails) != 0) {
        json_object_put(fails);
        return DS_ERR_ILLEGAL_METHOD;
    }
    const char *keep = jso_obj_get_string_origin(param, "file_delete");
    // Files are deleted after conversion unless file_delete starts with '0'; leaving the parameter
    // out deletes them.
    bool remove = !(keep && keep[0] == '0');
    size_t n = jso_array_length(list);
    for (size_t i = 0; i < n; i++) {
        json_object *e = jso_array_get_idx(list, i);
        const char *m = jso_obj_get_string_origin(e, "module");
        // Elements are checked as their turn comes, so the modules before this one have already
        // been converted.
        if (!m) {
            CONV_LOG(2, "[USR_CFG_CONV]module name not found.\n");
            return DS_ERR_SECTION_NOT_FOUND;
        }
        // A name that no old file can have is reported like a missing file,
        // and never reaches the file system.
        if (!uc_conv_module_name_ok(m) || !file_exists(old_file_path(m))) {
            json_object *s = json_object_new_string(m);
            if (!s || jso_array_add(fails, s) != 0) {
                json_object_put(s);
                return DS_ERR_INTERNAL;
            }
            continue;
        }
        // Starts the alarm list at its first entry for this module, whatever the previous module
        // or action consumed.
        uc_conv_reset();
        if (std::strcmp(m, "record_plan") == 0) {
            parse_qel_week_plan();
        } else {
            // A row that fails shows in the log and not in fail_list, which names only modules
            // without a usable file.
            for (int r = 0; r < k_uc_conv_row_count; r++)
                if (std::strcmp(k_uc_conv_rows[r].file, m) == 0)
                    convert_qel_config_value_to_orva(r);
        }
        if (remove)
            unlink(old_file_path(m).c_str());
    }
    ds_queue_save_usr_cfg();
    return 0;
}

// There is nothing to start: the conversion has run in the init function, and later work comes in
// through the actions.
int conv_start(void)
{
    CONV_LOG(4, "[USR_CFG_CONV]usr_cfg_conv start over");
    return 0;
}

int conv_stop(void)
{
    CONV_LOG(4, "[USR_CFG_CONV]usr_cfg_conv stop over");
    return 0;
}

// The module has no tables and no watches of its own; it writes into the sections of other
// modules.
const ds_module_desc k_usr_cfg_conv = {.name = "usr_cfg_conv", .init = usr_cfg_conv_init, .check = nullptr,
                                       .reload = nullptr, .start = conv_start, .stop = conv_stop,
                                       .table_count = 0, .tables = nullptr, .watch_count = 0, .watches = nullptr};

} // namespace

// Unpacks the old image and, if that works, runs the conversions on its files, then queues a save
// and removes the folder. The steps are independent, and the result is 0 whatever fails, so a
// failed conversion is visible only in the log.
int usr_cfg_conv_init(void)
{
    CONV_LOG(4, "[USR_CFG_CONV]try to convert qel user config to orva user config!");
    // Writing files for the conversion and converting them are root's.
    ds_register_action_ex("usr_cfg_conv", "writeQelConfig", write_qel_config, DS_ALLOW_ROOT);
    ds_register_action_ex("usr_cfg_conv", "transformTrigger", transform_trigger, DS_ALLOW_ROOT);
    // The actions are registered above this point, so they are available even when there is no old
    // image to unpack.
    if (legacy_uc_release(UC_CONV_DIR) != 0) {
        CONV_LOG(4, "[USR_CFG_CONV]dont need to convert");
        return 0;
    }
    CONV_LOG(4, "[USR_CFG_CONV]need to convert");
    convert_all_rows();
    if (parse_qel_week_plan() == 0)
        CONV_LOG(4, "[USR_CFG_CONV]record_plan convert finished!");
    // The presence of this file tells which of two region layouts the old settings use. Without it
    // the motion detection regions are converted; with it the zone tables are, and the motion
    // regions are left out.
    if (!file_exists(old_file_path("detection_region"))) {
        CONV_LOG(4, "[USR_CFG_CONV]activeZone1.0!");
        if (cover_md_id_cd_region_conv(1) == 0)
            CONV_LOG(4, "[USR_CFG_CONV]motion_detection region init finished!");
    } else {
        CONV_LOG(4, "[USR_CFG_CONV]activeZone2.0!");
        if (activeZone2_to_orva() == 0)
            CONV_LOG(4, "[USR_CFG_CONV]activeZone2 convert finished!");
        else
            CONV_LOG(2, "[USR_CFG_CONV]activeZone2 convert failed!");
    }
    if (cover_md_id_cd_region_conv(0) == 0)
        CONV_LOG(4, "[USR_CFG_CONV]cover region init finished!");
    convert_static_ip();
    if (cover_md_id_cd_region_conv(2) == 0)
        CONV_LOG(4, "[USR_CFG_CONV]intrusion_detection region init finished!");
    if (cover_md_id_cd_region_conv(3) == 0)
        CONV_LOG(4, "[USR_CFG_CONV]linecrossing_detection region init finished!");
    // Queued after the last conversion, so one request covers the writes of all the steps above.
    ds_queue_save_usr_cfg();
    // The folder goes last because the converters open their files there anew for each value.
    if (remove_dir_tree(UC_CONV_DIR) == 0)
        CONV_LOG(4, "[USR_CFG_CONV]/tmp/etc/uc_conf/ delete successfully!");
    else
        CONV_LOG(2, "[USR_CFG_CONV]/tmp/etc/uc_conf/ delete failed");
    CONV_LOG(4, "[USR_CFG_CONV]usr_cfg_conv init!");
    return 0;
}

// Only registers the descriptor; the conversion runs when its init function is called.
void usr_cfg_conv_main(void) { ds_register_module("usr_cfg_conv", &k_usr_cfg_conv); }
