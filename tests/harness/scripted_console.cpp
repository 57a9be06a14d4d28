/*
 * Plays a scripted input string through one read position that keys and lines share, so each read
 * goes on where the one before it stopped.
 */
#include "scripted_console.h"

int ScriptedConsole::ReadKey() {
    ++keys_read;
    if (before_key) before_key();
    // -1 stands for the end of the script; a byte of 0x80 or above is returned as 128 to 255, so
    // it cannot be taken for it.
    if (at_ >= input_.size()) return -1;
    return static_cast<unsigned char>(input_[at_++]);
}

bool ScriptedConsole::ReadLine(std::string& line) {
    line.clear();
    if (at_ >= input_.size()) return false;
    while (at_ < input_.size() && input_[at_] != '\n') line.push_back(input_[at_++]);
    if (at_ < input_.size()) ++at_;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}
