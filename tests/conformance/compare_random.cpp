// compare-random WINDOWS_RECORD LINUX_RECORD EXPECTED [--every-rule-used]
// Holds the records of the random sequences to each other. Both systems make
// the same calls for as long as they answer the same, so a sequence is judged
// at the first call where the two part: that divergence must match a rule of
// EXPECTED, "random PATTERN  REASON" (PATTERN a glob, * ? and # wild, up to
// the first two spaces), matched against "CALL -> WINDOWS | LINUX". A field
// "after PATTERN" before the reason asks that an earlier line of the sequence
// match PATTERN too. Lines of standard output belong to the sequence whose
// seed their Print gave. With --every-rule-used, a rule that matched nothing
// fails too, but for "random-rare" rules: those that long runs need.
#include <cstddef>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Section {
    std::string name;
    std::vector<std::string> lines;
};

using Record = std::vector<Section>;

bool ReadRecord(const std::string &file, Record &record, std::string &error)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = "cannot read " + file;
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
            record.push_back({line.substr(1, line.size() - 2), {}});
        } else if (record.empty()) {
            error = file + ": a line before the first section: " + line;
            return false;
        } else {
            record.back().lines.push_back(line);
        }
    }
    return true;
}

// The sections by name, with each line of standard output that a sequence's
// Print wrote ("Native: [SEED.CALL] ...") moved to the end of its sequence.
std::map<std::string, std::vector<std::string>> BySequence(const Record &record,
                                                           std::vector<std::string> &order)
{
    std::map<std::string, std::vector<std::string>> sections;
    for (const Section &section : record) {
        if (sections.find(section.name) == sections.end()) {
            order.push_back(section.name);
        }
        std::vector<std::string> &lines = sections[section.name];
        if (section.name != "print.stdout") {
            lines.insert(lines.end(), section.lines.begin(), section.lines.end());
            continue;
        }
        for (const std::string &line : section.lines) {
            const std::string lead = "stdout: Native: [";
            std::size_t dot = line.find('.', lead.size());
            if (line.compare(0, lead.size(), lead) == 0 && dot != std::string::npos) {
                std::string name = "random " + line.substr(lead.size(), dot - lead.size());
                sections[name].push_back(line);
            } else {
                lines.push_back(line);
            }
        }
    }
    return sections;
}

// A glob: * any run of characters, ? any one, # a number (a run of digits
// and minus signs), anything else itself.
bool GlobMatches(const std::string &pattern, const std::string &text)
{
    // rest[j]: whether the pattern from the current place on matches text from j on.
    std::vector<char> rest(text.size() + 1, 0), next(text.size() + 1, 0);
    rest[text.size()] = 1;
    for (std::size_t i = pattern.size(); i-- > 0;) {
        char p = pattern[i];
        next[text.size()] = p == '*' && rest[text.size()];
        for (std::size_t j = text.size(); j-- > 0;) {
            char t = text[j];
            bool number = (t >= '0' && t <= '9') || t == '-';
            if (p == '*') {
                next[j] = rest[j] || next[j + 1];
            } else if (p == '#') {
                next[j] = number && (rest[j + 1] || next[j + 1]);
            } else {
                next[j] = (p == '?' || p == t) && rest[j + 1];
            }
        }
        rest.swap(next);
    }
    return rest[0] != 0;
}

struct Rule {
    std::string pattern;
    std::string after;  // empty, or a pattern an earlier line must match
    std::string reason;
    bool rare;
    std::size_t matched = 0;
    std::string first;  // where it first matched, to reproduce
};

// The fields of a rule's line: the runs between two or more blanks.
std::vector<std::string> FieldsOf(const std::string &text)
{
    std::vector<std::string> fields;
    std::size_t start = text.find_first_not_of(" \t");
    while (start != std::string::npos) {
        std::size_t end = start;
        while (end < text.size() && text[end] != '\t' && text.compare(end, 2, "  ") != 0) {
            ++end;
        }
        std::size_t last = text.find_last_not_of(" ", end - 1);
        fields.push_back(text.substr(start, last + 1 - start));
        start = text.find_first_not_of(" \t", end);
    }
    return fields;
}

bool ReadRules(const std::string &file, std::vector<Rule> &rules, std::string &error)
{
    std::ifstream in(file);
    if (!in) {
        error = "cannot read " + file;
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        bool rare = line.compare(0, 12, "random-rare ") == 0;
        if (!rare && line.compare(0, 7, "random ") != 0) {
            continue;  // a comment, a blank line or a scenario's entry
        }
        std::vector<std::string> fields = FieldsOf(line.substr(line.find(' ')));
        Rule rule{fields.empty() ? "" : fields[0], "", "", rare, 0, ""};
        std::size_t reason = 1;
        if (fields.size() > 2 && fields[1].compare(0, 6, "after ") == 0) {
            rule.after = fields[1].substr(6);
            reason = 2;
        }
        for (std::size_t i = reason; i < fields.size(); ++i) {
            rule.reason += (i == reason ? "" : "  ") + fields[i];
        }
        if (rule.reason.empty()) {
            error = file + ": a random rule without its reason: " + line;
            return false;
        }
        rules.push_back(rule);
    }
    return true;
}

// A record line as rules see it: without its thread, and a handle's slot
// ("h3 = CreateFile(...) -> handle") left out, so that both sides' lines of
// one call start alike whether or not it gave a handle.
std::string RuleForm(const std::string &line)
{
    const std::string thread = "call: ";
    std::string text = line.compare(0, thread.size(), thread) == 0 ? line.substr(thread.size())
                                                                   : line;
    std::size_t equals = text.find(" = ");
    if (text.size() > 1 && text[0] == 'h' && equals != std::string::npos &&
        text.find_first_not_of("0123456789", 1) == equals) {
        text = text.substr(equals + 3);
    }
    return text;
}

// The divergence as rules see it: "CALL -> WINDOWS | LINUX" when both lines
// are of the same call, else "WINDOWS | LINUX".
std::string Divergence(const std::string &onWindows, const std::string &onLinux)
{
    std::string w = RuleForm(onWindows), l = RuleForm(onLinux);
    std::size_t wArrow = w.find(" -> "), lArrow = l.find(" -> ");
    if (wArrow != std::string::npos && wArrow == lArrow &&
        w.compare(0, wArrow, l, 0, lArrow) == 0) {
        return w + " | " + l.substr(lArrow + 4);
    }
    return w + " | " + l;
}

// Whether one of the first `count` lines matches `pattern`.
bool AnyBefore(const std::vector<std::string> &lines, std::size_t count, const std::string &pattern)
{
    for (std::size_t i = 0; i < count && i < lines.size(); ++i) {
        if (GlobMatches(pattern, RuleForm(lines[i]))) {
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char **argv)
{
    bool everyRuleUsed = argc == 5 && std::string(argv[4]) == "--every-rule-used";
    if (argc != 4 && !everyRuleUsed) {
        std::cerr << "usage: " << argv[0]
                  << " WINDOWS_RECORD LINUX_RECORD EXPECTED [--every-rule-used]\n";
        return 2;
    }
    Record windowsRecord, linuxRecord;
    std::vector<Rule> rules;
    std::string error;
    if (!ReadRecord(argv[1], windowsRecord, error) || !ReadRecord(argv[2], linuxRecord, error) ||
        !ReadRules(argv[3], rules, error)) {
        std::cerr << error << '\n';
        return 2;
    }
    std::vector<std::string> order, linuxOrder;
    std::map<std::string, std::vector<std::string>> onWindows = BySequence(windowsRecord, order);
    std::map<std::string, std::vector<std::string>> onLinux = BySequence(linuxRecord, linuxOrder);
    for (const std::string &name : linuxOrder) {
        if (onWindows.find(name) == onWindows.end()) {
            order.push_back(name);
        }
    }

    std::ostringstream faults;
    std::size_t calls = 0, parted = 0, unlisted = 0;
    for (const std::string &name : order) {
        const std::vector<std::string> &w = onWindows[name];
        const std::vector<std::string> &l = onLinux[name];
        calls += w.size();
        std::size_t i = 0;
        while (i < w.size() && i < l.size() && w[i] == l[i]) {
            ++i;
        }
        if (i == w.size() && i == l.size()) {
            continue;
        }
        ++parted;
        std::string wLine = i < w.size() ? w[i] : "(end)";
        std::string lLine = i < l.size() ? l[i] : "(end)";
        std::string text = Divergence(wLine, lLine);
        Rule *listed = nullptr;
        for (Rule &rule : rules) {
            if (GlobMatches(rule.pattern, text) &&
                (rule.after.empty() || AnyBefore(w, i, rule.after))) {
                listed = &rule;
                break;
            }
        }
        if (listed != nullptr) {
            if (listed->matched++ == 0) {
                listed->first = name + ", line " + std::to_string(i + 1);
            }
            continue;
        }
        ++unlisted;
        faults << name << ", line " << i + 1 << ":\n    " << text
               << "\n    Windows (Wine): " << wLine << "\n    Linux:          " << lLine << '\n';
        if (unlisted <= 3) {
            faults << "  the lines before it:\n";
            for (std::size_t j = 0; j < i; ++j) {
                faults << "    " << w[j] << '\n';
            }
        }
    }
    for (const Rule &rule : rules) {
        if (rule.matched == 0 && everyRuleUsed && !rule.rare) {
            faults << "listed in " << argv[3]
                   << " but no sequence parts there: remove it: " << rule.pattern << '\n';
        } else if (rule.matched > 0) {
            std::cout << rule.matched << " as listed (first " << rule.first << "): " << rule.pattern
                      << ": " << rule.reason << '\n';
        }
    }
    std::cout << order.size() << " sections, " << calls << " lines on Windows, " << parted
              << " part from Linux, " << unlisted << " of them not listed\n";
    if (!faults.str().empty()) {
        std::cout << faults.str();
        return 1;
    }
    return 0;
}
