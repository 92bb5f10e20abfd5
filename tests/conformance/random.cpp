// The model behind the random sequences follows what Windows documents: a
// server instance listens from its creation, takes the first client that
// opens its name, and is connected until DisconnectNamedPipe; a read waits
// for data and a flush for the peer to read everything, so the sequences read
// only what the model holds queued and flush only an empty queue. Every
// decision depends on the seed and on what the record shows, never on handle
// values, so both systems make the same calls until their answers part.
#include "random.h"

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "constants.h"
#include "fake_jni.h"
#include "host.h"
#include "java.h"

namespace conformance {

namespace {

// xoshiro256** seeded through splitmix64: the same numbers from every compiler
// and C++ library, which the standard's distributions do not promise.
class Random {
public:
    explicit Random(std::uint64_t seed)
    {
        for (std::uint64_t &word : state_) {
            seed += 0x9e3779b97f4a7c15ull;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            word = z ^ (z >> 31);
        }
    }

    std::uint64_t next()
    {
        std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
        std::uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = rotl(state_[3], 45);
        return result;
    }

    // A number in [0, bound).
    std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }
    bool one_in(std::size_t n) { return below(n) == 0; }

    template <typename T>
    const T &pick(const std::vector<T> &values)
    {
        return values[below(values.size())];
    }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t state_[4];
};

// A released call must have waited this long: far beyond any call that
// returns at once, even on a loaded machine.
constexpr unsigned kReleaseAfterMs = 3000;
// What a sequence keeps queued in one direction of a pipe, well below the
// smallest buffer it asks for, so that no write waits for a reader.
constexpr std::size_t kMostQueued = 1024;
constexpr int kPipeNames = 3;
constexpr std::size_t kFileNames = 3;

// Releases a watched call by closing its handle from the alarm's thread.
class Watch : public CallWatch {
public:
    explicit Watch(const Exports &exports) : exports_(exports), alarm_(kReleaseAfterMs) {}

    void started(jint handle, const std::string &call) override
    {
        alarm_.arm(call,
                   [this, handle] { exports_.CloseHandle(jni_.env(), jni_.someClass(), handle); });
    }

    bool finished() override
    {
        released_ = alarm_.disarm();
        return released_;
    }

    // Whether the last watched call was released, once.
    bool take_released()
    {
        bool released = released_;
        released_ = false;
        return released;
    }

private:
    const Exports &exports_;
    ostrel::fake::CallLog log_;
    ostrel::fake::FakeJni jni_{log_};
    bool released_ = false;
    Alarm alarm_;  // last: its thread ends before the rest goes
};

enum class SlotKind { server, client, file, unknown };

// A handle the sequence was given; "h1", "h2"... in the record.
struct Slot {
    Handle handle;
    SlotKind kind;
    int instance;  // server and client slots
    bool open;
    // Closed, and no handle made since: its number names nothing yet.
    bool number_unused;
};

enum class Link { listening, connected, disconnected };

// One pipe instance, both ends. Queues hold the sizes of what one end wrote
// and the other has not read: messages on a message pipe (0 for an empty
// one), pieces of one stream on a byte pipe.
struct Instance {
    int name;
    bool message_type;
    jint direction;
    Link link;
    bool server_open;
    bool client_open;
    int client;
    bool client_reads;
    bool client_writes;
    std::deque<std::size_t> to_server;
    std::deque<std::size_t> to_client;
};

std::size_t queued(const std::deque<std::size_t> &queue)
{
    std::size_t bytes = 0;
    for (std::size_t size : queue) {
        bytes += size;
    }
    return bytes;
}

// Whether a read finds something at once: data, or an empty message.
bool readable(const std::deque<std::size_t> &queue) { return !queue.empty(); }

// What a read that returned `count` bytes took from the queue.
void consume(std::deque<std::size_t> &queue, std::size_t count)
{
    if (count == 0) {
        if (!queue.empty() && queue.front() == 0) {
            queue.pop_front();
        }
        return;
    }
    while (count > 0 && !queue.empty()) {
        std::size_t taken = count < queue.front() ? count : queue.front();
        queue.front() -= taken;
        count -= taken;
        if (queue.front() == 0) {
            queue.pop_front();
        }
    }
}

std::string cased(Random &random, const std::string &text)
{
    std::string result = text;
    for (char &c : result) {
        if (c >= 'a' && c <= 'z' && random.one_in(2)) {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return result;
}

class Sequence {
public:
    Sequence(const Exports &exports, Watch &watch, std::uint64_t seed, ThreadLines &lines)
        : watch_(watch), seed_(seed), random_(seed),
          caller_(exports, lines, ErrorLines::folded, &watch), directory_(current_directory())
    {
    }

    void run()
    {
        std::size_t calls = 20 + random_.below(50);
        for (index_ = 0; index_ < calls;) {
            if (step()) {
                ++index_;
            }
        }
        for (Slot &slot : slots_) {
            if (slot.open) {
                caller_.CloseHandle(slot.handle);
                closed(slot);
            }
        }
        // Out of the record: a directory of many thousands of files slows
        // every open under Wine, which looks names up without case.
        for (std::size_t number = 0; number < kFileNames; ++number) {
            std::remove(file(number).c_str());
        }
    }

private:
    // One call chosen by weight, if the state allows one of its kind.
    bool step()
    {
        std::size_t roll = random_.below(100);
        if (roll < 12) return create_pipe();
        if (roll < 24) return open_pipe();
        if (roll < 38) return read();
        if (roll < 52) return write();
        if (roll < 57) return flush();
        if (roll < 63) return connect();
        if (roll < 67) return disconnect();
        if (roll < 75) return close();
        if (roll < 80) return wait();
        if (roll < 91) return open_file();
        if (roll < 97) return format_message();
        return print();
    }

    // A name of the sequence's pipe `name`, cased at random: case does not
    // matter to pipe names.
    PipeName pipe_name(int name)
    {
        static const std::vector<std::string> devices = {"\\\\.\\pipe\\", "\\\\.\\PIPE\\",
                                                         "\\\\.\\Pipe\\", "\\\\.\\pIpE\\"};
        // Now and then a name outside the local pipe device, or none at all.
        static const std::vector<std::string> elsewhere = {"\\\\.\\pipx\\", "\\\\server\\pipe\\"};
        if (random_.one_in(300)) {
            std::string device = random_.pick(devices);
            return {device, device};
        }
        std::string device = random_.one_in(100) ? random_.pick(elsewhere) : random_.pick(devices);
        std::string head = cased(random_, "ostrel");
        std::string tail =
            cased(random_, "s" + std::to_string(seed_) + "-" + static_cast<char>('a' + name));
        return {device + head + "-" + std::to_string(current_process_id()) + "-" + tail,
                device + head + "-#-" + tail};
    }

    // Whether the name is one of the sequence's local pipes.
    static bool in_pipe_device(const PipeName &name)
    {
        return name.full.size() > 9 && (name.full.compare(0, 4, "\\\\.\\") == 0) &&
               name.full.compare(4, 5, "pipx\\") != 0;
    }

    std::string file(std::size_t number) const
    {
        return "rnd-" + std::to_string(seed_) + "-" + std::to_string(number) + ".txt";
    }

    PipeName file_name()
    {
        std::string name = file(random_.below(kFileNames));
        switch (random_.below(8)) {
        case 0:
            return {directory_ + "\\" + name, "file:<scratch>\\" + name};
        case 1:
            return {"missing\\" + name, "file:missing\\" + name};
        default:
            return {name, "file:" + name};
        }
    }

    std::string payload(std::size_t size)
    {
        std::string text = std::to_string(seed_) + "." + std::to_string(index_) + ":";
        while (text.size() < size) {
            text += static_cast<char>('a' + text.size() % 26);
        }
        return text.substr(0, size);
    }

    Handle added(const Handle &handle, SlotKind kind, int instance)
    {
        for (Slot &slot : slots_) {
            slot.number_unused = false;
        }
        slots_.push_back({handle, kind, instance, true, false});
        return handle;
    }

    std::string next_slot_name() const { return "h" + std::to_string(slots_.size() + 1); }

    bool create_pipe()
    {
        int name = static_cast<int>(random_.below(kPipeNames));
        PipeName pipe = pipe_name(name);
        static const std::vector<jint> directions = {PIPE_ACCESS_INBOUND, PIPE_ACCESS_OUTBOUND,
                                                     PIPE_ACCESS_DUPLEX, PIPE_ACCESS_DUPLEX};
        jint direction = random_.one_in(50) ? 0 : random_.pick(directions);
        jint openMode = direction;
        if (random_.one_in(24)) openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
        if (random_.one_in(60)) openMode |= 0x00000100;  // no such flag
        // Every instance of a pipe is to ask for its type, as documented;
        // what a system does with a later instance asking for another is
        // left alone.
        int sibling = live_instance(name);
        bool message_type = sibling != -1 ? instances_[sibling].message_type : random_.one_in(2);
        jint pipeMode = message_type ? PIPE_TYPE_MESSAGE : PIPE_TYPE_BYTE;
        if (random_.one_in(message_type ? 2 : 10)) pipeMode |= PIPE_READMODE_MESSAGE;
        if (random_.one_in(60)) pipeMode |= static_cast<jint>(0x80000000u);  // no such flag
        if (random_.one_in(300)) pipeMode |= PIPE_NOWAIT;
        static const std::vector<jint> counts = {1, 1, 2, 3, PIPE_UNLIMITED_INSTANCES};
        jint maxInstances = random_.pick(counts);
        if (random_.one_in(80)) {
            maxInstances = random_.one_in(2) ? 0 : PIPE_UNLIMITED_INSTANCES + 1;  // out of range
        }
        static const std::vector<jint> sizes = {4096, 65536};
        static const std::vector<jint> timeouts = {0, 1, 10, 50};
        Handle handle = caller_.CreateNamedPipe(next_slot_name(), pipe, openMode, pipeMode,
                                                maxInstances, random_.pick(sizes),
                                                random_.pick(sizes), random_.pick(timeouts));
        if (handle.value == -1) {
            return true;
        }
        if (!in_pipe_device(pipe)) {
            added(handle, SlotKind::unknown, -1);
            return true;
        }
        // Listening from its creation, with no client yet and nothing queued.
        Instance created{};
        created.name = name;
        created.message_type = message_type;
        created.direction = direction;
        created.link = Link::listening;
        created.server_open = true;
        created.client = -1;
        instances_.push_back(created);
        added(handle, SlotKind::server, static_cast<int>(instances_.size()) - 1);
        return true;
    }

    // The instance a client of pipe `name` reaches: the first one listening.
    int listening_instance(int name) const
    {
        for (std::size_t i = 0; i < instances_.size(); ++i) {
            const Instance &instance = instances_[i];
            if (instance.name == name && instance.server_open && instance.link == Link::listening) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    // An instance of pipe `name` whose server end is open, or -1.
    int live_instance(int name) const
    {
        for (std::size_t i = 0; i < instances_.size(); ++i) {
            if (instances_[i].name == name && instances_[i].server_open) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    bool pipe_exists(int name) const { return live_instance(name) != -1; }

    bool open_pipe()
    {
        int name = static_cast<int>(random_.below(kPipeNames));
        PipeName pipe = pipe_name(name);
        static const std::vector<jint> accesses = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ_WRITE,
                                                   GENERIC_READ_WRITE,
                                                   GENERIC_READ | FILE_WRITE_ATTRIBUTES};
        static const std::vector<jint> rare_accesses = {0, FILE_APPEND_DATA, FILE_READ_ATTRIBUTES,
                                                        FILE_READ_DATA | FILE_WRITE_DATA};
        jint access = random_.one_in(12) ? random_.pick(rare_accesses) : random_.pick(accesses);
        jint share = random_.one_in(3) ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
        static const std::vector<jint> dispositions = {OPEN_ALWAYS, CREATE_ALWAYS, CREATE_NEW};
        jint disposition = random_.one_in(10) ? random_.pick(dispositions) : OPEN_EXISTING;
        jint flags = random_.one_in(2) ? FILE_ATTRIBUTE_NORMAL : 0;
        Handle handle =
            caller_.CreateFile(next_slot_name(), pipe, access, share, disposition, flags);
        if (handle.value == -1) {
            return true;
        }
        reports_existing(disposition);
        int instance = in_pipe_device(pipe) ? listening_instance(name) : -1;
        if (instance == -1) {
            added(handle, SlotKind::unknown, -1);
            return true;
        }
        Instance &reached = instances_[instance];
        reached.link = Link::connected;
        reached.client_open = true;
        reached.client = static_cast<int>(slots_.size());
        reached.client_reads = (access & (GENERIC_READ | FILE_READ_DATA)) != 0;
        reached.client_writes = (access & (GENERIC_WRITE | FILE_WRITE_DATA)) != 0;
        added(handle, SlotKind::client, instance);
        return true;
    }

    // After an open that succeeded with a disposition that tells whether the
    // object was there: the Java caller asks.
    void reports_existing(jint disposition)
    {
        if (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS) {
            caller_.GetLastError();
        }
    }

    bool open_file()
    {
        static const std::vector<jint> accesses = {
            GENERIC_READ,   GENERIC_WRITE,   GENERIC_READ_WRITE, GENERIC_READ_WRITE,
            FILE_READ_DATA, FILE_WRITE_DATA, FILE_APPEND_DATA,   0};
        static const std::vector<jint> shares = {
            0, FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE};
        jint disposition = random_.one_in(40) ? 6 : 1 + static_cast<jint>(random_.below(5));
        jint access = random_.pick(accesses);
        // Truncation without write access seldom: the systems part on it.
        if (disposition == TRUNCATE_EXISTING && !random_.one_in(20)) {
            access |= GENERIC_WRITE;
        }
        jint flags = random_.one_in(3) ? 0 : FILE_ATTRIBUTE_NORMAL;
        if (random_.one_in(6)) flags |= FILE_FLAG_DELETE_ON_CLOSE;
        PipeName file = file_name();
        Handle handle = caller_.CreateFile(next_slot_name(), file, access, random_.pick(shares),
                                           disposition, flags);
        if (handle.value != -1) {
            reports_existing(disposition);
            added(handle, SlotKind::file, -1);
        }
        return true;
    }

    enum class Call { read, write, flush, connect, disconnect, close };

    // Whether `call` on the slot returns at once, as far as the model knows.
    bool returns_at_once(Call call, const Slot &slot, std::size_t size) const
    {
        if (!slot.open || call == Call::close || call == Call::disconnect) {
            return true;
        }
        if (slot.kind == SlotKind::file) {
            return true;
        }
        if (slot.kind == SlotKind::unknown) {
            return false;
        }
        const Instance &instance = instances_[slot.instance];
        bool server = slot.kind == SlotKind::server;
        if (call == Call::connect) {
            return !server || instance.link == Link::connected;
        }
        if (instance.link != Link::connected) {
            return server ? call != Call::flush : true;
        }
        bool peer_open = server ? instance.client_open : instance.server_open;
        if (!peer_open) {
            return true;
        }
        bool may_read =
            server ? (instance.direction & PIPE_ACCESS_INBOUND) != 0 : instance.client_reads;
        bool may_write =
            server ? (instance.direction & PIPE_ACCESS_OUTBOUND) != 0 : instance.client_writes;
        const std::deque<std::size_t> &incoming = server ? instance.to_server : instance.to_client;
        const std::deque<std::size_t> &outgoing = server ? instance.to_client : instance.to_server;
        switch (call) {
        case Call::read:
            return !may_read || readable(incoming);
        case Call::write:
            return !may_write || queued(outgoing) + size <= kMostQueued;
        case Call::flush:
            return outgoing.empty();
        default:
            return true;
        }
    }

    // A handle for `call`: now and then one that names nothing, else a slot,
    // open or closed, on which the call returns at once.
    const Slot *target(Call call, std::size_t size, Slot &invalid)
    {
        if (random_.one_in(12)) {
            static const std::vector<jint> values = {0, -1, 0x12340000};
            jint value = random_.pick(values);
            invalid = {{value, value == 0x12340000 ? "0x12340000" : std::to_string(value)},
                       SlotKind::unknown,
                       -1,
                       false,
                       true};
            return &invalid;
        }
        // Pipe calls on files, seldom: every one would end its sequence's
        // comparison where the systems disagree on the code.
        bool files = (call != Call::connect && call != Call::disconnect) || random_.one_in(40);
        std::vector<const Slot *> choices, carrying;
        for (const Slot &slot : slots_) {
            if ((slot.open || slot.number_unused) && (files || slot.kind != SlotKind::file) &&
                returns_at_once(call, slot, size)) {
                choices.push_back(&slot);
                if (carries_data(call, slot)) {
                    carrying.push_back(&slot);
                }
            }
        }
        // Most calls go where data moves, which the other choices seldom reach.
        if (!carrying.empty() && !random_.one_in(3)) {
            return random_.pick(carrying);
        }
        return choices.empty() ? nullptr : random_.pick(choices);
    }

    // Whether a read or write on the slot moves data between connected ends.
    bool carries_data(Call call, const Slot &slot) const
    {
        if (!slot.open || (slot.kind != SlotKind::server && slot.kind != SlotKind::client) ||
            (call != Call::read && call != Call::write)) {
            return false;
        }
        const Instance &instance = instances_[slot.instance];
        bool server = slot.kind == SlotKind::server;
        if (instance.link != Link::connected || !instance.server_open || !instance.client_open) {
            return false;
        }
        if (call == Call::read) {
            bool may_read =
                server ? (instance.direction & PIPE_ACCESS_INBOUND) != 0 : instance.client_reads;
            return may_read && readable(server ? instance.to_server : instance.to_client);
        }
        return server ? (instance.direction & PIPE_ACCESS_OUTBOUND) != 0 : instance.client_writes;
    }

    Slot *slot_of(const Slot *target)
    {
        for (Slot &slot : slots_) {
            if (&slot == target) {
                return &slot;
            }
        }
        return nullptr;
    }

    Instance *open_instance(Slot *slot)
    {
        if (slot == nullptr || !slot->open ||
            (slot->kind != SlotKind::server && slot->kind != SlotKind::client)) {
            return nullptr;
        }
        return &instances_[slot->instance];
    }

    // The calls of the last step waited and were released: the handle is closed.
    bool released(Slot *slot)
    {
        if (!watch_.take_released()) {
            return false;
        }
        if (slot != nullptr) {
            closed(*slot);
        }
        return true;
    }

    bool read()
    {
        static const std::vector<jint> sizes = {0, 1, 3, 8, 16, 64, 100, 512};
        jint bytesToRead = random_.one_in(50) ? -1 : random_.pick(sizes);
        Slot invalid{};
        const Slot *chosen = target(Call::read, static_cast<std::size_t>(bytesToRead), invalid);
        if (chosen == nullptr) {
            return false;
        }
        Slot *slot = slot_of(chosen);
        std::optional<std::string> data = caller_.ReadFile(chosen->handle, bytesToRead);
        if (released(slot)) {
            return true;
        }
        Instance *instance = open_instance(slot);
        if (instance == nullptr) {
            return true;
        }
        bool server = slot->kind == SlotKind::server;
        std::deque<std::size_t> &incoming = server ? instance->to_server : instance->to_client;
        if (!data) {
            // A broken or disconnected pipe keeps nothing for this end; a
            // refused read (no read right) leaves the queue as it was.
            bool peer_open = server ? instance->client_open : instance->server_open;
            if (!peer_open || instance->link != Link::connected) {
                incoming.clear();
            }
            return true;
        }
        consume(incoming, data->size());
        if (instance->message_type && bytesToRead > 0 &&
            data->size() == static_cast<std::size_t>(bytesToRead)) {
            caller_.GetLastErrorIs(234);  // ERROR_MORE_DATA: the message goes on
        }
        return true;
    }

    bool write()
    {
        static const std::vector<std::size_t> sizes = {0, 1, 5, 12, 40, 100, 255, 300};
        std::size_t size = random_.one_in(3) ? random_.below(301) : random_.pick(sizes);
        Slot invalid{};
        const Slot *chosen = target(Call::write, size, invalid);
        if (chosen == nullptr) {
            return false;
        }
        Slot *slot = slot_of(chosen);
        jint written = caller_.WriteFile(chosen->handle, payload(size));
        if (released(slot)) {
            return true;
        }
        Instance *instance = open_instance(slot);
        if (instance == nullptr || written < 0) {
            return true;
        }
        std::deque<std::size_t> &outgoing =
            slot->kind == SlotKind::server ? instance->to_client : instance->to_server;
        if (instance->message_type || written > 0) {
            outgoing.push_back(static_cast<std::size_t>(written));
        }
        return true;
    }

    // Flush, connect and disconnect: calls whose effects on the model are
    // only those of their release, or of a disconnect that succeeded.
    bool call_on_handle(Call call)
    {
        Slot invalid{};
        const Slot *chosen = target(call, 0, invalid);
        if (chosen == nullptr) {
            return false;
        }
        Slot *slot = slot_of(chosen);
        jint result = 0;
        switch (call) {
        case Call::flush:
            result = caller_.FlushFileBuffers(chosen->handle);
            break;
        case Call::connect:
            result = caller_.ConnectNamedPipe(chosen->handle);
            break;
        default:
            result = caller_.DisconnectNamedPipe(chosen->handle);
            break;
        }
        if (released(slot)) {
            return true;
        }
        Instance *instance = open_instance(slot);
        if (call == Call::disconnect && result != 0 && instance != nullptr &&
            slot->kind == SlotKind::server) {
            instance->link = Link::disconnected;
            instance->to_server.clear();
            instance->to_client.clear();
        }
        return true;
    }

    bool flush() { return call_on_handle(Call::flush); }
    bool connect() { return call_on_handle(Call::connect); }
    bool disconnect() { return call_on_handle(Call::disconnect); }

    bool close()
    {
        Slot invalid{};
        const Slot *chosen = target(Call::close, 0, invalid);
        if (chosen == nullptr) {
            return false;
        }
        Slot *slot = slot_of(chosen);
        jint result = caller_.CloseHandle(chosen->handle);
        if (slot != nullptr && result != 0) {
            closed(*slot);
        }
        return true;
    }

    // What the model knows once a slot's handle is closed.
    void closed(Slot &slot)
    {
        if (!slot.open) {
            return;
        }
        Instance *instance = open_instance(&slot);
        slot.open = false;
        slot.number_unused = true;
        if (instance == nullptr) {
            return;
        }
        if (slot.kind == SlotKind::server) {
            instance->server_open = false;
            instance->to_server.clear();
        } else {
            instance->client_open = false;
            instance->to_client.clear();
        }
    }

    bool wait()
    {
        int name = static_cast<int>(random_.below(kPipeNames));
        PipeName pipe = pipe_name(name);
        bool at_once =
            !in_pipe_device(pipe) || !pipe_exists(name) || listening_instance(name) != -1;
        static const std::vector<jint> short_waits = {NMPWAIT_USE_DEFAULT_WAIT, 1, 5, 20};
        jint timeOut =
            at_once && random_.one_in(3) ? NMPWAIT_WAIT_FOREVER : random_.pick(short_waits);
        caller_.WaitNamedPipe(pipe, timeOut);
        return true;
    }

    bool format_message()
    {
        static const std::vector<jint> codes = {0,   1,   2,   3,   5,   6,   32,
                                                50,  87,  109, 120, 121, 123, 183,
                                                231, 232, 233, 234, 535, 536, -1};
        jint code =
            random_.one_in(4) ? static_cast<jint>(random_.below(20000)) : random_.pick(codes);
        caller_.FormatMessageLeadIn(code);
        return true;
    }

    // The message leads with the seed and the call's place, which is how the
    // comparison finds each line of standard output its sequence.
    bool print()
    {
        static const std::string characters = "abcXYZ019 %sd\\\"'-";
        std::string message = "[" + std::to_string(seed_) + "." + std::to_string(index_) + "] ";
        for (std::size_t i = random_.below(20); i > 0; --i) {
            message += characters[random_.below(characters.size())];
        }
        caller_.Print(message);
        return true;
    }

    Watch &watch_;
    std::uint64_t seed_;
    Random random_;
    JavaThread caller_;  // the sequence's one Java thread
    std::string directory_;
    std::size_t index_ = 0;
    std::vector<Slot> slots_;
    std::vector<Instance> instances_;
};

}  // namespace

void run_random_sequences(const Exports &exports, std::uint64_t first, std::uint64_t count,
                          std::ostream &out)
{
    Watch watch(exports);
    for (std::uint64_t seed = first; seed < first + count; ++seed) {
        Record record;
        record.begin("random " + std::to_string(seed));
        Sequence sequence(exports, watch, seed, record.thread("call"));
        sequence.run();
        record.write(out);
        out.flush();
    }
}

}  // namespace conformance
