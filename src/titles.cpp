/*
 * Keeps the table of titles with special handling and answers lookups by walking its rows. A title
 * is recognised by its own image check or by its executable's name inside a text. The action tells
 * which function pointers a row fills, so it has to be known before `insert`, `runs` or `patch` is
 * called. Returned pointers refer to static rows and stay valid for the whole run.
 */
#include "titles.h"

#include "the_great_escape.h"

namespace {

// The table's pointer type returns bool and TheGameIs returns int, so that function cannot be
// stored there directly.
bool IsTheGreatEscape(const SourceImage& image) { return TheGameIs(image) == 1; }

constexpr std::string_view PATCHES_TABLE = "a rebuild patches the executable's file table";

// Initialisers must follow the member order of Title; a pointer that a row does not name stays
// null.
const Title TITLES[] = {
    {.name = "The Great Escape (US)",
     .called = "The Great Escape",
     .executable = GREAT_ESCAPE_EXECUTABLE,
     .action = TitleAction::RebuildInPlace,
     .does = "a rebuild replaces the marked files inside the source image",
     .menu_line = "(Support file insertion in ISO The Great Escape)",
     .in_image = IsTheGreatEscape,
     .insert = InsertFiles,
     .pause_seconds = GREAT_ESCAPE_PAUSE_SECONDS},
    {.name = "Yu-Gi-Oh Duel Monsters GX Tag Force Evolution (NTSC-J)",
     .called = "Yu-Gi-Oh Duel Monsters GX Tag Force Evolution (NTSC-J)",
     .executable = JAPAN_EXECUTABLE,
     .action = TitleAction::PatchAfterRebuild,
     .does = PATCHES_TABLE,
     .menu_line = "(Supports rebuilding the Yu-Gi-Oh Duel Monsters GX Tag Force Evolution ISO Image (NTSC-J/PAL-Europe)",
     .runs = JapanElfTableRuns,
     .patch = JAPAN_Fix_ELF_Table_Yu_Gi_Oh_DM},
    {.name = "Yu-Gi-Oh Duel Monsters GX Tag Force Evolution (PAL-Europe)",
     .called = "Yu-Gi-Oh Duel Monsters GX Tag Force Evolution (PAL-Europe)",
     .executable = PAL_EXECUTABLE,
     .action = TitleAction::PatchAfterRebuild,
     .does = PATCHES_TABLE,
     .menu_line = {},
     .runs = PalElfTableRuns,
     .patch = PAL_Fix_ELF_Table_Yu_Gi_Oh_DM},
};

}  // namespace

std::span<const Title> KnownTitles() { return TITLES; }

const Title* InPlaceTitle(const SourceImage& image) {
    for (const Title& title : TITLES) {
        if (title.action == TitleAction::RebuildInPlace && title.in_image && title.in_image(image)) return &title;
    }
    return nullptr;
}

std::vector<std::string> TitlesOf(const SourceImage& image, const std::string& boot_file) {
    std::vector<std::string> titles;
    for (const Title& title : TITLES) {
        // Where a row has an image check, it decides alone: the executable's name in `boot_file`
        // does not count if the check fails.
        const bool is = title.in_image ? title.in_image(image) : boot_file.find(title.executable) != std::string::npos;
        if (is) titles.push_back(std::string(title.name) + ": " + std::string(title.does));
    }
    return titles;
}

const Title* PatchedTitleNamedIn(std::string_view path) {
    for (const Title& title : TITLES) {
        // The name may stand anywhere in the path, so folders ahead of it do not matter, but its
        // letter case must match.
        if (title.action == TitleAction::PatchAfterRebuild && path.find(title.executable) != std::string_view::npos)
            return &title;
    }
    return nullptr;
}

std::vector<std::string_view> TitleMenuLines(TitleAction action) {
    std::vector<std::string_view> lines;
    for (const Title& title : TITLES) {
        // The two patched rows give one line, as the second has an empty menu_line.
        if (title.action == action && !title.menu_line.empty()) lines.push_back(title.menu_line);
    }
    return lines;
}

std::optional<TableExecutable> FindTableExecutable(const std::vector<TOC_ENTRY>& toc) {
    for (size_t k = 0; k < toc.size(); ++k) {
        if (toc[k].IsDummy()) continue;
        // k counts dummy entries too: a dummy at 0 and the executable at 1 give index 1.
        if (const Title* title = PatchedTitleNamedIn(toc[k].path)) return TableExecutable{k, title};
    }
    return std::nullopt;
}
