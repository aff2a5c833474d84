// The DHCP client's state machine on a veth "br-wan" in a network
// namespace of this test process's own (with the opt-in), fed with server
// replies directly: selecting, requesting, the lease times, the DNS mode and
// the checks that drop foreign replies. The status messages are read back
// from the bus.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "app/models.h"
#include "core/datastore/ds_config.h"
#include "core/flash/flash.h"
#include "core/models/models.h"
#include "core/models/models_internal.h"
#include "ds_fixture.h"
#include "network/dhcp_packet.h"
#include "network/dhcpc.h"
#include "network/network_models.h"
#include "network/nifc.h"
#include "platform/bytes.h"
#include "platform/msg.h"
#include "platform/netsafe.h"

namespace {

// Walks the DHCP client through its states by handing it built server replies and checking the
// state, lease times and status messages that follow. The fixture starts the client on br-wan,
// waits in the loop until it is selecting, and then passes an OFFER and an ACK or NAK straight to
// the message handler. Replies must carry the client's current transaction id and the interface's
// MAC, or they are dropped. Status messages arrive through the bus and gather in this vector, so a
// test runs the loop before reading it.
std::vector<DhcpcCtrlMsg> g_status;

int on_status(uint32_t, const void *data, uint32_t len)
{
    DhcpcCtrlMsg m{};
    if (dhcpc_msg_decode(data, len, &m) == 0)
        g_status.push_back(m);
    return 0;
}

bool own_namespace()
{
    // -1 means not tried yet, then 0 or 1 holds the result for the rest of the process. A second
    // unshare would move the process into a fresh namespace without the br-wan link.
    static int done = -1;
    if (done < 0) {
        // The commands run in a child, which inherits the new namespace. Both ends are brought up
        // because a veth has no carrier while its peer is down.
        done = unshare(CLONE_NEWNET) == 0 && std::system("ip link add br-wan type veth peer name peer0 && ip link set peer0 up && ip link set br-wan up") == 0;
        setenv("ORVA_NETNS", "1", 1);
        // Comes after setenv so that the opt-in is read again with the new value.
        orva_netns_reset();
    }
    return done == 1;
}

class Dhcpc : public DsTest {
protected:
    // Read by SetUp while it writes the configuration, so a derived fixture has to set it before
    // calling the base SetUp.
    bool manual_dns_ = false;
    uint8_t mac_[6] = {};

    void SetUp() override
    {
        // The skip returns from SetUp at once, before any client is set up, and gtest does not run
        // the test body.
        if (!own_namespace())
            GTEST_SKIP() << "no network namespace of our own";
        DsTest::SetUp();
        namespace fs = std::filesystem;
        fs::copy(ORVA_TEST_SOURCE_DIR "/rootfs", root_,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        flash_size_cache_reset();
        orva_models_register();
        models_register_module("dhcpc", &dhcpc_main);
        ASSERT_EQ(ds_modeling(), 0);
        ds_load_default_config();
        ProtocolDhcp d{};
        ds_read(PROTOCOL_DHCP_PATH, &d, sizeof d);
        // 0 is the manual DNS mode, 1 takes the servers from the lease. It is written before
        // ds_init_module(), so the mode is in place when the modules are initialised.
        d.dns_mode = manual_dns_ ? 0 : 1;
        ds_write(PROTOCOL_DHCP_PATH, &d, sizeof d);
        ds_init_module();
        // The MAC is read from the real interface because reply() must address this client; veth
        // addresses are not known in advance.
        ASSERT_EQ(dhcp_read_interface("br-wan", nullptr, mac_), 0);
        g_status.clear();
        msg_attach_handler(MSG_DHCPC_STATUS, on_status);
    }
    void TearDown() override
    {
        msg_detach_handler(MSG_DHCPC_STATUS, on_status);
        flash_size_cache_reset();
        DsTest::TearDown();
    }

    void start(uint32_t id)
    {
        DhcpcCtrlMsg m{};
        // The id comes back in the status message that reports the lease, which is how the tests
        // match it to this start.
        m.call_bk_id = id;
        m.ctrl = 1;
        uint8_t b[DHCPC_CTRL_MSG_LEN];
        dhcpc_msg_encode(&m, b);
        ASSERT_EQ(dhcpc_ctrl_callback(MSG_DHCPC_CTRL, b, sizeof b), 0);
    }

    // Builds a complete server reply that the client should accept; tests then spoil one thing at
    // a time. The xid is given in host order and written big-endian, while inet_addr() already
    // yields network order and is copied as it is.
    std::vector<uint8_t> reply(int type, uint32_t xid, bool lease = true)
    {
        std::vector<uint8_t> m(DHCP_MSG_SIZE);
        dhcp_init_header(m.data(), type);
        put_be32(m.data() + DHCP_F_XID, xid);
        std::memcpy(m.data() + DHCP_F_CHADDR, mac_, 6);
        uint32_t yi = inet_addr("10.77.0.50");
        std::memcpy(m.data() + DHCP_F_YIADDR, &yi, 4);
        uint8_t *o = m.data() + DHCP_OPT_OFF;
        dhcp_add_simple_option(o, DHCP_SERVER_ID, inet_addr("10.77.0.1"));
        dhcp_add_simple_option(o, DHCP_SUBNET, inet_addr("255.255.255.0"));
        dhcp_add_simple_option(o, DHCP_ROUTER, inet_addr("10.77.0.1"));
        // Code, length 8, then two addresses of four bytes each: the primary and the secondary DNS
        // server.
        const uint8_t dns[] = {DHCP_DNS_SERVER, 8, 10, 77, 0, 1, 9, 9, 9, 9};
        dhcp_add_option_string(o, dns);
        if (lease)
            dhcp_add_simple_option(o, DHCP_LEASE_TIME, htonl(20));
        return m;
    }

    // Start, first DISCOVER, OFFER: the client waits for the ACK.
    void to_requesting()
    {
        start(77);
        ASSERT_TRUE(run_until([] { return dhcpc_state() == DHCPC_SELECTING; }, 2500));
        // The transaction id is fetched once the client is selecting, so the offer matches the
        // DISCOVER it has just sent.
        auto offer = reply(DHCPOFFER, dhcpc_xid());
        dhcpc_handle_message(offer.data());
        ASSERT_EQ(dhcpc_state(), DHCPC_REQUESTING);
    }
};

TEST_F(Dhcpc, StartWithoutAddressDiscoversAndSaysSo)
{
    start(77);
    ASSERT_TRUE(run_until([] { return !g_status.empty(); }, 1000));
    EXPECT_EQ(g_status[0].status, 4u);
    // Not the 77 given to start(): this early message, with status 4, does not carry the caller's
    // id.
    EXPECT_EQ(g_status[0].call_bk_id, 0u);
    EXPECT_TRUE(run_until([] { return dhcpc_state() == DHCPC_SELECTING; }, 2500));
}

TEST_F(Dhcpc, RepliesForOthersAreDropped)
{
    start(77);
    ASSERT_TRUE(run_until([] { return dhcpc_state() == DHCPC_SELECTING; }, 2500));
    auto other_xid = reply(DHCPOFFER, dhcpc_xid() + 1);
    dhcpc_handle_message(other_xid.data());
    EXPECT_EQ(dhcpc_state(), DHCPC_SELECTING);
    auto other_mac = reply(DHCPOFFER, dhcpc_xid());
    // Flips one bit of the first MAC byte, so everything except the hardware address still
    // matches.
    other_mac[DHCP_F_CHADDR] ^= 0x80;
    dhcpc_handle_message(other_mac.data());
    EXPECT_EQ(dhcpc_state(), DHCPC_SELECTING);
    auto ack = reply(DHCPACK, dhcpc_xid());   // an ACK while selecting
    dhcpc_handle_message(ack.data());
    EXPECT_EQ(dhcpc_state(), DHCPC_SELECTING);
    auto no_type = reply(DHCPOFFER, dhcpc_xid());
    // Wipes the options and puts the end mark first, which leaves a reply without a message type
    // but with valid id and MAC.
    std::memset(no_type.data() + DHCP_OPT_OFF, 0, DHCP_OPT_LEN);
    no_type[DHCP_OPT_OFF] = DHCP_END;
    dhcpc_handle_message(no_type.data());
    EXPECT_EQ(dhcpc_state(), DHCPC_SELECTING);
}

TEST_F(Dhcpc, AckGivesTheLeaseAndItsTimes)
{
    to_requesting();
    g_status.clear();
    auto ack = reply(DHCPACK, dhcpc_xid());
    dhcpc_handle_message(ack.data());
    EXPECT_EQ(dhcpc_state(), DHCPC_BOUND);
    int64_t t1, t2;
    dhcpc_lease_times(&t1, &t2);
    // The lease in the reply is 20 seconds: renewal at half, 20 / 2 = 10, rebinding at seven
    // eighths, 20 * 7 / 8 = 17.5, cut to 17.
    EXPECT_EQ(t1, 10);
    EXPECT_EQ(t2, 17);
    ASSERT_TRUE(run_until([] { return !g_status.empty(); }, 1000));
    const DhcpcCtrlMsg &m = g_status.back();
    EXPECT_EQ(m.call_bk_id, 77u);
    EXPECT_EQ(m.status, 1u);
    EXPECT_EQ(m.code, 0u);
    EXPECT_EQ(m.ipaddr, inet_addr("10.77.0.50"));
    EXPECT_EQ(m.netmask, inet_addr("255.255.255.0"));
    EXPECT_EQ(m.gateway, inet_addr("10.77.0.1"));
    EXPECT_EQ(m.pri_dns, inet_addr("10.77.0.1"));
    EXPECT_EQ(m.snd_dns, inet_addr("9.9.9.9"));
    EXPECT_EQ(m.mtu, 1500u);
}

TEST_F(Dhcpc, AckWithoutLeaseTimeMeansAnHour)
{
    to_requesting();
    auto ack = reply(DHCPACK, dhcpc_xid(), false);
    dhcpc_handle_message(ack.data());
    int64_t t1, t2;
    dhcpc_lease_times(&t1, &t2);
    // Without the option 3600 is assumed: 3600 / 2 = 1800 and 3600 * 7 / 8 = 3150.
    EXPECT_EQ(t1, 1800);
    EXPECT_EQ(t2, 3150);
}

TEST_F(Dhcpc, NakWhileRequestingStartsOverAndReportsNoAnswerOnce)
{
    to_requesting();
    g_status.clear();
    auto nak = reply(DHCPNAK, dhcpc_xid());
    dhcpc_handle_message(nak.data());
    EXPECT_EQ(dhcpc_state(), DHCPC_INIT_SELECTING);
    ASSERT_TRUE(run_until([] { return !g_status.empty(); }, 1000));
    EXPECT_EQ(g_status[0].status, 1u);
    // Status 1 is also what a successful lease reports, so the code tells them apart: 0 with an
    // address, 13 here.
    EXPECT_EQ(g_status[0].code, 13u);
}

class DhcpcManualDns : public Dhcpc {
protected:
    void SetUp() override
    {
        // Must come before the base SetUp, which writes the DNS mode to the configuration.
        manual_dns_ = true;
        Dhcpc::SetUp();
    }
};

TEST_F(DhcpcManualDns, StatusCarriesNoDns)
{
    if (IsSkipped())
        return;
    to_requesting();
    g_status.clear();
    auto ack = reply(DHCPACK, dhcpc_xid());
    dhcpc_handle_message(ack.data());
    ASSERT_TRUE(run_until([] { return !g_status.empty(); }, 1000));
    EXPECT_EQ(g_status.back().ipaddr, inet_addr("10.77.0.50"));
    // The ACK does contain both DNS servers, as in the other tests. In manual mode they are left
    // at zero while the address is still passed on.
    EXPECT_EQ(g_status.back().pri_dns, 0u);
    EXPECT_EQ(g_status.back().snd_dns, 0u);
}

} // namespace
