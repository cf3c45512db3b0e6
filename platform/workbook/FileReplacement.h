#pragma once
// Replacing a file without ever losing the old one or showing its data to other users.
//
// The new content goes to a temporary file beside the file that will be replaced, created readable and
// writable by the owner only. commit() flushes it to disk, gives it the old file's permission bits (a new
// file: the usual default, 0666 less the umask) and its extended attributes with its access list (where
// the list cannot be set, group bits that grant no more than the list did), renames it over the old file
// and flushes the folder, so that a power loss leaves either the old file or the new one. Should the
// temporary name no longer hold this user's regular file by then, the save is refused. A path that is a
// symbolic link replaces the file the link points to; the link stays. A file this user may not write is
// refused before anything is written. Until commit() has succeeded the temporary file is removed again on
// every way out; those of an earlier save of the same file that was killed are removed by the next one.
// Every error is a WorkbookError that names the path the caller gave.

#include "platform/workbook/Workbook.h"

#include <functional>
#include <string>
#include <string_view>

namespace plat {

class FileReplacement {
public:
    // Checks the target and creates the (empty) temporary file, which keeps `extension` as its own (the
    // writers decide details by it).
    FileReplacement(std::string path, const std::string& extension);
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // The file to write the new content into.
    const std::string& temporaryPath() const { return m_temporary; }
    // The file that is replaced: the path itself, or the end of its chain of symbolic links.
    const std::string& targetPath() const { return m_target; }

    // Checks the temporary file, sets the permission bits and attributes, flushes, renames into place and
    // flushes the folder.
    void commit();

    // "Cannot save PATH: what", naming the caller's path.
    [[noreturn]] void fail(const std::string& what) const;
    // An error met while writing the temporary file, reworded to name the caller's path.
    std::string messageFor(const std::string& writerMessage) const;

    // Test seam: runs in commit() before the temporary file is flushed and renamed; it may throw to make
    // the save fail at that point.
    static void setBeforeCommitHook(std::function<void(const std::string& temporaryPath)> hook);

private:
    std::string m_path;      // as the caller gave it
    std::string m_target;    // symbolic links followed
    std::string m_temporary; // beside m_target
    unsigned m_mode = 0;     // permission bits for the new file
    bool m_existed = false;
    unsigned m_uid = 0, m_gid = 0;
    bool m_committed = false;
};

// The text of a system error met while saving; a full disk says so plainly.
std::string saveErrorText(int err);

// Writes `bytes` as the whole content of the existing file `path`; a WorkbookError names `path` and what
// went wrong.
void writeFileContents(const std::string& path, std::string_view bytes);

} // namespace plat
