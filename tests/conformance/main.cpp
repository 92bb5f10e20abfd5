// conformance-runner LIBRARY RECORD
// conformance-runner --random FIRST COUNT LIBRARY RECORD
// Loads LIBRARY (ostrel.dll, libostrel.so) by its file name, runs every
// scenario against its exports, or the random sequences of the seeds FIRST to
// FIRST + COUNT - 1, and writes the record to the file RECORD. Standard output
// carries only what the library's Print writes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "library.h"
#include "random.h"
#include "record.h"
#include "overlapped_scenarios.h"
#include "scenarios.h"

namespace {

bool ParseNumber(const char *text, std::uint64_t &number)
{
    char *end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (*text == '\0' || *end != '\0' || *text == '-') {
        return false;
    }
    number = value;
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    bool random = argc == 6 && std::string(argv[1]) == "--random";
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    if ((argc != 3 && !random) ||
        (random && (!ParseNumber(argv[2], first) || !ParseNumber(argv[3], count)))) {
        std::cerr << "usage: " << argv[0] << " [--random FIRST COUNT] LIBRARY RECORD\n";
        return 2;
    }
    const char *library = argv[argc - 2];
    const char *recordFile = argv[argc - 1];
    conformance::Exports exports{};
    conformance::OverlappedExports overlapped{};
    std::string error;
    if (!conformance::LoadExports(library, exports, error) ||
        !conformance::LoadOverlappedExports(library, overlapped, error)) {
        std::cerr << argv[0] << ": " << error << '\n';
        return 2;
    }
    std::ofstream out(recordFile, std::ios::binary);
    if (random) {
        conformance::RunRandomSequences(exports, overlapped, first, count, out);
    } else {
        conformance::Record record;
        conformance::RunScenarios(exports, record);
        conformance::RunOverlappedScenarios(exports, overlapped, record);
        record.Write(out);
    }
    std::fflush(stdout);  // the library's printf shares this stream
    out.close();
    if (!out) {
        std::cerr << argv[0] << ": cannot write " << recordFile << '\n';
        return 2;
    }
    return 0;
}
