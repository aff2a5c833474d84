// What reaches Frustration-Free Setup from outside. The first byte picks the
// input, the rest is its payload:
//   0 a cloud answer (status line, head, Content-Length or chunked body)
//   1 a DSS answer, fed in two reads split at the second byte
//   2 a state or SDAE answer body (JSON)
//   3 MSG_CLOUD_CLIENT_OUT 0x5009      4 MSG_WEBSERVICE_RESULT 0x5017 (with the
//                                        machine waiting for the URL, or, when a
//                                        byte follows the 556 with bit 0 set,
//                                        for the account)
//   5 MSG_ONBOARDING_STATUS 0x816c (a start is left out: it runs a thread)
//   6 a DSS URL, an ESSID line and an SSID for the directed-scan line
//   7 the model-information file, looked up for a model's keys
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "network/ffs/ffs.h"
#include "network/ffs/ffs_port.h"
#include "platform/orva_root.h"

namespace {

std::string g_root;

FFS_RESULT on_status(int, void *) { return FFS_SUCCESS; }
FFS_RESULT on_header(const char *, const char *, void *) { return FFS_SUCCESS; }
FFS_RESULT on_body(const uint8_t *, uint32_t, void *) { return FFS_SUCCESS; }

void setup()
{
    char tmpl[] = "/tmp/orva-fuzz-ffs-XXXXXX";
    if (!mkdtemp(tmpl))
        std::abort();
    g_root = tmpl;
    std::filesystem::create_directories(g_root + "/etc/data/config");
    orva_set_root(g_root.c_str());
    atexit([] { std::filesystem::remove_all(g_root); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_root.empty())
        setup();
    if (size < 1)
        return 0;
    const uint8_t *p = data + 1;
    size_t n = size - 1;
    std::string text(reinterpret_cast<const char *>(p), n);
    switch (data[0] % 8) {
    case 0: {
        char body[1025];
        uint32_t len = 0;
        ffs_http_answer_parse(text.data(), (uint32_t)text.size(), body, sizeof body, &len);
        break;
    }
    case 1: {
        FfsHttpRequest_t req{};
        req.status_callback = on_status;
        req.header_callback = on_header;
        req.body_callback = on_body;
        FfsDssProgress pr{};
        size_t split = n ? p[0] % (n + 1) : 0;
        if (ffs_dss_answer_feed(&req, text.data(), (uint32_t)split, &pr) == 0)
            ffs_dss_answer_feed(&req, text.data(), (uint32_t)text.size(), &pr);
        break;
    }
    case 2:
        ffs_reset_for_test();
        ffs_state_answer(text.c_str());
        ffs_sdae_answer(text.c_str());
        break;
    case 3:
        ffs_cloud_client_msg_notify_callback(0x5009, p, (uint32_t)n);
        break;
    case 4: {
        ffs_reset_for_test();
        ffs_set_bind_state_for_test(n > 556 && (p[556] & 1) ? FFS_BIND_ACCOUNT : FFS_BIND_WAIT_URL);
        ffs_webservice_notify_callback(0x5017, p, (uint32_t)(n > 556 ? 556 : n));
        break;
    }
    case 5:
        if (!(n == 4 && p[0] == 1 && p[1] == 0 && p[2] == 0 && p[3] == 0))
            ffs_onboarding_status_callback(0x816c, p, (uint32_t)n);
        break;
    case 6: {
        char host[128], path[256], ssid[33], line[256];
        int port = 0;
        ffs_dss_url_parse(text.c_str(), host, sizeof host, &port, path, sizeof path);
        ffsRaspbianProcessSsid(text.c_str(), ssid, sizeof ssid);
        ffs_directed_scan_command("wlan0", text.c_str(), line, sizeof line);
        uint8_t bssid[6];
        ffsOstrelProcessBssid(text.c_str(), bssid);
        break;
    }
    case 7: {
        std::ofstream(g_root + FFS_MODEL_INFO_PATH, std::ios::binary).write(text.data(), (std::streamsize)text.size());
        char out[65];
        ffs_model_info_lookup(FFS_MODEL_INFO_PATH, "VC-200_pid=", out, 4);
        ffs_model_info_lookup(FFS_MODEL_INFO_PATH, "VC-200_dpss=", out, 31);
        break;
    }
    }
    return 0;
}
