// Registration list of the analytics probe camera: the real start-up, the
// shared models, the local API, capture, the analytics, and the module
// "ams_probe" that subscribes to the channels 1, 2, 3, 4 and 9 and answers
// the console object "probe":
//   stats   one line per channel: count, last pts, fg_count (last and largest
//           since "clear"), and for channel 2 the channel-1 counts at its
//           last records ("ch2_at") and at its first ("ch2_first_at"),
//           and the name of the square-root table's shared memory ("shm")
//   clear   forgets the counts, the largest fg_count and the mask unions
//   dump    writes the last masks of channels 2 and 3, and the union of all
//           masks since "clear", as PGM files under "/tmp/ams_probe"
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "app/models.h"
#include "analytics/detection_region.h"
#include "analytics/ams/ams.h"
#include "analytics/ams/ams_models.h"
#include "analytics/nodes/bgm.h"
#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "core/models/models_internal.h"
#include "core/orva_main.h"
#include "core/webapi/uhttpd.h"
#include "media/media_modules.h"
#include "platform/dms_cmd.h"
#include "platform/msg.h"
#include "platform/orva_root.h"

namespace {

struct Channel {
    uint64_t count = 0;
    uint64_t last_pts = 0;
    uint32_t fg = 0, fg_max = 0;
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> last, uni;   // one byte a pixel
};

std::mutex g_mu;   // the channels are written on "ams" and read on the event loop
Channel g_ch[10];
std::deque<uint64_t> g_ch2_at;
uint64_t g_ch2_first_at;   // the channel-1 count at the first channel-2 record of the process

void take_mask(Channel &c, const FgRecord *f)
{
    if (c.w == 0)
        return;
    c.last.assign((size_t)c.w * c.h, 0);
    if (c.uni.size() != c.last.size())
        c.uni.assign(c.last.size(), 0);
    uint32_t stride = (c.w + 7) / 8;
    for (uint32_t y = 0; y < c.h; y++)
        for (uint32_t x = 0; x < c.w; x++)
            if ((f->fg_data[y * stride + x / 8] >> (x % 8)) & 1) {
                c.last[y * c.w + x] = 255;
                c.uni[y * c.w + x] = 255;
            }
}

int on_channel(uint32_t, void *data, uint32_t ch, AmsCallbackEntry *)
{
    std::lock_guard<std::mutex> l(g_mu);
    Channel &c = g_ch[ch];
    c.count++;
    if (ch == 1 || ch == 9) {
        c.last_pts = static_cast<VframeDesc *>(data)->pts;
    } else if (ch == 2 || ch == 3) {
        auto *f = static_cast<FgRecord *>(data);
        c.last_pts = f->pts;
        c.fg = f->fg_count;
        c.fg_max = std::max(c.fg_max, c.fg);
        take_mask(c, f);
        if (ch == 2) {
            if (!g_ch2_first_at)
                g_ch2_first_at = g_ch[1].count;
            g_ch2_at.push_back(g_ch[1].count);
            if (g_ch2_at.size() > 8)
                g_ch2_at.pop_front();
        }
    } else if (ch == 4) {
        auto *b = static_cast<BgmBackground *>(data);
        c.last_pts = b->frame ? b->frame->pts : 0;
    }
    return 0;
}

int probe_init()
{
    FgSysConfig fg{};
    SubVframeSysConfig sub{};
    ds_read(FG_SYS_CONFIG_PATH, &fg, sizeof fg);
    ds_read(SUB_VFRAME_SYS_CONFIG_PATH, &sub, sizeof sub);
    g_ch[2].w = fg.fg_width;
    g_ch[2].h = fg.fg_height;
    g_ch[3].w = sub.width;
    g_ch[3].h = sub.height;
    for (uint32_t ch : {1u, 2u, 3u, 4u, 9u})
        ams_event_register(on_channel, nullptr, ch);
    return 0;
}

int cmd_stats(json_object *)
{
    std::lock_guard<std::mutex> l(g_mu);
    for (uint32_t ch : {1u, 2u, 3u, 4u, 9u}) {
        const Channel &c = g_ch[ch];
        std::printf("ch=%u count=%llu last_pts=%llu fg_count=%u fg_max=%u\n", ch, (unsigned long long)c.count,
                    (unsigned long long)c.last_pts, c.fg, c.fg_max);
    }
    std::string at;
    for (uint64_t v : g_ch2_at)
        at += (at.empty() ? "" : ",") + std::to_string(v);
    std::printf("ch2_at=%s\n", at.c_str());
    std::printf("ch2_first_at=%llu\n", (unsigned long long)g_ch2_first_at);
    std::printf("shm=%s\n", shm_ams_name());
    return 0;
}

int cmd_clear(json_object *)
{
    std::lock_guard<std::mutex> l(g_mu);
    for (Channel &c : g_ch) {
        c.count = 0;
        c.fg_max = 0;
        std::fill(c.uni.begin(), c.uni.end(), 0);
    }
    g_ch2_at.clear();
    std::puts("cleared");
    return 0;
}

bool write_pgm(const std::string &abs, uint32_t w, uint32_t h, const std::vector<uint8_t> &px)
{
    std::string path = orva_path(abs);
    FILE *fp = std::fopen(path.c_str(), "wb");
    if (!fp)
        return false;
    std::fprintf(fp, "P5\n%u %u\n255\n", w, h);
    std::vector<uint8_t> out = px;
    out.resize((size_t)w * h, 0);
    bool ok = std::fwrite(out.data(), 1, out.size(), fp) == out.size();
    return std::fclose(fp) == 0 && ok;
}

int cmd_dump(json_object *)
{
    std::lock_guard<std::mutex> l(g_mu);
    mkdir(orva_path("/tmp/ams_probe").c_str(), 0755);
    bool ok = true;
    for (uint32_t ch : {2u, 3u}) {
        const Channel &c = g_ch[ch];
        std::string base = "/tmp/ams_probe/ch" + std::to_string(ch);
        ok &= write_pgm(base + "_last.pgm", c.w, c.h, c.last);
        ok &= write_pgm(base + "_union.pgm", c.w, c.h, c.uni);
    }
    std::puts(ok ? "dumped" : "dump failed");
    return ok ? 0 : -1;
}

const dms_cmd_entry k_cmds[] = {{"stats", cmd_stats}, {"clear", cmd_clear}, {"dump", cmd_dump}};
const dms_cmd_table k_table[] = {{"probe", k_cmds, 3}};
const dms_cmd_object k_object = {"probe", k_table, 1};

int probe_cmd(uint32_t id, const void *data, uint32_t len)
{
    return dms_cmd_msg_parse(id, data, len, &k_object);
}

int probe_start()
{
    msg_attach_handler(MSG_DMS_CMD, probe_cmd);
    return 0;
}

const ds_module_desc k_probe = {.name = "ams_probe", .init = probe_init, .check = nullptr, .reload = nullptr,
                                .start = probe_start, .stop = nullptr, .table_count = 0, .tables = nullptr,
                                .watch_count = 0, .watches = nullptr};

__attribute__((constructor)) void orva_register_all()
{
    preinit_main();
    orva_models_register();
    uhttpd_register();
    media_register();
    ams_register();
    detection_region_register();
    models_register_module("ams_probe", &k_probe);
}

} // namespace
