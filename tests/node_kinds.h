// What tests put at an output's name that is neither a regular file nor a
// folder nor a link: a FIFO, a socket, a device node (a copy of the null
// device's node; making one needs root). POSIX only; elsewhere none is made.
#pragma once

#include <filesystem>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#endif

enum class NodeKind { Fifo, Socket, Device };

inline const char* NodeKindName(NodeKind kind) {
    switch (kind) {
        case NodeKind::Fifo: return "a FIFO";
        case NodeKind::Socket: return "a socket";
        case NodeKind::Device: return "a device";
    }
    return "";
}

// False when this system (or this user) cannot make it here.
inline bool MakeNode(NodeKind kind, const std::filesystem::path& at) {
#ifdef _WIN32
    (void)kind;
    (void)at;
    return false;
#else
    switch (kind) {
        case NodeKind::Fifo: return mkfifo(at.c_str(), 0600) == 0;
        case NodeKind::Device: return mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
        case NodeKind::Socket: {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string name = at.string();
            if (name.size() >= sizeof address.sun_path) return false;
            name.copy(address.sun_path, name.size());
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0) return false;
            const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
            close(fd);  // the name stays
            return bound;
        }
    }
    return false;
#endif
}

// What stands at the name, as the tests compare it after a run.
inline std::filesystem::file_type TypeAt(const std::filesystem::path& at) {
    std::error_code ec;
    return std::filesystem::symlink_status(at, ec).type();
}
