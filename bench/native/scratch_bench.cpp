// The cost of a zero-filled scratch block as ReadFile and WriteFile make
// one: LocalAlloc(LMEM_ZEROINIT), `touch` bytes written, LocalFree, over and
// over on each of `threads` threads at once; beside it the same through the
// C heap with a full clear, as the layer made every block before large ones
// came from zeroed pages. Many threads show what a page-table change costs
// when the kernel must stop every other core for it.
//
//   scratch_bench --threads N --sizes 65536,... [--touch N] [--warmup-ms N --iterations N --iteration-ms N]
//
// Prints R scratch-<layer|heap>/<size> <ns of wall time per block, all threads together>.
#include <windows.h>
#include <win32_constants.h>

#include <memory>

#include "harness.h"

namespace {

using Block = void (*)(size_t size, size_t touch);

void LayerBlock(size_t size, size_t touch)
{
    auto *block = static_cast<char *>(LocalAlloc(LMEM_ZEROINIT, size));
    if (block == nullptr) {
        bench::Die("LocalAlloc: error " + std::to_string(GetLastError()));
    }
    std::memset(block, 'x', touch);
    if (LocalFree(block) != NULL) {
        bench::Die("LocalFree: error " + std::to_string(GetLastError()));
    }
}

void HeapBlock(size_t size, size_t touch)
{
    auto *block = static_cast<char *>(std::malloc(size));
    if (block == nullptr) {
        bench::Die("malloc failed");
    }
    std::memset(block, 0, size);
    std::memset(block, 'x', touch);
    asm volatile("" : : "r"(block) : "memory");  // the clear must not be elided with the free
    std::free(block);
}

void Measure(const char *kind, Block block, long threads, size_t size, size_t touch,
             const bench::Timing &timing)
{
    std::vector<std::unique_ptr<bench::Counter>> counters;
    std::vector<bench::Counter *> sampled;
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<bench::Thread>> workers;
    for (long i = 0; i < threads; ++i) {
        counters.emplace_back(new bench::Counter);
        bench::Counter *counter = counters.back().get();
        sampled.push_back(counter);
        workers.emplace_back(new bench::Thread([&stop, counter, block, size, touch] {
            while (!stop.load(std::memory_order_relaxed)) {
                block(size, touch);
                counter->Add(1);
            }
        }));
    }
    std::string key = std::string("scratch-") + kind + "/" + std::to_string(size);
    bench::Sample(key.c_str(), sampled, timing, true);
    stop = true;
    for (auto &worker : workers) {
        worker->Join();
    }
}

}  // namespace

int main(int argc, char **argv)
{
    bench::Args args(argc, argv);
    bench::Timing timing(args);
    long threads = static_cast<long>(args.Num("threads", 1));
    size_t touch = static_cast<size_t>(args.Num("touch", 16));
    for (long long size : args.List("sizes", "65536,262144,524288,1048576,16777216")) {
        size_t bytes = static_cast<size_t>(size);
        size_t written = touch < bytes ? touch : bytes;
        Measure("layer", &LayerBlock, threads, bytes, written, timing);
        Measure("heap", &HeapBlock, threads, bytes, written, timing);
    }
    return 0;
}
