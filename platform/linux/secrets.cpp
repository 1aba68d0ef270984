// The credential store over the Secret Service (libsecret). Every item carries the attributes
// `service` and `target`; proxy passwords also carry `host`, `port` and `user`, so that a caller
// can tell whether a stored password was given for the proxy it is about to use.
#include "platform/secrets.hpp"
#include "platform/linux/glib_owners.hpp"

#include <libsecret/secret.h>
#include "platform/blocking.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace zorv_platform {
namespace {

// ----------------------------------------------------------------------------------------------
// Owners of the GLib objects handed out by libsecret.

using glib::ErrorPtr;
using ServicePtr = glib::ObjectPtr<SecretService>;

// Drops one reference. Tables made by attribute_table have no destroy functions, so their texts
// are left alone.
struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// A list of SecretItem references, as the searches return it.
struct ItemListFree {
    // Releases the list cells and one reference for each item, so an item pointer taken from the
    // list is valid only while the list lives.
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

// Takes the message out of a GError, with a text for the (unexpected) case of no error set.
std::string message_of(GError* raw, char const* fallback)
{
    // Takes ownership, so the error is freed on return, after its message has been copied into the
    // result.
    ErrorPtr error{raw};
    return error ? std::string{error->message} : std::string{fallback};
}

// Built once, on first use, and then shared by all searches and writes, which must use the same
// schema to find each other's items.
SecretSchema const& credential_schema()
{
    static SecretSchema const schema = [] {
        SecretSchema s{};
        // With SECRET_SCHEMA_NONE the name takes part in the matching, so changing it would hide
        // the items already stored.
        s.name = "com.zorv.Credential";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
        // These three may be missing from an item. An extra attribute allowed in
        // SecretExtraAttributes also needs an entry here, since libsecret checks attributes
        // against the schema. The entries left zeroed end the list.
        s.attributes[2] = {"host", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[3] = {"port", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[4] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return schema;
}

// A hash table of borrowed texts: the strings must outlive the call that uses the table.
HashTablePtr attribute_table(std::vector<std::pair<std::string_view, std::string const*>> const& pairs)
{
    HashTablePtr table{g_hash_table_new(g_str_hash, g_str_equal)};
    for (auto const& [name, value] : pairs) {
        // GLib takes untyped, mutable pointers but does not write through them here. It reads
        // names up to a zero byte, so each string_view must point at zero-terminated text.
        g_hash_table_insert(table.get(), const_cast<char*>(name.data()), const_cast<char*>(value->c_str()));
    }
    return table;
}

// Collects the extra attributes that the item has; service, target and unknown names are left out.
// An item with just host and port gives two entries, not a third with an empty user.
SecretAttributes extra_attributes_of(SecretItem* item)
{
    SecretAttributes extra;
    HashTablePtr attributes{secret_item_get_attributes(item)};
    if (!attributes) {
        return extra;
    }
    for (auto name : SecretExtraAttributes) {
        auto const* value = static_cast<char const*>(g_hash_table_lookup(attributes.get(), name.data()));
        if (value) {
            extra.emplace(std::string{name}, value);
        }
    }
    return extra;
}

// The public calls check that the thread may block, take the shared connection and then make
// synchronous libsecret calls. Failures come back as the error text of the Expected.
class LibsecretStore final : public SecretStore {
public:
    explicit LibsecretStore(std::string service) : service_name_{std::move(service)} {}

    // Connects ahead of the first real use, so that a missing service shows up here; later calls
    // reuse the connection.
    zorv::Expected<void> open() override
    {
        zorv_platform::assert_may_block("use the credential store");
        auto service = connection();
        if (!service) {
            return zorv::unexpected(std::move(service).error());
        }
        return {};
    }

    // Keeps three results apart: an error, an empty optional when nothing is stored for the
    // target, and the secret with its extra attributes.
    zorv::Expected<std::optional<StoredSecret>> lookup(std::string const& target) override
    {
        zorv_platform::assert_may_block("use the credential store");
        auto service = connection();
        if (!service) {
            return zorv::unexpected(std::move(service).error());
        }
        auto query = target_query(target);
        GError* raw = nullptr;
        // Unlocking may ask the user for a password. Without loading the secrets the item would
        // carry attributes only. SECRET_SEARCH_ALL is not set, so at most one match comes back.
        auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
        ItemListPtr items{
            secret_service_search_sync(*service, &credential_schema(), query.get(), flags, nullptr, &raw)};
        // Checked before the list, which is null after a failure too; otherwise a failed search
        // would pass for a target with nothing stored.
        if (raw) {
            return zorv::unexpected(message_of(raw, ""));
        }
        if (!items) {
            return std::optional<StoredSecret>{};
        }
        auto* item = static_cast<SecretItem*>(items->data);
        ValuePtr value{secret_item_get_secret(item)};
        if (!value) {
            return zorv::unexpected(std::string{"the credential store did not hand out the secret"});
        }
        gsize length = 0;
        char const* bytes = secret_value_get(value.get(), &length);
        // Copied by length, not up to a zero byte, so a secret may contain any bytes. The copy
        // outlives value, which owns the original.
        return std::optional<StoredSecret>{StoredSecret{std::string(bytes, length), extra_attributes_of(item)}};
    }

    zorv::Expected<void> store(std::string const& target, std::string const& secret,
                               SecretAttributes const& extra) override
    {
        zorv_platform::assert_may_block("use the credential store");
        // Refuses unknown names before the service is contacted, so nothing is written in that
        // case.
        for (auto const& [name, value] : extra) {
            if (std::find(SecretExtraAttributes.begin(), SecretExtraAttributes.end(), name) ==
                SecretExtraAttributes.end()) {
                return zorv::unexpected("the credential store has no attribute " + name);
            }
        }
        auto service = connection();
        if (!service) {
            return zorv::unexpected(std::move(service).error());
        }
        // Holds pointers to the member, the parameter and the values in extra, all of which live
        // until the store call has returned.
        std::vector<std::pair<std::string_view, std::string const*>> pairs{{"service", &service_name_},
                                                                           {"target", &target}};
        for (auto const& [name, value] : extra) {
            pairs.emplace_back(name, &value);
        }
        auto attributes = attribute_table(pairs);
        ValuePtr value{secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain")};
        // The name that keyring programs show to the user: service "app" and target "proxy" give
        // "app: proxy".
        std::string const label = service_name_ + ": " + target;
        GError* raw = nullptr;
        // The new item is written before older ones are deleted, so a refusal here leaves the
        // earlier secret in place.
        if (!secret_service_store_sync(*service, &credential_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                       label.c_str(), value.get(), nullptr, &raw)) {
            return zorv::unexpected(message_of(raw, "the credential store refused the secret"));
        }
        // The store replaces only an item with the very same attributes; an item of this target
        // stored for another host or user would otherwise stay and be found by a later lookup.
        return remove_items_unlike(*service, target, extra);
    }

    // Matches by service and target alone, so items go whatever host, port or user they carry.
    zorv::Expected<void> remove(std::string const& target) override
    {
        zorv_platform::assert_may_block("use the credential store");
        auto service = connection();
        if (!service) {
            return zorv::unexpected(std::move(service).error());
        }
        auto query = target_query(target);
        GError* raw = nullptr;
        // A false answer without an error means that there was nothing to remove.
        if (!secret_service_clear_sync(*service, &credential_schema(), query.get(), nullptr, &raw) && raw) {
            return zorv::unexpected(message_of(raw, ""));
        }
        return {};
    }

private:
    // Connects on first use and keeps the result; after a failure service_ stays null, so the next
    // call tries again. The returned pointer is borrowed. It stays valid after the lock is
    // released because service_ is not replaced once set.
    zorv::Expected<SecretService*> connection()
    {
        std::lock_guard lock{mutex_};
        if (!service_) {
            GError* raw = nullptr;
            auto flags = static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS);
            service_.reset(secret_service_get_sync(flags, nullptr, &raw));
            if (!service_) {
                return zorv::unexpected(message_of(raw, "the Secret Service is not available"));
            }
            g_clear_error(&raw);
        }
        return service_.get();
    }

    HashTablePtr target_query(std::string const& target) const
    {
        // The temporary list of pairs is gone after this line, but the table still points into
        // service_name_ and target, so the caller must keep target alive while it uses the query.
        return attribute_table({{"service", &service_name_}, {"target", &target}});
    }

    // Deletes the items of this target whose extra attributes differ from those just stored. If a
    // secret for host "a" exists and one for host "b" is stored, the search finds both, keeps "b"
    // and deletes "a".
    zorv::Expected<void> remove_items_unlike(SecretService* service, std::string const& target,
                                             SecretAttributes const& extra)
    {
        auto query = target_query(target);
        GError* raw = nullptr;
        // SECRET_SEARCH_ALL is needed, as a plain search returns one match and could miss the
        // older items. Secrets are not loaded because only attributes are compared.
        ItemListPtr items{
            secret_service_search_sync(service, &credential_schema(), query.get(), SECRET_SEARCH_ALL, nullptr, &raw)};
        if (raw) {
            return zorv::unexpected(message_of(raw, ""));
        }
        for (GList* node = items.get(); node; node = node->next) {
            auto* item = static_cast<SecretItem*>(node->data);
            if (extra_attributes_of(item) == extra) {
                continue;
            }
            // The first failure ends the loop, so raw is still null at each call. The caller of
            // store then gets an error although the new secret is already saved.
            if (!secret_item_delete_sync(item, nullptr, &raw)) {
                return zorv::unexpected(message_of(raw, "the credential store kept an older secret"));
            }
        }
        return {};
    }

    // Never changes after construction, so it is read without the lock and the tables can point
    // into it.
    std::string const service_name_;
    std::mutex mutex_;  // guards service_
    ServicePtr service_;
};

}  // namespace

// Does not contact the service yet; the first call on the store does, and reports it if the
// service is not available.
std::unique_ptr<SecretStore> system_secret_store(std::string service)
{
    return std::make_unique<LibsecretStore>(std::move(service));
}

}  // namespace zorv_platform
