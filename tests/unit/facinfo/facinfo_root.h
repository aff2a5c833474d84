// A fresh camera root per test with the product's factory partition, the
// sample hardware-id file and a record of the store's log lines.
#pragma once

#include "core/facinfo/facinfo.h"
#include "core/flash/flash.h"
#include "platform/msg.h"
#include "platform/orva_root.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Gives each test its own directory as the camera root, holding a flash layout with one 64 KiB
// partition and the hardware-id sample, and puts the former root back afterwards. The file helpers
// take device paths such as /etc/hw_id.bin and resolve them under that directory, so image() and
// set_image() reach the bytes of partition 1 without the store, while get() and put() go through
// it. The log hook is a plain function with no fixture to write to, so it fills a static list,
// which SetUp empties for every test.
struct LogLine {
    int level;
    std::string text;
};

class FacinfoTest : public ::testing::Test {
public:
    static constexpr size_t kPartSize = 0x10000;

    std::string dir_;
    std::string saved_;
    static std::vector<LogLine> logs;

    static void hook(int module, int submodule, int level, const char *, const char *text)
    {
        if (module == 0 && submodule == 18)
            logs.push_back({level, text});
    }

    void SetUp() override
    {
        saved_ = orva_root();
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orva-facinfo-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer.
        if (char *p = mkdtemp(tmpl.data()))
            dir_ = p;
        // TearDown still runs after a failure here, which is why it checks dir_ before removing
        // anything.
        ASSERT_FALSE(dir_.empty());
        orva_set_root(dir_.c_str());
        flash_size_cache_reset();
        write("/etc/flash_layout", "part 1 " + std::to_string(kPartSize) + "\n");
        write("/etc/hw_id.bin", source_file("/rootfs/etc/hw_id.bin"));
        logs.clear();
        msg_set_log_hook(hook);
    }
    void TearDown() override
    {
        msg_set_log_hook(nullptr);
        orva_set_root(saved_.c_str());
        flash_size_cache_reset();
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }

    static std::string source_file(const std::string &rel)
    {
        std::ifstream f(std::string(ORVA_TEST_SOURCE_DIR) + rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    std::string path(const std::string &abs) const { return dir_ + abs; }
    void write(const std::string &abs, const std::string &bytes) const
    {
        std::filesystem::create_directories(std::filesystem::path(path(abs)).parent_path());
        std::ofstream(path(abs), std::ios::binary | std::ios::trunc) << bytes;
    }
    std::string read(const std::string &abs) const
    {
        std::ifstream f(path(abs), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::vector<uint8_t> image() const
    {
        std::string s = read("/dev/flash/part1.bin");
        return std::vector<uint8_t>(s.begin(), s.end());
    }
    void set_image(const std::vector<uint8_t> &img) const
    {
        write("/dev/flash/part1.bin", std::string(img.begin(), img.end()));
    }

    // zmp_read_flash into a buffer of `size` bytes: {result, text}.
    static std::pair<int, std::string> get(const char *token, size_t size = 8192)
    {
        std::vector<char> buf(size, 'x');
        int rc = zmp_read_flash(buf.data(), size, token);
        // A failed read and a stored empty value both give an empty text; only the result tells
        // them apart.
        return {rc, rc == 0 ? std::string(buf.data()) : std::string()};
    }
    // The length leaves out the terminator. Tests that need a length different from the text call
    // zmp_write_flash themselves.
    static int put(const char *token, const std::string &value)
    {
        return zmp_write_flash(value.c_str(), token, value.size());
    }

    // Compares whole lines, not parts of them; a negative level accepts a line of any level.
    static bool logged(const std::string &text, int level = -1)
    {
        for (const LogLine &l : logs)
            if (l.text == text && (level < 0 || l.level == level))
                return true;
        return false;
    }
};

inline std::vector<LogLine> FacinfoTest::logs;
