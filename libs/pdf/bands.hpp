#pragma once
// A small pool of worker threads for the image work that splits into independent parts: burning a takeoff into
// horizontal bands of a page image, copying large images. The threads are made once per process and wait idle
// between jobs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace plenk::bands {

// How many parts run at the same time: the workers and the calling thread (at most 8).
unsigned threads();

// Runs part(0) ... part(count - 1) on the workers and the calling thread, and returns when all have run. Parts may
// run in any order and at the same time; the calling thread takes parts too, so a call from inside a part, or
// while every worker is busy with another caller's parts, still finishes.
void run(std::size_t count, const std::function<void(std::size_t)>& part);

// `from` copied to `to` (of the same size) in parts on the workers.
void copy(std::span<const std::uint8_t> from, std::span<std::uint8_t> to);

}  // namespace plenk::bands
