// Cost of one request through the data store's JSON front end: a "get" of
// one section and a "set" of one option (which writes, and broadcasts its
// change notice), from request text to answer object.
// Run: build/bench/datastore_json/bench_datastore_json --benchmark_repetitions=10
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/common/bench_store.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_request.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"

namespace {

// A section of the size and mix of a typical camera setting.
struct Osd {
    // The fields add up to offset 80 before color (64 + 4 + 4 + 2 + 2 + 1 + 1 + 2), with pad
    // written out so that no hidden gap forms. The zones follow at 84, and the whole struct is 116
    // bytes.
    char text[64];
    uint32_t enabled;
    uint32_t pos;
    uint16_t x, y;
    uint8_t size, alpha, pad[2];
    uint32_t color;
    int32_t zones[8];
};
const char *const k_pos[] = {"top_left", "top_right", "bottom_left", "bottom_right"};
const ds_enum_extra k_pos_enum = {4, k_pos};
// Eight elements of 4 bytes make the 32 bytes that the "zones" option below gives as its size, so
// a change here must be matched there and in Osd::zones.
const ds_array_extra k_zones = {.max_count = 8, .count = 0, .elem_type = OPT_TYPE_INT32, .elem_size = 4};
// Offsets come from offsetof, but the sizes are plain numbers and must follow Osd by hand. The
// text option is given 63 of its field's 64 bytes.
const ds_option_desc k_opts[] = {
    {.name = "text", .type = OPT_TYPE_STRING, .flags = 0, .offset = offsetof(Osd, text), .size = 63, .extra = nullptr},
    {.name = "enabled", .type = OPT_TYPE_SWITCH, .flags = 0, .offset = offsetof(Osd, enabled), .size = 4, .extra = nullptr},
    {.name = "pos", .type = OPT_TYPE_ENUM, .flags = 0, .offset = offsetof(Osd, pos), .size = 4, .extra = &k_pos_enum},
    {.name = "x", .type = OPT_TYPE_UINT16, .flags = 0, .offset = offsetof(Osd, x), .size = 2, .extra = nullptr},
    {.name = "y", .type = OPT_TYPE_UINT16, .flags = 0, .offset = offsetof(Osd, y), .size = 2, .extra = nullptr},
    {.name = "size", .type = OPT_TYPE_UINT8, .flags = 0, .offset = offsetof(Osd, size), .size = 1, .extra = nullptr},
    {.name = "alpha", .type = OPT_TYPE_UINT8, .flags = 0, .offset = offsetof(Osd, alpha), .size = 1, .extra = nullptr},
    {.name = "color", .type = OPT_TYPE_UINT32, .flags = 0, .offset = offsetof(Osd, color), .size = 4, .extra = nullptr},
    {.name = "zones", .type = OPT_TYPE_ARRAY, .flags = 0, .offset = offsetof(Osd, zones), .size = 32, .extra = &k_zones},
};
// The closing 9 is the number of entries in k_opts. An option added there needs this count raised
// too.
const ds_segment_desc k_seg[] = {{"osd", 1, 0, DS_LIMIT_RW, 0x7, sizeof(Osd), k_opts, 9}};
const ds_section_desc k_secs[] = {{"osd", 1, k_seg}};
const ds_table_desc k_tables[] = {{"main", DS_ATTR_CONFIG, 0, 0, 1, k_secs}};
const ds_module_desc k_desc = {.name = "bench", .init = nullptr, .check = nullptr, .reload = nullptr, .start = nullptr,
                               .stop = nullptr, .table_count = 1, .tables = k_tables, .watch_count = 0, .watches = nullptr};

// The section sits behind 200 others, since lookups walk the blob.
void setup_store()
{
    bench_store::make_root("/tmp/orva-bench-dsj-XXXXXX");
    inet_init(0);
    msg_box_init(0);
    // The process watches its own message socket, so the change notices of a set can be dispatched
    // by inet_run_once in BM_set_option.
    inet_add_socket(msg_get_fd(), msg_recv_handler, nullptr, 0);
    bench_store::register_filler();
    ds_register_module("bench", &k_desc);
    ds_modeling();
    // The flag is set by hand because nothing here runs the modules' start step, and k_desc has no
    // start callback.
    list_for_each_entry(m, ds_module_list(), ds_module_node, link) m->started = 1;
    msg_set_debug_level(LOG_LIBDS, 9);
    // These values are what the benchmarks build on: x starts at 10, which is neither of the two
    // values BM_set_option writes, and y is 20, the value BM_set_unchanged sends again.
    const char *init = R"({"method":"set","bench":{"osd":{"text":"Front door","enabled":"on","pos":"top_right",)"
                       R"("x":"10","y":"20","size":"16","alpha":"200","color":"16777215","zones":[1,2,3,4]}}})";
    json_object_put(ds_handle_text(init, std::strlen(init), DS_RIGHTS_ROOT));
}

void teardown_store()
{
    // The socket leaves the event loop before the store is torn down, the reverse of the order in
    // setup_store.
    inet_del_socket(msg_get_fd());
    bench_store::teardown();
}

void BM_get_section(benchmark::State &st)
{
    static const std::string req = R"({"method":"get","bench":{"name":"osd"}})";
    for (auto _ : st) {
        // The answer is released inside the timed loop, so the figure covers building the answer
        // object and freeing it. The request text is made once and stays out of the figure.
        json_object *a = ds_handle_text(req.data(), req.size(), DS_RIGHTS_ADMIN);
        benchmark::DoNotOptimize(a);
        json_object_put(a);
    }
}
BENCHMARK(BM_get_section);

// Each iteration changes the value, so every set writes and notifies.
void BM_set_option(benchmark::State &st)
{
    // The two texts differ only in the value of x, and the low bit of i picks between them: 11,
    // 12, 11 and so on. Both have the same length, so the parsing work is equal.
    std::string reqs[2] = {R"({"method":"set","bench":{"osd":{"x":"11"}}})", R"({"method":"set","bench":{"osd":{"x":"12"}}})"};
    unsigned i = 0;
    for (auto _ : st) {
        const std::string &r = reqs[i++ & 1];
        json_object *a = ds_handle_text(r.data(), r.size(), DS_RIGHTS_ADMIN);
        benchmark::DoNotOptimize(a);
        json_object_put(a);
        // Each set leaves a notice for this process. Every 64 sets the waiting ones are dispatched
        // with the clock stopped, which keeps them from piling up and keeps their handling out of
        // the figure. As i has already been raised, the first drain follows the 64th set.
        if ((i & 63) == 0) {
            st.PauseTiming();
            while (inet_run_once(0) > 0) {
            }
            st.ResumeTiming();
        }
    }
}
BENCHMARK(BM_set_option);

// A set of the value already stored: converted and compared, nothing written.
void BM_set_unchanged(benchmark::State &st)
{
    // This relies on y still being 20 from setup_store. The other benchmarks leave y alone, so the
    // order in which they run does not matter.
    static const std::string req = R"({"method":"set","bench":{"osd":{"y":"20"}}})";
    for (auto _ : st) {
        json_object *a = ds_handle_text(req.data(), req.size(), DS_RIGHTS_ADMIN);
        benchmark::DoNotOptimize(a);
        json_object_put(a);
    }
}
BENCHMARK(BM_set_unchanged);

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
