/*
 * Forms names by joining text alone, without touching the disk. A typed name first becomes the
 * image and list paths, then WithFileName turns those into the run's host names, with
 * FileNameStart finding where the folder part stops. The functions share no state.
 */
#include "image_names.h"

#include "misc.h"
#include "platform/platform.h"

namespace {

constexpr const char* ISO_EXTENSION = ".ISO";
constexpr const char* LIST_SUFFIX = "-FILELIST-LSN.TXT";

// The path with its file-name part upper-cased and given the prefix.
std::string WithFileName(const std::string& path, const char* prefix, bool upper) {
    const size_t start = FileNameStart(path);
    std::string name = path.substr(start);
    if (upper) StringToUpper(name);
    return path.substr(0, start) + prefix + name;
}

// Whether `text` ends in `suffix`, ignoring ASCII case.
bool EndsWithNoCase(const std::string& text, const std::string& suffix) {
    // Without this check the subtraction below would wrap around for a short text.
    if (text.size() < suffix.size()) return false;
    std::string tail = text.substr(text.size() - suffix.size());
    StringToUpper(tail);
    // Only the tail was upper-cased, so the suffix must be passed in upper case.
    return tail == suffix;
}

}  // namespace

ImageNames DeriveNames(const std::string& typed) {
    ImageNames names;
    names.image_path = typed + ISO_EXTENSION;
    names.image_name = names.image_path;
    names.list_path = names.image_path + LIST_SUFFIX;
    return names;
}

RunNames NamesForImage(const std::string& iso_name, const std::string& list_path, const std::string& iso_path) {
    RunNames names;
    names.dump_folder = WithFileName(iso_name, "@", true);
    names.list = WithFileName(list_path, "", true);
    names.output = WithFileName(iso_path, "NEW_", false);
    return names;
}

RunNames NamesForTypedName(const std::string& typed) {
    const ImageNames names = DeriveNames(typed);
    return NamesForImage(names.image_name, names.list_path, names.image_path);
}

std::string TypedNameOf(const std::string& image) {
    // Both slashes separate here, whatever the platform's own rule in FileNameStart.
    const size_t slash = image.find_last_of("/\\");
    std::string name = slash == std::string::npos ? image : image.substr(slash + 1);
    const std::string extension = ISO_EXTENSION;
    // "game.iso" has 8 characters and keeps 4; a bare ".iso" stays whole, so the cut never leaves
    // an empty name.
    if (EndsWithNoCase(name, extension) && name.size() > extension.size()) name.resize(name.size() - extension.size());
    return name;
}

size_t FileNameStart(const std::string& path) {
    size_t start = path.size();
    while (start > 0 && !platform::IsFolderSeparator(path[start - 1])) --start;
    // 0 without a separator; the path's length when it ends in one.
    return start;
}
