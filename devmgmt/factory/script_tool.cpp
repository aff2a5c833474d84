// The script tool (see script_tool.h). Requests and the result delivery run
// on the event loop, the script on the idle worker; `g_running` is the only
// state both touch (atomic).
#include "devmgmt/factory/script_tool.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/tlv/tlv.h"
#include "platform/idle_worker.h"
#include "platform/inet.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/utils.h"

// Runs one script from the scripts directory for a factory station and returns its output as a
// later reply. The request handler checks the message and stores path and arguments; its follow-up
// callback notes the session and arms a timer, which queues the run on the idle worker. The worker
// sends the finished reply as a datagram to the tool's own Unix socket, where the event loop picks
// it up and forwards it to the session. `g_running` spans this whole path, and path and arguments
// change only while it is false, so the worker can read them without a lock. script_uds_init has
// to succeed first, or a result has no way back.
#define ZMPD_LOG(level, ...) msg_debug(0, 18, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

// Stays -1 until the socket is bound and watched. The worker sends on the same descriptor that the
// event loop receives from.
int g_uds_fd = -1;
std::string g_path;                 // the script, as the device names it
std::vector<std::string> g_args;    // its parameters
// True only after the latest request resolved completely. It keeps start_run_script from running
// an earlier script after a refused request.
bool g_ready;
// Set when a request is accepted. Each path that ends without a result datagram has to clear it,
// or later requests would be refused.
std::atomic<bool> g_running{false};
uint32_t g_session;                 // handle of the session that asked

// realpath fails for a path that does not exist; the empty string then makes the caller refuse the
// request.
std::string canonical(const std::string &p)
{
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// The request's USER_DEFINE record at `rec` (`avail` bytes): 0, or 2.
int resolve_srcipt(const uint8_t *rec, size_t avail)
{
    g_ready = false;
    if (tlv_get_type(rec, avail) != 1) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]zmpd_script: Error data_type[0x%X].", tlv_get_type(rec, avail));
        return 2;
    }
    int outer = tlv_get_len(rec, avail);
    if (outer < 0 || outer >= 1024) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]zmpd_script: USER_DEFINE script too long");
        return 2;
    }
    // The value of the outer record holds two records of its own, the script name and then the
    // parameters. The 4 skips the outer record's header.
    const uint8_t *in = rec + 4;
    size_t in_len = static_cast<size_t>(outer);
    int name_len = tlv_get_len(in, in_len);
    if (name_len >= 256) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]zmpd_script: USER_DEFINE script name too long");
        return 2;
    }
    char name[256] = {0};
    // Comparing strlen with the record length refuses a name with a null byte inside, which the
    // checks below would see only in part.
    if (name_len < 0 || tlv_get_value(in, in_len, name, sizeof name - 1) != 0 || std::strlen(name) != (size_t)name_len) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]zmpd_script: get script error");
        return 2;
    }
    // The unmapped path is kept for running and logging; the mapped one is the same file under the
    // root, for the file calls made here.
    std::string path = std::string(ZMPD_SCRIPTS_DIR) + name;
    std::string mapped = orva_path(path);
    std::string real = canonical(mapped);
    // The directory is resolved as well, so a symbolic link in its own path does not make valid
    // names fail. A name "/sub/run.sh" must resolve to exactly this directory plus "/sub/run.sh".
    std::string dir = canonical(orva_path(ZMPD_SCRIPTS_DIR));
    if (real.empty() || dir.empty()) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]zmpd_script: get script real path fail: %s", path.c_str());
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]zmpd_script: script path illegal");
        return 2;
    }
    // The canonical form must be the name itself, inside the directory: no
    // ".", "..", doubled "/" or symbolic link.
    if (name[0] != '/' || real != dir + name) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]zmpd_script: script path format illegal: %s", path.c_str());
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]zmpd_script: script path illegal");
        return 2;
    }
    int next = tlv_next(in, in_len);
    const uint8_t *prec = next > 0 ? in + next : nullptr;
    size_t prest = next > 0 ? in_len - static_cast<size_t>(next) : 0;
    // A missing second record leaves the length at -1, which is refused below.
    int plen = prec ? tlv_get_len(prec, prest) : -1;
    if (plen > 255) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]zmpd_script: USER_DEFINE script param too long");
        return 2;
    }
    char params[256] = {0};
    if (plen < 0 || tlv_get_value(prec, prest, params, sizeof params - 1) != 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]zmpd_script: get script param error");
        return 2;
    }
    // Path, one space and parameters may come to 255 characters: a path of 200 allows 54 for the
    // parameters, since 200 + 1 + 54 = 255.
    if (path.size() + 1 + std::strlen(params) > 255) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]zmpd_script: USER_DEFINE script param too long");
        return 2;
    }
    struct stat st;
    // realpath also accepts a directory, so this test is what limits the run to regular files.
    if (stat(mapped.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]zmpd_script: script %s not exist", path.c_str());
        return 2;
    }
    chmod(mapped.c_str(), st.st_mode | S_IXUSR | S_IXGRP | S_IXOTH);
    g_args.clear();
    std::string p(params);
    // Splits at spaces and skips empty pieces: "-a  b" gives "-a" and "b". There is no quoting, so
    // an argument cannot contain a space.
    for (size_t i = 0; i < p.size();) {
        size_t e = p.find(' ', i);
        if (e == std::string::npos)
            e = p.size();
        if (e > i)
            g_args.push_back(p.substr(i, e - i));
        i = e + 1;
    }
    g_path = path;
    g_ready = true;
    return 0;
}

// Idle worker: runs the script and sends the result reply to the tool's own
// socket.
void execute_script(void *, void *, void *)
{
    // The pointers borrow from g_path and g_args, which stay unchanged as long as `g_running` is
    // set.
    std::vector<const char *> argv = {g_path.c_str()};
    for (const std::string &a : g_args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    char out[1024];
    int rc = zmp_execute_argv(argv.data(), out, sizeof out);
    uint8_t reply[2048] = {0};
    reply[0] = ZMP_APP_SCRIPT;
    reply[1] = 1;
    reply[3] = 1;   // operation code 1
    reply[4] = 1;
    int n = 6;
    if (rc == 0) {
        // The output is sent with its terminating null, at most 1024 bytes, which leaves room for
        // the headers in the reply buffer.
        size_t olen = strnlen(out, sizeof out - 1);
        int t = tlv_put(reply + 8, 1, static_cast<uint16_t>(olen + 1), out);
        // The record starts at offset 8, yet n counts from 6, because the send below adds 18. A
        // 20-byte record gives n = 26 and a datagram of 44 bytes; without a record it is 24.
        n = t > 0 ? 6 + t : 6;
        reply[5] = t > 0 ? ZMP_ST_OK : ZMP_ST_FAILED;
    } else {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]zmpd_script: Execute data operation error.");
        reply[5] = ZMP_ST_FAILED;
    }
    // No datagram follows from this exit or the next, so `g_running` has to be cleared here.
    if (!insert_senior_key(reply, n)) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]zmpd_script: Insert senior key error.");
        g_running = false;
        return;
    }
    if (g_uds_fd < 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]error, g_script_uds_fd = %d", g_uds_fd);
        g_running = false;
        return;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string sp = orva_path(ZMPD_UDS_PATH);
    std::strncpy(a.sun_path, sp.c_str(), sizeof a.sun_path - 1);
    // Once the result is on its way the event loop clears "running" as it
    // forwards it (zmpd_uds_handle): cleared here, after the send, a station
    // that asks again the moment the result is in could still find it set
    // and lose its session.
    if (sendto(g_uds_fd, reply, static_cast<size_t>(n + 18), 0, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]uds sendto error: %s", std::strerror(errno));
        g_running = false;
    }
}

// Fires on the event loop and only queues the work, so a slow script does not hold up the loop.
void run_script_cb(void *)
{
    if (iw_add_worker(execute_script, nullptr, nullptr, nullptr) != 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]zmpd_script: start script idleworker error.");
        g_running = false;
    }
}

void start_run_script(ZmpSession *session)
{
    if (!g_ready)
        return;
    // Keeps a handle and not the pointer, because the session may close while the script runs.
    // Sending to a closed one then merely fails in zmpd_uds_handle.
    g_session = zmp_session_handle(session);
    if (inet_add_high_precision_timer(run_script_cb, nullptr, 1, 1) < 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]zmpd_script: start script timer error.");
        g_running = false;
    }
}

void zmpd_uds_handle(int fd, void *)
{
    uint8_t buf[2048];
    sockaddr_un from{};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen);
    if (n < 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]zmpd script recv error: %s", std::strerror(errno));
        return;
    }
    // Only the tool's own socket sends results; a datagram from any other
    // local process neither ends the running script nor reaches a station.
    std::string sp = orva_path(ZMPD_UDS_PATH);
    // A sender without a bound name delivers no path, so the address length is tested before the
    // path is compared.
    if (flen <= offsetof(sockaddr_un, sun_path) || std::strncmp(from.sun_path, sp.c_str(), sizeof from.sun_path) != 0) {
        ZMPD_LOG(LOG_LEVEL_WARN, "[ZMPD]zmpd script result from another socket dropped");
        return;
    }
    g_running = false;
    if (zmp_session_send_data(g_session, buf, static_cast<int>(n)) != 0)
        ZMPD_LOG(LOG_LEVEL_WARN, "[ZMPD]script_session already closed");
}

} // namespace

// A second call keeps the existing socket. The descriptor is stored only after every step has
// worked, so a failed call can be repeated.
extern "C" int script_uds_init(void)
{
    if (g_uds_fd >= 0)
        return 0;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]create uds sock failed!\n");
        return -1;
    }
    // Without this, a receive with nothing waiting would block the event loop.
    if (sock_non_block(fd) != 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]udp set nonblock socket failed!\n");
        close(fd);
        return -1;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string sp = orva_path(ZMPD_UDS_PATH);
    std::strncpy(a.sun_path, sp.c_str(), sizeof a.sun_path - 1);
    // A socket file left by the process before a restart would refuse the
    // bind, and no result would ever reach a station again.
    struct stat st;
    // lstat does not follow links, so only a real socket is removed; another kind of file stays
    // and makes the bind fail.
    if (lstat(sp.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(sp.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]udp set bind socket failed!\n");
        close(fd);
        return -1;
    }
    inet_add_socket(fd, zmpd_uds_handle, nullptr, 0);
    g_uds_fd = fd;
    return 0;
}

// Returns -1 for a request that gets no reply, 0 when the script was accepted and its result comes
// later, and 24, the reply length, when the script was refused.
extern "C" int script_tool_handle(uint8_t *payload, int len, uint8_t *reply, ZmpLaterCallback *later)
{
    if (!payload || len < 1 || !reply || payload[1] != 1)
        return -1;
    // Must come before resolve_srcipt, which overwrites the path and arguments the worker may be
    // reading.
    if (g_running) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]zmpd_script error, another script is still running");
        return -1;
    }
    if (!verify_auth_key(payload, len)) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]zmpd_script: Key verify failed.");
        return -1;
    }
    // The length test stands first, so that the header bytes are read only when present. Bytes 22
    // and 23 form a big-endian number that must be 0 or 1: 00 01 passes, 01 00 is 256 and fails.
    if (len < ZMP_MT_HDR_LEN || payload[20] != 0 || payload[21] != 0 || ((payload[22] << 8) | payload[23]) >= 2) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]zmpd_script: RecvData MT payload header check failed.");
        return -1;
    }
    // Set before the script is resolved, so a refused request carries the callback too; `g_ready`
    // makes it do nothing then.
    if (later)
        *later = start_run_script;
    std::memset(reply, 0, 8);
    reply[0] = payload[0];
    reply[1] = payload[1];
    reply[3] = 2;
    reply[4] = 1;
    reply[5] = ZMP_ST_FAILED;
    if (resolve_srcipt(payload + ZMP_MT_HDR_LEN, static_cast<size_t>(len - ZMP_MT_HDR_LEN)) == 0) {
        // Claimed here and not in the worker, so a second request arriving before the timer fires
        // is already refused.
        g_running = true;
        return 0;
    }
    ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]zmpd_script: Execute data operation error.");
    if (!insert_senior_key(reply, 6)) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]zmpd_script: Insert senior key error.");
        return -1;
    }
    return 24;
}
