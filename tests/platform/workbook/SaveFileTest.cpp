// Saving over real files: permission bits, access lists, symbolic links, files the user may not write, a
// full disk, a killed save, no threads, and what a failed save leaves behind and says.

#include "platform/workbook/FileReplacement.h"
#include "platform/workbook/Workbook.h"

#include "FixtureDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace plat;
using workbook_test::readBytes;
using workbook_test::TempDir;
using workbook_test::writeBytes;

namespace {

const char* const kFormats[] = {".xlsx", ".xls"};

std::unique_ptr<Workbook> bookWith(const std::string& text) {
    auto book = Workbook::createDefault();
    book->sheet(0)->createRow(0)->createCell(0).setString(text);
    return book;
}

std::string firstCell(const std::string& path) {
    return loadWorkbook(path)->sheet(0)->cell(0, 0).asString();
}

unsigned modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string messageOf(const std::function<void()>& save) {
    try {
        save();
    } catch (const WorkbookError& e) {
        return e.what();
    }
    ADD_FAILURE() << "the save succeeded";
    return {};
}

// A workbook whose files stay large when compressed: random texts.
std::unique_ptr<Workbook> incompressibleBook(int rows = 3000) {
    auto book = Workbook::createDefault();
    std::mt19937 random(7);
    const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int r = 0; r < rows; ++r) {
        Row* row = book->sheet(0)->createRow(r);
        for (int c = 0; c < 4; ++c) {
            std::string text(40, ' ');
            for (auto& ch : text)
                ch = digits[random() % 36];
            row->createCell(c).setString(text);
        }
    }
    return book;
}

class HookReset {
public:
    ~HookReset() { FileReplacement::setBeforeCommitHook(nullptr); }
};

struct ChildOutcome {
    int code; // the child's exit code; -1 if it did not exit; 3 if it could not become unprivileged
    std::string message;
};

// Runs `work` in a child process as an unprivileged user: nobody when the tests run as root (root may
// write any file and is held to no process limit). `work` returns the exit code and sets the message.
ChildOutcome runUnprivileged(const std::function<int(std::string& message)>& work) {
    const uid_t nobody = 65534;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {-1, "pipe failed"};
    const pid_t child = ::fork();
    if (child < 0) return {-1, "fork failed"};
    if (child == 0) {
        ::close(pipeFds[0]);
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
                                 ::setresuid(nobody, nobody, nobody) != 0))
            ::_exit(3);
        std::string message;
        const int code = work(message);
        (void)!::write(pipeFds[1], message.data(), message.size());
        ::_exit(code);
    }
    ::close(pipeFds[1]);
    ChildOutcome outcome{-1, {}};
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        outcome.message.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) outcome.code = WEXITSTATUS(status);
    return outcome;
}

} // namespace

TEST(SaveFile, KeepsTheOldFilesPermissionBitsAndANewFileGetsTheDefault) {
    TempDir dir;
    const mode_t mask = ::umask(022);
    ::umask(mask);
    for (const char* ext : kFormats) {
        const std::string fresh = dir.file(std::string("new") + ext);
        saveWorkbook(*bookWith("one"), fresh);
        EXPECT_EQ(modeOf(fresh), 0666u & ~mask) << ext;
        for (unsigned mode : {0600u, 0640u, 0604u, 0664u}) {
            SCOPED_TRACE(std::string(ext) + " mode " + std::to_string(mode));
            const std::string path = dir.file(std::string("kept") + ext);
            saveWorkbook(*bookWith("old"), path);
            ASSERT_EQ(::chmod(path.c_str(), mode), 0);
            saveWorkbook(*bookWith("new"), path);
            EXPECT_EQ(modeOf(path), mode);
            EXPECT_EQ(firstCell(path), "new");
        }
    }
}

TEST(SaveFile, TheTemporaryFileIsReadableByItsOwnerOnly) {
    TempDir dir;
    HookReset reset;
    for (const char* ext : kFormats) {
        SCOPED_TRACE(ext);
        const std::string path = dir.file(std::string("private") + ext);
        saveWorkbook(*bookWith("old"), path);
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        std::string seen;
        unsigned seenMode = 0;
        FileReplacement::setBeforeCommitHook([&](const std::string& temporary) {
            seen = temporary;
            seenMode = modeOf(temporary);
        });
        saveWorkbook(*bookWith("new"), path);
        FileReplacement::setBeforeCommitHook(nullptr);
        EXPECT_EQ(std::filesystem::path(seen).parent_path(), std::filesystem::path(path).parent_path());
        EXPECT_EQ(seenMode, 0600u) << "while it is written";
        EXPECT_EQ(modeOf(path), 0644u) << "the old file's bits once in place";
        EXPECT_FALSE(std::filesystem::exists(seen));
    }
}

TEST(SaveFile, ASymbolicLinkStaysAndTheFileItPointsToIsWritten) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("data"));
    struct Case {
        const char* what;
        std::string link, target, linkText;
    };
    const Case cases[] = {
        {"relative link", dir.file("rel.xlsx"), dir.file("data/real.xlsx"), "data/real.xlsx"},
        {"absolute link", dir.file("abs.xls"), dir.file("data/real.xls"), dir.file("data/real.xls")},
        {"link to a link", dir.file("chain.xlsx"), dir.file("data/real.xlsx"), "rel.xlsx"},
        {"dangling link", dir.file("dangling.xlsx"), dir.file("data/later.xlsx"), "data/later.xlsx"},
    };
    saveWorkbook(*bookWith("old"), dir.file("data/real.xlsx"));
    saveWorkbook(*bookWith("old"), dir.file("data/real.xls"));
    ASSERT_EQ(::chmod(dir.file("data/real.xlsx").c_str(), 0600), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::create_symlink(c.linkText, c.link);
        saveWorkbook(*bookWith(c.what), c.link);
        ASSERT_TRUE(std::filesystem::is_symlink(c.link));
        EXPECT_EQ(std::filesystem::read_symlink(c.link).string(), c.linkText);
        EXPECT_EQ(firstCell(c.target), c.what);
    }
    EXPECT_EQ(modeOf(dir.file("data/real.xlsx")), 0600u);
    EXPECT_EQ(namesIn(dir.file("data")), (std::vector<std::string>{"later.xlsx", "real.xls", "real.xlsx"}));
}

// The save runs as an unprivileged user (root may write any file): in a child process that drops to
// nobody when the tests run as root.
TEST(SaveFile, AFileTheUserMayNotWriteIsRefusedAndStaysAsItWas) {
    TempDir dir;
    const uid_t nobody = 65534;
    const bool root = ::geteuid() == 0;
    // The folder is writable by the user: only the file's own bits forbid the change.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string folder = dir.file("shared");
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    for (const char* ext : kFormats) {
        SCOPED_TRACE(ext);
        const std::string path = folder + "/readonly" + ext;
        saveWorkbook(*bookWith("old"), path);
        if (root) {
            ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
        }
        ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        const std::string bytes = readBytes(path);
        const auto namesBefore = namesIn(folder);

        const auto [code, message] = runUnprivileged([&](std::string& message) {
            try {
                saveWorkbook(*bookWith("new"), path);
            } catch (const WorkbookError& e) {
                message = e.what();
                return 1;
            }
            message = "saved";
            return 0;
        });
        ASSERT_NE(code, 3) << "could not become an unprivileged user";
        EXPECT_EQ(code, 1) << message;
        EXPECT_NE(message.find(path), std::string::npos) << message;
        EXPECT_NE(message.find("permission"), std::string::npos) << message;

        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, not a replacement";
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_TRUE(readBytes(path) == bytes) << "the old file changed";
        EXPECT_EQ(namesIn(folder), namesBefore);
    }
}

TEST(SaveFile, AFailedSaveLeavesNoTemporaryFileAndNamesTheUsersFile) {
    TempDir dir;
    HookReset reset;
    for (const char* ext : kFormats) {
        SCOPED_TRACE(ext);
        const std::string path = dir.file(std::string("book") + ext);
        saveWorkbook(*bookWith("old"), path);
        const std::string bytes = readBytes(path);

        // The folder does not exist.
        const std::string missing = dir.file(std::string("no-such-folder/out") + ext);
        std::string message = messageOf([&] { saveWorkbook(*bookWith("x"), missing); });
        EXPECT_NE(message.find(missing), std::string::npos) << message;
        EXPECT_EQ(message.find(".tmp"), std::string::npos) << message;

        // Something fails after the writer has finished, before the rename.
        FileReplacement::setBeforeCommitHook([](const std::string&) { throw WorkbookError("disk gone"); });
        message = messageOf([&] { saveWorkbook(*bookWith("new"), path); });
        FileReplacement::setBeforeCommitHook(nullptr);
        EXPECT_NE(message.find("disk gone"), std::string::npos) << message;
        EXPECT_TRUE(readBytes(path) == bytes) << "the old file changed";

        // The writer itself refuses the workbook.
        auto tooLong = bookWith(std::string(40000, 'a'));
        message = messageOf([&] { saveWorkbook(*tooLong, path); });
        EXPECT_NE(message.find(path), std::string::npos) << message;
        EXPECT_EQ(message.find(".tmp"), std::string::npos) << message;
        EXPECT_TRUE(readBytes(path) == bytes) << "the old file changed";
    }
    EXPECT_EQ(namesIn(dir.path().string()), (std::vector<std::string>{"book.xls", "book.xlsx"}));
}

// A small file system that fills up during the save.
TEST(SaveFile, AFullDiskLeavesTheOldFileAndNoTemporaryFile) {
    TempDir dir;
    const std::string mountPoint = dir.file("small");
    std::filesystem::create_directory(mountPoint);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=192k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                     << "); a full disk needs one";
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mountPoint};

    auto big = incompressibleBook();
    // Saved from an .xlsx file, the changed sheet is rewritten by the zip writer.
    saveWorkbook(*big, dir.file("source.xlsx"));
    auto fromFile = loadWorkbook(dir.file("source.xlsx"));
    fromFile->sheet(0)->row(0)->cell(0).setString("changed");
    struct Case {
        const char* what;
        const char* ext;
        const Workbook& book;
    };
    const Case cases[] = {
        {"the model's .xlsx writer", ".xlsx", *big},
        {"the zip writer, from an .xlsx file", ".xlsx", *fromFile},
        {"the .xls writer", ".xls", *big},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = mountPoint + "/book" + c.ext;
        saveWorkbook(*bookWith("old"), path);
        const std::string bytes = readBytes(path);
        testing::internal::CaptureStderr();
        const std::string message = messageOf([&] { saveWorkbook(c.book, path); });
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_NE(message.find(path + ": no space left on device"), std::string::npos) << message;
        EXPECT_EQ(message.find(".tmp"), std::string::npos) << message;
        EXPECT_EQ(printed, "") << "the libraries' own reports";
        EXPECT_TRUE(readBytes(path) == bytes) << "the old file changed";
        EXPECT_EQ(firstCell(path), "old");
        EXPECT_EQ(namesIn(mountPoint), std::vector<std::string>{std::string("book") + c.ext})
            << "only the saved file remains";
        std::filesystem::remove(path);
    }
}

namespace {

// A POSIX access list in the form the kernel stores as the "system.posix_acl_access" attribute.
struct AclEntry {
    std::uint16_t tag, perm;
    std::uint32_t id;
};
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
constexpr std::uint32_t kNoId = 0xFFFFFFFF;

std::string aclBytes(std::initializer_list<AclEntry> entries) {
    std::string bytes;
    auto put = [&](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i)
            bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    put(2, 4);
    for (const AclEntry& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return bytes;
}

std::string attributeOf(const std::string& path, const char* name) {
    char buffer[4096];
    const auto n = ::getxattr(path.c_str(), name, buffer, sizeof buffer);
    return n < 0 ? std::string("(none: ") + std::strerror(errno) + ")"
                 : std::string(buffer, static_cast<std::size_t>(n));
}

} // namespace

// Owner may read and write, the user nobody may read, the file's group nothing: the group bits show the
// access list's mask (r), which must not become the group's right.
TEST(SaveFile, TheAccessListAndExtendedAttributesAreKept) {
    TempDir dir;
    const std::string acl = aclBytes({{kUserObj, 6, kNoId},
                                      {kUser, 4, 65534},
                                      {kGroupObj, 0, kNoId},
                                      {kMask, 4, kNoId},
                                      {kOther, 0, kNoId}});
    for (const char* ext : kFormats) {
        SCOPED_TRACE(ext);
        const std::string path = dir.file(std::string("listed") + ext);
        saveWorkbook(*bookWith("old"), path);
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        if (::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
            GTEST_SKIP() << "cannot give a file an access list here (" << std::strerror(errno) << ")";
        if (::setxattr(path.c_str(), "user.ward", "B4", 2, 0) != 0)
            GTEST_SKIP() << "cannot give a file a user.* attribute here (" << std::strerror(errno) << ")";
        ASSERT_EQ(modeOf(path), 0640u) << "the mask shows as the group bits";

        saveWorkbook(*bookWith("new"), path);
        EXPECT_EQ(firstCell(path), "new");
        EXPECT_TRUE(attributeOf(path, "system.posix_acl_access") == acl)
            << "the access list changed or is gone";
        EXPECT_EQ(attributeOf(path, "user.ward"), "B4");
        EXPECT_EQ(modeOf(path), 0640u);
    }
}

// Between the writer and the rename, someone who may write the folder puts something else at the
// temporary file's name.
TEST(SaveFile, ATemporaryFileReplacedBeforeTheRenameIsRefused) {
    TempDir dir;
    HookReset reset;
    const uid_t nobody = 65534;
    const std::string victim = dir.file("victim.txt");
    struct Case {
        const char* what;
        bool needsRoot; // only root can make a file of another user
        std::function<void(const std::string& temporary)> swap;
    };
    const Case cases[] = {
        {"a symbolic link to another file", false,
         [&](const std::string& temporary) {
             ASSERT_EQ(::unlink(temporary.c_str()), 0);
             ASSERT_EQ(::symlink(victim.c_str(), temporary.c_str()), 0);
         }},
        {"another user's file", true,
         [&](const std::string& temporary) {
             ASSERT_EQ(::unlink(temporary.c_str()), 0);
             writeBytes(temporary, "not ours");
             ASSERT_EQ(::chown(temporary.c_str(), nobody, nobody), 0);
         }},
        {"a folder", false,
         [&](const std::string& temporary) {
             ASSERT_EQ(::unlink(temporary.c_str()), 0);
             ASSERT_EQ(::mkdir(temporary.c_str(), 0700), 0);
         }},
    };
    for (const char* ext : kFormats) {
        for (const Case& c : cases) {
            if (c.needsRoot && ::geteuid() != 0) continue;
            SCOPED_TRACE(std::string(ext) + ": " + c.what);
            const std::string path = dir.file(std::string("book") + ext);
            saveWorkbook(*bookWith("old"), path);
            const std::string bytes = readBytes(path);
            writeBytes(victim, "the victim's own text");
            ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
            FileReplacement::setBeforeCommitHook(c.swap);
            const std::string message = messageOf([&] { saveWorkbook(*bookWith("new"), path); });
            FileReplacement::setBeforeCommitHook(nullptr);
            EXPECT_NE(message.find(path), std::string::npos) << message;
            EXPECT_EQ(message.find(".tmp"), std::string::npos) << message;
            EXPECT_TRUE(readBytes(path) == bytes) << "the old file changed";
            EXPECT_EQ(readBytes(victim), "the victim's own text");
            EXPECT_EQ(modeOf(victim), 0600u);
            for (const auto& name : namesIn(dir.path().string()))
                if (name.find(".tmp") != std::string::npos) std::filesystem::remove_all(dir.file(name));
        }
    }
}

namespace {

bool isTemporary(const std::string& name) {
    return name.find(".tmp") != std::string::npos;
}

// A process that runs until it is killed.
pid_t startSleeper() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (;;)
            ::pause();
    }
    return pid;
}

// A process id that no process has any more.
pid_t pidOfAnEndedProcess() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

void endProcess(pid_t pid) {
    int status = 0;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
}

} // namespace

// What a killed save leaves beside the workbook, and what the next save of it removes.
TEST(SaveFile, TheNextSaveRemovesTheTemporaryFilesOfAKilledSave) {
    const pid_t live = startSleeper();
    ASSERT_GT(live, 0);
    struct EndSleeper {
        pid_t pid;
        ~EndSleeper() { endProcess(pid); }
    } endSleeper{live};
    const std::string dead = std::to_string(pidOfAnEndedProcess());
    const std::string self = std::to_string(::getpid());
    enum Kind { kFile, kFolder, kLink, kOtherUsersFile };
    struct Case {
        const char* what;
        std::string name; // EXT stands for the workbook's extension
        Kind kind;
        bool removed;
    };
    const Case cases[] = {
        {"the temporary file of an ended process", "book.~" + dead + ".3.tmpEXT", kFile, true},
        {"the zip writer's temporary file beside it", "book.~" + dead + ".3.tmpEXT.aB3x9Z", kFile, true},
        {"a save still running", "book.~" + std::to_string(live) + ".0.tmpEXT", kFile, false},
        {"a save of this process", "book.~" + self + ".7.tmpEXT", kFile, false},
        {"another user's file", "book.~" + dead + ".5.tmpEXT", kOtherUsersFile, false},
        {"another workbook's temporary file", "other.~" + dead + ".0.tmpEXT", kFile, false},
        {"a name with more after it", "book.~" + dead + ".0.tmpEXT.bak", kFile, false},
        {"no counter", "book.~" + dead + ".tmpEXT", kFile, false},
        {"a folder", "book.~" + dead + ".6.tmpEXT", kFolder, false},
        {"a symbolic link", "book.~" + dead + ".8.tmpEXT", kLink, false},
    };
    for (const char* ext : kFormats) {
        SCOPED_TRACE(ext);
        TempDir dir;
        const std::string path = dir.file(std::string("book") + ext);
        saveWorkbook(*bookWith("old"), path);
        writeBytes(dir.file("elsewhere"), "kept");
        std::vector<std::string> expected{std::string("book") + ext, "elsewhere"};
        for (const Case& c : cases) {
            if (c.kind == kOtherUsersFile && ::geteuid() != 0) continue; // only root can make one
            std::string name = c.name;
            name.replace(name.find("EXT"), 3, ext);
            const std::string file = dir.file(name);
            if (c.kind == kFolder)
                std::filesystem::create_directory(file);
            else if (c.kind == kLink)
                std::filesystem::create_symlink("elsewhere", file);
            else
                writeBytes(file, "partial");
            if (c.kind == kOtherUsersFile) {
                ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
            }
            if (!c.removed) expected.push_back(name);
        }
        std::sort(expected.begin(), expected.end());

        saveWorkbook(*bookWith("new"), path);
        EXPECT_EQ(firstCell(path), "new");
        EXPECT_EQ(namesIn(dir.path().string()), expected);
        EXPECT_EQ(readBytes(dir.file("elsewhere")), "kept");
    }
}

// A save killed with SIGKILL at a random moment while it writes: the workbook is the old or the new one,
// and the next save leaves nothing else beside it.
TEST(SaveFile, AfterASaveKilledMidwayTheFileIsWholeAndTheNextSaveLeavesNoTemporaryFile) {
    TempDir dir;
    for (const char* ext : kFormats) {
        SCOPED_TRACE(ext);
        const bool xlsx = std::string(ext) == ".xlsx";
        const std::string path = dir.file(std::string("big") + ext);
        saveWorkbook(*incompressibleBook(20000), path);
        // From an .xlsx file the save goes through the zip writer, which makes a temporary file of its own.
        auto book = loadWorkbook(path);
        book->sheet(0)->row(0)->cell(0).setString("new");

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                for (;;)
                    saveWorkbook(*book, path);
            } catch (...) {
            }
            ::_exit(1);
        }
        // Killed once its temporary files are being written (the zip writer's own, for .xlsx).
        bool seen = false;
        for (int waited = 0; waited < 30000 && !seen; ++waited) {
            for (const auto& name : namesIn(dir.path().string())) {
                std::error_code gone;
                if (isTemporary(name) && (!xlsx || name.find(".tmp.xlsx.") != std::string::npos) &&
                    std::filesystem::file_size(dir.file(name), gone) > 0 && !gone)
                    seen = true;
            }
            if (!seen) ::usleep(1000);
        }
        endProcess(child);
        ASSERT_TRUE(seen) << "the save never got to writing";
        auto names = namesIn(dir.path().string());
        EXPECT_TRUE(std::any_of(names.begin(), names.end(), isTemporary)) << "the kill left nothing behind";
        const std::string first = firstCell(path);
        EXPECT_TRUE(first == "new" || first.size() == 40) << first;

        saveWorkbook(*bookWith("after"), path);
        EXPECT_EQ(firstCell(path), "after");
        names = namesIn(dir.path().string());
        EXPECT_FALSE(std::any_of(names.begin(), names.end(), isTemporary)) << testing::PrintToString(names);
        std::filesystem::remove(path);
    }
}

// Under a process limit no thread can start: the work meant for worker threads (inflating and parsing a
// large sheet in pieces, the shared strings beside it, deflating the rewritten sheet) is done on the
// calling thread. Root is not held to the limit, so the child becomes nobody first.
TEST(SaveFile, ALargeWorkbookLoadsAndSavesWhereNoThreadCanStart) {
    TempDir dir;
    const uid_t nobody = 65534;
    const bool root = ::geteuid() == 0;
    const std::string path = dir.file("large.xlsx");
    // Over the sizes at which reading and saving use threads: a sheet of several MB, shared strings too.
    saveWorkbook(*incompressibleBook(40000), path);
    if (root) {
        ASSERT_EQ(::chown(dir.path().c_str(), nobody, nobody), 0);
        ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
    }

    const auto [code, message] = runUnprivileged([&](std::string& message) {
        const rlimit one{1, 1};
        if (::setrlimit(RLIMIT_NPROC, &one) != 0) {
            message = std::string("setrlimit: ") + std::strerror(errno);
            return 3;
        }
        try {
            std::thread([] {}).join();
            message = "a thread still starts under the process limit (a privileged user?)";
            return 4;
        } catch (const std::system_error&) {
        }
        try {
            auto book = loadWorkbook(path);
            book->sheet(0)->row(39999)->cell(3).setString("last");
            book->sheet(0)->row(0)->cell(0).setString("first");
            saveWorkbook(*book, path);
        } catch (const std::exception& e) {
            message = e.what();
            return 1;
        }
        return 0;
    });
    if (code == 4) GTEST_SKIP() << message;
    ASSERT_EQ(code, 0) << message;

    auto book = loadWorkbook(path);
    EXPECT_EQ(book->sheet(0)->cell(0, 0).asString(), "first");
    EXPECT_EQ(book->sheet(0)->cell(39999, 3).asString(), "last");
    EXPECT_EQ(book->sheet(0)->cell(20000, 1).asString(),
              incompressibleBook(20001)->sheet(0)->cell(20000, 1).asString());
}
