#include "main.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "build_iso.h"
#include "dump_isofiles.h"
#include "image_report.h"
#include "journal.h"
#include "lba_map.h"
#include "misc.h"
#include "output_check.h"
#include "platform/platform.h"
#include "platform/safe_output.h"
#include "progress.h"
#include "replace.h"
#include "the_great_escape.h"

ImageNames DeriveNames(const std::string& typed) {
    ImageNames names;
    names.image_path = typed + ".ISO";
    names.image_name = names.image_path;
    names.list_path = names.image_path + "-FILELIST-LSN.TXT";
    return names;
}

std::string Banner() { return "sectorsmith " SECTORSMITH_VERSION " - PS2 DVD image extractor and rebuilder"; }

namespace {

bool IsModeKey(int key) { return key == 'e' || key == 'E' || key == 'r' || key == 'R'; }
bool IsDumpKey(int key) { return key == 'e' || key == 'E'; }

void ShowMenu(platform::Console& console) {
    console.Line(Banner());
    console.Line("(Supports rebuilding the Yu-Gi-Oh Duel Monsters GX Tag Force Evolution ISO Image (NTSC-J/PAL-Europe)");
    console.Line("(Rebuilds the ISO images with the default alignment used in ISO, 2048 or 32768 bytes)");
    console.Line("(Support file insertion in ISO The Great Escape)\n");
    console.Line("'e' - Extract files from ISO image");
    console.Line("'r' - Rebuild ISO");
}

// Reads the image name; a name too long for the path buffers is refused and asked again.
std::string ReadImageName(platform::Console& console) {
    for (;;) {
        console.Line("Enter the ISO filename and then press 'Enter'");
        std::string typed;
        if (!console.ReadLine(typed)) throw platform::InputEnded{};
        if (typed.size() <= MAX_TYPED_NAME) return typed;
        console.Printf("The ISO filename is too long (at most %zu characters).\n", MAX_TYPED_NAME);
    }
}

}  // namespace

int RunMenu(platform::Console& console) {
    int mode = '0';
    try {
        for (;;) {
            if (mode == '0') {
                ShowMenu(console);
                mode = console.ReadKey();
                if (mode < 0) throw platform::InputEnded{};
                console.Clear();
                if (!IsModeKey(mode)) {
                    console.Line("Invalid option!");
                    console.WaitKey();
                    console.Clear();
                    mode = '0';
                }
            }
            if (!IsModeKey(mode)) continue;
            console.Line(Banner());
            console.Line(IsDumpKey(mode) ? "Dump mode" : "Rebuild mode");

            ImageNames names = DeriveNames(ReadImageName(console));
            // Where file names are case-sensitive, GAME.ISO typed as game still opens.
            // Both modes only read the source: an image the user may not write
            // (a read-only file, mount or disc) is extracted and rebuilt as well.
            const std::string open_path = platform::ResolveCaseInsensitive(names.image_path);
            std::string recovery;
            const Recovery recovered = RecoverImage(open_path, recovery);
            UniqueFile iso = recovered == Recovery::Failed ? nullptr : OpenFile(open_path, "rb");
            console.Clear();
            if (recovered != Recovery::None) console.Line(recovery);

            RunResult result = RunResult::Failed;
            if (recovered == Recovery::Failed) {
                console.WaitKey();
            } else if (!iso) {
                console.Printf("Could not open the '%s' ISO!\n", names.image_path.c_str());
                console.WaitKey();
            } else if (IsDumpKey(mode)) {
                result = Dump_ISOFiles(iso.get(), names.list_path, names.image_name, console);
            } else {
                result = Build_ISO(iso.get(), names.list_path, names.image_name, names.image_path, console);
            }
            iso.reset();
            if (result == RunResult::Completed) {
                // End of input here simply ends the run with its own status.
                console.ReadKey();
                return EXIT_COMPLETED;
            }
            console.Clear();
        }
    } catch (const platform::InputEnded&) {
        console.Line("\nInput ended.");
        return EXIT_INPUT_ENDED;
    }
}

// ---- the command line ----------------------------------------------------------
namespace {

constexpr const char* HELP_HINT = "Run 'sectorsmith --help' for the commands and options.";
constexpr const char* ISO_EXTENSION = ".ISO";

struct OptionSpec {
    const char* long_name;
    const char* short_name;  // nullptr: none
    bool takes_value;
};

constexpr OptionSpec OPTIONS[] = {
    {"--dump", nullptr, true},    {"--list", nullptr, true},       {"--output", "-o", true},
    {"--lba-map", nullptr, true}, {"--in-place", nullptr, false},  {"--quiet", "-q", false},
    {"--progress", nullptr, false}, {"--no-progress", nullptr, false}, {"--json", nullptr, false},
    {"--sync", nullptr, false},   {"--help", "-h", false},
};

// The options each command takes (by long name).
bool CommandTakes(Command command, const std::string& option) {
    static const std::vector<std::string> extract = {"--dump", "--list", "--quiet", "--progress", "--no-progress"};
    static const std::vector<std::string> rebuild = {"--dump",     "--list",  "--output",   "--lba-map",
                                                     "--in-place", "--quiet", "--progress", "--no-progress",
                                                     "--sync"};
    static const std::vector<std::string> verify = {"--dump", "--list", "--quiet", "--json"};
    static const std::vector<std::string> info = {"--json"};
    static const std::vector<std::string> replace = {"--dump", "--list", "--output", "--in-place", "--quiet"};
    if (option == "--help") return true;
    const std::vector<std::string>* taken = nullptr;
    switch (command) {
        case Command::Extract: taken = &extract; break;
        case Command::Rebuild: taken = &rebuild; break;
        case Command::Verify: taken = &verify; break;
        case Command::Info: taken = &info; break;
        case Command::Replace: taken = &replace; break;
        default: return false;
    }
    return std::find(taken->begin(), taken->end(), option) != taken->end();
}

const char* CommandName(Command command) {
    switch (command) {
        case Command::Extract: return "extract";
        case Command::Rebuild: return "rebuild";
        case Command::Verify: return "verify";
        case Command::Info: return "info";
        case Command::Replace: return "replace";
        default: return "";
    }
}

const OptionSpec* FindOption(const std::string& name) {
    for (const OptionSpec& o : OPTIONS) {
        if (name == o.long_name || (o.short_name && name == o.short_name)) return &o;
    }
    return nullptr;
}

CommandLine UsageError(std::string sentence) {
    CommandLine line;
    line.usage_error = std::move(sentence);
    return line;
}

bool IsFolderSeparator(char c) {
#if defined(_WIN32)
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

// Whether `text` ends in `suffix`, ignoring ASCII case.
bool EndsWithNoCase(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size()) return false;
    std::string tail = text.substr(text.size() - suffix.size());
    StringToUpper(tail);
    return tail == suffix;
}

// The name the menu would have been given for this image: its file name
// without the folder and without an ".iso" ending of any case.
std::string TypedNameOf(const std::string& image) {
    const size_t slash = image.find_last_of("/\\");
    std::string name = slash == std::string::npos ? image : image.substr(slash + 1);
    if (EndsWithNoCase(name, ISO_EXTENSION) && name.size() > std::string(ISO_EXTENSION).size()) {
        name.resize(name.size() - std::string(ISO_EXTENSION).size());
    }
    return name;
}

UniqueFile OpenImageForReading(const std::string& image, platform::Console& console) {
    UniqueFile iso = OpenFile(image, "rb");
    if (!iso) console.Error("Could not open the '" + image + "' ISO!");
    return iso;
}

int RunInfo(const CommandLine& line, platform::Console& console) {
    UniqueFile iso = OpenImageForReading(line.image, console);
    if (!iso) return EXIT_FAILED;
    const ImageSummary summary = SummariseImage(iso.get());
    if (!summary.readable) {
        console.Error(summary.problem);
        return EXIT_FAILED;
    }
    if (line.json) {
        console.Line(ImageSummaryJson(summary));
    } else {
        PrintImageSummary(summary, console);
    }
    return EXIT_DONE;
}

int RunVerify(const CommandLine& line, platform::Console& console) {
    UniqueFile iso = OpenImageForReading(line.image, console);
    if (!iso) return EXIT_FAILED;
    std::optional<DumpToCompare> dump;
    if (line.dump_given) dump = DumpToCompare{line.dump, line.list};
    const VerifyReport report = VerifyImage(iso.get(), dump);
    if (line.json) {
        console.Line(VerifyReportJson(report));
    } else {
        PrintVerifyReport(report, console);
    }
    return report.ProblemCount() == 0 ? EXIT_DONE : EXIT_FAILED;
}

// Where a command-line run may draw its progress line.
struct ProgressTarget {
    std::FILE* line = nullptr;      // null: no line
    bool line_is_terminal = false;  // whether `line` is a terminal
};

bool ShowsProgress(const CommandLine& line, const ProgressTarget& target) {
    if (!target.line || line.quiet || line.progress == Progress::Off) return false;
    return line.progress == Progress::On || target.line_is_terminal;
}

// Files and bytes the image's records hold: what an extraction writes.
ProgressCounts ExtractionTotals(std::FILE* iso) {
    ProgressCounts total;
    for (const ImageRecord& record : ReadImageRecords(iso, GetFilesize(iso)).records) {
        if (record.is_directory) continue;
        ++total.files;
        total.bytes += record.size;
    }
    return total;
}

// Listed files and their host files' bytes: what a rebuild copies in.
ProgressCounts RebuildTotals(std::FILE* iso, const RebuildPaths& paths) {
    ProgressCounts total;
    RebuildList list;
    std::string problem;
    // The rebuild itself tells why when the list cannot be read.
    if (!LoadFileList(paths, list, problem) ||
        !PlaceListInDumpFolder(iso, ExistingDumpFolder(paths.dump_folder), list.toc, problem))
        return total;
    for (const TOC_ENTRY& entry : list.toc) {
        if (IsDummyEntry(entry.path)) continue;
        ++total.files;
        std::error_code ec;
        const uintmax_t size = std::filesystem::file_size(entry.path, ec);
        if (!ec) total.bytes += size;
    }
    return total;
}

int RunExtract(const CommandLine& line, platform::Console& console, const ProgressTarget& target) {
    UniqueFile iso = OpenImageForReading(line.image, console);
    if (!iso) return EXIT_FAILED;
    const ExtractPaths paths{line.dump, line.list, line.image};
    RunResult result = RunResult::Failed;
    if (ShowsProgress(line, target)) {
        ProgressConsole progress(console, target.line, stdout, ExtractionTotals(iso.get()));
        result = ExtractImage(iso.get(), paths, progress);
    } else {
        result = ExtractImage(iso.get(), paths, console);
    }
    return result == RunResult::Completed ? EXIT_DONE : EXIT_FAILED;
}

// The one title whose files are replaced inside the source image: only with
// --in-place, and then without the menu's pause. The LBA map gives each list
// line's place before and after.
int RunInsertion(const CommandLine& line, UniqueFile iso, const RebuildPaths& paths, platform::Console& console) {
    if (!line.in_place) {
        console.Error("This image is The Great Escape, whose rebuild writes the marked files into the image itself, "
                      "so give --in-place to let it change '" + line.image + "'.");
        return EXIT_FAILED;
    }
    RebuildList list;
    std::string problem;
    const std::string dump_folder = ExistingDumpFolder(paths.dump_folder);
    if (!LoadFileList(paths, list, problem) || !PlaceListInDumpFolder(iso.get(), dump_folder, list.toc, problem)) {
        console.Error(problem);
        return EXIT_FAILED;
    }
    if (!line.lba_map.empty()) {
        std::vector<RunFile> inputs = ListedFiles(list.toc);
        inputs.insert(inputs.begin(), {{"source ISO", line.image, iso.get()}, {"file list", list.opened}});
        const RunFile map = line.lba_map == LBA_MAP_TO_STANDARD_OUTPUT ? RunFile{"LBA map", "", stdout}
                                                                       : RunFile{"LBA map", line.lba_map};
        problem = CheckRunOutputs({map}, inputs, "nothing was inserted");
        if (!problem.empty()) {
            console.Error(problem);
            return EXIT_FAILED;
        }
    }
    LbaMapOutput map(line.lba_map);
    if (!map.ok()) {
        console.Error("Could not create the LBA map '" + line.lba_map + "'" + platform::FailureSuffix(map.failure()) +
                      "; nothing was inserted.");
        return EXIT_FAILED;
    }
    const std::vector<std::optional<RecordPlace>> before = ListedRecordPlaces(iso.get(), list.toc);
    iso.reset();
    iso = OpenFile(line.image, "rb+");  // this mode only writes to the source
    if (!iso || !platform::IsWritable(line.image)) {
        console.Error("Could not open the '" + line.image + "' ISO for writing.");
        return EXIT_FAILED;
    }
    const bool all_inserted = InsertFiles(iso.get(), line.image, list.toc, console, 0, dump_folder);
    std::vector<std::optional<RecordPlace>> after;
    if (all_inserted && map.wanted()) after = ListedRecordPlaces(iso.get(), list.toc);
    iso.reset();
    if (!all_inserted) return EXIT_FAILED;
    if (map.wanted() && (!map.Put(LbaMapText(list.toc, dump_folder, before, &after)) || !map.Finish())) {
        console.Error("Could not write the LBA map '" + line.lba_map + "'" + platform::FailureSuffix(map.failure()) +
                      "; the marked files were written into '" + line.image + "'.");
        return EXIT_FAILED;
    }
    console.Line("Complete");
    return EXIT_DONE;
}

int RunRebuild(const CommandLine& line, platform::Console& console, const ProgressTarget& target) {
    UniqueFile iso = OpenImageForReading(line.image, console);
    if (!iso) return EXIT_FAILED;
    std::vector<TOC_ENTRY> toc;
    RebuildPaths paths{line.list, line.dump, line.output, line.image, line.lba_map, &toc, line.sync};
    if (TheGameIs(iso.get())) return RunInsertion(line, std::move(iso), paths, console);

    RunResult result = RunResult::Failed;
    if (ShowsProgress(line, target)) {
        ProgressConsole progress(console, target.line, stdout, RebuildTotals(iso.get(), paths));
        result = RebuildImage(iso.get(), paths, progress);
    } else {
        result = RebuildImage(iso.get(), paths, console);
    }
    // The list is handed back only when the new image and its map are complete
    // (a missing file ends the menu's rebuild as completed, with nothing written).
    return result == RunResult::Completed && !toc.empty() ? EXIT_DONE : EXIT_FAILED;
}

// Sends every message line to the error stream: standard output carries the
// LBA map alone.
class MessagesAsErrors final : public platform::Console {
public:
    explicit MessagesAsErrors(platform::Console& inner) : inner_(inner) {}
    ~MessagesAsErrors() override {
        if (!pending_.empty()) inner_.Error(pending_);
    }
    MessagesAsErrors(const MessagesAsErrors&) = delete;
    MessagesAsErrors& operator=(const MessagesAsErrors&) = delete;
    int ReadKey() override { return inner_.ReadKey(); }
    bool ReadLine(std::string& line) override { return inner_.ReadLine(line); }
    void Clear() override {}
    void Write(std::string_view text) override {
        for (char c : text) {
            if (c != '\n') {
                pending_ += c;
                continue;
            }
            inner_.Error(pending_);
            pending_.clear();
        }
    }
    bool Colours() override { return false; }
    void PlayFinishSound() override { inner_.PlayFinishSound(); }
    void Sleep(unsigned seconds) override { inner_.Sleep(seconds); }
    void Error(std::string_view text) override {
        if (!pending_.empty()) {
            // An open message line is closed before the error.
            inner_.Error(pending_);
            pending_.clear();
        }
        inner_.Error(text);
    }
    void FileDone(const std::string& path, uint64_t bytes) override { inner_.FileDone(path, bytes); }

private:
    platform::Console& inner_;
    std::string pending_;
};

int RunReplace(const CommandLine& line, platform::Console& console) {
    ReplaceRequest request;
    request.image = line.image;
    request.files = line.replacements;
    request.from_dump = line.dump_given;
    request.dump = line.dump;
    if (line.list_given) request.list = line.list;
    request.in_place = line.in_place;
    request.output = line.output;
    return ReplaceFiles(request, console) ? EXIT_DONE : EXIT_FAILED;
}

// An image left half-changed by a stopped in-place change is put back before
// any command looks at it; false when it is there but cannot be put back.
bool RecoverBeforeUse(const std::string& image, platform::Console& console) {
    std::string message;
    const Recovery recovery = RecoverImage(image, message);
    if (recovery != Recovery::None) console.Error(message);
    return recovery != Recovery::Failed;
}

// Lets only the errors through.
class QuietConsole final : public platform::Console {
public:
    explicit QuietConsole(platform::Console& inner) : inner_(inner) {}
    int ReadKey() override { return inner_.ReadKey(); }
    bool ReadLine(std::string& line) override { return inner_.ReadLine(line); }
    void Clear() override {}
    void Write(std::string_view) override {}
    bool Colours() override { return false; }
    void PlayFinishSound() override {}
    void Sleep(unsigned) override {}
    void Error(std::string_view text) override { inner_.Error(text); }
    void FileDone(const std::string& path, uint64_t bytes) override { inner_.FileDone(path, bytes); }

private:
    platform::Console& inner_;
};

}  // namespace

DefaultNames DefaultNamesFor(const std::string& image) {
    const ImageNames names = DeriveNames(TypedNameOf(image));
    DefaultNames d;
    d.dump = "@" + names.image_name;
    d.list = names.list_path;
    StringToUpper(d.dump);
    StringToUpper(d.list);
    d.output = "NEW_" + names.image_path;
    return d;
}

std::string HelpText() {
    return "Usage:\n"
           "  sectorsmith                  the interactive menu\n"
           "  sectorsmith extract IMAGE [--dump DIR] [--list FILE] [-q] [--progress|--no-progress]\n"
           "  sectorsmith rebuild IMAGE [--dump DIR] [--list FILE] [-o|--output FILE] [--lba-map FILE]\n"
           "                            [--in-place] [--sync] [-q] [--progress|--no-progress]\n"
           "  sectorsmith verify  IMAGE [--dump DIR --list FILE] [--json] [-q]\n"
           "  sectorsmith info    IMAGE [--json]\n"
           "  sectorsmith replace IMAGE PATH=FILE [PATH=FILE ...] [-o FILE | --in-place] [-q]\n"
           "  sectorsmith replace IMAGE --dump DIR [--list FILE] [-o FILE | --in-place] [-q]\n"
           "  sectorsmith --help | -h     sectorsmith --version | -V\n"
           "Defaults from IMAGE's name: dump @NAME.ISO, list NAME.ISO-FILELIST-LSN.TXT, output NEW_NAME.ISO.\n"
           "  -q, --quiet        only the errors        --progress, --no-progress  the progress line on stderr\n"
           "  --lba-map FILE     CSV path,old_lsn,old_size,new_lsn,new_size of every list line ('-': standard output)\n"
           "  --in-place         rebuild of The Great Escape, replace: write into IMAGE itself (through a journal; no -o)\n"
           "  PATH=FILE          replace: the file at PATH inside the image (DATA/X.BIN) gets FILE's bytes\n"
           "  --sync             rebuild: the new image is on the disk, not only in the system's cache, when it takes its name\n"
           "  --json             info as one JSON object\n"
           "Exit status: 0 done (verify: nothing found), 1 failed or a problem found, 2 usage error.\n";
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine line;
    if (args.empty()) return line;
    const std::string& first = args[0];
    if (first == "--help" || first == "-h") {
        line.command = Command::Help;
        return line;
    }
    if (first == "--version" || first == "-V") {
        line.command = Command::Version;
        return line;
    }
    static const std::pair<const char*, Command> commands[] = {
        {"extract", Command::Extract}, {"rebuild", Command::Rebuild}, {"verify", Command::Verify},
        {"info", Command::Info},       {"replace", Command::Replace}};
    const auto named = std::find_if(std::begin(commands), std::end(commands),
                                    [&first](const auto& c) { return first == c.first; });
    if (named == std::end(commands)) {
        if (!first.empty() && first[0] == '-') return UsageError("Unknown option '" + first + "'.");
        return UsageError("Unknown command '" + first + "'.");
    }
    line.command = named->second;

    bool options_end = false;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string arg = args[i];
        if (options_end || arg.empty() || arg[0] != '-' || arg == "-") {
            if (line.command == Command::Replace && !line.image.empty()) {
                const size_t equals = arg.find('=');
                if (equals == std::string::npos || equals == 0 || equals + 1 == arg.size()) {
                    return UsageError("'" + arg + "' is not PATH=FILE: the path inside the image, '=', the file to put there.");
                }
                line.replacements.emplace_back(arg.substr(0, equals), arg.substr(equals + 1));
                continue;
            }
            if (!line.image.empty()) return UsageError("Only one IMAGE may be given, not also '" + arg + "'.");
            line.image = arg;
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        std::string value;
        bool value_inline = false;
        if (const size_t equals = arg.find('='); arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg.resize(equals);
            value_inline = true;
        }
        const OptionSpec* option = FindOption(arg);
        if (!option || !CommandTakes(line.command, option->long_name)) {
            return UsageError("Unknown option '" + arg + "' for " + CommandName(line.command) + ".");
        }
        const std::string name = option->long_name;
        if (option->takes_value && !value_inline) {
            if (i + 1 >= args.size()) return UsageError("The option " + arg + " needs a value.");
            value = args[++i];
        } else if (!option->takes_value && value_inline) {
            return UsageError("The option " + arg + " takes no value.");
        }
        if (option->takes_value && value.empty()) return UsageError("The option " + arg + " needs a value.");
        if (name == "--help") {
            line.command = Command::Help;
            return line;
        }
        if (name == "--dump") {
            line.dump = value;
            line.dump_given = true;
        } else if (name == "--list") {
            line.list = value;
            line.list_given = true;
        } else if (name == "--output") {
            line.output = value;
            line.output_given = true;
        } else if (name == "--lba-map") {
            line.lba_map = value;
        } else if (name == "--in-place") {
            line.in_place = true;
        } else if (name == "--sync") {
            line.sync = true;
        } else if (name == "--quiet") {
            line.quiet = true;
        } else if (name == "--progress") {
            line.progress = Progress::On;
        } else if (name == "--no-progress") {
            line.progress = Progress::Off;
        } else if (name == "--json") {
            line.json = true;
        }
    }
    if (line.image.empty()) return UsageError(std::string("The ") + CommandName(line.command) + " command needs an IMAGE.");
    if (line.command == Command::Rebuild && line.in_place && line.output_given) {
        return UsageError("The option --in-place writes into IMAGE itself, so it takes no -o/--output.");
    }
    if (line.command == Command::Verify && line.dump_given != line.list_given) {
        return UsageError("The verify command compares a dump only when both --dump and --list are given.");
    }
    if (line.command == Command::Replace) {
        if (line.dump_given == !line.replacements.empty()) {
            return UsageError(line.dump_given ? "The replace command takes either PATH=FILE pairs or --dump, not both."
                                              : "The replace command needs PATH=FILE pairs or --dump DIR.");
        }
        if (line.list_given && !line.dump_given) return UsageError("The option --list goes with --dump.");
        if (line.in_place && line.output_given) return UsageError("Give either -o or --in-place, not both.");
    }
    // "work/dump/" names the folder "work/dump": the list's paths then read "work/dump/X".
    while (line.dump.size() > 1 && IsFolderSeparator(line.dump.back())) line.dump.pop_back();
    const DefaultNames defaults = DefaultNamesFor(line.image);
    if (!line.dump_given) line.dump = defaults.dump;
    if (!line.list_given) line.list = defaults.list;
    if (line.output.empty()) line.output = defaults.output;
    return line;
}

int RunCommandLine(const std::vector<std::string>& args, platform::Console& console, std::FILE* progress_line,
                   bool progress_line_is_terminal) {
    const CommandLine line = ParseCommandLine(args);
    if (!line.usage_error.empty()) {
        console.Error(line.usage_error);
        console.Error(HELP_HINT);
        return EXIT_USAGE;
    }
    QuietConsole quiet(console);
    MessagesAsErrors to_errors(console);
    platform::Console& out = line.quiet                                       ? static_cast<platform::Console&>(quiet)
                             : line.lba_map == LBA_MAP_TO_STANDARD_OUTPUT ? static_cast<platform::Console&>(to_errors)
                                                                          : console;
    if (!line.image.empty() && !RecoverBeforeUse(line.image, out)) return EXIT_FAILED;
    switch (line.command) {
        case Command::Help: out.Write(HelpText()); return EXIT_DONE;
        case Command::Version: out.Line(Banner()); return EXIT_DONE;
        case Command::Extract: return RunExtract(line, out, ProgressTarget{progress_line, progress_line_is_terminal});
        case Command::Rebuild: return RunRebuild(line, out, ProgressTarget{progress_line, progress_line_is_terminal});
        case Command::Verify: return RunVerify(line, out);
        case Command::Info: return RunInfo(line, out);
        case Command::Replace: return RunReplace(line, out);
        case Command::Menu: break;
    }
    console.Error("No command was given.");
    console.Error(HELP_HINT);
    return EXIT_USAGE;
}

#ifndef SECTORSMITH_NO_ENTRY_POINT
int main(int argc, char** argv) {
    platform::SelectPortugueseLocale();
    int status = 0;
    if (argc <= 1) {
        // Started without arguments (also by a double-click): the menu.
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
#endif
