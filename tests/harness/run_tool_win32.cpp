// Windows side of the tool runner: the tool is started with CreateProcess,
// with pipes for its standard input and output.
#include "run_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "win32_pipe.h"

namespace {

using win32pipe::Handle;
using win32pipe::MakePipe;

}  // namespace

ToolRun RunTool(const std::filesystem::path& cwd, const std::string& input, int timeout_seconds) {
    Handle in_read, in_write, out_read, out_write;
    MakePipe(in_read, in_write, true);
    MakePipe(out_read, out_write, false);

    const std::wstring exe = std::filesystem::path(ToolPath()).wstring();
    Handle process;
    win32pipe::StartTool(exe, L"\"" + exe + L"\"", cwd, in_read.get(), out_write.get(), out_write.get(), process);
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
    std::thread reader([&] { win32pipe::Drain(out_read.get(), run.output); });

    run.exit_status = win32pipe::WaitForTool(process, timeout_seconds, run.timed_out);
    writer.join();
    reader.join();
    return run;
}

ToolRun RunToolOnTerminal(const std::filesystem::path&, const std::vector<TerminalStep>&, int,
                          const std::vector<std::string>&) {
    ADD_FAILURE() << "there is no pseudo-terminal on Windows: start the test with SKIP_WITHOUT_TERMINAL()";
    return ToolRun{};
}
