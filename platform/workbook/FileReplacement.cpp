#include "platform/workbook/FileReplacement.h"

#include "platform/workbook/FileDescriptor.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string_view>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace plat {

namespace {

std::function<void(const std::string&)>& beforeCommitHook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The process's umask without changing it (umask(2) can only be read by setting it, which races with
// other threads creating files).
mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) != 0) continue;
        unsigned value = 0;
        if (std::sscanf(line.c_str() + 6, "%o", &value) == 1) return static_cast<mode_t>(value & 0777);
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// Reads a number at the start of `text` and removes it; false if there is none.
template <typename Number> bool takeNumber(std::string_view& text, Number& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

bool takePrefix(std::string_view& text, std::string_view prefix) {
    if (text.substr(0, prefix.size()) != prefix) return false;
    text.remove_prefix(prefix.size());
    return true;
}

// The process that made a temporary file of an earlier save of this file: STEM.~PID.N.tmp.EXT, or the
// zip writer's own temporary beside it, STEM.~PID.N.tmp.EXT.XXXXXX; 0 for any other name.
pid_t temporaryOwner(std::string_view name, std::string_view stem, std::string_view extension) {
    pid_t pid = 0;
    unsigned counter = 0;
    if (!takePrefix(name, stem) || !takePrefix(name, ".~") || !takeNumber(name, pid) || pid <= 0 ||
        !takePrefix(name, ".") || !takeNumber(name, counter) || !takePrefix(name, ".tmp") ||
        !takePrefix(name, extension))
        return 0;
    const bool zipSuffix = name.size() == 7 && name[0] == '.' &&
                           std::all_of(name.begin() + 1, name.end(),
                                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    return name.empty() || zipSuffix ? pid : 0;
}

// A save killed before its end leaves its temporary files behind; the next save of the same file removes
// them. Only this user's regular files, and only where the process that made them no longer runs.
void removeStaleTemporaries(const std::string& folder, std::string_view stem, std::string_view extension) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(dir)) {
        const pid_t pid = temporaryOwner(entry->d_name, stem, extension);
        if (pid == 0 || pid == self) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
        ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

std::string attributeValue(const std::string& path, const char* name) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto size = ::getxattr(path.c_str(), name, nullptr, 0);
        if (size <= 0) return {};
        std::string value(static_cast<std::size_t>(size), '\0');
        const auto n = ::getxattr(path.c_str(), name, value.data(), value.size());
        if (n >= 0) {
            value.resize(static_cast<std::size_t>(n));
            return value;
        }
        if (errno != ERANGE) return {};
    }
    return {};
}

// The permission bits that grant no more than `mode` with the access list `acl` did, where the list itself
// cannot be given to the new file: the group bits of a file with a list show its mask, while the file's
// group has only what both its own entry and the mask allow.
unsigned modeWithoutAccessList(unsigned mode, const std::string& acl) {
    constexpr std::uint16_t kGroupObj = 0x04, kMask = 0x10;
    auto read16 = [&](std::size_t at) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(acl[at]) |
                                          static_cast<unsigned char>(acl[at + 1]) << 8);
    };
    unsigned group = 7, mask = 7;
    bool haveGroup = false;
    for (std::size_t at = 4; at + 8 <= acl.size(); at += 8) {
        if (read16(at) == kGroupObj) group = read16(at + 2) & 7u, haveGroup = true;
        if (read16(at) == kMask) mask = read16(at + 2) & 7u;
    }
    if (!haveGroup) return mode;
    return (mode & ~070u) | ((group & mask & (mode >> 3) & 7u) << 3);
}

// Gives the new file the old file's extended attributes (its access list among them), as far as this user
// may set them; the permission bits set before stay where the access list cannot be set.
void copyAttributes(const std::string& from, int to) {
    std::string names;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto size = ::listxattr(from.c_str(), nullptr, 0);
        if (size <= 0) return;
        names.assign(static_cast<std::size_t>(size), '\0');
        const auto n = ::listxattr(from.c_str(), names.data(), names.size());
        if (n >= 0) {
            names.resize(static_cast<std::size_t>(n));
            break;
        }
        if (errno != ERANGE || attempt == 2) return;
    }
    for (std::size_t at = 0; at < names.size();) {
        const std::string name = names.c_str() + at;
        at += name.size() + 1;
        if (name.empty() || name == "system.posix_acl_default") continue;
        const std::string value = attributeValue(from, name.c_str());
        (void)::fsetxattr(to, name.c_str(), value.data(), value.size(), 0);
    }
}

} // namespace

std::string saveErrorText(int err) {
    if (err == ENOSPC) return "no space left on device";
    return std::strerror(err);
}

void writeFileContents(const std::string& path, std::string_view bytes) {
    auto fail = [&](int err) { throw WorkbookError("Cannot save " + path + ": " + saveErrorText(err)); };
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) fail(errno);
    while (!bytes.empty()) {
        const auto n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(n < 0 ? errno : ENOSPC);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (fd.close() != 0) fail(errno);
}

void FileReplacement::setBeforeCommitHook(std::function<void(const std::string&)> hook) {
    beforeCommitHook() = std::move(hook);
}

void FileReplacement::fail(const std::string& what) const {
    throw WorkbookError("Cannot save " + m_path + ": " + what);
}

std::string FileReplacement::messageFor(const std::string& writerMessage) const {
    std::string message = writerMessage;
    if (!m_temporary.empty()) {
        for (auto at = message.find(m_temporary); at != std::string::npos;
             at = message.find(m_temporary, at + m_path.size()))
            message.replace(at, m_temporary.size(), m_path);
    }
    if (message.find(m_path) == std::string::npos) message = "Cannot save " + m_path + ": " + message;
    return message;
}

FileReplacement::FileReplacement(std::string path, const std::string& extension) : m_path(std::move(path)) {
    // Follow symbolic links by hand: the last one may point at a file that does not exist yet.
    m_target = m_path;
    for (int hops = 0;; ++hops) {
        struct stat link {};
        if (::lstat(m_target.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) break;
        if (hops == 40) fail(saveErrorText(ELOOP));
        std::vector<char> buffer(static_cast<std::size_t>(link.st_size > 0 ? link.st_size : 255) + 1);
        const auto n = ::readlink(m_target.c_str(), buffer.data(), buffer.size());
        if (n < 0) fail(saveErrorText(errno));
        const std::string to(buffer.data(), static_cast<std::size_t>(n));
        m_target = (to.empty() || to[0] == '/' || m_target.find('/') == std::string::npos)
                       ? to
                       : folderOf(m_target) + "/" + to;
    }

    struct stat st {};
    if (::stat(m_target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) fail("it is a folder");
        if (!S_ISREG(st.st_mode)) fail("it is not a regular file");
        // The folder may be writable where the file is not: renaming over it would replace a file the
        // user was not allowed to change.
        if (::faccessat(AT_FDCWD, m_target.c_str(), W_OK, AT_EACCESS) != 0) {
            const int err = errno;
            if (err == EACCES || err == EPERM) fail("you do not have permission to write this file");
            fail(saveErrorText(err));
        }
        m_existed = true;
        m_mode = st.st_mode & 07777;
        m_uid = st.st_uid;
        m_gid = st.st_gid;
    } else if (errno == ENOENT) {
        m_mode = 0666 & ~currentUmask();
    } else {
        fail(saveErrorText(errno));
    }

    // NAME.~PID.N.tmp.EXT beside the target, so that the rename stays within one file system.
    static std::atomic<unsigned> counter{0};
    const auto slash = m_target.find_last_of('/');
    const auto dot = m_target.find_last_of('.');
    const std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                                 ? m_target.substr(0, dot)
                                 : m_target;
    removeStaleTemporaries(folderOf(m_target), slash == std::string::npos ? stem : stem.substr(slash + 1),
                           extension);
    for (int attempt = 0;; ++attempt) {
        char middle[64];
        std::snprintf(middle, sizeof middle, ".~%d.%u.tmp", static_cast<int>(::getpid()), counter++);
        std::string temporary = stem + middle + extension;
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            m_temporary = std::move(temporary);
            break;
        }
        const int err = errno;
        if (err != EEXIST || attempt == 100)
            fail("cannot create a file in its folder (" + saveErrorText(err) + ")");
    }
}

FileReplacement::~FileReplacement() {
    if (!m_committed && !m_temporary.empty()) ::unlink(m_temporary.c_str());
}

void FileReplacement::commit() {
    if (auto& hook = beforeCommitHook()) hook(m_temporary);
    {
        // Others who may write the folder could have put something else at the temporary name: only
        // this user's regular file is given the rights, flushed and renamed.
        const std::string replaced = "its temporary file was replaced by something else; nothing was saved";
        struct stat named {};
        if (::lstat(m_temporary.c_str(), &named) != 0) fail(saveErrorText(errno));
        if (!S_ISREG(named.st_mode) || named.st_uid != ::geteuid()) fail(replaced);
        FileDescriptor fd(::open(m_temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0) fail(saveErrorText(errno));
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) fail(saveErrorText(errno));
        if (st.st_dev != named.st_dev || st.st_ino != named.st_ino) fail(replaced);
        // Keep owner and group where this user may (only root may give a file away); never fatal.
        if (m_existed && (st.st_uid != m_uid || st.st_gid != m_gid)) (void)!::fchown(fd.get(), m_uid, m_gid);
        const std::string acl =
            m_existed ? attributeValue(m_target, "system.posix_acl_access") : std::string();
        if (::fchmod(fd.get(),
                     static_cast<mode_t>(acl.empty() ? m_mode : modeWithoutAccessList(m_mode, acl))) != 0)
            fail(saveErrorText(errno));
        if (m_existed) copyAttributes(m_target, fd.get());
        if (::fsync(fd.get()) != 0) fail("cannot write it to disk (" + saveErrorText(errno) + ")");
        if (fd.close() != 0) fail("cannot write it to disk (" + saveErrorText(errno) + ")");
    }
    if (::rename(m_temporary.c_str(), m_target.c_str()) != 0) fail(saveErrorText(errno));
    m_committed = true;
    // The rename itself is durable only once the folder is flushed.
    FileDescriptor folder(::open(folderOf(m_target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0 && ::fsync(folder.get()) != 0 && errno != EINVAL)
        fail("the file was replaced but its folder could not be written to disk (" + saveErrorText(errno) +
             ")");
}

} // namespace plat
