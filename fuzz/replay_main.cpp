// zorv_fuzz_replay: the fuzz targets run over their saved inputs, without libFuzzer.
//
//   zorv_fuzz_replay                   every target over every file of fuzz/corpus/<target>/
//   zorv_fuzz_replay TARGET FILE...    one target over the given files (a finding of scripts/fuzz)
//
// A target that crashes, trips a sanitizer or breaks one of its properties aborts the program; a
// target without saved inputs fails it, so that every target is exercised in every test run.
// Inputs are read whole, at most MaxInput bytes each (larger ones fail the run: a seed that size
// belongs to a test, not to the corpus).
#include "fuzz/fuzz_target.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace zorv::fuzz {

std::vector<Target>& targets()
{
    static std::vector<Target> all;
    return all;
}

}  // namespace zorv::fuzz

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t MaxInput = 4u << 20;

std::optional<std::vector<std::uint8_t>> read_input(fs::path const& path)
{
    std::error_code ec;
    auto const size = fs::file_size(path, ec);
    if (ec || size > MaxInput) {
        std::fprintf(stderr, "zorv_fuzz_replay: %s: %s\n", path.c_str(),
                     ec ? ec.message().c_str() : "larger than 4 MiB");
        return std::nullopt;
    }
    std::ifstream in{path, std::ios::binary};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
        std::fprintf(stderr, "zorv_fuzz_replay: cannot read %s\n", path.c_str());
        return std::nullopt;
    }
    return bytes;
}

// Runs `target` over `files`; false when one cannot be read.
bool replay(zorv::fuzz::Target const& target, std::vector<fs::path> const& files)
{
    for (auto const& file : files) {
        auto const bytes = read_input(file);
        if (!bytes) {
            return false;
        }
        target.run(zorv::fuzz::Input{bytes->data(), bytes->size()});
    }
    std::printf("%.*s: %zu inputs\n", static_cast<int>(target.name.size()), target.name.data(), files.size());
    return true;
}

std::vector<fs::path> corpus_of(fs::path const& folder)
{
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it{folder, ec}, end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file()) {
            files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char** argv)
{
    auto& all = zorv::fuzz::targets();
    std::sort(all.begin(), all.end(), [](auto const& a, auto const& b) { return a.name < b.name; });
    if (argc >= 3) {
        std::string_view const wanted = argv[1];
        auto const found = std::find_if(all.begin(), all.end(), [&](auto const& t) { return t.name == wanted; });
        if (found == all.end()) {
            std::fprintf(stderr, "zorv_fuzz_replay: no target %s\n", argv[1]);
            return 2;
        }
        return replay(*found, {argv + 2, argv + argc}) ? 0 : 1;
    }
    if (argc != 1) {
        std::fprintf(stderr, "usage: zorv_fuzz_replay [TARGET FILE...]\n");
        return 2;
    }
    bool ok = true;
    for (auto const& target : all) {
        auto const files = corpus_of(fs::path{ZORV_FUZZ_CORPUS} / target.name);
        if (files.empty()) {
            std::fprintf(stderr, "zorv_fuzz_replay: %.*s has no saved inputs in %s\n",
                         static_cast<int>(target.name.size()), target.name.data(), ZORV_FUZZ_CORPUS);
            ok = false;
            continue;
        }
        ok = replay(target, files) && ok;
    }
    return ok ? 0 : 1;
}
