// Requests per second against one camera, one connection at a time (each
// answered request closes its connection):
//   GetDeviceInformation  the device service on 2020 with a fresh
//                         UsernameToken digest (new nonce, Created now)
//                         each time, the model checked in the answer;
//   GetSystemDateAndTime  the device service without credentials;
//   EncryptedInfoGet      the local API's "securePassthrough" of a
//                         "multipleRequest" with one "get" of
//                         "/device_info/info" and "/brand_spec/info" (what
//                         GetDeviceInformation reads), as a logged-in root
//                         client sends it: tagged, sequenced, the answer
//                         decrypted and checked.
//   GetProfiles / GetStreamUri  the media service with a fresh digest each
//                         time, against EncryptedProfilesGet /
//                         EncryptedStreamUriGet, the local API's get of the
//                         same sections (the media service turns the SOAP
//                         request into that get and its answer into XML).
//                         GetStreamUri answers with an address of the
//                         camera's own: the namespace gets "eth0" at
//                         10.77.0.2/24 (a veth pair, both ends in it), the
//                         root a static WAN on it.
// At the end the rate of each ONVIF request is given as a share of its
// local API get's. The camera runs under its monitor in a fresh root
// (with a third account for the ONVIF client) inside a network namespace
// this process makes for itself (root needed).
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>

#include <mbedtls/sha1.h>

#include "bench/common/bench_api.h"
#include "platform/base64.h"

namespace {

using namespace bench_api;

const char k_user[] = "benchonvif";
const char k_pass[] = "Bench-Onvif-2024!";

std::string g_base;
pid_t g_monitor = -1;
ApiSession g_api;
bool g_ready;
double g_rate_info, g_rate_api, g_rate_profiles, g_rate_api_profiles, g_rate_uri, g_rate_api_uri;

std::string envelope(const std::string &header, const std::string &body)
{
    return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:d=\"http://www.onvif.org/ver10/device/wsdl\"><s:Header>" +
           header + "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

// A UsernameToken with a digest over a fresh nonce and the current time.
std::string token_header()
{
    static std::mt19937_64 rng(std::random_device{}());
    unsigned char nonce[16];
    for (size_t i = 0; i < sizeof nonce; i += 8) {
        uint64_t v = rng();
        std::memcpy(nonce + i, &v, 8);
    }
    char created[32];
    time_t now = time(nullptr);
    tm t{};
    gmtime_r(&now, &t);
    strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%SZ", &t);
    std::string in(reinterpret_cast<char *>(nonce), sizeof nonce);
    in += created;
    in += k_pass;
    unsigned char dg[20];
    mbedtls_sha1_ret(reinterpret_cast<const unsigned char *>(in.data()), in.size(), dg);
    return "<Security s:mustUnderstand=\"1\" xmlns=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-wssecurity-secext-1.0.xsd\"><UsernameToken><Username>" +
           std::string(k_user) +
           "</Username><Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">" +
           base64_encode(dg, sizeof dg) +
           "</Password><Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">" +
           base64_encode(nonce, sizeof nonce) +
           "</Nonce><Created xmlns=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-wssecurity-utility-1.0.xsd\">" +
           created + "</Created></UsernameToken></Security>";
}

std::string soap(const std::string &env, const char *path = "/onvif/device_service")
{
    return post(2020, path, env, "", "application/soap+xml; charset=utf-8");
}

std::string media_envelope(const std::string &header, const std::string &body)
{
    return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
           "<s:Header>" +
           header + "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

const char k_stream_uri_body[] =
    "<trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>RTSP"
    "</tt:Protocol></tt:Transport></trt:StreamSetup><trt:ProfileToken>profile_1</trt:ProfileToken></trt:GetStreamUri>";

void teardown()
{
    if (g_monitor > 0) {
        kill(g_monitor, SIGTERM);
        waitpid(g_monitor, nullptr, 0);
    }
    if (!g_base.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(g_base, ec);
    }
}

bool setup(std::string *why)
{
    if (!isolate("onvif", &g_base, why))
        return false;
    std::string root = g_base + "/root";
    if (!run({"/usr/bin/env", "bash", ORVA_BENCH_SOURCE_DIR "/tests/e2e/onvif/third_account.sh", root, k_user, k_pass})) {
        *why = "third account";
        return false;
    }
    // An interface of the camera's own, as on a LAN (static, no bridge).
    const char *net_edit =
        "import json, sys\n"
        "root = sys.argv[1]\n"
        "def edit(path, fn):\n"
        "    p = root + '/etc/default/' + path\n"
        "    d = json.load(open(p)); fn(d); json.dump(d, open(p, 'w'), indent=4)\n"
        "def proto(d):\n"
        "    d['wan'].update({'wan_type': 'static', 'proto': 'static'})\n"
        "    d['static'].update({'ipaddr': '10.77.0.2', 'netmask': '255.255.255.0', 'gateway': '10.77.0.1',\n"
        "                        'pri_dns': '10.77.0.1', 'snd_dns': '0.0.0.0'})\n"
        "edit('protocol/protocol.json', proto)\n"
        "edit('network/network.json', lambda d: d['if_config'].update({'support_bridge': '0', 'ifname': 'eth0', 'ethname': 'eth0'}))\n";
    if (!run({"/sbin/ip", "link", "add", "eth0", "type", "veth", "peer", "name", "lan0"}) ||
        !run({"/sbin/ip", "link", "set", "lan0", "up"}) ||
        !run({"/sbin/ip", "addr", "add", "10.77.0.2/24", "dev", "eth0"}) ||
        !run({"/sbin/ip", "link", "set", "eth0", "up"}) || !run({"/usr/bin/python3", "-c", net_edit, root})) {
        *why = "the camera's eth0";
        return false;
    }
    g_monitor = spawn({ORVA_BENCH_BUILD_DIR "/tools/orva-monitor", "--", ORVA_BENCH_BUILD_DIR "/core/orva"}, root, "");
    if (!wait_port(80) || !wait_port(2020)) {
        *why = "the camera did not come up";
        return false;
    }
    if (!login(&g_api)) {
        *why = "login failed";
        return false;
    }
    std::string a = soap(envelope(token_header(), "<d:GetDeviceInformation/>"));
    if (a.find("<tds:Model>") == std::string::npos) {
        *why = "GetDeviceInformation: " + a;
        return false;
    }
    return true;
}

void ensure(benchmark::State &state)
{
    setup_once(state, setup, teardown, &g_ready);
}

// Runs BODY per iteration; its rate (requests/s of real time) into *rate.
template <typename F>
void timed(benchmark::State &state, double *rate, F body)
{
    ensure(state);
    if (!g_ready)
        return;
    auto t0 = std::chrono::steady_clock::now();
    bool ok = true;
    for (auto _ : state) {
        if (!body(state)) {
            ok = false;   // no rate from a case that failed
            break;
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rate && ok && secs > 0)
        *rate = static_cast<double>(state.iterations()) / secs;
    state.SetItemsProcessed(state.iterations());
}

void GetDeviceInformation(benchmark::State &state)
{
    timed(state, &g_rate_info, [](benchmark::State &st) {
        std::string a = soap(envelope(token_header(), "<d:GetDeviceInformation/>"));
        if (a.compare(0, 15, "HTTP/1.1 200 OK") != 0 || a.find("<tds:Model>") == std::string::npos) {
            st.SkipWithError(("GetDeviceInformation: " + a.substr(0, 600)).c_str());
            return false;
        }
        return true;
    });
}

void GetSystemDateAndTime(benchmark::State &state)
{
    const std::string env = envelope("", "<d:GetSystemDateAndTime/>");
    timed(state, nullptr, [&env](benchmark::State &st) {
        std::string a = soap(env);
        if (a.find("GetSystemDateAndTimeResponse") == std::string::npos) {
            st.SkipWithError(("GetSystemDateAndTime: " + a.substr(0, 600)).c_str());
            return false;
        }
        return true;
    });
}

void EncryptedInfoGet(benchmark::State &state)
{
    const std::string inner = "{\"method\":\"multipleRequest\",\"params\":{\"requests\":[{\"method\":\"get\","
                              "\"params\":{\"device_info\":{\"name\":\"info\"},\"brand_spec\":{\"name\":\"info\"}}}]}}";
    timed(state, &g_rate_api, [&inner](benchmark::State &st) {
        std::string raw;
        JsoPtr a = secure_request(&g_api, inner, &raw);
        json_object *one = jso_array_get_idx(jso_get(jso_get(a.get(), "result"), "responses"), 0);
        json_object *res = jso_get(one, "result");
        int64_t code = 1;
        if (!one || jso_obj_get_int(one, "error_code", &code) != 0 || code != 0 ||
            !jso_get(jso_get(res, "device_info"), "info") || !jso_get(jso_get(res, "brand_spec"), "info")) {
            st.SkipWithError(("bad answer: " + raw).c_str());
            return false;
        }
        return true;
    });
}

// One SOAP request of the media service, its answer checked for `want`.
void media_request(benchmark::State &state, double *rate, const std::string &body, const char *want)
{
    timed(state, rate, [&body, want](benchmark::State &st) {
        std::string a = soap(media_envelope(token_header(), body), "/onvif/service");
        if (a.compare(0, 15, "HTTP/1.1 200 OK") != 0 || a.find(want) == std::string::npos) {
            st.SkipWithError((std::string(want) + ": " + a.substr(0, 600)).c_str());
            return false;
        }
        return true;
    });
}

// One local API get of `params` in a securePassthrough, the answer's code checked.
void api_get(benchmark::State &state, double *rate, const std::string &params)
{
    const std::string inner = "{\"method\":\"multipleRequest\",\"params\":{\"requests\":[{\"method\":\"get\","
                              "\"params\":" +
                              params + "}]}}";
    timed(state, rate, [&inner](benchmark::State &st) {
        std::string raw;
        JsoPtr a = secure_request(&g_api, inner, &raw);
        json_object *one = jso_array_get_idx(jso_get(jso_get(a.get(), "result"), "responses"), 0);
        int64_t code = 1;
        if (!one || jso_obj_get_int(one, "error_code", &code) != 0 || code != 0) {
            st.SkipWithError(("bad answer: " + raw).c_str());
            return false;
        }
        return true;
    });
}

void GetProfiles(benchmark::State &state)
{
    media_request(state, &g_rate_profiles, "<trt:GetProfiles/>", "GetProfilesResponse");
}

void EncryptedProfilesGet(benchmark::State &state)
{
    api_get(state, &g_rate_api_profiles,
            "{\"motion_detection\":{\"name\":\"motion_det\",\"table\":\"region_info\"},"
            "\"onvif\":{\"name\":[\"profile_1\",\"profile_2\",\"vsconf\",\"asconf\"]},"
            "\"video\":{\"name\":[\"main\",\"minor\"]},\"audio_config\":{\"name\":[\"microphone\"]}}");
}

void GetStreamUri(benchmark::State &state)
{
    media_request(state, &g_rate_uri, k_stream_uri_body, "GetStreamUriResponse");
}

void EncryptedStreamUriGet(benchmark::State &state)
{
    api_get(state, &g_rate_api_uri, "{\"cet\":{\"name\":\"rtsp\"},\"onvif\":{\"name\":\"profile_1\"}}");
}

BENCHMARK(GetDeviceInformation)->UseRealTime()->MinTime(2.0);
BENCHMARK(GetSystemDateAndTime)->UseRealTime()->MinTime(2.0);
BENCHMARK(EncryptedInfoGet)->UseRealTime()->MinTime(2.0);
BENCHMARK(GetProfiles)->UseRealTime()->MinTime(2.0);
BENCHMARK(EncryptedProfilesGet)->UseRealTime()->MinTime(2.0);
BENCHMARK(GetStreamUri)->UseRealTime()->MinTime(2.0);
BENCHMARK(EncryptedStreamUriGet)->UseRealTime()->MinTime(2.0);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    struct Pair {
        const char *name;
        double onvif, api;
    } pairs[] = {
        {"GetDeviceInformation / EncryptedInfoGet", g_rate_info, g_rate_api},
        {"GetProfiles / EncryptedProfilesGet", g_rate_profiles, g_rate_api_profiles},
        {"GetStreamUri / EncryptedStreamUriGet", g_rate_uri, g_rate_api_uri},
    };
    for (const Pair &p : pairs) {
        if (p.onvif > 0 && p.api > 0)
            std::printf("%s: %.0f / %.0f requests/s = %.2f (goal 0.90 or more)\n", p.name, p.onvif, p.api,
                        p.onvif / p.api);
    }
    return 0;
}
