// The shared-object directory, its safety checks, shared memory and client tokens.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/file.h>

#include <cstdio>
#include <filesystem>
#include <future>

#include "common/TestSupport.h"
#include "os/ClientToken.h"
#include "os/FileLockMutex.h"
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
    // Records whether the variable existed and its old value, then sets it, or unsets it when
    // value is null. The destructor restores that exact prior state, including absence.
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
    // Only the caller's pointer is kept, so the name must outlive this object; string literals do.
    const char* name_;
    std::string old_;
    bool had_ = false;
};
} // namespace

// With XDG_RUNTIME_DIR pointing nowhere, the directory becomes boost_interprocess under TMP with
// mode 0700. Once both overrides are undone, the real runtime directory is chosen again.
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

// An existing boost_interprocess directory is refused when it is group-writable, when it is owned
// by another uid (tested only as root, since chown to another owner needs it), or when a symbolic
// link stands in its place. Going back to 0700 between steps shows each refusal comes from that
// one change.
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

// Objects are opened by name inside the checked directory. A file others can write, a symbolic
// link, and a name climbing out with .. are all refused, and nothing is created outside.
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

// Two handles share one name: create-only fails on an existing name, while a plain open attaches.
// Writes through one mapping are seen through the other.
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
    // b shrinks the shared object to 100 bytes, so a's 4096-byte mapping must return null even
    // though a itself last sized it to 4096.
    ASSERT_TRUE(b.Resize(100));
    MappedRegion cut(a, 4096);
    EXPECT_EQ(cut.Address(), nullptr) << "never mapped past the end of a cut object";
    EXPECT_TRUE(a.EnsureSize(200));
    EXPECT_EQ(a.Size(), 200u);
    EXPECT_TRUE(a.EnsureSize(50));
    EXPECT_EQ(a.Size(), 200u) << "EnsureSize never shrinks";
    // Remove reports whether the name existed, so the second call fails.
    EXPECT_TRUE(SharedMemory::Remove("PYR0resumeName1"));
    EXPECT_FALSE(SharedMemory::Remove("PYR0resumeName1"));
}

// NameForProcess writes the pid as 0x and eight hex digits plus an underscore, e.g. 0x1a2b gives
// 0x00001a2b_, and a full name is 47 characters. Probing twice shows a probe leaves the holder's
// claim in place.
TEST(ClientToken, LiveAndDeadTokens) {
    const ClientToken& own = ClientToken::ForThisProcess();
    ASSERT_TRUE(own.Held());
    EXPECT_EQ(own.Name(), ClientToken::NameForProcess(static_cast<unsigned>(getpid())));
    EXPECT_EQ(own.Name().size(), 47u);
    EXPECT_EQ(ClientToken::NameForProcess(0x1a2b).substr(0, 11), "0x00001a2b_");
    EXPECT_TRUE(ClientToken::IsAlive(own.Name())) << "probing must not disturb the holder";
    EXPECT_TRUE(ClientToken::IsAlive(own.Name()));
    EXPECT_FALSE(ClientToken::RemoveIfDead(own.Name()));

    // A peer writes its token name to a marker file. The token is alive while the peer runs. After
    // SIGKILL it is dead, RemoveIfDead deletes its object file, and a name with no file is never
    // alive.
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

// The problem text must name the directory and the reason, including the octal mode or the owning
// uid.
TEST(SharedDirectory, RefusalsSayWhichDirectoryAndWhy) {
    std::string base = MakeTempDir("why");
    std::string dir = base + "/boost_interprocess";
    EnvOverride xdg("XDG_RUNTIME_DIR", base.c_str());
    std::string out, problem;
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    EXPECT_FALSE(ResolveSharedObjectDirectory(out, &problem));
    EXPECT_NE(problem.find(dir), std::string::npos) << problem;
    EXPECT_NE(problem.find("writable by group or others (mode 0777)"), std::string::npos) << problem;
    if (geteuid() == 0) {
        ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
        ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(ResolveSharedObjectDirectory(out, &problem));
        EXPECT_NE(problem.find(dir), std::string::npos) << problem;
        EXPECT_NE(problem.find("owned by uid 65534"), std::string::npos) << problem;
    }
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    // Ownership returns to this process's own uid and gid, so the final accept also holds after
    // the root-only branch.
    ASSERT_EQ(chown(dir.c_str(), geteuid(), getegid()), 0);
    EXPECT_TRUE(ResolveSharedObjectDirectory(out, &problem));
    EXPECT_TRUE(problem.empty());
}

// Root makes a 0755 base holding a boost_interprocess directory. A child running as another uid
// must refuse that root-owned directory with a message naming both uids, refuse its own directory
// at 0730, and accept it at 0700.
TEST(SharedDirectory, ARefusedDirectoryAsAnUnprivilegedUser) {
    // A directory that root made where an unprivileged user's objects would go.
    char base[] = "/tmp/korvo-foreign-XXXXXX";
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to make a directory of another user";
    }
    ASSERT_NE(mkdtemp(base), nullptr);
    ASSERT_EQ(chmod(base, 0755), 0);
    std::string dir = std::string(base) + "/boost_interprocess";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    int rc = korvo::test::RunUnprivileged([&] {
        setenv("XDG_RUNTIME_DIR", base, 1);
        std::string out, problem;
        if (ResolveSharedObjectDirectory(out, &problem)) {
            return 1;
        }
        if (problem.find(dir) == std::string::npos ||
            problem.find("owned by uid 0, not by this user (uid 65534)") == std::string::npos) {
            std::fprintf(stderr, "problem: %s\n", problem.c_str());
            return 2;
        }
        // Group- and world-writable directories of its own are refused too.
        char own[] = "/tmp/korvo-own-XXXXXX";
        if (mkdtemp(own) == nullptr) {
            return 3;
        }
        setenv("XDG_RUNTIME_DIR", own, 1);
        std::string mine = std::string(own) + "/boost_interprocess";
        // chmod follows mkdir because the umask masks mkdir's mode but not chmod's.
        mkdir(mine.c_str(), 0700);
        chmod(mine.c_str(), 0730);
        bool refused = !ResolveSharedObjectDirectory(out, &problem);
        chmod(mine.c_str(), 0700);
        bool accepted = ResolveSharedObjectDirectory(out, &problem) && out == mine;
        std::filesystem::remove_all(own);
        return refused && accepted ? 0 : 4;
    });
    std::filesystem::remove_all(base);
    EXPECT_EQ(rc, 0);
}

// After the directory has been checked and its descriptor kept, the path is replaced by a
// world-writable directory, owned by another uid when running as root. File opens, shared memory
// and file locks must all fail, and the new directory must stay empty.
TEST(SharedDirectory, ADirectorySwappedInAfterTheCheckIsNeverUsed) {
    const std::string& dir = SharedObjectDirectory();
    ASSERT_FALSE(dir.empty());
    ASSERT_GE(SharedObjectDirectoryFd(), 0);
    // Someone removes the checked directory and puts an open one in its place.
    ASSERT_EQ(rmdir(dir.c_str()), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    }
    EXPECT_LT(OpenSharedObjectFile("PYR0after", O_RDWR | O_CREAT), 0);
    SharedMemory memory;
    EXPECT_FALSE(memory.Open("PYR0resumeName3"));
    EXPECT_FALSE(file_lock_mutex("PYR0afterLock").valid());
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "an object landed in the swapped directory";
}

// A lock already held on this pid's name must not make ForThisProcess wait. The token is taken
// under a different name of the same form, and both names read as alive until the other holder
// closes.
TEST(ClientToken, AHeldNameNeverBlocksTheLoad) {
    // The name of this process id is held already (a forked child of an earlier process with the
    // same id, say) before this process takes its token.
    std::string taken = ClientToken::NameForProcess(static_cast<unsigned>(getpid()));
    int holder = OpenSharedObjectFile(taken, O_RDWR | O_CREAT);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);

    // Taking the token on another thread lets a block be detected within 5 seconds. _Exit ends the
    // process because destroying an async future whose task never finishes would wait forever.
    auto future = std::async(std::launch::async, [] { return &ClientToken::ForThisProcess(); });
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "taking the client token blocked";
        std::_Exit(1);
    }
    const ClientToken& token = *future.get();
    ASSERT_TRUE(token.Held()) << token.Problem();
    EXPECT_NE(token.Name(), taken);
    EXPECT_EQ(token.Name().size(), 47u);
    // The two names differ only in their first ten characters; from the underscore on they match.
    EXPECT_EQ(token.Name().substr(10), taken.substr(10)) << "same form";
    EXPECT_TRUE(ClientToken::IsAlive(token.Name()));
    EXPECT_TRUE(ClientToken::IsAlive(taken));
    close(holder);
    EXPECT_FALSE(ClientToken::IsAlive(taken));
    EXPECT_TRUE(ClientToken::IsAlive(token.Name()));
}
