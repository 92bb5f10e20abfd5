// A peer that speaks the wire protocol of docs/wire-protocol.md by hand, from
// bare sockets: the tests' stand-in for another program, honest or not.
#ifndef OSTREL_TESTS_PIPES_WIRE_PEER_H
#define OSTREL_TESTS_PIPES_WIRE_PEER_H

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "pipes.h"

struct WireHeader {
    uint32_t magic;
    uint16_t version;
    uint16_t kind;
    uint32_t field;  // request: access; reply: status
    uint32_t more;   // request: name length; reply: detail
};
static_assert(sizeof(WireHeader) == 16, "both headers are 16 bytes");

constexpr uint32_t kWireMagic = 0x5054534f;  // "OSTP" read as little-endian
constexpr uint16_t kWireVersion = 2;
constexpr uint16_t kWireOpen = 1;
constexpr uint16_t kWireWait = 2;

inline sockaddr_un WireAddress(const std::string &name)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string path = ostrel::PipeSocketPath(name.c_str());
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// A bare socket connected to the pipe's socket file, or -1.
inline int WireConnect(const std::string &name)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = WireAddress(name);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A bare socket bound where the layer looks for the pipe, listening with the
// backlog given (none: bound only, as a dead server leaves it), or -1.
inline int WireListen(const std::string &name, int backlog)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = WireAddress(name);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        (backlog >= 0 && listen(fd, backlog) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool WireSendRequest(int fd, const std::string &key, uint16_t kind, uint32_t access,
                            uint16_t version = kWireVersion)
{
    WireHeader request = {kWireMagic, version, kind, access, static_cast<uint32_t>(key.size())};
    std::string bytes(reinterpret_cast<const char *>(&request), sizeof request);
    bytes += key;
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Receives a reply within a few seconds, and into passed the first
// `passedCount` descriptors that may come with it (-1 for each missing; any
// others are closed). False when none came whole.
inline bool WireReceiveReply(int fd, WireHeader *reply, int *passed = nullptr,
                             size_t passedCount = 1)
{
    pollfd poller = {fd, POLLIN, 0};
    if (poll(&poller, 1, 10000) != 1) {
        return false;
    }
    iovec data = {reply, sizeof *reply};
    constexpr size_t kMost = 4;
    alignas(cmsghdr) char control[CMSG_SPACE(kMost * sizeof(int))];
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    bool whole = recvmsg(fd, &message, MSG_WAITALL | MSG_CMSG_CLOEXEC) ==
                 static_cast<ssize_t>(sizeof *reply);
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    size_t count = 0;
    int received[kMost];
    if (header != nullptr && header->cmsg_type == SCM_RIGHTS) {
        count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        std::memcpy(received, CMSG_DATA(header), count * sizeof(int));
    }
    size_t wanted = passed == nullptr ? 0 : passedCount;
    for (size_t i = 0; i < wanted; ++i) {
        passed[i] = i < count ? received[i] : -1;
    }
    for (size_t i = wanted; i < count; ++i) {
        close(received[i]);
    }
    return whole && reply->magic == kWireMagic;
}

// Sends a reply, with a descriptor when passedFd >= 0.
inline bool WireSendReply(int fd, const WireHeader &reply, int passedFd = -1,
                          size_t length = sizeof(WireHeader))
{
    iovec data = {const_cast<WireHeader *>(&reply), length};
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (passedFd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &passedFd, sizeof(int));
    }
    return sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

#endif
