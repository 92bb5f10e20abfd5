// The plain-text record of a run: one section per scenario, headed
// "[scenario]", then the lines of each of its threads, thread by thread, each
// line "thread: call -> result". Threads keep their own lines, so the record
// of a scenario doesn't depend on how its threads interleaved.
#ifndef OSTREL_CONFORMANCE_RECORD_H
#define OSTREL_CONFORMANCE_RECORD_H

#include <list>
#include <ostream>
#include <string>
#include <vector>

namespace conformance {

class ThreadLines {
public:
    explicit ThreadLines(std::string thread) : thread_(std::move(thread)) {}
    void Add(const std::string &line) { lines_.push_back(line); }
    void Write(std::ostream &out) const;

private:
    std::string thread_;
    std::vector<std::string> lines_;
};

class Record {
public:
    // Starts the section of the next scenario.
    void Begin(const std::string &scenario);
    // The lines of one thread of the current scenario, in the order in which
    // the threads were first named. Name every thread before starting any.
    ThreadLines &Thread(const std::string &name);
    void Write(std::ostream &out) const;

private:
    struct Scenario {
        std::string name;
        std::list<ThreadLines> threads;
    };
    std::list<Scenario> scenarios_;
};

// A string as the record shows it: quoted, with quotes, backslashes and
// bytes outside printable ASCII escaped, so every record line stays one line.
std::string Quoted(const std::string &bytes);

}  // namespace conformance

#endif
