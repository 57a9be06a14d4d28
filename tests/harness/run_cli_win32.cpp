// Windows side of the command-line runner: the tool is started with
// CreateProcess, its arguments quoted as the C runtime splits them again.
#include "run_cli.h"

#include "run_tool.h"

#include <stdexcept>
#include <thread>

#include "win32_pipe.h"

namespace {

using win32pipe::Handle;
using win32pipe::MakePipe;

// One argument quoted so that the runtime's command-line splitting gives it back.
std::wstring Quoted(const std::wstring& arg) {
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') backslashes = backslashes * 2 + 1;
        out.append(backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

void Drain(HANDLE from, std::string& into) {
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(from, buffer, sizeof buffer, &got, nullptr) && got > 0) into.append(buffer, got);
}

}  // namespace

CliRun RunCli(const std::filesystem::path& cwd, const std::vector<std::string>& args, int timeout_seconds) {
    Handle in_read, in_write, out_read, out_write, err_read, err_write;
    MakePipe(in_read, in_write, true);
    MakePipe(out_read, out_write, false);
    MakePipe(err_read, err_write, false);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read.get();
    startup.hStdOutput = out_write.get();
    startup.hStdError = err_write.get();

    const std::wstring exe = std::filesystem::path(ToolPath()).wstring();
    std::wstring command_line = Quoted(exe);
    for (const std::string& a : args) command_line += L" " + Quoted(std::filesystem::path(a).wstring());
    const std::wstring folder = cwd.wstring();
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        folder.c_str(), &startup, &info)) {
        throw std::runtime_error("CreateProcess failed for " + ToolPath());
    }
    Handle process, thread;
    *process.out() = info.hProcess;
    *thread.out() = info.hThread;
    in_read.reset();
    in_write.reset();  // standard input ends at once
    out_write.reset();
    err_write.reset();

    CliRun run;
    std::thread out_reader([&] { Drain(out_read.get(), run.out); });
    std::thread err_reader([&] { Drain(err_read.get(), run.err); });
    const DWORD limit_ms = static_cast<DWORD>(timeout_seconds) * 1000;
    if (WaitForSingleObject(process.get(), limit_ms) != WAIT_OBJECT_0) {
        run.timed_out = true;
        TerminateProcess(process.get(), 0xC0000000u | ERROR_TIMEOUT);
        WaitForSingleObject(process.get(), INFINITE);
    }
    out_reader.join();
    err_reader.join();
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    run.exit_status = run.timed_out || (code & 0xC0000000u) == 0xC0000000u ? -1 : static_cast<int>(code);
    return run;
}
