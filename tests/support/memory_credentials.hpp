// An in-memory credential store for tests of the code that keeps passwords, with a switch that
// makes every store fail as an unreachable system store would.
#pragma once

#include "core/settings/credentials.hpp"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zorv::test {

class MemoryCredentialStore final : public zorv_core::credentials::CredentialStore {
public:
    using Secret = zorv_core::credentials::Secret;

    std::optional<Secret> get(std::string const& target) override
    {
        std::lock_guard lock{mutex_};
        auto found = secrets_.find(target);
        return found == secrets_.end() ? std::nullopt : std::optional<Secret>{found->second};
    }

    zorv::Expected<void> set(std::string const& target, Secret secret) override
    {
        std::lock_guard lock{mutex_};
        calls_.push_back("set " + target);
        if (!failure_.empty()) {
            return zorv::unexpected(failure_);
        }
        secrets_.insert_or_assign(target, std::move(secret));
        return {};
    }

    void remove(std::string const& target) override
    {
        std::lock_guard lock{mutex_};
        calls_.push_back("remove " + target);
        secrets_.erase(target);
    }

    // Every later `set` fails with `error` and stores nothing; an empty text ends that.
    void fail_sets(std::string error)
    {
        std::lock_guard lock{mutex_};
        failure_ = std::move(error);
    }

    std::map<std::string, Secret> secrets() const
    {
        std::lock_guard lock{mutex_};
        return secrets_;
    }

    // "set <target>" and "remove <target>", in call order.
    std::vector<std::string> calls() const
    {
        std::lock_guard lock{mutex_};
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, Secret> secrets_;
    std::vector<std::string> calls_;
    std::string failure_;
};

}  // namespace zorv::test
