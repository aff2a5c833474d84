// Firmware download (see cloud_upgrade.h).
#include "cloud/cloud_upgrade.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "cloud/cloud_iot.h"
#include "cloud/cloud_iot_common.h"
#include "cloud/cloud_log.h"
#include "cloud/cloud_user_req.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_request.h"
#include "core/models/models.h"
#include "core/models/shared_sections.h"
#include "core/sslapi/sslapi.h"
#include "core/usrcfg/usr_cfg.h"
#include "platform/dns_query.h"
#include "platform/idle_worker.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"

// Downloads a firmware image over HTTP or HTTPS into a System V shared memory segment and
// announces it to the upgrade module by message. firmwareUpgrade checks the stored upgrade record
// and starts a DNS query; its answer starts a worker that connects, reads the reply head, fills
// the segment and calls the finish callback. The result message then leads to a second worker that
// records the outcome and reboots. One request, one segment and the g_running flag are shared by
// all steps, so only one download can be under way, and g_running stays set after a successful
// download until the reboot.
#define FW_LOG(level, ...) CLOUD_IOT_LOG(level, __VA_ARGS__)
#define FW_PLOG(...) msg_push_log(2, __func__, __LINE__, __VA_ARGS__)

namespace {

// Largest reply head accepted, counted with its closing blank line.
constexpr int k_head_max = 1024;
constexpr int k_head_buf = 32768;
constexpr int k_wait_ms = 30000;
constexpr int k_http_total_s = 600;
constexpr const char *k_ca = "/www/cert/cloud.crt";

// Callbacks of one download; each may be null. A start other than 0 cancels the download before
// the worker is queued, and a negative finish makes it fail and removes the image. error gets the
// code of a failed download, dns_error covers a host that was not resolved, and progress gets the
// number of bytes still to come.
struct DownloadHandle {
    int (*start)();
    int (*finish)(int length);
    void (*error)(int code);
    void (*dns_error)();
    void (*progress)(int missing);
};

struct DownloadReq {
    char host[256];
    char path[256];
    uint32_t addr_be;
    int port;
    int https;
    DownloadHandle dl;
};

// The single request, filled before the DNS query and read by the callbacks and the worker.
DownloadReq s_download_req;
// Set once the host is resolved. A failed download clears it; a successful one leaves it set,
// because cloud_upgrade_res_cb accepts a result only while it is set.
std::atomic<int> g_running{0};
std::atomic<int> g_fw_list_done{0};
// Body length from the reply head, which the progress callback needs to turn missing bytes into a
// percentage.
int g_content_size;
int g_shm_id = -1;
void *g_shm_addr;
// Id of the last image announced; a result with another id is refused.
uint32_t g_ready_id;
bool g_res_attached;

bool recovery_mode()
{
    struct stat st;
    return stat(orva_path(std::string_view("/tmp/recovery_mode")).c_str(), &st) == 0;
}

// Reads the whole record, changes one field and writes it back. When the read fails nothing is
// written, since that would overwrite the other fields with zeros.
void set_error_code(int32_t code)
{
    CloudClientInfo ci{};
    if (ds_read(CLOUD_CLIENT_INFO_PATH, &ci, sizeof ci) == (int)sizeof ci) {
        ci.fw_download_error_code = code;
        ds_write(CLOUD_CLIENT_INFO_PATH, &ci, sizeof ci);
    }
}

// Detaches and removes the segment. Both variables are reset, so a second call, or a call when
// nothing was created, does nothing. After a finished download they are already reset and the
// segment is left alone.
void shm_destroy()
{
    if (g_shm_addr) {
        if (shmdt(g_shm_addr) != 0)
            FW_LOG(CLOUD_LOG_ERROR, "shmdt failed (%d, %s)", errno, std::strerror(errno));
        g_shm_addr = nullptr;
    }
    if (g_shm_id >= 0) {
        if (shmctl(g_shm_id, IPC_RMID, nullptr) != 0)
            FW_LOG(CLOUD_LOG_ERROR, "shmchl IPC_RMID fail");
        else
            FW_LOG(CLOUD_LOG_TRACE, "shm destroy success");
        g_shm_id = -1;
    }
}

// Creates, attaches and zeroes the segment for a body of size bytes. 0 on success; on -1 nothing
// stays attached.
int shm_create(int size)
{
    if (g_shm_addr) {
        FW_LOG(CLOUD_LOG_WARN, "shm has not been destroyed since last time created");
        shm_destroy();
    }
    const key_t key = cloud_fw_shm_key();
    int id = shmget(key, static_cast<size_t>(size), IPC_CREAT | 0660);
    // shmget reports EINVAL when the key already has a segment smaller than the size asked for.
    if (id < 0 && errno == EINVAL) {
        // A segment of another size is left from an earlier download.
        int old = shmget(key, 0, 0);
        if (old >= 0)
            shmctl(old, IPC_RMID, nullptr);
        id = shmget(key, static_cast<size_t>(size), IPC_CREAT | 0660);
    }
    if (id < 0) {
        FW_LOG(CLOUD_LOG_ERROR, "Get shared memory failed, errno.%02d is: %s", errno, std::strerror(errno));
        return -1;
    }
    // Stored before attaching, so that shm_destroy can remove the segment when shmat fails.
    g_shm_id = id;
    void *p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) {
        FW_LOG(CLOUD_LOG_ERROR, "Map shared memory failed, errno.%02d is: %s", errno, std::strerror(errno));
        shm_destroy();
        return -1;
    }
    g_shm_addr = p;
    // The key may have returned an existing segment that still holds old bytes.
    std::memset(p, 0, static_cast<size_t>(size));
    return 0;
}

// ---- the transport of one download: a plain socket or TLS over it

struct Link {
    int fd = -1;
    ztssl_client_ctx *tls = nullptr;
    mbedtls_ssl_context *ssl = nullptr;
    int64_t deadline_ms = 0;   // plain HTTP: the whole transfer
};

int64_t now_ms() { return static_cast<int64_t>(orva_get_us() / 1000); }

// Result of poll: above 0 ready, 0 timed out, negative failed. A signal restarts the wait with the
// full time.
int wait_fd(int fd, short ev, int ms)
{
    pollfd p{fd, ev, 0};
    int n;
    do
        n = poll(&p, 1, ms);
    while (n < 0 && errno == EINTR);
    return n;
}

// Closes whichever transport is open and resets the fields, so it can be called after a failure at
// any stage of download_body, also before a socket exists.
void link_close(Link &l)
{
    if (l.tls) {
        ztssl_client_free(l.tls);   // closes the socket too
        l.tls = nullptr;
        l.ssl = nullptr;
        l.fd = -1;
    }
    if (l.fd >= 0) {
        close(l.fd);
        l.fd = -1;
    }
}

// Bytes read (> 0), 0 closed, or a negative error code.
int link_read(Link &l, char *buf, int len)
{
    if (l.ssl) {
        // A quiet socket is a timeout only if mbedtls holds no decrypted bytes: a record already
        // taken from the socket no longer makes it readable.
        if (wait_fd(l.fd, POLLIN, k_wait_ms) == 0 && mbedtls_ssl_get_bytes_avail(l.ssl) == 0) {
            FW_LOG(CLOUD_LOG_ERROR, "download fw, select time out.");
            return CLOUD_FW_ERR_SLOW;
        }
        int n = ztssl_read_retry(l.ssl, buf, len, 5000);
        if (n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || n == 0)
            return 0;
        return n > 0 ? n : -1;
    }
    // The deadline bounds the whole plain transfer. Without it, a server that sends a few bytes
    // within every 30 s wait could hold the worker without end.
    if (now_ms() > l.deadline_ms)
        return CLOUD_FW_ERR_SLOW;
    if (wait_fd(l.fd, POLLIN, k_wait_ms) <= 0) {
        FW_LOG(CLOUD_LOG_ERROR, "download fw, select time out.");
        return CLOUD_FW_ERR_SLOW;
    }
    // The socket is non-blocking, so EAGAIN leads to another wait and not to a failure.
    // Interrupted calls are repeated up to three times.
    for (int eintr = 0;;) {
        ssize_t n = recv(l.fd, buf, static_cast<size_t>(len), 0);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR && eintr++ < 3) {
            usleep(20);
            continue;
        }
        if (errno == EAGAIN) {
            if (wait_fd(l.fd, POLLIN, k_wait_ms) <= 0)
                return CLOUD_FW_ERR_SLOW;
            continue;
        }
        FW_LOG(CLOUD_LOG_ERROR, "recv error");
        return -1;
    }
}

// Sends all len bytes and returns 0, or a negative result. On the plain socket send may take only
// a part, so the loop continues from the first unsent byte.
int link_send(Link &l, const char *buf, int len)
{
    if (l.ssl) {
        if (ztssl_write_all(l.ssl, buf, len, 100) != len) {
            FW_LOG(CLOUD_LOG_ERROR, "https_send_req failed");
            return -1;
        }
        return 0;
    }
    int sent = 0;
    while (sent < len) {
        int w = wait_fd(l.fd, POLLOUT, k_wait_ms);
        if (w == 0) {
            FW_LOG(CLOUD_LOG_ERROR, "send timeout!");
            return CLOUD_FW_ERR_SLOW;
        }
        if (w < 0) {
            FW_LOG(CLOUD_LOG_ERROR, "send select failed!");
            return -1;
        }
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return; SIGPIPE would
        // by default end the process.
        ssize_t n = send(l.fd, buf + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
        if (n <= 0) {
            FW_LOG(CLOUD_LOG_ERROR, "send < 0. errno %s", std::strerror(errno));
            return -1;
        }
        sent += static_cast<int>(n);
        if (sent < len)
            usleep(20);
    }
    return 0;
}

// Connects with a limit of k_wait_ms; addr_be is in network byte order. The socket stays
// non-blocking afterwards, which is why link_read handles EAGAIN and link_send polls before each
// send.
int connect_before_timeout(int fd, uint32_t addr_be, int port)
{
    int fl = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = addr_be;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS)
            return -1;
        if (wait_fd(fd, POLLOUT | POLLIN, k_wait_ms) <= 0)
            return -1;
        int err = 0;
        socklen_t el = sizeof err;
        // poll also wakes for a refused connection, so the real outcome has to be fetched with
        // SO_ERROR.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0)
            return -1;
    }
    return 0;
}

// ---- the download job

int download_body(Link &l)
{
    DownloadReq &r = s_download_req;
    l.fd = socket(AF_INET, SOCK_STREAM, 0);
    if (l.fd < 0) {
        FW_LOG(CLOUD_LOG_ERROR, "create socket error");
        return -1;
    }
    int rcv = 262144, snd = 32768;
    if (setsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv) != 0)
        FW_LOG(CLOUD_LOG_ERROR, "setsockopt SO_RCVBUF");
    if (setsockopt(l.fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd) != 0)
        FW_LOG(CLOUD_LOG_ERROR, "setsockopt SO_SNDBUF");
    if (connect_before_timeout(l.fd, r.addr_be, r.port) != 0) {
        FW_LOG(CLOUD_LOG_ERROR, "tcp connect to server failed");
        FW_PLOG("[CloudIot]%d download fail because tcp connect fail", CLOUD_FW_ERR_TCP);
        return CLOUD_FW_ERR_TCP;
    }
    uint32_t led = CLOUD_FW_LED_DOWNLOAD;
    msg_send(MSG_LED_STATE, &led, sizeof led);
    // The time starts after the connection stands, so connecting does not count towards the 600 s.
    l.deadline_ms = now_ms() + k_http_total_s * 1000LL;
    if (r.https) {
        l.tls = ztssl_client_init(orva_path(std::string_view(k_ca)).c_str(), 1, 0);
        if (!l.tls) {
            FW_LOG(CLOUD_LOG_ERROR, "ssl client context init failed");
            return -1;
        }
        ztssl_set_hostname(l.tls, r.host);
        l.ssl = ztssl_client_setup(l.tls, l.fd);
        if (!l.ssl) {
            FW_LOG(CLOUD_LOG_ERROR, "ssl client init failed");
            return -1;
        }
        int tries = 0, ok = 0;
        // ztssl_connectSSL gives 1 when connected and 0 to try again. 100 tries with 50 ms pauses
        // add up to 5 s of waiting; a refused certificate ends the loop at once, as repeating
        // would not change it.
        while ((ok = ztssl_connectSSL(l.ssl)) == 0 && tries < 100) {
            if (ztssl_cert_refused(l.ssl))
                break;
            tries++;
            usleep(50000);
        }
        if (ok != 1) {
            FW_LOG(CLOUD_LOG_ERROR, "ssl connect failed, try times: %d, ret = %d, error: %d.", tries, ok, errno);
            return -1;
        }
    }
    char request[513];
    int n = std::snprintf(request, sizeof request,
                          "GET %s HTTP/1.1\r\nAccept: text/html, image/jpeg\r\nAccept-Language: zh-cn\r\nHost: %s\r\n"
                          "Connection: Keep-Alive\r\n\r\n",
                          r.path, r.host);
    // A truncated request is not sent. Host and path may have 255 characters each; with the 104
    // fixed characters that makes 614, more than the 512 that fit.
    if (n < 0 || n >= static_cast<int>(sizeof request))
        return -1;
    int rc = link_send(l, request, n);
    if (rc != 0)
        return rc;
    std::string head;
    head.reserve(k_head_buf);
    int head_size = 0, length = 0;
    // Reads until the blank line that ends the head has arrived. A close before that is reported
    // as CLOUD_FW_ERR_SLOW. The last chunk may already hold the first bytes of the body.
    for (;;) {
        char chunk[256];
        int got = link_read(l, chunk, sizeof chunk);
        if (got <= 0)
            return got < 0 ? got : CLOUD_FW_ERR_SLOW;
        head.append(chunk, static_cast<size_t>(got));
        int c = cloud_fw_head_check(head.data(), head.size(), &head_size, &length);
        if (c < 0) {
            FW_LOG(CLOUD_LOG_ERROR, "PROTO_PAYLOAD_SIZE_GET_FAIL");
            return -1;
        }
        if (c == 1)
            break;
    }
    const int status = cloud_fw_head_status(head.data(), head.size());
    if (status != 200) {
        FW_LOG(CLOUD_LOG_ERROR, "reply is not HTTP OK, exit");
        FW_PLOG("[CloudIot]%d HTTP status_code %d", CLOUD_FW_ERR_HTTP, status);
        return CLOUD_FW_ERR_HTTP;
    }
    // Has to be set before the first progress call below, which divides by it.
    g_content_size = length;
    if (shm_create(length) != 0)
        return CLOUD_FW_ERR_MEMORY;
    // Body bytes that came with the head. With a 400-byte head and 512 bytes received, 112 bytes
    // go to the start of the segment and reading continues at offset 112. Bytes beyond
    // Content-Length are dropped.
    const int extra = static_cast<int>(head.size()) - head_size;
    const int first = extra < length ? extra : length;
    std::memcpy(g_shm_addr, head.data() + head_size, static_cast<size_t>(first));
    FW_LOG(CLOUD_LOG_TRACE, "download fw,http_head_size is %d, content-Length is %d\n", head_size, length);
    head.clear();
    head.shrink_to_fit();
    int have = first;
    FW_LOG(CLOUD_LOG_TRACE, "remain_size[%d]", length - have);
    if (r.dl.progress)
        r.dl.progress(length - have);
    // Reads straight into the segment, at most 65536 bytes a time and never past length. A
    // connection closed early fails the download, so a partial image is not announced.
    while (have < length) {
        int want = length - have;
        int got = link_read(l, static_cast<char *>(g_shm_addr) + have, want > 65536 ? 65536 : want);
        if (got <= 0) {
            FW_LOG(CLOUD_LOG_ERROR, "download fw, read left message failed!");
            FW_LOG(CLOUD_LOG_ERROR, "recv_size[%d]", have);
            return CLOUD_FW_ERR_SLOW;
        }
        have += got;
        if (r.dl.progress)
            r.dl.progress(length - have);
    }
    FW_LOG(CLOUD_LOG_TRACE, "http_recv_reply success");
    // Detached but not removed: the receiver of the ready message finds the image by its key.
    // Clearing the id keeps a later shm_destroy from removing it.
    if (shmdt(g_shm_addr) != 0) {
        FW_LOG(CLOUD_LOG_ERROR, "shmdt failed (%d, %s)", errno, std::strerror(errno));
        return -1;
    }
    g_shm_addr = nullptr;
    g_shm_id = -1;
    FW_LOG(CLOUD_LOG_TRACE, "fw buffer len = %d", length);
    if (r.dl.finish && r.dl.finish(length) < 0) {
        FW_LOG(CLOUD_LOG_ERROR, "download finish handle fail");
        // The image is in the system already: take it back.
        int id = shmget(cloud_fw_shm_key(), 0, 0);
        if (id >= 0)
            shmctl(id, IPC_RMID, nullptr);
        return -1;
    }
    return 0;
}

// Worker that runs the download and cleans up. On failure the segment is removed, g_running
// cleared and the code stored before the error callback is told, since that callback may lead to a
// reboot. On success g_running stays set for the result message.
void download_thread_run(void *, void *, void *)
{
    Link l;
    int rc = download_body(l);
    link_close(l);
    if (rc == 0)
        return;
    shm_destroy();
    g_running = 0;
    set_error_code(rc);
    FW_LOG(CLOUD_LOG_ERROR, "s_download_req.dl_handle.dl_err_handle.");
    if (s_download_req.dl.error)
        s_download_req.dl.error(rc);
}

// DNS success callback; addr_be is the resolved address in network byte order. The start callback
// runs before the worker is queued, so the status is set and the flagged modules are stopped
// before any memory is taken for the image.
void download_thread(uint32_t addr_be, void *)
{
    DownloadReq &r = s_download_req;
    r.addr_be = addr_be;
    g_running = 1;
    if (r.dl.start && r.dl.start() != 0) {
        g_running = 0;
        return;
    }
    if (iw_add_worker(download_thread_run, nullptr, nullptr, nullptr) != 0) {
        FW_LOG(CLOUD_LOG_ERROR, "download_thread_entry failed");
        g_running = 0;
        if (r.dl.error)
            r.dl.error(-1);
        shm_destroy();
    }
}

void dns_failed(void *, int)
{
    if (s_download_req.dl.dns_error)
        s_download_req.dl.dns_error();
}

// Checks the URL and starts the DNS query; 0 means only that the query was started, the outcome
// comes through the callbacks. -1 for a null or malformed URL or while a download runs.
int download_thread_entry(const char *url, const DownloadHandle &dl)
{
    if (!url) {
        FW_LOG(CLOUD_LOG_ERROR, "url is NULL");
        return -1;
    }
    if (g_running) {
        FW_LOG(CLOUD_LOG_ERROR, "download_thread is running");
        return -1;
    }
    // Built in a local copy, so a refused URL leaves the shared request untouched.
    DownloadReq r{};
    r.port = 80;
    r.dl = dl;
    if (cloud_fw_url_split(url, &r.https, r.host, r.path, &r.port) != 0) {
        FW_LOG(CLOUD_LOG_ERROR, "parse_url error");
        return -1;
    }
    s_download_req = r;
    return dns_query_start(s_download_req.host, download_thread, dns_failed, nullptr);
}

// ---- the download path's callbacks

int fw_download_start_handle()
{
    cloud_status_set_fw_download_status(1);
    cloud_status_set_fw_download_progress(0);
    ds_stop_flagged_modules();
    return 0;
}

// Announces the finished image with its length and shared memory key. A message that cannot be
// sent returns -1, and download_body then removes the segment.
int fw_download_finish_handle(int length)
{
    FW_LOG(CLOUD_LOG_TRACE, "download finish download_len is %d", length);
    cloud_status_set_fw_download_status(2);
    unsigned seed = static_cast<unsigned>(orva_time(nullptr));
    CloudFwReady m{};
    m.type = 1;
    m.id = static_cast<uint32_t>(rand_r(&seed));
    m.length = static_cast<uint32_t>(length);
    m.shm_key = static_cast<uint32_t>(cloud_fw_shm_key());
    // Stored before the message goes out, so that even a quick result finds the matching id.
    g_ready_id = m.id;
    if (msg_send(MSG_FW_UPGRADE_READY, &m, sizeof m) != 0) {
        FW_LOG(CLOUD_LOG_ERROR, "msg send fail");
        return -1;
    }
    return 0;
}

void fw_update_download_progress_handle(int missing)
{
    const int p = cloud_fw_progress(g_content_size, missing);
    if (p < 0) {
        FW_LOG(CLOUD_LOG_ERROR, "remain_len[%d] > s_content_size[%d]", missing, g_content_size);
        return;
    }
    cloud_status_set_fw_download_progress(static_cast<uint32_t>(p));
    FW_LOG(CLOUD_LOG_TRACE, "*****download progress: %%%d", p);
}

// Saves the failed state at once, because outside recovery mode a reboot follows about a second
// later.
void set_fw_upgrade_status_fail()
{
    FW_LOG(CLOUD_LOG_ERROR, "firmware download failed");
    UpgradeStatus us{};
    ds_read("/upgrade/status", &us, sizeof us);
    us.lastUpgradingSuccess = 0;
    ds_write("/upgrade/status", &us, sizeof us);
    ds_save_usr_cfg_block();
}

void clean_cloud_upgrade_info()
{
    CloudUpgradeInfo info{};
    ds_advanced_write(CLOUD_UPGRADE_INFO_PATH, &info, sizeof info, DS_FLAG_NOTIFY | DS_FLAG_SAVE);
}

void upgrade_reboot(void *) { orva_reboot("cloud firmware download failed"); }

// The failure is recorded and the status reset before the choice between staying up and rebooting.
// In recovery mode the device stays up and the stored upgrade record is cleared instead.
void fw_download_err_handle(int)
{
    FW_LOG(CLOUD_LOG_ERROR, "fw download error .");
    set_fw_upgrade_status_fail();
    cloud_status_set_fw_download_progress(0);
    cloud_status_set_fw_download_status(0);
    if (recovery_mode()) {
        FW_LOG(CLOUD_LOG_WARN, "IN RECOVERY MODE DONOT reboot right now");
        clean_cloud_upgrade_info();
        return;
    }
    // The flagged modules were stopped: the device starts again.
    if (inet_add_timer(upgrade_reboot, nullptr, 1, 1) < 0)
        upgrade_reboot(nullptr);
}

// No reboot is needed here: the start callback has not run yet, so no module was stopped.
void fw_dns_query_error_handle()
{
    FW_LOG(CLOUD_LOG_ERROR, "dns query error, do not start download_thread");
    FW_PLOG("[CloudIot]%d", CLOUD_FW_ERR_DNS);
    set_error_code(CLOUD_FW_ERR_DNS);
    cloud_status_set_fw_download_progress(0);
    cloud_status_set_fw_download_status(0);
    if (recovery_mode())
        clean_cloud_upgrade_info();
}

// Worker for the upgrade result, which arrives as an integer in the pointer argument; 0 is
// success. The outcome is saved first, then the device reboots whether the upgrade succeeded or
// not.
void cloud_upgrade_handle(void *a1, void *, void *)
{
    const int result = static_cast<int>(reinterpret_cast<intptr_t>(a1));
    UpgradeStatus us{};
    if (ds_read("/upgrade/status", &us, sizeof us) != (int)sizeof us)
        FW_LOG(CLOUD_LOG_ERROR, "upgrade_status read fail.");
    FW_LOG(CLOUD_LOG_TRACE, "cloud upgrade ret: %d", result);
    us.lastUpgradingSuccess = result == 0 ? 1 : 0;
    ds_write("/upgrade/status", &us, sizeof us);
    ds_save_usr_cfg_block();
    orva_reboot("cloud firmware upgrade");
}

// Adds the expected upgrade time to the answer, or 0 when zero is set or the stored value cannot
// be read. Without a request or an answer object it does nothing.
void answer_wait_time(ds_request *req, bool zero)
{
    if (!req || !req->answer)
        return;
    WaitTime wt{};
    if (!zero)
        ds_read("/wait_time/wait_time", &wt, sizeof wt);
    jso_add_int(req->answer, "wait_time", zero ? 0 : wt.wait_time_upgrade);
}

} // namespace

extern "C" int cloud_fw_shm_key(void) { return static_cast<int>(orva_ipc_key(CLOUD_FW_SHM_BASE)); }

// Splits the part of a URL after the scheme: "h:8080/fw.bin" gives host "h", port 8080 and path
// "/fw.bin". host and path need room for 256 bytes each. The outputs are written only after every
// check has passed.
extern "C" int parse_url(const char *rest, int https, char *host, char *path, int *port)
{
    if (!rest || !host || !path || !port)
        return -1;
    // A path is required; "/" alone names no image and is refused.
    const char *slash = std::strchr(rest, '/');
    if (!slash || slash[1] == '\0') {
        FW_LOG(CLOUD_LOG_ERROR, "illegal url format: %s", rest);
        return -1;
    }
    // Searched only up to the slash, so a colon within the path is not taken for a port.
    const char *colon = static_cast<const char *>(std::memchr(rest, ':', static_cast<size_t>(slash - rest)));
    const char *host_end = colon ? colon : slash;
    int p = 0;
    if (colon) {
        for (const char *q = colon + 1; q < slash; q++) {
            // The test before each digit keeps p from overflowing: at most 65535 * 10 + 9 = 655359
            // is reached, and the check after the loop refuses that.
            if (*q < '0' || *q > '9' || p > 65535) {
                FW_LOG(CLOUD_LOG_ERROR, "illegal url format: %s", rest);
                return -1;
            }
            p = p * 10 + (*q - '0');
        }
        if (p > 65535) {
            FW_LOG(CLOUD_LOG_ERROR, "illegal url format: %s", rest);
            return -1;
        }
    }
    // No port, an empty one as in "h:/a", or 0 selects the default of the scheme.
    if (p == 0)
        p = https ? 443 : 80;
    FW_LOG(CLOUD_LOG_TRACE, "set port [%d]", p);
    const size_t hl = static_cast<size_t>(host_end - rest), pl = std::strlen(slash);
    if (hl >= 256 || pl >= 256) {
        FW_LOG(CLOUD_LOG_ERROR, "name size overflow.");
        return -1;
    }
    if (hl == 0) {
        FW_LOG(CLOUD_LOG_ERROR, "illegal url format: %s", rest);
        return -1;
    }
    std::memcpy(host, rest, hl);
    host[hl] = '\0';
    std::memcpy(path, slash, pl + 1);
    *port = p;
    return 0;
}

extern "C" int cloud_fw_url_split(const char *url, int *https, char *host, char *path, int *port)
{
    if (!url || !https)
        return -1;
    const char *rest;
    if (std::strncmp(url, "https://", 8) == 0) {
        *https = 1;
        rest = url + 8;
    } else if (std::strncmp(url, "http://", 7) == 0) {
        *https = 0;
        rest = url + 7;
    } else {
        // Only the two schemes: anything else is not a download address.
        FW_LOG(CLOUD_LOG_ERROR, "illegal url format: %s", url);
        return -1;
    }
    return parse_url(rest, *https, host, path, port);
}

// Looks for a complete reply head in the bytes so far: 1 when found, with its size including the
// blank line and the body length; 0 when more bytes are needed; -1 when the head exceeds 1024
// bytes or has no usable Content-Length. download_body calls it after each chunk with everything
// received.
extern "C" int cloud_fw_head_check(const char *buf, size_t len, int *head_size, int *content_length)
{
    if (!buf || !head_size || !content_length)
        return -1;
    const std::string_view t(buf, len);
    const size_t end = t.find("\r\n\r\n");
    if (end == std::string_view::npos || end + 4 > static_cast<size_t>(k_head_max))
        return len >= static_cast<size_t>(k_head_max) ? -1 : 0;
    // Cut off at the blank line, so body bytes that contain "Content-Length:" are not searched.
    const std::string_view h = t.substr(0, end + 4);
    const size_t cl = h.find("Content-Length:");
    if (cl == std::string_view::npos) {
        FW_LOG(CLOUD_LOG_ERROR, "ilegal header");
        return -1;
    }
    // 15 is the length of "Content-Length:"; blanks after it are skipped.
    size_t i = cl + 15;
    while (i < h.size() && (h[i] == ' ' || h[i] == '\t'))
        i++;
    long long v = 0;
    bool digits = false;
    while (i < h.size() && h[i] >= '0' && h[i] <= '9') {
        v = v * 10 + (h[i] - '0');
        digits = true;
        // Tested after each digit, so v stays far from overflow and fits the int result.
        if (v > 0x7fffffff)
            return -1;
        i++;
    }
    if (!digits || v == 0) {
        FW_LOG(CLOUD_LOG_ERROR, "ilegal header");
        return -1;
    }
    *head_size = static_cast<int>(end + 4);
    *content_length = static_cast<int>(v);
    return 1;
}

// Status code of the reply, or -1 when the line cannot be read. "HTTP/1.1 " has 9 characters, so a
// usual 200 is found at offset 9; "HTTP/1.1 404 Not Found" goes through sscanf and gives 404.
extern "C" int cloud_fw_head_status(const char *buf, size_t len)
{
    if (!buf || len < 12)
        return -1;
    if (std::memcmp(buf + 9, "200", 3) == 0)
        return 200;
    int a = 0, b = 0, code = -1;
    char line[64] = {};
    // The buffer has no terminating zero, so sscanf works on a copy of up to 63 bytes that has
    // one.
    std::memcpy(line, buf, len < sizeof line - 1 ? len : sizeof line - 1);
    if (std::sscanf(line, "HTTP/%d.%d %d", &a, &b, &code) != 3)
        return -1;
    // A 200 at any other place in the line is not accepted as success.
    return code == 200 ? -1 : code;
}

// Percentage received, rounded down: length 1000 with 250 missing gives 75. The product is 64-bit
// because an image above about 21 MB times 100 no longer fits an int.
extern "C" int cloud_fw_progress(int length, int missing)
{
    if (length <= 0 || missing < 0 || missing > length)
        return -1;
    return static_cast<int>((static_cast<int64_t>(length - missing) * 100) / length);
}

// Takes the upgrade result only if its length, type and id match the announced image and a
// download is marked as running, so a late or foreign message cannot cause a reboot.
extern "C" int cloud_upgrade_res_cb(uint32_t, const void *data, uint32_t len)
{
    CloudFwResult r{};
    if (!data || len != sizeof r) {
        FW_LOG(CLOUD_LOG_ERROR, "mbuf is null");
        return -1;
    }
    std::memcpy(&r, data, sizeof r);
    if (r.type != 1 || r.id != g_ready_id || !g_running) {
        FW_LOG(CLOUD_LOG_ERROR, "mbuf is null");
        return -1;
    }
    FW_LOG(CLOUD_LOG_TRACE, "cloud_upgrade_res_cb, type: %d, id: %d", (int)r.type, (int)r.id);
    // Saving and rebooting are left to a worker, so the message handler returns at once.
    if (iw_add_worker(cloud_upgrade_handle, reinterpret_cast<void *>(static_cast<intptr_t>(r.result)), nullptr,
                      nullptr) != 0)
        FW_LOG(CLOUD_LOG_ERROR, "add timer failed.");
    return 0;
}

// Starts the upgrade described by the stored record. 0 means the download was started; its
// progress and outcome then appear in the client info and upgrade status sections.
extern "C" int firmwareUpgrade(ds_request *req)
{
    CloudDeviceLegality leg{};
    if (ds_read(CLOUD_DEVICE_LEGALITY_PATH, &leg, sizeof leg) == (int)sizeof leg && leg.illegal == 1) {
        FW_LOG(CLOUD_LOG_ERROR, "ERROR_CE_CONNECT_ILLEGAL_DEVICE.\n");
        return CLOUD_ERR_ILLEGAL_DEVICE;
    }
    CloudUpgradeInfo *info = static_cast<CloudUpgradeInfo *>(std::calloc(1, sizeof(CloudUpgradeInfo)));
    if (!info) {
        answer_wait_time(req, true);
        return CLOUD_FW_ERR_NOMEM;
    }
    // An empty URL means no upgrade is pending and is treated like a failed read.
    if (ds_read(CLOUD_UPGRADE_INFO_PATH, info, sizeof *info) != (int)sizeof *info || !info->download_url[0]) {
        FW_LOG(CLOUD_LOG_ERROR, "QEL_ESYSTEM.\n");
        std::free(info);
        answer_wait_time(req, true);
        return CLOUD_FW_ERR_SYSTEM;
    }
    if (g_running) {
        // A download runs: its progress stays as it is.
        std::free(info);
        FW_LOG(CLOUD_LOG_ERROR, "download_thread is running");
        return CLOUD_FW_ERR_START;
    }
    // One byte longer than the field and zeroed, so the text is terminated even if the URL fills
    // the field completely.
    char url[sizeof info->download_url + 1] = {};
    std::memcpy(url, info->download_url, sizeof info->download_url);
    std::free(info);
    // Attached once, before the download can finish; a failed attach is tried again on the next
    // call.
    if (!g_res_attached)
        g_res_attached = msg_attach_handler(MSG_FW_RESULT, cloud_upgrade_res_cb) == 0;
    CloudClientInfo ci{};
    if (ds_read(CLOUD_CLIENT_INFO_PATH, &ci, sizeof ci) != (int)sizeof ci) {
        FW_LOG(CLOUD_LOG_ERROR, "read client_info failed.\n");
        return CLOUD_FW_ERR_SYSTEM;
    }
    // Clears what an earlier attempt left, so that readers do not see its error code or progress
    // for this one.
    ci.fw_download_progress = 0;
    ci.fw_download_status = 1;
    ci.fw_download_error_code = 0;
    ci.fw_verify_status = 0;
    ds_write(CLOUD_CLIENT_INFO_PATH, &ci, sizeof ci);
    UpgradeStatus us{};
    if (ds_read("/upgrade/status", &us, sizeof us) != (int)sizeof us) {
        FW_LOG(CLOUD_LOG_ERROR, "read upgrade_status failed.\n");
        return CLOUD_FW_ERR_SYSTEM;
    }
    // Set to failed in advance; only a result of 0 in cloud_upgrade_handle turns it into success.
    us.lastUpgradingSuccess = 0;
    ds_write("/upgrade/status", &us, sizeof us);
    const DownloadHandle dl{fw_download_start_handle, fw_download_finish_handle, fw_download_err_handle,
                            fw_dns_query_error_handle, fw_update_download_progress_handle};
    if (download_thread_entry(url, dl) != 0) {
        FW_LOG(CLOUD_LOG_ERROR, "download_thread_entry failed.\n");
        // Takes back the status 1 written above, as no download will report its end.
        cloud_status_set_fw_download_status(0);
        return CLOUD_FW_ERR_START;
    }
    answer_wait_time(req, false);
    return 0;
}

extern "C" void cloud_upgrade_fw_list_done(void) { g_fw_list_done = 1; }

// Both integer arguments are ignored here and in the function below, which only pass the call on.
extern "C" int cloud_iot_request_fw_list(int, int) { return get_fw_list_request_handle(); }

extern "C" int cloud_iot_request_download_fw(int, int) { return download_fw_request_handle(nullptr); }

extern "C" int cloud_iot_fw_list_processed(void) { return g_fw_list_done; }
