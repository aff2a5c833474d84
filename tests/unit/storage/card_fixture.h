// A camera root whose card directory is a plain folder (no file system
// under it), with the disk table, a small current-layout card and the log
// lines captured.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/card/stg_layout.h"
#include "storage/card/stg_memidx.h"
#include "storage/card/stm_disk_table.h"
#include "storage/card/stm_records.h"

class CardTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A small card: `files` data files of `file_size` bytes with `per_file`
    // slots each and `pics` picture files, index files and header written
    // and checked (the index information set).
    void make_card(uint32_t files = 4, uint32_t per_file = 8, uint32_t pics = 1, uint32_t file_size = 1 << 20);
    partition_info small_partition(uint32_t files, uint32_t per_file, uint32_t pics, uint32_t file_size) const;
    std::string card(const std::string &name) const;   // mapped path in the card folder
    std::vector<uint8_t> read_file(const std::string &path) const;
    void write_file(const std::string &path, const std::vector<uint8_t> &data) const;
    void flip_byte(const std::string &path, uint64_t offset) const;
    // A new event for file `f` (blank magic: the index numbers it).
    event_entry new_event(uint32_t f, uint32_t start, uint32_t end, bool timed = false) const;

    std::string root_;
    partition_info part_{};

public:
    static std::vector<std::string> logs;
    static int count_logs(const std::string &needle);
};
