// The epoch store across processes: a file held by another process is
// refused with the lock error, a process killed while saving leaves the
// file as it was at one of its Saves, whole, a first file killed at any
// moment leaves no file under its name, and readers never make a writer
// fail.
#include "EpochTestSupport.h"

#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <dirent.h>
#include <random>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

using namespace eptest;

namespace {

// A child process running epochstore_child, with its standard input and
// output on pipes.
class CChild
{
public:
    explicit CChild(std::vector<std::string> args)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        args.insert(args.begin(), NV_EPOCHSTORE_MODULE);
        args.insert(args.begin(), NV_EPOCHSTORE_CHILD);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, NV_EPOCHSTORE_CHILD, &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = fdopen(out[0], "r");
    }
    ~CChild()
    {
        Kill();
        if (m_out)
            fclose(m_out);
        if (m_in >= 0)
            close(m_in);
    }
    bool Started() const { return m_pid > 0 && m_out != nullptr; }
    // The next line of output, without its newline; empty at the end.
    std::string Line()
    {
        char buf[256];
        if (!m_out || !fgets(buf, sizeof buf, m_out))
            return std::string();
        std::string s(buf);
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        return s;
    }
    // Closes the child's input and waits for it; its exit status.
    int Finish()
    {
        close(m_in);
        m_in = -1;
        return Wait();
    }
    void Kill()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            Wait();
        }
    }

private:
    int Wait()
    {
        int status = 0;
        if (m_pid > 0 && waitpid(m_pid, &status, 0) == m_pid) {
            m_pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return -1;
    }

    pid_t m_pid = -1;
    int m_in = -1;
    FILE *m_out = nullptr;
};

TEST(EpochStoreProcesses, FileHeldByAnotherProcessGetsTheLockError)
{
    CEnvironment env;
    const std::string path = env.File("held.epo");
    {
        CChild holder({"hold", path});
        ASSERT_TRUE(holder.Started());
        ASSERT_EQ("open 00000000", holder.Line());
        for (LONG mode : {NV_EPOCH_MODE, NV_EPOCH_MODE_READ}) {
            CPtr<IEpochStore> store = NewStore();
            EXPECT_EQ(STG_E_LOCKVIOLATION, store->Open(CBstr(path), mode)) << "mode " << mode;
            IUnknown *root = nullptr;
            EXPECT_EQ(STG_E_LOCKVIOLATION, store->get_Root(&root));
        }
        EXPECT_EQ(0, holder.Finish());
    }
    CPtr<IEpochStore> store = NewStore();
    EXPECT_EQ(S_OK, store->Open(CBstr(path), NV_EPOCH_MODE)) << "free again once the holder is gone";
    // And the other way round.
    CChild second({"hold", path});
    ASSERT_TRUE(second.Started());
    EXPECT_EQ("open 80030021", second.Line());
}

// What a reader finds after the kill: the generation of every value, row
// and of the root's epoch count, which must all agree.
long GenerationOf(const std::string &path)
{
    CPtr<IEpochStore> store = NewStore();
    HRESULT hr = store->Open(CBstr(path), NV_EPOCH_MODE_READ);
    EXPECT_EQ(S_OK, hr);
    if (FAILED(hr))
        return -1;
    LONG count = -1;
    EXPECT_EQ(S_OK, RootOf(store.Get())->get_EpochCount(&count));
    for (int c = 0; c < 4; ++c) {
        CPtr<IEpochElement> e;
        EXPECT_EQ(S_OK, store->OpenElement(7, CBstr("channel " + std::to_string(c)), NV_EPOCH_MODE_READ, e.Out()));
        if (!e)
            return -1;
        auto v = ReadAllOf<IEpochValueStream, double>(e.As<IEpochValueStream>(IID_IEpochValueStream).Get(), 1000);
        auto d = ReadAllOf<IEpochDetailStream, SHORT>(e.As<IEpochDetailStream>(IID_IEpochDetailStream).Get(), 240 * 30);
        EXPECT_EQ(240u, v.size());
        EXPECT_EQ(240u * 30, d.size());
        for (double x : v)
            if (x != count)
                return -2;
        for (SHORT x : d)
            if (x != count % 30000)
                return -2;
    }
    return count;
}

TEST(EpochStoreProcesses, ProcessKilledWhileSavingLeavesTheLastSavedFileWhole)
{
    CEnvironment env;
    const std::string path = env.File("killed.epo");
    std::mt19937 random(20261218);
    int inside = 0;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const long first = (round + 1) * 1000;
        CChild child({"save", path, std::to_string(first)});
        ASSERT_TRUE(child.Started());
        ASSERT_EQ("open 00000000", child.Line());
        // Let it save a few times, then kill it at a point that moves from
        // round to round, mostly inside a Save.
        long saved = 0, saving = 0;
        auto follow = [&](const std::string &line) {
            if (line.rfind("saving ", 0) == 0)
                saving = std::stol(line.substr(7));
            else if (line.rfind("saved ", 0) == 0 && line.find(" 00000000") != std::string::npos)
                saved = std::stol(line.substr(6));
        };
        while (saved < first + 2) {
            std::string line = child.Line();
            ASSERT_FALSE(line.empty()) << "the child ended";
            follow(line);
        }
        usleep(std::uniform_int_distribution<useconds_t>(0, 8000)(random));
        child.Kill();
        for (std::string line = child.Line(); !line.empty(); line = child.Line())
            follow(line);
        long found = GenerationOf(path);
        EXPECT_TRUE(found == saved || found == saving) << "found generation " << found << ", saved " << saved
                                                       << ", saving " << saving;
        inside += saving != saved;
    }
    // Most kills land inside a Save; the mark is in the test's report.
    RecordProperty("killed_inside_save", inside);
}

TEST(EpochStoreProcesses, AFirstFileKilledAtAnyMomentLeavesNoFileUnderItsName)
{
    CEnvironment env;
    const std::string path = env.File("first.epo");
    std::mt19937 random(20270103);
    int whole = 0, none = 0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        unlink(path.c_str());
        const long first = (round + 1) * 1000;
        CChild child({"first", path, std::to_string(first), "4"});
        ASSERT_TRUE(child.Started());
        // From the start to past the publishing, as the rounds go.
        usleep(std::uniform_int_distribution<useconds_t>(0, 60000)(random));
        child.Kill();
        if (!Exists(path)) {
            ++none;
            continue;
        }
        EXPECT_EQ(first + 3, GenerationOf(path)) << "a file under its name is the whole of its last save";
        ++whole;
    }
    RecordProperty("published", whole);
    RecordProperty("unnamed", none);
    // The next first file removes what the killed ones left.
    unlink(path.c_str());
    CPtr<IEpochStore> store = NewStore();
    ASSERT_EQ(S_OK, store.As<IEpochStoreFile>(IID_IEpochStoreFile)->CreateHidden(CBstr(path)));
    ASSERT_EQ(S_OK, store.As<IEpochStoreFile>(IID_IEpochStoreFile)->Publish());
    int hidden = 0;
    if (DIR *d = opendir(env.Dir().Path().c_str())) {
        while (dirent *e = readdir(d))
            hidden += std::string(e->d_name).rfind(".first.epo.new-", 0) == 0;
        closedir(d);
    }
    EXPECT_EQ(0, hidden) << "hidden files of killed runs are removed";
}

TEST(EpochStoreProcesses, ReadersInALoopNeverMakeTheWriterFail)
{
    CEnvironment env;
    const std::string path = env.File("busy.epo");
    {
        CChild maker({"first", path, "1", "1"});
        ASSERT_TRUE(maker.Started());
        ASSERT_EQ("open 00000000", maker.Line());
        EXPECT_EQ(0, maker.Finish());
    }
    CChild readerA({"read", path, "400"});
    CChild readerB({"read", path, "400"});
    ASSERT_TRUE(readerA.Started() && readerB.Started());
    for (int round = 0; round < 25; ++round) {
        CPtr<IEpochStore> store = NewStore();
        ASSERT_EQ(S_OK, store->Open(CBstr(path), NV_EPOCH_MODE)) << "round " << round;
        CPtr<IEpochFileRoot> root = RootOf(store.Get());
        ASSERT_EQ(S_OK, root->put_CurrentEpoch(round + 1));
        ASSERT_EQ(S_OK, Commit(root.Get()));
        ASSERT_EQ(S_OK, store->Save()) << "round " << round;
        ASSERT_EQ(S_OK, store->Close());
    }
    // What the readers saw while the writer held the file: the lock error only.
    for (CChild *reader : {&readerA, &readerB}) {
        for (std::string line = reader->Line(); !line.empty() && line != "reads done"; line = reader->Line())
            EXPECT_EQ("read 80030021", line);
    }
}

TEST(EpochStoreProcesses, AWriterGivesUpOnAReaderThatStaysAndChangesNothing)
{
    CEnvironment env;
    const std::string path = env.File("read.epo");
    {
        CChild maker({"first", path, "1", "1"});
        ASSERT_TRUE(maker.Started());
        EXPECT_EQ(0, maker.Finish());
    }
    const std::string bytes = ReadFile(path);
    CChild reader({"readhold", path});
    ASSERT_TRUE(reader.Started());
    ASSERT_EQ("reading", reader.Line());
    CPtr<IEpochStore> store = NewStore();
    ASSERT_EQ(S_OK, store.As<IEpochStoreFile>(IID_IEpochStoreFile)->put_WriterWait(200));
    EXPECT_EQ(NV_EPOCH_E_BUSY, store->Open(CBstr(path), NV_EPOCH_MODE));
    CPtr<IEpochStore> second = NewStore();
    EXPECT_EQ(S_OK, second->Open(CBstr(path), NV_EPOCH_MODE_READ)) << "readers read beside readers";
    EXPECT_EQ(0, reader.Finish());
    EXPECT_EQ(bytes, ReadFile(path));
    EXPECT_EQ(S_OK, store->Open(CBstr(path), NV_EPOCH_MODE)) << "free once the reader is gone";
}

} // namespace
