/*
 * Tests write watching on guest memory: a range is armed, something writes to it, and a query must
 * then report the write. Arming makes the pages read-only, so the first store faults and the
 * SIGSEGV handler has to mark the range, reopen it and let the store run again. The fixture gives
 * each test its own arena and releases the watched ranges afterwards. Faults that should end a
 * process run in forked children, whose handlers send records through a pipe, and the parent
 * judges those records together with the way the child ended.
 */
#include "runtime/write_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/arena.h"
#include "tests/runtime/child_probe.h"

namespace kavrin {
namespace {

using test::signal_of_child;
using test::write_byte;

// Read at run time because hosts differ; some use pages larger than 4 KiB. Offsets and lengths
// below are built from it, since protection can only change by whole pages.
const uint64_t kPage = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
constexpr uint32_t kRegion = 0x20000000;  // committed writable, 80 host pages
constexpr uint32_t kReadOnly = 0x30000000;  // committed read-only, one host page
// make_arena does not commit this address, so an access to it must fault as a foreign fault.
constexpr uint32_t kUncommitted = 0x40000000;

// Guest address of page n of the region. With 4 KiB pages, page_at(2) is 0x20002000. Pages 0 to 79
// are committed, and page_at(80) is the first address past them.
uint32_t page_at(uint64_t n) { return kRegion + static_cast<uint32_t>(n * kPage); }

// What generated code does for a guest store: a plain store through the memory base.
[[gnu::noinline]] void guest_store_u32(uint8_t* memory_base, uint32_t address, uint32_t value) {
  *reinterpret_cast<volatile uint32_t*>(memory_base + address) = value;
}

// A failed read yields a marker that no test here stores, so the comparison in the test fails with
// a recognisable value.
uint32_t load_u32(const GuestArena& arena, uint32_t address) {
  auto value = arena_read_u32(arena, address);
  return value.ok() ? *value : 0xDEADDEAD;
}

GuestArena make_arena() {
  auto made = arena_new();
  EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message());
  GuestArena arena = std::move(made).value();
  EXPECT_TRUE(arena_protect(arena, kRegion, 80 * kPage, true).ok());
  // Committed but not writable, which gives the fault tests a page that is mapped and still
  // refuses a store.
  EXPECT_TRUE(arena_protect(arena, kReadOnly, kPage, false).ok());
  return arena;
}

class WriteWatchTest : public ::testing::Test {
 protected:
  // Ranges are registered by host address with no reference to an arena, so one left behind would
  // keep its slot into the next test. gtest calls TearDown before the members are destroyed, so
  // the arena is still there.
  void TearDown() override {
    for (auto [address, length] : watched_) unwatch_writes(arena_, address, length);
  }

  bool watch(uint32_t address, uint64_t length) {
    // Recorded before the outcome is known, so refused and repeated ranges are unwatched again
    // too; unwatching something that is not watched has no effect.
    watched_.emplace_back(address, length);
    return watch_writes(arena_, address, length);
  }

  GuestArena arena_ = make_arena();
  std::vector<std::pair<uint32_t, uint64_t>> watched_;
};

TEST_F(WriteWatchTest, EveryKindOfWriteMarksTheRange) {
  struct Writer {
    const char* name;
    // A plain function pointer is enough because the writers capture nothing; what they need
    // arrives as arguments.
    void (*write)(GuestArena& arena, uint32_t start, uint64_t length);
  };
  const Writer writers[] = {
      {"host store", [](GuestArena& a, uint32_t s, uint64_t) { a.host(s)[5] = 0x11; }},
      {"checked host write",
       [](GuestArena& a, uint32_t s, uint64_t n) {
         // Zeroes the last 64 bytes, so the write falls in the second page of the range and must
         // still mark the range as a whole.
         ASSERT_TRUE(arena_zero(a, s + static_cast<uint32_t>(n) - 64, 64).ok());
       }},
      {"compiled guest store at the last word",
       [](GuestArena& a, uint32_t s, uint64_t n) {
         guest_store_u32(a.base, s + static_cast<uint32_t>(n) - 4, 0xC0DEC0DE);
       }},
      {"block copy into the range",
       [](GuestArena& a, uint32_t s, uint64_t n) {
         // Starts 16 bytes into the range and fills the rest of it, so a single copy crosses from
         // one protected page to the next.
         ASSERT_TRUE(arena_move(a, s + 16, page_at(70), n - 16).ok());
       }},
      {"block copy from the page below across the start",
       [](GuestArena& a, uint32_t s, uint64_t) {
         // Eight of the 16 bytes land below the range and eight inside it. The copy begins on a
         // writable page and meets the protection halfway.
         ASSERT_TRUE(arena_move(a, s - 8, page_at(70), 16).ok());
       }},
      {"another thread",
       [](GuestArena& a, uint32_t s, uint64_t) {
         std::thread([&] { guest_store_u32(a.base, s + 8, 7); }).join();
       }},
      {"several threads at once",
       [](GuestArena& a, uint32_t s, uint64_t n) {
         // The threads spin on this flag so that their first stores come close together, while the
         // range is still protected. Several may then fault on it before the first fault has been
         // dealt with.
         std::atomic<bool> go{false};
         std::vector<std::thread> threads;
         for (uint32_t i = 0; i < 4; ++i) {
           threads.emplace_back([&, i] {
             while (!go.load()) {
             }
             // The offsets are quarters of the range. With 4 KiB pages they are 0, 2048, 4096 and
             // 6144, so two threads meet on each page.
             guest_store_u32(a.base, s + static_cast<uint32_t>(n / 4 * i), 0x100 + i);
           });
         }
         go = true;
         for (auto& t : threads) t.join();
         // Marking the range is not enough: none of the competing stores may be lost while the
         // handler reopens the pages.
         for (uint32_t i = 0; i < 4; ++i) {
           EXPECT_EQ(load_u32(a, s + static_cast<uint32_t>(n / 4 * i)), 0x100 + i);
         }
       }},
  };
  std::memset(arena_.host(page_at(70)), 0xAB, kPage);
  uint32_t start = page_at(2);
  uint64_t length = 2 * kPage;
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    // Must come before arming, or the clearing itself would count as the write. From the second
    // round on, the range is still registered but writable, because the previous writer has
    // already triggered it.
    std::memset(arena_.host(start), 0, length);
    ASSERT_TRUE(watch(start, length));
    EXPECT_EQ(is_written(arena_, start, length), std::optional<bool>(false));
    (void)load_u32(arena_, start + 12);  // reading is not writing
    EXPECT_EQ(is_written(arena_, start, length), std::optional<bool>(false));
    w.write(arena_, start, length);
    EXPECT_EQ(is_written(arena_, start, length), std::optional<bool>(true));
    // The range is writable again: further writes land without another fault.
    guest_store_u32(arena_.base, start, 0x600D);
    EXPECT_EQ(load_u32(arena_, start), 0x600Du);
  }
}

TEST_F(WriteWatchTest, WrittenDataLandsWhereItWasWritten) {
  uint32_t start = page_at(4);
  ASSERT_TRUE(watch(start, kPage));
  guest_store_u32(arena_.base, start + 100, 0x12345678);
  // Copies within a page that the first store has reopened, so this checks an ordinary access
  // after the fault as well as the store that faulted.
  ASSERT_TRUE(arena_move(arena_, start + 200, start + 100, 4).ok());
  EXPECT_EQ(load_u32(arena_, start + 100), 0x12345678u);
  EXPECT_EQ(load_u32(arena_, start + 200), 0x12345678u);
}

TEST_F(WriteWatchTest, RearmingClearsTheFlagUntilTheNextWrite) {
  uint32_t start = page_at(1);
  ASSERT_TRUE(watch(start, kPage));
  guest_store_u32(arena_.base, start, 1);
  ASSERT_EQ(is_written(arena_, start, kPage), std::optional<bool>(true));
  // Arming the same range again clears its flag and protects the page once more, with no unwatch
  // in between.
  ASSERT_TRUE(watch(start, kPage));
  EXPECT_EQ(is_written(arena_, start, kPage), std::optional<bool>(false));
  EXPECT_EQ(is_written(arena_, start, kPage), std::optional<bool>(false));  // the query clears nothing
  guest_store_u32(arena_.base, start + 4, 2);
  EXPECT_EQ(is_written(arena_, start, kPage), std::optional<bool>(true));
  EXPECT_EQ(is_written(arena_, start, kPage), std::optional<bool>(true));
}

TEST_F(WriteWatchTest, UnwatchingRestoresAccessOnlyForTheExactRange) {
  uint32_t start = page_at(6);
  ASSERT_TRUE(watch(start, 2 * kPage));

  // Neither call names the watched range exactly: the first has its start but half its length, the
  // second covers only its second page. Both must leave it armed.
  unwatch_writes(arena_, start, kPage);  // a different length: still watched
  unwatch_writes(arena_, start + static_cast<uint32_t>(kPage), kPage);
  EXPECT_EQ(is_written(arena_, start, 2 * kPage), std::optional<bool>(false));

  unwatch_writes(arena_, start, 2 * kPage);
  // An empty optional means that the range is not watched, which differs from false, meaning
  // watched and not yet written.
  EXPECT_EQ(is_written(arena_, start, 2 * kPage), std::nullopt);
  // Writable again, without the handler: a fault here would now reach the default action.
  EXPECT_EQ(signal_of_child([&] {
              // Touches the first and the last byte, so both pages must have been reopened.
              write_byte(arena_.host(start));
              write_byte(arena_.host(start + static_cast<uint32_t>(2 * kPage) - 1));
            }),
            0);
  guest_store_u32(arena_.base, start, 9);
  EXPECT_EQ(is_written(arena_, start, 2 * kPage), std::nullopt);
}

TEST_F(WriteWatchTest, RefusesRangesItCannotWatchExactly) {
  // The host cases call the registration directly with 64-bit addresses, which allows addresses
  // that no guest range could produce.
  uint64_t host = reinterpret_cast<uint64_t>(arena_.host(page_at(8)));
  struct Case {
    const char* name;
    uint64_t address;
    uint64_t length;
  };
  const Case host_cases[] = {
      {"address off a page boundary", host + 1, kPage},
      {"address at a 4 KiB step of a larger page", host + 4096, kPage},
      {"length short of a page", host, kPage - 1},
      {"length past a page", host, kPage + 1},
      {"empty", host, 0},
      {"address zero", 0, kPage},
      {"wrapping past the end", ~uint64_t{0} - kPage + 1, 2 * kPage},
  };
  // The wrapping case starts at 2^64 - kPage, which is page-aligned, and its two pages would end
  // at address kPage. Alignment checks alone would accept it, so the overflow has to be noticed
  // separately.
  for (const Case& c : host_cases) {
    SCOPED_TRACE(c.name);
    // With 4 KiB pages this address is simply the next page and would be accepted, so the case
    // means something only on hosts with larger pages.
    if (c.address == host + 4096 && kPage == 4096) continue;  // aligned on 4 KiB hosts
    EXPECT_FALSE(write_watch_register(c.address, c.length));
    EXPECT_EQ(write_watch_query(c.address, c.length), std::nullopt);
  }
  // The partly committed case begins at page 79, the last committed one, and runs into page 80,
  // which is not. One bad page must refuse the range as a whole.
  const Case guest_cases[] = {
      {"uncommitted", kUncommitted, kPage},
      {"partly committed", page_at(79), 2 * kPage},
      {"null guard", 0, kPage},
      {"empty", page_at(8), 0},
  };
  for (const Case& c : guest_cases) {
    SCOPED_TRACE(c.name);
    uint32_t address = static_cast<uint32_t>(c.address);
    EXPECT_FALSE(watch(address, c.length));
    EXPECT_EQ(is_written(arena_, address, c.length), std::nullopt);
    unwatch_writes(arena_, address, c.length);  // nothing to do, nothing breaks
  }
  // Nothing changed: the page is still plainly writable.
  EXPECT_EQ(signal_of_child([&] { write_byte(arena_.host(page_at(8))); }), 0);
  EXPECT_EQ(write_watch_query(host, kPage), std::nullopt);
}

TEST_F(WriteWatchTest, TableHoldsSixtyFourRanges) {
  // Takes the slots with pages 0 to 63, which leaves page 64 as the first that finds no room. The
  // region's 80 pages keep that page committed, so only the full table can refuse it.
  for (uint64_t i = 0; i < kWriteWatchSlots; ++i) ASSERT_TRUE(watch(page_at(i), kPage)) << i;
  EXPECT_FALSE(watch(page_at(64), kPage));
  // A refusal must come without side effects: had the page been protected first, this store would
  // end the child.
  EXPECT_EQ(signal_of_child([&] { write_byte(arena_.host(page_at(64))); }), 0);

  guest_store_u32(arena_.base, page_at(10), 1);
  EXPECT_EQ(is_written(arena_, page_at(10), kPage), std::optional<bool>(true));
  EXPECT_EQ(is_written(arena_, page_at(11), kPage), std::optional<bool>(false));
  EXPECT_TRUE(watch(page_at(10), kPage));  // re-arming needs no free slot
  EXPECT_EQ(is_written(arena_, page_at(10), kPage), std::optional<bool>(false));

  // Releasing any one range must make its slot usable for a different address.
  unwatch_writes(arena_, page_at(20), kPage);
  EXPECT_TRUE(watch(page_at(64), kPage));
}

TEST_F(WriteWatchTest, HostReadsIntoWatchedMemoryAreMarkedFirst) {
  uint32_t start = page_at(12);
  uint32_t other = page_at(14);
  ASSERT_TRUE(watch(start, 2 * kPage));
  ASSERT_TRUE(watch(other, kPage));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const char data[] = "file contents";
  // The size includes the closing zero byte, 14 bytes in all, so the text can later be compared as
  // a C string.
  ASSERT_EQ(write(fds[1], data, sizeof data), static_cast<ssize_t>(sizeof data));

  // The kernel does not fault on a read-only destination: it fails and the data would be lost.
  uint32_t target = start + static_cast<uint32_t>(kPage) + 10;
  errno = 0;
  EXPECT_EQ(read(fds[0], arena_.host(target), sizeof data), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(is_written(arena_, start, 2 * kPage), std::optional<bool>(false));

  // Reopens the range before the kernel writes to it, so code that passes guest memory to a system
  // call must make this call first. The same data can then be read, because the failed read left
  // it in the pipe.
  mark_written(arena_, target, sizeof data);
  EXPECT_EQ(is_written(arena_, start, 2 * kPage), std::optional<bool>(true));
  EXPECT_EQ(is_written(arena_, other, kPage), std::optional<bool>(false));
  ASSERT_EQ(read(fds[0], arena_.host(target), sizeof data), static_cast<ssize_t>(sizeof data));
  EXPECT_STREQ(reinterpret_cast<const char*>(arena_.host(target)), data);
  close(fds[0]);
  close(fds[1]);

  // Only ranges the span touches are marked: the byte below the first touches none, a span
  // over the end of one and the start of the next marks both.
  ASSERT_TRUE(watch(start, 2 * kPage));
  ASSERT_TRUE(watch(other, kPage));
  // Spans are half-open. This one ends exactly where the first range starts, and the next begins
  // exactly where the second range ends, so neither touches a watched byte.
  mark_written(arena_, start - 1, 1);
  mark_written(arena_, other + static_cast<uint32_t>(kPage), kPage);
  // In 32 bits the end of this span would wrap round to 1. It must neither wrap nor mark anything.
  mark_written(arena_, 0xFFFFFFFF, 2);  // past the address space
  EXPECT_EQ(is_written(arena_, start, 2 * kPage), std::optional<bool>(false));
  EXPECT_EQ(is_written(arena_, other, kPage), std::optional<bool>(false));
  // The first range covers pages 12 and 13 and the second covers page 14, so these two bytes are
  // the last of one and the first of the other.
  mark_written(arena_, other - 1, 2);
  EXPECT_EQ(is_written(arena_, start, 2 * kPage), std::optional<bool>(true));
  EXPECT_EQ(is_written(arena_, other, kPage), std::optional<bool>(true));
}

// --- Faults that are not watched writes, each in a child process ---------------------------

int g_report_fd = -1;

// Sent as raw bytes from a signal handler and cut apart again by size in the parent. kind tells
// which handler ran: 1 for the report with siginfo, 2 for the plain report, 3 for the repair.
struct Record {
  uint64_t kind;
  uint64_t address;
};

// Shaped like the runtime's fault report: one line, then the signal again, relying on
// SA_RESETHAND to end the process.
void report_with_info(int signal, siginfo_t* info, void*) {
  Record r{1, reinterpret_cast<uint64_t>(info->si_addr)};
  (void)!write(g_report_fd, &r, sizeof r);
  // If the action had not been reset, the handler would run again and send a second record, which
  // the test for exactly one record would catch.
  raise(signal);
}

void report_plain(int signal) {
  // A handler without siginfo is not told the address, so it sends 0 and the address check passes
  // over kind 2.
  Record r{2, 0};
  (void)!write(g_report_fd, &r, sizeof r);
  raise(signal);
}

// A handler that repairs the fault and lets the access run again.
void make_writable(int, siginfo_t* info, void*) {
  Record r{3, reinterpret_cast<uint64_t>(info->si_addr)};
  (void)!write(g_report_fd, &r, sizeof r);
  // mprotect needs the start of a page, so the address is rounded down: a fault at byte 8 of a
  // page opens that page from byte 0.
  uint64_t page = reinterpret_cast<uint64_t>(info->si_addr) / kPage * kPage;
  mprotect(reinterpret_cast<void*>(page), kPage, PROT_READ | PROT_WRITE);
}

// SA_SIGINFO makes the kernel call sa_sigaction with three arguments. That member may share
// storage with sa_handler, so each of the two builders sets only one of them.
struct sigaction action_of(void (*info_handler)(int, siginfo_t*, void*), int flags) {
  struct sigaction a {};
  a.sa_sigaction = info_handler;
  a.sa_flags = SA_SIGINFO | flags;
  sigemptyset(&a.sa_mask);
  return a;
}

struct sigaction plain_action(void (*handler)(int), int flags) {
  struct sigaction a {};
  a.sa_handler = handler;
  a.sa_flags = flags;
  sigemptyset(&a.sa_mask);
  return a;
}

// The defaults mean that no result was seen. status stays -1 when a signal ended the child, so 0
// can only come from a real exit with 0.
struct ChildEnd {
  int signal = 0;     // that ended the child
  int status = -1;    // exit status when it exited
  bool timed_out = false;
  std::vector<Record> records;
};

// Runs `fn` in a child with g_report_fd open to the parent; kills it after 60 seconds.
template <typename Fn>
ChildEnd run_child(Fn fn) {
  ChildEnd end;
  int fds[2];
  // Returns the defaults when there is no pipe. These satisfy neither kind of caller, as one
  // expects a signal and the other an exit status of 0.
  if (pipe(fds) != 0) return end;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    g_report_fd = fds[1];
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // _exit leaves out atexit handlers and static destructors, which would otherwise run a second
    // time in this copy of the test process. The number returned names the step that failed.
    _exit(fn());
  }
  // While the parent held the write end open, the pipe could not report its end after the child
  // had gone.
  close(fds[1]);
  // Makes an empty pipe return at once, so the loop can go on to look at the child and the clock.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::string bytes;
  int status = 0;
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += 60;
  // The pipe is emptied in each round, so a child that keeps reporting cannot fill it and block.
  // The deadline is needed because a handler that returns without repairing anything makes the
  // same store fault forever.
  for (;;) {
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > deadline.tv_sec) {
      end.timed_out = true;
      kill(pid, SIGKILL);
      // Waits without WNOHANG: SIGKILL cannot be caught, so the child is sure to end, and it must
      // be reaped before its status is read.
      waitpid(pid, &status, 0);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    poll(&p, 1, 10);
  }
  // Reads once more, since the child may have written between the last read and its end.
  ssize_t n;
  char buf[256];
  while ((n = read(fds[0], buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  if (WIFEXITED(status)) end.status = WEXITSTATUS(status);
  // Takes whole records only and drops a cut-off tail. memcpy is used because the byte buffer
  // promises no alignment for Record.
  for (size_t at = 0; at + sizeof(Record) <= bytes.size(); at += sizeof(Record)) {
    Record r;
    std::memcpy(&r, bytes.data() + at, sizeof r);
    end.records.push_back(r);
  }
  return end;
}

// How the handler that foreign faults should reach came to be in place.
enum class Before {
  Nothing,          // the default action
  Ignored,          // SIG_IGN
  ReportFirst,      // the report, installed before watching started
  PlainReportFirst, // the report without SA_SIGINFO, installed before watching started
  ReportUnderWatch, // the report, installed through write_watch_sigaction while watching
  ReportOverWatch,  // the report replacing the watch handler, re-installed by a registration
  RepairFirst,      // a handler that fixes the fault and returns
};

TEST_F(WriteWatchTest, ForeignFaultsReachThePreviousHandlerAndEndTheProcessOnce) {
  struct Case {
    const char* name;
    Before before;
    // Matches Record::kind. Before::Ignored also expects no record but a death by SIGSEGV, because
    // a fault raised by the CPU cannot be ignored.
    uint64_t record_kind;  // 0: the child must not report
    bool survives;
  };
  const Case cases[] = {
      {"default action", Before::Nothing, 0, false},
      {"ignored", Before::Ignored, 0, false},
      {"report installed first", Before::ReportFirst, 1, false},
      {"report without siginfo", Before::PlainReportFirst, 2, false},
      {"report installed under the watch", Before::ReportUnderWatch, 1, false},
      {"report replaced by a later registration", Before::ReportOverWatch, 1, false},
      {"repairing handler", Before::RepairFirst, 3, true},
  };
  struct Fault {
    const char* name;
    uint8_t* at;
  };
  // Covers an address outside the arena, a mapped page without write access, and arena space that
  // was not committed. None of them belongs to a watched range.
  const Fault faults[] = {
      {"null pointer", nullptr},
      {"read-only guest page", arena_.host(kReadOnly + 8)},
      {"uncommitted guest page", arena_.host(kUncommitted)},
  };
  uint32_t watched = page_at(20);
  for (const Case& c : cases) {
    for (const Fault& f : faults) {
      // The repairing handler can only change the protection of a page that is mapped, and nothing
      // is mapped at address zero.
      if (c.before == Before::RepairFirst && f.at == nullptr) continue;  // nothing to repair
      SCOPED_TRACE(std::string(c.name) + ", " + f.name);
      ChildEnd end = run_child([&]() -> int {
        // SA_RESETHAND has to take effect even when the watch handler passes the fault on, or the
        // signal raised by the report would bring it back to the report.
        const struct sigaction report = action_of(report_with_info, SA_RESETHAND);
        const struct sigaction plain_report = plain_action(report_plain, SA_RESETHAND);
        const struct sigaction repair = action_of(make_writable, 0);
        switch (c.before) {
          case Before::Nothing:
            signal(SIGSEGV, SIG_DFL);
            break;
          case Before::Ignored:
            signal(SIGSEGV, SIG_IGN);
            break;
          case Before::ReportFirst:
          case Before::ReportOverWatch:
            sigaction(SIGSEGV, &report, nullptr);
            break;
          case Before::PlainReportFirst:
            sigaction(SIGSEGV, &plain_report, nullptr);
            break;
          case Before::RepairFirst:
            sigaction(SIGSEGV, &repair, nullptr);
            break;
          case Before::ReportUnderWatch:
            break;
        }
        // From here on each failed step returns its own number, which the parent prints if the
        // child exits when it should have died.
        if (!watch_writes(arena_, watched, kPage)) return 10;
        if (c.before == Before::ReportUnderWatch) {
          struct sigaction saved {};
          if (!write_watch_sigaction(report, &saved)) return 11;
        }
        // A direct sigaction call pushes the watch handler out. The second registration has to
        // notice this, install it again and keep the report as the action for foreign faults.
        if (c.before == Before::ReportOverWatch) {
          sigaction(SIGSEGV, &report, nullptr);
          if (!watch_writes(arena_, watched, kPage)) return 12;
        }
        guest_store_u32(arena_.base, watched, 1);  // a watched write still works
        if (is_written(arena_, watched, kPage) != std::optional<bool>(true)) return 13;
        // The volatile pointer hides its value from the compiler, which might otherwise drop a
        // store through a known null pointer or replace it with a trap.
        uint8_t* volatile target = f.at;
        *target = 0x5A;
        // Reached only if the handler repaired the page and the store ran again. The byte is read
        // back to show that it arrived.
        return *target == 0x5A ? 0 : 14;
      });
      EXPECT_FALSE(end.timed_out) << "the fault kept coming back";
      if (c.survives) {
        EXPECT_EQ(end.signal, 0);
        EXPECT_EQ(end.status, 0);
      } else {
        EXPECT_EQ(end.signal, SIGSEGV) << "child exited with " << end.status;
      }
      if (c.record_kind == 0) {
        EXPECT_TRUE(end.records.empty());
        continue;
      }
      // More than one record would mean that the fault went through the previous handler again
      // before the process ended.
      EXPECT_EQ(end.records.size(), 1u) << "reported more than once";
      if (end.records.empty()) continue;
      EXPECT_EQ(end.records[0].kind, c.record_kind);
      if (c.record_kind != 2) {
        // The handler must see the faulting address itself, so the watch handler has to pass the
        // siginfo on with the address intact.
        EXPECT_EQ(end.records[0].address, reinterpret_cast<uint64_t>(f.at));
      }
    }
  }
}

TEST_F(WriteWatchTest, WatchingOutlivesTheFaultReportWhileThreadsStillRun) {
  uint32_t watched = page_at(22);
  // Watching may begin before or after the report is installed, and the outcome must be the same
  // in both orders.
  for (bool watch_first : {true, false}) {
    SCOPED_TRACE(watch_first ? "watching began before the report" : "report first");
    ChildEnd end = run_child([&]() -> int {
      signal(SIGSEGV, SIG_DFL);
      if (watch_first && !watch_writes(arena_, watched, kPage)) return 10;
      struct sigaction saved {};
      if (!write_watch_sigaction(action_of(report_with_info, SA_RESETHAND), &saved)) return 11;
      // With watching already on, the kernel's current action is the watch handler. The caller
      // must still be given the action it set itself, here the default, or it would later restore
      // the wrong one.
      if (saved.sa_handler != SIG_DFL) return 12;
      if (!watch_first && !watch_writes(arena_, watched, kPage)) return 13;

      std::atomic<bool> restored{false};
      // Holds its store back until the report has been removed, so the watched fault comes at a
      // moment when only the watch itself can handle it.
      std::thread guest([&] {
        while (!restored.load()) {
        }
        guest_store_u32(arena_.base, watched + 40, 0xFEED);
      });
      // The main thread is done and hands SIGSEGV back while the other thread still runs.
      struct sigaction report {};
      if (!write_watch_sigaction(saved, &report)) return 14;
      // The swap returns the report as the action just replaced, again without showing the watch
      // handler.
      if (report.sa_sigaction != report_with_info) return 15;
      restored = true;
      guest.join();
      // Giving SIGSEGV back must not end the watch: the store of the other thread was still caught
      // and marked.
      if (is_written(arena_, watched, kPage) != std::optional<bool>(true)) return 16;
      if (load_u32(arena_, watched + 40) != 0xFEED) return 17;
      // Foreign faults now meet the restored action: the default, without a report.
      write_byte(arena_.host(kReadOnly));
      // Reached only if the store to the read-only page did not end the child.
      return 18;
    });
    EXPECT_FALSE(end.timed_out);
    // Steps exit with their number, so -1 shows that the child passed them all and was ended by a
    // signal.
    EXPECT_EQ(end.status, -1) << "child failed at step " << end.status;
    EXPECT_EQ(end.signal, SIGSEGV);
    // The report had already been taken out, so the last fault must not reach it.
    EXPECT_TRUE(end.records.empty());
  }
}

}  // namespace
}  // namespace kavrin
