// Shared pieces of the transmit-layer tests: a temporary root, a log
// collector, a scripted source (the layer's ops table over a list of units
// whose validity a test controls), packing callbacks that cut every unit
// into a chosen number of packets, and clients that record what they were
// sent and can be told to fail.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "streaming/trans/trans.h"
#include "streaming/trans/trans_internal.h"

// What the packing callbacks hand to the send callback as the packet.
struct FakePacket {
    uint32_t serial;    // of the unit
    uint32_t index;     // packet number within the unit
};

// One unit of the scripted source.
struct FakeUnit {
    uint32_t serial;
    bool key;
    bool valid = true;
    std::vector<uint8_t> bytes;   // unit header + payload (serial first)
};

struct FakeSource {
    std::deque<FakeUnit> units;
    size_t next = 0;              // next unit get_next_unit hands out
    int idle_result = -3;         // returned when no unit is left
    int hold_calls = 0, release_calls = 0, hold_result = 0;
    int idr_calls = 0, pause_calls = 0, start_play_calls = 0, start_download_calls = 0;
    int attach_calls = 0, detach_calls = 0, detach_download_calls = 0, get_calls = 0, detach_cursor_calls = 0;
    StgPlayRequest last_req{};
    int attach_handle = 7;

    uint32_t add(bool key);
    FakeUnit *find(uint32_t serial);
};

struct Sent {
    uint32_t serial;
    uint32_t index;
    uint32_t last;
};

// A client: its descriptor and what it got.
struct FakeClient {
    trans_endpoint_desc desc{};
    std::vector<Sent> sent;
    bool fail = false;
    int fail_from_index = -1;   // >= 0: sends of packets from this index of a unit on fail
    int eos = 0;
    int discontinuities = 0;
    int resyncs = 0;
    bool detach_in_send = false;
    FakeClient *attach_in_send = nullptr;   // attached (once) from this client's send
    std::vector<uint32_t> units() const;   // serials of the units it completed (last packet sent)
};

extern FakeSource g_src;
extern const trans_stream_ops k_fake_live_ops;
extern const trans_stream_ops k_fake_playback_ops;
extern const trans_endpoint_ops k_client_ops;
extern uint32_t g_packets_per_unit;
extern int g_send_failed_calls;
// Every send of every client, in the order they happened.
struct SendRecord {
    const FakeClient *client;
    uint32_t serial;
    uint32_t index;
};
extern std::vector<SendRecord> g_send_order;
// The keep-packet callback (9) of fake_cbs_keeping keeps packets with an
// index below g_keep_limit and refuses the rest; g_kept_calls counts it.
extern uint32_t g_keep_limit;
extern int g_kept_calls;

// Packing callbacks over FakePacket; `cbs_full` adds the catch-up
// callbacks (2-6), the test's send-failed callback and the key test.
trans_stream_cbs fake_cbs_basic();
trans_stream_cbs fake_cbs_full(int (*send_failed)(TransStream *, TransEndpoint *));
int note_send_failed(TransStream *, TransEndpoint *);
// fake_cbs_full with callback 9.
trans_stream_cbs fake_cbs_keeping(int (*send_failed)(TransStream *, TransEndpoint *));
// The same callbacks 0 and 1 as fake_cbs_basic, but other functions.
trans_stream_cbs fake_cbs_other();

class TransTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Attaches `c` to stream `id`; returns the endpoint id.
    int attach(FakeClient &c, int id);
    void passes(int n);

    std::string root_;

public:
    static std::mutex log_lock;
    static std::vector<std::string> logs;
    static int count_logs(const std::string &needle);
};
