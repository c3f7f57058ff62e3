#include "platform/secrets/secret_service_store.h"

#include <fmt/format.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <utility>

namespace corvane::platform {
namespace {

constexpr const char* SECRET_BUS_NAME = "org.freedesktop.secrets";
constexpr int BUS_QUERY_TIMEOUT_MS = 2000;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;

SecretStoreError unavailable(std::string detail) {
  return SecretStoreError{SecretStoreErrorKind::Unavailable, std::move(detail)};
}

// D-Bus failures that mean nobody answers are Unavailable; the rest are the store's own failures.
SecretStoreError from_gerror(const char* step, const GError* error) {
  std::string detail = fmt::format("{}: {}", step, error ? error->message : "unknown error");
  if (error != nullptr && error->domain == G_DBUS_ERROR &&
      (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
       error->code == G_DBUS_ERROR_NO_REPLY || error->code == G_DBUS_ERROR_TIMEOUT ||
       error->code == G_DBUS_ERROR_TIMED_OUT || error->code == G_DBUS_ERROR_DISCONNECTED)) {
    return unavailable(std::move(detail));
  }
  if (error != nullptr && error->domain == G_IO_ERROR &&
      (error->code == G_IO_ERROR_CLOSED || error->code == G_IO_ERROR_TIMED_OUT)) {
    return unavailable(std::move(detail));
  }
  return SecretStoreError{SecretStoreErrorKind::Platform, std::move(detail)};
}

const SecretSchema* entry_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.brisklode.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// The attribute table borrows the two strings, which must outlive it.
TablePtr attributes_for(const std::string& service, const std::string& account) {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return TablePtr(table);
}

bool is_socket(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Without an address GLib would fall back to autolaunching a bus of its own, which either fails slowly
// or starts a private bus nobody else uses; neither helps.
std::expected<void, SecretStoreError> check_bus_address() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return {};
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0' && is_socket(std::string(runtime) + "/bus")) return {};
  return std::unexpected(unavailable("no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)"));
}

std::expected<VariantPtr, SecretStoreError> bus_call(GDBusConnection* bus, const char* method,
                                                     GVariant* args, const char* reply_type, int timeout_ms) {
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
      G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &raw);
  ErrorPtr error(raw);
  if (reply == nullptr) return std::unexpected(unavailable(fmt::format("asking the session bus ({}): {}", method, error ? error->message : "no reply")));
  return VariantPtr(reply);
}

// The Secret Service is running, or the bus can start it within `timeout`.
std::expected<void, SecretStoreError> check_secret_service(std::chrono::milliseconds timeout) {
  if (auto ok = check_bus_address(); !ok) return ok;
  GError* raw = nullptr;
  ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  ErrorPtr error(raw);
  if (!bus) {
    return std::unexpected(unavailable(fmt::format("cannot connect to the D-Bus session bus: {}",
                                                   error ? error->message : "unknown error")));
  }
  auto owned = bus_call(bus.get(), "NameHasOwner", g_variant_new("(s)", SECRET_BUS_NAME), "(b)",
                        BUS_QUERY_TIMEOUT_MS);
  if (!owned) return std::unexpected(owned.error());
  gboolean has_owner = FALSE;
  g_variant_get(owned->get(), "(b)", &has_owner);
  if (has_owner) return {};

  auto names = bus_call(bus.get(), "ListActivatableNames", nullptr, "(as)", BUS_QUERY_TIMEOUT_MS);
  if (!names) return std::unexpected(names.error());
  bool activatable = false;
  {
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    g_variant_get(names->get(), "(as)", &iter);
    while (g_variant_iter_loop(iter, "&s", &name)) {
      if (g_strcmp0(name, SECRET_BUS_NAME) == 0) activatable = true;
    }
    g_variant_iter_free(iter);
  }
  if (!activatable) {
    return std::unexpected(unavailable("no Secret Service is running on the session bus"));
  }
  auto started = bus_call(bus.get(), "StartServiceByName", g_variant_new("(su)", SECRET_BUS_NAME, 0u), "(u)",
                          static_cast<int>(timeout.count()));
  if (!started) {
    return std::unexpected(unavailable(
        fmt::format("the Secret Service did not start: {}", started.error().detail)));
  }
  return {};
}

class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(SecretServiceOptions options) : options_(std::move(options)) {}

  // The collection our entries live in, open and unlocked; never prompts.
  std::expected<ObjectPtr<SecretCollection>, SecretStoreError> open_collection() {
    GError* raw = nullptr;
    ObjectPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    if (!service) return std::unexpected(from_gerror("connect to the Secret Service", error.get()));
    raw = nullptr;
    ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service.get(), options_.collection_alias.c_str(), SECRET_COLLECTION_NONE, nullptr, &raw));
    error.reset(raw);
    if (error) return std::unexpected(from_gerror("look up the collection", error.get()));
    if (!collection) {
      return std::unexpected(unavailable(fmt::format(
          "the Secret Service has no \"{}\" collection (creating one needs an interactive prompt)",
          options_.collection_alias)));
    }
    if (secret_collection_get_locked(collection.get())) {
      return std::unexpected(unavailable(fmt::format(
          "the \"{}\" collection is locked (unlocking it needs an interactive prompt)", options_.collection_alias)));
    }
    return collection;
  }

 protected:
  std::expected<void, SecretStoreError> do_set(std::string_view service, std::string_view account,
                                               std::span<const unsigned char> bytes, EntryKind kind) override {
    auto collection = open_collection();
    if (!collection) return std::unexpected(collection.error());
    std::string svc(service), acct(account);
    auto attributes = attributes_for(svc, acct);
    ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(bytes.data()),
                                    static_cast<gssize>(bytes.size()),
                                    kind == EntryKind::Text ? "text/plain" : "application/octet-stream"));
    std::string label = fmt::format("{}/{}", svc, acct);
    GError* raw = nullptr;
    ObjectPtr<SecretItem> item(secret_item_create_sync(collection->get(), entry_schema(), attributes.get(),
                                                       label.c_str(), value.get(), SECRET_ITEM_CREATE_REPLACE,
                                                       nullptr, &raw));
    ErrorPtr error(raw);
    if (!item) return std::unexpected(from_gerror("store the entry", error.get()));
    return {};
  }

  std::expected<SecretString, SecretStoreError> do_get(std::string_view service,
                                                       std::string_view account) override {
    auto items = search(service, account, SECRET_SEARCH_LOAD_SECRETS);
    if (!items) return std::unexpected(items.error());
    if (!*items) return std::unexpected(SecretStoreError{SecretStoreErrorKind::NoEntry, {}});
    auto* item = static_cast<SecretItem*>(items->get()->data);
    if (secret_item_get_locked(item)) {
      return std::unexpected(unavailable("the entry is locked (unlocking it needs an interactive prompt)"));
    }
    ValuePtr value(secret_item_get_secret(item));
    if (!value) {
      GError* raw = nullptr;
      bool loaded = secret_item_load_secret_sync(item, nullptr, &raw);
      ErrorPtr error(raw);
      if (!loaded) return std::unexpected(from_gerror("read the entry", error.get()));
      value.reset(secret_item_get_secret(item));
      if (!value) return std::unexpected(SecretStoreError{SecretStoreErrorKind::Platform, "read the entry: no secret"});
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    return SecretString(std::string_view(data, length));
  }

  std::expected<void, SecretStoreError> do_remove(std::string_view service, std::string_view account) override {
    auto items = search(service, account, SECRET_SEARCH_NONE);
    if (!items) return std::unexpected(items.error());
    if (!*items) return std::unexpected(SecretStoreError{SecretStoreErrorKind::NoEntry, {}});
    for (GList* l = items->get(); l != nullptr; l = l->next) {
      GError* raw = nullptr;
      bool deleted = secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &raw);
      ErrorPtr error(raw);
      if (!deleted) return std::unexpected(from_gerror("delete the entry", error.get()));
    }
    return {};
  }

 private:
  // Every item of our collection under the pair (normally one; REPLACE keeps it so).
  std::expected<ItemList, SecretStoreError> search(std::string_view service, std::string_view account,
                                                   SecretSearchFlags flags) {
    auto collection = open_collection();
    if (!collection) return std::unexpected(collection.error());
    std::string svc(service), acct(account);
    auto attributes = attributes_for(svc, acct);
    GError* raw = nullptr;
    ItemList items(secret_collection_search_sync(collection->get(), entry_schema(), attributes.get(),
                                                 static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_ALL),
                                                 nullptr, &raw));
    ErrorPtr error(raw);
    if (error) return std::unexpected(from_gerror("search the collection", error.get()));
    return items;
  }

  SecretServiceOptions options_;
};

}  // namespace

std::expected<std::shared_ptr<SecretStore>, SecretStoreError> open_secret_service_store(
    SecretServiceOptions options) {
  if (auto ok = check_secret_service(options.start_timeout); !ok) return std::unexpected(ok.error());
  auto store = std::make_shared<SecretServiceStore>(std::move(options));
  if (auto collection = store->open_collection(); !collection) return std::unexpected(collection.error());
  return store;
}

}  // namespace corvane::platform
