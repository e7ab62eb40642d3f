// Item ids and times: the process-wide id counter, the clock in milliseconds since the Unix epoch, and the
// UTC texts made from such times.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plenk {

namespace model {

// A new item id: prefix, "_", the current time in base 36, "_", the next value of the process-wide counter in
// base 36 (the first id of a process ends in "_1"). Safe to call from any thread.
// Prefixes: "m" marks, "ms" measurements, "an" annotations, "c" categories, "f" custom fields, "vp" viewports,
// "probe" temporary measurements.
std::string new_id(std::string_view prefix);

// Milliseconds since the Unix epoch; 0 when the system clock reads a time before the epoch.
std::int64_t now_ms();

// `n` in base 36 with the digits 0-9 and a-z, no padding.
std::string radix36(std::uint64_t n);

}  // namespace model

using model::new_id;
using model::now_ms;
using model::radix36;

namespace time {

// UTC text "YYYY-MM-DDTHH:MM:SSZ" of a time in ms since the epoch (proleptic Gregorian calendar, no leap seconds).
std::string iso_from_ms(std::int64_t ms);

// The first ten characters of `iso_from_ms`.
std::string date_from_ms(std::int64_t ms);

}  // namespace time

}  // namespace plenk
