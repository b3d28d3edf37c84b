// The cohort job array on a real single-node Slurm: munged, slurmctld and
// slurmd started in the test's folder (own key, socket, ports, state, spool,
// pid and log files), tools/cohort-array.sh run with sbatch --array --wait
// over a small cohort, its parts merged, and the merged table compared with
// the table of one run on one machine. Skipped without root or without the
// slurm-wlm and munge packages. The daemons are stopped by their pid files
// on every way out.
#include "EdfNight.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The exit code of a shell command line.
int Sh(const std::string &command)
{
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// Stops the daemons whose pid files are listed.
struct CDaemons {
    std::vector<std::string> pidFiles;
    ~CDaemons()
    {
        // All at once: each takes a second or two to save its state.
        std::vector<pid_t> pids;
        for (auto it = pidFiles.rbegin(); it != pidFiles.rend(); ++it) {
            const pid_t pid = static_cast<pid_t>(std::atol(ReadFile(*it).c_str()));
            if (pid > 1 && kill(pid, SIGTERM) == 0)
                pids.push_back(pid);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (pid_t pid : pids) {
            while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (kill(pid, 0) == 0)
                kill(pid, SIGKILL);
        }
    }
};

TEST(SlurmArray, TheMergedTableIsTheOneOfOneMachine)
{
    for (const char *tool : {"/usr/sbin/munged", "/usr/sbin/mungekey", "/usr/sbin/slurmctld", "/usr/sbin/slurmd",
                             "/usr/bin/sbatch"})
        if (access(tool, X_OK) != 0)
            GTEST_SKIP() << tool << " is not installed (packages slurm-wlm and munge)";
    if (geteuid() != 0)
        GTEST_SKIP() << "starting munged and the Slurm daemons needs root";

    char tmpl[] = "/tmp/nvstudy-slurm-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string d = tmpl;
    struct CFolder {
        std::string path;
        ~CFolder() { fs::remove_all(path); }
    } folder{d};
    // Declared after the folder: the daemons stop before it goes.
    CDaemons daemons;

    // The cohort: three EDFs, a study and a recording that is missing.
    fs::create_directories(d + "/cohort/edf");
    for (int i = 1; i <= 3; ++i)
        WriteFile(d + "/cohort/edf/n" + std::to_string(i) + ".edf", EdfNight(600 + 300 * i, i, 0));
    ASSERT_EQ(Sh(std::string("'") + NVSTUDY_EXE + "' make '" + d + "/cohort/s4' --hours 0.5 --rate 1 >/dev/null"),
              0);
    WriteFile(d + "/cohort/nights.tsv", "id\trecording\n"
                                        "n1\tedf/n1.edf\nn2\tedf/n2.edf\nn3\tedf/n3.edf\n"
                                        "s4\ts4\nn5\tedf/gone.edf\n");
    fs::create_directories(d + "/one");
    fs::create_directories(d + "/cluster");
    const std::string tool = std::string("'") + NVSTUDY_EXE + "'";
    ASSERT_EQ(Sh(tool + " analyze --quiet -j 2 --list '" + d + "/cohort/nights.tsv' --out '" + d +
                 "/one' --figures '" + d + "/one.csv' 2>/dev/null"),
              1); // the missing recording

    // munged with its own key, socket, pid, log and seed files.
    ASSERT_EQ(Sh("/usr/sbin/mungekey -c -k '" + d + "/munge.key'"), 0);
    daemons.pidFiles.push_back(d + "/munged.pid");
    ASSERT_EQ(Sh("/usr/sbin/munged -f --key-file='" + d + "/munge.key' --socket='" + d + "/munge.sock' --pid-file='" +
                 d + "/munged.pid' --log-file='" + d + "/munged.log' --seed-file='" + d + "/munged.seed'"),
              0)
        << ReadFile(d + "/munged.log");

    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const std::string node = std::string(host).substr(0, std::string(host).find('.'));
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    fs::create_directories(d + "/state");
    fs::create_directories(d + "/spool");
    WriteFile(d + "/slurm.conf",
              "ClusterName=nvtest\nSlurmctldHost=" + node + "\nSlurmctldPort=" + std::to_string(FreePort()) +
                  "\nSlurmdPort=" + std::to_string(FreePort()) + "\nAuthType=auth/munge\nAuthInfo=socket=" + d +
                  "/munge.sock\nCredType=cred/munge\nSlurmUser=root\nSlurmdUser=root\n"
                  "StateSaveLocation=" + d + "/state\nSlurmdSpoolDir=" + d + "/spool\n"
                  "SlurmctldPidFile=" + d + "/slurmctld.pid\nSlurmdPidFile=" + d + "/slurmd.pid\n"
                  "SlurmctldLogFile=" + d + "/slurmctld.log\nSlurmdLogFile=" + d + "/slurmd.log\n"
                  "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\nJobAcctGatherType=jobacct_gather/none\n"
                  "AccountingStorageType=accounting_storage/none\nJobCompType=jobcomp/none\n"
                  "SchedulerType=sched/builtin\nSelectType=select/cons_tres\nSelectTypeParameters=CR_Core\n"
                  "SchedulerParameters=batch_sched_delay=0,sched_min_interval=0\nMpiDefault=none\nReturnToService=2\n"
                  "NodeName=" + node + " CPUs=" + std::to_string(cpus) + " State=UNKNOWN\n"
                  "PartitionName=nvtest Nodes=" + node + " Default=YES MaxTime=INFINITE State=UP\n");
    setenv("SLURM_CONF", (d + "/slurm.conf").c_str(), 1);
    daemons.pidFiles.push_back(d + "/slurmctld.pid");
    ASSERT_EQ(Sh("/usr/sbin/slurmctld -f '" + d + "/slurm.conf'"), 0) << ReadFile(d + "/slurmctld.log");
    daemons.pidFiles.push_back(d + "/slurmd.pid");
    ASSERT_EQ(Sh("/usr/sbin/slurmd -f '" + d + "/slurm.conf'"), 0) << ReadFile(d + "/slurmd.log");

    // The node up and the scheduler past its first pass before the array:
    // sbatch --wait looks after 2 s, then only after 10.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Sh("/usr/bin/sinfo -h -o %T 2>/dev/null | grep -qx idle") != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(Sh("/usr/bin/sbatch --quiet -o /dev/null --wrap true"), 0) << ReadFile(d + "/slurmctld.log");
    while (Sh("[ -z \"$(/usr/bin/squeue -h 2>/dev/null)\" ]") != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // Three tasks over five nights, then the merge.
    setenv("NVSTUDY", NVSTUDY_EXE, 1);
    const int submitted = Sh("/usr/bin/sbatch --quiet --wait --array=1-3 -o '" + d + "/task-%a.out' '" +
                             COHORT_ARRAY_SCRIPT + "' '" + d + "/cohort/nights.tsv' '" + d + "/parts' --out '" + d +
                             "/cluster'");
    unsetenv("NVSTUDY");
    ASSERT_EQ(submitted, 0) << ReadFile(d + "/task-1.out") << ReadFile(d + "/task-2.out") << ReadFile(d + "/task-3.out")
                            << ReadFile(d + "/slurmctld.log");
    for (int k = 1; k <= 3; ++k)
        EXPECT_TRUE(fs::exists(d + "/parts/part-" + std::to_string(k) + "-of-3.csv")) << k;
    EXPECT_EQ(Sh(std::string("'") + COHORT_ARRAY_SCRIPT + "' merge '" + d + "/parts' '" + d + "/cluster.csv' > '" + d +
                 "/merge.out'"),
              1); // one night failed
    EXPECT_EQ(ReadFile(d + "/merge.out"), d + "/cluster.csv: 5 nights from 3 parts, 1 failed\n");

    // The same table, but for the folder the studies went to.
    std::string merged = ReadFile(d + "/cluster.csv");
    for (size_t at; (at = merged.find(d + "/cluster/")) != std::string::npos;)
        merged.replace(at, d.size() + 9, d + "/one/");
    const std::string one = ReadFile(d + "/one.csv");
    EXPECT_EQ(merged, one);
    EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 6);
}

} // namespace
