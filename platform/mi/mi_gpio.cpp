// GPIO lines kept in the sysfs files under the camera root.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/mi/mi_internal.h"
#include "platform/orva_root.h"

namespace mi {
namespace {

// For the mi_gpio_* calls that return module codes; the sysfs write path returns negative errno
// values instead.
#define ERR(reason) MI_ERR(MI_MOD_GPIO, reason)

// One lock for the line files, so a read never sees half a write.
std::mutex g_gpio_mu;

std::string line_dir(uint32_t gpio)
{
    char b[64];
    snprintf(b, sizeof b, "/sys/class/gpio/gpio%u", gpio);
    return orva_path(b);
}

// The folder's existence is the whole export state. Nothing is cached, so a line exported by
// another process counts too.
bool exported(uint32_t gpio)
{
    struct stat st;
    return stat(line_dir(gpio).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A line file is replaced whole (written beside it, then renamed), so a
// reader in another process never finds it empty half-way through a write.
int write_text(const std::string &path, const char *text)
{
    // The pid keeps two processes from sharing a temporary file; within this process g_gpio_mu
    // does that.
    std::string tmp = path + ".new" + std::to_string(getpid());
    FILE *fp = fopen(tmp.c_str(), "w");
    if (!fp)
        return -1;
    int ok = fputs(text, fp) >= 0;
    // fclose comes first so that the file is closed in each case and a late flush error is seen
    // before the rename puts the new text in place.
    if (fclose(fp) != 0 || !ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

// Reads at most size - 1 bytes and drops trailing newlines and spaces, so callers can compare with
// "out" directly. On failure `out` is left untouched.
int read_text(const std::string &path, char *out, size_t size)
{
    FILE *fp = fopen(path.c_str(), "r");
    if (!fp)
        return -1;
    size_t n = fread(out, 1, size - 1, fp);
    fclose(fp);
    out[n] = 0;
    while (n && (out[n - 1] == '\n' || out[n - 1] == ' '))
        out[--n] = 0;
    return 0;
}

// Call with g_gpio_mu held, and keep holding it while using the line, so that no other thread here
// can unexport it in between.
int check(uint32_t gpio)
{
    if (gpio >= MI_GPIO_MAX)
        return ERR(MI_E_INVALID);
    if (!exported(gpio))
        return ERR(MI_E_UNEXIST);
    return 0;
}

} // namespace
} // namespace mi

using namespace mi;

extern "C" int mi_gpio_export(uint32_t gpio)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_gpio_mu);
    int r = gpio >= MI_GPIO_MAX ? ERR(MI_E_INVALID) : 0;
    // A line that is already exported keeps its direction and value.
    if (!r && !exported(gpio)) {
        std::string dir = line_dir(gpio);
        if (mkdirs_for(dir + "/value") < 0 || write_text(dir + "/direction", "in\n") < 0 ||
            write_text(dir + "/value", "0\n") < 0)
            r = ERR(MI_E_IO);
    }
    return trace(__func__, r, "gpio=%u", gpio);
}

extern "C" int mi_gpio_unexport(uint32_t gpio)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_gpio_mu);
    int r = check(gpio);
    if (!r) {
        std::string dir = line_dir(gpio);
        // rmdir takes only an empty folder, so both files go first. Their results are ignored: a
        // file left behind makes rmdir fail, which is reported.
        unlink((dir + "/direction").c_str());
        unlink((dir + "/value").c_str());
        if (rmdir(dir.c_str()) < 0)
            r = ERR(MI_E_IO);
    }
    return trace(__func__, r, "gpio=%u", gpio);
}

extern "C" int mi_gpio_set_direction(uint32_t gpio, uint32_t dir)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_gpio_mu);
    int r = check(gpio);
    if (!r && dir > MI_GPIO_DIR_OUT)
        r = ERR(MI_E_INVALID);
    // Only the direction file changes. The stored value survives a switch to output, unlike "out"
    // written through mi_gpio_sysfs_write, which also sets it to 0.
    if (!r && write_text(line_dir(gpio) + "/direction", dir == MI_GPIO_DIR_OUT ? "out\n" : "in\n") < 0)
        r = ERR(MI_E_IO);
    return trace(__func__, r, "gpio=%u dir=%s", gpio, dir == MI_GPIO_DIR_OUT ? "out" : "in");
}

extern "C" int mi_gpio_get_direction(uint32_t gpio, uint32_t *dir)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_gpio_mu);
    int r = check(gpio);
    // Checked after the line itself, so a null pointer for an unexported line still gives
    // MI_E_UNEXIST.
    if (!r && !dir)
        r = ERR(MI_E_NULL);
    char b[16];
    if (!r && read_text(line_dir(gpio) + "/direction", b, sizeof b) < 0)
        r = ERR(MI_E_IO);
    // "high" and "low" also count as output; any other text reads as input.
    if (!r)
        *dir = strcmp(b, "out") == 0 || strcmp(b, "high") == 0 || strcmp(b, "low") == 0 ? MI_GPIO_DIR_OUT
                                                                                       : MI_GPIO_DIR_IN;
    return trace(__func__, r, "gpio=%u", gpio);
}

extern "C" int mi_gpio_set_value(uint32_t gpio, uint32_t value)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_gpio_mu);
    int r = check(gpio);
    char b[16] = "";
    // A direction that cannot be read is refused the same way as an input.
    if (!r && (read_text(line_dir(gpio) + "/direction", b, sizeof b) < 0 || strcmp(b, "out") != 0))
        r = ERR(MI_E_NOT_PERM);
    if (!r && write_text(line_dir(gpio) + "/value", value ? "1\n" : "0\n") < 0)
        r = ERR(MI_E_IO);
    return trace(__func__, r, "gpio=%u value=%u", gpio, value ? 1u : 0u);
}

extern "C" int mi_gpio_get_value(uint32_t gpio, uint32_t *value)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_gpio_mu);
    int r = check(gpio);
    if (!r && !value)
        r = ERR(MI_E_NULL);
    char b[16];
    if (!r && read_text(line_dir(gpio) + "/value", b, sizeof b) < 0)
        r = ERR(MI_E_IO);
    if (!r)
        *value = b[0] == '1';
    // After a failure `value` may be null, so it is read only on success.
    return trace(__func__, r, "gpio=%u value=%u", gpio, r ? 0 : *value);
}

namespace mi {
namespace {

// "N" with an optional newline; -1 otherwise.
long sysfs_number(const char *text)
{
    char *end = nullptr;
    errno = 0;
    long n = strtol(text, &end, 10);
    // Rejects text without digits, overflow and numbers outside 0 to 1023. "12\n" gives 12, while
    // "12x" fails at the last check.
    if (end == text || errno || n < 0 || n >= MI_GPIO_MAX)
        return -1;
    while (*end == '\n' || *end == ' ')
        end++;
    return *end ? -1 : n;
}

std::string trimmed(const char *text)
{
    std::string t = text;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' '))
        t.pop_back();
    return t;
}

// Call with g_gpio_mu held. It repeats the export steps because mi_gpio_export would lock that
// same non-recursive mutex again.
int sysfs_write_locked(const std::string &dev, const char *text)
{
    const std::string cls = "/sys/class/gpio/";
    struct stat st;
    if (dev.compare(0, cls.size(), cls) != 0 || stat(orva_path(std::string("/sys/class/gpio")).c_str(), &st) != 0)
        return -ENOENT;
    std::string rest = dev.substr(cls.size());
    if (rest == "export" || rest == "unexport") {
        long n = sysfs_number(text);
        if (n < 0)
            return -EINVAL;
        std::string dir = line_dir((uint32_t)n);
        if (rest == "export") {
            // Stricter than mi_gpio_export, which accepts a repeated export.
            if (exported((uint32_t)n))
                return -EBUSY;
            if (mkdirs_for(dir + "/value") < 0 || write_text(dir + "/direction", "in\n") < 0 ||
                write_text(dir + "/value", "0\n") < 0)
                return -EIO;
        } else {
            if (!exported((uint32_t)n))
                return -EINVAL;
            unlink((dir + "/direction").c_str());
            unlink((dir + "/value").c_str());
            if (rmdir(dir.c_str()) < 0)
                return -EIO;
        }
        // The count covers the whole text with its newline: "12\n" returns 3.
        return (int)strlen(text);
    }
    unsigned gpio = 0;
    char file[16] = "";
    int used = 0;
    // %n does not add to sscanf's result, hence 2. It must also reach the end of the name:
    // "gpio5/value2" stops after 11 of 12 characters and is refused.
    if (sscanf(rest.c_str(), "gpio%u/%15[a-z]%n", &gpio, file, &used) != 2 || (size_t)used != rest.size() ||
        gpio >= MI_GPIO_MAX || !exported(gpio))
        return -ENOENT;
    std::string dir = line_dir(gpio);
    std::string t = trimmed(text);
    if (strcmp(file, "direction") == 0) {
        // Null for "in" as well as for unknown words; the next check tells them apart.
        const char *value = t == "high" ? "1\n" : t == "low" || t == "out" ? "0\n" : nullptr;
        if (t != "in" && !value)
            return -EINVAL;
        // "high" and "low" are stored as "out", the one word the value writes accept. For "in" the
        // value file stays as it is.
        if (write_text(dir + "/direction", t == "in" ? "in\n" : "out\n") < 0 ||
            (value && write_text(dir + "/value", value) < 0))
            return -EIO;
        return (int)strlen(text);
    }
    if (strcmp(file, "value") == 0) {
        char d[16] = "";
        if (read_text(dir + "/direction", d, sizeof d) < 0)
            return -EIO;
        if (strcmp(d, "out") != 0)
            return -EPERM;
        char *end = nullptr;
        long v = strtol(t.c_str(), &end, 10);
        // The whole text must be a number, and any but zero sets 1: "5" gives 1, "1x" is refused.
        if (t.empty() || *end)
            return -EINVAL;
        return write_text(dir + "/value", v ? "1\n" : "0\n") < 0 ? -EIO : (int)strlen(text);
    }
    return -ENOENT;
}

} // namespace
} // namespace mi

extern "C" int mi_gpio_sysfs_write(const char *device_path, const char *text)
{
    MI_INJECT();
    if (!device_path || !text)
        return trace(__func__, -EINVAL, "null");
    std::lock_guard<std::mutex> l(g_gpio_mu);
    int r = sysfs_write_locked(device_path, text);
    // Trimmed so that the usual trailing newline stays out of the log.
    return trace(__func__, r, "path=%s text=%s", device_path, trimmed(text).c_str());
}
