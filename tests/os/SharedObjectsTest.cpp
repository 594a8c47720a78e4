// The shared-object directory, its safety checks, shared memory and client tokens.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/TestSupport.h"
#include "os/ClientToken.h"
#include "os/SharedDirectory.h"
#include "os/SharedMemory.h"

using namespace KorvoOS;
using korvo::test::ChildProcess;
using korvo::test::MakeTempDir;
using korvo::test::ReadFile;
using korvo::test::WaitUntil;

namespace {
// Restores an environment variable at scope exit.
class EnvOverride {
public:
    EnvOverride(const char* name, const char* value) : name_(name) {
        const char* old = getenv(name);
        had_ = old != nullptr;
        if (had_) {
            old_ = old;
        }
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~EnvOverride() {
        if (had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};
} // namespace

TEST(SharedDirectory, BaseSelection) {
    std::string tmp = MakeTempDir("tmpbase");
    std::string out;
    {
        EnvOverride xdg("XDG_RUNTIME_DIR", "/nonexistent/korvo");
        EnvOverride t("TMP", tmp.c_str());
        ASSERT_TRUE(ResolveSharedObjectDirectory(out));
        EXPECT_EQ(out, tmp + "/boost_interprocess") << "a missing runtime dir falls back to TMP";
        struct stat st{};
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    ASSERT_TRUE(ResolveSharedObjectDirectory(out));
    EXPECT_EQ(out, std::string(getenv("XDG_RUNTIME_DIR")) + "/boost_interprocess");
}

TEST(SharedDirectory, UnsafeDirectoriesAndFilesAreRefused) {
    std::string base = MakeTempDir("unsafe");
    std::string dir = base + "/boost_interprocess";
    EnvOverride xdg("XDG_RUNTIME_DIR", base.c_str());
    std::string out;

    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0770), 0);
    EXPECT_FALSE(ResolveSharedObjectDirectory(out)) << "group-writable";
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    EXPECT_TRUE(ResolveSharedObjectDirectory(out));
    if (geteuid() == 0) {
        ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(ResolveSharedObjectDirectory(out)) << "owned by another user";
        ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
    }
    ASSERT_EQ(rmdir(dir.c_str()), 0);
    ASSERT_EQ(symlink(base.c_str(), dir.c_str()), 0);
    EXPECT_FALSE(ResolveSharedObjectDirectory(out)) << "a symbolic link in its place";
}

TEST(SharedDirectory, ObjectFilesMustBeSafe) {
    const std::string& dir = SharedObjectDirectory();
    ASSERT_FALSE(dir.empty());
    int fd = OpenSharedObjectFile("PYR0fine", O_RDWR | O_CREAT);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(chmod((dir + "/PYR0fine").c_str(), 0666), 0);
    EXPECT_LT(OpenSharedObjectFile("PYR0fine", O_RDWR), 0) << "writable by others";
    ASSERT_EQ(symlink("/etc/passwd", (dir + "/PYR0link").c_str()), 0);
    EXPECT_LT(OpenSharedObjectFile("PYR0link", O_RDONLY), 0);
    EXPECT_LT(OpenSharedObjectFile("../escape", O_RDWR | O_CREAT), 0);
    EXPECT_FALSE(std::filesystem::exists(dir + "/../escape"));
}

TEST(SharedMemory, SizingAndTruncatedMappings) {
    SharedMemory a, b;
    ASSERT_TRUE(a.Open("PYR0resumeName1", true));
    EXPECT_FALSE(b.Open("PYR0resumeName1", true)) << "create-only on an existing name";
    ASSERT_TRUE(b.Open("PYR0resumeName1"));
    ASSERT_TRUE(a.Resize(4096));
    {
        MappedRegion ra(a, 4096), rb(b, 4096);
        ASSERT_NE(ra.Address(), nullptr);
        ASSERT_NE(rb.Address(), nullptr);
        ra.Address()[4095] = 0x5a;
        EXPECT_EQ(rb.Address()[4095], 0x5a) << "one object seen by both";
    }
    ASSERT_TRUE(b.Resize(100));
    MappedRegion cut(a, 4096);
    EXPECT_EQ(cut.Address(), nullptr) << "never mapped past the end of a cut object";
    EXPECT_TRUE(a.EnsureSize(200));
    EXPECT_EQ(a.Size(), 200u);
    EXPECT_TRUE(a.EnsureSize(50));
    EXPECT_EQ(a.Size(), 200u) << "EnsureSize never shrinks";
    EXPECT_TRUE(SharedMemory::Remove("PYR0resumeName1"));
    EXPECT_FALSE(SharedMemory::Remove("PYR0resumeName1"));
}

TEST(ClientToken, LiveAndDeadTokens) {
    const ClientToken& own = ClientToken::ForThisProcess();
    ASSERT_TRUE(own.Held());
    EXPECT_EQ(own.Name(), ClientToken::NameForProcess(static_cast<unsigned>(getpid())));
    EXPECT_EQ(own.Name().size(), 47u);
    EXPECT_EQ(ClientToken::NameForProcess(0x1a2b).substr(0, 11), "0x00001a2b_");
    EXPECT_TRUE(ClientToken::IsAlive(own.Name())) << "probing must not disturb the holder";
    EXPECT_TRUE(ClientToken::IsAlive(own.Name()));
    EXPECT_FALSE(ClientToken::RemoveIfDead(own.Name()));

    ChildProcess peer;
    std::string marker = MakeTempDir() + "/marker";
    ASSERT_TRUE(peer.Start(OS_PEER, {"token", marker}));
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(marker); }));
    std::string name = ReadFile(marker);
    EXPECT_EQ(name, ClientToken::NameForProcess(static_cast<unsigned>(peer.Pid())));
    EXPECT_TRUE(ClientToken::IsAlive(name));
    EXPECT_FALSE(ClientToken::RemoveIfDead(name));

    peer.Kill(SIGKILL);
    peer.Wait();
    EXPECT_FALSE(ClientToken::IsAlive(name));
    EXPECT_TRUE(ClientToken::RemoveIfDead(name));
    EXPECT_FALSE(std::filesystem::exists(SharedObjectPath(name)));
    EXPECT_FALSE(ClientToken::IsAlive("0x00000000_missing"));
}
