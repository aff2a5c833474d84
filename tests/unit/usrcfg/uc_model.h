// A small configuration model for the image tests, built in a fresh store
// whose root has a small user-configuration partition and the key file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/usrcfg/usr_cfg.h"
#include "ds_fixture.h"

// Packed layout of "/ucm/net".
struct UcNet {
    char name[32];        // string of 31
    uint16_t port;        // uint16
    uint8_t pad[2];
    uint32_t enabled;     // switch
    char secret[16];      // password of 15, left out of exports
};

// Partition 3 of the test root: two copies of 16 KiB.
constexpr uint32_t kUcPartSize = 0x8000;
constexpr uint32_t kUcCopySize = kUcPartSize / 2;
extern const char *const kUcKeyHex;

class UcTest : public DsTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // The modules of the model (ucm and ucn unless a test says otherwise).
    virtual void register_models();

    // Runs one request with root rights; its error code.
    int request(const std::string &text);
    // Loads a text as the start-up load does (no save).
    void load_text(const std::string &text);
    UcNet net();
    // The partition's bytes and one copy of it (through the flash device).
    std::vector<uint8_t> partition();
    std::vector<uint8_t> copy(int n);
    void put_copy(int n, const std::vector<uint8_t> &bytes);
    // The texts of an image, split at their terminators; empty if unreadable.
    static std::vector<std::string> texts_of(const std::vector<uint8_t> &image);
    void write_file(const std::string &abs, const std::string &bytes) const;
};
