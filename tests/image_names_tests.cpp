// The names of a run derived from the typed image name, from the image path,
// and from an image named on the command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image_names.h"
#include "misc.h"

// The ending is added to whatever was typed, even to a name that has one: "game.iso" gives
// "game.iso.ISO", and the list's ending follows that. An empty name still gives ".ISO".
TEST(Names, DerivedFromTheTypedName) {
    struct Case {
        std::string typed, image, list;
    } cases[] = {
        {"game", "game.ISO", "game.ISO-FILELIST-LSN.TXT"},
        {"game.iso", "game.iso.ISO", "game.iso.ISO-FILELIST-LSN.TXT"},
        {"", ".ISO", ".ISO-FILELIST-LSN.TXT"},
        {"dir/GAME", "dir/GAME.ISO", "dir/GAME.ISO-FILELIST-LSN.TXT"},
    };
    for (const auto& c : cases) {
        const ImageNames n = DeriveNames(c.typed);
        EXPECT_EQ(n.image_path, c.image);
        EXPECT_EQ(n.image_name, c.image);
        EXPECT_EQ(n.list_path, c.list);
    }
}

// Folders keep their case and get no prefix. The dump folder and the list take the file name in
// upper case, while the output keeps its case: "sub/game" gives "sub/@GAME.ISO" but
// "sub/NEW_game.ISO".
TEST(Names, OnlyTheFileNamePartIsPrefixedAndUpperCased) {
    struct Case {
        std::string typed;
        RunNames expected;
    };
    const std::vector<Case> cases = {
        {"game", {"@GAME.ISO", "GAME.ISO-FILELIST-LSN.TXT", "NEW_game.ISO"}},
        {"GAME", {"@GAME.ISO", "GAME.ISO-FILELIST-LSN.TXT", "NEW_GAME.ISO"}},
        {"sub/game", {"sub/@GAME.ISO", "sub/GAME.ISO-FILELIST-LSN.TXT", "sub/NEW_game.ISO"}},
        {"a/b.c/game", {"a/b.c/@GAME.ISO", "a/b.c/GAME.ISO-FILELIST-LSN.TXT", "a/b.c/NEW_game.ISO"}},
        {"/tmp/x/game", {"/tmp/x/@GAME.ISO", "/tmp/x/GAME.ISO-FILELIST-LSN.TXT", "/tmp/x/NEW_game.ISO"}},
        {"sub/", {"sub/@.ISO", "sub/.ISO-FILELIST-LSN.TXT", "sub/NEW_.ISO"}},
    };
    for (const Case& c : cases) {
        const std::string image = c.typed + ".ISO";
        const RunNames got = NamesForImage(image, image + "-FILELIST-LSN.TXT", image);
        EXPECT_EQ(got.dump_folder, c.expected.dump_folder) << c.typed;
        EXPECT_EQ(got.list, c.expected.list) << c.typed;
        EXPECT_EQ(got.output, c.expected.output) << c.typed;
    }
}

// An image named by its path loses its folders, with either separator, and an ".iso" ending in any
// case, and is then treated as a typed name: "/some/where/Game.Iso" becomes "Game" and gives
// "NEW_Game.ISO". Another ending stays, so "disc.bin" gives "NEW_disc.bin.ISO". A name that is
// nothing but ".iso" is kept whole rather than emptied.
TEST(Names, TheCommandLinesAreTheMenus) {
    struct Case {
        std::string image, dump, list, output;
    };
    const Case cases[] = {
        {"GAME.ISO", "@GAME.ISO", "GAME.ISO-FILELIST-LSN.TXT", "NEW_GAME.ISO"},
        {"game.iso", "@GAME.ISO", "GAME.ISO-FILELIST-LSN.TXT", "NEW_game.ISO"},
        {"/some/where/Game.Iso", "@GAME.ISO", "GAME.ISO-FILELIST-LSN.TXT", "NEW_Game.ISO"},
        {"C:\\discs\\x.ISO", "@X.ISO", "X.ISO-FILELIST-LSN.TXT", "NEW_x.ISO"},
        {"disc.bin", "@DISC.BIN.ISO", "DISC.BIN.ISO-FILELIST-LSN.TXT", "NEW_disc.bin.ISO"},
        {".iso", "@.ISO.ISO", ".ISO.ISO-FILELIST-LSN.TXT", "NEW_.iso.ISO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        const RunNames d = NamesForTypedName(TypedNameOf(c.image));
        EXPECT_EQ(d.dump_folder, c.dump);
        EXPECT_EQ(d.list, c.list);
        EXPECT_EQ(d.output, c.output);
    }
    // The menu's own names for the same image.
    const ImageNames menu = DeriveNames("game");
    // DeriveNames keeps the typed case, so its list name is raised to upper case before it is
    // compared with the command line's.
    std::string list = menu.list_path;
    StringToUpper(list);
    EXPECT_EQ(NamesForTypedName(TypedNameOf("game.ISO")).list, list);
    EXPECT_EQ(NamesForTypedName(TypedNameOf("game.ISO")).output, "NEW_" + menu.image_path);
}
