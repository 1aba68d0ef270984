/*
 * Starts detached threads and reads or sets the calling thread's name. The name and body travel in
 * a heap-allocated Start, which run takes over in the new thread and frees once the body returns.
 * No handle comes back to join, so whatever the body refers to must live as long as it runs.
 */
#include "platform/thread.hpp"

#include "platform/os_error.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

namespace zorv_platform {

namespace {

struct Start {
    std::string name;
    std::function<void()> body;
};

void* run(void* raw)
{
    std::unique_ptr<Start> start{static_cast<Start*>(raw)};
    // Naming from inside the thread avoids a race with a thread that ends at once.
    pthread_setname_np(pthread_self(), start->name.c_str());
    start->body();
    return nullptr;
}

// Ties the attribute object to the scope, so that each early return destroys it too.
struct Attributes {
    pthread_attr_t value;
    Attributes() { pthread_attr_init(&value); }
    ~Attributes() { pthread_attr_destroy(&value); }
    Attributes(Attributes const&) = delete;
    Attributes& operator=(Attributes const&) = delete;
};

}  // namespace

zorv::Expected<void> start_detached_thread(std::string_view name, std::size_t stack_size, std::function<void()> body)
{
    Attributes attributes;
    // Zero keeps the default stack size.
    if (stack_size > 0) {
        long const page = sysconf(_SC_PAGESIZE);
        std::size_t const page_size = page > 0 ? static_cast<std::size_t>(page) : 4096;
        std::size_t size = std::max<std::size_t>(stack_size, PTHREAD_STACK_MIN);
        // Rounds up to whole pages: with 4096-byte pages, 100000 gives 104095 / 4096 = 25 pages,
        // so 102400 bytes.
        size = (size + page_size - 1) / page_size * page_size;
        if (int error = pthread_attr_setstacksize(&attributes.value, size); error != 0) {
            return zorv::unexpected(os_error_text(error));
        }
    }
    if (int error = pthread_attr_setdetachstate(&attributes.value, PTHREAD_CREATE_DETACHED); error != 0) {
        return zorv::unexpected(os_error_text(error));
    }
    auto start = std::make_unique<Start>(
        Start{std::string{name.substr(0, std::min(name.size(), MaxThreadNameLength))}, std::move(body)});
    pthread_t thread{};
    // Ownership stays here until creation succeeds; on failure the unique_ptr frees the Start,
    // since run never executes.
    if (int error = pthread_create(&thread, &attributes.value, &run, start.get()); error != 0) {
        return zorv::unexpected(os_error_text(error));
    }
    (void)start.release();  // the thread owns it now
    return {};
}

void name_this_thread(std::string_view name)
{
    // The copy supplies the terminating zero, which a string_view need not have.
    std::string const shortened{name.substr(0, MaxThreadNameLength)};
    pthread_setname_np(pthread_self(), shortened.c_str());
}

std::string current_thread_name()
{
    std::array<char, 64> buffer{};
    if (pthread_getname_np(pthread_self(), buffer.data(), buffer.size()) != 0) return {};
    return std::string{buffer.data()};
}

}  // namespace zorv_platform
