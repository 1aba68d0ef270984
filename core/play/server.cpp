// The loopback media server. (Started on demand; the accept loop comes with the route answers.)
#include "core/play/state.hpp"

namespace zorv_core::play {

struct PlayServer::Listener {};

PlayServer::~PlayServer() = default;

rt::Task<std::optional<boost::asio::ip::tcp::endpoint>> PlayServer::ensure_started() { co_return std::nullopt; }

std::optional<boost::asio::ip::tcp::endpoint> PlayServer::address() const { return std::nullopt; }

}  // namespace zorv_core::play
