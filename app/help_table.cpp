/*
 * Turns one set of rows into two texts: help wrapped for a terminal and man(7) markup. help_text
 * passes each group of rows to section, which pads the names to a fixed column and lets wrap lay
 * out the sentence. man_page passes the same groups to man_rows, which escapes each piece through
 * roff before adding fonts. The helpers append to the caller's string and keep no state between
 * calls.
 */
#include "app/help_table.hpp"

#include <array>
#include <cstddef>

namespace zorv_lib::help_table {

namespace {

constexpr std::string_view Synopsis = "zorv [OPTION]... [URL]...";
// wrap breaks only at spaces, so each literal but the last ends in one; otherwise two words would
// run together.
constexpr std::string_view Description =
    "Zorv downloads files over HTTP, HTTPS and FTP with several connections per file, keeps every download "
    "and its progress so that downloads survive a restart, runs queues on schedules and takes video pages "
    "through yt-dlp. Each URL (an http://, https:// or ftp:// address, or a zorv:// link) opens the "
    "download's window, or is added at once with --silent or --queue. While Zorv runs, a second start hands "
    "its arguments to the running program and ends; a second start without any shows the main window.";

// The order here is the order in both outputs. Spellings must be separated by exactly a comma and
// a space, since with_value and man_rows split there.
constexpr std::array OptionRows{
    Row{"--add, -d, /d", "URL", "Add URL as given, without checking its scheme."},
    Row{"--dir, /p", "FOLDER", "Save the downloads of this start in FOLDER."},
    Row{"--name, /f", "NAME", "Save the download under the file name NAME."},
    Row{"--referer", "PAGE", "Send PAGE as the referring page of the downloads."},
    Row{"--silent, /n", "", "Add the downloads without a window and start them."},
    Row{"--queue, /a", "", "Put the downloads into the main queue without starting them."},
    Row{"--start-queue, /s", "", "Start the main queue after the downloads are added."},
    Row{"--background, --minimized, /onboot", "", "Start without showing the main window (the tray stays)."},
    Row{"--report-uninstall", "", "Send the uninstall report of the usage statistics, when they are on, and exit."},
    Row{"--help, -h", "", "Show this help and exit."},
    Row{"--version", "", "Show the version and exit."},
};

constexpr std::array EnvironmentRows{
    Row{"ZORV_LOG", "",
        "The log filter: a default level, then module=level pairs separated by commas "
        "(default \"info,zorv_core=info\")."},
    Row{"ZORV_NO_STATS", "", "When \"1\" or \"true\", no usage statistics are kept or sent."},
    Row{"XDG_DATA_HOME", "", "Holds the data folder zorv/ (default ~/.local/share)."},
    Row{"XDG_CONFIG_HOME", "", "Holds the start-at-login entry and the browsers' host files (default ~/.config)."},
};

constexpr std::array FileRows{
    Row{"~/.local/share/zorv/", "", "The downloads, settings and queues (zorv.db) and the logs (logs/zorv.log)."},
    Row{"~/.config/autostart/zorv.desktop", "", "Starts Zorv in the background when the user logs in."},
    Row{"/etc/chromium/native-messaging-hosts/com.zorv.host.json", "",
        "Lets Chromium start the browser host of an installed copy."},
    Row{"/usr/lib/mozilla/native-messaging-hosts/com.zorv.host.json", "", "The same for Firefox."},
};

// The names as --help shows them: each spelling followed by the value.
std::string with_value(Row const& row)
{
    if (row.value.empty()) return std::string{row.names};
    std::string out;
    // "--dir, /p" with the value FOLDER becomes "--dir FOLDER, /p FOLDER".
    std::string_view rest = row.names;
    while (!rest.empty()) {
        auto const comma = rest.find(", ");
        out += rest.substr(0, comma);
        out += ' ';
        out += row.value;
        if (comma == std::string_view::npos) break;
        out += ", ";
        rest.remove_prefix(comma + 2);
    }
    return out;
}

// Words of `text` in lines of at most `width` columns, each after `indent` spaces.
void wrap(std::string& out, std::string_view text, std::size_t indent, std::size_t width, std::size_t column)
{
    // True while the current line holds no word yet. It holds back the space and the line break,
    // so a word wider than the line is written whole instead of leaving an empty line before it.
    bool first = true;
    while (!text.empty()) {
        auto const space = text.find(' ');
        auto const word = text.substr(0, space);
        // The 1 is the space before the word: at column 73 with width 79, a word of five letters
        // ends at 79 and stays, one of six moves down.
        if (!first && column + 1 + word.size() > width) {
            out += '\n';
            out.append(indent, ' ');
            column = indent;
            first = true;
        }
        if (!first) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        first = false;
        if (space == std::string_view::npos) break;
        text.remove_prefix(space + 1);
    }
    out += '\n';
}

void section(std::string& out, std::string_view title, std::span<Row const> rows, bool values)
{
    constexpr std::size_t Indent = 24;
    constexpr std::size_t Width = 79;
    out += '\n';
    out += title;
    out += ":\n";
    for (auto const& row : rows) {
        auto const names = values ? with_value(row) : std::string{row.names};
        out += "  " + names;
        std::size_t column = 2 + names.size();
        // Keeps two spaces between names and text, and keeps the unsigned subtraction below from
        // wrapping round. "--help, -h" ends at column 12 and gets 12 spaces; "--dir FOLDER, /p
        // FOLDER" ends at 25, so its text starts on the next line.
        if (column + 2 > Indent) {
            out += '\n';
            column = 0;
        }
        out.append(Indent - column, ' ');
        wrap(out, row.text, Indent, Width, Indent);
    }
}

// Text for man(7): a backslash is written \e, a hyphen \-, and a line must not begin with a dot
// or an apostrophe.
std::string roff(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    // Inserted after the loop so that its own backslash is not escaped. ".a-b" becomes "\&.a\-b",
    // where \& prints nothing. Only the start is checked, so the text must be a single line.
    if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
    return out;
}

void man_rows(std::string& out, std::span<Row const> rows, bool values)
{
    for (auto const& row : rows) {
        out += ".TP\n";
        std::string_view rest = row.names;
        // .TP takes the one line after it as the label, so all spellings are gathered here first.
        std::string line;
        while (!rest.empty()) {
            auto const comma = rest.find(", ");
            // Only the spelling goes through roff; the font switches must keep their backslashes.
            // "-h" gives "\fB\-h\fR".
            line += "\\fB" + roff(rest.substr(0, comma)) + "\\fR";
            if (values && !row.value.empty()) line += " \\fI" + roff(row.value) + "\\fR";
            if (comma == std::string_view::npos) break;
            line += ", ";
            rest.remove_prefix(comma + 2);
        }
        out += line + "\n" + roff(row.text) + "\n";
    }
}

}  // namespace

// The spans view constants that last as long as the program, so callers may keep them.
std::span<Row const> options() { return OptionRows; }
std::span<Row const> environment() { return EnvironmentRows; }
std::span<Row const> files() { return FileRows; }

std::string help_text()
{
    std::string out = "Usage: " + std::string{Synopsis} + "\n\n";
    // wrap ends with a newline and section begins with one, which leaves a blank line between the
    // parts.
    wrap(out, Description, 0, 79, 0);
    section(out, "Options", options(), true);
    section(out, "Environment", environment(), false);
    section(out, "Files", files(), false);
    return out;
}

std::string version_text(std::string_view version) { return "zorv " + std::string{version} + "\n"; }

std::string man_page(std::string_view version, std::string_view date)
{
    std::string out;
    out += ".TH ZORV 1 \"" + std::string{date} + "\" \"Zorv " + std::string{version} + "\" \"User Commands\"\n";
    out += ".SH NAME\nzorv \\- download manager\n";
    // Written out with its fonts instead of taken from Synopsis, so a change to the arguments has
    // to be made in both places.
    out += ".SH SYNOPSIS\n.B zorv\n[\\fIOPTION\\fR]... [\\fIURL\\fR]...\n";
    out += ".SH DESCRIPTION\n" + roff(Description) + "\n";
    out += ".SH OPTIONS\n";
    man_rows(out, options(), true);
    out += ".SH ENVIRONMENT\n";
    man_rows(out, environment(), false);
    out += ".SH FILES\n";
    man_rows(out, files(), false);
    return out;
}

}  // namespace zorv_lib::help_table
