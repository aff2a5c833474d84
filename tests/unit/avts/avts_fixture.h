// The models and the media modules in a fresh store over the simulated
// media interface: avts initialised (pipeline loaded) and, unless told
// otherwise, started; stopped again at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/datastore/ds_request.h"
#include "ds_fixture.h"

class AvtsTest : public DsTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Set before SetUp: run this on the store before avts starts.
    std::function<void()> before_start_;

    int start_avts();
    int code(uint16_t rights, const std::string &text);
    void settle(int ms = 60) { run_for(ms); }

    ds_module_ctrl *avts_ = nullptr;

public:
    // Every AUDIO_SET_MUTE value seen since SetUp.
    static std::vector<uint32_t> mutes;
};
