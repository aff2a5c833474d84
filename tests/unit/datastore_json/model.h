// The small camera model these tests run requests against, and a fixture
// that builds it in a fresh store with its modules started.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/datastore/ds_request.h"
#include "ds_fixture.h"

// Packed layout of "/tcam/basic" (guest, admin and root may access it).
struct TcamBasic {
    uint8_t level;        // uint8
    uint8_t pad0;
    uint16_t port;        // uint16
    uint32_t count;       // uint32
    int8_t offs;          // int8
    uint8_t pad1;
    int16_t temp;         // int16
    int32_t lat;          // int32
    uint8_t addr[4];      // ip
    uint8_t mac[6];       // mac
    uint8_t pad2[2];
    uint32_t mode;        // enum auto/day/night
    uint32_t enabled;     // switch
    int32_t list[4];      // array of up to 4 int32
    char name[16];        // string of 15
    char pwd[16];         // password of 15
    uint8_t pad3[4];
    double ratio;         // double
    uint8_t key[4];       // hexStream of 4 bytes
    char tags[3][8];      // array of up to 3 strings of 7
};
static_assert(sizeof(TcamBasic) == 128, "layout of the test section");

class DsJson : public DsTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs one request text with the given rights; the compact answer.
    std::string run(uint16_t rights, const std::string &text);
    // The error code of one request.
    int code(uint16_t rights, const std::string &text);
    // The whole blob as bytes.
    std::vector<uint8_t> blob() const;
    // Blob ids carried by the change notices seen since SetUp (or the last clear).
    std::vector<std::vector<uint8_t>> notices();
    std::string root_path(const std::string &abs) const { return root_ + abs; }
    void write_file(const std::string &abs, const std::string &text) const;
};

// Counters of the test hooks and actions.
struct HookLog {
    int ping = 0, info = 0, keys = 0, login = 0, guarded = 0;
    int sink_set = 0, plan_pre_set = 0, plan_pre_del = 0, plan_del = 0, live_get = 0, check = 0;
    int check_result = 0;
    std::string refuse_plan;   // pre_set_json of "plan" refuses this section name
    std::vector<std::string> trail;
};
extern HookLog g_hooks;

// Blob id of a path.
std::vector<uint8_t> blob_id(const char *path);
