// Stand-in for the fuzzing engine in normal builds: runs the target once on
// every file named on the command line, or in the directories named there,
// so that the seed corpus is replayed as a test. With -max_total_mb=N an
// input fails when the bytes it holds at once pass N MiB (a count bomb that
// would only be slow otherwise).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/alloc_count.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

int replay_file(const std::filesystem::path &path, size_t cap)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    const std::vector<uint8_t> data{std::istreambuf_iterator<char>(f), {}};
    // A copy of exactly the input's size, as the engine gives it.
    std::vector<uint8_t> exact(data);
    fuzz::alloc_count_begin(cap);
    LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
    const size_t peak = fuzz::alloc_count_end();
    if (cap && peak > cap) {
        std::fprintf(stderr, "%s: %zu bytes wanted at once, over the cap of %zu\n", path.c_str(),
                     peak, cap);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    int failures = 0;
    int count = 0;
    size_t cap = 0;
    for (int i = 1; i < argc; i++) {
        constexpr const char *kCap = "-max_total_mb=";
        if (!strncmp(argv[i], kCap, strlen(kCap))) {
            cap = static_cast<size_t>(std::strtoull(argv[i] + strlen(kCap), nullptr, 10)) << 20;
            continue;
        }
        const std::filesystem::path arg(argv[i]);
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(arg)) {
            for (const auto &entry : std::filesystem::directory_iterator(arg))
                if (entry.is_regular_file())
                    files.push_back(entry.path());
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(arg);
        }
        for (const auto &p : files) {
            failures += replay_file(p, cap);
            count++;
        }
    }
    std::printf("replayed %d inputs\n", count);
    return failures || !count ? 1 : 0;
}
