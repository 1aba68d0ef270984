// The command line as the user reads it: one table of options, environment variables and files,
// from which both `zorv --help` and the manual page zorv(1) are written, so the two never differ.
// The parse itself is shell::parse_args; a row here is added with every option it learns.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zorv_lib::help_table {

struct Row {
    std::string_view names;  // "--dir, /p": the spellings, the main one first
    std::string_view value;  // the value's placeholder, empty for a flag
    std::string_view text;   // one or two sentences
};

std::span<Row const> options();
std::span<Row const> environment();  // `names` holds the variable
std::span<Row const> files();        // `names` holds the path

// `zorv --help`: the synopsis, the options, the environment and the files, in lines of at most
// 79 columns.
std::string help_text();
// `zorv --version`.
std::string version_text(std::string_view version);
// The manual page in man(7) markup for section 1, dated `date` (YYYY-MM-DD).
std::string man_page(std::string_view version, std::string_view date);

}  // namespace zorv_lib::help_table
