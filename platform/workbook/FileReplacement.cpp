#include "platform/workbook/FileReplacement.h"

#include "platform/workbook/FileDescriptor.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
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

std::string errorText(int err) {
    return std::strerror(err);
}

} // namespace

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
        if (hops == 40) fail(errorText(ELOOP));
        std::vector<char> buffer(static_cast<std::size_t>(link.st_size > 0 ? link.st_size : 255) + 1);
        const auto n = ::readlink(m_target.c_str(), buffer.data(), buffer.size());
        if (n < 0) fail(errorText(errno));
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
            fail(errorText(err));
        }
        m_existed = true;
        m_mode = st.st_mode & 07777;
        m_uid = st.st_uid;
        m_gid = st.st_gid;
    } else if (errno == ENOENT) {
        m_mode = 0666 & ~currentUmask();
    } else {
        fail(errorText(errno));
    }

    // NAME.~PID.N.tmp.EXT beside the target, so that the rename stays within one file system.
    static std::atomic<unsigned> counter{0};
    const auto slash = m_target.find_last_of('/');
    const auto dot = m_target.find_last_of('.');
    const std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                                 ? m_target.substr(0, dot)
                                 : m_target;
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
            fail("cannot create a file in its folder (" + errorText(err) + ")");
    }
}

FileReplacement::~FileReplacement() {
    if (!m_committed && !m_temporary.empty()) ::unlink(m_temporary.c_str());
}

void FileReplacement::commit() {
    if (auto& hook = beforeCommitHook()) hook(m_temporary);
    {
        FileDescriptor fd(::open(m_temporary.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) fail(errorText(errno));
        struct stat st {};
        // Keep owner and group where this user may (only root may give a file away); never fatal.
        if (m_existed && ::fstat(fd.get(), &st) == 0 && (st.st_uid != m_uid || st.st_gid != m_gid))
            (void)!::fchown(fd.get(), m_uid, m_gid);
        if (::fchmod(fd.get(), static_cast<mode_t>(m_mode)) != 0) fail(errorText(errno));
        if (::fsync(fd.get()) != 0) fail("cannot write it to disk (" + errorText(errno) + ")");
        if (fd.close() != 0) fail("cannot write it to disk (" + errorText(errno) + ")");
    }
    if (::rename(m_temporary.c_str(), m_target.c_str()) != 0) fail(errorText(errno));
    m_committed = true;
    // The rename itself is durable only once the folder is flushed.
    FileDescriptor folder(::open(folderOf(m_target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0 && ::fsync(folder.get()) != 0 && errno != EINVAL)
        fail("the file was replaced but its folder could not be written to disk (" + errorText(errno) + ")");
}

} // namespace plat
