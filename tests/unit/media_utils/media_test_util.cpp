/*
 * Gives tests a scratch folder, a way to run a program there and read back its output, and buffers
 * built to the bit or byte. run sends the child's output to two files in the given folder and
 * loads them with read_file once the child has ended. In BitWriter all bits pass through u, on
 * which ue, se and finish build; the bytes finish returns can then go through escape_rbsp.
 */
#include "media_test_util.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace mtest {

TempDir::TempDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "orva_media_utils_XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a writable copy that ends in a zero
    // byte.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path = buf.data();
}

TempDir::~TempDir()
{
    // With an error code remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// A file that cannot be opened reads as empty.
std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

RunResult run(const std::vector<std::string> &argv, const std::string &dir)
{
    RunResult r;
    std::string out_path = dir + "/.run_out", err_path = dir + "/.run_err";
    pid_t pid = fork();
    if (pid < 0)
        return r;
    if (pid == 0) {
        int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int nul = open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || nul < 0)
            _exit(127);
        dup2(nul, 0);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails, so a program not found gives status 127, not -1. _exit
        // keeps the child from running the parent's exit handlers and flushing its copied buffers.
        _exit(127);
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid)
        return r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    auto o = read_file(out_path), e = read_file(err_path);
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    return r;
}

// At least one byte is requested, because malloc(0) may return null.
ExactBuf::ExactBuf(const uint8_t *data, size_t size)
    : p(static_cast<uint8_t *>(malloc(size ? size : 1))), n(static_cast<uint32_t>(size))
{
    if (size)
        memcpy(p, data, size);
}

ExactBuf::~ExactBuf() { free(p); }

// Writes the low n bits of v, highest first: u(3, 5) on an empty writer gives 101 and the byte
// 0xA0.
void BitWriter::u(unsigned n, uint64_t v)
{
    for (unsigned i = n; i-- > 0;) {
        if (bits % 8 == 0)
            bytes.push_back(0);
        if ((v >> i) & 1)
            bytes.back() |= static_cast<uint8_t>(0x80 >> (bits % 8));
        bits++;
    }
}

// Exp-Golomb: 3 becomes x = 4 with n = 2, so two zeros and then 100. x has 64 bits because v + 1
// can reach 2^32.
void BitWriter::ue(uint32_t v)
{
    uint64_t x = static_cast<uint64_t>(v) + 1;
    unsigned n = 0;
    while ((x >> n) > 1)
        n++;
    u(n, 0);
    u(n + 1, x);
}

// Maps 0, 1, -1, 2, -2 to 0, 1, 2, 3, 4.
void BitWriter::se(int32_t v)
{
    ue(v > 0 ? static_cast<uint32_t>(2 * static_cast<int64_t>(v) - 1) : static_cast<uint32_t>(-2 * static_cast<int64_t>(v)));
}

std::vector<uint8_t> BitWriter::finish()
{
    u(1, 1);
    while (bits % 8)
        u(1, 0);
    return bytes;
}

std::vector<uint8_t> escape_rbsp(const std::vector<uint8_t> &rbsp)
{
    std::vector<uint8_t> out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        // 00 00 01 becomes 00 00 03 01. The count restarts after the inserted byte, so a long run
        // of zeros gets a 03 after every second one.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

}  // namespace mtest
