// The discovery module over loopback: its listener on a free port, the
// store's records behind the reply, the information block opened with the
// test's own RSA key, delayed answers, a stop with answers queued, and
// requests racing address changes and stops (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include "app/models.h"
#include "cloud/cloud_models.h"
#include "cloud/cloud_msgs.h"
#include "core/datastore/ds_config.h"
#include "core/facinfo/facinfo.h"
#include "core/models/models.h"
#include "core/sslapi/sslapi.h"
#include "devmgmt/zdp_proto.h"
#include "devmgmt/zdpd.h"
#include "ds_fixture.h"
#include "network/network_models.h"
#include "network/wlan/wlan_models.h"
#include "platform/jso.h"
#include "platform/orva_time.h"
#include "storage/storage_api.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Microseconds. It is atomic because the listener's thread may read the clock while a test moves
// it.
std::atomic<uint64_t> g_fake_us{0};
uint64_t fake_now() { return g_fake_us.load(); }

// Builds a version 2 request; the serial lets a test tell which request a reply belongs to.
Bytes request(const std::string &json, const Bytes &ext = {}, uint32_t serial = 7)
{
    Bytes b;
    b.reserve(ZDP_HDR_LEN + json.size() + 1 + ext.size());
    // The last four bytes are the constant that must stand in the checksum field while the CRC is
    // taken. Length and serial are still zero here and are filled in before the CRC, which covers
    // them.
    const uint8_t head[ZDP_HDR_LEN] = {2, 0, 0, 1, 0, 0, 0x01, 0, 0, 0, 0, 0, 0x5A, 0x44, 0x50, 0x32};
    b.assign(head, head + ZDP_HDR_LEN);
    uint16_t len = static_cast<uint16_t>(json.size() + 1 + ext.size());
    b[4] = static_cast<uint8_t>(len >> 8);
    b[5] = static_cast<uint8_t>(len);
    for (int i = 0; i < 4; i++)
        b[8 + i] = static_cast<uint8_t>(serial >> (24 - 8 * i));
    b.insert(b.end(), json.begin(), json.end());
    b.push_back(0);
    b.insert(b.end(), ext.begin(), ext.end());
    uint32_t crc = static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
    for (int i = 0; i < 4; i++)
        b[12 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    return b;
}

// The extension block: delay byte, flags, and one IP-list entry when given.
Bytes ext(uint8_t delay, uint8_t flags, const Bytes &ips = {})
{
    Bytes b{0, 0x07, 0xE7, 1, 0, 0, delay, flags, 0, 0, 0, 0};
    if (!ips.empty()) {
        // Three bytes of type and length plus the addresses: one address gives 3 + 4 = 7. Only the
        // low length byte is written, so the list must stay below 253 bytes.
        b[11] = static_cast<uint8_t>(3 + ips.size());
        b.push_back(2);
        b.push_back(0);
        b.push_back(static_cast<uint8_t>(ips.size()));
        b.insert(b.end(), ips.begin(), ips.end());
    }
    return b;
}

// Gives each test a filled data store, a running listener on loopback, a client socket and a fresh
// RSA key pair. Tests either send datagrams through the socket or call the module directly, and
// open_info checks the encrypted part with the private key.
class ZdpdTest : public DsTest {
protected:
    void SetUp() override
    {
        DsTest::SetUp();
        namespace fs = std::filesystem;
        fs::copy(ORVA_TEST_SOURCE_DIR "/rootfs", root_,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        // The models are registered before ds_modeling() is called, and the default configuration
        // is loaded after it. The reads and writes of status records below rely on that order.
        orva_models_register();
        network_models_register();
        wlan_models_register();
        cloud_models_register();
        storage_models_register();
        zdpd_register();
        ASSERT_EQ(ds_modeling(), 0);
        ds_load_default_config();
        set_wan(0x7F000001, 1);
        PhyStatus phy{};
        phy.ether = 1;
        // ds_write reports success with a nonzero value, unlike the calls around it that return 0.
        ASSERT_NE(ds_write(PHY_STATUS_PATH, &phy, sizeof phy), 0);
        make_key();
        zdpd_set_clock(nullptr);
        // Port 0 lets the system pick a free port, so parallel runs do not collide; the number is
        // read back below.
        zdpd_set_listen_port(0);
        ASSERT_EQ(zdpd_start(), 0);
        // The port stays 0 until the listener has bound it, so this polls for up to 200 × 5 ms,
        // one second.
        for (int i = 0; i < 200 && zdpd_bound_port() == 0; i++)
            usleep(5000);
        port_ = zdpd_bound_port();
        ASSERT_NE(port_, 0);
        sock_ = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(sock_, 0);
    }
    // gtest runs this even when an ASSERT in SetUp failed. That is why the socket is checked first
    // and why key_ starts zeroed, which mbedtls_pk_free accepts.
    void TearDown() override
    {
        // The module is stopped before the clock is put back and the store is taken down, so no
        // request is being served meanwhile.
        zdpd_stop();
        zdpd_shutdown();
        zdpd_set_clock(nullptr);
        if (sock_ >= 0)
            close(sock_);
        mbedtls_pk_free(&key_);
        DsTest::TearDown();
    }

    // Changes only the stored record, with the address split high octet first. The module notices
    // when zdpd_get_local_ip() runs or a bind-status notice arrives, so tests trigger one of these
    // afterwards.
    void set_wan(uint32_t ip, uint8_t link)
    {
        WanStatus w{};
        w.link_status = link;
        for (int i = 0; i < 4; i++)
            w.ipaddr[i] = static_cast<uint8_t>(ip >> (24 - 8 * i));
        ASSERT_NE(ds_write(WAN_STATUS_PATH, &w, sizeof w), 0);
    }

    void make_key()
    {
        mbedtls_pk_init(&key_);
        ASSERT_EQ(gen_key(&key_), 0);
        // Zero-filled and large enough for the PEM text, which is then copied as a C string.
        unsigned char pem[2048] = {};
        ASSERT_EQ(mbedtls_pk_write_pubkey_pem(&key_, pem, sizeof pem), 0);
        pem_ = reinterpret_cast<char *>(pem);
    }

    std::string discovery_json() const
    {
        JsoPtr o(jso_new_obj());
        json_object *params = jso_new_obj();
        jso_add_string(params, "rsa_key", pem_.c_str());
        jso_add_obj(o.get(), "params", params);
        jso_add_string(o.get(), "method", "discovery");
        // The std::string is built before o is destroyed, so it does not depend on the object's
        // own buffer.
        return jso_to_string_origin(o.get());
    }

    void send(const Bytes &b)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(sendto(sock_, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a),
                  static_cast<ssize_t>(b.size()));
    }

    // The replies that arrive within `ms`.
    std::vector<Bytes> replies(int ms)
    {
        std::vector<Bytes> out;
        // The deadline is fixed once, so arriving replies do not extend the wait. The call uses up
        // the whole time even after a reply, which is how tests notice a second one.
        uint64_t end = now_ms() + static_cast<uint64_t>(ms);
        for (;;) {
            int left = static_cast<int>(end > now_ms() ? end - now_ms() : 0);
            pollfd p{sock_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0)
                break;
            // Larger than any UDP payload, so a reply is never cut and its true size can be
            // checked.
            Bytes b(65536);
            ssize_t n = recv(sock_, b.data(), b.size(), 0);
            if (n > 0) {
                b.resize(static_cast<size_t>(n));
                out.push_back(b);
            }
        }
        return out;
    }

    // Uses EXPECT because gtest's ASSERT macros only work in functions returning void. The text
    // after the 16 header bytes has no closing zero, so its length is passed along.
    JsoPtr result_of(const Bytes &reply)
    {
        ZdpHeader h{};
        EXPECT_EQ(zdp_header_read(reply.data(), reply.size(), &h), 0);
        EXPECT_EQ(reply.size(), ZDP_HDR_LEN + h.length);
        EXPECT_EQ(h.checksum, zdp_checksum(reply.data(), reply.size(), 2));
        return JsoPtr(jso_from_string_len(reinterpret_cast<const char *>(reply.data()) + 16, h.length));
    }

    // The information block opened with the test's key.
    JsoPtr open_info(json_object *result)
    {
        json_object *info = jso_get(result, "encrypt_info");
        const char *k64 = jso_obj_get_string_origin(info, "key");
        const char *d64 = jso_obj_get_string_origin(info, "data");
        // A reply without the block yields null, which callers must check before reading members.
        if (!k64 || !d64)
            return JsoPtr(nullptr);
        unsigned char wrapped[512], secret[64], data[2048], plain[2048];
        // wl and dl go in as buffer sizes and come back as decoded lengths; dl then tells the AES
        // step how much to decrypt.
        size_t wl = sizeof wrapped, dl = sizeof data, sl = 0;
        EXPECT_EQ(ztssl_base64_decode(reinterpret_cast<const unsigned char *>(k64), std::strlen(k64), wrapped, &wl), 0);
        EXPECT_EQ(ztssl_base64_decode(reinterpret_cast<const unsigned char *>(d64), std::strlen(d64), data, &dl), 0);
        mbedtls_rsa_context *rsa = mbedtls_pk_rsa(key_);
        // PKCS#1 v2.1 padding with SHA-1 has to match what the module encrypted with. A key
        // context otherwise defaults to v1.5, and the OAEP decryption would fail.
        mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA1);
        mbedtls_entropy_context ent;
        mbedtls_ctr_drbg_context drbg;
        mbedtls_entropy_init(&ent);
        mbedtls_ctr_drbg_init(&drbg);
        // The private-key operation needs random numbers for blinding, hence the generator in a
        // test that only decrypts.
        mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &ent, nullptr, 0);
        int rc = mbedtls_rsa_rsaes_oaep_decrypt(rsa, mbedtls_ctr_drbg_random, &drbg, MBEDTLS_RSA_PRIVATE, nullptr, 0,
                                                &sl, wrapped, secret, sizeof secret);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&ent);
        EXPECT_EQ(rc, 0);
        // The unwrapped secret is a 16-byte AES key followed by a 16-byte IV, compared below with
        // the pair the module reports.
        EXPECT_EQ(sl, 32u);
        uint8_t key[16], iv[16];
        zdpd_get_aes(key, iv);
        EXPECT_EQ(std::memcmp(secret, key, 16), 0);
        EXPECT_EQ(std::memcmp(secret + 16, iv, 16), 0);
        // Returns the plaintext length with the padding removed; zero or less becomes a null
        // result.
        int pl = ztssl_aes_cbc_pkcs7_decrypt(secret, 16, secret + 16, data, dl, plain);
        EXPECT_GT(pl, 0);
        return JsoPtr(pl > 0 ? jso_from_string_len(reinterpret_cast<char *>(plain), static_cast<size_t>(pl))
                             : nullptr);
    }

    mbedtls_pk_context key_{};
    std::string pem_;
    uint16_t port_ = 0;
    int sock_ = -1;
};

std::string str(json_object *o, const char *k)
{
    // A missing member reads as "(none)", so it cannot pass for one that is present but empty,
    // such as an unbound owner.
    const char *s = jso_obj_get_string_origin(o, k);
    return s ? s : "(none)";
}

} // namespace

TEST_F(ZdpdTest, ReplyCarriesIdentityAndAnEncryptedBlock)
{
    send(request(discovery_json()));
    // Waits the full 1.5 seconds, so a duplicate answer would be counted too.
    auto got = replies(1500);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][6], 0x22);
    EXPECT_EQ(got[0][7], 1);
    // The low byte of the serial, 7 by default in request(), comes back unchanged.
    EXPECT_EQ(got[0][11], 7);
    JsoPtr ans = result_of(got[0]);
    ASSERT_TRUE(ans);
    int64_t code = -1;
    ASSERT_EQ(jso_obj_get_int(ans.get(), "error_code", &code), 0);
    EXPECT_EQ(code, 0);
    json_object *r = jso_get(ans.get(), "result");
    ZtManageInfo z{};
    ASSERT_NE(ds_read(ZT_MANAGE_INFO_PATH, &z, sizeof z), 0);
    uint8_t d[16];
    // The open part of the reply carries only the MD5 of the device id; the id itself is expected
    // inside the encrypted block. strnlen covers an id that fills its array without a closing
    // zero.
    ASSERT_EQ(facinfo_md5(d, z.dev_id, strnlen(z.dev_id, sizeof z.dev_id)), 0);
    char hex[33];
    // Each step writes two digits and a zero that the next step overwrites, so 16 bytes need 32 +
    // 1 characters.
    for (int i = 0; i < 16; i++)
        std::snprintf(hex + 2 * i, 3, "%02X", d[i]);
    EXPECT_EQ(str(r, "device_id"), hex);
    EXPECT_EQ(str(r, "ip"), "127.0.0.1");
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02X-%02X-%02X-%02X-%02X-%02X", z.mac[0], z.mac[1], z.mac[2], z.mac[3], z.mac[4],
                  z.mac[5]);
    EXPECT_EQ(str(r, "mac"), mac);
    int64_t pv = 0;
    EXPECT_EQ(jso_obj_get_int(r, "protocol_version", &pv), 0);
    EXPECT_EQ(pv, 1);
    EXPECT_STREQ(jso_to_string_origin(jso_get(r, "encrypt_type")), R"(["3"])");
    JsoPtr info = open_info(r);
    ASSERT_TRUE(info);
    EXPECT_EQ(str(info.get(), "device_id"), std::string(z.dev_id));
    // Follows from phy.ether = 1 in SetUp.
    EXPECT_EQ(str(info.get(), "connect_type"), "wired");
    EXPECT_EQ(str(info.get(), "owner"), "");
    int64_t port = 0;
    EXPECT_EQ(jso_obj_get_int(info.get(), "http_port", &port), 0);
    EXPECT_EQ(port, 443);
}

TEST_F(ZdpdTest, OwnerFromBindThenExtraBind)
{
    const struct {
        const char *user;
        // A nonzero flag voids the bound user name, and the extra bind is then looked at: alice
        // with reset 1 and extra bob gives bob, without bob no owner.
        uint32_t reset;
        const char *extra;
        const char *owner;   // the name whose MD5 is expected, "" none
    } cases[] = {
        {"", 0, "", ""},
        {"alice", 0, "", "alice"},
        {"alice", 1, "", ""},
        {"alice", 1, "bob", "bob"},
        {"", 0, "bob", "bob"},
    };
    for (auto &c : cases) {
        CloudBind b{};
        std::snprintf(b.username, sizeof b.username, "%s", c.user);
        b.reset_flag = c.reset;
        ASSERT_NE(ds_write(CLOUD_BIND_PATH, &b, sizeof b), 0);
        CloudExtraBind e{};
        std::snprintf(e.username, sizeof e.username, "%s", c.extra);
        ASSERT_NE(ds_write(CLOUD_EXTRA_BIND_PATH, &e, sizeof e), 0);
        std::string text = discovery_json();
        char out[ZDP_TEXT_MAX + 1];
        // Calls the builder directly, so the owner rule is tested without sockets or delays.
        ASSERT_EQ(zdpd_build_discovery_app_packet(text.data(), text.size(), 0x7F000001, out, sizeof out), 0);
        JsoPtr ans(jso_from_string(out));
        JsoPtr info = open_info(jso_get(ans.get(), "result"));
        ASSERT_TRUE(info);
        std::string want;
        // An unbound device must report an empty owner, not the MD5 of an empty string.
        if (*c.owner) {
            uint8_t d[16];
            facinfo_md5(d, c.owner, std::strlen(c.owner));
            char hex[33];
            for (int i = 0; i < 16; i++)
                std::snprintf(hex + 2 * i, 3, "%02X", d[i]);
            want = hex;
        }
        EXPECT_EQ(str(info.get(), "owner"), want) << c.user << "/" << c.reset << "/" << c.extra;
    }
}

TEST_F(ZdpdTest, RefusedRequestsGetNoReply)
{
    const struct {
        const char *name;
        std::string json;
    } cases[] = {
        {"no params", R"({"method":"discovery"})"},
        {"no rsa_key", R"({"method":"discovery","params":{}})"},
        {"bad key", R"({"params":{"rsa_key":"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"}})"},
        {"not JSON", "discovery"},
    };
    for (auto &c : cases) {
        // The no-delay bit makes any answer come at once, so 300 ms of silence is enough to show a
        // refusal.
        send(request(c.json, ext(1, 0x40)));
        EXPECT_TRUE(replies(300).empty()) << c.name;
    }
    // No link: no address to give.
    set_wan(0, 0);
    PhyStatus phy{};
    ASSERT_NE(ds_write(PHY_STATUS_PATH, &phy, sizeof phy), 0);
    send(request(discovery_json(), ext(1, 0x40)));
    EXPECT_TRUE(replies(300).empty());
    EXPECT_GE(count_logs("but DHCP is LINK_UP"), 1);
}

TEST_F(ZdpdTest, DatagramWithoutZeroByte)
{
    // Through the socket: a full 4096-byte datagram and a 4095-byte one
    // whose header announces exactly what came, neither holding a zero.
    Bytes big = request(std::string(4096 - 17, 'A'));
    big.pop_back();
    big.push_back('A');
    ASSERT_EQ(big.size(), 4096u);
    send(big);
    Bytes one_less = request(std::string(4095 - 17, 'A'));
    one_less.back() = 'A';
    send(one_less);
    EXPECT_TRUE(replies(400).empty());
    // Directly: the handler never reads past what it is given.
    std::vector<uint8_t> heap(one_less.begin(), one_less.end());
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    zdpd_handle_datagram(sock_, heap.data(), heap.size(), &peer, sizeof peer);
    // The listener still answers.
    send(request(discovery_json(), ext(1, 0x40)));
    EXPECT_EQ(replies(1500).size(), 1u);
}

TEST_F(ZdpdTest, DelayedAnswersOnePerPeerAndStopDropsThem)
{
    zdpd_set_clock(fake_now);
    // From here module time moves only when the test moves it, so delays and windows cannot run
    // out on a slow machine.
    g_fake_us = 1000000;
    zdpd_get_local_ip();   // unchanged address: no new window
    set_wan(0x7F000002, 1);
    zdpd_get_local_ip();   // a new address opens the window
    EXPECT_EQ(zdpd_ignoring_ext(), 1);
    // After the address change extensions are ignored for a while; 61 seconds is enough for that
    // window to be over.
    g_fake_us += 61ull * 1000000;
    // The window's end is seen at the next request; the filter then counts.
    send(request(discovery_json(), ext(1, 0, {127, 0, 0, 2})));
    EXPECT_TRUE(replies(400).empty());
    EXPECT_EQ(zdpd_ignoring_ext(), 0);
    EXPECT_GE(count_logs("[ZDPD]response suppression"), 1);
    // Two requests from one peer within the delay: one queued.
    send(request(discovery_json(), ext(50, 0), 1));
    send(request(discovery_json(), ext(50, 0), 2));
    // Waits up to a second for the log line that shows the second request was seen and turned
    // down. Counting earlier could find one entry simply because the second had not arrived.
    for (int i = 0; i < 100 && count_logs("already add ip(127.0.0.1)") == 0; i++)
        usleep(10000);
    EXPECT_EQ(zdpd_delayed_count(), 1);
    // Six seconds, more than the 5000 ms delay.
    g_fake_us += 6ull * 1000000;
    // Wake the listener so it sees the clock moved.
    send(Bytes{0});
    auto got = replies(1000);
    ASSERT_EQ(got.size(), 1u);
    // Serial 1 shows that the first request keeps its place in the queue and the later one is
    // dropped.
    EXPECT_EQ(got[0][11], 1);
    EXPECT_EQ(zdpd_delayed_count(), 0);
    // Queued, then the module stops: the answer is dropped, no more queue.
    send(request(discovery_json(), ext(50, 0), 3));
    for (int i = 0; i < 100 && zdpd_delayed_count() == 0; i++)
        usleep(10000);
    ASSERT_EQ(zdpd_delayed_count(), 1);
    ASSERT_EQ(zdpd_stop(), 0);
    EXPECT_EQ(zdpd_delayed_count(), 0);
    // Moves past the dropped answer's due time, so it would show up below if the stop had left it
    // queued.
    g_fake_us += 6ull * 1000000;
    send(request(discovery_json(), ext(50, 0), 4));
    EXPECT_TRUE(replies(400).empty());
    EXPECT_EQ(zdpd_delayed_count(), 0);
}

TEST_F(ZdpdTest, CloudNoticeRereadsTheAddress)
{
    uint8_t m[CLOUD_CLIENT_OUT_LEN] = {};
    // A message shorter than the full record length is rejected.
    EXPECT_EQ(zdpd_cloud_msg_handler(CLOUD_CLIENT_OUT_MSG, m, 12), -1);
    zdpd_set_clock(fake_now);
    g_fake_us = 500ull * 1000000;
    set_wan(0x7F000002, 1);
    zdpd_get_local_ip();
    g_fake_us += 61ull * 1000000;
    // One byte is too short to be a request, but it wakes the listener, which then sees that the
    // window has ended.
    send(Bytes{0});
    for (int i = 0; i < 100 && zdpd_ignoring_ext(); i++)
        usleep(10000);
    ASSERT_EQ(zdpd_ignoring_ext(), 0);
    set_wan(0x7F000003, 1);
    m[0] = 1;   // another kind: nothing re-read
    EXPECT_EQ(zdpd_cloud_msg_handler(CLOUD_CLIENT_OUT_MSG, m, sizeof m), 0);
    // The stored address has already changed, yet the window stays shut because this kind of
    // message does not re-read it.
    EXPECT_EQ(zdpd_ignoring_ext(), 0);
    m[0] = CLOUD_OUT_KIND_BIND_STATUS;
    EXPECT_EQ(zdpd_cloud_msg_handler(CLOUD_CLIENT_OUT_MSG, m, sizeof m), 0);
    // The window serves as the sign that the bind-status notice made the module read the new
    // address.
    EXPECT_EQ(zdpd_ignoring_ext(), 1);
}

// Checks no single reply, since timing decides which requests get one. It is there to overlap
// serving, address changes and restarts, and ends by checking that the queue is empty.
TEST_F(ZdpdTest, RequestsDuringAddressChangesAndStops)
{
    std::atomic<bool> done{false};
    std::string json = discovery_json();
    std::thread client([&] {
        // The thread has its own socket, so its traffic stays apart from the fixture's.
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        uint32_t serial = 0;
        while (!done) {
            // Every third request asks for an immediate answer and the others for one after 100
            // ms, so both the direct and the queued path run during the changes.
            Bytes b = request(json, ext(1, (serial % 3 == 0) ? 0x40 : 0), serial);
            serial++;
            sendto(s, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
            char sink[4096];
            // Empties the socket without blocking, so unread replies do not pile up and the loop
            // keeps its pace.
            while (recv(s, sink, sizeof sink, MSG_DONTWAIT) > 0) {
            }
            usleep(2000);
        }
        close(s);
    });
    for (int i = 0; i < 60; i++) {
        set_wan(0x7F000001 + static_cast<uint32_t>(i % 2), 1);
        zdpd_get_local_ip();
        // Holds for i = 5, 15 and so on to 55, six restarts in 60 rounds.
        if (i % 10 == 5) {
            zdpd_stop();
            zdpd_start();
        }
        usleep(5000);
    }
    // Must come before join(), since the client loops until it sees the flag.
    done = true;
    client.join();
    zdpd_stop();
    EXPECT_EQ(zdpd_delayed_count(), 0);
}

namespace {

// A PEM public key of modulus n (`bits` bits, random, odd) and exponent e:
// any such pair is a key the answer could be encrypted under.
std::string public_key_pem(int bits, const std::string &e_hex)
{
    std::vector<unsigned char> n(static_cast<size_t>(bits / 8));
    ztssl_random(n.data(), n.size());
    // Setting the top bit makes the modulus exactly `bits` long, which the size limits under test
    // depend on. `bits` should be a multiple of 8.
    n[0] |= 0x80;
    n.back() |= 1;
    mbedtls_mpi N, E;
    mbedtls_mpi_init(&N);
    mbedtls_mpi_init(&E);
    mbedtls_mpi_read_binary(&N, n.data(), n.size());
    mbedtls_mpi_read_string(&E, 16, e_hex.c_str());
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
    // Only the modulus and the exponent are given. There is no private part, so these keys can
    // encrypt an answer but the test cannot open it.
    mbedtls_rsa_import(mbedtls_pk_rsa(pk), &N, nullptr, nullptr, nullptr, &E);
    mbedtls_rsa_complete(mbedtls_pk_rsa(pk));
    std::vector<unsigned char> pem(8192);
    int rc = mbedtls_pk_write_pubkey_pem(&pk, pem.data(), pem.size());
    mbedtls_pk_free(&pk);
    mbedtls_mpi_free(&N);
    mbedtls_mpi_free(&E);
    // An empty string reports that the key could not be written.
    return rc == 0 ? std::string(reinterpret_cast<char *>(pem.data())) : std::string();
}

// The same request as discovery_json(), but with a key chosen by the caller.
std::string with_key(const std::string &pem)
{
    JsoPtr o(jso_new_obj());
    json_object *params = jso_new_obj();
    jso_add_string(params, "rsa_key", pem.c_str());
    jso_add_obj(o.get(), "params", params);
    jso_add_string(o.get(), "method", "discovery");
    return jso_to_string_origin(o.get());
}

} // namespace

TEST_F(ZdpdTest, CostlyKeysAreRefusedBeforeAnyRsaWorkAndKeyedAnswersHaveARate)
{
    zdpd_set_clock(fake_now);
    g_fake_us = 5000000;
    // An exponent of about n/2 for 8192 bits: 4096 hex digits less one.
    const std::string near_half = "7" + std::string(2046, 'F');
    const struct {
        const char *what;
        int bits;
        std::string e;
        // The expected return value. The cases set the edges: 2048 bits pass and 2056 do not, and
        // an exponent of 2^32 - 1 passes while 2^32 + 1 does not.
        int result;
    } cases[] = {
        {"8192 bits, exponent near n/2", 8192, near_half, ZDP_REFUSED},
        {"4096 bits", 4096, "10001", ZDP_REFUSED},
        {"2056 bits", 2056, "10001", ZDP_REFUSED},
        {"2048 bits, exponent 2^32 + 1", 2048, "100000001", ZDP_REFUSED},
        {"2048 bits, exponent 2^64 - 1", 2048, "FFFFFFFFFFFFFFFF", ZDP_REFUSED},
        {"2048 bits, exponent 2^32 - 1", 2048, "FFFFFFFF", 0},
        {"2048 bits", 2048, "10001", 0},
        {"1024 bits", 1024, "3", 0},
    };
    for (const auto &c : cases) {
        std::string text = with_key(public_key_pem(c.bits, c.e));
        char out[ZDP_TEXT_MAX + 1];
        // Measured in real time, since the module's own clock is the fake one and stands still
        // during the call.
        uint64_t t0 = orva_get_us();
        EXPECT_EQ(zdpd_build_discovery_app_packet(text.data(), text.size(), 0x7F000001, out, sizeof out), c.result)
            << c.what;
        if (c.result != 0) {
            EXPECT_LT(orva_get_us() - t0, 50000u) << c.what << ": refused without the RSA operation";
        }
        // Gives the rate allowance a second to refill, so the accepted keys below are not refused
        // for the rate instead.
        g_fake_us += 1000000;
    }
    // Over the datagram path the oversized key gets no answer.
    send(request(with_key(public_key_pem(8192, near_half)), ext(1, 0x40)));
    EXPECT_TRUE(replies(300).empty());
    // All askers together: a burst, then a few a second.
    g_fake_us += 10000000;
    std::string text = discovery_json();
    char out[ZDP_TEXT_MAX + 1];
    int answered = 0;
    // Asks for three times the burst with the clock standing still, so nothing refills and exactly
    // the burst can be answered.
    for (int i = 0; i < 3 * ZDP_KEYED_BURST; i++)
        answered += zdpd_build_discovery_app_packet(text.data(), text.size(), 0x7F000001, out, sizeof out) == 0;
    EXPECT_EQ(answered, ZDP_KEYED_BURST);
    // The time in which one more answer is earned: the next call succeeds and the one after it is
    // refused again.
    g_fake_us += 1000000 / ZDP_KEYED_PER_SECOND;
    EXPECT_EQ(zdpd_build_discovery_app_packet(text.data(), text.size(), 0x7F000001, out, sizeof out), 0);
    EXPECT_EQ(zdpd_build_discovery_app_packet(text.data(), text.size(), 0x7F000001, out, sizeof out), ZDP_REFUSED);
    // The refusals went to the log once per ration, not once each.
    EXPECT_LE(count_logs("discovery request refused"), 3);
    EXPECT_GE(count_logs("discovery request refused"), 1);
}
