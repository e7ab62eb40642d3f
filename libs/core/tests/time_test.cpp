#include "core/time.hpp"

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using plenk::model::new_id;
using plenk::model::radix36;
using plenk::time::date_from_ms;
using plenk::time::iso_from_ms;

TEST(Radix36, WritesLowerCaseDigitsWithoutPadding) {
  EXPECT_EQ(radix36(0), "0");
  EXPECT_EQ(radix36(35), "z");
  EXPECT_EQ(radix36(36), "10");
  EXPECT_EQ(radix36(1'700'000'000'000ULL), "loyw3v28");
  EXPECT_EQ(radix36(UINT64_MAX), "3w5e11264sgsf");
}

TEST(IsoFromMs, FollowsTheProlepticGregorianCalendarInUtc) {
  const struct {
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {1'700'000'000'000LL, "2023-11-14T22:13:20Z"},
      {951'782'400'000LL, "2000-02-29T00:00:00Z"},
      {253'402'300'800'000LL, "10000-01-01T00:00:00Z"},
      {-62'167'219'200'000LL, "0000-01-01T00:00:00Z"},
      {-62'167'219'200'001LL, "-001-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso_from_ms(c.ms), c.text) << c.ms;
}

TEST(DateFromMs, IsAlwaysTheFirstTenCharacters) {
  EXPECT_EQ(date_from_ms(1'700'000'000'000LL), "2023-11-14");
  EXPECT_EQ(date_from_ms(253'402'300'800'000LL), "10000-01-0");
}

TEST(NewId, JoinsPrefixTimeAndCounterInBase36) {
  const std::int64_t before = plenk::model::now_ms();
  const std::string id = new_id("m");
  const std::int64_t after = plenk::model::now_ms();
  ASSERT_EQ(id.rfind("m_", 0), 0u);
  const auto second = id.find('_', 2);
  ASSERT_NE(second, std::string::npos);
  const std::uint64_t t = std::stoull(id.substr(2, second - 2), nullptr, 36);
  EXPECT_GE(static_cast<std::int64_t>(t), before);
  EXPECT_LE(static_cast<std::int64_t>(t), after);
}

std::uint64_t counter_of(const std::string& id) { return std::stoull(id.substr(id.rfind('_') + 1), nullptr, 36); }

// The counter starts at 0 in every process and the id carries its value after the increase. The check runs in
// a fresh copy of this program in which no other test has made an id yet.
TEST(NewId, FirstIdOfAProcessEndsInOneAndEachCallCountsOne) {
  if (std::getenv("PLENK_FIRST_ID_CHILD")) {
    const std::string first = new_id("vp");
    const std::string second = new_id("probe");
    if (!first.ends_with("_1")) std::_Exit(2);
    if (!second.starts_with("probe_") || counter_of(second) != 2) std::_Exit(3);
    std::_Exit(0);
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("PLENK_FIRST_ID_CHILD", "1", 1);
    ::execl("/proc/self/exe", "plenk-core-tests", "--gtest_filter=NewId.FirstIdOfAProcessEndsInOneAndEachCallCountsOne",
            static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const std::uint64_t a = counter_of(new_id("m"));
  EXPECT_EQ(counter_of(new_id("c")), a + 1);
}

TEST(NewId, IsUniqueAcrossThreadsAndKinds) {
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < made.size(); ++i)
    threads.emplace_back([&made, i] {
      for (int n = 0; n < 2000; ++n) made[i].push_back(new_id(i % 2 ? "m" : "ms"));
    });
  for (auto& t : threads) t.join();
  std::set<std::string> counters;
  for (const auto& list : made)
    for (const auto& id : list) counters.insert(id.substr(id.rfind('_') + 1));
  EXPECT_EQ(counters.size(), 8000u);  // one shared counter: no value handed out twice
}

}  // namespace
