// The factory focus test module (see fv_test.h). Threads: the module's
// callbacks and the console commands run on the event loop; "af_main"
// measures; the ISP's 3A host calls the AF client's run callback on its own
// thread. The AF lock guards only the statistics copy of the AF context;
// the region table and the results are written without a lock, as the
// station moves windows while the thread measures.
#include "camera/fv_test.h"

#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "core/datastore/ds.h"
#include "core/models/model_desc.h"
#include "platform/mi/mi_isp_api.h"
#include "platform/mi/mi_sys.h"
#include "platform/msg.h"

// Measures picture sharpness for the lens-focus station and publishes it through the datastore. In
// factory mode the start callback prepares the lock, registers the autofocus client, programs the
// windows and then launches a detached thread. Each pass of that thread fetches a statistics
// block, turns it into focus values, writes them, and then copies the exposure figures. Start and
// stop share one process-wide context with the thread: the running flag and the generation number
// tell it when to end, since nobody joins it. Stop unregisters the client before destroying the
// lock its callback uses.
#define FV_LOG(level, ...) msg_debug(15, LOG_SUBMOD_NONE, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

constexpr const char *k_factory_mode_path = "/zt_manage/factory_mode";
constexpr useconds_t k_pass_us = 40000;

const mi_isp_af_win_t k_initial_regions[FV_TEST_WINDOWS] = {
    {0, 153, 153, 255, 255}, {1, 768, 153, 870, 255}, {2, 307, 307, 409, 409},
    {3, 614, 307, 716, 409}, {4, 460, 460, 563, 563}, {5, 307, 614, 409, 716},
    {6, 614, 614, 716, 716}, {7, 153, 768, 255, 870}, {8, 768, 768, 870, 870},
};

// Working copy that af_hw_init_normal programs. Start does not reset it, so windows moved by the
// station survive a stop and a new start. The literals repeat k_initial_regions and must be
// changed together with them.
mi_isp_af_win_t g_regions[FV_TEST_WINDOWS] = {
    {0, 153, 153, 255, 255}, {1, 768, 153, 870, 255}, {2, 307, 307, 409, 409},
    {3, 614, 307, 716, 409}, {4, 460, 460, 563, 563}, {5, 307, 614, 409, 716},
    {6, 614, 614, 716, 716}, {7, 153, 768, 255, 870}, {8, 768, 768, 870, 870},
};

struct AfContext {
    std::atomic<uint32_t> running{0};
    // Bumped by every start: a thread of an earlier start ends at its next
    // pass even when the test runs again by then.
    std::atomic<uint32_t> generation{0};
    pthread_mutex_t lock;
    std::atomic<bool> lock_ok{false};
    mi_isp_af_stats_t stats;    // the last block the run callback copied
    mi_isp_af_interface_t client;
};

AfContext g_af;
FvResult g_values;
FvResultSep g_sep;

uint64_t le40(const uint8_t *p)
{
    // Byte 4 is taken first and byte 0 last, so p[0] ends up lowest: bytes 01 02 00 00 00 give
    // 0x0201 = 513. The result stays below 2^40.
    uint64_t v = 0;
    for (int i = 4; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

int af_client_init(void *, void *) { return 0; }
int af_client_ctrl(void *, uint32_t, void *) { return 0; }

void af_hw_deinit(void *);

// The 3A host's thread: keeps the newest block when the lock is free.
void af_update_statistic(void *, const mi_isp_af_stats_t *stats, mi_isp_af_result_t *result, uint32_t)
{
    if (!stats || !result) {
        FV_LOG(LOG_LEVEL_WARN, "[FV_TEST]NULL args");
        return;
    }
    // lock_ok is tested first so that no mutex is tried before it is initialised. trylock keeps
    // the host's thread from waiting: when the lock is busy, this block is dropped.
    if (g_af.lock_ok && pthread_mutex_trylock(&g_af.lock) == 0) {
        memcpy(&g_af.stats, stats, sizeof g_af.stats);
        pthread_mutex_unlock(&g_af.lock);
    } else {
        FV_LOG(LOG_LEVEL_WARN, "[FV_TEST]try lock fail");
    }
    memset(result, 0, sizeof *result);
}

// Also the client's release callback.
void af_hw_deinit(void *)
{
    FV_LOG(LOG_LEVEL_INFO, "[FV_TEST]++++af deinit");
    // Once unregistered, no run callback is in flight any more.
    MI_ISP_AFRegInterface(0, nullptr);
    memset(&g_af.client, 0, sizeof g_af.client);
}

// Thread "af_main".
void *af_main(void *arg)
{
    const uint32_t gen = (uint32_t)(uintptr_t)arg;
    pthread_setname_np(pthread_self(), "af_main");
    FV_LOG(LOG_LEVEL_INFO, "[FV_TEST]af_main_begin");
    while (g_af.running.load() && g_af.generation.load() == gen) {
        // A failed statistics read skips the exposure read of this pass. Either failure is only
        // logged; the loop sleeps and tries again, so one bad pass does not end the test.
        if (af_get_statistic() != 0)
            msg_debug(15, LOG_SUBMOD_NONE, LOG_LEVEL_WARN, "af_run", __LINE__, "[FV_TEST]get_fv_result failed!");
        else if (get_ae_info() != 0)
            msg_debug(15, LOG_SUBMOD_NONE, LOG_LEVEL_WARN, "af_run", __LINE__, "[FV_TEST]get_ae_info failed!");
        usleep(k_pass_us);
    }
    FV_LOG(LOG_LEVEL_INFO, "[FV_TEST]++++af exit!");
    return nullptr;
}

int init_af_context()
{
    memset(&g_af.stats, 0, sizeof g_af.stats);
    memset(&g_af.client, 0, sizeof g_af.client);
    // A start whose af_init failed leaves its mutex behind with lock_ok set. It is destroyed here
    // first, because initialising a live mutex again is undefined.
    if (g_af.lock_ok.exchange(false))
        pthread_mutex_destroy(&g_af.lock);
    int e = pthread_mutex_init(&g_af.lock, nullptr);
    if (e != 0) {
        printf("pthread_mutex_init fail:%d\n", e);
        fflush(stdout);
        FV_LOG(LOG_LEVEL_WARN, "[FV_TEST]init_af_contex fail");
        return -1;
    }
    g_af.lock_ok = true;
    return 0;
}

int af_init()
{
    g_af.running = 1;
    g_af.client.pdata = nullptr;
    g_af.client.init = af_client_init;
    g_af.client.release = af_hw_deinit;
    g_af.client.run = af_update_statistic;
    g_af.client.ctrl = af_client_ctrl;
    CUS3A_Init();
    // The host may call the client from its own thread from here on, so the lock and the callback
    // pointers have to be in place already. The struct is passed by address and must outlive the
    // registration.
    int r = MI_ISP_AFRegInterface(0, &g_af.client);
    if (r != 0) {
        FV_LOG(LOG_LEVEL_WARN, "[FV_TEST]MI_ISP_AFRegInterface error = %d", r);
        return -1;
    }
    r = af_hw_init_normal(FV_TEST_WINDOWS);
    if (r != 0) {
        FV_LOG(LOG_LEVEL_WARN, "[FV_TEST]af_hw_init_normal error = %d", r);
        return -1;
    }
    r = MI_SYS_Init();
    if (r != 0) {
        FV_LOG(LOG_LEVEL_WARN, "[FV_TEST]MI_SYS_Init error = %d", r);
        return -1;
    }
    return 0;
}

// ---- data model

#define FV_SEG(n, S, o) MD_SEG(n, DS_LIMIT_RW, DS_ACCESS_ROOT, S, o)

// The last number is the field's byte offset in the packed struct: ct is the fifth int32_t, so 4 *
// 4 = 16. A field moved or added in fv_test.h has to be moved or added here as well.
const ds_option_desc k_result_opts[] = {
    MD_I32(FvResult, atl, 0), MD_I32(FvResult, atr, 4),  MD_I32(FvResult, btl, 8),
    MD_I32(FvResult, btr, 12), MD_I32(FvResult, ct, 16), MD_I32(FvResult, bbl, 20),
    MD_I32(FvResult, bbr, 24), MD_I32(FvResult, abl, 28), MD_I32(FvResult, abr, 32),
};
const ds_option_desc k_ae_opts[] = {
    MD_I32(FvAeInfo, ApertureGain, 0), MD_I32(FvAeInfo, SensorGain, 4), MD_I32(FvAeInfo, IspGain, 8),
    MD_I32(FvAeInfo, nLumY, 12),       MD_I32(FvAeInfo, nAvgY, 16),     MD_I32(FvAeInfo, BV_value, 20),
    MD_I32(FvAeInfo, ExpTime, 24),     MD_I32(FvAeInfo, IsStable, 28),
};
const ds_option_desc k_sep_opts[] = {
    MD_I32(FvResultSep, atl_v, 0),  MD_I32(FvResultSep, atl_h, 4),  MD_I32(FvResultSep, atr_v, 8),
    MD_I32(FvResultSep, atr_h, 12), MD_I32(FvResultSep, ct_v, 16),  MD_I32(FvResultSep, ct_h, 20),
    MD_I32(FvResultSep, abl_v, 24), MD_I32(FvResultSep, abl_h, 28), MD_I32(FvResultSep, abr_v, 32),
    MD_I32(FvResultSep, abr_h, 36),
};
const ds_segment_desc k_seg_result[] = {FV_SEG("fv_result", FvResult, k_result_opts)};
const ds_segment_desc k_seg_ae[] = {FV_SEG("ae_info", FvAeInfo, k_ae_opts)};
const ds_segment_desc k_seg_sep[] = {FV_SEG("fv_result_sep", FvResultSep, k_sep_opts)};
const ds_section_desc k_sec_result[] = {{"fv_result", 1, k_seg_result}};
const ds_section_desc k_sec_ae[] = {{"ae_info", 1, k_seg_ae}};
const ds_section_desc k_sec_sep[] = {{"fv_result_sep", 1, k_seg_sep}};
const ds_table_desc k_tables[] = {
    {"fv_result", DS_ATTR_DYNAMIC, 0, 0, 1, k_sec_result},
    {"ae_info", DS_ATTR_DYNAMIC, 0, 0, 1, k_sec_ae},
    {"fv_result_sep", DS_ATTR_DYNAMIC, 0, 0, 1, k_sec_sep},
};
#undef FV_SEG

const ds_module_desc k_models = MD_TABLES_ONLY("fv_test", k_tables);

const ds_module_desc k_module = {
    .name = "fv_test",
    .init = nullptr,
    .check = nullptr,
    .reload = nullptr,
    .start = fv_focus_test_start,
    .stop = fv_focus_test_stop,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = 0,
    .watches = nullptr,
};

void register_or_abort(const ds_module_desc *d)
{
    if (ds_register_module("fv_test", d) == nullptr) {
        printf("ASSERT %s failed.\n", "NULL != module_node");
        fflush(stdout);
        abort();
    }
}

} // namespace

extern "C" void fv_values_of_block(const mi_isp_af_stats_t *block, FvResult *values, FvResultSep *sep)
{
    int32_t v[FV_TEST_WINDOWS];
    uint32_t vv[FV_TEST_WINDOWS], hh[FV_TEST_WINDOWS];
    // V and H lie in two separate runs of 5-byte counters, so window 4 is read 20 bytes after the
    // start of each run. Its root v[4] becomes ct, the centre value.
    for (int k = 0; k < FV_TEST_WINDOWS; k++) {
        uint64_t V = le40(block->bytes + MI_ISP_AF_STATS_V_OFFSET + 5 * k);
        uint64_t H = le40(block->bytes + MI_ISP_AF_STATS_H_OFFSET + 5 * k);
        // The sum is formed in double because the square of a 40-bit value can approach 2^80 and
        // would overflow uint64_t. V = 3 and H = 4 give 5.
        double root = sqrt((double)H * (double)H + (double)V * (double)V);
        // The detour through uint64_t keeps the low 32 bits of a large root; converting such a
        // double straight to int32_t would be undefined. A root of 4294967301 (2^32 + 5) is stored
        // as 5.
        v[k] = (int32_t)(uint32_t)(uint64_t)root;
        vv[k] = (uint32_t)V;
        hh[k] = (uint32_t)H;
    }
    *values = FvResult{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]};
    *sep = FvResultSep{(int32_t)vv[0], (int32_t)hh[0], (int32_t)vv[1], (int32_t)hh[1], (int32_t)vv[4],
                       (int32_t)hh[4], (int32_t)vv[7], (int32_t)hh[7], (int32_t)vv[8], (int32_t)hh[8]};
}

extern "C" int af_get_statistic(void)
{
    static mi_isp_af_stats_t block;   // af_main only
    // On failure nothing is stored, so g_values, g_sep and both datastore records keep the figures
    // of the last good pass.
    int r = MI_ISP_CUS3A_GetAFStats(0, &block);
    if (r != 0) {
        printf("MI_ISP_CUS3A_GetAFStats FAILED with error(%x)\n", (unsigned)r);
        fflush(stdout);
        return -1;
    }
    fv_values_of_block(&block, &g_values, &g_sep);
    ds_write(FV_RESULT_PATH, &g_values, sizeof g_values);
    ds_write(FV_RESULT_SEP_PATH, &g_sep, sizeof g_sep);
    return 0;
}

extern "C" int get_ae_info(void)
{
    mi_isp_query_expo_info_t e;
    memset(&e, 0, sizeof e);
    int r = MI_ISP_QueryExposureInfo(0, &e);
    if (r != 0) {
        FV_LOG(LOG_LEVEL_WARN, "[FV_TEST]MI_ISP_GetLightness FAILED with error(%x)", (unsigned)r);
        return -1;
    }
    FvAeInfo a;
    a.ApertureGain = (int32_t)e.aperture_gain;
    a.SensorGain = (int32_t)e.sensor_gain;
    a.IspGain = (int32_t)e.isp_gain;
    a.nLumY = (int32_t)e.lum_y;
    a.nAvgY = (int32_t)e.avg_y;
    a.BV_value = e.bv;
    a.ExpTime = (int32_t)e.exposure_us;
    a.IsStable = (int32_t)e.stable;
    ds_write(FV_AE_INFO_PATH, &a, sizeof a);
    return 0;
}

extern "C" int af_hw_init_normal(int n)
{
    mi_isp_af_config_t cfg;
    cfg.param[0] = 0;
    cfg.param[1] = 1;
    MI_ISP_CUS3A_SetAFConfig(0, &cfg);
    // n is capped at the table size; with n = 0 only the configuration is set. A window that fails
    // ends the loop, and the ones before it stay programmed: a failure at i = 3 leaves 0..2
    // changed.
    for (int i = 0; i < n && i < FV_TEST_WINDOWS; i++) {
        mi_isp_af_win_t w = g_regions[i];
        FV_LOG(LOG_LEVEL_INFO, "[FV_TEST]#%d: x1 = %d, y1 = %d, x2 = %d, y2 = %d", i, (int)w.x1, (int)w.y1,
               (int)w.x2, (int)w.y2);
        int r = MI_ISP_SetAFWindow(0, &w);
        if (r != 0) {
            FV_LOG(LOG_LEVEL_WARN, "[FV_TEST]MI_ISP_SetAFWindow error = %d", r);
            return -1;
        }
    }
    return 0;
}

extern "C" void fv_region_get(mi_isp_af_win_t out[FV_TEST_WINDOWS])
{
    memcpy(out, g_regions, sizeof g_regions);
}

extern "C" void fv_region_reset(void)
{
    memcpy(g_regions, k_initial_regions, sizeof g_regions);
}

extern "C" void fv_region_store(const mi_isp_af_win_t *win, int n)
{
    // Windows from n on keep their former records, and the ISP learns of the new ones only through
    // af_hw_init_normal.
    for (int i = 0; i < n && i < FV_TEST_WINDOWS; i++)
        g_regions[i] = win[i];
}

extern "C" int fv_focus_test_start(void)
{
    uint32_t factory = 0;
    // Outside factory mode, or when the flag cannot be read, the test stays idle and start still
    // reports success.
    if (ds_read(k_factory_mode_path, &factory, sizeof factory) <= 0 || factory == 0)
        return 0;
    // A start while the test runs (the module is started once per stop)
    // keeps the one thread and console handler.
    if (g_af.running.load())
        return 0;
    if (init_af_context() != 0)
        return -1;
    if (af_init() != 0) {
        FV_LOG(LOG_LEVEL_WARN, "[FV_TEST]af hw init failed");
        FV_LOG(LOG_LEVEL_WARN, "[FV_TEST]_af_init error!");
        // af_init had set running; left at 1 it would make the next start return at once without
        // starting anything.
        g_af.running = 0;
        af_hw_deinit(nullptr);
        return -1;
    }
    FV_LOG(LOG_LEVEL_INFO, "[FV_TEST]af init done");
    msg_attach_handler(MSG_DMS_CMD, fv_test_cmd_parse);
    // fetch_add returns the old value, so the first start gives its thread 1. The bump comes
    // before pthread_create, so the new thread finds its own number in the context.
    uint32_t gen = g_af.generation.fetch_add(1) + 1;
    pthread_t th;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int e = pthread_create(&th, &attr, af_main, (void *)(uintptr_t)gen);
    pthread_attr_destroy(&attr);
    if (e != 0) {
        FV_LOG(LOG_LEVEL_WARN, "[FV_TEST]pthread_create error:%d", e);
        return -1;
    }
    FV_LOG(LOG_LEVEL_INFO, "[FV_TEST]++++af init");
    return 0;
}

extern "C" int fv_focus_test_stop(void)
{
    // The console commands go with the test: a later start attaches them once.
    msg_detach_handler(MSG_DMS_CMD, fv_test_cmd_parse);
    if (g_af.running.load()) {
        g_af.running = 0;
        af_hw_deinit(nullptr);
    }
    // The mutex goes last, after the client is withdrawn. The exchange makes a repeated stop skip
    // the destruction.
    if (g_af.lock_ok.exchange(false))
        pthread_mutex_destroy(&g_af.lock);
    return 0;
}

extern "C" void fv_test_register_models(void)
{
    register_or_abort(&k_models);
}

extern "C" void fv_test_register_module(void)
{
    register_or_abort(&k_module);
}
