// The x86 set-ups install their members in blocks, each gated by one CPU
// flag and given in ascending instruction-set order, so that a later block
// overwrites what an earlier one chose. Only for the baseline-built set-up
// files.
#pragma once

namespace {

// install_by_cpu(cpu, flag, install, flag, install, ...): runs each install
// whose flag the CPU has, in the order given.
template <typename Install, typename... Rest>
void install_by_cpu(int cpu, int flag, Install install, Rest... rest)
{
    if (cpu & flag)
        install();
    if constexpr (sizeof...(Rest) > 0)
        install_by_cpu(cpu, rest...);
}

} // namespace
