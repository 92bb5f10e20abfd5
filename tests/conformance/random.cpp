// The model behind the random sequences follows what Windows documents: a
// server instance listens from its creation, takes the first client that
// opens its name, and is connected until DisconnectNamedPipe; a read waits
// for data and a flush for the peer to read everything, so the sequences read
// only what the model holds queued and flush only an empty queue. Every
// decision depends on the seed and on what the record shows, never on handle
// values, so both systems make the same calls until their answers part.
//
// Overlapped pairs (a server end on the sequence's port, a client end on none)
// return at once. The model says what each operation has done only where no
// timing decides it: a read waits until the model knows a write filled it,
// and is then reaped with a waiting GetOverlappedResult; a read still waiting
// is polled without waiting only while nothing can have completed it. At most
// one completion packet of I/O is owed at a time, so the port's order is
// never a race: posted packets go in only when none is owed, and a take
// without waiting happens only when the model knows what the port holds.
// CancelIoEx is called only on a read that waits.
//
// A pair is of bytes or of messages (both ends in message read mode, so that
// a read shorter than its message ends with ERROR_MORE_DATA and the next takes
// the rest); its server end may skip the port on success
// (FILE_SKIP_COMPLETION_PORT_ON_SUCCESS: no packet for what succeeds at once,
// one for what waits). An operation may name its record's event, with or
// without the bit that asks for no packet; the event is waited on only where
// the model knows its state: reset by the operation's start, set by its
// completion. A pair is closed now and then with reads waiting on either end,
// and an instance with its connect waiting: each ends through its record, its
// event and the server's packet, which show its status.
#include "random.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "constants.h"
#include "fake_jni.h"
#include "host.h"
#include "java.h"
#include "overlapped_thread.h"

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

    std::uint64_t Next()
    {
        std::uint64_t result = Rotl(state_[1] * 5, 7) * 9;
        std::uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = Rotl(state_[3], 45);
        return result;
    }

    // A number in [0, bound).
    std::size_t Below(std::size_t bound) { return static_cast<std::size_t>(Next() % bound); }
    bool OneIn(std::size_t n) { return Below(n) == 0; }

    template <typename T>
    const T &Pick(const std::vector<T> &values)
    {
        return values[Below(values.size())];
    }

private:
    static std::uint64_t Rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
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

    void Started(jint handle, const std::string &call) override
    {
        alarm_.Arm(call,
                   [this, handle] { exports_.CloseHandle(jni_.Env(), jni_.SomeClass(), handle); });
    }

    bool Finished() override
    {
        released_ = alarm_.Disarm();
        return released_;
    }

    // Whether the last watched call was released, once.
    bool TakeReleased()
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

enum class SlotKind { Server, Client, File, Unknown };

// A handle the sequence was given; "h1", "h2"... in the record.
struct Slot {
    Handle handle;
    SlotKind kind;
    int instance;  // server and client slots
    bool open;
    // Closed, and no handle made since: its number names nothing yet.
    bool numberUnused;
};

enum class Link { Listening, Connected, Disconnected };

// One pipe instance, both ends. Queues hold the sizes of what one end wrote
// and the other has not read: messages on a message pipe (0 for an empty
// one), pieces of one stream on a byte pipe.
struct Instance {
    int name;
    bool messageType;
    jint direction;
    Link link;
    bool serverOpen;
    bool clientOpen;
    int client;
    bool clientReads;
    bool clientWrites;
    std::deque<std::size_t> toServer;
    std::deque<std::size_t> toClient;
};

std::size_t Queued(const std::deque<std::size_t> &queue)
{
    std::size_t bytes = 0;
    for (std::size_t size : queue) {
        bytes += size;
    }
    return bytes;
}

// Whether a read finds something at once: data, or an empty message.
bool Readable(const std::deque<std::size_t> &queue)
{
    return !queue.empty();
}

// What a read that returned `count` bytes took from the queue.
void Consume(std::deque<std::size_t> &queue, std::size_t count)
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

std::string Cased(Random &random, const std::string &text)
{
    std::string result = text;
    for (char &c : result) {
        if (c >= 'a' && c <= 'z' && random.OneIn(2)) {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return result;
}

class Sequence {
public:
    Sequence(const Exports &exports, const OverlappedExports &overlapped, Watch &watch,
             std::uint64_t seed, ThreadLines &lines)
        : watch_(watch), seed_(seed), random_(seed),
          caller_(exports, lines, ErrorLines::Folded, &watch), directory_(CurrentDirectory()),
          overlapped_(exports, overlapped, lines)
    {
    }

    void Run()
    {
        std::size_t calls = 20 + random_.Below(50);
        for (index_ = 0; index_ < calls;) {
            if (Step()) {
                ++index_;
            }
        }
        for (Slot &slot : slots_) {
            if (slot.open) {
                caller_.CloseHandle(slot.handle);
                Closed(slot);
            }
        }
        EndOverlapped();
        // Out of the record: a directory of many thousands of files slows
        // every open under Wine, which looks names up without case.
        for (std::size_t number = 0; number < kFileNames; ++number) {
            std::remove(File(number).c_str());
        }
    }

private:
    // One call chosen by weight, if the state allows one of its kind.
    bool Step()
    {
        if (random_.OneIn(4)) {
            return OverlappedStep();
        }
        std::size_t roll = random_.Below(100);
        if (roll < 12) return CreatePipe();
        if (roll < 24) return OpenPipe();
        if (roll < 38) return Read();
        if (roll < 52) return Write();
        if (roll < 57) return Flush();
        if (roll < 63) return Connect();
        if (roll < 67) return Disconnect();
        if (roll < 75) return Close();
        if (roll < 80) return Wait();
        if (roll < 91) return OpenFile();
        if (roll < 97) return FormatMessage();
        return Print();
    }

    // A name of the sequence's pipe `name`, cased at random: case does not
    // matter to pipe names.
    PipeName CasedPipeName(int name)
    {
        static const std::vector<std::string> devices = {"\\\\.\\pipe\\", "\\\\.\\PIPE\\",
                                                         "\\\\.\\Pipe\\", "\\\\.\\pIpE\\"};
        // Now and then a name outside the local pipe device, or none at all.
        static const std::vector<std::string> elsewhere = {"\\\\.\\pipx\\", "\\\\server\\pipe\\"};
        if (random_.OneIn(300)) {
            std::string device = random_.Pick(devices);
            return {device, device};
        }
        std::string device = random_.OneIn(100) ? random_.Pick(elsewhere) : random_.Pick(devices);
        std::string head = Cased(random_, "ostrel");
        std::string tail = Cased(random_,
                                 "s" + std::to_string(seed_) + "-" + static_cast<char>('a' + name));
        return {device + head + "-" + std::to_string(CurrentProcessId()) + "-" + tail,
                device + head + "-#-" + tail};
    }

    // Whether the name is one of the sequence's local pipes.
    static bool InPipeDevice(const PipeName &name)
    {
        return name.full.size() > 9 && (name.full.compare(0, 4, "\\\\.\\") == 0) &&
               name.full.compare(4, 5, "pipx\\") != 0;
    }

    std::string File(std::size_t number) const
    {
        return "rnd-" + std::to_string(seed_) + "-" + std::to_string(number) + ".txt";
    }

    PipeName FileName()
    {
        std::string name = File(random_.Below(kFileNames));
        switch (random_.Below(8)) {
        case 0:
            return {directory_ + "\\" + name, "file:<scratch>\\" + name};
        case 1:
            return {"missing\\" + name, "file:missing\\" + name};
        default:
            return {name, "file:" + name};
        }
    }

    std::string Payload(std::size_t size)
    {
        std::string text = std::to_string(seed_) + "." + std::to_string(index_) + ":";
        while (text.size() < size) {
            text += static_cast<char>('a' + text.size() % 26);
        }
        return text.substr(0, size);
    }

    void HandlesMade()
    {
        for (Slot &slot : slots_) {
            slot.numberUnused = false;
        }
    }

    Handle Added(const Handle &handle, SlotKind kind, int instance)
    {
        HandlesMade();
        slots_.push_back({handle, kind, instance, true, false});
        return handle;
    }

    std::string NextSlotName() const { return "h" + std::to_string(slots_.size() + 1); }

    bool CreatePipe()
    {
        int name = static_cast<int>(random_.Below(kPipeNames));
        PipeName pipe = CasedPipeName(name);
        static const std::vector<jint> directions = {PIPE_ACCESS_INBOUND, PIPE_ACCESS_OUTBOUND,
                                                     PIPE_ACCESS_DUPLEX, PIPE_ACCESS_DUPLEX};
        jint direction = random_.OneIn(50) ? 0 : random_.Pick(directions);
        jint openMode = direction;
        if (random_.OneIn(24)) openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
        if (random_.OneIn(60)) openMode |= 0x00000100;  // no such flag
        // Every instance of a pipe is to ask for its type, as documented;
        // what a system does with a later instance asking for another is
        // left alone.
        int sibling = LiveInstance(name);
        bool messageType = sibling != -1 ? instances_[sibling].messageType : random_.OneIn(2);
        jint pipeMode = messageType ? PIPE_TYPE_MESSAGE : PIPE_TYPE_BYTE;
        if (random_.OneIn(messageType ? 2 : 10)) pipeMode |= PIPE_READMODE_MESSAGE;
        if (random_.OneIn(60)) pipeMode |= static_cast<jint>(0x80000000u);  // no such flag
        if (random_.OneIn(300)) pipeMode |= PIPE_NOWAIT;
        static const std::vector<jint> counts = {1, 1, 2, 3, PIPE_UNLIMITED_INSTANCES};
        jint maxInstances = random_.Pick(counts);
        if (random_.OneIn(80)) {
            maxInstances = random_.OneIn(2) ? 0 : PIPE_UNLIMITED_INSTANCES + 1;  // out of range
        }
        static const std::vector<jint> sizes = {4096, 65536};
        static const std::vector<jint> timeouts = {0, 1, 10, 50};
        Handle handle = caller_.CreateNamedPipe(NextSlotName(), pipe, openMode, pipeMode,
                                                maxInstances, random_.Pick(sizes),
                                                random_.Pick(sizes), random_.Pick(timeouts));
        if (handle.value == -1) {
            return true;
        }
        if (!InPipeDevice(pipe)) {
            Added(handle, SlotKind::Unknown, -1);
            return true;
        }
        // Listening from its creation, with no client yet and nothing queued.
        Instance created{};
        created.name = name;
        created.messageType = messageType;
        created.direction = direction;
        created.link = Link::Listening;
        created.serverOpen = true;
        created.client = -1;
        instances_.push_back(created);
        Added(handle, SlotKind::Server, static_cast<int>(instances_.size()) - 1);
        return true;
    }

    // The instance a client of pipe `name` reaches: the first one listening.
    int ListeningInstance(int name) const
    {
        for (std::size_t i = 0; i < instances_.size(); ++i) {
            const Instance &instance = instances_[i];
            if (instance.name == name && instance.serverOpen && instance.link == Link::Listening) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    // An instance of pipe `name` whose server end is open, or -1.
    int LiveInstance(int name) const
    {
        for (std::size_t i = 0; i < instances_.size(); ++i) {
            if (instances_[i].name == name && instances_[i].serverOpen) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    // Whether pipe `name` exists: an instance of it lasts until the last
    // handle to it closes, its client's as well as its server's.
    bool PipeExists(int name) const
    {
        for (const Instance &instance : instances_) {
            if (instance.name == name &&
                (instance.serverOpen ||
                 (instance.link == Link::Connected && instance.clientOpen))) {
                return true;
            }
        }
        return false;
    }

    bool OpenPipe()
    {
        int name = static_cast<int>(random_.Below(kPipeNames));
        PipeName pipe = CasedPipeName(name);
        static const std::vector<jint> accesses = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ_WRITE,
                                                   GENERIC_READ_WRITE,
                                                   GENERIC_READ | FILE_WRITE_ATTRIBUTES};
        static const std::vector<jint> rareAccesses = {0, FILE_APPEND_DATA, FILE_READ_ATTRIBUTES,
                                                       FILE_READ_DATA | FILE_WRITE_DATA};
        jint access = random_.OneIn(12) ? random_.Pick(rareAccesses) : random_.Pick(accesses);
        jint share = random_.OneIn(3) ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
        static const std::vector<jint> dispositions = {OPEN_ALWAYS, CREATE_ALWAYS, CREATE_NEW};
        jint disposition = random_.OneIn(10) ? random_.Pick(dispositions) : OPEN_EXISTING;
        jint flags = random_.OneIn(2) ? FILE_ATTRIBUTE_NORMAL : 0;
        Handle handle = caller_.CreateFile(NextSlotName(), pipe, access, share, disposition, flags);
        if (handle.value == -1) {
            return true;
        }
        ReportsExisting(disposition);
        int instance = InPipeDevice(pipe) ? ListeningInstance(name) : -1;
        if (instance == -1) {
            Added(handle, SlotKind::Unknown, -1);
            return true;
        }
        Instance &reached = instances_[instance];
        reached.link = Link::Connected;
        reached.clientOpen = true;
        reached.client = static_cast<int>(slots_.size());
        reached.clientReads = (access & (GENERIC_READ | FILE_READ_DATA)) != 0;
        reached.clientWrites = (access & (GENERIC_WRITE | FILE_WRITE_DATA)) != 0;
        Added(handle, SlotKind::Client, instance);
        return true;
    }

    // After an open that succeeded with a disposition that tells whether the
    // object was there: the Java caller asks.
    void ReportsExisting(jint disposition)
    {
        if (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS) {
            caller_.GetLastError();
        }
    }

    bool OpenFile()
    {
        static const std::vector<jint> accesses = {GENERIC_READ,       GENERIC_WRITE,
                                                   GENERIC_READ_WRITE, GENERIC_READ_WRITE,
                                                   FILE_READ_DATA,     FILE_WRITE_DATA,
                                                   FILE_APPEND_DATA,   0};
        static const std::vector<jint> shares = {0, FILE_SHARE_READ, FILE_SHARE_WRITE,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE |
                                                     FILE_SHARE_DELETE};
        jint disposition = random_.OneIn(40) ? 6 : 1 + static_cast<jint>(random_.Below(5));
        jint access = random_.Pick(accesses);
        // Truncation without write access seldom: the systems part on it.
        if (disposition == TRUNCATE_EXISTING && !random_.OneIn(20)) {
            access |= GENERIC_WRITE;
        }
        jint flags = random_.OneIn(3) ? 0 : FILE_ATTRIBUTE_NORMAL;
        if (random_.OneIn(6)) flags |= FILE_FLAG_DELETE_ON_CLOSE;
        PipeName file = FileName();
        Handle handle = caller_.CreateFile(NextSlotName(), file, access, random_.Pick(shares),
                                           disposition, flags);
        if (handle.value != -1) {
            ReportsExisting(disposition);
            Added(handle, SlotKind::File, -1);
        }
        return true;
    }

    enum class Call { Read, Write, Flush, Connect, Disconnect, Close };

    // Whether `call` on the slot returns at once, as far as the model knows.
    bool ReturnsAtOnce(Call call, const Slot &slot, std::size_t size) const
    {
        if (!slot.open || call == Call::Close || call == Call::Disconnect) {
            return true;
        }
        if (slot.kind == SlotKind::File) {
            return true;
        }
        if (slot.kind == SlotKind::Unknown) {
            return false;
        }
        const Instance &instance = instances_[slot.instance];
        bool server = slot.kind == SlotKind::Server;
        if (call == Call::Connect) {
            return !server || instance.link == Link::Connected;
        }
        if (instance.link != Link::Connected) {
            return server ? call != Call::Flush : true;
        }
        bool peerOpen = server ? instance.clientOpen : instance.serverOpen;
        if (!peerOpen) {
            return true;
        }
        bool mayRead = server ? (instance.direction & PIPE_ACCESS_INBOUND) != 0
                              : instance.clientReads;
        bool mayWrite = server ? (instance.direction & PIPE_ACCESS_OUTBOUND) != 0
                               : instance.clientWrites;
        const std::deque<std::size_t> &incoming = server ? instance.toServer : instance.toClient;
        const std::deque<std::size_t> &outgoing = server ? instance.toClient : instance.toServer;
        switch (call) {
        case Call::Read:
            return !mayRead || Readable(incoming);
        case Call::Write:
            return !mayWrite || Queued(outgoing) + size <= kMostQueued;
        case Call::Flush:
            return outgoing.empty();
        default:
            return true;
        }
    }

    // A handle for `call`: now and then one that names nothing, else a slot,
    // open or closed, on which the call returns at once.
    const Slot *Target(Call call, std::size_t size, Slot &invalid)
    {
        if (random_.OneIn(12)) {
            static const std::vector<jint> values = {0, -1, 0x12340000};
            jint value = random_.Pick(values);
            invalid = {{value, value == 0x12340000 ? "0x12340000" : std::to_string(value)},
                       SlotKind::Unknown,
                       -1,
                       false,
                       true};
            return &invalid;
        }
        // Pipe calls on files, seldom: every one would end its sequence's
        // comparison where the systems disagree on the code.
        bool files = (call != Call::Connect && call != Call::Disconnect) || random_.OneIn(40);
        std::vector<const Slot *> choices, carrying;
        for (const Slot &slot : slots_) {
            if ((slot.open || slot.numberUnused) && (files || slot.kind != SlotKind::File) &&
                ReturnsAtOnce(call, slot, size)) {
                choices.push_back(&slot);
                if (CarriesData(call, slot)) {
                    carrying.push_back(&slot);
                }
            }
        }
        // Most calls go where data moves, which the other choices seldom reach.
        if (!carrying.empty() && !random_.OneIn(3)) {
            return random_.Pick(carrying);
        }
        return choices.empty() ? nullptr : random_.Pick(choices);
    }

    // Whether a read or write on the slot moves data between connected ends.
    bool CarriesData(Call call, const Slot &slot) const
    {
        if (!slot.open || (slot.kind != SlotKind::Server && slot.kind != SlotKind::Client) ||
            (call != Call::Read && call != Call::Write)) {
            return false;
        }
        const Instance &instance = instances_[slot.instance];
        bool server = slot.kind == SlotKind::Server;
        if (instance.link != Link::Connected || !instance.serverOpen || !instance.clientOpen) {
            return false;
        }
        if (call == Call::Read) {
            bool mayRead = server ? (instance.direction & PIPE_ACCESS_INBOUND) != 0
                                  : instance.clientReads;
            return mayRead && Readable(server ? instance.toServer : instance.toClient);
        }
        return server ? (instance.direction & PIPE_ACCESS_OUTBOUND) != 0 : instance.clientWrites;
    }

    Slot *SlotOf(const Slot *target)
    {
        for (Slot &slot : slots_) {
            if (&slot == target) {
                return &slot;
            }
        }
        return nullptr;
    }

    Instance *OpenInstance(Slot *slot)
    {
        if (slot == nullptr || !slot->open ||
            (slot->kind != SlotKind::Server && slot->kind != SlotKind::Client)) {
            return nullptr;
        }
        return &instances_[slot->instance];
    }

    // The calls of the last step waited and were released: the handle is closed.
    bool Released(Slot *slot)
    {
        if (!watch_.TakeReleased()) {
            return false;
        }
        if (slot != nullptr) {
            Closed(*slot);
        }
        return true;
    }

    bool Read()
    {
        static const std::vector<jint> sizes = {0, 1, 3, 8, 16, 64, 100, 512};
        jint bytesToRead = random_.OneIn(50) ? -1 : random_.Pick(sizes);
        Slot invalid{};
        const Slot *chosen = Target(Call::Read, static_cast<std::size_t>(bytesToRead), invalid);
        if (chosen == nullptr) {
            return false;
        }
        Slot *slot = SlotOf(chosen);
        std::optional<std::string> data = caller_.ReadFile(chosen->handle, bytesToRead);
        if (Released(slot)) {
            return true;
        }
        Instance *instance = OpenInstance(slot);
        if (instance == nullptr) {
            return true;
        }
        bool server = slot->kind == SlotKind::Server;
        std::deque<std::size_t> &incoming = server ? instance->toServer : instance->toClient;
        if (!data) {
            // A broken or disconnected pipe keeps nothing for this end; a
            // refused read (no read right) leaves the queue as it was.
            bool peerOpen = server ? instance->clientOpen : instance->serverOpen;
            if (!peerOpen || instance->link != Link::Connected) {
                incoming.clear();
            }
            return true;
        }
        Consume(incoming, data->size());
        if (instance->messageType && bytesToRead > 0 &&
            data->size() == static_cast<std::size_t>(bytesToRead)) {
            caller_.GetLastErrorIs(234);  // ERROR_MORE_DATA: the message goes on
        }
        return true;
    }

    bool Write()
    {
        static const std::vector<std::size_t> sizes = {0, 1, 5, 12, 40, 100, 255, 300};
        std::size_t size = random_.OneIn(3) ? random_.Below(301) : random_.Pick(sizes);
        Slot invalid{};
        const Slot *chosen = Target(Call::Write, size, invalid);
        if (chosen == nullptr) {
            return false;
        }
        Slot *slot = SlotOf(chosen);
        jint written = caller_.WriteFile(chosen->handle, Payload(size));
        if (Released(slot)) {
            return true;
        }
        Instance *instance = OpenInstance(slot);
        if (instance == nullptr || written < 0) {
            return true;
        }
        std::deque<std::size_t> &outgoing = slot->kind == SlotKind::Server ? instance->toClient
                                                                           : instance->toServer;
        if (instance->messageType || written > 0) {
            outgoing.push_back(static_cast<std::size_t>(written));
        }
        return true;
    }

    // Flush, connect and disconnect: calls whose effects on the model are
    // only those of their release, or of a disconnect that succeeded.
    bool CallOnHandle(Call call)
    {
        Slot invalid{};
        const Slot *chosen = Target(call, 0, invalid);
        if (chosen == nullptr) {
            return false;
        }
        Slot *slot = SlotOf(chosen);
        jint result = 0;
        switch (call) {
        case Call::Flush:
            result = caller_.FlushFileBuffers(chosen->handle);
            break;
        case Call::Connect:
            result = caller_.ConnectNamedPipe(chosen->handle);
            break;
        default:
            result = caller_.DisconnectNamedPipe(chosen->handle);
            break;
        }
        if (Released(slot)) {
            return true;
        }
        Instance *instance = OpenInstance(slot);
        if (call == Call::Disconnect && result != 0 && instance != nullptr &&
            slot->kind == SlotKind::Server) {
            instance->link = Link::Disconnected;
            instance->toServer.clear();
            instance->toClient.clear();
        }
        return true;
    }

    bool Flush() { return CallOnHandle(Call::Flush); }
    bool Connect() { return CallOnHandle(Call::Connect); }
    bool Disconnect() { return CallOnHandle(Call::Disconnect); }

    bool Close()
    {
        Slot invalid{};
        const Slot *chosen = Target(Call::Close, 0, invalid);
        if (chosen == nullptr) {
            return false;
        }
        Slot *slot = SlotOf(chosen);
        jint result = caller_.CloseHandle(chosen->handle);
        if (slot != nullptr && result != 0) {
            Closed(*slot);
        }
        return true;
    }

    // What the model knows once a slot's handle is closed.
    void Closed(Slot &slot)
    {
        if (!slot.open) {
            return;
        }
        Instance *instance = OpenInstance(&slot);
        slot.open = false;
        slot.numberUnused = true;
        if (instance == nullptr) {
            return;
        }
        if (slot.kind == SlotKind::Server) {
            instance->serverOpen = false;
            instance->toServer.clear();
        } else {
            instance->clientOpen = false;
            instance->toClient.clear();
        }
    }

    bool Wait()
    {
        int name = static_cast<int>(random_.Below(kPipeNames));
        PipeName pipe = CasedPipeName(name);
        bool atOnce = !InPipeDevice(pipe) || !PipeExists(name) || ListeningInstance(name) != -1;
        static const std::vector<jint> shortWaits = {NMPWAIT_USE_DEFAULT_WAIT, 1, 5, 20};
        jint timeOut = atOnce && random_.OneIn(3) ? NMPWAIT_WAIT_FOREVER : random_.Pick(shortWaits);
        caller_.WaitNamedPipe(pipe, timeOut);
        return true;
    }

    bool FormatMessage()
    {
        static const std::vector<jint> codes = {0,   1,   2,   3,   5,   6,   32,
                                                50,  87,  109, 120, 121, 123, 183,
                                                231, 232, 233, 234, 535, 536, -1};
        bool arbitrary = random_.OneIn(4);
        jint code = arbitrary ? static_cast<jint>(random_.Below(20000)) : random_.Pick(codes);
        caller_.FormatMessageLeadIn(code);
        // The layer has texts for its own codes only, and fails with 317 for
        // others that Windows has texts for (docs/differences-from-windows.md):
        // the last error is set again, so that a later read's question
        // whether it left 234 sees no earlier call's code.
        if (arbitrary) {
            overlapped_.SetLastError(0);
        }
        return true;
    }

    // The message leads with the seed and the call's place, which is how the
    // comparison finds each line of standard output its sequence.
    bool Print()
    {
        static const std::string characters = "abcXYZ019 %sd\\\"'-";
        std::string message = "[" + std::to_string(seed_) + "." + std::to_string(index_) + "] ";
        for (std::size_t i = random_.Below(20); i > 0; --i) {
            message += characters[random_.Below(characters.size())];
        }
        caller_.Print(message);
        return true;
    }

    // One end of an overlapped pair, and the read it has started: waiting
    // (nothing has reached it), done (the model knows what it took) or none.
    struct OverlappedEnd {
        Handle handle;
        int read = -1;  // its record
        jint length = 0;
        bool readDone = false;
        bool readMore = false;  // done with ERROR_MORE_DATA: a message longer than the read
        bool owes = false;      // its completion queues a packet
        // What is queued for this end: pieces of a stream, or messages.
        std::deque<std::size_t> incoming;
    };

    struct OverlappedPair {
        OverlappedEnd ends[2];  // server, client
        std::string number;
        bool messages = false;       // message type, both ends in message read mode
        bool skipOnSuccess = false;  // the server end's FILE_SKIP_COMPLETION_PORT_ON_SUCCESS
    };

    // What the model knows of a record's event: nothing made yet, its state,
    // set by a completion that may not show yet, or not known (a waiting
    // GetOverlappedResult may or may not have taken an automatic event's
    // signal).
    enum class EventState { None, Unsignaled, Signaled, Coming, Unknown };

    struct RecordEvent {
        Handle handle;
        bool manual = false;
        EventState state = EventState::None;
    };

    // How one operation is started: with the record's event in hEvent or
    // not, and with the bit that asks for no packet.
    struct Use {
        bool event = false;
        bool noPacket = false;
    };

    static constexpr int kRecords = 8;
    static constexpr std::size_t kPairs = 2;
    static constexpr std::size_t kMostOverlappedQueued = 400;  // below the 512-byte buffers
    static constexpr jint kOwedWait = 10000;                   // only for what is known to come
    static constexpr jint kModeSkipPort = 1;  // FILE_SKIP_COMPLETION_PORT_ON_SUCCESS

    int FreeRecord()
    {
        for (int record = 0; record < kRecords; ++record) {
            if (!recordBusy_[record]) {
                return record;
            }
        }
        return -1;
    }

    bool OverlappedStep()
    {
        switch (random_.Below(12)) {
        case 0:
            return NewPair();
        case 1:
        case 2:
            return OverlappedRead();
        case 3:
        case 4:
            return OverlappedWrite();
        case 5:
            return Reap();
        case 6:
            return Cancel();
        case 7:
            return Post();
        case 8:
            return Take();
        case 9:
        case 10:
            return EventStep();
        default:
            return ClosePair();
        }
    }

    OverlappedPair *SomePair()
    {
        return pairs_.empty() ? nullptr : &pairs_[random_.Below(pairs_.size())];
    }

    // Chosen before any call, so that a step refused afterwards has made none.
    Use ChooseUse()
    {
        Use use;
        use.event = random_.OneIn(3);
        use.noPacket = use.event && random_.OneIn(4);
        return use;
    }

    // The record's event made on its first use; an operation's start resets
    // it (the documentation of OVERLAPPED's hEvent).
    void Apply(int record, const Use &use)
    {
        RecordEvent &event = events_[record];
        if (use.event && event.state == EventState::None) {
            event.manual = random_.OneIn(2);
            bool initial = random_.OneIn(2);
            HandlesMade();  // it may take a closed slot's number
            event.handle = overlapped_.CreateEvent("e" + std::to_string(record), event.manual,
                                                   initial);
            if (event.handle.value == 0) {
                recordUse_[record] = {};
                overlapped_.UseEvent(record, {0, ""}, false);
                return;
            }
            event.state = initial ? EventState::Signaled : EventState::Unsignaled;
        }
        recordUse_[record] = use;
        overlapped_.UseEvent(record, use.event ? event.handle : Handle{0, ""}, use.noPacket);
        if (use.event) {
            event.state = EventState::Unsignaled;
        }
    }

    bool HasEvent(int record) const { return recordUse_[record].event; }

    // A record's operation has completed, or is known to complete.
    void Completed(int record)
    {
        if (HasEvent(record)) {
            events_[record].state = EventState::Coming;
        }
    }

    // A waiting GetOverlappedResult returns at once when the record shows the
    // operation done, else waits on the event: an automatic event's signal
    // may be gone after it.
    void Reaped(int record)
    {
        if (HasEvent(record) && !events_[record].manual) {
            events_[record].state = EventState::Unknown;
        }
    }

    // Waits on the event of a record whose operation is known to complete.
    void AwaitEvent(int record)
    {
        RecordEvent &event = events_[record];
        overlapped_.WaitForSingleObject(event.handle, kOwedWait);
        event.state = event.manual ? EventState::Signaled : EventState::Unsignaled;
    }

    // A server on the port that takes a connect waiting for its client, the
    // client, and the connect reaped: the connect's packet is owed. Now and
    // then the server closes with its connect waiting instead.
    bool NewPair()
    {
        int record = FreeRecord();
        if (pairs_.size() >= kPairs || owedPackets_ != 0 || record == -1) {
            return false;
        }
        // New handles may take the numbers of closed slots.
        HandlesMade();
        if (!portOpen_) {
            port_ = overlapped_.CreatePort("port");
            if (port_.value == 0) {
                return true;
            }
            portOpen_ = true;
        }
        bool abandon = postedPackets_ == 0 && random_.OneIn(8);
        OverlappedPair pair;
        pair.number = std::to_string(++pairsMade_);
        pair.messages = random_.OneIn(2);
        bool skip = random_.OneIn(3);
        PipeName pipe = UniquePipeName("rnd-" + std::to_string(seed_) + "-ov" + pair.number);
        jint pipeMode = pair.messages ? PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE : PIPE_TYPE_BYTE;
        pair.ends[0].handle = overlapped_.CreateNamedPipe("os" + pair.number, pipe,
                                                          PIPE_ACCESS_DUPLEX | kFileFlagOverlapped,
                                                          pipeMode);
        if (pair.ends[0].handle.value == -1) {
            return true;
        }
        overlapped_.CreateIoCompletionPort(pair.ends[0].handle, port_,
                                           static_cast<jlong>(pairsMade_));
        if (skip) {
            pair.skipOnSuccess = overlapped_.SetFileCompletionNotificationModes(pair.ends[0].handle,
                                                                                kModeSkipPort) != 0;
        }
        Apply(record, Use{});
        // No client yet: the connect waits, and queues its packet whatever the mode.
        overlapped_.ConnectNamedPipe(pair.ends[0].handle, record);
        overlapped_.GetOverlappedResult(pair.ends[0].handle, record, false, false);
        if (abandon) {
            // Closed with the connect waiting: the packet tells how it ended.
            overlapped_.CloseHandle(pair.ends[0].handle);
            overlapped_.GetQueuedCompletionStatusEx(port_, 1 + static_cast<jint>(random_.Below(4)),
                                                    kOwedWait);
            overlapped_.ShowRecord(record);
            return true;
        }
        pair.ends[1].handle = overlapped_.CreateFile("oc" + pair.number, pipe, kFileFlagOverlapped);
        if (pair.ends[1].handle.value == -1) {
            overlapped_.CancelIoEx(pair.ends[0].handle, record);
            overlapped_.GetOverlappedResult(pair.ends[0].handle, record, true, false);
            ++owedPackets_;
            overlapped_.CloseHandle(pair.ends[0].handle);
            return true;
        }
        overlapped_.GetOverlappedResult(pair.ends[0].handle, record, true, false);
        ++owedPackets_;
        if (pair.messages) {
            overlapped_.SetNamedPipeHandleState(pair.ends[1].handle, PIPE_READMODE_MESSAGE);
        }
        pairs_.push_back(pair);
        return true;
    }

    // What a read of `length` takes at once of what is queued: on a message
    // pipe one message, or its first `length` bytes, the rest left for the
    // next read (ERROR_MORE_DATA).
    static std::size_t TakeQueued(const OverlappedPair &pair, OverlappedEnd &end, jint length,
                                  bool *more)
    {
        std::size_t wanted = static_cast<std::size_t>(length);
        *more = false;
        if (!pair.messages) {
            std::size_t taken = std::min(Queued(end.incoming), wanted);
            Consume(end.incoming, taken);
            return taken;
        }
        std::size_t message = end.incoming.front();
        if (message > wanted) {
            end.incoming.front() -= wanted;
            *more = true;
            return wanted;
        }
        end.incoming.pop_front();
        return message;
    }

    // A read: at once from what is queued, else one that waits.
    bool OverlappedRead()
    {
        OverlappedPair *pair = SomePair();
        int record = FreeRecord();
        if (pair == nullptr || record == -1) {
            return false;
        }
        int side = static_cast<int>(random_.Below(2));
        OverlappedEnd &end = pair->ends[side];
        if (end.read != -1) {
            return false;
        }
        static const std::vector<jint> lengths = {1, 4, 16, 64, 200};
        jint length = random_.Pick(lengths);
        bool completes = !end.incoming.empty();
        bool more = pair->messages && completes &&
                    end.incoming.front() > static_cast<std::size_t>(length);
        // Kept out: a skipping end's read that gets ERROR_MORE_DATA at once.
        // Windows queues its packet (only "a request [that] returns success
        // immediately" goes without one); Wine 8 queues none
        // (docs/differences-from-windows.md).
        if (side == 0 && more && pair->skipOnSuccess) {
            return false;
        }
        Use use = ChooseUse();
        bool owes = side == 0 && !use.noPacket && !(completes && !more && pair->skipOnSuccess);
        if (completes && owes && owedPackets_ != 0) {
            return false;
        }
        Apply(record, use);
        jint result = overlapped_.ReadFile(end.handle, record, length);
        if (completes) {
            if (result != 0 || more) {
                bool endedMore = false;
                TakeQueued(*pair, end, length, &endedMore);
                overlapped_.GetOverlappedResult(end.handle, record, false, true);
                if (endedMore) {
                    overlapped_.ShowRecord(record);
                }
                if (owes) {
                    ++owedPackets_;
                }
                Completed(record);
            } else if (HasEvent(record)) {
                events_[record].state = EventState::Unknown;
            }
            return true;
        }
        end.read = record;
        end.length = length;
        end.readDone = false;
        end.readMore = false;
        end.owes = owes;
        recordBusy_[record] = true;
        // Nothing can have reached it yet: not done, whatever the timing.
        if (random_.OneIn(2)) {
            overlapped_.GetOverlappedResult(end.handle, record, false, true);
        }
        return true;
    }

    // A write, done at once into the pipe's buffer; a read waiting on the
    // other end takes what it can of it.
    bool OverlappedWrite()
    {
        OverlappedPair *pair = SomePair();
        int record = FreeRecord();
        if (pair == nullptr || record == -1) {
            return false;
        }
        int side = static_cast<int>(random_.Below(2));
        OverlappedEnd &peer = pair->ends[1 - side];
        bool fillsRead = peer.read != -1 && !peer.readDone;
        std::size_t size = 1 + random_.Below(100);
        if (Queued(peer.incoming) + size > kMostOverlappedQueued) {
            return false;
        }
        Use use = ChooseUse();
        // The server's write owes its packet unless it skips; a read of the
        // server it fills owes one too.
        bool owesOwn = side == 0 && !use.noPacket && !pair->skipOnSuccess;
        bool owesPeer = fillsRead && peer.owes;
        if (owedPackets_ != 0 && (owesOwn || owesPeer)) {
            return false;
        }
        Apply(record, use);
        jint result = overlapped_.WriteFile(pair->ends[side].handle, record,
                                            Payload(size).substr(0, size));
        if (result == 0) {
            if (HasEvent(record)) {
                events_[record].state = EventState::Unknown;
            }
            return true;
        }
        overlapped_.GetOverlappedResult(pair->ends[side].handle, record, false, false);
        Completed(record);
        if (owesOwn) {
            ++owedPackets_;
        }
        std::size_t rest = size;
        if (fillsRead) {
            std::size_t taken = std::min(size, static_cast<std::size_t>(peer.length));
            peer.readDone = true;
            peer.readMore = pair->messages && taken < size;
            rest -= taken;
            if (owesPeer) {
                ++owedPackets_;
            }
            Completed(peer.read);
        }
        if (rest > 0) {
            peer.incoming.push_back(rest);
        }
        return true;
    }

    // A done read's result: the count and bytes, and with ERROR_MORE_DATA
    // the record, whose InternalHigh holds the count.
    void ShowRead(OverlappedEnd &end, bool wait = true)
    {
        overlapped_.GetOverlappedResult(end.handle, end.read, wait, true);
        if (end.readMore) {
            overlapped_.ShowRecord(end.read);
        }
        Reaped(end.read);
        recordBusy_[end.read] = false;
        end.read = -1;
    }

    // A read the model knows done, reaped: waiting is certain to end at once.
    bool Reap()
    {
        OverlappedPair *pair = SomePair();
        if (pair == nullptr) {
            return false;
        }
        OverlappedEnd &end = pair->ends[random_.Below(2)];
        if (end.read == -1 || !end.readDone) {
            return false;
        }
        // After its event, the result without waiting: the documentation warns
        // that a waiting GetOverlappedResult may wait on an automatic event
        // whose signal the wait took.
        if (HasEvent(end.read) && random_.OneIn(2)) {
            AwaitEvent(end.read);
            ShowRead(end, false);
            return true;
        }
        ShowRead(end);
        return true;
    }

    // A waiting read cancelled, and reaped.
    bool Cancel()
    {
        OverlappedPair *pair = SomePair();
        if (pair == nullptr) {
            return false;
        }
        int side = static_cast<int>(random_.Below(2));
        OverlappedEnd &end = pair->ends[side];
        if (end.read == -1 || end.readDone || (end.owes && owedPackets_ != 0)) {
            return false;
        }
        CancelRead(end);
        return true;
    }

    void CancelRead(OverlappedEnd &end)
    {
        overlapped_.CancelIoEx(end.handle, random_.OneIn(3) ? -1 : end.read);
        overlapped_.GetOverlappedResult(end.handle, end.read, true, false);
        if (end.owes) {
            ++owedPackets_;
        }
        Completed(end.read);
        Reaped(end.read);
        recordBusy_[end.read] = false;
        end.read = -1;
    }

    // A record's event where the model knows its state: signaled now or
    // soon (a wait that ends), unsignaled (one that times out at once); or
    // set or reset by hand while its record is idle.
    bool EventStep()
    {
        if (random_.OneIn(4)) {
            return CallOnNoFile();
        }
        std::vector<int> known;
        for (int record = 0; record < kRecords; ++record) {
            if (events_[record].state != EventState::None &&
                events_[record].state != EventState::Unknown) {
                known.push_back(record);
            }
        }
        if (known.empty()) {
            return false;
        }
        int record = random_.Pick(known);
        RecordEvent &event = events_[record];
        switch (event.state) {
        case EventState::Coming:
            AwaitEvent(record);
            return true;
        default:
            break;
        }
        if (!recordBusy_[record] && random_.OneIn(3)) {
            if (random_.OneIn(2)) {
                overlapped_.SetEvent(event.handle);
                event.state = EventState::Signaled;
            } else {
                overlapped_.ResetEvent(event.handle);
                event.state = EventState::Unsignaled;
            }
            return true;
        }
        overlapped_.WaitForSingleObject(event.handle, 0);
        if (event.state == EventState::Signaled && !event.manual) {
            event.state = EventState::Unsignaled;
        }
        return true;
    }

    // A call that takes a file, on an event or the port: each fails at once.
    bool CallOnNoFile()
    {
        std::vector<Handle> handles;
        for (const RecordEvent &event : events_) {
            if (event.state != EventState::None) {
                handles.push_back(event.handle);
            }
        }
        if (portOpen_) {
            handles.push_back(port_);
        }
        if (handles.empty()) {
            return false;
        }
        const Handle &handle = random_.Pick(handles);
        // Kept out: CancelIoEx, which Windows fails with 6 here as every call
        // that takes a file; Wine 8 returns TRUE for lpOverlapped NULL
        // (docs/differences-from-windows.md).
        switch (random_.Below(8)) {
        case 5:
            overlapped_.PeekNamedPipe(handle);
            break;
        case 6:
            overlapped_.SetNamedPipeHandleState(handle, PIPE_READMODE_MESSAGE);
            break;
        case 7:
            overlapped_.ProcessIds(handle);
            break;
        case 0:
            caller_.ReadFile(handle, 16);
            break;
        case 1:
            caller_.WriteFile(handle, "x");
            break;
        case 2:
            caller_.FlushFileBuffers(handle);
            break;
        case 3:
            caller_.ConnectNamedPipe(handle);
            break;
        default:
            caller_.DisconnectNamedPipe(handle);
            break;
        }
        return true;
    }

    // One end closed with reads pending, then the other: each waiting read
    // ends, through its record, its event and, on the server, its packet.
    // Done reads are reaped first, and a closed client's waiting read is
    // seen through its event only, so the close waits for what no timing
    // decides.
    bool ClosePair()
    {
        if (pairs_.empty() || owedPackets_ != 0 || postedPackets_ != 0) {
            return false;
        }
        std::size_t index = random_.Below(pairs_.size());
        OverlappedPair &pair = pairs_[index];
        int first = static_cast<int>(random_.Below(2));
        auto closable = [&](int side) {
            const OverlappedEnd &end = pair.ends[side];
            return side == 0 || end.read == -1 || end.readDone || HasEvent(end.read);
        };
        if (!closable(first)) {
            first = 1 - first;
        }
        for (OverlappedEnd &end : pair.ends) {
            if (end.read != -1 && end.readDone) {
                ShowRead(end);
            }
        }
        OverlappedEnd &closed = pair.ends[first];
        OverlappedEnd &other = pair.ends[1 - first];
        overlapped_.CloseHandle(closed.handle);
        if ((closed.read != -1 && closed.owes) || (other.read != -1 && other.owes)) {
            overlapped_.GetQueuedCompletionStatusEx(port_, 1 + static_cast<jint>(random_.Below(4)),
                                                    kOwedWait);
        }
        if (closed.read != -1) {
            if (HasEvent(closed.read)) {
                AwaitEvent(closed.read);
            }
            overlapped_.ShowRecord(closed.read);
            recordBusy_[closed.read] = false;
        }
        if (other.read != -1) {
            overlapped_.GetOverlappedResult(other.handle, other.read, true, false);
            overlapped_.ShowRecord(other.read);
            Completed(other.read);
            Reaped(other.read);
            recordBusy_[other.read] = false;
        }
        overlapped_.CloseHandle(other.handle);
        pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(index));
        return true;
    }

    bool Post()
    {
        if (!portOpen_ || owedPackets_ != 0) {
            return false;
        }
        static const std::vector<jlong> keys = {0, 7, -1, 0x123456789ll};
        jint bytes = static_cast<jint>(random_.Below(5000));
        overlapped_.PostQueuedCompletionStatus(port_, bytes, random_.Pick(keys),
                                               static_cast<jlong>(random_.Below(3)) * 4096);
        ++postedPackets_;
        return true;
    }

    // A take whose answer the model knows: posted packets are there at once
    // and ahead of any owed; one owed packet alone is waited for.
    bool Take()
    {
        if (!portOpen_) {
            return false;
        }
        if (postedPackets_ > 0) {
            jint count = 1 + static_cast<jint>(random_.Below(postedPackets_));
            overlapped_.GetQueuedCompletionStatusEx(port_, count, 0);
            postedPackets_ -= static_cast<std::size_t>(count);
        } else if (owedPackets_ > 0) {
            overlapped_.GetQueuedCompletionStatusEx(port_, 1 + static_cast<jint>(random_.Below(4)),
                                                    kOwedWait);
            --owedPackets_;
        } else {
            overlapped_.GetQueuedCompletionStatusEx(port_, 1 + static_cast<jint>(random_.Below(4)),
                                                    0);
        }
        return true;
    }

    // Every read reaped or cancelled before its buffer goes, then the handles.
    void EndOverlapped()
    {
        for (OverlappedPair &pair : pairs_) {
            for (OverlappedEnd &end : pair.ends) {
                if (end.read == -1) {
                    continue;
                }
                if (end.readDone) {
                    ShowRead(end);
                } else {
                    CancelRead(end);
                }
            }
            overlapped_.CloseHandle(pair.ends[1].handle);
            overlapped_.CloseHandle(pair.ends[0].handle);
        }
        for (RecordEvent &event : events_) {
            if (event.state != EventState::None) {
                overlapped_.CloseHandle(event.handle);
            }
        }
        if (portOpen_) {
            overlapped_.CloseHandle(port_);
        }
    }

    Watch &watch_;
    std::uint64_t seed_;
    Random random_;
    JavaThread caller_;  // the sequence's one Java thread
    std::string directory_;
    std::size_t index_ = 0;
    std::vector<Slot> slots_;
    std::vector<Instance> instances_;
    OverlappedThread overlapped_;
    Handle port_;
    bool portOpen_ = false;
    std::size_t owedPackets_ = 0;
    std::size_t postedPackets_ = 0;
    bool recordBusy_[kRecords] = {};
    RecordEvent events_[kRecords];
    Use recordUse_[kRecords];
    std::size_t pairsMade_ = 0;
    std::vector<OverlappedPair> pairs_;
};

}  // namespace

void RunRandomSequences(const Exports &exports, const OverlappedExports &overlapped,
                        std::uint64_t first, std::uint64_t count, std::ostream &out)
{
    Watch watch(exports);
    for (std::uint64_t seed = first; seed < first + count; ++seed) {
        Record record;
        record.Begin("random " + std::to_string(seed));
        Sequence sequence(exports, overlapped, watch, seed, record.Thread("call"));
        sequence.Run();
        record.Write(out);
        out.flush();
    }
}

}  // namespace conformance
