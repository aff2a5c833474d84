/*
 * Backs the P2P tests with a network namespace, a started P2P module, a small STUN server and
 * helpers for datagrams. SetUp enters the namespace once per process, then builds a new store,
 * starts the module and makes the test the receiver of the hand-over message. Requests go in as
 * JSON text through the data store; results are read from the answer, the test's sockets, the
 * session table or the static list of hand-overs. Nothing runs in the background: the helpers that
 * wait turn the event loop between reads, and without that neither the module nor the STUN server
 * would get to act.
 */
#include "p2p_fixture.h"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/models.h"
#include "core/datastore/ds_config.h"
#include "core/datastore/ds_request.h"
#include "core/flash/flash.h"
#include "core/models/models.h"
#include "platform/bytes.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"

std::vector<P2P_HTTP_MSG> P2pTest::handovers;

namespace {

void enter_own_netns()
{
    // A second unshare would replace the prepared namespace with an empty one, so the flag is set
    // only once everything has worked.
    static bool done = false;
    if (done)
        return;
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "needs root: " << std::strerror(errno);
    // The loopback of a new namespace starts out down, so it has to be brought up before anything
    // can be sent.
    ASSERT_EQ(std::system("ip link set lo up && ip addr add 10.1.0.1/32 dev lo && "
                          "ip addr add 192.168.7.1/32 dev lo"),
              0);
    done = true;
}

int on_handover(uint32_t, const void *data, uint32_t len)
{
    P2P_HTTP_MSG m;
    // A message is recorded only if its socket could be taken over. Every entry in the list is
    // therefore the test's to close, which TearDown does.
    if (p2p_http_msg_decode(data, len, &m) == 0 && p2p_handover_take(m.udp_sock))
        P2pTest::handovers.push_back(m);
    return 0;
}

void stun_readable(int fd, void *arg)
{
    auto *st = static_cast<TestStun *>(arg);
    uint8_t buf[1500];
    struct sockaddr_in src{};
    socklen_t sl = sizeof src;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&src), &sl);
    // A STUN header is 20 bytes; anything shorter, and a failed read with -1, is dropped without
    // being counted.
    if (n < 20)
        return;
    // Counted before the silent check, so a test can see retries sent to a server that does not
    // answer.
    st->requests++;
    st->last_source_port = ntohs(src.sin_port);
    if (st->silent)
        return;
    uint8_t out[32];
    put_be16(out, 0x0101);
    // The length field leaves out the 20-byte header: 12 is one attribute with 4 bytes of type and
    // length and 8 of value, which makes 32 bytes in all.
    put_be16(out + 2, 12);
    // The client matches an answer to its request by these 16 bytes, so they go back unchanged.
    std::memcpy(out + 4, buf + 4, 16);
    put_be16(out + 20, 0x0001);
    put_be16(out + 22, 8);
    out[24] = 0;
    out[25] = 1;
    // A fixed mapped_port wins over the offset. Otherwise the offset imitates a NAT that changes
    // ports: source port 40000 with an offset of 2 is reported as 40002.
    uint16_t port = st->mapped_port ? st->mapped_port
                                    : static_cast<uint16_t>(ntohs(src.sin_port) + st->port_offset);
    put_be16(out + 26, port);
    put_be32(out + 28, st->mapped_ip ? st->mapped_ip : ntohl(src.sin_addr.s_addr));
    sendto(fd, out, sizeof out, 0, reinterpret_cast<sockaddr *>(&src), sl);
}

} // namespace

int test_udp_socket(const char *ip, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    // Makes the kernel deliver each datagram's TTL as a control message, which recv_one reads.
    setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    struct sockaddr_in a = test_addr(ip, port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t test_local_port(int fd)
{
    struct sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    return ntohs(a.sin_port);
}

struct sockaddr_in test_addr(const char *ip, uint16_t port)
{
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

void TestStun::start()
{
    fd = test_udp_socket("127.0.0.1", 0);
    port = test_local_port(fd);
    // The loop keeps this pointer, so the object must stay in place until stop() has been called.
    inet_add_socket(fd, stun_readable, this, 0);
}

void TestStun::stop()
{
    if (fd >= 0) {
        // Taken out of the loop before closing, or the loop would go on watching a number the
        // system may give to another socket. The -1 below makes a second stop() do nothing.
        inet_del_socket(fd);
        close(fd);
    }
    fd = -1;
}

void P2pTest::SetUp()
{
    enter_own_netns();
    DsTest::SetUp();
    namespace fs = std::filesystem;
    fs::copy(ORVA_TEST_SOURCE_DIR "/rootfs", root_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    flash_size_cache_reset();
    // The models must be registered before ds_modeling, and the default configuration is loaded
    // only after it.
    orva_models_register();
    p2p_register();
    ASSERT_EQ(ds_modeling(), 0);
    ds_load_default_config();
    ds_init_module();
    // Modules and their controls are marked as started by hand, without running each start
    // function; p2p_start is called explicitly below.
    list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
        list_for_each_entry(c, &m->ctrls, ds_module_ctrl, link)
            c->state = 2;
        m->started = 1;
    }
    msg_attach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
    // The camera's WAN interface is the loopback here.
    uint8_t cfg[24];
    ASSERT_EQ(ds_read("/network/if_config", cfg, sizeof cfg), 24);
    // The name field is cleared first so that no tail of a longer name remains behind "lo". The
    // other bytes go back as they were read.
    std::memset(cfg + 4, 0, 9);
    std::memcpy(cfg + 4, "lo", 2);
    ASSERT_EQ(ds_write("/network/if_config", cfg, sizeof cfg), 24);
    handovers.clear();
    msg_attach_handler(P2P_HTTP_MSG_ID, on_handover);
    // The module's own receiver is detached after the start, not before, so that one attached by
    // the start is gone too and the test alone takes the sockets.
    ASSERT_EQ(p2p_start(), 0);
    // The tests are the receiver of the hand-over here.
    msg_detach_handler(P2P_HTTP_MSG_ID, p2p_http_msg_handle);
}

void P2pTest::use_module_handover()
{
    msg_detach_handler(P2P_HTTP_MSG_ID, on_handover);
    msg_attach_handler(P2P_HTTP_MSG_ID, p2p_http_msg_handle);
}

void P2pTest::TearDown()
{
    // The module stops first, so no hand-over can arrive while the list is being closed and
    // emptied.
    p2p_stop();
    for (P2P_HTTP_MSG &m : handovers)
        if (m.udp_sock >= 0)
            close(m.udp_sock);
    handovers.clear();
    // Either receiver may be attached at this point, depending on whether the test called
    // use_module_handover, so both are removed.
    msg_detach_handler(P2P_HTTP_MSG_ID, on_handover);
    msg_detach_handler(P2P_HTTP_MSG_ID, p2p_http_msg_handle);
    msg_detach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
    flash_size_cache_reset();
    DsTest::TearDown();
}

std::string P2pTest::run(uint16_t rights, const std::string &text)
{
    return ds_run_text(rights, text);
}

int P2pTest::code(uint16_t rights, const std::string &text)
{
    JsoPtr obj(jso_from_string(run(rights, text).c_str()));
    // Starts at 1 so that an answer without an error code cannot pass for the success value 0.
    int64_t c = 1;
    if (!obj || jso_obj_get_int(obj.get(), "error_code", &c) != 0)
        ADD_FAILURE() << "no error_code";
    return static_cast<int>(c);
}

std::string P2pTest::request(uint16_t stun_port, const char *pub_ip, uint16_t pub_port, const char *pri_ip,
                             uint16_t pri_port, const std::string &extra)
{
    // The extra text lands inside the request_p2p object right after pri_port, so it must begin
    // with a comma. The whole request has to fit in 512 bytes.
    char text[512];
    std::snprintf(text, sizeof text,
                  R"({"method":"do","p2p":{"request_p2p":{"stun_url":"127.0.0.1:%u","nat_type":1,)"
                  R"("pub_ip":"%s","pub_port":%u,"pri_ip":"%s","pri_port":%u%s}}})",
                  stun_port, pub_ip, pub_port, pri_ip, pri_port, extra.c_str());
    return run(DS_RIGHTS_ROOT, text);
}

bool P2pTest::recv_one(int fd, Datagram *out, int ms)
{
    uint64_t end = now_ms() + static_cast<uint64_t>(ms);
    for (;;) {
        char buf[2048];
        char ctl[256];
        struct iovec iov{buf, sizeof buf};
        // Rebuilt on every turn because recvmsg overwrites the lengths in it.
        struct msghdr mh{};
        mh.msg_name = &out->from;
        mh.msg_namelen = sizeof out->from;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof ctl;
        ssize_t n = recvmsg(fd, &mh, 0);
        // An empty datagram has length 0 and still counts as received; only -1 means there was
        // nothing to read.
        if (n >= 0) {
            out->data.assign(buf, static_cast<size_t>(n));
            // drain passes the same Datagram again and again, so a TTL from the previous one must
            // not remain.
            out->ttl = -1;
            for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                    std::memcpy(&out->ttl, CMSG_DATA(c), sizeof(int));
            return true;
        }
        // Checked after the read, so even a wait of 0 ms tries once.
        if (now_ms() >= end)
            return false;
        inet_run_once(5);
    }
}

std::vector<Datagram> P2pTest::drain(int fd, int ms)
{
    std::vector<Datagram> v;
    uint64_t end = now_ms() + static_cast<uint64_t>(ms);
    Datagram d;
    // Keeps going for the full time even after datagrams have come, so an empty or short result
    // also shows that nothing more arrived.
    while (now_ms() < end) {
        if (recv_one(fd, &d, static_cast<int>(end - now_ms())))
            v.push_back(d);
    }
    return v;
}

void P2pTest::write_file(const std::string &abs, const std::string &text) const
{
    // Joined as strings on purpose: with the path operator / an absolute second part would replace
    // the test's root.
    std::filesystem::create_directories(std::filesystem::path(root_ + abs).parent_path());
    std::ofstream(root_ + abs) << text;
}

P2pSession *P2pTest::first_session()
{
    // The pointer returned is into the module's own session table; the caller does not own it, and
    // the slot can become free again as the loop runs.
    for (int i = 0; i < P2P_MAX_SESSIONS; i++)
        if (p2p_session_slot(i)->status != P2P_STATUS_FREE)
            return p2p_session_slot(i);
    return nullptr;
}

int P2pTest::sessions_in_use()
{
    int n = 0;
    for (int i = 0; i < P2P_MAX_SESSIONS; i++)
        n += p2p_session_slot(i)->status != P2P_STATUS_FREE;
    return n;
}
