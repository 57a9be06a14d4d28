// The program's entry: the menu when started without arguments (also by a
// double-click), the command line otherwise.
#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"
#include "main.h"
#include "platform/console.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    platform::SelectPortugueseLocale();
    int status = 0;
    if (argc <= 1) {
        status = RunMenu(platform::SystemConsole());
    } else {
        platform::CommandLineConsole console;
        status = RunCommandLine(std::vector<std::string>(argv + 1, argv + argc), console, stderr,
                                platform::StderrIsTerminal());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
}
