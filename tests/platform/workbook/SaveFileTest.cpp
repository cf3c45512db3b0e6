// Saving over real files: permission bits, symbolic links, files the user may not write, a full disk, and
// what a failed save leaves behind and says.

#include "platform/workbook/FileReplacement.h"
#include "platform/workbook/Workbook.h"

#include "FixtureDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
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
std::unique_ptr<Workbook> incompressibleBook() {
    auto book = Workbook::createDefault();
    std::mt19937 random(7);
    const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int r = 0; r < 3000; ++r) {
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

        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeFds[0]);
            if (root && (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
                         ::setresuid(nobody, nobody, nobody) != 0))
                ::_exit(3);
            std::string message = "saved";
            int code = 0;
            try {
                saveWorkbook(*bookWith("new"), path);
            } catch (const WorkbookError& e) {
                message = e.what();
                code = 1;
            }
            (void)!::write(pipeFds[1], message.data(), message.size());
            ::_exit(code);
        }
        ::close(pipeFds[1]);
        std::string message;
        char buffer[512];
        for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
            message.append(buffer, static_cast<std::size_t>(n));
        ::close(pipeFds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 3) << "could not become an unprivileged user";
        EXPECT_EQ(WEXITSTATUS(status), 1) << message;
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
    for (const char* ext : kFormats) {
        SCOPED_TRACE(ext);
        const std::string path = mountPoint + "/book" + ext;
        saveWorkbook(*bookWith("old"), path);
        const std::string bytes = readBytes(path);
        const std::string message = messageOf([&] { saveWorkbook(*big, path); });
        EXPECT_NE(message.find(path), std::string::npos) << message;
        EXPECT_EQ(message.find(".tmp"), std::string::npos) << message;
        EXPECT_TRUE(readBytes(path) == bytes) << "the old file changed";
        EXPECT_EQ(firstCell(path), "old");
        EXPECT_EQ(namesIn(mountPoint).size(), ext == std::string(".xlsx") ? 1u : 2u)
            << "only the saved files remain";
    }
}
