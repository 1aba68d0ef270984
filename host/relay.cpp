#include "host/relay.hpp"

#include "core/base/json_value.hpp"

#include <algorithm>
#include <cstring>

namespace zorv_host {

namespace json = zorv_core::json;

namespace {

// A buffer that has held a large message is given back once the message is out, so that one
// large message does not keep its memory for the rest of the session.
constexpr std::size_t KeptCapacity = 65'536;

bool lower_hex(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

zorv::Expected<Endpoint> parse_endpoint(std::string_view text)
{
    auto parsed = json::parse(text);
    if (!parsed) return zorv::unexpected("is not JSON: " + parsed.error());
    auto const& value = *parsed;
    if (!value.is_object()) return zorv::unexpected(std::string{"is not a JSON object"});

    Endpoint endpoint;
    auto const port = value.find("port");
    // An integer only: 8080.0 or "8080" is not what the program writes, so the file is not its.
    if (port == value.end() || !port->is_number_integer() || port->get<std::int64_t>() < 1 ||
        port->get<std::int64_t>() > 65535) {
        return zorv::unexpected(std::string{"names no port from 1 to 65535"});
    }
    endpoint.port = static_cast<std::uint16_t>(port->get<std::int64_t>());

    auto const token = value.find("token");
    if (token == value.end() || !token->is_string() || token->get_ref<std::string const&>().size() != 64 ||
        !lower_hex(token->get_ref<std::string const&>())) {
        return zorv::unexpected(std::string{"holds no token of 64 lower-case hex digits"});
    }
    endpoint.token = token->get<std::string>();

    auto const pid = value.find("pid");
    if (pid == value.end() || !pid->is_number_integer() || pid->get<std::int64_t>() < 1 ||
        pid->get<std::int64_t>() > 0xFFFF'FFFFLL) {
        return zorv::unexpected(std::string{"names no process id"});
    }
    endpoint.pid = static_cast<std::uint32_t>(pid->get<std::int64_t>());

    auto const exe = value.find("exe");
    if (exe != value.end() && exe->is_string()) {
        endpoint.exe = exe->get<std::string>();
    } else if (exe != value.end() && !exe->is_null()) {
        return zorv::unexpected(std::string{"names the program in no text"});
    }
    return endpoint;
}

std::string auth_line(std::string_view token)
{
    json::Value const line = {{"token", token}, {"type", "auth"}};
    return json::dump(line) + "\n";
}

Reply judge_reply(std::string_view received)
{
    auto const judged = std::min(received.size(), AcceptedLine.size());
    if (received.substr(0, judged) != AcceptedLine.substr(0, judged)) return Reply::refused;
    return judged == AcceptedLine.size() ? Reply::accepted : Reply::incomplete;
}

FrameDecoder::Step FrameDecoder::take(std::string_view& input)
{
    if (refused_) return Step::too_long;
    if (line_ready_) {
        line_ready_ = false;
        if (line_.capacity() > KeptCapacity) {
            line_ = std::string{};
        } else {
            line_.clear();
        }
    }
    for (;;) {
        if (remaining_ == 0) {
            auto const wanted = std::min(sizeof header_ - header_filled_, input.size());
            std::memcpy(header_ + header_filled_, input.data(), wanted);
            header_filled_ += wanted;
            input.remove_prefix(wanted);
            if (header_filled_ < sizeof header_) return Step::more;
            header_filled_ = 0;
            std::uint32_t length = 0;
            std::memcpy(&length, header_, sizeof length);  // the browsers write it in native order
            if (length > MaxFrameBytes) {
                refused_ = true;
                announced_ = length;
                return Step::too_long;
            }
            if (length == 0) continue;
            remaining_ = length;
            // Exactly the frame and its line feed, so a frame never costs more than its size.
            line_.reserve(std::size_t{length} + 1);
        }
        auto const piece = input.substr(0, std::min(remaining_, input.size()));
        auto const start = line_.size();
        line_.append(piece);
        std::replace(line_.begin() + static_cast<std::ptrdiff_t>(start), line_.end(), '\n', ' ');
        input.remove_prefix(piece.size());
        remaining_ -= piece.size();
        if (remaining_ > 0) return Step::more;
        line_.push_back('\n');
        line_ready_ = true;
        return Step::line;
    }
}

LineDecoder::Step LineDecoder::take(std::string_view& input)
{
    if (frame_ready_) {
        frame_ready_ = false;
        if (buffer_.capacity() > KeptCapacity) buffer_ = std::string{};
        buffer_.clear();
    }
    if (buffer_.empty()) buffer_.assign(HeaderBytes, '\0');
    while (!input.empty()) {
        auto const end = input.find('\n');
        auto const piece = input.substr(0, end);  // the whole input when there is no line feed
        if (skipping_) {
            skipped_ += piece.size();
            input.remove_prefix(piece.size());
            if (end == std::string_view::npos) return Step::more;
            input.remove_prefix(1);
            skipping_ = false;
            dropped_ = skipped_;
            skipped_ = 0;
            return Step::dropped;
        }
        auto const held = buffer_.size() - HeaderBytes;
        if (held + piece.size() > MaxLineBytes) {
            // Too long for any browser: let go of what is held and skip the rest of the line.
            skipping_ = true;
            skipped_ = held;
            buffer_ = std::string(HeaderBytes, '\0');
            continue;
        }
        auto const needed = buffer_.size() + piece.size();
        if (needed > buffer_.capacity()) {
            // Grow as usual, but never past the longest line that can be sent on.
            buffer_.reserve(std::min(std::max(needed, 2 * buffer_.capacity()), HeaderBytes + MaxLineBytes));
        }
        buffer_.append(piece);
        input.remove_prefix(piece.size());
        if (end == std::string_view::npos) return Step::more;
        input.remove_prefix(1);
        if (buffer_.size() == HeaderBytes) continue;  // an empty line
        auto const length = static_cast<std::uint32_t>(buffer_.size() - HeaderBytes);
        std::memcpy(buffer_.data(), &length, sizeof length);
        frame_ready_ = true;
        return Step::frame;
    }
    return Step::more;
}

}  // namespace zorv_host
