// The alarm modules in a fresh store: the product's root file system and
// models, the alarm modules registered, initialised and started, and a bus
// listener that records every alarm output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ds_fixture.h"

class AlarmTest : public DsTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A request with root rights (or `rights`); its error code.
    int request(const std::string &text, uint16_t rights = 7);
    std::string answer(const std::string &text) { return ds_run_text(7, text); }
    // Lets pending messages and change notices arrive.
    void settle() { run_for(80); }

public:
    struct Seen {
        uint32_t id;
        std::vector<uint8_t> data;
        uint32_t word(size_t i) const;
        std::string text() const { return std::string(data.begin(), data.end()); }
    };
    static std::vector<Seen> seen;
    // The {code, state} pairs (or {chn, code, state} of 0x34) seen on `id`.
    static std::vector<std::vector<uint32_t>> states(uint32_t id);
    static int count(uint32_t id);
    static void clear() { seen.clear(); }
};

// A 3472-byte intrusion result (or 1744-byte line-crossing one) in which
// block `block` fired for the region id `region`.
std::vector<uint8_t> detector_event(uint32_t blocks, int block, uint8_t region);

// The rest rule's clock in the tests: seconds the test sets.
extern uint32_t g_test_now;
