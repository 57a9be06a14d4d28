// The names of one image's run, all derived from the image's name one way:
// the menu's typed name gives the image path, the image name and the list
// path; those give the host names of the dump folder, the list and the new
// image; the command line's IMAGE first gives the name the menu would have
// been typed.
#pragma once

#include <cstddef>
#include <string>

// The typed name leaves room for ".ISO", "-FILELIST-LSN.TXT" and the terminator
// within the 260-character path buffers.
constexpr size_t MAX_TYPED_NAME = 238;

// What the menu forms from the typed name.
struct ImageNames {
    std::string image_path;  // typed name + ".ISO"
    std::string image_name;  // the same text: the dump folder is formed from it
    std::string list_path;   // image path + "-FILELIST-LSN.TXT"
};
ImageNames DeriveNames(const std::string& typed);

// The host names of one image's run. The folder part of the typed name stays as
// typed; only the file-name part gets the "@" and "NEW_" prefixes and the
// upper-casing: the image "sub/game.ISO" gives the dump folder "sub/@GAME.ISO",
// the list "sub/GAME.ISO-FILELIST-LSN.TXT" and the new image "sub/NEW_game.ISO".
struct RunNames {
    std::string dump_folder;
    std::string list;
    std::string output;
};
// From the image name (the dump folder's source), the list path as the menu
// forms it, and the image path (the new image's source).
RunNames NamesForImage(const std::string& iso_name, const std::string& list_path, const std::string& iso_path);
// The names of the menu's run for a typed name, in the typed folder.
RunNames NamesForTypedName(const std::string& typed);

// The name the menu would have been given for an image named on the command
// line: its file name without the folder and without an ".iso" ending of any
// case ("path/game.iso" gives "game", whose run names lie in the current folder).
std::string TypedNameOf(const std::string& image);

// Where the file-name part of a path begins (after its last folder separator).
size_t FileNameStart(const std::string& path);
