// The mount-table reader of the store over a table of any content: the
// input is the root's "/etc/mtab".
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/orva_root.h"
#include "storage/card/stm_disk_table.h"

// Both mount checks run after the table is rewritten; their results are ignored, so only a crash
// or sanitizer report counts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Runs on the first input only; later calls reuse the same temporary root, which the exit hook
    // removes.
    static std::string mtab = [] {
        char tmpl[] = "/tmp/orva-fuzz-mtab-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        std::string root = tmpl;
        std::filesystem::create_directories(root + "/etc");
        std::filesystem::create_directories(root + "/tmp/mnt/harddisk_1");
        orva_set_root(root.c_str());
        atexit([] { std::filesystem::remove_all(orva_root()); });
        return root + "/etc/mtab";
    }();
    // Mode "wb" truncates, so a shorter input keeps no tail of the previous table.
    FILE *f = fopen(mtab.c_str(), "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    stm_mount_state st;
    stm_check_mount("/tmp/mnt/harddisk_1", &st);
    stm_sd_is_mounted();
    return 0;
}
