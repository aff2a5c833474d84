/*
 * Gives each capture test its own temporary root, message box and event loop entry, and takes them
 * down again afterwards. Tests call load(), which builds the data store on demand, then start
 * streams whose callbacks copy frames into a VideoSink or AudioSink, and use pump or wait_for to
 * keep messages moving while they wait. Log lines arrive through a hook into a list shared by all
 * tests and guarded by its own mutex. The free functions write collected frames to disk, run
 * ffprobe on them and measure decoded audio.
 */
#include "tests/unit/capture/capture_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/datastore/ds.h"
#include "media/avdm/avdm.h"
#include "media/jpeg/jpeg_stream.h"
#include "platform/inet.h"
#include "platform/mi/mi.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "tests/unit/capture/capture_models.h"

extern char **environ;

namespace captest {

namespace {

std::mutex g_log_mu;
std::vector<std::string> g_logs;

// Copies the text, since the pointer belongs to the caller. The lock lets lines arrive from
// several threads while a test counts them.
void log_hook(int, int, int, const char *, const char *text)
{
    std::lock_guard<std::mutex> l(g_log_mu);
    g_logs.emplace_back(text);
}

// Deletes the log's shared memory and semaphores, which removing the temporary directory would
// leave in the kernel. It does nothing without a root, so TearDown has to call it before clearing
// the root.
void remove_ipc()
{
    if (!orva_root()[0])
        return;
    for (key_t base : {LOG_MAIN_SEM_KEY, LOG_MAIN_SHM_KEY, LOG_ERR_SEM_KEY, LOG_ERR_SHM_KEY}) {
        key_t key = orva_ipc_key(base);
        // Size 0 and no IPC_CREAT make this a lookup only: a segment that does not exist gives -1
        // and is passed over.
        int shmid = shmget(key, 0, 0);
        if (shmid >= 0)
            shmctl(shmid, IPC_RMID, nullptr);
        int semid = semget(key, 0, 0);
        if (semid >= 0)
            semctl(semid, 0, IPC_RMID);
    }
}

} // namespace

void CaptureTest::SetUp()
{
    char tmpl[] = "/tmp/orva-cap-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/tmp");
    // Set before the message, store and media calls below, so that they start with the test's root
    // in place.
    orva_set_root(root_.c_str());
    clear_logs();
    msg_set_log_hook(log_hook);
    for (int m : {2, 11, 12})
        msg_set_debug_level(m, 4);   // the hook sees every line; keep standard error quiet
    mi_debug_reset();
    // Small pictures keep the encoders fast.
    mi_sim_set_sensor_modes("320x240@30");
    ds_registry_reset();
    inet_init(0);
    ASSERT_EQ(msg_box_init(10000), 0);
    // Hooks the message box into the event loop, which is how pump and wait_for get messages
    // handled. It needs the descriptor from msg_box_init, so the order matters.
    inet_add_socket(msg_get_fd(), msg_recv_handler, nullptr, 0);
}

// Works from the top down: streams and contexts stop first, then the capture layer unloads, then
// the store, the message box and the root go. Stopping the producers first keeps them from using
// something already removed.
void CaptureTest::TearDown()
{
    stop_jpeg_stream();
    stop_jpeg_stream();
    for (int i : {AVDM_TYPE_AUDIO, AVDM_TYPE_MAIN, AVDM_TYPE_MINOR}) {
        avdm_stop_context(i);
        avdm_destroy_context(i);
    }
    if (loaded_)
        avdc_unload();
    // A null source drops whatever table a test had put in place, so the next test does not
    // inherit it.
    avdc_set_ops_source(nullptr);
    avdm_set_source_ops(nullptr);
    mi_debug_reset();
    if (store_ && ds_get_shm()) {
        // The ids are read out first because they are reached through the store that the next line
        // destroys; the kernel objects are then removed by id.
        int shmid = ds_get_shm()->shmid, semid = ds_get_shm()->semid;
        ds_destroy_shm();
        shmctl(shmid, IPC_RMID, nullptr);
        semctl(semid, 0, IPC_RMID);
        ds_destory_model();
    }
    ds_registry_reset();
    // Taken out of the loop while the descriptor is still open, since msg_box_close comes next.
    inet_del_socket(msg_get_fd());
    msg_box_close();
    remove_ipc();
    msg_set_log_hook(nullptr);
    orva_set_root(nullptr);
    // With this variable set the directory stays on disk for inspection; everything else has been
    // cleaned up by now.
    if (getenv("CAPTURE_TEST_KEEP")) {
        fprintf(stderr, "kept %s\n", root_.c_str());
        return;
    }
    // With an error code argument a failed removal does not throw out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

void CaptureTest::use_store(const char *skip_module)
{
    capture_models_register(skip_module);
    ASSERT_EQ(ds_modeling(), 0);
    // Set before the fill, so that TearDown removes the shared memory even when the fill fails.
    store_ = true;
    ASSERT_EQ(capture_models_fill(skip_module), 0);
}

void CaptureTest::sensor_modes(const char *modes)
{
    ASSERT_EQ(mi_sim_set_sensor_modes(modes), 0);
}

void CaptureTest::load(int want)
{
    if (!store_)
        use_store();
    int r = avdc_load();
    // Set before the result is checked, because a failed ASSERT returns at once and TearDown must
    // still unload.
    loaded_ = true;
    ASSERT_EQ(r, want);
}

void CaptureTest::pump(int ms)
{
    // The steady clock keeps the wait unaffected by changes of the system time.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end)
        inet_run_once(5);
}

// Tests the condition before the deadline, so one that already holds returns true without running
// the loop, and it gets one more try after the last pass. The condition runs on the calling thread
// and must do its own locking.
bool CaptureTest::wait_for(const std::function<bool()> &cond, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        inet_run_once(5);
    }
    return true;
}

// Counts lines, not hits: a line that contains the text twice adds 1. Lines from before the last
// clear_logs are gone.
int CaptureTest::count_logs(const std::string &needle)
{
    std::lock_guard<std::mutex> l(g_log_mu);
    int n = 0;
    for (auto &s : g_logs)
        if (s.find(needle) != std::string::npos)
            n++;
    return n;
}

void CaptureTest::clear_logs()
{
    std::lock_guard<std::mutex> l(g_log_mu);
    g_logs.clear();
}

// ---- sinks ----

int VideoSink::callback(void *user, const AvdcVideoFrame *f)
{
    // The user pointer must be the sink given to video_attr, and the sink has to outlive the
    // stream.
    auto *s = static_cast<VideoSink *>(user);
    VideoFrame v{f->pts, f->frame_type, f->pack_count, {}};
    for (uint32_t i = 0; i < f->pack_count; i++)
        v.data.insert(v.data.end(), f->packs[i].data, f->packs[i].data + f->packs[i].len);
    // The packs must add up to the announced length: packs of 10 and 20 bytes need a total_len of
    // 30.
    EXPECT_EQ(v.data.size(), f->total_len);
    // Locked only after the packs are copied, which keeps the time that readers wait short.
    std::lock_guard<std::mutex> l(s->mu);
    s->frames.push_back(std::move(v));
    s->count++;
    return 0;
}

// Returns a copy and leaves the frames in place, so repeated calls return the earlier frames
// again.
std::vector<VideoFrame> VideoSink::take()
{
    std::lock_guard<std::mutex> l(mu);
    return frames;
}

size_t VideoSink::size()
{
    std::lock_guard<std::mutex> l(mu);
    return frames.size();
}

int AudioSink::callback(void *user, const AvdcAudioFrame *f)
{
    auto *s = static_cast<AudioSink *>(user);
    std::lock_guard<std::mutex> l(s->mu);
    s->bytes.insert(s->bytes.end(), f->data, f->data + f->len);
    s->pts.push_back(f->pts);
    s->frames++;
    return 0;
}

// Unlike the video version this empties the buffer, so each call returns only the bytes since the
// last one. The pts list and the frame count stay.
std::vector<uint8_t> AudioSink::take()
{
    std::lock_guard<std::mutex> l(mu);
    std::vector<uint8_t> b;
    b.swap(bytes);
    return b;
}

// A constant-bitrate stream: the maximum size equals the size and the maximum bitrate equals the
// bitrate. The rate is a fraction, so 25 becomes 25/1.
AvdcVideoAttr video_attr(uint32_t id, uint32_t w, uint32_t h, uint32_t fps, uint32_t codec, uint32_t kbps,
                         VideoSink *sink)
{
    AvdcVideoAttr a{};
    a.stream_id = id;
    a.callback = VideoSink::callback;
    a.user = sink;
    a.max_width = a.width = w;
    a.max_height = a.height = h;
    a.rc_mode = AVDC_RC_CBR;
    a.fps_num = fps;
    a.fps_den = 1;
    a.quality = AVDC_QUALITY_MIDDLE;
    a.bitrate = kbps;
    a.max_bitrate = kbps;
    a.codec = codec;
    return a;
}

AvdcAudioAttr audio_attr(uint32_t id, uint32_t codec, uint32_t rate_code, AudioSink *sink)
{
    AvdcAudioAttr a{};
    a.stream_id = id;
    a.callback = AudioSink::callback;
    a.user = sink;
    a.input_device = 1;
    a.codec = codec;
    a.mute = 0;
    a.volume = 80;
    a.noise_reduction = 0;
    a.channels = 1;
    a.sample_rate = rate_code;
    a.bits_per_sample = 16;
    return a;
}

void write_file(const std::string &file, const std::vector<VideoFrame> &frames)
{
    std::ofstream o(file, std::ios::binary);
    for (auto &f : frames)
        o.write(reinterpret_cast<const char *>(f.data.data()), static_cast<std::streamsize>(f.data.size()));
}

// A missing file gives an empty vector, which run relies on when the program did not start.
std::vector<uint8_t> read_file(const std::string &file)
{
    std::ifstream i(file, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(i)), std::istreambuf_iterator<char>());
}

// Input and output go through files instead of pipes, so a program that writes a lot cannot block
// against an unread pipe. There is no time limit: the call waits until the program ends.
std::string run(const std::vector<std::string> &argv, int *status, std::string *err, const std::string &input)
{
    char tmpl[] = "/tmp/orva-cap-run-XXXXXX";
    if (!mkdtemp(tmpl))
        return "";
    std::string dir = tmpl;
    std::string in = dir + "/in", out = dir + "/out", er = dir + "/err";
    {
        std::ofstream f(in, std::ios::binary);
        f << input;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, er.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> args;
    // The pointers refer to the strings in argv, which live until the function returns. The list
    // needs at least the program name, as args[0] is what gets started.
    for (auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int st = -1;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0)
        waitpid(pid, &st, 0);
    posix_spawn_file_actions_destroy(&fa);
    // An exit code of 3 gives 3. A program killed by a signal or not started gives -1, because the
    // initial st of -1 does not count as a normal exit.
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::vector<uint8_t> o = read_file(out), e = read_file(er);
    if (err)
        err->assign(e.begin(), e.end());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return std::string(o.begin(), o.end());
}

std::vector<ProbedFrame> probe_frames(const std::string &file, const std::string &format)
{
    std::string out = run({"ffprobe", "-v", "error", "-f", format, "-select_streams", "v:0", "-show_entries",
                           "frame=key_frame,width,height,pict_type", "-of", "csv=p=0", file});
    std::vector<ProbedFrame> frames;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        ProbedFrame f{};
        char pict[8] = "";
        // csv order follows the stream's field order: key_frame,width,height,pict_type
        if (sscanf(line.c_str(), "%d,%d,%d,%7s", &f.key, &f.width, &f.height, pict) == 4) {
            f.pict_type = pict;
            frames.push_back(f);
        }
    }
    return frames;
}

std::map<std::string, std::string> probe_stream(const std::string &file, const std::string &format)
{
    std::vector<std::string> argv = {"ffprobe", "-v", "error"};
    // With an empty format ffprobe works out the container itself.
    if (!format.empty()) {
        argv.push_back("-f");
        argv.push_back(format);
    }
    for (const char *a : {"-select_streams", "v:0", "-show_streams", "-of", "flat=s=_:h=0"})
        argv.push_back(a);
    argv.push_back(file);
    std::string out = run(argv);
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        // A line stream_0_codec_name="h264" ends up as codec_name with the value h264: the quotes
        // are removed here and the prefix below.
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '"')
            v = v.substr(1, v.size() - 2);
        // "stream_0_width" -> "width"
        for (const std::string pre : {"streams_stream_0_", "stream_0_"})
            if (k.compare(0, pre.size(), pre) == 0)
                k = k.substr(pre.size());
        m[k] = v;
    }
    return m;
}

// The first crossing only marks the start, so n counts whole periods. At 8000 samples a second,
// crossings at 8, 16 and 24 give n = 2 over 16 samples, which is 1000 Hz. Fewer than two crossings
// give 0, which also avoids dividing by zero.
double tone_hz(const std::vector<int16_t> &s, uint32_t rate)
{
    // Rising zero crossings between the first and the last one.
    int first = -1, last = -1, n = 0;
    for (size_t i = 1; i < s.size(); i++) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (first < 0)
                first = static_cast<int>(i);
            else
                n++;
            last = static_cast<int>(i);
        }
    }
    if (n == 0)
        return 0;
    return static_cast<double>(n) * rate / (last - first);
}

int peak(const std::vector<int16_t> &s)
{
    int p = 0;
    // Computed as int because the magnitude of -32768 is 32768, which int16_t cannot hold.
    for (int16_t v : s)
        p = std::max(p, std::abs(static_cast<int>(v)));
    return p;
}

// Linux lists one directory per thread here, and comm holds at most 15 characters of the name. A
// thread that ends during the walk can leave an empty entry.
std::vector<std::string> thread_names()
{
    std::vector<std::string> names;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return names;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        std::getline(f, n);
        names.push_back(n);
    }
    closedir(d);
    return names;
}

} // namespace captest
