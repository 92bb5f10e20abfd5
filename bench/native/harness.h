// What every native peer of the benchmark shares: arguments, threads, the
// sampling of a byte or operation counter, and the lines the driver reads.
//
// Output, one line per measured interval:   R <key> <value>
// and facts about the run:                  I <key> <value>
// The driver (bench/java/bench/Driver.java) reads the same lines from the
// Java peers, so every peer is measured the same way.
#ifndef OSTREL_BENCH_HARNESS_H
#define OSTREL_BENCH_HARNESS_H

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// --name value pairs; flags without a value are not used.
class Args {
public:
    Args(int argc, char **argv)
    {
        for (int i = 1; i + 1 < argc; i += 2) {
            if (std::strncmp(argv[i], "--", 2) != 0) {
                std::fprintf(stderr, "unexpected argument %s\n", argv[i]);
                std::exit(2);
            }
            names_.push_back(argv[i] + 2);
            values_.push_back(argv[i + 1]);
        }
        if (argc % 2 == 0) {
            std::fprintf(stderr, "argument %s has no value\n", argv[argc - 1]);
            std::exit(2);
        }
    }
    std::string Get(const char *name, const char *fallback) const
    {
        for (size_t i = 0; i < names_.size(); ++i) {
            if (names_[i] == name) {
                return values_[i];
            }
        }
        return fallback;
    }
    long long Num(const char *name, long long fallback) const
    {
        std::string text = Get(name, "");
        return text.empty() ? fallback : std::atoll(text.c_str());
    }
    std::vector<long long> List(const char *name, const char *fallback) const
    {
        std::vector<long long> out;
        std::string text = Get(name, fallback);
        size_t start = 0;
        while (start < text.size()) {
            size_t comma = text.find(',', start);
            if (comma == std::string::npos) {
                comma = text.size();
            }
            out.push_back(std::atoll(text.substr(start, comma - start).c_str()));
            start = comma + 1;
        }
        return out;
    }

private:
    std::vector<std::string> names_, values_;
};

// How long to warm up and how many intervals of what length to measure.
struct Timing {
    long long warmupMs, iterations, iterationMs;
    explicit Timing(const Args &args)
        : warmupMs(args.Num("warmup-ms", 500)), iterations(args.Num("iterations", 5)),
          iterationMs(args.Num("iteration-ms", 200))
    {
    }
};

inline double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline void SleepMs(long long ms)
{
#ifdef _WIN32
    Sleep(static_cast<DWORD>(ms));
#else
    struct timespec t = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
#endif
}

// A thread that runs a function; joined by Join(). std::thread is missing
// from the mingw-w64 toolchain with the win32 thread model, hence this.
class Thread {
public:
    explicit Thread(std::function<void()> body) : body_(new std::function<void()>(std::move(body)))
    {
#ifdef _WIN32
        handle_ = CreateThread(NULL, 256 * 1024, &Thread::Run, body_, 0, NULL);
        if (handle_ == NULL) {
            std::fprintf(stderr, "CreateThread failed: %lu\n", GetLastError());
            std::exit(1);
        }
#else
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 256 * 1024);
        if (pthread_create(&thread_, &attr, &Thread::Run, body_) != 0) {
            std::perror("pthread_create");
            std::exit(1);
        }
        pthread_attr_destroy(&attr);
#endif
    }
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;
    void Join()
    {
#ifdef _WIN32
        WaitForSingleObject(handle_, INFINITE);
        CloseHandle(handle_);
#else
        pthread_join(thread_, nullptr);
#endif
        delete body_;
        body_ = nullptr;
    }

private:
#ifdef _WIN32
    static DWORD WINAPI Run(LPVOID body)
    {
        (*static_cast<std::function<void()> *>(body))();
        return 0;
    }
    HANDLE handle_;
#else
    static void *Run(void *body)
    {
        (*static_cast<std::function<void()> *>(body))();
        return nullptr;
    }
    pthread_t thread_;
#endif
    std::function<void()> *body_;
};

// A counter on a cache line of its own, written by one thread and read by the sampler.
struct alignas(64) Counter {
    std::atomic<long long> value{0};
    void Add(long long n)
    {
        value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_release);
    }
};

// Warms up, then prints one line per interval: the counters' growth per
// second, times `scale` (1 for a rate; 1e9 / rate for a time per event is
// asked with `inverse`).
inline void Sample(const char *key, const std::vector<Counter *> &counters, const Timing &timing,
                   bool inverse)
{
    auto total = [&counters] {
        long long sum = 0;
        for (Counter *c : counters) {
            sum += c->value.load(std::memory_order_acquire);
        }
        return sum;
    };
    SleepMs(timing.warmupMs);
    for (long long i = 0; i < timing.iterations; ++i) {
        double t0 = Now();
        long long c0 = total();
        SleepMs(timing.iterationMs);
        double t1 = Now();
        long long c1 = total();
        double rate = static_cast<double>(c1 - c0) / (t1 - t0);
        std::printf("R %s %.6g\n", key, inverse ? (rate > 0 ? 1e9 / rate : 0.0) : rate);
        std::fflush(stdout);
    }
}

// Times `body` (which makes `batch` calls) until the interval is over: ns per call.
inline void TimeCalls(const char *key, const Timing &timing, long long batch,
                      const std::function<void()> &body)
{
    double end = Now() + static_cast<double>(timing.warmupMs) / 1000.0;
    while (Now() < end) {
        body();
    }
    for (long long i = 0; i < timing.iterations; ++i) {
        double t0 = Now();
        double stop = t0 + static_cast<double>(timing.iterationMs) / 1000.0;
        long long calls = 0;
        double t1;
        do {
            body();
            calls += batch;
            t1 = Now();
        } while (t1 < stop);
        std::printf("R %s %.6g\n", key, (t1 - t0) * 1e9 / static_cast<double>(calls));
        std::fflush(stdout);
    }
}

// The process's resident and peak resident memory, in KiB (Linux only; 0 elsewhere).
inline long long StatusKb(const char *field)
{
#ifdef _WIN32
    (void)field;
    return 0;
#else
    FILE *status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return 0;
    }
    char line[256];
    long long kb = 0;
    size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            kb = std::atoll(line + length + 1);
            break;
        }
    }
    std::fclose(status);
    return kb;
#endif
}

[[noreturn]] inline void Die(const std::string &what)
{
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    std::fflush(stderr);
    std::exit(1);
}

}  // namespace bench

#endif
