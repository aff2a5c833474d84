// A fresh data store per test: its own root (so its own IPC keys and bus),
// an empty registry and a fresh event loop.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/datastore/ds.h"
#include "platform/inet.h"

class DsTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the loop until `done()` or `ms` milliseconds pass.
    template <typename F> bool run_until(F done, int ms = 3000);
    // Runs the loop for about `ms` milliseconds.
    void run_for(int ms);

    std::string root_;

public:
    // Log lines seen since SetUp (every level).
    static std::vector<std::string> logs;
    static int count_logs(const std::string &needle);
};

uint64_t now_ms();

// Parses and handles one JSON request text with the given rights (and user
// index) and returns the answer as text ("(bad request text)" when it does
// not parse, "(null)" without an answer).
std::string ds_run_text(uint16_t rights, const std::string &text, uint16_t user_index = 0);

template <typename F> bool DsTest::run_until(F done, int ms)
{
    uint64_t end = now_ms() + static_cast<uint64_t>(ms);
    while (!done()) {
        if (now_ms() >= end)
            return false;
        inet_run_once(10);
    }
    return true;
}
