// The wireless tool (see wireless_tool.h).
#include "devmgmt/factory/wireless_tool.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "core/models/models_internal.h"
#include "core/tlv/tlv.h"
#include "network/wlan/wlan_models.h"
#include "platform/bytes.h"
#include "platform/msg.h"

// Turns each authenticated request into one read or one write and builds the reply in the caller's
// buffer. The handler lets zmp_mt_begin check the header and start the reply, then passes the data
// type to get_wireless or the request's TLV to set_wireless. Both work either on a datastore
// record or on the text a command prints, and both write their reply TLV right behind the 8 header
// bytes. The handler then sets the status byte from their result, and the authenticator goes in
// last because it covers the status and the TLV.
#define ZMPD_LOG(level, ...) msg_debug(0, 18, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

// Highest data type accepted. zmp_mt_begin gets it as its limit and get_wireless tests it again,
// so a new type above 61 needs this raised as well as a new case.
const int kMaxType = 61;

int wirelesstool_start();

const ds_module_desc k_wirelesstool = {
    .name = "wirelesstool",
    .init = nullptr,
    .check = nullptr,
    .reload = nullptr,
    .start = wirelesstool_start,
    .stop = nullptr,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = 0,
    .watches = nullptr,
};

std::string ap_path(int index)
{
    return std::string(WLAN_AP_PATH) + std::to_string(index);
}

// ds_read returns 0 on failure. The record must not be used after false, and in set_wireless that
// also stops a write-back of a zeroed one.
bool read_ap(int index, WlanAp *ap)
{
    if (ds_read(ap_path(index).c_str(), ap, sizeof *ap) == 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]ds read WLAN_AP failed.");
        return false;
    }
    return true;
}

// "wlan_operate" with its arguments; the output (1024 bytes) in `out`.
int wlan_operate(std::initializer_list<std::string> args, std::string *out)
{
    std::vector<const char *> argv = {"wlan_operate"};
    // The pointers stay valid for the whole call because the strings belong to the caller's
    // initializer list, which lives until the call ends.
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    // The argument vector ends with a null pointer, as in the exec family.
    argv.push_back(nullptr);
    char buf[1024];
    int rc = zmp_execute_argv(argv.data(), buf, sizeof buf);
    if (out)
        *out = buf;
    return rc;
}

// Writes one reply TLV to `out` and returns its length; the handler treats zero or less as
// failure. Types 1 to 4 come from the stored access point records, 44 from lsusb, and the others
// set `sub` and share the wlan_operate call at the end.
int get_wireless(uint16_t type, uint8_t *out)
{
    if (type < 1 || type > kMaxType) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]WirelessTool: Invalid arguments. data_type = 0x%.4X", type);
        return -1;
    }
    ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]WirelessTool: DataType = 0x%.4X", type);
    WlanAp ap{};
    std::string text;
    const char *sub = nullptr;
    switch (type) {
    case 1:
    case 4:
        if (!read_ap(type == 1 ? 0 : 1, &ap))
            return -1;
        // strnlen because an SSID that fills the whole field has no terminating zero.
        return zmp_put_text(out, type, std::string(ap.ssid, strnlen(ap.ssid, sizeof ap.ssid)));
    case 2:
        if (!read_ap(0, &ap))
            return -1;
        return tlv_put_u32(out, type, ap.channel);
    case 3:
        if (!read_ap(0, &ap))
            return -1;
        // The record counts widths from 0 and the protocol from 1: a stored 0 is sent as 1 and a
        // stored 1 as 2, the same numbers that a write of type 3 accepts. A larger stored value is
        // reported as a failure.
        if (ap.channel_width > 1) {
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]read bandwidth fail.");
            return -1;
        }
        return tlv_put_u32(out, type, ap.channel_width + 1);
    case 5: sub = "get_temp"; break;
    case 45: sub = "efuse_get_temp"; break;
    case 51: sub = "get_rxstatus"; break;
    case 52: sub = "efuse_get_devid"; break;
    case 53: sub = "efuse_sync"; break;
    case 54: sub = "efuse_get_power_gain"; break;
    case 55: sub = "get_xcap"; break;
    case 57: sub = "get_xcap_efuse"; break;
    case 61: sub = "get_efuse_priv"; break;
    case 44: {
        const char *argv[] = {"lsusb", nullptr};
        char buf[1024];
        zmp_execute_argv(argv, buf, sizeof buf);
        return zmp_put_text(out, type, buf);
    }
    default:
        return -1;
    }
    // The exit status is not looked at here; whatever text the command printed becomes the reply.
    wlan_operate({sub}, &text);
    return zmp_put_text(out, type, text);
}

// One write: the result (0, 1, 2, 4) and the reply TLV's length in *olen
// (-1 for none that could be built).
int set_wireless(const uint8_t *rec, size_t avail, uint8_t *out, int *olen)
{
    *olen = 0;
    int type_i = tlv_get_type(rec, avail);
    int n = tlv_get_len(rec, avail);
    // A negative type or length means the TLV could not be read from `avail` bytes. This must come
    // before `text` is built, since n becomes its size.
    if (type_i < 0 || n < 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]CalibrationTool: Error data.");
        return 2;
    }
    uint16_t type = static_cast<uint16_t>(type_i);
    // The value starts after the TLV's 4 bytes of type and length. Text and number are both taken
    // up front; each case uses the one it needs.
    std::string text(reinterpret_cast<const char *>(rec + 4), static_cast<size_t>(n));
    uint32_t v = 0;
    bool num = tlv_get_u32(rec, avail, &v) == 0;
    std::string output;
    // Called first by the cases that need a number, so that `v` is never used when tlv_get_u32
    // failed and left no valid value.
    auto need_num = [&]() {
        if (!num)
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]CalibrationTool: Error data.");
        return num;
    };
    switch (type) {
    case 2: {
        if (!need_num())
            return 2;
        if (v < 1 || v > 13) {
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]WirelessTool: Error channel.");
            return 2;
        }
        WlanAp ap{};
        if (!read_ap(0, &ap))
            return 1;
        // The whole record was read first, so writing it back changes the channel and keeps the
        // other fields.
        ap.channel = v;
        if (ds_write(ap_path(0).c_str(), &ap, sizeof ap) == 0) {
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]WirelessTool: Write channel failed.");
            return 1;
        }
        ds_save_usr_cfg();
        // *olen is still 0 here, so the handler sends a success reply of header and authenticator
        // alone.
        return 0;   // no reply TLV
    }
    case 3:
        if (!need_num())
            return 2;
        if (v != 1 && v != 2) {
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]CalibrationTool: Error bandwidth.");
            return 2;
        }
        wlan_operate({v == 1 ? "bandwidth_ht20" : "bandwidth_ht40"}, &output);
        break;
    case 8:
    case 50:
        if (!need_num())
            return 2;
        if (v != 1 && v != 2) {
            ZMPD_LOG(LOG_LEVEL_ERROR, type == 8 ? "[ZMPD]CalibrationTool: Error txchain."
                                                : "[ZMPD]CalibrationTool: Error channel.");
            return 2;
        }
        wlan_operate({type == 8 ? "set_txchain" : "set_rxchain", v == 1 ? "a" : "b"}, &output);
        break;
    case 42: {
        if (!need_num())
            return 2;
        GpioCfg g{};
        if (ds_read(GPIO_CFG_PATH, &g, sizeof g) == 0) {
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]WirelessTool: Read config failed.");
            return 1;
        }
        // The steps run in this order, each whatever the result of the one before. Each run
        // replaces `output`, so the reply carries only the text of the last command.
        wlan_operate({"zmpd_insmod", std::to_string(g.wifi_enable), std::to_string(g.wifi_enable_gpio_active_low)},
                     &output);
        wlan_operate({"interface_up"}, &output);
        wlan_operate({"mp_start"}, &output);
        wlan_operate({"efuse_file"}, &output);
        // Only the last decimal digit counts: 1 and 11 run the mask step, 10 and 12 do not.
        if (v % 10 == 1)
            wlan_operate({"efuse_mask"}, &output);
        break;
    }
    case 43:
        if (!need_num())
            return 2;
        if (v != 1) {
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]CalibrationTool: Error data.");
            return 2;
        }
        wlan_operate({"mp_stop"}, &output);
        break;
    case 45: {
        if (!need_num())
            return 2;
        char hex[16];
        // The command gets the value in hex without a prefix, so 31 is passed as "1f". The longest
        // value has 8 digits and fits the buffer.
        std::snprintf(hex, sizeof hex, "%x", v);
        wlan_operate({"efuse_set_temp", hex}, &output);
        break;
    }
    case 46: wlan_operate({"set_rate", text}, &output); break;
    case 48: wlan_operate({"set_txpower", text}, &output); break;
    case 61: wlan_operate({"set_efuse_priv", text}, &output); break;
    case 47:
        if (!need_num())
            return 2;
        // Two separate ranges: 13 and 36 pass, while 14 and 35 are refused.
        if (!((v >= 1 && v <= 13) || (v >= 36 && v <= 165))) {
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]CalibrationTool: Error channel.");
            return 2;
        }
        wlan_operate({"set_channel", std::to_string(v)}, &output);
        break;
    case 49:
        if (!need_num())
            return 2;
        if (v != 0 && v != 1) {
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]CalibrationTool: Error radio_status.");
            return 2;
        }
        wlan_operate({v ? "set_tx_enable" : "set_tx_disable"}, &output);
        break;
    case 51:
        if (!need_num())
            return 2;
        if (v > 2) {
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]CalibrationTool: Error radio_status.");
            return 2;
        }
        // 0 disables, 1 enables and 2 resets; larger values were refused above.
        wlan_operate({v == 1 ? "set_rx_enable" : v == 0 ? "set_rx_disable" : "set_rx_reset"}, &output);
        break;
    case 52:
    case 54:
        if (type == 54)
            ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]CalibrationTool: %s", text.c_str());
        wlan_operate({type == 52 ? "efuse_set_devid" : "efuse_set_power_gain", text}, &output);
        // Success is judged by this text in the output, not by the exit status. Without it the
        // result is 4, which the handler turns into ZMP_ST_WRITTEN instead of ZMP_ST_FAILED.
        if (output.find("efuse_set:wlwfake OK") == std::string::npos) {
            ZMPD_LOG(LOG_LEVEL_ERROR, type == 52 ? "[ZMPD]CalibrationTool: write fakemap device ID fail."
                                                 : "[ZMPD]CalibrationTool: set power gain error.");
            return 4;
        }
        break;
    case 55:
        if (!need_num())
            return 2;
        // The number is passed as signed, so 0xFFFFFFFF becomes "-1".
        wlan_operate({"set_xcap", std::to_string(static_cast<int32_t>(v))}, &output);
        break;
    default:
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]WirelessTool: Error data_type[0x%X].", type);
        return 2;
    }
    *olen = zmp_put_text(out, type, output);
    return 0;
}

int wirelesstool_start()
{
    reg_app_list(ZMP_APP_WIRELESS, wireless_tool_handle);
    ZMPD_LOG(LOG_LEVEL_INFO, "[WIRELESS]wireless tool start over.");
    return 0;
}

} // namespace

extern "C" void wirelesstool_main(void)
{
    models_register_module("wirelesstool", &k_wirelesstool);
}

// Returns the length of the reply payload, or -1, on which handle_packet has the session freed
// without an answer. A failed read or write is not -1: it still gets a reply with a failure
// status.
extern "C" int wireless_tool_handle(uint8_t *payload, int len, uint8_t *reply, ZmpLaterCallback *)
{
    if (!payload || len < 1 || !reply || payload[1] != 1)
        return -1;
    bool auth = verify_auth_key(payload, len) == 1;
    if (!auth)
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]WirelessTool: Key verify failed.");
    uint16_t op = 0, data_type = 0;
    // With a failed key this returns the length of a finished refusal, so the code below runs only
    // for authenticated requests.
    if (int r = zmp_mt_begin(payload, len, reply, auth, kMaxType, "WirelessTool", &op, &data_type); r != 0)
        return r;
    // The 8 header bytes written by zmp_mt_begin; TLVs are added from reply + 8.
    int length = 8;
    if (op == 1) {
        int n = get_wireless(data_type, reply + 8);
        if (n > 0) {
            reply[5] = ZMP_ST_OK;
            length += n;
        } else {
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]WirelessTool: Fill reply TLV data error.");
            reply[5] = ZMP_ST_FAILED;
        }
    } else if (op == 2) {
        int olen = 0;
        int rc = set_wireless(payload + ZMP_MT_HDR_LEN, static_cast<size_t>(len - ZMP_MT_HDR_LEN), reply + 8, &olen);
        if (rc == 0 && olen >= 0) {
            reply[5] = ZMP_ST_OK;
            length += olen;
        } else if (rc == 0) {
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]WirelessTool: Execute data operation Len error");
            reply[5] = ZMP_ST_FAILED;
        } else {
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]WirelessTool: Execute data operation error.");
            if (rc == 4)
                ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]WirelessTool: Op data is already written.");
            reply[5] = rc == 4 ? ZMP_ST_WRITTEN : ZMP_ST_FAILED;
        }
    } else {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]WirelessTool: Invalid operation code.");
        return -1;
    }
    // The authenticator covers everything from reply + 2, hence length - 2, and moves those bytes
    // 16 further on. With a 12-byte TLV, length is 20, 18 bytes are covered and 36 are returned.
    if (!insert_senior_key(reply, length - 2)) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]WirelessTool: Insert senior key error.");
        return -1;
    }
    return length + 16;
}
