// The type of every asynchronous operation of the core, the names of the runtime's handles and
// the report of a task's failure: apart from core/base/rt.hpp so that its machinery
// (rt_detail.hpp) can name them too.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <string_view>

namespace zorv_core::rt {

// The type of every asynchronous operation of the core.
template <class T = void>
using Task = boost::asio::awaitable<T>;

template <class T>
class JoinHandle;
template <class T>
class Sender;
template <class T>
class Receiver;

// Reports an exception caught at a task boundary: `where` names the boundary ("task", "blocking
// job", "command get_settings"). A cancellation is the normal end of a task and gets a debug line
// only; anything else is a defect: an error line "{where} failed: {message}" (target
// zorv_core::rt), then the failure recorder. The runtime calls it for its own tasks, jobs and
// handlers; other boundaries that catch a task's exception (the command dispatcher, the event
// pump) call it too.
void report_failure(std::string_view where, std::exception_ptr const& error) noexcept;

}  // namespace zorv_core::rt
