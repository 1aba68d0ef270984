// The manager's downloads by id, in ascending order: the entries in fixed blocks of slots and a
// sorted array of their ids to find them by. A list of a hundred thousand downloads is some
// fifteen hundred allocations instead of a tree node each, a lookup walks the compact id array,
// not the entries, and a growing list never moves the entries it holds (a single array would
// move all of them, under the state lock, at the first download added after the opening).
//
// Ids only grow (an added download takes the next one), so an insertion is an append. An erased
// entry leaves a hole that iteration skips, so that erasing never moves the other entries; the
// holes are squeezed out once they outnumber the entries.
//
// Unlike a map, an insertion below the largest id and an erase that squeezes the holes move the
// entries: references and iterators are kept only across appends (every caller works within one
// hold of the state lock).
#pragma once

#include "core/base/parallel.hpp"
#include "core/manager/download_entry.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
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

        reference operator*() const { return table_->slot(at_); }
        pointer operator->() const { return &table_->slot(at_); }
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
            while (at_ < table_->ids_.size() && !table_->live_[at_]) ++at_;
        }
        Table* table_ = nullptr;
        std::size_t at_ = 0;
    };
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;

    iterator begin() { return {this, 0}; }
    iterator end() { return {this, ids_.size()}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, ids_.size()}; }

    std::size_t size() const { return live_count_; }
    bool empty() const { return live_count_ == 0; }
    // Room for `count` downloads: their ids, and the blocks their entries will fill, made now
    // by a few threads at once. A fresh block's pages are first touched when it is made, and for
    // a list loaded at the opening those page faults were a third of the cost of filling it.
    void reserve(std::size_t count)
    {
        std::size_t const blocks = (count + BlockSize - 1) / BlockSize;
        ids_.reserve(count);
        live_.reserve(count);
        if (blocks <= blocks_.size()) {
            return;
        }
        std::size_t const had = blocks_.size();
        blocks_.resize(blocks);
        std::size_t const fresh = blocks - had;
        std::size_t const parts = parallel::parts_for(fresh, MinBlocksPerPart);
        parallel::run_parts(parts, [&](std::size_t part) {
            for (std::size_t i = had + part * fresh / parts; i < had + (part + 1) * fresh / parts; ++i) {
                blocks_[i] = std::make_unique<Slot[]>(BlockSize);
            }
        });
    }
    void clear()
    {
        blocks_.clear();
        ids_.clear();
        live_.clear();
        live_count_ = 0;
    }

    iterator find(std::uint64_t id)
    {
        auto const at = live_index(id);
        return {this, at ? *at : ids_.size()};
    }
    const_iterator find(std::uint64_t id) const
    {
        auto const at = live_index(id);
        return {this, at ? *at : ids_.size()};
    }
    bool contains(std::uint64_t id) const { return live_index(id).has_value(); }
    DownloadEntry& at(std::uint64_t id)
    {
        auto const at = live_index(id);
        if (!at) throw std::out_of_range{"no download has this id"};
        return slot(*at).second;
    }
    DownloadEntry const& at(std::uint64_t id) const
    {
        auto const at = live_index(id);
        if (!at) throw std::out_of_range{"no download has this id"};
        return slot(*at).second;
    }

    // Puts `entry` under `id`, replacing the entry that id has; true when the id was new.
    std::pair<iterator, bool> insert_or_assign(std::uint64_t id, DownloadEntry entry)
    {
        auto const at = index_of(id);
        if (at < ids_.size() && ids_[at] == id) {
            slot(at).second = std::move(entry);
            bool const was_hole = !live_[at];
            if (was_hole) {
                live_[at] = true;
                ++live_count_;
            }
            return {iterator{this, at}, was_hole};
        }
        grow();
        // Below the largest id (a caller that restores a removed download): the later entries
        // move up by one.
        for (auto i = ids_.size() - 1; i > at; --i) {
            slot(i) = std::move(slot(i - 1));
            ids_[i] = ids_[i - 1];
            live_[i] = live_[i - 1];
        }
        slot(at) = Slot{id, std::move(entry)};
        ids_[at] = id;
        live_[at] = true;
        ++live_count_;
        return {iterator{this, at}, true};
    }

    // The entry of `id`, new and empty (in place of the one the id had), for the caller to fill:
    // a loaded record moves into its slot once instead of through a temporary entry.
    DownloadEntry& renew(std::uint64_t id) { return insert_or_assign(id, DownloadEntry{}).first->second; }

    // The entry after the erased one.
    iterator erase(const_iterator it)
    {
        auto const at = it.at_;
        slot(at).second = DownloadEntry{};  // gives back what the entry held
        live_[at] = false;
        --live_count_;
        if (ids_.size() - live_count_ > live_count_ + MinHoles) {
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
    // Slots per block: a block of some 70 KB comes from the heap, not a mapping of its own.
    static constexpr std::size_t BlockSize = 64;
    // Holes are squeezed out only beyond this many, so that a short list does not move its
    // entries at every other erase.
    static constexpr std::size_t MinHoles = 64;
    // Blocks below which `reserve` makes them on one thread (some 4.5 MB).
    static constexpr std::size_t MinBlocksPerPart = 64;

    Slot& slot(std::size_t at) { return blocks_[at / BlockSize][at % BlockSize]; }
    Slot const& slot(std::size_t at) const { return blocks_[at / BlockSize][at % BlockSize]; }

    // One more slot at the end, a hole until the caller fills it.
    void grow()
    {
        if (ids_.size() == blocks_.size() * BlockSize) {
            blocks_.push_back(std::make_unique<Slot[]>(BlockSize));
        }
        ids_.push_back(0);
        live_.push_back(false);
    }

    std::size_t index_of(std::uint64_t id) const
    {
        // Ids are appended in ascending order, so the usual question is past the largest.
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
        for (std::size_t i = 0; i < ids_.size(); ++i) {
            if (!live_[i]) continue;
            if (kept != i) {
                slot(kept) = std::move(slot(i));
                ids_[kept] = ids_[i];
            }
            ++kept;
        }
        for (auto i = kept; i < ids_.size(); ++i) {
            slot(i) = Slot{};
        }
        ids_.resize(kept);
        live_.assign(kept, true);
        blocks_.resize((kept + BlockSize - 1) / BlockSize);
    }

    std::vector<std::unique_ptr<Slot[]>> blocks_;  // slot i is blocks_[i / BlockSize][i % BlockSize]
    std::vector<std::uint64_t> ids_;               // the slots' ids, ascending, holes included
    std::vector<bool> live_;                       // false for a hole
    std::size_t live_count_ = 0;
};

}  // namespace zorv_core::manager
