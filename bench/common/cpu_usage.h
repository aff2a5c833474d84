// CPU use of the benchmark process, in total and per thread name, for the
// figures "CPU seconds per second of real time".
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace bench {

inline double cpu_seconds()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

// CPU seconds of each of this process's threads, summed by thread name
// ("mi_snr0", "video_recv0" ...), from /proc.
inline std::map<std::string, double> thread_cpu()
{
    std::map<std::string, double> m;
    const double tick = (double)sysconf(_SC_CLK_TCK);
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return m;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/stat");
        std::string line;
        std::getline(in, line);
        size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::string name = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        std::string f;
        unsigned long long ut = 0, st = 0;
        for (int i = 3; i <= 15 && rest >> f; i++) {
            if (i == 14)
                ut = std::stoull(f);
            if (i == 15)
                st = std::stoull(f);
        }
        m[name] += (double)(ut + st) / tick;
    }
    closedir(d);
    return m;
}

} // namespace bench
