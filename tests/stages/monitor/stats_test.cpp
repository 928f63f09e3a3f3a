/*
 * Checks the monitor's figures at three levels: parsers fed with literal proc text, formulas fed
 * with two samples, and MonitorStats reading whole proc trees. A MonitorStats takes a host CPU
 * sample when it is built, measure() updates the figures and snapshot() returns them, so the tests
 * keep to that order. Fixture trees give exact values, a temporary copy lets files change between
 * measurements, and the live test compares /proc with sysinfo().
 */
#include "stages/monitor/stats.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using stages::CpuSample;
using stages::MonitorFigures;
using stages::MonitorStats;

const std::string kFixtures = std::string(ANSP_SOURCE_DIR) + "/tests/stages/monitor/fixtures/proc";
// statm counts pages, so expected sizes in bytes depend on the page size of the machine running
// the test.
const std::uint64_t kPage = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));

// Sets HOST_PROC for the test's duration.
class HostProc {
 public:
  explicit HostProc(const std::string& value) {
    // The old value is copied before setenv(), which may invalidate the pointer getenv() returned.
    // An unset variable leaves old_ empty, so the destructor can tell it from one set to an empty
    // string.
    if (const char* old = std::getenv("HOST_PROC")) old_ = old;
    setenv("HOST_PROC", value.c_str(), 1);
  }
  ~HostProc() {
    if (old_)
      setenv("HOST_PROC", old_->c_str(), 1);
    else
      unsetenv("HOST_PROC");
  }

 private:
  std::optional<std::string> old_;
};

MonitorFigures measureOnce(const std::string& root, int pid) {
  HostProc hostProc(root);
  // The root is passed in here and the host's first CPU sample is taken from it. The last argument
  // is the processor count, fixed so that the result does not depend on the machine.
  MonitorStats stats(stages::procRoot(std::getenv("HOST_PROC")), pid, 4);
  stats.measure();
  return stats.snapshot();
}

TEST(MonitorProcRoot, HostProcReplacesProcWhenSetAndNotEmpty) {
  EXPECT_EQ(stages::procRoot(nullptr), "/proc");
  EXPECT_EQ(stages::procRoot(""), "/proc");
  EXPECT_EQ(stages::procRoot("/host/proc"), "/host/proc");
}

TEST(MonitorStatsFixture, ReadsEveryFigureBelowHostProc) {
  MonitorFigures f = measureOnce(kFixtures + "/full", 4242);
  // The first measurement has no earlier process sample, and the host sample it
  // is compared with (taken at construction) is the same file.
  EXPECT_EQ(f.pidCpu, 0);
  EXPECT_EQ(f.osCpu, 0);
  EXPECT_EQ(f.pidRam, 1200 * kPage);
  // The ull suffix matters: 16000000 * 1024 is over 16 billion and would overflow a 32-bit int.
  EXPECT_EQ(f.osTotalRam, 16000000ull * 1024);
  // 16000000 - 2000000 free - 500000 buffers - (6000000 cached + 300000 reclaimable)
  EXPECT_EQ(f.osRam, 7200000ull * 1024);
  EXPECT_EQ(f.osLoadAvg, 1.25);
  // Own sockets: 2002, 2003 and 2004 (the last two share endpoints and state),
  // 2006 (only in the process's own table) and 3002 in tcp6.
  EXPECT_EQ(f.pidConns, 4);
  // Host: four distinct IPv4 entries (a duplicate, a short line and two
  // undecodable addresses skipped) and two IPv6 ones (one repeated in lower case).
  EXPECT_EQ(f.osConns, 6);
}

TEST(MonitorStatsFixture, SparseHostCountsMissingPartsAsEmpty) {
  // The load can change while the test runs, so it is read before and after the measurement, and
  // the figure must lie between the two readings.
  struct sysinfo before {};
  ASSERT_EQ(sysinfo(&before), 0);
  MonitorFigures f = measureOnce(kFixtures + "/sparse", 7);
  struct sysinfo after {};
  ASSERT_EQ(sysinfo(&after), 0);
  EXPECT_EQ(f.pidRam, 20 * kPage);
  EXPECT_EQ(f.osTotalRam, 1000ull * 1024);
  EXPECT_EQ(f.osRam, 600ull * 1024);
  EXPECT_EQ(f.pidConns, 0);  // no socket among the descriptors
  EXPECT_EQ(f.osConns, 1);   // no tcp6 file: IPv4 alone
  // No loadavg file: the system statistics call's figure.
  double low = std::min(before.loads[0], after.loads[0]) / 65536.0;
  // sysinfo() reports loads as fixed-point numbers scaled by 65536: a raw 81920 is a load of 1.25.
  double high = std::max(before.loads[0], after.loads[0]) / 65536.0;
  EXPECT_GE(f.osLoadAvg, low);
  EXPECT_LE(f.osLoadAvg, high);
}

TEST(MonitorStatsFixture, MissingRootLeavesEveryFigureZeroButLoad) {
  // osLoadAvg is left out of the checks below: without a loadavg file it comes from the running
  // machine and has no fixed value.
  MonitorFigures f = measureOnce(kFixtures + "/does-not-exist", 1);
  EXPECT_EQ(f.pidCpu, 0);
  EXPECT_EQ(f.pidRam, 0u);
  EXPECT_EQ(f.pidConns, 0);
  EXPECT_EQ(f.osCpu, 0);
  EXPECT_EQ(f.osRam, 0u);
  EXPECT_EQ(f.osTotalRam, 0u);
  EXPECT_EQ(f.osConns, 0);
}

// A writable copy of the full fixture, for figures that change between measurements.
class MonitorStatsTemp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running in parallel out of each other's directories.
    root_ = fs::temp_directory_path() /
            ("monitor-proc-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left, since fs::copy fails
    // on files that already exist.
    fs::remove_all(root_);
    // Symbolic links are copied as links. Following them would fail for a target such as
    // socket:[2002], which names no file.
    fs::copy(kFixtures + "/full", root_,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the next measure() reads it.
    std::ofstream(root_ / name, std::ios::trunc) << text;
  }
  fs::path root_;
};

TEST_F(MonitorStatsTemp, HostCpuComparesWithThePreviousSample) {
  // The constructor samples the host CPU from the unchanged file, so the first measure() sees no
  // growth and gives 0.
  MonitorStats stats(root_.string(), 4242, 4);
  stats.measure();
  EXPECT_EQ(stats.snapshot().osCpu, 0);
  // busy 1485 -> 1785 (+300), idle 8000 -> 8100: 300 of 400 ticks busy.
  write("stat", "cpu  1200 50 400 8100 100 10 20 5 7 3\n");
  stats.measure();
  // Busy is the sum of the first eight columns without the fourth: 1200 + 50 + 400 + 100 + 10 + 20
  // + 5 = 1785. The fifth, I/O wait, therefore counts as busy.
  EXPECT_DOUBLE_EQ(stats.snapshot().osCpu, 75);
  // Busy did not grow (guest columns do not count).
  write("stat", "cpu  1200 50 400 8200 100 10 20 5 99 99\n");
  stats.measure();
  // Busy is still 1785 while idle grew by 100. Had the guest columns been added, their jump to 99
  // would show up as load here.
  EXPECT_EQ(stats.snapshot().osCpu, 0);
}

TEST_F(MonitorStatsTemp, FailingFigureKeepsItsPreviousValue) {
  MonitorStats stats(root_.string(), 4242, 4);
  stats.measure();
  MonitorFigures first = stats.snapshot();
  // Each source fails in its own way: unreadable text, an empty file, a wrong first line and a
  // missing file.
  write("meminfo", "garbage\n");
  write("4242/statm", "");
  write("stat", "intr 1 2 3\n");
  // A missing tcp table fails the whole count and the old value stays, whereas a missing tcp6
  // table just counts as empty, as the sparse fixture shows.
  fs::remove(root_ / "net" / "tcp");
  fs::remove(root_ / "4242" / "net" / "tcp");
  stats.measure();
  MonitorFigures second = stats.snapshot();
  EXPECT_EQ(second.osRam, first.osRam);
  EXPECT_EQ(second.osTotalRam, first.osTotalRam);
  EXPECT_EQ(second.pidRam, first.pidRam);
  EXPECT_EQ(second.osCpu, first.osCpu);
  EXPECT_EQ(second.pidConns, first.pidConns);
  EXPECT_EQ(second.osConns, first.osConns);
}

TEST(MonitorParsers, ProcessCpuTicksFromFields14_15And42) {
  struct Case {
    const char* name;
    std::string stat;
    std::optional<std::uint64_t> ticks;
  };
  std::string tail41;  // fields 16 to 41
  // Fillers run from 1016 to 1041, so a parser that reads a neighbouring column gets a sum far
  // from the expected one.
  for (int n = 16; n <= 41; ++n) tail41 += " " + std::to_string(1000 + n);
  std::string head = " S 4 5 6 7 8 9 10 11 12 1013 150 50";  // fields 3 to 15
  // Ticks are fields 14 + 15 + 42: 150 + 50 + 25 = 225. Field 42 is optional and counts as 0 when
  // absent or unreadable, giving 200, but without a valid 14 and 15 there is no result. The
  // command name may itself contain blanks and parentheses, so fields can be counted only from the
  // last closing parenthesis.
  const Case cases[] = {
      {"plain", "1 (init)" + head + tail41 + " 25 43 44\n", 225},
      {"blanks and parenthesis in the name", "1 (my app) x)" + head + tail41 + " 25 43\n", 225},
      {"name of blanks only", "1 (  )" + head + tail41 + " 25\n", 225},
      {"field 42 missing", "1 (old)" + head + tail41 + "\n", 200},
      {"field 42 unreadable", "1 (old)" + head + tail41 + " x 43\n", 200},
      {"field 15 missing", "1 (short) S 4 5 6 7 8 9 10 11 12 1013 150\n", std::nullopt},
      {"field 14 not a number", "1 (bad) S 4 5 6 7 8 9 10 11 12 1013 -1 50" + tail41, std::nullopt},
      {"no command name", "1 init S 4 5 6 7 8 9 10 11 12 1013 150 50", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(stages::parseProcessCpuTicks(c.stat), c.ticks) << c.name;
}

TEST(MonitorParsers, SystemCpuSampleFromTheFirstLine) {
  struct Case {
    const char* name;
    std::string stat;
    // Both are set or both are empty; the loop relies on this when it checks only busy before
    // reading the two.
    std::optional<std::uint64_t> busy, total;
  };
  // The first case adds 1 + 2 + 3 + 4 + 5 + 6 + 7 = 28 busy ticks, and idle 100 makes the total
  // 128. Guest time is left out because the kernel already includes it in the user and nice
  // columns. Four columns are the minimum, as idle is the fourth.
  const Case cases[] = {
      {"ten columns, guests ignored", "cpu  1 2 3 100 4 5 6 7 1000 1000\ncpu0 9 9 9 9\n", 28, 128},
      {"four columns", "cpu 1 2 3 100\n", 6, 106},
      {"not the cpu line first", "cpu0 1 2 3 100\ncpu 1 2 3 100\n", std::nullopt, std::nullopt},
      {"too few columns", "cpu 1 2 3\n", std::nullopt, std::nullopt},
      {"not a number", "cpu 1 2 x 100\n", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto sample = stages::parseSystemCpuSample(c.stat);
    ASSERT_EQ(sample.has_value(), c.busy.has_value()) << c.name;
    if (sample) {
      EXPECT_EQ(sample->busy, *c.busy) << c.name;
      EXPECT_EQ(sample->total, *c.total) << c.name;
    }
  }
}

TEST(MonitorParsers, MeminfoUsedAndTotal) {
  auto m = stages::parseMeminfo(
      "MemTotal: 100 kB\nMemFree: 10 kB\nBuffers: 5 kB\nCached: 20 kB\nSReclaimable: 3 "
      "kB\nSUnreclaim: 7 kB\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total, 100u * 1024);
  // 100 - 10 free - 5 buffers - (20 cached + 3 reclaimable) = 62; SUnreclaim is not subtracted.
  EXPECT_EQ(m->used, 62u * 1024);
  EXPECT_FALSE(stages::parseMeminfo("MemFree: 10 kB\n"));
  // Absent Buffers and SReclaimable lines count as 0. 10 - 8 - 8 would be negative and wrap around
  // as an unsigned number, so used is held at 0.
  auto odd = stages::parseMeminfo("MemTotal: 10 kB\nMemFree: 8 kB\nCached: 8 kB\n");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->used, 0u);
}

TEST(MonitorParsers, LoadavgStatmAndSocketLinks) {
  EXPECT_EQ(stages::parseLoadavg("0.52 0.58 0.59 1/467 12345\n"), 0.52);
  EXPECT_EQ(stages::parseLoadavg(""), std::nullopt);
  EXPECT_EQ(stages::parseLoadavg("high 1 1\n"), std::nullopt);
  // nan and inf are valid floating-point text and 1e400 is beyond the range of double, so a
  // successful conversion alone does not make a usable load.
  for (const char* notFinite : {"nan 1 1\n", "inf 1 1\n", "-infinity 1 1\n", "1e400 1 1\n"}) {
    EXPECT_EQ(stages::parseLoadavg(notFinite), std::nullopt) << notFinite;
  }
  // The resident size is the second column; the first is the total program size.
  EXPECT_EQ(stages::parseStatmResidentPages("5000 1200 300 10 0 800 0\n"), 1200u);
  EXPECT_EQ(stages::parseStatmResidentPages("5000\n"), std::nullopt);
  EXPECT_EQ(stages::parseSocketInode("socket:[12345]"), 12345u);
  EXPECT_EQ(stages::parseSocketInode("pipe:[12345]"), std::nullopt);
  EXPECT_EQ(stages::parseSocketInode("socket:[]"), std::nullopt);
  EXPECT_EQ(stages::parseSocketInode("/dev/null"), std::nullopt);
}

TEST(MonitorParsers, TcpEntriesDistinctAndFilteredByInode) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 0100007F:0050 00000000:0000 0A 0:0 0:0 0 0 0 11 1\n"
      "   1: 0100007F:0050 0100007F:9000 01 0:0 0:0 0 0 0 12 1\n"
      "   2: 0100007f:0050 0100007F:9000 01 0:0 0:0 0 0 0 13 1\n"     // same as 1
      "   3: 0100007F:0050 0100007F:9000 08 0:0 0:0 0 0 0 14 1\n"     // other state
      "   4: 0100007F:0050 0100007F:9000 01 0:0 0:0 0 0 0\n"          // nine columns
      "   5: 0100007F:0G50 0100007F:9000 01 0:0 0:0 0 0 0 15 1\n"     // bad port
      "   6: 0100007F00:0050 0100007F:9000 01 0:0 0:0 0 0 0 16 1\n";  // bad address
  stages::TcpEntrySet all;
  stages::collectTcpEntries(table, nullptr, all);
  EXPECT_EQ(all.size(), 3u);
  const stages::SortedInodes mine = {12, 13, 15, 99};
  stages::TcpEntrySet own;
  stages::collectTcpEntries(table, &mine, own);
  // Inodes 12 and 13 belong to the same entry, 15 sits on the line with the bad port and 99 is not
  // in the table.
  EXPECT_EQ(own.size(), 1u);
  stages::TcpEntrySet headingOnly;
  stages::collectTcpEntries("  sl  local_address rem_address   st\n", nullptr, headingOnly);
  EXPECT_TRUE(headingOnly.empty());
}

TEST(MonitorFormulas, ProcessCpuTwoSamples) {
  struct Case {
    std::uint64_t previous, current;
    double elapsed;
    unsigned processors;
    double percent;
  };
  // The samples are in clock ticks, 100 to the second: 1000 to 1300 is 3 s of CPU time. Dividing
  // by the elapsed time and the processor count gives 3 / 3 / 4 = 25 % on four processors. Zero
  // elapsed time gives 0 instead of a division by zero.
  const Case cases[] = {
      {1000, 1300, 3.0, 1, 100},  // 3 s of CPU in 3 s on one processor
      {1000, 1300, 3.0, 4, 25},  {1000, 1150, 3.0, 2, 25},
      {1000, 1000, 3.0, 2, 0},   {1000, 1300, 0.0, 2, 0},  // no elapsed time
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(stages::processCpuPercent(c.previous, c.current, c.elapsed, c.processors),
                     c.percent)
        << c.previous << " -> " << c.current << " in " << c.elapsed << " s on " << c.processors;
  }
}

TEST(MonitorFormulas, SystemCpuTwoSamples) {
  struct Case {
    CpuSample previous, current;
    double percent;
  };
  // Samples are {busy, total}. The first case is 50 busy of 100 ticks, and the last would be 300
  // of 100 without the upper limit. When neither value grows the result is 0, as the fixture
  // test's first measurement shows, so the check on busy has to come before the one on total.
  const Case cases[] = {
      {{100, 1000}, {150, 1100}, 50},  {{100, 1000}, {100, 1100}, 0},  // busy did not grow
      {{100, 1000}, {90, 1100}, 0},                                    // counters went back
      {{100, 1000}, {150, 1000}, 100},                                 // total did not grow
      {{100, 1000}, {400, 1100}, 100},                                 // held at 100
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(stages::systemCpuPercent(c.previous, c.current), c.percent);
}

// Against the real proc file system: this process with a listener and one
// connection to it, compared with what the kernel reports elsewhere.
TEST(MonitorStatsLive, ThisProcessAndHost) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  // bind() was given port zero, so the port the kernel chose has to be read back before
  // connecting.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  MonitorStats stats("/proc", getpid(), stages::availableProcessors());
  // All three sockets must still be open at this point to be counted, which is why they are closed
  // only at the end.
  stats.measure();
  MonitorFigures f = stats.snapshot();
  struct sysinfo info {};
  ASSERT_EQ(sysinfo(&info), 0);
  // Listener, client end and accepted end.
  EXPECT_GE(f.pidConns, 3);
  EXPECT_GE(f.osConns, f.pidConns);
  EXPECT_GT(f.pidRam, 0u);
  EXPECT_LT(f.pidRam, f.osTotalRam);
  // Compared in whole MiB. totalram is in units of mem_unit bytes and is widened to 64 bits before
  // the multiplication.
  EXPECT_EQ(f.osTotalRam / 1024 / 1024, std::uint64_t{info.totalram} * info.mem_unit / 1024 / 1024);
  EXPECT_GT(f.osRam, 0u);
  EXPECT_LE(f.osRam, f.osTotalRam);
  close(accepted);
  close(client);
  close(listener);
}

}  // namespace
