// A fuzz target: one reader of outside input driven with arbitrary bytes. Each file of fuzz/
// defines one target:
//
//     ZORV_FUZZ_TARGET(json)
//     {
//         auto const value = zorv_core::json::parse(zorv::fuzz::text_of(data));
//         ...
//     }
//
// Built with ZORV_FUZZ (clang), each file becomes a libFuzzer program of its own (fuzz-json);
// in every other build all the files go into one replay program, which runs each target over
// the inputs kept in fuzz/corpus/<name>/, so the readers meet their saved inputs in every test
// run and the fuzz files keep compiling without clang.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

namespace zorv::fuzz {

using Input = std::span<std::uint8_t const>;
using TargetFunction = void (*)(Input);

struct Target {
    std::string_view name;
    TargetFunction run;
};

// The targets compiled into the replay program, in no particular order.
std::vector<Target>& targets();

struct Registration {
    Registration(std::string_view name, TargetFunction run) { targets().push_back({name, run}); }
};

inline std::string_view text_of(Input data) { return {reinterpret_cast<char const*>(data.data()), data.size()}; }

// A property that must hold for every input; a failure is a finding, reported like a crash.
inline void require(bool holds, char const* what)
{
    if (!holds) {
        std::fprintf(stderr, "fuzz: property violated: %s\n", what);
        std::abort();
    }
}

}  // namespace zorv::fuzz

#if defined(ZORV_FUZZ_ENGINE)
#define ZORV_FUZZ_TARGET(name)                                                        \
    static void zorv_fuzz_target_##name(::zorv::fuzz::Input data);                    \
    extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) \
    {                                                                                 \
        zorv_fuzz_target_##name(::zorv::fuzz::Input{data, size});                     \
        return 0;                                                                     \
    }                                                                                 \
    static void zorv_fuzz_target_##name(::zorv::fuzz::Input data)
#else
#define ZORV_FUZZ_TARGET(name)                                                                              \
    static void zorv_fuzz_target_##name(::zorv::fuzz::Input data);                                          \
    static ::zorv::fuzz::Registration const zorv_fuzz_registration_##name{#name, &zorv_fuzz_target_##name}; \
    static void zorv_fuzz_target_##name(::zorv::fuzz::Input data)
#endif
