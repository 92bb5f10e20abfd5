/*
 * Collects each scenario's lines in memory and prints them only when Write is called, escaping
 * arbitrary bytes for them through Quoted.
 */
#include "record.h"

#include <cstdio>

namespace conformance {

void ThreadLines::Write(std::ostream &out) const
{
    for (const std::string &line : lines_) {
        out << thread_ << ": " << line << '\n';
    }
}

void Record::Begin(const std::string &scenario)
{
    scenarios_.push_back({scenario, {}});
}

ThreadLines &Record::Thread(const std::string &name)
{
    // Begin must have run first: back() on an empty list is undefined.
    std::list<ThreadLines> &threads = scenarios_.back().threads;
    threads.emplace_back(name);
    // A list never moves its elements, so this reference survives later calls that add threads.
    return threads.back();
}

void Record::Write(std::ostream &out) const
{
    for (const Scenario &scenario : scenarios_) {
        out << '[' << scenario.name << "]\n";
        for (const ThreadLines &thread : scenario.threads) {
            thread.Write(out);
        }
    }
}

std::string Quoted(const std::string &bytes)
{
    std::string text = "\"";
    // Unsigned, so that 0xe9 compares as 233 and prints as \xe9 even where char is signed.
    for (unsigned char byte : bytes) {
        if (byte == '"' || byte == '\\') {
            text += '\\';
            text += static_cast<char>(byte);
        } else if (byte == '\n') {
            text += "\\n";
        } else if (byte == '\r') {
            text += "\\r";
        } else if (byte < 0x20 || byte > 0x7e) {
            // Backslash, x, two hex digits and the terminating null.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            text += escape;
        } else {
            text += static_cast<char>(byte);
        }
    }
    return text + "\"";
}

}  // namespace conformance
