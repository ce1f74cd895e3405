// How many processors this process may use: the runtime starts one worker
// per processor.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace korva::rt {

// The processors in the calling thread's affinity mask, lowered to the
// process's CPU quota when its control group sets one (rounded up); at
// least 1.
std::size_t available_processors();

namespace detail {
// The quota of a control group's "cpu.max" text ("<quota> <period>", or
// "max <period>" for none), in whole processors rounded up; nullopt when
// there is none or the text is not understood.
std::optional<std::size_t> parse_cpu_max(std::string_view text);
// The group path in a "/proc/self/cgroup" text (the unified hierarchy's
// "0::<path>" line); nullopt when absent.
std::optional<std::string_view> parse_unified_cgroup(std::string_view text);
}  // namespace detail

}  // namespace korva::rt
