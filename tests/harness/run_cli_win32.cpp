// Windows side of the command-line runner: the tool is started with
// CreateProcess, its arguments quoted as the C runtime splits them again.
#include "run_cli.h"

#include "run_tool.h"

#include <thread>

#include "win32_pipe.h"

namespace {

using win32pipe::Drain;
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

}  // namespace

CliRun RunCli(const std::filesystem::path& cwd, const std::vector<std::string>& args, int timeout_seconds) {
    Handle in_read, in_write, out_read, out_write, err_read, err_write;
    MakePipe(in_read, in_write, true);
    MakePipe(out_read, out_write, false);
    MakePipe(err_read, err_write, false);

    const std::wstring exe = std::filesystem::path(ToolPath()).wstring();
    std::wstring command_line = Quoted(exe);
    for (const std::string& a : args) command_line += L" " + Quoted(std::filesystem::path(a).wstring());
    Handle process;
    win32pipe::StartTool(exe, command_line, cwd, in_read.get(), out_write.get(), err_write.get(), process);
    in_read.reset();
    in_write.reset();  // standard input ends at once
    out_write.reset();
    err_write.reset();

    CliRun run;
    std::thread out_reader([&] { Drain(out_read.get(), run.out); });
    std::thread err_reader([&] { Drain(err_read.get(), run.err); });
    run.exit_status = win32pipe::WaitForTool(process, timeout_seconds, run.timed_out);
    out_reader.join();
    err_reader.join();
    return run;
}
