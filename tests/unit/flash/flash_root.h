// A fresh camera root per test with a flash layout of the test's choosing;
// the previous root and the size cache are restored afterwards.
#pragma once

#include "core/flash/flash.h"
#include "platform/orva_root.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// Lives for one test on the stack; copying is deleted because a second destructor would restore
// the root and remove the directory again.
struct FlashRoot {
    std::string dir;
    std::string saved;

    FlashRoot()
    {
        saved = orva_root();
        const char *base = getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp() rewrites the six X characters in place, so it
        // needs this writable string.
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orva-flash-XXXXXX";
        if (char *p = mkdtemp(tmpl.data()))
            dir = p;
        orva_set_root(dir.c_str());
        // Sizes cached under the previous root would otherwise answer for this test's layout.
        flash_size_cache_reset();
    }
    ~FlashRoot()
    {
        orva_set_root(saved.c_str());
        flash_size_cache_reset();
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
    FlashRoot(const FlashRoot &) = delete;
    FlashRoot &operator=(const FlashRoot &) = delete;

    // Plain concatenation, so abs must begin with a slash; the filesystem "/" operator would drop
    // dir in front of an absolute path.
    std::string path(const std::string &abs) const { return dir + abs; }
    void write(const std::string &abs, const std::string &bytes) const
    {
        std::filesystem::create_directories(std::filesystem::path(path(abs)).parent_path());
        std::ofstream(path(abs), std::ios::binary | std::ios::trunc) << bytes;
    }
    // A missing file reads as an empty string.
    std::string read(const std::string &abs) const
    {
        std::ifstream f(path(abs), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    bool exists(const std::string &abs) const { return std::filesystem::exists(path(abs)); }
    std::string image(int part) const { return read("/dev/flash/part" + std::to_string(part) + ".bin"); }
    void layout(const std::string &text) const { write("/etc/flash_layout", text); }
};
