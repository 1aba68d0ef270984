/*
 * Names the calling thread, cut to 15 bytes because Linux refuses longer names.
 */
#include "platform/threads.hpp"

#include <string>

#include <pthread.h>

namespace zorv_platform {

void name_this_thread(std::string_view name)
{
    std::string const shortened{name.substr(0, 15)};
    pthread_setname_np(pthread_self(), shortened.c_str());
}

}  // namespace zorv_platform
