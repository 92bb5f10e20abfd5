// conformance-runner LIBRARY RECORD
// Loads LIBRARY (ostrel.dll, libostrel.so) by its file name, runs every
// scenario against its exports, and writes the record to the file RECORD.
// Standard output carries only what the library's Print writes.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "library.h"
#include "record.h"
#include "scenarios.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " LIBRARY RECORD\n";
        return 2;
    }
    conformance::Exports exports{};
    std::string error;
    if (!conformance::load_exports(argv[1], exports, error)) {
        std::cerr << argv[0] << ": " << error << '\n';
        return 2;
    }
    conformance::Record record;
    conformance::run_scenarios(exports, record);
    std::fflush(stdout);  // the library's printf shares this stream

    std::ofstream out(argv[2], std::ios::binary);
    record.write(out);
    out.close();
    if (!out) {
        std::cerr << argv[0] << ": cannot write " << argv[2] << '\n';
        return 2;
    }
    return 0;
}
