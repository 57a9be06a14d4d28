// The services the program needs from the host system: the console, the file
// system, positioning on large files and the completion sound. One POSIX side
// (platform_posix.cpp) and one Windows side (platform_win32.cpp) implement it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// ---- files -------------------------------------------------------------
// Owns a standard stream: closed when the owner ends.
struct StreamCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using OwnedStream = std::unique_ptr<std::FILE, StreamCloser>;
// Opens `path` with a standard stream mode ("rb", "rb+", "wb", ...); null when it cannot be opened.
OwnedStream OpenStream(const std::string& path, const char* mode);
// Opens a host file for copying from it and gives its length; null when the
// path names no regular file. POSIX: opened without waiting (a FIFO must not
// hold the run), then taken only when it is a regular file, and unbuffered
// (reads go straight into the caller's buffer).
OwnedStream OpenHostFile(const std::string& path, uint64_t& size);
// The length of the file open in `stream`, as it stands now (POSIX: asked of
// the open file itself, the stream's position left alone); -1 when it cannot
// be told.
int64_t OpenFileLength(std::FILE* stream);

// 64-bit positioning on standard streams.
bool Seek(std::FILE* stream, int64_t offset, int whence = SEEK_SET);
int64_t Tell(std::FILE* stream);

// ---- positioned copies -------------------------------------------------
// Copies that run on several threads into one output never use a stream's
// position or buffer: each writes at the offset it is given.
// Flushes the stream and sets its file's length (the bytes added read as zero).
bool SetFileLength(std::FILE* stream, uint64_t length);
// Copies up to `length` bytes from byte `source_offset` of the open file
// `source` to byte `destination_offset` of the open file `destination`, by
// positioned reads and writes only: neither stream's buffer is used (flush the
// destination first when it holds buffered bytes), and on POSIX neither
// stream's position moves (on Windows both file handles' positions do, see
// CopiesFromOffsetLeaveTheStreamAlone: seek a stream before its next own use).
// Returns the bytes copied: fewer when the source ended first or a read or
// write failed; `write_failed` is then true when the destination failed.
uint64_t CopyAtOffsets(std::FILE* source, uint64_t source_offset, std::FILE* destination,
                       uint64_t destination_offset, uint64_t length, bool& write_failed);

// Reads up to n bytes at byte `offset` of the open file, without using the
// stream's buffer (on POSIX nor its position; on Windows the file handle's
// position moves, as for CopyAtOffsets). Returns the bytes read: fewer at the
// file's end or when the read failed.
size_t ReadAt(std::FILE* stream, void* out, size_t n, uint64_t offset);
// Writes n bytes at byte `offset` of the open file, in the same way. False when
// they could not all be written.
bool WriteAt(std::FILE* stream, const void* data, size_t n, uint64_t offset);
// Flushes the stream and gives its file the length, with the space taken on
// the disk up front where the file system can (Linux: fallocate), otherwise
// by setting the length alone; the bytes added read as zero. False when the
// disk has no room for it or the length cannot be set.
bool AllocateFile(std::FILE* stream, uint64_t length);
// Starts writing the range of the file back to the disk without waiting for
// it (Linux: sync_file_range); does nothing where the system has no such call.
// FlushToDisk (below) then waits for it.
void StartWriteBack(std::FILE* stream, uint64_t offset, uint64_t length);
// The processor cores this process may run on (on Linux its affinity mask, so
// that `taskset -c 0,1` counts two); at least 1.
unsigned UsableCores();

namespace detail {
// Each side's own resizing of a flushed stream's file, to a length that fits int64_t.
bool ResizeOpenFile(std::FILE* stream, uint64_t length);
}  // namespace detail

// ---- flushes to the disk ------------------------------------------------
// Flushes the stream and then the file's data to the disk (fdatasync on
// POSIX, FlushFileBuffers on Windows). False when either fails.
bool FlushToDisk(std::FILE* stream);
// Makes the names in the folder of `path` (created, renamed or removed files)
// durable on the disk. POSIX: fsync of the folder; Windows, whose file system
// keeps names with the file's own flush: nothing to do.
bool FlushFolderOf(const std::string& path);
// Whether the file at `path` is there, not marked read-only (POSIX: some write
// permission bit set) and writable by the process.
bool IsWritable(const std::string& path);

// Ends the process at once, as an outside kill would: no handler, no flush of
// the standard streams, no destructor (POSIX: SIGKILL; Windows: TerminateProcess).
[[noreturn]] void KillThisProcess();

// Whether a copy between two files is best handed to the kernel (Linux:
// CopyAtOffsets through copy_file_range, no pass through user space);
// elsewhere the buffered copy of the standard streams serves as well.
bool KernelCopiesFiles();
// A name as the host's file system compares it: ASCII letters in lower case
// where names ignore case (Windows), the name itself elsewhere.
std::string FoldedCase(std::string name);

// Whether `c` separates the levels of a path: '/' on POSIX; '/' and '\\' on Windows.
bool IsFolderSeparator(char c);

// Creates one directory; an existing directory counts as success.
bool MakeDirectory(const std::string& path);
bool DirectoryExists(const std::string& path);
bool FileExists(const std::string& path);

// On a case-sensitive file system: when `path` does not exist, the single entry
// of its folder whose name equals its last component ignoring ASCII case.
// Returns `path` itself when it exists, when nothing or more than one entry
// matches, and on systems whose file names ignore case already.
std::string ResolveCaseInsensitive(const std::string& path);

// The form of a path under which the host's file system tells names apart:
// two paths with the same key name one file. POSIX: the path itself; Windows,
// whose names ignore case and the dots and spaces at their ends: upper-cased,
// each level without its trailing dots and spaces, '\\' taken as '/'.
std::string FileNameKey(const std::string& path);
// Whether `name`, one level of a path, names a file or folder of its own on
// the host. POSIX: any name. Windows: not a device (CON, PRN, AUX, NUL, COM1
// to COM9, LPT1 to LPT9, with any extension), none of the characters
// < > " | ? * that Windows names cannot hold.
bool NameFitsHost(const std::string& name);

// ---- copies from a place in a shared stream ------------------------------
// Copies up to `length` bytes from byte `offset` of the open file `source` to
// the current position of `destination` (flushed first, and moved past what
// was written), without using or moving the source stream's position or
// buffer (a CopyAtOffsets to that position). Returns the bytes copied: fewer
// when the source ended first or a read or write failed; `write_failed` then
// tells that the destination failed.
uint64_t CopyFromOffset(std::FILE* source, uint64_t offset, std::FILE* destination, uint64_t length,
                        bool& write_failed);
// Whether CopyFromOffset may run on other threads while the source stream is
// read through its own position (POSIX: yes; Windows: no, a positioned read
// moves the file handle's position under the stream).
bool CopiesFromOffsetLeaveTheStreamAlone();

// ---- console -----------------------------------------------------------
// Selects the Portuguese locale for all categories when the system has one;
// stays in the C locale otherwise.
void SelectPortugueseLocale();

bool StdinIsTerminal();
// Writes the stream's bytes as they are (Windows: no CR put before each LF).
void SetBinaryMode(std::FILE* stream);
bool StdoutIsTerminal();
bool StderrIsTerminal();
// Whether ANSI colour sequences may be written to standard output (a terminal,
// or on Windows a console that accepts virtual terminal sequences).
bool EnableAnsiColours();

// Reads one key without echo. On a terminal the terminal is put in raw mode
// while waiting; otherwise a key is one byte of standard input (the same
// stream that serves ReadLine). Returns -1 when input has ended.
int ReadKey();
// Standard input unbuffered, so that key and line reads share one stream byte
// by byte (done once, before the first read).
void MakeStdinUnbuffered();
// Reads one line of standard input without its line end. False when input has
// ended before any character.
bool ReadLine(std::string& line);
// Clears the console (nothing when standard output is not a terminal).
void ClearScreen();
// Writes text to standard output as it stands.
void WriteText(std::string_view text);
// The program's Latin-1 message bytes in the console's character set (UTF-8 on
// POSIX systems; unchanged on Windows, whose console is set to code page 1252).
std::string FromLatin1(std::string_view latin1);

// ---- time and sound ----------------------------------------------------
void SleepSeconds(unsigned seconds);
// Plays the embedded completion sound to its end; returns at once when there is
// no sound device.
void PlayFinishSound();

}  // namespace platform
