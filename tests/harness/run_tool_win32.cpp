// Windows side of the tool runner: the tool is started with CreateProcess,
// with pipes for its standard input and output.
#include "run_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "win32_pipe.h"

namespace {

using win32pipe::Handle;
using win32pipe::MakePipe;

// An exit code in the NTSTATUS error range means the process was ended by an
// exception (an access violation, an abort), not by exit().
int ExitStatusOf(DWORD code) { return (code & 0xC0000000u) == 0xC0000000u ? -1 : static_cast<int>(code); }

}  // namespace

ToolRun RunTool(const std::filesystem::path& cwd, const std::string& input, int timeout_seconds) {
    Handle in_read, in_write, out_read, out_write;
    MakePipe(in_read, in_write, true);
    MakePipe(out_read, out_write, false);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read.get();
    startup.hStdOutput = out_write.get();
    startup.hStdError = out_write.get();

    const std::wstring exe = std::filesystem::path(ToolPath()).wstring();
    std::wstring command_line = L"\"" + exe + L"\"";
    const std::wstring folder = cwd.wstring();
    PROCESS_INFORMATION info{};
    // No console for the tool: its input and output are the pipes only.
    if (!CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        folder.c_str(), &startup, &info)) {
        throw std::runtime_error("CreateProcess failed for " + ToolPath());
    }
    Handle process(info.hProcess);
    Handle thread(info.hThread);
    // The tool's ends belong to the tool now: closing ours lets its end of
    // input, and ours of its output, be seen.
    in_read.reset();
    out_write.reset();

    ToolRun run;
    std::thread writer([&] {
        size_t sent = 0;
        while (sent < input.size()) {
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(input.size() - sent, 65536));
            DWORD put = 0;
            if (!WriteFile(in_write.get(), input.data() + sent, chunk, &put, nullptr)) break;  // the tool has gone
            sent += put;
        }
        in_write.reset();
    });
    std::thread reader([&] {
        char buffer[65536];
        DWORD got = 0;
        while (ReadFile(out_read.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
            run.output.append(buffer, got);
        }
    });

    const DWORD limit_ms = static_cast<DWORD>(timeout_seconds) * 1000;
    if (WaitForSingleObject(process.get(), limit_ms) != WAIT_OBJECT_0) {
        run.timed_out = true;
        TerminateProcess(process.get(), 0xC0000000u | ERROR_TIMEOUT);
        WaitForSingleObject(process.get(), INFINITE);
    }
    writer.join();
    reader.join();
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    run.exit_status = run.timed_out ? -1 : ExitStatusOf(code);
    return run;
}

ToolRun RunToolOnTerminal(const std::filesystem::path&, const std::vector<TerminalStep>&, int,
                          const std::vector<std::string>&) {
    ADD_FAILURE() << "there is no pseudo-terminal on Windows: start the test with SKIP_WITHOUT_TERMINAL()";
    return ToolRun{};
}
