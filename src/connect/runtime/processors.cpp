/*
 * Counts the processors this process may use: the affinity mask (or the hardware concurrency if
 * that is unavailable) is lowered to the CPU quota of the process's unified control group, and the
 * result is never below 1. The group path comes from the "0::" line of /proc/self/cgroup, and the
 * quota from that group's cpu.max. Small helpers read such files whole and parse decimal text
 * strictly.
 */
#include "connect/runtime/processors.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <thread>

namespace korva::rt {

namespace detail {

namespace {
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Rejects empty text, overflow and any trailing character (a newline included), so callers trim
  // first.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Small files of the proc and cgroup file systems, read whole.
std::optional<std::string> read_small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Stops once more than 64 KiB has been read; the text read so far is returned as it is.
    if (out.size() > (1u << 16)) break;
  }
  ::close(fd);
  return out;
}
}  // namespace

std::optional<std::size_t> parse_cpu_max(std::string_view text) {
  text = trim(text);
  auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view quota = text.substr(0, space);
  std::string_view period = trim(text.substr(space + 1));
  if (quota == "max") return std::nullopt;
  auto q = parse_u64(quota);
  auto p = parse_u64(period);
  if (!q || !p || *p == 0 || *q == 0) return std::nullopt;
  // Rounds up: a quota of 150000 over a period of 100000 gives (150000 + 99999) / 100000 = 2
  // processors.
  return static_cast<std::size_t>((*q + *p - 1) / *p);
}

std::optional<std::string_view> parse_unified_cgroup(std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Only a line starting with "0::" counts. The returned view points into `text`, which must
    // outlive it.
    if (line.substr(0, 3) == "0::") return line.substr(3);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

}  // namespace detail

std::size_t available_processors() {
  std::size_t n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<std::size_t>(CPU_COUNT(&set));
  // hardware_concurrency may also give 0; the return below then yields 1.
  if (n == 0) n = std::thread::hardware_concurrency();

  if (auto groups = detail::read_small_file("/proc/self/cgroup")) {
    if (auto path = detail::parse_unified_cgroup(*groups)) {
      std::string dir = "/sys/fs/cgroup";
      dir += *path;
      if (auto max = detail::read_small_file(dir + "/cpu.max")) {
        // The quota can only lower the count: with 8 processors and "150000 100000", n becomes 2.
        // A missing file or "max" leaves n as it is.
        if (auto quota = detail::parse_cpu_max(*max); quota && *quota < n) n = *quota;
      }
    }
  }
  return n == 0 ? 1 : n;
}

}  // namespace korva::rt
