// The 3A host's autofocus side: AF windows, the AF statistics of the last
// picture and the AF client that gets each new block on the host's thread.
//
// The statistics are two sharpness filters over the luma of the rendered
// picture inside each window (AF coordinates 0..1023 map onto the whole
// picture; x2 and y2 are inclusive):
//   H = sum over the window of |Y(x-1,y) - 2 Y(x,y) + Y(x+1,y)|
//   V = sum over the window of |Y(x,y-1) - 2 Y(x,y) + Y(x,y+1)|
// (pixels on the picture's border, which lack a neighbour, are left out).
// A defocused lens (mi_sim_set_focus) softens the edges and both sums fall.
//
// Locks: the client lock (recursive, so a callback may unregister its own
// client) is taken before g_mu and held while a callback runs, so once a
// registration call returns no callback of the old client is still running
// (unless it was made from that callback).
#include <pthread.h>
#include <string.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/mi/mi_isp_fx.h"

namespace mi {
namespace {

#define ERR(reason) MI_ERR(MI_MOD_ISP, reason)

struct AfChn {
    mi_isp_af_win_t win[MI_ISP_AF_WINDOWS] = {};
    bool win_set[MI_ISP_AF_WINDOWS] = {};
    uint32_t win_gen = 0;       // bumped by every window change
    mi_isp_af_config_t config{};
    // The block of the last picture, once computed.
    FrameRef cache_frame;
    uint32_t cache_gen = 0;
    std::shared_ptr<mi_isp_af_stats_t> cache;
};

// Under g_mu.
AfChn g_af[MI_ISP_MAX_CHNS];
bool g_host_run = false;        // the host's thread is wanted
bool g_host_alive = false;      // it has not ended yet
std::thread::id g_host_id;
std::condition_variable g_host_cv;

// Under g_client_mu.
std::recursive_mutex g_client_mu;
mi_isp_af_interface_t g_client{};
bool g_has_client = false;
uint32_t g_client_chn = 0;

void put_le40(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 5; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

void compute(const uint8_t *y, uint32_t w, uint32_t h, const mi_isp_af_win_t *win, const bool *set,
             mi_isp_af_stats_t *out)
{
    memset(out, 0, sizeof *out);
    if (w < 3 || h < 3)
        return;
    for (int k = 0; k < MI_ISP_AF_WINDOWS; k++) {
        if (!set[k])
            continue;
        uint32_t px0 = (uint32_t)((uint64_t)win[k].x1 * w / 1024), px1 = (uint32_t)((uint64_t)(win[k].x2 + 1) * w / 1024);
        uint32_t py0 = (uint32_t)((uint64_t)win[k].y1 * h / 1024), py1 = (uint32_t)((uint64_t)(win[k].y2 + 1) * h / 1024);
        px0 = std::max(px0, 1u);
        py0 = std::max(py0, 1u);
        px1 = std::min(px1, w - 1);
        py1 = std::min(py1, h - 1);
        uint64_t hs = 0, vs = 0;
        for (uint32_t yy = py0; yy < py1; yy++) {
            const uint8_t *row = y + (size_t)yy * w;
            const uint8_t *up = row - w, *down = row + w;
            uint32_t hrow = 0, vrow = 0;
            for (uint32_t xx = px0; xx < px1; xx++) {
                int c2 = 2 * row[xx];
                hrow += (uint32_t)abs(row[xx - 1] + row[xx + 1] - c2);
                vrow += (uint32_t)abs(up[xx] + down[xx] - c2);
            }
            hs += hrow;
            vs += vrow;
        }
        put_le40(out->bytes + MI_ISP_AF_STATS_V_OFFSET + 5 * k, vs);
        put_le40(out->bytes + MI_ISP_AF_STATS_H_OFFSET + 5 * k, hs);
    }
}

// The block of channel `chn`'s last picture (computed once per picture and
// window set). Takes g_mu; the sums run without it.
int stats_of_last(uint32_t chn, mi_isp_af_stats_t *out)
{
    FrameRef f;
    mi_isp_af_win_t win[MI_ISP_AF_WINDOWS];
    bool set[MI_ISP_AF_WINDOWS];
    uint32_t gen;
    {
        std::lock_guard<std::mutex> l(g_mu);
        AfChn &a = g_af[chn];
        f = sys().isp[chn].last;
        if (!f)
            return ERR(MI_E_NO_DATA);
        if (a.cache && a.cache_frame == f && a.cache_gen == a.win_gen) {
            *out = *a.cache;
            return 0;
        }
        memcpy(win, a.win, sizeof win);
        memcpy(set, a.win_set, sizeof set);
        gen = a.win_gen;
    }
    auto block = std::make_shared<mi_isp_af_stats_t>();
    // Frames are never written once delivered.
    compute(f->y(), f->w, f->h, win, set, block.get());
    *out = *block;
    std::lock_guard<std::mutex> l(g_mu);
    AfChn &a = g_af[chn];
    if (a.win_gen == gen) {
        a.cache_frame = f;
        a.cache_gen = gen;
        a.cache = std::move(block);
    }
    return 0;
}

// Thread "mi_3a": one block a picture of the client's channel to its run
// callback.
void host_thread()
{
    pthread_setname_np(pthread_self(), "mi_3a");
    uint64_t seen = 0;
    std::unique_lock<std::mutex> l(g_mu);
    for (;;) {
        uint32_t chn;
        {
            // g_client_chn is only read here as a hint of what to wait for.
            chn = g_client_chn < MI_ISP_MAX_CHNS ? g_client_chn : 0;
        }
        g_host_cv.wait(l, [&] { return !g_host_run || sys().isp[chn].frames != seen; });
        if (!g_host_run)
            break;
        seen = sys().isp[chn].frames;
        l.unlock();
        {
            std::lock_guard<std::recursive_mutex> c(g_client_mu);
            if (g_has_client && g_client.run) {
                mi_isp_af_stats_t block;
                if (stats_of_last(g_client_chn, &block) == 0) {
                    mi_isp_af_result_t result;
                    memset(&result, 0, sizeof result);
                    g_client.run(g_client.pdata, &block, &result, 0);
                }
            }
        }
        l.lock();
    }
    g_host_alive = false;
    g_host_cv.notify_all();
}

} // namespace

void af_frame_ready_locked(uint32_t pad)
{
    (void)pad;
    if (g_host_run)
        g_host_cv.notify_all();
}

void af_reset()
{
    {
        std::lock_guard<std::recursive_mutex> c(g_client_mu);
        g_has_client = false;
        memset(&g_client, 0, sizeof g_client);
    }
    CUS3A_Release();
    std::lock_guard<std::mutex> l(g_mu);
    for (auto &a : g_af)
        a = AfChn{};
}

} // namespace mi

using namespace mi;

extern "C" int mi_debug_af_stats(uint32_t chn, const uint8_t *luma, uint32_t w, uint32_t h, mi_isp_af_stats_t *out)
{
    if (chn >= MI_ISP_MAX_CHNS || !luma || !out)
        return -1;
    mi_isp_af_win_t win[MI_ISP_AF_WINDOWS];
    bool set[MI_ISP_AF_WINDOWS];
    {
        std::lock_guard<std::mutex> l(g_mu);
        memcpy(win, g_af[chn].win, sizeof win);
        memcpy(set, g_af[chn].win_set, sizeof set);
    }
    compute(luma, w, h, win, set, out);
    return 0;
}

extern "C" int CUS3A_Init(void)
{
    MI_INJECT();
    std::unique_lock<std::mutex> l(g_mu);
    // A host still ending from a release waits to be gone.
    g_host_cv.wait(l, [] { return g_host_run || !g_host_alive; });
    if (!g_host_run) {
        g_host_run = true;
        g_host_alive = true;
        std::thread t(host_thread);
        g_host_id = t.get_id();
        t.detach();
    }
    l.unlock();
    return trace(__func__, 0, "%s", "");
}

extern "C" int CUS3A_Release(void)
{
    MI_INJECT();
    bool was_running;
    {
        std::unique_lock<std::mutex> l(g_mu);
        was_running = g_host_run;
        g_host_run = false;
        g_host_cv.notify_all();
        // From the host's own callback it ends after the callback returns.
        if (std::this_thread::get_id() != g_host_id)
            g_host_cv.wait(l, [] { return !g_host_alive; });
    }
    if (was_running) {
        std::lock_guard<std::recursive_mutex> c(g_client_mu);
        if (g_has_client && g_client.release) {
            mi_isp_af_interface_t client = g_client;
            client.release(client.pdata);
        }
    }
    return trace(__func__, 0, "was_running=%d", was_running ? 1 : 0);
}

extern "C" int MI_ISP_AFRegInterface(uint32_t chn, mi_isp_af_interface_t *client)
{
    MI_INJECT();
    if (chn >= MI_ISP_MAX_CHNS)
        return trace(__func__, ERR(MI_E_INVALID), "chn=%u", chn);
    std::lock_guard<std::recursive_mutex> c(g_client_mu);
    g_has_client = client != nullptr;
    if (client)
        g_client = *client;
    else
        memset(&g_client, 0, sizeof g_client);
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_client_chn = chn;
        g_host_cv.notify_all();
    }
    return trace(__func__, 0, "chn=%u client=%s run=%d", chn, client ? "set" : "none",
                 client && client->run ? 1 : 0);
}

extern "C" int MI_ISP_CUS3A_SetAFConfig(uint32_t chn, mi_isp_af_config_t *config)
{
    MI_INJECT();
    int r = chn >= MI_ISP_MAX_CHNS ? ERR(MI_E_INVALID) : !config ? ERR(MI_E_NULL) : 0;
    if (!r) {
        std::lock_guard<std::mutex> l(g_mu);
        g_af[chn].config = *config;
    }
    return trace(__func__, r, "chn=%u words=%u,%u", chn, config ? config->param[0] : 0, config ? config->param[1] : 0);
}

extern "C" int MI_ISP_CUS3A_GetAFConfig(uint32_t chn, mi_isp_af_config_t *config)
{
    MI_INJECT();
    int r = chn >= MI_ISP_MAX_CHNS ? ERR(MI_E_INVALID) : !config ? ERR(MI_E_NULL) : 0;
    if (!r) {
        std::lock_guard<std::mutex> l(g_mu);
        *config = g_af[chn].config;
    }
    return trace(__func__, r, "chn=%u", chn);
}

extern "C" int MI_ISP_SetAFWindow(uint32_t chn, mi_isp_af_win_t *win)
{
    MI_INJECT();
    int r = chn >= MI_ISP_MAX_CHNS ? ERR(MI_E_INVALID) : !win ? ERR(MI_E_NULL) : 0;
    uint32_t k = win ? (win->index & 0xff) : 0;
    if (!r && (k >= MI_ISP_AF_WINDOWS || win->x1 >= win->x2 || win->y1 >= win->y2 || win->x2 > 1023 ||
               win->y2 > 1023))
        r = ERR(MI_E_INVALID);
    if (!r) {
        std::lock_guard<std::mutex> l(g_mu);
        AfChn &a = g_af[chn];
        a.win[k] = *win;
        a.win[k].index = k;
        a.win_set[k] = true;
        a.win_gen++;
    }
    return trace(__func__, r, "chn=%u win=%u %u,%u,%u,%u", chn, k, win ? win->x1 : 0, win ? win->y1 : 0,
                 win ? win->x2 : 0, win ? win->y2 : 0);
}

extern "C" int MI_ISP_CUS3A_GetAFStats(uint32_t chn, mi_isp_af_stats_t *stats)
{
    MI_INJECT();
    int r = chn >= MI_ISP_MAX_CHNS ? ERR(MI_E_INVALID) : !stats ? ERR(MI_E_NULL) : 0;
    if (!r)
        r = stats_of_last(chn, stats);
    return trace_data(__func__, r, "chn=%u", chn);
}
