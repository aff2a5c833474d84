// Cost of the data store's section accessors and of bus delivery within one
// process. Run: build/bench/datastore/bench_datastore
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <sys/sem.h>
#include <sys/shm.h>

#include "core/datastore/ds.h"
#include "platform/inet.h"
#include "platform/msg.h"
#include "platform/orva_root.h"

namespace {

const ds_option_desc k_opts[] = {{.name = "v", .type = OPT_TYPE_UINT32, .flags = 0, .offset = 0, .size = 4, .extra = nullptr}};
const ds_segment_desc k_seg[] = {{"s", 1, 0, DS_LIMIT_RW, 7, 64, k_opts, 1}};
const ds_section_desc k_secs[] = {{"sec64", 1, k_seg}};
const ds_table_desc k_tables[] = {{"main", DS_ATTR_CONFIG, 0, 0, 1, k_secs}};
const ds_module_desc k_desc = {.name = "bench", .init = nullptr, .check = nullptr, .reload = nullptr, .start = nullptr,
                               .stop = nullptr, .table_count = 1, .tables = k_tables, .watch_count = 0, .watches = nullptr};

std::string g_root;

// A model of realistic size: the section sits behind every other module's
// entries, since lookups walk the blob from the start.
void setup_store()
{
    char tmpl[] = "/tmp/orva-bench-XXXXXX";
    g_root = mkdtemp(tmpl);
    std::filesystem::create_directories(g_root + "/tmp");
    orva_set_root(g_root.c_str());
    msg_box_init(10000);
    static ds_segment_desc filler_seg[] = {{"f", 1, 0, DS_LIMIT_RW, 7, 96, k_opts, 1}};
    static std::string names[200];
    static ds_section_desc filler[200];
    for (int i = 0; i < 200; i++) {
        names[i] = "filler_" + std::to_string(i);
        filler[i] = {names[i].c_str(), 1, filler_seg};
    }
    static ds_table_desc ft[] = {{"fill", DS_ATTR_CONFIG, 0, 0, 200, filler}};
    static ds_module_desc fd = {.name = "filler", .init = nullptr, .check = nullptr, .reload = nullptr, .start = nullptr,
                                .stop = nullptr, .table_count = 1, .tables = ft, .watch_count = 0, .watches = nullptr};
    ds_register_module("filler", &fd);
    ds_register_module("bench", &k_desc);
    ds_modeling();
}

void teardown_store()
{
    int shmid = ds_get_shm()->shmid, semid = ds_get_shm()->semid;
    ds_destroy_shm();
    shmctl(shmid, IPC_RMID, nullptr);
    semctl(semid, 0, IPC_RMID);
    msg_box_close();
    std::filesystem::remove_all(g_root);
}

void BM_ds_read_64(benchmark::State &st)
{
    uint8_t buf[64];
    for (auto _ : st)
        benchmark::DoNotOptimize(ds_read("/bench/sec64", buf, sizeof buf));
}
BENCHMARK(BM_ds_read_64);

void BM_ds_write_64(benchmark::State &st)
{
    uint8_t buf[64] = {};
    for (auto _ : st) {
        buf[0]++;
        benchmark::DoNotOptimize(ds_write("/bench/sec64", buf, sizeof buf));
    }
}
BENCHMARK(BM_ds_write_64);

int g_received;
int on_msg(uint32_t, const void *, uint32_t)
{
    g_received++;
    return 0;
}

// One broadcast and its dispatch to a handler of the same process.
void BM_bus_delivery_same_process(benchmark::State &st)
{
    inet_init(0);
    inet_add_socket(msg_get_fd(), msg_recv_handler, nullptr, 0);
    msg_attach_handler(0x7100, on_msg);
    uint8_t payload[64] = {};
    for (auto _ : st) {
        int before = g_received;
        msg_send(0x7100, payload, sizeof payload);
        while (g_received == before)
            inet_run_once(100);
    }
    msg_detach_handler(0x7100, on_msg);
    inet_del_socket(msg_get_fd());
}
BENCHMARK(BM_bus_delivery_same_process);

} // namespace

int main(int argc, char **argv)
{
    setup_store();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    teardown_store();
    return 0;
}
