// Helpers of the media utility tests: a temporary folder, running real tools
// (ffmpeg, ffprobe) with their arguments as a list, and a bit writer that
// builds parameter sets field by field.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace mtest {

// A fresh folder under the system's temporary directory, removed at the end.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path;
};

struct RunResult {
    int status = -1;   // exit status, -1 when it could not run
    std::string out;
    std::string err;
};
// Runs argv[0] (looked up on PATH) with stdout and stderr captured through
// files in `dir`.
RunResult run(const std::vector<std::string> &argv, const std::string &dir);

std::vector<uint8_t> read_file(const std::string &path);

// Copies `data` into an allocation of exactly its size, so that a read one
// byte past the end shows under ASan or valgrind.
struct ExactBuf {
    explicit ExactBuf(const uint8_t *data, size_t n);
    explicit ExactBuf(const std::vector<uint8_t> &v) : ExactBuf(v.data(), v.size()) {}
    ~ExactBuf();
    ExactBuf(const ExactBuf &) = delete;
    ExactBuf &operator=(const ExactBuf &) = delete;
    uint8_t *p;
    uint32_t n;
};

struct BitWriter {
    void u(unsigned n, uint64_t v);
    void flag(bool v) { u(1, v ? 1 : 0); }
    void ue(uint32_t v);
    void se(int32_t v);
    // Adds the stop bit and the zero bits up to the byte boundary.
    std::vector<uint8_t> finish();
    uint64_t bits = 0;
    std::vector<uint8_t> bytes;
};

// Inserts the 03 of emulation prevention (a NAL unit from an RBSP).
std::vector<uint8_t> escape_rbsp(const std::vector<uint8_t> &rbsp);

}  // namespace mtest
