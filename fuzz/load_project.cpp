// A grabber project file's bytes, as anyone may hand one over. Whatever loads is a project that a
// save writes back and a load reads again as the same, with the login's secrets left out; every
// refusal names the file.
#include "fuzz/fuzz_target.hpp"

#include "core/manager/grabber_task.hpp"

#include <string>

namespace {

namespace grabber_task = zorv_core::grabber_task;
using zorv::fuzz::require;

constexpr std::string_view ProjectFuzzPath = "/p.zorvgrab";

}  // namespace

ZORV_FUZZ_TARGET(load_project)
{
    auto const loaded = grabber_task::read_project(ProjectFuzzPath, zorv::fuzz::text_of(data));
    if (!loaded) {
        require(loaded.error().starts_with(ProjectFuzzPath), "a refusal names the file");
        return;
    }
    auto const text = grabber_task::project_file_text(*loaded);
    auto const again = grabber_task::read_project(ProjectFuzzPath, text);
    require(again.has_value(), "a written project loads");
    auto expected = *loaded;
    expected.password.reset();
    expected.cookies.reset();
    require(*again == expected, "a written project loads as it was, without password and cookies");
    require(grabber_task::project_file_text(*again) == text, "writing is stable");
}
