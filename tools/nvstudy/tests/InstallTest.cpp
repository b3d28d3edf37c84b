// The installed tools: `cmake --install` into temporary prefixes, then make,
// analyze, report and --version run from the prefix with a hive of their
// own. The dynamic loader's log (LD_DEBUG=files) shows which library and
// module files each run loaded: none may come from the build tree, and an
// installation sharing its hive with another loads its own modules.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;

namespace {

struct Result {
    int code = -1;
    std::string out;
    std::string err;
    std::set<std::string> loaded; // every shared object the run loaded, resolved
};

std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Under(const std::string &path, const std::string &dir) { return path.rfind(dir + "/", 0) == 0; }

// The project's own objects among what a run loaded (system libraries left out).
std::set<std::string> OwnObjects(const std::set<std::string> &loaded)
{
    std::set<std::string> own;
    for (const std::string &path : loaded) {
        const std::string name = fs::path(path).filename();
        if (name.rfind("libnv", 0) == 0 || name.rfind("nv", 0) == 0)
            own.insert(path);
    }
    return own;
}

class Installed : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/nvinstall-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = fs::canonical(pattern);
        m_hive = m_dir + "/hive.reg";
        m_build = fs::canonical(NV_BUILD_DIR);
        m_source = fs::canonical(NV_SOURCE_DIR);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::string Path(const std::string &name) const { return m_dir + "/" + name; }

    // Runs argv with the given environment; the loader's log goes to files
    // of its own when trace is set.
    Result Spawn(std::vector<std::string> args, const std::vector<std::string> &env, bool trace) const
    {
        Result r;
        const std::string outPath = Path(".stdout"), errPath = Path(".stderr"), logBase = Path(".ld");
        std::vector<std::string> environment = env;
        if (trace) {
            environment.push_back("LD_DEBUG=files");
            environment.push_back("LD_DEBUG_OUTPUT=" + logBase);
        }
        std::vector<char *> argv, envp;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string &e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        posix_spawn_file_actions_destroy(&actions);
        r.out = ReadText(outPath);
        r.err = ReadText(errPath);
        // The log is LD_DEBUG_OUTPUT.<pid>: "calling init: FILE" for every
        // object loaded, dlopen'ed modules included.
        for (const auto &entry : fs::directory_iterator(m_dir)) {
            const std::string name = entry.path().filename();
            if (name.rfind(".ld.", 0) != 0)
                continue;
            std::istringstream log(ReadText(entry.path()));
            for (std::string line; std::getline(log, line);) {
                const size_t at = line.find("calling init: ");
                if (at != std::string::npos)
                    r.loaded.insert(fs::weakly_canonical(line.substr(at + 14)));
            }
            fs::remove(entry.path());
        }
        return r;
    }

    // A tool of the installation under prefix, with the test's hive, no
    // library path of the caller's, and tracing off.
    Result Tool(const std::string &prefix, const std::string &tool, std::vector<std::string> args) const
    {
        args.insert(args.begin(), prefix + "/bin/" + tool);
        std::vector<std::string> env = {"NV_REGISTRY=" + m_hive, "NV_TRACE=off", "HOME=" + m_dir,
                                        "PATH=/usr/bin:/bin"};
        // A sanitizer build's tools keep the suppressions the tests run with.
        for (const char *name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char *value = std::getenv(name))
                env.push_back(std::string(name) + "=" + value);
        return Spawn(args, env, true);
    }

    void Install(const std::string &prefix) const
    {
        // The component keeps the build's install_manifest.txt for `make install`.
        const Result r = Spawn({NV_CMAKE, "--install", m_build, "--prefix", prefix, "--component", "norvane"},
                               {"PATH=/usr/bin:/bin"}, false);
        ASSERT_EQ(0, r.code) << r.out << r.err;
    }

    // Two installations of the build; study made and analysed by the first,
    // which registers its modules in the hive.
    void InstallTwiceAndAnalyse(const std::string &first, const std::string &second, const std::string &study) const
    {
        Install(first);
        Install(second);
        ASSERT_EQ(0, Tool(first, "nvstudy", {"make", study, "--hours", "0.2"}).code);
        ASSERT_EQ(0, Tool(first, "nvstudy", {"analyze", study}).code);
    }

    // Every object of the project the run loaded is under prefix, none from
    // the build or source tree.
    void ExpectLoadedFrom(const Result &r, const std::string &prefix) const
    {
        const std::set<std::string> own = OwnObjects(r.loaded);
        EXPECT_GE(own.size(), 4u) << "the loader's log names the project's libraries and modules";
        for (const std::string &path : own) {
            EXPECT_TRUE(Under(path, prefix)) << path << " is not of " << prefix;
            EXPECT_FALSE(Under(path, m_build) || Under(path, m_source)) << path;
        }
    }

    // The module files the hive names (InprocServer32 default values).
    std::set<std::string> HiveServers() const
    {
        std::set<std::string> servers;
        std::istringstream hive(ReadText(m_hive));
        bool inproc = false;
        for (std::string line; std::getline(hive, line);) {
            if (!line.empty() && line[0] == '[')
                inproc = line.find("\\InprocServer32]") != std::string::npos;
            else if (inproc && line.rfind("@=\"", 0) == 0)
                servers.insert(line.substr(3, line.rfind('"') - 3));
        }
        return servers;
    }

    std::string m_dir, m_hive, m_build, m_source;
};

TEST_F(Installed, ToolsRunANightFromThePrefixAlone)
{
    const std::string prefix = Path("prefix");
    Install(prefix);
    for (const char *file : {"bin/nvstudy", "bin/nvregsvr", "lib/libnvplatform.so", "lib/libnvlog.so",
                             "lib/libnvnight.so", "lib/nvdshow.so", "lib/norvane/nvfilters.so",
                             "lib/norvane/nvdatastore.so", "lib/norvane/nvepochstore.so",
                             "share/doc/norvane/install.md", "share/doc/norvane/README.md"})
        EXPECT_TRUE(fs::exists(prefix + "/" + file)) << file;

    const std::string study = Path("night");
    const Result made = Tool(prefix, "nvstudy", {"make", study, "--hours", "0.5"});
    ASSERT_EQ(0, made.code) << made.err;
    ExpectLoadedFrom(made, prefix);
    const Result analysed = Tool(prefix, "nvstudy", {"analyze", study});
    ASSERT_EQ(0, analysed.code) << analysed.err;
    ExpectLoadedFrom(analysed, prefix);
    EXPECT_TRUE(analysed.loaded.count(prefix + "/lib/norvane/nvfilters.so")) << "the filter module was loaded";
    const Result reported = Tool(prefix, "nvstudy", {"report", study + ".epo", "-o", Path("night.svg")});
    ASSERT_EQ(0, reported.code) << reported.err;
    ExpectLoadedFrom(reported, prefix);
    EXPECT_TRUE(fs::file_size(Path("night.svg")) > 0);

    // Registered on first use, from the prefix.
    const std::set<std::string> servers = HiveServers();
    EXPECT_EQ(std::set<std::string>({prefix + "/lib/norvane/nvdatastore.so", prefix + "/lib/norvane/nvfilters.so",
                                     prefix + "/lib/norvane/nvepochstore.so"}),
              servers);

    // The installation works wherever it is moved to.
    const std::string moved = Path("moved");
    fs::rename(prefix, moved);
    const Result again = Tool(moved, "nvstudy", {"analyze", study});
    EXPECT_EQ(0, again.code) << again.err;
    ExpectLoadedFrom(again, moved);
}

// Two installations of one build share the hive: the second loads its own
// modules, says that the hive names the first's, and leaves the hive to it.
TEST_F(Installed, ASecondInstallationSharingTheHiveUsesItsOwnModules)
{
    const std::string first = Path("first"), second = Path("second"), study = Path("night");
    ASSERT_NO_FATAL_FAILURE(InstallTwiceAndAnalyse(first, second, study));
    const std::string hive = ReadText(m_hive);
    ASSERT_NE(std::string::npos, hive.find(first + "/lib/norvane/nvfilters.so")) << hive;

    const Result r = Tool(second, "nvstudy", {"analyze", study});
    ASSERT_EQ(0, r.code) << r.err;
    ExpectLoadedFrom(r, second);
    for (const char *module : {"nvdatastore.so", "nvfilters.so", "nvepochstore.so"})
        EXPECT_TRUE(r.loaded.count(second + "/lib/norvane/" + module)) << module;
    EXPECT_NE(std::string::npos, r.err.find("names the modules of another build (" + first + "/lib/norvane/"))
        << r.err;
    EXPECT_NE(std::string::npos, r.err.find("this build uses its own: " + second + "/lib/norvane/")) << r.err;
    EXPECT_EQ(hive, ReadText(m_hive)) << "the hive stays the first's";

    // Commands that read studies or epoch files only use their own as well.
    const Result info = Tool(second, "nvstudy", {"info", study});
    EXPECT_EQ(0, info.code) << info.err;
    ExpectLoadedFrom(info, second);
    const Result epochs = Tool(second, "nvstudy", {"epochs", study + ".epo"});
    EXPECT_EQ(0, epochs.code) << epochs.err;
    ExpectLoadedFrom(epochs, second);

    // --version lists the modules in use with their versions, and the hive's.
    const Result version = Tool(second, "nvstudy", {"--version"});
    ASSERT_EQ(0, version.code) << version.err;
    for (const char *module : {"nvdatastore.so", "nvfilters.so", "nvepochstore.so"}) {
        EXPECT_NE(std::string::npos,
                  version.out.find(std::string(module) + ": " + second + "/lib/norvane/" + module + ", version "))
            << version.out;
        EXPECT_NE(std::string::npos, version.out.find("not used: " + first + "/lib/norvane/" + module + ", version "))
            << version.out;
    }
    EXPECT_NE(std::string::npos, version.out.find("nvdshow.so: " + second + "/lib/nvdshow.so, version ")) << version.out;

    // The first is as before: its own modules, nothing to say.
    const Result back = Tool(first, "nvstudy", {"analyze", study});
    EXPECT_EQ(0, back.code) << back.err;
    EXPECT_EQ("", back.err);
    ExpectLoadedFrom(back, first);
}

// A tool without modules of its own uses the hive's, and says which they
// are and that their version is not its own.
TEST_F(Installed, AToolWithoutModulesOfItsOwnSaysWhichItUses)
{
    const std::string first = Path("first"), second = Path("second"), study = Path("night");
    ASSERT_NO_FATAL_FAILURE(InstallTwiceAndAnalyse(first, second, study));
    fs::remove_all(second + "/lib/norvane");
    // The first's filter module stamped as another version (same length).
    const std::string filters = first + "/lib/norvane/nvfilters.so";
    std::string bytes = ReadText(filters);
    const std::string stamp = "norvane module version: ";
    const size_t at = bytes.find(stamp);
    ASSERT_NE(std::string::npos, at);
    const size_t end = bytes.find('\0', at);
    const std::string own = bytes.substr(at + stamp.size(), end - at - stamp.size());
    std::string other = own;
    other[0] = other[0] == '9' ? '8' : '9';
    bytes.replace(at + stamp.size(), other.size(), other);
    std::ofstream(filters, std::ios::binary | std::ios::trunc) << bytes;

    const Result version = Tool(second, "nvstudy", {"--version"});
    ASSERT_EQ(0, version.code) << version.err;
    EXPECT_NE(std::string::npos, version.out.find("nvfilters.so: " + filters + ", version " + other)) << version.out;
    EXPECT_NE(std::string::npos, version.out.find("the hive's, not this tool's own module; this tool is version " + own))
        << version.out;
    EXPECT_NE(std::string::npos, version.out.find("nvdatastore.so: " + first + "/lib/norvane/nvdatastore.so, version " +
                                                  own + " (study data store)\n    the hive's, not this tool's own module\n"))
        << version.out;
    const Result r = Tool(second, "nvstudy", {"analyze", study});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_TRUE(r.loaded.count(filters)) << "the hive's module serves";
    EXPECT_NE(std::string::npos, r.err.find("the study source filter is " + filters + ", which the hive names, version " +
                                            other + ", not this build's " + own))
        << r.err;
}

} // namespace
