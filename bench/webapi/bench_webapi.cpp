// Requests per second on one connection at a time (the protocol closes each
// connection after its answer):
//   EncryptedBatchGet  a logged-in client's "securePassthrough" of a
//                      "multipleRequest" with one get, tagged and sequenced,
//                      answer decrypted and checked;
//   CameraStaticFile   GET of the index page from the camera;
//   PythonStaticFile   the same file from `python3 -m http.server`, started
//                      in the same namespace as the yardstick.
// The camera runs under its monitor in a fresh root inside a network
// namespace this process makes for itself (root needed).
#include <benchmark/benchmark.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "bench/common/bench_api.h"

namespace {

using namespace bench_api;

std::string g_base;
pid_t g_monitor = -1, g_python = -1;
ApiSession g_api;
bool g_ready;

void teardown()
{
    for (pid_t p : {g_monitor, g_python}) {
        if (p > 0) {
            kill(p, SIGTERM);
            waitpid(p, nullptr, 0);
        }
    }
    if (!g_base.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(g_base, ec);
    }
}

bool setup(std::string *why)
{
    if (!isolate("web", &g_base, why))
        return false;
    std::string root = g_base + "/root";
    g_monitor = spawn({ORVA_BENCH_BUILD_DIR "/tools/orva-monitor", "--", ORVA_BENCH_BUILD_DIR "/core/orva"}, root, "");
    std::string www = g_base + "/static";
    std::filesystem::create_directories(www);
    std::filesystem::copy_file(root + "/www/admin/Index.htm", www + "/Index.htm");
    g_python = spawn({"/usr/bin/python3", "-m", "http.server", "8000", "--bind", "127.0.0.1"}, "", www);
    if (!wait_port(80) || !wait_port(8000)) {
        *why = "servers did not come up";
        return false;
    }
    if (!login(&g_api)) {
        *why = "login failed";
        return false;
    }
    return true;
}

void ensure(benchmark::State &state)
{
    setup_once(state, setup, teardown, &g_ready);
}

void EncryptedBatchGet(benchmark::State &state)
{
    ensure(state);
    if (!g_ready)
        return;
    const std::string inner = "{\"method\":\"multipleRequest\",\"params\":{\"requests\":"
                              "[{\"method\":\"getHttpConfig\",\"params\":{}}]}}";
    for (auto _ : state) {
        std::string ans;
        if (!secure_request(&g_api, inner, &ans)) {
            state.SkipWithError(("bad answer: " + ans).c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void static_file(benchmark::State &state, uint16_t port, const char *path)
{
    ensure(state);
    if (!g_ready)
        return;
    const std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    for (auto _ : state) {
        std::string ans = http_exchange(port, req);
        if (ans.compare(0, 12, "HTTP/1.1 200") != 0 && ans.compare(0, 12, "HTTP/1.0 200") != 0) {
            state.SkipWithError("static file failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void CameraStaticFile(benchmark::State &state) { static_file(state, 80, "/"); }
void PythonStaticFile(benchmark::State &state) { static_file(state, 8000, "/Index.htm"); }

BENCHMARK(EncryptedBatchGet)->UseRealTime()->MinTime(2.0);
BENCHMARK(CameraStaticFile)->UseRealTime()->MinTime(2.0);
BENCHMARK(PythonStaticFile)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
