// The factory management server (see zmpd.h). Event loop only.
#include "devmgmt/factory/zmpd.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/datastore/ds.h"
#include "core/models/model_desc.h"
#include "core/models/models.h"
#include "core/models/models_internal.h"
#include "core/sslapi/sslapi.h"
#include "core/tlv/tlv.h"
#include "devmgmt/factory/script_tool.h"
#include "platform/bytes.h"
#include "platform/devcmd.h"
#include "platform/inet.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/utils.h"

// Accepts TLS connections into two session slots and carries framed packets between them and the
// registered application handlers. session_input appends decrypted bytes to recv_buf, and
// process_buffer takes whole packets off its front: first the association exchange, then
// checksummed packets whose payload starts with an application id. A handler writes its answer
// straight into send_buf, or returns 0 and answers later through a session handle. The
// authenticator helpers are called by the handlers themselves, not by the packet layer. All state
// is global and without locks, so it belongs to the event loop.
#define ZMPD_LOG(level, ...) msg_debug(0, 18, (level), __func__, __LINE__, __VA_ARGS__)

// One connection slot. A negative fd marks it free to zmpd_handle and state 0 marks it closed to
// the packet code; session_clear sets both. The slot owns its two buffers, each of ZMP_BUF_SIZE
// bytes.
struct ZmpSession {
    int fd;
    // Timer ticks left before session_timeout frees the session. Accepting the connection and each
    // HELLO set it to 60; DATA packets do not, so a busy client must still send HELLO.
    uint32_t idle;
    uint32_t state;   // 0 closed, 1 wait request, 2 wait accept, 3 associated
    uint8_t *recv_buf;
    uint32_t recv_len;
    uint8_t *send_buf;
    uint32_t send_len;
    uint32_t data_seen;
    ztssl_client_ctx *ssl;
    // Set once ssl has taken over the socket; it decides in session_free who closes fd.
    uint32_t ssl_bound;
    uint32_t handshake_done;
    // Beside the session's own fields: the connection's generation (for
    // handles that outlive it), the last DATA sequence word, and a sink
    // that takes the sent bytes in place of TLS (the fuzz driver).
    uint32_t generation;
    uint32_t last_seq;
    int (*sink)(const uint8_t *data, int len);
};

namespace {

const int LED_STATE_FACTORY = 15;

const ds_option_desc k_main_opts[] = {MD_SW(ZmpdMain, enabled, 0)};
const ds_segment_desc k_main_seg[] = {MD_SEG("main", DS_LIMIT_RW, DS_ACCESS_ROOT, ZmpdMain, k_main_opts)};
const ds_section_desc k_main_secs[] = {{"main", 1, k_main_seg}};
const ds_table_desc k_tables[] = {{"zmpd", DS_ATTR_STATIC, 0, 0, 1, k_main_secs}};
const ds_watch k_watches[] = {{ZT_MANAGE_FACTORY_MODE_PATH, 2}};

int zmpd_init();
int zmp_reload(ds_change_notice *notice);
int zmpd_start();

const ds_module_desc k_zmpd = {
    .name = "zmpd",
    .init = zmpd_init,
    .check = nullptr,
    .reload = zmp_reload,
    .start = zmpd_start,
    .stop = nullptr,
    .table_count = 1,
    .tables = k_tables,
    .watch_count = 1,
    .watches = k_watches,
};

// A null handler marks an empty slot. Slots fill from the front and are not emptied singly, so the
// first empty one ends the list.
struct AppSlot {
    uint8_t id;
    ZmpAppHandler handler;
};

ZmpSession g_sessions[2];
AppSlot g_apps[ZMP_APP_SLOTS];
int g_listen_fd = -1;
// Counts accepted and fuzz sessions, raised before use, so that a slot's next user differs from
// its last one.
uint32_t g_generation;

bool zmpd_enabled()
{
    ZmpdMain m{};
    // An unreadable switch counts as on.
    return ds_read(ZMPD_MAIN_PATH, &m, sizeof m) == 0 || m.enabled != 0;
}

// An unreadable setting counts as off here, unlike the service switch above. A positive answer
// also sends the LED message, so this is more than a query.
bool factory_mode_check()
{
    ZtManageFactoryMode fm{};
    if (ds_read(ZT_MANAGE_FACTORY_MODE_PATH, &fm, sizeof fm) == 0 || fm.enabled == 0)
        return false;
    uint32_t led = LED_STATE_FACTORY;
    msg_send(MSG_LED_STATE, &led, sizeof led);
    return true;
}

// The key: MD5 of root's stored credential text; false without one.
bool auth_key(uint8_t key[16])
{
    UserAccount root{};
    if (ds_read(USER_ROOT_PATH, &root, sizeof root) == 0)
        return false;
    size_t n = strnlen(root.passwd, sizeof root.passwd);
    // An empty credential gives no key, and then both checking and making an authenticator fail.
    bool ok = n > 0 && mbedtls_md5_ret(reinterpret_cast<const unsigned char *>(root.passwd), n, key) == 0;
    mbedtls_platform_zeroize(&root, sizeof root);
    return ok;
}

// Computes MD5 over the 16-byte key followed by the data, where the key is itself the MD5 from
// auth_key. The same routine checks requests and signs replies, so both directions must cover
// their bytes in the same layout.
bool authenticator(const uint8_t *data, size_t n, uint8_t out[16])
{
    uint8_t key[16];
    if (!auth_key(key))
        return false;
    mbedtls_md5_context ctx;
    mbedtls_md5_init(&ctx);
    bool ok = mbedtls_md5_starts_ret(&ctx) == 0 && mbedtls_md5_update_ret(&ctx, key, sizeof key) == 0 &&
              mbedtls_md5_update_ret(&ctx, data, n) == 0 && mbedtls_md5_finish_ret(&ctx, out) == 0;
    mbedtls_md5_free(&ctx);
    mbedtls_platform_zeroize(key, sizeof key);
    return ok;
}

// Resets a slot and releases its buffers, but closes neither the socket nor the TLS context; a
// caller that still has them must use session_free. The generation stays as it is.
void session_clear(ZmpSession *s)
{
    s->fd = -1;
    s->state = 0;
    delete[] s->recv_buf;
    delete[] s->send_buf;
    s->recv_buf = s->send_buf = nullptr;
    s->recv_len = s->send_len = 0;
    s->data_seen = s->ssl_bound = s->handshake_done = 0;
    s->ssl = nullptr;
    s->idle = 0;
    s->last_seq = 0;
    s->sink = nullptr;
}

void session_free(ZmpSession *s)
{
    // The event loop must forget the descriptor before it is closed, since the number may be
    // reused at once by another socket.
    if (s->fd >= 0)
        inet_del_socket(s->fd);
    if (s->ssl) {
        ztssl_server_free(s->ssl);   // closes the socket once bound
        // Covers a failure between creating the context and binding the socket to it, when freeing
        // the context does not close fd.
        if (!s->ssl_bound && s->fd >= 0) {
            shutdown(s->fd, SHUT_RDWR);
            close(s->fd);
        }
    } else if (s->fd >= 0) {
        shutdown(s->fd, SHUT_RDWR);
        close(s->fd);
    }
    session_clear(s);
}

int session_write(ZmpSession *s, const uint8_t *data, int len)
{
    if (s->sink)
        return s->sink(data, len);
    if (!s->ssl)
        return -1;
    return ztssl_write_all(&s->ssl->ssl, data, len, 200);
}

void put_checksum(uint8_t *pkt, size_t total)
{
    put_be32(pkt + 12, ZMP_CHECKSUM_CONSTANT);
    put_be32(pkt + 12, zmp_checksum(pkt, total));
}

// Sends the reply in send_buf (send_len bytes): true when all went out.
bool send_reply(ZmpSession *s)
{
    int ret = session_write(s, s->send_buf, static_cast<int>(s->send_len));
    // A short write counts as failure too: the peer would have lost the packet boundaries.
    if (ret != static_cast<int>(s->send_len)) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]ret != p_session->send_len, ret = %d", ret);
        return false;
    }
    return true;
}

// One association packet at the front of recv_buf. False: the session is
// to be freed.
bool handle_assoc(ZmpSession *s)
{
    const uint8_t *p = s->recv_buf;
    std::memset(s->send_buf, 0, ZMP_BUF_SIZE);
    uint8_t reply[4] = {1, 0, 0, 0};
    // State 1 expects the client's REQUEST, answers ACCEPT and moves to 2; state 2 expects the
    // client's own ACCEPT and moves to 3, where packets are allowed.
    if (s->state == 1) {
        if (p[2] == ZMP_ASSOC_REQUEST && p[3] == 0) {
            reply[2] = ZMP_ASSOC_ACCEPT;
            if (session_write(s, reply, 4) != 4) {
                ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]send len != ZMP_GP_HDR_LEN");
                return false;
            }
            s->state = 2;
            return true;
        }
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]THE ZMP FIRST ASSOC PKT MUST BE REQUEST, SO REFUSE");
        reply[2] = ZMP_ASSOC_REFUSE;
        // The result is ignored because the session ends either way.
        session_write(s, reply, 4);
        return false;
    }
    if (p[0] == 1 && p[1] == 0 && p[2] == ZMP_ASSOC_ACCEPT && p[3] == 0) {
        s->state = 3;
        return true;
    }
    ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]ACCEPT ERROR ASSOC PKT");
    return false;
}

ZmpAppHandler find_app(uint8_t id)
{
    for (const AppSlot &a : g_apps) {
        if (!a.handler)
            break;
        if (a.id == id)
            return a.handler;
    }
    return nullptr;
}

// One whole packet of `total` bytes at the front of recv_buf. False: the
// session has been or is to be freed (`*freed` tells which).
bool handle_packet(ZmpSession *s, uint32_t total, bool *freed)
{
    uint8_t *p = s->recv_buf;
    uint8_t *r = s->send_buf;
    std::memset(r, 0, ZMP_BUF_SIZE);
    r[0] = 1;
    // The reply repeats the request's sequence word, so the client can match the two.
    std::memcpy(r + 8, p + 8, 4);
    uint32_t got = get_be32(p + 12);
    uint32_t want = zmp_checksum(p, total);
    // A wrong checksum ends the session without a reply.
    if (got != want) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]ZMP error check_sum=%x, should be %x", got, want);
        return false;
    }
    ZmpLaterCallback later = nullptr;
    switch (p[2]) {
    case ZMP_TYPE_DATA: {
        r[2] = ZMP_TYPE_DATA;
        // Kept for answers sent after the handler has returned; see zmp_session_send_data.
        s->last_seq = get_be32(p + 8);
        int plen = static_cast<int>(total) - ZMP_HDR_LEN;
        // The first payload byte is the application id. An empty payload has none and is treated
        // like an unknown application, which ends the session.
        ZmpAppHandler h = plen > 0 ? find_app(p[ZMP_HDR_LEN]) : nullptr;
        // The handler writes its payload directly behind the place of the packet header in
        // send_buf; its result is the payload length, 0 for no reply now, or negative to end the
        // session.
        int res = h ? h(p + ZMP_HDR_LEN, plen, r + ZMP_HDR_LEN, &later) : -1;
        if (res < 0 || res > ZMP_BUF_SIZE - ZMP_HDR_LEN) {
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]ZMP DISPATCH PKT ERROR");
            return false;
        }
        if (res == 0) {
            if (later)
                later(s);
            // The callback may have freed the session. State 0 shows that, and *freed then keeps
            // the caller from freeing it again.
            return s->state != 0 || (*freed = true, false);
        }
        // The length and header fields must be in place before the checksum, which covers them.
        put_be16(r + 4, static_cast<uint16_t>(res));
        s->send_len = ZMP_HDR_LEN + static_cast<uint32_t>(res);
        put_checksum(r, s->send_len);
        break;
    }
    case ZMP_TYPE_HELLO:
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]ZMP RECV HELLO PKT");
        s->idle = 60;
        r[2] = ZMP_TYPE_HELLO;
        // HELLO and BYE send back the request's checksum word instead of computing one.
        std::memcpy(r + 12, p + 12, 4);
        s->send_len = ZMP_HDR_LEN;
        break;
    case ZMP_TYPE_BYE:
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]ZMP RECV BYE PKT");
        r[2] = ZMP_TYPE_BYE;
        std::memcpy(r + 12, p + 12, 4);
        s->send_len = ZMP_HDR_LEN;
        send_reply(s);
        return false;
    default:
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]ZMP RECV ASSOC PKT and CLOSE SOCK");
        return false;
    }
    if (!send_reply(s))
        return false;
    if (later) {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]ZMP LATER CENTER");
        // Runs only after the reply has gone out. It may free the session, after which the buffers
        // are gone and only the state may be looked at.
        later(s);
        if (s->state == 0) {
            *freed = true;
            return false;
        }
    }
    return true;
}

// Takes the packets held at the front of recv_buf. False when the session
// is to be freed.
bool process_buffer(ZmpSession *s)
{
    while (s->recv_len > 0) {
        uint32_t used;
        if (s->state == 1 || s->state == 2) {
            // An incomplete packet is not an error: true keeps the bytes for the next read to add
            // to.
            if (s->recv_len < ZMP_ASSOC_LEN)
                return true;
            if (!handle_assoc(s))
                return false;
            used = ZMP_ASSOC_LEN;
        } else if (s->state == 3) {
            if (s->recv_len < ZMP_HDR_LEN)
                return true;
            uint32_t total = ZMP_HDR_LEN + get_be16(s->recv_buf + 4);
            // Checked before waiting for the rest: a packet larger than the buffer could never
            // become complete.
            if (total > ZMP_BUF_SIZE) {
                ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]GET PKT ERROR");
                return false;
            }
            if (s->recv_len < total) {
                ZMPD_LOG(LOG_LEVEL_BASE, "[ZMPD]ZMP WAIT FOR FULL PKT");
                return true;
            }
            bool freed = false;
            if (!handle_packet(s, total, &freed))
                return freed ? true : false;
            used = total;
        } else {
            return false;
        }
        // Moves what follows the packet to the front, so the next one again starts at recv_buf.
        // With 50 bytes held and 40 used, 10 stay.
        std::memmove(s->recv_buf, s->recv_buf + used, s->recv_len - used);
        s->recv_len -= used;
    }
    return true;
}

void session_input(int, void *arg)
{
    ZmpSession *s = static_cast<ZmpSession *>(arg);
    if (!s->ssl) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]handle status is not OK, index = %d.", static_cast<int>(s - g_sessions));
        session_free(s);
        return;
    }
    // Until the handshake is done, each readiness event only advances it by one call. Wanting to
    // read or write means that it goes on at a later event.
    if (!s->handshake_done) {
        int ret = ztssl_server_handshake(s->ssl);
        if (ret == 0)
            s->handshake_done = 1;
        else if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE)
            session_free(s);   // a failed handshake never completes
        return;
    }
    // A TLS read may leave further records inside the library: read until it
    // asks for the socket again.
    for (;;) {
        uint32_t room = ZMP_BUF_SIZE - s->recv_len;
        if (room == 0)
            break;
        int n = ztssl_read(s->ssl, s->recv_buf + s->recv_len, room);
        if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE)
            break;
        if (n <= 0) {
            // The peer closed or the session failed: nothing more can come.
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]ZMP RECV ERROR");
            session_free(s);
            return;
        }
        s->data_seen = 1;
        s->recv_len += static_cast<uint32_t>(n);
        if (!process_buffer(s)) {
            session_free(s);
            return;
        }
        // The slot may have been freed while its packets were handled, and then recv_buf is null;
        // reading on would write through it.
        if (s->state == 0 || s->fd < 0)
            return;
    }
}

void session_timeout(void *)
{
    for (int i = 0; i < 2; i++) {
        ZmpSession *s = &g_sessions[i];
        if (s->fd < 0)
            continue;
        // With idle at 60 a session lives for 60 ticks without a HELLO, and is freed on the tick
        // that brings it to 0.
        if (s->idle > 0)
            s->idle--;
        if (s->idle == 0) {
            ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]ZMP free session %d.", i);
            session_free(s);
        }
    }
}

// Accepts and closes at once, which takes the connection out of the listen queue when no slot or
// memory is available for it.
void reject_connection(int lfd)
{
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
}

void zmpd_handle(int lfd, void *)
{
    ZmpSession *s = g_sessions[0].fd < 0 ? &g_sessions[0] : g_sessions[1].fd < 0 ? &g_sessions[1] : nullptr;
    if (!s) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]can't alloc session.");
        reject_connection(lfd);
        return;
    }
    session_clear(s);
    // The buffers are allocated before the accept, so that a lack of memory is known while the
    // connection can still be rejected.
    s->recv_buf = new (std::nothrow) uint8_t[ZMP_BUF_SIZE];
    s->send_buf = new (std::nothrow) uint8_t[ZMP_BUF_SIZE];
    if (!s->recv_buf || !s->send_buf) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]Malloc zmp recv buf error.");
        session_clear(s);
        reject_connection(lfd);
        return;
    }
    s->idle = 60;
    s->state = 1;
    s->generation = ++g_generation;
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]socket accept error.");
        session_clear(s);
        return;
    }
    s->fd = fd;
    // Certificate and key are loaded anew for each connection. From here on failures go through
    // session_free, because the slot now owns a socket.
    s->ssl = ztssl_server_init(orva_path(ZMPD_CERT_PATH).c_str(), orva_path(ZMPD_KEY_PATH).c_str());
    if (!s->ssl) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]session->ssl is null.");
        session_free(s);
        return;
    }
    ztssl_server_set_bio(s->ssl, fd);
    s->ssl_bound = 1;
    // The slot itself is the callback's argument, which works because g_sessions is a fixed array
    // and its elements never move.
    if (inet_add_socket(fd, session_input, s, 0) < 0) {
        session_free(s);
        return;
    }
    // A first attempt; any other result is left to session_input at the next event.
    if (ztssl_server_handshake(s->ssl) == 0)
        s->handshake_done = 1;
}

int zmpd_tcp_port_add()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]Create zmpd socket error.");
        return -1;
    }
    int one = 1, size = 32768;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ZMP_PORT);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]socket setopt error.");
        close(fd);
        return -1;
    }
    // Set before listen so that accepted sockets inherit the sizes. The server works without them,
    // so failure only logs a warning.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
        ZMPD_LOG(LOG_LEVEL_WARN, "[ZMPD]socket set buffer size error.");
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]Create zmpd socket error.");
        close(fd);
        return -1;
    }
    if (listen(fd, 20) != 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]zmpd socket listen error.");
        close(fd);
        return -1;
    }
    // Keeps accept4 from blocking the event loop when a queued connection has gone before it is
    // taken.
    if (sock_non_block(fd) != 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]zmpd socket set non block error.");
        close(fd);
        return -1;
    }
    inet_add_timer(session_timeout, nullptr, 1, -1);
    if (inet_add_socket(fd, zmpd_handle, nullptr, 0) < 0) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]zmpd socket add to listen array error.");
        close(fd);
        return -1;
    }
    g_listen_fd = fd;
    return 0;
}

int zmpd_init()
{
    for (ZmpSession &s : g_sessions) {
        s.recv_buf = s.send_buf = nullptr;
        // Needed even though the array starts zeroed: fd 0 would count as an open session, and
        // this makes it -1.
        session_clear(&s);
    }
    // Empties the application table, so handlers must be registered after this has run.
    std::memset(g_apps, 0, sizeof g_apps);
    ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]Zmpd init over.");
    return 0;
}

int zmp_reload(ds_change_notice *notice)
{
    if (!zmpd_enabled()) {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]zmpd disable");
        return 0;
    }
    if (!notice)
        return -1;
    // A change to factory mode only repeats the check and its LED message; the listening socket is
    // opened by zmpd_start alone.
    if (ds_path_in_changed_list(notice->ids, notice->count, ZT_MANAGE_FACTORY_MODE_PATH))
        factory_mode_check();
    return 0;
}

int zmpd_start()
{
    if (!zmpd_enabled()) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]zmpd disable");
        return 0;
    }
    // Outside factory mode nothing is opened, and 0 is still returned because this is a normal
    // state.
    if (!factory_mode_check()) {
        ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]Not in factory_mode");
        return 0;
    }
    // Must come before any traffic: writing to a socket whose peer has closed raises SIGPIPE,
    // which by default ends the process.
    sock_guard_sigpipe();
    if (g_listen_fd < 0)
        zmpd_tcp_port_add();
    script_uds_init();
    reg_app_list(ZMP_APP_SCRIPT, script_tool_handle);
    ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]Zmpd start over.");
    return 0;
}

// Removes one trailing newline at most, so "a\n\n" keeps one.
std::string chomp(std::string s)
{
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

int shell_result(int rc, const char *what)
{
    if (rc == 0)
        return 0;
    if (rc < 0)
        return -1;
    // 127 is the shell's status for a command that was not found.
    if (rc == 127) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]bad command :%s.", what);
        return -1;
    }
    ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]normal termination, shell exit status :%d.", rc);
    return -1;
}

} // namespace

extern "C" {

void zmpd_register(void)
{
    models_register_module("zmpd", &k_zmpd);
}

// Returns -1 for a null handler, an id already registered or a full table. The slot holds the id
// in one byte, as the packet does, so ids must be below 256.
int reg_app_list(uint16_t id, ZmpAppHandler handler)
{
    if (!handler)
        return -1;
    for (const AppSlot &a : g_apps) {
        if (a.handler && a.id == id) {
            ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]already have this app in businessList.");
            return -1;
        }
    }
    for (AppSlot &a : g_apps) {
        if (!a.handler) {
            a.id = static_cast<uint8_t>(id);
            a.handler = handler;
            return 0;
        }
    }
    return -1;
}

ZmpAppHandler zmp_find_app(uint8_t id)
{
    return find_app(id);
}

void zmp_reset_apps(void)
{
    std::memset(g_apps, 0, sizeof g_apps);
}

// Adds the packet's big-endian 32-bit words, with overflow wrapping. Word 3, bytes 12 to 15, is
// the checksum itself and counts as the constant whatever it holds, so one function serves both
// sending and checking.
uint32_t zmp_checksum(const uint8_t *pkt, size_t total)
{
    if (!pkt || total < ZMP_HDR_LEN)
        return 0;
    uint32_t sum = 0;
    size_t words = total / 4;
    for (size_t i = 0; i < words; i++)
        sum += i == 3 ? ZMP_CHECKSUM_CONSTANT : get_be32(pkt + 4 * i);
    return sum;
}

// Returns 1 when bytes 2 to 17 of the payload match the authenticator of everything from byte 18
// on, else 0. The two bytes in front are not covered. A missing root credential also gives 0.
int verify_auth_key(const uint8_t *payload, int len)
{
    if (!payload || len < 18 || len > ZMP_BUF_SIZE + 2)
        return 0;
    uint8_t want[16];
    if (!authenticator(payload + 18, static_cast<size_t>(len - 18), want))
        return 0;
    int ok = std::memcmp(want, payload + 2, 16) == 0;
    mbedtls_platform_zeroize(want, sizeof want);
    return ok;
}

// `n` counts the bytes from reply + 2 to be covered. They end up behind the 16-byte authenticator,
// so the reply grows by 16 and the room for that is checked first. Returns 0 and leaves the reply
// as it was on failure.
int insert_senior_key(uint8_t *reply, int n)
{
    if (!reply || n < 1 || n + 18 > ZMP_BUF_SIZE - ZMP_HDR_LEN)
        return 0;
    uint8_t mac[16];
    if (!authenticator(reply + 2, static_cast<size_t>(n), mac))
        return 0;
    // The authenticator is computed before the bytes move, and stored after, since it overwrites
    // their old place. The ranges overlap when n is above 16, hence memmove.
    std::memmove(reply + 18, reply + 2, static_cast<size_t>(n));
    std::memcpy(reply + 2, mac, 16);
    return 1;
}

// Checks the request header and starts the reply. Returns 0 to go on, 24 when a finished refusal
// for a failed key is in `reply`, or -1. Callers must return any nonzero result as it is.
int zmp_mt_begin(const uint8_t *payload, int len, uint8_t *reply, int auth, uint16_t max_type, const char *tool,
                 uint16_t *op, uint16_t *data_type)
{
    // The type is read only when the length reaches it; the length test that follows rejects a
    // short payload before its other bytes are used.
    uint16_t type = len >= ZMP_MT_HDR_LEN ? get_be16(payload + 22) : 0;
    if (len < ZMP_MT_HDR_LEN || payload[20] != 0 || payload[21] != 0 || type > max_type) {
        ZMPD_LOG(LOG_LEVEL_ERROR, "[ZMPD]%s: RecvData MT payload header check failed.", tool);
        return -1;
    }
    *op = get_be16(payload + 18);
    *data_type = type;
    std::memset(reply, 0, 8);
    reply[0] = payload[0];
    reply[1] = payload[1];
    put_be16(reply + 2, *op);
    reply[4] = 1;
    if (auth)
        return 0;
    reply[5] = ZMP_ST_AUTH;
    // The refusal is 8 header bytes: 6 are covered from reply + 2, and 16 for the authenticator
    // make the 24 returned.
    if (!insert_senior_key(reply, 6))
        return -1;
    ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]sending key verify failed packet");
    return 24;
}

int zmp_execute_shell_cmd(const char *cmd, char *out, size_t size)
{
    if (!cmd || !out || size < 1)
        return -1;
    std::memset(out, 0, size);
    ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]Shell command is %s", cmd);
    int rc = orva_devcmd_read(cmd, out, size);
    std::string text = chomp(out);
    std::memset(out, 0, size);
    std::memcpy(out, text.data(), text.size());
    ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]%s", out);
    // The output has been stored by now, so the caller has the text of a failed command too.
    return shell_result(rc, cmd);
}

// Like zmp_execute_shell_cmd, but takes the arguments as a vector ending in a null pointer, and
// logs just the command name and not its output.
int zmp_execute_argv(const char *const argv[], char *out, size_t size)
{
    if (!argv || !argv[0] || !out || size < 1)
        return -1;
    std::memset(out, 0, size);
    ZMPD_LOG(LOG_LEVEL_INFO, "[ZMPD]Shell command is %s", argv[0]);
    int rc = orva_devcmd_argv_read(argv, out, size);
    std::string text = chomp(out);
    std::memset(out, 0, size);
    std::memcpy(out, text.data(), text.size());
    return shell_result(rc, argv[0]);
}

int zmp_put_text(uint8_t *out, uint16_t type, const char *text, size_t len)
{
    // The limit leaves room for the headers that surround the text in one packet; longer text is
    // refused, not cut.
    if (!out || !text || len > ZMP_BUF_SIZE - ZMP_HDR_LEN - ZMP_MT_HDR_LEN - 8)
        return -1;
    return tlv_put(out, type, static_cast<uint16_t>(len), text);
}

uint32_t zmp_session_handle(const ZmpSession *session)
{
    if (!session)
        return 0;
    // Puts the slot index in the lowest bit and the generation above it: generation 5 in slot 1
    // gives 11, from which 11 & 1 is 1 and 11 >> 1 is 5. The index fits one bit only because there
    // are two slots.
    return session->generation << 1 | static_cast<uint32_t>(session - g_sessions);
}

// Sends a DATA packet outside a handler call, for work that finished later. The generation test
// refuses a handle whose connection has ended, even when its slot serves a new one. A failed send
// frees the session.
int zmp_session_send_data(uint32_t handle, const uint8_t *payload, int len)
{
    ZmpSession *s = &g_sessions[handle & 1];
    if (!payload || len < 0 || len > ZMP_BUF_SIZE - ZMP_HDR_LEN || s->fd < 0 || s->state != 3 ||
        s->generation != handle >> 1)
        return -1;
    uint8_t *r = s->send_buf;
    std::memset(r, 0, ZMP_HDR_LEN);
    r[0] = 1;
    r[2] = ZMP_TYPE_DATA;
    put_be16(r + 4, static_cast<uint16_t>(len));
    // The sequence word of the latest DATA packet received on this session.
    put_be32(r + 8, s->last_seq);
    std::memcpy(r + ZMP_HDR_LEN, payload, static_cast<size_t>(len));
    s->send_len = ZMP_HDR_LEN + static_cast<uint32_t>(len);
    put_checksum(r, s->send_len);
    if (!send_reply(s)) {
        session_free(s);
        return -1;
    }
    return 0;
}

void zmp_session_free(ZmpSession *session)
{
    if (session)
        session_free(session);
}

// The fuzz driver: one associated or fresh session without TLS whose sent
// bytes go to `sink`; `data` is fed in chunks as reads would deliver it.
int zmp_fuzz_feed(const uint8_t *data, size_t n, size_t chunk, int (*sink)(const uint8_t *, int))
{
    ZmpSession *s = &g_sessions[0];
    session_clear(s);
    s->recv_buf = new uint8_t[ZMP_BUF_SIZE];
    s->send_buf = new uint8_t[ZMP_BUF_SIZE];
    s->state = 1;
    s->idle = 60;
    s->fd = -2;   // open, no socket
    s->generation = ++g_generation;
    s->sink = sink;
    bool ok = true;
    for (size_t off = 0; ok && off < n && s->state != 0;) {
        // A chunk of 0 feeds all the data at once, as far as the buffer has room.
        size_t k = chunk ? chunk : n;
        if (k > n - off)
            k = n - off;
        if (k > ZMP_BUF_SIZE - s->recv_len)
            k = ZMP_BUF_SIZE - s->recv_len;
        if (k == 0)
            break;
        std::memcpy(s->recv_buf + s->recv_len, data + off, k);
        s->recv_len += static_cast<uint32_t>(k);
        off += k;
        ok = process_buffer(s);
    }
    int state = static_cast<int>(s->state);
    // Nothing is to be closed, so clearing the slot is enough. The state was saved above because
    // session_clear resets it; the result is that state, or -1 when the packet code ended the
    // session.
    s->fd = -1;
    session_clear(s);
    return ok ? state : -1;
}

} // extern "C"
