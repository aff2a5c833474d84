// MacTool (see mactool.h). Event loop only.
#include "devmgmt/factory/mactool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/datastore/ds.h"
#include "core/flash/flash.h"
#include "core/models/models.h"
#include "core/tlv/tlv.h"
#include "devmgmt/factory/fac_fields.h"
#include "media/video_models/video_models.h"
#include "platform/bytes.h"
#include "platform/devcmd.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"
#include "platform/utils.h"

#define ZMPD_LOG(level, ...) msg_debug(0, 18, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

// Highest type fill_mt_tlv_data accepts. mactool_handle passes the same limit to zmp_mt_begin, so
// a new read type above it needs this raised as well as a case in the switch.
const int kMaxReadType = 149;
const uint32_t kIspChunk = 15361;

// Test flags and results.
int g_screen_state;           // 0 not started, 1 running, 2 finished
int32_t g_screen[10];
// Latched by mactool_gpio_handle when the reset pin goes to 0. Release leaves it set, so a short
// press is still seen by a later read of type 79; a write of type 78 clears it.
int g_reset_pressed;
int g_linein;
int g_lineout;
// ISP transfer.
std::vector<uint8_t> g_isp;
// True from a transfer's first chunk until the image is written or discarded; while it is false,
// the next chunk empties and reserves the buffer.
bool g_isp_open;

// A reader of fac_fields into a text.
template <typename F> bool read_text(F reader, size_t size, std::string &out)
{
    // The size counts the terminating zero, so a 17-character MAC asks for 18. A failing reader
    // leaves `out` as it was; otherwise the text ends at the first zero byte.
    std::vector<char> buf(size, 0);
    if (reader(buf.data(), size) != 0)
        return false;
    out = buf.data();
    return true;
}

// Writes a value of exactly n bytes: a shorter text is padded with zeros, a longer one is cut, and
// no terminator is added. An empty region with n = 2 thus becomes two zero bytes.
int fixed(uint8_t *out, uint16_t type, const std::string &text, size_t n)
{
    std::vector<char> v(n, 0);
    std::memcpy(v.data(), text.data(), text.size() < n ? text.size() : n);
    return tlv_put(out, type, static_cast<uint16_t>(n), v.data());
}

// "%d;" for each 32-bit value of a section of n values.
int int_list(uint8_t *out, uint16_t type, const char *path, int n)
{
    std::vector<int32_t> v(static_cast<size_t>(n), 0);
    // ds_read signals failure with 0, the reverse of the readers used by read_text, where 0 is
    // success. After a good read the values 3 and -1 become "3;-1;", with a separator behind the
    // last one too.
    if (ds_read(path, v.data(), static_cast<uint32_t>(n * 4)) == 0)
        return -1;
    std::string text;
    for (int32_t x : v)
        text += std::to_string(x) + ";";
    return zmp_put_text(out, type, text);
}

int fw_id_hex(uint8_t *out, uint16_t type)
{
    ZtHeader h{};
    if (ds_read("/zt_header/zt_header", &h, sizeof h) == 0)
        return -1;
    char hex[33];
    bytes_to_hex_str(h.fw_id, 16, hex, sizeof hex, 0);
    int n = zmp_put_text(out, type, hex);
    ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]firmware id is %s, tlv length is %d", hex, n);
    return n;
}

// The device id the Wi-Fi chip holds: the command text of the root's
// get_efuse_devid file, split at blanks, run through the layer; two
// characters after each "0x" of its output, 40 in all.
std::string wifi_dev_id()
{
    char ignore[64];
    zmp_execute_shell_cmd("ifconfig wlan0 up", ignore, sizeof ignore);
    std::string file = orva_path(MACTOOL_EFUSE_DEVID_PATH);
    FILE *f = std::fopen(file.c_str(), "r");
    std::string id;
    if (!f) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]Open efuse_devid.sh failed: %s", std::strerror(errno));
    } else {
        char cmd[129] = {0};
        size_t n = std::fread(cmd, 1, 128, f);
        std::fclose(f);
        cmd[n] = '\0';
        std::vector<std::string> words;
        std::string c(cmd);
        for (size_t i = 0; i < c.size();) {
            size_t e = c.find_first_of(" \t\r\n", i);
            if (e == std::string::npos)
                e = c.size();
            if (e > i)
                words.push_back(c.substr(i, e - i));
            i = e + 1;
        }
        // The pointers are taken once `words` is complete: growing that vector afterwards could
        // move its strings and leave argv pointing at freed memory. The closing null pointer ends
        // the list.
        std::vector<const char *> argv;
        for (const std::string &w : words)
            argv.push_back(w.c_str());
        argv.push_back(nullptr);
        char outbuf[256] = {0};
        if (!words.empty())
            zmp_execute_argv(argv.data(), outbuf, sizeof outbuf);
        std::string o(outbuf);
        // Each hit yields the two characters behind it: "0x1a 0x2b" adds "1a", then "2b". The
        // search resumes after the "0x" and ends at 40 characters; a final "0x" with fewer than
        // two characters behind it is dropped.
        for (size_t p = o.find("0x"); p != std::string::npos && id.size() < 40; p = o.find("0x", p + 2)) {
            if (p + 4 > o.size())
                break;
            id += o.substr(p + 2, 2);
        }
    }
    // A file that can't be opened, an empty command and output without "0x" all arrive here, and
    // the caller gets 40 '0' characters instead of an error.
    if (id.empty()) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]Device ID read is NULL");
        id.assign(40, '0');
    }
    return id;
}

// Runs gpio_operate with the interface module loaded and unloads the module whatever the outcome.
// The first character of the output decides: '1' gives 1, '0' gives 0, anything else stays -1. The
// verdict is taken before rmmod runs, because that call reuses the buffer.
int gpio_test()
{
    char out[64];
    zmp_execute_shell_cmd("insmod interface", out, sizeof out);
    int v = -1;
    zmp_execute_shell_cmd("gpio_operate", out, sizeof out);
    if (out[0] == '1') {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]GPIO test pass");
        v = 1;
    } else if (out[0] == '0') {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]GPIO test fail");
        v = 0;
    }
    zmp_execute_shell_cmd("rmmod interface", out, sizeof out);
    return v;
}

// "Mm S.Ss" timing output (minutes, "m", seconds) as a speed of 4 / t.
std::string usb_speed(const std::string &out)
{
    size_t m = out.find('m');
    if (m == std::string::npos)
        return "";
    // Walks back over the digits in front of the 'm', so text ahead of them is skipped: "real 1m
    // 2.5s" gives minutes 1, secs 2.5 and t = 62.5.
    size_t b = m;
    while (b > 0 && std::isdigit(static_cast<unsigned char>(out[b - 1])))
        b--;
    double minutes = std::atof(out.substr(b, m - b).c_str());
    double secs = std::atof(out.c_str() + m + 1);
    double t = 60 * minutes + secs;
    if (t <= 0)
        return "";
    if (t > 4)
        ZMPD_LOG(LOG_LEVEL_WARN, "[ZMPD]cost time too much, usb speed < 1\n");
    // Rounded to a whole number: 1.5 s gives 4 / 1.5 = 2.67, so "3". Beyond 8 s the quotient falls
    // below 0.5, rounds to 0 and comes back as an empty text, the same as output that could not be
    // parsed.
    long speed = std::lround(4.0 / t);
    return speed == 0 ? "" : std::to_string(speed);
}

// The answer is 21 bytes: '1', the write speed, a zero byte, the read speed, then zeros. Speeds of
// 3 and 8 give '1', '3', 0, '8'. A leading '0' means no disk; a speed that could not be measured
// is left empty.
int usb_test(uint8_t *out, uint16_t type)
{
    uint8_t value[21] = {0};
    uint8_t info[528] = {0};
    value[0] = '0';
    if (ds_read("/usb_disk/udisk_info", info, sizeof info) == 0 || info[0] == 0) {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]Insert USB device!\n");
        return tlv_put(out, type, sizeof value, value);
    }
    char mount[517] = {0};
    std::memcpy(mount, info + 12, sizeof info - 12);
    value[0] = '1';
    std::string text = "1";
    char res[256];
    const char *wargv[] = {"usb_operate_write", mount, nullptr};
    if (zmp_execute_argv(wargv, res, sizeof res) != 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]execute shell failed!!!\n");
        return tlv_put(out, type, sizeof value, value);
    }
    std::string w = usb_speed(res);
    const char *rargv[] = {"usb_operate_read", mount, nullptr};
    std::string r;
    if (zmp_execute_argv(rargv, res, sizeof res) == 0)
        r = usb_speed(res);
    else
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]execute shell failed!!!\n");
    std::string v = "1" + w + std::string(1, '\0') + r;
    std::memcpy(value, v.data(), v.size() < sizeof value ? v.size() : sizeof value);
    return tlv_put(out, type, sizeof value, value);
}

int wifi_power_cycle(uint8_t *out, uint16_t type)
{
    GpioCfg g{};
    // Pin 0 and GPIO_NONE both count as no pin configured, and the request fails before any GPIO
    // file is written.
    if (ds_read(GPIO_CFG_PATH, &g, sizeof g) == 0 || g.wifi_enable == 0 || g.wifi_enable == GPIO_NONE) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]wifi enable gpio invalid");
        return -1;
    }
    char cmd[96];
    unsigned n = g.wifi_enable;
    // Unexport comes first so that a pin still exported from an earlier run is set up anew. The
    // pin's direction and value files exist while it is exported, so export has to precede both.
    std::snprintf(cmd, sizeof cmd, "echo %u > /sys/class/gpio/unexport", n);
    orva_devcmd(cmd);
    std::snprintf(cmd, sizeof cmd, "echo %u > /sys/class/gpio/export", n);
    orva_devcmd(cmd);
    std::snprintf(cmd, sizeof cmd, "echo out > /sys/class/gpio/gpio%u/direction", n);
    orva_devcmd(cmd);
    // For an active-low pin `active` is 0: the steps write 1 (off), wait a second, then write 0
    // (on). Otherwise they write 0 and then 1.
    unsigned active = g.wifi_enable_gpio_active_low ? 0 : 1;
    std::snprintf(cmd, sizeof cmd, "echo %u > /sys/class/gpio/gpio%u/value", 1 - active, n);
    orva_devcmd(cmd);
    ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]****wifi gpio down****");
    sleep(1);
    std::snprintf(cmd, sizeof cmd, "echo %u > /sys/class/gpio/gpio%u/value", active, n);
    orva_devcmd(cmd);
    ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]****wifi gpio up****");
    return zmp_put_text(out, type, "1");
}

int alarm_in(uint8_t *out, uint16_t type)
{
    uint8_t dev[9] = {0};
    if (ds_read("/alarm_input/alarm_input_dev", dev, sizeof dev) == 0 || dev[0] == 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]get_alarm_in_status error");
        return -1;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", dev[1]);
    FILE *f = std::fopen(orva_path(path).c_str(), "r");
    // Kept as an int so that EOF stays distinct from a character. An absent file, an empty one and
    // any content other than '0' or '1' end in the same -1.
    int c = f ? std::fgetc(f) : EOF;
    if (f)
        std::fclose(f);
    if (c != '0' && c != '1') {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]get_alarm_in_status error");
        return -1;
    }
    char v = static_cast<char>(c);
    return tlv_put(out, type, 1, &v);
}

int screen_read(uint8_t *out, uint16_t type)
{
    // Stored index for each output position: g_screen[4] and [5] go first, then [2] and [3], then
    // [0] and [1]; the last four keep their places.
    static const int order[10] = {4, 5, 2, 3, 0, 1, 6, 7, 8, 9};
    // A finished test (2) is sent as 0, and so is one not started; ten values of -1 mark the
    // latter. A running test sends "1;" followed by the values last received.
    std::string text = std::to_string(g_screen_state == 2 ? 0 : g_screen_state) + ";";
    if (g_screen_state == 0)
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]Wait to CHECK_SCREEN");
    for (int i : order)
        text += std::to_string(g_screen_state == 0 ? -1 : g_screen[i]) + ";";
    return zmp_put_text(out, type, text);
}

int flag_after_second(uint8_t *out, uint16_t type, const int *flag)
{
    char v = '0';
    if (*flag == 1) {
        sleep(1);
        v = *flag == 1 ? '1' : '0';
    }
    return tlv_put(out, type, 1, &v);
}

} // namespace

// Returns the size of the TLV written at `out`, or -1; mactool_handle takes a positive result as
// success. The capacity of `out` is not passed in, so the caller must supply room for the largest
// answer.
extern "C" int fill_mt_tlv_data(uint16_t type, uint8_t *out)
{
    if (type == 0 || type > kMaxReadType) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]MacTool: Invalid arguments. data_type = 0x%.4X", type);
        return -1;
    }
    ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]MacTool: DataType = 0x%.4X", type);
    std::string v;
    switch (type) {
    case 1:
        if (!read_text(read_mac, 18, v)) {
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]MAC read failed");
            return -1;
        }
        return fixed(out, type, v, 17);
    case 2:
        if (!read_text(read_pin, 9, v))
            return -1;
        if (!pin_check_digit_valid(v.c_str())) {
            // The PIN itself is not logged.
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]MacTool: PIN= [%s] is invalid.", "********");
            return -1;
        }
        return fixed(out, type, v, 8);
    case 3:
        if (!read_text(read_dev_id, 41, v) || v.empty()) {
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]Device ID read is NULL");
            // A missing device id is answered with 40 zero bytes, unlike the MAC and PIN, whose
            // absence fails the read.
            v.clear();
        }
        return fixed(out, type, v, 40);
    case 4:
        return read_text(read_hw_id, 33, v) ? fixed(out, type, v, 32) : -1;
    case 5: {
        DeviceBasicInfo b{};
        if (ds_read(DEVICE_INFO_BASIC_PATH, &b, sizeof b) == 0)
            return -1;
        return zmp_put_text(out, type, std::string(b.sw_version) + "\n" + b.hw_version);
    }
    case 8:
        return read_text(read_hw_id_des, 129, v) ? zmp_put_text(out, type, v) : -1;
    case 9:
        return fw_id_hex(out, type);
    case 10:
        return read_text(read_dev_name, 56, v) ? zmp_put_text(out, type, v) : -1;
    case 11:
        return read_text(read_hw_ver, 15, v) ? zmp_put_text(out, type, v) : -1;
    case 12:
        return read_text(read_qr_code, 257, v) ? zmp_put_text(out, type, v) : -1;
    case 13:
        return read_text(read_test_info, 257, v) ? zmp_put_text(out, type, v) : -1;
    case 17:
        return read_text(read_focal_length, 9, v) ? zmp_put_text(out, type, v) : -1;
    case 18:
        return zmp_put_text(out, type, wifi_dev_id());
    case 21:
        return int_list(out, type, "/fv_test/fv_result", 9);
    case 43:
        if (!read_text(read_isp_version, 9, v)) {
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]isp version read is NULL");
            return -1;
        }
        return zmp_put_text(out, type, v);
    case 54:
        return int_list(out, type, "/fv_test/ae_info", 8);
    case 63: {
        uint8_t st[8] = {0};
        int32_t status = 0, progress = 0;
        if (ds_read("/af/af_cali_status", st, sizeof st) != 0) {
            status = static_cast<int32_t>(get_le32(st));
            progress = static_cast<int32_t>(get_le32(st + 4));
        }
        char text[128];
        std::snprintf(text, sizeof text, "{\r\n\t\t\"err_code\": 0,\r\n\t\t\"status\": %d,\r\n\t\t\"progress\": %d\r\n}",
                      status, progress);
        return zmp_put_text(out, type, text);
    }
    case 77:
        return alarm_in(out, type);
    case 79: {
        char c = g_reset_pressed ? '1' : '0';
        return tlv_put(out, type, 1, &c);
    }
    case 87: {
        int g = gpio_test();
        if (g < 0)
            return -1;
        char c = g ? '1' : '0';
        return tlv_put(out, type, 1, &c);
    }
    case 88:
        return screen_read(out, type);
    case 89:
        return usb_test(out, type);
    case 139:
        return int_list(out, type, "/fv_test/fv_result_sep", 10);
    case 146:
        return flag_after_second(out, type, &g_linein);
    case 147:
        return flag_after_second(out, type, &g_lineout);
    case 148:
        if (!read_text(read_region, 3, v)) {
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]Region code is NULL");
            v.clear();
        }
        return fixed(out, type, v, 2);
    case 149:
        return wifi_power_cycle(out, type);
    default:
        return -1;
    }
}

namespace {

// Text of a TLV value, up to its first zero byte.
std::string value_text(const uint8_t *v, size_t n)
{
    return std::string(reinterpret_cast<const char *>(v), strnlen(reinterpret_cast<const char *>(v), n));
}

// Collects the image chunk by chunk. The first byte of a value is a flag: 1 means more follow,
// anything else marks the last. A 40000-byte image arrives as values of 15361, 15361 and 9281
// bytes, carrying 15360 + 15360 + 9280. Returns 0 for a chunk stored, 2 for one refused, and for
// the last chunk the result of write_isp.
int isp_chunk(const uint8_t *v, size_t n)
{
    uint32_t psize = flash_get_isp_size();
    if (n == 0 || n > psize) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]MacTool: Error data_len[%d].", static_cast<int>(n));
        return 2;
    }
    if (!g_isp_open) {
        g_isp.clear();
        // Same bound as the overrun check below, so accepted chunks are appended without the
        // buffer being reallocated.
        g_isp.reserve(psize + 256);
        g_isp_open = true;
    }
    uint8_t flag = v[0];
    if (flag == 1 && n != kIspChunk) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]MacTool: Error data_len[%d].", static_cast<int>(n));
        g_isp.clear();
        g_isp_open = false;
        return 2;
    }
    // A transfer whose chunks would overrun the partition's buffer is
    // refused and discarded.
    if (g_isp.size() + (n - 1) > static_cast<size_t>(psize) + 256) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]MacTool: Error data_len[%d].", static_cast<int>(n));
        g_isp.clear();
        g_isp_open = false;
        return 2;
    }
    g_isp.insert(g_isp.end(), v + 1, v + n);
    if (flag == 1)
        return 0;
    int rc = write_isp(g_isp.data(), g_isp.size());
    ZMPD_LOG(rc == 0 ? LOG_LEVEL_INFO : LOG_LEVEL_ERROR,
             rc == 0 ? "[ZMPD]MacTool: Write Isp succeed." : "[ZMPD]MacTool: Write ISP failed.");
    g_isp.clear();
    g_isp.shrink_to_fit();
    g_isp_open = false;
    return rc;
}

// A station's file name for TFTP: a plain name in "/tmp" only.
bool tftp_name_ok(const std::string &name)
{
    return !name.empty() && name.find('/') == std::string::npos && name.find("..") == std::string::npos;
}

// With `put` the file /tmp/name goes to the server, otherwise it is fetched into that place; both
// ends use the same name. Returns 2 when /tmp is not a directory, 1 for a refused name or a failed
// transfer.
int tftp(bool put, const std::string &name)
{
    struct stat st;
    if (stat(orva_path("/tmp").c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return 2;
    if (!tftp_name_ok(name)) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]MacTool: Error data.");
        return 1;
    }
    std::string local = "/tmp/" + name;
    const char *argv[] = {"tftp", put ? "-p" : "-g", "-l", local.c_str(), "-r", name.c_str(), MACTOOL_TFTP_SERVER,
                          nullptr};
    char out[256];
    // A transfer that fails is reported as such.
    return zmp_execute_argv(argv, out, sizeof out) == 0 ? 0 : 1;
}

int bitrate_4m(const std::string &text)
{
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // strtol returns 0 for text without digits, which would pass as the valid choice 0; an `end`
    // that has not moved tells the two apart.
    if (end == text.c_str() || (v != 0 && v != 1))
        return 2;
    VideoMain m{};
    // The section is read first and written back whole, so fields not touched here keep their
    // stored values. Choice 0 changes bitrate_type alone and leaves the stored bitrate.
    if (ds_read(VIDEO_MAIN_PATH, &m, sizeof m) == 0)
        return 2;
    if (v == 1) {
        m.bitrate = 4096;
        m.bitrate_type = 0;
    } else {
        m.bitrate_type = 1;
    }
    if (ds_advanced_write(VIDEO_MAIN_PATH, &m, sizeof m, 2) != static_cast<int>(sizeof m)) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]4M_bitrate: Set 4m_bitrate failed.");
        return 2;
    }
    return 0;
}

struct AfCommand {
    const char *text;
    uint32_t msg;   // 0: none
};
// Positions matter: af_message picks its parser by index (0, 2, 4, 7, 16) and af_command searches
// from 27 down. A new entry belongs at the end, with the array size and that starting index raised
// together.
const AfCommand k_af[28] = {
    {"ubus call CET af_ubus_do_af_test", MSG_AF_DO_TEST},
    {"ubus call CET af_ubus_stop_af_test", MSG_AF_STOP_TEST},
    {"ubus call CET af_ubus_get_focus_table", MSG_AF_GET_FOCUS_TABLE},
    {"ubus call CET af_ubus_set_f_number", 0},
    {"ubus call CET af_ubus_save_focus_table", MSG_AF_SAVE_FOCUS_TABLE},
    {"ubus call CET af_ubus_commit_focus_table", MSG_AF_COMMIT_FOCUS_TABLE},
    {"ubus call CET af_ubus_set_minimum_focus_distance", 0},
    {"ubus call CET af_ubus_set_backlash", MSG_AF_SET_BACKLASH},
    {"ubus send system_manage_event", 0},
    {"ubus call PTZ relative_move", 0},
    {"ubus call PTZ absolute_move", 0},
    {"ubus call PTZ ir_led_control", 0},
    {"ubus call motord halfCali", 0},
    {"ubus call motord manualCalibrate", 0},
    {"ubus call PTZ calibrate", 0},
    {"ubus call PTZ move_test", 0},
    {"ubus call CET af_ubus_set_focus_erea", MSG_AF_SET_FOCUS_AREA},
    {"ubus call CET af_reload_cfg", MSG_AF_RELOAD_CFG},
    {"ubus call CET set_ae_iothd", 0},
    {"ubus call CET set_ae_state", 0},
    {"ubus call CET set_ae_target", 0},
    {"ubus call CET set_iq_crosstalk", 0},
    {"ubus call CET set_fv_region", 0},
    {"ubus call CALIB reload_resolution", 0},
    {"ubus call CALIB reload_2dlut_table", 0},
    {"ubus call CALIB reload_ecs_table", 0},
    {"ubus call CALIB calibrate_ecs_table", 0},
    {"ubus call CALIB get_calib_ecs_result", 0},
};

// Copies at most cap - 1 bytes and writes no terminator, so `dst` must be zeroed beforehand; its
// untouched last byte then ends the text.
void copy_field(uint8_t *dst, size_t cap, const char *src)
{
    std::memcpy(dst, src, strnlen(src, cap - 1));
}

// The message of an auto-focus entry, its fields parsed from the text (the
// ones not found stay zero).
void af_message(int entry, const std::string &text)
{
    uint32_t id = k_af[entry].msg;
    if (!id)
        return;
    const char *t = text.c_str();
    switch (entry) {
    case 0: {
        // Message layout: type at 0 (32 bytes), logname at 32 (256), distance at 288 (4), light at
        // 292 (8), 300 in all. The command text names logname before type, so the two orders
        // differ.
        uint8_t p[300] = {0};
        char logname[256] = {0}, type[32] = {0}, light[8] = {0};
        int distance = 0;
        // The widths are one below each buffer's size, leaving room for the zero sscanf adds.
        // Scanning stops at the first mismatch, so keys in another order leave that field and
        // those after it at zero.
        std::sscanf(t, "ubus call CET af_ubus_do_af_test '{\"logname\":\"%255[^\"]\",\"type\":\"%31[^\"]\",\"distance\":%d,"
                       "\"light_type\":\"%7[^\"]\"}'",
                    logname, type, &distance, light);
        copy_field(p, 32, type);
        copy_field(p + 32, 256, logname);
        put_le32(p + 288, static_cast<uint32_t>(distance));
        copy_field(p + 292, 8, light);
        msg_send(id, p, sizeof p);
        return;
    }
    case 2:
    case 4: {
        uint8_t p[268] = {0};
        char table[256] = {0}, light[8] = {0};
        int distance = 0;
        size_t skip = std::strlen(k_af[entry].text);
        std::sscanf(t + skip, " '{\"table_name\":\"%255[^\"]\",\"distance\":%d,\"light_type\":\"%7[^\"]\"}'", table,
                    &distance, light);
        copy_field(p, 256, table);
        put_le32(p + 256, static_cast<uint32_t>(distance));
        copy_field(p + 260, 8, light);
        msg_send(id, p, sizeof p);
        return;
    }
    case 7: {
        uint8_t p[8] = {0};
        int zoom = 0, focus = 0;
        std::sscanf(t, "ubus call CET af_ubus_set_backlash '{\"zoom\":%d,\"focus\":%d}'", &zoom, &focus);
        put_le32(p, static_cast<uint32_t>(zoom));
        put_le32(p + 4, static_cast<uint32_t>(focus));
        msg_send(id, p, sizeof p);
        return;
    }
    case 16: {
        uint8_t p[32] = {0};
        int x = 0, w = 0, y = 0, h = 0;
        char flip[16] = {0};
        // flip_type is read up to the closing brace, so quotes around it, if present, are copied
        // into the message. The four numbers keep the order of the text: x, width, y, height.
        std::sscanf(t,
                    "ubus call CET af_ubus_set_focus_erea '{\"x_coor\":%d,\"width\":%d,\"y_coor\":%d,\"height\":%d,"
                    "\"flip_type\":%15[^}]}'",
                    &x, &w, &y, &h, flip);
        put_le32(p, static_cast<uint32_t>(x));
        put_le32(p + 4, static_cast<uint32_t>(w));
        put_le32(p + 8, static_cast<uint32_t>(y));
        put_le32(p + 12, static_cast<uint32_t>(h));
        copy_field(p + 16, 16, flip);
        msg_send(id, p, sizeof p);
        return;
    }
    default:
        msg_send(id, nullptr, 0);
    }
}

// Words at blanks, a part in single quotes one word without its quotes.
// False for an unclosed quote.
bool split_words(const std::string &s, std::vector<std::string> &out)
{
    std::string cur;
    bool in_word = false, quoted = false;
    for (char c : s) {
        if (quoted) {
            if (c == '\'')
                quoted = false;
            else
                cur += c;
        } else if (c == '\'') {
            // The opening quote also marks a word as begun, so '' yields an empty word, and a'b
            // c'd joins into the single word "ab cd".
            quoted = in_word = true;
        } else if (c == ' ') {
            if (in_word)
                out.push_back(cur);
            cur.clear();
            in_word = false;
        } else {
            cur += c;
            in_word = true;
        }
    }
    if (quoted)
        return false;
    if (in_word)
        out.push_back(cur);
    return true;
}

// Auto-focus and motor commands: the text must start with one of the
// known command texts; only "ubus" runs, with the words parsed from it.
int af_command(const std::string &text)
{
    int entry = -1;
    for (int i = 27; i >= 0; i--) {
        size_t n = std::strlen(k_af[i].text);
        // The known text must be followed by a blank or the end: "ubus call PTZ calibrate"
        // matches, "ubus call PTZ calibrate2" does not. No text can fit two entries, so the search
        // direction does not affect the result.
        if (text.compare(0, n, k_af[i].text) == 0 && (text.size() == n || text[n] == ' ')) {
            entry = i;
            break;
        }
    }
    std::vector<std::string> words;
    if (entry < 0 || !split_words(text, words) || words.empty() || words[0] != "ubus") {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]MacTool: Error data.");
        return 2;
    }
    af_message(entry, text);
    std::vector<const char *> argv;
    for (const std::string &w : words)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);
    char out[1024];
    zmp_execute_argv(argv.data(), out, sizeof out);
    ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]MacTool: Execute command succeed.");
    return 0;
}

int alarm_out(const std::string &v)
{
    uint8_t dev[9] = {0};
    if (ds_read("/alarm_output/alarm_output_dev", dev, sizeof dev) == 0)
        return 1;
    // dev[0] counts the outputs and their pins follow from dev[1]; the limit of 8 keeps the index
    // inside the nine bytes whatever the count says.
    for (int i = 0; i < dev[0] && i < 8; i++) {
        char path[64];
        std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", dev[1 + i]);
        FILE *f = std::fopen(orva_path(path).c_str(), "w");
        if (!f || std::fputs(v.c_str(), f) < 0)
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]write %s error:%s\n", path, std::strerror(errno));
        if (f)
            std::fclose(f);
        usleep(150000);
    }
    return 0;
}

int screen_start(const std::string &v)
{
    int a[5];
    if (std::sscanf(v.c_str(), "%d;%d;%d;%d;%d;", &a[0], &a[1], &a[2], &a[3], &a[4]) != 5)
        return 2;
    // Set before the message goes out, so that a result arriving for it moves the state on to 2
    // and is not overwritten with 1.
    g_screen_state = 1;
    uint8_t p[20];
    for (int i = 0; i < 5; i++)
        put_le32(p + 4 * i, static_cast<uint32_t>(a[i]));
    msg_send(MSG_SCREEN_TEST, p, sizeof p);
    return 0;
}

int multi_sensor_offsets(const std::string &v)
{
    ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]MacTool: MACTOOL_BUSINESS_DT_MULTI_SENSOR_OFFSET: data=%s\n", v.c_str());
    // A row holds one field, a column one group. Groups not given keep -1 in the first row and 0
    // in the others: "1,2,3;4,5,6" gives {1,4,-1,-1}, {2,5,0,0}, {3,6,0,0}. The message carries
    // the rows one after another.
    int32_t arr[3][4] = {{-1, -1, -1, -1}, {0, 0, 0, 0}, {0, 0, 0, 0}};
    size_t start = 0;
    for (int g = 0; g < 4 && start < v.size(); g++) {
        size_t e = v.find(';', start);
        std::string grp = v.substr(start, e == std::string::npos ? std::string::npos : e - start);
        int a, b, c;
        if (std::sscanf(grp.c_str(), "%d,%d,%d", &a, &b, &c) != 3) {
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]MacTool: Get_dz_cali_data error.");
            return 2;
        }
        arr[0][g] = a;
        arr[1][g] = b;
        arr[2][g] = c;
        if (e == std::string::npos)
            break;
        start = e + 1;
    }
    uint8_t p[48];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 4; j++)
            put_le32(p + 16 * i + 4 * j, static_cast<uint32_t>(arr[i][j]));
    msg_send(MSG_MULTI_SENSOR_OFFSET, p, sizeof p);
    return 0;
}

// Ties a type to its writer. execute_mt_tlv_data searches this table before its switch, so a case
// there for a type listed here would not be reached.
struct Writer {
    uint16_t type;
    const char *name;
    int (*fn)(const char *);
};
const Writer k_writers[] = {
    {1, "MAC", write_mac}, {2, "PIN", write_pin}, {3, "Device ID", write_dev_id},
    {8, "HW ID Description", write_hw_id_des}, {10, "Device Name", write_dev_name},
    {11, "HW Version", write_hw_ver}, {12, "QR Code", write_qr_code}, {13, "Test Info", write_test_info},
    {17, "Focal Length", write_focal_length}, {45, "Codec Type", write_codec_type}, {148, "Region", write_region},
};

// Length rule of a write type: min..max, `exact` requiring the text to have
// that many characters.
bool length_ok(uint16_t type, size_t n, const std::string &text)
{
    // n is the declared length, `text` the part before the first zero byte. Requiring both to
    // match refuses an embedded zero: a 17-byte MAC value with a zero at index 10 has text.size()
    // 10. Type 7 is checked by n alone, because its raw bytes are passed on. Types not listed
    // pass.
    switch (type) {
    case 1: return n == 17 && text.size() == 17;
    case 2: return n == 8 && text.size() == 8;
    case 3: return n == 40 && text.size() == 40;
    case 18: return n == 40 && text.size() == 40;
    case 7: return n >= 1 && n <= 256;
    case 8: return n >= 1 && n <= 128;
    case 10: return n >= 1 && n <= 55;
    case 11: return n >= 1 && n <= 14;
    case 12:
    case 13: return n >= 1 && n <= 256;
    case 17: return n >= 1 && n <= 8 && text.size() <= 8;
    case 45: return n == 1 && text.size() <= 1;
    case 76: return n == 1 && (text == "0" || text == "1");
    case 88: return n >= 1 && n <= 25 && text.size() <= 25;
    case 131: return n == 1 && text.size() == 1;
    case 148: return n == 2 && text.size() == 2;
    case 44:
    case 54:
    case 55:
    case 56: return n >= 1;
    default: return true;
    }
}

} // namespace

// Carries out one write record: a 4-byte TLV header followed by the value. Returns 0 when done and
// 4 when the field was already written; mactool_handle reports other results as a failure. ISP
// chunks branch off before length_ok, since isp_chunk has its own length rules.
extern "C" int execute_mt_tlv_data(const uint8_t *rec, size_t avail)
{
    int type_i = tlv_get_type(rec, avail);
    int n_i = tlv_get_len(rec, avail);
    if (type_i < 0 || n_i < 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]MacTool: Error data_len[%d].", n_i);
        return 2;
    }
    uint16_t type = static_cast<uint16_t>(type_i);
    size_t n = static_cast<size_t>(n_i);
    const uint8_t *v = rec + 4;
    std::string text = value_text(v, n);
    if (type == 14)
        return isp_chunk(v, n);
    if (!length_ok(type, n, text)) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]MacTool: Error data_len[%d].", static_cast<int>(n));
        return 2;
    }
    for (const Writer &w : k_writers) {
        if (w.type != type)
            continue;
        // Passed through unchanged, so that a writer's 4 reaches mactool_handle and gets its own
        // status.
        int rc = w.fn(text.c_str());
        if (rc != 0)
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]MacTool: Write %s failed.", w.name);
        else
            ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]MacTool: Write %s succeed.", w.name);
        return rc;
    }
    switch (type) {
    case 7: {
        // The raw bytes are handed over, not `text`, which would end at the first zero byte.
        int rc = write_flash_sign(v, n);
        ZMPD_LOG(rc ? LOG_LEVEL_ERROR : LOG_LEVEL_INFO,
                 rc ? "[ZMPD]MacTool: Write Flash Sign failed." : "[ZMPD]MacTool: Write Flash Sign succeed.");
        return rc;
    }
    case 16:
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]MacTool: Erase ISP succeed.");
        return 0;
    case 18: {
        std::string arg = "wmap,e8," + text;
        const char *argv[] = {"iwpriv", "wlan0", "efuse_set", arg.c_str(), nullptr};
        char out[256];
        zmp_execute_argv(argv, out, sizeof out);
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]MacTool: Write WIFI DevID succeed.");
        return 0;
    }
    case 44:
        return bitrate_4m(text);
    case 54:
        return af_command(text);
    case 55:
        return tftp(true, text);
    case 56:
        return tftp(false, text);
    case 76:
        return alarm_out(text);
    case 78:
        g_reset_pressed = 0;
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]MacTool: RESET MARK succeed.");
        return 0;
    case 88:
        return screen_start(text);
    case 130:
        return multi_sensor_offsets(text);
    case 131: {
        if (text[0] < '0' || text[0] > '9') {
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]MacTool: Error data.");
            return 2;
        }
        uint32_t idx = static_cast<uint32_t>(text[0] - '0');
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]MacTool: MACTOOL_BUSINESS_DT_MULTI_SENSOR_MODE: index=%d\n", idx);
        uint8_t p[4];
        put_le32(p, idx);
        msg_send(MSG_MULTI_SENSOR_MODE, p, sizeof p);
        return 0;
    }
    default:
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]MacTool: Error data_type[0x%X].", type);
        return 2;
    }
}

namespace {

void device_reboot()
{
    orva_devcmd("reboot -f");
}
void (*g_reboot)(void) = device_reboot;

// Fits the reboot to the callback type. g_reboot is read when this runs, so a hook set after the
// request was answered still takes effect.
void reboot_later(ZmpSession *)
{
    g_reboot();
}

} // namespace

// Verifies the key, lets zmp_mt_begin open the reply and extract the operation, then runs it: 1
// reads a field, 2 writes one, 3 resets the configuration, 6 schedules a reboot. The operation
// sets the status in reply[5] and, for a read, the length. Returns the reply's size, -1, or the
// nonzero result of zmp_mt_begin.
extern "C" int mactool_handle(uint8_t *payload, int len, uint8_t *reply, ZmpLaterCallback *later)
{
    if (!payload || len < 1 || !reply || payload[1] != 1)
        return -1;
    bool auth = verify_auth_key(payload, len) == 1;
    ZMPD_LOG(LOG_LEVEL_INFO, auth ? "[ZMPD]MacTool: Key verify pass." : "[ZMPD]MacTool: Key verify failed.");
    uint16_t op = 0, data_type = 0;
    // The key result is not tested here but handed to zmp_mt_begin, whose nonzero result ends the
    // request before any operation runs.
    if (int r = zmp_mt_begin(payload, len, reply, auth, kMaxReadType, "MacTool", &op, &data_type); r != 0)
        return r;
    int length = 8;
    switch (op) {
    case 1: {
        // The TLV goes right behind the 8-byte reply header. One of 21 bytes makes `length` 29;
        // after a failed read it stays 8 and the reply carries the status without data.
        int n = fill_mt_tlv_data(data_type, reply + 8);
        if (n > 0) {
            reply[5] = ZMP_ST_OK;
            length = 8 + n;
            ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]reply TLV data filled");
        } else {
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]MacTool: Fill reply TLV data error.");
            reply[5] = ZMP_ST_FAILED;
        }
        break;
    }
    case 2: {
        int rc = execute_mt_tlv_data(payload + ZMP_MT_HDR_LEN, static_cast<size_t>(len - ZMP_MT_HDR_LEN));
        if (rc == 0) {
            reply[5] = ZMP_ST_OK;
        } else {
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]MacTool: Execute data operation error.");
            if (rc == 4)
                ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]MacTool: Op data is already written.");
            reply[5] = rc == 4 ? ZMP_ST_WRITTEN : ZMP_ST_FAILED;
        }
        break;
    }
    case 3:
        if (flash_erase_user_config() != 0) {
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]MacTool: Execute reset operation error.");
            reply[5] = ZMP_ST_FAILED;
        } else {
            ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]factory reset");
            ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]MacTool: DUT reset.");
            if (access(orva_path(MACTOOL_RESET_HOOK).c_str(), X_OK) == 0)
                orva_devcmd(MACTOOL_RESET_HOOK);
            ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]MacTool: DUT reset hook.");
            reply[5] = ZMP_ST_OK;
        }
        // This answer is the bare 8-byte header: it returns before the key is inserted.
        return 8;
    case 4:
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]enter_art");
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]MacTool: ART reset.");
        reply[5] = ZMP_ST_OK;
        break;
    case 6:
        // The reboot follows the answer, so that the station learns it.
        if (later)
            *later = reboot_later;
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]MacTool: reboot.");
        reply[5] = ZMP_ST_OK;
        break;
    default:
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]MacTool: Invalid operation code.");
        return -1;
    }
    // `length` counts header and TLV, and the returned size is 16 more: 24 for a reply without
    // data, 45 for one with a 21-byte TLV.
    if (!insert_senior_key(reply, length - 2)) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]MacTool: Insert senior key error.");
        return -1;
    }
    return length + 16;
}

extern "C" int mactool_screen_result_handle(uint32_t, const void *data, uint32_t len)
{
    if (!data || len < 40) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]mbuf is null");
        return -1;
    }
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (int i = 0; i < 10; i++)
        g_screen[i] = static_cast<int32_t>(get_le32(p + 4 * i));
    // Ends the run that screen_start began; from here screen_read sends a leading 0 with the
    // stored values.
    g_screen_state = 2;
    ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]Get Screen Test Finish Msg Succeed!\n");
    return 0;
}

// Takes values while a test runs. They are stored as for a result, but g_screen_state is left
// alone, so a read during the test still starts with "1;".
extern "C" int mactool_screen_state_handle(uint32_t, const void *data, uint32_t len)
{
    if (!data || len < 40) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]mbuf is null");
        return -1;
    }
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (int i = 0; i < 10; i++)
        g_screen[i] = static_cast<int32_t>(get_le32(p + 4 * i));
    return 0;
}

extern "C" int mactool_gpio_handle(uint32_t, const void *data, uint32_t len)
{
    if (!data || len < 8)
        return -1;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t level = get_le32(p), gpio = get_le32(p + 4);
    GpioCfg g{};
    // The pin numbers are read anew for each event, so a changed assignment applies from the next
    // one; without the section the event is dropped with -1.
    if (ds_read(GPIO_CFG_PATH, &g, sizeof g) == 0)
        return -1;
    if (gpio == g.reset_gpio) {
        if (level == 0)
            g_reset_pressed = 1;
    } else if (gpio == g.check_linein_gpio) {
        // The two line checks have opposite polarity: line-in counts as set at level 0, line-out
        // at level 1. Both are rewritten on each event for their pin, unlike the latched reset
        // mark.
        g_linein = level == 0 ? 1 : 0;
    } else if (gpio == g.lineout_gpio) {
        g_lineout = level == 1 ? 1 : 0;
    } else {
        ZMPD_LOG(LOG_LEVEL_BASE, "[ZMPD]Gpio down/up not triggered by reset/lineincheck/lineoutcheck!\n");
    }
    return 0;
}

extern "C" int mactool_start(void)
{
    return reg_app_list(ZMP_APP_MACTOOL, mactool_handle);
}

extern "C" void mactool_set_reboot_hook(void (*fn)(void))
{
    // Null restores the default reboot, so g_reboot can be called without a check.
    g_reboot = fn ? fn : device_reboot;
}

extern "C" void mactool_reset_state(void)
{
    // Returns the test flags and the ISP transfer to their starting state; a half-received image
    // is dropped. The reboot hook is left as set. The zeroed screen values stay hidden, because
    // state 0 is reported with -1 in all ten places.
    g_screen_state = 0;
    std::memset(g_screen, 0, sizeof g_screen);
    g_reset_pressed = g_linein = g_lineout = 0;
    g_isp.clear();
    g_isp_open = false;
}
