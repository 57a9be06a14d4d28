// Windows handles and inheritable pipes for starting the tool from the tests.
#pragma once

#include "platform/windows_api.h"

#include <stdexcept>

namespace win32pipe {

// Owns one handle.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    HANDLE* out() {
        reset();
        return &h_;
    }
    void reset() {
        if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

// A pipe whose `child` end is inherited by the tool and whose other end stays here.
inline void MakePipe(Handle& read_end, Handle& write_end, bool child_reads) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(read_end.out(), write_end.out(), &inherit, 0)) throw std::runtime_error("CreatePipe failed");
    HANDLE ours = child_reads ? write_end.get() : read_end.get();
    if (!SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0)) throw std::runtime_error("SetHandleInformation failed");
}

}  // namespace win32pipe
