// kvpm::OpenTrustedFileAt / OpenTrustedDirectory: what a careful opener refuses (links, FIFOs,
// another user's objects, objects others may write) and what it accepts.
#include "os/TrustedFile.h"

#include "common/TestSupport.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using korvo::test::MakeTempDir;
using korvo::test::PlantAsUnprivileged;
using korvo::test::WriteFile;

namespace {

struct FileCase {
    const char* what;
    std::function<bool(const std::string& dir)> make; // creates "f" in dir; false: skip
    bool accepted;
    const char* reason; // part of the problem text when refused
};

} // namespace

// Each case gets a new temporary directory, so the name "f" never clashes with an earlier case.
// The check is whether OpenTrustedFileAt accepts it and, if it refuses, whether the problem text
// gives the reason and the file.
TEST(TrustedFileTest, OpensOnlyRegularFilesThisUserControls) {
    const FileCase cases[] = {
        {"own private file",
         [](const std::string& d) {
             WriteFile(d + "/f", "x");
             // Only the owner's bits are set, so this file has to be accepted.
             return chmod((d + "/f").c_str(), 0600) == 0;
         },
         true, ""},
        {"own file readable by all",
         [](const std::string& d) {
             WriteFile(d + "/f", "x");
             return chmod((d + "/f").c_str(), 0644) == 0;
         },
         true, ""},
        {"writable by others",
         [](const std::string& d) {
             WriteFile(d + "/f", "x");
             // Mode 0666 sets the write bit for both group and others.
             return chmod((d + "/f").c_str(), 0666) == 0;
         },
         false, "writable by group or others"},
        {"writable by group",
         [](const std::string& d) {
             WriteFile(d + "/f", "x");
             // Mode 0620 gives write to the group only and nothing to others, and it is still
             // refused. A group write bit alone is enough for refusal.
             return chmod((d + "/f").c_str(), 0620) == 0;
         },
         false, "writable by group or others"},
        {"symbolic link to an own file",
         [](const std::string& d) {
             WriteFile(d + "/target", "x");
             // The link's target is an acceptable private file. The link is refused anyway, so the
             // opener refuses a link as the last name rather than following it.
             return symlink((d + "/target").c_str(), (d + "/f").c_str()) == 0;
         },
         false, "symbolic link"},
        {"dangling symbolic link",
         [](const std::string& d) {
             return symlink((d + "/nowhere").c_str(), (d + "/f").c_str()) == 0;
         },
         false, "symbolic link"},
        {"FIFO", [](const std::string& d) { return mkfifo((d + "/f").c_str(), 0600) == 0; }, false,
         "not a regular file"},
        {"directory", [](const std::string& d) { return mkdir((d + "/f").c_str(), 0700) == 0; },
         false, "not a regular file"},
        {"another user's file",
         [](const std::string& d) { return PlantAsUnprivileged(d, "f", "x"); }, false,
         "owned by uid"},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = MakeTempDir("trust");
        if (!c.make(dir)) {
            continue; // cannot build this case here (no privilege to drop)
        }
        int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dirFd, 0);
        std::string problem;
        // On refusal, the reason is written to problem. Streaming it into the expectations puts it
        // into any failure message.
        int fd = kvpm::OpenTrustedFileAt(dirFd, "f", O_RDONLY, 0, &problem);
        EXPECT_EQ(c.accepted, fd >= 0) << problem;
        if (fd >= 0) {
            close(fd);
        } else {
            EXPECT_NE(std::string::npos, problem.find(c.reason)) << problem;
            EXPECT_NE(std::string::npos, problem.find("f:")) << problem; // names the file
        }
        // Creating through a planted link never creates its target.
        if (std::string(c.what) == "dangling symbolic link") {
            // Here O_CREAT goes through the dangling link, and the open must fail. The next line
            // checks that the link's target was not created either.
            EXPECT_LT(kvpm::OpenTrustedFileAt(dirFd, "f", O_WRONLY | O_CREAT, 0600), 0);
            EXPECT_NE(0, access((dir + "/nowhere").c_str(), F_OK));
        }
        close(dirFd);
    }
}

TEST(TrustedFileTest, DirectoriesAreCreatedPrivateAndCheckedBeforeUse) {
    std::string base = MakeTempDir("trustdir");
    // Each case has a create flag that asks the opener to make a missing directory and its
    // parents. Every directory it makes is expected to have mode 0700.
    struct Case {
        const char* what;
        std::function<bool(const std::string& path)> make; // false: skip
        bool create;
        bool accepted;
        const char* reason;
    };
    const Case cases[] = {
        {"missing, created with its parents", [](const std::string&) { return true; }, true, true,
         ""},
        {"missing, not created", [](const std::string&) { return true; }, false, false,
         "No such file"},
        {"own private", [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0; }, false,
         true, ""},
        {"shared like /tmp (1777)",
         [](const std::string& p) {
             // The chmod sets the exact mode 01777 whatever the umask allowed mkdir to set. The
             // expected text shows the refusal quoting the mode in octal.
             return mkdir(p.c_str(), 0700) == 0 && chmod(p.c_str(), 01777) == 0;
         },
         true, false, "writable by group or others (mode 1777)"},
        {"group-writable",
         [](const std::string& p) {
             return mkdir(p.c_str(), 0700) == 0 && chmod(p.c_str(), 0770) == 0;
         },
         false, false, "writable by group or others"},
        {"symbolic link to an own directory",
         [&](const std::string& p) {
             // The real directory sits beside the path under a ".real" suffix, and the path itself
             // is the link. With create set, the link is still refused with "not a directory"
             // instead of being followed.
             std::string real = p + ".real";
             return mkdir(real.c_str(), 0700) == 0 && symlink(real.c_str(), p.c_str()) == 0;
         },
         true, false, "not a directory"},
        {"another user's directory",
         [](const std::string& p) {
             // The path is split at its last "/" into a parent and a name for PlantAsUnprivileged.
             const size_t slash = p.rfind('/');
             return PlantAsUnprivileged(p.substr(0, slash), p.substr(slash + 1), "", true);
         },
         true, false, "owned by uid"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // For example, the case with n = 3 uses base/3/sub/dir, with parent base/3/sub. Cases
        // never share a subtree.
        std::string path = base + "/" + std::to_string(n++) + "/sub/dir";
        std::string parent = path.substr(0, path.rfind('/'));
        // Apart from the "missing" cases, the parent is created first, so make() only has to build
        // the last part. Missing cases leave all of base/N absent.
        if (std::string(c.what).find("missing") == std::string::npos) {
            ASSERT_TRUE(kvpm::CheckTrustedDirectory(parent, true));
        }
        if (!c.make(path)) {
            continue;
        }
        std::string problem;
        int fd = kvpm::OpenTrustedDirectory(path + "/", c.create, &problem);
        EXPECT_EQ(c.accepted, fd >= 0) << problem;
        if (fd >= 0) {
            struct stat st {};
            ASSERT_EQ(0, fstat(fd, &st));
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            if (c.create) {
                // The mask 07777 keeps the setuid, setgid and sticky bits, so the mode of a
                // created directory must be exactly 0700.
                EXPECT_EQ(0700u, st.st_mode & 07777);
            }
            close(fd);
        } else {
            EXPECT_NE(std::string::npos, problem.find(path)) << problem; // names the directory
            EXPECT_NE(std::string::npos, problem.find(c.reason)) << problem;
        }
    }
}
