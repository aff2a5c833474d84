// Test images from tools/mkfw.py: key pairs made once per test binary, and
// images built with the tool's options into the test's directory.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#ifndef ORVA_FW_RSA1024
#define ORVA_FW_RSA1024 0
#endif

struct FwTool {
    // Whether this build accepts RSA-1024 images (off unless configured).
    static constexpr int kRsa1024 = ORVA_FW_RSA1024;
    // The key directory of this test binary (made at first use, removed at
    // exit).
    static const std::string &keys()
    {
        // The name outlives the static string: the exit handler runs after
        // the string's destructor.
        static char made[64];
        static std::string dir = [] {
            std::snprintf(made, sizeof made, "/tmp/orva-fwkeys-XXXXXX");
            std::string d = mkdtemp(made) ? made : "";
            if (d.empty())
                return std::string();
            std::atexit([] {
                std::error_code ec;
                std::filesystem::remove_all(made, ec);
            });
            std::string cmd = "/usr/bin/python3 " ORVA_TEST_SOURCE_DIR "/tools/mkfw.py key " + d;
            if (std::system(cmd.c_str()) != 0)
                return std::string();
            return d;
        }();
        return dir;
    }
    // Builds an image with `opts` (mkfw.py build options) into `out`; the
    // bytes, empty when the tool failed.
    static std::vector<uint8_t> build(const std::string &out, const std::string &opts)
    {
        std::string cmd = "/usr/bin/python3 " ORVA_TEST_SOURCE_DIR "/tools/mkfw.py build --key2048 " + keys() +
                          "/fw2048.pem --key1024 " + keys() + "/fw1024.pem " + opts + " " + out;
        if (std::system(cmd.c_str()) != 0)
            return {};
        return read(out);
    }
    static std::vector<uint8_t> read(const std::string &path)
    {
        std::ifstream f(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    static void write(const std::string &path, const std::vector<uint8_t> &b)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(b.data()),
                                                                      std::streamsize(b.size()));
    }
    // The device's public key files under `root`.
    static void install_keys(const std::string &root)
    {
        std::filesystem::create_directories(root + "/www/cert/firmware");
        for (const char *f : {"firmware-pub-key.pem", "firmware-pub-key.rsa2048key"})
            std::filesystem::copy_file(keys() + "/" + f, root + "/www/cert/firmware/" + f,
                                       std::filesystem::copy_options::overwrite_existing);
    }
};
