// Cost of the data store's section accessors and of bus delivery within one
// process. Run: build/bench/datastore/bench_datastore
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/common/bench_store.h"
#include "core/datastore/ds.h"
#include "platform/inet.h"
#include "platform/msg.h"

namespace {

const ds_option_desc k_opts[] = {{.name = "v", .type = OPT_TYPE_UINT32, .flags = 0, .offset = 0, .size = 4, .extra = nullptr}};
const ds_segment_desc k_seg[] = {{"s", 1, 0, DS_LIMIT_RW, 7, 64, k_opts, 1}};
const ds_section_desc k_secs[] = {{"sec64", 1, k_seg}};
const ds_table_desc k_tables[] = {{"main", DS_ATTR_CONFIG, 0, 0, 1, k_secs}};
const ds_module_desc k_desc = {.name = "bench", .init = nullptr, .check = nullptr, .reload = nullptr, .start = nullptr,
                               .stop = nullptr, .table_count = 1, .tables = k_tables, .watch_count = 0, .watches = nullptr};

// The lookup's cost against a section's place in the blob: "order" is laid
// out first, 501 sections of 64 bytes, so "/order/sec_5" has 5 entries before
// it and "/order/sec_500" 500.
constexpr int k_order_sections = 501;
std::string g_order_names[k_order_sections];
ds_section_desc g_order_secs[k_order_sections];
const ds_table_desc k_order_tables[] = {{"o", DS_ATTR_CONFIG, 0, 0, k_order_sections, g_order_secs}};
const ds_module_desc k_order_desc = {.name = "order", .init = nullptr, .check = nullptr, .reload = nullptr,
                                     .start = nullptr, .stop = nullptr, .table_count = 1, .tables = k_order_tables,
                                     .watch_count = 0, .watches = nullptr};

// A model of realistic size: the measured section sits behind the "order"
// module's and the filler's entries.
void setup_store()
{
    bench_store::make_root("/tmp/orva-bench-XXXXXX");
    msg_box_init(10000);
    for (int i = 0; i < k_order_sections; i++) {
        g_order_names[i] = "sec_" + std::to_string(i);
        g_order_secs[i] = {g_order_names[i].c_str(), 1, k_seg};
    }
    ds_register_module("order", &k_order_desc);
    bench_store::register_filler();
    ds_register_module("bench", &k_desc);
    ds_modeling();
}

void BM_ds_read_64(benchmark::State &st)
{
    uint8_t buf[64];
    for (auto _ : st)
        benchmark::DoNotOptimize(ds_read("/bench/sec64", buf, sizeof buf));
}
BENCHMARK(BM_ds_read_64);

// ds_read of a section by its place in the blob (the argument: entries before it).
void BM_ds_read_behind(benchmark::State &st)
{
    const std::string path = "/order/sec_" + std::to_string(st.range(0));
    uint8_t buf[64];
    if (ds_read(path.c_str(), buf, sizeof buf) != sizeof buf) {
        st.SkipWithError("section missing");
        return;
    }
    for (auto _ : st)
        benchmark::DoNotOptimize(ds_read(path.c_str(), buf, sizeof buf));
}
BENCHMARK(BM_ds_read_behind)->Arg(5)->Arg(500);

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
    bench_store::teardown();
    return 0;
}
