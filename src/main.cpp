#include "main.h"

#include <string>

#include "build_iso.h"
#include "dump_isofiles.h"
#include "journal.h"
#include "misc.h"
#include "platform/platform.h"
#include "titles.h"

std::string Banner() { return "sectorsmith " SECTORSMITH_VERSION " - PS2 DVD image extractor and rebuilder"; }

namespace {

bool IsModeKey(int key) { return key == 'e' || key == 'E' || key == 'r' || key == 'R'; }
bool IsDumpKey(int key) { return key == 'e' || key == 'E'; }

void ShowMenu(platform::Console& console) {
    console.Line(Banner());
    for (std::string_view line : TitleMenuLines(TitleAction::PatchAfterRebuild)) console.Line(line);
    console.Line("(Rebuilds the ISO images with the default alignment used in ISO, 2048 or 32768 bytes)");
    for (std::string_view line : TitleMenuLines(TitleAction::RebuildInPlace)) console.Line(line);
    console.Line("");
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

bool MenuRunEnds(const Outcome& outcome, platform::Console& console) {
    if (!outcome.message.empty()) console.Error(outcome.message);
    if (outcome.kind == OutcomeKind::Done || outcome.kind == OutcomeKind::FileMissing) return true;
    console.WaitKey();
    return false;
}

namespace {

// The menu, until a mode key is pressed (any other key is refused, with a key wait).
int ReadModeKey(platform::Console& console) {
    for (;;) {
        ShowMenu(console);
        const int mode = console.ReadKey();
        if (mode < 0) throw platform::InputEnded{};
        console.Clear();
        if (IsModeKey(mode)) return mode;
        console.Line("Invalid option!");
        console.WaitKey();
        console.Clear();
    }
}

// One run of the mode on the image whose name is typed next; the image is
// closed when it returns.
Outcome RunMode(int mode, platform::Console& console) {
    console.Line(Banner());
    console.Line(IsDumpKey(mode) ? "Dump mode" : "Rebuild mode");

    ImageNames names = DeriveNames(ReadImageName(console));
    // Where file names are case-sensitive, GAME.ISO typed as game still opens.
    // Both modes only read the source: an image the user may not write
    // (a read-only file, mount or disc) is extracted and rebuilt as well.
    const std::string open_path = platform::ResolveCaseInsensitive(names.image_path);
    const Outcome recovered = RecoverImage(open_path);
    platform::OwnedStream iso = recovered.done() ? platform::OpenStream(open_path, "rb") : nullptr;
    console.Clear();
    if (!recovered.message.empty()) console.Line(recovered.message);

    if (!recovered.done()) return Outcome::Refusal("");  // its line above says why
    if (!iso) {
        console.Printf("Could not open the '%s' ISO!\n", names.image_path.c_str());
        return Outcome::Refusal("");
    }
    if (IsDumpKey(mode)) return Dump_ISOFiles(iso.get(), names.list_path, names.image_name, console);
    return Build_ISO(iso.get(), names.list_path, names.image_name, names.image_path, console);
}

}  // namespace

int RunMenu(platform::Console& console) {
    try {
        const int mode = ReadModeKey(console);
        for (;;) {
            if (MenuRunEnds(RunMode(mode, console), console)) {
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
