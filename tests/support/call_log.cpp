/*
 * Gathers recorded calls and violation texts in two lists behind one spin lock, in the order in
 * which callers get the lock. Readers receive copies made under it, so later records do not change
 * what they hold. SharedLog gives its callers one common instance, whose entries stay until Clear.
 */
#include "call_log.h"

#include <mutex>
#include <utility>

namespace ostrel::fake {

void CallLog::Record(Call call)
{
    std::lock_guard<SpinLock> guard(lock_);
    calls_.push_back(std::move(call));
}

void CallLog::Violation(std::string what)
{
    std::lock_guard<SpinLock> guard(lock_);
    violations_.push_back(std::move(what));
}

std::vector<Call> CallLog::Calls() const
{
    std::lock_guard<SpinLock> guard(lock_);
    return calls_;
}

std::vector<std::string> CallLog::Names() const
{
    std::lock_guard<SpinLock> guard(lock_);
    std::vector<std::string> names;
    names.reserve(calls_.size());
    for (const Call &call : calls_) {
        names.push_back(call.name);
    }
    return names;
}

std::vector<Call> CallLog::CallsNamed(const std::string &name) const
{
    std::lock_guard<SpinLock> guard(lock_);
    std::vector<Call> matching;
    for (const Call &call : calls_) {
        if (call.name == name) {
            matching.push_back(call);
        }
    }
    return matching;
}

std::size_t CallLog::Count(const std::string &name) const
{
    // CallsNamed takes lock_ itself, so it is not held here.
    return CallsNamed(name).size();
}

std::vector<std::string> CallLog::Violations() const
{
    std::lock_guard<SpinLock> guard(lock_);
    return violations_;
}

void CallLog::Clear()
{
    std::lock_guard<SpinLock> guard(lock_);
    calls_.clear();
    violations_.clear();
}

CallLog &SharedLog()
{
    // Built once, by the first call, even when several threads make it together.
    static CallLog log;
    return log;
}

}  // namespace ostrel::fake
