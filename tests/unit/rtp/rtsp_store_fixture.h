// A data store of its own for the streaming tests: the device section whose
// manufacturer names the server, and the factory-mode switch, under a fresh
// temporary root.
#pragma once

#include <cstdint>
#include <string>

class RtspStore {
public:
    // Registers the two sections, builds the store and writes the values.
    // False (with the reason in `error`) when the store cannot be built.
    bool open(const std::string &manufacturer, uint32_t factory_mode, std::string *error);
    void close();
    ~RtspStore() { close(); }

    const std::string &root() const { return root_; }
    bool write_factory_mode(uint32_t value);

private:
    std::string root_;
    bool open_ = false;
};

// A temporary folder removed by its destructor.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::string &path() const { return path_; }

private:
    std::string path_;
};
