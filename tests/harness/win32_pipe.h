// Windows handles, inheritable pipes and the tool's start and end, for the
// tests' runners of the tool.
#pragma once

#include "platform/windows_api.h"

#include <filesystem>
#include <stdexcept>
#include <string>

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

// Starts the tool (exe, with its whole command line) in `cwd` with the given
// standard handles and no console of its own; returns its process handle.
inline void StartTool(const std::wstring& exe, std::wstring command_line, const std::filesystem::path& cwd,
                      HANDLE input, HANDLE output, HANDLE error, Handle& process) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = error;
    const std::wstring folder = cwd.wstring();
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        folder.c_str(), &startup, &info)) {
        throw std::runtime_error("CreateProcess failed for " + std::filesystem::path(exe).string());
    }
    *process.out() = info.hProcess;
    CloseHandle(info.hThread);
}

// Waits for the tool at most `timeout_seconds` (then ends it) and gives its
// exit status: -1 when it timed out or was ended by an exception (an exit code
// in the NTSTATUS error range: an access violation, an abort).
inline int WaitForTool(const Handle& process, int timeout_seconds, bool& timed_out) {
    timed_out = false;
    const DWORD limit_ms = static_cast<DWORD>(timeout_seconds) * 1000;
    if (WaitForSingleObject(process.get(), limit_ms) != WAIT_OBJECT_0) {
        timed_out = true;
        TerminateProcess(process.get(), 0xC0000000u | ERROR_TIMEOUT);
        WaitForSingleObject(process.get(), INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    return timed_out || (code & 0xC0000000u) == 0xC0000000u ? -1 : static_cast<int>(code);
}

// Reads a pipe to its end.
inline void Drain(HANDLE from, std::string& into) {
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(from, buffer, sizeof buffer, &got, nullptr) && got > 0) into.append(buffer, got);
}

}  // namespace win32pipe
