// The thread ceiling from the process's limits, the budget under it, and the
// error value of a thread that cannot start.
#include "http/thread_budget.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "http/threads.h"

namespace {

using http::kUnlimited;
using http::ThreadLimits;

struct CeilingRow {
  const char* name;
  ThreadLimits limits;
  int ceiling;
};

TEST(ThreadCeiling, FollowsTheCpusAndTheTightestLimit) {
  // The processor part is 32 per cpu plus 256, so 15 cpus give 736. A limit leaves out a quarter,
  // but at least 4: 200 becomes 150, while 10 becomes 6 since its quarter would be only 2. The
  // smallest result wins, and it never falls below 1: a limit of 3 less 4 would be negative. With
  // 2 cpus the limit of 100000 leaves 75000, far above 320, and so has no effect.
  const CeilingRow rows[] = {
      {"no limits, 1 cpu", {kUnlimited, kUnlimited, 1}, 32 + 256},
      {"no limits, 15 cpus", {kUnlimited, kUnlimited, 15}, 15 * 32 + 256},
      {"no cpu count counts as one", {kUnlimited, kUnlimited, 0}, 32 + 256},
      {"many cpus stop at the maximum", {kUnlimited, kUnlimited, 4096}, http::kMaxThreads},
      {"nproc: a quarter left to others", {200, kUnlimited, 15}, 150},
      {"pids.max: a quarter left to others", {kUnlimited, 100, 15}, 75},
      {"the tighter of the two", {100, 60, 15}, 45},
      {"small limits leave at least 4", {10, kUnlimited, 15}, 6},
      {"a limit above the cpu part changes nothing", {100000, 100000, 2}, 2 * 32 + 256},
      {"a limit too small for any thread still gives one", {3, kUnlimited, 4}, 1},
      {"zero", {kUnlimited, 0, 4}, 1},
  };
  for (const CeilingRow& row : rows) {
    EXPECT_EQ(http::threadCeiling(row.limits), row.ceiling) << row.name;
  }
}

TEST(ThreadCeiling, ReadsTheCgroupPathAndPidsMax) {
  // Only the line starting with "0::" counts, wherever it stands, and the line break is cut off.
  // Without such a line the path is empty.
  EXPECT_EQ(http::cgroupPath("0::/system.slice/ansp.service\n"), "/system.slice/ansp.service");
  EXPECT_EQ(http::cgroupPath("12:pids:/a\n1:name=systemd:/b\n0::/c\n"), "/c");
  EXPECT_EQ(http::cgroupPath("12:pids:/a\n"), "");
  EXPECT_EQ(http::cgroupPath(""), "");
  EXPECT_EQ(http::parsePidsMax("max\n"), kUnlimited);
  EXPECT_EQ(http::parsePidsMax("512\n"), 512);
  EXPECT_EQ(http::parsePidsMax(""), kUnlimited);
  // Text that is not a number through to its end means no limit, and is not read as 12.
  EXPECT_EQ(http::parsePidsMax("12x"), kUnlimited);
}

TEST(ThreadCeiling, TheProcessLimitsAreRead) {
  rlimit nproc{};
  ASSERT_EQ(getrlimit(RLIMIT_NPROC, &nproc), 0);
  ThreadLimits limits = http::readThreadLimits();
  EXPECT_GE(limits.cpus, 1);
  // The soft limit is the one compared. Infinity has its own value in ThreadLimits and must not be
  // passed through as a number.
  if (nproc.rlim_cur == RLIM_INFINITY) {
    EXPECT_EQ(limits.processes, kUnlimited);
  } else {
    EXPECT_EQ(limits.processes, static_cast<long>(nproc.rlim_cur));
  }
  EXPECT_EQ(http::ThreadBudget::process().ceiling(), http::threadCeiling(limits));
}

TEST(ThreadBudget, ThreadsStopAtTheCeilingAndBlockingLeavesRoomForReplacements) {
  // The ceiling is 4 and one thread is counted from the start, so two more starts give 3 live
  // threads.
  http::ThreadBudget budget(4, 1);
  EXPECT_TRUE(budget.startThread());
  EXPECT_TRUE(budget.startThread());
  EXPECT_EQ(budget.live(), 3);
  {
    // Three live threads and this slot make 4, which is the ceiling, so the second slot has to
    // come back empty.
    http::BlockingSlot slot(budget);
    EXPECT_TRUE(slot);
    EXPECT_EQ(budget.blocking(), 1);
    // Live threads and held slots together reach the ceiling: no second slot.
    http::BlockingSlot second(budget);
    EXPECT_FALSE(second);
    // The replacement worker for the blocked one still fits.
    EXPECT_TRUE(budget.startThread());
    // Starting a thread looks at the live count alone: the replacement took it from 3 to 4 despite
    // the held slot, and only now is it full.
    EXPECT_FALSE(budget.startThread());
    budget.endThread();
  }
  // The slot gives its place back at the end of the scope. The empty one must not give back
  // anything, or the count would miss 0.
  EXPECT_EQ(budget.blocking(), 0);
  EXPECT_TRUE(budget.startThread());
  EXPECT_FALSE(budget.startThread());
  budget.endThread();
  budget.endThread();
  budget.endThread();
  EXPECT_EQ(budget.live(), 1);
}

TEST(ThreadBudget, AThreadAtTheCeilingIsAnErrorNotAnException) {
  // One thread counted under a ceiling of 1 leaves no room from the outset.
  http::ThreadBudget full(1, 1);
  bool ran = false;
  http::Error failed = http::spawnDetached("refused", [&ran] { ran = true; }, full);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.text(), "cannot start thread refused: the thread ceiling of 1 is reached");
  std::thread joinable;
  EXPECT_TRUE(http::spawnJoinable("refused", [&ran] { ran = true; }, joinable, full));
  // The thread object must stay empty after a failure, as destroying a joinable one ends the
  // program.
  EXPECT_FALSE(joinable.joinable());
  EXPECT_FALSE(ran);
  EXPECT_EQ(full.live(), 1);
}

// In a child that the kernel refuses threads (an unprivileged user at its
// process limit): the system's EAGAIN comes back as the error's text.
TEST(ThreadBudget, AThreadTheSystemRefusesIsAnErrorNotAnException) {
  // The child alone gives up its user and its limit, so the test process keeps both. It reports
  // through exit codes, because a failed assertion in the child would not reach the parent.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Root is exempt from the process limit, so the child has to become another user. The group
    // goes first: after setuid it would lack the right to change it.
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(3);
    // The budget has plenty of room, so the refusal can only come from the system. The room taken
    // for the attempt must be returned, which leaves 1 live thread.
    http::ThreadBudget roomy(100, 1);
    std::thread t;
    http::Error failed = http::spawnJoinable("refused", [] {}, t, roomy);
    if (!failed) {
      t.join();
      _exit(4);
    }
    bool expected = failed.text() == "cannot start thread refused: Resource temporarily unavailable" &&
                    !t.joinable() && roomy.live() == 1;
    _exit(expected ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
