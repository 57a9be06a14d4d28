// How a step of a run ended, and what it has to say about it. The steps
// return it and print nothing of their own failures; each mode (the menu, each
// command) shows the message and turns the kind into its key wait or exit
// status in one place.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

enum class OutcomeKind : uint8_t {
    Done,         // the step did what it was asked
    Refused,      // it did nothing, or undid what it began: the message says why
    FileMissing,  // a listed file could not be opened: nothing was written, and the menu ends the run as completed
    WriteFailed,  // an output could not be written (the message, when there is one, says which)
};

struct Outcome {
    OutcomeKind kind = OutcomeKind::Done;
    // What the step has to say: why it did not do it, or (done) a notice for
    // the run to show; empty when there is nothing to say.
    std::string message;

    bool done() const { return kind == OutcomeKind::Done; }

    static Outcome Refusal(std::string message) { return {OutcomeKind::Refused, std::move(message)}; }
    static Outcome Missing(std::string message) { return {OutcomeKind::FileMissing, std::move(message)}; }
    static Outcome WriteFailure(std::string message = {}) { return {OutcomeKind::WriteFailed, std::move(message)}; }
};

// What a step reads or works out, or why it could not: `value` means something
// only when `outcome` is done. A step that has a value to hand back returns
// this; one that has none returns the outcome alone.
template <typename T>
struct Answer {
    T value{};
    Outcome outcome;

    Answer() = default;
    Answer(T got) : value(std::move(got)) {}          // the value, its outcome done
    Answer(Outcome why) : outcome(std::move(why)) {}  // why there is none

    bool done() const { return outcome.done(); }
};
