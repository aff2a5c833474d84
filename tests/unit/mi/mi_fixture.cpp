/*
 * Builds a simulated media pipeline under a temporary root for each test, then reads what it
 * encodes and hands the result to outside tools. pipeline_up has to run before add_venc or
 * add_divp, because it stores the sensor rate that both pass as the source rate of their bindings.
 * collect waits on a channel's descriptor and drains it through fetch_one, optionally appending
 * the stream to a file. probe_stream, probe_frames and decode_errors then start ffprobe or ffmpeg
 * on such a file through run. A failed ASSERT in a helper returns from that helper alone, so the
 * calling test goes on.
 */
#include "tests/unit/mi/mi_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "platform/orva_root.h"

extern char **environ;

namespace mitest {

// The root is in place before the media state is reset, and TearDown resets while it is still in
// place. mkdtemp overwrites the X characters, so the template has to be a writable array.
void MiTest::SetUp()
{
    char tmpl[] = "/tmp/orva-mi-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // root_ is a member, so this pointer stays valid for the whole test even if the callee keeps
    // it.
    orva_set_root(root_.c_str());
    mi_debug_reset();
}

void MiTest::TearDown()
{
    mi_debug_reset();
    // Clears the root before the string that backed it goes away with the fixture.
    orva_set_root(nullptr);
    // MI_TEST_KEEP=1 leaves the files behind for a look.
    if (getenv("MI_TEST_KEEP")) {
        fprintf(stderr, "kept %s\n", root_.c_str());
        return;
    }
    // With an error_code, remove_all reports a failed deletion there instead of throwing, so
    // leftovers do not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

// Builds the path from the sensor to a started VPE channel. The sensor offers one mode at 30
// frames per second, so 320, 240, 20 gives "320x240@30" running at 20; a rate above 30 is refused.
void MiTest::pipeline_up(uint32_t w, uint32_t h, uint32_t fps)
{
    char modes[64];
    snprintf(modes, sizeof modes, "%ux%u@30", w, h);
    ASSERT_EQ(mi_sim_set_sensor_modes(modes), 0);
    ASSERT_EQ(mi_sys_init(), 0);
    ASSERT_EQ(mi_snr_set_res(0, 0), 0);
    ASSERT_EQ(mi_snr_set_fps(0, fps), 0);
    mi_snr_pad_info_t pad;
    ASSERT_EQ(mi_snr_get_pad_info(0, &pad), 0);
    mi_vif_dev_attr_t dev{};
    // The interface settings come from the pad, so the VIF device matches whatever the simulated
    // sensor reports.
    dev.intf_mode = pad.intf_mode;
    dev.work_mode = 3;
    dev.mipi_word = pad.mipi_data_format;
    ASSERT_EQ(mi_vif_set_dev_attr(0, &dev), 0);
    ASSERT_EQ(mi_vif_enable_dev(0), 0);
    mi_vif_port_attr_t pa{};
    pa.capture = {0, 0, w, h};
    pa.out_width = w;
    pa.out_height = h;
    pa.capture_field = 3;
    pa.pixel_format = MI_PIXEL_BAYER(1, 1);
    ASSERT_EQ(mi_vif_set_chn_port_attr(0, 0, &pa), 0);
    mi_vpe_chn_attr_t va{};
    va.max_width = w;
    va.max_height = h;
    // VPE must expect the same format that the VIF port puts out.
    va.pixel_format = pa.pixel_format;
    va.run_mode = 24;
    ASSERT_EQ(mi_vpe_create_channel(0, &va), 0);
    ASSERT_EQ(mi_vpe_start_channel(0), 0);
    mi_chn_port_t vif = port(MI_MOD_VIF, 0, 0, 0), vpe = port(MI_MOD_VPE, 0, 0, 0);
    // Equal source and target rates let all sensor frames through; rates are reduced later, on the
    // bindings behind VPE.
    ASSERT_EQ(mi_sys_bind_chn_port(&vif, &vpe, fps, fps, MI_BIND_REALTIME, 0), 0);
    ASSERT_EQ(mi_vif_enable_chn_port(0, 0), 0);
    // The sensor starts last, when the path behind it is complete. Its mode had to be chosen
    // earlier, since a running sensor refuses mi_snr_set_res.
    ASSERT_EQ(mi_snr_enable(0), 0);
    sensor_fps_ = fps;
}

// Sets up the VPE port, creates the encoder, binds the two and starts reception. rc_mode must
// belong to the codec in type, or the channel is refused. With the sensor at 20 and fps at 5, one
// frame in four reaches the encoder.
void MiTest::add_venc(uint32_t chn, uint32_t vport, uint32_t type, uint32_t w, uint32_t h, uint32_t fps, uint32_t gop,
                      uint32_t rc_mode, uint32_t bitrate)
{
    mi_vpe_port_mode_t pm{};
    pm.width = w;
    pm.height = h;
    pm.pixel_format = MI_PIXEL_YUV420SP;
    ASSERT_EQ(mi_vpe_set_port_mode(0, vport, &pm), 0);
    ASSERT_EQ(mi_vpe_enable_port(0, vport), 0);
    mi_venc_chn_attr_t a{};
    a.type = type;
    a.profile = type == MI_VENC_TYPE_H264 ? MI_VENC_PROFILE_H264_HIGH : 0;
    a.by_frame = 1;
    a.max_width = a.width = w;
    a.max_height = a.height = h;
    a.rc.mode = rc_mode;
    a.rc.gop = gop;
    a.rc.fps_num = fps;
    a.rc.fps_den = 1;
    a.rc.bitrate = bitrate;
    a.rc.p_qp = a.rc.i_qp = 30;
    ASSERT_EQ(mi_venc_create_chn(chn, &a), 0);
    // 99 is a marker: if the query left it untouched, the binding below would name a wrong device
    // and fail.
    uint32_t dev = 99;
    ASSERT_EQ(mi_venc_get_chn_devid(chn, &dev), 0);
    mi_chn_port_t src = port(MI_MOD_VPE, 0, 0, vport), dst = port(MI_MOD_VENC, dev, chn, 0);
    ASSERT_EQ(mi_sys_bind_chn_port(&src, &dst, sensor_fps_, fps, MI_BIND_FRAME, 0), 0);
    ASSERT_EQ(mi_venc_start_recv_pic(chn), 0);
}

// Two scaling steps are involved: the VPE port delivers w x h, and the DIVP channel turns that
// into ow x oh. The channel limits are the input size.
void MiTest::add_divp(uint32_t chn, uint32_t vport, uint32_t w, uint32_t h, uint32_t ow, uint32_t oh, uint32_t fps)
{
    mi_vpe_port_mode_t pm{};
    pm.width = w;
    pm.height = h;
    pm.pixel_format = MI_PIXEL_YUV420SP;
    ASSERT_EQ(mi_vpe_set_port_mode(0, vport, &pm), 0);
    ASSERT_EQ(mi_vpe_enable_port(0, vport), 0);
    mi_divp_chn_attr_t da{};
    da.max_width = w;
    da.max_height = h;
    ASSERT_EQ(mi_divp_create_chn(chn, &da), 0);
    ASSERT_EQ(mi_divp_start_chn(chn), 0);
    mi_divp_output_port_attr_t oa{ow, oh, MI_PIXEL_YUV420SP};
    ASSERT_EQ(mi_divp_set_output_port_attr(chn, &oa), 0);
    mi_chn_port_t out = port(MI_MOD_DIVP, 0, chn, 0);
    // Lets a test take pictures straight from the scaler output; up to two wait there for the
    // user.
    ASSERT_EQ(mi_sys_set_chn_output_port_depth(&out, 2, 3), 0);
    mi_chn_port_t src = port(MI_MOD_VPE, 0, 0, vport), dst = port(MI_MOD_DIVP, 0, chn, 0);
    ASSERT_EQ(mi_sys_bind_chn_port(&src, &dst, sensor_fps_, fps, MI_BIND_REALTIME, 0), 0);
}

// Appends to bytes without clearing it, so the caller decides whether frames accumulate. On false,
// neither out nor bytes has been changed.
bool fetch_one(uint32_t chn, int timeout_ms, Frame *out, std::vector<uint8_t> *bytes)
{
    mi_venc_pack_t packs[MI_VENC_MAX_PACKS];
    mi_venc_stream_t s{};
    s.packs = packs;
    s.pack_capacity = MI_VENC_MAX_PACKS;
    if (mi_venc_get_stream(chn, &s, timeout_ms) != 0)
        return false;
    Frame f{};
    f.seq = s.seq;
    f.pts_us = packs[0].pts_us;
    f.key = s.key_frame;
    f.packs = s.pack_count;
    f.width = s.width;
    f.height = s.height;
    for (uint32_t i = 0; i < s.pack_count; i++) {
        f.bytes += packs[i].len;
        // Frame has room for two NAL types; a stream of four packs records those of packs 0 and 1,
        // while the byte count covers all four.
        if (i < 2)
            f.first_nal[i] = packs[i].nal_type;
        if (bytes)
            bytes->insert(bytes->end(), packs[i].data, packs[i].data + packs[i].len);
    }
    // The pack data has been copied out by now, before the stream goes back to the encoder.
    EXPECT_EQ(mi_venc_release_stream(chn, &s), 0);
    *out = f;
    return true;
}

// Stops at whichever limit comes first, time or frame count. The file is opened for appending, so
// a second call on the same name extends it. Checks here are EXPECT because ASSERT cannot be used
// in a function that returns a value.
std::vector<Frame> collect(uint32_t chn, double seconds, const std::string &file, size_t max_frames)
{
    std::vector<Frame> frames;
    int fd = -1;
    EXPECT_EQ(mi_venc_get_fd(chn, &fd), 0);
    FILE *fp = file.empty() ? nullptr : fopen(file.c_str(), "ab");
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds((int)(seconds * 1000));
    std::vector<uint8_t> bytes;
    while (std::chrono::steady_clock::now() < end && frames.size() < max_frames) {
        struct pollfd p = {fd, POLLIN, 0};
        // The short wait brings the loop back to its time check about every 50 ms when no frame
        // arrives.
        if (poll(&p, 1, 50) <= 0)
            continue;
        Frame f;
        bytes.clear();
        // One wake-up may stand for several queued frames, so they are taken without waiting until
        // none is left.
        while (frames.size() < max_frames && fetch_one(chn, 0, &f, &bytes)) {
            frames.push_back(f);
            if (fp)
                fwrite(bytes.data(), 1, bytes.size(), fp);
            bytes.clear();
        }
    }
    if (fp)
        fclose(fp);
    EXPECT_EQ(mi_venc_close_fd(chn, fd), 0);
    return frames;
}

// The program is looked up in PATH. *status becomes -1 when the command cannot be started or ends
// by a signal; if the pipes cannot be made, it is left as it was.
std::string run(const std::vector<std::string> &argv, int *status, std::string *err)
{
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) < 0 || pipe(err_pipe) < 0)
        return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
    posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    // The pointers refer to the strings in argv, and the list has to end with a null pointer.
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up its write ends. While it held them, the reads below would never see
    // end of file and the loop would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);
    std::string out, e;
    if (rc == 0) {
        // Read both pipes without blocking one on the other.
        struct pollfd p[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        int open_n = 2;
        char buf[4096];
        while (open_n > 0 && poll(p, 2, -1) > 0) {
            for (auto &q : p) {
                if (q.fd < 0 || !(q.revents & (POLLIN | POLLHUP)))
                    continue;
                ssize_t n = read(q.fd, buf, sizeof buf);
                if (n <= 0) {
                    // poll skips entries with a negative descriptor, so a finished pipe no longer
                    // wakes the loop while the other one is still open.
                    q.fd = -1;
                    open_n--;
                } else {
                    (q.fd == out_pipe[0] ? out : e).append(buf, (size_t)n);
                }
            }
        }
        int st = 0;
        // Waiting comes after the pipes are drained; a child blocked on a full pipe would never
        // exit.
        waitpid(pid, &st, 0);
        if (status)
            *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    } else if (status) {
        *status = -1;
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (err)
        *err = e;
    return out;
}

// Splits at the first equals sign, so "width=320" gives width -> 320. Section marks such as
// [STREAM] have none and are skipped; for a repeated key the first value stays.
std::map<std::string, std::string> probe_stream(const std::string &file, bool count_frames)
{
    std::vector<std::string> argv = {"ffprobe", "-v", "error", "-select_streams", "0", "-show_streams"};
    if (count_frames)
        argv.push_back("-count_frames");
    argv.push_back(file);
    std::istringstream in(run(argv));
    std::map<std::string, std::string> kv;
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos && !kv.count(line.substr(0, eq)))
            kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
}

std::vector<ProbeFrame> probe_frames(const std::string &file)
{
    std::istringstream in(run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                               "frame=key_frame,pict_type,width,height", "-of", "csv=p=0", file}));
    std::vector<ProbeFrame> v;
    std::string line;
    while (std::getline(in, line)) {
        // "key_frame,width,height,pict_type" in ffprobe's own field order.
        ProbeFrame f{};
        char type = '?';
        // A line counts only if all four fields parse: "1,320,240,I" gives a key frame of type I.
        // Text after the fourth field is ignored.
        if (sscanf(line.c_str(), "%d,%d,%d,%c", &f.key, &f.width, &f.height, &type) == 4) {
            f.type = type;
            v.push_back(f);
        }
    }
    return v;
}

// Decodes the whole file into ffmpeg's null output, so the text returned is what it complained
// about.
std::string decode_errors(const std::string &file)
{
    std::string err;
    std::string out = run({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-f", "null", "-"}, nullptr, &err);
    return out + err;
}

} // namespace mitest
