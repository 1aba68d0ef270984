// A temporary folder for one test, removed with everything in it when the object goes.
#pragma once

#include <filesystem>

namespace zorv::test {

class TempFolder {
public:
    TempFolder();
    TempFolder(TempFolder const&) = delete;
    TempFolder& operator=(TempFolder const&) = delete;
    ~TempFolder();

    std::filesystem::path const& path() const noexcept { return path_; }
    std::filesystem::path operator/(std::filesystem::path const& relative) const { return path_ / relative; }

private:
    std::filesystem::path path_;
};

}  // namespace zorv::test
