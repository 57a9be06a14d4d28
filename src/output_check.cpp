#include "output_check.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "image_names.h"
#include "misc.h"

namespace {

// What a file is known by.
struct Known {
    const RunFile* file = nullptr;
    std::string name;                               // comparable name; empty: none
    std::optional<platform::FileIdentity> entry;    // the entry at the name itself
    std::optional<platform::FileIdentity> reached;  // what reading the name reaches
    platform::NameHolds holds = platform::NameHolds::Nothing;
};

// Names of one folder share the work of resolving it.
class Namer {
public:
    std::string Of(const std::string& path) {
        if (path.empty()) return {};
        const size_t cut = FileNameStart(path);
        const std::string folder = path.substr(0, cut);
        auto found = folders_.find(folder);
        if (found == folders_.end()) {
            // The folder's own comparable name, with a separator to join the last level on.
            std::string resolved = platform::ComparableName(folder.empty() ? std::string(".") : folder);
            if (resolved.empty() || resolved.back() != '/') resolved += '/';
            found = folders_.emplace(folder, resolved).first;
        }
        std::string last = path.substr(cut);
        if (last.empty() || last == "." || last == "..") return platform::ComparableName(path);
        return found->second + platform::FoldedCase(last);
    }

private:
    std::unordered_map<std::string, std::string> folders_;
};

Known Know(const RunFile& file, Namer& namer) {
    Known k;
    k.file = &file;
    k.name = namer.Of(file.path);
    if (file.open) {
        k.entry = k.reached = platform::IdentityOf(file.open);
    } else {
        const platform::NameFacts facts = platform::LookAt(file.path);
        k.holds = facts.holds;
        k.entry = facts.entry;
        k.reached = facts.reached;
    }
    return k;
}

std::string Named(const RunFile& file) { return file.path.empty() ? "standard output" : "'" + file.path + "'"; }

std::string Clash(const RunFile& output, const RunFile& other, std::string_view consequence) {
    return "The " + output.role + " " + Named(output) + " would replace the " + other.role + " " + Named(other) +
           ", so " + std::string(consequence) + ".";
}

bool SameIdentity(const std::optional<platform::FileIdentity>& a, const std::optional<platform::FileIdentity>& b) {
    return a && b && *a == *b;
}

}  // namespace

std::string NotReplacedMessage(const std::string& role, const std::string& path, platform::NameHolds holds,
                               std::string_view consequence) {
    return "The " + role + " '" + path + "' is " + platform::DescribeHolds(holds) +
           ", not a regular file or a link, so " + std::string(consequence) + ".";
}

std::string CheckRunOutputs(const std::vector<RunFile>& outputs, const std::vector<RunFile>& inputs,
                            std::string_view consequence) {
    return CheckRunOutputs(outputs, inputs, ManyInputs{}, consequence);
}

std::string CheckRunOutputs(const std::vector<RunFile>& outputs, const std::vector<RunFile>& inputs,
                            const ManyInputs& many, std::string_view consequence) {
    Namer namer;
    std::vector<Known> outs;
    for (const RunFile& output : outputs) {
        outs.push_back(Know(output, namer));
        const Known& out = outs.back();
        if (!output.open && !platform::MayReplace(out.holds)) {
            return NotReplacedMessage(output.role, output.path, out.holds, consequence);
        }
        for (size_t k = 0; k + 1 < outs.size(); ++k) {
            const Known& earlier = outs[k];
            // Two outputs of one name (or one file) would overwrite each other.
            if ((!out.name.empty() && out.name == earlier.name) || SameIdentity(out.entry, earlier.entry)) {
                return Clash(output, *earlier.file, consequence);
            }
        }
    }
    // An input can be an output's file only when that output already stands
    // somewhere: otherwise its name is all there is to compare, and the inputs
    // (every listed file of a rebuild) need not be looked at one by one.
    const bool any_output_stands =
        std::any_of(outs.begin(), outs.end(), [](const Known& out) { return out.entry.has_value(); });
    const auto clash_with = [&](const RunFile& input) -> std::string {
        Known in;
        if (any_output_stands) {
            in = Know(input, namer);
        } else {
            in.file = &input;
            in.name = namer.Of(input.path);
        }
        for (const Known& out : outs) {
            // Replacing the name, or the file reading it reaches, or the link it is read through.
            if ((!out.name.empty() && out.name == in.name) || SameIdentity(out.entry, in.reached) ||
                SameIdentity(out.entry, in.entry)) {
                return Clash(*out.file, input, consequence);
            }
        }
        return {};
    };
    for (const RunFile& input : inputs) {
        if (std::string clash = clash_with(input); !clash.empty()) return clash;
    }
    for (size_t k = 0; k < many.count; ++k) {
        const std::optional<RunFile> input = many.at(k);
        if (!input) continue;
        if (std::string clash = clash_with(*input); !clash.empty()) return clash;
    }
    return {};
}

bool LiesInside(const std::string& path, const std::string& folder) {
    const std::string inner = platform::ComparableName(path);
    std::string outer = platform::ComparableName(folder);
    if (inner == outer) return true;
    if (outer.empty() || outer.back() != '/') outer += '/';
    return inner.compare(0, outer.size(), outer) == 0;
}
