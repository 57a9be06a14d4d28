/*
 * Turns an argument list into a CommandLine, picks the command's row from a table and runs it
 * against a console, giving back an exit status. Parsing has no side effects: it stops at the
 * first problem, and default names are filled in only once the arguments have passed their checks.
 * Before a command runs, a half-changed image is put back, and the console may be wrapped so that
 * messages are dropped or sent to the error stream. The command functions share one shape: they
 * open the image if they need its stream, hand the work to other modules, and turn the result into
 * a status through the console they were given.
 */
#include "command_line.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#include "build_iso.h"
#include "dump_isofiles.h"
#include "image_names.h"
#include "image_report.h"
#include "journal.h"
#include "lba_map.h"
#include "main.h"
#include "misc.h"
#include "output_check.h"
#include "platform/platform.h"
#include "platform/safe_output.h"
#include "progress.h"
#include "replace.h"
#include "titles.h"

namespace {

constexpr const char* HELP_HINT = "Run 'sectorsmith --help' for the commands and options.";

// Where a command-line run may draw its progress line.
struct ProgressTarget {
    // Borrowed from the caller; nothing here closes it.
    std::FILE* line = nullptr;      // null: no line
    bool line_is_terminal = false;  // whether `line` is a terminal
};

// One option: its names, whether a value follows, and what it sets.
struct OptionSpec {
    // The name that the command table lists, so an option typed by its short name is still checked
    // by this one.
    const char* long_name;
    const char* short_name;  // nullptr: none
    bool takes_value;
    // Gets an empty string when the option takes no value.
    void (*set)(CommandLine& line, const std::string& value);
};

// Each setter only stores into the CommandLine, so a repeated option keeps its last value, and
// --no-progress after --progress switches the line off. The separate "given" flags keep a typed
// name apart from one that TakeDefaultNames fills in later. A new option needs a row here and its
// long name in the row of each command that takes it.
constexpr OptionSpec OPTIONS[] = {
    {"--dump", nullptr, true, [](CommandLine& l, const std::string& v) { l.dump = v; l.dump_given = true; }},
    {"--list", nullptr, true, [](CommandLine& l, const std::string& v) { l.list = v; l.list_given = true; }},
    {"--output", "-o", true, [](CommandLine& l, const std::string& v) { l.output = v; l.output_given = true; }},
    {"--lba-map", nullptr, true, [](CommandLine& l, const std::string& v) { l.lba_map = v; }},
    {"--in-place", nullptr, false, [](CommandLine& l, const std::string&) { l.in_place = true; }},
    {"--quiet", "-q", false, [](CommandLine& l, const std::string&) { l.quiet = true; }},
    {"--progress", nullptr, false, [](CommandLine& l, const std::string&) { l.progress = Progress::On; }},
    {"--no-progress", nullptr, false, [](CommandLine& l, const std::string&) { l.progress = Progress::Off; }},
    {"--json", nullptr, false, [](CommandLine& l, const std::string&) { l.json = true; }},
    {"--sync", nullptr, false, [](CommandLine& l, const std::string&) { l.sync = true; }},
    {"--help", "-h", false, [](CommandLine& l, const std::string&) { l.command = Command::Help; }},
};

// Matches the whole name, with no abbreviations. The short name is tested for null first, because
// comparing a std::string with a null pointer is undefined. The pointer returned is into the
// constant table, so it stays valid.
const OptionSpec* FindOption(const std::string& name) {
    for (const OptionSpec& o : OPTIONS) {
        if (name == o.long_name || (o.short_name && name == o.short_name)) return &o;
    }
    return nullptr;
}

// Starts from a fresh CommandLine, so whatever was parsed before the problem is dropped and a
// caller has to look at usage_error before anything else.
CommandLine UsageError(std::string sentence) {
    CommandLine line;
    line.usage_error = std::move(sentence);
    return line;
}

// Reports the failure itself, so callers only test the stream and return.
platform::OwnedStream OpenImageForReading(const std::string& image, platform::Console& console) {
    platform::OwnedStream iso = platform::OpenStream(image, "rb");
    if (!iso) console.Error("Could not open the '" + image + "' ISO!");
    return iso;
}

int RunInfo(const CommandLine& line, platform::Console& console, const ProgressTarget&) {
    platform::OwnedStream iso = OpenImageForReading(line.image, console);
    if (!iso) return EXIT_FAILED;
    const ImageSummary summary = SummariseImage(iso.get());
    // Tested before the output format is chosen, so an unreadable image gives an error and no JSON
    // at all.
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

int RunVerify(const CommandLine& line, platform::Console& console, const ProgressTarget&) {
    platform::OwnedStream iso = OpenImageForReading(line.image, console);
    if (!iso) return EXIT_FAILED;
    std::optional<DumpToCompare> dump;
    // The flag decides, not the name, because line.dump holds a default by now even when no dump
    // was asked for. VerifyOptionsTogether has already made sure that --list came with it.
    if (line.dump_given) dump = DumpToCompare{line.dump, line.list};
    const VerifyReport report = VerifyImage(iso.get(), dump);
    if (line.json) {
        console.Line(VerifyReportJson(report));
    } else {
        PrintVerifyReport(report, console);
    }
    // A finished check that found something still ends as failed, so a script can rely on the exit
    // status alone.
    return report.ProblemCount() == 0 ? EXIT_DONE : EXIT_FAILED;
}

// How a command ends a run: the outcome's message is shown as an error, and
// only a completed run is done (a listed file missing, which the menu ends as
// completed, wrote nothing).
int ExitStatusOf(const Outcome& outcome, platform::Console& console) {
    // Shown whenever there is a message, so a completed run can carry one and still end as done.
    if (!outcome.message.empty()) console.Error(outcome.message);
    return outcome.done() ? EXIT_DONE : EXIT_FAILED;
}

// --quiet wins over --progress: "-q --progress" draws nothing. --progress forces the line even
// when its stream is not a terminal, and with neither option a terminal is required.
bool ShowsProgress(const CommandLine& line, const ProgressTarget& target) {
    if (!target.line || line.quiet || line.progress == Progress::Off) return false;
    return line.progress == Progress::On || target.line_is_terminal;
}

// Files and bytes layer 0's records hold: what an extraction writes.
ProgressCounts ExtractionTotals(const SourceImage& source) {
    ProgressCounts total;
    for (const ImageRecord& record : source.records.records) {
        // Directories count neither as files nor as bytes.
        if (record.is_directory) continue;
        ++total.files;
        total.bytes += record.size;
    }
    return total;
}

// Listed files and their host files' bytes: what a rebuild copies in.
ProgressCounts RebuildTotals(const SourceImage& source, const RebuildPaths& paths) {
    // Stays at zero files and zero bytes when the list cannot be loaded or placed; the run goes on
    // and reports the reason itself.
    ProgressCounts total;
    RebuildList list;
    // The rebuild itself tells why when the list cannot be read.
    if (!LoadFileList(paths, list).done() ||
        !PlaceListInDumpFolder(source.records, ExistingDumpFolder(paths.dump_folder), list.toc).done())
        return total;
    for (const TOC_ENTRY& entry : list.toc) {
        // Dummy entries are left out of both totals.
        if (entry.IsDummy()) continue;
        ++total.files;
        // The error_code form keeps a missing host file from throwing. Such a file is counted but
        // adds no bytes: a list of one dummy, one missing file and one file of 2048 bytes gives 2
        // files and 2048 bytes.
        std::error_code ec;
        const uintmax_t size = std::filesystem::file_size(entry.path, ec);
        if (!ec) total.bytes += size;
    }
    return total;
}

int RunExtract(const CommandLine& line, platform::Console& console, const ProgressTarget& target) {
    platform::OwnedStream iso = OpenImageForReading(line.image, console);
    if (!iso) return EXIT_FAILED;
    const ExtractPaths paths{line.dump, line.list, line.image};
    // Layer 0's records only for the progress line's totals.
    const bool progress_shown = ShowsProgress(line, target);
    // Reading layer 0's tree is spared when no progress line will count it. The stream is declared
    // before `source` and stays open until the extraction has returned.
    const SourceImage source =
        ReadSourceImage(iso.get(), progress_shown ? SourceTrees::Both : SourceTrees::Layer1Only, SourceUdf::Skip);
    if (progress_shown) {
        ProgressConsole progress(console, target.line, stdout, ExtractionTotals(source));
        // The outcome is reported through the progress console too, while it is still alive, so
        // the final error goes the same way as the messages before it.
        return ExitStatusOf(ExtractImage(source, paths, progress), progress);
    }
    return ExitStatusOf(ExtractImage(source, paths, console), console);
}

// An insertion's list, read and placed in the dump folder, and the LBA map's
// name checked against what the run reads: everything known before anything
// is written.
Outcome LoadInsertionList(const CommandLine& line, std::FILE* iso, const SourceImage& source,
                          const RebuildPaths& paths, RebuildList& list) {
    // The steps run from the list outwards: it must load before its entries can be placed, and
    // they must be placed before the map's name can be compared with the listed files. The first
    // step that is not done is returned as it is.
    if (Outcome loaded = LoadFileList(paths, list); !loaded.done()) return loaded;
    if (Outcome placed = PlaceListInDumpFolder(source.records, ExistingDumpFolder(paths.dump_folder), list.toc);
        !placed.done())
        return placed;
    // Without a map the run has no output of its own to check.
    if (line.lba_map.empty()) return {};
    // The list is named by the path that was really opened, as recorded by LoadFileList, not by
    // the one typed.
    const std::vector<RunFile> inputs = {{"source ISO", line.image, iso}, {"file list", list.opened}};
    // Standard output has no path, so it is described by its stream alone.
    const RunFile map = line.lba_map == LBA_MAP_TO_STANDARD_OUTPUT ? RunFile{"LBA map", "", stdout}
                                                                   : RunFile{"LBA map", line.lba_map};
    // An empty string means no clash; anything else is the full sentence shown to the user.
    std::string problem = CheckRunOutputs({map}, inputs, ListedFiles(list.toc), "nothing was inserted");
    if (!problem.empty()) return Outcome::Refusal(std::move(problem));
    return {};
}

// A title whose files are replaced inside the source image: only with
// --in-place, and then without the menu's pause. The LBA map gives each list
// line's place before and after.
int RunInsertion(const CommandLine& line, const Title& title, platform::OwnedStream iso, const SourceImage& source,
                 const RebuildPaths& paths, platform::Console& console) {
    // Asked first, before the list is read or the map created, so a run without consent leaves no
    // trace.
    if (!line.in_place) {
        console.Error("This image is " + std::string(title.called) + ", whose rebuild writes the marked files into the image itself, "
                      "so give --in-place to let it change '" + line.image + "'.");
        return EXIT_FAILED;
    }
    RebuildList list;
    if (Outcome ready = LoadInsertionList(line, iso.get(), source, paths, list); !ready.done())
        return ExitStatusOf(ready, console);
    // Opened before the image is touched: a map that cannot be created ends the run while the
    // image is still unchanged, as the message below says.
    LbaMapOutput map(line.lba_map);
    if (!map.ok()) {
        console.Error("Could not create the LBA map '" + line.lba_map + "'" + platform::FailureSuffix(map.failure()) +
                      "; nothing was inserted.");
        return EXIT_FAILED;
    }
    // Has to be taken before the insertion and while the source's stream is still open, since
    // afterwards the old places are gone.
    const std::vector<std::optional<RecordPlace>> before = ListedRecordPlaces(source, list.toc);
    // The source's stream closes here: nothing reads `source` after this.
    iso.reset();
    // The same variable now owns a stream for reading and writing. "rb+" keeps the existing
    // contents, where "wb+" would empty the image.
    iso = platform::OpenStream(line.image, "rb+");  // this mode only writes to the source
    if (!iso || !platform::IsWritable(line.image)) {
        console.Error("Could not open the '" + line.image + "' ISO for writing.");
        return EXIT_FAILED;
    }
    ConsoleInsertionReport report(console, 0);  // no pause on the command line
    const Outcome inserted = title.insert(iso.get(), line.image, list.toc, report);
    std::vector<std::optional<RecordPlace>> after;
    // The image's records are read again because `source` describes the state before the
    // insertion. This is skipped when the insertion failed or no map was asked for.
    if (inserted.done() && map.wanted())
        after = ListedRecordPlaces(ReadSourceImage(iso.get(), SourceTrees::Both, SourceUdf::Skip), list.toc);
    // Closes the image before any result is reported or the map is written.
    iso.reset();
    if (!inserted.done()) return ExitStatusOf(inserted, console);
    // Put comes before Finish, and either one failing fails the run. The image has already been
    // changed at this point, so the message tells the user that the files did go in.
    if (map.wanted() && (!map.Put(LbaMapText(list.toc, before, after)) || !map.Finish())) {
        console.Error("Could not write the LBA map '" + line.lba_map + "'" + platform::FailureSuffix(map.failure()) +
                      "; the marked files were written into '" + line.image + "'.");
        return EXIT_FAILED;
    }
    console.Line("Complete");
    return EXIT_DONE;
}

int RunRebuild(const CommandLine& line, platform::Console& console, const ProgressTarget& target) {
    platform::OwnedStream iso = OpenImageForReading(line.image, console);
    if (!iso) return EXIT_FAILED;
    // Filled by position, with the list before the dump, unlike ExtractPaths above, which takes
    // the dump first.
    RebuildPaths paths{line.list, line.dump, line.output, line.image, line.lba_map, line.sync};
    SourceImage source = ReadSourceImage(iso.get(), SourceTrees::Both, SourceUdf::Layer0OnDualLayer);
    // Null for an image that is rebuilt into a new file. Otherwise the stream is handed over,
    // because RunInsertion must close it and open the image again for writing.
    if (const Title* title = InPlaceTitle(source)) {
        return RunInsertion(line, *title, std::move(iso), source, paths, console);
    }

    if (ShowsProgress(line, target)) {
        // The totals are counted from `source` here, before the next statement moves it away;
        // joining or swapping the two would count an emptied object.
        ProgressConsole progress(console, target.line, stdout, RebuildTotals(source, paths));
        return ExitStatusOf(RebuildImage(std::move(source), paths, progress), progress);
    }
    return ExitStatusOf(RebuildImage(std::move(source), paths, console), console);
}

// Sends every message line to the error stream: standard output carries the
// LBA map alone.
class MessagesAsErrors final : public platform::Console {
public:
    // Keeps only a reference, so the wrapped console must outlive this one.
    explicit MessagesAsErrors(platform::Console& inner) : inner_(inner) {}
    ~MessagesAsErrors() override {
        // Text that never got its newline would otherwise be lost when the run ends.
        if (!pending_.empty()) inner_.Error(pending_);
    }
    // A copy would hold the same pending text and send it a second time on destruction.
    MessagesAsErrors(const MessagesAsErrors&) = delete;
    MessagesAsErrors& operator=(const MessagesAsErrors&) = delete;
    int ReadKey() override { return inner_.ReadKey(); }
    bool ReadLine(std::string& line) override { return inner_.ReadLine(line); }
    void Clear() override {}
    // Error takes a whole line, so text is collected until a newline arrives. Writing "ab\ncd"
    // sends "ab" and keeps "cd"; a following "e\n" then sends "cde". An empty line is sent as an
    // empty error.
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
    // Text since the last newline; it never holds a newline itself.
    std::string pending_;
};

int RunReplace(const CommandLine& line, platform::Console& console, const ProgressTarget&) {
    ReplaceRequest request;
    request.image = line.image;
    request.files = line.replacements;
    // Tells which source counts, because request.dump is filled with the default name even when
    // PATH=FILE pairs were given.
    request.from_dump = line.dump_given;
    request.dump = line.dump;
    // Copied only when typed, so the replacement can tell a list the user asked for from the
    // default name stored in line.list.
    if (line.list_given) request.list = line.list;
    request.in_place = line.in_place;
    request.output = line.output;
    return ExitStatusOf(ReplaceFiles(request, console), console);
}

// An image left half-changed by a stopped in-place change is put back before
// any command looks at it; false when it is there but cannot be put back.
bool RecoverBeforeUse(const std::string& image, platform::Console& console) {
    // Runs on each command that names an image. A message is shown even when the recovery
    // succeeded, so the user learns that the image was put back.
    const Outcome recovery = RecoverImage(image);
    if (!recovery.message.empty()) console.Error(recovery.message);
    return recovery.done();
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
    // Passed on like the errors and the key reads; what is dropped is text, clearing, sound and
    // waiting.
    void FileDone(const std::string& path, uint64_t bytes) override { inner_.FileDone(path, bytes); }

private:
    platform::Console& inner_;
};


// ---- the table of commands -----------------------------------------------------
// Usage errors that options make only together, one check per command.
std::string RebuildOptionsTogether(const CommandLine& line) {
    // Looks at the flag rather than the name, as the other checks do, so a default output name can
    // never cause a conflict.
    if (line.in_place && line.output_given) {
        return "The option --in-place writes into IMAGE itself, so it takes no -o/--output.";
    }
    return {};
}

std::string VerifyOptionsTogether(const CommandLine& line) {
    // True when exactly one of the two was given; both or neither is fine.
    if (line.dump_given != line.list_given) {
        return "The verify command compares a dump only when both --dump and --list are given.";
    }
    return {};
}

std::string ReplaceOptionsTogether(const CommandLine& line) {
    // True when both sources were given or neither was, and dump_given then tells which. With
    // --dump and one pair both sides are true, giving "not both"; with nothing both are false,
    // giving "needs".
    if (line.dump_given == !line.replacements.empty()) {
        return line.dump_given ? "The replace command takes either PATH=FILE pairs or --dump, not both."
                               : "The replace command needs PATH=FILE pairs or --dump DIR.";
    }
    // Reached only when there is exactly one source, so this catches --list beside PATH=FILE
    // pairs.
    if (line.list_given && !line.dump_given) return "The option --list goes with --dump.";
    if (line.in_place && line.output_given) return "Give either -o or --in-place, not both.";
    return {};
}

// One command of the command line: IMAGE first, then its options (and --help).
struct CommandSpec {
    const char* name;
    Command command;
    // --help is not listed, since Takes accepts it for every command.
    std::vector<std::string_view> options;  // the long names of the options it takes
    bool takes_pairs;                       // PATH=FILE arguments after IMAGE
    // Called after all arguments are read but before the default names are filled in. Returns the
    // usage error, or empty.
    std::string (*options_together)(const CommandLine&);  // null: no such check
    int (*run)(const CommandLine&, platform::Console&, const ProgressTarget&);
    // Each line ends in its own newline, because HelpText joins these strings as they are.
    const char* usage;  // its lines in the help text
};

const std::vector<CommandSpec>& Commands() {
    // Built once on the first call and never changed, so the pointers that FindCommand returns
    // stay valid. The order of the rows is the order of the usage lines in the help text.
    static const std::vector<CommandSpec> commands = {
        {"extract", Command::Extract, {"--dump", "--list", "--quiet", "--progress", "--no-progress"}, false, nullptr,
         RunExtract, "  sectorsmith extract IMAGE [--dump DIR] [--list FILE] [-q] [--progress|--no-progress]\n"},
        {"rebuild", Command::Rebuild,
         {"--dump", "--list", "--output", "--lba-map", "--in-place", "--quiet", "--progress", "--no-progress", "--sync"},
         false, RebuildOptionsTogether, RunRebuild,
         "  sectorsmith rebuild IMAGE [--dump DIR] [--list FILE] [-o|--output FILE] [--lba-map FILE]\n"
         "                            [--in-place] [--sync] [-q] [--progress|--no-progress]\n"},
        {"verify", Command::Verify, {"--dump", "--list", "--quiet", "--json"}, false, VerifyOptionsTogether, RunVerify,
         "  sectorsmith verify  IMAGE [--dump DIR --list FILE] [--json] [-q]\n"},
        {"info", Command::Info, {"--json"}, false, nullptr, RunInfo, "  sectorsmith info    IMAGE [--json]\n"},
        {"replace", Command::Replace, {"--dump", "--list", "--output", "--in-place", "--quiet"}, true,
         ReplaceOptionsTogether, RunReplace,
         "  sectorsmith replace IMAGE PATH=FILE [PATH=FILE ...] [-o FILE | --in-place] [-q]\n"
         "  sectorsmith replace IMAGE --dump DIR [--list FILE] [-o FILE | --in-place] [-q]\n"},
    };
    return commands;
}

// The match is exact, including case; null when there is no such command.
const CommandSpec* FindCommand(const std::string& name) {
    for (const CommandSpec& c : Commands()) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

// Null for a value without a row, such as Command::Help or Command::Version, which RunCommandLine
// handles before it asks.
const CommandSpec* FindCommand(Command command) {
    for (const CommandSpec& c : Commands()) {
        if (command == c.command) return &c;
    }
    return nullptr;
}

// Expects the long name.
bool Takes(const CommandSpec& command, std::string_view option) {
    return option == "--help" ||
           std::find(command.options.begin(), command.options.end(), option) != command.options.end();
}

}  // namespace

std::string HelpText() {
    std::string text = "Usage:\n"
                       "  sectorsmith                  the interactive menu\n";
    // Only the usage lines come from the table. The option notes and default names below are fixed
    // text, to be kept in step by hand when OPTIONS or the naming changes.
    for (const CommandSpec& c : Commands()) text += c.usage;
    text += "  sectorsmith --help | -h     sectorsmith --version | -V\n"
            "Defaults from IMAGE's name: dump @NAME.ISO, list NAME.ISO-FILELIST-LSN.TXT, output NEW_NAME.ISO.\n"
            "  -q, --quiet        only the errors        --progress, --no-progress  the progress line on stderr\n"
            "  --lba-map FILE     CSV path,old_lsn,old_size,new_lsn,new_size of every list line ('-': standard output)\n"
            "  --in-place         rebuild of The Great Escape, replace: write into IMAGE itself (through a journal; no -o)\n"
            "  PATH=FILE          replace: the file at PATH inside the image (DATA/X.BIN) gets FILE's bytes\n"
            "  --sync             rebuild: the new image is on the disk, not only in the system's cache, when it takes its name\n"
            "  --json             info as one JSON object\n"
            "Exit status: 0 done (verify: nothing found), 1 failed or a problem found, 2 usage error.\n";
    return text;
}

namespace {

// An argument that is no option: IMAGE, or after it a PATH=FILE pair where the
// command takes them. The usage error, or empty.
std::string TakeOperand(const CommandSpec& command, const std::string& arg, CommandLine& line) {
    // The first operand is IMAGE whatever it contains, so an image named "a=b.iso" is accepted;
    // only later ones are split.
    if (command.takes_pairs && !line.image.empty()) {
        // Split at the first '=', so the host file's name may hold more of them:
        // "DATA/X.BIN=out/a=b" gives "DATA/X.BIN" and "out/a=b".
        const size_t equals = arg.find('=');
        // Refuses a missing '=', an empty path ("=f") and an empty file name ("X=").
        if (equals == std::string::npos || equals == 0 || equals + 1 == arg.size()) {
            return "'" + arg + "' is not PATH=FILE: the path inside the image, '=', the file to put there.";
        }
        line.replacements.emplace_back(arg.substr(0, equals), arg.substr(equals + 1));
        return {};
    }
    if (!line.image.empty()) return "Only one IMAGE may be given, not also '" + arg + "'.";
    line.image = arg;
    return {};
}

// The option at args[i] ("--name=value", or its value in the next argument,
// which `i` then passes over), set in `line`. The usage error, or empty.
std::string TakeOption(const CommandSpec& command, const std::vector<std::string>& args, size_t& i,
                       CommandLine& line) {
    // A copy, because an inline value is cut off it below and the messages should show the bare
    // name.
    std::string arg = args[i];
    std::string value;
    bool value_inline = false;
    // Only the "--" form is split. "--dump=work" becomes "--dump" with "work", while "-o=x" is
    // looked up whole and ends as an unknown option.
    if (const size_t equals = arg.find('='); arg.rfind("--", 0) == 0 && equals != std::string::npos) {
        value = arg.substr(equals + 1);
        arg.resize(equals);
        value_inline = true;
    }
    const OptionSpec* option = FindOption(arg);
    // An option that exists but belongs to another command gets the same answer as one that does
    // not exist.
    if (!option || !Takes(command, option->long_name)) {
        return "Unknown option '" + arg + "' for " + command.name + ".";
    }
    if (option->takes_value && !value_inline) {
        if (i + 1 >= args.size()) return "The option " + arg + " needs a value.";
        // The next argument is the value whatever it looks like, so "-o -q" names an output "-q".
        // Moving `i` here keeps the caller's loop from reading it again.
        value = args[++i];
    } else if (!option->takes_value && value_inline) {
        return "The option " + arg + " takes no value.";
    }
    // Covers both "--dump=" and a separate empty argument. Later code relies on it: an empty
    // lba_map means that no map was asked for, and an empty output means that the default is
    // wanted.
    if (option->takes_value && value.empty()) return "The option " + arg + " needs a value.";
    option->set(line, value);
    return {};
}

// The names not given, from IMAGE's name.
void TakeDefaultNames(CommandLine& line) {
    // "work/dump/" names the folder "work/dump": the list's paths then read "work/dump/X".
    while (line.dump.size() > 1 && platform::IsFolderSeparator(line.dump.back())) line.dump.pop_back();
    const RunNames defaults = NamesForTypedName(TypedNameOf(line.image));
    // Needs the flags set while parsing, so typed names are kept.
    if (!line.dump_given) line.dump = defaults.dump_folder;
    if (!line.list_given) line.list = defaults.list;
    if (line.output.empty()) line.output = defaults.output;
}

}  // namespace

// Returns either a filled CommandLine or one with only usage_error set. With no arguments it
// returns the default one, without an error.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine line;
    if (args.empty()) return line;
    const std::string& first = args[0];
    // These two are looked for only in first place; after a command name, help is handled as an
    // option and --version is unknown.
    if (first == "--help" || first == "-h") {
        line.command = Command::Help;
        return line;
    }
    if (first == "--version" || first == "-V") {
        line.command = Command::Version;
        return line;
    }
    const CommandSpec* command = FindCommand(first);
    if (!command) {
        if (!first.empty() && first[0] == '-') return UsageError("Unknown option '" + first + "'.");
        return UsageError("Unknown command '" + first + "'.");
    }
    line.command = command->command;

    // Set by a lone "--", after which every argument is an operand, so an image whose name starts
    // with '-' can be given.
    bool options_end = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string problem;
        // A single "-" and an empty argument count as operands. An empty one in IMAGE's place
        // leaves the image unset, which the check after the loop reports.
        if (options_end || arg.empty() || arg[0] != '-' || arg == "-") {
            problem = TakeOperand(*command, arg, line);
        } else if (arg == "--") {
            options_end = true;
        } else {
            problem = TakeOption(*command, args, i, line);
        }
        if (!problem.empty()) return UsageError(problem);
        // Leaves at once, so "extract --help" needs no IMAGE. A problem in an earlier argument is
        // still reported first.
        if (line.command == Command::Help) return line;
    }
    if (line.image.empty()) return UsageError(std::string("The ") + command->name + " command needs an IMAGE.");
    if (command->options_together) {
        if (std::string problem = command->options_together(line); !problem.empty()) return UsageError(problem);
    }
    // Last, because the names are derived from IMAGE.
    TakeDefaultNames(line);
    return line;
}

int RunCommandLine(const std::vector<std::string>& args, platform::Console& console, std::FILE* progress_line,
                   bool progress_line_is_terminal) {
    const CommandLine line = ParseCommandLine(args);
    // Goes to the console as given, before any wrapper is chosen, and before the image is touched.
    if (!line.usage_error.empty()) {
        console.Error(line.usage_error);
        console.Error(HELP_HINT);
        return EXIT_USAGE;
    }
    QuietConsole quiet(console);
    // Declared after the console it wraps and destroyed on return, which sends any unfinished
    // line.
    MessagesAsErrors to_errors(console);
    // Quiet is asked first: it drops plain messages altogether, so standard output is left to the
    // map in that case too.
    platform::Console& out = line.quiet                                       ? static_cast<platform::Console&>(quiet)
                             : line.lba_map == LBA_MAP_TO_STANDARD_OUTPUT ? static_cast<platform::Console&>(to_errors)
                                                                          : console;
    // Has to come before the command opens the image. If the image cannot be put back, the command
    // does not run on it.
    if (!line.image.empty() && !RecoverBeforeUse(line.image, out)) return EXIT_FAILED;
    if (line.command == Command::Help) {
        out.Write(HelpText());
        return EXIT_DONE;
    }
    if (line.command == Command::Version) {
        out.Line(Banner());
        return EXIT_DONE;
    }
    if (const CommandSpec* command = FindCommand(line.command)) {
        return command->run(line, out, ProgressTarget{progress_line, progress_line_is_terminal});
    }
    // Reached when the command has no row in the table and is neither help nor version.
    console.Error("No command was given.");
    console.Error(HELP_HINT);
    return EXIT_USAGE;
}
