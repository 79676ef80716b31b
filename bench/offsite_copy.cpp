// Copies every file of a folder to an off-site target through the transports, N files at a time, and prints
// the seconds and MiB/s it took: our side of bench/offsite.sh.
//   offsite_copy URL FOLDER [--credentials-file F] [--cacert F] [--transfers N]
#include "fsutil/Io.h"
#include "transport/MemoryTransport.h"
#include "transport/Open.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

// Options are read in pairs after URL and FOLDER. An unknown option and its value are skipped, and
// a last option with no value is ignored.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: offsite_copy URL FOLDER [--credentials-file F] [--cacert F] [--transfers N]\n");
        return 2;
    }
    transport::OpenOptions options;
    int transfers = 4;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--credentials-file")) options.credentialsFile = argv[i + 1];
        if (!std::strcmp(argv[i], "--cacert")) options.caCertificate = argv[i + 1];
        if (!std::strcmp(argv[i], "--transfers")) transfers = std::atoi(argv[i + 1]);
    }
    std::vector<std::filesystem::path> files;
    // Only regular files directly in FOLDER are copied; subfolders are not walked.
    for (const auto& entry : std::filesystem::directory_iterator(argv[2]))
        if (entry.is_regular_file()) files.push_back(entry.path());
    try {
        const auto target = transport::open(argv[1], options);
        std::atomic<size_t> next{0};
        std::atomic<std::uint64_t> bytes{0};
        std::atomic<bool> failed{false};
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        for (int w = 0; w < transfers; ++w)
            workers.emplace_back([&] {
                // next++ hands each index to exactly one worker: with 3 workers and 10 files,
                // indexes 0 to 9 are each taken once, and every worker stops when it draws 10 or
                // more. After a failure no worker takes a new file, but copies already started
                // still finish.
                for (size_t i; (i = next++) < files.size() && !failed;) {
                    const auto& file = files[i];
                    const std::uint64_t size = std::filesystem::file_size(file);
                    try {
                        target->putStream(file.filename().string(), size, transport::readerOfFile(file));
                        // Only files whose copy succeeded count toward the rate.
                        bytes += size;
                    } catch (const std::exception& error) {
                        std::fprintf(stderr, "offsite_copy: %s\n", error.what());
                        failed = true;
                    }
                }
            });
        for (auto& worker : workers)
            worker.join();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A failure prints no timing, so the calling script sees only exit status 1.
        if (failed) return 1;
        // MiB/s divides by 2^20: 524288000 bytes in 10 s prints "10.00 50.0".
        std::printf("%.2f %.1f\n", seconds, double(bytes) / (1 << 20) / seconds);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "offsite_copy: %s\n", error.what());
        return 1;
    }
    return 0;
}
