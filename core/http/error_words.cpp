#include "core/http/error_words.hpp"

#include "core/base/text.hpp"
#include "platform/os_error.hpp"

#include <array>
#include <charconv>
#include <filesystem>

namespace zorv_core::http {
namespace {

constexpr std::size_t MaxText = 4096;

bool all_digits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "127.0.0.1 port 9" as said by a failed connection; a place in another shape has no code.
std::optional<std::pair<std::string, std::string>> host_and_port(std::string_view where)
{
    constexpr std::string_view Port = " port ";
    auto const at = where.rfind(Port);
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    auto const port = where.substr(at + Port.size());
    if (!all_digits(port)) return std::nullopt;
    return std::pair{std::string{where.substr(0, at)}, std::string{port}};
}

struct Reason {
    std::string_view text;
    std::string_view code;
};

// The system's reasons a connection fails with, as the client puts them before the place.
constexpr std::array<Reason, 6> ConnectReasons{{
    {"Connection refused", "connectionRefused"},
    {"Connection timed out", "connectionTimedOut"},
    {"Network is unreachable", "networkUnreachable"},
    {"No route to host", "hostUnreachable"},
    {"Host is unreachable", "hostUnreachable"},
    {"Connection reset by peer", "connectionReset"},
}};

// The fixed sentences of a broken transfer: libcurl's summaries (which may be followed by ": " and
// its details) and the transfer's own.
struct Fixed {
    std::string_view lead;
    std::string_view code;
};
constexpr std::array<Fixed, 8> FixedSentences{{
    {"Transferred a partial file", "partialFile"},
    {"the server closed the connection early", "partialFile"},
    {"Failure when receiving data from the peer", "receiveFailed"},
    {"Failed sending data to the peer", "sendFailed"},
    {"Server returned nothing (no headers, no data)", "gotNothing"},
    {"Timeout was reached", "timedOut"},
    {"the server did not answer (timeout)", "timedOut"},
    {"SSL peer certificate or SSH remote key was not OK", "badCertificate"},
}};

// The system's reason for a failed file operation, "No space left on device (os error 28)", as
// the arguments a window words it by: the text itself, what it means where a user can put it
// right ("noSpace"; empty otherwise) and the system's name of its number ("ENOSPC"; empty
// without a number).
std::vector<std::pair<std::string, std::string>> disk_reason(std::string_view reason)
{
    constexpr std::string_view Lead = " (os error ";
    std::string fault;
    std::string name;
    auto const at = reason.rfind(Lead);
    if (at != std::string_view::npos && reason.ends_with(')')) {
        auto const digits = reason.substr(at + Lead.size(), reason.size() - at - Lead.size() - 1);
        int number = 0;
        auto const [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (ec == std::errc{} && end == digits.data() + digits.size() && all_digits(digits)) {
            using zorv_platform::FileFault;
            switch (zorv_platform::file_fault(number)) {
            case FileFault::no_space: fault = "noSpace"; break;
            case FileFault::quota: fault = "quota"; break;
            case FileFault::no_permission: fault = "noPermission"; break;
            case FileFault::read_only: fault = "readOnly"; break;
            case FileFault::name_too_long: fault = "nameTooLong"; break;
            case FileFault::no_such_folder: fault = "noSuchFolder"; break;
            case FileFault::other: break;
            }
            name = zorv_platform::os_error_name(number);
            if (name.empty()) name = std::to_string(number);
        }
    }
    return {{"error", std::string{reason}}, {"reason", std::move(fault)}, {"system", std::move(name)}};
}

}  // namespace

std::optional<ErrorWords> error_words(std::string_view text)
{
    if (text.size() > MaxText) return std::nullopt;

    // "HTTP 404 Not Found", "HTTP 599"
    if (text.starts_with("HTTP ")) {
        auto const rest = text.substr(5);
        auto const space = rest.find(' ');
        auto const status = rest.substr(0, space);
        if (status.size() == 3 && all_digits(status)) {
            auto const reason = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
            return ErrorWords{"httpStatus", {{"status", std::string{status}}, {"reason", std::string{reason}}}};
        }
        return std::nullopt;
    }

    // "Connection refused (127.0.0.1 port 9)"
    for (auto const& reason : ConnectReasons) {
        if (!text.starts_with(reason.text)) continue;
        auto const rest = text.substr(reason.text.size());
        if (!rest.starts_with(" (") || !rest.ends_with(')')) return std::nullopt;
        auto const place = host_and_port(rest.substr(2, rest.size() - 3));
        if (!place) return std::nullopt;
        return ErrorWords{std::string{reason.code}, {{"host", place->first}, {"port", place->second}}};
    }

    // "Couldn't resolve host name: Could not resolve host: files.example"
    constexpr std::string_view Resolve = "Could not resolve host: ";
    if (text.starts_with("Couldn't resolve host name")) {
        auto const at = text.find(Resolve);
        if (at == std::string_view::npos) return ErrorWords{"hostNotFound", {{"host", ""}}};
        return ErrorWords{"hostNotFound", {{"host", std::string{text::trim_spaces(text.substr(at + Resolve.size()))}}}};
    }

    for (auto const& fixed : FixedSentences) {
        if (text == fixed.lead || (text.starts_with(fixed.lead) && text.substr(fixed.lead.size()).starts_with(": "))) {
            return ErrorWords{std::string{fixed.code}, {}};
        }
    }

    // "not enough disk space: 700 MB needed and 16 MB kept free, 12 MB free"
    constexpr std::string_view NoRoom = "not enough disk space: ";
    if (text.starts_with(NoRoom)) {
        auto rest = text.substr(NoRoom.size());
        std::vector<std::pair<std::string, std::string>> args;
        constexpr std::array<std::pair<std::string_view, std::string_view>, 3> Figures{
            {{"needed", " MB needed and "}, {"margin", " MB kept free, "}, {"free", " MB free"}}};
        for (auto const& [name, after] : Figures) {
            auto const end = rest.find(after);
            if (end == std::string_view::npos || !all_digits(rest.substr(0, end))) return std::nullopt;
            args.emplace_back(std::string{name}, std::string{rest.substr(0, end)});
            rest.remove_prefix(end + after.size());
        }
        if (!rest.empty()) return std::nullopt;
        return ErrorWords{"diskFull", std::move(args)};
    }

    // "cannot write to disk: No space left on device (os error 28)", and its flush's
    for (std::string_view const lead : {"cannot write to disk: ", "cannot write the downloaded data to disk: "}) {
        if (text.starts_with(lead)) return ErrorWords{"diskWrite", disk_reason(text.substr(lead.size()))};
    }

    // "cannot create /home/u/Downloads/a.bin.zorvpart: Permission denied (os error 13)": a
    // partial file's or a work folder's, always named by its whole path ("cannot create HTTP
    // client" is no file). A path may hold ": " itself; the system's reason never does.
    constexpr std::string_view NoCreate = "cannot create ";
    if (text.starts_with(NoCreate)) {
        auto const rest = text.substr(NoCreate.size());
        auto const colon = rest.rfind(": ");
        if (colon != std::string_view::npos && colon > 0 &&
            std::filesystem::path{std::string{rest.substr(0, colon)}}.is_absolute()) {
            auto args = disk_reason(rest.substr(colon + 2));
            args.insert(args.begin(), {"path", std::string{rest.substr(0, colon)}});
            return ErrorWords{"diskCreate", std::move(args)};
        }
    }

    // "no data received for 30000 ms"
    constexpr std::string_view NoData = "no data received for ";
    if (text.starts_with(NoData) && text.ends_with(" ms")) {
        auto const ms = text.substr(NoData.size(), text.size() - NoData.size() - 3);
        if (all_digits(ms) && ms.size() <= 9) {
            auto const seconds = (std::stoul(std::string{ms}) + 999) / 1000;
            return ErrorWords{"noData", {{"seconds", std::to_string(seconds)}}};
        }
    }
    return std::nullopt;
}

}  // namespace zorv_core::http
