// A fresh temporary root for one test, put in place of the process's root and
// restored (and removed) afterwards.
#pragma once

#include "platform/orva_root.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

// Roots may nest as scopes do: each one saves the root it found, so the inner one must go first.
struct TempRoot {
    std::string dir;
    std::string saved;

    TempRoot()
    {
        saved = orva_root();
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orva-platform-XXXXXX";
        // mkdtemp fills in the XXXXXX within the buffer it is given, so the template must be
        // writable.
        char *p = mkdtemp(tmpl.data());
        if (p)
            dir = p;
        std::filesystem::create_directories(dir + "/tmp");
        std::filesystem::create_directories(dir + "/etc");
        orva_set_root(dir.c_str());
    }
    ~TempRoot()
    {
        orva_set_root(saved.c_str());
        // With an error code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
    // A copy would restore the root and remove the directory a second time.
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;

    // Plain joining, so abs must begin with a slash: "/tmp/TZ" becomes dir + "/tmp/TZ".
    std::string path(const std::string &abs) const { return dir + abs; }
    void write(const std::string &abs, const std::string &text) const
    {
        std::filesystem::create_directories(std::filesystem::path(path(abs)).parent_path());
        std::ofstream(path(abs), std::ios::binary) << text;
    }
    std::string read(const std::string &abs) const
    {
        std::ifstream f(path(abs), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
};
