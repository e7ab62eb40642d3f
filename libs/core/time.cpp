#include "core/time.hpp"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

namespace plenk {

namespace model {

std::string new_id(std::string_view prefix) {
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::int64_t t = now_ms();
  std::string id;
  id.reserve(prefix.size() + 24);
  id.append(prefix);
  id.push_back('_');
  id.append(radix36(static_cast<std::uint64_t>(t)));
  id.push_back('_');
  id.append(radix36(n));
  return id;
}

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::string radix36(std::uint64_t n) {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (n == 0) return "0";
  char buf[16];
  std::size_t len = 0;
  while (n != 0) {
    buf[len++] = digits[n % 36];
    n /= 36;
  }
  std::string out(len, '0');
  for (std::size_t i = 0; i < len; ++i) out[i] = buf[len - 1 - i];
  return out;
}

}  // namespace model

namespace time {

namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::string iso_from_ms(std::int64_t ms) {
  const std::int64_t s = floor_div(ms, 1000);
  const std::int64_t days = floor_div(s, 86400);
  const std::int64_t secs = s - days * 86400;

  // Civil date from days since 1970-01-01; eras of 400 years start on 0000-03-01.
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;                                  // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);           // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                // [0, 11], March first
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, secs / 3600, (secs % 3600) / 60,
                     secs % 60);
}

std::string date_from_ms(std::int64_t ms) { return iso_from_ms(ms).substr(0, 10); }

}  // namespace time

}  // namespace plenk
