// The faces that command rows name, one of each type, filed and found by that type. The table
// resolves a row's parameters here before the body runs (dispatcher.hpp); no body is handed the
// registry itself.
//
//   auto faces = std::make_shared<commands::Registry>();   // the stand-ins of faces-registry.cpp
//   faces->put(std::make_shared<commands::ProgramFacts const>(facts));
//   faces->put_each(opened.faces);                          // every member of a bundle, by its type
//   faces->find<zorv_core::manager::Runs>();                // null while there is none
//
// A face is filed under its own type, const or not: a row that names `T const&` is given a `T`
// filed for writing as well, one that names `T&` only a `T` filed for writing. Putting a face
// replaces the one of its type. Any thread; the faces are filed while the program is put
// together, before the first window calls.
#pragma once

#include <boost/pfr.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zorv_lib::commands {

// The sentence of a row whose face is not there: the manager's faces and what the opening made
// beside them are there once the manager is open.
inline constexpr std::string_view ManagerMissing = "the download manager is not running";
// The player's state is made by the application before the manager opens.
inline constexpr std::string_view PlayerMissing = "the media player is not running";

class Registry {
public:
    // With the stand-ins of the faces a program run may lack, each a do-nothing object
    // (registry.cpp).
    Registry();

    template <class T>
    void put(std::shared_ptr<T> face)
    {
        using Plain = std::remove_const_t<T>;
        std::shared_ptr<void> held{face, const_cast<Plain*>(face.get())};
        std::unique_lock const hold{mutex_};
        if (!face) {
            faces_.erase(key<T>());
        } else {
            faces_.insert_or_assign(key<T>(), std::move(held));
        }
    }

    // Files every member of an aggregate of shared pointers (a bundle of faces) under its type.
    template <class Bundle>
    void put_each(Bundle const& bundle)
    {
        boost::pfr::for_each_field(bundle, [this](auto const& face) { this->put(face); });
    }

    // The face of type T (a `T const` is also found filed as a `T`); null when there is none.
    template <class T>
    std::shared_ptr<T> find() const
    {
        using Plain = std::remove_const_t<T>;
        std::shared_lock const hold{mutex_};
        auto found = faces_.find(key<T>());
        if constexpr (std::is_const_v<T>) {
            if (found == faces_.end()) found = faces_.find(key<Plain>());
        }
        if (found == faces_.end()) return nullptr;
        return {found->second, static_cast<Plain*>(found->second.get())};
    }

private:
    // One address per type, const apart from plain, known for a type that is only declared: the
    // code that files a bundle need not see each face's definition.
    template <class T>
    struct Tag {
        static constexpr char id = 0;
    };
    using Key = void const*;
    template <class T>
    static Key key()
    {
        return &Tag<T>::id;
    }

    mutable std::shared_mutex mutex_;
    std::map<Key, std::shared_ptr<void>> faces_;
};

}  // namespace zorv_lib::commands
