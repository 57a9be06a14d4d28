// A console for in-process tests: keys and lines come from a script, and
// everything written is kept.
#pragma once

#include <functional>
#include <string>

#include "platform/console.h"

class ScriptedConsole final : public platform::Console {
public:
    explicit ScriptedConsole(std::string input = {}, bool colours = false)
        : input_(std::move(input)), colours_(colours) {}

    int ReadKey() override;
    bool ReadLine(std::string& line) override;
    void Clear() override { ++clears; }
    void Write(std::string_view text) override { output.append(text); }
    bool Colours() override { return colours_; }
    void PlayFinishSound() override { ++sounds; }
    void Sleep(unsigned seconds) override { slept += seconds; }

    std::string output;
    int clears = 0;
    int sounds = 0;
    unsigned slept = 0;
    int keys_read = 0;
    // Runs before each key is read: a test acts there while the program waits.
    std::function<void()> before_key;

private:
    std::string input_;
    size_t at_ = 0;
    bool colours_;
};
