// The shared models in a fresh store: the product's root file system copied
// into the test's root, every model registered and built, the defaults
// loaded, every module initialised and running, change notices delivered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/datastore/ds_request.h"
#include "core/models/models.h"
#include "ds_fixture.h"

class ModelsTest : public DsTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Set false before SetUp to build the model without its defaults.
    bool load_defaults_ = true;
    // Models of other libraries a test needs, registered with the shared ones.
    virtual void register_extra() {}

    // One request with the caller's rights and account number: the answer
    // text, or its error code.
    std::string run(uint16_t rights, const std::string &text, uint16_t user_index = 0);
    int code(uint16_t rights, const std::string &text, uint16_t user_index = 0);
    // The stored bytes of a section (empty when it cannot be read).
    std::vector<uint8_t> raw(const char *path, uint32_t size);
    // Lets change notices reach the modules' reloads.
    void settle() { run_for(40); }
    void write_file(const std::string &abs, const std::string &text) const;
    std::string read_text(const std::string &abs) const;
};
