// The manager's downloads by id, in ascending order: one reserved array of entries and a sorted
// array of their ids to find them by. A list of a hundred thousand downloads is one allocation
// instead of a tree node each, and a lookup walks the compact id array, not the entries.
//
// Ids only grow (an added download takes the next one), so an insertion is an append. An erased
// entry leaves a hole that iteration skips, so that erasing never moves the other entries; the
// holes are squeezed out once they outnumber the entries, or when an append would grow the array.
//
// Unlike a map, an insertion, and an erase that squeezes the holes, move the entries: references
// and iterators last only until the table next changes (every caller works within one hold of the
// state lock).
#pragma once

#include "core/manager/download_entry.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zorv_core::manager {

class DownloadTable {
public:
    // One download: `first` its id, `second` its entry, as a map's element reads.
    struct Slot {
        std::uint64_t first = 0;
        DownloadEntry second;
    };

    template <bool Const>
    class Iter {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Slot;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, Slot const*, Slot*>;
        using reference = std::conditional_t<Const, Slot const&, Slot&>;
        using Table = std::conditional_t<Const, DownloadTable const, DownloadTable>;

        Iter() = default;
        Iter(Table* table, std::size_t at) : table_{table}, at_{at} { skip_holes(); }
        // NOLINTNEXTLINE(google-explicit-constructor): a mutable iterator converts as a map's does
        operator Iter<true>() const requires(!Const) { return {table_, at_}; }

        reference operator*() const { return table_->slots_[at_]; }
        pointer operator->() const { return &table_->slots_[at_]; }
        Iter& operator++()
        {
            ++at_;
            skip_holes();
            return *this;
        }
        Iter operator++(int)
        {
            auto const before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(Iter const& a, Iter const& b) { return a.at_ == b.at_; }

    private:
        friend class DownloadTable;
        void skip_holes()
        {
            while (at_ < table_->slots_.size() && !table_->live_[at_]) ++at_;
        }
        Table* table_ = nullptr;
        std::size_t at_ = 0;
    };
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;

    iterator begin() { return {this, 0}; }
    iterator end() { return {this, slots_.size()}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, slots_.size()}; }

    std::size_t size() const { return live_count_; }
    bool empty() const { return live_count_ == 0; }
    void reserve(std::size_t count)
    {
        slots_.reserve(count);
        ids_.reserve(count);
        live_.reserve(count);
    }
    void clear()
    {
        slots_.clear();
        ids_.clear();
        live_.clear();
        live_count_ = 0;
    }

    iterator find(std::uint64_t id)
    {
        auto const at = live_index(id);
        return {this, at ? *at : slots_.size()};
    }
    const_iterator find(std::uint64_t id) const
    {
        auto const at = live_index(id);
        return {this, at ? *at : slots_.size()};
    }
    bool contains(std::uint64_t id) const { return live_index(id).has_value(); }
    DownloadEntry& at(std::uint64_t id)
    {
        auto const at = live_index(id);
        if (!at) throw std::out_of_range{"no download has this id"};
        return slots_[*at].second;
    }
    DownloadEntry const& at(std::uint64_t id) const
    {
        auto const at = live_index(id);
        if (!at) throw std::out_of_range{"no download has this id"};
        return slots_[*at].second;
    }

    // Puts `entry` under `id`, replacing the entry that id has; true when the id was new.
    std::pair<iterator, bool> insert_or_assign(std::uint64_t id, DownloadEntry entry)
    {
        auto const at = index_of(id);
        if (at < ids_.size() && ids_[at] == id) {
            slots_[at].second = std::move(entry);
            bool const was_hole = !live_[at];
            if (was_hole) {
                live_[at] = true;
                ++live_count_;
            }
            return {iterator{this, at}, was_hole};
        }
        if (at == ids_.size()) {
            // Growing would move every entry anyway: leave the holes behind in the same pass.
            if (slots_.size() == slots_.capacity() && live_count_ < slots_.size()) {
                squeeze();
            }
            slots_.push_back(Slot{id, std::move(entry)});
            ids_.push_back(id);
            live_.push_back(true);
            ++live_count_;
            return {iterator{this, slots_.size() - 1}, true};
        }
        // Below the largest id: only a caller that restores a removed download comes here.
        auto const offset = static_cast<std::ptrdiff_t>(at);
        slots_.insert(slots_.begin() + offset, Slot{id, std::move(entry)});
        ids_.insert(ids_.begin() + offset, id);
        live_.insert(live_.begin() + offset, true);
        ++live_count_;
        return {iterator{this, at}, true};
    }

    // The entry after the erased one.
    iterator erase(const_iterator it)
    {
        auto const at = it.at_;
        slots_[at].second = DownloadEntry{};  // gives back what the entry held
        live_[at] = false;
        --live_count_;
        if (slots_.size() - live_count_ > live_count_ + MinHoles) {
            // The entries before `at` keep their order: the next one lands where they end.
            auto const before = static_cast<std::size_t>(
                std::count(live_.begin(), live_.begin() + static_cast<std::ptrdiff_t>(at), true));
            squeeze();
            return {this, before};
        }
        return {this, at + 1};
    }
    std::size_t erase(std::uint64_t id)
    {
        auto const at = live_index(id);
        if (!at) return 0;
        erase(const_iterator{this, *at});
        return 1;
    }

private:
    // Holes are squeezed out only beyond this many, so that a short list does not move its
    // entries at every other erase.
    static constexpr std::size_t MinHoles = 64;

    std::size_t index_of(std::uint64_t id) const
    {
        // Ids are appended in ascending order, so the largest is the usual question's neighbour.
        if (ids_.empty() || ids_.back() < id) return ids_.size();
        return static_cast<std::size_t>(std::lower_bound(ids_.begin(), ids_.end(), id) - ids_.begin());
    }
    std::optional<std::size_t> live_index(std::uint64_t id) const
    {
        auto const at = index_of(id);
        if (at < ids_.size() && ids_[at] == id && live_[at]) return at;
        return std::nullopt;
    }
    void squeeze()
    {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (!live_[i]) continue;
            if (kept != i) {
                slots_[kept] = std::move(slots_[i]);
                ids_[kept] = ids_[i];
            }
            ++kept;
        }
        slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(kept), slots_.end());
        ids_.resize(kept);
        live_.assign(kept, true);
    }

    std::vector<Slot> slots_;
    std::vector<std::uint64_t> ids_;  // slots_[i].first, kept apart so that a lookup stays in cache
    std::vector<bool> live_;          // false for a hole
    std::size_t live_count_ = 0;
};

}  // namespace zorv_core::manager
