// Output files that replace what stands at their name without writing through
// it, staged outputs that reach their final name only when complete, their
// removal when the process is interrupted, file identity, and folder levels
// that are links. The key read after a stop and continue is raw again.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "misc.h"
#include "platform/safe_output.h"
#include "node_kinds.h"
#include "temp_dir.h"

#ifndef _WIN32
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "job_terminal.h"
#endif

namespace fs = std::filesystem;

namespace {

// Symbolic links need rights that a Windows user (and Wine) may lack.
bool TryFileSymlink(const fs::path& target, const fs::path& link) {
    // The error_code overload turns a refusal into a false return instead of an exception, so a
    // caller can leave out its case. The target need not exist: the tests for dangling links rely
    // on that.
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    return !ec;
}

// Kept apart from the file variant because Windows records in the link whether it leads to a
// folder. On POSIX systems both calls make the same kind of link.
bool TryFolderSymlink(const fs::path& target, const fs::path& link) {
    std::error_code ec;
    fs::create_directory_symlink(target, link, ec);
    return !ec;
}

// The assertions return from this helper alone, so a failed write marks the test as failed but the
// caller's next lines still run.
void Put(std::FILE* f, const std::string& text) {
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
}

// The names in a folder that are not `keep`: what a failed or interrupted output left.
std::vector<std::string> Leftovers(const fs::path& folder, const std::vector<std::string>& keep) {
    // Looks at the folder's own entries, not at those in its subfolders, and compares whole names.
    // Directory order is unspecified, so callers compare the result with an empty list or check
    // its size.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        bool kept = false;
        for (const auto& k : keep) kept = kept || k == name;
        if (!kept) left.push_back(name);
    }
    return left;
}

}  // namespace

// ---- replacing a file --------------------------------------------------------

// What stands at the output's name before it is written, and what must hold after.
struct ReplaceCase {
    const char* what;
    // Puts something at `name` in `dir`; false when this system cannot make it.
    std::function<bool(const fs::path& dir, const fs::path& name)> setup;
    // The other files that must keep their bytes ("" for none) and whether one must not appear.
    const char* untouched;
    // An empty string starts with the terminating zero, so the test body reads the first character
    // to see whether there is a name to check. Both names are relative to the case's own temporary
    // folder.
    const char* must_not_exist;
};

TEST(ReplaceNeverWritesThrough, WhateverStandsAtTheNameIsReplacedAndNothingElseChanges) {
    const std::vector<ReplaceCase> cases = {
        {"nothing", [](const fs::path&, const fs::path&) { return true; }, "", ""},
        {"a regular file",
         [](const fs::path&, const fs::path& name) {
             // Longer than the "new" written later, so that writing over the old bytes without
             // cutting the file would show: the result would be "newlier longer contents".
             WriteText(name, "earlier longer contents");
             return true;
         },
         "", ""},
        {"a hard link to another name's data",
         [](const fs::path& dir, const fs::path& name) {
             // Both names share one set of data, so truncating or writing the file at the output's
             // name would change OTHER.BIN too. The text must stay equal to the "other data" that
             // the loop compares with.
             WriteText(dir / "OTHER.BIN", "other data");
             std::error_code ec;
             fs::create_hard_link(dir / "OTHER.BIN", name, ec);
             return !ec;
         },
         "OTHER.BIN", ""},
        {"a symbolic link to a file",
         [](const fs::path& dir, const fs::path& name) {
             WriteText(dir / "OTHER.BIN", "other data");
             return TryFileSymlink(dir / "OTHER.BIN", name);
         },
         "OTHER.BIN", ""},
        {"a dangling symbolic link",
         [](const fs::path& dir, const fs::path& name) { return TryFileSymlink(dir / "NOWHERE.BIN", name); }, "",
         "NOWHERE.BIN"},
        {"a symbolic link to a folder",
         [](const fs::path& dir, const fs::path& name) {
             // The folder starts empty and the loop checks that it still is: an output that
             // followed the link could have put a file inside it.
             fs::create_directory(dir / "ELSEWHERE");
             return TryFolderSymlink(dir / "ELSEWHERE", name);
         },
         "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder for each case, so the OTHER.BIN or ELSEWHERE of one case cannot be
        // mistaken for the result of another.
        TempDir tmp;
        const fs::path name = tmp / "OUT.BIN";
        if (!c.setup(tmp.path(), name)) {
            std::printf("(left out: %s, which this system cannot make here)\n", c.what);
            continue;
        }
        {
            // The inner block closes the stream before the checks. Without that, "new" could still
            // sit in the stream's buffer when the file is read back.
            platform::OwnedStream out = platform::CreateReplacing(name.string());
            ASSERT_NE(out, nullptr);
            Put(out.get(), "new");
        }
        // Both checks are needed: is_symlink looks at the name itself, while is_regular_file
        // follows links and would also accept a link that leads to a regular file.
        EXPECT_FALSE(fs::is_symlink(name));
        EXPECT_TRUE(fs::is_regular_file(name));
        EXPECT_EQ(ReadText(name), "new");
        if (*c.untouched) { EXPECT_EQ(ReadText(tmp / c.untouched), "other data"); }
        // Opening a dangling link for writing in the ordinary way creates its target, so a
        // NOWHERE.BIN here would mean that the output went through the link.
        if (*c.must_not_exist) { EXPECT_FALSE(fs::exists(tmp / c.must_not_exist)); }
        if (fs::exists(tmp / "ELSEWHERE")) { EXPECT_TRUE(fs::is_empty(tmp / "ELSEWHERE")); }
    }
}

// Only a regular file or a link is replaced: anything else at the name is
// refused by what it is and left as it was, by both kinds of output.
TEST(ReplaceNeverWritesThrough, AFolderDeviceFifoOrSocketAtTheNameIsRefusedAndKept) {
    struct Refused {
        const char* what;
        std::function<bool(const fs::path&)> make;
        // One expected value serves two checks: what WhatStandsAt says of the name, and what the
        // refused staged output reports through final_holds().
        platform::NameHolds holds;
    };
    const Refused cases[] = {
        {"a folder",
         [](const fs::path& at) {
             fs::create_directory(at);
             WriteText(at / "INSIDE.BIN", "kept");
             return true;
         },
         platform::NameHolds::Directory},
        {"a FIFO (opening it for writing would wait for a reader)",
         [](const fs::path& at) { return MakeNode(NodeKind::Fifo, at); }, platform::NameHolds::Fifo},
        {"a socket", [](const fs::path& at) { return MakeNode(NodeKind::Socket, at); }, platform::NameHolds::Socket},
        {"a device node", [](const fs::path& at) { return MakeNode(NodeKind::Device, at); },
         platform::NameHolds::Device},
        {"a link to a device node (as /dev/stdout is a link)",
         [](const fs::path& at) {
             // The node is made first, and the link is tried only if that worked. NODE lies beside
             // the output, which is why the check for leftovers below keeps that name as well.
             return MakeNode(NodeKind::Device, at.parent_path() / "NODE") && TryFileSymlink(at.parent_path() / "NODE", at);
         },
         platform::NameHolds::LinkToDevice},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path name = tmp / "OUT.BIN";
        if (!c.make(name)) {
            std::printf("(left out: %s, which this system cannot make here)\n", c.what);
            continue;
        }
        // Taken before either kind of output is tried, so the comparison further down covers both
        // attempts together.
        const fs::file_type before = TypeAt(name);
        EXPECT_EQ(platform::WhatStandsAt(name.string()), c.holds);
        platform::FileFailure why = platform::FileFailure::None;
        EXPECT_EQ(platform::CreateReplacing(name.string(), false, &why), nullptr);
        EXPECT_EQ(why, platform::FileFailure::NotReplaceable);
        // The refusal must come from the constructor, before a caller spends time writing an
        // image. The object is still alive when the leftovers are checked, so a temporary file
        // that waited for the destructor to remove it would be found.
        platform::StagedFile staged(name.string());
        EXPECT_FALSE(staged.ok());
        EXPECT_EQ(staged.failure(), platform::FileFailure::NotReplaceable);
        EXPECT_EQ(staged.final_holds(), c.holds);
        EXPECT_EQ(TypeAt(name), before) << "left as it was";
        EXPECT_EQ(Leftovers(tmp.path(), {"OUT.BIN", "NODE"}), std::vector<std::string>{});
        if (c.holds == platform::NameHolds::Directory) { EXPECT_EQ(ReadText(name / "INSIDE.BIN"), "kept"); }
    }
#ifdef _WIN32
    // Windows names its devices in every folder.
    EXPECT_EQ(platform::WhatStandsAt("NUL"), platform::NameHolds::Device);
    EXPECT_EQ(platform::CreateReplacing("NUL"), nullptr);
#endif
    // A missing parent folder is a different failure from a name that is taken: it gives NotFound,
    // and the parent is not created on the way.
    TempDir tmp;
    platform::FileFailure why = platform::FileFailure::None;
    EXPECT_EQ(platform::CreateReplacing((tmp / "MISSING" / "OUT.BIN").string(), false, &why), nullptr);
    EXPECT_EQ(why, platform::FileFailure::NotFound);
    EXPECT_EQ(platform::CreateReplacing(""), nullptr);
}

TEST(ReplaceNeverWritesThrough, AReadBackStreamReadsWhatWasWritten) {
    TempDir tmp;
    WriteText(tmp / "OUT.BIN", "old contents");
    // The true asks for a stream that can be read as well as written. The old contents must be
    // gone from it: the read after the rewind has to give "abc".
    platform::OwnedStream out = platform::CreateReplacing((tmp / "OUT.BIN").string(), true);
    ASSERT_NE(out, nullptr);
    Put(out.get(), "abc");
    // C requires a repositioning or a flush between writing and reading on the same stream. The
    // rewind does that and also goes back to the first byte.
    std::rewind(out.get());
    char got[4] = {};
    EXPECT_EQ(std::fread(got, 1, 3, out.get()), 3u);
    EXPECT_STREQ(got, "abc");
}

#ifndef _WIN32
// New outputs get the permissions fopen would give them: 0666 less the umask,
// the staged ones as well once they take their final name.
TEST(ReplaceNeverWritesThrough, NewFilesTakeTheUsualPermissions) {
    TempDir tmp;
    // The umask belongs to the whole process, so it is set to a known value just around the two
    // creations and put back before an assertion can leave the test. With 022, 0666 becomes 0644.
    // Commit() runs after the old mask is back, and the staged file must still show 0644.
    const mode_t before = umask(022);
    platform::OwnedStream replaced = platform::CreateReplacing((tmp / "OUT.BIN").string());
    platform::StagedFile staged((tmp / "NEW.ISO").string());
    umask(before);
    ASSERT_NE(replaced, nullptr);
    ASSERT_TRUE(staged.ok());
    ASSERT_TRUE(staged.Commit());
    for (const char* name : {"OUT.BIN", "NEW.ISO"}) {
        struct stat st {};
        ASSERT_EQ(stat((tmp / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
    }
}
#endif

// ---- staged output -------------------------------------------------------------

TEST(StagedFile, TheEarlierFileStaysUntilCommitThenTheNewOneTakesTheName) {
    TempDir tmp;
    const fs::path final_name = tmp / "NEW_GAME.ISO";
    WriteText(final_name, "earlier good image");
    platform::StagedFile staged(final_name.string());
    ASSERT_TRUE(staged.ok());
    // Beside the final name, hidden, and named after it.
    const fs::path temporary = staged.temporary_path();
    EXPECT_EQ(temporary.parent_path(), final_name.parent_path());
    // rfind with position 0 can match only at the start, so this is a prefix test. What follows
    // "partial-" is left open, since it differs between staged files.
    EXPECT_EQ(temporary.filename().string().rfind(".NEW_GAME.ISO.partial-", 0), 0u) << temporary;
    Put(staged.stream(), "new image");
    // Pushes the new bytes out to the temporary file. Without the flush, the next check could pass
    // merely because nothing had left the stream's buffer yet.
    std::fflush(staged.stream());
    EXPECT_EQ(ReadText(final_name), "earlier good image");

    // A successful Commit() also ends the use of the stream: stream() is null afterwards, and a
    // second Commit() returns false without disturbing the file now in place.
    ASSERT_TRUE(staged.Commit());
    EXPECT_EQ(staged.stream(), nullptr);
    EXPECT_EQ(ReadText(final_name), "new image");
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(Leftovers(tmp.path(), {"NEW_GAME.ISO"}), std::vector<std::string>{});
    EXPECT_FALSE(staged.Commit());  // once only
}

TEST(StagedFile, OneNotCommittedIsRemovedAndTheEarlierFileKept) {
    TempDir tmp;
    const fs::path final_name = tmp / "NEW_GAME.ISO";
    WriteText(final_name, "earlier good image");
    // Declared outside the block because the path is still needed after the destructor of the
    // staged file has run at the block's end.
    std::string temporary;
    {
        platform::StagedFile staged(final_name.string());
        ASSERT_TRUE(staged.ok());
        temporary = staged.temporary_path();
        Put(staged.stream(), "half an image");
        EXPECT_TRUE(fs::exists(temporary));
    }
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(ReadText(final_name), "earlier good image");

    platform::StagedFile discarded(final_name.string());
    ASSERT_TRUE(discarded.ok());
    // Discard() does at once what the destructor did in the block above. The object then counts as
    // not ok, and Commit() can no longer bring anything to the final name.
    discarded.Discard();
    EXPECT_FALSE(discarded.ok());
    EXPECT_FALSE(discarded.Commit());
    EXPECT_EQ(Leftovers(tmp.path(), {"NEW_GAME.ISO"}), std::vector<std::string>{});
    EXPECT_EQ(ReadText(final_name), "earlier good image");
}

TEST(StagedFile, ReopenedForPatchingKeepsTheBytesWritten) {
    TempDir tmp;
    platform::StagedFile staged((tmp / "NEW.ISO").string());
    ASSERT_TRUE(staged.ok());
    Put(staged.stream(), "0123456789");
    // Reopen() must not truncate, and it leaves the position at the start: the read that follows
    // gets "012" without a seek.
    ASSERT_TRUE(staged.Reopen());
    char head[4] = {};
    ASSERT_EQ(std::fread(head, 1, 3, staged.stream()), 3u);
    EXPECT_STREQ(head, "012");
    // The seek is needed twice over: C demands one between a read and a write on the same stream,
    // and it places the patch. "ab" at offset 5 replaces the 5 and the 6, so "0123456789" becomes
    // "01234ab789".
    ASSERT_EQ(std::fseek(staged.stream(), 5, SEEK_SET), 0);
    Put(staged.stream(), "ab");
    // The stream handed out at first reads and writes as well.
    ASSERT_EQ(std::fseek(staged.stream(), 0, SEEK_END), 0);
    // Still 10 bytes: the patch overwrote two of them and added none.
    EXPECT_EQ(std::ftell(staged.stream()), 10);
    ASSERT_TRUE(staged.Commit());
    EXPECT_EQ(ReadText(tmp / "NEW.ISO"), "01234ab789");
}

TEST(StagedFile, CommitReplacesALinkAtTheFinalNameNotItsTarget) {
    TempDir tmp;
    // The link leads to the image that a real run would be reading from, so writing through it
    // would destroy the source of the new image.
    WriteText(tmp / "GAME.ISO", "the source image");
    if (!TryFileSymlink(tmp / "GAME.ISO", tmp / "NEW_GAME.ISO")) GTEST_SKIP() << "no symbolic links here";
    platform::StagedFile staged((tmp / "NEW_GAME.ISO").string());
    ASSERT_TRUE(staged.ok());
    Put(staged.stream(), "new image");
    ASSERT_TRUE(staged.Commit());
    EXPECT_FALSE(fs::is_symlink(tmp / "NEW_GAME.ISO"));
    EXPECT_EQ(ReadText(tmp / "NEW_GAME.ISO"), "new image");
    EXPECT_EQ(ReadText(tmp / "GAME.ISO"), "the source image");
}

TEST(StagedFile, ACommitThatCannotTakeTheNameLeavesNothingBehind) {
    TempDir tmp;
    // A folder that appears at the name while the file is written.
    platform::StagedFile staged((tmp / "NEW_GAME.ISO").string());
    ASSERT_TRUE(staged.ok());
    // Made after the constructor has looked at the name, so it is Commit() itself that must notice
    // the folder. It then refuses, removes the temporary file and gives the reason through
    // failure().
    fs::create_directory(tmp / "NEW_GAME.ISO");
    WriteText(tmp / "NEW_GAME.ISO" / "INSIDE.BIN", "kept");
    Put(staged.stream(), "new image");
    EXPECT_FALSE(staged.Commit());
    EXPECT_EQ(staged.failure(), platform::FileFailure::NotReplaceable);
    EXPECT_EQ(Leftovers(tmp.path(), {"NEW_GAME.ISO"}), std::vector<std::string>{});
    EXPECT_EQ(ReadText(tmp / "NEW_GAME.ISO" / "INSIDE.BIN"), "kept");
    // One that stands there already is refused at once.
    platform::StagedFile refused((tmp / "NEW_GAME.ISO").string());
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.final_holds(), platform::NameHolds::Directory);
    EXPECT_EQ(Leftovers(tmp.path(), {"NEW_GAME.ISO"}), std::vector<std::string>{});

    // A final name in a folder that does not exist has no place for its temporary file.
    platform::StagedFile nowhere((tmp / "MISSING" / "NEW.ISO").string());
    EXPECT_FALSE(nowhere.ok());
    EXPECT_FALSE(nowhere.Commit());
    // Nor has a name that ends in a separator.
    EXPECT_FALSE(platform::StagedFile((tmp / "").string() + "/").ok());
}

TEST(StagedFile, SeveralAtOnceHaveTheirOwnTemporaryNames) {
    TempDir tmp;
    // Both aim at one final name. Each must keep its own temporary file, and the first commit must
    // not disturb the second, which then replaces it: the last commit wins.
    platform::StagedFile a((tmp / "LIST.TXT").string());
    platform::StagedFile b((tmp / "LIST.TXT").string());
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    EXPECT_NE(a.temporary_path(), b.temporary_path());
    Put(a.stream(), "first");
    Put(b.stream(), "second");
    ASSERT_TRUE(a.Commit());
    ASSERT_TRUE(b.Commit());
    EXPECT_EQ(ReadText(tmp / "LIST.TXT"), "second");
    EXPECT_EQ(Leftovers(tmp.path(), {"LIST.TXT"}), std::vector<std::string>{});
}

// What the signal and console handlers do, called directly.
TEST(StagedFile, TheCleanupRemovesEveryUncommittedTemporaryAndOnlyThose) {
    TempDir tmp;
    WriteText(tmp / "NEW_GAME.ISO", "earlier good image");
    // Kept alive through the cleanup on purpose. Once committed, its file stands at the final name
    // and must no longer be among those that RemoveStagedFiles() deletes.
    platform::StagedFile committed((tmp / "LIST.TXT").string());
    ASSERT_TRUE(committed.ok());
    ASSERT_TRUE(committed.Commit());
    platform::StagedFile a((tmp / "NEW_GAME.ISO").string());
    platform::StagedFile b((tmp / "OTHER.ISO").string());
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    Put(a.stream(), "half");
    std::fflush(a.stream());
    platform::RemoveStagedFiles();
#ifdef _WIN32
    // Windows deletes an open file once its last handle closes.
    a.Discard();
    b.Discard();
#endif
    EXPECT_FALSE(fs::exists(a.temporary_path()));
    EXPECT_FALSE(fs::exists(b.temporary_path()));
    EXPECT_EQ(ReadText(tmp / "NEW_GAME.ISO"), "earlier good image");
    EXPECT_TRUE(fs::exists(tmp / "LIST.TXT"));
    // Nothing is left to take the final name.
    EXPECT_FALSE(a.Commit());
    EXPECT_EQ(ReadText(tmp / "NEW_GAME.ISO"), "earlier good image");
}

#ifndef _WIN32
// A process that is writing a staged file and gets an ending signal leaves no
// temporary file and ends by that signal.
TEST(StagedFile, AnEndingSignalRemovesTheTemporaryAndEndsTheProcessByIt) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        TempDir tmp;
        WriteText(tmp / "NEW_GAME.ISO", "earlier good image");
        // The child writes one byte here once its staged file exists and holds data. Without this
        // the signal could arrive before there was a temporary file to remove, and the test would
        // prove nothing.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            platform::StagedFile staged((tmp / "NEW_GAME.ISO").string());
            // _exit skips destructors, exit handlers and the flushing of inherited stdio buffers,
            // so the child does not act on the parent's TempDir or repeat its test output. Its end
            // closes the pipe, and the parent's read then gets 0 instead of 1.
            if (!staged.ok()) _exit(3);
            std::fputs("half an image", staged.stream());
            std::fflush(staged.stream());
            const char yes = 1;
            if (write(ready[1], &yes, 1) != 1) _exit(4);
            // pause() returns after a signal handler does, so the loop keeps the child alive until
            // a signal really ends it.
            for (;;) pause();
        }
        // The parent must drop its own writing end. While it stayed open, a child that ended early
        // would leave the read below waiting forever instead of getting end of file.
        close(ready[1]);
        char got = 0;
        ASSERT_EQ(read(ready[0], &got, 1), 1);
        close(ready[0]);
        // The temporary is there while the child writes.
        EXPECT_EQ(Leftovers(tmp.path(), {"NEW_GAME.ISO"}).size(), 1u);
        kill(child, sig);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Cleaning up and then calling exit would not do: the process must die by the signal
        // itself, so that a shell or script waiting for it can tell an interruption from an
        // ordinary end.
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(Leftovers(tmp.path(), {"NEW_GAME.ISO"}), std::vector<std::string>{});
        EXPECT_EQ(ReadText(tmp / "NEW_GAME.ISO"), "earlier good image");
    }
}
#endif

// ---- identity --------------------------------------------------------------------

TEST(SameFile, TheFileAndAHardLinkToItAreOneOtherFilesAreNot) {
    TempDir tmp;
    const std::string image = (tmp / "GAME.ISO").string();
    const std::string hard = (tmp / "HARD.ISO").string();
    WriteText(image, "image");
    WriteText(tmp / "OTHER.ISO", "image");  // the same bytes, another file
    fs::create_hard_link(image, hard);

    std::FILE* open_image = std::fopen(image.c_str(), "rb");
    ASSERT_NE(open_image, nullptr);
    // The open stream is compared with whatever the name holds, so another name for the same file
    // counts, while equal bytes in another file do not.
    EXPECT_TRUE(platform::IsSameFile(open_image, image));
    EXPECT_TRUE(platform::IsSameFile(open_image, hard));
    EXPECT_FALSE(platform::IsSameFile(open_image, (tmp / "OTHER.ISO").string()));
    EXPECT_FALSE(platform::IsSameFile(open_image, (tmp / "MISSING.ISO").string()));
    EXPECT_FALSE(platform::IsSameFile(nullptr, image));
    std::fclose(open_image);

    EXPECT_TRUE(platform::IsSameFile(image, image));
    EXPECT_TRUE(platform::IsSameFile(hard, image));
    EXPECT_FALSE(platform::IsSameFile(image, (tmp / "OTHER.ISO").string()));
    EXPECT_FALSE(platform::IsSameFile(image, (tmp / "MISSING.ISO").string()));
    // Equal names are not enough: where no file exists there is nothing to be the same, even for
    // one path compared with itself.
    EXPECT_FALSE(platform::IsSameFile((tmp / "MISSING.ISO").string(), (tmp / "MISSING.ISO").string()));
}

// An output at a symbolic link replaces the link, so the link is not the image.
TEST(SameFile, ASymbolicLinkToTheFileIsNotIt) {
    TempDir tmp;
    const std::string image = (tmp / "GAME.ISO").string();
    const std::string soft = (tmp / "SOFT.ISO").string();
    WriteText(image, "image");
    if (!TryFileSymlink(image, soft)) GTEST_SKIP() << "no symbolic links here";
    std::FILE* open_image = std::fopen(image.c_str(), "rb");
    ASSERT_NE(open_image, nullptr);
    // The name is judged without following the link, although opening it would lead to this very
    // image.
    EXPECT_FALSE(platform::IsSameFile(open_image, soft));
    std::fclose(open_image);
    EXPECT_FALSE(platform::IsSameFile(soft, image));
    EXPECT_TRUE(platform::IsSameFile(soft, soft));
}

// ---- links among folder levels ------------------------------------------------------

TEST(FolderLevels, AreMadeOneByOneAndExistingOnesAreKept) {
    TempDir tmp;
    const std::string base = tmp.path().string();
    // Levels that do not exist yet still count as ready, since nothing stands in the way of making
    // them.
    EXPECT_TRUE(platform::CheckFolderLevels(base, "@GAME.ISO/DATA/SUB").ready());
    EXPECT_FALSE(fs::exists(tmp / "@GAME.ISO"));  // looking creates nothing

    EXPECT_TRUE(platform::MakeFolderLevels(base, "@GAME.ISO/DATA/SUB").ready());
    EXPECT_TRUE(fs::is_directory(tmp / "@GAME.ISO" / "DATA" / "SUB"));
    // A "." level, a doubled separator and one at the end are passed over. @GAME.ISO and DATA
    // exist from the call before, and finding them is no failure.
    EXPECT_TRUE(platform::MakeFolderLevels(base, "@GAME.ISO/./DATA//MORE/").ready());
    EXPECT_TRUE(fs::is_directory(tmp / "@GAME.ISO" / "DATA" / "MORE"));
    EXPECT_TRUE(platform::CheckFolderLevels(base, "@GAME.ISO/DATA/SUB").ready());
    EXPECT_TRUE(platform::MakeFolderLevels(base, "").ready());
}

namespace {

// A folder asked for below the base, and the refusal it must get.
struct RefusedFolder {
    const char* what;
    const char* folder;
    platform::FolderStatus status;
    const char* level;  // reported, below the base ("": the folder as asked)
};

// Both the look and the making refuse each folder and name its level.
void ExpectRefused(const std::string& base, const std::vector<RefusedFolder>& cases) {
    for (const RefusedFolder& c : cases) {
        SCOPED_TRACE(c.what);
        // The look comes first, on the untouched tree, so what the making does cannot influence
        // it.
        for (const bool make : {false, true}) {
            const platform::FolderResult result = make ? platform::MakeFolderLevels(base, c.folder)
                                                       : platform::CheckFolderLevels(base, c.folder);
            EXPECT_EQ(result.status, c.status) << "make " << make;
            // For the level "LINKED/DATA" the result must name that path below the base. With an
            // empty level it must repeat the folder as asked, as for "/SUB". Both sides go through
            // generic_string so that Windows separators compare equal.
            const std::string expected = *c.level ? (fs::path(base) / c.level).generic_string() : c.folder;
            EXPECT_EQ(fs::path(result.level).generic_string(), expected) << "make " << make;
        }
    }
}

}  // namespace

TEST(FolderLevels, ALinkAmongTheLevelsIsRefusedByNameAndNothingIsMadeBeyondIt) {
    using platform::FolderStatus;
    TempDir tmp;
    const std::string base = (tmp / "WORK").string();
    fs::create_directories(tmp / "WORK" / "LINKED");
    fs::create_directories(tmp / "OUTSIDE");
    if (!TryFolderSymlink(tmp / "OUTSIDE", tmp / "WORK" / "@GAME.ISO") ||
        !TryFolderSymlink(tmp / "OUTSIDE", tmp / "WORK" / "LINKED" / "DATA") ||
        !TryFolderSymlink(tmp / "NOWHERE", tmp / "WORK" / "DANGLING"))
        GTEST_SKIP() << "no symbolic links to folders here";
    // The walk stops at the first link. In "LINKED/DATA/SUB", LINKED is a real folder and is
    // passed, DATA is the link and is reported, and SUB is not made.
    ExpectRefused(base, {
        {"the dump folder itself is a link", "@GAME.ISO/DATA", FolderStatus::LinkInTheWay, "@GAME.ISO"},
        {"the last level is a link", "@GAME.ISO", FolderStatus::LinkInTheWay, "@GAME.ISO"},
        {"a level inside it is a link", "LINKED/DATA/SUB", FolderStatus::LinkInTheWay, "LINKED/DATA"},
        {"a dangling link", "DANGLING/SUB", FolderStatus::LinkInTheWay, "DANGLING"},
    });
    EXPECT_TRUE(fs::is_empty(tmp / "OUTSIDE"));
    EXPECT_FALSE(fs::exists(tmp / "NOWHERE"));
}

TEST(FolderLevels, AFileAtALevelOrAFolderOutsideTheBaseIsRefused) {
    using platform::FolderStatus;
    TempDir tmp;
    const std::string base = (tmp / "WORK").string();
    fs::create_directories(tmp / "WORK" / "PLAIN");
    WriteText(tmp / "WORK" / "PLAIN" / "FILE.BIN", "x");
    // "PLAIN/../../SUB" is refused at its first "..", although that step alone would only lead
    // back to the base.
    ExpectRefused(base, {
        {"a file stands at a level", "PLAIN/FILE.BIN/SUB", FolderStatus::NotAFolder, "PLAIN/FILE.BIN"},
        {"a level climbs out", "PLAIN/../../SUB", FolderStatus::LeavesBase, "PLAIN/.."},
        {"an absolute folder", "/SUB", FolderStatus::LeavesBase, ""},
    });
    // This is where "PLAIN/../../SUB" would have ended up: two steps up from WORK/PLAIN, beside
    // WORK.
    EXPECT_FALSE(fs::exists(tmp / "SUB"));
    EXPECT_EQ(ReadText(tmp / "WORK" / "PLAIN" / "FILE.BIN"), "x");
}

TEST(FolderLevels, IsLinkLooksAtTheNameItself) {
    TempDir tmp;
    WriteText(tmp / "FILE.BIN", "x");
    fs::create_directory(tmp / "DIR");
    EXPECT_FALSE(platform::IsLink((tmp / "FILE.BIN").string()));
    EXPECT_FALSE(platform::IsLink((tmp / "DIR").string()));
    EXPECT_FALSE(platform::IsLink((tmp / "MISSING").string()));
    if (!TryFolderSymlink(tmp / "DIR", tmp / "TO_DIR") || !TryFileSymlink(tmp / "MISSING", tmp / "DANGLING"))
        GTEST_SKIP() << "no symbolic links here";
    EXPECT_TRUE(platform::IsLink((tmp / "TO_DIR").string()));
    // The link counts although its target is missing, a case in which fs::exists would say that
    // nothing is there.
    EXPECT_TRUE(platform::IsLink((tmp / "DANGLING").string()));
}

// ---- a folder held open ------------------------------------------------------------

TEST(HeldFolder, FilesAreMadeInTheFolderHeldWhateverBecomesOfItsPath) {
    TempDir tmp;
    const std::string base = (tmp / "WORK").string();
    fs::create_directories(tmp / "WORK");
    fs::create_directories(tmp / "OUTSIDE");
    platform::HeldFolder held;
    // The base exists but the two levels below it do not: by default Open() makes them before
    // holding the last one.
    ASSERT_TRUE(held.Open(base, "@GAME.ISO/DATA").ready());
    EXPECT_TRUE(held.ok());
    EXPECT_EQ(fs::path(held.path()), tmp / "WORK" / "@GAME.ISO" / "DATA");
    WriteText(tmp / "WORK" / "@GAME.ISO" / "DATA" / "OLD.BIN", "old");

    // The level moved away, and a link put at its name where links can be made.
    std::error_code ec;
    fs::rename(tmp / "WORK" / "@GAME.ISO" / "DATA", tmp / "WORK" / "@GAME.ISO" / "MOVED", ec);
#ifdef _WIN32
    EXPECT_TRUE(ec) << "a held level cannot be renamed";
    const fs::path real = tmp / "WORK" / "@GAME.ISO" / "DATA";
#else
    ASSERT_FALSE(ec) << ec.message();
    // The result is ignored on purpose. Without the link the old path is simply missing, and the
    // files must still land in the folder that was held.
    TryFolderSymlink(tmp / "OUTSIDE", tmp / "WORK" / "@GAME.ISO" / "DATA");
    const fs::path real = tmp / "WORK" / "@GAME.ISO" / "MOVED";
#endif
    for (const char* name : {"NEW.BIN", "OLD.BIN"}) {
        // Starts as true so that the check below shows that the call itself sets it to false.
        bool moved = true;
        platform::OwnedStream out = held.CreateReplacing(name, moved);
        ASSERT_NE(out, nullptr) << name;
        EXPECT_FALSE(moved);
        // Each file gets its own name as contents, so OLD.BIN must change from "old" to "OLD.BIN"
        // and the two cannot be mixed up.
        Put(out.get(), name);
        out.reset();
        EXPECT_EQ(ReadText(real / name), name);
    }
    // On POSIX systems the old path may now lead here, so an empty folder shows that the files
    // were not made by walking that path again.
    EXPECT_TRUE(fs::is_empty(tmp / "OUTSIDE"));
    platform::OwnedStream open_file = platform::OpenStream((real / "NEW.BIN").string(), "rb");
    EXPECT_TRUE(held.HoldsFileOf("NEW.BIN", open_file.get()));
    EXPECT_FALSE(held.HoldsFileOf("OLD.BIN", open_file.get()));
    // Closed before the removal because Windows may keep the name of a deleted file in use until
    // its last handle closes.
    open_file.reset();
    EXPECT_TRUE(held.Remove("NEW.BIN"));
    EXPECT_FALSE(fs::exists(real / "NEW.BIN"));
    EXPECT_TRUE(held.Remove("NEW.BIN")) << "nothing there is fine";

    // A folder at the name is not replaced, and a name is one level only.
    fs::create_directory(real / "SUB");
    // Three refusals follow: a folder is neither replaced nor removed, and "SUB/X.BIN" is turned
    // down for its separator although SUB exists and could take the file.
    bool moved = false;
    EXPECT_EQ(held.CreateReplacing("SUB", moved), nullptr);
    EXPECT_FALSE(held.Remove("SUB"));
    EXPECT_EQ(held.CreateReplacing("SUB/X.BIN", moved), nullptr);
    EXPECT_TRUE(fs::is_directory(real / "SUB"));
}

TEST(HeldFolder, OpensOnlyThroughRealFolders) {
    using platform::FolderStatus;
    TempDir tmp;
    const std::string base = (tmp / "WORK").string();
    fs::create_directories(tmp / "WORK" / "PLAIN");
    WriteText(tmp / "WORK" / "PLAIN" / "FILE.BIN", "x");
    // One object serves all the calls, so each Open() must start afresh. After the base has been
    // opened successfully, the refused link further down must leave the object holding nothing.
    platform::HeldFolder held;
    EXPECT_EQ(held.Open(base, "PLAIN/FILE.BIN/SUB").status, FolderStatus::NotAFolder);
    EXPECT_FALSE(held.ok());
    // This path would stay inside the base, yet it is refused: a ".." level is not resolved,
    // whatever it would lead to.
    EXPECT_EQ(held.Open(base, "PLAIN/../SUB").status, FolderStatus::LeavesBase);
    // The false forbids making levels, so a missing one is reported as CannotCreate and stays
    // missing.
    EXPECT_EQ(held.Open(base, "MISSING", false).status, FolderStatus::CannotCreate);
    EXPECT_FALSE(fs::exists(tmp / "WORK" / "MISSING"));
    ASSERT_TRUE(held.Open(base, "").ready()) << "the base itself";
    bool moved = false;
    EXPECT_NE(held.CreateReplacing("TOP.BIN", moved), nullptr);
    EXPECT_TRUE(fs::exists(tmp / "WORK" / "TOP.BIN"));
    if (!TryFolderSymlink(tmp / "WORK" / "PLAIN", tmp / "WORK" / "LINKED")) GTEST_SKIP() << "no symbolic links here";
    const platform::FolderResult refused = held.Open(base, "LINKED/SUB");
    EXPECT_EQ(refused.status, FolderStatus::LinkInTheWay);
    EXPECT_EQ(fs::path(refused.level), tmp / "WORK" / "LINKED");
    EXPECT_FALSE(held.ok());
    EXPECT_FALSE(fs::exists(tmp / "WORK" / "PLAIN" / "SUB"));
}

// ---- the key read after a stop ------------------------------------------------------

#ifdef __linux__
namespace {

// Line mode here means that the terminal both collects input up to Enter and echoes it. One flag
// off, or a mode that cannot be read, gives false.
bool InLineMode(JobTerminal& job) {
    struct termios mode {};
    return job.Mode(mode) && (mode.c_lflag & ICANON) != 0 && (mode.c_lflag & ECHO) != 0;
}

void Pause(long ms) {
    // The nanosecond part must stay below one thousand million, hence the split: 200 ms becomes 0
    // s and 200,000,000 ns, and 1500 ms would become 1 s and 500,000,000 ns.
    struct timespec t {ms / 1000, (ms % 1000) * 1000 * 1000};
    nanosleep(&t, nullptr);
}

}  // namespace

// The menu's key read is raw; the job is stopped (Ctrl-Z, or a SIGSTOP that the
// tool cannot see), the shell takes the terminal back in line mode, and the job
// is continued: one key without Enter must still choose.
TEST(KeyReadAfterStop, IsRawAgainWhenTheJobIsContinued) {
    struct Case {
        const char* what;
        bool ctrl_z;  // stopped through the terminal; else by SIGSTOP
    };
    for (const Case c : {Case{"Ctrl-Z", true}, Case{"SIGSTOP", false}}) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        JobTerminal job(tmp.path());
        ASSERT_TRUE(job.started());
        ASSERT_TRUE(job.WaitFor("'r' - Rebuild ISO", 10000)) << job.output();
        Pause(200);  // in the key read by now
        ASSERT_FALSE(InLineMode(job));
        if (c.ctrl_z) {
            job.Type("\x1a");
        } else {
            // SIGSTOP cannot be caught, so the tool has no chance to restore the terminal or to
            // note that it was stopped. It can react only once it runs again.
            job.Signal(SIGSTOP);
        }
        ASSERT_TRUE(job.WaitStopped(5000));
        // Stopped by Ctrl-Z, the tool gave the terminal back as it found it.
        if (c.ctrl_z) { EXPECT_TRUE(InLineMode(job)); }
        // Plays the part of the shell. It must come after the stop is confirmed and before
        // SIGCONT, so that the tool wakes up to a terminal in line mode and has to make it raw
        // again.
        ASSERT_TRUE(job.SetLineMode());
        job.Signal(SIGCONT);
        Pause(200);
        // Sent without Enter. In line mode the terminal would hold the key back and the wait below
        // would run out after 3 seconds, so the tool's answer proves that the read is raw.
        job.Type("x");
        EXPECT_TRUE(job.WaitFor("Invalid option!", 3000)) << job.output();
    }
}
#endif
